/*
 * design_sql.cpp: the design's constraints decided from its options and
 * the stored values, and written as SQLite's and PostgreSQL's SQL.
 *
 * FileMaker checks a validation when a value is entered, and a user may
 * have overridden it or the field may have got its validation after its
 * values; SQL refuses a table whose rows break a constraint. So a
 * constraint is only written when every stored value keeps it. Likewise a
 * relationship is a join FileMaker makes when asked, not an integrity
 * rule: it becomes a FOREIGN KEY only where SQL's meaning fits (fields
 * compared by "=", the parent's values unique and present, every child
 * value found among them).
 */
#include "design_sql.h"

#include "format_sqlite.h"
#include "source.h"
#include "sql_text.h"

#include <algorithm>
#include <set>
#include <tuple>

namespace qdesign {

using qexport::Cell;
using qexport::CellType;
using qexport::FieldPlan;
using qexport::Record;
using qexport::TablePlan;

namespace {

/* FNV-1a over the bytes, then a final mix so that near values spread. */
uint64_t hash_bytes(uint64_t hash, std::string_view bytes) {
    // One FNV-1a step per byte: xor in the byte, then multiply by the 64-bit FNV prime. The caller
    // supplies the starting hash, so several values can be chained into one.
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// Rounds of xor-shift and multiply, so that a change in one input bit changes many output bits
// before the hashes are sorted and compared.
uint64_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

/* The value a cell puts into its column; empty when it holds none. */
bool cell_value(const Cell &cell, std::string_view *value) {
    // A null cell holds no value. A container stands as its key's bytes, at most
    // QUARN_CONTAINER_KEY_MAX of them. Any other cell stands as its text, or as its file path when
    // the text is empty; when both are empty there is no value, and the record counts as empty for
    // the key.
    switch (cell.type) {
    case CellType::null: return false;
    case CellType::container:
        *value = std::string_view(reinterpret_cast<const char *>(cell.container.key.bytes),
                                  std::min<uint32_t>(cell.container.key.size, QUARN_CONTAINER_KEY_MAX));
        return true;
    default:
        /* a text written to a file stands as its path */
        *value = cell.text.empty() ? std::string_view(cell.file) : std::string_view(cell.text);
        return !value->empty();
    }
}

// A field counts as repeating when it declares more than one repetition, or when the data uses
// more than one.
bool repeating(const FieldPlan &field) { return field.field.repetitions > 1 || field.used_repetitions > 1; }

/* The plan position of each field index. */
std::map<int32_t, size_t> positions(const TablePlan &plan) {
    std::map<int32_t, size_t> out;
    // emplace keeps the first position if a field index appears twice in a plan.
    for (size_t f = 0; f < plan.fields.size(); f++) out.emplace(plan.fields[f].field.index, f);
    return out;
}

/* The plan positions of a relationship side's fields; false when one is
 * not in the plan. */
bool side_fields(const quarn_relationship_t &r, bool left, const std::map<int32_t, size_t> &at,
                 std::vector<size_t> *fields) {
    // The result is cleared first. On the first predicate field that is not in the plan the
    // function returns false, leaving a partial list the caller must not use.
    fields->clear();
    for (uint32_t p = 0; p < r.predicate_count; p++) {
        const auto found = at.find(left ? r.predicates[p].left_field : r.predicates[p].right_field);
        if (found == at.end()) return false;
        fields->push_back(found->second);
    }
    return true;
}

bool all_equal(const quarn_relationship_t &r) {
    // Zero predicates give false, so a relationship with no predicate is never treated as an
    // equality join.
    if (r.predicate_count == 0) return false;
    for (uint32_t p = 0; p < r.predicate_count; p++)
        if (r.predicates[p].op != QUARN_OPERATOR_EQUAL) return false;
    return true;
}

/* A relationship between two occurrences of this file's tables: the two
 * tables; null when either is not. */
std::pair<const quarn_table_design_t *, const quarn_table_design_t *> local_tables(const DesignIndex &index,
                                                                                   const quarn_relationship_t &r) {
    // A side is null when its occurrence is unknown, or when table_of finds no table of this file
    // for it.
    const quarn_table_occurrence_t *left = index.occurrence(r.left), *right = index.occurrence(r.right);
    return {left ? index.table_of(*left) : nullptr, right ? index.table_of(*right) : nullptr};
}

// Control characters become spaces, so a quoted name can sit safely inside an SQL "--" comment
// line.
std::string quoted_name(const std::string &name) { return "\"" + comment_line(name) + "\""; }

// For example plural(1, "record", "records") gives "1 record", and plural(3, "record", "records")
// gives "3 records".
std::string plural(uint64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

/* A serial number's next value as a sequence's start: digits only, from 1,
 * within bigint. */
bool sequence_value(const char *next, bool text_column, std::string *start) {
    // Accepts 1 to 18 digits only, so the start always fits a bigint; 19 digits could pass its
    // limit.
    std::string digits = next ? next : "";
    if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    /* a text column keeps its leading zeros, which nextval would drop */
    if (text_column && digits.size() > 1 && digits[0] == '0') return false;
    // For an all-zero text, find_first_not_of gives npos, so the min erases every digit and the
    // test below refuses it. For example "00042" in a number column gives "42".
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    if (digits.empty()) return false;
    *start = digits;
    return true;
}

// Joins the field's comment, its calculation, any auto-enter calculation and any validation
// calculation with newlines. Each is added only when its text is non-empty (and its option bit is
// set), so a field with none gives "".
std::string field_comment(const quarn_field_design_t &field) {
    std::vector<std::string> parts;
    if (field.comment && *field.comment) parts.push_back(field.comment);
    if (field.formula && *field.formula) parts.push_back(std::string("Calculation: ") + field.formula);
    if ((field.auto_enter & QUARN_AUTO_ENTER_CALCULATION) && field.auto_enter_formula && *field.auto_enter_formula)
        parts.push_back(std::string("Auto-enter calculation") +
                        ((field.auto_enter & QUARN_AUTO_ENTER_REPLACES) ? " (replaces existing value)" : "") + ": " +
                        field.auto_enter_formula);
    if ((field.validation & QUARN_VALIDATE_CALCULATION) && field.validation_formula && *field.validation_formula)
        parts.push_back(std::string("Validation calculation: ") + field.validation_formula);
    std::string text;
    for (const std::string &part : parts) text += (text.empty() ? "" : "\n") + part;
    return text;
}

/* Lines of a text, each an SQL comment line ("-- " before it). */
void comment_lines(std::vector<std::string> *lines, const std::string &head, const std::string &text) {
    size_t start = 0;
    bool first = true;
    while (start <= text.size()) {
        const size_t end = std::min(text.find('\n', start), text.size());
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines->push_back(first ? head + comment_line(line) : "--     " + comment_line(line));
        first = false;
        start = end + 1;
    }
}

} // namespace

// Control characters and DEL become spaces, so a design text cannot end an SQL "--" comment early
// and turn the rest into code.
std::string comment_line(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return out;
}

/* ------------------------------------------------------------------ */
/* The values                                                          */
/* ------------------------------------------------------------------ */

bool DataCheck::hash_values(const Record &record, const std::vector<size_t> &fields, uint64_t *hash,
                            uint64_t *bytes) {
    // Only the first repetition of each field is read. A field beyond the record, with no cells,
    // or with no value in its first cell fails the whole key, and the record is then counted as
    // empty.
    uint64_t h = 0xcbf29ce484222325ull, total = 0;
    for (size_t f : fields) {
        if (f >= record.fields.size() || record.fields[f].empty()) return false;
        std::string_view value;
        if (!cell_value(record.fields[f].front(), &value)) return false;
        /* the length first, so that ("ab", "c") and ("a", "bc") differ */
        const uint64_t size = value.size();
        // The length goes in as its eight raw bytes, before the value, so the field boundaries are
        // part of the hash.
        h = hash_bytes(h, std::string_view(reinterpret_cast<const char *>(&size), sizeof size));
        h = hash_bytes(h, value);
        // total is the byte sum of all the key's fields. The caller compares it, as longest, with
        // kLongestUniqueBytes.
        total += size;
    }
    *hash = mix(h);
    if (bytes) *bytes = total;
    return true;
}

// Builds the keys to gather for one table. Each non-global, non-repeating normal field validated
// unique gets a hashed key, and one validated only not-empty gets a count-only key. Each all-"="
// relationship gets a hashed key for the fields of every side that lies in this table.
std::vector<DataCheck::Key> DataCheck::wanted(const TablePlan &plan) const {
    std::vector<Key> keys;
    const auto add = [&](std::vector<size_t> fields, bool hashed) {
        // A field list already asked for is kept once; it becomes hashed if any asker needs
        // hashes.
        for (Key &key : keys)
            if (key.fields == fields) {
                key.hashed = key.hashed || hashed;
                return;
            }
        Key key;
        key.fields = std::move(fields);
        key.hashed = hashed;
        keys.push_back(std::move(key));
    };
    for (size_t f = 0; f < plan.fields.size(); f++) {
        const FieldPlan &field = plan.fields[f];
        const quarn_field_design_t *design = index_.field(plan.table.index, field.field.index);
        if (!design || field.field.global || repeating(field) || field.field.kind != QUARN_KIND_NORMAL) continue;
        // Unique comes first, so a field validated both ways gets one hashed key, whose empty
        // count also decides NOT NULL.
        if (design->validation & QUARN_VALIDATE_UNIQUE) add({f}, true);
        else if (design->validation & QUARN_VALIDATE_NOT_EMPTY) add({f}, false);
    }
    const std::map<int32_t, size_t> at = positions(plan);
    const quarn_design_t &design = index_.design();
    for (uint32_t i = 0; i < design.relationship_count; i++) {
        const quarn_relationship_t &r = design.relationships[i];
        if (!all_equal(r)) continue;
        const auto [left, right] = local_tables(index_, r);
        std::vector<size_t> fields;
        // A relationship from a table to itself adds keys for both of its sides.
        if (left && left->index == plan.table.index && side_fields(r, true, at, &fields)) add(fields, true);
        if (right && right->index == plan.table.index && side_fields(r, false, at, &fields)) add(fields, true);
    }
    return keys;
}

// A table with no keys is never read at all in check_data.
bool DataCheck::wants(const TablePlan &plan) const { return !wanted(plan).empty(); }

// Must be called before the table's records. It replaces any keys gathered earlier for that table,
// and current_ tells record() where to count.
void DataCheck::begin_table(const TablePlan &plan) {
    current_ = plan.table.index;
    tables_[current_] = wanted(plan);
}

// Records that arrive without a begin_table for their table are ignored. Each key counts every
// record: an empty key adds to empty, and a filled one stores its hash only when hashes were asked
// for.
void DataCheck::record(const Record &record) {
    const auto found = tables_.find(current_);
    if (found == tables_.end()) return;
    for (Key &key : found->second) {
        key.records++;
        uint64_t hash = 0, bytes = 0;
        if (!hash_values(record, key.fields, &hash, &bytes)) key.empty++;
        else if (key.hashed) {
            key.hashes.push_back(hash);
            key.longest = std::max(key.longest, bytes);
        }
    }
}

// Sorting lets std::unique drop equal hashes. repeats is the number dropped; for example hashes
// {5, 5, 5, 7} leave {5, 7} and repeats 2. The sorted list is what decide_rules later searches
// with binary_search.
void DataCheck::end_table() {
    const auto found = tables_.find(current_);
    if (found != tables_.end())
        for (Key &key : found->second) {
            std::sort(key.hashes.begin(), key.hashes.end());
            const auto end = std::unique(key.hashes.begin(), key.hashes.end());
            key.repeats = static_cast<uint64_t>(key.hashes.end() - end);
            key.hashes.erase(end, key.hashes.end());
            key.hashes.shrink_to_fit();
        }
    current_ = -1;
}

// The field list must match exactly, in the same order, as wanted() built it; no match gives
// nullptr.
const DataCheck::Key *DataCheck::key(int32_t table, const std::vector<size_t> &fields) const {
    const auto found = tables_.find(table);
    if (found == tables_.end()) return nullptr;
    for (const Key &key : found->second)
        if (key.fields == fields) return &key;
    return nullptr;
}

namespace {

/* A format that hands the records to a DataCheck and writes nothing. */
class CheckFormat : public qexport::Format {
  public:
    // Every step hands the records on and returns true, so the only way for the export to fail is
    // in reading the source.
    explicit CheckFormat(DataCheck &check) : check_(check) {}
    bool begin_table(const TablePlan &plan, qexport::Failure *) override {
        check_.begin_table(plan);
        return true;
    }
    bool write_record(const Record &record, qexport::Failure *) override {
        check_.record(record);
        return true;
    }
    bool end_table(qexport::Failure *) override {
        check_.end_table();
        return true;
    }
    bool finish(qexport::Failure *) override { return true; }
    void abandon() override {}

  private:
    DataCheck &check_;
};

} // namespace

// Reads only the tables for which check wants keys, through CheckFormat, with warnings silenced.
// It stops and returns false at the first export that fails.
bool check_data(qexport::Source &source, const std::vector<TablePlan> &plans, DataCheck &check,
                qexport::Failure *failure) {
    CheckFormat format(check);
    qexport::Reporter reporter;
    reporter.warn = [](const std::string &) {}; /* the values' warnings are export's */
    for (const TablePlan &plan : plans)
        if (check.wants(plan) && !source.export_table(plan, format, nullptr, reporter, failure)) return false;
    return true;
}

/* ------------------------------------------------------------------ */
/* The decisions                                                       */
/* ------------------------------------------------------------------ */

Rules decide_rules(const DesignIndex &index, const std::vector<TablePlan> &plans, const DataCheck &check,
                   SqlDialect dialect) {
    Rules rules;
    rules.tables.resize(plans.size());
    // Maps each table index to its plan position; emplace keeps the first plan if a table appears
    // twice.
    std::map<int32_t, size_t> plan_of; /* table index -> plan position */
    for (size_t t = 0; t < plans.size(); t++) plan_of.emplace(plans[t].table.index, t);

    for (size_t t = 0; t < plans.size(); t++) {
        const TablePlan &plan = plans[t];
        TableRules &table = rules.tables[t];
        table.fields.resize(plan.fields.size());
        for (size_t f = 0; f < plan.fields.size(); f++) {
            const FieldPlan &field = plan.fields[f];
            FieldRule &rule = table.fields[f];
            const quarn_field_design_t *design = index.field(plan.table.index, field.field.index);
            // A field with no design keeps a default FieldRule, which means no constraint, no
            // comment and no note.
            if (!design) continue;
            const std::string name = quoted_name(field.name);
            rule.comment = field_comment(*design);
            const uint32_t asked = design->validation & (QUARN_VALIDATE_NOT_EMPTY | QUARN_VALIDATE_UNIQUE);
            const bool normal = field.field.kind == QUARN_KIND_NORMAL;
            if (asked && normal) {
                // asked holds only these two bits, so the three cases cover every nonzero value.
                const char *what = asked == QUARN_VALIDATE_NOT_EMPTY ? "NOT NULL"
                                   : asked == QUARN_VALIDATE_UNIQUE  ? "UNIQUE"
                                                                     : "NOT NULL and UNIQUE";
                // The key exists only when check read this table; wanted() made it for this single
                // field under the same tests as here.
                const DataCheck::Key *key = check.key(plan.table.index, {f});
                if (field.field.global)
                    rule.notes.push_back(name + ": validated, but a global field holds one value for all records: " +
                                         what + " left out");
                else if (repeating(field))
                    rule.notes.push_back(name + ": validated, but a repeating field: " + what + " left out");
                else if (!key)
                    rule.notes.push_back(name + ": validated, but its values were not read: " + what + " left out");
                else {
                    if (asked & QUARN_VALIDATE_NOT_EMPTY) {
                        // NOT NULL is written only when no record lacks a value.
                        if (key->empty == 0) rule.not_null = true;
                        else
                            rule.notes.push_back(name + ": validated not empty, but " +
                                                 plural(key->empty, "record has", "records have") +
                                                 " no value: NOT NULL left out");
                    }
                    if (asked & QUARN_VALIDATE_UNIQUE) {
                        // The first failing test gives the note, in this order: a container field,
                        // then a value too long for an index, then repeated values. UNIQUE is set
                        // only when all three pass.
                        if (field.type == CellType::container)
                            rule.notes.push_back(name + ": validated unique, but a container field: UNIQUE left out");
                        else if (key->longest > kLongestUniqueBytes)
                            rule.notes.push_back(name + ": validated unique, but a stored value is " +
                                                 std::to_string(key->longest) +
                                                 " bytes long, too long for an index: UNIQUE left out");
                        else if (key->repeats == 0) rule.unique = true;
                        else
                            rule.notes.push_back(name + ": validated unique, but " +
                                                 plural(key->repeats, "stored value repeats", "stored values repeat") +
                                                 ": UNIQUE left out");
                    }
                }
            }
            // A serial number needs both the option bit and a next value.
            if ((design->auto_enter & QUARN_AUTO_ENTER_SERIAL) && design->serial_next) {
                const std::string next = design->serial_next;
                const bool text = field.type != CellType::number;
                // SQLite gets only a note with the next value; no sequence is made for it.
                if (dialect == SqlDialect::sqlite)
                    rule.notes.push_back(name + ": serial number, next value " + comment_line(next));
                else if (field.field.global || repeating(field) ||
                         (field.type != CellType::number && field.type != CellType::text) ||
                         !sequence_value(design->serial_next, text, &rule.sequence_start))
                    rule.notes.push_back(name + ": serial number, next value " + comment_line(next) +
                                         ": no sequence (not a plain number)");
                else
                    rule.sequence_text = text;
            }
        }
    }

    /* the relationships, each at most once as a FOREIGN KEY */
    std::set<std::tuple<size_t, std::vector<size_t>, size_t, std::vector<size_t>>> made;
    const quarn_design_t &design = index.design();
    for (uint32_t i = 0; i < design.relationship_count; i++) {
        const quarn_relationship_t &r = design.relationships[i];
        // The text that names the relationship in its notes: the predicates, or "A with B" when
        // there are none.
        std::string text = r.predicate_count ? index.predicates_text(r)
                                             : index.occurrence_name(r.left) + " with " + index.occurrence_name(r.right);
        // An early relationship is named again from the first table's field names, with "field N"
        // for the other file's side; for example "Main::id = Other::field 3".
        if (r.left == 0 && r.data_source != 0 && design.table_count > 0) {
            /* an early file's relationship: from its one table to a field
             * of another file, whose names are not here */
            const quarn_data_source_t *source = index.data_source(r.data_source);
            const std::string other = source && source->name ? source->name
                                                             : "data source " + std::to_string(r.data_source);
            text.clear();
            for (uint32_t p = 0; p < r.predicate_count; p++)
                text += (p ? " AND " : "") + index.table_name(design.tables[0].index) +
                        "::" + index.field_name(design.tables[0].index, r.predicates[p].left_field) + " " +
                        operator_sign(r.predicates[p].op) + " " + other + "::field " +
                        std::to_string(r.predicates[p].right_field);
        }
        // Captures text by reference, so the rebuilt early text is what each note uses.
        const auto note = [&](const std::string &why) {
            rules.relationship_notes.push_back(comment_line(text) + ": " + why + ": no FOREIGN KEY");
        };
        const auto [left, right] = local_tables(index, r);
        // The checks run in order, and only the first reason that fails is noted for a
        // relationship.
        if (r.predicate_count == 0) {
            note("no predicate");
            continue;
        }
        if (!left || !right) {
            note("a side is not a table of this file");
            continue;
        }
        if (!all_equal(r)) {
            note("compares by other than =");
            continue;
        }
        const auto lp = plan_of.find(left->index), rp = plan_of.find(right->index);
        if (lp == plan_of.end() || rp == plan_of.end()) {
            note("a side's table is not in the output");
            continue;
        }
        std::vector<size_t> lf, rf;
        // Finds each predicate field's plan position in its own side's plan; the two lists line up
        // pair by pair.
        if (!side_fields(r, true, positions(plans[lp->second]), &lf) ||
            !side_fields(r, false, positions(plans[rp->second]), &rf)) {
            note("a field is not in the output");
            continue;
        }
        std::string unfit;
        // Each pair of fields is checked, and the loop stops at the first reason the pair cannot
        // be a SQL key.
        for (size_t p = 0; p < lf.size() && unfit.empty(); p++) {
            const FieldPlan &a = plans[lp->second].fields[lf[p]], &b = plans[rp->second].fields[rf[p]];
            if (repeating(a) || repeating(b)) unfit = "a repeating field";
            else if (a.field.global || b.field.global) unfit = "a global field";
            else if (a.type == CellType::container || b.type == CellType::container) unfit = "a container field";
            else if (a.type != b.type) unfit = "fields of different types";
        }
        // A relationship whose two sides are the same fields of the same plan would make a key
        // that refers to itself.
        if (unfit.empty() && lp->second == rp->second && lf == rf) unfit = "it joins fields to themselves";
        if (!unfit.empty()) {
            note(unfit);
            continue;
        }
        // Both keys exist only if wanted() gathered hashes for both sides' field lists.
        const DataCheck::Key *lk = check.key(left->index, lf), *rk = check.key(right->index, rf);
        if (!lk || !rk) {
            note("the values were not read");
            continue;
        }
        /* the right side is the parent: its values must identify one
         * record each */
        if (rk->empty > 0) {
            note(plural(rk->empty, "record", "records") + " of " + plans[rp->second].table.name +
                 (rk->empty == 1 ? " has" : " have") + " no value on the right side");
            continue;
        }
        if (rk->repeats > 0) {
            note("the right side's values repeat (" + plural(rk->repeats, "time", "times") + ")");
            continue;
        }
        if (rk->longest > kLongestUniqueBytes) {
            note("a value of the right side is too long for an index");
            continue;
        }
        const size_t child = lp->second, parent = rp->second;
        const std::vector<size_t> &child_fields = lf, &parent_fields = rf;
        const DataCheck::Key *ck = lk, *pk = rk;
        uint64_t missing = 0;
        // Counts the distinct child hashes missing among the parent's. Child records with no value
        // are in empty, not in the hashes, and SQL lets a NULL key pass.
        for (uint64_t hash : ck->hashes)
            if (!std::binary_search(pk->hashes.begin(), pk->hashes.end(), hash)) missing++;
        if (missing > 0) {
            note(plural(missing, "value", "values") + " of " + plans[child].table.name + " match no record of " +
                 plans[parent].table.name);
            continue;
        }
        // A pair already made skips the UNIQUE set and the key below.
        if (!made.insert({child, child_fields, parent, parent_fields}).second) continue;
        TableRules &parent_rules = rules.tables[parent];
        // SQL needs the referenced columns to be unique. A set is added unless it is a single
        // field already UNIQUE, or the same set is already listed.
        const bool unique_already = parent_fields.size() == 1 && parent_rules.fields[parent_fields[0]].unique;
        if (!unique_already &&
            std::find(parent_rules.unique_sets.begin(), parent_rules.unique_sets.end(), parent_fields) ==
                parent_rules.unique_sets.end())
            parent_rules.unique_sets.push_back(parent_fields);
        // The key is stored with the child table, naming the parent's plan position, and carries
        // its relationship text for a comment.
        rules.tables[child].keys.push_back({parent, child_fields, parent_fields, comment_line(text)});
    }
    return rules;
}

/* ------------------------------------------------------------------ */
/* SQLite                                                              */
/* ------------------------------------------------------------------ */

bool sqlite_schema_text(const DesignIndex &, const std::vector<TablePlan> &plans, const Rules &rules,
                        std::string *text, qexport::Failure *failure) {
    using converter::quoted_identifier;
    const std::vector<std::string> names = qexport::sqlite_table_names(plans);
    /* the columns first: a FOREIGN KEY names its parent's */
    std::vector<std::vector<qexport::FlatColumn>> columns(plans.size());
    std::vector<std::vector<std::string>> column_names(plans.size());
    std::vector<std::string> statements(plans.size());
    for (size_t t = 0; t < plans.size(); t++) {
        std::vector<std::string> overflowed;
        // The first pass only learns every table's columns and their names, because a FOREIGN KEY
        // may name the columns of a table that comes later.
        if (!qexport::sqlite_create_table(plans[t], names[t], &statements[t], &columns[t], &column_names[t],
                                          &overflowed, failure))
            return false;
    }
    /* the column of each field's first repetition */
    const auto field_column = [&](size_t t, size_t f) -> std::string {
        for (size_t c = 0; c < columns[t].size(); c++)
            if (columns[t][c].field == static_cast<int>(f) && columns[t][c].repetition == 1 && !columns[t][c].overflow)
                return quoted_identifier(column_names[t][c]);
        return "";
    };
    const auto column_list = [&](size_t t, const std::vector<size_t> &fields) {
        std::string list;
        for (size_t f : fields) list += (list.empty() ? "" : ", ") + field_column(t, f);
        return list;
    };
    text->clear();
    for (size_t t = 0; t < plans.size(); t++) {
        const TableRules &table = rules.tables[t];
        std::vector<std::string> lines;
        qexport::SqliteTableExtras extras;
        extras.column.resize(columns[t].size());
        for (size_t f = 0; f < table.fields.size(); f++) {
            const FieldRule &rule = table.fields[f];
            const std::string name = quoted_name(plans[t].fields[f].name);
            if (!rule.comment.empty()) comment_lines(&lines, "-- " + name + ": ", rule.comment);
            for (const std::string &note : rule.notes) lines.push_back("-- " + note);
            // The column's constraint words are added only at the field's first-repetition,
            // non-overflow column, like field_column.
            for (size_t c = 0; c < columns[t].size(); c++)
                if (columns[t][c].field == static_cast<int>(f) && columns[t][c].repetition == 1 &&
                    !columns[t][c].overflow)
                    extras.column[c] = std::string(rule.not_null ? " NOT NULL" : "") + (rule.unique ? " UNIQUE" : "");
        }
        for (const auto &set : table.unique_sets) extras.table.push_back("UNIQUE (" + column_list(t, set) + ")");
        for (const ForeignKey &key : table.keys)
            extras.table.push_back("FOREIGN KEY (" + column_list(t, key.fields) + ") REFERENCES " +
                                   quoted_identifier(names[key.parent]) + " (" +
                                   column_list(key.parent, key.parent_fields) + ")");
        std::string statement;
        std::vector<std::string> overflowed;
        // The second pass builds the statement again, now with the constraints as extras.
        if (!qexport::sqlite_create_table(plans[t], names[t], &statement, &columns[t], &column_names[t], &overflowed,
                                          failure, &extras))
            return false;
        // The table's comment and note lines go just before its CREATE TABLE.
        for (const std::string &line : lines) *text += line + "\n";
        if (statement.empty())
            *text += "-- table " + comment_line(quoted_identifier(names[t])) +
                     " has no fields: SQLite has no table without columns\n";
        else
            *text += statement + "\n";
    }
    // Relationship notes come after every table, as comment lines.
    for (const std::string &note : rules.relationship_notes) *text += "-- " + note + "\n";
    return true;
}

/* ------------------------------------------------------------------ */
/* PostgreSQL                                                          */
/* ------------------------------------------------------------------ */

namespace {

/* A text as an SQL string literal (standard_conforming_strings). */
std::string literal(std::string_view text) {
    // Only the quote is doubled; a backslash stays as it is under standard_conforming_strings. For
    // example it's gives 'it''s'.
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

} // namespace

std::vector<SqlStatement> postgres_constraints(const std::string &schema, const std::vector<TablePlan> &plans,
                                               const std::vector<PostgresTable> &tables, const Rules &rules,
                                               qexport::PostgresNames &names) {
    using converter::quoted_identifier;
    std::vector<SqlStatement> out;
    // The first column that carries field f, quoted; "" when the field has no column.
    const auto column = [&](size_t t, size_t f) -> std::string {
        for (const qexport::PostgresColumn &c : tables[t].columns)
            if (c.field == static_cast<int>(f)) return quoted_identifier(c.name);
        return "";
    };
    const auto column_list = [&](size_t t, const std::vector<size_t> &fields) {
        std::string list;
        for (size_t f : fields) list += (list.empty() ? "" : ", ") + column(t, f);
        return list;
    };
    // Only positions that have both a plan and a table are written.
    for (size_t t = 0; t < plans.size() && t < tables.size(); t++) {
        const TableRules &table = rules.tables[t];
        const std::string &target = tables[t].target;
        for (size_t f = 0; f < table.fields.size(); f++) {
            const FieldRule &rule = table.fields[f];
            const std::string col = column(t, f);
            // A field without a column gets no statements at all, not even its notes.
            if (col.empty()) continue;
            // Each note becomes a statement with an empty sql, which postgres_schema_text writes
            // as a comment line only.
            for (const std::string &note : rule.notes) out.push_back({{note}, ""});
            if (rule.not_null) out.push_back({{}, "ALTER TABLE " + target + " ALTER COLUMN " + col + " SET NOT NULL"});
            if (rule.unique) out.push_back({{}, "ALTER TABLE " + target + " ADD UNIQUE (" + col + ")"});
            if (!rule.sequence_start.empty()) {
                std::string column_name;
                for (const qexport::PostgresColumn &c : tables[t].columns)
                    if (c.field == static_cast<int>(f)) column_name = c.name;
                // names.take gives the sequence a name distinct from the tables and sequences
                // already taken, built as table_column_seq. The schema comes in already quoted.
                const std::string sequence = schema + "." + quoted_identifier(names.take(tables[t].name + "_" +
                                                                                         column_name + "_seq"));
                out.push_back({{quoted_name(plans[t].fields[f].name) + ": serial number, next value " +
                                rule.sequence_start},
                               "CREATE SEQUENCE " + sequence + " START WITH " + rule.sequence_start + " OWNED BY " +
                                   target + "." + col});
                // The default casts the sequence name to regclass, and casts nextval to text when
                // the column is text.
                out.push_back({{}, "ALTER TABLE " + target + " ALTER COLUMN " + col + " SET DEFAULT nextval(" +
                                       literal(sequence) + "::regclass)" + (rule.sequence_text ? "::text" : "")});
            }
            std::string comment = rule.comment;
            // The column comment holds the field's comment and then its notes, one per line.
            for (const std::string &note : rule.notes) comment += (comment.empty() ? "" : "\n") + note;
            if (!comment.empty())
                out.push_back({{}, "COMMENT ON COLUMN " + target + "." + col + " IS " + literal(comment)});
        }
        // Each table's UNIQUE sets are written after its fields' constraints.
        for (const auto &set : table.unique_sets)
            out.push_back({{}, "ALTER TABLE " + target + " ADD UNIQUE (" + column_list(t, set) + ")"});
    }
    // Foreign keys come in a second loop, after every table's UNIQUE constraints, because a
    // FOREIGN KEY needs its parent's key already unique.
    for (size_t t = 0; t < plans.size() && t < tables.size(); t++)
        for (const ForeignKey &key : rules.tables[t].keys)
            out.push_back({{key.relationship},
                           "ALTER TABLE " + tables[t].target + " ADD FOREIGN KEY (" + column_list(t, key.fields) +
                               ") REFERENCES " + tables[key.parent].target + " (" +
                               column_list(key.parent, key.parent_fields) + ")"});
    // Relationships that got no FOREIGN KEY are kept both as comment lines and as the schema's
    // comment.
    if (!rules.relationship_notes.empty()) {
        std::string comment = "Relationships that are no FOREIGN KEY:";
        SqlStatement statement;
        for (const std::string &note : rules.relationship_notes) {
            comment += "\n" + note;
            statement.comment.push_back(note);
        }
        statement.sql = "COMMENT ON SCHEMA " + schema + " IS " + literal(comment);
        out.push_back(std::move(statement));
    }
    return out;
}

// One PostgresNames serves the tables and then the sequences, so no two of them share a name.
std::string postgres_schema_text(const std::vector<TablePlan> &plans, const Rules &rules, const std::string &schema) {
    using converter::quoted_identifier;
    const std::string quoted = quoted_identifier(schema);
    std::string text = "CREATE SCHEMA " + quoted + ";\n";
    qexport::PostgresNames names;
    std::vector<PostgresTable> tables;
    for (const TablePlan &plan : plans) {
        PostgresTable table;
        table.name = names.take(qexport::postgres_table_name(plan));
        table.target = quoted + "." + quoted_identifier(table.name);
        table.columns = qexport::postgres_columns(plan);
        text += qexport::postgres_create_table(table.target, table.columns) + ";\n";
        tables.push_back(std::move(table));
    }
    // postgres_constraints gets the schema already quoted, as its sequence names expect.
    for (const SqlStatement &statement : postgres_constraints(quoted, plans, tables, rules, names)) {
        for (const std::string &line : statement.comment) text += "-- " + comment_line(line) + "\n";
        // A statement with empty sql leaves only its comment lines.
        if (!statement.sql.empty()) text += statement.sql + ";\n";
    }
    return text;
}

// A design read with an error is still used, with a warning that its constraints may be
// incomplete. Only a null design stops the caller.
quarn::DesignPtr read_design(qexport::Source &source, std::string *warning) {
    quarn_error_t error = QUARN_OK;
    quarn::DesignPtr design(quarn_read_design(source.handle(), &error));
    warning->clear();
    if (design && error != QUARN_OK)
        *warning = source.display_name() + qexport::describe_error(error, quarn_failed_block(source.handle())) +
                   " (reading the design): its constraints may be incomplete";
    return design;
}

bool schema_sql(qexport::Source &source, const std::vector<TablePlan> &plans, SqlDialect dialect,
                const std::string &schema, std::string *text, std::string *warning, qexport::Failure *failure) {
    // The steps must run in this order: read the design, index it, read the values the rules need,
    // decide the rules, and only then write SQL.
    const quarn::DesignPtr design = read_design(source, warning);
    if (!design) {
        // A null design is reported as "out of memory".
        failure->message = "out of memory";
        return false;
    }
    const DesignIndex index(*design);
    DataCheck check(index);
    if (!check_data(source, plans, check, failure)) return false;
    const Rules rules = decide_rules(index, plans, check, dialect);
    // PostgreSQL text is built without a failure path; only SQLite's writer can fail here.
    if (dialect == SqlDialect::postgres) {
        *text = postgres_schema_text(plans, rules, schema);
        return true;
    }
    return sqlite_schema_text(index, plans, rules, text, failure);
}

} // namespace qdesign
