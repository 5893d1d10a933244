// Parameter sets 1 and 2: writing them, restoring the factory sets, and the pauses that follow.
//
// Set 1 is stored and re-read a second later (Timer3). Set 2 travels in two blocks: the printer
// block, a one-second pause (Timer4) in which whatever arrives is dropped, then the network
// block followed by ESC B, after which the printer answers 1B 42 and restarts with its new
// connection values; Timer2 waits for the restart and then reconnects with those values.

#include "session/PrinterSession.h"

namespace {

constexpr int kRereadDelayMs = 1000;   // Timer3: the printer stores set 1 before we re-read
constexpr int kRereadRetryMs = 100;    // Timer3 again while another exchange still runs
constexpr int kBetweenBlocksMs = 1000; // Timer4: the printer stores the printer block first
constexpr int kAfterRestartAnswerMs = kRestartSettleMs; // Timer2 once the printer answered 1B 42

} // namespace

template <std::size_t N> void PrinterSession::send(const std::array<quint8, N>& command) {
    sequencer_.SendToPrinter(command.data(), int(N));
}

// ---- parameter set 1 ---------------------------------------------------------------------------

void PrinterSession::WriteSet1(const RecordBytes& record) {
    set1Record_ = record;
    armSet1Reread();
    sequencer_.StartSteps(WriteSet1Steps);
}

void PrinterSession::FactorySet1() {
    armSet1Reread();
    sequencer_.StartSteps(FactorySet1Steps);
}

void PrinterSession::SendSet1() {
    sequencer_.AdvanceStep(); // the table's only entry: the exchange ends before the send
    send(writeSet1Command(set1Record_));
}

void PrinterSession::SendFactorySet1() {
    send(factorySet1Command());
    sequencer_.StartSteps(ReadAllSteps);
}

void PrinterSession::armSet1Reread() {
    Timer3->SetInterval(kRereadDelayMs);
    Timer3->SetEnabled(true);
}

void PrinterSession::set1RereadDue() {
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

void PrinterSession::WriteSet2(const Set2Records& records) {
    set2Records_ = records;
    sequencer_.StartSteps(WriteSet2Steps);
}

void PrinterSession::FactorySet2() {
    sequencer_.StartSteps(FactorySet2Steps);
}

void PrinterSession::SendSet2Printer() {
    sequencer_.AdvanceStep(); // the pause's own step takes whatever arrives meanwhile
    send(writeSet2PrinterCommand(set2Records_.printer));
    Timer4->SetInterval(kBetweenBlocksMs);
    Timer4->SetEnabled(true);
}

void PrinterSession::DropDuringBlockPause() {
    // The printer answers nothing to the printer block: a byte now is line noise or a late
    // answer to something earlier. Kept, it would stand in front of the restart answer.
    sequencer_.SetReplyLength(0);
}

void PrinterSession::SendSet2Network() {
    const auto command = writeSet2NetworkCommand(set2Records_.network);
    sequencer_.AdvanceStep();     // AwaitRestart takes the answer
    sequencer_.SetReplyLength(0); // the answer is looked for in what follows this block only
    send(command);
    armReconnectPause(set2WritePauseMs(linkKindInUse(), lineSpeedInUse()));
}

void PrinterSession::SendFactorySet2() {
    sequencer_.AdvanceStep();
    send(factorySet2Command());
    armReconnectPause(set2FactoryPauseMs(linkKindInUse(), lineSpeedInUse()));
}

void PrinterSession::armReconnectPause(int ms) {
    Timer2->SetInterval(ms);
    Timer2->SetEnabled(true);
}

void PrinterSession::AwaitRestart() {
    if (!isRestartAnswer(sequencer_.ReplyBuffer(), sequencer_.ReplyLength()))
        return;
    // The printer has stored the set and restarts now: from here it needs about seven seconds.
    // The pause starts over only where this changes its interval (over RS-232).
    Timer2->SetInterval(kAfterRestartAnswerMs);
    Timer2->SetEnabled(true);
    sequencer_.SetReplyLength(0);
    sequencer_.NextStep();
}

// ---- the reconnect at the new link values ------------------------------------------------------

PrinterSession::SerialLink PrinterSession::serialLinkOfRecord(const SerialLink& now,
                                                              const Set2PrinterRecord& printer) {
    // A code the lists have no item for leaves the value in use as it is.
    SerialLink link = now;
    if (printer.speedCode >= 1 && printer.speedCode <= kSpeedItems.size())
        link.lineSpeed = QByteArray(kSpeedItems[printer.speedCode - 1]).toInt();
    if (printer.flowControl < kFlowControlItems.size())
        link.flow = FlowControl(printer.flowControl);
    return link;
}

PrinterSession::TcpLink PrinterSession::tcpLinkOfRecord(const TcpLink& now,
                                                        const Set2NetworkRecord& network) {
    TcpLink link = now;
    const Octets ip = octetsOfAddress(network.ipAddress);
    link.host = QStringLiteral("%1.%2.%3.%4").arg(ip[0]).arg(ip[1]).arg(ip[2]).arg(ip[3]);
    link.port = QString::number(network.port);
    return link;
}

void PrinterSession::reconnectAtNewValues() {
    Timer2->SetEnabled(false);
    sequencer_.StopCountdown();
    lastSerial_ = serialLinkOfRecord(lastSerial_, decodeSet2PrinterRecord(set2Records_.printer));
    lastTcp_ = tcpLinkOfRecord(lastTcp_, decodeSet2NetworkRecord(set2Records_.network));
    // The printer now listens with its new values: a link still open at the old ones goes
    // first, then the link opens at the new ones and reads set 2 back.
    stopExchange();
    releaseOpenLink();
    notify(OnReconnecting, lastSerial_, lastTcp_);
    if (lastKind_ == LinkKind::Tcp) {
        OpenTcp(lastTcp_, FirstRead::set2);
        return;
    }
    if (!OpenSerial(lastSerial_, FirstRead::set2))
        notify(OnReconnectFailed, lastOpenFailure_.reason);
}
