/*
 * writer_design.cpp: the test-only writer's records of a solution's design
 * (writer.h, "The solution's design"): table occurrences, relationships,
 * data sources, value lists, layouts, scripts with their steps, custom
 * functions, accounts, the version history and field options, laid out
 * byte for byte as FileMaker stores them, under their paths.
 */
#include "writer.h"

#include <bit>
#include <cstring>
#include <stdexcept>

namespace qw {

namespace {

// Every size and range check in this writer ends here. A record that cannot be laid out throws
// std::invalid_argument, with its message prefixed "qw: ", and nothing is written.
[[noreturn]] void refuse(const std::string &what) { throw std::invalid_argument("qw: " + what); }

// Appends the low 16 bits of v, high byte first. Any higher bits are dropped, so 0x10203 gives 02
// 03.
void be16(Bytes &out, uint32_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}
// Appends all 32 bits, high byte first: 0x01020304 gives 01 02 03 04.
void be32(Bytes &out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}
// Writes the float's exact IEEE 754 bit pattern big-endian, so 1.0f gives 3F 80 00 00.
void be_float(Bytes &out, float f) { be32(out, std::bit_cast<uint32_t>(f)); }

// Puts one length byte in front of the bytes, which is why anything over 255 bytes is refused. An
// empty input gives the single byte 00.
Bytes counted(const Bytes &bytes) {
    if (bytes.size() > 255) refuse("a counted text holds up to 255 bytes");
    Bytes out{uint8_t(bytes.size())};
    append(out, bytes);
    return out;
}

/* Characters of a UTF-8 text. */
size_t characters(std::string_view utf8) {
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so it counts code
    // points. "é" (C3 A9) counts 1, and so does a four-byte emoji.
    size_t n = 0;
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) n++;
    return n;
}

// All text in the v7 design records goes through this v12 form, whatever generation design_entries
// was given. design_early calls stored_text with the early generation instead.
Bytes text(std::string_view utf8) { return stored_text(utf8, Generation::v12); }

// Keys work the same way: every dir() and every key built for the v7 records takes the v12 key
// form.
Bytes k(uint64_t n) { return key(n, Generation::v12); }

// Writes the 64 option bits as eight bytes, high 32-bit word first. Options 1 gives four zero
// bytes followed by 00 00 00 01.
Bytes options_bytes(uint64_t options) {
    Bytes out;
    be32(out, uint32_t(options >> 32));
    be32(out, uint32_t(options));
    return out;
}

/* A sort record: 24 bytes, the key paths, the repetition, zeros. */
void sort_record(Bytes &out, const SortRecord &sort) {
    // Joins the occurrence path, the field path and a two-byte repetition, then pads with zeros to
    // exactly 24 bytes; longer content is refused. Occurrence 0 alone takes 3 bytes (02 01 00),
    // leaving 21 for the rest.
    Bytes record = occurrence_path(sort.occurrence);
    append(record, number_path(uint64_t(sort.field)));
    be16(record, uint32_t(sort.repetition));
    if (record.size() > 24) refuse("a sort record holds 24 bytes");
    record.resize(24, 0);
    append(out, record);
}

// Has the same three parts as a sort record but no padding, so its length follows the key paths.
// value_list_source writes two of these back to back.
void field_ref(Bytes &out, const FieldRefRecord &ref) {
    append(out, occurrence_path(ref.occurrence));
    append(out, number_path(uint64_t(ref.field)));
    be16(out, uint32_t(ref.repetition));
}

/* A directory under key n of the generation. */
Entry dir(uint64_t n, std::vector<Entry> entries) { return directory(k(n), std::move(entries)); }

// Builds a step's parameter directory under the step's own key, with the comment (if any) first
// and then the calculations in order.
Entry step_parameters(const StepRecord &step) {
    std::vector<Entry> entries;
    /* the parameters' own keys are two bytes 00 00, 00 01 ... (128, 129 ...) */
    if (step.comment) entries.push_back(directory({0x00, 0x00}, {field_entry(1, text(*step.comment))}));
    // A step with calculations but no comment still starts its calculations at 00 01, leaving 00
    // 00 unused.
    for (size_t i = 0; i < step.calculations.size(); i++)
        entries.push_back(directory({0x00, uint8_t(1 + i)}, {calculation(5, step.calculations[i])}));
    return directory(k(uint64_t(step.key)), std::move(entries));
}

} // namespace

// Entry's members are set in the order kind, number, key bytes, data, children. Field and segment
// entries carry a number and data, keyed data and long entries carry key bytes and data, and
// directories carry key bytes and children.
Entry field_entry(unsigned ref, const Bytes &data) { return Entry{Entry::Kind::field, ref, {}, data, {}}; }
Entry segment_entry(unsigned number, const Bytes &data) {
    return Entry{Entry::Kind::segment, number, {}, data, {}};
}
Entry keyed_data_entry(const Bytes &data, const Bytes &key_bytes) {
    return Entry{Entry::Kind::keyed_data, 0, key_bytes, data, {}};
}

/* X, 1, 3: the objects' order, position from 1 with the id's key behind
 * it as a length and the key bytes (padded to a size the code steps over) */
static Entry order_list(const std::vector<int> &ids) {
    std::vector<Entry> entries;
    uint32_t position = 1;
    // Each id's data is its 1-based position in ids as four big-endian bytes, so the second id
    // gives 00 00 00 02. Its key is the length of k(id) as one byte, followed by k(id).
    for (const int id : ids) {
        Bytes trail = k(uint64_t(id));
        trail.insert(trail.begin(), uint8_t(trail.size()));
        // Pads the length-prefixed key with zeros to the next of 2, 4, 6 or 8 bytes. For example,
        // a two-byte key makes a three-byte trail, which is padded to 4.
        while (trail.size() != 2 && trail.size() != 4 && trail.size() != 6 && trail.size() != 8)
            trail.push_back(0);
        entries.push_back(keyed_data_entry(
            {uint8_t(position >> 24), uint8_t(position >> 16), uint8_t(position >> 8), uint8_t(position)}, trail));
        position++;
    }
    return dir(3, std::move(entries));
}

Entry long_entry(const Bytes &key_bytes, const Bytes &data) {
    return Entry{Entry::Kind::long_field, 0, key_bytes, data, {}};
}
Entry directory(const Bytes &key_bytes, std::vector<Entry> entries) {
    return Entry{Entry::Kind::directory, 0, key_bytes, {}, std::move(entries)};
}

// Counts each key, then counts the joined result. The single key {81} gives 02 01 81, and the keys
// {81} and {82 83} give 05 01 81 02 82 83.
Bytes key_path(const std::vector<Bytes> &keys) {
    Bytes inner;
    for (const Bytes &key_bytes : keys) append(inner, counted(key_bytes));
    return counted(inner);
}

// Adds a fixed base to the occurrence number before taking its key, so occurrence 1 becomes
// k(1065089). Occurrence ids in design_v7 also pass through here.
Bytes occurrence_key(int occurrence) { return k(16512 + 0x100000 + uint64_t(occurrence)); }

Bytes occurrence_path(int occurrence) {
    // Occurrence 0 skips the offset and key() and writes 02 01 00, the same bytes key_path gives
    // for the one-byte key 00.
    return occurrence == 0 ? Bytes{0x02, 0x01, 0x00} : key_path({occurrence_key(occurrence)});
}

Bytes number_path(uint64_t n, Generation generation) {
    // Uses the same zero rule as occurrence_path: an n of 0 writes 02 01 00 without calling key(),
    // in any generation.
    return n == 0 ? Bytes{0x02, 0x01, 0x00} : key_path({key(n, generation)});
}

// When both size checks pass, the record is 35 bytes. It holds 3 bytes of data source path, 4 of
// table path, four 4-byte floats, the height again as a 32-bit whole number, the view, and red,
// green, blue and FF.
Bytes occurrence_record(const OccurrenceRecord &o) {
    Bytes out = number_path(uint64_t(o.data_source));
    // Data source 0 gives the three-byte zero path. A data source with a longer key path is
    // refused, so the table path always starts at byte 3.
    if (out.size() != 3) refuse("a data source's key path takes three bytes here");
    // The table number is shifted up by 128 before it is keyed, and its path must be exactly four
    // bytes.
    Bytes table = number_path(uint64_t(o.table) + 128);
    if (table.size() != 4) refuse("a table's key path takes four bytes here");
    append(out, table);
    for (float f : {o.left, o.top, o.width, o.height}) be_float(out, f);
    // The float height is converted to a whole number by truncation, so 20.7 is written as 20.
    be32(out, uint32_t(o.height));
    be32(out, o.view);
    append(out, {o.red, o.green, o.blue, 0xFF});
    return out;
}

// Writes the left and right occurrence paths, then the right side's sort count and 24-byte sorts,
// then the left side's. With occurrences 0, no sorts and options 1, the record is 3+3+4+4+4 = 18
// bytes ending in 00 00 00 01.
Bytes relationship_record(const RelationshipRecord &r) {
    Bytes out = occurrence_path(r.left);
    append(out, occurrence_path(r.right));
    be32(out, uint32_t(r.right_sort.size()));
    for (const SortRecord &sort : r.right_sort) sort_record(out, sort);
    be32(out, uint32_t(r.left_sort.size()));
    for (const SortRecord &sort : r.left_sort) sort_record(out, sort);
    append(out, {0, 0, 0, r.options});
    return out;
}

// One operator byte, followed by the left and right field paths; field 0 gives the zero path.
Bytes predicate_record(const PredicateRecord &p) {
    Bytes out{uint8_t(p.op)};
    append(out, number_path(uint64_t(p.left_field)));
    append(out, number_path(uint64_t(p.right_field)));
    return out;
}

Bytes path_list(const std::vector<PathRecord> &paths, Generation generation) {
    Bytes out;
    be32(out, uint32_t(paths.size()));
    for (const PathRecord &path : paths) {
        append(out, counted(stored_text(path.type, generation)));
        // Unlike counted(), this length byte is the prefix's character count, not its stored byte
        // count. A prefix "é:" writes 2, whatever size stored_text gives it.
        out.push_back(uint8_t(characters(path.prefix)));
        append(out, stored_text(path.prefix, generation));
        append(out, counted(stored_text(path.name, generation)));
    }
    return out;
}

Bytes value_list_source(const ValueListRecord &list) {
    // The first byte is 1 when the values come from a field and 0 otherwise, then come 00 and the
    // flags byte. The eight-byte tail below is the same for every list.
    Bytes out{uint8_t(list.from_field ? 1 : 0), 0x00, list.flags};
    field_ref(out, list.field);
    field_ref(out, list.second_field);
    append(out, occurrence_path(list.related_from));
    append(out, {0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x01, 0x7A});
    return out;
}

// Builds a calculation directory under dir_key, with the context under ref 4 and the tokens under
// ref 5. The tokens go in as segment 5 or field 5, as tokens_in_segment says.
Entry calculation(unsigned dir_key, const CalculationRecord &c) {
    std::vector<Entry> entries{field_entry(4, c.context)};
    entries.push_back(c.tokens_in_segment ? segment_entry(5, c.tokens) : field_entry(5, c.tokens));
    return directory(k(dir_key), std::move(entries));
}

Bytes step_list(const std::vector<StepRecord> &steps) {
    Bytes out;
    for (const StepRecord &step : steps) {
        // Each step is a fixed 28-byte record. It starts with the step key's path padded to 20
        // bytes (key 0 writes no path, leaving zeros), then the code in two bytes, then zeros.
        Bytes record = step.key ? number_path(uint64_t(step.key)) : Bytes{};
        record.resize(20, 0);
        // A disabled step stores its code negated in two's complement, so code 68 disabled is
        // written as -68, FF BC.
        be16(record, uint16_t(int16_t(step.enabled ? step.code : -step.code)));
        record.resize(28, 0);
        append(out, record);
    }
    return out;
}

Bytes version_record(const std::vector<std::string> &versions, const std::vector<std::string> &os_versions) {
    // The record opens with 38 zero bytes, then the versions list, 16 zero bytes, the OS versions
    // list and 8 closing zeros.
    Bytes out(38, 0);
    const auto list = [&](const std::vector<std::string> &texts) {
        // Each list must hold 1 to 256 texts, because its count is stored in one byte as the count
        // minus one. A Design with versions but no os_versions therefore throws when the record is
        // built.
        if (texts.empty() || texts.size() > 256) refuse("a version list holds 1 to 256 entries");
        out.push_back(uint8_t(texts.size() - 1));
        // Each text follows its 1-based index in four bytes. The list {"a","b"} writes 01, then 00
        // 00 00 01 and "a" counted, then 00 00 00 02 and "b" counted.
        uint32_t n = 1;
        for (const std::string &t : texts) {
            be32(out, n++);
            append(out, counted(text(t)));
        }
    };
    list(versions);
    out.resize(out.size() + 16, 0);
    list(os_versions);
    out.resize(out.size() + 8, 0);
    return out;
}

// Each option that is present becomes a field under its fixed ref, in ascending ref order.
// Calculation directories follow in the order of o.calculations, and an absent option writes
// nothing.
std::vector<Entry> field_option_entries(const FieldOptionRecords &o) {
    std::vector<Entry> out;
    if (o.comment) out.push_back(field_entry(3, text(*o.comment)));
    // A value list of 0 counts as none and is left out. Any other value list is written as a
    // number path.
    if (o.value_list) out.push_back(field_entry(7, number_path(uint64_t(o.value_list))));
    // The summary is written as given; the other options are written as stored text.
    if (o.summary) out.push_back(field_entry(9, *o.summary));
    if (o.serial_next) out.push_back(field_entry(12, text(*o.serial_next)));
    if (o.auto_enter_data) out.push_back(field_entry(13, text(*o.auto_enter_data)));
    if (o.message) out.push_back(field_entry(24, text(*o.message)));
    if (o.range_from) out.push_back(field_entry(33, text(*o.range_from)));
    if (o.range_to) out.push_back(field_entry(34, text(*o.range_to)));
    for (const auto &[dir_key, c] : o.calculations) out.push_back(calculation(dir_key, c));
    return out;
}

namespace {

// Builds the v7 design roots in the fixed order 2, 3, 4, 16, 17, 23, 32, 33. Each root is written
// only when it has content, so an empty Design gives no roots.
std::vector<Entry> design_v7(const Design &d) {
    std::vector<Entry> roots;
    // Prebuilt version_bytes, when given, replace the record built from the version lists, and
    // then the lists are not checked.
    if (!d.versions.empty() || d.version_bytes)
        roots.push_back(dir(2, {field_entry(8, d.version_bytes ? *d.version_bytes
                                                              : version_record(d.versions, d.os_versions))}));
    // Occurrences (under 17) and relationships (under 251) share root 3, which is written only if
    // at least one of them is present.
    std::vector<Entry> three;
    if (!d.occurrences.empty()) {
        std::vector<Entry> list;
        // Each occurrence directory is keyed by occurrence_key(o.id), not by dir(id). It holds its
        // record under 2 (o.record replaces the built one) and its name under 16.
        for (const OccurrenceRecord &o : d.occurrences)
            list.push_back(directory(occurrence_key(o.id),
                                     {field_entry(2, o.record ? *o.record : occurrence_record(o)),
                                      field_entry(16, text(o.name))}));
        three.push_back(dir(17, {dir(5, std::move(list))}));
    }
    if (!d.relationships.empty()) {
        std::vector<Entry> list;
        for (const RelationshipRecord &r : d.relationships) {
            std::vector<Entry> predicates;
            // Predicates are numbered from 1, with built ones first and raw predicate_bytes after
            // them on the same count: two built and one raw give refs 1, 2 and 3. Directory 3 is
            // written even when both lists are empty.
            unsigned n = 1;
            for (const PredicateRecord &p : r.predicates) predicates.push_back(field_entry(n++, predicate_record(p)));
            for (const Bytes &p : r.predicate_bytes) predicates.push_back(field_entry(n++, p));
            list.push_back(dir(uint64_t(r.id), {field_entry(2, r.record ? *r.record : relationship_record(r)),
                                                dir(3, std::move(predicates))}));
        }
        three.push_back(dir(251, {dir(5, std::move(list))}));
    }
    if (!three.empty()) roots.push_back(dir(3, std::move(three)));
    if (!d.layouts.empty()) {
        std::vector<Entry> list;
        for (const LayoutRecord &l : d.layouts) {
            Bytes occurrence;
            // There are two forms. The generation-7 form is 00 00 00 01 plus the occurrence path,
            // zero-padded to 18 bytes; the other is six bytes, one of which carries the
            // occurrence.
            if (l.generation7_form) {
                occurrence = {0x00, 0x00, 0x00, 0x01};
                append(occurrence, occurrence_path(l.occurrence));
                occurrence.resize(18, 0);
            } else {
                // The occurrence is added to 0x80 in a single byte, so 127 is the largest value
                // that fits (0x80 + 127 = 0xFF).
                if (l.occurrence < 1 || l.occurrence > 127) refuse("the gen-12 layout form holds occurrences 1 to 127");
                occurrence = {0x10, uint8_t(0x80 + l.occurrence), 0x81, 0x41, 0x18, 0x00};
            }
            list.push_back(dir(uint64_t(l.id), {field_entry(2, occurrence), field_entry(16, text(l.name)),
                                                field_entry(240, options_bytes(l.options))}));
        }
        // The layout list goes under 7, and the order list (if an order is given) under 3, both in
        // directory 1 of root 4. Custom functions and scripts below follow the same shape.
        std::vector<Entry> one{dir(7, std::move(list))};
        if (!d.layout_order.empty()) one.push_back(order_list(d.layout_order));
        roots.push_back(dir(4, {dir(1, std::move(one))}));
    }
    if (!d.custom_functions.empty()) {
        std::vector<Entry> entries, bodies;
        for (const CustomFunctionRecord &f : d.custom_functions) {
            // Every function gets a list entry with its name and options. An entry_only function
            // gets no body, but directory 5 of bodies is still written, empty if every function is
            // entry_only.
            entries.push_back(dir(uint64_t(f.id), {field_entry(16, text(f.name)), field_entry(240, options_bytes(f.options))}));
            if (f.entry_only) continue;
            std::vector<Entry> body{field_entry(16, text(f.name))};
            if (!f.parameters.empty()) body.push_back(field_entry(33, text(f.parameters)));
            // The body's calculation directory 35 always has the context 01 00 under 4 and the
            // body bytes under 5.
            if (f.body) body.push_back(dir(35, {field_entry(4, {0x01, 0x00}), field_entry(5, *f.body)}));
            bodies.push_back(dir(uint64_t(f.id), std::move(body)));
        }
        std::vector<Entry> one{dir(7, std::move(entries))};
        if (!d.function_order.empty()) one.push_back(order_list(d.function_order));
        roots.push_back(dir(16, {dir(1, std::move(one)), dir(5, std::move(bodies))}));
    }
    if (!d.scripts.empty()) {
        std::vector<Entry> entries, bodies;
        for (const ScriptRecord &s : d.scripts) {
            entries.push_back(dir(uint64_t(s.id), {field_entry(16, text(s.name)), field_entry(240, options_bytes(s.options))}));
            // Raw step_bytes, when given, replace the steps built from s.steps. When the steps
            // come out empty, no ref 4 is written at all.
            const Bytes steps = s.step_bytes ? *s.step_bytes : step_list(s.steps);
            std::vector<Entry> body;
            if (!steps.empty()) {
                switch (s.steps_form) {
                case ScriptRecord::StepsForm::field:
                    body.push_back(field_entry(4, steps));
                    break;
                case ScriptRecord::StepsForm::segment:
                    body.push_back(segment_entry(4, steps));
                    break;
                case ScriptRecord::StepsForm::directory: {
                    /* pieces of 1000 bytes; the last, shorter one a field */
                    Bytes length;
                    // Field 0 holds the total step length, and the pieces are numbered from 1.
                    // 2500 bytes give segments 1 and 2 and a 500-byte field 3. Exactly 2000 bytes
                    // give two segments and no field, because the loop stops at 2000.
                    be32(length, uint32_t(steps.size()));
                    std::vector<Entry> pieces{field_entry(0, length)};
                    unsigned n = 1;
                    for (size_t at = 0; at < steps.size(); at += 1000, n++) {
                        const Bytes piece(steps.begin() + long(at),
                                          steps.begin() + long(std::min(steps.size(), at + 1000)));
                        pieces.push_back(piece.size() == 1000 ? segment_entry(n, piece) : field_entry(n, piece));
                    }
                    body.push_back(dir(4, std::move(pieces)));
                    break;
                }
                }
            }
            // Parameters come from s.steps even when step_bytes replaced the step list. A step
            // gets a parameter directory only if it has a nonzero key and a comment or
            // calculations.
            std::vector<Entry> parameters;
            for (const StepRecord &step : s.steps)
                if (step.key && (step.comment || !step.calculations.empty()))
                    parameters.push_back(step_parameters(step));
            if (!parameters.empty()) body.push_back(dir(5, std::move(parameters)));
            // The name under 16 goes last, after the steps (4) and the parameters (5).
            body.push_back(field_entry(16, text(s.name)));
            bodies.push_back(dir(uint64_t(s.id), std::move(body)));
        }
        std::vector<Entry> one{dir(7, std::move(entries))};
        if (!d.script_order.empty()) one.push_back(order_list(d.script_order));
        roots.push_back(dir(17, {dir(1, std::move(one)), dir(5, std::move(bodies))}));
    }
    // Security objects collect under root 23: accounts under 1, privilege sets under 2 and
    // extended privileges under 3, each only when its list is nonempty.
    std::vector<Entry> security;
    if (!d.accounts.empty()) {
        std::vector<Entry> list;
        for (const AccountRecord &a : d.accounts) {
            std::vector<Entry> entries;
            // The same credential bytes are written under both 4 and 6, and neither is written
            // when the credentials are empty.
            if (!a.credentials.empty()) entries.push_back(field_entry(4, a.credentials));
            if (!a.credentials.empty()) entries.push_back(field_entry(6, a.credentials));
            // The privilege set is stored in one byte after 01, so only its low eight bits are
            // kept.
            entries.push_back(field_entry(11, {0x01, uint8_t(a.privilege_set)}));
            // The long form turns the name into a directory. Field 0 holds the stored byte size
            // and the character count, four bytes each, and field 1 holds the stored text.
            if (a.long_name) {
                const Bytes stored = text(a.name);
                Bytes lengths;
                be32(lengths, uint32_t(stored.size()));
                be32(lengths, uint32_t(characters(a.name)));
                entries.push_back(dir(16, {field_entry(0, lengths), field_entry(1, stored)}));
            } else {
                entries.push_back(field_entry(16, text(a.name)));
            }
            list.push_back(dir(uint64_t(a.id), std::move(entries)));
        }
        security.push_back(dir(1, {dir(5, std::move(list))}));
    }
    // Pairs each directory number with a pointer to its list, so privilege sets and extended
    // privileges share one loop.
    for (const auto &[n, objects] : {std::pair{2, &d.privilege_sets}, std::pair{3, &d.extended_privileges}}) {
        if (objects->empty()) continue;
        std::vector<Entry> list;
        for (const NamedRecord &o : *objects) list.push_back(dir(uint64_t(o.id), {field_entry(16, text(o.name))}));
        security.push_back(dir(uint64_t(n), {dir(5, std::move(list))}));
    }
    if (!security.empty()) roots.push_back(dir(23, std::move(security)));
    if (!d.data_sources.empty()) {
        std::vector<Entry> list;
        // Each data source holds its name under 16 and its paths under 130, with raw path_bytes
        // replacing the built list when given.
        for (const DataSourceRecord &s : d.data_sources)
            list.push_back(dir(uint64_t(s.id), {field_entry(16, text(s.name)),
                                                field_entry(130, s.path_bytes ? *s.path_bytes : path_list(s.paths))}));
        roots.push_back(dir(32, {dir(5, std::move(list))}));
    }
    if (!d.value_lists.empty()) {
        std::vector<Entry> list;
        for (const ValueListRecord &v : d.value_lists) {
            std::vector<Entry> entries{field_entry(2, v.source ? *v.source : value_list_source(v))};
            std::string values;
            // Joins the values with a CR between them and none after the last, so {"a","b"} gives
            // "a\rb".
            for (size_t i = 0; i < v.values.size(); i++) values += (i ? "\r" : "") + v.values[i];
            // A list with no values writes no field 3, but a list holding a single empty value
            // still writes one, of empty text.
            if (!v.values.empty()) {
                const Bytes stored = text(values);
                if (v.values_in_pieces) {
                    Bytes lengths;
                    be32(lengths, uint32_t(stored.size()));
                    be32(lengths, uint32_t(characters(values)));
                    // In pieces, fields 1 and 2 split the stored bytes at their byte midpoint, so
                    // 7 stored bytes split into 3 and 4. The character count in field 0 is taken
                    // from the UTF-8 values.
                    const size_t half = stored.size() / 2;
                    entries.push_back(dir(3, {field_entry(0, lengths),
                                              field_entry(1, Bytes(stored.begin(), stored.begin() + long(half))),
                                              field_entry(2, Bytes(stored.begin() + long(half), stored.end()))}));
                } else {
                    entries.push_back(field_entry(3, stored));
                }
            }
            entries.push_back(field_entry(16, text(v.name)));
            list.push_back(dir(uint64_t(v.id), std::move(entries)));
        }
        roots.push_back(dir(33, {dir(5, std::move(list))}));
    }
    return roots;
}

// Takes the four characters of the tag without its terminating zero, so "NAME" gives four bytes.
Bytes tag(const char (&name)[5]) { return Bytes(name, name + 4); }

// Builds the early roots 4, 17, 32, 33 and 251 in that order, using the early generation's key and
// text forms. Other Design members, such as scripts and accounts, are ignored here.
std::vector<Entry> design_early(const Design &d) {
    const Generation g = Generation::early;
    const auto e_dir = [&](uint64_t n, std::vector<Entry> entries) { return directory(key(n, g), std::move(entries)); };
    const auto e_text = [&](std::string_view t) { return stored_text(t, g); };
    std::vector<Entry> roots;
    if (!d.layouts.empty()) {
        std::vector<Entry> list;
        // Early layouts store only their name, under ref 1.
        for (const LayoutRecord &l : d.layouts) list.push_back(e_dir(uint64_t(l.id), {field_entry(1, e_text(l.name))}));
        roots.push_back(e_dir(4, {e_dir(5, std::move(list))}));
    }
    if (!d.early_scripts.empty()) {
        std::vector<Entry> list;
        for (const EarlyScriptRecord &s : d.early_scripts) {
            std::vector<Entry> steps;
            // Each step is a long entry keyed by its 0-based index in two big-endian bytes (the
            // third step is 00 02). It holds the code's low byte followed by four zeros.
            for (size_t i = 0; i < s.codes.size(); i++)
                steps.push_back(long_entry({uint8_t(i >> 8), uint8_t(i)}, {uint8_t(s.codes[i]), 0, 0, 0, 0}));
            std::vector<Entry> entries{field_entry(1, e_text(s.name))};
            if (!steps.empty()) entries.push_back(e_dir(5, std::move(steps)));
            list.push_back(e_dir(uint64_t(s.id), std::move(entries)));
        }
        roots.push_back(e_dir(17, {e_dir(5, std::move(list))}));
    }
    if (!d.file_references.empty()) {
        std::vector<Entry> list;
        // A file reference holds a NAME directory with its counted name and an RPTH directory with
        // its path, uncounted.
        for (const EarlyFileReference &f : d.file_references)
            list.push_back(e_dir(uint64_t(f.id), {directory(tag("NAME"), {field_entry(1, counted(e_text(f.name)))}),
                                                  directory(tag("RPTH"), {field_entry(1, e_text(f.path))})}));
        roots.push_back(e_dir(32, {e_dir(5, std::move(list))}));
    }
    if (!d.value_lists.empty()) {
        std::vector<Entry> names, bodies;
        for (const ValueListRecord &v : d.value_lists) {
            // Names are fields whose ref is the list id, gathered in directory 31 beside the
            // bodies in 5. Every list writes LIST text, even with no values, and a 40-byte zero
            // VDEF.
            names.push_back(field_entry(unsigned(v.id), e_text(v.name)));
            std::string values;
            for (size_t i = 0; i < v.values.size(); i++) values += (i ? "\r" : "") + v.values[i];
            bodies.push_back(e_dir(uint64_t(v.id), {directory(tag("LIST"), {field_entry(1, e_text(values))}),
                                                    directory(tag("VDEF"), {field_entry(1, Bytes(40, 0))})}));
        }
        roots.push_back(e_dir(33, {e_dir(5, std::move(bodies)), e_dir(31, std::move(names))}));
    }
    if (!d.early_relationships.empty()) {
        std::vector<Entry> names, bodies;
        for (const EarlyRelationshipRecord &r : d.early_relationships) {
            names.push_back(field_entry(unsigned(r.id), e_text(r.name)));
            // The record is two zero bytes, then the left field, right field and file reference
            // paths, each padded to six bytes, then zeros to 28. That is 2 + 3×6 = 20 bytes of
            // content and 8 of padding; a zero number gives 02 01 00 00 00 00.
            Bytes record{0x00, 0x00};
            for (int n : {r.left_field, r.right_field, r.file_reference}) {
                Bytes path = number_path(uint64_t(n), g);
                path.resize(6, 0);
                append(record, path);
            }
            record.resize(28, 0);
            bodies.push_back(e_dir(uint64_t(r.id), {directory(tag("FMRL"), {field_entry(1, record)})}));
        }
        roots.push_back(e_dir(251, {e_dir(5, std::move(bodies)), e_dir(31, std::move(names))}));
    }
    return roots;
}

} // namespace

std::vector<Entry> design_entries(const Design &design, Generation generation) {
    // The generation only picks between the two builders; design_v7 itself always writes v12 keys
    // and text.
    return is_v7(generation) ? design_v7(design) : design_early(design);
}

} // namespace qw
