// The strict JSON record reader: any bytes give a document or an error, and a record read from
// them a value or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json_record.hpp"
#include "parts/cc/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamberg;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto node = core::json::parse(text)) {
        (void)core::json::to_value(*node);
        (void)core::json::describe_found(*node);
    }
    (void)core::json::read<parts::cc::MessageEnvelope>(text);
    (void)core::json::read<std::vector<std::string>>(text);
    (void)core::json::read<std::optional<std::int64_t>>(text);
    return 0;
}
