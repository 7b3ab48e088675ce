/*
 * Builds the printable forms of failures: the kind names, the full chain of context, kind, status
 * and message, and the errno text that Error::os stores beside the errno value itself.
 */
#include "core/result.hpp"

#include <cstring>

namespace tamberg::core {

std::string_view to_string(ErrorKind kind) {
    switch (kind) {
        // Other, and any value outside the listed enumerators, falls through to the "Other"
        // returned after the switch.
        case ErrorKind::Other: break;
        case ErrorKind::Io: return "Io";
        case ErrorKind::NotFound: return "NotFound";
        case ErrorKind::Timeout: return "Timeout";
        case ErrorKind::Transport: return "Transport";
        case ErrorKind::InvalidRequest: return "InvalidRequest";
        case ErrorKind::Body: return "Body";
        case ErrorKind::BodyTooLarge: return "BodyTooLarge";
        case ErrorKind::Server: return "Server";
        case ErrorKind::Stream: return "Stream";
    }
    return "Other";
}

Error Error::server(std::uint16_t status, std::string message) {
    Error e(ErrorKind::Server, std::move(message));
    e.status_ = status;
    return e;
}

Error Error::os(int errno_value) {
    Error e(ErrorKind::Io, os_error_text(errno_value));
    e.os_error_ = errno_value;
    return e;
}

Error& Error::add_context(std::string context) & {
    context_.push_back(std::move(context));
    return *this;
}

Error Error::with_context(std::string context) && {
    add_context(std::move(context));
    return std::move(*this);
}

std::string Error::chain() const {
    std::string out;
    // Context is stored innermost first, so walking it backwards prints the outermost first:
    // adding "a" then "b" gives "b: a: ".
    for (auto it = context_.rbegin(); it != context_.rend(); ++it) {
        out += *it;
        out += ": ";
    }
    // An Other kind adds no label, so only the contexts and the message show.
    if (kind_ != ErrorKind::Other) {
        out += to_string(kind_);
        if (status_) out += fmt::format(" {}", *status_);
        out += ": ";
    }
    out += message;
    return out;
}

std::string os_error_text(int errno_value) {
    // strerrordesc_np returns null for an errno it does not know, which then reads "Unknown
    // error".
    const char* text = ::strerrordesc_np(errno_value);
    return fmt::format("{} (os error {})", text ? text : "Unknown error", errno_value);
}

}  // namespace tamberg::core
