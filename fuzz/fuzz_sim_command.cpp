// The emulator's side of the wire: whatever a host sends, on the serial line, over TCP or as
// datagrams, is split into commands and frames that lie within the bytes received, and the
// printer answers the same whether the bytes arrive at once or in pieces.
//
// Input: the first byte sets the size of the pieces (1..16 bytes) and the link; the rest is the
// stream.

#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzCheck.h"
#include "sim/Printer.h"
#include "sim/Protocol.h"

using namespace krvsim;

namespace {

using Stream = std::span<const std::uint8_t>;

// Walks a stream unit by unit, as the printer takes it: NeedMore takes nothing and ends the
// walk, Skip takes one byte, every other unit at least one byte and no more than there are.
template <typename Parse, typename Check> void walkStream(Stream stream, Parse parse, Check check) {
    while (!stream.empty()) {
        const auto unit = parse(stream);
        using Kind = decltype(unit.kind);
        if (unit.kind == Kind::NeedMore) {
            FUZZ_CHECK(unit.length == 0);
            return;
        }
        FUZZ_CHECK(unit.length >= 1 && unit.length <= stream.size());
        if (unit.kind == Kind::Skip)
            FUZZ_CHECK(unit.length == 1);
        check(unit, stream);
        stream = stream.subspan(unit.length);
    }
}

void checkCommand(const ParsedCommand& command, Stream) {
    if (command.kind == CommandKind::StoreRecord)
        FUZZ_CHECK(command.length == kSetupHeaderSize + kRecordSize);
    FUZZ_CHECK(!describeCommand(command).empty());
}

void checkFrame(const ParsedFrame& frame, Stream stream) {
    FUZZ_CHECK(frame.length <= stream.size());
    if (frame.kind == FrameKind::Block || frame.kind == FrameKind::End) {
        FUZZ_CHECK(frame.length == kBlockFrameSize);
        FUZZ_CHECK(frame.payload.size() == kBlockSize);
        FUZZ_CHECK(frame.payload.data() >= stream.data() &&
                   frame.payload.data() + frame.payload.size() <= stream.data() + frame.length);
    }
}

// Feeds the stream in pieces until the program reading it changes (a restart, the bootloader
// starting or ending): what the printer still had unread is thrown away there.
struct Fed {
    Bytes replies;
    PrinterState state;
};

Fed feed(LinkKind link, Stream stream, std::size_t piece) {
    PrinterCore printer;
    Fed fed;
    while (!stream.empty()) {
        const std::size_t length = std::min(piece, stream.size());
        const PrinterMode mode = printer.State().mode;
        const Outcome out = printer.Feed(link, stream.first(length));
        stream = stream.subspan(length);
        for (const Reply& reply : out.replies)
            fed.replies.insert(fed.replies.end(), reply.bytes.begin(), reply.bytes.end());
        if (out.restart || out.firmware || printer.State().mode != mode)
            break;
    }
    fed.state = printer.State();
    return fed;
}

void checkSplitFeed(LinkKind link, Stream stream, std::size_t piece) {
    const Fed whole = feed(link, stream, stream.size());
    const Fed pieces = feed(link, stream, piece);
    FUZZ_CHECK(whole.replies == pieces.replies);
    FUZZ_CHECK(whole.state.mode == pieces.state.mode);
    FUZZ_CHECK(whole.state.set1 == pieces.state.set1);
    FUZZ_CHECK(whole.state.set2Printer == pieces.state.set2Printer);
    FUZZ_CHECK(whole.state.set2Network == pieces.state.set2Network);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t piece = 1 + (data[0] & 0x0F);
    const LinkKind link = (data[0] & 0x10) ? LinkKind::Tcp : LinkKind::Serial;
    const Stream stream(data + 1, size - 1);
    walkStream(stream, parseCommand, checkCommand);
    walkStream(stream, parseBootFrame, checkFrame);
    checkFrame(parseBootDatagram(stream), stream);
    checkSplitFeed(link, stream, piece);
    return 0;
}
