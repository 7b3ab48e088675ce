/*
 * Checks rfc3339::parse and the Instant it returns. An Instant holds whole Unix seconds plus a
 * nanosecond part that is never negative, so a time before the epoch has negative seconds and
 * positive nanos. unix_nanos() gives an optional value because the full range of years does not
 * fit in a signed 64-bit count. unix_micros() rounds toward the past. Accepted texts are checked
 * against both fields and unix_nanos; refused texts must fail with an error message that quotes
 * the input.
 */
#include "core/rfc3339.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace tamberg::core::rfc3339 {
namespace {

// The bounds of unix_nanos: 9223372036.854775807 s after the epoch and 9223372036.854775808 s
// before it.
constexpr auto i64_max = std::numeric_limits<std::int64_t>::max();
constexpr auto i64_min = std::numeric_limits<std::int64_t>::min();

struct Accepted {
    const char* name;
    const char* text;
    std::int64_t seconds;
    std::uint32_t nanos;
    // Empty when the instant falls outside the signed 64-bit nanosecond range.
    std::optional<std::int64_t> unix_nanos;
};

class Rfc3339Accepted : public ::testing::TestWithParam<Accepted> {};

TEST_P(Rfc3339Accepted, GivesTheInstant) {
    const auto& c = GetParam();
    // The Instant from parse is kept in seconds and nanos; unix_nanos is checked against the same
    // row.
    auto r = parse(c.text);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->seconds, c.seconds);
    EXPECT_EQ(r->nanos, c.nanos);
    EXPECT_EQ(r->unix_nanos(), c.unix_nanos);
}

// Worked rows: 04:34:05+01:30 less 1:30 is 03:04:05Z, 1704164645. 23:04:05-04:00 on the 1st plus
// four hours crosses midnight to the same instant. 23:59:59.25Z on 1969-12-31 is seconds -1 and
// nanos 250000000, so unix_nanos is -1000000000 + 250000000 = -750000000. A leap second :60 counts
// as the next second's start: 23:59:60.5Z gives 1483228800, which is 2017-01-01T00:00:00Z.
// -9223372037 s plus 145224192 ns is exactly i64_min, and one nanosecond earlier is out of range.
// Year 0 at +00:01 moves 60 s before year 0 and is still accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, Rfc3339Accepted,
    ::testing::Values(
        Accepted{"docker_nanoseconds", "2024-01-02T03:04:05.123456789Z", 1704164645, 123456789, 1704164645123456789},
        Accepted{"lower_case_t_and_z", "2024-01-02t03:04:05z", 1704164645, 0, 1704164645000000000},
        Accepted{"positive_offset", "2024-01-02T04:34:05+01:30", 1704164645, 0, 1704164645000000000},
        Accepted{"negative_offset_across_midnight", "2024-01-01T23:04:05.5-04:00", 1704164645, 500000000,
                 1704164645500000000},
        Accepted{"minus_zero_offset", "2024-01-02T03:04:05-00:00", 1704164645, 0, 1704164645000000000},
        Accepted{"one_fraction_digit", "2024-01-02T03:04:05.1Z", 1704164645, 100000000, 1704164645100000000},
        Accepted{"digits_past_the_ninth_dropped", "2024-01-02T03:04:05.123456789999Z", 1704164645, 123456789,
                 1704164645123456789},
        Accepted{"epoch", "1970-01-01T00:00:00Z", 0, 0, 0},
        Accepted{"before_epoch_fraction_positive", "1969-12-31T23:59:59.25Z", -1, 250000000, -750000000},
        Accepted{"leap_day", "2024-02-29T12:00:00Z", 1709208000, 0, 1709208000000000000},
        Accepted{"leap_day_of_2000", "2000-02-29T00:00:00Z", 951782400, 0, 951782400000000000},
        Accepted{"leap_second_utc", "2016-12-31T23:59:60.5Z", 1483228800, 500000000, 1483228800500000000},
        Accepted{"leap_second_with_offset", "1990-12-31T15:59:60-08:00", 662688000, 0, 662688000000000000},
        Accepted{"last_nanosecond_in_range", "2262-04-11T23:47:16.854775807Z", 9223372036, 854775807, i64_max},
        Accepted{"first_nanosecond_past_range", "2262-04-11T23:47:16.854775808Z", 9223372036, 854775808,
                 std::nullopt},
        Accepted{"year_9999", "9999-12-31T23:59:59.999999999Z", 253402300799, 999999999, std::nullopt},
        Accepted{"earliest_nanosecond_in_range", "1677-09-21T00:12:43.145224192Z", -9223372037, 145224192, i64_min},
        Accepted{"nanosecond_before_range", "1677-09-21T00:12:43.145224191Z", -9223372037, 145224191, std::nullopt},
        Accepted{"year_0_east_offset_goes_before_it", "0000-01-01T00:00:00+00:01", -62167219260, 0, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct Refused {
    const char* name;
    const char* text;
};

class Rfc3339Refused : public ::testing::TestWithParam<Refused> {};

TEST_P(Rfc3339Refused, IsAnError) {
    auto r = parse(GetParam().text);
    ASSERT_FALSE(r) << GetParam().text;
    // The error message must quote the offending text, which even an empty input satisfies.
    EXPECT_NE(r.error().message.find(GetParam().text), std::string::npos) << r.error().message;
}

// A leap second is accepted only at 23:59:60 UTC: +01:00 turns local 23:59:60 into 22:59:60Z,
// which is refused like the midday one. Fractions need at least one digit after a dot, and the
// whole text must be used.
INSTANTIATE_TEST_SUITE_P(Table, Rfc3339Refused,
                         ::testing::Values(Refused{"empty", ""}, Refused{"date_only", "2024-01-02"},
                                           Refused{"no_offset", "2024-01-02T03:04:05"},
                                           Refused{"space_separator", "2024-01-02 03:04:05Z"},
                                           Refused{"two_digit_year", "24-01-02T03:04:05Z"},
                                           Refused{"signed_year", "+2024-01-02T03:04:05Z"},
                                           Refused{"one_digit_month", "2024-1-02T03:04:05Z"},
                                           Refused{"month_13", "2024-13-02T03:04:05Z"},
                                           Refused{"month_0", "2024-00-02T03:04:05Z"},
                                           Refused{"day_0", "2024-01-00T03:04:05Z"},
                                           Refused{"april_31", "2024-04-31T03:04:05Z"},
                                           Refused{"feb_29_common_year", "2023-02-29T03:04:05Z"},
                                           Refused{"feb_29_of_1900", "1900-02-29T03:04:05Z"},
                                           Refused{"hour_24", "2024-01-02T24:00:00Z"},
                                           Refused{"minute_60", "2024-01-02T03:60:05Z"},
                                           Refused{"second_61", "2016-12-31T23:59:61Z"},
                                           Refused{"leap_second_midday", "2016-12-31T12:00:60Z"},
                                           Refused{"leap_second_local_midnight_only", "2016-12-31T23:59:60+01:00"},
                                           Refused{"empty_fraction", "2024-01-02T03:04:05.Z"},
                                           Refused{"comma_fraction", "2024-01-02T03:04:05,5Z"},
                                           Refused{"trailing_space", "2024-01-02T03:04:05Z "},
                                           Refused{"trailing_text", "2024-01-02T03:04:05Zhello"},
                                           Refused{"offset_without_colon", "2024-01-02T03:04:05+0100"},
                                           Refused{"offset_one_digit_hour", "2024-01-02T03:04:05+1:00"},
                                           Refused{"offset_hour_24", "2024-01-02T03:04:05+24:00"},
                                           Refused{"offset_minute_60", "2024-01-02T03:04:05+01:60"},
                                           Refused{"offset_seconds", "2024-01-02T03:04:05+01:00:00"},
                                           Refused{"letters_in_digits", "2024-0a-02T03:04:05Z"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Rfc3339Instant, MicrosecondsDropSubMicrosecondDigitsTowardThePast) {
    // 123456789 ns floors to 123456 µs.
    EXPECT_EQ(parse("2024-01-02T03:04:05.123456789Z")->unix_micros(), 1704164645123456);
    // seconds -1 and nanos 999999500: the part below a microsecond is dropped toward the past,
    // -1000000 + 999999 = -1 µs, not 0.
    EXPECT_EQ(parse("1969-12-31T23:59:59.9999995Z")->unix_micros(), -1);
    EXPECT_EQ(parse("1969-12-31T23:59:59Z")->unix_micros(), -1000000);
}

TEST(Rfc3339Instant, FromMicrosecondsRoundTripsAndOrdersAtNanosecondPrecision) {
    for (std::int64_t micros : {std::int64_t{1704164585123456}, std::int64_t{0}, std::int64_t{-1},
                                std::int64_t{-1500001}}) {
        // -1500001 µs becomes seconds -2 and nanos 499999000, since nanos stay within 0 to
        // 999999999.
        auto instant = Instant::from_unix_micros(micros);
        EXPECT_LT(instant.nanos, 1'000'000'000u);
        EXPECT_EQ(instant.unix_micros(), micros);
    }
    EXPECT_EQ(Instant::from_unix_micros(-1), (Instant{-1, 999999000}));
    auto position = Instant::from_unix_micros(1704164585123456);
    // Equal instants compare equal whichever way they were built, and one extra nanosecond orders
    // later.
    EXPECT_EQ(*parse("2024-01-02T03:03:05.123456Z"), position);
    EXPECT_LT(position, *parse("2024-01-02T03:03:05.123456001Z"));
    // The leap second orders after the last nanosecond of 23:59:59 because it maps to the
    // following second.
    EXPECT_GT(*parse("2016-12-31T23:59:60Z"), *parse("2016-12-31T23:59:59.999999999Z"));
    // 03:04:05.123456789 less 60 s is 03:03:05.123456789, whose floored micros equal the position
    // above.
    EXPECT_EQ(parse("2024-01-02T03:04:05.123456789Z")->minus_seconds(60).unix_micros(), 1704164585123456);
}

}  // namespace
}  // namespace tamberg::core::rfc3339
