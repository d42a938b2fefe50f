/*
 * test_calc_text.cpp: formulas rebuilt from their source token streams.
 * Hand-made streams of every token kind against the text they must give
 * (spacing, comments, literals and their escapes, numbers, fields,
 * variables, custom functions, Get and its arguments, operators, named and
 * unknown codes, long and non-Latin text); every cut of a stream gives a
 * prefix of the whole text; the names of script steps; and the formulas of
 * the shared real files, read by a walk of this test's own.
 */
#include <gtest/gtest.h>

#include "calc_text.h"
#include "calc_tokens.h"
#include "process.h"
#include "quarn.hpp"
#include "quarn_internal.h"

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using qw::Bytes;
namespace tok = qw::calc;

/* Names that show the keys the stream holds. */
calc_lookup key_lookup() {
    // Fields show as f plus the field key, with TO plus the occurrence and :: in front only when
    // the token is qualified. Custom functions show as CF plus their key, so each expected text
    // reads the keys the stream holds.
    calc_lookup lookup;
    lookup.field = [](uint64_t to, uint64_t field, bool qualified) {
        return (qualified ? "TO" + std::to_string(to) + "::" : std::string()) + "f" +
               std::to_string(field);
    };
    lookup.custom_function = [](uint64_t key) { return "CF" + std::to_string(key); };
    return lookup;
}

// Every case is rendered through calc_text with a null first argument and the key lookup above.
std::string text_of(const Bytes &stream) { return calc_text(nullptr, stream, key_lookup()); }

// A single-space token; spaces in the output come only from space tokens like this one.
void sp(Bytes &b) { tok::space(b, " "); }

// A named case: build appends its tokens to an empty stream, and expected is the text calc_text
// must give for it.
struct Case {
    const char *name;
    std::function<void(Bytes &)> build;
    std::string expected;
};

const Case kCases[] = {
    {"nested functions with the author's spacing",
     [](Bytes &b) {
         // The codes here render as If (0x4B), ( (0x04), IsEmpty (0x4E), ) (0x05), ; (0x03) and
         // Right (0x59). The unspaced Right call shows that no spaces are added between tokens.
         tok::code(b, 0x4B), sp(b), tok::code(b, 0x04), sp(b);
         tok::code(b, 0x4E), sp(b), tok::code(b, 0x04), sp(b), tok::field(b, 0, 5, false), sp(b),
             tok::code(b, 0x05);
         sp(b), tok::code(b, 0x03), sp(b), tok::literal(b, ""), sp(b), tok::code(b, 0x03), sp(b);
         tok::code(b, 0x59), tok::code(b, 0x04), tok::field(b, 0, 5, false), tok::code(b, 0x03),
             tok::number(b, 2), tok::code(b, 0x05);
         sp(b), tok::code(b, 0x05);
     },
     "If ( IsEmpty ( f5 ) ; \"\" ; Right(f5;2) )"},
    {"white space keeps tabs and new lines",
     [](Bytes &b) {
         // The CR inside a space token comes out as \n, while the tabs and the double space come
         // out as written.
         tok::number(b, 1), tok::space(b, "\r\t\t"), tok::code(b, 0x25), tok::space(b, "  "),
             tok::number(b, 2);
     },
     "1\n\t\t+  2"},
    {"a line end stored as a raw CR byte",
     [](Bytes &b) { b.insert(b.end(), {0x0C, 0x13, 0x01, 0x0D ^ 0x5A, 0x00}), tok::number(b, 7); },
     "\n7"},
    {"line and block comments",
     [](Bytes &b) {
         tok::line_comment(b, " first\r"), tok::block_comment(b, " a ¶ b "), tok::number(b, 3);
     },
     "// first\n/* a ¶ b */3"},
    {"text literals: quotes, backslashes and a real pilcrow escaped",
     [](Bytes &b) { tok::literal(b, "say \"hi\" \\ \xC2\xB6"); },
     "\"say \\\"hi\\\" \\\\ \\\xC2\xB6\""},
    {"a typed pilcrow (U+E004) inside a literal is a plain pilcrow",
     [](Bytes &b) { tok::literal(b, "a\xEE\x80\x84" "b"); },
     "\"a\xC2\xB6" "b\""},
    {"U+E004 through a window, as the real files store it",
     /* SD3 0x68 puts window 3 at U+E000; 0x84 is its character 4 */
     [](Bytes &b) { b.insert(b.end(), {0x13, 0x02, 'x' ^ 0x5A, 0x1B ^ 0x5A, 0x68 ^ 0x5A, 0x84 ^ 0x5A, 0x00}); },
     "\"x\xC2\xB6\""},
    {"non-Latin text and a character outside the BMP (two units)",
     [](Bytes &b) { tok::literal(b, "日本語 Crème 😀!"), tok::code(b, 0x50), tok::literal(b, "ж"); },
     "\"日本語 Crème 😀!\"&\"ж\""},
    {"a literal of 200 characters takes a two-byte length",
     [](Bytes &b) { tok::literal(b, std::string(200, 'a')), tok::code(b, 0x25), tok::number(b, 1); },
     "\"" + std::string(200, 'a') + "\"+1"},
    {"a comment of 1000 characters",
     [](Bytes &b) { tok::line_comment(b, std::string(999, 'c') + "\r"), tok::number(b, 9); },
     "//" + std::string(999, 'c') + "\n9"},
    {"whole numbers, with and without the source stream's end byte",
     [](Bytes &b) {
         // Passing false leaves out the number's end byte. The expected text is the same either
         // way, up to 4294967295.
         tok::number(b, 0), tok::code(b, 0x03), tok::number(b, 4294967295u, false),
             tok::code(b, 0x03), tok::number(b, 1234);
     },
     "0;4294967295;1234"},
    {"a number of a form not decoded is shown as its bytes, never as a value",
     [](Bytes &b) {
         // The first 0x10 and the closing 0x20 frame the bytes that appear in hex after num#, and
         // 0x27 then gives *.
         b.insert(b.end(), {0x10, 0x02, 0x00, 0x01, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x80,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20});
         tok::code(b, 0x27), tok::number(b, 2);
     },
     "num#020001001000000001800000000000000000*2"},
    {"fields: qualified, unqualified, null occurrence, two-byte keys",
     [](Bytes &b) {
         // Occurrence 0, unqualified, gives a bare f2, while 133 and 131 are the keys that take
         // two bytes.
         tok::field(b, 3, 8, true), tok::code(b, 0x50), tok::field(b, 1, 6, false), tok::code(b, 0x50),
             tok::field(b, 0, 2, false), tok::code(b, 0x50), tok::field(b, 133, 131, true);
     },
     "TO3::f8&f6&f2&TO133::f131"},
    {"variables, globals, Let variables",
     [](Bytes &b) {
         // Let is 0xDF, [ and ] are 0x06 and 0x07, and = is 0x44. The let_name and variable tokens
         // carry their names with ~, _, $ and $$ kept.
         tok::code(b, 0xDF), tok::code(b, 0x04), tok::code(b, 0x06), tok::let_name(b, "~code"),
             tok::code(b, 0x44), tok::variable(b, "$x"), tok::code(b, 0x03), tok::let_name(b, "_n"),
             tok::code(b, 0x44), tok::variable(b, "$$total"), tok::code(b, 0x07), tok::code(b, 0x03),
             tok::let_name(b, "~code"), tok::code(b, 0x05);
     },
     "Let([~code=$x;_n=$$total];~code)"},
    {"custom function calls by key",
     [](Bytes &b) {
         // 0xFA00 renders as Self, and custom function keys 3, 12 and 200 show through the lookup
         // as CF3, CF12 and CF200.
         tok::custom_function(b, 3), tok::code(b, 0x04), tok::custom_function(b, 12), tok::code(b, 0x04),
             tok::code(b, 0xFA00), tok::code(b, 0x05), tok::code(b, 0x05), tok::code(b, 0x25),
             tok::custom_function(b, 200);
     },
     "CF3(CF12(Self))+CF200"},
    {"Get and its argument; an argument not known",
     [](Bytes &b) {
         // Get is 0x9B. Its argument codes 0x9C65 and 0x9C01 are named, while 0x9CFF is not and
         // shows as fn#9CFF. The space token after the second Get is kept.
         tok::code(b, 0x9B), tok::code(b, 0x04), tok::code(b, 0x9C65), tok::code(b, 0x05),
             tok::code(b, 0x50), tok::code(b, 0x9B), tok::space(b, " "), tok::code(b, 0x04),
             tok::code(b, 0x9C01), tok::code(b, 0x05), tok::code(b, 0x50), tok::code(b, 0x9B),
             tok::code(b, 0x04), tok::code(b, 0x9CFF), tok::code(b, 0x05);
     },
     "Get(UUID)&Get (ApplicationVersion)&Get(fn#9CFF)"},
    {"every operator",
     [](Bytes &b) {
         // The twelve operator codes, each placed between two 1s, give the operators of the
         // expected text in the same order.
         for (uint8_t op : {0x25, 0x26, 0x27, 0x28, 0x29, 0x50, 0x41, 0x43, 0x44, 0x46, 0x47, 0x49}) {
             tok::number(b, 1), tok::code(b, op);
         }
         tok::number(b, 1);
     },
     "1+1-1*1/1^1&1<1≤1=1≠1≥1>1"},
    {"and, or (the code of or is also the byte that ends a number)",
     [](Bytes &b) {
         // and (0x1F) and or (0x20) get no spaces of their own. In 2or3, the 0x20 written after
         // the number's end is still read as or.
         tok::number(b, 0), tok::code(b, 0x1F), tok::field(b, 0, 1, false), sp(b), tok::code(b, 0x20),
             sp(b), tok::number(b, 2), tok::code(b, 0x20), tok::number(b, 3);
     },
     "0andf1 or 2or3"},
    {"named codes of one and two bytes, ¶ and repetition brackets",
     [](Bytes &b) {
         // Each named code is followed by a space token, hence the trailing space in the expected
         // text. 0x24 gives ¶, and 0x06 and 0x07 give the repetition brackets.
         for (unsigned c : {0x87u, 0xF903u, 0xFB01u, 0xFC0Eu, 0x24u, 0x06u, 0x07u}) tok::code(b, c), sp(b);
     },
     "List Base64Decode GetFieldName JSONGetElementType ¶ [ ] "},
    {"codes not in the table",
     [](Bytes &b) {
         // Codes with no name show as fn# and their hex, whether one byte or two, and still take
         // their parentheses.
         tok::code(b, 0x2B), tok::code(b, 0x04), tok::code(b, 0xFC3A), tok::code(b, 0x05),
             tok::code(b, 0xF800);
     },
     "fn#2B(fn#FC3A)fn#F800"},
    {"a lone surrogate becomes U+FFFD",
     /* SQU D800, then 'a' */
     [](Bytes &b) {
         // As in the other raw cases, each character byte is written XORed with 0x5A. The lone
         // high surrogate is replaced, and the a after it is kept.
         b.insert(b.end(), {0x13, 0x02, 0x0E ^ 0x5A, 0xD8 ^ 0x5A, 0x00 ^ 0x5A, 'a' ^ 0x5A, 0x00});
     },
     "\"\xEF\xBF\xBD" "a\""},
};

// Uses EXPECT rather than ASSERT, so one failing case does not hide the others; the case name goes
// into the failure message.
TEST(CalcText, TokensGiveTheAuthorsText) {
    for (const Case &c : kCases) {
        Bytes stream;
        c.build(stream);
        EXPECT_EQ(text_of(stream), c.expected) << c.name;
    }
}

/* A stream with a token of every kind. */
Bytes every_kind() {
    // Mixes the token kinds the cases cover into one Let, so the cut test below meets every kind's
    // boundaries.
    Bytes b;
    tok::line_comment(b, " Réf ¶\r");
    tok::code(b, 0xDF), tok::code(b, 0x04), tok::code(b, 0x06), tok::let_name(b, "_d"), tok::code(b, 0x44);
    tok::code(b, 0x4B), tok::code(b, 0x04), tok::field(b, 3, 8, true), tok::code(b, 0x46);
    tok::literal(b, "日本 \"q\""), tok::code(b, 0x03), tok::number(b, 42), tok::code(b, 0x03);
    tok::custom_function(b, 12), tok::code(b, 0x04), tok::variable(b, "$$g"), tok::code(b, 0x05);
    tok::code(b, 0x05), tok::code(b, 0x07), tok::code(b, 0x03), tok::block_comment(b, " x ");
    tok::code(b, 0x9B), tok::code(b, 0x04), tok::code(b, 0x9C01), tok::code(b, 0x05), tok::code(b, 0xFC3A);
    tok::space(b, "\t"), tok::code(b, 0x05);
    return b;
}

// Renders every prefix of the stream, from empty to whole, including cuts inside a token. Each
// rendering must be a prefix of the full text and never shorter than the one before, so a cut
// token can only shorten the text, never change what came before.
TEST(CalcText, EveryCutOfAStreamGivesAPrefixOfItsText) {
    const Bytes whole = every_kind();
    const std::string full = text_of(whole);
    ASSERT_EQ(full, "// Réf ¶\nLet([_d=If(TO3::f8≠\"日本 \\\"q\\\"\";42;CF12($$g))];/* x */"
                    "Get(ApplicationVersion)fn#FC3A\t)");
    size_t last = 0;
    for (size_t cut = 0; cut <= whole.size(); ++cut) {
        const Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
        const std::string text = text_of(part);
        EXPECT_EQ(full.compare(0, text.size(), text), 0) << "cut at " << cut << ": " << text;
        EXPECT_GE(text.size(), last) << "cut at " << cut;
        last = text.size();
    }
}

TEST(CalcText, WithoutLookupsFieldsAndFunctionsAreLeftOut) {
    Bytes b;
    tok::field(b, 1, 2, true), tok::code(b, 0x25), tok::custom_function(b, 1), tok::code(b, 0x25),
        tok::number(b, 5);
    // An empty calc_lookup gives fields and custom functions no text at all, while operators and
    // numbers are still written.
    EXPECT_EQ(calc_text(nullptr, b, calc_lookup{}), "++5");
}

// Named codes must give their names. 0, the negated -146 (the form step_list writes for a disabled
// step), 2 and 100000 must all give null.
TEST(CalcText, ScriptStepNames) {
    const std::pair<int, const char *> known[] = {
        {1, "Perform Script"}, {6, "Go to Layout"}, {68, "If"}, {141, "Set Variable"}, {146, "Set Web Viewer"}};
    for (const auto &[code, name] : known) {
        ASSERT_NE(step_name(code), nullptr) << code;
        EXPECT_STREQ(step_name(code), name) << code;
    }
    for (int code : {0, -146, 2, 100000}) EXPECT_EQ(step_name(code), nullptr) << code;
}

/* ---- the shared real files ---- */

/* The source token streams of a file's field calculations (under
 * T,3,5,field, one of 5, 25, 32, 39) and custom functions (16,5,F,35), by
 * path ("129,3,5,14,5" or "16,5,1,35"), read as ref 5 or segment 5 right
 * under the calculation's directory. */
std::map<std::string, Bytes> formula_streams(quarn_file_t *file) {
    std::map<std::string, Bytes> streams;
    // Keeps only ref-5 simple-key fields and segment 5. Of those, it keeps field calculations
    // (five levels: 3 and 5 at the second and third, one of 5, 25, 32 or 39 last) and custom
    // function bodies (16, 5, id, 35).
    auto handler = [](quarn_chunk_t *chunk, void *ctx) -> int {
        auto &out = *static_cast<std::map<std::string, Bytes> *>(ctx);
        const bool simple = chunk->type == QUARN_CHUNK_FIELD_SIMPLE_KEY;
        if (!(simple && chunk->ref_simple == 5) &&
            !(chunk->type == QUARN_CHUNK_SEGMENT && chunk->segment_index == 5))
            return QUARN_HANDLER_CONTINUE;
        const int n = chunk->path_level;
        std::vector<uint64_t> p;
        for (int i = 0; i < n; ++i) p.push_back(path_value(chunk, chunk->path[i]));
        const bool field = n == 5 && p[1] == 3 && p[2] == 5 &&
                           (p[4] == 5 || p[4] == 25 || p[4] == 32 || p[4] == 39);
        const bool function = n == 4 && p[0] == 16 && p[1] == 5 && p[3] == 35;
        if (!field && !function) return QUARN_HANDLER_CONTINUE;
        std::string key;
        // The key joins the path values with commas. Data for the same path is appended in walk
        // order, so the chunks of one formula are concatenated.
        for (uint64_t v : p) key += (key.empty() ? "" : ",") + std::to_string(v);
        Bytes &stream = out[key];
        stream.insert(stream.end(), chunk->data.start, chunk->data.start + chunk->data.size);
        return QUARN_HANDLER_CONTINUE;
    };
    // The walk must return 0; the handler never stops it early.
    EXPECT_EQ(process_blocks(file, nullptr, handler, &streams), 0);
    return streams;
}

TEST(CalcTextCorpus, FmOoeFormulasReadAsTheAuthorWroteThem) {
    const std::string dir = qt::corpus_dir();
    // The test is skipped, not failed, when the shared corpus or this file is absent.
    if (dir.empty() || !std::filesystem::exists(dir + "/fm_Ooe.fmp12"))
        GTEST_SKIP() << "no shared corpus (fm_Ooe.fmp12): real formulas not read";
    quarn_error_t error = QUARN_OK;
    quarn::FilePtr file(quarn_open_file((dir + "/fm_Ooe.fmp12").c_str(), &error));
    ASSERT_NE(file, nullptr) << error;
    const std::map<std::string, Bytes> streams = formula_streams(file.get());
    std::map<std::string, std::string> text;
    for (const auto &[path, stream] : streams) text[path] = text_of(stream);

    /* The eight custom functions' bodies, all with known names only. */
    int functions = 0;
    for (const auto &[path, t] : text) {
        // Paths starting with "16," are the custom function bodies. There must be exactly eight,
        // and none may contain fn#, so every code in them is named.
        if (path.rfind("16,", 0) != 0) continue;
        ++functions;
        EXPECT_EQ(t.find("fn#"), std::string::npos) << path << ": " << t;
    }
    EXPECT_EQ(functions, 8);
    EXPECT_EQ(text["16,5,1,35"], "value + 1");
    EXPECT_EQ(text["16,5,11,35"],
              "// Sample input:  \ta field whose name is \"Employee::Name\"\n"
              "// Sample output: \t\"Name\"\n"
              "// Based on filemakerhacks.com CF\n\n"
              "GetValue ( Substitute ( GetFieldName ( field ) ; \"::\" ; ¶ ) ; 2 )");
    /* a field of another occurrence, written qualified, between comments */
    EXPECT_NE(text["16,5,2,35"].find("situation\n\nTO3::f8\n\n// 2025-07-14 mkos: Added comment"),
              std::string::npos)
        << text["16,5,2,35"];
    // find checks part of a longer formula, including the author's tabs and line breaks.
    EXPECT_NE(text["16,5,3,35"].find("Let ( \n\t_date = If ( \n\t\tIsEmpty ( creationDate ) ; \n"
                                     "\t\t\"0000-00\" ; "),
              std::string::npos)
        << text["16,5,3,35"];
    EXPECT_NE(text["16,5,4,35"].find("GetAsNumber ( GetValue ( Substitute ( RightWords ( Get ( "
                                     "ApplicationVersion ) ; 1 ) ; \".\" ; ¶ ) ; 1 ) )"),
              std::string::npos);

    /* Fields: an auto-enter UUID, a list of related values, a validation
     * message, an external storage path through custom functions. */
    EXPECT_EQ(text["129,3,5,14,5"], "Get( UUID )");
    // These paths differ in their first value (129, 131), which formula_streams accepts without a
    // check, and in their last (5, 32, 39).
    EXPECT_EQ(text["131,3,5,1,5"], "Get( UUID )");
    EXPECT_EQ(text["129,3,5,16,5"], "List ( TO6::f6 )");
    EXPECT_EQ(text["129,3,5,15,32"], "\"validation failed! \" & TO6::f8");
    EXPECT_EQ(text["129,3,5,17,39"], "\"TestTable/ContainerField1_RC/\"");
    EXPECT_EQ(text["129,3,5,19,39"], "CF3 ( CF12 ( f14 ) ; CF11 ( Self ) ; f20 )");
    EXPECT_EQ(text["129,3,5,12,5"], "123");
}

TEST(CalcTextCorpus, EveryRealFormulaReadsToItsEnd) {
    const std::vector<std::string> files = qt::corpus_files();
    if (files.empty()) GTEST_SKIP() << "no shared corpus folder: real formulas not read";
    size_t formulas = 0;
    for (const std::string &path : files) {
        quarn_error_t error = QUARN_OK;
        quarn::FilePtr file(quarn_open_file(path.c_str(), &error));
        ASSERT_NE(file, nullptr) << path << ": " << error;
        if (file->generation < 7) continue; /* earlier files keep no formulas so */
        for (const auto &[key, stream] : formula_streams(file.get())) {
            ++formulas;
            /* a stream read to its end (no token cut off) gives the same
             * text with one more closing parenthesis token after it */
            Bytes longer = stream;
            // Appending a closing parenthesis token (0x05) must add exactly ")". If the stream
            // ended inside a token, the added byte would be read as part of it and the texts would
            // differ.
            longer.push_back(0x05);
            EXPECT_EQ(text_of(longer), text_of(stream) + ")") << path << " " << key;
        }
    }
    // Requires at least one formula, so a corpus that yields none cannot pass the loop without
    // checking anything.
    EXPECT_GT(formulas, 0u);
}

} // namespace
