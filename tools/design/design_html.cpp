/*
 * design_html.cpp: the HTML report of a design (see design_html.h). It is
 * made in two passes: the formulas and the sections that name fields are
 * rendered first, collecting for every field the places that use it; the
 * tables come last, each field with its "used in" links.
 */
#include "design_html.h"

#include "design_text.h"
#include "json_values.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <set>

namespace qdesign {

namespace {

const char kStyle[] = R"(
:root{--ink:#1d2430;--soft:#5b6573;--line:#d8dde5;--band:#f4f6f9;--link:#1858a8}
*{box-sizing:border-box}
body{font:15px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"Noto Sans",sans-serif;color:var(--ink);
 margin:0 auto;max-width:1100px;padding:24px 32px 64px}
h1{font-size:1.7em;margin:0 0 4px}h2{font-size:1.35em;margin:40px 0 12px;padding-bottom:4px;
 border-bottom:2px solid var(--line)}h3{font-size:1.1em;margin:28px 0 8px}
a{color:var(--link);text-decoration:none}a:hover{text-decoration:underline}
.facts{color:var(--soft);margin:0 0 16px}
nav.toc{background:var(--band);border:1px solid var(--line);border-radius:6px;padding:8px 20px 12px}
nav.toc h2{margin:8px 0;border:none;font-size:1.1em}
nav.toc ol{margin:2px 0;padding-left:20px}nav.toc>ol{padding-left:4px;list-style:none;columns:2}
nav.toc>ol>li{break-inside:avoid}
table{border-collapse:collapse;width:100%;margin:6px 0 12px}
th,td{text-align:left;vertical-align:top;padding:3px 8px;border-bottom:1px solid var(--line)}
th{background:var(--band);font-weight:600}td.n{text-align:right;color:var(--soft);width:3em}
tr.options td{border-bottom:1px solid var(--line);padding:0 8px 8px 3.5em;color:var(--ink)}
tr.has-options td{border-bottom:none}
dl.options{display:grid;grid-template-columns:max-content 1fr;gap:2px 12px;margin:0;font-size:.93em}
dl.options dt{color:var(--soft)}dl.options dd{margin:0}
pre{font:13px/1.4 ui-monospace,"DejaVu Sans Mono",Menlo,Consolas,monospace;background:var(--band);
 border:1px solid var(--line);border-radius:4px;padding:6px 10px;margin:2px 0;white-space:pre-wrap;
 overflow-wrap:anywhere}
code{font:13px ui-monospace,"DejaVu Sans Mono",Menlo,Consolas,monospace}
.script{margin:14px 0}.steps{font:13px/1.5 ui-monospace,"DejaVu Sans Mono",Menlo,Consolas,monospace;
 background:var(--band);border:1px solid var(--line);border-radius:4px;padding:6px 10px}
.step{white-space:pre-wrap;overflow-wrap:anywhere}.step.disabled{color:#8a93a0}.step.comment{color:#2f7a3a}
.folder{font-weight:600;margin-top:10px}hr.separator{border:none;border-top:1px dashed var(--line);margin:12px 0}.indent{margin-left:1.5em}
.swatch{display:inline-block;width:1em;height:1em;border:1px solid #888;vertical-align:-2px;margin-right:6px}
.used{font-size:.9em;color:var(--soft)}.muted{color:var(--soft)}
#graph svg{max-width:100%;height:auto;border:1px solid var(--line);border-radius:6px}
:target{background:#fff6c8}
@media print{
 body{max-width:none;padding:0;font-size:10.5pt}
 nav.toc{break-after:page}
 a{color:inherit}
 h2{break-after:avoid}h3{break-after:avoid}
 tr,pre,.step,dl.options{break-inside:avoid}
 pre,.steps{background:none;border-color:#bbb}
 #graph{break-after:page}
 :target{background:none}
}
)";

// Decimal text of an id or a count, used in anchors, headings and the "N fields" counts; long long
// takes int32_t ids and the file size alike.
std::string id_text(long long id) { return std::to_string(id); }

// Builds a field's anchor, e.g. table 3 field 12 gives "f-3-12". The row ids written by tables()
// and every link from field_link use this one function, so the two always agree.
std::string field_anchor(int32_t table, int32_t field) { return "f-" + id_text(table) + "-" + id_text(field); }

/* A byte that continues a name: letters, digits, "_" and every byte of a
 * multi-byte character. */
bool word_byte(unsigned char c) { return c >= 0x80 || c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

/* The names a formula may write, as a trie over their bytes. */
class NameTrie {
  public:
    // What a matched name points at. For a field name it is the table index and field index; for
    // an occurrence name in occurrence_names_ it is the occurrence's table index with field left
    // 0.
    struct Target {
        int32_t table = 0, field = 0;
    };
    // Walks the name byte by byte from the root, adding a node for each byte with no edge yet,
    // then marks the last node terminal. An empty name is ignored, since it would make the root
    // terminal and match length 0 everywhere. Adding the same name twice keeps the later target.
    void add(const std::string &name, Target target) {
        if (name.empty()) return;
        size_t node = 0;
        for (unsigned char c : name) {
            auto found = nodes_[node].next.find(c);
            if (found == nodes_[node].next.end()) {
                // The new node's index is taken before any reference into nodes_ is used again,
                // because emplace_back may move the vector's elements.
                nodes_.emplace_back();
                found = nodes_[node].next.emplace(c, nodes_.size() - 1).first;
            }
            node = found->second;
        }
        nodes_[node].target = target;
        nodes_[node].terminal = true;
    }
    /* The names at text[start] that end at a word boundary, longest first. */
    std::vector<std::pair<size_t, Target>> matches(std::string_view text, size_t start) const {
        std::vector<std::pair<size_t, Target>> found_names;
        size_t node = 0;
        // Follows trie edges from text[start] as long as they exist; each terminal node passed on
        // the way is a candidate, so "Total" and "Total Due" can both be found from one start.
        for (size_t i = start; i < text.size(); i++) {
            const auto found = nodes_[node].next.find(static_cast<unsigned char>(text[i]));
            if (found == nodes_[node].next.end()) break;
            node = found->second;
            const size_t end = i + 1;
            // A terminal counts only at a boundary: the end of the text, a non-word byte after it,
            // or a non-word last byte of the name itself. With names "Total" and "Total Due" and
            // text "Total Dues", "Total" (length 5, then a space) is kept, while "Total Due"
            // (length 9, then "s") is dropped.
            if (nodes_[node].terminal && (end == text.size() || !word_byte(text[end]) || !word_byte(text[i])))
                found_names.emplace_back(end - start, nodes_[node].target);
        }
        // Candidates were collected shortest first as the walk went deeper; reversing puts the
        // longest first, which both match() and the occurrence loop in formula() rely on.
        std::reverse(found_names.begin(), found_names.end());
        return found_names;
    }
    /* The longest of them; 0 when none. */
    size_t match(std::string_view text, size_t start, Target *target) const {
        // Takes the first, that is the longest, candidate; *target is left untouched when there is
        // none.
        const auto found = matches(text, start);
        if (found.empty()) return 0;
        *target = found.front().second;
        return found.front().first;
    }

  private:
    // A trie node: next maps a byte to the index of the child in nodes_. Indices rather than
    // pointers stay valid while the vector grows.
    struct Node {
        std::map<unsigned char, size_t> next;
        Target target;
        bool terminal = false;
    };
    // Index 0 is the root and exists from construction, so add() and matches() can start at node 0
    // without a check.
    std::vector<Node> nodes_ = std::vector<Node>(1);
};

/* A place that names a field: its anchor and how a reader calls it. */
struct Place {
    // anchor is the id a "used in" link jumps to; label is the text of that link.
    std::string anchor, label;
    // Ordering and equality in std::set<Place> go by anchor alone, so one place is listed once per
    // field however often it names it. "Used in" links come out in anchor string order, e.g.
    // "cf-2" before "f-1-3" before "r-5", not in page order.
    bool operator<(const Place &o) const { return anchor < o.anchor; }
};

// Builds one HTML page for one design. It holds the name tries used to find field names in
// formulas, plus the uses_ map that the formula-bearing sections fill and tables() reads at the
// end.
class Report {
  public:
    // Only occurrences whose table the index resolves and that have a name enter
    // occurrence_names_. Each maps to its table's index, so a "TO::field" match can then look the
    // field up in that table's own trie.
    Report(const ReportFile &file, const DesignIndex &index) : file_(file), index_(index), d_(index.design()) {
        /* "TO::field" is matched as an occurrence's name, "::" and a name
         * of its table's fields: a trie of every pair would grow with
         * occurrences times fields */
        for (uint32_t i = 0; i < d_.table_occurrence_count; i++) {
            const quarn_table_occurrence_t &o = d_.table_occurrences[i];
            const quarn_table_design_t *t = index_.table_of(o);
            if (t && o.name) occurrence_names_.add(o.name, {t->index, 0});
        }
    }

    // Renders every section and assembles the document. svg is the graph drawing, or text without
    // "<svg" when there is none.
    std::string page(std::string_view svg);

  private:
    /* The formula as HTML with its field names linked; each field it names
     * learns the place. own: the table whose fields it may name bare. */
    std::string formula(std::string_view text, const quarn_table_design_t *own, const Place &place);
    // A null text is rendered as an empty block. The text goes through text_lines and is joined
    // with "\n" before names are linked, inside a <pre> that keeps its line breaks.
    std::string pre(const char *text, const quarn_table_design_t *own, const Place &place) {
        return "<pre>" + formula(joined(text_lines(text ? text : ""), "\n"), own, place) + "</pre>";
    }
    // The trie of one table's field names, built on first request and cached in own_ by table
    // index.
    const NameTrie &own_names(const quarn_table_design_t &table);
    // A field the index does not know is written as plain escaped text, so no link points at an
    // anchor that tables() never writes.
    std::string field_link(int32_t table, int32_t field, const std::string &text) {
        if (!index_.field(table, field)) return html_escaped(text);
        return "<a href=\"#" + field_anchor(table, field) + "\">" + html_escaped(text) + "</a>";
    }
    /* "TO::field" linked to the field, and the field told of the place */
    std::string occurrence_field(int32_t occurrence, int32_t field, const Place *place);
    // Links to the occurrence's row ("to-" plus id) only when the occurrence exists; otherwise
    // writes whatever name occurrence_name gives for the id.
    std::string occurrence_link(int32_t id) {
        if (!index_.occurrence(id)) return html_escaped(index_.occurrence_name(id));
        return "<a href=\"#to-" + id_text(id) + "\">" + html_escaped(index_.occurrence_name(id)) + "</a>";
    }
    // Same rule for tables: the "t-" anchor is linked only for a table the index knows.
    std::string table_link(int32_t table) {
        if (!index_.table(table)) return html_escaped(index_.table_name(table));
        return "<a href=\"#t-" + id_text(table) + "\">" + html_escaped(index_.table_name(table)) + "</a>";
    }
    // Records that a field is named at a place. The set absorbs repeats from the same place.
    void use(int32_t table, int32_t field, const Place &place) { uses_[{table, field}].insert(place); }

    std::string field_options(const quarn_table_design_t &table, const quarn_field_design_t &f);
    // Reads uses_ and options_, so it must run after every other section that names fields.
    std::string tables();
    std::string occurrences();
    std::string relationships();
    std::string data_sources();
    std::string value_lists();
    std::string layouts();
    std::string scripts();
    std::string custom_functions();
    std::string accounts();
    std::string versions();

    // file_ and index_ are references, so the Report must not outlive the objects passed to the
    // constructor; d_ is the index's design.
    const ReportFile &file_;
    const DesignIndex &index_;
    const quarn_design_t &d_;
    NameTrie occurrence_names_;
    // Per-table field-name tries, filled lazily by own_names.
    std::map<int32_t, std::unique_ptr<NameTrie>> own_;
    // For each (table index, field index), the places that name that field; filled while formulas,
    // relationships and value lists are rendered.
    std::map<std::pair<int32_t, int32_t>, std::set<Place>> uses_;
    // Layouts grouped by the table of their occurrence, filled in page() and listed under each
    // table's heading.
    std::map<int32_t, std::vector<const quarn_layout_t *>> table_layouts_;
    // The rendered option list of each field, keyed like uses_, filled by page() before the other
    // sections.
    std::map<std::pair<int32_t, int32_t>, std::string> options_;
};

// Builds the trie the first time a table is asked for. Each field goes in under its design name
// when it has one, otherwise under field.name, and points at its own table and field index.
const NameTrie &Report::own_names(const quarn_table_design_t &table) {
    std::unique_ptr<NameTrie> &trie = own_[table.index];
    if (!trie) {
        trie = std::make_unique<NameTrie>();
        for (uint32_t f = 0; f < table.field_count; f++) {
            const quarn_field_design_t &field = table.fields[f];
            trie->add(field.name ? field.name : field.field.name, {table.index, field.field.index});
        }
    }
    return *trie;
}

// Copies the text as escaped HTML, turning each field name it recognises into a link and recording
// the place. Text literals and comments are skipped over, so names inside them stay plain, but
// they are still written out by flush.
std::string Report::formula(std::string_view text, const quarn_table_design_t *own, const Place &place) {
    const NameTrie *bare = own ? &own_names(*own) : nullptr;
    std::string html;
    // Everything from plain up to a match is written in one piece by flush just before the link,
    // so unmatched text is escaped exactly once.
    size_t plain = 0; /* text from here on is not yet written */
    const auto flush = [&](size_t to) {
        html += html_escaped(text.substr(plain, to - plain));
        plain = to;
    };
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        /* a text literal ("" inside is a quote, \" too), a // or a block comment */
        if (c == '"') {
            for (i++; i < text.size() && text[i] != '"'; i++)
                if (text[i] == '\\') i++;
            i++;
            continue;
        }
        // A line comment runs to the next CR or LF, which stays for the next turn of the loop.
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            while (i < text.size() && text[i] != '\r' && text[i] != '\n') i++;
            continue;
        }
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            const size_t end = text.find("*/", i + 2);
            i = end == std::string_view::npos ? text.size() : end + 2;
            continue;
        }
        // A name may start only at a word boundary, so "Amount" inside "TotalAmount" is never
        // linked. Positions in the middle of a word just advance one byte.
        const bool starts = i == 0 || !word_byte(text[i - 1]) || !word_byte(c);
        if (!starts) {
            i++;
            continue;
        }
        NameTrie::Target target;
        size_t length = 0;
        // Tries each occurrence name found at i, longest first. It needs "::" right after the name
        // and then a field of that occurrence's table. For "Invoices::Total" the occurrence is 8
        // bytes, then 2 for "::" and 5 for the field, so length is 15. The first occurrence name
        // that works wins.
        for (const auto &[name, occurrence] : occurrence_names_.matches(text, i)) {
            if (text.substr(i + name, 2) != "::") continue;
            const quarn_table_design_t *table = index_.table(occurrence.table);
            const size_t field = table ? own_names(*table).match(text, i + name + 2, &target) : 0;
            if (field > 0) {
                length = name + 2 + field;
                break;
            }
        }
        // Bare field names are tried only when an own table is given, which scripts and custom
        // functions do not pass. They are also not tried after "$", which starts a variable, or
        // right after "::", where a failed "TO::field" would otherwise link the field part to the
        // wrong table.
        if (length == 0 && bare && (i == 0 || text[i - 1] != '$') &&
            !(i >= 2 && text.substr(i - 2, 2) == "::")) {
            length = bare->match(text, i, &target);
            /* a name before "::" is an occurrence's, one before "(" a function's */
            size_t after = i + length;
            // A bare match directly followed by "::" is really an occurrence name and is dropped.
            if (length > 0 && text.substr(after, 2) == "::") length = 0;
            while (length > 0 && after < text.size() && (text[after] == ' ' || text[after] == '\t')) after++;
            // After skipping spaces and tabs, a "(" means a function call, so "Sum ( x )" does not
            // link a field named Sum.
            if (length > 0 && after < text.size() && text[after] == '(') length = 0;
        }
        // No name starts here; the byte stays in the pending plain text.
        if (length == 0) {
            i++;
            continue;
        }
        // Writes the pending text, then the link with the name exactly as written, records the
        // use, and moves both i and plain past the name.
        flush(i);
        html += field_link(target.table, target.field, std::string(text.substr(i, length)));
        use(target.table, target.field, place);
        i += length;
        plain = i;
    }
    // i can overshoot the end after an unterminated literal, so it is clamped before the remainder
    // is flushed.
    flush(std::min(i, text.size()));
    return html;
}

// Links and records a use only for a known occurrence of this file's own table (data_source 0)
// whose field exists. Fields of another file's table are shown as text from the index, without a
// link.
std::string Report::occurrence_field(int32_t occurrence, int32_t field, const Place *place) {
    const std::string text = index_.occurrence_field(occurrence, field);
    const quarn_table_occurrence_t *o = index_.occurrence(occurrence);
    if (!o || o->data_source != 0 || !index_.field(o->table, field)) return html_escaped(text);
    if (place) use(o->table, field, *place);
    return field_link(o->table, field, text);
}

// The label is written raw and the content is expected to be HTML already; every label passed in
// this file is a literal.
void item(std::string &html, const char *label, const std::string &content) {
    html += "<dt>";
    html += label;
    html += "</dt><dd>" + content + "</dd>";
}

// Collects a field's options as <dt>/<dd> pairs. Formulas are rendered with the field's own table
// as the bare-name table, and each names this field's row as the place. An empty result makes
// tables() leave out the options row.
std::string Report::field_options(const quarn_table_design_t &table, const quarn_field_design_t &f) {
    const std::string name = f.name ? f.name : f.field.name;
    const Place place{field_anchor(table.index, f.field.index), index_.table_name(table.index) + "::" + name};
    std::string html;
    const std::vector<std::string> auto_enter = auto_enter_words(f);
    if (!auto_enter.empty()) {
        std::string text = html_escaped(joined(auto_enter, ", "));
        // The next serial value is shown only when serial auto-enter is set and a value is stored,
        // with "(on commit)" when it is taken at commit.
        if ((f.auto_enter & QUARN_AUTO_ENTER_SERIAL) && f.serial_next)
            text += "; next value <code>" + html_escaped(f.serial_next) + "</code>" +
                    (f.serial_on_commit ? " (on commit)" : "");
        if ((f.auto_enter & QUARN_AUTO_ENTER_CALCULATION) && (f.auto_enter & QUARN_AUTO_ENTER_REPLACES))
            text += "; replaces an existing value";
        if (f.prohibit_modification) text += "; cannot be modified";
        item(html, "auto-enter", text);
        if ((f.auto_enter & QUARN_AUTO_ENTER_DATA) && f.auto_enter_data)
            item(html, "data", "<pre>" + html_escaped(f.auto_enter_data) + "</pre>");
        if ((f.auto_enter & QUARN_AUTO_ENTER_CALCULATION) && f.auto_enter_formula)
            item(html, "auto-enter calculation", pre(f.auto_enter_formula, &table, place));
    }
    if (f.validation != 0) {
        // validation_words is asked twice, once for the text and once to decide the "; " before
        // the override note. For example, words "not empty" and "unique" with no override give
        // "not empty, unique; the user may not override".
        item(html, "validation",
             html_escaped(joined(index_.validation_words(f), ", ")) +
                 (index_.validation_words(f).empty() ? "" : "; ") +
                 (f.user_may_override ? "the user may override" : "the user may not override"));
        if ((f.validation & QUARN_VALIDATE_CALCULATION) && f.validation_formula)
            item(html, "validation calculation", pre(f.validation_formula, &table, place));
        // A calculated message takes precedence; the fixed message is shown only when there is no
        // message formula.
        if (f.validation & QUARN_VALIDATE_MESSAGE) {
            if (f.message_formula) item(html, "message by calculation", pre(f.message_formula, &table, place));
            else if (f.message) item(html, "message", html_escaped(f.message));
        }
    }
    const std::vector<std::string> storage = storage_words(f);
    if (!storage.empty()) item(html, "storage", html_escaped(joined(storage, ", ")));
    if (f.comment && *f.comment) item(html, "comment", html_escaped(f.comment));
    if (f.summary_operation != 0)
        item(html, "summary",
             html_escaped(summary_word(f.summary_operation)) + " of " +
                 field_link(table.index, f.summary_field, index_.field_name(table.index, f.summary_field)));
    // The summarised field gets this field as a use only when it exists, matching field_link,
    // which links it only then.
    if (f.summary_operation != 0 && index_.field(table.index, f.summary_field)) use(table.index, f.summary_field, place);
    // The calculation and external-storage formulas name fields bare from this table too.
    if (f.formula) item(html, "formula", pre(f.formula, &table, place));
    if (f.storage_formula) item(html, "external storage", pre(f.storage_formula, &table, place));
    return html;
}

// The layout line, the field table and the "used in" links all come from state filled earlier in
// page().
std::string Report::tables() {
    std::string html = "<section id=\"tables\"><h2>Tables</h2>";
    for (uint32_t t = 0; t < d_.table_count; t++) {
        const quarn_table_design_t &table = d_.tables[t];
        // The heading carries the field count, singular for exactly one: "(1 field)", "(4
        // fields)".
        html += "<section class=\"table\" id=\"t-" + id_text(table.index) + "\"><h3>" +
                html_escaped(table.name ? table.name : "") + " <span class=\"muted\">(" +
                id_text(table.field_count) + " field" + (table.field_count == 1 ? "" : "s") + ")</span></h3>";
        const auto layouts = table_layouts_.find(table.index);
        if (layouts != table_layouts_.end()) {
            html += "<p class=\"used\">Layouts: ";
            for (size_t i = 0; i < layouts->second.size(); i++) {
                const quarn_layout_t &l = *layouts->second[i];
                html += (i ? ", " : "") + std::string("<a href=\"#l-") + id_text(l.id) + "\">" +
                        html_escaped(l.name ? l.name : "") + "</a>";
            }
            html += "</p>";
        }
        // A table without fields keeps its heading and layouts but gets no field table.
        if (table.field_count == 0) {
            html += "</section>";
            continue;
        }
        html += "<table class=\"fields\"><thead><tr><th>#</th><th>Field</th><th>Type</th><th>Kind</th>"
                "<th>Global</th><th>Repetitions</th></tr></thead><tbody>";
        for (uint32_t i = 0; i < table.field_count; i++) {
            const quarn_field_design_t &f = table.fields[i];
            // A copy is taken so that appending "used in" does not change options_. The operator[]
            // lookup yields an empty string for a field that has no entry.
            std::string options = options_[{table.index, f.field.index}];
            const auto used = uses_.find({table.index, f.field.index});
            if (used != uses_.end()) {
                std::string links;
                for (const Place &p : used->second)
                    links += (links.empty() ? "" : ", ") + std::string("<a href=\"#") + p.anchor + "\">" +
                             html_escaped(p.label) + "</a>";
                item(options, "used in", "<span class=\"used\">" + links + "</span>");
            }
            // The row id is the field anchor that every field link targets. has-options drops the
            // row's bottom border so the options row below reads as part of it.
            html += "<tr id=\"" + field_anchor(table.index, f.field.index) + "\"" +
                    (options.empty() ? "" : " class=\"has-options\"") + "><td class=\"n\">" +
                    id_text(f.field.index) + "</td><td>" + html_escaped(f.name ? f.name : f.field.name) + "</td><td>" +
                    qexport::type_name(f.field.data_type) + "</td><td>" + qexport::kind_name(f.field.kind) +
                    "</td><td>" + (f.field.global ? "yes" : "no") + "</td><td>" + id_text(f.field.repetitions) +
                    "</td></tr>";
            // The colspan of 6 matches the six header columns, so the option list spans the whole
            // table.
            if (!options.empty())
                html += "<tr class=\"options\"><td colspan=\"6\"><dl class=\"options\">" + options + "</dl></td></tr>";
        }
        html += "</tbody></table></section>";
    }
    return html + "</section>";
}

// One row per occurrence with its colour swatch, its table and its data source.
std::string Report::occurrences() {
    std::string html = "<section id=\"table-occurrences\"><h2>Table occurrences</h2><table><thead><tr><th>Name</th>"
                       "<th>Table</th><th>Data source</th></tr></thead><tbody>";
    for (uint32_t i = 0; i < d_.table_occurrence_count; i++) {
        const quarn_table_occurrence_t &o = d_.table_occurrences[i];
        char colour[8];
        // The colour is "#" plus two hex digits per channel, e.g. 255, 128, 0 gives "#ff8000"; the
        // buffer holds those 7 characters and the terminator.
        snprintf(colour, sizeof colour, "#%02x%02x%02x", o.red, o.green, o.blue);
        html += "<tr id=\"to-" + id_text(o.id) + "\"><td><span class=\"swatch\" style=\"background:" + colour +
                "\"></span>" + html_escaped(o.name ? o.name : "") + "</td><td>";
        // Only an occurrence of this file's own table links to a table section; another file's
        // table is given by number.
        if (o.data_source == 0) html += table_link(o.table);
        else html += "table " + id_text(o.table) + " of that file";
        html += "</td><td>";
        if (o.data_source != 0) {
            const quarn_data_source_t *s = index_.data_source(o.data_source);
            // Uses the data source's name, or "data source N" when it has no name or the index
            // lacks it.
            html += html_escaped(s && s->name ? s->name : "data source " + id_text(o.data_source));
        }
        html += "</td></tr>";
    }
    return html + "</tbody></table></section>";
}

// One list item per relationship, anchored "r-" plus id so that the fields it compares can link
// back to it.
std::string Report::relationships() {
    std::string html = "<section id=\"relationships\"><h2>Relationships</h2><ul>";
    for (uint32_t i = 0; i < d_.relationship_count; i++) {
        const quarn_relationship_t &r = d_.relationships[i];
        const std::string anchor = "r-" + id_text(r.id);
        // The label names both occurrences and becomes the "used in" text for every field compared
        // or sorted on here.
        const Place place{anchor, "relationship " + index_.occurrence_name(r.left) + " – " +
                                      index_.occurrence_name(r.right)};
        html += "<li id=\"" + anchor + "\">";
        // A relationship with neither side set is written from predicates_text, headed by its name
        // when it has one.
        if (r.left == 0 && r.right == 0) {
            if (r.name) html += "<b>" + html_escaped(r.name) + "</b>: ";
            html += html_escaped(index_.predicates_text(r));
        } else {
            // Predicates are joined with AND. Each side goes through occurrence_field, so both
            // compared fields record this relationship as a use.
            for (uint32_t p = 0; p < r.predicate_count; p++) {
                const quarn_predicate_t &pr = r.predicates[p];
                if (p > 0) html += " <b>AND</b> ";
                html += occurrence_field(r.left, pr.left_field, &place) + " " + operator_sign(pr.op) + " " +
                        occurrence_field(r.right, pr.right_field, &place);
            }
            if (r.predicate_count == 0)
                html += occurrence_link(r.left) + " and " + occurrence_link(r.right) + " (no predicate)";
            // Writes a line for the left side and then the right, each only when it has something
            // to say.
            for (const bool left : {true, false}) {
                const uint32_t pair = left ? QUARN_RELATIONSHIP_LEFT_CREATE_DELETE : QUARN_RELATIONSHIP_RIGHT_CREATE_DELETE;
                const quarn_sort_field_t *sort = left ? r.left_sort : r.right_sort;
                const uint32_t count = left ? r.left_sort_count : r.right_sort_count;
                std::vector<std::string> words;
                // pair is a mask of two option bits; both set reads as creates and deletes, a
                // single one as "one of the two".
                if ((r.options & pair) == pair) words.push_back("creates and deletes related records");
                else if (r.options & pair) words.push_back("creates or deletes related records (one of the two)");
                std::string sorted;
                for (uint32_t k = 0; k < count; k++)
                    sorted += (k ? ", " : "") + occurrence_field(sort[k].table_occurrence, sort[k].field, &place);
                // Listed sort fields take precedence; the sorted flag alone gives a bare "sorted".
                if (count > 0) words.push_back("sorted by " + sorted);
                else if (r.options & (left ? QUARN_RELATIONSHIP_LEFT_SORTED : QUARN_RELATIONSHIP_RIGHT_SORTED))
                    words.push_back("sorted");
                if (!words.empty())
                    html += "<div class=\"used\">" + occurrence_link(left ? r.left : r.right) + ": " +
                            joined(words, "; ") + "</div>";
            }
        }
        html += "</li>";
    }
    return html + "</ul></section>";
}

// One row per data source, with its paths stacked one per line by <br>.
std::string Report::data_sources() {
    std::string html = "<section id=\"data-sources\"><h2>Data sources</h2><table><thead><tr><th>Name</th>"
                       "<th>Paths</th></tr></thead><tbody>";
    for (uint32_t i = 0; i < d_.data_source_count; i++) {
        const quarn_data_source_t &s = d_.data_sources[i];
        html += "<tr><td>" + html_escaped(s.name ? s.name : "") + "</td><td>";
        for (uint32_t p = 0; p < s.path_count; p++)
            html += (p ? "<br>" : "") + std::string("<code>") + html_escaped(s.paths[p] ? s.paths[p] : "") + "</code>";
        html += "</td></tr>";
    }
    return html + "</tbody></table></section>";
}

// Value lists built from a field show that field, an optional second one and an optional
// related-from occurrence. Fixed lists show their values one per line in a <pre>, with no newline
// after the last.
std::string Report::value_lists() {
    std::string html = "<section id=\"value-lists\"><h2>Value lists</h2><table><thead><tr><th>Name</th>"
                       "<th>Values</th></tr></thead><tbody>";
    for (uint32_t i = 0; i < d_.value_list_count; i++) {
        const quarn_value_list_t &l = d_.value_lists[i];
        const std::string anchor = "vl-" + id_text(l.id);
        const Place place{anchor, "value list " + index_.value_list_name(l.id)};
        html += "<tr id=\"" + anchor + "\"><td>" + html_escaped(l.name ? l.name : "") + "</td><td>";
        if (l.from_field) {
            html += "from " + occurrence_field(l.field.table_occurrence, l.field.field, &place);
            // A nonzero occurrence on the second field is what marks that a second field is
            // present.
            if (l.second_field.table_occurrence != 0) {
                html += " and " + occurrence_field(l.second_field.table_occurrence, l.second_field.field, &place);
                if (l.second_field_only) html += " (only the second shown, sorted by it)";
            }
            if (l.related_from != 0) html += "; only related values from " + occurrence_link(l.related_from);
        } else {
            html += "<pre>";
            for (uint32_t v = 0; v < l.value_count; v++)
                html += html_escaped(l.values[v] ? l.values[v] : "") + (v + 1 < l.value_count ? "\n" : "");
            html += "</pre>";
        }
        html += "</td></tr>";
    }
    return html + "</tbody></table></section>";
}

// Folders are not nested elements here: each row is indented by its depth. An END never takes the
// depth below 0, so an unmatched END does no harm.
std::string Report::layouts() {
    std::string html = "<section id=\"layouts\"><h2>Layouts</h2><table><thead><tr><th>Name</th>"
                       "<th>Table occurrence</th><th>Table</th></tr></thead><tbody>";
    int depth = 0;
    for (uint32_t i = 0; i < d_.layout_count; i++) {
        const quarn_layout_t &l = d_.layouts[i];
        if (l.folder == QUARN_FOLDER_END) {
            depth = std::max(0, depth - 1);
            continue;
        }
        // The indent is 18px per level plus 8, with the depth capped at 40: depth 2 gives 44px,
        // and any depth from 40 up gives 728px.
        const std::string pad = "padding-left:" + id_text(std::min(depth, 40) * 18 + 8) + "px";
        if (l.folder == QUARN_FOLDER_BEGIN) {
            html += "<tr><td class=\"folder\" colspan=\"3\" style=\"" + pad + "\">▸ " +
                    html_escaped(l.name ? l.name : "") + "</td></tr>";
            depth++;
            continue;
        }
        html += "<tr id=\"l-" + id_text(l.id) + "\"><td style=\"" + pad + "\">" + html_escaped(l.name ? l.name : "") +
                "</td><td>";
        // Layouts with no occurrence, or with one of another file's table, leave the table column
        // empty.
        if (l.table_occurrence != 0) {
            html += occurrence_link(l.table_occurrence);
            html += "</td><td>";
            const quarn_table_occurrence_t *o = index_.occurrence(l.table_occurrence);
            if (o && o->data_source == 0) html += table_link(o->table);
        } else {
            html += "</td><td>";
        }
        html += "</td></tr>";
    }
    return html + "</tbody></table></section>";
}

// Script folders become nested divs. An END closes one only if one is open, and folders still open
// at the end are closed after the loop, so the div tags always balance.
std::string Report::scripts() {
    std::string html = "<section id=\"scripts\"><h2>Scripts</h2>";
    int depth = 0;
    for (uint32_t i = 0; i < d_.script_count; i++) {
        const quarn_script_t &s = d_.scripts[i];
        if (s.folder == QUARN_FOLDER_END) {
            if (depth > 0) {
                html += "</div>";
                depth--;
            }
            continue;
        }
        if (s.folder == QUARN_FOLDER_BEGIN) {
            html += "<div class=\"folder\">▸ " + html_escaped(s.name ? s.name : "") + "</div><div class=\"indent\">";
            depth++;
            continue;
        }
        const std::string anchor = "s-" + id_text(s.id);
        // A script named "-" with no steps is drawn as a rule rather than a script, still under
        // its anchor.
        if (s.name && std::string_view(s.name) == "-" && s.step_count == 0) {
            html += "<hr id=\"" + anchor + "\" class=\"separator\">"; /* a separator line of the list */
            continue;
        }
        const Place place{anchor, "script " + std::string(s.name ? s.name : "")};
        html += "<div class=\"script\" id=\"" + anchor + "\"><h3>" + html_escaped(s.name ? s.name : "") +
                (s.hidden ? " <span class=\"muted\">(hidden)</span>" : "") + "</h3>";
        if (s.step_count > 0) {
            html += "<div class=\"steps\">";
            // script_lines gives, per step, its indent level and its text; it is indexed in step
            // with s.steps, and each level indents 2em.
            const auto lines = script_lines(s);
            for (uint32_t k = 0; k < s.step_count; k++) {
                const quarn_script_step_t &step = s.steps[k];
                // Comment steps are written as plain text, without any attempt to find field
                // names.
                const bool comment = step.comment || step.code == kStepComment;
                html += std::string("<div class=\"step") + (step.enabled ? "" : " disabled") +
                        (comment ? " comment" : "") + "\" style=\"padding-left:" + id_text(lines[k].first * 2) +
                        "em\">";
                /* a disabled step's "// " is no comment of its calculations */
                const std::string &line = lines[k].second;
                // Without this split, formula() would take the leading "//" of a disabled step for
                // a comment and skip the whole line unlinked.
                const size_t mark = step.enabled ? 0 : 3;
                html += comment ? html_escaped(line)
                                : html_escaped(line.substr(0, mark)) + formula(line.substr(mark), nullptr, place);
                html += "</div>";
            }
            html += "</div>";
        }
        html += "</div>";
    }
    for (; depth > 0; depth--) html += "</div>";
    return html + "</section>";
}

std::string Report::custom_functions() {
    std::string html = "<section id=\"custom-functions\"><h2>Custom functions</h2>";
    for (uint32_t i = 0; i < d_.custom_function_count; i++) {
        const quarn_custom_function_t &f = d_.custom_functions[i];
        // Folder begin and end entries are skipped and not drawn, so custom functions are listed
        // flat.
        if (f.folder != QUARN_FOLDER_NONE) continue;
        const std::string anchor = "cf-" + id_text(f.id);
        std::string parameters;
        // A space is added after each ";" between parameters, e.g. "a;b" becomes "a; b".
        for (const char *c = f.parameters ? f.parameters : ""; *c; c++) {
            parameters += *c;
            if (*c == ';') parameters += ' ';
        }
        const Place place{anchor, "custom function " + std::string(f.name ? f.name : "")};
        html += "<div id=\"" + anchor + "\"><h3><code>" + html_escaped(f.name ? f.name : "") + "(" +
                html_escaped(parameters) + ")</code></h3>" + pre(f.formula, nullptr, place) + "</div>";
    }
    return html + "</section>";
}

// The account table appears only when there are accounts. The lists of privilege sets and extended
// privileges each appear only when non-empty.
std::string Report::accounts() {
    std::string html = "<section id=\"accounts\"><h2>Accounts and privileges</h2>";
    if (d_.account_count > 0) {
        html += "<table><thead><tr><th>Account</th><th>Privilege set</th></tr></thead><tbody>";
        for (uint32_t i = 0; i < d_.account_count; i++) {
            const quarn_account_t &a = d_.accounts[i];
            const quarn_named_object_t *set = index_.privilege_set(a.privilege_set);
            html += "<tr><td>" + html_escaped(a.name ? a.name : "") + "</td><td>" +
                    html_escaped(set && set->name ? set->name
                                 : a.privilege_set != 0 ? "privilege set " + id_text(a.privilege_set)
                                                        : "") +
                    "</td></tr>";
        }
        html += "</tbody></table>";
    }
    const auto names = [&](const char *what, const quarn_named_object_t *objects, uint32_t count) {
        if (count == 0) return;
        html += std::string("<h3>") + what + "</h3><ul>";
        for (uint32_t i = 0; i < count; i++) html += "<li>" + html_escaped(objects[i].name ? objects[i].name : "") + "</li>";
        html += "</ul>";
    };
    names("Privilege sets", d_.privilege_sets, d_.privilege_set_count);
    names("Extended privileges", d_.extended_privileges, d_.extended_privilege_count);
    return html + "</section>";
}

// Two ordered lists, each left out when it is empty.
std::string Report::versions() {
    std::string html = "<section id=\"versions\"><h2>Versions</h2>";
    const auto list = [&](const char *what, const char *const *items, uint32_t count) {
        if (count == 0) return;
        html += std::string("<h3>") + what + "</h3><ol>";
        for (uint32_t i = 0; i < count; i++) html += "<li>" + html_escaped(items[i] ? items[i] : "") + "</li>";
        html += "</ol>";
    };
    list("Programs that saved the file", d_.versions, d_.version_count);
    list("Operating systems", d_.os_versions, d_.os_version_count);
    return html + "</section>";
}

// Fields' option lists are rendered first, then every other section as it is pushed into parts,
// and tables() last. That order puts every recorded use in uses_ before the tables list them.
std::string Report::page(std::string_view svg) {
    /* first everything that names fields, so that the tables can list
     * where each is used */
    for (uint32_t t = 0; t < d_.table_count; t++)
        for (uint32_t f = 0; f < d_.tables[t].field_count; f++)
            options_[{d_.tables[t].index, d_.tables[t].fields[f].field.index}] =
                field_options(d_.tables[t], d_.tables[t].fields[f]);
    for (uint32_t i = 0; i < d_.layout_count; i++) {
        const quarn_layout_t &l = d_.layouts[i];
        /* a separator line ("-") is no layout of the table's */
        const bool separator = l.name && std::string_view(l.name) == "-";
        // Only real layouts count toward a table's layouts: folder entries and "-" separators do
        // not. Layouts of another file's table are not listed under any table.
        const quarn_table_occurrence_t *o =
            l.folder == QUARN_FOLDER_NONE && !separator ? index_.occurrence(l.table_occurrence) : nullptr;
        if (o && o->data_source == 0) table_layouts_[o->table].push_back(&l);
    }
    struct Part {
        const char *anchor, *title;
        bool present;
        std::string html;
    };
    std::vector<Part> parts;
    // Everything before "<svg", such as an XML prolog or doctype, is cut off so the drawing can
    // sit inline in the page. Text without "<svg" leaves the graph section out.
    const size_t graph_start = svg.find("<svg");
    const bool graph = graph_start != std::string_view::npos;
    parts.push_back({"graph", "Relationship graph", graph,
                     graph ? "<section id=\"graph\"><h2>Relationship graph</h2>" +
                                 std::string(svg.substr(graph_start)) + "</section>"
                           : ""});
    // The tables part is pushed with empty HTML only to hold its place in the contents and page
    // order; it is filled at index 1 below, an index that must follow if the order of pushes
    // changes.
    parts.push_back({"tables", "Tables", d_.table_count > 0, ""});
    parts.push_back({"relationships", "Relationships", d_.relationship_count > 0, relationships()});
    parts.push_back({"table-occurrences", "Table occurrences", d_.table_occurrence_count > 0, occurrences()});
    parts.push_back({"data-sources", "Data sources", d_.data_source_count > 0, data_sources()});
    parts.push_back({"value-lists", "Value lists", d_.value_list_count > 0, value_lists()});
    parts.push_back({"layouts", "Layouts", d_.layout_count > 0, layouts()});
    parts.push_back({"scripts", "Scripts", d_.script_count > 0, scripts()});
    parts.push_back({"custom-functions", "Custom functions", d_.custom_function_count > 0, custom_functions()});
    parts.push_back({"accounts", "Accounts and privileges",
                     d_.account_count + d_.privilege_set_count + d_.extended_privilege_count > 0, accounts()});
    parts.push_back({"versions", "Versions", d_.version_count + d_.os_version_count > 0, versions()});
    // Runs after every other section, so the "used in" lists are complete.
    parts[1].html = tables();

    // The page is titled with the file's name, or its path when the name is empty.
    const std::string title = file_.name.empty() ? file_.path : file_.name;
    std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
                       html_escaped(title) + " — design</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
    html += "<header><h1>" + html_escaped(title) + "</h1><p class=\"facts\">" + html_escaped(file_.path) + " · " +
            (file_.info.generation ? "generation " + id_text(file_.info.generation) : std::string("before generation 7")) +
            " · " + id_text(static_cast<long long>(file_.info.size)) + " bytes</p></header>\n";
    html += "<nav class=\"toc\"><h2>Contents</h2><ol>";
    // The contents list only the sections that have something; Tables gets a nested list with a
    // link to each table.
    for (const Part &part : parts) {
        if (!part.present) continue;
        html += "<li><a href=\"#" + std::string(part.anchor) + "\">" + part.title + "</a>";
        if (std::string(part.anchor) == "tables") {
            html += "<ol>";
            for (uint32_t t = 0; t < d_.table_count; t++)
                html += "<li>" + table_link(d_.tables[t].index) + "</li>";
            html += "</ol>";
        }
        html += "</li>";
    }
    html += "</ol></nav>\n";
    // Sections follow the order of parts, the same order as the contents.
    for (const Part &part : parts)
        if (part.present) html += part.html + "\n";
    return html + "</body>\n</html>\n";
}

} // namespace

// Escapes the five characters that are special in HTML text and attributes, and keeps tab, LF and
// CR. Every other control byte and DEL becomes U+FFFD, written as its UTF-8 bytes EF BF BD. Bytes
// from 0x80 upward pass unchanged, so UTF-8 text survives.
std::string html_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '\t': case '\n': case '\r': out += c; break;
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default:
            /* a control character has no place in an HTML text */
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) out += "\xEF\xBF\xBD";
            else out += c;
        }
    }
    return out;
}

// Each call builds a fresh Report, so tries, uses and options never carry over from one page to
// the next.
std::string design_html(const ReportFile &file, const DesignIndex &index, std::string_view graph_svg) {
    Report report(file, index);
    return report.page(graph_svg);
}

} // namespace qdesign
