// A fake Docker Engine for tests: an HTTP/1.1 server on a Unix socket in a temporary directory,
// with programmable answers per method and path prefix, recording every request it gets.
//
//   FakeEngine engine;
//   engine.route("GET", "/v1.43/containers/json", FakeEngineAnswer::json(200, R"([{"Names":["/a"]}])"));
//   auto client = net::docker::DockerClient::at_socket(engine.socket_path());
//   auto list = block_on(client.list_containers(true));
//   EXPECT_EQ(engine.requests().at(0).target, "/v1.43/containers/json?all=true");
//   engine.stop();  // "engine down": the socket is gone, connecting fails
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async.hpp"
#include "support/run_async.hpp"

namespace tamberg::testing {

struct EngineRequestRecord {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;    // before "?"
    std::string query;   // after "?" (without it)
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
    std::string body;

    // The first header of that name (any case), or nothing.
    std::optional<std::string> header(std::string_view name) const;
};

struct FakeEngineAnswer {
    std::uint16_t status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Content-Type", "application/json"}
    std::string body;  // sent with Content-Length when `chunks` is empty

    // A chunked body instead: each piece is sent after its pause.
    std::vector<std::pair<std::chrono::milliseconds, std::string>> chunks;
    bool end_chunks = true;  // false: no final chunk, the connection stays open (a followed stream)

    std::chrono::milliseconds delay{0};  // pause before the head
    bool never_answer = false;           // read the request, then keep silent
    bool close_mid_body = false;         // announce the whole body, send half of it, close
    std::optional<std::string> raw;      // these bytes instead of an answer, then close

    static FakeEngineAnswer json(std::uint16_t status, std::string body);
    static FakeEngineAnswer empty(std::uint16_t status = 204);
    // The engine's error form: {"message": "..."}.
    static FakeEngineAnswer error(std::uint16_t status, std::string_view message);
    // A followed log: multiplexed frames, chunked, one chunk per piece.
    static FakeEngineAnswer stream(std::string content_type,
                                   std::vector<std::pair<std::chrono::milliseconds, std::string>> chunks,
                                   bool end = true);
};

class FakeEngine {
public:
    using Handler = std::function<FakeEngineAnswer(const EngineRequestRecord&)>;

    FakeEngine();  // listening at once
    ~FakeEngine();
    FakeEngine(const FakeEngine&) = delete;
    FakeEngine& operator=(const FakeEngine&) = delete;

    const std::string& socket_path() const;

    // The route added last that matches the method and a prefix of the path answers; no match
    // answers 404 {"message":"page not found"}.
    void route(std::string method, std::string path_prefix, FakeEngineAnswer answer);
    void route(std::string method, std::string path_prefix, Handler handler);

    std::vector<EngineRequestRecord> requests() const;
    // Connections accepted and not yet closed (by either side).
    std::size_t open_connections() const;
    // Waits (up to `timeout`) until open_connections() == n.
    bool wait_open_connections(std::size_t n, std::chrono::milliseconds timeout) const;

    // Stops listening and removes the socket: clients then fail to connect.
    void stop();

    // One frame of a multiplexed log stream (stream 0 stdin, 1 stdout, 2 stderr).
    static std::string frame(int stream, std::string_view payload);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Runs a task to its end and returns its result: the one test runner, with its watchdog, on a
// single thread.
template <typename T>
T block_on(core::Task<T> task) {
    return run_async(std::move(task), std::chrono::seconds(30), 1);
}

}  // namespace tamberg::testing
