/*
 * The design's reports on designs built by hand: the text form of quarn
 * schema (field options, formulas indented, relationships in words,
 * folders, script steps indented by If and Loop, empty sections left out),
 * the JSON document read back with yajl's tree (the keys users rely on,
 * step texts equal to the text form's lines, no NaN), the HTML page
 * (everything escaped, every link reaching an anchor, formulas linking the
 * fields they name and fields listing where they are used, tags balanced),
 * and the JSON export's fields, relationships and value lists from the same
 * writer.
 */
#include "design_html.h"
#include "design_json.h"
#include "design_text.h"
#include "format.h"
#include "quarn_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace {

using namespace qq;

// Builds a field with one repetition, stored, and the same name in both the fixed-size field
// record and the design's name pointer. Callers give the data type and, for calculations and
// summaries, the kind, then set further options on the returned copy.
quarn_field_design_t field(int32_t index, const char *name, int32_t type, int32_t kind = QUARN_KIND_NORMAL) {
    quarn_field_design_t f{};
    f.field.index = index;
    f.field.data_type = type;
    f.field.kind = kind;
    f.field.repetitions = 1;
    // The "%s" format copies the name as it is even when it holds a percent sign, and snprintf
    // cuts it to the buffer and always ends it with a NUL.
    snprintf(f.field.name, sizeof f.field.name, "%s", name);
    // Only the pointer is kept, so the name must outlive the field; every caller passes a string
    // literal.
    f.name = name;
    f.stored = 1;
    return f;
}

// Builds a script step. The calculations are borrowed, not copied, so the vector must outlive the
// step and must not grow afterwards, or the stored pointer dangles.
quarn_script_step_t step(int32_t code, const char *name, std::vector<const char *> *calculations = nullptr,
                         bool enabled = true, const char *comment = nullptr) {
    quarn_script_step_t s{};
    s.code = code;
    s.name = name;
    s.enabled = enabled;
    s.comment = comment;
    // Without calculations the count stays 0 and the pointer stays null, from the
    // value-initialised step.
    if (calculations) {
        s.calculation_count = static_cast<uint32_t>(calculations->size());
        s.calculations = calculations->data();
    }
    return s;
}

/* Invoices (serial id, a customer validated by a value list, an unstored
 * calculation naming a field of its own table, one of an occurrence and
 * one of another file's occurrence, a summary), Customers (with a hostile
 * field name), three occurrences, two relationships, a data source, two
 * value lists, layouts in a folder, scripts with nested steps, a custom
 * function, accounts and versions. */
struct Sample {
    // The design, tables, relationships and scripts all point into these vectors, so a Sample must
    // stay where it is built. A copy would carry a design still pointing into the original's
    // vectors. Each test here builds it in place as a const local.
    std::vector<quarn_field_design_t> invoices, customers;
    std::vector<quarn_table_design_t> tables;
    std::vector<quarn_table_occurrence_t> occurrences;
    // Invoices field 2 (customer_id) equals Customers field 1 (id), which the text form reads as
    // "Invoices::customer_id = Customers::id".
    std::vector<quarn_predicate_t> one = {{QUARN_OPERATOR_EQUAL, 2, 1}};
    // A cartesian predicate on the two ids, then a "≠" between tax (field 4) and the hostile-named
    // Customers field 3; the text form joins the two with AND.
    std::vector<quarn_predicate_t> two = {{QUARN_OPERATOR_CARTESIAN, 1, 1}, {QUARN_OPERATOR_NOT_EQUAL, 4, 3}};
    // The right side's sort, which the reports show as Customers::name.
    std::vector<quarn_sort_field_t> sort = {{2, 2, 1}};
    std::vector<quarn_relationship_t> relationships;
    // The data source's two paths, which the text form lists separated by commas.
    std::vector<const char *> paths = {"file:Companion", "file:../Other"};
    std::vector<quarn_data_source_t> sources;
    // "<script>" must come out escaped in the HTML page, never as a tag.
    std::vector<const char *> colours = {"Red", "Green", "<script>"};
    std::vector<quarn_value_list_t> lists;
    std::vector<quarn_layout_t> layouts;
    // Each step's calculations, in order. The quoted "Customers::name" in set_field is a text
    // literal: the HTML page must not link it, although it spells a field.
    std::vector<const char *> set_x = {"$x", "Invoices::total"}, if_x = {"$x > 1"}, exit_if = {"Invoices::tax = 0"},
                              set_field = {"Customers::name", "\"Customers::name\""};
    std::vector<quarn_script_step_t> steps, hidden_steps;
    std::vector<quarn_script_t> scripts;
    std::vector<quarn_custom_function_t> functions;
    // Privilege sets by id, and the single extended privilege; the reports name them one per line.
    std::vector<quarn_named_object_t> sets = {{1, "[Full Access]"}, {2, "[Read-Only Access]"}},
                                      extended = {{1, "fmapp"}};
    // The third member is the privilege set's id: [Guest] gets 2 (read-only), Admin gets 1 (full
    // access), and Ghost's 9 matches no set, so it is shown by number as "privilege set 9".
    std::vector<quarn_account_t> accounts = {{1, "[Guest]", 2}, {2, "Admin", 1}, {3, "Ghost", 9}};
    // Listed as they are, one per line, under versions and operating systems.
    std::vector<const char *> versions = {"Pro 12.0v1", "Pro 19.5.3"}, systems = {"Mac OS X 10.6"};
    quarn_design_t design{};

    Sample() {
        invoices = {field(1, "id", QUARN_TYPE_NUMBER), field(2, "customer_id", QUARN_TYPE_NUMBER),
                    field(3, "total", QUARN_TYPE_NUMBER, QUARN_KIND_CALCULATION), field(4, "tax", QUARN_TYPE_NUMBER),
                    field(5, "Sum total", QUARN_TYPE_NUMBER, QUARN_KIND_SUMMARY)};
        // id is a serial number whose next value the text reports as "next value 1001". It is also
        // required and unique with no override, and it is indexed.
        invoices[0].auto_enter = QUARN_AUTO_ENTER_SERIAL;
        invoices[0].serial_next = "1001";
        invoices[0].validation = QUARN_VALIDATE_NOT_EMPTY | QUARN_VALIDATE_UNIQUE;
        invoices[0].indexed = 1;
        // customer_id is validated by value list 1 ("Customer ids") with a message, and the user
        // may override. Its comment adds the "comment:" line.
        invoices[1].validation = QUARN_VALIDATE_VALUE_LIST | QUARN_VALIDATE_MESSAGE;
        invoices[1].value_list = 1;
        invoices[1].user_may_override = 1;
        invoices[1].message = "Pick a customer";
        invoices[1].comment = "who pays";
        // The \r splits the formula into two indented lines in the text form, while JSON keeps it
        // whole. Lines is another file's occurrence, so Lines::amount stays unlinked in HTML. tax
        // and Customers::id link, and the quoted "tax" does not.
        invoices[2].formula = "Sum ( Lines::amount ) // every line\r+ tax + Customers::id & \"tax\"";
        // An unstored calculation: the text reports "storage: unstored" and JSON reports stored as
        // false.
        invoices[2].stored = 0;
        // A total of field 3, so the text reads "summary: total of total".
        invoices[4].summary_operation = QUARN_SUMMARY_TOTAL;
        invoices[4].summary_field = 3;
        customers = {field(1, "id", QUARN_TYPE_NUMBER), field(2, "name", QUARN_TYPE_TEXT),
                     field(3, "<b>&'\"x", QUARN_TYPE_TEXT)};
        // A creation-account-name auto-entry, checked as a line of its own in the text form.
        customers[1].auto_enter = QUARN_AUTO_ENTER_PRESET;
        customers[1].auto_enter_preset = QUARN_PRESET_CREATION_ACCOUNT;
        // Each table is id, name, field count and fields; each count must match its vector's size.
        tables = {{1, "Invoices", 5, invoices.data()}, {2, "Customers", 3, customers.data()}};

        // Each occurrence is id, name, data source (0 for this file), table, left, top, width,
        // height, collapsed flag, then red, green and blue. Customers is collapsed and coloured
        // #102030. Lines comes from data source 1, so it names table 130 of Companion, and its NaN
        // left must appear in JSON as null.
        occurrences = {{1, "Invoices", 0, 1, 10, 20, 120, 80, 0, 0xff, 0x80, 0x00},
                       {2, "Customers", 0, 2, 200, 20, 120, 80, 1, 0x10, 0x20, 0x30},
                       {3, "Lines", 1, 130, NAN, 20, 120, 80, 0, 0, 0, 0}};
        quarn_relationship_t r1{};
        r1.id = 1;
        r1.left = 1;
        r1.right = 2;
        r1.predicate_count = 1;
        r1.predicates = one.data();
        // The two right-side options give "creates and deletes related records; sorted by
        // Customers::name" under Customers.
        r1.options = QUARN_RELATIONSHIP_RIGHT_CREATE_DELETE | QUARN_RELATIONSHIP_RIGHT_SORTED;
        r1.right_sort_count = 1;
        r1.right_sort = sort.data();
        quarn_relationship_t r2{};
        r2.id = 2;
        r2.left = 1;
        r2.right = 2;
        r2.predicate_count = 2;
        r2.predicates = two.data();
        // A bare option value with no named constant; the expected text below shows what the
        // reports make of it.
        r2.options = 0x20;
        relationships = {r1, r2};
        // Data source 1, Companion, with both paths; the occurrence Lines refers to it.
        sources = {{1, "Companion", 2, paths.data()}};

        // Values come from Customers::id (table 2, field 1), with Customers::name (table 2, field
        // 2) as the second field, and only those related from occurrence 1, Invoices.
        quarn_value_list_t from_field{};
        from_field.id = 1;
        from_field.name = "Customer ids";
        from_field.from_field = 1;
        from_field.field = {2, 1, 1};
        from_field.second_field = {2, 2, 1};
        from_field.related_from = 1;
        // A custom list of three values, one of them a tag to be escaped. It names no field, so
        // JSON gives it no "field" key at all.
        quarn_value_list_t custom{};
        custom.id = 2;
        custom.name = "Colours";
        custom.value_count = 3;
        custom.values = colours.data();
        lists = {from_field, custom};

        // Each layout is id, name, occurrence and folder marker. Reports opens a folder that holds
        // By customer, which is indented beneath it. The unnamed end marker gives no line, and "-"
        // is printed as it stands.
        layouts = {{1, "Invoices", 1, QUARN_FOLDER_NONE}, {2, "Reports", 0, QUARN_FOLDER_BEGIN},
                   {3, "By customer", 2, QUARN_FOLDER_NONE}, {4, "", 0, QUARN_FOLDER_END},
                   {5, "-", 0, QUARN_FOLDER_NONE}};

        // Covers every step rule. A comment step with text prints "# start here", and If and Loop
        // indent the steps up to their End. Else sits at its If's level, and a disabled step gets
        // "// " in front. An unknown nameless code prints "step#9999", and a disabled comment with
        // empty text becomes "// #".
        steps = {step(89, "# (comment)", nullptr, true, "start here"),
                 step(141, "Set Variable", &set_x),
                 step(68, "If", &if_x),
                 step(71, "Loop"),
                 step(72, "Exit Loop If", &exit_if),
                 step(76, "Set Field", &set_field, false),
                 step(73, "End Loop"),
                 step(69, "Else"),
                 step(9999, nullptr),
                 step(70, "End If"),
                 step(89, "# (comment)", nullptr, false, "")};
        // Two End Ifs come before any If, yet the expected text keeps all three at the script's
        // own indentation, so the depth never drops below zero.
        hidden_steps = {step(70, "End If"), step(70, "End If"), step(68, "If", &if_x)};
        // Each script is id, name, folder marker, hidden flag, step count and steps. Tools opens a
        // folder holding the hidden Unbalanced script, and the unnamed end marker gives no line.
        scripts = {{1, "Startup", QUARN_FOLDER_NONE, 0, static_cast<uint32_t>(steps.size()), steps.data()},
                   {2, "Tools", QUARN_FOLDER_BEGIN, 0, 0, nullptr},
                   {3, "Unbalanced", QUARN_FOLDER_NONE, 1, static_cast<uint32_t>(hidden_steps.size()),
                    hidden_steps.data()},
                   {4, "", QUARN_FOLDER_END, 0, 0, nullptr}};
        // The parameters "a;b" come out as "Add(a; b)" in the text and as two strings in JSON, and
        // the \r splits the body into two indented lines.
        functions = {{1, "Add", "a;b", "a + b\r// the sum", QUARN_FOLDER_NONE}};

        // The design carries only pointers and counts, so every count must equal its array's
        // length; the fixed 2s and 3s here match the vectors built above.
        design.generation = 12;
        design.table_count = 2;
        design.tables = tables.data();
        design.table_occurrence_count = 3;
        design.table_occurrences = occurrences.data();
        design.relationship_count = 2;
        design.relationships = relationships.data();
        design.data_source_count = 1;
        design.data_sources = sources.data();
        design.value_list_count = 2;
        design.value_lists = lists.data();
        design.layout_count = static_cast<uint32_t>(layouts.size());
        design.layouts = layouts.data();
        design.script_count = static_cast<uint32_t>(scripts.size());
        design.scripts = scripts.data();
        design.custom_function_count = 1;
        design.custom_functions = functions.data();
        design.account_count = 3;
        design.accounts = accounts.data();
        design.privilege_set_count = 2;
        design.privilege_sets = sets.data();
        design.extended_privilege_count = 1;
        design.extended_privileges = extended.data();
        design.version_count = 2;
        design.versions = versions.data();
        design.os_version_count = 1;
        design.os_versions = systems.data();
    }
};

// The file the reports describe: the path heads the text form, and the name becomes JSON's
// file.name.
qdesign::ReportFile report_file() {
    qdesign::ReportFile file{"/data/Sales.fmp12", "Sales.fmp12", {}};
    file.info.generation = 12;
    file.info.size = 4096;
    snprintf(file.info.version, sizeof file.info.version, "%s", "Pro 12.0");
    return file;
}

/* The lines of text from the one that equals first to the next empty one. */
std::vector<std::string> block(const std::string &text, const std::string &first) {
    // The start is matched only by a whole line, so "  id" finds the option heading and not the
    // table row "      1  id ...". When no line equals first the result is empty, and so it is
    // when first is itself empty, since that line both starts and ends the block.
    std::istringstream in(text);
    std::vector<std::string> lines;
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line == first) inside = true;
        if (!inside) continue;
        if (line.empty()) break;
        lines.push_back(line);
    }
    return lines;
}

TEST(DesignText, EverySectionInWords) {
    const Sample sample;
    const qdesign::DesignIndex index(sample.design);
    const std::string text = qdesign::design_text(report_file(), index);

    // The text form opens with the file's full path, not its name.
    EXPECT_EQ(text.substr(0, text.find('\n')), "/data/Sales.fmp12");
    // Each column is as wide as its longest entry, so customer_id sets the field column, with two
    // spaces before the next.
    EXPECT_EQ(block(text, "table Invoices (5 fields)"),
              (std::vector<std::string>{
                  "table Invoices (5 fields)",
                  "      #  field        type       kind         global  repetitions",
                  "      1  id           number     normal       no      1",
                  "      2  customer_id  number     normal       no      1",
                  "      3  total        number     calculation  no      1",
                  "      4  tax          number     normal       no      1",
                  "      5  Sum total    number     summary      no      1",
              }));
    /* the options follow the field table, a multi-line formula indented */
    EXPECT_EQ(block(text, "  id"), (std::vector<std::string>{
                                       "  id",
                                       "    auto-enter: serial number; next value 1001",
                                       "    validation: not empty, unique; the user may not override",
                                       "    storage: indexed",
                                       "  customer_id",
                                       "    validation: member of value list Customer ids; the user may override",
                                       "      message: Pick a customer",
                                       "    comment: who pays",
                                       "  total",
                                       "    storage: unstored",
                                       "    formula:",
                                       "      Sum ( Lines::amount ) // every line",
                                       "      + tax + Customers::id & \"tax\"",
                                       "  Sum total",
                                       "    summary: total of total",
                                   }));
    // Customers' name has only an auto-entry option; it is searched for directly because the block
    // found by "  id" is Invoices'.
    EXPECT_NE(text.find("  name\n    auto-enter: creation account name\n"), std::string::npos) << text;

    EXPECT_EQ(block(text, "relationships (2)"),
              (std::vector<std::string>{
                  "relationships (2)",
                  "  Invoices::customer_id = Customers::id",
                  "    Customers: creates and deletes related records; sorted by Customers::name",
                  "  Invoices::id × Customers::id AND Invoices::tax ≠ Customers::<b>&'\"x",
                  "    Invoices: creates or deletes related records (one of the two)",
              }));
    // The arrows line up after the longest name, Customers. An external occurrence names its table
    // by number and its data source by name.
    EXPECT_EQ(block(text, "table occurrences (3)"), (std::vector<std::string>{
                                                         "table occurrences (3)",
                                                         "  Invoices   → Invoices",
                                                         "  Customers  → Customers",
                                                         "  Lines      → table 130 of Companion",
                                                     }));
    EXPECT_EQ(block(text, "data sources (1)"),
              (std::vector<std::string>{"data sources (1)", "  Companion  file:Companion, file:../Other"}));
    EXPECT_EQ(block(text, "value lists (2)"),
              (std::vector<std::string>{
                  "value lists (2)",
                  "  Customer ids  values from Customers::id and Customers::name; only related values from Invoices",
                  "  Colours       3 custom values", "    Red", "    Green", "    <script>"}));
    // The folder's member is indented two more spaces, and the name column is as wide as By
    // customer, the longest name, across both levels.
    EXPECT_EQ(block(text, "layouts (5)"), (std::vector<std::string>{"layouts (5)", "  Invoices     Invoices",
                                                                    "  folder Reports",
                                                                    "    By customer  Customers", "  -"}));
    // Each script line is indented by two spaces, and each open If, Loop or folder adds two more;
    // Else steps back to its If's level.
    EXPECT_EQ(block(text, "scripts (4)"), (std::vector<std::string>{
                                               "scripts (4)",
                                               "  Startup",
                                               "    # start here",
                                               "    Set Variable [ $x ; Invoices::total ]",
                                               "    If [ $x > 1 ]",
                                               "      Loop",
                                               "        Exit Loop If [ Invoices::tax = 0 ]",
                                               "        // Set Field [ Customers::name ; \"Customers::name\" ]",
                                               "      End Loop",
                                               "    Else",
                                               "      step#9999",
                                               "    End If",
                                               "    // #",
                                               "  folder Tools",
                                               "    Unbalanced (hidden)",
                                               "      End If",
                                               "      End If",
                                               "      If [ $x > 1 ]",
                                           }));
    EXPECT_EQ(block(text, "custom functions (1)"),
              (std::vector<std::string>{"custom functions (1)", "  Add(a; b) =", "    a + b", "    // the sum"}));
    // The arrows line up after the longest account name.
    EXPECT_EQ(block(text, "accounts (3)"), (std::vector<std::string>{"accounts (3)", "  [Guest]  → [Read-Only Access]",
                                                                     "  Admin    → [Full Access]",
                                                                     "  Ghost    → privilege set 9"}));
    // Plain lists: one indented line per name, with no columns.
    EXPECT_NE(text.find("\nextended privileges (1)\n  fmapp\n"), std::string::npos);
    EXPECT_NE(text.find("\nversions (2)\n  Pro 12.0v1\n  Pro 19.5.3\n\noperating systems (1)\n  Mac OS X 10.6\n"),
              std::string::npos);
}

// Only the table and accounts sections appear, and the text ends after the last account with no
// blank line.
TEST(DesignText, EmptySectionsLeftOutAndWideNamesAligned) {
    std::vector<quarn_field_design_t> fields = {field(1, "名前", QUARN_TYPE_TEXT), field(2, "id", QUARN_TYPE_NUMBER)};
    std::vector<quarn_table_design_t> tables = {{1, "顧客", 2, fields.data()}};
    std::vector<quarn_account_t> accounts = {{1, "管理者", 0}, {2, "ab", 0}};
    quarn_design_t design{};
    design.table_count = 1;
    design.tables = tables.data();
    design.account_count = 2;
    design.accounts = accounts.data();
    const std::string text = qdesign::design_text(report_file(), qdesign::DesignIndex(design));
    // Columns count display cells, not bytes. 名前 fills four cells of the five-cell field column,
    // so three spaces follow it where "id" gets five; 管理者 fills six, so "ab" gets six spaces to
    // reach the arrow.
    EXPECT_EQ(text, "/data/Sales.fmp12\n"
                    "\n"
                    "table 顧客 (2 fields)\n"
                    "      #  field  type       kind         global  repetitions\n"
                    "      1  名前   text       normal       no      1\n"
                    "      2  id     number     normal       no      1\n"
                    "\n"
                    "accounts (2)\n"
                    "  管理者  → no privilege set\n"
                    "  ab      → no privilege set\n");
}

/* An earlier file: one table, no occurrences; a relationship is named,
 * starts from the table and reaches a field (known by number only) of the
 * file a file reference names. */
TEST(DesignText, EarlyFilesRelationshipsByName) {
    // Field number 11, so the predicate's left side is found by the field's index and not by its
    // position.
    std::vector<quarn_field_design_t> fields = {field(11, "NewsUser", QUARN_TYPE_TEXT)};
    std::vector<quarn_table_design_t> tables = {{1, "News", 1, fields.data()}};
    std::vector<quarn_data_source_t> sources = {{1, "Users.fp5", 0, nullptr}};
    // Left field 11 of News, right field 2 of the referenced file, which the design does not
    // describe; the reports fall back to "field 2".
    std::vector<quarn_predicate_t> predicates = {{QUARN_OPERATOR_EQUAL, 11, 2}};
    // The left and right occurrences stay 0: the relationship is tied to the data source and named
    // instead.
    quarn_relationship_t relationship{};
    relationship.id = 1;
    relationship.predicate_count = 1;
    relationship.predicates = predicates.data();
    relationship.data_source = 1;
    relationship.name = "<Users>";
    quarn_design_t design{};
    design.table_count = 1;
    design.tables = tables.data();
    design.data_source_count = 1;
    design.data_sources = sources.data();
    design.relationship_count = 1;
    design.relationships = &relationship;
    const qdesign::DesignIndex index(design);
    const std::string text = qdesign::design_text(report_file(), index);
    EXPECT_NE(text.find("\nrelationships (1)\n  <Users>: News::NewsUser = Users.fp5::field 2\n"), std::string::npos)
        << text;

    std::string json_text;
    qexport::GenPtr gen(yajl_gen_alloc(nullptr));
    // The unary + turns the captureless lambda into the plain function pointer that the C callback
    // needs; each chunk yajl prints is appended to json_text.
    yajl_gen_config(gen.get(), yajl_gen_print_callback,
                    +[](void *out, const char *s, size_t n) { static_cast<std::string *>(out)->append(s, n); },
                    &json_text);
    qexport::JsonWriter json(gen.get());
    qdesign::write_design_document(json, report_file(), index);
    const Json doc = parse_json(json_text);
    ASSERT_TRUE(doc) << json_text;
    const yajl_val r = item(member(doc.get(), "relationships"), 0);
    EXPECT_EQ(string_of(member(r, "name")), "<Users>");
    // left is the table's name and right the data source's name, since there are no occurrences to
    // name.
    EXPECT_EQ(string_of(member(r, "left")), "News");
    EXPECT_EQ(string_of(member(r, "right")), "Users.fp5");
    EXPECT_EQ(string_of(member(item(member(r, "predicates"), 0), "operator")), "=");

    // The empty third argument is the graph's SVG, and none is given here.
    const std::string html = qdesign::design_html(report_file(), index, {});
    EXPECT_NE(html.find("<b>&lt;Users&gt;</b>: News::NewsUser = Users.fp5::field 2"), std::string::npos);
}

TEST(DesignJson, TheDocumentsKeys) {
    const Sample sample;
    const qdesign::DesignIndex index(sample.design);
    std::string text;
    qexport::GenPtr gen(yajl_gen_alloc(nullptr));
    yajl_gen_config(gen.get(), yajl_gen_print_callback,
                    +[](void *out, const char *s, size_t n) { static_cast<std::string *>(out)->append(s, n); }, &text);
    qexport::JsonWriter json(gen.get());
    qdesign::write_design_document(json, report_file(), index);
    qexport::Failure failure;
    // The writer's failure is checked before parsing, so a yajl error shows its own message rather
    // than a parse failure.
    ASSERT_TRUE(json.ok(&failure)) << failure.message;
    const Json doc = parse_json(text);
    ASSERT_TRUE(doc) << text;

    // The top-level keys, in exactly this order.
    EXPECT_EQ(keys(doc.get()),
              (std::vector<std::string>{"file", "tables", "table_occurrences", "relationships", "data_sources",
                                        "value_lists", "layouts", "scripts", "custom_functions", "accounts",
                                        "privilege_sets", "extended_privileges", "versions", "os_versions"}));
    EXPECT_EQ(string_of(member(member(doc.get(), "file"), "name")), "Sales.fmp12");
    EXPECT_EQ(YAJL_GET_INTEGER(member(member(doc.get(), "file"), "generation")), 12);

    const yajl_val invoices = member(item(member(doc.get(), "tables"), 0), "fields");
    const yajl_val id = item(invoices, 0);
    EXPECT_EQ(string_of(member(member(id, "auto_enter"), "kind")), "serial number");
    EXPECT_EQ(string_of(member(member(id, "auto_enter"), "serial_next")), "1001");
    EXPECT_TRUE(YAJL_IS_TRUE(member(member(id, "validation"), "unique")));
    EXPECT_TRUE(YAJL_IS_TRUE(member(member(id, "validation"), "not_empty")));
    // Options that are absent appear as null rather than missing: no value list, no formula, and
    // below, no auto-entry or no validation.
    EXPECT_TRUE(YAJL_IS_FALSE(member(member(id, "validation"), "user_may_override")));
    EXPECT_TRUE(YAJL_IS_NULL(member(member(id, "validation"), "value_list")));
    EXPECT_TRUE(YAJL_IS_NULL(member(id, "formula")));
    const yajl_val customer = item(invoices, 1);
    EXPECT_TRUE(YAJL_IS_NULL(member(customer, "auto_enter")));
    EXPECT_EQ(string_of(member(member(customer, "validation"), "value_list")), "Customer ids");
    EXPECT_EQ(string_of(member(member(customer, "validation"), "message")), "Pick a customer");
    EXPECT_EQ(string_of(member(customer, "comment")), "who pays");
    const yajl_val total = item(invoices, 2);
    // JSON keeps the formula verbatim, \r included, unlike the text form's split lines.
    EXPECT_EQ(string_of(member(total, "formula")), sample.invoices[2].formula);
    EXPECT_TRUE(YAJL_IS_FALSE(member(total, "stored")));
    EXPECT_TRUE(YAJL_IS_NULL(member(total, "validation")));
    EXPECT_EQ(string_of(member(member(item(invoices, 4), "summary"), "field")), "total");

    const yajl_val occurrences = member(doc.get(), "table_occurrences");
    // The occurrence's three colour bytes 0x10, 0x20 and 0x30 become "#102030".
    EXPECT_EQ(string_of(member(item(occurrences, 1), "colour")), "#102030");
    EXPECT_TRUE(YAJL_IS_TRUE(member(item(occurrences, 1), "collapsed")));
    // An external occurrence names its data source and has a null table.
    EXPECT_EQ(string_of(member(item(occurrences, 2), "data_source")), "Companion");
    EXPECT_TRUE(YAJL_IS_NULL(member(item(occurrences, 2), "table")));
    EXPECT_TRUE(YAJL_IS_NULL(member(member(item(occurrences, 2), "box"), "left"))) << "a NaN is no JSON number";
    EXPECT_EQ(YAJL_GET_DOUBLE(member(member(item(occurrences, 0), "box"), "width")), 120.0);

    const yajl_val relationships = member(doc.get(), "relationships");
    const yajl_val first = item(relationships, 0);
    EXPECT_EQ(string_of(member(first, "left")), "Invoices");
    EXPECT_EQ(string_of(member(first, "right")), "Customers");
    const yajl_val predicate = item(member(first, "predicates"), 0);
    EXPECT_EQ(string_of(member(predicate, "left_field")), "customer_id");
    EXPECT_EQ(string_of(member(predicate, "operator")), "=");
    EXPECT_EQ(string_of(member(predicate, "right_field")), "id");
    // RIGHT_CREATE_DELETE is reported as "both", matching the text form's "creates and deletes".
    EXPECT_EQ(string_of(member(member(first, "options"), "right_create_delete")), "both");
    EXPECT_EQ(string_of(member(item(member(first, "right_sort"), 0), "text")), "Customers::name");
    const yajl_val second = member(item(relationships, 1), "predicates");
    EXPECT_EQ(string_of(member(item(second, 0), "operator")), "×");
    EXPECT_EQ(string_of(member(item(second, 1), "operator")), "≠");
    EXPECT_EQ(string_of(member(item(second, 1), "right_field")), "<b>&'\"x");

    const yajl_val lists = member(doc.get(), "value_lists");
    EXPECT_EQ(string_of(member(member(item(lists, 0), "field"), "text")), "Customers::id");
    EXPECT_EQ(string_of(member(item(lists, 0), "related_from")), "Invoices");
    EXPECT_EQ(length(member(item(lists, 1), "values")), 3u);
    // member gives nullptr for a missing key, unlike the JSON nulls above.
    EXPECT_EQ(member(item(lists, 1), "field"), nullptr) << "a custom list has values, not a field";

    EXPECT_EQ(string_of(member(item(member(doc.get(), "layouts"), 1), "folder")), "begin");
    EXPECT_EQ(string_of(member(item(member(doc.get(), "layouts"), 2), "table_occurrence")), "Customers");

    /* a step's text is its line in the text form, without the indentation */
    const std::string report = qdesign::design_text(report_file(), index);
    // Each step's text must be found in the text form with a space before it and a newline after
    // it, that is, as the end of an indented line. The ASSERT fixes the count at the eleven steps,
    // so the indexes 5 and 8 below are in range.
    const yajl_val steps = member(item(member(doc.get(), "scripts"), 0), "steps");
    ASSERT_EQ(length(steps), sample.steps.size());
    for (size_t k = 0; k < length(steps); k++) {
        const std::string line = string_of(member(item(steps, k), "text"));
        EXPECT_NE(report.find(" " + line + "\n"), std::string::npos) << line;
    }
    // Step 5 is the disabled Set Field, and step 8 is code 9999 with no name, which gives a null
    // name.
    EXPECT_TRUE(YAJL_IS_FALSE(member(item(steps, 5), "enabled")));
    EXPECT_EQ(YAJL_GET_INTEGER(member(item(steps, 8), "code")), 9999);
    EXPECT_TRUE(YAJL_IS_NULL(member(item(steps, 8), "name")));

    const yajl_val function = item(member(doc.get(), "custom_functions"), 0);
    EXPECT_EQ(length(member(function, "parameters")), 2u);
    EXPECT_EQ(string_of(item(member(function, "parameters"), 1)), "b");
    const yajl_val accounts = member(doc.get(), "accounts");
    EXPECT_EQ(string_of(member(item(accounts, 0), "privilege_set")), "[Read-Only Access]");
    // A set id that matches none gives the same "privilege set 9" text as the text form.
    EXPECT_EQ(string_of(member(item(accounts, 2), "privilege_set")), "privilege set 9");
    EXPECT_EQ(string_of(item(member(doc.get(), "versions"), 1)), "Pro 19.5.3");
}

/* The ids and the link targets of a page, and whether its tags nest. */
struct PageShape {
    // ids holds the value of every id attribute, and links the target of every in-page href,
    // without its '#'.
    std::set<std::string> ids, links;
    std::string unbalanced; /* the first tag that closes out of turn */
};

// Walks the tags from each '<' to the next '>' with a stack of open names. Void and self-closed
// tags are skipped, a closing tag must match the top of the stack, and the first mismatch is
// recorded with its offset. A page is balanced when unbalanced stays empty.
PageShape page_shape(const std::string &html) {
    PageShape shape;
    // Only attributes with a leading space and double quotes are found.
    static const std::regex id(" id=\"([^\"]*)\""), href(" href=\"#([^\"]*)\"");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), id); it != std::sregex_iterator(); ++it)
        shape.ids.insert((*it)[1]);
    for (auto it = std::sregex_iterator(html.begin(), html.end(), href); it != std::sregex_iterator(); ++it)
        shape.links.insert((*it)[1]);
    // Tags that never close. "!DOCTYPE" is matched as a name because the tag text starts just
    // after '<'.
    static const std::set<std::string> empty = {"meta", "br", "!DOCTYPE"};
    std::vector<std::string> open;
    for (size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
        const size_t end = html.find('>', at);
        if (end == std::string::npos) {
            shape.unbalanced = "an unended tag";
            break;
        }
        std::string tag = html.substr(at + 1, end - at - 1);
        const bool closing = !tag.empty() && tag[0] == '/';
        const bool self_closed = !tag.empty() && tag.back() == '/';
        // closing is 0 or 1, so substr starts past any '/', and the name ends at a space, newline
        // or '/'. For example, "td class=x" gives "td", "/td" gives "td", and "br/" is self-closed
        // and skipped.
        std::string name = tag.substr(closing, tag.find_first_of(" \n/", closing) - closing);
        if (empty.count(name) || self_closed) continue;
        // at moves to "</style>", and the loop's next search starts one past it, which skips that
        // closing tag, so neither style tag reaches the stack.
        if (name == "style") { /* its text holds '>' */
            at = html.find("</style>", at);
            continue;
        }
        if (!closing) open.push_back(name);
        else if (open.empty() || open.back() != name) {
            // Only the first problem is kept, and a mismatched closing tag leaves the stack as it
            // is.
            if (shape.unbalanced.empty()) shape.unbalanced = "</" + name + "> at " + std::to_string(at);
        } else {
            open.pop_back();
        }
    }
    // An unclosed tag is reported only when no mismatch came earlier, and the innermost one is
    // named.
    if (!open.empty() && shape.unbalanced.empty()) shape.unbalanced = "<" + open.back() + "> never closed";
    return shape;
}

TEST(DesignHtml, EscapedLinkedAndBalanced) {
    const Sample sample;
    const qdesign::DesignIndex index(sample.design);
    // A graph SVG with an XML prolog and a node id; the page is expected to inline it and drop the
    // prolog.
    const std::string html = qdesign::design_html(report_file(), index, "<?xml version=\"1.0\"?>\n<svg><g id=\"node1\"/></svg>");
    const PageShape shape = page_shape(html);
    EXPECT_EQ(shape.unbalanced, "");
    // Every in-page link must reach an id on the page, the graph's included.
    for (const std::string &link : shape.links) EXPECT_TRUE(shape.ids.count(link)) << "#" << link << " leads nowhere";

    /* names are hostile input: none comes through as markup */
    EXPECT_EQ(html.find("<b>&"), std::string::npos);
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    // The expected escapes include &#39; for the apostrophe and &quot; for the quote.
    EXPECT_NE(html.find("&lt;b&gt;&amp;&#39;&quot;x"), std::string::npos);
    EXPECT_NE(html.find("&lt;script&gt;"), std::string::npos);
    EXPECT_EQ(html.find("http"), std::string::npos) << "nothing is fetched";
    EXPECT_NE(html.find("@media print"), std::string::npos);
    EXPECT_NE(html.find("<section id=\"graph\"><h2>Relationship graph</h2><svg>"), std::string::npos)
        << "the SVG inline, its prolog dropped";
    EXPECT_EQ(html.find("<?xml"), std::string::npos);

    /* the formula of total links its own table's tax, the occurrence's
     * Customers::id, not another file's Lines::amount nor a literal */
    EXPECT_NE(html.find("+ <a href=\"#f-1-4\">tax</a> + <a href=\"#f-2-1\">Customers::id</a> &amp; &quot;tax&quot;"),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("Sum ( Lines::amount )"), std::string::npos);
    /* a script's calculation and a relationship's predicate link too */
    EXPECT_NE(html.find("Set Variable [ $x ; <a href=\"#f-1-3\">Invoices::total</a> ]"), std::string::npos);
    EXPECT_NE(html.find("// Set Field [ <a href=\"#f-2-2\">Customers::name</a> ; &quot;Customers::name&quot; ]"),
              std::string::npos)
        << "a disabled step links its fields, not its texts";
    /* tax lists the field formula, the script and the relationship using it */
    const size_t tax = html.find("<tr id=\"f-1-4\"");
    ASSERT_NE(tax, std::string::npos);
    // If "used in" is missing, both finds fail and the substring runs to the end of the page.
    const std::string used = html.substr(tax, html.find("</tr>", html.find("used in", tax)) - tax);
    EXPECT_NE(used.find("<a href=\"#f-1-3\">Invoices::total</a>"), std::string::npos) << used;
    EXPECT_NE(used.find("<a href=\"#s-1\">script Startup</a>"), std::string::npos) << used;
    // r-2 is the relationship whose ≠ predicate names tax.
    EXPECT_NE(used.find("<a href=\"#r-2\">"), std::string::npos) << used;
    /* the layouts link their occurrence and table; a table lists its layouts */
    EXPECT_NE(html.find("<tr id=\"l-3\"><td style=\"padding-left:26px\">By customer</td><td><a href=\"#to-2\">"
                        "Customers</a></td><td><a href=\"#t-2\">Customers</a>"),
              std::string::npos);
    EXPECT_NE(html.find("Layouts: <a href=\"#l-3\">By customer</a>"), std::string::npos);
    // One anchor of each kind; s-3, the hidden script, still gets its anchor.
    for (const char *anchor : {"t-1", "f-2-3", "to-3", "r-1", "vl-2", "l-1", "s-1", "s-3", "cf-1"})
        EXPECT_TRUE(shape.ids.count(anchor)) << anchor;
}

TEST(DesignHtml, NoGraphNoSectionAndNamesAtWordBoundaries) {
    std::vector<quarn_field_design_t> fields = {field(1, "a", QUARN_TYPE_NUMBER), field(2, "ab", QUARN_TYPE_NUMBER),
                                                field(3, "Date", QUARN_TYPE_DATE),
                                                field(4, "c", QUARN_TYPE_NUMBER, QUARN_KIND_CALCULATION)};
    fields[3].formula = "ab + a + aa + $a + Date ( 1 ; 2 ; 3 ) + Date /* a */";
    std::vector<quarn_table_design_t> tables = {{1, "T", 4, fields.data()}};
    quarn_design_t design{};
    design.table_count = 1;
    design.tables = tables.data();
    // An empty SVG string, so no graph section is written.
    const std::string html = qdesign::design_html(report_file(), qdesign::DesignIndex(design), "");
    EXPECT_EQ(html.find("id=\"graph\""), std::string::npos);
    EXPECT_EQ(html.find("Relationships"), std::string::npos) << "an empty section is left out";
    EXPECT_NE(html.find("<a href=\"#f-1-2\">ab</a> + <a href=\"#f-1-1\">a</a> + aa + $a + Date ( 1 ; 2 ; 3 ) + "
                        "<a href=\"#f-1-3\">Date</a> /* a */"),
              std::string::npos)
        << html;
    EXPECT_EQ(page_shape(html).unbalanced, "");
}

/* The JSON export's document: the fields with their options, and the
 * relationships and value lists, from the design it is handed. */
TEST(DesignJsonExport, FieldsOptionsRelationshipsAndValueLists) {
    const Sample sample;
    qt::TempDir dir;
    qexport::FormatSettings settings;
    // Work and output are the same file, which is read back once finish has run.
    settings.work_path = dir.file("out.json");
    settings.output_path = settings.work_path;
    settings.facts.name = "Sales.fmp12";
    // The design is only pointed to, so sample must outlive the format.
    settings.design = &sample.design;
    std::unique_ptr<qexport::Format> format = qexport::create_json_format(settings);
    qexport::TablePlan plan;
    plan.table.index = 1;
    snprintf(plan.table.name, sizeof plan.table.name, "Invoices");
    // Only id and customer_id are planned, so the document's fields 0 and 1 are these two.
    for (int i = 0; i < 2; i++) {
        qexport::FieldPlan f;
        f.field = sample.invoices[i].field;
        f.name = sample.invoices[i].name;
        plan.fields.push_back(f);
    }
    qexport::Failure failure;
    // begin_table, end_table and finish run in that order, with no rows in between.
    ASSERT_TRUE(format->begin_table(plan, &failure)) << failure.message;
    ASSERT_TRUE(format->end_table(&failure)) << failure.message;
    ASSERT_TRUE(format->finish(&failure)) << failure.message;
    std::ifstream in(settings.work_path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Json doc = parse_json(text);
    ASSERT_TRUE(doc) << text;
    // Only these four keys: the export carries the design's relationships and value lists but none
    // of its other sections.
    EXPECT_EQ(keys(doc.get()), (std::vector<std::string>{"file", "tables", "relationships", "value_lists"}));
    const yajl_val fields = member(item(member(doc.get(), "tables"), 0), "fields");
    // Fifteen keys per field: six from the export, followed by nine from the design's options.
    EXPECT_EQ(keys(item(fields, 0)).size(), 6u + 9u) << "the export's keys, then the options";
    EXPECT_EQ(YAJL_GET_INTEGER(member(item(fields, 0), "used_repetitions")), 1);
    EXPECT_EQ(string_of(member(member(item(fields, 0), "auto_enter"), "serial_next")), "1001");
    EXPECT_EQ(string_of(member(member(item(fields, 1), "validation"), "value_list")), "Customer ids");
    EXPECT_EQ(length(member(doc.get(), "relationships")), 2u);
    EXPECT_EQ(string_of(member(item(member(doc.get(), "value_lists"), 1), "name")), "Colours");
}

} // namespace
