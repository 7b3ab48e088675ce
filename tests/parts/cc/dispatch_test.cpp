/*
 * Sends whole frames through pre_prepare_message_proc over a websocket to a fake message service,
 * with handlers that only record how they were called. Each table case fixes the frame text, the
 * exact log records, the handler calls and whether an acknowledgement frame reaches the server. A
 * marker frame sent afterwards shows when the server has read everything. Two further tests check
 * that each program command refuses a repeated programId, and that an acknowledgement which cannot
 * be sent is logged once and not retried.
 */
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/json_parse.hpp"
#include "parts/cc/cc_handler.hpp"
#include "parts/cc/dispatch.hpp"
#include "parts/cc/program_control.hpp"
#include "support/fake_message_service.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"

namespace tamberg::parts::cc {
namespace {

using namespace std::chrono_literals;
using ::tamberg::testing::FakeMessageService;
using ::tamberg::testing::LogCapture;
using Level = core::log::Level;

// Records which handler ran with which data; deployment runs the agent's own. (A WireGuard
// refresh of its own would reach for the build's cloud; its handler is tested with the refresh.)
class RecordingHandlers final : public CommandHandlers {
public:
    // Each override records and returns at once, so the table sees only which handler dispatch
    // picked and the data it passed.
    core::Task<void> start_program(core::json::Node data, SharedLogsUpToDate) override {
        record("start", data);
        co_return;
    }
    core::Task<void> stop_program(core::json::Node data, SharedLogsUpToDate) override {
        record("stop", data);
        co_return;
    }
    core::Task<void> remove_program(core::json::Node data, SharedLogsUpToDate) override {
        record("remove", data);
        co_return;
    }
    core::Task<void> program_overview() override {
        record("overview", core::json::Node{});
        co_return;
    }
    core::Task<void> self_update() override {
        record("self-update", core::json::Node{});
        co_return;
    }
    // The one synchronous handler; it ignores the executor and records no data, which gives
    // "wireguard null".
    void latest_wireguard_config(const core::asio::any_io_executor&) override { record("wireguard", core::json::Node{}); }
    std::vector<std::string> calls;

private:
    void record(const std::string& name, const core::json::Node& data) {
        // A default Node serializes as null, so calls read like start {"programId":"p1"} or
        // overview null.
        calls.push_back(name + " " + boost::json::serialize(core::json::to_value(data)));
    }
};

// The id is spliced in unescaped, so a case may pass an already escaped JSON string; the payload
// is standard padded base64 of the inner message.
std::string envelope(const std::string& id, const std::string& inner) {
    return R"({"messageId":")" + id + R"(","payload":")" + core::base64_encode(inner) + R"("})";
}

struct Case {
    std::string name;
    std::string frame;
    std::vector<std::pair<Level, std::string>> lines;  // every record, in order
    std::vector<std::string> calls;
    std::optional<std::string> ack;
};
// Lets gtest print a failing parameter by its name instead of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Drops the trailing padding. bad_inner is 31 bytes, which encodes to 44 characters ending in ==,
// so the result has 42 characters, a length that is not a multiple of four.
std::string unpadded(const std::string& inner) {
    auto b64 = core::base64_encode(inner);
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    return b64;
}

// depth arrays, each nested in the one before; for example nested(3) is [[[]]].
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// When the envelope itself is faulty (not JSON; a missing, repeated or non-string messageId;
// trailing text; bad base64 or UTF-8), the Info record is the only trace: nothing is called and no
// ack is sent. Once the payload is an object with a string type, an ack follows every type but
// remove-program, even a type that is unknown, differs only in letter case or carries unreadable
// data, and any Error comes before Sent ACK.
std::vector<Case> cases() {
    // Also sent bare inside a two-element [messageId, payload] array, which is accepted as an
    // envelope just like the object form.
    const std::string start = R"({"type":"request:start-program","data":{"programId":"p1"}})";
    const std::string sent = "Sent ACK for message";
    // Lacks data: when dispatched it reaches stop_program as null and is still acknowledged; sent
    // as unpadded base64 it fails before any parsing.
    const std::string bad_inner = R"({"type":"request:stop-program"})";
    // A payload that is not JSON, or that nests as deep as core::json_max_depth, logs one Error
    // and is not acknowledged. An empty array, an empty object or a non-string type is dropped
    // with no record at all. In id_is_json_escaped the messageId decodes to a"b\cé plus a newline;
    // the ack escapes it again but writes é as raw UTF-8 bytes. In payload_not_utf8 the 0xFF byte
    // follows the nine bytes of {"type":", hence index 9.
    return {
        {"start", envelope("m1", start), {{Level::Info, sent}}, {R"(start {"programId":"p1"})"},
         R"({"ack":true,"messageId":"m1"})"},
        {"stop_without_data", envelope("m2", bad_inner), {{Level::Info, sent}}, {"stop null"},
         R"({"ack":true,"messageId":"m2"})"},
        {"remove_is_not_acknowledged", envelope("m3", R"({"type":"request:remove-program","data":{"programId":"p"}})"),
         {}, {R"(remove {"programId":"p"})"}, std::nullopt},
        {"overview", envelope("m4", R"({"type":"request:program-overview","data":7})"), {{Level::Info, sent}},
         {"overview null"}, R"({"ack":true,"messageId":"m4"})"},
        {"self_update", envelope("m5", R"({"type":"request:self-update"})"), {{Level::Info, sent}}, {"self-update null"},
         R"({"ack":true,"messageId":"m5"})"},
        {"wireguard", envelope("m6", R"({"type":"wireguard:let-latest-config"})"),
         {{Level::Info, sent}}, {"wireguard null"},
         R"({"ack":true,"messageId":"m6"})"},
        {"deploy_without_data", envelope("m7", R"({"type":"deploy:advise"})"),
         {{Level::Error, "Got an advisory to start deployment but could not deserialize the request."}, {Level::Info, sent}},
         {}, R"({"ack":true,"messageId":"m7"})"},
        // The data reaches its reader with every key: a manifest naming its build twice is unreadable.
        {"deploy_with_a_repeated_key",
         envelope("m7b", R"({"type":"deploy:advise","data":{"deviceName":"d","buildId":"b1","buildId":"b2",)"
                         R"("program":{"id":"p","name":"n","imageName":"i"},"accessibility":{"isVisibleOnDeviceAppScreen":true}}})"),
         {{Level::Error, "Got an advisory to start deployment but could not deserialize the request."}, {Level::Info, sent}},
         {}, R"({"ack":true,"messageId":"m7b"})"},
        {"letter_case_variant", envelope("m8", R"({"type":"Request:Start-Program","data":{"programId":"p1"}})"),
         {{Level::Error, "A message with an unsupported type arrived."}, {Level::Info, sent}}, {},
         R"({"ack":true,"messageId":"m8"})"},
        {"unknown_type", envelope("m9", R"({"type":"request:start-programs"})"),
         {{Level::Error, "A message with an unsupported type arrived."}, {Level::Info, sent}}, {},
         R"({"ack":true,"messageId":"m9"})"},
        {"array_envelope", R"(["m10",")" + core::base64_encode(start) + R"("])", {{Level::Info, sent}},
         {R"(start {"programId":"p1"})"}, R"({"ack":true,"messageId":"m10"})"},
        {"id_is_json_escaped", envelope(R"(a\"b\\c\u00e9\n)", R"({"type":"request:self-update"})"),
         {{Level::Info, sent}}, {"self-update null"}, "{\"ack\":true,\"messageId\":\"a\\\"b\\\\c\xC3\xA9\\n\"}"},
        {"envelope_not_json", "not json", {{Level::Info, "Unable to decode JSON"}}, {}, std::nullopt},
        {"missing_message_id", R"({"payload":")" + core::base64_encode(start) + R"("})",
         {{Level::Info, "Unable to decode JSON"}}, {}, std::nullopt},
        {"duplicate_message_id", R"({"messageId":"a","messageId":"b","payload":")" + core::base64_encode(start) + R"("})",
         {{Level::Info, "Unable to decode JSON"}}, {}, std::nullopt},
        {"message_id_not_a_string", R"({"messageId":5,"payload":")" + core::base64_encode(start) + R"("})",
         {{Level::Info, "Unable to decode JSON"}}, {}, std::nullopt},
        {"trailing_text", envelope("m11", start) + " x", {{Level::Info, "Unable to decode JSON"}}, {}, std::nullopt},
        {"unpadded_base64", R"({"messageId":"m12","payload":")" + unpadded(bad_inner) + R"("})",
         {{Level::Info, "Error: Message envelope base64 decode error: Invalid input length"}},
         {}, std::nullopt},
        {"payload_not_utf8", R"({"messageId":"m13","payload":")" + core::base64_encode("{\"type\":\"\xFF\"}") + R"("})",
         {{Level::Info, "Error: Could not convert decoded bytes to utf8: invalid utf-8 sequence of 1 bytes from index 9"}},
         {}, std::nullopt},
        {"payload_not_json", envelope("m14", "hello"), {{Level::Error, "A malformed message arrived."}}, {},
         std::nullopt},
        {"payload_empty_array", envelope("m15", "[]"), {}, {}, std::nullopt},
        {"payload_empty_object", envelope("m16", "{}"), {}, {}, std::nullopt},
        {"type_not_a_string", envelope("m17", R"({"type":5})"), {}, {}, std::nullopt},
        // Deep but honest data is handled and acknowledged; only absurd nesting is malformed.
        {"data_nested_40_deep", envelope("m18", R"({"type":"request:start-program","data":)" + nested(40) + "}"),
         {{Level::Info, sent}}, {"start " + nested(40)}, R"({"ack":true,"messageId":"m18"})"},
        {"data_nested_beyond_the_limit",
         envelope("m19", R"({"type":"request:start-program","data":)" + nested(core::json_max_depth) + "}"),
         {{Level::Error, "A malformed message arrived."}}, {}, std::nullopt},
    };
}

class Dispatch : public ::testing::TestWithParam<Case> {};

// Each case runs on a fresh service, handler set and log capture, so records and frames cannot
// leak in from other cases.
TEST_P(Dispatch, LogsCallsAndAcknowledgesExactly) {
    const auto& c = GetParam();
    FakeMessageService service;  // plain ws: only the frames matter here
    auto handlers = std::make_shared<RecordingHandlers>();
    LogCapture logs;
    ::tamberg::testing::run_async([&]() -> core::Task<void> {
        auto connection = co_await net::websocket::connect(service.base_url() + "/c/abcdefghij");
        EXPECT_TRUE(connection.ok());
        // Without a connection nothing can be dispatched, and the checks after run_async then fail
        // on the missing frames.
        if (!connection) co_return;
        AgentState state;  // a named local: g++ 12 co_await temporaries (core/async.hpp)
        co_await pre_prepare_message_proc(c.frame, *connection, state, handlers);
        // A marker after the message's own frames: once the server has read it, it has them all.
        EXPECT_TRUE(co_await (*connection)->send_text("marker"));
        // Polls until the marker is the last frame the server holds; only then can the full frame
        // list be compared.
        EXPECT_TRUE(co_await ::tamberg::testing::eventually([&] {
            auto texts = service.texts(0);
            return !texts.empty() && texts.back() == "marker";
        }));
    }());
    std::vector<std::pair<Level, std::string>> lines;
    for (const auto& r : logs.records()) lines.emplace_back(r.level, r.message);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(handlers->calls, c.calls);
    std::vector<std::string> texts;
    // The expected frames are the optional ack followed by the marker, so a duplicate or stray
    // frame before the marker fails the comparison.
    if (c.ack) texts.push_back(*c.ack);
    texts.emplace_back("marker");
    EXPECT_EQ(service.texts(0), texts);
}

// Cases are named by their name field, so each name uses only letters, digits and underscores, as
// gtest requires.
INSTANTIATE_TEST_SUITE_P(Table, Dispatch, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// `{"programId":"a","programId":"b"}` names no one program: each command refuses it.
TEST(ProgramCommandData, ARepeatedProgramIdIsUnreadable) {
    // The parse itself succeeds; the refusal has to come from each command's reader.
    auto data = core::json::parse(R"({"programId":"a","programId":"b"})");
    ASSERT_TRUE(data);
    LogCapture logs;
    ::tamberg::testing::run_async([&]() -> core::Task<void> {
        // A guarded flag standing for the logs-up-to-date state that each handler takes.
        auto flag = core::make_guarded(true);
        // Run in sequence, so the three Error records appear in start, stop, remove order.
        co_await handle_start_program_message(*data, flag);
        co_await handle_stop_program_message(*data, flag);
        co_await handle_remove_program_message(*data, flag);
    }());
    std::vector<std::pair<Level, std::string>> lines;
    for (const auto& r : logs.records()) lines.emplace_back(r.level, r.message);
    EXPECT_EQ(lines, (std::vector<std::pair<Level, std::string>>{
                         {Level::Error, "Got an advisory to start a program but could not deserialize the request."},
                         {Level::Error, "Got an advisory to stop a program but could not deserialize the request."},
                         {Level::Error, "Got an advisory to remove a docker program but could not deserialize the request."}}));
}

TEST(DispatchAck, AFailedSendIsLoggedAndNotRetried) {
    FakeMessageService service;
    LogCapture logs;
    ::tamberg::testing::run_async([&]() -> core::Task<void> {
        auto connection = co_await net::websocket::connect(service.base_url() + "/c/abcdefghij");
        EXPECT_TRUE(connection.ok());
        if (!connection) co_return;
        service.send_close(1000);
        // Waiting for the Close event means the client has seen the close before the ack is
        // attempted.
        auto e = co_await (*connection)->next_event(2s);
        EXPECT_EQ(e.kind, net::websocket::EventKind::Close);
        AgentState state;
        auto handlers = std::make_shared<RecordingHandlers>();
        co_await pre_prepare_message_proc(envelope("x", R"({"type":"request:self-update"})"), *connection, state,
                                          handlers);
    }());
    auto records = logs.records();
    // Only the send failure is logged: no Sent ACK line follows, and the recording handler logs
    // nothing.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Error);
    // rfind from position 0 tests for a prefix; the next check requires a reason after that
    // prefix.
    EXPECT_EQ(records[0].message.rfind("Failed to send ACK: ", 0), 0u) << records[0].message;
    EXPECT_GT(records[0].message.size(), std::string("Failed to send ACK: ").size());
}

}  // namespace
}  // namespace tamberg::parts::cc
