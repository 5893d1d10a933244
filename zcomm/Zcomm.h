#pragma once
// TZComm — the serial-port component of krvconfig and krvload-com.
//
// A non-visual component owned by a window (a QObject child of its owner, destroyed with it).
// It opens one serial device with the line settings held in its properties, runs an event
// thread (TCommThread, thread.h) that notices received bytes while the port is open, raises
// OnDataAvailable on the GUI thread, and reads and writes on the owner's request.
//
// ── Threads ──────────────────────────────────────────────────────────────────────────────────
// Every operation, property access and event of TZComm runs on the owner's (GUI) thread. The
// event thread only waits for received bytes and posts one notification at a time; the next one
// only after OnDataAvailable has returned. A modal dialog opened inside the handler therefore
// gets no further notification until the handler returns.
// Blocking on the GUI thread: ReadComm never waits; WriteComm waits at most
// WholeBlockWriteLimitMs (whole_block: the block's wire time plus kWriteLimitMs) or
// kWriteLimitMs per byte (byte_wise); CloseConnection waits for the event thread to end, which
// it does at once.
//
// ── Properties ───────────────────────────────────────────────────────────────────────────────
// Settable properties are public fields, changed by plain assignment. Line settings and time
// limits reach the port only in OpenConnection, or when the owner calls SetConnection or
// SetTimeouts on an open port.
//
//   Port                   device path, any length (e.g. "/dev/ttyUSB0",
//                          "/dev/serial/by-id/usb-FTDI_..."); handed unchanged to open().
//   BaudRate  9600         bit/s; one of the standard rates 50 … 4000000 or 14400, 28800,
//                          56000, 128000, 256000 (set by number, LineSpeed.h); anything else
//                          makes SetConnection (and so OpenConnection) fail.
//   Parity    no_parity    none, odd, even, mark, space (mark and space with CMSPAR).
//   DataBits  databits8    5 to 8 bits; databits4 has no Linux equivalent and fails.
//   StopBits  stop1        stop1 or stop2; stop1x5 has no Linux equivalent and fails.
//   CTSFlowCtl    false    RTS/CTS handshake (CRTSCTS); when off, RTS is held on while open.
//   XOuputFlowCtl true     sending obeys XON/XOFF from the peer: handled here, not by the
//                          kernel's IXON (see XON/XOFF below).
//   XInputFlowCtl true     the port sends XOFF/XON as its receive buffer fills (IXOFF).
//   XOnChar   0x11, XOffChar 0x13   the flow-control characters (VSTART/VSTOP).
//   EnableParity  true     received bytes are checked for parity and framing errors (INPCK).
//   ErrorReplace  true     with EnableParity, a byte received with a parity or framing error
//                          is delivered as ErrorChar; without it, as it was received.
//   ErrorChar     '~'      the replacement byte.
//   DiscardNULL   false    received zero bytes are dropped.
//   MaxReadLength 8192     largest read made when Text is read.
//   TimeoutReadInterval 65535, TimeoutReadMultiplier 1, TimeoutReadConstant 5000,
//   TimeoutWriteMultiplier 1, TimeoutWriteConstant 5000   (ms) kept by SetTimeouts/GetTimeouts.
//
//   Kept, but WITHOUT EFFECT on Linux (the terminal layer has no such setting):
//   InputQueueSize, OutputQueueSize  1024  the kernel's buffers have a fixed size.
//   XOnLimit, XOffLimit  150   the kernel picks its own XOFF/XON thresholds.
//   DSRFlowCtl false, DSRSensitive false   no DTR/DSR handshake and no DSR gate exist;
//                          DTR is simply held on while the port is open.
//   TXResume  false        Linux keeps sending after it has sent XOFF itself, always (what
//                          TXResume true asks for); the held-off case does not exist. IXANY
//                          is not the same thing (it lets any received byte release an XOFF
//                          from the peer) and is not used.
//   AbortOnError true      Linux never refuses reads or writes after a line error. Errors are
//                          still collected by each status request and reported by ReadComm.
//   The five time limits   reads never wait (only bytes already queued are read) and writes
//                          have the limits described at WriteComm.
//
//   Read-only: QCountIn, QCountOut (a status request each time), State (always 2),
//   Connected (1 from a successful OpenConnection to CloseConnection, else 0), Version
//   ("1.0.8"; SetVersion is accepted and changes nothing).
//
// ── XON/XOFF ─────────────────────────────────────────────────────────────────────────────────
// The printer's replies are binary records: an IP octet, a MAC byte, a buzzer value or a
// contrast may be 17 or 19. The kernel's IXON would take every 0x11 and 0x13 out of them (the
// record arrives short and the exchange dies), so IXON is never set and the component tells the
// printer's XON/XOFF from reply bytes itself (separateFlowControl, LineInput.h): while a write
// runs, and after it until the first byte that is neither, XON and XOFF are flow control; from
// that byte on the printer is answering, and everything is data until the next write. This holds
// because the printer answers only a command it has received whole and the owners send the
// next command only after the reply (or its time-out); no reply of the printer starts with 0x11
// or 0x13 (texts start with 5F, status bytes have bit 0 clear, records with their origin or the
// MAC prefix, the restart answer with 1B).
// An XOFF holds our output at once (tcflow TCOOFF: a UART stops sending what the kernel holds,
// a pseudo-terminal takes no more); the write then waits for XON while watching what comes in,
// and reply bytes that come meanwhile are kept for ReadComm. The hold outlasts the write: the
// next write waits for XON too, whatever reply came in between. Bytes that come while no write
// runs are taken in, by the same rule, when their notification is handled (before
// OnDataAvailable, whether or not the owner reads); data a handler leaves is notified again.
// Each opening starts unheld; closing lets a held terminal go for whoever opens it next.
// Switching IXON on only while we send would not do: clearing it restarts output the printer
// still holds, so its hold would end with our write, and an XOFF or XON that comes just after
// our last byte would reach the owner as a byte in front of the reply.
// XInputFlowCtl keeps its meaning (IXOFF: the kernel may hold the printer when our receive
// buffer runs full; it never removes received bytes), which replies of at most a record never
// cause.
//
// ── Events ───────────────────────────────────────────────────────────────────────────────────
//   OnDataAvailable(Sender)   GUI thread, once per notification while Connected is 1. The
//                             handler reads with ReadComm. Bytes that arrive while it runs lead
//                             to exactly one more notification after it returned; bytes it
//                             leaves queued are notified again at once. A handler that takes
//                             nothing (or no handler) gets the next notification only when
//                             more bytes arrive. An exception escaping the handler is shown in
//                             the application's exception box; notifications go on.
//                             The handler may call CloseConnection (and OpenConnection again).
//   OnErrorOccurred(Sender, error, errorstr)   from ReadComm, when line errors were collected:
//                             error = CE_* flag word (LineInput.h: 1 receive-buffer overflow,
//                             2 overrun, 4 parity, 8 framing, 16 break), errorstr "Read Error".
//                             Only drivers with error counters (TIOCGICOUNT: real UARTs, most
//                             USB adapters) report errors; a pseudo-terminal never does.
//   Each event may be empty; it is tested before each call and gets the component as Sender.
//
// ── Results ──────────────────────────────────────────────────────────────────────────────────
// Operations return the platform's success flag (nonzero on success, 0 on failure) or a byte
// count. Nothing is reported on failure: the owner tells the user, and for a failed
// OpenConnection it can ask why (LastOpenError, describeOpenFailure). A line operation on a port
// that is not open returns 0 and changes nothing. Pseudo-terminals have no modem lines: there
// SetDTR/ClearDTR/SetRTS/ClearRTS return 0.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "toolkit/core/Component.h"
#include "zcomm/LineInput.h"

class TCommNotification;
class TCommNotifier;
class TCommThread;

enum TParity { no_parity, odd_parity, even_parity, mark_parity, space_parity };
enum TDataBits { databits4, databits5, databits6, databits7, databits8 };
enum TStopBits { stop1, stop1x5, stop2 };

// How WriteComm writes; chosen per program when the component is made.
enum class TWriteMode {
    whole_block, // krvconfig: one write of all bytes, wait until they left, flush the rest
    byte_wise,   // krvload-com: WriteCommByte for each byte, each with its own 2000 ms limit
};

// Why OpenConnection failed.
enum TOpenError {
    open_ok,          // no failure: the last opening succeeded, or none was tried
    no_device,        // no such device: a mistyped or empty name, an unplugged adapter
    port_busy,        // another program holds the port (exclusive use or its lock)
    access_denied,    // the user may not open the device (usually: not in group dialout)
    settings_refused, // not a terminal, or the port refused the line settings
    thread_failed,    // the event thread could not be started
    open_failed,      // any other failure of the system's open; see the system's message
};

// Who may use a device: its owner, group and mode, as `ls -l` shows them.
struct TDeviceAccess {
    QString owner; // user name, or the number when the system has no name for it
    QString group; // group name, or the number
    QString mode;  // "crw-rw----"
    bool operator==(const TDeviceAccess&) const = default;
};

// Whether joining the dialout group would let the user open the device: where the device is
// dialout's, or its group is not known.
bool DialoutWouldHelp(const std::optional<TDeviceAccess>& access);

struct TOpenFailure {
    TOpenError kind = open_ok;
    int systemError = 0;   // the errno behind it (ENOENT for an empty name, EINVAL for a
                           // setting no Linux port can make)
    QString systemMessage; // the system's text for systemError, in the user's locale
    // access_denied: the device's owner, group and mode when they could be read.
    std::optional<TDeviceAccess> access;
};

// The owner, group and mode of the device at `path` (links followed), or nothing.
std::optional<TDeviceAccess> deviceAccess(const QByteArray& path);

// One line for the user: the port, what went wrong, the system's message and, where there is
// one, what to do about it. A permission problem names the dialout group where the device
// belongs to it (or its group is not known); otherwise it names the device's owner, group and
// mode, since joining dialout would not help. Empty for open_ok.
QString describeOpenFailure(const TOpenFailure& failure, const QByteArray& port);

// Why the last WriteComm did not leave whole.
enum TWriteError {
    write_ok,       // it left whole, or no write was made since the port opened
    write_held_off, // the line was held off by flow control (the printer's XOFF, CTS dropped)
                    // past the write's limit
    write_hung_up,  // the line hung up: the device went away (an adapter pulled, the far end of
                    // a pseudo-terminal closed)
    write_failed,   // the system's write failed otherwise (systemError says how)
};

struct TWriteFailure {
    TWriteError kind = write_ok;
    int systemError = 0;   // the errno behind it, 0 when none (a hold, a hang-up seen by poll)
    QString systemMessage; // the system's text for systemError, in the user's locale
};

using TErrorOccurredEvent =
    std::function<void(QObject* Sender, int error, const QByteArray& errorstr)>;

class TZComm : public QObject {
public:
    // Time a write may take before WriteCommByte gives up, and the slack a whole block gets on
    // top of its wire time.
    static constexpr int kWriteLimitMs = 2000;
    // Bits one byte takes on the wire: start bit, 8 data bits, stop bit (8N1).
    static constexpr int kBitsPerByteOnWire = 10;
    // The limit of a whole-block write of count bytes at baudRate bit/s: the block's wire time
    // (kBitsPerByteOnWire bits a byte, rounded up to whole ms) plus kWriteLimitMs. A 265-byte
    // record needs 2209 ms on a 1200 bit/s line and so gets 4209 ms; a fixed 2000 ms would cut
    // it short. A rate below 1 counts as 1 bit/s.
    static qint64 WholeBlockWriteLimitMs(int count, int baudRate);

    explicit TZComm(QObject* owner = nullptr, TWriteMode writeMode = TWriteMode::whole_block);
    // Closes the port if the owner left it open (the event thread must not outlive us).
    ~TZComm() override;

    // ── Settable properties (see above) ──
    QByteArray Port;
    int BaudRate = 9600;
    TParity Parity = no_parity;
    TDataBits DataBits = databits8;
    TStopBits StopBits = stop1;
    int MaxReadLength = 8192;
    int InputQueueSize = 1024;
    int OutputQueueSize = 1024;
    int XOnLimit = 150;
    int XOffLimit = 150;
    bool CTSFlowCtl = false;
    bool DSRFlowCtl = false;
    bool EnableParity = true;
    bool DSRSensitive = false;
    bool TXResume = false;
    bool XOuputFlowCtl = true;
    bool XInputFlowCtl = true;
    bool ErrorReplace = true;
    bool DiscardNULL = false;
    bool AbortOnError = true;
    char ErrorChar = '~';
    char XOnChar = 0x11;
    char XOffChar = 0x13;
    int TimeoutReadInterval = 65535;
    int TimeoutReadMultiplier = 1;
    int TimeoutReadConstant = 5000;
    int TimeoutWriteMultiplier = 1;
    int TimeoutWriteConstant = 5000;

    // ── Read-only properties ──
    unsigned QCountIn() { return GetQCountIn(); }
    unsigned QCountOut() { return GetQCountOut(); }
    int State() const { return kState; }
    int Connected() const { return connected_; }
    QByteArray Version() const { return QByteArrayLiteral("1.0.8"); }
    void SetVersion(const QByteArray&) {}
    TWriteMode WriteMode() const { return writeMode_; }

    // ── Events ──
    TNotifyEvent OnDataAvailable;
    TErrorOccurredEvent OnErrorOccurred;

    // ── Opening and closing ──
    // Opens Port (O_RDWR|O_NOCTTY|O_NONBLOCK, an existing device only) for exclusive use
    // (flock and TIOCEXCL: a port another descriptor has locked fails, even for root), applies
    // the time limits and the line settings, sets Connected to 1, starts the event thread and
    // raises DTR. A port marked for exclusive use (TIOCEXCL) without the lock, that nobody else
    // has open, carries a mark that a killed holder left (only an orderly close undoes it while
    // the line's other side stays open; TerminalLock.h): where the kernel lets us open it
    // (root), it is taken over, and traced. For anyone else the kernel refuses the open
    // (port_busy) until the mark is cleared; the emulator clears it on its side of the line.
    // Returns 1, or 0 when the device cannot be opened, is held elsewhere, is not a terminal,
    // refuses the line settings or the event thread cannot be made; then Connected stays 0,
    // nothing is left open and LastOpenError() says which of these it was.
    int OpenConnection();
    // Why the last OpenConnection failed, kept until the next one; kind open_ok after a
    // successful one (and before any). describeOpenFailure turns it into a line for the user.
    const TOpenFailure& LastOpenError() const { return lastOpenError_; }
    // Clears Connected (queued notifications are dropped from now on), stops the event thread
    // and waits for it to end, drops DTR, discards both queues and closes the port. Always 1.
    int CloseConnection();

    // ── Settings on the open port (0 when the port is not open) ──
    // Applies the line-setting properties; leaves everything else of the terminal as it was.
    int SetConnection();
    // Keeps the five time-limit properties as the port's limits / copies them back.
    int SetTimeouts();
    int GetTimeouts();
    // Bit 0 of on switches XON/XOFF in both directions (obeying the printer's, and IXOFF);
    // properties unchanged.
    int SetFlowCtl(int on);

    // ── Line control ──
    int SetDTR();
    int ClearDTR();
    int SetRTS();
    int ClearRTS();
    // Line function codes: 1 behave as if XOFF was received (output held, tcflow; with XON/XOFF
    // on, an XON from the printer releases it), 2 as if XON was received, 3/4 raise/drop RTS, 5/6
    // raise/drop DTR, 8/9 start/end a break. Any other code returns 0.
    int EscapeComm(unsigned func);
    // Purge flags: 1 abort pending writes, 2 abort pending reads (no write or read is
    // ever left pending here, so these succeed doing nothing), 4 clear the transmit buffer
    // (only when the driver reports bytes waiting: a pseudo-terminal never does, and a flush
    // there would destroy what its peer has received but not read), 8 clear the receive
    // buffer. Returns 1, or 0 when the port is not open or the flush failed.
    static constexpr unsigned kPurgeTxClear = 4, kPurgeRxClear = 8;
    int PurgeCommPort(unsigned flags);

    // ── Status requests: each also collects (and so clears) the pending line errors ──
    unsigned GetQCountIn();      // received bytes waiting (FIONREAD, and those a write took in)
    unsigned GetQCountOut();     // bytes waiting to be sent (TIOCOUTQ)
    int GetTransmissionStatus(); // the CE_* flags collected by this request

    // ── Data ──
    // One status request (errors go to OnErrorOccurred with "Read Error", reading goes on),
    // then reads at most count bytes of those already queued (those a write took in first);
    // never waits for bytes to come. With XON/XOFF on, flow-control bytes are taken out.
    // Returns the number of bytes placed in buffer, 0 when none (or count <= 0, or not open).
    int ReadComm(void* buffer, int count);
    // whole_block: writes all count bytes and waits until the port's output queue is empty,
    //   for at most WholeBlockWriteLimitMs(count, BaudRate) in all; then discards what is still
    //   queued (as flag 4 of PurgeCommPort). Returns count, or 0 when the bytes did not leave in
    //   time (a line held off by flow control: the rest is dropped, never sent later). With
    //   XON/XOFF on, the printer's XOFF holds the write until its XON, within the same limit.
    // byte_wise: WriteCommByte for each byte in order, looking at no result; returns the number
    //   of bytes written (the loader ignores it).
    // When not every byte left, LastWriteError() says why: held off, hung up or failed.
    int WriteComm(const void* buffer, int count);
    // Why the last write (WriteComm, WriteCommByte) that did not leave whole failed; kind
    // write_ok after a WriteComm that left whole, and after opening.
    const TWriteFailure& LastWriteError() const { return lastWriteError_; }
    // The line has hung up: the device went away (an adapter pulled, the far end closed), which
    // the terminal layer tells as a hang-up or an error on the port. False when not open. An
    // owner whose device fell silent asks this to tell a device gone from one that says nothing.
    bool LineHungUp() const;
    // Writes one byte, waiting at most kWriteLimitMs for room. 1 when written, else 0.
    int WriteCommByte(unsigned char value);

    // Text read: ReadComm of up to MaxReadLength bytes; the bytes up to the first zero byte
    // ("" when nothing was read). Text write: sends s's length in bytes, s copied up to its
    // first zero byte and zero-filled after it.
    QByteArray Text();
    void SetText(const QByteArray& s);

    // ── For diagnostics and tests ──
    // The open port's descriptor (-1 when closed), e.g. for tcgetattr.
    int Handle() const { return fd_; }
    // Notifications posted by the event threads of this component so far.
    int NotificationsPosted() const;
    // The printer's XOFF holds our output now (no XON since).
    bool OutputHeld() const { return flow_.peerHolding; }
    // Where the driver's error counters come from; by default TIOCGICOUNT on the port.
    // Returns false when the driver keeps none. Tests replace it to simulate line errors.
    std::function<bool(int fd, TLineCounters& counters)> LineCounterSource;

private:
    friend class TCommNotifier;
    static constexpr int kState = 2;

    // The notification from the event thread, on the GUI thread: 1 handled, 0 dropped.
    int MessageCOMM(const TCommNotification& notification);

    int takeLineErrors();
    int openDevice();
    int claimPort(int fd);
    void failOpen(TOpenError kind, int systemError);
    void releasePort();
    bool modemLines(unsigned long request, int lines);
    int writeWholeBlock(const uint8_t* bytes, int count);
    int writeByteWise(const uint8_t* bytes, int count);
    int writeUntil(const uint8_t* bytes, int count, const QDeadlineTimer& deadline);
    bool waitUntilSent(const QDeadlineTimer& deadline);
    enum class LineWait { ready, timed_out, failed };
    LineWait waitForLine(short events, qint64 timeoutMs);
    void discardUnsentOutput();
    void noteWriteFailure(LineWait wait, int systemError);
    void takeInput(int rawLimit);
    void beginWrite();
    void endWrite();
    void useOutputFlow(bool on);
    int holdOutput(bool hold);
    qsizetype waitingInput() const;

    const TWriteMode writeMode_;
    int fd_ = -1;
    int lineSpeed_ = 0; // bit/s the open port was last set to (SetConnection)
    int connected_ = 0;
    std::unique_ptr<TCommNotifier> notifier_;
    std::unique_ptr<TCommThread> thread_;
    int postedByEarlierThreads_ = 0;
    int bytesTakenInHandler_ = 0; // bytes ReadComm took during the running notification
    bool counterBaseValid_ = false;
    TLineCounters counterBase_;
    TInputRules inputRules_;
    TMarkCarry carry_;
    bool outputFlow_ = false;       // the printer's XON/XOFF are obeyed (XOuputFlowCtl, SetFlowCtl)
    char xon_ = 0x11, xoff_ = 0x13; // XOnChar, XOffChar as the port was last set up
    TFlowState flow_;
    QByteArray input_; // received data taken off the line, not yet read by the owner
    int portTimeouts_[5] = {0, 0, 0, 0, 0};
    QByteArray lastText_;
    TOpenFailure lastOpenError_;
    TWriteFailure lastWriteError_;
};
