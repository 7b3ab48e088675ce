// The engine's answer to an authenticated image pull. The first byte picks the form:
//  - even: the rest is the whole answer (head and body), judged as it stands, and its body
//    decoded as chunks; a decoded body chunked again (in pieces of the second byte's size)
//    decodes to itself;
//  - odd: the rest is a progress stream, sent once plainly and once in chunks of 1 + (byte >> 1)
//    bytes, which must be judged alike: failed exactly when a line, read as all outside JSON is,
//    reports an error; and the same stream followed by an error line must fail with the first
//    error it holds, that line's own if no earlier line reports one.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/json_parse.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "parts/deploy/pull.hpp"

namespace {

using namespace tamberg;
using parts::deploy::decode_chunked_response;
using parts::deploy::handle_pull_response;

constexpr std::string_view reference = "reg.test/team/app:1";

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_pull_answer: %s\n", what);
    __builtin_trap();
}

std::string chunked(std::string_view body, std::size_t piece) {
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        const auto part = body.substr(at, piece);
        out += fmt::format("{:x}\r\n", part.size());
        out += part;
        out += "\r\n";
    }
    return out + "0\r\n\r\n";
}

// "" for success, else the failure's text.
std::string judged(std::string_view answer) {
    auto r = handle_pull_response(reference, answer);
    return r ? std::string() : "failed: " + r.error().message;
}

std::string judged_stream(std::string_view body, std::size_t piece) {
    const std::string plain = judged("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + std::string(body));
    const std::string in_chunks = judged("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body, piece));
    if (plain != in_chunks) fail("a progress stream is judged differently in chunks");
    return plain;
}

// Whether some line of the stream reports a failure: an object with an `error` text, or with an
// `errorDetail` object holding a `message` text.
bool reports_error(std::string_view body) {
    const std::string text = core::text::lossy_utf8(body);
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        const auto line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        auto v = core::parse_json(line);
        if (!v || !v->is_object()) continue;
        const auto& o = v->get_object();
        if (const auto* e = o.if_contains("error"); e && e->is_string()) return true;
        if (const auto* d = o.if_contains("errorDetail"); d && d->is_object())
            if (const auto* m = d->get_object().if_contains("message"); m && m->is_string()) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every record is formatted, as on a device, and dropped.
    core::log::install(core::log::Settings{core::log::Level::Trace, {}});
    core::log::set_sink_for_testing([](const core::log::Record&, const std::string&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

    if ((mode & 1) == 0) {
        (void)judged(rest);
        if (auto body = decode_chunked_response(rest)) {
            if (body->size() > rest.size()) fail("decoded body longer than its chunks");
            const std::size_t piece = rest.empty() ? 1 : 1 + static_cast<std::uint8_t>(rest[0]);
            auto again = decode_chunked_response(chunked(*body, piece));
            if (!again || *again != *body) fail("chunked again, a body does not decode to itself");
        }
        return 0;
    }

    const std::size_t piece = 1 + (mode >> 1);
    const std::string alone = judged_stream(rest, piece);
    if (alone.empty() == reports_error(rest)) fail("a progress stream's outcome is not what its lines report");
    const std::string marked = judged_stream(std::string(rest) + "\n{\"error\":\"fuzz marker\"}\n", piece);
    const std::string expected = alone.empty() ? "failed: fuzz marker" : alone;
    if (marked != expected) fail("an error line in the progress stream is not the failure reported");
    return 0;
}
