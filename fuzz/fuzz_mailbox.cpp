// Datagrams from the network, as the Ethernet flash's listener hands them to the flashing
// thread: any size, any order of put, drop and take. What is taken is the last datagram put
// (cut to the mailbox's capacity), once, except that a copy of the datagram taken last does not
// replace one still pending; a drop empties what is pending (a take then gives no bytes, so a
// reply that came outside a procedure is never acted on), a clear leaves nothing pending.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "flash/BootChannel.h"
#include "fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    krvload::TDatagramMailbox mailbox;
    std::optional<QByteArray> expected;
    QByteArray lastTaken;
    // Each operation is one byte: its low two bits say which, the rest a datagram's length.
    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t op = data[at++];
        switch (op & 3) {
        case 0: {
            const std::size_t wanted = std::size_t(op >> 2) * 40; // up to 2520 bytes
            const std::size_t length = std::min(wanted, size - at);
            const QByteArrayView datagram(reinterpret_cast<const char*>(data + at),
                                          qsizetype(length));
            at += length;
            mailbox.Put(datagram);
            const QByteArray kept =
                datagram
                    .first(std::min<qsizetype>(datagram.size(),
                                               krvload::TDatagramMailbox::kCapacityBytes))
                    .toByteArray();
            if (!expected || kept != lastTaken)
                expected = kept;
            break;
        }
        case 1:
            mailbox.Drop();
            if (expected)
                expected = QByteArray();
            break;
        case 2:
            mailbox.Clear();
            expected.reset();
            break;
        case 3: {
            const std::optional<QByteArray> taken = mailbox.Take();
            FUZZ_CHECK(taken == expected);
            if (taken)
                lastTaken = *taken;
            expected.reset();
            break;
        }
        }
    }
    return 0;
}
