/*
 * design_json.cpp: the design's objects as JSON (see design_json.h). The
 * words (operators, data types, presets) are design_index's, so that the
 * JSON and the text reports agree.
 */
#include "design_json.h"

#include <cmath>
#include <cstdio>

namespace qdesign {

namespace {

using qexport::JsonWriter;

// Writes the text as a JSON string, or null for a null pointer, so an absent text reads as null
// and not as "".
void text_or_null(JsonWriter &json, const char *text) {
    if (text) json.string(text);
    else json.null();
}

// Writes the key and then its text or null, so the key is present even when the design holds no
// text for it.
void key_text(JsonWriter &json, const char *key, const char *text) {
    json.string(key);
    text_or_null(json, text);
}

void key_bool(JsonWriter &json, const char *key, bool value) {
    json.string(key);
    json.boolean(value);
}

// Every integer goes out as long long, so int32, uint32 and the file's size can all use this one
// helper.
void key_integer(JsonWriter &json, const char *key, long long value) {
    json.string(key);
    json.integer(value);
}

/* A coordinate of the graph; a file may hold anything in its floats, and
 * JSON has no NaN nor infinity */
void coordinate(JsonWriter &json, const char *key, float value) {
    json.string(key);
    if (!std::isfinite(value)) {
        json.null();
        return;
    }
    // "%.9g" gives nine significant digits, enough for any float to read back to the same value,
    // and the buffer holds the longest such text (sign, nine digits, point and exponent). The
    // digits go out as a raw JSON number.
    char digits[32];
    snprintf(digits, sizeof digits, "%.9g", static_cast<double>(value));
    json.number(digits);
}

// Only the two folder markers have a word; any other value gives nullptr, which key_text then
// writes as null.
const char *folder_word(int32_t folder) {
    switch (folder) {
    case QUARN_FOLDER_BEGIN: return "begin";
    case QUARN_FOLDER_END: return "end";
    default: return nullptr;
    }
}

/* A reference to a field through an occurrence: {"table_occurrence",
 * "field", "repetition", "text": "TO::field"}; null when it names none. */
void field_reference(JsonWriter &json, const DesignIndex &index, int32_t occurrence, int32_t field,
                     int32_t repetition) {
    // Occurrence id 0 names no field, so the whole reference is null rather than a map of empty
    // values.
    if (occurrence == 0) {
        json.null();
        return;
    }
    json.map_open();
    json.string("table_occurrence");
    json.string(index.occurrence_name(occurrence));
    key_integer(json, "table_occurrence_id", occurrence);
    json.string("field");
    // A field name can only be looked up for an occurrence of this file's own table (data_source
    // 0). An unknown occurrence, or one of another file, gets the number as text instead; for
    // example field 7 gives "field 7".
    const quarn_table_occurrence_t *o = index.occurrence(occurrence);
    json.string(o && o->data_source == 0 ? index.field_name(o->table, field) : "field " + std::to_string(field));
    key_integer(json, "field_index", field);
    key_integer(json, "repetition", repetition);
    json.string("text");
    // The combined "TO::field" form comes from occurrence_field, the same text the reports print.
    json.string(index.occurrence_field(occurrence, field));
    json.map_close();
}

// One reference per sort field, in the stored order; a sort field whose occurrence is 0 gives a
// null entry, so positions are kept.
void sort_fields(JsonWriter &json, const DesignIndex &index, const quarn_sort_field_t *fields, uint32_t count) {
    json.array_open();
    for (uint32_t i = 0; i < count; i++)
        field_reference(json, index, fields[i].table_occurrence, fields[i].field, fields[i].repetition);
    json.array_close();
}

// Writes the key and an array of {id, name} maps. The whole document uses it for privilege sets
// and extended privileges.
void named_objects(JsonWriter &json, const char *key, const quarn_named_object_t *objects, uint32_t count) {
    json.string(key);
    json.array_open();
    for (uint32_t i = 0; i < count; i++) {
        json.map_open();
        key_integer(json, "id", objects[i].id);
        key_text(json, "name", objects[i].name);
        json.map_close();
    }
    json.array_close();
}

// Writes the key and an array with one entry per item, null for a null pointer, so the count and
// positions match the design's list.
void texts(JsonWriter &json, const char *key, const char *const *items, uint32_t count) {
    json.string(key);
    json.array_open();
    for (uint32_t i = 0; i < count; i++) text_or_null(json, items[i]);
    json.array_close();
}

} // namespace

// A null f is replaced by a zero-initialised design, so every flag tests false and every text
// pointer is null. known remembers the difference, so "stored" and "indexed" become null instead
// of a made-up value.
void write_field_options(JsonWriter &json, const DesignIndex &index, int32_t table, const quarn_field_design_t *f) {
    static const quarn_field_design_t none{};
    const bool known = f != nullptr;
    if (!f) f = &none;
    key_text(json, "comment", f->comment);

    json.string("auto_enter");
    // auto_enter_words gives the words for the field's auto-enter options. Empty means none, which
    // is written as null. Otherwise the first word is the "kind", and every word is listed in
    // "kinds".
    const std::vector<std::string> kinds = auto_enter_words(*f);
    if (kinds.empty()) {
        json.null();
    } else {
        json.map_open();
        json.string("kind");
        json.string(kinds.front());
        json.string("kinds");
        json.array_open();
        for (const std::string &kind : kinds) json.string(kind);
        json.array_close();
        // The serial values are written only when the serial bit is set. Without it they are null,
        // even if the struct still holds a next value; data and formula below follow the same rule
        // with their own bits.
        key_text(json, "serial_next", f->auto_enter & QUARN_AUTO_ENTER_SERIAL ? f->serial_next : nullptr);
        json.string("serial_on_commit");
        if (f->auto_enter & QUARN_AUTO_ENTER_SERIAL) json.boolean(f->serial_on_commit != 0);
        else json.null();
        key_text(json, "data", f->auto_enter & QUARN_AUTO_ENTER_DATA ? f->auto_enter_data : nullptr);
        key_text(json, "formula", f->auto_enter & QUARN_AUTO_ENTER_CALCULATION ? f->auto_enter_formula : nullptr);
        // Inside the auto-enter map these two are always booleans, never null.
        key_bool(json, "replaces", (f->auto_enter & QUARN_AUTO_ENTER_REPLACES) != 0);
        key_bool(json, "prohibit_modification", f->prohibit_modification != 0);
        json.map_close();
    }

    json.string("validation");
    const uint32_t v = f->validation;
    // A field with no validation bits gets null. Any bit set gives the full map with every key,
    // and an option that is not asked for becomes false or null.
    if (v == 0) {
        json.null();
    } else {
        json.map_open();
        key_bool(json, "not_empty", v & QUARN_VALIDATE_NOT_EMPTY);
        key_bool(json, "unique", v & QUARN_VALIDATE_UNIQUE);
        key_bool(json, "existing", v & QUARN_VALIDATE_EXISTING);
        json.string("value_list");
        // The value list name is looked up only when that bit is set; the stored id is otherwise
        // ignored.
        if (v & QUARN_VALIDATE_VALUE_LIST) json.string(index.value_list_name(f->value_list));
        else json.null();
        json.string("range");
        if (v & QUARN_VALIDATE_RANGE) {
            json.map_open();
            key_text(json, "from", f->range_from);
            key_text(json, "to", f->range_to);
            json.map_close();
        } else {
            json.null();
        }
        json.string("max_chars");
        if (v & QUARN_VALIDATE_MAX_CHARS) json.integer(f->max_chars);
        else json.null();
        key_bool(json, "strict_numeric", v & QUARN_VALIDATE_NUMERIC);
        key_bool(json, "four_digit_year", v & QUARN_VALIDATE_FOUR_DIGIT_YEAR);
        key_bool(json, "time_of_day", v & QUARN_VALIDATE_TIME_OF_DAY);
        key_text(json, "formula", v & QUARN_VALIDATE_CALCULATION ? f->validation_formula : nullptr);
        key_text(json, "message", v & QUARN_VALIDATE_MESSAGE ? f->message : nullptr);
        // The message text and its formula share the one message bit, so a message given by
        // formula still needs QUARN_VALIDATE_MESSAGE set.
        key_text(json, "message_formula", v & QUARN_VALIDATE_MESSAGE ? f->message_formula : nullptr);
        // Written whatever the bits say, unlike the keys above it.
        key_bool(json, "user_may_override", f->user_may_override != 0);
        json.map_close();
    }

    key_text(json, "formula", f->formula);
    json.string("stored");
    // Only a calculation can be unstored. Any other kind counts as stored even when its stored
    // flag is 0; for example, a text field with stored 0 still gives true.
    if (known) json.boolean(f->field.kind != QUARN_KIND_CALCULATION || f->stored != 0);
    else json.null();
    json.string("indexed");
    if (known) json.boolean(f->indexed != 0);
    else json.null();
    json.string("language");
    // Language 0 is taken as "none" and written as null.
    if (f->language != 0) json.integer(f->language);
    else json.null();
    json.string("summary");
    // A summary field's target is looked up in the table passed in, so the caller must pass the
    // field's own table index.
    if (f->summary_operation != 0) {
        json.map_open();
        json.string("operation");
        json.string(summary_word(f->summary_operation));
        json.string("field");
        json.string(index.field_name(table, f->summary_field));
        key_integer(json, "field_index", f->summary_field);
        json.map_close();
    } else {
        json.null();
    }
    key_text(json, "storage_formula", f->storage_formula);
}

void write_table_occurrences(JsonWriter &json, const DesignIndex &index) {
    // Occurrences go out in the design's own order, each with its id, so relationships and layouts
    // can point at them by id.
    const quarn_design_t &d = index.design();
    json.string("table_occurrences");
    json.array_open();
    for (uint32_t i = 0; i < d.table_occurrence_count; i++) {
        const quarn_table_occurrence_t &o = d.table_occurrences[i];
        json.map_open();
        key_integer(json, "id", o.id);
        key_text(json, "name", o.name);
        json.string("table");
        if (o.data_source == 0) json.string(index.table_name(o.table));
        else json.null(); /* another file's table: only its number is known */
        key_integer(json, "table_index", o.table);
        json.string("data_source");
        if (o.data_source != 0) {
            // A data source that cannot be found or has no name is written as its number; for
            // example id 3 gives "data source 3".
            const quarn_data_source_t *s = index.data_source(o.data_source);
            json.string(s && s->name ? s->name : "data source " + std::to_string(o.data_source));
        } else {
            json.null();
        }
        json.string("box");
        json.map_open();
        coordinate(json, "left", o.left);
        coordinate(json, "top", o.top);
        coordinate(json, "width", o.width);
        coordinate(json, "height", o.height);
        json.map_close();
        key_bool(json, "collapsed", o.collapsed != 0);
        char colour[8];
        // Each component becomes two hex digits; for example red 255, green 0, blue 16 gives
        // "#ff0010". The buffer holds '#', six digits and the terminator.
        snprintf(colour, sizeof colour, "#%02x%02x%02x", o.red, o.green, o.blue);
        json.string("colour");
        json.string(colour);
        json.map_close();
    }
    json.array_close();
}

void write_relationships(JsonWriter &json, const DesignIndex &index) {
    const quarn_design_t &d = index.design();
    json.string("relationships");
    json.array_open();
    for (uint32_t i = 0; i < d.relationship_count; i++) {
        const quarn_relationship_t &r = d.relationships[i];
        json.map_open();
        key_integer(json, "id", r.id);
        // A relationship with no occurrences on either side, but with a data source, is an early
        // file's relationship. It joins the file's one table to a table of another file, so its
        // sides are named by that table and by the data source.
        const bool early = r.left == 0 && r.right == 0 && r.data_source != 0;
        json.string("left");
        // With no tables at all, table index 0 is looked up.
        if (early) json.string(index.table_name(d.table_count ? d.tables[0].index : 0));
        else json.string(index.occurrence_name(r.left));
        json.string("right");
        if (early) {
            const quarn_data_source_t *s = index.data_source(r.data_source);
            json.string(s && s->name ? s->name : "data source " + std::to_string(r.data_source));
        } else {
            json.string(index.occurrence_name(r.right));
        }
        key_integer(json, "left_id", r.left);
        key_integer(json, "right_id", r.right);
        // The data source id is added only for early relationships; others already name both sides
        // by occurrence id.
        if (early) key_integer(json, "data_source_id", r.data_source);
        json.string("name"); /* early files name their relationships */
        if (r.name) json.string(r.name);
        else json.null();
        json.string("predicates");
        json.array_open();
        // The left table of an early relationship is the design's first table. Otherwise this
        // value is unused.
        const int32_t left_table = early && d.table_count ? d.tables[0].index : 0;
        for (uint32_t p = 0; p < r.predicate_count; p++) {
            const quarn_predicate_t &pr = r.predicates[p];
            json.map_open();
            json.string("left_field");
            // The left field is named from the first table for an early relationship, and from the
            // left occurrence's table otherwise. It falls back to "field N" for another file's
            // table.
            if (early) {
                json.string(index.field_name(left_table, pr.left_field));
            } else {
                const quarn_table_occurrence_t *o = index.occurrence(r.left);
                json.string(o && o->data_source == 0 ? index.field_name(o->table, pr.left_field)
                                                     : "field " + std::to_string(pr.left_field));
            }
            json.string("operator");
            // A negative operator code has no sign and is written as null.
            if (pr.op >= 0) json.string(operator_sign(pr.op));
            else json.null();
            json.string("right_field");
            // An early relationship's right side lies in another file whose field names are not in
            // this design, so it is always written as "field N".
            const quarn_table_occurrence_t *o = early ? nullptr : index.occurrence(r.right);
            json.string(o && o->data_source == 0 ? index.field_name(o->table, pr.right_field)
                                                 : "field " + std::to_string(pr.right_field));
            key_integer(json, "left_field_index", pr.left_field);
            key_integer(json, "right_field_index", pr.right_field);
            json.map_close();
        }
        json.array_close();
        json.string("text");
        // The whole predicate list as a single text, the same form as the reports print.
        json.string(index.predicates_text(r));
        /* the create/delete bits of a side are known only as a pair */
        json.string("options");
        json.map_open();
        key_integer(json, "flags", r.options);
        json.string("left_create_delete");
        // Each side's create/delete option is a mask of two bits. Both bits set gives "both", one
        // gives "one", none gives "none". The raw flags are also written above, so nothing is
        // lost.
        json.string((r.options & QUARN_RELATIONSHIP_LEFT_CREATE_DELETE) == QUARN_RELATIONSHIP_LEFT_CREATE_DELETE
                        ? "both"
                    : (r.options & QUARN_RELATIONSHIP_LEFT_CREATE_DELETE) != 0 ? "one"
                                                                               : "none");
        json.string("right_create_delete");
        json.string((r.options & QUARN_RELATIONSHIP_RIGHT_CREATE_DELETE) == QUARN_RELATIONSHIP_RIGHT_CREATE_DELETE
                        ? "both"
                    : (r.options & QUARN_RELATIONSHIP_RIGHT_CREATE_DELETE) != 0 ? "one"
                                                                                : "none");
        key_bool(json, "left_sorted", r.options & QUARN_RELATIONSHIP_LEFT_SORTED);
        key_bool(json, "right_sorted", r.options & QUARN_RELATIONSHIP_RIGHT_SORTED);
        json.map_close();
        json.string("left_sort");
        // The sort fields of each side are written as field references, in stored order.
        sort_fields(json, index, r.left_sort, r.left_sort_count);
        json.string("right_sort");
        sort_fields(json, index, r.right_sort, r.right_sort_count);
        json.map_close();
    }
    json.array_close();
}

void write_data_sources(JsonWriter &json, const DesignIndex &index) {
    const quarn_design_t &d = index.design();
    json.string("data_sources");
    json.array_open();
    for (uint32_t i = 0; i < d.data_source_count; i++) {
        const quarn_data_source_t &s = d.data_sources[i];
        json.map_open();
        key_integer(json, "id", s.id);
        key_text(json, "name", s.name);
        // Every path of the data source goes out in its stored order; a null path becomes null.
        texts(json, "paths", s.paths, s.path_count);
        json.map_close();
    }
    json.array_close();
}

void write_value_lists(JsonWriter &json, const DesignIndex &index) {
    const quarn_design_t &d = index.design();
    json.string("value_lists");
    json.array_open();
    for (uint32_t i = 0; i < d.value_list_count; i++) {
        const quarn_value_list_t &l = d.value_lists[i];
        json.map_open();
        key_integer(json, "id", l.id);
        key_text(json, "name", l.name);
        /* the one it uses; a list keeps the other after a switch, and
         * "custom_values" / "field" say both */
        if (l.from_field) {
            json.string("field");
            // A list drawn from a field writes both references. A second field whose occurrence is
            // 0 comes out as null.
            field_reference(json, index, l.field.table_occurrence, l.field.field, l.field.repetition);
            json.string("second_field");
            field_reference(json, index, l.second_field.table_occurrence, l.second_field.field,
                            l.second_field.repetition);
            key_bool(json, "second_field_only", l.second_field_only != 0);
            json.string("related_from");
            // related_from 0 means the values are not limited through a relationship, and gives
            // null.
            if (l.related_from != 0) json.string(index.occurrence_name(l.related_from));
            else json.null();
            texts(json, "custom_values", l.values, l.value_count);
        } else {
            // A custom list writes its values, and keeps the field it no longer uses under
            // "unused_field" (null when there is none).
            texts(json, "values", l.values, l.value_count);
            json.string("unused_field");
            field_reference(json, index, l.field.table_occurrence, l.field.field, l.field.repetition);
        }
        json.map_close();
    }
    json.array_close();
}

void write_layouts(JsonWriter &json, const DesignIndex &index) {
    const quarn_design_t &d = index.design();
    json.string("layouts");
    json.array_open();
    for (uint32_t i = 0; i < d.layout_count; i++) {
        const quarn_layout_t &l = d.layouts[i];
        json.map_open();
        key_integer(json, "id", l.id);
        key_text(json, "name", l.name);
        json.string("table_occurrence");
        // A layout with occurrence 0 gets a null name, but its id is still written as 0.
        if (l.table_occurrence != 0) json.string(index.occurrence_name(l.table_occurrence));
        else json.null();
        key_integer(json, "table_occurrence_id", l.table_occurrence);
        key_text(json, "folder", folder_word(l.folder));
        json.map_close();
    }
    json.array_close();
}

void write_scripts(JsonWriter &json, const DesignIndex &index) {
    const quarn_design_t &d = index.design();
    json.string("scripts");
    json.array_open();
    for (uint32_t i = 0; i < d.script_count; i++) {
        const quarn_script_t &s = d.scripts[i];
        json.map_open();
        key_integer(json, "id", s.id);
        key_text(json, "name", s.name);
        key_text(json, "folder", folder_word(s.folder));
        key_bool(json, "hidden", s.hidden != 0);
        json.string("steps");
        json.array_open();
        for (uint32_t k = 0; k < s.step_count; k++) {
            const quarn_script_step_t &step = s.steps[k];
            json.map_open();
            key_integer(json, "code", step.code);
            key_text(json, "name", step.name);
            key_bool(json, "enabled", step.enabled != 0);
            json.string("text");
            // step_line gives the step as one line of text, the same form as the text reports.
            json.string(step_line(step));
            key_text(json, "comment", step.comment);
            // The step's calculations are written as an array, in stored order; a null entry
            // becomes null.
            texts(json, "calculations", step.calculations, step.calculation_count);
            json.map_close();
        }
        json.array_close();
        json.map_close();
    }
    json.array_close();
}

void write_custom_functions(JsonWriter &json, const DesignIndex &index) {
    const quarn_design_t &d = index.design();
    json.string("custom_functions");
    json.array_open();
    for (uint32_t i = 0; i < d.custom_function_count; i++) {
        const quarn_custom_function_t &f = d.custom_functions[i];
        json.map_open();
        key_integer(json, "id", f.id);
        key_text(json, "name", f.name);
        json.string("parameters");
        json.array_open();
        // The parameters are one text split on ';', and empty pieces are dropped. For example
        // "a;b;;c" gives ["a","b","c"]. A null text gives an empty array. The '\0' test comes
        // after the piece is written, so the last parameter is kept.
        if (f.parameters) {
            std::string parameter;
            for (const char *c = f.parameters;; c++) {
                if (*c == ';' || *c == '\0') {
                    if (!parameter.empty()) json.string(parameter);
                    parameter.clear();
                    if (*c == '\0') break;
                } else {
                    parameter += *c;
                }
            }
        }
        json.array_close();
        key_text(json, "formula", f.formula);
        key_text(json, "folder", folder_word(f.folder));
        json.map_close();
    }
    json.array_close();
}

void write_accounts(JsonWriter &json, const DesignIndex &index) {
    const quarn_design_t &d = index.design();
    json.string("accounts");
    json.array_open();
    for (uint32_t i = 0; i < d.account_count; i++) {
        const quarn_account_t &a = d.accounts[i];
        json.map_open();
        key_integer(json, "id", a.id);
        key_text(json, "name", a.name);
        json.string("privilege_set");
        // A privilege set is written by name when it is found and named. A nonzero id that cannot
        // be named gives "privilege set N". Id 0 gives null.
        const quarn_named_object_t *p = index.privilege_set(a.privilege_set);
        if (p && p->name) json.string(p->name);
        else if (a.privilege_set != 0) json.string("privilege set " + std::to_string(a.privilege_set));
        else json.null();
        json.map_close();
    }
    json.array_close();
}

// Unlike the other writers, this one opens and closes the top map itself. It writes "file" and
// "tables", then lets each writer add its own key and array, in the order the header lists.
void write_design_document(JsonWriter &json, const ReportFile &file, const DesignIndex &index) {
    const quarn_design_t &d = index.design();
    json.map_open();
    json.string("file");
    json.map_open();
    json.string("path");
    json.string(file.path);
    json.string("name");
    json.string(file.name);
    key_integer(json, "generation", file.info.generation);
    key_text(json, "version", file.info.version);
    // The file size is cast to long long to fit key_integer.
    key_integer(json, "size", static_cast<long long>(file.info.size));
    json.map_close();

    json.string("tables");
    json.array_open();
    for (uint32_t t = 0; t < d.table_count; t++) {
        const quarn_table_design_t &table = d.tables[t];
        json.map_open();
        key_integer(json, "index", table.index);
        key_text(json, "name", table.name);
        json.string("fields");
        json.array_open();
        for (uint32_t i = 0; i < table.field_count; i++) {
            const quarn_field_design_t &f = table.fields[i];
            json.map_open();
            key_integer(json, "index", f.field.index);
            json.string("name");
            // The design's own name is preferred; the field's name from the file's table is the
            // fallback.
            json.string(f.name ? f.name : f.field.name);
            json.string("type");
            json.string(data_type_word(f.field.data_type));
            json.string("kind");
            json.string(kind_word(f.field.kind));
            key_bool(json, "global", f.field.global != 0);
            key_integer(json, "repetitions", f.field.repetitions);
            // The option keys go into the same map as the field's basic keys. table.index is
            // passed so that a summary field is looked up in this table.
            write_field_options(json, index, table.index, &f);
            json.map_close();
        }
        json.array_close();
        json.map_close();
    }
    json.array_close();

    write_table_occurrences(json, index);
    write_relationships(json, index);
    write_data_sources(json, index);
    write_value_lists(json, index);
    write_layouts(json, index);
    write_scripts(json, index);
    write_custom_functions(json, index);
    write_accounts(json, index);
    named_objects(json, "privilege_sets", d.privilege_sets, d.privilege_set_count);
    named_objects(json, "extended_privileges", d.extended_privileges, d.extended_privilege_count);
    // The design's version texts and OS version texts close the document, each as a plain array.
    texts(json, "versions", d.versions, d.version_count);
    texts(json, "os_versions", d.os_versions, d.os_version_count);
    json.map_close();
}

} // namespace qdesign
