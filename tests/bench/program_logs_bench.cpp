// Log shipping figures, through the agent executable on the real engine (bench/program_logs.sh).
//
//   varnoke_program_logs_bench rate LINES_PER_S SECONDS DRAIN_S   # one program writing that fast
//   varnoke_program_logs_bench idle SECONDS [PROGRAMS [MINUTES]]  # quiet programs (10), their channels;
//                                                                 # RSS growth over MINUTES (bench/idle.sh)
//   varnoke_program_logs_bench supervisor SECONDS                 # the supervisor's ticker alone
//   varnoke_program_logs_bench outage LINES_PER_S SECONDS         # the channel refused that long
//   varnoke_program_logs_bench restarts N                         # the container restarted N times
//   varnoke_program_logs_bench uplink LINES BYTES KB_PER_S        # a burst over a channel read that slowly
//
// The agent runs online against the fake cloud, with /opt and /run (the engine's socket) as
// test folders in a private mount namespace. Each log channel endpoint stamps every frame as it
// arrives.
#include <sys/types.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include <boost/json/parse.hpp>

#include "core/base64.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "net/docker/docker_client.hpp"
#include "parts/cc/logs_supervisor.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_engine.hpp"
#include "support/fake_log_channels.hpp"
#include "support/fake_message_service.hpp"
#include "support/free_port.hpp"
#include "support/real_engine.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

using namespace tamberg;
using namespace tamberg::testing;
using namespace std::chrono_literals;

namespace {

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Arrival {
    std::int64_t at_ns;
    std::string text;
};

// A log-channel endpoint that stamps each text frame on arrival.
struct StampingEndpoint {
    std::mutex m;
    std::vector<Arrival> arrivals;
    std::unique_ptr<FakeMessageService> service;

    // `receive_buffer`: see FakeMessageServiceOptions (0: the system's).
    explicit StampingEndpoint(int receive_buffer = 0) {
        auto options = FakeMessageServiceOptions::with_test_ca(0);
        options.path_prefix = "/";
        options.any_path = true;
        options.receive_buffer = receive_buffer;
        options.reply = [this](const HandshakeRequest&, const std::string& text) -> std::optional<std::string> {
            std::lock_guard l(m);
            arrivals.push_back({now_ns(), text});
            return std::nullopt;
        };
        service = std::make_unique<FakeMessageService>(std::move(options));
    }
    std::vector<Arrival> copy() {
        std::lock_guard l(m);
        return arrivals;
    }
    std::size_t count() {
        std::lock_guard l(m);
        return arrivals.size();
    }
};

// The agent's pid: the child of ours that runs the test executable (unshare and sh exec it).
std::optional<pid_t> agent_pid() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const auto name = entry.path().filename().string();
            if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
            std::ifstream status(entry.path() / "status");
            std::string line;
            pid_t ppid = -1;
            while (std::getline(status, line))
                if (line.rfind("PPid:", 0) == 0) ppid = std::stoi(line.substr(5));
            if (ppid != ::getpid()) continue;
            std::ifstream cmd(entry.path() / "cmdline");
            std::string cmdline((std::istreambuf_iterator<char>(cmd)), {});
            if (cmdline.rfind(VARNOKE_AGENT_TEST_EXE, 0) == 0) return std::stoi(name);
        }
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

// utime + stime in clock ticks; with `children`, cutime + cstime instead: the CPU of the children
// it has waited for (the agent's `uname` runs).
long cpu_ticks(pid_t pid, bool children = false) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    auto close = all.rfind(')');
    std::istringstream rest(all.substr(close + 2));
    std::vector<std::string> f;
    std::string w;
    while (rest >> w) f.push_back(w);
    const std::size_t first = children ? 13 : 11;  // fields 16 and 17, or 14 and 15, of the whole line
    return std::stol(f.at(first)) + std::stol(f.at(first + 1));
}

std::string status_field(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
    return "";
}

long rss_kib(pid_t pid) { return std::stol(status_field(pid, "VmRSS")); }

// Rss per mapping (file name, or [heap], [stack], anonymous), the `top` largest, with the part of
// it the process referenced since `clear_referenced` (a shared library's pages also count as
// referenced when another process read them from the file).
void print_smaps(pid_t pid, std::size_t top) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::map<std::string, std::pair<long, long>> kib;  // Rss, Referenced
    std::string line, current = "[anon]";
    while (std::getline(smaps, line)) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
            std::istringstream in(line);
            std::string range, perms, offset, dev, inode, path;
            in >> range >> perms >> offset >> dev >> inode;
            std::getline(in, path);
            path.erase(0, path.find_first_not_of(' '));
            current = path.empty() ? "[anon]" : path;
        } else if (line.rfind("Rss:", 0) == 0) {
            kib[current].first += std::stol(line.substr(4));
        } else if (line.rfind("Referenced:", 0) == 0) {
            kib[current].second += std::stol(line.substr(11));
        }
    }
    std::vector<std::tuple<long, long, std::string>> sorted;
    long total = 0, referenced = 0;
    for (auto& [k, v] : kib) {
        sorted.emplace_back(v.first, v.second, k);
        total += v.first;
        referenced += v.second;
    }
    std::sort(sorted.rbegin(), sorted.rend());
    std::printf("smaps Rss by mapping (total %ld KiB, %ld KiB of it referenced in the window), the %zu largest:\n",
                total, referenced, top);
    for (std::size_t i = 0; i < sorted.size() && i < top; ++i)
        if (std::get<0>(sorted[i]) > 0)
            std::printf("  %7ld KiB  %7ld KiB referenced  %s\n", std::get<0>(sorted[i]), std::get<1>(sorted[i]),
                        std::get<2>(sorted[i]).c_str());
}

// Clears the referenced bits of all the process's pages (what print_smaps reports as referenced).
void clear_referenced(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "1"; }

// A "Key:   123 kB" field of /proc/PID/smaps_rollup, in KiB.
long rollup_kib(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    return -1;
}

// Voluntary and involuntary context switches of all the process's threads so far.
long context_switches(pid_t pid) {
    long sum = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                sum += std::stol(line.substr(line.find(':') + 1));
    }
    return sum;
}

struct Setup {
    const RealEngine& engine;
    net::docker::DockerClient client;
    std::vector<std::string> names;
    FakeCloud cloud{FakeCloud::Options{true, 18443}};
    FakeMessageService link{FakeMessageServiceOptions::with_test_ca(18444)};
    std::vector<std::unique_ptr<StampingEndpoint>> endpoints;
    TempDir dir, device, run, boot;
    std::unique_ptr<ChildProcess> agent;

    explicit Setup(const RealEngine& e) : engine(e), client(net::docker::DockerClient::at_socket(e.socket)) {}
    ~Setup() {
        agent.reset();
        for (auto& n : names) (void)block_on(client.remove_container(n, net::docker::RemoveOptions(false, true, false)));
    }

    bool add_program(const std::string& script, int receive_buffer = 0) {
        auto name = unique_container_name("vk-bench");
        net::docker::CreateContainerOptions create(name, engine.image);
        create.cmd = std::vector<std::string>{"sh", "-c", "trap 'exit 0' TERM; " + script};
        if (!block_on(client.create_container(create))) return false;
        names.push_back(name);
        if (!block_on(client.start_container(name))) return false;
        endpoints.push_back(std::make_unique<StampingEndpoint>(receive_buffer));
        return true;
    }

    bool start_agent() {
        cloud.on("POST", "/agent/authenticate",
                 authentication_reply("persistent/varnoke/agent-bench"));
        std::string programs = R"({"programs":[)";
        std::vector<GrantSpec> grants;
        for (std::size_t i = 0; i < names.size(); ++i) {
            programs += (i ? "," : "") + std::string(R"({"id":")") + names[i] + R"(","name":"B","hardRealtime":false})";
            grants.push_back(log_channel_grant(*endpoints[i]->service, names[i]));
        }
        cloud.on("GET", "/agent/authenticated/programs", ok(programs + "]}"));
        cloud.on("POST", "/agent/authenticated/programs/report-status", ok(""));
        serve_grants(cloud, grants);
        std::filesystem::create_symlink(engine.socket, run.path() / "docker.sock");
        dir.write("config/default.yml",
                  "agent_id: agent-bench\nagent_secret: s3cret\nhttp_port: " + std::to_string(free_port()) + "\n");
        // VARNOKE_BENCH_LOG_LEVEL: the agent's log level (info).
        const char* level = std::getenv("VARNOKE_BENCH_LOG_LEVEL");
        std::map<std::string, std::string> env{{"SSL_CERT_FILE", TestCa::instance().ca_cert_path()},
                                               {"LOG_FILTER_LEVEL", level && *level ? level : "info"}};
        // VARNOKE_IDLE_SYSTEM_CAS=1: the agent trusts the system's authorities as well, as a device
        // does (the test authority alone is one certificate; the system's bundle some 150).
        if (const char* system = std::getenv("VARNOKE_IDLE_SYSTEM_CAS"); system && std::string(system) == "1") {
            const auto bundle = dir.path() / "trusted.pem";
            std::ofstream out(bundle, std::ios::binary);
            for (const std::string& part : {std::string("/etc/ssl/certs/ca-certificates.crt"), TestCa::instance().ca_cert_path()})
                out << std::ifstream(part, std::ios::binary).rdbuf() << '\n';
            env["SSL_CERT_FILE"] = bundle.string();
        }
        // VARNOKE_IDLE_TOUCHED: every page of a file resident only once touched (no fault-around).
        if (const char* touched = std::getenv("VARNOKE_IDLE_TOUCHED"); touched && std::string(touched) == "1")
            env["LD_AUDIT"] = VARNOKE_PAGE_SPLIT_AUDIT;
        // VARNOKE_IDLE_KERNEL_CONFIG=FILE: FILE as the running kernel's build configuration, which
        // every authentication reads and sends, as on a device that has one in /boot.
        std::string mounts = "mount --bind \"$1\" /opt && mount --bind \"$2\" /run && ";
        if (const char* config = std::getenv("VARNOKE_IDLE_KERNEL_CONFIG"); config && *config) {
            struct utsname names {};
            ::uname(&names);
            std::filesystem::copy_file(config, boot.path() / (std::string("config-") + names.release));
            mounts += "mount --bind \"$3\" /boot && ";
        }
        agent = std::make_unique<ChildProcess>(
            "/usr/bin/unshare",
            std::vector<std::string>{"-m", "--propagation", "private", "sh", "-c", mounts + "exec \"$0\" start",
                                     VARNOKE_AGENT_TEST_EXE, device.path().string(), run.path().string(),
                                     boot.path().string()},
            ChildProcess::Options{dir.path(), env, {"DOCKER_HOST"}});
        return agent->wait_for_stderr("Starting fetching and sending program logs for any active program channels.",
                                      30s);
    }
};

struct Decoded {
    std::int64_t seq;
    std::int64_t created_ns;
};
std::optional<Decoded> decode(const std::string& frame) {
    try {
        auto entry = boost::json::parse(frame).as_object();
        auto inner = core::base64_decode(std::string(entry.at("payload").as_string()));
        if (!inner) return std::nullopt;
        auto obj = boost::json::parse(*inner).as_object();
        std::string body(obj.at("body").as_string());
        if (body.rfind("seq-", 0) != 0) return std::nullopt;
        return Decoded{std::stoll(body.substr(4)), obj.at("createdAt").as_int64()};
    } catch (...) {
        return std::nullopt;
    }
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

int rate(const RealEngine& engine, int lines_per_s, int seconds, int drain) {
    const int burst = std::max(1, lines_per_s / 10);
    const long total = static_cast<long>(lines_per_s) * seconds;
    Setup s(engine);
    // Waits for the agent to come online, then writes `burst` lines every 100 ms.
    const std::string script = "sleep 6; i=0; while [ $i -lt " + std::to_string(total) +
                               " ]; do j=0; while [ $j -lt " + std::to_string(burst) +
                               " ]; do i=$((i+1)); j=$((j+1)); echo seq-$i; done; sleep 0.1; done; "
                               "while true; do sleep 1 & wait $!; done";
    if (!s.add_program(script) || !s.start_agent()) {
        std::fprintf(stderr, "set-up failed\n%s\n", s.agent ? s.agent->err().c_str() : "");
        return 1;
    }
    auto pid = agent_pid();
    if (!pid) return 1;
    auto& ep = *s.endpoints[0];
    // Measure from the first frame on.
    if (!wait_until([&] { return ep.count() > 0; }, 60s)) {
        std::fprintf(stderr, "the channel got no line within 60 s\n");
        return 1;
    }
    const long ticks0 = cpu_ticks(*pid);
    const auto t0 = std::chrono::steady_clock::now();
    std::set<std::int64_t> seen;
    auto deadline = t0 + std::chrono::seconds(seconds + drain);
    while (std::chrono::steady_clock::now() < deadline && ep.count() < static_cast<std::size_t>(total))
        std::this_thread::sleep_for(100ms);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long ticks = cpu_ticks(*pid) - ticks0;
    const long rss = rss_kib(*pid);
    auto arrivals = ep.copy();

    std::vector<double> delays_ms;
    long duplicates = 0;
    std::int64_t first_at = arrivals.empty() ? 0 : arrivals.front().at_ns, last_at = first_at;
    for (const auto& a : arrivals) {
        auto d = decode(a.text);
        if (!d) continue;
        if (!seen.insert(d->seq).second) ++duplicates;
        delays_ms.push_back((a.at_ns - d->created_ns) / 1e6);
        last_at = a.at_ns;
    }
    std::int64_t prefix = 0;
    while (seen.count(prefix + 1)) ++prefix;
    const double span = (last_at - first_at) / 1e9;
    std::printf("engine %s, %d lines/s for %d s (%ld lines), window %.1f s\n",
                std::getenv("VARNOKE_TEST_ENGINE_KIND") ? std::getenv("VARNOKE_TEST_ENGINE_KIND") : "podman",
                lines_per_s, seconds, total, wall);
    std::printf("delivered %zu distinct, duplicated %ld, lost %ld (not delivered by the end of the window), "
                "complete prefix 1..%" PRId64 "\n",
                seen.size(), duplicates, total - static_cast<long>(seen.size()), prefix);
    std::printf("entries per second at the channel: %.1f\n", span > 0 ? (arrivals.size() - 1) / span : 0.0);
    std::printf("delay line time -> frame at the channel: p50 %.0f ms, p99 %.0f ms, max %.0f ms\n",
                percentile(delays_ms, 0.5), percentile(delays_ms, 0.99), percentile(delays_ms, 1.0));
    std::printf("agent CPU %.1f %% of one core over the window; RSS %ld KiB; threads %s\n",
                100.0 * ticks / sysconf(_SC_CLK_TCK) / wall, rss, status_field(*pid, "Threads").c_str());
    return 0;
}

// The highest "seq-N" the container has written so far, from the engine's own log.
std::int64_t written_so_far(net::docker::DockerClient& client, const std::string& name) {
    net::docker::LogsOptions o;
    o.follow = false;
    return block_on([&]() -> core::Task<std::int64_t> {
        std::int64_t top = 0;
        auto stream = co_await client.logs(name, o);
        if (!stream) co_return top;
        for (;;) {
            auto item = co_await stream->next();
            if (!item || !*item) break;
            const auto& text = item->value().bytes;
            const auto at = text.find(" seq-");
            if (at != std::string::npos) top = std::max<std::int64_t>(top, std::stoll(text.substr(at + 5)));
        }
        co_return top;
    }());
}

// Lines 1..written against what reached the channel: delivered, lost and duplicated.
void print_delivery(const char* what, StampingEndpoint& ep, std::int64_t written) {
    std::set<std::int64_t> seen;
    long duplicates = 0;
    for (const auto& a : ep.copy()) {
        auto d = decode(a.text);
        if (d && !seen.insert(d->seq).second) ++duplicates;
    }
    long delivered = 0;
    for (std::int64_t i = 1; i <= written; ++i) delivered += seen.count(i);
    std::printf("%s: written %" PRId64 ", delivered %ld, lost %" PRId64 ", duplicated %ld\n", what, written, delivered,
                written - delivered, duplicates);
}

// Waits until the channel holds every line up to `written`, or `limit` passes.
void wait_delivered(StampingEndpoint& ep, std::int64_t written, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::set<std::int64_t> seen;
        for (const auto& a : ep.copy())
            if (auto d = decode(a.text)) seen.insert(d->seq);
        std::int64_t prefix = 0;
        while (seen.count(prefix + 1)) ++prefix;
        if (prefix >= written) return;
        std::this_thread::sleep_for(500ms);  // decoding every frame is not free: look twice a second
    }
}

// Starts one program running `script` and the agent, and waits for the first line on its channel.
bool start_writing(Setup& s, const std::string& script) {
    if (!s.add_program(script) || !s.start_agent()) {
        std::fprintf(stderr, "set-up failed\n%s\n", s.agent ? s.agent->err().c_str() : "");
        return false;
    }
    if (!wait_until([&] { return s.endpoints[0]->count() > 0; }, 60s)) {
        std::fprintf(stderr, "the channel got no line within 60 s\n");
        return false;
    }
    return true;
}

// One program writing `lines_per_s` lines a second; its channel refuses connections for
// `outage_s` seconds (its open connection dropped), then takes them again.
int outage(const RealEngine& engine, int lines_per_s, int outage_s) {
    Setup s(engine);
    const int burst = std::max(1, lines_per_s / 10);
    const std::string script = "i=0; while true; do j=0; while [ $j -lt " + std::to_string(burst) +
                               " ]; do i=$((i+1)); j=$((j+1)); echo seq-$i; done; sleep 0.1 & wait $!; done";
    if (!start_writing(s, script)) return 1;
    auto& ep = *s.endpoints[0];
    std::this_thread::sleep_for(15s);
    ep.service->set_reject_status(503);
    ep.service->drop();
    std::this_thread::sleep_for(std::chrono::seconds(outage_s));
    ep.service->set_reject_status(0);
    std::this_thread::sleep_for(20s);
    const auto written = written_so_far(s.client, s.names[0]);
    wait_delivered(ep, written, 60s);
    std::printf("engine %s, %d lines/s, channel refused for %d s\n",
                std::getenv("VARNOKE_TEST_ENGINE_KIND") ? std::getenv("VARNOKE_TEST_ENGINE_KIND") : "podman",
                lines_per_s, outage_s);
    print_delivery("outage", ep, written);
    return 0;
}

// One program writing 10 lines a second (its count kept in a file of its container, so that it
// goes on across runs), stopped and started again through the engine `restarts` times.
int restarts(const RealEngine& engine, int count) {
    Setup s(engine);
    const std::string script = "i=$(cat /seq 2>/dev/null || echo 0); while true; do i=$((i+1)); echo seq-$i; "
                               "echo $i > /seq; sleep 0.1 & wait $!; done";
    if (!start_writing(s, script)) return 1;
    auto& ep = *s.endpoints[0];
    for (int r = 0; r < count; ++r) {
        std::this_thread::sleep_for(10s);
        (void)block_on(s.client.stop_container(s.names[0]));
        std::this_thread::sleep_for(2s);
        (void)block_on(s.client.start_container(s.names[0]));
    }
    std::this_thread::sleep_for(10s);
    const auto written = written_so_far(s.client, s.names[0]);
    wait_delivered(ep, written, 60s);
    std::printf("engine %s, 10 lines/s, restarted through the engine %d times\n",
                std::getenv("VARNOKE_TEST_ENGINE_KIND") ? std::getenv("VARNOKE_TEST_ENGINE_KIND") : "podman", count);
    print_delivery("restarts", ep, written);
    return 0;
}

// A burst of `lines` lines of `bytes` bytes, then quiet, over a channel whose peer reads
// `kb_per_s` KB a second (with a small receive buffer, as a slow uplink takes them), beside a second, quiet program whose channel must be pinged all along: the time until
// every line is there against what the uplink can carry, lost lines, reconnects and the longest
// gap between the other channel's pings.
int uplink(const RealEngine& engine, int lines, int bytes, int kb_per_s) {
    Setup s(engine);
    const std::string script = "pad=$(head -c " + std::to_string(std::max(1, bytes - 10)) +
                               " /dev/zero | tr '\\0' x); sleep 6; i=0; while [ $i -lt " + std::to_string(lines) +
                               " ]; do i=$((i+1)); echo \"seq-$i $pad\"; done; while true; do sleep 1 & wait $!; done";
    if (!s.add_program(script, 16 * 1024) || !s.add_program("while true; do sleep 1 & wait $!; done")) return 1;
    auto& ep = *s.endpoints[0];
    auto& other = *s.endpoints[1];
    ep.service->set_read_rate(static_cast<std::size_t>(kb_per_s) * 1000);
    if (!s.start_agent()) {
        std::fprintf(stderr, "set-up failed\n%s\n", s.agent ? s.agent->err().c_str() : "");
        return 1;
    }
    if (!wait_until([&] { return ep.count() > 0; }, 90s)) {
        std::fprintf(stderr, "the channel got no line within 90 s\n%s\n", s.agent->err().c_str());
        return 1;
    }
    const auto t0 = std::chrono::steady_clock::now();
    const auto deadline = t0 + std::chrono::seconds(30 + 4 * static_cast<long>(lines) * bytes / (kb_per_s * 1000));
    std::size_t pings = other.service->ping_count();
    auto last_ping = t0;
    std::chrono::steady_clock::duration longest_gap{};
    std::set<std::int64_t> seen;
    std::size_t decoded = 0, wire_bytes = 0;
    auto done_at = t0;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        const auto now = std::chrono::steady_clock::now();
        if (const auto p = other.service->ping_count(); p != pings) {
            pings = p;
            last_ping = now;
        }
        longest_gap = std::max(longest_gap, now - last_ping);
        const auto arrivals = ep.copy();
        for (; decoded < arrivals.size(); ++decoded) {
            wire_bytes += arrivals[decoded].text.size();
            if (auto d = decode(arrivals[decoded].text)) seen.insert(d->seq);
        }
        done_at = now;
        if (static_cast<int>(seen.size()) >= lines) break;
    }
    const double took = std::chrono::duration<double>(done_at - t0).count();
    std::printf("engine %s, a burst of %d lines of %d bytes, the channel read at %d KB/s\n",
                std::getenv("VARNOKE_TEST_ENGINE_KIND") ? std::getenv("VARNOKE_TEST_ENGINE_KIND") : "podman", lines,
                bytes, kb_per_s);
    std::printf("every line delivered after %.1f s (the frames are %.1f MB: %.1f s at %d KB/s)\n", took,
                wire_bytes / 1e6, wire_bytes / (kb_per_s * 1000.0), kb_per_s);
    std::printf("lost %ld, reconnects %zu\n", static_cast<long>(lines) - static_cast<long>(seen.size()),
                ep.service->connection_count() - 1);
    std::printf("the other program's channel: %zu pings, longest gap %.1f s, reconnects %zu\n",
                other.service->ping_count(), std::chrono::duration<double>(longest_gap).count(),
                other.service->connection_count() - 1);
    // VARNOKE_BENCH_AGENT_LOG=FILE: the agent's log goes there.
    if (const char* file = std::getenv("VARNOKE_BENCH_AGENT_LOG"); file && *file) std::ofstream(file) << s.agent->err();
    return 0;
}

// The agent at rest: `programs` quiet programs (each with its log channel), 10 s to settle, then
// `seconds` measured; then, when `growth_minutes` > 0, its RSS that much later.
int idle(const RealEngine& engine, int seconds, int programs, int growth_minutes) {
    Setup s(engine);
    for (int i = 0; i < programs; ++i)
        if (!s.add_program("while true; do sleep 1 & wait $!; done")) return 1;
    if (!s.start_agent()) {
        std::fprintf(stderr, "set-up failed\n%s\n", s.agent->err().c_str());
        return 1;
    }
    auto pid = agent_pid();
    if (!pid) return 1;
    std::this_thread::sleep_for(10s);  // channels open, tailers following
    std::size_t open = 0;
    for (auto& e : s.endpoints) open += e->service->connection_count();
    const long rss0 = rss_kib(*pid);
    clear_referenced(*pid);
    const long ticks0 = cpu_ticks(*pid);
    const long child_ticks0 = cpu_ticks(*pid, true);
    const long switches0 = context_switches(*pid);
    const auto t0 = std::chrono::steady_clock::now();
    long rss_max = rss0;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(seconds)) {
        std::this_thread::sleep_for(1s);
        rss_max = std::max(rss_max, rss_kib(*pid));
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long ticks = cpu_ticks(*pid) - ticks0;
    const long child_ticks = cpu_ticks(*pid, true) - child_ticks0;
    const long switches = context_switches(*pid) - switches0;
    const long rss1 = rss_kib(*pid);
    std::printf("idle: %d programs, %zu open log channels, %ld threads\n", programs, open,
                std::stol(status_field(*pid, "Threads")));
    std::printf("agent CPU %.2f %% of one core, %.1f context switches/s (all threads) over %.0f s\n",
                100.0 * ticks / sysconf(_SC_CLK_TCK) / wall, switches / wall, wall);
    std::printf("its children (uname) CPU %.2f %% of one core, not counted above\n",
                100.0 * child_ticks / sysconf(_SC_CLK_TCK) / wall);
    std::printf("RSS %ld KiB at the start, %ld KiB at the end, %ld KiB at most; PSS %ld KiB, anonymous %ld KiB\n",
                rss0, rss1, rss_max, rollup_kib(*pid, "Pss"), rollup_kib(*pid, "Anonymous"));
    print_smaps(*pid, std::getenv("VARNOKE_IDLE_MAPPINGS") ? std::atoi(std::getenv("VARNOKE_IDLE_MAPPINGS")) : 5);
    if (growth_minutes > 0) {
        const long anonymous1 = rollup_kib(*pid, "Anonymous");
        for (int minute = 1; minute <= growth_minutes; ++minute) {
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::minutes(1));
            std::printf("  minute %2d: RSS %+ld KiB, anonymous %+ld KiB\n", minute, rss_kib(*pid) - rss1,
                        rollup_kib(*pid, "Anonymous") - anonymous1);
        }
        const long rss2 = rss_kib(*pid);
        std::printf("RSS growth over %d more minutes: %+ld KiB (%ld KiB), anonymous %ld KiB\n", growth_minutes,
                    rss2 - rss1, rss2, rollup_kib(*pid, "Anonymous"));
    }
    return 0;
}

// The supervisor alone, online with a running logs task: what its 5 ms ticker costs.
int supervisor(int seconds) {
    auto mode = core::make_guarded(parts::cc::ConnectionMode::Online);
    auto flag = core::make_guarded(true);
    parts::cc::SupervisorSettings settings;
    settings.logs_task = [](parts::cc::ShutdownReceiver shutdown) -> core::Task<void> {
        while (co_await shutdown.watch.changed()) {
        }
    };
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    boost::asio::co_spawn(io, parts::cc::send_program_logs(mode, flag, settings), boost::asio::detached);
    // THREADS: worker threads of the loop (the agent's runtime uses at most 2).
    const int threads = std::getenv("THREADS") ? std::max(1, std::atoi(std::getenv("THREADS"))) : 2;
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    std::this_thread::sleep_for(1s);
    const long ticks0 = cpu_ticks(::getpid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long ticks = cpu_ticks(::getpid()) - ticks0;
    std::printf("supervisor alone, online, %d worker threads: CPU %.2f %% of one core over %d s\n", threads,
                100.0 * ticks / sysconf(_SC_CLK_TCK) / seconds, seconds);
    io.stop();
    for (auto& t : pool) t.join();
    std::fflush(stdout);
    ::_exit(0);  // the supervisor never ends
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "supervisor") return supervisor(std::atoi(argv[2]));
    const auto& found = find_real_engine();
    if (!found.engine) {
        std::fprintf(stderr, "%s\n", found.reason.c_str());
        return 2;
    }
    TestCa::instance().trust_in_process();
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "rate" && argc == 5) return rate(*found.engine, std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    if (mode == "idle" && argc >= 3 && argc <= 5)
        return idle(*found.engine, std::atoi(argv[2]), argc > 3 ? std::atoi(argv[3]) : 10, argc > 4 ? std::atoi(argv[4]) : 0);
    if (mode == "outage" && argc == 4) return outage(*found.engine, std::atoi(argv[2]), std::atoi(argv[3]));
    if (mode == "restarts" && argc == 3) return restarts(*found.engine, std::atoi(argv[2]));
    if (mode == "uplink" && argc == 5)
        return uplink(*found.engine, std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    std::fprintf(stderr,
                 "usage: %s rate LINES_PER_S SECONDS DRAIN_S | idle SECONDS [PROGRAMS [GROWTH_MINUTES]] | outage "
                 "LINES_PER_S SECONDS | restarts N | uplink LINES BYTES KB_PER_S\n",
                 argv[0]);
    return 2;
}
