// libcurl's multi-socket interface on the Asio loop: curl tells us which sockets to watch and when
// to wake it; a strand serialises every curl call. Redirects are followed here, not by curl, so
// that methods, bodies and credentials are handled the way HTTP clients are expected to.
#include "net/http/http_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>

#include "core/log.hpp"
#include "core/strand.hpp"
#include "core/text.hpp"
#include "net/trust_store.hpp"

namespace tamberg::net::http {

namespace asio = boost::asio;

namespace {

constexpr std::string_view target = log_target;

using core::text::iequals;
using core::text::lower;

// Header lines and curl's error texts: blanks and the line end.
std::string_view trim(std::string_view s) { return core::text::trim(s, " \t\r\n"); }

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Who this URL talks to: scheme, host and port, for the "change of origin" test on redirects.
std::string origin_of(const std::string& url) {
    CURLU* u = curl_url();
    std::string out;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char *scheme = nullptr, *host = nullptr, *port = nullptr;
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
        curl_url_get(u, CURLUPART_HOST, &host, 0);
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
        out = lower(scheme ? scheme : "") + "://" + lower(host ? host : "") + ":" + (port ? port : "");
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return out;
}

bool is_credential_header(std::string_view name) {
    for (std::string_view h : {"authorization", "proxy-authorization", "cookie", "agent-id", "agent-secret"})
        if (iequals(name, h)) return true;
    return false;
}

struct SList {
    curl_slist* list = nullptr;
    ~SList() { curl_slist_free_all(list); }
    void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

// ---- One exchange ---------------------------------------------------------------------------------

namespace {

using Completion = asio::any_completion_handler<void(core::Result<Response>)>;

// The TLS session cache of every client that trusts one store (net/trust_store.hpp): a client is
// new for every call, and resuming a session spares each new connection the certificate chain's
// parsing and checking. A resumed session is not checked again, so it must only ever be offered
// under the trust that checked it: a store read afresh from a changed trust file gets a new cache,
// and curl keys the sessions by host and port. Connections themselves are never shared.
class Trust {
public:
    explicit Trust(std::shared_ptr<const TrustStore> store) : store_(std::move(store)) {
        sessions_ = curl_share_init();
        if (!sessions_) return;  // connections then make their sessions afresh, as without a cache
        curl_share_setopt(sessions_, CURLSHOPT_LOCKFUNC, &Trust::lock);
        curl_share_setopt(sessions_, CURLSHOPT_UNLOCKFUNC, &Trust::unlock);
        curl_share_setopt(sessions_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(sessions_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    Trust(const Trust&) = delete;
    Trust& operator=(const Trust&) = delete;
    ~Trust() {
        // Every transfer that used the cache holds this object until its handle is gone.
        if (sessions_) curl_share_cleanup(sessions_);
    }

    const TrustStore& store() const { return *store_; }
    CURLSH* sessions() const { return sessions_; }

    // The trust for this file and directory; none when the file cannot be read (curl then reads
    // it itself and reports the failure as it always did, and sessions are not shared).
    static std::shared_ptr<const Trust> get(const std::string& file, const std::string& dir) {
        auto store = trust_store(file, dir);
        if (!store) return nullptr;
        static std::mutex mutex;
        static std::map<std::pair<std::string, std::string>, std::shared_ptr<const Trust>> current;
        std::lock_guard lock(mutex);
        auto& trust = current[{file, dir}];
        // Transfers still running under the old trust keep it (and its sessions) to their end.
        if (!trust || trust->store_ != store) trust = std::make_shared<const Trust>(std::move(store));
        return trust;
    }

private:
    // Clients run on many threads: curl locks each kind of shared data on its own.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Trust*>(self)->locks_[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Trust*>(self)->locks_[static_cast<std::size_t>(data)].unlock();
    }

    std::shared_ptr<const TrustStore> store_;
    CURLSH* sessions_ = nullptr;
    mutable std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

// Hands the connection's TLS context the shared store in place of one of its own.
CURLcode use_trust_store(CURL*, void* ssl_ctx, void* trust) {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    static_cast<const Trust*>(trust)->store().use_in(ctx);
    // What curl sets on the store it builds: an authority below the root may anchor a chain. On
    // the context, since the store is shared with connections that do not ask for it.
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
    return CURLE_OK;
}

struct Transfer {
    CURL* easy = nullptr;
    // Held while the handle lives: its connection reads the store and its sessions the cache.
    std::shared_ptr<const Trust> trust;
    SList header_list;
    Request request;
    Response response;
    char error_buffer[CURL_ERROR_SIZE] = {};
    // Boost 1.81's any_completion_handler recurses in its move assignment: only ever construct it.
    std::optional<Completion> completion;
    asio::cancellation_slot slot;
    asio::any_io_executor caller;
    std::optional<core::Result<Response>> result;
    std::shared_ptr<HttpClient::Impl> keep_alive;  // the client lives while an exchange runs
    bool done = false;
    bool head_done = false;  // the final answer's head is complete: later failures are body failures
    bool too_large = false;
    // A HEAD that carries a body: curl, told it is a HEAD, would not send the body, and told it
    // is not, would wait for the answer's declared body. The exchange ends with the head.
    bool ends_with_head = false;
    std::string callback_failure;  // why a callback of ours stopped the transfer
    bool callback_out_of_memory = false;  // ... when not even that could be kept

    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
    }
};

// curl's callbacks are C functions: an exception must never leave one (it would end the process).
// A callback that fails records why and tells curl to stop; the exchange then fails with that text.
void note_failure(Transfer* t, const char* what) noexcept {
    try {
        if (t->callback_failure.empty()) t->callback_failure = what;
    } catch (...) {
        t->callback_out_of_memory = true;
    }
}

template <typename F>
size_t without_exceptions(Transfer* t, F&& f) noexcept {
    try {
        return f();
    } catch (const std::exception& e) {
        note_failure(t, e.what());
    } catch (...) {
        note_failure(t, "unknown failure");
    }
    return 0;
}

size_t on_body_piece(Transfer* t, char* data, std::size_t n) {
    if (t->response.dropped_body_size) {
        *t->response.dropped_body_size += n;
        return n;
    }
    if (const auto& cap = t->request.max_body_size) {
        // Past the cap the body is either refused (curl ends the transfer) or only counted.
        auto over = [&](std::uint64_t so_far) -> size_t {
            if (!t->request.count_oversized_body) {
                t->too_large = true;
                return 0;
            }
            t->response.body = std::string();
            t->response.dropped_body_size = so_far;
            return n;
        };
        if (t->response.body.empty()) {
            // A declared length says at once whether the body can fit, and lets it grow only once.
            curl_off_t declared = -1;
            curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
            if (declared > 0 && static_cast<std::uint64_t>(declared) > *cap) return over(n);
            if (declared > 0) t->response.body.reserve(static_cast<std::size_t>(declared));
        }
        if (t->response.body.size() + n > *cap) return over(t->response.body.size() + n);
    }
    t->response.body.append(data, n);
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    return without_exceptions(t, [&] { return on_body_piece(t, data, size * count); });
}

size_t on_header_line(Transfer* t, char* data, size_t size, size_t count) {
    std::string_view line(data, size * count);
    if (line.substr(0, 5) == "HTTP/") {
        // A new status line (interim answers and a proxy's CONNECT answer come first): only the
        // last answer's headers count.
        t->response.headers.clear();
        t->head_done = false;
        return size * count;
    }
    // After the head, only a chunked body's trailer comes here: its fields are not the head's.
    if (t->head_done) return size * count;
    auto content = trim(line);
    if (content.empty()) {
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200) t->head_done = true;
        if (t->head_done && t->ends_with_head) return 0;  // curl stops here; finish() knows why
        return size * count;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->response.headers.empty()) {
        auto& last = t->response.headers.back().second;
        last += ' ';
        last += content;
        return size * count;
    }
    auto colon = content.find(':');
    if (colon == std::string_view::npos) return size * count;
    t->response.headers.emplace_back(std::string(trim(content.substr(0, colon))),
                                     std::string(trim(content.substr(colon + 1))));
    return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    return without_exceptions(t, [&] { return on_header_line(t, data, size, count); });
}

}  // namespace

// ---- The multi handle on the loop -----------------------------------------------------------------

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
    using Strand = asio::strand<asio::any_io_executor>;

    struct Socket {
        curl_socket_t fd;
        asio::posix::stream_descriptor descriptor;
        int want = 0;  // CURL_POLL_IN / OUT / INOUT
        bool reading = false;
        bool writing = false;
        bool checking = false;  // a level check is posted
        ino_t inode = 0;        // which socket this number stood for when it was registered
        Socket(const Strand& strand, curl_socket_t s) : fd(s), descriptor(strand, s), inode(inode_of(s)) {}
    };

    static ino_t inode_of(curl_socket_t fd) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
    }

    std::mutex bind_mutex;
    std::optional<Strand> strand;
    CURLM* multi = nullptr;
    std::optional<asio::steady_timer> timer;
    // When curl wants its time-out action (none: never), and whether the timer is armed and for
    // when. The timer is moved only to an earlier time: each move of the runtime's earliest timer
    // is a system call, and curl moves its time-out several times per exchange.
    std::optional<std::chrono::steady_clock::time_point> due;
    bool timer_armed = false;
    std::chrono::steady_clock::time_point timer_at;
    bool action_posted = false;  // a "time-out now" action is on its way
    // Sockets stay watched from curl's first word on them until curl closes them, also while a
    // kept-alive connection waits in curl's cache between exchanges: registering a socket with the
    // reactor and removing it again costs two system calls per exchange.
    std::map<curl_socket_t, std::shared_ptr<Socket>> sockets;
    std::map<CURL*, std::shared_ptr<Transfer>> transfers;

    ~Impl() {
        // Only reached when no exchange runs: every transfer keeps the client alive.
        for (auto& [fd, s] : sockets) release(*s);
        sockets.clear();
        if (multi) curl_multi_cleanup(multi);
        for (auto& [fd, s] : sockets) release(*s);
    }

    static void release(Socket& s) {
        boost::system::error_code ec;
        s.descriptor.cancel(ec);
        s.descriptor.release();  // curl owns and closes the socket
    }

    const Strand& bind(const asio::any_io_executor& ex) {
        std::lock_guard l(bind_mutex);
        if (!strand) {
            // The multi handle is not thread-safe: every call into curl runs on this one strand,
            // made of the runtime's executor, so that the callers' strands stay their own.
            strand.emplace(core::new_strand(ex));
            timer.emplace(*strand);
            multi = curl_multi_init();
            curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::socket_callback);
            curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
            curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::timer_callback);
            curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
        }
        return *strand;
    }

    // curl: watch this socket for these events (or stop watching it).
    static int socket_callback(CURL* easy, curl_socket_t fd, int what, void* user, void*) noexcept {
        try {
            return watch_socket(static_cast<Impl*>(user), fd, what);
        } catch (const std::exception& e) {
            fail_in_callback(easy, e.what());
        } catch (...) {
            fail_in_callback(easy, "unknown failure");
        }
        return -1;  // curl fails the transfers on this socket
    }

    static void fail_in_callback(CURL* easy, const char* what) noexcept {
        Transfer* t = nullptr;
        if (easy && curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t)) == CURLE_OK && t)
            note_failure(t, what);
    }

    static int watch_socket(Impl* self, curl_socket_t fd, int what) {
        if (what == CURL_POLL_REMOVE) {
            // Not watched for now; its registration goes when curl closes it (close_socket).
            auto it = self->sockets.find(fd);
            if (it != self->sockets.end()) it->second->want = 0;
            return 0;
        }
        auto& s = self->sockets[fd];
        // A socket watched again after a pause is normally the same kept-alive connection; should
        // curl ever have closed one without telling us, its number now names another socket,
        // which must be registered afresh.
        if (s && s->want == 0 && s->inode != inode_of(fd)) {
            release(*s);
            s.reset();
        }
        if (!s) s = std::make_shared<Socket>(*self->strand, fd);
        s->want = what;
        self->arm(s);
        return 0;
    }

    // curl closes one of its sockets: forget it first, so that a new socket given the same number
    // is never taken for it.
    static int close_socket(void* user, curl_socket_t fd) noexcept {
        auto* self = static_cast<Impl*>(user);
        auto it = self->sockets.find(fd);
        if (it != self->sockets.end()) {
            release(*it->second);
            self->sockets.erase(it);
        }
        return ::close(fd);
    }

    // curl: wake me in this many milliseconds (-1: never).
    static int timer_callback(CURLM*, long timeout_ms, void* user) noexcept {
        try {
            return set_timer(static_cast<Impl*>(user), timeout_ms);
        } catch (...) {
        }
        return -1;  // curl fails what is running
    }

    static int set_timer(Impl* self, long timeout_ms) {
        // Each call replaces the one before.
        self->due.reset();
        if (timeout_ms < 0) return 0;
        std::weak_ptr<Impl> weak = self->weak_from_this();
        if (timeout_ms == 0) {
            // At once, but not inside curl's call: a post, no timer.
            if (!self->action_posted) {
                self->action_posted = true;
                asio::post(*self->strand, [weak] {
                    auto me = weak.lock();
                    if (!me) return;
                    me->action_posted = false;
                    me->action(CURL_SOCKET_TIMEOUT, 0);
                });
            }
            return 0;
        }
        self->due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        // A timer armed for later is moved; one armed for earlier fires and is armed again then.
        if (!self->timer_armed || self->timer_at > *self->due) self->arm_timer(*self->due);
        return 0;
    }

    void arm_timer(std::chrono::steady_clock::time_point at) {
        timer_armed = true;
        timer_at = at;
        timer->expires_at(at);  // cancels a wait in progress, whose handler then does nothing
        std::weak_ptr<Impl> weak = weak_from_this();
        timer->async_wait([weak](boost::system::error_code ec) {
            if (ec) return;
            if (auto me = weak.lock()) me->timer_fired();
        });
    }

    void timer_fired() {
        timer_armed = false;
        if (!due) return;
        if (std::chrono::steady_clock::now() < *due) {
            arm_timer(*due);
            return;
        }
        due.reset();
        action(CURL_SOCKET_TIMEOUT, 0);
    }

    // Asio's reactor is edge-triggered and its waits are not speculative: readiness that came
    // before a wait was queued (data curl left unread, or an edge another thread consumed) would
    // never wake it. So after queuing the waits, look at the socket's level, and act at once when
    // it is already ready.
    static int ready_now(curl_socket_t fd, int want) {
        short events = static_cast<short>(((want & CURL_POLL_IN) ? POLLIN : 0) | ((want & CURL_POLL_OUT) ? POLLOUT : 0));
        if (events == 0) return 0;
        pollfd p{fd, events, 0};
        if (::poll(&p, 1, 0) <= 0) return 0;
        int mask = 0;
        if (p.revents & (POLLIN | POLLHUP)) mask |= CURL_CSELECT_IN;
        if (p.revents & POLLOUT) mask |= CURL_CSELECT_OUT;
        if (p.revents & (POLLERR | POLLNVAL)) mask |= CURL_CSELECT_ERR;
        return mask;
    }

    void arm(const std::shared_ptr<Socket>& s) {
        std::weak_ptr<Impl> weak = weak_from_this();
        std::weak_ptr<Socket> ws = s;
        auto handler = [weak, ws](bool Socket::*flag, int event) {
            return [weak, ws, flag, event](boost::system::error_code ec) {
                auto me = weak.lock();
                auto sock = ws.lock();
                if (!me || !sock) return;
                (*sock).*flag = false;
                if (ec) return;
                me->ready(sock, event);
            };
        };
        if ((s->want & CURL_POLL_IN) && !s->reading) {
            s->reading = true;
            s->descriptor.async_wait(asio::posix::descriptor_base::wait_read, handler(&Socket::reading, CURL_CSELECT_IN));
        }
        if ((s->want & CURL_POLL_OUT) && !s->writing) {
            s->writing = true;
            s->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                     handler(&Socket::writing, CURL_CSELECT_OUT));
        }
        if (!s->checking && ready_now(s->fd, s->want) != 0) {
            s->checking = true;
            asio::post(*strand, [weak, ws] {
                auto me = weak.lock();
                auto sock = ws.lock();
                if (!me || !sock) return;
                sock->checking = false;
                if (int mask = ready_now(sock->fd, sock->want)) me->ready(sock, mask);
            });
        }
    }

    void ready(const std::shared_ptr<Socket>& s, int event) {
        auto it = sockets.find(s->fd);
        if (it == sockets.end() || it->second != s) return;  // removed (and maybe reused) meanwhile
        action(s->fd, event);
        it = sockets.find(s->fd);
        if (it != sockets.end() && it->second == s) arm(s);
    }

    void action(curl_socket_t fd, int event) {
        auto self = shared_from_this();  // a finished transfer may drop the last other reference
        int running = 0;
        curl_multi_socket_action(multi, fd, event, &running);
        collect();
    }

    void collect() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* easy = msg->easy_handle;
            CURLcode code = msg->data.result;
            auto it = transfers.find(easy);
            if (it == transfers.end()) continue;
            auto t = it->second;
            transfers.erase(it);
            curl_multi_remove_handle(multi, easy);
            finish(t, code);
        }
    }

    void finish(const std::shared_ptr<Transfer>& t, CURLcode code) {
        if (t->done) return;
        t->done = true;
        if (code == CURLE_OK || (t->ends_with_head && t->head_done)) {
            long status = 0;
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
            t->response.status = static_cast<std::uint16_t>(status);
            t->response.reason = std::string(canonical_reason(t->response.status));
            core::log::trace(target, "{} {} -> {}", t->request.method, url_for_log(t->request.url), status);
            complete(t, std::move(t->response));
            return;
        }
        std::string message = curl_easy_strerror(code);
        if (t->error_buffer[0] != '\0') message += std::string(": ") + trim(t->error_buffer).data();
        auto kind = code == CURLE_OPERATION_TIMEDOUT ? core::ErrorKind::Timeout : core::ErrorKind::Transport;
        if (t->too_large) {
            kind = core::ErrorKind::BodyTooLarge;
            message = fmt::format("The response body is larger than {} bytes", *t->request.max_body_size);
        } else if (!t->callback_failure.empty() || t->callback_out_of_memory) {
            kind = t->head_done ? core::ErrorKind::Body : core::ErrorKind::Transport;
            message = fmt::format("{}: {}", message, t->callback_out_of_memory ? "out of memory" : t->callback_failure);
        } else if (t->head_done && kind == core::ErrorKind::Transport) {
            kind = core::ErrorKind::Body;
        }
        core::log::trace(target, "{} {} failed: {}", t->request.method, url_for_log(t->request.url), message);
        complete(t, core::Error(kind, std::move(message)));
    }

    static void complete(const std::shared_ptr<Transfer>& t, core::Result<Response> result) {
        t->result.emplace(std::move(result));
        // Resume the caller on its own executor, never inside curl's call stack. (The handler stays
        // in the transfer: a type-erased handler must not be captured by a copyable lambda.)
        asio::post(t->caller, [t] {
            if (t->slot.is_connected()) t->slot.clear();
            auto keep = std::move(t->keep_alive);
            Completion handler(std::move(*t->completion));
            t->completion.reset();
            std::move(handler)(std::move(*t->result));
        });
    }

    // Runs on the strand.
    void start(std::shared_ptr<Transfer> t) {
        CURL* e = curl_easy_init();
        if (!e) {
            t->done = true;
            complete(t, core::Error(core::ErrorKind::Transport, "Could not create a transfer"));
            return;
        }
        t->easy = e;
        const Request& r = t->request;
        curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
        curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count() * 1000));
        // curl looks names up on a thread per request; without this, giving up on a lookup that
        // hangs waits for that thread, on the thread that drives every transfer of the client.
        curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
        curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stalled_transfer_limit.count()));
        if (r.timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, r.timeout->count())));
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        // Trust what OpenSSL's default paths would trust.
        const char* file = std::getenv("SSL_CERT_FILE");
        const char* dir = std::getenv("SSL_CERT_DIR");
        if (file && *file) curl_easy_setopt(e, CURLOPT_CAINFO, file);
        if (dir && *dir) curl_easy_setopt(e, CURLOPT_CAPATH, dir);
        {
            // Otherwise curl's built-in paths.
            if (!file || !*file) curl_easy_getinfo(e, CURLINFO_CAINFO, &file);
            if (!dir || !*dir) curl_easy_getinfo(e, CURLINFO_CAPATH, &dir);
            t->trust = Trust::get(file ? file : "", dir ? dir : "");
            if (t->trust) {
                // curl reads neither; the context gets the shared store instead.
                curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
                curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
                curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &use_trust_store);
                curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<Trust*>(t->trust.get()));
                if (t->trust->sessions()) curl_easy_setopt(e, CURLOPT_SHARE, t->trust->sessions());
            }
        }

        bool has_content_type = false;
        for (const auto& [name, value] : r.headers) {
            if (iequals(name, "content-type")) has_content_type = true;
            std::string n = lower(name);
            t->header_list.add(value.empty() ? n + ";" : n + ": " + value);
        }
        // curl's AWS signing would sign a header removal as an empty header that is never sent.
        // Signed requests are small: curl asks for 100-continue only for bodies over 1 MiB.
        if (!r.aws_sigv4) t->header_list.add("Expect:");

        // Whether a body goes out is the caller's choice alone, whatever the method.
        if (!r.body) {
            if (r.method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
            else if (r.method == "GET") curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
            else curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        } else {
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body->data());
            if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
            t->ends_with_head = r.method == "HEAD";
            // curl would otherwise label the body as a form.
            if (!has_content_type && !r.aws_sigv4) t->header_list.add("Content-Type:");
        }
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list.list);
        if (r.aws_sigv4) {
            curl_easy_setopt(e, CURLOPT_AWS_SIGV4, r.aws_sigv4->provider.c_str());
            curl_easy_setopt(e, CURLOPT_USERNAME, r.aws_sigv4->access_key_id.c_str());
            curl_easy_setopt(e, CURLOPT_PASSWORD, r.aws_sigv4->secret_access_key.c_str());
        }
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Impl::close_socket);
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);

        core::log::trace(target, "{} {}", r.method, url_for_log(r.url));
        transfers[e] = t;
        CURLMcode mc = curl_multi_add_handle(multi, e);
        if (mc != CURLM_OK) {
            transfers.erase(e);
            t->done = true;
            complete(t, core::Error(core::ErrorKind::Transport, curl_multi_strerror(mc)));
        }
    }

    // Runs on the strand: the caller went away.
    void cancel(const std::shared_ptr<Transfer>& t) {
        if (t->done || !t->easy) return;
        if (transfers.erase(t->easy) == 0) return;
        curl_multi_remove_handle(multi, t->easy);
        t->done = true;
        core::log::trace(target, "{} {} cancelled", t->request.method, url_for_log(t->request.url));
        complete(t, core::Error("The request was cancelled"));
    }
};

// ---- The public client ----------------------------------------------------------------------------

HttpClient::HttpClient() : impl_(std::make_shared<Impl>()) { global_init(); }
HttpClient::~HttpClient() = default;

std::shared_ptr<HttpClient> HttpClient::create() { return std::shared_ptr<HttpClient>(new HttpClient()); }

namespace {

core::Task<core::Result<Response>> send_with(std::shared_ptr<HttpClient::Impl> impl, Request request);

// Hands a prepared transfer to the strand and ties its completion to the awaiting caller.
struct StartTransfer {
    std::shared_ptr<HttpClient::Impl> impl;
    HttpClient::Impl::Strand strand;
    std::shared_ptr<Transfer> t;

    template <typename Handler>
    void operator()(Handler handler) const {
        t->caller = asio::get_associated_executor(handler, strand);
        // The type-erased handler takes over the caller's slot: listen on the slot it exposes.
        t->completion.emplace(std::move(handler));
        auto slot = asio::get_associated_cancellation_slot(*t->completion);
        t->slot = slot;
        if (slot.is_connected()) {
            std::weak_ptr<Transfer> wt = t;
            slot.assign([impl = impl, strand = strand, wt](asio::cancellation_type) {
                asio::dispatch(strand, [impl, wt] {
                    if (auto tt = wt.lock()) impl->cancel(tt);
                });
            });
        }
        asio::dispatch(strand, [impl = impl, t = t] { impl->start(t); });
    }
};

// One exchange without redirects. (Everything is prepared outside the co_await expression: g++ 12
// co_await temporaries, see core/async.hpp.)
core::Task<core::Result<Response>> send_once(std::shared_ptr<HttpClient::Impl> impl, Request request) {
    auto ex = co_await asio::this_coro::executor;
    StartTransfer start{impl, impl->bind(ex), std::make_shared<Transfer>()};
    start.t->request = std::move(request);
    start.t->keep_alive = impl;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(core::Result<Response>)>(
        start, asio::use_awaitable);
}

bool is_redirect(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The next request of a redirect chain, or nothing when the answer is not a redirect we follow.
std::optional<Request> redirected(const Request& previous, const Response& response) {
    auto location = response.header("location");
    if (!location || location->empty()) return std::nullopt;
    CURLU* u = curl_url();
    std::optional<std::string> next;
    if (curl_url_set(u, CURLUPART_URL, previous.url.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, location->c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* full = nullptr;
        if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) next = full;
        curl_free(full);
    }
    curl_url_cleanup(u);
    if (!next) return std::nullopt;

    Request r = previous;
    r.url = *next;
    // 303 turns everything but HEAD into GET; 301 and 302 turn POST into GET, as browsers do.
    bool to_get = (response.status == 303 && r.method != "HEAD") ||
                  ((response.status == 301 || response.status == 302) && r.method == "POST");
    if (to_get) {
        r.method = "GET";
        r.body.reset();
        std::erase_if(r.headers, [](const auto& h) {
            return iequals(h.first, "content-type") || iequals(h.first, "content-length") ||
                   iequals(h.first, "content-encoding");
        });
    }
    if (origin_of(r.url) != origin_of(previous.url))
        std::erase_if(r.headers, [](const auto& h) { return is_credential_header(h.first); });
    return r;
}

}  // namespace

// The task holds the client's state itself, so it may outlive the HttpClient object.
core::Task<core::Result<Response>> HttpClient::send(Request request) { return send_with(impl_, std::move(request)); }

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (std::isalnum(c)) continue;
        if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) return false;
    }
    return true;
}

namespace {

// What curl would write as it stands: a CR or LF in a header would start a header (or a request)
// of the caller's making.
std::optional<core::Error> refuse(const Request& r) {
    auto invalid = [](std::string message) { return core::Error(core::ErrorKind::InvalidRequest, std::move(message)); };
    if (!is_token(r.method)) return invalid("The method is not an HTTP token: " + core::text::debug_quoted(r.method));
    for (const auto& [name, value] : r.headers) {
        // Names come from outside (the tunnel's requests): the lines quote their beginning only.
        if (!is_token(name))
            return invalid("A header name is not an HTTP token: " + core::text::debug_quoted(core::text::excerpt(name)));
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return invalid("The value of header " + core::text::debug_quoted(core::text::excerpt(name)) +
                           " holds CR, LF or NUL");
    }
    return std::nullopt;
}

core::Task<core::Result<Response>> send_with(std::shared_ptr<HttpClient::Impl> impl, Request request) {
    if (auto e = refuse(request)) co_return std::move(*e);
    if (!request.follow_redirects) co_return co_await send_once(impl, std::move(request));

    const auto started = std::chrono::steady_clock::now();
    const bool started_secure = iequals(request.url.substr(0, request.url.find(':')), "https");
    for (int redirects = 0;; ++redirects) {
        Request attempt = request;
        if (request.timeout) {
            // The time-out covers the whole chain.
            auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            if (spent >= *request.timeout)
                co_return core::Error(core::ErrorKind::Timeout, "Timeout was reached");
            attempt.timeout = *request.timeout - spent;
        }
        auto result = co_await send_once(impl, attempt);
        if (!result || !is_redirect(result->status)) co_return result;
        auto next = redirected(request, *result);
        if (!next) co_return result;
        if (redirects >= max_redirects)
            co_return core::Error(core::ErrorKind::Transport,
                                  fmt::format("Number of redirects hit maximum amount ({})", max_redirects));
        auto scheme = next->url.substr(0, next->url.find(':'));
        if (!iequals(scheme, "http") && !iequals(scheme, "https"))
            co_return core::Error(core::ErrorKind::InvalidRequest, "Redirect to an unsupported protocol");
        // What was asked for over TLS is not fetched in the clear and unauthenticated.
        if (started_secure && !iequals(scheme, "https"))
            co_return core::Error(core::ErrorKind::InvalidRequest,
                                  fmt::format("Redirect from https to {} refused", url_for_log(next->url)));
        core::log::trace(target, "redirect {} -> {}", result->status, url_for_log(next->url));
        request = std::move(*next);
    }
}

}  // namespace

std::string url_for_log(std::string_view url) {
    std::string out(url.substr(0, url.find_first_of("?#")));
    const auto scheme_end = out.find("://");
    if (scheme_end != std::string::npos) {
        const auto host_start = scheme_end + 3;
        const auto at = out.find('@', host_start);
        const auto slash = out.find('/', host_start);
        if (at != std::string::npos && (slash == std::string::npos || at < slash)) out.erase(host_start, at + 1 - host_start);
    }
    return out;
}

// ---- Status texts ---------------------------------------------------------------------------------

std::string_view canonical_reason(std::uint16_t status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

std::string status_text(std::uint16_t status) {
    auto reason = canonical_reason(status);
    if (reason.empty()) return std::to_string(status);
    return fmt::format("{} {}", status, reason);
}

}  // namespace tamberg::net::http
