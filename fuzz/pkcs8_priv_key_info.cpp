// The PKCS#8 PrivateKeyInfo record (with its attributes and public key)
// from arbitrary bytes: only versions 0 and 1 decode, a public key only
// with version 1, whatever decodes survives the round trip, and the
// accessors stay inside the record.
#include "fuzz/der_round_trip.h"
#include "fuzz/fuzz.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/x509.h>

#include "internal/x509.h"

#include <cstring>

void fuzz(std::span<const uint8_t> data) {
    fuzz_der::round_trip<PKCS8_PRIV_KEY_INFO>(
        data, d2i_PKCS8_PRIV_KEY_INFO, i2d_PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free, [](PKCS8_PRIV_KEY_INFO *p8) {
            const long version = ASN1_INTEGER_get(p8->version);
            FUZZ_CHECK(version == 1 || (version == 0 && p8->kpub == nullptr));
            const unsigned char *key = nullptr;
            int len = -1;
            const X509_ALGOR *alg = nullptr;
            FUZZ_CHECK(PKCS8_pkey_get0(nullptr, &key, &len, &alg, p8) == 1 && alg != nullptr && len >= 0);
            const KOVREL_SK *attrs = PKCS8_pkey_get0_attrs(p8);
            for (int i = 0; i < KOVREL_sk_count(attrs); ++i) {
                auto *attr = static_cast<X509_ATTRIBUTE *>(KOVREL_sk_get(attrs, i));
                FUZZ_CHECK(X509_ATTRIBUTE_get0_object(attr) != nullptr);
                for (int k = 0; k < X509_ATTRIBUTE_count(attr); ++k) {
                    FUZZ_CHECK(X509_ATTRIBUTE_get0_type(attr, k) != nullptr);
                }
            }
        });
    ERR_clear_all();
}
