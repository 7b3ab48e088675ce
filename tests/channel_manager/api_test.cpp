/*
 * Tests ChannelApiClient::get_channel_grants against a FakeCloud HTTP server. Each test registers
 * a reply for the grants route, runs one client coroutine to its end through run_async, then
 * checks the optional list returned and the lines LogCapture recorded. A good body gives the
 * grants in body order; a bad body, a refusing status or a send failure gives an empty optional
 * and an error line. SetUp trusts the test CA in this process before any client is built.
 */
#include "channel_manager/api.hpp"

#include <gtest/gtest.h>

#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/test_ca.hpp"

namespace tamberg::channel_manager {
namespace {

using namespace std::chrono_literals;
using core::log::Level;
using testing::FakeCloud;
using testing::Reply;
using testing::run_async;

// Used both for the route the fake cloud answers on and for the request target the first test
// checks, so both follow the same path.
constexpr const char* grants_path = "/agent/authenticated/web-socket-channels";

// The agent_id and the default secret set here are what the header checks expect; the result of
// parse is dereferenced unchecked, so the text must stay valid.
parts::config::AgentConfig config(const std::string& secret = "s3cret-1") {
    return *parts::config::AgentConfig::parse("agent_id: agent-42\nagent_secret: " + secret + "\n");
}

class ChannelApiClientTest : public ::testing::Test {
protected:
    void SetUp() override { testing::TestCa::instance().trust_in_process(); }

    // A new client per call, so no state carries over between fetches; the 5 s default is long
    // enough that only the silent-server test reaches its time-out.
    std::optional<std::vector<ChannelGrant>> fetch(std::chrono::milliseconds timeout = 5s) {
        // Handed over whole: the client ends with the task, before the loop it was bound to.
        auto client = std::make_shared<ChannelApiClient>(config(), cloud_.base_url(), timeout);
        // A capture-less lambda taking the client as a by-value parameter: parameters are copied
        // into the coroutine frame, while lambda captures would die with the closure at the end of
        // this full expression.
        return run_async([](std::shared_ptr<ChannelApiClient> c) -> core::Task<std::optional<std::vector<ChannelGrant>>> {
            co_return co_await c->get_channel_grants();
        }(std::move(client)));
    }

    FakeCloud cloud_;
    testing::LogCapture logs_;
};

// Covers both body forms: objects with keys in any order and unknown fields ignored, and the
// positional form [url, name, [type, programId]].
TEST_F(ChannelApiClientTest, SendsOneAuthenticatedGetAndReadsTheGrantsInOrder) {
    cloud_.on("GET", grants_path,
              Reply{200,
                    R"([{"url":"wss://a/1","channelName":"program-log-channel-p1","channelType":{"type":"program-log-channel","programId":"p1"}},)"
                    R"({"extra":[1,{"x":null}],"url":"ws://b/2","channelName":"n2","channelType":{"programId":"p2","type":"other","more":true}},)"
                    R"(["ws://c/3","n3",["program-log-channel","p3"]]])"});
    auto grants = fetch();
    ASSERT_TRUE(grants) << logs_.text();
    ASSERT_EQ(grants->size(), 3u);
    EXPECT_EQ((*grants)[0].url, "wss://a/1");
    EXPECT_EQ((*grants)[0].channel_name, "program-log-channel-p1");
    EXPECT_EQ((*grants)[0].channel_type.type, "program-log-channel");
    EXPECT_EQ((*grants)[1].channel_type.program_id, "p2");
    EXPECT_EQ((*grants)[1].channel_type.type, "other");
    EXPECT_EQ((*grants)[2].url, "ws://c/3");
    EXPECT_EQ((*grants)[2].channel_type.program_id, "p3");

    // Exactly one request: no retry. Credentials from the config go in agent-id and agent-secret
    // headers, and the GET carries no body and no content type.
    auto requests = cloud_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, grants_path);
    EXPECT_EQ(requests[0].header("accept"), "application/json");
    EXPECT_EQ(requests[0].header("agent-id"), "agent-42");
    EXPECT_EQ(requests[0].header("agent-secret"), "s3cret-1");
    EXPECT_FALSE(requests[0].has_header("content-type"));
    EXPECT_TRUE(requests[0].body.empty());
}

// An empty array is a present but empty list, which callers can tell apart from the empty optional
// a failure gives.
TEST_F(ChannelApiClientTest, AnEmptyArrayIsAnEmptyListAndLogsNothing) {
    cloud_.on("GET", grants_path, Reply{200, "[]"});
    auto grants = fetch();
    ASSERT_TRUE(grants);
    EXPECT_TRUE(grants->empty());
    EXPECT_FALSE(logs_.text().find("ERROR") != std::string::npos) << logs_.text();
}

// name becomes the test-name suffix, so it holds only identifier characters; error is the text
// expected after the "Failed to deserialize response: " prefix.
struct BadBody {
    const char* name;
    const char* body;
    const char* error;
};

class ChannelApiBadBody : public ChannelApiClientTest, public ::testing::WithParamInterface<BadBody> {};

// One bad element fails the whole answer: in program_id_number the first grant is valid, yet no
// partial list comes back.
TEST_P(ChannelApiBadBody, FailsTheWholeAnswerWithTheDeserializeLine) {
    cloud_.on("GET", grants_path, Reply{200, GetParam().body});
    EXPECT_FALSE(fetch());
    EXPECT_TRUE(logs_.contains(Level::Error, std::string("Failed to deserialize response: ") + GetParam().error))
        << logs_.text();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChannelApiBadBody,
    ::testing::Values(
        BadBody{"null", "null", "invalid type: null, expected a sequence"},
        BadBody{"object", R"({"channels":[]})", "invalid type: map, expected a sequence"},
        BadBody{"program_id_number",
                R"([{"url":"u","channelName":"a","channelType":{"type":"t","programId":"p"}},)"
                R"({"url":"u","channelName":"b","channelType":{"type":"t","programId":7}}])",
                "invalid type: integer `7`, expected a string"},
        BadBody{"missing_channel_type", R"([{"url":"u","channelName":"b"},{"url":"u","channelName":"c","channelType":["t","p"]}])",
                "missing field `channelType`"},
        BadBody{"duplicate_key", R"([{"url":"u","url":"v","channelName":"b","channelType":["t","p"]}])",
                "duplicate field `url`"},
        BadBody{"url_null", R"([{"url":null,"channelName":"b","channelType":["t","p"]}])",
                "invalid type: null, expected a string"},
        BadBody{"channel_type_text", R"([{"url":"u","channelName":"b","channelType":"t"}])",
                R"(invalid type: string "t", expected struct ChannelType)"},
        BadBody{"grant_array_too_short", R"([["u","b"]])", "invalid length 2, expected struct ChannelGrant with 3 elements"},
        BadBody{"type_array_too_long", R"([["u","b",["t","p","x"]]])", "invalid length 3, expected fewer elements in array"}),
    [](const auto& info) { return std::string(info.param.name); });

// The parse failure is logged exactly once, not once per layer it passes through.
TEST_F(ChannelApiClientTest, AnEmptyBodyIsADeserializeFailure) {
    cloud_.on("GET", grants_path, Reply{200, ""});
    EXPECT_FALSE(fetch());
    auto messages = logs_.messages();
    ASSERT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.rfind("Failed to deserialize response: ", 0) == 0; }),
              1)
        << logs_.text();
}

// The status code goes with its reason phrase, and the body is appended to the same error line.
TEST_F(ChannelApiClientTest, ARefusalLogsTheStatusWithItsPhraseAndTheBody) {
    cloud_.on("GET", grants_path, Reply{401, "bad agent", {}, std::string("text/plain")});
    EXPECT_FALSE(fetch());
    EXPECT_TRUE(logs_.contains(Level::Error,
                               "Get channel grants API call failed with status 401 Unauthorized: Response body: bad agent"))
        << logs_.text();
}

// The ISO-8859-1 byte 0xE9 reaches the log re-encoded as the two UTF-8 bytes C3 A9.
TEST_F(ChannelApiClientTest, ARefusalBodyIsDecodedInItsCharset) {
    cloud_.on("GET", grants_path, Reply{503, "caf\xe9", {}, std::string("text/plain; charset=ISO-8859-1")});
    EXPECT_FALSE(fetch());
    EXPECT_TRUE(logs_.contains(Level::Error, "Get channel grants API call failed with status 503 Service Unavailable: "
                                             "Response body: caf\xc3\xa9"))
        << logs_.text();
    // With no charset, the invalid byte 0xFF becomes U+FFFD (EF BF BD); the literal is split so
    // that \xff does not swallow the following b as a hex digit.
    cloud_.on("GET", grants_path, Reply{500, "a\xff" "b", {}, std::string("text/plain")});
    EXPECT_FALSE(fetch());
    EXPECT_TRUE(logs_.contains(Level::Error, "Get channel grants API call failed with status 500 Internal Server Error: "
                                             "Response body: a\xef\xbf\xbd" "b"))
        << logs_.text();
}

TEST_F(ChannelApiClientTest, ASilentServerEndsInTheSendFailureAfterTheTimeOut) {
    cloud_.on("GET", grants_path, Reply{200, "[]", {}, std::string("application/json"), 0ms, true});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(fetch(400ms));
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound leaves 50 ms for timer slack; staying under 5 s shows the 400 ms bound given
    // to this client ended the wait.
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 5s);
    auto messages = logs_.messages();
    ASSERT_TRUE(std::any_of(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.rfind("Failed to send request: ", 0) == 0; }))
        << logs_.text();
}

// The route is replaced inside the coroutine, between the two calls, so the second call meets the
// 200 reply on the same client that just failed.
TEST_F(ChannelApiClientTest, TheClientStaysUsableAfterAFailure) {
    cloud_.on("GET", grants_path, Reply{500, ""});
    auto client = std::make_shared<ChannelApiClient>(config(), cloud_.base_url());
    auto both = run_async([](std::shared_ptr<ChannelApiClient> c, FakeCloud& cloud)
                              -> core::Task<std::pair<bool, std::optional<std::vector<ChannelGrant>>>> {
        bool first = (co_await c->get_channel_grants()).has_value();
        cloud.on("GET", grants_path, Reply{200, "[]"});
        co_return std::pair{first, co_await c->get_channel_grants()};
    }(std::move(client), cloud_));
    EXPECT_FALSE(both.first);
    ASSERT_TRUE(both.second);
    EXPECT_TRUE(both.second->empty());
}

}  // namespace
}  // namespace tamberg::channel_manager
