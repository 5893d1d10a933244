/*
 * Runs a blocking host look-up on a detached thread and passes its result on through a
 * mutex-guarded request. finish() stores the result and wakes waitFor(), while postLocked() queues
 * it for a registered receiver. deliverTo() may come before or after finish(); whichever runs
 * second does the posting.
 */
#include "zsocket/HostLookup.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

#include "zsocket/WinSockErrors.h"

namespace {

// Coarser than the error number: EAI_NONAME and EAI_NODATA both give not_found here, but 11001 and
// 11004 as numbers.
THostLookupKind lookupKind(int eaiCode) {
    switch (eaiCode) {
    case EAI_NONAME:
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
        return THostLookupKind::not_found;
    case EAI_AGAIN:
        return THostLookupKind::try_again;
    default:
        return THostLookupKind::failed;
    }
}

} // namespace

HostLookupResult HostFound(std::uint32_t address) {
    return {THostLookupKind::found, address, 0, {}};
}

HostLookupResult HostLookupFailure(int eaiCode, int savedErrno) {
    const QString text = eaiCode == EAI_SYSTEM ? QString::fromLocal8Bit(std::strerror(savedErrno))
                                               : QString::fromLocal8Bit(::gai_strerror(eaiCode));
    return {lookupKind(eaiCode), 0, WinSockErrorFromLookup(eaiCode, savedErrno), text};
}

HostLookupResult HostWithIpv6Only() {
    // The socket component, IPv4 only, finds no address for it: "No Data".
    return {THostLookupKind::ipv6_only, 0, kWsaNoData, {}};
}

HostLookupResult SystemHostLookup(const QByteArray& name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One socket type keeps getaddrinfo() from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Cleared so that a stale errno from earlier work is not reported with EAI_SYSTEM.
    errno = 0;
    const int status = ::getaddrinfo(name.constData(), nullptr, &hints, &found);
    if (status != 0)
        return HostLookupFailure(status, errno);
    // Stands unless the loop meets an IPv4 entry: a list of IPv6, IPv4, IPv4 yields the second
    // entry's address.
    HostLookupResult result = HostWithIpv6Only();
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
            result =
                HostFound(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr);
            break;
        }
    }
    ::freeaddrinfo(found);
    return result;
}

std::shared_ptr<HostLookupRequest> HostLookupRequest::start(const THostResolver& resolver,
                                                            const QByteArray& name) {
    auto request = std::make_shared<HostLookupRequest>();
    // The worker owns a share of the request and copies of everything else it uses.
    std::thread worker([request, resolver, name] { request->finish(resolver(name)); });
    // Destroying a std::thread that is still joinable would terminate the program.
    worker.detach();
    return request;
}

std::optional<HostLookupResult>
HostLookupRequest::waitFor(std::optional<std::chrono::milliseconds> limit) {
    std::unique_lock lock(mutex_);
    if (limit) {
        // The predicate covers a result that came before the wait, and spurious wake-ups.
        if (!finished_.wait_for(lock, *limit, [this] { return done_; }))
            return std::nullopt;
    } else {
        finished_.wait(lock, [this] { return done_; });
    }
    return result_;
}

void HostLookupRequest::deliverTo(QObject* receiver, Delivery deliver) {
    std::lock_guard lock(mutex_);
    receiver_ = receiver;
    deliver_ = std::move(deliver);
    // finish() has already run and will not post again.
    if (done_)
        postLocked();
}

// A call already queued still runs, so the receiver must recognise it as outdated, as
// GetRemoteName does by comparing lookup_.
void HostLookupRequest::abandon() {
    std::lock_guard lock(mutex_);
    receiver_ = nullptr;
    deliver_ = nullptr;
}

void HostLookupRequest::finish(const HostLookupResult& result) {
    std::lock_guard lock(mutex_);
    result_ = result;
    done_ = true;
    finished_.notify_all();
    postLocked();
}

// Called with mutex_ held: the receiver cannot be abandoned (and so not destroyed) meanwhile.
// A call posted to a receiver that is destroyed before it runs is discarded by Qt.
void HostLookupRequest::postLocked() {
    if (receiver_ == nullptr || !deliver_)
        return;
    // Queued, so deliver never runs under mutex_; the captured copies let the call outlive the
    // request.
    QMetaObject::invokeMethod(
        receiver_, [deliver = deliver_, result = result_] { deliver(result); },
        Qt::QueuedConnection);
    // Each registration is used up by one post.
    receiver_ = nullptr;
    deliver_ = nullptr;
}
