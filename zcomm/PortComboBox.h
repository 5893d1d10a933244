#pragma once
// TPortComboBox: the drop-down list of serial ports in krvconfig and krvload-com (the list itself
// is zcomm/PortList.h). Items show the bare name ("ttyUSB0"); a USB adapter's description and
// serial number are the item's tooltip; the device path ("/dev/ttyUSB0") is the item's data.
//
// A name wider than the box (a udev link such as /dev/serial/by-id/usb-FTDI_…-if00-port0) is
// shown elided in the middle, so that both the adapter's make and its serial number and port stay
// in view; the box's tooltip is the selected port's whole device path. The names themselves stay
// whole (currentText() is the name), and the list that drops down is as wide as its longest name.

#include <QComboBox>
#include <QStringList>

// A drop-down list of the serial ports that reads the system's list again each time it opens.
// Ports added with AddPort() stay in it across those re-reads. Re-reading keeps the selection
// when the selected port is still there (and, in an editable box, the text the user typed).
class TPortComboBox : public QComboBox {
    Q_OBJECT
public:
    enum class Entry {
        ListOnly, // a port is chosen from the list
        Typed,    // the user may also type a name (an editable box)
    };
    explicit TPortComboBox(QWidget* parent = nullptr, Entry entry = Entry::ListOnly);

    // Adds the device at path (such as /dev/pts/3 or a link outside /dev) and selects it.
    void AddPort(const QString& path);
    // The device path of the selected item; "" when nothing is selected.
    QString SelectedPath() const;
    // The text the box shows: its current text, elided in the middle to the box's width (a
    // typed box shows it whole while the user types in it).
    QString ShownText() const;

    void showPopup() override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void showSelectedPathAsToolTip();

    QStringList addedPaths_;
    friend void FillPortList(QComboBox* box);
};

// Fills a port list from the system's list (plus, in a TPortComboBox, the ports added to it).
// A list filled for the first time selects its first item, when it has one.
void FillPortList(QComboBox* box);
