// A profile must allow exactly what the configurator's settings pages allow: the same ranges for
// the checked fields, the same number of choices for each list, the same ends of the two track
// bars. The pages run here as real widgets (offscreen) next to the profile reader.

#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QTest>
#include <memory>

#include "WindowTestMain.h"
#include "configurator/settings/SettingsPages.h"
#include "ctl/Profile.h"

namespace {

// The settings pages in a bare window, connected over RS-232.
struct Pages {
    // Declared before pages because members are destroyed in reverse order: the pages object goes
    // first, while the group boxes it was given still exist. The window is the Qt parent of those
    // boxes and deletes them itself, so nothing else may own them.
    QWidget window;
    std::unique_ptr<TSettingsPages> pages;

    Pages() {
        auto box = [this] { return new QGroupBox(&window); };
        const SettingsPageBoxes boxes{box(), box(), box(), box(), box(), box()};
        pages = std::make_unique<TSettingsPages>(boxes, [] { return LinkKind::Serial; });
    }
    // Searches the whole widget tree under the window by object name and type. A name that is
    // missing, or that belongs to another widget class, gives a null pointer, so the tests check
    // the result before they use it.
    template <typename Widget> Widget* control(const QString& name) const {
        return window.findChild<Widget*>(name);
    }
};

// The sets a one-line profile is laid over. The lowest print speed matters for the serial_speed
// rows of lists(): they change the speed alone, and a faster print speed left in the base could
// get a valid speed refused.
krvctl::ProfileSets factoryBase() {
    krvctl::ProfileSets sets{set1FactoryDisplay(),
                             {set2PrinterFactoryDisplay(), set2NetworkDefaults()}};
    sets.set2.printer.maxPrintSpeed = kPrintSpeedMin; // fits under every speed's cap
    return sets;
}

// Builds a profile with a single key, such as "[set1]", then "print_width = 576", and reads it
// over the factory base. Any result other than a pair of sets counts as a refusal, whatever the
// reason, so a misspelt section or key would look like a value out of range.
bool profileAccepts(const QString& section, const QString& key, const QString& value) {
    const krvctl::ProfileSets base = factoryBase();
    const QString text = QStringLiteral("[%1]\n%2 = %3\n").arg(section, key, value);
    return std::holds_alternative<krvctl::ProfileSets>(
        krvctl::readProfile(text, base.set1, base.set2));
}

} // namespace

// Qt Test runs each slot once per row of the slot with the same name plus _data, and every row
// here builds its own Pages, so no edit carries over to the next row.
class TestProfilePages : public QObject {
    Q_OBJECT
private slots:
    // Values that fit in each edit (the edits take 3 characters, the module width one).
    void set1Checks_data() {
        QTest::addColumn<QString>("edit");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        struct Row {
            const char* edit;
            const char* key;
            std::initializer_list<const char*> values;
        };
        // The rows hold no verdict, only values on both sides of likely limits, such as 576 and
        // 577. What is right for each is asked of the page at run time.
        const Row rows[] = {
            {"Edit7", "character_spacing", {"0", "255", "256", "999"}},
            {"Edit6", "line_spacing", {"0", "999"}},
            {"Edit1", "left_margin", {"0", "999"}},
            {"Edit2", "print_width", {"0", "576", "577"}},
            {"Edit4", "barcode_height", {"0", "1", "255", "256"}},
            {"Edit5", "barcode_module_width", {"0", "1", "5", "6"}},
        };
        for (const Row& row : rows)
            for (const char* value : row.values)
                QTest::addRow("%s %s", row.key, value) << row.edit << row.key << value;
    }
    void set1Checks() {
        QFETCH(QString, edit);
        QFETCH(QString, key);
        QFETCH(QString, value);
        Pages pages;
        QLineEdit* field = pages.control<QLineEdit>(edit);
        QVERIFY(field);
        field->setText(value);
        // A line edit cuts text longer than its maximum length. Without this check the page could
        // judge "99" while the profile judges "999", and the comparison would mean nothing.
        QCOMPARE(field->text(), value);
        // The page hands over record bytes only when it accepts its fields; the other alternative
        // of the variant is taken as a refusal.
        const bool pageAccepts = std::holds_alternative<RecordBytes>(pages.pages->collectSet1());
        QCOMPARE(profileAccepts("set1", key, value), pageAccepts);
    }

    // Each list's last item is a choice of the profile; one past it is not.
    void lists_data() {
        QTest::addColumn<QString>("combo");
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        // Needed because position and stored value differ in some lists: item 0 of the serial
        // speed list stands for 1, item 0 of the font list for 0.
        QTest::addColumn<int>("firstValue"); // what the list's item 0 stores
        QTest::addColumn<QString>("form");   // how the profile writes a stored value
        QTest::newRow("font") << "ComboBox12"
                              << "set1"
                              << "font" << 0 << "raw:%1";
        QTest::newRow("height") << "ComboBox7"
                                << "set1"
                                << "character_height" << 1 << "%1";
        QTest::newRow("width") << "ComboBox8"
                               << "set1"
                               << "character_width" << 1 << "%1";
        QTest::newRow("alignment") << "ComboBox9"
                                   << "set1"
                                   << "alignment" << 0 << "raw:%1";
        QTest::newRow("upside-down") << "ComboBox13"
                                     << "set1"
                                     << "upside_down" << 0 << "raw:%1";
        QTest::newRow("HRI position") << "ComboBox10"
                                      << "set1"
                                      << "hri_position" << 0 << "raw:%1";
        QTest::newRow("HRI font") << "ComboBox11"
                                  << "set1"
                                  << "hri_font" << 0 << "raw:%1";
        QTest::newRow("speed") << "ComboBox14"
                               << "set2.printer"
                               << "serial_speed" << 1 << "raw:%1";
        QTest::newRow("flow control") << "ComboBox17"
                                      << "set2.printer"
                                      << "flow_control" << 0 << "raw:%1";
    }
    void lists() {
        QFETCH(QString, combo);
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(int, firstValue);
        QFETCH(QString, form);
        Pages pages;
        const QComboBox* list = pages.control<QComboBox>(combo);
        QVERIFY(list);
        // Stored values are taken to run without gaps. A list of 8 items that starts at 1 ends at
        // 8, so 9 must be refused. An empty list cannot pass: last + 1 would equal firstValue,
        // which is required to be accepted.
        const int last = firstValue + list->count() - 1;
        QVERIFY(profileAccepts(section, key, form.arg(firstValue)));
        QVERIFY(profileAccepts(section, key, form.arg(last)));
        QVERIFY(!profileAccepts(section, key, form.arg(last + 1)));
    }

    void trackBars_data() {
        QTest::addColumn<QString>("trackBar");
        QTest::addColumn<QString>("key");
        QTest::newRow("contrast") << "TrackBar1"
                                  << "contrast";
        // The speed in the row's name is the one the base must hold, since the print speed's upper
        // end depends on the serial speed.
        QTest::newRow("print speed at 115200") << "TrackBar2"
                                               << "max_print_speed";
    }
    void trackBars() {
        QFETCH(QString, trackBar);
        QFETCH(QString, key);
        Pages pages;
        const TTrackBar* bar = pages.control<TTrackBar>(trackBar);
        QVERIFY(bar);
        // Both ends are probed from each side, so a profile range that is wider or narrower than
        // the bar by a single step fails.
        QVERIFY(!profileAccepts("set2.printer", key, QString::number(bar->Min() - 1)));
        QVERIFY(profileAccepts("set2.printer", key, QString::number(bar->Min())));
        QVERIFY(profileAccepts("set2.printer", key, QString::number(bar->Max())));
        QVERIFY(!profileAccepts("set2.printer", key, QString::number(bar->Max() + 1)));
    }
};

// Qt aborts when a widget is created without a QApplication, hence the window variant of the test
// main. The moc output is included below because the Q_OBJECT class is defined in this source file
// and not in a header.
KRV_WINDOW_TEST_MAIN(TestProfilePages)
#include "test_profile_pages.moc"
