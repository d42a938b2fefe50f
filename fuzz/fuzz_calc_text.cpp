/*
 * fuzz_calc_text: the input is a calculation's source token stream. Its
 * formula text must be well-formed UTF-8, and the text of the stream cut
 * anywhere (here: at a point the input's first byte chooses) must be a
 * prefix of the whole stream's text: a cut ends the text, never changes
 * what came before it.
 */
#include "calc_text.h"
#include "fuzz_common.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    calc_lookup lookup;
    lookup.field = [](uint64_t to, uint64_t field, bool qualified) {
        return (qualified ? "T" + std::to_string(to) + "::" : std::string()) + "f" + std::to_string(field);
    };
    lookup.custom_function = [](uint64_t key) { return "cf" + std::to_string(key); };
    const std::span<const uint8_t> tokens(data, size);
    const std::string text = calc_text(nullptr, tokens, lookup);
    fuzz::check_utf8(text.data(), text.size());
    if (size > 0) {
        const size_t cut = data[0] % (size + 1);
        const std::string part = calc_text(nullptr, tokens.first(cut), lookup);
        if (text.compare(0, part.size(), part) != 0) abort();
    }
    return 0;
}
