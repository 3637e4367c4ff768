// AES, vector-permutation family: the AltiVec form.  The same computation
// and schedule layout as the portable form in vpaes.cpp, with every
// 16- and 32-entry table lookup done for all 16 bytes at once by one
// vperm.  Only compiled for AltiVec in the PowerPC build; reached only when
// the capability word has KOVREL_PPC_ALTIVEC.
//
// CT: vperm selects by register contents, so no memory access depends on
// key or data; there are no data-dependent branches.
#include "internal/aes.h"

#ifdef KOVREL_HAVE_ALTIVEC

#include "vpaes_common.h"
#include "internal/mem.h"

#include <kovrel/crypto.h>

#include <altivec.h>

#include <cstdint>
#include <cstring>

namespace {

using V = __vector unsigned char;
namespace vp = kvrl::vpaes;

// A 16-byte-aligned vector from an aligned table.
inline V ld(const uint8_t *p) noexcept { return vec_ld(0, p); }

// Any alignment: the two aligned vectors around the block, realigned by
// permute.  Neither load crosses a 16-byte boundary beyond the block.
inline V load_any(const unsigned char *p) noexcept {
    const V a = vec_ld(0, p);
    const V b = vec_ld(15, p);
    return vec_perm(a, b, vec_lvsl(0, p));
}

inline void store_any(unsigned char *p, V v) noexcept {
    if ((reinterpret_cast<uintptr_t>(p) & 15) == 0) {
        vec_st(v, 0, p);
        return;
    }
    alignas(16) unsigned char tmp[16];
    vec_st(v, 0, tmp);
    std::memcpy(p, tmp, 16);
}

// The round keys of a bulk call, loaded once per call instead of once per
// block and round, and wiped at the end.  The words hold the key bytes
// big-endian, which is their memory order here; the record is only
// word-aligned.
struct LoadedKeys {
    V k[15];
    int rounds;
    explicit LoadedKeys(const AES_KEY *key) noexcept : rounds(key->rounds) {
        const auto *p = reinterpret_cast<const unsigned char *>(key->round_keys);
        k[0] = load_any(p);
        for (int r = 1; r <= rounds; ++r) {
            k[r] = load_any(p + 16 * r);
        }
    }
    ~LoadedKeys() { KOVREL_mem_wipe(k, sizeof(V) * size_t(rounds + 1)); }
    LoadedKeys(const LoadedKeys &) = delete;
    LoadedKeys &operator=(const LoadedKeys &) = delete;
    V operator[](int r) const noexcept { return k[r]; }
};

// The round keys of a single block, each loaded where it is used: a copy
// on the stack would cost a wipe per block.
struct DirectKeys {
    const unsigned char *p;
    int rounds;
    explicit DirectKeys(const AES_KEY *key) noexcept
        : p(reinterpret_cast<const unsigned char *>(key->round_keys)), rounds(key->rounds) {}
    V operator[](int r) const noexcept { return load_any(p + 16 * r); }
};

struct Tab16 {
    V t;
    V operator()(V idx) const noexcept { return vec_perm(t, t, idx); }
};
struct Tab32 {
    V lo, hi;
    V operator()(V idx) const noexcept { return vec_perm(lo, hi, idx); }
};
inline Tab32 tab32(const uint8_t *p) noexcept { return Tab32{ld(p), ld(p + 16)}; }

const V kRot = {1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12};
const V kShiftRows = {0, 5, 10, 15, 4, 9, 14, 3, 8, 13, 2, 7, 12, 1, 6, 11};
const V kInvShiftRows = {0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3};

inline V rot(V v) noexcept { return vec_perm(v, v, kRot); }

struct Core {
    Tab16 ak;
    Tab32 inv;
    V four = vec_splat_u8(4);
    V low = vec_splat_u8(15);
    // (io, jo) for all 16 bytes.
    void operator()(V t, V &io, V &jo) const noexcept {
        const V i = vec_sr(t, four);
        const V k = vec_and(t, low);
        const V a = ak(k);
        const V j = vec_xor(i, k);
        const V iak = vec_xor(inv(i), a);
        const V jak = vec_xor(inv(j), a);
        io = vec_xor(inv(iak), j);
        jo = vec_xor(inv(jak), i);
    }
};

inline Core make_core() noexcept {
    const vp::Tables &t = vp::kTables;
    return Core{Tab16{ld(t.ak)}, tab32(t.inv)};
}

struct Enc {
    Core core = make_core();
    Tab32 sb1u = tab32(vp::kTables.sb1u), sb1t = tab32(vp::kTables.sb1t);
    Tab32 sb2u = tab32(vp::kTables.sb2u), sb2t = tab32(vp::kTables.sb2t);
    Tab32 sbou = tab32(vp::kTables.sbou), sbot = tab32(vp::kTables.sbot);

    Tab16 ipt_lo{ld(vp::kTables.ipt_lo)}, ipt_hi{ld(vp::kTables.ipt_hi)};

    template <class Keys>
    V block(V in, const Keys &rk) const noexcept {
        const V low = vec_splat_u8(15), four = vec_splat_u8(4);
        V s = vec_xor(vec_xor(ipt_lo(vec_and(in, low)), ipt_hi(vec_sr(in, four))), rk[0]);
        V io, jo;
        for (int r = 1; r < rk.rounds; ++r) {
            core(vec_perm(s, s, kShiftRows), io, jo);
            const V a = vec_xor(sb1u(io), sb1t(jo));
            const V b = vec_xor(sb2u(io), sb2t(jo));
            const V u = rot(vec_xor(a, b));
            const V t = rot(rot(vec_xor(rot(a), a)));
            s = vec_xor(vec_xor(b, u), vec_xor(t, rk[r]));
        }
        core(vec_perm(s, s, kShiftRows), io, jo);
        return vec_xor(vec_xor(sbou(io), sbot(jo)), rk[rk.rounds]);
    }
};

struct Dec {
    Core core = make_core();
    Tab32 d9u = tab32(vp::kTables.ds9u), d9t = tab32(vp::kTables.ds9t);
    Tab32 d11u = tab32(vp::kTables.ds11u), d11t = tab32(vp::kTables.ds11t);
    Tab32 d13u = tab32(vp::kTables.ds13u), d13t = tab32(vp::kTables.ds13t);
    Tab32 d14u = tab32(vp::kTables.ds14u), d14t = tab32(vp::kTables.ds14t);
    Tab32 dsou = tab32(vp::kTables.dsou), dsot = tab32(vp::kTables.dsot);

    Tab16 dipt_lo{ld(vp::kTables.dipt_lo)}, dipt_hi{ld(vp::kTables.dipt_hi)};

    template <class Keys>
    V block(V in, const Keys &rk) const noexcept {
        const V low = vec_splat_u8(15), four = vec_splat_u8(4);
        V s = vec_xor(vec_xor(dipt_lo(vec_and(in, low)), dipt_hi(vec_sr(in, four))), rk[0]);
        V io, jo;
        for (int r = 1; r < rk.rounds; ++r) {
            core(vec_perm(s, s, kInvShiftRows), io, jo);
            V t = rot(vec_xor(d9u(io), d9t(jo)));
            t = rot(vec_xor(t, vec_xor(d13u(io), d13t(jo))));
            t = rot(vec_xor(t, vec_xor(d11u(io), d11t(jo))));
            s = vec_xor(vec_xor(t, vec_xor(d14u(io), d14t(jo))), rk[r]);
        }
        core(vec_perm(s, s, kInvShiftRows), io, jo);
        return vec_xor(vec_xor(dsou(io), dsot(jo)), rk[rk.rounds]);
    }
};

const AES_KEY *as_key(const void *key) noexcept { return static_cast<const AES_KEY *>(key); }

}  // namespace

extern "C" void kvrl_vpaes_encrypt(const unsigned char in[16], unsigned char out[16], const void *key) {
    const Enc e;
    store_any(out, e.block(load_any(in), DirectKeys(as_key(key))));
}

extern "C" void kvrl_vpaes_decrypt(const unsigned char in[16], unsigned char out[16], const void *key) {
    const Dec d;
    store_any(out, d.block(load_any(in), DirectKeys(as_key(key))));
}

// Whole blocks only: below 16 bytes nothing happens, a trailing partial
// block is neither read as a block nor written.
extern "C" void kvrl_vpaes_cbc_encrypt(const unsigned char *in, unsigned char *out, size_t len, const void *key,
                                       unsigned char ivec[16], int enc) {
    if (len < 16) {
        return;
    }
    const LoadedKeys k(as_key(key));
    V iv = load_any(ivec);
    if (enc != 0) {
        const Enc e;
        for (; len >= 16; len -= 16, in += 16, out += 16) {
            iv = e.block(vec_xor(load_any(in), iv), k);
            store_any(out, iv);
        }
    } else {
        const Dec d;
        for (; len >= 16; len -= 16, in += 16, out += 16) {
            const V c = load_any(in);
            store_any(out, vec_xor(d.block(c, k), iv));
            iv = c;
        }
    }
    store_any(ivec, iv);
}

#endif  // KOVREL_HAVE_ALTIVEC
