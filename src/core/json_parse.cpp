#include "core/json_parse.hpp"

#include <boost/json/parse.hpp>

namespace tamberg::core {

boost::json::parse_options json_parse_options() {
    boost::json::parse_options options;
    options.max_depth = json_max_depth;
    return options;
}

Result<boost::json::value> parse_json(std::string_view text) {
    boost::system::error_code ec;
    auto value = boost::json::parse(text, ec, {}, json_parse_options());
    if (ec) return Error(ec.message());
    return value;
}

}  // namespace tamberg::core
