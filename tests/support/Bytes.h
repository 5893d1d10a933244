#pragma once
// The bytes of a record, a command or what a peer received, as a QByteArray: the one form in which
// tests compare bytes (QCOMPARE shows where two of them differ).

#include <QByteArray>
#include <iterator>

template <typename Bytes> QByteArray bytesOf(const Bytes& bytes) {
    static_assert(sizeof(*std::data(bytes)) == 1, "a container of bytes");
    return QByteArray(reinterpret_cast<const char*>(std::data(bytes)), qsizetype(std::size(bytes)));
}
