#include "support/real_engine.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include <boost/json.hpp>
#include <fmt/format.h>

namespace tamberg::testing {
namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// One exchange on the engine's socket, blocking: the whole answer, or why there is none. The
// limit on each read and write only keeps a socket that nobody serves from hanging the test; an
// engine on a loaded machine (a build on the same cores, other tests' pulls) can take several
// seconds to answer.
struct Exchange {
    std::string answer;
    std::optional<std::string> problem;
};
constexpr int exchange_limit_s = 30;
Exchange exchange(const std::string& socket_path, const std::string& request, std::string_view what) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof(addr.sun_path)) return {{}, "the socket path is too long"};
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {{}, fmt::format("socket: {}", std::strerror(errno))};
    timeval tv{exchange_limit_s, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    Exchange r;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        r.problem = fmt::format("cannot connect to {}: {}", socket_path, std::strerror(errno));
    } else if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        r.problem = fmt::format("cannot write to {}: {}", socket_path, std::strerror(errno));
    } else {
        char buf[8192];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) r.answer.append(buf, static_cast<std::size_t>(n));
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            r.problem = fmt::format("the engine at {} did not answer {} within {} s", socket_path, what, exchange_limit_s);
        else if (n < 0)
            r.problem = fmt::format("cannot read from {}: {}", socket_path, std::strerror(errno));
    }
    ::close(fd);
    return r;
}

// A GET /_ping: nothing but an "OK" counts as up.
std::optional<std::string> ping(const std::string& socket_path) {
    auto r = exchange(socket_path, "GET /_ping HTTP/1.1\r\nHost: docker\r\nConnection: close\r\n\r\n", "its ping");
    if (r.problem) return r.problem;
    if (r.answer.rfind("HTTP/1.1 200", 0) != 0)
        return fmt::format("the engine at {} did not answer its ping: {:?}", socket_path, r.answer.substr(0, 80));
    return std::nullopt;
}

RealEngineLookup lookup() {
    RealEngineLookup r;
    auto socket = env("VARNOKE_TEST_ENGINE_SOCK");
    if (!socket) {
        r.reason = "no real engine: VARNOKE_TEST_ENGINE_SOCK is not set (scripts/test.sh starts one with scripts/engine.sh)";
        return r;
    }
    RealEngine e;
    e.socket = *socket;
    const std::pair<const char*, std::string*> fields[] = {
        {"VARNOKE_TEST_REGISTRY_OPEN", &e.registry_open}, {"VARNOKE_TEST_REGISTRY_AUTH", &e.registry_auth},
        {"VARNOKE_TEST_REGISTRY_USER", &e.registry_user}, {"VARNOKE_TEST_REGISTRY_PASS", &e.registry_pass},
        {"VARNOKE_TEST_IMAGE", &e.image},                 {"VARNOKE_TEST_BIND_DIR", &e.bind_dir},
        {"VARNOKE_TEST_APP_IMAGE", &e.app_image},
    };
    for (const auto& [name, out] : fields) {
        auto v = env(name);
        if (!v) {
            r.reason = fmt::format("no real engine: {} is not set", name);
            return r;
        }
        *out = *v;
    }
    if (auto problem = ping(e.socket)) {
        r.reason = "no real engine: " + *problem;
        return r;
    }
    r.engine = std::move(e);
    return r;
}

}  // namespace

const RealEngineLookup& find_real_engine() {
    static const RealEngineLookup found = lookup();
    return found;
}

std::string unique_container_name(std::string_view prefix) {
    static std::atomic<unsigned> counter{0};
    static const unsigned salt = std::random_device{}();
    return fmt::format("{}-{}-{:08x}-{}", prefix, ::getpid(), salt, counter++);
}

namespace {

// One request on the engine's socket, HTTP/1.0 so that the engine answers without chunks and
// closes; the status and body. A request that gets no answer is status 0, and says why on
// standard error, which a failing test's output shows.
std::pair<int, std::string> engine_request(const std::string& socket_path, const std::string& method, const std::string& path) {
    const std::string what = method + " " + path;
    auto r = exchange(socket_path, method + " /v1.43" + path + " HTTP/1.0\r\nHost: docker\r\n\r\n", what);
    const auto head_end = r.answer.find("\r\n\r\n");
    const auto sp = r.answer.find(' ');
    if (head_end == std::string::npos || sp == std::string::npos) {
        std::fprintf(stderr, "engine %s: %s\n", what.c_str(), r.problem.value_or("an answer without a whole head").c_str());
        return {0, ""};
    }
    return {std::atoi(r.answer.c_str() + sp + 1), r.answer.substr(head_end + 4)};
}

}  // namespace

boost::json::value engine_get_json(const std::string& socket, const std::string& path) {
    auto [status, body] = engine_request(socket, "GET", path);
    if (status != 200) {
        // A 404 is the answer many tests expect (a container that is gone); anything else is told.
        if (status != 404 && status != 0)
            std::fprintf(stderr, "engine GET %s: status %d: %.300s\n", path.c_str(), status, body.c_str());
        return nullptr;
    }
    boost::system::error_code ec;
    auto v = boost::json::parse(body, ec);
    if (ec) std::fprintf(stderr, "engine GET %s: the body is not JSON: %.300s\n", path.c_str(), body.c_str());
    return ec ? boost::json::value(nullptr) : v;
}

RealEngineContainerCleanup::~RealEngineContainerCleanup() {
    for (const auto& name : names) (void)engine_request(socket, "DELETE", "/containers/" + name + "?force=true");
}

}  // namespace tamberg::testing
