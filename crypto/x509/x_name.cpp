// Distinguished names: the extern item that flattens SEQUENCE OF SET OF
// AttributeTypeAndValue into one entry list and back, keeping the received
// DER and a canonical form for comparison and hashing; the entry
// operations (add with RDN placement, delete with renumbering, search,
// text), the one-line text, the printers, comparison and the name hashes.
#include "internal/x509_name.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/buffer.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>

#include "internal/asn1_item.h"
#include "internal/asn1_text.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/stack.h"
#include "internal/strings.h"

#include <climits>
#include <cstddef>
#include <cstring>

namespace {

namespace tpl = kvrl::asn1::tpl;

// A name longer than this is refused (cut there) on decoding.
constexpr long kMaxNameLength = 0x100000;
// A value, and the one-line text, longer than this is "name too long".
constexpr long kMaxOnelineLength = 0x100000;
// The string types whose values compare as case- and space-folded UTF-8:
// UTF8String, PrintableString, T61String, IA5String, VisibleString,
// UniversalString and BMPString.
constexpr unsigned long kCanonTextTypes = 0x2956;
static_assert(kCanonTextTypes == (B_ASN1_UTF8STRING | B_ASN1_PRINTABLESTRING | B_ASN1_T61STRING | B_ASN1_IA5STRING |
                                  B_ASN1_VISIBLESTRING | B_ASN1_UNIVERSALSTRING | B_ASN1_BMPSTRING));

// AttributeTypeAndValue; the value is any of the printable string types.
constexpr ASN1_TEMPLATE kEntryFields[] = {
    KVRL_ASN1_FIELD(X509_NAME_ENTRY, object, ASN1_OBJECT),
    KVRL_ASN1_FIELD(X509_NAME_ENTRY, value, ASN1_PRINTABLE),
};
// The entry's set number is not among these fields, so it is neither encoded nor decoded here;
// whoever places an entry in a name has to assign it, as x509_name_ex_d2i and X509_NAME_add_entry
// do.
constexpr ASN1_ITEM kEntry = tpl::sequence(kEntryFields, sizeof(X509_NAME_ENTRY), "X509_NAME_ENTRY");

// RelativeDistinguishedName ::= SET OF AttributeTypeAndValue
constexpr ASN1_TEMPLATE kRdnTt = tpl::set_of(tpl::field(0, "RDNS", X509_NAME_ENTRY_it));
constexpr ASN1_ITEM kRdn = tpl::template_item(kRdnTt, "X509_NAME_ENTRIES");

// Name ::= SEQUENCE OF RelativeDistinguishedName, as lists of lists: the
// form the name's own decoder and encoder go through.
constexpr ASN1_TEMPLATE kInternalTt = tpl::seq_of(tpl::field(0, "Name", X509_NAME_ENTRIES_it));
constexpr ASN1_ITEM kInternal = tpl::template_item(kInternalTt, "X509_NAME_INTERNAL");

X509_NAME *as_name(ASN1_VALUE *v) { return reinterpret_cast<X509_NAME *>(v); }
X509_NAME_ENTRY *entry_at(const KOVREL_SK *sk, int i) { return static_cast<X509_NAME_ENTRY *>(KOVREL_sk_get(sk, i)); }

void free_entry(void *e) { X509_NAME_ENTRY_free(static_cast<X509_NAME_ENTRY *>(e)); }
// A list of RDN lists whose entries belong to it.
void free_rdn_owning(void *rdn) { KOVREL_sk_release_all(static_cast<KOVREL_SK *>(rdn), free_entry); }
// A list of RDN lists that borrows its entries.
void free_rdn_borrowing(void *rdn) { KOVREL_sk_release(static_cast<KOVREL_SK *>(rdn)); }

// Holds the list of RDN lists that stands between a name's flat entry list and its nested DER
// form, and releases it on every return path. The owning flag must match where the entries came
// from: decoded entries and canonical copies belong to the lists, while entries borrowed from a
// name must outlive them, or the name would be left with freed entries.
struct RdnLists {
    KOVREL_SK *sk = nullptr;
    bool owning = false;
    RdnLists() = default;
    RdnLists(const RdnLists &) = delete;
    RdnLists &operator=(const RdnLists &) = delete;
    ~RdnLists() { KOVREL_sk_release_all(sk, owning ? free_rdn_owning : free_rdn_borrowing); }
};

bool is_white(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// The canonical copy of one value into out (a new, empty string): text
// types as UTF-8 with the outer white space removed, inner runs made one
// space and ASCII capitals lowered; every other type unchanged.
bool canon_value(ASN1_STRING *out, const ASN1_STRING *in) {
    // Types outside the mask are compared on their type and bytes as they stand, so case and
    // spacing count for them.
    if ((ASN1_tag2bit(in->type) & kCanonTextTypes) == 0) {
        return ASN1_STRING_copy(out, in) != 0;
    }
    unsigned char *u8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&u8, in);
    if (len < 0) {
        return false;
    }
    // Both ends are trimmed before the copy, so the loop below meets white space just between
    // words. The test end > i stops the second scan on a value that is all white space, which then
    // becomes an empty string.
    int i = 0;
    int end = len;
    while (i < end && is_white(u8[i])) {
        ++i;
    }
    while (end > i && is_white(u8[end - 1])) {
        --end;
    }
    // The result is written over the converted buffer. This works because a run of white space
    // shrinks to one byte and other characters keep their size, so o cannot pass i. For example, "
    // Foo   Bar " becomes "foo bar", with o ending at 7.
    int o = 0;
    while (i < end) {
        if (is_white(u8[i])) {
            u8[o++] = ' ';
            while (i < end && is_white(u8[i])) {
                ++i;
            }
            continue;
        }
        // Bytes of 0x80 and above, which form the multi-byte UTF-8 characters, pass through
        // unchanged, so case folding covers ASCII letters alone.
        unsigned char c = u8[i++];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<unsigned char>(c + ('a' - 'A'));
        }
        u8[o++] = c;
    }
    out->type = V_ASN1_UTF8STRING;
    // The string takes over u8 here, with o as its length, so the buffer is not freed in this
    // function.
    ASN1_STRING_set0(out, u8, o);
    return true;
}

// Groups the name's entries into RDN lists, a new list wherever the set
// number changes: borrowed entries, or canonical copies.
bool regroup(const X509_NAME *a, RdnLists &lists, bool canonical) {
    // The flag is set before anything is appended, so that an early return already releases copies
    // and borrowed entries in the right way.
    lists.owning = canonical;
    const int lib = canonical ? ERR_LIB_X509 : ERR_LIB_ASN1;
    if ((lists.sk = kvrl::sk_create_typed()) == nullptr) {
        KVRL_RAISE(lib, ERR_R_CRYPTO_LIB);
        return false;
    }
    KOVREL_SK *rdn = nullptr;
    // Grouping looks at neighbours alone: entries of one RDN have to stand together with the same
    // set number. Sets 0, 0, 1 give two lists, of two entries and one. The adding and deleting
    // functions keep the numbers in this shape.
    int prev_set = -1;
    for (int i = 0; i < KOVREL_sk_count(a->entries); ++i) {
        X509_NAME_ENTRY *e = entry_at(a->entries, i);
        if (rdn == nullptr || e->set != prev_set) {
            kvrl::Owned<KOVREL_SK, KOVREL_sk_release> fresh(kvrl::sk_create_typed());
            // The new list is appended while fresh still owns it, so a failed append frees it;
            // once the append has succeeded, the outer list owns it and rdn is a borrowed pointer
            // for the entries that follow.
            if (fresh == nullptr || KOVREL_sk_append(lists.sk, fresh.get()) == 0) {
                KVRL_RAISE(lib, ERR_R_CRYPTO_LIB);
                return false;
            }
            rdn = fresh.release();
            prev_set = e->set;
        }
        if (!canonical) {
            if (KOVREL_sk_append(rdn, e) == 0) {
                KVRL_RAISE(lib, ERR_R_CRYPTO_LIB);
                return false;
            }
            continue;
        }
        // Canonical entries are copies, because folding the value in place would alter the name
        // itself. The entry stays with tmp until the append succeeds, so each error return frees
        // it.
        kvrl::Owned<X509_NAME_ENTRY, X509_NAME_ENTRY_free> tmp(X509_NAME_ENTRY_new());
        if (tmp == nullptr) {
            KVRL_RAISE(ERR_LIB_X509, ERR_R_ASN1_LIB);
            return false;
        }
        // The object that came with the new entry is released before its pointer is overwritten by
        // the copy.
        ASN1_OBJECT_free(tmp->object);
        if ((tmp->object = OBJ_dup(e->object)) == nullptr) {
            KVRL_RAISE(ERR_LIB_X509, ERR_R_OBJ_LIB);
            return false;
        }
        if (!canon_value(tmp->value, e->value)) {
            return false;
        }
        if (KOVREL_sk_append(rdn, tmp.get()) == 0) {
            KVRL_RAISE(ERR_LIB_X509, ERR_R_CRYPTO_LIB);
            return false;
        }
        (void)tmp.release();
    }
    return true;
}

// Rebuilds the canonical encoding: the RDN SETs of the canonical entries,
// concatenated without the outer SEQUENCE header.
bool x509_name_canon(X509_NAME *a) {
    // The old form is dropped first, so a failure leaves no stale bytes behind. An empty name ends
    // here with a null pointer and length 0, which is a valid result and not an error.
    KVRL_FREE(a->canon_bytes);
    a->canon_bytes = nullptr;
    a->canon_length = 0;
    if (KOVREL_sk_count(a->entries) == 0) {
        return true;
    }
    RdnLists lists;
    if (!regroup(a, lists, true)) {
        return false;
    }
    // The first pass measures. The sum is kept in a wider type and checked against INT_MAX because
    // canon_length is 32 bits wide.
    long long total = 0;
    const int n = KOVREL_sk_count(lists.sk);
    for (int i = 0; i < n; ++i) {
        const int len = ASN1_item_i2d(static_cast<const ASN1_VALUE *>(KOVREL_sk_get(lists.sk, i)), nullptr, &kRdn);
        if (len < 0 || total + len > INT_MAX) {
            return false;
        }
        total += len;
    }
    kvrl::OwnedBlock<unsigned char> buf(static_cast<unsigned char *>(KVRL_MALLOC(total > 0 ? total : 1)));
    if (buf == nullptr) {
        return false;
    }
    // The second pass writes each SET at p, which the encoder moves forward, so the SETs lie back
    // to back. The total is checked afterwards, and the name takes the buffer only when both
    // passes agree.
    unsigned char *p = buf.get();
    for (int i = 0; i < n; ++i) {
        if (ASN1_item_i2d(static_cast<const ASN1_VALUE *>(KOVREL_sk_get(lists.sk, i)), &p, &kRdn) < 0) {
            return false;
        }
    }
    if (p - buf.get() != total) {
        return false;
    }
    a->canon_bytes = buf.release();
    a->canon_length = static_cast<int32_t>(total);
    return true;
}

}  // namespace

extern "C" {

// A new name is empty but has both its entry list and its DER buffer, which the other functions
// use without a null check. It starts as modified, so that the first encoding builds the DER even
// if no entry is added.
int x509_name_ex_new(ASN1_VALUE **pval, const ASN1_ITEM *) {
    auto *a = static_cast<X509_NAME *>(KVRL_ZALLOC(sizeof(X509_NAME)));
    if (a == nullptr) {
        return 0;
    }
    if ((a->entries = kvrl::sk_create_typed()) == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_CRYPTO_LIB);
        KVRL_FREE(a);
        return 0;
    }
    if ((a->der_bytes = BUF_MEM_create()) == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_BUF_LIB);
        KOVREL_sk_release(a->entries);
        KVRL_FREE(a);
        return 0;
    }
    a->modified = 1;
    *pval = reinterpret_cast<ASN1_VALUE *>(a);
    return 1;
}

// The name owns its entries, the DER buffer and the canonical bytes, so pointers got from
// X509_NAME_get_entry or X509_NAME_get0_der end with it.
void x509_name_ex_free(ASN1_VALUE **pval, const ASN1_ITEM *) {
    if (pval == nullptr || *pval == nullptr) {
        return;
    }
    X509_NAME *a = as_name(*pval);
    BUF_MEM_release(a->der_bytes);
    KOVREL_sk_release_all(a->entries, free_entry);
    KVRL_FREE(a->canon_bytes);
    KVRL_FREE(a);
    *pval = nullptr;
}

// Decodes into lists of lists, then moves the entries into a fresh name. The input pointer and
// *pval are set to their new values at the very end, after the canonical form has been built as
// well.
int x509_name_ex_d2i(ASN1_VALUE **pval, const unsigned char **in, long len, const ASN1_ITEM *, int tag, int aclass,
                     int opt, ASN1_TLC *ctx) {
    if (len > kMaxNameLength) {
        len = kMaxNameLength;
    }
    const unsigned char *p = *in;
    RdnLists lists;
    lists.owning = true;
    ASN1_VALUE *internal = nullptr;
    const int ret = ASN1_item_ex_d2i(&internal, &p, len, &kInternal, tag, aclass, opt, ctx);
    // A result of 0 or less is passed on as it is, with *in and *pval untouched.
    if (ret <= 0) {
        return ret;
    }
    lists.sk = reinterpret_cast<KOVREL_SK *>(internal);
    // The previous name is freed once the new input has been decoded. A failure after this point
    // therefore leaves *pval null rather than holding the old name.
    x509_name_ex_free(pval, nullptr);
    ASN1_VALUE *made = nullptr;
    if (x509_name_ex_new(&made, nullptr) == 0) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_NESTED_ASN1_ERROR);
        return 0;
    }
    X509_NAME *a = as_name(made);
    const auto consumed = static_cast<size_t>(p - *in);
    // BUF_MEM_grow returns the new length, so 0 is a failure except when 0 bytes were asked for.
    // The received bytes are kept exactly as they came, and later encodings return them until the
    // name is modified.
    bool ok = BUF_MEM_grow(a->der_bytes, consumed) != 0 || consumed == 0;
    if (ok) {
        std::memcpy(a->der_bytes->data, *in, consumed);
    }
    for (int i = 0; ok && i < KOVREL_sk_count(lists.sk); ++i) {
        auto *rdn = static_cast<KOVREL_SK *>(KOVREL_sk_get(lists.sk, i));
        for (int j = 0; ok && j < KOVREL_sk_count(rdn); ++j) {
            X509_NAME_ENTRY *e = entry_at(rdn, j);
            // The position of the RDN becomes the set number of its entries: an RDN of two
            // attributes followed by one of a single attribute gives sets 0, 0, 1.
            e->set = i;
            // Ownership moves one entry at a time. After the append, the slot in the RDN list is
            // cleared, because lists still frees what it holds on return and would otherwise free
            // an entry that the name now owns.
            if (KOVREL_sk_append(a->entries, e) == 0) {
                ok = false;
                break;
            }
            (void)KOVREL_sk_set(rdn, j, nullptr);
        }
    }
    if (!ok || !x509_name_canon(a)) {
        x509_name_ex_free(&made, nullptr);
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_NESTED_ASN1_ERROR);
        return 0;
    }
    // The cached DER and canonical form now agree with the entries, so the name need not be
    // encoded again.
    a->modified = 0;
    *pval = made;
    *in = p;
    return ret;
}

// Re-encodes a modified name into der_bytes and its canonical form (the
// tag and class are ignored); the length, or -1 with modified left set so
// that the next encoding tries again.
int x509_name_encode(const ASN1_VALUE **pval, unsigned char **out, const ASN1_ITEM *, int, int) {
    // The cached forms are rebuilt in place: encoding a name is how they
    // come up to date (see the header's note on sharing names).
    X509_NAME *a = as_name(const_cast<ASN1_VALUE *>(*pval));
    // An unmodified name skips all of this and returns its cached bytes, which keeps a decoded
    // name byte for byte as received. Any change to the entries must therefore set modified, or
    // the old encoding would go on being returned.
    if (a->modified != 0) {
        RdnLists lists;
        if (!regroup(a, lists, false)) {
            return -1;
        }
        const ASN1_VALUE *internal = reinterpret_cast<const ASN1_VALUE *>(lists.sk);
        // The usual two passes: one for the length, one to write. Tag -1 means that no tag
        // replaces the SEQUENCE's own.
        const int len = ASN1_item_ex_i2d(&internal, nullptr, &kInternal, -1, 0);
        if (len < 0) {
            return -1;
        }
        if (BUF_MEM_grow(a->der_bytes, static_cast<size_t>(len)) == 0 && len != 0) {
            KVRL_RAISE(ERR_LIB_ASN1, ERR_R_BUF_LIB);
            return -1;
        }
        auto *p = reinterpret_cast<unsigned char *>(a->der_bytes->data);
        unsigned char *const start = p;
        // Both the returned length and the end pointer must match the first pass; otherwise the
        // buffer's contents are not accepted and modified stays set.
        if (ASN1_item_ex_i2d(&internal, &p, &kInternal, -1, 0) != len || p != start + len) {
            return -1;
        }
        // The canonical form is rebuilt together with the DER, so a successful i2d_X509_NAME is
        // enough for the comparison and hash functions to read canon_bytes.
        if (!x509_name_canon(a)) {
            return -1;
        }
        a->modified = 0;
    }
    const auto len = static_cast<int>(a->der_bytes->length);
    // With a null out the caller learns the length alone; otherwise *out must have room for that
    // many bytes and is moved past them.
    if (out != nullptr) {
        std::memcpy(*out, a->der_bytes->data, static_cast<size_t>(len));
        *out += len;
    }
    return len;
}

// Without a print context the flags are 0, which selects the layout of X509_NAME_print.
int x509_name_ex_print(BIO *out, const ASN1_VALUE **pval, int indent, const char *, const ASN1_PCTX *pctx) {
    const unsigned long flags = pctx != nullptr ? ASN1_PCTX_get_nm_flags(pctx) : 0;
    return X509_NAME_print_ex(out, reinterpret_cast<const X509_NAME *>(*pval), indent, flags) <= 0 ? 0 : 2;
}

}  // extern "C"

namespace {

// Ties the generic ASN.1 code to the functions above, so that creating, freeing, decoding,
// encoding and printing an X509_NAME, also as a field of a larger structure, go through them
// instead of a template.
constexpr ASN1_EXTERN_FUNCS kNameFuncs = {nullptr,          x509_name_ex_new, x509_name_ex_free,  nullptr,
                                          x509_name_ex_d2i, x509_name_encode, x509_name_ex_print, nullptr,
                                          nullptr};
constexpr ASN1_ITEM kName = {ASN1_ITYPE_EXTERN, V_ASN1_SEQUENCE, nullptr, 0, &kNameFuncs, 0, "X509_NAME"};

// An object with an empty encoding counts as unknown too, since it could not serve as an attribute
// type.
const ASN1_OBJECT *object_of_nid(int nid) {
    const ASN1_OBJECT *obj = OBJ_nid2obj(nid);
    return obj != nullptr && OBJ_length(obj) != 0 ? obj : nullptr;
}

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(X509_NAME_ENTRY, kEntry)
KVRL_ASN1_FUNCTIONS(X509_NAME_ENTRY, X509_NAME_ENTRY)
KVRL_ASN1_HANDED_ITEM_EXPORT(X509_NAME_ENTRIES, kRdn)
KVRL_ASN1_HANDED_ITEM_EXPORT(X509_NAME, kName, kNameFuncs)
KVRL_ASN1_FUNCTIONS(X509_NAME, X509_NAME)

extern "C" {

// The copy is made by encoding and decoding, so a modified name is brought up to date on the way.
X509_NAME *X509_NAME_dup(const X509_NAME *a) { return static_cast<X509_NAME *>(ASN1_item_dup(X509_NAME_it(), a)); }

// This digests the DER encoding, so two names that X509_NAME_compare finds equal can still have
// different digests, for example when they differ in letter case.
int X509_NAME_digest(const X509_NAME *data, const EVP_MD *type, unsigned char *md, unsigned int *len) {
    return ASN1_item_digest(X509_NAME_it(), type, const_cast<X509_NAME *>(data), md, len);
}

X509_NAME_ENTRY *X509_NAME_ENTRY_dup(const X509_NAME_ENTRY *a) {
    return static_cast<X509_NAME_ENTRY *>(ASN1_item_dup(X509_NAME_ENTRY_it(), a));
}

// Encoding first brings der_bytes up to date. The returned pointer is borrowed from the name and
// holds until the name is freed or re-encoded after a change.
int X509_NAME_get0_der(const X509_NAME *nm, const unsigned char **pder, size_t *pderlen) {
    if (nm == nullptr || i2d_X509_NAME(nm, nullptr) <= 0) {
        return 0;
    }
    if (pder != nullptr) {
        *pder = reinterpret_cast<const unsigned char *>(nm->der_bytes->data);
    }
    if (pderlen != nullptr) {
        *pderlen = nm->der_bytes->length;
    }
    return 1;
}

// The copy is made before the old name is freed, so a failure leaves *xn as it was. When both are
// the same name there is nothing to copy; two null pointers count as failure.
int X509_NAME_set_dup(X509_NAME **xn, const X509_NAME *name) {
    if (xn == nullptr) {
        return 0;
    }
    if (*xn == name) {
        return name != nullptr ? 1 : 0;
    }
    X509_NAME *copy = X509_NAME_dup(name);
    if (copy == nullptr) {
        return 0;
    }
    X509_NAME_free(*xn);
    *xn = copy;
    return 1;
}

int X509_NAME_entry_count(const X509_NAME *name) { return name == nullptr ? 0 : KOVREL_sk_count(name->entries); }

// The entry still belongs to the name. Changing it directly does not set modified, so the cached
// encodings would not follow.
X509_NAME_ENTRY *X509_NAME_get_entry(const X509_NAME *name, int loc) {
    if (name == nullptr || loc < 0 || loc >= KOVREL_sk_count(name->entries)) {
        return nullptr;
    }
    return entry_at(name->entries, loc);
}

// The search begins after lastpos: pass -1 to start, then the last result to find the next match.
// With matches at 0 and 2, the calls return 0, 2 and then -1.
int X509_NAME_get_index_by_OBJ(const X509_NAME *name, const ASN1_OBJECT *obj, int lastpos) {
    if (name == nullptr) {
        return -1;
    }
    const int n = KOVREL_sk_count(name->entries);
    for (int i = lastpos < 0 ? 0 : lastpos + 1; i < n; ++i) {
        if (OBJ_cmp(entry_at(name->entries, i)->object, obj) == 0) {
            return i;
        }
    }
    return -1;
}

// An unknown nid gives -2, which tells it apart from -1, an attribute that the name does not have.
int X509_NAME_get_index_by_NID(const X509_NAME *name, int nid, int lastpos) {
    const ASN1_OBJECT *obj = object_of_nid(nid);
    return obj == nullptr ? -2 : X509_NAME_get_index_by_OBJ(name, obj, lastpos);
}

// Looks at the first matching entry alone and copies its bytes as stored, without converting the
// string type. A null buf asks for the full length, which does not count the terminator.
int X509_NAME_get_text_by_OBJ(const X509_NAME *name, const ASN1_OBJECT *obj, char *buf, int len) {
    const int i = X509_NAME_get_index_by_OBJ(name, obj, -1);
    if (i < 0) {
        return -1;
    }
    const ASN1_STRING *data = entry_at(name->entries, i)->value;
    if (buf == nullptr) {
        return data->length;
    }
    if (len <= 0) {
        return 0;
    }
    // One byte is kept for the terminator, so a 10-byte value with len 5 copies 4 bytes and
    // returns 4. The result is the number copied, so a shortened value is not reported as such.
    const int n = data->length < len - 1 ? data->length : len - 1;
    if (n > 0) {
        std::memcpy(buf, data->data, static_cast<size_t>(n));
    }
    buf[n] = '\0';
    return n;
}

int X509_NAME_get_text_by_NID(const X509_NAME *name, int nid, char *buf, int len) {
    const ASN1_OBJECT *obj = object_of_nid(nid);
    return obj == nullptr ? -1 : X509_NAME_get_text_by_OBJ(name, obj, buf, len);
}

// Inserts a copy of ne, which stays with the caller; a loc that is negative or past the end means
// append. A set of 0 asks for a new RDN, and -1 joins the RDN of the entry before loc. Other
// values join the RDN of the entry now at loc, or start a new one at the end.
int X509_NAME_add_entry(X509_NAME *name, const X509_NAME_ENTRY *ne, int loc, int set) {
    if (name == nullptr || ne == nullptr) {
        return 0;
    }
    KOVREL_SK *sk = name->entries;
    const int n = KOVREL_sk_count(sk);
    if (loc < 0 || loc > n) {
        loc = n;
    }
    name->modified = 1;
    bool new_rdn = set == 0;
    if (set == -1) {
        // There is no earlier entry to join at the front, so this case becomes a new RDN with
        // number 0.
        if (loc == 0) {
            set = 0;
            new_rdn = true;
        } else {
            set = entry_at(sk, loc - 1)->set;
        }
    } else if (loc < n) {
        set = entry_at(sk, loc)->set;
    } else {
        set = n > 0 ? entry_at(sk, n - 1)->set + 1 : 0;
    }
    kvrl::Owned<X509_NAME_ENTRY, X509_NAME_ENTRY_free> copy(X509_NAME_ENTRY_dup(ne));
    if (copy == nullptr) {
        return 0;
    }
    // The duplicate does not carry a set number, so it is assigned here, before the entry becomes
    // part of the list.
    copy->set = set;
    if (KOVREL_sk_insert(sk, copy.get(), loc) == 0) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_CRYPTO_LIB);
        return 0;
    }
    (void)copy.release();
    // The new RDN took the number of the entry that stood at loc, so everything after it moves up
    // by one. With sets 0, 0, 1, a new RDN at 2 gets set 1 and the old last entry becomes 2,
    // giving 0, 0, 1, 2.
    if (new_rdn) {
        for (int i = loc + 1; i < n + 1; ++i) {
            entry_at(sk, i)->set += 1;
        }
    }
    return 1;
}

// The removed entry passes to the caller, who must free it.
X509_NAME_ENTRY *X509_NAME_delete_entry(X509_NAME *name, int loc) {
    if (name == nullptr || loc < 0 || loc >= KOVREL_sk_count(name->entries)) {
        return nullptr;
    }
    KOVREL_SK *sk = name->entries;
    auto *ret = static_cast<X509_NAME_ENTRY *>(KOVREL_sk_remove_at(sk, loc));
    const int n = KOVREL_sk_count(sk);
    name->modified = 1;
    // The last entry was removed, so no later numbers need closing up.
    if (loc == n) {
        return ret;
    }
    // At the front there is no earlier entry, so the number just below the removed one stands in
    // for it. Removing the middle of 0, 1, 2 gives 0 + 1 < 2, and the 2 becomes 1. Removing the
    // middle of 0, 1, 1 leaves 0, 1, with no gap to close.
    const int set_prev = loc != 0 ? entry_at(sk, loc - 1)->set : ret->set - 1;
    const int set_next = entry_at(sk, loc)->set;
    // The removed entry was alone in its RDN: the later RDNs move down.
    if (set_prev + 1 < set_next) {
        for (int i = loc; i < n; ++i) {
            entry_at(sk, i)->set -= 1;
        }
    }
    return ret;
}

int X509_NAME_ENTRY_set_object(X509_NAME_ENTRY *ne, const ASN1_OBJECT *obj) {
    if (ne == nullptr || obj == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    ASN1_OBJECT_free(ne->object);
    ne->object = OBJ_dup(obj);
    return ne->object != nullptr ? 1 : 0;
}

// A length of -1 means that bytes is a terminated string. A null bytes is accepted with length 0
// alone.
int X509_NAME_ENTRY_set_data(X509_NAME_ENTRY *ne, int type, const unsigned char *bytes, int len) {
    if (ne == nullptr || (bytes == nullptr && len != 0)) {
        return 0;
    }
    // The test type > 0 comes first because the special values -1 and -2 are negative and have the
    // flag bit set as well. This path chooses the string type by the entry's attribute, so the
    // object must be set before the data.
    if (type > 0 && (type & MBSTRING_FLAG) != 0) {
        return ASN1_STRING_set_by_NID(&ne->value, bytes, len, type, OBJ_obj2nid(ne->object)) != nullptr ? 1 : 0;
    }
    if (len < -1) {
        return 0;
    }
    if (len == -1) {
        if (ASN1_STRING_set1_text(ne->value, reinterpret_cast<const char *>(bytes)) == 0) {
            return 0;
        }
    } else if (ASN1_STRING_set1_data(ne->value, bytes, len) == 0) {
        return 0;
    }
    // Type -2 picks a string type from the bytes themselves, -1 leaves the value's present type,
    // and any other number is stored as the type without checking the bytes against it.
    if (type == -2) {
        ne->value->type = ASN1_PRINTABLE_type(bytes, len);
    } else if (type != -1) {
        ne->value->type = type;
    }
    return 1;
}

// Fills the caller's entry when *ne holds one, otherwise makes a new one. The object goes in
// before the data, since X509_NAME_ENTRY_set_data may look at it. If the second step fails, an
// entry supplied by the caller already has the new object.
X509_NAME_ENTRY *X509_NAME_ENTRY_create_by_OBJ(X509_NAME_ENTRY **ne, const ASN1_OBJECT *obj, int type,
                                               const unsigned char *bytes, int len) {
    X509_NAME_ENTRY *ret = ne != nullptr ? *ne : nullptr;
    kvrl::Owned<X509_NAME_ENTRY, X509_NAME_ENTRY_free> made;
    if (ret == nullptr) {
        made.reset(X509_NAME_ENTRY_new());
        if (made == nullptr) {
            return nullptr;
        }
        ret = made.get();
    }
    if (X509_NAME_ENTRY_set_object(ret, obj) == 0 || X509_NAME_ENTRY_set_data(ret, type, bytes, len) == 0) {
        return nullptr;  // a new entry goes; the caller's stays
    }
    // A new entry is handed over once it is complete. When ne is given, *ne and the return value
    // are the same entry, to be freed once.
    if (made != nullptr) {
        (void)made.release();
        if (ne != nullptr) {
            *ne = ret;
        }
    }
    return ret;
}

X509_NAME_ENTRY *X509_NAME_ENTRY_create_by_NID(X509_NAME_ENTRY **ne, int nid, int type, const unsigned char *bytes,
                                               int len) {
    const ASN1_OBJECT *obj = object_of_nid(nid);
    if (obj == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, X509_R_UNKNOWN_NID);
        return nullptr;
    }
    return X509_NAME_ENTRY_create_by_OBJ(ne, obj, type, bytes, len);
}

// The field may be a short name, a long name or a dotted number. The object made from it is
// temporary, because the entry keeps its own copy.
X509_NAME_ENTRY *X509_NAME_ENTRY_create_by_txt(X509_NAME_ENTRY **ne, const char *field, int type,
                                               const unsigned char *bytes, int len) {
    kvrl::Owned<ASN1_OBJECT, ASN1_OBJECT_free> obj(field != nullptr ? OBJ_txt2obj(field, 0) : nullptr);
    if (obj == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_X509, X509_R_INVALID_FIELD_NAME, "name=%s", field != nullptr ? field : "");
        return nullptr;
    }
    return X509_NAME_ENTRY_create_by_OBJ(ne, obj.get(), type, bytes, len);
}

// The entry built here is a temporary, since X509_NAME_add_entry stores a copy; the other two
// variants work the same way.
int X509_NAME_add_entry_by_OBJ(X509_NAME *name, const ASN1_OBJECT *obj, int type, const unsigned char *bytes, int len,
                               int loc, int set) {
    kvrl::Owned<X509_NAME_ENTRY, X509_NAME_ENTRY_free> ne(
        X509_NAME_ENTRY_create_by_OBJ(nullptr, obj, type, bytes, len));
    return ne != nullptr ? X509_NAME_add_entry(name, ne.get(), loc, set) : 0;
}

int X509_NAME_add_entry_by_NID(X509_NAME *name, int nid, int type, const unsigned char *bytes, int len, int loc,
                               int set) {
    kvrl::Owned<X509_NAME_ENTRY, X509_NAME_ENTRY_free> ne(
        X509_NAME_ENTRY_create_by_NID(nullptr, nid, type, bytes, len));
    return ne != nullptr ? X509_NAME_add_entry(name, ne.get(), loc, set) : 0;
}

int X509_NAME_add_entry_by_txt(X509_NAME *name, const char *field, int type, const unsigned char *bytes, int len,
                               int loc, int set) {
    kvrl::Owned<X509_NAME_ENTRY, X509_NAME_ENTRY_free> ne(
        X509_NAME_ENTRY_create_by_txt(nullptr, field, type, bytes, len));
    return ne != nullptr ? X509_NAME_add_entry(name, ne.get(), loc, set) : 0;
}

ASN1_OBJECT *X509_NAME_ENTRY_get0_object(const X509_NAME_ENTRY *ne) { return ne == nullptr ? nullptr : ne->object; }

ASN1_STRING *X509_NAME_ENTRY_get0_value(const X509_NAME_ENTRY *ne) { return ne == nullptr ? nullptr : ne->value; }

// Unlike the two getters above, this one needs a non-null entry.
int X509_NAME_ENTRY_get_set_number(const X509_NAME_ENTRY *ne) { return ne->set; }

// ---- Comparison and hashes ----------------------------------------------------

int X509_NAME_compare(const X509_NAME *a, const X509_NAME *b) {
    // A null name sorts before any other, and two nulls are equal.
    if (b == nullptr) {
        return a != nullptr ? 1 : 0;
    }
    if (a == nullptr) {
        return -1;
    }
    // Brings both canonical forms up to date before they are read. An empty name has no canonical
    // bytes, so it takes this path each time, which is harmless. The result -2 is an error, not an
    // order.
    for (const X509_NAME *n : {a, b}) {
        if ((n->canon_bytes == nullptr || n->modified != 0) && i2d_X509_NAME(n, nullptr) < 0) {
            return -2;
        }
    }
    // Lengths are compared before bytes, so the order is consistent but not alphabetical: a
    // shorter canonical form comes first whatever its letters.
    if (a->canon_length != b->canon_length) {
        return a->canon_length < b->canon_length ? -1 : 1;
    }
    if (a->canon_length == 0) {
        return 0;
    }
    if (a->canon_bytes == nullptr || b->canon_bytes == nullptr) {
        return -2;
    }
    const int c = std::memcmp(a->canon_bytes, b->canon_bytes, static_cast<size_t>(a->canon_length));
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Hashes the canonical form, so names that compare equal get the same value. A result of 0 may be
// a real hash or a failure, and ok is what tells them apart.
unsigned long X509_NAME_hash_ex(const X509_NAME *x, KVRL_LIB_CTX *libctx, const char *propq, int *ok) {
    EVP_MD *sha1 = EVP_MD_fetch(libctx, "SHA1", propq);
    const bool encoded = x != nullptr && i2d_X509_NAME(x, nullptr) >= 0;
    if (ok != nullptr) {
        *ok = 0;
    }
    unsigned long ret = 0;
    unsigned char md[EVP_MAX_MD_SIZE];
    if (encoded && sha1 != nullptr &&
        EVP_Digest(x->canon_bytes, static_cast<size_t>(x->canon_length), md, nullptr, sha1, nullptr) != 0) {
        // The first four digest bytes are read with the lowest first: 01 02 03 04 gives
        // 0x04030201.
        ret = static_cast<unsigned long>(md[0]) | static_cast<unsigned long>(md[1]) << 8 |
              static_cast<unsigned long>(md[2]) << 16 | static_cast<unsigned long>(md[3]) << 24;
        if (ok != nullptr) {
            *ok = 1;
        }
    }
    EVP_MD_free(sha1);
    return ret;
}

// Hashes the DER with MD5 instead of the canonical form, so differences in case or spacing change
// the result. The query "-fips" lifts a default demand for fips implementations. Failure gives 0,
// with nothing to tell it from a hash.
unsigned long X509_NAME_hash_old(const X509_NAME *x) {
    EVP_MD *md5 = EVP_MD_fetch(nullptr, "MD5", "-fips");
    unsigned long ret = 0;
    unsigned char md[EVP_MAX_MD_SIZE];
    if (md5 != nullptr && x != nullptr && i2d_X509_NAME(x, nullptr) >= 0 &&
        EVP_Digest(x->der_bytes->data, x->der_bytes->length, md, nullptr, md5, nullptr) != 0) {
        ret = static_cast<unsigned long>(md[0]) | static_cast<unsigned long>(md[1]) << 8 |
              static_cast<unsigned long>(md[2]) << 16 | static_cast<unsigned long>(md[3]) << 24;
    }
    EVP_MD_free(md5);
    return ret;
}

// ---- Text ---------------------------------------------------------------------

char *X509_NAME_oneline(const X509_NAME *a, char *buf, int len) {
    // A non-null b means that the text grows in a block of its own, which the caller then receives
    // and must free; a null b means that it goes into the caller's buffer of len bytes.
    kvrl::Owned<BUF_MEM, BUF_MEM_release> b;
    if (buf == nullptr) {
        b.reset(BUF_MEM_create());
        if (b == nullptr || BUF_MEM_grow(b.get(), 200) == 0) {
            KVRL_RAISE(ERR_LIB_X509, ERR_R_BUF_LIB);
            return nullptr;
        }
        b->data[0] = '\0';
        len = 200;
    } else if (len <= 0) {
        return nullptr;
    }
    // Clearing the record's data pointer keeps the release of b from freeing the text that is
    // being returned.
    auto hand_over = [&]() -> char * {
        if (b == nullptr) {
            return buf;
        }
        char *p = b->data;
        b->data = nullptr;  // the block goes to the caller, the record is freed
        b->capacity = 0;
        b->length = 0;
        return p;
    };
    if (a == nullptr) {
        char *out = b != nullptr ? b->data : buf;
        std::strncpy(out, "NO X509_NAME", static_cast<size_t>(len));
        out[len - 1] = '\0';
        return hand_over();
    }
    if (b == nullptr) {
        buf[0] = '\0';
    }
    --len;  // room for the terminator
    long total = 0;
    for (int i = 0; i < KOVREL_sk_count(a->entries); ++i) {
        const X509_NAME_ENTRY *ne = entry_at(a->entries, i);
        char tmp[80];
        const int nid = OBJ_obj2nid(ne->object);
        const char *type = nid != NID_UNDEF ? OBJ_nid2sn(nid) : nullptr;
        // Types without a short name are shown through i2t_ASN1_OBJECT, cut to fit tmp when too
        // long.
        if (type == nullptr) {
            i2t_ASN1_OBJECT(tmp, sizeof tmp, ne->object);
            type = tmp;
        }
        const long type_len = static_cast<long>(std::strlen(type));
        const ASN1_STRING *v = ne->value;
        if (v->length > kMaxOnelineLength) {
            KVRL_RAISE(ERR_LIB_X509, X509_R_NAME_TOO_LONG);
            return nullptr;
        }
        // A GeneralString of 4-byte characters that hold ASCII shows only
        // the low byte of each.
        bool wide = false;
        if (v->type == V_ASN1_GENERALSTRING && v->length % 4 == 0 && v->length > 0) {
            wide = true;
            // Any non-zero byte outside the last place of a group of four rules this out. The
            // bytes 00 00 00 41 show as "A", while 00 00 01 41 are shown byte by byte.
            for (int j = 0; j < v->length; ++j) {
                if (v->data[j] != 0 && j % 4 != 3) {
                    wide = false;
                    break;
                }
            }
        }
        auto shown = [&](int j) { return !wide || j % 4 == 3; };
        // Measures the text before writing it: 4 for a hex escape, 2 for an escaped slash or plus,
        // 1 for the rest. These costs must match what the writing loop below produces, since the
        // space is reserved from them.
        long cost = 0;
        for (int j = 0; j < v->length; ++j) {
            if (!shown(j)) {
                continue;
            }
            const unsigned char c = v->data[j];
            cost += c < 0x20 || c > 0x7E ? 4 : (c == '/' || c == '+') ? 2 : 1;
        }
        // The two ones are the separator and the equals sign. With type CN, the value ab takes 1 +
        // 2 + 1 + 2 = 6, and a/b takes 8 because of the escape.
        const long entry_len = 1 + type_len + 1 + cost;
        total += entry_len;
        if (total > kMaxOnelineLength) {
            KVRL_RAISE(ERR_LIB_X509, X509_R_NAME_TOO_LONG);
            return nullptr;
        }
        char *p;
        if (b != nullptr) {
            if (BUF_MEM_grow(b.get(), static_cast<size_t>(total + 1)) == 0) {
                KVRL_RAISE(ERR_LIB_X509, ERR_R_BUF_LIB);
                return nullptr;
            }
            p = b->data;
        } else {
            // Text that does not fit is cut at a whole entry, without an error. With a buffer of
            // 10, 9 are usable: "/C=US" takes 5, a following "/CN=ab" would make 11, so the result
            // is "/C=US".
            if (total > len) {
                break;
            }
            p = buf;
        }
        // Starts where the previous entry ended, over its terminator. The position is worked out
        // from the total because growing may have moved the block.
        p += total - entry_len;
        *p++ = i > 0 && ne->set == entry_at(a->entries, i - 1)->set ? '+' : '/';
        std::memcpy(p, type, static_cast<size_t>(type_len));
        p += type_len;
        *p++ = '=';
        for (int j = 0; j < v->length; ++j) {
            if (!shown(j)) {
                continue;
            }
            const unsigned char c = v->data[j];
            if (c < 0x20 || c > 0x7E) {
                *p++ = '\\';
                *p++ = 'x';
                p += kvrl_byte_to_hex(p, c);
            } else {
                if (c == '/' || c == '+') {
                    *p++ = '\\';
                }
                *p++ = static_cast<char>(c);
            }
        }
        *p = '\0';
    }
    return hand_over();
}

// Prints the one-line text with its leading slash dropped and a comma and space between parts; the
// indent is not used. An empty name prints nothing and counts as success.
int X509_NAME_print(BIO *bp, const X509_NAME *name, int) {
    char *s = X509_NAME_oneline(name, nullptr, 0);
    if (s == nullptr) {
        return 0;
    }
    kvrl::OwnedBlock<char> text(s);
    if (*s == '\0') {
        return 1;
    }
    auto is_upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    const char *c = s + 1;
    for (const char *p = c;; ++p) {
        // A slash separates when one or two capitals and an equals sign follow it, so
        // "/C=US/CN=ab" prints as "C=US, CN=ab". Other slashes, such as the one before a longer
        // type name, are printed as they are. The tests stop at the terminator, so they do not
        // read past the text.
        const bool sep =
            *p == '/' && ((is_upper(p[1]) && p[2] == '=') || (is_upper(p[1]) && is_upper(p[2]) && p[3] == '='));
        if (!sep && *p != '\0') {
            continue;
        }
        const int n = static_cast<int>(p - c);
        if (BIO_write(bp, c, n) != n) {
            KVRL_RAISE(ERR_LIB_X509, ERR_R_BUF_LIB);
            return 0;
        }
        if (*p == '\0') {
            break;
        }
        if (BIO_write(bp, ", ", 2) != 2) {
            KVRL_RAISE(ERR_LIB_X509, ERR_R_BUF_LIB);
            return 0;
        }
        c = p + 1;
    }
    return 1;
}

// Flags of 0 select the plain layout. Otherwise the entries are laid out for the shared name
// printer, and a null name or a failed allocation gives -1.
int X509_NAME_print_ex(BIO *out, const X509_NAME *nm, int indent, unsigned long flags) {
    if (flags == 0) {
        return X509_NAME_print(out, nm, indent);
    }
    if (nm == nullptr) {
        return -1;
    }
    const int n = KOVREL_sk_count(nm->entries);
    // Room for at least one element is requested, so that an empty name does not ask for a block
    // of size 0, for which a null result need not mean failure.
    kvrl::OwnedBlock<kvrl::asn1::NameEntry> entries(
        static_cast<kvrl::asn1::NameEntry *>(KVRL_MALLOC_ARRAY(n > 0 ? n : 1, sizeof(kvrl::asn1::NameEntry))));
    if (entries == nullptr) {
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        const X509_NAME_ENTRY *e = entry_at(nm->entries, i);
        // Object and value are borrowed from the name, so the array is freed without touching
        // them. The set number goes along so that the printer can tell which entries share an RDN.
        entries.get()[i] = kvrl::asn1::NameEntry{e->object, e->value, e->set};
    }
    return kvrl::asn1::name_entries_print(out, {entries.get(), static_cast<size_t>(n)}, indent, flags);
}

}  // extern "C"
