#pragma once
// What a printer session tells, recorded in order, for the tests that drive the session without
// a window: every handler of the session is set, so a test reads counts, the last values and the
// records as they arrived.

#include <QByteArray>
#include <QStringList>

#include <algorithm>
#include <map>
#include <vector>

#include "session/PrinterSession.h"
#include "sim/Printer.h"

// The emulator's record as the session's record type.
inline RecordBytes recordOf(const krvsim::Record& record) {
    RecordBytes bytes;
    std::copy(record.begin(), record.end(), bytes.begin());
    return bytes;
}

// A record as the bytes that go on the line.
inline QByteArray asBytes(const RecordBytes& record) {
    return QByteArray(reinterpret_cast<const char*>(record.data()), qsizetype(record.size()));
}

struct SessionEvents {
    using Field = PrinterSession::IdentificationField;
    using Status = PrinterSession::StatusRequest;

    explicit SessionEvents(PrinterSession& session) {
        session.OnIdentification = [this](Field field, const QString& text) {
            texts[field] = text;
        };
        session.OnStatus = [this](Status request, quint8 status) { statuses[request] = status; };
        session.OnSet1 = [this](const RecordBytes& record) { set1.push_back(record); };
        session.OnSet2Printer = [this](const RecordBytes& record) {
            set2Printer.push_back(record);
        };
        session.OnSet2Network = [this](const RecordBytes& record) {
            set2Network.push_back(record);
        };
        session.OnReadDone = [this] { ++readsDone; };
        session.OnLinkOpened = [this] { ++linksOpened; };
        session.OnConnectFailed = [this](const LinkFailure& failure) {
            connectFailures.push_back(failure);
        };
        session.OnLinkLost = [this](const LinkFailure& failure) {
            lostFailures.push_back(failure);
            ++linksLost;
        };
        session.OnReconnecting = [this](const PrinterSession::SerialLink& serial,
                                        const PrinterSession::TcpLink& tcp) {
            reconnectSerial = serial;
            reconnectTcp = tcp;
            ++reconnects;
        };
        session.OnReconnectFailed = [this](const LinkFailure& failure,
                                           const PrinterSession::SerialLink& serial,
                                           const PrinterSession::TcpLink& tcp) {
            reconnectFailures.push_back(failure);
            failedSerial = serial;
            failedTcp = tcp;
        };
        session.OnWriteDone = [this](PrinterSession::ParameterSet set) {
            writesDone.push_back(set);
        };
        session.OnWriteFailed = [this](PrinterSession::ParameterSet set,
                                       const LinkFailure& failure) {
            writesFailed.push_back(set);
            writeFailures.push_back(failure);
        };
        session.OnReconnectPending = [this] { ++reconnectsPending; };
        session.OnReconnectCancelled = [this] { ++reconnectsCancelled; };
    }
    std::map<Field, QString> texts;
    std::map<Status, quint8> statuses;
    std::vector<RecordBytes> set1;
    std::vector<RecordBytes> set2Printer;
    std::vector<RecordBytes> set2Network;
    int readsDone = 0;
    int linksOpened = 0;
    std::vector<LinkFailure> connectFailures;
    int linksLost = 0;
    std::vector<LinkFailure> lostFailures; // why each link was lost
    int reconnects = 0;                    // the last one's link values below
    PrinterSession::SerialLink reconnectSerial;
    PrinterSession::TcpLink reconnectTcp;
    std::vector<LinkFailure> reconnectFailures; // the last one's link values below
    PrinterSession::SerialLink failedSerial;
    PrinterSession::TcpLink failedTcp;
    std::vector<PrinterSession::ParameterSet> writesDone;
    std::vector<PrinterSession::ParameterSet> writesFailed;
    std::vector<LinkFailure> writeFailures; // why each of writesFailed failed
    int reconnectsPending = 0;
    int reconnectsCancelled = 0;
};
