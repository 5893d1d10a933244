#pragma once
// The socket component reports failures with Windows Sockets error numbers (10004 "Interrupted
// system call" ... 11004 "No Data"), the numbers the configurator and the Ethernet loader
// compare against. This unit turns the POSIX socket layer's errno values and getaddrinfo()
// results into those numbers and gives each number its fixed text.
//
// One table per direction, no logic beyond the look-up: a code the table does not know gets
// kWsaSysCallFailure, whose text is "Not a WinSock error", so an unexpected errno is still
// reported as a failure but never disguised as a different, known one.

#include <QByteArray>

// The Windows Sockets numbers the component itself depends on.
inline constexpr int kWsaEWouldBlock = 10035;  // "Operation would block"
inline constexpr int kWsaEInProgress = 10036;  // "Operation now in progress"
inline constexpr int kWsaENotSock = 10038;     // "Socket operation on non-socket"
inline constexpr int kWsaEInval = 10022;       // "Invalid argument"
inline constexpr int kWsaEFault = 10014;       // "Bad address"
inline constexpr int kWsaENotConn = 10057;     // "Socket is not connected"
inline constexpr int kWsaETimedOut = 10060;    // "Connection timed out"
inline constexpr int kWsaEConnRefused = 10061; // "Connection refused"
inline constexpr int kWsaHostNotFound = 11001; // "Host not found"
inline constexpr int kWsaTryAgain = 11002;     // "Nonauthoritative host not found"
inline constexpr int kWsaNoRecovery = 11003;   // "Nonrecoverable error"
inline constexpr int kWsaNoData = 11004;       // "No Data"
inline constexpr int kWsaSysCallFailure =
    10107; // a system call failed in a way WinSock has no name for

// Windows Sockets number for a POSIX errno value (0 for 0).
int WinSockErrorFromErrno(int posixErrno);

// Windows Sockets number for a failed getaddrinfo(): eaiCode is its result, savedErrno the errno
// right after it (looked at only for EAI_SYSTEM). 0 for 0.
int WinSockErrorFromLookup(int eaiCode, int savedErrno);

// The component's text for a code: the table's text, "Not a WinSock error" for any other code
// (0 and the component's own codes 1 to 4 included).
QByteArray WinSockErrorText(int code);
