#include "parts/deploy/docker.hpp"

namespace tamberg::parts::deploy {

core::Task<net::docker::DockerResult<void>> DockerManager::prewarm_local_docker_cache() {
    co_return net::docker::DockerResult<void>{};
}

}  // namespace tamberg::parts::deploy
