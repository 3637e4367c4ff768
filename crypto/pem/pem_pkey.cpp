// Keys as PEM and PKCS#8.  Writing goes through the key's encoders first
// (PrivateKeyInfo, possibly encrypted; SubjectPublicKeyInfo; the type's
// own parameters), and through the legacy key methods for a key no
// encoder writes; whenever encryption is asked for, a private key is
// written encrypted or not at all.  Reading tries the decoders first
// (skipping blocks no decoder takes) and then the label-driven legacy
// readers, with one passphrase prompt for both; the caller's key is
// replaced only by a key actually read.
#include <kovrel/bio.h>
#include <kovrel/decoder.h>
#include <kovrel/encoder.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pem.h>
#include <kovrel/pkcs12.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>

#include "internal/asn1.h"
#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/evp_pkey_legacy.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/passphrase.h"
#include "internal/pem.h"
#include "internal/x509.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// The masks nest: kPrivate (0x87) has the bits of kPublic (0x86) plus one more, and kPublic has
// those of kParams (0x84) plus one more. Code that branches on a selection must therefore test for
// the private key before the public one, or a private read would be taken for a public one.
constexpr int kPrivate = 0x87, kPublic = 0x86, kParams = 0x84;
// Size of the stack buffers that receive a passphrase. A length returned by a callback is checked
// against it before the buffer is used.
constexpr int kBufSize = PEM_BUFSIZE;

// The passphrase sources of a write: a text given, else the callback
// (PEM_def_callback when none), whose argument is the passphrase when
// neither is given.
struct Source {
    // Borrowed from the caller, never copied or freed here. A non-null pointer with klen 0 is an
    // empty passphrase, which is different from no passphrase.
    const unsigned char *kstr;
    int klen;
    pem_password_cb *cb;
    void *u;
};

// Leaves at least one of kstr and cb non-null, so a caller that finds kstr null can call cb
// without a further check. A u taken as the passphrase must be NUL-terminated, since its length
// comes from strlen. With a text and a callback both given, both are passed through.
Source defaulted(const unsigned char *kstr, int klen, pem_password_cb *cb, void *u) {
    if (kstr == nullptr && cb == nullptr) {
        if (u != nullptr) {
            return {static_cast<const unsigned char *>(u), static_cast<int>(std::strlen(static_cast<char *>(u))),
                    nullptr, nullptr};
        }
        return {nullptr, 0, PEM_def_callback, nullptr};
    }
    return {kstr, klen, cb, u};
}

// Writes through an encoder context that has encoders; with a cipher, its
// name and the passphrase source go to the encoders first (any refusal
// fails the write).
int encoder_write(KVRL_ENCODER_CTX *ctx, BIO *bp, const EVP_CIPHER *enc, const Source &src) {
    // Without a cipher the passphrase source is ignored and the encoders write the key in the
    // clear.
    if (enc != nullptr) {
        const char *name = EVP_CIPHER_get0_name(enc);
        // A cipher that has no name, or that the context refuses, ends the write here. Going on to
        // KVRL_ENCODER_to_bio would write the key without the encryption the caller asked for.
        if (name == nullptr || !KVRL_ENCODER_CTX_set_cipher(ctx, name, nullptr)) {
            return 0;
        }
        if (src.kstr != nullptr && src.klen >= 0 &&
            !KVRL_ENCODER_CTX_set_passphrase(ctx, src.kstr, static_cast<size_t>(src.klen))) {
            return 0;
        }
        if (src.cb != nullptr && !KVRL_ENCODER_CTX_set_pem_password_cb(ctx, src.cb, src.u)) {
            return 0;
        }
    }
    return KVRL_ENCODER_to_bio(ctx, bp);
}

// DER of a record, raw or as a PEM block; a private key's bytes are wiped.
template <class T, int (*I2d)(const T *, unsigned char **)>
int write_record(BIO *bp, const T *rec, bool der, const char *label, bool secret) {
    // I2d allocates the buffer because it is handed a null pointer, so this function owns it from
    // here and must free it after the write, whether or not the write succeeded.
    unsigned char *buf = nullptr;
    const int len = I2d(rec, &buf);
    if (len <= 0) {
        return 0;
    }
    // The two writers report differently: BIO_write returns a byte count, so a short write counts
    // as failure, while PEM_write_bio only has to return a positive value. Both are reduced to 1
    // or 0.
    const int ok =
        der ? (BIO_write(bp, buf, len) == len ? 1 : 0) : (PEM_write_bio(bp, label, "", buf, len) > 0 ? 1 : 0);
    if (secret) {
        KVRL_CLEAR_FREE(buf, static_cast<size_t>(len));
    } else {
        KVRL_FREE(buf);
    }
    return ok;
}

// The legacy method's traditional encoder, in the PEM layer's form.
int old_priv_i2d(const void *key, unsigned char **out, void *vmeth) {
    // The method travels through the PEM layer as a plain void pointer, for which the callers cast
    // its const away. The const is restored here, so the method table is not modified.
    const auto *meth = static_cast<const EVP_PKEY_LEGACY_ASN1_METHOD *>(vmeth);
    return kvrl::call_app(meth->old_priv_encode, static_cast<const EVP_PKEY *>(key), out);
}

// Counterpart of old_priv_i2d for parameters. PEM_write_bio_Parameters checks that param_encode is
// non-null before passing this function on.
int param_i2d(const void *key, unsigned char **out, void *vmeth) {
    const auto *meth = static_cast<const EVP_PKEY_LEGACY_ASN1_METHOD *>(vmeth);
    return kvrl::call_app(meth->param_encode, static_cast<const EVP_PKEY *>(key), out);
}

// Common body of the four PKCS#8 writers. nid and enc are two ways to ask for encryption: the nid
// variants pass a null enc, the others pass nid -1. With nid -1 and a null enc the output is a
// plain PrivateKeyInfo.
int do_pk8pkey(BIO *bp, const EVP_PKEY *x, bool der, int nid, const EVP_CIPHER *enc, const unsigned char *kstr,
               int klen, pem_password_cb *cb, void *u, const char *propq) {
    kvrl::own::EncoderCtx ctx(KVRL_ENCODER_CTX_new_for_pkey(x, kPrivate, der ? "DER" : "PEM", "PrivateKeyInfo", propq));
    if (ctx == nullptr) {
        return 0;
    }
    const Source src = defaulted(kstr, klen, cb, u);
    // encoder_write can pass on a cipher but has no way to pass a nid, so a request by nid takes
    // the path below even when encoders exist.
    if (nid == -1 && KVRL_ENCODER_CTX_get_num_encoders(ctx.get()) > 0) {
        return encoder_write(ctx.get(), bp, enc, src);
    }
    kvrl::Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8(EVP_PKEY2PKCS8(x));
    if (p8 == nullptr) {
        KVRL_RAISE(ERR_LIB_PEM, PEM_R_ERROR_CONVERTING_PRIVATE_KEY);
        return 0;
    }
    // Both have to be absent for a plain write. Testing enc alone would send a nid request, whose
    // enc is null, out unencrypted.
    if (enc == nullptr && nid == -1) {
        return write_record<PKCS8_PRIV_KEY_INFO, i2d_PKCS8_PRIV_KEY_INFO>(bp, p8.get(), der, "PRIVATE KEY", true);
    }
    // Lives until the function returns, because pass may point into it while PKCS8_encrypt runs.
    kvrl::Wiped<char[kBufSize]> buf;
    const char *pass = reinterpret_cast<const char *>(src.kstr);
    int passlen = src.klen;
    // A given text wins and the callback is then not called. Otherwise src.cb is non-null, as
    // defaulted guarantees. The flag 1 tells the callback that the passphrase is for writing.
    if (pass == nullptr) {
        passlen = kvrl::call_app(src.cb, buf.v, kBufSize, 1, src.u);
        // A callback may report failure with a negative value or claim more than it was given room
        // for; either would make PKCS8_encrypt read a wrong length. Zero is accepted as an empty
        // passphrase.
        if (passlen < 0 || passlen > kBufSize) {
            KVRL_RAISE(ERR_LIB_PEM, PEM_R_READ_KEY);
            return 0;
        }
        pass = buf.v;
    }
    kvrl::Owned<X509_SIG, X509_SIG_free> sig(PKCS8_encrypt(nid, enc, pass, passlen, nullptr, 0, 0, p8.get()));
    if (sig == nullptr) {
        return 0;
    }
    // The bytes are already encrypted, so this record is freed without wiping.
    return write_record<X509_SIG, i2d_X509_SIG>(bp, sig.get(), der, "ENCRYPTED PRIVATE KEY", false);
}

// ---- Reading ---------------------------------------------------------------------

// Reading parameters never prompts.
int refuse_passphrase(char *, int, int, void *) { return -1; }

// A negative result means the BIO cannot report a position. pem_read_bio_key then puts a buffering
// BIO in front, as both the block skipping and the return to the start depend on positions.
long tell(BIO *bp) { return BIO_ctrl(bp, BIO_C_TELL, 0, nullptr); }

// The decoder attempt: blocks no decoder takes are skipped; a key lacking
// the selection's components is refused.
EVP_PKEY *pem_read_bio_key_decoder(BIO *bp, int selection, kvrl_passphrase_data *pwdata, KVRL_LIB_CTX *libctx,
                                   const char *propq) {
    long pos = tell(bp);
    if (pos < 0) {
        return nullptr;
    }
    EVP_PKEY *key = nullptr;
    kvrl::Owned<KVRL_DECODER_CTX, KVRL_DECODER_CTX_free> ctx(
        KVRL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, nullptr, selection, libctx, propq));
    if (ctx == nullptr || !KVRL_DECODER_CTX_set_pem_password_cb(ctx.get(), kvrl_pw_pem_password, pwdata)) {
        return nullptr;
    }
    kvrl::err::Mark mark;
    // Each round tries one stretch of input. Suppose an unsupported block runs from 0 to 300: pos
    // is 0 and now is 300, so pos becomes 300 and the next round starts there. If that round also
    // ends at 300, nothing was consumed and the loop stops.
    for (;;) {
        if (KVRL_DECODER_from_bio(ctx.get(), bp) && key != nullptr) {
            break;
        }
        const long now = tell(bp);
        // The now <= pos test makes the loop finite, since another round needs progress. An error
        // with a reason other than "unsupported", such as a wrong passphrase or damaged data, also
        // ends the search, so that a later block is not returned in place of the one that failed.
        if (BIO_ctrl(bp, BIO_C_EOF, 0, nullptr) > 0 || now < 0 || now <= pos ||
            ERR_CODE_REASON(ERR_peek_oldest_code()) != ERR_CODE_REASON(ERR_R_UNSUPPORTED)) {
            // The errors stay in the queue so that the caller can see why decoding failed, if the
            // legacy attempt fails too.
            mark.keep();
            return nullptr;
        }
        // A block of a kind no decoder handles: on to the next one.
        mark.clear_to_mark();
        pos = now;
    }
    // A key was found, so errors recorded along the way no longer matter and are dropped.
    mark.unwind();
    int wanted = selection;
    if ((wanted & KVRL_KEYMGMT_SELECT_PRIVATE_KEY) != 0) {
        wanted &= ~KVRL_KEYMGMT_SELECT_PUBLIC_KEY;  // the public part is optional with the private one
    }
    // A decoder may succeed on a block that lacks what was asked for, for example a public key
    // when the selection is kPrivate. The key is then released here, because the caller gets null
    // and could not free it.
    if (!evp_keymgmt_util_has_selection(key, wanted)) {
        EVP_PKEY_release(key);
        KVRL_RAISE(ERR_LIB_PEM, PEM_R_UNSUPPORTED_KEY_COMPONENTS);
        return nullptr;
    }
    return key;
}

// Parameters of the legacy method named by the label's first part, over
// a new key object of that type.
EVP_PKEY *legacy_params(const char *name, int namelen, const unsigned char *der, long len) {
    kvrl::own::Pkey pk(EVP_PKEY_new());
    // param_decode takes an int length, so a len above INT_MAX is refused before the cast below
    // could truncate it. The type must be set first, as that is what gives the key its
    // legacy_meth.
    if (pk == nullptr || !EVP_PKEY_set_type_by_name(pk.get(), name, namelen) || pk->legacy_meth == nullptr ||
        pk->legacy_meth->param_decode == nullptr || len > INT_MAX) {
        return nullptr;
    }
    const unsigned char *p = der;
    // Ownership leaves pk only on success; after a failed decode the half-filled key is freed with
    // it.
    return kvrl::call_app(pk->legacy_meth->param_decode, pk.get(), &p, static_cast<int>(len)) ? pk.release() : nullptr;
}

EVP_PKEY *from_pkcs8_der(const unsigned char *der, long len, KVRL_LIB_CTX *libctx, const char *propq) {
    // The d2i call advances the pointer it is given. Working on a copy keeps the start address
    // intact for the caller, which frees the block with it.
    const unsigned char *p = der;
    kvrl::Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
    return p8 != nullptr ? evp_pkcs82pkey_legacy(p8.get(), libctx, propq) : nullptr;
}

// The legacy attempt: one block by its label.
EVP_PKEY *pem_read_bio_key_legacy(BIO *bp, int selection, kvrl_passphrase_data *pwdata, KVRL_LIB_CTX *libctx,
                                  const char *propq) {
    const bool priv = (selection & KVRL_KEYMGMT_SELECT_PRIVATE_KEY) != 0;
    const bool pub = (selection & KVRL_KEYMGMT_SELECT_PUBLIC_KEY) != 0;
    unsigned char *data = nullptr;
    long len = 0;
    char *name = nullptr;
    kvrl::err::Mark mark;
    // Private key data is read into secure memory, the other kinds into ordinary memory. The
    // choice made here decides which release function is right at the end.
    const int got =
        priv  ? PEM_bytes_read_bio_secmem(&data, &len, &name, "ANY PRIVATE KEY", bp, kvrl_pw_pem_password, pwdata)
        : pub ? PEM_bytes_read_bio(&data, &len, &name, "PUBLIC KEY", bp, kvrl_pw_pem_password, pwdata)
              : PEM_bytes_read_bio(&data, &len, &name, "PARAMETERS", bp, kvrl_pw_pem_password, pwdata);
    if (!got) {
        // Failing to find a matching block says little, so these errors are dropped and those left
        // by the decoder attempt remain for the caller.
        mark.unwind();
        return nullptr;
    }
    mark.keep();
    EVP_PKEY *key = nullptr;
    int suffix = 0;
    // The two exact labels must be tested before the suffix check. "ENCRYPTED PRIVATE KEY" also
    // ends in "PRIVATE KEY" and would otherwise be looked up as a key type called ENCRYPTED.
    if (std::strcmp(name, "PRIVATE KEY") == 0) {
        key = from_pkcs8_der(data, len, libctx, propq);
    } else if (std::strcmp(name, "ENCRYPTED PRIVATE KEY") == 0) {
        const unsigned char *p = data;
        kvrl::Owned<X509_SIG, X509_SIG_free> sig(d2i_X509_SIG(nullptr, &p, len));
        kvrl::Wiped<char[kBufSize]> buf;
        // If the outer record does not parse, no passphrase is asked for. klen is then 0 but
        // unused: both branches below require sig, so key stays null.
        const int klen = sig != nullptr ? kvrl_pw_pem_password(buf.v, kBufSize, 0, pwdata) : 0;
        if (sig != nullptr && (klen < 0 || klen > kBufSize)) {
            KVRL_RAISE(ERR_LIB_PEM, PEM_R_BAD_PASSWORD_READ);
        } else if (sig != nullptr) {
            kvrl::Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8(PKCS8_decrypt(sig.get(), buf.v, klen));
            key = p8 != nullptr ? evp_pkcs82pkey_legacy(p8.get(), libctx, propq) : nullptr;
        }
    } else if ((suffix = kvrl_pem_check_suffix(name, "PRIVATE KEY")) > 0) {
        // Read into a key of its own: the caller's key is replaced only by
        // a key read, never retyped or half filled by a failed one.
        const EVP_PKEY_LEGACY_ASN1_METHOD *meth = kvrl_pkey_legacy_method_by_name(name, suffix);
        if (meth != nullptr && meth->old_priv_decode != nullptr) {
            const unsigned char *p = data;
            key = kvrl_d2i_PrivateKey_legacy(meth->pkey_id, nullptr, &p, len, libctx, propq);
        }
    } else if (pub && !priv) {
        const unsigned char *p = data;
        key = kvrl_d2i_PUBKEY_legacy(nullptr, &p, len);
    } else if (!pub && !priv && (suffix = kvrl_pem_check_suffix(name, "PARAMETERS")) > 0) {
        key = legacy_params(name, suffix, data, len);
    }
    // Some paths leave key null without raising anything, such as an unknown type name or a method
    // without a decoder. This gives the caller an error to look at in those cases.
    if (key == nullptr && ERR_peek_newest_code() == 0) {
        KVRL_RAISE(ERR_LIB_PEM, ERR_R_ASN1_LIB);
    }
    KVRL_FREE(name);
    // The release has to match the reader chosen above: private data came from
    // PEM_bytes_read_bio_secmem and goes back to secure memory. Both branches wipe the data first.
    if (priv) {
        CRYPTO_secure_mem_wipe_release(data, static_cast<size_t>(len), __FILE__, __LINE__);
    } else {
        KVRL_CLEAR_FREE(data, static_cast<size_t>(len));
    }
    return key;
}

// Common body of the readers. The returned pointer and *x are the same key with no extra reference
// taken, so a caller that passes x must release it once, not twice.
EVP_PKEY *pem_read_bio_key(BIO *bp, EVP_PKEY **x, pem_password_cb *cb, void *u, KVRL_LIB_CTX *libctx, const char *propq,
                           int selection) {
    if (bp == nullptr) {
        return nullptr;
    }
    BIO *front = nullptr;
    BIO *in = bp;
    // A source without positions gets a read buffer in front of it, which can be moved back for
    // the second attempt. From here on the code reads from in, not bp.
    if (tell(bp) < 0) {
        if ((front = BIO_new(BIO_f_readbuffer())) == nullptr) {
            return nullptr;
        }
        in = BIO_push(front, bp);
    }
    // Cleans up on each return below, including the early ones. The passphrase data is cleared,
    // and the buffer is popped off the chain before it is freed so that the caller's bp is left
    // standing on its own.
    struct Finish {
        BIO *front;
        kvrl_passphrase_data pwdata{};
        ~Finish() {
            kvrl_pw_clear_passphrase_data(&pwdata);
            if (front != nullptr) {
                BIO_pop(front);
                BIO_free(front);
            }
        }
    } fin{front};
    // Caching lets the legacy attempt reuse a passphrase already typed for the decoder attempt.
    // Both attempts must therefore share this one pwdata.
    if (!kvrl_pw_set_pem_password_cb(&fin.pwdata, cb != nullptr ? cb : PEM_def_callback, u) ||
        !kvrl_pw_enable_passphrase_caching(&fin.pwdata)) {
        return nullptr;
    }
    const long start = tell(in);
    kvrl::err::Mark mark;
    EVP_PKEY *key = pem_read_bio_key_decoder(in, selection, &fin.pwdata, libctx, propq);
    if (key == nullptr) {
        // The decoder attempt has consumed input, possibly several blocks. The legacy reader must
        // start from the same place, or it would miss the block that failed; if the position
        // cannot be restored it is not tried.
        if (start < 0 || BIO_ctrl(in, BIO_C_SEEK, start, nullptr) < 0) {
            mark.keep();
            return nullptr;
        }
        key = pem_read_bio_key_legacy(in, selection, &fin.pwdata, libctx, propq);
    }
    if (key == nullptr) {
        mark.keep();
        return nullptr;
    }
    mark.unwind();
    // Reached only with a key in hand, so on failure *x still holds the caller's old key.
    if (x != nullptr) {
        EVP_PKEY_release(*x);
        *x = key;
    }
    return key;
}

}  // namespace

extern "C" {

EVP_PKEY *PEM_read_bio_PrivateKey_ex(BIO *bp, EVP_PKEY **x, pem_password_cb *cb, void *u, KVRL_LIB_CTX *libctx,
                                     const char *propq) {
    return pem_read_bio_key(bp, x, cb, u, libctx, propq, kPrivate);
}

EVP_PKEY *PEM_read_bio_PrivateKey(BIO *bp, EVP_PKEY **x, pem_password_cb *cb, void *u) {
    return pem_read_bio_key(bp, x, cb, u, nullptr, nullptr, kPrivate);
}

EVP_PKEY *PEM_read_bio_PUBKEY_ex(BIO *bp, EVP_PKEY **x, pem_password_cb *cb, void *u, KVRL_LIB_CTX *libctx,
                                 const char *propq) {
    return pem_read_bio_key(bp, x, cb, u, libctx, propq, kPublic);
}

EVP_PKEY *PEM_read_bio_PUBKEY(BIO *bp, EVP_PKEY **x, pem_password_cb *cb, void *u) {
    return pem_read_bio_key(bp, x, cb, u, nullptr, nullptr, kPublic);
}

EVP_PKEY *PEM_read_bio_Parameters_ex(BIO *bp, EVP_PKEY **x, KVRL_LIB_CTX *libctx, const char *propq) {
    // The refusing callback is passed explicitly. A null one would be replaced by PEM_def_callback
    // in pem_read_bio_key, which could prompt.
    return pem_read_bio_key(bp, x, refuse_passphrase, nullptr, libctx, propq, kParams);
}

EVP_PKEY *PEM_read_bio_Parameters(BIO *bp, EVP_PKEY **x) {
    return pem_read_bio_key(bp, x, refuse_passphrase, nullptr, nullptr, nullptr, kParams);
}

}  // extern "C"

extern "C" {

int PEM_write_bio_PrivateKey_traditional(BIO *bp, const EVP_PKEY *x, const EVP_CIPHER *enc, const unsigned char *kstr,
                                         int klen, pem_password_cb *cb, void *u) {
    if (x == nullptr) {
        return 0;
    }
    kvrl::own::Pkey copy;
    const EVP_PKEY *key = x;
    // The traditional encoders belong to the legacy method, so a key held by a keymgmt is first
    // copied into legacy form. The caller's key is left as it is, and copy keeps the new one alive
    // until the write is done. If the copy fails, the method check below decides with the original
    // key.
    if (x->keymgmt != nullptr && x->keydata != nullptr) {
        EVP_PKEY *down = nullptr;
        if (evp_pkey_copy_downgraded(&down, x) && down != nullptr) {
            copy.reset(down);
            key = down;
        }
    }
    const EVP_PKEY_LEGACY_ASN1_METHOD *meth = key->legacy_meth;
    if (meth == nullptr || meth->old_priv_encode == nullptr || meth->pem_str == nullptr) {
        KVRL_RAISE(ERR_LIB_PEM, PEM_R_UNSUPPORTED_PUBLIC_KEY_TYPE);
        return 0;
    }
    char label[80];
    // pem_str becomes the first part of the label: "RSA" would give "RSA PRIVATE KEY". The legacy
    // reader finds the type again from that part.
    std::snprintf(label, sizeof label, "%s PRIVATE KEY", meth->pem_str);
    return PEM_ASN1_write_bio_ctx(old_priv_i2d, const_cast<EVP_PKEY_LEGACY_ASN1_METHOD *>(meth), label, bp, key, enc,
                                  kstr, klen, cb, u);
}

int PEM_write_bio_PKCS8PrivateKey(BIO *bp, const EVP_PKEY *x, const EVP_CIPHER *enc, const char *kstr, int klen,
                                  pem_password_cb *cb, void *u) {
    return do_pk8pkey(bp, x, false, -1, enc, reinterpret_cast<const unsigned char *>(kstr), klen, cb, u, nullptr);
}

int PEM_write_bio_PKCS8PrivateKey_nid(BIO *bp, const EVP_PKEY *x, int nid, const char *kstr, int klen,
                                      pem_password_cb *cb, void *u) {
    return do_pk8pkey(bp, x, false, nid, nullptr, reinterpret_cast<const unsigned char *>(kstr), klen, cb, u, nullptr);
}

int i2d_PKCS8PrivateKey_bio(BIO *bp, const EVP_PKEY *x, const EVP_CIPHER *enc, const char *kstr, int klen,
                            pem_password_cb *cb, void *u) {
    return do_pk8pkey(bp, x, true, -1, enc, reinterpret_cast<const unsigned char *>(kstr), klen, cb, u, nullptr);
}

int i2d_PKCS8PrivateKey_nid_bio(BIO *bp, const EVP_PKEY *x, int nid, const char *kstr, int klen, pem_password_cb *cb,
                                void *u) {
    return do_pk8pkey(bp, x, true, nid, nullptr, reinterpret_cast<const unsigned char *>(kstr), klen, cb, u, nullptr);
}

// Tries the encoders, then PKCS#8, then the traditional form. Once encoders exist their result is
// final: a failed write is not retried in another form, which could append a second block to bp.
int PEM_write_bio_PrivateKey_ex(BIO *bp, const EVP_PKEY *x, const EVP_CIPHER *enc, const unsigned char *kstr, int klen,
                                pem_password_cb *cb, void *u, KVRL_LIB_CTX *, const char *propq) {
    kvrl::own::EncoderCtx ctx(KVRL_ENCODER_CTX_new_for_pkey(x, kPrivate, "PEM", "PrivateKeyInfo", propq));
    if (ctx != nullptr && KVRL_ENCODER_CTX_get_num_encoders(ctx.get()) > 0) {
        return encoder_write(ctx.get(), bp, enc, defaulted(kstr, klen, cb, u));
    }
    ctx.reset();
    if (x == nullptr) {
        return 0;
    }
    // A legacy method that has no priv_encode cannot produce PKCS#8, which leaves the traditional
    // form. A key without any legacy method still goes to the PKCS#8 writer.
    if (x->legacy_meth == nullptr || x->legacy_meth->priv_encode != nullptr) {
        return PEM_write_bio_PKCS8PrivateKey(bp, x, enc, reinterpret_cast<const char *>(kstr), klen, cb, u);
    }
    return PEM_write_bio_PrivateKey_traditional(bp, x, enc, kstr, klen, cb, u);
}

int PEM_write_bio_PrivateKey(BIO *bp, const EVP_PKEY *x, const EVP_CIPHER *enc, const unsigned char *kstr, int klen,
                             pem_password_cb *cb, void *u) {
    return PEM_write_bio_PrivateKey_ex(bp, x, enc, kstr, klen, cb, u, nullptr, nullptr);
}

int PEM_write_bio_PUBKEY_ex(BIO *bp, const EVP_PKEY *x, KVRL_LIB_CTX *, const char *propq) {
    kvrl::own::EncoderCtx ctx(KVRL_ENCODER_CTX_new_for_pkey(x, kPublic, "PEM", "SubjectPublicKeyInfo", propq));
    if (ctx != nullptr && KVRL_ENCODER_CTX_get_num_encoders(ctx.get()) > 0) {
        return KVRL_ENCODER_to_bio(ctx.get(), bp);
    }
    // The lambda adapts i2d_PUBKEY to the void pointer signature the PEM layer expects; it
    // captures nothing, so it converts to a plain function pointer. A public key needs no cipher
    // or passphrase, hence the nulls.
    return PEM_ASN1_write_bio(
        [](const void *k, unsigned char **out) { return i2d_PUBKEY(static_cast<const EVP_PKEY *>(k), out); },
        "PUBLIC KEY", bp, x, nullptr, nullptr, 0, nullptr, nullptr);
}

int PEM_write_bio_PUBKEY(BIO *bp, const EVP_PKEY *x) { return PEM_write_bio_PUBKEY_ex(bp, x, nullptr, nullptr); }

int PEM_write_bio_Parameters(BIO *bp, const EVP_PKEY *x) {
    kvrl::own::EncoderCtx ctx(KVRL_ENCODER_CTX_new_for_pkey(x, kParams, "PEM", "type-specific", nullptr));
    if (ctx != nullptr && KVRL_ENCODER_CTX_get_num_encoders(ctx.get()) > 0) {
        return KVRL_ENCODER_to_bio(ctx.get(), bp);
    }
    // The fallback needs both the encoder and the name for the label. A key without them, or a
    // null key, returns 0 with no error raised here.
    if (x == nullptr || x->legacy_meth == nullptr || x->legacy_meth->param_encode == nullptr ||
        x->legacy_meth->pem_str == nullptr) {
        return 0;
    }
    char label[80];
    std::snprintf(label, sizeof label, "%s PARAMETERS", x->legacy_meth->pem_str);
    return PEM_ASN1_write_bio_ctx(param_i2d, const_cast<EVP_PKEY_LEGACY_ASN1_METHOD *>(x->legacy_meth), label, bp, x,
                                  nullptr, nullptr, 0, nullptr, nullptr);
}

// Reads the DER form of an encrypted PKCS#8 key. It accepts neither PEM nor an unencrypted
// PrivateKeyInfo, and tries no decoder itself.
EVP_PKEY *d2i_PKCS8PrivateKey_bio(BIO *bp, EVP_PKEY **x, pem_password_cb *cb, void *u) {
    kvrl::Owned<X509_SIG, X509_SIG_free> sig(d2i_X509_SIG_bio(bp, nullptr));
    if (sig == nullptr) {
        return nullptr;
    }
    kvrl::Wiped<char[kBufSize]> buf;
    // Called directly, without the caching used by the PEM readers, because there is a single
    // attempt. The flag 0 marks the passphrase as one for reading.
    const int klen = kvrl::call_app(cb != nullptr ? cb : PEM_def_callback, buf.v, kBufSize, 0, u);
    if (klen < 0 || klen > kBufSize) {
        KVRL_RAISE(ERR_LIB_PEM, PEM_R_BAD_PASSWORD_READ);
        return nullptr;
    }
    kvrl::Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8(PKCS8_decrypt(sig.get(), buf.v, klen));
    if (p8 == nullptr) {
        return nullptr;
    }
    EVP_PKEY *key = EVP_PKEY_from_pkcs8(p8.get());
    // The old key is released only after decryption and conversion have both succeeded; on failure
    // *x is untouched.
    if (key != nullptr && x != nullptr) {
        EVP_PKEY_release(*x);
        *x = key;
    }
    return key;
}

}  // extern "C"
