// A PEM bundle as X509_INFO records: reading groups consecutive blocks of
// different kinds (certificate, CRL, private key) into one record and
// starts a new record whenever a kind repeats; blocks of other labels are
// passed over.  Keys stored encrypted (a legacy encryption header, or
// encrypted PKCS#8) are kept as their ciphertext, so that reading a bundle
// never asks for a passphrase for them.  Writing gives one record back:
// its key, then its certificate.
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pem.h>
#include <kovrel/pkey.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/evp_pkey_legacy.h"
#include "internal/mem.h"
#include "internal/pem.h"

#include <cstdio>
#include <cstring>

namespace {

// A header longer than this is taken as an encryption header.
constexpr size_t kPlainHeaderMax = 10;

enum class Kind { kCertificate, kAuxCertificate, kCrl, kKey, kOther };

Kind kind_of(const char *label) {
    if (std::strcmp(label, "CERTIFICATE") == 0 || std::strcmp(label, "X509 CERTIFICATE") == 0) {
        return Kind::kCertificate;
    }
    if (std::strcmp(label, "TRUSTED CERTIFICATE") == 0) {
        return Kind::kAuxCertificate;
    }
    if (std::strcmp(label, "X509 CRL") == 0) {
        return Kind::kCrl;
    }
    if (std::strstr(label, "PRIVATE KEY") != nullptr) {
        return Kind::kKey;
    }
    return Kind::kOther;
}

// The key type a "<type> PRIVATE KEY" label names: EVP_PKEY_NONE for
// PKCS#8 labels and for labels that do not name one by a blank before
// "PRIVATE KEY".
int key_type_of(const char *label) {
    if (std::strncmp(label, "PRIVATE KEY", 11) == 0 || std::strcmp(label, "ENCRYPTED PRIVATE KEY") == 0) {
        return EVP_PKEY_NONE;
    }
    const int n = kvrl_pem_check_suffix(label, "PRIVATE KEY");
    if (n <= 0) {
        return EVP_PKEY_NONE;
    }
    char name[64];
    if (static_cast<size_t>(n) >= sizeof name) {
        return EVP_PKEY_NONE;
    }
    std::memcpy(name, label, static_cast<size_t>(n));
    name[n] = '\0';
    return evp_pkey_name_to_type_id(name);
}

struct Block {
    char *name = nullptr;
    char *header = nullptr;
    unsigned char *data = nullptr;
    long len = 0;
    Block() = default;
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;
    ~Block() { reset(); }
    void reset() {
        KVRL_FREE(name);
        KVRL_FREE(header);
        if (data != nullptr) {
            KVRL_CLEAR_FREE(data, static_cast<size_t>(len));
        }
        name = header = nullptr;
        data = nullptr;
        len = 0;
    }
};

bool record_empty(const X509_INFO *r) {
    return r->certificate == nullptr && r->crl == nullptr && r->key_container == nullptr &&
           r->encrypted_data == nullptr;
}

// Decodes one block into the current record (which the caller has made
// ready for its kind).  false with the errors queued.
bool decode_block(Block &b, Kind kind, X509_INFO *rec, pem_password_cb *cb, void *u, KVRL_LIB_CTX *libctx,
                  const char *propq) {
    int key_type = EVP_PKEY_NONE;
    if (kind == Kind::kKey) {
        key_type = key_type_of(b.name);
        rec->encrypted_data = nullptr;
        rec->encrypted_length = 0;
        rec->key_container = X509_PKEY_new();
        if (rec->key_container == nullptr) {
            return false;
        }
        const bool encrypted = (b.header != nullptr && std::strlen(b.header) > kPlainHeaderMax) ||
                               std::strcmp(b.name, "ENCRYPTED PRIVATE KEY") == 0;
        if (encrypted) {
            // Kept as it stands: decrypting is the application's choice.
            if (!PEM_get_EVP_CIPHER_INFO(b.header, &rec->cipher_info)) {
                return false;
            }
            if (b.len > INT32_MAX) {
                KVRL_RAISE(ERR_LIB_PEM, ERR_R_PASSED_INVALID_ARGUMENT);
                return false;
            }
            // The label's key type goes with the ciphertext, so that it is
            // written back under its own label and not taken for RSA.
            if (key_type != EVP_PKEY_NONE &&
                !X509_ALGOR_set0(rec->key_container->algorithm, OBJ_nid2obj(key_type), V_ASN1_UNDEF, nullptr)) {
                return false;
            }
            rec->encrypted_data = reinterpret_cast<char *>(b.data);
            rec->encrypted_length = static_cast<int>(b.len);
            b.data = nullptr;
            b.len = 0;
            return true;
        }
    } else if (kind == Kind::kCertificate || kind == Kind::kAuxCertificate) {
        rec->certificate = X509_new_ex(libctx, propq);
        if (rec->certificate == nullptr) {
            return false;
        }
    }
    EVP_CIPHER_INFO cipher{};
    if (!PEM_get_EVP_CIPHER_INFO(b.header, &cipher) || !PEM_do_header(&cipher, b.data, &b.len, cb, u)) {
        return false;
    }
    const unsigned char *p = b.data;
    bool ok = false;
    switch (kind) {
    case Kind::kCertificate:
        ok = d2i_X509(&rec->certificate, &p, b.len) != nullptr;
        break;
    case Kind::kAuxCertificate:
        ok = d2i_X509_AUX(&rec->certificate, &p, b.len) != nullptr;
        break;
    case Kind::kCrl:
        ok = d2i_X509_CRL(&rec->crl, &p, b.len) != nullptr;
        break;
    case Kind::kKey:
        ok = (key_type == EVP_PKEY_NONE
                  ? d2i_AutoPrivateKey_ex(&rec->key_container->key, &p, b.len, libctx, propq)
                  : d2i_PrivateKey_ex(key_type, &rec->key_container->key, &p, b.len, libctx, propq)) != nullptr;
        break;
    default:
        break;
    }
    if (!ok) {
        kvrl_err_raise(ERR_LIB_PEM, ERR_R_ASN1_LIB, __FILE__, __LINE__, "PEM_X509_INFO_read_bio_ex", nullptr);
    }
    return ok;
}

// Whether the record already holds an object of this kind.
bool slot_taken(const X509_INFO *rec, Kind kind) {
    switch (kind) {
    case Kind::kCertificate:
    case Kind::kAuxCertificate:
        return rec->certificate != nullptr;
    case Kind::kCrl:
        return rec->crl != nullptr;
    case Kind::kKey:
        return rec->key_container != nullptr;
    default:
        return false;
    }
}

void free_info(void *p) { X509_INFO_free(static_cast<X509_INFO *>(p)); }

// A stack made here is the application's X509_INFO stack: its element
// functions are the application's and go through the bridge.
int info_cmp_adapter(KOVREL_SK_COMPFUNC fn, const void *a, const void *b) { return kvrl::call_app(fn, a, b); }
void info_free_adapter(KOVREL_SK_FREEFUNC fn, void *e) { kvrl::call_app(fn, e); }
void *info_copy_adapter(KOVREL_SK_COPYFUNC fn, const void *e) { return kvrl::call_app(fn, e); }

// The label of a stored encrypted key: "<type> PRIVATE KEY" by the key type
// its block was read under, "RSA PRIVATE KEY" when none is known.
const char *stored_key_label(const X509_PKEY *pk, char (&buf)[80]) {
    const ASN1_OBJECT *obj = nullptr;
    if (pk->algorithm != nullptr) {
        X509_ALGOR_get0(&obj, nullptr, nullptr, pk->algorithm);
    }
    const EVP_PKEY_LEGACY_ASN1_METHOD *meth =
        obj != nullptr ? kvrl_pkey_legacy_method_by_type(OBJ_obj2nid(obj)) : nullptr;
    if (meth == nullptr || meth->pem_str == nullptr) {
        return "RSA PRIVATE KEY";
    }
    std::snprintf(buf, sizeof buf, "%s PRIVATE KEY", meth->pem_str);
    return buf;
}

}  // namespace

extern "C" {

KOVREL_SK *PEM_X509_INFO_read_bio_ex(BIO *bp, KOVREL_SK *sk, pem_password_cb *cb, void *u, KVRL_LIB_CTX *libctx,
                                     const char *propq) {
    KOVREL_SK *ret = sk;
    if (ret == nullptr) {
        ret = KOVREL_sk_set_copy_thunk(
            KOVREL_sk_set_free_thunk(KOVREL_sk_set_cmp_thunk(KOVREL_sk_create(), info_cmp_adapter), info_free_adapter),
            info_copy_adapter);
        if (ret == nullptr) {
            KVRL_RAISE(ERR_LIB_PEM, ERR_R_CRYPTO_LIB);
            return nullptr;
        }
    }
    const int at_entry = KOVREL_sk_count(ret);
    X509_INFO *rec = X509_INFO_new();
    bool ok = rec != nullptr;
    Block b;
    while (ok) {
        kvrl::err::Mark mark;
        if (!PEM_read_bio(bp, &b.name, &b.header, &b.data, &b.len)) {
            if (ERR_CODE_REASON(ERR_peek_newest_code()) == PEM_R_NO_START_LINE) {
                // The end of the PEM data, not a fault.
                mark.unwind();
                break;
            }
            mark.keep();
            ok = false;
            break;
        }
        mark.keep();
        const Kind kind = kind_of(b.name);
        if (kind != Kind::kOther) {
            if (slot_taken(rec, kind)) {
                if (!KOVREL_sk_append(ret, rec)) {
                    ok = false;
                    break;
                }
                rec = X509_INFO_new();
                if (rec == nullptr) {
                    ok = false;
                    break;
                }
            }
            ok = decode_block(b, kind, rec, cb, u, libctx, propq);
        }
        b.reset();
    }
    if (ok) {
        if (!record_empty(rec)) {
            if (!KOVREL_sk_append(ret, rec)) {
                ok = false;
            } else {
                rec = nullptr;
            }
        }
    }
    X509_INFO_free(rec);
    if (ok) {
        return ret;
    }
    // Only what this call added goes; the caller's records stay.
    while (KOVREL_sk_count(ret) > at_entry) {
        free_info(KOVREL_sk_take_last(ret));
    }
    if (ret != sk) {
        KOVREL_sk_release(ret);
    }
    return nullptr;
}

KOVREL_SK *PEM_X509_INFO_read_bio(BIO *bp, KOVREL_SK *sk, pem_password_cb *cb, void *u) {
    return PEM_X509_INFO_read_bio_ex(bp, sk, cb, u, nullptr, nullptr);
}

int PEM_X509_INFO_write_bio(BIO *bp, const X509_INFO *xi, const EVP_CIPHER *enc, const unsigned char *kstr, int klen,
                            pem_password_cb *cb, void *u) {
    if (xi == nullptr) {
        KVRL_RAISE(ERR_LIB_PEM, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (enc != nullptr) {
        const char *name = EVP_CIPHER_get0_name(enc);
        if (name == nullptr || std::strlen(name) + 2 * static_cast<size_t>(EVP_CIPHER_get_iv_length(enc)) + 36 >
                                   static_cast<size_t>(PEM_BUFSIZE)) {
            KVRL_RAISE(ERR_LIB_PEM, PEM_R_UNSUPPORTED_CIPHER);
            return 0;
        }
    }
    if (xi->key_container != nullptr) {
        if (xi->encrypted_data != nullptr && xi->encrypted_length > 0) {
            if (enc == nullptr) {
                KVRL_RAISE(ERR_LIB_PEM, PEM_R_CIPHER_IS_NULL);
                return 0;
            }
            const EVP_CIPHER *own = xi->cipher_info.cipher;
            const char *own_name = own != nullptr ? EVP_CIPHER_get0_name(own) : nullptr;
            if (own_name == nullptr) {
                KVRL_RAISE(ERR_LIB_PEM, PEM_R_UNSUPPORTED_CIPHER);
                return 0;
            }
            // The header must describe the stored ciphertext: its own cipher
            // and the IV length of that cipher, whatever cipher the caller
            // passed, or the block could not be decrypted again.
            long ivlen = EVP_CIPHER_get_iv_length(own);
            if (ivlen < 0 || ivlen > static_cast<long>(sizeof xi->cipher_info.iv)) {
                ivlen = static_cast<long>(sizeof xi->cipher_info.iv);
            }
            kvrl::Wiped<char[PEM_BUFSIZE]> header;
            char label[80];
            header.v[0] = '\0';
            PEM_proc_type(header.v, PEM_TYPE_ENCRYPTED);
            PEM_dek_info(header.v, own_name, ivlen, reinterpret_cast<const char *>(xi->cipher_info.iv));
            if (PEM_write_bio(bp, stored_key_label(xi->key_container, label), header.v,
                              reinterpret_cast<const unsigned char *>(xi->encrypted_data), xi->encrypted_length) <= 0) {
                return 0;
            }
        } else if (PEM_write_bio_RSAPrivateKey(bp, EVP_PKEY_get0_RSA_inner(xi->key_container->key), enc, kstr, klen, cb,
                                               u) <= 0) {
            return 0;
        }
    }
    if (xi->certificate != nullptr && PEM_write_bio_X509(bp, xi->certificate) <= 0) {
        return 0;
    }
    return 1;
}

}  // extern "C"
