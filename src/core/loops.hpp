// The runtime's threads: a few event loops, each an io_context (its own queue, its own epoll) run
// by one thread of its own.
//
// A task lives on one loop from its start to its end: its strand is made from that loop, and so
// are the sockets and timers it makes with its executor. A connection's events are then read,
// handled and answered on one thread. With one io_context run by two threads, every completion
// went through the queue they share and ran on whichever thread took it: a request cost 40 % more
// on two cores than on one. New tasks go to the loops in turn; tasks on different loops meet
// through the toolkit's locks, channels and watches, which wake each waiter on its own executor.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tamberg::core {

class Loops {
public:
    // `count` loops (at least one), not yet running.
    explicit Loops(unsigned count);
    // Stops the loops and waits for their threads.
    ~Loops();
    Loops(const Loops&) = delete;
    Loops& operator=(const Loops&) = delete;

    // The first loop, where a start-up task goes; the tasks it spawns spread over the others.
    boost::asio::any_io_executor executor() const;

    // Runs each loop on a thread of its own.
    void start();
    // Lets go of the loops' hold on themselves: each then ends once it has nothing left to do.
    void release();
    // Whether every loop has ended.
    bool stopped() const;
    // Ends every loop at once, and waits for their threads.
    void stop();

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> holds_;
    std::vector<std::thread> threads_;
};

// Where a new task goes: the next of the loops that `executor`'s loop belongs to, in turn. An
// io_context that belongs to no Loops (a test's own, run by a pool of threads) is its own.
boost::asio::any_io_executor next_loop(const boost::asio::any_io_executor& executor);

// Whether the executor under `executor` is one of a Loops' loops, which one thread alone runs.
bool single_threaded(const boost::asio::any_io_executor& executor);

}  // namespace tamberg::core
