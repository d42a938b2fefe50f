/*
 * make_seeds.cpp: lays out the fuzz targets' seed corpora with the
 * test-only writer:
 *   DIR/db/    database files of every generation: tables, columns, short
 *              and long values, several blocks, blocks that use every
 *              chunk code of both code tables, typed fields with
 *              repetitions and containers, and container stores whose
 *              streams take every form;
 *   DIR/text/  inputs of fuzz_convert: a mode byte, a size byte, then
 *              stored text (masked SCSU with every tag, Mac Roman);
 *   DIR/calc/  inputs of fuzz_calc_text: formula token streams with every
 *              kind of token, long and non-Latin text.
 */
#include "quarn.h"
#include "calc_tokens.h"
#include "writer.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>

namespace {

using qw::Bytes;
using qw::Generation;

// Builds the People table for every generation, plus a second table "Other" unless the generation
// is early; payload_limit is passed through unchanged. The table name holds non-ASCII letters, so
// text outside ASCII reaches the seed through a table name.
qw::Database sample(Generation generation, size_t payload_limit) {
    qw::Database db;
    db.header.generation = generation;
    db.payload_limit = payload_limit;
    qw::Table people;
    people.name = "People Ünïcode";
    people.columns = {{"Name", 1, 1, 3}, {"Age", 2, 2, 0}, {"Notes", 5, 1, 99}};
    // Twelve records, each varying by i. For example, i = 3 gets no Age (3 % 3 is 0) and 360 'x'
    // plus " é" as a short note. i = 2 gets Age "22" and 340 'x' as a long value.
    for (int i = 1; i <= 12; i++) {
        qw::Record r;
        r.values.push_back({1, "Person " + std::to_string(i) + " Müller"});
        if (i % 3) r.values.push_back({2, std::to_string(20 + i)});
        qw::Value notes{5, std::string(300 + i * 20, 'x') + " é"};
        notes.long_value = (i % 2) == 0;
        r.values.push_back(notes);
        people.records.push_back(r);
    }
    db.tables.push_back(people);
    // Early files get only People. quarn.h states that an earlier file has exactly one table.
    if (generation != Generation::early) {
        qw::Table other;
        other.name = "Other";
        other.number = 3;
        other.columns = {{"Key"}, {"Value"}};
        // The second record holds only a Key value, so the table has a record that lacks a
        // column's value.
        other.records = {{0, {{1, "a"}, {2, "日本語"}}}, {0, {{1, "b"}}}};
        db.tables.push_back(other);
    }
    return db;
}

/* Fields of every data type with their definitions, a repeating field,
 * and a container store with a picture and a named file. */
qw::Database typed(Generation generation, size_t payload_limit) {
    // The Stamp column and its values are added only where qw::is_v7 holds. quarn.h notes that
    // earlier files have no timestamps.
    const bool v7 = qw::is_v7(generation);
    qw::Database db;
    db.header.generation = generation;
    db.payload_limit = payload_limit;
    qw::Table t;
    t.name = "Typed";
    // Makes a column whose definition has the given data type, kind 1 (QUARN_KIND_NORMAL, as it is
    // spelled at 429), false as its third member and the given repetition count.
    auto column = [](const char *name, int type, int repetitions = 1) {
        qw::Column c;
        c.name = name;
        c.definition = qw::Definition{type, 1, false, repetitions};
        return c;
    };
    // Text is declared with 3 repetitions and Picture with 2, while every other column has 1.
    t.columns = {column("Text", QUARN_TYPE_TEXT, 3), column("Number", QUARN_TYPE_NUMBER),
                 column("Date", QUARN_TYPE_DATE), column("Time", QUARN_TYPE_TIME),
                 column("Picture", QUARN_TYPE_CONTAINER, 2)};
    if (v7) t.columns.push_back(column("Stamp", QUARN_TYPE_TIMESTAMP));
    // Six records. Odd i adds Text repetition 2. i = 3 and i = 6 put "n/a" in the number field,
    // and other i get values such as "28.5" for i = 4. i = 6 gives the date "6/16/2003" and the
    // time "6:05:06 PM".
    for (int i = 1; i <= 6; i++) {
        qw::Record r;
        r.values.push_back({1, "line " + std::to_string(i) + ", \"quoted\""});
        qw::Value second{1, "second " + std::to_string(i)};
        second.repetition = 2;
        if (i % 2) r.values.push_back(second);
        r.values.push_back({2, i % 3 ? std::to_string(i * 7) + ".5" : "n/a"});
        r.values.push_back({3, std::to_string(i) + "/" + std::to_string(10 + i) + "/2003"});
        r.values.push_back({4, std::to_string(i) + ":05:0" + std::to_string(i) + " PM"});
        qw::Value picture{5, ""};
        // The reference key cycles through 2, 3, 1 for i = 1, 2, 3 (i % 3 + 1). Every record
        // therefore names one of the three containers keyed 0x01 to 0x03 below.
        picture.container = qw::Bytes{static_cast<uint8_t>(i % 3 + 1)};
        r.values.push_back(picture);
        if (v7) r.values.push_back({6, "14/10/1999 12:5" + std::to_string(i)});
        t.records.push_back(r);
    }
    qw::Container jpeg;
    jpeg.key = {0x01};
    qw::Stream picture;
    picture.tag = "JPEG";
    // 2500 bytes of b * 7 cut to eight bits, so the picture's bytes are not all alike.
    for (int b = 0; b < 2500; b++) picture.data.push_back(static_cast<uint8_t>(b * 7));
    jpeg.streams = {picture};
    qw::Container file;
    file.key = {0x02};
    qw::Stream body;
    body.tag = "FILE";
    body.data = qw::Bytes(300, 0x3C);
    file.streams = {body, qw::name_stream("notes.svg", generation)};
    // The "broken" container gives 200 data bytes under a declared length of 400. A reader thus
    // meets a stream whose stored bytes differ from its declared length, which quarn_stream_t
    // marks as damaged.
    qw::Container broken;
    broken.key = {0x03};
    qw::Stream cut;
    cut.tag = "PNGf";
    cut.data = qw::Bytes(200, 0x50);
    cut.declared_length = 400;
    broken.streams = {cut};
    t.containers = {jpeg, file, broken};
    db.tables.push_back(t);
    return db;
}

/* One block holding every code of the generation 7 table, in a sequence
 * that decodes without error. */
Bytes every_v7_code() {
    using namespace qw::v7;
    // The chunks are appended to one payload in this order, and the comment above this function
    // says the sequence decodes without error. Any code added here must keep that true.
    Bytes p;
    push_code(p, 0x20, {0x81});
    push_code(p, 0x28, {0x00, 0x03});
    push_code(p, 0x30, {0x00, 0x00, 0x05});
    push_code(p, 0xE0, {0x07});
    push_code(p, 0x20, Bytes(8, 0x11));
    push_code(p, 0x38, {1, 2, 3, 4, 5});
    /* fixed data lengths of the runs 0x01-0x05 and 0x09-0x0D */
    const size_t field_length[] = {1, 2, 4, 6, 8};
    // field_length gives each run member its data length. For example, i = 4 writes code 0x05 with
    // 8 bytes here and code 0x0D with 8 bytes at 307.
    for (uint8_t i = 0; i < 5; i++) field_code(p, 0x01 + i, 7, Bytes(field_length[i], 0x2A));
    field_code(p, 0x06, 16, qw::stored_text("name", Generation::v7));
    for (uint8_t i = 0; i < 5; i++) field_code(p, 0x09 + i, 300, Bytes(field_length[i], 0x41));
    field_code(p, 0x0E, 300, {1, 2, 3});
    segment_code(p, 0x07, 1, Bytes(20, 0x33));
    segment_code(p, 0x0F, 400, Bytes(20, 0x34));
    const struct { uint8_t code; size_t length; } bare[] = {
        {0x08, 2}, {0x10, 3}, {0x11, 4}, {0x12, 5}, {0x13, 7}, {0x14, 9}, {0x15, 11}, {0x23, 9}};
    // Each entry pairs a code with the data length written after it.
    for (const auto &b : bare) data_code(p, b.code, Bytes(b.length, 0x42));
    data_code(p, 0x00, {0x41});
    data_code(p, 0x0E, {0xFF, 1, 2, 3, 4, 5});
    for (uint8_t code : {0x19, 0x1A, 0x1B, 0x1C, 0x1D}) data_code(p, code, {1, 2, 3});
    long_field_code(p, 0x16, {1, 2, 3}, {4, 5});
    long_field_code(p, 0x17, {1, 2, 3}, Bytes(300, 6));
    long_field_code(p, 0x1E, {1, 2}, {7});
    long_field_code(p, 0x1F, {1, 2, 3, 4}, Bytes(260, 8));
    filler(p, 3);
    // Five pops, alternating 0x40, 0x3D, 0x40, 0x3D, 0x40 as i runs from 0 to 4.
    for (int i = 0; i < 5; i++) pop(p, i % 2 ? 0x3D : 0x40);
    end(p);
    return p;
}

// The three pushes at the top are matched by the three pops at the end. In between, the calls give
// both empty data (334, 341) and data of 256 and 300 bytes, lengths that do not fit in one byte.
Bytes every_early_code() {
    using namespace qw::early;
    Bytes p;
    push(p, {0x03});
    push(p, {0x00, 0x05});
    push(p, {0xC1, 0x00, 0x00});
    field_code(p, 0x00, 0, {1, 2});
    field_code(p, 0x01, 7, {});
    field_code(p, 0x45, 5, {0x41});
    long_field(p, {1, 2, 3}, {0x41, 0x42});
    wide_field_code(p, 0x01, 9, Bytes(300, 0x43));
    wide_field_code(p, 0x80, 64, {0x44});
    wide_long_field(p, {1, 2}, Bytes(256, 0x45));
    data(p, {1, 2, 3});
    data(p, {});
    skip(p);
    pop(p);
    pop(p);
    pop(p);
    return p;
}

/* A table with field definitions, repeating fields and containers whose
 * streams take every form of the generation, spread over several blocks. */
qw::Database with_containers(Generation generation) {
    // All generations use a payload_limit of 1500. With 700 × i picture bytes per container, the
    // table spreads over several blocks.
    const bool v7 = qw::is_v7(generation);
    qw::Database db;
    db.header.generation = generation;
    db.payload_limit = 1500;
    qw::Table t;
    t.name = "Media";
    qw::Column title{"Title", 1};
    // Type 1 (text) with 4 repetitions, which the repetition loop below uses to the full for
    // record 4.
    title.definition = qw::Definition{1, 1, false, 4};
    qw::Column picture{"Picture", 2};
    picture.definition = qw::Definition{6, 1, false, 1};
    qw::Column when{"When", 3};
    // The When column is type 5 (timestamp) where is_v7 holds, otherwise type 3 (date), since
    // earlier files have no timestamps.
    when.definition = qw::Definition{v7 ? 5 : 3, 1, false, 1};
    qw::Column count{"Count", 4};
    // Type 2 (number), kind 2 (QUARN_KIND_CALCULATION), with the third member true.
    count.definition = qw::Definition{2, 2, true, 1};
    t.columns = {title, picture, when, count};
    for (int i = 1; i <= 4; i++) {
        qw::Record r;
        r.values.push_back({1, "title " + std::to_string(i)});
        // Record i adds Title repetitions 2 to i. Record 1 gets none, and record 4 gets 2, 3 and
        // 4.
        for (int rep = 2; rep <= i; rep++) {
            qw::Value v{1, "repetition " + std::to_string(rep)};
            v.repetition = rep;
            r.values.push_back(v);
        }
        qw::Value reference{2, ""};
        reference.container = Bytes{uint8_t(i)};
        // Only record 2 of a v7 file gets a suffix after its container reference.
        if (v7 && i == 2) reference.reference_suffix = "\xEE\x80\x80";
        r.values.push_back(reference);
        r.values.push_back({3, "5/7/2003 13:19:34"});
        r.values.push_back({4, std::to_string(i * 7)});
        t.records.push_back(r);
    }
    for (int i = 1; i <= 4; i++) {
        qw::Container c;
        c.key = {uint8_t(i)};
        qw::Stream picture_stream;
        picture_stream.tag = i % 2 ? "JPEG" : "PNGf";
        // Container i holds 700 × i bytes of (b * 7 + i) cut to eight bits: 700, 1400, 2100 and
        // 2800 bytes. Odd keys are tagged JPEG and even keys PNGf.
        for (int b = 0; b < 700 * i; b++) picture_stream.data.push_back(uint8_t(b * 7 + i));
        picture_stream.piece_size = v7 ? 400 : 300;
        // Only container 3 sets last_piece_as_field and only container 4 sets piece_order, so each
        // container departs from the plain form in at most one way.
        picture_stream.last_piece_as_field = i == 3;
        if (i == 4) picture_stream.piece_order = {1, 3, 2};
        c.streams.push_back(picture_stream);
        if (v7) {
            c.streams.push_back(qw::name_stream("picture " + std::to_string(i) + ".jpg", generation));
            qw::Stream size;
            size.tag = "SIZE";
            size.form = qw::Stream::Form::bare;
            size.data = {0, 0, 1, uint8_t(i)};
            c.streams.push_back(size);
        }
        t.containers.push_back(c);
    }
    db.tables.push_back(t);
    return db;
}

// Wraps one payload in a file layout of a single block. qw::chain is called on the block list
// before the file is built.
Bytes block_file(Generation generation, const Bytes &payload) {
    qw::FileLayout layout;
    layout.header.generation = generation;
    layout.blocks.resize(1);
    layout.blocks[0].payload = payload;
    qw::chain(layout.blocks);
    return qw::build_file(layout);
}

/* Names in long form (later files), global values of every form, a
 * record without values and records keyed past 16,511 (three-byte keys in
 * the later files). */
qw::Database long_forms_and_globals(Generation generation, size_t payload_limit) {
    // Record keys test the read's key forms. quarn.h gives 128 + 14 bits as the two-byte range,
    // ending at 128 + 16383 = 16511, and 16,512 as the first three-byte key. In v7, 16511 and
    // 16512 therefore straddle that border, and 70000 lies further into the three-byte form.
    const bool v7 = qw::is_v7(generation);
    qw::Database db;
    db.header.generation = generation;
    db.payload_limit = payload_limit;
    qw::Table t;
    t.name = v7 ? "顧客" : "Kunden";
    t.long_name = v7;
    t.columns = {{v7 ? "名前" : "Name", 1}, {"Notes", 2}, {"Picture", 3}, {"Reps", 4}};
    // Only column number 1 gets a long name, and only where is_v7 holds.
    for (qw::Column &c : t.columns) c.long_name = v7 && c.number == 1;
    // The columns with true as their third member (1 to 3) are the ones given global values below.
    // Reps is not global and is declared with 3 repetitions.
    t.columns[0].definition = qw::Definition{QUARN_TYPE_TEXT, QUARN_KIND_NORMAL, true, 1};
    t.columns[1].definition = qw::Definition{QUARN_TYPE_TEXT, QUARN_KIND_NORMAL, true, 1};
    t.columns[2].definition = qw::Definition{QUARN_TYPE_CONTAINER, QUARN_KIND_NORMAL, true, 1};
    t.columns[3].definition = qw::Definition{QUARN_TYPE_NUMBER, QUARN_KIND_NORMAL, false, 3};
    qw::Value notes{2, std::string(400, 'g') + " ü"};
    notes.long_value = true;
    qw::Value picture{3, ""};
    picture.container = Bytes{0x02};
    qw::Value second{4, "7"};
    second.repetition = 2;
    // The globals give a short text, a 400-byte long note and a container reference keyed 0x02,
    // which matches the one container of the store.
    t.globals = {{1, "Quark"}, notes, picture};
    // Record 2 holds no values, which quarn_read_records hands over as a field-0 value. Record 1
    // carries Reps repetition 2. The last record puts "not global" in field 1, next to that
    // field's global value.
    t.records = {{1, {{4, "1"}, second}}, {2, {}}, {v7 ? 16511u : 2000u, {{4, "16511"}}},
                 {v7 ? 16512u : 50000u, {{4, "16512"}}}, {v7 ? 70000u : 60000u, {{1, "not global"}}}};
    qw::Container c;
    c.key = {0x02};
    c.streams = {qw::Stream{"PNGf", Bytes(300, 0x89)}, qw::name_stream("hagaki.png", generation)};
    t.containers = {c};
    db.tables.push_back(t);
    return db;
}

/* A solution's design: every structure record of generation 7 and later
 * (fields with options and calculations among them), or an earlier file's
 * layouts, scripts, value lists, file references and relationships. */
qw::Database with_design(Generation generation, size_t payload_limit) {
    // With qw::is_v7 the design gets occurrences, relationships, data sources, scripts, custom
    // functions, accounts and version lists. Otherwise it gets the early scripts, file references
    // and relationships. Layouts and value lists are common to both.
    qw::Database db;
    db.header.generation = generation;
    db.payload_limit = payload_limit;
    qw::Table t;
    t.name = "Invoices";
    t.columns = {{"id", 1}, {"total", 2}};
    t.records = {{1, {{1, "1"}, {2, "9.5"}}}};
    qw::Design d;
    d.layouts = {{.id = 1, .name = "Invoices", .occurrence = 1}, {.id = 2, .name = "Folder", .options = 1}};
    d.value_lists = {{.id = 1, .name = "YN", .values = {"Yes", "No"}}};
    if (qw::is_v7(generation)) {
        // This one calculation is used in three places: the total field's options, a script step
        // and the custom function body.
        const qw::CalculationRecord calc{.tokens = {0x16, 0x04, 0x04, 0x03, 0xD0, 0x00, 0x01, 0x02, 0x01, 0x01, 0x00, 0x01,
                                                    0x25, 0x10, 0x02, 0x00, 0x01, 0x00, 0x10, 0x00, 0x00, 0x00, 0x7B},
                                         .context = {0x03, 0xD0, 0x00, 0x01}};
        t.columns[0].definition = qw::Definition{.option_bytes = {{11, 0x02}, {15, 0x58}}};
        t.columns[1].definition = qw::Definition{.data_type = QUARN_TYPE_NUMBER, .kind = QUARN_KIND_CALCULATION};
        t.columns[0].options = qw::field_option_entries({.comment = "key", .serial_next = "OBJ00000004"});
        t.columns[1].options = qw::field_option_entries({.calculations = {{5, calc}}});
        d.occurrences = {{.id = 1, .name = "Invoices"}, {.id = 2, .name = "Remote", .data_source = 1, .table = 2}};
        // Options 0xA2 is QUARN_RELATIONSHIP_LEFT_SORTED (0x80) |
        // QUARN_RELATIONSHIP_LEFT_CREATE_DELETE (0x22). left_sort holds one default-built entry.
        d.relationships = {{.id = 1, .left = 1, .right = 2, .predicates = {{0, 1, 1}, {6, 2, 1}}, .left_sort = {{}}, .options = 0xA2}};
        d.data_sources = {{.id = 1, .name = "Other", .paths = {{.type = "file", .prefix = "\uE001\uE000", .name = "Other"}}}};
        d.value_lists.push_back({.id = 2, .name = "Ids", .from_field = true, .field = {1, 1, 1}, .flags = 0x07, .related_from = 1});
        d.scripts = {{.id = 1, .name = "Hello", .steps = {{.code = 87, .key = 1, .calculations = {calc}}, {.code = 89, .key = 2, .comment = "hi"}, {.code = 146, .enabled = false}}},
                     {.id = 2, .name = "Long", .steps = std::vector<qw::StepRecord>(40, qw::StepRecord{.code = 6}), .steps_form = qw::ScriptRecord::StepsForm::directory}};
        d.custom_functions = {{.id = 1, .name = "Twice", .parameters = "x", .body = calc.tokens}};
        d.accounts = {{.id = 1, .name = "[\uE000]", .privilege_set = 1, .long_name = true}, {.id = 2, .name = "Admin"}};
        d.privilege_sets = {{1, "[Full Access]"}};
        d.extended_privileges = {{1, "fmapp"}};
        d.versions = {"Pro 21.1.1", "Server 22.0.1"};
        d.os_versions = {"1 14.7.5"};
    } else {
        d.early_scripts = {{.id = 1, .name = "Find", .codes = {23, 22, 76}}};
        d.file_references = {{.id = 1, .name = "Other.fp5", .path = "Other.fp5"}};
        d.early_relationships = {{.id = 1, .name = "Other", .left_field = 1, .right_field = 2, .file_reference = 1}};
    }
    // The design becomes the database's structure entries, built for this generation.
    db.structure = qw::design_entries(d, generation);
    db.tables.push_back(t);
    return db;
}

void save(const std::string &path, const Bytes &bytes) { qw::write_file(path, bytes); }

// Lays out a fuzz_convert input. For example, text_seed(2, 1, {0x41}) gives {2, 1, 0x41}.
Bytes text_seed(uint8_t mode, uint8_t size_byte, const Bytes &stored) {
    Bytes seed{mode, size_byte};
    seed.insert(seed.end(), stored.begin(), stored.end());
    return seed;
}

} // namespace

/* Formula token streams, each starting with a different byte (the target
 * cuts each stream where its first byte says). */
std::vector<Bytes> calc_seeds() {
    namespace tok = qw::calc;
    // Builds three token streams, each written with the calls in sequence into b and cleared after
    // it is stored.
    std::vector<Bytes> seeds;
    Bytes b;
    tok::line_comment(b, " Réf ¶\r");
    tok::code(b, 0xDF), tok::code(b, 0x04), tok::code(b, 0x06), tok::let_name(b, "_d"), tok::code(b, 0x44);
    tok::code(b, 0x4B), tok::code(b, 0x04), tok::field(b, 3, 8, true), tok::code(b, 0x46);
    tok::literal(b, "日本 \"q\" 😀"), tok::code(b, 0x03), tok::number(b, 42), tok::code(b, 0x03);
    tok::custom_function(b, 12), tok::code(b, 0x04), tok::variable(b, "$$g"), tok::code(b, 0x05);
    tok::code(b, 0x05), tok::code(b, 0x07), tok::code(b, 0x03), tok::block_comment(b, " x ");
    // 0xFC3A is the code that quarn.h uses as its example of a function written "fn#FC3A".
    tok::code(b, 0x9B), tok::code(b, 0x04), tok::code(b, 0x9C01), tok::code(b, 0x05), tok::code(b, 0xFC3A);
    tok::space(b, "\t\r"), tok::code(b, 0x05);
    seeds.push_back(b);
    b.clear();
    // A 300-character literal, longer than one byte can count.
    tok::space(b, "  "), tok::literal(b, std::string(300, 'a')), tok::code(b, 0x50);
    tok::field(b, 133, 131, false), tok::code(b, 0x25), tok::number(b, 7, false), tok::code(b, 0x27);
    tok::code(b, 0xF903), tok::code(b, 0x04), tok::variable(b, "$x"), tok::code(b, 0x05);
    seeds.push_back(b);
    b.clear();
    tok::number(b, 1), tok::code(b, 0x44), tok::field(b, 0, 2, false), tok::code(b, 0x50);
    tok::literal(b, "Ωmega ünd ß ж \xEE\x80\x84");
    seeds.push_back(b);
    return seeds;
}

// Takes exactly one argument, the corpus directory. Any other count prints the usage and exits
// with 1.
int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "Usage: %s DIR\n", argv[0]);
        return 1;
    }
    const std::string dir = argv[1];
    // mkdir's result is ignored, so directories that already exist do not stop the run.
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/db").c_str(), 0755);
    mkdir((dir + "/text").c_str(), 0755);
    mkdir((dir + "/calc").c_str(), 0755);
    try {
        save(dir + "/db/v12.fmp12", qw::build_database(sample(Generation::v12, 0)));
        save(dir + "/db/v7-blocks.fp7", qw::build_database(sample(Generation::v7, 1200)));
        save(dir + "/db/early.fp5", qw::build_database(sample(Generation::early, 0)));
        save(dir + "/db/early-blocks.fp5", qw::build_database(sample(Generation::early, 900)));
        save(dir + "/db/typed.fmp12", qw::build_database(typed(Generation::v12, 0)));
        save(dir + "/db/typed-blocks.fp7", qw::build_database(typed(Generation::v7, 1500)));
        save(dir + "/db/typed.fp5", qw::build_database(typed(Generation::early, 0)));
        save(dir + "/db/v7-codes.fp7", block_file(Generation::v7, every_v7_code()));
        save(dir + "/db/early-codes.fp5", block_file(Generation::early, every_early_code()));
        save(dir + "/db/v12-containers.fmp12", qw::build_database(with_containers(Generation::v12)));
        save(dir + "/db/v7-containers.fp7", qw::build_database(with_containers(Generation::v7)));
        save(dir + "/db/early-containers.fp5", qw::build_database(with_containers(Generation::early)));
        save(dir + "/db/v12-long-globals.fmp12", qw::build_database(long_forms_and_globals(Generation::v12, 0)));
        save(dir + "/db/v7-long-globals.fp7", qw::build_database(long_forms_and_globals(Generation::v7, 700)));
        save(dir + "/db/early-globals.fp5", qw::build_database(long_forms_and_globals(Generation::early, 0)));
        save(dir + "/db/v12-design.fmp12", qw::build_database(with_design(Generation::v12, 0)));
        save(dir + "/db/v7-design-blocks.fp7", qw::build_database(with_design(Generation::v7, 1500)));
        save(dir + "/db/early-design.fp5", qw::build_database(with_design(Generation::early, 0)));

        const char *samples[] = {"plain ASCII", "  Crème brûlée\tand\r\nlines", "日本語のテキスト",
                                 "emoji 😀 and € and Ж", "Ωmega ünd ß"};
        int i = 0;
        for (const char *s : samples) {
            // Each sample yields three text seeds: mode 2 with size byte 1, mode 2 with size byte
            // 0, and mode 0 with size byte 2 over qw::scsu's bytes. Five samples give scsu0 to
            // scsu4 and the matching scsu-name and plain files.
            save(dir + "/text/scsu" + std::to_string(i), text_seed(2, 1, qw::stored_text(s, Generation::v7)));
            save(dir + "/text/scsu-name" + std::to_string(i), text_seed(2, 0, qw::stored_text(s, Generation::v7)));
            save(dir + "/text/plain" + std::to_string(i), text_seed(0, 2, qw::scsu(s)));
            i++;
        }
        // A hand-written stored text with mode 0 and size byte 1.
        save(dir + "/text/tags", text_seed(0, 1, {0x01, 0x41, 0x0B, 0x20, 0x00, 0x80, 0x18, 0xF9, 0x81,
                                                    0x0E, 0x30, 0x42, 0x0F, 0xD8, 0x3D, 0xDE, 0x00,
                                                    0xF0, 0xE0, 0x01, 0xE8, 0x10, 0x81, 0xF1, 0x20,
                                                    0x00, 0xF2, 0x34, 0xE0, 0x41}));
        int n = 0;
        // n numbers the calc streams from 0, so the files are stream0 to stream2.
        for (const Bytes &stream : calc_seeds()) save(dir + "/calc/stream" + std::to_string(n++), stream);
        // Mode 1 with size byte 1 over raw bytes.
        save(dir + "/text/macroman", text_seed(1, 1, {0x20, 0x8E, 0xA5, 0xDB, 0x41, 0xFF, 0xF0}));
    } catch (const std::exception &e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
