/*
 * design_html.h: the design as one self-contained HTML page (`quarn schema
 * --html`): the text form's content with a table of contents, the graph
 * inline, formulas in <pre>, and links both ways between a field and the
 * formulas, scripts, relationships and layouts that name it. Nothing is
 * fetched: the styles are inline, and a print stylesheet lays it out on
 * paper. Every name and text of the file is escaped.
 */
#ifndef QUARN_DESIGN_HTML_H
#define QUARN_DESIGN_HTML_H

#include "design_index.h"

#include <string>
#include <string_view>

namespace qdesign {

/* The page. graph_svg: the relationship graph as an SVG document (an XML
 * prolog before <svg is dropped); empty: the page has no graph section.
 *
 * Anchors: table "t-INDEX", field "f-TABLE-FIELD", table occurrence
 * "to-ID", relationship "r-ID", value list "vl-ID", layout "l-ID", script
 * "s-ID", custom function "cf-ID". A formula links the fields it names:
 * "TO::field" through the occurrence's table, and in a field's own
 * formulas the unqualified names of its table's fields, matched at word
 * boundaries outside text literals and comments. */
std::string design_html(const ReportFile &file, const DesignIndex &index, std::string_view graph_svg);

/* Text with & < > " ' as HTML entities. */
std::string html_escaped(std::string_view text);

} // namespace qdesign

#endif /* QUARN_DESIGN_HTML_H */
