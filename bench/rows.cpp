/*
 * rows.cpp: the benchmark data set (see rows.h). Every record is made from
 * a generator seeded by (seed, schema, record index), so records can be
 * made in any order and any number of times.
 */
#include "rows.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace bench {

namespace {

/* splitmix64: small, fast, and good enough to pick words. */
struct Rng {
    // The only state: each next() adds a fixed step to it and scrambles the sum, so two Rng values
    // holding the same state produce the same sequence from then on.
    uint64_t state;
    // The state itself only steps by the constant; the xor-shift-multiply rounds work on a copy,
    // z, which is what the caller gets.
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    /* 0 to n - 1 */
    uint32_t below(uint32_t n) { return uint32_t(((next() >> 32) * n) >> 32); }
    /* lo to hi, both included */
    uint32_t between(uint32_t lo, uint32_t hi) { return lo + below(hi - lo + 1); }
    /* true in percent cases out of 100 */
    bool chance(uint32_t percent) { return below(100) < percent; }
};

// Builds a record's generator from scratch, with no link to any other record. Seed and schema are
// mixed into a base by one splitmix step, the record index is multiplied by a constant and xored
// in, and the first output is thrown away before any draw is used. The same (seed, schema, record)
// always gives the same draws, which is what lets make_row work in any order and any number of
// times.
Rng record_rng(uint64_t seed, int schema, uint64_t record) {
    Rng mix{seed * 0x100000001B3ull + uint64_t(schema) * 0x9E3779B97F4A7C15ull};
    Rng rng{mix.next() ^ (record * 0xD1B54A32D192ED03ull)};
    rng.next();
    return rng;
}

using Pool = std::vector<std::string_view>;

/* Words that Mac Roman can store: the only ones for earlier files. */
const Pool kLatinWords = {
    "the", "order", "was", "shipped", "on", "time", "and", "customer", "asked", "for", "a",
    "refund", "café", "naïve", "déjà", "vu", "über", "straße", "façade", "smörgåsbord",
    "jalapeño", "crème", "brûlée", "fiancée", "résumé", "piñata", "Ærøskøbing", "Göteborg",
    "Zürich", "Malmö", "København", "São", "Paulo", "Ålesund", "garçon", "œuvre", "Noël",
    "señor", "mañana", "müssen", "später", "très", "bientôt", "delivery", "invoice", "paid",
    "with", "thanks", "to", "our", "team", "in", "the", "warehouse", "Rechnung", "folgt",
    "payé", "livré", "demain", "O'Brien", "said", "\"fine\"", "C:\\Temp\\orders", "50%",
    "item", "#42", "(urgent)", "size", "XL", "colour", "blue", "rouge", "grün"};

/* Words only generation 7 and later can store (SCSU): other scripts,
 * characters outside the Basic Multilingual Plane. */
const Pool kWorldWords = {
    "Łódź", "Kraków", "Dvořák", "東京", "注文", "顧客", "日本語", "商品", "配送", "確認",
    "会議", "北京", "上海", "서울", "한국어", "안녕하세요", "привет", "заказ", "Москва",
    "доставка", "καλημέρα", "Αθήνα", "παραγγελία", "😀", "🎉", "📦", "✅", "🚚", "❤️",
    "👍🏽", "🇫🇷", "☕", "€12", "½", "—", "“quoted”", "İstanbul", "Şişli", "ğüşiöç"};

// The *Latin pools are drawn from in every layout, the *World pools only when world_ok is set;
// pick2 chooses between each pair.
const Pool kFirstNamesLatin = {"Ada", "Björn", "Chloé", "Dmitri", "Émile", "Farah", "Günther",
                               "Hana", "José", "Kenji", "Mårten", "Nuño", "Priya", "Quentin",
                               "Renée", "Søren", "Tomás", "Zoë", "Ægir", "Ødegaard"};
const Pool kFirstNamesWorld = {"Ίρις", "Łucja", "Oğuz", "陽子", "Юлия", "민준", "Ψάπφω", "ሰላም"};
const Pool kLastNamesLatin = {"Andersson", "Brontë", "Castañeda", "Eriksen", "Fontaine",
                              "García", "Håkansson", "Ibáñez", "Jørgensen", "Kowalczyk",
                              "Lefèvre", "Müller", "Nakamura", "O'Brien", "Quiñones", "Rossi",
                              "Schäfer", "Ünal", "Østergaard"};
const Pool kLastNamesWorld = {"Dvořák", "Petrović", "田中", "Иванова", "김", "Παπαδόπουλος"};
const Pool kCitiesLatin = {"Zürich", "Malmö", "København", "São Paulo", "Reykjavík", "Montréal",
                           "Ljubljana", "Oslo", "Göteborg", "Genève", "Besançon", "Córdoba"};
const Pool kCitiesWorld = {"東京", "Москва", "Kraków", "서울", "Αθήνα", "北京", "İzmir",
                           "Łódź", "Πάτρα", "大阪"};
const Pool kStatus = {"open", "shipped", "payé", "annulé", "in Bearbeitung", "zurückgegeben"};
const Pool kStatusWorld = {"発送済み", "доставлен", "已付款", "🚚 on the way"};
const Pool kCategories = {"Küche", "Café & Thé", "Bücher", "Jardin", "Outils", "Spielzeug"};
const Pool kCategoriesWorld = {"文房具", "Посуда", "🎁 Gifts"};
const Pool kProducts = {"Crème brûlée kit", "Espresso cup", "Tea towel", "Notebook A5",
                        "Fountain pen", "Café au lait bowl", "Smørrebrød board", "Paella pan",
                        "Pretzel salt", "Fondue set", "Raclette grill"};
const Pool kProductsWorld = {"Matcha whisk 茶筅", "Snow globe ❄", "Bento box 弁当",
                             "Samovar самовар", "Kimchi pot 김치"};
const Pool kMoods = {"😀", "😐", "😢", "🎉", "😴", "🤔", "❤️", "🌧️", "☀️"};
const Pool kCurrencies = {"EUR", "CHF", "SEK", "DKK", "JPY", "USD"};

// Uniform index through below(), so the pool must not be empty; each call consumes exactly one
// random number.
std::string_view pick(Rng &rng, const Pool &pool) { return pool[rng.below(uint32_t(pool.size()))]; }

/* From the world pool one time in `percent`, when the layout can store it. */
std::string_view pick2(Rng &rng, const Pool &latin, const Pool &world, bool world_ok,
                       uint32_t percent) {
    // The chance draw is taken only when world_ok is true (&& stops early), so with world_ok false
    // a record consumes fewer numbers and every later draw of it lands on different values than
    // with world_ok true.
    if (world_ok && rng.chance(percent)) return pick(rng, world);
    return pick(rng, latin);
}

// Width 0 gives the plain decimal; a larger width pads with leading zeros but never cuts a longer
// number: 42 at width 8 gives "00000042", 123456789 at width 8 keeps all nine digits.
void append_number(std::string &out, uint64_t n, int width = 0) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*llu", width, static_cast<unsigned long long>(n));
    out += text;
}

// The day stays within 1 to 28, so every year and month combination is a real date; each call
// consumes three draws.
void append_date(Rng &rng, std::string &out) {
    char text[16];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u", rng.between(1998, 2025), rng.between(1, 12),
                  rng.between(1, 28));
    out += text;
}

void append_time(Rng &rng, std::string &out) {
    char text[16];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", rng.below(24), rng.below(60), rng.below(60));
    out += text;
}

// Draws v from 0 to most * scale - 1 and prints it split at scale: most 5000, places 2 gives scale
// 100, and v = 123456 prints "1234.56", the largest being "4999.99". Callers pass places 2 or 3,
// and most * scale must fit in 32 bits (the largest caller, 90000 * 100, does). A minus sign comes
// one time in five, and that draw is consumed only when negative_ok is set.
void append_decimal(Rng &rng, std::string &out, uint32_t most, int places, bool negative_ok) {
    char text[32];
    const uint32_t scale = places == 3 ? 1000 : 100;
    const uint32_t v = rng.below(most * scale);
    std::snprintf(text, sizeof text, "%s%u.%0*u", negative_ok && rng.chance(20) ? "-" : "",
                  v / scale, places, v % scale);
    out += text;
}

/* Running text of about length bytes (whole words, never more than one word
 * past it): sentences of words, now and then a tab or a line break when
 * breaks is set. */
void append_text(Rng &rng, std::string &out, size_t length, bool world_ok, bool breaks) {
    // Length counts only bytes written by this call, so text can follow existing content (as in an
    // event title); a length of 0 writes nothing.
    const size_t start = out.size();
    size_t in_sentence = 0;
    // Sentences run 5 to 14 words; in_sentence counts the words already in the current one.
    size_t sentence_length = rng.between(5, 14);
    bool capital = true;
    // The limit is checked only between words, so the text can pass length by up to one word and
    // its separator. When the limit is reached mid-sentence, the value ends with the space or tab
    // written after its last word.
    while (out.size() - start < length) {
        std::string_view word = pick2(rng, kLatinWords, kWorldWords, world_ok, 18);
        // Only an ASCII lower-case first byte is capitalised; words starting with a multibyte
        // character, digit, quote or capital stay as they are. Every pool word is non-empty, so
        // word[0] exists.
        if (capital && word[0] >= 'a' && word[0] <= 'z') {
            out += char(word[0] - 'a' + 'A');
            out.append(word.substr(1));
        } else {
            out.append(word);
        }
        capital = false;
        if (++in_sentence < sentence_length) {
            // Within a sentence the separator is a tab 2 times in 100 when breaks is set,
            // otherwise a space.
            out += breaks && rng.chance(2) ? '\t' : ' ';
            continue;
        }
        out += '.';
        in_sentence = 0;
        sentence_length = rng.between(5, 14);
        capital = true;
        // Stopping right after the full stop keeps a text that has reached its length from ending
        // in the line break or space that would follow.
        if (out.size() - start >= length) break;
        // Between sentences a line break comes one time in five when breaks is set.
        out += breaks && rng.chance(20) ? '\n' : ' ';
    }
}

/* ------------------------------------------------------------------ */
/* Schemas                                                             */
/* ------------------------------------------------------------------ */

const char *const kSchemaNames[kSchemaCount] = {"Customers",  "Orders",       "Products",
                                                "Événements", "Journal 日記", "Measurements"};

/* Relative numbers of records per schema: many orders and readings, few
 * journal entries, which are long. */
constexpr uint64_t kSchemaWeights[kSchemaCount] = {28, 28, 5, 14, 1, 28};

// Gives each column still numbered 0 its 1-based position, so a plain list reads 1, 2, 3 and so
// on; numbers already set in the list are kept.
std::vector<ColumnSpec> numbered(std::vector<ColumnSpec> columns) {
    for (size_t i = 0; i < columns.size(); i++)
        if (columns[i].number == 0) columns[i].number = int(i + 1);
    return columns;
}

// Brace entries fill ColumnSpec in order: name, number, type, collation, so only the customers
// carry field kinds and Last Name a collation. The measurements list skips numbered(), so its
// written numbers, with 4 missing, stay as they are and match the cells measurement() makes.
const std::array<std::vector<ColumnSpec>, kSchemaCount> kSchemas = {
    numbered({{"Customer ID", 0, 2}, {"First Name", 0, 1}, {"Last Name", 0, 1, 3},
              {"E-mail", 0, 1}, {"City", 0, 1}, {"Phone", 0, 1}, {"Since", 0, 3},
              {"Notes", 0, 1}}),
    numbered({{"Order No"}, {"Customer ID"}, {"Date"}, {"Amount"}, {"Currency"}, {"Status"},
              {"Comment"}}),
    numbered({{"SKU"}, {"Name"}, {"Category"}, {"Price"}, {"Stock"}, {"Description"}}),
    numbered({{"Event ID"}, {"Date"}, {"Start"}, {"Titre"}, {"Lieu"}, {"Attendees"},
              {"Résumé"}}),
    numbered({{"Entry ID"}, {"Written"}, {"Author"}, {"Mood"}, {"Text"}}),
    /* column 4 was deleted in the database's history: the numbers skip it */
    {{"Reading ID", 1}, {"Sensor", 2}, {"Time", 3}, {"Value 1", 5}, {"Value 2", 6},
     {"Value 3", 7}, {"Value 4", 8}, {"Value 5", 9}, {"Value 6", 10}, {"Value 7", 11},
     {"Value 8", 12}}};

/* The everyday schemas, numbered kSchemaCount on: 8 to 12 columns of
 * short values each. */
const char *const kEverydayNames[kEverydaySchemaCount] = {"Contacts", "Invoices", "Invoice Lines",
                                                         "Timesheets", "Stock", "Visits"};
// Everyday list s is schema number kSchemaCount + s in make_schema_row and schema_columns; each
// list is numbered from 1 without gaps.
const std::array<std::vector<ColumnSpec>, kEverydaySchemaCount> kEverydaySchemas = {
    numbered({{"ID"}, {"First Name"}, {"Last Name"}, {"City"}, {"Country"}, {"Postcode"},
              {"Phone"}, {"Email"}, {"Created"}, {"Active"}}),
    numbered({{"Invoice No"}, {"Customer"}, {"Date"}, {"Due"}, {"Amount"}, {"Tax"},
              {"Currency"}, {"Status"}, {"Note"}}),
    numbered({{"Line ID"}, {"Invoice No"}, {"SKU"}, {"Qty"}, {"Unit Price"}, {"Discount"},
              {"Unit"}, {"Description"}}),
    numbered({{"Entry"}, {"Employee"}, {"Date"}, {"Start"}, {"End"}, {"Hours"}, {"Project"},
              {"Task"}, {"Billable"}, {"Rate"}, {"Comment"}}),
    numbered({{"Item"}, {"Warehouse"}, {"Bin"}, {"Qty"}, {"Reorder At"}, {"Counted On"},
              {"Counted At"}, {"Counted By"}, {"Unit Cost"}, {"Value"}, {"Status"},
              {"Note"}}),
    numbered({{"Visit"}, {"Patient"}, {"Date"}, {"Time"}, {"Minutes"}, {"Doctor"}, {"Room"},
              {"Code"}, {"Fee"}, {"Remarks"}})};

/* Relative sizes of the everyday tables: table t weighs 1 to 9. */
uint64_t everyday_weight(int t) { return 1 + uint64_t(t * 37 % 9); }

/* Columns of the earlier file: the customers, with field kinds and a
 * collation, as such files store them. */
const std::vector<ColumnSpec> kEarlyColumns = kSchemas[0];

/* Starts a cell of column number; returns its text, cleared. */
std::string &cell(Row &row, int column, bool long_value = false) {
    // A new Cell is added only when every existing slot is in use; otherwise a slot left from an
    // earlier record is reused and its string keeps its capacity. Because emplace_back may move
    // the cells, a returned reference must be used up before the next cell() call, and cells must
    // be asked for in ascending column order, since the row keeps them in call order.
    if (row.count == row.cells.size()) row.cells.emplace_back();
    Cell &c = row.cells[row.count++];
    c.column = column;
    c.long_value = long_value;
    c.text.clear();
    return c.text;
}

/* A text cell of length bytes, stored in pieces above 1024. */
void text_cell(Rng &rng, Row &row, int column, size_t length, bool world_ok, bool breaks) {
    // Length is only a target for append_text, so whether the value is long is decided afterwards
    // from its real size.
    append_text(rng, cell(row, column), length, world_ok, breaks);
    Cell &c = row.cells[row.count - 1];
    // A 1200-byte request that ends at 1207 bytes is marked long and stored in pieces;
    // stored_estimate charges for those pieces.
    c.long_value = c.text.size() > 1024;
}

// Both names are drawn before any cell is written, and every draw below comes in a fixed order, so
// adding or moving a draw changes every later value of the record. Optional columns (E-mail,
// Notes) are simply left out, so a row's column numbers may skip 4 or 8.
void customer(Rng &rng, uint64_t i, bool w, Row &row) {
    std::string_view first = pick2(rng, kFirstNamesLatin, kFirstNamesWorld, w, 15);
    std::string_view last = pick2(rng, kLastNamesLatin, kLastNamesWorld, w, 15);
    std::string &id = cell(row, 1);
    id += 'C';
    // The ID follows the record index, not a draw: record 0 gives "C00000001".
    append_number(id, i + 1, 8);
    cell(row, 2) = first;
    cell(row, 3) = last;
    if (rng.chance(90)) {
        std::string &mail = cell(row, 4);
        mail += "customer";
        append_number(mail, i + 1);
        mail += rng.chance(50) ? "@example.org" : "@mail.example.com";
    }
    cell(row, 5) = pick2(rng, kCitiesLatin, kCitiesWorld, w, 25);
    std::string &phone = cell(row, 6);
    phone += "+41 ";
    append_number(phone, rng.between(21, 91));
    phone += ' ';
    append_number(phone, rng.below(1000), 3);
    phone += ' ';
    append_number(phone, rng.below(10000), 4);
    append_date(rng, cell(row, 7));
    if (rng.chance(25)) {
        // Of the rows with notes, 12 in 100 get 1200 to 5000 bytes, always over 1024 and so stored
        // in pieces; the rest get 20 to 200.
        const size_t length = rng.chance(12) ? rng.between(1200, 5000) : rng.between(20, 200);
        text_cell(rng, row, 8, length, w, true);
    }
}

void order(Rng &rng, uint64_t i, bool w, Row &row) {
    std::string &id = cell(row, 1);
    id += 'O';
    append_number(id, i + 1, 9);
    std::string &customer_id = cell(row, 2);
    customer_id += 'C';
    // The customer number is drawn from 1 to 1,000,000, whatever number of customers the data set
    // holds.
    append_number(customer_id, rng.below(1000000) + 1, 8);
    append_date(rng, cell(row, 3));
    append_decimal(rng, cell(row, 4), 5000, 2, false);
    cell(row, 5) = pick(rng, kCurrencies);
    cell(row, 6) = pick2(rng, kStatus, kStatusWorld, w, 20);
    if (rng.chance(40)) text_cell(rng, row, 7, rng.between(10, 120), w, false);
}

void product(Rng &rng, uint64_t i, bool w, Row &row) {
    std::string &sku = cell(row, 1);
    sku += "SKU-";
    append_number(sku, i + 1, 7);
    std::string &name = cell(row, 2);
    name = pick2(rng, kProducts, kProductsWorld, w, 30);
    name += ", ";
    name += pick(rng, kLatinWords);
    cell(row, 3) = pick2(rng, kCategories, kCategoriesWorld, w, 30);
    append_decimal(rng, cell(row, 4), 900, 2, false);
    append_number(cell(row, 5), rng.below(5000));
    // Shapes 0 to 4 (half of the products) get a 300 to 900 byte description, 5 to 8 one of 1100
    // to 6000 bytes, which is always long, and 9 leaves column 6 out.
    const uint32_t shape = rng.below(10);
    if (shape < 5)
        text_cell(rng, row, 6, rng.between(300, 900), w, true);
    else if (shape < 9)
        text_cell(rng, row, 6, rng.between(1100, 6000), w, true);
}

void event(Rng &rng, uint64_t i, bool w, Row &row) {
    std::string &id = cell(row, 1);
    id += "EV";
    append_number(id, i + 1, 8);
    append_date(rng, cell(row, 2));
    append_time(rng, cell(row, 3));
    std::string &title = cell(row, 4);
    // The title is written in place, so it may already end in a space or tab when a mood is added
    // after it.
    append_text(rng, title, rng.between(15, 60), w, false);
    if (w && rng.chance(50)) {
        title += ' ';
        title += pick(rng, kMoods);
    }
    cell(row, 5) = pick2(rng, kCitiesLatin, kCitiesWorld, w, 50);
    append_number(cell(row, 6), rng.below(500) + 1);
    if (rng.chance(60)) text_cell(rng, row, 7, rng.between(80, 700), w, false);
}

// Each entry gets a text of 1500 to 16000 bytes, so column 5 is always a long value; without world
// text the mood column is left out and the row goes from column 3 straight to 5.
void journal(Rng &rng, uint64_t i, bool w, Row &row) {
    std::string &id = cell(row, 1);
    id += 'J';
    append_number(id, i + 1, 7);
    std::string &written = cell(row, 2);
    append_date(rng, written);
    written += ' ';
    append_time(rng, written);
    std::string &author = cell(row, 3);
    author = pick2(rng, kFirstNamesLatin, kFirstNamesWorld, w, 20);
    author += ' ';
    author += pick2(rng, kLastNamesLatin, kLastNamesWorld, w, 20);
    if (w) cell(row, 4) = pick(rng, kMoods);
    text_cell(rng, row, 5, rng.between(1500, 16000), w, true);
}

void measurement(Rng &rng, uint64_t i, bool w, Row &row) {
    std::string &id = cell(row, 1);
    append_number(id, i + 1, 10);
    std::string &sensor = cell(row, 2);
    sensor += "S-";
    append_number(sensor, rng.below(10000), 4);
    sensor += ' ';
    sensor += pick2(rng, kCitiesLatin, kCitiesWorld, w, 20);
    std::string &time = cell(row, 3);
    append_date(rng, time);
    time += 'T';
    append_time(rng, time);
    // The eight values go to columns 5 to 12, matching the measurement schema's numbers that skip
    // 4; each is present nine times in ten and may be negative, as in "-412.087".
    for (int v = 0; v < 8; v++)
        if (rng.chance(90)) append_decimal(rng, cell(row, 5 + v), 1000, 3, true);
}

/* ------------------------------------------------------------------ */
/* Everyday schemas: short values, as most business tables hold        */
/* ------------------------------------------------------------------ */

/* Mostly plain ASCII; now and then an accented name, rarely one of
 * another script. */
const Pool kPlainFirstNames = {"Anna", "Ben", "Carl", "Dana", "Eva", "Frank", "Grace", "Hugo",
                               "Ida", "Jack", "Karen", "Leo", "Maria", "Nils", "Olga", "Paul",
                               "Rita", "Sam", "Tina", "Victor", "Walter", "Yvonne", "Zoe", "Li"};
const Pool kPlainLastNames = {"Smith", "Meyer", "Jones", "Berg", "Keller", "Brown", "Wilson",
                              "Fischer", "Moore", "Taylor", "Weber", "Clark", "Lang", "Hall",
                              "Young", "King", "Baker", "Novak", "Ito", "Costa", "Rossi", "Dahl"};
const Pool kAccentedNames = {"José", "Zoë", "Müller", "Gómez", "Lefèvre", "Søren", "Renée",
                             "Jürgen", "Ibáñez", "François"};
const Pool kWorldNames = {"陽子", "Юлия", "민준", "Ίρις", "Łucja", "Dvořák"};
const Pool kPlainCities = {"Boston", "Leeds", "Lyon", "Bern", "Oslo", "Porto", "Austin", "Graz",
                           "Turin", "Ghent", "Bergen", "Dublin", "Denver", "Basel", "Malaga"};
const Pool kCountries = {"US", "GB", "FR", "DE", "CH", "NO", "PT", "AT", "IT", "BE", "IE", "ES"};
const Pool kStates = {"open", "paid", "due", "void", "draft", "sent", "overdue", "closed",
                      "partial", "refunded", "onhold", "cancelled"};
const Pool kUnits = {"pcs", "kg", "m", "h", "box", "l", "set", "pack"};
const Pool kWords = {"check", "call", "back", "order", "late", "ok", "see", "note", "price",
                     "stock", "send", "again", "new", "client", "item", "paid", "return",
                     "review", "urgent", "follow", "up", "next", "week", "invoice", "copy"};
const Pool kLetters = {"A", "B", "C", "D", "E", "F", "G", "H", "K", "M", "N", "P", "R", "S",
                       "T", "W", "X", "Z"};

/* A short name: plain ASCII nine times in ten. */
std::string_view everyday_name(Rng &rng, const Pool &plain, bool world_ok) {
    // r below 8 gives an accented name (8 in 100); 8 and 9 give a name in another script only when
    // world_ok; all else, including 8 and 9 without world_ok, gives a plain name from the given
    // pool.
    const uint32_t r = rng.below(100);
    if (r < 8) return pick(rng, kAccentedNames);
    if (world_ok && r < 10) return pick(rng, kWorldNames);
    return pick(rng, plain);
}

/* An upper-case code of 2 to 12 letters and digits. */
void append_code(Rng &rng, std::string &out, uint32_t shortest, uint32_t longest) {
    const uint32_t length = rng.between(shortest, longest);
    for (uint32_t i = 0; i < length; i++) {
        // 36 symbols: 0 to 25 map to 'A' to 'Z' and 26 to 35 to '0' to '9', so c = 27 gives '1'.
        const uint32_t c = rng.below(36);
        out += char(c < 26 ? 'A' + c : '0' + c - 26);
    }
}

/* A few words of plain text, about length bytes. */
void append_words(Rng &rng, std::string &out, size_t length) {
    const size_t start = out.size();
    while (out.size() - start < length) {
        // A space goes before each word but the first, so the value never starts with a space; as
        // in append_text, the last word may take it past length.
        if (out.size() > start) out += ' ';
        out.append(pick(rng, kWords));
    }
}

/* A note column: empty most of the time, a short remark often, a longer
 * note (a few hundred bytes) rarely. */
void everyday_note(Rng &rng, Row &row, int column, uint32_t percent) {
    // Percent is the share of rows that get the column at all; of those, 8 in 100 get 150 to 600
    // bytes and the rest 10 to 50.
    if (!rng.chance(percent)) return;
    std::string &note = cell(row, column);
    append_words(rng, note, rng.chance(8) ? rng.between(150, 600) : rng.between(10, 50));
    // Capitalising by ASCII arithmetic holds because every kWords entry starts with a lower-case
    // ASCII letter, and the note is never empty, since the requested length is at least 10.
    note[0] = char(note[0] - 'a' + 'A');
}

// Everyday IDs are an offset plus the record index, here 1000000 + i, which keeps seven digits
// until i reaches 9,000,000.
void contact(Rng &rng, uint64_t i, bool w, Row &row) {
    append_number(cell(row, 1), 1000000 + i);
    const std::string_view first = everyday_name(rng, kPlainFirstNames, w);
    const std::string_view last = everyday_name(rng, kPlainLastNames, w);
    cell(row, 2) = first;
    cell(row, 3) = last;
    cell(row, 4) = pick(rng, kPlainCities);
    cell(row, 5) = pick(rng, kCountries);
    append_number(cell(row, 6), rng.below(100000), 5);
    std::string &phone = cell(row, 7);
    phone += "+1 555 ";
    append_number(phone, rng.below(1000), 3);
    phone += ' ';
    append_number(phone, rng.below(10000), 4);
    if (rng.chance(70)) {
        std::string &mail = cell(row, 8);
        mail += char('a' + rng.below(26));
        mail += '.';
        append_number(mail, i + 1);
        mail += rng.chance(50) ? "@example.com" : "@mail.example.org";
    }
    std::string &created = cell(row, 9);
    append_date(rng, created);
    created += ' ';
    append_time(rng, created);
    cell(row, 10) = rng.chance(80) ? "Yes" : "No";
}

// The unnamed flag: invoices use no world pool, so their draws are the same whether or not world
// text is allowed.
void invoice(Rng &rng, uint64_t i, bool, Row &row) {
    append_number(cell(row, 1), 10000000 + i);
    append_number(cell(row, 2), 1000000 + rng.below(500000));
    append_date(rng, cell(row, 3));
    append_date(rng, cell(row, 4));
    append_decimal(rng, cell(row, 5), 50000, 2, false);
    append_decimal(rng, cell(row, 6), 5000, 2, false);
    cell(row, 7) = pick(rng, kCurrencies);
    cell(row, 8) = pick(rng, kStates);
    everyday_note(rng, row, 9, 45);
}

void line_item(Rng &rng, uint64_t i, bool w, Row &row) {
    append_number(cell(row, 1), 1000000 + i);
    append_number(cell(row, 2), 10000000 + rng.below(2000000));
    append_code(rng, cell(row, 3), 6, 12);
    append_number(cell(row, 4), rng.between(1, 250));
    append_decimal(rng, cell(row, 5), 400, 2, false);
    if (rng.chance(30)) append_decimal(rng, cell(row, 6), 30, 2, false);
    cell(row, 7) = pick(rng, kUnits);
    std::string &description = cell(row, 8);
    // World product names come only 3 times in 100 and only with w, which keeps descriptions
    // mostly ASCII.
    description = pick2(rng, kProducts, kProductsWorld, w, 3);
    description += ", ";
    description += pick(rng, kWords);
    description += ' ';
    description += pick(rng, kWords);
}

// Every timesheet column is drawn on its own; none, Hours included, is derived from Start or End.
void timesheet(Rng &rng, uint64_t i, bool, Row &row) {
    append_number(cell(row, 1), 1000000 + i);
    std::string &employee = cell(row, 2);
    employee += "E-";
    append_number(employee, rng.between(1, 800), 4);
    append_date(rng, cell(row, 3));
    append_time(rng, cell(row, 4));
    append_time(rng, cell(row, 5));
    append_decimal(rng, cell(row, 6), 12, 2, false);
    std::string &project = cell(row, 7);
    project += "PRJ-";
    append_number(project, rng.below(100000), 5);
    append_code(rng, cell(row, 8), 2, 5);
    cell(row, 9) = rng.chance(70) ? "Y" : "N";
    append_decimal(rng, cell(row, 10), 200, 2, false);
    everyday_note(rng, row, 11, 60);
}

void stock(Rng &rng, uint64_t i, bool w, Row &row) {
    append_number(cell(row, 1), 1000000 + i);
    append_code(rng, cell(row, 2), 2, 4);
    std::string &bin = cell(row, 3);
    // A bin looks like a letter and two two-digit groups, such as "K-07-93".
    bin += pick(rng, kLetters);
    bin += '-';
    append_number(bin, rng.below(100), 2);
    bin += '-';
    append_number(bin, rng.below(100), 2);
    append_number(cell(row, 4), rng.below(10000));
    append_number(cell(row, 5), rng.below(500));
    append_date(rng, cell(row, 6));
    append_time(rng, cell(row, 7));
    std::string &counter = cell(row, 8);
    counter = everyday_name(rng, kPlainFirstNames, w);
    counter += ' ';
    counter += everyday_name(rng, kPlainLastNames, w);
    append_decimal(rng, cell(row, 9), 300, 2, false);
    append_decimal(rng, cell(row, 10), 90000, 2, false);
    cell(row, 11) = pick(rng, kStates);
    everyday_note(rng, row, 12, 30);
}

void visit(Rng &rng, uint64_t i, bool w, Row &row) {
    append_number(cell(row, 1), 1000000 + i);
    append_number(cell(row, 2), 1000000 + rng.below(500000));
    append_date(rng, cell(row, 3));
    append_time(rng, cell(row, 4));
    append_number(cell(row, 5), rng.between(10, 120));
    std::string &doctor = cell(row, 6);
    doctor = "Dr. ";
    doctor += everyday_name(rng, kPlainLastNames, w);
    // A room is a letter followed by 1 to 40 without padding, such as "B12".
    std::string &room = cell(row, 7);
    room += pick(rng, kLetters);
    append_number(room, rng.between(1, 40));
    append_code(rng, cell(row, 8), 3, 8);
    append_decimal(rng, cell(row, 9), 250, 2, false);
    everyday_note(rng, row, 10, 45);
}

// Schemas 0 to 5 are the main shapes and 6 to 11 the everyday ones; any other number falls through
// to visit. Resetting count before the maker runs is what hides the previous record's cells
// without freeing them.
void make_schema_row(int schema, uint64_t seed, uint64_t index, bool world_ok, Row &row) {
    Rng rng = record_rng(seed, schema, index);
    row.count = 0;
    switch (schema) {
    case 0: customer(rng, index, world_ok, row); break;
    case 1: order(rng, index, world_ok, row); break;
    case 2: product(rng, index, world_ok, row); break;
    case 3: event(rng, index, world_ok, row); break;
    case 4: journal(rng, index, world_ok, row); break;
    case 5: measurement(rng, index, world_ok, row); break;
    case 6: contact(rng, index, world_ok, row); break;
    case 7: invoice(rng, index, world_ok, row); break;
    case 8: line_item(rng, index, world_ok, row); break;
    case 9: timesheet(rng, index, world_ok, row); break;
    case 10: stock(rng, index, world_ok, row); break;
    default: visit(rng, index, world_ok, row); break;
    }
}

/* Bytes a record takes in a file, roughly: text as stored (one byte per
 * Latin-1 character, two per other character of the Basic Multilingual
 * Plane, four beyond it; Mac Roman one per character), per_value bytes per
 * field, a few per piece and per record. (Tables of short values come
 * closer with 3 than with 4 per field; the other layouts keep 4, so their
 * files stay as they were.) */
uint64_t stored_estimate(const Row &row, bool early, uint64_t per_value = 4) {
    // A base of 8 bytes per record, plus for each cell its stored text size and per_value bytes.
    uint64_t size = 8;
    for (size_t i = 0; i < row.count; i++) {
        const Cell &c = row.cells[i];
        uint64_t text = 0;
        for (size_t at = 0; at < c.text.size();) {
            const uint8_t lead = uint8_t(c.text[at]);
            // The UTF-8 lead byte gives the sequence length: below 0x80 one byte, below 0xE0 two,
            // below 0xF0 three, otherwise four.
            const size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            // Outside the early layout, ASCII and characters up to U+00FF count one byte, other
            // two- and three-byte characters two, and four-byte ones four; the early layout counts
            // one for each character. So "é" counts 1, "Ł" and "東" count 2 and a single emoji
            // counts 4.
            if (early || n == 1 || lead < 0xC4) /* lead 0xC2, 0xC3: U+0080 to U+00FF */
                text += 1;
            else
                text += n == 4 ? 4 : 2;
            at += n;
        }
        size += text + per_value;
        // Long values add 4 bytes plus 4 per piece, a piece being 250 text bytes in early files
        // and 1000 otherwise: 2500 bytes outside early give 4 + 4 * 3 = 16.
        if (c.long_value) size += 4 + 4 * (text / (early ? 250 : 1000) + 1);
    }
    return size;
}

} // namespace

// The early layout has only the customer columns, whatever schema is asked for; numbers from
// kSchemaCount on select an everyday schema.
const std::vector<ColumnSpec> &schema_columns(int schema, Layout layout) {
    if (layout == Layout::early) return kEarlyColumns;
    if (schema >= kSchemaCount) return kEverydaySchemas[size_t(schema - kSchemaCount)];
    return kSchemas[size_t(schema)];
}

// Record 0 gets key 1, so keys follow the record order without gaps.
uint64_t gen12_record_key(uint64_t record) { return record + 1; }

// Record counts come from scaling the target size by average record sizes estimated from 2000
// sample rows per schema. The sample rows are themselves fixed by the seed, so the same arguments
// always give the same tables and counts.
Dataset make_dataset(Layout layout, uint64_t size_mb, uint64_t seed, int tables) {
    Dataset d;
    d.layout = layout;
    d.seed = seed;
    // size_mb counts units of 2^20 bytes: 1024 gives 1,073,741,824.
    d.target_bytes = size_mb << 20;
    const bool early = layout == Layout::early;

    /* Average stored size per record of each schema, from a sample. Files
     * carry more than their chunks: sector heads, and block ends that a
     * chunk did not fit (long values' 1000-byte pieces leave the most). */
    constexpr uint64_t kSample = 2000;
    uint64_t sample_bytes[kSchemaCount] = {};
    Row row;
    // Only customers are used in the early layout, so only schema 0 is sampled there; the other
    // sums stay 0 and are not read.
    const int schemas = early ? 1 : kSchemaCount;
    for (int s = 0; s < schemas; s++)
        for (uint64_t i = 0; i < kSample; i++) {
            make_schema_row(s, seed, i, !early, row);
            sample_bytes[s] += stored_estimate(row, early);
        }
    // The divisor leaves room for what the estimate omits: 3 percent in early files and 7.7
    // percent otherwise, so a 1024 MB target leaves about 996,974,767 bytes of estimated records.
    const double usable = double(d.target_bytes) / (early ? 1.03 : 1.077);

    if (layout == Layout::everyday) {
        // Fewer than one table is raised to one.
        if (tables < 1) tables = 1;
        // Everyday samples always allow world text and count 3 bytes per value, and the 0.95
        // divisor below puts the byte budget above the target itself.
        uint64_t sample[kEverydaySchemaCount] = {};
        for (int s = 0; s < kEverydaySchemaCount; s++)
            for (uint64_t i = 0; i < kSample; i++) {
                make_schema_row(kSchemaCount + s, seed, i, true, row);
                sample[s] += stored_estimate(row, false, 3);
            }
        /* what the estimate leaves out of a file of short values (record
         * directories, sector heads) is less than for the other layouts */
        const double everyday_usable = double(d.target_bytes) / 0.95;
        // Table t weighs t % 9 + 1 (37 % 9 is 1), so tables 0 to 8 weigh 1 to 9 and the cycle then
        // repeats, while its schema is t % 6; per_weight sums weight times average sample size
        // over all tables.
        double per_weight = 0; /* stored bytes of all tables per unit of records */
        for (int t = 0; t < tables; t++)
            per_weight += double(everyday_weight(t)) *
                          double(sample[t % kEverydaySchemaCount]) / kSample;
        uint64_t first[kEverydaySchemaCount] = {};
        for (int t = 0; t < tables; t++) {
            const int s = t % kEverydaySchemaCount;
            // Each table gets everyday_usable / per_weight times its weight, so sizes keep the
            // weight ratios and their estimates add up to the budget; truncation drops less than
            // one record per table.
            const uint64_t records = uint64_t(everyday_usable / per_weight * double(everyday_weight(t)));
            std::string name = kEverydayNames[s];
            // A schema's first table keeps the bare name and later ones get " 2", " 3" and so on:
            // with 24 tables, table 6 is "Contacts 2" and table 23 is "Visits 4".
            if (t >= kEverydaySchemaCount) name += " " + std::to_string(t / kEverydaySchemaCount + 1);
            /* the tables of a schema take consecutive runs of its records */
            d.tables.push_back({name, kSchemaCount + s, first[s], records});
            // Advancing first[s] gives each schema's tables consecutive, non-overlapping runs of
            // its records.
            first[s] += records;
        }
        return d;
    }

    if (early) {
        TableSpec t;
        t.name = "Customers";
        t.schema = 0;
        // One table holds the whole budget: usable bytes divided by the average sampled customer
        // size, sample_bytes[0] / 2000.
        t.records = uint64_t(usable * kSample / double(sample_bytes[0]));
        d.tables.push_back(t);
        return d;
    }

    // Summing weight times average size gives bytes per unit of weight; records[s] = usable /
    // weighted * weight keeps the counts in the 28:28:5:14:1:28 ratio with estimates adding up to
    // usable.
    double weighted = 0; /* stored bytes per unit of weight */
    for (int s = 0; s < kSchemaCount; s++)
        weighted += double(kSchemaWeights[s]) * double(sample_bytes[s]) / kSample;
    uint64_t records[kSchemaCount];
    for (int s = 0; s < kSchemaCount; s++)
        records[s] = uint64_t(usable / weighted * double(kSchemaWeights[s]));

    if (layout == Layout::gen12) {
        // One table per schema, each starting at record 0 and holding all of that schema's
        // records.
        for (int s = 0; s < kSchemaCount; s++) d.tables.push_back({kSchemaNames[s], s, 0, records[s]});
        return d;
    }

    /* wide: table t takes a slice of schema t % 6, the slices of a schema
     * in table order */
    if (tables < kSchemaCount) tables = kSchemaCount;
    for (int t = 0; t < tables; t++) {
        const int s = t % kSchemaCount;
        // Slices counts the tables below tables with t % 6 == s, the ceiling of (tables - s) / 6:
        // with 500 tables, schema 0 has 84 (t = 0, 6, ..., 498) and schema 5 has 83.
        const uint64_t slices = uint64_t((tables - s + kSchemaCount - 1) / kSchemaCount);
        const uint64_t slice = uint64_t(t / kSchemaCount);
        // Adjacent slices share the same integer formula, so slice k ends where k + 1 starts and
        // the last ends at records[s]; every record lands in one table, and sizes differ by at
        // most one.
        const uint64_t from = records[s] * slice / slices;
        const uint64_t to = records[s] * (slice + 1) / slices;
        char name[64];
        // Numbering counts per schema, t / 6 + 1, giving names such as "Orders 001"; table counts
        // are capped at 30000 on the command line.
        std::snprintf(name, sizeof name, "%s %03d", kSchemaNames[s], t / kSchemaCount + 1);
        d.tables.push_back({name, s, from, to - from});
    }
    return d;
}

void make_row(const Dataset &dataset, const TableSpec &table, uint64_t record, Row &row) {
    // Adding table.first turns the table's record index into the schema's, so a record's content
    // depends only on seed, schema and that index, not on the table holding it; world text is off
    // only in early.
    make_schema_row(table.schema, dataset.seed, table.first + record,
                    dataset.layout != Layout::early, row);
}

void print_totals(const Totals &t) {
    // The casts keep each value matching %llu whatever type uint64_t is on the platform.
    std::printf("tables=%llu rows=%llu values=%llu bytes=%llu\n",
                static_cast<unsigned long long>(t.tables), static_cast<unsigned long long>(t.rows),
                static_cast<unsigned long long>(t.values),
                static_cast<unsigned long long>(t.bytes));
}

const char *layout_name(Layout layout) {
    switch (layout) {
    case Layout::gen12: return "gen12";
    case Layout::wide: return "wide";
    case Layout::early: return "early";
    case Layout::everyday: return "everyday";
    }
    // Reached only for a value outside the four enumerators, since each case returns.
    return "?";
}

namespace {

// Writes to stderr and exits with status 1; being noreturn, it can end any branch of the parser.
[[noreturn]] void usage(const char *program) {
    std::fprintf(stderr,
                 "Usage: %s [--layout gen12|wide|early|everyday] [--size-mb N] [--seed N] [--tables N] "
                 "OUTPUT\n",
                 program);
    std::exit(1);
}

uint64_t number_argument(const char *program, const char *text) {
    char *end = nullptr;
    const unsigned long long n = std::strtoull(text, &end, 10);
    // An empty argument or any trailing character, as in "12MB", ends in usage; strtoull leaves
    // end at text when it reads no digits.
    if (end == text || *end != '\0') usage(program);
    return n;
}

} // namespace

Arguments parse_arguments(int argc, char **argv) {
    Layout layout = Layout::gen12;
    uint64_t size_mb = 0, seed = 1, tables = 0;
    std::string output;
    for (int i = 1; i < argc; i++) {
        const std::string_view a = argv[i];
        // An option given as the last argument has no value, falls through to the "--" test below
        // and ends in usage.
        const bool has_value = i + 1 < argc;
        if (a == "--layout" && has_value) {
            const std::string_view v = argv[++i];
            if (v == "gen12") layout = Layout::gen12;
            else if (v == "wide") layout = Layout::wide;
            else if (v == "early") layout = Layout::early;
            else if (v == "everyday") layout = Layout::everyday;
            else usage(argv[0]);
        } else if (a == "--size-mb" && has_value) {
            size_mb = number_argument(argv[0], argv[++i]);
        } else if (a == "--seed" && has_value) {
            seed = number_argument(argv[0], argv[++i]);
        } else if (a == "--tables" && has_value) {
            tables = number_argument(argv[0], argv[++i]);
        } else if (a.starts_with("--") || !output.empty()) {
            usage(argv[0]);
        } else {
            output = a;
        }
    }
    // Tables is checked against 30000 while still 64-bit, before the int cast below.
    if (output.empty() || tables > 30000) usage(argv[0]);
    // Zero stands for "not given" for both size and tables, so an explicit 0 also gets the
    // default.
    if (size_mb == 0) size_mb = layout == Layout::early ? 200 : 1024;
    if (tables == 0) tables = layout == Layout::everyday ? 24 : 500;
    // Tables reaches make_dataset for every layout, but only wide and everyday use it.
    return {make_dataset(layout, size_mb, seed, int(tables)), output};
}

} // namespace bench
