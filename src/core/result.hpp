// Failures are values: every fallible operation returns Result<T>, an expected-style value or Error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace tamberg::core {

// The classes of failure that some caller tells apart. Everything else is Other; a new kind is
// added only together with the code that branches on it.
enum class ErrorKind : std::uint8_t {
    Other,
    Io,              // an operating-system call failed; os_error() holds the errno value
    NotFound,        // what was looked for is not there
    Timeout,         // an HTTP request ran out of time
    Transport,       // an HTTP request got no answer (connect, TLS, sending, the head)
    InvalidRequest,  // an HTTP request that cannot be sent as asked (URL, redirect)
    Body,            // an HTTP answer's head came, reading its body failed
    BodyTooLarge,    // an HTTP answer's body passed the request's limit
    Server,          // the engine answered with a status outside 2xx; status() holds it
    Stream,          // the engine reported a failure inside a success answer
};

std::string_view to_string(ErrorKind kind);

// A printable failure: a kind, the text log lines print (`message`), an HTTP status where a
// server answered, an errno value where the system refused, and the context added on the way up.
// The context never shows in `message`; `chain()` shows all of it, for debugging.
class Error {
public:
    explicit Error(std::string msg) : message(std::move(msg)) {}
    Error(ErrorKind kind, std::string msg) : message(std::move(msg)), kind_(kind) {}

    // The engine answered `status` (outside 2xx) with this text.
    static Error server(std::uint16_t status, std::string message);
    // A failed system call: "No such file or directory (os error 2)".
    static Error os(int errno_value);

    ErrorKind kind() const { return kind_; }
    bool is(ErrorKind kind) const { return kind_ == kind; }
    std::optional<std::uint16_t> status() const { return status_; }
    std::optional<int> os_error() const { return os_error_; }
    const std::string& what() const { return message; }

    // Adds what was being done when the failure came up, e.g. "pulling nginx:1"; the last added
    // is the outermost.
    Error& add_context(std::string context) &;
    Error with_context(std::string context) &&;
    const std::vector<std::string>& context() const { return context_; }
    // The outermost context first, then the kind (and status) and the message:
    // "pulling nginx:1: Server 404: manifest unknown".
    std::string chain() const;

    // The failure's own text, as the layer that found it wrote it.
    std::string message;

private:
    ErrorKind kind_ = ErrorKind::Other;
    std::optional<std::uint16_t> status_;
    std::optional<int> os_error_;
    std::vector<std::string> context_;
};

// "No such file or directory (os error 2)", as an I/O error displays.
std::string os_error_text(int errno_value);

template <typename... Args>
Error make_error(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
}

// A value or the failure; there is no empty state, so a Result cannot be default-constructed.
template <typename T, typename E = Error>
class [[nodiscard]] Result {
public:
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

// A default-constructed Result<void> is a success.
template <typename E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(Unit) {}
    Result(E error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    // On a success these throw std::bad_optional_access, as error() of a Result<T> holding a
    // value throws std::bad_variant_access: there is no empty error to hand out.
    E& error() & { return error_.value(); }
    const E& error() const& { return error_.value(); }
    E&& error() && { return std::move(error_).value(); }

private:
    std::optional<E> error_;
};

using Status = Result<void>;

}  // namespace tamberg::core
