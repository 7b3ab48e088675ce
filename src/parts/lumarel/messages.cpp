#include "parts/lumarel/messages.hpp"

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/text.hpp"

namespace tamberg::parts::lumarel {

namespace json = core::json;

core::Result<TunnelMessage> read_tunnel_message(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return std::move(doc).error();
    const json::Node& node = *doc;
    if (node.kind != json::Node::Kind::Object) return json::invalid_type(node, "internally tagged enum TunnelMessage");
    const json::Node* tag = nullptr;
    for (const auto& [key, value] : node.members) {
        if (key != "type") continue;
        if (tag) return json::json_error("duplicate field `type`");
        tag = &value;
    }
    if (!tag) return json::json_error("missing field `type`");
    if (tag->kind != json::Node::Kind::String) return json::invalid_type(*tag, "variant identifier");
    // The tag is one more key of the variant's object, skipped by its reader as unknown.
    if (tag->string == "request") {
        auto r = json::read_node<Request>(node);
        if (!r) return std::move(r).error();
        return TunnelMessage(std::move(r).value());
    }
    if (tag->string == "response") {
        auto r = json::read_node<Response>(node);
        if (!r) return std::move(r).error();
        return TunnelMessage(std::move(r).value());
    }
    return json::json_error(
        fmt::format("unknown variant `{}`, expected `request` or `response`", core::text::excerpt(tag->string)));
}

core::Result<std::pair<TunnelMessage, std::string>> unwrap_from_pulsar(std::string_view text) {
    auto frame = json::read<PulsarConsumerMessage>(text);
    if (!frame) return std::move(frame).error();
    auto payload = core::base64_decode(frame->payload);
    if (!payload) return std::move(payload).error();
    auto message = read_tunnel_message(*payload);
    if (!message) return std::move(message).error();
    return std::pair{std::move(message).value(), std::move(frame->message_id)};
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t plain = 0;  // start of the run not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text, plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
        }
    }
    out.append(text, plain, text.size() - plain);
    out.push_back('"');
}

namespace {

void append_headers(std::string& out, const HeaderMap& headers) {
    out.push_back('{');
    bool first = true;
    for (const auto& [name, value] : headers) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, name);
        out.push_back(':');
        append_json_string(out, value);
    }
    out.push_back('}');
}

void append_body(std::string& out, const std::optional<std::string>& body) {
    if (body) append_json_string(out, *body);
    else out += "null";
}

struct Writer {
    std::string& out;
    void operator()(const Request& r) const {
        out += R"({"type":"request","request_id":)";
        append_json_string(out, r.request_id);
        out += R"(,"guid":)";
        append_json_string(out, r.guid);
        out += R"(,"forward_url":)";
        append_json_string(out, r.forward_url);
        out += R"(,"method":)";
        append_json_string(out, r.method);
        out += R"(,"path":)";
        append_json_string(out, r.path);
        out += R"(,"headers":)";
        append_headers(out, r.headers);
        out += R"(,"body":)";
        append_body(out, r.body);
        out.push_back('}');
    }
    void operator()(const Response& r) const {
        out += R"({"type":"response","request_id":)";
        append_json_string(out, r.request_id);
        out += R"(,"status":)";
        out += std::to_string(r.status);
        out += R"(,"headers":)";
        append_headers(out, r.headers);
        out += R"(,"body":)";
        append_body(out, r.body);
        out.push_back('}');
    }
};

}  // namespace

std::string tunnel_message_json(const TunnelMessage& message) {
    std::string out;
    std::visit(Writer{out}, message);
    return out;
}

namespace {

std::string producer_frame(std::string json, std::string_view context) {
    static constexpr std::string_view head = R"({"payload":")";
    static constexpr std::string_view middle = R"(","context":)";
    std::string out;
    // Room for the payload and the context even if every character of it needs an escape.
    out.reserve(head.size() + (json.size() + 2) / 3 * 4 + middle.size() + context.size() * 6 + 3);
    out += head;
    core::base64_encode_append(out, json);  // base64 needs no escapes
    json = std::string();
    out += middle;
    append_json_string(out, context);
    out.push_back('}');
    return out;
}

}  // namespace

std::string wrap_for_pulsar(const TunnelMessage& message, std::string_view context) {
    return producer_frame(tunnel_message_json(message), context);
}

std::string wrap_for_pulsar(TunnelMessage&& message, std::string_view context) {
    auto json = tunnel_message_json(message);
    // The body is in the JSON now: a large answer is held twice at most, never three times.
    std::visit([](auto& m) { m.body.reset(); }, message);
    return producer_frame(std::move(json), context);
}

std::string acknowledgement_frame(std::string_view message_id) {
    std::string out = R"({"messageId":)";
    append_json_string(out, message_id);
    out.push_back('}');
    return out;
}

std::string describe_frame(std::string_view text) {
    if (auto doc = json::parse(text); doc && doc->kind == json::Node::Kind::Object) {
        if (const auto* id = doc->find("messageId"); id && id->kind == json::Node::Kind::String) {
            std::string quoted;
            append_json_string(quoted, id->string);
            return fmt::format("messageId={} ({} bytes)", quoted, text.size());
        }
    }
    return fmt::format("({} bytes)", text.size());
}

}  // namespace tamberg::parts::lumarel
