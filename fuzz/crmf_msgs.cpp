// CRMF CertReqMessages: whatever d2i_KVRL_CRMF_MSGS decodes re-encodes to a
// stable DER, and the proof of possession of every request is checked
// (with and without accepting raVerified).  A signature proof that
// verifies must stop verifying when a bit of its signature is flipped, and
// only a raVerified proof may pass when raVerified is accepted but fail
// otherwise.
#include "fuzz/der_round_trip.h"

#include <kovrel/crmf.h>
#include <kovrel/err.h>

#include "internal/crmf.h"

namespace {

KVRL_CRMF_MSGS *decode(KVRL_CRMF_MSGS **a, const unsigned char **in, long len) {
    return d2i_KVRL_CRMF_MSGS(a, in, len);
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    ERR_clear_all();
    fuzz_der::round_trip<KVRL_CRMF_MSGS>(
        data, decode, i2d_KVRL_CRMF_MSGS, KVRL_CRMF_MSGS_free, [](KVRL_CRMF_MSGS *reqs) {
            for (int i = 0; i < KOVREL_sk_count(reqs) && i < 8; ++i) {
                auto *req = static_cast<KVRL_CRMF_MSG *>(KOVREL_sk_get(reqs, i));
                const int strict = KVRL_CRMF_MSGS_verify_popo(reqs, i, 0, nullptr, nullptr);
                const int lax = KVRL_CRMF_MSGS_verify_popo(reqs, i, 1, nullptr, nullptr);
                FUZZ_CHECK(strict <= lax);
                if (strict != lax) {
                    FUZZ_CHECK(req->popo->type == KVRL_CRMF_POPO_RAVERIFIED);
                }
                if (strict == 1) {
                    FUZZ_CHECK(req->popo->type == KVRL_CRMF_POPO_SIGNATURE);
                    ASN1_BIT_STRING *sig = req->popo->value.signature->signature;
                    FUZZ_CHECK(sig != nullptr && sig->length > 0);
                    sig->data[0] ^= 0x01;
                    FUZZ_CHECK(KVRL_CRMF_MSGS_verify_popo(reqs, i, 0, nullptr, nullptr) != 1);
                    sig->data[0] ^= 0x01;
                }
                (void)KVRL_CRMF_MSG_get_certReqId(req);
                (void)KVRL_CRMF_MSG_centralkeygen_requested(req, nullptr);
            }
        });
    ERR_clear_all();
}
