// Small text helpers: UTF-8 checks and lossy decoding.
#pragma once

#include <string>
#include <string_view>

namespace tamberg::core::text {

bool is_valid_utf8(std::string_view bytes);

// Replaces each maximal ill-formed subsequence with one U+FFFD (the Unicode / WHATWG rule).
std::string lossy_utf8(std::string_view bytes);

}  // namespace tamberg::core::text
