// Identification replies and status bytes as the printer sends them.

#include <QTest>
#include <iconv.h>

#include "TestMain.h"
#include "printer/Identification.h"
#include "printer/StringTable.h"

using namespace printer;

namespace {

// Checks that reply bytes become the right text and status lines, and that the query commands hold
// the right bytes. The Windows-1251 decoder is compared with iconv for each of the 256 byte
// values, so the expected table comes from the system and not from the code under test. The other
// decoding tests take a reply or status byte from a data row, pass it through take or a status
// decoder, and compare the outcome with literal text.
QString iconvWindows1251(quint8 byte) {
    iconv_t cd = iconv_open("UTF-8", "CP1251");
    if (cd == iconv_t(-1))
        return QString();
    char in[1] = {char(byte)};
    char out[8] = {};
    char* inPtr = in;
    char* outPtr = out;
    size_t inLeft = 1;
    size_t outLeft = sizeof out;
    const size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    // Byte 0x98 has no character in Windows-1251, so iconv fails on it; the decoder is then
    // expected to give U+FFFD.
    if (rc == size_t(-1))
        return QString(QChar(0xFFFD));
    // The length comes from how far iconv moved outPtr. Byte 0 converts to a single zero byte,
    // which a zero-terminated read would lose.
    return QString::fromUtf8(out, int(outPtr - out));
}

std::optional<QString> take(const QByteArray& reply) {
    return takeIdentificationText(reinterpret_cast<const quint8*>(reply.constData()),
                                  quint32(reply.size()));
}

QStringList render(const std::vector<StatusLine>& lines) {
    QStringList texts;
    for (const StatusLine& line : lines)
        texts << LoadStr(line.labelId) + "=" + LoadStr(line.valueId);
    return texts;
}

} // namespace

class TestIdentification : public QObject {
    Q_OBJECT
private slots:
    void windows1251MatchesTheSystemsTable() {
        // The counter is an int because a quint8 would wrap from 255 to 0 and the loop would not
        // end.
        for (int b = 0; b < 256; ++b) {
            const quint8 byte = quint8(b);
            QCOMPARE(decodeWindows1251(&byte, 1), iconvWindows1251(byte));
        }
    }

    void identificationReplies_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("complete");
        QTest::addColumn<QString>("text");
        // The explicit length, 9, keeps the final zero byte: one header byte, seven characters and
        // the terminator.
        QTest::newRow("model") << QByteArray("\x5FKRV-310\x00", 9) << true << "KRV-310";
        QTest::newRow("cyrillic") << QByteArray("\x5F\xCA\xD0\xC2\x00", 5) << true << "КРВ";
        QTest::newRow("header and terminator only") << QByteArray("\x5F\x00", 2) << true << "";
        QTest::newRow("lone terminator") << QByteArray("\x00", 1) << true << "";
        // Without a length, QByteArray stops at the literal's own zero, so these four bytes hold
        // no terminator and the reply counts as incomplete.
        QTest::newRow("no terminator yet") << QByteArray("\x5FKRV") << false << "";
        QTest::newRow("nothing") << QByteArray() << false << "";
        // A zero in the header position does not end the text. The literal is split because
        // "\x00AB" would be read as one long hex escape.
        QTest::newRow("header not examined") << QByteArray("\x00"
                                                           "AB\x00",
                                                           4)
                                             << true << "AB";
    }
    void identificationReplies() {
        QFETCH(QByteArray, reply);
        QFETCH(bool, complete);
        QFETCH(QString, text);
        const std::optional<QString> taken = take(reply);
        // QCOMPARE leaves the function on a mismatch, so the dereference below is reached only
        // when a value is present.
        QCOMPARE(taken.has_value(), complete);
        if (complete)
            QCOMPARE(*taken, text);
    }

    void statusBits_data() {
        QTest::addColumn<int>("request");
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("drawer bit set: closed") << 1 << 0x04 << QStringList{"Денежный ящик=Закрыт"};
        QTest::newRow("drawer bit clear: open") << 1 << 0x12 << QStringList{"Денежный ящик=Открыт"};
        QTest::newRow("cover bit set: open, no error")
            << 2 << 0x04
            << QStringList{"Крышка бумажного отсека=Открыт", "Состояние принтера=Норма"};
        QTest::newRow("cover closed, error")
            << 2 << 0x40
            << QStringList{"Крышка бумажного отсека=Закрыт", "Состояние принтера=Ошибка"};
        QTest::newRow("paper fine")
            << 4 << 0x12
            << QStringList{"Датчик близкого конца бумаги=Норма", "Датчик наличия бумаги=Норма"};
        // 0x28 is bits 3 and 5, and the next row's 0x44 is bits 2 and 6; both must give the same
        // two warnings.
        QTest::newRow("near end bit 3, out bit 5")
            << 4 << 0x28
            << QStringList{"Датчик близкого конца бумаги=Скоро конец",
                           "Датчик наличия бумаги=Бумага отсутствует"};
        QTest::newRow("near end bit 2, out bit 6")
            << 4 << 0x44
            << QStringList{"Датчик близкого конца бумаги=Скоро конец",
                           "Датчик наличия бумаги=Бумага отсутствует"};
    }
    void statusBits() {
        QFETCH(int, request);
        QFETCH(int, status);
        QFETCH(QStringList, lines);
        const quint8 byte = quint8(status);
        // The request number selects the decoder, and a number other than 1 or 2 goes to the paper
        // decoder. The rows use 4, the last byte of kAskPaper.
        const std::vector<StatusLine> decoded = request == 1   ? drawerStatusLines(byte)
                                                : request == 2 ? offlineStatusLines(byte)
                                                               : paperStatusLines(byte);
        QCOMPARE(render(decoded), lines);
    }

    void commandsAreByteExact() {
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(kAskModel.data()), 3),
                 QByteArray("\x1D\x49\x43"));
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(kAskMaker.data()), 3),
                 QByteArray("\x1D\x49\x42"));
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(kAskFirmware.data()), 3),
                 QByteArray("\x1D\x49\x41"));
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(kAskSerialNumber.data()), 3),
                 QByteArray("\x1D\x49\x44"));
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(kAskDrawer.data()), 3),
                 QByteArray("\x10\x04\x01"));
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(kAskOffline.data()), 3),
                 QByteArray("\x10\x04\x02"));
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(kAskPaper.data()), 3),
                 QByteArray("\x10\x04\x04"));
    }
};

// Q_OBJECT in a .cpp file needs the moc output included after the class, or its meta-object is not
// linked.
KRV_TEST_MAIN(TestIdentification)
#include "test_identification.moc"
