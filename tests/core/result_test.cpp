#include "core/result.hpp"

#include <gtest/gtest.h>

using tamberg::core::Error;
using tamberg::core::Result;

TEST(Result, CarriesValueOrError) {
    Result<int> ok = 5;
    Result<int> bad = Error("boom");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, 5);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "boom");
    tamberg::core::Status s;
    EXPECT_TRUE(s.ok());
    tamberg::core::Status f = Error("x");
    EXPECT_FALSE(f.ok());
}
