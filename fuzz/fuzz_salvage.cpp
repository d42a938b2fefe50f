/*
 * fuzz_salvage: the salvage walk on every input. The input is opened as a
 * damaged file (quarn_open_buffer_ex with QUARN_OPEN_SALVAGE) as it is,
 * and its consistent image (block count patched to its size) is opened
 * plainly and then read with salvage turned on.
 *
 * Checks: nothing crashes or reads outside a buffer (the sanitizers); every
 * chunk the salvage walk hands a handler lies inside the payload of the
 * block being decoded, and every path entry in force is set; texts are
 * well-formed UTF-8 and rows never fall; every query with salvage returns
 * 0 or an error that is no damage (4, 13, 14); the damage list names
 * blocks of the file, of known kinds, once per block and kind, and the
 * losses name records in ascending order. On an input that has no damage
 * (the plain queries all succeed and the block check lists nothing), the
 * salvage reading hands over exactly what the plain reading hands over.
 */
#include "fuzz_common.h"
#include "quarn.h"
#include "quarn_internal.h"

#include <set>
#include <string>
#include <utility>

namespace {

struct Reading {
    std::string text; /* every value, in order */
    int last_row = 0;
};

int take_record_value(const quarn_value_t *value, void *ctx) {
    auto *reading = static_cast<Reading *>(ctx);
    if (value->row < reading->last_row) abort();
    if (value->repetition < 1 || !value->field) abort();
    reading->last_row = value->row;
    fuzz::check_field(value->field->name, sizeof value->field->name);
    reading->text += std::to_string(value->row) + "/" + std::to_string(value->record_id) + "/" +
                     std::to_string(value->field->index) + "/" + std::to_string(value->repetition) + "=";
    if (value->text) {
        fuzz::check_utf8(value->text, strlen(value->text));
        reading->text += value->text;
    } else {
        if (value->container_key.size < 1 || value->container_key.size > QUARN_CONTAINER_KEY_MAX) abort();
        reading->text.append(reinterpret_cast<const char *>(value->container_key.bytes), value->container_key.size);
    }
    reading->text += '\n';
    return QUARN_HANDLER_CONTINUE;
}

/* Every table's records, globals and count, with the results; false when
 * a query failed. */
bool read_everything(quarn_file_t *file, std::string *out, bool salvage) {
    bool ok = true;
    quarn_error_t error = QUARN_OK;
    quarn_table_array_t *tables = quarn_list_tables(file, &error);
    if (error != QUARN_OK) ok = false;
    if (salvage && error != QUARN_OK && error != QUARN_ERROR_MALLOC) abort();
    if (!tables) return false;
    for (uint64_t t = 0; t < tables->count; t++) {
        const quarn_table_t *table = &tables->tables[t];
        fuzz::check_field(table->name, sizeof table->name);
        *out += "table " + std::to_string(table->index) + " " + table->name + "\n";
        Reading records;
        int rc = quarn_read_records(file, table, take_record_value, &records);
        *out += records.text + "rc " + std::to_string(rc) + "\n";
        if (rc != QUARN_OK) ok = false;
        if (salvage && rc != QUARN_OK && rc != QUARN_ERROR_MALLOC && rc != QUARN_ERROR_RECORD_KEY) abort();
        quarn_read_losses_t losses;
        quarn_get_read_losses(file, &losses);
        if (!salvage && (losses.blocks_skipped != 0 || losses.records_incomplete != 0)) abort();
        for (uint64_t i = 1; i < losses.records_incomplete; i++)
            if (losses.incomplete_ids[i - 1] >= losses.incomplete_ids[i]) abort();
        Reading globals;
        rc = quarn_read_globals(file, table, take_record_value, &globals);
        *out += globals.text + "rc " + std::to_string(rc) + "\n";
        if (rc != QUARN_OK) ok = false;
        if (salvage && rc != QUARN_OK && rc != QUARN_ERROR_MALLOC) abort();
        uint64_t count = 0;
        rc = quarn_count_records(file, table, &count);
        *out += "count " + std::to_string(count) + " rc " + std::to_string(rc) + "\n";
        if (rc != QUARN_OK) ok = false;
        quarn_error_t field_error = QUARN_OK;
        quarn_field_array_t *fields = quarn_list_fields(file, table, &field_error);
        if (!fields) abort();
        if (field_error != QUARN_OK) ok = false;
        if (salvage && field_error != QUARN_OK && field_error != QUARN_ERROR_MALLOC) abort();
        for (uint64_t f = 0; f < fields->count; f++)
            *out += "field " + std::to_string(fields->fields[f].index) + " " + fields->fields[f].name + "\n";
        quarn_free_fields(fields);
    }
    quarn_free_tables(tables);
    return ok;
}

/* The chunks of the salvage walk lie in the payload of the block being
 * decoded, and the path in force is set. */
int check_chunk(quarn_chunk_t *chunk, void *ctx) {
    auto *file = static_cast<quarn_file_t *>(ctx);
    const quarn_block_t *block = file->decoded_block;
    if (!block || !block->payload) abort();
    const uint8_t *start = block->payload, *end = block->payload + block->payload_length;
    for (const quarn_span_t *span : {&chunk->data, &chunk->ref_long}) {
        if (span->size == 0) continue;
        if (span->start < start || span->start + span->size > end) abort();
    }
    for (unsigned i = 0; i < chunk->path_level; i++)
        if (!chunk->path[i]) abort();
    return QUARN_HANDLER_CONTINUE;
}

/* The damage list: blocks of the file (or, for missing ones, past it), of
 * known kinds, each block and kind once. */
void check_damage(quarn_file_t *file) {
    std::set<std::pair<int32_t, int32_t>> seen;
    const uint64_t count = quarn_damage_count(file);
    for (uint64_t i = 0; i < count; i++) {
        quarn_damage_t damage;
        if (quarn_get_damage(file, i, &damage) != 0) abort();
        if (damage.kind < QUARN_DAMAGE_DECODE || damage.kind > QUARN_DAMAGE_OUT_OF_PLACE) abort();
        if (!seen.insert({damage.block, damage.kind}).second) abort();
        if (damage.kind == QUARN_DAMAGE_MISSING) {
            if (damage.skipped != 0 || static_cast<uint64_t>(damage.block) != file->block_count + 1) abort();
        } else if (damage.block < 1 || static_cast<uint64_t>(damage.block) > file->block_count || damage.skipped != 1) {
            abort();
        }
    }
    quarn_damage_t none;
    if (quarn_get_damage(file, count, &none) != 1) abort();
}

void salvage_walk(quarn_file_t *file) {
    quarn_set_salvage(file, 1);
    if (process_blocks(file, nullptr, check_chunk, file) != QUARN_OK) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    /* the input as it is, opened as a damaged file */
    quarn_error_t error = QUARN_OK;
    if (quarn_file_t *file = quarn_open_buffer_ex(data, size, QUARN_OPEN_SALVAGE, &error)) {
        if (!quarn_get_salvage(file)) abort();
        std::string reading;
        read_everything(file, &reading, true);
        salvage_walk(file);
        quarn_block_report_t report;
        if (quarn_check_blocks(file, &report) != QUARN_OK) abort();
        if (report.blocks_read + report.blocks_damaged > report.blocks) abort();
        check_damage(file);
        quarn_close_file(file);
    } else if (error == QUARN_ERROR_BAD_BLOCK || error == QUARN_ERROR_BAD_SECTOR_COUNT) {
        abort(); /* a salvage open reads past both */
    }

    /* its consistent image: plainly, then with salvage */
    const std::vector<uint8_t> image = fuzz::consistent_image(data, size);
    quarn_file_t *file = quarn_open_buffer(image.data(), image.size(), &error);
    if (!file) return 0;
    std::string plain;
    const bool clean = read_everything(file, &plain, false);
    if (quarn_damage_count(file) != 0) abort();
    quarn_file_t *salvaged = quarn_open_buffer(image.data(), image.size(), &error);
    if (!salvaged) abort();
    quarn_set_salvage(salvaged, 1);
    std::string reading;
    read_everything(salvaged, &reading, true);
    quarn_block_report_t report;
    if (quarn_check_blocks(salvaged, &report) != QUARN_OK) abort();
    check_damage(salvaged);
    /* no damage: the same values as the plain walk */
    if (clean && quarn_damage_count(salvaged) == 0 && reading != plain) abort();
    salvage_walk(salvaged);
    quarn_close_file(salvaged);
    quarn_close_file(file);
    return 0;
}
