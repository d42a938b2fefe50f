/*
 * design_text.h: the design as `quarn schema` prints it: each table with
 * its fields (number, name, type, kind, global, repetitions) and then the
 * options and formulas of those that have any; relationships in words,
 * table occurrences, data sources, value lists, layouts, scripts (steps
 * indented by If and Loop), custom functions, accounts, privilege sets,
 * versions. A section with nothing in it is left out.
 */
#ifndef QUARN_DESIGN_TEXT_H
#define QUARN_DESIGN_TEXT_H

#include "design_index.h"

#include <string>

namespace qdesign {

/* The report, ending with a line break. Names are aligned by the columns a
 * terminal gives them (a double-width character takes two). */
std::string design_text(const ReportFile &file, const DesignIndex &index);

/* The steps of a script as lines, indented two spaces per open If or Loop
 * (disabled ones too: FileMaker indents by the steps, enabled or not). */
std::vector<std::pair<int, std::string>> script_lines(const quarn_script_t &script);

} // namespace qdesign

#endif /* QUARN_DESIGN_TEXT_H */
