#include "web_server/web_server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/loops.hpp"
#include "core/task.hpp"
#include "core/text.hpp"
#include "web_server/apps.hpp"
#include "web_server/build_dir.hpp"
#include "web_server/protocols.hpp"

namespace tamberg::web_server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

constexpr std::string_view target = "tamberg::web_server";
constexpr auto token = asio::as_tuple(asio::use_awaitable);

std::string endpoint_text(const tcp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// The page as text. The embedded bytes never change, so the conversion is done once.
const std::optional<std::string>& index_text() {
    static const std::optional<std::string> text = []() -> std::optional<std::string> {
        const auto* file = find_build_file("index.html");
        if (!file) return std::nullopt;
        return core::text::lossy_utf8({reinterpret_cast<const char*>(file->data), file->size});
    }();
    return text;
}

// Errors of one incoming connection, or a shortage that passes; the listener itself is fine.
bool accept_error_passes(const error_code& ec) {
    switch (ec.value()) {
        case ECONNABORTED: case ECONNRESET: case EPROTO: case EPERM: case ETIMEDOUT:
        case EHOSTUNREACH: case ENETUNREACH: case ENOPROTOOPT: case EINTR:
        case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
            return ec.category() == boost::system::system_category();
        default:
            return false;
    }
}

bool is_resource_shortage(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory;
}

// The open connections, for making room at the cap. Each entry holds a duplicate of its socket's
// descriptor, so that the server can shut a connection down (which ends its pending reads)
// without racing the connection's own close, after which the original descriptor may be reused.
class ConnectionTable {
public:
    struct Entry {
        int fd = -1;  // the duplicate, closed when the entry goes
        std::atomic<std::int64_t> last_answer{0};  // steady-clock ticks: accepted, or last answered
        std::atomic<int> busy{0};                   // requests being handled
        bool evicted = false;                       // under the table's lock
        void answered() { last_answer = std::chrono::steady_clock::now().time_since_epoch().count(); }
    };

    // Registers a connection; nothing when its descriptor cannot be duplicated.
    std::shared_ptr<Entry> add(int socket_fd) {
        int fd = ::fcntl(socket_fd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return nullptr;
        auto entry = std::make_shared<Entry>();
        entry->fd = fd;
        entry->answered();
        std::lock_guard lock(mutex_);
        entries_.push_back(entry);
        return entry;
    }

    void remove(const std::shared_ptr<Entry>& entry) {
        std::lock_guard lock(mutex_);
        std::erase(entries_, entry);
        ::close(entry->fd);
    }

    // Connections not yet shut down for room.
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return !e->evicted; }));
    }

    // Shuts down the connection idle the longest, other than `keep`; false when every other one
    // is handling a request.
    bool evict_longest_idle(const Entry* keep) {
        std::lock_guard lock(mutex_);
        Entry* oldest = nullptr;
        for (const auto& e : entries_) {
            if (e.get() == keep || e->evicted || e->busy.load() > 0) continue;
            if (!oldest || e->last_answer.load() < oldest->last_answer.load()) oldest = e.get();
        }
        if (!oldest) return false;
        ::shutdown(oldest->fd, SHUT_RDWR);
        oldest->evicted = true;
        return true;
    }

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;
};

// Reads until the bytes either are the HTTP/2 preface or cannot become it. The first byte may
// take the idle time; the rest of the request head has the head's bound.
core::Task<void> serve_connection(std::shared_ptr<WebServer> self, tcp::socket socket,
                                  std::shared_ptr<ConnectionTable::Entry> entry) {
    using namespace asio::experimental::awaitable_operators;
    std::string preread;
    std::array<char, 4096> buf;
    asio::steady_timer timer(socket.get_executor());
    timer.expires_after(self->limits.idle_timeout);
    std::chrono::steady_clock::time_point first_byte{};
    while (preread.size() < http2_preface.size() && http2_preface.starts_with(preread)) {
        auto result = co_await (socket.async_read_some(asio::buffer(buf), token) || timer.async_wait(token));
        if (result.index() != 0) co_return;  // silent client
        auto [ec, n] = std::get<0>(result);
        if (ec) co_return;
        if (preread.empty()) {
            first_byte = std::chrono::steady_clock::now();
            timer.expires_at(first_byte + self->limits.request_head_timeout);
        }
        preread.append(buf.data(), n);
    }
    RequestHandler handler;
    handler.at_once = [self, entry](const Request& request) {
        ++entry->busy;
        auto response = WebServer::answer_at_once(*self, request);
        if (response) entry->answered();
        --entry->busy;
        return response;
    };
    handler.later = [self, entry](Request request) -> core::Task<Response> {
        ++entry->busy;
        auto response = co_await WebServer::handle_request(self, std::move(request));
        entry->answered();
        --entry->busy;
        co_return response;
    };
    if (!std::string_view(preread).starts_with(http2_preface)) {
        co_await serve_http1(std::move(socket), std::move(preread), std::move(handler), self->limits);
        co_return;
    }
    // The HTTP/2 connection's state and every coroutine it starts run on the socket's executor,
    // which must run one handler at a time. A loop that one thread runs does: the socket stays
    // there, and each read resumes the connection with no strand queue on the way. On an
    // io_context that several threads run, the socket moves onto this task's strand.
    if (core::single_threaded(socket.get_executor())) {
        co_await serve_http2(std::move(socket), std::move(preread), std::move(handler), self->limits, first_byte);
        co_return;
    }
    tcp::socket stranded(co_await asio::this_coro::executor);
    {
        error_code ec;
        const auto protocol = socket.local_endpoint(ec).protocol();
        if (ec) co_return;
        stranded.assign(protocol, socket.release(ec), ec);
        if (ec) co_return;
    }
    co_await serve_http2(std::move(stranded), std::move(preread), std::move(handler), self->limits, first_byte);
}

// The connection's place in the table is given up however the connection ends.
core::Task<void> serve_and_remove(std::shared_ptr<WebServer> self, tcp::socket socket,
                                  std::shared_ptr<ConnectionTable> table, std::shared_ptr<ConnectionTable::Entry> entry) {
    struct Remove {
        std::shared_ptr<ConnectionTable> table;
        std::shared_ptr<ConnectionTable::Entry> entry;
        ~Remove() { table->remove(entry); }
    } remove{table, entry};
    co_await serve_connection(std::move(self), std::move(socket), std::move(entry));
}

}  // namespace

namespace {
constexpr std::string_view offline = R"({"state":"offline"})";
constexpr std::string_view online = R"({"state":"online"})";

Response state_answer(parts::cc::ConnectionMode mode) {
    return Response::borrowed(200, mode == parts::cc::ConnectionMode::Autonomous ? offline : online);
}
}  // namespace

std::optional<Response> WebServer::answer_at_once(const WebServer& self, const Request& request) {
    const std::string_view path = path_of_target(request.target);
    if (path == "/state") {
        // A read: the mode's watchers (the link loops) are not woken by it.
        if (auto mode = self.mode->try_get()) return state_answer(*mode);
        return std::nullopt;
    }
    if (path == "/apps") return std::nullopt;
    if (path == "/") {
        const auto& text = index_text();
        if (!text) {
            core::log::error(target, "Error reading index.html");
            return Response::borrowed(500, "Internal Server Error");
        }
        return Response::borrowed(200, *text);
    }
    const auto wanted = path.starts_with('/') ? path.substr(1) : path;
    if (const auto* file = find_build_file(wanted))
        return Response::borrowed(200, {reinterpret_cast<const char*>(file->data), file->size}, content_type_for(path));
    core::log::error(target, "File not found: {}", path);
    return Response::borrowed(404, "Not Found");
}

std::shared_ptr<core::Channel<char>> make_apps_turns(std::size_t count) {
    auto turns = core::Channel<char>::create(count);
    for (std::size_t i = 0; i < count; ++i) (void)turns->try_send(0);
    return turns;
}

namespace {
// The app list, fetched in a turn: a LAN client cannot keep more than a few engine requests (and
// their descriptors) open, however many "/apps" it asks for.
core::Task<core::Result<std::string>> apps_in_turn(const WebServer& self) {
    auto [status, turn] = co_await self.apps_turns->receive_for(self.apps_turn_timeout);
    if (status != core::ReceiveStatus::Item)
        co_return core::make_error("No turn for the app list within {}s: the engine is busy with other requests",
                                   std::chrono::duration_cast<std::chrono::seconds>(self.apps_turn_timeout).count());
    struct GiveBack {
        core::Channel<char>& turns;
        ~GiveBack() { (void)turns.try_send(0); }
    } give_back{*self.apps_turns};
    co_return co_await get_visible_apps_json();
}
}  // namespace

core::Task<Response> WebServer::handle_request(std::shared_ptr<WebServer> self, Request request) {
    if (auto answer = answer_at_once(*self, request)) co_return std::move(*answer);
    const std::string_view path = path_of_target(request.target);
    if (path == "/state") co_return state_answer(co_await self->mode->get());
    auto apps = co_await apps_in_turn(*self);
    if (apps) co_return Response::owned(200, std::move(*apps), "application/json");
    core::log::error(target, "{}", apps.error().message);
    co_return Response::borrowed(500, "Failed to fetch app info");
}

namespace {

core::Task<void> accept_connections(std::shared_ptr<WebServer> self, tcp::acceptor& acceptor,
                                    core::TaskGroup& connections) {
    auto table = std::make_shared<ConnectionTable>();
    const auto here = co_await asio::this_coro::executor;
    for (;;) {
        // The connection lives on one loop of the runtime, its socket and its task alike.
        const auto loop = core::next_loop(here);
        auto [aec, socket] = co_await acceptor.async_accept(loop, token);
        if (aec) {
            if (!accept_error_passes(aec)) {
                core::log::error(target, "Web server error: {}", aec.message());
                co_return;
            }
            // Out of descriptors or memory: give the open connections time to finish.
            if (is_resource_shortage(aec)) co_await core::sleep(std::chrono::seconds(1));
            continue;
        }
        auto entry = table->add(socket.native_handle());
        if (!entry) {
            co_await core::sleep(std::chrono::milliseconds(100));  // out of descriptors, as above
            continue;
        }
        // At the cap, the connection idle the longest makes room; when every one is handling a
        // request, the new one is turned away.
        if (table->size() > self->max_connections && !table->evict_longest_idle(entry.get())) {
            table->remove(entry);
            continue;
        }
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        connections.spawn(loop, "web connection", serve_and_remove(self, std::move(socket), table, entry),
                          core::TaskEnd::Expected);
    }
}

}  // namespace

core::Task<void> WebServer::start(std::shared_ptr<WebServer> self) {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex);
    error_code ec;
    acceptor.open(self->addr.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(self->addr, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        core::log::error(target, "error binding to {}: {}", endpoint_text(self->addr), ec.message());
        co_return;
    }

    // The open connections, each a task on a strand of the agent's runtime, end before the server
    // does, however it ends: each is cancelled and awaited.
    core::TaskGroup connections(ex);
    auto accepting = accept_connections(self, acceptor, connections);
    co_await connections.stop_after(std::move(accepting));
}

}  // namespace tamberg::web_server
