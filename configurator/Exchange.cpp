// The step tables of the configurator's exchanges and the step routines of identification and
// status. Request steps advance first and then send, so the reply goes to the following entry.

#include "configurator/Identification.h"
#include "configurator/Main.h"
#include "configurator/StringTable.h"

// ---- step tables -------------------------------------------------------------------------------

namespace {

using Step = TForm1::StepRoutine;

template <std::size_t N, std::size_t M>
constexpr std::array<Step, N + M> join(const std::array<Step, N>& head, const std::array<Step, M>& tail) {
    std::array<Step, N + M> table{};
    for (std::size_t i = 0; i < N; ++i)
        table[i] = head[i];
    for (std::size_t i = 0; i < M; ++i)
        table[N + i] = tail[i];
    return table;
}

// Every read exchange but the service page's begins with these fourteen steps.
constexpr std::array<Step, 14> kIdentificationAndStatus = {
    &TForm1::AskModel,    &TForm1::TakeModel,    &TForm1::AskMaker,        &TForm1::TakeMaker,
    &TForm1::AskFirmware, &TForm1::TakeFirmware, &TForm1::AskSerialNumber, &TForm1::TakeSerialNumber,
    &TForm1::AskDrawer,   &TForm1::TakeDrawer,   &TForm1::AskOffline,      &TForm1::TakeOffline,
    &TForm1::AskPaper,    &TForm1::TakePaper};

constexpr auto kReadAllSteps = join(
    kIdentificationAndStatus,
    std::array<Step, 8>{&TForm1::AskSet1, &TForm1::TakeSet1, &TForm1::AskSet2Printer,
                        &TForm1::TakeSet2Printer, &TForm1::AskSet2Network, &TForm1::TakeSet2Network,
                        &TForm1::ReadDone, nullptr});
constexpr auto kReadSet1Steps = join(
    kIdentificationAndStatus,
    std::array<Step, 4>{&TForm1::AskSet1, &TForm1::TakeSet1, &TForm1::ReadDone, nullptr});
constexpr auto kReadSet2Steps = join(
    kIdentificationAndStatus,
    std::array<Step, 6>{&TForm1::AskSet2Printer, &TForm1::TakeSet2Printer, &TForm1::AskSet2Network,
                        &TForm1::TakeSet2Network, &TForm1::ReadDone, nullptr});

constexpr std::array<Step, 2> kWriteSet1Steps = {&TForm1::WriteSet1, nullptr};
constexpr std::array<Step, 3> kWriteSet2Steps = {&TForm1::WriteSet2Printer, &TForm1::AwaitRestart, nullptr};
constexpr std::array<Step, 2> kFactorySet1Steps = {&TForm1::FactorySet1, nullptr};
constexpr std::array<Step, 3> kFactorySet2Steps = {&TForm1::FactorySet2, &TForm1::AwaitRestart, nullptr};

// The service page's button asks for the maker before the model.
constexpr std::array<Step, 16> kReadInfoSteps = {
    &TForm1::AskMaker,    &TForm1::TakeMaker,    &TForm1::AskModel,        &TForm1::TakeModel,
    &TForm1::AskFirmware, &TForm1::TakeFirmware, &TForm1::AskSerialNumber, &TForm1::TakeSerialNumber,
    &TForm1::AskDrawer,   &TForm1::TakeDrawer,   &TForm1::AskOffline,      &TForm1::TakeOffline,
    &TForm1::AskPaper,    &TForm1::TakePaper,    &TForm1::ReadDone,        nullptr};

} // namespace

const TForm1::StepTable TForm1::ReadAllSteps = kReadAllSteps.data();
const TForm1::StepTable TForm1::ReadSet1Steps = kReadSet1Steps.data();
const TForm1::StepTable TForm1::ReadSet2Steps = kReadSet2Steps.data();
const TForm1::StepTable TForm1::ReadInfoSteps = kReadInfoSteps.data();
const TForm1::StepTable TForm1::WriteSet1Steps = kWriteSet1Steps.data();
const TForm1::StepTable TForm1::WriteSet2Steps = kWriteSet2Steps.data();
const TForm1::StepTable TForm1::FactorySet1Steps = kFactorySet1Steps.data();
const TForm1::StepTable TForm1::FactorySet2Steps = kFactorySet2Steps.data();

// ---- identification ----------------------------------------------------------------------------

namespace {

constexpr int kModelRow = 0;
constexpr int kMakerRow = 1;
constexpr int kFirmwareRow = 2;
constexpr int kSerialNumberRow = 3;
constexpr quint32 kFirstStatusRow = 1; // status lines land in rows StatusRow + 7, i.e. 8..12
constexpr int kStatusRowOffset = 7;

} // namespace

void TForm1::AskModel() {
    sequencer_.AdvanceStep();
    SendToPrinter(printer::kAskModel.data(), printer::kCommandSize);
}

void TForm1::AskMaker() {
    sequencer_.AdvanceStep();
    SendToPrinter(printer::kAskMaker.data(), printer::kCommandSize);
}

void TForm1::AskFirmware() {
    sequencer_.AdvanceStep();
    SendToPrinter(printer::kAskFirmware.data(), printer::kCommandSize);
}

void TForm1::AskSerialNumber() {
    sequencer_.AdvanceStep();
    SendToPrinter(printer::kAskSerialNumber.data(), printer::kCommandSize);
}

void TForm1::TakeModel() { takeIdentification(kModelRow); }
void TForm1::TakeMaker() { takeIdentification(kMakerRow); }
void TForm1::TakeFirmware() { takeIdentification(kFirmwareRow); }
void TForm1::TakeSerialNumber() { takeIdentification(kSerialNumberRow); }

void TForm1::takeIdentification(int row) {
    const std::optional<QString> text =
        printer::takeIdentificationText(sequencer_.ReplyBuffer(), sequencer_.ReplyLength());
    if (!text)
        return; // the terminating 00 has not arrived yet
    setGridCell(1, row, *text);
    sequencer_.SetReplyLength(0);
    sequencer_.NextStep();
}

// ---- status ------------------------------------------------------------------------------------

void TForm1::AskDrawer() {
    StatusRow = kFirstStatusRow;
    sequencer_.AdvanceStep();
    SendToPrinter(printer::kAskDrawer.data(), printer::kCommandSize);
}

void TForm1::AskOffline() {
    sequencer_.AdvanceStep();
    SendToPrinter(printer::kAskOffline.data(), printer::kCommandSize);
}

void TForm1::AskPaper() {
    sequencer_.AdvanceStep();
    SendToPrinter(printer::kAskPaper.data(), printer::kCommandSize);
}

void TForm1::TakeDrawer() { takeStatus(printer::drawerStatusLines); }
void TForm1::TakeOffline() { takeStatus(printer::offlineStatusLines); }
void TForm1::TakePaper() { takeStatus(printer::paperStatusLines); }

template <typename Decode>
void TForm1::takeStatus(Decode decode) {
    if (sequencer_.ReplyLength() == 0)
        return;
    // Only the first byte counts; anything held with it is dropped with the reply length.
    for (const printer::StatusLine& line : decode(sequencer_.ReplyBuffer()[0])) {
        const int row = static_cast<int>(StatusRow) + kStatusRowOffset;
        setGridCell(0, row, LoadStr(line.labelId));
        setGridCell(1, row, LoadStr(line.valueId));
        ++StatusRow;
    }
    sequencer_.SetReplyLength(0);
    sequencer_.NextStep();
}

// ---- end of a read -----------------------------------------------------------------------------

void TForm1::ReadDone() {
    sequencer_.EndExchange();
    sequencer_.StopCountdown();
    EnablePages();
}

void TForm1::SpeedButton2Click() {
    if (!TransportIsOpen())
        return;
    sequencer_.ArmCountdown();
    sequencer_.StartSteps(ReadInfoSteps);
}
