// krvctl's words for a failed link, made from the failure's kind: the system's words for the
// socket layer's failures (never a Windows Sockets number), one wording for each look-up failure
// (a name server that did not answer is not a host that was not found), and a hang-up, a held
// line, a device that answers but not as the printer does, and silence told apart, in a read and
// in a write.

#include <QTest>
#include <cerrno>
#include <cstring>
#include <netdb.h>

#include "TestMain.h"
#include "ctl/FailureText.h"

using namespace krvctl;

namespace {

using Kind = LinkFailure::Kind;

// Most expected texts take the system's wording from here at run time, so those rows hold whatever
// words the C library or locale uses. strerror returns bytes in the locale's encoding, hence
// fromLocal8Bit.
QString systemWords(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// The look-up rows expect this host name at the front of their text. The port shows up in none of
// the expected texts.
Target tcpTarget() {
    Target target;
    target.kind = TargetKind::Tcp;
    target.host = QStringLiteral("printer-7.shop");
    target.port = 62002;
    return target;
}

// The kind is not set, so the serial rows rest on the kind a new Target starts with. Only the
// port-opening test expects the device path in its text.
Target serialTarget() {
    Target target;
    target.device = QStringLiteral("/dev/ttyUSB3");
    target.speed = 115200;
    return target;
}

} // namespace

// Test data columns carry their values as Qt meta types, and this makes LinkFailure one. The macro
// specialises a Qt template, so it has to stand outside the unnamed namespace above.
Q_DECLARE_METATYPE(LinkFailure)

class TestFailureText : public QObject {
    Q_OBJECT

private slots:
    void tcpFailures_data() {
        QTest::addColumn<LinkFailure>("failure");
        QTest::addColumn<QString>("text");
        // The one row with the system's words written out: it passes only where
        // strerror(ECONNREFUSED) gives this English text.
        QTest::newRow("refused") << LinkFailure::of(Kind::refused, ECONNREFUSED,
                                                    systemWords(ECONNREFUSED))
                                 << "Connection refused";
        // The system's words go in but must not come out: this kind has a wording of its own,
        // which names the limit. The 5 s is written out here and in the next row, so a changed
        // limit means changing both.
        QTest::newRow("timed out")
            << LinkFailure::of(Kind::timed_out, ETIMEDOUT, systemWords(ETIMEDOUT))
            << "connection timed out after 5 s";
        QTest::newRow("look-up out of time") << LinkFailure::of(Kind::lookup_timed_out)
                                             << "printer-7.shop: no answer to the host name "
                                                "look-up within 5 s";
        // The code is 0 because getaddrinfo reports EAI_ values, which are not errno values. The
        // resolver's own words are handed over too, yet the expected text leaves them out.
        QTest::newRow("name unknown")
            << LinkFailure::of(Kind::host_not_found, 0,
                               QString::fromLocal8Bit(gai_strerror(EAI_NONAME)))
            << "printer-7.shop: host not found";
        const QString tryAgain = QString::fromLocal8Bit(gai_strerror(EAI_AGAIN));
        // Unlike the unknown name, this failure keeps the resolver's words, in brackets. The same
        // tryAgain string feeds both the failure and the expected text, so the two cannot drift
        // apart.
        QTest::newRow("name server down")
            << LinkFailure::of(Kind::lookup_try_again, 0, tryAgain)
            << QStringLiteral("printer-7.shop: the name server did not answer (%1): try again "
                              "later")
                   .arg(tryAgain);
        QTest::newRow("IPv6 only") << LinkFailure::of(Kind::host_ipv6_only)
                                   << "printer-7.shop: has IPv6 addresses only; printers are "
                                      "reached over IPv4: name its IPv4 address";
        QTest::newRow("look-up failed")
            << LinkFailure::of(Kind::lookup_failed, ENOMEM, systemWords(ENOMEM))
            << "printer-7.shop: cannot look the host up: " + systemWords(ENOMEM);
        // This row and the next share one kind, so only the system's words tell them apart. The
        // text is those words alone, without the host name in front.
        QTest::newRow("no route") << LinkFailure::of(Kind::connection_failed, EHOSTUNREACH,
                                                     systemWords(EHOSTUNREACH))
                                  << systemWords(EHOSTUNREACH);
        QTest::newRow("reset") << LinkFailure::of(Kind::connection_failed, ECONNRESET,
                                                  systemWords(ECONNRESET))
                               << systemWords(ECONNRESET);
        QTest::newRow("closed") << LinkFailure::of(Kind::closed_by_peer)
                                << "the printer closed the connection";
        QTest::newRow("silent") << LinkFailure::of(Kind::silent) << "the printer does not answer";
    }
    void tcpFailures() {
        QFETCH(LinkFailure, failure);
        QFETCH(QString, text);
        // The whole string is compared, so a changed space or comma in the wording fails the row.
        QCOMPARE(failureText(failure, tcpTarget()), text);
    }

    // A read whose request did not leave, a line gone, and silence: three causes, three texts.
    void lineFailuresInARead_data() {
        QTest::addColumn<LinkFailure>("failure");
        QTest::addColumn<QString>("text");
        QTest::newRow("silent") << LinkFailure::of(Kind::silent) << "the printer does not answer";
        QTest::newRow("no reply") << LinkFailure::of(Kind::no_reply)
                                  << "the device answers, but not as the printer does (what it "
                                     "sends is no reply)";
        QTest::newRow("hung up") << LinkFailure::of(Kind::hung_up)
                                 << "the line hung up: the device went away, pulled out or "
                                    "closed at the far end";
        // Same text as the row above, although this failure carries EIO and its words: a hang-up
        // reads the same whether or not an error code came with it.
        QTest::newRow("hung up in a write of the request")
            << LinkFailure::of(Kind::hung_up, EIO, systemWords(EIO))
            << "the line hung up: the device went away, pulled out or closed at the far end";
        QTest::newRow("held off") << LinkFailure::of(Kind::held_off)
                                  << "a request did not leave whole (the line was held off past "
                                     "the write's limit)";
        // Here the system's words do matter, since the kind alone does not say why the write
        // failed. They sit in a second pair of brackets inside the first.
        QTest::newRow("write failed")
            << LinkFailure::of(Kind::write_failed, ENOSPC, systemWords(ENOSPC))
            << "a request did not leave whole (the write failed (" + systemWords(ENOSPC) + "))";
    }
    void lineFailuresInARead() {
        QFETCH(LinkFailure, failure);
        QFETCH(QString, text);
        QCOMPARE(failureText(failure, serialTarget()), text);
    }

    // The causes are worded as in a read, but set between what was being written and the outcome:
    // for held_off, "set2 did not leave whole (" + cause + "): nothing more was sent".
    void lineFailuresInAWrite_data() {
        QTest::addColumn<LinkFailure>("failure");
        QTest::addColumn<QString>("text");
        QTest::newRow("held off") << LinkFailure::of(Kind::held_off)
                                  << "set2 did not leave whole (the line was held off past the "
                                     "write's limit): nothing more was sent";
        QTest::newRow("hung up") << LinkFailure::of(Kind::hung_up, EIO, systemWords(EIO))
                                 << "set2 did not leave whole (the line hung up: the device went "
                                    "away, pulled out or closed at the far end): nothing more "
                                    "was sent";
        // A socket error paired with the serial target: the cause comes from the failure's kind
        // and words, and nothing of the target is expected in the text.
        QTest::newRow("reset") << LinkFailure::of(Kind::connection_failed, ECONNRESET,
                                                  systemWords(ECONNRESET))
                               << "set2 did not leave whole (" + systemWords(ECONNRESET) +
                                      "): nothing more was sent";
    }
    void lineFailuresInAWrite() {
        QFETCH(LinkFailure, failure);
        QFETCH(QString, text);
        QCOMPARE(writeFailureText(QStringLiteral("set2"), failure, serialTarget()), text);
    }

    // A port that would not open is worded as the serial component words it, naming the port.
    void portFailureNamesThePort() {
        const TOpenFailure open{no_device, ENOENT, systemWords(ENOENT), std::nullopt};
        const QString text = failureText(LinkFailure::ofOpen(open), serialTarget());
        // Ties krvctl's wording to the serial component's, whatever that is. The check after it
        // fixes the beginning, so a change made in both places at once still shows if it loses the
        // port, the cause or the system's words.
        QCOMPARE(text, describeOpenFailure(open, "/dev/ttyUSB3"));
        QVERIFY2(text.startsWith("/dev/ttyUSB3: no such device (" + systemWords(ENOENT) + ")"),
                 qPrintable(text));
    }
};

KRV_TEST_MAIN(TestFailureText)
#include "test_failure_text.moc"
