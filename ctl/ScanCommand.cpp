// scan: where the printers are. Serial ports are asked for the model at each speed the printer
// may hold, all ports at once; a network is asked address by address, thousands at once. A device
// that answers is asked its identification and its set-2 printer block (ScanChecks.h), and only
// one whose replies answer their requests is printed, with the link the other commands take.
//
// Every wait has one owner and an end that bytes never move: a speed's wait (modelWaitMs, or a
// whole request's wait once a reply has started), each request's wait, the TCP connect limit and
// a TCP probe's overall limit. Nothing is taken by force: a busy port is reported.
//
// Output: the printers found and the summary on standard output, progress on standard error
// (JSON events with --json, a live line on a terminal, nothing otherwise), both through
// LineOutput, so that a reader that does not read never stops the probes' clocks.

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "ctl/Commands.h"
#include "ctl/Interrupts.h"
#include "ctl/LineOutput.h"
#include "ctl/Report.h"
#include "ctl/Scan.h"
#include "ctl/ScanChecks.h"
#include "ctl/ScanSockets.h"
#include "flash/BootChannel.h"
#include "printer/Identification.h"
#include "printer/Records.h"
#include "queues/PortsPrinters.h"
#include "session/Sequencer.h"
#include "zcomm/PortList.h"
#include "zcomm/Zcomm.h"

namespace krvctl {

namespace {

// After a connection whose first question got no byte: how long a closed UDP port 62000 takes
// to say so (an ICMP "port unreachable" comes within a round trip).
constexpr int kBootPortWaitMs = 500;
constexpr int kDescriptorReserve = 64; // for the program's own files, pipes and ports
// New connects per deadline tick, so that a wide network is not asked in one burst.
constexpr int kNewConnectsPerTick = 512;
constexpr int kDeadlineTickMs = 50;
// Bytes taken from one socket per wake-up: a device that streams cannot hold the loop.
constexpr int kReadsPerWake = 8;
// What is left unread before a request goes out is dropped, at most this much at a time.
constexpr int kMostDroppedBytes = 65536;

constexpr int kReadChunkSize = 1024;
constexpr int kProgressIntervalMs = 1000;
constexpr int kOutputPollMs = 20;
constexpr double kMsPerSecond = 1000.0;

const QString kNotPrinter = QStringLiteral("something answers, not a KRV printer");
const QString kBootloaderAdvice =
    QStringLiteral("probably a printer waiting in its bootloader (a flash that did not end); "
                   "switch it off and on");

// What one probe ends with: a printer, or why not.
struct ProbeResult {
    std::optional<FoundPrinter> printer;
    std::optional<ScanMiss> miss;
};

ProbeResult missed(const QString& what, const char* result, const QString& reason) {
    return {std::nullopt, ScanMiss{what, QLatin1StringView(result), reason}};
}

// ---- the report ---------------------------------------------------------------------------------

// What was found and missed, counted and printed as it comes; progress on standard error.
class ScanReport {
public:
    ScanReport(const CommandLine& line, Console& console, int total)
        : line_(line), out_(console.out, console.outDescriptor),
          err_(console.err, console.errDescriptor), errIsTerminal_(console.errIsTerminal),
          kind_(line.scanKind == ScanKind::Serial ? QStringLiteral("serial")
                                                  : QStringLiteral("tcp")),
          // Serial ports that were not printers are always named: the user asked for those
          // ports. A network's misses only with --verbose (a /16 has 65534 of them).
          listMisses_(line.verbose || line.scanKind == ScanKind::Serial) {
        clock_.start();
        summary_.tried = total;
        progressTimer_.setInterval(kProgressIntervalMs);
        QObject::connect(&progressTimer_, &QTimer::timeout, [this] { showProgress(); });
        progressTimer_.start();
    }

    void add(const ProbeResult& result) {
        ++done_;
        if (result.printer) {
            ++summary_.found;
            printers_.push_back(*result.printer);
            if (line_.json)
                out_.write(printerJson(*result.printer) + u'\n', LineOutput::Line::kept);
        }
        if (result.miss) {
            count(*result.miss);
            if (listMisses_)
                misses_.push_back(*result.miss);
        }
    }

    void error(const QString& text) {
        err_.write(QStringLiteral("krvctl: scan: ") + text + u'\n', LineOutput::Line::kept);
    }

    // The table or the summary object; the exit status.
    int finish(bool anyPortOpened) {
        progressTimer_.stop();
        summary_.seconds = seconds();
        if (line_.json) {
            err_.write(progressJson(kind_, progress()) + u'\n', LineOutput::Line::kept);
            out_.write(summaryJson(kind_, summary_, misses_) + u'\n', LineOutput::Line::kept);
        } else {
            if (liveLineShown_)
                err_.write(QStringLiteral("\r\033[K"), LineOutput::Line::kept);
            QString text;
            if (!printers_.empty())
                text += printerTable(printers_);
            for (const ScanMiss& miss : misses_)
                text += missLine(miss) + u'\n';
            out_.write(text + summaryLine(summary_) + u'\n', LineOutput::Line::kept);
        }
        if (summary_.found > 0)
            return kExitDone;
        return anyPortOpened ? kExitPrinterFailed : kExitLinkFailed;
    }

    bool drained() const { return out_.drained() && err_.drained(); }
    // Why standard output could not be written (an errno value), or 0.
    int outputError() const { return out_.error(); }

private:
    void count(const ScanMiss& miss) {
        const std::pair<const char*, int*> counters[] = {{"busy", &summary_.busy},
                                                         {"denied", &summary_.denied},
                                                         {"error", &summary_.errors},
                                                         {"silent", &summary_.silent},
                                                         {"refused", &summary_.refused},
                                                         {"not_printer", &summary_.notPrinter},
                                                         {"bootloader", &summary_.bootloader}};
        for (const auto& [name, counter] : counters)
            if (miss.result == QLatin1StringView(name))
                ++*counter;
    }

    double seconds() const { return double(clock_.elapsed()) / kMsPerSecond; }
    ScanProgress progress() const { return {done_, summary_.tried, summary_.found, seconds()}; }

    // Never on standard output: that carries the results, for a pipe or a file.
    void showProgress() {
        if (line_.json) {
            err_.write(progressJson(kind_, progress()) + u'\n', LineOutput::Line::droppable);
        } else if (errIsTerminal_) {
            err_.write(u'\r' + progressLine(progress()) + QStringLiteral("\033[K"),
                       LineOutput::Line::droppable);
            liveLineShown_ = true;
        }
    }

    const CommandLine& line_;
    LineOutput out_;
    LineOutput err_;
    bool errIsTerminal_;
    QString kind_;
    bool listMisses_;
    int done_ = 0;
    bool liveLineShown_ = false;
    QElapsedTimer clock_;
    QTimer progressTimer_;
    ScanSummary summary_;
    std::vector<FoundPrinter> printers_;
    std::vector<ScanMiss> misses_;
};

// ---- serial -------------------------------------------------------------------------------------

// One port: its queues paused, the speed sweep, then the printer's questions at the speed found;
// the queues resumed at the end.
class SerialProbe {
public:
    SerialProbe(const QString& device, std::function<void()> ended)
        : device_(device), ended_(std::move(ended)) {
        comm_.CTSFlowCtl = false; // a question of a few bytes needs no flow control
        comm_.XOuputFlowCtl = false;
        comm_.XInputFlowCtl = false;
        comm_.OnDataAvailable = [this](QObject*) { dataArrived(); };
        wait_.setSingleShot(true);
        QObject::connect(&wait_, &QTimer::timeout, &context_, [this] { waitEnded(); });
    }
    ~SerialProbe() { stop(); }
    SerialProbe(const SerialProbe&) = delete;
    SerialProbe& operator=(const SerialProbe&) = delete;

    void start() {
        queues_.Pause(device_.toStdString());
        comm_.Port = device_.toLocal8Bit();
        comm_.BaudRate = serialSweepSpeeds().front();
        if (!comm_.OpenConnection()) {
            const TOpenFailure& failure = comm_.LastOpenError();
            const char* result = failure.kind == port_busy       ? "busy"
                                 : failure.kind == access_denied ? "denied"
                                                                 : "error";
            end(missed(device_, result, describeOpenFailure(failure, comm_.Port)));
            return;
        }
        opened_ = true;
        ask();
    }

    // The port closed, its queues resumed; no event follows.
    void stop() {
        wait_.stop();
        comm_.CloseConnection();
        queues_.Resume();
    }

    bool opened() const { return opened_; }
    const ProbeResult& result() const { return *result_; }

private:
    // Input emptied, then `bytes` out; the wait runs from now.
    void send(const QByteArray& bytes, int waitMs) {
        comm_.PurgeCommPort(TZComm::kPurgeRxClear);
        reply_.clear();
        comm_.WriteComm(bytes.constData(), int(bytes.size()));
        sentAt_.start();
        wait_.start(waitMs);
    }

    // The sweep's question at its speed; at the end of the sweep the printer's questions.
    void ask() {
        const std::optional<SpeedSweep::Question> question = sweep_.question();
        if (!question) {
            sweepEnded();
            return;
        }
        comm_.BaudRate = question->speed;
        comm_.SetConnection();
        wholeWait_ = false;
        QByteArray bytes = commandBytes(printer::kAskModel);
        // A model answered at this speed: the wrong speeds before it may have left garbage in
        // the printer's buffer, which the initialize command clears before the question again.
        if (question->confirming)
            bytes.prepend(commandBytes(kInitializeCommand));
        send(bytes, question->shortWaitMs);
    }

    void dataArrived() {
        char chunk[kReadChunkSize];
        const int n = comm_.ReadComm(chunk, sizeof chunk);
        if (n <= 0 || !wait_.isActive())
            return;
        if (check_) {
            if (check_->take(QByteArrayView(chunk, n))) {
                wait_.stop();
                askCheck();
            }
            return;
        }
        reply_.append(chunk, std::min<qsizetype>(n, kReplyBufferSize - reply_.size()));
        const Answer answer = hearAnswer(reply_);
        if (answer.kind == Answer::Kind::model) {
            wait_.stop();
            sweep_.heard(answer);
            ask();
            return;
        }
        // While a reply may be under way it gets its whole wait, counted from the question;
        // bytes that show they are none leave the speed its short wait.
        const SpeedSweep::Question question = *sweep_.question();
        const bool whole = answer.kind == Answer::Kind::maybeReply;
        if (whole != wholeWait_) {
            wholeWait_ = whole;
            const int waitMs = whole ? question.fullWaitMs : question.shortWaitMs;
            wait_.start(int(std::max<qint64>(0, waitMs - sentAt_.elapsed())));
        }
    }

    void waitEnded() {
        if (check_) {
            check_->timedOut();
            askCheck();
            return;
        }
        sweep_.heard(hearAnswer(reply_));
        ask();
    }

    void sweepEnded() {
        switch (sweep_.outcome()) {
        case SpeedSweep::Outcome::found:
            check_.emplace(sweep_.model());
            askCheck();
            return;
        case SpeedSweep::Outcome::talked:
            if (const std::optional<int> speed = sweep_.bootloaderAt())
                end(missed(
                    device_, "bootloader",
                    QStringLiteral("answers the bootloader's way (at %1 bit/s): ").arg(*speed) +
                        kBootloaderAdvice));
            else
                end(missed(device_, "not_printer",
                           kNotPrinter + QStringLiteral(" (it talked at %1 bit/s)")
                                             .arg(sweep_.talkedAt().value_or(0))));
            return;
        case SpeedSweep::Outcome::silent:
        case SpeedSweep::Outcome::running:
            end(missed(device_, "silent", QStringLiteral("no answer at any speed")));
            return;
        }
    }

    void askCheck() {
        const int speed = sweep_.foundSpeed();
        if (check_->over()) {
            if (check_->isPrinter())
                end({FoundPrinter{serialTargetText(device_, speed, check_->flowCode), check_->model,
                                  check_->maker, check_->firmware, check_->serialNumber},
                     std::nullopt});
            else
                end(missed(device_, "not_printer",
                           kNotPrinter +
                               QStringLiteral(" (%1, at %2 bit/s)").arg(check_->why()).arg(speed)));
            return;
        }
        const QByteArray request = check_->request();
        send(request, requestWaitMs(speed, int(request.size()), check_->replyAllowanceBytes()));
    }

    // Told from the event loop: the probe may be inside one of its own handlers now.
    void end(ProbeResult result) {
        if (result_)
            return;
        stop();
        result_ = std::move(result);
        QTimer::singleShot(0, &context_, [ended = ended_] { ended(); });
    }

    QString device_;
    std::function<void()> ended_;
    TZComm comm_;
    CPortQueuesPause queues_;
    QTimer wait_; // the one wait running: a speed's, or a request's
    QElapsedTimer sentAt_;
    SpeedSweep sweep_;
    std::optional<PrinterCheck> check_;
    QByteArray reply_;
    bool wholeWait_ = false; // the speed's wait runs as a whole request's
    bool opened_ = false;
    std::optional<ProbeResult> result_;
    QObject context_; // receiver of the timer and the deferred end, gone with the probe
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

// The last lines reach a slow reader before the program ends, unless a signal comes first;
// standard output that could not be written is the program's failure to report.
void finishOutput(const ScanReport& report, Console& console) {
    if (!report.drained()) {
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (report.drained())
                loop.quit();
        });
        poll.start(kOutputPollMs);
        runUntil(loop, [] {});
    }
    console.noteOutputError(report.outputError());
}

int scanSerial(const CommandLine& line, Console& console) {
    const QStringList devices = portsToScan(line);
    ScanReport report(line, console, int(devices.size()));
    if (devices.isEmpty()) {
        report.error(QStringLiteral("no serial ports"));
        const int status = report.finish(false);
        finishOutput(report, console);
        return status;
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
    const int status = report.finish(anyOpened);
    finishOutput(report, console);
    return status;
}

// ---- TCP ----------------------------------------------------------------------------------------

// Every address of the network: a connect within kTcpConnectLimitMs, then the printer's
// questions, each within kTcpRequestWaitMs, the whole probe within its overall limit. An
// address that connects but never says a word is asked once more on its bootloader's UDP port.
class TcpScan {
public:
    TcpScan(const HostRange& range, int port, ScanReport& report)
        : range_(range), port_(quint16(port)), report_(report) {
        const int descriptors = raiseDescriptorLimit();
        atOnce_ = std::clamp(descriptors - kDescriptorReserve, 1, kMostConnectsAtOnce);
        clock_.start();
        tick_.setInterval(kDeadlineTickMs);
        QObject::connect(&tick_, &QTimer::timeout, [this] { tick(); });
    }

    // 0 when every address was asked, else the signal's status.
    int run() {
        if (!sockets_.usable()) {
            report_.error(QStringLiteral("no event descriptor: %1")
                              .arg(QString::fromLocal8Bit(strerror(sockets_.creationError()))));
            return 0;
        }
        startMore();
        if (done())
            return 0;
        tick_.start();
        const int interrupted = runUntil(loop_, [this] { stopAll(); });
        tick_.stop();
        return interrupted;
    }

private:
    enum class Phase { connecting, asking, boot_port };
    struct Probe {
        quint32 address = 0;
        Phase phase = Phase::connecting;
        qint64 deadline = 0; // of the current wait, ms on clock_
        qint64 limit = 0;    // of the whole probe
        PrinterCheck check;
    };

    bool done() const { return probes_.empty() && next_ >= range_.count; }
    qint64 now() const { return clock_.elapsed(); }

    void startMore() {
        for (int started = 0;
             started < kNewConnectsPerTick && next_ < range_.count && int(probes_.size()) < atOnce_;
             ++started) {
            const quint32 address = range_.first + next_;
            const int fd = sockets_.connectTcp(address, port_);
            // No descriptor or local port free now: this address waits for a probe to end
            // (with none running, nothing would free one: it fails as any other error).
            if (fd < 0 && isShortage(-fd) && !probes_.empty())
                return;
            ++next_;
            if (fd < 0) {
                report_.add(
                    missed(dottedAddress(address), "error", QString::fromLocal8Bit(strerror(-fd))));
                continue;
            }
            Probe& probe = probes_[fd];
            probe.address = address;
            probe.deadline = now() + kTcpConnectLimitMs;
            probe.limit = now() + kTcpProbeLimitMs;
            sockets_.watch(fd, true, [this, fd](unsigned ready) { socketReady(fd, ready); });
        }
    }

    static bool isShortage(int error) {
        return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM ||
               error == EADDRNOTAVAIL || error == EAGAIN;
    }

    void socketReady(int fd, unsigned ready) {
        const auto found = probes_.find(fd);
        if (found == probes_.end())
            return;
        Probe& probe = found->second;
        switch (probe.phase) {
        case Phase::connecting:
            connectEnded(fd, probe);
            return;
        case Phase::asking:
            takeBytes(fd, probe, ready);
            return;
        case Phase::boot_port:
            bootPortAnswered(fd, probe);
            return;
        }
    }

    void connectEnded(int fd, Probe& probe) {
        const int error = ScanSockets::pendingError(fd);
        if (error == 0) {
            probe.phase = Phase::asking;
            sockets_.watch(fd, false, [this, fd](unsigned ready) { socketReady(fd, ready); });
            ask(fd, probe);
            return;
        }
        const QString reason = QString::fromLocal8Bit(strerror(error));
        if (error == ECONNREFUSED)
            end(fd, missed(what(probe), "refused", reason));
        else if (error == EHOSTUNREACH || error == ETIMEDOUT)
            end(fd,
                missed(what(probe), "silent", QStringLiteral("no host answers (%1)").arg(reason)));
        else
            end(fd, missed(what(probe), "error", reason));
    }

    // What came unasked is dropped, then the current request goes out.
    void ask(int fd, Probe& probe) {
        if (probe.check.over()) {
            checkEnded(fd, probe);
            return;
        }
        char chunk[kReadChunkSize];
        for (int dropped = 0; dropped < kMostDroppedBytes;) {
            const ScanSockets::Received got = ScanSockets::receive(fd, chunk, sizeof chunk);
            if (got.bytes <= 0)
                break;
            dropped += int(got.bytes);
        }
        if (const int error = ScanSockets::send(fd, probe.check.request())) {
            end(fd, missed(what(probe), "error", strerror(error)));
            return;
        }
        probe.deadline = std::min(now() + kTcpRequestWaitMs, probe.limit);
    }

    void takeBytes(int fd, Probe& probe, unsigned ready) {
        char chunk[kReadChunkSize];
        for (int read = 0; read < kReadsPerWake; ++read) {
            const ScanSockets::Received got = ScanSockets::receive(fd, chunk, sizeof chunk);
            if (got.error != 0 || (got.bytes == 0 && (ready & ScanSockets::failed))) {
                const int error = got.error != 0 ? got.error : ScanSockets::pendingError(fd);
                end(fd, missed(what(probe), "error", strerror(error)));
                return;
            }
            if (got.peerClosed) {
                end(fd, missed(what(probe), "not_printer",
                               QStringLiteral("connected, but it closed the connection (%1)")
                                   .arg(probe.check.why().isEmpty()
                                            ? QStringLiteral("before the questions were "
                                                             "answered")
                                            : probe.check.why())));
                return;
            }
            if (got.bytes == 0)
                return;
            if (probe.check.take(QByteArrayView(chunk, got.bytes))) {
                ask(fd, probe);
                return;
            }
        }
    }

    void checkEnded(int fd, Probe& probe) {
        const PrinterCheck& check = probe.check;
        if (check.isPrinter()) {
            end(fd, {FoundPrinter{tcpTargetText(what(probe), port_), check.model, check.maker,
                                  check.firmware, check.serialNumber},
                     std::nullopt});
            return;
        }
        if (check.silentToModel()) {
            lookForBootloader(fd, probe);
            return;
        }
        end(fd, missed(what(probe), "not_printer",
                       kNotPrinter + QStringLiteral(" (%1)").arg(check.why())));
    }

    // A printer waiting in its bootloader takes TCP connections but no command; its bootloader
    // listens on UDP port 62000, where a printer's firmware and other hosts have nothing: a
    // datagram there comes back as "port unreachable". The datagram is the model question,
    // which is no frame to a bootloader and is ignored by it.
    void lookForBootloader(int tcp, Probe& probe) {
        Probe moved = std::move(probe);
        drop(tcp);
        const int udp = sockets_.connectUdp(moved.address, krvload::kBootFramePort);
        if (udp < 0 || ScanSockets::send(udp, commandBytes(printer::kAskModel)) != 0) {
            if (udp >= 0)
                sockets_.close(udp);
            report_.add(silentConnection(moved));
            startMore();
            return;
        }
        moved.phase = Phase::boot_port;
        moved.deadline = now() + kBootPortWaitMs;
        probes_[udp] = std::move(moved);
        sockets_.watch(udp, false, [this, udp](unsigned ready) { socketReady(udp, ready); });
    }

    // The bootloader's port answered: refused means there is none.
    void bootPortAnswered(int fd, Probe& probe) {
        if (ScanSockets::pendingError(fd) == ECONNREFUSED) {
            end(fd, silentConnection(probe));
            return;
        }
        char datagram[kReadChunkSize];
        const ScanSockets::Received got = ScanSockets::receive(fd, datagram, sizeof datagram);
        if (got.error == ECONNREFUSED)
            end(fd, silentConnection(probe));
        else if (got.bytes > 0)
            end(fd, inBootloader(probe));
    }

    ProbeResult silentConnection(const Probe& probe) const {
        return missed(what(probe), "not_printer",
                      QStringLiteral("connected, but %1").arg(probe.check.why()));
    }
    ProbeResult inBootloader(const Probe& probe) const {
        return missed(what(probe), "bootloader",
                      QStringLiteral("connected, but only its bootloader's UDP port %1 answers "
                                     "the bootloader's way: ")
                              .arg(krvload::kBootFramePort) +
                          kBootloaderAdvice);
    }

    // Waits that ended: a connect that never came, a request never answered, a bootloader port
    // that never refused.
    void tick() {
        std::vector<int> due;
        const qint64 at = now();
        for (const auto& [fd, probe] : probes_)
            if (probe.deadline <= at || probe.limit <= at)
                due.push_back(fd);
        for (int fd : due) {
            const auto found = probes_.find(fd);
            if (found == probes_.end())
                continue;
            Probe& probe = found->second;
            if (probe.limit <= at && probe.phase != Phase::boot_port) {
                end(fd, missed(what(probe), "not_printer",
                               kNotPrinter + QStringLiteral(" (no end to its answers within "
                                                            "%1 s)")
                                                 .arg(kTcpProbeLimitMs / kMsPerSecond)));
                continue;
            }
            switch (probe.phase) {
            case Phase::connecting:
                end(fd, missed(what(probe), "silent",
                               QStringLiteral("no connection within %1 s")
                                   .arg(kTcpConnectLimitMs / kMsPerSecond)));
                break;
            case Phase::asking:
                probe.check.timedOut();
                ask(fd, probe);
                break;
            case Phase::boot_port:
                end(fd, inBootloader(probe));
                break;
            }
        }
        startMore();
        if (done())
            loop_.quit();
    }

    void end(int fd, const ProbeResult& result) {
        drop(fd);
        report_.add(result);
    }

    void drop(int fd) {
        sockets_.close(fd);
        probes_.erase(fd);
    }

    void stopAll() {
        for (const auto& [fd, probe] : probes_)
            sockets_.close(fd);
        probes_.clear();
        next_ = range_.count;
    }

    static QString what(const Probe& probe) { return dottedAddress(probe.address); }

    HostRange range_;
    quint16 port_;
    ScanReport& report_;
    int atOnce_ = 1;
    quint32 next_ = 0; // the next address to try, from range_.first
    ScanSockets sockets_;
    std::unordered_map<int, Probe> probes_; // by descriptor
    QElapsedTimer clock_;
    QTimer tick_; // the deadlines' one owner
    QEventLoop loop_;
};

int scanTcp(const CommandLine& line, Console& console) {
    const HostRange range = std::get<HostRange>(parseNetwork(line.scanNetwork));
    ScanReport report(line, console, int(range.count));
    TcpScan scan(range, line.scanPort, report);
    if (const int interrupted = scan.run(); interrupted != 0)
        return interrupted;
    const int status = report.finish(true);
    finishOutput(report, console);
    return status;
}

} // namespace

int runScan(const CommandLine& line, Console& console) {
    return line.scanKind == ScanKind::Serial ? scanSerial(line, console) : scanTcp(line, console);
}

} // namespace krvctl
