// One value published to many tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/waiter.hpp"

namespace tamberg::core {

// One value that a sender publishes to every receiver; receivers see when the sender is gone.
template <typename T>
class Watch {
    struct State {
        std::mutex m;
        T value;
        std::uint64_t version = 0;
        bool sender_alive = true;
        std::size_t receivers = 0;
        std::vector<detail::WaiterPtr> waiters;
        void wake() {
            std::vector<detail::WaiterPtr> w;
            {
                std::lock_guard l(m);
                w.swap(waiters);
            }
            for (auto& h : w) h->fire();
        }
    };

public:
    class Receiver {
    public:
        // What select_random yields for a receiver: true for a new value (now seen), false once
        // the sender is dropped.
        using select_result = bool;

        explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {
            std::lock_guard l(s_->m);
            seen_ = s_->version;
            ++s_->receivers;
        }
        // A copy is one more receiving side, which has seen what the original has seen.
        Receiver(const Receiver& o) : s_(o.s_), seen_(o.seen_) {
            std::lock_guard l(s_->m);
            ++s_->receivers;
        }
        // The moved-from receiver is no receiving side any more and must not be used.
        Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)), seen_(o.seen_) {}
        Receiver& operator=(Receiver o) noexcept {
            std::swap(s_, o.s_);
            std::swap(seen_, o.seen_);
            return *this;
        }
        ~Receiver() {
            if (!s_) return;
            std::lock_guard l(s_->m);
            --s_->receivers;
        }
        // A copy of the value published last (whether seen or not).
        T current() const {
            std::lock_guard l(s_->m);
            return s_->value;
        }
        // Waits for a value newer than the last one seen: true when there is one, false once
        // the sender is dropped. A cancelled wait throws operation_aborted and marks nothing as
        // seen, even when the cancel lands after the wake: the next changed() still sees it.
        Task<bool> changed() {
            auto enlist = [this](detail::WaiterPtr w) { observe_select(w, {}); };
            for (;;) {
                if (auto r = try_select()) co_return *r;
                if (!co_await detail::wait_on(enlist)) detail::throw_aborted();
            }
        }

        // For select_random.
        std::optional<bool> try_select() {
            std::lock_guard l(s_->m);
            if (s_->version != seen_) {
                seen_ = s_->version;
                return true;
            }
            if (!s_->sender_alive) return false;
            return std::nullopt;
        }
        void observe_select(const detail::WaiterPtr& w, const asio::any_io_executor&) {
            {
                std::lock_guard l(s_->m);
                if (s_->version == seen_ && s_->sender_alive) {
                    detail::forget_done(s_->waiters);
                    s_->waiters.push_back(w);
                    return;
                }
            }
            w->fire();
        }

    private:
        std::shared_ptr<State> s_;
        std::uint64_t seen_ = 0;
    };

    class Sender {
    public:
        explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& o) noexcept {
            if (this != &o) {
                drop();
                s_ = std::move(o.s_);
            }
            return *this;
        }
        ~Sender() { drop(); }
        void send(T v) {
            {
                std::lock_guard l(s_->m);
                s_->value = std::move(v);
                ++s_->version;
            }
            s_->wake();
        }
        Receiver subscribe() const { return Receiver(s_); }
        // Receiving sides still there (copies and subscriptions each count once).
        std::size_t receiver_count() const {
            std::lock_guard l(s_->m);
            return s_->receivers;
        }

    private:
        void drop() {
            if (!s_) return;
            {
                std::lock_guard l(s_->m);
                s_->sender_alive = false;
            }
            s_->wake();
            s_.reset();
        }
        std::shared_ptr<State> s_;
    };

    static std::pair<Sender, Receiver> create(T initial) {
        auto s = std::make_shared<State>();
        s->value = std::move(initial);
        return {Sender(s), Receiver(s)};
    }
};

}  // namespace tamberg::core
