// The Docker client against a real engine (podman's Docker API service, see scripts/engine.sh).
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "net/docker/docker_client.hpp"
#include "support/fake_engine.hpp"
#include "support/real_engine.hpp"

namespace tamberg::net::docker {
namespace {

using namespace std::chrono_literals;
using testing::block_on;
using testing::unique_container_name;

// Removes the container at the end of the test, whatever happened.
struct ContainerCleanup {
    // Built with braces from the test's client and name before anything is created, so it exists
    // whatever step fails later.
    DockerClient client;
    std::string name;
    // Runs however the test body returns, including through a fatal ASSERT, so a failing test
    // still removes its container; the result is dropped because a test that already removed the
    // container gets an error here.
    ~ContainerCleanup() { (void)block_on(client.remove_container(name, RemoveOptions(false, true, false))); }
};

// Matches the stamp at the head of each log frame: date and time, an optional fraction of 1 to 9
// digits, then Z or a ±hh:mm offset, then one space, e.g. "YYYY-MM-DDThh:mm:ss.fffZ ". The regex
// is compiled once as a function-local static.
const std::regex& log_line() {
    // Podman stamps whole seconds, Docker nanoseconds.
    static const std::regex r(R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)) )");
    return r;
}

// Listing entries give names with a leading "/", so "vk-x" matches "/vk-x"; entries without names
// are skipped and the first match is returned by copy, or nullopt.
std::optional<ContainerSummary> find(const std::vector<ContainerSummary>& list, const std::string& name) {
    for (const auto& c : list)
        if (c.names)
            for (const auto& n : *c.names)
                if (n == "/" + name) return c;
    return std::nullopt;
}

// The steps build on one another: each expects the state the previous one left, so they cannot be
// reordered.
TEST(RealEngineContainers, CreateStartLogsStopInspectListRemove) {
    VARNOKE_REQUIRE_REAL_ENGINE(engine);
    auto client = DockerClient::at_socket(engine.socket);
    const auto name = unique_container_name("vk-lifecycle");
    ContainerCleanup cleanup{client, name};
    // Host-side path of the file the container writes through the bind mount; read back after the
    // logs.
    const std::string marker = engine.bind_dir + "/" + name + ".txt";

    CreateContainerOptions create(name, engine.image);
    // Writes the marker, then prints out-N to stdout and err-N to stderr every 0.2 s; the sleep
    // runs in the background under wait so the TERM trap can fire at once, letting stop end the
    // container with exit 0 within the bound checked below.
    create.cmd = std::vector<std::string>{
        "sh", "-c",
        "trap 'exit 0' TERM; echo bound > /mnt/host/" + name +
            ".txt; i=0; while true; do i=$((i+1)); echo out-$i; echo err-$i >&2; sleep 0.2 & wait $!; done"};
    create.labels = std::map<std::string, std::string>{{"vkn.app.appName", "Test app"}, {"vkn.app.isVisible", "true"}};
    create.host_config = HostConfig();
    create.host_config->binds = std::vector<std::string>{engine.bind_dir + ":/mnt/host"};
    create.host_config->network_mode = "host";
    create.host_config->restart_policy = RestartPolicy("always", 0);
    create.host_config->privileged = true;
    auto id = block_on(client.create_container(create));
    ASSERT_TRUE(id.ok()) << id.error().chain();
    EXPECT_FALSE(id->empty());

    // A name that is taken is the engine's error, not ours.
    auto again = block_on(client.create_container(create));
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(again.error().is(core::ErrorKind::Server)) << again.error().chain();

    // true lists every container, false only running ones: the fresh container shows as "created"
    // in the first list and is absent from the second.
    auto created = block_on(client.list_containers(true));
    ASSERT_TRUE(created.ok()) << created.error().chain();
    auto entry = find(*created, name);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->state, "created");
    EXPECT_EQ(entry->labels->at("vkn.app.appName"), "Test app");
    EXPECT_TRUE(entry->created.has_value());
    auto running_before = block_on(client.list_containers(false));
    ASSERT_TRUE(running_before.ok());
    EXPECT_FALSE(find(*running_before, name).has_value());

    auto started = block_on(client.start_container(name));
    ASSERT_TRUE(started.ok()) << started.error().chain();

    auto inspect = block_on(client.inspect_container(name));
    ASSERT_TRUE(inspect.ok()) << inspect.error().chain();
    ASSERT_TRUE(inspect->state.has_value());
    EXPECT_EQ(inspect->state->running, true);
    EXPECT_EQ(inspect->state->status, "running");
    ASSERT_TRUE(inspect->host_config.has_value());
    EXPECT_EQ(inspect->host_config->privileged, true);
    EXPECT_EQ(inspect->host_config->network_mode, "host");
    EXPECT_EQ(inspect->host_config->restart_policy->name, "always");
    EXPECT_EQ(inspect->labels->at("vkn.app.isVisible"), "true");

    auto running = block_on(client.list_containers(false));
    ASSERT_TRUE(running.ok());
    auto live = find(*running, name);
    ASSERT_TRUE(live.has_value());
    EXPECT_EQ(live->state, "running");

    // The followed log: both streams, each line behind its RFC 3339 stamp.
    block_on([&]() -> core::Task<void> {
        // Yields frames of both streams, each with the stamp that log_line matches.
        auto stream = co_await client.logs(name, LogsOptions());
        EXPECT_TRUE(stream.ok()) << (stream.ok() ? "" : stream.error().chain());
        if (!stream.ok()) co_return;
        int out = 0, err = 0;
        // The deadline bounds the whole loop, while next_for bounds each single wait at 5 s.
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while ((out < 3 || err < 3) && std::chrono::steady_clock::now() < deadline) {
            auto [wait, item] = co_await stream->next_for(5s);
            EXPECT_EQ(wait, LogStream::Wait::Item);
            if (wait != LogStream::Wait::Item) break;
            EXPECT_TRUE(item->ok()) << item->error().chain();
            if (!item->ok()) break;
            const auto& frame = **item;
            std::smatch m;
            // match_continuous anchors the match at the first byte, so the stamp must open the
            // frame.
            EXPECT_TRUE(std::regex_search(frame.bytes, m, log_line(), std::regex_constants::match_continuous)) << frame.bytes;
            if (frame.stream == LogFrame::Stream::StdOut) {
                // The body is what follows the first space; the pre-increment demands strict
                // order, so the first stdout frame must be "out-1\n", the second "out-2\n".
                EXPECT_EQ(frame.bytes.substr(frame.bytes.find(' ') + 1), fmt::format("out-{}\n", ++out));
            } else {
                EXPECT_EQ(frame.stream, LogFrame::Stream::StdErr);
                EXPECT_EQ(frame.bytes.substr(frame.bytes.find(' ') + 1), fmt::format("err-{}\n", ++err));
            }
        }
        EXPECT_GE(out, 3);
        EXPECT_GE(err, 3);
    }());

    // The script writes the marker before its first echo, so after three log lines the file is
    // there.
    std::ifstream bound(marker);
    std::stringstream content;
    content << bound.rdbuf();
    EXPECT_EQ(content.str(), "bound\n") << "the bind mount is shared with the host";

    const auto stop_started = std::chrono::steady_clock::now();
    auto stopped = block_on(client.stop_container(name));
    ASSERT_TRUE(stopped.ok()) << stopped.error().chain();
    // Bounded well under the time a stop would take if TERM were left unanswered.
    EXPECT_LT(std::chrono::steady_clock::now() - stop_started, 8s);
    auto after = block_on(client.inspect_container(name));
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->state->running, false);

    auto all = block_on(client.list_containers(true));
    ASSERT_TRUE(all.ok());
    auto exited = find(*all, name);
    ASSERT_TRUE(exited.has_value());
    EXPECT_EQ(exited->state, "exited");
    auto none_running = block_on(client.list_containers(false));
    ASSERT_TRUE(none_running.ok());
    EXPECT_FALSE(find(*none_running, name).has_value());

    // Removed here explicitly; the cleanup's later remove then fails and its result is ignored.
    auto removed = block_on(client.remove_container(name, RemoveOptions(false, true, false)));
    ASSERT_TRUE(removed.ok()) << removed.error().chain();
    auto gone = block_on(client.inspect_container(name));
    ASSERT_FALSE(gone.ok());
    EXPECT_TRUE(gone.error().is(core::ErrorKind::Server));
    EXPECT_EQ(gone.error().status(), 404);
    auto listed = block_on(client.list_containers(true));
    ASSERT_TRUE(listed.ok());
    EXPECT_FALSE(find(*listed, name).has_value());
    // Deletes the host-side marker; the result is not checked.
    std::remove(marker.c_str());
}

// The loop ends on the first wait that is not an item, which must be the stream's end rather than
// a timeout.
TEST(RealEngineContainers, AFollowedLogEndsWhenTheContainerExits) {
    VARNOKE_REQUIRE_REAL_ENGINE(engine);
    auto client = DockerClient::at_socket(engine.socket);
    const auto name = unique_container_name("vk-exit");
    ContainerCleanup cleanup{client, name};
    CreateContainerOptions create(name, engine.image);
    // Prints two lines between short sleeps, then exits on its own.
    create.cmd = std::vector<std::string>{"sh", "-c", "sleep 0.5; echo one; echo two; sleep 0.3"};
    ASSERT_TRUE(block_on(client.create_container(create)).ok());
    ASSERT_TRUE(block_on(client.start_container(name)).ok());
    block_on([&]() -> core::Task<void> {
        auto stream = co_await client.logs(name, LogsOptions());
        EXPECT_TRUE(stream.ok());
        if (!stream.ok()) co_return;
        std::vector<std::string> bodies;
        for (;;) {
            auto [wait, item] = co_await stream->next_for(10s);
            EXPECT_NE(wait, LogStream::Wait::TimedOut);
            if (wait != LogStream::Wait::Item) break;
            EXPECT_TRUE(item->ok());
            if (!item->ok()) break;
            // Keeps only the text after the stamp's space.
            bodies.push_back((*item)->bytes.substr((*item)->bytes.find(' ') + 1));
        }
        EXPECT_EQ(bodies, (std::vector<std::string>{"one\n", "two\n"}));
    }());
}

// The unique name was never created, so inspect, start and remove each answer 404, and inspect's
// message quotes the name.
TEST(RealEngineContainers, MissingContainersAreServerErrors) {
    VARNOKE_REQUIRE_REAL_ENGINE(engine);
    auto client = DockerClient::at_socket(engine.socket);
    const auto name = unique_container_name("vk-missing");
    auto inspect = block_on(client.inspect_container(name));
    ASSERT_FALSE(inspect.ok());
    EXPECT_TRUE(inspect.error().is(core::ErrorKind::Server));
    EXPECT_EQ(inspect.error().status(), 404);
    EXPECT_NE(inspect.error().message.find(name), std::string::npos) << inspect.error().message;
    auto start = block_on(client.start_container(name));
    ASSERT_FALSE(start.ok());
    EXPECT_EQ(start.error().status(), 404);
    auto remove = block_on(client.remove_container(name, RemoveOptions(false, true, false)));
    ASSERT_FALSE(remove.ok());
    EXPECT_EQ(remove.error().status(), 404);
}

TEST(RealEngineImages, PullsFromLocalRegistriesWithAndWithoutCredentials) {
    VARNOKE_REQUIRE_REAL_ENGINE(engine);
    auto client = DockerClient::at_socket(engine.socket);

    // nullopt sends no credentials; the open registry needs none.
    auto open = block_on(client.create_image(engine.open_image(), std::nullopt));
    EXPECT_TRUE(open.ok()) << open.error().chain();

    RegistryCredentials good;
    good.username = engine.registry_user;
    good.password = engine.registry_pass;
    // serveraddress names the registry the credentials are for.
    good.serveraddress = engine.registry_auth;
    auto authed = block_on(client.create_image(engine.auth_image(), good));
    EXPECT_TRUE(authed.ok()) << authed.error().chain();

    RegistryCredentials wrong = good;
    wrong.password = "not-the-password";
    // Only the password differs from the accepted credentials.
    auto refused = block_on(client.create_image(engine.auth_image(), wrong));
    ASSERT_FALSE(refused.ok());
    // Podman reports it inside a 200 progress stream, Docker as a 500 answer.
    EXPECT_NE(refused.error().message.find("unauthorized"), std::string::npos) << refused.error().chain();

    // The same image without credentials must fail.
    auto anonymous = block_on(client.create_image(engine.auth_image(), std::nullopt));
    EXPECT_FALSE(anonymous.ok());

    // A registry that needs no credentials still refuses a missing repository.
    auto unknown = block_on(client.create_image(engine.registry_open + "/no-such-image:1", std::nullopt));
    EXPECT_FALSE(unknown.ok());
}

}  // namespace
}  // namespace tamberg::net::docker
