#include "parts/lumarel/forward.hpp"

#include <cctype>

#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace tamberg::parts::lumarel {

namespace http = net::http;

namespace {

bool is_tchar(unsigned char c) {
    if (std::isalnum(c)) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~': return true;
        default: return false;
    }
}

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

// Wraps and queues one answer, replacing one that does not fit by a bare 502.
core::Task<void> answer(Response response, const ResponseQueue& queue, std::size_t frame_limit) {
    const std::string id = response.request_id;
    auto frame = wrap_for_pulsar(TunnelMessage(std::move(response)), id);
    if (frame.size() > frame_limit) {
        core::log::error(lumarel_target, "Lumarel tunnel: response too large ({} bytes, limit {}) for {}, sending 502",
                         frame.size(), frame_limit, id);
        frame = wrap_for_pulsar(bare_answer(id, 502), id);
        (void)co_await queue->send(std::move(frame));
        co_return;
    }
    const auto size = frame.size();
    core::log::info(lumarel_target, "Lumarel tunnel: sending response for {} ({} bytes)", id, size);
    if (!co_await queue->send(std::move(frame))) {
        core::log::error(lumarel_target, "Lumarel tunnel: failed to send response for {}: {}", id,
                         "the response queue is closed");
        co_return;
    }
    core::log::info(lumarel_target, "Lumarel tunnel: response sent for {} ({} bytes)", id, size);
}

// The forwarding itself: the answer to queue.
core::Task<Response> forward(std::string request_id, std::string forward_url, std::string method, std::string path,
                             HeaderMap headers, std::optional<std::string> body,
                             std::shared_ptr<http::HttpClient> client, std::size_t frame_limit) {
    auto address = forward_address(forward_url, path);
    core::log::debug(lumarel_target, "Lumarel tunnel: forwarding {} {} (request_id={})", method, address, request_id);
    auto upper = forward_method(method);
    if (!upper) co_return bare_answer(request_id, 400);

    http::Request request;
    request.method = std::move(*upper);
    request.url = std::move(address);
    for (auto& [name, value] : headers)
        if (!is_hop_by_hop(name)) request.headers.emplace_back(name, std::move(value));
    if (body) {
        auto decoded = core::base64_decode(*body);
        if (!decoded) {
            core::log::warn(lumarel_target, "Lumarel tunnel: bad body encoding for {}: {}", request_id,
                            decoded.error().message);
            co_return bare_answer(request_id, 400);
        }
        request.body = std::move(decoded).value();
        body.reset();
    }
    // A body that cannot fit the frame is not read whole first.
    const auto body_cap = largest_body_within(request_id, 65535, frame_limit);
    request.max_body_size = body_cap;

    auto result = co_await client->send(std::move(request));
    if (!result) {
        const auto& e = result.error();
        if (e.is(core::ErrorKind::BodyTooLarge)) {
            // The whole length is never known here: the reading stopped at the cap.
            core::log::error(lumarel_target,
                             "Lumarel tunnel: response too large (body over {} bytes, limit {}) for {}, sending 502",
                             body_cap, frame_limit, request_id);
            co_return bare_answer(request_id, 502);
        }
        if (e.is(core::ErrorKind::Body)) {
            core::log::error(lumarel_target, "Lumarel tunnel: failed to read response body for {}: {}", request_id,
                             e.message);
        } else {
            core::log::error(lumarel_target, "Lumarel tunnel: forward failed for {}: {}", request_id, e.message);
        }
        co_return bare_answer(request_id, 502);
    }
    Response out;
    out.request_id = request_id;
    out.status = result->status;
    out.headers = response_headers(result->headers);
    if (!result->body.empty()) {
        out.body = core::base64_encode(result->body);
        result->body = std::string();
    }
    core::log::debug(lumarel_target, "Lumarel tunnel: response {} for request_id={}", out.status, request_id);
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
    if (method.empty()) return std::nullopt;
    std::string out;
    out.reserve(method.size());
    for (unsigned char c : method) {
        if (!is_tchar(c)) return std::nullopt;
        out.push_back(static_cast<char>(std::toupper(c)));
    }
    return out;
}

bool is_hop_by_hop(std::string_view name) {
    auto n = lower(name);
    return n == "host" || n == "connection" || n == "keep-alive" || n == "transfer-encoding";
}

HeaderMap response_headers(const http::Headers& headers) {
    HeaderMap out;
    for (const auto& [name, value] : headers)
        if (is_acceptable_value(value)) out.insert_or_assign(lower(name), value);
    return out;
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
    auto response = co_await forward(request_id, std::move(forward_url), std::move(method), std::move(path),
                                     std::move(headers), std::move(body), std::move(client), frame_limit);
    co_await answer(std::move(response), queue, frame_limit);
}

}  // namespace tamberg::parts::lumarel
