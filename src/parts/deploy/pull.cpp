/*
 * Runs an authenticated image pull by hand over the engine's socket. registry_auth_header turns
 * the credentials into the X-Registry-Auth value, pull_request writes the request head, exchange
 * sends it and reads until the engine closes, and handle_pull_response judges the whole answer.
 * The answer's head gives the status and headers, a chunked body is unpacked by
 * decode_chunked_response, and even a 2xx answer fails when a line of its progress stream reports
 * an error. DockerManager::pull_image_reference takes this path only when credentials are given.
 * The endpoint is a process-wide value behind a mutex, so tests can swap it between calls.
 */
#include "parts/deploy/pull.hpp"

#include <limits>
#include <mutex>

#include <boost/json.hpp>

#include "core/base64.hpp"
#include "core/form_urlencoded.hpp"
#include "core/json_parse.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "net/docker/raw_exchange.hpp"
#include "parts/deploy/docker.hpp"

namespace tamberg::parts::deploy {
namespace json = boost::json;
namespace log = core::log;

namespace {

// Fixed error texts; none of them quotes the answer, so a malformed answer is reported only in
// these words.
constexpr std::string_view invalid_response = "Docker returned an invalid HTTP response";
constexpr std::string_view invalid_status = "Docker returned an invalid HTTP status";
constexpr std::string_view invalid_chunked = "Docker returned an invalid chunked response";
constexpr std::string_view invalid_chunk_size = "Docker returned an invalid chunk size";
constexpr std::string_view chunk_too_long = "Docker chunk exceeds response length";

// Guards endpoint_for_testing, which a test may set while a pull on another thread reads it; an
// empty optional means the production endpoint.
std::mutex endpoint_mutex;
std::optional<PullEndpoint> endpoint_for_testing;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

using core::text::lower;
using core::text::trim;

// Lines end at LF; one CR before it is dropped.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
    // A text ending in LF gives no trailing empty line, because the loop stops once nothing is
    // left, and f returning false stops early. Example: "a\r\nb\r" yields "a" and then "b\r"; the
    // last CR is kept because no LF follows it.
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!f(line)) return;
    }
}

// An unsigned number in the given base, with an optional leading "+"; nothing on any other
// character, an empty text or a value beyond `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, unsigned base, std::uint64_t max) {
    // A lone "+" leaves an empty text, which the next check rejects.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        if (d >= base) return std::nullopt;
        // Rejects a digit that would push v past max before the multiply can overflow. Example
        // with max 65535 and base 10: "65535" ends at v 6553 with d 5, and (65535-5)/10 is 6553,
        // so it passes; "65536" has d 6, (65535-6)/10 is 6552, and 6553 is larger, so it fails.
        if (v > (max - d) / base) return std::nullopt;
        v = v * base + d;
    }
    return v;
}

// The engine's answer within the endpoint's idle and size bounds, with this pull's texts for both.
core::Task<core::Result<std::string>> exchange(std::string request, PullEndpoint endpoint) {
    auto answer = co_await net::docker::exchange_until_close(endpoint.socket_path, std::move(request),
                                                             {endpoint.idle_limit, endpoint.answer_limit});
    // Timeout and BodyTooLarge get texts that name this pull and its bound; any other failure
    // passes on only its message.
    if (answer) co_return answer;
    switch (answer.error().kind()) {
        case core::ErrorKind::Timeout:
            co_return core::Error(net::docker::pull_silence_text(endpoint.idle_limit));
        case core::ErrorKind::BodyTooLarge:
            co_return core::Error(fmt::format("Docker's answer to the image pull exceeds {} bytes", endpoint.answer_limit));
        default: co_return core::Error(answer.error().message);
    }
}

}  // namespace

PullEndpoint authenticated_pull_endpoint() {
    // value_or returns a copy, so a test changing the endpoint later does not affect a pull
    // already holding one.
    std::lock_guard l(endpoint_mutex);
    return endpoint_for_testing.value_or(PullEndpoint{});
}

void set_authenticated_pull_endpoint_for_testing(std::optional<PullEndpoint> endpoint) {
    std::lock_guard l(endpoint_mutex);
    endpoint_for_testing = std::move(endpoint);
}

void insert_string(RegistryAuthObject& object, std::string_view key, const std::optional<std::string>& value) {
    // An absent value leaves the key out, while a present empty string is still written.
    if (value) object[std::string(key)] = *value;
}

core::Result<std::string> registry_auth_header(const net::docker::RegistryCredentials& c) {
    RegistryAuthObject object;
    insert_string(object, "username", c.username);
    insert_string(object, "password", c.password);
    insert_string(object, "email", c.email);
    insert_string(object, "serveraddress", c.serveraddress);
    insert_string(object, "identitytoken", c.identitytoken);
    insert_string(object, "registrytoken", c.registrytoken);
    // auth is added only when username or password is missing, so a full username and password
    // pair is sent without it.
    if (!c.username || !c.password) insert_string(object, "auth", c.auth);
    // The map iterates in byte order of its keys, which fixes the key order of the JSON. Each key
    // and value goes through boost::json, so quotes, backslashes and control characters are
    // escaped. Example: only username "u" and password "p" give {"password":"p","username":"u"}
    // before encoding.
    std::string text = "{";
    for (const auto& [key, value] : object) {
        if (text.size() > 1) text += ',';
        text += json::serialize(json::string(key));
        text += ':';
        text += json::serialize(json::string(value));
    }
    text += '}';
    return core::base64_encode(text, core::Base64Alphabet::UrlSafe);
}

std::string pull_request(std::string_view image_reference, std::string_view auth_header) {
    // The reference is form-urlencoded as the fromImage query value. The request has no body, and
    // Connection: close makes the engine end the stream, which is where exchange stops reading.
    return fmt::format(
        "POST /v{}/images/create?fromImage={} HTTP/1.1\r\n"
        "Host: docker\r\n"
        "User-Agent: varnoke-agent\r\n"
        "X-Registry-Auth: {}\r\n"
        "Content-Length: 0\r\n"
        "Connection: close\r\n"
        "\r\n",
        net::docker::api_version, core::form_urlencode(image_reference), auth_header);
}

core::Task<core::Result<void>> pull_image_reference_with_registry_auth(std::string image_reference,
                                                                      net::docker::RegistryCredentials credentials,
                                                                      PullEndpoint endpoint) {
    log::info(docker_target, "Attempting to pull image: {}", image_reference);
    auto header = registry_auth_header(credentials);
    if (!header) co_return core::Error(header.error().message);
    std::string request = pull_request(image_reference, *header);
    auto answer = co_await exchange(std::move(request), std::move(endpoint));
    if (!answer) co_return std::move(answer).error();
    // Only a complete answer reaches the judge; a transport failure has already returned with
    // exchange's text.
    co_return handle_pull_response(image_reference, *answer);
}

core::Task<core::Result<void>> DockerManager::pull_image_reference(std::string image_reference,
                                                                  std::optional<RegistryCredentials> credentials) {
    // With credentials, the request is written here so that X-Registry-Auth can be set; without
    // them, the pull goes through the docker client.
    if (credentials) {
        // Named: g++ 12 destroys a temporary argument of a co_await'ed call twice.
        auto endpoint = authenticated_pull_endpoint();
        co_return co_await pull_image_reference_with_registry_auth(std::move(image_reference), std::move(*credentials),
                                                                   std::move(endpoint));
    }
    co_return co_await pull_image_reference_with_docker_client(std::move(image_reference));
}

core::Result<void> handle_pull_response(std::string_view image_reference, std::string_view answer) {
    const auto end_of_head = answer.find("\r\n\r\n");
    // The head ends at the first blank line; an answer without one is rejected before any status
    // is read.
    if (answer.size() < 4 || end_of_head == std::string_view::npos) return core::Error(std::string(invalid_response));
    const std::string head = core::text::lossy_utf8(answer.substr(0, end_of_head));
    // The body stays raw bytes here and is made valid UTF-8 only after chunked decoding, so chunk
    // sizes count the original bytes.
    std::string body(answer.substr(end_of_head + 4));

    std::optional<std::uint16_t> status;
    std::map<std::string, std::string> headers;
    bool first = true;
    for_each_line(head, [&](std::string_view line) {
        if (first) {
            first = false;
            // The second whitespace-separated word.
            std::string_view rest = line;
            std::string_view word;
            // Each of the two passes skips whitespace and takes a word. After the second pass,
            // word holds "200" of "HTTP/1.1 200 OK"; a line with one word leaves word empty and
            // status unset.
            for (int i = 0; i < 2; ++i) {
                while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
                const auto end = std::find_if(rest.begin(), rest.end(), is_space) - rest.begin();
                word = rest.substr(0, static_cast<std::size_t>(end));
                rest.remove_prefix(static_cast<std::size_t>(end));
            }
            // Bounded by 65535: a larger or non-numeric code leaves status unset, which is
            // reported as an invalid status.
            if (auto v = parse_unsigned(word, 10, std::numeric_limits<std::uint16_t>::max())) status = static_cast<std::uint16_t>(*v);
            return true;
        }
        // Names are trimmed and lower-cased for lookup. A repeated header keeps its last value,
        // and lines without a colon are ignored.
        if (const auto colon = line.find(':'); colon != std::string_view::npos)
            headers[lower(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
        return true;
    });
    if (!status) return core::Error(std::string(invalid_status));

    // Matched case-insensitively anywhere in the value, so "gzip, chunked" counts too.
    if (auto te = headers.find("transfer-encoding"); te != headers.end() && lower(te->second).find("chunked") != std::string::npos) {
        auto decoded = decode_chunked_response(body);
        if (!decoded) return std::move(decoded).error();
        body = std::move(*decoded);
    }
    const std::string text = core::text::lossy_utf8(body);

    // A status outside 200 to 299 becomes a server error that carries the decoded body text.
    if (*status < 200 || *status > 299) {
        log::error(docker_target, "Failed to pull image: {}. Server responded with status code {}: {}", image_reference, *status, text);
        return core::Error::server(*status, text);
    }
    std::optional<std::string> failure;
    // A 2xx answer is still scanned line by line. The first line for which pull_progress_error
    // returns a text stops the scan and fails the pull.
    for_each_line(text, [&](std::string_view line) {
        failure = net::docker::pull_progress_error(line);
        return !failure;
    });
    if (failure) {
        log::error(docker_target, "Failed to pull image: {}. {}", image_reference, *failure);
        return core::Error(core::ErrorKind::Stream, std::move(*failure));
    }
    log::info(docker_target, "Successfully pulled image: {}", image_reference);
    return core::Unit{};
}

core::Result<std::string> decode_chunked_response(std::string_view body) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const auto crlf = body.find("\r\n", pos);
        // Each chunk starts with a size line ending in CRLF. Running out of text before a
        // zero-size chunk is an error, so a cut-off stream never passes as complete.
        if (body.size() - pos < 2 || crlf == std::string_view::npos) return core::Error(std::string(invalid_chunked));
        std::string line = core::text::lossy_utf8(body.substr(pos, crlf - pos));
        // Chunk extensions after ";" are dropped, and the size is read as hex with surrounding
        // spaces trimmed.
        if (const auto semi = line.find(';'); semi != std::string::npos) line.resize(semi);
        const auto size = parse_unsigned(trim(line), 16, std::numeric_limits<std::uint64_t>::max());
        if (!size) return core::Error(std::string(invalid_chunk_size));
        // A zero size ends the body, and anything after it is ignored.
        if (*size == 0) return out;
        const std::size_t start = crlf + 2;
        // The size is compared with the remaining length, so start plus size is never computed
        // past the end.
        if (body.size() - start < *size) return core::Error(std::string(chunk_too_long));
        out.append(body.substr(start, *size));
        const std::size_t after = start + *size;
        // The CRLF after a chunk's data is skipped when present and tolerated when missing.
        // Example: "5\r\nhello\r\n0\r\n\r\n" appends "hello", moves pos to 10, reads size 0 and
        // returns "hello".
        pos = body.substr(after, 2) == "\r\n" ? after + 2 : after;
    }
}

}  // namespace tamberg::parts::deploy
