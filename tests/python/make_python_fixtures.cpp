/*
 * make_python_fixtures.cpp: writes the database files the Python module's
 * tests read, with the test-only writer, into the folder given:
 *
 *   typed.fmp12, typed.fp7, typed.fp5  the typed fixture of the quarn
 *       program's tests (every data type, a repeating field, shared, named
 *       and damaged containers)
 *   values.fmp12  table "Numbers" (a number field of integers, floats,
 *       decimals a float would change, and texts), "Moments" (dates, times
 *       and timestamps with fractions), "Globals" (global fields: a number,
 *       a container, a text of two repetitions), a table and fields
 *       named in long form, and "Twins" (fields "Note" and "note")
 *   big.fmp12     table "Big": 100,000 records of three fields
 *   oddkey.fmp12  table "T": 300 records, then one keyed in a form the
 *       library does not read (its walk fails there)
 *   damaged.fmp12 the typed fixture with a last block that ends inside a
 *       chunk; counted.fp7 one whose header declares more blocks than it
 *       holds; junk.fp7 no database at all
 *
 *     quarn-test-python-fixtures FOLDER
 */
#include "quarn_support.h"

#include <cstdio>
#include <exception>
#include <string>

using namespace qq;

namespace {

qw::Bytes with_broken_block(const qw::Database &database) {
    qw::FileLayout layout = qw::database_layout(database);
    qw::Sector broken;
    qw::v7::filler(broken.payload, qw::payload_area_size(database.header.generation) - 1);
    broken.payload.push_back(0x06);
    layout.blocks.push_back(broken);
    qw::chain(layout.blocks);
    return qw::build_file(layout);
}

qw::Database values_database() {
    qw::Database db;
    db.header.generation = Generation::v12;

    qw::Table numbers;
    numbers.name = "Numbers";
    numbers.columns = {typed_column("Label", QUARN_TYPE_TEXT), typed_column("Value", QUARN_TYPE_NUMBER)};
    const std::pair<const char *, const char *> cases[] = {
        {"integer", "42"},
        {"negative", "-7"},
        {"leading zeros", "007"},
        {"big integer", "123456789012345678901234567890"},
        {"fraction", "0.1"},
        {"exponent", "2.5E-04"},
        {"seventeen digits", "0.12345678901234567"},
        {"beyond a float", "1e400"},
        {"not a number", "12 kg"},
        {"empty", ""},
    };
    for (const auto &[label, number] : cases) {
        qw::Record record;
        record.values.push_back(value(1, label));
        if (*number) record.values.push_back(value(2, number));
        numbers.records.push_back(record);
    }

    qw::Table moments;
    moments.name = "Moments";
    moments.columns = {typed_column("Day", QUARN_TYPE_DATE), typed_column("Clock", QUARN_TYPE_TIME),
                       typed_column("Stamp", QUARN_TYPE_TIMESTAMP)};
    moments.records = {
        {0, {value(1, "14/10/1999"), value(2, "10:45:06 AM"), value(3, "14/10/1999 12:55")}},
        {0, {value(1, "5/7/2003"), value(2, "23:59:59.25"), value(3, "1/2/2000 3:04:05.123456 PM")}},
        {0, {value(1, "2024-02-29"), value(2, "12:00:00.1234567"), value(3, "31/12/1600 00:00")}},
        {0, {}},
    };

    qw::Table globals;
    globals.name = "Globals";
    globals.columns = {typed_column("Name", QUARN_TYPE_TEXT), global_column("Rate", QUARN_TYPE_NUMBER),
                       global_column("Logo", QUARN_TYPE_CONTAINER), global_column("Code", QUARN_TYPE_TEXT, 2)};
    globals.globals = {value(2, ".5"), container(3, 5), value(4, "c1"), value(4, "c2", 2)};
    globals.records = {{0, {value(1, "one")}}, {0, {value(1, "two")}}};
    qw::Container logo;
    logo.key = {0x05};
    qw::Stream picture;
    picture.tag = "GIFf";
    picture.data = picture_bytes();
    logo.streams = {qw::name_stream("logo.gif", Generation::v12), picture};
    globals.containers = {logo};

    qw::Table long_form;
    long_form.name = "Bücher und Zeitschriften";
    long_form.long_name = true;
    long_form.columns = {typed_column("Titel der Veröffentlichung", QUARN_TYPE_TEXT),
                         typed_column("Seiten", QUARN_TYPE_NUMBER)};
    long_form.columns[0].long_name = true;
    long_form.records = {{0, {value(1, "Faust"), value(2, "512")}}};

    qw::Table twins;
    twins.name = "Twins";
    twins.columns = {typed_column("Note", QUARN_TYPE_TEXT), typed_column("note", QUARN_TYPE_TEXT)};
    twins.records = {{0, {value(1, "upper"), value(2, "lower")}}};

    db.tables = {numbers, moments, globals, long_form, twins};
    return db;
}

qw::Database big_database() {
    qw::Database db;
    db.header.generation = Generation::v12;
    qw::Table t;
    t.name = "Big";
    t.columns = {typed_column("Name", QUARN_TYPE_TEXT), typed_column("Amount", QUARN_TYPE_NUMBER),
                 typed_column("Day", QUARN_TYPE_DATE)};
    t.generated_records = 100000;
    t.make_record = [](size_t i, qw::Record &record) {
        record.values = {value(1, "name " + std::to_string(i)), value(2, std::to_string(i * 3)),
                         value(3, "2024-01-" + std::to_string(1 + i % 28))};
    };
    db.tables.push_back(t);
    return db;
}

/* Table "T" with field "f": records 1 to 300, then a record whose key
 * (three bytes from 0x00) is no form records are keyed in. */
qw::Bytes odd_key_file() {
    using namespace qw::v7;
    const Generation g = Generation::v12;
    Bytes p;
    push(p, {3});
    push(p, {16});
    push(p, {5});
    push(p, {0x80, 0x01});
    field(p, 16, qw::stored_text("T", g));
    pop(p);
    pop(p);
    pop(p);
    pop(p);
    push(p, {0x80, 0x01});
    push(p, {3});
    push(p, {5});
    push(p, {1});
    field(p, 16, qw::stored_text("f", g));
    pop(p);
    pop(p);
    pop(p);
    push(p, {5});
    for (uint64_t n = 1; n <= 300; n++) {
        push(p, qw::key(n, g));
        field(p, 1, qw::stored_text("v" + std::to_string(n), g));
        pop(p);
    }
    push(p, {0x00, 0x80, 0x00});
    field(p, 1, qw::stored_text("odd", g));
    pop(p);
    pop(p);
    pop(p);
    return qw::file_of_payloads(g, {p});
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s folder\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    try {
        qw::write_file(folder + "/typed.fmp12", qw::build_database(typed_database(Generation::v12)));
        qw::write_file(folder + "/typed.fp7", qw::build_database(typed_database(Generation::v7)));
        qw::write_file(folder + "/typed.fp5", qw::build_database(typed_database(Generation::early)));
        qw::write_file(folder + "/values.fmp12", qw::build_database(values_database()));
        qw::write_database_file(folder + "/big.fmp12", big_database());
        qw::write_file(folder + "/oddkey.fmp12", odd_key_file());
        qw::write_file(folder + "/damaged.fmp12", with_broken_block(typed_database(Generation::v12)));
        qw::FileLayout miscounted = qw::database_layout(typed_database(Generation::v7));
        miscounted.block_count = 40;
        qw::write_file(folder + "/counted.fp7", qw::build_file(miscounted));
        qw::write_file(folder + "/junk.fp7", qw::Bytes(8192, 0x41));
    } catch (const std::exception &e) {
        fprintf(stderr, "%s: %s\n", folder.c_str(), e.what());
        return 1;
    }
    return 0;
}
