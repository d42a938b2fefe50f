/*
 * design_text.cpp: the text form of `quarn schema` (see design_text.h).
 * The words come from design_index, the column widths from the export's
 * display_width, as `quarn info` aligns its table.
 */
#include "design_text.h"

#include "json_values.h"
#include "progress.h"

#include <algorithm>
#include <cstdio>

namespace qdesign {

namespace {

/* The deepest indentation a script's lines get: a hostile file may open
 * any number of Ifs. */
constexpr int kMaxDepth = 40;

// Collects the report in one string: line writes spaces, the text and a newline, so every write
// ends a line. take moves the string out. field_options and tables build parts in their own Text,
// then copy the lines into the caller's Text.
class Text {
  public:
    void line(int indent, const std::string &text) {
        /* an empty line of a formula or comment gets no trailing spaces */
        if (!text.empty()) out_.append(static_cast<size_t>(indent), ' ');
        out_ += text;
        out_ += '\n';
    }
    void blank() { out_ += '\n'; }
    /* "label: text" on one line, or the label alone and the text's lines
     * two columns further in when it has several */
    void labelled(int indent, const std::string &label, const std::string &text) {
        // Example: label "formula" at indent 4 with text that text_lines splits into "a" and "b"
        // gives "    formula:" then "      a" and "      b". Text that stays one line gives "
        // formula: a".
        const std::vector<std::string> lines = text_lines(text);
        if (lines.size() == 1) {
            line(indent, label + ": " + lines[0]);
            return;
        }
        line(indent, label + ":");
        for (const std::string &l : lines) line(indent + 2, l);
    }
    /* name, padded to width columns, then text */
    void aligned(int indent, const std::string &name, size_t width, const std::string &text) {
        // With nothing to show after it, the name goes alone, with no padding or gap after it;
        // layouts without a table occurrence rely on this.
        if (text.empty()) {
            line(indent, name);
            return;
        }
        const size_t shown = qexport::display_width(name);
        line(indent, name + std::string(width > shown ? width - shown : 0, ' ') + "  " + text);
    }
    std::string take() { return std::move(out_); }

  private:
    std::string out_;
};

// The widest display width of the names of count objects, 0 when count is 0; name turns one object
// into its string.
template <class Object, class Name>
size_t name_width(const Object *objects, uint32_t count, Name name) {
    size_t width = 0;
    for (uint32_t i = 0; i < count; i++) width = std::max(width, qexport::display_width(name(objects[i])));
    return width;
}

// Null strings from the design become empty strings, so the concatenations in this file never take
// a null pointer.
std::string text_of(const char *text) { return text ? text : ""; }

// Example: heading("scripts", 3) gives "scripts (3)".
std::string heading(const char *what, uint32_t count) { return std::string(what) + " (" + std::to_string(count) + ")"; }

// Writes one field's options: auto-enter, validation, storage, comment, summary, formula and
// external storage, in that order. Lines go to indent 4 and their details to indent 6. They are
// built into a separate Text first, so the field's name line at indent 2 is written only when at
// least one option line exists.
void field_options(Text &out, const DesignIndex &index, const quarn_table_design_t &table,
                   const quarn_field_design_t &f) {
    Text lines;
    const std::vector<std::string> auto_enter = auto_enter_words(f);
    if (!auto_enter.empty()) {
        std::string text = joined(auto_enter, ", ");
        // The next serial value is added only when the serial bit is set and serial_next is not
        // null. Example: serial_next "1001" with serial_on_commit set adds "; next value 1001 (on
        // commit)".
        if ((f.auto_enter & QUARN_AUTO_ENTER_SERIAL) && f.serial_next)
            text += std::string("; next value ") + f.serial_next + (f.serial_on_commit ? " (on commit)" : "");
        if ((f.auto_enter & QUARN_AUTO_ENTER_CALCULATION) && (f.auto_enter & QUARN_AUTO_ENTER_REPLACES))
            text += "; replaces an existing value";
        if (f.prohibit_modification) text += "; cannot be modified";
        lines.line(4, "auto-enter: " + text);
        if ((f.auto_enter & QUARN_AUTO_ENTER_DATA) && f.auto_enter_data)
            lines.labelled(6, "data", f.auto_enter_data);
        if ((f.auto_enter & QUARN_AUTO_ENTER_CALCULATION) && f.auto_enter_formula)
            lines.labelled(6, "calculation", f.auto_enter_formula);
    }
    const std::vector<std::string> validation = index.validation_words(f);
    // The line is written for any set validation bit, even when validation_words gives no word.
    // Then only the override clause shows, as in "validation: the user may not override".
    if (f.validation != 0) {
        lines.line(4, "validation: " + joined(validation, ", ") + (validation.empty() ? "" : "; ") +
                          (f.user_may_override ? "the user may override" : "the user may not override"));
        if ((f.validation & QUARN_VALIDATE_CALCULATION) && f.validation_formula)
            lines.labelled(6, "calculation", f.validation_formula);
        if (f.validation & QUARN_VALIDATE_MESSAGE) {
            // A message by calculation takes precedence, so a fixed message is shown only when
            // there is no message formula.
            if (f.message_formula) lines.labelled(6, "message by calculation", f.message_formula);
            else if (f.message) lines.labelled(6, "message", f.message);
        }
    }
    const std::vector<std::string> storage = storage_words(f);
    if (!storage.empty()) lines.line(4, "storage: " + joined(storage, ", "));
    if (f.comment && *f.comment) lines.labelled(4, "comment", f.comment);
    const std::string summary = index.summary_text(table.index, f);
    if (!summary.empty()) lines.line(4, "summary: " + summary);
    if (f.formula) lines.labelled(4, "formula", f.formula);
    if (f.storage_formula) lines.labelled(4, "external storage", f.storage_formula);
    // An empty text means no option line was written, and the field is left out entirely.
    const std::string text = lines.take();
    if (text.empty()) return;
    out.line(2, f.name ? f.name : f.field.name);
    // The last '\n' that line added is cut before splitting. The lines are copied at indent 0
    // because each already holds its own leading spaces.
    for (const std::string &l : text_lines(text.substr(0, text.size() - 1))) out.line(0, l);
}

// For each table: a blank line, a heading with the field count ("1 field", "3 fields"), and a
// column table with one row per field. Then, after another blank line, the options of the fields
// that have any. A table with no fields stops after its heading.
void tables(Text &out, const DesignIndex &index) {
    const quarn_design_t &d = index.design();
    for (uint32_t t = 0; t < d.table_count; t++) {
        const quarn_table_design_t &table = d.tables[t];
        out.blank();
        out.line(0, "table " + text_of(table.name) + " (" + std::to_string(table.field_count) + " field" +
                        (table.field_count == 1 ? "" : "s") + ")");
        if (table.field_count == 0) continue;
        auto name_of = [](const quarn_field_design_t &f) { return std::string(f.name ? f.name : f.field.name); };
        // The name column is at least 5 wide so the "field" heading fits. Because width is the
        // maximum of 5 and every name's width, the subtractions width - 5 and width -
        // display_width(name) cannot wrap.
        const size_t width = std::max<size_t>(5, name_width(table.fields, table.field_count, name_of));
        char row[256];
        snprintf(row, sizeof row, "%5s  ", "#");
        out.line(2, row + std::string("field") + std::string(width - 5, ' ') +
                        "  type       kind         global  repetitions");
        for (uint32_t i = 0; i < table.field_count; i++) {
            const quarn_field_design_t &f = table.fields[i];
            const std::string name = name_of(f);
            snprintf(row, sizeof row, "  %-9s  %-11s  %-6s  %d", qexport::type_name(f.field.data_type),
                     qexport::kind_name(f.field.kind), f.field.global ? "yes" : "no", f.field.repetitions);
            char number[16];
            snprintf(number, sizeof number, "%5d  ", f.field.index);
            out.line(2, number + name + std::string(width - qexport::display_width(name), ' ') + row);
        }
        Text options;
        for (uint32_t i = 0; i < table.field_count; i++) field_options(options, index, table, table.fields[i]);
        const std::string text = options.take();
        if (text.empty()) continue;
        out.blank();
        for (const std::string &l : text_lines(text.substr(0, text.size() - 1))) out.line(0, l);
    }
}

// One side's options, prefixed with that side's occurrence name, or empty when the side has none.
// Example: both create/delete bits of the side set gives "creates and deletes related records".
// Only one of them set gives the "one of the two" wording, because the two bits cannot be told
// apart.
std::string side_options(const DesignIndex &index, const quarn_relationship_t &r, bool left) {
    const uint32_t pair = left ? QUARN_RELATIONSHIP_LEFT_CREATE_DELETE : QUARN_RELATIONSHIP_RIGHT_CREATE_DELETE;
    const uint32_t sorted = left ? QUARN_RELATIONSHIP_LEFT_SORTED : QUARN_RELATIONSHIP_RIGHT_SORTED;
    std::vector<std::string> words;
    /* which bit of the pair allows creation and which deletes is not known */
    if ((r.options & pair) == pair) words.push_back("creates and deletes related records");
    else if (r.options & pair) words.push_back("creates or deletes related records (one of the two)");
    const quarn_sort_field_t *sort = left ? r.left_sort : r.right_sort;
    const uint32_t count = left ? r.left_sort_count : r.right_sort_count;
    // An explicit sort order is spelled out; the sorted flag alone, with no sort fields, gives
    // just "sorted".
    if (count > 0) words.push_back("sorted by " + index.sort_text(sort, count));
    else if (r.options & sorted) words.push_back("sorted");
    if (words.empty()) return "";
    return index.occurrence_name(left ? r.left : r.right) + ": " + joined(words, "; ");
}

void relationships(Text &out, const DesignIndex &index) {
    const quarn_design_t &d = index.design();
    if (d.relationship_count == 0) return;
    out.blank();
    out.line(0, heading("relationships", d.relationship_count));
    for (uint32_t i = 0; i < d.relationship_count; i++) {
        const quarn_relationship_t &r = d.relationships[i];
        std::string text = index.predicates_text(r);
        // Without predicates, predicates_text is replaced by the two occurrence names and "(no
        // predicate)". A name, when present, is put in front either way.
        if (r.predicate_count == 0)
            text = index.occurrence_name(r.left) + " and " + index.occurrence_name(r.right) + " (no predicate)";
        if (r.name) text = std::string(r.name) + ": " + text;
        out.line(2, text);
        // Side options are looked up only when at least one side names a nonzero occurrence.
        if (r.left != 0 || r.right != 0) {
            const std::string left = side_options(index, r, true), right = side_options(index, r, false);
            if (!left.empty()) out.line(4, left);
            if (!right.empty()) out.line(4, right);
        }
    }
}

// Falls back to "data source N" when the id is unknown or the source has no name.
std::string data_source_name(const DesignIndex &index, int32_t id) {
    const quarn_data_source_t *s = index.data_source(id);
    return s && s->name ? s->name : "data source " + std::to_string(id);
}

void occurrences(Text &out, const DesignIndex &index) {
    const quarn_design_t &d = index.design();
    if (d.table_occurrence_count == 0) return;
    out.blank();
    out.line(0, heading("table occurrences", d.table_occurrence_count));
    const size_t width = name_width(d.table_occurrences, d.table_occurrence_count,
                                    [](const quarn_table_occurrence_t &o) { return text_of(o.name); });
    for (uint32_t i = 0; i < d.table_occurrence_count; i++) {
        const quarn_table_occurrence_t &o = d.table_occurrences[i];
        // An occurrence with data source 0 refers to a table of this file, named through
        // table_name. Any other gives the table number and the name of the source it comes from.
        const std::string table = o.data_source == 0 ? index.table_name(o.table)
                                                     : "table " + std::to_string(o.table) + " of " +
                                                           data_source_name(index, o.data_source);
        out.aligned(2, text_of(o.name), width, "→ " + table);
    }
}

void data_sources(Text &out, const DesignIndex &index) {
    const quarn_design_t &d = index.design();
    if (d.data_source_count == 0) return;
    out.blank();
    out.line(0, heading("data sources", d.data_source_count));
    const size_t width = name_width(d.data_sources, d.data_source_count,
                                    [](const quarn_data_source_t &s) { return text_of(s.name); });
    for (uint32_t i = 0; i < d.data_source_count; i++) {
        const quarn_data_source_t &s = d.data_sources[i];
        std::vector<std::string> paths;
        for (uint32_t p = 0; p < s.path_count; p++) paths.push_back(text_of(s.paths[p]));
        out.aligned(2, text_of(s.name), width, joined(paths, ", "));
    }
}

void value_lists(Text &out, const DesignIndex &index) {
    const quarn_design_t &d = index.design();
    if (d.value_list_count == 0) return;
    out.blank();
    out.line(0, heading("value lists", d.value_list_count));
    const size_t width = name_width(d.value_lists, d.value_list_count,
                                    [](const quarn_value_list_t &l) { return text_of(l.name); });
    for (uint32_t i = 0; i < d.value_list_count; i++) {
        const quarn_value_list_t &l = d.value_lists[i];
        // A custom list shows its value count, then each value's lines at indent 4. A list from a
        // field instead names the field it takes values from.
        if (!l.from_field) {
            out.aligned(2, text_of(l.name), width,
                        std::to_string(l.value_count) + " custom value" + (l.value_count == 1 ? "" : "s"));
            for (uint32_t v = 0; v < l.value_count; v++)
                for (const std::string &value : text_lines(text_of(l.values[v]))) out.line(4, value);
            continue;
        }
        std::string text = "values from " + index.occurrence_field(l.field.table_occurrence, l.field.field);
        // A second field is shown only when its occurrence id is nonzero.
        if (l.second_field.table_occurrence != 0) {
            text += " and " + index.occurrence_field(l.second_field.table_occurrence, l.second_field.field);
            if (l.second_field_only) text += " (only the second shown, sorted by it)";
        }
        if (l.related_from != 0) text += "; only related values from " + index.occurrence_name(l.related_from);
        out.aligned(2, text_of(l.name), width, text);
    }
}

void layouts(Text &out, const DesignIndex &index) {
    const quarn_design_t &d = index.design();
    if (d.layout_count == 0) return;
    out.blank();
    out.line(0, heading("layouts", d.layout_count));
    const size_t width = name_width(d.layouts, d.layout_count, [](const quarn_layout_t &l) { return text_of(l.name); });
    // Layouts come as a flat list, where folder begin and end markers nest. The indent is taken
    // before a marker is handled, so a folder's name stands one level out from its contents.
    // Example: begin "A" at indent 2, its layouts at 4, then after its end back at 2. An unmatched
    // end keeps depth at 0, and indentation stops growing at kMaxDepth levels (indent 82).
    int depth = 0;
    for (uint32_t i = 0; i < d.layout_count; i++) {
        const quarn_layout_t &l = d.layouts[i];
        const int indent = 2 + 2 * std::min(depth, kMaxDepth);
        if (l.folder == QUARN_FOLDER_END) {
            depth = std::max(0, depth - 1);
            continue;
        }
        if (l.folder == QUARN_FOLDER_BEGIN) {
            out.line(indent, "folder " + text_of(l.name));
            depth++;
            continue;
        }
        out.aligned(indent, text_of(l.name), width,
                    l.table_occurrence != 0 ? index.occurrence_name(l.table_occurrence) : "");
    }
}

void scripts(Text &out, const DesignIndex &index) {
    const quarn_design_t &d = index.design();
    if (d.script_count == 0) return;
    out.blank();
    out.line(0, heading("scripts", d.script_count));
    int depth = 0;
    for (uint32_t i = 0; i < d.script_count; i++) {
        const quarn_script_t &s = d.scripts[i];
        const int indent = 2 + 2 * std::min(depth, kMaxDepth);
        if (s.folder == QUARN_FOLDER_END) {
            depth = std::max(0, depth - 1);
            continue;
        }
        if (s.folder == QUARN_FOLDER_BEGIN) {
            out.line(indent, "folder " + text_of(s.name));
            depth++;
            continue;
        }
        out.line(indent, text_of(s.name) + (s.hidden ? " (hidden)" : ""));
        for (const auto &[level, text] : script_lines(s)) {
            const std::vector<std::string> lines = text_lines(text);
            out.line(indent + 2 + 2 * level, lines[0]);
            /* a comment's further lines, under its text */
            for (size_t k = 1; k < lines.size(); k++) out.line(indent + 4 + 2 * level, lines[k]);
        }
    }
}

// Puts a space after each ';' of the parameter list, e.g. "a;b" becomes "a; b"; a null list gives
// "".
std::string parameters_text(const char *parameters) {
    std::string text;
    for (const char *c = parameters ? parameters : ""; *c; c++) {
        text += *c;
        if (*c == ';') text += ' ';
    }
    return text;
}

void custom_functions(Text &out, const DesignIndex &index) {
    const quarn_design_t &d = index.design();
    uint32_t count = 0;
    // The heading counts only functions, not folder markers. The section is still shown when the
    // list holds only folders, then as "custom functions (0)".
    for (uint32_t i = 0; i < d.custom_function_count; i++) count += d.custom_functions[i].folder == QUARN_FOLDER_NONE;
    if (d.custom_function_count == 0) return;
    out.blank();
    out.line(0, heading("custom functions", count));
    int depth = 0;
    for (uint32_t i = 0; i < d.custom_function_count; i++) {
        const quarn_custom_function_t &f = d.custom_functions[i];
        const int indent = 2 + 2 * std::min(depth, kMaxDepth);
        if (f.folder == QUARN_FOLDER_END) {
            depth = std::max(0, depth - 1);
            continue;
        }
        if (f.folder == QUARN_FOLDER_BEGIN) {
            out.line(indent, "folder " + text_of(f.name));
            depth++;
            continue;
        }
        // Example: function "Add" with parameters "a;b" heads as "Add(a; b) =". A one-line formula
        // follows on the same line; a longer one goes below, 2 columns further in.
        const std::string head = text_of(f.name) + "(" + parameters_text(f.parameters) + ") =";
        const std::vector<std::string> lines = text_lines(text_of(f.formula));
        if (lines.size() == 1) {
            out.line(indent, head + " " + lines[0]);
            continue;
        }
        out.line(indent, head);
        for (const std::string &l : lines) out.line(indent + 2, l);
    }
}

// Each account points to the name of its privilege set. An unknown or unnamed nonzero id gives
// "privilege set N", and id 0 gives "no privilege set".
void accounts(Text &out, const DesignIndex &index) {
    const quarn_design_t &d = index.design();
    if (d.account_count > 0) {
        out.blank();
        out.line(0, heading("accounts", d.account_count));
        const size_t width =
            name_width(d.accounts, d.account_count, [](const quarn_account_t &a) { return text_of(a.name); });
        for (uint32_t i = 0; i < d.account_count; i++) {
            const quarn_account_t &a = d.accounts[i];
            const quarn_named_object_t *set = index.privilege_set(a.privilege_set);
            const std::string set_name = set && set->name ? set->name
                                         : a.privilege_set != 0 ? "privilege set " + std::to_string(a.privilege_set)
                                                                : "no privilege set";
            out.aligned(2, text_of(a.name), width, "→ " + set_name);
        }
    }
    // Lists privilege sets and extended privileges by name only, each under its own heading, and
    // skips an empty list.
    const auto names = [&](const char *what, const quarn_named_object_t *objects, uint32_t count) {
        if (count == 0) return;
        out.blank();
        out.line(0, heading(what, count));
        for (uint32_t i = 0; i < count; i++) out.line(2, text_of(objects[i].name));
    };
    names("privilege sets", d.privilege_sets, d.privilege_set_count);
    names("extended privileges", d.extended_privileges, d.extended_privilege_count);
}

void versions(Text &out, const DesignIndex &index) {
    const quarn_design_t &d = index.design();
    // Versions and operating systems are lists of strings, each under its own heading when not
    // empty.
    const auto list = [&](const char *what, const char *const *items, uint32_t count) {
        if (count == 0) return;
        out.blank();
        out.line(0, heading(what, count));
        for (uint32_t i = 0; i < count; i++) out.line(2, text_of(items[i]));
    };
    list("versions", d.versions, d.version_count);
    list("operating systems", d.os_versions, d.os_version_count);
}

} // namespace

// Pairs each step's nesting level with its text. A step's outdent is applied before its line is
// placed and its indent after. Example: at depth 2, a step with outdent 1 and indent 1 is placed
// at level 1, and the steps after it are back at 2. Depth never goes below 0. Stored levels stop
// at kMaxDepth, while depth itself keeps counting, so closing steps still match.
std::vector<std::pair<int, std::string>> script_lines(const quarn_script_t &script) {
    std::vector<std::pair<int, std::string>> lines;
    int depth = 0;
    for (uint32_t k = 0; k < script.step_count; k++) {
        const quarn_script_step_t &step = script.steps[k];
        depth = std::max(0, depth - step_outdent(step.code));
        lines.emplace_back(std::min(depth, kMaxDepth), step_line(step));
        depth += step_indent(step.code);
    }
    return lines;
}

// The file's path heads the text, then the sections in a fixed order. Each section starts with a
// blank line, and most sections with no items are left out.
std::string design_text(const ReportFile &file, const DesignIndex &index) {
    Text out;
    out.line(0, file.path);
    tables(out, index);
    relationships(out, index);
    occurrences(out, index);
    data_sources(out, index);
    value_lists(out, index);
    layouts(out, index);
    scripts(out, index);
    custom_functions(out, index);
    accounts(out, index);
    versions(out, index);
    return out.take();
}

} // namespace qdesign
