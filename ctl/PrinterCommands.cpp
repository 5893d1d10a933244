// info, get, set and factory: one printer session each, driven step by step (PrinterDriver.h).
//
//   info     open (identification, status, both sets) → the service page's lines or infoReport
//   get      open → writeProfile to FILE (through a temporary file in its folder) or stdout
//   set      read FILE → open → readProfile over the printer's sets → differences → read each
//            set that differs again, which must give the same record → write it → verify it
//            against what was read back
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

// The reason of a failure in krvctl's words, written to the error stream with the target.
QString tellFailure(const CommandLine& line, Console& console, const QString& sessionReason) {
    const Target& target = targetOf(line);
    const QString reason =
        target.kind == TargetKind::Tcp ? tcpFailureText(sessionReason, target.host) : sessionReason;
    console.err << "krvctl: " << targetText(target) << ": " << reason << '\n';
    return reason;
}

// A failure, reported once: its reason on the error stream and, with --json, as the command's
// one object on the output.
int fail(const CommandLine& line, Console& console, const Outcome& outcome) {
    const QString reason = tellFailure(line, console, outcome.reason);
    if (line.json && line.command)
        console.out << failureReport(*line.command, targetOf(line), reason) << '\n';
    console.out.flush();
    console.err.flush();
    return outcome.status;
}

// A set or factory that failed after it had begun to write: the failure, and what went before
// it (the plain output lists what was written under "written before the failure:"; with --json
// the object also says where the printer now listens after a failed set-2 reconnect).
int failAfterWriting(const CommandLine& line, Console& console, const Outcome& outcome,
                     const PrinterDriver& printer, const DoneBeforeFailure& done) {
    const QString reason = tellFailure(line, console, outcome.reason);
    if (line.json && line.command) {
        console.out << failureReport(*line.command, targetOf(line), reason, done,
                                     printer.reconnectPlace())
                    << '\n';
    } else if (!done.written.differences.empty()) {
        console.out << "written before the failure:\n";
        for (const ProfileDifference& difference : done.written.differences)
            console.out << "  " << differenceLine(difference) << '\n';
    }
    console.out.flush();
    console.err.flush();
    return outcome.status;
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

// A read that gave a record no printer holds is the printer's failure: nothing built on it.
Outcome soundReading(const Outcome& outcome, const PrinterReading& reading) {
    if (!outcome.done())
        return outcome;
    if (const QString doubt = readingDoubt(reading); !doubt.isEmpty())
        return {kExitPrinterFailed, doubt};
    return outcome;
}

// Opens the link and reads everything; a reading without both sets, or (where something is
// built on it) with a record no printer holds, is the printer's failure.
enum class Records { must_be_sound, any };
Outcome openAndReadAll(PrinterDriver& printer, Records records = Records::must_be_sound) {
    const Outcome opened = printer.open();
    const Outcome outcome =
        records == Records::must_be_sound ? soundReading(opened, printer.reading()) : opened;
    if (outcome.done() && !(printer.reading().hasSet1() && printer.reading().hasSet2()))
        return {kExitPrinterFailed, QStringLiteral("the parameter sets were not read")};
    return outcome;
}

// What a write changes in the printer: for each set written, a line when a factory set becomes
// a user set, then every field whose stored value changes (a factory set stores values of its
// own, which the profile shows as the fixed factory values).
ProfileDiff storedChanges(const PrinterReading& reading, const ProfileDiff& diff,
                          const ProfileSets& wanted) {
    ProfileDiff changes;
    changes.set1Differs = diff.set1Differs;
    changes.set2Differs = diff.set2Differs;
    const ProfileSets stored = storedSetsOf(reading);
    const ProfileDiff fields = diffProfile(stored, wanted);
    const std::pair<FactorySet, bool> sets[] = {
        {FactorySet::Set1, stored.set1.userDefined},
        {FactorySet::Set2, stored.set2.printer.userDefined}};
    for (const auto& [set, userDefined] : sets) {
        if (!(set == FactorySet::Set1 ? diff.set1Differs : diff.set2Differs))
            continue;
        const QString name = setName(set);
        if (!userDefined)
            changes.differences.push_back(
                {name, QStringLiteral("factory"), QStringLiteral("user")});
        for (const ProfileDifference& difference : fields.differences)
            if (difference.field.startsWith(name + u'.'))
                changes.differences.push_back(difference);
    }
    return changes;
}

// The differences of one set only.
ProfileDiff changesOf(const ProfileDiff& changes, FactorySet set) {
    ProfileDiff one;
    one.set1Differs = set == FactorySet::Set1;
    one.set2Differs = set == FactorySet::Set2;
    const QString name = setName(set);
    for (const ProfileDifference& difference : changes.differences)
        if (difference.field == name || difference.field.startsWith(name + u'.'))
            one.differences.push_back(difference);
    return one;
}

// The record a write is about to replace, read a second time: the write is built on the first
// read, so both must give the very same bytes, and a sound record. A garbled reply, or one
// shifted by a late byte, is found so before anything is sent.
Outcome confirmRead(PrinterDriver& printer, FactorySet set) {
    const PrinterReading first = printer.reading();
    const bool set1 = set == FactorySet::Set1;
    const Outcome outcome = soundReading(printer.reread(set1 ? PrinterSession::ParameterSet::set1
                                                             : PrinterSession::ParameterSet::set2),
                                         printer.reading());
    if (!outcome.done())
        return outcome;
    const PrinterReading& again = printer.reading();
    const bool same =
        set1 ? again.set1 == first.set1
             : again.set2Printer == first.set2Printer && again.set2Network == first.set2Network;
    if (!same)
        return {kExitPrinterFailed,
                QStringLiteral("%1 read twice gave two different records: the read may be "
                               "corrupt, nothing was written")
                    .arg(setName(set))};
    return {};
}

// Writes the sets that differ, set 1 first (its re-read is on the link as it is), then set 2
// (the printer restarts and the link moves to the new values), each confirmed by a second read
// before and verified after; `done` keeps what was written.
Outcome writeDifferingSets(PrinterDriver& printer, const ProfileDiff& changes,
                           const ProfileSets& wanted, DoneBeforeFailure& done) {
    if (changes.set1Differs) {
        if (Outcome confirmed = confirmRead(printer, FactorySet::Set1); !confirmed.done())
            return confirmed;
        const Outcome outcome = printer.writeSet1(encodeSet1Record(wanted.set1));
        if (printer.lastWriteCut())
            done.cut = FactorySet::Set1;
        if (printer.blocksLeftWhole() == 1)
            done.written = changesOf(changes, FactorySet::Set1);
        if (!outcome.done())
            return outcome;
        if (!holdsSet1(printer.reading(), wanted.set1))
            return {kExitPrinterFailed, verifyFailed(FactorySet::Set1)};
        done.verified.push_back(FactorySet::Set1);
    }
    if (changes.set2Differs) {
        if (Outcome confirmed = confirmRead(printer, FactorySet::Set2); !confirmed.done())
            return confirmed;
        const Outcome outcome = printer.writeSet2(encodeSet2(wanted.set2));
        done.set2Blocks = printer.blocksLeftWhole();
        if (printer.lastWriteCut())
            done.cut = FactorySet::Set2;
        if (printer.blocksLeftWhole() == 2) {
            const ProfileDiff set2 = changesOf(changes, FactorySet::Set2);
            done.written.set2Differs = true;
            done.written.differences.insert(done.written.differences.end(),
                                            set2.differences.begin(), set2.differences.end());
        }
        if (!outcome.done())
            return outcome;
        if (!holdsSet2(printer.reading(), wanted.set2))
            return {kExitPrinterFailed, verifyFailed(FactorySet::Set2)};
        done.verified.push_back(FactorySet::Set2);
    }
    return {};
}

// The factory restore of one set and the re-read that follows it; `sets` takes the set's values
// as read back. A record read back that no printer holds does not pass for a factory set.
Outcome restoreFactorySet(PrinterDriver& printer, FactorySet set, ProfileSets& sets) {
    const bool set1 = set == FactorySet::Set1;
    const Outcome outcome =
        soundReading(set1 ? printer.factorySet1() : printer.factorySet2(), printer.reading());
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
    const Outcome outcome = soundReading(printer.open(), printer.reading());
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
    // Which sets are written: those whose values as the printer shows them differ. What is
    // reported: what the write changes in what the printer stores.
    const ProfileDiff changes = storedChanges(printer.reading(), diffProfile(held, wanted), wanted);
    if (!line.dryRun) {
        DoneBeforeFailure done;
        const Outcome written = writeDifferingSets(printer, changes, wanted, done);
        if (!written.done())
            return failAfterWriting(line, console, written, printer, done);
    }
    printer.close();
    const std::optional<Target> newTarget =
        !line.dryRun && changes.set2Differs ? printer.reconnectedTarget() : std::nullopt;
    if (line.json) {
        console.out << setReport(targetOf(line), changes, line.dryRun, newTarget) << '\n';
    } else {
        printSetDifferences(changes, line.dryRun, console);
        printNewTarget(newTarget, console);
    }
    console.out.flush();
    return kExitDone;
}

int runFactory(const CommandLine& line, Console& console) {
    PrinterDriver printer(targetOf(line));
    // The restore is built on nothing that was read: it also mends a set no printer should hold.
    const Outcome opened = openAndReadAll(printer, Records::any);
    if (!opened.done())
        return fail(line, console, opened);
    const ProfileSets before = profileSetsOf(printer.reading());
    ProfileSets after = before;
    const Outcome restored = restoreFactorySet(printer, line.factorySet, after);
    if (!restored.done()) {
        DoneBeforeFailure done;
        const bool sent = printer.blocksLeftWhole() == 1;
        done.written.set1Differs = sent && line.factorySet == FactorySet::Set1;
        done.written.set2Differs = sent && line.factorySet == FactorySet::Set2;
        if (printer.lastWriteCut())
            done.cut = line.factorySet;
        return failAfterWriting(line, console, restored, printer, done);
    }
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
