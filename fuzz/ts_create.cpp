// TS_RESP_create_response over arbitrary request bytes, with a fixed
// signer (fuzz/ts_fixture.h) and clock: every input gets a response.  A
// granted one carries a token that verifies against a context made from
// the request the bytes decode to; every other one is a rejection without
// a token.
#include "fuzz/ts_fixture.h"

#include <kovrel/err.h>

namespace {

// 2026-12-30 12:34:56.5 UTC, inside the leaf's validity.
int fixed_time(TS_RESP_CTX *, void *, int64_t *sec, long *usec) {
    *sec = 1798634096;
    *usec = 500000;
    return 1;
}

TS_RESP_CTX *responder() {
    TS_RESP_CTX *ctx = TS_RESP_CTX_new();
    FUZZ_CHECK(ctx != nullptr);
    X509 *signer = fuzz_ts::cert_of(fuzz_ts::kTsaPem);
    EVP_PKEY *key = fuzz_ts::signer_key();
    FUZZ_CHECK(TS_RESP_CTX_set_signer_cert(ctx, signer) == 1 && TS_RESP_CTX_set_signer_key(ctx, key) == 1);
    X509_free(signer);
    EVP_PKEY_release(key);
    ASN1_OBJECT *policy = OBJ_txt2obj(fuzz_ts::kPolicy, 1);
    FUZZ_CHECK(TS_RESP_CTX_set_def_policy(ctx, policy) == 1);
    ASN1_OBJECT_free(policy);
    FUZZ_CHECK(TS_RESP_CTX_add_md(ctx, EVP_sha256()) == 1 && TS_RESP_CTX_add_md(ctx, EVP_sha1()) == 1 &&
               TS_RESP_CTX_add_md(ctx, EVP_sha384()) == 1);
    FUZZ_CHECK(TS_RESP_CTX_set_accuracy(ctx, 1, 500, 0) == 1);
    FUZZ_CHECK(TS_RESP_CTX_set_clock_precision_digits(ctx, 3) == 1);
    TS_RESP_CTX_set_time_cb(ctx, fixed_time, nullptr);
    return ctx;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.size() > kFuzzMaxInput) {
        data = data.first(kFuzzMaxInput);
    }
    ERR_clear_all();
    TS_RESP_CTX *ctx = responder();
    BIO *in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    FUZZ_CHECK(in != nullptr);
    TS_RESP *resp = TS_RESP_create_response(ctx, in);
    FUZZ_CHECK(resp != nullptr);
    const long status = ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(resp)));
    if (status == TS_STATUS_GRANTED || status == TS_STATUS_GRANTED_WITH_MODS) {
        FUZZ_CHECK(TS_RESP_get_token(resp) != nullptr && TS_RESP_get_tst_info(resp) != nullptr);
        // The fixed clock at millisecond precision, the trailing zeros left out.
        const ASN1_GENERALIZEDTIME *t = TS_TST_INFO_get_time(TS_RESP_get_tst_info(resp));
        FUZZ_CHECK(t != nullptr && ASN1_STRING_length(t) == 17 &&
                   std::memcmp(ASN1_STRING_get0_data(t), "20261230123456.5Z", 17) == 0);
        const ASN1_INTEGER *serial = TS_TST_INFO_get_serial(TS_RESP_get_tst_info(resp));
        // The default serial callback: 1 for every token.
        FUZZ_CHECK(serial != nullptr && ASN1_INTEGER_get(serial) == 1);
        const unsigned char *p = data.data();
        TS_REQ *req = d2i_TS_REQ(nullptr, &p, static_cast<long>(data.size()));
        FUZZ_CHECK(req != nullptr);
        TS_VERIFY_CTX *vctx = fuzz_ts::verify_context(req);
        FUZZ_CHECK(TS_RESP_verify_response(vctx, resp) == 1);
        TS_VERIFY_CTX_free(vctx);
        TS_REQ_free(req);
    } else {
        FUZZ_CHECK(status == TS_STATUS_REJECTION);
        FUZZ_CHECK(TS_RESP_get_token(resp) == nullptr);
    }
    TS_RESP_free(resp);
    BIO_free(in);
    TS_RESP_CTX_free(ctx);
    ERR_clear_all();
}
