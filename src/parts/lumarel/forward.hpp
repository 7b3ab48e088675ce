// One HTTP request that the cloud sent through the tunnel: performed against the address it
// names, its answer wrapped and queued for the connection's writer.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "net/http/http_client.hpp"
#include "parts/lumarel/messages.hpp"

namespace tamberg::parts::lumarel {

// The largest producer frame queued; a larger answer becomes a bare 502.
inline constexpr std::size_t max_wrapped_response = 31'457'280;

// The connection's bounded queue of finished producer frames (text messages).
using ResponseQueue = std::shared_ptr<core::Channel<std::string>>;

// forward_url without its trailing "/" characters, then path as it stands.
std::string forward_address(std::string_view forward_url, std::string_view path);

// The method upper-cased, or nothing when it is not an HTTP token.
std::optional<std::string> forward_method(std::string_view method);

// Request headers that are never forwarded (any letter case): the connection's own and those that
// frame the request, which the HTTP client writes itself.
bool is_never_forwarded(std::string_view name);

// The answer's headers as the tunnel passes them on: lower-case names that are HTTP tokens,
// values of visible ASCII, spaces and tabs only, the last acceptable value of a repeated name.
HeaderMap response_headers(const net::http::Headers& headers);

// The largest body whose answer (with no headers) still fits in a frame of `limit` bytes: reading
// a body stops beyond it.
std::size_t largest_body_within(std::string_view request_id, std::uint16_t status, std::size_t limit);

// The length of the producer frame of `response` (its request id as context) once it carries a
// body of `body_size` (> 0) bytes in place of its own.
std::size_t wrapped_length(const Response& response, std::size_t body_size);

// Status only: `{}` headers, no body.
inline Response bare_answer(std::string request_id, std::uint16_t status) {
    return Response{std::move(request_id), status, {}, std::nullopt};
}

// Performs the request and queues exactly one answer (unless the queue is closed).
core::Task<void> handle_forwarded_request(std::string request_id, std::string forward_url, std::string method,
                                          std::string path, HeaderMap headers, std::optional<std::string> body,
                                          ResponseQueue queue, std::shared_ptr<net::http::HttpClient> client,
                                          std::size_t frame_limit = max_wrapped_response);

}  // namespace tamberg::parts::lumarel
