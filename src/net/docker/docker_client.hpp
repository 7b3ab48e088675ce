// A small Docker Engine API client: HTTP/1.1 on the engine's Unix socket, API version 1.43, one
// connection per request. The HTTP machinery lives in engine_transport.cpp; this header stays
// free of Beast so that its users compile quickly.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "core/result.hpp"

namespace tamberg::net::docker {

// The engine client's log target (the agent's logger switches it off).
inline constexpr std::string_view log_target = "tamberg::net::docker";

inline constexpr std::string_view api_version = "1.43";
inline constexpr std::string_view default_socket_path = "/var/run/docker.sock";

// The engine client's failures are core::Errors of three kinds: Server (the engine answered with a
// status outside 2xx: status() and the engine's message), Stream (the engine reported a failure
// inside a success answer, as a pull's progress stream does) and Other (connect, time-out,
// malformed answer, decoding).

// An image pull's progress stream keeps sending lines while the pull goes on: an engine silent for
// this long has stopped answering, and the pull fails instead of holding its caller for ever.
inline constexpr std::chrono::milliseconds pull_idle_limit = std::chrono::minutes(10);
// The failure text of a pull that went silent for `limit`.
std::string pull_silence_text(std::chrono::milliseconds limit);

// The failure one line of a pull's progress stream reports, if any: errorDetail.message when it is
// a string, else error when that is a string. The line's bytes are read as UTF-8 with invalid
// sequences replaced, so an odd byte does not hide the failure.
std::optional<std::string> pull_progress_error(std::string_view line);

// Display text, e.g. "Docker responded with status code 404: No such container: x".
std::string display(const core::Error& error);
// Debug form, e.g. DockerResponseServerError { status_code: 404, message: "No such container: x" }.
std::string debug(const core::Error& error);

// The option records below have constructors on purpose, so that `co_await client.logs(name,
// LogsOptions{})` is safe (g++ 12 co_await temporaries, see core/async.hpp).

// The engine's registry credential record; absent fields are left out of the JSON.
struct RegistryCredentials {
    RegistryCredentials() {}
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> auth;
    std::optional<std::string> email;
    std::optional<std::string> serveraddress;
    std::optional<std::string> identitytoken;
    std::optional<std::string> registrytoken;
};

// The X-Registry-Auth value: compact JSON of the present fields, URL-safe base64 with padding.
std::string registry_auth_header_value(const RegistryCredentials& credentials);

// One entry of the container list, fields as the engine names them.
struct ContainerSummary {
    std::optional<std::string> id;
    std::optional<std::vector<std::string>> names;  // each with its leading "/"
    std::optional<std::string> image;
    std::optional<std::string> state;
    std::optional<std::string> status;
    std::optional<std::int64_t> created;  // seconds since the epoch
    std::optional<std::map<std::string, std::string>> labels;
};

struct ContainerState {
    std::optional<std::string> status;  // "running", "exited", ...
    std::optional<bool> running;
    std::optional<bool> paused;
    std::optional<bool> restarting;
    std::optional<bool> dead;
    std::optional<std::int64_t> pid;
    std::optional<std::int64_t> exit_code;
    std::optional<std::string> started_at;
    std::optional<std::string> finished_at;
};

struct RestartPolicy {
    RestartPolicy() {}
    RestartPolicy(std::string n, std::int64_t retries) : name(std::move(n)), maximum_retry_count(retries) {}
    std::optional<std::string> name;  // "always", "unless-stopped", ...
    std::optional<std::int64_t> maximum_retry_count;
};

// The engine's host settings; only present fields are sent, the engine defaults the rest.
struct HostConfig {
    HostConfig() {}
    std::optional<std::vector<std::string>> binds;
    std::optional<std::string> network_mode;
    std::optional<RestartPolicy> restart_policy;
    std::optional<bool> privileged;
};

struct ContainerInspect {
    std::optional<std::string> id;
    std::optional<std::string> name;  // with its leading "/"
    std::optional<std::string> image;
    std::optional<ContainerState> state;
    std::optional<HostConfig> host_config;
    std::optional<std::map<std::string, std::string>> labels;  // Config.Labels
};

struct CreateContainerOptions {
    CreateContainerOptions() {}
    CreateContainerOptions(std::string n, std::string img) : name(std::move(n)), image(std::move(img)) {}
    std::string name;
    std::string image;
    std::optional<std::vector<std::string>> cmd;
    std::optional<std::map<std::string, std::string>> labels;
    std::optional<HostConfig> host_config;
};

// The JSON body of a create request (only the present fields), as sent on the wire.
std::string create_container_body(const CreateContainerOptions& options);

struct RemoveOptions {
    RemoveOptions() {}
    RemoveOptions(bool v_, bool force_, bool link_) : v(v_), force(force_), link(link_) {}
    bool v = false;
    bool force = false;
    bool link = false;
};

struct LogsOptions {
    LogsOptions() {}
    bool follow = true;
    bool stdout_ = true;
    bool stderr_ = true;
    bool timestamps = true;
    std::int64_t since = 0;  // 0: from the beginning
    std::int64_t until = 0;  // 0: no end
    std::string tail;        // empty: every line
};

struct LogFrame {
    enum class Stream { StdIn, StdOut, StdErr, Console };
    Stream stream;
    std::string bytes;
};

class LogStreamState;

// A container's log as it comes. One reader task per stream reads the engine's answer into a
// queue, so waiting for the next frame can be given up (time-out, a race) without harming the
// stream. Dropping the stream closes the connection (on the stream's executor, so drop it while
// that io_context still exists).
class LogStream {
public:
    explicit LogStream(std::shared_ptr<LogStreamState> state);
    LogStream(LogStream&&) noexcept;
    LogStream& operator=(LogStream&&) noexcept;
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;
    ~LogStream();

    // The next frame or error; nothing at the end of the stream. After an error the stream ends.
    core::Task<std::optional<core::Result<LogFrame>>> next();

    enum class Wait { Item, TimedOut, Ended };
    // As next(), but gives up after `timeout` (Wait::TimedOut), leaving the stream intact.
    core::Task<std::pair<Wait, std::optional<core::Result<LogFrame>>>> next_for(std::chrono::steady_clock::duration timeout);

private:
    std::shared_ptr<LogStreamState> state_;
};

class DockerClient {
public:
    // DOCKER_HOST when it begins with "unix://", else /var/run/docker.sock. Touches nothing.
    static DockerClient from_local_defaults();
    static DockerClient at_socket(std::string path);

    const std::string& socket_path() const { return socket_path_; }
    void set_timeout_for_testing(std::chrono::milliseconds timeout) { timeout_ = timeout; }
    void set_pull_idle_limit_for_testing(std::chrono::milliseconds limit) { pull_idle_limit_ = limit; }

    core::Task<core::Result<std::vector<ContainerSummary>>> list_containers(bool all);
    core::Task<core::Result<ContainerInspect>> inspect_container(std::string name);
    // The new container's id.
    core::Task<core::Result<std::string>> create_container(CreateContainerOptions options);
    core::Task<core::Result<void>> start_container(std::string name);
    core::Task<core::Result<void>> stop_container(std::string name);
    core::Task<core::Result<void>> remove_container(std::string name, RemoveOptions options);
    // Pulls `from_image`, reading the engine's progress stream to its end; an error reported in
    // the stream fails the pull (a Stream error), and so does a silence of the pull's idle bound.
    core::Task<core::Result<void>> create_image(std::string from_image, std::optional<RegistryCredentials> credentials);
    core::Task<core::Result<LogStream>> logs(std::string name, LogsOptions options);

private:
    explicit DockerClient(std::string socket_path) : socket_path_(std::move(socket_path)) {}

    std::string socket_path_;
    std::chrono::milliseconds timeout_{std::chrono::seconds(120)};
    std::chrono::milliseconds pull_idle_limit_{pull_idle_limit};
};

// RFC 3986 percent-encoding: unreserved characters kept, every other byte %XX (upper-case).
std::string percent_encode(std::string_view text);

}  // namespace tamberg::net::docker
