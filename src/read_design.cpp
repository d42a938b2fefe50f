/*
 * read_design.cpp: the solution's design (quarn_read_design). One walk of
 * the file copies the structure records into a tree of directories
 * (design_node, design_records.h), keyed as the file keys them; the
 * design is then built from the tree with the decoders of
 * decode_design.cpp, its formulas rebuilt as text by calc_text.cpp.
 *
 * Where the records lie (generation 7 and later; T a table's key):
 *   2                 ref 8: the version history
 *   3, 16, 5, T       a table's name (ref 16, or in long form)
 *   3, 17, 5, TO      a table occurrence: name, ref 2 its source, table, box
 *   3, 251, 5, R      a relationship: ref 2, predicates under 3
 *   4, 1, 7, L        a layout: name, ref 2 its occurrence, ref 240 folder
 *   16, 1, 7 / 16, 5  custom functions: folders; name, parameters, body
 *   17, 1, 7 / 17, 5  scripts: names and folders; steps and parameters
 *   23, 1|2|3, 5      accounts, privilege sets, extended privileges
 *   32, 5, n          data sources
 *   33, 5, n          value lists
 *   T, 3, 5, c        a field's definition and options
 * Earlier files keep layouts (4, 5), scripts (17, 5), file references
 * (32, 5), value lists (33, 5 and 33, 31) and relationships (251, 5 and
 * 251, 31), and their one table's fields under 3, 5.
 *
 * An account's refs 4 and 6 hold its credentials: the walk copies only
 * the name (ref 16) and the privilege set (ref 11) of an account, so that
 * nothing else of it is ever kept or handed out.
 */
#include "calc_text.h"
#include "design_records.h"

#include <cstring>
#include <deque>
#include <exception>
#include <new>
#include <string>

namespace {

/* The most bytes of structure records a walk keeps: a file's structure
 * takes far less, and whatever a file says, the copies stay below this. */
constexpr size_t kDesignBytesMax = size_t(1) << 28;
/* The most byte-keyed fields kept in one directory (an earlier file's
 * script steps). */
constexpr size_t kLongFieldsMax = 1 << 16;
/* The code of the comment step ("#"): its text is a parameter. */
constexpr int32_t kCommentStep = 89;

struct design_walk {
    quarn_file_t *file;
    bool early;
    design_node root;
    size_t bytes_kept = 0;
    /* the field records (type, kind, global, repetitions) by table index,
     * read as quarn_list_fields reads them */
    std::map<uint64_t, named_slots<quarn_field_t>> fields;
};

/* The design and everything its pointers reach. */
struct design_storage : quarn_design_t {
    std::deque<std::string> strings;
    std::deque<std::vector<const char *>> string_lists;
    std::vector<quarn_table_design_t> kept_tables;
    std::deque<std::vector<quarn_field_design_t>> fields;
    std::vector<quarn_table_occurrence_t> occurrences;
    std::vector<quarn_relationship_t> kept_relationships;
    std::deque<std::vector<quarn_predicate_t>> predicates;
    std::deque<std::vector<quarn_sort_field_t>> sorts;
    std::vector<quarn_data_source_t> kept_data_sources;
    std::vector<quarn_value_list_t> kept_value_lists;
    std::vector<quarn_layout_t> kept_layouts;
    std::vector<quarn_script_t> kept_scripts;
    std::deque<std::vector<quarn_script_step_t>> steps;
    std::vector<quarn_custom_function_t> kept_custom_functions;
    std::vector<quarn_account_t> kept_accounts;
    std::vector<quarn_named_object_t> kept_privilege_sets, kept_extended_privileges;
    std::vector<const char *> kept_versions, kept_os_versions;

    const char *keep(std::string text) {
        strings.push_back(std::move(text));
        return strings.back().c_str();
    }
    const char *const *keep_list(const std::vector<std::string> &texts) {
        std::vector<const char *> list;
        for (const std::string &text : texts) list.push_back(keep(text));
        string_lists.push_back(std::move(list));
        return string_lists.back().data();
    }
};

uint64_t key_of(const quarn_chunk_t *chunk, int level, bool early) {
    const quarn_span_t *key = chunk->path[level];
    if (!key) return 0;
    return design_key_number(std::span<const uint8_t>(key->start, key->size), early);
}

/* A chunk of the list that orders a kind's objects as FileMaker shows
 * them (X, 1, 3: layouts, scripts, custom functions): bare data of four
 * bytes, the position from 1, with the object's key stored behind it as a
 * length and the key bytes. The objects' own numbers follow the order of
 * creation, so a folder made before its contents would otherwise come out
 * empty. */
bool is_order(const quarn_chunk_t *chunk) {
    return chunk->path_level == 3 && chunk->type == QUARN_CHUNK_DATA_SIMPLE &&
           key_of(chunk, 1, false) == 1 && key_of(chunk, 2, false) == 3;
}

/* Which chunks of generation 7 and later the design keeps, by their path
 * below the outermost key. */
bool keep_v7(const quarn_chunk_t *chunk, uint64_t outer) {
    const int level = chunk->path_level;
    const auto k = [&](int i) { return key_of(chunk, i, false); };
    switch (outer) {
    case 2:
        return level == 1 || (level == 2 && k(1) == 8);
    case 3:
        return level >= 4 && k(2) == 5 && (k(1) == 16 || k(1) == 17 || k(1) == 251);
    case 4:
        return (level >= 4 && k(1) == 1 && k(2) == 7) || is_order(chunk);
    case 16:
    case 17:
        return (level >= 4 && k(1) == 1 && k(2) == 7) || (level >= 3 && k(1) == 5) ||
               is_order(chunk);
    case 23:
        if (level < 4 || k(2) != 5) return false;
        if (k(1) == 1) {
            /* an account: its name and privilege set, nothing else */
            if (level == 4)
                return chunk->type == QUARN_CHUNK_FIELD_SIMPLE_KEY &&
                       (chunk->ref_simple == 16 || chunk->ref_simple == 11);
            return level == 5 && k(4) == 16;
        }
        return k(1) == 2 || k(1) == 3;
    case 32:
    case 33:
        return level >= 3 && k(1) == 5;
    default:
        return false;
    }
}

bool keep_early(const quarn_chunk_t *chunk, uint64_t outer) {
    const int level = chunk->path_level;
    if (level < 2) return false;
    const uint64_t k1 = key_of(chunk, 1, true);
    switch (outer) {
    case 4:
    case 17:
    case 32:
        return k1 == 5;
    case 33:
    case 251:
        return k1 == 5 || k1 == 31;
    default:
        return false;
    }
}

void store(design_walk *walk, const quarn_chunk_t *chunk) {
    if (walk->bytes_kept >= kDesignBytesMax) return;
    design_node *node = &walk->root;
    for (int i = 0; i < chunk->path_level; i++) node = &node->children[key_of(chunk, i, walk->early)];
    const auto bytes = [&] { return design_bytes(chunk->data.start, chunk->data.start + chunk->data.size); };
    switch (chunk->type) {
    case QUARN_CHUNK_FIELD_SIMPLE_KEY:
        if (node->fields.count(chunk->ref_simple) != 0) return;
        node->fields.emplace(chunk->ref_simple, bytes());
        break;
    case QUARN_CHUNK_SEGMENT:
        if (node->segments.count(chunk->segment_index) != 0) return;
        node->segments.emplace(chunk->segment_index, bytes());
        break;
    case QUARN_CHUNK_FIELD_LONG_KEY:
        if (node->long_fields.size() >= kLongFieldsMax) return;
        node->long_fields.emplace_back(
            design_bytes(chunk->ref_long.start, chunk->ref_long.start + chunk->ref_long.size), bytes());
        walk->bytes_kept += chunk->ref_long.size;
        break;
    case QUARN_CHUNK_DATA_SIMPLE: {
        const quarn_span_t trailing = chunk_trailing_bytes(chunk);
        if (trailing.size == 0 || node->keyed_data.size() >= kLongFieldsMax) return;
        node->keyed_data.emplace_back(bytes(), design_bytes(trailing.start, trailing.start + trailing.size));
        walk->bytes_kept += trailing.size;
        break;
    }
    default:
        return;
    }
    walk->bytes_kept += chunk->data.size + 16;
}

int handle_chunk_read_design(quarn_chunk_t *chunk, void *vctx) {
    auto *walk = static_cast<design_walk *>(vctx);
    if (chunk->type == QUARN_CHUNK_PUSH || chunk->type == QUARN_CHUNK_POP || chunk->path_level == 0)
        return QUARN_HANDLER_CONTINUE;
    const uint64_t outer = key_of(chunk, 0, walk->early);

    if (!walk->early) {
        if (outer >= 128) {
            /* a table: only its field definitions, T, 3, 5, c; the walk
             * passes every record value here, so the cheap look first */
            if (chunk->path_level < 4 || !path_is(chunk, chunk->path[1], 3) ||
                !path_is(chunk, chunk->path[2], 5))
                return QUARN_HANDLER_CONTINUE;
            bool long_name = false;
            const uint64_t c = definition_column(chunk, &long_name);
            take_field_definition(walk->file, chunk, c, long_name, walk->fields[outer - 128]);
            store(walk, chunk);
            return QUARN_HANDLER_CONTINUE;
        }
        if (keep_v7(chunk, outer)) store(walk, chunk);
        return QUARN_HANDLER_CONTINUE;
    }
    if (outer == 3) {
        bool long_name = false;
        const uint64_t c = definition_column(chunk, &long_name);
        if (c != 0) {
            take_field_definition(walk->file, chunk, c, long_name, walk->fields[1]);
            store(walk, chunk);
        }
        return QUARN_HANDLER_CONTINUE;
    }
    if (keep_early(chunk, outer)) store(walk, chunk);
    return QUARN_HANDLER_CONTINUE;
}

/* ---- building the design ---- */

class design_builder {
public:
    design_builder(const design_walk &walk, design_storage &out) : walk_(walk), out_(out) {}

    void build() {
        out_.generation = walk_.file->generation;
        if (walk_.early) {
            build_early();
        } else {
            build_tables();
            build_occurrences();
            build_custom_function_names();
            build_fields();
            build_relationships();
            build_data_sources();
            build_value_lists();
            build_layouts();
            order_as_listed(&out_.kept_layouts, 4);
            build_scripts();
            order_as_listed(&out_.kept_scripts, 17);
            build_custom_functions();
            order_as_listed(&out_.kept_custom_functions, 16);
            build_accounts();
            build_versions();
        }
        publish();
    }

private:
    const design_walk &walk_;
    design_storage &out_;
    std::map<int32_t, const quarn_table_occurrence_t *> occurrence_by_id_;
    std::map<std::pair<int32_t, int32_t>, std::string> field_names_;
    std::map<uint64_t, std::string> function_names_;

    const design_node *at(std::initializer_list<uint64_t> keys) const {
        const design_node *node = &walk_.root;
        for (uint64_t key : keys) {
            node = node->child(key);
            if (!node) return nullptr;
        }
        return node;
    }

    std::string text(const design_bytes &stored) const {
        if (stored.empty()) return std::string();
        std::vector<char> buffer(stored.size() * 4 + 8);
        convert(walk_.file->converter, walk_.file->text_mask, buffer.data(), buffer.size(), stored.data(),
                stored.size());
        return std::string(buffer.data());
    }
    /* the text stored under ref r of node in any form; null when none */
    const char *text_at(const design_node &node, uint32_t r) {
        design_bytes stored;
        if (!node.value(r, &stored)) return nullptr;
        return out_.keep(text(stored));
    }
    std::string name_at(const design_node &node, uint32_t r) {
        design_bytes stored;
        return node.value(r, &stored) ? text(stored) : std::string();
    }

    static int32_t id_of(uint64_t key) { return key > INT32_MAX ? 0 : static_cast<int32_t>(key); }
    static int32_t folder_of(uint64_t options) {
        const uint64_t mark = options & 3;
        return mark == 1 ? QUARN_FOLDER_BEGIN : mark == 2 ? QUARN_FOLDER_END : QUARN_FOLDER_NONE;
    }
    static uint64_t number_at(const design_node &node, uint32_t r) {
        const auto found = node.fields.find(r);
        if (found == node.fields.end()) return 0;
        uint64_t v = 0;
        for (size_t i = 0; i < found->second.size() && i < 8; i++) v = (v << 8) | found->second[i];
        return v;
    }

    /* The formula of a calculation directory (ref 4 context, ref 5 source
     * tokens) of a calculation whose own table is table (0: none). */
    const char *formula(const design_node *calc, int32_t table) {
        if (!calc) return nullptr;
        design_bytes tokens;
        if (!calc->value(5, &tokens)) return nullptr;
        design_bytes context;
        int32_t context_to = 0;
        if (calc->value(4, &context)) context_to = context_occurrence(context);
        calc_lookup lookup;
        lookup.field = [this, context_to, table](uint64_t to, uint64_t field, bool qualified) {
            const int32_t occurrence = to != 0 ? id_of(to) : context_to;
            return field_text(occurrence, table, id_of(field), qualified);
        };
        lookup.custom_function = [this](uint64_t key) {
            const auto found = function_names_.find(key);
            return found != function_names_.end() ? found->second : "function#" + std::to_string(key);
        };
        return out_.keep(calc_text(walk_.file, tokens, lookup));
    }

    std::string field_text(int32_t occurrence, int32_t own_table, int32_t field, bool qualified) const {
        const auto o = occurrence_by_id_.find(occurrence);
        int32_t table = own_table;
        bool local = true;
        if (occurrence != 0) {
            local = o != occurrence_by_id_.end() && o->second->data_source == 0;
            table = o != occurrence_by_id_.end() ? o->second->table : 0;
        }
        std::string name = "field#" + std::to_string(field);
        if (local) {
            const auto found = field_names_.find({table, field});
            if (found != field_names_.end()) name = found->second;
        }
        if (!qualified) return name;
        const std::string to = o != occurrence_by_id_.end() ? o->second->name
                                                              : "occurrence#" + std::to_string(occurrence);
        return to + "::" + name;
    }

    void build_tables() {
        std::map<int32_t, std::string> names;
        if (const design_node *catalogue = at({3, 16, 5}))
            for (const auto &[key, node] : catalogue->children)
                if (key > 128 && key - 128 <= INT32_MAX) names[id_of(key - 128)] = name_at(node, 16);
        for (const auto &[index, slots] : walk_.fields)
            if (index > 0 && index <= INT32_MAX && !names.count(id_of(index)))
                names[id_of(index)] = "table_" + std::to_string(index + 128);
        for (const auto &[index, name] : names) {
            quarn_table_design_t table{};
            table.index = index;
            table.name = out_.keep(name);
            out_.kept_tables.push_back(table);
            /* the field names first: the formulas name fields of any table */
            const design_node *definitions = at({uint64_t(index) + 128, 3, 5});
            const auto slots = walk_.fields.find(uint64_t(index));
            if (!definitions || slots == walk_.fields.end()) continue;
            for (const auto &[c, field] : slots->second.slots) {
                if (field.index == 0) continue;
                const design_node *node = definitions->child(c);
                field_names_[{index, field.index}] = node ? name_at(*node, 16) : std::string(field.name);
            }
        }
    }

    void build_occurrences() {
        const design_node *list = at({3, 17, 5});
        if (!list) return;
        for (const auto &[key, node] : list->children) {
            const int32_t id = occurrence_id(key);
            if (id == 0) continue;
            quarn_table_occurrence_t o{};
            o.id = id;
            o.name = out_.keep(name_at(node, 16));
            design_bytes record;
            occurrence_record r;
            if (node.value(2, &record) && decode_occurrence(record, &r)) {
                o.data_source = r.data_source;
                o.table = r.table;
                o.left = r.left, o.top = r.top, o.width = r.width, o.height = r.height;
                o.collapsed = r.collapsed;
                o.red = r.red, o.green = r.green, o.blue = r.blue;
            }
            out_.occurrences.push_back(o);
        }
        for (const quarn_table_occurrence_t &o : out_.occurrences) occurrence_by_id_[o.id] = &o;
    }

    void build_custom_function_names() {
        for (const design_node *list : {at({16, 1, 7}), at({16, 5})})
            if (list)
                for (const auto &[key, node] : list->children)
                    if (!function_names_.count(key) && node.fields.count(16) + node.segments.count(16) + node.children.count(16) != 0)
                        function_names_[key] = name_at(node, 16);
    }

    void build_fields() {
        out_.fields.resize(out_.kept_tables.size());
        for (size_t t = 0; t < out_.kept_tables.size(); t++) {
            const int32_t index = out_.kept_tables[t].index;
            const auto slots = walk_.fields.find(uint64_t(index));
            if (slots == walk_.fields.end()) continue;
            const design_node *definitions = at({uint64_t(index) + 128, 3, 5});
            std::vector<quarn_field_design_t> &fields = out_.fields[t];
            for (const auto &[c, field] : slots->second.slots) {
                if (field.index == 0) continue;
                quarn_field_design_t f{};
                f.field = field;
                f.stored = 1;
                f.name = out_.keep(field_names_[{index, field.index}]);
                const design_node *node = definitions ? definitions->child(c) : nullptr;
                if (node) field_options(*node, index, &f);
                fields.push_back(f);
            }
        }
    }

    void field_options(const design_node &node, int32_t table, quarn_field_design_t *f) {
        design_bytes bytes;
        if (node.value(2, &bytes)) decode_field_options(bytes, f);
        f->comment = text_at(node, 3);
        if (f->field.kind == QUARN_KIND_CALCULATION) f->formula = formula(node.child(5), table);
        else if (f->auto_enter & QUARN_AUTO_ENTER_CALCULATION) f->auto_enter_formula = formula(node.child(5), table);
        if (f->auto_enter & QUARN_AUTO_ENTER_SERIAL) f->serial_next = text_at(node, 12);
        if (f->auto_enter & QUARN_AUTO_ENTER_DATA) f->auto_enter_data = text_at(node, 13);
        if ((f->validation & QUARN_VALIDATE_VALUE_LIST) && node.value(7, &bytes)) {
            uint64_t list = 0;
            size_t used = 0;
            if (read_key_path_number(bytes, false, &list, &used)) f->value_list = id_of(list);
        }
        if (f->validation & QUARN_VALIDATE_RANGE) {
            f->range_from = text_at(node, 33);
            f->range_to = text_at(node, 34);
        }
        if (f->validation & QUARN_VALIDATE_CALCULATION) f->validation_formula = formula(node.child(25), table);
        if (f->validation & QUARN_VALIDATE_MESSAGE) {
            f->message = text_at(node, 24);
            f->message_formula = formula(node.child(32), table);
        }
        if (f->field.kind == QUARN_KIND_SUMMARY && node.value(9, &bytes))
            decode_summary(bytes, &f->summary_operation, &f->summary_field);
        if (f->field.data_type == QUARN_TYPE_CONTAINER) f->storage_formula = formula(node.child(39), table);
    }

    void build_relationships() {
        const design_node *list = at({3, 251, 5});
        if (!list) return;
        for (const auto &[key, node] : list->children) {
            design_bytes bytes;
            relationship_record r;
            if (!node.value(2, &bytes) || !decode_relationship(bytes, &r)) continue;
            quarn_relationship_t rel{};
            rel.id = id_of(key);
            rel.left = r.left;
            rel.right = r.right;
            rel.options = r.options;
            std::vector<quarn_predicate_t> predicates;
            if (const design_node *dir = node.child(3))
                for (const auto &[n, predicate_bytes] : dir->fields) {
                    quarn_predicate_t p{};
                    if (n != 0 && decode_predicate(predicate_bytes, &p)) predicates.push_back(p);
                }
            out_.predicates.push_back(std::move(predicates));
            rel.predicate_count = static_cast<uint32_t>(out_.predicates.back().size());
            rel.predicates = out_.predicates.back().data();
            out_.sorts.push_back(std::move(r.left_sort));
            rel.left_sort_count = static_cast<uint32_t>(out_.sorts.back().size());
            rel.left_sort = out_.sorts.back().data();
            out_.sorts.push_back(std::move(r.right_sort));
            rel.right_sort_count = static_cast<uint32_t>(out_.sorts.back().size());
            rel.right_sort = out_.sorts.back().data();
            out_.kept_relationships.push_back(rel);
        }
    }

    /* A path's place: the private-use prefix U+E001 U+E000 is the parent
     * folder; any other prefix is kept as it reads. */
    std::string place(const stored_path &path) {
        std::string prefix = text(path.prefix);
        if (prefix == "\xEE\x80\x81\xEE\x80\x80") prefix = "../";
        return prefix + text(path.name);
    }

    void build_data_sources() {
        const design_node *list = at({32, 5});
        if (!list) return;
        for (const auto &[key, node] : list->children) {
            quarn_data_source_t source{};
            source.id = id_of(key);
            if (source.id == 0) continue;
            source.name = text_at(node, 16);
            if (!source.name) source.name = out_.keep("");
            design_bytes bytes;
            std::vector<stored_path> paths;
            std::vector<std::string> texts;
            if (node.value(130, &bytes) && decode_path_list(bytes, &paths))
                for (const stored_path &path : paths) {
                    const std::string type = text(path.type);
                    texts.push_back(type.empty() ? place(path) : type + ":" + place(path));
                }
            source.path_count = static_cast<uint32_t>(texts.size());
            source.paths = texts.empty() ? nullptr : out_.keep_list(texts);
            out_.kept_data_sources.push_back(source);
        }
    }

    /* custom values: CR-separated (LF too, as decoded texts may hold) */
    void set_values(quarn_value_list_t *list, const std::string &values) {
        std::vector<std::string> texts;
        size_t start = 0;
        while (start <= values.size()) {
            size_t end = values.find_first_of("\r\n", start);
            if (end == std::string::npos) end = values.size();
            texts.push_back(values.substr(start, end - start));
            if (end < values.size() && values[end] == '\r' && end + 1 < values.size() && values[end + 1] == '\n') end++;
            start = end + 1;
        }
        if (!texts.empty() && texts.back().empty()) texts.pop_back();
        list->value_count = static_cast<uint32_t>(texts.size());
        list->values = texts.empty() ? nullptr : out_.keep_list(texts);
    }

    void build_value_lists() {
        const design_node *list = at({33, 5});
        if (!list) return;
        for (const auto &[key, node] : list->children) {
            quarn_value_list_t v{};
            v.id = id_of(key);
            if (v.id == 0) continue;
            v.name = out_.keep(name_at(node, 16));
            design_bytes bytes;
            value_list_source source;
            if (node.value(2, &bytes) && decode_value_list_source(bytes, &source)) {
                v.from_field = source.from_field;
                v.field = source.field;
                v.second_field = source.second_field;
                v.second_field_only = source.second_field_only;
                v.related_from = source.related_from;
            }
            if (node.value(3, &bytes)) set_values(&v, text(bytes));
            out_.kept_value_lists.push_back(v);
        }
    }

    /* Puts the objects in the order of the list X, 1, 3 (see is_order):
     * listed ones by their position, the others after them by id. */
    template <class Object>
    void order_as_listed(std::vector<Object> *objects, uint64_t kind) {
        const design_node *list = at({kind, 1, 3});
        if (!list) return;
        std::map<int32_t, uint32_t> positions;
        for (const auto &[data, trailing] : list->keyed_data) {
            if (data.size() != 4 || trailing.empty() || trailing[0] == 0 ||
                size_t(trailing[0]) >= trailing.size())
                continue;
            const uint32_t position = uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 |
                                      uint32_t(data[2]) << 8 | data[3];
            const int32_t id = id_of(design_key_number(
                std::span<const uint8_t>(trailing.data() + 1, trailing[0]), false));
            if (id != 0) positions.emplace(id, position);
        }
        const auto rank = [&](const Object &o) {
            const auto found = positions.find(o.id);
            return std::make_pair(found == positions.end() ? uint64_t(1) << 32 : found->second, o.id);
        };
        std::stable_sort(objects->begin(), objects->end(),
                         [&](const Object &a, const Object &b) { return rank(a) < rank(b); });
    }

    void build_layouts() {
        const design_node *list = at({4, 1, 7});
        if (!list) return;
        for (const auto &[key, node] : list->children) {
            quarn_layout_t layout{};
            layout.id = id_of(key);
            if (layout.id == 0) continue;
            layout.name = out_.keep(name_at(node, 16));
            design_bytes bytes;
            if (node.value(2, &bytes)) layout.table_occurrence = decode_layout_occurrence(bytes);
            layout.folder = folder_of(number_at(node, 240));
            out_.kept_layouts.push_back(layout);
        }
    }

    /* The calculations below a step's parameters, depth first in key
     * order: every directory 5 that holds source tokens (ref 5). */
    void step_calculations(const design_node &node, int depth, std::vector<std::string> *texts) {
        if (depth > 4) return;
        for (const auto &[key, child] : node.children) {
            if (key == 5 && (child.fields.count(5) || child.segments.count(5) || child.child(5))) {
                const char *f = formula(&child, 0);
                if (f) texts->push_back(f);
                continue;
            }
            step_calculations(child, depth + 1, texts);
        }
    }

    /* Scripts and custom functions keep an entry (name, folder marks:
     * kind, 1, 7, n) apart from the body (kind, 5, n); either may be
     * missing. Both by key. */
    std::map<uint64_t, std::pair<const design_node *, const design_node *>> entries_and_bodies(uint64_t kind) {
        std::map<uint64_t, std::pair<const design_node *, const design_node *>> objects;
        if (const design_node *entries = at({kind, 1, 7}))
            for (const auto &[key, node] : entries->children) objects[key].first = &node;
        if (const design_node *bodies = at({kind, 5}))
            for (const auto &[key, node] : bodies->children) objects[key].second = &node;
        return objects;
    }

    void build_scripts() {
        for (const auto &[key, nodes] : entries_and_bodies(17)) {
            const auto [entry, body] = nodes;
            quarn_script_t script{};
            script.id = id_of(key);
            if (script.id == 0) continue;
            design_bytes name;
            script.name = out_.keep((entry && entry->value(16, &name)) || (body && body->value(16, &name))
                                        ? text(name)
                                        : std::string());
            const uint64_t options = entry ? number_at(*entry, 240) : body ? number_at(*body, 240) : 0;
            script.folder = folder_of(options);
            script.hidden = (options & 8) ? 1 : 0;
            std::vector<quarn_script_step_t> steps;
            design_bytes list;
            if (body && body->value(4, &list)) {
                const design_node *parameters = body->child(5);
                for (const step_record &record : decode_steps(list)) {
                    quarn_script_step_t step{};
                    step.enabled = record.code >= 0 ? 1 : 0;
                    step.code = record.code >= 0 ? record.code : -record.code;
                    step.name = step_name(step.code);
                    const design_node *own = parameters && record.key ? parameters->child(record.key) : nullptr;
                    if (own) {
                        /* a comment step's text: ref 1 under key 128 */
                        if (step.code == kCommentStep)
                            if (const design_node *comment = own->child(128)) step.comment = text_at(*comment, 1);
                        std::vector<std::string> texts;
                        step_calculations(*own, 0, &texts);
                        step.calculation_count = static_cast<uint32_t>(texts.size());
                        step.calculations = texts.empty() ? nullptr : out_.keep_list(texts);
                    }
                    /* a comment without text (a blank line) is "" */
                    if (step.code == kCommentStep && !step.comment) step.comment = out_.keep("");
                    steps.push_back(step);
                }
            }
            out_.steps.push_back(std::move(steps));
            script.step_count = static_cast<uint32_t>(out_.steps.back().size());
            script.steps = out_.steps.back().data();
            out_.kept_scripts.push_back(script);
        }
    }

    void build_custom_functions() {
        for (const auto &[key, nodes] : entries_and_bodies(16)) {
            const auto [entry, body] = nodes;
            quarn_custom_function_t function{};
            function.id = id_of(key);
            if (function.id == 0) continue;
            function.name = out_.keep(function_names_.count(key) ? function_names_[key] : std::string());
            function.folder = folder_of(entry ? number_at(*entry, 240) : 0);
            if (body) {
                const char *parameters = text_at(*body, 33);
                function.parameters = parameters ? parameters : out_.keep("");
                function.formula = formula(body->child(35), 0);
            }
            if (!function.parameters) function.parameters = out_.keep("");
            out_.kept_custom_functions.push_back(function);
        }
    }

    void named_objects(const design_node *list, std::vector<quarn_named_object_t> *out) {
        if (!list) return;
        for (const auto &[key, node] : list->children) {
            quarn_named_object_t object{};
            object.id = id_of(key);
            if (object.id == 0) continue;
            object.name = out_.keep(name_at(node, 16));
            out->push_back(object);
        }
    }

    void build_accounts() {
        if (const design_node *list = at({23, 1, 5}))
            for (const auto &[key, node] : list->children) {
                quarn_account_t account{};
                account.id = id_of(key);
                if (account.id == 0) continue;
                std::string name = name_at(node, 16);
                /* the guest account's name: "[", a private-use character
                 * (U+E000 and up, three bytes of UTF-8), "]" */
                if (name.size() == 5 && name[0] == '[' && name[4] == ']' &&
                    static_cast<unsigned char>(name[1]) == 0xEE)
                    name = "[Guest]";
                account.name = out_.keep(name);
                /* ref 11: 01 p, the privilege set p */
                design_bytes set;
                if (node.value(11, &set) && set.size() >= 2 && set[0] == set.size() - 1)
                    account.privilege_set = id_of(design_key_number(std::span(set).subspan(1), false));
                out_.kept_accounts.push_back(account);
            }
        named_objects(at({23, 2, 5}), &out_.kept_privilege_sets);
        named_objects(at({23, 3, 5}), &out_.kept_extended_privileges);
    }

    void build_versions() {
        const design_node *header = at({2});
        design_bytes bytes;
        if (!header || !header->value(8, &bytes)) return;
        std::vector<design_bytes> programs, systems;
        if (!decode_versions(bytes, &programs, &systems)) return;
        for (const design_bytes &p : programs) out_.kept_versions.push_back(out_.keep(text(p)));
        for (const design_bytes &s : systems) out_.kept_os_versions.push_back(out_.keep(text(s)));
    }

    /* ---- earlier files ---- */

    static uint64_t tag(const char (&name)[5]) {
        return design_key_number(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(name), 4), true);
    }

    void build_early() {
        /* the one table, named after the file as quarn_list_tables names it */
        std::string table_name = walk_.file->filename;
        const size_t dot = table_name.rfind('.');
        if (dot != std::string::npos && dot > 0) table_name.resize(dot);
        quarn_table_design_t table{};
        table.index = 1;
        table.name = out_.keep(table_name);
        out_.kept_tables.push_back(table);
        out_.fields.resize(1);
        if (const auto slots = walk_.fields.find(1); slots != walk_.fields.end()) {
            const design_node *definitions = at({3, 5});
            for (const auto &[c, field] : slots->second.slots) {
                if (field.index == 0) continue;
                quarn_field_design_t f{};
                f.field = field;
                f.stored = 1;
                const design_node *node = definitions ? definitions->child(c) : nullptr;
                f.name = out_.keep(node ? name_at(*node, 1) : std::string(field.name));
                out_.fields[0].push_back(f);
            }
        }
        if (const design_node *list = at({4, 5}))
            for (const auto &[key, node] : list->children) {
                quarn_layout_t layout{};
                layout.id = id_of(key);
                if (layout.id == 0) continue;
                layout.name = out_.keep(name_at(node, 1));
                out_.kept_layouts.push_back(layout);
            }
        if (const design_node *list = at({17, 5}))
            for (const auto &[key, node] : list->children) {
                quarn_script_t script{};
                script.id = id_of(key);
                if (script.id == 0) continue;
                script.name = out_.keep(name_at(node, 1));
                std::vector<quarn_script_step_t> steps;
                if (const design_node *dir = node.child(5)) {
                    /* one byte-keyed field per step, its key the step's index */
                    std::vector<std::pair<design_bytes, design_bytes>> ordered = dir->long_fields;
                    std::stable_sort(ordered.begin(), ordered.end(),
                                     [](const auto &a, const auto &b) { return a.first < b.first; });
                    for (const auto &[index, data] : ordered) {
                        if (data.empty()) continue;
                        quarn_script_step_t step{};
                        step.code = data[0];
                        step.name = step_name(step.code);
                        step.enabled = 1;
                        steps.push_back(step);
                    }
                }
                out_.steps.push_back(std::move(steps));
                script.step_count = static_cast<uint32_t>(out_.steps.back().size());
                script.steps = out_.steps.back().data();
                out_.kept_scripts.push_back(script);
            }
        build_early_value_lists();
        build_early_sources();
        build_early_relationships();
    }

    void build_early_value_lists() {
        std::map<uint64_t, quarn_value_list_t> lists;
        if (const design_node *names = at({33, 31}))
            for (const auto &[n, stored] : names->fields)
                if (n != 0) lists[n].name = out_.keep(text(stored));
        if (const design_node *bodies = at({33, 5}))
            for (const auto &[key, node] : bodies->children) {
                if (key == 0 || key > INT32_MAX) continue;
                quarn_value_list_t &v = lists[key];
                design_bytes bytes;
                if (const design_node *values = node.child(tag("LIST")); values && values->value(1, &bytes))
                    set_values(&v, text(bytes));
            }
        for (auto &[key, v] : lists) {
            if (key == 0 || key > INT32_MAX) continue;
            v.id = id_of(key);
            if (!v.name) v.name = out_.keep("");
            out_.kept_value_lists.push_back(v);
        }
    }

    /* a counted text: a length byte, then the text */
    std::string counted_text(const design_bytes &bytes) {
        if (bytes.empty()) return std::string();
        const size_t n = std::min<size_t>(bytes[0], bytes.size() - 1);
        return text(design_bytes(bytes.begin() + 1, bytes.begin() + 1 + long(n)));
    }

    void build_early_sources() {
        const design_node *list = at({32, 5});
        if (!list) return;
        for (const auto &[key, node] : list->children) {
            quarn_data_source_t source{};
            source.id = id_of(key);
            if (source.id == 0) continue;
            design_bytes bytes;
            const design_node *name = node.child(tag("NAME"));
            source.name = out_.keep(name && name->value(1, &bytes) ? counted_text(bytes) : std::string());
            const design_node *path = node.child(tag("RPTH"));
            if (path && path->value(1, &bytes)) {
                source.path_count = 1;
                source.paths = out_.keep_list({"file:" + text(bytes)});
            }
            out_.kept_data_sources.push_back(source);
        }
    }

    void build_early_relationships() {
        const design_node *list = at({251, 5});
        if (!list) return;
        /* their names lie apart, by number, as the value lists' do */
        const design_node *names = at({251, 31});
        for (const auto &[key, node] : list->children) {
            const design_node *record = node.child(tag("FMRL"));
            design_bytes bytes;
            quarn_predicate_t predicate{};
            quarn_relationship_t rel{};
            rel.id = id_of(key);
            if (rel.id == 0 || !record || !record->value(1, &bytes) ||
                !decode_early_relationship(bytes, &predicate.left_field, &predicate.right_field,
                                           &rel.data_source))
                continue;
            /* the earlier generation matches equal values only: other
             * operators came with generation 7 */
            predicate.op = QUARN_OPERATOR_EQUAL;
            design_bytes stored;
            if (names && names->value(static_cast<uint32_t>(key), &stored)) rel.name = out_.keep(text(stored));
            out_.predicates.push_back({predicate});
            rel.predicate_count = 1;
            rel.predicates = out_.predicates.back().data();
            out_.kept_relationships.push_back(rel);
        }
    }

    /* ---- the public arrays ---- */

    template <class T>
    static const T *array(const std::vector<T> &items, uint32_t *count) {
        *count = static_cast<uint32_t>(items.size());
        return items.empty() ? nullptr : items.data();
    }

    void publish() {
        for (size_t t = 0; t < out_.kept_tables.size() && t < out_.fields.size(); t++)
            out_.kept_tables[t].fields = array(out_.fields[t], &out_.kept_tables[t].field_count);
        design_storage &d = out_;
        quarn_design_t &pub = d;
        pub.tables = array(d.kept_tables, &pub.table_count);
        pub.table_occurrences = array(d.occurrences, &pub.table_occurrence_count);
        pub.relationships = array(d.kept_relationships, &pub.relationship_count);
        pub.data_sources = array(d.kept_data_sources, &pub.data_source_count);
        pub.value_lists = array(d.kept_value_lists, &pub.value_list_count);
        pub.layouts = array(d.kept_layouts, &pub.layout_count);
        pub.scripts = array(d.kept_scripts, &pub.script_count);
        pub.custom_functions = array(d.kept_custom_functions, &pub.custom_function_count);
        pub.accounts = array(d.kept_accounts, &pub.account_count);
        pub.privilege_sets = array(d.kept_privilege_sets, &pub.privilege_set_count);
        pub.extended_privileges = array(d.kept_extended_privileges, &pub.extended_privilege_count);
        pub.versions = array(d.kept_versions, &pub.version_count);
        pub.os_versions = array(d.kept_os_versions, &pub.os_version_count);
    }
};

} // namespace

extern "C" quarn_design_t *quarn_read_design(quarn_file_t *file, quarn_error_t *error) {
    int rc = QUARN_OK;
    design_storage *storage = nullptr;
    try {
        auto out = std::make_unique<design_storage>();
        design_walk walk{file, file->generation < 7, {}, 0, {}};
        rc = process_blocks(file, nullptr, handle_chunk_read_design, &walk);
        /* a failed walk still gives what it found before the failure */
        design_builder(walk, *out).build();
        storage = out.release();
    } catch (const std::exception &) {
        rc = QUARN_ERROR_MALLOC;
        storage = nullptr;
    }
    if (error) *error = static_cast<quarn_error_t>(rc);
    return storage;
}

extern "C" void quarn_free_design(quarn_design_t *design) {
    delete static_cast<design_storage *>(design);
}
