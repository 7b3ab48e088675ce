// The app list of the home screen, built from the labels of the running containers.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/result.hpp"

namespace tamberg::web_server {

struct AppInfo {
    std::string appUrl;
    bool isVisible = false;
    std::string name;
    std::string appIcon;

    bool operator==(const AppInfo&) const = default;
};

// The app a container declares, or nothing when "vkn.app.appUrl" or "vkn.app.isVisible" is absent.
std::optional<AppInfo> parse_app_labels(const std::map<std::string, std::string>& labels);

// {"apps":{"deviceName":...,"list":[...]}} for the running containers, or an error text.
core::Task<core::Result<std::string>> get_visible_apps_json();

// Debug forms of what a skipped container is logged with: Some(["/a"]) or None, {"k": "v"}.
std::string debug_names(const std::optional<std::vector<std::string>>& names);
std::string debug_labels(const std::map<std::string, std::string>& labels);

}  // namespace tamberg::web_server
