/*
 * sheet_names.cpp: worksheet names for tables (sheet_names.h).
 */
#include "sheet_names.h"

#include "names.h"

#include <clocale>
#include <cstdint>
#include <cwctype>

namespace qexport {

/* Every letter upper-cased, in every script: glibc's C.UTF-8 locale holds
 * the Unicode case mapping. Without that locale only a to z change. A
 * byte that starts no complete character is kept as it is. */
std::string fold_case(std::string_view text) {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (lead < 0x80 || !utf8 || i + length > text.size()) {
            out += static_cast<char>(lead >= 'a' && lead <= 'z' ? lead - 'a' + 'A' : lead);
            i++;
            continue;
        }
        uint32_t code = lead & (0xFF >> (length + 1));
        for (size_t k = 1; k < length; k++) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        const uint32_t upper = static_cast<uint32_t>(towupper_l(static_cast<wint_t>(code), utf8));
        /* the folded letter, written back in UTF-8 */
        if (upper < 0x80) {
            out += static_cast<char>(upper);
        } else if (upper < 0x800) {
            out += static_cast<char>(0xC0 | (upper >> 6));
            out += static_cast<char>(0x80 | (upper & 0x3F));
        } else if (upper < 0x10000) {
            out += static_cast<char>(0xE0 | (upper >> 12));
            out += static_cast<char>(0x80 | ((upper >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (upper & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (upper >> 18));
            out += static_cast<char>(0x80 | ((upper >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((upper >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (upper & 0x3F));
        }
        i += length;
    }
    return out;
}

std::string shorten_sheet_name(std::string_view name, size_t max_chars) {
    const size_t count = character_count(name);
    if (count <= max_chars) return std::string(name);
    if (max_chars < 3) return cut_characters(name, max_chars);
    /* the start gets a little more: it usually names the subject, the end
     * the variant (a year, "archive", a copy's number) */
    const size_t room = max_chars - 1;
    const size_t tail = room * 45 / 100, head = room - tail;
    const std::string start = cut_characters(name, head);
    /* the last tail characters: skip count - tail characters */
    size_t skip = count - tail, at = 0;
    for (size_t seen = 0; at < name.size(); at++) {
        if (utf8_continuation(static_cast<unsigned char>(name[at]))) continue;
        if (seen == skip) break;
        seen++;
    }
    return start + "\u2026" + std::string(name.substr(at));
}

std::string SheetNames::take(std::string_view wanted) {
    std::string candidate = shorten_sheet_name(wanted, kSheetNameCharacters);
    for (unsigned n = 2; taken_.count(fold_case(candidate)) != 0; n++) {
        const std::string suffix = " (" + std::to_string(n) + ")";
        candidate = shorten_sheet_name(wanted, kSheetNameCharacters - suffix.size()) + suffix;
    }
    taken_.insert(fold_case(candidate));
    return candidate;
}

} // namespace qexport
