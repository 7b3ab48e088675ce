// The async toolkit every task is built from: a fair async mutex, a watch, a bounded channel,
// a random-order select over channels, sleep and a catch-up interval. All of it is safe to use
// from several worker threads of one io_context; nothing here blocks a thread while it waits.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamberg::core {

namespace asio = boost::asio;
template <typename T = void>
using Task = asio::awaitable<T>;

namespace detail {

// A suspended waiter: its completion handler and the executor it resumes on (never inline in
// the waker's stack).
class Resumer {
public:
    Resumer() = default;
    template <typename Handler>
    static Resumer from(Handler&& h) {
        using H = std::decay_t<Handler>;
        auto ex = asio::get_associated_executor(h);
        auto held = std::make_shared<H>(std::forward<Handler>(h));
        Resumer r;
        r.fn_ = [ex, held]() { asio::post(ex, [held]() { std::move(*held)(); }); };
        return r;
    }
    explicit operator bool() const { return static_cast<bool>(fn_); }
    void resume() {
        if (fn_) std::exchange(fn_, nullptr)();
    }

private:
    std::function<void()> fn_;
};

template <typename Handler>
void post_handler(Handler&& h) {
    Resumer::from(std::forward<Handler>(h)).resume();
}

// First-come first-served lock without a value. The unlocker hands the lock straight to the
// oldest waiter, so nobody can overtake a waiter.
class FairLock {
public:
    template <typename Token>
    auto async_lock(Token&& token) {
        return asio::async_initiate<Token, void()>(
            [this](auto handler) {
                std::unique_lock l(m_);
                if (!locked_) {
                    locked_ = true;
                    l.unlock();
                    post_handler(std::move(handler));
                    return;
                }
                waiters_.push_back(Resumer::from(std::move(handler)));
            },
            token);
    }
    bool try_lock() {
        std::lock_guard l(m_);
        if (locked_) return false;
        locked_ = true;
        return true;
    }
    void unlock() {
        Resumer next;
        {
            std::lock_guard l(m_);
            if (waiters_.empty()) {
                locked_ = false;
                return;
            }
            next = std::move(waiters_.front());
            waiters_.pop_front();
        }
        next.resume();
    }

private:
    std::mutex m_;
    bool locked_ = false;
    std::deque<Resumer> waiters_;
};

}  // namespace detail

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
        co_await lock_.async_lock(asio::use_awaitable);
        co_return Guard(this);
    }
    std::optional<Guard> try_lock() {
        if (!lock_.try_lock()) return std::nullopt;
        return Guard(this);
    }
    // Locks, copies the value and unlocks at once.
    Task<T> get() {
        auto g = co_await lock();
        co_return *g;
    }
    Task<void> set(T v) {
        auto g = co_await lock();
        *g = std::move(v);
    }

private:
    detail::FairLock lock_;
    T value_{};
};

template <typename T>
using SharedMutex = std::shared_ptr<AsyncMutex<T>>;

template <typename T>
SharedMutex<T> make_shared_mutex(T value) {
    return std::make_shared<AsyncMutex<T>>(std::move(value));
}

// Pauses the calling task.
Task<void> sleep(std::chrono::steady_clock::duration d);

// A periodic schedule whose first tick is due at once. Deadlines are fixed-rate from creation:
// when a tick is late, the ticks that fell due meanwhile fire back to back until caught up.
class Interval {
public:
    explicit Interval(std::chrono::steady_clock::duration period);
    Task<void> tick();

private:
    std::chrono::steady_clock::duration period_;
    std::chrono::steady_clock::time_point next_;
};

namespace detail {
// Someone waiting for any of several channels to become ready. Fires once.
struct ReadyObserver {
    std::mutex m;
    bool fired = false;
    detail::Resumer handler;
    void fire() {
        detail::Resumer h;
        {
            std::lock_guard l(m);
            if (fired) return;
            fired = true;
            h = std::move(handler);
        }
        h.resume();
    }
    bool done() {
        std::lock_guard l(m);
        return fired;
    }
};
}  // namespace detail

enum class ReceiveStatus { Item, TimedOut, Closed };

// A bounded multi-producer multi-consumer queue. close() ends it: senders fail at once and
// receivers drain what is left, then see the end.
template <typename T>
class Channel : public std::enable_shared_from_this<Channel<T>> {
public:
    explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    static std::shared_ptr<Channel> create(std::size_t capacity) { return std::make_shared<Channel>(capacity); }

    // Waits while the queue is full; false when the channel is closed.
    Task<bool> send(T value) {
        for (;;) {
            {
                std::unique_lock l(m_);
                if (closed_) co_return false;
                if (try_deliver_locked(value, l)) co_return true;
            }
            co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
                [this](auto handler) {
                    std::unique_lock l(m_);
                    if (closed_ || items_.size() < capacity_) {
                        l.unlock();
                        detail::post_handler(std::move(handler));
                        return;
                    }
                    senders_.push_back(detail::Resumer::from(std::move(handler)));
                },
                asio::use_awaitable);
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
        for (;;) {
            if (auto v = try_receive()) co_return v;
            if (is_closed_and_empty()) co_return std::nullopt;
            co_await wait_ready();
        }
    }

    // The next item within `timeout`; the item stays queued when the wait runs out first.
    Task<std::pair<ReceiveStatus, std::optional<T>>> receive_for(std::chrono::steady_clock::duration timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto v = try_receive()) co_return std::pair{ReceiveStatus::Item, std::move(v)};
            if (is_closed_and_empty()) co_return std::pair{ReceiveStatus::Closed, std::optional<T>{}};
            if (std::chrono::steady_clock::now() >= deadline)
                co_return std::pair{ReceiveStatus::TimedOut, std::optional<T>{}};
            co_await wait_ready_until(deadline);
        }
    }

    void close() {
        std::vector<std::shared_ptr<detail::ReadyObserver>> observers;
        std::deque<detail::Resumer> senders;
        {
            std::lock_guard l(m_);
            closed_ = true;
            observers.swap(observers_);
            senders.swap(senders_);
        }
        for (auto& o : observers) o->fire();
        for (auto& s : senders) s.resume();
    }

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

    // Registers an observer that fires as soon as an item is there or the channel is closed.
    void observe(const std::shared_ptr<detail::ReadyObserver>& o) {
        bool now = false;
        {
            std::lock_guard l(m_);
            if (!items_.empty() || closed_) {
                now = true;
            } else {
                std::erase_if(observers_, [](const auto& x) { return x->done(); });
                observers_.push_back(o);
            }
        }
        if (now) o->fire();
    }

    // Waits until an item is there or the channel is closed (consumes nothing).
    Task<void> wait_ready() {
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [this](auto handler) {
                auto o = std::make_shared<detail::ReadyObserver>();
                o->handler = detail::Resumer::from(std::move(handler));
                observe(o);
            },
            asio::use_awaitable);
    }

private:
    Task<void> wait_ready_until(std::chrono::steady_clock::time_point deadline) {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer timer(ex, deadline);
        // Named, and capturing only references: g++ 12 destroys the captures of a lambda that is
        // a temporary inside a co_await expression twice.
        auto initiation = [this, &timer](auto handler) {
            auto o = std::make_shared<detail::ReadyObserver>();
            o->handler = detail::Resumer::from(std::move(handler));
            timer.async_wait([o](const boost::system::error_code&) { o->fire(); });
            observe(o);
        };
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation, asio::use_awaitable);
        timer.cancel();
    }

    bool try_deliver_locked(T& value, std::unique_lock<std::mutex>& l) {
        if (items_.size() >= capacity_) return false;
        items_.push_back(std::move(value));
        std::vector<std::shared_ptr<detail::ReadyObserver>> observers;
        observers.swap(observers_);
        l.unlock();
        for (auto& o : observers) o->fire();
        return true;
    }

    std::optional<T> pop_locked(std::unique_lock<std::mutex>& l) {
        if (items_.empty()) return std::nullopt;
        T v = std::move(items_.front());
        items_.pop_front();
        std::optional<detail::Resumer> sender;
        if (!senders_.empty()) {
            sender.emplace(std::move(senders_.front()));
            senders_.pop_front();
        }
        // Another receiver may be waiting for the items that remain.
        std::vector<std::shared_ptr<detail::ReadyObserver>> observers;
        if (!items_.empty()) observers.swap(observers_);
        l.unlock();
        if (sender) sender->resume();
        for (auto& o : observers) o->fire();
        return v;
    }

    mutable std::mutex m_;
    std::size_t capacity_;
    bool closed_ = false;
    std::deque<T> items_;
    std::deque<detail::Resumer> senders_;
    std::vector<std::shared_ptr<detail::ReadyObserver>> observers_;
};

// Which channel a select took its item from, and the item (none: that channel is closed).
template <typename... Ts>
using Selected = std::variant<std::optional<Ts>...>;

namespace detail {
template <typename R, std::size_t I, typename Ch>
bool try_one(std::optional<R>& out, Ch& ch) {
    if (auto v = ch.try_receive()) {
        out.emplace(std::in_place_index<I>, std::move(v));
        return true;
    }
    if (ch.is_closed_and_empty()) {
        out.emplace(std::in_place_index<I>, std::nullopt);
        return true;
    }
    return false;
}

template <typename R, std::size_t... I, typename... Ch>
std::optional<R> poll_from(std::size_t start, std::index_sequence<I...>, Ch&... chs) {
    std::optional<R> out;
    constexpr std::size_t n = sizeof...(I);
    for (std::size_t k = 0; k < n && !out; ++k) {
        std::size_t want = (start + k) % n;
        ((want == I && !out && try_one<R, I>(out, chs)), ...);
    }
    return out;
}

std::size_t random_index(std::size_t n);
}  // namespace detail

// Waits until one of the channels has an item (or is closed) and takes it from that one only.
// When several are ready at once the one taken is chosen at random, so no source starves the
// others; the channels not chosen keep their items.
template <typename... Ts>
Task<Selected<Ts...>> select_random(Channel<Ts>&... channels) {
    using R = Selected<Ts...>;
    for (;;) {
        auto r = detail::poll_from<R>(detail::random_index(sizeof...(Ts)), std::index_sequence_for<Ts...>{},
                                      channels...);
        if (r) co_return std::move(*r);
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [&](auto handler) {
                auto o = std::make_shared<detail::ReadyObserver>();
                o->handler = detail::Resumer::from(std::move(handler));
                (channels.observe(o), ...);
            },
            asio::use_awaitable);
    }
}

// One value that a sender publishes to every receiver; receivers see when the sender is gone.
template <typename T>
class Watch {
    struct State {
        std::mutex m;
        T value;
        std::uint64_t version = 0;
        bool sender_alive = true;
        std::vector<detail::Resumer> waiters;
        void wake() {
            std::vector<detail::Resumer> w;
            {
                std::lock_guard l(m);
                w.swap(waiters);
            }
            for (auto& h : w) h.resume();
        }
    };

public:
    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {
            std::lock_guard l(s_->m);
            seen_ = s_->version;
        }
        T borrow() const {
            std::lock_guard l(s_->m);
            return s_->value;
        }
        // Waits for a value newer than the last one seen: true when there is one, false once
        // the sender is dropped.
        Task<bool> changed() {
            for (;;) {
                {
                    std::lock_guard l(s_->m);
                    if (s_->version != seen_) {
                        seen_ = s_->version;
                        co_return true;
                    }
                    if (!s_->sender_alive) co_return false;
                }
                co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
                    [this](auto handler) {
                        std::unique_lock l(s_->m);
                        if (s_->version != seen_ || !s_->sender_alive) {
                            l.unlock();
                            detail::post_handler(std::move(handler));
                            return;
                        }
                        s_->waiters.push_back(detail::Resumer::from(std::move(handler)));
                    },
                    asio::use_awaitable);
            }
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
