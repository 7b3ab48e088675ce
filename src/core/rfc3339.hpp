// A strict RFC 3339 date-time reader: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)" and nothing
// else. "T" and "Z" may be lower case; any number of fraction digits is read, the ninth and
// earlier count (later ones are dropped, not rounded). Second 60 (a leap second) is accepted
// where it can occur, at 23:59 UTC (the offset taken into account), and counts on from ":59", so
// it reads like the first second of the next day.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.hpp"

namespace tamberg::core::rfc3339 {

// A point in time in UTC: whole seconds since 1970-01-01T00:00:00Z plus a fraction in
// nanoseconds (always 0..999'999'999, also before the epoch).
struct Instant {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;

    friend constexpr auto operator<=>(const Instant&, const Instant&) = default;

    // Nanoseconds since the epoch, or nothing outside the signed 64-bit range (before
    // 1677-09-21T00:12:43.145224192Z or after 2262-04-11T23:47:16.854775807Z).
    std::optional<std::int64_t> unix_nanos() const;
    // Whole microseconds since the epoch, sub-microsecond digits dropped (toward the past).
    std::int64_t unix_micros() const;
    // The instant of a count of microseconds since the epoch.
    static Instant from_unix_micros(std::int64_t micros);

    Instant minus_seconds(std::int64_t s) const { return Instant{seconds - s, nanos}; }
};

// Reads one date-time with its offset; the error says what is wrong.
Result<Instant> parse(std::string_view text);

}  // namespace tamberg::core::rfc3339
