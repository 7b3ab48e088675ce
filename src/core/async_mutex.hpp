// Shared values behind a fair async mutex.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/fair_lock.hpp"

namespace tamberg::core {

// A value behind a fair async mutex: lock() waits (FIFO) and yields a guard that unlocks when
// it goes out of scope.
//
// Whoever changes the value notifies: the release of a guard and set() move the value's version
// on and wake the tasks that wait for a change (see Changes), so a task that acts on a change
// sleeps until one came instead of looking again and again. A guard whose holder wrote nothing
// says so with unchanged(), and set() with the value already held changes nothing.
template <typename T>
class AsyncMutex {
public:
    class Guard {
    public:
        Guard(Guard&& o) noexcept
            : owner_(std::exchange(o.owner_, nullptr)), notify_(std::exchange(o.notify_, true)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                owner_ = std::exchange(o.owner_, nullptr);
                notify_ = std::exchange(o.notify_, true);
            }
            return *this;
        }
        ~Guard() { release(); }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }
        // The holder wrote nothing: the release wakes no one waiting for a change.
        void unchanged() { notify_ = false; }
        // Unlocks before the guard's end of scope.
        void release() {
            if (!owner_) return;
            AsyncMutex* owner = std::exchange(owner_, nullptr);
            const bool notify = std::exchange(notify_, true);
            // The version moves while the lock is still held, so a reader that takes the lock
            // next and then waits for a change cannot miss this one; the waiters are fired after
            // the unlock (they resume on their own executors), and the mutex is not touched then.
            std::vector<detail::WaiterPtr> woken;
            if (notify) woken = owner->next_version();
            owner->lock_.unlock();
            for (auto& w : woken) w->fire();
        }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* owner) : owner_(owner) {}
        AsyncMutex* owner_;
        bool notify_ = true;
    };

    // One task's view of the value's changes: waits until the value may have changed since the
    // version this view saw last (at its creation, then at each change it took). A change made
    // between two waits is not lost, and a release that wrote nothing wakes no one. The mutex
    // must outlive the view.
    //
    // A cancelled changed() or select_random throws operation_aborted and marks nothing as seen,
    // even when the cancel lands after the wake: the next wait sees the change at once. Waiting
    // holds no lock and no timer; the wait allocates its waiter when it starts and nothing after.
    class Changes {
    public:
        struct Changed {};
        // What select_random yields for it: that the value may have changed (now seen).
        using select_result = Changed;

        explicit Changes(AsyncMutex& owner) : owner_(&owner), seen_(owner.version()) {}

        Task<void> changed() {
            auto enlist = [this](detail::WaiterPtr w) { observe_select(w, {}); };  // named: g++ 12 co_await temporaries
            for (;;) {
                if (try_select()) co_return;
                if (!co_await detail::wait_on(enlist)) detail::throw_aborted();
            }
        }

        // For select_random.
        std::optional<Changed> try_select() {
            const auto now = owner_->version();
            if (now == seen_) return std::nullopt;
            seen_ = now;
            return Changed{};
        }
        void observe_select(const detail::WaiterPtr& w, const asio::any_io_executor&) { owner_->observe(w, seen_); }

    private:
        AsyncMutex* owner_;
        std::uint64_t seen_;
    };


    AsyncMutex() = default;
    explicit AsyncMutex(T value) : value_(std::move(value)) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    Task<Guard> lock() {
        co_await lock_.lock();
        co_return Guard(this);
    }
    std::optional<Guard> try_lock() {
        if (!lock_.try_lock()) return std::nullopt;
        return Guard(this);
    }
    // A copy of the value when the lock is free, taken and released at once; nothing when it
    // is held. A read: it wakes no one waiting for a change.
    std::optional<T> try_get() {
        std::optional<T> copy;
        lock_.try_read([&] { copy.emplace(value_); });
        return copy;
    }
    // Locks, copies the value and unlocks at once, in its turn among the waiters.
    Task<T> get() {
        if (auto copy = try_get()) co_return std::move(*copy);
        // Shared with the releasing task, which may make the copy after this frame is cancelled.
        auto copy = std::make_shared<std::optional<T>>();
        std::function<void()> read = [this, copy] { copy->emplace(value_); };  // named: g++ 12 co_await temporaries
        co_await lock_.read(std::move(read));
        co_return std::move(**copy);
    }
    Task<void> set(T v) {
        auto g = co_await lock();
        if constexpr (std::equality_comparable<T>) {
            if (*g == v) {
                g.unchanged();
                co_return;
            }
        }
        *g = std::move(v);
    }
    // Tasks waiting for the lock.
    std::size_t waiting() { return lock_.waiting(); }

    // A view that has seen the value as it is now.
    Changes changes() { return Changes(*this); }
    // Moves on at each release that may have changed the value.
    std::uint64_t version() const {
        std::lock_guard l(changes_m_);
        return version_;
    }
    // Tasks waiting for a change (cancelled ones not counted).
    std::size_t watching() const {
        std::lock_guard l(changes_m_);
        detail::forget_done(watchers_);
        return watchers_.size();
    }

private:
    std::vector<detail::WaiterPtr> next_version() {
        std::vector<detail::WaiterPtr> woken;
        std::lock_guard l(changes_m_);
        ++version_;
        woken.swap(watchers_);
        return woken;
    }
    // Fires `w` at the next change after `seen`, or at once when one came already.
    void observe(const detail::WaiterPtr& w, std::uint64_t seen) {
        {
            std::lock_guard l(changes_m_);
            if (version_ == seen) {
                detail::forget_done(watchers_);
                watchers_.push_back(w);
                return;
            }
        }
        w->fire();
    }

    detail::FairLock lock_;
    T value_{};
    mutable std::mutex changes_m_;
    std::uint64_t version_ = 0;
    mutable std::vector<detail::WaiterPtr> watchers_;
};

// A value shared by several tasks behind one fair async mutex.
template <typename T>
using Guarded = std::shared_ptr<AsyncMutex<T>>;

template <typename T>
Guarded<T> make_guarded(T value) {
    return std::make_shared<AsyncMutex<T>>(std::move(value));
}

}  // namespace tamberg::core
