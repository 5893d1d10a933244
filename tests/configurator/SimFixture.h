#pragma once
// The printer emulator on a pseudo-terminal and the steps a user takes to connect to it. As root
// the emulator's port is offered under /dev so that the configurator's port list shows it;
// without root the pseudo-terminal is picked by its own name ("pts/N"), which the connection
// page turns into the same device path (/dev/pts/N) as it would for a listed port.

#include <QComboBox>
#include <QGroupBox>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <unistd.h>

#include "DeviceLinks.h"
#include "EmulatorSupport.h"
#include "configurator/Main.h"
#include "sim/Sim.h"

// Links under /dev need root; without it a pseudo-terminal is given by its own path.
inline bool canOfferUnderDev() {
    return geteuid() == 0;
}

// The name a pseudo-terminal's device path has in the port list: the path without "/dev/".
inline QString portNameOf(const QByteArray& devicePath) {
    return QString::fromLocal8Bit(devicePath).remove(0, int(qstrlen("/dev/")));
}

// The emulator on a pseudo-terminal, offered as /dev/<name> (as root) or named by its own
// device path (pts/N) otherwise.
struct SimOnPty {
    explicit SimOnPty(krvsim::Faults faults = {})
        : name(canOfferUnderDev() ? uniqueLinkName() : QString()) {
        krvsim::SimOptions options;
        options.serial = true;
        if (!name.isEmpty())
            options.serialLink = ("/dev/" + name).toStdString();
        options.faults = faults;
        if (qEnvironmentVariableIsSet("KRV_SIM_LOG"))
            options.onLog = [](const std::string& line) { qDebug("sim: %s", line.c_str()); };
        sim = std::make_unique<krvsim::Emulator>(options);
        started = startEmulator(*sim);
        if (started && name.isEmpty())
            name = portNameOf(QByteArray::fromStdString(sim->SlavePath()));
    }
    QByteArray received() const { return bytesOf(sim->Received(krvsim::LinkKind::Serial)); }
    QString name;
    std::unique_ptr<krvsim::Emulator> sim;
    bool started = false;
};

// The emulator on a pseudo-terminal, chosen in the port list by its own name ("pts/N"): no
// link under /dev is needed, so the tests that use it run without root. Its records come from a
// state file when given.
struct PrinterOnPty {
    explicit PrinterOnPty(krvsim::Faults faults = {},
                          std::optional<krvsim::StoredRecords> records = std::nullopt) {
        krvsim::SimOptions options;
        options.serial = true;
        options.faults = faults;
        if (records && !holdRecords(options, dir, *records))
            return;
        sim = std::make_unique<krvsim::Emulator>(options);
        started = startEmulator(*sim);
        name = portNameOf(QByteArray::fromStdString(sim->SlavePath()));
    }
    QByteArray received() const { return bytesOf(sim->Received(krvsim::LinkKind::Serial)); }
    QTemporaryDir dir;
    QString name;
    std::unique_ptr<krvsim::Emulator> sim;
    bool started = false;
};

// Selects the port by name; a pseudo-terminal given by its own path (pts/N), which the port list
// does not show, is added to the list first.
inline void selectPort(TForm1& form, const QString& name) {
    form.FillPortList();
    if (form.ComboBox2->findText(name) < 0 && name.startsWith(QLatin1String("pts/")))
        form.ComboBox2->addItem(name);
    form.ComboBox2->setCurrentIndex(form.ComboBox2->findText(name));
}

// Another program writes `bytes` on the serial port `name` (under /dev): the printer's answer
// comes back on the line to whoever reads it, the window among them, unasked.
inline bool writeFromAnotherProgram(const QString& name, const QByteArray& bytes) {
    const int fd = ::open(("/dev/" + name).toLocal8Bit().constData(), O_WRONLY | O_NOCTTY);
    if (fd < 0)
        return false;
    const bool whole = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    ::close(fd);
    return whole;
}

inline bool connectTo(TForm1& form, const QString& name) {
    selectPort(form, name);
    if (form.ComboBox2->currentText() != name)
        return false;
    QTest::mouseClick(form.HeaderControl1, Qt::LeftButton);
    return true;
}

inline bool waitForReadDone(TForm1& form) {
    return QTest::qWaitFor(
        [&] { return !form.Session->ExchangeRunning() && form.GroupBox8->isEnabled(); }, 10000);
}
