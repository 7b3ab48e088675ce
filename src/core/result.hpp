// Failures are values: every fallible operation returns Result<T>, an expected-style value or Error.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace tamberg::core {

// A printable failure. `kind` lets callers tell classes of failures apart where a Part needs it
// (a server error from a transport error, say); `message` is the text that log lines print.
struct Error {
    std::string kind;
    std::string message;

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}
    Error(std::string k, std::string msg) : kind(std::move(k)), message(std::move(msg)) {}

    const std::string& what() const { return message; }
};

template <typename... Args>
Error make_error(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
}

template <typename T, typename E = Error>
class [[nodiscard]] Result {
public:
    // An empty result is a failure; it exists so results can be default-constructed by the runtime.
    Result() : v_(std::in_place_index<1>, E{}) {}
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

// Success without a value.
struct Unit {};

template <typename E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(Unit) {}
    Result(E error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const E& error() const& { return error_; }
    E&& error() && { return std::move(error_); }

private:
    E error_{};
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace tamberg::core
