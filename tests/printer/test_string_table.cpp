// The configurator's string table: every id has its text, and the texts users know are exact.
#include <QTest>

#include "TestMain.h"
#include "printer/StringTable.h"

// Pins the configurator's messages by id: one test compares chosen texts character by character
// and probes just outside the id range, the other walks the whole range for gaps. A reworded
// message therefore fails here until its row is changed too.
class TestStringTable : public QObject {
    Q_OBJECT
private slots:
    void stringTable_data() {
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("text");
        QTest::newRow("101") << 101 << "IP-адрес:";
        QTest::newRow("104") << 104 << "Скорость:";
        QTest::newRow("111") << 111 << "Текущее состояние:";
        QTest::newRow("123") << 123 << "Соединение с принтером";
        QTest::newRow("131") << 131 << "по-умолчанию";
        QTest::newRow("135") << 135 << "Значение должно находиться в пределах от 0 до 576";
        QTest::newRow("138") << 138 << "Принтер не отвечает!!!!";
        QTest::newRow("139") << 139 << "Невозможно установить соединение!!!!";
        QTest::newRow("141") << 141 << "Разорвать соединение";
        // The expected text keeps %1 as it stands, since LoadStr is called with the id alone and
        // the placeholder must come back unfilled.
        QTest::newRow("142") << 142
                             << "Набор параметров %1 передан в принтер не полностью: принтер мог "
                                "принять его часть. Выключите и включите принтер, затем примените "
                                "набор снова";
        // An id outside the table must give an empty string.
        QTest::newRow("below") << 100 << "";
        QTest::newRow("143") << 143 << "Очереди печати не приостановлены: нет прав lpadmin";
        // Computed from kLastId, so this row moves along when ids are appended.
        QTest::newRow("above") << text::kLastId + 1 << "";
    }
    void stringTable() {
        QFETCH(int, id);
        QFETCH(QString, text);
        QCOMPARE(LoadStr(id), text);
    }

    void everyIdHasAText() {
        // Both ends are included; a gap fails with its id as the message.
        for (int id = text::kFirstId; id <= text::kLastId; ++id)
            QVERIFY2(!LoadStr(id).isEmpty(), qPrintable(QString::number(id)));
    }
};

KRV_TEST_MAIN(TestStringTable)
#include "test_string_table.moc"
