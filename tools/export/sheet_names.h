/*
 * sheet_names.h: worksheet names for tables. A sheet name holds at most 31
 * characters and must differ from the workbook's other sheet names in more
 * than case, where the spreadsheet ignores case in every script ("Ärzte"
 * and "ärzte" are the same sheet). Table names are often longer and alike
 * at their start ("accounts_receivable_2018_archive",
 * "accounts_receivable_2019_archive"), so a long name keeps its start and
 * its end with "…" between them, and a name met again gets " (2)",
 * " (3)", ....
 */
#ifndef QUARN_EXPORT_SHEET_NAMES_H
#define QUARN_EXPORT_SHEET_NAMES_H

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

namespace qexport {

/* The most characters a sheet name holds. */
constexpr size_t kSheetNameCharacters = 31;

/* name (UTF-8) within max_chars characters: unchanged when it fits, else
 * its first and last characters joined by "…" (the start gets the larger
 * share, 55 %: "accounts_receivab…_2019_archive" for 31). */
std::string shorten_sheet_name(std::string_view name, size_t max_chars);

/* name in upper case, as the spreadsheet compares sheet names. */
std::string fold_case(std::string_view name);

/* Hands out sheet names unique regardless of case. */
class SheetNames {
  public:
    /* wanted (valid characters already: see sheet_name in names.h)
     * shortened to a sheet name's length, and made unique: " (2)", " (3)"
     * ... at its end, the name shortened further to leave room. */
    std::string take(std::string_view wanted);

  private:
    std::set<std::string> taken_; /* folded */
};

} // namespace qexport

#endif
