/*
 * Tests how the Lumarel tunnel forwards one cloud request to a local HTTP target.
 * handle_forwarded_request checks the method and the base64 body, drops connection and framing
 * headers, and sends the request through a shared HttpClient. It then queues one frame holding the
 * Response, or a bare status answer when the request is unusable, the target fails or the frame
 * would pass its limit. forward_all drives it inside a coroutine and drains each queue, and
 * read_frame unwraps a single frame's JSON context and base64 payload back into a Response.
 * FakeCloud serves the targets and records what reached them, while LogCapture checks the lines
 * each path logs.
 */
#include "parts/lumarel/forward.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/test_ca.hpp"

namespace tamberg::parts::lumarel {
namespace {

using testing::FakeCloud;
using testing::LogCapture;
using testing::RecordedRequest;
using testing::Reply;
using testing::run_async;
using core::log::Level;

// Response is left default-constructed unless the queue held exactly one frame, so tests that read
// it first check the frame count or compare against bare_answer.
struct Forwarded {
    std::vector<std::string> frames;  // everything queued
    Response response;                // read back from the only frame
};

// Arguments for one call. The defaults give a bodiless GET of "/" under id req-1 with the largest
// frame limit; close_queue makes the queue refuse the push.
struct Ask {
    std::string request_id = "req-1";
    std::string forward_url;
    std::string method = "GET";
    std::string path = "/";
    HeaderMap headers;
    std::optional<std::string> body;
    std::size_t frame_limit = max_wrapped_response;
    bool close_queue = false;
};

// Any decode or read failure is recorded as a test failure. std::get throws if the message read
// back is not a Response.
Response read_frame(const std::string& frame, const std::string& context) {
    auto v = boost::json::parse(frame).as_object();
    EXPECT_EQ(v.at("context").as_string(), context);
    auto inner = core::base64_decode(std::string(v.at("payload").as_string()));
    EXPECT_TRUE(inner);
    auto message = read_tunnel_message(*inner);
    EXPECT_TRUE(message) << message.error().message;
    return std::get<Response>(*message);
}

// Forwards each in turn with one client, so that later requests reuse its connections.
std::vector<Forwarded> forward_all(std::vector<Ask> asks) {
    // One HttpClient serves every ask, while each ask gets a fresh queue of capacity 64, so frames
    // are never mixed between requests.
    return run_async([](std::vector<Ask> asks) -> core::Task<std::vector<Forwarded>> {
        auto client = net::http::HttpClient::create();
        std::vector<Forwarded> all;
        for (auto& ask : asks) {
            auto queue = core::Channel<std::string>::create(64);
            // The queue is closed before the call, so the only thing that can fail is the final
            // push.
            if (ask.close_queue) queue->close();
            co_await handle_forwarded_request(ask.request_id, ask.forward_url, ask.method, ask.path, ask.headers,
                                              ask.body, queue, client, ask.frame_limit);
            Forwarded out;
            while (auto f = queue->try_receive()) out.frames.push_back(std::move(*f));
            // Zero or several frames are left undecoded so that tests can count them without
            // read_frame failing.
            if (out.frames.size() == 1) out.response = read_frame(out.frames[0], ask.request_id);
            all.push_back(std::move(out));
        }
        co_return all;
    }(std::move(asks)));
}

// forward_all yields one Forwarded per ask, so at(0) is this ask's result.
Forwarded forward(Ask ask) { return forward_all({std::move(ask)}).at(0); }

// "(none)" keeps an absent body distinct from an empty one in failure output; value() throws if
// the body is not valid base64.
std::string decoded_body(const Response& r) { return r.body ? core::base64_decode(*r.body).value() : "(none)"; }

class ForwardTest : public ::testing::Test {
protected:
    // Trusting the test CA in this process lets the TLS targets FakeCloud serves pass certificate
    // checks.
    void SetUp() override { testing::TestCa::instance().trust_in_process(); }
};

TEST(ForwardAddressTest, JoinsWithoutAddingOrRemovingAnythingButTrailingSlashes) {
    struct Case {
        std::string url, path, expected;
    };
    for (const auto& c : std::vector<Case>{{"http://h:1//", "/a", "http://h:1/a"},
                                           {"http://h:1", "a", "http://h:1a"},
                                           {"http://h/base/", "/x/?y=1#z", "http://h/base/x/?y=1#z"},
                                           {"http://h///", "", "http://h"},
                                           {"http://h", "//two", "http://h//two"}})
        EXPECT_EQ(forward_address(c.url, c.path), c.expected) << c.url << " + " << c.path;
}

// Any letter case is upper-cased, including methods outside the common set such as PURGE and
// M-SEARCH. Empty text, a space, CR LF or a parenthesis gives nullopt.
TEST(ForwardMethodTest, UpperCasesTokensAndRefusesTheRest) {
    struct Case {
        std::string method;
        std::optional<std::string> expected;
    };
    for (const auto& c : std::vector<Case>{{"get", "GET"},
                                           {"Patch", "PATCH"},
                                           {"purge", "PURGE"},
                                           {"m-search", "M-SEARCH"},
                                           {"", std::nullopt},
                                           {"GE T", std::nullopt},
                                           {"GET\r\n", std::nullopt},
                                           {"G(T", std::nullopt}})
        EXPECT_EQ(forward_method(c.method), c.expected) << c.method;
}

// Matching ignores case but covers the whole name: x-host, hosts and tea are forwarded, as are
// content-type, content-encoding and authorization.
TEST(ForwardHeadersTest, ConnectionAndFramingHeadersAreNeverForwarded) {
    for (std::string_view n : {"host", "HOST", "Connection", "keep-ALIVE", "Transfer-Encoding", "content-length",
                               "Content-Length", "expect", "TE", "trailer", "Upgrade", "proxy-connection"})
        EXPECT_TRUE(is_never_forwarded(n)) << n;
    for (std::string_view n : {"x-host", "hosts", "tea", "content-type", "content-encoding", "authorization"})
        EXPECT_FALSE(is_never_forwarded(n)) << n;
}

TEST(ForwardBodyCapTest, TheCapIsTheLargestBodyWhoseFrameFits) {
    for (std::size_t limit : {200u, 1000u, 1001u, 1002u, 1003u, 31'457'280u}) {
        // The id holding a quote and a backslash needs JSON escaping, which makes the frame longer
        // than the raw id length suggests.
        for (std::string id : {"r", "a\"long\\request-id"}) {
            auto cap = largest_body_within(id, 65535, limit);
            auto frame_len = [&](std::size_t n) {
                return wrap_for_pulsar(Response{id, 65535, {}, core::base64_encode(std::string(n, 'x'))}, id).size();
            };
            // A body of cap bytes must fit and cap+1 bytes must not, so largest_body_within is
            // exact rather than a safe underestimate.
            EXPECT_LE(frame_len(cap), limit) << limit;
            EXPECT_GT(frame_len(cap + 1), limit) << limit;
        }
    }
    // A limit of 10 cannot hold even the frame's fixed part, and the result is 0.
    EXPECT_EQ(largest_body_within("r", 200, 10), 0u);
}

// The bool parameter chooses a plain or a TLS target; the instantiation below names the runs Plain
// and Tls.
class ForwardRoundTripTest : public ForwardTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ForwardRoundTripTest, StatusHeadersAndBinaryBodiesComeBackExactly) {
    FakeCloud target(FakeCloud::Options{.tls = GetParam()});
    // Lengths are given explicitly so the NUL and high bytes stay inside the strings.
    const std::string sent("\x00\x01\xfe\xffrequest", 11);
    const std::string answered("\xff\x00answer\x80", 9);
    target.on("POST", "/api/items", Reply{201, answered, {{"X-Reply", "yes"}, {"Set-Cookie", "a=1"}}, "application/octet-stream"});
    LogCapture logs;
    // The URL's trailing slashes are trimmed and the lowercase method goes out as POST. Every
    // never-forwarded header appears here in mixed case beside two that must pass.
    auto out = forward({.forward_url = target.base_url() + "//",
                        .method = "post",
                        .path = "/api/items?x=1",
                        .headers = {{"X-Custom", "kept"}, {"HOST", "evil.example"}, {"connection", "close"},
                                    {"Keep-Alive", "5"}, {"Transfer-Encoding", "gzip"}, {"Authorization", "Bearer t"},
                                    {"Content-Length", "3"}, {"Expect", "100-continue"}, {"TE", "trailers"},
                                    {"Trailer", "X-T"}, {"Upgrade", "h2c"}, {"Proxy-Connection", "close"}},
                        .body = core::base64_encode(sent)});
    ASSERT_EQ(out.frames.size(), 1u);
    ASSERT_EQ(target.requests().size(), 1u);
    const auto got = target.requests()[0];
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/api/items?x=1");
    EXPECT_EQ(got.body, sent);
    EXPECT_EQ(got.header("x-custom"), "kept");
    EXPECT_EQ(got.header("authorization"), "Bearer t");
    // Host comes from the target URL, not from the cloud's HOST header.
    EXPECT_EQ(got.header("host"), "127.0.0.1:" + std::to_string(target.port()));
    EXPECT_FALSE(got.has_header("keep-alive"));
    EXPECT_FALSE(got.has_header("transfer-encoding"));
    // The cloud's "close" must not reach the target; the client may still send its own connection
    // header.
    EXPECT_NE(got.header("connection"), "close");
    EXPECT_EQ(got.header("content-length"), std::to_string(sent.size()));  // the client's own
    for (std::string_view h : {"expect", "te", "trailer", "upgrade", "proxy-connection"})
        EXPECT_FALSE(got.has_header(h)) << h;

    EXPECT_EQ(out.response.request_id, "req-1");
    EXPECT_EQ(out.response.status, 201);
    // Response header names come back lower-cased, including content-type and content-length,
    // which the target set itself.
    EXPECT_EQ(out.response.headers.at("x-reply"), "yes");
    EXPECT_EQ(out.response.headers.at("set-cookie"), "a=1");
    EXPECT_EQ(out.response.headers.at("content-type"), "application/octet-stream");
    EXPECT_EQ(out.response.headers.at("content-length"), "9");
    ASSERT_TRUE(out.response.body);
    EXPECT_EQ(core::base64_decode(*out.response.body).value(), answered);
    // The sending and sent lines give the frame's length in bytes, not the body's.
    auto size = std::to_string(out.frames[0].size());
    // The debug line shows the method as received, lowercase, before it is upper-cased for
    // sending.
    EXPECT_TRUE(logs.contains(core::log::Level::Debug, "Lumarel tunnel: forwarding post " + target.base_url() +
                                                           "/api/items?x=1 (request_id=req-1)"));
    EXPECT_TRUE(logs.contains(core::log::Level::Debug, "Lumarel tunnel: response 201 for request_id=req-1"));
    EXPECT_TRUE(logs.contains(core::log::Level::Info, "Lumarel tunnel: sending response for req-1 (" + size + " bytes)"));
    EXPECT_TRUE(logs.contains(core::log::Level::Info, "Lumarel tunnel: response sent for req-1 (" + size + " bytes)"));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ForwardRoundTripTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// The target reads each request on a kept-alive connection by the framing it was sent with and
// answers with what it read: a forwarded framing header would split one request into two.
TEST_F(ForwardTest, EveryAnswerBelongsToItsOwnRequestWhateverFramingHeadersTheCloudSends) {
    FakeCloud target(FakeCloud::Options{.tls = false});
    // The reply names the method, target and body length the target read, so each answer shows
    // which request it belongs to.
    auto echo = [](const testing::RecordedRequest& r) {
        return Reply{200, r.method + " " + r.target + " " + std::to_string(r.body.size()), {}, "text/plain"};
    };
    for (std::string path : {"/first", "/smuggled", "/second", "/third"}) {
        target.on("GET", path, echo);
        target.on("POST", path, echo);
    }
    // This body is itself a whole HTTP request. Forwarding the first ask's Content-Length 0 would
    // make the target read it as a separate GET /smuggled.
    const std::string inner = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
    auto out = forward_all({{.request_id = "a", .forward_url = target.base_url(), .method = "POST", .path = "/first",
                             .headers = {{"Content-Length", "0"}}, .body = core::base64_encode(inner)},
                            {.request_id = "b", .forward_url = target.base_url(), .path = "/second"},
                            {.request_id = "c", .forward_url = target.base_url(), .method = "POST", .path = "/third",
                             .headers = {{"content-length", "1000"}, {"Transfer-Encoding", "chunked"}},
                             .body = core::base64_encode("abc")},
                            {.request_id = "d", .forward_url = target.base_url(), .path = "/second"}});
    ASSERT_EQ(out.size(), 4u);
    // The whole inner request was counted as the body of /first.
    EXPECT_EQ(decoded_body(out[0].response), "POST /first " + std::to_string(inner.size()));
    EXPECT_EQ(decoded_body(out[1].response), "GET /second 0");
    EXPECT_EQ(decoded_body(out[2].response), "POST /third 3");
    EXPECT_EQ(decoded_body(out[3].response), "GET /second 0");
    // No recorded path is /smuggled, and exactly four requests arrived, one per ask.
    for (const auto& r : target.requests()) EXPECT_NE(r.path, "/smuggled");
    EXPECT_EQ(target.requests().size(), 4u);
}

// Whether a body goes out is the cloud's choice: "" is a present, empty body, absent or null none,
// whatever the method.
TEST_F(ForwardTest, BodyPresenceIsTheRequestsNotTheMethods) {
    FakeCloud target(FakeCloud::Options{.tls = false});
    struct Case {
        std::string method;
        std::optional<std::string> body;
        std::optional<std::string> content_length;  // as the target saw it; none: no header
        std::string received;
    };
    // An empty-string body sends Content-Length 0 even with GET, an absent body sends no length
    // even with POST, and DELETE and HEAD carry bodies when given them.
    const std::vector<Case> cases{{"GET", "", "0", ""},
                                  {"GET", std::nullopt, std::nullopt, ""},
                                  {"POST", std::nullopt, std::nullopt, ""},
                                  {"POST", "", "0", ""},
                                  {"put", std::nullopt, std::nullopt, ""},
                                  {"DELETE", core::base64_encode("hi"), "2", "hi"},
                                  {"PURGE", "", "0", ""},
                                  {"options", std::nullopt, std::nullopt, ""},
                                  {"HEAD", core::base64_encode("hd"), "2", "hd"}};
    std::vector<Ask> asks;
    for (const auto& c : cases) {
        // value() throws if a method were refused; every method listed here is accepted.
        auto upper = forward_method(c.method).value();
        target.on(upper, "/b", Reply{204, "", {}, std::nullopt});
        asks.push_back({.forward_url = target.base_url(), .method = c.method, .path = "/b", .body = c.body});
    }
    auto out = forward_all(asks);
    auto reqs = target.requests();
    ASSERT_EQ(reqs.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        auto label = c.method + (c.body ? " with \"" + *c.body + "\"" : " without body");
        EXPECT_EQ(out[i].response.status, 204) << label;
        EXPECT_FALSE(out[i].response.body) << label;  // nothing came back: null
        EXPECT_EQ(reqs[i].method, forward_method(c.method).value()) << label;
        EXPECT_EQ(reqs[i].header("content-length"), c.content_length) << label;
        // No case is sent chunked, whether or not it has a body.
        EXPECT_FALSE(reqs[i].has_header("transfer-encoding")) << label;
        EXPECT_EQ(reqs[i].body, c.received) << label;
    }
    // The answer to a HEAD with a body ends with its head, whatever length the head declares.
    target.on("HEAD", "/declared", Reply{.raw = std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n")});
    auto head = forward({.forward_url = target.base_url(), .method = "HEAD", .path = "/declared", .body = ""});
    EXPECT_EQ(head.response.status, 200);
    EXPECT_EQ(head.response.headers.at("content-length"), "5");
    // No body is read after the head even though it declares 5 bytes, and the declared length is
    // still passed back as a header.
    EXPECT_FALSE(head.response.body);
}

TEST_F(ForwardTest, UnusableMethodOrBodyIs400WithoutARequest) {
    FakeCloud target(FakeCloud::Options{.tls = false});
    LogCapture logs;
    // A method with a space is refused before any connection. The bare 400 still goes through the
    // sending and sent lines, each logged once.
    auto method = forward({.forward_url = target.base_url(), .method = "GE T"});
    EXPECT_EQ(method.response, bare_answer("req-1", 400));
    auto size = std::to_string(method.frames.at(0).size());
    EXPECT_TRUE(logs.contains("Lumarel tunnel: sending response for req-1 (" + size + " bytes)"));
    EXPECT_TRUE(logs.contains("Lumarel tunnel: response sent for req-1 (" + size + " bytes)"));
    EXPECT_EQ(logs.count("Lumarel tunnel: sending response for req-1 (" + size + " bytes)"), 1u);
    // "aGk" is three characters, not a whole base64 group, so decoding fails and the warning
    // carries the decoder's message.
    auto body = forward({.forward_url = target.base_url(), .method = "POST", .body = "aGk"});
    EXPECT_EQ(body.response, bare_answer("req-1", 400));
    EXPECT_TRUE(logs.contains(core::log::Level::Warn, "Lumarel tunnel: bad body encoding for req-1: Invalid input length"));
    // Neither bad request reached the target.
    EXPECT_TRUE(target.requests().empty());
}

TEST_F(ForwardTest, UnreachableOrForbiddenTargetsAre502) {
    std::string down;
    {
        // The server is destroyed at the end of this scope, so its address refuses connections.
        FakeCloud gone(FakeCloud::Options{.tls = false});
        down = gone.base_url();
    }
    FakeCloud target(FakeCloud::Options{.tls = false});
    target.on("GET", "/", Reply{200, "x"});
    struct Case {
        std::string name;
        Ask ask;
    };
    std::vector<Case> cases{
        {"refused", {.request_id = "a", .forward_url = down}},
        {"file protocol", {.request_id = "b", .forward_url = "file:///etc", .path = "/hostname"}},
        {"gopher protocol", {.request_id = "c", .forward_url = target.base_url().replace(0, 4, "gopher")}},
        {"no address", {.request_id = "d", .forward_url = "", .path = "nowhere"}},
        {"header with CRLF", {.request_id = "e", .forward_url = target.base_url(), .headers = {{"X-A", "1\r\nX-Injected: 1"}}}},
        {"header with NUL", {.request_id = "f", .forward_url = target.base_url(), .headers = {{"X-A", std::string("1\0", 2)}}}},
        {"header name not a token", {.request_id = "g", .forward_url = target.base_url(), .headers = {{"X A", "1"}}}},
    };
    for (auto& c : cases) {
        LogCapture logs;
        auto id = c.ask.request_id;
        auto out = forward(c.ask);
        EXPECT_EQ(out.response, bare_answer(id, 502)) << c.name;
        std::size_t failed = 0;
        for (const auto& r : logs.records())
            if (r.level == core::log::Level::Error && r.message.rfind("Lumarel tunnel: forward failed for " + id + ": ", 0) == 0)
                ++failed;
        EXPECT_EQ(failed, 1u) << c.name;
    }
    // None of the bad-header cases reached the target, so headers are checked before anything is
    // sent.
    EXPECT_TRUE(target.requests().empty());
}

TEST_F(ForwardTest, OddHeadersRedirectsAndBrokenBodies) {
    FakeCloud target(FakeCloud::Options{.tls = false});
    target.on("GET", "/odd", Reply{.raw = std::string("HTTP/1.1 200 OK\r\nX-Twice: one\r\nX-Twice: two\r\nX-High: caf\xc3\xa9\r\n"
                                                      "X-Tab: a\tb\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")});
    target.on("GET", "/moved", Reply{302, "", {{"Location", "/odd"}, {"Set-Cookie", "s=1"}}, std::nullopt});
    target.on("GET", "/short", Reply{.raw = std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort")});
    target.on("GET", "/names", Reply{.raw = std::string("HTTP/1.1 200 OK\r\nX Spaced: 1\r\ncaf\xc3\xa9: 2\r\n(x): 3\r\n"
                                                        "X-Fine: 4\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")});
    target.on("GET", "/trailer", Reply{.raw = std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Late\r\n"
                                                          "Connection: close\r\n\r\n2\r\nok\r\n0\r\nX-Late: t\r\n\r\n")});
    auto odd = forward({.forward_url = target.base_url(), .path = "/odd"});
    // A repeated header keeps its last value. A value with bytes above 0x7f is dropped while a tab
    // inside a value is kept.
    EXPECT_EQ(odd.response.headers.at("x-twice"), "two");
    EXPECT_EQ(odd.response.headers.count("x-high"), 0u);
    EXPECT_EQ(odd.response.headers.at("x-tab"), "a\tb");
    // Names that are not tokens are skipped as bad values are; the answer stays readable.
    auto names = forward({.forward_url = target.base_url(), .path = "/names"});
    // The three badly named headers are missing while the rest of the head is read normally.
    EXPECT_EQ(names.response.headers,
              (HeaderMap{{"x-fine", "4"}, {"content-length", "2"}, {"connection", "close"}}));
    // A chunked answer's trailer is not part of its head.
    auto trailer = forward({.forward_url = target.base_url(), .path = "/trailer"});
    EXPECT_EQ(decoded_body(trailer.response), "ok");
    // The X-Late field after the last chunk is not merged into the headers, though the Trailer
    // header naming it is kept.
    EXPECT_EQ(trailer.response.headers.count("x-late"), 0u);
    EXPECT_EQ(trailer.response.headers.at("trailer"), "X-Late");
    auto moved = forward({.forward_url = target.base_url(), .path = "/moved"});
    EXPECT_EQ(moved.response.status, 302);
    EXPECT_EQ(moved.response.headers.at("location"), "/odd");
    EXPECT_EQ(moved.response.headers.at("set-cookie"), "s=1");
    // Four requests arrived (odd, names, trailer and moved), so the 302 was passed back, not
    // followed.
    EXPECT_EQ(target.requests().size(), 4u);  // the redirect was not followed

    LogCapture logs;
    // The head declares 100 bytes but only 5 follow before the connection ends, so reading the
    // body fails and the answer is a bare 502.
    auto shortened = forward({.request_id = "s", .forward_url = target.base_url(), .path = "/short"});
    EXPECT_EQ(shortened.response, bare_answer("s", 502));
    bool logged = false;
    for (const auto& m : logs.messages())
        logged |= m.rfind("Lumarel tunnel: failed to read response body for s: ", 0) == 0;
    EXPECT_TRUE(logged);
}

TEST_F(ForwardTest, AFrameOfExactlyTheLimitIsQueuedOneByteMoreIsABare502) {
    FakeCloud target(FakeCloud::Options{.tls = false});
    target.on("GET", "/", Reply{200, std::string(3000, 'b'), {{"X-Pad", "p"}}});
    // A run with the default limit measures the exact frame length for this answer.
    auto free = forward({.forward_url = target.base_url()});
    const auto exact = free.frames.at(0).size();
    auto fits = forward({.forward_url = target.base_url(), .frame_limit = exact});
    ASSERT_EQ(fits.frames.size(), 1u);
    // At exactly that limit the same frame is queued unchanged.
    EXPECT_EQ(fits.frames[0], free.frames[0]);
    LogCapture logs;
    // One byte less replaces the answer with a bare 502 frame. The error line gives both numbers,
    // and neither the sending nor the sent line appears.
    auto over = forward({.forward_url = target.base_url(), .frame_limit = exact - 1});
    ASSERT_EQ(over.frames.size(), 1u);
    EXPECT_EQ(over.response, bare_answer("req-1", 502));
    EXPECT_TRUE(logs.contains(core::log::Level::Error, "Lumarel tunnel: response too large (" + std::to_string(exact) +
                                                           " bytes, limit " + std::to_string(exact - 1) +
                                                           ") for req-1, sending 502"));
    for (const auto& m : logs.messages()) {
        EXPECT_EQ(m.find("sending response for req-1"), std::string::npos) << m;
        EXPECT_EQ(m.find("response sent for req-1"), std::string::npos) << m;
    }
}

// A request id of any length is cut in every line (100 bytes and an ellipsis); one so long that
// even the bare 502 is past the frame limit leaves nothing queued, with an ERROR line.
TEST_F(ForwardTest, LongRequestIdsAreCutInTheLinesAndA502PastTheLimitIsDropped) {
    FakeCloud target(FakeCloud::Options{.tls = false});
    target.on("GET", "/", Reply{200, std::string(3000, 'b')});
    // A 4000-byte id must never appear whole in any log line.
    const std::string id(4000, 'i');
    const std::string cut = std::string(100, 'i') + "…";
    struct Case {
        const char* what;
        std::size_t frame_limit;
        std::size_t queued;
        std::string line;
    };
    // With the default limit the answer goes out and the sent line carries the cut id. With a
    // limit of 3000 the 3000-byte body is too large, and the bare 502 carrying the long id is too
    // large as well, so nothing is queued.
    const Case cases[] = {
        {"answered", max_wrapped_response, 1, "Lumarel tunnel: response sent for " + cut},
        {"502 past the limit", 3000, 0, "Lumarel tunnel: 502 for " + cut + " too large ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture logs(Level::Trace);
        auto out = forward({.request_id = id, .forward_url = target.base_url(), .frame_limit = c.frame_limit});
        EXPECT_EQ(out.frames.size(), c.queued);
        bool found = false;
        for (const auto& m : logs.messages()) {
            EXPECT_EQ(m.find(id), std::string::npos) << m.substr(0, 200);
            found = found || m.find(c.line) != std::string::npos;
        }
        EXPECT_TRUE(found) << logs.text().substr(0, 2000);
        // Whatever is queued stays within the limit it was given.
        for (const auto& frame : out.frames) EXPECT_LE(frame.size(), c.frame_limit);
    }
}

// A body that cannot fit is counted, not kept: the line gives the length its frame would have had,
// and the bare 502 that replaces it is queued without the sending and sent lines.
TEST_F(ForwardTest, BodiesThatCannotFitTheFrameAreCountedNotKept) {
    FakeCloud target(FakeCloud::Options{.tls = false});
    // This body fits under the default limit and must arrive whole; the larger /big body does not
    // fit.
    const std::string fits(17'000'000, 'f');
    target.on("GET", "/fits", Reply{200, fits});
    target.on("GET", "/big", Reply{200, std::string(18'000'000, 'g')});
    target.on("GET", "/small", Reply{200, std::string(6000, 's'), {{"X-Pad", "p"}}});
    target.on("GET", "/chunked", Reply{.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Pad: p\r\n\r\n" +
                                              std::string("1000\r\n") + std::string(4096, 'c') + "\r\n" +
                                              std::string("1000\r\n") + std::string(4096, 'c') + "\r\n0\r\n\r\n"});
    auto whole = forward({.forward_url = target.base_url(), .path = "/fits"});
    ASSERT_TRUE(whole.response.body);
    EXPECT_EQ(core::base64_decode(*whole.response.body).value(), fits);

    // What each frame would be with room enough.
    auto free = forward_all({{.request_id = "big", .forward_url = target.base_url(), .path = "/big", .frame_limit = 40'000'000},
                             {.request_id = "s", .forward_url = target.base_url(), .path = "/small"},
                             {.request_id = "c", .forward_url = target.base_url(), .path = "/chunked"}});
    const auto free_small = free[1].frames.at(0).size(), free_chunked = free[2].frames.at(0).size();
    ASSERT_GT(free_chunked, 10'000u);
    const auto free_big = free[0].frames.at(0).size();
    // wrapped_length gives a frame's length from the response and a body length alone, without
    // building the body.
    EXPECT_EQ(free_big, wrapped_length(free[0].response, 18'000'000));

    LogCapture logs;
    // The same three requests are made again: /big under the default limit, and the small and
    // chunked answers under limits their frames pass.
    auto capped = forward_all({{.request_id = "big", .forward_url = target.base_url(), .path = "/big"},
                               {.request_id = "s", .forward_url = target.base_url(), .path = "/small", .frame_limit = 3000},
                               {.request_id = "c", .forward_url = target.base_url(), .path = "/chunked", .frame_limit = 8000}});
    const std::vector<std::pair<std::string, std::size_t>> expected{
        {"big", free_big}, {"s", free_small}, {"c", free_chunked}};
    // Each logged size equals the frame length measured with room, so a body too large to keep is
    // still counted to its full length.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& [id, size] = expected[i];
        EXPECT_EQ(capped[i].response, bare_answer(id, 502)) << id;
        // The limit in each line is the one that ask was given: the default for big, then 3000 and
        // 8000.
        const auto limit = i == 0 ? max_wrapped_response : i == 1 ? 3000u : 8000u;
        EXPECT_TRUE(logs.contains(Level::Error, "Lumarel tunnel: response too large (" + std::to_string(size) +
                                                    " bytes, limit " + std::to_string(limit) + ") for " + id +
                                                    ", sending 502"))
            << id;
        for (const auto& m : logs.messages()) {
            EXPECT_EQ(m.find("sending response for " + id + " "), std::string::npos) << m;
            EXPECT_EQ(m.find("response sent for " + id + " "), std::string::npos) << m;
        }
    }
}

TEST_F(ForwardTest, AClosedQueueLosesTheAnswerWithOneErrorLine) {
    FakeCloud target(FakeCloud::Options{.tls = false});
    target.on("GET", "/", Reply{200, "x"});
    LogCapture logs;
    // With the queue closed before the call, the push fails: no frame is drained and one error
    // line names the closed queue.
    auto out = forward({.forward_url = target.base_url(), .close_queue = true});
    EXPECT_TRUE(out.frames.empty());
    EXPECT_TRUE(logs.contains(core::log::Level::Error,
                              "Lumarel tunnel: failed to send response for req-1: the response queue is closed"));
    // No line may claim the answer was sent.
    for (const auto& m : logs.messages()) EXPECT_EQ(m.find("response sent"), std::string::npos) << m;
}

}  // namespace
}  // namespace tamberg::parts::lumarel
