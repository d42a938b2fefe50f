/*
 * The relationship graph (design_graph.h) of designs built by hand: the
 * DOT's boxes at FileMaker's places, in their colours with readable text,
 * ports per field and lines between them, collapsed and external boxes,
 * names that would break the DOT or its HTML-like labels; the SVG parsed
 * as XML, the PNG's signature and size, the file written only whole, and
 * the errors. Then quarn schema --graph on the shared files.
 */
#include "design_graph.h"
#include "quarn_support.h"

#include <expat.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace {

using namespace qq;

/* Two tables, four occurrences: Customers (dark blue) and Invoices (pale
 * yellow, with a hostile name), an external one and a collapsed one; two
 * relationships, one with a second predicate by "≠". */
struct GraphDesign {
    quarn_field_design_t customer_fields[2]{}, invoice_fields[3]{};
    quarn_table_design_t tables[2]{};
    quarn_table_occurrence_t occurrences[4]{};
    quarn_predicate_t first[1]{}, second[2]{};
    quarn_relationship_t relationships[2]{};
    quarn_data_source_t sources[1]{};
    quarn_design_t design{};

    GraphDesign() {
        const auto field = [](quarn_field_design_t &f, int32_t index, const char *name) {
            f.field.index = index;
            f.name = name;
        };
        field(customer_fields[0], 1, "id");
        field(customer_fields[1], 2, "name");
        field(invoice_fields[0], 1, "id");
        field(invoice_fields[1], 3, "customer_id");
        field(invoice_fields[2], 4, "a<b> & \"c\"\nd");
        tables[0] = {1, "Customers", 2, customer_fields};
        tables[1] = {2, "Invoices", 3, invoice_fields};
        occurrences[0] = {1, "Customers", 0, 1, 300, 20, 150, 80, 0, 0x10, 0x20, 0x60};
        occurrences[1] = {2, "Inv<oices> & \"co\"", 0, 2, 20, 40, 160, 100, 0, 0xff, 0xf0, 0xb0};
        occurrences[2] = {3, "Remote", 1, 7, 20, 200, 120, 40, 0, 0x80, 0x80, 0x80};
        occurrences[3] = {4, "Customers 2", 0, 1, 300, 200, 150, 30, 1, 0xc0, 0xe0, 0xc0};
        first[0] = {QUARN_OPERATOR_EQUAL, 3, 1};
        second[0] = {QUARN_OPERATOR_EQUAL, 3, 1};
        second[1] = {QUARN_OPERATOR_NOT_EQUAL, 4, 2};
        relationships[0] = {1, 2, 1, 1, first, 0, 0, nullptr, 0, nullptr, 0, nullptr};
        relationships[1] = {2, 2, 4, 2, second, 0, 0, nullptr, 0, nullptr, 0, nullptr};
        sources[0] = {1, "Archive", 0, nullptr};
        design.generation = 12;
        design.table_count = 2;
        design.tables = tables;
        design.table_occurrence_count = 4;
        design.table_occurrences = occurrences;
        design.relationship_count = 2;
        design.relationships = relationships;
        design.data_source_count = 1;
        design.data_sources = sources;
    }
};

/* The DOT statement of a node or an edge: the line that begins so. */
std::string line_of(const std::string &dot, const std::string &start) {
    const size_t at = dot.find("\n  " + start);
    if (at == std::string::npos) return "";
    return dot.substr(at + 3, dot.find('\n', at + 1) - at - 3);
}

TEST(DesignGraph, DotPlacesColoursPortsAndEscapes) {
    GraphDesign g;
    const qdesign::DesignIndex index(g.design);
    const std::string dot = qdesign::graph_dot(index);
    const std::string customers = line_of(dot, "to1 ["), invoices = line_of(dot, "to2 ["),
                      remote = line_of(dot, "to3 ["), collapsed = line_of(dot, "to4 [");
    /* each box's top where FileMaker has it, y flipped below the lowest
     * box (240): the centre is half the rows' height (22 points of name,
     * 15 a row, 2 of border) below it */
    EXPECT_NE(customers.find("pos=\"375.0,193.0!\""), std::string::npos) << customers;
    EXPECT_NE(invoices.find("pos=\"100.0,158.0!\""), std::string::npos) << invoices;
    EXPECT_NE(remote.find("pos=\"80.0,20.5!\""), std::string::npos) << remote;
    /* a dark fill gets white text, a light one black */
    EXPECT_NE(customers.find("BGCOLOR=\"#102060\" CELLPADDING=\"4\"><FONT COLOR=\"#ffffff\""), std::string::npos) << customers;
    EXPECT_NE(invoices.find("BGCOLOR=\"#fff0b0\""), std::string::npos) << invoices;
    EXPECT_NE(invoices.find("<FONT COLOR=\"#000000\""), std::string::npos) << invoices;
    /* every field a port; names escaped, the line break a space */
    EXPECT_NE(customers.find("PORT=\"f1\">id<"), std::string::npos);
    EXPECT_NE(customers.find("PORT=\"f2\">name<"), std::string::npos);
    EXPECT_NE(invoices.find("PORT=\"f4\">a&lt;b&gt; &amp; &quot;c&quot; d<"), std::string::npos) << invoices;
    EXPECT_NE(invoices.find("<B>Inv&lt;oices&gt; &amp; &quot;co&quot;</B>"), std::string::npos) << invoices;
    EXPECT_NE(invoices.find("<I>Invoices</I>"), std::string::npos) << "the table under an occurrence named otherwise";
    EXPECT_EQ(invoices.find('\n'), std::string::npos);
    /* external: the data source, no fields; collapsed: only the name */
    EXPECT_NE(remote.find("<I>Archive</I>"), std::string::npos) << remote;
    EXPECT_EQ(remote.find("PORT="), std::string::npos);
    EXPECT_EQ(collapsed.find("PORT="), std::string::npos) << collapsed;
    EXPECT_NE(collapsed.find("Customers 2"), std::string::npos);
    /* a line per predicate, between the fields, from the facing sides */
    EXPECT_NE(dot.find("to2 -> to1 [tailport=\"f3:e\", headport=\"f1:w\"];"), std::string::npos) << dot;
    EXPECT_NE(dot.find("to2 -> to4 [tailport=\"f3:e\", headport=\"w\"];"), std::string::npos)
        << "a collapsed box has no field ports\n" << dot;
    EXPECT_NE(dot.find("to2 -> to4 [tailport=\"f4:e\", headport=\"w\", label=\"≠\""), std::string::npos) << dot;
}

/* A box too small for its rows: the graph stretches downward up to three
 * times; past that the join fields stay and the others are counted. */
TEST(DesignGraph, SmallBoxesStretchThenCount) {
    GraphDesign g;
    g.occurrences[1].height = 10; /* Invoices: 4 rows want 84 points; 3 x 10 holds one */
    const std::string dot = qdesign::graph_dot(qdesign::DesignIndex(g.design));
    const std::string invoices = line_of(dot, "to2 [");
    EXPECT_NE(invoices.find("PORT=\"f3\">customer_id<"), std::string::npos) << "joins by it\n" << invoices;
    EXPECT_NE(invoices.find("PORT=\"f4\">"), std::string::npos) << "joins by it\n" << invoices;
    EXPECT_EQ(invoices.find("PORT=\"f1\">"), std::string::npos) << invoices;
    EXPECT_NE(invoices.find("<I>… 1 more field</I>"), std::string::npos) << invoices;
    /* the rest stretched three times: Customers' top at 60, the lowest
     * box's bottom at 720 */
    EXPECT_NE(line_of(dot, "to1 [").find("pos=\"375.0,633.0!\""), std::string::npos) << line_of(dot, "to1 [");
}

/* Occurrences never placed in FileMaker's graph keep a box of 0 x 0 at
 * 0, 0: they go side by side below the placed ones, not onto each other. */
TEST(DesignGraph, UnplacedBoxesGoInARowBelow) {
    GraphDesign g;
    g.occurrences[2] = {3, "Never placed", 0, 1, 0, 0, 0, 0, 0, 0x77, 0x77, 0x77};
    g.occurrences[3] = {4, "Neither", 0, 2, 0, 0, 0, 0, 0, 0x77, 0x77, 0x77};
    const std::string dot = qdesign::graph_dot(qdesign::DesignIndex(g.design));
    const auto position = [&](const std::string &node) {
        const std::string line = line_of(dot, node + " [");
        const size_t at = line.find("pos=\"");
        EXPECT_NE(at, std::string::npos) << line;
        double x = 0, y = 0;
        EXPECT_EQ(sscanf(line.c_str() + at + 5, "%lf,%lf", &x, &y), 2) << line;
        return std::make_pair(x, y);
    };
    const auto [x3, y3] = position("to3");
    const auto [x4, y4] = position("to4");
    const auto [x2, y2] = position("to2");
    EXPECT_GE(x4 - x3, 160) << "side by side, one box's width apart at least";
    /* below the placed boxes: y grows upward in the drawing */
    EXPECT_LT(y3, y2);
    EXPECT_LT(y4, y2);
    EXPECT_NE(line_of(dot, "to3 [").find("PORT=\"f1\">id<"), std::string::npos) << "its fields are listed";
}

TEST(DesignGraph, InvalidUtf8AndEmptyDesign) {
    GraphDesign g;
    g.occurrences[0].name = "bad \xff\xc0 name";
    const std::string dot = qdesign::graph_dot(qdesign::DesignIndex(g.design));
    EXPECT_NE(dot.find("bad \xEF\xBF\xBD\xEF\xBF\xBD name"), std::string::npos);
    quarn_design_t empty{};
    std::string svg, error;
    ASSERT_TRUE(qdesign::graph_svg(qdesign::DesignIndex(empty), &svg, &error)) << error;
    EXPECT_NE(svg.find("<svg"), std::string::npos);
}

/* The element names of an XML document; false when it is not well-formed. */
bool parse_xml(const std::string &text, std::vector<std::string> *elements, std::string *error) {
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser, elements);
    XML_SetStartElementHandler(parser, [](void *data, const XML_Char *name, const XML_Char **) {
        static_cast<std::vector<std::string> *>(data)->push_back(name);
    });
    const bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    if (!ok) *error = XML_ErrorString(XML_GetErrorCode(parser));
    XML_ParserFree(parser);
    return ok;
}

TEST(DesignGraph, SvgPngAndDotFiles) {
    GraphDesign g;
    const qdesign::DesignIndex index(g.design);
    qt::TempDir dir;
    std::string error;
    for (const char *name : {"g.svg", "g.png", "g.dot", "g.GV"}) ASSERT_TRUE(qdesign::write_graph(index, dir.file(name), &error)) << error;
    std::string svg, svg_file = qt::read_file(dir.file("g.svg"));
    ASSERT_TRUE(qdesign::graph_svg(index, &svg, &error)) << error;
    EXPECT_EQ(svg, svg_file);
    std::vector<std::string> elements;
    ASSERT_TRUE(parse_xml(svg, &elements, &error)) << error;
    EXPECT_EQ(elements.at(0), "svg");
    EXPECT_EQ(std::count(elements.begin(), elements.end(), "g") >= 4 + 3 + 1, true) << "a group per box and line";
    EXPECT_NE(svg.find("Inv&lt;oices&gt; &amp; &quot;co&quot;"), std::string::npos);
    EXPECT_NE(svg.find("≠"), std::string::npos);

    const std::string png = qt::read_file(dir.file("g.png"));
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    const auto be32 = [&](size_t at) {
        return uint32_t(uint8_t(png[at])) << 24 | uint32_t(uint8_t(png[at + 1])) << 16 |
               uint32_t(uint8_t(png[at + 2])) << 8 | uint8_t(png[at + 3]);
    };
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_GE(be32(16), 450u) << "as wide as the boxes reach (450 points)";
    EXPECT_GE(be32(20), 240u);
    EXPECT_EQ(qt::read_file(dir.file("g.dot")), qdesign::graph_dot(index));
    EXPECT_EQ(qt::read_file(dir.file("g.GV")), qdesign::graph_dot(index));

    /* errors: another extension, a folder that is not there; nothing left */
    EXPECT_FALSE(qdesign::write_graph(index, dir.file("g.jpg"), &error));
    EXPECT_EQ(error, dir.file("g.jpg") + ": the graph is written as .svg, .png or .dot");
    EXPECT_FALSE(qdesign::write_graph(index, dir.file("none/g.svg"), &error));
    EXPECT_EQ(error.rfind("cannot write " + dir.file("none/g.svg") + ": ", 0), 0u) << error;
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"g.GV", "g.dot", "g.png", "g.svg"}));
}

TEST(DesignGraph, CorpusGraphsDraw) {
    const std::string corpus = QUARN_CORPUS_DIR;
    if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "the shared files are not at " << corpus;
    qt::TempDir dir;
    for (const auto &entry : std::filesystem::directory_iterator(corpus)) {
        if (entry.path().extension() == ".md") continue;
        SCOPED_TRACE(entry.path().string());
        const std::string out = dir.file(entry.path().stem().string() + entry.path().extension().string() + ".svg");
        const qt::RunResult r = qq::quarn({"schema", entry.path().string(), "--graph", out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        std::vector<std::string> elements;
        std::string error;
        EXPECT_TRUE(parse_xml(qt::read_file(out), &elements, &error)) << error;
    }
}

} // namespace
