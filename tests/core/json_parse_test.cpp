#include "core/json_parse.hpp"

#include <fmt/format.h>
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

// A text whose values are many and small would take far more as a tree than as text; both
// readers refuse it, with the bound in the error, before they take more than the bound allows,
// and read texts of the same size whose values are few or large.
TEST(ParseJson, WhatATextMayAllocateIsBoundedBySize) {
    auto zeros = [](std::size_t n) {
        std::string out = "{\"x\":[0";
        for (std::size_t i = 1; i < n; ++i) out += ",0";
        return out + "]}";
    };
    struct Case {
        const char* what;
        std::string text;
        bool readable;
    };
    const Case cases[] = {
        {"a long list of zeros", zeros(1 << 20), false},
        {"a long text", "{\"x\":\"" + std::string(2 << 20, 'a') + "\"}", true},
        {"a small dense object", "{" + [] {
             std::string members;
             for (int i = 0; i < 500; ++i) members += fmt::format("{}\"k{}\":{}", i ? "," : "", i, i);
             return members;
         }() + "}", true},
        {"a list of records", "[" + [] {
             std::string records;
             for (int i = 0; i < 20000; ++i)
                 records += fmt::format("{}{{\"id\":\"{:036}\",\"name\":\"program {}\",\"hardRealtime\":false}}",
                                        i ? "," : "", i, i);
             return records;
         }() + "]", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto bound = json_allocation_bound(c.text.size());
        const std::string error = json_allocation_error(c.text.size());
        EXPECT_NE(error.find(std::to_string(bound)), std::string::npos) << error;
        auto value = parse_json(c.text);
        EXPECT_EQ(value.ok(), c.readable) << (value.ok() ? "" : value.error().message);
        if (!c.readable) {
            EXPECT_EQ(value.error().message, error);
        }
        auto node = json::parse(c.text);
        EXPECT_EQ(node.ok(), c.readable) << (node.ok() ? "" : node.error().message);
        if (!c.readable) {
            EXPECT_EQ(node.error().message, error);
        }
    }
}

}  // namespace
}  // namespace tamberg::core
