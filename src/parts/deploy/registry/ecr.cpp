/*
 * Gets a registry login for Amazon ECR from the manifest's AWS keys. credentials checks the
 * required fields and the region, then signs a GetAuthorizationToken call with SigV4 to the
 * endpoint whose URL template has the region filled in, and reads the answer into
 * GetAuthorizationTokenResponse. The first token returned is base64-decoded and split into
 * username and password. These fill RegistryCredentials together with the combined auth value and
 * the source's registry host. The endpoint is read under a mutex on each call, so tests can
 * redirect it.
 */
#include "parts/deploy/registry/ecr.hpp"

#include <mutex>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "build_config.hpp"
#include "core/base64.hpp"
#include "core/json_parse.hpp"
#include "core/json_record.hpp"
#include "core/text.hpp"
#include "net/http/http_client.hpp"

namespace tamberg::parts::deploy::registry::ecr {

namespace {

// Guards test_endpoint; while it is empty, ecr_endpoint builds the endpoint from
// build::ecr_endpoint.
std::mutex endpoint_mutex;
std::optional<EcrEndpoint> test_endpoint;


// The members are optional, and credentials checks whether each is present and names the missing
// part in its own text.
struct AuthorizationData {
    std::optional<std::string> authorization_token;
};
struct GetAuthorizationTokenResponse {
    std::optional<std::vector<AuthorizationData>> authorization_data;
};
inline auto describe(core::json::Tag<AuthorizationData>) {
    return core::json::record<AuthorizationData>(
        "AuthorizationData", core::json::field("authorizationToken", &AuthorizationData::authorization_token));
}
inline auto describe(core::json::Tag<GetAuthorizationTokenResponse>) {
    return core::json::record<GetAuthorizationTokenResponse>(
        "GetAuthorizationTokenResponse",
        core::json::field("authorizationData", &GetAuthorizationTokenResponse::authorization_data));
}

core::Error not_authenticated(std::string_view reason) {
    return core::make_error("Could not authenticate with Amazon ECR: {}", reason);
}

// Every occurrence is replaced, and the next search starts after the inserted region, so the
// region's own text is never rescanned. Example: "x.{region}.y" with "eu-west-1" gives
// "x.eu-west-1.y".
std::string replace_region(std::string url, std::string_view region) {
    constexpr std::string_view placeholder = "{region}";
    for (auto at = url.find(placeholder); at != std::string::npos; at = url.find(placeholder, at + region.size()))
        url.replace(at, placeholder.size(), region);
    return url;
}

// The service's own description of a refusal: its `__type` (without the namespace before "#")
// and its `message`.
std::string service_error(const net::http::Response& response) {
    std::string type, message;
    auto v = core::parse_json(response.body);
    if (v && v->is_object()) {
        const auto& o = v->as_object();
        if (const auto* t = o.if_contains("__type"); t && t->is_string()) {
            type = std::string(t->as_string());
            // Keeps only the part after the last "#", so "ns#Name" becomes "Name".
            if (auto hash = type.rfind('#'); hash != std::string::npos) type.erase(0, hash + 1);
        }
        // The first non-empty string under either spelling wins, with the lower-case key checked
        // first.
        for (const char* key : {"message", "Message"})
            if (const auto* m = o.if_contains(key); m && m->is_string() && message.empty()) message = std::string(m->as_string());
    }
    const auto status = net::http::status_text(response.status);
    // A body that is not a JSON object, or that has neither field, is described by its status
    // alone; with only one field, that field and the status are used.
    if (type.empty() && message.empty()) return fmt::format("the service answered {}", status);
    if (message.empty()) return fmt::format("{} ({})", type, status);
    if (type.empty()) return fmt::format("{} ({})", core::text::lossy_utf8(message), status);
    return fmt::format("{}: {} ({})", type, core::text::lossy_utf8(message), status);
}

}  // namespace

EcrEndpoint ecr_endpoint() {
    std::lock_guard l(endpoint_mutex);
    if (test_endpoint) return *test_endpoint;
    return EcrEndpoint{std::string(build::ecr_endpoint)};
}

void set_ecr_endpoint_for_testing(std::optional<EcrEndpoint> endpoint) {
    std::lock_guard l(endpoint_mutex);
    test_endpoint = std::move(endpoint);
}

// Accepts only a non-empty text of lower-case ASCII letters, digits and "-". Example: "eu-west-1"
// passes, while "EU-WEST-1" and "eu/west" fail.
bool is_valid_region(std::string_view region) {
    if (region.empty()) return false;
    for (char c : region)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

core::Result<std::pair<std::string, std::string>> decode_authorization_token(std::string_view token) {
    auto bytes = core::base64_decode(token);
    if (!bytes) return core::Error("Amazon ECR returned an invalid authorization token.");
    if (!core::text::is_valid_utf8(*bytes)) return core::Error("Amazon ECR authorization token was not valid UTF-8.");
    // The token is split at its first colon, so the password may itself hold colons: "u:p:q" gives
    // "u" and "p:q".
    const auto colon = bytes->find(':');
    if (colon == std::string::npos)
        return core::Error("Amazon ECR authorization token was not in username:password format.");
    std::string username = bytes->substr(0, colon);
    std::string password = bytes->substr(colon + 1);
    if (username.empty() || password.empty())
        return core::Error("Amazon ECR authorization token included an empty username or password.");
    return std::pair(std::move(username), std::move(password));
}

core::Task<CredentialsResult> credentials(manifest::ExternalContainerImageSource source) {
    if (!source.credentials) co_return core::Error("imageSource.credentials is required for Amazon ECR.");
    const auto& c = *source.credentials;
    auto account = require_string(c.aws_account_id, "imageSource.credentials.awsAccountId");
    if (!account) co_return std::move(account).error();
    auto region = require_string(c.region, "imageSource.credentials.region");
    if (!region) co_return std::move(region).error();
    auto key_id = require_string(c.aws_access_key_id, "imageSource.credentials.awsAccessKeyId");
    if (!key_id) co_return std::move(key_id).error();
    auto secret = require_string(c.aws_secret_access_key, "imageSource.credentials.awsSecretAccessKey");
    if (!secret) co_return std::move(secret).error();
    // The region is put into the host name: anything else could send the keys elsewhere.
    if (!is_valid_region(*region))
        co_return not_authenticated("the region may hold only lower-case letters, digits and \"-\"");

    const auto endpoint = ecr_endpoint();
    net::http::Request request;
    request.method = "POST";
    request.url = replace_region(endpoint.url_template, *region);
    if (request.url.find("://") != std::string::npos &&
        request.url.find('/', request.url.find("://") + 3) == std::string::npos)
        request.url += "/";
    request.headers = {{"x-amz-target", std::string(target_header)}, {"content-type", std::string(content_type)}};
    // The body names the account as the only registry id.
    request.body = boost::json::serialize(boost::json::object{{"registryIds", boost::json::array{*account}}});
    request.timeout = endpoint.timeout;
    request.max_body_size = ecr_answer_limit;
    request.aws_sigv4 = net::http::AwsSigV4{"aws:amz:" + *region + ":ecr", *key_id, *secret};

    auto client = net::http::HttpClient::create();
    auto answer = co_await client->send(std::move(request));
    if (!answer) co_return not_authenticated(answer.error().message);
    // A non-2xx answer is described from the service's own error fields via service_error, not
    // from the raw body.
    if (answer->status < 200 || answer->status > 299) co_return not_authenticated(service_error(*answer));
    auto read = core::json::read<GetAuthorizationTokenResponse>(answer->body);
    // The reader's text could quote a value of the answer, which may be a login.
    if (!read) co_return not_authenticated("the service's answer could not be read");
    if (!read->authorization_data || read->authorization_data->empty())
        co_return core::Error("Amazon ECR did not return authorization data.");
    // Only the first entry of authorizationData is used; any further entries are ignored.
    const auto& first = read->authorization_data->front();
    if (!first.authorization_token) co_return core::Error("Amazon ECR authorization data did not include a token.");
    auto login = decode_authorization_token(*first.authorization_token);
    if (!login) co_return std::move(login).error();

    RegistryCredentials out;
    // auth is built from login before username and password are moved out of it, so it sees the
    // full values.
    out.auth = docker_auth_value(login->first, login->second);
    out.username = std::move(login->first);
    out.password = std::move(login->second);
    out.serveraddress = source.registry_host;
    co_return std::optional<RegistryCredentials>(std::move(out));
}

}  // namespace tamberg::parts::deploy::registry::ecr
