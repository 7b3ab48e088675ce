/*
 * Starts the agent through unshare in a private mount namespace, where a shell bind-mounts the
 * test's opt and run folders over /opt and /run and then execs the agent with its arguments.
 * Before that it settles the environment. Each proxy variable that the test did not set is unset.
 * DOCKER_HOST points at the engine named by VARNOKE_TEST_ENGINE_SOCK when that is set. Otherwise
 * DOCKER_HOST is unset unless the test set it itself.
 */
#include "support/agent_process.hpp"

#include <algorithm>
#include <cstdlib>

namespace tamberg::testing {

const std::vector<std::string>& proxy_variables() {
    static const std::vector<std::string> names{"http_proxy", "https_proxy", "all_proxy", "no_proxy",
                                                "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"};
    return names;
}

AgentProcess::AgentProcess(const std::string& exe, const std::vector<std::string>& args, Options options) {
    if (options.opt.empty()) {
        own_opt_.emplace();
        opt_ = own_opt_->path();
    } else {
        opt_ = options.opt;
    }
    auto& set = options.env_set;
    auto& unset = options.env_unset;
    // A proxy variable the test sets is left alone, so a test can still hand the agent a proxy on
    // purpose.
    for (const auto& name : proxy_variables())
        if (!set.contains(name)) unset.push_back(name);
    // The test engine, when there is one; never the machine's. A test that unsets DOCKER_HOST
    // leaves the agent only /run's socket.
    const bool no_docker_host = std::find(unset.begin(), unset.end(), "DOCKER_HOST") != unset.end();
    const char* engine = std::getenv("VARNOKE_TEST_ENGINE_SOCK");
    if (engine && *engine) {
        // The link is made in run_, so inside the namespace it appears as /run/docker.sock.
        std::filesystem::create_symlink(engine, run_.path() / "docker.sock");
        // try_emplace keeps a DOCKER_HOST that the test set itself.
        if (!no_docker_host) set.try_emplace("DOCKER_HOST", std::string("unix://") + engine);
    } else if (!set.contains("DOCKER_HOST")) {
        unset.push_back("DOCKER_HOST");
    }
    // unshare runs the shell with $0 as exe, $1 as the opt folder and $2 as the run folder; after
    // shift 2, "$@" holds only the agent's own args.
    std::vector<std::string> wrapped{"--mount", "--propagation", "private", "/bin/sh", "-c",
                                     "opt=$1 run=$2; shift 2; "
                                     "mount --bind \"$opt\" /opt && mount --bind \"$run\" /run && exec \"$0\" \"$@\"",
                                     exe, opt_.string(), run_.path().string()};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    // process_ is made last, once opt_ and run_ exist, so the folders are there before the shell
    // mounts them.
    process_.emplace("/usr/bin/unshare", wrapped,
                     ChildProcess::Options{options.cwd, std::move(set), std::move(unset), options.stderr_fd});
}

}  // namespace tamberg::testing
