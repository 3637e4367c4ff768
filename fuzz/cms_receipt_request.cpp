// Receipt requests (RFC 2634 section 2.7): whatever d2i_CMS_ReceiptRequest
// takes has a content identifier and one of the two receiptsFrom choices,
// re-encodes, and reads back to the same DER.  Nothing may crash.
#include "fuzz/fuzz.h"

#include <kovrel/cms.h>
#include <kovrel/err.h>
#include <kovrel/stack.h>

#include "internal/cms.h"
#include "internal/mem.h"

#include <vector>

namespace {

std::vector<unsigned char> der_of(const CMS_ReceiptRequest *rr) {
    unsigned char *out = nullptr;
    const int n = i2d_CMS_ReceiptRequest(rr, &out);
    FUZZ_CHECK(n > 0 && out != nullptr);
    std::vector<unsigned char> der(out, out + n);
    KVRL_FREE(out);
    return der;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    const unsigned char *p = data.data();
    const long len = static_cast<long>(data.size());
    CMS_ReceiptRequest *rr = d2i_CMS_ReceiptRequest(nullptr, &p, len);
    if (rr != nullptr) {
        FUZZ_CHECK(p > data.data() && p <= data.data() + len);
        FUZZ_CHECK(rr->signedContentIdentifier != nullptr && rr->receiptsFrom != nullptr);
        FUZZ_CHECK(rr->receiptsFrom->type == 0 || rr->receiptsFrom->type == 1);
        if (rr->receiptsFrom->type == 1) {
            FUZZ_CHECK(rr->receiptsFrom->d.receiptList != nullptr);
        }
        FUZZ_CHECK(rr->receiptsTo != nullptr);
        const std::vector<unsigned char> once = der_of(rr);
        const unsigned char *q = once.data();
        CMS_ReceiptRequest *again = d2i_CMS_ReceiptRequest(nullptr, &q, static_cast<long>(once.size()));
        FUZZ_CHECK(again != nullptr && q == once.data() + once.size());
        FUZZ_CHECK(der_of(again) == once);
        CMS_ReceiptRequest_free(again);
        CMS_ReceiptRequest_free(rr);
    }
    ERR_clear_all();
}
