/*
 * Validates, reports and repairs UTF-8, then quotes, lowercases, compares, trims and shortens
 * text. The strict checks (is_valid_utf8, utf8_error, lossy_utf8) walk the input through
 * sequence_at. It either accepts a sequence or says how many bytes form the bad prefix to skip.
 * debug_quoted instead uses the looser next_code_point, which only checks continuation bits. No
 * function keeps state between calls.
 */
#include "core/text.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace tamberg::core::text {
namespace {

// Length of the well-formed sequence at `i`, or 0 with `consumed` set to the length of the maximal
// prefix of a well-formed sequence (at least 1) that must be replaced.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& consumed) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) return 1;
    std::size_t need;
    // Only the second byte has narrower bounds: E0 and F0 exclude overlong forms, ED excludes
    // surrogates, and F4 excludes code points above U+10FFFF. Later bytes take the full 80..BF.
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // C0, C1, F5..FF and a stray continuation byte can start no sequence, so the bad prefix is
        // that byte alone.
        consumed = 1;
        return 0;
    }
    std::size_t k = 1;
    for (; k < need; ++k) {
        if (i + k >= s.size()) break;
        unsigned char b = byte(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
    }
    if (k == need) return need;
    // k counts the bytes that matched, lead included: for E2 82 at the end of the input the loop
    // stops at k = 2, so those two bytes are replaced as one.
    consumed = k;
    return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t bad = 0;
        std::size_t n = sequence_at(s, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::optional<std::string> utf8_error(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t bad = 0;
        std::size_t n = sequence_at(s, i, bad);
        if (n == 0) {
            const auto lead = static_cast<unsigned char>(s[i]);
            // A valid start whose sequence runs into the end of the input is incomplete.
            if (lead >= 0xC2 && lead <= 0xF4 && i + bad == s.size())
                return fmt::format("incomplete utf-8 byte sequence from index {}", i);
            // Here the bad prefix ends before the input does: for E2 41 it is the E2 alone,
            // reported as 1 byte.
            return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad, i);
        }
        i += n;
    }
    return std::nullopt;
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t bad = 0;
        std::size_t n = sequence_at(s, i, bad);
        if (n > 0) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            // One U+FFFD per bad prefix, then exactly those bytes are skipped: E2 82 41 becomes
            // U+FFFD followed by A.
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    return out;
}

namespace {
// One code point from UTF-8 text; invalid bytes come back one at a time as themselves.
std::uint32_t next_code_point(std::string_view s, std::size_t& i, std::size_t& len) {
    auto b = static_cast<unsigned char>(s[i]);
    len = 1;
    std::uint32_t cp = b;
    // The lead byte's range fixes the length, and only the 10xxxxxx pattern of the following bytes
    // is checked, so overlong and surrogate forms still decode.
    if (b >= 0xC0 && b < 0xE0) { len = 2; cp = b & 0x1F; }
    else if (b >= 0xE0 && b < 0xF0) { len = 3; cp = b & 0x0F; }
    else if (b >= 0xF0 && b < 0xF8) { len = 4; cp = b & 0x07; }
    if (len > 1) {
        // A sequence cut by the end of the input, or broken by a non-continuation byte, yields its
        // lead byte alone as the value.
        if (i + len > s.size()) { len = 1; return b; }
        for (std::size_t k = 1; k < len; ++k) {
            auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) { len = 1; return b; }
            cp = (cp << 6) | (c & 0x3F);
        }
    }
    return cp;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 0;
        auto cp = next_code_point(text, i, len);
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) out += fmt::format("\\u{{{:x}}}", cp);
                else out.append(text.substr(i, len));
        }
        i += len;
    }
    out += '"';
    return out;
}

namespace {
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = lower_ascii(c);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    return true;
}

std::string_view trim(std::string_view text, std::string_view blanks) {
    const auto begin = text.find_first_not_of(blanks);
    // Empty text, or text made only of blanks, gives an empty view.
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // text[end] exists because text is longer than max_bytes. For 61 C3 A9 with a limit of 2, end
    // moves from 2 to 1 and only 61 remains.
    std::size_t end = max_bytes;
    // Back to the first byte of the sequence that the mark cuts (continuation bytes are 10xxxxxx).
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string excerpt(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    std::string out(utf8_prefix(text, max_bytes));
    // The mark comes on top of the limit, so the result is longer than max_bytes.
    out += "\u2026";
    return out;
}

}  // namespace tamberg::core::text
