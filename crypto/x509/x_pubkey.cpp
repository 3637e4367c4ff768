// The SubjectPublicKeyInfo record: an extern item over a plain SEQUENCE of
// its two DER fields, with the record's library context and property
// query, which govern decoding the key object the fields hold.
#include "internal/x509.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/buffer.h>
#include <kovrel/decoder.h>
#include <kovrel/encoder.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>

#include "internal/asn1_item.h"
#include "internal/bridge.h"
#include "internal/dh.h"
#include "internal/dsa.h"
#include "internal/ec_key.h"
#include "internal/ecx.h"
#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/evp_pkey_legacy.h"
#include "internal/mem.h"
#include "internal/rsa.h"
#include "internal/strings.h"

#include <climits>
#include <cstddef>
#include <cstring>

namespace {

namespace tpl = kvrl::asn1::tpl;

constexpr int kNidRsa = 6, kNidRsaesOaep = 919;
// The encoders' selection of a public key with its domain parameters.
constexpr int kPublicWithParameters = 0x86;

// The two DER fields, through which the record is decoded, encoded and
// printed.  Its size is the whole record's, so that a record decoded
// through it alone (kvrl_d2i_x509_pubkey_plain) has the other fields
// zeroed; freeing through it frees only the two fields and the record.
constexpr ASN1_TEMPLATE kPlainFields[] = {
    KVRL_ASN1_FIELD(X509_PUBKEY, algor, X509_ALGOR),
    KVRL_ASN1_FIELD(X509_PUBKEY, public_key, ASN1_BIT_STRING),
};
constexpr ASN1_ITEM kPlain = tpl::sequence(kPlainFields, sizeof(X509_PUBKEY), "X509_PUBKEY");

X509_PUBKEY *as_pubkey(ASN1_VALUE *v) { return reinterpret_cast<X509_PUBKEY *>(v); }

void release(X509_PUBKEY *pub) {
    if (pub == nullptr) {
        return;
    }
    X509_ALGOR_free(pub->algor);
    ASN1_BIT_STRING_free(pub->public_key);
    EVP_PKEY_release(pub->pkey);
    KVRL_FREE(pub->propq);
    KVRL_FREE(pub);
}

// The two DER fields of a record, made when missing.
[[nodiscard]] bool ensure_fields(X509_PUBKEY *pub) {
    return (pub->algor != nullptr || (pub->algor = X509_ALGOR_new()) != nullptr) &&
           (pub->public_key != nullptr || (pub->public_key = ASN1_BIT_STRING_new()) != nullptr);
}

// The key object of a record through the legacy method of its algorithm
// (RSAES-OAEP read as RSA), into *ppkey.  1 decoded; 0 not decoded (the
// record does not ask for the legacy methods, or the method refused, with
// its error); -1 when memory runs out.
int x509_pubkey_decode(EVP_PKEY **ppkey, const X509_PUBKEY *pub) {
    const ASN1_OBJECT *obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, pub->algor);
    const int nid = OBJ_obj2nid(obj);
    if (pub->force_legacy == 0) {
        return 0;
    }
    kvrl::Owned<EVP_PKEY, EVP_PKEY_release> pk(EVP_PKEY_new());
    if (pk == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_EVP_LIB);
        return -1;
    }
    if (!EVP_PKEY_set_type_id(pk.get(), nid == kNidRsaesOaep ? kNidRsa : nid)) {
        KVRL_RAISE(ERR_LIB_X509, X509_R_UNSUPPORTED_ALGORITHM);
        return 0;
    }
    if (pk->legacy_meth == nullptr || pk->legacy_meth->pub_decode == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, X509_R_METHOD_NOT_SUPPORTED);
        return 0;
    }
    if (!kvrl::call_app(pk->legacy_meth->pub_decode, pk.get(), pub)) {
        return 0;
    }
    EVP_PKEY_release(*ppkey);
    *ppkey = pk.release();
    return 1;
}

// The key object of a record whose fields were just decoded from der:
// through the legacy method of its algorithm when the record asks for
// that, else through the decoders (named by the algorithm, the record's
// context and query).  1 (also when no key object came of it: a key no
// provider knows, or malformed key bits, is no failure of the record), 0
// when the decoded key left bytes unread, an identifier has no text or the
// decoders ran out of memory, -1 when memory runs out in the legacy path.
int decode_key(X509_PUBKEY *pub, const unsigned char *der, size_t len, int aclass) {
    if (pub->force_legacy != 0) {
        return x509_pubkey_decode(&pub->pkey, pub) < 0 ? -1 : 1;
    }
    const ASN1_OBJECT *obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, pub->algor);
    const int nid = OBJ_obj2nid(obj);
    // The decoders take the universal SEQUENCE only: an implicitly tagged
    // record is handed to them as one.
    kvrl::OwnedBlock<unsigned char> copy;
    if (aclass != V_ASN1_UNIVERSAL) {
        copy.reset(static_cast<unsigned char *>(KVRL_MALLOC(len)));
        if (copy == nullptr) {
            return 0;
        }
        std::memcpy(copy.get(), der, len);
        copy.get()[0] = 0x30;
        der = copy.get();
    }
    char keytype[50];
    if (nid == kNidRsaesOaep) {
        std::strcpy(keytype, "RSA");
    } else if (OBJ_obj2txt(keytype, sizeof keytype, obj, 0) <= 0) {
        return 0;
    }
    const uint32_t refusals = kvrl_mem_refusals();
    KVRL_DECODER_CTX *dctx = KVRL_DECODER_CTX_new_for_pkey(
        &pub->pkey, "DER", "SubjectPublicKeyInfo", keytype,
        KVRL_KEYMGMT_SELECT_PUBLIC_KEY | KVRL_KEYMGMT_SELECT_ALL_PARAMETERS, pub->libctx, pub->propq);
    int ret = 1;
    if (dctx != nullptr) {
        const unsigned char *p = der;
        size_t left = len;
        if (KVRL_DECODER_from_data(dctx, &p, &left) && left != 0) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_DECODE_ERROR);
            ret = 0;
        }
        KVRL_DECODER_CTX_free(dctx);
    }
    // A key that could not be had for want of memory is no key that no
    // provider knows: the record fails (the decoders dropped the errors of
    // their attempts, so the failure is raised here).
    if (ret == 1 && pub->pkey == nullptr && kvrl_mem_refusals() != refusals) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_EVP_LIB);
        return 0;
    }
    return ret;
}

// Extern functions (the codec calls them through the item's funcs record).
extern "C" int x509_pubkey_ex_new_ex(ASN1_VALUE **pval, const ASN1_ITEM *, KVRL_LIB_CTX *libctx, const char *propq) {
    auto *pub = static_cast<X509_PUBKEY *>(KVRL_ZALLOC(sizeof(X509_PUBKEY)));
    if (pub == nullptr || !ensure_fields(pub) || (propq != nullptr && (pub->propq = KVRL_STRDUP(propq)) == nullptr)) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_X509_LIB);
        release(pub);
        return 0;
    }
    pub->libctx = libctx;
    *pval = reinterpret_cast<ASN1_VALUE *>(pub);
    return 1;
}

extern "C" void x509_pubkey_ex_free(ASN1_VALUE **pval, const ASN1_ITEM *) {
    release(as_pubkey(*pval));
    *pval = nullptr;
}

// Decodes the two fields into the record in the cell (made with the
// enclosing decode's context and query when there is none; a record that
// exists keeps its own), then the key object they hold (decode_key); a
// record whose key cannot be decoded is no failure, and the errors of that
// attempt never reach the caller.
extern "C" int x509_pubkey_ex_d2i_ex(ASN1_VALUE **pval, const unsigned char **in, long len, const ASN1_ITEM *it,
                                     int tag, int aclass, int opt, ASN1_TLC *ctx, KVRL_LIB_CTX *libctx,
                                     const char *propq) {
    if (*pval == nullptr && x509_pubkey_ex_new_ex(pval, it, libctx, propq) == 0) {
        return 0;
    }
    X509_PUBKEY *pub = as_pubkey(*pval);
    if (!ensure_fields(pub)) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_X509_LIB);
        return 0;
    }
    // The plain item knows only the two DER fields: on a failure it frees
    // them and the record, so the rest is held apart meanwhile.
    kvrl::OwnedBlock<char> held_propq(pub->propq);
    kvrl::Owned<EVP_PKEY, EVP_PKEY_release> old_key(pub->pkey);
    pub->propq = nullptr;
    pub->pkey = nullptr;
    const unsigned char *start = *in;
    const int ret = ASN1_item_ex_d2i(pval, in, len, &kPlain, tag, aclass, opt, ctx);
    if (ret <= 0) {
        release(as_pubkey(*pval));
        *pval = nullptr;
        return ret;
    }
    pub = as_pubkey(*pval);
    pub->propq = held_propq.release();
    if (*in == start) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    kvrl::err::Mark mark;
    const int decoded = decode_key(pub, start, static_cast<size_t>(*in - start), aclass);
    if (decoded < 0) {
        mark.keep();
        return -1;
    }
    if (decoded == 0) {
        mark.keep();
        return 0;
    }
    // Whether or not a key object came of it, the attempts leave nothing.
    mark.unwind();
    return 1;
}

extern "C" int x509_pubkey_ex_i2d(const ASN1_VALUE **pval, unsigned char **out, const ASN1_ITEM *, int tag,
                                  int aclass) {
    return ASN1_item_ex_i2d(pval, out, &kPlain, tag, aclass);
}

extern "C" int x509_pubkey_ex_print(BIO *out, const ASN1_VALUE **pval, int indent, const char *,
                                    const ASN1_PCTX *pctx) {
    return ASN1_item_print(out, *pval, indent, &kPlain, pctx);
}

// What building a record from a key object came to.
enum class Encoded { Ok, NoRecord, NoMethod, Failed, Unsupported };

// A provider key's SubjectPublicKeyInfo through the encoders (public key
// with its parameters, DER), decoded back into a record that holds its own
// key object.  Null when no encoder writes it.
X509_PUBKEY *encode_through_encoders(const EVP_PKEY *pkey) {
    kvrl::Owned<KVRL_ENCODER_CTX, KVRL_ENCODER_CTX_free> ctx(
        KVRL_ENCODER_CTX_new_for_pkey(pkey, kPublicWithParameters, "DER", "SubjectPublicKeyInfo", nullptr));
    if (ctx == nullptr || KVRL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0) {
        return nullptr;
    }
    unsigned char *der = nullptr;
    size_t len = 0;
    if (!KVRL_ENCODER_to_data(ctx.get(), &der, &len) || len > static_cast<size_t>(LONG_MAX)) {
        KVRL_FREE(der);
        return nullptr;
    }
    const unsigned char *p = der;
    X509_PUBKEY *pub = d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(len));
    KVRL_FREE(der);
    return pub;
}

// A provider key's SubjectPublicKeyInfo DER written by the encoders
// straight into a memory stream: its length, the bytes copied to *out (the
// cursor advanced) or, when *out is null, the stream's block handed to the
// caller.  -1 when no encoder writes it.
int encode_provider_key(const EVP_PKEY *pkey, unsigned char **out) {
    kvrl::Owned<KVRL_ENCODER_CTX, KVRL_ENCODER_CTX_free> ctx(
        KVRL_ENCODER_CTX_new_for_pkey(pkey, kPublicWithParameters, "DER", "SubjectPublicKeyInfo", nullptr));
    kvrl::Owned<BIO, BIO_free> mem(BIO_new(BIO_s_mem()));
    BUF_MEM *buf = nullptr;
    if (ctx == nullptr || mem == nullptr || KVRL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0 ||
        !KVRL_ENCODER_to_bio(ctx.get(), mem.get()) || BIO_ctrl(mem.get(), BIO_C_GET_BUF_MEM, 0, &buf) <= 0 ||
        buf == nullptr || buf->length > static_cast<size_t>(INT_MAX)) {
        return -1;
    }
    const int len = static_cast<int>(buf->length);
    if (out != nullptr && *out != nullptr) {
        std::memcpy(*out, buf->data, buf->length);
        *out += len;
    } else if (out != nullptr) {
        // The stream gives its block up to the caller.
        *out = reinterpret_cast<unsigned char *>(buf->data);
        buf->data = nullptr;
        buf->length = 0;
        buf->capacity = 0;
    }
    return len;
}

// A new record of the key's SubjectPublicKeyInfo in *out: a legacy key
// through its legacy method (the record's own key object unset), a
// provider key through the encoders, or, when no encoder writes it,
// through the legacy method of its downgraded copy.
Encoded encode_record(const EVP_PKEY *pkey, X509_PUBKEY **out) {
    kvrl::Owned<EVP_PKEY, EVP_PKEY_release> copy;
    const EVP_PKEY *from = pkey;
    if (pkey->keymgmt != nullptr) {
        if (X509_PUBKEY *pub = encode_through_encoders(pkey); pub != nullptr) {
            *out = pub;
            return Encoded::Ok;
        }
        EVP_PKEY *made = nullptr;
        if (!evp_pkey_copy_downgraded(&made, pkey)) {
            return Encoded::Unsupported;
        }
        // Written as the source would be: its domain parameters left out
        // when EVP_PKEY_keep_parameters said so.
        made->save_parameters = pkey->save_parameters;
        copy.reset(made);
        from = made;
    }
    if (from->legacy_meth == nullptr) {
        return Encoded::Unsupported;
    }
    kvrl::Owned<X509_PUBKEY, X509_PUBKEY_free> pub(X509_PUBKEY_new());
    if (pub == nullptr) {
        return Encoded::NoRecord;
    }
    if (from->legacy_meth->pub_encode == nullptr) {
        return Encoded::NoMethod;
    }
    if (!kvrl::call_app(from->legacy_meth->pub_encode, pub.get(), from)) {
        return Encoded::Failed;
    }
    *out = pub.release();
    return Encoded::Ok;
}

// 1 equal, 0 different, -2 undecidable (or what comparing the two key
// objects answers).
int compare(const X509_PUBKEY *a, const X509_PUBKEY *b) {
    if (a == b) {
        return 1;
    }
    if (a == nullptr || b == nullptr) {
        return 0;
    }
    if (a->algor == nullptr || b->algor == nullptr) {
        return -2;
    }
    if (X509_ALGOR_cmp(a->algor, b->algor) != 0) {
        return 0;
    }
    if (a->pkey == nullptr || b->pkey == nullptr) {
        // Raises the missing key's error.
        (void)X509_PUBKEY_get0(a->pkey == nullptr ? a : b);
        return -2;
    }
    return EVP_PKEY_compare_keys(a->pkey, b->pkey);
}

// SubjectPublicKeyInfo DER to a key object, the routine of d2i_PUBKEY and
// its forms: a record bound to the context, query and legacy flag given is
// decoded into (so that they govern the key), its key object taken with a
// new reference; the cursor advanced and *a replaced only on success.
EVP_PKEY *d2i_pubkey_int(EVP_PKEY **a, const unsigned char **pp, long length, KVRL_LIB_CTX *libctx, const char *propq,
                         bool force_legacy) {
    if (pp == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    const unsigned char *q = *pp;
    X509_PUBKEY *into = nullptr;
    if (libctx != nullptr || propq != nullptr || force_legacy) {
        if ((into = X509_PUBKEY_new_ex(libctx, propq)) == nullptr) {
            return nullptr;
        }
        into->force_legacy = force_legacy ? 1 : 0;
    }
    X509_PUBKEY *pub = d2i_X509_PUBKEY(into != nullptr ? &into : nullptr, &q, length);
    if (pub == nullptr) {
        X509_PUBKEY_free(into);
        return nullptr;
    }
    EVP_PKEY *pkey = X509_PUBKEY_get(pub);
    X509_PUBKEY_free(pub);
    if (pkey == nullptr) {
        return nullptr;
    }
    *pp = q;
    if (a != nullptr) {
        EVP_PKEY_release(*a);
        *a = pkey;
    }
    return pkey;
}

constexpr ASN1_EXTERN_FUNCS kPubkeyFuncs = {nullptr,
                                            nullptr,
                                            x509_pubkey_ex_free,
                                            nullptr,
                                            nullptr,
                                            x509_pubkey_ex_i2d,
                                            x509_pubkey_ex_print,
                                            x509_pubkey_ex_new_ex,
                                            x509_pubkey_ex_d2i_ex};
constexpr ASN1_ITEM kPubkey = {ASN1_ITYPE_EXTERN, V_ASN1_SEQUENCE, nullptr, 0, &kPubkeyFuncs, 0, "X509_PUBKEY"};

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(X509_PUBKEY, kPubkey, kPubkeyFuncs)
KVRL_ASN1_FUNCTIONS(X509_PUBKEY, X509_PUBKEY)

extern "C" {

X509_PUBKEY *X509_PUBKEY_new_ex(KVRL_LIB_CTX *libctx, const char *propq) {
    ASN1_VALUE *pub = nullptr;
    if (x509_pubkey_ex_new_ex(&pub, nullptr, libctx, propq) == 0) {
        return nullptr;
    }
    return as_pubkey(pub);
}

int X509_PUBKEY_set0_public_key(X509_PUBKEY *pub, unsigned char *penc, int penclen) {
    ASN1_STRING_set0(pub->public_key, penc, penclen);
    // The key bits are whole bytes: no unused bits.
    pub->public_key->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
    pub->public_key->flags |= ASN1_STRING_FLAG_BITS_LEFT;
    return 1;
}

int X509_PUBKEY_set0_components(X509_PUBKEY *pub, ASN1_OBJECT *aobj, int ptype, void *pval, unsigned char *penc,
                                int penclen) {
    if (X509_ALGOR_set0(pub->algor, aobj, ptype, pval) == 0) {
        return 0;
    }
    if (penc != nullptr) {
        return X509_PUBKEY_set0_public_key(pub, penc, penclen);
    }
    return 1;
}

int X509_PUBKEY_get0_components(ASN1_OBJECT **ppkalg, const unsigned char **pk, int *ppklen, X509_ALGOR **pa,
                                const X509_PUBKEY *pub) {
    if (ppkalg != nullptr) {
        *ppkalg = pub->algor->algorithm;
    }
    if (pk != nullptr) {
        *pk = pub->public_key->data;
        *ppklen = pub->public_key->length;
    }
    if (pa != nullptr) {
        *pa = pub->algor;
    }
    return 1;
}

EVP_PKEY *X509_PUBKEY_get0(const X509_PUBKEY *pub) {
    if (pub == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    if (pub->pkey == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_DECODE_ERROR);
    }
    return pub->pkey;
}

EVP_PKEY *X509_PUBKEY_get(const X509_PUBKEY *pub) {
    EVP_PKEY *pkey = X509_PUBKEY_get0(pub);
    if (pkey != nullptr && !EVP_PKEY_add_ref(pkey)) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_INTERNAL_ERROR);
        return nullptr;
    }
    return pkey;
}

EVP_PKEY *d2i_PUBKEY_ex(EVP_PKEY **a, const unsigned char **pp, long length, KVRL_LIB_CTX *libctx, const char *propq) {
    return d2i_pubkey_int(a, pp, length, libctx, propq, false);
}

EVP_PKEY *d2i_PUBKEY(EVP_PKEY **a, const unsigned char **pp, long length) {
    return d2i_pubkey_int(a, pp, length, nullptr, nullptr, false);
}

int i2d_PUBKEY(const EVP_PKEY *pkey, unsigned char **out) {
    if (pkey == nullptr) {
        return 0;
    }
    if (pkey->keymgmt != nullptr) {
        if (const int len = encode_provider_key(pkey, out); len >= 0) {
            return len;
        }
    }
    X509_PUBKEY *pub = nullptr;
    if (encode_record(pkey, &pub) != Encoded::Ok) {
        return -1;
    }
    // The record is written from its two DER fields; the key is not asked.
    const int len = i2d_X509_PUBKEY(pub, out);
    X509_PUBKEY_free(pub);
    return len;
}

int X509_PUBKEY_set(X509_PUBKEY **x, EVP_PKEY *pkey) {
    if (x == nullptr || pkey == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    X509_PUBKEY *pub = nullptr;
    switch (encode_record(pkey, &pub)) {
    case Encoded::Ok:
        break;
    case Encoded::NoRecord:
        KVRL_RAISE(ERR_LIB_X509, ERR_R_ASN1_LIB);
        return 0;
    case Encoded::NoMethod:
        KVRL_RAISE(ERR_LIB_X509, X509_R_METHOD_NOT_SUPPORTED);
        return 0;
    case Encoded::Failed:
        KVRL_RAISE(ERR_LIB_X509, X509_R_PUBLIC_KEY_ENCODE_ERROR);
        return 0;
    case Encoded::Unsupported:
    default:
        KVRL_RAISE(ERR_LIB_X509, X509_R_UNSUPPORTED_ALGORITHM);
        return 0;
    }
    if (!EVP_PKEY_add_ref(pkey)) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_INTERNAL_ERROR);
        X509_PUBKEY_free(pub);
        return 0;
    }
    X509_PUBKEY_free(*x);
    EVP_PKEY_release(pub->pkey);
    pub->pkey = pkey;
    *x = pub;
    return 1;
}

X509_PUBKEY *X509_PUBKEY_dup(const X509_PUBKEY *a) {
    if (a == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    auto *pub = static_cast<X509_PUBKEY *>(KVRL_ZALLOC(sizeof(X509_PUBKEY)));
    if (pub == nullptr || (a->propq != nullptr && (pub->propq = KVRL_STRDUP(a->propq)) == nullptr)) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_X509_LIB);
        release(pub);
        return nullptr;
    }
    pub->libctx = a->libctx;
    // The copy's key bits are whole bytes (no unused bits), as every key
    // record this library writes holds them.
    if ((pub->algor = X509_ALGOR_dup(a->algor)) == nullptr || (pub->public_key = ASN1_BIT_STRING_new()) == nullptr ||
        !ASN1_BIT_STRING_set1(pub->public_key, a->public_key->data, static_cast<size_t>(a->public_key->length), 0)) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_ASN1_LIB);
        release(pub);
        return nullptr;
    }
    if (a->pkey != nullptr) {
        kvrl::err::Mark mark;
        pub->pkey = EVP_PKEY_dup(a->pkey);
        if (pub->pkey == nullptr) {
            // A key that cannot be copied is read again from the bits, by
            // its legacy method (which the copy then keeps to).
            pub->force_legacy = 1;
            if (x509_pubkey_decode(&pub->pkey, pub) <= 0) {
                mark.keep();
                release(pub);
                return nullptr;
            }
        }
        mark.unwind();
    }
    return pub;
}

int X509_PUBKEY_equal(const X509_PUBKEY *a, const X509_PUBKEY *b) { return compare(a, b); }

int X509_PUBKEY_get0_libctx(KVRL_LIB_CTX **plibctx, const char **ppropq, const X509_PUBKEY *pub) {
    if (plibctx != nullptr) {
        *plibctx = pub->libctx;
    }
    if (ppropq != nullptr) {
        *ppropq = pub->propq;
    }
    return 1;
}

}  // extern "C"

X509_PUBKEY *kvrl_d2i_x509_pubkey_plain(const unsigned char **pp, long len, KVRL_LIB_CTX *, const char *) {
    return reinterpret_cast<X509_PUBKEY *>(ASN1_item_d2i(nullptr, pp, len, &kPlain));
}

void kvrl_x509_pubkey_internal_free(X509_PUBKEY *pub) { ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(pub), &kPlain); }

EVP_PKEY *kvrl_d2i_PUBKEY_legacy(EVP_PKEY **a, const unsigned char **pp, long length) {
    return d2i_pubkey_int(a, pp, length, nullptr, nullptr, true);
}

namespace {

// A typed key read from SubjectPublicKeyInfo DER through the legacy
// methods: take(key object) gives the typed key with a new reference, or
// null for a key object of another type.  The cursor advances and *a is
// replaced (its old key released) only on success.
template <class Key>
Key *d2i_typed(Key **a, const unsigned char **pp, long length, Key *(*take)(EVP_PKEY *), void (*release)(Key *)) {
    if (pp == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    const unsigned char *q = *pp;
    kvrl::Owned<EVP_PKEY, EVP_PKEY_release> pkey(kvrl_d2i_PUBKEY_legacy(nullptr, &q, length));
    if (pkey == nullptr) {
        return nullptr;
    }
    Key *key = take(pkey.get());
    if (key == nullptr) {
        return nullptr;
    }
    *pp = q;
    if (a != nullptr) {
        release(*a);
        *a = key;
    }
    return key;
}

// A typed key's SubjectPublicKeyInfo: the key is lent to a temporary key
// object under the type (no reference taken), written with i2d_PUBKEY and
// taken back before the object goes, so that freeing the object leaves the
// key alone.  0 for no key, -1 on failure.
template <class Key>
int i2d_typed(const Key *key, unsigned char **out, int type) {
    if (key == nullptr) {
        return 0;
    }
    kvrl::Owned<EVP_PKEY, EVP_PKEY_release> pkey(EVP_PKEY_new());
    if (pkey == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_EVP_LIB);
        return -1;
    }
    if (!EVP_PKEY_attach_legacy_key(pkey.get(), type, const_cast<Key *>(key))) {
        pkey->legacy_key = nullptr;
        return -1;
    }
    const int len = i2d_PUBKEY(pkey.get(), out);
    pkey->legacy_key = nullptr;
    return len;
}

RSA *take_rsa(EVP_PKEY *pk) { return EVP_PKEY_get1_RSA_inner(pk); }
DSA *take_dsa(EVP_PKEY *pk) { return EVP_PKEY_get1_DSA_inner(pk); }
EC_KEY *take_ec(EVP_PKEY *pk) { return EVP_PKEY_get1_EC_KEY_inner(pk); }

// DSA keys with all of p, q and g.
DSA *take_dsa_with_params(EVP_PKEY *pk) {
    DSA *dsa = take_dsa(pk);
    if (dsa == nullptr) {
        return nullptr;
    }
    const BIGNUM *p = nullptr, *q = nullptr, *g = nullptr;
    DSA_get0_domain_params(dsa, &p, &q, &g);
    if (p == nullptr || q == nullptr || g == nullptr) {
        DSA_release(dsa);
        return nullptr;
    }
    return dsa;
}

// DH keys of exactly the type (PKCS #3 or X9.42).
template <int Type>
DH *take_dh(EVP_PKEY *pk) {
    if (EVP_PKEY_get_type_id(pk) != Type) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_EXPECTING_A_DH_KEY);
        return nullptr;
    }
    return EVP_PKEY_get1_DH_inner(pk);
}

ECX_KEY *take_x25519(EVP_PKEY *pk) { return kvrl_pkey_take_x25519(pk); }
ECX_KEY *take_x448(EVP_PKEY *pk) { return kvrl_pkey_take_x448(pk); }
ECX_KEY *take_ed25519(EVP_PKEY *pk) { return kvrl_pkey_take_ed25519(pk); }
ECX_KEY *take_ed448(EVP_PKEY *pk) { return kvrl_pkey_take_ed448(pk); }

}  // namespace

RSA *d2i_RSA_PUBKEY(RSA **a, const unsigned char **pp, long length) {
    return d2i_typed(a, pp, length, take_rsa, RSA_release);
}
DSA *d2i_DSA_PUBKEY(DSA **a, const unsigned char **pp, long length) {
    return d2i_typed(a, pp, length, take_dsa, DSA_release);
}
DSA *kvrl_d2i_DSA_PUBKEY_with_params(DSA **a, const unsigned char **pp, long length) {
    return d2i_typed(a, pp, length, take_dsa_with_params, DSA_release);
}
DH *kvrl_d2i_DH_PUBKEY(DH **a, const unsigned char **pp, long length) {
    return d2i_typed(a, pp, length, take_dh<EVP_PKEY_DH>, DH_release);
}
DH *kvrl_d2i_DHx_PUBKEY(DH **a, const unsigned char **pp, long length) {
    return d2i_typed(a, pp, length, take_dh<EVP_PKEY_DHX>, DH_release);
}
EC_KEY *d2i_EC_PUBKEY(EC_KEY **a, const unsigned char **pp, long length) {
    return d2i_typed(a, pp, length, take_ec, EC_KEY_release);
}
ECX_KEY *kvrl_d2i_ED25519_PUBKEY(ECX_KEY **a, const unsigned char **pp, long length) {
    return d2i_typed(a, pp, length, take_ed25519, kvrl_ecx_key_release);
}
ECX_KEY *kvrl_d2i_ED448_PUBKEY(ECX_KEY **a, const unsigned char **pp, long length) {
    return d2i_typed(a, pp, length, take_ed448, kvrl_ecx_key_release);
}
ECX_KEY *kvrl_d2i_X25519_PUBKEY(ECX_KEY **a, const unsigned char **pp, long length) {
    return d2i_typed(a, pp, length, take_x25519, kvrl_ecx_key_release);
}
ECX_KEY *kvrl_d2i_X448_PUBKEY(ECX_KEY **a, const unsigned char **pp, long length) {
    return d2i_typed(a, pp, length, take_x448, kvrl_ecx_key_release);
}

int i2d_RSA_PUBKEY(const RSA *a, unsigned char **pp) { return i2d_typed(a, pp, EVP_PKEY_RSA); }
int i2d_DSA_PUBKEY(const DSA *a, unsigned char **pp) { return i2d_typed(a, pp, EVP_PKEY_DSA); }
int kvrl_i2d_DH_PUBKEY(const DH *a, unsigned char **pp) { return i2d_typed(a, pp, EVP_PKEY_DH); }
int kvrl_i2d_DHx_PUBKEY(const DH *a, unsigned char **pp) { return i2d_typed(a, pp, EVP_PKEY_DHX); }
int i2d_EC_PUBKEY(const EC_KEY *a, unsigned char **pp) { return i2d_typed(a, pp, EVP_PKEY_EC); }
int kvrl_i2d_ED25519_PUBKEY(const ECX_KEY *a, unsigned char **pp) { return i2d_typed(a, pp, KVRL_NID_ED25519); }
int kvrl_i2d_ED448_PUBKEY(const ECX_KEY *a, unsigned char **pp) { return i2d_typed(a, pp, KVRL_NID_ED448); }
int kvrl_i2d_X25519_PUBKEY(const ECX_KEY *a, unsigned char **pp) { return i2d_typed(a, pp, KVRL_NID_X25519); }
int kvrl_i2d_X448_PUBKEY(const ECX_KEY *a, unsigned char **pp) { return i2d_typed(a, pp, KVRL_NID_X448); }
