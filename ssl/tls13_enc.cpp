// TLS 1.3 key derivation helpers shared with QUIC packet protection.
#include "tls13_enc.h"

#include <kovrel/params.h>

#include "internal/err.h"
#include "internal/mem.h"

namespace {

constexpr unsigned char kTls13Prefix[] = {'t', 'l', 's', '1', '3', ' '};
// RFC 8446's HkdfLabel carries the label, prefix included, behind a one-byte
// length: 255 - 6 bytes of label at most.
constexpr size_t kMaxLabel = 249;
constexpr unsigned char kNothing[1] = {0};

int hkdf_expand(KVRL_LIB_CTX *libctx, const char *propq, const EVP_MD *md, const unsigned char *secret,
                const unsigned char *prefix, size_t prefixlen, const unsigned char *label, size_t labellen,
                const unsigned char *data, size_t datalen, unsigned char *out, size_t outlen, int raise_errors) {
    kvrl::Owned<EVP_KDF, EVP_KDF_free> kdf(EVP_KDF_fetch(libctx, "TLS13-KDF", propq));
    kvrl::Owned<EVP_KDF_CTX, EVP_KDF_CTX_free> kctx(kdf != nullptr ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    kdf.reset();
    if (kctx == nullptr) {
        return 0;
    }
    if (labellen > kMaxLabel) {
        if (raise_errors) {
            KVRL_RAISE(ERR_LIB_SSL, SSL_R_TLS_ILLEGAL_EXPORTER_LABEL);
        }
        return 0;
    }
    const int mdsize = md != nullptr ? EVP_MD_get_size(md) : 0;
    if (mdsize <= 0 || secret == nullptr || out == nullptr) {
        if (raise_errors) {
            KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
        }
        return 0;
    }
    int mode = 2;  // expand only
    KVRL_PARAM params[8];
    size_t n = 0;
    params[n++] = KVRL_PARAM_make_int("mode", &mode);
    params[n++] = KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(EVP_MD_get0_name(md)), 0);
    params[n++] = KVRL_PARAM_make_octet_string("key", const_cast<unsigned char *>(secret), static_cast<size_t>(mdsize));
    params[n++] = KVRL_PARAM_make_octet_string("prefix", const_cast<unsigned char *>(prefix), prefixlen);
    params[n++] = KVRL_PARAM_make_octet_string(
        "label", const_cast<unsigned char *>(label != nullptr ? label : kNothing), label != nullptr ? labellen : 0);
    if (data != nullptr) {
        params[n++] = KVRL_PARAM_make_octet_string("data", const_cast<unsigned char *>(data), datalen);
    }
    if (propq != nullptr) {
        params[n++] = KVRL_PARAM_make_utf8_string("properties", const_cast<char *>(propq), 0);
    }
    params[n] = KVRL_PARAM_make_end();
    if (EVP_KDF_derive(kctx.get(), out, outlen, params) <= 0) {
        KOVREL_mem_wipe(out, outlen);
        if (raise_errors) {
            KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
        }
        return 0;
    }
    return 1;
}

}  // namespace

int tls13_hkdf_expand_label(KVRL_LIB_CTX *libctx, const char *propq, const EVP_MD *md, const unsigned char *secret,
                            const unsigned char *label, size_t labellen, const unsigned char *data, size_t datalen,
                            unsigned char *out, size_t outlen, int raise_errors) {
    return hkdf_expand(libctx, propq, md, secret, kTls13Prefix, sizeof kTls13Prefix, label, labellen, data, datalen,
                       out, outlen, raise_errors);
}
