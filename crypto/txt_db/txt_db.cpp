// The text database.
#include <kovrel/bio.h>
#include <kovrel/buffer.h>
#include <kovrel/txt_db.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

namespace {

constexpr size_t kLineStep = 512;

// The row stack's adapters: its element functions go through the bridge.
int cmp_adapter(KOVREL_SK_COMPFUNC fn, const void *a, const void *b) { return kvrl::call_app(fn, a, b); }
void free_adapter(KOVREL_SK_FREEFUNC fn, void *e) { kvrl::call_app(fn, e); }
void *copy_adapter(KOVREL_SK_COPYFUNC fn, const void *e) { return kvrl::call_app(fn, e); }

KOVREL_STRING *row_at(const TEXT_DB *db, int i) { return static_cast<KOVREL_STRING *>(KOVREL_sk_get(db->data, i)); }

bool qualifies(const TEXT_DB *db, int field, KOVREL_STRING *row) {
    TEXT_DB_QUAL_FN q = db->qual[field];
    return q == nullptr || kvrl::call_app(q, row) != 0;
}

// A row read from a file is one block: the pointers, then the texts; its
// extra last pointer points just past the block.  Fields the application
// replaced point elsewhere and are freed on their own.
void free_row(const TEXT_DB *db, KOVREL_STRING *row) {
    const int n = db->num_fields;
    if (row[n] != nullptr) {
        const char *begin = reinterpret_cast<const char *>(row);
        const char *end = row[n];
        for (int i = 0; i < n; ++i) {
            const char *f = row[i];
            if (f != nullptr && (f < begin || f >= end)) {
                KVRL_FREE(row[i]);
            }
        }
    } else {
        for (int i = 0; i < n; ++i) {
            KVRL_FREE(row[i]);
        }
    }
    KVRL_FREE(row);
}

// Splits one line (without its line feed) into a new row block; null with
// db->error set when it has the wrong number of fields or no memory.
KOVREL_STRING *split_line(TEXT_DB *db, const char *line, size_t len) {
    const int n = db->num_fields;
    const size_t ptrs = (static_cast<size_t>(n) + 1) * sizeof(KOVREL_STRING);
    const size_t total = ptrs + len + 1;
    auto *row = static_cast<KOVREL_STRING *>(KVRL_MALLOC(total));
    if (row == nullptr) {
        db->error = DB_ERROR_MALLOC;
        return nullptr;
    }
    char *p = reinterpret_cast<char *>(row) + ptrs;
    int fields = 0;
    row[0] = p;
    size_t i = 0;
    for (; i < len; ++i) {
        const char c = line[i];
        if (c != '\t') {
            *p++ = c;
            continue;
        }
        if (i > 0 && line[i - 1] == '\\' && p > row[fields]) {
            p[-1] = '\t';  // an escaped tab belongs to the field
            continue;
        }
        *p++ = '\0';
        if (++fields == n) {
            ++i;
            break;
        }
        row[fields] = p;
    }
    bool ok;
    if (fields == n) {
        ok = i == len;  // one tab right before the line end is tolerated
    } else {
        *p = '\0';
        ok = fields + 1 == n;
    }
    if (!ok) {
        KVRL_FREE(row);
        db->error = DB_ERROR_WRONG_NUM_FIELDS;
        return nullptr;
    }
    row[n] = reinterpret_cast<char *>(row) + total;
    return row;
}

}  // namespace

extern "C" {

void TEXT_DB_release(TEXT_DB *db) {
    if (db == nullptr) {
        return;
    }
    if (db->index != nullptr) {
        for (int i = db->num_fields - 1; i >= 0; --i) {
            KOVREL_lhash_release(db->index[i]);
        }
        KVRL_FREE(db->index);
    }
    KVRL_FREE(db->qual);
    if (db->data != nullptr) {
        for (int i = KOVREL_sk_count(db->data) - 1; i >= 0; --i) {
            free_row(db, row_at(db, i));
        }
        KOVREL_sk_release(db->data);
    }
    KVRL_FREE(db);
}

TEXT_DB *TEXT_DB_load(BIO *in, int num) {
    if (in == nullptr) {
        // Read as an empty input, a missing BIO would give an empty database.
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    if (num < 1) {
        return nullptr;
    }
    BUF_MEM *buf = BUF_MEM_create();
    auto *db = static_cast<TEXT_DB *>(KVRL_ZALLOC(sizeof(TEXT_DB)));
    if (buf == nullptr || db == nullptr || BUF_MEM_grow(buf, kLineStep) == 0) {
        BUF_MEM_release(buf);
        KVRL_FREE(db);
        return nullptr;
    }
    db->num_fields = num;
    db->data = KOVREL_sk_create();
    db->index = static_cast<KOVREL_LHASH_TABLE **>(KVRL_ZALLOC_ARRAY(static_cast<size_t>(num), sizeof(*db->index)));
    db->qual = static_cast<TEXT_DB_QUAL_FN *>(KVRL_ZALLOC_ARRAY(static_cast<size_t>(num), sizeof(*db->qual)));
    if (db->data == nullptr || db->index == nullptr || db->qual == nullptr) {
        goto fail;
    }
    KOVREL_sk_set_cmp_thunk(db->data, cmp_adapter);
    KOVREL_sk_set_free_thunk(db->data, free_adapter);
    KOVREL_sk_set_copy_thunk(db->data, copy_adapter);
    {
        size_t offset = 0;
        bool comment = false;  // inside a comment line longer than the buffer
        for (;;) {
            buf->data[offset] = '\0';
            const size_t room = buf->length - offset;
            const int r = BIO_gets(in, buf->data + offset, room > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(room));
            const bool at_end = r <= 0;
            if (at_end && offset == 0) {
                break;
            }
            size_t len = offset + std::strlen(buf->data + offset);
            if (offset == 0 && (buf->data[0] == '#' || comment)) {
                comment = len == 0 || buf->data[len - 1] != '\n';
                if (at_end) {
                    break;
                }
                continue;
            }
            if (!at_end && (len == 0 || buf->data[len - 1] != '\n')) {
                // Longer than the buffer: make room and read on.
                if (BUF_MEM_grow_clean(buf, buf->length + kLineStep) == 0) {
                    db->error = DB_ERROR_MALLOC;
                    goto fail;
                }
                offset = len;
                continue;
            }
            // A last line without a line feed is a row like any other.
            if (len > 0 && buf->data[len - 1] == '\n') {
                buf->data[--len] = '\0';
            }
            offset = 0;
            KOVREL_STRING *row = split_line(db, buf->data, len);
            if (row == nullptr) {
                goto fail;
            }
            if (!KOVREL_sk_append(db->data, row)) {
                KVRL_FREE(row);
                db->error = DB_ERROR_MALLOC;
                goto fail;
            }
            if (at_end) {
                break;
            }
        }
    }
    BUF_MEM_release(buf);
    return db;
fail:
    BUF_MEM_release(buf);
    TEXT_DB_release(db);
    return nullptr;
}

long TEXT_DB_save(BIO *out, TEXT_DB *db) {
    if (out == nullptr || db == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    BUF_MEM *buf = BUF_MEM_create();
    if (buf == nullptr) {
        return -1;
    }
    long total = 0;
    const int n = db->num_fields;
    for (int r = 0; r < KOVREL_sk_count(db->data); ++r) {
        KOVREL_STRING *row = row_at(db, r);
        size_t need = static_cast<size_t>(n);
        for (int i = 0; i < n; ++i) {
            if (row[i] != nullptr) {
                need += 2 * std::strlen(row[i]);
            }
        }
        if (need > 0x7FFFFFFF || BUF_MEM_grow_clean(buf, need) == 0) {
            total = -1;
            break;
        }
        char *p = buf->data;
        for (int i = 0; i < n; ++i) {
            for (const char *f = row[i] != nullptr ? row[i] : ""; *f != '\0'; ++f) {
                if (*f == '\t') {
                    *p++ = '\\';
                }
                *p++ = *f;
            }
            *p++ = '\t';
        }
        p[-1] = '\n';
        const int len = static_cast<int>(p - buf->data);
        if (BIO_write(out, buf->data, len) != len) {
            total = -1;
            break;
        }
        total += len;
    }
    BUF_MEM_release(buf);
    return total;
}

int TEXT_DB_build_index(TEXT_DB *db, int field, TEXT_DB_QUAL_FN qual, KOVREL_LHASH_HASH_FN hash,
                        KOVREL_LHASH_COMP_FN cmp) {
    if (field < 0 || field >= db->num_fields) {
        db->error = DB_ERROR_INDEX_OUT_OF_RANGE;
        return 0;
    }
    KOVREL_LHASH_TABLE *idx = KOVREL_lhash_create(hash, cmp);
    if (idx == nullptr) {
        db->error = DB_ERROR_MALLOC;
        return 0;
    }
    const TEXT_DB_QUAL_FN old_qual = db->qual[field];
    db->qual[field] = qual;
    for (int i = 0; i < KOVREL_sk_count(db->data); ++i) {
        KOVREL_STRING *row = row_at(db, i);
        if (!qualifies(db, field, row)) {
            continue;
        }
        auto *earlier = static_cast<KOVREL_STRING *>(KOVREL_lhash_put(idx, row));
        if (earlier != nullptr) {
            db->error = DB_ERROR_INDEX_CLASH;
            db->arg1 = KOVREL_sk_search(db->data, earlier);
            db->arg2 = i;
            db->qual[field] = old_qual;
            KOVREL_lhash_release(idx);
            return 0;
        }
        if (KOVREL_lhash_find(idx, row) == nullptr) {
            db->error = DB_ERROR_MALLOC;
            db->qual[field] = old_qual;
            KOVREL_lhash_release(idx);
            return 0;
        }
    }
    KOVREL_lhash_release(db->index[field]);
    db->index[field] = idx;
    return 1;
}

KOVREL_STRING *TEXT_DB_lookup(TEXT_DB *db, int idx, KOVREL_STRING *value) {
    if (idx < 0 || idx >= db->num_fields) {
        db->error = DB_ERROR_INDEX_OUT_OF_RANGE;
        return nullptr;
    }
    KOVREL_LHASH_TABLE *t = db->index[idx];
    if (t == nullptr) {
        db->error = DB_ERROR_NO_INDEX;
        return nullptr;
    }
    db->error = DB_ERROR_OK;
    return static_cast<KOVREL_STRING *>(KOVREL_lhash_find(t, value));
}

int TEXT_DB_add_row(TEXT_DB *db, KOVREL_STRING *row) {
    const int n = db->num_fields;
    for (int i = 0; i < n; ++i) {
        if (db->index[i] != nullptr && qualifies(db, i, row)) {
            if (auto *stored = static_cast<KOVREL_STRING *>(KOVREL_lhash_find(db->index[i], row))) {
                db->error = DB_ERROR_INDEX_CLASH;
                db->arg1 = i;
                db->arg_row = stored;
                return 0;
            }
        }
    }
    int put = 0;  // indexes the row went into, counted from field 0
    for (; put < n; ++put) {
        if (db->index[put] != nullptr && qualifies(db, put, row)) {
            KOVREL_lhash_put(db->index[put], row);
            if (KOVREL_lhash_find(db->index[put], row) == nullptr) {
                db->error = DB_ERROR_MALLOC;
                break;
            }
        }
    }
    if (put == n && KOVREL_sk_append(db->data, row)) {
        return 1;
    }
    db->error = DB_ERROR_MALLOC;
    for (int i = 0; i < put; ++i) {
        if (db->index[i] != nullptr && qualifies(db, i, row)) {
            KOVREL_lhash_remove(db->index[i], row);
        }
    }
    return 0;
}

}  // extern "C"
