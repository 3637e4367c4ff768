// OCSP requests: whatever d2i_OCSP_REQUEST decodes re-encodes to a stable
// DER, prints, and is put through OCSP_request_verify against a store that
// trusts one fixed root (fuzz/ocsp_fixture.h).  A request that verifies
// must carry a signature and must stop verifying when a bit of that
// signature is flipped.
#include "fuzz/der_round_trip.h"
#include "fuzz/ocsp_fixture.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ocsp.h>

#include "internal/ocsp.h"

void fuzz(std::span<const uint8_t> data) {
    ERR_clear_all();
    fuzz_der::round_trip<OCSP_REQUEST>(
        data, d2i_OCSP_REQUEST, i2d_OCSP_REQUEST, OCSP_REQUEST_free, [](OCSP_REQUEST *req) {
            BIO *out = BIO_new(BIO_s_mem());
            FUZZ_CHECK(out != nullptr);
            (void)OCSP_REQUEST_print(out, req, 0);
            BIO_free(out);
            for (int i = 0; i < OCSP_request_onereq_count(req); ++i) {
                FUZZ_CHECK(OCSP_onereq_get0_certid(OCSP_request_onereq_get0(req, i)) != nullptr);
            }
            X509_STORE *store = fuzz_ocsp::trust_store();
            if (OCSP_request_verify(req, nullptr, store, 0) == 1) {
                FUZZ_CHECK(OCSP_request_is_signed(req));
                ASN1_BIT_STRING *sig = req->optionalSignature->signature;
                FUZZ_CHECK(sig != nullptr && sig->length > 0);
                sig->data[0] ^= 0x01;
                FUZZ_CHECK(OCSP_request_verify(req, nullptr, store, 0) != 1);
                sig->data[0] ^= 0x01;
            }
            X509_STORE_free(store);
        });
    ERR_clear_all();
}
