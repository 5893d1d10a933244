// Parameter sets 1 and 2: writing them, restoring the factory sets, and the pauses that follow.
//
// Set 1 is stored and re-read a second later (the set-1 re-read pause). Set 2 travels in two
// blocks: the printer block, a one-second pause (the block pause) in which whatever arrives is
// dropped, then the network block followed by ESC B, after which the printer answers 1B 42 and
// restarts with its new connection values; the reconnect pause waits for the restart and then
// reconnects with those values.
//
// A block that did not leave whole (the line held off by flow control past the write's limit:
// the rest was dropped) ends the write at once. Sending the next block would leave the printer
// with half a change, or restart it with a set it never got.

#include <QLoggingCategory>

#include "session/PrinterSession.h"

Q_DECLARE_LOGGING_CATEGORY(lcLink)

namespace {

constexpr int kRereadDelayMs = 1000;   // the printer stores set 1 before we re-read
constexpr int kRereadRetryMs = 100;    // again, while another exchange still runs
constexpr int kBetweenBlocksMs = 1000; // the printer stores the printer block first
constexpr int kAfterRestartAnswerMs = kRestartSettleMs; // the reconnect pause after its 1B 42

} // namespace

// One block of a write: sent with the countdown and the reply limit armed, or, when it did not
// leave whole, the write ends here.
template <std::size_t N>
bool PrinterSession::sendBlock(const std::array<quint8, N>& command, ParameterSet set) {
    if (!sequencer_.SendToPrinter(command.data(), int(N))) {
        writeFailed(set);
        return false;
    }
    ++blocksLeftWhole_;
    return true;
}

void PrinterSession::writeFailed(ParameterSet set) {
    // No re-read, no second block, no countdown; and the link goes: a line that held a block
    // past its limit (or hung up) is no link to go on with, and the printer's queues may have it.
    stopExchange();
    releaseOpenLink(Queues::resume);
    notify(OnWriteFailed, set);
}

// ---- parameter set 1 ---------------------------------------------------------------------------

void PrinterSession::WriteSet1(const RecordBytes& record) {
    set1Record_ = record;
    blocksLeftWhole_ = 0;
    armSet1Reread();
    sequencer_.StartSteps(WriteSet1Steps);
}

void PrinterSession::FactorySet1() {
    blocksLeftWhole_ = 0;
    armSet1Reread();
    sequencer_.StartSteps(FactorySet1Steps);
}

void PrinterSession::SendSet1() {
    sequencer_.AdvanceStep(); // the table's only entry: the exchange ends before the send
    sendBlock(writeSet1Command(set1Record_), ParameterSet::set1);
}

void PrinterSession::SendFactorySet1() {
    if (sendBlock(factorySet1Command(), ParameterSet::set1))
        sequencer_.StartSteps(ReadAllSteps);
}

void PrinterSession::armSet1Reread() {
    set1RereadPause_.SetInterval(kRereadDelayMs);
    set1RereadPause_.SetEnabled(true);
}

void PrinterSession::set1RereadDue() {
    set1RereadPause_.SetEnabled(false);
    if (!sequencer_.Idle()) {
        // The full read that follows a factory reset outlasts the pause at 9600 bit/s and
        // below; started on top of it, the re-read would take its replies in the wrong steps.
        set1RereadPause_.SetInterval(kRereadRetryMs);
        set1RereadPause_.SetEnabled(true);
        return;
    }
    sequencer_.StartSteps(ReadSet1Steps); // its first request arms the countdown
    readEndsWrite_ = ParameterSet::set1;
}

// ---- parameter set 2 ---------------------------------------------------------------------------

void PrinterSession::WriteSet2(const Set2Records& records) {
    set2Records_ = records;
    blocksLeftWhole_ = 0;
    factoryRestored_ = false;
    sequencer_.StartSteps(WriteSet2Steps);
}

void PrinterSession::FactorySet2() {
    blocksLeftWhole_ = 0;
    factoryRestored_ = true;
    sequencer_.StartSteps(FactorySet2Steps);
}

void PrinterSession::SendSet2Printer() {
    sequencer_.AdvanceStep(); // the pause's own step takes whatever arrives meanwhile
    if (!sendBlock(writeSet2PrinterCommand(set2Records_.printer), ParameterSet::set2))
        return;
    blockPause_.SetInterval(kBetweenBlocksMs);
    blockPause_.SetEnabled(true);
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
    if (sendBlock(command, ParameterSet::set2))
        armReconnectPause(set2WritePauseMs(link_.kind, link_.serial.lineSpeed));
}

void PrinterSession::SendFactorySet2() {
    sequencer_.AdvanceStep();
    if (sendBlock(factorySet2Command(), ParameterSet::set2))
        armReconnectPause(set2FactoryPauseMs(link_.kind, link_.serial.lineSpeed));
}

void PrinterSession::armReconnectPause(int ms) {
    reconnectPause_.SetInterval(ms);
    reconnectPause_.SetEnabled(true);
    notify(OnReconnectPending);
}

bool PrinterSession::ReconnectPending() const {
    return reconnectPause_.Enabled();
}

bool PrinterSession::ExchangeRunning() const {
    return !sequencer_.Idle();
}

bool PrinterSession::Idle() const {
    return sequencer_.Idle() && !replyCountdown_.Enabled() && !set1RereadPause_.Enabled() &&
           !blockPause_.Enabled() && !reconnectPause_.Enabled() && !search_;
}

// A pending reconnect is given up with OnReconnectCancelled; a search underway ends quietly (the
// user takes the link elsewhere, and OnReconnecting has told where the printer was looked for).
void PrinterSession::cancelReconnect() {
    const bool pending = reconnectPause_.Enabled();
    reconnectPause_.SetEnabled(false);
    reconnectRetry_.SetEnabled(false);
    const bool searching = search_.has_value();
    search_.reset();
    if (!pending && !searching)
        return;
    if (!linkHeld_)
        queues_.Resume(); // the port was closed by the printer's silence: let go for good
    if (pending)
        notify(OnReconnectCancelled);
}

void PrinterSession::AwaitRestart() {
    if (!isRestartAnswer(sequencer_.ReplyBuffer(), sequencer_.ReplyLength()))
        return;
    // The printer has stored the set and restarts now: from here it needs about seven seconds.
    // The pause starts over only where this changes its interval (over RS-232).
    reconnectPause_.SetInterval(kAfterRestartAnswerMs);
    reconnectPause_.SetEnabled(true);
    sequencer_.SetReplyLength(0);
    sequencer_.NextStep();
}

// ---- the reconnect at the new link values ------------------------------------------------------

PrinterSession::SerialLink PrinterSession::SerialLinkOfRecord(const SerialLink& now,
                                                              const Set2PrinterRecord& printer) {
    // A code the lists have no item for leaves the value in use as it is.
    SerialLink link = now;
    if (printer.speedCode >= 1 && printer.speedCode <= kSpeedItems.size())
        link.lineSpeed = QByteArray(kSpeedItems[printer.speedCode - 1]).toInt();
    if (const std::optional<FlowControl> flow = flowControlOfCode(printer.flowControl))
        link.flow = *flow;
    return link;
}

PrinterSession::TcpLink PrinterSession::TcpLinkOfRecord(const TcpLink& now,
                                                        const Set2NetworkRecord& network) {
    TcpLink link = now;
    link.host = dottedAddress(octetsOfAddress(network.ipAddress));
    link.port = QString::number(network.port);
    return link;
}

PrinterSession::TcpLink PrinterSession::reconnectTarget() const {
    // The user may reach the printer by a host name or through a forwarded port: as long as the
    // change left the printer's address and port as they were read, that is still the way to it.
    const Set2NetworkRecord now = decodeSet2NetworkRecord(set2Records_.network);
    if (now.ipAddress == networkAsRead_.ipAddress && now.port == networkAsRead_.port)
        return link_.tcp;
    return TcpLinkOfRecord(link_.tcp, now);
}

// Where the printer listens after the change, by the records: its serial values on the device in
// use, and its TCP address and port (over TCP the way the user reaches it, see reconnectTarget).
PrinterSession::SerialLink PrinterSession::serialLinkAfterChange() const {
    return SerialLinkOfRecord(link_.serial, decodeSet2PrinterRecord(set2Records_.printer));
}

PrinterSession::TcpLink PrinterSession::tcpLinkAfterChange() const {
    if (link_.kind == LinkKind::Tcp)
        return reconnectTarget();
    return TcpLinkOfRecord(link_.tcp, decodeSet2NetworkRecord(set2Records_.network));
}

void PrinterSession::reconnectAtNewValues() {
    reconnectPause_.SetEnabled(false);
    sequencer_.StopCountdown();
    // The links the search tries by turns: the printer's new values, and after a factory restore
    // the factory ones (when they differ) on the same device.
    ReconnectSearch search;
    const OpenLink changed{link_.kind, serialLinkAfterChange(), tcpLinkAfterChange()};
    search.links.push_back(changed);
    if (factoryRestored_) {
        const OpenLink factory{link_.kind, factorySerialLink(link_.serial.device),
                               factoryTcpLink()};
        const bool differs =
            link_.kind == LinkKind::Serial
                ? factory.serial.lineSpeed != changed.serial.lineSpeed ||
                      factory.serial.flow != changed.serial.flow
                : factory.tcp.host != changed.tcp.host || factory.tcp.port != changed.tcp.port;
        if (differs)
            search.links.push_back(factory);
    }
    search.ends = QDeadlineTimer(kReconnectSearchMs);
    search_ = std::move(search);
    tryReconnect();
}

// One try: the printer now listens with the values of the link tried: a link still open at the
// old ones goes first (its port's queues stay paused), then the link opens at these and reads
// set 2 back.
void PrinterSession::tryReconnect() {
    if (!search_)
        return;
    const OpenLink link = search_->links[search_->trying];
    stopExchange();
    releaseOpenLink(Queues::keep_paused);
    notify(OnReconnecting, link.serial, link.tcp);
    link_.serial = link.serial;
    link_.tcp = link.tcp;
    readEndsWrite_ = ParameterSet::set2;
    if (link.kind == LinkKind::Tcp) {
        reconnectConnecting_ = true; // a failed connect is the reconnect's failure
        openTcpLink(link.tcp, FirstRead::set2);
        return;
    }
    // A port that will not open is no printer restarting: the search ends here.
    if (!openSerialLink(link.serial, FirstRead::set2))
        reconnectFailed(lastOpenFailure_.reason);
}

// A try found no printer (its read died, or over TCP its connect failed): the next one follows
// after a pause while the search lasts. Over RS-232 the links are tried by turns; over TCP the
// next link is tried only when the connect failed (the host is gone), else the same again.
// False when the search is over (the caller tells the failure).
bool PrinterSession::retryReconnect(bool connectFailed) {
    if (!search_ || search_->ends.remainingTime() < kReconnectRetryGapMs)
        return false;
    if (link_.kind == LinkKind::Serial || connectFailed)
        search_->trying = (search_->trying + 1) % search_->links.size();
    qCDebug(lcLink) << "no printer yet: the reconnect tries again in" << kReconnectRetryGapMs
                    << "ms";
    reconnectRetry_.SetInterval(kReconnectRetryGapMs);
    reconnectRetry_.SetEnabled(true);
    return true;
}

// The reconnect did not open: the event carries why and where the printer now listens, as the
// change left it (the first link the search tried).
void PrinterSession::reconnectFailed(const QString& reason) {
    const OpenLink where = search_ ? search_->links.front() : link_;
    readEndsWrite_.reset();
    search_.reset();
    queues_.Resume();
    notify(OnReconnectFailed, reason, where.serial, where.tcp);
}

QString linkValuesText(const PrinterSession::SerialLink& serial,
                       const PrinterSession::TcpLink& tcp) {
    const QString line = QStringLiteral("%1 bit/s, %2")
                             .arg(serial.lineSpeed)
                             .arg(QLatin1StringView(flowControlItem(serial.flow)));
    // A printer reached over its serial port may not have told its address: no empty one.
    if (tcp.host.isEmpty())
        return line;
    return QStringLiteral("%1; %2:%3").arg(line, tcp.host, tcp.port);
}

PrinterSession::SerialLink factorySerialLink(const QString& device) {
    return PrinterSession::SerialLinkOfRecord({device}, set2PrinterFactoryDisplay());
}

PrinterSession::TcpLink factoryTcpLink() {
    return PrinterSession::TcpLinkOfRecord({}, set2NetworkDefaults());
}
