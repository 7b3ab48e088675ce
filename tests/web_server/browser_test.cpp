// The home screen in a real browser: Debian's chromium driven by playwright-core
// (tests/browser/home_screen.mjs) against the server with a fake engine listing apps.
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "http_clients.hpp"
#include "support/fake_engine.hpp"
#include "support/temp_dir.hpp"

namespace tamberg::web_server {
namespace {

namespace fs = std::filesystem;
using testing::FakeEngine;
using testing::FakeEngineAnswer;
using testing::ServerUnderTest;

// The test skips rather than fails when playwright-core, chromium or node is missing. The fake
// engine lists five apps: one hidden, one with an icon path, one with an empty name, and two plain
// ones.
TEST(WebServerBrowser, HomeScreenShowsArrangesAndPersistsTiles) {
    const fs::path browser_dir = fs::path(VARNOKE_SOURCE_DIR) / "tests" / "browser";
    if (!fs::exists(browser_dir / "node_modules" / "playwright-core"))
        GTEST_SKIP() << "playwright-core is not installed (scripts/setup.sh --with-tests runs npm install in tests/browser)";
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "/usr/bin/chromium is not installed";
    if (testing::run_command("command -v node >/dev/null").status != 0) GTEST_SKIP() << "node is not installed";

    testing::TempDir dir;
    dir.write("config/default.yml", "agent_id: a1\nagent_secret: s1\ndevice_name: Hall Kiosk\n");
    testing::ScopedChdir cd(dir.path());
    FakeEngine engine;
    engine.route("GET", "/v1.43/containers/json", FakeEngineAnswer::json(200, R"([
      {"Names":["/camera"],"Labels":{"vkn.app.appUrl":"http://127.0.0.1:9/camera","vkn.app.isVisible":"true","vkn.app.appName":"Camera"}},
      {"Names":["/hidden"],"Labels":{"vkn.app.appUrl":"http://127.0.0.1:9/hidden","vkn.app.isVisible":"false","vkn.app.appName":"Hidden"}},
      {"Names":["/dash"],"Labels":{"vkn.app.appUrl":"http://127.0.0.1:9/dash","vkn.app.isVisible":"true","vkn.app.appName":"Dashboard",
        "vkn.app.appIcon":"/android-chrome-192x192.png"}},
      {"Names":["/anon"],"Labels":{"vkn.app.appUrl":"http://127.0.0.1:9/anon","vkn.app.isVisible":"true","vkn.app.appName":""}},
      {"Names":["/logs"],"Labels":{"vkn.app.appUrl":"http://127.0.0.1:9/logs","vkn.app.isVisible":"true","vkn.app.appName":"Logs"}}
    ])"));
    // DOCKER_HOST is saved here and restored below by hand, because the server started later reads
    // it to reach the fake engine.
    const char* old_host = std::getenv("DOCKER_HOST");
    std::optional<std::string> saved = old_host ? std::optional<std::string>(old_host) : std::nullopt;
    ::setenv("DOCKER_HOST", ("unix://" + engine.socket_path()).c_str(), 1);

    const std::string shot = std::string(VARNOKE_BINARY_DIR) + "/home-screen.png";
    // Removing the screenshot first keeps a file left by an earlier run from passing the size
    // check.
    fs::remove(shot);
    testing::CommandResult r;
    {
        // The server lives only for the script run; its destructor stops it before DOCKER_HOST is
        // restored.
        ServerUnderTest server;
        // timeout bounds the browser run to 300 seconds, and 2>&1 puts the script's errors into
        // r.out for the failure messages.
        r = testing::run_command("cd " + testing::shell_quote(browser_dir.string()) + " && timeout 300 node home_screen.mjs " +
                                 testing::shell_quote(server.url()) + " " + testing::shell_quote(shot) + " 2>&1");
    }
    if (saved) ::setenv("DOCKER_HOST", saved->c_str(), 1);
    else ::unsetenv("DOCKER_HOST");

    // The script must exit 0, print "home screen OK" and leave a screenshot larger than 10000
    // bytes.
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("home screen OK"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(shot) && fs::file_size(shot) > 10000) << "no screenshot at " << shot;
}

}  // namespace
}  // namespace tamberg::web_server
