#pragma once
// TSettingsPages: the controls of the six settings pages and their live behaviour.
//
// The main window owns the page group boxes; TSettingsPages fills them:
//   GroupBox4  "Параметры шрифта"          set 1: Edit7, ComboBox12, ComboBox7, ComboBox8,
//                                           CheckBox1..3
//   GroupBox5  "Позиционирование текста"   set 1: Edit6, ComboBox9, Edit1, Edit2, ComboBox13, Edit3
//   GroupBox6  "Параметры штрих-кода"      set 1: ComboBox10, ComboBox11, Edit4, Edit5
//   GroupBox2  "Настройки принтера-1"      set 2: TrackBar1, TrackBar2 with Label41, CheckBox6,
//                                           CheckBox4 (disabled), CheckBox5, CheckBox7, CheckBox8
//   GroupBox3  "Настройки принтера-2"      set 2: CheckBox9, RadioGroup1
//   GroupBox7  "Параметры соединения"      set 2: GroupBox10 (RS-232: ComboBox14, ComboBox17,
//                                           disabled ComboBox15, ComboBox16) and GroupBox11
//                                           (Ethernet: MAC Edit10, Edit24..Edit28; IP
//                                           Edit11..Edit14; port Edit23; gateway Edit15..Edit18;
//                                           mask Edit22, Edit21, Edit19, Edit20 left to right)
// Every control carries its name as objectName and is reachable through the public pointer of
// the same name. The group boxes are expected at their page size (321 x 265); the controls are
// placed absolutely inside them. The window's stored values are shown from the start.
//
// Live behaviour, connected here (all on the GUI thread):
//   TrackBar1 moved            -> TrackBar1Change: SelEnd follows the position
//   TrackBar2 moved            -> TrackBar2Change: SelEnd, Label41's speed figure and place
//   ComboBox14 chosen by user  -> ComboBox14Change: TrackBar2's upper end follows the RS-232
//                                 speed (125 over Ethernet)
//   key in a MAC field         -> Edit10KeyPress: only 0-9, A-F, a-f are entered
//
// What the window's step routines and "Применить" handlers call:
//   ShowSet1 / ShowSet2Printer / ShowSet2Network   a received record into the controls
//   collectSet1 / collectSet2                      the controls into records, with the checks

#include <QObject>
#include <QString>
#include <array>
#include <functional>
#include <optional>
#include <variant>

#include "configurator/settings/Controls.h"
#include "printer/Records.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;

// The page group boxes the window hands over.
struct SettingsPageBoxes {
    QGroupBox* GroupBox2 = nullptr; // "Настройки принтера-1"
    QGroupBox* GroupBox3 = nullptr; // "Настройки принтера-2"
    QGroupBox* GroupBox4 = nullptr; // "Параметры шрифта"
    QGroupBox* GroupBox5 = nullptr; // "Позиционирование текста"
    QGroupBox* GroupBox6 = nullptr; // "Параметры штрих-кода"
    QGroupBox* GroupBox7 = nullptr; // "Параметры соединения"
};

// Why "Применить" of set 1 stopped: show the tree node's page, then an error box with
// LoadStr(stringId), then give edit the focus. Nothing is to be sent.
struct Set1Failure {
    int nodeIndex = 0;         // page tree node: 3 font, 4 text positioning, 5 barcode
    int stringId = 0;          // 133..137, the range the value must lie in
    QLineEdit* edit = nullptr; // the field that failed
};

struct Set1RangeCheck;

// Either the record to store or the failure to report.
using Set1Collect = std::variant<RecordBytes, Set1Failure>;

class TSettingsPages : public QObject {
    Q_OBJECT
public:
    // Page tree nodes (top to bottom) of the set-1 pages, for a failed check.
    static constexpr int kFontPageNode = 3;
    static constexpr int kTextPositionPageNode = 4;
    static constexpr int kBarcodePageNode = 5;

    // connectionInterface gives the link chosen on the connection page (RS-232 or Ethernet).
    // It is asked each time ComboBox14Change runs.
    TSettingsPages(const SettingsPageBoxes& boxes, std::function<LinkKind()> connectionInterface,
                   QObject* parent = nullptr);

    // ---- showing received records ------------------------------------------------------------
    // The record decoded into the set-1 controls; a factory set (origin not 1) shows the fixed
    // factory values. Returns whether the set is user-defined, for row 4 of the service grid
    // ("пользовательский" 132 when true, "по-умолчанию" 131 when false).
    bool ShowSet1(const RecordBytes& record);
    // The printer block into its controls, the speed cap following the speed shown. A factory
    // block shows the factory values, also in the Ethernet fields, and leaves the cap alone.
    // Returns whether the block is user-defined, for row 5 of the service grid.
    bool ShowSet2Printer(const RecordBytes& record);
    // The network block into the Ethernet fields, as received.
    void ShowSet2Network(const RecordBytes& record);

    // ---- live behaviour (connected to the controls; callable directly) ------------------------
    void TrackBar1Change();
    void TrackBar2Change();
    void ComboBox14Change();
    // Label41's figure for a print speed position: position * 1.76 rounded (18 -> 32, 100 -> 176).
    static int speedFigure(int position);
    // The MAC fields' key filter: the key character itself when it is a hexadecimal digit,
    // else the null character (not entered). Control characters, Backspace among them, are
    // discarded too; keys that make no character (arrows, Delete) never reach it.
    static QChar Edit10KeyPress(QChar key);

    // ---- reading the controls for "Применить" ----------------------------------------------
    // Both read a field the user left as it was shown as the printer had it, though the control
    // could not show that value as it is: a switch field of 5, a contrast of 0 or 150, buzzer
    // bits no control stands for, a print speed under TrackBar2's range, a code no list item
    // stands for, tab positions after a 0. A print speed above the cap is the exception: it goes
    // back as the cap, the printer cannot print faster than its line delivers data.
    //
    // Set 1 with its range checks, in record order; the first failing check is returned. A tab
    // list piece that is no integer raises EConvertError (after the checks of Edit7, Edit6,
    // Edit1 and Edit2, before those of Edit4 and Edit5).
    Set1Collect collectSet1() const;
    // Both set-2 blocks. No range checks: out-of-range octets and MAC bytes keep their low
    // 8 bits, the port goes as typed. A text that is no integer raises EConvertError, in the
    // order MAC Edit26..Edit28, IP, mask, gateway, port.
    Set2Records collectSet2() const;

    // ---- the controls -----------------------------------------------------------------------
    // "Параметры шрифта"
    QLineEdit* Edit7 = nullptr;      // character spacing 0..255
    QComboBox* ComboBox12 = nullptr; // font
    QComboBox* ComboBox7 = nullptr;  // character height
    QComboBox* ComboBox8 = nullptr;  // character width
    QCheckBox* CheckBox1 = nullptr;  // bold
    QCheckBox* CheckBox2 = nullptr;  // underline
    QCheckBox* CheckBox3 = nullptr;  // reverse
    // "Позиционирование текста"
    QLineEdit* Edit6 = nullptr;      // line spacing 0..65535
    QComboBox* ComboBox9 = nullptr;  // alignment
    QLineEdit* Edit1 = nullptr;      // left margin 0..65535
    QLineEdit* Edit2 = nullptr;      // print-area width 0..576
    QComboBox* ComboBox13 = nullptr; // upside-down printing
    QLineEdit* Edit3 = nullptr;      // tab positions
    // "Параметры штрих-кода"
    QComboBox* ComboBox10 = nullptr; // HRI position
    QComboBox* ComboBox11 = nullptr; // HRI font
    QLineEdit* Edit4 = nullptr;      // barcode height 1..255
    QLineEdit* Edit5 = nullptr;      // module width 1..5
    // "Настройки принтера-1"
    TTrackBar* TrackBar1 = nullptr; // print contrast 1..100
    TTrackBar* TrackBar2 = nullptr; // maximum print speed 18..cap
    QLabel* Label41 = nullptr;      // the speed figure under TrackBar2
    QCheckBox* CheckBox6 = nullptr; // automatic line feed
    QCheckBox* CheckBox4 = nullptr; // message at power-on (disabled)
    QCheckBox* CheckBox5 = nullptr; // automatic cutter
    QCheckBox* CheckBox7 = nullptr; // no preloading of the buffer
    QCheckBox* CheckBox8 = nullptr; // paper near-end sensor off
    // "Настройки принтера-2"
    QCheckBox* CheckBox9 = nullptr;     // buzzer on
    TRadioGroup* RadioGroup1 = nullptr; // buzzer channel
    // "Параметры соединения"
    QGroupBox* GroupBox10 = nullptr; // RS-232
    QComboBox* ComboBox14 = nullptr; // speed
    QComboBox* ComboBox17 = nullptr; // flow control
    QComboBox* ComboBox15 = nullptr; // data bits (disabled, not in the record)
    QComboBox* ComboBox16 = nullptr; // parity (disabled, not in the record)
    QGroupBox* GroupBox11 = nullptr; // Ethernet
    QLineEdit* Edit10 = nullptr;     // MAC byte 0 (read-only)
    QLineEdit* Edit24 = nullptr;     // MAC byte 1 (read-only)
    QLineEdit* Edit25 = nullptr;     // MAC byte 2 (read-only)
    QLineEdit* Edit26 = nullptr;     // MAC byte 3
    QLineEdit* Edit27 = nullptr;     // MAC byte 4
    QLineEdit* Edit28 = nullptr;     // MAC byte 5
    QLineEdit* Edit11 = nullptr;     // IP address, a.b.c.d left to right
    QLineEdit* Edit12 = nullptr;
    QLineEdit* Edit13 = nullptr;
    QLineEdit* Edit14 = nullptr;
    QLineEdit* Edit23 = nullptr; // TCP port
    QLineEdit* Edit15 = nullptr; // gateway, left to right
    QLineEdit* Edit16 = nullptr;
    QLineEdit* Edit17 = nullptr;
    QLineEdit* Edit18 = nullptr;
    QLineEdit* Edit22 = nullptr; // subnet mask, left to right: Edit22, Edit21, Edit19, Edit20
    QLineEdit* Edit21 = nullptr;
    QLineEdit* Edit19 = nullptr;
    QLineEdit* Edit20 = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildFontPage(QGroupBox* box);
    void buildTextPositionPage(QGroupBox* box);
    void buildBarcodePage(QGroupBox* box);
    void buildPrinterPage1(QGroupBox* box);
    void buildPrinterPage2(QGroupBox* box);
    void buildConnectionPage(QGroupBox* box);
    void buildSerialGroup(QGroupBox* box);
    void buildEthernetGroup(QGroupBox* box);
    void connectBehaviour();

    void showSet1Values(const Set1Record& values);
    void showPrinterValues(const Set2PrinterRecord& values);
    void showNetworkValues(const Set2NetworkRecord& values);

    std::array<QLineEdit*, kMacLength> macEdits() const;

    // The set-1 edits with their range checks, in record order.
    std::array<Set1RangeCheck, 6> set1Checks() const;
    void takeSet1Choices(Set1Record& values) const;
    // What the controls hold now, without checks (a text that is no number reads as 0).
    Set1Record set1FromControls() const;
    Set2PrinterRecord printerFromControls() const;

    // The values last shown (held) and what the controls gave back right then (shown): a field
    // whose control still gives what it gave then goes back as held.
    template <typename Values> struct Held {
        Values held;
        Values shown;
    };
    Held<Set1Record> heldSet1_;
    Held<Set2PrinterRecord> heldPrinter_;

    std::function<LinkKind()> connectionInterface_;
};
