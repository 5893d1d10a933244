#pragma once
// TForm1 of krvload-com: programs a firmware image into the printer over a serial port.
//
// The user picks the port (ComboBox1, filled once at start-up) and the image file; "Загрузить"
// loads the image, opens the port at 115200 8N1 without flow control, shows the wait box and
// sends the boot request. The bootloader's replies arrive through ZComm1's data notification
// and are collected in the reply buffer until four bytes are held; each is evaluated by the
// flashing procedure (BootProtocol.h), whose block frames go out byte by byte, each frame
// within its wire time plus 2 s. Every end closes the port: an error reply or a lost frame
// before its message, success after it.

#include <QByteArray>

#include "loader/LoaderWindow.h"

class QComboBox;
class QLabel;
class TZComm;

namespace loadcom {

class TForm1 : public TLoaderWindow {
public:
    static constexpr int kReplyBufferBytes = 1024;
    static constexpr int kLineSpeed = 115200;

    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    QLabel* Label1 = nullptr;
    QComboBox* ComboBox1 = nullptr; // the serial ports
    QLabel* Label2 = nullptr;
    TZComm* ZComm1 = nullptr;

    // Fills the port list (once, at start-up) and selects its first entry.
    void FormCreate();
    // Start: load the image, open the port, wait box, boot request.
    void SpeedButton2Click() override;
    // Bytes from the printer: read, collect, evaluate.
    void ZComm1DataAvailable();

    // The port name "Загрузить" uses: the selected entry's text, "" when the box's text
    // selects no entry.
    QString SelectedPortName() const;

private:
    void setUpSerialPort();
    bool sendFrame(const QByteArray& frame) override;
    void releaseLink() override;

    char replyBuffer_[kReplyBufferBytes] = {};
    int replyLength_ = 0;
};

} // namespace loadcom
