// The async toolkit every task is built from: a fair async mutex, a watch, a bounded channel,
// a random-order select, a clock with sleep and a catch-up interval. All of it is safe to use
// from several worker threads of one io_context; nothing here blocks a thread while it waits.
//
// Every wait honours Asio's cancellation slot (so it can lose a `||` race or be cancelled by its
// owner): a cancelled waiter leaves its queue without taking anything and its task resumes with
// boost::system::system_error(operation_aborted). Asio delivers a cancellation through the
// cancelled task's executor, so a task that can be cancelled while the io_context has several
// threads runs on a strand of its own.
//
// "g++ 12 co_await temporaries", the compiler trap that code elsewhere points to: g++ 12 destroys
// some temporaries of a co_await expression twice, which corrupts the heap. It hits closures (an
// async_initiate initiation written in place), brace-initialised aggregates and braced lists
// passed to a co_await'ed call (`co_await f(Options{})`, `co_await run("uname", {"-a"})`), and
// default arguments of class type of a coroutine. The way round: name the object in a local
// first (`Options o; co_await f(std::move(o));`), give option records a constructor, and write
// initiations as named locals that capture by reference only. Plain values (strings, numbers,
// smart pointers returned by a call) are safe.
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

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tamberg::core {

namespace asio = boost::asio;
template <typename T = void>
using Task = asio::awaitable<T>;

namespace detail {

// One suspended task, held by the queues it waits in. It fires once: with success when a queue
// wakes it, with operation_aborted when its cancellation slot is signalled. Whoever fires first
// wins, so a hand-over never reaches a waiter that was cancelled and vice versa. The task resumes
// on its own executor, never inline in the waker's stack.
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
            asio::post(ex, [held, ec]() { std::move(*held)(ec); });
        };
        // Weak: a waiter that its queues drop unfired takes its task's frame with it.
        if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<Waiter>(w)](asio::cancellation_type_t type) {
                if (type == asio::cancellation_type::none) return;
                if (auto self = weak.lock()) self->fire(asio::error::operation_aborted);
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
    mutable std::mutex m_;
    bool fired_ = false;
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
// operation_aborted when the task is cancelled first. `enlist` lives in the caller's frame
// (g++ 12 co_await temporaries).
template <typename Enlist>
Task<void> wait_on(Enlist& enlist) {
    auto initiation = [&enlist](auto handler) { enlist(Waiter::make(std::move(handler))); };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        initiation, asio::use_awaitable);
}

// First-come first-served lock without a value. The unlocker hands the lock straight to the
// oldest waiter that is still waiting, so nobody can overtake a waiter.
class FairLock {
public:
    Task<void> lock() {
        auto enlist = [this](WaiterPtr w) {
            std::unique_lock l(m_);
            if (!locked_) {
                locked_ = true;
                l.unlock();
                w->fire();
                return;
            }
            forget_done(waiters_);
            waiters_.push_back(std::move(w));
        };
        co_await wait_on(enlist);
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
            WaiterPtr next = std::move(waiters_.front());
            waiters_.pop_front();
            if (next->fire()) return;  // handed over; a cancelled waiter is passed by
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
    std::mutex m_;
    bool locked_ = false;
    std::deque<WaiterPtr> waiters_;
};

}  // namespace detail

// ---- Clock ------------------------------------------------------------------------------------

// The time every wait of the toolkit measures: the steady clock, or a manual one in tests.
class Clock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual time_point now() const = 0;
    // Fires `waiter` once `deadline` has come (unless it fired otherwise before).
    virtual void notify_at(time_point deadline, const detail::WaiterPtr& waiter, const asio::any_io_executor& ex) = 0;
};

// The process's clock (the steady clock unless a test installed another).
std::shared_ptr<Clock> current_clock();
// Installs `clock` as the process's clock; null puts back the steady clock. Tests only.
void set_clock(std::shared_ptr<Clock> clock);

// Virtual time for tests: it stands still until advance() moves it, and the waits that fall due
// then are woken in deadline order. Nothing waits in real time.
class ManualClock : public Clock {
public:
    explicit ManualClock(time_point start = time_point{} + std::chrono::hours(1)) : now_(start) {}
    time_point now() const override;
    void notify_at(time_point deadline, const detail::WaiterPtr& waiter, const asio::any_io_executor& ex) override;
    // Moves time forward by `d`, waking each wait whose deadline it passes (earliest first).
    // Returns how many were woken.
    std::size_t advance(duration d);
    // Waits registered and not yet woken or cancelled.
    std::size_t pending() const;
    // The earliest deadline of those waits.
    std::optional<time_point> next_deadline() const;

private:
    struct Entry {
        time_point at;
        std::uint64_t seq;
        detail::WaiterPtr waiter;
    };
    void forget_done_locked() const;
    mutable std::mutex m_;
    time_point now_;
    std::uint64_t seq_ = 0;
    mutable std::vector<Entry> entries_;
};

// Pauses the calling task (by the process's clock).
Task<void> sleep(Clock::duration d);
Task<void> sleep_until(Clock::time_point deadline);

// A periodic schedule whose first tick is due at once. Deadlines are fixed-rate from creation:
// when a tick is late, the ticks that fell due meanwhile fire back to back until caught up.
class Interval {
public:
    explicit Interval(Clock::duration period);
    Task<void> tick();

private:
    Clock::duration period_;
    Clock::time_point next_;
};

// ---- AsyncMutex / Guarded ---------------------------------------------------------------------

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
    // Locks, copies the value and unlocks at once.
    Task<T> get() {
        auto g = co_await lock();
        co_return *g;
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

// ---- Channel ----------------------------------------------------------------------------------

enum class ReceiveStatus { Item, TimedOut, Closed };

// A bounded multi-producer multi-consumer queue. close() ends it: senders fail at once and
// receivers drain what is left, then see the end.
//
// A receive that loses a `||` race at the very moment an item arrives may have taken that item
// with it; to race a receive against other waits without that, use select_random or receive_for.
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
            co_await detail::wait_on(enlist);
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
            // Cancelled while being woken: leave the item to the next receiver.
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none)
                throw boost::system::system_error(asio::error::operation_aborted);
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
            co_await detail::wait_on(enlist);
        }
    }

    void close() {
        std::vector<detail::WaiterPtr> observers;
        std::deque<detail::WaiterPtr> senders;
        {
            std::lock_guard l(m_);
            closed_ = true;
            observers.swap(observers_);
            senders.swap(senders_);
        }
        for (auto& o : observers) o->fire();
        for (auto& s : senders) s->fire();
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

    // Waits until an item is there or the channel is closed (consumes nothing).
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
    bool try_deliver_locked(T& value, std::unique_lock<std::mutex>& l) {
        if (items_.size() >= capacity_) return false;
        items_.push_back(std::move(value));
        std::vector<detail::WaiterPtr> observers;
        observers.swap(observers_);
        l.unlock();
        for (auto& o : observers) o->fire();
        return true;
    }

    std::optional<T> pop_locked(std::unique_lock<std::mutex>& l) {
        if (items_.empty()) return std::nullopt;
        T v = std::move(items_.front());
        items_.pop_front();
        // Room for one: the oldest sender still waiting.
        while (!senders_.empty()) {
            detail::WaiterPtr next = std::move(senders_.front());
            senders_.pop_front();
            if (next->fire()) break;
        }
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

// ---- Watch ------------------------------------------------------------------------------------

// One value that a sender publishes to every receiver; receivers see when the sender is gone.
template <typename T>
class Watch {
    struct State {
        std::mutex m;
        T value;
        std::uint64_t version = 0;
        bool sender_alive = true;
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
        }
        // A copy of the value published last (whether seen or not).
        T current() const {
            std::lock_guard l(s_->m);
            return s_->value;
        }
        // Waits for a value newer than the last one seen: true when there is one, false once
        // the sender is dropped.
        Task<bool> changed() {
            auto enlist = [this](detail::WaiterPtr w) { observe_select(w, {}); };
            for (;;) {
                if (auto r = try_select()) co_return *r;
                co_await detail::wait_on(enlist);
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

// ---- select_random ----------------------------------------------------------------------------

// A deadline to race in select_random (by the process's clock).
class Deadline {
public:
    struct Elapsed {};
    using select_result = Elapsed;

    explicit Deadline(Clock::time_point at) : at_(at) {}
    static Deadline after(Clock::duration d) { return Deadline(current_clock()->now() + d); }
    Clock::time_point at() const { return at_; }

    std::optional<Elapsed> try_select() const {
        if (current_clock()->now() >= at_) return Elapsed{};
        return std::nullopt;
    }
    void observe_select(const detail::WaiterPtr& w, const asio::any_io_executor& ex) const {
        current_clock()->notify_at(at_, w, ex);
    }

private:
    Clock::time_point at_;
};

// Which source a select took from (the variant's index) and what it yielded.
template <typename... Sources>
using Selected = std::variant<typename Sources::select_result...>;

namespace detail {
std::size_t random_index(std::size_t n);

template <typename R, std::size_t I, typename S>
bool try_one(std::optional<R>& out, S& source) {
    if (auto v = source.try_select()) {
        out.emplace(std::in_place_index<I>, std::move(*v));
        return true;
    }
    return false;
}

template <typename R, std::size_t... I, typename... S>
std::optional<R> poll_from(std::size_t start, std::index_sequence<I...>, S&... sources) {
    std::optional<R> out;
    constexpr std::size_t n = sizeof...(I);
    for (std::size_t k = 0; k < n && !out; ++k) {
        std::size_t want = (start + k) % n;
        ((want == I && !out && try_one<R, I>(out, sources)), ...);
    }
    return out;
}
}  // namespace detail

// Waits until one of the sources (channels, watch receivers, deadlines) is ready and takes from
// that one only. When several are ready at once the one taken is chosen at random, so no source
// starves the others; the sources not chosen keep their items (and a watch its unseen value).
template <typename... Sources>
Task<Selected<Sources...>> select_random(Sources&... sources) {
    using R = Selected<Sources...>;
    auto ex = co_await asio::this_coro::executor;
    auto enlist = [&](detail::WaiterPtr w) { (sources.observe_select(w, ex), ...); };
    for (;;) {
        auto r = detail::poll_from<R>(detail::random_index(sizeof...(Sources)),
                                      std::index_sequence_for<Sources...>{}, sources...);
        if (r) co_return std::move(*r);
        co_await detail::wait_on(enlist);
    }
}

}  // namespace tamberg::core
