// CMP PKIMessages through the message item: whatever decodes re-encodes to
// a stable DER; its copy (KVRL_CMP_MSG_dup, carrying the library context
// and a copy of the query) encodes the same; the status of an error body
// renders without reading past its buffer.
#include "fuzz/fuzz.h"

#include <kovrel/asn1.h>
#include <kovrel/cmp.h>
#include <kovrel/err.h>

#include "internal/cmp.h"

#include <vector>

namespace {

std::vector<unsigned char> der(const KVRL_CMP_MSG *m) {
    unsigned char *out = nullptr;
    const int n = ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(m), &out, KVRL_CMP_MSG_it());
    FUZZ_CHECK(n > 0 && out != nullptr);
    std::vector<unsigned char> e(out, out + n);
    KOVREL_free(out);
    return e;
}

void release(KVRL_CMP_MSG *m) { ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(m), KVRL_CMP_MSG_it()); }

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    ERR_clear_all();
    const unsigned char *p = data.data();
    auto *msg =
        reinterpret_cast<KVRL_CMP_MSG *>(ASN1_item_d2i(nullptr, &p, static_cast<long>(data.size()), KVRL_CMP_MSG_it()));
    if (msg == nullptr) {
        ERR_clear_all();
        return;
    }
    FUZZ_CHECK(p > data.data() && p <= data.data() + data.size());
    FUZZ_CHECK(msg->body != nullptr && msg->body->type >= 0 && msg->body->type <= KVRL_CMP_PKIBODY_POLLREP);
    FUZZ_CHECK(kvrl_cmp_msg_bind_libctx(msg, nullptr, "fuzz=yes") == 1);
    const std::vector<unsigned char> once = der(msg);
    KVRL_CMP_MSG *copy = KVRL_CMP_MSG_dup(msg);
    FUZZ_CHECK(copy != nullptr && copy->propq != nullptr && copy->propq != msg->propq);
    FUZZ_CHECK(der(copy) == once);
    if (msg->body->type == KVRL_CMP_PKIBODY_ERROR) {
        char buf[64];
        (void)KVRL_CMP_snprint_PKIStatusInfo(msg->body->value.error->pKIStatusInfo, buf, sizeof buf);
    }
    release(copy);
    release(msg);
    const unsigned char *q = once.data();
    auto *again =
        reinterpret_cast<KVRL_CMP_MSG *>(ASN1_item_d2i(nullptr, &q, static_cast<long>(once.size()), KVRL_CMP_MSG_it()));
    FUZZ_CHECK(again != nullptr && q == once.data() + once.size());
    FUZZ_CHECK(der(again) == once);
    release(again);
    ERR_clear_all();
}
