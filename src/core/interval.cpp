#include "core/interval.hpp"

namespace tamberg::core {

Interval::Interval(Clock::duration period) : period_(period), next_(current_clock()->now()) {}

Task<void> Interval::tick() {
    auto due = next_;
    next_ += period_;
    if (current_clock()->now() >= due) co_return;
    co_await sleep_until(due);
}

}  // namespace tamberg::core
