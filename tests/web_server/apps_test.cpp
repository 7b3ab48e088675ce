/*
 * Exercises the /apps route end to end: each test writes a configuration into a temporary working
 * directory, points DOCKER_HOST at a fake engine's socket, starts a ServerUnderTest and queries it
 * with curl or nghttp. The fake engine answers the container-list request with canned JSON, and
 * the tests compare the route's JSON body, its headers and the log records it writes for
 * containers it skips. Failure answers, the ordering of HTTP/2 streams and a run against a real
 * engine are covered as well.
 */
#include "web_server/apps.hpp"

#include <cstdlib>
#include <optional>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "http_clients.hpp"
#include "net/docker/docker_client.hpp"
#include "support/fake_engine.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tamberg::web_server {
namespace {

using testing::curl_h1;
using testing::FakeEngine;
using testing::FakeEngineAnswer;
using testing::LogCapture;
using testing::nghttp_h2;
using testing::ServerUnderTest;

// The route is registered without a query, while the route's actual target carries ?all=false, as
// the first test checks on the recorded request.
constexpr const char* list_path = "/v1.43/containers/json";

using testing::ScopedEnv;

// Members are built in declaration order, so the temporary directory exists before the chdir into
// it and the engine's socket path is known before DOCKER_HOST is set from it; they are destroyed
// in the reverse order.
class WebServerAppsRoute : public ::testing::Test {
protected:
    // Every configuration carries the same agent id and secret, and device_line is appended
    // verbatim, so it must be empty or end in a newline.
    void write_config(const std::string& device_line) {
        dir_.write("config/default.yml", "agent_id: a1\nagent_secret: s1\n" + device_line);
    }

    testing::TempDir dir_;
    testing::ScopedChdir cd_{dir_.path()};
    FakeEngine engine_;
    ScopedEnv docker_host_{"DOCKER_HOST", "unix://" + engine_.socket_path()};
};

TEST_F(WebServerAppsRoute, ListsTheAppsThatRunningContainersDeclare) {
    write_config("device_name: Kiosk\n");
    // Seven containers cover the cases: 1 and 7 are complete, 2 has isVisible "TRUE" and an icon
    // but no name, 3 lacks the URL, 4 has empty labels, 5 has no Labels key, and 6 has null labels
    // and no Names.
    engine_.route("GET", list_path, FakeEngineAnswer::json(200, R"([
      {"Id":"1","Names":["/cam"],"Labels":{"other":"x","vkn.app.appName":"Camera",
        "vkn.app.appUrl":"http://10.0.0.5:8080/","vkn.app.isVisible":"true"}},
      {"Id":"2","Names":["/caps"],"Labels":{"vkn.app.appUrl":"http://x/","vkn.app.isVisible":"TRUE",
        "vkn.app.appIcon":"data:image/png;base64,AAAA"}},
      {"Id":"3","Names":["/nourl"],"Labels":{"vkn.app.isVisible":"true"}},
      {"Id":"4","Names":["/empty"],"Labels":{}},
      {"Id":"5","Names":["/nolabels"]},
      {"Id":"6","Labels":null},
      {"Id":"7","Names":["/min"],"Labels":{"vkn.app.isVisible":"true","vkn.app.appUrl":"http://m/?a=\"q\""}}
    ])"));
    ServerUnderTest server;
    LogCapture logs;
    // A POST with a query string still gets the list, and the HTTP/2 GET below must return the
    // same body.
    auto a = curl_h1(server.url("/apps?x=1"), "POST");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers["content-type"], "application/json");
    // Only containers 1, 2 and 7 are kept, in engine order, with keys sorted. A missing name
    // becomes "Unnamed" and a missing icon "none". isVisible is true only for the exact string
    // "true", so container 2's "TRUE" gives false. Container 7's quotes stay escaped in the JSON.
    EXPECT_EQ(a.body,
              R"({"apps":{"deviceName":"Kiosk","list":[)"
              R"({"appIcon":"none","appUrl":"http://10.0.0.5:8080/","isVisible":true,"name":"Camera"},)"
              R"({"appIcon":"data:image/png;base64,AAAA","appUrl":"http://x/","isVisible":false,"name":"Unnamed"},)"
              R"({"appIcon":"none","appUrl":"http://m/?a=\"q\"","isVisible":true,"name":"Unnamed"}]}})");
    using core::log::Level;
    // Container 3 is logged with its labels in debug form, 4 with {}, 5 with its names as
    // Some([...]), and 6, which has no Names, as None; the count check below allows no other
    // records.
    EXPECT_TRUE(logs.contains(Level::Error, R"(Container skipped due to missing required labels: {"vkn.app.isVisible": "true"})"))
        << logs.text();
    EXPECT_TRUE(logs.contains(Level::Error, "Container skipped due to missing required labels: {}")) << logs.text();
    EXPECT_TRUE(logs.contains(Level::Error, R"(Container skipped (no labels): Some(["/nolabels"]))")) << logs.text();
    EXPECT_TRUE(logs.contains(Level::Error, "Container skipped (no labels): None")) << logs.text();
    EXPECT_EQ(logs.records().size(), 4u) << logs.text();
    // Running containers only.
    auto requests = engine_.requests();
    // One /apps request reaches the engine exactly once.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1.43/containers/json?all=false");

    // The same answer over HTTP/2.
    auto h2 = nghttp_h2(server.url("/apps"));
    EXPECT_EQ(h2.status, 200);
    EXPECT_EQ(h2.headers["content-type"], "application/json");
    EXPECT_EQ(h2.body, a.body);
}

TEST_F(WebServerAppsRoute, DeviceNameFromTheConfigurationFile) {
    engine_.route("GET", list_path, FakeEngineAnswer::json(200, "[]"));
    ServerUnderTest server;
    // With no device_name line the name falls back to "Varnoke", while an empty YAML string stays
    // empty. The escaped quotes of a double-quoted scalar come out bare and are escaped again in
    // the JSON.
    struct Case {
        std::string line, body;
    } cases[] = {
        {"", R"({"apps":{"deviceName":"Varnoke","list":[]}})"},
        {"device_name: ''\n", R"({"apps":{"deviceName":"","list":[]}})"},
        {"device_name: \"Hall \\\"B\\\"\"\n", R"({"apps":{"deviceName":"Hall \"B\"","list":[]}})"},
    };
    for (const auto& c : cases) {
        write_config(c.line);  // read afresh by every request
        auto a = curl_h1(server.url("/apps"));
        EXPECT_EQ(a.status, 200) << c.line;
        EXPECT_EQ(a.body, c.body) << c.line;
    }
}

TEST_F(WebServerAppsRoute, EngineFailuresAnswer500AndLogTheError) {
    write_config("device_name: Kiosk\n");
    // The engine's 500 with body "boom" reaches the log inside the client's error text, while the
    // HTTP client gets a fixed plain body with no content-type header.
    engine_.route("GET", list_path, FakeEngineAnswer::error(500, "boom"));
    ServerUnderTest server;
    {
        LogCapture logs;
        auto a = curl_h1(server.url("/apps"));
        EXPECT_EQ(a.status, 500);
        EXPECT_EQ(a.body, "Failed to fetch app info");
        EXPECT_EQ(a.headers.count("content-type"), 0u);
        auto records = logs.records();
        ASSERT_EQ(records.size(), 1u) << logs.text();
        EXPECT_EQ(records[0].level, core::log::Level::Error);
        EXPECT_EQ(records[0].message, "Failed to list containers: Docker responded with status code 500: boom");
    }
    // Once the engine is stopped its socket no longer answers, and the error text is no longer
    // fixed, so only its prefix is checked below.
    engine_.stop();
    {
        LogCapture logs;
        auto a = nghttp_h2(server.url("/apps"));
        EXPECT_EQ(a.status, 500);
        EXPECT_EQ(a.body, "Failed to fetch app info");
        // nghttp_h2 asks twice (trace, then body): one line per request.
        auto records = logs.records();
        ASSERT_EQ(records.size(), 2u) << logs.text();
        for (const auto& r : records) {
            EXPECT_EQ(r.level, core::log::Level::Error);
            EXPECT_TRUE(r.message.starts_with("Failed to list containers: ")) << r.message;
        }
    }
    // The other routes do not depend on the engine.
    EXPECT_EQ(curl_h1(server.url("/state")).status, 200);
    EXPECT_EQ(curl_h1(server.url("/")).status, 200);
}

TEST_F(WebServerAppsRoute, Http2AnswersEachRequestWhenItIsReady) {
    write_config("device_name: Kiosk\n");
    auto slow = FakeEngineAnswer::json(200, "[]");
    // A 1.5 s delay on the list answer is long enough that /state, requested second on the same
    // connection, can only arrive first if streams are answered independently.
    slow.delay = std::chrono::milliseconds(1500);
    engine_.route("GET", list_path, slow);
    ServerUnderTest server;
    // One nghttp connection: /apps first, then /state; /state must not wait for /apps.
    auto r = testing::run_command("nghttp -nv -t 20 " + testing::shell_quote(server.url("/apps")) + " " +
                                  testing::shell_quote(server.url("/state")) + " 2>&1");
    // A second "Connected" in the trace would mean that nghttp opened another connection.
    auto connected = r.out.find("Connected");
    EXPECT_EQ(r.out.find("Connected", connected + 1), std::string::npos) << "more than one connection";
    // Which stream carries which path, from the HEADERS frames nghttp sent.
    std::map<std::string, std::string> stream_of;
    std::string last_stream;
    std::istringstream lines(r.out);
    std::vector<std::string> answered;  // stream ids in the order their status arrived
    // Each sent HEADERS frame is followed by its header lines, so each :path line is tied to the
    // most recent stream id, and received :status lines give the order of the answers. The offsets
    // 10, 7 and 16 are the lengths of "stream_id=", ":path: " and "recv (stream_id="; for example,
    // "stream_id=13>" yields "13".
    for (std::string line; std::getline(lines, line);) {
        if (auto p = line.find("send HEADERS frame"); p != std::string::npos) {
            auto s = line.find("stream_id=", p);
            last_stream = line.substr(s + 10, line.find('>', s) - s - 10);
        } else if (auto q = line.find(":path: "); q != std::string::npos && !last_stream.empty()) {
            stream_of[line.substr(q + 7)] = last_stream;
        } else if (auto t = line.find("recv (stream_id="); t != std::string::npos && line.find(":status") != std::string::npos) {
            answered.push_back(line.substr(t + 16, line.find(')', t) - t - 16));
        }
    }
    ASSERT_EQ(answered.size(), 2u) << r.out;
    // /state is answered before /apps, even though it was requested after it.
    EXPECT_EQ(answered[0], stream_of["/state"]) << r.out;
    EXPECT_EQ(answered[1], stream_of["/apps"]) << r.out;
}

// Against a real Docker-compatible engine (scripts/engine.sh): labelled containers that run are
// listed, a stopped one is not.
TEST_F(WebServerAppsRoute, ListsLabelledContainersOfARealEngine) {
    const char* sock = std::getenv("VARNOKE_TEST_ENGINE_SOCK");
    const char* image = std::getenv("VARNOKE_TEST_IMAGE");
    if (!sock || !image) GTEST_SKIP() << "no real engine: VARNOKE_TEST_ENGINE_SOCK and VARNOKE_TEST_IMAGE unset (scripts/engine.sh)";
    write_config("device_name: Real\n");
    // This ScopedEnv overrides the fixture's DOCKER_HOST for this test only, so the server lists
    // the real engine's containers.
    ScopedEnv real_host("DOCKER_HOST", std::string("unix://") + sock);
    auto client = net::docker::DockerClient::at_socket(sock);
    // The process id makes the container names distinct for each run of the test.
    const std::string tag = std::to_string(::getpid());
    const std::string running = "vkn-web-run-" + tag, stopped = "vkn-web-stop-" + tag;
    // Creates a container whose app name is the container name, so the list can be searched by
    // name; only start decides whether it runs.
    auto make = [&](const std::string& name, const std::string& url, bool start) {
        net::docker::CreateContainerOptions o;
        o.name = name;
        o.image = image;
        o.cmd = std::vector<std::string>{"sleep", "120"};
        o.labels = std::map<std::string, std::string>{
            {"vkn.app.appUrl", url}, {"vkn.app.isVisible", "true"}, {"vkn.app.appName", name}};
        auto created = testing::block_on(client.create_container(o));
        ASSERT_TRUE(created.ok()) << created.error().chain();
        if (start) {
            auto started = testing::block_on(client.start_container(name));
            ASSERT_TRUE(started.ok()) << started.error().chain();
        }
    };
    // Removal results are discarded, so a container that was never created does not fail the test.
    // This runs right after the request, before any assertion can return early.
    auto cleanup = [&] {
        for (const auto& n : {running, stopped}) (void)testing::block_on(client.remove_container(n, {false, true, false}));
    };
    // Each URL embeds the container name, so the listed appUrl can be matched to its container.
    make(running, "http://127.0.0.1:9/" + running, true);
    make(stopped, "http://127.0.0.1:9/" + stopped, false);

    ServerUnderTest server;
    auto a = curl_h1(server.url("/apps"));
    cleanup();
    ASSERT_EQ(a.status, 200) << a.body;
    auto v = boost::json::parse(a.body);
    EXPECT_EQ(v.at("apps").at("deviceName").as_string(), "Real");
    int found_running = 0, found_stopped = 0;
    // The engine may run other labelled containers, so the list is searched by name instead of
    // being compared whole; the stopped container must be absent because only running containers
    // are requested.
    for (const auto& app : v.at("apps").at("list").as_array()) {
        if (app.at("name").as_string() == running) {
            ++found_running;
            EXPECT_EQ(app.at("appUrl").as_string(), "http://127.0.0.1:9/" + running);
            EXPECT_EQ(app.at("isVisible").as_bool(), true);
            EXPECT_EQ(app.at("appIcon").as_string(), "none");
        }
        if (app.at("name").as_string() == stopped) ++found_stopped;
    }
    EXPECT_EQ(found_running, 1) << a.body;
    EXPECT_EQ(found_stopped, 0) << a.body;
}

}  // namespace
}  // namespace tamberg::web_server
