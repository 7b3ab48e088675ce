// Name lookups that hold no thread of the runtime and no other lookup: a numeric address is read
// at once; a name goes to the C library's asynchronous lookup (getaddrinfo_a), which runs each
// request on a helper thread of its own and reports back here. A lookup that does not answer
// within the caller's bound is abandoned where it is: the caller goes on, and the helper thread
// ends by itself when the system resolver gives up.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/async.hpp"
#include "core/result.hpp"

namespace tamberg::net {

// The TCP endpoints of `host` (a name or a numeric address) and `port` (a number or a service
// name), in the order the system gives them. A lookup still unanswered after `limit` fails with
// "name lookup of {host} did not answer within {limit} ms" (kind Timeout). Cancellation ends the
// wait at once.
core::Task<core::Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve_tcp(std::string host, std::string port,
                                                                                  std::chrono::milliseconds limit);

}  // namespace tamberg::net
