#include "net/docker/docker_client.hpp"
#include "core/task.hpp"

#include "core/text.hpp"

#include <cstdlib>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/json_parse.hpp"
#include "net/docker/engine_transport.hpp"
#include "net/docker/log_frames.hpp"

namespace tamberg::net::docker {

namespace asio = boost::asio;
namespace json = boost::json;

// ---------------------------------------------------------------------------------------------
// Errors

std::string display(const core::Error& e) {
    switch (e.kind()) {
        case core::ErrorKind::Server:
            return fmt::format("Docker responded with status code {}: {}", e.status().value_or(0), e.message);
        case core::ErrorKind::Stream: return fmt::format("Docker stream error: {}", e.message);
        default: return e.message;
    }
}

std::string debug(const core::Error& e) {
    switch (e.kind()) {
        case core::ErrorKind::Server:
            return fmt::format("DockerResponseServerError {{ status_code: {}, message: {} }}", e.status().value_or(0),
                               core::text::debug_quoted(e.message));
        case core::ErrorKind::Stream:
            return fmt::format("DockerStreamError {{ error: {} }}", core::text::debug_quoted(e.message));
        default: return fmt::format("DockerClientError {{ message: {} }}", core::text::debug_quoted(e.message));
    }
}

// ---------------------------------------------------------------------------------------------
// Encoding

std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string registry_auth_header_value(const RegistryCredentials& c) {
    json::object o;
    const auto put = [&](std::string_view key, const std::optional<std::string>& v) {
        if (v) o[key] = *v;
    };
    put("username", c.username);
    put("password", c.password);
    put("auth", c.auth);
    put("email", c.email);
    put("serveraddress", c.serveraddress);
    put("identitytoken", c.identitytoken);
    put("registrytoken", c.registrytoken);
    return core::base64_encode(json::serialize(o), core::Base64Alphabet::UrlSafe);
}

namespace {

json::array string_array(const std::vector<std::string>& v) {
    json::array a;
    for (const auto& s : v) a.emplace_back(s);
    return a;
}

json::object string_map(const std::map<std::string, std::string>& m) {
    json::object o;
    for (const auto& [k, v] : m) o[k] = v;
    return o;
}

json::object host_config_json(const HostConfig& h) {
    json::object o;
    if (h.binds) o["Binds"] = string_array(*h.binds);
    if (h.network_mode) o["NetworkMode"] = *h.network_mode;
    if (h.restart_policy) {
        json::object r;
        if (h.restart_policy->name) r["Name"] = *h.restart_policy->name;
        if (h.restart_policy->maximum_retry_count) r["MaximumRetryCount"] = *h.restart_policy->maximum_retry_count;
        o["RestartPolicy"] = std::move(r);
    }
    if (h.privileged) o["Privileged"] = *h.privileged;
    return o;
}

}  // namespace

std::string create_container_body(const CreateContainerOptions& options) {
    json::object o;
    o["Image"] = options.image;
    if (options.cmd) o["Cmd"] = string_array(*options.cmd);
    if (options.labels) o["Labels"] = string_map(*options.labels);
    if (options.host_config) o["HostConfig"] = host_config_json(*options.host_config);
    return json::serialize(o);
}

// ---------------------------------------------------------------------------------------------
// Decoding the engine's JSON: a wrong type fails the whole answer, null counts as absent.

namespace {

std::string_view json_type_name(const json::value& v) {
    switch (v.kind()) {
        case json::kind::null: return "null";
        case json::kind::bool_: return "boolean";
        case json::kind::int64:
        case json::kind::uint64: return "integer";
        case json::kind::double_: return "floating point";
        case json::kind::string: return "string";
        case json::kind::array: return "sequence";
        case json::kind::object: return "map";
    }
    return "value";
}

class Decoder {
public:
    std::optional<std::string> error;

    bool failed() const { return error.has_value(); }

    void fail_type(std::string_view field, const json::value& v, std::string_view expected) {
        if (!error) error = fmt::format("invalid type for `{}`: {}, expected {}", field, json_type_name(v), expected);
    }

    const json::value* field(const json::object& o, std::string_view key) {
        const auto* v = o.if_contains(key);
        return (v && !v->is_null()) ? v : nullptr;
    }

    void read(const json::object& o, std::string_view key, std::optional<std::string>& out) {
        if (const auto* v = field(o, key)) {
            if (v->is_string())
                out = std::string(v->as_string());
            else
                fail_type(key, *v, "a string");
        }
    }
    void read(const json::object& o, std::string_view key, std::optional<bool>& out) {
        if (const auto* v = field(o, key)) {
            if (v->is_bool())
                out = v->as_bool();
            else
                fail_type(key, *v, "a boolean");
        }
    }
    void read(const json::object& o, std::string_view key, std::optional<std::int64_t>& out) {
        if (const auto* v = field(o, key)) {
            if (v->is_int64())
                out = v->as_int64();
            else if (v->is_uint64() && v->as_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
                out = static_cast<std::int64_t>(v->as_uint64());
            else
                fail_type(key, *v, "i64");
        }
    }
    void read(const json::object& o, std::string_view key, std::optional<std::vector<std::string>>& out) {
        if (const auto* v = field(o, key)) {
            if (!v->is_array()) return fail_type(key, *v, "a sequence of strings");
            std::vector<std::string> r;
            for (const auto& e : v->as_array()) {
                if (!e.is_string()) return fail_type(key, e, "a string");
                r.emplace_back(e.as_string());
            }
            out = std::move(r);
        }
    }
    void read(const json::object& o, std::string_view key, std::optional<std::map<std::string, std::string>>& out) {
        if (const auto* v = field(o, key)) {
            if (!v->is_object()) return fail_type(key, *v, "a map of strings");
            std::map<std::string, std::string> r;
            for (const auto& [k, e] : v->as_object()) {
                if (!e.is_string()) return fail_type(key, e, "a string");
                r[std::string(k)] = std::string(e.as_string());
            }
            out = std::move(r);
        }
    }
    const json::object* object(const json::object& o, std::string_view key) {
        if (const auto* v = field(o, key)) {
            if (v->is_object()) return &v->as_object();
            fail_type(key, *v, "a map");
        }
        return nullptr;
    }
};

core::Result<json::value> parse_json(std::string_view body) {
    auto v = core::parse_json(body);
    if (!v) return core::Error(fmt::format("JSON error: {}", v.error().message));
    return std::move(*v);
}

core::Error decode_error(const std::string& message) { return core::Error("JSON error: " + message); }

ContainerSummary read_summary(Decoder& d, const json::object& o) {
    ContainerSummary s;
    d.read(o, "Id", s.id);
    d.read(o, "Names", s.names);
    d.read(o, "Image", s.image);
    d.read(o, "State", s.state);
    d.read(o, "Status", s.status);
    d.read(o, "Created", s.created);
    d.read(o, "Labels", s.labels);
    return s;
}

ContainerInspect read_inspect(Decoder& d, const json::object& o) {
    ContainerInspect c;
    d.read(o, "Id", c.id);
    d.read(o, "Name", c.name);
    d.read(o, "Image", c.image);
    if (const auto* st = d.object(o, "State")) {
        ContainerState s;
        d.read(*st, "Status", s.status);
        d.read(*st, "Running", s.running);
        d.read(*st, "Paused", s.paused);
        d.read(*st, "Restarting", s.restarting);
        d.read(*st, "Dead", s.dead);
        d.read(*st, "Pid", s.pid);
        d.read(*st, "ExitCode", s.exit_code);
        d.read(*st, "StartedAt", s.started_at);
        d.read(*st, "FinishedAt", s.finished_at);
        c.state = std::move(s);
    }
    if (const auto* hc = d.object(o, "HostConfig")) {
        HostConfig h;
        d.read(*hc, "Binds", h.binds);
        d.read(*hc, "NetworkMode", h.network_mode);
        d.read(*hc, "Privileged", h.privileged);
        if (const auto* rp = d.object(*hc, "RestartPolicy")) {
            RestartPolicy r;
            d.read(*rp, "Name", r.name);
            d.read(*rp, "MaximumRetryCount", r.maximum_retry_count);
            h.restart_policy = std::move(r);
        }
        c.host_config = std::move(h);
    }
    if (const auto* cfg = d.object(o, "Config")) d.read(*cfg, "Labels", c.labels);
    return c;
}

// The failure a progress line reports: errorDetail.message, else error.
std::optional<std::string> progress_error(std::string_view line) {
    auto v = core::parse_json(line);
    if (!v || !v->is_object()) return std::nullopt;
    const auto& o = v->as_object();
    if (const auto* d = o.if_contains("errorDetail"); d && d->is_object()) {
        if (const auto* m = d->as_object().if_contains("message"); m && m->is_string())
            return std::string(m->as_string());
    }
    if (const auto* e = o.if_contains("error"); e && e->is_string()) return std::string(e->as_string());
    return std::nullopt;
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// Beast streams are not thread-safe and basic_stream's timer completes on the stream's
// executor: every exchange runs on a strand of its own.
//
// Lambdas and tasks are named before they meet a co_await (g++ 12 co_await temporaries, see
// core/async.hpp).
//
// A failure carries the request as its context, "GET /v1.43/containers/json?all=true".
template <typename R, typename F>
core::Task<R> run_on_strand(asio::strand<asio::any_io_executor> strand, std::string request_line, F& body) {
    auto task = body();
    auto result = co_await core::run_on(strand, std::move(task));
    if (!result) co_return std::move(result).error().with_context(std::move(request_line));
    co_return result;
}

std::string request_line(const EngineRequest& request) { return request.method + " " + request.target; }

core::Task<asio::strand<asio::any_io_executor>> new_strand() {
    auto ex = co_await asio::this_coro::executor;
    co_return asio::make_strand(asio::any_io_executor(ex));
}

using Exchange = std::unique_ptr<EngineExchange>;

// Opens an exchange; an answer outside 2xx is read whole (still within the time-out) and
// becomes a server error.
core::Task<core::Result<Exchange>> open_checked(asio::any_io_executor ex, std::string socket_path,
                                                EngineRequest request, std::chrono::milliseconds timeout) {
    auto opened = co_await EngineExchange::open(ex, std::move(socket_path), std::move(request), timeout);
    if (!opened) co_return std::move(opened).error();
    Exchange exchange = std::move(*opened);
    const auto status = exchange->head().status;
    if (!is_success(status)) {
        auto body = co_await exchange->read_rest();
        if (!body) co_return std::move(body).error();
        co_return server_error_from(status, *body);
    }
    co_return exchange;
}

// A request whose whole answer is read within the time-out; the body of a 2xx answer.
core::Task<core::Result<std::string>> request_whole(std::string socket_path, EngineRequest request,
                                                    std::chrono::milliseconds timeout) {
    auto strand = co_await new_strand();
    auto line = request_line(request);
    auto body = [&]() -> core::Task<core::Result<std::string>> {
        auto exchange = co_await open_checked(strand, socket_path, std::move(request), timeout);
        if (!exchange) co_return std::move(exchange).error();
        co_return co_await (*exchange)->read_rest();
    };
    co_return co_await run_on_strand<core::Result<std::string>>(strand, std::move(line), body);
}

// A request whose whole answer is JSON of one kind: an object, or an array when `array`.
core::Task<core::Result<json::value>> request_json(std::string socket_path, EngineRequest request,
                                                   std::chrono::milliseconds timeout, bool array) {
    auto body = co_await request_whole(std::move(socket_path), std::move(request), timeout);
    if (!body) co_return std::move(body).error();
    auto v = parse_json(*body);
    if (!v) co_return std::move(v).error();
    if (array ? !v->is_array() : !v->is_object())
        co_return decode_error(
            fmt::format("invalid type: {}, expected {}", json_type_name(*v), array ? "a sequence" : "a map"));
    co_return v;
}

std::string path(std::string_view rest) { return fmt::format("/v{}{}", api_version, rest); }
std::string container_path(std::string_view name, std::string_view op) {
    return path(fmt::format("/containers/{}{}", percent_encode(name), op));
}
const char* flag(bool b) { return b ? "true" : "false"; }

}  // namespace

core::Error server_error_from(std::uint16_t status, std::string_view body) {
    auto v = core::parse_json(body);
    if (v && v->is_object()) {
        if (const auto* m = v->as_object().if_contains("message"); m && m->is_string())
            return core::Error::server(status, std::string(m->as_string()));
    }
    return core::Error::server(status, std::string(body));
}

// ---------------------------------------------------------------------------------------------
// The client

DockerClient DockerClient::from_local_defaults() {
    const char* host = std::getenv("DOCKER_HOST");
    constexpr std::string_view scheme = "unix://";
    if (host && std::string_view(host).substr(0, scheme.size()) == scheme)
        return DockerClient(std::string(std::string_view(host).substr(scheme.size())));
    return DockerClient(std::string(default_socket_path));
}

DockerClient DockerClient::at_socket(std::string path) { return DockerClient(std::move(path)); }

core::Task<core::Result<std::vector<ContainerSummary>>> DockerClient::list_containers(bool all) {
    // Requests are named before co_await (g++ 12 co_await temporaries, see core/async.hpp).
    EngineRequest req{"GET", path(fmt::format("/containers/json?all={}", flag(all))), {}, {}};
    auto v = co_await request_json(socket_path_, std::move(req), timeout_, true);
    if (!v) co_return std::move(v).error();
    Decoder d;
    std::vector<ContainerSummary> out;
    for (const auto& e : v->as_array()) {
        if (!e.is_object()) co_return decode_error(fmt::format("invalid type: {}, expected a map", json_type_name(e)));
        out.push_back(read_summary(d, e.as_object()));
        if (d.failed()) co_return decode_error(*d.error);
    }
    co_return out;
}

core::Task<core::Result<ContainerInspect>> DockerClient::inspect_container(std::string name) {
    EngineRequest req{"GET", container_path(name, "/json"), {}, {}};
    auto v = co_await request_json(socket_path_, std::move(req), timeout_, false);
    if (!v) co_return std::move(v).error();
    Decoder d;
    auto c = read_inspect(d, v->as_object());
    if (d.failed()) co_return decode_error(*d.error);
    co_return c;
}

core::Task<core::Result<std::string>> DockerClient::create_container(CreateContainerOptions options) {
    EngineRequest req{"POST", path("/containers/create?name=" + percent_encode(options.name)), {},
                      create_container_body(options)};
    auto v = co_await request_json(socket_path_, std::move(req), timeout_, false);
    if (!v) co_return std::move(v).error();
    const auto* id = v->as_object().if_contains("Id");
    if (!id) co_return decode_error("missing field `Id`");
    if (!id->is_string()) co_return decode_error(fmt::format("invalid type for `Id`: {}, expected a string", json_type_name(*id)));
    co_return std::string(id->as_string());
}

core::Task<core::Result<void>> DockerClient::start_container(std::string name) {
    EngineRequest req{"POST", container_path(name, "/start"), {}, {}};
    auto body = co_await request_whole(socket_path_, std::move(req), timeout_);
    if (!body) co_return std::move(body).error();
    co_return core::Unit{};
}

core::Task<core::Result<void>> DockerClient::stop_container(std::string name) {
    EngineRequest req{"POST", container_path(name, "/stop"), {}, {}};
    auto body = co_await request_whole(socket_path_, std::move(req), timeout_);
    if (!body) co_return std::move(body).error();
    co_return core::Unit{};
}

core::Task<core::Result<void>> DockerClient::remove_container(std::string name, RemoveOptions options) {
    auto target = container_path(name, "") +
                  fmt::format("?v={}&force={}&link={}", flag(options.v), flag(options.force), flag(options.link));
    EngineRequest req{"DELETE", std::move(target), {}, {}};
    auto body = co_await request_whole(socket_path_, std::move(req), timeout_);
    if (!body) co_return std::move(body).error();
    co_return core::Unit{};
}

core::Task<core::Result<void>> DockerClient::create_image(std::string from_image,
                                                          std::optional<RegistryCredentials> credentials) {
    EngineRequest req{"POST", path("/images/create?fromImage=" + percent_encode(from_image)), {}, {}};
    if (credentials) req.headers.emplace_back("X-Registry-Auth", registry_auth_header_value(*credentials));
    auto strand = co_await new_strand();
    auto request = request_line(req);
    auto body = [&]() -> core::Task<core::Result<void>> {
        auto opened = co_await open_checked(strand, socket_path_, std::move(req), timeout_);
        if (!opened) co_return std::move(opened).error();
        auto& exchange = *opened;
        // The progress stream lasts as long as the pull: only its head was bounded.
        exchange->stop_deadline();
        std::string line;
        const auto judge = [&](std::string_view l) -> std::optional<core::Error> {
            if (auto message = progress_error(l)) return core::Error(core::ErrorKind::Stream, std::move(*message));
            return std::nullopt;
        };
        for (;;) {
            auto piece = co_await exchange->next_piece();
            if (!piece) co_return std::move(piece).error();
            if (!*piece) break;
            std::string_view rest = **piece;
            for (auto nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
                line.append(rest.substr(0, nl));
                rest.remove_prefix(nl + 1);
                if (auto e = judge(line)) co_return std::move(*e);
                line.clear();
            }
            if (line.size() + rest.size() > max_engine_body)
                co_return core::Error("progress line exceeds the size limit");
            line.append(rest);
        }
        if (auto e = judge(line)) co_return std::move(*e);
        co_return core::Unit{};
    };
    co_return co_await run_on_strand<core::Result<void>>(strand, std::move(request), body);
}

// ---------------------------------------------------------------------------------------------
// Log streams

class LogStreamState {
public:
    LogStreamState(asio::strand<asio::any_io_executor> s, Exchange e)
        : strand(std::move(s)), exchange(std::move(e)), frames(64) {}

    asio::strand<asio::any_io_executor> strand;
    Exchange exchange;  // touched on the strand only
    core::Channel<core::Result<LogFrame>> frames;

    static core::Task<void> read(std::shared_ptr<LogStreamState> self) {
        LogFrameDecoder decoder(is_raw_stream(self->exchange->head().content_type));
        for (;;) {
            auto piece = co_await self->exchange->next_piece();
            if (!piece) {
                co_await self->frames.send(std::move(piece).error());
                break;
            }
            if (!*piece) {
                if (auto e = decoder.finish()) co_await self->frames.send(std::move(*e));
                break;
            }
            decoder.feed(**piece);
            bool go_on = true;
            while (go_on) {
                auto frame = decoder.next();
                if (!frame) break;
                const bool failed = !frame->ok();
                go_on = co_await self->frames.send(std::move(*frame)) && !failed;
            }
            if (!go_on) break;
        }
        self->frames.close();
        self->exchange.reset();
    }
};

LogStream::LogStream(std::shared_ptr<LogStreamState> state) : state_(std::move(state)) {}
LogStream::LogStream(LogStream&&) noexcept = default;
LogStream& LogStream::operator=(LogStream&& o) noexcept {
    if (this != &o) {
        LogStream old(std::move(*this));  // closes the stream this one held
        state_ = std::move(o.state_);
    }
    return *this;
}

LogStream::~LogStream() {
    if (!state_) return;
    state_->frames.close();
    // The reader may be waiting on the socket: closing it ends that read.
    asio::post(state_->strand, [s = state_] {
        if (s->exchange) s->exchange->close();
    });
}

core::Task<std::optional<core::Result<LogFrame>>> LogStream::next() { co_return co_await state_->frames.receive(); }

core::Task<std::pair<LogStream::Wait, std::optional<core::Result<LogFrame>>>> LogStream::next_for(
    std::chrono::steady_clock::duration timeout) {
    auto [status, item] = co_await state_->frames.receive_for(timeout);
    Wait w = status == core::ReceiveStatus::Item ? Wait::Item
             : status == core::ReceiveStatus::TimedOut ? Wait::TimedOut
                                                       : Wait::Ended;
    co_return std::pair{w, std::move(item)};
}

core::Task<core::Result<LogStream>> DockerClient::logs(std::string name, LogsOptions o) {
    // A since or until of 0 (or before the epoch) and an empty tail mean the whole log, which is
    // what the engine does without them; some engines take until=0 as the epoch or reject tail=.
    std::string query = fmt::format("?follow={}&stdout={}&stderr={}&timestamps={}", flag(o.follow), flag(o.stdout_),
                                    flag(o.stderr_), flag(o.timestamps));
    if (o.since > 0) query += fmt::format("&since={}", o.since);
    if (o.until > 0) query += fmt::format("&until={}", o.until);
    if (!o.tail.empty()) query += "&tail=" + percent_encode(o.tail);
    EngineRequest req{"GET", container_path(name, "/logs") + query, {}, {}};
    auto strand = co_await new_strand();
    auto request = request_line(req);
    auto body = [&]() -> core::Task<core::Result<LogStream>> {
        auto opened = co_await open_checked(strand, socket_path_, std::move(req), timeout_);
        if (!opened) co_return std::move(opened).error();
        (*opened)->stop_deadline();
        auto state = std::make_shared<LogStreamState>(strand, std::move(*opened));
        core::spawn_task(strand, "engine log stream", LogStreamState::read(state), core::TaskEnd::Expected);
        co_return LogStream(std::move(state));
    };
    co_return co_await run_on_strand<core::Result<LogStream>>(strand, std::move(request), body);
}

}  // namespace tamberg::net::docker
