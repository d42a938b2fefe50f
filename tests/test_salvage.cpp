/*
 * test_salvage.cpp: the salvage walk. Files from the test writer, of every
 * generation, with one block's payload overwritten by random bytes, a
 * broken chain link, a sector header that does not read, or the end cut
 * off: with salvage off every query fails as it always has; with salvage
 * on every record not named in the damaged block comes out whole, no value
 * differs from the clean file's, and the damage list and the read's losses
 * say what was passed over. Then the same measure on the shared real files.
 */
#include <gtest/gtest.h>

#include "files.h"
#include "process.h"
#include "quarn.h"
#include "quarn.hpp"
#include "salvage_support.h"
#include "writer.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using qw::Bytes;
using qw::Generation;

quarn::FilePtr open_salvage(const Bytes &bytes, quarn_error_t *error = nullptr) {
    quarn_error_t rc = QUARN_OK;
    quarn::FilePtr file(quarn_open_buffer_ex(bytes.data(), bytes.size(), QUARN_OPEN_SALVAGE, &rc));
    if (error) *error = rc;
    return file;
}

/* Two tables in later files (one in earlier ones) of records spread over
 * many small blocks: short values, and every fifth record a long value of
 * several pieces. */
qw::Database spread_database(Generation g) {
    qw::Database db;
    db.header.generation = g;
    db.payload_limit = qw::is_v7(g) ? 500 : 300;
    const int tables = qw::is_v7(g) ? 2 : 1;
    for (int t = 0; t < tables; t++) {
        qw::Table table;
        table.name = "t" + std::to_string(t + 1);
        qw::Column name, note;
        name.name = "name";
        note.name = "note";
        table.columns = {name, note};
        for (int r = 0; r < 40; r++) {
            qw::Record record;
            qw::Value a;
            a.column = 1;
            a.text = "record " + std::to_string(r) + " of " + table.name;
            qw::Value b;
            b.column = 2;
            if (r % 5 == 0) {
                b.long_value = true;
                b.piece_size = 60;
                b.text = std::string(150, static_cast<char>('a' + r % 26)) + std::to_string(r);
            } else {
                b.text = "note " + std::to_string(r);
            }
            record.values = {a, b};
            table.records.push_back(record);
        }
        db.tables.push_back(table);
    }
    return db;
}

int32_t block_count(const Bytes &bytes) {
    quarn::FilePtr file = qt::open_bytes(bytes);
    quarn_block_report_t report;
    EXPECT_EQ(quarn_check_blocks(file.get(), &report), QUARN_OK);
    return static_cast<int32_t>(report.blocks);
}

class Salvage : public ::testing::TestWithParam<Generation> {};

/* Every block in turn: the records it does not name come out whole, none
 * differs, the block is listed as damaged by decoding, and a read without
 * salvage fails as it always did. */
TEST_P(Salvage, EachDamagedBlockLosesOnlyTheRecordsItNames) {
    const Generation g = GetParam();
    const Bytes clean_bytes = qw::build_database(spread_database(g));
    quarn::FilePtr clean = qt::open_bytes(clean_bytes);
    ASSERT_NE(clean, nullptr);
    const qs::Read clean_read = qs::read_all(clean.get());
    ASSERT_EQ(clean_read.error, 0);
    const qs::NamedWalk walk = qs::named_records(clean.get());
    const qs::Named &named = walk.named;
    const int32_t blocks = block_count(clean_bytes);
    ASSERT_GE(blocks, 10);

    int record_blocks = 0;
    for (int32_t id = 2; id <= blocks; id++) {
        SCOPED_TRACE("block " + std::to_string(id));
        const Bytes bytes = qs::damage_block(clean_bytes, id, 1000u + static_cast<uint32_t>(id));

        /* salvage off: the first query that meets the block fails, and
         * nothing is listed */
        quarn::FilePtr plain = qt::open_bytes(bytes);
        ASSERT_NE(plain, nullptr);
        const qs::Read failed = qs::read_all(plain.get());
        EXPECT_NE(failed.error, 0);
        EXPECT_EQ(quarn_damage_count(plain.get()), 0u);

        quarn::FilePtr file = open_salvage(bytes);
        ASSERT_NE(file, nullptr);
        const qs::Read read = qs::read_all(file.get());
        EXPECT_EQ(read.error, 0);
        ASSERT_GE(quarn_damage_count(file.get()), 1u);
        quarn_damage_t damage;
        ASSERT_EQ(quarn_get_damage(file.get(), 0, &damage), 0);
        EXPECT_EQ(damage.block, id);
        EXPECT_EQ(damage.kind, QUARN_DAMAGE_DECODE);
        EXPECT_EQ(damage.skipped, 1);

        const auto in_block = named.find(id);
        if (in_block != named.end()) record_blocks++;
        for (const auto &[table, records] : clean_read.records) {
            SCOPED_TRACE("table " + std::to_string(table));
            std::set<uint64_t> named_here;
            if (in_block != named.end() && in_block->second.count(table))
                named_here = in_block->second.at(table);
            const auto salvaged = read.records.find(table);
            ASSERT_NE(salvaged, read.records.end());
            const auto incomplete = read.incomplete.count(table) ? read.incomplete.at(table) : std::set<uint64_t>{};
            std::set<int32_t> undefined;
            if (walk.defined.count(id) && walk.defined.at(id).count(table)) undefined = walk.defined.at(id).at(table);
            const qs::Comparison c = qs::compare(records, salvaged->second, incomplete, named_here, undefined);
            EXPECT_EQ(c.differing, 0u);
            /* no containers here: every value of a field made up is the
             * clean read's */
            EXPECT_EQ(c.made_up_differing, 0u);
            EXPECT_TRUE(c.unnamed_not_whole.empty()) << "first: record " << c.unnamed_not_whole.front();
            /* a record that did not come out whole is named in the block,
             * and one that came out in part is reported */
            std::set<int32_t> ignored = undefined;
            if (!undefined.empty()) ignored.insert(0); /* a record left without values comes as field 0 */
            for (const auto &[rid, values] : salvaged->second) {
                if (qs::without(values, ignored) != qs::without(records.at(rid), ignored)) {
                    std::string shown;
                    for (const auto &[key, text] : values) shown += " " + std::to_string(key.first) + "=" + text;
                    EXPECT_TRUE(incomplete.count(rid)) << "record " << rid << ":" << shown;
                }
            }
            if (!named_here.empty()) {
                EXPECT_GE(read.blocks_skipped.at(table), 1u);
            }
        }
    }
    EXPECT_GT(record_blocks, 5);
}

/* A link that leads outside the file: the block is passed over whole, and
 * the walk goes on with the block that links back to it. */
TEST_P(Salvage, BrokenLinkIsPassedOverAndTheBackLinkFollowed) {
    const Generation g = GetParam();
    qw::FileLayout layout = qw::database_layout(spread_database(g));
    const Bytes clean_bytes = qw::build_file(layout);
    quarn::FilePtr clean = qt::open_bytes(clean_bytes);
    const qs::Read clean_read = qs::read_all(clean.get());
    const qs::Named named = qs::named_records(clean.get()).named;
    const int32_t id = 8;
    ASSERT_LT(static_cast<size_t>(id), layout.blocks.size());
    layout.blocks[static_cast<size_t>(id - 2)].next_id = 99999;
    const Bytes bytes = qw::build_file(layout);

    quarn::FilePtr plain = qt::open_bytes(bytes);
    const qs::Read cut = qs::read_all(plain.get());
    EXPECT_EQ(cut.error, 0) << "a link outside the file ends a plain walk quietly";

    quarn::FilePtr file = open_salvage(bytes);
    ASSERT_NE(file, nullptr);
    const qs::Read read = qs::read_all(file.get());
    EXPECT_EQ(read.error, 0);
    ASSERT_EQ(quarn_damage_count(file.get()), 1u);
    quarn_damage_t damage;
    quarn_get_damage(file.get(), 0, &damage);
    EXPECT_EQ(damage.block, id);
    EXPECT_EQ(damage.kind, QUARN_DAMAGE_LINK);
    EXPECT_EQ(damage.link, 99999);
    for (const auto &[table, records] : clean_read.records) {
        std::set<uint64_t> named_here;
        if (named.count(id) && named.at(id).count(table)) named_here = named.at(id).at(table);
        const qs::Comparison c = qs::compare(records, read.records.at(table), {}, named_here);
        EXPECT_EQ(c.differing, 0u);
        EXPECT_TRUE(c.unnamed_not_whole.empty());
        /* the plain walk stopped there: salvage reads past it */
        EXPECT_GE(read.records.at(table).size(), cut.records.count(table) ? cut.records.at(table).size() : 0u);
    }
}

/* Back links that disagree with the links are no damage: the salvage walk
 * follows each link to a block not walked yet, as a plain walk does, and
 * reads the same. */
TEST_P(Salvage, LinksAreFollowedWhateverTheBackLinksSay) {
    qw::FileLayout layout = qw::database_layout(spread_database(GetParam()));
    ASSERT_GT(layout.blocks.size(), 6u);
    layout.blocks[3].prev_id = 0; /* block 5, linked from 4 */
    layout.blocks[5].prev_id = 4; /* block 7 claims to follow 4 */
    const Bytes bytes = qw::build_file(layout);
    quarn::FilePtr plain = qt::open_bytes(bytes);
    const qs::Read plain_read = qs::read_all(plain.get());
    ASSERT_EQ(plain_read.error, 0);
    quarn::FilePtr file = open_salvage(bytes);
    const qs::Read read = qs::read_all(file.get());
    EXPECT_EQ(quarn_damage_count(file.get()), 0u);
    EXPECT_EQ(read.records, plain_read.records);
}

/* A file cut at several lengths: the plain open refuses it (8); the
 * salvage open has the whole sectors, lists the missing ones, and every
 * record that lies wholly in them comes out whole. */
TEST_P(Salvage, CutFileOpensWithTheSectorsItHas) {
    const Generation g = GetParam();
    /* blocks chained in id order, and in another order, where the chain
     * runs into the missing part and back again */
    for (const bool shuffled : {false, true}) {
    SCOPED_TRACE(shuffled ? "chain in another order" : "chain in id order");
    qw::Database db = spread_database(g);
    db.shuffle_blocks = shuffled;
    const Bytes clean_bytes = qw::build_database(db);
    quarn::FilePtr clean = qt::open_bytes(clean_bytes);
    const qs::Read clean_read = qs::read_all(clean.get());
    const qs::NamedWalk walk = qs::named_records(clean.get());
    const size_t sector = qw::sector_size(g);
    const int32_t blocks = block_count(clean_bytes);
    for (const double fraction : {0.3, 0.5, 0.8, 0.95}) {
        const size_t keep = static_cast<size_t>(static_cast<double>(clean_bytes.size()) * fraction) + sector / 3;
        SCOPED_TRACE("kept " + std::to_string(keep) + " bytes");
        const Bytes bytes(clean_bytes.begin(), clean_bytes.begin() + static_cast<long>(keep));
        quarn_error_t error = QUARN_OK;
        EXPECT_EQ(qt::open_bytes(bytes, &error), nullptr);
        EXPECT_EQ(error, QUARN_ERROR_BAD_SECTOR_COUNT);

        quarn::FilePtr file = open_salvage(bytes, &error);
        ASSERT_NE(file, nullptr) << error;
        const int32_t held = static_cast<int32_t>((keep - qw::header_area_size(g)) / sector);
        quarn_damage_t damage;
        ASSERT_EQ(quarn_damage_count(file.get()), 1u);
        quarn_get_damage(file.get(), 0, &damage);
        EXPECT_EQ(damage.kind, QUARN_DAMAGE_MISSING);
        EXPECT_EQ(damage.block, held + 1);
        EXPECT_EQ(damage.link, blocks);
        quarn_block_report_t report;
        ASSERT_EQ(quarn_check_blocks(file.get(), &report), QUARN_OK);
        EXPECT_EQ(report.cut_short, 1);
        EXPECT_EQ(report.blocks, static_cast<uint64_t>(held));
        EXPECT_EQ(report.blocks_declared, static_cast<uint64_t>(blocks));

        const qs::Read read = qs::read_all(file.get());
        EXPECT_EQ(read.error, 0);
        /* the records every block present names, less those the missing
         * blocks name too, come out whole but for the fields defined in
         * the missing blocks (none of their values has a field to go to) */
        std::map<int32_t, std::set<uint64_t>> present, missing;
        std::map<int32_t, std::set<int32_t>> undefined;
        for (const auto &[block, tables] : walk.named)
            for (const auto &[table, ids] : tables)
                (block <= held ? present : missing)[table].insert(ids.begin(), ids.end());
        for (const auto &[block, tables] : walk.defined)
            if (block > held)
                for (const auto &[table, columns] : tables) undefined[table].insert(columns.begin(), columns.end());
        for (const auto &[table, records] : clean_read.records) {
            const auto got = read.records.find(table);
            std::set<int32_t> ignored = undefined[table];
            if (!ignored.empty()) ignored.insert(0);
            for (const uint64_t rid : present[table]) {
                if (missing[table].count(rid) || qs::without(records.at(rid), ignored).empty()) continue;
                ASSERT_NE(got, read.records.end());
                const auto record = got->second.find(rid);
                ASSERT_NE(record, got->second.end()) << "record " << rid;
                EXPECT_EQ(qs::without(record->second, ignored), qs::without(records.at(rid), ignored))
                    << "record " << rid;
            }
            if (got != read.records.end()) {
                EXPECT_EQ(qs::compare(records, got->second, {}, {}).differing, 0u);
            }
        }
    }
    }
}

INSTANTIATE_TEST_SUITE_P(AllGenerations, Salvage,
                         ::testing::Values(Generation::early, Generation::v7, Generation::v12),
                         [](const auto &info) { return qw::generation_label(info.param); });

/* An earlier file's sector whose stored payload length exceeds the room:
 * the plain open refuses the file (7); the salvage open keeps the block
 * as damaged and walks pass over it. */
TEST(SalvageOpen, UnreadableSectorHeaderIsADamagedBlock) {
    qw::FileLayout layout = qw::database_layout(spread_database(Generation::early));
    layout.blocks[3].stored_length = 1011;
    const Bytes bytes = qw::build_file(layout);
    quarn_error_t error = QUARN_OK;
    EXPECT_EQ(qt::open_bytes(bytes, &error), nullptr);
    EXPECT_EQ(error, QUARN_ERROR_BAD_BLOCK);
    quarn::FilePtr file = open_salvage(bytes, &error);
    ASSERT_NE(file, nullptr) << error;
    ASSERT_EQ(quarn_damage_count(file.get()), 1u);
    quarn_damage_t damage;
    quarn_get_damage(file.get(), 0, &damage);
    EXPECT_EQ(damage.kind, QUARN_DAMAGE_HEADER);
    EXPECT_EQ(damage.block, 5);
    const qs::Read read = qs::read_all(file.get());
    EXPECT_EQ(read.error, 0);
    EXPECT_GE(read.blocks_skipped.at(1), 1u);
    EXPECT_EQ(quarn_damage_count(file.get()), 1u) << "listed once, however many walks meet it";
}

/* The block that holds a table's field definitions damaged: the salvage
 * reading lists the fields whose values the records hold as made up
 * ("field_" and the number, data type unknown) and hands every value over
 * under them, each the clean file's; a plain reading of the same handle
 * fails as it always did. */
TEST_P(Salvage, FieldsWhoseDefinitionIsLostAreMadeUp) {
    const Generation g = GetParam();
    const Bytes clean_bytes = qw::build_database(spread_database(g));
    quarn::FilePtr clean = qt::open_bytes(clean_bytes);
    const qs::Read clean_read = qs::read_all(clean.get());
    const qs::NamedWalk walk = qs::named_records(clean.get());
    int32_t id = 0;
    for (const auto &[block, tables] : walk.defined)
        if (tables.count(1) && tables.at(1).size() == 2) id = block;
    ASSERT_NE(id, 0) << "one block holds both definitions";
    const Bytes bytes = qs::damage_block(clean_bytes, id, 11);
    quarn::FilePtr file = open_salvage(bytes);
    quarn_error_t error = QUARN_OK;
    quarn::TablesPtr tables(quarn_list_tables(file.get(), &error));
    ASSERT_EQ(error, QUARN_OK);
    ASSERT_GE(tables->count, 1u);
    const quarn_table_t &first = tables->tables[0];
    EXPECT_EQ(first.index, 1);
    quarn::FieldsPtr fields(quarn_list_fields(file.get(), &first, &error));
    ASSERT_EQ(error, QUARN_OK);
    ASSERT_EQ(fields->count, 2u);
    for (uint64_t f = 0; f < 2; f++) {
        EXPECT_EQ(fields->fields[f].index, static_cast<int32_t>(f + 1));
        EXPECT_EQ(std::string(fields->fields[f].name), "field_" + std::to_string(f + 1));
        EXPECT_EQ(fields->fields[f].data_type, QUARN_TYPE_UNKNOWN);
        EXPECT_EQ(fields->fields[f].repetitions, 1);
    }
    const qs::Read read = qs::read_all(file.get());
    EXPECT_EQ(read.error, 0);
    std::set<uint64_t> named;
    if (walk.named.count(id) && walk.named.at(id).count(1)) named = walk.named.at(id).at(1);
    const qs::Comparison c = qs::compare(clean_read.records.at(1), read.records.at(1), {}, named, {1, 2});
    EXPECT_EQ(c.differing, 0u);
    EXPECT_EQ(c.made_up_differing, 0u);
    EXPECT_GE(c.made_up, 2 * (clean_read.records.at(1).size() - named.size()));
    EXPECT_TRUE(c.unnamed_not_whole.empty());

    quarn::FilePtr plain = qt::open_bytes(bytes);
    quarn::FieldsPtr plain_fields(quarn_list_fields(plain.get(), &first, &error));
    EXPECT_NE(error, QUARN_OK);
}

/* An earlier file's block that decodes but does not fit its place (among
 * the records, keys of the catalogue, 3, before 5): a plain walk reads it
 * as it always did; the salvage walk passes it over and lists it, and the
 * records around it come out whole. */
TEST(SalvageOpen, EarlyBlockOutOfPlaceIsPassedOver) {
    const Generation g = Generation::early;
    qw::FileLayout layout = qw::database_layout(spread_database(g));
    const Bytes clean_bytes = qw::build_file(layout);
    quarn::FilePtr clean = qt::open_bytes(clean_bytes);
    const qs::Read clean_read = qs::read_all(clean.get());
    const qs::Named named = qs::named_records(clean.get()).named;
    /* a block in the middle of the records */
    const size_t at = layout.blocks.size() / 2;
    const int32_t id = static_cast<int32_t>(at + 2);
    ASSERT_TRUE(named.count(id));
    Bytes payload;
    qw::early::push(payload, qw::key(3, g));
    qw::early::push(payload, qw::key(5, g));
    qw::early::push(payload, qw::key(1, g));
    qw::early::field(payload, 1, qw::stored_text("intruder", g));
    layout.blocks[at].payload = payload;
    const Bytes bytes = qw::build_file(layout);

    quarn::FilePtr plain = qt::open_bytes(bytes);
    quarn_error_t error = QUARN_OK;
    quarn::TablesPtr tables(quarn_list_tables(plain.get(), &error));
    ASSERT_EQ(error, QUARN_OK);
    quarn::FieldsPtr fields(quarn_list_fields(plain.get(), &tables->tables[0], &error));
    ASSERT_NE(fields, nullptr);
    EXPECT_STREQ(fields->fields[0].name, "intruder") << "a plain walk takes the block as it is";

    quarn::FilePtr file = open_salvage(bytes);
    quarn::FieldsPtr salvaged_fields(quarn_list_fields(file.get(), &tables->tables[0], &error));
    ASSERT_NE(salvaged_fields, nullptr);
    EXPECT_STREQ(salvaged_fields->fields[0].name, "name");
    ASSERT_EQ(quarn_damage_count(file.get()), 1u);
    quarn_damage_t damage;
    quarn_get_damage(file.get(), 0, &damage);
    EXPECT_EQ(damage.block, id);
    EXPECT_EQ(damage.kind, QUARN_DAMAGE_OUT_OF_PLACE);
    EXPECT_EQ(damage.skipped, 1);
    const qs::Read read = qs::read_all(file.get());
    const qs::Comparison c = qs::compare(clean_read.records.at(1), read.records.at(1), {}, named.at(id).at(1));
    EXPECT_EQ(c.differing, 0u);
    EXPECT_TRUE(c.unnamed_not_whole.empty());
}

/* The setting: off by default, and turned off again a damaged block fails
 * the query as before; a handle opened plainly can be asked to salvage. */
TEST(SalvageSetting, OffByDefaultAndSwitchable) {
    const Bytes bytes = qs::damage_block(qw::build_database(spread_database(Generation::v12)), 6, 7);
    quarn::FilePtr file = qt::open_bytes(bytes);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(quarn_get_salvage(file.get()), 0);
    EXPECT_NE(qs::read_all(file.get()).error, 0);
    const int32_t failed = quarn_failed_block(file.get());
    EXPECT_EQ(failed, 6);
    quarn_set_salvage(file.get(), 1);
    EXPECT_EQ(quarn_get_salvage(file.get()), 1);
    EXPECT_EQ(qs::read_all(file.get()).error, 0);
    ASSERT_EQ(quarn_damage_count(file.get()), 1u);
    quarn_damage_t damage;
    EXPECT_EQ(quarn_get_damage(file.get(), 0, &damage), 0);
    EXPECT_EQ(damage.block, 6);
    EXPECT_EQ(quarn_get_damage(file.get(), 1, &damage), 1);
    quarn_set_salvage(file.get(), 0);
    /* a block that failed part way once is read short of the fault by a
     * plain walk from then on, as before salvage existed */
    quarn_read_losses_t losses;
    qs::read_all(file.get());
    quarn_get_read_losses(file.get(), &losses);
    EXPECT_EQ(losses.blocks_skipped, 0u);
    EXPECT_EQ(losses.records_incomplete, 0u);
}

/* A long value whose last piece ends a block, before a damaged one: its
 * long-form header (ref 0) says it is whole, so it comes out; without the
 * header, whether it went on in the damaged block cannot be told, and the
 * value is left out, its record reported incomplete. */
TEST(SalvageLongValues, WholeByItsHeaderBeforeADamagedBlock) {
    const Generation g = Generation::v12;
    const auto k = [&](uint64_t n) { return qw::key(n, g); };
    const Bytes text = qw::stored_text("abcdef", g);
    for (const bool header : {true, false}) {
        SCOPED_TRACE(header ? "with its header" : "without a header");
        Bytes catalogue;
        qw::v7::push(catalogue, k(3));
        qw::v7::push(catalogue, k(16));
        qw::v7::push(catalogue, k(5));
        qw::v7::push(catalogue, k(129));
        qw::v7::field(catalogue, 16, qw::stored_text("t", g));
        qw::v7::pop(catalogue);
        qw::v7::pop(catalogue);
        qw::v7::pop(catalogue);
        qw::v7::pop(catalogue);
        qw::v7::push(catalogue, k(129));
        qw::v7::push(catalogue, k(3));
        qw::v7::push(catalogue, k(5));
        qw::v7::push(catalogue, k(1));
        qw::v7::field(catalogue, 16, qw::stored_text("note", g));
        Bytes first;
        qw::v7::push(first, k(129));
        qw::v7::push(first, k(5));
        qw::v7::push(first, k(1));
        qw::v7::push(first, k(1));
        if (header) qw::v7::field(first, 0, Bytes{0, 0, 0, 6, 0, 0, 0, 6});
        qw::v7::segment(first, 1, Bytes(text.begin(), text.begin() + 3));
        qw::v7::segment(first, 2, Bytes(text.begin() + 3, text.end()));
        Bytes second;
        qw::v7::push(second, k(129));
        qw::v7::push(second, k(5));
        qw::v7::push(second, k(2));
        qw::v7::field(second, 1, qw::stored_text("two", g));
        Bytes third;
        qw::v7::push(third, k(129));
        qw::v7::push(third, k(5));
        qw::v7::push(third, k(3));
        qw::v7::field(third, 1, qw::stored_text("three", g));
        const Bytes clean_bytes = qw::file_of_payloads(g, {catalogue, first, second, third});
        quarn::FilePtr clean = qt::open_bytes(clean_bytes);
        const qs::Read clean_read = qs::read_all(clean.get());
        ASSERT_EQ(clean_read.records.at(1).size(), 3u);
        ASSERT_EQ(clean_read.records.at(1).at(1).at({1, 1}), "abcdef");

        quarn::FilePtr file = open_salvage(qs::damage_block(clean_bytes, 4, 3));
        const qs::Read read = qs::read_all(file.get());
        const auto &records = read.records.at(1);
        EXPECT_EQ(records.count(2), 0u);
        ASSERT_EQ(records.count(3), 1u);
        EXPECT_EQ(records.at(3).at({1, 1}), "three");
        EXPECT_TRUE(read.incomplete.at(1).count(1));
        if (header) {
            ASSERT_EQ(records.count(1), 1u);
            EXPECT_EQ(records.at(1), clean_read.records.at(1).at(1));
        } else {
            EXPECT_TRUE(records.count(1) == 0 || records.at(1).count({1, 1}) == 0);
        }
    }
}

/* The shared real files: each record-holding block damaged in turn (up to
 * eight per file, spread over the file), salvaged and compared with the
 * clean file's records. Prints the measure. */
TEST(SalvageCorpus, DamagedBlocksOfRealFiles) {
    const std::string dir = qt::corpus_dir();
    if (dir.empty()) GTEST_SKIP() << "no shared corpus folder: real files not read";
    const char *const files[] = {"bingo.fmp12", "bingo.fp7", "book_list.fmp12", "book_list.fp5", "book_list.fp7",
                                 "customers_ja.fmp12", "fm_Ooe.fmp12", "repeating.fmp12", "sample_db.fp5",
                                 "shell_script.fp7"};
    printf("%-20s %6s %6s %8s %6s %10s %5s %9s %7s %8s %13s\n", "file", "block", "table", "records", "whole",
           "incomplete", "lost", "differing", "defined", "made-up", "made-up-other");
    for (const char *name : files) {
        const std::string path = dir + "/" + name;
        if (!std::filesystem::exists(path)) continue;
        SCOPED_TRACE(name);
        std::ifstream in(path, std::ios::binary);
        const Bytes clean_bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        quarn::FilePtr clean = qt::open_bytes(clean_bytes);
        ASSERT_NE(clean, nullptr);
        const qs::Read clean_read = qs::read_all(clean.get());
        ASSERT_EQ(clean_read.error, 0);
        const qs::NamedWalk walk = qs::named_records(clean.get());
        const qs::Named &named = walk.named;
        std::vector<int32_t> record_blocks;
        for (const auto &[block, tables] : named) record_blocks.push_back(block);
        const size_t step = std::max<size_t>(1, record_blocks.size() / 8);
        for (size_t i = 0; i < record_blocks.size(); i += step) {
            const int32_t id = record_blocks[i];
            SCOPED_TRACE("block " + std::to_string(id));
            const Bytes bytes = qs::damage_block(clean_bytes, id, 77u + static_cast<uint32_t>(id));
            quarn::FilePtr file = open_salvage(bytes);
            ASSERT_NE(file, nullptr);
            const qs::Read read = qs::read_all(file.get());
            EXPECT_EQ(read.error, 0);
            for (const auto &[table, ids] : named.at(id)) {
                const auto &records = clean_read.records.at(table);
                const auto incomplete = read.incomplete.count(table) ? read.incomplete.at(table) : std::set<uint64_t>{};
                std::set<int32_t> undefined;
                if (walk.defined.count(id) && walk.defined.at(id).count(table)) undefined = walk.defined.at(id).at(table);
                const qs::Comparison c = qs::compare(records, read.records.at(table), incomplete, ids, undefined);
                printf("%-20s %6d %6d %8lu %6lu %10lu %5lu %9lu %7lu %8lu %13lu\n", name, id, table,
                       static_cast<unsigned long>(c.records), static_cast<unsigned long>(c.whole),
                       static_cast<unsigned long>(c.incomplete), static_cast<unsigned long>(c.lost),
                       static_cast<unsigned long>(c.differing), static_cast<unsigned long>(undefined.size()),
                       static_cast<unsigned long>(c.made_up), static_cast<unsigned long>(c.made_up_differing));
                EXPECT_EQ(c.differing, 0u);
                if (!c.unnamed_not_whole.empty()) {
                    const uint64_t rid = c.unnamed_not_whole.front();
                    std::string shown;
                    for (const auto &[key, text] : records.at(rid)) {
                        const auto &got = read.records.at(table);
                        const bool there = got.count(rid) && got.at(rid).count(key) && got.at(rid).at(key) == text;
                        shown += " " + std::to_string(key.first) + "/" + std::to_string(key.second) + (there ? "" : "(missing)");
                    }
                    ADD_FAILURE() << "record " << rid << " is not whole:" << shown;
                }
            }
            /* the other tables lose nothing */
            for (const auto &[table, records] : clean_read.records) {
                if (named.at(id).count(table)) continue;
                const qs::Comparison c = qs::compare(records, read.records.at(table), {}, {});
                EXPECT_EQ(c.differing, 0u);
                EXPECT_TRUE(c.unnamed_not_whole.empty()) << "table " << table;
            }
        }
    }
}

/* The shared real files cut at several lengths (a quarter, half, three
 * quarters of their sectors, and one sector short, each with part of a
 * sector left over): every record named only in the sectors left comes
 * out whole, and no value differs. Prints the measure. */
TEST(SalvageCorpus, CutRealFiles) {
    const std::string dir = qt::corpus_dir();
    if (dir.empty()) GTEST_SKIP() << "no shared corpus folder: real files not read";
    printf("%-20s %8s %6s %8s %6s %10s %5s %9s\n", "file", "kept", "table", "records", "whole", "incomplete", "lost",
           "differing");
    for (const std::string &path : qt::corpus_files()) {
        if (path.size() < 4 || path.substr(path.size() - 3) == ".md") continue;
        const std::string name = std::filesystem::path(path).filename().string();
        SCOPED_TRACE(name);
        std::ifstream in(path, std::ios::binary);
        const Bytes clean_bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const bool v7 = memcmp(clean_bytes.data() + 15, "HBAM7", 5) == 0;
        const size_t sector = v7 ? 4096 : 1024, first = v7 ? 4096 : 2048;
        const size_t sectors = (clean_bytes.size() - first) / sector;
        quarn::FilePtr clean = qt::open_bytes(clean_bytes);
        ASSERT_NE(clean, nullptr);
        const qs::Read clean_read = qs::read_all(clean.get());
        const qs::NamedWalk walk = qs::named_records(clean.get());
        for (const size_t held : {sectors / 4, sectors / 2, sectors * 3 / 4, sectors - 1}) {
            if (held < 2) continue;
            const size_t keep = first + held * sector + sector / 2;
            SCOPED_TRACE("kept " + std::to_string(keep));
            const Bytes bytes(clean_bytes.begin(), clean_bytes.begin() + static_cast<long>(keep));
            quarn::FilePtr file = open_salvage(bytes);
            ASSERT_NE(file, nullptr);
            const qs::Read read = qs::read_all(file.get());
            EXPECT_EQ(read.error, 0);
            /* records and definitions of the missing blocks */
            std::map<int32_t, std::set<uint64_t>> missing;
            std::map<int32_t, std::set<int32_t>> undefined;
            for (const auto &[block, tables] : walk.named)
                if (static_cast<size_t>(block) > held)
                    for (const auto &[table, ids] : tables) missing[table].insert(ids.begin(), ids.end());
            for (const auto &[block, tables] : walk.defined)
                if (static_cast<size_t>(block) > held)
                    for (const auto &[table, columns] : tables) undefined[table].insert(columns.begin(), columns.end());
            for (const auto &[table, records] : clean_read.records) {
                if (records.empty()) continue;
                const auto got = read.records.find(table);
                const std::map<uint64_t, qs::Record> none;
                const auto incomplete = read.incomplete.count(table) ? read.incomplete.at(table) : std::set<uint64_t>{};
                const qs::Comparison c = qs::compare(records, got == read.records.end() ? none : got->second, incomplete,
                                                     missing[table], undefined[table]);
                printf("%-20s %8zu %6d %8lu %6lu %10lu %5lu %9lu\n", name.c_str(), keep, table,
                       static_cast<unsigned long>(c.records), static_cast<unsigned long>(c.whole),
                       static_cast<unsigned long>(c.incomplete), static_cast<unsigned long>(c.lost),
                       static_cast<unsigned long>(c.differing));
                EXPECT_EQ(c.differing, 0u) << "table " << table;
                if (!c.unnamed_not_whole.empty()) {
                    const uint64_t rid = c.unnamed_not_whole.front();
                    std::string shown;
                    for (const auto &[key, text] : records.at(rid)) {
                        const bool there = got != read.records.end() && got->second.count(rid) &&
                                           got->second.at(rid).count(key) && got->second.at(rid).at(key) == text;
                        shown += " " + std::to_string(key.first) + "/" + std::to_string(key.second) +
                                 (there ? "" : "(missing)");
                    }
                    ADD_FAILURE() << "table " << table << ": record " << rid << " is not whole:" << shown;
                }
            }
        }
    }
}

} // namespace
