/*
 * Tests the base64 encoder and decoder in the standard and URL-safe alphabets. It covers fixed
 * round trips with known text, appending to an existing string, round trips of prefixes of a
 * 256-byte table, and strict decoding that refuses text that is not in canonical form. Decoding
 * returns a result whose ok() is checked before it is dereferenced, and a failure's
 * error().message is compared word for word.
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

namespace tamberg::core {
namespace {

struct RoundTrip {
    std::string bytes;
    std::string standard;
    std::string url_safe;
};

TEST(Base64, EncodesAndDecodesBothAlphabets) {
    // Lengths 1, 2 and 3 give two, one and no '=' of padding. The three-byte case encodes only to
    // the symbols where the two alphabets differ.
    const RoundTrip cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg=="},
        {"fo", "Zm8=", "Zm8="},
        {"foo", "Zm9v", "Zm9v"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
        {std::string("\0\0", 2), "AAA=", "AAA="},
        {"{\"username\":\"u\"}", "eyJ1c2VybmFtZSI6InUifQ==", "eyJ1c2VybmFtZSI6InUifQ=="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.standard);
        EXPECT_EQ(base64_encode(c.bytes, Base64Alphabet::UrlSafe), c.url_safe);
        auto s = base64_decode(c.standard);
        ASSERT_TRUE(s.ok()) << c.standard << ": " << s.error().message;
        EXPECT_EQ(*s, c.bytes);
        auto u = base64_decode(c.url_safe, Base64Alphabet::UrlSafe);
        ASSERT_TRUE(u.ok()) << c.url_safe << ": " << u.error().message;
        EXPECT_EQ(*u, c.bytes);
    }
}

TEST(Base64, AppendingWritesAfterWhatIsThere) {
    // Lengths 0 to 4 cover every padding case, and the last input has a zero byte inside it; the
    // prefix must stay untouched.
    for (const std::string& bytes : std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\xff\x00\xfe", 3)}) {
        std::string out = "head:";
        base64_encode_append(out, bytes);
        EXPECT_EQ(out, "head:" + base64_encode(bytes));
        out = "u:";
        base64_encode_append(out, bytes, Base64Alphabet::UrlSafe);
        EXPECT_EQ(out, "u:" + base64_encode(bytes, Base64Alphabet::UrlSafe));
    }
}

TEST(Base64, EveryByteValueRoundTrips) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    for (auto a : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
        // Lengths are 0, 37, 74, ... up to 222, since 259 passes 256. Their remainders mod 3 run
        // 0, 1, 2, so all three tail shapes are decoded.
        for (std::size_t n = 0; n <= all.size(); n += 37) {
            auto d = base64_decode(base64_encode(all.substr(0, n), a), a);
            ASSERT_TRUE(d.ok());
            EXPECT_EQ(*d, all.substr(0, n));
        }
    }
}

// Each case fails with an exact message: a length that is not a multiple of four, padding that
// leaves no data, a byte outside the chosen alphabet with its value and offset, or a last symbol
// whose unused low bits are not zero, as in "Zh==", where "Zg==" is the canonical form.
TEST(Base64, StrictDecodingRejectsNonCanonicalText) {
    struct Bad {
        std::string text;
        Base64Alphabet alphabet;
        std::string error;
    };
    const Bad cases[] = {
        {"Zg", Base64Alphabet::Standard, "Invalid input length"},
        {"Zm9vY", Base64Alphabet::Standard, "Invalid input length"},
        {"Zg=", Base64Alphabet::Standard, "Invalid input length"},
        {"Z===", Base64Alphabet::Standard, "Invalid padding"},
        {"====", Base64Alphabet::Standard, "Invalid padding"},
        {"Zm9*", Base64Alphabet::Standard, "Invalid symbol 42, offset 3."},
        {"Zh==", Base64Alphabet::Standard, "Invalid last symbol 104, offset 1."},
        {"Zm9=", Base64Alphabet::Standard, "Invalid last symbol 57, offset 2."},
        {"Zg=A", Base64Alphabet::Standard, "Invalid symbol 61, offset 2."},
        {"Zg==Zg==", Base64Alphabet::Standard, "Invalid symbol 61, offset 2."},
        {"Zm9v\nYmFy", Base64Alphabet::Standard, "Invalid symbol 10, offset 4."},
        {" Zm9v", Base64Alphabet::Standard, "Invalid symbol 32, offset 0."},
        {"-_-_", Base64Alphabet::Standard, "Invalid symbol 45, offset 0."},
        {"+/+/", Base64Alphabet::UrlSafe, "Invalid symbol 43, offset 0."},
    };
    for (const auto& c : cases) {
        auto r = base64_decode(c.text, c.alphabet);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().message, c.error) << c.text;
    }
}

}  // namespace
}  // namespace tamberg::core
