/*
 * Drives DockerClient against FakeEngine, a fake engine on a Unix socket whose routes give canned
 * answers and which records each request it gets. Each test can then check both what the client
 * sent (request line, headers and body) and how it decoded the answer or turned a failure into a
 * core::Error. Single requests are awaited with block_on. When a log stream must be read frame by
 * frame, the whole exchange runs inside one block_on coroutine. The error tests pin the kind
 * (Server, Stream or Other), the status, and the display and debug texts built from an error.
 * Time-outs and the pull idle limit are shortened through the testing setters before the first
 * request.
 */
#include "net/docker/docker_client.hpp"

#include <atomic>
#include <cstdlib>
#include <thread>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "support/fake_engine.hpp"

namespace tamberg::net::docker {
namespace {

using namespace std::chrono_literals;
using testing::block_on;
using testing::EngineRequestRecord;
using testing::FakeEngine;
using testing::FakeEngineAnswer;

// Points a client at the given engine's socket; every test here builds one engine of its own.
DockerClient client_for(const FakeEngine& engine) { return DockerClient::at_socket(engine.socket_path()); }

TEST(DockerClient, ListsContainersAndDecodesTheirFields) {
    FakeEngine engine;
    // The second entry has Names and Labels null and no State at all, so both a null field and a
    // missing field must decode to an empty optional.
    engine.route("GET", "/v1.43/containers/json",
                 FakeEngineAnswer::json(200, R"([{"Id":"abc","Names":["/app","/alias"],"Image":"img:1","State":"running",
                     "Status":"Up 2 seconds","Created":1700000000,"Labels":{"vkn.app.appUrl":"http://x"},"Ports":[]},
                     {"Id":"def","Names":null,"Labels":null}])"));
    auto client = client_for(engine);
    // Passing true also asks for stopped containers, which shows up as all=true in the query.
    auto list = block_on(client.list_containers(true));
    ASSERT_TRUE(list.ok()) << list.error().chain();
    ASSERT_EQ(list->size(), 2u);
    const auto& a = (*list)[0];
    EXPECT_EQ(a.id, "abc");
    EXPECT_EQ(a.names, (std::vector<std::string>{"/app", "/alias"}));
    EXPECT_EQ(a.image, "img:1");
    EXPECT_EQ(a.state, "running");
    EXPECT_EQ(a.status, "Up 2 seconds");
    // Created comes back as the same integer the engine sent.
    EXPECT_EQ(a.created, 1700000000);
    EXPECT_EQ(a.labels, (std::map<std::string, std::string>{{"vkn.app.appUrl", "http://x"}}));
    EXPECT_FALSE((*list)[1].names.has_value());
    EXPECT_FALSE((*list)[1].labels.has_value());
    EXPECT_FALSE((*list)[1].state.has_value());

    auto running = block_on(client.list_containers(false));
    ASSERT_TRUE(running.ok());
    auto reqs = engine.requests();
    // Two calls give two requests. The false flag is spelled out as all=false rather than dropped
    // from the query.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/v1.43/containers/json?all=true");
    EXPECT_EQ(reqs[1].target, "/v1.43/containers/json?all=false");
    // Every request carries the fixed Host value "docker", whatever the socket path.
    EXPECT_EQ(reqs[0].header("Host"), "docker");
}

// Every operation's request line, body and headers as the engine sees them.
TEST(DockerClient, SendsEachOperationAsTheEngineExpects) {
    FakeEngine engine;
    // Each route on "/" answers every target of its method that no longer route matches, so
    // inspect, start, stop and remove are all answered here while create keeps its own answer.
    engine.route("GET", "/", FakeEngineAnswer::json(200, R"({"Id":"x","State":{"Running":true}})"));
    engine.route("POST", "/", FakeEngineAnswer::empty(204));
    engine.route("POST", "/v1.43/containers/create", FakeEngineAnswer::json(201, R"({"Id":"new-id","Warnings":[]})"));
    engine.route("POST", "/v1.43/images/create", FakeEngineAnswer::json(200, R"({"status":"done"})"));
    engine.route("DELETE", "/", FakeEngineAnswer::empty(204));
    auto client = client_for(engine);

    // The name holds a slash and a space, so each target below shows it percent-encoded, once as a
    // query value and once as a path segment.
    CreateContainerOptions create("prog/1 a", "reg.example:5000/team/app:1.0");
    create.cmd = std::vector<std::string>{"sh", "-c", "echo \"hi\""};
    // The non-ASCII label value checks that the body carries it as raw UTF-8.
    create.labels = std::map<std::string, std::string>{{"vkn.app.appName", "Ünï"}, {"vkn.app.isVisible", "true"}};
    create.host_config = HostConfig();
    create.host_config->binds = std::vector<std::string>{"/opt/p:/app"};
    create.host_config->network_mode = "host";
    create.host_config->restart_policy = RestartPolicy("always", 0);
    create.host_config->privileged = true;
    // The returned id is the Id from the 201 answer, not the name the container was given.
    auto id = block_on(client.create_container(create));
    ASSERT_TRUE(id.ok()) << id.error().chain();
    EXPECT_EQ(*id, "new-id");
    ASSERT_TRUE(block_on(client.inspect_container("prog/1 a")).ok());
    ASSERT_TRUE(block_on(client.start_container("prog/1 a")).ok());
    ASSERT_TRUE(block_on(client.stop_container("prog/1 a")).ok());
    // RemoveOptions' three flags map in order to the v, force and link query parameters, as the
    // fifth expected target shows.
    ASSERT_TRUE(block_on(client.remove_container("prog/1 a", RemoveOptions(false, true, false))).ok());
    // Without credentials no X-Registry-Auth header is sent; the second pull, with credentials,
    // does send one.
    ASSERT_TRUE(block_on(client.create_image("team/app:1.0", std::nullopt)).ok());
    RegistryCredentials creds;
    creds.username = "u?>";
    creds.password = "p\"w";
    creds.serveraddress = "reg.example:5000";
    ASSERT_TRUE(block_on(client.create_image("reg.example:5000/team/app:1.0", creds)).ok());

    auto reqs = engine.requests();
    // Seven operations were made and each one sent exactly one request.
    ASSERT_EQ(reqs.size(), 7u);
    struct Expected {
        std::string method, target;
    };
    const Expected expected[] = {
        {"POST", "/v1.43/containers/create?name=prog%2F1%20a"},
        {"GET", "/v1.43/containers/prog%2F1%20a/json"},
        {"POST", "/v1.43/containers/prog%2F1%20a/start"},
        {"POST", "/v1.43/containers/prog%2F1%20a/stop"},
        {"DELETE", "/v1.43/containers/prog%2F1%20a?v=false&force=true&link=false"},
        {"POST", "/v1.43/images/create?fromImage=team%2Fapp%3A1.0"},
        {"POST", "/v1.43/images/create?fromImage=reg.example%3A5000%2Fteam%2Fapp%3A1.0"},
    };
    for (std::size_t i = 0; i < reqs.size(); ++i) {
        EXPECT_EQ(reqs[i].method, expected[i].method) << i;
        EXPECT_EQ(reqs[i].target, expected[i].target) << i;
        EXPECT_EQ(reqs[i].header("Host"), "docker") << i;
    }
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    // Only the fields that were set are written, in this fixed order, and the quotes inside the
    // Cmd entry are escaped in the JSON.
    EXPECT_EQ(reqs[0].body,
              R"({"Image":"reg.example:5000/team/app:1.0","Cmd":["sh","-c","echo \"hi\""],)"
              R"("Labels":{"vkn.app.appName":"Ünï","vkn.app.isVisible":"true"},)"
              R"("HostConfig":{"Binds":["/opt/p:/app"],"NetworkMode":"host",)"
              R"("RestartPolicy":{"Name":"always","MaximumRetryCount":0},"Privileged":true}})");
    EXPECT_FALSE(reqs[5].header("X-Registry-Auth").has_value());
    auto auth = reqs[6].header("X-Registry-Auth");
    ASSERT_TRUE(auth.has_value());
    // The header decodes with the URL-safe alphabet, and inside it the quote in the password is
    // escaped as JSON requires.
    auto decoded = core::base64_decode(*auth, core::Base64Alphabet::UrlSafe);
    ASSERT_TRUE(decoded.ok()) << *auth;
    EXPECT_EQ(*decoded, R"({"username":"u?>","password":"p\"w","serveraddress":"reg.example:5000"})");
}

TEST(DockerClient, CreateSendsOnlyThePresentFields) {
    CreateContainerOptions bare("p", "img");
    // With only the required name and image, no empty Cmd, Labels or HostConfig keys appear.
    EXPECT_EQ(create_container_body(bare), R"({"Image":"img"})");
    bare.host_config = HostConfig{};
    // A field set to false is still sent: being set, not being true, decides what appears.
    bare.host_config->privileged = false;
    EXPECT_EQ(create_container_body(bare), R"({"Image":"img","HostConfig":{"Privileged":false}})");
}

TEST(DockerClient, RegistryAuthIsUrlSafeBase64OfThePresentFields) {
    RegistryCredentials none;
    // Credentials with no fields still yield a header, which is the encoding of an empty object.
    EXPECT_EQ(registry_auth_header_value(none), core::base64_encode("{}", core::Base64Alphabet::UrlSafe));
    RegistryCredentials all;
    all.username = "a";
    all.password = "b";
    all.auth = "c";
    all.email = "d";
    all.serveraddress = "e";
    all.identitytoken = "f";
    all.registrytoken = "g";
    auto json = core::base64_decode(registry_auth_header_value(all), core::Base64Alphabet::UrlSafe);
    ASSERT_TRUE(json.ok());
    // When all seven fields are set, every one appears, in this fixed order.
    EXPECT_EQ(*json, R"({"username":"a","password":"b","auth":"c","email":"d","serveraddress":"e",)"
                     R"("identitytoken":"f","registrytoken":"g"})");
    // "?>?" encodes to "Pz4/" in the standard alphabet: the header must carry "_" instead of "/".
    RegistryCredentials odd;
    odd.username = "?>?";
    const auto header = registry_auth_header_value(odd);
    EXPECT_EQ(header.find('/'), std::string::npos);
    EXPECT_EQ(header.find('+'), std::string::npos);
    // The result stays a multiple of four characters long, as a padded base64 string is.
    EXPECT_EQ(header.size() % 4, 0u);
}

TEST(DockerClient, PercentEncodesEverythingButUnreservedCharacters) {
    // Only the RFC 3986 unreserved characters (letters, digits, '-', '.', '_' and '~') pass
    // through, "..", included. Everything else becomes %XX with upper-case hex, including the
    // percent sign itself. A multi-byte UTF-8 character is encoded byte by byte, so "é" gives two
    // escapes, and NUL and newline are escaped too.
    const std::pair<std::string, std::string> cases[] = {
        {"abc-XYZ_0.9~", "abc-XYZ_0.9~"},
        {"team/app:1.0", "team%2Fapp%3A1.0"},
        {"a b+c&d=e?f#g%", "a%20b%2Bc%26d%3De%3Ff%23g%25"},
        {"..", ".."},
        {"é", "%C3%A9"},
        {std::string("\0\n", 2), "%00%0A"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(percent_encode(in), out) << in;
}

TEST(DockerClient, LocalDefaultsFollowDockerHostOnlyForUnixSockets) {
    // DOCKER_HOST is saved here and restored after the loop, so later tests see the environment
    // they started with.
    const char* saved = std::getenv("DOCKER_HOST");
    std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
    const std::pair<const char*, std::string> cases[] = {
        {nullptr, "/var/run/docker.sock"},
        {"unix:///run/user/1/podman.sock", "/run/user/1/podman.sock"},
        {"tcp://127.0.0.1:2375", "/var/run/docker.sock"},
        {"UNIX:///x.sock", "/var/run/docker.sock"},
        {"", "/var/run/docker.sock"},
    };
    for (const auto& [value, path] : cases) {
        if (value)
            setenv("DOCKER_HOST", value, 1);
        else
            unsetenv("DOCKER_HOST");
        EXPECT_EQ(DockerClient::from_local_defaults().socket_path(), path) << (value ? value : "(unset)");
    }
    if (old)
        setenv("DOCKER_HOST", old->c_str(), 1);
    else
        unsetenv("DOCKER_HOST");
}

TEST(DockerClient, NonSuccessStatusIsAServerErrorWithTheEngineMessage) {
    FakeEngine engine;
    // Three kinds of non-2xx answer: one built by FakeEngineAnswer::error, a JSON-typed body that
    // is a bare string rather than an object, and an empty 304.
    engine.route("POST", "/v1.43/containers/x/start", FakeEngineAnswer::error(404, "No such container: x"));
    engine.route("POST", "/v1.43/containers/y/start", FakeEngineAnswer::json(500, "engine \"broke\"\n"));
    engine.route("POST", "/v1.43/containers/z/start", FakeEngineAnswer::empty(304));
    auto client = client_for(engine);

    auto r = block_on(client.start_container("x"));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(core::ErrorKind::Server));
    EXPECT_EQ(r.error().status(), 404);
    // The message is the engine's text alone. display puts the status in front of it, and debug
    // quotes it inside a struct-like form.
    EXPECT_EQ(r.error().message, "No such container: x");
    EXPECT_EQ(net::docker::display(r.error()), "Docker responded with status code 404: No such container: x");
    EXPECT_EQ(net::docker::debug(r.error()), R"(DockerResponseServerError { status_code: 404, message: "No such container: x" })");

    auto y = block_on(client.start_container("y"));
    ASSERT_FALSE(y.ok());
    EXPECT_EQ(y.error().status(), 500);
    // This body is not a JSON object, so it becomes the message unchanged, trailing newline
    // included; debug then escapes both its quotes and the newline.
    EXPECT_EQ(y.error().message, "engine \"broke\"\n");
    EXPECT_EQ(net::docker::debug(y.error()), R"(DockerResponseServerError { status_code: 500, message: "engine \"broke\"\n" })");

    auto z = block_on(client.start_container("z"));
    ASSERT_FALSE(z.ok());
    // A 304 is also a Server error carrying its status, so a 3xx answer is not taken as success.
    EXPECT_EQ(z.error().kind(), core::ErrorKind::Server);
    EXPECT_EQ(z.error().status(), 304);
}

// The engine's texts of each kind, unchanged by context added on the way up.
TEST(DockerClient, DisplayAndDebugFormsOfEachKind) {
    struct Row {
        core::Error error;
        std::string display;
        std::string debug;
    };
    const Row rows[] = {
        {core::Error::server(404, "No such container: x"), "Docker responded with status code 404: No such container: x",
         R"(DockerResponseServerError { status_code: 404, message: "No such container: x" })"},
        {core::Error(core::ErrorKind::Stream, "denied"), "Docker stream error: denied",
         R"(DockerStreamError { error: "denied" })"},
        {core::Error("Timeout error"), "Timeout error", R"(DockerClientError { message: "Timeout error" })"},
        // Escaped like Rust's debug form.
        {core::Error(std::string("a\\b\t\r\0\x1b\x7f'é", 11)), std::string("a\\b\t\r\0\x1b\x7f'é", 11),
         "DockerClientError { message: \"a\\\\b\\t\\r\\0\\u{1b}\\u{7f}'é\" }"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(display(row.error), row.display);
        EXPECT_EQ(debug(row.error), row.debug);
        // Two contexts are added, as the error would gain them on its way up. display and debug
        // ignore them, while chain lists them outermost first, ahead of the error's own text.
        auto travelled = core::Error(row.error).with_context("pulling app:1").with_context("deploying app");
        EXPECT_EQ(display(travelled), row.display);
        EXPECT_EQ(debug(travelled), row.debug);
        EXPECT_EQ(travelled.chain().rfind("deploying app: pulling app:1: ", 0), 0u) << travelled.chain();
    }
}

TEST(DockerClient, TransportAndDecodingFailuresAreOtherErrors) {
    FakeEngine engine;
    auto client = client_for(engine);
    // Each case re-routes the same target before asking, so the engine answers with that case's
    // reply. Every failure must come out as an Other error whose display contains the given text.
    const auto other = [&](std::string_view what, FakeEngineAnswer answer, std::string_view text) {
        engine.route("GET", "/v1.43/containers/json", std::move(answer));
        auto r = block_on(client.list_containers(true));
        ASSERT_FALSE(r.ok()) << what;
        EXPECT_EQ(r.error().kind(), core::ErrorKind::Other) << what;
        EXPECT_NE(net::docker::display(r.error()).find(text), std::string::npos) << what << ": " << r.error().chain();
    };
    other("malformed JSON", FakeEngineAnswer::json(200, "[{"), "JSON error");
    other("wrong type", FakeEngineAnswer::json(200, R"([{"Names":"/a"}])"), "`Names`: invalid type: string");
    other("not a list", FakeEngineAnswer::json(200, R"({"a":1})"), "expected a sequence");
    // A value of 1.5 for Created is refused rather than rounded to an integer.
    other("created as float", FakeEngineAnswer::json(200, R"([{"Created":1.5}])"), "`Created`: invalid type: floating point");
    FakeEngineAnswer garbage;
    // raw replaces the whole HTTP answer, so no status line can be parsed from it.
    garbage.raw = "this is not HTTP\r\n\r\n";
    other("not HTTP", garbage, "error reading the response head");
    FakeEngineAnswer cut = FakeEngineAnswer::json(200, R"([{"Id":"abcdefgh"}])");
    // The connection closes before the body is complete, so reading fails instead of decoding a
    // short body.
    cut.close_mid_body = true;
    other("body cut short", cut, "error reading a body from connection");

    // Once the engine is stopped its socket is gone, so the failure happens while connecting and
    // carries the system's error text.
    engine.stop();
    auto down = block_on(client.list_containers(true));
    ASSERT_FALSE(down.ok());
    EXPECT_EQ(down.error().kind(), core::ErrorKind::Other);
    EXPECT_EQ(net::docker::display(down.error()), "error trying to connect: No such file or directory");
}

TEST(DockerClient, ReadsTheInspectAnswer) {
    FakeEngine engine;
    // A full answer mixes fields the client keeps with ones it has no member for (Platform, Dead,
    // Health, Env), and FinishedAt is null.
    engine.route("GET", "/v1.43/containers/web/json", FakeEngineAnswer::json(200, R"({
        "Id": "abc", "Name": "/web", "Image": "sha256:1", "Platform": "linux",
        "State": {"Status": "exited", "Running": false, "Paused": false, "Restarting": true, "Dead": false,
                  "Pid": 0, "ExitCode": 137, "StartedAt": "2026-01-02T03:04:05Z", "FinishedAt": null, "Health": {}},
        "HostConfig": {"Binds": ["/opt/p:/app"], "NetworkMode": "host", "Privileged": true,
                       "RestartPolicy": {"Name": "always", "MaximumRetryCount": 3}},
        "Config": {"Labels": {"vkn.app.appName": "Web"}, "Env": ["A=1"]}})"));
    // A missing State and HostConfig, and a null Labels, must each decode to an empty optional
    // rather than fail.
    engine.route("GET", "/v1.43/containers/bare/json", FakeEngineAnswer::json(200, R"({"Id":"b","Config":{"Labels":null}})"));
    auto client = client_for(engine);
    auto c = block_on(client.inspect_container("web"));
    ASSERT_TRUE(c.ok()) << c.error().chain();
    EXPECT_EQ(c->id, "abc");
    EXPECT_EQ(c->name, "/web");
    EXPECT_EQ(c->image, "sha256:1");
    ASSERT_TRUE(c->state.has_value());
    EXPECT_EQ(c->state->status, "exited");
    EXPECT_EQ(c->state->running, false);
    EXPECT_EQ(c->state->restarting, true);
    EXPECT_EQ(c->state->pid, 0);
    EXPECT_EQ(c->state->exit_code, 137);
    EXPECT_EQ(c->state->started_at, "2026-01-02T03:04:05Z");
    // A null FinishedAt becomes an empty optional, not an empty string.
    EXPECT_FALSE(c->state->finished_at.has_value());
    ASSERT_TRUE(c->host_config.has_value());
    EXPECT_EQ(c->host_config->binds, std::vector<std::string>{"/opt/p:/app"});
    EXPECT_EQ(c->host_config->network_mode, "host");
    EXPECT_EQ(c->host_config->privileged, true);
    ASSERT_TRUE(c->host_config->restart_policy.has_value());
    EXPECT_EQ(c->host_config->restart_policy->name, "always");
    EXPECT_EQ(c->host_config->restart_policy->maximum_retry_count, 3);
    EXPECT_EQ(c->labels, (std::map<std::string, std::string>{{"vkn.app.appName", "Web"}}));

    auto bare = block_on(client.inspect_container("bare"));
    ASSERT_TRUE(bare.ok()) << bare.error().chain();
    EXPECT_EQ(bare->id, "b");
    EXPECT_FALSE(bare->state.has_value());
    EXPECT_FALSE(bare->host_config.has_value());
    EXPECT_FALSE(bare->labels.has_value());
}

// A decoding failure names the fields it was found in, outermost first, and keeps the request as
// context.
TEST(DockerClient, ADecodingFailureNamesItsFields) {
    FakeEngine engine;
    // Pid arrives as a string one level down; in the next route, a label value arrives as a number
    // two levels down.
    engine.route("GET", "/v1.43/containers/x/json", FakeEngineAnswer::json(200, R"({"Id":"a","State":{"Pid":"12"}})"));
    engine.route("GET", "/v1.43/containers/y/json",
                 FakeEngineAnswer::json(200, R"({"Config":{"Labels":{"a":1}},"State":null})"));
    engine.route("POST", "/v1.43/containers/create", FakeEngineAnswer::json(201, R"({"Id":7})"));
    auto client = client_for(engine);
    auto x = block_on(client.inspect_container("x"));
    ASSERT_FALSE(x.ok());
    EXPECT_EQ(x.error().kind(), core::ErrorKind::Other);
    // The path to the bad value is given field by field from the outside in, each name in
    // backticks, after the "JSON error:" prefix.
    EXPECT_EQ(display(x.error()), R"(JSON error: `State`: `Pid`: invalid type: string "12", expected i64)");
    // The request's method and target are the only context added, which tells a caller which call
    // failed.
    EXPECT_EQ(x.error().context(), std::vector<std::string>{"GET /v1.43/containers/x/json"});
    auto y = block_on(client.inspect_container("y"));
    ASSERT_FALSE(y.ok());
    EXPECT_EQ(display(y.error()), "JSON error: `Config`: `Labels`: invalid type: integer `1`, expected a string");
    auto id = block_on(client.create_container(CreateContainerOptions("p", "img")));
    ASSERT_FALSE(id.ok());
    // Create's answer goes through the same decoding, so a numeric Id fails with its field named.
    EXPECT_EQ(display(id.error()), "JSON error: `Id`: invalid type: integer `7`, expected a string");
}

TEST(DockerClient, CreateFailsWithoutAnId) {
    FakeEngine engine;
    // A 201 status alone is not enough: an answer without an Id is a decoding failure.
    engine.route("POST", "/v1.43/containers/create", FakeEngineAnswer::json(201, R"({"Warnings":[]})"));
    auto client = client_for(engine);
    auto r = block_on(client.create_container(CreateContainerOptions("p", "img")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(net::docker::display(r.error()), "JSON error: missing field `Id`");
}

TEST(DockerClient, ARequestThatGetsNoAnswerTimesOut) {
    FakeEngine engine;
    FakeEngineAnswer silent;
    // With never_answer the request gets no reply at all, so only the client's time-out can end
    // it.
    silent.never_answer = true;
    engine.route("GET", "/", silent);
    // The body's first chunk comes at once, but the rest only after 800 ms, four times the 200 ms
    // time-out set below.
    FakeEngineAnswer slow_body = FakeEngineAnswer::stream("application/json", {{0ms, "[{\"Id\":"}, {800ms, "\"a\"}]"}});
    engine.route("GET", "/v1.43/containers/slow", slow_body);
    auto client = client_for(engine);
    client.set_timeout_for_testing(200ms);

    auto start = std::chrono::steady_clock::now();
    auto r = block_on(client.inspect_container("x"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), core::ErrorKind::Other);
    EXPECT_EQ(net::docker::display(r.error()), "Timeout error");
    // Ending well under 2 s shows that the call stopped at about the shortened 200 ms bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    // The time-out also covers a whole body that trickles in too slowly.
    auto s = block_on(client.inspect_container("slow"));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(net::docker::display(s.error()), "Timeout error");
}

TEST(DockerClient, PullReadsTheProgressStreamAndFailsOnAnErrorLine) {
    FakeEngine engine;
    // The progress stream is newline-separated JSON split across chunks mid-object, so lines must
    // be joined across chunk boundaries before parsing. The "not json" line and the blank line are
    // skipped without failing the pull.
    engine.route("POST", "/v1.43/images/create",
                 FakeEngineAnswer::stream("application/json",
                                          {{0ms, "{\"status\":\"Pulling\"}\n{\"status\":\"Down"},
                                           {20ms, "loading\"}\nnot json\n\n"},
                                           {0ms, "{\"errorDetail\":{\"message\":\"unauthorized: auth"},
                                           {0ms, "entication required\"},\"error\":\"other text\"}\n{\"status\":\"x\"}\n"}}));
    auto client = client_for(engine);
    auto r = block_on(client.create_image("127.0.0.1:5000/app:1", std::nullopt));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), core::ErrorKind::Stream);
    // errorDetail.message is preferred over the line's error text, and the status line after it
    // does not undo the failure.
    EXPECT_EQ(r.error().message, "unauthorized: authentication required");

    // Here errorDetail has no message, so the error field is used. The line has no trailing
    // newline, so the end of the stream must also close the last line.
    engine.route("POST", "/v1.43/images/create",
                 FakeEngineAnswer::stream("application/json", {{0ms, "{\"errorDetail\":{\"code\":1},\"error\":\"manifest unknown\"}"}}));
    auto e = block_on(client.create_image("a", std::nullopt));
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message, "manifest unknown");

    engine.route("POST", "/v1.43/images/create",
                 FakeEngineAnswer::stream("application/json", {{0ms, "garbage\n{\"status\":\"ok\"}\n"}, {0ms, "{\"error\":3}"}}));
    EXPECT_TRUE(block_on(client.create_image("a", std::nullopt)).ok());

    // A non-2xx answer before any stream starts is a Server error, not a Stream one, even with the
    // same text.
    engine.route("POST", "/v1.43/images/create", FakeEngineAnswer::error(500, "unauthorized: authentication required"));
    auto s = block_on(client.create_image("a", std::nullopt));
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().is(core::ErrorKind::Server));
    EXPECT_EQ(s.error().message, "unauthorized: authentication required");
}

TEST(DockerClient, APullLastsLongerThanTheTimeOut) {
    FakeEngine engine;
    // The second line comes 400 ms after the first, well past the 150 ms time-out, yet the pull
    // succeeds: the general time-out does not bound a pull's stream.
    engine.route("POST", "/v1.43/images/create",
                 FakeEngineAnswer::stream("application/json", {{0ms, "{\"status\":\"a\"}\n"}, {400ms, "{\"status\":\"b\"}\n"}}));
    auto client = client_for(engine);
    client.set_timeout_for_testing(150ms);
    auto r = block_on(client.create_image("a", std::nullopt));
    EXPECT_TRUE(r.ok()) << r.error().chain();
}

// A pull may last any time while the engine keeps talking; a silence of the idle bound ends it.
TEST(DockerClient, APullIsBoundedByItsSilencesNotItsLength) {
    constexpr auto idle = 2000ms;
    std::vector<std::pair<std::chrono::milliseconds, std::string>> steady;
    for (int i = 0; i < 40; ++i) steady.emplace_back(60ms, "{\"status\":\"Downloading\"}\n");
    FakeEngine engine;
    const auto talking = FakeEngineAnswer::stream("application/json", steady);
    // The final false keeps the stream open after its one line, so the engine falls silent without
    // ending it.
    const auto silent = FakeEngineAnswer::stream("application/json", {{0ms, "{\"status\":\"Pulling\"}\n"}}, false);
    // One route serves both pulls and picks its answer by the fromImage query.
    engine.route("POST", "/v1.43/images/create", [&](const testing::EngineRequestRecord& request) {
        return request.query == "fromImage=silent" ? silent : talking;
    });
    auto client = client_for(engine);
    client.set_pull_idle_limit_for_testing(idle);

    auto start = std::chrono::steady_clock::now();
    auto r = block_on(client.create_image("steady", std::nullopt));
    EXPECT_TRUE(r.ok()) << r.error().chain();
    EXPECT_GT(std::chrono::steady_clock::now() - start, idle) << "the stream as a whole outlasts the bound";

    start = std::chrono::steady_clock::now();
    auto s = block_on(client.create_image("silent", std::nullopt));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), core::ErrorKind::Other);
    // The message gives the idle bound in whole seconds: 2000 ms is written as 2 seconds.
    EXPECT_EQ(s.error().message, "Docker sent nothing for 2 seconds during the image pull");
    EXPECT_GE(took, idle);
    // The upper bound leaves room for a slow machine while still ruling out a pull that waits
    // forever.
    EXPECT_LT(took, idle + 10s);
}

TEST(DockerClient, LogsRequestAndOptions) {
    FakeEngine engine;
    // This route answers the logs of every container name in this test, whatever the options.
    engine.route("GET", "/v1.43/containers/", FakeEngineAnswer::stream("application/vnd.docker.multiplexed-stream", {}));
    auto client = client_for(engine);
    block_on([&]() -> core::Task<void> {
        // Default options ask for a followed log of both streams with timestamps, and add neither
        // since nor tail.
        auto a = co_await client.logs("my app", LogsOptions());
        EXPECT_TRUE(a.ok());
        LogsOptions o;
        o.follow = false;
        o.stderr_ = false;
        // A positive since and a non-empty tail are appended after the four fixed parameters, in
        // that order.
        o.since = 1704164525;
        o.tail = "all";
        auto b = co_await client.logs("p", o);
        EXPECT_TRUE(b.ok());
        // A since before the epoch is the same as none.
        o.since = -60;
        o.tail.clear();
        auto c = co_await client.logs("p", o);
        EXPECT_TRUE(c.ok());
    }());
    auto reqs = engine.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].target, "/v1.43/containers/my%20app/logs?follow=true&stdout=true&stderr=true&timestamps=true");
    EXPECT_EQ(reqs[1].target,
              "/v1.43/containers/p/logs?follow=false&stdout=true&stderr=false&timestamps=true&since=1704164525&tail=all");
    // A since of -60 and an empty tail leave both parameters out.
    EXPECT_EQ(reqs[2].target, "/v1.43/containers/p/logs?follow=false&stdout=true&stderr=false&timestamps=true");
}

TEST(DockerClient, LogFramesAreSplitAcrossChunksAndDemultiplexed) {
    // Four frames are sent: stdout, stderr, stdin (stream byte 0) and an empty stdout payload,
    // which must still come out as a frame of its own.
    const std::string out = FakeEngine::frame(1, "2024-01-02T03:04:05.123456789Z hello\n");
    const std::string err = FakeEngine::frame(2, "2024-01-02T03:04:06Z oops\n");
    const std::string in = FakeEngine::frame(0, "typed");
    const std::string empty = FakeEngine::frame(1, "");
    const std::string all = out + err + in + empty;
    // Cut inside the first header, inside the first payload, right at a frame edge, and inside the third header.
    std::vector<std::pair<std::chrono::milliseconds, std::string>> chunks = {
        {0ms, all.substr(0, 3)},           {5ms, all.substr(3, 10)},
        {0ms, all.substr(13, out.size() - 13)}, {5ms, all.substr(out.size(), err.size() + 2)},
        {0ms, all.substr(out.size() + err.size() + 2)}};
    // The chunks hold bytes 0 to 2, then 3 to 12, then 13 to the end of the first frame, then the
    // whole second frame plus the next 2 bytes, then the rest.
    FakeEngine engine;
    engine.route("GET", "/v1.43/containers/p/logs", FakeEngineAnswer::stream("application/vnd.docker.multiplexed-stream", chunks));
    auto client = client_for(engine);
    block_on([&]() -> core::Task<void> {
        auto stream = co_await client.logs("p", LogsOptions());
        EXPECT_TRUE(stream.ok());
        if (!stream.ok()) co_return;
        std::vector<LogFrame> frames;
        // next yields one Result per frame, and an empty optional once the stream has ended.
        while (auto item = co_await stream->next()) {
            EXPECT_TRUE(item->ok());
            if (!item->ok()) break;
            frames.push_back(std::move(**item));
        }
        EXPECT_EQ(frames.size(), 4u);
        // Returning early keeps the indexing below from reading past a short vector.
        if (frames.size() != 4u) co_return;
        EXPECT_EQ(frames[0].stream, LogFrame::Stream::StdOut);
        EXPECT_EQ(frames[0].bytes, "2024-01-02T03:04:05.123456789Z hello\n");
        EXPECT_EQ(frames[1].stream, LogFrame::Stream::StdErr);
        EXPECT_EQ(frames[1].bytes, "2024-01-02T03:04:06Z oops\n");
        EXPECT_EQ(frames[2].stream, LogFrame::Stream::StdIn);
        EXPECT_EQ(frames[2].bytes, "typed");
        EXPECT_EQ(frames[3].bytes, "");
        // The end stays the end.
        EXPECT_FALSE((co_await stream->next()).has_value());
    }());
}

TEST(DockerClient, ATerminalsRawStreamBecomesConsoleFrames) {
    // Both content types are tried, and for each of them the body is treated as unframed console
    // output.
    for (std::string type : {"application/vnd.docker.raw-stream", "text/plain; charset=utf-8"}) {
        FakeEngine engine;
        engine.route("GET", "/v1.43/containers/p/logs",
                     FakeEngineAnswer::stream(type, {{0ms, std::string("\x01\0\0\0 raw", 8)}, {5ms, "more\r\n"}}));
        auto client = client_for(engine);
        block_on([&]() -> core::Task<void> {
            auto stream = co_await client.logs("p", LogsOptions());
            EXPECT_TRUE(stream.ok());
            if (!stream.ok()) co_return;
            std::string bytes;
            while (auto item = co_await stream->next()) {
                EXPECT_TRUE(item->ok());
                if (!item->ok()) break;
                EXPECT_EQ((*item)->stream, LogFrame::Stream::Console);
                bytes += (*item)->bytes;
            }
            // The 8-byte and 6-byte chunks arrive unchanged, joined into 14 bytes, with no frame
            // parsing applied to their leading bytes.
            EXPECT_EQ(bytes, std::string("\x01\0\0\0 rawmore\r\n", 14)) << type;
        }());
    }
}

TEST(DockerClient, BrokenLogStreamsEndWithAnError) {
    struct Case {
        std::string what;
        FakeEngineAnswer answer;
        std::string text;
    };
    // The stream's one frame is sent, and then the connection closes before the body ends.
    auto cut = FakeEngineAnswer::stream("application/octet-stream", {{0ms, FakeEngine::frame(1, "ok\n")}});
    cut.close_mid_body = true;
    // Stream type 7 lies outside the 0, 1 and 2 used by the frames above. The second case cuts a
    // frame off before its payload is complete.
    std::vector<Case> cases = {
        {"unknown stream byte", FakeEngineAnswer::stream("application/octet-stream", {{0ms, FakeEngine::frame(1, "a") + FakeEngine::frame(7, "b")}}),
         "invalid log frame header: stream type 7"},
        {"end inside a frame", FakeEngineAnswer::stream("application/octet-stream", {{0ms, FakeEngine::frame(1, "abc").substr(0, 10)}}),
         "log stream ended inside a frame"},
        {"connection closed mid-body", cut, "error reading a body from connection"},
    };
    for (auto& c : cases) {
        FakeEngine engine;
        engine.route("GET", "/v1.43/containers/p/logs", c.answer);
        auto client = client_for(engine);
        block_on([&]() -> core::Task<void> {
            auto stream = co_await client.logs("p", LogsOptions());
            EXPECT_TRUE(stream.ok()) << c.what;
            if (!stream.ok()) co_return;
            std::optional<core::Error> error;
            // Frames before the fault come through as items; the fault itself arrives as a single
            // error item.
            while (auto item = co_await stream->next()) {
                if (!item->ok()) {
                    error = item->error();
                    break;
                }
            }
            EXPECT_TRUE(error.has_value()) << c.what;
            if (error) {
                EXPECT_EQ(error->kind(), core::ErrorKind::Other) << c.what;
                EXPECT_NE(net::docker::display(*error).find(c.text), std::string::npos) << c.what << ": " << error->chain();
            }
            // After an error the stream is finished, so the next call yields nothing.
            EXPECT_FALSE((co_await stream->next()).has_value()) << c.what;
        }());
    }
}

TEST(DockerClient, OpeningLogsOfAMissingContainerIsAServerError) {
    FakeEngine engine;
    // Opening the stream checks the status first, so the 404 comes back from logs itself and not
    // as the stream's first item.
    engine.route("GET", "/v1.43/containers/", FakeEngineAnswer::error(404, "No such container: p"));
    auto client = client_for(engine);
    auto r = block_on([&]() -> core::Task<core::Result<void>> {
        auto s = co_await client.logs("p", LogsOptions());
        if (!s.ok()) co_return std::move(s).error();
        co_return core::Unit{};
    }());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(core::ErrorKind::Server));
    EXPECT_EQ(r.error().status(), 404);
}

// A followed log is bounded only up to its head; waiting for a frame can be given up and
// resumed; dropping the stream closes the connection.
TEST(DockerClient, AFollowedLogOutlivesTheTimeOutAndClosesWhenDropped) {
    FakeEngine engine;
    // Passing end=false keeps the connection open after the late frame, so only dropping the
    // stream can close it.
    engine.route("GET", "/v1.43/containers/p/logs",
                 FakeEngineAnswer::stream("application/vnd.docker.multiplexed-stream",
                                          {{0ms, FakeEngine::frame(1, "first\n")}, {500ms, FakeEngine::frame(2, "late\n")}},
                                          /*end=*/false));
    auto client = client_for(engine);
    // The 150 ms time-out is shorter than the 500 ms gap before the late frame, and the stream
    // still delivers that frame.
    client.set_timeout_for_testing(150ms);
    block_on([&]() -> core::Task<void> {
        auto stream = co_await client.logs("p", LogsOptions());
        EXPECT_TRUE(stream.ok()) << (stream.ok() ? "" : stream.error().chain());
        if (!stream.ok()) co_return;
        auto first = co_await stream->next();
        EXPECT_TRUE(first && first->ok() && (*first)->bytes == "first\n");
        // next_for gives up after 50 ms without an item and leaves the stream usable, as the next
        // wait shows.
        auto [w1, none] = co_await stream->next_for(50ms);
        EXPECT_EQ(w1, LogStream::Wait::TimedOut);
        EXPECT_FALSE(none.has_value());
        auto [w2, late] = co_await stream->next_for(2s);
        EXPECT_EQ(w2, LogStream::Wait::Item);
        EXPECT_TRUE(late && late->ok() && (*late)->bytes == "late\n" && (*late)->stream == LogFrame::Stream::StdErr);
        // Exactly one connection is open while the stream is alive.
        EXPECT_EQ(engine.open_connections(), 1u);
        {
            // Moving the stream into a block-scoped variable destroys it when the block ends.
            LogStream dropped = std::move(*stream);
        }
        // Let the close run.
        co_await core::sleep(50ms);
    }());
    // The engine must see the connection closed within 2 s once the coroutine has finished.
    EXPECT_TRUE(engine.wait_open_connections(0, 2s));
}

}  // namespace
}  // namespace tamberg::net::docker

namespace tamberg::net::docker {
namespace {

// Many requests and streams at once on a multi-threaded runtime, as the agent runs them.
TEST(DockerClient, ConcurrentRequestsAndStreamsOnSeveralThreads) {
    std::string big = "[";
    // There are 3000 entries, each id zero-padded to 64 digits, so the body is large; entry 2999
    // is named "/c2999".
    for (int i = 0; i < 3000; ++i) big += fmt::format("{}{{\"Id\":\"{:064}\",\"Names\":[\"/c{}\"],\"State\":\"running\"}}", i ? "," : "", i, i);
    big += "]";
    FakeEngine engine;
    engine.route("GET", "/v1.43/containers/json", FakeEngineAnswer::json(200, big));
    // The log stream sends one frame and then stays open.
    engine.route("GET", "/v1.43/containers/p/logs",
                 FakeEngineAnswer::stream("application/octet-stream", {{0ms, FakeEngine::frame(1, "x\n")}}, /*end=*/false));
    auto client = DockerClient::at_socket(engine.socket_path());

    // One io_context is run by four threads, so the 48 coroutines may resume on any of them.
    boost::asio::io_context io;
    std::atomic<int> lists_ok{0}, streams_ok{0};
    for (int i = 0; i < 24; ++i) {
        boost::asio::co_spawn(io, [&]() -> core::Task<void> {
            auto r = co_await client.list_containers(true);
            // Only a complete decode counts: all 3000 entries, with the last one's name intact.
            if (r.ok() && r->size() == 3000 && (*r)[2999].names->at(0) == "/c2999") ++lists_ok;
        }, boost::asio::detached);
        boost::asio::co_spawn(io, [&]() -> core::Task<void> {
            auto s = co_await client.logs("p", LogsOptions());
            if (!s.ok()) co_return;
            auto f = co_await s->next();
            if (f && f->ok() && (*f)->bytes == "x\n") ++streams_ok;
            // Dropped here while its reader waits for more.
        }, boost::asio::detached);
    }
    std::vector<std::thread> threads;
    // io.run returns on a thread only when no work is left, so the joins finishing also shows that
    // no dropped stream left a read pending.
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(lists_ok, 24);
    EXPECT_EQ(streams_ok, 24);
    // Every connection the engine saw must be closed within 5 s after all coroutines have
    // finished.
    EXPECT_TRUE(engine.wait_open_connections(0, 5s));
}

}  // namespace
}  // namespace tamberg::net::docker
