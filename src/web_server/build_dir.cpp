#include "web_server/build_dir.hpp"

#include <string>

namespace tamberg::web_server {
namespace {

// The components of a relative path joined by single "/"; false when the path cannot match any
// stored file (it starts at the root, or with a "." component, which stored paths never have).
bool normal_form(std::string_view path, std::string& out) {
    if (path.starts_with('/')) return false;
    out.clear();
    bool first = true;
    while (!path.empty()) {
        auto cut = path.find('/');
        auto part = path.substr(0, cut);
        path = cut == std::string_view::npos ? std::string_view{} : path.substr(cut + 1);
        if (part.empty()) continue;
        if (part == ".") {
            if (first) return false;
            continue;
        }
        first = false;
        if (!out.empty()) out += '/';
        out += part;
    }
    return true;
}

}  // namespace

const EmbeddedFile* find_build_file(std::string_view wanted) {
    std::string normal;
    if (!normal_form(wanted, normal) || normal.empty()) return nullptr;
    // Stored paths come from the build in normal form already, so a plain comparison suffices.
    for (const auto& file : embedded_files())
        if (file.path == normal) return &file;
    return nullptr;
}

std::string_view content_type_for(std::string_view request_path) {
    auto dot = request_path.rfind('.');
    auto ext = dot == std::string_view::npos ? request_path : request_path.substr(dot + 1);
    if (ext == "js") return "application/javascript";
    if (ext == "css") return "text/css";
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "html") return "text/html";
    if (ext == "json") return "application/json";
    return "application/octet-stream";
}

std::string_view path_of_target(std::string_view target) {
    // Absolute form ("http://host/path?q"): the path starts after the authority.
    if (!target.starts_with('/')) {
        if (auto scheme = target.find("://"); scheme != std::string_view::npos) {
            auto rest = target.substr(scheme + 3);
            auto slash = rest.find_first_of("/?#");
            target = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
        }
    }
    auto end = target.find_first_of("?#");
    auto path = target.substr(0, end);
    return path.empty() ? std::string_view("/") : path;
}

}  // namespace tamberg::web_server
