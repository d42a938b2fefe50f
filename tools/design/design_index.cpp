/*
 * design_index.cpp: lookups over a design by id, and the words of its
 * reports.
 */
#include "design_index.h"

namespace qdesign {

namespace {

template <class Object>
void index_by_id(std::map<int32_t, const Object *> &map, const Object *objects, uint32_t count) {
    for (uint32_t i = 0; i < count; i++) map.emplace(objects[i].id, &objects[i]);
}

template <class Object>
const Object *find(const std::map<int32_t, const Object *> &map, int32_t id) {
    const auto found = map.find(id);
    return found == map.end() ? nullptr : found->second;
}

} // namespace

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

const quarn_table_design_t *DesignIndex::table_of(const quarn_table_occurrence_t &o) const {
    return o.data_source == 0 ? table(o.table) : nullptr;
}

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

std::string DesignIndex::occurrence_field(int32_t id, int32_t field_index) const {
    const quarn_table_occurrence_t *o = occurrence(id);
    std::string field = "field " + std::to_string(field_index);
    if (o && o->data_source == 0) field = field_name(o->table, field_index);
    return occurrence_name(id) + "::" + field;
}

std::string DesignIndex::predicates_text(const quarn_relationship_t &r) const {
    std::string text;
    for (uint32_t i = 0; i < r.predicate_count; i++) {
        const quarn_predicate_t &p = r.predicates[i];
        if (i > 0) text += " AND ";
        text += occurrence_field(r.left, p.left_field);
        text += ' ';
        text += operator_sign(p.op);
        text += ' ';
        text += occurrence_field(r.right, p.right_field);
    }
    return text;
}

const char *operator_sign(int32_t op) {
    static const char *const signs[] = {"=", "≠", "<", "≤", ">", "≥", "×"};
    return op >= 0 && op <= 6 ? signs[op] : "?";
}

const char *data_type_word(int32_t type) {
    static const char *const words[] = {"unknown", "text", "number", "date",
                                        "time", "timestamp", "container"};
    return type >= 0 && type <= 6 ? words[type] : "unknown";
}

const char *kind_word(int32_t kind) {
    static const char *const words[] = {"unknown", "normal", "calculation", "summary"};
    return kind >= 0 && kind <= 3 ? words[kind] : "unknown";
}

} // namespace qdesign
