/*
 * format_xlsx.cpp: the XLSX format of quarn export: one worksheet per
 * table, its name made valid (none of []:*?/\), shortened in the middle to
 * 31 characters ("accounts_receivab…_2019_archive": the end of a name
 * tells tables apart as often as its start) and unique regardless of case
 * as the spreadsheet compares (every letter, not only A to Z), a bold
 * header row frozen above the records,
 * an autofilter over the table, column widths fitted to their contents
 * (capped), numbers as numeric cells, dates, times and timestamps as real
 * date cells with a date format, one sheet column per flat column (no
 * empty columns for gaps in the field numbering), a text longer than a
 * cell holds as a link to the file the reading side wrote it to, a
 * container as a link to its file, texts holding line breaks in cells
 * that wrap (so that their rows grow to show every line), and the global
 * values of all tables on a last sheet _globals.
 *
 * libxlsxwriter reports its own failures by printing lines to standard
 * error ("[ERROR][src/packager.c:…]"), which no setting turns off: the
 * calls that can fail run with standard error sent to a memory file, and
 * the failure is told in one line of ours.
 *
 * libxlsxwriter in constant-memory mode keeps one row in memory and the
 * rest in a temporary file per sheet; column widths and the autofilter are
 * set when the table ends (they are written with the sheet, at close). The
 * workbook file is written only at the end, into the export's temporary
 * name; its creation time is the input's, so that an export is repeatable
 * byte for byte.
 */
#include "format.h"
#include "names.h"
#include "sheet_names.h"
#include "xlsx_support.h"

#include <xlsxwriter.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qexport {

namespace {

using converter::close_row_file;
using converter::close_unused_row_files;
using converter::WorkbookPtr;

/* A sheet's rows after the header, and its widest fitted column. */
constexpr uint32_t kMaxDataRows = LXW_ROW_MAX - 1;
constexpr double kMaxWidth = 60.0;
/* Spreadsheets keep 15 significant digits of a number: longer numbers stay
 * text, so that no digit is lost. */
constexpr int kNumberDigits = 15;
/* The longest text a cell holds: longer ones the reading side writes to
 * files (FormatInfo::cell_characters); only an overflow column's JSON is
 * cut here. */
constexpr size_t kMaxCellCharacters = 32767;
/* The links a worksheet holds. */
constexpr size_t kMaxLinks = LXW_MAX_NUMBER_URLS;
/* A line of the default font (Calibri 11) takes 15 points; a row is at
 * most 409 points high (27 lines). Characters of a line that fit in the
 * widest column before it wraps. */
constexpr double kLineHeight = 15.0;
constexpr size_t kMaxRowLines = 27;
constexpr size_t kWrapCharacters = 58;

/* Days from the spreadsheet's day 0 (1899-12-30) to a date of 1900-03-01
 * or later. */
long serial_day(int year, int month, int day) {
    /* days from 0000-03-01, by the usual shifted calendar */
    auto days_from_civil = [](long y, long m, long d) {
        y -= m <= 2;
        const long era = (y >= 0 ? y : y - 399) / 400;
        const long yoe = y - era * 400;
        const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
        const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        return era * 146097 + doe - 719468; /* days since 1970-01-01 */
    };
    return days_from_civil(year, month, day) - days_from_civil(1899, 12, 30);
}

/* Standard error sent to a memory file for as long as the object lives,
 * and put back when it goes, whichever way the caller leaves. What was
 * written meanwhile is dropped: the caller tells the failure itself. When
 * no memory file can be made, standard error stays as it is. */
class QuietStderr {
  public:
    QuietStderr() {
        fflush(stderr);
        const int sink = memfd_create("quarn-xlsx-messages", MFD_CLOEXEC);
        if (sink < 0) return;
        saved_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        if (saved_ < 0 || dup2(sink, STDERR_FILENO) < 0) {
            if (saved_ >= 0) close(saved_);
            saved_ = -1;
        }
        close(sink);
    }
    ~QuietStderr() {
        if (saved_ < 0) return;
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }
    QuietStderr(const QuietStderr &) = delete;
    QuietStderr &operator=(const QuietStderr &) = delete;

  private:
    int saved_ = -1;
};

/* The reason of a failed write, where the system gave one that a user can
 * act on (a full disk, a file size limit); else the library's own. */
std::string write_failure(lxw_error error, int system_error) {
    switch (system_error) {
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
    case EIO:
    case EROFS:
    case EACCES: return strerror(system_error);
    default: return lxw_strerror(error);
    }
}

class XlsxFormat : public Format {
  public:
    explicit XlsxFormat(const FormatSettings &settings) : settings_(settings) {}
    ~XlsxFormat() override { abandon(); }

    bool begin_table(const TablePlan &plan, Failure *failure) override {
        if (!workbook_ && !open(failure)) return false;
        plan_ = &plan;
        std::vector<std::string> overflowed;
        if (!flat_columns(plan, format_info(FormatId::xlsx).column_limit, &columns_, &overflowed)) {
            failure->message = "table \"" + std::string(plan.table.name) + "\" has more fields than a worksheet has columns";
            return false;
        }
        for (const std::string &field : overflowed)
            warn(plan, field, "repetitions past a worksheet's 16,384 columns went into one column as a JSON array");
        const std::string name =
            sheet_names_.take(sheet_name(plan.table.name, "Table " + std::to_string(plan.table.index)));
        {
            QuietStderr quiet;
            sheet_ = workbook_add_worksheet(workbook_.get(), name.c_str());
        }
        if (!sheet_) {
            failure->message = "cannot add the worksheet \"" + name + "\" to " + settings_.output_path;
            return false;
        }
        widths_.assign(columns_.size(), 0);
        links_ = 0;
        truncated_.assign(columns_.size(), false);
        row_ = 0;
        for (size_t c = 0; c < columns_.size(); c++) {
            worksheet_write_string(sheet_, 0, static_cast<lxw_col_t>(c), columns_[c].name.c_str(), bold_);
            fit(c, columns_[c].name);
        }
        worksheet_freeze_panes(sheet_, 1, 0);
        return true;
    }

    bool write_record(const Record &record, Failure *failure) override {
        if (row_ >= kMaxDataRows) {
            failure->message = "table \"" + std::string(plan_->table.name) +
                               "\" has more records than a worksheet has rows (1,048,575)";
            return false;
        }
        row_++;
        row_lines_ = 1;
        for (size_t c = 0; c < columns_.size(); c++) {
            const FlatColumn &column = columns_[c];
            const lxw_col_t col = static_cast<lxw_col_t>(c);
            if (column.field < 0) {
                worksheet_write_number(sheet_, row_, col, static_cast<double>(record.record_id), nullptr);
                fit(c, std::to_string(record.record_id));
                continue;
            }
            const auto &cells = record.fields[static_cast<size_t>(column.field)];
            if (column.overflow) {
                text(c, overflow_json(cells, column.repetition));
                continue;
            }
            value(c, cells[static_cast<size_t>(column.repetition) - 1]);
        }
        end_row();
        return true;
    }

    /* One cell's value at column c of the current row. */
    void value(size_t c, const Cell &cell) {
        const lxw_col_t col = static_cast<lxw_col_t>(c);
        switch (cell.type) {
        case CellType::null: break;
        case CellType::number: {
            errno = 0;
            const double number = strtod(cell.text.c_str(), nullptr);
            /* an exponent past a double's range would be another number */
            if (significant_digits(cell.text) <= kNumberDigits && errno != ERANGE && std::isfinite(number)) {
                worksheet_write_number(sheet_, row_, col, number, nullptr);
                fit(c, cell.text);
            } else {
                text(c, cell.text);
            }
            break;
        }
        case CellType::date:
        case CellType::time:
        case CellType::timestamp: moment(c, cell); break;
        case CellType::container:
            if (!cell.container.path.empty()) link(c, cell.container.path);
            break;
        default:
            if (!cell.file.empty()) link(c, cell.file);
            else text(c, cell.text);
            break;
        }
    }

    bool end_table(Failure *) override {
        for (size_t c = 0; c < columns_.size(); c++)
            worksheet_set_column(sheet_, static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c),
                                 std::min(kMaxWidth, std::max(8.43, widths_[c] + 2.0)), nullptr);
        if (!columns_.empty())
            worksheet_autofilter(sheet_, 0, 0, row_, static_cast<lxw_col_t>(columns_.size() - 1));
        return true;
    }

    bool write_globals(const Record &globals, Failure *) override {
        global_rows(*plan_, globals, &globals_);
        return true;
    }

    bool finish(Failure *failure) override {
        if (!workbook_ && !open(failure)) return false;
        if (!globals_.empty() && !write_global_sheet(failure)) return false;
        /* a workbook needs a sheet */
        if (workbook_->num_sheets == 0) workbook_add_worksheet(workbook_.get(), nullptr);
        close_unused_row_files(workbook_.get());
        if (settings_.finishing) settings_.finishing();
        lxw_error closed;
        int system_error;
        {
            QuietStderr quiet;
            errno = 0;
            closed = workbook_close(workbook_.release());
            system_error = errno;
        }
        if (closed != LXW_NO_ERROR) {
            failure->message = "cannot write " + settings_.output_path + ": " + write_failure(closed, system_error);
            return false;
        }
        return true;
    }

    void abandon() override { workbook_.reset(); }

  private:
    /* The global values of every table, a row each, on a sheet named
     * after none of the tables; values as a record's cells are written. */
    bool write_global_sheet(Failure *failure) {
        const std::string name = sheet_names_.take("_globals");
        {
            QuietStderr quiet;
            sheet_ = workbook_add_worksheet(workbook_.get(), name.c_str());
        }
        if (!sheet_) {
            failure->message = "cannot add the worksheet \"" + name + "\" to " + settings_.output_path;
            return false;
        }
        columns_.clear();
        for (const char *column : kGlobalColumns) columns_.push_back({column, -1, 1, false, CellType::text});
        widths_.assign(columns_.size(), 0);
        truncated_.assign(columns_.size(), false);
        links_ = 0;
        row_ = 0;
        for (size_t c = 0; c < columns_.size(); c++) {
            worksheet_write_string(sheet_, 0, static_cast<lxw_col_t>(c), columns_[c].name.c_str(), bold_);
            fit(c, columns_[c].name);
        }
        worksheet_freeze_panes(sheet_, 1, 0);
        for (const GlobalRow &global : globals_) {
            if (row_ >= kMaxDataRows) break;
            row_++;
            row_lines_ = 1;
            text(0, global.table);
            text(1, global.field);
            worksheet_write_number(sheet_, row_, 2, global.repetition, nullptr);
            value(3, global.cell);
            end_row();
        }
        Failure ignored;
        return end_table(&ignored);
    }


    bool open(Failure *failure) {
        lxw_workbook_options options = {};
        options.constant_memory = 1;
        {
            QuietStderr quiet;
            workbook_.reset(workbook_new_opt(settings_.work_path.c_str(), &options));
        }
        if (!workbook_) {
            failure->message = "cannot write " + settings_.output_path + ": the workbook cannot be made";
            return false;
        }
        /* the workbook's creation time is the input's last change, so the
         * same input always gives the same bytes */
        lxw_doc_properties properties = {};
        struct stat st;
        properties.created = stat(settings_.input_name.c_str(), &st) == 0 && st.st_mtime > 0 ? st.st_mtime : 1;
        workbook_set_properties(workbook_.get(), &properties);
        bold_ = workbook_add_format(workbook_.get());
        format_set_bold(bold_);
        date_ = workbook_add_format(workbook_.get());
        format_set_num_format(date_, "yyyy-mm-dd");
        time_ = workbook_add_format(workbook_.get());
        format_set_num_format(time_, "hh:mm:ss");
        timestamp_ = workbook_add_format(workbook_.get());
        format_set_num_format(timestamp_, "yyyy-mm-dd hh:mm:ss");
        wrap_ = workbook_add_format(workbook_.get());
        format_set_text_wrap(wrap_);
        return true;
    }

    void warn(const TablePlan &plan, const std::string &field, const std::string &what) {
        settings_.warn(settings_.input_name + ": table \"" + plan.table.name + "\", field \"" + field + "\": " + what);
    }

    /* The column's width follows the longest line of its texts. */
    void fit(size_t column, std::string_view text) {
        for (const std::string_view line : text_lines(text))
            widths_[column] = std::max(widths_[column], static_cast<double>(character_count(line)));
    }

    /* The lines of a text: LF, CR LF and CR each end one. */
    static std::vector<std::string_view> text_lines(std::string_view text) {
        std::vector<std::string_view> out;
        size_t start = 0;
        for (;;) {
            const size_t end = text.find_first_of("\r\n", start);
            out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
            if (end == std::string_view::npos) return out;
            start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
        }
    }

    /* A row that shows a text of several lines gets the height of its
     * lines: the spreadsheet grows a row for its wrapping cells by itself,
     * but not every program that opens the file does (LibreOffice keeps
     * the default height of a row written without one). A line wider than
     * the widest column wraps again. */
    void count_lines(const std::string &value) {
        if (value.find_first_of("\r\n") == std::string::npos) return;
        size_t lines = 0;
        for (const std::string_view line : text_lines(value)) {
            const size_t characters = character_count(line);
            lines += characters == 0 ? 1 : (characters + kWrapCharacters - 1) / kWrapCharacters;
            if (lines >= kMaxRowLines) break;
        }
        row_lines_ = std::max(row_lines_, std::min(lines, kMaxRowLines));
    }

    void end_row() {
        if (row_lines_ > 1)
            worksheet_set_row(sheet_, row_, kLineHeight * static_cast<double>(row_lines_), nullptr);
    }

    void text(size_t c, const std::string &value) {
        const lxw_col_t col = static_cast<lxw_col_t>(c);
        if (character_count(value) > kMaxCellCharacters) {
            if (!truncated_[c]) {
                const FlatColumn &column = columns_[c];
                const std::string field = column.field < 0 ? column.name : plan_->fields[static_cast<size_t>(column.field)].name;
                warn(*plan_, field, "texts longer than a cell's 32,767 characters were cut there");
            }
            truncated_[c] = true;
            const std::string cut = cut_characters(value, kMaxCellCharacters);
            worksheet_write_string(sheet_, row_, col, cut.c_str(), lines(cut));
            count_lines(cut);
        } else {
            worksheet_write_string(sheet_, row_, col, value.c_str(), lines(value));
            count_lines(value);
        }
        fit(c, value.size() > 200 ? std::string_view(value).substr(0, 200) : std::string_view(value));
    }

    /* A cell showing the path of a file beside the workbook, as a link to
     * it; past a sheet's number of links, or a link's length, the path
     * alone. The link is the relative path itself, a relative reference
     * with "/" (the library's "external:" form would turn each "/" into
     * a backslash). A link is a URL: "#" would start a location within
     * the file and "%" an escape, so both are escaped in it (the library
     * escapes spaces and the like itself, and leaves an escape as it is);
     * the cell shows the path as it is. */
    void link(size_t c, const std::string &path) {
        const lxw_col_t col = static_cast<lxw_col_t>(c);
        std::string target;
        for (char ch : path) target += ch == '%' ? "%25" : ch == '#' ? "%23" : std::string(1, ch);
        if (links_ >= kMaxLinks ||
            worksheet_write_url_opt(sheet_, row_, col, target.c_str(), nullptr, path.c_str(), nullptr) != LXW_NO_ERROR)
            worksheet_write_string(sheet_, row_, col, path.c_str(), nullptr);
        else
            links_++;
        fit(c, path);
    }

    /* A text of several lines is shown in a cell that wraps, so that its
     * row grows to show them instead of the lines running over the rows
     * below. */
    lxw_format *lines(const std::string &value) const {
        return value.find_first_of("\r\n") != std::string::npos ? wrap_ : nullptr;
    }

    void moment(size_t c, const Cell &cell) {
        const DateTime &v = cell.moment;
        const bool has_date = cell.type != CellType::time;
        /* the spreadsheet's calendar miscounts before March 1900 */
        if (has_date && (v.year < 1900 || (v.year == 1900 && v.month < 3))) {
            text(c, cell.text);
            return;
        }
        double serial = has_date ? static_cast<double>(serial_day(v.year, v.month, v.day)) : 0.0;
        double seconds = v.hour * 3600.0 + v.minute * 60.0 + v.second;
        if (!v.fraction.empty()) seconds += strtod(("0." + v.fraction).c_str(), nullptr);
        if (cell.type != CellType::date) serial += seconds / 86400.0;
        lxw_format *format = cell.type == CellType::date ? date_ : cell.type == CellType::time ? time_ : timestamp_;
        worksheet_write_number(sheet_, row_, static_cast<lxw_col_t>(c), serial, format);
        widths_[c] = std::max(widths_[c], cell.type == CellType::timestamp ? 19.0 : 10.0);
    }

    FormatSettings settings_;
    WorkbookPtr workbook_;
    lxw_format *bold_ = nullptr, *date_ = nullptr, *time_ = nullptr, *timestamp_ = nullptr, *wrap_ = nullptr;
    lxw_worksheet *sheet_ = nullptr;
    const TablePlan *plan_ = nullptr;
    std::vector<FlatColumn> columns_;
    std::vector<GlobalRow> globals_;
    std::vector<double> widths_;
    std::vector<bool> truncated_;
    SheetNames sheet_names_;
    lxw_row_t row_ = 0;
    size_t row_lines_ = 1; /* the current row's, for its height */
    size_t links_ = 0; /* in this sheet */
};

} // namespace

std::unique_ptr<Format> create_xlsx_format(const FormatSettings &settings) {
    return std::make_unique<XlsxFormat>(settings);
}

} // namespace qexport
