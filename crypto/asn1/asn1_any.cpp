// ANY values (ASN1_TYPE) with the accessors of the OCTET STRING forms that
// cipher parameters take, and the AlgorithmIdentifier with the small shared
// records built on it.
#include "internal/asn1_item.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>

#include "internal/asn1.h"
#include "internal/asn1_evp.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

namespace {

namespace tpl = kvrl::asn1::tpl;

// The parameter is optional, so a null pointer leaves it out of the encoding altogether. That
// differs from a parameter of type NULL, which is present and takes two bytes (05 00);
// X509_ALGOR_set0 and X509_ALGOR_cmp both keep the two cases apart.
constexpr ASN1_TEMPLATE kAlgorFields[] = {
    KVRL_ASN1_FIELD(X509_ALGOR, algorithm, ASN1_OBJECT),
    tpl::optional(KVRL_ASN1_FIELD(X509_ALGOR, parameter, ASN1_ANY)),
};
constexpr ASN1_ITEM kAlgor = tpl::sequence(kAlgorFields, sizeof(X509_ALGOR), "X509_ALGOR");

// The list has no struct around it: the item wraps a single SEQUENCE OF template, so its value is
// the stack itself and the field offset is 0.
constexpr ASN1_TEMPLATE kAlgorsTt = tpl::seq_of(tpl::field(0, "algorithms", X509_ALGOR_it));
constexpr ASN1_ITEM kAlgors = tpl::template_item(kAlgorsTt, "X509_ALGORS");

constexpr ASN1_TEMPLATE kSigFields[] = {
    KVRL_ASN1_FIELD(X509_SIG, algor, X509_ALGOR),
    KVRL_ASN1_FIELD(X509_SIG, digest, ASN1_OCTET_STRING),
};
constexpr ASN1_ITEM kSig = tpl::sequence(kSigFields, sizeof(X509_SIG), "X509_SIG");

constexpr ASN1_TEMPLATE kValFields[] = {
    KVRL_ASN1_FIELD(X509_VAL, notBefore, ASN1_TIME),
    KVRL_ASN1_FIELD(X509_VAL, notAfter, ASN1_TIME),
};
constexpr ASN1_ITEM kVal = tpl::sequence(kValFields, sizeof(X509_VAL), "X509_VAL");

// The value of an ANY of a type that holds no pointer.
bool holds_pointer(int type) { return type != V_ASN1_BOOLEAN && type != V_ASN1_NULL; }

// An INTEGER and an OCTET STRING in a SEQUENCE, in either order (RC2 and
// RC5 CBC parameters put the number first).
struct IntOct {
    // Held in the struct itself and not behind a pointer, which is why both templates mark it as
    // embedded. As a plain field these bytes would be read as an address.
    int32_t num;
    // After decoding, this string belongs to the record and is freed with it; for encoding,
    // set_int_oct points it at a string on its own stack.
    ASN1_OCTET_STRING *oct;
};
constexpr ASN1_TEMPLATE kIntOctFields[] = {
    tpl::embed(KVRL_ASN1_FIELD(IntOct, num, INT32)),
    KVRL_ASN1_FIELD(IntOct, oct, ASN1_OCTET_STRING),
};
constexpr ASN1_ITEM kIntOct = tpl::sequence(kIntOctFields, sizeof(IntOct), "asn1_int_oct");
// The same struct with the fields listed the other way round: the order of the templates, not of
// the members, sets the order in the encoding. What one item writes the other cannot read, since
// the first tag differs (02 for the number, 04 for the string).
constexpr ASN1_TEMPLATE kOctIntFields[] = {
    KVRL_ASN1_FIELD(IntOct, oct, ASN1_OCTET_STRING),
    tpl::embed(KVRL_ASN1_FIELD(IntOct, num, INT32)),
};
constexpr ASN1_ITEM kOctInt = tpl::sequence(kOctIntFields, sizeof(IntOct), "asn1_oct_int");

// Copies at most max_len bytes of the string into data (when given): the
// string's full length, or -1 ("too large" for a negative length).
int copy_out(const ASN1_STRING *str, unsigned char *data, int max_len) {
    if (str->length < 0) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_TOO_LARGE);
        return -1;
    }
    // A negative max_len makes n negative, so nothing is copied. With a length of 16 and a max_len
    // of 8, 8 bytes are copied and 16 is returned: a result above max_len tells the caller that
    // the copy was cut.
    const int n = str->length < max_len ? str->length : max_len;
    if (data != nullptr && n > 0) {
        std::memcpy(data, str->data, static_cast<size_t>(n));
    }
    return str->length;
}

// Packs for both field orders; the item decides which. A null target, a number outside 32 bits, a
// negative length, or null data with a positive length gives 0 without an error being raised here.
// Null data with length 0 passes as an empty string.
int set_int_oct(ASN1_TYPE *a, const ASN1_ITEM *it, long num, const unsigned char *data, int len) {
    if (a == nullptr || num < INT32_MIN || num > INT32_MAX || len < 0 || (data == nullptr && len > 0)) {
        return 0;
    }
    // The caller's bytes are encoded where they are: no copy.
    ASN1_OCTET_STRING oct = {len, V_ASN1_OCTET_STRING, const_cast<unsigned char *>(data), 0};
    // The record and its string live on this stack frame, so they must not be freed through the
    // item. They are needed only until the pack call has encoded them.
    IntOct rec = {static_cast<int32_t>(num), &oct};
    // Since a is not null here, the pack call refills that ASN1_TYPE in place and makes no new
    // one.
    return ASN1_TYPE_pack_sequence(it, &rec, &a) != nullptr ? 1 : 0;
}

int get_int_oct(const ASN1_TYPE *a, const ASN1_ITEM *it, long *num, unsigned char *data, int max_len) {
    // A wrong type, a missing value and a failed unpack all become a null record, and so end in
    // the same error and -1.
    auto *rec = a != nullptr && a->type == V_ASN1_SEQUENCE && a->value.sequence != nullptr
                    ? static_cast<IntOct *>(ASN1_TYPE_unpack_sequence(it, a))
                    : nullptr;
    if (rec == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_DATA_IS_WRONG);
        return -1;
    }
    if (num != nullptr) {
        *num = rec->num;
    }
    // The copy has to come before the free, because the string belongs to the record. The number
    // has already been handed out by then, even if this returns -1.
    const int r = copy_out(rec->oct, data, max_len);
    ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(rec), it);
    return r;
}

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(X509_ALGOR, kAlgor)
KVRL_ASN1_FUNCTIONS(X509_ALGOR, X509_ALGOR)
KVRL_ASN1_HANDED_ITEM_EXPORT(X509_ALGORS, kAlgors)
KVRL_ASN1_ENCODE_FUNCTIONS(X509_ALGORS, X509_ALGORS)
KVRL_ASN1_HANDED_ITEM_EXPORT(X509_SIG, kSig)
KVRL_ASN1_FUNCTIONS(X509_SIG, X509_SIG)
KVRL_ASN1_HANDED_ITEM_EXPORT(X509_VAL, kVal)
KVRL_ASN1_FUNCTIONS(X509_VAL, X509_VAL)

extern "C" {

// Returns the type only when a value is present, else 0. BOOLEAN and NULL are tested before the
// pointer because they store nothing behind it: a FALSE or a NULL would otherwise look unset.
int ASN1_TYPE_get(const ASN1_TYPE *a) {
    if (a->type == V_ASN1_BOOLEAN || a->type == V_ASN1_NULL || a->value.ptr != nullptr) {
        return a->type;
    }
    return 0;
}

// Takes ownership of value, which is stored and not copied. For BOOLEAN the pointer is only a
// truth flag: a non-null one means TRUE (0xFF) and is not kept.
void ASN1_TYPE_set(ASN1_TYPE *a, int type, void *value) {
    if (a->type != V_ASN1_BOOLEAN && a->type != V_ASN1_NULL && a->value.ptr != nullptr) {
        ASN1_TYPE *tmp = a;
        // The old value is released according to the type still stored in a, so this must come
        // before the new type is written. The call gets the address of a local pointer, which
        // keeps the caller's own pointer out of it.
        kvrl::asn1::asn1_primitive_free(reinterpret_cast<ASN1_VALUE **>(&tmp), nullptr, false);
    }
    a->type = type;
    // Clears the full pointer before the narrower boolean may be written, so that no bytes of the
    // old address stay beside it in the union.
    a->value.ptr = nullptr;
    if (type == V_ASN1_BOOLEAN) {
        a->value.boolean = value != nullptr ? 0xFF : 0;
    } else {
        a->value.ptr = static_cast<char *>(value);
    }
}

// The copying form of ASN1_TYPE_set: the caller keeps value. The duplicate is made before the old
// value is released, so a failed copy returns 0 and leaves a as it was.
int ASN1_TYPE_set1(ASN1_TYPE *a, int type, const void *value) {
    if (value == nullptr || type == V_ASN1_BOOLEAN) {
        ASN1_TYPE_set(a, type, const_cast<void *>(value));
        return 1;
    }
    void *copy;
    if (type == V_ASN1_OBJECT) {
        copy = OBJ_dup(static_cast<const ASN1_OBJECT *>(value));
    } else {
        // Types other than OBJECT and BOOLEAN are duplicated as strings. That includes SEQUENCE,
        // whose string holds the whole encoding with its header.
        copy = ASN1_STRING_dup(static_cast<const ASN1_STRING *>(value));
    }
    if (copy == nullptr) {
        return 0;
    }
    ASN1_TYPE_set(a, type, copy);
    return 1;
}

// 0 means equal. Different types, or a null on either side, give -1 whichever way round the
// arguments are, so the result serves as a test for equality and not as a sort order.
int ASN1_TYPE_cmp(const ASN1_TYPE *a, const ASN1_TYPE *b) {
    if (a == nullptr || b == nullptr || a->type != b->type) {
        return -1;
    }
    switch (a->type) {
    case V_ASN1_OBJECT:
        return OBJ_cmp(a->value.object, b->value.object);
    case V_ASN1_BOOLEAN:
        return a->value.boolean - b->value.boolean;
    case V_ASN1_NULL:
        return 0;
    default:
        return ASN1_STRING_cmp(a->value.asn1_string, b->value.asn1_string);
    }
}

// Encodes s by the item and stores the bytes as a SEQUENCE value. If t or *t is null a new
// ASN1_TYPE is made, and returned through t when there is one; otherwise *t is refilled and its
// old value freed. When the encoding fails, *t has not been touched.
ASN1_TYPE *ASN1_TYPE_pack_sequence(const ASN1_ITEM *it, void *s, ASN1_TYPE **t) {
    ASN1_OCTET_STRING *oct = ASN1_item_pack(s, it, nullptr);
    if (oct == nullptr) {
        return nullptr;
    }
    ASN1_TYPE *rt = t != nullptr ? *t : nullptr;
    if (rt == nullptr) {
        rt = ASN1_TYPE_new();
        if (rt == nullptr) {
            ASN1_OCTET_STRING_free(oct);
            return nullptr;
        }
        if (t != nullptr) {
            *t = rt;
        }
    }
    // From here rt owns the string, so no path after this line may free it.
    ASN1_TYPE_set(rt, V_ASN1_SEQUENCE, oct);
    return rt;
}

// Decodes the stored bytes into a new value of the given item, which the caller must free with
// that item. The ASN1_TYPE keeps its own encoding.
void *ASN1_TYPE_unpack_sequence(const ASN1_ITEM *it, const ASN1_TYPE *t) {
    if (t == nullptr || t->type != V_ASN1_SEQUENCE || t->value.sequence == nullptr) {
        return nullptr;
    }
    return ASN1_item_unpack(t->value.sequence, it);
}

int ASN1_TYPE_set_octetstring(ASN1_TYPE *a, const unsigned char *data, int len) {
    if (a == nullptr) {
        return 0;
    }
    // The new string is completed before a is touched, so a failure leaves the old value in place.
    // A len of -1 has the meaning it has in ASN1_OCTET_STRING_set: data is text.
    ASN1_OCTET_STRING *os = ASN1_OCTET_STRING_new();
    if (os == nullptr) {
        return 0;
    }
    if (!ASN1_OCTET_STRING_set(os, data, len)) {
        ASN1_OCTET_STRING_free(os);
        return 0;
    }
    ASN1_TYPE_set(a, V_ASN1_OCTET_STRING, os);
    return 1;
}

int ASN1_TYPE_get_octetstring(const ASN1_TYPE *a, unsigned char *data, int max_len) {
    if (a == nullptr || a->type != V_ASN1_OCTET_STRING || a->value.octet_string == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_DATA_IS_WRONG);
        return -1;
    }
    return copy_out(a->value.octet_string, data, max_len);
}

int ASN1_TYPE_set_int_octetstring(ASN1_TYPE *a, long num, const unsigned char *data, int len) {
    return set_int_oct(a, &kIntOct, num, data, len);
}

int ASN1_TYPE_get_int_octetstring(const ASN1_TYPE *a, long *num, unsigned char *data, int max_len) {
    return get_int_oct(a, &kIntOct, num, data, max_len);
}

int kvrl_asn1_type_set_octetstring_int(ASN1_TYPE *a, long num, const unsigned char *data, int len) {
    return set_int_oct(a, &kOctInt, num, data, len);
}

int kvrl_asn1_type_get_octetstring_int(const ASN1_TYPE *a, long *num, unsigned char *data, int max_len) {
    return get_int_oct(a, &kOctInt, num, data, max_len);
}

X509_ALGOR *X509_ALGOR_dup(const X509_ALGOR *a) { return reinterpret_cast<X509_ALGOR *>(ASN1_item_dup(&kAlgor, a)); }

// The allocation is the one step that can fail after the null check, and it comes before anything
// is replaced: on 0 the caller still owns aobj and pval. On success alg owns aobj and a pval that
// was stored. V_ASN1_UNDEF removes the parameter, V_ASN1_EOC leaves the value in it alone, and
// other types store pval.
int X509_ALGOR_set0(X509_ALGOR *alg, ASN1_OBJECT *aobj, int ptype, void *pval) {
    if (alg == nullptr) {
        return 0;
    }
    if (ptype != V_ASN1_UNDEF && alg->parameter == nullptr) {
        alg->parameter = ASN1_TYPE_new();
        if (alg->parameter == nullptr) {
            return 0;
        }
    }
    ASN1_OBJECT_free(alg->algorithm);
    alg->algorithm = aobj;
    if (ptype == V_ASN1_EOC) {
        return 1;
    }
    if (ptype == V_ASN1_UNDEF) {
        ASN1_TYPE_free(alg->parameter);
        alg->parameter = nullptr;
    } else {
        ASN1_TYPE_set(alg->parameter, ptype, pval);
    }
    return 1;
}

int X509_ALGOR_set_md(X509_ALGOR *alg, const EVP_MD *md) {
    if (alg == nullptr || md == nullptr) {
        return 0;
    }
    const int nid = EVP_MD_get_type(md);
    // A digest without a NID is looked up by its name instead.
    ASN1_OBJECT *obj = nid != NID_UNDEF ? OBJ_nid2obj(nid) : OBJ_txt2obj(EVP_MD_get0_name(md), 0);
    if (obj == nullptr) {
        return 0;
    }
    // Digests with this flag get no parameter, the others an explicit NULL. This branch needs no
    // cleanup of obj: with a non-null alg and V_ASN1_UNDEF, X509_ALGOR_set0 has nothing that can
    // fail.
    if ((EVP_MD_get_flags(md) & EVP_MD_FLAG_DIGALGID_ABSENT) != 0) {
        return X509_ALGOR_set0(alg, obj, V_ASN1_UNDEF, nullptr);
    }
    if (X509_ALGOR_set0(alg, obj, V_ASN1_NULL, nullptr) == 0) {
        ASN1_OBJECT_free(obj);
        return 0;
    }
    return 1;
}

// The result takes over pval only on success. When null comes back the caller must still free it,
// which kvrl_x509_algor_md_to_mgf1 relies on.
X509_ALGOR *kvrl_x509_algor_new_from_nid(int nid, int ptype, void *pval) {
    ASN1_OBJECT *obj = OBJ_nid2obj(nid);
    if (obj == nullptr) {
        return nullptr;
    }
    X509_ALGOR *alg = X509_ALGOR_new();
    if (alg == nullptr) {
        return nullptr;
    }
    if (X509_ALGOR_set0(alg, obj, ptype, pval) == 0) {
        X509_ALGOR_free(alg);
        return nullptr;
    }
    return alg;
}

// Returning 1 with *palg null is a regular outcome that stands for SHA-1, so a caller has to test
// the return value and the pointer separately.
int kvrl_x509_algor_new_from_md(X509_ALGOR **palg, const EVP_MD *md) {
    *palg = nullptr;
    if (md == nullptr || EVP_MD_is_a(md, "SHA1") != 0) {
        return 1;  // SHA-1 is the default: no identifier is written
    }
    X509_ALGOR *alg = X509_ALGOR_new();
    if (alg == nullptr) {
        return 0;
    }
    if (X509_ALGOR_set_md(alg, md) == 0) {
        X509_ALGOR_free(alg);
        return 0;
    }
    *palg = alg;
    return 1;
}

// Works from the inside out: it builds the identifier of the hash, encodes it into a string, and
// makes that string the SEQUENCE parameter of an MGF1 identifier. kvrl_x509_algor_mgf1_decode
// takes the same steps back.
int kvrl_x509_algor_md_to_mgf1(X509_ALGOR **palg, const EVP_MD *md) {
    *palg = nullptr;
    X509_ALGOR *hash = nullptr;
    if (!kvrl_x509_algor_new_from_md(&hash, md)) {
        return 0;
    }
    if (hash == nullptr) {
        return 1;  // MGF1 with SHA-1 is the default: no identifier is written
    }
    ASN1_STRING *seq = ASN1_item_pack(hash, X509_ALGOR_it(), nullptr);
    // The packed bytes do not refer to hash, so it can be freed at once, whether or not the
    // packing worked.
    X509_ALGOR_free(hash);
    X509_ALGOR *alg = seq != nullptr ? kvrl_x509_algor_new_from_nid(NID_MGF1, V_ASN1_SEQUENCE, seq) : nullptr;
    if (alg == nullptr) {
        ASN1_STRING_free(seq);
        return 0;
    }
    *palg = alg;
    return 1;
}

// Mirrors kvrl_x509_algor_new_from_md: a missing identifier reads as SHA-1, while an identifier of
// an unknown digest raises an error and gives null.
const EVP_MD *kvrl_x509_algor_get_md(const X509_ALGOR *alg) {
    if (alg == nullptr) {
        return EVP_sha1();
    }
    const EVP_MD *md = EVP_get_digestbyname(OBJ_nid2sn(OBJ_obj2nid(alg->algorithm)));
    if (md == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_UNKNOWN_DIGEST);
    }
    return md;
}

// Gives the hash identifier from inside an MGF1 identifier, as a new value for the caller to free.
// Null also covers an identifier that is missing or is not MGF1, and no error is raised here for
// those.
X509_ALGOR *kvrl_x509_algor_mgf1_decode(const X509_ALGOR *alg) {
    if (alg == nullptr || OBJ_obj2nid(alg->algorithm) != NID_MGF1 || alg->parameter == nullptr ||
        alg->parameter->type != V_ASN1_SEQUENCE) {
        return nullptr;
    }
    return static_cast<X509_ALGOR *>(ASN1_TYPE_unpack_sequence(X509_ALGOR_it(), alg->parameter));
}

void X509_ALGOR_get0(const ASN1_OBJECT **paobj, int *pptype, const void **ppval, const X509_ALGOR *algor) {
    if (paobj != nullptr) {
        *paobj = algor->algorithm;
    }
    if (pptype != nullptr) {
        // For an absent parameter *ppval is not written, so a caller must look at *pptype before
        // using it. Nor is it written when pptype itself is null.
        if (algor->parameter == nullptr) {
            *pptype = V_ASN1_UNDEF;
            return;
        }
        *pptype = algor->parameter->type;
        if (ppval != nullptr) {
            *ppval = algor->parameter->value.ptr;
        }
    }
}

// When just one side has a parameter, ASN1_TYPE_cmp gets a null and returns -1. The same algorithm
// with an absent parameter and with a NULL one therefore compares as different.
int X509_ALGOR_cmp(const X509_ALGOR *a, const X509_ALGOR *b) {
    const int rv = OBJ_cmp(a->algorithm, b->algorithm);
    if (rv != 0) {
        return rv;
    }
    if (a->parameter == nullptr && b->parameter == nullptr) {
        return 0;
    }
    return ASN1_TYPE_cmp(a->parameter, b->parameter);
}

int X509_ALGOR_copy(X509_ALGOR *dest, const X509_ALGOR *src) {
    if (src == nullptr || dest == nullptr) {
        return 0;
    }
    // Each field is set to null as soon as it is freed, so a failure further down leaves dest in a
    // state that can still be freed normally, though without its old content.
    ASN1_OBJECT_free(dest->algorithm);
    dest->algorithm = nullptr;
    ASN1_TYPE_free(dest->parameter);
    dest->parameter = nullptr;
    if (src->algorithm != nullptr && (dest->algorithm = OBJ_dup(src->algorithm)) == nullptr) {
        return 0;
    }
    if (src->parameter != nullptr) {
        dest->parameter = ASN1_TYPE_new();
        if (dest->parameter == nullptr) {
            return 0;
        }
        const int type = src->parameter->type;
        // ASN1_TYPE_set1 reads a BOOLEAN as null or non-null, so a true one is passed as the
        // address of the parameter, which serves only as a non-null pointer. The union's pointer
        // is not read for types that do not store one.
        const void *v = holds_pointer(type) ? static_cast<const void *>(src->parameter->value.ptr)
                                            : (type == V_ASN1_BOOLEAN && src->parameter->value.boolean
                                                   ? static_cast<const void *>(src->parameter)
                                                   : nullptr);
        if (!ASN1_TYPE_set1(dest->parameter, type, v)) {
            return 0;
        }
    }
    return 1;
}

void X509_SIG_get0(const X509_SIG *sig, const X509_ALGOR **palg, const ASN1_OCTET_STRING **pdigest) {
    if (palg != nullptr) {
        *palg = sig->algor;
    }
    if (pdigest != nullptr) {
        *pdigest = sig->digest;
    }
}

// The pointers handed out lead into sig, which still owns both fields. The caller may change them
// in place but must not free them.
void X509_SIG_getm(X509_SIG *sig, X509_ALGOR **palg, ASN1_OCTET_STRING **pdigest) {
    if (palg != nullptr) {
        *palg = sig->algor;
    }
    if (pdigest != nullptr) {
        *pdigest = sig->digest;
    }
}

X509_PKEY *X509_PKEY_new(void) {
    auto *ret = static_cast<X509_PKEY *>(KVRL_ZALLOC(sizeof(X509_PKEY)));
    if (ret == nullptr) {
        return nullptr;
    }
    ret->algorithm = X509_ALGOR_new();
    ret->encoded_key = ASN1_OCTET_STRING_new();
    if (ret->algorithm == nullptr || ret->encoded_key == nullptr) {
        // The free function can take this half-built record because the zeroed allocation left the
        // fields not yet filled as null.
        X509_PKEY_free(ret);
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
        return nullptr;
    }
    return ret;
}

void X509_PKEY_free(X509_PKEY *x) {
    if (x == nullptr) {
        return;
    }
    X509_ALGOR_free(x->algorithm);
    ASN1_OCTET_STRING_free(x->encoded_key);
    kvrl::asn1::evp::release_key(x->key);
    // A buffer the record does not own is left to its owner. A negative length counts as zero
    // bytes to wipe.
    if (x->key_data_owned && x->key_data != nullptr) {
        // The decoded key material: wiped, not merely released.
        KVRL_CLEAR_FREE(x->key_data, static_cast<size_t>(x->key_data_length > 0 ? x->key_data_length : 0));
    }
    KVRL_CLEAR_FREE(x, sizeof *x);
}

}  // extern "C"
