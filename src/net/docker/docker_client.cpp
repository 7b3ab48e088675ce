/*
 * Implements the Docker Engine client declared in the header: each call builds an EngineRequest
 * (method, versioned target, headers, body) and opens one exchange on a fresh strand through
 * open_checked, which turns any answer outside 2xx into a Server error. JSON answers are decoded
 * by the record reader from the describe overloads, and run_on_strand adds the request line to any
 * failure as context. Pulls read the progress stream line by line and fail on a reported error or
 * a silence. Log requests hand their exchange to a LogStreamState, whose reader task fills a
 * bounded channel that LogStream drains; dropping the LogStream closes the channel and posts a
 * socket close to the strand.
 */
#include "net/docker/docker_client.hpp"
#include "core/task.hpp"

#include "core/text.hpp"

#include <cstdlib>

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
#include "core/json_record.hpp"
#include "net/docker/engine_transport.hpp"
#include "net/docker/log_frames.hpp"

namespace tamberg::net::docker {

namespace asio = boost::asio;
namespace json = boost::json;

// ---------------------------------------------------------------------------------------------
// Errors

std::string display(const core::Error& e) {
    // Only Server errors carry a status; when none is stored the text shows 0 rather than failing.
    switch (e.kind()) {
        case core::ErrorKind::Server:
            return fmt::format("Docker responded with status code {}: {}", e.status().value_or(0), e.message);
        case core::ErrorKind::Stream: return fmt::format("Docker stream error: {}", e.message);
        default: return e.message;
    }
}

// The message is quoted with debug_quoted so embedded quotes or control bytes stay readable in the
// struct-like form.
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
// Pulls

std::string pull_silence_text(std::chrono::milliseconds limit) {
    // Truncates to whole seconds: 90000 ms gives "90 seconds", and a limit under one second gives
    // "0 seconds".
    return fmt::format("Docker sent nothing for {} seconds during the image pull",
                       std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

// Blank lines, lines that are not JSON and JSON that is not an object all count as "no failure",
// so ordinary progress lines pass. errorDetail.message wins over error:
// {"error":"x","errorDetail":{"message":"y"}} gives "y".
std::optional<std::string> pull_progress_error(std::string_view line) {
    const std::string text = core::text::lossy_utf8(line);
    if (core::text::trim(text).empty()) return std::nullopt;
    auto v = core::parse_json(text);
    if (!v || !v->is_object()) return std::nullopt;
    const auto& o = v->as_object();
    if (const auto* d = o.if_contains("errorDetail"); d && d->is_object()) {
        if (const auto* m = d->as_object().if_contains("message"); m && m->is_string())
            return std::string(m->as_string());
    }
    if (const auto* e = o.if_contains("error"); e && e->is_string()) return std::string(e->as_string());
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Encoding

std::string percent_encode(std::string_view text) {
    // Indexed by each half-byte of the input byte to produce the two upper-case digits.
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // The cast to unsigned char keeps bytes of 0x80 and above from shifting as negative
        // values, so 0xC3 becomes "%C3" and not a wrong index.
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            // Low nibble; for a space (0x20) the pair is "%20".
            out += hex[c & 15];
        }
    }
    return out;
}

std::string registry_auth_header_value(const RegistryCredentials& c) {
    // Keys are written in this fixed order and only when present. A record with every field absent
    // still yields a header value: the encoding of "{}".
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

// RestartPolicy is emitted as an object whenever it is present, even when both of its fields are
// absent, which gives an empty {}.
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

// Image is always written, even when empty; the container name is not in the body but in the
// create request's query.
std::string create_container_body(const CreateContainerOptions& options) {
    json::object o;
    o["Image"] = options.image;
    if (options.cmd) o["Cmd"] = string_array(*options.cmd);
    if (options.labels) o["Labels"] = string_map(*options.labels);
    if (options.host_config) o["HostConfig"] = host_config_json(*options.host_config);
    return json::serialize(o);
}

// ---------------------------------------------------------------------------------------------
// Decoding the engine's JSON with the record reader: absent or null fields stay empty, a field of
// the wrong type fails the whole answer, unknown fields are skipped.

auto describe(core::json::Tag<ContainerSummary>) {
    using core::json::field;
    using S = ContainerSummary;
    // Keys match the engine's capitalised JSON names; the record reader finds each overload
    // through its Tag argument.
    return core::json::record<S>("ContainerSummary", field("Id", &S::id), field("Names", &S::names),
                                 field("Image", &S::image), field("State", &S::state), field("Status", &S::status),
                                 field("Created", &S::created), field("Labels", &S::labels));
}

auto describe(core::json::Tag<ContainerState>) {
    using core::json::field;
    using S = ContainerState;
    return core::json::record<S>("ContainerState", field("Status", &S::status), field("Running", &S::running),
                                 field("Paused", &S::paused), field("Restarting", &S::restarting),
                                 field("Dead", &S::dead), field("Pid", &S::pid), field("ExitCode", &S::exit_code),
                                 field("StartedAt", &S::started_at), field("FinishedAt", &S::finished_at));
}

auto describe(core::json::Tag<RestartPolicy>) {
    using core::json::field;
    return core::json::record<RestartPolicy>("RestartPolicy", field("Name", &RestartPolicy::name),
                                             field("MaximumRetryCount", &RestartPolicy::maximum_retry_count));
}

auto describe(core::json::Tag<HostConfig>) {
    using core::json::field;
    return core::json::record<HostConfig>("HostConfig", field("Binds", &HostConfig::binds),
                                          field("NetworkMode", &HostConfig::network_mode),
                                          field("RestartPolicy", &HostConfig::restart_policy),
                                          field("Privileged", &HostConfig::privileged));
}

namespace {

// The inspect answer as the engine nests it; the labels sit under Config.
struct InspectConfig {
    // Config.Labels in the inspect answer; flattened into ContainerInspect::labels by
    // inspect_container.
    std::optional<std::map<std::string, std::string>> labels;
};
auto describe(core::json::Tag<InspectConfig>) {
    return core::json::record<InspectConfig>("Config", core::json::field("Labels", &InspectConfig::labels));
}

// Mirrors the engine's nesting so the reader can decode it; inspect_container then copies it into
// the flat ContainerInspect.
struct InspectAnswer {
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> image;
    std::optional<ContainerState> state;
    std::optional<HostConfig> host_config;
    std::optional<InspectConfig> config;
};
auto describe(core::json::Tag<InspectAnswer>) {
    using core::json::field;
    using A = InspectAnswer;
    return core::json::record<A>("ContainerInspectResponse", field("Id", &A::id), field("Name", &A::name),
                                 field("Image", &A::image), field("State", &A::state),
                                 field("HostConfig", &A::host_config), field("Config", &A::config));
}

struct CreateAnswer {
    std::string id;
};
auto describe(core::json::Tag<CreateAnswer>) {
    return core::json::record<CreateAnswer>("ContainerCreateResponse", core::json::field("Id", &CreateAnswer::id));
}

// "JSON error: `State`: `Pid`: invalid type: ...": the reader's text after the fields it was in.
core::Error decode_error(const core::Error& e) {
    // The reader's context is walked in reverse so the outer field comes first, as in the example
    // above.
    std::string text = "JSON error: ";
    for (auto it = e.context().rbegin(); it != e.context().rend(); ++it) text += *it + ": ";
    return core::Error(text + e.message);
}

// Inclusive bounds: 200 and 299 are successes, 199 and 300 are not.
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
    // The body lambda is held by reference and captures the caller's locals, which stay alive
    // because the caller awaits this task to its end.
    auto task = body();
    auto result = co_await core::run_on(strand, std::move(task));
    // Only failures get the request line; a success passes through unchanged.
    if (!result) co_return std::move(result).error().with_context(std::move(request_line));
    co_return result;
}

// For example "GET /v1.43/containers/json?all=true", used as error context.
std::string request_line(const EngineRequest& request) { return request.method + " " + request.target; }

// A new strand on the current executor, so that concurrent requests never share a Beast stream.
core::Task<asio::strand<asio::any_io_executor>> new_strand() {
    auto ex = co_await asio::this_coro::executor;
    co_return core::new_strand(ex);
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
        // The error body is read within the same time-out; if that read fails, its error is
        // returned instead of a Server error.
        auto body = co_await exchange->read_rest();
        if (!body) co_return std::move(body).error();
        co_return server_error_from(status, *body);
    }
    co_return exchange;
}

// A request whose whole answer is read within the time-out; the body of a 2xx answer.
core::Task<core::Result<std::string>> request_whole(std::string socket_path, EngineRequest request,
                                                    std::chrono::milliseconds timeout) {
    // The strand exists before the lambda, so opening and reading both run on it; socket_path and
    // request are captured by reference and outlive the awaited call.
    auto strand = co_await new_strand();
    auto line = request_line(request);
    auto body = [&]() -> core::Task<core::Result<std::string>> {
        auto exchange = co_await open_checked(strand, socket_path, std::move(request), timeout);
        if (!exchange) co_return std::move(exchange).error();
        co_return co_await (*exchange)->read_rest();
    };
    co_return co_await run_on_strand<core::Result<std::string>>(strand, std::move(line), body);
}

// A request whose whole answer is one JSON record (or a list of them).
template <typename T>
core::Task<core::Result<T>> request_json(std::string socket_path, EngineRequest request,
                                         std::chrono::milliseconds timeout) {
    // The request line is taken before the request is moved into request_whole, for use as
    // decode-failure context.
    auto line = request_line(request);
    auto body = co_await request_whole(std::move(socket_path), std::move(request), timeout);
    if (!body) co_return std::move(body).error();
    auto decoded = core::json::read<T>(*body);
    // Transport and status failures already carry the request line from request_whole; only
    // decoding failures get it here.
    if (!decoded) co_return decode_error(decoded.error()).with_context(std::move(line));
    co_return std::move(decoded).value();
}

// path("/containers/json") gives "/v1.43/containers/json".
std::string path(std::string_view rest) { return fmt::format("/v{}{}", api_version, rest); }
std::string container_path(std::string_view name, std::string_view op) {
    // The name is percent-encoded as a single segment: container_path("web app", "/json") gives
    // "/v1.43/containers/web%20app/json", and a "/" in a name becomes %2F.
    return path(fmt::format("/containers/{}{}", percent_encode(name), op));
}
// The engine's query flags are the literal words true and false.
const char* flag(bool b) { return b ? "true" : "false"; }

}  // namespace

core::Error server_error_from(std::uint16_t status, std::string_view body) {
    // Uses the engine's {"message": ...} when present; otherwise the raw body becomes the message,
    // so status 500 with body "oops" gives server(500, "oops").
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
    co_return co_await request_json<std::vector<ContainerSummary>>(socket_path_, std::move(req), timeout_);
}

core::Task<core::Result<ContainerInspect>> DockerClient::inspect_container(std::string name) {
    EngineRequest req{"GET", container_path(name, "/json"), {}, {}};
    // Fields move across one by one; labels are taken only when the Config object was present.
    auto answer = co_await request_json<InspectAnswer>(socket_path_, std::move(req), timeout_);
    if (!answer) co_return std::move(answer).error();
    ContainerInspect c;
    c.id = std::move(answer->id);
    c.name = std::move(answer->name);
    c.image = std::move(answer->image);
    c.state = std::move(answer->state);
    c.host_config = std::move(answer->host_config);
    if (answer->config) c.labels = std::move(answer->config->labels);
    co_return c;
}

core::Task<core::Result<std::string>> DockerClient::create_container(CreateContainerOptions options) {
    // The name travels in the query and everything else in the JSON body built by
    // create_container_body.
    EngineRequest req{"POST", path("/containers/create?name=" + percent_encode(options.name)), {},
                      create_container_body(options)};
    auto answer = co_await request_json<CreateAnswer>(socket_path_, std::move(req), timeout_);
    if (!answer) co_return std::move(answer).error();
    co_return std::move(answer->id);
}

core::Task<core::Result<void>> DockerClient::start_container(std::string name) {
    EngineRequest req{"POST", container_path(name, "/start"), {}, {}};
    // Any 2xx answer counts as success; its body is read and discarded.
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
    // An empty op leaves the bare container path, giving for example
    // "/v1.43/containers/x?v=false&force=true&link=false".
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
    // X-Registry-Auth is added only when credentials are given; anonymous pulls send no header.
    if (credentials) req.headers.emplace_back("X-Registry-Auth", registry_auth_header_value(*credentials));
    auto strand = co_await new_strand();
    auto request = request_line(req);
    auto body = [&]() -> core::Task<core::Result<void>> {
        auto opened = co_await open_checked(strand, socket_path_, std::move(req), timeout_);
        if (!opened) co_return std::move(opened).error();
        auto& exchange = *opened;
        std::string line;
        // Turns a failure reported inside the 2xx progress stream into a Stream error, as distinct
        // from transport failures.
        const auto judge = [&](std::string_view l) -> std::optional<core::Error> {
            if (auto message = pull_progress_error(l)) return core::Error(core::ErrorKind::Stream, std::move(*message));
            return std::nullopt;
        };
        for (;;) {
            // The progress stream lasts as long as the pull, but each of its pieces is bounded.
            const auto deadline = std::chrono::steady_clock::now() + pull_idle_limit_;
            exchange->expires_after(pull_idle_limit_);
            auto piece = co_await exchange->next_piece();
            // A failure that arrives once the idle bound has passed is reported as a silence.
            // Earlier failures, such as a closed socket, keep their own error.
            if (!piece && std::chrono::steady_clock::now() >= deadline) co_return core::Error(pull_silence_text(pull_idle_limit_));
            if (!piece) co_return std::move(piece).error();
            // An empty piece marks the end of the body.
            if (!*piece) break;
            std::string_view rest = **piece;
            // Complete lines are judged as soon as their newline arrives. A partial tail is
            // carried in `line` into the next piece, so a JSON line split across pieces is judged
            // whole.
            for (auto nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
                line.append(rest.substr(0, nl));
                rest.remove_prefix(nl + 1);
                if (auto e = judge(line)) co_return std::move(*e);
                line.clear();
            }
            // Bounds the carried partial line, so a stream that never sends a newline cannot grow
            // it without limit.
            if (line.size() + rest.size() > max_engine_body)
                co_return core::Error("progress line exceeds the size limit");
            line.append(rest);
        }
        // A final line without a trailing newline is judged too; an empty one yields no failure.
        if (auto e = judge(line)) co_return std::move(*e);
        co_return core::Unit{};
    };
    co_return co_await run_on_strand<core::Result<void>>(strand, std::move(request), body);
}

// ---------------------------------------------------------------------------------------------
// Log streams

class LogStreamState {
public:
    // The channel holds up to 64 results, so the reader can run that far ahead of the consumer.
    LogStreamState(asio::strand<asio::any_io_executor> s, Exchange e)
        : strand(std::move(s)), exchange(std::move(e)), frames(64) {}

    asio::strand<asio::any_io_executor> strand;
    Exchange exchange;  // touched on the strand only
    core::Channel<core::Result<LogFrame>> frames;

    // Holds a shared_ptr to its state, so the state outlives a dropped LogStream until this loop
    // ends. A transport error is sent as the last item, and a truncated final frame is reported by
    // decoder.finish. In every case the channel is closed and the exchange released on the strand.
    static core::Task<void> read(std::shared_ptr<LogStreamState> self) {
        // The content type selects raw bytes or the engine's multiplexed framing for the decoder.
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
                // A false send means the consumer closed the channel (the LogStream was dropped).
                // A failed frame is delivered and then ends the stream, matching "after an error
                // the stream ends".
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
        // The current state moves into a temporary, whose destructor closes the old stream before
        // the new one is taken; self-assignment is skipped so it does not close itself.
        LogStream old(std::move(*this));  // closes the stream this one held
        state_ = std::move(o.state_);
    }
    return *this;
}

LogStream::~LogStream() {
    // A moved-from stream holds no state and has nothing to close.
    if (!state_) return;
    // Closing the channel first makes the reader's next send fail, so it stops even if frames are
    // still arriving.
    state_->frames.close();
    // The reader may be waiting on the socket: closing it ends that read.
    asio::post(state_->strand, [s = state_] {
        // The exchange is touched only on the strand. The lambda's shared_ptr copy keeps the state
        // alive until this posted job runs, and the check skips a reader that has already released
        // the exchange.
        if (s->exchange) s->exchange->close();
    });
}

// Yields frames and errors in the order the reader sent them; nothing comes back once the channel
// is closed and empty.
core::Task<std::optional<core::Result<LogFrame>>> LogStream::next() { co_return co_await state_->frames.receive(); }

core::Task<std::pair<LogStream::Wait, std::optional<core::Result<LogFrame>>>> LogStream::next_for(
    std::chrono::steady_clock::duration timeout) {
    auto [status, item] = co_await state_->frames.receive_for(timeout);
    // Any status other than Item or TimedOut is reported as Ended.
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
    // Only positive values are sent, so 0 or a negative value leaves the bound out.
    if (o.since > 0) query += fmt::format("&since={}", o.since);
    if (o.until > 0) query += fmt::format("&until={}", o.until);
    // The tail value is percent-encoded because it is placed in the query as given.
    if (!o.tail.empty()) query += "&tail=" + percent_encode(o.tail);
    EngineRequest req{"GET", container_path(name, "/logs") + query, {}, {}};
    auto strand = co_await new_strand();
    auto request = request_line(req);
    auto body = [&]() -> core::Task<core::Result<LogStream>> {
        auto opened = co_await open_checked(strand, socket_path_, std::move(req), timeout_);
        if (!opened) co_return std::move(opened).error();
        (*opened)->stop_deadline();
        auto state = std::make_shared<LogStreamState>(strand, std::move(*opened));
        // On the strand that owns the stream's state.
        core::spawn_task_on(strand, "engine log stream", LogStreamState::read(state), core::TaskEnd::Expected);
        co_return LogStream(std::move(state));
    };
    co_return co_await run_on_strand<core::Result<LogStream>>(strand, std::move(request), body);
}

}  // namespace tamberg::net::docker
