// The lock under AsyncMutex.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "core/waiter.hpp"

namespace tamberg::core {

namespace detail {

// First-come first-served lock without a value. The unlocker hands the lock straight to the
// oldest waiter that is still waiting, so nobody can overtake a waiter.
//
// A cancelled lock() throws operation_aborted and holds nothing: a waiter cancelled after the
// hand-over passes the lock on to the next one.
//
// A waiter that only reads under the lock (read()) does not take the lock over: at its turn the
// releasing task runs its read and goes on to the next waiter, so a queue of readers drains in one
// release rather than in one hand-over (a post and a thread wake-up, far longer than a copy) each,
// during which everyone arriving would queue behind it.
class FairLock {
public:
    Task<void> lock() {
        if (try_lock()) co_return;  // free: no waiter, no trip through the executor
        auto enlist = [this](WaiterPtr w) {
            std::unique_lock l(m_);
            if (!locked_) {
                locked_ = true;
                l.unlock();
                w->fire();
                return;
            }
            forget_done(waiters_);
            waiters_.push_back({std::move(w), {}});
        };
        // Handed the lock, then cancelled before resuming: pass it on rather than keep it.
        if (!co_await wait_on(enlist)) {
            unlock();
            throw_aborted();
        }
    }
    // Waits its turn as lock() does, then runs `read` holding the lock and releases it: at once
    // when the lock is free, else on the releasing task before this one resumes. `read` must not
    // wait or take this lock; a cancelled reader's read never runs, or its result is dropped.
    Task<void> read(std::function<void()> read) {
        auto enlist = [this, &read](WaiterPtr w) {
            std::unique_lock l(m_);
            if (!locked_) {
                read();
                l.unlock();
                w->fire();
                return;
            }
            forget_done(waiters_);
            waiters_.push_back({std::move(w), std::move(read)});
        };
        // Read, then cancelled before resuming: the lock is free already, the copy is dropped.
        if (!co_await wait_on(enlist)) throw_aborted();
    }
    // Runs `read` holding the lock when it is free, and releases it at once; false when it is
    // held. `read` must not wait or take this lock.
    template <typename Read>
    bool try_read(Read&& read) {
        std::lock_guard l(m_);
        if (locked_) return false;
        read();
        return true;
    }
    bool try_lock() {
        std::lock_guard l(m_);
        if (locked_) return false;
        locked_ = true;
        return true;
    }
    void unlock() {
        std::lock_guard l(m_);
        while (!waiters_.empty()) {
            Queued next = std::move(waiters_.front());
            waiters_.pop_front();
            if (!next.read) {
                if (next.waiter->fire()) return;  // handed over; a cancelled waiter is passed by
                continue;
            }
            // Read before the wake-up, which may resume the reader on another thread at once.
            if (next.waiter->done()) continue;
            next.read();
            next.waiter->fire();
        }
        locked_ = false;
    }
    // Tasks waiting for the lock (cancelled ones not counted).
    std::size_t waiting() {
        std::lock_guard l(m_);
        forget_done(waiters_);
        return waiters_.size();
    }

private:
    struct Queued {
        WaiterPtr waiter;
        std::function<void()> read;  // empty for a task that takes the lock over
    };
    static void forget_done(std::deque<Queued>& q) {
        std::erase_if(q, [](const Queued& e) { return e.waiter->done(); });
    }
    std::mutex m_;
    bool locked_ = false;
    std::deque<Queued> waiters_;
};

}  // namespace detail

}  // namespace tamberg::core
