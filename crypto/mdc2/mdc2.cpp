// MDC-2 with DES (ISO/IEC 10118-2), two schedules per 8-byte block.
#include "internal/mdc2.h"

#include "internal/des.h"
#include "internal/endian.h"
#include "internal/mem.h"

#include <kovrel/crypto.h>

#include <cstring>

namespace {

// One DES chain step: key from the half (its first byte adjusted, odd
// parity), the block encrypted in place.
void encrypt_with(uint8_t half[8], uint8_t first_mask_or, uint32_t block[2], DES_KEY *ks) noexcept {
    half[0] = static_cast<uint8_t>((half[0] & 0x9f) | first_mask_or);
    kvrl_des_set_odd_parity(half);
    kvrl_des_set_key_unchecked(half, ks);
    kvrl_des_encrypt1(block, ks, DES_ENCRYPT);
}

}  // namespace

extern "C" {

void kvrl_mdc2_body(MDC2_CTX *c, const uint8_t *data, size_t len) {
    kvrl::Wiped<DES_KEY> schedule;
    DES_KEY &ks = schedule.v;
    for (size_t i = 0; i + KVRL_MDC2_BLOCK <= len; i += KVRL_MDC2_BLOCK) {
        const uint32_t t0 = kvrl::load_le32(data + i);
        const uint32_t t1 = kvrl::load_le32(data + i + 4);
        uint32_t d[2] = {t0, t1};
        uint32_t dd[2] = {t0, t1};
        encrypt_with(c->h, 0x40, d, &ks);
        encrypt_with(c->hh, 0x20, dd, &ks);
        // The right halves of the two encryptions change places.
        kvrl::store_le32(c->h, t0 ^ d[0]);
        kvrl::store_le32(c->h + 4, t1 ^ dd[1]);
        kvrl::store_le32(c->hh, t0 ^ dd[0]);
        kvrl::store_le32(c->hh + 4, t1 ^ d[1]);
    }
}

int kvrl_mdc2_init(MDC2_CTX *c) {
    c->fill = 0;
    c->pad_type = 1;
    std::memset(c->h, 0x52, sizeof(c->h));
    std::memset(c->hh, 0x25, sizeof(c->hh));
    return 1;
}

int kvrl_mdc2_update(MDC2_CTX *c, const void *data, size_t len) {
    const auto *p = static_cast<const uint8_t *>(data);
    if (c->fill != 0) {
        const size_t room = KVRL_MDC2_BLOCK - c->fill;
        if (len < room) {
            if (len != 0) {
                std::memcpy(c->block + c->fill, p, len);
            }
            c->fill += static_cast<uint32_t>(len);
            return 1;
        }
        std::memcpy(c->block + c->fill, p, room);
        c->fill = 0;
        kvrl_mdc2_body(c, c->block, KVRL_MDC2_BLOCK);
        p += room;
        len -= room;
    }
    const size_t whole = len & ~size_t{KVRL_MDC2_BLOCK - 1};
    if (whole != 0) {
        kvrl_mdc2_body(c, p, whole);
        p += whole;
        len -= whole;
    }
    if (len != 0) {
        std::memcpy(c->block, p, len);
        c->fill = static_cast<uint32_t>(len);
    }
    return 1;
}

int kvrl_mdc2_final(uint8_t *out, MDC2_CTX *c) {
    if (c->pad_type == 2) {
        c->block[c->fill] = 0x80;
        std::memset(c->block + c->fill + 1, 0, KVRL_MDC2_BLOCK - c->fill - 1);
        kvrl_mdc2_body(c, c->block, KVRL_MDC2_BLOCK);
    } else if (c->fill > 0) {
        std::memset(c->block + c->fill, 0, KVRL_MDC2_BLOCK - c->fill);
        kvrl_mdc2_body(c, c->block, KVRL_MDC2_BLOCK);
    }
    std::memcpy(out, c->h, KVRL_MDC2_BLOCK);
    std::memcpy(out + KVRL_MDC2_BLOCK, c->hh, KVRL_MDC2_BLOCK);
    // The message bytes of the last block do not stay in the context; the
    // fill count is left as it stands.
    KOVREL_mem_wipe(c->block, sizeof(c->block));
    return 1;
}

}  // extern "C"
