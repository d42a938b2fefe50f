/*
 * design_index.cpp: lookups over a design by id, and the words of its
 * reports.
 */
#include "design_index.h"

namespace qdesign {

namespace {

// Stores a pointer to each object under its id. std::map::emplace leaves an existing key alone, so
// when two objects share an id the first one in the array is the one found. The pointers point
// into the design's own arrays, so the design must outlive the index.
template <class Object>
void index_by_id(std::map<int32_t, const Object *> &map, const Object *objects, uint32_t count) {
    for (uint32_t i = 0; i < count; i++) map.emplace(objects[i].id, &objects[i]);
}

// Answers null for an id with no entry, which is what every lookup below passes on to its caller.
template <class Object>
const Object *find(const std::map<int32_t, const Object *> &map, int32_t id) {
    const auto found = map.find(id);
    return found == map.end() ? nullptr : found->second;
}

} // namespace

// Only the reference to the design is kept, along with pointers into it. Tables are keyed by their
// index member rather than an id, which is why they are not built with index_by_id.
DesignIndex::DesignIndex(const quarn_design_t &design) : design_(design) {
    index_by_id(occurrences_, design.table_occurrences, design.table_occurrence_count);
    for (uint32_t i = 0; i < design.table_count; i++)
        tables_.emplace(design.tables[i].index, &design.tables[i]);
    index_by_id(value_lists_, design.value_lists, design.value_list_count);
    index_by_id(data_sources_, design.data_sources, design.data_source_count);
    index_by_id(privilege_sets_, design.privilege_sets, design.privilege_set_count);
}

const quarn_table_occurrence_t *DesignIndex::occurrence(int32_t id) const {
    return find(occurrences_, id);
}
const quarn_table_design_t *DesignIndex::table(int32_t index) const { return find(tables_, index); }
const quarn_value_list_t *DesignIndex::value_list(int32_t id) const { return find(value_lists_, id); }
const quarn_data_source_t *DesignIndex::data_source(int32_t id) const {
    return find(data_sources_, id);
}
const quarn_named_object_t *DesignIndex::privilege_set(int32_t id) const {
    return find(privilege_sets_, id);
}

// A missing table answers null before any search. The search only works if the fields are in
// ascending index. For example, with indices 1,2,4,7,9 and field 7: middle 2 gives 4<7, so low
// becomes 3; middle 4 gives 9>7, so high becomes 4; middle 3 gives 7, which is found. Taking low +
// (high - low) / 2 keeps the sum from overflowing.
const quarn_field_design_t *DesignIndex::field(int32_t table_index, int32_t field) const {
    const quarn_table_design_t *t = table(table_index);
    if (!t) return nullptr;
    /* fields are in ascending index: a binary search */
    uint32_t low = 0, high = t->field_count;
    while (low < high) {
        const uint32_t middle = low + (high - low) / 2;
        const int32_t index = t->fields[middle].field.index;
        if (index == field) return &t->fields[middle];
        if (index < field) low = middle + 1;
        else high = middle;
    }
    return nullptr;
}

// A nonzero data source means another file's table, so it answers null without a lookup. An
// occurrence whose table index is not here also ends as null, through table().
const quarn_table_design_t *DesignIndex::table_of(const quarn_table_occurrence_t &o) const {
    return o.data_source == 0 ? table(o.table) : nullptr;
}

// Falls back both for an unknown id and for an object with a null name, e.g. id 7 gives "table
// occurrence 7".
std::string DesignIndex::occurrence_name(int32_t id) const {
    const quarn_table_occurrence_t *o = occurrence(id);
    if (o && o->name) return o->name;
    return "table occurrence " + std::to_string(id);
}

std::string DesignIndex::table_name(int32_t index) const {
    const quarn_table_design_t *t = table(index);
    if (t && t->name) return t->name;
    return "table " + std::to_string(index);
}

std::string DesignIndex::value_list_name(int32_t id) const {
    const quarn_value_list_t *list = value_list(id);
    if (list && list->name) return list->name;
    return "value list " + std::to_string(id);
}

std::string DesignIndex::field_name(int32_t table_index, int32_t field_index) const {
    const quarn_field_design_t *f = field(table_index, field_index);
    if (f && f->name) return f->name;
    return "field " + std::to_string(field_index);
}

// Both halves fall back on their own. For an unknown occurrence 3 and field 5 it gives "table
// occurrence 3::field 5". An occurrence of another data source keeps its name but shows "field 5".
std::string DesignIndex::occurrence_field(int32_t id, int32_t field_index) const {
    const quarn_table_occurrence_t *o = occurrence(id);
    std::string field = "field " + std::to_string(field_index);
    if (o && o->data_source == 0) field = field_name(o->table, field_index);
    return occurrence_name(id) + "::" + field;
}

// An early relationship has both occurrence ids 0 and a nonzero data source. Its left side uses
// the first table's index, or 0 when the design has no tables. Its right field is never resolved,
// only numbered.
std::string DesignIndex::predicates_text(const quarn_relationship_t &r) const {
    /* an early file has one table, the one its relationships start from */
    const bool early = r.left == 0 && r.right == 0 && r.data_source != 0;
    const int32_t own_table = design_.table_count > 0 ? design_.tables[0].index : 0;
    std::string source;
    if (early) {
        const quarn_data_source_t *s = data_source(r.data_source);
        source = s && s->name ? s->name : "data source " + std::to_string(r.data_source);
    }
    std::string text;
    for (uint32_t i = 0; i < r.predicate_count; i++) {
        const quarn_predicate_t &p = r.predicates[i];
        // Predicates are joined with " AND " and nothing comes before the first one, so zero
        // predicates give an empty text.
        if (i > 0) text += " AND ";
        text += early ? table_name(own_table) + "::" + field_name(own_table, p.left_field)
                      : occurrence_field(r.left, p.left_field);
        text += ' ';
        text += operator_sign(p.op);
        text += ' ';
        text += early ? source + "::field " + std::to_string(p.right_field) : occurrence_field(r.right, p.right_field);
    }
    return text;
}

// A repetition of 0 or 1 is left bare, while repetition 2 is written as "Customers::city[2]".
// Entries are separated by ", ".
std::string DesignIndex::sort_text(const quarn_sort_field_t *fields, uint32_t count) const {
    std::string text;
    for (uint32_t i = 0; i < count; i++) {
        if (i > 0) text += ", ";
        text += occurrence_field(fields[i].table_occurrence, fields[i].field);
        if (fields[i].repetition > 1) text += "[" + std::to_string(fields[i].repetition) + "]";
    }
    return text;
}

std::string DesignIndex::summary_text(int32_t table_index, const quarn_field_design_t &f) const {
    // An operation code of 0 marks a field that is no summary, so it gets an empty text rather
    // than "operation 0".
    if (f.summary_operation == 0) return "";
    return summary_word(f.summary_operation) + " of " + field_name(table_index, f.summary_field);
}

// Each bit is tested on its own in a fixed order, so several words can come back together. A null
// range bound prints as empty, so a range with only a lower bound of 1 reads "in range 1 to ".
std::vector<std::string> DesignIndex::validation_words(const quarn_field_design_t &f) const {
    std::vector<std::string> words;
    const uint32_t v = f.validation;
    if (v & QUARN_VALIDATE_NOT_EMPTY) words.push_back("not empty");
    if (v & QUARN_VALIDATE_UNIQUE) words.push_back("unique");
    if (v & QUARN_VALIDATE_EXISTING) words.push_back("existing value");
    if (v & QUARN_VALIDATE_VALUE_LIST) words.push_back("member of value list " + value_list_name(f.value_list));
    if (v & QUARN_VALIDATE_RANGE)
        words.push_back(std::string("in range ") + (f.range_from ? f.range_from : "") + " to " +
                        (f.range_to ? f.range_to : ""));
    if (v & QUARN_VALIDATE_MAX_CHARS) words.push_back("at most " + std::to_string(f.max_chars) + " characters");
    if (v & QUARN_VALIDATE_NUMERIC) words.push_back("strictly a number");
    if (v & QUARN_VALIDATE_FOUR_DIGIT_YEAR) words.push_back("four-digit year");
    if (v & QUARN_VALIDATE_TIME_OF_DAY) words.push_back("time of day");
    if (v & QUARN_VALIDATE_CALCULATION) words.push_back("by calculation");
    return words;
}

// The code indexes the table directly, e.g. op 3 gives "≤". Anything outside 0–6, negatives
// included, gives "?".
const char *operator_sign(int32_t op) {
    static const char *const signs[] = {"=", "≠", "<", "≤", ">", "≥", "×"};
    return op >= 0 && op <= 6 ? signs[op] : "?";
}

const char *data_type_word(int32_t type) {
    static const char *const words[] = {"unknown", "text", "number", "date",
                                        "time", "timestamp", "container"};
    // The bounds check guards the array, so out-of-range codes read "unknown" just like code 0.
    return type >= 0 && type <= 6 ? words[type] : "unknown";
}

const char *kind_word(int32_t kind) {
    static const char *const words[] = {"unknown", "normal", "calculation", "summary"};
    return kind >= 0 && kind <= 3 ? words[kind] : "unknown";
}

std::string preset_word(int32_t preset) {
    static const char *const words[] = {"creation date", "creation time", "creation timestamp",
                                        "creation name", "creation account name", "modification date",
                                        "modification time", "modification timestamp", "modification name",
                                        "modification account name"};
    // Codes 0–9 index the table. Any other code gives a numbered text, e.g. 12 gives "preset 12".
    if (preset >= 0 && preset <= 9) return words[preset];
    return "preset " + std::to_string(preset);
}

std::vector<std::string> auto_enter_words(const quarn_field_design_t &f) {
    std::vector<std::string> words;
    if (f.auto_enter & QUARN_AUTO_ENTER_PRESET) words.push_back(preset_word(f.auto_enter_preset));
    if (f.auto_enter & QUARN_AUTO_ENTER_SERIAL) words.push_back("serial number");
    if (f.auto_enter & QUARN_AUTO_ENTER_DATA) words.push_back("data");
    if (f.auto_enter & QUARN_AUTO_ENTER_CALCULATION) words.push_back("calculation");
    if (f.auto_enter & QUARN_AUTO_ENTER_LAST_VISITED) words.push_back("value from last visited record");
    return words;
}

std::string summary_word(int32_t operation) {
    switch (operation) {
    case QUARN_SUMMARY_TOTAL: return "total";
    case QUARN_SUMMARY_COUNT: return "count";
    case QUARN_SUMMARY_LIST: return "list";
    default: return "operation " + std::to_string(operation);
    }
}

std::vector<std::string> storage_words(const quarn_field_design_t &f) {
    std::vector<std::string> words;
    if (f.field.global) words.push_back("global");
    if (f.indexed) words.push_back("indexed");
    // Only calculations are called unstored. A non-calculation field with stored false adds no
    // word.
    if (f.field.kind == QUARN_KIND_CALCULATION && !f.stored) words.push_back("unstored");
    return words;
}

// The disabled prefix comes first, so a disabled comment reads "// # text". Any step with comment
// text counts as a comment whatever its code, and an empty or null comment gives a bare "#".
std::string step_line(const quarn_script_step_t &step) {
    std::string line = step.enabled ? "" : "// ";
    if (step.comment || step.code == kStepComment) {
        line += "#";
        if (step.comment && *step.comment) line += std::string(" ") + step.comment;
        return line;
    }
    line += step.name ? step.name : "step#" + std::to_string(step.code);
    if (step.calculation_count > 0) {
        line += " [ ";
        for (uint32_t i = 0; i < step.calculation_count; i++) {
            if (i > 0) line += " ; ";
            // A null calculation keeps its place as an empty segment, so the separators still show
            // how many calculations the step has.
            line += step.calculations[i] ? step.calculations[i] : "";
        }
        line += " ]";
    }
    return line;
}

// Else and Else If both outdent and indent, so they line up with their If. For the sequence If, x,
// Else, y, End If the depths are 0, 1, 0, 1, 0.
int step_outdent(int32_t code) {
    return code == kStepElse || code == kStepElseIf || code == kStepEndIf || code == kStepEndLoop ? 1 : 0;
}

int step_indent(int32_t code) {
    return code == kStepIf || code == kStepElse || code == kStepElseIf || code == kStepLoop ? 1 : 0;
}

// No separator is placed before the first word, and an empty vector gives an empty string.
std::string joined(const std::vector<std::string> &words, const char *separator) {
    std::string text;
    for (size_t i = 0; i < words.size(); i++) {
        if (i > 0) text += separator;
        text += words[i];
    }
    return text;
}

// The result starts with one empty line and each break opens a new one, so a text ending in a
// break has a trailing empty line. CR LF counts as one break. For example "a\r\nb\n" gives "a",
// "b", "".
std::vector<std::string> text_lines(const std::string &text) {
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') i++;
            lines.emplace_back();
        } else {
            lines.back() += c;
        }
    }
    return lines;
}

} // namespace qdesign
