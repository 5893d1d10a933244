#pragma once
// NetnsBed: a small network of network namespaces for the tests that need a real one: routes,
// a bridge, ARP, lost packets. Built by the test, taken down with it; it needs root.
//
//   host ── eth0 10.31.1.1/24 ─── bridge ─┬─ printer 0: eth0 10.31.1.10/24 (+ spare 10.31.1.60)
//      │                                  ├─ printer 1: eth0 10.31.1.11/24
//      │                                  └─ ...        each with krvsim on ADDRESS:62002 and its
//      │                                                bootloader on UDP ADDRESS:62000
//      └── eth1 10.31.2.1/24 ─── far 10.31.2.2: the route to 10.32.0.0/16, whose packets it drops
//                                 without a word (a network of silent addresses)
//
// The programs under test run in the host namespace (runOnHost, prepareOnHost); nftables there
// loses packets on eth0 at a given rate and can drop the first SYN of every connect. The host
// has no route out of the bed: no packet reaches any address outside it.
//
// Clean-up: every namespace is held by a process of its own (`sleep infinity` in a new network
// namespace), and every emulator runs in one; each of these dies with the test, however the test
// ends (PR_SET_PDEATHSIG), and with its holder the namespace and everything in it goes: links,
// bridge, routes, rules. Nothing is made in the test's own namespace. The bed's files live in
// /tmp/krv-netns-bed-PID; a bed that starts removes the folders (and any holder still alive, found
// by the marker in its environment) of earlier runs whose process is gone.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

#include "ProgramRun.h"

namespace krvtest {

class NetnsBed {
public:
    // The printers' network, the host's address on it, the silent network behind `far`.
    static constexpr const char* kHostAddress = "10.31.1.1";
    static constexpr const char* kSilentNetwork = "10.32.0.0/16";
    static constexpr int kFirstPrinterHost = 10;               // printer i is 10.31.1.(10 + i)
    static constexpr const char* kSpareAddress = "10.31.1.60"; // printer 0's second address

    // Why the bed cannot be built here (not root, a tool missing), or empty when it can.
    static QString whyUnavailable();

    // `printers` emulators, each started with `simArguments` after its --tcp ADDRESS:62002.
    explicit NetnsBed(int printers, QStringList simArguments = {});
    ~NetnsBed();
    NetnsBed(const NetnsBed&) = delete;
    NetnsBed& operator=(const NetnsBed&) = delete;

    // Builds the namespaces and starts the emulators; false with `error` saying what failed.
    bool start(QString& error);

    int printerCount() const { return printerCount_; }
    static QString printerAddress(int index);
    // The emulator's serial number ("3131000" and its index) and the file its flashed blocks go to.
    static QString serialNumberOf(int index);
    QString firmwareOut(int index) const;
    // A folder of the bed's own for the test's files.
    const QString& folder() const { return folder_; }

    // A process that will start in the host namespace (and die with the test).
    void prepareOnHost(QProcess& process) const;
    Run runOnHost(const QString& program, const QStringList& arguments, int deadlineMs) const;

    // The host's rules for eth0: `lossPercent` of the packets each way dropped at random, and
    // with `dropFirstSyn` the first SYN of every connect (its retransmission passes).
    bool setFaults(int lossPercent, bool dropFirstSyn, QString& error);

private:
    struct Namespace;
    Namespace* makeNamespace(const QString& name, QString& error);
    bool runIn(const Namespace& ns, const QString& program, const QStringList& arguments,
               const QByteArray& input, QString& error) const;
    bool ipBatch(const Namespace& ns, const QStringList& commands, QString& error) const;
    bool startEmulator(int index, QString& error);
    static void removeLeftovers();

    int printerCount_;
    QStringList simArguments_;
    QString folder_;
    std::vector<std::unique_ptr<Namespace>> namespaces_;
    Namespace* host_ = nullptr;
    Namespace* bridge_ = nullptr;
    Namespace* far_ = nullptr;
    std::vector<Namespace*> printers_;
    std::vector<std::unique_ptr<QProcess>> emulators_;
};

} // namespace krvtest
