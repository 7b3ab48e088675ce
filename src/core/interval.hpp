// Periodic work.
#pragma once

#include "core/clock.hpp"

namespace tamberg::core {

// A periodic schedule whose first tick is due at once. Deadlines are fixed-rate from creation:
// when a tick is late, the ticks that fell due meanwhile fire back to back until caught up.
class Interval {
public:
    explicit Interval(Clock::duration period);
    // Waits for the next tick. A cancelled tick throws operation_aborted and is not lost, even
    // when the cancel lands after the wake: the next call takes it.
    Task<void> tick();

private:
    Clock::duration period_;
    Clock::time_point next_;
};

}  // namespace tamberg::core
