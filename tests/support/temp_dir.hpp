// A temporary directory, removed with its contents at the end of the test; optionally the
// process's working directory while it lives.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace tamberg::testing {

// The whole of a file, empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes a file below the directory (parents created) and returns its path.
    std::filesystem::path write(const std::string& relative, const std::string& content) const;
    std::string read(const std::string& relative) const;

private:
    std::filesystem::path path_;
};

// Makes a directory the working directory for its lifetime.
class ScopedChdir {
public:
    explicit ScopedChdir(const std::filesystem::path& dir);
    ~ScopedChdir();

private:
    std::filesystem::path previous_;
};

}  // namespace tamberg::testing
