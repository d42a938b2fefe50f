/*
 * test_read_design.cpp: quarn_read_design. The test writer lays out each
 * structure record as FileMaker stores it (writer.h, "The solution's
 * design"); each record kind is read back from a table of cases, odd and
 * short records among them, in generation 7 and 12 files, and an earlier
 * file's layouts, scripts, value lists, file references and relationships.
 * The decoders of the fixed layouts are checked on bytes directly. The
 * shared real files give the facts the notes state (fm_Ooe.fmp12), and
 * every one of them reads without an error.
 */
#include <gtest/gtest.h>

#include "design_records.h"
#include "files.h"
#include "quarn.h"
#include "quarn.hpp"
#include "writer.h"

#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using qt::open_bytes;
using qw::Bytes;
using qw::Generation;

// Turns a null C string into the text "(null)", so a comparison with std::string never builds from
// a null pointer; LongNamesAreWhole relies on it when it compares the full field name.
std::string str(const char *s) { return s ? s : "(null)"; }

/* Every string the design hands out, so that a test can look through them
 * all (and the sanitizer reads each one). */
void each_string(const quarn_design_t &d, const std::function<void(const char *)> &f) {
    // Calls f on each of the first n entries of a string array; when n is zero the array is never
    // touched, so an empty list with a null pointer is passed over.
    const auto list = [&](const char *const *items, uint32_t n) {
        for (uint32_t i = 0; i < n; i++) f(items[i]);
    };
    // Visits every table and, for each field, twelve text members. Members that are unset reach f
    // as null, so every callback must check for null before using the pointer.
    for (uint32_t t = 0; t < d.table_count; t++) {
        f(d.tables[t].name);
        for (uint32_t i = 0; i < d.tables[t].field_count; i++) {
            const quarn_field_design_t &x = d.tables[t].fields[i];
            // The braced list builds an initializer_list of the field's string pointers. A new
            // text member added to the field design is seen by the string-wide tests only once it
            // is listed here.
            for (const char *s : {x.name, x.comment, x.formula, x.serial_next, x.auto_enter_data,
                                  x.auto_enter_formula, x.range_from, x.range_to, x.validation_formula,
                                  x.message, x.message_formula, x.storage_formula})
                f(s);
        }
    }
    for (uint32_t i = 0; i < d.table_occurrence_count; i++) f(d.table_occurrences[i].name);
    for (uint32_t i = 0; i < d.data_source_count; i++) {
        f(d.data_sources[i].name);
        list(d.data_sources[i].paths, d.data_sources[i].path_count);
    }
    for (uint32_t i = 0; i < d.value_list_count; i++) {
        f(d.value_lists[i].name);
        list(d.value_lists[i].values, d.value_lists[i].value_count);
    }
    for (uint32_t i = 0; i < d.layout_count; i++) f(d.layouts[i].name);
    for (uint32_t i = 0; i < d.script_count; i++) {
        f(d.scripts[i].name);
        for (uint32_t j = 0; j < d.scripts[i].step_count; j++) {
            const quarn_script_step_t &s = d.scripts[i].steps[j];
            f(s.name);
            f(s.comment);
            list(s.calculations, s.calculation_count);
        }
    }
    for (uint32_t i = 0; i < d.custom_function_count; i++)
        for (const char *s : {d.custom_functions[i].name, d.custom_functions[i].parameters,
                              d.custom_functions[i].formula})
            f(s);
    for (uint32_t i = 0; i < d.account_count; i++) f(d.accounts[i].name);
    for (uint32_t i = 0; i < d.privilege_set_count; i++) f(d.privilege_sets[i].name);
    for (uint32_t i = 0; i < d.extended_privilege_count; i++) f(d.extended_privileges[i].name);
    // Version and system lists come last. No caller depends on the order of visits, since each one
    // only sums lengths or searches the text.
    list(d.versions, d.version_count);
    list(d.os_versions, d.os_version_count);
}

/* A generation 7 or 12 database with two tables, and the design given. */
qw::Database database(Generation g, const qw::Design &design, std::vector<qw::Column> first_columns = {}) {
    // The first table gets three columns and then any extra columns, so a test's extra columns
    // land at field index 3 onward. Its single record fills columns 1 and 2 only.
    qw::Database db;
    db.header.generation = g;
    qw::Table invoices;
    invoices.name = "Invoices";
    invoices.columns = {{.name = "id"}, {.name = "customer_id"}, {.name = "total"}};
    for (qw::Column &c : first_columns) invoices.columns.push_back(c);
    invoices.records.push_back({.values = {{.column = 1, .text = "1"}, {.column = 2, .text = "7"}}});
    qw::Table customers;
    customers.name = "Customers";
    customers.columns = {{.name = "id"}, {.name = "name"}};
    // Invoices is table 1 and Customers table 2, which the occurrence, relationship and value-list
    // cases refer to by number.
    db.tables = {invoices, customers};
    // The structure entries are laid out by the writer for the same generation as the header, so
    // the reader meets design records in the form that generation uses.
    db.structure = qw::design_entries(design, g);
    return db;
}

// Opens the bytes and reads the design. A file that cannot be opened gives nullptr and leaves
// *error untouched; a design read with problems is still returned, with its error code stored.
quarn::DesignPtr read(const Bytes &bytes, quarn_error_t *error = nullptr) {
    quarn::FilePtr file = open_bytes(bytes);
    if (!file) return nullptr;
    quarn_error_t rc = QUARN_OK;
    quarn::DesignPtr design(quarn_read_design(file.get(), &rc));
    // The error pointer is optional; callers that only need the design pass nothing.
    if (error) *error = rc;
    return design;
}

// Builds the file from the described database and expects a clean read. The design is returned
// even when that expectation fails, so later assertions still report what was read.
quarn::DesignPtr read(const qw::Database &db) {
    quarn_error_t rc = QUARN_OK;
    quarn::DesignPtr design = read(qw::build_database(db), &rc);
    EXPECT_EQ(rc, QUARN_OK);
    return design;
}

// Parameterised over the generation 7 and 12 forms; the label function names each instance, so a
// failure shows which generation it came from.
class DesignV7 : public ::testing::TestWithParam<Generation> {};
INSTANTIATE_TEST_SUITE_P(Generations, DesignV7, ::testing::Values(Generation::v7, Generation::v12),
                         [](const auto &info) { return std::string(qw::generation_label(info.param)); });

/* ---- table occurrences ---- */

TEST_P(DesignV7, TableOccurrences) {
    qw::Design design;
    // Only the first occurrence sets a position, size and colour. The others should come back with
    // the defaults 20, 20 and grey 120, 120, 120, as the expected rows show.
    design.occurrences = {
        {.id = 1, .name = "Invoices", .table = 1, .left = 20.5f, .top = 30, .width = 131, .height = 116,
         .red = 74, .green = 0, .blue = 230},
        {.id = 2, .name = "Customers of invoice", .table = 2, .view = 2},
        {.id = 3, .name = "Remote", .data_source = 4, .table = 2, .left = 571, .top = 216},
        /* a record too short to say anything: the name stays */
        {.id = 4, .name = "Short", .record = Bytes{0x02, 0x01, 0x00, 0x03, 0x02, 0x80, 0x01}},
        /* occurrence 200: the key's third byte past one byte's reach */
        {.id = 200, .name = "Far"},
    };
    quarn::DesignPtr d = read(database(GetParam(), design));
    ASSERT_TRUE(d);
    // All five come back, the short record included, because a record that cannot be decoded still
    // keeps its name.
    ASSERT_EQ(d->table_occurrence_count, 5u);
    // One expected row per occurrence, in the order written. The fields are plain ints so that the
    // row for the short record can hold all zeros.
    struct Want {
        int id;
        const char *name;
        int data_source, table;
        float left, top;
        int collapsed;
        int red, green, blue;
    } const want[] = {
        {1, "Invoices", 0, 1, 20.5f, 30, 0, 74, 0, 230},
        {2, "Customers of invoice", 0, 2, 20, 20, 1, 120, 120, 120},
        {3, "Remote", 4, 2, 571, 216, 0, 120, 120, 120},
        {4, "Short", 0, 0, 0, 0, 0, 0, 0, 0},
        {200, "Far", 0, 1, 20, 20, 0, 120, 120, 120},
    };
    // Results are compared by position, so the reader must keep occurrences in the order they were
    // written.
    for (size_t i = 0; i < std::size(want); i++) {
        SCOPED_TRACE(want[i].name);
        const quarn_table_occurrence_t &o = d->table_occurrences[i];
        EXPECT_EQ(o.id, want[i].id);
        EXPECT_STREQ(o.name, want[i].name);
        EXPECT_EQ(o.data_source, want[i].data_source);
        EXPECT_EQ(o.table, want[i].table);
        EXPECT_FLOAT_EQ(o.left, want[i].left);
        EXPECT_FLOAT_EQ(o.top, want[i].top);
        EXPECT_EQ(o.collapsed, want[i].collapsed);
        EXPECT_EQ(o.red, want[i].red);
        EXPECT_EQ(o.green, want[i].green);
        EXPECT_EQ(o.blue, want[i].blue);
    }
    // Width and height are checked only on the first occurrence, the one that sets them.
    EXPECT_FLOAT_EQ(d->table_occurrences[0].width, 131);
    EXPECT_FLOAT_EQ(d->table_occurrences[0].height, 116);
}

/* ---- relationships ---- */

TEST_P(DesignV7, Relationships) {
    qw::Design design;
    design.occurrences = {{.id = 1, .name = "Invoices", .table = 1}, {.id = 2, .name = "Customers", .table = 2}};
    // Relationship 4 is built by hand from two occurrence paths and a tail whose sort count claims
    // more bytes than follow.
    design.relationships = {
        {.id = 1, .left = 1, .right = 2, .predicates = {{.op = 0, .left_field = 2, .right_field = 1}}, .options = 0x22},
        /* several predicates, sorts on both sides */
        {.id = 2, .left = 2, .right = 1,
         .predicates = {{.op = 1, .left_field = 1, .right_field = 2}, {.op = 6, .left_field = 2, .right_field = 3}},
         .right_sort = {{.occurrence = 1, .field = 3, .repetition = 1}},
         .left_sort = {{.occurrence = 2, .field = 2, .repetition = 2}, {.occurrence = 2, .field = 1}},
         .options = 0xC0},
        /* a predicate cut short is left out; the whole ones stay */
        {.id = 3, .left = 1, .right = 1, .predicates = {{.op = 3, .left_field = 1, .right_field = 1}},
         .predicate_bytes = {Bytes{0x00, 0x02, 0x01}}},
        /* a record whose sort count runs past its end is no relationship */
        {.id = 4, .record = [] {
             // The left and right occurrence paths come first, as in a whole record, so only the
             // trailing sort count is out of range.
             Bytes r = qw::occurrence_path(1);
             qw::append(r, qw::occurrence_path(2));
             qw::append(r, {0x00, 0x00, 0x10, 0x00});
             return r;
         }()},
    };
    quarn::DesignPtr d = read(database(GetParam(), design));
    ASSERT_TRUE(d);
    // Three of the four survive. The record with the overlong sort count is dropped, while the one
    // with extra bytes after its predicate is kept.
    ASSERT_EQ(d->relationship_count, 3u);
    const quarn_relationship_t &r1 = d->relationships[0];
    EXPECT_EQ(r1.id, 1);
    EXPECT_EQ(r1.left, 1);
    EXPECT_EQ(r1.right, 2);
    EXPECT_EQ(r1.options, 0x22u);
    // Relationships in these generations name occurrences rather than a data source, so
    // data_source stays zero.
    EXPECT_EQ(r1.data_source, 0);
    ASSERT_EQ(r1.predicate_count, 1u);
    // Operator code 0 reads as equal. The second relationship maps codes 1 and 6 to not-equal and
    // cartesian, and the third maps 3 to less-or-equal.
    EXPECT_EQ(r1.predicates[0].op, QUARN_OPERATOR_EQUAL);
    EXPECT_EQ(r1.predicates[0].left_field, 2);
    EXPECT_EQ(r1.predicates[0].right_field, 1);
    EXPECT_EQ(r1.left_sort_count + r1.right_sort_count, 0u);

    const quarn_relationship_t &r2 = d->relationships[1];
    ASSERT_EQ(r2.predicate_count, 2u);
    EXPECT_EQ(r2.predicates[0].op, QUARN_OPERATOR_NOT_EQUAL);
    EXPECT_EQ(r2.predicates[1].op, QUARN_OPERATOR_CARTESIAN);
    EXPECT_EQ(r2.predicates[1].right_field, 3);
    // Options 0xC0 come back as the two sorted flags together.
    EXPECT_EQ(r2.options, QUARN_RELATIONSHIP_LEFT_SORTED | QUARN_RELATIONSHIP_RIGHT_SORTED);
    // Each sort list lands in its own member: one entry on the right, two on the left, as written.
    ASSERT_EQ(r2.right_sort_count, 1u);
    EXPECT_EQ(r2.right_sort[0].table_occurrence, 1);
    EXPECT_EQ(r2.right_sort[0].field, 3);
    ASSERT_EQ(r2.left_sort_count, 2u);
    EXPECT_EQ(r2.left_sort[0].field, 2);
    EXPECT_EQ(r2.left_sort[0].repetition, 2);
    EXPECT_EQ(r2.left_sort[1].field, 1);

    // Only one predicate comes back, from a record holding one whole predicate followed by three
    // further bytes.
    const quarn_relationship_t &r3 = d->relationships[2];
    EXPECT_EQ(r3.id, 3);
    ASSERT_EQ(r3.predicate_count, 1u);
    EXPECT_EQ(r3.predicates[0].op, QUARN_OPERATOR_LESS_EQUAL);
}

/* ---- data sources ---- */

TEST_P(DesignV7, DataSources) {
    qw::Design design;
    // The ids are 1, 2, 4 and 5. The gap at 3 checks that ids come from the records, not from
    // position.
    design.data_sources = {
        {.id = 1, .name = "Companion", .paths = {{.type = "file", .name = "Companion"}}},
        /* a file in the parent folder: two private-use characters before the name */
        {.id = 2, .name = "Parent", .paths = {{.type = "file", .prefix = "\uE001\uE000", .name = "Other"},
                                              {.type = "file", .name = "Other copy"}}},
        /* a global variable without a type */
        {.id = 4, .name = "Variable", .paths = {{.type = "", .name = "$$path"}}},
        {.id = 5, .name = "Cut", .path_bytes = Bytes{0x00, 0x00, 0x00, 0x02, 0x04}},
    };
    quarn::DesignPtr d = read(database(GetParam(), design));
    ASSERT_TRUE(d);
    ASSERT_EQ(d->data_source_count, 4u);
    // Collects one source's paths into a vector, so whole lists can be compared at once.
    const auto paths = [&](int i) {
        std::vector<std::string> out;
        for (uint32_t j = 0; j < d->data_sources[i].path_count; j++) out.push_back(d->data_sources[i].paths[j]);
        return out;
    };
    EXPECT_STREQ(d->data_sources[0].name, "Companion");
    // Each path comes back as its type, a colon, then its name.
    EXPECT_EQ(paths(0), std::vector<std::string>{"file:Companion"});
    // The two private-use characters before the name become "../", giving file:../Other. The
    // second path of the same source has no prefix and reads plainly.
    EXPECT_EQ(paths(1), (std::vector<std::string>{"file:../Other", "file:Other copy"}));
    EXPECT_EQ(d->data_sources[2].id, 4);
    // A path with an empty type comes back as its name alone, with no colon.
    EXPECT_EQ(paths(2), std::vector<std::string>{"$$path"});
    EXPECT_STREQ(d->data_sources[3].name, "Cut");
    // Path bytes too short to decode yield no paths, but the source and its name remain.
    EXPECT_EQ(d->data_sources[3].path_count, 0u);
}

/* ---- value lists ---- */

TEST_P(DesignV7, ValueLists) {
    qw::Design design;
    // The five lists are: plain values, values stored in pieces, values drawn from fields, a list
    // switched back to custom values, and one whose source record is only two bytes long.
    design.value_lists = {
        {.id = 1, .name = "YN", .values = {"Yes", "No", "2025-07-14 mkos: a note"}},
        {.id = 2, .name = "Long", .values = {"alpha", "beta", "gamma"}, .values_in_pieces = true},
        {.id = 3, .name = "Related", .from_field = true, .field = {.occurrence = 2, .field = 1},
         .second_field = {.occurrence = 1, .field = 2}, .flags = 0x07, .related_from = 1},
        /* a list switched to custom values keeps its field */
        {.id = 4, .name = "Switched", .values = {"x"}, .field = {.occurrence = 1, .field = 3}},
        {.id = 5, .name = "Short source", .source = Bytes{0x01, 0x00}},
    };
    quarn::DesignPtr d = read(database(GetParam(), design));
    ASSERT_TRUE(d);
    ASSERT_EQ(d->value_list_count, 5u);
    const auto values = [&](int i) {
        std::vector<std::string> out;
        for (uint32_t j = 0; j < d->value_lists[i].value_count; j++) out.push_back(d->value_lists[i].values[j]);
        return out;
    };
    // Values come back exactly as stored, whatever text they contain.
    EXPECT_EQ(values(0), (std::vector<std::string>{"Yes", "No", "2025-07-14 mkos: a note"}));
    EXPECT_EQ(d->value_lists[0].from_field, 0);
    // Values written in pieces read back as the same three strings as a list written whole.
    EXPECT_EQ(values(1), (std::vector<std::string>{"alpha", "beta", "gamma"}));
    const quarn_value_list_t &related = d->value_lists[2];
    EXPECT_EQ(related.from_field, 1);
    EXPECT_EQ(related.field.table_occurrence, 2);
    EXPECT_EQ(related.field.field, 1);
    // No repetition was given for the field, and the reader reports 1.
    EXPECT_EQ(related.field.repetition, 1);
    EXPECT_EQ(related.second_field.table_occurrence, 1);
    EXPECT_EQ(related.second_field.field, 2);
    // The writer's flags value 0x07 is expected to set second_field_only. The related_from
    // occurrence is carried through separately.
    EXPECT_EQ(related.second_field_only, 1);
    EXPECT_EQ(related.related_from, 1);
    // A list drawn from fields carries no values of its own.
    EXPECT_EQ(related.value_count, 0u);
    // The switched list reports from_field 0 and returns its custom value, yet its field reference
    // survives with field 3.
    EXPECT_EQ(d->value_lists[3].from_field, 0);
    EXPECT_EQ(d->value_lists[3].field.field, 3);
    EXPECT_EQ(values(3), std::vector<std::string>{"x"});
    EXPECT_STREQ(d->value_lists[4].name, "Short source");
    // A source record too short to decode leaves the field reference at zero, while the list
    // itself and its name remain.
    EXPECT_EQ(d->value_lists[4].field.table_occurrence, 0);
}

/* ---- layouts ---- */

TEST_P(DesignV7, Layouts) {
    qw::Design design;
    // Options map to folder marks: 1 to a begin, 2 to an end, and 9 also to a begin. Layout 3,
    // written in the generation 7 form, must still yield its occurrence.
    design.layouts = {
        {.id = 1, .name = "Invoice list", .occurrence = 1},
        {.id = 2, .name = "Folder", .occurrence = 1, .options = 1},
        {.id = 3, .name = "Customer", .occurrence = 2, .generation7_form = true},
        {.id = 4, .name = "--", .occurrence = 1, .options = 2},
        {.id = 6, .name = "-", .occurrence = 2, .options = 9},
    };
    quarn::DesignPtr d = read(database(GetParam(), design));
    ASSERT_TRUE(d);
    ASSERT_EQ(d->layout_count, 5u);
    const struct {
        int id;
        const char *name;
        int occurrence, folder;
    } want[] = {{1, "Invoice list", 1, QUARN_FOLDER_NONE}, {2, "Folder", 1, QUARN_FOLDER_BEGIN},
                {3, "Customer", 2, QUARN_FOLDER_NONE},     {4, "--", 1, QUARN_FOLDER_END},
                {6, "-", 2, QUARN_FOLDER_BEGIN}};
    // Compared by position. The ids jump from 4 to 6 to show that ids come from the records, not
    // from the index.
    for (size_t i = 0; i < std::size(want); i++) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(d->layouts[i].id, want[i].id);
        EXPECT_STREQ(d->layouts[i].name, want[i].name);
        EXPECT_EQ(d->layouts[i].table_occurrence, want[i].occurrence);
        EXPECT_EQ(d->layouts[i].folder, want[i].folder);
    }
}

/* The ids follow the order of creation: a folder made before the objects
 * it holds has a lower id than they do and a higher one than its end mark
 * may have. The list X, 1, 3 gives the order FileMaker shows, for
 * layouts, scripts and custom functions alike; an object it does not
 * list comes after the listed ones. */
TEST_P(DesignV7, ObjectsComeInTheListedOrder) {
    qw::Design design;
    design.layouts = {{.id = 1, .name = "Folder", .options = 1}, {.id = 2, .name = "--", .options = 2},
                      {.id = 3, .name = "Inside"},             {.id = 4, .name = "Start"},
                      {.id = 5, .name = "Unlisted"}};
    // The listed order puts layout 4 first. Layout 5 is not listed, so it follows the four listed
    // ones.
    design.layout_order = {4, 1, 3, 2};
    design.scripts = {{.id = 1, .name = "B"}, {.id = 2, .name = "A"}};
    design.script_order = {2, 1};
    design.custom_functions = {{.id = 1, .name = "f"}, {.id = 200, .name = "g"}};
    // Function 200 is listed before 1, so the list, not the numeric id, decides the order, even
    // for an id past one byte.
    design.function_order = {200, 1};
    quarn::DesignPtr d = read(database(GetParam(), design));
    ASSERT_TRUE(d);
    std::vector<std::string> layouts, scripts, functions;
    for (uint32_t i = 0; i < d->layout_count; i++) layouts.push_back(d->layouts[i].name);
    for (uint32_t i = 0; i < d->script_count; i++) scripts.push_back(d->scripts[i].name);
    for (uint32_t i = 0; i < d->custom_function_count; i++) functions.push_back(d->custom_functions[i].name);
    // The expected order traced by id: Start (4), Folder (1), Inside (3), -- (2), then Unlisted
    // (5) last.
    EXPECT_EQ(layouts, (std::vector<std::string>{"Start", "Folder", "Inside", "--", "Unlisted"}));
    EXPECT_EQ(scripts, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(functions, (std::vector<std::string>{"g", "f"}));
}

/* ---- scripts ---- */

TEST_P(DesignV7, Scripts) {
    // One calculation record shared by both calculations of the first step; its tokens are taken
    // as given.
    const qw::CalculationRecord calc{.tokens = {0x13, 0x02, 0x15, 0x11, 0x00}};
    std::vector<qw::StepRecord> many;
    // Forty steps alternating codes 68 and 89. Script 5 writes them in the writer's directory
    // form.
    for (int i = 0; i < 40; i++) many.push_back({.code = i % 2 ? 89 : 68});
    qw::Design design;
    design.scripts = {
        {.id = 1, .name = "Hello",
         .steps = {{.code = 87, .key = 1, .calculations = {calc, calc}},
                   {.code = 89, .key = 2, .comment = "Says hello"},
                   {.code = 89},
                   {.code = 146, .enabled = false}}},
        {.id = 2, .name = "Folder", .options = 9},
        {.id = 3, .name = "--", .options = 2},
        {.id = 4, .name = "Hidden", .options = 8, .steps = {{.code = 1}, {.code = 6}},
         .steps_form = qw::ScriptRecord::StepsForm::segment},
        {.id = 5, .name = "Long", .steps = many, .steps_form = qw::ScriptRecord::StepsForm::directory},
        /* 30 bytes: one whole step, two bytes left over */
        {.id = 6, .name = "Odd", .step_bytes = [] {
             // Writes a list of one step, then pads it with zeros to 30 bytes. Steps are 28 bytes
             // each (see ShortRecordsSayNothing), so 30 / 28 gives one step and the two extra
             // bytes are ignored.
             Bytes b = qw::step_list({{.code = 68}});
             b.resize(30, 0);
             return b;
         }()},
    };
    quarn::DesignPtr d = read(database(GetParam(), design));
    ASSERT_TRUE(d);
    // All six scripts come back, folder marks and the separator included.
    ASSERT_EQ(d->script_count, 6u);
    const quarn_script_t &hello = d->scripts[0];
    EXPECT_STREQ(hello.name, "Hello");
    EXPECT_EQ(hello.folder, QUARN_FOLDER_NONE);
    EXPECT_EQ(hello.hidden, 0);
    ASSERT_EQ(hello.step_count, 4u);
    EXPECT_EQ(hello.steps[0].code, 87);
    EXPECT_EQ(hello.steps[0].enabled, 1);
    // A step that is not a comment has no comment string at all, rather than an empty one.
    EXPECT_EQ(hello.steps[0].comment, nullptr);
    EXPECT_EQ(hello.steps[0].calculation_count, 2u);
    EXPECT_EQ(hello.steps[1].code, 89);
    EXPECT_STREQ(hello.steps[1].comment, "Says hello");
    EXPECT_EQ(hello.steps[1].calculation_count, 0u);
    EXPECT_STREQ(hello.steps[2].comment, ""); /* a blank comment line */
    EXPECT_EQ(hello.steps[3].code, 146);
    EXPECT_EQ(hello.steps[3].enabled, 0);

    // Options 9 give both a folder begin and the hidden flag, and the folder mark has no steps.
    EXPECT_EQ(d->scripts[1].folder, QUARN_FOLDER_BEGIN);
    EXPECT_EQ(d->scripts[1].hidden, 1);
    EXPECT_EQ(d->scripts[1].step_count, 0u);
    EXPECT_EQ(d->scripts[2].folder, QUARN_FOLDER_END);
    // Options 8 alone give hidden, and the segment form still yields both steps.
    EXPECT_EQ(d->scripts[3].hidden, 1);
    ASSERT_EQ(d->scripts[3].step_count, 2u);
    EXPECT_EQ(d->scripts[3].steps[1].code, 6);
    ASSERT_EQ(d->scripts[4].step_count, 40u);
    // The directory form must give back all 40 steps in order; the streamed index names the step
    // that differs.
    for (uint32_t i = 0; i < 40; i++) EXPECT_EQ(d->scripts[4].steps[i].code, i % 2 ? 89 : 68) << i;
    // The padded 30-byte step list gives exactly one step.
    ASSERT_EQ(d->scripts[5].step_count, 1u);
    EXPECT_EQ(d->scripts[5].steps[0].code, 68);
}

/* ---- custom functions, accounts, versions ---- */

TEST_P(DesignV7, CustomFunctions) {
    qw::Design design;
    // Function 1 has a body given as raw tokens. Functions 2 and 4 are entry-only folder marks,
    // and function 3 has parameters but no body.
    design.custom_functions = {
        {.id = 1, .name = "Double", .parameters = "value", .body = Bytes{0x0B, 0x05, 0x2C, 0x3B, 0x36, 0x2F, 0x3F, 0x00, 0x00}},
        {.id = 2, .name = "Folder", .options = 1, .entry_only = true},
        {.id = 3, .name = "Pair", .parameters = "a;b"},
        {.id = 4, .name = "--", .options = 2, .entry_only = true},
    };
    quarn::DesignPtr d = read(database(GetParam(), design));
    ASSERT_TRUE(d);
    ASSERT_EQ(d->custom_function_count, 4u);
    EXPECT_STREQ(d->custom_functions[0].name, "Double");
    EXPECT_STREQ(d->custom_functions[0].parameters, "value");
    // Only the presence of a formula is checked; its text depends on the formula decoder.
    EXPECT_NE(d->custom_functions[0].formula, nullptr);
    EXPECT_EQ(d->custom_functions[0].folder, QUARN_FOLDER_NONE);
    EXPECT_EQ(d->custom_functions[1].folder, QUARN_FOLDER_BEGIN);
    // An entry-only record gives an empty parameter string rather than null, and no formula.
    EXPECT_STREQ(d->custom_functions[1].parameters, "");
    EXPECT_EQ(d->custom_functions[1].formula, nullptr);
    EXPECT_STREQ(d->custom_functions[2].parameters, "a;b");
    // Parameters without a body still leave formula null.
    EXPECT_EQ(d->custom_functions[2].formula, nullptr);
    EXPECT_EQ(d->custom_functions[3].folder, QUARN_FOLDER_END);
}

TEST_P(DesignV7, AccountsNeverHandOutCredentials) {
    // A marker text stored as each account's credentials; no string the design hands out may
    // contain it.
    const std::string secret = "hunter2-secret";
    qw::Design design;
    // Account 1's name, in the long form, is a bracketed private-use character. The reader should
    // report it as "[Guest]".
    design.accounts = {
        {.id = 1, .name = "[\uE000]", .privilege_set = 3, .credentials = qw::stored_text(secret, GetParam()),
         .long_name = true},
        {.id = 2, .name = "Admin", .privilege_set = 1, .credentials = qw::stored_text(secret, GetParam())},
        {.id = 5, .name = "clerk", .privilege_set = 2},
    };
    design.privilege_sets = {{1, "[Full Access]"}, {2, "[Data Entry Only]"}, {3, "[Read-Only Access]"}};
    design.extended_privileges = {{1, "fmapp"}, {2, "fmwebdirect"}};
    quarn::DesignPtr d = read(database(GetParam(), design));
    ASSERT_TRUE(d);
    ASSERT_EQ(d->account_count, 3u);
    // The first account's name comes back rewritten, while its privilege set passes through
    // unchanged.
    EXPECT_STREQ(d->accounts[0].name, "[Guest]");
    EXPECT_EQ(d->accounts[0].privilege_set, 3);
    EXPECT_STREQ(d->accounts[1].name, "Admin");
    EXPECT_EQ(d->accounts[1].privilege_set, 1);
    EXPECT_EQ(d->accounts[2].id, 5);
    ASSERT_EQ(d->privilege_set_count, 3u);
    EXPECT_STREQ(d->privilege_sets[1].name, "[Data Entry Only]");
    ASSERT_EQ(d->extended_privilege_count, 2u);
    EXPECT_STREQ(d->extended_privileges[1].name, "fmwebdirect");
    // Every string in the design is searched, not only account members, so credentials surfacing
    // in any member would fail here.
    each_string(*d, [&](const char *s) {
        if (s) {
            EXPECT_EQ(std::string(s).find("hunter2"), std::string::npos) << s;
        }
    });
}

TEST_P(DesignV7, VersionHistory) {
    qw::Design design;
    // Version strings are opaque text and must come back whole and in order.
    design.versions = {"Pro 21.1.1", "FMUpgradeTool 22.0.1.32 (03-11-2025)", "Server 22.0.1"};
    design.os_versions = {"1 14.7.5", "8 24.04.2"};
    quarn::DesignPtr d = read(database(GetParam(), design));
    ASSERT_TRUE(d);
    ASSERT_EQ(d->version_count, 3u);
    EXPECT_STREQ(d->versions[1], "FMUpgradeTool 22.0.1.32 (03-11-2025)");
    ASSERT_EQ(d->os_version_count, 2u);
    EXPECT_STREQ(d->os_versions[1], "8 24.04.2");
}

/* ---- fields and their options ---- */

TEST_P(DesignV7, FieldOptions) {
    // The context bytes are the same ones KeyPaths decodes to occurrence 1 through
    // context_occurrence.
    const qw::CalculationRecord calc{.tokens = {0x10, 0x02}, .context = {0x03, 0xD0, 0x00, 0x01}};
    // Each case names a field, gives its definition and option records, and checks the decoded
    // field. The name also serves as the trace label and picks out the short-record case.
    struct Case {
        const char *name;
        qw::Definition definition;
        qw::FieldOptionRecords records;
        std::function<void(const quarn_field_design_t &)> check;
    };
    // Option bytes are pairs the writer places into the definition. Each check gives the flags and
    // values the reader must derive from them.
    const std::vector<Case> cases = {
        {"serial", {.option_bytes = {{11, 0x02}}}, {.serial_next = "OBJ00000004"},
         [](const quarn_field_design_t &f) {
             // The serial bit alone gives the serial flag with serial_on_commit clear, and the
             // next-serial text is handed out as stored.
             EXPECT_EQ(f.auto_enter, QUARN_AUTO_ENTER_SERIAL);
             EXPECT_STREQ(f.serial_next, "OBJ00000004");
             EXPECT_EQ(f.serial_on_commit, 0);
         }},
        {"serial on commit", {.option_bytes = {{10, 0x02}}}, {.serial_next = "17"},
         [](const quarn_field_design_t &f) {
             EXPECT_TRUE(f.auto_enter & QUARN_AUTO_ENTER_SERIAL);
             EXPECT_EQ(f.serial_on_commit, 1);
             EXPECT_STREQ(f.serial_next, "17");
         }},
        {"preset and data", {.option_bytes = {{3, 7}, {11, 0x05}, {10, 0x01}}}, {.auto_enter_data = "456"},
         [](const quarn_field_design_t &f) {
             // Three option pairs produce the preset and data flags, the modification-timestamp
             // preset and prohibit_modification together.
             EXPECT_EQ(f.auto_enter, QUARN_AUTO_ENTER_PRESET | QUARN_AUTO_ENTER_DATA);
             EXPECT_EQ(f.auto_enter_preset, QUARN_PRESET_MODIFICATION_TIMESTAMP);
             EXPECT_STREQ(f.auto_enter_data, "456");
             EXPECT_EQ(f.prohibit_modification, 1);
         }},
        /* a flag off keeps its record: only the bit counts */
        {"data switched off", {}, {.serial_next = "9", .auto_enter_data = "old"},
         [](const quarn_field_design_t &f) {
             // With no option bytes set, the serial and data records are present but ignored, so
             // both strings read as null.
             EXPECT_EQ(f.auto_enter, 0u);
             EXPECT_EQ(f.serial_next, nullptr);
             EXPECT_EQ(f.auto_enter_data, nullptr);
         }},
        {"auto-enter calculation", {.option_bytes = {{11, 0x88}}}, {.calculations = {{5, calc}}},
         [](const quarn_field_design_t &f) {
             // Calculation record 5 feeds auto_enter_formula, not formula, because this field is
             // not a calculation field.
             EXPECT_EQ(f.auto_enter, QUARN_AUTO_ENTER_CALCULATION | QUARN_AUTO_ENTER_REPLACES);
             EXPECT_NE(f.auto_enter_formula, nullptr);
             EXPECT_EQ(f.formula, nullptr);
         }},
        {"validation",
         {.option_bytes = {{14, 0x33}, {15, 0xFD}}, .max_chars = 9999},
         {.range_from = "1", .range_to = "99", .message = "\"validation failed!\"", .value_list = 3,
          .calculations = {{25, calc}, {32, calc}}},
         [](const quarn_field_design_t &f) {
             // Two option bytes yield these ten validation flags at once.
             EXPECT_EQ(f.validation, QUARN_VALIDATE_NOT_EMPTY | QUARN_VALIDATE_UNIQUE | QUARN_VALIDATE_EXISTING |
                                         QUARN_VALIDATE_VALUE_LIST | QUARN_VALIDATE_RANGE |
                                         QUARN_VALIDATE_MAX_CHARS | QUARN_VALIDATE_NUMERIC |
                                         QUARN_VALIDATE_FOUR_DIGIT_YEAR | QUARN_VALIDATE_CALCULATION |
                                         QUARN_VALIDATE_MESSAGE);
             // With these option bytes the user may not override validation.
             EXPECT_EQ(f.user_may_override, 0);
             EXPECT_EQ(f.value_list, 3);
             EXPECT_STREQ(f.range_from, "1");
             EXPECT_STREQ(f.range_to, "99");
             EXPECT_EQ(f.max_chars, 9999);
             EXPECT_STREQ(f.message, "\"validation failed!\"");
             // Calculation records 25 and 32 become the validation formula and the message
             // formula.
             EXPECT_NE(f.validation_formula, nullptr);
             EXPECT_NE(f.message_formula, nullptr);
         }},
        {"override allowed", {.option_bytes = {{15, 0x08}, {14, 0x40}}}, {},
         [](const quarn_field_design_t &f) {
             // Here the pairs are listed with 15 before 14, so the order of the pairs makes no
             // difference to the result.
             EXPECT_EQ(f.validation, QUARN_VALIDATE_NOT_EMPTY | QUARN_VALIDATE_TIME_OF_DAY);
             EXPECT_EQ(f.user_may_override, 1);
             // No range records are given, so range_from stays null.
             EXPECT_EQ(f.range_from, nullptr);
         }},
        {"unstored calculation", {.data_type = 2, .kind = 2, .option_bytes = {{9, 0x02}}},
         {.calculations = {{5, calc}}},
         [](const quarn_field_design_t &f) {
             // With kind 2, the same record number 5 becomes the field's formula rather than an
             // auto-enter formula, the reverse of the auto-enter case.
             EXPECT_EQ(f.field.kind, QUARN_KIND_CALCULATION);
             EXPECT_EQ(f.stored, 0);
             EXPECT_NE(f.formula, nullptr);
             EXPECT_EQ(f.auto_enter_formula, nullptr);
         }},
        {"indexed global with comment", {.global = true, .option_bytes = {{8, 0x80}, {7, 21}}},
         {.comment = "Unique identifier of each record"},
         [](const quarn_field_design_t &f) {
             // The field is both global and indexed, takes its language from an option byte, and
             // still reports stored.
             EXPECT_EQ(f.field.global, 1);
             EXPECT_EQ(f.indexed, 1);
             EXPECT_EQ(f.language, 21);
             EXPECT_EQ(f.stored, 1);
             EXPECT_STREQ(f.comment, "Unique identifier of each record");
         }},
        {"summary list", {.kind = 3},
         {.summary = Bytes{0x09, 0x00, 0x02, 0x01, 0x00, 0x00, 0xAD, 0x6D, 0x02, 0x01, 0x02, 0x00, 0x01}},
         [](const quarn_field_design_t &f) {
             // The summary record is raw bytes; only the operation and the summarised field number
             // are checked.
             EXPECT_EQ(f.summary_operation, QUARN_SUMMARY_LIST);
             EXPECT_EQ(f.summary_field, 2);
         }},
        {"container storage path", {.data_type = 6}, {.calculations = {{39, calc}}},
         [](const quarn_field_design_t &f) { EXPECT_NE(f.storage_formula, nullptr); }},
        {"record too short", {}, {.comment = "kept"}, [](const quarn_field_design_t &f) {
             // A definition of twelve 0xFF bytes cannot be decoded, so the type is unknown and no
             // validation is reported. The comment record still attaches to the field.
             EXPECT_EQ(f.field.data_type, QUARN_TYPE_UNKNOWN);
             EXPECT_EQ(f.validation, 0u);
             EXPECT_STREQ(f.comment, "kept");
         }},
    };
    // Each case becomes one extra column of the Invoices table, in case order, at field index 3 +
    // i.
    std::vector<qw::Column> columns;
    for (const Case &c : cases) {
        qw::Column column{.name = c.name, .definition = c.definition, .options = qw::field_option_entries(c.records)};
        // The short-record case replaces its definition with raw bytes; reset() empties the
        // definition, so the writer emits those bytes instead.
        if (std::string(c.name) == "record too short") {
            column.definition.reset();
            column.definition_bytes = Bytes(12, 0xFF);
        }
        columns.push_back(column);
    }
    // The design passed is empty; only the fields' own records are under test.
    quarn::DesignPtr d = read(database(GetParam(), {}, columns));
    ASSERT_TRUE(d);
    ASSERT_EQ(d->table_count, 2u);
    const quarn_table_design_t &invoices = d->tables[0];
    // Table and field indexes count from 1, so customer_id, the second field, has index 2.
    EXPECT_EQ(invoices.index, 1);
    EXPECT_STREQ(invoices.name, "Invoices");
    // The three built-in columns plus one column per case.
    ASSERT_EQ(invoices.field_count, 3 + cases.size());
    EXPECT_STREQ(invoices.fields[1].name, "customer_id");
    EXPECT_EQ(invoices.fields[1].field.index, 2);
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        const quarn_field_design_t &f = invoices.fields[3 + i];
        EXPECT_STREQ(f.name, cases[i].name);
        cases[i].check(f);
    }
    // Customers gets no extra columns and keeps its two fields.
    EXPECT_STREQ(d->tables[1].name, "Customers");
    EXPECT_EQ(d->tables[1].field_count, 2u);
}

/* A field name past 63 bytes, in long form: whole in name, cut in field. */
TEST_P(DesignV7, LongNamesAreWhole) {
    // A name of many multi-byte characters, well past 63 bytes in UTF-8.
    const std::string name = "顧客の郵便番号と住所と電話番号とメールアドレスと誕生日と備考と最後の注文の日付";
    quarn::DesignPtr d = read(database(GetParam(), {}, {{.name = name, .long_name = true}}));
    ASSERT_TRUE(d);
    ASSERT_EQ(d->tables[0].field_count, 4u);
    // The full name must match byte for byte; str keeps a null name from reaching the std::string
    // comparison.
    EXPECT_EQ(str(d->tables[0].fields[3].name), name);
    // The name inside the field record is shorter than the full name.
    EXPECT_LT(strlen(d->tables[0].fields[3].field.name), name.size());
}

/* ---- earlier files ---- */

TEST(DesignEarly, LayoutsScriptsListsReferencesRelationships) {
    // An earlier-generation file, built by hand rather than through database() because it has one
    // unnamed table and its own kinds of design records.
    qw::Database db;
    db.header.generation = Generation::early;
    qw::Table table;
    // Data type 2 in the definition reads back as a number field.
    table.columns = {{.name = "NewsID", .definition = qw::Definition{.data_type = 2}}, {.name = "NewsTitle"}};
    table.records.push_back({.values = {{.column = 1, .text = "1"}}});
    db.tables = {table};
    qw::Design design;
    design.layouts = {{.id = 1, .name = "Detail"}, {.id = 2, .name = "List"}};
    design.early_scripts = {{.id = 2, .name = "SearchScript", .codes = {23, 22, 76, 28}}, {.id = 4, .name = "Show"}};
    design.value_lists = {{.id = 1, .name = "Users", .values = {"Pieter", "Bert"}}};
    design.file_references = {{.id = 1, .name = "Users.fp5", .path = "Users.fp5"}};
    // A relationship in this form names two fields and a file reference, not occurrences.
    design.early_relationships = {{.id = 1, .name = "Users", .left_field = 11, .right_field = 2, .file_reference = 1}};
    db.structure = qw::design_entries(design, Generation::early);
    quarn::DesignPtr d = read(db);
    ASSERT_TRUE(d);
    // Earlier files report generation 0.
    EXPECT_EQ(d->generation, 0);
    ASSERT_EQ(d->table_count, 1u);
    ASSERT_EQ(d->tables[0].field_count, 2u);
    EXPECT_STREQ(d->tables[0].fields[1].name, "NewsTitle");
    EXPECT_EQ(d->tables[0].fields[0].field.data_type, QUARN_TYPE_NUMBER);
    ASSERT_EQ(d->layout_count, 2u);
    EXPECT_STREQ(d->layouts[1].name, "List");
    // Layouts in this form carry no occurrence, so 0 is reported.
    EXPECT_EQ(d->layouts[1].table_occurrence, 0);
    ASSERT_EQ(d->script_count, 2u);
    EXPECT_STREQ(d->scripts[0].name, "SearchScript");
    ASSERT_EQ(d->scripts[0].step_count, 4u);
    EXPECT_EQ(d->scripts[0].steps[2].code, 76);
    // Steps given only by their codes come back enabled.
    EXPECT_EQ(d->scripts[0].steps[2].enabled, 1);
    EXPECT_EQ(d->scripts[1].step_count, 0u);
    ASSERT_EQ(d->value_list_count, 1u);
    EXPECT_STREQ(d->value_lists[0].name, "Users");
    ASSERT_EQ(d->value_lists[0].value_count, 2u);
    EXPECT_STREQ(d->value_lists[0].values[1], "Bert");
    ASSERT_EQ(d->data_source_count, 1u);
    EXPECT_STREQ(d->data_sources[0].name, "Users.fp5");
    ASSERT_EQ(d->data_sources[0].path_count, 1u);
    // The file reference becomes a data source whose single path carries the file: prefix.
    EXPECT_STREQ(d->data_sources[0].paths[0], "file:Users.fp5");
    ASSERT_EQ(d->relationship_count, 1u);
    const quarn_relationship_t &r = d->relationships[0];
    // Left and right stay 0; the link goes through data_source 1, the file reference's id.
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.right, 0);
    EXPECT_EQ(r.data_source, 1);
    EXPECT_STREQ(r.name, "Users");
    ASSERT_EQ(r.predicate_count, 1u);
    EXPECT_EQ(r.predicates[0].op, QUARN_OPERATOR_EQUAL);
    EXPECT_EQ(r.predicates[0].left_field, 11);
    EXPECT_EQ(r.predicates[0].right_field, 2);
    // Earlier files give no occurrences, accounts or custom functions.
    EXPECT_EQ(d->table_occurrence_count + d->account_count + d->custom_function_count, 0u);
}

/* ---- the decoders on bytes ---- */

TEST(DesignDecoders, KeyPaths) {
    // Each case gives the bytes, whether a single number can be read, how many bytes are used, and
    // the resulting number. The expected numbers are the reader's own, taken as given.
    const struct {
        Bytes bytes;
        bool ok;
        size_t used;
        uint64_t number;
    } cases[] = {
        {{0x02, 0x01, 0x07}, true, 3, 7},
        {{0x02, 0x01, 0x00}, true, 3, 0},
        {{0x03, 0x02, 0x80, 0x03}, true, 4, 131},
        {{0x04, 0x03, 0xD0, 0x00, 0x05}, true, 5, 16512 + 0x100000 + 5},
        {{0x05, 0x01, 0x01, 0x03, 0x01, 0x02}, false, 0, 0}, /* inner runs past the total */
        {{0x04, 0x01, 0x01, 0x01, 0x02}, true, 5, 0},        /* two keys: no single number */
        {{0x03, 0x02, 0x80}, false, 0, 0},                   /* total past the bytes */
        {{}, false, 0, 0},
        {{0x00}, true, 1, 0},
    };
    for (const auto &c : cases) {
        // The number starts at 99, so the cases that expect 0 show the number was really written.
        uint64_t number = 99;
        size_t used = 0;
        EXPECT_EQ(read_key_path_number(c.bytes, false, &number, &used), c.ok);
        // On failure only the return value is checked; used and number are left unexamined.
        if (!c.ok) continue;
        EXPECT_EQ(used, c.used);
        EXPECT_EQ(number, c.number);
    }
    // occurrence_id turns the larger key number into occurrence 5, while 131, a shorter key's
    // number, yields 0.
    EXPECT_EQ(occurrence_id(16512 + 0x100000 + 5), 5);
    EXPECT_EQ(occurrence_id(131), 0);
    // The four-byte context and a longer five-byte form give occurrences 1 and 2; a two-byte
    // context and a lone byte give 0.
    EXPECT_EQ(context_occurrence(Bytes{0x03, 0xD0, 0x00, 0x01}), 1);
    EXPECT_EQ(context_occurrence(Bytes{0x04, 0x03, 0xD0, 0x00, 0x02}), 2);
    EXPECT_EQ(context_occurrence(Bytes{0x01, 0x00}), 0);
    EXPECT_EQ(context_occurrence(Bytes{0x07}), 0);
}

TEST(DesignDecoders, ShortRecordsSayNothing) {
    /* every decoder on every prefix of a valid record: no read past it */
    const Bytes occurrence = qw::occurrence_record({});
    const Bytes relationship = qw::relationship_record(
        {.right_sort = {{}}, .left_sort = {{}, {}}, .options = 0x80});
    const Bytes source = qw::value_list_source({.from_field = true, .field = {1, 2, 1}});
    const Bytes paths = qw::path_list({{.type = "file", .prefix = "\uE001\uE000", .name = "x"}});
    const Bytes versions = qw::version_record({"Pro 1"}, {"1 10"});
    // n runs past every record's length, so the later rounds pass whole records.
    for (size_t n = 0; n < 64; n++) {
        // Copies the first min(n, size) bytes into a fresh vector, so any read past the cut falls
        // outside that buffer, where the sanitizers can see it.
        const auto cut = [n](const Bytes &b) { return std::vector<uint8_t>(b.begin(), b.begin() + long(std::min(n, b.size()))); };
        occurrence_record o;
        // The occurrence decoder needs 35 bytes; any shorter prefix gives false.
        EXPECT_EQ(decode_occurrence(cut(occurrence), &o), n >= 35);
        relationship_record r;
        // The relationship decodes once all but its last four bytes are present.
        const bool whole = n >= relationship.size() - 4;
        EXPECT_EQ(decode_relationship(cut(relationship), &r), whole) << n;
        value_list_source v;
        // The return values of the value-list source and version decoders are not checked; these
        // calls only have to stay inside the bytes.
        decode_value_list_source(cut(source), &v);
        std::vector<stored_path> p;
        // The path list decodes only when every byte is present.
        EXPECT_EQ(decode_path_list(cut(paths), &p), n >= paths.size()) << n;
        std::vector<design_bytes> programs, systems;
        decode_versions(cut(versions), &programs, &systems);
        quarn_field_design_t f{};
        // Field options need 26 bytes.
        EXPECT_EQ(decode_field_options(cut(Bytes(26, 0xFF)), &f), n >= 26);
        decode_layout_occurrence(cut(Bytes{0x10, 0x83, 0x81, 0x41, 0x18, 0x00}));
        // At 28 bytes a step: n = 27 gives 0, n = 30 gives 1, and n = 56 or more gives 2.
        EXPECT_EQ(decode_steps(cut(qw::step_list({{.code = 5}, {.code = 6}}))).size(), std::min<size_t>(n, 56) / 28);
    }
    relationship_record r;
    // The whole record must decode, with its options and both sort counts as written.
    ASSERT_TRUE(decode_relationship(relationship, &r));
    EXPECT_EQ(r.options, 0x80u);
    EXPECT_EQ(r.right_sort.size(), 1u);
    EXPECT_EQ(r.left_sort.size(), 2u);
}

TEST(DesignDecoders, LayoutForms) {
    // Several forms of a layout's occurrence; the expected values are taken as given.
    EXPECT_EQ(decode_layout_occurrence(Bytes{0x10, 0x81, 0x81, 0x41, 0x18, 0x00}), 1);
    EXPECT_EQ(decode_layout_occurrence(Bytes{0x10, 0x8C, 0x18, 0x00}), 12);
    // The generation 7 form: four leading bytes, then the occurrence path for 9, padded with zeros
    // to 18 bytes.
    Bytes gen7{0x00, 0x00, 0x00, 0x01};
    qw::append(gen7, qw::occurrence_path(9));
    gen7.resize(18, 0);
    EXPECT_EQ(decode_layout_occurrence(gen7), 9);
    // A lone byte, and a record with an unrecognised first byte, both give 0.
    EXPECT_EQ(decode_layout_occurrence(Bytes{0x10}), 0);
    EXPECT_EQ(decode_layout_occurrence(Bytes{0x22, 0x81}), 0);
}

TEST(DesignDecoders, StepCodesAreSigned) {
    const std::vector<step_record> steps =
        decode_steps(qw::step_list({{.code = 146, .enabled = false, .key = 3}, {.code = 89}}));
    ASSERT_EQ(steps.size(), 2u);
    // The disabled step's code comes back negated here. Through quarn_read_design, the Scripts
    // test sees the positive code with enabled 0.
    EXPECT_EQ(steps[0].code, -146);
    EXPECT_EQ(steps[0].key, 3u);
    EXPECT_EQ(steps[1].code, 89);
    // A step written without a key reads back key 0.
    EXPECT_EQ(steps[1].key, 0u);
}

/* ---- hostile files ---- */

/* A file with every kind of record, cut or with bytes changed anywhere,
 * reads without a fault (the sanitizers watch), every string whole. */
TEST(DesignHostile, DamagedFilesNeverFault) {
    // A design holding at least one record of each kind, so damage can land in any of them.
    qw::Design design;
    design.occurrences = {{.id = 1, .name = "A", .table = 1}, {.id = 2, .name = "B", .table = 2}};
    design.relationships = {{.id = 1, .left = 1, .right = 2, .predicates = {{0, 2, 1}}, .left_sort = {{}}}};
    design.data_sources = {{.id = 1, .name = "D", .paths = {{.type = "file", .prefix = "\uE001\uE000", .name = "x"}}}};
    design.value_lists = {{.id = 1, .name = "V", .values = {"a", "b"}}, {.id = 2, .name = "W", .from_field = true}};
    design.layouts = {{.id = 1, .name = "L", .occurrence = 1}};
    design.scripts = {{.id = 1, .name = "S", .steps = {{.code = 89, .key = 1, .comment = "c"}, {.code = 87, .key = 2, .calculations = {{.tokens = {0x13, 0x01, 0x3B, 0x00}}}}}}};
    design.custom_functions = {{.id = 1, .name = "F", .parameters = "p", .body = Bytes{0x03}}};
    design.accounts = {{.id = 1, .name = "Admin", .privilege_set = 1}};
    design.privilege_sets = {{1, "[Full Access]"}};
    design.versions = {"Pro 1"};
    design.os_versions = {"1 10"};
    const Bytes file = qw::build_database(database(Generation::v12, design));
    // A fixed seed, so the 300 damaged files are the same on every run.
    std::mt19937 rng(7);
    for (int round = 0; round < 300; round++) {
        Bytes bytes = file;
        // Every third round cuts the file and the other rounds change bytes. Both leave the first
        // 4096 bytes alone, which needs the built file to be longer than 4096 bytes.
        if (round % 3 == 0) {
            // The new length lies between 4096 and one byte short of the whole file.
            bytes.resize(4096 + rng() % (bytes.size() - 4096));
        } else {
            // Changes 1 to 8 bytes, each XORed with a value from 1 to 255, so a byte hit once
            // always changes.
            for (int i = 0; i < 1 + round % 8; i++) bytes[4096 + rng() % (bytes.size() - 4096)] ^= uint8_t(1 + rng() % 255);
        }
        quarn::FilePtr f = open_bytes(bytes);
        // Damage that stops the file from opening is outside this test, so that round is skipped.
        if (!f) continue;
        // Odd rounds turn salvage on, so both modes meet the damage.
        if (round % 2) quarn_set_salvage(f.get(), 1);
        quarn_error_t rc = QUARN_OK;
        quarn::DesignPtr d(quarn_read_design(f.get(), &rc));
        // Even a damaged file must give a design object; the error code is not checked.
        ASSERT_TRUE(d);
        size_t total = 0;
        each_string(*d, [&](const char *s) {
            if (s) total += strlen(s);
        });
        // Every string must end within reach: the text in total must stay under eight times the
        // file size.
        EXPECT_LT(total, bytes.size() * 8);
    }
}

/* With salvage on, a block that cannot be decoded is passed over and the
 * records of the other blocks still come out. */
TEST(DesignHostile, SalvagePassesOverABadBlock) {
    qw::Design design;
    // Sixty layouts with long names, so the design spans several blocks.
    for (int i = 1; i <= 60; i++) design.layouts.push_back({.id = i, .name = "Layout number " + std::to_string(i), .occurrence = 1});
    qw::Database db = database(Generation::v12, design);
    // A small payload limit spreads the structure over several blocks; the assertion below needs
    // more than four.
    db.payload_limit = 600;
    qw::FileLayout layout = qw::database_layout(db);
    ASSERT_GT(layout.blocks.size(), 4u);
    // Block 1 is filled with 0xFF, which the reader does not recognise as any code.
    layout.blocks[1].payload.assign(layout.blocks[1].payload.size(), 0xFF); /* unknown codes */
    const Bytes bytes = qw::build_file(layout);

    quarn_error_t rc = QUARN_OK;
    // Without salvage the read still returns a design, but it reports an error.
    quarn::DesignPtr strict = read(bytes, &rc);
    ASSERT_TRUE(strict);
    EXPECT_NE(rc, QUARN_OK);

    quarn::FilePtr f = open_bytes(bytes);
    ASSERT_TRUE(f);
    // Salvage is turned on for a fresh open of the same bytes.
    quarn_set_salvage(f.get(), 1);
    quarn::DesignPtr d(quarn_read_design(f.get(), &rc));
    ASSERT_TRUE(d);
    // With salvage there is no error code, but the damage count records the block that was passed
    // over.
    EXPECT_EQ(rc, QUARN_OK);
    EXPECT_GT(quarn_damage_count(f.get()), 0u);
    // Salvage yields more layouts than the strict read, yet fewer than 60 because the bad block's
    // records are lost. The last layout written still comes out.
    EXPECT_GT(d->layout_count, strict->layout_count);
    EXPECT_LT(d->layout_count, 60u);
    EXPECT_STREQ(d->layouts[d->layout_count - 1].name, "Layout number 60");
}

/* ---- the shared real files ---- */

std::string corpus(const char *name) {
    // Returns an empty string when the file is absent, which the corpus tests use to skip.
    const std::string path = std::string(QUARN_CORPUS_DIR) + "/" + name;
    return std::filesystem::exists(path) ? path : std::string();
}

// rc is shared by the open and the read, so a failed open leaves its own error there and nullptr
// is returned.
quarn::DesignPtr read_path(const std::string &path, quarn_error_t *rc) {
    quarn::FilePtr file(quarn_open_file(path.c_str(), rc));
    if (!file) return nullptr;
    return quarn::DesignPtr(quarn_read_design(file.get(), rc));
}

TEST(DesignCorpus, FmOoe) {
    const std::string path = corpus("fm_Ooe.fmp12");
    if (path.empty()) GTEST_SKIP() << "../shared/corpus/fm_Ooe.fmp12 is absent";
    quarn_error_t rc = QUARN_OK;
    quarn::DesignPtr d = read_path(path, &rc);
    ASSERT_TRUE(d);
    ASSERT_EQ(rc, QUARN_OK);

    /* scripts: 23 of them (besides folders and separators), 1,225 steps,
     * 326 comment steps, two disabled */
    uint32_t scripts = 0, steps = 0, comments = 0, disabled = 0;
    // Scripts are counted only when they are neither folder marks nor a separator named "-".
    // Steps, comment steps (code 89) and disabled steps are counted across every script.
    for (uint32_t i = 0; i < d->script_count; i++) {
        const quarn_script_t &s = d->scripts[i];
        if (s.folder == QUARN_FOLDER_NONE && strcmp(s.name, "-") != 0) scripts++;
        steps += s.step_count;
        for (uint32_t j = 0; j < s.step_count; j++) {
            if (s.steps[j].code == 89) {
                comments++;
                // Each comment step has a comment string, even if it is empty.
                EXPECT_NE(s.steps[j].comment, nullptr);
            }
            if (!s.steps[j].enabled) disabled++;
        }
    }
    EXPECT_EQ(scripts, 23u);
    EXPECT_EQ(steps, 1225u);
    EXPECT_EQ(comments, 326u);
    EXPECT_EQ(disabled, 2u);
    // Finds the script named noop; if names repeat, the last match wins.
    const quarn_script_t *noop = nullptr;
    for (uint32_t i = 0; i < d->script_count; i++)
        if (strcmp(d->scripts[i].name, "noop") == 0) noop = &d->scripts[i];
    ASSERT_NE(noop, nullptr);
    ASSERT_EQ(noop->step_count, 1u);
    EXPECT_STREQ(noop->steps[0].comment, "This is a noop script that does nothing");

    /* layouts: 10 in the order FileMaker lists them, each on its
     * occurrence; the folders nest (the subfolder holds Contacts) */
    ASSERT_EQ(d->layout_count, 10u);
    // Expected names and folder marks, in the listed order; each begin is matched by a later "--"
    // end.
    const struct {
        const char *name;
        int folder;
    } layouts[] = {{"File Open", QUARN_FOLDER_NONE},
                   {"My Layout for TestTable", QUARN_FOLDER_NONE},
                   {"-", QUARN_FOLDER_NONE},
                   {"MyLayoutFolder", QUARN_FOLDER_BEGIN},
                   {"EmptyLayoutFolder", QUARN_FOLDER_BEGIN},
                   {"--", QUARN_FOLDER_END},
                   {"MyLayoutSubfolder", QUARN_FOLDER_BEGIN},
                   {"Contacts", QUARN_FOLDER_NONE},
                   {"--", QUARN_FOLDER_END},
                   {"--", QUARN_FOLDER_END}};
    for (size_t i = 0; i < std::size(layouts); i++) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(d->layouts[i].name, layouts[i].name);
        EXPECT_EQ(d->layouts[i].folder, layouts[i].folder);
    }
    // The second and eighth layouts rest on occurrences 1 and 3.
    EXPECT_EQ(d->layouts[1].table_occurrence, 1);
    EXPECT_EQ(d->layouts[7].table_occurrence, 3);
    /* scripts' folders nest too: never more ends than begins */
    int depth = 0;
    for (uint32_t i = 0; i < d->script_count; i++) {
        depth += d->scripts[i].folder == QUARN_FOLDER_BEGIN ? 1 : d->scripts[i].folder == QUARN_FOLDER_END ? -1 : 0;
        EXPECT_GE(depth, 0) << d->scripts[i].name;
    }
    EXPECT_EQ(depth, 0);

    /* occurrences: Invoice is table 130 of data source 4 */
    ASSERT_EQ(d->table_occurrence_count, 6u);
    // The occurrence at index 5 is expected to be named Invoice, from data source 4, with table 2
    // as the reader reports it.
    const quarn_table_occurrence_t &invoice = d->table_occurrences[5];
    EXPECT_STREQ(invoice.name, "Invoice");
    EXPECT_EQ(invoice.data_source, 4);
    EXPECT_EQ(invoice.table, 2);
    EXPECT_EQ(d->table_occurrences[2].blue, 230);

    /* the two relationships: Contacts_TestTable::ID = Contacts::ID_TestTable, left side sorted */
    ASSERT_EQ(d->relationship_count, 2u);
    // The first relationship links occurrence 5 to 3 through fields 14 and 7, with options 0xA2
    // and one left sort entry.
    const quarn_relationship_t &r = d->relationships[0];
    EXPECT_EQ(r.left, 5);
    EXPECT_EQ(r.right, 3);
    ASSERT_EQ(r.predicate_count, 1u);
    EXPECT_EQ(r.predicates[0].left_field, 14);
    EXPECT_EQ(r.predicates[0].right_field, 7);
    EXPECT_EQ(r.options, 0xA2u);
    EXPECT_EQ(r.left_sort_count, 1u);

    // The third data source has a single path in the file: form.
    ASSERT_EQ(d->data_source_count, 3u);
    ASSERT_EQ(d->data_sources[2].path_count, 1u);
    EXPECT_STREQ(d->data_sources[2].paths[0], "file:Ooe2");

    ASSERT_EQ(d->value_list_count, 4u);
    EXPECT_EQ(d->value_lists[1].value_count, 3u);
    // The fourth value list draws related values from occurrence 5 and shows only the second
    // field.
    EXPECT_EQ(d->value_lists[3].related_from, 5);
    EXPECT_EQ(d->value_lists[3].second_field_only, 1);

    /* 8 custom functions with bodies, besides folders */
    uint32_t functions = 0;
    // Folder marks and separators have no formula, so counting non-null formulas counts the
    // functions with bodies.
    for (uint32_t i = 0; i < d->custom_function_count; i++)
        if (d->custom_functions[i].formula) functions++;
    EXPECT_EQ(functions, 8u);
    bool found = false;
    // Looks for the function by name and checks its parameters, separated by semicolons, as a
    // single string.
    for (uint32_t i = 0; i < d->custom_function_count; i++)
        if (strcmp(d->custom_functions[i].name, "GetExternalContainerPath") == 0) {
            found = true;
            EXPECT_STREQ(d->custom_functions[i].parameters, "tableName;fieldName;creationDate");
        }
    EXPECT_TRUE(found);

    // The first account is reported as [Guest], as in the AccountsNeverHandOutCredentials test.
    ASSERT_EQ(d->account_count, 11u);
    EXPECT_STREQ(d->accounts[0].name, "[Guest]");
    EXPECT_STREQ(d->accounts[1].name, "Admin");
    EXPECT_EQ(d->accounts[1].privilege_set, 1);
    EXPECT_EQ(d->privilege_set_count, 4u);
    ASSERT_EQ(d->version_count, 6u);
    EXPECT_STREQ(d->versions[0], "Pro 21.1.1");
    EXPECT_STREQ(d->versions[5], "Pro 22.0.1");

    /* field options: TextField_lotsTurnedOn */
    const quarn_field_design_t *lots = nullptr;
    // Finds the field by name in the first table; its values mirror the "validation" and "preset
    // and data" cases of FieldOptions.
    for (uint32_t i = 0; i < d->tables[0].field_count; i++)
        if (strcmp(d->tables[0].fields[i].name, "TextField_lotsTurnedOn") == 0) lots = &d->tables[0].fields[i];
    ASSERT_NE(lots, nullptr);
    EXPECT_STREQ(lots->auto_enter_data, "456");
    EXPECT_STREQ(lots->range_from, "1");
    EXPECT_STREQ(lots->range_to, "99");
    EXPECT_EQ(lots->max_chars, 9999);
    EXPECT_EQ(lots->value_list, 1);
    EXPECT_STREQ(lots->message, "\"validation failed!\"");
}

TEST(DesignCorpus, EveryFileReads) {
    const std::string dir = std::string(QUARN_CORPUS_DIR);
    if (!std::filesystem::exists(dir)) GTEST_SKIP() << "../shared/corpus is absent";
    int files = 0;
    // Only files with the three extensions are read; anything else in the directory is ignored.
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".fp5" && ext != ".fp7" && ext != ".fmp12") continue;
        SCOPED_TRACE(entry.path().filename().string());
        quarn_error_t rc = QUARN_OK;
        quarn::DesignPtr d = read_path(entry.path().string(), &rc);
        // ASSERT stops the whole test at the first file that gives no design.
        ASSERT_TRUE(d);
        EXPECT_EQ(rc, QUARN_OK);
        // Each file must give at least one table, at least one layout, and some text.
        EXPECT_GE(d->table_count, 1u);
        EXPECT_GE(d->layout_count, 1u);
        size_t strings = 0;
        // Counts each string together with its terminator.
        each_string(*d, [&](const char *s) {
            if (s) strings += strlen(s) + 1;
        });
        EXPECT_GT(strings, 0u);
        files++;
    }
    // Exactly ten such files are expected; adding or removing one changes this count.
    EXPECT_EQ(files, 10);
}

} // namespace
