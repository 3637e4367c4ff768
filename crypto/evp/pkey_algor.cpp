// The AlgorithmIdentifier of a key context's signature or encryption
// operation, exchanged with the provider as DER: its parameters set and
// read, and the whole identifier read.
#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/pkey.h>

#include "internal/evp_algor.h"
#include "internal/mem.h"

namespace {

int get_from(EVP_PKEY_CTX *ctx, KVRL_PARAM *params) { return EVP_PKEY_CTX_get_params(ctx, params); }

}  // namespace

extern "C" {

int EVP_PKEY_CTX_set_algor_params(EVP_PKEY_CTX *ctx, const X509_ALGOR *alg) {
    if (alg == nullptr) {
        return -1;  // no identifier to exchange: a failure like any other
    }
    unsigned char *der = nullptr;
    const int len = i2d_ASN1_TYPE(alg->parameter, &der);
    if (len < 0) {
        return -1;
    }
    const KVRL_PARAM params[] = {KVRL_PARAM_make_octet_string("algorithm-id-params", der, static_cast<size_t>(len)),
                                 KVRL_PARAM_make_end()};
    const int r = EVP_PKEY_CTX_apply_params(ctx, params);
    KVRL_FREE(der);
    return r;
}

int EVP_PKEY_CTX_get_algor_params(EVP_PKEY_CTX *ctx, X509_ALGOR *alg) {
    if (alg == nullptr) {
        return -1;  // no identifier to exchange: a failure like any other
    }
    KVRL_PARAM params[] = {KVRL_PARAM_make_octet_string("algorithm-id-params", nullptr, 0), KVRL_PARAM_make_end()};
    if (get_from(ctx, params) <= 0 || KVRL_PARAM_was_set(&params[0]) == 0 || params[0].return_size == 0) {
        return -1;
    }
    kvrl::OwnedBlock<unsigned char> der;
    if (kvrl::evp::read_octets_again([ctx](KVRL_PARAM *ps) { return get_from(ctx, ps); }, params, params[0], der) !=
        1) {
        return -1;
    }
    const unsigned char *in = der.get();
    return d2i_ASN1_TYPE(&alg->parameter, &in, static_cast<long>(params[0].return_size)) != nullptr ? 1 : -1;
}

int EVP_PKEY_CTX_get_algor(EVP_PKEY_CTX *ctx, X509_ALGOR **alg) {
    return kvrl::evp::read_algor([ctx](KVRL_PARAM *ps) { return get_from(ctx, ps); }, alg);
}

}  // extern "C"
