// The SubjectPublicKeyInfo record: an extern item over a plain SEQUENCE of
// its two DER fields, with the record's library context and property
// query, which govern decoding the key object the fields hold.
#include "internal/x509.h"

#include <kovrel/asn1.h>
#include <kovrel/decoder.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>

#include "internal/asn1_item.h"
#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/evp_pkey_legacy.h"
#include "internal/mem.h"
#include "internal/strings.h"

#include <cstddef>
#include <cstring>

namespace {

namespace tpl = kvrl::asn1::tpl;

constexpr int kNidRsa = 6, kNidRsaesOaep = 919;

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

// The key object of a record whose fields were just decoded from der:
// through the legacy method of its algorithm when the record asks for
// that, else through the decoders (named by the algorithm, the record's
// context and query).  1 (also when no key object came of it: a key no
// provider knows, or malformed key bits, is no failure of the record), 0
// when the decoded key left bytes unread or an identifier has no text, -1
// when memory runs out.
int decode_key(X509_PUBKEY *pub, const unsigned char *der, size_t len, int aclass) {
    const ASN1_OBJECT *obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, pub->algor);
    const int nid = OBJ_obj2nid(obj);
    if (pub->force_legacy != 0) {
        kvrl::Owned<EVP_PKEY, EVP_PKEY_release> pk(EVP_PKEY_new());
        if (pk == nullptr) {
            KVRL_RAISE(ERR_LIB_X509, ERR_R_EVP_LIB);
            return -1;
        }
        if (EVP_PKEY_set_type_id(pk.get(), nid == kNidRsaesOaep ? kNidRsa : nid) && pk->legacy_meth != nullptr &&
            pk->legacy_meth->pub_decode != nullptr && kvrl::call_app(pk->legacy_meth->pub_decode, pk.get(), pub)) {
            pub->pkey = pk.release();
        }
        return 1;
    }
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
    ERR_place_mark();
    const int decoded = decode_key(pub, start, static_cast<size_t>(*in - start), aclass);
    if (decoded < 0) {
        ERR_drop_last_mark();
        return -1;
    }
    if (decoded == 0) {
        ERR_drop_last_mark();
        return 0;
    }
    // Whether or not a key object came of it, the attempts leave nothing.
    ERR_unwind_to_mark();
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
    if (pp == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    const unsigned char *q = *pp;
    X509_PUBKEY *into = nullptr;
    if (libctx != nullptr || propq != nullptr) {
        if ((into = X509_PUBKEY_new_ex(libctx, propq)) == nullptr) {
            return nullptr;
        }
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

EVP_PKEY *d2i_PUBKEY(EVP_PKEY **a, const unsigned char **pp, long length) {
    return d2i_PUBKEY_ex(a, pp, length, nullptr, nullptr);
}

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
