// Time-stamp requests: d2i_TS_REQ's round trip, each decoded request
// printed, and, as TS_RESP_create_response's input, answered by a
// responder without a signer (so every request that passes the checks
// ends in a rejection, never a crash).
#include "fuzz/der_round_trip.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/ts.h>

void fuzz(std::span<const uint8_t> data) {
    if (data.size() > kFuzzMaxInput) {
        data = data.first(kFuzzMaxInput);
    }
    fuzz_der::round_trip<TS_REQ>(data, d2i_TS_REQ, i2d_TS_REQ, TS_REQ_free, [](TS_REQ *req) {
        BIO *out = BIO_new(BIO_s_mem());
        FUZZ_CHECK(out != nullptr);
        (void)TS_REQ_print_bio(out, req);
        BIO_free(out);
    });
    TS_RESP_CTX *ctx = TS_RESP_CTX_new();
    FUZZ_CHECK(ctx != nullptr);
    ASN1_OBJECT *policy = OBJ_txt2obj("1.3.6.1.4.1.99999.1", 1);
    FUZZ_CHECK(TS_RESP_CTX_set_def_policy(ctx, policy) == 1);
    ASN1_OBJECT_free(policy);
    FUZZ_CHECK(TS_RESP_CTX_add_md(ctx, EVP_sha256()) == 1 && TS_RESP_CTX_add_md(ctx, EVP_sha1()) == 1);
    BIO *in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    TS_RESP *resp = TS_RESP_create_response(ctx, in);
    FUZZ_CHECK(resp != nullptr);
    FUZZ_CHECK(ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(resp))) == TS_STATUS_REJECTION);
    FUZZ_CHECK(TS_RESP_get_token(resp) == nullptr);
    TS_RESP_free(resp);
    BIO_free(in);
    TS_RESP_CTX_free(ctx);
    ERR_clear_all();
}
