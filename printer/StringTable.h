#pragma once
// The configurator's string table: its run-time Russian texts by number (ids 101-141), and a
// name for each id. An id outside the table gives an empty text.

#include <QString>

namespace text {

inline constexpr int kFirstId = 101;

// The connection page's labels.
inline constexpr int kIpAddressText = 101;  // "IP-адрес:"
inline constexpr int kTcpPortText = 102;    // "Порт:"
inline constexpr int kSerialPortText = 103; // "Порт:"
inline constexpr int kSpeedText = 104;      // "Скорость:"

// The service grid: labels of rows 0..5 (105..110) and of row 7 (111).
inline constexpr int kFirstGridLabelId = 105;

// The status rows: labels and values.
inline constexpr int kDrawerLabel = 112;
inline constexpr int kClosed = 113;
inline constexpr int kOpen = 114;
inline constexpr int kCoverLabel = 115;
inline constexpr int kPrinterStateLabel = 116;
inline constexpr int kError = 117;
inline constexpr int kNormal = 118;
inline constexpr int kNearEndLabel = 119;
inline constexpr int kNearEnd = 120;
inline constexpr int kPaperLabel = 121;
inline constexpr int kPaperOut = 122;

// The eight tree nodes, in tree order (123..130).
inline constexpr int kFirstNodeTextId = 123;

// Which copy of a parameter set the printer holds.
inline constexpr int kFactoryText = 131;     // "по-умолчанию"
inline constexpr int kUserDefinedText = 132; // "пользовательский"

// Range-check failures of parameter set 1.
inline constexpr int kSpacingRangeId = 133;       // 0..255
inline constexpr int kPositionRangeId = 134;      // 0..65535
inline constexpr int kPrintWidthRangeId = 135;    // 0..576
inline constexpr int kBarcodeHeightRangeId = 136; // 1..255
inline constexpr int kModuleWidthRangeId = 137;   // 1..5

// Connection failures and the connect button.
inline constexpr int kPrinterSilentText = 138; // "Принтер не отвечает!!!!"
inline constexpr int kCannotConnectText = 139; // "Невозможно установить соединение!!!!"
inline constexpr int kConnectText = 140;    // "Установить соединение"
inline constexpr int kDisconnectText = 141; // "Разорвать соединение"

// A write whose block was cut off: the printer may hold part of the set (%1: its number) and
// wait for the rest.
inline constexpr int kSetCutOffText = 142;

inline constexpr int kLastId = 142;

} // namespace text

QString LoadStr(int id);
