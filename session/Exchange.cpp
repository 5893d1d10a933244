// The read requests, the one shape of their request and reply steps, and the step tables of the
// session's exchanges. Request steps advance first and then send, so the reply goes to the
// following entry.

#include <utility>

#include "printer/Identification.h"
#include "printer/Requests.h"
#include "session/PrinterSession.h"

// ---- the requests -------------------------------------------------------------------------------

namespace {

using Request = PrinterSession::Request;
using Field = PrinterSession::IdentificationField;
using Status = PrinterSession::StatusRequest;
using ReplyHandler = void (PrinterSession::*)(const quint8* reply, quint32 length);

// One read request: the command that asks, when its reply is complete, and what takes it.
struct RequestEntry {
    Request request; // the entry's own name, so that the table's order is checked below
    const quint8* command;
    int commandLength;
    ReplyRule rule;
    ReplyHandler handler;
};

constexpr std::array<quint8, kReadCommandSize> kReadSet1 = readSet1Command();
constexpr std::array<quint8, kReadCommandSize> kReadSet2Printer = readSet2PrinterCommand();
constexpr std::array<quint8, kReadCommandSize> kReadSet2Network = readSet2NetworkCommand();

constexpr RequestEntry identification(Request request, const printer::Command& command,
                                      ReplyHandler handler) {
    return {request, command.data(), printer::kCommandSize, ReplyRule::text, handler};
}
constexpr RequestEntry status(Request request, const printer::Command& command,
                              ReplyHandler handler) {
    return {request, command.data(), printer::kCommandSize, ReplyRule::status, handler};
}
constexpr RequestEntry record(Request request, const std::array<quint8, kReadCommandSize>& command,
                              ReplyHandler handler) {
    return {request, command.data(), int(kReadCommandSize), ReplyRule::record, handler};
}

constexpr std::array<RequestEntry, 10> kRequests = {
    identification(Request::model, printer::kAskModel,
                   &PrinterSession::TakeIdentification<Field::model>),
    identification(Request::maker, printer::kAskMaker,
                   &PrinterSession::TakeIdentification<Field::maker>),
    identification(Request::firmware, printer::kAskFirmware,
                   &PrinterSession::TakeIdentification<Field::firmware>),
    identification(Request::serial_number, printer::kAskSerialNumber,
                   &PrinterSession::TakeIdentification<Field::serial_number>),
    status(Request::drawer, printer::kAskDrawer, &PrinterSession::TakeStatus<Status::drawer>),
    status(Request::offline, printer::kAskOffline, &PrinterSession::TakeStatus<Status::offline>),
    status(Request::paper, printer::kAskPaper, &PrinterSession::TakeStatus<Status::paper>),
    record(Request::set1, kReadSet1, &PrinterSession::TakeSet1),
    record(Request::set2_printer, kReadSet2Printer, &PrinterSession::TakeSet2Printer),
    record(Request::set2_network, kReadSet2Network, &PrinterSession::TakeSet2Network),
};

constexpr const RequestEntry& entryOf(Request request) {
    return kRequests[std::size_t(request)];
}

constexpr bool tableInRequestOrder() {
    for (std::size_t i = 0; i < kRequests.size(); ++i)
        if (std::size_t(kRequests[i].request) != i)
            return false;
    return true;
}
static_assert(tableInRequestOrder(), "kRequests is indexed by Request");

// The first 256 bytes of a complete record reply; bytes beyond them are dropped with the reply.
RecordBytes recordOfReply(const quint8* reply) {
    RecordBytes record;
    std::copy_n(reply, kRecordSize, record.begin());
    return record;
}

} // namespace

template <PrinterSession::Request R> void PrinterSession::Ask() {
    constexpr const RequestEntry& entry = entryOf(R);
    sequencer_.AdvanceStep();
    sequencer_.SendToPrinter(entry.command, entry.commandLength);
}

template <PrinterSession::Request R> void PrinterSession::Take() {
    constexpr const RequestEntry& entry = entryOf(R);
    if (!replyComplete(entry.rule, sequencer_.ReplyBuffer(), sequencer_.ReplyLength()))
        return; // the bytes stay; the next chunk is appended
    (this->*entry.handler)(sequencer_.ReplyBuffer(), sequencer_.ReplyLength());
    sequencer_.SetReplyLength(0);
    sequencer_.NextStep();
}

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
    networkAsRead_ = decodeSet2NetworkRecord(set2Records_.network);
    notify(OnSet2Network, set2Records_.network);
}

// ---- step tables -------------------------------------------------------------------------------

namespace {

using Step = PrinterSession::StepRoutine;

// The step routines by the names the exchanges are told in.
constexpr Step AskModel = &PrinterSession::Ask<Request::model>;
constexpr Step TakeModel = &PrinterSession::Take<Request::model>;
constexpr Step AskMaker = &PrinterSession::Ask<Request::maker>;
constexpr Step TakeMaker = &PrinterSession::Take<Request::maker>;
constexpr Step AskFirmware = &PrinterSession::Ask<Request::firmware>;
constexpr Step TakeFirmware = &PrinterSession::Take<Request::firmware>;
constexpr Step AskSerialNumber = &PrinterSession::Ask<Request::serial_number>;
constexpr Step TakeSerialNumber = &PrinterSession::Take<Request::serial_number>;
constexpr Step AskDrawer = &PrinterSession::Ask<Request::drawer>;
constexpr Step TakeDrawer = &PrinterSession::Take<Request::drawer>;
constexpr Step AskOffline = &PrinterSession::Ask<Request::offline>;
constexpr Step TakeOffline = &PrinterSession::Take<Request::offline>;
constexpr Step AskPaper = &PrinterSession::Ask<Request::paper>;
constexpr Step TakePaper = &PrinterSession::Take<Request::paper>;
constexpr Step AskSet1 = &PrinterSession::Ask<Request::set1>;
constexpr Step TakeSet1 = &PrinterSession::Take<Request::set1>;
constexpr Step AskSet2Printer = &PrinterSession::Ask<Request::set2_printer>;
constexpr Step TakeSet2Printer = &PrinterSession::Take<Request::set2_printer>;
constexpr Step AskSet2Network = &PrinterSession::Ask<Request::set2_network>;
constexpr Step TakeSet2Network = &PrinterSession::Take<Request::set2_network>;
constexpr Step ReadDone = &PrinterSession::ReadDone;

template <std::size_t N, std::size_t M>
constexpr std::array<Step, N + M> join(const std::array<Step, N>& head,
                                       const std::array<Step, M>& tail) {
    std::array<Step, N + M> table{};
    for (std::size_t i = 0; i < N; ++i)
        table[i] = head[i];
    for (std::size_t i = 0; i < M; ++i)
        table[N + i] = tail[i];
    return table;
}

// Every read exchange but the service page's begins with these fourteen steps.
constexpr std::array<Step, 14> kIdentificationAndStatus = {
    AskModel,         TakeModel, AskMaker,   TakeMaker,  AskFirmware, TakeFirmware, AskSerialNumber,
    TakeSerialNumber, AskDrawer, TakeDrawer, AskOffline, TakeOffline, AskPaper,     TakePaper};

constexpr auto kReadAllSteps =
    join(kIdentificationAndStatus,
         std::array<Step, 8>{AskSet1, TakeSet1, AskSet2Printer, TakeSet2Printer, AskSet2Network,
                             TakeSet2Network, ReadDone, nullptr});
constexpr auto kReadSet1Steps =
    join(kIdentificationAndStatus, std::array<Step, 4>{AskSet1, TakeSet1, ReadDone, nullptr});
constexpr auto kReadSet2Steps = join(
    kIdentificationAndStatus, std::array<Step, 6>{AskSet2Printer, TakeSet2Printer, AskSet2Network,
                                                  TakeSet2Network, ReadDone, nullptr});

constexpr std::array<Step, 2> kWriteSet1Steps = {&PrinterSession::SendSet1, nullptr};
// The printer block, the pause between the blocks (whatever arrives then is dropped), the restart
// answer to the network block.
constexpr std::array<Step, 4> kWriteSet2Steps = {&PrinterSession::SendSet2Printer,
                                                 &PrinterSession::DropDuringBlockPause,
                                                 &PrinterSession::AwaitRestart, nullptr};
constexpr std::array<Step, 2> kFactorySet1Steps = {&PrinterSession::SendFactorySet1, nullptr};
constexpr std::array<Step, 3> kFactorySet2Steps = {&PrinterSession::SendFactorySet2,
                                                   &PrinterSession::AwaitRestart, nullptr};

// The service page's button asks for the maker before the model.
constexpr std::array<Step, 16> kReadInfoSteps = {
    AskMaker,        TakeMaker,        AskModel,  TakeModel,  AskFirmware, TakeFirmware,
    AskSerialNumber, TakeSerialNumber, AskDrawer, TakeDrawer, AskOffline,  TakeOffline,
    AskPaper,        TakePaper,        ReadDone,  nullptr};

} // namespace

const PrinterSession::StepTable PrinterSession::ReadAllSteps = kReadAllSteps.data();
const PrinterSession::StepTable PrinterSession::ReadSet1Steps = kReadSet1Steps.data();
const PrinterSession::StepTable PrinterSession::ReadSet2Steps = kReadSet2Steps.data();
const PrinterSession::StepTable PrinterSession::ReadInfoSteps = kReadInfoSteps.data();
const PrinterSession::StepTable PrinterSession::WriteSet1Steps = kWriteSet1Steps.data();
const PrinterSession::StepTable PrinterSession::WriteSet2Steps = kWriteSet2Steps.data();
const PrinterSession::StepTable PrinterSession::FactorySet1Steps = kFactorySet1Steps.data();
const PrinterSession::StepTable PrinterSession::FactorySet2Steps = kFactorySet2Steps.data();

// ---- the reads ---------------------------------------------------------------------------------

void PrinterSession::ReadDone() {
    sequencer_.EndExchange();
    sequencer_.StopCountdown();
    const std::optional<ParameterSet> written = std::exchange(readEndsWrite_, std::nullopt);
    notify(OnReadDone);
    if (written)
        notify(OnWriteDone, *written);
}

void PrinterSession::startRead(StepTable table) {
    sequencer_.ArmCountdown();
    sequencer_.StartSteps(table);
}

void PrinterSession::ReadAll() {
    startRead(ReadAllSteps);
}

void PrinterSession::ReadInfo() {
    // The service page's button does nothing without a link.
    if (IsOpen())
        startRead(ReadInfoSteps);
}

void PrinterSession::ReadSet1() {
    startRead(ReadSet1Steps);
}

void PrinterSession::ReadSet2() {
    startRead(ReadSet2Steps);
}
