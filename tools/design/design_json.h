/*
 * design_json.h: the design as JSON objects, written through a
 * qexport::JsonWriter, for `quarn schema --json` and the JSON export. One
 * writer per design object, so that both documents say the same thing in
 * the same keys. Absent things are null (a field without auto-enter has
 * "auto_enter": null); references are names, with the ids beside them.
 */
#ifndef QUARN_DESIGN_JSON_H
#define QUARN_DESIGN_JSON_H

#include "design_index.h"
#include "json_values.h"

#include <string>

namespace qdesign {

/* The keys of a field's options, into a map the caller opened:
 * "comment", "auto_enter" {kind, kinds, preset, serial_next,
 * serial_on_commit, data, formula, replaces, prohibit_modification},
 * "validation" {not_empty, unique, existing, value_list, range, max_chars,
 * strict_numeric, four_digit_year, time_of_day, formula, message,
 * message_formula, user_may_override}, "formula", "stored", "indexed",
 * "language", "summary" {operation, field}, "storage_formula". field may be
 * null (a field the design does not hold): every key is then null. */
void write_field_options(qexport::JsonWriter &json, const DesignIndex &index, int32_t table,
                         const quarn_field_design_t *field);

/* Each of these writes a key and its array of objects into a map the
 * caller opened. */
void write_table_occurrences(qexport::JsonWriter &json, const DesignIndex &index);
void write_relationships(qexport::JsonWriter &json, const DesignIndex &index);
void write_data_sources(qexport::JsonWriter &json, const DesignIndex &index);
void write_value_lists(qexport::JsonWriter &json, const DesignIndex &index);
void write_layouts(qexport::JsonWriter &json, const DesignIndex &index);
void write_scripts(qexport::JsonWriter &json, const DesignIndex &index);
void write_custom_functions(qexport::JsonWriter &json, const DesignIndex &index);
void write_accounts(qexport::JsonWriter &json, const DesignIndex &index);

/* The whole document of `quarn schema --json`: {"file": {path, name,
 * generation, version, size}, "tables": [{"index", "name", "fields":
 * [{"index", "name", "type", "kind", "global", "repetitions", options…}]}],
 * "table_occurrences", "relationships", "data_sources", "value_lists",
 * "layouts", "scripts", "custom_functions", "accounts", "privilege_sets",
 * "extended_privileges", "versions", "os_versions"}. */
void write_design_document(qexport::JsonWriter &json, const ReportFile &file, const DesignIndex &index);

} // namespace qdesign

#endif /* QUARN_DESIGN_JSON_H */
