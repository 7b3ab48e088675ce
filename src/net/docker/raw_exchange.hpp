// A request written as given on the engine's Unix socket, and the whole answer as the engine
// sends it, read until it closes the connection. For answers judged byte for byte by the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "core/async.hpp"
#include "core/result.hpp"

namespace tamberg::net::docker {

struct RawExchangeLimits {
    // Longest silence: connecting, writing, and between two reads.
    std::chrono::milliseconds idle_limit;
    // Largest answer, head included.
    std::size_t answer_limit;
};

// The answer (head and body). A silence past the idle limit fails with ErrorKind::Timeout, an
// answer past the size limit with ErrorKind::BodyTooLarge; a socket error carries the system's
// text ("Connection refused (os error 111)").
core::Task<core::Result<std::string>> exchange_until_close(std::string socket_path, std::string request,
                                                           RawExchangeLimits limits);

}  // namespace tamberg::net::docker
