/*
 * Encodes and strictly decodes Base64 in either alphabet. Encoding writes straight into the
 * caller's string, four symbols for every three bytes plus padding. Decoding first checks every
 * character and the placement of "=", then the length and the amount of padding. It then unpacks
 * six bits per symbol. Last, it rejects nonzero bits left over in the final symbol, so only
 * canonical text decodes.
 */
#include "core/base64.hpp"

#include <array>
#include <cstdint>

namespace tamberg::core {
namespace {

constexpr std::string_view standard_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_safe_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view chars_of(Base64Alphabet a) {
    return a == Base64Alphabet::UrlSafe ? url_safe_chars : standard_chars;
}

// Never a real index, since indices run from 0 to 63.
constexpr std::uint8_t invalid = 0xff;

// Maps each byte value to its symbol's index, or to invalid for bytes outside the alphabet.
std::array<std::uint8_t, 256> make_table(std::string_view chars) {
    std::array<std::uint8_t, 256> t{};
    t.fill(invalid);
    for (std::size_t i = 0; i < chars.size(); ++i) t[static_cast<unsigned char>(chars[i])] = static_cast<std::uint8_t>(i);
    return t;
}

// Both tables are built once, at the first call, and shared by every later decode.
const std::array<std::uint8_t, 256>& table_of(Base64Alphabet a) {
    static const auto standard = make_table(standard_chars);
    static const auto url_safe = make_table(url_safe_chars);
    return a == Base64Alphabet::UrlSafe ? url_safe : standard;
}

Error invalid_symbol(unsigned char c, std::size_t offset) {
    return make_error("Invalid symbol {}, offset {}.", static_cast<unsigned>(c), offset);
}

}  // namespace

void base64_encode_append(std::string& out, std::string_view bytes, Base64Alphabet alphabet) {
    const auto chars = chars_of(alphabet);
    const std::size_t start = out.size();
    // Room for the whole encoded text is made up front: 4 bytes round up to two groups, (4 + 2) /
    // 3 * 4 = 8 symbols.
    out.resize(start + (bytes.size() + 2) / 3 * 4);
    char* p = out.data() + start;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        // Three bytes form 24 bits, read out as four 6-bit indices from the top down.
        const std::uint32_t v = (std::uint32_t(b[i]) << 16) | (std::uint32_t(b[i + 1]) << 8) | std::uint32_t(b[i + 2]);
        *p++ = chars[(v >> 18) & 63];
        *p++ = chars[(v >> 12) & 63];
        *p++ = chars[(v >> 6) & 63];
        *p++ = chars[v & 63];
    }
    // One leftover byte carries 8 bits, which need two symbols; the rest of the group is "==". Two
    // leftover bytes take three symbols and one "=".
    if (n - i == 1) {
        const std::uint32_t v = std::uint32_t(b[i]) << 16;
        *p++ = chars[(v >> 18) & 63];
        *p++ = chars[(v >> 12) & 63];
        *p++ = '=';
        *p++ = '=';
    } else if (n - i == 2) {
        const std::uint32_t v = (std::uint32_t(b[i]) << 16) | (std::uint32_t(b[i + 1]) << 8);
        *p++ = chars[(v >> 18) & 63];
        *p++ = chars[(v >> 12) & 63];
        *p++ = chars[(v >> 6) & 63];
        *p++ = '=';
    }
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet) {
    std::string out;
    base64_encode_append(out, bytes, alphabet);
    return out;
}

Result<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet) {
    const auto& table = table_of(alphabet);
    // Symbols are checked before the length, so a stray character is named even in a short text.
    std::size_t padding = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            // "=" may only close the text: at most two, nothing but "=" after the first one.
            std::size_t j = i;
            while (j < text.size() && text[j] == '=') ++j;
            // Reports the first "=" itself when anything other than "=" follows it.
            if (j != text.size()) return invalid_symbol(c, i);
            padding = text.size() - i;
            break;
        }
        if (table[c] == invalid) return invalid_symbol(c, i);
    }
    // A text such as "A===" passes the length check but fails here with three padding characters.
    if (text.size() % 4 != 0) return Error("Invalid input length");
    // A text such as "A===" passes the length check but fails here with three padding characters.
    if (padding > 2) return Error("Invalid padding");

    std::string out;
    out.reserve(text.size() / 4 * 3);
    const std::size_t symbols = text.size() - padding;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < symbols; ++i) {
        // Each symbol adds six bits, and a byte is emitted whenever eight are ready. Older bits
        // shifted past the top of acc are already emitted.
        acc = (acc << 6) | table[static_cast<unsigned char>(text[i])];
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    // Bits left after the last byte must be zero. "QQ==" leaves the four low bits of Q's 16, which
    // are zero, and decodes to "A". "QR==" leaves the low bits of 17 and is rejected.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
        const std::size_t last = symbols - 1;
        return make_error("Invalid last symbol {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(text[last])), last);
    }
    return out;
}

}  // namespace tamberg::core
