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
