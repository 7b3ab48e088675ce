// The async toolkit every task is built from: a fair async mutex, a watch, a bounded channel,
// a random-order select, a clock with sleep and a catch-up interval. All of it is safe to use
// from tasks on several threads (the runtime's loops, see core/loops.hpp): a waiter is woken on
// its own executor, whichever thread wakes it. Nothing here blocks a thread while it waits.
//
// Every wait honours Asio's cancellation slot (so it can lose a `||` race or be cancelled by its
// owner): a cancelled waiter leaves its queue without taking anything and its task resumes with
// boost::system::system_error(operation_aborted). Asio delivers a cancellation through the
// cancelled task's executor, so a task that can be cancelled from another thread runs on a
// strand of its own.
//
// "g++ 12 co_await temporaries", the compiler trap that code elsewhere points to: g++ 12 destroys
// some temporaries of a co_await expression twice, which corrupts the heap. It hits closures (an
// async_initiate initiation written in place), brace-initialised aggregates and braced lists
// passed to a co_await'ed call (`co_await f(Options{})`, `co_await run("uname", {"-a"})`), and
// default arguments of class type of a coroutine. The way round: name the object in a local
// first (`Options o; co_await f(std::move(o));`), give option records a constructor, and write
// initiations as named locals that capture by reference only. Plain values (strings, numbers,
// smart pointers returned by a call) are safe.
//
// Each primitive has its own header; this one gathers them.
#pragma once

// What this header brought in before it was split, for the files that still lean on it.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async_mutex.hpp"
#include "core/channel.hpp"
#include "core/clock.hpp"
#include "core/fair_lock.hpp"
#include "core/interval.hpp"
#include "core/select.hpp"
#include "core/waiter.hpp"
#include "core/watch.hpp"
