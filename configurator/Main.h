#pragma once
// TForm1, the configurator's main window: a tree of eight pages on the left, the selected page
// beside it, the apply panel under the six settings pages and the connect button under the tree.
//
// The window is a face over the printer session (session/PrinterSession.h), which holds the
// link, the exchange sequencer and its timers: a button calls the session, a session event
// fills the grid and the pages, sets the connect button and shows the boxes. Everything runs on
// the GUI thread.
//
// The window is split over several files by concern:
//   Main.cpp          start-up, layout of the window, page navigation, the service grid
//   ConnectionPage.cpp  the connection page and the connect button
//   Connection.cpp    the connection toggle and what the window shows of the link
//   ParameterSets.cpp parameter sets 1 and 2: show, apply, factory reset, the new link values
//   PersistedSettings  the connection choices kept in krvconfig.INI between runs

#include <QIcon>
#include <QWidget>
#include <array>
#include <memory>
#include <optional>
#include <string>

#include "configurator/settings/SettingsPages.h"
#include "printer/LinkKind.h"
#include "session/PrinterSession.h"

class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QTableWidget;
class QToolButton;
class QTreeWidget;

class TForm1 : public QWidget {
    Q_OBJECT
public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // ---- page tree and pages ----------------------------------------------------------------
    static constexpr int kPageCount = 8;
    static constexpr int kServicePageNode = 7;

    void FormCreate();
    // The window's close handler: lets the serial port go (its printer queues resume) and saves
    // the connection choices beside the program (krvconfig.INI).
    void FormClose();
    void TreeView1Click();
    void ShowSelectedPage();
    void ShowPage(int nodeIndex);
    void EnablePages();
    void DisablePages();

    // ---- the connection page and the link ---------------------------------------------------
    // The items of the interface selector ComboBox1. SelectedLinkKind() is the one place that
    // turns the selector into a link kind; nothing past the connection page reads its index.
    static constexpr int kSerialInterface = 0;
    static constexpr int kEthernetInterface = 1;

    // The link a connect opened (the session's): the user may switch the selector, the speed or
    // the port while connected (to look, or to prepare the next connect) without moving the
    // traffic or stranding the port that is held.
    std::optional<PrinterSession::OpenLink> LinkInUse() const { return Session->LinkInUse(); }
    // The interface chosen on the connection page; none while the selector has no selection.
    std::optional<LinkKind> SelectedLinkKind() const;

    void FillPortList();
    void ComboBox1Change();
    void HeaderControl1SectionClick();
    // Closes the open link, whatever the selector shows now; with none open, opens the link the
    // page selects and reads everything. (The reconnect after a set-2 change is the session's:
    // the window shows its values on the page as it tries them.)
    void ToggleConnection();
    // Lets a serial port in use go (its printer queues resumed), with the exchange on it.
    void ReleaseSerialPort();
    // The device path of the port chosen in ComboBox2 ("/dev/" + the name shown).
    QString SerialDevicePath() const;
    // A printer-queue arbitration object exists: a serial port is held.
    bool SerialPortHeld() const { return Session->SerialPortHeld(); }

    // ---- the printer session and the transport it talks through ----------------------------
    PrinterSession* Session = nullptr;
    // The open link is up: the serial port is open, or the TCP connection counts as connected
    // (which it does while its connect is still pending).
    bool TransportIsOpen() const { return Session->IsOpen(); }

    // ---- identification and status (the service page) --------------------------------------
    void SpeedButton2Click();

    // ---- parameter sets 1 and 2 (the six settings pages) -------------------------------------
    void SpeedButton3Click();
    void SpeedButton4Click();
    void SpeedButton5Click();
    void SpeedButton6Click();

    // ---- controls; each carries its own name as objectName, and the code speaks of it by that
    // name (ComboBox1 is the interface selector wherever it appears) ----------------------------
    QTreeWidget* TreeView1 = nullptr;
    QComboBox* ComboBox1 = nullptr; // interface: RS-232, Ethernet
    QComboBox* ComboBox2 = nullptr; // serial port
    QComboBox* ComboBox3 = nullptr; // line speed
    QComboBox* ComboBox4 = nullptr; // data bits (display only)
    QComboBox* ComboBox5 = nullptr; // parity (display only)
    QComboBox* ComboBox6 = nullptr; // flow control
    QLineEdit* Edit8 = nullptr;     // printer's IP address or host name
    QLineEdit* Edit9 = nullptr;     // printer's TCP port
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* Label5 = nullptr;
    QLabel* Label6 = nullptr;
    QLabel* Label39 = nullptr;
    QLabel* Label40 = nullptr;
    std::array<QIcon, 2> ImageList1; // not connected, connected
    QGroupBox* GroupBox1 = nullptr;  // connection
    QGroupBox* GroupBox2 = nullptr;  // printer settings 1 (parameter set 2)
    QGroupBox* GroupBox3 = nullptr;  // printer settings 2 (parameter set 2)
    QGroupBox* GroupBox4 = nullptr;  // font (parameter set 1)
    QGroupBox* GroupBox5 = nullptr;  // text positioning (parameter set 1)
    QGroupBox* GroupBox6 = nullptr;  // barcode (parameter set 1)
    QGroupBox* GroupBox7 = nullptr;  // connection parameters (parameter set 2)
    QGroupBox* GroupBox8 = nullptr;  // service information
    QFrame* Panel2 = nullptr;        // apply panel
    QLabel* Label24 = nullptr;
    QLabel* Label25 = nullptr;
    QToolButton* SpeedButton3 = nullptr;
    QToolButton* SpeedButton4 = nullptr;
    QToolButton* SpeedButton5 = nullptr;
    QToolButton* SpeedButton6 = nullptr;
    QFrame* Panel4 = nullptr;
    QToolButton* HeaderControl1 = nullptr; // the connect button
    QTableWidget* StringGrid1 = nullptr;
    QToolButton* SpeedButton2 = nullptr;
    TSettingsPages* Pages = nullptr; // the controls of the six settings pages

    // The cell text of the service grid (column, row).
    QString GridCell(int column, int row) const;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildWindow();
    void centreOnScreen();
    struct ConnectionControls connectionControls() const;
    void buildTree();
    void buildPages();
    void buildApplyPanel();
    void buildServicePage();
    QGroupBox* pageForNumber(int pageNumber) const;
    void setPagesEnabled(bool enabled);

    void buildConnectionPage();
    void buildConnectButton();
    void showConnectButton(bool connected);
    void setUpSession();
    void openSerialLink();
    std::optional<FlowControl> flowControlChoice() const;
    void closeLink();
    void showQueuesNote(bool shown);
    void showLinkDown();
    void showCannotConnect(const QString& cause);
    void showLinkLost();
    void showReconnectFailed(const QString& cause, const PrinterSession::SerialLink& serial,
                             const PrinterSession::TcpLink& tcp);
    void showWriteFailed(PrinterSession::ParameterSet set);

    void setUpParameterSets();
    void showIdentification(PrinterSession::IdentificationField field, const QString& text);
    void showStatus(PrinterSession::StatusRequest request, quint8 status);
    void showSet1(const RecordBytes& record);
    void showOrigin(int row, bool userDefined);
    void showNewLinkValues(const PrinterSession::SerialLink& serial,
                           const PrinterSession::TcpLink& tcp);

    void setGridCell(int column, int row, const QString& text);

    // Rows of the service grid.
    static constexpr int kSet1GridRow = 4;
    static constexpr int kSet2GridRow = 5;
    quint32 StatusRow = 1; // the next status line lands in row StatusRow + 7
};
