#include "parts/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>

#include "core/text.hpp"
#include "parts/errors.hpp"

namespace tamberg::parts::config {
namespace {

using errors::ErrorCode;
using errors::fatal_error;

enum class PlainType { Null, Bool, Int, Float, String };

// YAML 1.2 core-schema resolution of a plain scalar.
PlainType resolve_plain(const std::string& s) {
    static const std::regex null_re("^(~|null|Null|NULL|)$");
    static const std::regex bool_re("^(true|True|TRUE|false|False|FALSE)$");
    static const std::regex int_re("^([-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+)$");
    static const std::regex float_re(
        "^([-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN))$");
    if (std::regex_match(s, null_re)) return PlainType::Null;
    if (std::regex_match(s, bool_re)) return PlainType::Bool;
    if (std::regex_match(s, int_re)) return PlainType::Int;
    if (std::regex_match(s, float_re)) return PlainType::Float;
    return PlainType::String;
}

bool is_plain(const YAML::Node& n) { return n.Tag() == "?" || n.Tag().empty(); }

// The value of a plain integer scalar, if it fits 64 bits.
std::optional<long long> plain_int(const std::string& s) {
    long long v = 0;
    std::string_view t(s);
    int base = 10;
    bool neg = false;
    if (t.starts_with("0x")) { t.remove_prefix(2); base = 16; }
    else if (t.starts_with("0o")) { t.remove_prefix(2); base = 8; }
    else if (!t.empty() && (t[0] == '+' || t[0] == '-')) { neg = t[0] == '-'; t.remove_prefix(1); }
    unsigned long long u = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), u, base);
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    if (neg) {
        if (u > 9223372036854775808ULL) return std::nullopt;
        v = u == 9223372036854775808ULL ? std::numeric_limits<long long>::min() : -static_cast<long long>(u);
    } else {
        if (u > 9223372036854775807ULL) return std::nullopt;
        v = static_cast<long long>(u);
    }
    return v;
}

// Writes a node so that every scalar reads back with the type it had: quoted scalars stay quoted.
void emit_node(YAML::Emitter& out, const YAML::Node& n) {
    switch (n.Type()) {
        case YAML::NodeType::Map:
            out << YAML::BeginMap;
            for (auto it = n.begin(); it != n.end(); ++it) {
                out << YAML::Key;
                emit_node(out, it->first);
                out << YAML::Value;
                emit_node(out, it->second);
            }
            out << YAML::EndMap;
            break;
        case YAML::NodeType::Sequence:
            out << YAML::BeginSeq;
            for (const auto& e : n) emit_node(out, e);
            out << YAML::EndSeq;
            break;
        case YAML::NodeType::Scalar:
            if (is_plain(n))
                out << n.Scalar();
            else
                out << YAML::DoubleQuoted << n.Scalar();
            break;
        case YAML::NodeType::Null:
        case YAML::NodeType::Undefined:
            out << YAML::Null;
            break;
    }
}

std::string config_error(ErrorCode code, std::string_view code_text) {
    return fmt::format("{} - {}", code_text, errors::to_string(code));
}

// The whole file, or nothing when it cannot be opened or read (a directory fails at the read).
std::optional<std::string> read_whole_file(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// Replaces the file atomically: a reader sees the old or the new file, never a partial one. A
// symbolic link is written through: the temporary file goes beside the link's target, which is
// replaced, and the link stays.
bool write_atomically(const std::string& path, const std::string& text) {
    namespace fs = std::filesystem;
    fs::path target(path);
    struct stat link{};
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        std::error_code ec;
        target = fs::weakly_canonical(target, ec);
        if (ec) return false;
    }
    fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    mode_t mode = 0600;
    struct stat st{};
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
    std::string tmpl = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, mode) == 0;
    const char* p = text.data();
    size_t left = text.size();
    while (ok && left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) { if (errno == EINTR) continue; ok = false; break; }
        p += n;
        left -= static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(tmpl.c_str(), target.c_str()) == 0;
    if (!ok) ::unlink(tmpl.c_str());
    return ok;
}

// Takes the parser's events and keeps none: for counting the documents of a text.
class DiscardEvents final : public YAML::EventHandler {
public:
    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

// The number of documents in the text, counting no further than 2. Not YAML::LoadAll: on a text
// whose document starts with "," yaml-cpp 0.7 reports a new empty document for ever without
// moving on, so LoadAll never returns (found by the fuzzer with the file ",").
int count_documents(const std::string& text) {
    std::istringstream in(text);
    YAML::Parser parser(in);
    DiscardEvents events;
    int documents = 0;
    while (documents < 2 && parser.HandleNextDocument(events)) ++documents;
    return documents;
}

}  // namespace

std::optional<AgentConfig> AgentConfig::parse(const std::string& text) {
    // YAML is UTF-8 text; other bytes would reach the cloud unescaped.
    if (!core::text::is_valid_utf8(text)) return std::nullopt;
    try {
        const int documents = count_documents(text);
        if (documents > 1) return std::nullopt;
        YAML::Node root = documents == 0 ? YAML::Node(YAML::NodeType::Map) : YAML::Load(text);
        if (!root.IsMap()) root = YAML::Node(YAML::NodeType::Map);
        return AgentConfig(root);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

AgentConfig AgentConfig::load() {
    auto text = read_whole_file(config_path);
    if (!text) fatal_error(config_error(ErrorCode::ConfigMalformedOrMissing, "VKN-E10007"));
    auto cfg = parse(*text);
    if (!cfg) fatal_error(config_error(ErrorCode::ConfigMalformedOrMissing, "VKN-E10007"));
    return std::move(*cfg);
}

std::optional<std::string> AgentConfig::scalar_text(const YAML::Node& node) {
    if (!node.IsDefined() || !node.IsScalar()) return std::nullopt;
    const std::string& s = node.Scalar();
    if (!is_plain(node)) return s;
    switch (resolve_plain(s)) {
        case PlainType::Null: return std::nullopt;
        case PlainType::Bool: return (s[0] == 't' || s[0] == 'T') ? "true" : "false";
        case PlainType::Int: {
            if (auto v = plain_int(s)) return std::to_string(*v);
            return s;
        }
        case PlainType::Float:
        case PlainType::String: return s;
    }
    return std::nullopt;
}

std::optional<std::string> AgentConfig::text_key(const char* key) const {
    for (auto it = root_.begin(); it != root_.end(); ++it) {
        if (it->first.IsScalar() && it->first.Scalar() == key) return scalar_text(it->second);
    }
    return std::nullopt;
}

std::string AgentConfig::get_agent_id() const {
    auto v = text_key("agent_id");
    if (!v) fatal_error(config_error(ErrorCode::ConfigMissingAgentId, "VKN-E10008"));
    return *v;
}

std::string AgentConfig::get_agent_secret() const {
    auto v = text_key("agent_secret");
    if (!v) fatal_error(config_error(ErrorCode::ConfigMissingAgentSecret, "VKN-E10009"));
    return *v;
}

std::optional<std::string> AgentConfig::get_device_name() const { return text_key("device_name"); }

std::uint16_t AgentConfig::get_http_port() const {
    for (auto it = root_.begin(); it != root_.end(); ++it) {
        if (!(it->first.IsScalar() && it->first.Scalar() == "http_port")) continue;
        const YAML::Node v = it->second;  // a copy: the iterator yields a temporary pair
        if (!v.IsScalar()) return default_http_port;
        std::optional<long long> n;
        if (is_plain(v)) {
            if (resolve_plain(v.Scalar()) == PlainType::Int) n = plain_int(v.Scalar());
        } else {
            // A text holding a decimal integer converts to it.
            const std::string& s = v.Scalar();
            long long x = 0;
            std::string_view t(s);
            if (t.starts_with('+')) t.remove_prefix(1);
            auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
            if (!t.empty() && ec == std::errc() && p == t.data() + t.size()) n = x;
        }
        if (n && *n >= 1 && *n <= 65535) return static_cast<std::uint16_t>(*n);
        return default_http_port;
    }
    return default_http_port;
}

void AgentConfig::set_device_name(const std::string& name) const {
    YAML::Node updated(YAML::NodeType::Map);
    bool replaced = false;
    try {
        for (auto it = root_.begin(); it != root_.end(); ++it) {
            if (it->first.IsScalar() && it->first.Scalar() == "device_name") {
                if (replaced) continue;
                replaced = true;
                YAML::Node v(name);
                v.SetTag("!");
                updated[it->first] = v;
            } else {
                updated[it->first] = YAML::Clone(it->second);
            }
        }
        if (!replaced) {
            YAML::Node v(name);
            v.SetTag("!");
            updated["device_name"] = v;
        }
    } catch (const std::exception&) {
        fatal_error("VKN-E10007 - Could not deserialize config into map");
    }
    std::string text;
    try {
        YAML::Emitter out;
        out.SetIndent(2);
        emit_node(out, updated);
        if (!out.good()) fatal_error("VKN-E10007 - Could not serialize updated config");
        text = std::string(out.c_str()) + "\n";
    } catch (const std::exception&) {
        fatal_error("VKN-E10007 - Could not serialize updated config");
    }
    if (!core::text::is_valid_utf8(text)) fatal_error("VKN-E10007 - Could not serialize updated config");
    if (!write_atomically(config_path, text)) fatal_error("VKN-E10007 - Failed to write updated config to file");
}

}  // namespace tamberg::parts::config
