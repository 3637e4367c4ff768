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

// Moves the MAC, which starts somewhere in the last macsize + 256 bytes of
// rec, into out: every byte of that window is read once into a rotated
// copy, then the copy is turned the right way round in log steps (step k
// rotates the whole copy by 2^k or leaves it, by bit k of the offset,
// reading and writing every byte either way), so neither the addresses nor
// the branches depend on where the MAC starts.  The steps cost
// macsize * log2(macsize) byte selections, where reading every byte for
// every output byte cost macsize squared.
void extract_mac(const unsigned char *rec, size_t origreclen, size_t mac_start, size_t macsize, M good,
                 const unsigned char *random, unsigned char *out) {
    unsigned char rotated[kMaxMac];
    std::memset(rotated, 0, sizeof rotated);
    const size_t mac_end = mac_start + macsize;
    const size_t scan_start = origreclen > macsize + 256 ? origreclen - (macsize + 256) : 0;
    uint32_t rotate_offset = 0;
    uint32_t in_mac = 0;
    size_t j = 0;
    for (size_t i = scan_start; i < origreclen; ++i) {
        const M started = M::equal(static_cast<uint32_t>(i), static_cast<uint32_t>(mac_start));
        const M ended = M::less(static_cast<uint32_t>(i), static_cast<uint32_t>(mac_end));
        in_mac = started.select(0xFFFFFFFFu, in_mac) & ended.value();
        rotate_offset |= started.if_set(static_cast<uint32_t>(j));
        rotated[j] |= static_cast<unsigned char>(rec[i] & in_mac);
        j = j + 1 == macsize ? 0 : j + 1;
    }
    // The offset is below macsize, so its bits are the steps below it.
    unsigned char turned[kMaxMac];
    for (size_t step = 1; step < macsize; step <<= 1) {
        const M take = M::is_nonzero(rotate_offset & static_cast<uint32_t>(step));
        for (size_t i = 0; i < macsize; ++i) {
            const size_t from = i + step < macsize ? i + step : i + step - macsize;  // public
            turned[i] = static_cast<unsigned char>(take.select(rotated[from], rotated[i]));
        }
        std::memcpy(rotated, turned, macsize);
    }
    for (size_t i = 0; i < macsize; ++i) {
        out[i] = static_cast<unsigned char>(good.select(rotated[i], random[i]));
    }
    KOVREL_mem_wipe(rotated, sizeof rotated);
    KOVREL_mem_wipe(turned, sizeof turned);
}

}  // namespace

int tls_rl_strip_cbc_padding_and_mac(size_t *reclen, size_t origreclen, unsigned char *rec, unsigned char **mac,
                                     int *alloced, size_t block_size, size_t macsize, int aead, KVRL_LIB_CTX *libctx) {
    const size_t overhead = block_size == 1 ? macsize : macsize + 1;
    if (*reclen < overhead || macsize > kMaxMac || macsize > origreclen) {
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
        // Every byte of the largest padding there can be is looked at.
        size_t to_check = 256;
        if (to_check > *reclen) {
            to_check = *reclen;
        }
        for (size_t i = 0; i < to_check; ++i) {
            const M in_pad = ~M::less(padding_length, static_cast<uint32_t>(i));  // i <= padding_length
            const unsigned char b = rec[*reclen - 1 - i];
            good = good & (~in_pad | M::equal(padding_length, b));
        }
        // Only a mask whose low byte is all ones means every byte matched.
        good = M::equal(good.value() & 0xFFu, 0xFFu);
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
