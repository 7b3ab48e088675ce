// The message task's reader, on its own for tests and benchmarks.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "channel_manager/manager.hpp"

namespace tamberg::channel_manager {

// The programs' freeze marks waiting to be written: each program's latest value, in the order the
// programs came. The keep-alive and message tasks hand their marks over here without waiting, and
// one task of their group writes them, so that a save that waits for a slow disk holds up no
// pass, no sweep and no lock of the channels.
class RefreshMarks : public std::enable_shared_from_this<RefreshMarks> {
public:
    void set(const std::string& program_id, bool refresh_tailing);
    // Starts the writer in `tasks`, once.
    void start(core::TaskGroup& tasks);

private:
    core::Task<void> write_loop();

    std::mutex m_;
    std::vector<std::pair<std::string, bool>> pending_;
    bool started_ = false;
    std::shared_ptr<core::Channel<core::Unit>> bell_ = core::Channel<core::Unit>::create(1);
};

// What the message task keeps between its rounds: a handle on each channel's frame queue that
// does not keep the channel open, so that it can wait on all of them without the map.
class MessageReader {
public:
    MessageReader(SharedChannelMap channels, std::shared_ptr<RefreshMarks> marks);

    // Takes the map, then the socket of each channel with a frame queued (and of each channel it
    // has not seen yet), and handles one frame of each; a text frame's program has its mark
    // lifted by `marks`. Waits only for the locks.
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
    std::shared_ptr<RefreshMarks> marks_;
    core::AsyncMutex<ChannelMap>::Changes changes_;
    std::vector<Watched> watched_;  // in the map's order as of the last sweep
};

}  // namespace tamberg::channel_manager
