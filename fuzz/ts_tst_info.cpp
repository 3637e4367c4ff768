// TSTInfos: d2i_TS_TST_INFO's round trip, each decoded one printed and
// copied.
#include "fuzz/der_round_trip.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ts.h>

void fuzz(std::span<const uint8_t> data) {
    // An oversized input is cut to its first kFuzzMaxInput bytes, not dropped, so its prefix still
    // reaches the decoder.
    if (data.size() > kFuzzMaxInput) {
        data = data.first(kFuzzMaxInput);
    }
    fuzz_der::round_trip<TS_TST_INFO>(data, d2i_TS_TST_INFO, i2d_TS_TST_INFO, TS_TST_INFO_free, [](TS_TST_INFO *tst) {
        BIO *out = BIO_new(BIO_s_mem());
        FUZZ_CHECK(out != nullptr);
        (void)TS_TST_INFO_print_bio(out, tst);
        BIO_free(out);
        // Just the copy is freed here; for the decoded object, round_trip was handed
        // TS_TST_INFO_free.
        TS_TST_INFO *copy = TS_TST_INFO_dup(tst);
        FUZZ_CHECK(copy != nullptr);
        TS_TST_INFO_free(copy);
    });
    ERR_clear_all();
}
