// The tunnel benchmark: the test build of the agent against the fake cloud and the broker
// stand-in on loopback, forwarding requests to a local server. Prints the added latency of the
// tunnel (p50/p99 over sequential requests, against the same requests made directly), the
// throughput at 64 requests in flight (against 64 direct connections), for small answers and for a
// target that answers after 20 ms, and the agent's peak RSS while it wraps 10 MiB answers and its
// RSS 10 s later. With PROFILE_DIR set, perf records the agent and this process (the broker
// stand-in) during the small-answer throughput run. Run through bench/tunnel.sh.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "net/http/http_client.hpp"
#include "support/child_process.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_pulsar_broker.hpp"
#include "support/free_port.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

using namespace tamberg;
using namespace tamberg::testing;
using clk = std::chrono::steady_clock;

namespace {

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

// Published frames, by request id, with the time each arrived.
struct Arrivals {
    std::mutex m;
    std::condition_variable cv;
    std::map<std::string, clk::time_point> at;
    std::size_t bytes = 0;

    void add(const std::string& frame) {
        auto now = clk::now();
        auto id = producer_frame_context(frame);
        std::lock_guard l(m);
        at[id] = now;
        bytes += frame.size();
        cv.notify_all();
    }
    bool wait(const std::string& id, std::chrono::seconds t = std::chrono::seconds(30)) {
        std::unique_lock l(m);
        return cv.wait_for(l, t, [&] { return at.count(id) > 0; });
    }
    std::size_t count() {
        std::lock_guard l(m);
        return at.size();
    }
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

// Runs `n` GETs of `url` directly with one client, `concurrency` at a time; latencies in ms.
std::vector<double> direct(const std::string& url, int n, int concurrency, double* seconds) {
    boost::asio::io_context io;
    auto client = net::http::HttpClient::create();
    std::vector<double> lat;
    std::mutex m;
    std::atomic<int> next{0};
    int running = concurrency;
    auto start = clk::now();
    for (int w = 0; w < concurrency; ++w) {
        boost::asio::co_spawn(io, [&]() -> core::Task<void> {
            // The client's kept-alive connection may still have a wait queued when the last
            // request is done (the peer keeps it open), so the loop is stopped, not run dry.
            struct Done {
                boost::asio::io_context& io;
                int& running;
                ~Done() {
                    if (--running == 0) io.stop();
                }
            } done{io, running};
            while (next++ < n) {
                auto t0 = clk::now();
                net::http::Request r;
                r.url = url;
                auto res = co_await client->send(r);
                if (!res || res->status != 200) std::fprintf(stderr, "direct request failed\n");
                std::lock_guard l(m);
                lat.push_back(std::chrono::duration<double, std::milli>(clk::now() - t0).count());
            }
        }, boost::asio::detached);
    }
    io.run();
    *seconds = std::chrono::duration<double>(clk::now() - start).count();
    return lat;
}

long peak_rss_kib(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

long rss_kib(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// CPU seconds (user + system) of each thread of a process, by thread id.
std::map<int, double> thread_cpu(int pid) {
    std::map<int, double> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream f(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::atof(field.c_str());
            if (i == 15) stime = std::atof(field.c_str());
        }
        out[std::atoi(entry.path().filename().c_str())] = (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return out;
}

// What each process's threads spent between two samples: the total and the busiest threads, as
// shares of the wall time (1.00 = one core all the time).
std::string cpu_between(const std::map<int, double>& before, const std::map<int, double>& after, double wall) {
    std::vector<double> spent;
    double total = 0;
    for (const auto& [tid, secs] : after) {
        auto it = before.find(tid);
        const double d = secs - (it == before.end() ? 0.0 : it->second);
        spent.push_back(d);
        total += d;
    }
    std::sort(spent.rbegin(), spent.rend());
    std::string out = fmt::format("{:.2f} cores (busiest threads", total / wall);
    for (std::size_t i = 0; i < std::min<std::size_t>(3, spent.size()); ++i) out += fmt::format(" {:.2f}", spent[i] / wall);
    return out + ")";
}

// `perf record` of one process until stop(); nothing when PROFILE_DIR is not set.
struct Profile {
    std::vector<pid_t> recorders;
    void start(const std::string& dir, const std::vector<std::pair<std::string, int>>& targets) {
        for (const auto& [name, pid] : targets) {
            const std::string out = dir + "/" + name + ".perf.data", p = std::to_string(pid);
            pid_t child = fork();
            if (child == 0) {
                // PROFILE_CALL_GRAPH=dwarf gives call chains through code built without frame
                // pointers (at a lower rate: each sample copies part of the stack).
                const bool dwarf = std::string(std::getenv("PROFILE_CALL_GRAPH") ? std::getenv("PROFILE_CALL_GRAPH") : "") == "dwarf";
                execlp("perf", "perf", "record", "-q", "-F", dwarf ? "499" : "1999", "--call-graph",
                       dwarf ? "dwarf,32768" : "fp", "-p", p.c_str(), "-o", out.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
            recorders.push_back(child);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // perf attaches
    }
    void stop() {
        for (auto pid : recorders) kill(pid, SIGINT);
        for (auto pid : recorders) waitpid(pid, nullptr, 0);
        recorders.clear();
    }
};

}  // namespace

int main() {
    const int sequential = env_int("SEQUENTIAL", 1000);
    const int concurrent = env_int("CONCURRENT", 2000);
    const int large = env_int("LARGE", 20);
    const auto& ca = TestCa::instance();
    ca.trust_in_process();

    FakeCloud cloud(FakeCloud::Options{true, 18443});
    cloud.on("POST", "/agent/authenticate",
             authentication_reply("persistent/varnoke/bench", "cc"));
    cloud.on("GET", "/agent/authenticated/web-socket-channels", Reply{200, R"({"channels":[]})"});
    cloud.on("GET", "/agent/authenticated/programs", Reply{200, R"({"programs":[]})"});
    Arrivals arrivals;
    FakePulsarBroker broker(FakePulsarBrokerOptions{.port = 18444,
                                                    .agent_id = "bench",
                                                    .consumer_token = "c",
                                                    .producer_token = "p",
                                                    .accept_link = true,
                                                    .keep_frames = false,
                                                    .on_published = [&](const std::string& f) { arrivals.add(f); }});
    FakeCloud target(FakeCloud::Options{.tls = false});
    target.on("GET", "/small", Reply{200, "{\"ok\":true}", {}, "application/json"});
    target.on("GET", "/slow", Reply{200, "{\"ok\":true}", {}, "application/json", std::chrono::milliseconds(20)});
    target.on("GET", "/1m", Reply{200, std::string(1 << 20, 'm'), {}, "application/octet-stream"});
    target.on("GET", "/10m", Reply{200, std::string(10 << 20, 't'), {}, "application/octet-stream"});

    TempDir dir;
    dir.write("config/default.yml", "agent_id: bench\nagent_secret: s\nhttp_port: " + std::to_string(free_port()) + "\n");
    std::map<std::string, std::string> env{{"SSL_CERT_FILE", ca.ca_cert_path()}, {"LOG_FILTER_LEVEL", "info"}};
    if (const char* t = std::getenv("AGENT_GLIBC_TUNABLES")) env["GLIBC_TUNABLES"] = t;  // allocator experiments
    ChildProcess agent(VARNOKE_AGENT_TEST_EXE, {"start"}, {dir.path(), env, {}});
    if (!agent.wait_for_stderr("Lumarel tunnel connected", std::chrono::seconds(30))) {
        std::fprintf(stderr, "the agent did not connect the tunnel:\n%s\n", agent.err().c_str());
        return 1;
    }
    const int pid = agent.pid();
    const long idle = rss_kib(pid);
    int seq = 0;
    auto ask = [&](const std::string& path) {
        auto id = "b" + std::to_string(++seq);
        broker.deliver(id, tunnel_request_json(id, target.base_url(), "GET", path));
        return id;
    };
    // Round trips through the tunnel, one at a time; latencies in ms.
    auto tunnel_sequential = [&](const std::string& path, int n) {
        std::vector<double> lat;
        for (int i = 0; i < n; ++i) {
            auto t0 = clk::now();
            auto id = ask(path);
            if (!arrivals.wait(id)) {
                std::fprintf(stderr, "no answer for %s\n", id.c_str());
                std::exit(1);
            }
            std::lock_guard l(arrivals.m);
            lat.push_back(std::chrono::duration<double, std::milli>(arrivals.at[id] - t0).count());
        }
        return lat;
    };

    // Warm both paths up.
    tunnel_sequential("/small", 50);
    double ignored;
    direct(target.base_url() + "/small", 50, 1, &ignored);

    std::printf("%-8s %10s %10s %10s %10s %12s %12s\n", "answer", "direct p50", "tunnel p50", "added p50", "added p99",
                "n", "(ms)");
    for (auto [path, n] : {std::pair{std::string("/small"), sequential}, std::pair{std::string("/1m"), sequential / 10},
                           std::pair{std::string("/10m"), large}}) {
        double secs;
        auto d = direct(target.base_url() + path, n, 1, &secs);
        auto t = tunnel_sequential(path, n);
        // Added latency per percentile: the tunnel's percentile minus the direct one.
        std::printf("%-8s %10.3f %10.3f %10.3f %10.3f %12d\n", path.c_str(), percentile(d, 0.5), percentile(t, 0.5),
                    percentile(t, 0.5) - percentile(d, 0.5), percentile(t, 0.99) - percentile(d, 0.99), n);
    }

    // Throughput with 64 requests in flight.
    const char* profile_dir = std::getenv("PROFILE_DIR");
    auto throughput = [&](const std::string& path, int n, bool profile) {
        double direct_secs;
        direct(target.base_url() + path, n, 64, &direct_secs);
        Profile perf;
        if (profile && profile_dir) perf.start(profile_dir, {{"agent", pid}, {"broker", static_cast<int>(getpid())}});
        const auto before = arrivals.count();
        const auto agent_cpu = thread_cpu(pid), own_cpu = thread_cpu(static_cast<int>(getpid()));
        auto t0 = clk::now();
        int sent = 0;
        for (; sent < 64; ++sent) ask(path);
        for (;;) {
            std::unique_lock l(arrivals.m);
            auto done = arrivals.at.size() - before;
            if (done >= static_cast<std::size_t>(n)) break;
            // Keep 64 in flight.
            while (sent < n && static_cast<std::size_t>(sent) - done < 64) {
                l.unlock();
                ask(path);
                ++sent;
                l.lock();
                done = arrivals.at.size() - before;
            }
            arrivals.cv.wait_for(l, std::chrono::milliseconds(50));
        }
        double tunnel_secs = std::chrono::duration<double>(clk::now() - t0).count();
        const auto agent_after = thread_cpu(pid), own_after = thread_cpu(static_cast<int>(getpid()));
        perf.stop();
        std::printf("throughput, 64 in flight, %d %s requests: direct %.0f req/s, tunnel %.0f req/s (%.2f x direct)\n",
                    n, path.c_str(), n / direct_secs, n / tunnel_secs, direct_secs / tunnel_secs);
        // The broker stand-in and the target run on threads of this process: none of them may be
        // near a whole core, or the figure measures the stand-in.
        std::printf("  CPU during the tunnel run: agent %s; broker and target %s\n",
                    cpu_between(agent_cpu, agent_after, tunnel_secs).c_str(),
                    cpu_between(own_cpu, own_after, tunnel_secs).c_str());
    };
    std::printf("\n");
    throughput("/small", concurrent, true);
    throughput("/slow", concurrent, false);

    // Peak memory: VmHWM is the agent's peak over the whole run, whose largest answers are the
    // 10 MiB ones; the idle figure is taken once the tunnel is connected, before any request.
    {
        tunnel_sequential("/10m", 3);
        const long peak = peak_rss_kib(pid);
        const double frame_mib = (4.0 * ((4.0 * ((10 << 20) + 2) / 3 + 90 + 2) / 3)) / 1048576.0;
        std::printf("\nagent RSS idle: %.1f MiB, peak over the run: %.1f MiB, peak above idle: %.1f MiB; "
                    "frame of a 10 MiB answer: %.1f MiB; peak / frame = %.2f, (peak - idle) / frame = %.2f\n",
                    idle / 1024.0, peak / 1024.0, (peak - idle) / 1024.0, frame_mib, peak / 1024.0 / frame_mib,
                    (peak - idle) / 1024.0 / frame_mib);
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const long after = rss_kib(pid);
        std::printf("agent RSS 10 s after the last 10 MiB answer: %.1f MiB, %.1f MiB above idle\n", after / 1024.0,
                    (after - idle) / 1024.0);
    }
    return 0;
}
