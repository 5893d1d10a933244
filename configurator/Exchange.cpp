// The read requests, the one shape of their request and reply steps, and the step tables of the
// configurator's exchanges. Request steps advance first and then send, so the reply goes to the
// following entry.

#include "configurator/Identification.h"
#include "configurator/Main.h"
#include "configurator/Requests.h"
#include "configurator/StringTable.h"

// ---- the requests -------------------------------------------------------------------------------

namespace {

// These rows reach ShowIdentificationReply as template arguments, so they have to be compile-time
// constants. They count up in the same order as the first four requests.
constexpr int kModelRow = 0;
constexpr int kMakerRow = 1;
constexpr int kFirmwareRow = 2;
constexpr int kSerialNumberRow = 3;
constexpr quint32 kFirstStatusRow = 1; // status lines land in rows StatusRow + 7, i.e. 8..12
constexpr int kStatusRowOffset = 7;

using Request = TForm1::Request;
using ReplyHandler = void (TForm1::*)(const quint8* reply, quint32 length);

// One read request: the command that asks, when its reply is complete, and what takes it.
struct RequestEntry {
    Request request; // the entry's own name, so that the table's order is checked below
    // Borrowed, not owned: the entry points at the bytes of a command array that lives as long as
    // the program.
    const quint8* command;
    int commandLength;
    // Ask ignores this rule. Take hands it to replyComplete on each call to decide whether the
    // bytes held so far make a whole reply.
    ReplyRule rule;
    ReplyHandler handler;
    bool firstStatusLine; // the drawer starts the status rows over
};

// The commands need names of their own because kRequests stores pointers to their bytes, and a
// constexpr table cannot point into a temporary.
constexpr std::array<quint8, kReadCommandSize> kReadSet1 = readSet1Command();
constexpr std::array<quint8, kReadCommandSize> kReadSet2Printer = readSet2PrinterCommand();
constexpr std::array<quint8, kReadCommandSize> kReadSet2Network = readSet2NetworkCommand();

// This helper and the two below tie each family of requests to its command length and completion
// rule, so a table entry cannot pair a record command with the rule for text.
constexpr RequestEntry identification(Request request, const printer::Command& command,
                                      ReplyHandler handler) {
    return {request, command.data(), printer::kCommandSize, ReplyRule::text, handler, false};
}
constexpr RequestEntry status(Request request, const printer::Command& command,
                              ReplyHandler handler, bool first = false) {
    return {request, command.data(), printer::kCommandSize, ReplyRule::status, handler, first};
}
constexpr RequestEntry record(Request request, const std::array<quint8, kReadCommandSize>& command,
                              ReplyHandler handler) {
    return {request, command.data(), int(kReadCommandSize), ReplyRule::record, handler, false};
}

// A new request needs an enumerator, an entry at the matching position and a larger array size. If
// the size grows without an entry, the last slot is zero-filled and names the request with value
// 0, which the order check below rejects.
constexpr std::array<RequestEntry, 10> kRequests = {
    identification(Request::model, printer::kAskModel, &TForm1::ShowIdentificationReply<kModelRow>),
    identification(Request::maker, printer::kAskMaker, &TForm1::ShowIdentificationReply<kMakerRow>),
    identification(Request::firmware, printer::kAskFirmware,
                   &TForm1::ShowIdentificationReply<kFirmwareRow>),
    identification(Request::serial_number, printer::kAskSerialNumber,
                   &TForm1::ShowIdentificationReply<kSerialNumberRow>),
    status(Request::drawer, printer::kAskDrawer,
           &TForm1::ShowStatusReply<printer::drawerStatusLines>, true),
    status(Request::offline, printer::kAskOffline,
           &TForm1::ShowStatusReply<printer::offlineStatusLines>),
    status(Request::paper, printer::kAskPaper, &TForm1::ShowStatusReply<printer::paperStatusLines>),
    record(Request::set1, kReadSet1, &TForm1::ShowSet1Reply),
    record(Request::set2_printer, kReadSet2Printer, &TForm1::ShowSet2PrinterReply),
    record(Request::set2_network, kReadSet2Network, &TForm1::ShowSet2NetworkReply),
};

// The index is not checked at run time. Ask and Take call this for a constexpr reference, so a
// value beyond the table stops the build instead of reading past the end.
constexpr const RequestEntry& entryOf(Request request) {
    return kRequests[std::size_t(request)];
}

// Swapping maker and firmware, for example, would put the request with value 2 at index 1; the
// comparison fails and the build stops, where otherwise Ask would send the wrong command.
constexpr bool tableInRequestOrder() {
    for (std::size_t i = 0; i < kRequests.size(); ++i)
        if (std::size_t(kRequests[i].request) != i)
            return false;
    return true;
}
static_assert(tableInRequestOrder(), "kRequests is indexed by Request");

} // namespace

// The request is a template argument, not a parameter, so each instantiation is a plain member
// function without arguments and fits in a step table.
template <TForm1::Request R> void TForm1::Ask() {
    constexpr const RequestEntry& entry = entryOf(R);
    // Only the drawer entry has this flag set. Without the reset, a second read would continue
    // below the rows of the first; if the offline or paper entry had it too, their lines would
    // overwrite the drawer's.
    if constexpr (entry.firstStatusLine)
        StatusRow = kFirstStatusRow;
    sequencer_.AdvanceStep();
    SendToPrinter(entry.command, entry.commandLength);
}

// One reply may need several passes through this step. Until the rule is met, neither the step nor
// the held length changes, so the same routine sees the longer buffer next time.
template <TForm1::Request R> void TForm1::Take() {
    constexpr const RequestEntry& entry = entryOf(R);
    if (!replyComplete(entry.rule, sequencer_.ReplyBuffer(), sequencer_.ReplyLength()))
        return; // the bytes stay; the next chunk is appended
    (this->*entry.handler)(sequencer_.ReplyBuffer(), sequencer_.ReplyLength());
    // Cleared after the handler has read the bytes and before the sequencer moves on. A length
    // left standing would make the old bytes count as the beginning of the next reply.
    sequencer_.SetReplyLength(0);
    sequencer_.NextStep();
}

// When no text can be taken from the reply, the cell is set to an empty string, so a value from an
// earlier read does not remain on show.
template <int Row> void TForm1::ShowIdentificationReply(const quint8* reply, quint32 length) {
    setGridCell(1, Row, printer::takeIdentificationText(reply, length).value_or(QString()));
}

// Decode is one of the printer's status decoders, bound at compile time. The length goes unused
// and reply[0] is read unconditionally, so at least one byte must be held when this runs.
template <auto Decode> void TForm1::ShowStatusReply(const quint8* reply, quint32) {
    // Only the first byte counts; anything held with it is dropped with the reply length.
    for (const printer::StatusLine& line : Decode(reply[0])) {
        const int row = static_cast<int>(StatusRow) + kStatusRowOffset;
        setGridCell(0, row, LoadStr(line.labelId));
        setGridCell(1, row, LoadStr(line.valueId));
        // The count outlives the call, so the next status reply goes on below. If the drawer
        // yields two lines in rows 8 and 9, StatusRow is 3 and the offline lines start in row 10.
        ++StatusRow;
    }
}

// ---- step tables -------------------------------------------------------------------------------

namespace {

using Step = TForm1::StepRoutine;

// The step routines by the names the exchanges are told in.
constexpr Step AskModel = &TForm1::Ask<Request::model>;
// A Take must follow the Ask of the same request in a table; paired with another, it would judge
// the reply by the wrong rule and hand it to the wrong handler.
constexpr Step TakeModel = &TForm1::Take<Request::model>;
constexpr Step AskMaker = &TForm1::Ask<Request::maker>;
constexpr Step TakeMaker = &TForm1::Take<Request::maker>;
constexpr Step AskFirmware = &TForm1::Ask<Request::firmware>;
constexpr Step TakeFirmware = &TForm1::Take<Request::firmware>;
constexpr Step AskSerialNumber = &TForm1::Ask<Request::serial_number>;
constexpr Step TakeSerialNumber = &TForm1::Take<Request::serial_number>;
constexpr Step AskDrawer = &TForm1::Ask<Request::drawer>;
constexpr Step TakeDrawer = &TForm1::Take<Request::drawer>;
constexpr Step AskOffline = &TForm1::Ask<Request::offline>;
constexpr Step TakeOffline = &TForm1::Take<Request::offline>;
constexpr Step AskPaper = &TForm1::Ask<Request::paper>;
constexpr Step TakePaper = &TForm1::Take<Request::paper>;
constexpr Step AskSet1 = &TForm1::Ask<Request::set1>;
constexpr Step TakeSet1 = &TForm1::Take<Request::set1>;
constexpr Step AskSet2Printer = &TForm1::Ask<Request::set2_printer>;
constexpr Step TakeSet2Printer = &TForm1::Take<Request::set2_printer>;
constexpr Step AskSet2Network = &TForm1::Ask<Request::set2_network>;
constexpr Step TakeSet2Network = &TForm1::Take<Request::set2_network>;

// The length of the result is the sum of both parts: the fourteen shared steps and the eight of a
// full read give a table of 22 entries.
template <std::size_t N, std::size_t M>
constexpr std::array<Step, N + M> join(const std::array<Step, N>& head,
                                       const std::array<Step, M>& tail) {
    std::array<Step, N + M> table{};
    for (std::size_t i = 0; i < N; ++i)
        table[i] = head[i];
    // The tail is written from index N on, so with the fourteen shared steps its first entry lands
    // at index 14.
    for (std::size_t i = 0; i < M; ++i)
        table[N + i] = tail[i];
    return table;
}

// Every read exchange but the service page's begins with these fourteen steps.
constexpr std::array<Step, 14> kIdentificationAndStatus = {
    AskModel,         TakeModel, AskMaker,   TakeMaker,  AskFirmware, TakeFirmware, AskSerialNumber,
    TakeSerialNumber, AskDrawer, TakeDrawer, AskOffline, TakeOffline, AskPaper,     TakePaper};

// The closing null entry must stay last. The tables are published below as bare pointers without a
// size, so it is the only mark of the end that goes with them.
constexpr auto kReadAllSteps =
    join(kIdentificationAndStatus,
         std::array<Step, 8>{AskSet1, TakeSet1, AskSet2Printer, TakeSet2Printer, AskSet2Network,
                             TakeSet2Network, &TForm1::ReadDone, nullptr});
constexpr auto kReadSet1Steps = join(
    kIdentificationAndStatus, std::array<Step, 4>{AskSet1, TakeSet1, &TForm1::ReadDone, nullptr});
// Parameter set 2 comes as two records, printer and network, each with its own command and reply,
// hence two pairs of steps where set 1 needs one.
constexpr auto kReadSet2Steps = join(
    kIdentificationAndStatus, std::array<Step, 6>{AskSet2Printer, TakeSet2Printer, AskSet2Network,
                                                  TakeSet2Network, &TForm1::ReadDone, nullptr});

constexpr std::array<Step, 2> kWriteSet1Steps = {&TForm1::WriteSet1, nullptr};
// The printer block, the pause between the blocks (whatever arrives then is dropped), the restart
// answer to the network block.
constexpr std::array<Step, 4> kWriteSet2Steps = {
    &TForm1::WriteSet2Printer, &TForm1::DropDuringBlockPause, &TForm1::AwaitRestart, nullptr};
// Restoring set 1 takes a single routine, while set 2 is followed by AwaitRestart, the same step
// that closes a write of set 2.
constexpr std::array<Step, 2> kFactorySet1Steps = {&TForm1::FactorySet1, nullptr};
constexpr std::array<Step, 3> kFactorySet2Steps = {&TForm1::FactorySet2, &TForm1::AwaitRestart,
                                                   nullptr};

// The service page's button asks for the maker before the model.
constexpr std::array<Step, 16> kReadInfoSteps = {
    AskMaker,        TakeMaker,        AskModel,          TakeModel,  AskFirmware, TakeFirmware,
    AskSerialNumber, TakeSerialNumber, AskDrawer,         TakeDrawer, AskOffline,  TakeOffline,
    AskPaper,        TakePaper,        &TForm1::ReadDone, nullptr};

} // namespace

// These pointers stay valid for the whole run because the arrays behind them have static storage.
// The step order is changed in the arrays above, not here.
const TForm1::StepTable TForm1::ReadAllSteps = kReadAllSteps.data();
const TForm1::StepTable TForm1::ReadSet1Steps = kReadSet1Steps.data();
const TForm1::StepTable TForm1::ReadSet2Steps = kReadSet2Steps.data();
const TForm1::StepTable TForm1::ReadInfoSteps = kReadInfoSteps.data();
const TForm1::StepTable TForm1::WriteSet1Steps = kWriteSet1Steps.data();
const TForm1::StepTable TForm1::WriteSet2Steps = kWriteSet2Steps.data();
const TForm1::StepTable TForm1::FactorySet1Steps = kFactorySet1Steps.data();
const TForm1::StepTable TForm1::FactorySet2Steps = kFactorySet2Steps.data();

// ---- end of a read -----------------------------------------------------------------------------

void TForm1::ReadDone() {
    // This is the last real step of each read table, reached after the final Take, so the pages
    // open once the replies have been handled. The countdown is stopped here because it would
    // otherwise outlast the exchange it was watching.
    sequencer_.EndExchange();
    sequencer_.StopCountdown();
    EnablePages();
}

void TForm1::SpeedButton2Click() {
    if (!TransportIsOpen())
        return;
    // Armed before the steps start, so the first request is already covered when it goes out;
    // ReadDone stops the countdown at the end of the table.
    sequencer_.ArmCountdown();
    sequencer_.StartSteps(ReadInfoSteps);
}
