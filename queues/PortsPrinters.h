#pragma once
// CPortsPrinters: keeps the machine's printer queues off the serial port while krvconfig holds it.
//
// A receipt printer on a serial line is usually also a CUPS queue of the machine (device URI
// "serial:/dev/ttyUSB0?baud=115200"). If that queue started a job while the configurator talks
// to the printer, the job's bytes and the configurator's commands would mix on the line. So the
// configurator builds one CPortsPrinters just before it opens a serial port, detaches the queues
// of that port, and restores them when the open fails or when it lets the port go.
//
// Keeping a queue off the port means pausing (stopping) it, as `cupsdisable` does, with a state
// message that says why, by which program and for which user (PauseReason). A job sent meanwhile
// waits in the queue and prints once the queue is resumed; the queue's device URI is never changed.
// Restoring resumes only the queues this object paused, and only while they are still stopped with
// the reason it gave them: a queue that was already stopped stays stopped, and so does one that
// someone else (an administrator, a backend giving up) stopped again while the port was held.
//
// Crashes. CUPS keeps a paused queue paused until someone resumes it, so a program that dies
// holding the port would leave its queues paused for good. Each queue is therefore written to a
// journal (CPausedQueueJournal, in DefaultJournalFolder()) before it is paused and struck from it
// once it is resumed; ResumeOrphanedPrinters() resumes the queues whose owner process is gone,
// at the start of every program that pauses queues (CPortQueuesPause). Until then
// `cupsenable <queue>` starts them again; no job is lost either way.
//
// Port names. A queue's port is its device URI without the "?options" part, for example
// "serial:/dev/ttyUSB0" (see PrinterPortOfDeviceUri). The configurator names its port with
// SerialPrinterPort(device path it opens). A detach takes the queues of every port that is the
// same device (CanonicalPrinterPort on both sides): a port opened as /dev/serial/by-id/usb-…
// finds the queues on the /dev/ttyUSB0 it links to, and the other way round; they join the
// entry of the name given, which the restore then uses, so an adapter unplugged in between (its
// by-id link gone) still gets its queues back. Canonical names are compared byte by byte,
// case-sensitively and exactly: "serial:/dev/ttyUSB0" does not match "serial:/dev/ttyusb0" nor
// "serial:/dev/ttyUSB01".
//
// Snapshot. The constructor asks the CUPS server (the one libcups is pointed at: CUPS_SERVER,
// client.conf, or the local scheduler's socket) for its queues and records, per port, the names of
// the queues on it. Detach and restore find the queues of the port in that snapshot and match
// them by name against a fresh list of the server's local queues: a queue added to the port
// after construction is neither paused nor resumed, a queue removed meanwhile is skipped.
//
// Results and failures. Nothing is returned and nothing is shown:
//   - CUPS not installed, not running or not answering: the snapshot is empty, detach and restore
//     do nothing. Each request to the server gives up after kServerTimeoutMs, so the caller's
//     serial open follows promptly.
//   - The fresh list cannot be had at a detach: nothing is paused and the port stays "not
//     detached"; at a restore: nothing is resumed and the port stays "detached".
//   - The user may not pause a queue (the server refuses: no printer administration rights, i.e.
//     neither root nor a member of the lpadmin group): that queue is skipped, listed in the port's
//     refusedNames and named in a warning on stderr (category krv.ports); the others are still
//     paused and the port is still marked detached, so the caller still opens the port and may
//     tell the user. No password is ever asked for.
//   - The journal cannot be written: a warning, and the queue is paused all the same (a job
//     mixing into the configurator's commands is worse than a queue left paused by a crash).
//
// Threads. Only the GUI thread uses an object; it takes no locks. Every call blocks that thread
// for its requests to the server (milliseconds on a local server; at most the time-out per request
// when the server hangs). The object installs, for the calling thread, a libcups password callback
// that declines, so that libcups never prompts on a terminal.
//
// Destruction frees the snapshot and touches no queue; the configurator always restores first.

#include <map>
#include <memory>
#include <string>
#include <vector>

class CPausedQueueJournal;

// One port's entry in the snapshot.
struct _TPrintersList {
    // False when the entry is made; true from a detach of this port until the next restore of it.
    bool detached = false;
    // The names of the queues on this port at construction, in ascending byte order.
    std::vector<std::string> printerNames;
    // The queues this object paused at the detach (a subset of printerNames in the same order);
    // the restore resumes those of them still stopped with its reason and empties the list.
    std::vector<std::string> pausedNames;
    // The queues the server would not let this object pause for lack of rights, in the same
    // order; emptied by the restore.
    std::vector<std::string> refusedNames;
};

class CPortsPrinters {
public:
    // Time limit, per request, for connecting to the CUPS server and for each of its answers.
    static constexpr int kServerTimeoutMs = 3000;

    // The port map: port name -> its queues, ordered by byte value, then by length.
    using TPortMap = std::map<std::string, _TPrintersList>;

    // Takes the snapshot. includeConnections also lists the queues the server merely knows of
    // (remote printers and implicit classes); krvconfig passes false.
    explicit CPortsPrinters(bool includeConnections);
    ~CPortsPrinters();

    CPortsPrinters(const CPortsPrinters&) = delete;
    CPortsPrinters& operator=(const CPortsPrinters&) = delete;

    // Pauses the queues on `port` (a port name such as "serial:/dev/ttyUSB0"). Does nothing for a
    // port with no entry or one already detached.
    void DetachPrinters(const std::string& port);
    // Resumes the queues that the detach of `port` paused and that are still stopped with its
    // reason. Does nothing for a port with no entry or one not detached.
    void RestorePrinters(const std::string& port);

    // The snapshot with each port's state, for inspection; keyed by the queues' port names and
    // the names given to DetachPrinters.
    const TPortMap& Ports() const { return ports_; }

private:
    // The entry of `port`, holding also the queues of every other port that is the same device.
    TPortMap::iterator entryOfDevice(const std::string& port);

    TPortMap ports_;
    std::unique_ptr<CPausedQueueJournal> journal_;
};

// The queues of one serial device, paused while this object holds them: what the session, the
// flash link and the scan do around a port they open. The server is asked for its queues at
// each Pause, so a queue added since the last one is paused too. Resume only once the port is
// closed: a resumed queue starts its waiting job at once, and the job's backend must find the
// port free. The destructor resumes what is still held.
//
// Every program that pauses queues does it through this class, and so every one of them also
// resumes what its killed runs (and those of the suite's other programs) left paused
// (ResumeOrphanedPrinters on DefaultJournalFolder()): the first object made in a process does it,
// which is at the program's start (the window, session or flash link that owns it), and each
// Pause does it again just before it pauses, for runs killed meanwhile. Without orphaned lines
// this reads the journal and asks the server nothing.
class CPortQueuesPause {
public:
    CPortQueuesPause();
    ~CPortQueuesPause();
    CPortQueuesPause(const CPortQueuesPause&) = delete;
    CPortQueuesPause& operator=(const CPortQueuesPause&) = delete;

    // Pauses the queues printing on `device` (a device path such as /dev/ttyUSB0); those held
    // for another device are resumed first. Nothing when this device's queues are held already.
    void Pause(const std::string& device);
    // Resumes what is held, if anything.
    void Resume();
    // Queues of a device are held (from Pause to Resume).
    bool Held() const { return printers_ != nullptr; }
    // Some of the held device's queues could not be paused (no lpadmin rights).
    bool SomeLeftRunning() const;

private:
    std::unique_ptr<CPortsPrinters> printers_;
    std::string port_; // the port name the queues were paused for
};

// Resumes the queues that a copy of the program paused and never resumed because it died: the
// journal's lines (in journalFolder, normally DefaultJournalFolder()) whose owner process is
// gone. A queue is resumed only while it is still stopped with the reason a detach gives it; one
// deleted, started or stopped by someone else since is only struck from the journal. A queue the
// server will not resume (no rights, no server) keeps its line for the next start. Lines of
// running owners are left alone. Returns the number of queues resumed. Without orphaned lines it
// asks the server nothing. GUI thread; CPortQueuesPause runs it at start-up and before a pause.
int ResumeOrphanedPrinters(const std::string& journalFolder);

// The state message a pause gives a queue, shown by `lpstat -p` and the printer dialogs, so
// that an administrator sees who stopped it, why, and what starts it again:
//   "Paused by krvctl (user alice) while it holds the serial port; resumed when krvctl lets it
//    go (or run: cupsenable <queue>)"
// `program` is the program that paused it, `user` the name of the user whose run it is. Each
// user has a journal of his own, and a run resumes only queues that carry his reason.
std::string PauseReason(const std::string& program, const std::string& user);

// Whether `message` is a reason that a pause of this user's gave: PauseReason of any program (one
// program of the suite resumes what another one's killed run left paused) with this user's name,
// or with his number as earlier versions wrote it ("Paused by krvconfig (user 1001) …").
bool IsOwnPauseReason(const std::string& message);

// Whether an IPP status (of an answer, or libcups' cupsLastError() when none came) means the
// server refused the request for lack of rights: forbidden, not authenticated, not authorized,
// or the authentication we declined.
bool IsRightsRefusal(int ippStatus);

// A queue's port: its device URI up to, not including, the first '?'.
// "serial:/dev/ttyUSB0?baud=115200" -> "serial:/dev/ttyUSB0".
std::string PrinterPortOfDeviceUri(const std::string& deviceUri);

// The port name of a serial device as CUPS queues name it: "/dev/ttyUSB0" -> "serial:/dev/ttyUSB0".
std::string SerialPrinterPort(const std::string& devicePath);

// A "serial:" port with its device path resolved (links, "..", repeated slashes) as realpath(3)
// resolves it: "serial:/dev/serial/by-id/usb-FTDI…" -> "serial:/dev/ttyUSB0". Any other port,
// and a device path that does not resolve (the device is not there), is returned as it is.
std::string CanonicalPrinterPort(const std::string& port);
