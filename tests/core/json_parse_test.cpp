#include "core/json_parse.hpp"

#include <gtest/gtest.h>

#include "core/json_record.hpp"

namespace tamberg::core {
namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Outside JSON nests up to the shared limit, both as a DOM value and through the record reader;
// one level more is an error, not a crash.
TEST(ParseJson, NestingUpToTheLimitIsReadAndBeyondItFails) {
    static_assert(json_max_depth >= 256, "far above the 32 levels of Boost.JSON's default");
    auto deep = parse_json(nested(json_max_depth));
    ASSERT_TRUE(deep.ok()) << deep.error().message;
    EXPECT_TRUE(deep->is_array());
    EXPECT_FALSE(parse_json(nested(json_max_depth + 1)).ok());
    EXPECT_TRUE(json::parse(nested(json_max_depth)).ok());
    EXPECT_FALSE(json::parse(nested(json_max_depth + 1)).ok());
}

TEST(ParseJson, OneTextAndNothingButWhiteSpaceAfterIt) {
    auto v = parse_json(" {\"a\":[1,2]} \n");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->at("a").at(1).as_int64(), 2);
    for (const char* bad : {"", "{} {}", "{\"a\":1,}", "[1] x", "{'a':1}", "/*c*/1", "NaN"})
        EXPECT_FALSE(parse_json(bad).ok()) << bad;
}

}  // namespace
}  // namespace tamberg::core
