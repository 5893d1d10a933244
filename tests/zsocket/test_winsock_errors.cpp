// The error numbers and texts the socket component reports: POSIX errno values and getaddrinfo
// results turned into Windows Sockets numbers, and each number's fixed text.

#include <QTest>
#include <cerrno>
#include <netdb.h>

#include "TestMain.h"
#include "zsocket/WinSockErrors.h"
#include "zsocket/Zsocket.h"

// Checks three conversions against fixed numbers and strings: errno to Windows Sockets number,
// getaddrinfo result to number, and number to text. Each slot whose name ends in _data fills a
// table, and Qt Test then runs the slot of the same name once per row, which fetches its columns
// and compares. The last slot has no table and loops over its own list of codes. The slots share
// no state, so they can run in any order or singly.
class TestWinSockErrors : public QObject {
    Q_OBJECT
private slots:
    // QFETCH finds these columns by name and type at run time, so a renamed or retyped column here
    // compiles and fails only when the test runs.
    void errnoMapping_data() {
        QTest::addColumn<int>("posix");
        QTest::addColumn<int>("winsock");
        QTest::newRow("none") << 0 << 0;
        QTest::newRow("EINTR") << EINTR << 10004;
        QTest::newRow("EACCES") << EACCES << 10013;
        QTest::newRow("EFAULT") << EFAULT << 10014;
        QTest::newRow("EINVAL") << EINVAL << 10022;
        QTest::newRow("EMFILE") << EMFILE << 10024;
        QTest::newRow("EAGAIN") << EAGAIN << 10035;
        // On Linux this is the same value as EAGAIN, so both rows pass in one number and must
        // expect one result.
        QTest::newRow("EWOULDBLOCK") << EWOULDBLOCK << 10035;
        // Mapped by name. Windows Sockets itself reports a pending non-blocking connect as 10035,
        // so code that watches for that case must not expect it from this mapping.
        QTest::newRow("EINPROGRESS") << EINPROGRESS << 10036;
        QTest::newRow("EALREADY") << EALREADY << 10037;
        QTest::newRow("ENOTSOCK") << ENOTSOCK << 10038;
        // A bad descriptor counts as not a socket: it shares 10038 with ENOTSOCK, although 10009
        // has a text of its own in the table further down.
        QTest::newRow("EBADF") << EBADF << 10038;
        QTest::newRow("EMSGSIZE") << EMSGSIZE << 10040;
        QTest::newRow("EOPNOTSUPP") << EOPNOTSUPP << 10045;
        QTest::newRow("EAFNOSUPPORT") << EAFNOSUPPORT << 10047;
        QTest::newRow("EADDRINUSE") << EADDRINUSE << 10048;
        QTest::newRow("EADDRNOTAVAIL") << EADDRNOTAVAIL << 10049;
        QTest::newRow("ENETDOWN") << ENETDOWN << 10050;
        QTest::newRow("ENETUNREACH") << ENETUNREACH << 10051;
        QTest::newRow("ECONNABORTED") << ECONNABORTED << 10053;
        QTest::newRow("ECONNRESET") << ECONNRESET << 10054;
        QTest::newRow("ENOBUFS") << ENOBUFS << 10055;
        QTest::newRow("EISCONN") << EISCONN << 10056;
        QTest::newRow("ENOTCONN") << ENOTCONN << 10057;
        // Windows Sockets has no broken-pipe number, so a write on a closed connection is expected
        // as 10058, the send-after-shutdown code.
        QTest::newRow("EPIPE") << EPIPE << 10058;
        QTest::newRow("ETIMEDOUT") << ETIMEDOUT << 10060;
        QTest::newRow("ECONNREFUSED") << ECONNREFUSED << 10061;
        QTest::newRow("EHOSTDOWN") << EHOSTDOWN << 10064;
        QTest::newRow("EHOSTUNREACH") << EHOSTUNREACH << 10065;
        // An errno without a Windows Sockets name is still a failure, never a known code.
        QTest::newRow("EIO") << EIO << kWsaSysCallFailure;
        QTest::newRow("EDEADLK") << EDEADLK << kWsaSysCallFailure;
    }
    void errnoMapping() {
        QFETCH(int, posix);
        QFETCH(int, winsock);
        QCOMPARE(WinSockErrorFromErrno(posix), winsock);
    }

    // The errno travels as a second argument because getaddrinfo leaves the detail there only for
    // EAI_SYSTEM; the other rows pass 0.
    void lookupMapping_data() {
        QTest::addColumn<int>("eai");
        QTest::addColumn<int>("savedErrno");
        QTest::addColumn<int>("winsock");
        QTest::newRow("found") << 0 << 0 << 0;
        QTest::newRow("EAI_NONAME") << EAI_NONAME << 0 << 11001;
        QTest::newRow("EAI_AGAIN") << EAI_AGAIN << 0 << 11002;
        QTest::newRow("EAI_FAIL") << EAI_FAIL << 0 << 11003;
        // A GNU extension of netdb.h rather than plain POSIX, so this row depends on the platform
        // defining it.
        QTest::newRow("EAI_NODATA") << EAI_NODATA << 0 << 11004;
        QTest::newRow("EAI_MEMORY") << EAI_MEMORY << 0 << 10055;
        // The second argument decides here: ENETUNREACH gives 10051, as it does in errnoMapping.
        QTest::newRow("EAI_SYSTEM uses errno") << EAI_SYSTEM << ENETUNREACH << 10051;
        // A result without a number of its own ends as 11003, the same as EAI_FAIL.
        QTest::newRow("other") << EAI_SERVICE << 0 << 11003;
    }
    void lookupMapping() {
        QFETCH(int, eai);
        QFETCH(int, savedErrno);
        QFETCH(int, winsock);
        QCOMPARE(WinSockErrorFromLookup(eai, savedErrno), winsock);
    }

    void texts_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("10004") << 10004 << QByteArray("Interrupted system call");
        QTest::newRow("10009") << 10009 << QByteArray("Bad file number");
        QTest::newRow("10035") << 10035 << QByteArray("Operation would block");
        QTest::newRow("10038") << 10038 << QByteArray("Socket operation on non-socket");
        QTest::newRow("10047") << 10047
                               << QByteArray("Address family not supported by protocol family");
        // Texts are compared byte for byte, so the missing apostrophe is part of the expected
        // value.
        QTest::newRow("10049") << 10049 << QByteArray("Cant assign requested address");
        QTest::newRow("10054") << 10054 << QByteArray("Connection reset by peer");
        QTest::newRow("10058") << 10058 << QByteArray("Cant send after socket shutdown");
        QTest::newRow("10059") << 10059 << QByteArray("Too many references: cant splice");
        QTest::newRow("10060") << 10060 << QByteArray("Connection timed out");
        QTest::newRow("10061") << 10061 << QByteArray("Connection refused");
        QTest::newRow("10069") << 10069 << QByteArray("Disc quota exceeded");
        QTest::newRow("10071") << 10071 << QByteArray("Too many levels of remote in path");
        QTest::newRow("10091") << 10091 << QByteArray("Network sub-system is unusable");
        QTest::newRow("10092") << 10092
                               << QByteArray("WinSock DLL cannot support this application");
        QTest::newRow("10093") << 10093 << QByteArray("WinSock not initialized");
        QTest::newRow("11001") << 11001 << QByteArray("Host not found");
        QTest::newRow("11002") << 11002 << QByteArray("Nonauthoritative host not found");
        QTest::newRow("11003") << 11003 << QByteArray("Nonrecoverable error");
        QTest::newRow("11004") << 11004 << QByteArray("No Data");
        const QByteArray other("Not a WinSock error");
        QTest::newRow("0") << 0 << other;
        // These small codes are not Windows Sockets numbers, so they get the fallback text; the
        // connect-failure test, for one, sees 4 when a host look-up runs out of time.
        for (int own = 1; own <= 4; ++own)
            QTest::newRow(qPrintable(QString("own code %1").arg(own))) << own << other;
        QTest::newRow("12345") << 12345 << other;
        // Lies between 10071 and 10091, so a look-up that treated the numbers as one unbroken
        // range would fail here.
        QTest::newRow("gap 10072") << 10072 << other;
        QTest::newRow("system call failure") << kWsaSysCallFailure << other;
        QTest::newRow("negative") << -1 << other;
    }
    void texts() {
        QFETCH(int, code);
        QFETCH(QByteArray, text);
        QCOMPARE(WinSockErrorText(code), text);
        // The component's static function must give the same text as the free one for each row,
        // fallback included.
        QCOMPARE(TZSocket::SocketErrorText(code), text);
    }

    // Every number of the table has a text of its own.
    void everyTableCodeHasItsText() {
        // Kept by hand: a number added to the table is not covered until it is listed here, and
        // one listed twice makes the final count fail.
        const int codes[] = {10004, 10009, 10013, 10014, 10022, 10024, 10035, 10036, 10037, 10038,
                             10039, 10040, 10041, 10042, 10043, 10044, 10045, 10046, 10047, 10048,
                             10049, 10050, 10051, 10052, 10053, 10054, 10055, 10056, 10057, 10058,
                             10059, 10060, 10061, 10062, 10063, 10064, 10065, 10066, 10067, 10068,
                             10069, 10070, 10071, 10091, 10092, 10093, 11001, 11002, 11003, 11004};
        QSet<QByteArray> seen;
        for (int code : codes) {
            const QByteArray text = WinSockErrorText(code);
            // Needed besides the count: if just one code fell back to this text, all 50 texts
            // would still differ.
            QVERIFY2(text != "Not a WinSock error", qPrintable(QString::number(code)));
            seen.insert(text);
        }
        // Two codes sharing a text would leave 49 entries against 50. The cast is there because
        // QCOMPARE wants both sides of one type.
        QCOMPARE(seen.size(), qsizetype(std::size(codes)));
    }
};

// The moc file included below is needed because the Q_OBJECT class is defined in a .cpp; it holds
// the meta-object through which Qt Test finds the slots.
KRV_TEST_MAIN(TestWinSockErrors)
#include "test_winsock_errors.moc"
