// Base64 (RFC 4648) with canonical padding. The decoder is strict: it accepts exactly what the
// encoder produces, so a text that decodes also re-encodes to itself.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tamberg::core {

enum class Base64Alphabet {
    Standard,  // "+" and "/"
    UrlSafe,   // "-" and "_"
};

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::Standard);
// The same text appended to `out`, written in place (large texts are built without a copy).
void base64_encode_append(std::string& out, std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::Standard);

// Fails on a length that is not a multiple of 4 ("Invalid input length"), a character outside the
// alphabet or "=" before the end ("Invalid symbol 42, offset 3."), padding that is not canonical
// ("Invalid padding") and a last character whose unused bits are not zero ("Invalid last symbol
// 66, offset 3."). White space and line breaks are invalid symbols.
Result<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Standard);

}  // namespace tamberg::core
