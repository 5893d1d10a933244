#pragma once
// PrinterSession: one printer, reached over its serial port or its TCP port, and the scripted
// exchanges the configurator runs with it. Qt Core only: the configurator's window is a face over
// it, and so is the command-line program.
//
// The contract:
//   - Everything runs on the owner's thread, inside its event loop; every event below is a
//     std::function member (may be empty) run on that thread. No call blocks longer than one
//     write on the line.
//   - A link is opened with OpenSerial (at once: the CUPS queues printing on that port are
//     paused first and resumed when the port is let go) or OpenTcp (asynchronous: OnLinkOpened
//     or OnConnectFailed follows). Close() stops every exchange and pause and lets the link go;
//     a serial port is closed before its queues resume.
//   - Starting an exchange replaces the one running: the next reply goes to the new one.
//   - Every request has two bounds: the reply countdown (about 1.1 s without a byte) and the
//     reply limit (Sequencer.h: a few seconds at the line's speed, bytes that are no reply never
//     extend it). An exchange that runs out of either ends, the link is let go and OnLinkLost
//     runs with why: silence, or a device that answers, but not as the printer does.
//     Input waiting before a request is thrown away: a late byte of an earlier reply cannot
//     start the next one.
//   - Set 1 is written (or reset to the factory set) and re-read 1 s later. Set 2 is written as
//     its printer block, a 1 s pause, its network block; the printer answers 1B 42 and restarts;
//     about 7 s after that answer the session reconnects at the link values the records carry
//     (speed, flow control; IP address, port), tells OnReconnecting, and reads set 2 back. Over
//     TCP the reconnect goes to the host and port the user gave unless the change moved the
//     printer (a new address or port). A write ends in OnWriteDone once its set was read back.
//   - A printer that restarts slowly is looked for again: for kReconnectSearchMs after the first
//     reconnect, a reconnect whose read finds silence (or, over TCP, whose connect fails) is
//     tried again kReconnectRetryGapMs later. After a factory restore of set 2 the printer may
//     have taken its factory link values: over RS-232 every other try is at them (115200
//     bit/s, RTS/CTS, on the same device), over TCP the factory address and port are tried
//     once the host the user gave does not take the connection. Each try is told by
//     OnReconnecting with its values; only the last failure is told (OnLinkLost for silence,
//     OnReconnectFailed for a link that would not open). A serial port that would not open
//     ends the reconnect at once: a restarting printer does not take the port away.
//   - A block that does not leave whole (the line held off past its limit) ends the write at
//     once: nothing more is sent, no pause follows, the link is let go, OnWriteFailed tells
//     which set. Part of the block may have reached the printer, which then waits for the rest
//     and takes the next bytes it gets as record bytes: it must be switched off and on before
//     the set is applied again. BlocksLeftWhole() says how many blocks of that write went whole.
//   - Once the set-2 command has left whole the reconnect is pending (OnReconnectPending): a
//     printer that restarts without answering still gets it, though its silence lets the link
//     go first (OnLinkLost). Only Close() or a new open cancel it (OnReconnectCancelled). The
//     serial port's printer queues stay paused from the first open to the moment the link is
//     finally let go: a reconnect never resumes them in between.
//   - Failures travel as values (LinkFailure: what happened, the system's error and its words)
//     in the events, never as exceptions or texts to be read back; the session shows nothing.
//     A printer that fell silent, a device that answers but not as the printer does, a line
//     that hung up (the device went away) and a line held off by flow control are told apart,
//     whether it happened in a write or in a read.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QObject>
#include <QString>
#include <QtGlobal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "printer/FlowControl.h"
#include "printer/LinkKind.h"
#include "printer/Records.h"
#include "queues/PortsPrinters.h"
#include "session/LinkFailure.h"
#include "session/Sequencer.h"
#include "toolkit/core/Timer.h"
#include "zcomm/Zcomm.h"

class TZSocket;

class PrinterSession : public QObject {
    Q_OBJECT
public:
    explicit PrinterSession(QObject* parent = nullptr);
    // Lets an open link go (a serial port with its printer queues resumed).
    ~PrinterSession() override;

    // ---- the link ------------------------------------------------------------------------------
    struct SerialLink {
        QString device; // the device path: "/dev/ttyUSB0"
        int lineSpeed = 115200;
        FlowControl flow = kFactoryFlowControl;
    };
    struct TcpLink {
        QString host; // dotted address or host name
        QString port; // as typed: "62002"
    };

    // The link values a set-2 record carries, over those of `now` (its device; a value the
    // record has no list item for stays as it is).
    static SerialLink SerialLinkOfRecord(const SerialLink& now, const Set2PrinterRecord& printer);
    static TcpLink TcpLinkOfRecord(const TcpLink& now, const Set2NetworkRecord& network);

    // The exchange the session starts as soon as a link is open.
    enum class FirstRead {
        all,  // identification, status, set 1 and set 2 (a user's connect)
        set2, // identification, status and set 2 (the reconnect after a set-2 change)
        nothing,
    };

    // Opening lets a link still in use go first, with its exchange and pauses.
    // Pauses the port's printer queues, opens the port and starts `first`. On failure the
    // queues are resumed, LastOpenFailure() says why (kind port_not_opened with the serial
    // component's own account: no device, busy, no rights ...), and false is returned.
    bool OpenSerial(const SerialLink& link, FirstRead first = FirstRead::all);
    const LinkFailure& LastOpenFailure() const { return lastOpenFailure_; }
    // Starts the connect; OnLinkOpened (then `first`) or OnConnectFailed follows. A connect
    // still pending counts as open.
    void OpenTcp(const TcpLink& link, FirstRead first = FirstRead::all);
    void Close();
    // The open link is up: the serial port is open, or the TCP connection counts as connected.
    bool IsOpen() const;

    // The link a connect opened, as it was chosen at that moment; the values of the other kind are
    // those set last (a connect's, or a reconnect's, which takes both from the records).
    // Writes, the open check and the lost-link path follow it. Held from the moment the port
    // opens or the TCP connect starts until the link is released, lost or its connect fails.
    struct OpenLink {
        LinkKind kind = LinkKind::Serial;
        SerialLink serial;
        TcpLink tcp;
    };
    std::optional<OpenLink> LinkInUse() const;
    // A serial port is held (its printer queues are kept paused): open, or closed by the
    // printer's silence while its set-2 reconnect is pending.
    bool SerialPortHeld() const;
    // Some of the held port's queues could not be paused (no lpadmin rights): their jobs may
    // reach the printer between our commands.
    bool QueuesLeftRunning() const;
    // The flow control of the last serial link (RTS/CTS before the first).
    FlowControl SerialFlow() const { return link_.serial.flow; }

    // ---- exchanges -----------------------------------------------------------------------------
    // Each read ends in OnReadDone once every reply is in. ReadInfo does nothing without a link.
    void ReadAll();  // identification, status, set 1, set 2
    void ReadInfo(); // maker, model, firmware, serial number, status (the service page's order)
    void ReadSet1(); // identification, status, set 1
    void ReadSet2(); // identification, status, set 2
    // The record is stored (the printer answers nothing); 1 s later ReadSet1 (one OnReadDone).
    void WriteSet1(const RecordBytes& record);
    // The factory command and at once ReadAll; 1 s later, once that read has ended, ReadSet1
    // (two OnReadDone in all).
    void FactorySet1();
    // Both blocks, the restart answer, the wait for the restart, then OnReconnecting and ReadSet2
    // over the new link (OnReadDone), unless the reconnect fails (OnReconnectFailed) or the
    // printer stays silent (OnLinkLost), each time after the search for a slow printer.
    void WriteSet2(const Set2Records& records);
    // The same after the factory command; the reconnect uses the set-2 records last read or
    // written, and the factory link values by turns.
    void FactorySet2();

    // The search for a printer that restarts slowly: how long tries go on after the first, and
    // the pause between two.
    static constexpr int kReconnectSearchMs = 15000;
    static constexpr int kReconnectRetryGapMs = 1000;

    // Blocks of the last write or restore that left whole: 0 or 1 for set 1 and for a factory
    // restore (one command), 0 to 2 for a set-2 write (the printer block, then the network one).
    int BlocksLeftWhole() const { return blocksLeftWhole_; }

    // Set 2 as last read or written: the link values a reconnect uses.
    const Set2Records& Set2() const { return set2Records_; }
    // A set-2 reconnect is pending: its pause runs (OnReconnectPending came, and neither
    // OnReconnecting nor OnReconnectCancelled yet).
    bool ReconnectPending() const;
    // The reconnect is looking for the printer: a try runs, or the next one is due.
    bool ReconnectSearching() const { return search_.has_value(); }
    // An exchange is underway: a request waits for its reply, or a write is between its steps
    // (its block pause, or waiting for the restart answer).
    bool ExchangeRunning() const;
    // Nothing runs and nothing is armed: no exchange, no reply countdown, no set-1 re-read, no
    // pause between the set-2 blocks, no reconnect pending or searching. An idle session writes,
    // reports and reopens nothing by itself.
    bool Idle() const;

    // ---- events --------------------------------------------------------------------------------
    enum class IdentificationField { model, maker, firmware, serial_number };
    enum class StatusRequest { drawer, offline, paper }; // DLE EOT 1, 2, 4

    std::function<void(IdentificationField field, const QString& text)> OnIdentification;
    // The status byte as the printer sent it (printer::drawerStatusLines and its kin in
    // printer/Identification.h decode it).
    std::function<void(StatusRequest request, quint8 status)> OnStatus;
    std::function<void(const RecordBytes& record)> OnSet1;
    std::function<void(const RecordBytes& record)> OnSet2Printer;
    std::function<void(const RecordBytes& record)> OnSet2Network;
    // A read exchange ended with every reply in.
    std::function<void()> OnReadDone;
    // The link is open (serial: inside OpenSerial; TCP: the connect succeeded), before the
    // first read starts.
    std::function<void()> OnLinkOpened;
    // The TCP connection failed: its host was not found, its connect was refused or timed out,
    // or, after OnLinkOpened, the peer reset it (a running exchange then ends in OnLinkLost by
    // its countdown).
    std::function<void(const LinkFailure& failure)> OnConnectFailed;
    // An exchange died; the link is already let go. Why: silent (nothing for the whole
    // countdown), no_reply (what came was no reply within the reply limit), hung_up (the serial
    // line hung up), closed_by_peer (the printer closed its TCP connection), held_off or
    // write_failed (a request did not leave).
    std::function<void(const LinkFailure& failure)> OnLinkLost;
    enum class ParameterSet { set1, set2 };
    // A write or factory restore ended with its set read back: set 1 by the re-read after its
    // pause, set 2 by the read over the reconnected link.
    std::function<void(ParameterSet set)> OnWriteDone;
    // A block of a write or restore did not leave whole: the write ended at once, nothing more
    // was sent, no pause or reconnect follows, and the link is already let go. Why: held_off,
    // hung_up, write_failed (over TCP the connection's failure).
    std::function<void(ParameterSet set, const LinkFailure& failure)> OnWriteFailed;
    // The set-2 command left whole: the reconnect follows after the printer's restart.
    std::function<void()> OnReconnectPending;
    // A pending reconnect was given up (Close() or a new open).
    std::function<void()> OnReconnectCancelled;
    // After a set-2 change: the link at the old values is let go, the one at these opens now
    // (once for each try). `serial` and `tcp` are the printer's link values, both of them,
    // whichever link is used: the TCP ones over RS-232 are the network block's.
    std::function<void(const SerialLink& serial, const TcpLink& tcp)> OnReconnecting;
    // The link at the new values would not open (the serial port would not open, or the TCP
    // connect failed to the end of the search): `failure` says why; `serial` and `tcp` are where
    // the printer now listens.
    std::function<void(const LinkFailure& failure, const SerialLink& serial, const TcpLink& tcp)>
        OnReconnectFailed;

private:
    // ---- the workings: the components, the sequencer and its steps -----------------------------
    // The sequencer calls back into its owner (WriteToLink, LinkLost, the step routines).
    friend class ExchangeSequencer<PrinterSession>;
    // The step tables of Exchange.cpp, built from the private step routines.
    struct Steps;
    using Sequencer = ExchangeSequencer<PrinterSession>;
    using StepRoutine = Sequencer::StepRoutine;
    using StepTable = Sequencer::StepTable;

    TZComm* const ZComm1;     // the serial port
    TZSocket* const ZSocket1; // the TCP connection

    // The sequencer's owner interface. WriteToLink is false when the open link did not take
    // the bytes whole (without a link it writes nothing and the countdown alone tells).
    bool WriteToLink(const quint8* bytes, int length);
    void LinkLost(DeadExchange why);

    // The read requests: Ask<R> advances and sends the request, Take<R> waits for its complete
    // reply and hands it on.
    enum class Request {
        model,
        maker,
        firmware,
        serial_number,
        drawer,
        offline,
        paper,
        set1,
        set2_printer,
        set2_network
    };
    template <Request R> void Ask();
    template <Request R> void Take();
    template <IdentificationField F> void TakeIdentification(const quint8* reply, quint32 length);
    template <StatusRequest S> void TakeStatus(const quint8* reply, quint32 length);
    void TakeSet1(const quint8* reply, quint32 length);
    void TakeSet2Printer(const quint8* reply, quint32 length);
    void TakeSet2Network(const quint8* reply, quint32 length);
    void ReadDone();

    // The steps of the writes.
    void SendSet1();
    void SendFactorySet1();
    void SendSet2Printer();
    void DropDuringBlockPause();
    void SendSet2Network();
    void SendFactorySet2();
    void AwaitRestart();

    static const StepTable ReadAllSteps;
    static const StepTable ReadSet1Steps;
    static const StepTable ReadSet2Steps;
    static const StepTable ReadInfoSteps;
    static const StepTable WriteSet1Steps;
    static const StepTable WriteSet2Steps;
    static const StepTable FactorySet1Steps;
    static const StepTable FactorySet2Steps;

    template <typename Event, typename... Args>
    static void notify(const Event& event, Args&&... args) {
        if (event)
            event(std::forward<Args>(args)...);
    }

    // Link.cpp
    bool openSerialLink(const SerialLink& link, FirstRead first);
    void openTcpLink(const TcpLink& link, FirstRead first);
    void dataFromSerial();
    void socketConnected();
    void socketFailed(const LinkFailure& failure);
    void dataFromSocket();
    void acceptReceived(const quint8* chunk, int n);
    LinkFailure writeFailure() const;
    LinkFailure lostLinkFailure(DeadExchange why) const;
    void purgeInput();
    void startFirstRead(FirstRead first);
    void letGoBeforeOpening();
    void applyFlow(FlowControl flow);
    void closeTcpLink();
    void closeFailedSocket();
    void stopExchange();
    bool tcpConnected() const;

    // ParameterSets.cpp
    template <std::size_t N> bool sendBlock(const std::array<quint8, N>& command, ParameterSet set);
    void writeFailed(ParameterSet set, const LinkFailure& failure);
    void startRead(StepTable table);
    void armSet1Reread();
    void set1RereadDue();
    void armReconnectPause(int ms);
    void cancelReconnect();
    void reconnectAtNewValues();
    void tryReconnect();
    bool retryReconnect(bool connectFailed);
    void reconnectFailed(const LinkFailure& failure);
    TcpLink reconnectTarget() const;
    SerialLink serialLinkAfterChange() const;
    TcpLink tcpLinkAfterChange() const;

    // Keeping the printer queues paused while a serial port is closed for a moment only.
    enum class Queues { resume, keep_paused };
    void releaseSerialPort(Queues queues);
    void releaseOpenLink(Queues queues);

    TTimer replyCountdown_;  // Sequencer.h: the printer's silence ends the exchange
    TTimer reconnectPause_;  // the printer restarts after a set-2 change; then the reconnect
    TTimer set1RereadPause_; // the printer stores set 1 before it is read back
    TTimer blockPause_;      // the printer stores the set-2 printer block before the next
    TTimer reconnectRetry_;  // the pause between two tries of a reconnect
    Sequencer sequencer_;
    RecordBytes set1Record_{};                  // the record a write sends
    Set2Records set2Records_{};                 // set 2 as last read or written
    Set2NetworkRecord networkAsRead_{};         // the network block as last read
    std::optional<ParameterSet> readEndsWrite_; // the read running ends this write
    bool reconnectConnecting_ = false;          // the TCP connect running is a reconnect
    bool factoryRestored_ = false;              // the set-2 change is a factory restore
    int blocksLeftWhole_ = 0;                   // of the write running or last run
    CPortQueuesPause queues_;                   // held exactly while a serial port is held
    FirstRead tcpFirstRead_ = FirstRead::all;   // what the pending TCP connect starts
    // The link: the one last chosen (its kind and the values of both ways to the printer), and
    // whether it is held now (open, or its TCP connect pending). A reconnect starts from it.
    OpenLink link_;
    bool linkHeld_ = false;
    LinkFailure lastOpenFailure_;
    // Why the last write on the open link did not leave whole, until one does: a request whose
    // write failed is answered by nothing, and its exchange ends for that reason, not silence.
    std::optional<LinkFailure> lineFailure_;
    bool peerClosed_ = false; // the printer closed the TCP connection in order

    // A reconnect looking for its printer: the links it tries by turns, the one tried now, and
    // when the search ends.
    struct ReconnectSearch {
        std::vector<OpenLink> links;
        std::size_t trying = 0;
        QDeadlineTimer ends;
    };
    std::optional<ReconnectSearch> search_;
};

// Where a printer listens, for messages: "9600 bit/s, RTS/CTS; 192.168.0.100:62002" (the serial
// part alone when no address is known). `serialForm` words the serial part, %1 the speed and %2
// the flow control as the lists show it; the window passes its own language's.
QString linkValuesText(const PrinterSession::SerialLink& serial, const PrinterSession::TcpLink& tcp,
                       const QString& serialForm = QStringLiteral("%1 bit/s, %2"));
// Where a printer at its factory set 2 listens (115200 bit/s, RTS/CTS; 192.168.0.100:62002), on
// the serial `device`.
PrinterSession::SerialLink factorySerialLink(const QString& device);
PrinterSession::TcpLink factoryTcpLink();
