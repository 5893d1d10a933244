#pragma once
// krvctl info, get, set and factory end to end, as the test_ctl_* programs of these commands run
// them: each command runs in this process exactly as the program runs it (its arguments through
// the command-line grammar, its output on text streams) against the emulator on a
// pseudo-terminal and on a TCP port of 127.0.0.1. What counts is what the emulator received and
// holds afterwards, and the exit status a script would see. Each program keeps the journal of
// the printer queues it pauses in a folder of its own (QueueJournalHome) and clears the
// interrupt before each case.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <arpa/inet.h>
#include <csignal>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "EmulatorSupport.h"
#include "LineHold.h"
#include "LoopbackPorts.h"
#include "PrivateCupsd.h"
#include "QueueJournalHome.h"
#include "TalkingDevice.h"
#include "ctl/Commands.h"
#include "ctl/Interrupts.h"
#include "ctl/PrinterDriver.h"
#include "ctl/PrinterReading.h"
#include "ctl/Profile.h"
#include "printer/Records.h"
#include "sim/Sim.h"
#include "zcomm/Zcomm.h"

using namespace krvctl;

enum class Link { serial, tcp };
Q_DECLARE_METATYPE(Link)

// GS ( E 02 00 05: every store and factory restore of a parameter set starts so.
inline const QByteArray kStoreCommandHead = QByteArray::fromHex("1d2845020005");

inline krvsim::Faults silentAfterFirstCommand() {
    krvsim::Faults faults;
    faults.silenceAfterCommands = 0;
    return faults;
}

// Each reply leaves well within the reply countdown, but late enough that an exchange of
// several requests runs for seconds.
inline krvsim::Faults repliesLate() {
    krvsim::Faults faults;
    faults.replyDelayMs = 600;
    return faults;
}

// The emulator on one link, and the TARGET that names it.
struct Printer {
    explicit Printer(Link kind, krvsim::Faults faults = {}) : link(kind) {
        krvsim::SimOptions options;
        options.serial = link == Link::serial;
        // A host that reconnects at the wrong speed after a speed change is not understood.
        options.checkLineSpeed = true;
        options.tcp = link == Link::tcp;
        options.tcpPort = 0;
        options.bootPort = 0;
        options.faults = faults;
        sim = std::make_unique<krvsim::Emulator>(options);
        started = startEmulator(*sim);
    }

    // The TARGET at the link values the printer runs with now.
    QString target() const {
        if (link == Link::tcp)
            return QStringLiteral("tcp:%1:%2")
                .arg(QString::fromStdString(sim->TcpHost()))
                .arg(sim->TcpPort());
        const int speed = QString::fromLatin1(kSpeedItems[sim->State().speedCode - 1]).toInt();
        return QStringLiteral("serial:%1@%2")
            .arg(QString::fromStdString(sim->SlavePath()))
            .arg(speed);
    }

    QByteArray received() const {
        return bytesOf(
            sim->Received(link == Link::serial ? krvsim::LinkKind::Serial : krvsim::LinkKind::Tcp));
    }
    bool receivedStore() const { return received().contains(kStoreCommandHead); }

    ProfileSets held() const {
        const krvsim::PrinterState state = sim->State();
        PrinterReading reading;
        reading.set1 = state.set1;
        reading.set2Printer = state.set2Printer;
        reading.set2Network = state.set2Network;
        return profileSetsOf(reading);
    }

    Link link;
    std::unique_ptr<krvsim::Emulator> sim;
    bool started = false;
};

struct Result {
    int status = -1;
    QString out;
    QString err;
};

// One command line, run as krvctl runs it.
inline Result runCommand(const QStringList& arguments) {
    Result result;
    const CommandLineParse parse = parseCommandLine(arguments);
    if (const UsageError* error = std::get_if<UsageError>(&parse)) {
        result.err = usageErrorText(*error);
        result.status = kExitBadInput;
        return result;
    }
    const CommandLine& line = std::get<CommandLine>(parse);
    QTextStream out(&result.out);
    QTextStream err(&result.err);
    Console console{out, err};
    switch (line.command.value_or(krvctl::Command::Ports)) {
    case krvctl::Command::Info:
        result.status = runInfo(line, console);
        break;
    case krvctl::Command::Get:
        result.status = runGet(line, console);
        break;
    case krvctl::Command::Set:
        result.status = runSet(line, console);
        break;
    case krvctl::Command::Factory:
        result.status = runFactory(line, console);
        break;
    case krvctl::Command::Ports:
    case krvctl::Command::Flash:
    case krvctl::Command::Scan:
        break;
    }
    out.flush();
    err.flush();
    return result;
}

// One row for each link.
inline void addLinkRows() {
    QTest::addColumn<Link>("link");
    QTest::newRow("serial") << Link::serial;
    QTest::newRow("tcp") << Link::tcp;
}

// One row for each parameter set: its name and a profile that changes one of its values.
inline void addSetRows() {
    QTest::addColumn<QString>("set");
    QTest::addColumn<QString>("profile");
    QTest::newRow("set1") << "set1"
                          << "[set1]\nprint_width = 512\n";
    QTest::newRow("set2") << "set2"
                          << "[set2.printer]\ncontrast = 60\n";
}

inline QJsonObject jsonOf(const Result& result) {
    return QJsonDocument::fromJson(result.out.toUtf8()).object();
}

inline QString writeTextFile(const QTemporaryDir& dir, const QString& name, const QString& text) {
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) != text.toUtf8().size())
        qWarning("cannot write %s", qPrintable(path));
    return path;
}

// Another host stores `record` as set 1 over the printer's TCP port (while krvctl talks to it
// over its serial one).
inline bool storeSet1OverTcp(quint16 port, const RecordBytes& record) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto command = writeSet1Command(record);
    const bool sent =
        fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, command.data(), command.size(), MSG_NOSIGNAL) == ssize_t(command.size());
    if (fd >= 0)
        ::close(fd);
    return sent;
}

// The emulator on a pseudo-terminal whose records come from a state file.
struct PrinterWithRecords {
    explicit PrinterWithRecords(const krvsim::StoredRecords& records) {
        krvsim::SimOptions options;
        options.serial = true;
        options.checkLineSpeed = true;
        if (!holdRecords(options, dir, records))
            return;
        sim = std::make_unique<krvsim::Emulator>(options);
        started = startEmulator(*sim);
    }
    QString target() const {
        return QStringLiteral("serial:%1@115200").arg(QString::fromStdString(sim->SlavePath()));
    }
    QTemporaryDir dir;
    std::unique_ptr<krvsim::Emulator> sim;
    bool started = false;
};

inline QStringList stringsOf(const QJsonValue& value) {
    QStringList strings;
    for (const QJsonValue item : value.toArray())
        strings << item.toString();
    return strings;
}

inline QStringList fieldsOf(const QJsonValue& differences) {
    QStringList fields;
    for (const QJsonValue difference : differences.toArray())
        fields << difference.toObject()["field"].toString();
    return fields;
}
