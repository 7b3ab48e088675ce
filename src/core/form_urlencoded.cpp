/*
 * Percent-encodes bytes for form bodies and joins name=value pairs with '&'. Each byte is read as
 * unsigned, so the bytes of a multi-byte UTF-8 character are escaped one by one.
 */
#include "core/form_urlencoded.hpp"

namespace tamberg::core {

std::string form_urlencode(std::string_view bytes) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                    c == '-' || c == '.' || c == '_';
        if (keep) {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            // High nibble first, then low: '/' (0x2F) becomes "%2F".
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

std::string form_urlencode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        // An empty list yields an empty string.
        if (!out.empty()) out.push_back('&');
        out += form_urlencode(name);
        out.push_back('=');
        out += form_urlencode(value);
    }
    return out;
}

}  // namespace tamberg::core
