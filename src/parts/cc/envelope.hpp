// The message envelope and its acknowledgement, apart from the link's network code.
#pragma once

#include <string>
#include <string_view>

#include "core/json_record.hpp"
#include "core/result.hpp"

namespace tamberg::parts::cc {

// One queue message as the message service delivers it.
struct MessageEnvelope {
    std::string message_id;
    std::string payload;  // standard padded base64 of the inner JSON message

    // The decoded payload text, or the error text.
    core::Result<std::string> decode_payload() const;
};
inline auto describe(core::json::Tag<MessageEnvelope>) {
    using core::json::field;
    return core::json::record<MessageEnvelope>("MessageEnvelope", field("messageId", &MessageEnvelope::message_id),
                                               field("payload", &MessageEnvelope::payload));
}

// {"ack":true,"messageId":"..."}, compact, `ack` first.
std::string acknowledgement_frame(std::string_view message_id);

}  // namespace tamberg::parts::cc
