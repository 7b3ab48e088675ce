// Every JSON text from outside the agent (the cloud, the message service, the engine) is parsed
// here, with one nesting limit: far above any real message, so that deep but honest payloads are
// read, and low enough that the recursive code walking a parsed value stays well inside a stack.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>

#include "core/result.hpp"

namespace tamberg::core {

inline constexpr std::size_t json_max_depth = 1000;

// What parsing one text may allocate: a small multiple of its size, and a fixed allowance that
// every small text fits in whatever its shape. A tree takes far more than the text for a long
// list of small values (`[0,0,0,...]` about 56 times its size as the record reader's nodes), so
// a text of many megabytes could otherwise ask for gigabytes. A list of small records of a few
// short fields takes about 10 times its size: the factor leaves room above that.
inline constexpr std::size_t json_allocation_factor = 16;
inline constexpr std::size_t json_allocation_allowance = 256 * 1024;
inline constexpr std::size_t json_allocation_bound(std::size_t text_size) {
    return json_allocation_factor * text_size + json_allocation_allowance;
}
// The error of a text over that bound.
std::string json_allocation_error(std::size_t text_size);

// The parse options used for outside JSON (the nesting limit above; otherwise strict RFC 8259).
boost::json::parse_options json_parse_options();

// One JSON text, nothing but white space after it; the error is the parser's message, or the
// allocation bound's. The value lives in memory of its own, bounded only while it is parsed.
Result<boost::json::value> parse_json(std::string_view text);

}  // namespace tamberg::core
