// The content BIO chains of PKCS#7 messages: digest filters for every
// digest algorithm and a cipher filter for enveloped content in front of
// the content, built for output (PKCS7_dataInit, with the content key
// transported to every recipient) and for input (PKCS7_dataDecode, with a
// recipient's content key recovered); then the signatures and digests
// made from what the filters saw (PKCS7_dataFinal) and their checks.
#include "internal/pkcs7.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/buffer.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pkcs7.h>
#include <kovrel/pkey.h>
#include <kovrel/rand.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>

#include "internal/ct.h"
#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/mem.h"
#include "internal/owned.h"

#include <cstring>

namespace {

using kvrl::pkcs7::type_nid;

KVRL_LIB_CTX *libctx_of(const PKCS7_CTX *ctx) { return ctx != nullptr ? ctx->libctx : nullptr; }
const char *propq_of(const PKCS7_CTX *ctx) { return ctx != nullptr ? ctx->propq : nullptr; }

// Appends b to the chain (or starts it).
void chain_append(BIO **chain, BIO *b) {
    if (*chain == nullptr) {
        *chain = b;
    } else {
        BIO_push(*chain, b);
    }
}

// A digest filter for the algorithm, fetched by the OID's text in the
// message's library context, appended to the chain.
bool pkcs7_bio_add_digest(BIO **chain, const X509_ALGOR *alg, const PKCS7_CTX *ctx) {
    BIO *b = BIO_new(BIO_f_md());
    if (b == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS7, ERR_R_BIO_LIB);
        return false;
    }
    char name[51];
    OBJ_obj2txt(name, sizeof(name), alg->algorithm, 0);
    kvrl::own::Md md(EVP_MD_fetch(libctx_of(ctx), name, propq_of(ctx)));
    if (md == nullptr) {
        BIO_free(b);
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_UNKNOWN_DIGEST_TYPE);
        return false;
    }
    if (BIO_ctrl(b, BIO_C_SET_MD, 0, md.get()) <= 0) {
        BIO_free(b);
        KVRL_RAISE(ERR_LIB_PKCS7, ERR_R_BIO_LIB);
        return false;
    }
    chain_append(chain, b);
    return true;
}

// Walks the chain's digest filters in order for the first one whose
// digest the predicate accepts, with its context.
template <class Match>
bool walk_digests(EVP_MD_CTX **pmd, BIO *bio, Match match) {
    for (;;) {
        bio = bio != nullptr ? BIO_find_type(bio, BIO_TYPE_MD) : nullptr;
        if (bio == nullptr) {
            KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_UNABLE_TO_FIND_MESSAGE_DIGEST);
            return false;
        }
        *pmd = nullptr;
        BIO_ctrl(bio, BIO_C_GET_MD_CTX, 0, pmd);
        if (*pmd == nullptr) {
            KVRL_RAISE(ERR_LIB_PKCS7, ERR_R_INTERNAL_ERROR);
            return false;
        }
        const EVP_MD *md = EVP_MD_CTX_get0_md(*pmd);
        if (md != nullptr && match(md)) {
            return true;
        }
        bio = BIO_next(bio);
    }
}

// The first digest filter of the chain whose digest is nid, with its
// context.
bool PKCS7_find_digest(EVP_MD_CTX **pmd, BIO *bio, int nid) {
    return walk_digests(pmd, bio, [nid](const EVP_MD *md) { return EVP_MD_get_type(md) == nid; });
}

// The bytes the content copy starts the output chain with: data (and an
// OCTET STRING of another type) as it is, emptied when streaming; the
// content of a SEQUENCE of another type.
ASN1_OCTET_STRING *content_copy(const PKCS7 *inner, bool streaming) {
    if (inner == nullptr) {
        return nullptr;
    }
    ASN1_OCTET_STRING *src = nullptr;
    if (type_nid(inner) == NID_pkcs7_data) {
        src = inner->d.data;
    } else if (PKCS7_type_is_other(inner) && inner->d.other != nullptr) {
        const ASN1_TYPE *t = inner->d.other;
        if (t->type == V_ASN1_OCTET_STRING) {
            src = t->value.octet_string;
        } else if (t->type == V_ASN1_SEQUENCE && t->value.sequence != nullptr && t->value.sequence->length > 0) {
            const unsigned char *p = t->value.sequence->data;
            long len = 0;
            int tag = 0, cls = 0;
            const int r = ASN1_get_object(&p, &len, &tag, &cls, t->value.sequence->length);
            if (r != V_ASN1_CONSTRUCTED || tag != V_ASN1_SEQUENCE) {
                return nullptr;
            }
            ASN1_OCTET_STRING *os = ASN1_OCTET_STRING_new();
            if (os != nullptr && !ASN1_STRING_set1_data(os, p, static_cast<int>(len))) {
                ASN1_OCTET_STRING_free(os);
                os = nullptr;
            }
            return os;
        }
    }
    if (src == nullptr) {
        return nullptr;
    }
    ASN1_OCTET_STRING *copy = ASN1_OCTET_STRING_dup(src);
    if (copy != nullptr && streaming) {
        ASN1_STRING_set1_data(copy, nullptr, 0);
    }
    return copy;
}

// Transports the content key to one recipient.
bool encrypt_rinfo(PKCS7_RECIP_INFO *ri, const unsigned char *key, size_t keylen) {
    EVP_PKEY *pkey = X509_get0_pkey(ri->cert);
    if (pkey == nullptr) {
        return false;
    }
    kvrl::own::PkeyCtx pctx(EVP_PKEY_CTX_new_for_key(libctx_of(ri->ctx), pkey, propq_of(ri->ctx)));
    size_t outlen = 0;
    if (pctx == nullptr || EVP_PKEY_init_encrypt(pctx.get()) <= 0 ||
        EVP_PKEY_encrypt(pctx.get(), nullptr, &outlen, key, keylen) <= 0) {
        return false;
    }
    auto *out = static_cast<unsigned char *>(KVRL_MALLOC(outlen));
    if (out == nullptr || EVP_PKEY_encrypt(pctx.get(), out, &outlen, key, keylen) <= 0) {
        KVRL_FREE(out);
        return false;
    }
    ASN1_STRING_set0(ri->enc_key, out, static_cast<int>(outlen));
    return true;
}

// Recovers a content key from one recipient: 1 with the key stored (the
// previous one wiped), 0 when this recipient's key does not decrypt (not
// fatal: nothing stored), -1 when the operation cannot run at all.
// CT: the decryption leaves no error and no branch on whether the key was
// sound beyond the result's length, which the caller fixes to the
// cipher's when it has no certificate.
int pkcs7_decrypt_rinfo(const PKCS7_RECIP_INFO *ri, EVP_PKEY *pkey, size_t expected, unsigned char **pek,
                        size_t *peklen) {
    kvrl::own::PkeyCtx pctx(EVP_PKEY_CTX_new_for_key(libctx_of(ri->ctx), pkey, propq_of(ri->ctx)));
    if (pctx == nullptr || EVP_PKEY_init_decrypt(pctx.get()) <= 0) {
        return -1;
    }
    unsigned char *ek = nullptr;
    size_t eklen = 0;
    const int r = evp_pkey_decrypt_alloc(pctx.get(), &ek, &eklen, expected, ri->enc_key->data,
                                         static_cast<size_t>(ri->enc_key->length));
    if (r < 0) {
        return -1;
    }
    if (r == 0 || eklen == 0) {
        KVRL_CLEAR_FREE(ek, eklen);
        return 0;
    }
    KVRL_CLEAR_FREE(*pek, *peklen);
    *pek = ek;
    *peklen = eklen;
    return 1;
}

// Offers one recipient's content key for a key of keylen bytes: when the
// recipient's key decrypts to exactly keylen bytes, they are copied into
// key, else key keeps what it held (the random key, or an earlier
// recipient's).  False only when the operation cannot run at all.
// CT: whether this recipient's key was taken shows neither in a branch
// nor in the errors: with implicit rejection a bad padding decrypts to a
// substitute, and the length check is a mask.
bool offer_rinfo_key(unsigned char *key, size_t keylen, const PKCS7_RECIP_INFO *ri, EVP_PKEY *pkey) {
    kvrl::own::PkeyCtx pctx(EVP_PKEY_CTX_new_for_key(libctx_of(ri->ctx), pkey, propq_of(ri->ctx)));
    size_t len = 0;
    if (pctx == nullptr || EVP_PKEY_init_decrypt(pctx.get()) <= 0 ||
        EVP_PKEY_decrypt(pctx.get(), nullptr, &len, ri->enc_key->data, static_cast<size_t>(ri->enc_key->length)) <= 0 ||
        len == 0) {
        return false;
    }
    auto *buf = static_cast<unsigned char *>(KVRL_ZALLOC(len < keylen ? keylen : len));
    if (buf == nullptr) {
        return false;
    }
    size_t got = len;
    const int r = EVP_PKEY_decrypt(pctx.get(), buf, &got, ri->enc_key->data, static_cast<size_t>(ri->enc_key->length));
    using kvrl::ct::Mask;
    const Mask<size_t> good = Mask<size_t>::from_bool(r > 0) & Mask<size_t>::equal(got, keylen);
    kvrl::ct::cond_copy(Mask<uint8_t>::from_mask(good), key, buf, keylen);
    KVRL_CLEAR_FREE(buf, len < keylen ? keylen : len);
    return true;
}

// Wipes and frees a key buffer.
void drop_key(unsigned char **k, size_t *len) {
    KVRL_CLEAR_FREE(*k, *len);
    *k = nullptr;
    *len = 0;
}

// A memory BIO whose end reads as end of file.
BIO *eof_mem_bio() {
    BIO *b = BIO_new(BIO_s_mem());
    if (b != nullptr) {
        BIO_ctrl(b, BIO_C_SET_EMPTY_RESULT, 0, nullptr);
    }
    return b;
}

struct EncSetting {
    KOVREL_SK *rinfos = nullptr;
    X509_ALGOR *alg = nullptr;
    const EVP_CIPHER *cipher = nullptr;
    const PKCS7_CTX *ctx = nullptr;
};

// What both enveloped kinds share: the encrypted content (returned), the
// recipients and content algorithm (into e) and, for the signed kind, its
// digest algorithms.
PKCS7_ENC_CONTENT *enveloped_part(const PKCS7 *p7, int nid, EncSetting &e, KOVREL_SK *&md_sk) {
    if (nid == NID_pkcs7_envelopedData) {
        e.rinfos = p7->d.enveloped->recipientinfo;
        e.alg = p7->d.enveloped->enc_data->algorithm;
        return p7->d.enveloped->enc_data;
    }
    e.rinfos = p7->d.signed_and_enveloped->recipientinfo;
    e.alg = p7->d.signed_and_enveloped->enc_data->algorithm;
    md_sk = p7->d.signed_and_enveloped->md_algs;
    return p7->d.signed_and_enveloped->enc_data;
}

// The cipher filter for output: a fresh IV and content key, the key sent
// to every recipient.  The key is wiped on every path out.
BIO *make_encrypting_bio(const EncSetting &e) {
    BIO *btmp = BIO_new(BIO_f_cipher());
    if (btmp == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS7, ERR_R_BIO_LIB);
        return nullptr;
    }
    EVP_CIPHER_CTX *cctx = nullptr;
    BIO_ctrl(btmp, BIO_C_GET_CIPHER_CTX, 0, &cctx);
    const int keylen = EVP_CIPHER_get_key_length(e.cipher);
    const int ivlen = EVP_CIPHER_get_iv_length(e.cipher);
    unsigned char iv[EVP_MAX_IV_LENGTH];
    bool ok = cctx != nullptr && keylen > 0 && ivlen <= EVP_MAX_IV_LENGTH;
    auto *key = ok ? static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(keylen))) : nullptr;
    ok = ok && key != nullptr;
    if (ok) {
        ASN1_OBJECT_free(e.alg->algorithm);
        e.alg->algorithm = OBJ_nid2obj(EVP_CIPHER_get_type(e.cipher));
        ok = ivlen <= 0 || RAND_bytes_ex(libctx_of(e.ctx), iv, static_cast<size_t>(ivlen), 0) > 0;
    }
    kvrl::own::Cipher fetched;
    if (ok) {
        ERR_place_mark();
        fetched.reset(EVP_CIPHER_fetch(libctx_of(e.ctx), EVP_CIPHER_get0_name(e.cipher), propq_of(e.ctx)));
        ERR_unwind_to_mark();
        const EVP_CIPHER *use = fetched != nullptr ? fetched.get() : e.cipher;
        ok = EVP_CipherInit_ex(cctx, use, nullptr, nullptr, nullptr, 1) > 0 && EVP_CIPHER_CTX_rand_key(cctx, key) > 0 &&
             EVP_CipherInit_ex(cctx, nullptr, nullptr, key, ivlen > 0 ? iv : nullptr, 1) > 0;
    }
    if (ok && ivlen > 0) {
        if (e.alg->parameter == nullptr) {
            e.alg->parameter = ASN1_TYPE_new();
        }
        if (e.alg->parameter == nullptr || EVP_CIPHER_param_to_asn1(cctx, e.alg->parameter) <= 0) {
            ASN1_TYPE_free(e.alg->parameter);
            e.alg->parameter = nullptr;
            ok = false;
        }
    }
    for (int i = 0; ok && i < KOVREL_sk_count(e.rinfos); ++i) {
        ok = encrypt_rinfo(static_cast<PKCS7_RECIP_INFO *>(KOVREL_sk_get(e.rinfos, i)), key,
                           static_cast<size_t>(keylen));
    }
    // Wiped whether or not every recipient got it: a failed transport
    // must not leave the content key behind either.
    KVRL_CLEAR_FREE(key, keylen > 0 ? static_cast<size_t>(keylen) : 0);
    if (!ok) {
        BIO_free(btmp);
        return nullptr;
    }
    return btmp;
}

// The cipher filter for input: the content key of the recipient that
// matches the certificate, else of any recipient that yields a key of the
// cipher's length, else a random key, so that a wrong key shows only as
// unusable content and a failed padding check at its end.
// CT: which recipient's key was taken, and whether any was, does not
// show in the errors or the result.
BIO *make_decrypting_bio(const EncSetting &e, EVP_CIPHER *cipher, EVP_PKEY *pkey, X509 *pcert) {
    BIO *btmp = BIO_new(BIO_f_cipher());
    if (btmp == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS7, ERR_R_BIO_LIB);
        return nullptr;
    }
    EVP_CIPHER_CTX *cctx = nullptr;
    BIO_ctrl(btmp, BIO_C_GET_CIPHER_CTX, 0, &cctx);
    unsigned char *ek = nullptr, *tkey = nullptr;
    size_t eklen = 0, tkeylen = 0;
    bool ok = cctx != nullptr;
    if (ok && pcert != nullptr) {
        PKCS7_RECIP_INFO *ri = nullptr;
        for (int i = 0; i < KOVREL_sk_count(e.rinfos) && ri == nullptr; ++i) {
            auto *cand = static_cast<PKCS7_RECIP_INFO *>(KOVREL_sk_get(e.rinfos, i));
            if (X509_NAME_compare(cand->issuer_and_serial->issuer, X509_get0_issuer(pcert)) == 0 &&
                ASN1_INTEGER_cmp(cand->issuer_and_serial->serial, X509_get0_serialNumber(pcert)) == 0) {
                ri = cand;
            }
        }
        if (ri == nullptr) {
            KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_NO_RECIPIENT_MATCHES_CERTIFICATE);
            ok = false;
        } else {
            // A fatal failure keeps its errors; a key that merely does
            // not decrypt leaves none behind.
            ok = pkcs7_decrypt_rinfo(ri, pkey, 0, &ek, &eklen) >= 0;
            if (ok) {
                ERR_clear_all();
            }
        }
    }
    ok = ok && EVP_CipherInit_ex(cctx, cipher, nullptr, nullptr, nullptr, 0) > 0 &&
         EVP_CIPHER_asn1_to_param(cctx, e.alg->parameter) > 0;
    if (ok) {
        const int n = EVP_CIPHER_CTX_get_key_length(cctx);
        tkeylen = n > 0 ? static_cast<size_t>(n) : 0;
        tkey = tkeylen > 0 ? static_cast<unsigned char *>(KVRL_MALLOC(tkeylen)) : nullptr;
        ok = tkey != nullptr && EVP_CIPHER_CTX_rand_key(cctx, tkey) > 0;
    }
    if (ok && pcert == nullptr) {
        // Every recipient is tried; the key of the last one whose key
        // decrypts to the cipher's key length replaces the random key.
        for (int i = 0; ok && i < KOVREL_sk_count(e.rinfos); ++i) {
            ok = offer_rinfo_key(tkey, tkeylen, static_cast<PKCS7_RECIP_INFO *>(KOVREL_sk_get(e.rinfos, i)), pkey);
            ERR_clear_all();
        }
    }
    if (ok) {
        if (ek == nullptr) {
            ek = tkey;
            eklen = tkeylen;
            tkey = nullptr;
            tkeylen = 0;
        }
        if (eklen != static_cast<size_t>(EVP_CIPHER_CTX_get_key_length(cctx)) &&
            EVP_CIPHER_CTX_set_key_length(cctx, static_cast<int>(eklen)) <= 0) {
            // The key the recipient gave does not fit the cipher: the
            // random one goes in its place.
            drop_key(&ek, &eklen);
            ek = tkey;
            eklen = tkeylen;
            tkey = nullptr;
            tkeylen = 0;
        }
        ERR_clear_all();
        ok = ek != nullptr && EVP_CipherInit_ex(cctx, nullptr, nullptr, ek, nullptr, 0) > 0;
    }
    drop_key(&ek, &eklen);
    drop_key(&tkey, &tkeylen);
    if (!ok) {
        BIO_free(btmp);
        return nullptr;
    }
    return btmp;
}

// The content string that output fills, for PKCS7_dataFinal.
ASN1_OCTET_STRING **enc_data_slot(PKCS7_ENC_CONTENT *ec) {
    if (ec->enc_data == nullptr && (ec->enc_data = ASN1_OCTET_STRING_new()) == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS7, ERR_R_ASN1_LIB);
        return nullptr;
    }
    return &ec->enc_data;
}

// Frees the BIOs of a chain from its head up to (not including) stop.
void free_chain_until(BIO *head, BIO *stop) {
    while (head != nullptr && head != stop) {
        BIO *next = BIO_pop(head);
        BIO_free(head);
        head = next;
    }
}

}  // namespace

extern "C" {

BIO *PKCS7_dataInit(PKCS7 *p7, BIO *bio) {
    if (p7 == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_INVALID_NULL_POINTER);
        return nullptr;
    }
    if (p7->d.ptr == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_NO_CONTENT);
        return nullptr;
    }
    KOVREL_SK *md_sk = nullptr;
    const X509_ALGOR *xa = nullptr;
    const PKCS7 *inner = nullptr;
    EncSetting enc;
    enc.ctx = &p7->ctx;
    const int nid = type_nid(p7);
    switch (nid) {
    case NID_pkcs7_signedData:
        md_sk = p7->d.sign->md_algs;
        if ((inner = p7->d.sign->contents) == nullptr) {
            KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_NO_CONTENT);
            return nullptr;
        }
        break;
    case NID_pkcs7_signedAndEnvelopedData:
    case NID_pkcs7_envelopedData: {
        PKCS7_ENC_CONTENT *ec = enveloped_part(p7, nid, enc, md_sk);
        if ((enc.cipher = ec->cipher) == nullptr) {
            KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_CIPHER_NOT_INITIALIZED);
            return nullptr;
        }
        break;
    }
    case NID_pkcs7_digestData:
        xa = p7->d.digest->md;
        if ((inner = p7->d.digest->contents) == nullptr) {
            KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_NO_CONTENT);
            return nullptr;
        }
        break;
    case NID_pkcs7_data:
        break;
    default:
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_UNSUPPORTED_CONTENT_TYPE);
        return nullptr;
    }
    BIO *out = nullptr;
    bool ok = true;
    for (int i = 0; ok && i < KOVREL_sk_count(md_sk); ++i) {
        ok = pkcs7_bio_add_digest(&out, static_cast<X509_ALGOR *>(KOVREL_sk_get(md_sk, i)), &p7->ctx);
    }
    if (ok && xa != nullptr) {
        ok = pkcs7_bio_add_digest(&out, xa, &p7->ctx);
    }
    if (ok && enc.cipher != nullptr) {
        BIO *cb = make_encrypting_bio(enc);
        ok = cb != nullptr;
        if (ok) {
            chain_append(&out, cb);
        }
    }
    ASN1_OCTET_STRING *os = ok ? content_copy(inner, (p7->state & kPkcs7Streaming) != 0) : nullptr;
    if (ok && bio == nullptr) {
        if (nid == NID_pkcs7_signedData && PKCS7_ctrl(p7, PKCS7_OP_GET_DETACHED_SIGNATURE, 0, nullptr)) {
            bio = BIO_new(BIO_s_null());
        } else {
            bio = eof_mem_bio();
            if (bio != nullptr && os != nullptr && os->length > 0 &&
                BIO_write(bio, os->data, os->length) != os->length) {
                BIO_free(bio);
                bio = nullptr;
            }
        }
        ok = bio != nullptr;
    }
    ASN1_OCTET_STRING_free(os);
    if (!ok) {
        BIO_free_all(out);
        return nullptr;
    }
    chain_append(&out, bio);
    return out;
}

BIO *PKCS7_dataDecode(PKCS7 *p7, EVP_PKEY *pkey, BIO *in_bio, X509 *pcert) {
    if (p7 == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_INVALID_NULL_POINTER);
        return nullptr;
    }
    if (p7->d.ptr == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_NO_CONTENT);
        return nullptr;
    }
    KOVREL_SK *md_sk = nullptr;
    ASN1_OCTET_STRING *data_body = nullptr;
    EncSetting enc;
    enc.ctx = &p7->ctx;
    kvrl::own::Cipher cipher;
    const int nid = type_nid(p7);
    switch (nid) {
    case NID_pkcs7_signedData: {
        const PKCS7 *inner = p7->d.sign->contents;
        if (inner == nullptr) {
            KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_NO_CONTENT);
            return nullptr;
        }
        data_body = PKCS7_get_octet_string(inner);
        if (!PKCS7_ctrl(p7, PKCS7_OP_GET_DETACHED_SIGNATURE, 0, nullptr) && data_body == nullptr) {
            KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_INVALID_SIGNED_DATA_TYPE);
            return nullptr;
        }
        md_sk = p7->d.sign->md_algs;
        break;
    }
    case NID_pkcs7_signedAndEnvelopedData:
    case NID_pkcs7_envelopedData: {
        PKCS7_ENC_CONTENT *ec = enveloped_part(p7, nid, enc, md_sk);
        data_body = ec->enc_data;
        char name[51];
        OBJ_obj2txt(name, sizeof(name), enc.alg->algorithm, 0);
        cipher.reset(EVP_CIPHER_fetch(p7->ctx.libctx, name, p7->ctx.propq));
        if (cipher == nullptr) {
            KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_UNSUPPORTED_CIPHER_TYPE);
            return nullptr;
        }
        break;
    }
    default:
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_UNSUPPORTED_CONTENT_TYPE);
        return nullptr;
    }
    if (data_body == nullptr && in_bio == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_NO_CONTENT);
        return nullptr;
    }
    BIO *out = nullptr;
    bool ok = true;
    for (int i = 0; ok && i < KOVREL_sk_count(md_sk); ++i) {
        ok = pkcs7_bio_add_digest(&out, static_cast<X509_ALGOR *>(KOVREL_sk_get(md_sk, i)), &p7->ctx);
    }
    if (ok && cipher != nullptr) {
        BIO *cb = make_decrypting_bio(enc, cipher.get(), pkey, pcert);
        ok = cb != nullptr;
        if (ok) {
            chain_append(&out, cb);
        }
    }
    BIO *src = in_bio;
    if (ok && src == nullptr) {
        if (data_body->length > 0) {
            src = BIO_new_mem_buf(data_body->data, data_body->length);
        } else if (data_body->length == 0) {
            src = eof_mem_bio();
        }
        ok = src != nullptr;
    }
    if (!ok) {
        BIO_free_all(out);
        return nullptr;
    }
    chain_append(&out, src);
    return out;
}

int PKCS7_SIGNER_INFO_sign(PKCS7_SIGNER_INFO *si) {
    const EVP_MD *md = EVP_get_digestbyname(OBJ_nid2sn(OBJ_obj2nid(si->digest_alg->algorithm)));
    if (md == nullptr) {
        return 0;
    }
    kvrl::own::MdCtx mctx(EVP_MD_CTX_new());
    if (mctx == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS7, ERR_R_EVP_LIB);
        return 0;
    }
    if (EVP_DigestSignInit_by_name(mctx.get(), nullptr, EVP_MD_get0_name(md), libctx_of(si->ctx), propq_of(si->ctx),
                                   si->pkey, nullptr) <= 0) {
        return 0;
    }
    unsigned char *abuf = nullptr;
    const int alen = ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(si->auth_attr), &abuf, PKCS7_ATTR_SIGN_it());
    if (alen <= 0 || abuf == nullptr) {
        return 0;
    }
    size_t siglen = 0;
    unsigned char *sig = nullptr;
    bool ok = EVP_DigestSign(mctx.get(), nullptr, &siglen, abuf, static_cast<size_t>(alen)) > 0 &&
              (sig = static_cast<unsigned char *>(KVRL_MALLOC(siglen))) != nullptr &&
              EVP_DigestSign(mctx.get(), sig, &siglen, abuf, static_cast<size_t>(alen)) > 0;
    KVRL_FREE(abuf);
    if (!ok) {
        KVRL_FREE(sig);
        return 0;
    }
    ASN1_STRING_set0(si->enc_digest, sig, static_cast<int>(siglen));
    return 1;
}

int PKCS7_dataFinal(PKCS7 *p7, BIO *bio) {
    if (p7 == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_INVALID_NULL_POINTER);
        return 0;
    }
    if (p7->d.ptr == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_NO_CONTENT);
        return 0;
    }
    kvrl::own::MdCtx ctx_tmp(EVP_MD_CTX_new());
    if (ctx_tmp == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS7, ERR_R_EVP_LIB);
        return 0;
    }
    KOVREL_SK *si_sk = nullptr;
    ASN1_OCTET_STRING **os = nullptr;
    ASN1_OCTET_STRING *inner_os = nullptr;
    const int nid = type_nid(p7);
    switch (nid) {
    case NID_pkcs7_data:
        os = &p7->d.data;
        break;
    case NID_pkcs7_signedAndEnvelopedData:
        si_sk = p7->d.signed_and_enveloped->signer_info;
        if ((os = enc_data_slot(p7->d.signed_and_enveloped->enc_data)) == nullptr) {
            return 0;
        }
        break;
    case NID_pkcs7_envelopedData:
        if ((os = enc_data_slot(p7->d.enveloped->enc_data)) == nullptr) {
            return 0;
        }
        break;
    case NID_pkcs7_signedData:
    case NID_pkcs7_digestData: {
        PKCS7 *inner = nid == NID_pkcs7_signedData ? p7->d.sign->contents : p7->d.digest->contents;
        if (nid == NID_pkcs7_signedData) {
            si_sk = p7->d.sign->signer_info;
        }
        if (inner == nullptr) {
            KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_NO_CONTENT);
            return 0;
        }
        inner_os = PKCS7_get_octet_string(inner);
        if (type_nid(inner) == NID_pkcs7_data && p7->detached) {
            ASN1_OCTET_STRING_free(inner_os);
            inner->d.data = nullptr;
            inner_os = nullptr;
        }
        break;
    }
    default:
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_UNSUPPORTED_CONTENT_TYPE);
        return 0;
    }
    for (int i = 0; i < KOVREL_sk_count(si_sk); ++i) {
        auto *si = static_cast<PKCS7_SIGNER_INFO *>(KOVREL_sk_get(si_sk, i));
        if (si->pkey == nullptr) {
            continue;
        }
        EVP_MD_CTX *mdc = nullptr;
        if (!PKCS7_find_digest(&mdc, bio, OBJ_obj2nid(si->digest_alg->algorithm)) ||
            !EVP_MD_CTX_copy_ex(ctx_tmp.get(), mdc)) {
            return 0;
        }
        if (KOVREL_sk_count(si->auth_attr) > 0) {
            if (PKCS7_get_signed_attribute(si, NID_signingTime) == nullptr &&
                !PKCS7_add0_attrib_signing_time(si, nullptr)) {
                KVRL_RAISE(ERR_LIB_PKCS7, ERR_R_PKCS7_LIB);
                return 0;
            }
            unsigned char md_data[EVP_MAX_MD_SIZE];
            unsigned int md_len = 0;
            if (!EVP_DigestFinal_ex(ctx_tmp.get(), md_data, &md_len)) {
                KVRL_RAISE(ERR_LIB_PKCS7, ERR_R_EVP_LIB);
                return 0;
            }
            if (!PKCS7_add1_attrib_digest(si, md_data, static_cast<int>(md_len))) {
                KVRL_RAISE(ERR_LIB_PKCS7, ERR_R_PKCS7_LIB);
                return 0;
            }
            if (!PKCS7_SIGNER_INFO_sign(si)) {
                return 0;
            }
        } else {
            const int size = EVP_PKEY_get_size(si->pkey);
            if (size <= 0) {
                return 0;
            }
            auto *sig = static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(size)));
            unsigned int siglen = 0;
            if (sig == nullptr ||
                !EVP_SignFinal_ex(ctx_tmp.get(), sig, &siglen, si->pkey, p7->ctx.libctx, p7->ctx.propq)) {
                KVRL_FREE(sig);
                KVRL_RAISE(ERR_LIB_PKCS7, ERR_R_EVP_LIB);
                return 0;
            }
            ASN1_STRING_set0(si->enc_digest, sig, static_cast<int>(siglen));
        }
    }
    if (nid == NID_pkcs7_digestData) {
        EVP_MD_CTX *mdc = nullptr;
        unsigned char md_data[EVP_MAX_MD_SIZE];
        unsigned int md_len = 0;
        if (!PKCS7_find_digest(&mdc, bio, OBJ_obj2nid(p7->d.digest->md->algorithm)) ||
            !EVP_DigestFinal_ex(mdc, md_data, &md_len) ||
            !ASN1_STRING_set1_data(p7->d.digest->digest, md_data, static_cast<int>(md_len))) {
            return 0;
        }
    }
    if (nid == NID_pkcs7_signedData && PKCS7_ctrl(p7, PKCS7_OP_GET_DETACHED_SIGNATURE, 0, nullptr)) {
        return 1;
    }
    if (nid == NID_pkcs7_signedData || nid == NID_pkcs7_digestData) {
        os = &inner_os;
    }
    if (*os == nullptr) {
        return 0;
    }
    if (p7->state & kPkcs7Streaming) {
        return 1;
    }
    BIO *mem = BIO_find_type(bio, BIO_TYPE_MEM);
    if (mem == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_UNABLE_TO_FIND_MEM_BIO);
        return 0;
    }
    BUF_MEM *bm = nullptr;
    BIO_ctrl(mem, BIO_C_GET_BUF_MEM, 0, &bm);
    if (bm == nullptr) {
        return 0;
    }
    if (BIO_test_flags(mem, BIO_FLAG_MEM_READONLY) != 0 || (bm->flags & BUF_MEM_FLAG_SECURE) != 0) {
        // Bytes the BIO does not own, or that live on the secure heap,
        // are copied rather than taken over.
        if (!ASN1_STRING_set1_data(*os, bm->data, static_cast<int>(bm->length))) {
            return 0;
        }
    } else {
        // The content string takes the BIO's bytes over; read-only from
        // now on, the BIO reads them in place and no longer frees them.
        ASN1_STRING_set0(*os, bm->data, static_cast<int>(bm->length));
        BIO_set_flags(mem, BIO_FLAG_MEM_READONLY);
    }
    BIO_ctrl(mem, BIO_C_SET_EMPTY_RESULT, 0, nullptr);
    return 1;
}

int PKCS7_signatureVerify(BIO *bio, PKCS7 *p7, PKCS7_SIGNER_INFO *si, X509 *x509) {
    kvrl::own::MdCtx mdc_tmp(EVP_MD_CTX_new());
    if (mdc_tmp == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS7, ERR_R_EVP_LIB);
        return -1;
    }
    const int nid = type_nid(p7);
    if (nid != NID_pkcs7_signedData && nid != NID_pkcs7_signedAndEnvelopedData) {
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_WRONG_PKCS7_TYPE);
        return -1;
    }
    // A signer here signs a digest (of the content or of the signed
    // attributes); EdDSA signs whole messages only.  Such a signer is
    // refused before any digest is looked at, for the reason signing gives.
    const EVP_PKEY *signer_key = x509 != nullptr ? X509_get0_pkey(x509) : nullptr;
    if (signer_key != nullptr &&
        (EVP_PKEY_has_type_name(signer_key, "ED25519") || EVP_PKEY_has_type_name(signer_key, "ED448"))) {
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_SIGNING_NOT_SUPPORTED_FOR_THIS_KEY_TYPE);
        return -1;
    }
    // A digest field that names the signature algorithm (such as
    // sha256WithRSAEncryption) is matched through its digest's signature
    // key type.
    EVP_MD_CTX *mdc = nullptr;
    const int md_nid = OBJ_obj2nid(si->digest_alg->algorithm);
    if (!walk_digests(&mdc, bio,
                      [md_nid](const EVP_MD *md) {
                          return EVP_MD_get_type(md) == md_nid || EVP_MD_get_pkey_type(md) == md_nid;
                      }) ||
        !EVP_MD_CTX_copy_ex(mdc_tmp.get(), mdc)) {
        return -1;
    }
    if (KOVREL_sk_count(si->auth_attr) > 0) {
        unsigned char md_dat[EVP_MAX_MD_SIZE];
        unsigned int md_len = 0;
        if (!EVP_DigestFinal_ex(mdc_tmp.get(), md_dat, &md_len)) {
            return -1;
        }
        const ASN1_OCTET_STRING *message_digest = PKCS7_digest_from_attributes(si->auth_attr);
        if (message_digest == nullptr) {
            KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_UNABLE_TO_FIND_MESSAGE_DIGEST);
            return 0;
        }
        if (message_digest->length != static_cast<int>(md_len) ||
            std::memcmp(message_digest->data, md_dat, md_len) != 0) {
            KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_DIGEST_FAILURE);
            return -1;
        }
        kvrl::own::Md md(
            EVP_MD_fetch(p7->ctx.libctx, OBJ_nid2sn(OBJ_obj2nid(si->digest_alg->algorithm)), p7->ctx.propq));
        if (md == nullptr || !EVP_DigestInit_ex(mdc_tmp.get(), md.get(), nullptr)) {
            return 0;
        }
        unsigned char *abuf = nullptr;
        const int alen =
            ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(si->auth_attr), &abuf, PKCS7_ATTR_VERIFY_it());
        if (alen <= 0 || abuf == nullptr) {
            KVRL_RAISE(ERR_LIB_PKCS7, ERR_R_ASN1_LIB);
            return -1;
        }
        const int r = EVP_DigestUpdate(mdc_tmp.get(), abuf, static_cast<size_t>(alen));
        KVRL_FREE(abuf);
        if (!r) {
            return 0;
        }
    }
    EVP_PKEY *pkey = X509_get0_pkey(x509);
    if (pkey == nullptr) {
        return -1;
    }
    if (EVP_VerifyFinal_ex(mdc_tmp.get(), si->enc_digest->data, static_cast<unsigned int>(si->enc_digest->length), pkey,
                           p7->ctx.libctx, p7->ctx.propq) <= 0) {
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_SIGNATURE_FAILURE);
        return -1;
    }
    return 1;
}

int PKCS7_dataVerify(X509_STORE *cert_store, X509_STORE_CTX *ctx, BIO *bio, PKCS7 *p7, PKCS7_SIGNER_INFO *si) {
    if (p7 == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_INVALID_NULL_POINTER);
        return 0;
    }
    if (p7->d.ptr == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_NO_CONTENT);
        return 0;
    }
    const int nid = type_nid(p7);
    if (nid != NID_pkcs7_signedData && nid != NID_pkcs7_signedAndEnvelopedData) {
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_WRONG_PKCS7_TYPE);
        return 0;
    }
    PKCS7_SIGNED *sd = p7->d.sign;  // the fields sit at the same places in both types
    KOVREL_SK *certs = nid == NID_pkcs7_signedData ? sd->cert : p7->d.signed_and_enveloped->cert;
    KOVREL_SK *crls = nid == NID_pkcs7_signedData ? sd->crl : p7->d.signed_and_enveloped->crl;
    X509 *signer = X509_find_by_issuer_and_serial(certs, si->issuer_and_serial->issuer, si->issuer_and_serial->serial);
    if (signer == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS7, PKCS7_R_UNABLE_TO_FIND_CERTIFICATE);
        return 0;
    }
    if (!X509_STORE_CTX_init(ctx, cert_store, signer, certs)) {
        KVRL_RAISE(ERR_LIB_PKCS7, ERR_R_X509_LIB);
        return 0;
    }
    // The message's CRLs go in after the set-up, which starts the context
    // afresh: set before it, they would never reach the chain check.
    X509_STORE_CTX_set0_crls(ctx, crls);
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SMIME_SIGN);
    if (X509_verify_cert(ctx) <= 0) {
        KVRL_RAISE(ERR_LIB_PKCS7, ERR_R_X509_LIB);
        return 0;
    }
    return PKCS7_signatureVerify(bio, p7, si, signer) > 0 ? 1 : 0;
}

}  // extern "C"

namespace kvrl::pkcs7 {

void free_chain_to(BIO *head, BIO *stop) noexcept { free_chain_until(head, stop); }

}  // namespace kvrl::pkcs7
