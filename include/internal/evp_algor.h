// AlgorithmIdentifiers read from a provider's operation context as DER
// octet strings: the first read reports the length, the second fills a
// buffer of that length.  Shared by cipher and key contexts, whose getters
// are passed in.
#pragma once

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/params.h>

#include "internal/err.h"
#include "internal/mem.h"

#include <cstddef>

namespace kvrl::evp {

// The second read of the octet-string parameter p of params, whose length
// the first read reported: der receives a buffer of that length, which p
// then points at.  1, or -1 for a length of 2^31 or more, no memory or a
// failed read.
template <class Get>
int read_octets_again(Get &&get, KVRL_PARAM params[], KVRL_PARAM &p, OwnedBlock<unsigned char> &der) {
    const size_t size = p.return_size;
    if (size >= 0x80000000u) {
        return -1;
    }
    der.reset(static_cast<unsigned char *>(KVRL_MALLOC(size != 0 ? size : 1)));
    if (der == nullptr) {
        return -1;
    }
    p.data = der.get();
    p.data_size = size;
    p.return_size = KVRL_PARAM_UNSET;
    return get(params) > 0 && KVRL_PARAM_was_set(&p) != 0 ? 1 : -1;
}

// The whole AlgorithmIdentifier of "algorithm-id", decoded into *alg: 1;
// -1 when a read or the decoding fails or alg is null; -2 with "getting
// AlgorithmIdentifier not supported" when the provider gives none.
template <class Get>
int read_algor(Get &&get, X509_ALGOR **alg) {
    KVRL_PARAM params[] = {KVRL_PARAM_make_octet_string("algorithm-id", nullptr, 0), KVRL_PARAM_make_end()};
    if (get(params) <= 0) {
        return -1;
    }
    if (KVRL_PARAM_was_set(&params[0]) == 0 || params[0].return_size == 0) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_GETTING_ALGORITHMIDENTIFIER_NOT_SUPPORTED);
        return -2;
    }
    OwnedBlock<unsigned char> der;
    if (alg == nullptr || read_octets_again(get, params, params[0], der) != 1) {
        return -1;
    }
    const unsigned char *in = der.get();
    return d2i_X509_ALGOR(alg, &in, static_cast<long>(params[0].return_size)) != nullptr ? 1 : -1;
}

}  // namespace kvrl::evp
