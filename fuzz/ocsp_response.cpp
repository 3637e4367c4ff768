// OCSP responses: whatever d2i_OCSP_RESPONSE decodes re-encodes to a
// stable DER and prints; its basic response, when it has one, is put
// through OCSP_basic_verify against a store that trusts one fixed root
// (fuzz/ocsp_fixture.h), which is not trusted explicitly for OCSP signing.
// A response that verifies must verify without that explicit trust too,
// name each of its single responses' statuses, and stop verifying when a
// bit of its signature is flipped.
#include "fuzz/der_round_trip.h"
#include "fuzz/ocsp_fixture.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ocsp.h>

#include "internal/ocsp.h"

void fuzz(std::span<const uint8_t> data) {
    ERR_clear_all();
    fuzz_der::round_trip<OCSP_RESPONSE>(
        data, d2i_OCSP_RESPONSE, i2d_OCSP_RESPONSE, OCSP_RESPONSE_free, [](OCSP_RESPONSE *resp) {
            BIO *out = BIO_new(BIO_s_mem());
            FUZZ_CHECK(out != nullptr);
            (void)OCSP_RESPONSE_print(out, resp, 0);
            BIO_free(out);
            OCSP_BASICRESP *bs = OCSP_response_get1_basic(resp);
            if (bs == nullptr) {
                return;
            }
            X509_STORE *store = fuzz_ocsp::trust_store();
            if (OCSP_basic_verify(bs, nullptr, store, 0) == OCSP_VERIFY_VALID) {
                FUZZ_CHECK(OCSP_basic_verify(bs, nullptr, store, OCSP_NOEXPLICIT) == OCSP_VERIFY_VALID);
                for (int i = 0; i < OCSP_BASICRESP_count(bs); ++i) {
                    const int s = OCSP_SINGLERESP_get0_status(OCSP_BASICRESP_get0_response(bs, i), nullptr, nullptr,
                                                              nullptr, nullptr);
                    FUZZ_CHECK(s >= V_OCSP_CERTSTATUS_GOOD && s <= V_OCSP_CERTSTATUS_UNKNOWN);
                }
                FUZZ_CHECK(bs->signature != nullptr && bs->signature->length > 0);
                bs->signature->data[0] ^= 0x01;
                FUZZ_CHECK(OCSP_basic_verify(bs, nullptr, store, 0) != OCSP_VERIFY_VALID);
            }
            X509_STORE_free(store);
            OCSP_BASICRESP_free(bs);
        });
    ERR_clear_all();
}
