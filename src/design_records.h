/*
 * design_records.h: the structure records of a file's design as bytes, and
 * the decoders of their fixed layouts. read_design.cpp collects the records
 * in one walk into a tree of directories (design_node) and builds the
 * quarn_design_t from it with these decoders; tests call the decoders on
 * hand-made bytes. Every decoder reads only the bytes it is given: a record
 * shorter than its layout, or a nested key path that overruns it, decodes
 * as "nothing there" (false, or the fields left as they were).
 */
#ifndef QUARN_DESIGN_RECORDS_H
#define QUARN_DESIGN_RECORDS_H

#include "quarn_internal.h"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

using design_bytes = std::vector<uint8_t>;

/* One directory of the structure as the walk met it: the field chunks by
 * ref, the segments by number, the byte-keyed fields in the order met (an
 * earlier file's script steps) and the directories below by key number
 * (design_key_number). A ref or segment met again keeps its first bytes. */
struct design_node {
    std::map<uint32_t, design_bytes> fields;
    std::map<uint32_t, design_bytes> segments;
    std::vector<std::pair<design_bytes, design_bytes>> long_fields;
    std::map<uint64_t, design_node> children;

    const design_node *child(uint64_t key) const {
        const auto found = children.find(key);
        return found == children.end() ? nullptr : &found->second;
    }
    /* The bytes of a value stored under ref r in any of its forms: a field
     * with ref r, a segment numbered r, or a directory r whose pieces
     * (fields and segments numbered from 1; ref 0 holds lengths) are joined
     * in number order. False when none is there. */
    bool value(uint32_t r, design_bytes *out) const;
};

/* The number of a key as the structure records number their objects.
 * Generation 7 and later, the prefix form: one byte its value; two bytes
 * 10xxxxxx 128 + 14 bits; three bytes 110xxxxx 16,512 + 21 bits; another
 * two- or three-byte key as path_value reads it. Earlier files: as
 * path_value reads it. Keys of four to eight bytes (an earlier file's tags
 * "LIST", "FMRL") are their big-endian value with bit 63 set; longer keys
 * and the empty key are 0. */
uint64_t design_key_number(std::span<const uint8_t> key, bool early);

/* A table occurrence's id from its key number: the 21 bits of a key
 * D0 00 n (0x104000 + 16,512 + n) less 0x100000, so that D0 00 n is n.
 * 0 for any other number. */
int32_t occurrence_id(uint64_t key_number);

/* A nested key path at the front of bytes: total length, then (length,
 * key bytes) pairs that fill it exactly. keys receives the keys; used the
 * bytes taken (total + 1). False, with nothing taken, when the bytes do
 * not hold one. */
bool read_key_path(std::span<const uint8_t> bytes, std::vector<std::span<const uint8_t>> *keys,
                   size_t *used);

/* The number of the single key of a nested key path (0 for a null path
 * `02 01 00` and for a path of no keys or several). False as read_key_path. */
bool read_key_path_number(std::span<const uint8_t> bytes, bool early, uint64_t *number,
                          size_t *used);

/* A calculation's context (ref 4): a nested key path, or one bare
 * (length, key) pair, naming a table occurrence; 0 for none (`01 00`). */
int32_t context_occurrence(std::span<const uint8_t> bytes);

/* ref 2 of a table occurrence (35 bytes). */
struct occurrence_record {
    int32_t data_source = 0;
    int32_t table = 0;
    float left = 0, top = 0, width = 0, height = 0;
    int32_t collapsed = 0;
    uint8_t red = 0, green = 0, blue = 0;
};
bool decode_occurrence(std::span<const uint8_t> bytes, occurrence_record *out);

/* ref 2 of a relationship: the two occurrences, the sort fields of each
 * side and the option byte. */
struct relationship_record {
    int32_t left = 0, right = 0;
    std::vector<quarn_sort_field_t> left_sort, right_sort;
    uint32_t options = 0;
};
bool decode_relationship(std::span<const uint8_t> bytes, relationship_record *out);

/* One predicate (7 bytes or more): operator, left field, right field. */
bool decode_predicate(std::span<const uint8_t> bytes, quarn_predicate_t *out);

/* ref 2 of a value list: where its values come from. */
struct value_list_source {
    int32_t from_field = 0;
    quarn_field_ref_t field{}, second_field{};
    int32_t second_field_only = 0;
    int32_t related_from = 0;
};
bool decode_value_list_source(std::span<const uint8_t> bytes, value_list_source *out);

/* ref 2 of a layout, in the generation 12 form (`10 8n …`) or the
 * generation 7 one (a key path at offset 4): the occurrence's id, 0 when
 * neither form reads. */
int32_t decode_layout_occurrence(std::span<const uint8_t> bytes);

/* One script step of a step list (28 bytes): its code as stored (signed,
 * negative when disabled) and the key number of its parameters' directory
 * (0: none). */
struct step_record {
    int32_t code = 0;
    uint64_t key = 0;
};
/* The steps of a step list: as many whole 28-byte records as it holds. */
std::vector<step_record> decode_steps(std::span<const uint8_t> bytes);

/* ref 130 of a data source: its paths, each as a type and a place, the
 * place's text still stored (masked): the prefix characters and the name
 * are handed back as their bytes. */
struct stored_path {
    design_bytes type, prefix, name;
    uint32_t prefix_characters = 0;
};
bool decode_path_list(std::span<const uint8_t> bytes, std::vector<stored_path> *out);

/* The bytes that count characters of SCSU text take at the front of
 * bytes (after unmasking with mask), or false when the text ends first. */
bool scsu_prefix_size(std::span<const uint8_t> bytes, uint8_t mask, uint32_t characters,
                      size_t *size);

/* ref 8 of the version history: the two lists of stored texts. */
bool decode_versions(std::span<const uint8_t> bytes, std::vector<design_bytes> *programs,
                     std::vector<design_bytes> *systems);

/* ref 2 of a field definition (26 bytes): the options, into the design
 * record (auto-enter, validation, storage bits and numbers; the texts and
 * formulas come from other refs). */
bool decode_field_options(std::span<const uint8_t> bytes, quarn_field_design_t *out);

/* ref 9 of a summary field: the operation and the field summarised. */
bool decode_summary(std::span<const uint8_t> bytes, int32_t *operation, int32_t *field);

/* An earlier file's relationship (FMRL ref 1, 28 bytes): this file's
 * field, the other file's field and the file reference. */
bool decode_early_relationship(std::span<const uint8_t> bytes, int32_t *left_field,
                               int32_t *right_field, int32_t *data_source);

#endif /* QUARN_DESIGN_RECORDS_H */
