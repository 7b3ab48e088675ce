#include "core/rfc3339.hpp"

#include <chrono>
#include <limits>

namespace tamberg::core::rfc3339 {

namespace {

constexpr std::int64_t nanos_per_second = 1'000'000'000;

class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return at_end() ? '\0' : text_[pos_]; }
    std::size_t position() const { return pos_; }

    // Exactly `count` decimal digits.
    std::optional<int> digits(int count) {
        int value = 0;
        for (int i = 0; i < count; ++i) {
            if (at_end() || !is_digit(text_[pos_])) return std::nullopt;
            value = value * 10 + (text_[pos_++] - '0');
        }
        return value;
    }
    bool literal(char c) {
        if (peek() != c || at_end()) return false;
        ++pos_;
        return true;
    }
    bool one_of(char a, char b) { return literal(a) || literal(b); }
    // One or more digits as nanoseconds: the first nine count, the rest are skipped.
    std::optional<std::uint32_t> fraction() {
        std::uint32_t value = 0;
        int read = 0;
        while (!at_end() && is_digit(text_[pos_])) {
            if (read < 9) value = value * 10 + static_cast<std::uint32_t>(text_[pos_] - '0');
            ++read;
            ++pos_;
        }
        if (read == 0) return std::nullopt;
        for (int i = read; i < 9; ++i) value *= 10;
        return value;
    }

private:
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    std::string_view text_;
    std::size_t pos_ = 0;
};

Error bad(std::string_view what, std::string_view text) {
    return make_error("invalid RFC 3339 date-time ({}): \"{}\"", what, text);
}

}  // namespace

std::optional<std::int64_t> Instant::unix_nanos() const {
    // In 128 bits: near the lower end the whole seconds alone overflow while the sum still fits.
    const __int128 total = static_cast<__int128>(seconds) * nanos_per_second + nanos;
    if (total < std::numeric_limits<std::int64_t>::min() || total > std::numeric_limits<std::int64_t>::max())
        return std::nullopt;
    return static_cast<std::int64_t>(total);
}

std::int64_t Instant::unix_micros() const {
    // Four-digit years keep seconds far inside the range where this cannot overflow.
    return seconds * 1'000'000 + static_cast<std::int64_t>(nanos / 1000);
}

Instant Instant::from_unix_micros(std::int64_t micros) {
    std::int64_t s = micros / 1'000'000;
    std::int64_t rest = micros % 1'000'000;
    if (rest < 0) {
        rest += 1'000'000;
        --s;
    }
    return Instant{s, static_cast<std::uint32_t>(rest * 1000)};
}

Result<Instant> parse(std::string_view text) {
    Cursor c(text);
    auto year = c.digits(4);
    if (!year || !c.literal('-')) return bad("year", text);
    auto month = c.digits(2);
    if (!month || !c.literal('-')) return bad("month", text);
    auto day = c.digits(2);
    if (!day) return bad("day", text);
    if (!c.one_of('T', 't')) return bad("date and time separator", text);
    auto hour = c.digits(2);
    if (!hour || !c.literal(':')) return bad("hour", text);
    auto minute = c.digits(2);
    if (!minute || !c.literal(':')) return bad("minute", text);
    auto second = c.digits(2);
    if (!second) return bad("second", text);
    std::uint32_t nanos = 0;
    if (c.literal('.')) {
        auto f = c.fraction();
        if (!f) return bad("fraction", text);
        nanos = *f;
    }
    int offset_seconds = 0;
    if (!c.one_of('Z', 'z')) {
        int sign = 0;
        if (c.literal('+')) sign = 1;
        else if (c.literal('-')) sign = -1;
        else return bad("offset", text);
        auto oh = c.digits(2);
        if (!oh || !c.literal(':')) return bad("offset", text);
        auto om = c.digits(2);
        if (!om) return bad("offset", text);
        if (*oh > 23 || *om > 59) return bad("offset out of range", text);
        offset_seconds = sign * (*oh * 3600 + *om * 60);
    }
    if (!c.at_end()) return bad("trailing input", text);

    namespace ch = std::chrono;
    const ch::year_month_day date{ch::year{*year}, ch::month{static_cast<unsigned>(*month)},
                                  ch::day{static_cast<unsigned>(*day)}};
    if (!date.ok()) return bad("no such date", text);
    if (*hour > 23 || *minute > 59 || *second > 60) return bad("time out of range", text);

    const std::int64_t days = ch::sys_days(date).time_since_epoch().count();
    // Second 60 (a leap second) simply counts on from ":59": it orders after every instant of its
    // minute and reads like the first second of the next one.
    const std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_seconds;
    // Leap seconds are inserted at the end of a UTC day only (the offset taken into account).
    if (*second == 60 && ((seconds - 1) % 86400 + 86400) % 86400 != 86399) return bad("leap second not at 23:59 UTC", text);
    return Instant{seconds, nanos};
}

}  // namespace tamberg::core::rfc3339
