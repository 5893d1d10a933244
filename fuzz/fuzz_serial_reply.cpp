// The serial flash link's reply buffer, fed the line's chunks of any size as the port hands them
// over. Its rules: it never holds more than its capacity (the caller keeps the rest queued), a
// reply is handed out as soon as it holds kReplyMinBytes and never shorter, and the replies and
// what stays held are exactly the bytes it took, in their order.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "flash/BootProtocol.h"
#include "flash/SerialFlashLink.h"
#include "fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    krvload::TSerialReplyBuffer buffer;
    QByteArray held; // what the buffer should hold now
    std::size_t at = 0;
    while (at < size) {
        // Each chunk: one byte of length (times 5, so that the capacity can be reached), then
        // its bytes; a length byte of 255 clears the buffer as a new procedure does.
        const std::uint8_t op = data[at++];
        if (op == 255) {
            buffer.Clear();
            held.clear();
            continue;
        }
        const std::size_t length = std::min<std::size_t>(std::size_t(op) * 5, size - at);
        const char* chunk = reinterpret_cast<const char*>(data + at);
        at += length;
        const int room = buffer.Room();
        FUZZ_CHECK(room == krvload::TSerialReplyBuffer::kCapacityBytes - held.size());
        const std::optional<QByteArray> reply = buffer.Take(chunk, int(length));
        held.append(chunk, std::min<qsizetype>(qsizetype(length), room));
        if (reply) {
            FUZZ_CHECK(*reply == held);
            FUZZ_CHECK(reply->size() >= krvload::kReplyMinBytes);
            held.clear();
        } else {
            FUZZ_CHECK(held.size() < krvload::kReplyMinBytes);
        }
    }
    return 0;
}
