#pragma once
// A resolver whose name server never answers until the test lets it go: each look-up handed
// to it blocks its worker thread. The look-ups are abandoned, not joined, so the gate is shared
// with every worker and opened when the resolver goes: no worker is left waiting at the end.

#include <condition_variable>
#include <memory>
#include <mutex>

#include <netdb.h>

#include "zsocket/HostLookup.h"

class SilentResolver {
public:
    SilentResolver() = default;
    SilentResolver(const SilentResolver&) = delete;
    SilentResolver& operator=(const SilentResolver&) = delete;
    ~SilentResolver() { gate_->open(); }

    // Names starting with "silent" hang; every other name goes to the system's resolver (the
    // tests give numeric addresses only: no name server is asked).
    THostResolver resolver() const {
        return [gate = gate_](const QByteArray& name) {
            if (!name.startsWith("silent"))
                return SystemHostLookup(name);
            gate->wait();
            return HostLookupFailure(EAI_NONAME);
        };
    }

    // Look-ups blocked right now.
    int waiting() const { return gate_->waiting(); }

private:
    class Gate {
    public:
        void wait() {
            std::unique_lock<std::mutex> hold(lock_);
            ++waiting_;
            opened_.wait(hold, [this] { return open_; });
            --waiting_;
        }
        void open() {
            const std::lock_guard<std::mutex> hold(lock_);
            open_ = true;
            opened_.notify_all();
        }
        int waiting() {
            const std::lock_guard<std::mutex> hold(lock_);
            return waiting_;
        }

    private:
        std::mutex lock_;
        std::condition_variable opened_;
        bool open_ = false;
        int waiting_ = 0;
    };

    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};
