// The certificate record: the codec items of the certificate, its body and
// its trust data, the callback that keeps the record's derived part in step
// with its DER (empty cache after every decode, context carried through
// duplication), the trusted-certificate encoding and the small accessors
// of the record itself.
#include "internal/x509_cert.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/ex_data.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>

#include "internal/asn1_item.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/stack.h"
#include "internal/strings.h"

#include <cstddef>
#include <cstring>

namespace {

namespace tpl = kvrl::asn1::tpl;

// Tells the codec to keep the body's encoding in the enc field. A signature covers exact bytes, so
// a decoded certificate must be checked against what was received and not against a fresh encoding
// of its fields.
constexpr ASN1_AUX kCinfAux = {
    nullptr, ASN1_AFLG_ENCODING, 0, 0, nullptr, static_cast<int32_t>(offsetof(X509_CINF, enc)), nullptr};

// The order and tags are those of the X.509 certificate body, where an absent version means
// version 1. Absent optional fields are null pointers, while the embedded serial number, algorithm
// and validity exist in each record.
constexpr ASN1_TEMPLATE kCinfFields[] = {
    tpl::explicit_tag(0, tpl::optional(KVRL_ASN1_FIELD(X509_CINF, version, ASN1_INTEGER))),
    tpl::embed(KVRL_ASN1_FIELD(X509_CINF, serialNumber, ASN1_INTEGER)),
    tpl::embed(KVRL_ASN1_FIELD(X509_CINF, signature, X509_ALGOR)),
    KVRL_ASN1_FIELD(X509_CINF, issuer, X509_NAME),
    tpl::embed(KVRL_ASN1_FIELD(X509_CINF, validity, X509_VAL)),
    KVRL_ASN1_FIELD(X509_CINF, subject, X509_NAME),
    KVRL_ASN1_FIELD(X509_CINF, key, X509_PUBKEY),
    tpl::implicit_tag(1, tpl::optional(KVRL_ASN1_FIELD(X509_CINF, issuerUID, ASN1_BIT_STRING))),
    tpl::implicit_tag(2, tpl::optional(KVRL_ASN1_FIELD(X509_CINF, subjectUID, ASN1_BIT_STRING))),
    tpl::explicit_tag(3, tpl::optional(tpl::seq_of(KVRL_ASN1_FIELD(X509_CINF, extensions, X509_EXTENSION)))),
};
constexpr ASN1_ITEM kCinf = tpl::sequence(kCinfFields, sizeof(X509_CINF), "X509_CINF", &kCinfAux);

// The trust and reject lists are both sequences of objects. Without its tag 0, a reject list
// standing alone would be read as a trust list, and tag 1 likewise sets the last sequence apart.
constexpr ASN1_TEMPLATE kAuxFields[] = {
    tpl::optional(tpl::seq_of(KVRL_ASN1_FIELD(X509_CERT_AUX, trust, ASN1_OBJECT))),
    tpl::implicit_tag(0, tpl::optional(tpl::seq_of(KVRL_ASN1_FIELD(X509_CERT_AUX, reject, ASN1_OBJECT)))),
    tpl::optional(KVRL_ASN1_FIELD(X509_CERT_AUX, alias, ASN1_UTF8STRING)),
    tpl::optional(KVRL_ASN1_FIELD(X509_CERT_AUX, keyid, ASN1_OCTET_STRING)),
    tpl::implicit_tag(1, tpl::optional(tpl::seq_of(KVRL_ASN1_FIELD(X509_CERT_AUX, other, X509_ALGOR)))),
};
constexpr ASN1_ITEM kCertAux = tpl::sequence(kAuxFields, sizeof(X509_CERT_AUX), "X509_CERT_AUX");

X509 *as_x509(ASN1_VALUE *v) { return reinterpret_cast<X509 *>(v); }

// The record's derived part in its state after creation.
void reset_derived(X509 *x) {
    // Pointers are overwritten here without being freed, so this may run only on a new record or
    // straight after release_derived. The path lengths start at -1 because 0 is a real limit: no
    // further CA certificate may follow.
    x->path_length = -1;
    x->proxy_path_length = -1;
    x->ext_flags = 0;
    x->key_usage = 0;
    x->ext_key_usage = 0;
    x->ns_cert_type = 0;
    x->skid = nullptr;
    x->akid = nullptr;
    x->policy_cache = nullptr;
    x->crldp = nullptr;
    x->altname = nullptr;
    x->name_constraints = nullptr;
    x->ip_addr_blocks = nullptr;
    x->as_ids = nullptr;
    x->aux = nullptr;
    x->distinguishing_id = nullptr;
    std::memset(x->sha1_digest, 0, sizeof x->sha1_digest);
    X509_SIG_INFO_set(&x->sig_info, 0, 0, -1, 0);
    // A relaxed store orders nothing else, so the record must not be in use by another thread
    // while it is reset.
    std::atomic_ref<int32_t>(x->ext_cached).store(0, std::memory_order_relaxed);
}

// Everything the record owns beside its DER fields, the context and the
// query.
void release_derived(X509 *x) {
    // The application data goes first, while the record passed along with it is still whole. The
    // freed pointers are not cleared here, so either reset_derived or the end of the record must
    // follow.
    CRYPTO_ex_data_destroy(CRYPTO_EX_INDEX_X509, x, &x->ex_data);
    X509_CERT_AUX_free(x->aux);
    kvrl_x509_release_cached_extensions(x);
    ASN1_OCTET_STRING_free(x->distinguishing_id);
}

// The reset comes first, so that a failure to create the application data still leaves null
// pointers, which a later release can pass over.
[[nodiscard]] bool create_derived(X509 *x) {
    reset_derived(x);
    return CRYPTO_ex_data_create(CRYPTO_EX_INDEX_X509, x, &x->ex_data) != 0;
}

extern "C" int x509_cb(int operation, ASN1_VALUE **pval, const ASN1_ITEM *, void *exarg) {
    X509 *x = as_x509(*pval);
    // Operations about the library context are answered by the shared helper, and a nonzero answer
    // ends the callback before the switch.
    if (kvrl::x509::answer_context(operation, x, exarg)) {
        return 1;
    }
    switch (operation) {
    // The context and query are emptied at creation, which is why X509_new_ex has to set them
    // after the item has been made.
    case ASN1_OP_NEW_POST:
        x->libctx = nullptr;
        x->propq = nullptr;
        return create_derived(x) ? 1 : 0;
    case ASN1_OP_D2I_PRE:
        // A decode into an existing record starts from an empty cache; the
        // context, query and lock stay.
        release_derived(x);
        return create_derived(x) ? 1 : 0;
    case ASN1_OP_FREE_POST:
        release_derived(x);
        // The query is freed here and not in release_derived, because a decode into an existing
        // record also calls that function and must keep the query.
        KVRL_FREE(x->propq);
        x->propq = nullptr;
        return 1;
    case ASN1_OP_DUP_POST: {
        // For a duplication, exarg is the source record. The context is shared as a plain pointer,
        // but the query is copied, because each record frees its own. Clearing the field before
        // the copy keeps a failed copy from leaving a freed pointer behind.
        const X509 *src = static_cast<const X509 *>(exarg);
        x->libctx = src->libctx;
        KVRL_FREE(x->propq);
        x->propq = nullptr;
        if (src->propq != nullptr && (x->propq = KVRL_STRDUP(src->propq)) == nullptr) {
            return 0;
        }
        return 1;
    }
    default:
        return 1;
    }
}

// Gives the item code the places of the reference count and its lock, and has it call x509_cb at
// each stage of a record's life. A record must therefore be made and freed through the item, or
// its derived part is neither set up nor released.
constexpr ASN1_AUX kX509Aux = {nullptr,
                               ASN1_AFLG_REFCOUNT,
                               static_cast<int32_t>(offsetof(X509, references)),
                               static_cast<int32_t>(offsetof(X509, lock)),
                               x509_cb,
                               0,
                               nullptr};

// All three parts are embedded, so the accessors below can hand out their addresses without a null
// test on the part.
constexpr ASN1_TEMPLATE kX509Fields[] = {
    tpl::embed(KVRL_ASN1_FIELD(X509, cert_info, X509_CINF)),
    tpl::embed(KVRL_ASN1_FIELD(X509, sig_alg, X509_ALGOR)),
    tpl::embed(KVRL_ASN1_FIELD(X509, signature, ASN1_BIT_STRING)),
};
constexpr ASN1_ITEM kX509 = tpl::sequence(kX509Fields, sizeof(X509), "X509", &kX509Aux);

// The trust data, made on demand; null when memory runs out.
X509_CERT_AUX *aux_get(X509 *x) {
    if (x == nullptr) {
        return nullptr;
    }
    // Only the functions that store something come through here. The getters test aux themselves,
    // so reading an alias does not create trust data and does not change what X509_trusted
    // answers.
    if (x->aux == nullptr) {
        x->aux = X509_CERT_AUX_new();
    }
    return x->aux;
}

// Adapts the typed free to the void pointer signature that the stack's release function calls.
void free_object(void *p) { ASN1_OBJECT_free(static_cast<ASN1_OBJECT *>(p)); }

// X509_set1_alias and X509_set1_keyid: the string field of the trust data.
int set1_aux_string(X509 *x, ASN1_STRING *X509_CERT_AUX::*field, ASN1_STRING *(*make)(void), const unsigned char *s,
                    int len) {
    // A null string removes the field. That succeeds even without a record or trust data, and it
    // creates none.
    if (s == nullptr) {
        if (x != nullptr && x->aux != nullptr && x->aux->*field != nullptr) {
            ASN1_STRING_free(x->aux->*field);
            x->aux->*field = nullptr;
        }
        return 1;
    }
    // A length of -1 means NUL-terminated text, and 0 is passed on as an explicit length. Anything
    // lower is refused.
    if (x == nullptr || len < -1) {
        return 0;
    }
    X509_CERT_AUX *aux = aux_get(x);
    if (aux == nullptr) {
        return 0;
    }
    // An existing string object is refilled in place, so a data pointer from an earlier
    // X509_get0_alias or X509_get0_keyid must not be relied on after a new set.
    if (aux->*field == nullptr && (aux->*field = make()) == nullptr) {
        return 0;
    }
    return len == -1 ? ASN1_STRING_set1_text(aux->*field, reinterpret_cast<const char *>(s))
                     : ASN1_STRING_set1_data(aux->*field, s, len);
}

// The encoding of a certificate directly followed by its trust data.
int i2d_x509_aux_internal(const X509 *a, unsigned char **pp) {
    // The first encoder moves *pp, so the start is kept to undo that move if the trust data then
    // fails. A null pp only measures.
    unsigned char *start = pp != nullptr ? *pp : nullptr;
    const int length = i2d_X509(a, pp);
    if (length <= 0 || a == nullptr) {
        return length;
    }
    // Only a negative result is a failure, as zero adds nothing. A certificate of 800 bytes with
    // 30 bytes of trust data gives 830.
    const int tmplen = i2d_X509_CERT_AUX(a->aux, pp);
    if (tmplen < 0) {
        if (start != nullptr) {
            *pp = start;
        }
        return tmplen;
    }
    return length + tmplen;
}

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(X509_CINF, kCinf, kCinfAux)
KVRL_ASN1_FUNCTIONS(X509_CINF, X509_CINF)
KVRL_ASN1_HANDED_ITEM_EXPORT(X509_CERT_AUX, kCertAux)
KVRL_ASN1_FUNCTIONS(X509_CERT_AUX, X509_CERT_AUX)
KVRL_ASN1_HANDED_ITEM_EXPORT(X509, kX509, kX509Aux)
KVRL_ASN1_ENCODE_FUNCTIONS(X509, X509)

extern "C" {

X509 *X509_new(void) { return reinterpret_cast<X509 *>(ASN1_item_new(X509_it())); }

void X509_free(X509 *a) { ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(a), X509_it()); }

// The item code reaches ASN1_OP_DUP_POST in x509_cb, which gives the copy the context and its own
// query string.
X509 *X509_dup(const X509 *a) { return static_cast<X509 *>(ASN1_item_dup(X509_it(), a)); }

// Without a record there is nothing to set and the call succeeds. If the copy of the query fails,
// the new context is already in place and the query is null.
int kvrl_x509_set_libctx(X509 *x, KVRL_LIB_CTX *libctx, const char *propq) {
    if (x == nullptr) {
        return 1;
    }
    x->libctx = libctx;
    KVRL_FREE(x->propq);
    x->propq = nullptr;
    if (propq != nullptr && (x->propq = KVRL_STRDUP(propq)) == nullptr) {
        return 0;
    }
    return 1;
}

X509 *X509_new_ex(KVRL_LIB_CTX *libctx, const char *propq) {
    X509 *x = reinterpret_cast<X509 *>(ASN1_item_new_ex(X509_it(), libctx, propq));
    // A record that could not take its query is freed, so the caller gets either a complete record
    // or null.
    if (x != nullptr && !kvrl_x509_set_libctx(x, libctx, propq)) {
        X509_free(x);
        return nullptr;
    }
    return x;
}

int i2d_re_X509_tbs(X509 *x, unsigned char **pp) {
    // Marking the body as modified makes the encoder work from the fields instead of the bytes
    // kept in enc. Without it, a changed field could be missing from the output.
    kvrl::x509::mark_modified(x);
    return i2d_X509_CINF(&x->cert_info, pp);
}

X509 *d2i_X509_AUX(X509 **a, const unsigned char **pp, long length) {
    // This must be noted before the decode, because d2i_X509 stores the new record in *a and the
    // two cases then look alike.
    const bool freeret = a == nullptr || *a == nullptr;
    // Decoding runs on a copy of the position, so *pp moves only when both parts have been read.
    const unsigned char *q = *pp;
    X509 *ret = d2i_X509(a, &q, length);
    if (ret == nullptr) {
        return nullptr;
    }
    // With 1000 bytes of input and a certificate of 900, 100 are left for the trust data. If
    // nothing is left, the input was a bare certificate, which is accepted.
    length -= q - *pp;
    if (length > 0 && d2i_X509_CERT_AUX(&ret->aux, &q, length) == nullptr) {
        // Only a record made by this call is freed. One that the caller passed in stays the
        // caller's, although it already holds the newly decoded certificate.
        if (freeret) {
            X509_free(ret);
            if (a != nullptr) {
                *a = nullptr;
            }
        }
        return nullptr;
    }
    *pp = q;
    return ret;
}

// A null *pp asks for a new buffer, which is measured first, then filled, and belongs to the
// caller. On success *pp then points to its start, whereas a buffer supplied by the caller leaves
// *pp past the last byte written.
int i2d_X509_AUX(const X509 *a, unsigned char **pp) {
    if (pp == nullptr || *pp != nullptr) {
        return i2d_x509_aux_internal(a, pp);
    }
    const int length = i2d_x509_aux_internal(a, nullptr);
    if (length <= 0) {
        return length;
    }
    auto *buf = static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(length)));
    if (buf == nullptr) {
        return -1;
    }
    unsigned char *p = buf;
    const int written = i2d_x509_aux_internal(a, &p);
    if (written <= 0) {
        KVRL_FREE(buf);
        *pp = nullptr;
        return written;
    }
    *pp = buf;
    return length;
}

int X509_set_ex_data(X509 *r, int idx, void *arg) { return CRYPTO_set_ex_data(&r->ex_data, idx, arg); }

void *X509_get_ex_data(const X509 *r, int idx) { return CRYPTO_fetch_ex_data(&r->ex_data, idx); }

// Both results point into the record and are valid only as long as it lives. Either output may be
// null.
void X509_get0_signature(const ASN1_BIT_STRING **psig, const X509_ALGOR **palg, const X509 *x) {
    if (psig != nullptr) {
        *psig = &x->signature;
    }
    if (palg != nullptr) {
        *palg = &x->sig_alg;
    }
}

int X509_get_signature_nid(const X509 *x) { return OBJ_obj2nid(x->sig_alg.algorithm); }

// The record takes ownership of d_id and frees it on the next set, on a decode into the record or
// with the record, so the caller must not free it.
void X509_set0_distinguishing_id(X509 *x, ASN1_OCTET_STRING *d_id) {
    ASN1_OCTET_STRING_free(x->distinguishing_id);
    x->distinguishing_id = d_id;
}

ASN1_OCTET_STRING *X509_get0_distinguishing_id(X509 *x) { return x->distinguishing_id; }

// This reports that trust data exists, not that a purpose is trusted: setting an alias alone is
// enough to give 1.
int X509_trusted(const X509 *x) { return x->aux != nullptr ? 1 : 0; }

int X509_set1_alias(X509 *x, const unsigned char *name, int len) {
    return set1_aux_string(x, &X509_CERT_AUX::alias, ASN1_UTF8STRING_new, name, len);
}

int X509_set1_keyid(X509 *x, const unsigned char *id, int len) {
    return set1_aux_string(x, &X509_CERT_AUX::keyid, ASN1_OCTET_STRING_new, id, len);
}

// The length is written only when there is an alias, so a caller should look at the returned
// pointer first. The bytes belong to the record.
unsigned char *X509_get0_alias(X509 *x, int *len) {
    const ASN1_UTF8STRING *s = x != nullptr && x->aux != nullptr ? x->aux->alias : nullptr;
    if (s != nullptr && len != nullptr) {
        *len = s->length;
    }
    return s != nullptr ? s->data : nullptr;
}

unsigned char *X509_get0_keyid(X509 *x, int *len) {
    const ASN1_OCTET_STRING *s = x != nullptr && x->aux != nullptr ? x->aux->keyid : nullptr;
    if (s != nullptr && len != nullptr) {
        *len = s->length;
    }
    return s != nullptr ? s->data : nullptr;
}

// A null object is allowed: it makes an empty trust list, if there is none, and succeeds.
// X509_add1_reject_object refuses null instead.
int X509_add1_trust_object(X509 *x, const ASN1_OBJECT *obj) {
    ASN1_OBJECT *objtmp = nullptr;
    if (obj != nullptr && (objtmp = OBJ_dup(obj)) == nullptr) {
        return 0;
    }
    X509_CERT_AUX *aux = aux_get(x);
    if (aux == nullptr || (aux->trust == nullptr && (aux->trust = kvrl::sk_create_typed()) == nullptr)) {
        ASN1_OBJECT_free(objtmp);
        return 0;
    }
    if (objtmp == nullptr) {
        return 1;
    }
    // Once appended, the copy belongs to the list; until then each failure path has to free it.
    if (KOVREL_sk_append(aux->trust, objtmp) <= 0) {
        ASN1_OBJECT_free(objtmp);
        return 0;
    }
    return 1;
}

int X509_add1_reject_object(X509 *x, const ASN1_OBJECT *obj) {
    if (obj == nullptr) {
        return 0;
    }
    ASN1_OBJECT *objtmp = OBJ_dup(obj);
    if (objtmp == nullptr) {
        return 0;
    }
    X509_CERT_AUX *aux = aux_get(x);
    // The list is made on first use. One condition covers all three failures, because each leaves
    // the copy unowned.
    if (aux == nullptr || (aux->reject == nullptr && (aux->reject = kvrl::sk_create_typed()) == nullptr) ||
        KOVREL_sk_append(aux->reject, objtmp) <= 0) {
        ASN1_OBJECT_free(objtmp);
        return 0;
    }
    return 1;
}

// Only the list goes. The alias and key identifier stay, and X509_trusted still gives 1 because
// aux remains. The null pointer makes the next add start a new list. The record itself must not be
// null.
void X509_trust_clear(X509 *x) {
    if (x->aux != nullptr) {
        KOVREL_sk_release_all(x->aux->trust, free_object);
        x->aux->trust = nullptr;
    }
}

void X509_reject_clear(X509 *x) {
    if (x->aux != nullptr) {
        KOVREL_sk_release_all(x->aux->reject, free_object);
        x->aux->reject = nullptr;
    }
}

// Null means that no list was made, which differs from an empty list. The list still belongs to
// the record.
KOVREL_SK *X509_get0_trust_objects(X509 *x) { return x->aux != nullptr ? x->aux->trust : nullptr; }

KOVREL_SK *X509_get0_reject_objects(X509 *x) { return x->aux != nullptr ? x->aux->reject : nullptr; }

}  // extern "C"
