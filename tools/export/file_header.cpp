/*
 * file_header.cpp: what the tools read from a database file's first bytes
 * (file_header.h).
 *
 * The layout, for the two generations: the 1024-byte header starts with a
 * 15-byte magic; files of generation 7 and later carry "HBAM7" at offset 15
 * and are cut into 4096-byte sectors, the first of which holds the header;
 * earlier files use 1024-byte sectors and keep a second header sector, so
 * their first block starts at 2048. The first block is the index block:
 * the "next block" number of its sector header (offset 8 in generation 7
 * and later, 6 in earlier files, 32-bit big-endian) is the number of
 * blocks, itself included.
 */
#include "file_header.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace qexport {

namespace {

constexpr unsigned char kMagic[15] = {0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01,
                                      0x00, 0x05, 0x00, 0x02, 0x00, 0x02, 0xC0};

struct Closer {
    void operator()(FILE *f) const { fclose(f); }
};

} // namespace

std::optional<uint64_t> declared_size(const std::string &path) {
    std::unique_ptr<FILE, Closer> file(fopen(path.c_str(), "rb"));
    if (!file) return std::nullopt;
    unsigned char header[1024];
    if (fread(header, 1, sizeof header, file.get()) != sizeof header) return std::nullopt;
    if (memcmp(header, kMagic, sizeof kMagic) != 0) return std::nullopt;
    const bool later = memcmp(header + 15, "HBAM7", 5) == 0;
    const uint64_t sector = later ? 4096 : 1024;
    const uint64_t header_sectors = later ? 1 : 2;
    const long count_at = static_cast<long>(header_sectors * sector) + (later ? 8 : 6);
    unsigned char count_bytes[4];
    if (fseek(file.get(), count_at, SEEK_SET) != 0 || fread(count_bytes, 1, 4, file.get()) != 4) return std::nullopt;
    const uint64_t count = (uint64_t{count_bytes[0]} << 24) | (uint64_t{count_bytes[1]} << 16) |
                           (uint64_t{count_bytes[2]} << 8) | uint64_t{count_bytes[3]};
    if (count == 0) return std::nullopt;
    return (count + header_sectors) * sector;
}

std::string thousands(uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); i++) {
        if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

} // namespace qexport
