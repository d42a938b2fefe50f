/*
 * quarn_internal.h: the records and functions shared by the library's
 * modules: the file handle with its format profile and block table, the
 * blocks, the walk with its handlers, path keys and text conversion.
 * Nothing here is exported; tests include it to check the internals.
 */
#ifndef QUARN_INTERNAL_H
#define QUARN_INTERNAL_H

#include "quarn.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iconv.h>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <vector>

/* A block's chunk_end before it has yielded any chunk. */
constexpr uint32_t kChunkEndUnknown = UINT32_MAX;

/* What quarn_block_t::outer_keys says: nothing learnt yet; learnt, but the
 * block is never passed over (its first chunk is no push at level 0, so its
 * chunks may read a key left by an earlier block); from
 * kOuterKeysFirstSummary on, summary number outer_keys -
 * kOuterKeysFirstSummary of the handle's outer_summaries. */
enum : uint32_t { kOuterKeysUnknown = 0, kOuterKeysNone = 1, kOuterKeysFirstSummary = 2 };

/* One sector's block, kept for the life of the handle: its ids and payload
 * length as the open read them, and what walks learn of it. The payload is
 * not kept: a walk reads the block's sector again when it comes to the
 * block, into the handle's sector buffer, and payload points there until
 * another block is read (a block made outside the handle's table brings
 * its own payload). The chunk records are made afresh each time the block
 * is decoded, in the handle's chunk buffer, linked through their next
 * pointers, the first one in chunks; they last until another block is
 * decoded. The handle holds one record per sector, so the fields are laid
 * out in 40 bytes: under 1 % of a 4096-byte sector. */
typedef struct quarn_block {
    int32_t next_id = 0;
    int32_t prev_id = 0;
    int32_t this_id = 0; /* set by the walk at each visit */
    uint32_t payload_length = 0;
    quarn_chunk_t *chunks = nullptr;
    const uint8_t *payload = nullptr;
    /* Where decoding stops once the block has yielded chunks: the payload's
     * length, or where the first decoding met a fault after some chunks. */
    uint32_t chunk_end = kChunkEndUnknown;
    /* What a walk learnt of the block's outermost keys the first time it
     * walked the block's chunks, for process_table_blocks (see above). */
    uint32_t outer_keys = kOuterKeysUnknown;
} quarn_block_t;

/* The outermost keys of a block whose first chunk opens level 0 itself, so
 * that none of its chunks depends on an earlier block: the least and the
 * greatest value that entry 0 of the path takes for its chunks, and the
 * first and last keys pushed at level 0, whose bytes lie in the handle's
 * outer_key_bytes from key_at (first_size bytes, then last_size bytes);
 * and the least and greatest value of entry 1 for its chunks at level 2
 * and deeper (inner_min above inner_max when it has none), whose entry 1
 * the block itself pushed. Consecutive blocks that learn the same keys
 * share one summary. */
struct outer_keys_summary {
    uint64_t min = 0;
    uint64_t max = 0;
    uint64_t inner_min = 0;
    uint64_t inner_max = 0;
    uint64_t key_at = 0;
    uint32_t first_size = 0;
    uint32_t last_size = 0;
};

/* Why the latest decoding of a block stopped short, for the dump to print:
 * an unknown code of generation 7 and later at a payload offset, or an
 * escape of an earlier file with a form byte it does not know. */
struct decode_fault {
    enum kind_t : uint8_t { none, unrecognized_code, bad_escape } kind = none;
    uint8_t code = 0;
    uint64_t position = 0;
};

/* What the salvage walk tells a query's reader when it passes over a block
 * (skip_hook of the handle): the block, and the outermost key (entry 0 of
 * the path) in force before it and at the first chunk after it, each
 * where known. A key the walk never learnt (nothing walked before the
 * block; the walk ended with it) is not known. */
struct skip_event {
    int32_t block = 0;
    bool before_known = false;
    uint64_t before = 0;
    bool after_known = false;
    uint64_t after = 0;
};

struct FileCloser {
    void operator()(FILE *f) const { if (f) fclose(f); }
};

struct MemoryFreer {
    void operator()(void *p) const { free(p); }
};

struct quarn_file {
    std::unique_ptr<FILE, FileCloser> stream;
    char version_string[10] = {};
    char release_date_text[8] = {};
    struct tm release_date = {};
    bool release_date_parsed = false; /* strptime took the whole date text */
    char filename[64] = {};
    int32_t generation = 0;
    int64_t file_size = 0;

    /* Format profile, set once by read_header. */
    uint64_t sector_size = 0;
    uint64_t sector_header_size = 0;
    uint64_t prev_id_offset = 0;
    uint64_t next_id_offset = 0;
    int64_t length_offset = -1; /* -1: the sector stores no payload length */
    iconv_t converter = nullptr; /* Mac Roman to UTF-8, earlier files only */
    uint8_t text_mask = 0;

    /* Path stack of the walk. path_entries[i] points at path_keys[i], the
     * key last pushed at position i, or is null while nothing has been
     * pushed there. A key pushed by the block being walked points into that
     * block's payload; before another sector is read over it, every such
     * key is copied into path_key_copies[i] (handle-owned bytes) and its
     * span pointed there, so entries read the same bytes however long they
     * outlive their block. Positions below path_loaded_depth may point into
     * the payload. The three vectors' size is the capacity; it only grows,
     * by doubling from 16. */
    uint64_t path_depth = 0;
    std::vector<quarn_span_t> path_keys;
    std::vector<quarn_span_t *> path_entries;
    std::vector<std::vector<uint8_t>> path_key_copies;
    uint64_t path_loaded_depth = 0;

    /* The chunk records of the block decoded last, and that block. */
    std::vector<quarn_chunk_t> chunk_buffer;
    quarn_block_t *decoded_block = nullptr;
    /* The id of the block at which a walk last failed, or 0. */
    int32_t failed_block_id = 0;
    /* What stopped the latest decoding of a block; kind none when it ran
     * to the end (or stopped for a reason the dump does not print). */
    decode_fault last_fault;

    uint64_t block_count = 0;
    std::vector<quarn_block_t> blocks;  /* slot k - 1 holds block id k */
    /* Where block 1's sector starts: sector k - 1 after it holds block k. */
    uint64_t first_sector_offset = 0;
    /* Where walks read sectors again: the stream's descriptor (a file
     * opened by path), or, for a stream without one (a buffer), image: the
     * sectors from block 1 on, copied while the open read them. */
    int descriptor = -1;
    std::unique_ptr<uint8_t, MemoryFreer> image;
    /* The sector read last, and the block it holds (its payload points in). */
    std::vector<uint8_t> sector_buffer;
    quarn_block_t *loaded_block = nullptr;
    /* Sectors read ahead from the descriptor for a walk, as far as the
     * chain from the block it needs stays close ahead: window holds
     * window_count sectors from slot window_first. Every walk starts with
     * an empty window, so it reads the file as it is now (but for the
     * block read last, which stays loaded). */
    std::vector<uint8_t> window;
    uint64_t window_first = 0;
    uint64_t window_count = 0;

    /* The outermost keys learnt for process_table_blocks. */
    std::vector<outer_keys_summary> outer_summaries;
    std::vector<uint8_t> outer_key_bytes;

    /* Salvage (quarn_set_salvage): walks pass over a block that cannot be
     * read or decoded, or whose chain link leads nowhere, and go on. Off:
     * every walk ends at the first such block, as it always has. */
    bool salvage = false;
    /* Every damage met, in the order met, one entry per block and kind;
     * damage_seen keeps the pairs already listed. */
    std::vector<quarn_damage_t> damage;
    std::set<std::pair<int32_t, int32_t>> damage_seen;
    /* The slots of blocks whose sector header a salvage open could not
     * read (an earlier file's payload length beyond its sector): never
     * read again. */
    std::set<uint64_t> bad_headers;
    /* The slots of earlier files' blocks that a salvage walk found out of
     * place (QUARN_DAMAGE_OUT_OF_PLACE): later salvage walks pass over
     * them at once. */
    std::set<uint64_t> out_of_place;
    /* The block count the index block declares, and whether the file
     * holds fewer sectors than that (a salvage open of a cut file). */
    uint64_t declared_count = 0;
    bool cut_short = false;
    /* Set by a query's reader for its walk: told of each block the
     * salvage walk passes over. */
    void (*skip_hook)(void *ctx, const skip_event &event) = nullptr;
    void *skip_ctx = nullptr;
    /* Why each block whose decoding failed did, by id: a later salvage
     * walk lists it from here, as the block then decodes short of the
     * fault without an error. */
    std::map<int32_t, quarn_damage_t> decode_failures;
    /* What the latest record read passed over and could not read whole
     * (quarn_get_read_losses). */
    uint64_t read_blocks_skipped = 0;
    std::vector<uint64_t> read_incomplete;

    ~quarn_file();
};

/* Decimal ids of the two fixed blocks. */
enum { QUARN_INDEX_BLOCK_ID = 1, QUARN_FIRST_BLOCK_ID = 2 };

/* Handlers of the walk. A chunk handler answers a quarn_handler_status_t;
 * a block handler answers nonzero to have the block's chunks walked. */
typedef int (*quarn_chunk_handler)(quarn_chunk_t *chunk, void *ctx);
typedef int (*quarn_block_handler)(quarn_block_t *block, void *ctx);

/* ---- core: opening ---- */

/* printf-style output of the dump on standard output. */
void debug(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Reads and checks the 1024-byte header from the stream's start, sets the
 * format profile and header facts, and leaves the stream at the first
 * sector. Returns 0, 2 (short read), 6 (bad magic) or 12 (no converter). */
quarn_error_t read_header(quarn_file_t *file);

/* Opens a file from a stream, which it owns in every outcome: reads and
 * checks the header and every sector, and keeps each block's ids and
 * payload length. A stream with a descriptor stays open on the handle and
 * walks read its sectors again; the sectors of a stream without one are
 * copied into the handle's image as they are read. name is the file name to
 * record, or null. Returns the handle, or null with the error number stored
 * through error when that is not null. */
quarn_file_t *quarn_file_from_stream(FILE *stream, const char *name,
                                     quarn_error_t *error);

/* As quarn_file_from_stream; with salvage a damaged file opens as far as
 * it can (see quarn_open_file_ex) and the handle has salvage on. */
quarn_file_t *quarn_file_from_stream_ex(FILE *stream, const char *name, bool salvage,
                                        quarn_error_t *error);

/* ---- block: sectors and chunks ---- */

/* Fills block from one sector's bytes under the file's profile: ids and
 * payload length. When payload_store is not null the payload is copied
 * there (room for sector_size - sector_header_size bytes) and payload
 * points at it; otherwise payload is left null. Returns 0, or 7 when the
 * stored payload length exceeds the room. */
quarn_error_t new_block_from_sector(const quarn_file_t *file,
                                    const uint8_t *sector,
                                    quarn_block_t *block,
                                    uint8_t *payload_store);

/* The ids of a sector whose header does not read as a block's, with no
 * payload: a salvage open keeps such a sector so that links to and from it
 * still count. */
quarn_block_t block_of_bad_sector(const quarn_file_t *file, const uint8_t *sector);

/* Decodes the block's payload into its chunk list, in the handle's chunk
 * buffer; a block of the handle's table is first read from the file
 * (read_block_payload) unless its payload is the one read last. Returns 0,
 * 2 (the block's sector cannot be read again as it was at the open), 7 (no
 * block; a malformed early block), 9 (a chunk cut off by the payload's end)
 * or 11 (an unknown code in a generation 7 or later block). The chunks
 * decoded before a failure stay on the block. Throws std::bad_alloc when
 * memory runs out. */
int process_block(quarn_file_t *file, quarn_block_t *block);

/* ---- core: reading a block again ---- */

/* Reads the sector of block, which lies in the handle's table, into the
 * sector buffer and points block->payload at its payload; the block read
 * before loses its payload (and keys of the path that point into it are
 * copied first). Nothing is read when block is the block read last.
 * Returns 0, or 2 when the sector cannot be read whole or no longer holds
 * the ids and payload length the open found there; block->payload is then
 * null. */
quarn_error_t read_block_payload(quarn_file_t *file, quarn_block_t *block);

/* ---- core: the walk ---- */

/* Walks the chain from block id 2: reads and decodes each block, offers
 * it to block_handler (may be null) and hands each chunk to chunk_handler
 * with the path in force. Ends at id 0, an id outside the table or a block
 * already visited. Returns 0, the error of process_block, or 13 when a handler
 * aborted. Allocation failures propagate as std::bad_alloc; the exported
 * function that started the walk reports them.
 *
 * With the handle's salvage on, a block that cannot be read or decoded,
 * whose link leads nowhere, or (earlier files) whose outermost keys do not
 * fit its place is passed over whole: none of its chunks reaches a
 * handler, the path is emptied, the damage is listed on the handle and
 * skip_hook is told. The walk goes on along the link, else a block linked
 * back to this one, else the first block not walked in the file's order;
 * once it has left the chain so, its end is followed by the pieces not
 * walked yet. Process_block's errors are then never returned. */
int process_blocks(quarn_file_t *file, quarn_block_handler block_handler,
                   quarn_chunk_handler chunk_handler, void *ctx);

/* process_blocks for a query that looks only at the chunks whose outermost
 * key (the value of entry 0 of their path) equals table_key, answers
 * QUARN_HANDLER_CONTINUE without effect while it is below and
 * QUARN_HANDLER_STOP once it is above: blocks whose chunks are known to lie
 * all below or all above the key are passed over without being decoded,
 * with the same result and the same key left at position 0 of the path as
 * if walked. A negative key passes no block over. */
int process_table_blocks(quarn_file_t *file, int64_t table_key,
                         quarn_chunk_handler chunk_handler, void *ctx);

/* Whether a query may pass over a block whose chunks all lie under its
 * table (entry 0 of their path equals the table's key) from the least and
 * the greatest value that entry 1 takes for the block's chunks at level 2
 * and deeper (least above greatest when there are none): true only when
 * the query's handler, in its state of the moment, would answer every
 * chunk of such a block without effect (QUARN_HANDLER_CONTINUE, or
 * QUARN_HANDLER_STOP for the rest of the block). */
typedef bool (*quarn_inner_keys_filter)(void *ctx, uint64_t least, uint64_t greatest);

/* process_table_blocks that also passes over, without decoding them, the
 * blocks of the table that pass_over lets go, as learnt by an earlier
 * walk (a query of the field definitions under T, 3 need not decode the
 * blocks of record values under T, 5, nor the record reader those of the
 * container store under T, 31). The key left at position 0 of the path is
 * the one the block's chunks would leave. */
int process_table_blocks_within(quarn_file_t *file, int64_t table_key,
                                quarn_chunk_handler chunk_handler, void *ctx,
                                quarn_inner_keys_filter pass_over);

/* The filter of the catalogue walks (fields and columns): a block of the
 * table none of whose chunks lies under T, 3, the definitions, such as
 * the record values under T, 5, the bulk of the table, names and defines
 * no field. */
inline bool definitions_not_within(void *, uint64_t least, uint64_t greatest) {
    return least > 3 || greatest < 3;
}

/* Walks one block's chunks from first (may be null) with the path starting
 * empty. Returns 0, or 13 when the handler aborted. */
int process_chunk_chain(quarn_file_t *file, quarn_chunk_t *first,
                        quarn_chunk_handler handler, void *ctx);

/* One step of process_chunk_chain without the reset of the depth; returns
 * the handler's status unchanged. A push's key is entered in the path as
 * the span into the payload; read_block_payload copies it before the
 * payload goes. */
int process_chunk(quarn_file_t *file, quarn_chunk_t *chunk,
                  quarn_chunk_handler handler, void *ctx);

/* Drops the block's chunk list and what its first decoding learnt, so that
 * the next visit decodes it as new. */
void free_chunk_chain(quarn_block_t *block);

/* Lists a damage in the handle's damage list unless the same block and
 * kind are listed already. Returns the entry (new or old). */
quarn_damage_t &note_damage(quarn_file_t *file, const quarn_damage_t &damage);

/* ---- core: path keys ---- */

/* The value of a path key (the path keys are defined here, inline, as
 * every walk's handler reads them for every chunk). */
inline uint64_t path_value(const quarn_chunk_t *chunk, const quarn_span_t *key) {
    if (!key) return 0;
    const uint8_t *b = key->start;
    switch (key->size) {
    case 1:
        return b[0];
    case 2:
        return (uint64_t(b[0] & 0x7F) << 8) + b[1] + 128;
    case 3:
        if (chunk->generation >= 7) return (uint64_t(b[1]) << 8) + b[2] + 128;
        return (uint64_t(b[0] & 0x3F) << 16) + (uint64_t(b[1]) << 8) + b[2] + 0xC000;
    default:
        return 0;
    }
}

inline int path_is(const quarn_chunk_t *chunk, const quarn_span_t *key, uint64_t value) {
    return path_value(chunk, key) == value;
}

inline int table_path_depth(const quarn_chunk_t *chunk) {
    return chunk->generation >= 7 ? int(chunk->path_level) - 1 : int(chunk->path_level);
}

/* In files of generation 7 and later, entry 0 of a table's path is the
 * table's key: a number of 128 or more. */
inline int has_table_key(const quarn_chunk_t *chunk) {
    if (chunk->generation < 7) return 1;
    const quarn_span_t *key = chunk->path[0];
    if (!key) return 0;
    if (key->size == 1) return key->start[0] >= 0x80;
    return key->size == 2 || key->size == 3;
}

inline int table_entry_is(const quarn_chunk_t *chunk, int position, int value) {
    const int offset = chunk->generation >= 7 ? 1 : 0;
    return path_value(chunk, chunk->path[position + offset]) ==
           static_cast<uint64_t>(static_cast<int64_t>(value));
}

inline int table_path_match_start1(const quarn_chunk_t *chunk, int depth, int value) {
    /* below depth 1 the compared entry would lie outside the path in force */
    if (depth < 1 || table_path_depth(chunk) != depth) return 0;
    return has_table_key(chunk) && table_entry_is(chunk, 0, value);
}

inline int table_path_match_start2(const quarn_chunk_t *chunk, int depth, int value1, int value2) {
    if (depth < 2 || table_path_depth(chunk) != depth) return 0;
    return has_table_key(chunk) && table_entry_is(chunk, 0, value1) &&
           table_entry_is(chunk, 1, value2);
}

/* A record's key as generation 7 and later files number things: one byte
 * 0-127, two bytes 10xxxxxx (128 + 14 bits), three bytes 110xxxxx (16,512
 * + 21 bits). A one-byte key from 0x80 and a two-byte key of another first
 * byte read as path_value reads them; earlier files keep their own rule
 * (path_value), whatever the key. False, leaving *value alone, for a later
 * file's key of any other form: none, four bytes and more, three bytes of
 * another first byte. */
bool record_key_value(const quarn_chunk_t *chunk, const quarn_span_t *key, uint64_t *value);

/* ---- text ---- */

/* Turns stored text into NUL-terminated UTF-8 in out (out_size bytes,
 * terminator included): XORs mask over a scratch copy, drops leading spaces,
 * decodes Mac Roman when converter (iconv from MACINTOSH) is not null and
 * SCSU otherwise; Mac Roman goes by a table of what iconv gives for each
 * byte, and through converter itself for a byte outside the table. The
 * text never ends inside a UTF-8 sequence. Nothing is reported; a bad
 * sequence or a full buffer ends the text there. */
void convert(iconv_t converter, int mask, char *out, size_t out_size,
             const uint8_t *stored, size_t stored_length);

/* SCSU to UTF-8 with iconv's four-pointer shape. Returns 0, or (size_t)-1
 * with errno E2BIG (the next character does not fit the room left) or
 * EINVAL (the input ends inside a tag's operands or a code unit). Ends
 * without error when the input or the room is used up. Writes no NUL. */
size_t convert_scsu_to_utf8(const char **input, size_t *input_left,
                            char **output, size_t *output_left);

/* ---- block: raw keys ---- */

/* The two stored key bytes of a FIELD_SIMPLE_KEY chunk of generation 7 and
 * later whose code carries a two-byte key (0x09 to 0x0E), or an empty span
 * for every other chunk. The chunk's ref_simple drops the first byte's top
 * bit; these bytes keep it. They lie in the same payload as the chunk's
 * data and are valid as long as it is. */
quarn_span_t chunk_key_bytes(const quarn_chunk_t *chunk);

/* The bytes that a DATA_SIMPLE chunk of codes 0x19 to 0x1D steps over after
 * its data (1, 2, 4, 6 or 8 of them), or an empty span for every other
 * chunk. They belong to no field for the value reader; a container's store
 * keeps a short stream there, behind its tag. */
quarn_span_t chunk_trailing_bytes(const quarn_chunk_t *chunk);

/* ---- the record value reader (read_values.cpp) ---- */

/* A value as the record value reader takes it up: the stored bytes of one
 * short value, or of a long value's pieces joined, still masked and
 * encoded, valid during the call that hands it over. */
struct taken_value {
    uint64_t column = 0;     /* the column number */
    int32_t repetition = 1;  /* 1, or 2 and up */
    uint64_t record_key = 0; /* the row key of the value's record */
    bool joined = false;     /* joined from the pieces of a long value */
    const uint8_t *bytes = nullptr;
    size_t size = 0;
};

/* Where the reader's walk sends what it finds. */
struct value_reader_sink {
    /* Take up every value: repetitions 2 and up of repeating fields (their
     * values lie beside the record's short values, under keys that pair the
     * column with the repetition), and a long value that starts a new
     * record at a column at or after the last one, which quarn_read_values
     * passes over. */
    bool every_value = false;
    /* Called once per value with the current row and the reader's column
     * record; answers a quarn_handler_status_t. Null: nothing is handed
     * over. */
    int (*value)(void *ctx, int row, const quarn_column_t &column, const taken_value &value) =
        nullptr;
    /* Take up the table's global values (T, 8 or 3, 8) instead of its
     * records, with row 0 and record key 0; with every_value. */
    bool globals = false;
    /* Called for every field chunk of a column definition path, and of a
     * long-form name's directory (long_name), with the column number; may
     * be null. */
    void (*definition)(void *ctx, const quarn_chunk_t *chunk, uint64_t c, bool long_name) = nullptr;
    /* Salvage: called once for each column the walk makes up (see
     * kMadeUpColumnMax); may be null. */
    void (*made_up)(void *ctx, const quarn_column_t &column) = nullptr;
    void *ctx = nullptr;
};

/* A salvage walk that has passed over a block of the table takes a value
 * of a column without a definition (or a name) as the value of a column
 * of its own, named "field_" and its number, up to this number: the
 * definition may have lain in the block passed over. */
constexpr uint64_t kMadeUpColumnMax = 65535;

/* The walk of quarn_read_values over table table_index: builds the column
 * records, numbers the rows and joins long values as that function does,
 * and hands each value to the sink. Returns the walk's result (0, 7, 9, 11,
 * 13 when the sink aborted, 14 for a record key of an unknown form in the
 * record reader). Throws std::bad_alloc. */
int read_table_values(quarn_file_t *file, int64_t table_index, const value_reader_sink &sink);

/* ---- long_text: texts in long form (long_text.cpp) ---- */

/* The most stored bytes, and pieces, of one long-form name that are kept:
 * far more than the 63 bytes of UTF-8 a name record holds. (A name is
 * converted anew as each piece comes, so they also bound that work.) */
constexpr size_t kLongTextMax = 4096;
constexpr size_t kLongTextPiecesMax = 256;

/* The number of the piece that chunk is, when it stands in the directory of
 * a long-form text: a field's ref or a segment's number, from 1 on. 0 for
 * ref 0 (the lengths) and for every other chunk. */
uint32_t long_text_piece(const quarn_chunk_t *chunk);

/* The pieces of one long-form text as a walk meets them, in number order.
 * At most kLongTextMax bytes in kLongTextPiecesMax pieces are kept. */
struct long_text {
    std::map<uint32_t, std::vector<uint8_t>> pieces;
    size_t size = 0;
    /* Keeps a piece; number 0 and a number met before change nothing. */
    void add(uint32_t number, const quarn_span_t &data);
    /* The pieces joined and converted, as a short text is. */
    void convert_into(const quarn_file_t *file, char *out, size_t out_size) const;
};

/* Records of a catalogue (quarn_table_t, quarn_column_t, quarn_field_t) by
 * number, named in either form: the short field names a record whenever it
 * comes; a long-form name names one that has no short name. A record gets
 * its number (index) with its name. */
template <class Record>
struct named_slots {
    std::map<uint64_t, Record> slots;
    std::map<uint64_t, long_text> long_names;
    std::set<uint64_t> short_named;

    /* The record of number n, made zero-filled (a field with one
     * repetition) when it is not there yet. */
    Record &slot(uint64_t n) {
        const auto found = slots.try_emplace(n);
        Record &record = found.first->second;
        if constexpr (requires { record.repetitions; })
            if (found.second) record.repetitions = 1;
        return record;
    }
    void take_short_name(const quarn_file_t *file, const quarn_chunk_t *chunk, uint64_t n) {
        Record &record = slot(n);
        convert(file->converter, file->text_mask, record.name, sizeof record.name, chunk->data.start,
                chunk->data.size);
        record.index = static_cast<int32_t>(n);
        short_named.insert(n);
    }
    /* chunk: a chunk of the name's directory; only its pieces count */
    void take_long_name(const quarn_file_t *file, const quarn_chunk_t *chunk, uint64_t n) {
        const uint32_t piece = long_text_piece(chunk);
        if (piece == 0) return;
        long_text &text = long_names[n];
        text.add(piece, chunk->data);
        if (short_named.count(n) != 0) return;
        Record &record = slot(n);
        text.convert_into(file, record.name, sizeof record.name);
        record.index = static_cast<int32_t>(n);
    }
};

/* ---- catalogues ---- */

/* The column whose definition the chunk belongs to: c for a chunk of the
 * definition path (T, 3, 5, c in generation 7 and later, 3, 5, c earlier)
 * and, in generation 7 and later, for a chunk of the long-form name's
 * directory below it (T, 3, 5, c, 16); 0 for every other chunk. long_name
 * receives which of the two it is. */
uint64_t definition_column(const quarn_chunk_t *chunk, bool *long_name);

/* The field record of a column a salvage walk made up: its number and
 * name, data type and kind unknown, one repetition. */
quarn_field_t made_up_field(const quarn_column_t &column);

/* Takes one chunk of column c's definition into its field record: the name
 * (key 16 in generation 7 and later, key 1 earlier; or the pieces of the
 * long-form name when long_name) names the field, the definition record
 * (key 2) gives its type, kind, global flag and repetitions. Other chunks
 * and c = 0 change nothing. */
void take_field_definition(const quarn_file_t *file, const quarn_chunk_t *chunk, uint64_t c,
                           bool long_name, named_slots<quarn_field_t> &fields);

/* The records of the slots that hold a name (index not 0), in ascending
 * number, as one new[] array that the catalogues hand out; count receives
 * their number. Null when there are none. */
template <class Record>
Record *named_records(const std::map<uint64_t, Record> &slots, uint64_t *count) {
    size_t named = 0;
    for (const auto &entry : slots)
        if (entry.second.index != 0) named++;
    *count = named;
    if (named == 0) return nullptr;
    Record *records = new Record[named]();
    size_t i = 0;
    for (const auto &entry : slots)
        if (entry.second.index != 0) records[i++] = entry.second;
    return records;
}

#endif /* QUARN_INTERNAL_H */
