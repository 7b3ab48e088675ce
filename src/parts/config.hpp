// The agent's settings file "config/default.yml": read afresh by every user, rewritten only by
// set_device_name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>

#include "core/result.hpp"

namespace tamberg::parts::config {

inline constexpr const char* config_path = "config/default.yml";
inline constexpr std::uint16_t default_http_port = 8523;

class AgentConfig {
public:
    // Loads the file; a missing, unreadable or malformed file is fatal (VKN-E10007).
    static AgentConfig load();

    std::string get_agent_id() const;                 // fatal VKN-E10008 when missing
    std::string get_agent_secret() const;             // fatal VKN-E10009 when missing
    std::optional<std::string> get_device_name() const;
    std::uint16_t get_http_port() const;
    // Rewrites the file from this snapshot with device_name set; every failure is fatal.
    void set_device_name(const std::string& name) const;

    // Parsing without the fatal exits, for the loader and the tests: what is wrong with a text that
    // cannot be used (not UTF-8, not YAML, two documents, an alias).
    static core::Result<AgentConfig> parse(const std::string& text);

    // A plain scalar as text: numbers as written, booleans as "true" or "false"; null, maps and
    // lists give none.
    static std::optional<std::string> scalar_text(const YAML::Node& node);

private:
    explicit AgentConfig(YAML::Node root) : root_(std::move(root)) {}
    std::optional<std::string> text_key(const char* key) const;

    YAML::Node root_;  // always a mapping
};

}  // namespace tamberg::parts::config
