#include "core/interval.hpp"

#include <boost/asio/this_coro.hpp>

namespace tamberg::core {

Interval::Interval(Clock::duration period) : period_(period), next_(current_clock()->now()) {}

// The deadline moves only once the tick is taken: a cancelled tick is due again at the next call.
Task<void> Interval::tick() {
    if (current_clock()->now() < next_) {
        auto clock = current_clock();
        auto ex = co_await asio::this_coro::executor;
        auto enlist = [&clock, this, &ex](detail::WaiterPtr w) { clock->notify_at(next_, w, ex); };
        if (!co_await detail::wait_on(enlist)) detail::throw_aborted();
    }
    next_ += period_;
}

}  // namespace tamberg::core
