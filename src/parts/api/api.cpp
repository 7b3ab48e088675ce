/*
 * Builds and sends the agent's requests to the cloud REST API and gathers the device facts that
 * authentication sends. json_request sets the common URL, headers, time-out and body limit for
 * every call. authorize posts those facts without credential headers, while the other calls carry
 * the agent id and secret as headers. Any setter must run before a request is built, because
 * json_request reads the fields at that moment. Network and answer failures become an empty
 * optional or an error Status, but an unreadable operating system or fingerprint ends the process
 * through fatal_error.
 */
#include "parts/api/api.hpp"

#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "build_config.hpp"
#include "core/log.hpp"
#include "parts/constants.hpp"
#include "parts/errors.hpp"

namespace tamberg::parts::api {
namespace {

// The log target shared by every log line in this file.
constexpr std::string_view target = "tamberg::parts::api";
using errors::ErrorCode;
using errors::fatal_error;

// The fixed code followed by the text of UnknownAuthenticationError, used when a status matches no
// case that is handled.
std::string unknown_authentication_error() {
    return fmt::format("{} - {}", "VKN-E10002", errors::to_string(ErrorCode::UnknownAuthenticationError));
}

}  // namespace

std::string base_url() { return "https://" + std::string(build::cloud_api_host); }

// base_url_ starts as the build's host; set_base_url replaces it.
AgentApi::AgentApi(std::shared_ptr<net::http::HttpClient> client, config::AgentConfig config)
    : client_(std::move(client)), config_(std::move(config)), base_url_(api::base_url()) {}

AgentApi AgentApi::create_default() { return AgentApi(net::http::HttpClient::create(), config::AgentConfig::load()); }

// Each setter returns *this, so calls can be chained after construction.
AgentApi& AgentApi::set_base_url(std::string url) {
    base_url_ = std::move(url);
    return *this;
}

AgentApi& AgentApi::set_authorize_timeout(std::chrono::milliseconds timeout) {
    authorize_timeout_ = timeout;
    return *this;
}

AgentApi& AgentApi::set_request_timeout(std::optional<std::chrono::milliseconds> timeout) {
    request_timeout_ = timeout;
    return *this;
}

AgentApi& AgentApi::set_system_paths(system_info::SystemPaths paths) {
    paths_ = std::move(paths);
    return *this;
}

net::http::Request AgentApi::json_request(std::string method, std::string_view path, bool authenticated) const {
    net::http::Request r;
    r.method = std::move(method);
    r.url = base_url_ + std::string(path);
    r.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    r.timeout = request_timeout_;
    // Callers may raise this afterwards, as get_device_programs does for its longer list.
    r.max_body_size = answer_body_limit;
    if (authenticated) {
        r.headers.emplace_back("Agent-Id", config_.get_agent_id());
        r.headers.emplace_back("Agent-Secret", config_.get_agent_secret());
    }
    return r;
}

// The operating system name and fingerprint are read first, so a fatal fault in either stops the
// run before any network traffic. A failed uname leaves device_info and kernel_config empty, and
// they are still sent.
core::Task<std::optional<AuthorizeResponse>> AgentApi::authorize() const {
    const std::string operating_system = get_operating_system_name(paths_);
    const std::string architecture = "arm64";
    const std::string machine_id = get_machine_id(paths_);
    std::string device_info, kernel_config;
    auto uname = co_await system_info::get_uname_info();
    if (!uname) {
        core::log::debug(target, "Error fetching uname info: {}", uname.error().message);
        // A hung uname is a fault of the device worth seeing at the default level.
        if (uname.error().kind() == core::ErrorKind::Timeout) core::log::warn(target, "{}", uname.error().message);
    } else {
        device_info = uname->all;
        // The kernel configuration is looked up by the uname release; if it cannot be read, an
        // empty string is sent.
        auto config = system_info::get_kernel_config(uname->release, paths_);
        if (config) kernel_config = std::move(*config);
        else core::log::debug(target, "{}", config.error().message);
    }

    // No credential headers are needed because the id and secret go in the body.
    net::http::Request request = json_request("POST", "/agent/authenticate", false);
    {
        // A kernel's configuration is some hundreds of KiB: no more than two copies of it at once,
        // and only the body to send is kept through the exchange.
        boost::json::object body;
        body["agentId"] = config_.get_agent_id();
        body["agentSecret"] = config_.get_agent_secret();
        body["agentVersion"] = std::string(constants::agent_version);
        body["architecture"] = architecture;
        body["deviceInfo"] = device_info;
        body["kernelConfig"] = std::exchange(kernel_config, std::string());
        body["machineId"] = machine_id;
        body["operatingSystem"] = operating_system;
        // The JSON object is destroyed at the end of this block, and only request.body stays alive
        // through the exchange.
        request.body = boost::json::serialize(body);
    }
    // This replaces the request_timeout_ copied by json_request, so authentication always has a
    // bound, 30 s unless a setter changes it.
    request.timeout = authorize_timeout_;

    auto response = co_await client_->send(std::move(request));
    // A failed exchange returns nothing without logging here.
    if (!response) co_return std::nullopt;
    if (response->status == 200) {
        auto parsed = core::json::read<AuthorizeResponse>(response->body);
        if (!parsed) {
            core::log::debug(target, "Error: {}", parsed.error().message);
            co_return std::nullopt;
        }
        co_return std::move(parsed).value();
    }
    // For 401 the server's message is logged, or the parse error if the body has no readable
    // message field.
    if (response->status == 401) {
        auto parsed = core::json::read<AuthorizeError>(response->body);
        core::log::debug(target, "Error: {}", parsed ? parsed->message : parsed.error().message);
        co_return std::nullopt;
    }
    core::log::debug(target, "Error: {}, {}. Dest: {}", response->status, unknown_authentication_error(), base_url_);
    co_return std::nullopt;
}

// This call is authenticated and takes the larger program-list body limit, because the list grows
// with the device's programs.
core::Task<std::optional<std::vector<DeviceProgram>>> AgentApi::get_device_programs() const {
    auto request = json_request("GET", "/agent/authenticated/programs", true);
    request.max_body_size = program_list_body_limit;
    auto response = co_await client_->send(std::move(request));
    // A failed exchange and any status other than 200 or 401 log the same generic code.
    if (!response || (response->status != 200 && response->status != 401)) {
        core::log::error(target, "Error: {}", unknown_authentication_error());
        co_return std::nullopt;
    }
    if (response->status == 200) {
        auto parsed = core::json::read<GetDeviceProgramsResponse>(response->body);
        if (!parsed) {
            core::log::error(target, "Error: {}", parsed.error().message);
            co_return std::nullopt;
        }
        // An empty programs array still counts as success.
        co_return std::move(parsed->programs);
    }
    // Only status 401 reaches this point.
    auto parsed = core::json::read<AuthorizeError>(response->body);
    core::log::error(target, "Error: {}", parsed ? parsed->message : parsed.error().message);
    co_return std::nullopt;
}

// A failed exchange passes its own error through unchanged. Any status other than 200 becomes one
// generic error.
core::Task<core::Status> AgentApi::notify_relay_changes_completed() const {
    auto response = co_await client_->send(
        json_request("POST", "/agent/authenticated/relays/notify-associated-relay-changes-are-completed", true));
    if (!response) co_return std::move(response).error();
    if (response->status == 200) {
        core::log::info(target, "Informed cloud that the latest relay configuration requests have been met.");
        co_return core::Unit{};
    }
    core::log::error(target, "{}", unknown_authentication_error());
    co_return core::Error("Could not notify API of completion of relay changes");
}

// Reads the whole file in 256-byte chunks. A failure to open or read it is fatal. After the last
// byte is dropped, the text must match exactly: "Linux\n" gives "linux". Any other text, including
// an empty file, is fatal, and the text read is shown in the message.
std::string get_operating_system_name(const system_info::SystemPaths& paths) {
    std::FILE* f = std::fopen(paths.ostype.c_str(), "rb");
    std::string text;
    bool ok = f != nullptr;
    if (f) {
        char buf[256];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        ok = !std::ferror(f);
        std::fclose(f);
    }
    if (!ok)
        fatal_error(fmt::format("{} - {}", "VKN-E10005", errors::to_string(ErrorCode::OperatingSystemNotDetected)));
    if (!text.empty()) text.pop_back();  // the newline
    if (text == "Linux") return "linux";
    if (text == "Windows") return "windows";
    fatal_error(
        fmt::format("{} - {} You had {}.", "VKN-E10004", errors::to_string(ErrorCode::UnsupportedOperatingSystem), text));
}

// The HMAC input is the decimal count of physical cores, then the vendor id, then the machine id.
// For example, 4 cores, vendor "V" and id "abc" give "4Vabc". The key comes from the build.
std::string get_machine_id(const system_info::SystemPaths& paths) {
    auto machine_id = system_info::read_system_machine_id(paths);
    if (!machine_id)
        fatal_error(fmt::format("{} - {} {}: {}", "VKN-E10006", errors::to_string(ErrorCode::FingerprintUnavailable),
                                system_info::machine_id_failure_name(machine_id.error()), machine_id.error().message));
    const auto cpu = system_info::cpu_identity(paths);
    const std::string input = std::to_string(cpu.physical_cores) + cpu.vendor_id + *machine_id;
    std::string mac = system_info::hmac_sha256_hex(build::fingerprint_key, input);
    // A SHA-256 digest is 32 bytes, so 64 hex characters. Any other length is treated as a failed
    // computation.
    if (mac.size() != 64)
        fatal_error(fmt::format("{} - {} {}: {}", "VKN-E10006", errors::to_string(ErrorCode::FingerprintUnavailable),
                                "Other", "HMAC-SHA256 could not be computed"));
    return mac;
}

}  // namespace tamberg::parts::api
