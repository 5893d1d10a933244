// The look-ups of flash's tcp hosts: every host's IPv4 address or the reason it has none, in the
// order given (a name server that did not answer is not a host that does not exist); a look-up
// that never answers ends at the socket limit with its own message; a stop while one hangs ends
// the wait at once. And the system's resolver, the suite's one getaddrinfo wrapper, on numeric
// addresses.

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <arpa/inet.h>
#include <map>
#include <netdb.h>

#include "SilentResolver.h"
#include "TestMain.h"
#include "ctl/HostAddresses.h"
#include "zsocket/WinSockErrors.h"
#include "zsocket/Zsocket.h"

using namespace krvctl;

Q_DECLARE_METATYPE(THostLookupKind)

namespace {

// The socket limit with room for a loaded machine: the look-ups end well inside it.
constexpr qint64 kEndsAtAllMs = TZSocket::kConnectLimitMs + 10000;

QString noAnswerText(const QString& host) {
    return host + QStringLiteral(": no answer to the host name look-up within 5 s");
}

} // namespace

class TestHostAddresses : public QObject {
    Q_OBJECT

private slots:
    // The system's resolver on numeric addresses (no name server involved).
    void systemResolverTellsIpv6OnlyApart_data() {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<THostLookupKind>("kind");
        QTest::addColumn<int>("error");       // what the socket component reports
        QTest::addColumn<quint32>("address"); // host byte order
        QTest::newRow("IPv4") << QByteArray("127.0.0.9") << THostLookupKind::found << 0
                              << quint32(0x7F000009);
        QTest::newRow("IPv6 loopback")
            << QByteArray("::1") << THostLookupKind::ipv6_only << kWsaNoData << quint32(0);
        QTest::newRow("IPv6 link-local")
            << QByteArray("fe80::1") << THostLookupKind::ipv6_only << kWsaNoData << quint32(0);
    }
    void systemResolverTellsIpv6OnlyApart() {
        QFETCH(QByteArray, name);
        QFETCH(THostLookupKind, kind);
        QFETCH(int, error);
        QFETCH(quint32, address);
        const HostLookupResult result = SystemHostLookup(name);
        QCOMPARE(result.kind, kind);
        QCOMPARE(result.error, error);
        if (kind == THostLookupKind::found)
            QCOMPARE(ntohl(result.address), address);
    }

    // getaddrinfo's failures as the one wrapper reports them: a name server's outage is its own
    // kind (try again), not "host not found", with the system's words for it.
    void lookupFailuresKeepTheirKind_data() {
        QTest::addColumn<int>("eai");
        QTest::addColumn<THostLookupKind>("kind");
        QTest::addColumn<int>("error");
        QTest::newRow("no such host") << EAI_NONAME << THostLookupKind::not_found << 11001;
        QTest::newRow("name server down") << EAI_AGAIN << THostLookupKind::try_again << 11002;
        QTest::newRow("no address") << EAI_NODATA << THostLookupKind::not_found << 11004;
        QTest::newRow("server refused") << EAI_FAIL << THostLookupKind::failed << 11003;
    }
    void lookupFailuresKeepTheirKind() {
        QFETCH(int, eai);
        QFETCH(THostLookupKind, kind);
        QFETCH(int, error);
        const HostLookupResult result = HostLookupFailure(eai);
        QCOMPARE(result.kind, kind);
        QCOMPARE(result.error, error);
        QCOMPARE(result.systemText, QString::fromLocal8Bit(::gai_strerror(eai)));
    }

    // Every answer a resolver can give, as the user reads it, in the order of the hosts.
    void everyHostGetsItsAddressOrItsReason() {
        const std::map<QByteArray, HostLookupResult> answers{
            {"shop-printer", HostFound(htonl(0x7F00000A))},
            {"gone-printer", HostLookupFailure(EAI_NONAME)},
            {"v6-printer", HostWithIpv6Only()},
            {"127.0.0.11", HostFound(htonl(0x7F00000B))},
            {"dns-down-printer", HostLookupFailure(EAI_AGAIN)},
        };
        const THostResolver resolver = [answers](const QByteArray& name) {
            return answers.at(name);
        };
        const QStringList hosts{"v6-printer", "127.0.0.11", "gone-printer", "shop-printer",
                                "dns-down-printer"};
        const auto found = lookUpHosts(hosts, resolver, [] { return false; });
        QVERIFY(found);
        QCOMPARE(found->size(), std::size_t(5));
        QVERIFY(!(*found)[0].address);
        QCOMPARE((*found)[0].problem,
                 QStringLiteral("v6-printer: has IPv6 addresses only; printers are reached over "
                                "IPv4: name its IPv4 address"));
        QCOMPARE((*found)[1].address, std::optional<std::uint32_t>(0x7F00000B));
        QVERIFY((*found)[1].problem.isEmpty());
        QVERIFY(!(*found)[2].address);
        QCOMPARE((*found)[2].problem, QStringLiteral("gone-printer: host not found"));
        QCOMPARE((*found)[3].address, std::optional<std::uint32_t>(0x7F00000A));
        QVERIFY(!(*found)[4].address);
        QCOMPARE((*found)[4].problem,
                 QStringLiteral("dns-down-printer: the name server did not answer (%1): try again "
                                "later")
                     .arg(QString::fromLocal8Bit(::gai_strerror(EAI_AGAIN))));
    }

    // A name server that never answers holds its host to the socket limit, no longer; the
    // host that answered keeps its address.
    void silentLookUpEndsAtTheLimit() {
        SilentResolver silent;
        QElapsedTimer since;
        since.start();
        const auto found =
            lookUpHosts({"silent-printer", "127.0.0.9"}, silent.resolver(), [] { return false; });
        const qint64 elapsed = since.elapsed();
        QVERIFY(found);
        QCOMPARE(found->size(), std::size_t(2));
        QVERIFY(!(*found)[0].address);
        QCOMPARE((*found)[0].problem, noAnswerText("silent-printer"));
        QCOMPARE((*found)[1].address, std::optional<std::uint32_t>(0x7F000009));
        QVERIFY2(elapsed < kEndsAtAllMs, qPrintable(QString::number(elapsed)));
        QCOMPARE(silent.waiting(), 1); // abandoned, still hanging: nobody waited for it
    }

    // A stop (Ctrl-C) while a look-up hangs ends the wait without its answer, long before the
    // limit; the caller hears that it was stopped, not that the host did not answer.
    void stopWhileALookUpHangsEndsAtOnce() {
        SilentResolver silent;
        bool stopped = false;
        QTimer stopper; // stops once the look-up is blocked in the resolver
        QObject::connect(&stopper, &QTimer::timeout, [&] {
            if (silent.waiting() > 0)
                stopped = true;
        });
        stopper.start(10);
        QElapsedTimer since;
        since.start();
        const auto found = lookUpHosts({"127.0.0.9", "silent-printer"}, silent.resolver(),
                                       [&] { return stopped; });
        const qint64 elapsed = since.elapsed();
        QVERIFY(stopped);
        QVERIFY(!found);
        QVERIFY2(elapsed < TZSocket::kConnectLimitMs, qPrintable(QString::number(elapsed)));
    }
};

KRV_TEST_MAIN(TestHostAddresses)
#include "test_host_addresses.moc"
