// The tunnel's messages as they come off the consumer socket: the frame (or, for inputs that are
// the inner message itself, that message) is read, written back and read again, which must give
// the same message; the producer frame and the acknowledgement must be valid JSON holding what
// was put in; an answer body of the size the forwarder allows must fit the frame limit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "core/base64.hpp"
#include "parts/lumarel/forward.hpp"
#include "parts/lumarel/messages.hpp"

namespace {

using namespace tamberg;
using namespace tamberg::parts::lumarel;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_tunnel_messages: %s\n", what);
    __builtin_trap();
}

bool same(const TunnelMessage& a, const TunnelMessage& b) {
    if (a.index() != b.index()) return false;
    if (const auto* r = std::get_if<Response>(&a)) return *r == std::get<Response>(b);
    const auto& x = std::get<Request>(a);
    const auto& y = std::get<Request>(b);
    return x.request_id == y.request_id && x.guid == y.guid && x.forward_url == y.forward_url && x.method == y.method &&
           x.path == y.path && x.headers == y.headers && x.body == y.body;
}

const std::string& request_id_of(const TunnelMessage& m) {
    return std::visit([](const auto& v) -> const std::string& { return v.request_id; }, m);
}

// Every string in a read message came out of the strict parser, so what the writers make of it
// must parse again and give it back.
void check_message(const TunnelMessage& message, std::string_view message_id) {
    const std::string json = tunnel_message_json(message);
    auto back = read_tunnel_message(json);
    if (!back) fail("written message does not read back");
    if (!same(message, *back)) fail("written message reads back different");

    const std::string& context = request_id_of(message);
    const std::string frame = wrap_for_pulsar(message, context);
    boost::system::error_code ec;
    auto v = boost::json::parse(frame, ec);
    if (ec || !v.is_object() || v.get_object().size() != 2) fail("producer frame is not a two-member object");
    const auto* payload = v.get_object().if_contains("payload");
    const auto* ctx = v.get_object().if_contains("context");
    if (!payload || !payload->is_string() || !ctx || !ctx->is_string()) fail("producer frame members");
    if (ctx->get_string() != context) fail("producer frame context");
    auto inner = core::base64_decode(std::string_view(payload->get_string()));
    if (!inner || *inner != json) fail("producer frame payload");
    TunnelMessage moved = message;
    if (wrap_for_pulsar(std::move(moved), context) != frame) fail("consuming wrap differs");

    const std::string ack = acknowledgement_frame(message_id);
    auto a = boost::json::parse(ack, ec);
    if (ec || !a.is_object() || a.get_object().size() != 1) fail("acknowledgement is not a one-member object");
    const auto* id = a.get_object().if_contains("messageId");
    if (!id || !id->is_string() || id->get_string() != message_id) fail("acknowledgement id");

    if (const auto* r = std::get_if<Request>(&message)) {
        (void)forward_address(r->forward_url, r->path);
        if (auto method = forward_method(r->method); method && method->size() != r->method.size())
            fail("forwarded method changed length");
        for (const auto& [name, value] : r->headers) (void)is_never_forwarded(name);
        if (r->body) (void)core::base64_decode(*r->body);
        // The largest body the forwarder reads for this request must fit the frame it answers in.
        for (std::size_t limit : {std::size_t(0), std::size_t(64), std::size_t(300), std::size_t(4096)}) {
            const auto cap = largest_body_within(r->request_id, 65535, limit);
            if (cap == 0) continue;
            Response answer{r->request_id, 65535, {}, core::base64_encode(std::string(cap, 'x'))};
            if (wrap_for_pulsar(answer, r->request_id).size() > limit) fail("largest body does not fit the frame");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    // The debug line shows the id and the length only.
    const std::string shown = describe_frame(text);
    if (!shown.ends_with("(" + std::to_string(size) + " bytes)")) fail("frame description");

    if (auto unwrapped = unwrap_from_pulsar(text)) check_message(unwrapped->first, unwrapped->second);
    if (auto message = read_tunnel_message(text)) check_message(*message, "m");
    return 0;
}
