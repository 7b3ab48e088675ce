// The multi-threaded runtime and the start-up sequence.
#pragma once

#include "core/async.hpp"

namespace tamberg::main {

// Builds the runtime (one io_context, one worker per hardware thread), runs async_main on it and
// keeps the main thread in a 1-second sleep loop forever. Returns only when the runtime cannot start.
int start_main_runtime();

// The start-up sequence; returns once every long-running task is spawned.
core::Task<void> async_main();

}  // namespace tamberg::main
