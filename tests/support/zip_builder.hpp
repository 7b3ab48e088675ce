// Writes ZIP archives byte by byte, so that tests can make the broken and hostile ones no archiver
// would: names climbing out of the directory, wrong checksums, encrypted or link entries, code
// page 437 names, Zstandard entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tamberg::testing {

struct ZipEntry {
    enum class Method : std::uint16_t { Stored = 0, Deflate = 8, Bzip2 = 12, Zstd = 93 };

    std::string name;     // raw bytes as stored
    std::string content;  // the uncompressed content (a link entry: the link text)
    Method method = Method::Stored;
    bool utf8_name = false;   // general purpose flag bit 11
    bool symlink = false;     // Unix mode 0120777 in the external attributes
    bool encrypted = false;   // flag bit 0, with a made-up 12-byte encryption header
    std::optional<std::uint32_t> crc;          // written instead of the content's CRC-32
    std::optional<std::string> compressed;     // the data as stored, instead of compressing `content`

    ZipEntry(std::string n, std::string c, Method m = Method::Stored) : name(std::move(n)), content(std::move(c)), method(m) {}
};

std::string build_zip(const std::vector<ZipEntry>& entries);

// One entry of every kind the bundle step meets: each method (the deflated and bzip2 contents of
// the sizes given), a directory, names climbing out of the directory or absolute, a link, a UTF-8
// name and a code page 437 name (0x82 is e-acute there).
std::vector<ZipEntry> every_kind_entries(std::size_t deflated_size, std::size_t bzip2_size);

// A valid Zstandard frame of "zstd " repeated 40 times (made with the zstandard tool), for the
// Zstd method: Debian has no library header to compress it here.
std::string zstd_frame_of_40_zstd();
inline std::string zstd_40_content() {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "zstd ";
    return s;
}

}  // namespace tamberg::testing
