/*
 * Creates a named container through a Docker client on the real engine's socket, and keeps the
 * creation error as display text instead of throwing. The destructor force-removes the container,
 * and status() inspects it afresh on each call.
 */
#include "support/engine_container.hpp"

#include "support/fake_engine.hpp"

namespace tamberg::testing {

TestContainer::TestContainer(const RealEngine& engine, std::string_view prefix)
    : client_(net::docker::DockerClient::at_socket(engine.socket)), name_(unique_container_name(prefix)) {
    net::docker::CreateContainerOptions create(name_, engine.image);
    // sleep runs in the background and the shell waits on it, so the TERM trap runs within about
    // 0.2 s instead of after a blocking sleep.
    create.cmd = std::vector<std::string>{"sh", "-c", "trap 'exit 0' TERM; while true; do sleep 0.2 & wait $!; done"};
    auto made = block_on(client_.create_container(create));
    if (!made) creation_error_ = net::docker::display(made.error());
}

TestContainer::~TestContainer() {
    (void)block_on(client_.remove_container(name_, net::docker::RemoveOptions(false, true, false)));
}

std::string TestContainer::status() const {
    auto client = client_;
    auto inspected = block_on(client.inspect_container(name_));
    // Only a server error with status 404 reads as "<gone>"; any other failure reads as "<error>".
    if (!inspected) return inspected.error().is(core::ErrorKind::Server) && inspected.error().status() == 404 ? "<gone>" : "<error>";
    return inspected->state && inspected->state->status ? *inspected->state->status : "<none>";
}

}  // namespace tamberg::testing
