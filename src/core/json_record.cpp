/*
 * Reads JSON text into an ordered Node tree and converts between Node and boost::json::value.
 * parse runs the Boost SAX parser over the text up to twice. For longer texts, CostCounter first
 * adds up what the tree would take and stops at the allocation bound; then DocumentBuilder builds
 * the tree on a stack of open containers. Object members keep the order and the duplicates of the
 * text. The remaining helpers word the errors, describing a found value by its kind and a short
 * rendering of it.
 */
#include "core/json_record.hpp"

#include "core/json_parse.hpp"

#include "core/text.hpp"

#include <cmath>

#include <boost/json/basic_parser_impl.hpp>

namespace tamberg::core::json {
namespace {

// Builds a Node tree from the SAX events, keeping every member in order.
class DocumentBuilder {
public:
    // No limits of its own: depth comes from the parse options and size from the counting pass.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    // Leaves root_ moved-from, so it is taken once, after a complete parse.
    Node take() { return std::move(root_); }

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_array_begin(boost::system::error_code&) {
        open(Node::Kind::Array);
        return true;
    }
    bool on_array_end(std::size_t, boost::system::error_code&) {
        close();
        return true;
    }
    bool on_object_begin(boost::system::error_code&) {
        open(Node::Kind::Object);
        return true;
    }
    bool on_object_end(std::size_t, boost::system::error_code&) {
        close();
        return true;
    }
    // A string may arrive as parts before its final on_string; text_ gathers them all.
    bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        text_.append(s.data(), s.size());
        Node n;
        n.kind = Node::Kind::String;
        n.string = std::move(text_);
        // Cleared after the move because a moved-from string's content is unspecified, and the
        // next string must start empty.
        text_.clear();
        add(std::move(n));
        return true;
    }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        key_.append(s.data(), s.size());
        return true;
    }
    // Like a string, a key may come in parts; it waits in key_ until the value after it is placed.
    bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        key_.append(s.data(), s.size());
        have_key_ = true;
        return true;
    }
    // Numbers are used only from their final event, which carries the parsed value.
    bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_int64(std::int64_t i, boost::json::string_view, boost::system::error_code&) {
        Node n;
        n.kind = Node::Kind::Int;
        n.int_value = i;
        add(std::move(n));
        return true;
    }
    bool on_uint64(std::uint64_t u, boost::json::string_view, boost::system::error_code&) {
        Node n;
        n.kind = Node::Kind::Uint;
        n.uint_value = u;
        add(std::move(n));
        return true;
    }
    bool on_double(double d, boost::json::string_view, boost::system::error_code&) {
        Node n;
        n.kind = Node::Kind::Double;
        n.double_value = d;
        add(std::move(n));
        return true;
    }
    bool on_bool(bool b, boost::system::error_code&) {
        Node n;
        n.kind = Node::Kind::Bool;
        n.boolean = b;
        add(std::move(n));
        return true;
    }
    bool on_null(boost::system::error_code&) {
        // Adds a default Node, the same as from_value gives for null.
        add(Node{});
        return true;
    }
    bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

private:
    // Containers under construction; each keeps the key it will be stored under in its parent.
    struct Open {
        Node node;
        std::string key;
    };

    void open(Node::Kind kind) {
        Open o;
        o.node.kind = kind;
        // The key is taken as the container opens, before keys inside it overwrite key_; close()
        // later stores the container under it.
        o.key = take_key();
        stack_.push_back(std::move(o));
    }
    void close() {
        // The finished container goes into its parent, or becomes the root when nothing else is
        // open.
        Open o = std::move(stack_.back());
        stack_.pop_back();
        place(std::move(o.node), std::move(o.key));
    }
    // Values in arrays and at the top level take an empty key, which place() never stores.
    void add(Node n) { place(std::move(n), take_key()); }
    std::string take_key() {
        std::string k = std::move(key_);
        key_.clear();
        have_key_ = false;
        return k;
    }
    void place(Node n, std::string key) {
        if (stack_.empty()) {
            root_ = std::move(n);
            return;
        }
        Node& parent = stack_.back().node;
        // Arrays drop the key. Objects append, so a repeated key gives a second member rather than
        // replacing the first.
        if (parent.kind == Node::Kind::Array) parent.items.push_back(std::move(n));
        else parent.members.push_back(Member{std::move(key), std::move(n)});
    }

    Node root_;
    std::vector<Open> stack_;
    std::string text_;
    std::string key_;
    bool have_key_ = false;
};

// What the tree of a text would take, counted from the SAX events before a node is made: a node
// per value, a key per member, and the heap part of each text.
class CostCounter {
public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    // bound_ is the most the tree may take in bytes, the figure json_allocation_bound gives in
    // parse.
    explicit CostCounter(std::size_t bound) : bound_(bound) {}
    bool over() const { return over_; }

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    // A container counts one node when it opens; closing it adds nothing.
    bool on_array_begin(boost::system::error_code& ec) { return value(ec); }
    bool on_array_end(std::size_t, boost::system::error_code&) { return true; }
    bool on_object_begin(boost::system::error_code& ec) { return value(ec); }
    bool on_object_end(std::size_t, boost::system::error_code&) { return true; }
    // Text counts its bytes even when it is short enough to stay inline in a string, so the
    // estimate errs high.
    bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
        return add(s.size(), ec);
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
        return add(s.size(), ec) && value(ec);
    }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
        return add(s.size(), ec);
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
        // A key costs its bytes plus what a Member takes beyond the Node its value will count, so
        // each member comes to one Member and its key.
        return add(s.size() + sizeof(Member) - sizeof(Node), ec);
    }
    bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_int64(std::int64_t, boost::json::string_view, boost::system::error_code& ec) { return value(ec); }
    bool on_uint64(std::uint64_t, boost::json::string_view, boost::system::error_code& ec) { return value(ec); }
    bool on_double(double, boost::json::string_view, boost::system::error_code& ec) { return value(ec); }
    bool on_bool(bool, boost::system::error_code& ec) { return value(ec); }
    bool on_null(boost::system::error_code& ec) { return value(ec); }
    bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

private:
    bool value(boost::system::error_code& ec) { return add(sizeof(Node), ec); }
    bool add(std::size_t n, boost::system::error_code& ec) {
        cost_ += n;
        // Going over stops the parse at this event. over_ lets parse tell a size refusal from a
        // syntax error, since both set ec.
        if (cost_ <= bound_) return true;
        over_ = true;
        ec = boost::json::error::exception;  // stops the parser; the caller says why
        return false;
    }
    std::size_t bound_;
    std::size_t cost_ = 0;
    bool over_ = false;
};

// Texts this short cannot cost more than the allowance whatever their shape (no value takes less
// than a byte of text, nor more than a node and a member), so they are not counted first.
constexpr std::size_t counted_above = json_allocation_allowance / (sizeof(Node) + sizeof(Member));

// The four white space characters that JSON allows between tokens.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A float as serde shows it: always with a decimal point.
std::string float_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    std::string s = fmt::format("{}", d);
    // fmt's shortest form writes 1.0 as "1", which becomes "1.0"; "2.5" and "1e+20" are left as
    // they are.
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

}  // namespace

const Node* Node::find(std::string_view key) const {
    // Linear scan in member order: with a repeated key the first member wins, and null comes back
    // when none matches.
    for (const auto& [k, v] : members)
        if (k == key) return &v;
    return nullptr;
}

Result<Node> parse(std::string_view text) {
    boost::system::error_code ec;
    // Longer texts are counted first, so a text whose tree would pass the bound is refused before
    // any node is built. Example: a 1000000-byte text may cost up to 16000000 + 262144 = 16262144
    // bytes.
    if (text.size() > counted_above) {
        boost::json::basic_parser<CostCounter> counter(json_parse_options(), json_allocation_bound(text.size()));
        (void)counter.write_some(false, text.data(), text.size(), ec);
        // Checked before ec, since going over also sets ec.
        if (counter.handler().over()) return json_error(json_allocation_error(text.size()));
        if (ec) return json_error(ec.message());
    }
    boost::json::basic_parser<DocumentBuilder> parser(json_parse_options());
    // more = false tells the parser the text is complete. The return value is how many bytes the
    // value took, which leaves what follows it to be checked.
    std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) return json_error(ec.message());
    // Only white space may follow: "{} " passes, "{} x" fails.
    for (std::size_t i = used; i < text.size(); ++i)
        if (!is_json_space(text[i])) return json_error("trailing characters");
    return parser.handler().take();
}

// Recursive copy that keeps each object's members in the order boost::json holds them.
Node from_value(const boost::json::value& value) {
    Node n;
    switch (value.kind()) {
        case boost::json::kind::null: break;
        case boost::json::kind::bool_:
            n.kind = Node::Kind::Bool;
            n.boolean = value.get_bool();
            break;
        case boost::json::kind::int64:
            n.kind = Node::Kind::Int;
            n.int_value = value.get_int64();
            break;
        case boost::json::kind::uint64:
            n.kind = Node::Kind::Uint;
            n.uint_value = value.get_uint64();
            break;
        case boost::json::kind::double_:
            n.kind = Node::Kind::Double;
            n.double_value = value.get_double();
            break;
        case boost::json::kind::string:
            n.kind = Node::Kind::String;
            n.string = std::string(value.get_string());
            break;
        case boost::json::kind::array:
            n.kind = Node::Kind::Array;
            for (const auto& item : value.get_array()) n.items.push_back(from_value(item));
            break;
        case boost::json::kind::object:
            n.kind = Node::Kind::Object;
            for (const auto& m : value.get_object())
                n.members.push_back(Member{std::string(m.key()), from_value(m.value())});
            break;
    }
    return n;
}

boost::json::value to_value(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null: return nullptr;
        case Node::Kind::Bool: return n.boolean;
        case Node::Kind::Int: return n.int_value;
        case Node::Kind::Uint: return n.uint_value;
        case Node::Kind::Double: return n.double_value;
        case Node::Kind::String: return boost::json::string(n.string);
        case Node::Kind::Array: {
            boost::json::array a;
            for (const auto& item : n.items) a.push_back(to_value(item));
            return a;
        }
        case Node::Kind::Object: {
            boost::json::object o;
            // o[k] assigns, so for a repeated key the last value is kept, in the place of the
            // first.
            for (const auto& [k, v] : n.members) o[k] = to_value(v);
            return o;
        }
    }
    // Reached only by a kind value outside the enumerators.
    return nullptr;
}

std::string describe_found(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null: return "null";
        case Node::Kind::Bool: return fmt::format("boolean `{}`", n.boolean);
        case Node::Kind::Int: return fmt::format("integer `{}`", n.int_value);
        // Unsigned integers are worded like signed ones, so the message does not show which of the
        // two the text held.
        case Node::Kind::Uint: return fmt::format("integer `{}`", n.uint_value);
        case Node::Kind::Double: return fmt::format("floating point `{}`", float_text(n.double_value));
        case Node::Kind::String: return fmt::format("string {}", core::text::debug_quoted(core::text::excerpt(n.string)));
        case Node::Kind::Array: return "sequence";
        case Node::Kind::Object: return "map";
    }
    return "null";
}

Error json_error(std::string message) { return Error(std::move(message)); }

Error invalid_type(const Node& found, std::string_view expected) {
    // Example: an Int 5 against "a string" gives "invalid type: integer `5`, expected a string".
    return json_error(fmt::format("invalid type: {}, expected {}", describe_found(found), expected));
}

Error invalid_value(std::string_view found, std::string_view expected) {
    // found is already worded by the caller, so it appears as given.
    return json_error(fmt::format("invalid value: {}, expected {}", found, expected));
}

}  // namespace tamberg::core::json
