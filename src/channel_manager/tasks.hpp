// One sweep of the message task, on its own for tests and benchmarks.
#pragma once

#include "channel_manager/manager.hpp"

namespace tamberg::channel_manager {

// Reads each channel once (waiting up to the read window), with the map held throughout.
core::Task<void> message_sweep(const SharedChannelMap& channels, const ChannelSettings& settings);

}  // namespace tamberg::channel_manager
