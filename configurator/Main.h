#pragma once
// TForm1, the configurator's main window: a tree of eight pages on the left, the selected page
// beside it, the apply panel under the six settings pages and the connect button under the tree.
//
// All program logic runs on the GUI thread in the window's handlers: button clicks, timer ticks
// and the data notifications of the serial component. The exchange with the printer is scripted
// in step tables run by the exchange sequencer (Sequencer.h); the step routines below turn
// replies into what the pages show.
//
// The window is split over several files by concern:
//   Main.cpp          start-up, layout of the window, page navigation
//   Exchange.cpp      step tables and the step routines of identification and status
//   ConnectionPage.cpp  the connection page and the connect button
//   Connection.cpp    the connection toggle, the serial link, the reaction to a silent printer
//   TcpLink.cpp       the TCP link
//   ParameterSets.cpp parameter sets 1 and 2: read, show, write, factory reset, reconnect
//   PersistedSettings  the connection choices kept in krvconfig.INI between runs

#include <QIcon>
#include <QWidget>
#include <array>
#include <memory>
#include <optional>
#include <string>

#include "configurator/LinkKind.h"
#include "configurator/Sequencer.h"
#include "configurator/settings/SettingsPages.h"
#include "toolkit/core/Timer.h"

class CPortsPrinters;
class TZComm;
class TZSocket;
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

    using StepRoutine = void (TForm1::*)();
    using Sequencer = ExchangeSequencer<TForm1>;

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
    enum class ToggleMode { user, after_change };

    // The link a connect opened, as it was chosen at that moment. Writes, the open check and the
    // lost-link path follow it, not the page: the user may switch the selector, the speed or the
    // port while connected (to look, or to prepare the next connect) without moving the traffic
    // or stranding the port that is held. Set when the port opens or the TCP connect starts;
    // cleared when the link is released, lost or its connect fails.
    struct OpenLink {
        LinkKind kind = LinkKind::Serial;
        int lineSpeed = 0;        // bit/s of the serial line; 0 over TCP
        bool ctsFlow = false;     // RTS/CTS handshake on the serial line
        bool xonXoffFlow = false; // Xon/Xoff both ways on the serial line
    };
    const std::optional<OpenLink>& LinkInUse() const { return openLink_; }
    // The interface chosen on the connection page; none while the selector has no selection.
    std::optional<LinkKind> SelectedLinkKind() const;

    void FillPortList();
    void ComboBox1Change();
    void HeaderControl1SectionClick();
    // Closes the open link, whatever the selector shows now; with none open, opens the link the
    // page selects. after_change (the reconnect after a set-2 change) keeps the flow control of
    // the last user connect and reads identification, status and set 2 only.
    void ToggleConnection(ToggleMode mode);
    void ReleaseSerialPort();
    void ZComm1DataAvailable();
    void ZSocket1Connect();
    void ZSocket1Error();
    void ZSocket1Timeout();
    void ZSocket1DataAvailable();
    // The device path of the port chosen in ComboBox2 ("/dev/" + the name shown).
    QString SerialDevicePath() const;
    // A printer-queue arbitration object exists: a serial port is held.
    bool SerialPortHeld() const;

    // ---- the exchange sequencer and the transport it talks through -------------------------
    Sequencer& Exchange() { return sequencer_; }
    void SendToPrinter(const quint8* bytes, int length) { sequencer_.SendToPrinter(bytes, length); }
    void WriteToLink(const quint8* bytes, int length);
    // The open link is up: the serial port is open, or the TCP connection counts as connected
    // (which it does while its connect is still pending).
    bool TransportIsOpen() const;
    // The printer stopped answering: the open link is let go (a serial port with its printer
    // queues resumed), every exchange timer stops, and "Принтер не отвечает!!!!" is shown.
    void LinkLost();

    // ---- identification and status (the service page) --------------------------------------
    void ReadDone();
    void SpeedButton2Click();

    // ---- request steps --------------------------------------------------------------------
    // Every read request is one pair of steps of a step table: Ask<R> advances and sends the
    // request's command, so the answer goes to the next entry; Take<R> waits until the reply is
    // complete by the request's reply rule, hands it to the request's handler, clears it and
    // runs the next step. The requests (command, reply rule, handler) are one table in
    // Exchange.cpp.
    enum class Request {
        model,
        maker,
        firmware,
        serial_number,
        drawer,
        offline,
        paper,
        set1,
        set2_printer,
        set2_network
    };
    template <Request R> void Ask();
    template <Request R> void Take();
    // The handlers the request table names: a complete reply in, the grid or pages updated.
    template <int Row> void ShowIdentificationReply(const quint8* reply, quint32 length);
    template <auto Decode> void ShowStatusReply(const quint8* reply, quint32 length);
    void ShowSet1Reply(const quint8* reply, quint32 length);
    void ShowSet2PrinterReply(const quint8* reply, quint32 length);
    void ShowSet2NetworkReply(const quint8* reply, quint32 length);

    // ---- parameter sets 1 and 2 (the six settings pages) -------------------------------------
    void WriteSet1();
    void FactorySet1();
    void SpeedButton3Click();
    void SpeedButton4Click();
    void Timer3Timer();
    void WriteSet2Printer();
    void DropDuringBlockPause();
    void WriteSet2Network();
    void FactorySet2();
    void AwaitRestart();
    void SpeedButton5Click();
    void SpeedButton6Click();
    void Timer4Timer();
    void Timer2Timer();
    void ApplyConnectionChange();

    // The step tables: ordered step routines, ending with an empty entry.
    using StepTable = Sequencer::StepTable;
    static const StepTable ReadAllSteps;
    static const StepTable ReadSet1Steps;
    static const StepTable ReadSet2Steps;
    static const StepTable ReadInfoSteps;
    static const StepTable WriteSet1Steps;
    static const StepTable WriteSet2Steps;
    static const StepTable FactorySet1Steps;
    static const StepTable FactorySet2Steps;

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
    TZComm* ZComm1 = nullptr;
    TZSocket* ZSocket1 = nullptr;
    QGroupBox* GroupBox1 = nullptr; // connection
    QGroupBox* GroupBox2 = nullptr; // printer settings 1 (parameter set 2)
    QGroupBox* GroupBox3 = nullptr; // printer settings 2 (parameter set 2)
    QGroupBox* GroupBox4 = nullptr; // font (parameter set 1)
    QGroupBox* GroupBox5 = nullptr; // text positioning (parameter set 1)
    QGroupBox* GroupBox6 = nullptr; // barcode (parameter set 1)
    QGroupBox* GroupBox7 = nullptr; // connection parameters (parameter set 2)
    QGroupBox* GroupBox8 = nullptr; // service information
    QFrame* Panel2 = nullptr;       // apply panel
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
    // The exchange's timers. Timer1 is the reply countdown (Sequencer.h). The other three are
    // pauses the printer needs after a write:
    //   Timer3  1 s after set 1 was stored or reset, re-reads set 1 (the printer stores it first).
    //   Timer4  1 s between the two blocks of a set-2 write (the printer stores the first block).
    //   Timer2  after set 2 was stored or reset the printer restarts with its new connection
    //           values: about 7 s after its 1B 42 answer (plus the command's time on a slow line
    //           until that answer), Timer2 toggles the connection with the values the pages hold,
    //           so a link still open is closed and a closed one reopens on the new speed/address.
    // Disconnecting in any way (the button, a lost link, closing the window) stops all four:
    // nothing may write, show a box or reopen the port (pausing its printer queues) afterwards.
    TTimer* Timer1 = nullptr;
    TTimer* Timer2 = nullptr;
    TTimer* Timer3 = nullptr;
    TTimer* Timer4 = nullptr;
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
    void setUpSerialComponent();
    void setUpSocketComponent();
    void openSerialLink(ToggleMode mode);
    void applyFlowControlChoice();
    void restorePrinterQueues();
    void toggleTcpConnection(ToggleMode mode);
    void closeTcpLink();
    void closeFailedSocket();
    bool tcpConnected() const;
    void writeTcp(const quint8* bytes, int length);
    void releaseOpenLink();
    void stopExchange();
    void traceChunk(const quint8* chunk, int n) const;

    void setUpParameterSets();
    template <std::size_t N> void send(const std::array<quint8, N>& command);
    static RecordBytes recordOfReply(const quint8* reply);
    void showOrigin(int row, bool userDefined);
    void armSet1Reread();
    void armReconnectPause(int ms);
    // The link kind and serial line speed in use: the open link's, or with no link open the
    // connection page's choice (what the next connect would use).
    LinkKind linkKindInUse() const;
    int lineSpeedInUse() const;
    void showNewLinkValues(const Set2PrinterRecord& printer, const Set2NetworkRecord& network);

    void setGridCell(int column, int row, const QString& text);

    TTimer timer1_;
    TTimer timer2_;
    TTimer timer3_;
    TTimer timer4_;
    Sequencer sequencer_;
    RecordBytes Set1Record_{};  // filled by an apply, read by the following send
    Set2Records Set2Records_{}; // set 2 as last read or written: the link values after a change
    quint32 StatusRow = 1;
    std::unique_ptr<CPortsPrinters> portsPrinters_; // exists exactly while a serial port is held
    std::string detachedPort_;                      // the port name its queues were paused for
    bool reconnectAfterChange_ = false; // the pending TCP connect follows a set-2 change
    std::optional<OpenLink> openLink_;  // the link a connect opened, until released
};
