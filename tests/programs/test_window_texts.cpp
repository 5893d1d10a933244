// Every text of the three windows fits its control: each label, button, check box, combo box
// item, group box title, edit, tree node and grid cell of the configurator (all eight pages, both
// layouts of the connection page, each text the window puts there while it runs), of both
// loaders and of the wait box, measured with Qt's font metrics against the room the style gives
// the text inside its control. Run at scale 1 and, as a second test, at scale 2
// (QT_SCALE_FACTOR=2), in DejaVu Sans, the font a Debian desktop falls back to for the windows'
// families (Tahoma, Arial, MS Sans Serif). The serial port boxes show a long device link
// (/dev/serial/by-id/…) elided in the middle, with the whole path as their tooltip.
//
// KRV_TEST_SCREENSHOTS=<folder> also saves a picture of every window and page there.

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QStyleOptionGroupBox>
#include <QStyleOptionToolButton>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>
#include <cmath>
#include <memory>

#include "WindowTestMain.h"
#include "configurator/Main.h"
#include "loader/ComMain.h"
#include "loader/EthMain.h"
#include "printer/StringTable.h"
#include "zcomm/PortComboBox.h"

namespace {

// The families the windows ask for; none of them is on a Debian desktop.
const QStringList kWindowFamilies = {QStringLiteral("Tahoma"), QStringLiteral("Arial"),
                                     QStringLiteral("MS Sans Serif"), QStringLiteral("Sans Serif")};
const QString kDesktopFamily = QStringLiteral("DejaVu Sans");

// A USB adapter's link as udev names it: far longer than any port box is wide.
const QString kLongPortLink =
    QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10KX3PQ-if00-port0");

// Where a text stands in the window, for the failure message: "Form1/GroupBox4/CheckBox2".
QString whereIs(const QWidget* widget) {
    QStringList names;
    for (const QWidget* w = widget; w; w = w->parentWidget())
        names.prepend(w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className())
                                                : w->objectName());
    return names.join(QLatin1Char('/'));
}

// The text's size in a font, in the window's (device-independent) pixels, rounded up: what the
// text covers when drawn, at any scale.
QSizeF textSize(const QFont& font, const QString& text) {
    const QFontMetricsF metrics(font);
    return {metrics.horizontalAdvance(text), metrics.height()};
}

class FitCheck {
public:
    QStringList misfits;
    QStringList wrongFonts;
    int checked = 0;

    // One line of text in room.
    void line(const QWidget* where, const QFont& font, const QString& text, const QRectF& room) {
        if (text.isEmpty())
            return;
        ++checked;
        checkFont(where, font);
        const QSizeF need = textSize(font, text);
        if (need.width() > room.width() || need.height() > room.height())
            misfits << QStringLiteral("%1: \"%2\" needs %3 x %4, has %5 x %6")
                           .arg(whereIs(where), text)
                           .arg(std::ceil(need.width()))
                           .arg(std::ceil(need.height()))
                           .arg(room.width())
                           .arg(room.height());
    }

    // A text broken into lines at word boundaries to the room's width.
    void wrapped(const QWidget* where, const QFont& font, const QString& text, const QRect& room,
                 Qt::Alignment alignment) {
        if (text.isEmpty())
            return;
        ++checked;
        checkFont(where, font);
        const QRect need = QFontMetrics(font).boundingRect(QRect(0, 0, room.width(), 10000),
                                                           int(alignment) | Qt::TextWordWrap, text);
        if (need.width() > room.width() || need.height() > room.height())
            misfits << QStringLiteral("%1: \"%2\" wrapped needs %3 x %4, has %5 x %6")
                           .arg(whereIs(where), text)
                           .arg(need.width())
                           .arg(need.height())
                           .arg(room.width())
                           .arg(room.height());
    }

    // Every text control shown in root's window (other windows, such as the file dialog or the
    // wait box under a loader, are measured on their own).
    void walk(const QWidget* root) {
        for (const QWidget* widget : root->findChildren<QWidget*>())
            if (widget->window() == root->window() && widget->isVisible())
                control(widget);
    }

private:
    void checkFont(const QWidget* where, const QFont& font) {
        const QString family = QFontInfo(font).family();
        if (family != kDesktopFamily && !family.startsWith(QStringLiteral("DejaVu Sans Mono")))
            wrongFonts << whereIs(where) + QStringLiteral(": ") + family;
    }

    void control(const QWidget* widget) {
        // Parts of other controls (a combo box's own edit and list) are measured with them.
        if (qobject_cast<const QComboBox*>(widget->parentWidget()) ||
            widget->inherits("QComboBoxPrivateContainer"))
            return;
        if (auto* label = qobject_cast<const QLabel*>(widget))
            labelText(label);
        else if (auto* check = qobject_cast<const QCheckBox*>(widget))
            indicatorText(check, QStyle::SE_CheckBoxContents);
        else if (auto* radio = qobject_cast<const QRadioButton*>(widget))
            indicatorText(radio, QStyle::SE_RadioButtonContents);
        else if (auto* push = qobject_cast<const QPushButton*>(widget))
            pushButtonText(push);
        else if (auto* tool = qobject_cast<const QToolButton*>(widget))
            toolButtonText(tool);
        else if (auto* ports = qobject_cast<const TPortComboBox*>(widget))
            portBoxText(ports);
        else if (auto* combo = qobject_cast<const QComboBox*>(widget))
            comboTexts(combo);
        else if (auto* edit = qobject_cast<const QLineEdit*>(widget))
            line(edit, edit->font(), edit->text(), editRoom(edit));
        else if (auto* tree = qobject_cast<const QTreeWidget*>(widget))
            treeTexts(tree);
        else if (auto* grid = qobject_cast<const QTableWidget*>(widget))
            gridTexts(grid);
        if (auto* box = qobject_cast<const QGroupBox*>(widget))
            groupBoxTitle(box);
    }

    void labelText(const QLabel* label) {
        QRect room = label->contentsRect();
        const int margin = label->margin();
        room.adjust(margin, margin, -margin, -margin);
        if (label->wordWrap())
            wrapped(label, label->font(), label->text(), room, label->alignment());
        else
            line(label, label->font(), label->text(), room);
    }

    void indicatorText(const QAbstractButton* button, QStyle::SubElement contents) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        const QRect room = button->style()->subElementRect(contents, &option, button);
        line(button, button->font(), button->text(), room);
    }

    void pushButtonText(const QPushButton* button) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        if (button->autoDefault())
            option.features |= QStyleOptionButton::AutoDefaultButton;
        QRect room =
            button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        if (!button->icon().isNull())
            room.setWidth(room.width() - button->iconSize().width() - 4);
        line(button, button->font(), button->text(), room);
    }

    void toolButtonText(const QToolButton* button) {
        QStyleOptionToolButton option;
        option.initFrom(button);
        option.text = button->text();
        option.icon = button->icon();
        option.iconSize = button->iconSize();
        option.toolButtonStyle = button->toolButtonStyle();
        option.subControls = QStyle::SC_ToolButton;
        if (button->autoRaise())
            option.state |= QStyle::State_AutoRaise;
        const QStyle* style = button->style();
        const int frame = style->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, button);
        QRect room =
            style->subControlRect(QStyle::CC_ToolButton, &option, QStyle::SC_ToolButton, button)
                .adjusted(frame, frame, -frame, -frame);
        if (!option.icon.isNull() && option.toolButtonStyle == Qt::ToolButtonTextBesideIcon)
            room.setLeft(room.left() + option.iconSize.width() + 4);
        line(button, button->font(), button->text(), room);
    }

    static QRect comboTextRoom(const QComboBox* combo) {
        QStyleOptionComboBox option;
        option.initFrom(combo);
        option.editable = combo->isEditable();
        option.frame = combo->hasFrame();
        QRect field = combo->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                     QStyle::SC_ComboBoxEditField, combo);
        // The label is drawn a pixel in from each side; an editable box's edit keeps its margins.
        return combo->isEditable() ? field.adjusted(2, 1, -2, -1) : field.adjusted(1, 0, -1, 0);
    }

    // A list shows any of its items: each must fit.
    void comboTexts(const QComboBox* combo) {
        const QRect room = comboTextRoom(combo);
        for (int i = 0; i < combo->count(); ++i)
            line(combo, combo->font(), combo->itemText(i), room);
    }

    // A port box shows its selected port's name, shortened to its width if need be.
    void portBoxText(const TPortComboBox* ports) {
        line(ports, ports->font(), ports->ShownText(), comboTextRoom(ports));
    }

    static QRect editRoom(const QLineEdit* edit) {
        QStyleOptionFrame option;
        option.initFrom(edit);
        option.lineWidth =
            edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth) : 0;
        const QMargins margins = edit->textMargins();
        // The edit's own margins inside its contents: 2 pixels left and right, 1 above and below.
        return edit->style()
            ->subElementRect(QStyle::SE_LineEditContents, &option, edit)
            .marginsRemoved(margins)
            .adjusted(2, 1, -2, -1);
    }

    // An item view's text room in a cell: the cell, within the visible viewport, less the
    // style's text margins.
    static QRect cellRoom(const QAbstractItemView* view, QRect cell) {
        const int margin =
            view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
        return cell.intersected(view->viewport()->rect()).adjusted(margin, 0, -margin, 0);
    }

    void treeTexts(const QTreeWidget* tree) {
        for (int i = 0; i < tree->topLevelItemCount(); ++i) {
            const QTreeWidgetItem* node = tree->topLevelItem(i);
            const QFont font = node->font(0).resolve(tree->font());
            line(tree, font, node->text(0), cellRoom(tree, tree->visualItemRect(node)));
        }
    }

    void gridTexts(const QTableWidget* grid) {
        for (int row = 0; row < grid->rowCount(); ++row)
            for (int column = 0; column < grid->columnCount(); ++column)
                if (const QTableWidgetItem* cell = grid->item(row, column))
                    line(grid, grid->font(), cell->text(),
                         cellRoom(grid, grid->visualItemRect(cell)));
    }

    void groupBoxTitle(const QGroupBox* box) {
        if (box->title().isEmpty())
            return;
        QStyleOptionGroupBox option;
        option.initFrom(box);
        option.text = box->title();
        option.textAlignment = box->alignment();
        option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
        const QRect label = box->style()->subControlRect(QStyle::CC_GroupBox, &option,
                                                         QStyle::SC_GroupBoxLabel, box);
        // The title's room: from where the style puts it to the box's right edge, less the
        // margin the style keeps on the left.
        const QRect room(label.left(), label.top(), box->width() - 2 * label.left(),
                         label.height());
        // The style draws the title in its own font (bold in Fusion): the width it gave the
        // label is what the title needs.
        ++checked;
        checkFont(box, box->font());
        if (label.width() > room.width() || label.height() > box->height())
            misfits << QStringLiteral("%1: title \"%2\" needs %3, has %4")
                           .arg(whereIs(box), box->title())
                           .arg(label.width())
                           .arg(room.width());
    }
};

void saveScreenshot(QWidget* widget, const QString& name) {
    const QString folder = qEnvironmentVariable("KRV_TEST_SCREENSHOTS");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    const QString scale = qEnvironmentVariable("QT_SCALE_FACTOR", QStringLiteral("1"));
    widget->grab().save(
        QDir(folder).filePath(name + QStringLiteral("@") + scale + QStringLiteral(".png")));
}

// A window of one of the three programs and its serial port box (none in krvload-eth).
struct ProgramWindow {
    std::unique_ptr<QWidget> window;
    TPortComboBox* ports = nullptr;
};

ProgramWindow makeWindow(const QString& program) {
    ProgramWindow made;
    if (program == "krvconfig") {
        auto* form = new TForm1;
        made.window.reset(form);
        made.ports = qobject_cast<TPortComboBox*>(form->ComboBox2);
    } else if (program == "krvload-com") {
        auto* form = new loadcom::TForm1;
        made.window.reset(form);
        made.ports = qobject_cast<TPortComboBox*>(form->ComboBox1);
    } else {
        made.window = std::make_unique<loadeth::TForm1>();
    }
    return made;
}

// Each misfit on a line of its own (a failure message is cut short), then their number.
QByteArray report(const FitCheck& check) {
    for (const QString& misfit : check.misfits)
        qWarning("%s", qPrintable(misfit));
    return QByteArray::number(check.misfits.size()) + " texts do not fit";
}

} // namespace

class TestWindowTexts : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // A Debian desktop has none of the windows' families: fontconfig gives DejaVu Sans for
        // each. Other fonts this machine may have (the URW set, Liberation) are ruled out, so
        // that the texts are measured as a desktop shows them.
        for (const QString& family : kWindowFamilies)
            QFont::insertSubstitution(family, kDesktopFamily);
        QVERIFY2(QFontInfo(QFont(kDesktopFamily)).family() == kDesktopFamily,
                 "DejaVu Sans is missing (fonts-dejavu-core)");
        // The scale asked for is the one the windows are drawn at.
        const double scale =
            qEnvironmentVariable("QT_SCALE_FACTOR", QStringLiteral("1")).toDouble();
        QCOMPARE(qApp->devicePixelRatio(), scale);
    }

    // Every page as the tree shows it, with the apply panel under the settings pages.
    void configuratorTexts() {
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        FitCheck check;
        for (int node = 0; node < TForm1::kPageCount; ++node) {
            form.ShowPage(node);
            check.walk(&form);
            saveScreenshot(&form, QStringLiteral("krvconfig-page%1").arg(node));
        }
        // What the window shows as it runs: the connect button's two states, the status rows of
        // the service grid and the origin of each set, the lpadmin note.
        for (const int id : {text::kConnectText, text::kDisconnectText}) {
            form.HeaderControl1->setText(LoadStr(id));
            check.walk(form.Panel4);
        }
        form.ShowPage(TForm1::kServicePageNode);
        for (int id = 112; id <= 122; ++id) {
            // Labels (Денежный ящик, Крышка …) in column 0, values (Закрыт, Ошибка …) in 1.
            const bool label = id == 112 || id == 115 || id == 116 || id == 119 || id == 121;
            form.StringGrid1->setItem(8, label ? 0 : 1, new QTableWidgetItem(LoadStr(id)));
            check.walk(form.GroupBox8);
        }
        for (const int id : {131, 132}) {
            form.StringGrid1->setItem(4, 1, new QTableWidgetItem(LoadStr(id)));
            check.walk(form.GroupBox8);
        }
        form.ShowPage(0);
        auto* note = form.findChild<QLabel*>(QStringLiteral("LabelQueues"));
        QVERIFY(note);
        note->setText(QStringLiteral("Очереди печати не приостановлены: нет прав lpadmin"));
        note->show();
        check.walk(form.GroupBox1);
        QVERIFY(check.checked > 100);
        QVERIFY2(check.wrongFonts.isEmpty(), qPrintable(check.wrongFonts.join('\n')));
        QVERIFY2(check.misfits.isEmpty(), report(check).constData());
    }

    void configuratorEthernetLayout() {
        TForm1 form;
        form.ComboBox1->setCurrentIndex(TForm1::kEthernetInterface);
        form.ComboBox1Change();
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        FitCheck check;
        check.walk(form.GroupBox1);
        saveScreenshot(&form, QStringLiteral("krvconfig-ethernet"));
        forgetSavedSettings();
        QVERIFY(check.checked >= 6);
        QVERIFY2(check.misfits.isEmpty(), report(check).constData());
    }

    // Each loader's window, the RS-232 one with a long port link selected.
    void loaderTexts_data() {
        QTest::addColumn<QString>("program");
        QTest::newRow("krvload-com") << "krvload-com";
        QTest::newRow("krvload-eth") << "krvload-eth";
    }
    void loaderTexts() {
        QFETCH(QString, program);
        const ProgramWindow made = makeWindow(program);
        if (made.ports)
            made.ports->AddPort(kLongPortLink);
        made.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(made.window.get()));
        FitCheck check;
        check.walk(made.window.get());
        saveScreenshot(made.window.get(), program);
        QVERIFY(check.checked >= 5);
        QVERIFY2(check.misfits.isEmpty(), report(check).constData());
    }

    // A udev link is far wider than either port box: it shows elided in the middle (the
    // adapter's make at the front, its serial number and port at the end), its whole path is
    // the box's tooltip and the list that drops down shows it whole. Typing shows the text whole.
    void longPortLinkElidedInTheMiddle_data() {
        QTest::addColumn<QString>("program");
        QTest::newRow("krvconfig") << "krvconfig";
        QTest::newRow("krvload-com") << "krvload-com";
    }
    void longPortLinkElidedInTheMiddle() {
        QFETCH(QString, program);
        const ProgramWindow made = makeWindow(program);
        QWidget* window = made.window.get();
        TPortComboBox* ports = made.ports;
        QVERIFY(ports);
        ports->AddPort(kLongPortLink);
        window->show();
        QVERIFY(QTest::qWaitForWindowActive(window));
        const QString name = kLongPortLink.mid(5); // the list names it without "/dev/"
        QCOMPARE(ports->currentText(), name);
        const QString shown = ports->ShownText();
        QVERIFY2(shown.contains(QChar(0x2026)), qPrintable(shown));
        QVERIFY2(shown.startsWith("serial/by-id/"), qPrintable(shown));
        QVERIFY2(shown.endsWith("-if00-port0"), qPrintable(shown));
        FitCheck check;
        check.walk(window);
        QVERIFY2(check.misfits.isEmpty(), report(check).constData());
        QVERIFY(ports->toolTip().startsWith(kLongPortLink));
        ports->showPopup();
        QTRY_VERIFY_WITH_TIMEOUT(ports->view()->isVisible(), 2000);
        const int item = ports->findText(name);
        const QRect itemRect = ports->view()->visualRect(ports->model()->index(item, 0));
        QVERIFY2(QFontMetricsF(ports->view()->font()).horizontalAdvance(name) <= itemRect.width(),
                 qPrintable(QString::number(itemRect.width())));
        ports->hidePopup();
        if (ports->isEditable()) {
            // The user typing sees what is typed, with the cursor, as in any edit.
            ports->lineEdit()->setFocus();
            QTRY_VERIFY_WITH_TIMEOUT(ports->lineEdit()->hasFocus(), 2000);
            QTest::keyClick(ports->lineEdit(), Qt::Key_End);
            QTest::keyClicks(ports->lineEdit(), "1");
            QCOMPARE(ports->ShownText(), name + "1");
            QVERIFY(ports->toolTip().isEmpty()); // no port of the list is named
        }
        forgetSavedSettings();
    }

    void waitBoxTexts() {
        loadcom::TForm1 form;
        form.show();
        form.WaitBox->ShowBox();
        QVERIFY(QTest::qWaitForWindowExposed(form.WaitBox));
        FitCheck check;
        check.walk(form.WaitBox);
        saveScreenshot(form.WaitBox, QStringLiteral("waitbox"));
        form.WaitBox->Close();
        QVERIFY2(check.misfits.isEmpty(), report(check).constData());
    }
};

KRV_WINDOW_TEST_MAIN(TestWindowTexts)
#include "test_window_texts.moc"
