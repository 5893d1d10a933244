#pragma once
// What krvctl prints with --json: one compact JSON object per command, one line, for scripts
// (jq, Ansible). Every object names its command, or for flash its event, and its target as
// targetText() writes it. Keys are in alphabetical order, as Qt writes objects.
//
//   ports    {"command":"ports","ports":[{"description":…,"name":"ttyUSB0","path":"/dev/ttyUSB0"}]}
//   info     {"command":"info","identification":{"firmware":…,"maker":…,"model":…,
//             "serial_number":…},"status":{"cover_open":…,"drawer_closed":…,"error":…,
//             "paper_near_end":…,"paper_out":…},"target":…}
//            plus "parameter_sets":{"set1":"user"|"factory","set2":…} when they were read
//   set      {"changed":…,"command":"set","differences":[{"field":"set1.print_width",
//             "printer":"576","profile":"512"}],"dry_run":…,"sets":["set1","set2"],"target":…}
//            "changed" is whether the printer's sets differ from the profile, so whether they
//            were written or, in a dry run, would be; "sets" are the sets that are (or would be)
//            written; once set 2 was written also "new_target": the target that reaches the
//            printer after its restart, at its new link values
//   factory  {"changed":…,"command":"factory","differences":[{"after":…,"before":…,"field":…}],
//             "set":"set1"|"set2","target":…}   the set's values before and after the restore;
//            after set 2 also "new_target", as for set
//   failure  {"command":…,"error":…,"target":…} when a command other than flash fails; after a
//            set-2 change whose reconnect failed also "reconnect":{"address":…,"factory":…,
//            "flow_control":"none"|"rts-cts"|"xon-xoff","port":…,"speed":…}: where the printer
//            now listens ("factory": it may be at its factory link values, these); after a set
//            or factory that had begun to write also "written":{"differences":[…],"sets":[…],
//            "verified":[…]} (the sets sent whole before the failure, their differences as set
//            lists them, and those of them read back as written), "set2_blocks_stored":N (the
//            blocks of set 2 that left whole, when set 2 was being written) and
//            "printer_may_hold_part_of":"set1"|"set2" (a block was cut off: the printer may
//            wait for its rest, and must be switched off and on before the set is applied again)
//   flash    one object a line per target and event:
//            {"blocks":N,"event":"started","image":…,"target":…}
//            {"done":D,"eta_s":S|null,"event":"progress","kbps":K,"percent":P,"target":…,
//             "total":N}
//            {"event":"done","target":…}
//            {"advice":…,"event":"failed","reason":…,"target":…}  advice: what to do about the
//            printer (switch it off and on, or: nothing reached it)
//
// All functions are pure: plain values in, the line of text out (without its line end).
//
// The plain output's helpers are here too: its language, and the one layer that every text from
// outside (a printer's identification, a port's name, path and adapter, a device's words) passes
// on its way to a terminal: escapeControls for the plain output, compact() for JSON.

#include <QJsonObject>
#include <QString>
#include <optional>
#include <vector>

#include "ctl/CommandLine.h"
#include "ctl/Profile.h"
#include "ctl/Target.h"

namespace krvctl {

// The object as one line of compact JSON, the form of every line --json writes. JSON escapes
// the C0 controls itself; DEL and the C1 controls (which some terminals obey as escapes) are
// written as \u007f ... \u009f too, so a JSON line shown raw cannot drive the terminal either.
QString compact(const QJsonObject& object);

struct PortEntry {
    QString name;        // as serial:NAME takes it: "ttyUSB0"
    QString path;        // "/dev/ttyUSB0"
    QString description; // what the system says the port is; may be empty
};

QString portsReport(const std::vector<PortEntry>& ports);
// One port a line in aligned columns: its name first, so that `awk '{print $1}'` gives what
// serial:NAME takes, then its device path (a target as it stands), then the adapter's
// description where the system knows it; every column escaped.
QString portsTable(const std::vector<PortEntry>& ports);

// The printer's real-time status, decoded from its three status bytes.
struct PrinterStatus {
    bool drawerClosed = false;
    bool coverOpen = false;
    bool error = false;
    bool paperNearEnd = false;
    bool paperOut = false;
};

struct PrinterInfo {
    QString model;
    QString maker;
    QString firmware;
    QString serialNumber;
    PrinterStatus status;
    // Whether each set is user-defined (origin 1) rather than the factory set, when read.
    std::optional<bool> set1UserDefined;
    std::optional<bool> set2UserDefined;
};

QString infoReport(const Target& target, const PrinterInfo& info);

// `newTarget`: where the printer is reached after a set-2 write, none when set 2 was not written.
QString setReport(const Target& target, const ProfileDiff& diff, bool dryRun,
                  const std::optional<Target>& newTarget = std::nullopt);

// `diff` compares the set before the restore (its "printer" side) with the set read after it;
// `newTarget` as for setReport.
QString factoryReport(const Target& target, FactorySet set, const ProfileDiff& diff,
                      const std::optional<Target>& newTarget = std::nullopt);

// A set's name in every text krvctl writes: "set1", "set2".
QString setName(FactorySet set);

QString failureReport(Command command, const Target& target, const QString& reason);

// Where a printer listens after a set-2 change whose reconnect failed.
struct ReconnectPlace {
    int speed = 0;                          // bit/s of its serial line
    FlowControl flow = kFactoryFlowControl; // written as its word, "rts-cts"
    QString address; // its TCP address (or the host the user gave, which still reaches it)
    int port = 0;
    bool factory = false; // after a factory restore: the values it may have taken
};

// What a set or factory command had done when it failed.
struct DoneBeforeFailure {
    ProfileDiff written;              // the sets sent whole (set1Differs, set2Differs) and their
                                      // differences
    std::vector<FactorySet> verified; // of those, the sets read back as written
    std::optional<int> set2Blocks;    // set 2 was being written: its blocks that left whole
    std::optional<FactorySet> cut;    // a block of this set was cut off
};
QString failureReport(Command command, const Target& target, const QString& reason,
                      const DoneBeforeFailure& done,
                      const std::optional<ReconnectPlace>& reconnect);

// ---- flash events -------------------------------------------------------------------------------

QString flashStartedEvent(const Target& target, const QString& imageFile, int blockCount);

// Progress after `done` of `total` blocks, `elapsedMs` after the first block was sent. The rate
// counts the image's bytes (274 a block) in kbit/s, to one decimal; the time left is the rate
// so far over the blocks left, in whole seconds, null until a block is done.
struct FlashProgress {
    int done = 0;
    int total = 0;
    qint64 elapsedMs = 0;
};

QString flashProgressEvent(const Target& target, const FlashProgress& progress);
// flash --verify: the firmware version the printer reported before its flash (none when it
// did not answer then) and once it answered again after its restart.
struct FirmwareVersions {
    std::optional<QString> before;
    QString after;
};

// "before: 1.01, after: F5D3A9B10" ("unknown (no answer)" before), the versions escaped.
QString versionsText(const FirmwareVersions& versions);

// With versions: "firmware_before" (null when unknown) and "firmware_after".
QString flashDoneEvent(const Target& target,
                       const std::optional<FirmwareVersions>& versions = std::nullopt);
QString flashFailedEvent(const Target& target, const QString& reason, const QString& advice);

// ---- plain output -------------------------------------------------------------------------------

// One language per run for the plain output of info: the service page's own (Russian) labels
// when the locale that governs messages is Russian, English ones otherwise. The locale is the
// first of LC_ALL, LC_MESSAGES, LANG that is set and not empty, as for every program; "ru",
// "ru_RU.UTF-8" and the like are Russian. The help, the messages and the JSON keys do not change.
enum class Language { English, Russian };
Language languageOf(const QString& lcAll, const QString& lcMessages, const QString& lang);
Language languageFromEnvironment();

// A text of the service page (a label or a value, by its number in the configurator's string
// table) in `language`.
QString serviceWord(int textId, Language language);

// A text from outside, safe to print on a terminal: control characters (C0, DEL, C1) as \xNN
// and a backslash as \\, so that a device cannot send escape sequences to the user's terminal
// and an escaped text cannot pass for another. Every plain text krvctl prints that a printer, a
// port or the system's port list supplied goes through it.
QString escapeControls(const QString& text);

// A TCP link's failure as the printer session words it ("Connection refused (10061)", the
// socket layer's text and its Windows Sockets number) in the system's words, as the standard
// tools put them: "Connection refused", "host not found: HOST", "connection timed out after 5 s",
// or the text alone without its number. A reason with no number is kept as it is.
QString tcpFailureText(const QString& sessionReason, const QString& host);

} // namespace krvctl
