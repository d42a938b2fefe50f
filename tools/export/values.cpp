/*
 * values.cpp: numbers as FileMaker reads them, and dates, times and timestamps read
 * from the stored texts in the file's date order (values.h).
 */
#include "values.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>

namespace qexport {

namespace {

// Only the ASCII digits 0 to 9, whatever the locale.
bool digit(char c) { return c >= '0' && c <= '9'; }

/* Reads 1 to max_digits digits at text[pos]; advances pos. */
std::optional<int> read_number(std::string_view text, size_t &pos, size_t max_digits,
                               size_t *digits_read = nullptr) {
    size_t start = pos;
    int value = 0;
    while (pos < text.size() && digit(text[pos]) && pos - start < max_digits) {
        value = value * 10 + (text[pos] - '0');
        pos++;
    }
    // An over-long number is refused, not split: with max_digits 2, "123/4" stops after "12", sees
    // '3' and gives nullopt. pos stays where reading stopped, also on failure.
    if (pos == start || (pos < text.size() && digit(text[pos]))) return std::nullopt;
    // digits_read lets callers require a width: "07" and "7" give the same value but 2 and 1
    // digits.
    if (digits_read) *digits_read = pos - start;
    return value;
}

// Gregorian rule: 2000 is a leap year, 1900 is not.
bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month must be 1 to 12; valid_date tests that first and its && stops before this call otherwise.
int days_in_month(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : days[month - 1];
}

// Years 1 to 9999, the range of four ISO digits; "2/29/2001" fails, "2/29/2000" passes.
bool valid_date(int year, int month, int day) {
    return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
           day <= days_in_month(year, month);
}

/* The shape of a date: its three numbers as written. */
struct DateShape {
    bool iso = false; /* year-month-day */
    // For iso, a is the month and b the day; otherwise a and b are the first two numbers in
    // written order, and the date order decides which is which.
    int a = 0, b = 0, year = 0;
    // Kept for DateOrderEvidence, which counts dotted dates as day first.
    char separator = '/';
};

// Accepts only number, separator, number, the same separator, number, with nothing after:
// "5/7/2003" gives a=5, b=7, year 2003; "2003-05-07" gives iso with month 5, day 7; "5/7/03",
// "2003/05/07" and "5/7-2003" give nullopt.
std::optional<DateShape> date_shape(std::string_view text) {
    size_t pos = 0;
    size_t width = 0;
    // Up to four digits, so that a leading year can be told by its width.
    const auto first = read_number(text, pos, 4, &width);
    if (!first || pos >= text.size()) return std::nullopt;
    const char separator = text[pos];
    if (separator != '/' && separator != '.' && separator != '-') return std::nullopt;
    pos++;
    const auto second = read_number(text, pos, 2);
    if (!second || pos >= text.size() || text[pos] != separator) return std::nullopt;
    pos++;
    size_t year_width = 0;
    const auto third = read_number(text, pos, 4, &year_width);
    if (!third || pos != text.size()) return std::nullopt;
    DateShape shape;
    shape.separator = separator;
    // A four-digit first number is a year: then only dashes are accepted, and the last number (the
    // day) may have at most two digits.
    if (width == 4) {
        if (separator != '-' || year_width > 2) return std::nullopt;
        shape.iso = true;
        shape.year = *first;
        shape.a = *second;
        shape.b = *third;
        return shape;
    }
    // Otherwise the first number has one or two digits and the year exactly four: "05/07/2003"
    // passes, "105/7/2003" fails.
    if (width > 2 || year_width != 4) return std::nullopt;
    shape.a = *first;
    shape.b = *second;
    shape.year = *third;
    return shape;
}

/* Splits a timestamp into its date and its time at the first space. */
std::string_view date_part(std::string_view text) {
    // Only the first space splits, so a time's own " AM" stays with the time.
    const size_t space = text.find(' ');
    return space == std::string_view::npos ? text : text.substr(0, space);
}

// ok stays false and value stays all zeros; only the reason is set.
ParseResult fail(std::string why) {
    ParseResult result;
    result.why = std::move(why);
    return result;
}

ParseResult parse_date(std::string_view text, DateOrder order) {
    const auto shape = date_shape(text);
    if (!shape) return fail("is not a date of the forms month/day/year, day/month/year or year-month-day");
    ParseResult result;
    DateTime &v = result.value;
    // Year-month-day reads the same in any date order.
    if (shape->iso) {
        v.year = shape->year, v.month = shape->a, v.day = shape->b;
    } else if (shape->a == shape->b || shape->a > 12 || shape->b > 12) {
        /* reads the same in both orders, or only in one */
        const bool day_first = shape->a > 12;
        // "5/5/2003" is May 5 either way; "13/5/2003" has day_first and is May 13.
        v.year = shape->year;
        v.month = day_first ? shape->b : shape->a;
        v.day = day_first ? shape->a : shape->b;
        // A known order still refuses a date that contradicts it: "13/5/2003" under month_day
        // fails, "5/13/2003" under day_month fails.
        if (order == DateOrder::month_day && day_first) return fail("has a month above 12 in the file's month/day order");
        if (order == DateOrder::day_month && shape->b > 12) return fail("has a month above 12 in the file's day/month order");
    } else if (order == DateOrder::month_day || order == DateOrder::day_month) {
        // Both numbers are 12 or less and differ, so only the order tells: under day_month
        // "4/10/2024" is the 4th of October.
        const bool day_first = order == DateOrder::day_month;
        v.year = shape->year;
        v.month = day_first ? shape->b : shape->a;
        v.day = day_first ? shape->a : shape->b;
    } else if (order == DateOrder::conflicting) {
        return fail("could be month/day or day/month, and the file's dates are written both ways "
                    "(--date-order mdy or dmy decides)");
    } else {
        return fail("could be month/day or day/month, and no date of the file tells which "
                    "(--date-order mdy or dmy decides)");
    }
    // Shape and order say nothing of the calendar: "4/31/2003" under month_day reaches here and
    // fails.
    if (!valid_date(v.year, v.month, v.day)) return fail("is not a day of the calendar");
    result.ok = true;
    return result;
}

ParseResult parse_time(std::string_view text) {
    size_t pos = 0;
    ParseResult result;
    DateTime &v = result.value;
    const auto hour = read_number(text, pos, 2);
    // Hours take one or two digits, minutes and seconds exactly two: "9:05" and "09:05:30.25"
    // pass, "9:5" and "123:00" fail.
    if (!hour || pos >= text.size() || text[pos] != ':') return fail("is not a time of the form hours:minutes[:seconds]");
    pos++;
    size_t width = 0;
    const auto minute = read_number(text, pos, 2, &width);
    if (!minute || width != 2) return fail("is not a time of the form hours:minutes[:seconds]");
    int second = 0;
    if (pos < text.size() && text[pos] == ':') {
        pos++;
        const auto s = read_number(text, pos, 2, &width);
        if (!s || width != 2) return fail("is not a time of the form hours:minutes[:seconds]");
        second = *s;
        // A fraction is read only after seconds; its digits are kept as text, any number of them,
        // so nothing is rounded.
        if (pos < text.size() && text[pos] == '.') {
            pos++;
            const size_t start = pos;
            while (pos < text.size() && digit(text[pos])) pos++;
            if (pos == start) return fail("is not a time of the form hours:minutes[:seconds]");
            v.fraction = std::string(text.substr(start, pos - start));
        }
    }
    int h = *hour;
    std::string_view rest = text.substr(pos);
    // What follows must be AM or PM in either case with at most one space before it: "10:45:06AM"
    // and "10:45:06 am" pass, "10:45 A.M." fails.
    if (!rest.empty()) {
        if (rest.front() == ' ') rest.remove_prefix(1);
        if (rest.size() != 2 || (rest[1] != 'M' && rest[1] != 'm') ||
            (rest[0] != 'A' && rest[0] != 'a' && rest[0] != 'P' && rest[0] != 'p'))
            return fail("is not a time of the form hours:minutes[:seconds]");
        // With a suffix the hour is 1 to 12, so "0:30 AM" and "13:00 PM" fail.
        if (h < 1 || h > 12) return fail("has an hour outside 1 to 12 before AM or PM");
        const bool pm = rest[0] == 'P' || rest[0] == 'p';
        // 12 AM gives 0, 12 PM gives 12, 1 PM gives 13: the 12 % 12 is 0 before PM's 12 is added.
        h = h % 12 + (pm ? 12 : 0);
    }
    // Also bounds a 24-hour text: "24:00" and "23:59:60" fail.
    if (h > 23 || *minute > 59 || second > 59) return fail("is not a time of day");
    v.hour = h, v.minute = *minute, v.second = second;
    result.ok = true;
    return result;
}

} // namespace

/* True for a text canonical_number would give back unchanged that needs no
 * exponent: an optional minus, digits without a leading zero (a lone 0
 * is one), and optionally a point followed by digits. */
static bool is_canonical_plain(std::string_view text) {
    size_t pos = 0;
    if (pos < text.size() && text[pos] == '-') pos++;
    const size_t start = pos;
    while (pos < text.size() && digit(text[pos])) pos++;
    const size_t digits = pos - start;
    // A leading zero is refused unless it stands alone: "007" false, "0" and "0.5" true; a lone
    // "-" has no digits and is false.
    if (digits == 0 || (digits > 1 && text[start] == '0')) return false;
    if (pos == text.size()) return true;
    if (text[pos] != '.') return false;
    pos++;
    const size_t fraction = pos;
    while (pos < text.size() && digit(text[pos])) pos++;
    // A point needs a digit after it, so "5." goes on to canonical_number; "+1" and "1e3" do too.
    return pos > fraction && pos == text.size();
}

bool make_canonical_number(std::string &text) {
    if (is_canonical_plain(text)) return true;
    std::optional<std::string> number = canonical_number(text);
    // text is assigned only on success, so a non-number is left as it was.
    if (!number) return false;
    text = std::move(*number);
    return true;
}

// Reads sign, integer digits, an optional point with fraction digits, an optional exponent, then
// requires the end: "-007.50E+03" gives negative, integer "007", fraction "50", exponent "e3", and
// then "-7.50e3".
std::optional<std::string> canonical_number(std::string_view text) {
    size_t pos = 0;
    // The minus is noted before either sign is skipped, so a "+" leaves no trace.
    const bool negative = pos < text.size() && text[pos] == '-';
    if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) pos++;
    const size_t whole = pos;
    while (pos < text.size() && digit(text[pos])) pos++;
    std::string_view integer = text.substr(whole, pos - whole), fraction;
    if (pos < text.size() && text[pos] == '.') {
        const size_t start = ++pos;
        while (pos < text.size() && digit(text[pos])) pos++;
        fraction = text.substr(start, pos - start);
    }
    // A sign and point alone ("-.") have neither part and fail; ".5" and "5." each have one.
    if (integer.empty() && fraction.empty()) return std::nullopt;
    std::string exponent;
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        pos++;
        const bool below = pos < text.size() && text[pos] == '-';
        if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) pos++;
        const size_t start = pos;
        while (pos < text.size() && digit(text[pos])) pos++;
        if (pos == start) return std::nullopt;
        std::string_view digits = text.substr(start, pos - start);
        while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
        exponent = std::string("e") + (below ? "-" : "") + std::string(digits);
    }
    if (pos != text.size()) return std::nullopt;
    while (integer.size() > 1 && integer.front() == '0') integer.remove_prefix(1);
    std::string out = negative ? "-" : "";
    out += integer.empty() ? "0" : std::string(integer);
    if (!fraction.empty()) out += "." + std::string(fraction);
    return out + exponent;
}

int significant_digits(std::string_view text) {
    // Cuts at the first 'e', the only exponent letter a canonical text has.
    text = text.substr(0, std::min(text.find('e'), text.size()));
    int count = 0, zeros_pending = 0;
    bool started = false;
    for (char c : text) {
        if (!digit(c)) continue;
        if (c == '0') {
            if (started) zeros_pending++;
            continue;
        }
        started = true;
        // Pending zeros count as soon as a later nonzero digit comes, so every zero after the
        // first nonzero digit counts in the end: "100.0" has 4, "0.0012" has 2, "0" has 0.
        count += zeros_pending + 1;
        zeros_pending = 0;
    }
    /* trailing zeros of an integer part count ("120": 3); those after a
     * decimal point do too, as they were stored */
    count += zeros_pending;
    return count;
}

// Compacts in place from the first CR; out never passes at, since a CR LF pair writes one LF for
// two characters: "a\r\nb\rc" becomes "a\nb\nc". A text without CR is not rewritten.
void unify_line_breaks(std::string &text) {
    size_t at = text.find('\r');
    if (at == std::string::npos) return;
    size_t out = at;
    for (; at < text.size(); at++) {
        if (text[at] != '\r') {
            text[out++] = text[at];
            continue;
        }
        text[out++] = '\n';
        if (at + 1 < text.size() && text[at + 1] == '\n') at++;
    }
    text.resize(out);
}

void DateOrderEvidence::add(std::string_view text) {
    // Only the date part is looked at; ISO dates, non-dates and dates with both numbers above 12
    // add nothing.
    const auto shape = date_shape(date_part(text));
    if (!shape || shape->iso) return;
    if (shape->a > 12 && shape->b <= 12) day_month_ = true;
    if (shape->b > 12 && shape->a <= 12) month_day_ = true;
    /* dates written with dots are day first where they are the custom
     * (04.10.2024 is the 4th of October) */
    if (shape->separator == '.' && shape->a <= 12 && shape->b <= 12) day_month_ = true;
}

DateOrder DateOrderEvidence::order() const {
    // add and merge only ever set the flags, so once both are set the order stays conflicting.
    if (month_day_ && day_month_) return DateOrder::conflicting;
    if (month_day_) return DateOrder::month_day;
    if (day_month_) return DateOrder::day_month;
    return DateOrder::unknown;
}

void DateOrderEvidence::merge(const DateOrderEvidence &other) {
    // An OR of the flags: evidence gathered in parts gives what one pass over all the values
    // would.
    month_day_ = month_day_ || other.month_day_;
    day_month_ = day_month_ || other.day_month_;
}

ParseResult parse_temporal(std::string_view text, Temporal kind, DateOrder order) {
    switch (kind) {
    case Temporal::date: return parse_date(text, order);
    case Temporal::time: return parse_time(text);
    // "5/7/2003 10:45:06 AM" splits into "5/7/2003" and "10:45:06 AM"; the time's result is
    // returned with the date's year, month and day copied in, and a failing part returns its own
    // reason.
    case Temporal::timestamp: {
        const size_t space = text.find(' ');
        if (space == std::string_view::npos) return fail("is not a date and a time");
        ParseResult date = parse_date(text.substr(0, space), order);
        if (!date.ok) return date;
        ParseResult time = parse_time(text.substr(space + 1));
        if (!time.ok) return time;
        time.value.year = date.value.year;
        time.value.month = date.value.month;
        time.value.day = date.value.day;
        return time;
    }
    }
    // Reached only by a kind outside the enum's three values.
    return fail("has no known kind");
}

namespace {

/* n in width digits, zero-padded; false when it does not fit. */
bool put_digits(std::string *out, int n, int width) {
    // Digits are filled from the right, then anything left means no fit: 7 in width 2 gives "07";
    // 12345 in width 4 leaves 1 and fails without appending. width is at most 4, the array's size.
    char digits[4];
    if (n < 0) return false;
    for (int i = width - 1; i >= 0; i--) {
        digits[i] = static_cast<char>('0' + n % 10);
        n /= 10;
    }
    if (n != 0) return false;
    out->append(digits, static_cast<size_t>(width));
    return true;
}

} // namespace

void iso_text(const DateTime &v, Temporal kind, std::string *out) {
    /* the digits written straight into out's room: a value's text is
     * made once per value of every date, time and timestamp field */
    out->clear();
    bool fits = true;
    if (kind != Temporal::time) {
        // The comma operator pushes each separator before the next number; && stops at the first
        // number that does not fit.
        fits = put_digits(out, v.year, 4) && (out->push_back('-'), put_digits(out, v.month, 2)) &&
               (out->push_back('-'), put_digits(out, v.day, 2));
        if (kind == Temporal::timestamp) out->push_back('T');
    }
    if (fits && kind != Temporal::date)
        fits = put_digits(out, v.hour, 2) && (out->push_back(':'), put_digits(out, v.minute, 2)) &&
               (out->push_back(':'), put_digits(out, v.second, 2));
    // assign below replaces everything written so far, so a partial text never remains: year 12345
    // gives "12345-05-07", and a negative number keeps its sign.
    if (!fits) {
        /* a number of more digits than its place has: written whole */
        char text[64];
        switch (kind) {
        case Temporal::date: snprintf(text, sizeof text, "%04d-%02d-%02d", v.year, v.month, v.day); break;
        case Temporal::time: snprintf(text, sizeof text, "%02d:%02d:%02d", v.hour, v.minute, v.second); break;
        case Temporal::timestamp:
            snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", v.year, v.month, v.day, v.hour,
                     v.minute, v.second);
            break;
        }
        out->assign(text);
    }
    // Appended in both paths, for times and timestamps only: "13:19:34.25".
    if (kind != Temporal::date && !v.fraction.empty()) {
        out->push_back('.');
        out->append(v.fraction);
    }
}

// A fresh string per call; the overload taking out lets callers reuse one.
std::string iso_text(const DateTime &value, Temporal kind) {
    std::string out;
    iso_text(value, kind, &out);
    return out;
}

} // namespace qexport
