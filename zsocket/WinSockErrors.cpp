#include "zsocket/WinSockErrors.h"

#include <array>
#include <cerrno>
#include <netdb.h>

namespace {

// One row of a translation table: a platform code and its Windows Sockets number.
struct CodePair {
    int from;
    int to;
};

template <std::size_t N>
int translate(const std::array<CodePair, N>& table, int from, int fallback) {
    for (const CodePair& row : table) {
        if (row.from == from)
            return row.to;
    }
    return fallback;
}

// errno -> Windows Sockets number. WinSock numbered its errors after the BSD errno values, so
// most rows pair a name with its namesake; the others are the codes Windows gives for the same
// situation (a closed or bogus descriptor is "not a socket" there, memory exhaustion shows as
// "no buffer space").
constexpr std::array kErrnoTable{
    CodePair{EINTR, 10004},           CodePair{EBADF, 10038},
    CodePair{EACCES, 10013},          CodePair{EPERM, 10013},
    CodePair{EFAULT, 10014},          CodePair{EINVAL, 10022},
    CodePair{EMFILE, 10024},          CodePair{ENFILE, 10024},
    CodePair{EAGAIN, 10035},          CodePair{EWOULDBLOCK, 10035},
    CodePair{EINPROGRESS, 10036},     CodePair{EALREADY, 10037},
    CodePair{ENOTSOCK, 10038},        CodePair{EDESTADDRREQ, 10039},
    CodePair{EMSGSIZE, 10040},        CodePair{EPROTOTYPE, 10041},
    CodePair{ENOPROTOOPT, 10042},     CodePair{EPROTONOSUPPORT, 10043},
    CodePair{ESOCKTNOSUPPORT, 10044}, CodePair{EOPNOTSUPP, 10045},
    CodePair{EPFNOSUPPORT, 10046},    CodePair{EAFNOSUPPORT, 10047},
    CodePair{EADDRINUSE, 10048},      CodePair{EADDRNOTAVAIL, 10049},
    CodePair{ENETDOWN, 10050},        CodePair{ENETUNREACH, 10051},
    CodePair{ENETRESET, 10052},       CodePair{ECONNABORTED, 10053},
    CodePair{ECONNRESET, 10054},      CodePair{ENOBUFS, 10055},
    CodePair{ENOMEM, 10055},          CodePair{EISCONN, 10056},
    CodePair{ENOTCONN, 10057},        CodePair{EPIPE, 10058},
    CodePair{ESHUTDOWN, 10058},       CodePair{ETOOMANYREFS, 10059},
    CodePair{ETIMEDOUT, 10060},       CodePair{ECONNREFUSED, 10061},
    CodePair{ELOOP, 10062},           CodePair{ENAMETOOLONG, 10063},
    CodePair{EHOSTDOWN, 10064},       CodePair{EHOSTUNREACH, 10065},
    CodePair{ENOTEMPTY, 10066},       CodePair{EUSERS, 10068},
    CodePair{EDQUOT, 10069},          CodePair{ESTALE, 10070},
    CodePair{EREMOTE, 10071},
};

// getaddrinfo() result -> Windows Sockets number of the old host look-up. EAI_NONAME is the
// name server's "no such host"; EAI_AGAIN its "try again later" (a server that did not answer,
// or no server at all on a machine without network); EAI_NODATA a name without an address.
constexpr std::array kLookupTable{
    CodePair{EAI_NONAME, 11001}, CodePair{EAI_AGAIN, 11002},      CodePair{EAI_FAIL, 11003},
    CodePair{EAI_NODATA, 11004}, CodePair{EAI_ADDRFAMILY, 11004}, CodePair{EAI_MEMORY, 10055},
};

struct TextRow {
    int code;
    const char* text;
};

// The texts are the system's own, spelling included ("Cant", "Disc").
constexpr std::array kTextTable{
    TextRow{10004, "Interrupted system call"},
    TextRow{10009, "Bad file number"},
    TextRow{10013, "Permission denied"},
    TextRow{10014, "Bad address"},
    TextRow{10022, "Invalid argument"},
    TextRow{10024, "Too many open files"},
    TextRow{10035, "Operation would block"},
    TextRow{10036, "Operation now in progress"},
    TextRow{10037, "Operation already in progress"},
    TextRow{10038, "Socket operation on non-socket"},
    TextRow{10039, "Destination address required"},
    TextRow{10040, "Message too long"},
    TextRow{10041, "Protocol wrong type for socket"},
    TextRow{10042, "Protocol not available"},
    TextRow{10043, "Protocol not supported"},
    TextRow{10044, "Socket type not supported"},
    TextRow{10045, "Operation not supported on socket"},
    TextRow{10046, "Protocol family not supported"},
    TextRow{10047, "Address family not supported by protocol family"},
    TextRow{10048, "Address already in use"},
    TextRow{10049, "Cant assign requested address"},
    TextRow{10050, "Network is down"},
    TextRow{10051, "Network is unreachable"},
    TextRow{10052, "Network dropped connection on reset"},
    TextRow{10053, "Software caused connection abort"},
    TextRow{10054, "Connection reset by peer"},
    TextRow{10055, "No buffer space available"},
    TextRow{10056, "Socket is already connected"},
    TextRow{10057, "Socket is not connected"},
    TextRow{10058, "Cant send after socket shutdown"},
    TextRow{10059, "Too many references: cant splice"},
    TextRow{10060, "Connection timed out"},
    TextRow{10061, "Connection refused"},
    TextRow{10062, "Too many levels of symbolic links"},
    TextRow{10063, "File name too long"},
    TextRow{10064, "Host is down"},
    TextRow{10065, "No route to host"},
    TextRow{10066, "Directory not empty"},
    TextRow{10067, "Too many processes"},
    TextRow{10068, "Too many users"},
    TextRow{10069, "Disc quota exceeded"},
    TextRow{10070, "Stale NFS file handle"},
    TextRow{10071, "Too many levels of remote in path"},
    TextRow{10091, "Network sub-system is unusable"},
    TextRow{10092, "WinSock DLL cannot support this application"},
    TextRow{10093, "WinSock not initialized"},
    TextRow{11001, "Host not found"},
    TextRow{11002, "Nonauthoritative host not found"},
    TextRow{11003, "Nonrecoverable error"},
    TextRow{11004, "No Data"},
};

constexpr const char* kNotAWinSockError = "Not a WinSock error";

} // namespace

int WinSockErrorFromErrno(int posixErrno) {
    if (posixErrno == 0)
        return 0;
    return translate(kErrnoTable, posixErrno, kWsaSysCallFailure);
}

int WinSockErrorFromLookup(int eaiCode, int savedErrno) {
    if (eaiCode == 0)
        return 0;
    if (eaiCode == EAI_SYSTEM)
        return WinSockErrorFromErrno(savedErrno);
    return translate(kLookupTable, eaiCode, kWsaNoRecovery);
}

QByteArray WinSockErrorText(int code) {
    for (const TextRow& row : kTextTable) {
        if (row.code == code)
            return QByteArray(row.text);
    }
    return QByteArray(kNotAWinSockError);
}
