// The strict JSON record reader every record of the agent is read with.
//
// Text is parsed into `Node`, a small document that keeps every object member in order, so a key
// given twice is visible (Boost.JSON's DOM silently keeps the last one). A record names its fields
// once, next to its struct:
//
//   struct DeviceProgram { std::string id; std::string name; bool hard_realtime = false; };
//   inline auto describe(core::json::Tag<DeviceProgram>) {
//       using core::json::field;
//       return core::json::record<DeviceProgram>("DeviceProgram", field("id", &DeviceProgram::id),
//           field("name", &DeviceProgram::name), field("hardRealtime", &DeviceProgram::hard_realtime));
//   }
//   auto programs = core::json::read<std::vector<DeviceProgram>>(text);
//
// Rules: required fields must be present ("missing field `x`"), `std::optional` members are
// optional (absent or null give nullopt), `defaulted` fields keep their initial value when absent,
// unknown keys are skipped, a known key twice is "duplicate field `x`", a wrong type is
// "invalid type: {found}, expected {what}", and a record may also be written as an array of its
// values in field order. Nothing but white space may follow the value. A failure inside a field
// keeps its text and gets the field's key (in backticks) added to its context, innermost first.
//
// Other value types plug in by specialising `Reader<T>` with `static Result<T> read(const Node&)`.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "core/result.hpp"

namespace tamberg::core::json {

// ---- The document -------------------------------------------------------------------------------

struct Node;
// A key and its value (a struct, not std::pair: the vector below holds it while Node is still
// incomplete, which std::vector allows and std::pair does not).
struct Member;

struct Node {
    enum class Kind { Null, Bool, Int, Uint, Double, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t int_value = 0;    // Kind::Int (negative or small integers)
    std::uint64_t uint_value = 0;  // Kind::Uint (integers above INT64_MAX)
    double double_value = 0;
    std::string string;
    std::vector<Node> items;      // Kind::Array
    std::vector<Member> members;  // Kind::Object, in document order, duplicates kept

    bool is_null() const { return kind == Kind::Null; }
    // The first member with this key, or null.
    const Node* find(std::string_view key) const;
};

struct Member {
    std::string first;
    Node second;
};

// Parses one JSON text; anything but white space after the value is an error.
Result<Node> parse(std::string_view text);
// From an already parsed value (its objects hold one member per key: the last duplicate won).
Node from_value(const boost::json::value& value);
// Back to a DOM value (of duplicate members the last wins), for untyped parts of a record.
boost::json::value to_value(const Node& node);

// How a found value is described in type errors: `string "abc"`, `integer `5``, `sequence`...
std::string describe_found(const Node& node);
// "invalid type: {found}, expected {expected}"
Error invalid_type(const Node& found, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);
Error json_error(std::string message);

// ---- Readers for plain values ---------------------------------------------------------------------

template <typename T, typename = void>
struct Reader;

template <typename T>
Result<T> read_node(const Node& node) {
    return Reader<T>::read(node);
}

template <>
struct Reader<std::string> {
    static Result<std::string> read(const Node& n) {
        if (n.kind != Node::Kind::String) return invalid_type(n, "a string");
        return n.string;
    }
};

template <>
struct Reader<bool> {
    static Result<bool> read(const Node& n) {
        if (n.kind != Node::Kind::Bool) return invalid_type(n, "a boolean");
        return n.boolean;
    }
};

namespace detail {
template <typename T>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else return "i64";
}
}  // namespace detail

// Integers: floats are refused, out-of-range values are "invalid value: integer `N`, expected u16".
template <typename T>
struct Reader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static Result<T> read(const Node& n) {
        constexpr auto name = detail::integer_name<T>();
        if (n.kind == Node::Kind::Int) {
            const auto v = n.int_value;
            bool fits;
            if constexpr (std::is_signed_v<T>)
                fits = v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
            else
                fits = v >= 0 && static_cast<std::uint64_t>(v) <= std::numeric_limits<T>::max();
            if (!fits) return invalid_value(fmt::format("integer `{}`", v), name);
            return static_cast<T>(v);
        }
        if (n.kind == Node::Kind::Uint) {
            if (n.uint_value > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return invalid_value(fmt::format("integer `{}`", n.uint_value), name);
            return static_cast<T>(n.uint_value);
        }
        return invalid_type(n, name);
    }
};

template <>
struct Reader<double> {
    static Result<double> read(const Node& n) {
        switch (n.kind) {
            case Node::Kind::Double: return n.double_value;
            case Node::Kind::Int: return static_cast<double>(n.int_value);
            case Node::Kind::Uint: return static_cast<double>(n.uint_value);
            default: return invalid_type(n, "f64");
        }
    }
};

// Any JSON value, untyped.
template <>
struct Reader<boost::json::value> {
    static Result<boost::json::value> read(const Node& n) { return to_value(n); }
};

template <>
struct Reader<Node> {
    static Result<Node> read(const Node& n) { return n; }
};

template <typename T>
struct Reader<std::optional<T>> {
    static Result<std::optional<T>> read(const Node& n) {
        if (n.is_null()) return std::optional<T>();
        auto v = read_node<T>(n);
        if (!v) return std::move(v).error();
        return std::optional<T>(std::move(v).value());
    }
};

template <typename T>
struct Reader<std::vector<T>> {
    static Result<std::vector<T>> read(const Node& n) {
        if (n.kind != Node::Kind::Array) return invalid_type(n, "a sequence");
        std::vector<T> out;
        out.reserve(n.items.size());
        for (const auto& item : n.items) {
            auto v = read_node<T>(item);
            if (!v) return std::move(v).error();
            out.push_back(std::move(v).value());
        }
        return out;
    }
};

// A map of text keys; of duplicate keys the last wins.
template <typename T>
struct Reader<std::map<std::string, T>> {
    static Result<std::map<std::string, T>> read(const Node& n) {
        if (n.kind != Node::Kind::Object) return invalid_type(n, "a map");
        std::map<std::string, T> out;
        for (const auto& [key, value] : n.members) {
            auto v = read_node<T>(value);
            if (!v) return std::move(v).error();
            out.insert_or_assign(key, std::move(v).value());
        }
        return out;
    }
};

// ---- Records ------------------------------------------------------------------------------------

template <typename T>
struct Tag {};

enum class Presence { Required, Optional, Defaulted };

template <typename R, typename M>
struct Field {
    std::string_view key;
    M R::*member;
    Presence presence;
};

template <typename M>
struct is_optional : std::false_type {};
template <typename M>
struct is_optional<std::optional<M>> : std::true_type {};

// A field under its JSON key; optional when the member is a std::optional.
template <typename R, typename M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
    return {key, member, is_optional<M>::value ? Presence::Optional : Presence::Required};
}

// A field that keeps the member's initial value when the key is absent.
template <typename R, typename M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*member) {
    return {key, member, Presence::Defaulted};
}

template <typename R, typename... Fs>
struct RecordDescription {
    std::string_view name;  // shown as "struct {name}"
    std::tuple<Fs...> fields;
};

template <typename R, typename... Fs>
constexpr RecordDescription<R, Fs...> record(std::string_view name, Fs... fields) {
    return {name, std::tuple<Fs...>(fields...)};
}

template <typename T, typename = void>
struct has_description : std::false_type {};
template <typename T>
struct has_description<T, std::void_t<decltype(describe(Tag<T>{}))>> : std::true_type {};

namespace detail {

// A field's failure keeps its text; the field it came from goes into its context.
inline Error in_field(Error e, std::string_view key) { return std::move(e).with_context(fmt::format("`{}`", key)); }

template <typename R, typename... Fs>
Result<R> read_record(const Node& n, const RecordDescription<R, Fs...>& d) {
    constexpr std::size_t count = sizeof...(Fs);
    const std::string expected = fmt::format("struct {}", d.name);
    R out{};
    std::optional<Error> failure;

    if (n.kind == Node::Kind::Array) {
        std::size_t index = 0;
        std::apply(
            [&](const auto&... f) {
                auto one = [&](const auto& fld) {
                    if (failure) return;
                    using M = std::remove_reference_t<decltype(out.*(fld.member))>;
                    if (index >= n.items.size()) {
                        failure = json_error(fmt::format("invalid length {}, expected {} with {} elements", index,
                                                         expected, count));
                        return;
                    }
                    auto v = read_node<M>(n.items[index++]);
                    if (!v) failure = in_field(std::move(v).error(), fld.key);
                    else out.*(fld.member) = std::move(v).value();
                };
                (one(f), ...);
            },
            d.fields);
        if (failure) return std::move(*failure);
        if (n.items.size() > count)
            return json_error(fmt::format("invalid length {}, expected fewer elements in array", n.items.size()));
        return out;
    }
    if (n.kind != Node::Kind::Object) return invalid_type(n, expected);

    bool seen[count > 0 ? count : 1] = {};
    for (const auto& member : n.members) {
        const std::string& key = member.first;  // plain references: lambdas below capture them
        const Node& value = member.second;
        std::size_t index = 0;
        bool matched = false;
        std::apply(
            [&](const auto&... f) {
                auto one = [&](const auto& fld) {
                    if (matched || failure) {
                        ++index;
                        return;
                    }
                    if (fld.key == key) {
                        matched = true;
                        if (seen[index]) {
                            failure = json_error(fmt::format("duplicate field `{}`", fld.key));
                        } else {
                            seen[index] = true;
                            using M = std::remove_reference_t<decltype(out.*(fld.member))>;
                            auto v = read_node<M>(value);
                            if (!v) failure = in_field(std::move(v).error(), fld.key);
                            else out.*(fld.member) = std::move(v).value();
                        }
                    }
                    ++index;
                };
                (one(f), ...);
            },
            d.fields);
        if (failure) return std::move(*failure);
    }
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
            auto one = [&](const auto& fld) {
                if (!failure && !seen[index] && fld.presence == Presence::Required)
                    failure = json_error(fmt::format("missing field `{}`", fld.key));
                ++index;
            };
            (one(f), ...);
        },
        d.fields);
    if (failure) return std::move(*failure);
    return out;
}

}  // namespace detail

template <typename T>
struct Reader<T, std::enable_if_t<has_description<T>::value>> {
    static Result<T> read(const Node& n) { return detail::read_record(n, describe(Tag<T>{})); }
};

// ---- Entry points -------------------------------------------------------------------------------

// Reads a T from JSON text (duplicates are errors).
template <typename T>
Result<T> read(std::string_view text) {
    auto doc = parse(text);
    if (!doc) return std::move(doc).error();
    return read_node<T>(*doc);
}

// Reads a T from an already parsed value.
template <typename T>
Result<T> read_value(const boost::json::value& value) {
    return read_node<T>(from_value(value));
}

}  // namespace tamberg::core::json
