/*
 * calc_tokens.h: the tokens of a calculation's source stream (ref 5 of a
 * calculation directory), laid out byte for byte for the tests and the
 * fuzz seeds. Each function appends one token to a stream; text goes in as
 * UTF-8 and is stored as the files store it (masked SCSU, its length in
 * UTF-16 code units, two bytes from 128 on).
 */
#ifndef QUARN_TEST_CALC_TOKENS_H
#define QUARN_TEST_CALC_TOKENS_H

#include "writer.h"

#include <cstdint>
#include <string_view>

namespace qw::calc {

/* UTF-16 code units of the UTF-8 text (well-formed input assumed). */
inline uint32_t utf16_units(std::string_view utf8) {
    uint32_t units = 0;
    for (size_t i = 0; i < utf8.size(); ++i) {
        const uint8_t b = static_cast<uint8_t>(utf8[i]);
        if ((b & 0xC0) == 0x80) continue;
        units += b >= 0xF0 ? 2 : 1;
    }
    return units;
}

/* A text's length as the stream stores it. */
inline void length(Bytes &out, uint32_t count) {
    if (count >= 128) {
        out.push_back(static_cast<uint8_t>(0x80 | (count >> 8)));
        out.push_back(static_cast<uint8_t>(count & 0xFF));
    } else {
        out.push_back(static_cast<uint8_t>(count));
    }
}

inline void stored(Bytes &out, std::string_view utf8) {
    const Bytes text = stored_text(utf8, Generation::v7);
    out.insert(out.end(), text.begin(), text.end());
}

/* 13 n text 00 after the token's own code (white space, comments). */
inline void tagged_text(Bytes &out, uint8_t code, std::string_view utf8) {
    out.push_back(code);
    out.push_back(0x13);
    length(out, utf16_units(utf8));
    stored(out, utf8);
    out.push_back(0x00);
}

inline void space(Bytes &out, std::string_view utf8) { tagged_text(out, 0x0C, utf8); }
inline void line_comment(Bytes &out, std::string_view utf8) { tagged_text(out, 0x0E, utf8); }
inline void block_comment(Bytes &out, std::string_view utf8) { tagged_text(out, 0x0D, utf8); }

/* A text literal: its characters as stored, without the quotes. */
inline void literal(Bytes &out, std::string_view utf8) {
    out.push_back(0x13);
    length(out, utf16_units(utf8));
    stored(out, utf8);
    out.push_back(0x00);
}

/* A whole number as every number of the real files is stored; with_end
 * adds the byte that follows it in the source stream. */
inline void number(Bytes &out, uint32_t value, bool with_end = true) {
    const uint8_t head[] = {0x10, 0x02, 0x00, 0x01, 0x00, 0x10};
    out.insert(out.end(), head, head + sizeof head);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
    out.insert(out.end(), 9, 0x00);
    if (with_end) out.push_back(0x20);
}

/* A key of a nested key path: one byte below 128, else 10xxxxxx + byte. */
inline Bytes path_key(uint32_t n) {
    if (n < 128) return {static_cast<uint8_t>(n)};
    const uint32_t v = n - 128;
    return {static_cast<uint8_t>(0x80 | (v >> 8)), static_cast<uint8_t>(v & 0xFF)};
}

/* A field: TO kp (D0 00 n; null 02 01 00 for to 0), field kp, repetition 1. */
inline void field(Bytes &out, uint32_t to, uint32_t number, bool qualified) {
    out.push_back(0x16);
    out.push_back(qualified ? 0x04 : 0x00);
    if (to == 0) {
        out.insert(out.end(), {0x02, 0x01, 0x00});
    } else {
        Bytes key = {0xD0, 0x00};
        const Bytes n = path_key(to);
        key.insert(key.end(), n.begin(), n.end());
        out.push_back(static_cast<uint8_t>(key.size() + 1));
        out.push_back(static_cast<uint8_t>(key.size()));
        out.insert(out.end(), key.begin(), key.end());
    }
    const Bytes f = path_key(number);
    out.push_back(static_cast<uint8_t>(f.size() + 1));
    out.push_back(static_cast<uint8_t>(f.size()));
    out.insert(out.end(), f.begin(), f.end());
    out.insert(out.end(), {0x00, 0x01});
}

/* A $variable or $$global: the name with its dollars. */
inline void variable(Bytes &out, std::string_view utf8) {
    out.push_back(0x1A);
    length(out, utf16_units(utf8));
    stored(out, utf8);
}

/* A Let variable or a custom function's parameter. */
inline void let_name(Bytes &out, std::string_view utf8) {
    out.push_back(0x0B);
    length(out, utf16_units(utf8));
    stored(out, utf8);
    out.insert(out.end(), {0x00, 0x00});
}

/* A call of the custom function of that key. */
inline void custom_function(Bytes &out, uint32_t key) {
    out.insert(out.end(), {0x1B, 0x14});
    const Bytes k = path_key(key);
    out.push_back(static_cast<uint8_t>(k.size() + 1));
    out.push_back(static_cast<uint8_t>(k.size()));
    out.insert(out.end(), k.begin(), k.end());
}

/* A function, constant or operator by its code: one byte below 0x100,
 * else two (0xF9xx, 0x9Cxx for a Get argument...). */
inline void code(Bytes &out, unsigned c) {
    if (c > 0xFF) out.push_back(static_cast<uint8_t>(c >> 8));
    out.push_back(static_cast<uint8_t>(c & 0xFF));
}

} // namespace qw::calc

#endif /* QUARN_TEST_CALC_TOKENS_H */
