// The bounded queue between tasks.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "core/clock.hpp"
#include "core/waiter.hpp"

namespace tamberg::core {

enum class ReceiveStatus { Item, TimedOut, Closed };

// A bounded multi-producer multi-consumer queue. close() ends it: senders fail at once and
// receivers drain what is left, then see the end.
//
// Every wait can lose a race (`||`, select_random) or be cancelled by its owner. It then throws
// operation_aborted and leaves the channel as it was, even when the cancel lands after the wake:
// a cancelled send delivered nothing (and the room it was woken for goes to the next sender), a
// cancelled receive or receive_for took nothing (the item stays queued for the next receiver).
template <typename T>
class Channel : public std::enable_shared_from_this<Channel<T>> {
public:
    // What select_random yields for a channel: the item, or nothing once it is closed and drained.
    using select_result = std::optional<T>;

    explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    static std::shared_ptr<Channel> create(std::size_t capacity) { return std::make_shared<Channel>(capacity); }

    // Waits while the queue is full; false when the channel is closed.
    Task<bool> send(T value) {
        auto enlist = [this](detail::WaiterPtr w) {
            std::unique_lock l(m_);
            if (closed_ || items_.size() < capacity_) {
                l.unlock();
                w->fire();
                return;
            }
            detail::forget_done(senders_);
            senders_.push_back(std::move(w));
        };
        for (;;) {
            {
                std::unique_lock l(m_);
                if (closed_) co_return false;
                if (try_deliver_locked(value, l)) co_return true;
            }
            if (!co_await detail::wait_on(enlist)) {
                pass_room();
                detail::throw_aborted();
            }
        }
    }

    // Never waits: false when full or closed.
    bool try_send(T value) {
        std::unique_lock l(m_);
        if (closed_) return false;
        return try_deliver_locked(value, l);
    }

    std::optional<T> try_receive() {
        std::unique_lock l(m_);
        return pop_locked(l);
    }

    // The next item, or nothing once the channel is closed and drained.
    Task<std::optional<T>> receive() {
        auto enlist = [this](detail::WaiterPtr w) { observe(w); };
        for (;;) {
            if (auto v = try_receive()) co_return v;
            if (is_closed_and_empty()) co_return std::nullopt;
            // Every waiting receiver was woken with this one: the item is left to them.
            if (!co_await detail::wait_on(enlist)) detail::throw_aborted();
        }
    }

    // The next item within `timeout` (by the process's clock); the item stays queued when the
    // wait runs out first.
    Task<std::pair<ReceiveStatus, std::optional<T>>> receive_for(Clock::duration timeout) {
        auto clock = current_clock();
        const auto deadline = clock->now() + timeout;
        auto ex = co_await asio::this_coro::executor;
        auto enlist = [this, &clock, &deadline, &ex](detail::WaiterPtr w) {
            clock->notify_at(deadline, w, ex);
            observe(w);
        };
        for (;;) {
            if (auto v = try_receive()) co_return std::pair{ReceiveStatus::Item, std::move(v)};
            if (is_closed_and_empty()) co_return std::pair{ReceiveStatus::Closed, std::optional<T>{}};
            if (clock->now() >= deadline) co_return std::pair{ReceiveStatus::TimedOut, std::optional<T>{}};
            if (!co_await detail::wait_on(enlist)) detail::throw_aborted();
        }
    }

    void close() { end(false); }
    // Closes it and drops what is still queued: for a receiver that goes away, whose items
    // nobody else would take.
    void close_and_drop() { end(true); }

    bool is_closed() const {
        std::lock_guard l(m_);
        return closed_;
    }
    bool is_closed_and_empty() const {
        std::lock_guard l(m_);
        return closed_ && items_.empty();
    }
    std::size_t size() const {
        std::lock_guard l(m_);
        return items_.size();
    }
    // Tasks waiting to send or for an item (cancelled ones not counted).
    std::size_t waiting() const {
        std::lock_guard l(m_);
        detail::forget_done(senders_);
        detail::forget_done(observers_);
        return senders_.size() + observers_.size();
    }

    // Fires `w` as soon as an item is there or the channel is closed.
    void observe(const detail::WaiterPtr& w) {
        {
            std::lock_guard l(m_);
            if (items_.empty() && !closed_) {
                detail::forget_done(observers_);
                observers_.push_back(w);
                return;
            }
        }
        w->fire();
    }

    // Waits until an item is there or the channel is closed (consumes nothing, so a cancel
    // leaves nothing to undo).
    Task<void> wait_ready() {
        auto enlist = [this](detail::WaiterPtr w) { observe(w); };
        co_await detail::wait_on(enlist);
    }

    // For select_random.
    std::optional<select_result> try_select() {
        if (auto v = try_receive()) return select_result(std::move(v));
        if (is_closed_and_empty()) return select_result();
        return std::nullopt;
    }
    void observe_select(const detail::WaiterPtr& w, const asio::any_io_executor&) { observe(w); }

private:
    void end(bool drop) {
        std::vector<detail::WaiterPtr> observers;
        std::deque<detail::WaiterPtr> senders;
        std::deque<T> dropped;  // freed outside the lock
        {
            std::lock_guard l(m_);
            closed_ = true;
            observers.swap(observers_);
            senders.swap(senders_);
            if (drop) dropped.swap(items_);
        }
        for (auto& o : observers) o->fire();
        for (auto& s : senders) s->fire();
    }

    bool try_deliver_locked(T& value, std::unique_lock<std::mutex>& l) {
        if (items_.size() >= capacity_) return false;
        items_.push_back(std::move(value));
        std::vector<detail::WaiterPtr> observers;
        observers.swap(observers_);
        l.unlock();
        for (auto& o : observers) o->fire();
        return true;
    }

    // A sender woken for room that will not use it: the next sender still waiting gets it.
    void pass_room() {
        std::unique_lock l(m_);
        if (items_.size() < capacity_) wake_sender_locked();
    }
    void wake_sender_locked() {
        while (!senders_.empty()) {
            detail::WaiterPtr next = std::move(senders_.front());
            senders_.pop_front();
            if (next->fire()) break;
        }
    }

    std::optional<T> pop_locked(std::unique_lock<std::mutex>& l) {
        if (items_.empty()) return std::nullopt;
        T v = std::move(items_.front());
        items_.pop_front();
        // Room for one: the oldest sender still waiting.
        wake_sender_locked();
        // Another receiver may be waiting for the items that remain.
        std::vector<detail::WaiterPtr> observers;
        if (!items_.empty()) observers.swap(observers_);
        l.unlock();
        for (auto& o : observers) o->fire();
        return v;
    }

    mutable std::mutex m_;
    std::size_t capacity_;
    bool closed_ = false;
    std::deque<T> items_;
    mutable std::deque<detail::WaiterPtr> senders_;
    mutable std::vector<detail::WaiterPtr> observers_;
};

}  // namespace tamberg::core
