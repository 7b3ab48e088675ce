/*
 * Builds the grants JSON the fake cloud serves and creates WebSocket endpoints that accept any
 * path. log_channel_grant ties the two together by building a grant whose URL points at an
 * endpoint for one program.
 */
#include "support/fake_log_channels.hpp"

#include <boost/json.hpp>

namespace tamberg::testing {

std::string grants_json(const std::vector<GrantSpec>& grants) {
    boost::json::array out;
    for (const auto& g : grants) {
        boost::json::object type;
        type["type"] = g.type;
        type["programId"] = g.program_id;
        boost::json::object grant;
        grant["url"] = g.url;
        grant["channelName"] = g.channel_name;
        grant["channelType"] = std::move(type);
        out.push_back(std::move(grant));
    }
    return boost::json::serialize(out);
}

void serve_grants(FakeCloud& cloud, const std::vector<GrantSpec>& grants) {
    cloud.on("GET", grants_path, Reply{200, grants_json(grants), {}, std::string("application/json")});
}

// any_path accepts every path, so the "/" prefix matters only for endpoint_host. Port 0 lets the
// system choose a free port.
std::unique_ptr<FakeMessageService> make_log_channel_endpoint(bool tls, std::uint16_t port, int receive_buffer) {
    auto options = tls ? FakeMessageServiceOptions::with_test_ca(port) : FakeMessageServiceOptions{};
    options.port = port;
    options.path_prefix = "/";
    options.any_path = true;
    options.receive_buffer = receive_buffer;
    return std::make_unique<FakeMessageService>(std::move(options));
}

GrantSpec log_channel_grant(const FakeMessageService& endpoint, const std::string& program_id) {
    return GrantSpec{endpoint.base_url() + "/logs/" + program_id, "program-log-channel-" + program_id, program_id};
}

}  // namespace tamberg::testing
