// The PKCS#12 key derivation (RFC 7292, appendix B.2) through the
// "PKCS12KDF" KDF, from a password in its UTF-16 form or as text.
#include <kovrel/pkcs12.h>

#include <kovrel/err.h>
#include <kovrel/params.h>

#include "internal/err.h"
#include "internal/mem.h"

namespace {

// Gives a null password or salt a readable address in the parameter list. The length beside it is
// then 0, because a null pointer with any other length has been refused, so the byte itself is not
// part of the input.
constexpr unsigned char kEmpty[1] = {0};

// A converted password, wiped and freed with its scope.
struct UniPassword {
    unsigned char *bytes = nullptr;
    int len = 0;
    UniPassword() = default;
    // A copy would make two destructors wipe and free the same block.
    UniPassword(const UniPassword &) = delete;
    UniPassword &operator=(const UniPassword &) = delete;
    ~UniPassword() {
        // bytes stays null when no conversion took place, as for a null password; the size is
        // needed for the wipe.
        if (bytes != nullptr) {
            KVRL_CLEAR_FREE(bytes, static_cast<size_t>(len));
        }
    }
};

using Converter = unsigned char *(*)(const char *, int, unsigned char **, int *);

// Converts a text password and derives from its UTF-16 form; a null
// password stays absent (no bytes at all, which is not the empty password).
int key_gen_text(Converter convert, const char *pass, int passlen, unsigned char *salt, int saltlen, int id, int iter,
                 int n, unsigned char *out, const EVP_MD *md, KVRL_LIB_CTX *libctx, const char *propq) {
    UniPassword uni;
    // The null test comes first, so a null password never reaches the converter and goes on as
    // null bytes with length 0, which PKCS12_key_gen_uni_ex accepts.
    if (pass != nullptr && convert(pass, passlen, &uni.bytes, &uni.len) == nullptr) {
        // The PKCS#12 routines' own common reason, which has no text.
        KVRL_RAISE(ERR_LIB_PKCS12, ERR_LIB_PKCS12 | ERR_REASON_COMMON);
        return 0;
    }
    // uni lives until the derivation has returned, and only then is the converted password wiped.
    return PKCS12_key_gen_uni_ex(uni.bytes, uni.len, salt, saltlen, id, iter, n, out, md, libctx, propq) != 0 ? 1 : 0;
}

}  // namespace

extern "C" {

// Checks the arguments, then hands the KDF its inputs as a parameter list and asks it for n bytes
// in out, which must have room for them. Gives 1 on success and 0 on failure.
int PKCS12_key_gen_uni_ex(unsigned char *pass, int passlen, unsigned char *salt, int saltlen, int id, int iter, int n,
                          unsigned char *out, const EVP_MD *md_type, KVRL_LIB_CTX *libctx, const char *propq) {
    // Lengths must be non-negative before the casts to size_t below, where -1 would become a huge
    // size. A null pass with passlen 0 goes through as the absent password; a null pass with
    // passlen 4 does not.
    if (n <= 0 || out == nullptr || md_type == nullptr || passlen < 0 || saltlen < 0 || iter < 0 ||
        (pass == nullptr && passlen != 0) || (salt == nullptr && saltlen != 0)) {
        return 0;
    }
    kvrl::Owned<EVP_KDF, EVP_KDF_free> kdf(EVP_KDF_fetch(libctx, "PKCS12KDF", propq));
    kvrl::Owned<EVP_KDF_CTX, EVP_KDF_CTX_free> kctx(kdf != nullptr ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    // One test covers both a failed fetch and a failed context, since kctx is null without kdf.
    if (kctx == nullptr) {
        return 0;
    }
    // The parameters hold the addresses of these two locals, so they must live until
    // EVP_KDF_derive returns, and their types must match the make_uint64 and make_int entries.
    uint64_t iterations = static_cast<uint64_t>(iter);
    int purpose = id;
    const KVRL_PARAM params[] = {
        KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(EVP_MD_get0_name(md_type)), 0),
        KVRL_PARAM_make_octet_string("pass", pass != nullptr ? pass : const_cast<unsigned char *>(kEmpty),
                                     static_cast<size_t>(passlen)),
        KVRL_PARAM_make_octet_string("salt", salt != nullptr ? salt : const_cast<unsigned char *>(kEmpty),
                                     static_cast<size_t>(saltlen)),
        KVRL_PARAM_make_int("id", &purpose),
        KVRL_PARAM_make_uint64("iter", &iterations),
        KVRL_PARAM_make_end(),
    };
    return EVP_KDF_derive(kctx.get(), out, static_cast<size_t>(n), params) == 1 ? 1 : 0;
}

int PKCS12_key_gen_uni(unsigned char *pass, int passlen, unsigned char *salt, int saltlen, int id, int iter, int n,
                       unsigned char *out, const EVP_MD *md_type) {
    return PKCS12_key_gen_uni_ex(pass, passlen, salt, saltlen, id, iter, n, out, md_type, nullptr, nullptr);
}

int PKCS12_key_gen_utf8_ex(const char *pass, int passlen, unsigned char *salt, int saltlen, int id, int iter, int n,
                           unsigned char *out, const EVP_MD *md_type, KVRL_LIB_CTX *libctx, const char *propq) {
    return key_gen_text(KOVREL_utf82uni, pass, passlen, salt, saltlen, id, iter, n, out, md_type, libctx, propq);
}

int PKCS12_key_gen_utf8(const char *pass, int passlen, unsigned char *salt, int saltlen, int id, int iter, int n,
                        unsigned char *out, const EVP_MD *md_type) {
    return PKCS12_key_gen_utf8_ex(pass, passlen, salt, saltlen, id, iter, n, out, md_type, nullptr, nullptr);
}

int PKCS12_key_gen_asc_ex(const char *pass, int passlen, unsigned char *salt, int saltlen, int id, int iter, int n,
                          unsigned char *out, const EVP_MD *md_type, KVRL_LIB_CTX *libctx, const char *propq) {
    return key_gen_text(KOVREL_asc2uni, pass, passlen, salt, saltlen, id, iter, n, out, md_type, libctx, propq);
}

int PKCS12_key_gen_asc(const char *pass, int passlen, unsigned char *salt, int saltlen, int id, int iter, int n,
                       unsigned char *out, const EVP_MD *md_type) {
    return PKCS12_key_gen_asc_ex(pass, passlen, salt, saltlen, id, iter, n, out, md_type, nullptr, nullptr);
}

}  // extern "C"
