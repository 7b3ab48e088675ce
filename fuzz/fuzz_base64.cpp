// The strict base64 decoder: whatever decodes re-encodes to exactly the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamberg::core;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
        auto decoded = base64_decode(text, alphabet);
        if (decoded && base64_encode(*decoded, alphabet) != text) std::abort();
    }
    // And the other way round.
    auto encoded = base64_encode(text);
    auto back = base64_decode(encoded);
    if (!back || *back != text) std::abort();
    return 0;
}
