// Every JSON text from outside the agent (the cloud, the message service, the engine) is parsed
// here, with one nesting limit: far above any real message, so that deep but honest payloads are
// read, and low enough that the recursive code walking a parsed value stays well inside a stack.
#pragma once

#include <cstddef>
#include <string_view>

#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>

#include "core/result.hpp"

namespace tamberg::core {

inline constexpr std::size_t json_max_depth = 1000;

// The parse options used for outside JSON (the nesting limit above; otherwise strict RFC 8259).
boost::json::parse_options json_parse_options();

// One JSON text, nothing but white space after it; the error is the parser's message.
Result<boost::json::value> parse_json(std::string_view text);

}  // namespace tamberg::core
