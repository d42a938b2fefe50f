/*
 * names.cpp: valid and unique names for files, folders, sheets and columns
 * (names.h).
 */
#include "names.h"

#include <cctype>

namespace qexport {

// Cuts back from the byte at max_bytes, the first one dropped, while it continues a character, so
// a multi-byte character goes whole; e.g. "né" (n, 0xC3, 0xA9) with max_bytes 2 backs off from the
// 0xA9 to end 1 and gives "n".
std::string cut_bytes(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    size_t end = max_bytes;
    while (end > 0 && utf8_continuation(static_cast<unsigned char>(text[end]))) end--;
    return std::string(text.substr(0, end));
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Counts only the bytes that start a character, so a stray continuation byte adds nothing.
size_t character_count(std::string_view text) {
    size_t count = 0;
    for (char c : text)
        if (!utf8_continuation(static_cast<unsigned char>(c))) count++;
    return count;
}

// Returns at the start byte of character number max_chars + 1, so the last kept character keeps
// its continuation bytes; max_chars 0 gives an empty string.
std::string cut_characters(std::string_view text, size_t max_chars) {
    size_t count = 0;
    for (size_t i = 0; i < text.size(); i++) {
        if (utf8_continuation(static_cast<unsigned char>(text[i]))) continue;
        if (count == max_chars) return std::string(text.substr(0, i));
        count++;
    }
    return std::string(text);
}

std::string safe_file_name(std::string_view text, std::string_view fallback) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        const bool refused = c < 0x20 || c == 0x7F || ch == '/' || ch == '\\' || ch == ':' ||
                             ch == '*' || ch == '?' || ch == '"' || ch == '<' || ch == '>' || ch == '|';
        out += refused ? '_' : ch;
    }
    // Spaces and dots go from both ends after the replacement, which turns "." and ".." into an
    // empty name and so into fallback.
    size_t begin = 0, end = out.size();
    while (begin < end && (out[begin] == ' ' || out[begin] == '.')) begin++;
    while (end > begin && (out[end - 1] == ' ' || out[end - 1] == '.')) end--;
    out = cut_bytes(std::string_view(out).substr(begin, end - begin), 200);
    if (out.empty()) return std::string(fallback);
    return out;
}

std::string sheet_name(std::string_view text, std::string_view fallback) {
    std::string out;
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        const bool refused = ch == '[' || ch == ']' || ch == ':' || ch == '*' || ch == '?' ||
                             ch == '/' || ch == '\\' || c < 0x20;
        out += refused ? '_' : ch;
    }
    while (!out.empty() && out.front() == '\'') out.erase(0, 1);
    while (!out.empty() && out.back() == '\'') out.pop_back();
    // Only apostrophes at the ends are dropped; a name made only of apostrophes becomes empty and
    // so becomes fallback.
    if (out.empty()) return std::string(fallback);
    return out;
}

// Stored lower-cased so that take compares regardless of ASCII case.
void UniqueNames::reserve(const std::string &name) { taken_.insert(lower_ascii(name)); }

// Tries name + extension, then " (2)", " (3)" and so on until the lower-cased candidate is free;
// e.g. with max_chars 10, once "Customers.csv" is taken, " (2).csv" is 8 characters, leaving room
// 2, so the result is "Cu (2).csv".
std::string UniqueNames::take(const std::string &name, const std::string &extension) {
    std::string candidate = name + extension;
    for (unsigned n = 2; taken_.count(lower_ascii(candidate)) != 0; n++) {
        const std::string suffix = separator_ + std::to_string(n) + closer_;
        std::string stem = name;
        if (max_chars_ != 0) {
            // std::min keeps room at 0 instead of wrapping when suffix and extension alone exceed
            // max_chars; the candidate is then longer than max_chars.
            const size_t room = max_chars_ - std::min(max_chars_, character_count(suffix + extension));
            stem = cut_characters(stem, room);
        }
        candidate = stem + suffix + extension;
    }
    taken_.insert(lower_ascii(candidate));
    return candidate;
}

} // namespace qexport
