// RSA encryption and decryption (RFC 8017 section 7) through the
// asymmetric-cipher contract, over the RSA record and paddings of
// crypto/rsa: PKCS#1 v1.5 (decryption with implicit rejection unless it is
// turned off), OAEP with its digest, MGF1 digest and label, raw RSA, and
// the TLS premaster-secret decryption (padding 7, set only as a number),
// which checks the client version without showing a failure.
//
// The context holds a reference on the key and on each digest, and its own
// copy of the label; digests, label and versions outlive a new init, the
// padding does not (an init starts at PKCS#1 v1.5).
#include "pkey_common.h"
#include "pkey_tables.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/rsa.h>

#include "internal/ct.h"
#include "internal/err.h"
#include "internal/handout.h"
#include "internal/owned.h"
#include "internal/param_decode.h"
#include "internal/prov_der.h"
#include "internal/rsa.h"

#include <climits>
#include <cstring>

namespace {

using kvrl::params::Field;
namespace check = kvrl::prov_check;

constexpr size_t kNameSize = 50;    // a digest name and its terminator
constexpr size_t kPropsSize = 256;  // a property query and its terminator
// The TLS premaster-secret mode: a number without a name.
constexpr int kPadTls = 7;
constexpr size_t kTlsSecretLen = 48;

struct PadName {
    int mode;
    const char *name;
};
// "oeap" is an old misspelling that callers still send.
constexpr PadName kPadNames[] = {
    {KVRL_RSA_PAD_PKCS1, "pkcs1"},
    {KVRL_RSA_PAD_NONE, "none"},
    {KVRL_RSA_PAD_OAEP, "oaep"},
    {KVRL_RSA_PAD_OAEP, "oeap"},
};

const char *pad_name(int mode) {
    for (const PadName &n : kPadNames) {
        if (n.mode == mode) {
            return n.name;
        }
    }
    return nullptr;
}

struct EncCtx {
    KVRL_LIB_CTX *libctx;
    RSA *rsa = nullptr;  // one reference held
    int pad_mode = 0;
    int operation = 0;
    EVP_MD *oaep_md = nullptr;  // one reference held each
    EVP_MD *mgf1_md = nullptr;  // none: the OAEP digest
    unsigned char *label = nullptr;
    size_t label_len = 0;
    unsigned int client_version = 0;
    unsigned int alt_version = 0;
    unsigned int implicit_rejection = 1;

    explicit EncCtx(KVRL_LIB_CTX *l) noexcept : libctx(l) {}
    ~EncCtx() {
        EVP_MD_free(oaep_md);
        EVP_MD_free(mgf1_md);
        KVRL_FREE(label);
        RSA_release(rsa);
    }
    EncCtx(const EncCtx &) = delete;
    EncCtx &operator=(const EncCtx &) = delete;

    size_t modulus_bytes() const noexcept { return static_cast<size_t>(RSA_get_modulus_bytes(rsa)); }
    // OAEP without a digest set is SHA-1 (RFC 8017 appendix A.2.1), kept
    // once fetched.
    [[nodiscard]] bool ensure_oaep_md() noexcept {
        if (oaep_md == nullptr && (oaep_md = EVP_MD_fetch(libctx, "SHA1", nullptr)) == nullptr) {
            KVRL_RAISE(ERR_LIB_PROV, ERR_R_INTERNAL_ERROR);
            return false;
        }
        return true;
    }
};

EncCtx *ctx_of(void *vctx) { return static_cast<EncCtx *>(vctx); }

void *rsa_newctx(void *provctx) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    return kvrl::create<EncCtx>(kvrl::pkey::libctx_of(provctx));
}

void rsa_freectx(void *vctx) { kvrl::destroy(ctx_of(vctx)); }

void *rsa_dupctx(void *vctx) {
    const EncCtx *src = ctx_of(vctx);
    if (!kvrl_prov_is_running() || src == nullptr) {
        return nullptr;
    }
    EncCtx *dst = kvrl::create<EncCtx>(src->libctx);
    if (dst == nullptr) {
        return nullptr;
    }
    // Each reference is taken before it is recorded, so that the
    // destructor gives back exactly what was taken.
    if ((src->rsa != nullptr && !RSA_add_ref(src->rsa))) {
        kvrl::destroy(dst);
        return nullptr;
    }
    dst->rsa = src->rsa;
    if ((src->oaep_md != nullptr && !EVP_MD_up_ref(src->oaep_md))) {
        kvrl::destroy(dst);
        return nullptr;
    }
    dst->oaep_md = src->oaep_md;
    if ((src->mgf1_md != nullptr && !EVP_MD_up_ref(src->mgf1_md))) {
        kvrl::destroy(dst);
        return nullptr;
    }
    dst->mgf1_md = src->mgf1_md;
    if (src->label != nullptr) {
        if ((dst->label = static_cast<unsigned char *>(KVRL_MALLOC(src->label_len))) == nullptr) {
            kvrl::destroy(dst);
            return nullptr;
        }
        std::memcpy(dst->label, src->label, src->label_len);
        dst->label_len = src->label_len;
    }
    dst->pad_mode = src->pad_mode;
    dst->operation = src->operation;
    dst->client_version = src->client_version;
    dst->alt_version = src->alt_version;
    dst->implicit_rejection = src->implicit_rejection;
    return dst;
}

// ---- Parameters ------------------------------------------------------------

struct SetEntries {
    const KVRL_PARAM *digest = nullptr, *digest_props = nullptr, *pad_mode = nullptr, *mgf1_digest = nullptr,
                     *mgf1_props = nullptr, *label = nullptr, *client_version = nullptr, *alt_version = nullptr,
                     *implicit_rejection = nullptr;
};
constexpr Field<SetEntries> kSetFields[] = {
    kvrl::params::locate<&SetEntries::digest>("digest", KVRL_PARAM_UTF8_TEXT),
    kvrl::params::locate<&SetEntries::digest_props>("digest-props", KVRL_PARAM_UTF8_TEXT),
    kvrl::params::locate<&SetEntries::pad_mode>("pad-mode", KVRL_PARAM_UTF8_TEXT),
    kvrl::params::also<SetEntries>("pad-mode", KVRL_PARAM_SIGNED_INTEGER),
    kvrl::params::locate<&SetEntries::mgf1_digest>("mgf1-digest", KVRL_PARAM_UTF8_TEXT),
    kvrl::params::locate<&SetEntries::mgf1_props>("mgf1-properties", KVRL_PARAM_UTF8_TEXT),
    kvrl::params::locate<&SetEntries::label>("oaep-label", KVRL_PARAM_OCTETS),
    kvrl::params::locate<&SetEntries::client_version>("tls-client-version", KVRL_PARAM_UNSIGNED_INTEGER),
    kvrl::params::locate<&SetEntries::alt_version>("tls-negotiated-version", KVRL_PARAM_UNSIGNED_INTEGER),
    kvrl::params::locate<&SetEntries::implicit_rejection>("implicit-rejection", KVRL_PARAM_UNSIGNED_INTEGER),
};
constexpr auto kSettable = kvrl::params::describe(kSetFields);

struct GetEntries {
    KVRL_PARAM *pad_mode = nullptr, *digest = nullptr, *mgf1_digest = nullptr, *label = nullptr,
               *client_version = nullptr, *alt_version = nullptr, *implicit_rejection = nullptr;
};
constexpr Field<GetEntries> kGetFields[] = {
    kvrl::params::locate<&GetEntries::pad_mode>("pad-mode", KVRL_PARAM_UTF8_TEXT),
    kvrl::params::also<GetEntries>("pad-mode", KVRL_PARAM_SIGNED_INTEGER),
    kvrl::params::locate<&GetEntries::digest>("digest", KVRL_PARAM_UTF8_TEXT),
    kvrl::params::locate<&GetEntries::mgf1_digest>("mgf1-digest", KVRL_PARAM_UTF8_TEXT),
    kvrl::params::locate<&GetEntries::label>("oaep-label", KVRL_PARAM_OCTETS_PTR),
    kvrl::params::locate<&GetEntries::client_version>("tls-client-version", KVRL_PARAM_UNSIGNED_INTEGER),
    kvrl::params::locate<&GetEntries::alt_version>("tls-negotiated-version", KVRL_PARAM_UNSIGNED_INTEGER),
    kvrl::params::locate<&GetEntries::implicit_rejection>("implicit-rejection", KVRL_PARAM_UNSIGNED_INTEGER),
};
constexpr auto kGettable = kvrl::params::describe(kGetFields);

[[nodiscard]] bool read_text(const KVRL_PARAM *p, char *buf, size_t size) {
    char *out = buf;
    return p == nullptr || KVRL_PARAM_get_utf8_string(p, &out, size) != 0;
}

// The padding an entry names or numbers.  A name not in the table is
// mode 0, which the RSA routines refuse when the operation runs; a number
// is taken as it is.  Only PSS, which is for signatures, is refused here,
// by number or by its name "pss".
[[nodiscard]] bool read_pad_mode(const KVRL_PARAM &p, int &pad) {
    int mode = 0;
    if (p.data_type == KVRL_PARAM_UTF8_TEXT) {
        char name[kNameSize];
        if (!read_text(&p, name, sizeof name)) {
            return false;
        }
        for (const PadName &n : kPadNames) {
            if (std::strcmp(name, n.name) == 0) {
                mode = n.mode;
                break;
            }
        }
        if (std::strcmp(name, "pss") == 0) {
            mode = KVRL_RSA_PAD_PSS;
        }
    } else if (!KVRL_PARAM_get_int(&p, &mode)) {
        return false;
    }
    if (mode == KVRL_RSA_PAD_PSS) {
        return false;
    }
    pad = mode;
    return true;
}

// A digest by the name and property query of two entries (the query: the
// entry's, else the default) replaces the context's; when the fetch fails
// the context holds none.
[[nodiscard]] bool replace_md(const EncCtx &c, const KVRL_PARAM &name_p, const KVRL_PARAM *props_p,
                              const char *default_props, EVP_MD *&held) {
    char name[kNameSize], props[kPropsSize];
    if (!read_text(&name_p, name, sizeof name) || !read_text(props_p, props, sizeof props)) {
        return false;
    }
    EVP_MD_free(held);
    held = EVP_MD_fetch(c.libctx, name, props_p != nullptr ? props : default_props);
    return held != nullptr;
}

int rsa_enc_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    EncCtx *c = ctx_of(vctx);
    if (c == nullptr) {
        return 0;
    }
    if (params == nullptr || params[0].key == nullptr) {
        return 1;
    }
    SetEntries e;
    if (!kvrl::params::decode(params, kSetFields, e)) {
        return 0;
    }
    if (e.digest != nullptr && !replace_md(*c, *e.digest, e.digest_props, "", c->oaep_md)) {
        return 0;
    }
    if (e.pad_mode != nullptr) {
        int pad = 0;
        if (!read_pad_mode(*e.pad_mode, pad)) {
            return 0;
        }
        if (pad == KVRL_RSA_PAD_OAEP && c->oaep_md == nullptr) {
            char props[kPropsSize];
            if (!read_text(e.digest_props, props, sizeof props) ||
                (c->oaep_md = EVP_MD_fetch(c->libctx, "SHA1", e.digest_props != nullptr ? props : "")) == nullptr) {
                return 0;
            }
        }
        c->pad_mode = pad;
    }
    if (e.mgf1_digest != nullptr && !replace_md(*c, *e.mgf1_digest, e.mgf1_props, nullptr, c->mgf1_md)) {
        return 0;
    }
    if (e.label != nullptr) {
        const uint8_t *buf = nullptr;
        size_t len = 0;
        if (!kvrl::pkey::octets_of(e.label, buf, len) || len > static_cast<size_t>(INT_MAX)) {
            return 0;
        }
        unsigned char *copy = nullptr;
        if (len != 0) {
            if ((copy = static_cast<unsigned char *>(KVRL_MALLOC(len))) == nullptr) {
                return 0;
            }
            std::memcpy(copy, buf, len);
        }
        KVRL_FREE(c->label);
        c->label = copy;
        c->label_len = len;
    }
    if ((e.client_version != nullptr && !KVRL_PARAM_get_uint(e.client_version, &c->client_version)) ||
        (e.alt_version != nullptr && !KVRL_PARAM_get_uint(e.alt_version, &c->alt_version)) ||
        (e.implicit_rejection != nullptr && !KVRL_PARAM_get_uint(e.implicit_rejection, &c->implicit_rejection))) {
        return 0;
    }
    return 1;
}

const KVRL_PARAM *rsa_settable_ctx_params(void *, void *) { return kSettable.data(); }

int rsa_enc_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    const EncCtx *c = ctx_of(vctx);
    if (c == nullptr) {
        return 0;
    }
    GetEntries e;
    if (!kvrl::params::decode(params, kGetFields, e)) {
        return 0;
    }
    if (e.pad_mode != nullptr) {
        if (e.pad_mode->data_type == KVRL_PARAM_UTF8_TEXT) {
            // A mode without a name (the TLS mode, 0) is reported as an
            // error, but the other entries are still answered and the call
            // succeeds without writing this one.
            const char *name = pad_name(c->pad_mode);
            if (name == nullptr) {
                KVRL_RAISE(ERR_LIB_PROV, ERR_R_INTERNAL_ERROR);
            } else if (!KVRL_PARAM_set_utf8_string(e.pad_mode, name)) {
                return 0;
            }
        } else if (!KVRL_PARAM_set_int(e.pad_mode, c->pad_mode)) {
            return 0;
        }
    }
    const char *md = c->oaep_md != nullptr ? EVP_MD_get0_name(c->oaep_md) : "";
    const char *mgf1 = c->mgf1_md != nullptr ? EVP_MD_get0_name(c->mgf1_md) : md;
    if ((e.digest != nullptr && !KVRL_PARAM_set_utf8_string(e.digest, md)) ||
        (e.mgf1_digest != nullptr && !KVRL_PARAM_set_utf8_string(e.mgf1_digest, mgf1)) ||
        (e.label != nullptr && !KVRL_PARAM_set_octet_ptr(e.label, c->label, c->label_len)) ||
        (e.client_version != nullptr && !KVRL_PARAM_set_uint(e.client_version, c->client_version)) ||
        (e.alt_version != nullptr && !KVRL_PARAM_set_uint(e.alt_version, c->alt_version)) ||
        (e.implicit_rejection != nullptr && !KVRL_PARAM_set_uint(e.implicit_rejection, c->implicit_rejection))) {
        return 0;
    }
    return 1;
}

const KVRL_PARAM *rsa_gettable_ctx_params(void *, void *) { return kGettable.data(); }

// ---- Operations ------------------------------------------------------------

// The key (a new reference replaces the held one) for the operation, the
// padding back to PKCS#1 v1.5 and implicit rejection on; then the
// parameters.  An RSA-PSS key is for signatures only.
int rsa_init(void *vctx, void *keydata, const KVRL_PARAM params[], int operation) {
    EncCtx *c = ctx_of(vctx);
    auto *rsa = static_cast<RSA *>(keydata);
    if (!kvrl_prov_is_running() || c == nullptr || rsa == nullptr) {
        return 0;
    }
    const auto type = static_cast<int>(RSA_check_flag_bits(rsa, KVRL_RSA_FLAG_TYPE_MASK));
    int protect = 0;
    if (kvrl_rsa_key_op_get_protect(rsa, operation, &protect) == 0) {
        return 0;
    }
    if (type != static_cast<int>(KVRL_RSA_FLAG_TYPE_RSA)) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    if (!RSA_add_ref(rsa)) {
        return 0;
    }
    RSA_release(c->rsa);
    c->rsa = rsa;
    c->operation = operation;
    c->implicit_rejection = 1;
    c->pad_mode = KVRL_RSA_PAD_PKCS1;
    return rsa_enc_set_ctx_params(c, params);
}

int rsa_encrypt_init(void *vctx, void *keydata, const KVRL_PARAM params[]) {
    return rsa_init(vctx, keydata, params, check::kOpEncrypt);
}

int rsa_decrypt_init(void *vctx, void *keydata, const KVRL_PARAM params[]) {
    return rsa_init(vctx, keydata, params, check::kOpDecrypt);
}

// A k-byte scratch buffer, wiped and freed when it goes: it holds the
// encoded or decrypted block.
class Scratch {
  public:
    explicit Scratch(size_t n) noexcept : n_(n), p_(static_cast<unsigned char *>(KVRL_MALLOC(n))) {}
    ~Scratch() { KVRL_CLEAR_FREE(p_, n_); }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    unsigned char *get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

  private:
    size_t n_;
    unsigned char *p_;
};

// The output-size protocol both directions share: with no output buffer
// the size needed is the answer; a buffer under it is refused with the
// direction's reason, as is input no int can count.
enum class Sizing { kAnswered, kRefused, kProceed };

Sizing size_output(const unsigned char *out, size_t *outlen, size_t outsize, size_t need, size_t inlen,
                   int small_reason) {
    if (out == nullptr) {
        *outlen = need;
        return Sizing::kAnswered;
    }
    if (outsize < need) {
        KVRL_RAISE(ERR_LIB_PROV, small_reason);
        return Sizing::kRefused;
    }
    if (inlen > static_cast<size_t>(INT_MAX)) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_INPUT_LENGTH);
        return Sizing::kRefused;
    }
    return Sizing::kProceed;
}

int rsa_encrypt(void *vctx, unsigned char *out, size_t *outlen, size_t outsize, const unsigned char *in, size_t inlen) {
    EncCtx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr || c->rsa == nullptr || outlen == nullptr) {
        return 0;
    }
    const size_t k = c->modulus_bytes();
    if (k == 0) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_KEY);
        return 0;
    }
    if (const Sizing s = size_output(out, outlen, outsize, k, inlen, PROV_R_OUTPUT_BUFFER_TOO_SMALL);
        s != Sizing::kProceed) {
        return s == Sizing::kAnswered ? 1 : 0;
    }
    const int klen = static_cast<int>(k);
    int ret = -1;
    if (c->pad_mode == KVRL_RSA_PAD_OAEP) {
        Scratch em(k);
        if (!em || !c->ensure_oaep_md()) {
            return 0;
        }
        // A message the encoding refuses (too long) fails the call.
        if (kvrl_rsa_padding_add_PKCS1_OAEP_mgf1_ex(c->libctx, em.get(), klen, in, static_cast<int>(inlen), c->label,
                                                    static_cast<int>(c->label_len), c->oaep_md, c->mgf1_md) <= 0) {
            return 0;
        }
        ret = RSA_encrypt_with_public(klen, em.get(), out, c->rsa, KVRL_RSA_PAD_NONE);
    } else {
        ret = RSA_encrypt_with_public(static_cast<int>(inlen), in, out, c->rsa, c->pad_mode);
    }
    // An input the RSA routine refuses (too long for its padding, a number
    // not below n, an unknown padding) gives its negative answer, handed on.
    if (ret < 0) {
        return ret;
    }
    *outlen = static_cast<size_t>(ret);
    return 1;
}

// CT: the private operation and the padding checks are crypto/rsa's,
// blinded and without branches on the block.  With implicit rejection and
// in the TLS mode a bad block does not fail, so only the lengths of the
// buffers leak; with OAEP, and PKCS#1 v1.5 without implicit rejection, the
// verdict leaks as the result of the call.  The message length is written
// without a branch on it.
int rsa_decrypt(void *vctx, unsigned char *out, size_t *outlen, size_t outsize, const unsigned char *in, size_t inlen) {
    EncCtx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr || c->rsa == nullptr || outlen == nullptr) {
        return 0;
    }
    const size_t k = c->modulus_bytes();
    if (c->pad_mode != kPadTls && k == 0) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_KEY);
        return 0;
    }
    // The TLS mode always yields the premaster secret's length.
    const size_t need = c->pad_mode == kPadTls ? kTlsSecretLen : k;
    if (const Sizing s = size_output(out, outlen, outsize, need, inlen, PROV_R_BAD_LENGTH); s != Sizing::kProceed) {
        return s == Sizing::kAnswered ? 1 : 0;
    }
    const int klen = static_cast<int>(k);
    const int flen = static_cast<int>(inlen);
    int ret = -1;
    if (c->pad_mode == KVRL_RSA_PAD_OAEP || c->pad_mode == kPadTls) {
        Scratch em(k);
        if (!em) {
            return 0;
        }
        if (RSA_decrypt_with_private(flen, in, em.get(), c->rsa, KVRL_RSA_PAD_NONE) != klen) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_FAILED_TO_DECRYPT);
            return 0;
        }
        if (c->pad_mode == KVRL_RSA_PAD_OAEP && !c->ensure_oaep_md()) {
            return 0;
        }
        if (c->pad_mode == kPadTls && c->client_version == 0) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_BAD_TLS_CLIENT_VERSION);
            return 0;
        }
        if (c->pad_mode == KVRL_RSA_PAD_OAEP) {
            const int tlen = outsize > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(outsize);
            ret = RSA_padding_check_PKCS1_OAEP_mgf1(out, tlen, em.get(), klen, klen, c->label,
                                                    static_cast<int>(c->label_len), c->oaep_md, c->mgf1_md);
        } else {
            ret = kvrl_rsa_padding_check_PKCS1_type_2_TLS(c->libctx, out, kTlsSecretLen, em.get(), k,
                                                          static_cast<int>(c->client_version),
                                                          static_cast<int>(c->alt_version));
        }
    } else {
        const int mode =
            c->pad_mode == KVRL_RSA_PAD_PKCS1 && c->implicit_rejection == 0 ? KVRL_RSA_PAD_PKCS1_NO_IR : c->pad_mode;
        ret = RSA_decrypt_with_private(flen, in, out, c->rsa, mode);
    }
    const auto ok = kvrl::ct::Mask<size_t>::is_zero(static_cast<size_t>(static_cast<uint32_t>(ret) >> 31));
    *outlen = ok.select(static_cast<size_t>(static_cast<uint32_t>(ret)), *outlen);
    return ok.as_bool() ? 1 : 0;
}

}  // namespace

KVRL_DISPATCH_TABLE(kvrl_rsa_asym_cipher_functions, (KVRL_FUNC_ASYM_CIPHER_NEWCTX, &rsa_newctx),
                    (KVRL_FUNC_ASYM_CIPHER_ENCRYPT_INIT, &rsa_encrypt_init),
                    (KVRL_FUNC_ASYM_CIPHER_ENCRYPT, &rsa_encrypt),
                    (KVRL_FUNC_ASYM_CIPHER_DECRYPT_INIT, &rsa_decrypt_init),
                    (KVRL_FUNC_ASYM_CIPHER_DECRYPT, &rsa_decrypt), (KVRL_FUNC_ASYM_CIPHER_FREECTX, &rsa_freectx),
                    (KVRL_FUNC_ASYM_CIPHER_DUPCTX, &rsa_dupctx),
                    (KVRL_FUNC_ASYM_CIPHER_GET_CTX_PARAMS, &rsa_enc_get_ctx_params),
                    (KVRL_FUNC_ASYM_CIPHER_GETTABLE_CTX_PARAMS, &rsa_gettable_ctx_params),
                    (KVRL_FUNC_ASYM_CIPHER_SET_CTX_PARAMS, &rsa_enc_set_ctx_params),
                    (KVRL_FUNC_ASYM_CIPHER_SETTABLE_CTX_PARAMS, &rsa_settable_ctx_params));
