// What the password-based fuzz targets share: the iteration counts an
// input asks of the key derivations, read through the library's own
// decoders before the input is handed on.  The library puts no bound on a
// count (a file may ask for hours of hashing), so the targets skip inputs
// that ask for more than a few thousand, and each input stays fast.
#pragma once

#include <kovrel/asn1.h>
#include <kovrel/objects.h>
#include <kovrel/pkcs12.h>
#include <kovrel/x509.h>

namespace fuzz_pbe {

inline constexpr long kMaxIterations = 4096;

// The count of a PBKDF2PARAM in param, as the PBKDF2 key generator reads
// it; 0 when it does not decode.
inline long pbkdf2_iterations(const ASN1_TYPE *param) {
    auto *kdf = static_cast<PBKDF2PARAM *>(ASN1_TYPE_unpack_sequence(PBKDF2PARAM_it(), param));
    const long n = kdf != nullptr ? ASN1_INTEGER_get(kdf->iter) : 0;
    PBKDF2PARAM_free(kdf);
    return n;
}

// The count the parameters of a password-based algorithm ask for, as the
// key generators read it (ASN1_INTEGER_get, which answers -1 beyond 32
// bits; an absent PBES1 or PKCS#12 count is 1): PBES2 and PBMAC1 over
// PBKDF2, PBKDF2 itself, and a PBEPARAM under any other identifier (PBES1
// and PKCS#12 PBE).  0 for parameters that do not decode: they cost
// nothing.  (scrypt's costs are bounded by its memory limit.)
inline long iterations(const X509_ALGOR *alg) {
    if (alg == nullptr) {
        return 0;
    }
    switch (OBJ_obj2nid(alg->algorithm)) {
    case NID_PBES2: {
        auto *pbe2 = static_cast<PBE2PARAM *>(ASN1_TYPE_unpack_sequence(PBE2PARAM_it(), alg->parameter));
        const long n = pbe2 != nullptr && OBJ_obj2nid(pbe2->keyfunc->algorithm) == NID_PBKDF2
                           ? pbkdf2_iterations(pbe2->keyfunc->parameter)
                           : 0;
        PBE2PARAM_free(pbe2);
        return n;
    }
    case NID_PBKDF2:
        return pbkdf2_iterations(alg->parameter);
    case NID_PBMAC1: {
        PBKDF2PARAM *kdf = PBMAC1_get1_pbkdf2_param(alg);
        const long n = kdf != nullptr ? ASN1_INTEGER_get(kdf->iter) : 0;
        PBKDF2PARAM_free(kdf);
        return n;
    }
    default: {
        auto *pbe = static_cast<PBEPARAM *>(ASN1_TYPE_unpack_sequence(PBEPARAM_it(), alg->parameter));
        const long n = pbe == nullptr ? 0 : pbe->iter != nullptr ? ASN1_INTEGER_get(pbe->iter) : 1;
        PBEPARAM_free(pbe);
        return n;
    }
    }
}

// Whether the algorithm's count is cheap enough to run.
inline bool cheap(const X509_ALGOR *alg, long max = kMaxIterations) { return iterations(alg) <= max; }

}  // namespace fuzz_pbe
