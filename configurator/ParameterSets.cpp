// Parameter sets 1 and 2 on the six settings pages: showing what the session read, the apply and
// factory buttons, and the new link values after a set-2 change. The writes, their pauses and
// the reconnect are the session's.

#include <QComboBox>
#include <QLineEdit>
#include <QToolButton>
#include <QWidget>

#include "configurator/Main.h"
#include "configurator/settings/SettingsPages.h"
#include "printer/StringTable.h"
#include "toolkit/core/Guard.h"
#include "toolkit/core/Messages.h"

void TForm1::setUpParameterSets() {
    SettingsPageBoxes boxes;
    boxes.GroupBox2 = GroupBox2;
    boxes.GroupBox3 = GroupBox3;
    boxes.GroupBox4 = GroupBox4;
    boxes.GroupBox5 = GroupBox5;
    boxes.GroupBox6 = GroupBox6;
    boxes.GroupBox7 = GroupBox7;
    Pages = new TSettingsPages(
        boxes, [this] { return SelectedLinkKind().value_or(LinkKind::Serial); }, this);

    connect(SpeedButton3, &QToolButton::clicked, this, Guarded([this] { SpeedButton3Click(); }));
    connect(SpeedButton4, &QToolButton::clicked, this, Guarded([this] { SpeedButton4Click(); }));
    connect(SpeedButton5, &QToolButton::clicked, this, Guarded([this] { SpeedButton5Click(); }));
    connect(SpeedButton6, &QToolButton::clicked, this, Guarded([this] { SpeedButton6Click(); }));
}

void TForm1::showOrigin(int row, bool userDefined) {
    setGridCell(1, row, LoadStr(userDefined ? text::kUserDefinedText : text::kFactoryText));
}

// ---- parameter set 1 ---------------------------------------------------------------------------

// The pages are enabled when the read that fills them has ended (OnReadDone), not as soon as set
// 1 is in: an apply before set 2 arrived would write what the pages still hold of the previous
// printer.
void TForm1::showSet1(const RecordBytes& record) {
    showOrigin(kSet1GridRow, Pages->ShowSet1(record));
}

void TForm1::SpeedButton3Click() {
    const Set1Collect collected = Pages->collectSet1();
    if (const Set1Failure* failure = std::get_if<Set1Failure>(&collected)) {
        ShowPage(failure->nodeIndex);
        ShowErrorBox(LoadStr(failure->stringId));
        failure->edit->setFocus();
        return;
    }
    DisablePages();
    Session->WriteSet1(std::get<RecordBytes>(collected));
}

void TForm1::SpeedButton4Click() {
    DisablePages();
    Session->FactorySet1();
}

// ---- parameter set 2 ---------------------------------------------------------------------------

void TForm1::SpeedButton5Click() {
    const Set2Records records = Pages->collectSet2(); // a field that is no number ends it here
    DisablePages();
    Session->WriteSet2(records);
}

void TForm1::SpeedButton6Click() {
    DisablePages();
    Session->FactorySet2();
}

// A block of the write did not leave whole: nothing more was sent, the session has let the link
// go. Part of the block may have reached the printer, which then takes the next bytes it gets as
// the rest of the record: the user learns what to do before the set is applied again.
void TForm1::showWriteFailed(PrinterSession::ParameterSet set) {
    const int number = set == PrinterSession::ParameterSet::set1 ? 1 : 2;
    showLinkDown();
    ShowMessage(LoadStr(text::kSetCutOffText).arg(number),
                QStringLiteral("the line was held off past the write's limit: nothing more was "
                               "sent"));
}

namespace {

void selectText(QComboBox* list, const QString& text) {
    const int index = list->findText(text);
    if (index >= 0)
        list->setCurrentIndex(index);
}

} // namespace

void TForm1::showNewLinkValues(const PrinterSession::SerialLink& serial,
                               const PrinterSession::TcpLink& tcp) {
    selectText(ComboBox3, QString::number(serial.lineSpeed));
    selectText(ComboBox6, QString::fromLatin1(flowControlItem(serial.flow)));
    Edit8->setText(tcp.host);
    Edit9->setText(tcp.port);
}
