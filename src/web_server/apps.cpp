/*
 * Builds the home screen's app list: get_visible_apps_json lists the running containers through
 * the local Docker client, turns each container's labels into an AppInfo with parse_app_labels,
 * and serializes the result together with the device name from the agent config. A container with
 * no labels, or one without the two required labels, is logged through debug_names or debug_labels
 * and left out of the list. A failed container listing ends the call with an error text instead of
 * JSON.
 */
#include "web_server/apps.hpp"

#include <cstdint>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "net/docker/docker_client.hpp"
#include "parts/config.hpp"

namespace tamberg::web_server {
namespace {

// Log target under which skipped containers are reported.
constexpr std::string_view target = "tamberg::web_server";

}  // namespace

std::string debug_names(const std::optional<std::vector<std::string>>& names) {
    // Names are joined by ", " after debug_quoted, so two names come out as Some(["/a", "/b"]) and
    // an empty vector as Some([]).
    if (!names) return "None";
    std::string out = "Some([";
    for (std::size_t i = 0; i < names->size(); ++i) {
        if (i) out += ", ";
        out += core::text::debug_quoted((*names)[i]);
    }
    return out + "])";
}

std::string debug_labels(const std::map<std::string, std::string>& labels) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : labels) {
        if (!first) out += ", ";
        first = false;
        out += core::text::debug_quoted(k);
        out += ": ";
        out += core::text::debug_quoted(v);
    }
    return out + "}";
}

std::optional<AppInfo> parse_app_labels(const std::map<std::string, std::string>& labels) {
    // An empty map takes the early return; the lookups below would give the same nothing.
    if (labels.empty()) return std::nullopt;
    auto url = labels.find("vkn.app.appUrl");
    if (url == labels.end()) return std::nullopt;
    auto visible = labels.find("vkn.app.isVisible");
    if (visible == labels.end()) return std::nullopt;
    AppInfo app;
    app.appUrl = url->second;
    // Only the exact text "true" makes an app visible; "True", "1" or "yes" all give false.
    app.isVisible = visible->second == "true";
    auto name = labels.find("vkn.app.appName");
    app.name = name == labels.end() ? "Unnamed" : name->second;
    auto icon = labels.find("vkn.app.appIcon");
    app.appIcon = icon == labels.end() ? "none" : icon->second;
    return app;
}

core::Task<core::Result<std::string>> get_visible_apps_json() {
    auto client = net::docker::DockerClient::from_local_defaults();
    auto containers = co_await client.list_containers(false);
    if (!containers) co_return core::make_error("Failed to list containers: {}", net::docker::display(containers.error()));

    boost::json::array list;
    for (const auto& container : *containers) {
        // A container whose labels are absent is told apart from one whose labels lack the
        // required keys, so the two are logged differently.
        if (!container.labels) {
            core::log::error(target, "Container skipped (no labels): {}", debug_names(container.names));
            continue;
        }
        auto app = parse_app_labels(*container.labels);
        if (!app) {
            core::log::error(target, "Container skipped due to missing required labels: {}",
                             debug_labels(*container.labels));
            continue;
        }
        // Keys in sorted byte order, as every object of this answer.
        boost::json::object entry;
        entry["appIcon"] = app->appIcon;
        entry["appUrl"] = app->appUrl;
        entry["isVisible"] = app->isVisible;
        entry["name"] = app->name;
        list.emplace_back(std::move(entry));
    }

    // The config is loaded on every call, after the container list has been built.
    auto config = parts::config::AgentConfig::load();
    boost::json::object apps;
    apps["deviceName"] = config.get_device_name().value_or("Varnoke");
    apps["list"] = std::move(list);
    boost::json::object root;
    root["apps"] = std::move(apps);
    co_return boost::json::serialize(root);
}

}  // namespace tamberg::web_server
