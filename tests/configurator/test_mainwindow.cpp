// The configurator's window: layout after start-up, the page tree and the page switch, enabled
// state, the service grid's fixed texts and the connection page's two layouts.

#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include "WindowTestMain.h"
#include "configurator/Main.h"
#include "toolkit/core/Messages.h"

namespace {

// The click goes to the viewport because visualItemRect gives viewport coordinates and that widget
// takes the tree's mouse events. The row needs its final place, so show the form and wait for it
// before calling; node is a top-level index from 0 to 7.
void clickNode(TForm1& form, int node) {
    QTreeWidgetItem* item = form.TreeView1->topLevelItem(node);
    const QRect rect = form.TreeView1->visualItemRect(item);
    QTest::mouseClick(form.TreeView1->viewport(), Qt::LeftButton, {}, rect.center());
}

// The order matches the tree: entry i is the page of node i, so node 6 goes with GroupBox7.
// pageSwitch also compares two lists of enabled states built in this order, position by position.
QList<QGroupBox*> pages(TForm1& form) {
    return {form.GroupBox1, form.GroupBox2, form.GroupBox3, form.GroupBox4,
            form.GroupBox5, form.GroupBox6, form.GroupBox7, form.GroupBox8};
}

} // namespace

// Each test builds its own TForm1, so widget state does not pass from one to the next. Saved
// settings can, which is why the restart test clears them when it ends.
class TestMainWindow : public QObject {
    Q_OBJECT
private slots:
    // The form is never shown here, so isVisible would be false for all its children. isHidden
    // still tells a page that was hidden on purpose from one that will appear together with the
    // window.
    void startUpState() {
        TForm1 form;
        QCOMPARE(form.windowTitle(), QString("KRV-310 Конфигуратор (v.1.01)"));
        QCOMPARE(form.TreeView1->topLevelItemCount(), 8);
        const QStringList texts = {"Соединение с принтером",  "Настройки принтера 1",
                                   "Настройки принтера 2",    "Параметры шрифта",
                                   "Позиционирование текста", "Параметры штрих-кода",
                                   "Параметры соединения",    "Служебная информация"};
        for (int i = 0; i < 8; ++i)
            QCOMPARE(form.TreeView1->topLevelItem(i)->text(0), texts[i]);
        // The connection page is up although no node is selected, so the first page does not
        // depend on a selection in the tree.
        QVERIFY(form.TreeView1->selectedItems().isEmpty());
        QVERIFY(!form.GroupBox1->isHidden());
        QVERIFY(form.Panel2->isHidden());
        for (QGroupBox* page : pages(form)) {
            if (page != form.GroupBox1)
                QVERIFY(page->isHidden());
        }
        // Pages disabled until a read completes; the connection page and the tree never are.
        QVERIFY(form.GroupBox1->isEnabled());
        QVERIFY(form.TreeView1->isEnabled());
        for (QWidget* w : std::initializer_list<QWidget*>{
                 form.GroupBox2, form.GroupBox3, form.GroupBox4, form.GroupBox5, form.GroupBox6,
                 form.GroupBox7, form.GroupBox8, form.Panel2})
            QVERIFY(!w->isEnabled());
        // The comparison is exact, including the capital letter in the second word.
        QCOMPARE(form.HeaderControl1->text(), QString("Установить Соединение"));
        QVERIFY(form.Session->Idle());
    }

    // The sizes depend on each other. The connection page ends at 16 + 353 = 369 and Panel2 at 280
    // + 89 = 369, so the tall pages use the panel's area, while the pages of height 265 leave it
    // free. Changing one height means checking the others.
    void layout() {
        TForm1 form;
        QCOMPARE(form.TreeView1->geometry(), QRect(8, 16, 185, 313));
        QCOMPARE(form.Panel4->geometry(), QRect(8, 339, 184, 30));
        QCOMPARE(form.Panel2->geometry(), QRect(200, 280, 320, 89));
        QCOMPARE(form.SpeedButton3->geometry(), QRect(8, 24, 145, 25));
        QCOMPARE(form.SpeedButton6->geometry(), QRect(168, 56, 145, 25));
        QCOMPARE(form.GroupBox1->geometry(), QRect(200, 16, 321, 353));
        QCOMPARE(form.GroupBox8->size(), QSize(321, 353));
        for (QGroupBox* page : {form.GroupBox2, form.GroupBox3, form.GroupBox4, form.GroupBox5,
                                form.GroupBox6, form.GroupBox7})
            QCOMPARE(page->size(), QSize(321, 265));
        QCOMPARE(form.StringGrid1->geometry(), QRect(2, 16, 316, 297));
        QCOMPARE(form.StringGrid1->columnWidth(0), 190);
        QCOMPARE(form.StringGrid1->columnWidth(1), 130);
        QCOMPARE(form.StringGrid1->rowCount(), 18);
        // Everything fits in the client area.
        for (QWidget* w :
             std::initializer_list<QWidget*>{form.GroupBox1, form.GroupBox8, form.Panel2})
            QVERIFY(form.rect().contains(w->geometry()));
    }

    // GridCell takes the column first and the row second, so the map's keys are rows of column 0.
    // Row 6 is expected to be empty, and the rows from 8 on are not checked here.
    void fixedGridTexts() {
        TForm1 form;
        const QMap<int, QString> expected = {{0, "Модель принтера"},
                                             {1, "Производитель"},
                                             {2, "Версия ПО"},
                                             {3, "Серийный номер принтера"},
                                             {4, "Набор параметров 1"},
                                             {5, "Набор параметров 2"},
                                             {6, ""},
                                             {7, "Текущее состояние:"}};
        for (auto it = expected.begin(); it != expected.end(); ++it)
            QCOMPARE(form.GridCell(0, it.key()), it.value());
    }

    // Node n opens GroupBox n + 1. The apply panel goes with nodes 1 to 6 and is absent for 0 and
    // 7, the two pages that are 353 high. The box column is matched against objectName, so
    // renaming a page breaks its row.
    void pageSwitch_data() {
        QTest::addColumn<int>("node");
        QTest::addColumn<QString>("box");
        QTest::addColumn<bool>("applyPanel");
        QTest::newRow("connection") << 0 << "GroupBox1" << false;
        QTest::newRow("printer 1") << 1 << "GroupBox2" << true;
        QTest::newRow("printer 2") << 2 << "GroupBox3" << true;
        QTest::newRow("font") << 3 << "GroupBox4" << true;
        QTest::newRow("positioning") << 4 << "GroupBox5" << true;
        QTest::newRow("barcode") << 5 << "GroupBox6" << true;
        QTest::newRow("connection parameters") << 6 << "GroupBox7" << true;
        QTest::newRow("service") << 7 << "GroupBox8" << false;
    }
    void pageSwitch() {
        QFETCH(int, node);
        QFETCH(QString, box);
        QFETCH(bool, applyPanel);
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // GroupBox1 is already up at start, so without this step the row for node 0 would pass
        // even if the click did nothing. That row starts from node 7, the others from node 0.
        clickNode(form, node == 0 ? 7 : 0); // start from another page
        // Taken after the preparatory click, so the later comparison covers just the switch under
        // test.
        const QList<bool> enabledBefore = [&] {
            QList<bool> states;
            for (QGroupBox* p : pages(form))
                states << p->isEnabled();
            return states;
        }();
        clickNode(form, node);
        for (QGroupBox* page : pages(form)) {
            const bool shown = page->objectName() == box;
            // Checked for each page, this proves that the expected one is shown and the other
            // seven are hidden.
            QCOMPARE(!page->isHidden(), shown);
            if (shown)
                QCOMPARE(page->pos(), QPoint(200, 16));
        }
        QCOMPARE(!form.Panel2->isHidden(), applyPanel);
        QList<bool> enabledAfter;
        for (QGroupBox* p : pages(form))
            enabledAfter << p->isEnabled();
        // Switching pages must not unlock anything: a page opened before a read has completed
        // stays disabled.
        QCOMPARE(enabledAfter, enabledBefore);
    }

    void clickOnEmptyTreeAreaChangesNothing() {
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // Four pixels above the viewport's bottom edge, which is below the last row as long as the
        // eight rows do not fill the tree. The itemAt check confirms that before the click is
        // made.
        const QPoint below(20, form.TreeView1->viewport()->height() - 4);
        QVERIFY(form.TreeView1->itemAt(below) == nullptr);
        QTest::mouseClick(form.TreeView1->viewport(), Qt::LeftButton, {}, below);
        QVERIFY(!form.GroupBox1->isHidden());
        QVERIFY(form.Panel2->isHidden());
        QVERIFY(form.TreeView1->selectedItems().isEmpty());
    }

    // ShowPage uses the same index as the tree nodes, so 6 means GroupBox7. Calling it directly
    // shows that the switch works without a click.
    void showPageSixShowsConnectionParametersWithApplyPanel() {
        TForm1 form;
        form.ShowPage(6);
        QVERIFY(!form.GroupBox7->isHidden());
        QVERIFY(!form.Panel2->isHidden());
        QVERIFY(form.GroupBox1->isHidden());
    }

    // Neither call needs a connection. GroupBox1 has to stay enabled after DisablePages, since the
    // connection is made from there.
    void enableAndDisablePages() {
        TForm1 form;
        form.EnablePages();
        for (QWidget* w :
             std::initializer_list<QWidget*>{form.GroupBox2, form.GroupBox8, form.Panel2})
            QVERIFY(w->isEnabled());
        form.DisablePages();
        QVERIFY(!form.GroupBox8->isEnabled());
        QVERIFY(form.GroupBox1->isEnabled());
    }

    // The same labels serve both layouts: "Порт:" is on Label2 for the serial port and on Label3
    // for Ethernet.
    void connectionPageLayouts() {
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QCOMPARE(form.Label2->text(), QString("Порт:"));
        QCOMPARE(form.Label3->text(), QString("Скорость:"));
        QVERIFY(form.Edit8->isHidden());
        QVERIFY(!form.ComboBox6->isHidden());

        // The handler is called explicitly after the index is set, so the layout does not depend
        // on a signal being sent.
        form.ComboBox1->setCurrentIndex(1);
        form.ComboBox1Change();
        QCOMPARE(form.Label2->text(), QString("IP-адрес:"));
        QCOMPARE(form.Label3->text(), QString("Порт:"));
        QVERIFY(!form.Edit8->isHidden());
        QVERIFY(!form.Label40->isHidden());
        // The hidden combo boxes keep their geometry, so their positions can still be compared
        // with the edits that take their place.
        QCOMPARE(form.Edit8->pos(), form.ComboBox2->pos());
        QCOMPARE(form.Edit9->pos(), form.ComboBox3->pos());
        QCOMPARE(form.Label39->y(), form.ComboBox2->y());
        for (QWidget* w : std::initializer_list<QWidget*>{
                 form.Label4, form.Label5, form.Label6, form.ComboBox2, form.ComboBox3,
                 form.ComboBox4, form.ComboBox5, form.ComboBox6})
            QVERIFY(w->isHidden());

        // Going back checks that the switch undoes itself and leaves no Ethernet field on the
        // serial layout.
        form.ComboBox1->setCurrentIndex(0);
        form.ComboBox1Change();
        QCOMPARE(form.Label2->text(), QString("Порт:"));
        QVERIFY(form.Edit9->isHidden());
        QVERIFY(!form.ComboBox2->isHidden());
    }

    // These values hold only when no settings from an earlier window are stored.
    void connectionPageDefaults() {
        TForm1 form;
        QCOMPARE(form.ComboBox3->count(), 11);
        QCOMPARE(form.ComboBox3->currentText(), QString("115200"));
        QCOMPARE(form.ComboBox6->currentText(), QString("RTS/CTS"));
        QCOMPARE(form.ComboBox4->currentText(), QString("8 bits"));
        QVERIFY(!form.ComboBox4->isEnabled());
        QCOMPARE(form.Edit8->text(), QString("192.168.0.100"));
        QCOMPARE(form.Edit9->text(), QString("62002"));
        QCOMPARE(form.Edit9->maxLength(), 5);
        QTest::keyClicks(form.Edit9, "");
        // The default "62002" already fills all five places, so typed digits would be refused
        // without this.
        form.Edit9->clear();
        // Typed key by key: the letter is refused, 1 to 5 fill the five places, and 6 and 7 no
        // longer fit, which leaves 12345.
        QTest::keyClicks(form.Edit9, "12a34567");
        QCOMPARE(form.Edit9->text(), QString("12345"));
    }

    // findChild searches by objectName, so each control's object name must equal its member name.
    // Other tests find edits and pages this way, and the name passed to QVERIFY2 tells which one
    // is missing.
    void everyControlIsFoundByItsName() {
        TForm1 form;
        for (const char* name : {"TreeView1", "GroupBox1", "GroupBox8", "Panel2", "Panel4",
                                 "HeaderControl1", "StringGrid1", "SpeedButton2", "SpeedButton3",
                                 "SpeedButton4", "SpeedButton5", "SpeedButton6", "ComboBox1",
                                 "ComboBox6", "Edit8", "Edit9", "Label39", "Label40", "Label24"})
            QVERIFY2(form.findChild<QWidget*>(name) != nullptr, name);
    }

    // The first window is destroyed at the end of the inner scope, before the second is built, so
    // the values found there can only come from what was saved.
    void connectionChoicesSurviveARestart() {
        {
            TForm1 form;
            form.show();
            QVERIFY(QTest::qWaitForWindowExposed(&form));
            form.ComboBox1->setCurrentIndex(TForm1::kEthernetInterface);
            form.ComboBox3->setCurrentText("9600");
            form.Edit8->setText("10.1.2.3");
            form.Edit9->setText("9100");
            form.close(); // saves
        }
        TForm1 again;
        QCOMPARE(again.ComboBox1->currentIndex(), int(TForm1::kEthernetInterface));
        QCOMPARE(again.ComboBox3->currentText(), QString("9600"));
        QCOMPARE(again.Edit8->text(), QString("10.1.2.3"));
        QCOMPARE(again.Edit9->text(), QString("9100"));
        QCOMPARE(again.Label2->text(), QString("IP-адрес:")); // laid out for Ethernet at start
        // Otherwise a window built later would start with Ethernet and 9600, and the checks of the
        // defaults would fail.
        forgetSavedSettings();
    }

    // The handler is called directly, so the result does not depend on whether the button can be
    // clicked. An idle session shows that no exchange was started.
    void serviceButtonWhileDisconnectedSendsNothing() {
        TForm1 form;
        form.SpeedButton2Click();
        QVERIFY(form.Session->Idle());
    }
};

KRV_WINDOW_TEST_MAIN(TestMainWindow)
#include "test_mainwindow.moc"
