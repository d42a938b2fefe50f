/*
 * quarn.h: public interface of libquarntools.
 *
 * The library reads database files written by FileMaker Pro, of generation 7
 * and later (.fp7, .fmp12) and of the earlier generation (.fp5, .fp3), and
 * hands their tables, columns and record values to the caller as UTF-8 text.
 * It never writes a database file.
 *
 * Ownership follows one pattern: whatever a function returns belongs to the
 * caller, who releases it with the matching quarn_free_* or quarn_close_file;
 * whatever the library passes to a value handler belongs to the library and
 * lives only for that call. Table and column arrays hold copies and may
 * outlive the file handle.
 *
 * The library keeps no global state. A handle is changed by every query, so
 * one handle serves one thread at a time; separate handles are independent.
 * It writes nothing to standard output or standard error, but for the dump
 * of quarn_dump_file: what goes wrong comes back as an error number.
 */
#ifndef QUARN_H
#define QUARN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) && !defined(QUARN_STATIC_BUILD)
#define QUARN_EXPORT __attribute__((visibility("default")))
#else
#define QUARN_EXPORT
#endif

/* Error numbers. The numbers are the interface: the tools print them as
 * "Error code: %d". 5 and 10 are not used. */
typedef enum {
    QUARN_OK = 0,
    QUARN_ERROR_OPEN = 1,              /* path or memory stream cannot be opened */
    QUARN_ERROR_READ = 2,              /* header or first sector read short;
                                          in a walk: a sector no longer reads
                                          as it did at the open */
    QUARN_ERROR_SEEK = 3,              /* cannot seek to the end to measure */
    QUARN_ERROR_MALLOC = 4,            /* out of memory */
    QUARN_ERROR_BAD_MAGIC = 6,         /* not a database file */
    QUARN_ERROR_BAD_BLOCK = 7,         /* a malformed block */
    QUARN_ERROR_BAD_SECTOR_COUNT = 8,  /* block count disagrees with the file */
    QUARN_ERROR_INCOMPLETE_CHUNK = 9,  /* a chunk cut off by its payload's end */
    QUARN_ERROR_UNRECOGNIZED_CODE = 11,/* unknown chunk code (generation 7+) */
    QUARN_ERROR_ICONV = 12,            /* no Mac Roman to UTF-8 converter */
    QUARN_ERROR_USER_ABORTED = 13,     /* a handler asked to abort */
    QUARN_ERROR_RECORD_KEY = 14        /* a record keyed in a form the library
                                          does not read (generation 7 and
                                          later: four bytes and more, or
                                          three not starting with 110) */
} quarn_error_t;

/* What a handler answers. To a value handler only ABORT has a meaning:
 * it ends quarn_read_values, which then returns QUARN_ERROR_USER_ABORTED. */
typedef enum {
    QUARN_HANDLER_CONTINUE = 0,
    QUARN_HANDLER_STOP = 1,
    QUARN_HANDLER_ABORT = 2
} quarn_handler_status_t;

/* Bytes that some other record owns. */
typedef struct {
    uint64_t size;
    const uint8_t *start;
} quarn_span_t;

typedef enum {
    QUARN_CHUNK_PUSH = 0,             /* opens a level; data is the key */
    QUARN_CHUNK_POP = 1,              /* closes the innermost level */
    QUARN_CHUNK_DATA_SIMPLE = 2,      /* bare data */
    QUARN_CHUNK_FIELD_SIMPLE_KEY = 3, /* numeric key ref_simple, value data */
    QUARN_CHUNK_FIELD_LONG_KEY = 4,   /* byte-string key ref_long, value data */
    QUARN_CHUNK_SEGMENT = 5           /* piece segment_index of a long value */
} quarn_chunk_type_t;

/* One decoded chunk of a block's payload. Spans point into the payload of the
 * block that holds the chunk. path, path_level and generation are set by the
 * walk just before the chunk is handed to a handler and are valid only during
 * that call. Internal to the library; declared here so the records are
 * complete, callers of the public functions never see one. */
typedef struct quarn_chunk {
    struct quarn_chunk *next;
    quarn_span_t ref_long;
    quarn_span_t data;
    quarn_chunk_type_t type;
    quarn_span_t **path;
    uint8_t path_level;
    uint8_t generation;
    uint8_t code;
    uint16_t segment_index;
    uint16_t ref_simple;
    uint8_t extended;
} quarn_chunk_t;

/* A table of the file: its number (1-based) and NUL-terminated UTF-8 name of
 * at most 63 bytes. */
typedef struct {
    int32_t index;
    char name[64];
} quarn_table_t;

typedef struct {
    uint64_t count;
    quarn_table_t *tables; /* count records in ascending index order */
} quarn_table_array_t;

/* A column of a table: its number within the table (1-based), the field kind
 * 1 to 8 as stored or 0 (earlier files only), the collation byte or 0 (earlier
 * files only), and its NUL-terminated UTF-8 name of at most 63 bytes. */
typedef struct {
    int32_t index;
    int32_t type;
    int32_t collation;
    char name[64];
} quarn_column_t;

typedef struct {
    uint64_t count;
    quarn_column_t *columns; /* count records in ascending index order */
} quarn_column_array_t;

/* Called by quarn_read_values once per value: the row number (1 for the first
 * record met, one more for each new record), the value's column record and
 * the value as NUL-terminated UTF-8. Both pointers belong to the library and
 * are valid only during the call. Return QUARN_HANDLER_ABORT to end the read;
 * any other value lets it go on. */
typedef int (*quarn_value_handler)(int row, const quarn_column_t *column,
                                   const char *value, void *user_ctx);

/* Opaque file handle. */
typedef struct quarn_file quarn_file_t;

/* Opens a database file by path. Returns a new handle, which the caller
 * releases with quarn_close_file, or NULL on failure; then the error number
 * (1, 2, 3, 4, 6, 7, 8 or 12) is stored through error when it is not NULL.
 * On success *error is left as it was.
 *
 * The whole file is read and every sector checked here, but no payload is
 * kept: the handle holds the file open, with a few dozen bytes per sector,
 * and each later query or dump reads the sectors of the blocks it comes to
 * again, one at a time. So the file must stay as it was while the handle is
 * open. When it has shrunk, cannot be read, or a sector no longer holds the
 * block ids and payload length it held at the open, the query or dump that
 * meets that sector ends with QUARN_ERROR_READ (2) (what it handed out
 * before came from the file as it was), and reads it again when it is
 * back; other changes to the bytes of a payload are read as they now are,
 * and what a walk learns from them stays with the handle. Removing or
 * renaming the file's path changes nothing: the handle reads what it
 * opened. */
QUARN_EXPORT quarn_file_t *quarn_open_file(const char *path, quarn_error_t *error);

/* As quarn_open_file, over size bytes at buffer. The buffer stays the
 * caller's; the library never writes or frees it and does not use it after
 * the open returns: the handle keeps its own copy of the sectors (as much
 * memory as the buffer), which queries read from, so they never meet error
 * 2. The handle has an empty file name. */
QUARN_EXPORT quarn_file_t *quarn_open_buffer(const void *buffer, size_t size,
                                             quarn_error_t *error);

/* Releases a handle returned by one of the opens, with everything it holds. */
QUARN_EXPORT void quarn_close_file(quarn_file_t *file);

/* Lists the file's tables. Returns a new array (free it with
 * quarn_free_tables), or NULL on failure. When error is not NULL it always
 * receives the result: 0, or the walk's error (7, 9, 11; 4 when memory runs
 * out; 2 when the file changed after the open, see quarn_open_file). A file
 * of the earlier generation has one table, number 1, named after the file
 * without its extension.
 *
 * In later files a name is stored in either of two forms, a short field or
 * a long-form text (a directory of pieces, the form long values take);
 * both are read. A table that holds records but has no name in the
 * catalogue is listed too, under the made-up name "table_" and its key
 * (its number plus 128, as the file numbers it): "table_131" for table 3.
 * So the function walks the whole file. */
QUARN_EXPORT quarn_table_array_t *quarn_list_tables(quarn_file_t *file,
                                                    quarn_error_t *error);

/* Frees an array from quarn_list_tables; NULL is ignored. */
QUARN_EXPORT void quarn_free_tables(quarn_table_array_t *tables);

/* Lists the columns of one table (only table->index is read), named in
 * either form a name takes (see quarn_list_tables). Returns a new
 * array also when the walk fails: it then holds the columns found before the
 * failure, and error (when not NULL) receives the number. error always
 * receives the result. NULL only when memory runs out. Free the array with
 * quarn_free_columns. */
QUARN_EXPORT quarn_column_array_t *quarn_list_columns(quarn_file_t *file,
                                                      const quarn_table_t *table,
                                                      quarn_error_t *error);

/* Frees an array from quarn_list_columns; NULL is ignored. */
QUARN_EXPORT void quarn_free_columns(quarn_column_array_t *columns);

/* Hands every value of one table (only table->index is read) to handler, in
 * file order, with its row number and column (a column named in long form
 * is a column like any other). handler may be NULL. Returns 0,
 * the walk's error (7, 9, 11; 4 when memory runs out; 2 when the file
 * changed after the open, see quarn_open_file), or 13 when the handler
 * aborted. */
QUARN_EXPORT quarn_error_t quarn_read_values(quarn_file_t *file,
                                             const quarn_table_t *table,
                                             quarn_value_handler handler,
                                             void *user_ctx);

/* ------------------------------------------------------------------ */
/* The file, its fields, records and containers                        */
/* ------------------------------------------------------------------ */

/* What the header of an open file says. */
typedef struct {
    int32_t generation;        /* 0 for earlier files, 7 or 12 */
    char version[10];          /* the version text, NUL-terminated */
    char release_date_text[8]; /* the release date as stored ("25Jan11") */
    /* The release date, when its text reads as one: year (e.g. 2011),
     * month 1 to 12 and day 1 to 31; all three 0 otherwise. */
    int32_t release_year;
    int32_t release_month;
    int32_t release_day;
    char name[64];             /* the file name as the open recorded it */
    uint64_t size;             /* the file's size in bytes */
} quarn_file_info_t;

/* Fills info with the facts of the file's header. Never fails. */
QUARN_EXPORT void quarn_get_file_info(const quarn_file_t *file, quarn_file_info_t *info);

/* The id of the block at which the latest failure of a query on this
 * handle lay: the block that could not be read again (2) or decoded (7, 9,
 * 11). 0 while no query has failed so. Meant to be asked right after a
 * function returned one of those numbers, to say where a file is damaged;
 * a query that succeeds later leaves it as it was. */
QUARN_EXPORT int32_t quarn_failed_block(const quarn_file_t *file);

/* A field's data type: the same numbers for every generation (an earlier
 * file's container is 6, and earlier files have no timestamps). */
typedef enum {
    QUARN_TYPE_UNKNOWN = 0,
    QUARN_TYPE_TEXT = 1,
    QUARN_TYPE_NUMBER = 2,
    QUARN_TYPE_DATE = 3,
    QUARN_TYPE_TIME = 4,
    QUARN_TYPE_TIMESTAMP = 5,
    QUARN_TYPE_CONTAINER = 6
} quarn_data_type_t;

/* How a field gets its values. */
typedef enum {
    QUARN_KIND_UNKNOWN = 0,
    QUARN_KIND_NORMAL = 1,      /* entered */
    QUARN_KIND_CALCULATION = 2, /* values only where the result is stored */
    QUARN_KIND_SUMMARY = 3
} quarn_field_kind_t;

/* A field of a table: its number and name as quarn_column_t has them, with
 * what its definition record says. A field whose definition record is
 * missing or too short has data_type and kind 0 (unknown), global 0 and
 * repetitions 1. */
typedef struct {
    int32_t index;
    int32_t data_type;   /* a quarn_data_type_t */
    int32_t kind;        /* a quarn_field_kind_t */
    int32_t global;      /* 1: global storage, one value for the whole table */
    int32_t repetitions; /* repetitions declared, 1 or more (1: not repeating) */
    char name[64];
} quarn_field_t;

typedef struct {
    uint64_t count;
    quarn_field_t *fields; /* count records in ascending index order */
} quarn_field_array_t;

/* Lists the fields of one table (only table->index is read): the same
 * fields, in the same order, as quarn_list_columns lists. Returns a new
 * array also when the walk fails: it then holds the fields found before the
 * failure, and error (when not NULL) receives the number. error always
 * receives the result (0, 7, 9 or 11). NULL only when memory runs out.
 * Free the array with quarn_free_fields. */
QUARN_EXPORT quarn_field_array_t *quarn_list_fields(quarn_file_t *file,
                                                    const quarn_table_t *table,
                                                    quarn_error_t *error);

/* Frees an array from quarn_list_fields; NULL is ignored. */
QUARN_EXPORT void quarn_free_fields(quarn_field_array_t *fields);

/* The longest storage key the library hands out. */
#define QUARN_CONTAINER_KEY_MAX 16

/* The key under which a container's bytes are stored in the file: the
 * bytes of its storage directory's key. Two keys name the same container
 * when their sizes and bytes are equal. size 0: no key. */
typedef struct {
    uint32_t size;
    uint8_t bytes[QUARN_CONTAINER_KEY_MAX];
} quarn_container_key_t;

/* One value of one repetition of one field of a record, as
 * quarn_read_records hands it over. */
typedef struct {
    /* The row number, as quarn_read_values numbers the rows: 1 for the
     * first record met, one more for each new record. That function never
     * sees some records: one holding nothing but repetitions 2 and up, and
     * one whose only values are long values (or container references) of
     * fields at or after the previous record's last field, which it passes
     * over. Here such a record has a row of its own, and the rows after it
     * are one higher than quarn_read_values numbers them. */
    int32_t row;
    /* 1 for the value quarn_read_values delivers, 2 and up for the other
     * repetitions of a repeating field. */
    int32_t repetition;
    /* The record's own key in the file, which stays the same for the life
     * of the record: fit for a primary key. */
    uint64_t record_id;
    /* The field, as its definition describes it. Definitions come before
     * the records in the file, so this is the field that quarn_list_fields
     * lists. Owned by the library, valid during the call. */
    const quarn_field_t *field;
    /* The value as NUL-terminated UTF-8, owned by the library and valid
     * during the call; NULL when the value is a container reference. */
    const char *text;
    /* A container field's reference: the storage key of the container that
     * quarn_read_containers hands over for it. A copy: the caller may keep
     * it. size is 0 for every value whose text is not NULL. */
    quarn_container_key_t container_key;
} quarn_value_t;

/* Called by quarn_read_records (and quarn_read_globals) once per value.
 * Return QUARN_HANDLER_ABORT to end the read; any other value lets it go
 * on. */
typedef int (*quarn_record_handler)(const quarn_value_t *value, void *user_ctx);

/* Hands every value of every repetition of one table's records (only
 * table->index is read) to handler, in file order, in one walk: what
 * quarn_read_values delivers, with the same texts and rows (see
 * quarn_value_t for the records it misses), together with the other
 * repetitions of repeating fields and the long values it passes over, and
 * container fields as references (container_key) instead of text. handler
 * may be NULL.
 *
 * Every record the file holds is handed over, also one that holds no value
 * of any field (its fields are empty, global or unstored calculations):
 * such a record comes once, as a value with its own row and record_id
 * whose field has index 0 (no field of the table: empty name, data type
 * and kind unknown), repetition 1 and the empty text "".
 *
 * record_id reads the record's key as generation 7 and later files number
 * things (one byte 0-127; two bytes 10xxxxxx: 128 + 14 bits; three bytes
 * 110xxxxx: 16,512 + 21 bits); a record keyed in another form ends the
 * read with 14 rather than give a wrong id.
 * Returns 0, the walk's error (7, 9, 11; 4 when memory runs out; 14), or
 * 13 when the handler aborted. */
QUARN_EXPORT quarn_error_t quarn_read_records(quarn_file_t *file,
                                              const quarn_table_t *table,
                                              quarn_record_handler handler,
                                              void *user_ctx);

/* Counts the records of one table (only table->index is read) into
 * *records: every record quarn_read_records hands over, those without
 * values included, without converting any text. Returns what
 * quarn_read_records would return with a handler that never aborts. */
QUARN_EXPORT quarn_error_t quarn_count_records(quarn_file_t *file,
                                               const quarn_table_t *table,
                                               uint64_t *records);

/* Hands the values of one table's global fields (only table->index is
 * read) to handler: a global field has one value for the whole table,
 * stored once outside the records. The values come as quarn_read_records
 * hands record values over (every repetition, long values joined,
 * containers as references to the table's store, which
 * quarn_read_containers reads), with row 0 and record_id 0. A table
 * without global values makes no call. handler may be NULL. Returns 0,
 * the walk's error (7, 9, 11; 4 when memory runs out), or 13 when the
 * handler aborted. */
QUARN_EXPORT quarn_error_t quarn_read_globals(quarn_file_t *file,
                                              const quarn_table_t *table,
                                              quarn_record_handler handler,
                                              void *user_ctx);

/* One stream of a container: a picture in one format, a file, its name. */
typedef struct {
    char tag[5];      /* the four tag bytes as stored ("JPEG", "PDF "), NUL after */
    uint64_t length;  /* the length the container's stream table declares */
    uint64_t stored;  /* the bytes its pieces hold, in order */
    int32_t damaged;  /* 1: the pieces do not add up to length (stored differs),
                         or some are missing or out of order */
} quarn_stream_t;

/* A container of a table's store. */
typedef struct {
    quarn_container_key_t key;
    uint32_t stream_count;
    const quarn_stream_t *streams; /* in the stream table's order */
    /* The file name kept in the FNAM stream, NUL-terminated UTF-8; NULL when
     * the container has none. */
    const char *name;
    int32_t damaged; /* 1 when any stream is damaged */
} quarn_container_t;

typedef enum {
    QUARN_CONTAINER_BEGIN = 0, /* a container, before any of its bytes */
    QUARN_CONTAINER_DATA = 1,  /* the next piece of one of its streams */
    QUARN_CONTAINER_END = 2    /* after its last piece */
} quarn_container_event_type_t;

/* What quarn_read_containers hands to its handler. Everything the event
 * points at belongs to the library and is valid only during the call. */
typedef struct {
    int32_t type;                       /* a quarn_container_event_type_t */
    const quarn_container_t *container; /* every event */
    uint32_t stream;                    /* DATA: index into container->streams */
    uint64_t offset;                    /* DATA: where the piece starts in its stream */
    quarn_span_t bytes;                 /* DATA: the piece */
} quarn_container_event_t;

/* Answer QUARN_HANDLER_STOP to skip the rest of the container's bytes (its
 * END still comes), QUARN_HANDLER_ABORT to end the read. */
typedef int (*quarn_container_handler)(const quarn_container_event_t *event,
                                       void *user_ctx);

/* Hands every container of one table's store (only table->index is read)
 * to handler: a BEGIN with its key, streams and name, the pieces of each
 * stream in order as DATA (the pieces of one stream come in order; those of
 * different streams may interleave), then an END. The pieces of a damaged
 * stream that come in order are handed over; the flag tells the caller not
 * to trust them. Memory stays bounded by a few pieces whatever a
 * container's size: bytes are handed out as they lie in the file, never
 * gathered. handler may be NULL. Returns 0, the walk's error (7, 9, 11; 4
 * when memory runs out), or 13 when the handler aborted. */
QUARN_EXPORT quarn_error_t quarn_read_containers(quarn_file_t *file,
                                                 const quarn_table_t *table,
                                                 quarn_container_handler handler,
                                                 void *user_ctx);

/* ------------------------------------------------------------------ */
/* Damaged files: salvage                                              */
/* ------------------------------------------------------------------ */

/* Flags of quarn_open_file_ex and quarn_open_buffer_ex. */
#define QUARN_OPEN_SALVAGE 1u

/* As quarn_open_file, with flags. QUARN_OPEN_SALVAGE opens a damaged file
 * as far as it can and turns salvage on (quarn_set_salvage): a file cut
 * short opens with the whole sectors it has (a partial last sector is
 * left out), a file longer than its index block declares with the sectors
 * declared, a block count that cannot be right (0, or more than the file
 * holds) gives way to the sectors the file holds, and a sector whose
 * header cannot be read (an earlier file's payload length beyond its
 * sector) becomes a damaged block that walks pass over. What it met is in
 * the damage list (quarn_get_damage) from the start. Errors as
 * quarn_open_file; with QUARN_OPEN_SALVAGE 7 and 8 no longer come. Flags
 * 0: exactly quarn_open_file. */
QUARN_EXPORT quarn_file_t *quarn_open_file_ex(const char *path, unsigned flags,
                                              quarn_error_t *error);

/* As quarn_open_buffer, with the flags of quarn_open_file_ex. */
QUARN_EXPORT quarn_file_t *quarn_open_buffer_ex(const void *buffer, size_t size,
                                                unsigned flags, quarn_error_t *error);

/* Turns salvage on (nonzero) or off (0) for the handle's later queries;
 * off by default. Off, every query ends at the first block it cannot read
 * or decode, with that error, as it always has. On, a walk passes over
 * such a block whole (none of its values is handed over: a value from a
 * damaged block could be misfiled), over a block whose chain link leads
 * nowhere and over an earlier file's block out of place (see
 * QUARN_DAMAGE_OUT_OF_PLACE), goes on with the block the chain, its back links or the file's
 * order give next, and lists each block it passed over in the handle's
 * damage list; the query then returns 0 where it would have returned 2,
 * 7, 9 or 11. A value is never handed over under another record or field
 * than its own: a record whose values were partly in a block passed over
 * comes out with what was readable, and is counted as incomplete
 * (quarn_get_read_losses). A field whose definition lay in a block passed
 * over has values but no record of its own: quarn_list_fields lists one
 * made up for it (index its number, name "field_" and the number, data
 * type and kind unknown, as many repetitions as its values show), and the
 * readers hand its values over under it, as text (a container field's
 * reference as the text of its storage key). */
QUARN_EXPORT void quarn_set_salvage(quarn_file_t *file, int on);

/* 1 when salvage is on for the handle, 0 when off. */
QUARN_EXPORT int quarn_get_salvage(const quarn_file_t *file);

/* Kinds of damage. */
typedef enum {
    QUARN_DAMAGE_DECODE = 1,     /* the payload does not decode (error 7, 9
                                    or 11, at offset) */
    QUARN_DAMAGE_UNREADABLE = 2, /* the sector no longer reads as it did at
                                    the open (error 2) */
    QUARN_DAMAGE_HEADER = 3,     /* the sector header cannot be read: found
                                    by a salvage open */
    QUARN_DAMAGE_LINK = 4,       /* the block's link to the next block leads
                                    nowhere: outside the file, or back to a
                                    block already walked */
    QUARN_DAMAGE_MISSING = 5,    /* the file is cut short: blocks block to
                                    link (inclusive) are not in it */
    QUARN_DAMAGE_OUT_OF_PLACE = 6 /* an earlier file's block that decodes,
                                    but whose outermost keys do not fit
                                    between the blocks on either side of
                                    it in the chain: bytes that are not
                                    this place's block (noise decodes
                                    more often in the earlier files' code
                                    table, where nearly every byte is a
                                    code) */
} quarn_damage_kind_t;

/* One damage the handle met. */
typedef struct {
    int32_t block;      /* the block's id (MISSING: the first missing one) */
    int32_t kind;       /* a quarn_damage_kind_t */
    int32_t error;      /* DECODE: 7, 9 or 11; UNREADABLE: 2; otherwise 0 */
    int32_t code;       /* DECODE with 11: the unknown code; otherwise -1 */
    uint64_t offset;    /* DECODE: the payload offset where decoding stopped,
                           when known; otherwise 0 */
    int32_t table;      /* the table (its index) the block lay in, when the
                           blocks on both sides of it lie in the same table;
                           0: not known */
    int32_t link;       /* LINK: the id the link names; MISSING: the last
                           missing block; otherwise 0 */
    int32_t resumed_at; /* LINK and MISSING: the block the walk went on
                           with first, 0 when it ended there */
    int32_t skipped;    /* 1: the block's values were passed over (every
                           kind but MISSING) */
} quarn_damage_t;

/* The number of entries in the handle's damage list: every damaged block
 * that a salvage open or walk met so far, once per block and kind, in the
 * order met. Queries with salvage off add nothing. */
QUARN_EXPORT uint64_t quarn_damage_count(const quarn_file_t *file);

/* Copies entry i (from 0) of the damage list into *damage. Returns 0, or
 * 1 (leaving *damage alone) when i is not below quarn_damage_count. */
QUARN_EXPORT int quarn_get_damage(const quarn_file_t *file, uint64_t i,
                                  quarn_damage_t *damage);

/* What the latest quarn_read_records, quarn_read_globals,
 * quarn_count_records or quarn_read_values of the handle could not read. */
typedef struct {
    /* blocks passed over in the read's table, or next to it */
    uint64_t blocks_skipped;
    /* records that may lack values: one open when a block of the table
     * was passed over, and the first one after it; values of them that
     * were handed over are their own, but some may be missing */
    uint64_t records_incomplete;
    /* their record ids, ascending; owned by the handle, valid until its
     * next query or its close */
    const uint64_t *incomplete_ids;
} quarn_read_losses_t;

/* Fills *losses for the latest record read (all zero with salvage off,
 * and before any read). Never fails. */
QUARN_EXPORT void quarn_get_read_losses(const quarn_file_t *file,
                                        quarn_read_losses_t *losses);

/* What quarn_check_blocks found. */
typedef struct {
    uint64_t blocks;          /* blocks the handle holds (sectors from the
                                 index block on) */
    uint64_t blocks_declared; /* the block count the index block declares */
    uint64_t blocks_read;     /* blocks the walk read and decoded whole */
    uint64_t blocks_damaged;  /* blocks it passed over */
    uint64_t blocks_unreached;/* blocks no link of the chain led to */
    int32_t cut_short;        /* 1: the file holds fewer sectors than declared */
} quarn_block_report_t;

/* Reads and decodes every block of the chain, with salvage on for the walk
 * (whatever the handle's setting, which it leaves as it was), lists what
 * it met in the damage list and fills *report. Returns 0, or 4 when memory
 * runs out. */
QUARN_EXPORT quarn_error_t quarn_check_blocks(quarn_file_t *file,
                                              quarn_block_report_t *report);

/* ------------------------------------------------------------------ */
/* The solution's design                                               */
/* ------------------------------------------------------------------ */

/* Everything below is read by quarn_read_design into one quarn_design_t,
 * which owns every array and string it points at; quarn_free_design frees
 * it whole. Strings are NUL-terminated UTF-8; a string pointer is NULL
 * where the file holds nothing of the kind (an empty text is ""). Objects
 * refer to each other by id: the number the file keys them by (a table by
 * its index, as quarn_list_tables numbers it; a table occurrence by the n
 * of its key D0 00 n; the others by their own key). 0 is never an id, and
 * stands for "none". A reference may name an id that no object has:
 * FileMaker keeps references to objects deleted since. What the format is
 * not known to say is left out rather than guessed. */

/* Where an object stands in its list's folders (layouts, scripts, custom
 * functions). */
typedef enum {
    QUARN_FOLDER_NONE = 0,  /* an ordinary entry */
    QUARN_FOLDER_BEGIN = 1, /* a folder: the entries up to its END are in it */
    QUARN_FOLDER_END = 2    /* the end of the folder begun last */
} quarn_folder_mark_t;

/* A table occurrence: a box of the relationship graph, standing for one
 * table of this file or of a data source's file. */
typedef struct {
    int32_t id;
    const char *name;
    int32_t data_source; /* 0: this file; else a quarn_data_source_t's id */
    int32_t table;       /* the table's index in that file; 0 not known */
    /* The box in the graph, in points from the graph's top left corner. */
    float left, top, width, height;
    int32_t collapsed;   /* 1: the box shows only its name */
    uint8_t red, green, blue; /* the box's colour */
} quarn_table_occurrence_t;

/* How a predicate compares its two fields. */
typedef enum {
    QUARN_OPERATOR_EQUAL = 0,         /* = */
    QUARN_OPERATOR_NOT_EQUAL = 1,     /* ≠ */
    QUARN_OPERATOR_LESS = 2,          /* < */
    QUARN_OPERATOR_LESS_EQUAL = 3,    /* ≤ */
    QUARN_OPERATOR_GREATER = 4,       /* > */
    QUARN_OPERATOR_GREATER_EQUAL = 5, /* ≥ */
    QUARN_OPERATOR_CARTESIAN = 6      /* × : every record matches */
} quarn_operator_t;

/* One condition of a relationship: a field of the left occurrence's table,
 * compared with a field of the right one's. */
typedef struct {
    int32_t op;          /* a quarn_operator_t (early files: always equal,
                            their only way to match) */
    int32_t left_field;  /* a field index of the left occurrence's table */
    int32_t right_field; /* a field index of the right occurrence's table */
} quarn_predicate_t;

/* A field by which one side's related records are sorted. */
typedef struct {
    int32_t table_occurrence;
    int32_t field;
    int32_t repetition;
} quarn_sort_field_t;

/* Bits of quarn_relationship_t's options. Each side has two option bits
 * that together mean "allow creation of records through this relationship"
 * and "delete related records when a record is deleted"; which bit is
 * which is not known, so they are handed out as the pair. */
#define QUARN_RELATIONSHIP_LEFT_SORTED 0x80u
#define QUARN_RELATIONSHIP_RIGHT_SORTED 0x40u
#define QUARN_RELATIONSHIP_LEFT_CREATE_DELETE 0x22u
#define QUARN_RELATIONSHIP_RIGHT_CREATE_DELETE 0x11u

/* A relationship between two table occurrences. */
typedef struct {
    int32_t id;
    int32_t left;        /* the left table occurrence (its id) */
    int32_t right;       /* the right table occurrence */
    uint32_t predicate_count;
    const quarn_predicate_t *predicates;
    uint32_t options;    /* the option byte as stored; see the bits above */
    /* the fields sorting each side's related records, in order */
    uint32_t left_sort_count;
    const quarn_sort_field_t *left_sort;
    uint32_t right_sort_count;
    const quarn_sort_field_t *right_sort;
    /* Early files, which have no occurrences: left and right are 0, the
     * relationship starts from the file's one table and reaches the file
     * of this data source, and each predicate's right field is a field of
     * that file. 0 in later files. */
    int32_t data_source;
    /* Early files: the relationship's name. NULL in later files, where
     * the occurrences name a relationship's two sides. */
    const char *name;
} quarn_relationship_t;

/* An external data source: another FileMaker file or an ODBC source. */
typedef struct {
    int32_t id;
    const char *name;
    uint32_t path_count;
    /* each path as "type:place": "file:Companion", "file:../Other",
     * "odbc:Source"; a path stored without a type has none ("$$path") */
    const char *const *paths;
} quarn_data_source_t;

/* A field a value list takes its values from. */
typedef struct {
    int32_t table_occurrence; /* 0: none */
    int32_t field;
    int32_t repetition;
} quarn_field_ref_t;

/* A value list. A list keeps both its custom values and its fields after
 * it is switched from one to the other; from_field says which it uses. */
typedef struct {
    int32_t id;
    const char *name;
    int32_t from_field; /* 1: values from field (and second_field); 0: custom values */
    uint32_t value_count;
    const char *const *values; /* the custom values, in order */
    quarn_field_ref_t field;
    quarn_field_ref_t second_field; /* table_occurrence 0: none */
    /* 1: only the second field is shown and used, the first hidden, the
     * list sorted by the second */
    int32_t second_field_only;
    /* "only related values starting from" this table occurrence; 0: all values */
    int32_t related_from;
} quarn_value_list_t;

/* A layout. */
typedef struct {
    int32_t id;
    const char *name;     /* a separator line is named "-" */
    int32_t table_occurrence; /* the occurrence it shows records of; 0 none */
    int32_t folder;       /* a quarn_folder_mark_t */
} quarn_layout_t;

/* One step of a script. */
typedef struct {
    int32_t code;         /* the step's code, as FileMaker numbers steps */
    const char *name;     /* FileMaker's name for the step; NULL for a code
                             the library does not know */
    int32_t enabled;      /* 0: the step is disabled */
    const char *comment;  /* a comment step's text; NULL for other steps */
    /* the texts of the step's calculations, in the order stored */
    uint32_t calculation_count;
    const char *const *calculations;
} quarn_script_step_t;

/* A script. */
typedef struct {
    int32_t id;
    const char *name;
    int32_t folder;  /* a quarn_folder_mark_t */
    int32_t hidden;  /* 1: not shown in the Scripts menu */
    uint32_t step_count;
    const quarn_script_step_t *steps;
} quarn_script_t;

/* A custom function: FileMaker's own functions written in its calculation
 * language. */
typedef struct {
    int32_t id;
    const char *name;
    const char *parameters; /* the parameter names, ";"-separated; "" none */
    const char *formula;    /* the body's text */
    int32_t folder;         /* a quarn_folder_mark_t */
} quarn_custom_function_t;

/* An account: its name and privilege set only. The library never reads an
 * account's credentials. */
typedef struct {
    int32_t id;
    const char *name;      /* the guest account is "[Guest]" */
    int32_t privilege_set; /* a quarn_named_object_t's id in privilege_sets */
} quarn_account_t;

/* An object that has only a name here: a privilege set, an extended
 * privilege. */
typedef struct {
    int32_t id;
    const char *name;
} quarn_named_object_t;

/* How a field enters a value on its own: bits of auto_enter. */
#define QUARN_AUTO_ENTER_PRESET 0x01u       /* auto_enter_preset, below */
#define QUARN_AUTO_ENTER_SERIAL 0x02u       /* a serial number (serial_next) */
#define QUARN_AUTO_ENTER_DATA 0x04u         /* constant data (auto_enter_data) */
#define QUARN_AUTO_ENTER_CALCULATION 0x08u  /* a calculation (auto_enter_formula) */
#define QUARN_AUTO_ENTER_LAST_VISITED 0x10u /* the value of the last visited record */
#define QUARN_AUTO_ENTER_REPLACES 0x80u     /* the calculation replaces a value
                                               already there */

/* The value that QUARN_AUTO_ENTER_PRESET enters. */
typedef enum {
    QUARN_PRESET_CREATION_DATE = 0,
    QUARN_PRESET_CREATION_TIME = 1,
    QUARN_PRESET_CREATION_TIMESTAMP = 2,
    QUARN_PRESET_CREATION_NAME = 3,
    QUARN_PRESET_CREATION_ACCOUNT = 4,
    QUARN_PRESET_MODIFICATION_DATE = 5,
    QUARN_PRESET_MODIFICATION_TIME = 6,
    QUARN_PRESET_MODIFICATION_TIMESTAMP = 7,
    QUARN_PRESET_MODIFICATION_NAME = 8,
    QUARN_PRESET_MODIFICATION_ACCOUNT = 9
} quarn_auto_enter_preset_t;

/* What a field's values are validated against: bits of validation. */
#define QUARN_VALIDATE_NOT_EMPTY 0x001u
#define QUARN_VALIDATE_UNIQUE 0x002u
#define QUARN_VALIDATE_EXISTING 0x004u
#define QUARN_VALIDATE_VALUE_LIST 0x008u    /* member of value_list */
#define QUARN_VALIDATE_RANGE 0x010u         /* range_from to range_to */
#define QUARN_VALIDATE_MAX_CHARS 0x020u     /* at most max_chars characters */
#define QUARN_VALIDATE_NUMERIC 0x040u       /* strictly a number */
#define QUARN_VALIDATE_FOUR_DIGIT_YEAR 0x080u
#define QUARN_VALIDATE_TIME_OF_DAY 0x100u
#define QUARN_VALIDATE_CALCULATION 0x200u   /* validation_formula */
#define QUARN_VALIDATE_MESSAGE 0x400u       /* shows message (or message_formula) */

/* How a summary field summarises. */
typedef enum {
    QUARN_SUMMARY_TOTAL = 1,
    QUARN_SUMMARY_COUNT = 3,
    QUARN_SUMMARY_LIST = 9
} quarn_summary_operation_t;

/* A field of a table with its options. */
typedef struct {
    /* index, data type, kind, global and repetitions as quarn_list_fields
     * lists them; field.name may be cut at 63 bytes, name is whole */
    quarn_field_t field;
    const char *name;
    const char *comment;
    /* a calculation field's formula; NULL for other kinds */
    const char *formula;
    int32_t stored;        /* 0: a calculation whose result is not stored */
    int32_t indexed;       /* 1: the field keeps an index */
    int32_t language;      /* a text field's index language as stored (21
                              English, 2 Unicode, 31 Japanese …); 0 others */

    uint32_t auto_enter;   /* QUARN_AUTO_ENTER_ bits; 0 none */
    int32_t auto_enter_preset; /* a quarn_auto_enter_preset_t, with the bit */
    const char *serial_next;   /* the next serial number, as stored ("OBJ00000004") */
    int32_t serial_on_commit;  /* 1: numbered on commit, 0 on creation */
    const char *auto_enter_data;
    const char *auto_enter_formula;
    int32_t prohibit_modification; /* 1: the entered value cannot be changed */

    uint32_t validation;   /* QUARN_VALIDATE_ bits; 0 none */
    int32_t user_may_override; /* 1: the user may override a failed validation */
    int32_t value_list;    /* QUARN_VALIDATE_VALUE_LIST: the list's id */
    const char *range_from, *range_to;
    int32_t max_chars;
    const char *validation_formula;
    const char *message;          /* the message shown when validation fails */
    const char *message_formula;  /* or the calculation that makes it */

    int32_t summary_operation; /* a quarn_summary_operation_t or another code
                                  as stored; 0 for other kinds */
    int32_t summary_field;     /* the field summarised */
    /* a container's external storage path, as a calculation; NULL none */
    const char *storage_formula;
} quarn_field_design_t;

/* A table with its fields' options. */
typedef struct {
    int32_t index;
    const char *name;
    uint32_t field_count;
    const quarn_field_design_t *fields; /* ascending index */
} quarn_table_design_t;

/* The design of one file. Calculations come as text, as their author
 * wrote them (spacing and comments kept): field names as TO::field when
 * written so, a function whose code the library does not know as "fn#"
 * and the code in hex ("fn#FC3A"). A name the file does not hold (a field
 * of another file's table, an object deleted since) comes as "field#",
 * "occurrence#" or "function#" and its number. */
typedef struct {
    int32_t generation; /* as quarn_file_info_t */
    uint32_t table_count;
    const quarn_table_design_t *tables;
    uint32_t table_occurrence_count;
    const quarn_table_occurrence_t *table_occurrences;
    uint32_t relationship_count;
    const quarn_relationship_t *relationships;
    uint32_t data_source_count;
    const quarn_data_source_t *data_sources;
    uint32_t value_list_count;
    const quarn_value_list_t *value_lists;
    uint32_t layout_count;
    /* Layouts, scripts and custom functions come in the order FileMaker
     * lists them, folders holding what they hold (earlier files: by id). */
    const quarn_layout_t *layouts;
    uint32_t script_count;
    const quarn_script_t *scripts;
    uint32_t custom_function_count;
    const quarn_custom_function_t *custom_functions;
    uint32_t account_count;
    const quarn_account_t *accounts;
    uint32_t privilege_set_count;
    const quarn_named_object_t *privilege_sets;
    uint32_t extended_privilege_count;
    const quarn_named_object_t *extended_privileges;
    /* the version history: the FileMaker programs that saved the file
     * ("Pro 19.5.3"), in the order the file lists them (not always by date),
     * and the operating systems they ran on */
    uint32_t version_count;
    const char *const *versions;
    uint32_t os_version_count;
    const char *const *os_versions;
} quarn_design_t;

/* Reads the design of the file in one walk. Returns a new design (free it
 * with quarn_free_design) also when the walk fails: it then holds what was
 * found before the failure, and error (when not NULL) receives the number.
 * error always receives the result: 0, or the walk's error (7, 9, 11; 2
 * when the file changed after the open). NULL only when memory runs out
 * (4). With salvage on, damaged blocks are passed over as for the other
 * queries. An earlier file's design holds its table, layouts, scripts
 * (names and step codes), value lists with custom values, file references
 * as data sources and relationships as far as they are known. */
QUARN_EXPORT quarn_design_t *quarn_read_design(quarn_file_t *file, quarn_error_t *error);

/* Frees a design from quarn_read_design; NULL is ignored. */
QUARN_EXPORT void quarn_free_design(quarn_design_t *design);

/* Prints the structure of the file on standard output: header facts, every
 * block of the chain and every chunk with its path. Returns 0 or the walk's
 * error (7, 9, 11; 2 when the file changed after the open). */
QUARN_EXPORT quarn_error_t quarn_dump_file(quarn_file_t *file);

#ifdef __cplusplus
}
#endif

#endif /* QUARN_H */
