// The connection page: the interface selector, the serial port list and line settings, the
// printer's TCP address, and the connect button under the page tree.

#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QRegularExpressionValidator>
#include <QToolButton>

#include "configurator/Main.h"
#include "printer/Fields.h"
#include "printer/StringTable.h"
#include "toolkit/core/Guard.h"
#include "toolkit/widgets/Controls.h"
#include "zcomm/PortComboBox.h"
#include "zcomm/PortList.h"

namespace {

constexpr int kLabelLeft = 8;
constexpr int kFieldLeft = 120;
constexpr int kFieldWidth = 190;
constexpr int kFirstRowTop = 24;
constexpr int kRowPitch = 32;
constexpr int kRowHeight = 21;
constexpr int kEditWidth = 96;
constexpr int kHintWidth = 100;
constexpr int kMaxTcpPortDigits = 5;

// Indexes into ImageList1, in the order in which buildConnectButton fills it.
constexpr int kNotConnectedImage = 0;
constexpr int kConnectedImage = 1;

// Rows count from 0. Row 2, for example, starts at 24 + 2 * 32 = 88, and the 21-pixel height
// leaves 11 pixels before the next row.
QRect fieldRow(int row) {
    return {kFieldLeft, kFirstRowTop + row * kRowPitch, kFieldWidth, kRowHeight};
}

// The label ends 4 pixels short of the field column: 120 - 8 - 4 gives a width of 108.
QLabel* makeRowLabel(QWidget* parent, const char* name, const QString& text, int row) {
    return makeLabel(
        parent, name, text,
        {kLabelLeft, kFirstRowTop + row * kRowPitch, kFieldLeft - kLabelLeft - 4, kRowHeight});
}

QComboBox* makeList(QWidget* parent, const char* name, const QStringList& items, int index,
                    int row) {
    auto* list = makeCombo(parent, name, items, fieldRow(row));
    list->setCurrentIndex(index);
    return list;
}

// The two pictures of the connect button: a red unplugged mark and a green linked mark.
QIcon drawConnectionImage(bool connected) {
    QPixmap pixmap(16, 16);
    // A new pixmap has undefined contents, so it is cleared first; the corners outside the disc
    // stay transparent.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // The disc is filled without an outline. The white pen set after it draws only the mark: a
    // tick when connected, a cross when not.
    painter.setPen(Qt::NoPen);
    painter.setBrush(connected ? QColor(0x2E, 0x9E, 0x3A) : QColor(0xC8, 0x2A, 0x2A));
    painter.drawEllipse(1, 1, 14, 14);
    painter.setPen(QPen(Qt::white, 2));
    if (connected) {
        painter.drawLine(4, 8, 7, 11);
        painter.drawLine(7, 11, 12, 5);
    } else {
        painter.drawLine(5, 5, 11, 11);
        painter.drawLine(11, 5, 5, 11);
    }
    return QIcon(pixmap);
}

} // namespace

// Builds the controls of both interfaces on one page and hides the Ethernet ones, which matches
// the selector's initial item 0. From then on ComboBox1Change swaps the two sets. GroupBox1 must
// already exist.
void TForm1::buildConnectionPage() {
    QGroupBox* page = GroupBox1;
    Label1 = makeRowLabel(page, "Label1", QStringLiteral("Интерфейс:"), 0);
    Label2 = makeRowLabel(page, "Label2", QStringLiteral("Порт:"), 1);
    Label3 = makeRowLabel(page, "Label3", QStringLiteral("Скорость:"), 2);
    Label4 = makeRowLabel(page, "Label4", QStringLiteral("Бит данных:"), 3);
    Label5 = makeRowLabel(page, "Label5", QStringLiteral("Четность:"), 4);
    Label6 = makeRowLabel(page, "Label6", QStringLiteral("Управление потоком:"), 5);
    // This caption wraps onto two lines, so it starts 6 pixels higher and is 2 * 21 - 8 = 34
    // pixels tall, which keeps it centred on its row within a pixel.
    Label6->setGeometry(kLabelLeft, kFirstRowTop + 5 * kRowPitch - 6, kFieldLeft - kLabelLeft - 4,
                        2 * kRowHeight - 8);
    Label6->setWordWrap(true);

    // The item order must agree with kSerialInterface and kEthernetInterface, because
    // SelectedLinkKind goes by the index and not by the text.
    ComboBox1 = makeList(page, "ComboBox1", {"RS-232", "Ethernet"}, 0, 0);
    ComboBox2 = new TPortComboBox(page); // read again each time it opens
    ComboBox2->setObjectName("ComboBox2");
    ComboBox2->setGeometry(fieldRow(1));
    // The same eleven speeds, in the same order, as the printer's own RS-232 speed list
    // (ComboBox14): a change of the printer's speed is carried over by item index.
    QStringList speeds;
    // The items must read as plain numbers: openSerialLink turns the chosen text into the baud
    // rate with toInt().
    for (const char* speed : kSpeedItems)
        speeds << QString::fromLatin1(speed);
    ComboBox3 = makeList(page, "ComboBox3", speeds, 0, 2);
    // Shown for information only: this list and the parity list are disabled, fixed at 8 bits and
    // no parity.
    ComboBox4 = makeList(page, "ComboBox4", {"7 bits", "8 bits"}, 1, 3);
    ComboBox4->setEnabled(false);
    ComboBox5 = makeList(page, "ComboBox5", {"None", "Odd", "Even"}, 0, 4);
    ComboBox5->setEnabled(false);
    // The choices come from the field table in code order, and flowControlChoice casts the item
    // index straight to FlowControl. Sorting or filtering this list would select the wrong mode.
    ComboBox6 = makeList(page, "ComboBox6",
                         choiceItems(parameterField(&Set2PrinterRecord::flowControl)), 1, 5);

    Edit8 = new QLineEdit(dottedAddress(kPrinterFactoryAddress), page);
    Edit8->setObjectName("Edit8");
    // Narrower than the lists, 96 pixels against 190, to leave room for the format hint on its
    // right.
    Edit8->setGeometry(kFieldLeft, fieldRow(1).top(), kEditWidth, kRowHeight);
    Edit8->hide();
    Edit9 = new QLineEdit(QString::number(kPrinterFactoryTcpPort), page);
    Edit9->setObjectName("Edit9");
    Edit9->setGeometry(kFieldLeft, fieldRow(2).top(), kEditWidth, kRowHeight);
    // Five digits are enough for the highest port, 65535; the validator below keeps out everything
    // but digits.
    Edit9->setMaxLength(kMaxTcpPortDigits);
    Edit9->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), Edit9));
    Edit9->hide();
    const int hintLeft = kFieldLeft + kEditWidth + 4;
    Label39 = new QLabel(
        QStringLiteral("\"Формат: %1\"").arg(dottedAddress(kPrinterFactoryAddress)), page);
    Label39->setObjectName("Label39");
    Label39->setWordWrap(true);
    // Only the left edge and the size given here last. ComboBox1Change moves both hints up beside
    // their fields before it shows them.
    Label39->setGeometry(hintLeft, fieldRow(5).top(), kHintWidth, 2 * kRowHeight);
    Label39->hide();
    Label40 = new QLabel(QStringLiteral("\"Значение от 1 до 65535\""), page);
    Label40->setObjectName("Label40");
    Label40->setWordWrap(true);
    Label40->setGeometry(hintLeft, fieldRow(6).top(), kHintWidth, 2 * kRowHeight);
    Label40->hide();
    // Shown while a serial port is held whose printer queues could not be paused: their jobs
    // may then reach the printer between our commands.
    QLabel* queuesNote = makeLabel(
        page, "LabelQueues", QString(),
        {kLabelLeft, fieldRow(6).top(), kFieldLeft + kFieldWidth - kLabelLeft, 2 * kRowHeight});
    // The label is held only in a local pointer here. showQueuesNote looks it up by the object
    // name LabelQueues and does nothing if it finds none, so a renamed label would silently never
    // appear.
    queuesNote->setWordWrap(true);
    queuesNote->setStyleSheet(QStringLiteral("color: #B00000"));
    queuesNote->hide();

    // activated fires when the user picks an item, not when code sets the index, so code that
    // changes the selector must call ComboBox1Change itself to bring the page in line.
    connect(ComboBox1, &QComboBox::activated, this, Guarded([this] { ComboBox1Change(); }));
}

void TForm1::buildConnectButton() {
    // The unplugged picture comes first, as kNotConnectedImage is 0 and kConnectedImage is 1. The
    // list must be filled before showConnectButton is called.
    ImageList1 = {drawConnectionImage(false), drawConnectionImage(true)};
    Panel4 = new QFrame(this);
    Panel4->setObjectName("Panel4");
    Panel4->setGeometry(8, 339, 184, 30);
    HeaderControl1 = new QToolButton(Panel4);
    HeaderControl1->setObjectName("HeaderControl1");
    HeaderControl1->setGeometry(0, 0, 184, 30);
    HeaderControl1->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    HeaderControl1->setText(QStringLiteral("Установить Соединение"));
    HeaderControl1->setIcon(ImageList1[kNotConnectedImage]);
    HeaderControl1->setIconSize(QSize(16, 16));
    // The same click connects and disconnects: ToggleConnection decides by the state of the link,
    // not by the caption on the button.
    connect(HeaderControl1, &QToolButton::clicked, this,
            Guarded([this] { HeaderControl1SectionClick(); }));
}

// Changes the caption and picture only. The session's events call it, with true once a link has
// opened and through showLinkDown with false.
void TForm1::showConnectButton(bool connected) {
    HeaderControl1->setText(LoadStr(connected ? text::kDisconnectText : text::kConnectText));
    HeaderControl1->setIcon(ImageList1[connected ? kConnectedImage : kNotConnectedImage]);
}

// The leading :: is required. Inside the class the plain name finds this member, which takes no
// argument, and hides the free function.
void TForm1::FillPortList() {
    ::FillPortList(ComboBox2);
}

// Rearranges the page without touching the session, so a link that is open stays open until the
// connect button is clicked.
void TForm1::ComboBox1Change() {
    // An empty selection compares unequal to Tcp, so the page then shows the serial controls.
    const bool ethernet = SelectedLinkKind() == LinkKind::Tcp;
    if (ethernet) {
        Label2->setText(LoadStr(text::kIpAddressText));
        Label3->setText(LoadStr(text::kTcpPortText));
        // The address and port fields take the places of the port and speed lists, whose positions
        // stay valid while they are hidden. Labels 2 and 3 serve both interfaces and only change
        // their text.
        Edit8->move(ComboBox2->pos());
        Edit9->move(ComboBox3->pos());
        Label39->move(Label39->x(), ComboBox2->y());
        Label40->move(Label40->x(), ComboBox3->y());
    } else {
        Label2->setText(LoadStr(text::kSerialPortText));
        Label3->setText(LoadStr(text::kSpeedText));
    }
    // The element type is spelled out because the list mixes label and combo box pointers, from
    // which no common type could be deduced.
    for (QWidget* serialOnly : std::initializer_list<QWidget*>{
             Label4, Label5, Label6, ComboBox2, ComboBox3, ComboBox4, ComboBox5, ComboBox6})
        serialOnly->setVisible(!ethernet);
    for (QWidget* ethernetOnly : std::initializer_list<QWidget*>{Edit8, Edit9, Label39, Label40})
        ethernetOnly->setVisible(ethernet);
}

// Yields no value when nothing is selected (index -1) or the index is unknown; ToggleConnection
// then opens nothing.
std::optional<LinkKind> TForm1::SelectedLinkKind() const {
    switch (ComboBox1->currentIndex()) {
    case kSerialInterface:
        return LinkKind::Serial;
    case kEthernetInterface:
        return LinkKind::Tcp;
    default:
        return std::nullopt;
    }
}
