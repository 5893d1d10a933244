// Parameter sets 1 and 2: reading them into the settings pages, writing edited sets back,
// restoring the factory sets, and the pauses that follow.
//
// Set 1 is stored and re-read a second later (Timer3). Set 2 travels in two blocks: the printer
// block, a one-second pause (Timer4) in which whatever arrives is dropped, then the network
// block followed by ESC B, after which the printer answers 1B 42 and restarts with its new
// connection values; Timer2 waits for the restart and then toggles the connection with those
// values.

#include <QComboBox>
#include <QLineEdit>
#include <QToolButton>
#include <QWidget>

#include "toolkit/core/Guard.h"

#include "configurator/Main.h"
#include "configurator/StringTable.h"
#include "configurator/settings/SettingsPages.h"
#include "toolkit/core/Messages.h"
#include "toolkit/core/StrToInt.h"

namespace {

constexpr int kSet1Row = 4;
constexpr int kSet2Row = 5;
constexpr int kRereadDelayMs = 1000;        // Timer3: the printer stores set 1 before we re-read
constexpr int kRereadRetryMs = 100;         // Timer3 again while another exchange still runs
constexpr int kBetweenBlocksMs = 1000;      // Timer4: the printer stores the printer block first
constexpr int kAfterRestartAnswerMs = 7000; // Timer2 once the printer has answered 1B 42

} // namespace

void TForm1::setUpParameterSets() {
    SettingsPageBoxes boxes;
    boxes.GroupBox2 = GroupBox2;
    boxes.GroupBox3 = GroupBox3;
    boxes.GroupBox4 = GroupBox4;
    boxes.GroupBox5 = GroupBox5;
    boxes.GroupBox6 = GroupBox6;
    boxes.GroupBox7 = GroupBox7;
    Pages = new TSettingsPages(
        boxes, [this] { return SelectedLinkKind().value_or(LinkKind::Serial); }, this);

    Timer2->OnTimer = [this](QObject*) { Timer2Timer(); };
    Timer3->OnTimer = [this](QObject*) { Timer3Timer(); };
    Timer4->OnTimer = [this](QObject*) { Timer4Timer(); };
    connect(SpeedButton3, &QToolButton::clicked, this, Guarded([this] { SpeedButton3Click(); }));
    connect(SpeedButton4, &QToolButton::clicked, this, Guarded([this] { SpeedButton4Click(); }));
    connect(SpeedButton5, &QToolButton::clicked, this, Guarded([this] { SpeedButton5Click(); }));
    connect(SpeedButton6, &QToolButton::clicked, this, Guarded([this] { SpeedButton6Click(); }));
}

template <std::size_t N> void TForm1::send(const std::array<quint8, N>& command) {
    SendToPrinter(command.data(), int(N));
}

// The first 256 bytes of a complete record reply; bytes beyond them are dropped with the reply.
RecordBytes TForm1::recordOfReply(const quint8* reply) {
    RecordBytes record;
    std::copy_n(reply, kRecordSize, record.begin());
    return record;
}

void TForm1::showOrigin(int row, bool userDefined) {
    setGridCell(1, row, LoadStr(userDefined ? text::kUserDefinedText : text::kFactoryText));
}

// ---- parameter set 1 ---------------------------------------------------------------------------

void TForm1::ShowSet1Reply(const quint8* reply, quint32) {
    showOrigin(kSet1Row, Pages->ShowSet1(recordOfReply(reply)));
    EnablePages();
}

void TForm1::WriteSet1() {
    sequencer_.AdvanceStep(); // the table's only entry: the exchange ends before the send
    send(writeSet1Command(Set1Record_));
}

void TForm1::FactorySet1() {
    send(factorySet1Command());
    sequencer_.StartSteps(ReadAllSteps);
}

void TForm1::SpeedButton3Click() {
    const Set1Collect collected = Pages->collectSet1();
    if (const Set1Failure* failure = std::get_if<Set1Failure>(&collected)) {
        ShowPage(failure->nodeIndex);
        ShowErrorBox(LoadStr(failure->stringId));
        failure->edit->setFocus();
        return;
    }
    Set1Record_ = std::get<RecordBytes>(collected);
    DisablePages();
    armSet1Reread();
    sequencer_.StartSteps(WriteSet1Steps);
}

void TForm1::SpeedButton4Click() {
    DisablePages();
    armSet1Reread();
    sequencer_.StartSteps(FactorySet1Steps);
}

void TForm1::armSet1Reread() {
    Timer3->SetInterval(kRereadDelayMs);
    Timer3->SetEnabled(true);
}

void TForm1::Timer3Timer() {
    Timer3->SetEnabled(false);
    if (!sequencer_.Idle()) {
        // The full read that follows a factory reset outlasts the pause at 9600 bit/s and
        // below; started on top of it, the re-read would take its replies in the wrong steps.
        Timer3->SetInterval(kRereadRetryMs);
        Timer3->SetEnabled(true);
        return;
    }
    sequencer_.StartSteps(ReadSet1Steps); // its first request arms the countdown
}

// ---- parameter set 2 ---------------------------------------------------------------------------

void TForm1::ShowSet2PrinterReply(const quint8* reply, quint32) {
    Set2Records_.printer = recordOfReply(reply);
    showOrigin(kSet2Row, Pages->ShowSet2Printer(Set2Records_.printer));
}

void TForm1::ShowSet2NetworkReply(const quint8* reply, quint32) {
    Set2Records_.network = recordOfReply(reply);
    Pages->ShowSet2Network(Set2Records_.network);
}

void TForm1::WriteSet2Printer() {
    sequencer_.AdvanceStep(); // the pause's own step takes whatever arrives meanwhile
    send(writeSet2PrinterCommand(Set2Records_.printer));
    Timer4->SetInterval(kBetweenBlocksMs);
    Timer4->SetEnabled(true);
}

void TForm1::DropDuringBlockPause() {
    // The printer answers nothing to the printer block: a byte now is line noise or a late
    // answer to something earlier. Kept, it would stand in front of the restart answer.
    sequencer_.SetReplyLength(0);
}

void TForm1::WriteSet2Network() {
    const auto command = writeSet2NetworkCommand(Set2Records_.network);
    sequencer_.AdvanceStep();     // AwaitRestart takes the answer
    sequencer_.SetReplyLength(0); // the answer is looked for in what follows this block only
    send(command);
    armReconnectPause(set2WritePauseMs(linkKindInUse(), lineSpeedInUse()));
}

void TForm1::FactorySet2() {
    sequencer_.AdvanceStep();
    send(factorySet2Command());
    armReconnectPause(set2FactoryPauseMs(linkKindInUse(), lineSpeedInUse()));
}

namespace {

void selectText(QComboBox* list, const char* text) {
    const int index = list->findText(QString::fromLatin1(text));
    if (index >= 0)
        list->setCurrentIndex(index);
}

} // namespace

void TForm1::armReconnectPause(int ms) {
    Timer2->SetInterval(ms);
    Timer2->SetEnabled(true);
}

void TForm1::AwaitRestart() {
    if (!isRestartAnswer(sequencer_.ReplyBuffer(), sequencer_.ReplyLength()))
        return;
    // The printer has stored the set and restarts now: from here it needs about seven seconds.
    // The pause starts over only where this changes its interval (over RS-232).
    Timer2->SetInterval(kAfterRestartAnswerMs);
    Timer2->SetEnabled(true);
    sequencer_.SetReplyLength(0);
    sequencer_.NextStep();
}

void TForm1::SpeedButton5Click() {
    Set2Records_ = Pages->collectSet2(); // a field that is no number ends the click here
    DisablePages();
    sequencer_.StartSteps(WriteSet2Steps);
}

void TForm1::SpeedButton6Click() {
    DisablePages();
    sequencer_.StartSteps(FactorySet2Steps);
}

void TForm1::Timer4Timer() {
    Timer4->SetEnabled(false);
    WriteSet2Network();
}

void TForm1::Timer2Timer() {
    Timer2->SetEnabled(false);
    ApplyConnectionChange();
}

void TForm1::ApplyConnectionChange() {
    sequencer_.StopCountdown();
    showNewLinkValues(decodeSet2PrinterRecord(Set2Records_.printer),
                      decodeSet2NetworkRecord(Set2Records_.network));
    // The printer now listens with its new values: a link still open at the old ones goes
    // first, then the link opens at the new ones, flow control included, and reads set 2 back.
    if (TransportIsOpen())
        ToggleConnection(ToggleMode::after_change);
    applyFlowControlChoice();
    ToggleConnection(ToggleMode::after_change);
}

void TForm1::showNewLinkValues(const Set2PrinterRecord& printer, const Set2NetworkRecord& network) {
    // A code the lists have no item for leaves the choice in use as it is.
    if (printer.speedCode >= 1 && printer.speedCode <= kSpeedItems.size())
        selectText(ComboBox3, kSpeedItems[printer.speedCode - 1]);
    if (printer.flowControl < kFlowControlItems.size())
        selectText(ComboBox6, kFlowControlItems[printer.flowControl]);
    const Octets ip = octetsOfAddress(network.ipAddress);
    Edit8->setText(QStringLiteral("%1.%2.%3.%4").arg(ip[0]).arg(ip[1]).arg(ip[2]).arg(ip[3]));
    Edit9->setText(QString::number(network.port));
}
