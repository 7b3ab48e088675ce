#include "core/log.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "parts/constants.hpp"
#include "support/log_capture.hpp"

using tamberg::core::log::Level;
using tamberg::parts::constants::parse_log_filter_level;

TEST(LogFilterLevel, OnlyExactLowerCaseNamesCount) {
    struct Case { const char* value; Level level; };
    const Case cases[] = {
        {nullptr, Level::Info}, {"", Level::Info},      {"error", Level::Error}, {"warn", Level::Warn},
        {"info", Level::Info},  {"debug", Level::Debug}, {"trace", Level::Trace}, {"INFO", Level::Info},
        {"Debug", Level::Info}, {"off", Level::Info},    {"ERROR", Level::Info},  {" debug", Level::Info},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_log_filter_level(c.value), c.level) << (c.value ? c.value : "(unset)");
}

TEST(LogLine, HasUtcTimestampAppNameLevelAndMessage) {
    std::string line = tamberg::core::log::format_log_line(Level::Warn, "two\nlines");
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[Varnoke Agent\] WARN: two\nlines\n)")))
        << line;
}

TEST(Logger, LevelAndTargetFiltering) {
    tamberg::testing::LogCapture capture(Level::Debug);
    tamberg::core::log::debug("tamberg::parts::api", "kept {}", 1);
    tamberg::core::log::trace("tamberg::parts::api", "dropped: above the level");
    tamberg::core::log::error("tamberg::net::http", "dropped: library switched off");
    tamberg::core::log::error("tamberg::net::docker::client", "dropped: below a switched-off target");
    tamberg::core::log::info("tamberg::net::httpx", "kept: only whole path segments match");
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"kept 1", "kept: only whole path segments match"}));
    ASSERT_EQ(capture.records().size(), 2u);
    EXPECT_EQ(capture.records()[0].target, "tamberg::parts::api");
}
