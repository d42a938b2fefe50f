/*
 * json_values.cpp: records and cells as JSON through YAJL (json_values.h).
 */
#include "json_values.h"

#include "names.h"
#include "source.h"

#include <utility>

namespace qexport {

namespace {

/* Media types of the extensions files in containers commonly have
 * (lower case), as the IANA registry names them. */
constexpr std::pair<std::string_view, std::string_view> kExtensionTypes[] = {
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"aif", "audio/aiff"},
    {"aiff", "audio/aiff"},
    {"avi", "video/x-msvideo"},
    {"bmp", "image/bmp"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"eml", "message/rfc822"},
    {"eps", "application/postscript"},
    {"epub", "application/epub+zip"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"heic", "image/heic"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/vnd.microsoft.icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"key", "application/vnd.apple.keynote"},
    {"m4a", "audio/mp4"},
    {"m4v", "video/mp4"},
    {"md", "text/markdown"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"numbers", "application/vnd.apple.numbers"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ogg", "audio/ogg"},
    {"pages", "application/vnd.apple.pages"},
    {"pdf", "application/pdf"},
    {"pct", "image/x-pict"},
    {"pict", "image/x-pict"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"ps", "application/postscript"},
    {"psd", "image/vnd.adobe.photoshop"},
    {"rar", "application/vnd.rar"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"tsv", "text/tab-separated-values"},
    {"txt", "text/plain"},
    {"vcf", "text/vcard"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"wmv", "video/x-ms-wmv"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "application/xml"},
    {"zip", "application/zip"},
};

// YAJL's print callback: ctx is the TextFile that json_generator registers, and each chunk arrives
// as a pointer and a length without a terminating NUL, so it is wrapped in a string_view of that
// length.
void print_to_file(void *ctx, const char *text, size_t length) {
    static_cast<TextFile *>(ctx)->write(std::string_view(text, length));
}

} // namespace

// Gives an empty GenPtr when yajl_gen_alloc fails, so the caller must test it before use; the
// generator keeps the address of out, so out has to outlive it.
GenPtr json_generator(TextFile &out, bool beautify) {
    GenPtr gen(yajl_gen_alloc(nullptr));
    if (!gen) return gen;
    yajl_gen_config(gen.get(), yajl_gen_print_callback, print_to_file, &out);
    /* text is checked as UTF-8 by the generator: the library hands over
     * valid UTF-8, and anything else is refused rather than written */
    yajl_gen_config(gen.get(), yajl_gen_validate_utf8, 1);
    // Without beautify the JSON is written on one line with no spaces; with it, nested values go
    // on their own lines, indented by two spaces per level.
    if (beautify) {
        yajl_gen_config(gen.get(), yajl_gen_beautify, 1);
        yajl_gen_config(gen.get(), yajl_gen_indent_string, "  ");
    }
    return gen;
}

// The stream's tag wins over the name: a "PNGf" stream named "scan.txt" gives image/png. Only when
// the tag is not in kTagTypes does the name's extension count, so a FILE stream named "Report.PDF"
// gives application/pdf.
std::string media_type(std::string_view tag, std::string_view name) {
    /* the stream's tag names what its bytes are; FILE holds any file */
    static constexpr std::pair<std::string_view, std::string_view> kTagTypes[] = {
        {"PNGf", "image/png"}, {"JPEG", "image/jpeg"},      {"GIFf", "image/gif"},       {"BMPf", "image/bmp"},
        {"SVG", "image/svg+xml"}, {"PDF", "application/pdf"}, {"PICT", "image/x-pict"}};
    // The tag is compared as tag_text gives it, so a stored "PDF " matches "PDF" here.
    const std::string stream = tag_text(tag);
    for (const auto &[known, type] : kTagTypes)
        if (stream == known) return std::string(type);
    const size_t dot = name.rfind('.');
    // The extension is what follows the last dot, and it must not be empty: "notes." and a name
    // with no dot at all both fall through to application/octet-stream.
    if (dot != std::string_view::npos && dot + 1 < name.size()) {
        // Lowered so that "JPG" and "jpg" match the lower-case entries of kExtensionTypes.
        const std::string extension = lower_ascii(name.substr(dot + 1));
        for (const auto &[known, type] : kExtensionTypes)
            if (extension == known) return std::string(type);
    }
    return "application/octet-stream";
}

void JsonWriter::string(std::string_view text) {
    // The length is passed on, so the text need not end in NUL; the generator's status goes
    // through check, and with UTF-8 validation on, invalid bytes give yajl_gen_invalid_string.
    check(yajl_gen_string(gen_, reinterpret_cast<const unsigned char *>(text.data()), text.size()));
}

void JsonWriter::cell(const Cell &cell) {
    switch (cell.type) {
    case CellType::null: null(); break;
    // A number is written from its text as it stands, without going through a double, so no digits
    // are lost.
    case CellType::number: number(cell.text); break;
    case CellType::container:
        map_open();
        string("path");
        // An empty path, meaning no file was written for this container, becomes JSON null rather
        // than an empty string.
        if (cell.container.path.empty()) null();
        else string(cell.container.path);
        /* the stream's tag as stored, without the spaces that pad it to
         * four characters ("PDF "), and what the tag or the stored name
         * tells of the bytes */
        string("stream");
        string(tag_text(cell.container.tag));
        string("media_type");
        string(media_type(cell.container.tag, cell.container.name));
        string("size");
        integer(static_cast<long long>(cell.container.size));
        // The key "name" is left out entirely when the container has no stored name.
        if (!cell.container.name.empty()) {
            string("name");
            string(cell.container.name);
        }
        map_close();
        break;
    default: string(cell.text); break;
    }
}

// Keys follow the plan's field order, with the record id first only when the plan has one.
void JsonWriter::record(const TablePlan &plan, const Record &record) {
    map_open();
    if (plan.record_id) {
        string(plan.record_id_name);
        integer(static_cast<long long>(record.record_id));
    }
    for (size_t f = 0; f < plan.fields.size(); f++) {
        const FieldPlan &field = plan.fields[f];
        string(field.name);
        const auto &cells = record.fields[f];
        // A field that uses at most one repetition is written as a plain value from its first
        // cell, so cells must not be empty; otherwise every cell becomes an array element, for
        // example ["a", "b", null] for three used repetitions.
        if (field.used_repetitions <= 1) {
            cell(cells.front());
            continue;
        }
        array_open();
        for (const Cell &c : cells) cell(c);
        array_close();
    }
    map_close();
}

// Any type code not listed here is written as "unknown" rather than failing.
const char *type_name(int data_type) {
    switch (data_type) {
    case QUARN_TYPE_TEXT: return "text";
    case QUARN_TYPE_NUMBER: return "number";
    case QUARN_TYPE_DATE: return "date";
    case QUARN_TYPE_TIME: return "time";
    case QUARN_TYPE_TIMESTAMP: return "timestamp";
    case QUARN_TYPE_CONTAINER: return "container";
    default: return "unknown";
    }
}

// Any kind code not listed here is written as "unknown".
const char *kind_name(int kind) {
    switch (kind) {
    case QUARN_KIND_NORMAL: return "normal";
    case QUARN_KIND_CALCULATION: return "calculation";
    case QUARN_KIND_SUMMARY: return "summary";
    default: return "unknown";
    }
}

// Describes the table's fields as a JSON array with one object per field, in plan order, giving
// both the declared repetitions and how many are used.
void JsonWriter::fields(const TablePlan &plan) {
    array_open();
    for (const FieldPlan &field : plan.fields) {
        map_open();
        string("name");
        string(field.name);
        string("type");
        string(type_name(field.field.data_type));
        string("kind");
        string(kind_name(field.field.kind));
        string("global");
        boolean(field.field.global != 0);
        string("repetitions");
        integer(field.field.repetitions);
        string("used_repetitions");
        integer(field.used_repetitions);
        map_close();
    }
    array_close();
}

// An invalid string is named as invalid UTF-8, so the user learns which text failed; any other
// status gets the general message.
bool JsonWriter::ok(Failure *failure) const {
    if (status_ == yajl_gen_status_ok) return true;
    failure->message = status_ == yajl_gen_invalid_string ? "a text is not valid UTF-8" : "the JSON generator failed";
    return false;
}

} // namespace qexport
