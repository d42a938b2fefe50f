/*
 * calc_text.h: a calculation's formula as text, rebuilt from its source
 * token stream (ref 5 of a calculation directory), and FileMaker's names
 * for function and script-step codes.
 */
#ifndef QUARN_CALC_TEXT_H
#define QUARN_CALC_TEXT_H

#include "quarn_internal.h"

#include <functional>
#include <span>
#include <string>

/* Names the objects a token stream refers to by key. */
struct calc_lookup {
    /* The text of a field token: to is the table occurrence's id (0 when
     * the token names none), field the field's number in that
     * occurrence's table (or the calculation's own table), qualified true
     * when the author wrote "TO::field". */
    std::function<std::string(uint64_t to, uint64_t field, bool qualified)> field;
    /* The name of the custom function of that key. */
    std::function<std::string(uint64_t function)> custom_function;
};

/* The formula's text. A function code not in the name table comes out as
 * "fn#" and its code in hex; a number of a form not decoded as "num#" and
 * its bytes in hex; FileMaker's line end (CR) as LF. A stream that ends
 * inside a token ends the text there. file may be null (nothing of it is
 * needed yet). Never fails; throws std::bad_alloc. */
std::string calc_text(const quarn_file_t *file, std::span<const uint8_t> tokens,
                      const calc_lookup &lookup);

/* FileMaker's name for a script step code, or null for a code not known. */
const char *step_name(int code);

#endif /* QUARN_CALC_TEXT_H */
