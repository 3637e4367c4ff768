// The SubjectPublicKeyInfo record from arbitrary bytes: the record and its
// plain form read the same fields, whatever decodes survives the round
// trip, and the components stay inside the record.
#include "fuzz/der_round_trip.h"
#include "fuzz/fuzz.h"

#include <kovrel/err.h>
#include <kovrel/x509.h>

#include "internal/x509.h"

#include <cstring>

void fuzz(std::span<const uint8_t> data) {
    fuzz_der::round_trip<X509_PUBKEY>(data, d2i_X509_PUBKEY, i2d_X509_PUBKEY, X509_PUBKEY_free, [&](X509_PUBKEY *pub) {
        ASN1_OBJECT *obj = nullptr;
        const unsigned char *bits = nullptr;
        int len = -1;
        X509_ALGOR *alg = nullptr;
        FUZZ_CHECK(X509_PUBKEY_get0_components(&obj, &bits, &len, &alg, pub) == 1);
        FUZZ_CHECK(alg != nullptr && obj == alg->algorithm && len >= 0);
        const unsigned char *p = data.data();
        X509_PUBKEY *plain = kvrl_d2i_x509_pubkey_plain(&p, static_cast<long>(data.size()), nullptr, nullptr);
        FUZZ_CHECK(plain != nullptr);
        const unsigned char *pbits = nullptr;
        int plen = -1;
        X509_PUBKEY_get0_components(nullptr, &pbits, &plen, nullptr, plain);
        FUZZ_CHECK(plen == len && (len == 0 || std::memcmp(bits, pbits, static_cast<size_t>(len)) == 0));
        kvrl_x509_pubkey_internal_free(plain);
    });
    ERR_clear_all();
}
