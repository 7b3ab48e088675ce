// Waiting for the first of several sources (channels, watch receivers, deadlines).
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/clock.hpp"
#include "core/waiter.hpp"

namespace tamberg::core {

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
// A cancelled select throws operation_aborted and takes from none of them, even when the cancel
// lands after the wake.
template <typename... Sources>
Task<Selected<Sources...>> select_random(Sources&... sources) {
    using R = Selected<Sources...>;
    auto ex = co_await asio::this_coro::executor;
    auto enlist = [&](detail::WaiterPtr w) { (sources.observe_select(w, ex), ...); };
    for (;;) {
        auto r = detail::poll_from<R>(detail::random_index(sizeof...(Sources)),
                                      std::index_sequence_for<Sources...>{}, sources...);
        if (r) co_return std::move(*r);
        if (!co_await detail::wait_on(enlist)) detail::throw_aborted();
    }
}

}  // namespace tamberg::core
