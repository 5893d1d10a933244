#include "ctl/HostAddresses.h"

#include <QEventLoop>
#include <QTimer>
#include <arpa/inet.h>
#include <memory>
#include <system_error>

#include "ctl/FailureText.h"
#include "zsocket/Zsocket.h"

namespace krvctl {

namespace {

constexpr int kStopCheckMs = 20; // how often `stopped` is asked while the look-ups run

HostAddress hostAddressOf(const QString& host, const HostLookupResult& result) {
    if (result.kind == THostLookupKind::found)
        return {ntohl(result.address), {}};
    return {std::nullopt, lookupFailureText(host, result.kind, result.systemText)};
}

HostAddress noAnswer(const QString& host) {
    return {std::nullopt, lookupTimedOutText(host)};
}

HostAddress cannotLookUp(const QString& host, const std::system_error& failure) {
    return {std::nullopt, lookupFailureText(host, THostLookupKind::failed,
                                            QString::fromLocal8Bit(failure.code().message()))};
}

} // namespace

std::optional<std::vector<HostAddress>> lookUpHosts(const QStringList& hosts,
                                                    const THostResolver& resolver,
                                                    const std::function<bool()>& stopped) {
    std::vector<std::optional<HostAddress>> answers(std::size_t(hosts.size()));
    std::size_t answered = 0;
    // Declared after the answers: a delivery still queued for the loop is dropped with it.
    QEventLoop loop;
    std::vector<std::shared_ptr<HostLookupRequest>> requests;
    for (qsizetype i = 0; i < hosts.size(); ++i) {
        try {
            requests.push_back(HostLookupRequest::start(resolver, hosts[i].toLocal8Bit()));
        } catch (const std::system_error& failure) {
            // No thread for the look-up (the process is at its limit): this host fails with
            // the reason, the others go on.
            answers[std::size_t(i)] = cannotLookUp(hosts[i], failure);
            if (++answered == answers.size())
                loop.quit();
            continue;
        }
        requests.back()->deliverTo(&loop, [&, i](const HostLookupResult& result) {
            answers[std::size_t(i)] = hostAddressOf(hosts[i], result);
            if (++answered == answers.size())
                loop.quit();
        });
    }
    QTimer limit; // the one limit of every look-up; never early, as the message names it
    limit.setSingleShot(true);
    limit.setTimerType(Qt::PreciseTimer);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    limit.start(TZSocket::kConnectLimitMs);
    QTimer stopCheck;
    QObject::connect(&stopCheck, &QTimer::timeout, &loop, [&] {
        if (stopped())
            loop.quit();
    });
    stopCheck.start(kStopCheckMs);
    // A quit() before exec() has no effect, so the loop must not be entered when no answer is
    // pending, as with an empty host list or when no look-up thread could be started.
    if (answered < answers.size() && !stopped())
        loop.exec();
    // The callbacks hold references to this function's locals, so the requests are given up before
    // it returns.
    for (const auto& request : requests)
        request->abandon();
    // The loop's end does not tell its cause, so stopped() is asked again; a full set of answers
    // is returned even if a stop came too.
    if (answered < answers.size() && stopped())
        return std::nullopt;
    std::vector<HostAddress> addresses;
    // With three hosts and the second silent, entries 0 and 2 keep their results and entry 1 gets
    // the noAnswer() text.
    for (qsizetype i = 0; i < hosts.size(); ++i)
        addresses.push_back(answers[std::size_t(i)].value_or(noAnswer(hosts[i])));
    return addresses;
}

} // namespace krvctl
