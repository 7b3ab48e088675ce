// A fresh authentication at the cloud REST API, as the online check and the link use it.
#pragma once

#include <optional>
#include <string>

#include "core/async.hpp"

namespace tamberg::parts::cc {

// The link's credentials from one successful authentication.
struct ApiSocketCreds {
    std::string channel;  // the link's queue topic (may hold several "/"-separated segments)
    std::string token;
};

// Builds a fresh AgentApi (fresh configuration, default HTTP client) and authorizes; nothing on
// any failure. Configuration and device-identity faults are fatal inside.
core::Task<std::optional<ApiSocketCreds>> authenticate_to_cloud();

// Where the online check and the connect loop get their credentials from.
class Authenticator {
public:
    virtual ~Authenticator() = default;
    virtual core::Task<std::optional<ApiSocketCreds>> authenticate() = 0;
};

class CloudAuthenticator final : public Authenticator {
public:
    core::Task<std::optional<ApiSocketCreds>> authenticate() override;
};

}  // namespace tamberg::parts::cc
