// The X9.42 key derivation of RFC 2631 section 2.1.2 over a DH secret,
// by the provider KDF "X942KDF-ASN1".
#include "internal/dh.h"

#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/params.h>

#include "internal/mem.h"
#include "internal/provider.h"

// Runs the fetched "X942KDF-ASN1" KDF over the secret Z and writes outlen bytes to out. The by-OID
// entry turns the key-wrap algorithm's object into a name and takes the library context from the
// digest's provider, then calls the by-name entry. Both return 1 on success and 0 on failure.
int kvrl_dh_x942_kdf_derive(unsigned char *out, size_t outlen, const unsigned char *Z, size_t Zlen, const char *cek_alg,
                            const unsigned char *ukm, size_t ukmlen, const EVP_MD *md, KVRL_LIB_CTX *libctx,
                            const char *propq) {
    if (md == nullptr || cek_alg == nullptr) {
        return 0;
    }
    kvrl::Owned<EVP_KDF, EVP_KDF_free> kdf(EVP_KDF_fetch(libctx, "X942KDF-ASN1", propq));
    if (kdf == nullptr) {
        return 0;
    }
    kvrl::Owned<EVP_KDF_CTX, EVP_KDF_CTX_free> kctx(EVP_KDF_CTX_new(kdf.get()));
    if (kctx == nullptr) {
        return 0;
    }
    // Five slots are the exact maximum: digest, key, ukm, cekalg and the end marker. Another
    // parameter needs a larger array.
    KVRL_PARAM params[5];
    KVRL_PARAM *p = params;
    *p++ = KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(EVP_MD_get0_name(md)), 0);
    *p++ = KVRL_PARAM_make_octet_string("key", const_cast<unsigned char *>(Z), Zlen);
    // Only a null ukm is left out; a non-null one with ukmlen 0 is still passed.
    if (ukm != nullptr) {
        *p++ = KVRL_PARAM_make_octet_string("ukm", const_cast<unsigned char *>(ukm), ukmlen);
    }
    *p++ = KVRL_PARAM_make_utf8_string("cekalg", const_cast<char *>(cek_alg), 0);
    *p = KVRL_PARAM_make_end();
    // The KDF's result is narrowed to 1 or 0, so a negative answer becomes 0.
    return EVP_KDF_derive(kctx.get(), out, outlen, params) > 0 ? 1 : 0;
}

int DH_x942_kdf_derive_by_oid(unsigned char *out, size_t outlen, const unsigned char *Z, size_t Zlen,
                              ASN1_OBJECT *key_oid, const unsigned char *ukm, size_t ukmlen, const EVP_MD *md) {
    char name[50];
    if (md == nullptr || OBJ_obj2txt(name, sizeof name, key_oid, 0) < 1) {
        return 0;
    }
    return kvrl_dh_x942_kdf_derive(out, outlen, Z, Zlen, name, ukm, ukmlen, md,
                                   kvrl_provider_libctx(EVP_MD_get0_provider(md)), nullptr);
}
