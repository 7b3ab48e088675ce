#include "parts/api/api.hpp"

#include <malloc.h>

#include <filesystem>
#include <fstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <gtest/gtest.h>

#include "core/process.hpp"
#include "net/http/http_client.hpp"
#include "parts/api/add_build_log.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/test_ca.hpp"

namespace tamberg::parts::api {
namespace {

using namespace std::chrono_literals;
using core::log::Level;
using testing::FakeCloud;
using testing::Reply;
using testing::run_async;

constexpr const char* agent_id = "agent-7f3c";
constexpr const char* agent_secret = "s3cr3t-value-9d2e";

void write(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

class AgentApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::TestCa::instance().trust_in_process();
        dir_ = std::filesystem::temp_directory_path() /
               ("varnoke-api-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        paths_.ostype = (dir_ / "ostype").string();
        paths_.dbus_machine_id = (dir_ / "dbus-machine-id").string();
        paths_.etc_machine_id = (dir_ / "etc-machine-id").string();
        paths_.cpuinfo = (dir_ / "cpuinfo").string();
        paths_.cpu_sysfs = (dir_ / "sys-cpu").string();
        paths_.kernel_config_prefix = (dir_ / "config-").string();
        write(paths_.ostype, "Linux\n");
        write(paths_.etc_machine_id, "0123456789abcdef0123456789abcdef\n");
        write(paths_.cpuinfo, "processor\t: 0\nvendor_id\t: GenuineIntel\nphysical id\t: 0\ncore id\t: 0\n\n");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    AgentApi api(const FakeCloud& cloud) const {
        auto config = config::AgentConfig::parse(fmt::format("agent_id: {}\nagent_secret: {}\n", agent_id, agent_secret));
        AgentApi a(net::http::HttpClient::create(), *config);
        a.set_base_url(cloud.base_url()).set_system_paths(paths_);
        return a;
    }

    // The calls take the client by value: it must end on the loop it ran on, before that loop goes.
    std::optional<AuthorizeResponse> authorize(AgentApi a) {
        return run_async([](AgentApi a) -> core::Task<std::optional<AuthorizeResponse>> {
            co_return co_await a.authorize();
        }(std::move(a)));
    }
    std::optional<std::vector<DeviceProgram>> programs(AgentApi a) {
        return run_async([](AgentApi a) -> core::Task<std::optional<std::vector<DeviceProgram>>> {
            co_return co_await a.get_device_programs();
        }(std::move(a)));
    }
    core::Status relay_notice(AgentApi a) {
        return run_async([](AgentApi a) -> core::Task<core::Status> {
            co_return co_await a.notify_relay_changes_completed();
        }(std::move(a)));
    }

    std::filesystem::path dir_;
    system_info::SystemPaths paths_;
};

constexpr const char* good_authorization =
    R"({"commandAndControlChannel":{"channel":"cc-1","token":"tok-cc"},"lumarelTunnel":{"consumerToken":"tok-c","producerToken":"tok-p"},"extra":1})";

TEST_F(AgentApiTest, AuthenticationBodyKeysInOrderAndNoCredentialHeaders) {
    FakeCloud cloud;
    cloud.on("POST", "/agent/authenticate", Reply{200, good_authorization});
    auto release = core::run_process_blocking("uname", {"-r"});
    ASSERT_TRUE(release);
    std::string trimmed = release->stdout_text.substr(0, release->stdout_text.find_last_not_of("\n") + 1);
    write(paths_.kernel_config_prefix + trimmed, "CONFIG_X=y\n");

    auto r = authorize(api(cloud));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->command_and_control_channel.channel, "cc-1");
    EXPECT_EQ(r->command_and_control_channel.token, "tok-cc");
    EXPECT_EQ(r->lumarel_tunnel.consumer_token, "tok-c");
    EXPECT_EQ(r->lumarel_tunnel.producer_token, "tok-p");

    auto req = cloud.requests().at(0);
    EXPECT_EQ(req.header("content-type"), std::optional<std::string>("application/json"));
    EXPECT_EQ(req.header("accept"), std::optional<std::string>("application/json"));
    EXPECT_FALSE(req.has_header("agent-id"));
    EXPECT_FALSE(req.has_header("agent-secret"));
    auto doc = core::json::parse(req.body);
    ASSERT_TRUE(doc);
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc->members) {
        keys.push_back(k);
        EXPECT_EQ(v.kind, core::json::Node::Kind::String) << k;
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"agentId", "agentSecret", "agentVersion", "architecture", "deviceInfo",
                                              "kernelConfig", "machineId", "operatingSystem"}));
    auto uname_a = core::run_process_blocking("uname", {"-a"});
    EXPECT_EQ(doc->find("agentId")->string, agent_id);
    EXPECT_EQ(doc->find("agentSecret")->string, agent_secret);
    EXPECT_EQ(doc->find("agentVersion")->string, "1.0.22");
    EXPECT_EQ(doc->find("architecture")->string, "arm64");
    EXPECT_EQ(doc->find("deviceInfo")->string, uname_a->stdout_text);  // newline kept
    EXPECT_EQ(doc->find("kernelConfig")->string, "CONFIG_X=y\n");
    EXPECT_EQ(doc->find("machineId")->string, get_machine_id(paths_));
    EXPECT_EQ(doc->find("operatingSystem")->string, "linux");
    // Compact, in this key order, byte for byte.
    const auto quoted = [](const std::string& v) { return boost::json::serialize(boost::json::string(v)); };
    EXPECT_EQ(req.body, "{\"agentId\":" + quoted(agent_id) + ",\"agentSecret\":" + quoted(agent_secret) +
                            ",\"agentVersion\":\"1.0.22\",\"architecture\":\"arm64\",\"deviceInfo\":" +
                            quoted(uname_a->stdout_text) + ",\"kernelConfig\":\"CONFIG_X=y\\n\",\"machineId\":" +
                            quoted(get_machine_id(paths_)) + ",\"operatingSystem\":\"linux\"}");
}

TEST_F(AgentApiTest, MissingKernelConfigIsSentEmptyAndLoggedAtDebug) {
    FakeCloud cloud;
    cloud.on("POST", "/agent/authenticate", Reply{200, good_authorization});
    testing::LogCapture logs(Level::Debug);
    ASSERT_TRUE(authorize(api(cloud)));
    auto doc = core::json::parse(cloud.requests().at(0).body);
    EXPECT_EQ(doc->find("kernelConfig")->string, "");
    EXPECT_TRUE(logs.contains(Level::Debug, "Kernel config not found"));
}

TEST_F(AgentApiTest, UnauthorizedLogsTheMessageAtDebugOnly) {
    FakeCloud cloud;
    cloud.on("POST", "/agent/authenticate", Reply{401, R"({"message":"Agent is not known"})"});
    testing::LogCapture logs(Level::Trace);
    EXPECT_FALSE(authorize(api(cloud)));
    EXPECT_TRUE(logs.contains(Level::Debug, "Error: Agent is not known"));
    for (const auto& r : logs.records()) EXPECT_NE(r.level, Level::Info) << r.message;
}

TEST_F(AgentApiTest, OtherStatusLogsCodeAndDestination) {
    FakeCloud cloud;
    cloud.on("POST", "/agent/authenticate", Reply{500, "oops"});
    testing::LogCapture logs(Level::Debug);
    EXPECT_FALSE(authorize(api(cloud)));
    EXPECT_TRUE(logs.contains(Level::Debug, "Error: 500, VKN-E10002 - Unhandled/unknown authentication error.. Dest: " +
                                                cloud.base_url()));
}

TEST_F(AgentApiTest, SilentServerTimesOutWithoutALogLine) {
    FakeCloud cloud;
    cloud.on("POST", "/agent/authenticate", Reply{.never_answer = true});
    testing::LogCapture logs(Level::Trace);
    auto a = api(cloud);
    a.set_authorize_timeout(300ms);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(authorize(std::move(a)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    for (const auto& r : logs.records())  // only the missing kernel configuration is mentioned
        if (r.target == "tamberg::parts::api") EXPECT_EQ(r.message, "Kernel config not found");
}

TEST_F(AgentApiTest, UnreadableAnswersFailAtDebug) {
    struct Case {
        unsigned status;
        const char* body;
        const char* line;
    };
    for (const auto& c : {
             Case{200, R"({"commandAndControlChannel":{"channel":"c","token":"t"}})", "Error: missing field `lumarelTunnel`"},
             Case{200, "not json", nullptr},
             Case{200, R"({"commandAndControlChannel":{"channel":"c","token":"t"},"lumarelTunnel":{"consumerToken":"a","producerToken":"b"}} trailing)",
                  "Error: trailing characters"},
             Case{200, R"({"commandAndControlChannel":{"channel":"c","token":"t","token":"u"},"lumarelTunnel":{"consumerToken":"a","producerToken":"b"}})",
                  "Error: duplicate field `token`"},
             Case{401, R"({"msg":"x"})", "Error: missing field `message`"},
         }) {
        FakeCloud cloud;
        cloud.on("POST", "/agent/authenticate", Reply{c.status, c.body});
        testing::LogCapture logs(Level::Debug);
        EXPECT_FALSE(authorize(api(cloud))) << c.body;
        auto records = logs.records();
        ASSERT_EQ(records.size(), 2u) << c.body;  // "Kernel config not found", then the error
        EXPECT_EQ(records[1].level, Level::Debug);
        if (c.line) EXPECT_EQ(records[1].message, c.line);
        else EXPECT_EQ(records[1].message.rfind("Error: ", 0), 0u);
    }
}

TEST_F(AgentApiTest, DeviceProgramsWithCredentialHeaders) {
    FakeCloud cloud;
    cloud.on("GET", "/agent/authenticated/programs",
             Reply{200, R"({"programs":[{"id":"p1","name":"One","hardRealtime":false,"x":1},{"id":"p2","name":"Two","hardRealtime":true}]})"});
    auto list = programs(api(cloud));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].id, "p1");
    EXPECT_EQ((*list)[1].name, "Two");
    EXPECT_TRUE((*list)[1].hard_realtime);
    auto req = cloud.requests().at(0);
    EXPECT_EQ(req.header("agent-id"), std::optional<std::string>(agent_id));
    EXPECT_EQ(req.header("agent-secret"), std::optional<std::string>(agent_secret));
    EXPECT_EQ(req.header("content-type"), std::optional<std::string>("application/json"));
    EXPECT_EQ(req.header("accept"), std::optional<std::string>("application/json"));
    EXPECT_EQ(req.body, "");
}

TEST_F(AgentApiTest, DeviceProgramsAnswers) {
    const std::string unknown = "Error: VKN-E10002 - Unhandled/unknown authentication error.";
    struct Case {
        unsigned status;
        const char* body;
        std::optional<std::size_t> count;
        std::string line;
    };
    for (const auto& c : {
             Case{200, R"({"programs":[]})", 0u, ""},
             Case{200, R"({})", std::nullopt, "Error: missing field `programs`"},
             Case{200, R"({"programs":[{"id":"p","name":"n"}]})", std::nullopt, "Error: missing field `hardRealtime`"},
             Case{200, R"({"programs":[{"id":"p","name":"n","hardRealtime":true},{"id":"q","name":"n","hardRealtime":"true"}]})",
                  std::nullopt, R"(Error: invalid type: string "true", expected a boolean)"},
             Case{401, R"({"message":"bad secret"})", std::nullopt, "Error: bad secret"},
             Case{500, "", std::nullopt, unknown},
         }) {
        FakeCloud cloud;
        cloud.on("GET", "/agent/authenticated/programs", Reply{c.status, c.body});
        testing::LogCapture logs(Level::Trace);
        auto list = programs(api(cloud));
        ASSERT_EQ(list.has_value(), c.count.has_value()) << c.body;
        if (list) {
            EXPECT_EQ(list->size(), *c.count);
            EXPECT_TRUE(logs.records().empty());
        } else {
            ASSERT_EQ(logs.records().size(), 1u) << c.body;
            EXPECT_EQ(logs.records()[0].level, Level::Error);
            EXPECT_EQ(logs.records()[0].message, c.line);
        }
    }
}

// Heap bytes in use: every arena's chunks and the mapped ones.
std::size_t heap_in_use() {
    const auto m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
}

// A programs answer of `n` programs, each 64 bytes long.
std::string programs_answer(std::size_t n) {
    std::string body = R"({"programs":[)";
    for (std::size_t i = 0; i < n; ++i)
        body += fmt::format(R"({}{{"id":"p{:07}","name":"Program {:07}","hardRealtime":false}})", i ? "," : "", i, i);
    return body + "]}";
}

// Each call's answer has its bound: the programs list may be large, authentication's may not.
TEST_F(AgentApiTest, AnswersPastTheirBoundFailTheCall) {
    FakeCloud cloud;
    const std::string two_mib = programs_answer(2 * answer_body_limit / 64);
    ASSERT_GT(two_mib.size(), 2 * answer_body_limit);
    cloud.on("GET", "/agent/authenticated/programs", Reply{200, two_mib});
    auto list = programs(api(cloud));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 2 * answer_body_limit / 64);

    cloud.on("POST", "/agent/authenticate", Reply{200, good_authorization + std::string(2 * answer_body_limit, ' ')});
    testing::LogCapture logs(Level::Trace);
    EXPECT_FALSE(authorize(api(cloud)));
    // A failed exchange, as ever: no line but the device facts' own.
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"Kernel config not found"});
}

// A cloud, captive portal or proxy that streams a 200 body for ever: the programs call fails at
// its bound, as a failed call does, and what it read is given back.
TEST_F(AgentApiTest, AnEndlessAnswerFailsAtItsBoundAndItsMemoryComesBack) {
    FakeCloud cloud;
    Reply endless;
    endless.endless_body = true;
    cloud.on("GET", "/agent/authenticated/programs", endless);
    cloud.on("POST", "/agent/authenticate", endless);
    // A first call, so that what stays for the process (trust store, TLS) is there before counting.
    cloud.on("GET", "/agent/authenticated/programs", Reply{200, R"({"programs":[]})"});
    ASSERT_TRUE(programs(api(cloud)));
    cloud.on("GET", "/agent/authenticated/programs", endless);
    testing::LogCapture logs(Level::Trace);
    const auto before = heap_in_use();

    EXPECT_FALSE(programs(api(cloud)));
    const auto programs_read = cloud.endless_body_bytes();
    EXPECT_GE(programs_read, program_list_body_limit);
    EXPECT_LT(programs_read, 2 * program_list_body_limit);  // stopped at the bound, not long after
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"Error: VKN-E10002 - Unhandled/unknown authentication error."});

    EXPECT_FALSE(authorize(api(cloud)));
    const auto authorize_read = cloud.endless_body_bytes() - programs_read;
    EXPECT_GE(authorize_read, answer_body_limit);
    EXPECT_LT(authorize_read, program_list_body_limit);
    EXPECT_LT(heap_in_use(), before + answer_body_limit) << "before " << before;
}

TEST_F(AgentApiTest, DeviceProgramsUnreachableCloud) {
    std::string url;
    {
        FakeCloud gone;
        url = gone.base_url();
    }
    auto config = config::AgentConfig::parse("agent_id: a\nagent_secret: b\n");
    AgentApi a(net::http::HttpClient::create(), *config);
    a.set_base_url(url);
    testing::LogCapture logs(Level::Trace);
    EXPECT_FALSE(programs(std::move(a)));
    EXPECT_TRUE(logs.contains(Level::Error, "Error: VKN-E10002 - Unhandled/unknown authentication error."));
}

TEST_F(AgentApiTest, RelayNotice) {
    FakeCloud cloud;
    const std::string path = "/agent/authenticated/relays/notify-associated-relay-changes-are-completed";
    cloud.on("POST", path, Reply{200, ""});
    testing::LogCapture logs(Level::Trace);
    auto ok = relay_notice(api(cloud));
    EXPECT_TRUE(ok);
    EXPECT_TRUE(logs.contains(Level::Info, "Informed cloud that the latest relay configuration requests have been met."));
    EXPECT_EQ(cloud.requests().at(0).header("agent-secret"), std::optional<std::string>(agent_secret));

    cloud.on("POST", path, Reply{403, ""});
    logs.clear();
    auto refused = relay_notice(api(cloud));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Could not notify API of completion of relay changes");
    EXPECT_TRUE(logs.contains(Level::Error, "VKN-E10002 - Unhandled/unknown authentication error."));
}

TEST_F(AgentApiTest, NoSecretInAnyLogLineEvenAtTrace) {
    FakeCloud cloud;
    cloud.on("POST", "/agent/authenticate", Reply{200, good_authorization});
    cloud.on("GET", "/agent/authenticated/programs", Reply{500, "nope"});
    cloud.on("POST", "/agent/authenticated/builds/add-log", Reply{200, ""});
    cloud.on("POST", "/agent/authenticated/builds/set-status/failed", Reply{500, ""});
    testing::LogCapture logs(Level::Trace);
    // Everything on, the HTTP client's own target included.
    core::log::install(core::log::Settings{Level::Trace, {}});
    authorize(api(cloud));
    programs(api(cloud));
    run_async([](AgentApi a) -> core::Task<void> {
        auto ignored = co_await add_build_log::add_log_to_build_deployment(a, "b-1", "step", true);
        (void)ignored;
    }(api(cloud)));
    cloud.on("POST", "/agent/authenticate", Reply{401, R"({"message":"no"})"});
    authorize(api(cloud));
    const std::string text = logs.text();
    EXPECT_NE(text.find("Error: no"), std::string::npos);  // the calls did log
    for (const char* secret : {agent_secret, "tok-cc", "tok-c\"", "tok-p"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
    bool http_logged = false;
    for (const auto& r : logs.records()) http_logged = http_logged || r.target == net::http::log_target;
    EXPECT_TRUE(http_logged);
}

TEST(AgentApiBaseUrlTest, UsesTheBuildHostOverHttps) {
    EXPECT_EQ(base_url(), "https://127.0.0.1:18443");
}

}  // namespace
}  // namespace tamberg::parts::api
