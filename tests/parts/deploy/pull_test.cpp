/*
 * Tests the image pull that skips the plain client when registry credentials are given: the auth
 * header built from the credentials, the raw HTTP head, decoding of a chunked body, and the
 * verdict on the engine's streamed answer with its single log record. FakeEngineSocket plays the
 * engine on a Unix socket in a temporary directory. Its thread accepts one connection, records the
 * request head and answers as its mode says, so the end-to-end tests can check the bytes sent and
 * the limits on silence and size. A last test needs a real engine with a password-protected
 * registry.
 */
#include "parts/deploy/pull.hpp"

#include "parts/deploy/docker.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "support/log_capture.hpp"
#include "support/real_engine.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace tamberg::parts::deploy {
namespace {

using core::log::Level;
using net::docker::RegistryCredentials;

// Decodes the header with the URL-safe alphabet so a test can compare the JSON inside; a decoding
// failure is recorded and yields an empty string.
std::string decoded_header(const RegistryCredentials& c) {
    auto h = registry_auth_header(c);
    EXPECT_TRUE(h.ok());
    auto d = core::base64_decode(*h, core::Base64Alphabet::UrlSafe);
    EXPECT_TRUE(d.ok()) << *h;
    return d.ok() ? *d : "";
}

// Empty credentials encode as the JSON text {}, which is e30= in base64. While username and
// password are both present, auth stays out even though it is set; once the password is gone, auth
// comes back beside the username. Quote and backslash are escaped, and members appear in sorted
// order.
TEST(RegistryAuthHeader, MembersSortedAndAuthOnlyWithoutUserOrPassword) {
    RegistryCredentials c;
    EXPECT_EQ(decoded_header(c), "{}");
    EXPECT_EQ(*registry_auth_header(c), "e30=");

    c.username = "me";
    c.password = "p\"w\\d";
    c.serveraddress = "reg.test:5000";
    EXPECT_EQ(decoded_header(c), R"({"password":"p\"w\\d","serveraddress":"reg.test:5000","username":"me"})");
    c.auth = "bWU6cHdk";
    c.email = "me@test";
    c.identitytoken = "id";
    c.registrytoken = "rt";
    EXPECT_EQ(decoded_header(c),
              R"({"email":"me@test","identitytoken":"id","password":"p\"w\\d","registrytoken":"rt","serveraddress":"reg.test:5000","username":"me"})");
    c.password.reset();
    EXPECT_EQ(decoded_header(c),
              R"({"auth":"bWU6cHdk","email":"me@test","identitytoken":"id","registrytoken":"rt","serveraddress":"reg.test:5000","username":"me"})");
    // URL-safe alphabet with padding.
    RegistryCredentials odd;
    odd.username = "\xff\xfe?>";
    const auto h = *registry_auth_header(odd);
    EXPECT_EQ(h.find_first_of("+/"), std::string::npos) << h;
    EXPECT_EQ(h.size() % 4, 0u);
}

// The reference is percent-encoded in the query: / becomes %2F and : becomes %3A, while a space
// becomes +, * is kept and ~ becomes %7E. With Content-Length 0 the head is the whole request,
// which is what FakeEngineSocket reads.
TEST(PullRequest, HeadByteForByte) {
    EXPECT_EQ(pull_request("team/app:1.0", "e30="),
              "POST /v1.43/images/create?fromImage=team%2Fapp%3A1.0 HTTP/1.1\r\nHost: docker\r\nUser-Agent: varnoke-agent\r\n"
              "X-Registry-Auth: e30=\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(pull_request("a b*~", "x").substr(0, 45), "POST /v1.43/images/create?fromImage=a+b*%7E H");
}

// A chunk size is hex and may carry a leading +, surrounding spaces, leading zeros and an
// extension after a semicolon; 1a means 26 bytes. Decoding stops at the zero chunk and ignores
// what follows it, but a body without one fails. A size that does not fit 64 bits is an invalid
// size, while one that fits but runs past the rest of the body fails as too long: for example 16 f
// digits, or a, which asks for 10 bytes when 7 are left.
TEST(DecodeChunked, Cases) {
    struct Case {
        std::string body;
        std::optional<std::string> out;  // or the error text
        std::string error;
    };
    const std::vector<Case> cases = {
        {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world", ""},
        {"1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n", "abcdefghijklmnopqrstuvwxyz", ""},
        {"3\r\nabc4\r\ndefg\r\n0\r\n", "abcdefg", ""},  // data without its CR LF is still taken
        {"+3\r\nabc\r\n 0 \r\n", "abc", ""},
        {"0\r\ntrailer: ignored", "", ""},
        {"5\r\nhello\r\n", std::nullopt, "Docker returned an invalid chunked response"},
        {"", std::nullopt, "Docker returned an invalid chunked response"},
        {"5", std::nullopt, "Docker returned an invalid chunked response"},
        {"zz\r\nabc\r\n0\r\n", std::nullopt, "Docker returned an invalid chunk size"},
        {"\r\nabc\r\n0\r\n", std::nullopt, "Docker returned an invalid chunk size"},
        {"-1\r\nabc\r\n", std::nullopt, "Docker returned an invalid chunk size"},
        {"ffffffffffffffff\r\nabc\r\n", std::nullopt, "Docker chunk exceeds response length"},
        {"1ffffffffffffffff\r\nabc\r\n", std::nullopt, "Docker returned an invalid chunk size"},
        {"0000000000000000005\r\nhello\r\n0\r\n", "hello", ""},
        {"a\r\nshort\r\n", std::nullopt, "Docker chunk exceeds response length"},
    };
    for (const auto& c : cases) {
        auto r = decode_chunked_response(c.body);
        if (c.out) {
            ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message;
            EXPECT_EQ(*r, *c.out) << c.body;
        } else {
            ASSERT_FALSE(r.ok()) << c.body;
            EXPECT_EQ(r.error().message, c.error) << c.body;
        }
    }
}

// A case succeeds when its kind is Other and its message empty. A non-2xx status fails as Server
// with the body as message, decoded first if chunked. In a 2xx stream the first line whose
// errorDetail.message is a string, or else whose error is a string, fails as Stream; other lines,
// unparsable ones included, are passed over. Framing faults fail without a log, while each judged
// answer logs one record.
TEST(HandlePullResponse, Cases) {
    const std::string ok_head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
    struct Case {
        std::string what;
        std::string answer;
        core::ErrorKind kind;  // Other with empty message: success
        std::uint16_t status;
        std::string message;
        std::string log;  // the one record, empty: none
    };
    using K = core::ErrorKind;
    const std::string ref = "reg.test/app:1";
    const std::vector<Case> cases = {
        {"progress then success", ok_head + "{\"status\":\"Pulling\"}\n{\"status\":\"Done\"}\n", K::Other, 0, "", "Successfully pulled image: reg.test/app:1"},
        {"only unparsable lines", ok_head + "not json\n{broken\n\n   \n", K::Other, 0, "", "Successfully pulled image: reg.test/app:1"},
        {"errorDetail message wins", ok_head + "{\"status\":\"x\"}\n{\"errorDetail\":{\"message\":\"denied: a\"},\"error\":\"b\"}\n{\"error\":\"later\"}\n",
         K::Stream, 0, "denied: a", "Failed to pull image: reg.test/app:1. denied: a"},
        {"error when errorDetail has no string message", ok_head + "{\"errorDetail\":{\"message\":5},\"error\":\"unauthorized\"}\n",
         K::Stream, 0, "unauthorized", "Failed to pull image: reg.test/app:1. unauthorized"},
        {"a line with neither goes on", ok_head + "{\"errorDetail\":{}}\n[1]\n\"error\"\n", K::Other, 0, "", "Successfully pulled image: reg.test/app:1"},
        {"404 whatever the body", "HTTP/1.1 404 Not Found\r\n\r\n{\"message\":\"manifest unknown\"}", K::Server, 404,
         "{\"message\":\"manifest unknown\"}",
         "Failed to pull image: reg.test/app:1. Server responded with status code 404: {\"message\":\"manifest unknown\"}"},
        {"500 chunked", "HTTP/1.1 500 Internal Server Error\r\nTRANSFER-encoding: Chunked\r\n\r\n4\r\nnope\r\n0\r\n\r\n", K::Server, 500, "nope",
         "Failed to pull image: reg.test/app:1. Server responded with status code 500: nope"},
        {"chunked stream with an error", "HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, CHUNKED\r\n\r\n1c\r\n{\"error\":\"manifest unknown\"}\r\n0\r\n\r\n",
         K::Stream, 0, "manifest unknown", "Failed to pull image: reg.test/app:1. manifest unknown"},
        {"broken chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", K::Other, 0,
         "Docker returned an invalid chunked response", ""},
        {"too short", "\r\n\r", K::Other, 0, "Docker returned an invalid HTTP response", ""},
        {"no end of head", "HTTP/1.1 200 OK\r\n", K::Other, 0, "Docker returned an invalid HTTP response", ""},
        {"no status", "HTTP/1.1\r\n\r\n", K::Other, 0, "Docker returned an invalid HTTP status", ""},
        {"status too big", "HTTP/1.1 65536 X\r\n\r\n", K::Other, 0, "Docker returned an invalid HTTP status", ""},
        {"plus sign accepted", "HTTP/1.1 +204 No Content\r\n\r\n", K::Other, 0, "", "Successfully pulled image: reg.test/app:1"},
        // Read with the same nesting limit as all outside JSON (Boost.JSON's own stops at 32).
        {"an error line nested deeper than 32 levels", ok_head + "{\"error\":\"deep\",\"x\":" + std::string(32, '[') + std::string(32, ']') + "}\n",
         K::Stream, 0, "deep", "Failed to pull image: reg.test/app:1. deep"},
        {"later header replaces, lines without colon ignored",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nnonsense\r\ntransfer-encoding: identity\r\n\r\n{\"status\":\"ok\"}", K::Other, 0, "",
         "Successfully pulled image: reg.test/app:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::LogCapture logs(Level::Trace);
        auto r = handle_pull_response(ref, c.answer);
        const bool success = c.kind == K::Other && c.message.empty();
        ASSERT_EQ(r.ok(), success) << (r.ok() ? "" : r.error().message);
        if (!success) {
            EXPECT_EQ(r.error().kind(), c.kind);
            // A status of 0 in the table means the error must carry none; only Server cases set
            // one.
            EXPECT_EQ(r.error().status(), c.status ? std::optional<std::uint16_t>(c.status) : std::nullopt);
            EXPECT_EQ(r.error().message, c.message);
        }
        if (c.log.empty()) {
            EXPECT_TRUE(logs.records().empty()) << logs.text();
        } else {
            ASSERT_EQ(logs.records().size(), 1u) << logs.text();
            EXPECT_EQ(logs.records()[0].message, c.log);
            EXPECT_EQ(logs.records()[0].target, "tamberg::parts::deploy::docker");
            // Success logs at Info and a judged failure at Error, both under the docker target.
            EXPECT_EQ(logs.records()[0].level, success ? Level::Info : Level::Error);
        }
    }
}

// A stand-in for the engine's socket: records the request and answers as told.
class FakeEngineSocket {
public:
    // Answer sends the reply and closes. Silent sends nothing and holds the connection open until
    // the destructor runs. Flood sends the reply, then 64 KiB blocks of progress lines until a
    // send fails or the destructor stops it.
    enum class Mode { Answer, Silent, Flood };
    FakeEngineSocket(std::string answer, Mode mode = Mode::Answer) : answer_(std::move(answer)), mode_(mode) {
        path_ = (dir_.path() / "engine.sock").string();
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        // The thread starts only after listen has succeeded, so a client that connects right after
        // construction finds the socket already listening.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0) ADD_FAILURE() << "bind";
        thread_ = std::thread([this] { serve(); });
    }
    // stop_ is set before the shutdown so the send and sleep loops in serve end; a serve still
    // waiting in accept can then leave through its c < 0 check before the join.
    ~FakeEngineSocket() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    const std::string& path() const { return path_; }
    // Copied under the mutex because serve fills request_ on its own thread.
    std::string request() {
        std::lock_guard l(m_);
        return request_;
    }

private:
    // Serves a single connection. Reading stops at the blank line that ends the head, or when the
    // peer closes, since the pull sends no body.
    void serve() {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string got;
        char buf[4096];
        while (got.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard l(m_);
            request_ = got;
        }
        // MSG_NOSIGNAL turns a write to a client that already closed into a failed send instead of
        // a SIGPIPE for the whole test process.
        if (mode_ != Mode::Silent) ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        if (mode_ == Mode::Flood) {
            const std::string line = "{\"status\":\"Downloading\",\"progress\":\"[=>   ]\"}\n";
            std::string block;
            while (block.size() < 64 * 1024) block += line;
            while (!stop_ && ::send(c, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
            }
        }
        while (mode_ == Mode::Silent && !stop_) ::usleep(10000);
        ::close(c);
    }

    testing::TempDir dir_;
    std::string path_;
    std::string answer_;
    Mode mode_;
    int fd_ = -1;
    // Written by the destructor and read by the serve thread, hence atomic.
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::string request_;
    std::thread thread_;
};

// Runs one pull to completion, passing a 30-second limit to run_async.
core::Result<void> pull(std::string reference, RegistryCredentials credentials, PullEndpoint endpoint) {
    return testing::run_async(pull_image_reference_with_registry_auth(std::move(reference), std::move(credentials), std::move(endpoint)),
                              std::chrono::seconds(30));
}

TEST(AuthenticatedPull, WritesTheHeadAndJudgesTheWholeAnswer) {
    // Chunk size 10 is hex for 16: the 15 bytes of {"status":"ok"} plus the newline.
    FakeEngineSocket engine("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n{\"status\":\"ok\"}\n\r\n0\r\n\r\n");
    RegistryCredentials c;
    c.username = "u";
    c.password = "p";
    testing::LogCapture logs(Level::Trace);
    auto r = pull("team/app:1.0", c, PullEndpoint{engine.path()});
    ASSERT_TRUE(r.ok()) << r.error().message;
    // The engine must receive exactly the head that pull_request builds with the credentials'
    // header.
    EXPECT_EQ(engine.request(), pull_request("team/app:1.0", *registry_auth_header(c)));
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{"Attempting to pull image: team/app:1.0", "Successfully pulled image: team/app:1.0"}));
    // The password, quoted as a JSON string, must appear in no log.
    EXPECT_EQ(logs.text().find("\"p\""), std::string::npos);
}

TEST(AuthenticatedPull, SocketFailureIsItsIoErrorWithoutALog) {
    testing::TempDir dir;
    testing::LogCapture logs(Level::Trace);
    auto r = pull("a:1", RegistryCredentials{}, PullEndpoint{(dir.path() / "none.sock").string()});
    ASSERT_FALSE(r.ok());
    // The socket error comes back as the OS error text; only the attempt is logged, with no
    // failure record.
    EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"Attempting to pull image: a:1"});
}

TEST(AuthenticatedPull, AnEngineThatFallsSilentIsGivenUp) {
    FakeEngineSocket engine("", FakeEngineSocket::Mode::Silent);
    const auto started = std::chrono::steady_clock::now();
    // The idle limit is 300 ms; the message counts whole seconds, so it reads 0 seconds.
    auto r = pull("a:1", RegistryCredentials{}, PullEndpoint{engine.path(), std::chrono::milliseconds(300)});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Docker sent nothing for 0 seconds during the image pull");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(AuthenticatedPull, AnAnswerPastTheSizeBoundIsGivenUp) {
    FakeEngineSocket engine("HTTP/1.1 200 OK\r\n\r\n", FakeEngineSocket::Mode::Flood);
    // Ten seconds of idle time and a bound of 1048576 bytes; the flood passes the bound while data
    // is still arriving, so the idle limit never applies.
    auto r = pull("a:1", RegistryCredentials{}, PullEndpoint{engine.path(), std::chrono::seconds(10), 1024 * 1024});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Docker's answer to the image pull exceeds 1048576 bytes");
}

// While the override is set, any credentials, even an empty record, go through the raw endpoint
// with the e30= header. A pull without credentials goes through the client and sends no
// X-Registry-Auth. Both fakes answer with Content-Length 16 for the 16-byte body.
TEST(AuthenticatedPull, CredentialsChooseTheHandWrittenRequest) {
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n{\"status\":\"ok\"}\n";
    FakeEngineSocket raw(answer), client(answer);
    set_authenticated_pull_endpoint_for_testing(PullEndpoint{raw.path()});
    const auto pull_with = [&](std::optional<RegistryCredentials> c) {
        DockerManager docker(net::docker::DockerClient::at_socket(client.path()), core::make_guarded(true));
        // d and c are coroutine arguments, so they live in the coroutine frame for the whole pull.
        return testing::run_async([](DockerManager d, std::optional<RegistryCredentials> c) -> core::Task<core::Result<void>> {
            std::string reference = "team/app:1.0";
            co_return co_await d.pull_image_reference(std::move(reference), std::move(c));
        }(docker, std::move(c)));
    };
    EXPECT_TRUE(pull_with(RegistryCredentials{}).ok());  // a record without any field still goes the raw way
    // The override is cleared before the next pull so that later tests get the default endpoint.
    set_authenticated_pull_endpoint_for_testing(std::nullopt);
    EXPECT_EQ(raw.request(), pull_request("team/app:1.0", "e30="));
    EXPECT_TRUE(pull_with(std::nullopt).ok());
    EXPECT_EQ(client.request().rfind("POST /v1.43/images/create?fromImage=team%2Fapp%3A1.0 HTTP/1.1\r\n", 0), 0u) << client.request();
    EXPECT_EQ(client.request().find("X-Registry-Auth"), std::string::npos);
}

TEST(RealEnginePull, CredentialsOnThePasswordRegistry) {
    VARNOKE_REQUIRE_REAL_ENGINE(engine);
    const PullEndpoint endpoint{engine.socket};
    RegistryCredentials right;
    right.username = engine.registry_user;
    right.password = engine.registry_pass;
    right.serveraddress = engine.registry_auth;
    RegistryCredentials wrong = right;
    wrong.password = "not-the-password";

    testing::LogCapture logs(Level::Trace);
    auto refused = pull(engine.auth_image(), wrong, endpoint);
    ASSERT_FALSE(refused.ok());
    // podman reports a refused login inside a 200 stream, dockerd as a 500 before any stream.
    EXPECT_TRUE(refused.error().kind() == core::ErrorKind::Stream || refused.error().kind() == core::ErrorKind::Server)
        << refused.error().message;
    // The wrong password must be refused and must not show up in any log.
    EXPECT_EQ(logs.text().find("not-the-password"), std::string::npos);

    // Against the same engine, the right credentials must succeed, an image from the open registry
    // must pull without credentials, and a missing image must fail.
    auto pulled = pull(engine.auth_image(), right, endpoint);
    ASSERT_TRUE(pulled.ok()) << pulled.error().message;
    auto open = pull(engine.open_image(), RegistryCredentials{}, endpoint);
    ASSERT_TRUE(open.ok()) << open.error().message;
    auto missing = pull(engine.registry_open + "/no-such-image:latest", RegistryCredentials{}, endpoint);
    EXPECT_FALSE(missing.ok());
}

}  // namespace
}  // namespace tamberg::parts::deploy
