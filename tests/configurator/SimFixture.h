#pragma once
// The printer emulator on a pseudo-terminal, offered under /dev so that the configurator's
// port list shows it, and the steps a user takes to connect to it.

#include <QComboBox>
#include <QGroupBox>
#include <QTest>
#include <QToolButton>
#include <memory>
#include <unistd.h>

#include "configurator/Main.h"
#include "sim/Sim.h"

// A /dev/tty* name of our own for a pseudo-terminal, so that the port list shows it.
inline QString uniqueLinkName() {
    static int counter = 0;
    return QStringLiteral("ttyKRVt%1x%2").arg(getpid()).arg(++counter);
}

// The emulator on a pseudo-terminal, offered as /dev/<name>.
struct SimOnPty {
    explicit SimOnPty(krvsim::Faults faults = {}) : name(uniqueLinkName()) {
        krvsim::SimOptions options;
        options.serial = true;
        options.serialLink = ("/dev/" + name).toStdString();
        options.faults = faults;
        if (qEnvironmentVariableIsSet("KRV_SIM_LOG"))
            options.onLog = [](const std::string& line) { qDebug("sim: %s", line.c_str()); };
        sim = std::make_unique<krvsim::Emulator>(options);
        std::string error;
        started = sim->Start(error);
        if (!started)
            qWarning("emulator did not start: %s", error.c_str());
    }
    QByteArray received() const {
        const krvsim::Bytes bytes = sim->Received(krvsim::LinkKind::Serial);
        return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
    }
    QString name;
    std::unique_ptr<krvsim::Emulator> sim;
    bool started = false;
};

inline void selectPort(TForm1& form, const QString& name) {
    form.FillPortList();
    form.ComboBox2->setCurrentIndex(form.ComboBox2->findText(name));
}

inline bool connectTo(TForm1& form, const QString& name) {
    selectPort(form, name);
    if (form.ComboBox2->currentText() != name)
        return false;
    QTest::mouseClick(form.HeaderControl1, Qt::LeftButton);
    return true;
}

inline bool waitForReadDone(TForm1& form) {
    return QTest::qWaitFor([&] { return form.Exchange().Idle() && form.GroupBox8->isEnabled(); }, 10000);
}


inline QByteArray bytesOf(const krvsim::Record& record) {
    return QByteArray(reinterpret_cast<const char*>(record.data()), qsizetype(record.size()));
}
