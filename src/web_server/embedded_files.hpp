// The home-screen UI, embedded into the executable at build time (see cmake/embed_dir.cmake).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tamberg::web_server {

struct EmbeddedFile {
    std::string_view path;  // relative to the UI root, "/" between components
    const unsigned char* data;
    std::size_t size;
};

// Every embedded file, in a fixed stored order.
std::span<const EmbeddedFile> embedded_files();

}  // namespace tamberg::web_server
