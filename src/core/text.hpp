// Small text helpers: UTF-8 checks and lossy decoding, ASCII case and blanks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tamberg::core::text {

bool is_valid_utf8(std::string_view bytes);

// Empty when the bytes are UTF-8; otherwise what is wrong and where, in the usual wording
// ("invalid utf-8 sequence of 1 bytes from index 3", "incomplete utf-8 byte sequence from index 5").
std::optional<std::string> utf8_error(std::string_view bytes);

// Replaces each maximal ill-formed subsequence with one U+FFFD (the Unicode / WHATWG rule).
std::string lossy_utf8(std::string_view bytes);

// A text in Rust's debug form: quoted, with \" \\ \n \r \t \0 and \u{..} for other control
// characters (C0, DEL and C1); bytes that are not UTF-8 pass through.
std::string debug_quoted(std::string_view text);

// The longest beginning of `text` of at most `max_bytes` bytes that does not cut a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// How much of a value from outside an error text quotes: a frame of many megabytes must not
// become a log line of many megabytes.
inline constexpr std::size_t quoted_value_limit = 100;
// `text` itself when it is at most `max_bytes` long, else its utf8_prefix followed by "…".
std::string excerpt(std::string_view text, std::size_t max_bytes = quoted_value_limit);

// ASCII only: every other byte (UTF-8 included) stays as it is.
std::string lower(std::string_view text);
bool iequals(std::string_view a, std::string_view b);

// Space, tab, LF, CR, form feed and vertical tab.
inline constexpr std::string_view ascii_blanks = " \t\n\r\f\v";
// The text without the given blanks at either end.
std::string_view trim(std::string_view text, std::string_view blanks = ascii_blanks);

}  // namespace tamberg::core::text
