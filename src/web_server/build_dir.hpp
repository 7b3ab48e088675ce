// Lookups in the embedded UI build directory, and the rules that map a request path onto it.
#pragma once

#include <string_view>

#include "web_server/embedded_files.hpp"

namespace tamberg::web_server {

// The file whose relative path equals `wanted` as a path: compared component by component, so
// repeated "/" and "." components (but a leading one) are ignored and ".." is a component like
// any other. A path that begins with "/" or names a directory matches nothing.
const EmbeddedFile* find_build_file(std::string_view wanted);

// The Content-Type of a file answer, from the text after the last "." of the path as requested.
std::string_view content_type_for(std::string_view request_path);

// The path of a request target, without its query; "/" when it is empty.
std::string_view path_of_target(std::string_view target);

}  // namespace tamberg::web_server
