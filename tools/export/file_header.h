/*
 * file_header.h: facts of a database file that the tools read from its
 * first bytes themselves, because the library does not hand them out: the
 * size the file declares for itself, to tell a truncated file from one
 * damaged otherwise. Also the thousands-separated numbers its messages
 * show.
 */
#ifndef QUARN_EXPORT_FILE_HEADER_H
#define QUARN_EXPORT_FILE_HEADER_H

#include <cstdint>
#include <optional>
#include <string>

namespace qexport {

/* The size in bytes that the file at path declares: the block count in the
 * sector header of its first block (the index block), the header sectors
 * before it added, times the generation's sector size. nullopt when the
 * file cannot be read that far, does not start with the database magic, or
 * declares no block. Reads at most the header and the first block's sector
 * header. */
std::optional<uint64_t> declared_size(const std::string &path);

/* n with a comma between each group of three digits: "790,528". */
std::string thousands(uint64_t n);

} // namespace qexport

#endif
