// A frame from the message service as the link reads it: the envelope record, its base64 and
// UTF-8 payload, and the command JSON inside.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json_parse.hpp"
#include "core/json_record.hpp"
#include "parts/cc/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamberg;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto envelope = core::json::read<parts::cc::MessageEnvelope>(text);
    if (!envelope) return 0;
    (void)parts::cc::acknowledgement_frame(envelope->message_id);
    auto payload = envelope->decode_payload();
    if (!payload) return 0;
    if (auto message = core::parse_json(*payload); message && message->is_object()) {
        if (const auto* type = message->get_object().if_contains("type")) (void)type->is_string();
    }
    return 0;
}
