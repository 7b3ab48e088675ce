// Runs the web server in-process on a free loopback port, and runs command-line clients against it.
#pragma once

#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "core/loops.hpp"
#include "core/task.hpp"
#include "parts/cc/cc_global.hpp"
#include "support/free_port.hpp"
#include "support/run_async.hpp"
#include "web_server/web_server.hpp"

namespace tamberg::testing {

inline bool wait_listening(std::uint16_t port, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    boost::asio::io_context io;
    while (std::chrono::steady_clock::now() < until) {
        boost::asio::ip::tcp::socket s(io);
        boost::system::error_code ec;
        s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
        if (!ec) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The runtime a server under test runs on: the agent's own (loops, each run by one thread) or
// one io_context that all the threads run, where a connection's handlers may run on any of them.
enum class Runtime { Loops, SharedContext };

class ServerUnderTest {
public:
    // `adjust` may change the server's limits before it starts.
    explicit ServerUnderTest(parts::cc::ConnectionMode initial = parts::cc::ConnectionMode::Autonomous,
                             unsigned threads = 4, const std::function<void(web_server::WebServer&)>& adjust = {},
                             Runtime runtime = Runtime::Loops)
        : mode(core::make_guarded(initial)), guard_(boost::asio::make_work_guard(io_)) {
        port = free_port();
        auto server = std::make_shared<web_server::WebServer>(
            web_server::WebServer{{boost::asio::ip::make_address("127.0.0.1"), port}, mode});
        if (adjust) adjust(*server);
        if (runtime == Runtime::Loops) loops_.emplace(threads);
        group_.emplace(loops_ ? loops_->executor() : boost::asio::any_io_executor(io_.get_executor()));
        task_.emplace(group_->spawn("web server", web_server::WebServer::start(server), core::TaskEnd::Expected));
        if (loops_) loops_->start();
        else
            for (unsigned i = 0; i < threads; ++i) pool_.emplace_back([this] { io_.run(); });
        if (!wait_listening(port, std::chrono::seconds(5))) ADD_FAILURE() << "server did not start listening";
    }
    // Stops the server as the agent does, which ends its connections and the requests that wait;
    // false when its task did not end.
    bool stop() {
        task_->cancel();
        return wait_until([this] { return task_->ended(); });
    }
    ~ServerUnderTest() {
        if (!stop()) ADD_FAILURE() << "the server did not stop";  // the loops are stopped under it below
        group_.reset();
        if (loops_) {
            wind_down(*loops_);
        } else {
            guard_.reset();
            io_.stop();
            for (auto& t : pool_) t.join();
        }
    }
    ServerUnderTest(const ServerUnderTest&) = delete;
    ServerUnderTest& operator=(const ServerUnderTest&) = delete;

    std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    parts::cc::SharedConnectionMode mode;
    std::uint16_t port = 0;

private:
    std::optional<core::Loops> loops_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> pool_;
    std::optional<core::TaskGroup> group_;
    std::optional<core::TaskHandle> task_;
};

struct CommandResult {
    int status = -1;
    std::string out;
};

// Runs a shell command, returning its exit status and standard output.
inline CommandResult run_command(const std::string& command) {
    CommandResult r;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return r;
    std::array<char, 65536> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

inline std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

}  // namespace tamberg::testing
