// The six settings pages on the real widgets (offscreen): their controls and layout, the values
// they start with, records shown in them, the checks and encoding of "Применить", and the live
// behaviour of the track bars, the speed cap and the MAC fields.

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>
#include <memory>

#include "ConversionError.h"
#include "SampleRecords.h"
#include "WindowTestMain.h"
#include "configurator/settings/SettingsPages.h"
#include "printer/Fields.h"
#include "printer/Records.h"

namespace {

constexpr int kPageWidth = 321;
constexpr int kPageHeight = 265;
// The apply panel starts one pixel above the pages' lower edge.
constexpr int kUsablePageHeight = 264;

// A stand-in for the main window: the six page group boxes at their size.
struct PageWindow {
    // The order of the members matters. Members are destroyed in reverse, so pages goes first
    // while the boxes it was given still exist, and window then deletes the boxes as its Qt
    // children. Moving pages above window would turn that round.
    QWidget window;
    QGroupBox* boxes[6] = {};
    // Tests set this to choose the link the pages believe they are on: 0 as it starts, 1 for
    // Ethernet. The pages read it through the callback given to them below, so a new value has no
    // effect until they next ask.
    int interfaceIndex = 0;
    std::unique_ptr<TSettingsPages> pages;

    // Builds the boxes before the pages, because TSettingsPages gets their pointers in its
    // constructor. The object names are set by hand since box() looks pages up by name. GroupBox10
    // and GroupBox11 are not made here: they come with the pages and sit inside GroupBox7.
    PageWindow() {
        const char* names[6] = {"GroupBox2", "GroupBox3", "GroupBox4",
                                "GroupBox5", "GroupBox6", "GroupBox7"};
        for (int i = 0; i < 6; ++i) {
            boxes[i] = new QGroupBox(QString("page %1").arg(i), &window);
            boxes[i]->setObjectName(names[i]);
            boxes[i]->setGeometry(200, 16, kPageWidth, kPageHeight);
        }
        // The callback captures this and reads interfaceIndex at the moment it is called, not now.
        // That is why a test can switch the link after construction, as
        // capFollowsTheUsersSpeedChoice does.
        pages = std::make_unique<TSettingsPages>(
            SettingsPageBoxes{boxes[0], boxes[1], boxes[2], boxes[3], boxes[4], boxes[5]},
            [this] { return LinkKind(interfaceIndex); });
    }
    // The search goes through the whole tree under the window, so it also finds the nested
    // GroupBox10 and GroupBox11. An unknown name gives a null pointer, which the caller has to
    // check before use.
    QGroupBox* box(const QString& name) const { return window.findChild<QGroupBox*>(name); }
};

// Gathers the texts in the order the edits are passed, so that one comparison covers a whole group
// of fields and a failure reports the index of the first that differs.
QStringList texts(std::initializer_list<QLineEdit*> edits) {
    QStringList all;
    for (QLineEdit* edit : edits)
        all << edit->text();
    return all;
}

// The Ethernet fields in display order: MAC, IP address, port, gateway, mask.
QStringList ethernetTexts(const TSettingsPages& p) {
    // The numbers in the names do not follow the display order: the port (Edit23) comes between
    // address and gateway, and the mask reads Edit22, Edit21, Edit19, Edit20. That gives 6 + 4 + 1
    // + 4 + 4 = 19 texts, and the expected lists must keep this order.
    return texts({p.Edit10, p.Edit24, p.Edit25, p.Edit26, p.Edit27, p.Edit28, p.Edit11, p.Edit12,
                  p.Edit13, p.Edit14, p.Edit23, p.Edit15, p.Edit16, p.Edit17, p.Edit18, p.Edit22,
                  p.Edit21, p.Edit19, p.Edit20});
}

// Serves two situations: the fields before any record was shown (storedValues) and after a factory
// printer record has reset them (factoryPrinterRecord). If the two ever differ, this needs to
// become two lists.
const QStringList kDefaultEthernetTexts = {"4B",  "52",  "56",  "00",    "00",  "00",  "192",
                                           "168", "0",   "100", "62002", "192", "168", "0",
                                           "1",   "255", "255", "255",   "0"};

} // namespace

// Most tests push a record in through ShowSet1, ShowSet2Printer or ShowSet2Network, read the
// widgets, and take a record back out through collectSet1 or collectSet2. A test that needs
// widgets builds its own PageWindow, so held records and field texts do not carry over from one
// test or data row to the next.
class TestPages : public QObject {
    Q_OBJECT
private slots:
    // ---- controls and layout --------------------------------------------------------------------

    void controlsLiveOnTheirPages_data() {
        // Each row names a group box and, in one string separated by single spaces, the controls
        // expected in it. The string is split at each space, so a doubled space would yield an
        // empty name.
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("names");
        QTest::newRow("font")
            << "GroupBox4"
            << "Edit7 ComboBox12 ComboBox7 ComboBox8 CheckBox1 CheckBox2 CheckBox3";
        QTest::newRow("text positioning") << "GroupBox5"
                                          << "Edit6 ComboBox9 Edit1 Edit2 ComboBox13 Edit3";
        QTest::newRow("barcode") << "GroupBox6"
                                 << "ComboBox10 ComboBox11 Edit4 Edit5";
        QTest::newRow("printer 1") << "GroupBox2"
                                   << "TrackBar1 TrackBar2 Label41 CheckBox6 CheckBox4 CheckBox5 "
                                      "CheckBox7 CheckBox8";
        QTest::newRow("printer 2") << "GroupBox3"
                                   << "CheckBox9 RadioGroup1";
        QTest::newRow("RS-232") << "GroupBox10"
                                << "ComboBox14 ComboBox17 ComboBox15 ComboBox16";
        QTest::newRow("Ethernet") << "GroupBox11"
                                  << "Edit10 Edit24 Edit25 Edit26 Edit27 Edit28 Edit11 Edit12 "
                                     "Edit13 Edit14 Edit23 Edit15 Edit16 Edit17 Edit18 Edit22 "
                                     "Edit21 Edit19 Edit20";
    }
    void controlsLiveOnTheirPages() {
        QFETCH(QString, page);
        QFETCH(QString, names);
        PageWindow w;
        QGroupBox* box = w.box(page);
        QVERIFY(box);
        // The search starts at the page's box and not at the window, so a control that exists but
        // was put on another page is not found and fails here.
        for (const QString& name : names.split(' ')) {
            QWidget* control = box->findChild<QWidget*>(name);
            QVERIFY2(control, qPrintable(name));
            QCOMPARE(control->objectName(), name);
        }
        // Among the rows only GroupBox10 and GroupBox11 begin with this text. Both must be direct
        // children of GroupBox7, the connection page; being somewhere beneath it is not enough.
        if (page.startsWith("GroupBox1"))
            QCOMPARE(box->parentWidget()->objectName(), QString("GroupBox7"));
    }

    void publicPointersAreTheNamedControls() {
        PageWindow w;
        TSettingsPages& p = *w.pages;
        // A sample of the public pointers. The other tests reach controls partly through these
        // pointers and partly by object name, and rangeChecks compares the two, so a pointer to
        // the wrong widget would make their results misleading.
        const std::pair<QWidget*, const char*> controls[] = {
            {p.Edit7, "Edit7"},           {p.ComboBox7, "ComboBox7"},
            {p.Edit3, "Edit3"},           {p.TrackBar2, "TrackBar2"},
            {p.Label41, "Label41"},       {p.RadioGroup1, "RadioGroup1"},
            {p.ComboBox14, "ComboBox14"}, {p.Edit22, "Edit22"},
            {p.Edit23, "Edit23"},         {p.GroupBox11, "GroupBox11"}};
        for (const auto& [control, name] : controls) {
            QVERIFY2(control, name);
            QCOMPARE(control->objectName(), QString(name));
        }
    }

    // Every control lies inside its page above the apply panel, no two controls of a page
    // overlap, and no caption or item text is cut.
    void pagesFitAndReadCleanly() {
        PageWindow w;
        // The window has to be shown before anything is measured: only then have the layouts run
        // and the widgets taken their final geometry.
        w.window.show();
        for (QGroupBox* page : w.boxes) {
            const QRect usable(0, 0, kPageWidth, kUsablePageHeight);
            // This is the whole subtree, so containers and their contents both appear in it. The
            // overlap check further down therefore pairs only widgets with the same parent:
            // geometry is given in the parent's coordinates, and a child naturally lies over its
            // own container.
            const auto widgets = page->findChildren<QWidget*>();
            QVERIFY(!widgets.isEmpty());
            for (QWidget* widget : widgets) {
                // Widgets that are windows of their own, such as the popup list of a combo box,
                // are children in the object tree but do not lie on the page. Hidden widgets take
                // no space there either.
                if (widget->isWindow() || !widget->isVisibleTo(page))
                    continue;
                const QString what = page->objectName() + "/" + widget->objectName() + " " +
                                     widget->metaObject()->className();
                // The position is translated from the widget's own parent to the page, since
                // controls inside a nested group box have coordinates relative to that box. With
                // 264 usable rows, numbered 0 to 263, a control whose last row is 264 fails.
                const QRect onPage(widget->mapTo(page, QPoint(0, 0)), widget->size());
                QVERIFY2(usable.contains(onPage), qPrintable(what));
                QRect parentRect = widget->parentWidget()->rect();
                // Lying on the page is not enough: a control can fit there and still be clipped by
                // the group box it sits in, so it must also lie within its direct parent.
                QVERIFY2(parentRect.contains(widget->geometry()), qPrintable(what));
                // A label that breaks its text into lines needs their height at its width.
                if (auto* label = qobject_cast<QLabel*>(widget); label && label->wordWrap()) {
                    const int height = label->heightForWidth(label->width());
                    QVERIFY2(
                        height <= label->height(),
                        qPrintable(
                            what +
                            QString(" needs %1 high, has %2").arg(height).arg(label->height())));
                    continue;
                }
                // For labels, check boxes, radio buttons and combo boxes the size hint follows
                // from the caption or items, so a hint wider than the widget means cut text. Line
                // edits are left out because their hint does not depend on the text they hold.
                const int needed = widget->sizeHint().width();
                if (qobject_cast<QLabel*>(widget) || qobject_cast<QCheckBox*>(widget) ||
                    qobject_cast<QRadioButton*>(widget) || qobject_cast<QComboBox*>(widget))
                    QVERIFY2(
                        needed <= widget->width(),
                        qPrintable(what +
                                   QString(" needs %1, has %2").arg(needed).arg(widget->width())));
            }
            // Siblings do not overlap (Label41 travels under its track bar, not over it).
            for (QWidget* a : widgets)
                for (QWidget* b : widgets)
                    if (a < b && a->parentWidget() == b->parentWidget() && a->isVisibleTo(page) &&
                        b->isVisibleTo(page))
                        QVERIFY2(!a->geometry().intersects(b->geometry()),
                                 qPrintable(a->objectName() + " overlaps " + b->objectName() +
                                            " on " + page->objectName()));
        }
    }

    void limitsAndFixedControls() {
        PageWindow w;
        TSettingsPages& p = *w.pages;
        for (QLineEdit* e : {p.Edit7, p.Edit6, p.Edit1, p.Edit2, p.Edit4})
            QCOMPARE(e->maxLength(), 3);
        QCOMPARE(p.Edit5->maxLength(), 1);
        for (QLineEdit* e : {p.Edit10, p.Edit24, p.Edit25, p.Edit26, p.Edit27, p.Edit28})
            QCOMPARE(e->maxLength(), 2);
        for (QLineEdit* e : {p.Edit11, p.Edit12, p.Edit13, p.Edit14, p.Edit23, p.Edit15, p.Edit16,
                             p.Edit17, p.Edit18, p.Edit22, p.Edit21, p.Edit19, p.Edit20}) {
            // Five characters suit the port, and the address octets share the limit. An octet such
            // as 300 can therefore be entered, and collectSet2Network shows what is then encoded.
            QCOMPARE(e->maxLength(), 5);
            QVERIFY(e->validator());
        }
        // These hold the first three bytes of the MAC address, which the user cannot edit.
        // collectSet2 writes 4B 52 56 for them whatever they show.
        QVERIFY(p.Edit10->isReadOnly() && p.Edit24->isReadOnly() && p.Edit25->isReadOnly());
        QVERIFY(!p.Edit26->isReadOnly());
        // Because this box is disabled, unchangedFieldsGoBackAsHeld expects the power-on message
        // field to stay as held even after the switches have been cleared.
        QVERIFY(!p.CheckBox4->isEnabled());
        QVERIFY(!p.ComboBox15->isEnabled());
        QVERIFY(!p.ComboBox16->isEnabled());
        QCOMPARE(p.ComboBox15->currentText(), QString("8 bits"));
        QCOMPARE(p.ComboBox16->currentText(), QString("None"));
        QCOMPARE(p.ComboBox14->count(), 11);
        // The item index is one less than the speed code in the record: 9600 is item 6 here and
        // code 7 in the printer records below.
        QCOMPARE(p.ComboBox14->itemText(6), QString("9600"));
        QCOMPARE(p.ComboBox7->itemText(7), QString("x8"));
        QCOMPARE(p.ComboBox10->itemText(3), QString("Сверху и снизу"));
        QCOMPARE(p.RadioGroup1->Item(1)->text(), QString("Канал денежного ящика 1"));
        QCOMPARE(p.TrackBar1->Min(), 1);
        QCOMPARE(p.TrackBar1->Max(), 100);
        QCOMPARE(p.TrackBar2->Min(), 18);
    }

    void addressFieldsTakeDigitsOnly() {
        PageWindow w;
        w.pages->Edit11->clear();
        // Two rules act together. The validator turns away the letter, the minus and the point,
        // leaving 1 2 3 4 5 6 7 8 9, and the limit of five characters then stops the entry after
        // 12345.
        QTest::keyClicks(w.pages->Edit11, "1a2-3.456789");
        QCOMPARE(w.pages->Edit11->text(), QString("12345"));
    }

    // ---- values stored with the window ----------------------------------------------------------

    void storedValues() {
        // The texts before any record is shown are not the factory values: Edit6 starts at 0,
        // Edit2 at 72 and Edit4 at 162, while a factory record puts 24, 576 and 160 there. Keep
        // this test and showSet1FactoryRecord apart.
        PageWindow w;
        TSettingsPages& p = *w.pages;
        QCOMPARE(texts({p.Edit7, p.Edit6, p.Edit1, p.Edit2, p.Edit3, p.Edit4, p.Edit5}),
                 QStringList({"0", "0", "0", "72", "8,16,24,32,40,48,0", "162", "1"}));
        for (QComboBox* c : {p.ComboBox12, p.ComboBox7, p.ComboBox8, p.ComboBox9, p.ComboBox13,
                             p.ComboBox10, p.ComboBox11, p.ComboBox14})
            QCOMPARE(c->currentIndex(), 0);
        QVERIFY(!p.CheckBox1->isChecked() && !p.CheckBox2->isChecked() &&
                !p.CheckBox3->isChecked());
        QCOMPARE(p.ComboBox17->currentIndex(), 1);
        QCOMPARE(p.TrackBar1->Position(), 100);
        QCOMPARE(p.TrackBar2->Position(), 125);
        QCOMPARE(p.TrackBar2->SelEnd(), 125);
        QCOMPARE(p.Label41->text(), QString("220"));
        for (QCheckBox* c : {p.CheckBox5, p.CheckBox6, p.CheckBox7, p.CheckBox8})
            QVERIFY(c->isChecked());
        QVERIFY(!p.CheckBox4->isChecked() && !p.CheckBox9->isChecked());
        QCOMPARE(p.RadioGroup1->ItemIndex(), 0);
        QCOMPARE(ethernetTexts(p), kDefaultEthernetTexts);
    }

    // ---- parameter set 1 ------------------------------------------------------------------------

    void showSet1UserRecord() {
        PageWindow w;
        TSettingsPages& p = *w.pages;
        QVERIFY(p.ShowSet1(shownSet1()));
        QCOMPARE(texts({p.Edit7, p.Edit6, p.Edit1, p.Edit2, p.Edit3, p.Edit4, p.Edit5}),
                 QStringList({"12", "30", "999", "512", "4,9,250,0", "80", "3"}));
        // This list holds the record's value as its item index, but the two size lists start at
        // code 1, so a code there selects the item one below it: code 8 is item 7, code 2 is item
        // 1.
        QCOMPARE(p.ComboBox12->currentIndex(), 2);
        QCOMPARE(p.ComboBox7->currentText(), QString("x8"));     // code 8
        QCOMPARE(p.ComboBox8->currentText(), QString("Double")); // code 2
        QVERIFY(p.CheckBox1->isChecked() && p.CheckBox2->isChecked() && !p.CheckBox3->isChecked());
        QCOMPARE(p.ComboBox9->currentText(), QString("Вправо"));
        QCOMPARE(p.ComboBox13->currentText(), QString("Да"));
        QCOMPARE(p.ComboBox10->currentIndex(), 3);
        QCOMPARE(p.ComboBox11->currentText(), QString("Font B"));
    }

    void showSet1FactoryRecord() {
        PageWindow w;
        TSettingsPages& p = *w.pages;
        // The user record is shown first so that every field has something to lose. The factory
        // record keeps that same content apart from its first byte, so any field still showing a
        // user value was either not reset or was read from the record.
        p.ShowSet1(shownSet1());
        RecordBytes factory = shownSet1();
        factory[0] = 0; // origin 0: the rest of the record is not read
        QVERIFY(!p.ShowSet1(factory));
        QCOMPARE(texts({p.Edit7, p.Edit6, p.Edit1, p.Edit2, p.Edit3, p.Edit4, p.Edit5}),
                 QStringList({"0", "24", "0", "576", "8,16,24,32,40,48,0", "160", "1"}));
        for (QComboBox* c : {p.ComboBox12, p.ComboBox7, p.ComboBox8, p.ComboBox9, p.ComboBox13,
                             p.ComboBox10, p.ComboBox11})
            QCOMPARE(c->currentIndex(), 0);
        QVERIFY(!p.CheckBox1->isChecked() && !p.CheckBox2->isChecked() &&
                !p.CheckBox3->isChecked());
    }

    void listValueMatchingNoItemClearsTheSelection() {
        PageWindow w;
        TSettingsPages& p = *w.pages;
        Set1Record v = decodeSet1Record(shownSet1());
        // Each value lies just outside what its list can express. Font 3 follows the items 0 to 2,
        // sizes run from 1 to 8 so both 0 and 9 miss, and the all-ones position must not be
        // mistaken for an item. The selection is cleared, not moved to the nearest item.
        v.font = 3;
        v.characterHeight = 0;
        v.characterWidth = 9;
        v.hriPosition = 0xFFFFFFFF;
        p.ShowSet1(encodeSet1Record(v));
        QCOMPARE(p.ComboBox12->currentIndex(), -1);
        QCOMPARE(p.ComboBox7->currentIndex(), -1);
        QCOMPARE(p.ComboBox8->currentIndex(), -1);
        QCOMPARE(p.ComboBox10->currentIndex(), -1);
    }

    // Codes that no list item stands for go back as the printer had them, never as -1 or 0.
    void unlistedSet1CodesAreWrittenBack_data() {
        QTest::addColumn<std::uint32_t>("font");
        QTest::addColumn<std::uint32_t>("height");
        QTest::addColumn<std::uint32_t>("width");
        // This one column feeds four fields: alignment, upsideDown, hriPosition and hriFont. Its
        // smallest value is 4 because hriPosition still has an item 3.
        QTest::addColumn<std::uint32_t>("other");
        QTest::newRow("just past the lists") << 3u << 9u << 9u << 4u;
        // Zero is out of range only for the height and width, whose codes start at 1. It would be
        // a listed font, so the font gets 7 in this row.
        QTest::newRow("zero sizes") << 7u << 0u << 0u << 200u;
        QTest::newRow("all ones") << 0xFFFFFFFFu << 0xFFFFFFFFu << 0xFFFFFFFFu << 0xFFFFFFFFu;
    }
    void unlistedSet1CodesAreWrittenBack() {
        QFETCH(std::uint32_t, font);
        QFETCH(std::uint32_t, height);
        QFETCH(std::uint32_t, width);
        QFETCH(std::uint32_t, other);
        PageWindow w;
        Set1Record v = decodeSet1Record(shownSet1());
        v.font = font;
        v.characterHeight = height;
        v.characterWidth = width;
        v.alignment = other;
        v.upsideDown = other;
        v.hriPosition = other;
        v.hriFont = other;
        const RecordBytes record = encodeSet1Record(v);
        w.pages->ShowSet1(record);
        const Set1Collect result = w.pages->collectSet1();
        // Unlisted codes are no failure: collectSet1 has to return a record here, not a
        // Set1Failure. The whole record is then compared, so a change to a neighbouring field is
        // noticed as well.
        QVERIFY(std::holds_alternative<RecordBytes>(result));
        QCOMPARE(std::get<RecordBytes>(result), record);
    }

    // Values the controls cannot show as they are go back as the printer had them while the
    // user leaves the control alone; a control the user changed writes what it shows.
    void unchangedFieldsGoBackAsHeld_data() {
        // The column carries a pointer to the member, so one test body can set any field of the
        // record and look up its byte offset, without a branch for each field on the encoding
        // side.
        QTest::addColumn<std::uint32_t Set2PrinterRecord::*>("member");
        QTest::addColumn<std::uint32_t>("held");
        QTest::addColumn<std::uint32_t>("changedTo"); // after the user's change below
        using P = Set2PrinterRecord;
        QTest::newRow("line feed 5") << &P::autoLineFeed << 5u << 0u;
        QTest::newRow("power-on message 2") << &P::powerOnMessage << 2u << 2u; // cannot change
        QTest::newRow("cutter all ones") << &P::autoCutter << 0xFFFFFFFFu << 0u;
        QTest::newRow("no preload 7") << &P::noPreload << 7u << 0u;
        QTest::newRow("near-end off 3") << &P::paperNearEndOff << 3u << 0u;
        // TrackBar1 runs from 1 to 100, so 0, 150 and all ones have no position of their own.
        // Whatever position the bar takes instead must not leak into the record until it is moved.
        QTest::newRow("contrast 0") << &P::contrast << 0u << 50u;
        QTest::newRow("contrast 150") << &P::contrast << 150u << 50u;
        QTest::newRow("contrast all ones") << &P::contrast << 0xFFFFFFFFu << 50u;
        // A changed buzzer is written as 16 for on plus the channel, and stray bits are dropped.
        // 0x22 shows as on with channel 0, so switching off gives 0; 0x31 shows as on with channel
        // 1 and gives 1; 2 shows as off with channel 0, so switching on gives 16.
        QTest::newRow("buzzer bit 5") << &P::buzzer << 0x22u << 0u;
        QTest::newRow("buzzer 0x31") << &P::buzzer << 0x31u << 1u;
        QTest::newRow("buzzer bit 1 only") << &P::buzzer << 2u << 16u;
        // 10, 0 and 17 lie below TrackBar2's minimum of 18. Speeds above the current cap follow
        // another rule, see speedAboveTheCapIsShownAndWrittenAsTheCap.
        QTest::newRow("print speed 10") << &P::maxPrintSpeed << 10u << 50u;
        QTest::newRow("print speed 0") << &P::maxPrintSpeed << 0u << 50u;
        QTest::newRow("print speed 17") << &P::maxPrintSpeed << 17u << 50u;
    }
    void unchangedFieldsGoBackAsHeld() {
        using Member = std::uint32_t Set2PrinterRecord::*;
        QFETCH(Member, member);
        QFETCH(std::uint32_t, held);
        QFETCH(std::uint32_t, changedTo);
        PageWindow w;
        TSettingsPages& p = *w.pages;
        Set2PrinterRecord v = shownSet2Printer();
        v.*member = held;
        const RecordBytes record = encodeSet2PrinterRecord(v);
        p.ShowSet2Printer(record);
        // The comparison comes before any change by the user, and on the whole block: merely
        // showing a value that the control cannot represent must leave all its bytes as they were.
        QCOMPARE(p.collectSet2().printer, record);
        // Showing the network block (or anything else) does not touch what is held.
        p.ShowSet2Network(shownSet2Network());
        QCOMPARE(p.collectSet2().printer, record);

        // The user's change: a switch off, the track bars to 50, the buzzer on the other state.
        const std::size_t offset = parameterField(member).offset;
        if (member == &Set2PrinterRecord::contrast)
            p.TrackBar1->SetPosition(50);
        else if (member == &Set2PrinterRecord::maxPrintSpeed)
            p.TrackBar2->SetPosition(50);
        else if (member == &Set2PrinterRecord::buzzer)
            p.CheckBox9->setChecked(!p.CheckBox9->isChecked());
        else
            for (QCheckBox* check :
                 {p.CheckBox6, p.CheckBox4, p.CheckBox5, p.CheckBox7, p.CheckBox8})
                if (check->isEnabled())
                    check->setChecked(false);
        // The loop over the switches clears every enabled one, not just the switch for the field
        // under test, so the blocks now differ in several places. Only the field at this offset is
        // compared.
        QCOMPARE(recordField(p.collectSet2().printer, offset), changedTo);
    }

    void unchangedSet1SwitchesAndTabsGoBackAsHeld() {
        PageWindow w;
        TSettingsPages& p = *w.pages;
        Set1Record v = decodeSet1Record(shownSet1());
        v.bold = 2;
        v.underline = 0xFFFFFFFFu;
        v.reverse = 9;
        // The text shows 8,0 while the bytes 16 and 255 behind the first 0 stay invisible. They
        // survive only as long as the text is left alone.
        v.tabPositions = {8, 0, 16, 0, 0, 255}; // positions after a 0: the text ends at the 0
        const RecordBytes record = encodeSet1Record(v);
        p.ShowSet1(record);
        QCOMPARE(p.Edit3->text(), QString("8,0"));
        QCOMPARE(std::get<RecordBytes>(p.collectSet1()), record);

        p.CheckBox1->setChecked(false);
        // Editing the text rewrites the whole list: 8 and 24 are stored and the bytes after them
        // become 0, including the hidden 255 at index 5. Bold is likewise rewritten as 0, while
        // the untouched underline and reverse keep their odd values.
        p.Edit3->setText("8,24,0");
        const RecordBytes changed = std::get<RecordBytes>(p.collectSet1());
        QCOMPARE(recordField(changed, kSet1BoldOffset), 0u);
        QCOMPARE(recordField(changed, kSet1UnderlineOffset), 0xFFFFFFFFu);
        QCOMPARE(recordField(changed, kSet1ReverseOffset), 9u);
        QCOMPARE(changed[kSet1TabPositionsOffset + 1], std::uint8_t(24));
        QCOMPARE(changed[kSet1TabPositionsOffset + 2], std::uint8_t(0));
        QCOMPARE(changed[kSet1TabPositionsOffset + 5], std::uint8_t(0));
    }

    void unlistedFlowControlIsWrittenBack() {
        PageWindow w;
        Set2PrinterRecord v = shownSet2Printer();
        // Two fields without a matching item at once: speed code 12 and flow control 3. Each has
        // to go back by itself, which the comparison of the whole block covers.
        v.speedCode = 12;
        v.flowControl = 3;
        w.pages->ShowSet2Printer(encodeSet2PrinterRecord(v));
        QCOMPARE(w.pages->ComboBox17->currentIndex(), -1);
        QCOMPARE(w.pages->collectSet2().printer, encodeSet2PrinterRecord(v));
    }

    // A value longer than its edit's typing limit is shown whole; the limit holds for typing.
    void valuesShowWhole() {
        PageWindow w;
        TSettingsPages& p = *w.pages;
        Set1Record v = decodeSet1Record(shownSet1());
        // QLineEdit cuts a text set from code to its maximum length, so the limit of 3 would turn
        // 1000 into 100. The pages have to widen it before they show such a value.
        v.characterSpacing = 1000;
        v.lineSpacing = 65535;
        v.leftMargin = 4294967295u;
        v.barcodeModuleWidth = 12;
        p.ShowSet1(encodeSet1Record(v));
        QCOMPARE(texts({p.Edit7, p.Edit6, p.Edit1, p.Edit5}),
                 QStringList({"1000", "65535", "4294967295", "12"}));
        RecordBytes network = shownSet2Network();
        // The port field is 32 bits wide and shown as a signed number, so this bit pattern becomes
        // negative and takes 11 characters, well past the usual limit of 5.
        setRecordField(network, kNetPortOffset, 0x80000000u);
        p.ShowSet2Network(network);
        QCOMPARE(p.Edit23->text(), QString("-2147483648"));

        // Typing adds nothing past the limit or the text already held, whichever is longer.
        p.Edit6->setFocus();
        p.Edit6->end(false);
        QTest::keyClick(p.Edit6, Qt::Key_Backspace);
        QCOMPARE(p.Edit6->text(), QString("6553"));
        // The limit shrinks along with the text. 65535 allowed five characters; after Backspace
        // the four of 6553 are the most allowed, so the 9 is refused. Once all is replaced, the
        // ordinary limit of 3 holds and 12345 stops at 123.
        QTest::keyClicks(p.Edit6, "9");
        QCOMPARE(p.Edit6->text(), QString("6553"));
        p.Edit6->selectAll();
        QTest::keyClicks(p.Edit6, "12345");
        QCOMPARE(p.Edit6->text(), QString("123"));
        // A short value shown again brings the limit back.
        p.ShowSet1(shownSet1());
        QCOMPARE(p.Edit6->maxLength(), 3);
        QCOMPARE(p.Edit7->text(), QString("12"));
    }

    void collectSet1GivesBackTheShownRecord() {
        PageWindow w;
        w.pages->ShowSet1(shownSet1());
        const Set1Collect result = w.pages->collectSet1();
        QVERIFY(std::holds_alternative<RecordBytes>(result));
        QCOMPARE(std::get<RecordBytes>(result), shownSet1());
    }

    void collectSet1EncodesTheLists() {
        PageWindow w;
        TSettingsPages& p = *w.pages;
        // No record is shown in this test, so the result comes from the starting values of the
        // controls and the changes made here. Nothing held from a printer can hide an encoding
        // mistake.
        p.ComboBox7->setCurrentIndex(0); // Normal: code 1
        p.ComboBox8->setCurrentIndex(7); // x8: code 8
        p.ComboBox9->setCurrentIndex(1); // alignment: item index
        p.Edit3->setText("300,-8,5");
        const RecordBytes record = std::get<RecordBytes>(p.collectSet1());
        QCOMPARE(recordField(record, 12), 1u);
        QCOMPARE(recordField(record, 16), 8u);
        QCOMPARE(recordField(record, 40), 1u);
        // Each tab position is stored as its low byte: 300 - 256 = 44, and -8 becomes 256 - 8 =
        // 248. Nothing is rejected for being out of range.
        QCOMPARE(record[64], std::uint8_t(44));
        QCOMPARE(record[65], std::uint8_t(248));
        QCOMPARE(record[66], std::uint8_t(0)); // "5" has no comma after it
        // The first field is the record's origin. It is written as 1 even though no record was
        // shown before, whereas a record with origin 0 is taken as factory settings by ShowSet1.
        QCOMPARE(recordField(record, 0), 1u);
        QCOMPARE(recordField(record, 56), 1u);
        QCOMPARE(recordField(record, 60), 1u);
    }

    void rangeChecks_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("text");
        // The number identifies the page to bring up: 3 for font, 4 for text positioning, 5 for
        // barcode. With -1 the check must pass, and stringId is then not looked at.
        QTest::addColumn<int>("node"); // -1: passes
        QTest::addColumn<int>("stringId");
        // The rows sit on both sides of each limit: Edit2 takes 0 to 576, Edit4 1 to 255, Edit5 1
        // to 5 and Edit7 0 to 255. Text that is no number, or none at all, is reported like a
        // value out of range, and a leading $ is accepted as hexadecimal.
        QTest::newRow("Edit2 577") << "Edit2"
                                   << "577" << 4 << 135;
        QTest::newRow("Edit2 576") << "Edit2"
                                   << "576" << -1 << 0;
        QTest::newRow("Edit2 0") << "Edit2"
                                 << "0" << -1 << 0;
        QTest::newRow("Edit4 0") << "Edit4"
                                 << "0" << 5 << 136;
        QTest::newRow("Edit4 255") << "Edit4"
                                   << "255" << -1 << 0;
        QTest::newRow("Edit4 256") << "Edit4"
                                   << "256" << 5 << 136;
        QTest::newRow("Edit5 0") << "Edit5"
                                 << "0" << 5 << 137;
        QTest::newRow("Edit5 6") << "Edit5"
                                 << "6" << 5 << 137;
        QTest::newRow("Edit5 5") << "Edit5"
                                 << "5" << -1 << 0;
        QTest::newRow("Edit7 empty") << "Edit7"
                                     << "" << 3 << 133;
        QTest::newRow("Edit7 256") << "Edit7"
                                   << "256" << 3 << 133;
        QTest::newRow("Edit7 255") << "Edit7"
                                   << "255" << -1 << 0;
        QTest::newRow("Edit6 letters") << "Edit6"
                                       << "abc" << 4 << 134;
        QTest::newRow("Edit1 -1") << "Edit1"
                                  << "-1" << 4 << 134;
        QTest::newRow("Edit1 hex") << "Edit1"
                                   << "$FF" << -1 << 0;
    }
    void rangeChecks() {
        QFETCH(QString, field);
        QFETCH(QString, text);
        QFETCH(int, node);
        QFETCH(int, stringId);
        PageWindow w;
        auto* edit = w.window.findChild<QLineEdit*>(field);
        QVERIFY(edit);
        // The other fields keep their starting values, which pass, so a failure can come only from
        // the field set here. The texts are at most three characters long because setText obeys
        // the length limit.
        edit->setText(text);
        const Set1Collect result = w.pages->collectSet1();
        if (node < 0) {
            QVERIFY(std::holds_alternative<RecordBytes>(result));
            return;
        }
        const auto* failure = std::get_if<Set1Failure>(&result);
        QVERIFY(failure);
        QCOMPARE(failure->nodeIndex, node);
        QCOMPARE(failure->stringId, stringId);
        // The failure must point at the very widget found by name, so that the caller can take the
        // user to the field that needs correcting.
        QCOMPARE(failure->edit, edit);
    }

    void firstFailingCheckWins() {
        PageWindow w;
        // Both fields are out of range. The result holds a single failure, so the order of the
        // checks decides which field the user hears about: the font page comes before the barcode
        // page.
        w.pages->Edit7->setText("999");
        w.pages->Edit5->setText("9");
        const auto failure = std::get<Set1Failure>(w.pages->collectSet1());
        QCOMPARE(failure.edit, w.pages->Edit7);
    }

    // The tab list is encoded between the check of Edit2 and that of Edit4.
    void tabListConversionErrorComesInRecordOrder() {
        PageWindow w;
        TSettingsPages& p = *w.pages;
        p.Edit3->setText("8,x,16,");
        p.Edit2->setText("600");
        // With Edit2 at 600 the failure is returned before the tab text is converted, so the x in
        // it goes unnoticed.
        QCOMPARE(std::get<Set1Failure>(p.collectSet1()).stringId, 135);
        p.Edit2->setText("576");
        p.Edit4->setText("0");
        // Edit2 now passes and Edit4 is out of range, yet the conversion error surfaces first. It
        // is thrown as an exception, unlike the range failures, which are returned, so callers of
        // collectSet1 must handle both.
        QCOMPARE(conversionError([&] { p.collectSet1(); }),
                 QString("''x'' is not a valid integer value"));
    }

    // ---- parameter set 2: printer page ----------------------------------------------------------

    void showSet2PrinterUserRecord() {
        PageWindow w;
        TSettingsPages& p = *w.pages;
        QVERIFY(p.ShowSet2Printer(encodeSet2PrinterRecord(shownSet2Printer())));
        QCOMPARE(p.ComboBox14->currentText(), QString("38400"));
        QCOMPARE(p.ComboBox17->currentText(), QString("Xon/Xoff"));
        QCOMPARE(p.TrackBar1->Position(), 42);
        QCOMPARE(p.TrackBar1->SelEnd(), 42);
        QVERIFY(!p.CheckBox6->isChecked());
        QVERIFY(p.CheckBox4->isChecked());
        QVERIFY(p.CheckBox5->isChecked());
        QCOMPARE(p.TrackBar2->Max(), 101);
        QCOMPARE(p.TrackBar2->Position(), 90);
        QCOMPARE(p.TrackBar2->SelEnd(), 90);
        QCOMPARE(p.Label41->text(), QString("158")); // 158.4
        QVERIFY(!p.CheckBox7->isChecked());
        QVERIFY(p.CheckBox9->isChecked());
        QCOMPARE(p.RadioGroup1->ItemIndex(), 1);
        QVERIFY(p.CheckBox8->isChecked());
        // And back: the same block goes out.
        QCOMPARE(p.collectSet2().printer, encodeSet2PrinterRecord(shownSet2Printer()));
    }

    void buzzerShown_data() {
        QTest::addColumn<std::uint32_t>("field");
        QTest::addColumn<bool>("on");
        QTest::addColumn<int>("channel");
        // The field is the sum of 16 for the switch and 1 for the channel, so 17 is on with
        // channel 1. The channel is kept even while the buzzer is off, as the row for 1 shows.
        QTest::newRow("17") << 17u << true << 1;
        QTest::newRow("16") << 16u << true << 0;
        QTest::newRow("1") << 1u << false << 1;
    }
    void buzzerShown() {
        QFETCH(std::uint32_t, field);
        QFETCH(bool, on);
        QFETCH(int, channel);
        PageWindow w;
        Set2PrinterRecord v = shownSet2Printer();
        v.buzzer = field;
        w.pages->ShowSet2Printer(encodeSet2PrinterRecord(v));
        QCOMPARE(w.pages->CheckBox9->isChecked(), on);
        QCOMPARE(w.pages->RadioGroup1->ItemIndex(), channel);
        QCOMPARE(recordField(w.pages->collectSet2().printer, 36), field);
    }

    void speedAboveTheCapIsShownAndWrittenAsTheCap() {
        PageWindow w;
        Set2PrinterRecord v = shownSet2Printer();
        v.speedCode = 7; // 9600: cap 25
        // 100 would fit the full range of the track bar but exceeds the 25 that 9600 allows.
        // Unlike a value below the minimum of 18, it is not handed back as held: the cap itself is
        // written, and the figure is 25 * 1.76 = 44.
        v.maxPrintSpeed = 100;
        w.pages->ShowSet2Printer(encodeSet2PrinterRecord(v));
        QCOMPARE(w.pages->TrackBar2->Max(), 25);
        QCOMPARE(w.pages->TrackBar2->Position(), 25);
        QCOMPARE(w.pages->Label41->text(), QString("44"));
        QCOMPARE(recordField(w.pages->collectSet2().printer, 28), 25u);
    }

    // A speed code outside 1..11 selects nothing and caps at 125; nothing is read past the table.
    void speedCodeOutsideTheTable_data() {
        QTest::addColumn<std::uint32_t>("code");
        QTest::newRow("0") << 0u;
        QTest::newRow("12") << 12u;
        QTest::newRow("all ones") << 0xFFFFFFFFu;
    }
    void speedCodeOutsideTheTable() {
        QFETCH(std::uint32_t, code);
        PageWindow w;
        Set2PrinterRecord v = shownSet2Printer();
        v.speedCode = 7;
        // Without this first record the test would prove little, as 125 is also the starting
        // maximum. Now a cap left over from 9600 would show up as a maximum of 25, with the 110
        // below pushed down to it.
        w.pages->ShowSet2Printer(encodeSet2PrinterRecord(v)); // cap 25 first
        v.speedCode = code;
        v.maxPrintSpeed = 110;
        w.pages->ShowSet2Printer(encodeSet2PrinterRecord(v));
        QCOMPARE(w.pages->ComboBox14->currentIndex(), -1);
        QCOMPARE(w.pages->TrackBar2->Max(), 125);
        QCOMPARE(w.pages->TrackBar2->Position(), 110);
        // The code no item stands for goes back to the printer as it came.
        QCOMPARE(recordField(w.pages->collectSet2().printer, 4), code);
        // Once the user picks a speed, the pick is written.
        w.pages->ComboBox14->setCurrentIndex(2);
        // A pick from the list replaces the held code: item 2 is written as code 3.
        QCOMPARE(recordField(w.pages->collectSet2().printer, 4), 3u);
    }

    void ethernetCapIs125() {
        PageWindow w;
        // This must be set before the record is shown, since the cap is worked out while showing.
        // Over RS-232 the same record would be limited to 18; over Ethernet the serial speed does
        // not restrict printing.
        w.interfaceIndex = 1;
        Set2PrinterRecord v = shownSet2Printer();
        v.speedCode = 11; // 600, cap 18 over RS-232
        v.maxPrintSpeed = 120;
        w.pages->ShowSet2Printer(encodeSet2PrinterRecord(v));
        QCOMPARE(w.pages->TrackBar2->Max(), 125);
        QCOMPARE(w.pages->TrackBar2->Position(), 120);
    }

    void capFollowsTheUsersSpeedChoice() {
        PageWindow w;
        TSettingsPages& p = *w.pages;
        p.ComboBox14->setCurrentIndex(8); // set from code: the cap does not follow by itself
        QCOMPARE(p.TrackBar2->Max(), 125);
        // A real key press counts as the user's choice and triggers the new cap, which
        // setCurrentIndex above does not. Tests that select an item from code have to call
        // ComboBox14Change themselves when they need the cap.
        QTest::keyClick(p.ComboBox14, Qt::Key_Down); // the user picks 1200
        QCOMPARE(p.ComboBox14->currentIndex(), 9);
        QCOMPARE(p.TrackBar2->Max(), 18);
        QCOMPARE(p.TrackBar2->Position(), 18); // held within the new range
        QCOMPARE(p.TrackBar2->SelEnd(), 18);
        QCOMPARE(p.Label41->text(), QString("32"));
        QTest::keyClick(p.ComboBox14, Qt::Key_Up); // 2400
        QCOMPARE(p.TrackBar2->Max(), 30);
        // Raising the cap from 18 to 30 does not bring the earlier position back: the 125 was lost
        // when the range narrowed.
        QCOMPARE(p.TrackBar2->Position(), 18);
        // Switching the interface does not recompute; the next change of ComboBox14 does.
        w.interfaceIndex = 1;
        QCOMPARE(p.TrackBar2->Max(), 30);
        QTest::keyClick(p.ComboBox14, Qt::Key_Up); // 4800, but over Ethernet
        QCOMPARE(p.TrackBar2->Max(), 125);
    }

    void factoryPrinterRecord() {
        PageWindow w;
        TSettingsPages& p = *w.pages;
        Set2PrinterRecord v = shownSet2Printer();
        v.speedCode = 7; // cap 25
        // Both records are shown first so that the reset has visible work to do: a cap of 25 is in
        // force and the Ethernet fields hold other values than the defaults.
        p.ShowSet2Printer(encodeSet2PrinterRecord(v));
        p.ShowSet2Network(shownSet2Network());
        RecordBytes factory = encodeSet2PrinterRecord(v);
        // Origin 2 also means factory settings here. The printer record alone resets both halves
        // of set 2, so the Ethernet fields change although no network record is shown after it.
        factory[0] = 2;
        QVERIFY(!p.ShowSet2Printer(factory));
        QCOMPARE(p.ComboBox14->currentIndex(), 0);
        QCOMPARE(p.ComboBox17->currentIndex(), 1);
        QCOMPARE(p.TrackBar1->Position(), 100);
        QVERIFY(p.CheckBox6->isChecked() && p.CheckBox5->isChecked());
        QVERIFY(!p.CheckBox4->isChecked() && !p.CheckBox7->isChecked());
        QVERIFY(!p.CheckBox9->isChecked() && !p.CheckBox8->isChecked());
        QCOMPARE(p.RadioGroup1->ItemIndex(), 0);
        // The cap is not recomputed on this path: 125 is held within the 25 of 9600.
        QCOMPARE(p.TrackBar2->Max(), 25);
        QCOMPARE(p.TrackBar2->Position(), 25);
        QCOMPARE(p.Label41->text(), QString("44"));
        // The Ethernet fields show the factory values again.
        QCOMPARE(ethernetTexts(p), kDefaultEthernetTexts);
    }

    void trackBarsKeepTheirSelectionAtThePosition() {
        PageWindow w;
        // The selection has to follow the position however it is moved, so the test moves one bar
        // from code and the other with a key.
        w.pages->TrackBar1->SetPosition(40);
        QCOMPARE(w.pages->TrackBar1->SelEnd(), 40);
        QTest::keyClick(w.pages->TrackBar2, Qt::Key_Left);
        QCOMPARE(w.pages->TrackBar2->Position(), 124);
        QCOMPARE(w.pages->TrackBar2->SelEnd(), 124);
        QCOMPARE(w.pages->Label41->text(), QString("218")); // 218.24
    }

    // The figure is the position times 1.76, rounded to the nearest whole number. The rows cover
    // both directions: 31.68 goes up to 32 and 93.28 goes down to 93, while plain truncation would
    // give 31 for the first.
    void speedFigure_data() {
        QTest::addColumn<int>("position");
        QTest::addColumn<int>("figure");
        QTest::newRow("18") << 18 << 32; // 31.68
        QTest::newRow("100") << 100 << 176;
        QTest::newRow("125") << 125 << 220;
        QTest::newRow("25") << 25 << 44;
        QTest::newRow("53") << 53 << 93;    // 93.28
        QTest::newRow("79") << 79 << 139;   // 139.04
        QTest::newRow("101") << 101 << 178; // 177.76
    }
    void speedFigure() {
        QFETCH(int, position);
        QFETCH(int, figure);
        QCOMPARE(TSettingsPages::speedFigure(position), figure);
    }

    void label41TravelsWithThePosition() {
        PageWindow w;
        TSettingsPages& p = *w.pages;
        p.TrackBar2->SetPosition(100);
        // The offset is measured from position 0 and not from the bar's minimum. 230 / 107 is
        // about 2.15 pixels a step, so position 100 puts the label 214 pixels right of the bar's
        // left edge, and position 18 still puts it 38 pixels right.
        QCOMPARE(p.Label41->x(), int(230.0 / (125 - 18) * 100 + p.TrackBar2->x()));
        p.TrackBar2->SetPosition(18);
        QCOMPARE(p.Label41->x(), int(230.0 / (125 - 18) * 18 + p.TrackBar2->x()));
    }

    // With a one-position range (cap 18) there is nothing to divide by, and narrow ranges would
    // push the figure off the page: it stays on the page.
    void label41StaysOnThePage_data() {
        QTest::addColumn<int>("speedItem");
        // Without a limit the travel formula fails in each row: 18..18 divides by zero, 18..53
        // gives 230 / 35 * 53, about 348 pixels, and 18..25 gives 230 / 7 * 25, about 821, on a
        // page 321 wide.
        QTest::newRow("1200: range 18..18") << 9;
        QTest::newRow("19200: range 18..53") << 4;
        QTest::newRow("9600: range 18..25") << 6;
    }
    void label41StaysOnThePage() {
        QFETCH(int, speedItem);
        PageWindow w;
        TSettingsPages& p = *w.pages;
        p.ComboBox14->setCurrentIndex(speedItem);
        // Called by hand because selecting an item from code does not recompute the cap, and the
        // narrow range is what this test is about.
        p.ComboBox14Change();
        p.TrackBar2->SetPosition(p.TrackBar2->Max());
        // After the cap has dropped, the bar already stands at its maximum, so setting that
        // position changes nothing. The direct call has the label placed all the same.
        p.TrackBar2Change();
        const QWidget* page = p.Label41->parentWidget();
        QVERIFY(p.Label41->x() >= 0);
        QVERIFY(p.Label41->geometry().right() < page->width());
        QCOMPARE(p.Label41->text(),
                 QString::number(TSettingsPages::speedFigure(p.TrackBar2->Max())));
    }

    // ---- parameter set 2: connection page -------------------------------------------------------

    void showSet2Network() {
        PageWindow w;
        TSettingsPages& p = *w.pages;
        // The port field of this record has all bits set and shows as -1, being read as a signed
        // number. The MAC bytes show as two hexadecimal digits each, with a leading zero where
        // needed.
        p.ShowSet2Network(shownSet2Network());
        QCOMPARE(ethernetTexts(p),
                 QStringList({"01", "02", "99", "0A", "CD", "EF", "1", "2", "3", "4", "-1", "10",
                              "0", "0", "254", "255", "255", "240", "0"}));
    }

    void collectSet2Network() {
        PageWindow w;
        TSettingsPages& p = *w.pages;
        p.ShowSet2Network(
            shownSet2Network()); // shows another prefix: it still goes out as 4B 52 56
        p.Edit26->setText("ab");
        // Nothing in set 2 is range-checked: an octet is cut to its low byte, so 256 goes out as 0
        // and 300 as 44. The port keeps its full 32 bits, and 99999 goes out as 9F 86 01 00.
        p.Edit11->setText("256");
        p.Edit12->setText("300");
        p.Edit22->setText("255");
        p.Edit21->setText("255");
        p.Edit19->setText("0");
        p.Edit20->setText("7");
        p.Edit23->setText("99999");
        const RecordBytes network = p.collectSet2().network;
        const std::uint8_t head[] = {0x52, 0x4B, 0,  0,  0xEF, 0xCD, 0xAB, 0x56,
                                     4,    3,    44, 0,  0x9F, 0x86, 0x01, 0x00,
                                     254,  0,    0,  10, 7,    0,    255,  255};
        RecordBytes expected{};
        std::copy(std::begin(head), std::end(head), expected.begin());
        QCOMPARE(network, expected);
    }

    void networkRoundTrip() {
        PageWindow w;
        RecordBytes record = shownSet2Network();
        // The fixed prefix must be put into the sample first. collectSet2 writes it in any case,
        // so a record with another prefix could not come back unchanged.
        record[0] = 0x52, record[1] = 0x4B, record[7] = 0x56; // the maker's prefix
        w.pages->ShowSet2Network(record);
        QCOMPARE(w.pages->collectSet2().network, record);
    }

    void collectSet2ConversionErrors_data() {
        QTest::addColumn<QString>("emptied"); // fields emptied, in this order of the text
        QTest::addColumn<QString>("message");
        // The MAC text is converted with 0x in front, so an emptied MAC field is reported as 0x
        // and an emptied decimal field as an empty text. The difference tells which kind of field
        // stopped the conversion.
        QTest::newRow("MAC byte") << "Edit27"
                                  << "''0x'' is not a valid integer value";
        QTest::newRow("octet") << "Edit13"
                               << "'''' is not a valid integer value";
        QTest::newRow("port") << "Edit23"
                              << "'''' is not a valid integer value";
        // Both fields are empty, and the 0x in the message shows that the MAC bytes are converted
        // first.
        QTest::newRow("MAC before IP") << "Edit11 Edit28"
                                       << "''0x'' is not a valid integer value";
    }
    void collectSet2ConversionErrors() {
        QFETCH(QString, emptied);
        QFETCH(QString, message);
        PageWindow w;
        for (const QString& name : emptied.split(' '))
            w.window.findChild<QLineEdit*>(name)->clear();
        QCOMPARE(conversionError([&] { w.pages->collectSet2(); }), message);
    }

    // ---- the MAC fields' key filter -------------------------------------------------------------

    void edit10KeyPress_data() {
        QTest::addColumn<QChar>("key");
        QTest::addColumn<bool>("entered");
        QTest::newRow("0") << QChar('0') << true;
        QTest::newRow("9") << QChar('9') << true;
        QTest::newRow("A") << QChar('A') << true;
        QTest::newRow("f") << QChar('f') << true;
        QTest::newRow("G") << QChar('G') << false;
        QTest::newRow("g") << QChar('g') << false;
        // The filter has no exception for control characters, so Backspace does not delete in
        // these fields. Users overwrite the selected text instead, as macFieldsTakeHexDigitsOnly
        // shows.
        QTest::newRow("backspace") << QChar(8) << false;
        QTest::newRow("space") << QChar(' ') << false;
        // This letter looks like the Latin a but is a different character. The filter must compare
        // codes and not accept letters in general.
        QTest::newRow("cyrillic") << QChar(u'а') << false;
    }
    void edit10KeyPress() {
        QFETCH(QChar, key);
        QFETCH(bool, entered);
        // An accepted key comes back unchanged, including its case; a refused one comes back as
        // the null character.
        QCOMPARE(TSettingsPages::Edit10KeyPress(key), entered ? key : QChar(0));
    }

    void macFieldsTakeHexDigitsOnly() {
        PageWindow w;
        QLineEdit* edit = w.pages->Edit26;
        edit->clear();
        // Real key events go through the widget here, while edit10KeyPress tests the bare
        // function. The field moves from a to a5, with the refused G and Backspace leaving the
        // text as it was.
        QTest::keyClick(edit, 'a');
        QCOMPARE(edit->text(), QString("a"));
        QTest::keyClick(edit, Qt::Key_G);
        QCOMPARE(edit->text(), QString("a"));
        QTest::keyClick(edit, Qt::Key_Backspace);
        QCOMPARE(edit->text(), QString("a"));
        QTest::keyClick(edit, Qt::Key_5);
        QCOMPARE(edit->text(), QString("a5"));
        // Selecting the text and typing a digit replaces it.
        edit->selectAll();
        QTest::keyClick(edit, 'F');
        QCOMPARE(edit->text(), QString("F"));
        // Ctrl+V makes a control character: refused like Backspace. A paste by other means
        // (the context menu) cannot bring in anything but hexadecimal digits either.
        QGuiApplication::clipboard()->setText("AB");
        QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(edit->text(), QString("F"));
        edit->clear();
        QGuiApplication::clipboard()->setText("G1");
        // The paste is refused as a whole: the valid 1 in G1 is not picked out, so the field stays
        // empty.
        edit->paste();
        QCOMPARE(edit->text(), QString(""));
        QGuiApplication::clipboard()->setText("c");
        edit->paste();
        QCOMPARE(edit->text(), QString("c"));
        // Every MAC field has the filter.
        for (QLineEdit* mac : {w.pages->Edit27, w.pages->Edit28}) {
            // Backspace is enough to tell whether the filter is attached, since an ordinary line
            // edit would delete the 1. The first three MAC fields are read-only and need no such
            // test.
            mac->setText("1");
            QTest::keyClick(mac, Qt::Key_Backspace);
            QCOMPARE(mac->text(), QString("1"));
        }
    }
};

// The generated moc code included after this line refers to the class, so the include has to stay
// below the definition of TestPages. It is needed because a class with Q_OBJECT is defined in a
// source file and not in a header.
KRV_WINDOW_TEST_MAIN(TestPages)
#include "test_pages.moc"
