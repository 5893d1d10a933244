// The read requests, the one shape of their request and reply steps, and the step tables of the
// session's exchanges. Request steps advance first and then send, so the reply goes to the
// following entry.

#include <utility>

#include "printer/Identification.h"
#include "printer/Requests.h"
#include "session/PrinterSession.h"

// ---- the requests -------------------------------------------------------------------------------

namespace {

// One read request: the command that asks, when its reply is complete, and what takes it.
template <typename Request, typename Handler> struct RequestEntryOf {
    Request request; // the entry's own name, so that the table's order is checked below
    const quint8* command;
    int commandLength;
    ReplyRule rule;
    Handler handler;
};

// Named at namespace scope because the entries keep only data() of these arrays; the address of a
// temporary returned by readSet1Command() could not stand in a constexpr table.
constexpr std::array<quint8, kReadCommandSize> kReadSet1 = readSet1Command();
constexpr std::array<quint8, kReadCommandSize> kReadSet2Printer = readSet2PrinterCommand();
constexpr std::array<quint8, kReadCommandSize> kReadSet2Network = readSet2NetworkCommand();

template <typename Request, typename Handler>
constexpr RequestEntryOf<Request, Handler>
identification(Request request, const printer::Command& command, Handler handler) {
    return {request, command.data(), printer::kCommandSize, ReplyRule::text, handler};
}
template <typename Request, typename Handler>
constexpr RequestEntryOf<Request, Handler> status(Request request, const printer::Command& command,
                                                  Handler handler) {
    return {request, command.data(), printer::kCommandSize, ReplyRule::status, handler};
}
template <typename Request, typename Handler>
constexpr RequestEntryOf<Request, Handler>
record(Request request, const std::array<quint8, kReadCommandSize>& command, Handler handler) {
    return {request, command.data(), int(kReadCommandSize), ReplyRule::record, handler};
}

// Runs in the static_assert below. Entry 0 must carry the enumerator with value 0, entry 1 the one
// with value 1, and so on; with two rows swapped, Ask would send the other row's command and Take
// would call its handler.
template <typename Entry, std::size_t N>
constexpr bool inRequestOrder(const std::array<Entry, N>& table) {
    for (std::size_t i = 0; i < N; ++i)
        if (std::size_t(table[i].request) != i)
            return false;
    return true;
}

// The first 256 bytes of a complete record reply; bytes beyond them are dropped with the reply.
RecordBytes recordOfReply(const quint8* reply) {
    // The copy checks no length itself: it relies on Take having let the reply through
    // replyComplete with the record rule first.
    RecordBytes record;
    std::copy_n(reply, kRecordSize, record.begin());
    return record;
}

// Copies head to indices 0 to N-1 and tail from index N on. With the 14 common steps and a tail of
// 8, tail[0] lands at index 14 and the result has 22 entries.
template <typename Step, std::size_t N, std::size_t M>
constexpr std::array<Step, N + M> join(const std::array<Step, N>& head,
                                       const std::array<Step, M>& tail) {
    std::array<Step, N + M> table{};
    for (std::size_t i = 0; i < N; ++i)
        table[i] = head[i];
    for (std::size_t i = 0; i < M; ++i)
        table[N + i] = tail[i];
    return table;
}

} // namespace

// Nested in the session, so the tables may name its private requests and step routines.
struct PrinterSession::Steps {
    using Field = IdentificationField;
    using Status = StatusRequest;
    using Step = StepRoutine;
    using ReplyHandler = void (PrinterSession::*)(const quint8* reply, quint32 length);
    using RequestEntry = RequestEntryOf<Request, ReplyHandler>;

    // Ask uses a row's command and length, Take its rule and handler. A new request needs an
    // enumerator in Request and a row at the matching position, and the array size of 10 grows
    // with it.
    static constexpr std::array<RequestEntry, 10> kRequests = {
        identification(Request::model, printer::kAskModel,
                       &PrinterSession::TakeIdentification<Field::model>),
        identification(Request::maker, printer::kAskMaker,
                       &PrinterSession::TakeIdentification<Field::maker>),
        identification(Request::firmware, printer::kAskFirmware,
                       &PrinterSession::TakeIdentification<Field::firmware>),
        identification(Request::serial_number, printer::kAskSerialNumber,
                       &PrinterSession::TakeIdentification<Field::serial_number>),
        status(Request::drawer, printer::kAskDrawer, &PrinterSession::TakeStatus<Status::drawer>),
        status(Request::offline, printer::kAskOffline,
               &PrinterSession::TakeStatus<Status::offline>),
        status(Request::paper, printer::kAskPaper, &PrinterSession::TakeStatus<Status::paper>),
        record(Request::set1, kReadSet1, &PrinterSession::TakeSet1),
        record(Request::set2_printer, kReadSet2Printer, &PrinterSession::TakeSet2Printer),
        record(Request::set2_network, kReadSet2Network, &PrinterSession::TakeSet2Network),
    };
    static_assert(inRequestOrder(kRequests), "kRequests is indexed by Request");

    // Does no range check, but Ask and Take evaluate it at compile time, where an index past the
    // table is an error and not a wild read.
    static constexpr const RequestEntry& entryOf(Request request) {
        return kRequests[std::size_t(request)];
    }

    // The step routines by the names the exchanges are told in.
    static constexpr Step AskModel = &PrinterSession::Ask<Request::model>;
    static constexpr Step TakeModel = &PrinterSession::Take<Request::model>;
    static constexpr Step AskMaker = &PrinterSession::Ask<Request::maker>;
    static constexpr Step TakeMaker = &PrinterSession::Take<Request::maker>;
    static constexpr Step AskFirmware = &PrinterSession::Ask<Request::firmware>;
    static constexpr Step TakeFirmware = &PrinterSession::Take<Request::firmware>;
    static constexpr Step AskSerialNumber = &PrinterSession::Ask<Request::serial_number>;
    static constexpr Step TakeSerialNumber = &PrinterSession::Take<Request::serial_number>;
    static constexpr Step AskDrawer = &PrinterSession::Ask<Request::drawer>;
    static constexpr Step TakeDrawer = &PrinterSession::Take<Request::drawer>;
    static constexpr Step AskOffline = &PrinterSession::Ask<Request::offline>;
    static constexpr Step TakeOffline = &PrinterSession::Take<Request::offline>;
    static constexpr Step AskPaper = &PrinterSession::Ask<Request::paper>;
    static constexpr Step TakePaper = &PrinterSession::Take<Request::paper>;
    static constexpr Step AskSet1 = &PrinterSession::Ask<Request::set1>;
    static constexpr Step TakeSet1 = &PrinterSession::Take<Request::set1>;
    static constexpr Step AskSet2Printer = &PrinterSession::Ask<Request::set2_printer>;
    static constexpr Step TakeSet2Printer = &PrinterSession::Take<Request::set2_printer>;
    static constexpr Step AskSet2Network = &PrinterSession::Ask<Request::set2_network>;
    static constexpr Step TakeSet2Network = &PrinterSession::Take<Request::set2_network>;
    static constexpr Step ReadDone = &PrinterSession::ReadDone;

    // Every read exchange but the service page's begins with these fourteen steps.
    static constexpr std::array<Step, 14> kIdentificationAndStatus = {
        AskModel,     TakeModel,       AskMaker,         TakeMaker, AskFirmware,
        TakeFirmware, AskSerialNumber, TakeSerialNumber, AskDrawer, TakeDrawer,
        AskOffline,   TakeOffline,     AskPaper,         TakePaper};

    // Three record pairs, ReadDone and the end mark follow the common steps: 14 + 8 = 22 entries.
    // The nullptr must stay last, because the table is handed over as a bare pointer from data()
    // and carries no length.
    static constexpr auto kReadAllSteps =
        join(kIdentificationAndStatus,
             std::array<Step, 8>{AskSet1, TakeSet1, AskSet2Printer, TakeSet2Printer, AskSet2Network,
                                 TakeSet2Network, ReadDone, nullptr});
    static constexpr auto kReadSet1Steps =
        join(kIdentificationAndStatus, std::array<Step, 4>{AskSet1, TakeSet1, ReadDone, nullptr});
    // The network record comes last here and in kReadAllSteps, so the printer half of set2Records_
    // is already in place when TakeSet2Network runs.
    static constexpr auto kReadSet2Steps =
        join(kIdentificationAndStatus,
             std::array<Step, 6>{AskSet2Printer, TakeSet2Printer, AskSet2Network, TakeSet2Network,
                                 ReadDone, nullptr});

    // SendSet1 is the only routine, so no step waits for an answer, unlike the set 2 write, which
    // ends in AwaitRestart.
    static constexpr std::array<Step, 2> kWriteSet1Steps = {&PrinterSession::SendSet1, nullptr};
    // The printer block, the pause between the blocks (whatever arrives then is dropped), the
    // restart answer to the network block.
    static constexpr std::array<Step, 4> kWriteSet2Steps = {&PrinterSession::SendSet2Printer,
                                                            &PrinterSession::DropDuringBlockPause,
                                                            &PrinterSession::AwaitRestart, nullptr};
    static constexpr std::array<Step, 2> kFactorySet1Steps = {&PrinterSession::SendFactorySet1,
                                                              nullptr};
    static constexpr std::array<Step, 3> kFactorySet2Steps = {
        &PrinterSession::SendFactorySet2, &PrinterSession::AwaitRestart, nullptr};

    // The service page's button asks for the maker before the model.
    static constexpr std::array<Step, 16> kReadInfoSteps = {
        AskMaker,        TakeMaker,        AskModel,  TakeModel,  AskFirmware, TakeFirmware,
        AskSerialNumber, TakeSerialNumber, AskDrawer, TakeDrawer, AskOffline,  TakeOffline,
        AskPaper,        TakePaper,        ReadDone,  nullptr};
};

template <PrinterSession::Request R> void PrinterSession::Ask() {
    constexpr const Steps::RequestEntry& entry = Steps::entryOf(R);
    // In kReadAllSteps, Ask<Request::model> is entry 0: the advance makes entry 1,
    // Take<Request::model>, current before the command goes out.
    sequencer_.AdvanceStep();
    sequencer_.SendToPrinter(entry.command, entry.commandLength);
}

// Can run several times for one reply: it returns without moving on while replyComplete says no,
// and the chunk that completes the reply leads to the handler, the reset and the next step.
template <PrinterSession::Request R> void PrinterSession::Take() {
    constexpr const Steps::RequestEntry& entry = Steps::entryOf(R);
    if (!replyComplete(entry.rule, sequencer_.ReplyBuffer(), sequencer_.ReplyLength()))
        return; // the bytes stay; the next chunk is appended
    (this->*entry.handler)(sequencer_.ReplyBuffer(), sequencer_.ReplyLength());
    // Cleared after the handler, which still reads the buffer, and before NextStep, so that the
    // next reply starts at length 0. Otherwise the old bytes would count towards the next reply
    // and could complete it too early.
    sequencer_.SetReplyLength(0);
    sequencer_.NextStep();
}

// A reply from which no text can be taken is reported as a null QString, so listeners hear of the
// field either way and the read goes on.
template <PrinterSession::IdentificationField F>
void PrinterSession::TakeIdentification(const quint8* reply, quint32 length) {
    notify(OnIdentification, F, printer::takeIdentificationText(reply, length).value_or(QString()));
}

template <PrinterSession::StatusRequest S>
void PrinterSession::TakeStatus(const quint8* reply, quint32) {
    // Only the first byte counts; anything held with it is dropped with the reply length.
    notify(OnStatus, S, reply[0]);
}

void PrinterSession::TakeSet1(const quint8* reply, quint32) {
    notify(OnSet1, recordOfReply(reply));
}

void PrinterSession::TakeSet2Printer(const quint8* reply, quint32) {
    set2Records_.printer = recordOfReply(reply);
    notify(OnSet2Printer, set2Records_.printer);
}

void PrinterSession::TakeSet2Network(const quint8* reply, quint32) {
    set2Records_.network = recordOfReply(reply);
    // Record and decoded form are stored before the notification, so a listener that asks the
    // session for them finds the values just read.
    networkAsRead_ = decodeSet2NetworkRecord(set2Records_.network);
    notify(OnSet2Network, set2Records_.network);
}

// ---- step tables -------------------------------------------------------------------------------

const PrinterSession::StepTable PrinterSession::ReadAllSteps = Steps::kReadAllSteps.data();
const PrinterSession::StepTable PrinterSession::ReadSet1Steps = Steps::kReadSet1Steps.data();
const PrinterSession::StepTable PrinterSession::ReadSet2Steps = Steps::kReadSet2Steps.data();
const PrinterSession::StepTable PrinterSession::ReadInfoSteps = Steps::kReadInfoSteps.data();
const PrinterSession::StepTable PrinterSession::WriteSet1Steps = Steps::kWriteSet1Steps.data();
const PrinterSession::StepTable PrinterSession::WriteSet2Steps = Steps::kWriteSet2Steps.data();
const PrinterSession::StepTable PrinterSession::FactorySet1Steps = Steps::kFactorySet1Steps.data();
const PrinterSession::StepTable PrinterSession::FactorySet2Steps = Steps::kFactorySet2Steps.data();

// ---- the reads ---------------------------------------------------------------------------------

void PrinterSession::ReadDone() {
    sequencer_.EndExchange();
    sequencer_.StopCountdown();
    const std::optional<ParameterSet> written = std::exchange(readEndsWrite_, std::nullopt);
    search_.reset(); // a reconnect's try found the printer
    notify(OnReadDone);
    if (written)
        notify(OnWriteDone, *written);
}

// Common start of the reads. The countdown is armed first, so it already covers the first request;
// ReadDone stops it.
void PrinterSession::startRead(StepTable table) {
    sequencer_.ArmCountdown();
    sequencer_.StartSteps(table);
}

// A full run gives four OnIdentification and three OnStatus, then OnSet1, OnSet2Printer,
// OnSet2Network and OnReadDone.
void PrinterSession::ReadAll() {
    startRead(ReadAllSteps);
}

void PrinterSession::ReadInfo() {
    // The service page's button does nothing without a link.
    if (IsOpen())
        startRead(ReadInfoSteps);
}

// Asks the seven identification and status questions before the record, so those values are
// refreshed too: 14 steps, then AskSet1, TakeSet1 and ReadDone.
void PrinterSession::ReadSet1() {
    startRead(ReadSet1Steps);
}

// Fills both halves of set2Records_ and then networkAsRead_ anew; a read that stops between the
// two records leaves only the printer half new.
void PrinterSession::ReadSet2() {
    startRead(ReadSet2Steps);
}
