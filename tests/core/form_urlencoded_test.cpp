/*
 * Checks form_urlencode against a table, and checks how form_urlencode_pairs joins pairs. In the
 * table, letters, digits and *-._ pass through unchanged, a space becomes '+', and the other
 * bytes, '~' and UTF-8 included, become '%' followed by two upper-case hex digits.
 */
#include "core/form_urlencoded.hpp"

#include <gtest/gtest.h>

namespace tamberg::core {
namespace {

struct EncodeCase {
    std::string input;
    std::string expected;
};
// Names a failing case by its input string alone.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.input); }

class FormUrlencode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(FormUrlencode, EncodesLikeWhatwg) { EXPECT_EQ(form_urlencode(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Table, FormUrlencode,
    ::testing::Values(EncodeCase{"", ""}, EncodeCase{"AZaz09", "AZaz09"}, EncodeCase{"*-._", "*-._"},
                      EncodeCase{"~", "%7E"}, EncodeCase{"+", "%2B"}, EncodeCase{"/", "%2F"}, EncodeCase{":", "%3A"},
                      EncodeCase{"a b", "a+b"}, EncodeCase{"=&?#%", "%3D%26%3F%23%25"},
                      EncodeCase{"\xC3\xA9\xE2\x82\xAC", "%C3%A9%E2%82%AC"},  // UTF-8 "é€"
                      EncodeCase{std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
                      EncodeCase{"eyJh.b-c_d+e/f==", "eyJh.b-c_d%2Be%2Ff%3D%3D"}));

TEST(FormUrlencodePairs, JoinsPairsInOrder) {
    EXPECT_EQ(form_urlencode_pairs({{"subscriptionType", "Key_Shared"}, {"receiverQueueSize", "50"}, {"token", "a b+c"}}),
              "subscriptionType=Key_Shared&receiverQueueSize=50&token=a+b%2Bc");
    EXPECT_EQ(form_urlencode_pairs({}), "");
    // A key with an empty value still gets its '=', and a space in a key is encoded the same way
    // as one in a value.
    EXPECT_EQ(form_urlencode_pairs({{"k y", ""}}), "k+y=");
}

}  // namespace
}  // namespace tamberg::core
