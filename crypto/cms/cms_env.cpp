// EnvelopedData (RFC 5652 section 6) and AuthEnvelopedData (RFC 5083):
// creation, the recipient list, the content set-up that also sends the
// content key to every recipient, the finishing steps and the version
// numbers; the recipients of key transport (section 6.2.1) and of a
// key-encryption key (section 6.2.3, with RFC 3394 AES key wrap); and the
// search for the recipient that a caller's key opens.
//
// CT: key-transport decryption without CMS_DEBUG_DECRYPT reports no
// recipient failure: what the RSA decryption gives (with implicit
// rejection, a substitute for a bad block) becomes the content key, and a
// wrong key shows only as a failed content check.
#include "internal/cms.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>
#include <kovrel/rand.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/ct.h"
#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/x509_cert.h"

#include <climits>
#include <cstring>

namespace kvrl::cms {

// Frees through the ASN.1 template, so the parts the recipient holds go with it. RecipOwned uses
// this as its deleter, which lets the add functions return at any failing step without freeing by
// hand.
void free_recipient(CMS_RecipientInfo *ri) noexcept {
    ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(ri), CMS_RecipientInfo_it());
}

namespace {

// The content type decides which member of cms->d is in use, so callers compare this NID before
// they read that union.
int type_of(const CMS_ContentInfo *cms) noexcept { return OBJ_obj2nid(cms->contentType); }
// A recipient's cms_ctx can be null, because recipients_bind stores whatever pointer it is given.
// Null then yields null, the same value that CMS_EnvelopedData_create passes for its library
// context.
KVRL_LIB_CTX *libctx_of(const CMS_CTX *ctx) noexcept { return ctx != nullptr ? ctx->libctx : nullptr; }
const char *propq_of(const CMS_CTX *ctx) noexcept { return ctx != nullptr ? ctx->propq : nullptr; }

void raise_not_enveloped() noexcept { KVRL_RAISE(ERR_LIB_CMS, CMS_R_CONTENT_TYPE_NOT_ENVELOPED_DATA); }

using RecipOwned = kvrl::Owned<CMS_RecipientInfo, free_recipient>;

// The AES key wrap of a KEK length, fetched in the message's context.
EVP_CIPHER *wrap_cipher(size_t keklen, const CMS_CTX *ctx) noexcept {
    // Lengths of 16, 24 and 32 bytes name a cipher and any other length gives null. A failed fetch
    // gives null as well, so the KEK functions report both cases as an invalid key length. The
    // fetched cipher belongs to the caller, who must free it.
    const char *name = keklen == 16   ? "AES-128-WRAP"
                       : keklen == 24 ? "AES-192-WRAP"
                       : keklen == 32 ? "AES-256-WRAP"
                                      : nullptr;
    return name != nullptr ? EVP_CIPHER_fetch(libctx_of(ctx), name, propq_of(ctx)) : nullptr;
}

// The key length in bytes that an AES key wrap NID demands, or 0 for any other NID.
// CMS_add0_recipient_key takes 0 as an unsupported algorithm, and KEK decryption compares the
// result with the length of the key it was given.
size_t kek_length_of(int nid) noexcept {
    switch (nid) {
    case NID_id_aes128_wrap:
        return 16;
    case NID_id_aes192_wrap:
        return 24;
    case NID_id_aes256_wrap:
        return 32;
    default:
        return 0;
    }
}

// The content cipher a decrypted content key must fit (fixed-length mode).
int content_key_length(const CMS_EncryptedContentInfo *ec, const CMS_CTX *ctx) noexcept {
    const ASN1_OBJECT *obj = ec->contentEncryptionAlgorithm->algorithm;
    // The fetch below may fail although the lookup by NID then succeeds. The mark lets a success
    // drop the errors of that first attempt.
    ERR_place_mark();
    char name[50];
    kvrl::own::Cipher fetched;
    // The last argument 0 asks for a name where the object has one and for the dotted number
    // otherwise, so a cipher known only to a provider can still be fetched by its OID.
    if (OBJ_obj2txt(name, sizeof(name), obj, 0) > 0) {
        fetched.reset(EVP_CIPHER_fetch(libctx_of(ctx), name, propq_of(ctx)));
    }
    // The pointer is borrowed from fetched, which has to stay in scope until the key length has
    // been read.
    const EVP_CIPHER *c = fetched.get();
    if (c == nullptr) {
        const int nid = OBJ_obj2nid(obj);
        // The fallback is the built-in name table. Its entries are not owned here, which is why
        // this result never goes into fetched.
        c = nid != NID_UNDEF ? EVP_get_cipherbyname(OBJ_nid2sn(nid)) : nullptr;
    }
    if (c == nullptr) {
        // Only the mark goes; the errors of the failed fetch stay on the queue beneath the
        // unknown-cipher error.
        ERR_drop_last_mark();
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_UNKNOWN_CIPHER);
        return -1;
    }
    ERR_unwind_to_mark();
    return EVP_CIPHER_get_key_length(c);
}

// ---- Key transport.

bool cms_RecipientInfo_ktri_encrypt(CMS_ContentInfo *cms, CMS_RecipientInfo *ri) noexcept {
    CMS_EncryptedContentInfo *ec = kvrl_cms_get0_encrypted_content(cms);
    if (ec == nullptr) {
        return false;
    }
    CMS_KeyTransRecipientInfo *ktri = ri->d.ktri;
    bool ok = false;
    // Without a context, CMS_add1_recipient has already run the envelope step, and a plain
    // encryption context is enough. An existing context comes from CMS_KEY_PARAM: the caller may
    // have changed its settings, so the envelope step was put off until now, when those settings
    // are final.
    if (ktri->pctx == nullptr) {
        ktri->pctx = EVP_PKEY_CTX_new_for_key(libctx_of(ktri->cms_ctx), ktri->pkey, propq_of(ktri->cms_ctx));
        ok = ktri->pctx != nullptr && EVP_PKEY_init_encrypt(ktri->pctx) > 0;
    } else {
        ok = kvrl_cms_env_asn1_ctrl(ri, 0);
    }
    size_t outlen = 0;
    unsigned char *out = nullptr;
    if (ok) {
        // With a null output the call reports only the space needed, 256 bytes for a 2048-bit RSA
        // key, for example. The INT_MAX bound protects the cast below, as ASN.1 strings hold their
        // length in an int.
        ok = EVP_PKEY_encrypt(ktri->pctx, nullptr, &outlen, ec->key, ec->keylen) > 0 && outlen <= INT_MAX;
    }
    if (ok) {
        out = static_cast<unsigned char *>(KVRL_MALLOC(outlen));
        // outlen goes in as the capacity and comes back as the number of bytes written, and it is
        // this second value that gets stored.
        ok = out != nullptr && EVP_PKEY_encrypt(ktri->pctx, out, &outlen, ec->key, ec->keylen) > 0;
    }
    if (ok) {
        // The string takes over the buffer, so out must not be freed on this path.
        ASN1_STRING_set0(ktri->encryptedKey, out, static_cast<int>(outlen));
    } else {
        KVRL_FREE(out);
    }
    EVP_PKEY_CTX_release(ktri->pctx);
    // The pointer is cleared because the recipient lives on, and both a later encryption and
    // CMS_RecipientInfo_get0_pkey_ctx look at it.
    ktri->pctx = nullptr;
    return ok;
}

// Fixed-length mode: the content key is the decryption's result when that
// succeeded with exactly the cipher's key length, else what an earlier
// recipient left (every key-transport recipient is tried in turn), else
// random bytes of that length.  CT: which of the two it is shows neither in a branch nor
// in the errors; with implicit rejection a bad block decrypts to a
// substitute anyway.
bool fixed_length_decrypt(CMS_KeyTransRecipientInfo *ktri, size_t keylen, const CMS_EncryptedContentInfo *ec,
                          unsigned char **out, size_t *outlen) noexcept {
    const auto *in = ktri->encryptedKey->data;
    const auto inlen = static_cast<size_t>(ktri->encryptedKey->length);
    size_t cap = 0;
    // This call asks for the size alone and has not decrypted anything yet, so returning early
    // here tells nothing about the padding of the block.
    if (EVP_PKEY_decrypt(ktri->pctx, nullptr, &cap, in, inlen) <= 0 || cap == 0) {
        return false;
    }
    // The conditional copy below reads keylen bytes from buf whatever the decryption gave. With a
    // 32-byte content key and a reported size of 20, cap rises to 32 and the read stays inside the
    // buffer.
    if (cap < keylen) {
        cap = keylen;
    }
    auto *key = static_cast<unsigned char *>(KVRL_MALLOC(keylen));
    // Zeroed memory, so the bytes that a short or failed decryption leaves unwritten still have a
    // defined value when the copy reads them.
    auto *buf = static_cast<unsigned char *>(KVRL_ZALLOC(cap));
    // decrypt_with_pkey wipes ec->key before its search, so within that search a key of the right
    // length found here was left by an earlier recipient. Carrying it forward keeps a good key
    // alive when later recipients fail.
    const bool have_prev = ec->key != nullptr && ec->keylen == keylen;
    if (have_prev && key != nullptr) {
        std::memcpy(key, ec->key, keylen);
    }
    // The fallback has to be complete before the decryption runs. Preparing it only after a
    // failure would make a bad block take visibly more work than a good one.
    if (key == nullptr || buf == nullptr ||
        (!have_prev && RAND_priv_bytes_ex(libctx_of(ktri->cms_ctx), key, keylen, 0) <= 0)) {
        KVRL_FREE(key);
        KVRL_FREE(buf);
        return false;
    }
    size_t got = cap;
    const int r = EVP_PKEY_decrypt(ktri->pctx, buf, &got, in, inlen);
    using kvrl::ct::Mask;
    // Both conditions are joined as masks, without a short circuit. For a 32-byte content cipher,
    // a successful result of 32 bytes gives an all-ones mask, while a 16-byte result or a failed
    // call gives zero.
    const Mask<size_t> good = Mask<size_t>::from_bool(r > 0) & Mask<size_t>::equal(got, keylen);
    // Reads and writes the same keylen bytes for either mask value; with a zero mask, key keeps
    // the fallback.
    kvrl::ct::cond_copy(Mask<uint8_t>::from_mask(good), key, buf, keylen);
    KVRL_CLEAR_FREE(buf, cap);
    // An RSA failure would otherwise leave errors behind that tell the two outcomes apart.
    ERR_clear_all();
    *out = key;
    *outlen = keylen;
    // True means that a key of the right length was delivered, not that this recipient's block was
    // a good one. A wrong key is found out later, by the content.
    return true;
}

// CT: from the RSA result to the installed content key nothing branches
// on the key's bytes (fixed-length mode above).
bool cms_RecipientInfo_ktri_decrypt(CMS_ContentInfo *cms, CMS_RecipientInfo *ri) noexcept {
    CMS_EncryptedContentInfo *ec = kvrl_cms_get0_encrypted_content(cms);
    if (ec == nullptr) {
        return false;
    }
    CMS_KeyTransRecipientInfo *ktri = ri->d.ktri;
    if (ktri->pkey == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NO_PRIVATE_KEY);
        return false;
    }
    // Zero stands for the ordinary mode, where the length of the decrypted key is whatever the
    // block held. The fixed mode applies when the caller gave no certificate and did not ask for
    // debugging, since several recipients may then be tried with one key.
    size_t fixedlen = 0;
    if (ec->havenocert && !ec->debug) {
        const int n = content_key_length(ec, ktri->cms_ctx);
        // A length of 0 is refused along with the error value -1, because 0 would silently select
        // the ordinary mode below.
        if (n <= 0) {
            return false;
        }
        fixedlen = static_cast<size_t>(n);
    }
    // The context is stored in the recipient before the envelope step runs, because that step is
    // handed only ri and has to find the context there.
    ktri->pctx = EVP_PKEY_CTX_new_for_key(libctx_of(ktri->cms_ctx), ktri->pkey, propq_of(ktri->cms_ctx));
    bool ok = ktri->pctx != nullptr && EVP_PKEY_init_decrypt(ktri->pctx) > 0 && kvrl_cms_env_asn1_ctrl(ri, 1);
    unsigned char *ek = nullptr;
    size_t eklen = 0;
    if (ok && fixedlen != 0) {
        ok = fixed_length_decrypt(ktri, fixedlen, ec, &ek, &eklen);
    } else if (ok) {
        ok = evp_pkey_decrypt_alloc(ktri->pctx, &ek, &eklen, 0, ktri->encryptedKey->data,
                                    static_cast<size_t>(ktri->encryptedKey->length)) > 0;
    }
    if (ok) {
        // The old key is wiped only now, since fixed_length_decrypt may just have read it as its
        // fallback. When the decryption fails, the earlier key stays in place.
        wipe_key(&ec->key, &ec->keylen);
        ec->key = ek;
        ec->keylen = eklen;
    } else {
        // Drops whatever the failed attempt left in the local buffer; ec->key is not touched.
        wipe_key(&ek, &eklen);
    }
    EVP_PKEY_CTX_release(ktri->pctx);
    ktri->pctx = nullptr;
    return ok;
}

// ---- KEK.

bool cms_RecipientInfo_kekri_encrypt(CMS_ContentInfo *cms, CMS_RecipientInfo *ri) noexcept {
    CMS_EncryptedContentInfo *ec = kvrl_cms_get0_encrypted_content(cms);
    if (ec == nullptr) {
        return false;
    }
    CMS_KEKRecipientInfo *kekri = ri->d.kekri;
    // A recipient read from a message carries no key of its own, so one has to be set with
    // CMS_RecipientInfo_set0_key before this works.
    if (kekri->key == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NO_KEY);
        return false;
    }
    // The wrap is chosen by the length of the key. It agrees with keyEncryptionAlgorithm for
    // recipients made by CMS_add0_recipient_key, which checks or derives the NID from that same
    // length.
    kvrl::own::Cipher cipher(wrap_cipher(kekri->keylen, kekri->cms_ctx));
    if (cipher == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_INVALID_KEY_LENGTH);
        return false;
    }
    // A 32-byte content key, for example, wraps to 40 bytes.
    const size_t outcap = ec->keylen + 8;
    auto *out = static_cast<unsigned char *>(KVRL_MALLOC(outcap));
    if (out == nullptr) {
        return false;
    }
    kvrl::own::CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (ctx == nullptr) {
        KVRL_FREE(out);
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_EVP_LIB);
        return false;
    }
    int outl = 0, finl = 0;
    // The range check stands first so that the cast of the key length to int in the update cannot
    // overflow. The last condition demands exactly the computed size: a different count would mean
    // that the stored length does not describe the data.
    const bool ok = ec->keylen <= INT_MAX - 8 &&
                    EVP_EncryptInit_ex(ctx.get(), cipher.get(), nullptr, kekri->key, nullptr) > 0 &&
                    EVP_EncryptUpdate(ctx.get(), out, &outl, ec->key, static_cast<int>(ec->keylen)) > 0 &&
                    EVP_EncryptFinal_ex(ctx.get(), out + outl, &finl) > 0 && static_cast<size_t>(outl + finl) == outcap;
    if (!ok) {
        KVRL_FREE(out);
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_WRAP_ERROR);
        return false;
    }
    // Ownership of out moves into the recipient and replaces the data of an earlier wrap.
    ASN1_STRING_set0(kekri->encryptedKey, out, static_cast<int>(outcap));
    return true;
}

// Unwraps encryptedKey with the KEK lent or set on the recipient. Unlike RSA key transport, AES
// key wrap has a built-in integrity check, so a wrong key is reported as a failure here and no
// substitute key is needed.
bool cms_RecipientInfo_kekri_decrypt(CMS_ContentInfo *cms, CMS_RecipientInfo *ri) noexcept {
    CMS_EncryptedContentInfo *ec = kvrl_cms_get0_encrypted_content(cms);
    if (ec == nullptr) {
        return false;
    }
    CMS_KEKRecipientInfo *kekri = ri->d.kekri;
    if (kekri->key == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NO_KEY);
        return false;
    }
    // The algorithm named in the message must demand the length of the caller's key. With an
    // AES-256 wrap in the message and a 16-byte key, 32 differs from 16 and the attempt ends
    // before anything is unwrapped. An algorithm that is not an AES wrap gives 0 and fails for any
    // real key.
    if (kek_length_of(OBJ_obj2nid(kekri->keyEncryptionAlgorithm->algorithm)) != kekri->keylen) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_INVALID_KEY_LENGTH);
        return false;
    }
    const ASN1_OCTET_STRING *wrapped = kekri->encryptedKey;
    // The lower bound also keeps the subtraction of 8 below from wrapping around to a huge size.
    if (wrapped->length < 16) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_INVALID_ENCRYPTED_KEY_LENGTH);
        return false;
    }
    kvrl::own::Cipher cipher(wrap_cipher(kekri->keylen, kekri->cms_ctx));
    if (cipher == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_INVALID_KEY_LENGTH);
        return false;
    }
    // The unwrapped key is 8 bytes shorter than its wrapped form: 40 bytes give 32. The variable
    // is not const because wipe_key takes its address.
    size_t outcap = static_cast<size_t>(wrapped->length) - 8;
    auto *out = static_cast<unsigned char *>(KVRL_MALLOC(outcap));
    if (out == nullptr) {
        return false;
    }
    kvrl::own::CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (ctx == nullptr) {
        KVRL_FREE(out);
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_EVP_LIB);
        return false;
    }
    int outl = 0, finl = 0;
    const bool ok = EVP_DecryptInit_ex(ctx.get(), cipher.get(), nullptr, kekri->key, nullptr) > 0 &&
                    EVP_DecryptUpdate(ctx.get(), out, &outl, wrapped->data, wrapped->length) > 0 &&
                    EVP_DecryptFinal_ex(ctx.get(), out + outl, &finl) > 0;
    if (!ok) {
        // The unwrap may have written key bytes before its check failed.
        wipe_key(&out, &outcap);
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_UNWRAP_ERROR);
        return false;
    }
    // The previous content key is replaced only after the unwrap has passed its check, so a failed
    // recipient leaves an already installed key alone.
    wipe_key(&ec->key, &ec->keylen);
    ec->key = out;
    ec->keylen = static_cast<size_t>(outl + finl);
    // If the cipher reported fewer bytes than the buffer holds, the rest is cleared here, because
    // later wipes cover only ec->keylen bytes.
    if (ec->keylen < outcap) {
        KOVREL_mem_wipe(out + ec->keylen, outcap - ec->keylen);
    }
    return true;
}

// ---- Versions (RFC 5652 section 6.1).

void enveloped_set_version(CMS_EnvelopedData *env) noexcept {
    if (env->version >= 4) {
        return;
    }
    if (env->originatorInfo != nullptr) {
        for (int i = 0; i < KOVREL_sk_count(env->originatorInfo->certificates); ++i) {
            auto *cch = static_cast<CMS_CertificateChoices *>(KOVREL_sk_get(env->originatorInfo->certificates, i));
            // Nothing ranks above 4, so the search can stop at the first certificate of another
            // format.
            if (cch->type == kCmsCertChoiceOther) {
                env->version = 4;
                return;
            }
            // No return here: a later certificate or a revocation entry of another format may
            // still raise the version to 4.
            if (cch->type == kCmsCertChoiceV2Acert && env->version < 3) {
                env->version = 3;
            }
        }
        for (int i = 0; i < KOVREL_sk_count(env->originatorInfo->crls); ++i) {
            auto *rch = static_cast<CMS_RevocationInfoChoice *>(KOVREL_sk_get(env->originatorInfo->crls, i));
            if (rch->type == kCmsRevChoiceOther) {
                env->version = 4;
                return;
            }
        }
    }
    // The recipients and attributes below can ask for 3 at most, so they have no say once 3 has
    // been reached.
    if (env->version >= 3) {
        return;
    }
    for (int i = 0; i < KOVREL_sk_count(env->recipientInfos); ++i) {
        auto *ri = static_cast<CMS_RecipientInfo *>(KOVREL_sk_get(env->recipientInfos, i));
        // KEM recipients are counted with the "other" kind because they are carried inside it, as
        // the path ri->d.ori->d.kemri shows.
        if (ri->type == kCmsRecipPwri || ri->type == kCmsRecipOther || ri->type == kCmsRecipKem) {
            env->version = 3;
            return;
        }
        // Sets 2 but keeps looking, since a password recipient further down the list would still
        // demand 3.
        if (ri->type != kCmsRecipKtri || ri->d.ktri->version != 0) {
            env->version = 2;
        }
    }
    if (env->originatorInfo != nullptr || env->unprotectedAttrs != nullptr) {
        env->version = 2;
    }
    // Whatever else the field held, such as a value of 1, becomes 0 when nothing above asked for
    // more.
    if (env->version != 2) {
        env->version = 0;
    }
}

// Every recipient gets the content key.
bool encrypt_recipients(CMS_ContentInfo *cms, KOVREL_SK *ris) noexcept {
    // An empty list succeeds, which allows a message to be built without recipients. The first
    // failure stops the loop, leaving earlier recipients with their encrypted keys; the callers
    // then discard the BIO.
    for (int i = 0; i < KOVREL_sk_count(ris); ++i) {
        if (CMS_RecipientInfo_encrypt(cms, static_cast<CMS_RecipientInfo *>(KOVREL_sk_get(ris, i))) <= 0) {
            KVRL_RAISE(ERR_LIB_CMS, CMS_R_ERROR_SETTING_RECIPIENTINFO);
            return false;
        }
    }
    return true;
}

// Finds the cipher BIO in the chain and borrows its context, which stays owned by that BIO. A
// chain without a cipher BIO gives null.
EVP_CIPHER_CTX *cipher_ctx_of(BIO *chain) noexcept {
    BIO *b = BIO_find_type(chain, BIO_TYPE_CIPHER);
    EVP_CIPHER_CTX *cctx = nullptr;
    if (b != nullptr) {
        BIO_ctrl(b, BIO_C_GET_CIPHER_CTX, 0, &cctx);
    }
    return cctx;
}

CMS_ContentInfo *enveloped_create(const EVP_CIPHER *cipher, KVRL_LIB_CTX *libctx, const char *propq,
                                  bool auth) noexcept {
    // Holds the message until it is complete, so each failure below frees what has been attached
    // so far.
    kvrl::Owned<CMS_ContentInfo, CMS_ContentInfo_free> cms(CMS_ContentInfo_new_ex(libctx, propq));
    bool ok = cms != nullptr;
    if (ok) {
        CMS_EncryptedContentInfo *ec = nullptr;
        if (auth) {
            auto *aenv = reinterpret_cast<CMS_AuthEnvelopedData *>(ASN1_item_new(CMS_AuthEnvelopedData_it()));
            ok = aenv != nullptr;
            if (ok) {
                // Attached at once, so the new structure belongs to the message before the next
                // step can fail.
                cms->d.authEnvelopedData = aenv;
                aenv->version = 0;
                ec = aenv->authEncryptedContentInfo;
            }
        } else {
            auto *env = reinterpret_cast<CMS_EnvelopedData *>(ASN1_item_new(CMS_EnvelopedData_it()));
            ok = env != nullptr;
            if (ok) {
                cms->d.envelopedData = env;
                env->version = 0;
                ec = env->encryptedContentInfo;
            }
        }
        if (!ok) {
            KVRL_RAISE(ERR_LIB_CMS, ERR_R_ASN1_LIB);
        } else {
            ASN1_OBJECT_free(cms->contentType);
            // Type and union member have to agree by now, because the set-up below can fail and
            // the message is then freed by its type. The old type object is freed first, as the
            // field owns it.
            cms->contentType = OBJ_nid2obj(auth ? NID_id_smime_ct_authEnvelopedData : NID_pkcs7_envelopedData);
            ASN1_OBJECT_free(ec->contentType);
            ec->contentType = OBJ_nid2obj(NID_pkcs7_data);
            // No key is passed, only the cipher. A non-null ec->cipher is also what later tells
            // the init functions that this message is to be encrypted.
            ok = kvrl_cms_EncryptedContent_init(ec, cipher, nullptr, 0, &cms->ctx);
        }
    }
    if (!ok) {
        KVRL_RAISE(ERR_LIB_CMS, kCmsLib);
        return nullptr;
    }
    return cms.release();
}

bool cms_AuthEnvelopedData_set_aad(BIO *b, KOVREL_SK *attrs) noexcept {
    EVP_CIPHER_CTX *cctx = cipher_ctx_of(b);
    if (cctx == nullptr) {
        return false;
    }
    // The direction of the cipher context selects the template, so sending and receiving can
    // encode the attributes under different rules.
    const ASN1_ITEM *it = EVP_CIPHER_CTX_is_encrypting(cctx) ? CMS_Attributes_Sign_it() : CMS_Attributes_Verify_it();
    unsigned char *der = nullptr;
    // With der null on entry, the encoder allocates the buffer itself, and it has to be freed
    // here.
    const int len = ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(attrs), &der, it);
    if (len <= 0 || der == nullptr) {
        KVRL_FREE(der);
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_ASN1_LIB);
        return false;
    }
    int outl = 0;
    // A null output marks the input as additional authenticated data: it goes into the tag but
    // produces no ciphertext. The cipher must already have its key and IV, and no content may have
    // passed through yet.
    const bool ok = EVP_CipherUpdate(cctx, nullptr, &outl, der, len) > 0;
    KVRL_FREE(der);
    if (!ok) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_CTRL_FAILURE);
    }
    return ok;
}

}  // namespace
}  // namespace kvrl::cms

using namespace kvrl::cms;

// Returns a borrowed pointer, or null with an error when the type is another one or the structure
// is absent. Authenticated messages are refused here and have their own accessor below.
CMS_EnvelopedData *kvrl_cms_get0_enveloped(CMS_ContentInfo *cms) {
    if (type_of(cms) != NID_pkcs7_envelopedData || cms->d.envelopedData == nullptr) {
        raise_not_enveloped();
        return nullptr;
    }
    return cms->d.envelopedData;
}

CMS_AuthEnvelopedData *kvrl_cms_get0_auth_enveloped(CMS_ContentInfo *cms) {
    if (type_of(cms) != NID_id_smime_ct_authEnvelopedData || cms->d.authEnvelopedData == nullptr) {
        raise_not_enveloped();
        return nullptr;
    }
    return cms->d.authEnvelopedData;
}

// The common entry for the recipient functions, which work the same on both content types once
// they hold this part. A matching type with an absent structure gives null without raising an
// error, unlike a wrong type.
CMS_EncryptedContentInfo *kvrl_cms_get0_encrypted_content(CMS_ContentInfo *cms) {
    switch (type_of(cms)) {
    case NID_pkcs7_envelopedData:
        return cms->d.envelopedData != nullptr ? cms->d.envelopedData->encryptedContentInfo : nullptr;
    case NID_id_smime_ct_authEnvelopedData:
        return cms->d.authEnvelopedData != nullptr ? cms->d.authEnvelopedData->authEncryptedContentInfo : nullptr;
    default:
        raise_not_enveloped();
        return nullptr;
    }
}

namespace kvrl::cms {

// Returns the address of the list pointer rather than the list, so that the add functions can
// create the list in place. The result is null for a wrong type; a non-null result may still point
// to a null list.
KOVREL_SK **recipient_list(CMS_ContentInfo *cms) noexcept {
    switch (type_of(cms)) {
    case NID_pkcs7_envelopedData:
        if (cms->d.envelopedData != nullptr) {
            return &cms->d.envelopedData->recipientInfos;
        }
        break;
    case NID_id_smime_ct_authEnvelopedData:
        if (cms->d.authEnvelopedData != nullptr) {
            return &cms->d.authEnvelopedData->recipientInfos;
        }
        break;
    default:
        break;
    }
    raise_not_enveloped();
    return nullptr;
}

}  // namespace kvrl::cms

void kvrl_cms_RecipientInfos_set_cmsctx(CMS_ContentInfo *cms) {
    // The type is tested here first because recipient_list raises an error for other contents, and
    // binding has to pass over those quietly. The same test makes the dereference below valid.
    const int t = type_of(cms);
    if ((t != NID_pkcs7_envelopedData || cms->d.envelopedData == nullptr) &&
        (t != NID_id_smime_ct_authEnvelopedData || cms->d.authEnvelopedData == nullptr)) {
        return;
    }
    // The recipients keep the address of cms->ctx, not a copy, so they must not be used after the
    // message is gone.
    recipients_bind(*recipient_list(cms), &cms->ctx);
}

namespace kvrl::cms {

void recipients_bind(KOVREL_SK *ris, const CMS_CTX *ctx) noexcept {
    for (int i = 0; i < KOVREL_sk_count(ris); ++i) {
        auto *ri = static_cast<CMS_RecipientInfo *>(KOVREL_sk_get(ris, i));
        switch (ri->type) {
        case kCmsRecipKtri:
            ri->d.ktri->cms_ctx = ctx;
            // The certificate needs the library context too, and a null ctx has none to hand on.
            if (ri->d.ktri->recip != nullptr && ctx != nullptr) {
                (void)kvrl_x509_set_libctx(ri->d.ktri->recip, ctx->libctx, ctx->propq);
            }
            break;
        case kCmsRecipKari:
            ri->d.kari->cms_ctx = ctx;
            break;
        case kCmsRecipKekri:
            ri->d.kekri->cms_ctx = ctx;
            break;
        case kCmsRecipPwri:
            ri->d.pwri->cms_ctx = ctx;
            break;
        case kCmsRecipKem:
            // A KEM recipient sits one level deeper, inside the "other" recipient.
            ri->d.ori->d.kemri->cms_ctx = ctx;
            break;
        default:
            break;
        }
    }
}

}  // namespace kvrl::cms

// Returns the kind of recipient a key can serve, or -1 if it can serve none. The key's own
// "ri-type" parameter comes first, then the known key types, and last a trial of its operations.
// Encrypting and decrypting both use this answer, so a change here moves both sides.
int kvrl_cms_pkey_get_ri_type(EVP_PKEY *pk) {
    int v = 0;
    ERR_place_mark();
    const bool has = EVP_PKEY_get_integer_param(pk, "ri-type", &v) > 0;
    // Most keys need not know this parameter, so a failed query is no error for the caller.
    ERR_unwind_to_mark();
    if (has) {
        return v;
    }
    if (EVP_PKEY_has_type_name(pk, "DH") || EVP_PKEY_has_type_name(pk, "DHX") || EVP_PKEY_has_type_name(pk, "EC")) {
        return kCmsRecipKari;
    }
    // DSA keys can only sign, so they can neither receive nor agree on a content key.
    if (EVP_PKEY_has_type_name(pk, "DSA")) {
        return -1;
    }
    if (EVP_PKEY_has_type_name(pk, "RSA")) {
        return kCmsRecipKtri;
    }
    // Any other key: what its operations can do.
    ERR_place_mark();
    int kind = kCmsRecipKtri;
    kvrl::own::PkeyCtx ctx(EVP_PKEY_CTX_new_for_key(nullptr, pk, nullptr));
    if (ctx != nullptr) {
        // The order of the trials settles keys with several abilities: one that can both derive
        // and encapsulate counts as key agreement. A key that passes none of them keeps the
        // key-transport default and fails later, when it is used.
        if (EVP_PKEY_init_encrypt(ctx.get()) > 0) {
            kind = kCmsRecipKtri;
        } else if (EVP_PKEY_derive_init_noparams(ctx.get()) > 0) {
            kind = kCmsRecipKari;
        } else if (EVP_PKEY_init_encapsulate(ctx.get(), nullptr) > 0) {
            kind = kCmsRecipKem;
        }
    }
    ERR_unwind_to_mark();
    return kind;
}

int kvrl_cms_pkey_is_ri_type_supported(EVP_PKEY *pk, int ri_type) {
    const int supported = kvrl_cms_pkey_get_ri_type(pk);
    // The test for a negative value keeps a caller's ri_type of -1 from matching the -1 of a key
    // that serves no recipient.
    return supported >= 0 && supported == ri_type ? 1 : 0;
}

// Runs the step that belongs to the key type and ties the recipient's algorithm fields to its EVP
// context. cmd is 0 when encrypting and 1 when decrypting. Callers treat a result of 0 or less, or
// plain zero, as failure.
int kvrl_cms_env_asn1_ctrl(CMS_RecipientInfo *ri, int cmd) {
    if (ri->type == kCmsRecipKari) {
        EVP_PKEY_CTX *pctx = ri->d.kari->pctx;
        // The key type is read from the derivation context, so that context has to be set up
        // before this call.
        EVP_PKEY *own = pctx != nullptr ? EVP_PKEY_CTX_get0_key(pctx) : nullptr;
        if (own == nullptr) {
            return 0;
        }
        if (EVP_PKEY_has_type_name(own, "EC")) {
            return kvrl_cms_ecdh_envelope(ri, cmd);
        }
        if (EVP_PKEY_has_type_name(own, "DHX") || EVP_PKEY_has_type_name(own, "DH")) {
            return kvrl_cms_dh_envelope(ri, cmd);
        }
        // No other deriving key has a key-agreement message format here
        // (its KDF and wrap parameters would never be written or read).
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NOT_SUPPORTED_FOR_THIS_KEY_TYPE);
        return 0;
    }
    if (ri->type == kCmsRecipKem) {
        return kvrl_cms_kem_envelope(ri, cmd);
    }
    if (ri->type != kCmsRecipKtri) {
        return 0;
    }
    // Each key type's step serves its own recipient kind only: an EC or DH
    // key set on a key-transport recipient must not reach the
    // key-agreement steps, which read the key-agreement record.
    EVP_PKEY *pk = ri->d.ktri->pkey;
    if (pk != nullptr && EVP_PKEY_has_type_name(pk, "RSA")) {
        return kvrl_cms_rsa_envelope(ri, cmd);
    }
    // Other key-transport keys, or none at all, have no extra step, and that counts as success.
    return 1;
}

// The content set-up when encrypting: the cipher BIO, then the content key
// sent to every recipient; the key is gone afterwards, whatever happened.
static BIO *cms_EnvelopedData_Encryption_init_bio(CMS_ContentInfo *cms) {
    CMS_EnvelopedData *env = cms->d.envelopedData;
    CMS_EncryptedContentInfo *ec = env->encryptedContentInfo;
    kvrl::own::Bio b(kvrl_cms_EncryptedContent_init_bio(ec, &cms->ctx, 0));
    if (b == nullptr) {
        return nullptr;
    }
    // The set-up above has to come first, because the creation step stored only a cipher and the
    // recipients need the finished content key.
    const bool ok = encrypt_recipients(cms, env->recipientInfos);
    if (ok) {
        // Only now are all recipients in their final form, and their kinds and versions feed into
        // this number.
        enveloped_set_version(env);
    }
    // Clearing the cipher ends the encrypting state; the cipher BIO already holds its own key
    // schedule, so the raw key is no longer needed. A further call to the init function would take
    // the decrypting path.
    ec->cipher = nullptr;
    wipe_key(&ec->key, &ec->keylen);
    return ok ? b.release() : nullptr;
}

BIO *kvrl_cms_EnvelopedData_init_bio(CMS_ContentInfo *cms) {
    CMS_EnvelopedData *env = kvrl_cms_get0_enveloped(cms);
    if (env == nullptr) {
        return nullptr;
    }
    // The creator's cipher decides the direction before the set-up clears it.
    if (env->encryptedContentInfo->cipher != nullptr) {
        return cms_EnvelopedData_Encryption_init_bio(cms);
    }
    // When decrypting, the content key must already have been installed in the structure by one of
    // the CMS_decrypt_set1 functions or CMS_RecipientInfo_decrypt.
    return kvrl_cms_EncryptedContent_init_bio(env->encryptedContentInfo, &cms->ctx, 0);
}

BIO *kvrl_cms_AuthEnvelopedData_init_bio(CMS_ContentInfo *cms) {
    CMS_AuthEnvelopedData *aenv = kvrl_cms_get0_auth_enveloped(cms);
    if (aenv == nullptr) {
        return nullptr;
    }
    CMS_EncryptedContentInfo *ec = aenv->authEncryptedContentInfo;
    // No cipher means decryption, and the expected tag must be in place before the BIO is built.
    // It is only borrowed from aenv->mac, which has to outlive its use; an absent mac gives a null
    // tag of length 0.
    if (ec->cipher == nullptr) {
        ec->tag = aenv->mac != nullptr ? aenv->mac->data : nullptr;
        ec->taglen = aenv->mac != nullptr ? static_cast<size_t>(aenv->mac->length) : 0;
    }
    kvrl::own::Bio b(kvrl_cms_EncryptedContent_init_bio(ec, &cms->ctx, 1));
    if (b == nullptr) {
        return nullptr;
    }
    // The attributes go in before the BIO is handed out, since authenticated data cannot follow
    // content. Messages without attributes skip the step.
    bool ok = aenv->authAttrs == nullptr || cms_AuthEnvelopedData_set_aad(b.get(), aenv->authAttrs);
    // Decryption is finished here: there are no recipients to encrypt to.
    if (ok && ec->cipher == nullptr) {
        return b.release();
    }
    if (ok) {
        ok = encrypt_recipients(cms, aenv->recipientInfos);
        if (ok) {
            aenv->version = 0;
        }
    }
    // Reached after encryption, successful or not, and after authenticated data was refused on
    // decryption; in each case the raw key is dropped.
    ec->cipher = nullptr;
    wipe_key(&ec->key, &ec->keylen);
    return ok ? b.release() : nullptr;
}

int kvrl_cms_EnvelopedData_final(CMS_ContentInfo *cms, BIO *chain) {
    CMS_EnvelopedData *env = kvrl_cms_get0_enveloped(cms);
    if (env == nullptr) {
        return 0;
    }
    if (BIO_find_type(chain, BIO_TYPE_CIPHER) == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_CONTENT_NOT_FOUND);
        return 0;
    }
    // Worked out again because originator data or attributes may have been added since the set-up.
    // It can rise from 0 to 2 in this way, for example.
    enveloped_set_version(env);
    return 1;
}

// When encrypting, fetches the tag from the cipher and stores it as the message's mac. An AEAD
// cipher has a tag only after its last block, so the chain must have been flushed before this
// call.
int kvrl_cms_AuthEnvelopedData_final(CMS_ContentInfo *cms, BIO *cmsbio) {
    CMS_AuthEnvelopedData *aenv = kvrl_cms_get0_auth_enveloped(cms);
    EVP_CIPHER_CTX *cctx = cipher_ctx_of(cmsbio);
    if (aenv == nullptr || cctx == nullptr) {
        return 0;
    }
    if (!EVP_CIPHER_CTX_is_encrypting(cctx)) {
        return 1;  // the cipher checked the tag at the end of the content
    }
    const int taglen = EVP_CIPHER_CTX_get_tag_length(cctx);
    // A tag length of 0 or less leaves tag null and ends in the error below.
    unsigned char *tag = taglen > 0 ? static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(taglen))) : nullptr;
    if (tag == nullptr || EVP_CIPHER_CTX_ctrl(cctx, EVP_CTRL_AEAD_GET_TAG, taglen, tag) <= 0) {
        KVRL_FREE(tag);
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_CIPHER_GET_TAG);
        return 0;
    }
    // The mac field may be absent in a message that is being created, so it is made on first use
    // and kept afterwards.
    if (aenv->mac == nullptr && (aenv->mac = ASN1_OCTET_STRING_new()) == nullptr) {
        KVRL_FREE(tag);
        return 0;
    }
    // The mac takes over the tag buffer, which is therefore freed only on the failure paths above.
    ASN1_STRING_set0(aenv->mac, tag, taglen);
    return 1;
}

using kvrl::cms::RecipOwned;

extern "C" {

CMS_ContentInfo *CMS_EnvelopedData_create_ex(const EVP_CIPHER *cipher, KVRL_LIB_CTX *libctx, const char *propq) {
    return kvrl::cms::enveloped_create(cipher, libctx, propq, false);
}
CMS_ContentInfo *CMS_EnvelopedData_create(const EVP_CIPHER *cipher) {
    return CMS_EnvelopedData_create_ex(cipher, nullptr, nullptr);
}
CMS_ContentInfo *CMS_AuthEnvelopedData_create_ex(const EVP_CIPHER *cipher, KVRL_LIB_CTX *libctx, const char *propq) {
    return kvrl::cms::enveloped_create(cipher, libctx, propq, true);
}
CMS_ContentInfo *CMS_AuthEnvelopedData_create(const EVP_CIPHER *cipher) {
    return CMS_AuthEnvelopedData_create_ex(cipher, nullptr, nullptr);
}

// The list stays owned by the message. Null can mean a wrong content type, which raises an error,
// or simply that no list exists, which does not.
KOVREL_SK *CMS_get0_RecipientInfo_list(CMS_ContentInfo *cms) {
    KOVREL_SK **list = kvrl::cms::recipient_list(cms);
    return list != nullptr ? *list : nullptr;
}

int CMS_RecipientInfo_type(CMS_RecipientInfo *ri) { return ri->type; }

// Lets a caller adjust the operation before it runs. For key transport the context exists between
// CMS_add1_recipient with CMS_KEY_PARAM and the encryption, and is null otherwise. KEK, password
// and other recipients have none and give null.
EVP_PKEY_CTX *CMS_RecipientInfo_get0_pkey_ctx(CMS_RecipientInfo *ri) {
    if (ri->type == kCmsRecipKari) {
        return ri->d.kari->pctx;
    }
    if (ri->type == kCmsRecipKem) {
        return ri->d.ori->d.kemri->pctx;
    }
    return ri->type == kCmsRecipKtri ? ri->d.ktri->pctx : nullptr;
}

// Builds a recipient for the certificate's key and appends it to the message. The list owns the
// result and the caller gets a borrowed pointer. The certificate and key gain references of their
// own, so the caller keeps his. The key's kind chooses the branch, and key transport is the one
// built in place.
CMS_RecipientInfo *CMS_add1_recipient(CMS_ContentInfo *cms, X509 *recip, EVP_PKEY *originatorPrivKey, X509 *originator,
                                      unsigned int flags) {
    KOVREL_SK **ris = kvrl::cms::recipient_list(cms);
    if (ris == nullptr) {
        return nullptr;
    }
    // A list created here stays in the message, empty, if a later step fails.
    if (*ris == nullptr && (*ris = KOVREL_sk_create()) == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    RecipOwned ri(reinterpret_cast<CMS_RecipientInfo *>(ASN1_item_new(CMS_RecipientInfo_it())));
    if (ri == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_ASN1_LIB);
        return nullptr;
    }
    EVP_PKEY *pk = X509_get0_pkey(recip);
    if (pk == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_ERROR_GETTING_PUBLIC_KEY);
        return nullptr;
    }
    const int kind = kvrl_cms_pkey_get_ri_type(pk);
    // Key agreement for the key types that have an envelope step; any
    // other deriving key (X25519, say) has no message format here.
    if (kind == kCmsRecipKari &&
        (EVP_PKEY_has_type_name(pk, "EC") || EVP_PKEY_has_type_name(pk, "DHX") || EVP_PKEY_has_type_name(pk, "DH"))) {
        if (!kvrl::cms::kvrl_cms_RecipientInfo_kari_init(ri.get(), recip, pk, originator, originatorPrivKey, flags,
                                                         &cms->ctx)) {
            return nullptr;
        }
        // Appended last, once the recipient is complete. After that release() gives up ownership,
        // since the list would otherwise hold a freed pointer.
        if (KOVREL_sk_append(*ris, ri.get()) <= 0) {
            KVRL_RAISE(ERR_LIB_CMS, ERR_R_CRYPTO_LIB);
            return nullptr;
        }
        return ri.release();
    }
    if (kind == kCmsRecipKem) {
        if (!kvrl::cms::kvrl_cms_RecipientInfo_kemri_init(ri.get(), recip, pk, flags, &cms->ctx)) {
            return nullptr;
        }
        if (KOVREL_sk_append(*ris, ri.get()) <= 0) {
            KVRL_RAISE(ERR_LIB_CMS, ERR_R_CRYPTO_LIB);
            return nullptr;
        }
        return ri.release();
    }
    // Deriving keys without an envelope step arrive here, as do keys that can serve no recipient
    // at all.
    if (kind != kCmsRecipKtri) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NOT_SUPPORTED_FOR_THIS_KEY_TYPE);
        return nullptr;
    }
    auto *ktri = reinterpret_cast<CMS_KeyTransRecipientInfo *>(ASN1_item_new(CMS_KeyTransRecipientInfo_it()));
    if (ktri == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_ASN1_LIB);
        return nullptr;
    }
    ri->d.ktri = ktri;
    ri->encoded_type = kCmsRecipKtri;
    // The type is set together with the union member, so that freeing ri after a later failure
    // also frees ktri.
    ri->type = kCmsRecipKtri;
    ktri->cms_ctx = &cms->ctx;
    const bool keyid = (flags & CMS_USE_KEYID) != 0;
    // The version follows from how the certificate is named: 2 for a subject key identifier, 0 for
    // issuer and serial number. enveloped_set_version reads it again for the version of the whole
    // message.
    ktri->version = keyid ? 2 : 0;
    if (!kvrl_cms_set1_SignerIdentifier(
            ktri->rid, recip, keyid ? CMS_SIGNERINFO_KEYIDENTIFIER : CMS_SIGNERINFO_ISSUER_SERIAL, &cms->ctx)) {
        return nullptr;
    }
    // The certificate is stored between the two reference calls, so if the second fails, freeing
    // ri gives the first reference back. The key is stored only after its own reference has been
    // taken.
    if (X509_up_ref(recip) <= 0 || (ktri->recip = recip, EVP_PKEY_add_ref(pk) <= 0)) {
        return nullptr;
    }
    ktri->pkey = pk;
    // With CMS_KEY_PARAM the context stays open for the caller to change, and the envelope step
    // waits for cms_RecipientInfo_ktri_encrypt. Without it the step runs now, on the default
    // settings.
    if (flags & CMS_KEY_PARAM) {
        ktri->pctx = EVP_PKEY_CTX_new_for_key(cms->ctx.libctx, pk, cms->ctx.propq);
        if (ktri->pctx == nullptr || EVP_PKEY_init_encrypt(ktri->pctx) <= 0) {
            return nullptr;
        }
    } else if (!kvrl_cms_env_asn1_ctrl(ri.get(), 0)) {
        return nullptr;
    }
    if (KOVREL_sk_append(*ris, ri.get()) <= 0) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    return ri.release();
}

CMS_RecipientInfo *CMS_add1_recipient_cert(CMS_ContentInfo *cms, X509 *recip, unsigned int flags) {
    return CMS_add1_recipient(cms, recip, nullptr, nullptr, flags);
}

// Adds a recipient that shares a key-encryption key with the sender. On success key, id, date and
// the other-key parts move into the recipient; on failure they all remain the caller's. otherType
// is taken only together with otherTypeId.
CMS_RecipientInfo *CMS_add0_recipient_key(CMS_ContentInfo *cms, int nid, unsigned char *key, size_t keylen,
                                          unsigned char *id, size_t idlen, ASN1_GENERALIZEDTIME *date,
                                          ASN1_OBJECT *otherTypeId, ASN1_TYPE *otherType) {
    KOVREL_SK **ris = kvrl::cms::recipient_list(cms);
    if (ris == nullptr) {
        return nullptr;
    }
    // The identifier's length is stored as an int further down.
    if (idlen > INT_MAX) {
        return nullptr;
    }
    // Without a named algorithm the key's length picks one, so 24 bytes give the AES-192 wrap. A
    // named algorithm has to fit the length exactly.
    if (nid == NID_UNDEF) {
        nid = keylen == 16   ? NID_id_aes128_wrap
              : keylen == 24 ? NID_id_aes192_wrap
              : keylen == 32 ? NID_id_aes256_wrap
                             : NID_UNDEF;
        if (nid == NID_UNDEF) {
            KVRL_RAISE(ERR_LIB_CMS, CMS_R_INVALID_KEY_LENGTH);
            return nullptr;
        }
    } else {
        const size_t want = kvrl::cms::kek_length_of(nid);
        if (want == 0) {
            KVRL_RAISE(ERR_LIB_CMS, CMS_R_UNSUPPORTED_KEK_ALGORITHM);
            return nullptr;
        }
        if (keylen != want) {
            KVRL_RAISE(ERR_LIB_CMS, CMS_R_INVALID_KEY_LENGTH);
            return nullptr;
        }
    }
    if (*ris == nullptr && (*ris = KOVREL_sk_create()) == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    RecipOwned ri(reinterpret_cast<CMS_RecipientInfo *>(ASN1_item_new(CMS_RecipientInfo_it())));
    auto *kekri =
        ri != nullptr ? reinterpret_cast<CMS_KEKRecipientInfo *>(ASN1_item_new(CMS_KEKRecipientInfo_it())) : nullptr;
    if (kekri == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_ASN1_LIB);
        return nullptr;
    }
    ri->d.kekri = kekri;
    ri->encoded_type = kCmsRecipKekri;
    ri->type = kCmsRecipKekri;
    kekri->cms_ctx = &cms->ctx;
    if (otherTypeId != nullptr) {
        // Allocated before the append, as it can fail, but left empty, so that freeing it on error
        // cannot touch the caller's objects.
        kekri->kekid->other = reinterpret_cast<CMS_OtherKeyAttribute *>(ASN1_item_new(CMS_OtherKeyAttribute_it()));
        if (kekri->kekid->other == nullptr) {
            KVRL_RAISE(ERR_LIB_CMS, ERR_R_ASN1_LIB);
            return nullptr;
        }
    }
    // The last step that reports failure. It comes before the caller's pointers are stored: if it
    // fails, ri is freed while none of them is inside.
    if (KOVREL_sk_append(*ris, ri.get()) <= 0) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    // Nothing fails from here on: the caller's parts move in.
    kekri->version = 4;
    kekri->key = key;
    kekri->keylen = keylen;
    ASN1_STRING_set0(kekri->kekid->keyIdentifier, id, static_cast<int>(idlen));
    kekri->kekid->date = date;
    if (kekri->kekid->other != nullptr) {
        // The template put an object here when the attribute was allocated, and it has to go
        // before the caller's replaces it.
        ASN1_OBJECT_free(kekri->kekid->other->keyAttrId);
        kekri->kekid->other->keyAttrId = otherTypeId;
        kekri->kekid->other->keyAttr = otherType;
    }
    // V_ASN1_UNDEF leaves the algorithm parameters out, as AES key wrap takes none.
    X509_ALGOR_set0(kekri->keyEncryptionAlgorithm, OBJ_nid2obj(nid), V_ASN1_UNDEF, nullptr);
    return ri.release();
}

// The results are borrowed from the recipient, and a null argument skips that result. The key is
// null in a parsed recipient until one has been set.
int CMS_RecipientInfo_ktri_get0_algs(CMS_RecipientInfo *ri, EVP_PKEY **pk, X509 **recip, X509_ALGOR **palg) {
    if (ri->type != kCmsRecipKtri) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NOT_KEY_TRANSPORT);
        return 0;
    }
    if (pk != nullptr) {
        *pk = ri->d.ktri->pkey;
    }
    if (recip != nullptr) {
        *recip = ri->d.ktri->recip;
    }
    if (palg != nullptr) {
        *palg = ri->d.ktri->keyEncryptionAlgorithm;
    }
    return 1;
}

// Fills in either the issuer and serial number or the key identifier, whichever names the
// certificate, and leaves the other arguments untouched. A caller should set them to null first to
// see which form it got.
int CMS_RecipientInfo_ktri_get0_signer_id(CMS_RecipientInfo *ri, ASN1_OCTET_STRING **keyid, X509_NAME **issuer,
                                          ASN1_INTEGER **sno) {
    if (ri->type != kCmsRecipKtri) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NOT_KEY_TRANSPORT);
        return 0;
    }
    const CMS_SignerIdentifier *sid = ri->d.ktri->rid;
    if (sid->type == CMS_SIGNERINFO_ISSUER_SERIAL) {
        if (issuer != nullptr) {
            *issuer = sid->d.issuerAndSerialNumber->issuer;
        }
        if (sno != nullptr) {
            *sno = sid->d.issuerAndSerialNumber->serialNumber;
        }
        return 1;
    }
    if (sid->type == CMS_SIGNERINFO_KEYIDENTIFIER) {
        if (keyid != nullptr) {
            *keyid = sid->d.subjectKeyIdentifier;
        }
        return 1;
    }
    return 0;
}

// Zero means that the certificate is the one named. The value -2 marks a recipient of another
// kind, so test for equality with 0 rather than for truth.
int CMS_RecipientInfo_ktri_cert_cmp(CMS_RecipientInfo *ri, X509 *cert) {
    if (ri->type != kCmsRecipKtri) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NOT_KEY_TRANSPORT);
        return -2;
    }
    return kvrl_cms_SignerIdentifier_cert_cmp(ri->d.ktri->rid, cert);
}

int CMS_RecipientInfo_set0_pkey(CMS_RecipientInfo *ri, EVP_PKEY *pkey) {
    if (ri->type != kCmsRecipKtri) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NOT_KEY_TRANSPORT);
        return 0;
    }
    // The recipient takes over the caller's reference and gives up its old one. Passing null only
    // gives up the old one, which is how decrypt_with_pkey takes its key back.
    EVP_PKEY_release(ri->d.ktri->pkey);
    ri->d.ktri->pkey = pkey;
    return 1;
}

int CMS_RecipientInfo_kekri_id_cmp(CMS_RecipientInfo *ri, const unsigned char *id, size_t idlen) {
    if (ri->type != kCmsRecipKekri) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NOT_KEK);
        return -2;
    }
    // An identifier too long for an ASN.1 string cannot be equal to a stored one, so it counts as
    // a mismatch.
    if (idlen > INT_MAX) {
        return -1;
    }
    // A temporary string on the stack that borrows the caller's bytes. The comparison only reads
    // them, which is why the const_cast is acceptable, and nothing here may free tmp.data.
    ASN1_OCTET_STRING tmp{};
    tmp.type = V_ASN1_OCTET_STRING;
    tmp.length = static_cast<int>(idlen);
    tmp.data = const_cast<unsigned char *>(id);
    return ASN1_OCTET_STRING_cmp(&tmp, ri->d.kekri->kekid->keyIdentifier);
}

int CMS_RecipientInfo_kekri_get0_id(CMS_RecipientInfo *ri, X509_ALGOR **palg, ASN1_OCTET_STRING **pid,
                                    ASN1_GENERALIZEDTIME **pdate, ASN1_OBJECT **potherid, ASN1_TYPE **pothertype) {
    if (ri->type != kCmsRecipKekri) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NOT_KEK);
        return 0;
    }
    const CMS_KEKIdentifier *rkid = ri->d.kekri->kekid;
    if (palg != nullptr) {
        *palg = ri->d.kekri->keyEncryptionAlgorithm;
    }
    if (pid != nullptr) {
        *pid = rkid->keyIdentifier;
    }
    if (pdate != nullptr) {
        *pdate = rkid->date;
    }
    // The other-key attribute is optional, so its two parts come back as null when it is absent.
    if (potherid != nullptr) {
        *potherid = rkid->other != nullptr ? rkid->other->keyAttrId : nullptr;
    }
    if (pothertype != nullptr) {
        *pothertype = rkid->other != nullptr ? rkid->other->keyAttr : nullptr;
    }
    return 1;
}

int CMS_RecipientInfo_set0_key(CMS_RecipientInfo *ri, unsigned char *key, size_t keylen) {
    if (ri->type != kCmsRecipKekri) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NOT_KEK);
        return 0;
    }
    // The former pointer is overwritten and not freed. CMS_decrypt_set1_key depends on this, as it
    // saves the recipient's own key, sets another and puts the first one back.
    ri->d.kekri->key = key;
    ri->d.kekri->keylen = keylen;
    return 1;
}

// Dispatches on the kind of recipient and encrypts the current content key to it. The content key
// must still be present, so a direct call has to come before the init functions wipe it.
int CMS_RecipientInfo_encrypt(const CMS_ContentInfo *cms, CMS_RecipientInfo *ri) {
    auto *c = const_cast<CMS_ContentInfo *>(cms);
    switch (ri->type) {
    case kCmsRecipKtri:
        return cms_RecipientInfo_ktri_encrypt(c, ri) ? 1 : 0;
    case kCmsRecipKari:
        return kvrl::cms::kvrl_cms_RecipientInfo_kari_encrypt(c, ri);
    case kCmsRecipKekri:
        return cms_RecipientInfo_kekri_encrypt(c, ri) ? 1 : 0;
    case kCmsRecipPwri:
        return kvrl::cms::kvrl_cms_RecipientInfo_pwri_crypt(c, ri, 1);
    case kCmsRecipKem:
        return kvrl::cms::kvrl_cms_RecipientInfo_kemri_encrypt(c, ri);
    default:
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_UNSUPPORTED_RECIPIENT_TYPE);
        return 0;
    }
}

// Key agreement is absent from the switch because such a recipient can hold several encrypted
// keys, and the caller has to choose one through CMS_RecipientInfo_kari_decrypt.
int CMS_RecipientInfo_decrypt(CMS_ContentInfo *cms, CMS_RecipientInfo *ri) {
    switch (ri->type) {
    case kCmsRecipKtri:
        return cms_RecipientInfo_ktri_decrypt(cms, ri) ? 1 : 0;
    case kCmsRecipKekri:
        return cms_RecipientInfo_kekri_decrypt(cms, ri) ? 1 : 0;
    case kCmsRecipPwri:
        return kvrl::cms::kvrl_cms_RecipientInfo_pwri_crypt(cms, ri, 0);
    case kCmsRecipKem:
        return kvrl::cms::kvrl_cms_RecipientInfo_kemri_decrypt(cms, ri);
    default:
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_UNSUPPORTED_RECIPIENTINFO_TYPE);
        return 0;
    }
}

namespace {

int decrypt_with_pkey(CMS_ContentInfo *cms, EVP_PKEY *pk, X509 *cert, X509 *peer) {
    KOVREL_SK **list = kvrl::cms::recipient_list(cms);
    CMS_EncryptedContentInfo *ec = list != nullptr ? kvrl_cms_get0_encrypted_content(cms) : nullptr;
    if (ec == nullptr) {
        return 0;
    }
    // Starts from a clean state, so that a key from an earlier call cannot pass for the result of
    // this one or serve as the fallback in fixed_length_decrypt.
    kvrl::cms::wipe_key(&ec->key, &ec->keylen);
    const bool debug = KOVREL_sk_count(*list) > 0 && ec->debug != 0;
    const int ri_type = kvrl_cms_pkey_get_ri_type(pk);
    if (ri_type < 0) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NOT_SUPPORTED_FOR_THIS_KEY_TYPE);
        return 0;
    }
    // Records that a recipient of the key's kind exists. It is set before the certificate is
    // compared, so it does not say that the certificate was found.
    bool matched = false;
    for (int i = 0; i < KOVREL_sk_count(*list); ++i) {
        auto *ri = static_cast<CMS_RecipientInfo *>(KOVREL_sk_get(*list, i));
        if (ri->type == kCmsRecipKari && ri_type == kCmsRecipKari) {
            matched = true;
            KOVREL_SK *reks = CMS_RecipientInfo_kari_get0_reks(ri);
            for (int j = 0; j < KOVREL_sk_count(reks); ++j) {
                auto *rek = static_cast<CMS_RecipientEncryptedKey *>(KOVREL_sk_get(reks, j));
                // A certificate limits the attempt to the encrypted key that names it.
                if (cert != nullptr && CMS_RecipientEncryptedKey_cert_cmp(rek, cert) != 0) {
                    continue;
                }
                // A fresh derivation context for this attempt; the attempt
                // releases it again.
                const int r = CMS_RecipientInfo_kari_set0_pkey_and_peer(ri, pk, peer) > 0 &&
                                      CMS_RecipientInfo_kari_decrypt(cms, ri, rek) > 0
                                  ? 1
                                  : 0;
                // Undoes the setting above whether or not the attempt succeeded, so the recipient
                // does not hold on to the caller's key.
                CMS_RecipientInfo_kari_set0_pkey(ri, nullptr);
                if (r > 0) {
                    return 1;
                }
                // The certificate named exactly this entry, so its failure is final. Without a
                // certificate the search goes on with the next recipient.
                if (cert != nullptr) {
                    return 0;
                }
                break;
            }
            continue;
        }
        if (ri->type == kCmsRecipKem && ri_type == kCmsRecipKem) {
            matched = true;
            if (cert != nullptr && CMS_RecipientInfo_kemri_cert_cmp(ri, cert) != 0) {
                continue;
            }
            // The key is set for this attempt only; the attempt releases
            // its context again.
            const int r =
                CMS_RecipientInfo_kemri_set0_pkey(ri, pk) > 0 && CMS_RecipientInfo_decrypt(cms, ri) > 0 ? 1 : 0;
            CMS_RecipientInfo_kemri_set0_pkey(ri, nullptr);
            // With a certificate the first match decides the result either way; without one, only
            // a success ends the search.
            if (r > 0 || cert != nullptr) {
                return r;
            }
            continue;
        }
        if (ri->type != ri_type || ri->type != kCmsRecipKtri) {
            continue;
        }
        matched = true;
        if (cert != nullptr && CMS_RecipientInfo_ktri_cert_cmp(ri, cert) != 0) {
            continue;
        }
        // The recipient will release one reference when its key is reset to null, so an extra one
        // is taken to keep the caller's own intact.
        if (EVP_PKEY_add_ref(pk) <= 0) {
            return 0;
        }
        // The recipient holds the key for this attempt only (setting none
        // gives the reference back).
        CMS_RecipientInfo_set0_pkey(ri, pk);
        const int r = CMS_RecipientInfo_decrypt(cms, ri);
        CMS_RecipientInfo_set0_pkey(ri, nullptr);
        if (cert != nullptr) {
            // Outside debug mode the result is 1 whatever r says, and the errors are cleared, so a
            // caller cannot use this function to learn whether the RSA block was well formed.
            if (!debug) {
                ERR_clear_all();
                return 1;
            }
            if (r > 0) {
                return 1;
            }
            KVRL_RAISE(ERR_LIB_CMS, CMS_R_DECRYPT_ERROR);
            return 0;
        }
        // Without a certificate every key-transport recipient is tried,
        // so which one (if any) the key opened does not show.
        if (r > 0 && debug) {
            return 1;
        }
    }
    // At least one key-transport recipient was tried, and success is reported regardless of the
    // outcome. With three recipients of which the second opens, the third attempt keeps that key
    // as its fallback, and it is still installed here.
    if (cert == nullptr && ri_type == kCmsRecipKtri && matched && !debug) {
        ERR_clear_all();
        return 1;
    }
    if (!matched) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NO_MATCHING_RECIPIENT);
    }
    return 0;
}

}  // namespace

int CMS_decrypt_set1_pkey_and_peer(CMS_ContentInfo *cms, EVP_PKEY *pk, X509 *cert, X509 *peer) {
    // Recipients that the key did not open before the one it did leave no
    // errors behind a success; a failure keeps them all.
    kvrl::err::Mark attempts;
    // The result is needed before the mark can be settled: unwinding drops the errors raised since
    // the mark, keeping leaves them for the caller.
    const int r = decrypt_with_pkey(cms, pk, cert, peer);
    if (r > 0) {
        attempts.unwind();
    } else {
        attempts.keep();
    }
    return r;
}

int CMS_decrypt_set1_pkey(CMS_ContentInfo *cms, EVP_PKEY *pk, X509 *cert) {
    return CMS_decrypt_set1_pkey_and_peer(cms, pk, cert, nullptr);
}

// Looks for a KEK recipient that the key opens. With an id, the first recipient bearing it decides
// the result; without one, each KEK recipient is tried until one opens. The key remains the
// caller's throughout.
int CMS_decrypt_set1_key(CMS_ContentInfo *cms, unsigned char *key, size_t keylen, const unsigned char *id,
                         size_t idlen) {
    KOVREL_SK **list = kvrl::cms::recipient_list(cms);
    if (list == nullptr) {
        return 0;
    }
    bool tried = false;
    for (int i = 0; i < KOVREL_sk_count(*list); ++i) {
        auto *ri = static_cast<CMS_RecipientInfo *>(KOVREL_sk_get(*list, i));
        if (ri->type != kCmsRecipKekri) {
            continue;
        }
        if (id != nullptr && CMS_RecipientInfo_kekri_id_cmp(ri, id, idlen) != 0) {
            continue;
        }
        tried = true;
        // The caller's key is lent to the recipient for this attempt only;
        // a key the recipient owns stays its own.
        unsigned char *own = ri->d.kekri->key;
        const size_t ownlen = ri->d.kekri->keylen;
        CMS_RecipientInfo_set0_key(ri, key, keylen);
        const int r = CMS_RecipientInfo_decrypt(cms, ri);
        // Restored directly and before r is examined, so no return path leaves the caller's
        // pointer in the recipient.
        ri->d.kekri->key = own;
        ri->d.kekri->keylen = ownlen;
        if (id != nullptr) {
            if (r > 0) {
                return 1;
            }
            KVRL_RAISE(ERR_LIB_CMS, CMS_R_DECRYPT_ERROR);
            return 0;
        }
        if (r > 0) {
            return 1;
        }
        // A key that does not fit is expected while searching, so its errors are dropped before
        // the next recipient is tried.
        ERR_clear_all();
    }
    // Tells a search that found no candidate apart from one whose candidates all failed to open.
    if (!tried) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_NO_MATCHING_RECIPIENT);
    }
    return 0;
}

}  // extern "C"
