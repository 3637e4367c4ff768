// DSA/ECDSA signature values: SEQUENCE { INTEGER r, INTEGER s }.  Whatever
// the decoder accepts must re-encode canonically and decode to the same
// numbers, and whatever it consumes must lie within the input.
#include "fuzz/fuzz.h"

#include <kovrel/bn.h>

#include "internal/der.h"
#include "internal/packet.h"

void fuzz(std::span<const uint8_t> data) {
    BIGNUM *r = BN_new(), *s = BN_new(), *r2 = BN_new(), *s2 = BN_new();
    FUZZ_CHECK(r != nullptr && s != nullptr && r2 != nullptr && s2 != nullptr);
    const unsigned char *in = data.data();
    size_t used = kvrl_decode_dsa_sig(r, s, &in, data.size());
    FUZZ_CHECK(used <= data.size());
    FUZZ_CHECK(in == data.data() + used);
    if (used != 0) {
        unsigned char out[2 * 70000];
        KVRL_PKT_WRITER pkt;
        FUZZ_CHECK(kvrl_pkt_writer_init_fixed(&pkt, out, sizeof out, 0));
        if (kvrl_encode_dsa_sig(&pkt, r, s) && kvrl_pkt_writer_finish(&pkt)) {
            size_t n = 0;
            FUZZ_CHECK(kvrl_pkt_writer_total(&pkt, &n));
            const unsigned char *again = out;
            FUZZ_CHECK(kvrl_decode_dsa_sig(r2, s2, &again, n) == n);
            FUZZ_CHECK(BN_cmp(r, r2) == 0 && BN_cmp(s, s2) == 0);
            // A canonical encoding is no longer than what was accepted.
            FUZZ_CHECK(n <= used);
        }
    }
    BN_free(r);
    BN_free(s);
    BN_free(r2);
    BN_free(s2);
}
