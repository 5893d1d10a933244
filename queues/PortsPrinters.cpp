#include "queues/PortsPrinters.h"

#include "queues/PausedQueueJournal.h"

#include <cups/cups.h>

#include <QLoggingCategory>

#include <algorithm>
#include <cerrno> // program_invocation_short_name: the program that holds the port
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

// Tracing of what the object asks the server and what it changes; off unless enabled with
// QT_LOGGING_RULES="krv.ports.debug=true".
Q_LOGGING_CATEGORY(lcPorts, "krv.ports", QtWarningMsg)

namespace {

// The name of the user this process runs as, or his number when the system has no name for him.
std::string currentUserName() {
    const passwd* user = ::getpwuid(::geteuid());
    return user && user->pw_name && *user->pw_name ? user->pw_name : std::to_string(::geteuid());
}

// The reason a pause of this run gives a queue: it names the program (krvconfig, krvctl,
// krvload-com) and the user whose run it is.
std::string ourPauseReason() {
    return PauseReason(program_invocation_short_name, currentUserName());
}

// The printer-type bits of queues that are not the server's own: printers of other servers it
// merely knows of, and the implicit classes built over them. They are the "connections".
constexpr int kConnectionTypeBits = CUPS_PRINTER_REMOTE | CUPS_PRINTER_IMPLICIT;

// One queue as CUPS-Get-Printers lists it.
struct PrinterInfo {
    std::string name;
    std::string deviceUri;
    int type = 0;
    ipp_pstate_t state = IPP_PSTATE_IDLE;
    std::string stateMessage;
};

// What became of a request to pause or resume a queue.
enum class QueueChange { done, refusedForRights, failed };

// libcups asks this callback for a password when the server wants one (a user without printer
// administration rights). Declining turns the request into a plain refusal instead of a prompt on
// the controlling terminal, which would block the GUI thread.
const char* declinePassword(const char*, http_t*, const char*, const char*, void*) {
    return nullptr;
}

// Called by libcups when an answer takes longer than the connection's time-out: give up.
int giveUpWaiting(http_t*, void*) {
    return 0;
}

// One connection to the CUPS server, opened with time limits; closed when it goes out of scope.
class ServerConnection {
public:
    ServerConnection() {
        cupsSetPasswordCB2(declinePassword, nullptr);
        http_ = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(),
                             /*blocking=*/1, CPortsPrinters::kServerTimeoutMs, nullptr);
        if (http_)
            httpSetTimeout(http_, CPortsPrinters::kServerTimeoutMs / 1000.0, giveUpWaiting,
                           nullptr);
        else
            qCDebug(lcPorts) << "no CUPS server at" << cupsServer();
    }
    ~ServerConnection() {
        if (http_)
            httpClose(http_);
    }
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    explicit operator bool() const { return http_ != nullptr; }
    http_t* http() const { return http_; }

private:
    http_t* http_ = nullptr;
};

// Whether an answer came and carries a successful IPP status. cupsDoRequest gives no answer when
// the server could not be reached, did not answer in time, or refused at the HTTP level (as it
// refuses a user without rights).
bool isSuccess(ipp_t* response) {
    return response && ippGetStatusCode(response) <= IPP_STATUS_OK_EVENTS_COMPLETE;
}

// The status of an answer, or libcups' record of why there was none.
ipp_status_t statusOf(ipp_t* response) {
    return response ? ippGetStatusCode(response) : cupsLastError();
}

const char* describeFailure(ipp_t* response) {
    return response ? ippErrorString(ippGetStatusCode(response)) : cupsLastErrorString();
}

// Reads the printer-group attributes of one CUPS-Get-Printers answer into records.
std::vector<PrinterInfo> readPrinterGroups(ipp_t* response) {
    std::vector<PrinterInfo> printers;
    PrinterInfo current;
    bool inPrinter = false;
    const auto finishPrinter = [&] {
        if (inPrinter && !current.name.empty())
            printers.push_back(current);
        current = PrinterInfo{};
        inPrinter = false;
    };
    for (ipp_attribute_t* attr = ippFirstAttribute(response); attr;
         attr = ippNextAttribute(response)) {
        const char* name = ippGetName(attr);
        if (ippGetGroupTag(attr) != IPP_TAG_PRINTER || !name) {
            finishPrinter(); // a group separator or another group ends a printer's attributes
            continue;
        }
        inPrinter = true;
        const std::string_view attrName = name;
        if (attrName == "printer-name" && ippGetValueTag(attr) == IPP_TAG_NAME)
            current.name = ippGetString(attr, 0, nullptr);
        else if (attrName == "device-uri" && ippGetValueTag(attr) == IPP_TAG_URI)
            current.deviceUri = ippGetString(attr, 0, nullptr);
        else if (attrName == "printer-type" && ippGetValueTag(attr) == IPP_TAG_ENUM)
            current.type = ippGetInteger(attr, 0);
        else if (attrName == "printer-state" && ippGetValueTag(attr) == IPP_TAG_ENUM)
            current.state = static_cast<ipp_pstate_t>(ippGetInteger(attr, 0));
        else if (attrName == "printer-state-message" && ippGetValueTag(attr) == IPP_TAG_TEXT)
            current.stateMessage = ippGetString(attr, 0, nullptr);
    }
    finishPrinter();
    return printers;
}

// The server's queues (with includeConnections, also those of other servers it knows of), or
// nothing when the server cannot be asked. A server without queues gives an empty list.
std::optional<std::vector<PrinterInfo>> EnumPrinterInfos(http_t* http, bool includeConnections) {
    static const char* const kRequestedAttributes[] = {"printer-name", "device-uri", "printer-type",
                                                       "printer-state", "printer-state-message"};
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  std::size(kRequestedAttributes), nullptr, kRequestedAttributes);
    ipp_t* response = cupsDoRequest(http, request, "/");
    // CUPS answers "not found" when it has no queue at all: that is an empty list, not a failure.
    const bool noQueues = response && ippGetStatusCode(response) == IPP_STATUS_ERROR_NOT_FOUND;
    if (!isSuccess(response) && !noQueues) {
        qCDebug(lcPorts) << "cannot list the printer queues:" << describeFailure(response);
        ippDelete(response);
        return std::nullopt;
    }
    std::vector<PrinterInfo> printers = readPrinterGroups(response);
    ippDelete(response);
    if (!includeConnections)
        std::erase_if(printers, [](const PrinterInfo& p) { return p.type & kConnectionTypeBits; });
    return printers;
}

// Pauses or resumes one queue, as `cupsdisable` / `cupsenable` do.
QueueChange SetPrinterPaused(http_t* http, const PrinterInfo& printer, bool paused) {
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/%s/%s",
                     (printer.type & CUPS_PRINTER_CLASS) ? "classes" : "printers",
                     printer.name.c_str());
    ipp_t* request = ippNewRequest(paused ? IPP_OP_PAUSE_PRINTER : IPP_OP_RESUME_PRINTER);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    if (paused)
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_TEXT, "printer-state-message", nullptr,
                     ourPauseReason().c_str());
    ipp_t* response = cupsDoRequest(http, request, "/admin/");
    const bool ok = isSuccess(response);
    qCDebug(lcPorts) << (paused ? "pause" : "resume") << printer.name.c_str() << "->"
                     << (ok ? "done" : describeFailure(response));
    const QueueChange result = ok                                    ? QueueChange::done
                               : IsRightsRefusal(statusOf(response)) ? QueueChange::refusedForRights
                                                                     : QueueChange::failed;
    ippDelete(response);
    return result;
}

// Whether a queue is stopped the way a detach by this user stops it, with our reason: a queue
// stopped by anyone else (an administrator, a backend giving up, another user's run) is theirs
// to start again.
bool isPausedByUs(const PrinterInfo& printer) {
    return printer.state == IPP_PSTATE_STOPPED && IsOwnPauseReason(printer.stateMessage);
}

std::string joinNames(const std::vector<std::string>& names) {
    std::string joined;
    for (const std::string& name : names)
        joined += (joined.empty() ? "" : ", ") + name;
    return joined;
}

bool containsName(const std::vector<std::string>& sortedNames, const std::string& name) {
    return std::binary_search(sortedNames.begin(), sortedNames.end(), name);
}

void insertSorted(std::vector<std::string>& sortedNames, const std::string& name) {
    sortedNames.insert(std::upper_bound(sortedNames.begin(), sortedNames.end(), name), name);
}

// Runs `act` on the server's local queues whose names are in `sortedNames`, over one
// connection. False, with nothing done, when the list of queues cannot be had.
template <typename Act>
bool forEachLocalQueueNamed(const std::vector<std::string>& sortedNames, Act act) {
    ServerConnection server;
    if (!server)
        return false;
    const auto fresh = EnumPrinterInfos(server.http(), /*includeConnections=*/false);
    if (!fresh)
        return false;
    for (const PrinterInfo& printer : *fresh)
        if (containsName(sortedNames, printer.name))
            act(server.http(), printer);
    return true;
}

} // namespace

std::string PauseReason(const std::string& program, const std::string& user) {
    return "Paused by " + program + " (user " + user + ") while it holds the serial port; " +
           "resumed when " + program + " lets it go (or run: cupsenable <queue>)";
}

bool IsOwnPauseReason(const std::string& message) {
    static constexpr std::string_view kLead = "Paused by ";
    static constexpr std::string_view kUserLead = " (user ";
    if (!message.starts_with(kLead))
        return false;
    const size_t programEnd = message.find(kUserLead, kLead.size());
    if (programEnd == std::string::npos)
        return false;
    const std::string program = message.substr(kLead.size(), programEnd - kLead.size());
    if (program.empty() || program.find_first_of(" ()") != std::string::npos)
        return false;
    // The user as his name, or as his number: how earlier versions named him, and how a user
    // without a name in the user database is named still.
    for (const std::string& user : {currentUserName(), std::to_string(::geteuid())})
        if (message == PauseReason(program, user))
            return true;
    return false;
}

bool IsRightsRefusal(int ippStatus) {
    switch (ippStatus) {
    case IPP_STATUS_ERROR_FORBIDDEN:
    case IPP_STATUS_ERROR_NOT_AUTHENTICATED:
    case IPP_STATUS_ERROR_NOT_AUTHORIZED:
    case IPP_STATUS_ERROR_CUPS_AUTHENTICATION_CANCELED:
        return true;
    default:
        return false;
    }
}

std::string PrinterPortOfDeviceUri(const std::string& deviceUri) {
    return deviceUri.substr(0, deviceUri.find('?'));
}

std::string SerialPrinterPort(const std::string& devicePath) {
    return "serial:" + devicePath;
}

std::string CanonicalPrinterPort(const std::string& port) {
    static constexpr std::string_view kSerialScheme = "serial:";
    if (!port.starts_with(kSerialScheme))
        return port;
    char* real = ::realpath(port.c_str() + kSerialScheme.size(), nullptr);
    if (!real)
        return port; // a device that is not there (now): its name as given
    const std::string canonical = std::string(kSerialScheme) + real;
    std::free(real);
    return canonical;
}

CPortsPrinters::CPortsPrinters(bool includeConnections)
    : journal_(std::make_unique<CPausedQueueJournal>(DefaultJournalFolder())) {
    ServerConnection server;
    if (!server)
        return;
    const auto printers = EnumPrinterInfos(server.http(), includeConnections);
    if (!printers)
        return;
    for (const PrinterInfo& printer : *printers) {
        // A queue without a device (a class of other queues) sits on no port.
        if (printer.deviceUri.empty())
            continue;
        insertSorted(ports_[PrinterPortOfDeviceUri(printer.deviceUri)].printerNames, printer.name);
    }
}

CPortsPrinters::~CPortsPrinters() = default;

CPortQueuesPause::CPortQueuesPause() {
    // Whatever program this is, its first holder is made at its start (a window, a session, a
    // flash link): from then on the queues a killed run left paused print again.
    static std::once_flag startOfTheProgram;
    std::call_once(startOfTheProgram, [] { ResumeOrphanedPrinters(DefaultJournalFolder()); });
}

CPortQueuesPause::~CPortQueuesPause() {
    Resume();
}

void CPortQueuesPause::Pause(const std::string& device) {
    const std::string port = SerialPrinterPort(device);
    if (printers_ && port_ == port)
        return;
    Resume();
    // A run killed since the start may have left this very port's queues paused: resumed first,
    // they are paused (and later resumed) as ours, instead of being taken for someone else's.
    ResumeOrphanedPrinters(DefaultJournalFolder());
    printers_ = std::make_unique<CPortsPrinters>(false);
    port_ = port;
    printers_->DetachPrinters(port_);
}

void CPortQueuesPause::Resume() {
    if (!printers_)
        return;
    printers_->RestorePrinters(port_);
    printers_.reset();
}

bool CPortQueuesPause::SomeLeftRunning() const {
    if (!printers_)
        return false;
    const auto entry = printers_->Ports().find(port_);
    return entry != printers_->Ports().end() && !entry->second.refusedNames.empty();
}

CPortsPrinters::TPortMap::iterator CPortsPrinters::entryOfDevice(const std::string& port) {
    const std::string canonical = CanonicalPrinterPort(port);
    std::vector<std::string> names;
    for (const auto& [queuePort, list] : ports_)
        if (queuePort != port && CanonicalPrinterPort(queuePort) == canonical)
            names.insert(names.end(), list.printerNames.begin(), list.printerNames.end());
    if (names.empty())
        return ports_.find(port);
    _TPrintersList& entry = ports_[port];
    for (const std::string& name : names)
        if (!containsName(entry.printerNames, name))
            insertSorted(entry.printerNames, name);
    return ports_.find(port);
}

void CPortsPrinters::DetachPrinters(const std::string& port) {
    const auto entry = entryOfDevice(port);
    if (entry == ports_.end() || entry->second.detached)
        return;
    _TPrintersList& list = entry->second;
    std::vector<std::string> paused;
    std::vector<std::string> refused;
    const bool listed =
        forEachLocalQueueNamed(list.printerNames, [&](http_t* http, const PrinterInfo& printer) {
            // A queue someone else stopped is left alone, and so stays stopped after the restore.
            if (printer.state == IPP_PSTATE_STOPPED)
                return;
            // Journalled first: if we die between the pause and the restore, the next start
            // finds the line and resumes the queue.
            if (!journal_->Record(printer.name))
                qCWarning(lcPorts, "%s: cannot record the paused queue %s in %s: %s",
                          program_invocation_short_name, printer.name.c_str(),
                          journal_->FilePath().c_str(), std::strerror(errno));
            switch (SetPrinterPaused(http, printer, true)) {
            case QueueChange::done:
                insertSorted(paused, printer.name);
                return;
            case QueueChange::refusedForRights:
                insertSorted(refused, printer.name);
                break;
            case QueueChange::failed:
                break;
            }
            journal_->Forget(printer.name);
        });
    if (!listed)
        return;
    if (!refused.empty())
        qCWarning(lcPorts,
                  "%s: printer queues on %s not paused (%s): no lpadmin right; "
                  "their jobs may print while the port is held",
                  program_invocation_short_name, port.c_str(), joinNames(refused).c_str());
    list.pausedNames = std::move(paused);
    list.refusedNames = std::move(refused);
    list.detached = true;
}

void CPortsPrinters::RestorePrinters(const std::string& port) {
    const auto entry = ports_.find(port);
    if (entry == ports_.end() || !entry->second.detached)
        return;
    _TPrintersList& list = entry->second;
    std::vector<std::string> notResumed;
    const bool listed =
        forEachLocalQueueNamed(list.pausedNames, [&](http_t* http, const PrinterInfo& printer) {
            // Stopped again by someone else while we held the port (an administrator taking it
            // out of service, a backend giving up), or started by him: his to start again.
            if (!isPausedByUs(printer))
                return;
            if (SetPrinterPaused(http, printer, false) != QueueChange::done)
                insertSorted(notResumed, printer.name);
        });
    if (!listed)
        return;
    // A queue resumed, deleted or taken over by someone else meanwhile leaves nothing to undo
    // after a crash; one the server would not resume stays in the journal for the next start to
    // try again.
    for (const std::string& name : list.pausedNames)
        if (!containsName(notResumed, name))
            journal_->Forget(name);
    list.pausedNames.clear();
    list.refusedNames.clear();
    list.detached = false;
}

int ResumeOrphanedPrinters(const std::string& journalFolder) {
    CPausedQueueJournal journal(journalFolder);
    const std::vector<PausedQueueEntry> orphans = journal.OrphanedEntries();
    if (orphans.empty())
        return 0; // the usual start: no journal, no request to the server
    ServerConnection server;
    if (!server)
        return 0;
    const auto printers = EnumPrinterInfos(server.http(), /*includeConnections=*/false);
    if (!printers)
        return 0;
    int resumed = 0;
    std::vector<PausedQueueEntry> settled;
    for (const PausedQueueEntry& orphan : orphans) {
        const auto printer =
            std::find_if(printers->begin(), printers->end(),
                         [&](const PrinterInfo& p) { return p.name == orphan.queue; });
        // Gone, running again, or stopped since by someone else: nothing of ours to undo.
        if (printer == printers->end() || !isPausedByUs(*printer)) {
            settled.push_back(orphan);
            continue;
        }
        if (SetPrinterPaused(server.http(), *printer, false) == QueueChange::done) {
            qCWarning(lcPorts, "%s: resumed printer queue %s, left paused by process %lld",
                      program_invocation_short_name, orphan.queue.c_str(), orphan.owner.pid);
            settled.push_back(orphan);
            ++resumed;
        }
    }
    journal.ForgetEntries(settled);
    return resumed;
}
