#include "parts/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "parts/errors.hpp"

namespace tamberg::parts::config {
namespace {

using errors::ErrorCode;
using errors::fatal_error;

constexpr std::string_view target = "tamberg::parts::config";

enum class PlainType { Null, Bool, Int, Float, String };

// Reads a YAML core-schema pattern from the front of a text, one character at a time: no
// backtracking, so a scalar of any length costs its length (std::regex recursed once per
// character and overflowed the stack on some ten thousand digits).
class Cursor {
public:
    explicit Cursor(std::string_view text) : rest_(text) {}
    bool done() const { return rest_.empty(); }
    bool take(char c) {
        if (rest_.empty() || rest_.front() != c) return false;
        rest_.remove_prefix(1);
        return true;
    }
    bool take_sign() { return take('-') || take('+'); }
    bool take_word(std::string_view w) {
        if (!rest_.starts_with(w)) return false;
        rest_.remove_prefix(w.size());
        return true;
    }
    // One or more characters of the class; false when there is none.
    template <typename Pred>
    bool take_all(Pred in_class) {
        std::size_t n = 0;
        while (n < rest_.size() && in_class(rest_[n])) ++n;
        rest_.remove_prefix(n);
        return n > 0;
    }

private:
    std::string_view rest_;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_one_of(std::string_view s, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (s == w) return true;
    return false;
}

// [-+]?[0-9]+ | 0o[0-7]+ | 0x[0-9a-fA-F]+
bool is_core_int(std::string_view s) {
    Cursor o(s);
    if (o.take_word("0o") && o.take_all(is_octal) && o.done()) return true;
    Cursor x(s);
    if (x.take_word("0x") && x.take_all(is_hex) && x.done()) return true;
    Cursor d(s);
    d.take_sign();
    return d.take_all(is_digit) && d.done();
}

// [-+]? ( \.[0-9]+ | [0-9]+ ( \.[0-9]* )? ) ( [eE][-+]?[0-9]+ )?  |  [-+]?\.(inf|Inf|INF)  |  \.(nan|NaN|NAN)
bool is_core_float(std::string_view s) {
    if (is_one_of(s, {".nan", ".NaN", ".NAN"})) return true;
    Cursor c(s);
    c.take_sign();
    if (c.take('.')) {
        if (c.take_word("inf") || c.take_word("Inf") || c.take_word("INF")) return c.done();
        if (!c.take_all(is_digit)) return false;
    } else {
        if (!c.take_all(is_digit)) return false;
        if (c.take('.')) c.take_all(is_digit);
    }
    if (c.take('e') || c.take('E')) {
        c.take_sign();
        if (!c.take_all(is_digit)) return false;
    }
    return c.done();
}

// YAML 1.2 core-schema resolution of a plain scalar.
PlainType resolve_plain(const std::string& s) {
    if (is_one_of(s, {"", "~", "null", "Null", "NULL"})) return PlainType::Null;
    if (is_one_of(s, {"true", "True", "TRUE", "false", "False", "FALSE"})) return PlainType::Bool;
    if (is_core_int(s)) return PlainType::Int;
    if (is_core_float(s)) return PlainType::Float;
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

// Keys longer than this are written as explicit keys: a quarter of the 1024 characters an
// implicit key may take, as each byte may be written as an escape of four.
constexpr std::size_t long_key_bytes = 256;

// Writes a node so that every scalar reads back with the type it had: quoted scalars stay quoted.
void emit_node(YAML::Emitter& out, const YAML::Node& n) {
    switch (n.Type()) {
        case YAML::NodeType::Map:
            out << YAML::BeginMap;
            for (auto it = n.begin(); it != n.end(); ++it) {
                // An implicit key is 1024 characters at most, escapes included (a control
                // character takes four): longer keys, and collections, go as explicit "? " keys.
                if (!it->first.IsScalar() || it->first.Scalar().size() > long_key_bytes) out << YAML::LongKey;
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

// The text an in-place rewrite is putting into the file, while it does: between its truncate and
// its sync the file is empty or partial, and a reader in this process takes this text instead.
struct InPlaceRewrite {
    std::mutex mutex;
    std::optional<std::string> text;
};

InPlaceRewrite& in_place_rewrite() {
    static auto* rewrite = new InPlaceRewrite();  // never destroyed: a fatal exit may come meanwhile
    return *rewrite;
}

bool write_all(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// A name mkstemp gives for `file`'s temporary file: "." + file + "." + six letters or digits.
bool is_temporary_name(std::string_view name, std::string_view file) {
    const std::string prefix = "." + std::string(file) + ".";
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
    for (char c : name.substr(prefix.size()))
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

// Temporary files of earlier rewrites that a crash left behind: each holds the secret.
void remove_stale_temporary_files(const std::filesystem::path& dir, const std::string& file) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_temporary_name(it->path().filename().string(), file)) continue;
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(it->path().c_str());
    }
}

// Truncates and writes the file where it is, then syncs it: for a file that cannot be replaced
// (a file mounted into place) or a folder where no file can be made. The inode, and so its mount,
// owner and mode, stay.
bool write_in_place(const std::filesystem::path& target, const std::string& text, mode_t mode) {
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return false;
    auto& pending = in_place_rewrite();
    {
        std::lock_guard lock(pending.mutex);
        pending.text = text;
    }
    bool ok = ::ftruncate(fd, 0) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    {
        std::lock_guard lock(pending.mutex);
        pending.text.reset();
    }
    return ok;
}

// Replaces the file atomically where it can: a reader sees the old or the new file, never a
// partial one. A symbolic link is written through: the temporary file goes beside the link's
// target, which is replaced, and the link stays. Where the file cannot be replaced, it is
// written in place.
bool write_config(const std::string& path, const std::string& text) {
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
    remove_stale_temporary_files(dir, target.filename().string());
    std::string tmpl = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return write_in_place(target, text, mode);
    bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(tmpl.c_str(), target.c_str()) == 0) return true;
    // EBUSY: the file is a mount point; EXDEV: the file is mounted from another filesystem.
    const int failure = errno;
    ::unlink(tmpl.c_str());
    if (ok && (failure == EBUSY || failure == EXDEV)) return write_in_place(target, text, mode);
    return false;
}

// Takes the parser's events and keeps only where the first alias stands: for counting the
// documents of a text and finding its aliases.
class DiscardEvents final : public YAML::EventHandler {
public:
    std::optional<YAML::Mark> first_alias;

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override {
        if (!first_alias) first_alias = mark;
    }
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

// The number of documents in the text, counting no further than 2, and where its first alias
// stands. Not YAML::LoadAll: on a text whose document starts with "," yaml-cpp 0.7 reports a new
// empty document for ever without moving on, so LoadAll never returns (found by the fuzzer with
// the file ",").
struct DocumentsSeen {
    int documents = 0;
    std::optional<YAML::Mark> first_alias;
};

DocumentsSeen scan_documents(const std::string& text) {
    std::istringstream in(text);
    YAML::Parser parser(in);
    DiscardEvents events;
    DocumentsSeen seen;
    while (seen.documents < 2 && parser.HandleNextDocument(events)) ++seen.documents;
    seen.first_alias = events.first_alias;
    return seen;
}

// The first scalar (key or value) that is not UTF-8 as read: yaml-cpp turns some bytes and
// escapes of UTF-8 text into others (a NUL before a letter reads as the byte 0x85), which would
// reach the cloud, and which no rewrite could write.
std::optional<YAML::Mark> first_text_not_utf8(const YAML::Node& node) {
    switch (node.Type()) {
        case YAML::NodeType::Scalar:
            if (!core::text::is_valid_utf8(node.Scalar())) return node.Mark();
            return std::nullopt;
        case YAML::NodeType::Sequence:
            for (const auto& item : node)
                if (auto at = first_text_not_utf8(item)) return at;
            return std::nullopt;
        case YAML::NodeType::Map:
            for (auto it = node.begin(); it != node.end(); ++it) {
                if (auto at = first_text_not_utf8(it->first)) return at;
                if (auto at = first_text_not_utf8(it->second)) return at;
            }
            return std::nullopt;
        default: return std::nullopt;
    }
}

}  // namespace

core::Result<AgentConfig> AgentConfig::parse(const std::string& text) {
    // YAML is UTF-8 text; other bytes would reach the cloud unescaped.
    if (auto bad = core::text::utf8_error(text)) return core::Error("the file is not UTF-8: " + *bad);
    try {
        const auto seen = scan_documents(text);
        if (seen.documents > 1) return core::Error("the file holds more than one YAML document");
        // An alias shares its anchor's node, and a rewrite writes what it shares once per use: an
        // alias of its own node would be written for ever, nested ones grow tenfold per level.
        if (seen.first_alias)
            return core::make_error("aliases are not supported (line {}, column {})", seen.first_alias->line + 1,
                                    seen.first_alias->column + 1);
        YAML::Node root = seen.documents == 0 ? YAML::Node(YAML::NodeType::Map) : YAML::Load(text);
        if (!root.IsMap()) root = YAML::Node(YAML::NodeType::Map);
        if (auto at = first_text_not_utf8(root))
            return core::make_error("a value is not UTF-8 text as read (line {}, column {})", at->line + 1, at->column + 1);
        return AgentConfig(root);
    } catch (const std::exception& e) {
        return core::Error(e.what());
    }
}

AgentConfig AgentConfig::load() {
    std::optional<std::string> text;
    {
        auto& pending = in_place_rewrite();
        std::lock_guard lock(pending.mutex);
        text = pending.text ? pending.text : read_whole_file(config_path);
    }
    if (!text) fatal_error(config_error(ErrorCode::ConfigMalformedOrMissing, "VKN-E10007"));
    auto cfg = parse(*text);
    if (!cfg) {
        core::log::error(target, "The configuration file {} cannot be used: {}", config_path, cfg.error().message);
        fatal_error(config_error(ErrorCode::ConfigMalformedOrMissing, "VKN-E10007"));
    }
    return std::move(*cfg);
}

std::optional<std::string> AgentConfig::scalar_text(const YAML::Node& node) {
    if (!node.IsDefined() || !node.IsScalar()) return std::nullopt;
    const std::string& s = node.Scalar();
    if (!is_plain(node)) return s;
    switch (resolve_plain(s)) {
        case PlainType::Null: return std::nullopt;
        case PlainType::Bool: return (s[0] == 't' || s[0] == 'T') ? "true" : "false";
        // A number is taken as written: an id 000417 is not the id 417.
        case PlainType::Int:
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
    if (!write_config(config_path, text)) fatal_error("VKN-E10007 - Failed to write updated config to file");
}

}  // namespace tamberg::parts::config
