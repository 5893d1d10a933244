// flash: one flashing session per target, all at once.
//
// The image is checked as the loaders check it before anything is opened. Then every target
// gets its session: serial targets their own port, tcp targets a link on the one boot channel
// of the command (UDP port 62001 can be bound once; the channel hands each datagram to the
// target whose address sent it). All run in one event loop until each is done or has failed.
//
// Exit status: 0 when every printer holds the image; 1 when any printer failed (error reply,
// time-out, a frame lost); else 3 when a link could not be opened. A printer failure wins over
// a link failure: the printer that failed may be left in its bootloader and needs attention
// first.
//
// Printer queues. A CUPS queue printing to a serial target's port would push a job's bytes into
// the bootloader in the middle of the image, and a printer left with a half-written image does
// not start. So the queues on that port are paused before the port opens and resumed once it is
// closed again, on every end: done, failed, timed out, interrupted, or a port that did not open.

#include <QElapsedTimer>
#include <QEventLoop>
#include <QSet>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <memory>
#include <netdb.h>
#include <optional>
#include <sys/socket.h>
#include <vector>

#include "ctl/Commands.h"
#include "ctl/Interrupts.h"
#include "ctl/Report.h"
#include "flash/BootChannel.h"
#include "flash/FirmwareImage.h"
#include "flash/FlashSession.h"
#include "flash/SerialFlashLink.h"
#include "queues/PortsPrinters.h"

using namespace krvload;

namespace krvctl {

namespace {

constexpr qint64 kProgressEveryMs = 250;      // --json and the terminal: at most this often
constexpr int kPlainProgressStepPercent = 10; // plain lines: one each 10 %
constexpr int kPercent = 100;
constexpr double kBytesPerKilobyte = 1024.0;
constexpr qint64 kMsPerSecond = 1000;
constexpr int kSecondsPerMinute = 60;

enum class Outcome { running, done, printer_failed, link_failed, interrupted };

struct TargetRun {
    Target target;
    QString name;              // as the reports write it
    std::uint32_t address = 0; // tcp: the printer's IPv4 address (host byte order)
    TFlashSession* session = nullptr;
    Outcome outcome = Outcome::running;
    QString reason;
    int done = 0;
    int total = 0;
    QElapsedTimer sinceFirstBlock; // started when block 0 leaves
    QElapsedTimer sinceLastReport;
    int lastPlainStep = 0;
    bool holdsQueues = false; // serial: the queues of its port are paused for it

    FlashProgress progress() const {
        return {done, total, sinceFirstBlock.isValid() ? sinceFirstBlock.elapsed() : 0};
    }
};

// The IPv4 address of a tcp target's host; nullopt when the name is not found.
std::optional<std::uint32_t> ipv4AddressOf(const QString& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.toLocal8Bit().constData(), nullptr, &hints, &found) != 0 || !found)
        return std::nullopt;
    const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    const std::uint32_t value = ntohl(address->sin_addr.s_addr);
    ::freeaddrinfo(found);
    return value;
}

// The reason a printer failed: the loader's own text, and where in the image it happened.
QString failureReason(const TargetRun& run, TFlashFailure failure, const QString& text) {
    switch (failure) {
    case TFlashFailure::link_failed:
        return text;
    case TFlashFailure::timed_out:
        if (!run.sinceFirstBlock.isValid())
            return text + QStringLiteral(" (no greeting from the bootloader)");
        break;
    case TFlashFailure::error_reply:
    case TFlashFailure::frame_lost:
        break;
    }
    return text.trimmed() +
           QStringLiteral(" (block %1 of %2)").arg(run.session->CurrentBlock()).arg(run.total);
}

// "1:05" for 65 s.
QString minutesAndSeconds(qint64 seconds) {
    return QStringLiteral("%1:%2")
        .arg(seconds / kSecondsPerMinute)
        .arg(seconds % kSecondsPerMinute, 2, 10, QLatin1Char('0'));
}

// One target's line on a terminal.
QString liveLine(const TargetRun& run) {
    switch (run.outcome) {
    case Outcome::done:
        return QStringLiteral("%1  %2/%2 blocks  100%  done").arg(run.name).arg(run.total);
    case Outcome::printer_failed:
    case Outcome::link_failed:
        return QStringLiteral("%1  failed: %2").arg(run.name, run.reason);
    case Outcome::interrupted:
        return QStringLiteral("%1  interrupted").arg(run.name);
    case Outcome::running:
        break;
    }
    if (!run.sinceFirstBlock.isValid())
        return QStringLiteral("%1  waiting for the bootloader").arg(run.name);
    const qint64 elapsedMs = qMax<qint64>(1, run.sinceFirstBlock.elapsed());
    const double kilobytesPerSecond = double(run.done) * double(kBlockBytes) * kMsPerSecond /
                                      double(elapsedMs) / kBytesPerKilobyte;
    QString line = QStringLiteral("%1  %2/%3 blocks  %4%  %5 KB/s")
                       .arg(run.name)
                       .arg(run.done)
                       .arg(run.total)
                       .arg(run.total > 0 ? run.done * kPercent / run.total : 0)
                       .arg(kilobytesPerSecond, 0, 'f', 1);
    if (run.done > 0)
        line += QStringLiteral("  %1 left")
                    .arg(minutesAndSeconds(elapsedMs * (run.total - run.done) / run.done /
                                           kMsPerSecond));
    return line;
}

// Everything the command prints, in one of three ways: --json events, live lines on a
// terminal, plain lines otherwise.
class FlashOutput {
public:
    FlashOutput(Console& console, bool json, const QString& imageFile,
                const std::vector<std::unique_ptr<TargetRun>>& runs)
        : console_(console), json_(json), imageFile_(imageFile), runs_(runs) {}

    bool live() const { return !json_ && console_.outIsTerminal; }

    void started(TargetRun& run) {
        run.sinceLastReport.start();
        if (json_)
            line(flashStartedEvent(run.target, imageFile_, run.total));
        else if (live())
            redraw();
        else
            line(QStringLiteral("%1: started, %2 blocks").arg(run.name).arg(run.total));
    }

    void progress(TargetRun& run) {
        const bool due = run.sinceLastReport.elapsed() >= kProgressEveryMs;
        if (json_) {
            if (due) {
                run.sinceLastReport.restart();
                line(flashProgressEvent(run.target, run.progress()));
            }
        } else if (live()) {
            if (due) {
                run.sinceLastReport.restart();
                redraw();
            }
        } else {
            const int step = run.done * kPercent / run.total / kPlainProgressStepPercent;
            if (step > run.lastPlainStep) {
                run.lastPlainStep = step;
                line(QStringLiteral("%1: %2/%3 blocks, %4%")
                         .arg(run.name)
                         .arg(run.done)
                         .arg(run.total)
                         .arg(run.done * kPercent / run.total));
            }
        }
    }

    void ended(const TargetRun& run) {
        const bool failed =
            run.outcome == Outcome::printer_failed || run.outcome == Outcome::link_failed;
        if (json_) {
            if (failed)
                line(flashFailedEvent(run.target, run.reason));
            else if (run.outcome == Outcome::done)
                line(flashDoneEvent(run.target));
        } else if (live()) {
            redraw();
        } else if (failed) {
            console_.err << "krvctl: " << run.name << ": " << run.reason << '\n';
            console_.err.flush();
        } else if (run.outcome == Outcome::done) {
            line(QStringLiteral("%1: done").arg(run.name));
        }
    }

private:
    void line(const QString& text) {
        console_.out << text << '\n';
        console_.out.flush();
    }

    // Every target's line again, in place: the cursor goes back up over the lines drawn last.
    void redraw() {
        if (linesDrawn_ > 0)
            console_.out << QStringLiteral("\x1b[%1A").arg(linesDrawn_);
        for (const auto& run : runs_)
            console_.out << "\r\x1b[2K" << liveLine(*run) << '\n';
        linesDrawn_ = int(runs_.size());
        console_.out.flush();
    }

    Console& console_;
    const bool json_;
    const QString imageFile_;
    const std::vector<std::unique_ptr<TargetRun>>& runs_;
    int linesDrawn_ = 0;
};

// The printer queues on the serial targets' ports, paused while a flash may use the port. The
// server is asked for its queues only when the first serial target starts: a command with tcp
// targets alone never talks to CUPS.
class SerialQueues {
public:
    // Before the target's port is opened.
    void pause(TargetRun& run) {
        if (!printers_)
            printers_ = std::make_unique<CPortsPrinters>(false);
        run.holdsQueues = true;
        // Queues we may not pause (no lpadmin right) are named on stderr; the flash goes on all
        // the same, as the configurator connects all the same.
        printers_->DetachPrinters(portOf(run));
    }

    // Once the target's port is closed: a resumed queue starts its waiting job at once, and the
    // job's backend must find the port free.
    void resume(TargetRun& run) {
        if (!run.holdsQueues)
            return;
        run.holdsQueues = false;
        printers_->RestorePrinters(portOf(run));
    }

private:
    static std::string portOf(const TargetRun& run) {
        return SerialPrinterPort(run.target.device.toStdString());
    }

    std::unique_ptr<CPortsPrinters> printers_;
};

// The command's sessions, their event loop and their end.
class FlashRun {
public:
    FlashRun(const CommandLine& line, Console& console, const TFirmwareImage& image)
        : line_(line), image_(image), output_(console, line.json, line.imageFile, runs_) {}

    int run() {
        for (const Target& target : line_.targets)
            addTarget(target);
        for (auto& run : runs_)
            start(*run);
        const QMetaObject::Connection interrupt = QObject::connect(
            &Interrupts::instance(), &Interrupts::interrupted, &loop_, [this] { interruptAll(); });
        if (!allEnded())
            loop_.exec();
        QObject::disconnect(interrupt);
        // Every port is closed by now (an interruption cancelled its session).
        for (auto& run : runs_)
            queues_.resume(*run);
        return status();
    }

private:
    void addTarget(const Target& target) {
        auto run = std::make_unique<TargetRun>();
        run->target = target;
        run->name = targetText(target);
        run->total = image_.BlockCount;
        runs_.push_back(std::move(run));
    }

    TFlashLink* makeLink(TargetRun& run) {
        if (run.target.kind == TargetKind::Serial) {
            auto* link = new TSerialFlashLink;
            link->SetDevice(run.target.device.toLocal8Bit());
            return link;
        }
        if (!channel_)
            channel_ = std::make_unique<TBootChannel>();
        auto* link = new TEthernetFlashLink(*channel_);
        link->SetPrinter(run.address, run.target.port);
        link->FailOnBootConnectionError = true;
        return link;
    }

    // The link failure before a session exists (a host not found, two targets at one address).
    std::optional<QString> checkAddress(TargetRun& run) {
        if (run.target.kind != TargetKind::Tcp)
            return std::nullopt;
        const std::optional<std::uint32_t> address = ipv4AddressOf(run.target.host);
        if (!address)
            return QStringLiteral("%1: host not found").arg(run.target.host);
        // Replies are told apart by their sender's address only.
        if (addressesInUse_.contains(*address))
            return QStringLiteral("%1: another target of this command is at the same address; "
                                  "flash them one after the other")
                .arg(DottedAddress(*address));
        addressesInUse_.insert(*address);
        run.address = *address;
        return std::nullopt;
    }

    void start(TargetRun& run) {
        if (const std::optional<QString> problem = checkAddress(run)) {
            end(run, Outcome::link_failed, *problem);
            return;
        }
        sessions_.push_back(std::make_unique<TFlashSession>(makeLink(run)));
        run.session = sessions_.back().get();
        connectEvents(run);
        run.session->UseImage(&image_);
        const TLinkOpen opened = run.session->OpenLink();
        if (!opened.ok()) {
            end(run, Outcome::link_failed, opened.reason);
            return;
        }
        output_.started(run);
        run.session->Begin();
    }

    void connectEvents(TargetRun& run) {
        TFlashSession& session = *run.session;
        session.OnWaitOver = [&run] {
            if (!run.sinceFirstBlock.isValid())
                run.sinceFirstBlock.start();
        };
        session.OnProgress = [this, &run](int done, int) {
            run.done = done;
            output_.progress(run);
        };
        session.OnDone = [this, &run] {
            run.done = run.total;
            end(run, Outcome::done, {});
        };
        session.OnFailed = [this, &run](TFlashFailure failure, const QString& text) {
            end(run,
                failure == TFlashFailure::link_failed ? Outcome::link_failed
                                                      : Outcome::printer_failed,
                failureReason(run, failure, text));
        };
    }

    void end(TargetRun& run, Outcome outcome, const QString& reason) {
        run.outcome = outcome;
        run.reason = reason;
        output_.ended(run);
        // After success the session closes the port only once this event has returned and the
        // end frame has left: the queues are resumed from the loop, after that. (When the loop
        // ends first, run() resumes them.)
        QTimer::singleShot(0, &loop_, [this, &run] { queues_.resume(run); });
        if (allEnded())
            loop_.quit();
    }

    void interruptAll() {
        for (auto& run : runs_) {
            if (run->outcome != Outcome::running)
                continue;
            if (run->session)
                run->session->Cancel();
            run->outcome = Outcome::interrupted;
        }
        loop_.quit();
    }

    bool allEnded() const {
        return std::none_of(runs_.begin(), runs_.end(),
                            [](const auto& run) { return run->outcome == Outcome::running; });
    }

    bool any(Outcome outcome) const {
        return std::any_of(runs_.begin(), runs_.end(),
                           [&](const auto& run) { return run->outcome == outcome; });
    }

    int status() const {
        if (Interrupts::instance().status() != 0 && any(Outcome::interrupted))
            return Interrupts::instance().status();
        if (any(Outcome::printer_failed))
            return kExitPrinterFailed;
        if (any(Outcome::link_failed))
            return kExitLinkFailed;
        return kExitDone;
    }

    const CommandLine& line_;
    const TFirmwareImage& image_;
    QEventLoop loop_;
    std::vector<std::unique_ptr<TargetRun>> runs_;
    FlashOutput output_;
    SerialQueues queues_;
    QSet<std::uint32_t> addressesInUse_;
    // The channel outlives the sessions whose links are registered with it.
    std::unique_ptr<TBootChannel> channel_;
    std::vector<std::unique_ptr<TFlashSession>> sessions_;
};

} // namespace

int runFlash(const CommandLine& line, Console& console) {
    TFirmwareImage image;
    const TImageLoad loaded = LoadImage(line.imageFile, image);
    if (loaded != TImageLoad::loaded) {
        console.err << "krvctl: " << line.imageFile << ": " << ImageLoadErrorText(loaded) << '\n';
        console.err.flush();
        return kExitBadInput;
    }
    FlashRun run(line, console, image);
    return run.run();
}

} // namespace krvctl
