/*
 * design_index.h: lookups over a file's design (quarn_design_t) by id, and
 * the words every report of it uses: a field as "TO::field", an operator
 * as its sign. Objects refer to each other by id, and an id may name an
 * object deleted since; the lookups answer null then, and the names a
 * made-up text that says what it stood for ("table occurrence 7").
 */
#ifndef QUARN_DESIGN_INDEX_H
#define QUARN_DESIGN_INDEX_H

#include "quarn.h"

#include <cstdint>
#include <map>
#include <string>

namespace qdesign {

class DesignIndex {
public:
    explicit DesignIndex(const quarn_design_t &design);

    const quarn_design_t &design() const { return design_; }

    /* null when no object has the id */
    const quarn_table_occurrence_t *occurrence(int32_t id) const;
    const quarn_table_design_t *table(int32_t index) const;
    const quarn_field_design_t *field(int32_t table, int32_t field) const;
    const quarn_value_list_t *value_list(int32_t id) const;
    const quarn_data_source_t *data_source(int32_t id) const;
    const quarn_named_object_t *privilege_set(int32_t id) const;
    /* the table of this file an occurrence shows; null for an occurrence
     * of another file's table, or of a table not here */
    const quarn_table_design_t *table_of(const quarn_table_occurrence_t &occurrence) const;

    /* Names as a report writes them. A field of an occurrence of another
     * file's table has no name here: "field 5". */
    std::string occurrence_name(int32_t id) const;
    std::string table_name(int32_t index) const;
    std::string value_list_name(int32_t id) const;
    std::string field_name(int32_t table, int32_t field) const;
    /* the field of the occurrence's table, as "TO::field" */
    std::string occurrence_field(int32_t occurrence, int32_t field) const;
    /* "Invoices::customer_id = Customers::id AND …" */
    std::string predicates_text(const quarn_relationship_t &relationship) const;

private:
    const quarn_design_t &design_;
    std::map<int32_t, const quarn_table_occurrence_t *> occurrences_;
    std::map<int32_t, const quarn_table_design_t *> tables_;
    std::map<int32_t, const quarn_value_list_t *> value_lists_;
    std::map<int32_t, const quarn_data_source_t *> data_sources_;
    std::map<int32_t, const quarn_named_object_t *> privilege_sets_;
};

/* The operator's sign: "=", "≠", "<", "≤", ">", "≥", "×"; "?" for a code
 * not known. */
const char *operator_sign(int32_t op);

/* The data type and kind as words: "text", "number", "date", "time",
 * "timestamp", "container", "unknown"; "normal", "calculation",
 * "summary", "unknown". */
const char *data_type_word(int32_t type);
const char *kind_word(int32_t kind);

} // namespace qdesign

#endif /* QUARN_DESIGN_INDEX_H */
