/*
 * Checks the text helpers against tables of inputs and expected outputs: debug_quoted escaping,
 * the messages utf8_error gives for the first bad sequence, the ASCII-only lower, iequals and
 * trim, and how excerpt cuts at quoted_value_limit. Each row is checked on its own, and its input
 * is streamed into the failure message, so a failing row names itself and the other rows still
 * run.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

using tamberg::core::text::debug_quoted;

TEST(DebugQuoted, EscapesLikeRustsDebugForm) {
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\n\nr\rt\tz", R"("q\"b\\n\nr\rt\tz")"},
        {std::string("\0\x1b\x7f", 3), R"("\0\u{1b}\u{7f}")"},
        {"caf\xC3\xA9 'x'", "\"caf\xC3\xA9 'x'\""},  // UTF-8 and single quotes stay
        {"\xC2\x85", R"("\u{85}")"},                 // a C1 control character
        {"\xFF", "\"\xFF\""},                        // a byte that is not UTF-8 passes through
    };
    for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.in), c.out) << c.in;
}

TEST(Utf8Error, NamesTheFirstBadSequenceLikeTheStandardLibrary) {
    struct U {
        std::string bytes;
        std::optional<std::string> error;
    };
    // A nullopt row means the bytes are valid. Running off the end reports "incomplete ... from
    // index N". A break inside the input counts the bytes accepted before it: "\xE2\x82x" gives 2
    // bytes at index 0, and "\xF0\x9F\x98x" gives 3 bytes.
    for (const auto& u : std::vector<U>{
             {"plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt},
             {"a\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
             {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
             {"ab\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
             {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
             {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // a surrogate
             {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
             {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
             {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
         })
        EXPECT_EQ(tamberg::core::text::utf8_error(u.bytes), u.error) << u.bytes;
}

TEST(AsciiText, CaseAndBlanksTouchOnlyAscii) {
    using namespace tamberg::core::text;
    EXPECT_EQ(lower("Content-Type: ABC-xyz \xC3\x89"), "content-type: abc-xyz \xC3\x89");
    struct Eq { std::string_view a, b; bool equal; };
    // Case folding covers ASCII letters only. '[' and '{' differ by the same 0x20 bit as 'A' and
    // 'a' but are not letters, so they must compare unequal.
    for (const auto& c : {Eq{"Content-Length", "content-length", true}, Eq{"HTTP", "http", true},
                          Eq{"http", "https", false}, Eq{"\xC3\x89", "\xC3\xA9", false}, Eq{"", "", true},
                          Eq{"[", "{", false}})
        EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    struct Trim { std::string_view in, out; };
    // The default set strips space, tab, form feed, vertical tab, CR and LF at both ends, but not
    // the two-byte non-ASCII sequence. All-blank and empty inputs give an empty view.
    for (const auto& c : {Trim{" \t\f\v x y \r\n", "x y"}, Trim{" \t\r\n", ""}, Trim{"", ""}, Trim{"x", "x"},
                          Trim{"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"}})
        EXPECT_EQ(trim(c.in), c.out) << c.in;
    // With an explicit set only those characters are stripped, so the leading \v and the \f before
    // the line end remain.
    EXPECT_EQ(trim("\v a b \f\r\n", " \t\r\n"), "\v a b \f");
}

TEST(Excerpt, OutsideValuesAreCutOnACharacterWithAnEllipsis) {
    using tamberg::core::text::excerpt;
    using tamberg::core::text::quoted_value_limit;
    // A value of exactly quoted_value_limit bytes comes back whole. One byte more cuts it to the
    // limit and appends the three-byte UTF-8 ellipsis, so even a 64 MiB input yields limit + 3
    // bytes.
    const std::string at_limit(quoted_value_limit, 'a');
    EXPECT_EQ(excerpt(at_limit), at_limit);
    EXPECT_EQ(excerpt(at_limit + "b"), at_limit + "\u2026");
    EXPECT_EQ(excerpt(std::string(64 << 20, 'x')).size(), quoted_value_limit + 3);
    // "\xC3\xA9" spans the mark: the excerpt ends before it.
    EXPECT_EQ(excerpt(std::string(9, 'a') + "\xC3\xA9zz", 10), std::string(9, 'a') + "\u2026");
    // With eight leading bytes, the two-byte character ends at byte 10, within the limit, so it is
    // kept before the ellipsis.
    EXPECT_EQ(excerpt(std::string(8, 'a') + "\xC3\xA9zz", 10), std::string(8, 'a') + "\xC3\xA9\u2026");
}
