/*
 * calc_text.cpp: formulas as text from a calculation's source tokens.
 *
 * A calculation directory keeps, beside its compiled form, the formula as
 * its author typed it: a stream of tokens in the author's order, white
 * space and comments included (ref 5). Rebuilding the text is one pass over
 * the stream: each token gives its characters. Names of functions come
 * from design_names.cpp; fields and custom functions are named by the
 * caller's lookup, which knows the file's tables and occurrences.
 *
 * Text inside a token (white space, comments, literals, names) is stored
 * as values are: XOR 0x5A, then SCSU. Its length counts characters (UTF-16
 * code units), not bytes, so the text is decoded to find where it ends.
 * A length of 128 and more takes two bytes: the first has bit 7 set and
 * carries the high seven bits. The decoder of values (scsu.cpp) is not
 * used here: it reads a given number of bytes and makes tabs spaces, where
 * a token's text is measured in characters and keeps the author's tabs.
 *
 * The stream comes from the file and is not trusted: every read is checked
 * against the span, and a stream that ends inside a token ends the text
 * there.
 */
#include "calc_text.h"
#include "design_names.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

constexpr uint8_t kMask = 0x5A;

/* FileMaker's private character for the ¶ a formula's author types inside
 * a text literal: a line break in the result. */
constexpr uint32_t kPilcrowMark = 0xE004;

/* Token codes of the source stream. */
enum : uint8_t {
    kLetName = 0x0B,
    kSpace = 0x0C,
    kBlockComment = 0x0D,
    kLineComment = 0x0E,
    kNumber = 0x10,
    kText = 0x13,
    kField = 0x16,
    kVariable = 0x1A,
    kCustomFunction = 0x1B,
    kGetArgument = 0x9C,
};

/* After a number, the source stream (not the compiled one) holds this byte. */
constexpr uint8_t kNumberEnd = 0x20;

/* The bytes of a number after its tag. */
constexpr size_t kNumberBytes = 18;

struct reader {
    std::span<const uint8_t> bytes;
    size_t at = 0;

    bool more() const { return at < bytes.size(); }
    size_t left() const { return bytes.size() - at; }
    bool take(uint8_t &b) {
        if (at >= bytes.size()) return false;
        b = bytes[at++];
        return true;
    }
};

void put_utf8(std::string &out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

/* Windows of SCSU (UTS #6) as every string starts with them. */
constexpr uint32_t kStaticWindows[8] = {0x0000, 0x0080, 0x0100, 0x0300,
                                        0x2000, 0x2080, 0x2100, 0x3000};
constexpr uint32_t kDynamicWindows[8] = {0x0080, 0x00C0, 0x0400, 0x0600,
                                         0x0900, 0x3040, 0x30A0, 0xFF00};
constexpr uint32_t kPredefinedOffsets[7] = {0x00C0, 0x0250, 0x0370, 0x0530,
                                            0x3040, 0x30A0, 0xFF60};

uint32_t window_offset(uint8_t index) {
    if (index == 0x00) return 0xAC00;
    if (index < 0x68) return index * 0x80u;
    if (index < 0xA8) return index * 0x80u + 0xAC00;
    if (index < 0xF9) return 0;
    return kPredefinedOffsets[index - 0xF9];
}

/* The characters of one stored text: count UTF-16 code units, masked SCSU,
 * decoded to code points. Answers false when the stream ends first (what
 * was decoded stays in out). Code points 0 and lone surrogates come out as
 * U+FFFD so that the text stays well-formed UTF-8. */
bool take_text(reader &r, uint32_t count, std::u32string &out) {
    uint32_t windows[8];
    for (int i = 0; i < 8; ++i) windows[i] = kDynamicWindows[i];
    int active = 0;
    bool unicode = false;
    uint32_t held_high = 0;
    uint32_t units = 0;
    auto emit = [&](uint32_t c) {
        if (held_high != 0) {
            if (c >= 0xDC00 && c <= 0xDFFF) {
                out += 0x10000 + ((held_high - 0xD800) << 10) + (c - 0xDC00);
                held_high = 0;
                ++units;
                return;
            }
            out += 0xFFFD;
            held_high = 0;
        }
        if (c >= 0xD800 && c <= 0xDBFF) {
            held_high = c;
            ++units;
            return;
        }
        if ((c >= 0xDC00 && c <= 0xDFFF) || c == 0) c = 0xFFFD;
        units += c >= 0x10000 ? 2 : 1;
        out += c;
    };
    auto byte = [&](uint8_t &b) {
        if (!r.take(b)) return false;
        b ^= kMask;
        return true;
    };
    while (units < count) {
        uint8_t b;
        if (!byte(b)) return false;
        if (!unicode) {
            if (b >= 0x80) {
                emit(windows[active] + (b - 0x80));
            } else if (b >= 0x20 || b == 0x00 || b == 0x09 || b == 0x0A || b == 0x0D) {
                emit(b == 0x00 ? 0xFFFD : b);
            } else if (b >= 0x01 && b <= 0x08) { /* SQn: one quoted byte */
                uint8_t q;
                if (!byte(q)) return false;
                emit(q < 0x80 ? kStaticWindows[b - 0x01] + q : windows[b - 0x01] + (q - 0x80));
            } else if (b == 0x0B) { /* SDX */
                uint8_t h, l;
                if (!byte(h) || !byte(l)) return false;
                const uint32_t operand = (uint32_t(h) << 8) | l;
                active = static_cast<int>(operand >> 13);
                windows[active] = 0x10000 + 0x80 * (operand & 0x1FFF);
            } else if (b == 0x0E) { /* SQU: one UTF-16 unit */
                uint8_t h, l;
                if (!byte(h) || !byte(l)) return false;
                emit((uint32_t(h) << 8) | l);
            } else if (b == 0x0F) { /* SCU */
                unicode = true;
            } else if (b >= 0x10 && b <= 0x17) { /* SCn */
                active = b - 0x10;
            } else if (b >= 0x18 && b <= 0x1F) { /* SDn */
                uint8_t index;
                if (!byte(index)) return false;
                active = b - 0x18;
                windows[active] = window_offset(index);
            } else { /* 0x0C: reserved */
                emit(0xFFFD);
            }
        } else {
            if (b >= 0xE0 && b <= 0xE7) { /* UCn */
                active = b - 0xE0;
                unicode = false;
            } else if (b >= 0xE8 && b <= 0xEF) { /* UDn */
                uint8_t index;
                if (!byte(index)) return false;
                active = b - 0xE8;
                windows[active] = window_offset(index);
                unicode = false;
            } else if (b == 0xF0) { /* UQU */
                uint8_t h, l;
                if (!byte(h) || !byte(l)) return false;
                emit((uint32_t(h) << 8) | l);
            } else if (b == 0xF1) { /* UDX */
                uint8_t h, l;
                if (!byte(h) || !byte(l)) return false;
                const uint32_t operand = (uint32_t(h) << 8) | l;
                active = static_cast<int>(operand >> 13);
                windows[active] = 0x10000 + 0x80 * (operand & 0x1FFF);
                unicode = false;
            } else {
                uint8_t l;
                if (!byte(l)) return false;
                emit((uint32_t(b) << 8) | l);
            }
        }
    }
    if (held_high != 0) out += 0xFFFD;
    return true;
}

/* A text's length: one byte below 128, else two, the first with bit 7. */
bool take_length(reader &r, uint32_t &count) {
    uint8_t b;
    if (!r.take(b)) return false;
    if (b & 0x80) {
        uint8_t low;
        if (!r.take(low)) return false;
        count = (uint32_t(b & 0x7F) << 8) | low;
    } else {
        count = b;
    }
    return true;
}

enum class text_use { plain, literal };

/* Appends the characters as UTF-8. Inside a literal, U+E004 is the ¶ the
 * author typed, and a quote, a backslash or a real ¶ was typed behind a
 * backslash; a CR (FileMaker's line end) becomes LF everywhere. */
void append(std::string &out, const std::u32string &chars, text_use use) {
    for (char32_t c : chars) {
        if (c == 0x0D) {
            out += '\n';
        } else if (c == kPilcrowMark) {
            out += "\xC2\xB6";
        } else if (use == text_use::literal && (c == U'"' || c == U'\\' || c == 0xB6)) {
            out += '\\';
            put_utf8(out, c);
        } else {
            put_utf8(out, c);
        }
    }
}

/* One counted text after the token's 0x13 (or the token itself for a
 * literal): length, characters, and the 00 that closes it. */
bool counted_text(reader &r, std::string &out, text_use use) {
    uint32_t count;
    if (!take_length(r, count)) return false;
    std::u32string chars;
    const bool whole = take_text(r, count, chars);
    append(out, chars, use);
    if (!whole) return false;
    uint8_t end;
    return r.take(end); /* the closing 00 */
}

/* A key of a nested key path as the file numbers it: a table occurrence's
 * key D0 00 n gives n; other keys read as record keys (one byte 0-127, two
 * bytes 10xxxxxx for 128 and up, three bytes 110xxxxx for 16,512 and up). */
uint64_t key_number(std::span<const uint8_t> key) {
    if (key.size() >= 3 && key[0] == 0xD0 && key[1] == 0x00) key = key.subspan(2);
    if (key.size() == 1) return key[0];
    if (key.size() == 2 && (key[0] & 0xC0) == 0x80)
        return 128 + ((uint64_t(key[0] & 0x3F) << 8) | key[1]);
    if (key.size() == 3 && (key[0] & 0xE0) == 0xC0)
        return 16512 + ((uint64_t(key[0] & 0x1F) << 16) | (uint64_t(key[1]) << 8) | key[2]);
    uint64_t n = 0;
    for (uint8_t b : key) n = (n << 8) | b;
    return n;
}

/* A nested key path: its total length, then (key length, key bytes)...;
 * answers the number of its last key (0 for an empty or null path). */
bool take_key_path(reader &r, uint64_t &number) {
    uint8_t total;
    if (!r.take(total) || r.left() < total) return false;
    std::span<const uint8_t> path = r.bytes.subspan(r.at, total);
    r.at += total;
    number = 0;
    size_t i = 0;
    while (i < path.size()) {
        const size_t length = path[i++];
        if (length > path.size() - i) break;
        number = key_number(path.subspan(i, length));
        i += length;
    }
    return true;
}

/* A number. Every number met is a whole number below 2^32 of one form:
 * 02 00 01 00 10, the value as a big-endian u32, nine zero bytes. Other
 * forms (fractions, larger numbers) are not decoded: they come out as
 * "num#" and their 18 bytes in hex, never as a number they might not be. */
bool take_number(reader &r, std::string &out) {
    if (r.left() < kNumberBytes) return false;
    std::span<const uint8_t> n = r.bytes.subspan(r.at, kNumberBytes);
    r.at += kNumberBytes;
    static constexpr uint8_t kWholeHead[5] = {0x02, 0x00, 0x01, 0x00, 0x10};
    bool whole = std::equal(n.begin(), n.begin() + 5, kWholeHead);
    for (size_t i = 9; i < kNumberBytes; ++i) whole = whole && n[i] == 0;
    if (whole) {
        out += std::to_string((uint32_t(n[5]) << 24) | (uint32_t(n[6]) << 16) |
                              (uint32_t(n[7]) << 8) | n[8]);
    } else {
        out += "num#";
        char hex[3];
        for (uint8_t b : n) {
            snprintf(hex, sizeof hex, "%02X", b);
            out += hex;
        }
    }
    if (r.more() && r.bytes[r.at] == kNumberEnd) ++r.at;
    return true;
}

void append_code(std::string &out, unsigned code) {
    const char *name = calc_function_name(code);
    if (name) {
        out += name;
        return;
    }
    char buffer[16];
    snprintf(buffer, sizeof buffer, code > 0xFF ? "fn#%04X" : "fn#%02X", code);
    out += buffer;
}

/* The operators. 1F and 20 are "and" and "or" (real formulas read
 * "current_x = x and current_y = y" as a Case test, "start = 0 or end = 0"
 * as an If test); 29 stands between two numbers where the other binary
 * arithmetic operators have codes of their own, in the 25-28 run: "^". */
const char *operator_text(uint8_t code) {
    switch (code) {
    case 0x1F: return "and";
    case 0x20: return "or";
    case 0x29: return "^";
    case 0x03: return ";";
    case 0x04: return "(";
    case 0x05: return ")";
    case 0x25: return "+";
    case 0x26: return "-";
    case 0x27: return "*";
    case 0x28: return "/";
    case 0x41: return "<";
    case 0x43: return "\xE2\x89\xA4"; /* ≤ */
    case 0x44: return "=";
    case 0x46: return "\xE2\x89\xA0"; /* ≠ */
    case 0x47: return "\xE2\x89\xA5"; /* ≥ */
    case 0x49: return ">";
    case 0x50: return "&";
    default: return nullptr;
    }
}

/* Codes whose name comes with a second byte: F9 to FC in the files met;
 * the rest of the range is read the same way. */
bool two_byte_code(uint8_t b) { return b >= 0xF8; }

/* One token at r into out; false when the stream ended inside it. */
bool take_token(const calc_lookup &lookup, reader &r, std::string &out) {
    uint8_t b;
    if (!r.take(b)) return false;
    if (const char *op = operator_text(b)) {
        out += op;
        return true;
    }
    switch (b) {
    case kSpace:
    case kLineComment:
    case kBlockComment: {
        uint8_t tag;
        if (!r.take(tag)) return false;
        if (b == kLineComment) out += "//";
        if (b == kBlockComment) out += "/*";
        if (!counted_text(r, out, text_use::plain)) return false;
        if (b == kBlockComment) out += "*/";
        return true;
    }
    case kText: {
        out += '"';
        if (!counted_text(r, out, text_use::literal)) return false;
        out += '"';
        return true;
    }
    case kNumber:
        return take_number(r, out);
    case kField: {
        uint8_t qualifier;
        uint64_t to, field;
        if (!r.take(qualifier) || !take_key_path(r, to) || !take_key_path(r, field) ||
            r.left() < 2)
            return false;
        r.at += 2; /* a repetition number: 1 in every field token met */
        if (lookup.field) out += lookup.field(to, field, qualifier == 0x04);
        return true;
    }
    case kVariable: {
        uint32_t count;
        if (!take_length(r, count)) return false;
        std::u32string chars;
        const bool whole = take_text(r, count, chars);
        append(out, chars, text_use::plain);
        return whole;
    }
    case kLetName: {
        uint32_t count;
        if (!take_length(r, count)) return false;
        std::u32string chars;
        const bool whole = take_text(r, count, chars);
        append(out, chars, text_use::plain);
        if (!whole || r.left() < 2) return false;
        r.at += 2;
        return true;
    }
    case kCustomFunction: {
        uint8_t tag;
        uint64_t function;
        if (!r.take(tag) || !take_key_path(r, function)) return false;
        if (lookup.custom_function) out += lookup.custom_function(function);
        return true;
    }
    case kGetArgument: {
        uint8_t argument;
        if (!r.take(argument)) return false;
        append_code(out, 0x9C00u | argument);
        return true;
    }
    default:
        break;
    }
    if (two_byte_code(b)) {
        uint8_t second;
        if (!r.take(second)) return false;
        append_code(out, (unsigned(b) << 8) | second);
        return true;
    }
    append_code(out, b);
    return true;
}

} // namespace

std::string calc_text(const quarn_file_t *, std::span<const uint8_t> tokens,
                      const calc_lookup &lookup) {
    reader r{tokens};
    std::string out;
    while (r.more() && take_token(lookup, r, out)) {
    }
    return out;
}

const char *step_name(int code) { return script_step_name(code); }
