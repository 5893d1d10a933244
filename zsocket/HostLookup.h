#pragma once
// Host-name look-ups off the GUI thread.
//
// getaddrinfo() can wait for a name server for many seconds and cannot be interrupted, so each
// look-up runs on a short-lived worker thread of its own. The GUI thread either waits for it
// with a time limit (the blocking look-up before a connect) or has the result posted to it (the
// asynchronous look-up). Abandoning a request is always safe: the worker finishes on its own,
// holds only the shared request, and never touches the component once the request has been
// abandoned, so a component may be destroyed while its look-up is still running.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// What a look-up found. A name server that did not answer is not a host that does not exist:
// the user is told to try again, not to check the name.
enum class THostLookupKind {
    found,     // address holds the host's first IPv4 address
    not_found, // the name server knows no such host, or no address for it
    try_again, // no answer from a name server now (none reachable, or it timed out): EAI_AGAIN
    ipv6_only, // the host has addresses, but none of IPv4, which the printers speak
    failed,    // the look-up itself failed (out of memory, a system error ...): see systemText
};

struct HostLookupResult {
    THostLookupKind kind = THostLookupKind::found;
    std::uint32_t address = 0; // found: first IPv4 address, network byte order
    int error = 0;             // the Windows Sockets number of the failure (11001 ...), 0 if found
    QString systemText;        // the system's words for the failure (gai_strerror), or empty
};

// The results a resolver gives: the host's address; the failure getaddrinfo() answered with
// (eaiCode its result, savedErrno the errno right after it, looked at for EAI_SYSTEM only); a
// host with IPv6 addresses alone.
HostLookupResult HostFound(std::uint32_t address);
HostLookupResult HostLookupFailure(int eaiCode, int savedErrno = 0);
HostLookupResult HostWithIpv6Only();

// Resolves one host name to its first IPv4 address. Runs on a worker thread.
using THostResolver = std::function<HostLookupResult(const QByteArray& name)>;

// The system's resolver, the suite's one getaddrinfo() wrapper: any address family is asked
// for, so that a host with IPv6 addresses alone is told apart from a host that does not exist.
HostLookupResult SystemHostLookup(const QByteArray& name);

class HostLookupRequest : public std::enable_shared_from_this<HostLookupRequest> {
public:
    using Delivery = std::function<void(const HostLookupResult&)>;

    // Starts resolver(name) on a worker thread. Throws std::system_error when no thread can be
    // started.
    static std::shared_ptr<HostLookupRequest> start(const THostResolver& resolver,
                                                    const QByteArray& name);

    // Waits for the result; without a limit until it is in. Empty when the limit passed first.
    std::optional<HostLookupResult> waitFor(std::optional<std::chrono::milliseconds> limit);

    // Has the result posted to receiver's thread, where deliver runs with it, unless the request
    // is abandoned first or the receiver is destroyed before the posted call runs.
    void deliverTo(QObject* receiver, Delivery deliver);

    // No delivery is posted after this returns.
    void abandon();

    HostLookupRequest() = default;

private:
    void finish(const HostLookupResult& result);
    void postLocked();

    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
    HostLookupResult result_;
    QObject* receiver_ = nullptr; // guarded by mutex_; cleared by abandon()
    Delivery deliver_;
};
