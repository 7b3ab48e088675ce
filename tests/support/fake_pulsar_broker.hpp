// A Pulsar-style broker for the tunnel on top of the fake message service: a consumer endpoint
// on the agent's request topic and subscription, a producer endpoint on the upstream topic, each
// checking its query (token, subscription type); consumer frames are delivered by the test and
// acknowledgements recorded; each published frame is recorded and answered with a receipt.
// With `accept_link`, the same port also serves the command-and-control link.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_message_service.hpp"

namespace tamberg::testing {

struct FakePulsarBrokerOptions {
    bool tls = true;
    std::uint16_t port = 0;
    std::string agent_id = "agent-1";
    std::string consumer_token = "consumer-token";
    std::string producer_token = "producer-token";
    std::string consumer_prefix;  // path before the topic ("" or e.g. "/ws/v2/consumer")
    std::string producer_prefix;
    bool accept_link = false;
    bool keep_frames = true;  // off: frames are not kept (acks() and published() stay empty)
    // Called with each published frame as it arrives, on the broker's thread.
    std::function<void(const std::string&)> on_published;
};

class FakePulsarBroker {
public:
    explicit FakePulsarBroker(FakePulsarBrokerOptions options = {});

    FakeMessageService& service() { return service_; }
    // "wss://127.0.0.1:<port>" + the prefix: the tunnel's endpoint settings.
    std::string consumer_endpoint() const;
    std::string producer_endpoint() const;

    // Connection indices (of the service) of the accepted consumers and producers, in order.
    std::vector<std::size_t> consumers() const;
    std::vector<std::size_t> producers() const;
    // Handshakes that were refused or that no endpoint serves.
    std::vector<HandshakeRequest> refused() const;

    // A consumer frame {"messageId", "payload": base64(message)} on the latest consumer.
    void deliver(const std::string& message_id, const std::string& message_json, std::optional<std::size_t> consumer = {});
    // The message ids of every acknowledgement frame, over all consumers; `bad_acks` counts frames
    // from a consumer that are not exactly {"messageId": "..."}.
    std::vector<std::string> acks() const;
    std::size_t bad_acks() const;
    // Every frame published, over all producers.
    std::vector<std::string> published() const;
    // Their number, without a copy of them: what a wait polls (the frames of large answers are
    // megabytes each).
    std::size_t published_count() const;
    // Receipts: {"result":"ok","messageId":"<n>","context":<the frame's context>}.
    void set_withhold_receipts(bool withhold) { service_.set_withhold_replies(withhold); }

private:
    bool is_consumer(const HandshakeRequest& r) const;
    bool is_producer(const HandshakeRequest& r) const;

    FakePulsarBrokerOptions options_;
    FakeMessageService service_;
};

// The consumer frame that deliver() sends for this message: {"messageId", "payload", "publishTime"}.
std::string consumer_frame(const std::string& message_id, const std::string& message_json);

// The `context` of a producer frame (its last member), read without parsing the whole frame.
std::string producer_frame_context(const std::string& frame);

// A tunnel request message, as the cloud sends it.
std::string tunnel_request_json(const std::string& request_id, const std::string& forward_url, const std::string& method,
                                const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers = {},
                                const std::optional<std::string>& body_base64 = std::nullopt);

}  // namespace tamberg::testing
