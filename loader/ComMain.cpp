#include "loader/ComMain.h"

#include <QComboBox>
#include <QLabel>

#include "toolkit/core/Guard.h"
#include "toolkit/core/Messages.h"
#include "zcomm/PortComboBox.h"
#include "zcomm/PortList.h"

using namespace krvload;

namespace loadcom {

TForm1::TForm1(QWidget* parent)
    : TLoaderWindow(QStringLiteral("KRV-310 Loader (RS-232)"), QSize(358, 129), parent) {
    Label1 = new QLabel(QStringLiteral("Порт:"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(8, 8, 36, 13); // "Порт:" whole in a desktop's wider fonts

    // Read again each time it opens; a name may be typed in too.
    ComboBox1 = new TPortComboBox(this, TPortComboBox::Entry::Typed);
    ComboBox1->setObjectName(QStringLiteral("ComboBox1"));
    ComboBox1->setGeometry(8, 27, 180, 21); // wider: a udev link shows its make and serial
    ComboBox1->setInsertPolicy(QComboBox::NoInsert);
    ComboBox1->setMaxVisibleItems(12);

    Label2 = new QLabel(
        QStringLiteral("Параметры интерфейса: скорость  - 115200, 8 bits data, четность - none"),
        this);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setGeometry(193, 8, 158, 40);
    Label2->setWordWrap(true);

    link_ = new TSerialFlashLink;
    useLink(link_);
    RunGuarded([this] { FormCreate(); });
}

TForm1::~TForm1() = default;

void TForm1::FormCreate() {
    session_->Cancel();
    FillPortList(ComboBox1);
}

QString TForm1::SelectedPortName() const {
    const QString text = ComboBox1->currentText();
    // The box is editable, so its text may belong to no entry. The whole text must match with its
    // case: "com3" typed against an entry "COM3" gives "".
    return ComboBox1->findText(text, Qt::MatchFixedString | Qt::MatchCaseSensitive) >= 0
               ? text
               : QString();
}

void TForm1::SpeedButton2Click() {
    std::optional<TFirmwareImage> image = readImageForStart();
    if (!image)
        return;
    // "Загрузить" again while a procedure runs: that one ends here (its port closed), and only
    // then does the new image take its place and the port chosen now open.
    useLoadedImage(std::move(*image));
    link_->SetDevice(SerialDevicePath(SelectedPortName()).toLocal8Bit());
    if (!session_->OpenLink().ok()) {
        ApplicationMessageBox(kCannotOpenConnectionText, kErrorCaption);
        return;
    }
    beginProcedure();
}

} // namespace loadcom
