#include "configurator/settings/SettingsPages.h"
#include "printer/Fields.h"
#include "printer/StringTable.h"
#include "toolkit/widgets/Controls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFont>
#include <QGroupBox>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QRegularExpressionValidator>
#include <algorithm>
#include <climits>
#include <initializer_list>

#include "toolkit/core/StrToInt.h"

Q_LOGGING_CATEGORY(lcSettings, "krv.settings", QtWarningMsg)

namespace {

// ---- layout -------------------------------------------------------------------------------------
// The pages are 321 x 265 and the apply panel covers their last pixel row; every control ends
// above it. Rows are 28 pixels apart; a label on the left, its control on the right: lists in
// one column, number edits right-aligned with the lists, so that the longer labels of number
// rows ("Ширина элемента штрих-кода") have the room a desktop's wider fonts need.

constexpr int kFirstRowTop = 24;
constexpr int kRowPitch = 28;
constexpr int kControlHeight = 21;
constexpr int kLabelLeft = 12;
constexpr int kControlLeft = 186;
constexpr int kControlWidth = 130; // "Font A (Win 1251)" beside the list's arrow
constexpr int kNumberEditWidth = 50;
constexpr int kNumberEditLeft = kControlLeft + kControlWidth - kNumberEditWidth;
constexpr int kLabelGap = 4;
constexpr int kCheckBoxHeight = 20;
constexpr int kCheckBoxPitch = 22;
constexpr int kFullWidth = kControlLeft + kControlWidth - kLabelLeft; // across, to the lists' edge

// Label41 sits under TrackBar2 and moves with its position: 230 pixels for the whole range.
constexpr double kLabel41Travel = 230.0;
constexpr int kLabel41Width = 36;
constexpr int kPageRightMargin = 4;

// Address rows of the Ethernet group: label, then the fields with a separator between them.
constexpr int kAddressLabelWidth = 70;
constexpr int kAddressFieldsLeft = 80;
constexpr int kMacFieldWidth = 26;
constexpr int kOctetFieldWidth = 40;
constexpr int kSeparatorWidth = 8;
constexpr int kAddressFieldMaxLength = 5;
constexpr int kMacFieldMaxLength = 2;

QFont pageFont() {
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(11);
    return font;
}

int rowTop(int row) {
    return kFirstRowTop + row * kRowPitch;
}

// A check box across the whole page at the given height.
QCheckBox* makeRowCheckBox(QWidget* parent, const char* name, const QString& text, int top) {
    return makeCheckBox(parent, name, text, {kLabelLeft, top, kFullWidth, kCheckBoxHeight});
}

// A labelled row of a settings page: the label on the left, up to the control on the right.
template <typename Control>
Control* placeRow(QWidget* parent, int row, const QString& labelText, Control* control,
                  int controlLeft = kControlLeft, int controlWidth = kControlWidth) {
    auto* label =
        makeLabel(parent, "", labelText,
                  {kLabelLeft, rowTop(row), controlLeft - kLabelGap - kLabelLeft, kControlHeight});
    label->setObjectName(control->objectName() + QStringLiteral("Label"));
    label->setBuddy(control);
    control->setGeometry(controlLeft, rowTop(row), controlWidth, kControlHeight);
    return control;
}

QLineEdit* numberRow(QWidget* parent, int row, const QString& labelText, const char* name,
                     int maxLength) {
    return placeRow(parent, row, labelText, makeEdit(parent, name, {}, maxLength), kNumberEditLeft,
                    kNumberEditWidth);
}

QComboBox* listRow(QWidget* parent, int row, const QString& labelText, const char* name,
                   const QStringList& items) {
    return placeRow(parent, row, labelText, makeCombo(parent, name, items, {}));
}

// A row of address fields ("IP-адрес:" and four octets, the MAC address and its six bytes):
// returns the fields left to right.
std::vector<QLineEdit*> addressRow(QWidget* parent, int top, const QString& labelText,
                                   std::initializer_list<const char*> names, int fieldWidth,
                                   int maxLength, const QString& separator) {
    makeLabel(parent, "", labelText, {8, top, kAddressLabelWidth, kControlHeight});
    std::vector<QLineEdit*> fields;
    int left = kAddressFieldsLeft;
    for (const char* name : names) {
        if (!fields.empty()) {
            auto* dot =
                makeLabel(parent, "", separator, {left, top, kSeparatorWidth, kControlHeight});
            dot->setAlignment(Qt::AlignCenter);
            left += kSeparatorWidth;
        }
        fields.push_back(
            makeEdit(parent, name, {left, top, fieldWidth, kControlHeight}, maxLength));
        left += fieldWidth;
    }
    return fields;
}

// An edit's length limit holds for typing only. Qt's maxLength would also cut a text set from
// code, and a value from the printer must show whole, so that "Применить" writes back what the
// printer holds and a value out of range is reported rather than silently shortened into range.
// The edit takes no more characters than its limit or the text it already holds, whichever is
// longer.
constexpr char kTypingLimitProperty[] = "typingLimit";

void limitTypingOnly(QLineEdit* edit) {
    const int limit = edit->maxLength();
    edit->setProperty(kTypingLimitProperty, limit);
    QObject::connect(edit, &QLineEdit::textEdited, edit, [edit, limit](const QString& text) {
        edit->setMaxLength(std::max(limit, int(text.size())));
    });
}

void showWhole(QLineEdit* edit, const QString& text) {
    const QVariant limit = edit->property(kTypingLimitProperty);
    if (limit.isValid())
        edit->setMaxLength(std::max(limit.toInt(), int(text.size())));
    edit->setText(text);
}

// Limits what an edit takes, whatever way the text comes in (typed, pasted, dropped).
void acceptOnly(QLineEdit* edit, const QString& pattern) {
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression(pattern), edit));
}

// ---- values into controls -----------------------------------------------------------------------

// What a list without a selection reads as: no choice has all bits set as its code.
constexpr std::uint32_t kNoChoice = 0xFFFFFFFF;

// A list shows a record code as the choice that has it; a code that no choice has leaves the list
// without a selection.
void showChoice(QComboBox* combo, std::uint32_t code, const ParameterField& field) {
    combo->setCurrentIndex(choiceIndexOfCode(field, code));
}

std::uint32_t chosenCode(const QComboBox* combo, const ParameterField& field) {
    const int index = combo->currentIndex();
    if (index < 0 || index >= int(field.choices.size()))
        return kNoChoice;
    return field.choices[std::size_t(index)].code;
}

template <typename Values>
void showChoice(QComboBox* combo, const Values& values, std::uint32_t Values::*member) {
    showChoice(combo, values.*member, parameterField(member));
}

template <typename Values>
void takeChoice(Values& values, std::uint32_t Values::*member, const QComboBox* combo) {
    values.*member = chosenCode(combo, parameterField(member));
}

// A field the user left as it was shown goes back as the printer had it: a switch field of 5, a
// contrast of 0, buzzer bits no control stands for, a print speed under the track bar's range,
// a code no list item stands for, tab positions after a 0. `fromControls` is what the controls
// give now, `shown` what they gave right after the record was shown, `held` the record.
template <typename Values>
void keepWhatWasNotChanged(Values& fromControls, const Values& shown, const Values& held) {
    for (const ParameterField& field : parameterFields())
        if (const auto member = memberOf<Values>(field);
            member && fromControls.*member == shown.*member)
            fromControls.*member = held.*member;
}

void showNumber(QLineEdit* edit, std::uint32_t value) {
    showWhole(edit, QString::number(value));
}

void showSwitch(QCheckBox* check, std::uint32_t value) {
    check->setChecked(value != 0);
}

void showAddress(const std::array<QLineEdit*, 4>& fields, std::uint32_t address) {
    const Octets octets = octetsOfAddress(address);
    for (std::size_t i = 0; i < fields.size(); ++i)
        showWhole(fields[i], QString::number(octets[i]));
}

// A track bar position from a record field; the track bar then holds it within its range.
int positionFromField(std::uint32_t value) {
    return int(std::min<std::uint32_t>(value, INT_MAX));
}

// ---- controls into values -----------------------------------------------------------------------

std::uint32_t switchValue(const QCheckBox* check) {
    return check->isChecked() ? 1u : 0u;
}

std::uint32_t addressFromFields(const std::array<QLineEdit*, 4>& fields) {
    Octets octets{};
    for (std::size_t i = 0; i < fields.size(); ++i)
        octets[i] = octetFromText(fields[i]->text());
    return addressFromOctets(octets);
}

} // namespace

// One range check of "Применить" for set 1: the field's integer value must lie in its range.
struct Set1RangeCheck {
    QLineEdit* edit;
    std::uint32_t Set1Record::*field;
    int nodeIndex;
    int stringId; // the message that names the range
};

namespace {

// Runs the checks in order into values; the first failure ends them.
std::optional<Set1Failure> runChecks(std::initializer_list<Set1RangeCheck> checks,
                                     Set1Record& values) {
    for (const Set1RangeCheck& check : checks) {
        const ParameterField& field = parameterField(check.field);
        const std::optional<int> value = TryStrToInt(check.edit->text());
        if (!value || *value < field.min || *value > field.max)
            return Set1Failure{check.nodeIndex, check.stringId, check.edit};
        values.*check.field = std::uint32_t(*value);
    }
    return std::nullopt;
}

// An edit's number as the record holds it; a text that is no integer in range gives 0 (the
// range check of "Применить" refuses it anyway).
std::uint32_t numberOf(const QLineEdit* edit) {
    return std::uint32_t(TryStrToInt(edit->text()).value_or(0));
}

QComboBox* listRow(QWidget* parent, int row, const QString& labelText, const char* name,
                   const ParameterField& field) {
    return listRow(parent, row, labelText, name, choiceItems(field));
}

void setRange(TTrackBar* trackBar, const ParameterField& field) {
    trackBar->setRange(int(field.min), int(field.max));
}

constexpr int kSet1EditMaxLength = 3;
constexpr int kModuleWidthMaxLength = 1;
constexpr int kTabListMaxLength = 32767; // no limit of its own: 32 positions need up to 129

} // namespace

// ---- construction -------------------------------------------------------------------------------

TSettingsPages::TSettingsPages(const SettingsPageBoxes& boxes,
                               std::function<LinkKind()> connectionInterface, QObject* parent)
    : QObject(parent), connectionInterface_(std::move(connectionInterface)) {
    // The pages are laid out for their own font, Arial of 11 pixels, Cyrillic included.
    for (QGroupBox* box : {boxes.GroupBox2, boxes.GroupBox3, boxes.GroupBox4, boxes.GroupBox5,
                           boxes.GroupBox6, boxes.GroupBox7})
        box->setFont(pageFont());
    buildFontPage(boxes.GroupBox4);
    buildTextPositionPage(boxes.GroupBox5);
    buildBarcodePage(boxes.GroupBox6);
    buildPrinterPage1(boxes.GroupBox2);
    buildPrinterPage2(boxes.GroupBox3);
    buildConnectionPage(boxes.GroupBox7);
    connectBehaviour();
    for (QGroupBox* box : {boxes.GroupBox2, boxes.GroupBox3, boxes.GroupBox4, boxes.GroupBox5,
                           boxes.GroupBox6, boxes.GroupBox7})
        for (QLineEdit* edit : box->findChildren<QLineEdit*>())
            limitTypingOnly(edit);

    // The values stored with the window, shown (disabled) until the first read.
    showSet1Values(set1WindowDefaults());
    showPrinterValues(set2PrinterWindowDefaults());
    TrackBar2Change();
    showNetworkValues(set2NetworkDefaults());
}

void TSettingsPages::buildFontPage(QGroupBox* box) {
    Edit7 =
        numberRow(box, 0, QStringLiteral("Отступ между символами:"), "Edit7", kSet1EditMaxLength);
    ComboBox12 =
        listRow(box, 1, QStringLiteral("Шрифт:"), "ComboBox12", parameterField(&Set1Record::font));
    ComboBox7 = listRow(box, 2, QStringLiteral("Высота:"), "ComboBox7",
                        parameterField(&Set1Record::characterHeight));
    ComboBox8 = listRow(box, 3, QStringLiteral("Ширина:"), "ComboBox8",
                        parameterField(&Set1Record::characterWidth));
    const int checksTop = rowTop(4) + 4;
    CheckBox1 = makeRowCheckBox(box, "CheckBox1", QStringLiteral("Жирный"), checksTop);
    CheckBox2 = makeRowCheckBox(box, "CheckBox2", QStringLiteral("Подчеркнутый"),
                                checksTop + kCheckBoxPitch);
    CheckBox3 = makeRowCheckBox(box, "CheckBox3", QStringLiteral("Негативный"),
                                checksTop + 2 * kCheckBoxPitch);
}

void TSettingsPages::buildTextPositionPage(QGroupBox* box) {
    Edit6 = numberRow(box, 0, QStringLiteral("Отступ между строк"), "Edit6", kSet1EditMaxLength);
    ComboBox9 = listRow(box, 1, QStringLiteral("Выравнивание"), "ComboBox9",
                        parameterField(&Set1Record::alignment));
    Edit1 = numberRow(box, 2, QStringLiteral("Отступ слева"), "Edit1", kSet1EditMaxLength);
    Edit2 = numberRow(box, 3, QStringLiteral("Ширина области печати"), "Edit2", kSet1EditMaxLength);
    ComboBox13 = listRow(box, 4, QStringLiteral("Режим перевернутой печати"), "ComboBox13",
                         parameterField(&Set1Record::upsideDown));
    // The tab list is long: its label on a row of its own, the edit across the page below.
    Edit3 = makeEdit(box, "Edit3", {kLabelLeft, rowTop(6) - 4, kFullWidth, kControlHeight},
                     kTabListMaxLength);
    auto* label = makeLabel(box, "", QStringLiteral("Позиции табуляции"),
                            {kLabelLeft, rowTop(5), kFullWidth, kControlHeight});
    label->setObjectName(QStringLiteral("Edit3Label"));
    label->setBuddy(Edit3);
}

void TSettingsPages::buildBarcodePage(QGroupBox* box) {
    ComboBox10 = listRow(box, 0, QStringLiteral("Размещение HRI символов"), "ComboBox10",
                         parameterField(&Set1Record::hriPosition));
    ComboBox11 = listRow(box, 1, QStringLiteral("Шрифт HRI символов"), "ComboBox11",
                         parameterField(&Set1Record::hriFont));
    Edit4 =
        numberRow(box, 2, QStringLiteral("Высота штрих-кода, точек"), "Edit4", kSet1EditMaxLength);
    Edit5 = numberRow(box, 3, QStringLiteral("Ширина элемента штрих-кода"), "Edit5",
                      kModuleWidthMaxLength);
}

void TSettingsPages::buildPrinterPage1(QGroupBox* box) {
    constexpr int kTrackBarLeft = 8;
    constexpr int kTrackBarWidth = 305;
    constexpr int kTrackBarHeight = 26;

    makeLabel(box, "", QStringLiteral("Контраст печати"), {kLabelLeft, 20, kFullWidth, 16});
    TrackBar1 = new TTrackBar(box);
    TrackBar1->setObjectName(QStringLiteral("TrackBar1"));
    setRange(TrackBar1, parameterField(&Set2PrinterRecord::contrast));
    TrackBar1->setGeometry(kTrackBarLeft, 38, kTrackBarWidth, kTrackBarHeight);

    makeLabel(box, "", QStringLiteral("Максимальная скорость печати"),
              {kLabelLeft, 70, kFullWidth, 16});
    TrackBar2 = new TTrackBar(box);
    TrackBar2->setObjectName(QStringLiteral("TrackBar2"));
    setRange(TrackBar2, parameterField(&Set2PrinterRecord::maxPrintSpeed));
    TrackBar2->setGeometry(kTrackBarLeft, 88, kTrackBarWidth, kTrackBarHeight);
    Label41 = new QLabel(box);
    Label41->setObjectName(QStringLiteral("Label41"));
    Label41->setGeometry(kTrackBarLeft, 116, kLabel41Width, 16);

    constexpr int kChecksTop = 140;
    CheckBox6 = makeRowCheckBox(box, "CheckBox6", QStringLiteral("Автоматический перевод строки"),
                                kChecksTop);
    CheckBox4 = makeRowCheckBox(box, "CheckBox4",
                                QStringLiteral("Передача сообщения при включении питания"),
                                kChecksTop + kCheckBoxPitch);
    CheckBox4->setEnabled(false); // shown and sent, not editable
    CheckBox5 =
        makeRowCheckBox(box, "CheckBox5", QStringLiteral("Включение/выключение автообрезчика"),
                        kChecksTop + 2 * kCheckBoxPitch);
    CheckBox7 =
        makeRowCheckBox(box, "CheckBox7", QStringLiteral("Не использовать предзагрузку в буфер"),
                        kChecksTop + 3 * kCheckBoxPitch);
    CheckBox8 =
        makeRowCheckBox(box, "CheckBox8", QStringLiteral("Отключить датчик близкого конца бумаги"),
                        kChecksTop + 4 * kCheckBoxPitch);
}

void TSettingsPages::buildPrinterPage2(QGroupBox* box) {
    CheckBox9 =
        makeRowCheckBox(box, "CheckBox9", QStringLiteral("Включение/выключение BUZZERa"), 24);
    RadioGroup1 = new TRadioGroup(
        QStringLiteral("Выбор канала"),
        {QStringLiteral("Канал денежного ящика 0"), QStringLiteral("Канал денежного ящика 1")},
        box);
    RadioGroup1->setObjectName(QStringLiteral("RadioGroup1"));
    RadioGroup1->setGeometry(kLabelLeft, 54, kFullWidth, 64);
}

void TSettingsPages::buildConnectionPage(QGroupBox* box) {
    // The two inner groups are the window's if it made them already, else made here.
    GroupBox10 = box->findChild<QGroupBox*>(QStringLiteral("GroupBox10"));
    if (!GroupBox10) {
        GroupBox10 = new QGroupBox(QStringLiteral("RS-232"), box);
        GroupBox10->setObjectName(QStringLiteral("GroupBox10"));
    }
    GroupBox10->setGeometry(4, 16, 313, 84);
    GroupBox11 = box->findChild<QGroupBox*>(QStringLiteral("GroupBox11"));
    if (!GroupBox11) {
        GroupBox11 = new QGroupBox(QStringLiteral("Ethernet"), box);
        GroupBox11->setObjectName(QStringLiteral("GroupBox11"));
    }
    GroupBox11->setGeometry(4, 104, 313, 150);
    buildSerialGroup(GroupBox10);
    buildEthernetGroup(GroupBox11);
}

void TSettingsPages::buildSerialGroup(QGroupBox* box) {
    // Two rows of two columns: speed and data bits, flow control and parity. The labels take
    // two lines where one is too short ("Управление потоком:"), in the line height of the
    // tallest fonts a desktop substitutes for Arial.
    constexpr int kTop1 = 20;
    constexpr int kTop2 = 52;
    constexpr int kLabelHeight = 32;
    constexpr int kLabelTop = (kControlHeight - kLabelHeight) / 2;
    constexpr QRect kLeftLabel(8, kLabelTop, 74, kLabelHeight);
    constexpr QRect kLeftList(84, 0, 80, kControlHeight);
    constexpr QRect kRightLabel(172, kLabelTop, 62, kLabelHeight);
    constexpr QRect kRightList(238, 0, 66, kControlHeight);
    auto label = [box](const QString& text, const QRect& geometry) {
        makeLabel(box, "", text, geometry)->setWordWrap(true);
    };
    label(QStringLiteral("Скорость:"), kLeftLabel.translated(0, kTop1));
    ComboBox14 =
        makeCombo(box, "ComboBox14", choiceItems(parameterField(&Set2PrinterRecord::speedCode)),
                  kLeftList.translated(0, kTop1));
    label(QStringLiteral("Управление потоком:"), kLeftLabel.translated(0, kTop2));
    ComboBox17 =
        makeCombo(box, "ComboBox17", choiceItems(parameterField(&Set2PrinterRecord::flowControl)),
                  kLeftList.translated(0, kTop2));
    label(QStringLiteral("Данные:"), kRightLabel.translated(0, kTop1));
    ComboBox15 = makeCombo(box, "ComboBox15", {"8 bits"}, kRightList.translated(0, kTop1));
    label(QStringLiteral("Четность:"), kRightLabel.translated(0, kTop2));
    ComboBox16 = makeCombo(box, "ComboBox16", {"None"}, kRightList.translated(0, kTop2));
    // The printer's data format is fixed at 8 bits, no parity: shown, never changed.
    ComboBox15->setEnabled(false);
    ComboBox16->setEnabled(false);
}

void TSettingsPages::buildEthernetGroup(QGroupBox* box) {
    const QString dot = QStringLiteral(".");
    const auto mac = addressRow(box, 20, QStringLiteral("MAC-адрес:"),
                                {"Edit10", "Edit24", "Edit25", "Edit26", "Edit27", "Edit28"},
                                kMacFieldWidth, kMacFieldMaxLength, QStringLiteral("-"));
    Edit10 = mac[0], Edit24 = mac[1], Edit25 = mac[2], Edit26 = mac[3], Edit27 = mac[4],
    Edit28 = mac[5];
    const auto ip =
        addressRow(box, 46, QStringLiteral("IP-адрес:"), {"Edit11", "Edit12", "Edit13", "Edit14"},
                   kOctetFieldWidth, kAddressFieldMaxLength, dot);
    Edit11 = ip[0], Edit12 = ip[1], Edit13 = ip[2], Edit14 = ip[3];
    Edit23 = addressRow(box, 72, QStringLiteral("Порт:"), {"Edit23"}, 50, kAddressFieldMaxLength,
                        dot)[0];
    const auto gateway =
        addressRow(box, 98, QStringLiteral("Шлюз:"), {"Edit15", "Edit16", "Edit17", "Edit18"},
                   kOctetFieldWidth, kAddressFieldMaxLength, dot);
    Edit15 = gateway[0], Edit16 = gateway[1], Edit17 = gateway[2], Edit18 = gateway[3];
    const auto mask =
        addressRow(box, 124, QStringLiteral("Маска:"), {"Edit22", "Edit21", "Edit19", "Edit20"},
                   kOctetFieldWidth, kAddressFieldMaxLength, dot);
    Edit22 = mask[0], Edit21 = mask[1], Edit19 = mask[2], Edit20 = mask[3];

    for (auto* field : {Edit11, Edit12, Edit13, Edit14, Edit23, Edit15, Edit16, Edit17, Edit18,
                        Edit22, Edit21, Edit19, Edit20})
        acceptOnly(field, QStringLiteral("[0-9]*"));
    // The key filter (Edit10KeyPress) keeps typing to hexadecimal digits; the validator keeps
    // anything else out of the MAC fields by the mouse's paste or drop as well.
    for (QLineEdit* field : macEdits())
        acceptOnly(field, QStringLiteral("[0-9A-Fa-f]*"));
    // The maker's prefix 4B 52 56 is fixed: shown, never edited, always written as such.
    for (auto* prefix : {Edit10, Edit24, Edit25})
        prefix->setReadOnly(true);
}

void TSettingsPages::connectBehaviour() {
    connect(TrackBar1, &QSlider::valueChanged, this, [this] { TrackBar1Change(); });
    connect(TrackBar2, &QSlider::valueChanged, this, [this] { TrackBar2Change(); });
    // activated: the user's choice only; a speed shown from a record recomputes the cap itself.
    connect(ComboBox14, &QComboBox::activated, this, [this] { ComboBox14Change(); });
    for (QLineEdit* edit : macEdits())
        edit->installEventFilter(this);
}

std::array<QLineEdit*, kMacLength> TSettingsPages::macEdits() const {
    return {Edit10, Edit24, Edit25, Edit26, Edit27, Edit28};
}

// ---- showing records ----------------------------------------------------------------------------

bool TSettingsPages::ShowSet1(const RecordBytes& record) {
    const Set1Record values = decodeSet1Record(record);
    showSet1Values(values);
    return values.userDefined;
}

void TSettingsPages::showSet1Values(const Set1Record& values) {
    showNumber(Edit7, values.characterSpacing);
    showChoice(ComboBox12, values, &Set1Record::font);
    showChoice(ComboBox7, values, &Set1Record::characterHeight);
    showChoice(ComboBox8, values, &Set1Record::characterWidth);
    showSwitch(CheckBox1, values.bold);
    showSwitch(CheckBox2, values.underline);
    showSwitch(CheckBox3, values.reverse);
    showNumber(Edit6, values.lineSpacing);
    showChoice(ComboBox9, values, &Set1Record::alignment);
    showNumber(Edit1, values.leftMargin);
    showNumber(Edit2, values.printAreaWidth);
    showChoice(ComboBox13, values, &Set1Record::upsideDown);
    showWhole(Edit3, decodeTabList(values.tabPositions));
    showChoice(ComboBox10, values, &Set1Record::hriPosition);
    showChoice(ComboBox11, values, &Set1Record::hriFont);
    showNumber(Edit4, values.barcodeHeight);
    showNumber(Edit5, values.barcodeModuleWidth);
    heldSet1_ = {values, set1FromControls()};
}

bool TSettingsPages::ShowSet2Printer(const RecordBytes& record) {
    const Set2PrinterRecord values = decodeSet2PrinterRecord(record);
    showPrinterValues(values);
    if (values.userDefined)
        return true;
    // A factory block: the speed cap stays as it is, Label41 follows the reset position, and
    // the Ethernet fields show the factory values until the network block arrives.
    TrackBar2Change();
    showNetworkValues(set2NetworkDefaults());
    return false;
}

void TSettingsPages::showPrinterValues(const Set2PrinterRecord& values) {
    showChoice(ComboBox14, values, &Set2PrinterRecord::speedCode);
    showChoice(ComboBox17, values, &Set2PrinterRecord::flowControl);
    TrackBar1->SetPosition(positionFromField(values.contrast));
    showSwitch(CheckBox6, values.autoLineFeed);
    showSwitch(CheckBox4, values.powerOnMessage);
    showSwitch(CheckBox5, values.autoCutter);
    if (values.userDefined)
        ComboBox14Change(); // the cap follows the speed just shown
    // A speed above the cap shows (and is written back) as the cap.
    TrackBar2->SetPosition(std::min(positionFromField(values.maxPrintSpeed), TrackBar2->Max()));
    TrackBar2->SetSelEnd(TrackBar2->Position());
    showSwitch(CheckBox7, values.noPreload);
    const BuzzerSetting buzzer = decodeBuzzer(values.buzzer);
    CheckBox9->setChecked(buzzer.on);
    RadioGroup1->SetItemIndex(buzzer.channel);
    showSwitch(CheckBox8, values.paperNearEndOff);
    // A speed above the cap is held as the cap: the printer cannot print faster than its line
    // delivers data.
    Set2PrinterRecord held = values;
    held.maxPrintSpeed = std::min(values.maxPrintSpeed, std::uint32_t(TrackBar2->Max()));
    heldPrinter_ = {held, printerFromControls()};
}

void TSettingsPages::ShowSet2Network(const RecordBytes& record) {
    showNetworkValues(decodeSet2NetworkRecord(record));
}

void TSettingsPages::showNetworkValues(const Set2NetworkRecord& values) {
    const auto mac = macEdits();
    for (std::size_t i = 0; i < kMacLength; ++i)
        showWhole(mac[i], macByteText(values.mac[i]));
    showAddress({Edit11, Edit12, Edit13, Edit14}, values.ipAddress);
    showWhole(Edit23, QString::number(values.port));
    showAddress({Edit15, Edit16, Edit17, Edit18}, values.gateway);
    showAddress({Edit22, Edit21, Edit19, Edit20}, values.subnetMask);
}

// ---- live behaviour -----------------------------------------------------------------------------

void TSettingsPages::TrackBar1Change() {
    TrackBar1->SetSelEnd(TrackBar1->Position());
}

void TSettingsPages::TrackBar2Change() {
    TrackBar2->SetSelEnd(TrackBar2->Position());
    Label41->setText(QString::number(speedFigure(TrackBar2->Position())));
    // The figure travels along under the track bar. With a one-position range (the cap of 18 at
    // 1200 and 600 bit/s) there is nothing to divide by: it stays at the track bar's left. It is
    // kept inside the page, where the slower speeds' narrow ranges would push it past the edge.
    const int range = TrackBar2->Max() - TrackBar2->Min();
    int left = TrackBar2->x();
    if (range > 0)
        left = int(kLabel41Travel / range * TrackBar2->Position() + TrackBar2->x());
    const QWidget* page = Label41->parentWidget();
    const int rightmost = page->width() - Label41->width() - kPageRightMargin;
    Label41->move(std::clamp(left, 0, std::max(0, rightmost)), Label41->y());
    qCDebug(lcSettings) << "print speed" << TrackBar2->Position() << "figure" << Label41->text();
}

void TSettingsPages::ComboBox14Change() {
    const bool ethernet = connectionInterface_ && connectionInterface_() == LinkKind::Tcp;
    // The track bar keeps its position within the new range (and says so if it moves).
    const std::uint32_t speedCode =
        chosenCode(ComboBox14, parameterField(&Set2PrinterRecord::speedCode));
    TrackBar2->SetMax(ethernet ? kPrintSpeedMax : printSpeedCap(speedCode));
}

int TSettingsPages::speedFigure(int position) {
    // position * 1.76 rounded half up, in integers; 176 * p never ends in 50, so no tie occurs.
    const long long scaled = static_cast<long long>(position) * 176;
    return int(scaled >= 0 ? (scaled + 50) / 100 : -((-scaled + 50) / 100));
}

QChar TSettingsPages::Edit10KeyPress(QChar key) {
    const char16_t c = key.unicode();
    const bool hex =
        (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
    return hex ? key : QChar(0);
}

bool TSettingsPages::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress)
        return QObject::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    // A paste would bring in characters no key press could: it is refused like its control
    // character. Keys that make no character (arrows, Home, Delete) edit as usual.
    if (key->matches(QKeySequence::Paste))
        return true;
    if (key->text().isEmpty() || key->key() == Qt::Key_Delete)
        return false;
    return Edit10KeyPress(key->text().front()).isNull();
}

// ---- reading the controls -----------------------------------------------------------------------

std::array<Set1RangeCheck, 6> TSettingsPages::set1Checks() const {
    // In record order; the tab list comes between the print width and the barcode height.
    return {{
        {Edit7, &Set1Record::characterSpacing, kFontPageNode, text::kSpacingRangeId},
        {Edit6, &Set1Record::lineSpacing, kTextPositionPageNode, text::kPositionRangeId},
        {Edit1, &Set1Record::leftMargin, kTextPositionPageNode, text::kPositionRangeId},
        {Edit2, &Set1Record::printAreaWidth, kTextPositionPageNode, text::kPrintWidthRangeId},
        {Edit4, &Set1Record::barcodeHeight, kBarcodePageNode, text::kBarcodeHeightRangeId},
        {Edit5, &Set1Record::barcodeModuleWidth, kBarcodePageNode, text::kModuleWidthRangeId},
    }};
}

void TSettingsPages::takeSet1Choices(Set1Record& values) const {
    takeChoice(values, &Set1Record::font, ComboBox12);
    takeChoice(values, &Set1Record::characterHeight, ComboBox7);
    takeChoice(values, &Set1Record::characterWidth, ComboBox8);
    values.bold = switchValue(CheckBox1);
    values.underline = switchValue(CheckBox2);
    values.reverse = switchValue(CheckBox3);
    takeChoice(values, &Set1Record::alignment, ComboBox9);
    takeChoice(values, &Set1Record::upsideDown, ComboBox13);
    takeChoice(values, &Set1Record::hriPosition, ComboBox10);
    takeChoice(values, &Set1Record::hriFont, ComboBox11);
}

Set1Record TSettingsPages::set1FromControls() const {
    Set1Record values;
    takeSet1Choices(values);
    for (const Set1RangeCheck& check : set1Checks())
        values.*check.field = numberOf(check.edit);
    // Only called on a text shown from tab bytes, which always converts.
    values.tabPositions = encodeTabList(Edit3->text());
    return values;
}

Set1Collect TSettingsPages::collectSet1() const {
    Set1Record values;
    takeSet1Choices(values);
    const std::array<Set1RangeCheck, 6> checks = set1Checks();
    if (auto failure = runChecks({checks[0], checks[1], checks[2], checks[3]}, values))
        return *failure;
    values.tabPositions = encodeTabList(Edit3->text()); // may raise EConvertError
    if (auto failure = runChecks({checks[4], checks[5]}, values))
        return *failure;
    keepWhatWasNotChanged(values, heldSet1_.shown, heldSet1_.held);
    if (values.tabPositions == heldSet1_.shown.tabPositions)
        values.tabPositions = heldSet1_.held.tabPositions;
    return encodeSet1Record(values);
}

Set2PrinterRecord TSettingsPages::printerFromControls() const {
    Set2PrinterRecord printer;
    takeChoice(printer, &Set2PrinterRecord::speedCode, ComboBox14);
    takeChoice(printer, &Set2PrinterRecord::flowControl, ComboBox17);
    printer.contrast = std::uint32_t(TrackBar1->Position());
    printer.autoLineFeed = switchValue(CheckBox6);
    printer.powerOnMessage = switchValue(CheckBox4);
    printer.autoCutter = switchValue(CheckBox5);
    printer.maxPrintSpeed = std::uint32_t(TrackBar2->Position());
    printer.noPreload = switchValue(CheckBox7);
    printer.buzzer = encodeBuzzer(CheckBox9->isChecked(), RadioGroup1->ItemIndex());
    printer.paperNearEndOff = switchValue(CheckBox8);
    return printer;
}

Set2Records TSettingsPages::collectSet2() const {
    Set2PrinterRecord printer = printerFromControls();
    keepWhatWasNotChanged(printer, heldPrinter_.shown, heldPrinter_.held);

    Set2NetworkRecord network = set2NetworkDefaults(); // MAC prefix; the rest from the fields
    network.mac[3] = macByteFromText(Edit26->text());
    network.mac[4] = macByteFromText(Edit27->text());
    network.mac[5] = macByteFromText(Edit28->text());
    network.ipAddress = addressFromFields({Edit11, Edit12, Edit13, Edit14});
    network.subnetMask = addressFromFields({Edit22, Edit21, Edit19, Edit20});
    network.gateway = addressFromFields({Edit15, Edit16, Edit17, Edit18});
    network.port = portFromText(Edit23->text());
    return {encodeSet2PrinterRecord(printer), encodeSet2NetworkRecord(network)};
}
