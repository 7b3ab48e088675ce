// The cloud's side of the program log channels: the grants route of the fake cloud and
// WebSocket endpoints (plain or TLS with the test authority) that accept any path and record
// every frame. The endpoints are FakeMessageService servers, so a test can withhold Pongs, send
// text frames, close, stall the handshake or stop reading.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_cloud.hpp"
#include "support/fake_message_service.hpp"

namespace tamberg::testing {

inline constexpr const char* grants_path = "/agent/authenticated/web-socket-channels";

struct GrantSpec {
    std::string url;
    std::string channel_name;
    std::string program_id;
    std::string type = "program-log-channel";
};

// The grants answer: a JSON array of {url, channelName, channelType: {type, programId}}.
std::string grants_json(const std::vector<GrantSpec>& grants);

// Answers the grants route of the fake cloud with these grants.
void serve_grants(FakeCloud& cloud, const std::vector<GrantSpec>& grants);

// A log-channel endpoint on loopback: TLS with the test authority, or plain ws.
// `receive_buffer`: see FakeMessageServiceOptions.
std::unique_ptr<FakeMessageService> make_log_channel_endpoint(bool tls, std::uint16_t port = 0, int receive_buffer = 0);

// The grant of program `program_id` on that endpoint, at the path "/logs/{program_id}".
GrantSpec log_channel_grant(const FakeMessageService& endpoint, const std::string& program_id);

}  // namespace tamberg::testing
