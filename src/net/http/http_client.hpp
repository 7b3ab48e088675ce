// The agent's one HTTP client: HTTPS with the system trust store, connection reuse, proxies from
// the environment, per-request time-outs. Built on libcurl's multi interface driven by the Asio
// loop; nothing of curl shows here.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "core/result.hpp"

namespace tamberg::net::http {

// The HTTP client's log target (the agent's logger switches it off).
inline constexpr std::string_view log_target = "tamberg::net::http";

// A request that gets no byte for this long is abandoned, even without a time-out: a dead peer
// must not hold its caller forever, while a live slow server gets all the time it needs.
inline constexpr std::chrono::seconds stalled_transfer_limit{300};
inline constexpr std::chrono::seconds connect_timeout{30};
inline constexpr int max_redirects = 10;

using Headers = std::vector<std::pair<std::string, std::string>>;

// AWS Signature Version 4, computed by libcurl over the request as sent.
struct AwsSigV4 {
    std::string provider;  // "aws:amz:{region}:{service}"
    std::string access_key_id;
    std::string secret_access_key;
};

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;  // names are sent in lower case; an empty value is sent as "name;"
    // None: the request has no body at all (and no Content-Length); "" is a present, empty body.
    std::optional<std::string> body;
    std::optional<std::chrono::milliseconds> timeout;  // the whole exchange, body included
    bool follow_redirects = false;                     // never for calls that carry secrets
    // Reading stops as soon as the answer's body would pass this size: the exchange then fails
    // with kind "body_too_large" instead of holding a body the caller cannot use.
    std::optional<std::size_t> max_body_size;
    // With max_body_size: a body that passes it is read to its end but only counted, and the
    // exchange succeeds with `body` empty and `dropped_body_size` set.
    bool count_oversized_body = false;
    std::optional<AwsSigV4> aws_sigv4;
};

struct Response {
    std::uint16_t status = 0;
    std::string reason;  // the canonical phrase for the status, not the server's
    Headers headers;     // every header field of the final answer's head, in order, repeated ones included
    std::string body;
    // The whole size of a body that passed max_body_size and was only counted.
    std::optional<std::uint64_t> dropped_body_size;

    // The first header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

// A failed exchange's error kind: Timeout, Transport (no answer), InvalidRequest, Body (the head
// arrived, the body could not be read whole) or BodyTooLarge; a cancelled request is Other.

class HttpClient {
public:
    // A client with default settings. It binds to the executor of its first caller, and runs all
    // its work on a strand of that executor.
    static std::shared_ptr<HttpClient> create();
    ~HttpClient();

    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends one request; the result is the final answer (after redirects, when asked), whatever its
    // status, or the error of the exchange. Safe to call from many tasks at once. A cancelled
    // caller (cancellation slot) ends the exchange with an error of kind "cancelled". Only http and
    // https are spoken; a method that is not an HTTP token, a header name that is not one, or a
    // header value holding CR, LF or NUL fails the request (kind "invalid_request") unsent.
    core::Task<core::Result<Response>> send(Request request);

    struct Impl;

private:
    HttpClient();
    std::shared_ptr<Impl> impl_;
};

// Whether a text is an HTTP token (RFC 9110): what a method or a header name must be.
bool is_token(std::string_view s);
// An address as logs show it: without user information, query and fragment, where URLs carry
// passwords, signatures and tokens.
std::string url_for_log(std::string_view url);

// The canonical reason phrase of a status ("Unauthorized" for 401), or "" when it has none.
std::string_view canonical_reason(std::uint16_t status);
// "401 Unauthorized"; the number alone when the status has no phrase.
std::string status_text(std::uint16_t status);

}  // namespace tamberg::net::http
