#include "web_server/apps.hpp"

#include <cstdint>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "net/docker/docker_client.hpp"
#include "parts/config.hpp"

namespace tamberg::web_server {
namespace {

constexpr std::string_view target = "tamberg::web_server";

// One code point from UTF-8 text; invalid bytes come back one at a time as themselves.
std::uint32_t next_code_point(std::string_view s, std::size_t& i, std::size_t& len) {
    auto b = static_cast<unsigned char>(s[i]);
    len = 1;
    std::uint32_t cp = b;
    if (b >= 0xC0 && b < 0xE0) { len = 2; cp = b & 0x1F; }
    else if (b >= 0xE0 && b < 0xF0) { len = 3; cp = b & 0x0F; }
    else if (b >= 0xF0 && b < 0xF8) { len = 4; cp = b & 0x07; }
    if (len > 1) {
        if (i + len > s.size()) { len = 1; return b; }
        for (std::size_t k = 1; k < len; ++k) {
            auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) { len = 1; return b; }
            cp = (cp << 6) | (c & 0x3F);
        }
    }
    return cp;
}

}  // namespace

std::string debug_string(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 0;
        auto cp = next_code_point(text, i, len);
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) out += fmt::format("\\u{{{:x}}}", cp);
                else out.append(text.substr(i, len));
        }
        i += len;
    }
    out += '"';
    return out;
}

std::string debug_names(const std::optional<std::vector<std::string>>& names) {
    if (!names) return "None";
    std::string out = "Some([";
    for (std::size_t i = 0; i < names->size(); ++i) {
        if (i) out += ", ";
        out += debug_string((*names)[i]);
    }
    return out + "])";
}

std::string debug_labels(const std::map<std::string, std::string>& labels) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : labels) {
        if (!first) out += ", ";
        first = false;
        out += debug_string(k);
        out += ": ";
        out += debug_string(v);
    }
    return out + "}";
}

std::optional<AppInfo> parse_app_labels(const std::map<std::string, std::string>& labels) {
    if (labels.empty()) return std::nullopt;
    auto url = labels.find("vkn.app.appUrl");
    if (url == labels.end()) return std::nullopt;
    auto visible = labels.find("vkn.app.isVisible");
    if (visible == labels.end()) return std::nullopt;
    AppInfo app;
    app.appUrl = url->second;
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
    if (!containers) co_return core::make_error("Failed to list containers: {}", containers.error().to_string());

    boost::json::array list;
    for (const auto& container : *containers) {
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

    auto config = parts::config::AgentConfig::load();
    boost::json::object apps;
    apps["deviceName"] = config.get_device_name().value_or("Varnoke");
    apps["list"] = std::move(list);
    boost::json::object root;
    root["apps"] = std::move(apps);
    co_return boost::json::serialize(root);
}

}  // namespace tamberg::web_server
