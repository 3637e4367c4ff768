// Time-stamp responses: d2i_TS_RESP's round trip (with the decoding of
// the token's TSTInfo its callback makes), each decoded response printed
// and verified against a context made from a fixed request with an empty
// trust store: nothing may verify, since nothing is trusted.
#include "fuzz/der_round_trip.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/ts.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>

namespace {

TS_VERIFY_CTX *fixed_context() {
    TS_REQ *req = TS_REQ_new();
    TS_MSG_IMPRINT *imp = TS_MSG_IMPRINT_new();
    X509_ALGOR *alg = X509_ALGOR_new();
    FUZZ_CHECK(req != nullptr && imp != nullptr && alg != nullptr);
    FUZZ_CHECK(X509_ALGOR_set_md(alg, EVP_sha256()) && TS_MSG_IMPRINT_set_algo(imp, alg));
    static const unsigned char kImprint[32] = {1, 2, 3};
    FUZZ_CHECK(TS_MSG_IMPRINT_set_msg(imp, kImprint, sizeof(kImprint)) && TS_REQ_set_msg_imprint(req, imp));
    FUZZ_CHECK(TS_REQ_set_version(req, 1));
    TS_VERIFY_CTX *ctx = TS_REQ_to_TS_VERIFY_CTX(req, nullptr);
    FUZZ_CHECK(ctx != nullptr);
    TS_VERIFY_CTX_add_flags(ctx, TS_VFY_SIGNATURE);
    TS_VERIFY_CTX_set0_store(ctx, X509_STORE_new());
    X509_ALGOR_free(alg);
    TS_MSG_IMPRINT_free(imp);
    TS_REQ_free(req);
    return ctx;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.size() > kFuzzMaxInput) {
        data = data.first(kFuzzMaxInput);
    }
    fuzz_der::round_trip<TS_RESP>(data, d2i_TS_RESP, i2d_TS_RESP, TS_RESP_free, [](TS_RESP *resp) {
        BIO *out = BIO_new(BIO_s_mem());
        FUZZ_CHECK(out != nullptr);
        (void)TS_RESP_print_bio(out, resp);
        BIO_free(out);
        TS_VERIFY_CTX *ctx = fixed_context();
        FUZZ_CHECK(TS_RESP_verify_response(ctx, resp) == 0);
        if (TS_RESP_get_token(resp) != nullptr) {
            FUZZ_CHECK(TS_RESP_verify_token(ctx, TS_RESP_get_token(resp)) == 0);
        }
        TS_VERIFY_CTX_free(ctx);
    });
    ERR_clear_all();
}
