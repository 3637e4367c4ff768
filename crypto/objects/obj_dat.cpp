// The object-identifier database: the built-in table with its sorted
// indexes, the objects added at run time, and the conversions between
// NIDs, names, dotted text and object records.
#include "internal/objects.h"

#include <kovrel/bn.h>
#include <kovrel/crypto.h>
#include <kovrel/lhash.h>

#include "internal/core.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/opener_data.h"
#include "internal/strings.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

using kvrl::obj::kNumBuiltin;
using kvrl::obj::nid_objs;

// The keys under which an added object is found.
enum Key : int { kByContent = 0, kByShort = 1, kByLong = 2, kByNid = 3 };

struct Added {
    int type;
    ASN1_OBJECT *obj;
};

struct DbState {
    CRYPTO_ONCE_WORD once;
    int ready;  // the set-up's result
    CRYPTO_LOCK *lock;
    KOVREL_LHASH_TABLE *added;  // Added entries; owns their objects
    int next_nid;               // changed only by atomic additions
};

KVRL_OPENER_DATA kvrl::OpenerVar<DbState> g_db{DbState{CRYPTO_ONCE_INIT, 0, nullptr, nullptr, kNumBuiltin}};

ASN1_OBJECT *shared(const ASN1_OBJECT *o) { return const_cast<ASN1_OBJECT *>(o); }

uint32_t added_obj_hash(const void *item) {
    const auto *e = static_cast<const Added *>(item);
    const ASN1_OBJECT *o = e->obj;
    uint32_t h = 0;
    switch (e->type) {
    case kByContent:
        h = static_cast<uint32_t>(o->length) << 20;
        for (int i = 0; i < o->length; ++i) {
            h ^= static_cast<uint32_t>(o->data[i]) << ((i * 3) % 24);
        }
        break;
    case kByShort:
        h = KOVREL_lhash_str_hash(o->sn);
        break;
    case kByLong:
        h = KOVREL_lhash_str_hash(o->ln);
        break;
    case kByNid:
        h = static_cast<uint32_t>(o->nid);
        break;
    default:
        return 0;
    }
    return (h & 0x3FFFFFFF) | (static_cast<uint32_t>(e->type) << 30);
}

int name_cmp(const char *a, const char *b) {
    if (a == nullptr) {
        return -1;
    }
    if (b == nullptr) {
        return 1;
    }
    return std::strcmp(a, b);
}

int added_obj_cmp(const void *stored, const void *key) {
    const auto *a = static_cast<const Added *>(stored);
    const auto *b = static_cast<const Added *>(key);
    if (a->type != b->type) {
        return a->type - b->type;
    }
    switch (a->type) {
    case kByContent:
        return OBJ_cmp(a->obj, b->obj);
    case kByShort:
        return name_cmp(a->obj->sn, b->obj->sn);
    case kByLong:
        return name_cmp(a->obj->ln, b->obj->ln);
    case kByNid:
        return a->obj->nid - b->obj->nid;
    default:
        return 0;
    }
}

void obj_lock_initialise() {
    DbState &s = *g_db;
    s.lock = CRYPTO_lock_create();
    if (s.lock == nullptr) {
        s.ready = 0;
        return;
    }
    s.added = KOVREL_lhash_create(added_obj_hash, added_obj_cmp);
    if (s.added == nullptr) {
        CRYPTO_lock_destroy(s.lock);
        s.lock = nullptr;
        s.ready = 0;
        return;
    }
    s.ready = 1;
}

// Objects that the configuration's modules define must exist before a miss
// is answered, so every way into the added objects first asks for the
// configuration.  The initialisation marks its configuration stage while it
// runs: a module that creates objects (and so comes back here) does not
// start the load again.
void load_config() { (void)KOVREL_init_crypto(KOVREL_INITOPT_CONFIG, nullptr); }

// The added objects under the database's lock, taken for reading or for
// writing; unlocked on every exit.  ok() is false when the set-up or the
// lock failed (the reason is raised here).
class AddedTable {
  public:
    explicit AddedTable(bool write) noexcept : lock_(lock_of(), write) {
        if (!lock_.ok()) {
            KVRL_RAISE(ERR_LIB_OBJ, write ? ERR_R_UNABLE_TO_GET_WRITE_LOCK : ERR_R_UNABLE_TO_GET_READ_LOCK);
        }
    }

    bool ok() const noexcept { return lock_.ok(); }
    KOVREL_LHASH_TABLE *get() const noexcept { return g_db->added; }

    // The object of the entry of that kind that matches probe, or null.
    ASN1_OBJECT *find(Key type, const ASN1_OBJECT *probe) const noexcept {
        Added key{type, const_cast<ASN1_OBJECT *>(probe)};
        auto *e = static_cast<Added *>(KOVREL_lhash_find(get(), &key));
        return e != nullptr ? e->obj : nullptr;
    }

  private:
    static CRYPTO_LOCK *lock_of() noexcept {
        load_config();
        CRYPTO_once_run(&g_db->once, obj_lock_initialise);
        return g_db->ready ? g_db->lock : nullptr;
    }
    kvrl::obj::ScopedLock lock_;
};

int added_nid(Key type, const ASN1_OBJECT *probe) {
    AddedTable t(false);
    if (!t.ok()) {
        return NID_UNDEF;
    }
    const ASN1_OBJECT *o = t.find(type, probe);
    return o != nullptr ? o->nid : NID_UNDEF;
}

// The NID of a short or a long name: the built-in one, else an added one.
int name_to_nid(const char *s, Key type) {
    if (s == nullptr) {
        return NID_UNDEF;
    }
    const int nid = type == kByShort ? kvrl::obj::builtin_by_short_name(s) : kvrl::obj::builtin_by_long_name(s);
    if (nid != NID_UNDEF) {
        return nid;
    }
    ASN1_OBJECT probe{};
    (type == kByShort ? probe.sn : probe.ln) = s;
    return added_nid(type, &probe);
}

bool same_names(const char *a, const char *b) {
    return (a == nullptr || b == nullptr) ? a == b : std::strcmp(a, b) == 0;
}

// The entries of one object to be added, released unless inserted.
struct Entries {
    Added *e[4] = {};
    int n = 0;
    ~Entries() {
        for (Added *x : e) {
            KVRL_FREE(x);
        }
    }
    [[nodiscard]] bool add(int type, ASN1_OBJECT *o) {
        e[n] = static_cast<Added *>(KVRL_MALLOC(sizeof(Added)));
        if (e[n] == nullptr) {
            return false;
        }
        *e[n++] = Added{type, o};
        return true;
    }
};

// Adds a copy of o to the table.  With assign, o has no NID yet and the
// copy gets the next one; otherwise o carries a NID of its own, above the
// built-in ones, and nothing built in may share its content or names.
// The NID added, or 0.
int add_object(const ASN1_OBJECT *o, bool assign) {
    int nid = NID_UNDEF;
    if (assign) {
        if (o->nid != NID_UNDEF) {
            return 0;
        }
        nid = OBJ_new_nid(1);
        if (nid < kNumBuiltin) {
            return 0;  // the counter has run out
        }
    } else if (o->nid < kNumBuiltin || (o->length > 0 && kvrl::obj::builtin_by_content(o) != NID_UNDEF) ||
               (o->sn != nullptr && kvrl::obj::builtin_by_short_name(o->sn) != NID_UNDEF) ||
               (o->ln != nullptr && kvrl::obj::builtin_by_long_name(o->ln) != NID_UNDEF)) {
        return 0;
    }
    ASN1_OBJECT *copy = OBJ_dup(o);
    if (copy == nullptr) {
        return 0;
    }
    // The copy is the table's once it is in; until then it is ours.
    kvrl::Owned<ASN1_OBJECT, ASN1_OBJECT_free> owned(copy);
    if (assign) {
        copy->nid = nid;
    }
    Entries entries;
    if ((copy->length > 0 && o->data != nullptr && !entries.add(kByContent, copy)) ||
        (copy->sn != nullptr && !entries.add(kByShort, copy)) || (copy->ln != nullptr && !entries.add(kByLong, copy)) ||
        !entries.add(kByNid, copy)) {
        return 0;
    }
    AddedTable t(true);
    if (!t.ok()) {
        return 0;
    }
    // Under the write lock, so that two threads cannot both add the same
    // object: an object already there answers for itself when it is the
    // same in every part, else the addition fails.
    const Added *clash = nullptr;
    for (int i = 0; i < entries.n; ++i) {
        auto *found = static_cast<const Added *>(KOVREL_lhash_find(t.get(), entries.e[i]));
        if (found != nullptr) {
            clash = found;
        }
    }
    if (clash != nullptr) {
        const ASN1_OBJECT *x = clash->obj;
        const bool same =
            x->nid == o->nid && OBJ_cmp(x, copy) == 0 && same_names(x->sn, copy->sn) && same_names(x->ln, copy->ln);
        return same ? x->nid : 0;
    }
    for (int i = 0; i < entries.n; ++i) {
        (void)KOVREL_lhash_put(t.get(), entries.e[i]);
        if (KOVREL_lhash_error(t.get()) > 0) {
            for (int j = i - 1; j >= 0; --j) {
                (void)KOVREL_lhash_remove(t.get(), entries.e[j]);
            }
            KVRL_RAISE(ERR_LIB_OBJ, ERR_R_CRYPTO_LIB);
            return 0;
        }
    }
    for (Added *&e : entries.e) {
        e = nullptr;  // the table holds them now
    }
    copy->flags &= ~(ASN1_OBJECT_FLAG_DYNAMIC | ASN1_OBJECT_FLAG_DYNAMIC_STRINGS | ASN1_OBJECT_FLAG_DYNAMIC_DATA);
    (void)owned.release();
    return copy->nid;
}

// Text of a known object, bounded like the numeric text: the full length.
int copy_bounded(char *buf, int buf_len, const char *text) {
    const size_t n = std::strlen(text);
    if (buf != nullptr && buf_len > 0) {
        (void)KOVREL_str_copy_bounded(buf, text, static_cast<size_t>(buf_len));
    }
    return n > INT_MAX ? -1 : static_cast<int>(n);
}

// The numeric text, written piece by piece into a bounded buffer that
// always stays terminated; total() counts the whole text.
class TextOut {
  public:
    TextOut(char *buf, int size) noexcept : buf_(buf), room_(buf != nullptr && size > 0 ? size - 1 : 0) {}
    void put(const char *s, size_t n) noexcept {
        const size_t k = std::min(n, room_);
        if (k > 0) {
            std::memcpy(buf_ + used_, s, k);
            used_ += k;
            room_ -= k;
            buf_[used_] = '\0';
        }
        total_ += n;
    }
    size_t total() const noexcept { return total_; }

  private:
    char *buf_;
    size_t room_;
    size_t used_ = 0;
    size_t total_ = 0;
};

// Writes one arc after the first as ".<digits>"; false when a big arc
// cannot be converted.
[[nodiscard]] bool put_arc(TextOut &out, uint32_t word, const BIGNUM *big) {
    out.put(".", 1);
    if (big == nullptr) {
        char digits[16];
        const int n = std::snprintf(digits, sizeof digits, "%lu", static_cast<unsigned long>(word));
        out.put(digits, static_cast<size_t>(n));
        return true;
    }
    char *dec = BN_bn2dec(big);
    if (dec == nullptr) {
        return false;
    }
    out.put(dec, std::strlen(dec));
    KOVREL_free(dec);
    return true;
}

// Content octets to dotted text; -1 for malformed content.
int content_to_dotted(char *buf, int buf_len, const unsigned char *p, int len) {
    if (len > 586) {
        return -1;  // longer identifiers are not printed (each arc costs a big division)
    }
    if (len > 0 && (p[len - 1] & 0x80) != 0) {
        return -1;
    }
    TextOut out(buf, buf_len);
    kvrl::Owned<BIGNUM, BN_free> big;
    bool first = true;
    int i = 0;
    while (i < len) {
        uint32_t word = 0;
        bool use_big = false;
        for (;;) {
            const unsigned char c = p[i++];
            if (use_big) {
                if (!BN_lshift(big.get(), big.get(), 7) || !BN_add_word(big.get(), c & 0x7Fu)) {
                    return -1;
                }
            } else {
                word = (word << 7) | (c & 0x7Fu);
            }
            if ((c & 0x80) == 0) {
                break;
            }
            if (!use_big && word > 0x1FFFFFF) {
                // The next group would not fit a word: go on in a big number.
                if (big == nullptr) {
                    big.reset(BN_new());
                }
                if (big == nullptr || !BN_set_word(big.get(), word)) {
                    return -1;
                }
                use_big = true;
            }
        }
        if (first) {
            // The first subidentifier holds the first two arcs.
            uint32_t a1 = 2;
            if (use_big) {
                if (!BN_sub_word(big.get(), 80)) {
                    return -1;
                }
            } else if (word < 80) {
                a1 = word / 40;
                word %= 40;
            } else {
                word -= 80;
            }
            const char d = static_cast<char>('0' + a1);
            out.put(&d, 1);
            first = false;
        }
        if (!put_arc(out, word, use_big ? big.get() : nullptr)) {
            return -1;
        }
    }
    return out.total() > INT_MAX ? -1 : static_cast<int>(out.total());
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Ends the word that stops at p and gives the start of the next one
// (after white space), or null at the end of the line.
char *end_word(char *p) {
    if (*p == '\0') {
        return nullptr;
    }
    *p++ = '\0';
    while (is_space(*p)) {
        ++p;
    }
    return *p != '\0' ? p : nullptr;
}

// Frees an added object once: through its NID entry, the one every added
// object has.  The other entries only go.
void release_entry(void *item) {
    auto *e = static_cast<Added *>(item);
    if (e->type == kByNid) {
        e->obj->flags |= ASN1_OBJECT_FLAG_DYNAMIC | ASN1_OBJECT_FLAG_DYNAMIC_STRINGS | ASN1_OBJECT_FLAG_DYNAMIC_DATA;
        ASN1_OBJECT_free(e->obj);
    }
    KVRL_FREE(e);
}

}  // namespace

namespace kvrl::obj {

int content_order(const ASN1_OBJECT *a, const ASN1_OBJECT *b) noexcept {
    if (a->length != b->length || a->length == 0) {
        return a->length - b->length;
    }
    return std::memcmp(a->data, b->data, static_cast<size_t>(a->length));
}

namespace {
// The orders of the three built-in indexes.
int obj_cmp(const ASN1_OBJECT *a, const ASN1_OBJECT *b) noexcept { return content_order(a, b); }
int sn_cmp(const char *name, const ASN1_OBJECT *row) noexcept { return std::strcmp(name, row->sn); }
int ln_cmp(const char *name, const ASN1_OBJECT *row) noexcept { return std::strcmp(name, row->ln); }
}  // namespace

int builtin_by_content(const ASN1_OBJECT *a) noexcept {
    if (a->length <= 0 || a->data == nullptr) {
        return NID_UNDEF;
    }
    const std::span<const int> index = obj_objs;
    const auto it = std::lower_bound(index.begin(), index.end(), a,
                                     [](int row, const ASN1_OBJECT *k) { return obj_cmp(&nid_objs[row], k) < 0; });
    return it != index.end() && obj_cmp(&nid_objs[*it], a) == 0 ? nid_objs[*it].nid : NID_UNDEF;
}

namespace {
int by_name(std::span<const int> index, int (*cmp)(const char *, const ASN1_OBJECT *), const char *name) {
    const auto it = std::lower_bound(index.begin(), index.end(), name,
                                     [cmp](int row, const char *k) { return cmp(k, &nid_objs[row]) > 0; });
    return it != index.end() && cmp(name, &nid_objs[*it]) == 0 ? nid_objs[*it].nid : NID_UNDEF;
}
}  // namespace

int builtin_by_short_name(const char *sn) noexcept { return by_name(sn_objs, sn_cmp, sn); }
int builtin_by_long_name(const char *ln) noexcept { return by_name(ln_objs, ln_cmp, ln); }

}  // namespace kvrl::obj

void kvrl_obj_cleanup_int(void) {
    DbState &s = *g_db;
    if (s.added != nullptr) {
        KOVREL_lhash_set_down_load(s.added, 0);
        KOVREL_lhash_for_each(s.added, release_entry);
        KOVREL_lhash_release(s.added);
        s.added = nullptr;
    }
    CRYPTO_lock_destroy(s.lock);
    s.lock = nullptr;
}

int kvrl_obj_obj2nid(const ASN1_OBJECT *a) {
    if (a == nullptr) {
        return NID_UNDEF;
    }
    if (a->nid != NID_UNDEF) {
        return a->nid;
    }
    if (a->length == 0) {
        return NID_UNDEF;
    }
    const int nid = kvrl::obj::builtin_by_content(a);
    return nid != NID_UNDEF ? nid : added_nid(kByContent, a);
}

extern "C" {

ASN1_OBJECT *OBJ_nid2obj(int n) {
    if (n >= 0 && n < kNumBuiltin && (n == NID_UNDEF || nid_objs[n].nid != NID_UNDEF)) {
        return shared(&nid_objs[n]);
    }
    AddedTable t(false);
    if (!t.ok()) {
        return nullptr;
    }
    ASN1_OBJECT probe{};
    probe.nid = n;
    ASN1_OBJECT *o = t.find(kByNid, &probe);
    if (o == nullptr) {
        KVRL_RAISE(ERR_LIB_OBJ, OBJ_R_UNKNOWN_NID);
    }
    return o;
}

const char *OBJ_nid2sn(int n) {
    const ASN1_OBJECT *o = OBJ_nid2obj(n);
    return o != nullptr ? o->sn : nullptr;
}

const char *OBJ_nid2ln(int n) {
    const ASN1_OBJECT *o = OBJ_nid2obj(n);
    return o != nullptr ? o->ln : nullptr;
}

int OBJ_obj2nid(const ASN1_OBJECT *a) { return kvrl_obj_obj2nid(a); }

int OBJ_sn2nid(const char *s) { return name_to_nid(s, kByShort); }

int OBJ_ln2nid(const char *s) { return name_to_nid(s, kByLong); }

ASN1_OBJECT *OBJ_txt2obj(const char *s, int no_name) {
    if (s == nullptr) {
        KVRL_RAISE(ERR_LIB_OBJ, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    if (!no_name) {
        int nid = OBJ_sn2nid(s);
        if (nid == NID_UNDEF) {
            nid = OBJ_ln2nid(s);
        }
        if (nid != NID_UNDEF) {
            return OBJ_nid2obj(nid);
        }
        if (!is_digit(s[0])) {
            KVRL_RAISE(ERR_LIB_OBJ, OBJ_R_UNKNOWN_OBJECT_NAME);
            return nullptr;
        }
    }
    const int clen = a2d_ASN1_OBJECT(nullptr, 0, s, -1);
    if (clen <= 0) {
        return nullptr;
    }
    const int total = ASN1_object_size(0, clen, V_ASN1_OBJECT);
    if (total < 0) {
        return nullptr;
    }
    kvrl::OwnedBlock<unsigned char> der(static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(total))));
    if (der == nullptr) {
        return nullptr;
    }
    unsigned char *p = der.get();
    ASN1_put_object(&p, 0, clen, V_ASN1_OBJECT, V_ASN1_UNIVERSAL);
    if (a2d_ASN1_OBJECT(p, clen, s, -1) != clen) {
        return nullptr;
    }
    const unsigned char *cp = der.get();
    return d2i_ASN1_OBJECT(nullptr, &cp, total);
}

int OBJ_txt2nid(const char *s) {
    ASN1_OBJECT *o = OBJ_txt2obj(s, 0);
    const int nid = kvrl_obj_obj2nid(o);
    ASN1_OBJECT_free(o);
    return nid;
}

int OBJ_obj2txt(char *buf, int buf_len, const ASN1_OBJECT *a, int no_name) {
    if (buf != nullptr && buf_len > 0) {
        buf[0] = '\0';
    }
    if (a == nullptr || a->data == nullptr) {
        return 0;
    }
    if (!no_name) {
        const int nid = kvrl_obj_obj2nid(a);
        if (nid != NID_UNDEF) {
            const ASN1_OBJECT *known = OBJ_nid2obj(nid);
            const char *name = known == nullptr ? nullptr : known->ln != nullptr ? known->ln : known->sn;
            if (name != nullptr) {
                return copy_bounded(buf, buf_len, name);
            }
        }
    }
    return content_to_dotted(buf, buf_len, a->data, a->length);
}

int OBJ_new_nid(int num) { return std::atomic_ref<int>(g_db->next_nid).fetch_add(num); }

int OBJ_add_object(const ASN1_OBJECT *obj) { return obj == nullptr ? 0 : add_object(obj, false); }

int OBJ_create(const char *oid, const char *sn, const char *ln) {
    if (oid == nullptr && sn == nullptr && ln == nullptr) {
        KVRL_RAISE(ERR_LIB_OBJ, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    if ((sn != nullptr && OBJ_sn2nid(sn) != NID_UNDEF) || (ln != nullptr && OBJ_ln2nid(ln) != NID_UNDEF)) {
        KVRL_RAISE(ERR_LIB_OBJ, OBJ_R_OID_EXISTS);
        return 0;
    }
    ASN1_OBJECT *tmp = nullptr;
    if (oid != nullptr) {
        tmp = OBJ_txt2obj(oid, 1);
        if (tmp == nullptr) {
            return 0;
        }
        if (kvrl_obj_obj2nid(tmp) != NID_UNDEF) {
            KVRL_RAISE(ERR_LIB_OBJ, OBJ_R_OID_EXISTS);
            ASN1_OBJECT_free(tmp);
            return 0;
        }
    } else {
        tmp = kvrl::asn1::ASN1_OBJECT_new();
        if (tmp == nullptr) {
            KVRL_RAISE(ERR_LIB_OBJ, ERR_R_ASN1_LIB);
            return 0;
        }
    }
    // The names are lent to the record for the copy that add_object makes.
    tmp->sn = sn;
    tmp->ln = ln;
    tmp->nid = NID_UNDEF;
    const int nid = add_object(tmp, true);
    tmp->sn = tmp->ln = nullptr;
    ASN1_OBJECT_free(tmp);
    return nid;
}

int OBJ_create_objects(BIO *in) {
    int count = 0;
    for (;;) {
        char buf[512];
        const int n = BIO_gets(in, buf, sizeof buf);
        if (n <= 0) {
            return count;
        }
        buf[n - 1] = '\0';  // the line end (or the last character read)
        if (!is_alnum(buf[0])) {
            return count;
        }
        char *oid = buf;
        char *s = buf;
        while (is_digit(*s) || *s == '.') {
            ++s;
        }
        char *sn = end_word(s);
        char *ln = nullptr;
        if (sn != nullptr) {
            char *l = sn;
            while (*l != '\0' && !is_space(*l)) {
                ++l;
            }
            ln = end_word(l);  // the rest of the line, inner and trailing spaces included
        }
        if (*oid == '\0' || OBJ_create(oid, sn, ln) == 0) {
            return count;
        }
        ++count;
    }
}

ASN1_OBJECT *OBJ_dup(const ASN1_OBJECT *o) {
    if (o == nullptr) {
        return nullptr;
    }
    if (!(o->flags & ASN1_OBJECT_FLAG_DYNAMIC)) {
        return shared(o);  // built-in and added records are shared, never copied
    }
    ASN1_OBJECT *r = kvrl::asn1::ASN1_OBJECT_new();
    if (r == nullptr) {
        KVRL_RAISE(ERR_LIB_OBJ, ERR_R_ASN1_LIB);
        return nullptr;
    }
    // All three ownership bits, so that a partial copy is freed completely.
    r->flags = o->flags | ASN1_OBJECT_FLAG_DYNAMIC | ASN1_OBJECT_FLAG_DYNAMIC_STRINGS | ASN1_OBJECT_FLAG_DYNAMIC_DATA;
    kvrl::Owned<ASN1_OBJECT, ASN1_OBJECT_free> owned(r);
    if (o->length > 0 && o->data != nullptr) {
        r->data = static_cast<unsigned char *>(KVRL_MEMDUP(o->data, static_cast<size_t>(o->length)));
        if (r->data == nullptr) {
            return nullptr;
        }
        r->length = o->length;
    }
    r->nid = o->nid;
    if (o->ln != nullptr && (r->ln = KVRL_STRDUP(o->ln)) == nullptr) {
        return nullptr;
    }
    if (o->sn != nullptr && (r->sn = KVRL_STRDUP(o->sn)) == nullptr) {
        return nullptr;
    }
    return owned.release();
}

int OBJ_cmp(const ASN1_OBJECT *a, const ASN1_OBJECT *b) {
    if (a == nullptr || b == nullptr) {
        return a == b ? 0 : (a == nullptr ? -1 : 1);
    }
    return kvrl::obj::content_order(a, b);
}

int OBJ_length(const ASN1_OBJECT *obj) { return obj != nullptr ? obj->length : 0; }

const unsigned char *OBJ_get0_data(const ASN1_OBJECT *obj) { return obj != nullptr ? obj->data : nullptr; }

const void *OBJ_bsearch(const void *key, const void *base, int num, int size, OBJ_bsearch_cmp_fn cmp) {
    return kvrl_binary_search(key, base, num, size, cmp, nullptr, 0);
}

const void *OBJ_bsearch_ex(const void *key, const void *base, int num, int size, OBJ_bsearch_cmp_fn cmp, int flags) {
    return kvrl_binary_search(key, base, num, size, cmp, nullptr, flags);
}

}  // extern "C"
