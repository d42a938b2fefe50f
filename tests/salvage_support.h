/*
 * salvage_support.h: what the salvage tests measure. The records of every
 * table of a file as the record reader hands them over (field, repetition
 * and text or container key, by record id), the records each block names
 * (a record directory pushed in it, read by a walk of the test's own), and
 * the comparison of a salvaged read with the clean file's: records kept
 * whole, incomplete, lost, and values that differ (which must never be).
 */
#ifndef QUARN_TEST_SALVAGE_SUPPORT_H
#define QUARN_TEST_SALVAGE_SUPPORT_H

#include "quarn.h"
#include "quarn.hpp"
#include "quarn_internal.h"

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace qs {

/* (field, repetition) -> text, or "#key:" and the container key's bytes */
using Record = std::map<std::pair<int32_t, int32_t>, std::string>;
/* table index -> record id -> values */
using Records = std::map<int32_t, std::map<uint64_t, Record>>;

struct Read {
    Records records;
    /* table index -> ids the read said may be incomplete */
    std::map<int32_t, std::set<uint64_t>> incomplete;
    std::map<int32_t, uint64_t> blocks_skipped;
    /* the first error a query gave, 0 when none */
    int error = 0;
};

inline int take_value(const quarn_value_t *value, void *ctx) {
    auto &record = (*static_cast<std::map<uint64_t, Record> *>(ctx))[value->record_id];
    std::string text;
    if (value->text) {
        text = value->text;
    } else {
        text = "#key:" + std::string(reinterpret_cast<const char *>(value->container_key.bytes),
                                     value->container_key.size);
    }
    record[{value->field->index, value->repetition}] = text;
    return QUARN_HANDLER_CONTINUE;
}

/* Every record of every table of the open file, with the losses reported. */
inline Read read_all(quarn_file_t *file) {
    Read read;
    quarn_error_t error = QUARN_OK;
    quarn::TablesPtr tables(quarn_list_tables(file, &error));
    if (error != QUARN_OK) read.error = error;
    if (!tables) return read;
    for (uint64_t t = 0; t < tables->count; t++) {
        const quarn_table_t &table = tables->tables[t];
        auto &records = read.records[table.index];
        const quarn_error_t rc = quarn_read_records(file, &table, take_value, &records);
        if (rc != QUARN_OK && read.error == 0) read.error = rc;
        quarn_read_losses_t losses;
        quarn_get_read_losses(file, &losses);
        read.blocks_skipped[table.index] = losses.blocks_skipped;
        for (uint64_t i = 0; i < losses.records_incomplete; i++)
            read.incomplete[table.index].insert(losses.incomplete_ids[i]);
    }
    return read;
}

/* block id -> table index -> ids of the records whose directory is pushed
 * in the block */
using Named = std::map<int32_t, std::map<int32_t, std::set<uint64_t>>>;

/* block id -> table index -> the columns whose definition (T, 3, 5, c;
 * 3, 5, c in earlier files) is pushed in the block */
using Defined = std::map<int32_t, std::map<int32_t, std::set<int32_t>>>;

struct NamedWalk {
    Named named;
    Defined defined;
    int32_t block = 0;
};

inline int named_block(quarn_block_t *block, void *ctx) {
    static_cast<NamedWalk *>(ctx)->block = block->this_id;
    return 1;
}

inline int named_chunk(quarn_chunk_t *chunk, void *ctx) {
    auto &walk = *static_cast<NamedWalk *>(ctx);
    quarn_span_t **path = chunk->path;
    const bool v7 = chunk->generation >= 7;
    const int row = v7 ? 2 : 1;
    const int column = v7 ? 3 : 2;
    if (chunk->type == QUARN_CHUNK_PUSH && chunk->path_level == column &&
        path_value(chunk, path[column - 2]) == 3 && path_value(chunk, path[column - 1]) == 5) {
        const uint64_t outer = path_value(chunk, path[0]);
        if (!v7 || outer >= 129)
            walk.defined[walk.block][v7 ? static_cast<int32_t>(outer - 128) : 1].insert(
                static_cast<int32_t>(path_value(chunk, path[column])));
    }
    if (chunk->type != QUARN_CHUNK_PUSH || chunk->path_level != row || !path[row]) return QUARN_HANDLER_CONTINUE;
    if (path_value(chunk, path[row - 1]) != 5) return QUARN_HANDLER_CONTINUE;
    int32_t table = 1;
    if (v7) {
        const uint64_t outer = path_value(chunk, path[0]);
        if (outer < 129) return QUARN_HANDLER_CONTINUE;
        table = static_cast<int32_t>(outer - 128);
    }
    uint64_t id = 0;
    if (record_key_value(chunk, path[row], &id)) walk.named[walk.block][table].insert(id);
    return QUARN_HANDLER_CONTINUE;
}

/* The records each block of a clean file names, and the columns it
 * defines. */
inline NamedWalk named_records(quarn_file_t *file) {
    NamedWalk walk;
    process_blocks(file, named_block, named_chunk, &walk);
    return walk;
}

/* The record without the values of the given columns. */
inline Record without(const Record &record, const std::set<int32_t> &columns) {
    Record kept;
    for (const auto &[key, text] : record)
        if (columns.count(key.first) == 0) kept[key] = text;
    return kept;
}

/* The file with the payload of block id (2 and up) overwritten by random
 * bytes of the seed; the sector header stays. */
inline std::vector<uint8_t> damage_block(std::vector<uint8_t> bytes, int32_t id, uint32_t seed) {
    const bool v7 = bytes.size() > 20 && memcmp(bytes.data() + 15, "HBAM7", 5) == 0;
    const size_t sector = v7 ? 4096 : 1024, first = v7 ? 4096 : 2048, header = v7 ? 20 : 14;
    const size_t start = first + static_cast<size_t>(id - 1) * sector + header;
    std::mt19937 random(seed);
    for (size_t i = start; i < start - header + sector && i < bytes.size(); i++)
        bytes[i] = static_cast<uint8_t>(random());
    return bytes;
}

/* How a salvaged read compares with the clean one, for the records of one
 * table. */
struct Comparison {
    uint64_t records = 0;   /* in the clean file */
    uint64_t whole = 0;     /* come out with every value, none differing */
    uint64_t incomplete = 0;/* reported incomplete */
    uint64_t lost = 0;      /* not come out */
    uint64_t differing = 0; /* values that differ from the clean file's, or
                               that it does not hold */
    /* values of fields whose definition lay in the block, come out under a
     * field made up for them, and of those the ones that are not the clean
     * read's (a container's reference as text) */
    uint64_t made_up = 0;
    uint64_t made_up_differing = 0;
    /* records not named in the damaged block that did not come out whole
     * but for the columns whose definition lay in it */
    /* records not named in the damaged block that did not come out whole */
    std::vector<uint64_t> unnamed_not_whole;
};

inline Comparison compare(const std::map<uint64_t, Record> &clean, const std::map<uint64_t, Record> &salvaged,
                          const std::set<uint64_t> &incomplete, const std::set<uint64_t> &named,
                          const std::set<int32_t> &undefined = {}) {
    Comparison c;
    c.records = clean.size();
    c.incomplete = incomplete.size();
    for (const auto &[id, values] : salvaged) {
        const auto found = clean.find(id);
        for (const auto &[key, text] : values) {
            if (found == clean.end()) {
                c.differing++;
                continue;
            }
            const auto value = found->second.find(key);
            /* a field whose definition lay in the block comes as one made
             * up, its values as stored: a container's reference as the
             * text of its key */
            if (undefined.count(key.first) != 0) {
                c.made_up++;
                if (value == found->second.end() || value->second != text) c.made_up_differing++;
                continue;
            }
            /* a record of no values comes as field 0; a salvaged part of a
             * record may come so too */
            if (value == found->second.end()) {
                if (!(key.first == 0 && text.empty())) c.differing++;
            } else if (value->second != text) {
                c.differing++;
            }
        }
    }
    for (const auto &[id, values] : clean) {
        const auto found = salvaged.find(id);
        const bool whole = found != salvaged.end() && found->second == values;
        if (whole) c.whole++;
        if (found == salvaged.end()) c.lost++;
        /* a column whose definition was lost has no values anywhere: the
         * rest of the record must be whole */
        std::set<int32_t> ignored = undefined;
        if (!undefined.empty()) ignored.insert(0); /* a record left without values comes as field 0 */
        const bool rest_whole = found != salvaged.end() && without(found->second, ignored) == without(values, ignored);
        const bool only_undefined = found == salvaged.end() && without(values, undefined).empty();
        if (!rest_whole && !only_undefined && named.count(id) == 0) c.unnamed_not_whole.push_back(id);
    }
    return c;
}

} // namespace qs

#endif
