// The message task's reader, on its own for tests and benchmarks.
#pragma once

#include <memory>
#include <vector>

#include "channel_manager/manager.hpp"

namespace tamberg::channel_manager {

// What the message task keeps between its rounds: a handle on each channel's frame queue that
// does not keep the channel open, so that it can wait on all of them without the map.
class MessageReader {
public:
    explicit MessageReader(SharedChannelMap channels);

    // Takes the map, then the socket of each channel with a frame queued (and of each channel it
    // has not seen yet), and handles one frame of each. Waits only for the locks.
    core::Task<void> sweep();
    // Holding nothing, waits until a channel seen by the last sweep has a frame queued or has
    // ended, or the map was written since then. Cancelled, it takes nothing.
    core::Task<void> wait();

private:
    struct Watched {
        std::weak_ptr<core::AsyncMutex<Socket>> socket;  // identity only: a removed channel closes
        net::websocket::Readiness ready;
        bool ended = false;  // seen over: it will never have a frame again
    };

    SharedChannelMap channels_;  // outlives changes_
    core::AsyncMutex<ChannelMap>::Changes changes_;
    std::vector<Watched> watched_;  // in the map's order as of the last sweep
};

}  // namespace tamberg::channel_manager
