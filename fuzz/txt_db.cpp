// Text databases: whatever loads saves and loads again to the same rows.
#include "fuzz/fuzz.h"

#include <kovrel/bio.h>
#include <kovrel/stack.h>
#include <kovrel/txt_db.h>

#include <string>

namespace {

// Flattens the rows into one string for comparison: each field ends in 0x1f and each row in 0x1e,
// so a row of "a" and "" gives a, 0x1f, 0x1f, 0x1e. A null field reads as an empty one, so the two
// compare equal.
std::string rows_of(TEXT_DB *db, int fields) {
    std::string out;
    KOVREL_SK *rows = db->data;
    for (int i = 0; i < KOVREL_sk_count(rows); ++i) {
        auto **row = static_cast<char **>(KOVREL_sk_get(rows, i));
        for (int f = 0; f < fields; ++f) {
            out += row[f] != nullptr ? row[f] : "";
            out += '\x1f';
        }
        out += '\x1e';
    }
    return out;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.empty()) {
        return;
    }
    // The first byte picks 1 to 6 columns, so 13 gives 1 + 13 % 6 = 2; the bytes after it are the
    // database text.
    int fields = 1 + data[0] % 6;
    BIO *in = BIO_new_mem_buf(data.data() + 1, static_cast<int>(data.size() - 1));
    FUZZ_CHECK(in != nullptr);
    TEXT_DB *db = TEXT_DB_load(in, fields);
    BIO_free(in);
    if (db == nullptr) {
        return;
    }
    BIO *out = BIO_new(BIO_s_mem());
    FUZZ_CHECK(out != nullptr);
    if (TEXT_DB_save(out, db) >= 0) {
        TEXT_DB *again = TEXT_DB_load(out, fields);
        FUZZ_CHECK(again != nullptr);
        FUZZ_CHECK(rows_of(db, fields) == rows_of(again, fields));
        TEXT_DB_release(again);
    }
    BIO_free(out);
    TEXT_DB_release(db);
}
