// The configuration file's text: parsed, then every key the agent reads without a fatal exit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "parts/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tamberg::parts::config::AgentConfig;
    auto config = AgentConfig::parse(std::string(reinterpret_cast<const char*>(data), size));
    if (!config) return 0;
    (void)config->get_http_port();
    (void)config->get_device_name();
    return 0;
}
