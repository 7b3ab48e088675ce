// One HTTP/1.1 exchange with the engine on its Unix socket: connect, write the request, read the
// answer's head, then its body piece by piece. Beast stays inside engine_transport.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "net/docker/docker_client.hpp"

namespace tamberg::net::docker {

struct EngineRequest {
    std::string method;  // "GET", "POST", "DELETE"
    std::string target;  // "/v1.43/containers/json?all=true", already encoded
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> json_body;  // sent with Content-Type application/json
};

struct EngineHead {
    std::uint16_t status = 0;
    std::string content_type;
};

// Largest body read whole into memory.
inline constexpr std::size_t max_engine_body = 64 * 1024 * 1024;

class EngineExchange {
public:
    // Connects, writes the request and reads the answer's head, all within `timeout`, which also
    // bounds the body until stop_deadline(). The socket is bound to `executor`.
    static core::Task<core::Result<std::unique_ptr<EngineExchange>>> open(boost::asio::any_io_executor executor,
                                                                          std::string socket_path,
                                                                          EngineRequest request,
                                                                          std::chrono::milliseconds timeout);
    ~EngineExchange();

    const EngineHead& head() const;
    // The next bytes of the body (never empty), or nothing at its end.
    core::Task<core::Result<std::optional<std::string>>> next_piece();
    // The rest of the body in one text, at most max_engine_body bytes.
    core::Task<core::Result<std::string>> read_rest();
    // A streamed answer is bounded only up to its head.
    void stop_deadline();
    // The next read (and what follows) must complete within `limit` from now; past it the
    // read fails with "Timeout error" and the connection is closed.
    void expires_after(std::chrono::milliseconds limit);
    // Closes the socket; a pending read ends with an error. Call on the socket's executor.
    void close();

    struct Impl;

private:
    explicit EngineExchange(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The engine's error answer as an error value: its JSON `message`, else the body text.
core::Error server_error_from(std::uint16_t status, std::string_view body);

}  // namespace tamberg::net::docker
