/*
 * Puts a Pulsar-style broker on a FakeMessageService by handing it two callbacks: a handshake
 * check that sorts each request by exact path and query, and a reply that answers producer text
 * frames with receipts. Every later query (consumers, producers, acks, published) sorts the
 * service's accepted handshakes again with the same is_consumer and is_producer tests, so a
 * connection's role is never stored. The check reads options_ while the service runs, so options_
 * must be set up before service_ starts.
 */
#include "support/fake_pulsar_broker.hpp"

#include <atomic>

#include <boost/json.hpp>

#include "core/base64.hpp"
#include "core/form_urlencoded.hpp"

namespace tamberg::testing {

namespace {

FakeMessageServiceOptions service_options(const FakePulsarBrokerOptions& o,
                                          std::function<int(const HandshakeRequest&)> check) {
    FakeMessageServiceOptions s = o.tls ? FakeMessageServiceOptions::with_test_ca(o.port) : FakeMessageServiceOptions{};
    s.port = o.port;
    s.check = std::move(check);
    s.keep_texts = o.keep_frames;
    // One counter behind a shared_ptr, so every copy of the reply function counts together; it is
    // atomic because replies run on the service's thread. The first receipt gets messageId "1".
    auto receipts = std::make_shared<std::atomic<std::uint64_t>>(0);
    s.reply = [o, receipts](const HandshakeRequest& r, const std::string& text) -> std::optional<std::string> {
        // Only the upstream producer path gets receipts; text frames on consumer or link
        // connections get no answer.
        if (r.path != o.producer_prefix + "/lumarel-upstream") return std::nullopt;
        if (o.on_published) o.on_published(text);
        // A frame without a readable string context gets a receipt with an empty context.
        boost::json::object receipt{{"result", "ok"}, {"messageId", std::to_string(++*receipts)},
                                    {"context", producer_frame_context(text)}};
        return boost::json::serialize(receipt);
    };
    return s;
}

}  // namespace

// options_ is declared before service_, so it is initialised first; the check lambda reads it
// later, on each handshake.
FakePulsarBroker::FakePulsarBroker(FakePulsarBrokerOptions options)
    : options_(options), service_(service_options(options, [this](const HandshakeRequest& r) {
          // The query must match exactly, parameters in this order and nothing extra; any other
          // order or parameter gives 401.
          if (is_consumer(r))
              return r.query == "token=" + core::form_urlencode(options_.consumer_token) + "&subscriptionType=Failover"
                         ? 0
                         : 401;
          if (is_producer(r)) return r.query == "token=" + core::form_urlencode(options_.producer_token) ? 0 : 401;
          // Link paths are let through only with accept_link and a valid link path; everything
          // else gets 404.
          if (options_.accept_link && r.path_ok) return 0;
          return 404;
      })) {}

bool FakePulsarBroker::is_consumer(const HandshakeRequest& r) const {
    const auto& id = options_.agent_id;
    // With agent_id "agent-1" and an empty prefix, this requires
    // "/lumarel-requests-agent-1/agent-agent-1".
    return r.path == options_.consumer_prefix + "/lumarel-requests-" + id + "/agent-" + id;
}

bool FakePulsarBroker::is_producer(const HandshakeRequest& r) const {
    return r.path == options_.producer_prefix + "/lumarel-upstream";
}

std::string FakePulsarBroker::consumer_endpoint() const {
    return std::string(options_.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(service_.port()) +
           options_.consumer_prefix;
}

std::string FakePulsarBroker::producer_endpoint() const {
    return std::string(options_.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(service_.port()) +
           options_.producer_prefix;
}

std::vector<std::size_t> FakePulsarBroker::consumers() const {
    std::vector<std::size_t> out;
    auto all = service_.accepted();
    // Indices are positions in accept order, which is what the service's per-connection calls
    // take.
    for (std::size_t i = 0; i < all.size(); ++i)
        if (is_consumer(all[i])) out.push_back(i);
    return out;
}

std::vector<std::size_t> FakePulsarBroker::producers() const {
    std::vector<std::size_t> out;
    auto all = service_.accepted();
    for (std::size_t i = 0; i < all.size(); ++i)
        if (is_producer(all[i])) out.push_back(i);
    return out;
}

std::vector<HandshakeRequest> FakePulsarBroker::refused() const {
    auto all = service_.requests();
    auto ok = service_.accepted();
    // Accepted handshakes are listed in both, in the same order.
    std::vector<HandshakeRequest> out;
    std::size_t next = 0;
    // Walks both lists together, matching the next accepted handshake by target. Accepted
    // handshakes appear in the same order in both lists, so each refused request is the one that
    // fails to match. When two requests share a target, the earlier one is the one matched.
    for (auto& r : all) {
        if (next < ok.size() && ok[next].target == r.target) {
            ++next;
            continue;
        }
        out.push_back(std::move(r));
    }
    return out;
}

void FakePulsarBroker::deliver(const std::string& message_id, const std::string& message_json,
                               std::optional<std::size_t> consumer) {
    auto list = consumers();
    // With no accepted consumer, nothing is sent.
    if (list.empty()) return;
    // A given `consumer` is a connection index of the service, not a position in `list`.
    service_.send_text(consumer_frame(message_id, message_json), consumer.value_or(list.back()));
}

std::string consumer_frame(const std::string& message_id, const std::string& message_json) {
    boost::json::object frame{{"messageId", message_id},
                              {"payload", core::base64_encode(message_json)},
                              {"publishTime", "2024-05-01T12:00:00Z"}};
    return boost::json::serialize(frame);
}

std::vector<std::string> FakePulsarBroker::acks() const {
    std::vector<std::string> out;
    for (auto i : consumers())
        for (const auto& t : service_.texts(i)) {
            boost::system::error_code ec;
            auto v = boost::json::parse(t, ec);
            // An acknowledgement must be an object with exactly one member, and that member must
            // be a string messageId. Any other text frame is left out here and so counts in
            // bad_acks().
            if (ec || !v.is_object() || v.as_object().size() != 1) continue;
            if (const auto* id = v.as_object().if_contains("messageId"); id && id->is_string())
                out.emplace_back(id->as_string());
        }
    return out;
}

std::size_t FakePulsarBroker::bad_acks() const {
    std::size_t all = 0;
    for (auto i : consumers()) all += service_.text_count(i);
    // Every consumer text frame minus those recognised as acknowledgements.
    return all - acks().size();
}

std::vector<std::string> FakePulsarBroker::published() const {
    std::vector<std::string> out;
    for (auto i : producers()) {
        auto t = service_.texts(i);
        out.insert(out.end(), t.begin(), t.end());
    }
    return out;
}

std::size_t FakePulsarBroker::published_count() const {
    std::size_t n = 0;
    for (auto i : producers()) n += service_.text_count(i);
    return n;
}

std::string producer_frame_context(const std::string& frame) {
    // Takes the last "context" key and prepends "{", so a frame ending in "context":"c1"} parses
    // as {"context":"c1"}. This relies on context being the frame's last member.
    auto at = frame.rfind(R"("context":)");
    if (at == std::string::npos) return {};
    boost::system::error_code ec;
    auto v = boost::json::parse("{" + frame.substr(at), ec);
    if (ec || !v.is_object()) return {};
    const auto* c = v.as_object().if_contains("context");
    // A parse failure or a non-string context yields an empty string.
    return c && c->is_string() ? std::string(c->as_string()) : std::string();
}

std::string tunnel_request_json(const std::string& request_id, const std::string& forward_url, const std::string& method,
                                const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers,
                                const std::optional<std::string>& body_base64) {
    boost::json::object h;
    // When a header name repeats, the later value replaces the earlier one.
    for (const auto& [k, v] : headers) h[k] = v;
    boost::json::object m{{"type", "request"}, {"request_id", request_id}, {"guid", "guid-" + request_id},
                          {"forward_url", forward_url}, {"method", method}, {"path", path}, {"headers", h}};
    // The body member is present only when a body is given.
    if (body_base64) m["body"] = *body_base64;
    return boost::json::serialize(m);
}

}  // namespace tamberg::testing
