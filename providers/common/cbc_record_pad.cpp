// Constant-time removal of CBC padding and the record MAC of a TLS record.
#include "internal/cbc_record_pad.h"

#include "internal/bn.h"
#include "internal/ct.h"
#include "internal/mem.h"

#include <cstdint>
#include <cstring>

namespace {

using M = kvrl::ct::Mask<uint32_t>;

constexpr size_t kMaxMac = 64;

// All ones when a < b, for a and b below 2^31 (record offsets are), from
// the sign of their difference: plain arithmetic, no barrier, so that the
// loops below stay loops the compiler can run on vector registers.
inline uint32_t below(uint32_t a, uint32_t b) noexcept {
    return static_cast<uint32_t>(static_cast<int32_t>(a - b) >> 31);
}

// The padding of a record of reclen bytes whose last byte says pad: every
// byte of the longest padding there can be (256, or the whole record) is
// read, and those within the padding must equal pad.  Zero when they all
// do.
uint32_t padding_faults(const unsigned char *rec, size_t reclen, uint32_t pad) noexcept {
    const size_t to_check = reclen < 256 ? reclen : 256;
    const unsigned char *end = rec + reclen - 1;
    uint32_t faults = 0;
    for (size_t i = 0; i < to_check; ++i) {
        // i <= pad: this byte belongs to the padding.
        const uint32_t in_pad = ~below(pad, static_cast<uint32_t>(i));
        faults |= in_pad & (end[-static_cast<ptrdiff_t>(i)] ^ pad);
    }
    return faults & 0xFFu;
}

// Moves the MAC, which starts somewhere in the last macsize + 256 bytes of
// rec, into out: the window is read in runs of macsize bytes, each byte
// once, and the bytes inside the MAC gathered into a rotated copy; then the
// copy is turned the right way round in log steps (step k rotates the whole
// copy by 2^k or leaves it, by bit k of the offset, reading and writing
// every byte either way), so neither the addresses nor the branches depend
// on where the MAC starts.  Where the padding was bad (good clear) out is
// the random bytes instead, which the MAC computed over the record's data
// matches only by the chance of guessing a MAC.
void extract_mac(const unsigned char *rec, size_t origreclen, size_t mac_start, size_t macsize, M good,
                 const unsigned char *random, unsigned char *out) {
    unsigned char rotated[kMaxMac];
    std::memset(rotated, 0, sizeof rotated);
    const uint32_t start = static_cast<uint32_t>(mac_start), size = static_cast<uint32_t>(macsize);
    const size_t scan_start = origreclen > macsize + 256 ? origreclen - (macsize + 256) : 0;
    uint32_t rotate_offset = 0;
    for (size_t base = scan_start; base < origreclen; base += macsize) {
        const size_t run = origreclen - base < macsize ? origreclen - base : macsize;  // public
        const uint32_t b = static_cast<uint32_t>(base);
        // The MAC starts in this run: its offset in the run is the rotation.
        const uint32_t from_base = start - b;
        rotate_offset |= ~below(start, b) & below(from_base, size) & from_base;
        for (size_t j = 0; j < run; ++j) {
            // start <= base + j < start + size
            const uint32_t at = b + static_cast<uint32_t>(j);
            const uint32_t in_mac = ~below(at, start) & below(at - start, size);
            rotated[j] = static_cast<unsigned char>(rotated[j] | (rec[base + j] & in_mac));
        }
    }
    // The offset is below macsize, so its bits are the steps below it.
    unsigned char turned[kMaxMac];
    for (size_t step = 1; step < macsize; step <<= 1) {
        const uint8_t take = static_cast<uint8_t>(M::is_nonzero(rotate_offset & static_cast<uint32_t>(step)).value());
        const size_t wrap = macsize - step;  // public
        for (size_t i = 0; i < wrap; ++i) {
            turned[i] = static_cast<unsigned char>((take & rotated[i + step]) | (~take & rotated[i]));
        }
        for (size_t i = wrap; i < macsize; ++i) {
            turned[i] = static_cast<unsigned char>((take & rotated[i - wrap]) | (~take & rotated[i]));
        }
        std::memcpy(rotated, turned, macsize);
    }
    const uint8_t keep = static_cast<uint8_t>(good.value());
    for (size_t i = 0; i < macsize; ++i) {
        out[i] = static_cast<unsigned char>((rotated[i] & keep) | (random[i] & ~keep));
    }
    KOVREL_mem_wipe(rotated, sizeof rotated);
    KOVREL_mem_wipe(turned, sizeof turned);
}

}  // namespace

int tls_rl_strip_cbc_padding_and_mac(size_t *reclen, size_t origreclen, unsigned char *rec, unsigned char **mac,
                                     int *alloced, size_t block_size, size_t macsize, int aead, KVRL_LIB_CTX *libctx) {
    const size_t overhead = block_size == 1 ? macsize : macsize + 1;
    // The masks below compare offsets by the sign of their 32-bit
    // difference.
    if (*reclen < overhead || macsize > kMaxMac || macsize > origreclen || origreclen > 0x7FFFFFFF) {
        return 0;
    }
    M good = ~M::from_bool(false);
    if (block_size != 1) {
        const uint32_t padding_length = rec[*reclen - 1];
        if (aead) {
            // The composite cipher checked the padding already.
            *reclen -= padding_length + 1 + macsize;
            *mac = nullptr;
            *alloced = 0;
            return 1;
        }
        good = ~M::less(static_cast<uint32_t>(*reclen), static_cast<uint32_t>(overhead + padding_length));
        good = good & M::is_zero(padding_faults(rec, *reclen, padding_length));
        *reclen -= good.if_set(padding_length + 1);
    }
    if (macsize == 0) {
        return good.as_bool() ? 1 : 0;
    }
    *reclen -= macsize;
    if (block_size == 1) {
        // A stream cipher has no padding: the MAC is where it is.
        *mac = rec + *reclen;
        *alloced = 0;
        return 1;
    }
    kvrl::Wiped<unsigned char[kMaxMac]> random;
    if (kvrl_bn_rand_bytes(libctx, 0, random.v, macsize, 0) == 0) {
        return 0;
    }
    auto *out = static_cast<unsigned char *>(KVRL_MALLOC(macsize));
    if (out == nullptr) {
        return 0;
    }
    extract_mac(rec, origreclen, *reclen, macsize, good, random.v, out);
    *mac = out;
    *alloced = 1;
    return 1;
}
