// A stand-in for the cloud REST API: an HTTP(S) server on loopback with its own I/O thread. Each
// route answers as the test says (status, body, headers, delay, or never); every request is
// recorded with its method, path, headers and body.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace tamberg::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method;
    std::string target;  // as sent, query included
    std::string path;    // target without the query
    HeaderList headers;  // in the order received, names as sent
    std::string body;

    std::optional<std::string> header(std::string_view name) const;  // case-insensitive
    bool has_header(std::string_view name) const { return header(name).has_value(); }
};

struct Reply {
    unsigned status = 200;
    std::string body;
    HeaderList headers;                    // added in order; repeated names allowed
    std::optional<std::string> content_type = std::string("application/json");
    std::chrono::milliseconds delay{0};    // before the answer is written
    bool never_answer = false;             // keep the connection open and silent
    std::optional<std::string> raw;        // written as is instead of an HTTP answer, then closed
    bool endless_body = false;             // status and headers, then chunks for as long as the peer reads
};

// A 200 JSON answer with this body.
inline Reply ok(std::string body) {
    Reply r;
    r.body = std::move(body);
    return r;
}

// The authentication service's 200 answer: the link's channel and token, and the tunnel's tokens.
inline Reply authentication_reply(std::string_view channel, std::string_view token = "t",
                                  std::string_view consumer_token = "c", std::string_view producer_token = "p") {
    return ok(R"({"commandAndControlChannel":{"channel":")" + std::string(channel) + R"(","token":")" +
              std::string(token) + R"("},"lumarelTunnel":{"consumerToken":")" + std::string(consumer_token) +
              R"(","producerToken":")" + std::string(producer_token) + R"("}})");
}

class FakeCloud {
public:
    struct Options {
        bool tls = true;
        std::uint16_t port = 0;  // 0: a free port
        // With tls: the server's certificate and key; none: the test CA's for 127.0.0.1 and localhost.
        std::shared_ptr<boost::asio::ssl::context> tls_context = nullptr;
    };
    using Handler = std::function<Reply(const RecordedRequest&)>;

    FakeCloud();
    explicit FakeCloud(Options options);
    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    std::uint16_t port() const;
    // "https://127.0.0.1:{port}" (or http:// without TLS).
    std::string base_url() const;

    // Routes by method and path (no query); a later route for the same pair replaces the earlier.
    // Unrouted requests get 404.
    void on(std::string method, std::string path, Reply reply);
    void on(std::string method, std::string path, Handler handler);

    std::vector<RecordedRequest> requests() const;
    // Waits until at least n requests were recorded; false on time-out.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    void clear_requests();

    // Bytes of endless bodies written so far.
    std::uint64_t endless_body_bytes() const;

    // TLS handshakes completed so far, and how many of them resumed an earlier session.
    std::size_t tls_handshakes() const;
    std::size_t tls_resumptions() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tamberg::testing
