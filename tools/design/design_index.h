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
#include <vector>

namespace qdesign {

/* What a report says of the file itself. */
struct ReportFile {
    std::string path; /* as given on the command line */
    std::string name; /* the file's name without its folder */
    quarn_file_info_t info{};
};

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
    /* "Invoices::customer_id = Customers::id AND …". An early file's
     * relationship (no occurrences) names its own table's field on the
     * left and the data source's field on the right: "Source::field 3". */
    std::string predicates_text(const quarn_relationship_t &relationship) const;
    /* "Customers::name, Customers::city[2]": the fields sorting one side */
    std::string sort_text(const quarn_sort_field_t *fields, uint32_t count) const;
    /* "total of Amount": a summary field's operation and summarised field;
     * empty for a field that is no summary */
    std::string summary_text(int32_t table, const quarn_field_design_t &field) const;
    /* the words of a field's validation, in the order FileMaker's dialog
     * gives them: "not empty", "unique", "existing value", "member of value
     * list Colours", "in range 1 to 9", "at most 20 characters", "strictly a
     * number", "four-digit year", "time of day", "by calculation" */
    std::vector<std::string> validation_words(const quarn_field_design_t &field) const;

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

/* The value an auto-enter preset enters: "creation date" … "modification
 * account name"; "preset N" for a code not known. */
std::string preset_word(int32_t preset);

/* The ways a field enters a value on its own, in bit order: the preset's
 * words, "serial number", "data", "calculation", "value from last visited
 * record". Empty when none. */
std::vector<std::string> auto_enter_words(const quarn_field_design_t &field);

/* A summary operation: "total", "count", "list"; "operation N" for a code
 * not known. */
std::string summary_word(int32_t operation);

/* The field's storage words: "global", "indexed", "unstored" (a
 * calculation whose result is not stored). */
std::vector<std::string> storage_words(const quarn_field_design_t &field);

/* A script step as one line of the script's text, without indentation:
 * FileMaker's name and the step's calculations in brackets ("Set Variable
 * [ $x ; 1 ]"), a comment step as "# " and its text, a code without a name
 * as "step#N"; a disabled step begins with "// ". */
std::string step_line(const quarn_script_step_t &step);

/* Script steps that open and close a block (If, Else If, Else, End If,
 * Loop, End Loop): how much less the step itself is indented than the
 * steps before it, and how much more the steps after it are. */
int step_outdent(int32_t code);
int step_indent(int32_t code);

/* The script step codes the reports treat apart. */
constexpr int32_t kStepIf = 68, kStepElse = 69, kStepEndIf = 70, kStepLoop = 71, kStepEndLoop = 73,
                  kStepComment = 89, kStepElseIf = 125;

/* Words joined by separator. */
std::string joined(const std::vector<std::string> &words, const char *separator);

/* The lines of a text: a formula's lines end in CR (as FileMaker keeps
 * them), LF or CR LF. An empty text is one empty line. */
std::vector<std::string> text_lines(const std::string &text);

} // namespace qdesign

#endif /* QUARN_DESIGN_INDEX_H */
