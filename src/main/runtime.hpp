// The multi-threaded runtime and the start-up sequence.
#pragma once

#include <functional>

#include "core/async.hpp"
#include "core/task.hpp"

namespace tamberg::main {

// Builds the runtime (two loops, one on a single core: see core/loops.hpp), runs async_main on
// it and keeps the main thread in a 1-second sleep loop forever. Never returns: a start-up that
// throws, whatever it throws, is logged and ends the process with status 1.
[[noreturn]] int start_main_runtime();

// The same with another start-up sequence (for the tests).
[[noreturn]] void run_runtime(std::function<core::Task<void>()> start_up);

// The start-up sequence; returns once every long-running task is spawned in `tasks`, which owns
// them (in the agent it lives as long as the process).
core::Task<void> async_main(core::TaskGroup& tasks);

}  // namespace tamberg::main
