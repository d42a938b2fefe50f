/*
 * decode_design.cpp: the fixed layouts of the design's structure records
 * (design_records.h): nested key paths, table occurrences, relationships
 * and their predicates, value-list sources, layouts' occurrences, script
 * step lists, data-source paths, the version history and field options.
 * Numbers in these records are big-endian; texts in them are masked like
 * values and are handed back as stored, for read_design.cpp to convert.
 */
#include "design_records.h"

#include <bit>
#include <cstring>

namespace {

// Both readers take the first byte as most significant; the caller must ensure that 2 or 4 bytes
// are readable from p.
uint32_t be16(const uint8_t *p) { return (uint32_t(p[0]) << 8) | p[1]; }
uint32_t be32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
// Reinterprets the four big-endian bytes as the bits of a float without converting the value;
// std::bit_cast only compiles where float is 32 bits wide.
float be_float(const uint8_t *p) { return std::bit_cast<float>(be32(p)); }

// Numbers that do not fit an int32_t become 0, the same as null. This includes every key of four
// or more bytes, because design_key_number sets bit 63 for those keys.
int32_t clamp_id(uint64_t n) { return n > INT32_MAX ? 0 : static_cast<int32_t>(n); }

/* A key path naming a table occurrence: its id, 0 for null or another key. */
bool read_occurrence_path(std::span<const uint8_t> bytes, int32_t *id, size_t *used) {
    uint64_t number = 0;
    if (!read_key_path_number(bytes, false, &number, used)) return false;
    *id = occurrence_id(number);
    return true;
}

/* A key path naming a field: its number (0 for null). */
bool read_field_path(std::span<const uint8_t> bytes, int32_t *field, size_t *used) {
    uint64_t number = 0;
    if (!read_key_path_number(bytes, false, &number, used)) return false;
    *field = clamp_id(number);
    return true;
}

// Each record is a fixed 24 bytes. The cursor advances by 24 whatever the key paths inside
// consume.
constexpr size_t kSortRecordSize = 24;

/* count sort records of 24 bytes from at; each begins with the key paths of
 * an occurrence and a field and a 16-bit repetition. */
bool read_sort_records(std::span<const uint8_t> bytes, size_t *at, uint32_t count,
                       std::vector<quarn_sort_field_t> *out) {
    // Rejects the list before reading anything if count records cannot fit. For example, 50 bytes
    // left hold 50 / 24 = 2 records, so a count of 3 fails.
    if (count > (bytes.size() - *at) / kSortRecordSize) return false;
    for (uint32_t i = 0; i < count; i++) {
        const std::span<const uint8_t> record = bytes.subspan(*at, kSortRecordSize);
        quarn_sort_field_t sort{};
        size_t used = 0, used2 = 0;
        // If either key path or the repetition does not fit inside the 24 bytes, the record is
        // still appended with the parts that were not read left at zero.
        if (read_occurrence_path(record, &sort.table_occurrence, &used) &&
            read_field_path(record.subspan(used), &sort.field, &used2) && used + used2 + 2 <= record.size())
            sort.repetition = static_cast<int32_t>(be16(record.data() + used + used2));
        out->push_back(sort);
        *at += kSortRecordSize;
    }
    return true;
}

/* A field of a value list's source: key paths of occurrence and field, a
 * 16-bit repetition. */
bool read_field_ref(std::span<const uint8_t> bytes, size_t *at, quarn_field_ref_t *out) {
    size_t used = 0, used2 = 0;
    quarn_field_ref_t ref{};
    // *at moves only after all three parts have read. On failure the caller's cursor and *out are
    // unchanged.
    if (!read_occurrence_path(bytes.subspan(*at), &ref.table_occurrence, &used)) return false;
    if (!read_field_path(bytes.subspan(*at + used), &ref.field, &used2)) return false;
    if (*at + used + used2 + 2 > bytes.size()) return false;
    ref.repetition = static_cast<int32_t>(be16(bytes.data() + *at + used + used2));
    *at += used + used2 + 2;
    // A null occurrence and a null field together mean no field is chosen, so any stored
    // repetition is dropped.
    if (ref.table_occurrence == 0 && ref.field == 0) ref.repetition = 0;
    *out = ref;
    return true;
}

/* A counted text of a path list: a length byte and that many bytes. */
bool read_counted(std::span<const uint8_t> bytes, size_t *at, design_bytes *out) {
    // The first check makes size - at - 1 safe from wrapping, so the second check rejects a length
    // byte that claims more than remains.
    if (*at >= bytes.size()) return false;
    const size_t n = bytes[*at];
    if (n > bytes.size() - *at - 1) return false;
    out->assign(bytes.begin() + long(*at + 1), bytes.begin() + long(*at + 1 + n));
    *at += 1 + n;
    return true;
}

/* A list of the version history from at: its count less one, then per
 * entry a 32-bit number (1 to 65,535 in every file seen) and a counted
 * text. */
bool read_version_list(std::span<const uint8_t> bytes, size_t at, std::vector<design_bytes> *out,
                       size_t *end) {
    if (at >= bytes.size()) return false;
    // The stored count is one less than the number of entries, so a byte of 0 means one entry and
    // 255 means 256.
    const size_t count = size_t(bytes[at]) + 1;
    at++;
    std::vector<design_bytes> entries;
    for (size_t i = 0; i < count; i++) {
        // Five bytes is the least an entry takes: the 4-byte number and the length byte of its
        // text.
        if (bytes.size() - at < 5) return false;
        const uint32_t number = be32(bytes.data() + at);
        // A number outside 1 to 65,535 rejects the whole list. decode_versions relies on this to
        // tell a real list from zeros or other bytes.
        if (number == 0 || number > 0xFFFF) return false;
        at += 4;
        design_bytes text;
        if (!read_counted(bytes, &at, &text) || text.empty()) return false;
        entries.push_back(std::move(text));
    }
    *out = std::move(entries);
    *end = at;
    return true;
}

} // namespace

// Looks up r first among the node's fields, then among its segments. Failing both, it treats child
// r as a directory whose pieces are joined.
bool design_node::value(uint32_t r, design_bytes *out) const {
    if (const auto f = fields.find(r); f != fields.end()) {
        *out = f->second;
        return true;
    }
    if (const auto s = segments.find(r); s != segments.end()) {
        *out = s->second;
        return true;
    }
    const design_node *dir = child(r);
    if (!dir) return false;
    // The map orders the pieces by number, so they are joined in ascending order. Number 0 is
    // skipped. If a number appears both as a field and as a segment, emplace keeps the field.
    std::map<uint32_t, const design_bytes *> pieces;
    for (const auto &[n, bytes] : dir->fields)
        if (n != 0) pieces.emplace(n, &bytes);
    for (const auto &[n, bytes] : dir->segments)
        if (n != 0) pieces.emplace(n, &bytes);
    if (pieces.empty()) return false;
    out->clear();
    for (const auto &piece : pieces) out->insert(out->end(), piece.second->begin(), piece.second->end());
    return true;
}

// Keys of 4 to 8 bytes are read as one big-endian number with bit 63 set, which keeps them apart
// from the small forms. Empty keys and keys longer than 8 bytes give 0.
uint64_t design_key_number(std::span<const uint8_t> key, bool early) {
    const size_t n = key.size();
    if (n == 0 || n > 8) return 0;
    if (n >= 4) {
        uint64_t v = 0;
        for (uint8_t b : key) v = (v << 8) | b;
        return v | (uint64_t(1) << 63);
    }
    const uint8_t *k = key.data();
    if (n == 1) return k[0];
    // In the two-byte form, the top bits 10 mark it and 14 bits follow, biased by 128. For
    // example, 81 05 gives 128 + 0x105 = 389. The three-byte form with top bits 110 starts at
    // 16512, which is 128 + 0x4000, just past the last two-byte value.
    if (!early && n == 2 && (k[0] & 0xC0) == 0x80) return 128 + (uint64_t(k[0] & 0x3F) << 8) + k[1];
    if (!early && n == 3 && (k[0] & 0xE0) == 0xC0)
        return 16512 + (uint64_t(k[0] & 0x1F) << 16) + (uint64_t(k[1]) << 8) + k[2];
    /* as path_value reads the keys of these forms */
    quarn_chunk_t probe{};
    // The early flag chooses the generation the probe claims, so path_value applies that
    // generation's reading of the key.
    probe.generation = early ? 0 : 7;
    const quarn_span_t span{n, k};
    return path_value(&probe, &span);
}

// Only three-byte keys whose 21-bit payload is above 0x100000 name occurrences. For example, key
// D0 00 05 gives 16512 + 0x100005, which is id 5. Key D0 00 00 and anything outside the range give
// 0.
int32_t occurrence_id(uint64_t key_number) {
    constexpr uint64_t kFirst = 16512 + 0x100000;
    if (key_number <= kFirst || key_number > 16512 + 0x1FFFFF) return 0;
    return static_cast<int32_t>(key_number - kFirst);
}

// The first byte is the length of the whole path. (length, key) pairs fill exactly that many bytes
// after it, and a pair overrunning that length fails.
bool read_key_path(std::span<const uint8_t> bytes, std::vector<std::span<const uint8_t>> *keys,
                   size_t *used) {
    if (bytes.empty()) return false;
    const size_t total = bytes[0];
    if (total > bytes.size() - 1) return false;
    std::vector<std::span<const uint8_t>> found;
    size_t at = 1;
    // A total of 0 is an empty path with no keys, and it consumes one byte.
    while (at < total + 1) {
        const size_t n = bytes[at];
        if (n > total - at) return false;
        found.push_back(bytes.subspan(at + 1, n));
        at += 1 + n;
    }
    if (keys) *keys = std::move(found);
    *used = total + 1;
    return true;
}

bool read_key_path_number(std::span<const uint8_t> bytes, bool early, uint64_t *number, size_t *used) {
    std::vector<std::span<const uint8_t>> keys;
    if (!read_key_path(bytes, &keys, used)) return false;
    *number = keys.size() == 1 ? design_key_number(keys[0], early) : 0;
    return true;
}

int32_t context_occurrence(std::span<const uint8_t> bytes) {
    if (bytes.size() < 2) return 0;
    uint64_t number = 0;
    size_t used = 0;
    /* the whole of ref 4 a nested key path whose one key fills it */
    if (bytes[0] == bytes.size() - 1 && bytes[1] == bytes.size() - 2 &&
        read_key_path_number(bytes, false, &number, &used))
        return occurrence_id(number);
    /* or a bare (length, key) pair, as every file seen stores it */
    if (bytes[0] == bytes.size() - 1) return occurrence_id(design_key_number(bytes.subspan(1), false));
    return 0;
}

bool decode_occurrence(std::span<const uint8_t> bytes, occurrence_record *out) {
    // The record has a fixed layout and needs at least 35 bytes. The fields are at fixed offsets,
    // whatever the key paths inside consume.
    if (bytes.size() < 35) return false;
    occurrence_record record;
    uint64_t number = 0;
    size_t used = 0;
    /* [0-2] the data source, [3-6] the base table: fixed-size key paths */
    if (read_key_path_number(bytes.subspan(0, 3), false, &number, &used)) record.data_source = clamp_id(number);
    // The base table's key number is stored 128 higher than the table number, so numbers below 128
    // leave the table at its default.
    if (read_key_path_number(bytes.subspan(3, 4), false, &number, &used) && number >= 128)
        record.table = clamp_id(number - 128);
    record.left = be_float(bytes.data() + 7);
    record.top = be_float(bytes.data() + 11);
    record.width = be_float(bytes.data() + 15);
    record.height = be_float(bytes.data() + 19);
    // Only the value 2 in the 32-bit word at offset 27 counts as collapsed.
    record.collapsed = be32(bytes.data() + 27) == 2 ? 1 : 0;
    record.red = bytes[31];
    record.green = bytes[32];
    record.blue = bytes[33];
    *out = record;
    return true;
}

bool decode_relationship(std::span<const uint8_t> bytes, relationship_record *out) {
    relationship_record record;
    size_t at = 0, used = 0;
    if (!read_occurrence_path(bytes, &record.left, &used)) return false;
    at += used;
    if (!read_occurrence_path(bytes.subspan(at), &record.right, &used)) return false;
    at += used;
    /* A sorts the right side's records, B the left side's */
    for (std::vector<quarn_sort_field_t> *side : {&record.right_sort, &record.left_sort}) {
        if (bytes.size() - at < 4) return false;
        const uint32_t count = be32(bytes.data() + at);
        at += 4;
        if (!read_sort_records(bytes, &at, count, side)) return false;
    }
    /* three zero bytes, then the option byte */
    if (bytes.size() - at >= 4) record.options = bytes[at + 3];
    *out = std::move(record);
    return true;
}

bool decode_predicate(std::span<const uint8_t> bytes, quarn_predicate_t *out) {
    if (bytes.empty()) return false;
    quarn_predicate_t predicate{};
    // The operator byte is kept as stored. Both field paths follow it back to back.
    predicate.op = bytes[0];
    size_t used = 0, used2 = 0;
    if (!read_field_path(bytes.subspan(1), &predicate.left_field, &used)) return false;
    if (!read_field_path(bytes.subspan(1 + used), &predicate.right_field, &used2)) return false;
    *out = predicate;
    return true;
}

bool decode_value_list_source(std::span<const uint8_t> bytes, value_list_source *out) {
    if (bytes.size() < 3) return false;
    value_list_source source;
    // Byte 1 is not read. Byte 2 holds flags: both 0x02 and 0x04 must be set for
    // second_field_only, and 0x01 selects related values.
    source.from_field = bytes[0] == 1 ? 1 : 0;
    source.second_field_only = (bytes[2] & 0x06) == 0x06 ? 1 : 0;
    const bool only_related = (bytes[2] & 0x01) != 0;
    size_t at = 3;
    // The second field reference is tried only if the first reads. A failure at any point still
    // returns true with whatever parts were decoded.
    if (read_field_ref(bytes, &at, &source.field) && read_field_ref(bytes, &at, &source.second_field)) {
        int32_t related = 0;
        size_t used = 0;
        if (read_occurrence_path(bytes.subspan(at), &related, &used) && only_related)
            source.related_from = related;
    }
    *out = source;
    return true;
}

int32_t decode_layout_occurrence(std::span<const uint8_t> bytes) {
    /* generation 7: 18 bytes, the key path of the occurrence at offset 4 */
    if (bytes.size() >= 9) {
        int32_t id = 0;
        size_t used = 0;
        // An id of 0 falls through to the other form, since a null occurrence is not a useful
        // answer here.
        if (read_occurrence_path(bytes.subspan(4), &id, &used) && id != 0) return id;
    }
    /* generation 12: 10 8n …, n the occurrence */
    if (bytes.size() >= 2 && bytes[0] == 0x10 && bytes[1] > 0x80) return bytes[1] - 0x80;
    return 0;
}

std::vector<step_record> decode_steps(std::span<const uint8_t> bytes) {
    constexpr size_t kStepSize = 28;
    std::vector<step_record> steps;
    steps.reserve(bytes.size() / kStepSize);
    // The steps are fixed 28-byte records. A trailing partial record is dropped, so 60 bytes give
    // two steps and ignore the last 4.
    for (size_t at = 0; bytes.size() - at >= kStepSize; at += kStepSize) {
        const std::span<const uint8_t> step = bytes.subspan(at, kStepSize);
        step_record record;
        // The step code is a signed 16-bit number at offset 20, after the 20-byte area that holds
        // the key path.
        record.code = static_cast<int16_t>(be16(step.data() + 20));
        uint64_t number = 0;
        size_t used = 0;
        // A zero first byte is an empty path, so the step keeps its default key. The path is
        // confined to the first 20 bytes.
        if (step[0] != 0 && read_key_path_number(step.subspan(0, 20), false, &number, &used))
            record.key = number;
        steps.push_back(record);
    }
    return steps;
}

// Walks bytes in the Standard Compression Scheme for Unicode, each byte first XORed with mask. It
// counts characters until the requested number is reached and returns how many bytes they used.
// Tag bytes that only switch modes or windows consume bytes but count no character.
bool scsu_prefix_size(std::span<const uint8_t> bytes, uint8_t mask, uint32_t characters, size_t *size) {
    size_t at = 0;
    bool unicode = false;
    const auto byte = [&](size_t i) { return uint8_t(bytes[i] ^ mask); };
    while (characters > 0) {
        if (at >= bytes.size()) return false;
        const uint8_t b = byte(at);
        size_t take = 1;
        bool character = true;
        // In single-byte mode, any byte not matched below is one byte and one character. In
        // Unicode mode, any unmatched byte starts a two-byte unit that counts as one character.
        if (!unicode) {
            if (b >= 0x01 && b <= 0x08) take = 2;                  /* SQn: one quoted byte */
            else if (b == 0x0B) take = 3, character = false;      /* SDX */
            else if (b == 0x0E) take = 3;                          /* SQU: one quoted unit */
            else if (b == 0x0F) unicode = true, character = false; /* SCU */
            else if (b >= 0x10 && b <= 0x17) character = false;    /* SCn */
            else if (b >= 0x18 && b <= 0x1F) take = 2, character = false; /* SDn */
        } else {
            if (b >= 0xE0 && b <= 0xE7) unicode = false, character = false;          /* UCn */
            else if (b >= 0xE8 && b <= 0xEF) take = 2, unicode = false, character = false; /* UDn */
            else if (b == 0xF0) take = 3;                                            /* UQU */
            else if (b == 0xF1) take = 4, unicode = false, character = false;       /* UDX */
            else take = 2;
        }
        // A tag or unit whose operands run past the end fails the walk. Zero characters succeed at
        // once with size 0.
        if (take > bytes.size() - at) return false;
        at += take;
        if (character) characters--;
    }
    *size = at;
    return true;
}

bool decode_path_list(std::span<const uint8_t> bytes, std::vector<stored_path> *out) {
    if (bytes.size() < 4) return false;
    const uint32_t count = be32(bytes.data());
    size_t at = 4;
    std::vector<stored_path> paths;
    /* every path takes three bytes at least */
    if (count > (bytes.size() - at) / 3) return false;
    for (uint32_t i = 0; i < count; i++) {
        stored_path path;
        if (!read_counted(bytes, &at, &path.type)) return false;
        /* the prefix is counted in characters */
        if (at >= bytes.size()) return false;
        path.prefix_characters = bytes[at++];
        size_t prefix = 0;
        // Only the byte length of the prefix is measured. The prefix bytes are kept still masked,
        // as stored.
        if (!scsu_prefix_size(bytes.subspan(at), 0x5A, path.prefix_characters, &prefix)) return false;
        path.prefix.assign(bytes.begin() + long(at), bytes.begin() + long(at + prefix));
        at += prefix;
        if (!read_counted(bytes, &at, &path.name)) return false;
        paths.push_back(std::move(path));
    }
    *out = std::move(paths);
    return true;
}

bool decode_versions(std::span<const uint8_t> bytes, std::vector<design_bytes> *programs,
                     std::vector<design_bytes> *systems) {
    /* the programs' list starts at offset 38 in every file seen */
    constexpr size_t kListStart = 38;
    size_t end = 0;
    // A failed programs' list rejects the record. A missing systems' list does not.
    if (!read_version_list(bytes, kListStart, programs, &end)) return false;
    /* the systems' list follows after a stretch of zeros whose length
     * varies (50 to 79 bytes in the files seen): the first place from
     * which a whole list reads, looked for within a bounded stretch */
    constexpr size_t kGapMax = 1024;
    // Tries each offset from the end of the first list, up to 1024 bytes past it, and stops at the
    // first one where a whole list reads. If none does, *systems is left as the caller passed it.
    for (size_t at = end; at < bytes.size() && at - end <= kGapMax; at++) {
        size_t after = 0;
        if (read_version_list(bytes, at, systems, &after)) break;
    }
    return true;
}

bool decode_field_options(std::span<const uint8_t> bytes, quarn_field_design_t *out) {
    // All offsets are fixed, and 26 bytes cover the highest one read, the max-chars word at 22 and
    // 23.
    if (bytes.size() < 26) return false;
    const uint8_t *b = bytes.data();
    out->language = b[7];
    out->indexed = (b[8] & 0x80) ? 1 : 0;
    // The stored flag is inverted: bit 0x02 set means the field is not stored. user_may_override
    // below is inverted the same way.
    out->stored = (b[9] & 0x02) ? 0 : 1;
    out->prohibit_modification = (b[10] & 0x01) ? 1 : 0;
    out->serial_on_commit = (b[10] & 0x02) ? 1 : 0;
    out->auto_enter = b[11] & (QUARN_AUTO_ENTER_PRESET | QUARN_AUTO_ENTER_SERIAL | QUARN_AUTO_ENTER_DATA |
                               QUARN_AUTO_ENTER_CALCULATION | QUARN_AUTO_ENTER_LAST_VISITED |
                               QUARN_AUTO_ENTER_REPLACES);
    // Serial-on-commit implies serial auto-entry, even when byte 11 lacks that bit.
    if (out->serial_on_commit) out->auto_enter |= QUARN_AUTO_ENTER_SERIAL;
    // The preset kind in byte 3 matters only when preset auto-entry is on, and otherwise it is
    // reported as 0.
    out->auto_enter_preset = (out->auto_enter & QUARN_AUTO_ENTER_PRESET) ? b[3] : 0;

    uint32_t v = 0;
    if (b[14] & 0x01) v |= QUARN_VALIDATE_VALUE_LIST;
    if (b[14] & 0x02) v |= QUARN_VALIDATE_MAX_CHARS;
    if (b[14] & 0x10) v |= QUARN_VALIDATE_NUMERIC;
    if (b[14] & 0x20) v |= QUARN_VALIDATE_FOUR_DIGIT_YEAR;
    if (b[14] & 0x40) v |= QUARN_VALIDATE_TIME_OF_DAY;
    if (b[15] & 0x01) v |= QUARN_VALIDATE_CALCULATION;
    if (b[15] & 0x08) v |= QUARN_VALIDATE_NOT_EMPTY;
    if (b[15] & 0x10) v |= QUARN_VALIDATE_UNIQUE;
    if (b[15] & 0x20) v |= QUARN_VALIDATE_EXISTING;
    if (b[15] & 0x40) v |= QUARN_VALIDATE_RANGE;
    if (b[15] & 0x80) v |= QUARN_VALIDATE_MESSAGE;
    out->validation = v;
    out->user_may_override = (b[15] & 0x04) ? 0 : 1;
    // The character limit is read only when its validation is on, so a stale value in bytes 22 and
    // 23 is otherwise ignored.
    out->max_chars = (v & QUARN_VALIDATE_MAX_CHARS) ? static_cast<int32_t>(be16(b + 22)) : 0;
    return true;
}

bool decode_summary(std::span<const uint8_t> bytes, int32_t *operation, int32_t *field) {
    if (bytes.size() < 9) return false;
    *operation = bytes[0];
    size_t used = 0;
    int32_t summarised = 0;
    // The summarised field's key path starts at offset 8. If it does not read, *field keeps the
    // caller's value while the operation is still set.
    if (read_field_path(bytes.subspan(8), &summarised, &used)) *field = summarised;
    return true;
}

bool decode_early_relationship(std::span<const uint8_t> bytes, int32_t *left_field,
                               int32_t *right_field, int32_t *data_source) {
    if (bytes.size() < 28) return false;
    uint64_t left = 0, right = 0, source = 0;
    size_t used = 0;
    // Three fixed 6-byte windows at offsets 2, 8 and 14 hold one key path each. They are read with
    // the early generation's key forms, and any one failing rejects the record.
    if (!read_key_path_number(bytes.subspan(2, 6), true, &left, &used) ||
        !read_key_path_number(bytes.subspan(8, 6), true, &right, &used) ||
        !read_key_path_number(bytes.subspan(14, 6), true, &source, &used))
        return false;
    *left_field = clamp_id(left);
    *right_field = clamp_id(right);
    *data_source = clamp_id(source);
    return true;
}
