// application/x-www-form-urlencoded serialization exactly as the WHATWG URL standard writes it
// (Boost.URL's encoder differs on "*" and "~").
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamberg::core {

// Letters, digits and "*-._" stay, a space becomes "+", every other byte "%XX" in upper case.
std::string form_urlencode(std::string_view bytes);

// "name=value" pairs joined by "&", in the order given.
std::string form_urlencode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace tamberg::core
