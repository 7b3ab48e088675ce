/*
 * Implements the clock waits: sleep waits out a duration on a steady timer, Interval waits for due
 * times spaced by a fixed period, and random_index draws a uniform index from a generator kept per
 * thread.
 */
#include "core/async.hpp"

namespace tamberg::core {

Task<void> sleep(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

Interval::Interval(std::chrono::steady_clock::duration period)
    : period_(period), next_(std::chrono::steady_clock::now()) {}

Task<void> Interval::tick() {
    auto due = next_;
    next_ += period_;
    // Due times count from construction, not from each call, so late ticks return at once until
    // the schedule catches up: with period 10ms and a stall to 35ms, three ticks return at once
    // before one waits again.
    if (std::chrono::steady_clock::now() >= due) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, due);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

namespace detail {
std::size_t random_index(std::size_t n) {
    thread_local std::minstd_rand rng{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}
}  // namespace detail

}  // namespace tamberg::core
