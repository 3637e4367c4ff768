// Bare time-stamp tokens: whatever d2i_PKCS7 decodes is put through
// TS_RESP_verify_token with a fixed context (fuzz/ts_fixture.h): the
// checks a request asks for and the signature against one trusted CA.  A
// token that verifies must answer the fixed request and must stop
// verifying once a bit of its signature is flipped.
#include "fuzz/ts_fixture.h"

#include <kovrel/err.h>

void fuzz(std::span<const uint8_t> data) {
    if (data.size() > kFuzzMaxInput) {
        data = data.first(kFuzzMaxInput);
    }
    ERR_clear_all();
    const unsigned char *p = data.data();
    PKCS7 *token = d2i_PKCS7(nullptr, &p, static_cast<long>(data.size()));
    if (token != nullptr) {
        FUZZ_CHECK(p > data.data() && p <= data.data() + data.size());
        TS_REQ *req = fuzz_ts::fixed_request();
        TS_VERIFY_CTX *ctx = fuzz_ts::verify_context(req);
        if (TS_RESP_verify_token(ctx, token) == 1) {
            FUZZ_CHECK(fuzz_ts::answers_fixed_request(token));
            fuzz_ts::spoil_signatures(token);
            FUZZ_CHECK(TS_RESP_verify_token(ctx, token) == 0);
        }
        TS_VERIFY_CTX_free(ctx);
        TS_REQ_free(req);
        PKCS7_free(token);
    }
    ERR_clear_all();
}
