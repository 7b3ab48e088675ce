// Shared values behind a fair async mutex.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/fair_lock.hpp"

namespace tamberg::core {

// A value behind a fair async mutex: lock() waits (FIFO) and yields a guard that unlocks when
// it goes out of scope.
template <typename T>
class AsyncMutex {
public:
    class Guard {
    public:
        Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                owner_ = std::exchange(o.owner_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }
        // Unlocks before the guard's end of scope.
        void release() {
            if (owner_) std::exchange(owner_, nullptr)->lock_.unlock();
        }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* owner) : owner_(owner) {}
        AsyncMutex* owner_;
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
    // Locks, copies the value and unlocks at once, in its turn among the waiters.
    Task<T> get() {
        if (auto g = try_lock()) co_return **g;
        // Shared with the releasing task, which may make the copy after this frame is cancelled.
        auto copy = std::make_shared<std::optional<T>>();
        std::function<void()> read = [this, copy] { copy->emplace(value_); };  // named: g++ 12 co_await temporaries
        co_await lock_.read(std::move(read));
        co_return std::move(**copy);
    }
    Task<void> set(T v) {
        auto g = co_await lock();
        *g = std::move(v);
    }
    // Tasks waiting for the lock.
    std::size_t waiting() { return lock_.waiting(); }

private:
    detail::FairLock lock_;
    T value_{};
};

// A value shared by several tasks behind one fair async mutex.
template <typename T>
using Guarded = std::shared_ptr<AsyncMutex<T>>;

template <typename T>
Guarded<T> make_guarded(T value) {
    return std::make_shared<AsyncMutex<T>>(std::move(value));
}

}  // namespace tamberg::core
