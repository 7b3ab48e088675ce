/*
 * Maps each ErrorCode to its fixed text, which the header's fmt formatter prints when a code is
 * displayed. It also ends the process after logging a fatal message.
 */
#include "parts/errors.hpp"

#include <unistd.h>

#include "core/log.hpp"

namespace tamberg::parts::errors {

std::string_view to_string(ErrorCode code) {
    // Every enumerator has its own case and there is no default, so the compiler can warn when a
    // code is added without text.
    switch (code) {
        case ErrorCode::InvalidAgentCredentials: return "The provided agent ID and secret are not correct.";
        case ErrorCode::Reserved1: return "reserved";
        case ErrorCode::UnknownAuthenticationError: return "Unhandled/unknown authentication error.";
        case ErrorCode::UnsupportedArchitecture:
            return "The architecture is compatible to run the binary but not compatible to proceed with Varnoke.";
        case ErrorCode::UnsupportedOperatingSystem:
            return "The operating system is compatible to run the binary but not compatible to proceed with Varnoke.";
        case ErrorCode::OperatingSystemNotDetected: return "Could not detect the operating system.";
        case ErrorCode::FingerprintUnavailable:
            return "Could not compute the machine fingerprint due to WMI or otherwise.";
        case ErrorCode::ConfigMalformedOrMissing: return "The configuration YAML file is malformed or missing.";
        case ErrorCode::ConfigMissingAgentId: return "The configuration YAML file is missing the agent ID key.";
        case ErrorCode::ConfigMissingAgentSecret: return "The configuration YAML file is missing the Agent secret key.";
        case ErrorCode::RelayChangesNotifyFailed:
            return "Cannot notify the server that changes have been made locally related to the implementation of "
                   "relay configurations";
        case ErrorCode::LocalStateNotifyFailed: return "Cannot notify the server of the local system state.";
        case ErrorCode::WireguardDownFailed: return "Could not bring down the Wireguard interface.";
        case ErrorCode::WireguardUpFailed: return "Could not bring up the Wireguard interface.";
        case ErrorCode::InterfaceCheckFailed: return "Could not check if the interface in question existed.";
        case ErrorCode::WireguardConfigRequestFailed:
            return "Could not make successful API request to get latest Wireguard config.";
        case ErrorCode::InvalidJsonResponse: return "Could not decode response as valid JSON.";
    }
    // This is reached only for a value outside the enumerators, such as ErrorCode cast from 17,
    // which then formats as an empty string.
    return "";
}

// The message is logged before `_exit`, which also skips atexit handlers and the flushing of stdio
// buffers.
void fatal_error(std::string_view message) {
    core::log::error("tamberg::parts::errors", "Error: {}", message);
    // _exit: no static destructors while other threads still run.
    ::_exit(1);
}

}  // namespace tamberg::parts::errors
