// What travels on the tunnel's two message-service sockets: the tunnel's own record (a request
// from the cloud or the device's answer), the consumer frame that wraps it on the way in, the
// producer frame that wraps it on the way out, and the acknowledgement frame.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/json_record.hpp"
#include "core/result.hpp"

namespace tamberg::parts::lumarel {

inline constexpr std::string_view lumarel_target = "tamberg::parts::lumarel";

using HeaderMap = std::map<std::string, std::string>;

struct Request {
    std::string request_id;
    std::string guid;  // checked for presence only
    std::string forward_url;
    std::string method;
    std::string path;
    HeaderMap headers;
    std::optional<std::string> body;  // base64
};

struct Response {
    std::string request_id;
    std::uint16_t status = 0;
    HeaderMap headers;
    std::optional<std::string> body;  // base64

    bool operator==(const Response&) const = default;
};

using TunnelMessage = std::variant<Request, Response>;

struct PulsarConsumerMessage {
    std::string payload;
    std::string message_id;
};

// The record names read as "struct variant TunnelMessage::Request" in type errors.
inline auto describe(core::json::Tag<Request>) {
    using core::json::field;
    return core::json::record<Request>("variant TunnelMessage::Request", field("request_id", &Request::request_id),
                                       field("guid", &Request::guid), field("forward_url", &Request::forward_url),
                                       field("method", &Request::method), field("path", &Request::path),
                                       field("headers", &Request::headers), field("body", &Request::body));
}
inline auto describe(core::json::Tag<Response>) {
    using core::json::field;
    return core::json::record<Response>("variant TunnelMessage::Response",
                                        field("request_id", &Response::request_id),
                                        field("status", &Response::status), field("headers", &Response::headers),
                                        field("body", &Response::body));
}
inline auto describe(core::json::Tag<PulsarConsumerMessage>) {
    using core::json::field;
    return core::json::record<PulsarConsumerMessage>("PulsarConsumerMessage",
                                                     field("payload", &PulsarConsumerMessage::payload),
                                                     field("messageId", &PulsarConsumerMessage::message_id));
}

// Reads a TunnelMessage from JSON text: `type` ("request" or "response") may stand anywhere.
core::Result<TunnelMessage> read_tunnel_message(std::string_view json);

// The message and its message id from one consumer frame's text.
core::Result<std::pair<TunnelMessage, std::string>> unwrap_from_pulsar(std::string_view text);

// Compact JSON of a message, keys in the record's order.
std::string tunnel_message_json(const TunnelMessage& message);

// {"payload":base64(message JSON),"context":context}
std::string wrap_for_pulsar(const TunnelMessage& message, std::string_view context);
// The same frame; the message's body is released as soon as it has been written.
std::string wrap_for_pulsar(TunnelMessage&& message, std::string_view context);

// {"messageId":id}
std::string acknowledgement_frame(std::string_view message_id);

// Appends `text` as a JSON string (RFC 8259 escapes).
void append_json_string(std::string& out, std::string_view text);

// A consumer frame as the debug log shows it: its message id when the frame can be read that far,
// and its length, never its content (tunnelled requests carry credentials and bodies).
std::string describe_frame(std::string_view text);

}  // namespace tamberg::parts::lumarel
