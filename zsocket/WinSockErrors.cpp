#include "WinSockErrors.h"

#include <array>
#include <cerrno>
#include <netdb.h>

namespace {

struct ErrnoRow {
    int posix;
    int winsock;
};

// errno -> Windows Sockets number. WinSock numbered its errors after the BSD errno values, so
// most rows pair a name with its namesake; the others are the codes Windows gives for the same
// situation (a closed or bogus descriptor is "not a socket" there, memory exhaustion shows as
// "no buffer space").
constexpr std::array kErrnoTable{
    ErrnoRow{EINTR, 10004},          ErrnoRow{EBADF, 10038},
    ErrnoRow{EACCES, 10013},         ErrnoRow{EPERM, 10013},
    ErrnoRow{EFAULT, 10014},         ErrnoRow{EINVAL, 10022},
    ErrnoRow{EMFILE, 10024},         ErrnoRow{ENFILE, 10024},
    ErrnoRow{EAGAIN, 10035},         ErrnoRow{EWOULDBLOCK, 10035},
    ErrnoRow{EINPROGRESS, 10036},    ErrnoRow{EALREADY, 10037},
    ErrnoRow{ENOTSOCK, 10038},       ErrnoRow{EDESTADDRREQ, 10039},
    ErrnoRow{EMSGSIZE, 10040},       ErrnoRow{EPROTOTYPE, 10041},
    ErrnoRow{ENOPROTOOPT, 10042},    ErrnoRow{EPROTONOSUPPORT, 10043},
    ErrnoRow{ESOCKTNOSUPPORT, 10044}, ErrnoRow{EOPNOTSUPP, 10045},
    ErrnoRow{EPFNOSUPPORT, 10046},   ErrnoRow{EAFNOSUPPORT, 10047},
    ErrnoRow{EADDRINUSE, 10048},     ErrnoRow{EADDRNOTAVAIL, 10049},
    ErrnoRow{ENETDOWN, 10050},       ErrnoRow{ENETUNREACH, 10051},
    ErrnoRow{ENETRESET, 10052},      ErrnoRow{ECONNABORTED, 10053},
    ErrnoRow{ECONNRESET, 10054},     ErrnoRow{ENOBUFS, 10055},
    ErrnoRow{ENOMEM, 10055},         ErrnoRow{EISCONN, 10056},
    ErrnoRow{ENOTCONN, 10057},       ErrnoRow{EPIPE, 10058},
    ErrnoRow{ESHUTDOWN, 10058},      ErrnoRow{ETOOMANYREFS, 10059},
    ErrnoRow{ETIMEDOUT, 10060},      ErrnoRow{ECONNREFUSED, 10061},
    ErrnoRow{ELOOP, 10062},          ErrnoRow{ENAMETOOLONG, 10063},
    ErrnoRow{EHOSTDOWN, 10064},      ErrnoRow{EHOSTUNREACH, 10065},
    ErrnoRow{ENOTEMPTY, 10066},      ErrnoRow{EUSERS, 10068},
    ErrnoRow{EDQUOT, 10069},         ErrnoRow{ESTALE, 10070},
    ErrnoRow{EREMOTE, 10071},
};

struct LookupRow {
    int eai;
    int winsock;
};

// getaddrinfo() result -> Windows Sockets number of the old host look-up. EAI_NONAME is the
// name server's "no such host"; EAI_AGAIN its "try again later" (a server that did not answer,
// or no server at all on a machine without network); EAI_NODATA a name without an address.
constexpr std::array kLookupTable{
    LookupRow{EAI_NONAME, 11001},  LookupRow{EAI_AGAIN, 11002},
    LookupRow{EAI_FAIL, 11003},    LookupRow{EAI_NODATA, 11004},
    LookupRow{EAI_ADDRFAMILY, 11004}, LookupRow{EAI_MEMORY, 10055},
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
    for (const ErrnoRow& row : kErrnoTable) {
        if (row.posix == posixErrno)
            return row.winsock;
    }
    return kWsaSysCallFailure;
}

int WinSockErrorFromLookup(int eaiCode, int savedErrno) {
    if (eaiCode == 0)
        return 0;
    if (eaiCode == EAI_SYSTEM)
        return WinSockErrorFromErrno(savedErrno);
    for (const LookupRow& row : kLookupTable) {
        if (row.eai == eaiCode)
            return row.winsock;
    }
    return kWsaNoRecovery;
}

QByteArray WinSockErrorText(int code) {
    for (const TextRow& row : kTextTable) {
        if (row.code == code)
            return QByteArray(row.text);
    }
    return QByteArray(kNotAWinSockError);
}
