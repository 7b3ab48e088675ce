/*
 * Fetches the agent's log-channel grants with one authenticated GET and reads the JSON answer into
 * a list of grants, giving nothing on any failure. When the status is outside 2xx, decode_body
 * turns the answer's body into text for the error line: a Latin-1 charset is converted byte by
 * byte, and anything else goes through the lossy UTF-8 decoder.
 */
#include "channel_manager/api.hpp"


#include "core/log.hpp"
#include "core/text.hpp"
#include "parts/api/api.hpp"

namespace tamberg::channel_manager {

namespace {

using core::text::lower;

// The charset parameter of a content type, lower case, without quotes.
std::string charset_of(const std::string& content_type) {
    // The whole type is lowered first, so the parameter name and its value match in any case, and
    // at + 8 skips the eight characters of `charset=`. Example: `text/plain; Charset="ISO-8859-1";
    // q=1` gives `iso-8859-1`.
    const auto type = lower(content_type);
    auto at = type.find("charset=");
    if (at == std::string::npos) return {};
    auto value = type.substr(at + 8);
    value = value.substr(0, value.find(';'));
    std::erase(value, '"');
    std::erase(value, ' ');
    return value;
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        // Latin-1 bytes are the first 256 code points, so each high byte becomes a two-byte UTF-8
        // sequence: 0xE9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

}  // namespace

std::string decode_body(const net::http::Response& response) {
    // A missing content-type header reads as an empty type, which has no charset and falls through
    // to UTF-8.
    const auto charset = charset_of(response.header("content-type").value_or(""));
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "iso_8859-1")
        return latin1_to_utf8(response.body);
    return core::text::lossy_utf8(response.body);
}

ChannelApiClient::ChannelApiClient(parts::config::AgentConfig config)
    : ChannelApiClient(std::move(config), parts::api::base_url()) {}

ChannelApiClient::ChannelApiClient(parts::config::AgentConfig config, std::string base_url,
                                   std::chrono::milliseconds timeout)
    : client_(net::http::HttpClient::create()),
      base_url_(std::move(base_url)),
      agent_id_(config.get_agent_id()),
      agent_secret_(config.get_agent_secret()),
      timeout_(timeout) {}

core::Task<std::optional<std::vector<ChannelGrant>>> ChannelApiClient::get_channel_grants() const {
    net::http::Request request;
    request.method = "GET";
    request.url = fmt::format("{}/agent/authenticated/web-socket-channels", base_url_);
    request.headers = {{"Accept", "application/json"}, {"Agent-ID", agent_id_}, {"Agent-Secret", agent_secret_}};
    request.timeout = timeout_;
    request.max_body_size = parts::api::program_list_body_limit;  // one grant per program
    auto response = co_await client_->send(std::move(request));
    if (!response) {
        core::log::error(api_target, "Failed to send request: {}", response.error().message);
        co_return std::nullopt;
    }
    // Only 200 to 299 count as success; the body of any other answer is decoded and excerpted for
    // the log line.
    if (response->status < 200 || response->status > 299) {
        core::log::error(api_target, "Get channel grants API call failed with status {}: Response body: {}",
                         net::http::status_text(response->status), core::text::excerpt(decode_body(*response)));
        co_return std::nullopt;
    }
    // The grants are read from the raw body bytes, not from decode_body's text.
    auto grants = core::json::read<std::vector<ChannelGrant>>(response->body);
    if (!grants) {
        core::log::error(api_target, "Failed to deserialize response: {}", grants.error().message);
        co_return std::nullopt;
    }
    co_return std::move(*grants);
}

}  // namespace tamberg::channel_manager
