// info, get, set and factory: one printer session each, driven step by step (PrinterDriver.h).
//
//   info     open (identification, status, both sets) → the service page's lines or infoReport
//   get      open → writeProfile to FILE (through a temporary file in its folder) or stdout
//   set      read FILE → open → readProfile over the printer's sets → differences → write the
//            sets that differ → verify each against what was read back
//   factory  open → the set's factory restore and its re-read, which must hold a factory set
//            ("factory set not taken" otherwise) → before/after

#include <QFile>
#include <QFileInfo>

#include "ctl/Commands.h"
#include "ctl/PrinterDriver.h"
#include "ctl/Report.h"
#include "ctl/StandardInput.h"
#include "toolkit/core/Files.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace krvctl {

namespace {

const Target& targetOf(const CommandLine& line) {
    return line.targets.front();
}

// A failure, reported once: its reason on the error stream and, with --json, as the command's
// one object on the output (after a failed set-2 reconnect with where the printer now listens).
int fail(const CommandLine& line, Console& console, int status, const QString& sessionReason,
         const std::optional<ReconnectPlace>& place = std::nullopt) {
    const Target& target = targetOf(line);
    const QString reason =
        target.kind == TargetKind::Tcp ? tcpFailureText(sessionReason, target.host) : sessionReason;
    console.err << "krvctl: " << targetText(target) << ": " << reason << '\n';
    if (line.json && line.command)
        console.out << (place ? failureReport(*line.command, target, reason, *place)
                              : failureReport(*line.command, target, reason))
                    << '\n';
    console.out.flush();
    console.err.flush();
    return status;
}

int fail(const CommandLine& line, Console& console, const Outcome& outcome) {
    return fail(line, console, outcome.status, outcome.reason);
}

int fail(const CommandLine& line, Console& console, const Outcome& outcome,
         const PrinterDriver& printer) {
    return fail(line, console, outcome.status, outcome.reason, printer.reconnectPlace());
}

// A file krvctl reads or writes is bad: each problem on the error stream, naming the file, and,
// with --json, all of them in the command's failure object.
int failOnFile(const CommandLine& line, Console& console, const QString& path,
               const QStringList& problems, int status = kExitBadInput) {
    QStringList named;
    for (const QString& problem : problems)
        named << path + QStringLiteral(": ") + problem;
    for (const QString& problem : named)
        console.err << "krvctl: " << problem << '\n';
    if (line.json && line.command)
        console.out << failureReport(*line.command, targetOf(line), named.join(u'\n')) << '\n';
    console.out.flush();
    console.err.flush();
    return status;
}

// factory's differences, one a line; that the printer held its factory set already is said too.
void printDifferences(const ProfileDiff& diff, Console& console) {
    if (diff.differences.empty())
        console.out << "changed: nothing\n";
    for (const ProfileDifference& difference : diff.differences)
        console.out << differenceLine(difference) << '\n';
}

// set's differences under what they are: "would change:" in a dry run, "changed:" once written.
void printSetDifferences(const ProfileDiff& diff, bool dryRun, Console& console) {
    console.out << (dryRun ? "would change:" : "changed:");
    if (diff.differences.empty())
        console.out << " nothing\n";
    else
        console.out << '\n';
    for (const ProfileDifference& difference : diff.differences)
        console.out << "  " << differenceLine(difference) << '\n';
}

// The printer holds what was meant when what it read back decodes to the values written: the
// fields the configurator never reads (the 16-bit field at the end of a record) do not count.
bool holdsSet1(const PrinterReading& reading, const Set1Record& meant) {
    return reading.hasSet1() && set1Of(reading) == decodeSet1Record(encodeSet1Record(meant));
}

bool holdsSet2(const PrinterReading& reading, const Set2& meant) {
    const Set2Records written = encodeSet2(meant);
    return reading.hasSet2() && set2Of(reading) == Set2{decodeSet2PrinterRecord(written.printer),
                                                        decodeSet2NetworkRecord(written.network)};
}

QString verifyFailed(FactorySet set) {
    return QStringLiteral("verify failed: %1 as read back is not the %1 written").arg(setName(set));
}

// Opens the link and reads everything; a reading without both sets is the printer's failure.
Outcome openAndReadAll(PrinterDriver& printer) {
    const Outcome outcome = printer.open();
    if (outcome.done() && !(printer.reading().hasSet1() && printer.reading().hasSet2()))
        return {kExitPrinterFailed, QStringLiteral("the parameter sets were not read")};
    return outcome;
}

// Writes the sets that differ, set 1 first (its re-read is on the link as it is), then set 2
// (the printer restarts and the link moves to the new values), verifying each.
Outcome writeDifferingSets(PrinterDriver& printer, const ProfileDiff& diff,
                           const ProfileSets& wanted) {
    if (diff.set1Differs) {
        const Outcome outcome = printer.writeSet1(encodeSet1Record(wanted.set1));
        if (!outcome.done())
            return outcome;
        if (!holdsSet1(printer.reading(), wanted.set1))
            return {kExitPrinterFailed, verifyFailed(FactorySet::Set1)};
    }
    if (diff.set2Differs) {
        const Outcome outcome = printer.writeSet2(encodeSet2(wanted.set2));
        if (!outcome.done())
            return outcome;
        if (!holdsSet2(printer.reading(), wanted.set2))
            return {kExitPrinterFailed, verifyFailed(FactorySet::Set2)};
    }
    return {};
}

// The factory restore of one set and the re-read that follows it; `sets` takes the set's values
// as read back.
Outcome restoreFactorySet(PrinterDriver& printer, FactorySet set, ProfileSets& sets) {
    const bool set1 = set == FactorySet::Set1;
    const Outcome outcome = set1 ? printer.factorySet1() : printer.factorySet2();
    if (!outcome.done())
        return outcome;
    const PrinterReading& reading = printer.reading();
    if (set1 ? !reading.hasSet1() : !reading.hasSet2())
        return {kExitPrinterFailed, QStringLiteral("%1 was not read back").arg(setName(set))};
    // A printer that took the command but kept its user set would otherwise pass for restored.
    const bool factoryTaken = set1 ? !decodeSet1Record(*reading.set1).userDefined
                                   : !decodeSet2PrinterRecord(*reading.set2Printer).userDefined;
    if (!factoryTaken)
        return {kExitPrinterFailed, QStringLiteral("factory set not taken")};
    if (set1)
        sets.set1 = set1Of(reading);
    else
        sets.set2 = set2Of(reading);
    return {};
}

// The profile: a regular file only (a FIFO or a device could keep the command waiting for ever,
// and is never opened) of at most files::kTextFileLimit bytes; or, named "-", standard input to
// its end, as the user asked (readStandardInput: Ctrl-C still ends it). The profile's reader
// takes every kind of line end.
struct ProfileText {
    std::optional<QString> text;
    QString error;
    int status = kExitBadInput; // when there is no text
};

ProfileText readProfileText(const QString& path) {
    if (path == QLatin1StringView(kStandardInputName)) {
        StandardInputRead input = readStandardInput();
        if (!input.bytes)
            return {std::nullopt, input.error,
                    input.interrupted ? input.interrupted : kExitBadInput};
        return {QString::fromUtf8(*input.bytes), {}};
    }
    files::ReadResult file = files::readRegularFile(path);
    if (!file.bytes)
        return {std::nullopt, file.error};
    return {QString::fromUtf8(*file.bytes), {}};
}

// How messages name the profile: its path, or "standard input".
QString profileName(const QString& path) {
    return path == QLatin1StringView(kStandardInputName) ? QString::fromLatin1(kStandardInputText)
                                                         : path;
}

// After a set-2 write or restore: where the printer is reached from now on.
void printNewTarget(const std::optional<Target>& target, Console& console) {
    if (target)
        console.out << "target from now on: " << targetText(*target) << '\n';
}

// Whether a file can be made in the folder of `path`: found out before the printer is asked.
QString checkFolderWritable(const QString& path) {
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    return ::access(folder.constData(), W_OK | X_OK) == 0
               ? QString()
               : QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

int runInfo(const CommandLine& line, Console& console) {
    PrinterDriver printer(targetOf(line));
    const Outcome outcome = printer.open();
    if (!outcome.done())
        return fail(line, console, outcome);
    printer.close();
    if (line.json)
        console.out << infoReport(targetOf(line), printerInfo(printer.reading())) << '\n';
    else
        console.out << serviceText(printer.reading(), languageFromEnvironment());
    console.out.flush();
    return kExitDone;
}

int runGet(const CommandLine& line, Console& console) {
    // A folder that cannot be written is found out before the printer is asked. The profile
    // replaces FILE only when it was written whole and synced (files::saveWhole): on a full disk
    // or past a size limit the old file stays and the command fails.
    // Either way the run failed to give its output: status 1, as for standard output.
    if (!line.outputFile.isEmpty())
        if (const QString why = checkFolderWritable(line.outputFile); !why.isEmpty())
            return failOnFile(line, console, line.outputFile, {why}, kExitOutputFailed);

    PrinterDriver printer(targetOf(line));
    const Outcome outcome = openAndReadAll(printer);
    if (!outcome.done())
        return fail(line, console, outcome);
    printer.close();
    const QString profile = writeProfile(set1Of(printer.reading()), set2Of(printer.reading()));
    if (line.outputFile.isEmpty()) {
        console.out << profile;
        console.out.flush();
        return kExitDone;
    }
    // The exchange is over: a profile that cannot be kept fails the command as a failed read does.
    if (const QString why = files::saveWhole(line.outputFile, profile.toUtf8()); !why.isEmpty())
        return failOnFile(line, console, line.outputFile, {why}, kExitOutputFailed);
    return kExitDone;
}

int runSet(const CommandLine& line, Console& console) {
    // The profile is read before the link is opened: a file that is not there costs no printer.
    const QString profile = profileName(line.profileFile);
    const ProfileText read = readProfileText(line.profileFile);
    if (!read.text)
        return failOnFile(line, console, profile, {read.error}, read.status);
    const QString& text = *read.text;
    // So are the errors that do not depend on what the printer holds.
    if (const QStringList errors = checkProfileForm(text); !errors.isEmpty())
        return failOnFile(line, console, profile, errors);

    PrinterDriver printer(targetOf(line));
    const Outcome opened = openAndReadAll(printer);
    if (!opened.done())
        return fail(line, console, opened);
    const ProfileSets held = profileSetsOf(printer.reading());
    const ProfileRead applied = readProfile(text, held.set1, held.set2);
    if (const QStringList* errors = std::get_if<QStringList>(&applied)) {
        printer.close();
        return failOnFile(line, console, profile, *errors);
    }
    const ProfileSets& wanted = std::get<ProfileSets>(applied);
    const ProfileDiff diff = diffProfile(held, wanted);
    if (!line.dryRun) {
        const Outcome written = writeDifferingSets(printer, diff, wanted);
        if (!written.done())
            return fail(line, console, written, printer);
    }
    printer.close();
    // Only what was written is reported as changed: a failed write reports its failure alone.
    const std::optional<Target> newTarget =
        !line.dryRun && diff.set2Differs ? printer.reconnectedTarget() : std::nullopt;
    if (line.json) {
        console.out << setReport(targetOf(line), diff, line.dryRun, newTarget) << '\n';
    } else {
        printSetDifferences(diff, line.dryRun, console);
        printNewTarget(newTarget, console);
    }
    console.out.flush();
    return kExitDone;
}

int runFactory(const CommandLine& line, Console& console) {
    PrinterDriver printer(targetOf(line));
    const Outcome opened = openAndReadAll(printer);
    if (!opened.done())
        return fail(line, console, opened);
    const ProfileSets before = profileSetsOf(printer.reading());
    ProfileSets after = before;
    const Outcome restored = restoreFactorySet(printer, line.factorySet, after);
    if (!restored.done())
        return fail(line, console, restored, printer);
    printer.close();
    const ProfileDiff diff = diffProfile(before, after);
    const std::optional<Target> newTarget =
        line.factorySet == FactorySet::Set2 ? printer.reconnectedTarget() : std::nullopt;
    if (line.json) {
        console.out << factoryReport(targetOf(line), line.factorySet, diff, newTarget) << '\n';
    } else {
        printDifferences(diff, console);
        printNewTarget(newTarget, console);
    }
    console.out.flush();
    return kExitDone;
}

} // namespace krvctl
