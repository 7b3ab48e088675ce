/*
 * Creates a uniquely named directory with mkdtemp under the system temporary directory and removes
 * it recursively on destruction, ignoring errors. ScopedChdir saves the working directory and goes
 * back to it the same way.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <sstream>
#include <stdexcept>

namespace tamberg::testing {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "varnoke-test-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, so tmpl holds the created name afterwards; a failure
    // throws instead of leaving path_ empty.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& relative, const std::string& content) const {
    auto p = path_ / relative;
    std::filesystem::create_directories(p.parent_path());
    // Binary mode and truncation make the file hold exactly content, byte for byte.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    return p;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string TempDir::read(const std::string& relative) const { return read_text(path_ / relative); }

ScopedChdir::ScopedChdir(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
}

ScopedChdir::~ScopedChdir() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
}

}  // namespace tamberg::testing
