// A stand-in for the cloud's message service: a WebSocket server (TLS or plain) on loopback with a
// hand-written frame layer, so that tests can withhold Pongs, send odd close codes or stall the
// handshake, none of which a full WebSocket library lets a server do.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamberg::testing {

struct TlsIdentity {
    std::string cert_chain_file;  // PEM: the server certificate (and chain)
    std::string key_file;         // PEM
};

struct HandshakeRequest;

struct FakeMessageServiceOptions {
    std::optional<TlsIdentity> tls;  // none: plain ws
    std::uint16_t port = 0;          // 0: any free port
    std::string path_prefix = "/";
    // Accept every path (log-channel endpoints) instead of prefix, channel and subscription.
    bool any_path = false;
    // Decides each handshake in place of the link's path rule: the status to refuse it with, or 0.
    std::function<int(const HandshakeRequest&)> check;
    // A text frame to answer each text frame of the client with (a receipt), or none.
    std::function<std::optional<std::string>(const HandshakeRequest&, const std::string&)> reply;
    // Off: text frames are handed to `reply` only, not kept (a benchmark's long run).
    bool keep_texts = true;
    // The kernel's receive buffer of each connection, in bytes (0: the system's, which grows to
    // megabytes on loopback and would hide how slowly the server reads).
    int receive_buffer = 0;

    // TLS with the test authority's server certificate (trusted by TestCa::trust_in_process()).
    static FakeMessageServiceOptions with_test_ca(std::uint16_t port = 0);
};

// What a client asked for in its opening handshake.
struct HandshakeRequest {
    std::string target;        // path and query as sent
    std::string path;
    std::string query;
    std::string channel;       // the path between the prefix and the last segment
    std::string subscription;  // the last path segment
    bool path_ok = false;      // prefix, a channel and a 10-character letters-and-digits subscription
    std::vector<std::pair<std::string, std::string>> headers;
};

class FakeMessageService {
public:
    explicit FakeMessageService(FakeMessageServiceOptions options = {});
    ~FakeMessageService();
    FakeMessageService(const FakeMessageService&) = delete;
    FakeMessageService& operator=(const FakeMessageService&) = delete;

    std::uint16_t port() const;
    // "127.0.0.1:<port>" + the path prefix without its trailing "/", as the agent's endpoint setting
    // (with the default prefix: the host and port alone).
    std::string endpoint_host() const;
    // "ws://..." or "wss://..." of the server root.
    std::string base_url() const;

    // Behaviour of connections accepted from now on (pings: also of open ones).
    void set_answer_pings(bool answer);
    void set_stall_handshake(bool stall);     // accept TCP, then never answer
    void set_reject_status(int status);       // answer the handshake with this status (0: accept)
    void set_require_query(std::optional<std::string> query);  // reject (400) any other query
    // Stop reading from every connection (the client's writes then back up), or read again.
    void set_stop_reading(bool stop);
    // The same for one connection only (index in accept order).
    void set_stop_reading_on(std::size_t connection, bool stop);
    // A slow peer: waits this long before each read of at most 16 KiB (0: reads at once).
    void set_read_pause(std::chrono::milliseconds pause);
    // A peer that takes this many bytes a second: after each read it waits as long as the bytes
    // it got take at that rate, whatever the reads' sizes (0: no such wait).
    void set_read_rate(std::size_t bytes_per_second);
    void set_withhold_replies(bool withhold);  // the `reply` option's answers are not sent

    // Observations.
    std::size_t connection_count() const;  // completed WebSocket handshakes
    std::size_t tcp_connection_count() const;
    std::vector<HandshakeRequest> requests() const;  // every handshake request, accepted or not
    std::vector<HandshakeRequest> accepted() const;  // the handshake of each connection, in accept order
    std::vector<std::string> texts(std::size_t connection) const;  // text frames from the client
    std::vector<std::string> all_texts() const;
    // How many text frames a connection sent, without a copy of them: what a wait polls.
    std::size_t text_count(std::size_t connection) const;
    std::vector<std::string> pings(std::size_t connection) const;  // ping payloads from the client
    std::size_t ping_count() const;
    std::size_t pong_count() const;
    bool is_open(std::size_t connection) const;  // the client has not gone away
    std::optional<std::uint16_t> close_code_from_client(std::size_t connection) const;

    // Actions on one connection (index in accept order); the latest when none is given.
    void send_text(std::string text, std::optional<std::size_t> connection = std::nullopt);
    void send_binary(std::string data, std::optional<std::size_t> connection = std::nullopt);
    void send_ping(std::string payload, std::optional<std::size_t> connection = std::nullopt);
    // An envelope {"messageId": id, "payload": base64(inner)}.
    void send_envelope(const std::string& message_id, const std::string& inner,
                       std::optional<std::size_t> connection = std::nullopt);
    void send_close(std::uint16_t code, std::string reason = {}, std::optional<std::size_t> connection = std::nullopt);
    void drop(std::optional<std::size_t> connection = std::nullopt);  // TCP close, no Close frame


    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tamberg::testing
