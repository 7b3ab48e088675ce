// The base of every wait in the toolkit: a suspended task held by the queues it waits in, and
// the one way to suspend on it. Queues of the toolkit are built on this; nothing else should be.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace tamberg::core {

namespace asio = boost::asio;
template <typename T = void>
using Task = asio::awaitable<T>;

namespace detail {

// One suspended task, held by the queues it waits in. It fires once: with success when a queue
// wakes it, with operation_aborted when its cancellation slot is signalled. Whoever fires first
// wins, so a hand-over never reaches a waiter that was cancelled and vice versa. The task resumes
// on its own executor, never inline in the waker's stack.
//
// A cancellation that lands after the wake, while the task waits to resume, is kept: the wait
// then gives back what the wake handed it (see wait_on), so that a wait losing a race takes
// nothing.
class Waiter {
public:
    template <typename Handler>
    static std::shared_ptr<Waiter> make(Handler&& h) {
        using H = std::decay_t<Handler>;
        auto w = std::make_shared<Waiter>();
        auto slot = asio::get_associated_cancellation_slot(h);
        auto ex = asio::get_associated_executor(h);
        auto held = std::make_shared<H>(std::forward<Handler>(h));
        w->resume_ = [ex, held](boost::system::error_code ec) {
            asio::defer(ex, [held, ec]() { std::move(*held)(ec); });
        };
        // Weak: a waiter that its queues drop unfired takes its task's frame with it.
        if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<Waiter>(w)](asio::cancellation_type_t type) {
                if (type == asio::cancellation_type::none) return;
                if (auto self = weak.lock())
                    if (!self->fire(asio::error::operation_aborted)) self->cancelled_after_wake();
            });
        }
        return w;
    }

    // False when it had fired already.
    bool fire(boost::system::error_code ec = {}) {
        std::function<void(boost::system::error_code)> resume;
        std::vector<std::function<void()>> cleanups;
        {
            std::lock_guard l(m_);
            if (fired_) return false;
            fired_ = true;
            resume = std::move(resume_);
            cleanups.swap(cleanups_);
        }
        for (auto& c : cleanups) c();
        if (resume) resume(ec);
        return true;
    }
    bool done() const {
        std::lock_guard l(m_);
        return fired_;
    }
    // Whether a cancellation came after the waiter had fired with success.
    bool cancelled_late() const {
        std::lock_guard l(m_);
        return cancelled_late_;
    }
    // Runs `fn` once the waiter has fired, for whatever reason (at once when it has).
    void on_done(std::function<void()> fn) {
        {
            std::lock_guard l(m_);
            if (!fired_) {
                cleanups_.push_back(std::move(fn));
                return;
            }
        }
        fn();
    }

private:
    void cancelled_after_wake() {
        std::lock_guard l(m_);
        cancelled_late_ = true;
    }

    mutable std::mutex m_;
    bool fired_ = false;
    bool cancelled_late_ = false;
    std::function<void(boost::system::error_code)> resume_;
    std::vector<std::function<void()>> cleanups_;
};

using WaiterPtr = std::shared_ptr<Waiter>;

inline void forget_done(std::deque<WaiterPtr>& q) {
    std::erase_if(q, [](const WaiterPtr& w) { return w->done(); });
}
inline void forget_done(std::vector<WaiterPtr>& q) {
    std::erase_if(q, [](const WaiterPtr& w) { return w->done(); });
}

// Suspends the calling task until the waiter that `enlist(WaiterPtr)` registers fires; throws
// operation_aborted when the task is cancelled first. False when the task was cancelled after
// the wake, before it resumed: a wait that took something from the wake (a lock, room, the
// right to look first) then puts it back and throws, so that it leaves everything as it was.
// The check holds because a cancellation reaches the task through its own strand, between its
// steps. `enlist` lives in the caller's frame (g++ 12 co_await temporaries).
template <typename Enlist>
Task<bool> wait_on(Enlist& enlist) {
    WaiterPtr waiter;
    auto initiation = [&enlist, &waiter](auto handler) {
        waiter = Waiter::make(std::move(handler));
        enlist(waiter);
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        initiation, asio::use_awaitable);
    co_return !waiter->cancelled_late();
}

[[noreturn]] inline void throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

}  // namespace detail

}  // namespace tamberg::core
