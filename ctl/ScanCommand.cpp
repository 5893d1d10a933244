// scan: where the printers are. Serial ports are asked for the model at each speed the printer
// may hold, all ports at once; a network is asked address by address, a bounded number at once.
// A printer that answers is read through the printer session (identification, status and set 2)
// and printed with the link the other commands take.
//
// Every wait has its own end: a speed's wait (modelWaitMs), the TCP connect limit, and the
// session's reply countdown for the read. Nothing is taken by force: a busy port is reported.

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <deque>
#include <memory>

#include "ctl/Commands.h"
#include "ctl/Interrupts.h"
#include "ctl/Scan.h"
#include "printer/Identification.h"
#include "printer/Records.h"
#include "printer/Requests.h"
#include "queues/PortsPrinters.h"
#include "session/PrinterSession.h"
#include "session/Sequencer.h"
#include "zcomm/PortList.h"
#include "zcomm/Zcomm.h"

namespace krvctl {

namespace {

using Session = PrinterSession;

constexpr int kTcpConnectLimitMs = 1000;
constexpr int kTcpProbesAtOnce = 64;
constexpr int kReadChunkSize = 1024;
constexpr double kMsPerSecond = 1000.0;

// What one probe ends with: a printer, or why not.
struct ProbeResult {
    std::optional<FoundPrinter> printer;
    std::optional<ScanMiss> miss;
};

// The identification and link a session's read hands over.
class PrinterRead {
public:
    explicit PrinterRead(Session& session) {
        session.OnIdentification = [this](Session::IdentificationField field, const QString& text) {
            switch (field) {
            case Session::IdentificationField::model:
                printer_.model = text;
                break;
            case Session::IdentificationField::maker:
                printer_.maker = text;
                break;
            case Session::IdentificationField::firmware:
                printer_.firmware = text;
                break;
            case Session::IdentificationField::serial_number:
                printer_.serialNumber = text;
                break;
            }
        };
        session.OnSet2Printer = [this](const RecordBytes& record) {
            flowCode_ = decodeSet2PrinterRecord(record).flowControl;
        };
    }
    bool hasModel() const { return !printer_.model.isEmpty(); }
    FoundPrinter printer(const QString& link) const {
        FoundPrinter found = printer_;
        found.link = link;
        return found;
    }
    std::optional<quint32> flowCode() const { return flowCode_; }

private:
    FoundPrinter printer_;
    std::optional<quint32> flowCode_;
};

// What serial and TCP probes share: what they try, how they end, and telling the scan so.
class Probe {
public:
    Probe(const QString& what, std::function<void()> ended)
        : what_(what), ended_(std::move(ended)) {}
    virtual ~Probe() = default;
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    // Lets everything go at once (an interrupt, or the end).
    virtual void stop() = 0;
    bool ended() const { return result_.has_value(); }
    const ProbeResult& result() const { return *result_; }

protected:
    const QString& what() const { return what_; }
    ScanMiss miss(const char* result, const QString& reason) const {
        return {what_, QLatin1StringView(result), reason};
    }
    void end(ProbeResult result) {
        if (result_)
            return;
        stop();
        result_ = std::move(result);
        // Told from the event loop: the probe may be in one of its own handlers now.
        QTimer::singleShot(0, &context_, [ended = ended_] { ended(); });
    }

private:
    QString what_;
    std::function<void()> ended_;
    std::optional<ProbeResult> result_;
    QObject context_; // the receiver of the deferred end, gone with the probe
};

// ---- serial -------------------------------------------------------------------------------------

// One port: its queues paused, the model question at each speed until one answers, then the
// session's read at that speed; the queues resumed at the end.
class SerialProbe : public Probe {
public:
    SerialProbe(const QString& device, std::function<void()> ended)
        : Probe(device, std::move(ended)), device_(device), read_(session_) {
        comm_.CTSFlowCtl = false; // a 3-byte question needs no flow control
        comm_.XOuputFlowCtl = false;
        comm_.XInputFlowCtl = false;
        comm_.OnDataAvailable = [this](QObject*) { dataArrived(); };
        speedWait_.setSingleShot(true);
        QObject::connect(&speedWait_, &QTimer::timeout, [this] { speedTimeUp(); });
        session_.OnReadDone = [this] { readDone(); };
        session_.OnLinkLost = [this] {
            end({std::nullopt, miss("error", QStringLiteral("the printer stopped answering "
                                                            "at %1 bit/s")
                                                 .arg(speeds_[index_]))});
        };
    }
    ~SerialProbe() override { stop(); }

    void start() {
        queues_.Pause(device_.toStdString());
        comm_.Port = device_.toLocal8Bit();
        comm_.BaudRate = speeds_.front();
        if (!comm_.OpenConnection()) {
            const TOpenFailure& failure = comm_.LastOpenError();
            const bool busy = failure.kind == port_busy || failure.kind == access_denied;
            end({std::nullopt,
                 miss(busy ? "busy" : "error", describeOpenFailure(failure, comm_.Port))});
            return;
        }
        opened_ = true;
        askAt(0);
    }

    // The port closed, its queues resumed.
    void stop() override {
        speedWait_.stop();
        comm_.CloseConnection();
        session_.Close();
        queues_.Resume();
    }

    bool opened() const { return opened_; }

private:
    // The question at speed index `index`, after what came before is thrown away.
    void askAt(std::size_t index) {
        index_ = index;
        comm_.BaudRate = speeds_[index];
        comm_.SetConnection();
        comm_.PurgeCommPort(TZComm::kPurgeRxClear);
        reply_.clear();
        comm_.WriteComm(printer::kAskModel.data(), int(printer::kAskModel.size()));
        speedWait_.start(modelWaitMs(speeds_[index]));
    }

    void dataArrived() {
        char chunk[kReadChunkSize];
        const int n = comm_.ReadComm(chunk, sizeof chunk);
        if (n <= 0 || !speedWait_.isActive())
            return;
        if (!talkedAt_)
            talkedAt_ = speeds_[index_];
        reply_.append(chunk, std::min<qsizetype>(n, kReplyBufferSize - reply_.size()));
        const auto* bytes = reinterpret_cast<const quint8*>(reply_.constData());
        if (!replyComplete(ReplyRule::text, bytes, quint32(reply_.size())))
            return;
        const std::optional<QString> text =
            printer::takeIdentificationText(bytes, quint32(reply_.size()));
        reply_.clear(); // a line that merely carried a 00 is no answer; wait on
        if (text && isModelText(*text))
            speedFound();
    }

    void speedTimeUp() {
        if (index_ + 1 < speeds_.size()) {
            askAt(index_ + 1);
            return;
        }
        comm_.CloseConnection();
        if (talkedAt_)
            end({std::nullopt,
                 miss("not_printer",
                      QStringLiteral("something answers, not a KRV printer (it talked at %1 "
                                     "bit/s)")
                          .arg(*talkedAt_))});
        else
            end({std::nullopt, miss("silent", QStringLiteral("no answer at any speed"))});
    }

    // The wrong speeds left a few garbage bytes in the printer's buffer: the initialize command
    // clears them before the session's read.
    void speedFound() {
        speedWait_.stop();
        comm_.WriteComm(kInitializeCommand.data(), int(kInitializeCommand.size()));
        comm_.CloseConnection();
        if (!session_.OpenSerial({device_, speeds_[index_], FlowControl::none},
                                 Session::FirstRead::set2))
            end({std::nullopt, miss("error", session_.LastOpenFailure().reason)});
    }

    void readDone() {
        session_.Close();
        end({read_.printer(serialTargetText(device_, speeds_[index_], read_.flowCode())),
             std::nullopt});
    }

    QString device_;
    std::vector<int> speeds_ = serialSweepSpeeds();
    TZComm comm_;
    Session session_;
    PrinterRead read_;
    QTimer speedWait_; // the wait of one speed for the model
    CPortQueuesPause queues_;
    std::size_t index_ = 0;
    QByteArray reply_;
    std::optional<int> talkedAt_; // the first speed at which any byte came
    bool opened_ = false;
};

// ---- TCP ----------------------------------------------------------------------------------------

// One address: a connect within kTcpConnectLimitMs, then the session's read.
class TcpProbe : public Probe {
public:
    TcpProbe(quint32 address, int port, std::function<void()> ended)
        : Probe(dottedAddress(address), std::move(ended)), port_(port), read_(session_) {
        connectLimit_.setSingleShot(true);
        QObject::connect(&connectLimit_, &QTimer::timeout, [this] {
            end({std::nullopt, miss("silent", QStringLiteral("no connection within %1 s")
                                                  .arg(kTcpConnectLimitMs / kMsPerSecond))});
        });
        session_.OnLinkOpened = [this] {
            connectLimit_.stop();
            connected_ = true;
        };
        session_.OnConnectFailed = [this](const QString& reason) {
            if (connected_)
                return; // the read's countdown ends it
            end({std::nullopt,
                 miss(reason.contains(QStringLiteral("refused"), Qt::CaseInsensitive) ? "refused"
                                                                                      : "error",
                      reason)});
        };
        session_.OnLinkLost = [this] {
            end({std::nullopt,
                 read_.hasModel()
                     ? miss("error", QStringLiteral("the printer stopped answering"))
                     : miss("not_printer", QStringLiteral("connected, but no model answer"))});
        };
        session_.OnReadDone = [this] {
            end({read_.printer(tcpTargetText(what(), port_)), std::nullopt});
        };
    }
    ~TcpProbe() override { session_.Close(); }

    void start() {
        connectLimit_.start(kTcpConnectLimitMs);
        session_.OpenTcp({what(), QString::number(port_)}, Session::FirstRead::set2);
    }
    void stop() override {
        connectLimit_.stop();
        session_.Close();
    }

private:
    int port_;
    Session session_;
    PrinterRead read_;
    QTimer connectLimit_;
    bool connected_ = false;
};

// ---- the scan -----------------------------------------------------------------------------------

// The reasons of a failed open already name the port.
QString missLine(const ScanMiss& miss) {
    return miss.reason.contains(miss.what) ? miss.reason
                                           : miss.what + QStringLiteral(": ") + miss.reason;
}

// What was found and missed, counted and printed as it comes.
class ScanReport {
public:
    ScanReport(const CommandLine& line, Console& console, int total)
        : line_(line), console_(console), total_(total) {
        clock_.start();
        summary_.tried = total;
        showProgress();
    }

    void add(const ProbeResult& result) {
        ++done_;
        if (result.printer) {
            ++summary_.found;
            printers_.push_back(*result.printer);
            if (line_.json) {
                clearProgress();
                console_.out << printerJson(*result.printer) << '\n';
            }
        }
        if (result.miss) {
            count(*result.miss);
            misses_.push_back(*result.miss);
        }
        showProgress();
    }

    // The table or the summary object; the exit status.
    int finish(bool anyPortOpened) {
        clearProgress();
        summary_.seconds = double(clock_.elapsed()) / kMsPerSecond;
        // Serial ports that were not printers are always named: the user asked for those ports.
        const bool listMisses = line_.verbose || line_.scanKind == ScanKind::Serial;
        const QString kind =
            line_.scanKind == ScanKind::Serial ? QStringLiteral("serial") : QStringLiteral("tcp");
        if (line_.json) {
            console_.out << summaryJson(kind, summary_,
                                        listMisses ? misses_ : std::vector<ScanMiss>{})
                         << '\n';
        } else {
            if (!printers_.empty())
                console_.out << printerTable(printers_);
            if (listMisses)
                for (const ScanMiss& miss : misses_)
                    console_.out << missLine(miss) << '\n';
            console_.out << summaryLine(summary_) << '\n';
        }
        console_.out.flush();
        if (summary_.found > 0)
            return kExitDone;
        return anyPortOpened ? kExitPrinterFailed : kExitLinkFailed;
    }

private:
    void count(const ScanMiss& miss) {
        const std::pair<const char*, int*> counters[] = {{"busy", &summary_.busy},
                                                         {"error", &summary_.errors},
                                                         {"silent", &summary_.silent},
                                                         {"refused", &summary_.refused},
                                                         {"not_printer", &summary_.notPrinter}};
        for (const auto& [name, counter] : counters)
            if (miss.result == QLatin1StringView(name))
                ++*counter;
    }

    // "done/all" on one line of the terminal; nothing in a pipe.
    void showProgress() {
        if (!console_.outIsTerminal)
            return;
        console_.out << "\rscanning: " << done_ << '/' << total_ << Qt::flush;
        progressShown_ = true;
    }
    void clearProgress() {
        if (!progressShown_)
            return;
        console_.out << "\r\033[K" << Qt::flush;
        progressShown_ = false;
    }

    const CommandLine& line_;
    Console& console_;
    int total_;
    int done_ = 0;
    bool progressShown_ = false;
    QElapsedTimer clock_;
    ScanSummary summary_;
    std::vector<FoundPrinter> printers_;
    std::vector<ScanMiss> misses_;
};

QStringList portsToScan(const CommandLine& line) {
    QStringList devices;
    for (const Target& target : line.targets)
        if (!devices.contains(target.device)) // a port named twice is asked once
            devices << target.device;
    if (devices.isEmpty())
        for (const SerialPortEntry& port : SerialPorts())
            devices << port.path;
    return devices;
}

// Runs the loop until the caller quits it (its last probe has ended) or a signal comes
// (`stopAll` then stops every probe); the signal's status, or 0.
int runUntil(QEventLoop& loop, const std::function<void()>& stopAll) {
    int interrupted = Interrupts::instance().status();
    if (interrupted != 0) {
        stopAll();
        return interrupted;
    }
    QObject context;
    QObject::connect(&Interrupts::instance(), &Interrupts::interrupted, &context, [&](int status) {
        interrupted = status;
        stopAll();
        loop.quit();
    });
    loop.exec();
    return interrupted;
}

int scanSerial(const CommandLine& line, Console& console) {
    const QStringList devices = portsToScan(line);
    ScanReport report(line, console, int(devices.size()));
    if (devices.isEmpty()) {
        console.err << "krvctl: scan: no serial ports\n";
        return report.finish(false);
    }
    QEventLoop loop;
    std::vector<std::unique_ptr<SerialProbe>> probes;
    qsizetype ended = 0;
    for (const QString& device : devices)
        probes.push_back(std::make_unique<SerialProbe>(device, [&, at = probes.size()] {
            report.add(probes[at]->result());
            if (++ended == devices.size())
                loop.quit();
        }));
    for (auto& probe : probes)
        probe->start();
    if (ended < devices.size()) {
        const int interrupted = runUntil(loop, [&] {
            for (auto& probe : probes)
                probe->stop();
        });
        if (interrupted != 0)
            return interrupted;
    }
    const bool anyOpened = std::any_of(probes.begin(), probes.end(),
                                       [](const auto& probe) { return probe->opened(); });
    return report.finish(anyOpened);
}

int scanTcp(const CommandLine& line, Console& console) {
    const HostRange range = std::get<HostRange>(parseNetwork(line.scanNetwork));
    ScanReport report(line, console, int(range.count));
    QEventLoop loop;
    std::deque<std::unique_ptr<TcpProbe>> running;
    quint32 next = 0;
    std::function<void()> startMore = [&] {
        // Ended probes are let go (from the loop, never inside their own handler).
        for (auto it = running.begin(); it != running.end();) {
            if ((*it)->ended()) {
                report.add((*it)->result());
                it = running.erase(it);
            } else {
                ++it;
            }
        }
        while (running.size() < std::size_t(kTcpProbesAtOnce) && next < range.count) {
            running.push_back(std::make_unique<TcpProbe>(range.first + next++, line.scanPort,
                                                         [&] { startMore(); }));
            running.back()->start();
        }
        if (running.empty())
            loop.quit();
    };
    startMore();
    if (!running.empty()) {
        const int interrupted = runUntil(loop, [&] {
            for (auto& probe : running)
                probe->stop();
        });
        if (interrupted != 0)
            return interrupted;
    }
    return report.finish(true);
}

} // namespace

int runScan(const CommandLine& line, Console& console) {
    return line.scanKind == ScanKind::Serial ? scanSerial(line, console) : scanTcp(line, console);
}

} // namespace krvctl
