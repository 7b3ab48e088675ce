#include "parts/lumarel/forward.hpp"

#include <cctype>

#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace tamberg::parts::lumarel {

namespace http = net::http;

namespace {

bool is_acceptable_value(std::string_view value) {
    for (unsigned char c : value)
        if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return false;
    return true;
}

using core::text::lower;

std::size_t json_string_length(std::string_view s) {
    std::string out;
    append_json_string(out, s);
    return out.size();
}

std::size_t base64_length(std::size_t n) { return (n + 2) / 3 * 4; }

// The answer of one forwarding: a response to wrap, or, for a body that was too large to keep,
// the length its frame would have had.
struct Outcome {
    Response response;
    std::optional<std::size_t> oversized_frame;
};

// Wraps and queues one answer, replacing one that does not fit by a bare 502.
core::Task<void> answer(Outcome outcome, const ResponseQueue& queue, std::size_t frame_limit) {
    const std::string id = outcome.response.request_id;
    const std::string logged_id = core::text::excerpt(id);
    std::string frame;
    if (!outcome.oversized_frame) frame = wrap_for_pulsar(TunnelMessage(std::move(outcome.response)), id);
    const auto size = outcome.oversized_frame ? *outcome.oversized_frame : frame.size();
    if (size > frame_limit) {
        core::log::error(lumarel_target, "Lumarel tunnel: response too large ({} bytes, limit {}) for {}, sending 502",
                         size, frame_limit, logged_id);
        frame = wrap_for_pulsar(bare_answer(id, 502), id);
        // The request id alone can make even that too large: it is bounded as every answer is.
        if (frame.size() > frame_limit) {
            core::log::error(lumarel_target, "Lumarel tunnel: 502 for {} too large ({} bytes, limit {}), dropped",
                             logged_id, frame.size(), frame_limit);
            co_return;
        }
        (void)co_await queue->send(std::move(frame));
        co_return;
    }
    core::log::info(lumarel_target, "Lumarel tunnel: sending response for {} ({} bytes)", logged_id, size);
    if (!co_await queue->send(std::move(frame))) {
        core::log::error(lumarel_target, "Lumarel tunnel: failed to send response for {}: {}", logged_id,
                         "the response queue is closed");
        co_return;
    }
    core::log::info(lumarel_target, "Lumarel tunnel: response sent for {} ({} bytes)", logged_id, size);
}

// The forwarding itself: the answer to queue.
core::Task<Outcome> forward(std::string request_id, std::string forward_url, std::string method, std::string path,
                            HeaderMap headers, std::optional<std::string> body,
                            std::shared_ptr<http::HttpClient> client, std::size_t frame_limit) {
    auto address = forward_address(forward_url, path);
    // The request id is outside input: the lines quote its beginning only.
    const std::string logged_id = core::text::excerpt(request_id);
    core::log::debug(lumarel_target, "Lumarel tunnel: forwarding {} {} (request_id={})", method, address, logged_id);
    auto upper = forward_method(method);
    if (!upper) co_return Outcome{bare_answer(request_id, 400), std::nullopt};

    http::Request request;
    request.method = std::move(*upper);
    request.url = std::move(address);
    for (auto& [name, value] : headers)
        if (!is_never_forwarded(name)) request.headers.emplace_back(name, std::move(value));
    if (body) {
        auto decoded = core::base64_decode(*body);
        if (!decoded) {
            core::log::warn(lumarel_target, "Lumarel tunnel: bad body encoding for {}: {}", logged_id,
                            decoded.error().message);
            co_return Outcome{bare_answer(request_id, 400), std::nullopt};
        }
        request.body = std::move(decoded).value();
        body.reset();
    }
    // A body that cannot fit the frame, whatever the status and headers, is counted to its end and
    // never held.
    request.max_body_size = largest_body_within(request_id, 0, frame_limit);
    request.count_oversized_body = true;

    auto result = co_await client->send(std::move(request));
    if (!result) {
        const auto& e = result.error();
        if (e.is(core::ErrorKind::Body)) {
            core::log::error(lumarel_target, "Lumarel tunnel: failed to read response body for {}: {}", logged_id,
                             e.message);
        } else {
            core::log::error(lumarel_target, "Lumarel tunnel: forward failed for {}: {}", logged_id, e.message);
        }
        co_return Outcome{bare_answer(request_id, 502), std::nullopt};
    }
    Outcome out;
    out.response.request_id = request_id;
    out.response.status = result->status;
    out.response.headers = response_headers(result->headers);
    if (result->dropped_body_size) {
        out.oversized_frame = wrapped_length(out.response, *result->dropped_body_size);
    } else if (!result->body.empty()) {
        out.response.body = core::base64_encode(result->body);
        result->body = std::string();
    }
    core::log::debug(lumarel_target, "Lumarel tunnel: response {} for request_id={}", out.response.status, logged_id);
    co_return out;
}

}  // namespace

std::string forward_address(std::string_view forward_url, std::string_view path) {
    while (!forward_url.empty() && forward_url.back() == '/') forward_url.remove_suffix(1);
    std::string out(forward_url);
    out += path;
    return out;
}

std::optional<std::string> forward_method(std::string_view method) {
    if (!http::is_token(method)) return std::nullopt;
    std::string out;
    out.reserve(method.size());
    for (unsigned char c : method) out.push_back(static_cast<char>(std::toupper(c)));
    return out;
}

bool is_never_forwarded(std::string_view name) {
    // The connection's own headers, and every header that frames the body or the exchange: that
    // framing is the client's alone. A forwarded Content-Length shorter than the body would let
    // the target read the rest as another request on a kept-alive connection, whose answer then
    // goes to whoever sends the next request on it.
    static constexpr std::string_view names[] = {"host",    "connection", "keep-alive", "transfer-encoding",
                                                 "content-length", "expect", "te", "trailer",
                                                 "upgrade", "proxy-connection"};
    const auto n = lower(name);
    for (auto never : names)
        if (n == never) return true;
    return false;
}

HeaderMap response_headers(const http::Headers& headers) {
    HeaderMap out;
    // A name that is not a token would reach the cloud as bytes its JSON reader cannot take.
    for (const auto& [name, value] : headers)
        if (http::is_token(name) && is_acceptable_value(value)) out.insert_or_assign(lower(name), value);
    return out;
}

std::size_t wrapped_length(const Response& response, std::size_t body_size) {
    // The body's base64 needs no JSON escapes: the message with an empty body string, plus it.
    Response empty_body = response;
    empty_body.body = std::string();
    const auto json = tunnel_message_json(empty_body).size() + base64_length(body_size);
    return std::string_view(R"({"payload":"","context":})").size() + base64_length(json) +
           json_string_length(response.request_id);
}

std::size_t largest_body_within(std::string_view request_id, std::uint16_t status, std::size_t limit) {
    const std::size_t frame_overhead = std::string_view(R"({"payload":"","context":})").size() +
                                       json_string_length(request_id);
    const std::size_t json_overhead = tunnel_message_json(Response{std::string(request_id), status, {}, ""}).size();
    if (limit < frame_overhead) return 0;
    const std::size_t json_room = (limit - frame_overhead) / 4 * 3;
    if (json_room < json_overhead) return 0;
    return (json_room - json_overhead) / 4 * 3;
}

core::Task<void> handle_forwarded_request(std::string request_id, std::string forward_url, std::string method,
                                          std::string path, HeaderMap headers, std::optional<std::string> body,
                                          ResponseQueue queue, std::shared_ptr<http::HttpClient> client,
                                          std::size_t frame_limit) {
    auto outcome = co_await forward(request_id, std::move(forward_url), std::move(method), std::move(path),
                                     std::move(headers), std::move(body), std::move(client), frame_limit);
    co_await answer(std::move(outcome), queue, frame_limit);
}

}  // namespace tamberg::parts::lumarel
