// The agent's numbered error texts and its one way of ending on purpose.
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace tamberg::parts::errors {

enum class ErrorCode : std::uint8_t {
    InvalidAgentCredentials = 0,
    Reserved1 = 1,
    UnknownAuthenticationError = 2,
    UnsupportedArchitecture = 3,
    UnsupportedOperatingSystem = 4,
    OperatingSystemNotDetected = 5,
    FingerprintUnavailable = 6,
    ConfigMalformedOrMissing = 7,
    ConfigMissingAgentId = 8,
    ConfigMissingAgentSecret = 9,
    RelayChangesNotifyFailed = 10,
    LocalStateNotifyFailed = 11,
    WireguardDownFailed = 12,
    WireguardUpFailed = 13,
    InterfaceCheckFailed = 14,
    WireguardConfigRequestFailed = 15,
    InvalidJsonResponse = 16,
};

// The variant's text, as displaying it gives.
std::string_view to_string(ErrorCode code);

// Logs "Error: {message}" at error level and ends the process at once with exit status 1.
[[noreturn]] void fatal_error(std::string_view message);

}  // namespace tamberg::parts::errors

template <>
struct fmt::formatter<tamberg::parts::errors::ErrorCode> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(tamberg::parts::errors::ErrorCode c, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(tamberg::parts::errors::to_string(c), ctx);
    }
};
