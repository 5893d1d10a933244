#pragma once
// The printer's identification and real-time status, as they travel on the wire.
//
//   GS I n     (1D 49 n)  n = 43 model, 42 maker, 41 firmware version, 44 serial number
//              reply:     header byte (5F, not examined), the text, 00
//   DLE EOT n  (10 04 n)  n = 01 printer status, 02 off-line cause, 04 roll-paper sensor
//              reply:     one status byte; only the first byte of a reply is examined
//
// Texts come in the printer's Cyrillic code page, Windows-1251.

#include <QString>
#include <array>
#include <optional>
#include <vector>

namespace printer {

inline constexpr int kCommandSize = 3;
using Command = std::array<quint8, kCommandSize>;

inline constexpr Command kAskModel{0x1D, 0x49, 0x43};
inline constexpr Command kAskMaker{0x1D, 0x49, 0x42};
inline constexpr Command kAskFirmware{0x1D, 0x49, 0x41};
inline constexpr Command kAskSerialNumber{0x1D, 0x49, 0x44};
inline constexpr Command kAskDrawer{0x10, 0x04, 0x01};
inline constexpr Command kAskOffline{0x10, 0x04, 0x02};
inline constexpr Command kAskPaper{0x10, 0x04, 0x04};

// The text of an identification reply once its terminating 00 has arrived, else nullopt.
// A reply of the lone byte 00 has neither header nor text and gives an empty text.
std::optional<QString> takeIdentificationText(const quint8* reply, quint32 length);

// Windows-1251 bytes to Unicode (the byte 98, unassigned in that code page, gives U+FFFD).
QString decodeWindows1251(const quint8* bytes, quint32 length);

// One line of the status rows of the service grid: label and value as string-table ids.
struct StatusLine {
    int labelId;
    int valueId;
};

// The lines that one status byte yields, in the order they are shown.
std::vector<StatusLine> drawerStatusLines(quint8 status);  // DLE EOT 1: drawer
std::vector<StatusLine> offlineStatusLines(quint8 status); // DLE EOT 2: cover, printer state
std::vector<StatusLine> paperStatusLines(quint8 status);   // DLE EOT 4: near end, paper present

} // namespace printer
