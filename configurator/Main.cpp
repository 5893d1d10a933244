/*
 * Builds the configurator's main window and runs its start-up, page navigation, service grid and
 * closing. The constructor creates the widgets and the session first, then FormCreate fills them
 * and restores the saved connection settings. A click in the tree leads through the node's page
 * number to the one group box to show. Identification and status answers come from the session's
 * handlers and end in setGridCell. Apart from the connection page, the pages stay disabled until a
 * full read is done, and are disabled again when the link goes down.
 */
#include "configurator/Main.h"
#include "toolkit/widgets/Controls.h"

#include <QCloseEvent>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QTableWidget>
#include <QToolButton>
#include <QTreeWidget>

#include "configurator/PersistedSettings.h"
#include "printer/Identification.h"
#include "printer/StringTable.h"
#include "toolkit/core/Guard.h"

namespace {

// Window geometry, in pixels of the client area.
constexpr int kWindowWidth = 540; // outer size, frame included
constexpr int kWindowHeight = 412;
// resize() takes the size without the frame, so FormCreate subtracts these: 540 - 16 = 524 wide
// and 412 - 39 = 373 high.
constexpr int kFrameWidth = 16;  // the sizeable frame's left and right borders together
constexpr int kFrameHeight = 39; // caption bar and bottom border together
constexpr int kPageLeft = 200;
constexpr int kPageTop = 16;
constexpr int kPageWidth = 321;
constexpr int kTallPageHeight = 353;
// A short page ends at 16 + 265 = 281, about where Panel2 begins (280). A tall page ends at 16 +
// 353 = 369, the same as Panel2's lower edge (280 + 89), and so is used only where Panel2 is
// hidden.
constexpr int kShortPageHeight = 265;

constexpr int kTopPrintSpeed = 125; // TrackBar2's position at start-up
// Rows with a fixed label in column 0. Labels are numbered by position in this list, not by row:
// row 7 is entry 6 and takes kFirstGridLabelId + 6, while row 6 gets no label.
constexpr int kFixedGridRows[] = {0, 1, 2, 3, 4, 5, 7};
// The identification rows of the service grid: model, maker, firmware, serial number.
constexpr int kIdentificationRows[] = {0, 1, 2, 3};
constexpr quint32 kFirstStatusRow = 1; // status lines land in rows StatusRow + 7, i.e. 8..12
constexpr int kStatusRowOffset = 7;

// The pages in tree order: the page number each node carries and the caption of its box.
struct PageInfo {
    int pageNumber;
    const char* caption;
};
// The position in this table is the node's index in the tree, the index into the boxes of
// buildPages and the offset from kFirstNodeTextId. A reordering must change all of them together,
// while the page numbers must agree with pageForNumber.
constexpr PageInfo kTreePages[TForm1::kPageCount] = {
    {8, "Соединение с принтером"},
    {1, "Настройки принтера-1 (набор параметров 2)"},
    {5, "Настройки принтера-2 (набор параметров 2)"},
    {2, "Параметры шрифта (набор параметров 1)"},
    {3, "Позиционирование текста (набор параметров 1)"},
    {4, "Параметры штрих-кода (набор параметров 1)"},
    {6, "Параметры соединения (набор параметров 2)"},
    {7, "Служебная информация"},
};
constexpr int kConnectionPage = 8;
constexpr int kServicePage = 7;

// The background of the tree and the grid: the colour of an inactive caption.
const QColor kInactiveCaption(0xBF, 0xCD, 0xDB);

// Clicks anywhere in the tree (on a node or on its empty part) reach TreeView1Click, as a
// click on the tree does; selection by keyboard does not switch pages.
class TreeClickFilter : public QObject {
public:
    TreeClickFilter(QObject* parent, std::function<void()> onClick)
        : QObject(parent), onClick_(std::move(onClick)) {}

protected:
    // Acts on the release, when the press has already moved the selection to the clicked node. The
    // event is passed on, not swallowed, so the tree still handles its own clicks.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonRelease &&
            static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
            RunGuarded(onClick_);
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> onClick_;
};

} // namespace

// FormCreate works on the widgets and on Pages, so buildWindow has to come first.
TForm1::TForm1(QWidget* parent) : QWidget(parent) {
    setObjectName("Form1");
    buildWindow();
    FormCreate();
}

// Closes the session directly and not through closeLink, which would also update the window's
// controls.
TForm1::~TForm1() {
    // A link still open when the window goes (closed without its close handler) is let go, a
    // serial port with its printer queues resumed.
    Session->Close();
}

// ---- layout ------------------------------------------------------------------------------------

void TForm1::buildWindow() {
    setWindowTitle(QStringLiteral("KRV-310 Конфигуратор (v.1.01)"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    QFont font = this->font();
    font.setPixelSize(11);
    setFont(font);
    // The order counts: buildServicePage puts its controls into GroupBox8, which buildPages
    // creates, and Panel2 is made after the pages so that it stacks above them where they overlap.
    buildTree();
    buildPages();
    buildApplyPanel();
    buildServicePage();
    buildConnectionPage();
    buildConnectButton();
    setUpSession();
    setUpParameterSets();
}

void TForm1::buildTree() {
    TreeView1 = new QTreeWidget(this);
    TreeView1->setObjectName("TreeView1");
    TreeView1->setGeometry(8, 16, 185, 313);
    TreeView1->setHeaderHidden(true);
    TreeView1->setRootIsDecorated(false);
    TreeView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    TreeView1->setSelectionBehavior(QAbstractItemView::SelectRows);
    TreeView1->setMouseTracking(true); // hot tracking
    QFont bold = TreeView1->font();
    bold.setBold(true);
    TreeView1->setFont(bold);
    QPalette palette = TreeView1->palette();
    palette.setColor(QPalette::Base, kInactiveCaption);
    // The selection stays visible when the tree loses the focus.
    palette.setColor(QPalette::Inactive, QPalette::Highlight,
                     palette.color(QPalette::Active, QPalette::Highlight));
    palette.setColor(QPalette::Inactive, QPalette::HighlightedText,
                     palette.color(QPalette::Active, QPalette::HighlightedText));
    TreeView1->setPalette(palette);
    for (const PageInfo& page : kTreePages) {
        auto* node = new QTreeWidgetItem(TreeView1);
        // ShowSelectedPage reads this number back from the selected node. The node's text is set
        // later, in FormCreate.
        node->setData(0, Qt::UserRole, page.pageNumber); // the node's SelectedIndex
    }
    // The filter sits on the viewport because that is the widget that receives the mouse events of
    // an item view. TreeView1 owns the filter.
    TreeView1->viewport()->installEventFilter(
        new TreeClickFilter(TreeView1, [this] { TreeView1Click(); }));
}

void TForm1::buildPages() {
    // Listed in tree order, so boxes[2] (GroupBox3) gets the third entry of kTreePages, page 5.
    // pageForNumber has to give the same box for that number.
    QGroupBox** boxes[kPageCount] = {&GroupBox1, &GroupBox2, &GroupBox3, &GroupBox4,
                                     &GroupBox5, &GroupBox6, &GroupBox7, &GroupBox8};
    const char* names[kPageCount] = {"GroupBox1", "GroupBox2", "GroupBox3", "GroupBox4",
                                     "GroupBox5", "GroupBox6", "GroupBox7", "GroupBox8"};
    for (int node = 0; node < kPageCount; ++node) {
        auto* box = new QGroupBox(QString::fromUtf8(kTreePages[node].caption), this);
        box->setObjectName(names[node]);
        const int pageNumber = kTreePages[node].pageNumber;
        const bool tall = pageNumber == kConnectionPage || pageNumber == kServicePage;
        box->setGeometry(kPageLeft, kPageTop, kPageWidth,
                         tall ? kTallPageHeight : kShortPageHeight);
        box->hide();
        *boxes[node] = box;
    }
}

void TForm1::buildApplyPanel() {
    // A child of the window, not of a page, because the parameter pages share it. It therefore has
    // to be shown, hidden and disabled separately from them.
    Panel2 = new QFrame(this);
    Panel2->setObjectName("Panel2");
    Panel2->setGeometry(200, 280, 320, 89);
    Panel2->hide();
    Label24 = new QLabel(QStringLiteral("Набор параметров 1"), Panel2);
    Label24->setObjectName("Label24");
    Label24->move(32, 8);
    Label25 = new QLabel(QStringLiteral("Набор параметров 2"), Panel2);
    Label25->setObjectName("Label25");
    Label25->move(192, 8);
    const QString apply = QStringLiteral("Применить");
    const QString factory = QStringLiteral("Установить заводские");
    SpeedButton3 = makeSpeedButton(Panel2, "SpeedButton3", apply, {8, 24, 145, 25});
    SpeedButton4 = makeSpeedButton(Panel2, "SpeedButton4", factory, {8, 56, 145, 25});
    SpeedButton5 = makeSpeedButton(Panel2, "SpeedButton5", apply, {168, 24, 145, 25});
    SpeedButton6 = makeSpeedButton(Panel2, "SpeedButton6", factory, {168, 56, 145, 25});
}

void TForm1::buildServicePage() {
    StringGrid1 = new QTableWidget(18, 2, GroupBox8);
    StringGrid1->setObjectName("StringGrid1");
    StringGrid1->setGeometry(2, 16, 316, 297);
    StringGrid1->horizontalHeader()->hide();
    StringGrid1->verticalHeader()->hide();
    // The minimum is lowered first, so that a style's larger minimum does not keep the rows
    // taller. 18 rows of 16 pixels take 288 of the grid's 297, which matters because the scroll
    // bars are off.
    StringGrid1->verticalHeader()->setMinimumSectionSize(16);
    StringGrid1->verticalHeader()->setDefaultSectionSize(16);
    StringGrid1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    StringGrid1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    StringGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    QFont mono(QStringLiteral("DejaVu Sans Mono"));
    mono.setStyleHint(QFont::Monospace);
    mono.setPixelSize(10); // the longest label, 28 characters, fits the 190-pixel column
    StringGrid1->setFont(mono);
    QPalette palette = StringGrid1->palette();
    palette.setColor(QPalette::Base, kInactiveCaption);
    StringGrid1->setPalette(palette);
    SpeedButton2 = makeSpeedButton(GroupBox8, "SpeedButton2",
                                   QStringLiteral("Запросить информацию"), {8, 320, 305, 22});
    connect(SpeedButton2, &QToolButton::clicked, this, Guarded([this] { SpeedButton2Click(); }));
}

// ---- start-up ----------------------------------------------------------------------------------

void TForm1::FormCreate() {
    GroupBox1->setVisible(true); // the first page shown; no node is selected yet
    resize(kWindowWidth - kFrameWidth, kWindowHeight - kFrameHeight);
    centreOnScreen();
    DisablePages();
    // The ports are listed before the saved settings are put into the connection controls, and
    // ComboBox1Change then runs by hand for the interface that was restored.
    FillPortList();
    LoadConnectionSettings(connectionControls(), SettingsFilePath());
    ComboBox1Change();
    StringGrid1->setColumnWidth(0, 190);
    StringGrid1->setColumnWidth(1, 130);
    for (int i = 0; i < int(std::size(kFixedGridRows)); ++i)
        setGridCell(0, kFixedGridRows[i], LoadStr(text::kFirstGridLabelId + i));
    Pages->TrackBar2->SetPosition(kTopPrintSpeed);
    Pages->TrackBar2->SetSelEnd(Pages->TrackBar2->Position());
    Pages->TrackBar2Change();
    Pages->Label41->setVisible(true);
    // Replaces nothing but the node's text; the captions in kTreePages go to the group boxes.
    for (int node = 0; node < kPageCount; ++node)
        TreeView1->topLevelItem(node)->setText(0, LoadStr(text::kFirstNodeTextId + node));
}

void TForm1::centreOnScreen() {
    // move() places the outer frame, hence the halves of the outer size: with a centre at (959,
    // 539) the corner lands at (689, 333). Without a screen the position is left to the system.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - QPoint(kWindowWidth / 2, kWindowHeight / 2));
}

void TForm1::closeEvent(QCloseEvent* event) {
    // The link is closed and the settings are saved before the base class accepts the close.
    RunGuarded([this] { FormClose(); });
    QWidget::closeEvent(event);
}

void TForm1::FormClose() {
    // The window may outlive its closing (hidden, not destroyed): nothing of the link may go on
    // behind it.
    closeLink();
    SaveConnectionSettings(connectionControls(), SettingsFilePath());
}

// Loading and saving both take their controls from here, so they work on the same set.
ConnectionControls TForm1::connectionControls() const {
    return {ComboBox1, ComboBox2, ComboBox3, Edit8, Edit9};
}

// ---- page navigation ---------------------------------------------------------------------------

void TForm1::TreeView1Click() {
    ShowSelectedPage();
}

// Page numbers follow neither the tree's order nor the boxes' names: page 5 is GroupBox3, the
// third node. ShowSelectedPage uses the result unchecked for 1 to kPageCount, so each of those
// numbers needs a case.
QGroupBox* TForm1::pageForNumber(int pageNumber) const {
    switch (pageNumber) {
    case 1:
        return GroupBox2;
    case 2:
        return GroupBox4;
    case 3:
        return GroupBox5;
    case 4:
        return GroupBox6;
    case 5:
        return GroupBox3;
    case 6:
        return GroupBox7;
    case 7:
        return GroupBox8;
    case 8:
        return GroupBox1;
    default:
        return nullptr;
    }
}

void TForm1::ShowSelectedPage() {
    const QList<QTreeWidgetItem*> selected = TreeView1->selectedItems();
    // A click on the empty part of the tree before any node is selected keeps the first page in
    // place.
    if (selected.isEmpty())
        return;
    const int shown = selected.first()->data(0, Qt::UserRole).toInt();
    for (int page = 1; page <= kPageCount; ++page) {
        QGroupBox* box = pageForNumber(page);
        if (page != shown) {
            box->hide();
            continue;
        }
        box->move(kPageLeft, kPageTop);
        box->show();
        // Set only for the page being shown. The service and connection pages have no parameters
        // to apply, and being tall they reach into the panel's place.
        Panel2->setVisible(page != kServicePage && page != kConnectionPage);
    }
}

// Takes the node's position in the tree, not a page number: ShowPage(2) shows page 5. An index
// outside the tree does nothing. Changing the current item does not switch pages by itself, so
// ShowSelectedPage is called here.
void TForm1::ShowPage(int nodeIndex) {
    QTreeWidgetItem* node = TreeView1->topLevelItem(nodeIndex);
    if (node == nullptr)
        return;
    TreeView1->setCurrentItem(node);
    ShowSelectedPage();
}

// Called by the session's OnReadDone and not when the link opens, so the parameters cannot be
// edited or applied before the printer's own values have been read.
void TForm1::EnablePages() {
    setPagesEnabled(true);
}

void TForm1::DisablePages() {
    setPagesEnabled(false);
}

// Panel2 is listed beside the pages because disabling a group box reaches only its children.
void TForm1::setPagesEnabled(bool enabled) {
    // The connection page and the tree stay enabled: every page can always be looked at.
    for (QWidget* page : std::initializer_list<QWidget*>{GroupBox2, GroupBox4, GroupBox5, GroupBox6,
                                                         GroupBox7, GroupBox8, GroupBox3, Panel2})
        page->setEnabled(enabled);
}

// ---- the service grid --------------------------------------------------------------------------

void TForm1::setGridCell(int column, int row, const QString& text) {
    // Rows outside the grid are dropped silently, which also bounds the growing StatusRow in
    // showStatus.
    if (row < 0 || row >= StringGrid1->rowCount())
        return;
    // A QTableWidget cell has no item until one is set, so the first text creates it and later
    // ones reuse it. The table owns the item.
    if (QTableWidgetItem* item = StringGrid1->item(row, column))
        item->setText(text);
    else
        StringGrid1->setItem(row, column, new QTableWidgetItem(text));
}

void TForm1::showIdentification(PrinterSession::IdentificationField field, const QString& text) {
    // The field's numeric value is the index, so the enumerators must stay within 0 to 3 and in
    // the order of the rows.
    setGridCell(1, kIdentificationRows[int(field)], text);
}

// Each answer continues at the row where the last one stopped. If the drawer answer gives one
// line, it fills row 1 + 7 = 8 and the offline lines start at row 9. The drawer answer must
// therefore come first in each round; rows are overwritten, not cleared.
void TForm1::showStatus(PrinterSession::StatusRequest request, quint8 status) {
    using Status = PrinterSession::StatusRequest;
    if (request == Status::drawer)
        StatusRow = kFirstStatusRow; // the drawer starts the status rows over
    const std::vector<printer::StatusLine> lines =
        request == Status::drawer    ? printer::drawerStatusLines(status)
        : request == Status::offline ? printer::offlineStatusLines(status)
                                     : printer::paperStatusLines(status);
    for (const printer::StatusLine& line : lines) {
        const int row = static_cast<int>(StatusRow) + kStatusRowOffset;
        setGridCell(0, row, LoadStr(line.labelId));
        setGridCell(1, row, LoadStr(line.valueId));
        ++StatusRow;
    }
}

void TForm1::SpeedButton2Click() {
    // The button lies on GroupBox8, so it can be clicked only while the pages are enabled.
    Session->ReadInfo();
}

// Takes the column first, as setGridCell does, whereas QTableWidget's item() takes the row first.
// A cell never filled, or one outside the grid, reads as an empty string.
QString TForm1::GridCell(int column, int row) const {
    const QTableWidgetItem* item = StringGrid1->item(row, column);
    return item ? item->text() : QString();
}
