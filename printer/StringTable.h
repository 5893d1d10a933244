#pragma once
// The configurator's string table: its run-time Russian texts by number (ids 101-141, and from
// 142 on the texts of its notes and of its boxes' details: why a link failed), and a name for
// each id. An id outside the table gives an empty text. A text with %1 ... takes the port, the
// host or the values named beside it.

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

// The connection page's note on printer queues, and the new link values after a set-2 change.
inline constexpr int kQueuesNotPausedText = 143; // "Очереди печати не приостановлены: ..."
inline constexpr int kPrinterNowAtText = 144; // "Параметры соединения принтера: " + values
// Said after why a block of a write was cut off.
inline constexpr int kNothingMoreSentText = 145;

// Why a serial port would not open (%1: the device path).
inline constexpr int kNoDeviceText = 146;
inline constexpr int kPortBusyText = 147;
inline constexpr int kNoAccessText = 148;
inline constexpr int kJoinDialoutText = 149; // the advice where the device is dialout's
inline constexpr int kDeviceOwnerText = 150; // %1 user, %2 group, %3 mode ("crw-------")
inline constexpr int kSettingsRefusedText = 151;
inline constexpr int kThreadFailedText = 152;
inline constexpr int kOpenFailedText = 153;

// Why a TCP connection would not open or broke (%1: the host, or host:port; %2: the seconds
// of the connect limit).
inline constexpr int kHostNotFoundText = 154;
inline constexpr int kNameServerSilentText = 155;
inline constexpr int kIpv6OnlyText = 156;
inline constexpr int kLookupFailedText = 157;
inline constexpr int kLookupTimedOutText = 158;
inline constexpr int kRefusedText = 159;
inline constexpr int kConnectTimedOutText = 160;
inline constexpr int kConnectionFailedText = 161;
inline constexpr int kNoHostText = 162;

// Why an open link stopped carrying bytes.
inline constexpr int kHungUpText = 163;
inline constexpr int kPeerClosedText = 164;
inline constexpr int kHeldOffText = 165;
inline constexpr int kWriteFailedText = 166;
// Why an exchange died when the device answered, but not as the printer does.
inline constexpr int kNoReplyText = 168;

// The serial part of a printer's link values in the window's words (%1 bit/s, %2 flow control).
inline constexpr int kLinkValuesText = 167;

inline constexpr int kLastId = 168;

} // namespace text

QString LoadStr(int id);
