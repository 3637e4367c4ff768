// An attribute from arbitrary bytes: whatever decodes survives the round
// trip and its copy, and every value it counts is there.
#include "fuzz/der_round_trip.h"
#include "fuzz/fuzz.h"

#include <kovrel/err.h>
#include <kovrel/x509.h>

void fuzz(std::span<const uint8_t> data) {
    fuzz_der::round_trip<X509_ATTRIBUTE>(
        data, d2i_X509_ATTRIBUTE, i2d_X509_ATTRIBUTE, X509_ATTRIBUTE_free, [](X509_ATTRIBUTE *attr) {
            for (int k = 0; k < X509_ATTRIBUTE_count(attr); ++k) {
                FUZZ_CHECK(X509_ATTRIBUTE_get0_type(attr, k) != nullptr);
            }
            FUZZ_CHECK(X509_ATTRIBUTE_get0_type(attr, X509_ATTRIBUTE_count(attr)) == nullptr);
            X509_ATTRIBUTE *copy = X509_ATTRIBUTE_dup(attr);
            FUZZ_CHECK(copy != nullptr);
            FUZZ_CHECK(fuzz_der::encode<X509_ATTRIBUTE>(i2d_X509_ATTRIBUTE, copy) ==
                       fuzz_der::encode<X509_ATTRIBUTE>(i2d_X509_ATTRIBUTE, attr));
            X509_ATTRIBUTE_free(copy);
        });
    ERR_clear_all();
}
