/*
 * Assembles ZIP archives in memory: each entry gets a local header followed by its data, while a
 * matching central record is collected aside; the end record then points at the central directory,
 * which is appended after all data. Entries may bring ready-made compressed bytes or a given CRC,
 * so unusual archives can be built as well as valid ones. put16 and put32 write little-endian.
 */
#include "support/zip_builder.hpp"

#include <bzlib.h>
#include <zlib.h>

#include <stdexcept>

namespace tamberg::testing {
namespace {

void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xffff));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}

// Window bits of -15 give raw deflate, with no zlib header or checksum; deflateBound plus slack
// lets a single Z_FINISH call complete.
std::string deflate_raw(const std::string& in) {
    z_stream s{};
    if (deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&s, in.size()) + 16, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    if (deflate(&s, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

std::string bzip2(const std::string& in) {
    // Room for the input plus 1% plus 1024 bytes: 10000 input bytes get 11124. Block size 9.
    unsigned int size = static_cast<unsigned int>(in.size() + in.size() / 100 + 1024);
    std::string out(size, '\0');
    if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(in.data()), static_cast<unsigned int>(in.size()), 9, 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2");
    out.resize(size);
    return out;
}

}  // namespace

std::string zstd_frame_of_40_zstd() {
    static const unsigned char frame[] = {0x28, 0xb5, 0x2f, 0xfd, 0x20, 0xc8, 0x65, 0x00, 0x00, 0x28, 0x7a,
                                          0x73, 0x74, 0x64, 0x20, 0x01, 0x00, 0x40, 0x50, 0x45, 0x0b};
    return std::string(reinterpret_cast<const char*>(frame), sizeof frame);
}

std::string build_zip(const std::vector<ZipEntry>& entries) {
    std::string out, central;
    for (const auto& e : entries) {
        std::string data;
        // Given compressed bytes take precedence over the method; Zstd and any other method
        // without a compressor here must bring them, or this throws.
        if (e.compressed) data = *e.compressed;
        else if (e.method == ZipEntry::Method::Deflate) data = deflate_raw(e.content);
        else if (e.method == ZipEntry::Method::Bzip2) data = bzip2(e.content);
        else if (e.method == ZipEntry::Method::Stored) data = e.content;
        else throw std::runtime_error("give the compressed data of this method");
        // An encrypted entry gets 12 bytes in front of its data, the size of a traditional
        // encryption header, and flag bit 0.
        if (e.encrypted) data = std::string(12, '\x5a') + data;
        // The CRC covers the uncompressed content unless the entry supplies one.
        const auto crc = e.crc.value_or(static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(e.content.data()), static_cast<uInt>(e.content.size()))));
        std::uint16_t flags = 0;
        if (e.encrypted) flags |= 0x0001;
        // Bit 11 (0x0800) marks the name as UTF-8; without it, readers decode the name as code
        // page 437.
        if (e.utf8_name) flags |= 0x0800;
        // For example, bzip2 gives 46 here and 0x032e in the central record's made-by field.
        const std::uint16_t version = e.method == ZipEntry::Method::Zstd ? 63 : (e.method == ZipEntry::Method::Bzip2 ? 46 : 20);
        const auto offset = static_cast<std::uint32_t>(out.size());
        const auto header = [&](std::string& h, bool central_entry) {
            put32(h, central_entry ? 0x02014b50 : 0x04034b50);
            if (central_entry) put16(h, static_cast<std::uint16_t>(0x0300 | version));  // made by Unix
            put16(h, version);
            put16(h, flags);
            put16(h, static_cast<std::uint16_t>(e.method));
            put16(h, 0);       // time
            put16(h, 0x5821);  // date: 2024-01-01
            put32(h, crc);
            put32(h, static_cast<std::uint32_t>(data.size()));
            put32(h, static_cast<std::uint32_t>(e.content.size()));
            put16(h, static_cast<std::uint16_t>(e.name.size()));
            put16(h, 0);  // extra
            if (central_entry) {
                put16(h, 0);  // comment
                put16(h, 0);  // disk
                put16(h, 0);  // internal attributes
                // A trailing slash makes a directory. The high 16 bits of the attributes hold the
                // Unix mode, and 0x10 is the DOS directory bit.
                const bool dir = !e.name.empty() && e.name.back() == '/';
                const std::uint32_t mode = e.symlink ? 0120777 : (dir ? 040755 : 0100644);
                put32(h, (mode << 16) | (dir ? 0x10 : 0));
                put32(h, offset);
            }
            h += e.name;
        };
        header(out, false);
        out += data;
        header(central, true);
    }
    // End record: disk numbers 0, the entry count for this disk and in total, the central
    // directory's size and offset, and an empty comment.
    const auto central_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint16_t>(entries.size()));
    put16(out, static_cast<std::uint16_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, central_offset);
    put16(out, 0);
    return out;
}

// One entry of each kind a reader must handle: stored, deflate, bzip2 and zstd data, a directory,
// a file whose parents have no entry, climbing and absolute names, a symlink whose content is its
// target, and flagged and unflagged names.
std::vector<ZipEntry> every_kind_entries(std::size_t deflated_size, std::size_t bzip2_size) {
    using Method = ZipEntry::Method;
    std::vector<ZipEntry> entries = {
        {"app/", ""},
        {"app/main.py", "print('stored')\n"},
        {"app/deflated.py", std::string(deflated_size, 'd'), Method::Deflate},
        {"lib/deep/bz.py", std::string(bzip2_size, 'b'), Method::Bzip2},  // no directory entries for lib/
        {"zstd.txt", zstd_40_content(), Method::Zstd},
        {"../evil.py", "escaped"},
        {"/abs.py", "absolute"},
        {"a/../inner.txt", "inner dot-dot stays inside"},
    };
    // Index 4 is the zstd entry, which build_zip cannot compress itself.
    entries[4].compressed = zstd_frame_of_40_zstd();
    ZipEntry link("current", "app/main.py");
    link.symlink = true;
    entries.push_back(link);
    ZipEntry utf8("na\xc3\xafve.txt", "utf-8 name");
    utf8.utf8_name = true;
    entries.push_back(utf8);
    entries.push_back(ZipEntry("r\x82sum\x82.txt", "code page 437 name"));
    return entries;
}

}  // namespace tamberg::testing
