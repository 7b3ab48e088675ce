// The update script itself, run under bash with the real curl against a local HTTPS update
// service. It runs in a private mount namespace: a scratch /opt holds a stand-in agent, and the
// stand-ins for dpkg, logger and service sit in /usr/local/sbin, the first folder of the search
// path that the script sets, and the system trust store is the test authority. Nothing outside
// the namespace is touched.
#include <gtest/gtest.h>

#include <regex>

#include "parts/cc/self_update.hpp"
#include "support/child_process.hpp"
#include "support/fake_cloud.hpp"
#include "support/stand_ins.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace tamberg::parts::cc {
namespace {

using namespace std::chrono_literals;
using ::tamberg::testing::ChildProcess;
using ::tamberg::testing::FakeCloud;
using ::tamberg::testing::RecordedRequest;
using ::tamberg::testing::Reply;
using ::tamberg::testing::StandIns;

const std::string agent_path = "/opt/varnoke/agent/agent";
const std::string installed_agent = "#!/bin/bash\n[ \"$1\" = version ] && echo 1.0.22\n";
std::string new_agent(const std::string& version) {
    return "#!/bin/bash\n# the new build\n[ \"$1\" = version ] && echo " + version + "\n";
}

// Sets up the namespace, runs the script, copies the agent folder out and ends with the script's status.
const char* wrapper = R"(set -e
mount -t tmpfs varnoke-test /opt
mkdir -p /opt/varnoke/agent
cp "$T_WORK/agent" /opt/varnoke/agent/agent
chmod 0755 /opt/varnoke/agent/agent
mount --bind "$T_STAND_INS" /usr/local/sbin
mount --bind "$T_CA" /etc/ssl/certs/ca-certificates.crt
if [ -n "$T_PIN_AGENT" ]; then mount --bind /opt/varnoke/agent/agent /opt/varnoke/agent/agent; fi
set +e
/bin/bash "$T_WORK/update.sh"
status=$?
mkdir -p "$T_WORK/after"
cp -a /opt/varnoke/agent/. "$T_WORK/after/"
ls -A /opt/varnoke/agent > "$T_WORK/after.list"
exit $status
)";

struct Logged {
    std::string priority, message;
    bool operator==(const Logged&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Logged& l) { return os << l.priority << " " << l.message; }

struct Case {
    std::string name;
    std::string architecture = "amd64";
    // The check's answer; "{base}" stands for the service's base URL.
    std::string answer = R"({"hasLatest":true,"latestVersion":"1.0.22","downloadUrl":""})";
    std::string served_version = "1.0.23";
    int stop_status = 0;
    bool pin_agent = false;  // the agent file is a mount point, so the move over it fails
    int exit_status = 0;
    std::vector<Logged> expected;  // must appear in this order
    std::string query;             // of the check request; empty: no request at all
    bool downloads = false;
    bool replaced = false;
    std::vector<std::string> service_calls;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

Logged info(std::string m) { return {"user.info", std::move(m)}; }
Logged warning(std::string m) { return {"user.warning", std::move(m)}; }
Logged err(std::string m) { return {"user.err", std::move(m)}; }

std::vector<Case> cases() {
    const std::string latest = "currentVersion=1.0.22&architecture=amd64";
    std::vector<Case> c;
    {
        Case k;
        k.name = "already_latest";
        k.expected = {info("Checking for update using {base}/api/agents/upgrade-agent/check"),
                      info("Agent is already on the latest version. No update required.")};
        k.query = latest;
        c.push_back(k);
    }
    for (auto [arch, mapped] : {std::pair{"armhf", "armv7"}, {"aarch64", "arm64"}, {"arm64", "arm64"}}) {
        Case k;
        k.name = std::string("architecture_") + arch;
        k.architecture = arch;
        k.expected = {info(fmt::format("Mapped package architecture '{}' to agent architecture '{}'", arch, mapped))};
        k.query = std::string("currentVersion=1.0.22&architecture=") + mapped;
        c.push_back(k);
    }
    {
        Case k;
        k.name = "unsupported_architecture";
        k.architecture = "i386";
        k.exit_status = 1;
        k.expected = {info("Detected package architecture: i386"), err("Unsupported package architecture: i386")};
        c.push_back(k);
    }
    {
        Case k;
        k.name = "no_download_url";
        k.answer = R"({"hasLatest":false,"latestVersion":"1.0.23"})";
        k.exit_status = 1;
        k.expected = {info("Parsed upgrade check. hasLatest='false', latestVersion='1.0.23', downloadUrl=''"),
                      err("Upgrade is required, but Quillmar returned no download URL")};
        k.query = latest;
        c.push_back(k);
    }
    {
        Case k;
        k.name = "downloaded_version_differs";
        // The URL first, its slashes escaped as JSON may write them.
        k.answer = R"({"downloadUrl":"{escaped_base}\/downloads\/agent?sig=s3cr3t","hasLatest":false,"latestVersion":"1.0.23"})";
        k.served_version = "1.0.24";
        k.exit_status = 1;
        k.expected = {info("Parsed upgrade check. hasLatest='false', latestVersion='1.0.23', downloadUrl='{base}/downloads/agent'"),
                      info("Downloaded agent binary reports version: 1.0.24"),
                      err("Downloaded agent binary version '1.0.24' does not match expected '1.0.23'")};
        k.query = latest;
        k.downloads = true;
        c.push_back(k);
    }
    {
        Case k;
        k.name = "download_url_not_https";
        k.answer = R"({"hasLatest":false,"latestVersion":"1.0.23","downloadUrl":"{plain_base}/downloads/agent?sig=s3cr3t"})";
        k.exit_status = 1;
        k.expected = {err("Refusing to download the agent binary from a URL that is not https: {plain_base}/downloads/agent")};
        k.query = latest;
        c.push_back(k);
    }
    {
        Case k;
        k.name = "redirect_to_plain_http_is_not_followed";
        k.answer = R"({"hasLatest":false,"latestVersion":"1.0.23","downloadUrl":"{base}/to-plain"})";
        k.exit_status = 1;
        k.expected = {err("Agent binary download failed with exit code 1: curl: (1) Protocol \"http\" not supported or disabled in libcurl")};
        k.query = latest;
        c.push_back(k);
    }
    {
        Case k;
        k.name = "download_refused";
        k.answer = R"({"hasLatest":false,"latestVersion":"1.0.23","downloadUrl":"{base}/missing?sig=s3cr3t"})";
        k.exit_status = 1;
        k.expected = {info("Using curl failure mode '--fail-with-body' for binary download"),
                      err("Agent binary download failed with exit code 22: curl: (22) The requested URL returned error: 404")};
        k.query = latest;
        c.push_back(k);
    }
    {
        Case k;
        k.name = "replacement_fails";
        k.answer = R"({"hasLatest":false,"latestVersion":"1.0.23","downloadUrl":"{base}/downloads/agent"})";
        k.pin_agent = true;
        k.exit_status = 1;
        k.expected = {info("Replacing agent binary at /opt/varnoke/agent/agent"),
                      err("Failed to replace agent binary. mv exit code: 1"),
                      warning("Attempting to restart varnoke service after replacement failure")};
        k.query = latest;
        k.downloads = true;
        k.service_calls = {"service varnoke stop", "service varnoke start"};
        c.push_back(k);
    }
    {
        Case k;
        k.name = "stop_fails_and_the_replacement_goes_on";
        k.answer = R"({"hasLatest":false,"latestVersion":"1.0.23","downloadUrl":"{base}/downloads/agent"})";
        k.stop_status = 1;
        k.expected = {warning("Stopping varnoke service returned exit code 1; continuing with binary replacement"),
                      info("Agent binary replaced successfully"),
                      info("Update completed successfully. Varnoke service restarted.")};
        k.query = latest;
        k.downloads = true;
        k.replaced = true;
        k.service_calls = {"service varnoke stop", "service varnoke start"};
        c.push_back(k);
    }
    return c;
}

class UpdateScript : public ::testing::Test {
protected:
    void SetUp() override {
        cloud_.on("GET", "/api/agents/upgrade-agent/check", [this](const RecordedRequest&) {
            Reply r;
            r.body = substitute(answer_);
            return r;
        });
        cloud_.on("GET", "/downloads/agent", [this](const RecordedRequest&) {
            Reply r;
            r.body = served_;
            r.content_type = "application/octet-stream";
            return r;
        });
        Reply redirect;
        redirect.status = 302;
        redirect.headers = {{"Location", cloud_.base_url() + "/downloads/agent"}};
        cloud_.on("GET", "/redirect", redirect);
        Reply to_plain;
        to_plain.status = 302;
        to_plain.headers = {{"Location", plain_base() + "/downloads/agent"}};
        cloud_.on("GET", "/to-plain", to_plain);
        stand_ins_.add("logger");
        // The real curl, its calls recorded.
        stand_ins_.add_script("curl", "exec /usr/bin/curl \"$@\"");
    }

    std::string plain_base() const { return "http://127.0.0.1:" + std::to_string(cloud_.port()); }
    // The service's base URL with a user and a password in it.
    std::string user_base() const { return "https://updater:s3cr3t@127.0.0.1:" + std::to_string(cloud_.port()); }
    std::string substitute(std::string text) const {
        auto replace_all = [&](const std::string& from, const std::string& to) {
            for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
                text.replace(at, from.size(), to);
        };
        std::string escaped = cloud_.base_url();
        for (auto at = escaped.find('/'); at != std::string::npos; at = escaped.find('/', at + 2)) escaped.insert(at, "\\");
        replace_all("{escaped_base}", escaped);
        replace_all("{plain_base}", plain_base());
        replace_all("{user_base}", user_base());
        replace_all("{base}", cloud_.base_url());
        return text;
    }

    // Runs the script; its exit status.
    int run(const Case& c) {
        answer_ = c.answer;
        served_ = new_agent(c.served_version);
        stand_ins_.add("dpkg", {0, c.architecture + "\n", ""});
        stand_ins_.add_script("service", fmt::format("[ \"$2\" = stop ] && exit {}; exit 0", c.stop_status));
        work_.write("agent", installed_agent);
        work_.write("update.sh", render_auto_update_script(check_host_.empty() ? cloud_.base_url() : check_host_));
        ChildProcess::Options options;
        options.cwd = work_.path();
        options.env_set = {{"T_CA", ::tamberg::testing::TestCa::instance().ca_cert_path()},
                           {"T_WORK", work_.path().string()},
                           {"T_STAND_INS", stand_ins_.bin().string()},
                           {"T_PIN_AGENT", c.pin_agent ? "1" : ""}};
        ChildProcess script("/usr/bin/unshare", {"--mount", "--propagation", "private", "/bin/bash", "-c", wrapper},
                            options);
        auto status = script.wait_for(60s);
        EXPECT_TRUE(status.has_value()) << "the script did not end";
        stderr_ = script.err();
        return status.value_or(-1);
    }

    std::vector<Logged> logged() const {
        std::vector<Logged> out;
        const std::regex line("logger -t varnoke-updater -p (user\\.[a-z]+) \\[Varnoke Updater\\] (.*)");
        for (const auto& call : stand_ins_.calls_starting("logger ")) {
            std::smatch m;
            if (std::regex_match(call, m, line)) out.push_back({m[1], m[2]});
            else out.push_back({"unparsed", call});
        }
        return out;
    }
    std::vector<std::string> check_queries() const {
        std::vector<std::string> out;
        for (auto& r : cloud_.requests())
            if (r.path == "/api/agents/upgrade-agent/check") out.push_back(r.target.substr(r.target.find('?') + 1));
        return out;
    }
    bool downloaded() const {
        for (auto& r : cloud_.requests())
            if (r.path == "/downloads/agent") return true;
        return false;
    }

    ::tamberg::testing::TempDir work_;
    StandIns stand_ins_;
    FakeCloud cloud_;
    std::string answer_, served_, stderr_;
    std::string check_host_;  // empty: the service's base URL
};

class UpdateScriptCases : public UpdateScript, public ::testing::WithParamInterface<Case> {};

TEST_P(UpdateScriptCases, EndsAsItShould) {
    const auto& c = GetParam();
    ASSERT_EQ(run(c), c.exit_status) << stderr_ << ::testing::PrintToString(logged());
    auto got = logged();
    auto at = got.begin();
    for (auto want : c.expected) {
        want.message = substitute(want.message);
        at = std::find(at, got.end(), want);
        ASSERT_NE(at, got.end()) << "missing or out of order: " << want << "\n" << ::testing::PrintToString(got);
    }
    for (const auto& l : got) EXPECT_EQ(l.message.find("s3cr3t"), std::string::npos) << l;
    EXPECT_EQ(check_queries(), c.query.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.query});
    EXPECT_EQ(downloaded(), c.downloads);
    EXPECT_EQ(work_.read("after/agent"), c.replaced ? new_agent(c.served_version) : installed_agent);
    // The temporary download never outlives the script.
    EXPECT_EQ(work_.read("after.list"), "agent\n");
    EXPECT_EQ(stand_ins_.calls_starting("service"), c.service_calls);
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdateScriptCases, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(UpdateScript, FullUpdateReplacesTheAgentAndRestartsTheService) {
    Case c;
    // User information in both URLs never reaches the log; brackets and braces in a URL are
    // sent as they are, not expanded into several fetches.
    check_host_ = user_base();
    c.answer = R"({"hasLatest":false,"latestVersion":"1.0.23",)"
               R"("downloadUrl":"{user_base}/redirect?X-Amz-Signature=s3cr3t&X-Amz-Credential=abc&r=[1-2]{a,b}"})";
    ASSERT_EQ(run(c), 0) << stderr_ << ::testing::PrintToString(logged());
    EXPECT_EQ(work_.read("after/agent"), new_agent("1.0.23"));
    EXPECT_EQ(work_.read("after.list"), "agent\n");
    EXPECT_EQ(std::filesystem::status(work_.path() / "after/agent").permissions(),
              std::filesystem::perms(0755));
    EXPECT_EQ(stand_ins_.calls_starting("service"),
              (std::vector<std::string>{"service varnoke stop", "service varnoke start"}));

    auto got = logged();
    const std::regex temp_name(R"(/opt/varnoke/agent/\.agent-update\.[A-Za-z0-9]{6}$)");
    for (auto& l : got) l.message = std::regex_replace(l.message, temp_name, "/opt/varnoke/agent/.agent-update.TMP");
    const std::string base = cloud_.base_url();
    const std::vector<Logged> expected = {
        info("Updater started. Agent path: " + agent_path),
        info("Detected package architecture: amd64"),
        info("Mapped package architecture 'amd64' to agent architecture 'amd64'"),
        info("Reading current agent version"),
        info("Current agent version: 1.0.22"),
        info("Checking for update using " + base + "/api/agents/upgrade-agent/check"),
        info(R"(Upgrade check response: {"hasLatest":false,"latestVersion":"1.0.23","downloadUrl":")" + base +
             R"(/redirect"})"),
        info("Parsed upgrade check. hasLatest='false', latestVersion='1.0.23', downloadUrl='" + base + "/redirect'"),
        info("Update available. Current version '1.0.22', target version '1.0.23'"),
        info("Downloading replacement agent binary to temporary path /opt/varnoke/agent/.agent-update.TMP"),
        info("Using curl failure mode '--fail-with-body' for binary download"),
        info("Downloaded replacement agent binary successfully. Size: " + std::to_string(new_agent("1.0.23").size()) +
             " bytes"),
        info("Downloaded agent binary marked executable"),
        info("Validating downloaded agent binary version"),
        info("Downloaded agent binary reports version: 1.0.23"),
        info("Stopping varnoke service"),
        info("Varnoke service stopped"),
        info("Replacing agent binary at " + agent_path),
        info("Agent binary replaced successfully"),
        info("Starting varnoke service"),
        info("Update completed successfully. Varnoke service restarted."),
    };
    EXPECT_EQ(got, expected);
    EXPECT_EQ(check_queries(), std::vector<std::string>{"currentVersion=1.0.22&architecture=amd64"});
    std::vector<std::string> downloads;
    for (const auto& r : cloud_.requests())
        if (r.path == "/redirect") downloads.push_back(r.target);
    EXPECT_EQ(downloads, std::vector<std::string>{"/redirect?X-Amz-Signature=s3cr3t&X-Amz-Credential=abc&r=[1-2]{a,b}"});

    // Both fetches take https only, redirects included, and neither can hang for good.
    auto curl = stand_ins_.calls_starting("curl ");
    const std::regex temp_arg(R"(/opt/varnoke/agent/\.agent-update\.[A-Za-z0-9]{6} )");
    for (auto& call : curl) call = std::regex_replace(call, temp_arg, "TMP ");
    EXPECT_EQ(curl, (std::vector<std::string>{
                        "curl --globoff --proto =https --proto-redir =https --connect-timeout 30 --max-time 120 -sS " +
                            user_base() + "/api/agents/upgrade-agent/check?currentVersion=1.0.22&architecture=amd64",
                        "curl --help all",
                        "curl --globoff --proto =https --proto-redir =https --connect-timeout 30 --speed-limit 1 "
                        "--speed-time 300 -L -sS --fail-with-body -o TMP " +
                            user_base() + "/redirect?X-Amz-Signature=s3cr3t&X-Amz-Credential=abc&r=[1-2]{a,b}"}));
}

}  // namespace
}  // namespace tamberg::parts::cc
