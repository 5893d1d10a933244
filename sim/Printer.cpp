#include "sim/Printer.h"

#include <algorithm>

namespace krvsim {

namespace {

constexpr std::uint8_t kGarbageByte = '?';   // none of the replies a host waits for starts with it
constexpr std::uint8_t kEndFrameFill = 0xFF; // every byte of the end frame's data field

// takeCommand compares against these three; any other argument gets the serial number, which is
// why that one has no constant here.
constexpr std::uint8_t kIdentifyFirmware = 0x41;
constexpr std::uint8_t kIdentifyMaker = 0x42;
constexpr std::uint8_t kIdentifyModel = 0x43;

std::string prefix(LinkKind link) {
    return std::string(linkName(link)) + " ";
}

// Drops `count` bytes from the front of the pending buffer.
void consume(Bytes& pending, std::size_t count) {
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(count));
}

// Writes nothing for a count of zero, so callers need not test first.
void logSkipped(LinkKind link, std::size_t skipped, Outcome& out) {
    if (skipped)
        out.log.push_back(prefix(link) + "<- " + std::to_string(skipped) +
                          " unknown byte(s) skipped");
}

// Takes whole units (commands or frames) off the front of a link's byte stream while `parse`
// finds one and hands each, in a buffer of its own, to `take`. Bytes that start no unit are
// skipped and logged as one line. `take` returns false when the program reading the stream
// changed (a restart, the bootloader starting or ending): the rest is then not for this parser.
template <typename Parse, typename Take>
void takeStream(LinkKind link, Bytes& pending, Outcome& out, Parse parse, Take take) {
    // Counts a run of skipped bytes, so that noise gives one log line instead of one per byte.
    std::size_t skipped = 0;
    while (!pending.empty()) {
        const auto unit = parse(std::span<const std::uint8_t>(pending));
        using Kind = decltype(unit.kind);
        // The incomplete unit stays at the front of pending, and the next Feed appends the bytes
        // that finish it.
        if (unit.kind == Kind::NeedMore)
            break;
        if (unit.kind == Kind::Skip) {
            // Dropping a single byte and parsing again finds a unit that starts at the very next
            // position.
            consume(pending, 1);
            ++skipped;
            continue;
        }
        // Logged before the unit is handled, so that the log keeps the order of the stream.
        logSkipped(link, skipped, out);
        skipped = 0;
        // The unit is copied and removed before take runs, because take may clear the pending
        // buffers: a reference into them would dangle, and a later consume would erase from an
        // empty buffer. parse must report a length above zero here, or the loop would not advance.
        const Bytes bytes(pending.begin(),
                          pending.begin() + static_cast<std::ptrdiff_t>(unit.length));
        consume(pending, unit.length);
        if (!take(bytes))
            return;
    }
    logSkipped(link, skipped, out);
}

} // namespace

const char* linkName(LinkKind link) {
    switch (link) {
    case LinkKind::Serial:
        return "serial";
    case LinkKind::Tcp:
        return "tcp";
    case LinkKind::Udp:
        return "udp";
    }
    return "?";
}

// Accepts chunks cut anywhere. While the bootloader runs, only its own link is heard; after a boot
// request over TCP that link is UDP, so TCP bytes are dropped here instead of piling up in the
// buffer.
Outcome PrinterCore::Feed(LinkKind link, std::span<const std::uint8_t> bytes) {
    Outcome out;
    // The enum value is the index, so LinkKind and the size of pending_ have to change together.
    Bytes& pending = pending_[static_cast<int>(link)];
    if (state_.mode == PrinterMode::Bootloader && link != state_.bootLink) {
        out.log.push_back(prefix(link) + "<- " + std::to_string(bytes.size()) +
                          " byte(s) while the bootloader runs: dropped");
        return out;
    }
    pending.insert(pending.end(), bytes.begin(), bytes.end());
    if (state_.mode == PrinterMode::Bootloader)
        feedBootloader(link, out);
    else
        feedFirmware(link, out);
    return out;
}

// A datagram is judged by itself and never joined with pending bytes, so a frame split over two
// datagrams is not put together.
Outcome PrinterCore::FeedDatagram(std::span<const std::uint8_t> datagram) {
    Outcome out;
    if (state_.mode != PrinterMode::Bootloader || state_.bootLink != LinkKind::Udp) {
        out.log.push_back("udp <- " + std::to_string(datagram.size()) +
                          "-byte datagram while the bootloader is not running: dropped");
        return out;
    }
    const ParsedFrame frame = parseBootDatagram(datagram);
    if (frame.kind == FrameKind::Skip) {
        out.log.push_back("udp <- " + std::to_string(datagram.size()) +
                          "-byte datagram that is no frame: ignored");
        return out;
    }
    takeFrame(LinkKind::Udp, frame, out);
    return out;
}

void PrinterCore::feedFirmware(LinkKind link, Outcome& out) {
    takeStream(link, pending_[static_cast<int>(link)], out, parseCommand, [&](const Bytes& bytes) {
        // takeStream hands on the bytes alone, so they are parsed again here to get the command's
        // fields.
        takeCommand(link, parseCommand(bytes), bytes, out);
        if (!out.restart && state_.mode == PrinterMode::Firmware)
            return true;
        // A restart, or the start of the bootloader, throws away what the firmware had not
        // taken yet: the new program starts with an empty receive buffer.
        for (Bytes& p : pending_)
            p.clear();
        return false;
    });
}

void PrinterCore::takeCommand(LinkKind link, const ParsedCommand& command,
                              std::span<const std::uint8_t> bytes, Outcome& out) {
    // Commands that change nothing are counted too, since the silence fault in reply() compares
    // against this number. A command past the limit still takes effect; just its answer is
    // missing.
    ++commandsTaken_;
    out.log.push_back(prefix(link) + "<- " + describeCommand(command));
    // The flag is read and cleared for each command, so it reaches only the one directly after a
    // set-2 change. Store set 2, then ESC B: restart. Store set 2, a status request, then ESC B:
    // the bootloader starts. Skipped unknown bytes do not get here and leave the flag alone.
    const bool set2WasChanged = set2JustChanged_;
    set2JustChanged_ = false;
    switch (command.kind) {
    case CommandKind::Identify: {
        const std::string& text = command.arg == kIdentifyFirmware ? state_.firmware
                                  : command.arg == kIdentifyMaker  ? state_.maker
                                  : command.arg == kIdentifyModel  ? state_.model
                                                                   : state_.serialNumber;
        reply(link, identificationReply(text), true, out);
        break;
    }
    case CommandKind::Status:
        reply(link, Bytes{statusByte(command.arg, state_.status)}, true, out);
        break;
    case CommandKind::SendRecord: {
        const Record* record = recordOf(command.arg);
        reply(link, Bytes(record->begin(), record->end()), true, out);
        break;
    }
    case CommandKind::StoreRecord:
        // subspan requires the unit to hold at least kSetupHeaderSize + kRecordSize bytes.
        storeRecord(command.arg, bytes.subspan(kSetupHeaderSize, kRecordSize));
        out.recordsChanged = true;
        // Either half of set 2, printer or network, arms the restart; set 1 takes effect without
        // one.
        set2JustChanged_ = command.arg != kLetterSet1;
        break;
    case CommandKind::FactorySet1:
        if (faults_.ignoreFactory) {
            out.log.push_back("factory set 1 not taken (fault)");
            break;
        }
        state_.set1 = factorySet1();
        out.recordsChanged = true;
        break;
    case CommandKind::FactorySet2:
        set2JustChanged_ = true; // the restart follows even when the set stays (the fault)
        if (faults_.ignoreFactory) {
            out.log.push_back("factory set 2 not taken (fault)");
            break;
        }
        state_.set2Printer = factorySet2Printer();
        state_.set2Network = factoryNetwork_;
        out.recordsChanged = true;
        break;
    case CommandKind::BootRequest:
        if (!set2WasChanged) {
            enterBootloader(link, out);
            break;
        }
        // The firmware acknowledges the change, then restarts with the stored values.
        if (faults_.noRestartAnswer)
            out.log.push_back("restarts without answering 1B 42 (fault)");
        else
            reply(link, restartAnswer(), true, out);
        restart(out);
        break;
    // These still cost a count and, by the clearing above, cancel a pending restart.
    case CommandKind::Initialize:
    case CommandKind::Ignored:
    case CommandKind::NeedMore:
    case CommandKind::Skip:
        break;
    }
}

void PrinterCore::restart(Outcome& out) {
    // An unknown stored code is logged and the running one kept. The log line below dereferences
    // speedOfCode(state_.speedCode), so that field must always hold a known code.
    const std::uint32_t code = readField(state_.set2Printer, kSet2SpeedCodeOffset);
    if (speedOfCode(code))
        state_.speedCode = code;
    else
        out.log.push_back("stored speed code " + std::to_string(code) +
                          " is no known speed: the serial line keeps its speed");
    ++state_.restarts;
    out.restart = RestartValues{state_.speedCode, readField(state_.set2Network, kNetworkIpOffset),
                                readField(state_.set2Network, kNetworkPortOffset)};
    out.log.push_back("restart: serial " + std::to_string(*speedOfCode(state_.speedCode)) +
                      " bit/s, tcp " + formatIpv4(out.restart->ipAddress) + ":" +
                      std::to_string(out.restart->tcpPort));
}

// Any letter other than the two named means the network half; recordOf has to keep the same
// mapping, or a record would be read back from another place than it was stored. The copy takes
// its length from record, which must not exceed a Record.
void PrinterCore::storeRecord(std::uint8_t letter, std::span<const std::uint8_t> record) {
    Record& target = letter == kLetterSet1          ? state_.set1
                     : letter == kLetterSet2Printer ? state_.set2Printer
                                                    : state_.set2Network;
    std::copy(record.begin(), record.end(), target.begin());
}

const Record* PrinterCore::recordOf(std::uint8_t letter) const {
    return letter == kLetterSet1          ? &state_.set1
           : letter == kLetterSet2Printer ? &state_.set2Printer
                                          : &state_.set2Network;
}

void PrinterCore::enterBootloader(LinkKind link, Outcome& out) {
    state_.mode = PrinterMode::Bootloader;
    // A boot request over TCP moves the transfer to UDP, greeting included; a serial one stays on
    // the serial line.
    state_.bootLink = link == LinkKind::Tcp ? LinkKind::Udp : link;
    state_.programmedBlocks.clear();
    // Frames are counted afresh for each bootloader run, while the command and reply counts carry
    // on.
    blocksTaken_ = 0;
    out.log.push_back(std::string("bootloader started on ") + linkName(state_.bootLink));
    // The greeting answers a firmware command, so the limit on answered commands applies to it;
    // later bootloader replies pass false and escape that limit.
    reply(state_.bootLink, greeting(), true, out);
}

void PrinterCore::feedBootloader(LinkKind link, Outcome& out) {
    // The end frame restarts the firmware, which clears the pending bytes itself.
    takeStream(link, pending_[static_cast<int>(link)], out, parseBootFrame,
               [&](const Bytes& bytes) {
                   takeFrame(link, parseBootFrame(bytes), out);
                   return state_.mode == PrinterMode::Bootloader;
               });
}

void PrinterCore::takeFrame(LinkKind link, const ParsedFrame& frame, Outcome& out) {
    if (frame.kind == FrameKind::BootRequest) {
        // The bootloader greets once, when it starts; ESC B is a firmware command, and a
        // bootloader that is already running takes it for bytes that start no frame.
        if (!faults_.greetOnBootRequest) {
            out.log.push_back(prefix(link) + "<- ESC B while the bootloader runs: ignored");
            return;
        }
        out.log.push_back(prefix(link) + "<- ESC B (fault: the bootloader greets again)");
        state_.programmedBlocks.clear();
        reply(link, greeting(), false, out);
        return;
    }
    ++blocksTaken_;
    const bool end = frame.kind == FrameKind::End;
    out.log.push_back(
        prefix(link) + "<- " +
        (end ? std::string("end frame") : "block frame " + std::to_string(frame.block)));
    if (faults_.silenceAfterBlocks >= 0 && blocksTaken_ > faults_.silenceAfterBlocks) {
        out.log.push_back(prefix(link) + "-> nothing (silent after " +
                          std::to_string(faults_.silenceAfterBlocks) + " frames)");
        return;
    }
    if (end) {
        // The end frame's data field is 274 × FF; a frame that only looks like one (its data
        // zeroed, or cut and filled with something else) is no command to restart.
        if (std::any_of(frame.payload.begin(), frame.payload.end(),
                        [](std::uint8_t byte) { return byte != kEndFrameFill; })) {
            out.log.push_back(prefix(link) + "<- end frame whose data is not 274 x FF: refused");
            reply(link, errorReply(kEndFrameBlockNumber), false, out);
            return;
        }
        finishFirmware(out);
        return;
    }
    if (faults_.errorAtBlock == frame.block) {
        reply(link, errorReply(frame.block), false, out);
        return;
    }
    const bool greetsNow =
        faults_.greetingEveryBlocks > 0 && blocksTaken_ % faults_.greetingEveryBlocks == 0;
    if ((faults_.greetingAtBlock == frame.block && !greetedAgain_) || greetsNow) {
        greetedAgain_ = greetedAgain_ || faults_.greetingAtBlock == frame.block;
        out.log.push_back("bootloader restarts (fault: greeting at block " +
                          std::to_string(frame.block) + ")");
        state_.programmedBlocks.clear();
        reply(link, greeting(), false, out, kBootloaderRestartMs);
        return;
    }
    state_.programmedBlocks[frame.block] = Bytes(frame.payload.begin(), frame.payload.end());
    reply(link, acknowledgement(frame.block), false, out);
}

void PrinterCore::finishFirmware(Outcome& out) {
    // Blocks in block-number order; a block that never came stays erased flash (all FF).
    Bytes image;
    if (!state_.programmedBlocks.empty()) {
        // The highest block number sets the size: with blocks 0 and 2 the count is 3, and the
        // middle third stays FF. The empty map is excluded above because rbegin() has nothing to
        // refer to there.
        const std::size_t count = std::size_t{state_.programmedBlocks.rbegin()->first} + 1;
        image.assign(count * kBlockSize, 0xFF);
        for (const auto& [block, payload] : state_.programmedBlocks)
            std::copy(payload.begin(), payload.end(),
                      image.begin() + static_cast<std::ptrdiff_t>(block * kBlockSize));
    }
    out.log.push_back("firmware programmed: " + std::to_string(state_.programmedBlocks.size()) +
                      " block(s); the printer restarts");
    // The state keeps a copy. The image is needed again for the version text, so it is moved into
    // the outcome as the last step.
    state_.lastFirmware = image;
    state_.programmedBlocks.clear();
    state_.mode = PrinterMode::Firmware;
    ++state_.firmwareUpdates;
    // The printer leaves its bootloader as after switching on: the new firmware reports its own
    // version and comes up with the stored connection values (the TCP connection is dropped).
    state_.firmware = firmwareVersionOf(image);
    out.log.push_back("firmware " + state_.firmware + " starts");
    restart(out);
    // Bytes that followed the end frame were meant for the bootloader. The firmware starts without
    // them, and takeStream stops because the mode has changed.
    for (Bytes& p : pending_)
        p.clear();
    out.firmware = std::move(image);
}

void PrinterCore::reply(LinkKind link, Bytes bytes, bool commandReply, Outcome& out, int delayMs) {
    if (commandReply && faults_.silenceAfterCommands >= 0 &&
        commandsTaken_ > faults_.silenceAfterCommands) {
        out.log.push_back(prefix(link) + "-> nothing (silent after " +
                          std::to_string(faults_.silenceAfterCommands) + " commands)");
        return;
    }
    ++repliesMade_;
    if (faults_.garbageReply == repliesMade_) {
        bytes.assign(bytes.size(), kGarbageByte);
        out.log.push_back(prefix(link) + "-> garbage instead of reply " +
                          std::to_string(repliesMade_));
    }
    out.log.push_back(prefix(link) + "-> " + hexBytes(bytes) +
                      (delayMs > 0 ? " (in " + std::to_string(delayMs) + " ms)" : ""));
    out.replies.push_back(Reply{link, std::move(bytes), delayMs});
}

} // namespace krvsim
