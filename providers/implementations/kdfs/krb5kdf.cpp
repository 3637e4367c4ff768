// The Kerberos 5 key derivation DK(base key, constant) of RFC 3961
// section 5.1 over a block cipher fetched by name, with the triple-DES
// random-to-key of section 6.3 for "DES-EDE3-CBC".
#include "krb5kdf.h"

#include <kovrel/err.h>

#include "internal/ct.h"
#include "internal/des.h"
#include "internal/owned.h"
#include "kdf_common.h"
#include "kdf_tables.h"

#include <cstring>

namespace {

using kvrl::kdf::Located;
using kvrl::kdf::Octets;

// Derives a key by folding a constant to one cipher block and encrypting it repeatedly, each
// output block being the next input, until the requested length is filled. The derive entry point
// first applies its parameters to the context, which holds cipher, key and constant between calls,
// then checks that all three are there and runs KRB5KDF. KRB5KDF calls krb5_nfold for the first
// block and start before each encryption. Triple-DES output of 24 bytes gets a last pass that
// turns it into parity-adjusted keys.
constexpr int kNidDesEde3Cbc = 44;  // DES-EDE3-CBC

struct Krb5kdfCtx {
    PROV_CTX *provctx;
    kvrl::kdf::Cipher cipher;
    Octets key;
    Octets constant;

    explicit Krb5kdfCtx(PROV_CTX *p) : provctx(p) {}
    // Destroys and rebuilds the object in place, so the caller's pointer stays good; provctx is
    // saved first because the members are gone once the destructor has run.
    void reset() {
        PROV_CTX *p = provctx;
        this->~Krb5kdfCtx();
        new (this) Krb5kdfCtx(p);
    }
    // Leaves provctx alone. A failure part way leaves the members before it already copied.
    [[nodiscard]] bool copy_from(const Krb5kdfCtx &s) {
        return cipher.copy_from(s.cipher) && key.copy_from(s.key) && constant.copy_from(s.constant);
    }
};

// Indexes into Located::at; the template arguments in kSet tie each parameter name to its slot.
enum Slot : size_t { kProps, kCipher, kKey, kConstant };

constexpr kvrl::params::Field<Located> kSet[] = {
    kvrl::kdf::one<kProps>("properties", KVRL_PARAM_UTF8_TEXT, 0),
    kvrl::kdf::one<kCipher>("cipher", KVRL_PARAM_UTF8_TEXT, 0),
    kvrl::kdf::one<kKey>("key", KVRL_PARAM_OCTETS, 0),
    kvrl::kdf::one<kConstant>("constant", KVRL_PARAM_OCTETS, 0),
};
constexpr auto kSetList = kvrl::params::describe(kSet);

int krb5kdf_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    auto *c = static_cast<Krb5kdfCtx *>(vctx);
    Located l;
    if (c == nullptr || !kvrl::kdf::locate(params, kSet, l, "krb5kdf_set_ctx_params_decoder")) {
        return 0;
    }
    // Runs on every call, even when neither slot was filled.
    if (kvrl_prov_cipher_load_from_params(&c->cipher.held, l.at[kCipher], l.at[kProps],
                                          kvrl::kdf::libctx_of(c->provctx)) == 0) {
        return 0;
    }
    // An absent parameter leaves the stored value as it was, so key and constant may arrive in
    // separate calls. A failure here does not undo the cipher load above.
    if ((l.at[kKey] != nullptr && !c->key.set(*l.at[kKey])) ||
        (l.at[kConstant] != nullptr && !c->constant.set(*l.at[kConstant]))) {
        return 0;
    }
    return 1;
}

// Every block starts from the cipher's initial state, keyed with the base
// key, without padding.
bool start(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, const unsigned char *key, size_t key_len) {
    // The cipher goes in without a key first, because the key length can be queried and changed
    // only once the context knows its cipher.
    if (EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr) == 0) {
        return false;
    }
    const int keylen = static_cast<int>(key_len);
    if (keylen != EVP_CIPHER_CTX_get_key_length(ctx) && EVP_CIPHER_CTX_set_key_length(ctx, keylen) < 1) {
        return false;
    }
    return EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, nullptr) != 0 && EVP_CIPHER_CTX_set_padding(ctx, 0) != 0;
}

// RFC 3961 section 6.3: 21 random bytes to three DES keys with parity;
// false when the keys are not three distinct ones.
bool des3_fixup(unsigned char *key) {
    // Widens 21 bytes to 24 in place, so it must go from the last group down: bytes 14..20 move to
    // 16..22 before the middle group is written to 8..15. Source and target overlap, hence
    // memmove.
    for (int i = 2; i >= 0; --i) {
        unsigned char *k = key + 8 * i;
        std::memmove(k, key + 7 * i, 7);
        unsigned char low = 0;
        for (int j = 0; j < 7; ++j) {
            // Collects the lowest bit of each of the seven bytes, byte j going to bit j + 1,
            // before parity overwrites it. With only k[0] odd, low is 0x02; bit 0 stays free for
            // the parity of the eighth byte.
            low = static_cast<unsigned char>(low | (k[j] & 1) << (j + 1));
        }
        k[7] = low;
        kvrl_des_set_odd_parity(k);
    }
    // Three distinct keys or none: a degenerate result is one DES key.
    return !(kvrl::ct::equal(key, key + 8, 8) | kvrl::ct::equal(key + 8, key + 16, 8)).as_bool();
}

// DK(key, constant) into out; 1 or 0.
int KRB5KDF(const EVP_CIPHER *cipher, const unsigned char *key, size_t key_len, const unsigned char *constant,
            size_t constant_len, unsigned char *out, size_t len) {
    const bool des3 = EVP_CIPHER_get_nid(cipher) == kNidDesEde3Cbc;
    // The one case where output and key lengths may differ: a 24-byte triple-DES key giving the 21
    // raw bytes, without the fixup.
    const bool raw168 = des3 && key_len == 24 && len == 21;
    if (len != key_len && !raw168) {
        return KVRL_KDF_FAIL(PROV_R_WRONG_OUTPUT_BUFFER_SIZE);
    }
    kvrl::own::CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || !start(ctx.get(), cipher, key, key_len)) {
        return 0;
    }
    const int bs = EVP_CIPHER_CTX_get_block_size(ctx.get());
    if (bs <= 0) {
        return KVRL_KDF_FAIL(PROV_R_MISSING_CIPHER);
    }
    const auto block = static_cast<size_t>(bs);
    if (constant_len < 1 || constant_len > block) {
        return KVRL_KDF_FAIL(PROV_R_INVALID_CONSTANT_LENGTH);
    }
    // The input block and the output block side by side.
    kvrl::Wiped<unsigned char[64]> buf;
    // Two blocks must fit in 64 bytes, so a block may have at most 32.
    if (2 * block > sizeof buf.v) {
        return 0;
    }
    unsigned char *in = buf.v;
    unsigned char *enc = buf.v + block;
    kvrl::kdf::krb5_nfold(constant, constant_len, in, block);
    size_t done = 0;
    while (done < len) {
        int n = 0;
        int fin = 0;
        if (EVP_EncryptUpdate(ctx.get(), enc, &n, in, bs) == 0 || n < 0 ||
            EVP_EncryptFinal_ex(ctx.get(), enc + n, &fin) == 0) {
            return 0;
        }
        // One whole block goes in with padding off, so the final call must have nothing left to
        // write.
        if (fin != 0) {
            return KVRL_KDF_FAIL(PROV_R_WRONG_FINAL_BLOCK_LENGTH);
        }
        // The last block is cut to what is missing: 21 bytes from an 8-byte block cipher are taken
        // as 8, 8 and 5.
        const size_t take = len - done < static_cast<size_t>(n) ? len - done : static_cast<size_t>(n);
        std::memcpy(out + done, enc, take);
        done += take;
        if (done < len) {
            // The fresh start keeps chaining state from the previous block out of the next one;
            // the blocks are linked only through the copy of enc into in.
            if (EVP_CIPHER_CTX_reset(ctx.get()) == 0 || !start(ctx.get(), cipher, key, key_len)) {
                return 0;
            }
            std::memcpy(in, enc, block);
        }
    }
    if (des3 && !raw168 && len == 24 && !des3_fixup(out)) {
        return KVRL_KDF_FAIL(PROV_R_FAILED_TO_GENERATE_KEY);
    }
    return 1;
}

int krb5kdf_derive(void *vctx, unsigned char *out, size_t len, const KVRL_PARAM params[]) {
    auto *c = static_cast<Krb5kdfCtx *>(vctx);
    if (!kvrl_prov_is_running() || krb5kdf_set_ctx_params(c, params) == 0) {
        return 0;
    }
    if (c->cipher.cipher() == nullptr) {
        return KVRL_KDF_FAIL(PROV_R_MISSING_CIPHER);
    }
    if (!c->key.present()) {
        return KVRL_KDF_FAIL(PROV_R_MISSING_KEY);
    }
    if (!c->constant.present()) {
        return KVRL_KDF_FAIL(PROV_R_MISSING_CONSTANT);
    }
    if (KRB5KDF(c->cipher.cipher(), c->key.data(), c->key.size(), c->constant.data(), c->constant.size(), out, len) ==
        0) {
        // Blocks written before the failure are key material, as is a triple-DES result that
        // des3_fixup refused.
        KOVREL_mem_wipe(out, len);
        return 0;
    }
    return 1;
}

// Reports the fetched cipher's key length, or 64 while no cipher is set; the length of the stored
// key plays no part.
bool size_of(const void *vctx, size_t *v) {
    const EVP_CIPHER *cipher = static_cast<const Krb5kdfCtx *>(vctx)->cipher.cipher();
    *v = cipher != nullptr ? static_cast<size_t>(EVP_CIPHER_get_key_length(cipher)) : 64;
    return true;
}

int krb5kdf_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    const auto size = [vctx](size_t &v) { return size_of(vctx, &v); };
    return vctx != nullptr ? kvrl::kdf::get_size(params, size, "krb5kdf_get_ctx_params_decoder") : 0;
}

const KVRL_PARAM *krb5kdf_settable(void *, void *) { return kSetList.data(); }

using Fns = kvrl::kdf::Functions<Krb5kdfCtx>;

}  // namespace

namespace kvrl::kdf {

// Needs c of at least 1, which KRB5KDF checks, and buffers that do not overlap, since out is
// zeroed before in is read.
void krb5_nfold(const uint8_t *in, size_t c, uint8_t *out, size_t b) noexcept {
    if (c == b) {
        std::memcpy(out, in, b);
        return;
    }
    // Euclid's algorithm, leaving the greatest common divisor in x. For c = 5 and b = 8 it is 1,
    // so lcm is 40: eight copies of the input summed as five blocks.
    size_t x = b;
    size_t y = c;
    while (y != 0) {
        const size_t t = x % y;
        x = y;
        y = t;
    }
    const size_t lcm = b / x * c;
    std::memset(out, 0, b);
    // The lcm bytes of the rotated copies, added from the last byte up
    // with a carry that runs on through the whole sum.
    unsigned carry = 0;
    for (size_t l = lcm; l-- > 0;) {
        const auto rotation = static_cast<uint32_t>(13 * (l / c));
        // Copy number l / c is rotated right by 13 bits per copy. For c = 5, b = 8, l = 39 the
        // rotation is 91 bits, so index is 28, s is 3, and v joins the low bits of in[2] to the
        // high bits of in[3].
        const uint32_t index = static_cast<uint32_t>(l) - rotation / 8;
        const uint32_t s = rotation % 8;
        // At l = 0 index - 1 wraps round, but s is 0 there and the mask drops that term.
        const unsigned v = ((in[(index - 1) % c] << (8 - s)) | (in[index % c] >> s)) & 0xFF;
        carry += out[l % b] + v;
        out[l % b] = static_cast<uint8_t>(carry);
        carry >>= 8;
    }
    // The carry left after the first byte is added again at the last byte, as ones' complement
    // addition requires.
    for (size_t i = b; i-- > 0 && carry != 0;) {
        carry += out[i];
        out[i] = static_cast<uint8_t>(carry);
        carry >>= 8;
    }
}

}  // namespace kvrl::kdf

KVRL_KDF_TABLE(kvrl_krb5kdf_functions, Krb5kdfCtx, Fns::newctx, krb5kdf_derive, krb5kdf_settable,
               krb5kdf_set_ctx_params, kvrl::kdf::size_gettable, krb5kdf_get_ctx_params);
