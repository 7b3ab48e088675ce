/*
 * Decodes a message envelope's base64 payload and accepts it only when the bytes are valid UTF-8.
 * Also builds the JSON acknowledgement frame for a message id.
 */
#include "parts/cc/envelope.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "core/base64.hpp"
#include "core/text.hpp"

namespace tamberg::parts::cc {

namespace json = boost::json;

core::Result<std::string> MessageEnvelope::decode_payload() const {
    auto bytes = core::base64_decode(payload);
    if (!bytes) return core::make_error("Message envelope base64 decode error: {}", bytes.error().message);
    if (auto bad = core::text::utf8_error(*bytes)) return core::make_error("Could not convert decoded bytes to utf8: {}", *bad);
    return std::move(*bytes);
}

std::string acknowledgement_frame(std::string_view message_id) {
    // Serialising the id as a JSON string quotes and escapes it, so an id such as a"b becomes
    // "a\"b" and cannot break the frame.
    return "{\"ack\":true,\"messageId\":" + json::serialize(json::string(message_id)) + "}";
}

}  // namespace tamberg::parts::cc
