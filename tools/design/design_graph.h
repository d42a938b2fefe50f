/*
 * design_graph.h: a picture of a file's relationship graph. Each table
 * occurrence is a box where FileMaker placed it, in its colour, headed by
 * its name and listing its table's fields (a collapsed box only the name,
 * an occurrence of another file's table its data source); each predicate
 * of a relationship is a line between the two fields it compares, with
 * the operator written on it unless it is "=". The graph is written in
 * Graphviz's DOT language and laid out and drawn by Graphviz's dot
 * program (Debian package graphviz), its boxes pinned at FileMaker's
 * positions (the layout only routes the lines).
 */
#ifndef QUARN_DESIGN_GRAPH_H
#define QUARN_DESIGN_GRAPH_H

#include "design_index.h"

#include <string>

namespace qdesign {

/* The graph in DOT, with every box's position pinned ("pos" with "!", in
 * points, y upward as Graphviz has it: FileMaker's y grows downward). Names
 * from the file are escaped for HTML-like labels, control characters made
 * spaces. */
std::string graph_dot(const DesignIndex &index);

/* The graph drawn as SVG (UTF-8 text), for a file or a page to embed.
 * False with *error set when Graphviz fails or its dot program is not
 * installed. */
bool graph_svg(const DesignIndex &index, std::string *svg, std::string *error);

/* Writes the graph to path in the format its extension names: ".svg",
 * ".dot" or ".gv" (the DOT text), ".png"; any other is an error. The file
 * appears only whole: written beside it under a temporary name, then
 * renamed. False with *error (the text after "quarn: ") on failure. */
bool write_graph(const DesignIndex &index, const std::string &path, std::string *error);

/* The graph format of an output path's extension ("svg", "dot", "png"),
 * empty for any other. */
std::string graph_format(const std::string &path);

} // namespace qdesign

#endif /* QUARN_DESIGN_GRAPH_H */
