// krvctl on a real network: a host with two interfaces, eight emulated printers on a bridge, a
// /16 of silent addresses behind a router that drops their packets (tests/support/NetnsBed.h).
// The scan finds every printer with packets lost and with the first SYN of every connect
// dropped, and a /16 of silent addresses ends with its progress on standard error only; flash
// programs several printers at once; set moves a printer to another address. Needs root (it
// builds network namespaces); skips with a message without it.

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <sys/resource.h>

#include "NetnsBed.h"
#include "ProgramRun.h"
#include "TestMain.h"

namespace {

using krvtest::builtProgram;
using krvtest::describe;
using krvtest::NetnsBed;
using krvtest::Run;

constexpr int kPrinters = 8;
constexpr int kScanDeadlineMs = 60000;      // a /24 ends within a few seconds
constexpr int kWideScanDeadlineMs = 120000; // a /16 of silent addresses: the goal, 2 minutes
constexpr int kFlashDeadlineMs = 120000;
constexpr int kSetDeadlineMs = 120000; // the printer's restart pause of about 7 s
constexpr int kImageBlocks = 16;
constexpr int kBlockBytes = 274;
constexpr int kMagicBytes = 6; // "KRVBIN" before the blocks
constexpr int kLossPercent = 5;

// The --json lines of a scan: the printers found by serial number, and the summary.
struct Scan {
    QMap<QString, QString> linkOfSerial;
    QJsonObject summary;
    int lines = 0;
};

Scan parseScan(const QByteArray& out) {
    Scan scan;
    for (const QByteArray& line : out.split('\n')) {
        if (line.isEmpty())
            continue;
        ++scan.lines;
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (object.contains("summary"))
            scan.summary = object;
        else
            scan.linkOfSerial[object.value("serial_number").toString()] =
                object.value("link").toString();
    }
    return scan;
}

// The largest resident size of a child that has ended, in KiB.
long largestChildKib() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss;
}

} // namespace

class TestCtlScanNetwork : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        const QString why = NetnsBed::whyUnavailable();
        if (!why.isEmpty())
            QSKIP(qPrintable(QStringLiteral("a network of network namespaces %1").arg(why)));
        bed_ = std::make_unique<NetnsBed>(kPrinters);
        QString error;
        QVERIFY2(bed_->start(error), qPrintable(error));
    }
    void cleanupTestCase() { bed_.reset(); }

    // Every printer of the /24, however the network treats the packets: a SYN lost on the way
    // (Linux sends it again 1 s later) or a twentieth of every packet. The other 246 addresses
    // answer no ARP and cost the connect limit at most.
    void everyPrinterFound_data() {
        QTest::addColumn<int>("loss");
        QTest::addColumn<bool>("dropFirstSyn");
        QTest::newRow("no loss") << 0 << false;
        QTest::newRow("first SYN of every connect dropped") << 0 << true;
        QTest::newRow("5 % of the packets lost") << kLossPercent << false;
    }
    void everyPrinterFound() {
        QFETCH(int, loss);
        QFETCH(bool, dropFirstSyn);
        QString error;
        QVERIFY2(bed_->setFaults(loss, dropFirstSyn, error), qPrintable(error));
        const Run run = bed_->runOnHost(builtProgram("krvctl"),
                                        {"scan", "tcp", "10.31.1.0/24", "--json"}, kScanDeadlineMs);
        QVERIFY2(bed_->setFaults(0, false, error), qPrintable(error));
        QVERIFY2(run.status == 0, qPrintable(describe(run)));
        const Scan scan = parseScan(run.out);
        for (int i = 0; i < kPrinters; ++i)
            QVERIFY2(scan.linkOfSerial.value(NetnsBed::serialNumberOf(i)) ==
                         "tcp:" + NetnsBed::printerAddress(i),
                     qPrintable(QStringLiteral("printer %1 missing\n").arg(i) + describe(run)));
        QCOMPARE(scan.summary.value("found").toInt(), kPrinters);
        QCOMPARE(scan.summary.value("tried").toInt(), 254);
        qInfo("/24 with %d %% loss%s: %d found in %.2f s", loss,
              dropFirstSyn ? ", first SYNs dropped" : "", scan.summary.value("found").toInt(),
              scan.summary.value("seconds").toDouble());
    }

    // A /16 whose packets vanish: it ends, every address silent, its progress on standard
    // error as JSON events and nothing but results on standard output.
    void wideSilentNetwork() {
        const Run run = bed_->runOnHost(builtProgram("krvctl"),
                                        {"scan", "tcp", NetnsBed::kSilentNetwork, "--json"},
                                        kWideScanDeadlineMs);
        QVERIFY2(run.status == 1, qPrintable(describe(run).left(4000)));
        const Scan scan = parseScan(run.out);
        QCOMPARE(scan.lines, 1);
        QCOMPARE(scan.summary.value("tried").toInt(), 65534);
        QCOMPARE(scan.summary.value("silent").toInt(), 65534);
        QJsonObject last;
        int events = 0;
        for (const QByteArray& line : run.err.split('\n')) {
            if (line.isEmpty())
                continue;
            last = QJsonDocument::fromJson(line).object();
            QVERIFY2(last.value("event") == "progress", line.constData());
            ++events;
        }
        QVERIFY2(events >= 2, run.err.constData()); // one a second while it runs, and the last
        QCOMPARE(last.value("done").toInt(), 65534);
        QCOMPARE(last.value("total").toInt(), 65534);
        qInfo("/16 of silent addresses: %.1f s, largest resident size of a child %ld KiB",
              scan.summary.value("seconds").toDouble(), largestChildKib());
    }

    // One flash, three printers at once over the bridge: each gets the image's blocks and answers
    // with the image's version after its restart (--verify waits for that answer).
    void flashSeveralPrinters() {
        const QString image = bed_->folder() + "/image.krvbin";
        QProcess maker;
        maker.start(builtProgram("krvsim"), {"--make-image", image, QString::number(kImageBlocks)});
        QVERIFY(maker.waitForFinished(kFlashDeadlineMs) && maker.exitCode() == 0);
        QStringList arguments{"flash", image};
        constexpr int kFlashed = 3;
        for (int i = 1; i <= kFlashed; ++i)
            arguments << "tcp:" + NetnsBed::printerAddress(i);
        const Run run = bed_->runOnHost(builtProgram("krvctl"),
                                        arguments << "--verify"
                                                  << "--json",
                                        kFlashDeadlineMs);
        QVERIFY2(run.status == 0, qPrintable(describe(run)));
        QCOMPARE(run.out.count("\"event\":\"done\""), kFlashed);
        QFile file(image);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray blocks =
            file.readAll().mid(kMagicBytes, qsizetype(kImageBlocks) * kBlockBytes);
        for (int i = 1; i <= kFlashed; ++i) {
            QFile flashed(bed_->firmwareOut(i));
            QVERIFY2(flashed.open(QIODevice::ReadOnly), qPrintable(flashed.fileName()));
            QVERIFY2(flashed.readAll() == blocks, qPrintable(QStringLiteral("printer %1").arg(i)));
        }
    }

    // set moves printer 0 to its spare address: the set is read back there, and the printer is
    // found there and no longer at the old one. Last: the bed's printer 0 stays moved.
    void setMovesPrinter() {
        const QString profile = bed_->folder() + "/move.ini";
        QFile file(profile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("[set2.network]\nip_address = %1\n")
                       .arg(QLatin1StringView(NetnsBed::kSpareAddress))
                       .toUtf8());
        file.close();
        const QString oldLink = "tcp:" + NetnsBed::printerAddress(0);
        const Run set =
            bed_->runOnHost(builtProgram("krvctl"), {"set", oldLink, profile}, kSetDeadlineMs);
        QVERIFY2(set.status == 0, qPrintable(describe(set)));
        const QString newLink = "tcp:" + QLatin1StringView(NetnsBed::kSpareAddress);
        const Run info =
            bed_->runOnHost(builtProgram("krvctl"), {"info", newLink, "--json"}, kScanDeadlineMs);
        QVERIFY2(info.status == 0, qPrintable(describe(info)));
        QVERIFY(info.out.contains(NetnsBed::serialNumberOf(0).toUtf8()));
        const Run scan = bed_->runOnHost(
            builtProgram("krvctl"), {"scan", "tcp", "10.31.1.0/24", "--json"}, kScanDeadlineMs);
        const Scan found = parseScan(scan.out);
        QCOMPARE(found.linkOfSerial.value(NetnsBed::serialNumberOf(0)), newLink);
    }

private:
    std::unique_ptr<NetnsBed> bed_;
};

KRV_TEST_MAIN(TestCtlScanNetwork)
#include "test_ctl_scan_network.moc"
