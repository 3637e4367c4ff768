// CTR_DRBG (SP 800-90A 10.2.1) with AES, with or without the block
// cipher derivation function (10.3.2), on the library's constant-time AES
// core: the generator's key never meets a table lookup.
#include "drbg_ctr.h"
#include "drbg_local.h"
#include "rand_tables.h"

#include <kovrel/err.h>

#include "internal/aes.h"
#include "internal/cpu.h"
#include "internal/ct.h"
#include "internal/err.h"
#include "internal/handout.h"
#include "internal/mem.h"

#include <cstring>

namespace {

using namespace kvrl::drbg;

CtrState *state(PROV_DRBG *d) { return static_cast<CtrState *>(d->data); }

size_t seedlen(const CtrState *c) { return c->keylen + kBlock; }

// The counter blocks an update encrypts: seedlen bytes, rounded up (three
// for a 192-bit key as for a 256-bit one).
size_t update_blocks(const CtrState *c) { return (seedlen(c) + kBlock - 1) / kBlock; }

// V + 1 modulo 2^128, without a branch on V.
void inc128(unsigned char v[kBlock]) {
    unsigned int carry = 1;
    for (int i = kBlock - 1; i >= 0; --i) {
        const unsigned int s = v[i] + carry;
        v[i] = static_cast<unsigned char>(s);
        carry = s >> 8;
    }
}

void encrypt(const CtrState *c, const AES_KEY *k, const unsigned char in[kBlock], unsigned char out[kBlock]) {
    c->form->encrypt(in, out, k);
}

[[nodiscard]] bool rekey(CtrState *c) { return c->form->set_encrypt_key(c->K, int(8 * c->keylen), &c->ks) == 0; }

// The BCC chains of the derivation function, fed piece by piece.
struct Bcc {
    const CtrState *c;
    int chains;
    unsigned char chain[3][kBlock];
    unsigned char buf[kBlock];
    size_t pos;

    void block() {
        for (int i = 0; i < chains; ++i) {
            for (size_t j = 0; j < kBlock; ++j) {
                chain[i][j] ^= buf[j];
            }
            encrypt(c, &c->df_ks, chain[i], chain[i]);
        }
        pos = 0;
    }
    void feed(const unsigned char *p, size_t n) {
        while (n > 0) {
            const size_t take = n < kBlock - pos ? n : kBlock - pos;
            std::memcpy(buf + pos, p, take);
            pos += take;
            p += take;
            n -= take;
            if (pos == kBlock) {
                block();
            }
        }
    }
    ~Bcc() { KOVREL_mem_wipe(this, sizeof *this); }
};

void put32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// KX = Block_Cipher_df(in1 || in2 || in3, seedlen).
[[nodiscard]] bool derive(CtrState *c, const unsigned char *in1, size_t l1, const unsigned char *in2, size_t l2,
                          const unsigned char *in3, size_t l3) {
    Bcc b{c, c->keylen == 16 ? 2 : 3, {}, {}, 0};
    for (int i = 0; i < b.chains; ++i) {
        unsigned char iv[kBlock] = {};
        put32(iv, static_cast<uint32_t>(i));
        encrypt(c, &c->df_ks, iv, b.chain[i]);
    }
    const size_t sl = seedlen(c);
    unsigned char ln[8];
    put32(ln, static_cast<uint32_t>(l1 + l2 + l3));
    put32(ln + 4, static_cast<uint32_t>(sl));
    b.feed(ln, sizeof ln);
    if (in1 != nullptr) {
        b.feed(in1, l1);
    }
    if (in2 != nullptr) {
        b.feed(in2, l2);
    }
    if (in3 != nullptr) {
        b.feed(in3, l3);
    }
    static constexpr unsigned char kEnd = 0x80;
    b.feed(&kEnd, 1);
    if (b.pos != 0) {
        std::memset(b.buf + b.pos, 0, kBlock - b.pos);
        b.block();
    }
    // The chains are K' then X; X is encrypted under K' to the output.
    kvrl::Wiped<unsigned char[3 * kBlock]> temp;
    for (int i = 0; i < b.chains; ++i) {
        std::memcpy(temp.v + i * kBlock, b.chain[i], kBlock);
    }
    kvrl::Wiped<AES_KEY> k2;
    if (c->form->set_encrypt_key(temp.v, int(8 * c->keylen), &k2.v) != 0) {
        return false;
    }
    unsigned char *x = temp.v + c->keylen;
    for (size_t off = 0; off < sl; off += kBlock) {
        encrypt(c, &k2.v, off == 0 ? x : c->KX + off - kBlock, c->KX + off);
    }
    return true;
}

// The key stream of n counter blocks from V, the low 32 bits of the counter
// block counting (out overwritten).  Only the bitsliced form has a counter
// routine (it is what makes that form fast enough); the others encrypt
// each counter block through their block function.
void run(const CtrState *c, unsigned char *out, size_t n) {
    if (c->form->ctr != nullptr) {
        c->form->ctr(out, out, n, &c->ks, c->V);
        return;
    }
    kvrl::Wiped<unsigned char[kBlock]> ctr;
    std::memcpy(ctr.v, c->V, kBlock);
    uint32_t low = uint32_t{ctr.v[12]} << 24 | uint32_t{ctr.v[13]} << 16 | uint32_t{ctr.v[14]} << 8 | ctr.v[15];
    for (; n != 0; --n, out += kBlock) {
        put32(ctr.v + 12, low++);
        encrypt(c, &c->ks, ctr.v, out);
    }
}

// The key stream of the counter blocks V + 1 to V + blocks into out (which
// it overwrites), V left at the last of them.  The core counts in the low
// 32 bits of the counter block only: a run stops at their wrap.
void keystream(CtrState *c, unsigned char *out, size_t blocks) {
    std::memset(out, 0, blocks * kBlock);
    while (blocks > 0) {
        // CT: only whether the run crosses a 2^32-block boundary of the
        // counter shows.
        inc128(c->V);
        const uint32_t low = uint32_t{c->V[12]} << 24 | uint32_t{c->V[13]} << 16 | uint32_t{c->V[14]} << 8 | c->V[15];
        const uint32_t room = 0xffffffffu - low;  // blocks after the first before the wrap
        const uint32_t want = static_cast<uint32_t>(blocks - 1);
        const bool crosses = kvrl::ct::Mask<uint32_t>::less(room, want).as_bool();
        const size_t n = crosses ? size_t{room} + 1 : blocks;
        run(c, out, n);
        // V moves to the last counter used.
        put32(c->V + 12, low + static_cast<uint32_t>(n - 1));
        out += n * kBlock;
        blocks -= n;
    }
}

// The end of CTR_DRBG_Update: the seedlen bytes of key stream at temp,
// xored with up to two inputs (shorter ones padded with zeros; none:
// zeros), become K and V, and K's schedule is made.
[[nodiscard]] bool update_from(CtrState *c, unsigned char *temp, const unsigned char *a, size_t la,
                               const unsigned char *b, size_t lb) {
    const size_t sl = seedlen(c);
    for (size_t i = 0; a != nullptr && i < la && i < sl; ++i) {
        temp[i] ^= a[i];
    }
    for (size_t i = 0; b != nullptr && i < lb && i < sl; ++i) {
        temp[i] ^= b[i];
    }
    std::memcpy(c->K, temp, c->keylen);
    std::memcpy(c->V, temp + c->keylen, kBlock);
    return rekey(c);
}

// CTR_DRBG_Update with provided data: the seedlen bytes at data, or the
// xor of up to two inputs.
[[nodiscard]] bool update(CtrState *c, const unsigned char *a, size_t la, const unsigned char *b, size_t lb) {
    kvrl::Wiped<unsigned char[kMaxSeed]> temp;
    keystream(c, temp.v, update_blocks(c));
    return update_from(c, temp.v, a, la, b, lb);
}

// Seeds from entropy, nonce and a string (instantiate: pers; reseed: adin).
[[nodiscard]] bool seed(CtrState *c, const unsigned char *ent, size_t el, const unsigned char *nonce, size_t nl,
                        const unsigned char *str, size_t sl) {
    if (c->use_df) {
        return derive(c, ent, el, nonce, nl, str, sl) && update(c, c->KX, seedlen(c), nullptr, 0);
    }
    return update(c, ent, el, str, sl);
}

bool ctr_instantiate(PROV_DRBG *d, const unsigned char *ent, size_t el, const unsigned char *nonce, size_t nl,
                     const unsigned char *pers, size_t pl) {
    CtrState *c = state(d);
    if (ent == nullptr || c->keylen == 0) {
        return false;
    }
    std::memset(c->K, 0, sizeof c->K);
    std::memset(c->V, 0, sizeof c->V);
    return rekey(c) && seed(c, ent, el, nonce, nl, pers, pl);
}

bool ctr_reseed(PROV_DRBG *d, const unsigned char *ent, size_t el, const unsigned char *adin, size_t al) {
    CtrState *c = state(d);
    return ent != nullptr && seed(c, ent, el, nullptr, 0, adin, al);
}

// The output and the closing update's key stream are one run of counter
// blocks: a short request makes them in one call of the AES core, into a
// buffer of its own; a longer one makes its whole blocks in place and the
// rest with the update's blocks.
constexpr size_t kShortBlocks = 8;

bool ctr_generate(PROV_DRBG *d, unsigned char *out, size_t out_len, const unsigned char *adin, size_t al) {
    CtrState *c = state(d);
    const size_t sl = seedlen(c);
    // The additional input as it enters both updates of the request.
    const unsigned char *add = nullptr;
    size_t add_len = 0;
    if (adin != nullptr && al > 0) {
        if (c->use_df) {
            if (!derive(c, adin, al, nullptr, 0, nullptr, 0)) {
                return false;
            }
            add = c->KX;
            add_len = sl;
        } else {
            add = adin;
            add_len = al;
        }
        if (!update(c, add, add_len, nullptr, 0)) {
            return false;
        }
    }
    const size_t whole = out_len / kBlock;
    const size_t rest = out_len % kBlock;
    const size_t tail = (rest != 0 ? 1 : 0) + update_blocks(c);          // the blocks after the whole ones
    unsigned char buf[kBlock * (kShortBlocks + 1 + kMaxSeed / kBlock)];  // its used part wiped below
    size_t used;
    unsigned char *temp;
    if (whole <= kShortBlocks) {
        used = (whole + tail) * kBlock;
        keystream(c, buf, whole + tail);
        if (out_len != 0) {
            std::memcpy(out, buf, out_len);
        }
        temp = buf + (whole + (rest != 0 ? 1 : 0)) * kBlock;
    } else {
        used = tail * kBlock;
        keystream(c, out, whole);
        keystream(c, buf, tail);
        std::memcpy(out + whole * kBlock, buf, rest);
        temp = buf + (rest != 0 ? kBlock : 0);
    }
    // The derived value of this request's first update serves again.
    const bool ok = c->use_df && add != nullptr ? update_from(c, temp, c->KX, sl, nullptr, 0)
                                                : update_from(c, temp, add, add_len, nullptr, 0);
    KOVREL_mem_wipe(buf, used);
    return ok;
}

void ctr_wipe(PROV_DRBG *d) {
    CtrState *c = state(d);
    KOVREL_mem_wipe(c->K, sizeof c->K);
    KOVREL_mem_wipe(c->V, sizeof c->V);
    KOVREL_mem_wipe(c->KX, sizeof c->KX);
    KOVREL_mem_wipe(&c->ks, sizeof c->ks);
}

bool all_zero(const unsigned char *p, size_t n) {
    unsigned char acc = 0;
    for (size_t i = 0; i < n; ++i) {
        acc |= p[i];
    }
    return acc == 0;
}

bool ctr_zeroized(PROV_DRBG *d) {
    CtrState *c = state(d);
    return all_zero(c->K, sizeof c->K) && all_zero(c->V, sizeof c->V) && all_zero(c->KX, sizeof c->KX) &&
           all_zero(reinterpret_cast<const unsigned char *>(&c->ks), sizeof c->ks);
}

void set_limits(PROV_DRBG *d) {
    CtrState *c = state(d);
    d->max_request = kMaxRequest;
    if (c->use_df) {
        d->min_entropylen = c->keylen;
        d->min_noncelen = c->keylen / 2;
        d->max_entropylen = d->max_noncelen = d->max_perslen = d->max_adinlen = kDrbgMaxLength;
    } else {
        const size_t sl = c->keylen != 0 ? seedlen(c) : kDrbgMaxLength;
        d->min_entropylen = d->max_entropylen = d->max_perslen = d->max_adinlen = c->keylen != 0 ? sl : 0;
        if (c->keylen == 0) {
            d->max_entropylen = d->max_perslen = d->max_adinlen = kDrbgMaxLength;
        }
        d->min_noncelen = d->max_noncelen = 0;
    }
}

bool ctr_new(PROV_DRBG *d) {
    auto *c = static_cast<CtrState *>(CRYPTO_secure_mem_alloc_zero(sizeof(CtrState), __FILE__, __LINE__));
    if (c == nullptr) {
        return false;
    }
    c->form = &kvrl::aes::constant_time(kvrl_cpu_caps());
    c->use_df = 1;
    d->data = c;
    set_limits(d);
    return true;
}

void ctr_free(PROV_DRBG *d) {
    CRYPTO_secure_mem_wipe_release(d->data, sizeof(CtrState), __FILE__, __LINE__);
    d->data = nullptr;
}

// The AES counter-mode names and their key lengths.  Only AES is taken:
// the generator's key and counter are secrets, and AES is the one block
// cipher here with a constant-time form on every processor (it is also
// the only one SP 800-90A approves for CTR_DRBG besides TDEA).  Another
// name ending in "CTR" is refused with "unable to find ciphers".
struct CtrCipher {
    const char *name;
    size_t keylen;
};
constexpr CtrCipher kCiphers[] = {{"AES-128-CTR", 16}, {"AES-192-CTR", 24}, {"AES-256-CTR", 32}};

[[nodiscard]] bool setup(PROV_DRBG *d) {
    CtrState *c = state(d);
    if (c->keylen == 0) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_MISSING_CIPHER);
        return false;
    }
    static constexpr unsigned char kDfKey[kMaxKey] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                                      16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
    if (c->use_df && c->form->set_encrypt_key(kDfKey, int(8 * c->keylen), &c->df_ks) != 0) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_DERIVATION_FUNCTION_INIT_FAILED);
        return false;
    }
    d->strength = static_cast<unsigned int>(8 * c->keylen);
    d->seedlen = seedlen(c);
    set_limits(d);
    return true;
}

struct CtrSettings {
    PROV_DRBG *d;
    bool changed;
};

bool set_cipher(const KVRL_PARAM &p, CtrSettings &s) {
    const char *name = nullptr;
    if (!KVRL_PARAM_get_utf8_string_ptr(&p, &name)) {
        return false;
    }
    const size_t len = std::strlen(name);
    if (len <= 2) {
        return false;
    }
    if (KOVREL_str_compare_nocase(name + len - 3, "CTR") != 0) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_REQUIRE_CTR_MODE_CIPHER);
        return false;
    }
    for (const CtrCipher &k : kCiphers) {
        if (KOVREL_str_compare_nocase(name, k.name) == 0) {
            CtrState *c = state(s.d);
            c->keylen = k.keylen;
            std::memcpy(c->name, k.name, std::strlen(k.name) + 1);
            s.changed = true;
            return true;
        }
    }
    KVRL_RAISE(ERR_LIB_PROV, PROV_R_UNABLE_TO_FIND_CIPHERS);
    return false;
}

constexpr kvrl::params::Field<CtrSettings> kSet[] = {
    {"use_derivation_function",
     [](const KVRL_PARAM &p, CtrSettings &s) {
         int v = 0;
         if (KVRL_PARAM_get_int(&p, &v)) {
             state(s.d)->use_df = v != 0;
             s.changed = true;
         }
         return true;
     }},
    {"cipher", set_cipher},
    {"properties", [](const KVRL_PARAM &, CtrSettings &) { return true; }},
    {"provider-name", [](const KVRL_PARAM &, CtrSettings &) { return true; }},
};

bool ctr_set_params(PROV_DRBG *d, const KVRL_PARAM params[]) {
    CtrSettings s{d, false};
    if (!kvrl::params::decode(params, kSet, s)) {
        return false;
    }
    return !s.changed || setup(d);
}

constexpr kvrl::params::Field<PROV_DRBG> kGet[] = {
    {"cipher",
     [](const KVRL_PARAM &p, PROV_DRBG &d) {
         CtrState *c = state(&d);
         return c->keylen == 0 || KVRL_PARAM_set_utf8_string(const_cast<KVRL_PARAM *>(&p), c->name) != 0;
     }},
    {"use_derivation_function",
     [](const KVRL_PARAM &p, PROV_DRBG &d) {
         return KVRL_PARAM_set_int(const_cast<KVRL_PARAM *>(&p), state(&d)->use_df) != 0;
     }},
};

bool ctr_get_params(PROV_DRBG *d, const KVRL_PARAM params[]) { return kvrl::params::decode(params, kGet, *d); }

constexpr KVRL_PARAM kGettable[] = {
    {"cipher", KVRL_PARAM_UTF8_TEXT, nullptr, 0, KVRL_PARAM_UNSET},
    {"use_derivation_function", KVRL_PARAM_SIGNED_INTEGER, nullptr, 4, KVRL_PARAM_UNSET},
    KVRL_DRBG_COMMON_GETTABLE,
    {nullptr, 0, nullptr, 0, 0},
};

constexpr KVRL_PARAM kSettable[] = {
    {"properties", KVRL_PARAM_UTF8_TEXT, nullptr, 0, KVRL_PARAM_UNSET},
    {"cipher", KVRL_PARAM_UTF8_TEXT, nullptr, 0, KVRL_PARAM_UNSET},
    {"use_derivation_function", KVRL_PARAM_SIGNED_INTEGER, nullptr, 4, KVRL_PARAM_UNSET},
    {"provider-name", KVRL_PARAM_UTF8_TEXT, nullptr, 0, KVRL_PARAM_UNSET},
    KVRL_DRBG_COMMON_SETTABLE,
    {nullptr, 0, nullptr, 0, 0},
};

constexpr DrbgMechanism kCtr = {ctr_new,      ctr_free,       ctr_instantiate, ctr_reseed, ctr_generate, ctr_wipe,
                                ctr_zeroized, ctr_set_params, ctr_get_params,  kGettable,  kSettable};

}  // namespace

KVRL_DISPATCH_TABLE(kvrl_drbg_ctr_functions, KVRL_DRBG_ROWS(kCtr));
