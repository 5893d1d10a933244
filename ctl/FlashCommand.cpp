// flash: one flashing session per target, all at once.
//
// The image is checked as the loaders check it before anything is opened; only a regular file
// is read, and one whose size ends inside a block is refused unless --allow-partial-block. Then
// every target gets its session: serial targets their own port, tcp targets a link on the one boot
// channel of the command (UDP port 62001 can be bound once; the channel hands each datagram to the
// target whose address sent it). All run in one event loop until each is done or has failed.
//
// Exit status: 0 when every printer holds the image; 1 when any printer failed (error reply,
// time-out, a frame lost, or its link lost once the boot request had left: the printer then
// sits halfway in its bootloader); else 3 when a link could not be opened (nothing reached that
// printer). A printer failure wins over a link failure: the printer that failed may be left in
// its bootloader and needs attention first. Each failed target is told what to do about it:
// switch the printer off and on once its boot request has left, else that nothing reached it
// (on standard error, and with --json as the `failed` event's "advice"). Output that could not
// be written (a full disk, a closed standard output) is the program's to report; a reader that
// went away is not.
//
// --resend: every session sends a frame again when its acknowledgement is late, once the
// printer's acknowledgements have shown that they carry the block number (BootProtocol.h).
//
// --verify. Each printer's firmware version is read over the target's own command link before its
// flash (the link is let go again before the boot request, so the port and the bootloader are
// free) and again once the printer answers after its restart, within kVerifyAnswerLimitMs of the
// end frame. A printer silent before its flash may be sitting in its bootloader already: it is
// flashed all the same, its version before unknown. One that never answers afterwards failed.
//
// Printer queues. A CUPS queue printing to a serial target's port would push a job's bytes into
// the bootloader in the middle of the image, and a printer left with a half-written image does
// not start. The serial flash link itself pauses the queues on its port before the port opens
// and resumes them once it is closed again, on every end (the same for the RS-232 loader window).

#include <QElapsedTimer>
#include <QEventLoop>
#include <QSet>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ctl/Commands.h"
#include "ctl/FlashVerify.h"
#include "ctl/HostAddresses.h"
#include "ctl/Interrupts.h"
#include "ctl/LineOutput.h"
#include "ctl/Report.h"
#include "flash/BootChannel.h"
#include "flash/FirmwareImage.h"
#include "flash/FlashSession.h"
#include "flash/SerialFlashLink.h"

using namespace krvload;

namespace krvctl {

namespace {

constexpr qint64 kProgressEveryMs = 250;      // --json and the terminal: at most this often
constexpr int kPlainProgressStepPercent = 10; // plain lines: one each 10 %
constexpr int kPercent = 100;
constexpr double kBytesPerKilobyte = 1024.0;
constexpr qint64 kMsPerSecond = 1000;
constexpr int kSecondsPerMinute = 60;
constexpr int kPollMs = 20; // waits for the output: how often they are checked
// After Ctrl-C or SIGTERM the last lines get this long to reach the reader, no longer.
constexpr qint64 kInterruptedOutputMs = 200;
constexpr unsigned long kOutputPollMs = 5;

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
    // --verify: reads the firmware version before and after the flash.
    std::unique_ptr<FirmwareProbe> probe;
    FirmwareVersions versions;
    bool flashed = false; // the image is in; the printer's answer after its restart is awaited

    FlashProgress progress() const {
        return {done, total, sinceFirstBlock.isValid() ? sinceFirstBlock.elapsed() : 0};
    }
};

// The words for an image that cannot be flashed, from the reader's failure: the system's words
// alone for a file that is not regular (as for a profile), in brackets after the loaders' text
// where they say why it could not be opened or read.
QString imageFailureText(const TImageRead& read) {
    switch (read.Result) {
    case TImageLoad::not_regular_file:
        return read.Cause;
    case TImageLoad::cannot_open:
    case TImageLoad::read_failed:
        return read.Text() + QStringLiteral(" (%1)").arg(read.Cause);
    case TImageLoad::loaded:
    case TImageLoad::illegal_format:
    case TImageLoad::no_block:
    case TImageLoad::too_many_blocks:
        break;
    }
    return read.Text();
}

// Why the image file cannot be flashed, or nothing when `image` holds it. Only a regular file
// is read: a FIFO or a device could block the command before any printer was reached, and is
// never opened. A file cut inside a block is refused unless the user asked for its whole blocks.
std::optional<QString> loadImageFile(const CommandLine& line, TFirmwareImage& image) {
    TImageRead read = ReadImageFile(line.imageFile);
    if (!read.Loaded())
        return imageFailureText(read);
    if (read.Cut && !line.allowPartialBlock)
        return PartialBlockText(read.FileBytes, *read.Cut) +
               QStringLiteral("; --allow-partial-block flashes the %1 whole blocks before it")
                   .arg(read.Cut->Block);
    image = std::move(read.Image);
    return std::nullopt;
}

// The reason a printer failed: the loader's own text, where in the image it happened, and why
// in more words when the session says more.
QString failureReason(const TargetRun& run, TFlashFailure failure, const QString& text,
                      const QString& detail) {
    QString reason = text.trimmed();
    if (failure == TFlashFailure::timed_out && !run.sinceFirstBlock.isValid())
        reason += QStringLiteral(" (no greeting from the bootloader)");
    else if (failure != TFlashFailure::link_failed || run.session->BootRequestSent())
        reason +=
            QStringLiteral(" (block %1 of %2)").arg(run.session->CurrentBlock()).arg(run.total);
    return detail.isEmpty() ? reason : reason + QStringLiteral(". ") + detail;
}

// A link lost once the boot request had left leaves the printer halfway in its bootloader: that
// is the printer's failure, not a link that could not be opened.
Outcome outcomeOf(const TargetRun& run, TFlashFailure failure) {
    return failure == TFlashFailure::link_failed && !run.session->BootRequestSent()
               ? Outcome::link_failed
               : Outcome::printer_failed;
}

// What a target that did not end well is told: the session's advice (once its boot request had
// left, the printer may wait in its bootloader); without a session that began, nothing reached
// the printer.
QString adviceFor(const TargetRun& run) {
    const QString advice = run.session ? run.session->AdviceAfterEnd() : QString();
    return advice.isEmpty() ? kNothingReachedText : advice;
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
        return QStringLiteral("%1  %2/%2 blocks  100%  done%3")
            .arg(run.name)
            .arg(run.total)
            .arg(run.probe ? QStringLiteral(", firmware ") + versionsText(run.versions)
                           : QString());
    case Outcome::printer_failed:
    case Outcome::link_failed:
        return QStringLiteral("%1  failed: %2").arg(run.name, run.reason);
    case Outcome::interrupted:
        return QStringLiteral("%1  interrupted").arg(run.name);
    case Outcome::running:
        break;
    }
    if (run.flashed)
        return QStringLiteral("%1  %2/%2 blocks  100%  flashed, waiting for the printer to answer")
            .arg(run.name)
            .arg(run.total);
    if (!run.session)
        return QStringLiteral("%1  reading the firmware version").arg(run.name);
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
        : console_(console), out_(console.out, console.outDescriptor),
          err_(console.err, console.errDescriptor), json_(json), imageFile_(imageFile),
          runs_(runs) {}

    bool live() const { return !json_ && console_.outIsTerminal; }
    bool drained() const { return out_.drained() && err_.drained(); }
    // Hands the console why standard output could not be written (an errno value), if it could
    // not.
    void tellOutputError() { console_.noteOutputError(out_.error()); }

    void started(TargetRun& run) {
        run.sinceLastReport.start();
        if (json_)
            line(flashStartedEvent(run.target, imageFile_, run.total));
        else if (live())
            redraw(LineOutput::Line::kept);
        else
            line(QStringLiteral("%1: started, %2 blocks").arg(run.name).arg(run.total));
    }

    void progress(TargetRun& run) {
        const bool due = run.sinceLastReport.elapsed() >= kProgressEveryMs;
        if (json_) {
            if (due) {
                run.sinceLastReport.restart();
                line(flashProgressEvent(run.target, run.progress()), LineOutput::Line::droppable);
            }
        } else if (live()) {
            if (due) {
                run.sinceLastReport.restart();
                redraw(LineOutput::Line::droppable);
            }
        } else {
            const int step = run.done * kPercent / run.total / kPlainProgressStepPercent;
            if (step > run.lastPlainStep) {
                run.lastPlainStep = step;
                line(QStringLiteral("%1: %2/%3 blocks, %4%")
                         .arg(run.name)
                         .arg(run.done)
                         .arg(run.total)
                         .arg(run.done * kPercent / run.total),
                     LineOutput::Line::droppable);
            }
        }
    }

    void ended(const TargetRun& run) {
        const bool failed =
            run.outcome == Outcome::printer_failed || run.outcome == Outcome::link_failed;
        if (json_) {
            if (failed)
                line(flashFailedEvent(run.target, run.reason, adviceFor(run)));
            else if (run.outcome == Outcome::done)
                line(flashDoneEvent(run.target,
                                    run.probe ? std::optional(run.versions) : std::nullopt));
        } else if (live()) {
            redraw(LineOutput::Line::kept);
        } else if (failed) {
            err_.write(QStringLiteral("krvctl: %1: %2\n").arg(run.name, run.reason),
                       LineOutput::Line::kept);
        } else if (run.outcome == Outcome::done) {
            if (run.probe)
                line(QStringLiteral("%1: done, firmware %2")
                         .arg(run.name, versionsText(run.versions)));
            else
                line(QStringLiteral("%1: done").arg(run.name));
        }
        if (failed)
            advise(run);
    }

    // A printer that failed or was interrupted after its boot request may sit in its bootloader,
    // which greets only when it starts: a new flash would wait for a greeting that never comes.
    // One whose boot request never left is not in it: nothing reached it.
    void advise(const TargetRun& run) {
        err_.write(QStringLiteral("krvctl: %1: %2\n").arg(run.name, adviceFor(run)),
                   LineOutput::Line::kept);
    }

    // --verify: the image is in, the printer restarts.
    void flashed(const TargetRun& run) {
        if (live())
            redraw(LineOutput::Line::kept);
        else if (!json_)
            line(QStringLiteral("%1: flashed, waiting for the printer to answer").arg(run.name));
    }

private:
    void line(const QString& text, LineOutput::Line kind = LineOutput::Line::kept) {
        out_.write(text + u'\n', kind);
    }

    // Every target's line again, in place: the cursor goes back up over the lines drawn last.
    void redraw(LineOutput::Line kind) {
        QString text;
        if (linesDrawn_ > 0)
            text += QStringLiteral("\x1b[%1A").arg(linesDrawn_);
        for (const auto& run : runs_)
            text += QStringLiteral("\r\x1b[2K") + liveLine(*run) + u'\n';
        linesDrawn_ = int(runs_.size());
        out_.write(text, kind);
    }

    Console& console_;
    LineOutput out_;
    LineOutput err_;
    const bool json_;
    const QString imageFile_;
    const std::vector<std::unique_ptr<TargetRun>>& runs_;
    int linesDrawn_ = 0;
};

// The command's sessions, their event loop and their end.
class FlashRun {
public:
    FlashRun(const CommandLine& line, Console& console, const TFirmwareImage& image,
             THostResolver resolver)
        : line_(line), image_(image), resolver_(std::move(resolver)),
          output_(console, line.json, line.imageFile, runs_) {}

    int run() {
        for (const Target& target : line_.targets)
            addTarget(target);
        const QMetaObject::Connection interrupt = QObject::connect(
            &Interrupts::instance(), &Interrupts::interrupted, &loop_, [this] { interruptAll(); });
        // Every host is known before the first printer is sent to its bootloader: a look-up
        // that hangs must not leave printers waiting there.
        findHostAddresses();
        for (auto& run : runs_)
            if (run->outcome == Outcome::running)
                start(*run);
        if (!allEnded())
            loop_.exec();
        for (auto& run : runs_)
            if (run->outcome == Outcome::interrupted && run->session)
                output_.advise(*run);
        // The last lines reach a slow reader before the program ends. After an interruption
        // they get a moment only, enough for a reader that keeps up (the advice above): Ctrl-C
        // never waits on a reader that stopped.
        if (!interrupted())
            runUntil([this] { return output_.drained(); });
        else
            waitBrieflyForOutput();
        QObject::disconnect(interrupt);
        output_.tellOutputError();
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

    bool interrupted() const { return Interrupts::instance().status() != 0; }

    // Gives the last lines at most kInterruptedOutputMs to leave, without the loop: after an
    // interruption nothing else is to run.
    void waitBrieflyForOutput() const {
        QElapsedTimer since;
        since.start();
        while (!output_.drained() && since.elapsed() < kInterruptedOutputMs)
            QThread::msleep(kOutputPollMs);
    }

    // Runs the loop until `done` holds or an interruption came; checked every kPollMs.
    void runUntil(const std::function<bool()>& done) {
        QTimer poll;
        poll.setInterval(kPollMs);
        QObject::connect(&poll, &QTimer::timeout, &loop_, [&] {
            if (done() || interrupted())
                loop_.quit();
        });
        poll.start();
        if (!done() && !interrupted())
            loop_.exec();
    }

    // Every tcp target's host, before any printer is reached (HostAddresses.h). An
    // interruption meanwhile has ended every target already.
    void findHostAddresses() {
        std::vector<TargetRun*> tcpRuns;
        QStringList hosts;
        for (auto& run : runs_)
            if (run->target.kind == TargetKind::Tcp) {
                tcpRuns.push_back(run.get());
                hosts << run->target.host;
            }
        if (tcpRuns.empty())
            return;
        const std::optional<std::vector<HostAddress>> addresses =
            lookUpHosts(hosts, resolver_, [this] { return interrupted(); });
        if (!addresses)
            return;
        for (std::size_t i = 0; i < tcpRuns.size(); ++i) {
            TargetRun& run = *tcpRuns[i];
            const HostAddress& found = (*addresses)[i];
            if (run.outcome != Outcome::running)
                continue;
            if (found.address)
                run.address = *found.address;
            else
                end(run, Outcome::link_failed, found.problem);
        }
    }

    // The link failure before a session exists (two targets at one address).
    std::optional<QString> checkAddress(TargetRun& run) {
        if (run.target.kind != TargetKind::Tcp)
            return std::nullopt;
        // Replies are told apart by their sender's address only.
        if (addressesInUse_.contains(run.address))
            return QStringLiteral("%1: another target of this command is at the same address; "
                                  "flash them one after the other")
                .arg(DottedAddress(run.address));
        addressesInUse_.insert(run.address);
        return std::nullopt;
    }

    void start(TargetRun& run) {
        if (const std::optional<QString> problem = checkAddress(run)) {
            end(run, Outcome::link_failed, *problem);
            return;
        }
        if (line_.verify)
            readVersionBefore(run);
        else
            startFlash(run);
    }

    // The flash follows whatever the read gave: a printer waiting in its bootloader answers
    // nothing and still takes the image.
    void readVersionBefore(TargetRun& run) {
        run.probe = std::make_unique<FirmwareProbe>(run.target);
        run.probe->OnRead = [this, &run](const QString& firmware) {
            run.versions.before = firmware;
            startFlash(run);
        };
        run.probe->OnFailed = [this, &run](const QString&) { startFlash(run); };
        run.probe->readOnce();
    }

    // The flash link is released by now; the printer restarts into its new firmware.
    void readVersionAfter(TargetRun& run) {
        run.flashed = true;
        output_.flashed(run);
        run.probe->OnRead = [this, &run](const QString& firmware) {
            run.versions.after = firmware;
            end(run, Outcome::done, {});
        };
        run.probe->OnFailed = [this, &run](const QString& reason) {
            end(run, Outcome::printer_failed,
                QStringLiteral("flashed, but the printer did not answer after its restart: %1")
                    .arg(reason));
        };
        run.probe->readWithin(line_.verifyLimitMs);
    }

    void startFlash(TargetRun& run) {
        if (run.outcome != Outcome::running)
            return; // interrupted meanwhile
        sessions_.push_back(std::make_unique<TFlashSession>(makeLink(run)));
        run.session = sessions_.back().get();
        connectEvents(run);
        run.session->UseImage(&image_);
        run.session->SetResend(line_.resend);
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
            if (run.probe)
                readVersionAfter(run);
            else
                end(run, Outcome::done, {});
        };
        session.OnFailed = [this, &run](TFlashFailure failure, const QString& text,
                                        const QString& detail) {
            end(run, outcomeOf(run, failure), failureReason(run, failure, text, detail));
        };
    }

    void end(TargetRun& run, Outcome outcome, const QString& reason) {
        run.outcome = outcome;
        run.reason = reason;
        output_.ended(run);
        if (allEnded())
            loop_.quit();
    }

    void interruptAll() {
        for (auto& run : runs_) {
            if (run->outcome != Outcome::running)
                continue;
            if (run->probe)
                run->probe->stop();
            if (run->session && !run->flashed)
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
    const THostResolver resolver_;
    QEventLoop loop_;
    std::vector<std::unique_ptr<TargetRun>> runs_;
    FlashOutput output_;
    QSet<std::uint32_t> addressesInUse_;
    // The channel outlives the sessions whose links are registered with it.
    std::unique_ptr<TBootChannel> channel_;
    std::vector<std::unique_ptr<TFlashSession>> sessions_;
};

} // namespace

int runFlash(const CommandLine& line, Console& console) {
    return runFlash(line, console, SystemHostLookup);
}

int runFlash(const CommandLine& line, Console& console, const THostResolver& resolver) {
    TFirmwareImage image;
    if (const std::optional<QString> problem = loadImageFile(line, image)) {
        console.err << "krvctl: " << line.imageFile << ": " << *problem << '\n';
        console.err.flush();
        return kExitBadInput;
    }
    FlashRun run(line, console, image, resolver);
    return run.run();
}

} // namespace krvctl
