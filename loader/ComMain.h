#pragma once
// TForm1 of krvload-com: programs a firmware image into the printer over a serial port.
//
// The user picks the port (ComboBox1, filled once at start-up) and the image file; "Загрузить"
// loads the image, opens the port (115200 8N1, no flow control: SerialFlashLink.h), shows the
// wait box and lets the flashing session send the boot request. The session evaluates the
// bootloader's replies; every end closes the port: an error reply or a lost frame before its
// message, success after it.

#include <QByteArray>

#include "flash/SerialFlashLink.h"
#include "loader/LoaderWindow.h"

class QComboBox;
class QLabel;

namespace loadcom {

class TForm1 : public TLoaderWindow {
public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    QLabel* Label1 = nullptr;
    QComboBox* ComboBox1 = nullptr; // the serial ports
    QLabel* Label2 = nullptr;

    // Fills the port list (once, at start-up) and selects its first entry.
    void FormCreate();
    // Start: load the image, open the port, wait box, boot request.
    void SpeedButton2Click() override;

    // The port name "Загрузить" uses: the selected entry's text, "" when the box's text
    // selects no entry.
    QString SelectedPortName() const;

private:
    krvload::TSerialFlashLink* link_ = nullptr;
};

} // namespace loadcom
