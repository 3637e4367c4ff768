// HPKE open of arbitrary ciphertexts under a fixed key schedule:
// - a ciphertext opens only when sealing its plaintext at the same
//   sequence number gives it back;
// - a refused open leaves the sequence number unchanged and the plaintext
//   buffer wiped;
// - the plaintext buffer has exactly the room the ciphertext needs, so
//   AddressSanitizer sees a write past it.
//
// Input: AEAD choice, sequence number (0 to 3) and additional-data length
// in the first three bytes, then the additional data; the rest is the
// ciphertext.
#include "fuzz/fuzz.h"

#include <kovrel/err.h>
#include <kovrel/hpke.h>

#include "internal/hpke.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Ctx {
    KVRL_HPKE_CTX *c;
    Ctx(KVRL_HPKE_SUITE_IDS suite, int role)
        : c(KVRL_HPKE_CTX_new(KVRL_HPKE_MODE_BASE, suite, role, nullptr, nullptr)) {
        static const unsigned char ss[32] = {0x42, 0x17, 0x99};
        static const unsigned char info[] = "fuzz";
        FUZZ_CHECK(c != nullptr);
        // The shared secret a KEM step would leave, then the key schedule.
        FUZZ_CHECK(c->shared_secret.set(ss, sizeof ss));
        FUZZ_CHECK(hpke_do_middle(c, info, sizeof info - 1) == 1);
    }
    ~Ctx() { KVRL_HPKE_CTX_release(c); }
    Ctx(const Ctx &) = delete;
    Ctx &operator=(const Ctx &) = delete;
};

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.size() < 3) {
        return;
    }
    const uint16_t aeads[3] = {KVRL_HPKE_AEAD_ID_AES_GCM_128, KVRL_HPKE_AEAD_ID_AES_GCM_256,
                               KVRL_HPKE_AEAD_ID_CHACHA_POLY1305};
    const KVRL_HPKE_SUITE_IDS suite{KVRL_HPKE_KEM_ID_X25519, KVRL_HPKE_KDF_ID_HKDF_SHA256, aeads[data[0] % 3]};
    const uint64_t seq = data[1] & 3;
    const size_t aadlen = std::min<size_t>(data[2], data.size() - 3);
    const Bytes aad(data.begin() + 3, data.begin() + 3 + static_cast<std::ptrdiff_t>(aadlen));
    const Bytes ct(data.begin() + 3 + static_cast<std::ptrdiff_t>(aadlen), data.end());

    Ctx receiver(suite, KVRL_HPKE_ROLE_RECEIVER);
    FUZZ_CHECK(KVRL_HPKE_CTX_set_seq(receiver.c, seq) == 1);
    Bytes pt(ct.size() > 16 ? ct.size() - 16 : 0);
    size_t ptlen = pt.size();
    const int opened = KVRL_HPKE_open(receiver.c, pt.empty() ? nullptr : pt.data(), &ptlen, aad.data(), aad.size(),
                                      ct.empty() ? nullptr : ct.data(), ct.size());
    uint64_t after = 0;
    FUZZ_CHECK(KVRL_HPKE_CTX_get_seq(receiver.c, &after) == 1);
    if (opened != 1) {
        FUZZ_CHECK(after == seq);
        FUZZ_CHECK(std::all_of(pt.begin(), pt.end(), [](uint8_t b) { return b == 0; }));
        ERR_clear_all();
        return;
    }
    FUZZ_CHECK(after == seq + 1 && ptlen == pt.size());
    Ctx sender(suite, KVRL_HPKE_ROLE_SENDER);
    unsigned char junk[16];
    for (uint64_t i = 0; i < seq; i++) {
        size_t junklen = sizeof junk;
        FUZZ_CHECK(KVRL_HPKE_seal(sender.c, junk, &junklen, nullptr, 0, nullptr, 0) == 1);
    }
    Bytes again(ct.size());
    size_t againlen = again.size();
    FUZZ_CHECK(KVRL_HPKE_seal(sender.c, again.data(), &againlen, aad.data(), aad.size(), pt.data(), pt.size()) == 1);
    FUZZ_CHECK(again == ct);
}
