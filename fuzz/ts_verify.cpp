// Time-stamp responses against a context made from a fixed request
// (fuzz/ts_fixture.h) that trusts one CA: TS_RESP_verify_response may
// accept only a granted response whose token answers that request, and
// must refuse it once a bit of the token's signature is flipped.
#include "fuzz/ts_fixture.h"

#include <kovrel/err.h>

void fuzz(std::span<const uint8_t> data) {
    if (data.size() > kFuzzMaxInput) {
        data = data.first(kFuzzMaxInput);
    }
    ERR_clear_all();
    const unsigned char *p = data.data();
    TS_RESP *resp = d2i_TS_RESP(nullptr, &p, static_cast<long>(data.size()));
    if (resp != nullptr) {
        TS_REQ *req = fuzz_ts::fixed_request();
        TS_VERIFY_CTX *ctx = fuzz_ts::verify_context(req);
        if (TS_RESP_verify_response(ctx, resp) == 1) {
            const long status = ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(resp)));
            FUZZ_CHECK(status == TS_STATUS_GRANTED || status == TS_STATUS_GRANTED_WITH_MODS);
            PKCS7 *token = TS_RESP_get_token(resp);
            FUZZ_CHECK(token != nullptr && TS_RESP_get_tst_info(resp) != nullptr);
            FUZZ_CHECK(fuzz_ts::answers_fixed_request(token));
            fuzz_ts::spoil_signatures(token);
            FUZZ_CHECK(TS_RESP_verify_response(ctx, resp) == 0);
        }
        TS_VERIFY_CTX_free(ctx);
        TS_REQ_free(req);
        TS_RESP_free(resp);
    }
    ERR_clear_all();
}
