// The generic cipher engine of the providers: the context record that every
// block and stream cipher module begins its own record with, the routine
// table a module supplies, and the entries (initialisation, parameters,
// update, final, one-shot, the TLS record mode) that its dispatch table
// takes from here.
//
// A module supplies: its record (a PROV_CIPHER_CTX followed by the key
// schedule), a PROV_CIPHER_HW, a new-context function that allocates the
// record zeroed and calls kvrl_cipher_generic_initkey, a get-parameters
// function over kvrl_cipher_generic_get_params with its constants, and
// free and duplicate functions.  Contexts are plain records: a duplicate is
// a byte copy whose key_schedule pointer is re-aimed at the copy (copyctx)
// and whose owned TLS MAC is copied (kvrl_cipher_generic_dup_tlsmac).
// Key material lives in the module's record, which is wiped before it is
// freed.
#pragma once

#include <kovrel/core.h>
#include <kovrel/modes.h>
#include <kovrel/params.h>

#include "internal/err.h"
#include "internal/param_decode.h"
#include "internal/prov_common.h"

#include <cstddef>
#include <cstdint>

// Raises a provider reason where it is found and gives 0, the failure value
// of the entries.
#define KVRL_PROV_FAIL(reason) (KVRL_RAISE(ERR_LIB_PROV, (reason)), 0)

namespace kvrl::ciphers {

// Mode numbers, reported as "mode" and read by the envelope layer as the
// mode part of a cipher's flags.
enum Mode : uint32_t {
    kStream = 0,
    kEcb = 1,
    kCbc = 2,
    kCfb = 3,
    kOfb = 4,
    kCtr = 5,
    kGcm = 6,
    kCcm = 7,
    kXts = 0x10001,
    kWrap = 0x10002,
    kOcb = 0x10003,
    kSiv = 0x10004,
    kGcmSiv = 0x10005,
};

// The algorithm flag word.
enum Flag : uint64_t {
    kAead = 0x1,
    kCustomIv = 0x2,
    kCts = 0x4,
    kTlsMulti = 0x8,
    kRandKey = 0x10,
    kVariableKeyLength = 0x100,
    kInverseCipher = 0x200,
    kEncryptThenMac = 0x10000000,
};

// A length not yet given.
inline constexpr size_t kUnset = static_cast<size_t>(-1);

// The largest IV and block the generic context holds.
inline constexpr size_t kMaxIv = 16;
inline constexpr size_t kMaxBlock = 16;

// The TLS record-layer versions the block TLS record mode knows.
inline constexpr unsigned kTls1 = 0x0301, kTls1_1 = 0x0302, kTls1_2 = 0x0303;
inline constexpr unsigned kDtls1 = 0xFEFF, kDtls1_2 = 0xFEFD, kDtls1Bad = 0x0100;

}  // namespace kvrl::ciphers

struct prov_cipher_hw_st;
struct prov_cipher_ctx_st;
using PROV_CIPHER_HW = prov_cipher_hw_st;
using PROV_CIPHER_CTX = prov_cipher_ctx_st;

struct prov_cipher_ctx_st {
    unsigned char initial_iv[kvrl::ciphers::kMaxIv];        // the IV of the last initialisation that carried one
    unsigned char partial_block[kvrl::ciphers::kMaxBlock];  // buffered input; CTR: the encrypted counter
    unsigned char iv[kvrl::ciphers::kMaxIv];                // running IV: chaining value, feedback register or counter
    block128_f block_fn;                                    // one block in the context's direction
    cbc128_f cbc_fn;                                        // bulk CBC of the algorithm, or null
    ctr128_f ctr_fn;                                        // bulk CTR with a 32-bit counter, or null
    uint32_t mode;
    size_t key_len;
    size_t iv_len;
    size_t block_size;
    size_t partial_len;
    uint32_t cts_mode;
    unsigned int pad : 1;
    unsigned int encrypting : 1;
    unsigned int iv_set : 1;
    unsigned int key_set : 1;
    unsigned int updated : 1;
    unsigned int variable_key_len : 1;
    unsigned int inverse_cipher : 1;
    unsigned int use_bits : 1;
    uint32_t tls_version;    // 0, or the protocol version of whole-record processing
    unsigned char *tls_mac;  // the MAC of the last decrypted TLS record
    int tls_mac_owned;       // 1: tls_mac is the context's allocation
    size_t tls_mac_size;
    size_t tls_fixed_strip;  // bytes dropped from each decrypted stream record before its MAC
    uint32_t num;            // used bytes of the keystream block (OFB, CFB, CTR)
    const PROV_CIPHER_HW *hw;
    const void *key_schedule;  // inside the enclosing algorithm record
    KVRL_LIB_CTX *libctx;
};

struct prov_cipher_hw_st {
    // Key schedule, block_fn and the bulk routines for the context's mode
    // and direction; raises its own error and answers 0 on failure.
    int (*init)(PROV_CIPHER_CTX *ctx, const unsigned char *key, size_t keylen);
    // len bytes (bits for CFB1 with use_bits) through the mode; 1 or 0.
    int (*cipher)(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len);
    // Copies a whole algorithm record and re-aims key_schedule at the copy.
    void (*copyctx)(PROV_CIPHER_CTX *dst, const PROV_CIPHER_CTX *src);
};

// The provider key data of an opaque symmetric key: the raw key bytes.
struct PROV_SKEY {
    unsigned char *data;
    size_t length;
};

extern "C" {

// Set-up for the modules.
void kvrl_cipher_generic_initkey(void *vctx, size_t kbits, size_t blkbits, size_t ivbits, unsigned int mode,
                                 uint64_t flags, const PROV_CIPHER_HW *hw, void *provctx);
void kvrl_cipher_generic_reset_ctx(PROV_CIPHER_CTX *ctx);
int kvrl_cipher_generic_dup_tlsmac(PROV_CIPHER_CTX *dst, const PROV_CIPHER_CTX *src);
int kvrl_cipher_generic_initiv(PROV_CIPHER_CTX *ctx, const unsigned char *iv, size_t ivlen);

// Dispatch entries 2, 3, 19 and 20.
int kvrl_cipher_generic_einit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv,
                              size_t ivlen, const KVRL_PARAM params[]);
int kvrl_cipher_generic_dinit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv,
                              size_t ivlen, const KVRL_PARAM params[]);
int kvrl_cipher_generic_skey_einit(void *vctx, void *skeydata, const unsigned char *iv, size_t ivlen,
                                   const KVRL_PARAM params[]);
int kvrl_cipher_generic_skey_dinit(void *vctx, void *skeydata, const unsigned char *iv, size_t ivlen,
                                   const KVRL_PARAM params[]);

// Parameters, entries 9 to 14.
int kvrl_cipher_generic_get_params(KVRL_PARAM params[], unsigned int md, uint64_t flags, size_t kbits, size_t blkbits,
                                   size_t ivbits);
const KVRL_PARAM *kvrl_cipher_generic_gettable_params(void *provctx);
int kvrl_cipher_generic_get_ctx_params(void *vctx, KVRL_PARAM params[]);
const KVRL_PARAM *kvrl_cipher_generic_gettable_ctx_params(void *vctx, void *provctx);
int kvrl_cipher_generic_set_ctx_params(void *vctx, const KVRL_PARAM params[]);
const KVRL_PARAM *kvrl_cipher_generic_settable_ctx_params(void *vctx, void *provctx);
int kvrl_cipher_var_keylen_set_ctx_params(void *vctx, const KVRL_PARAM params[]);
const KVRL_PARAM *kvrl_cipher_var_keylen_settable_ctx_params(void *vctx, void *provctx);

// The data path, entries 4 to 6.
int kvrl_cipher_generic_block_update(void *vctx, unsigned char *out, size_t *outl, size_t outsize,
                                     const unsigned char *in, size_t inl);
int kvrl_cipher_generic_block_final(void *vctx, unsigned char *out, size_t *outl, size_t outsize);
int kvrl_cipher_generic_stream_update(void *vctx, unsigned char *out, size_t *outl, size_t outsize,
                                      const unsigned char *in, size_t inl);
int kvrl_cipher_generic_stream_final(void *vctx, unsigned char *out, size_t *outl, size_t outsize);
int kvrl_cipher_generic_cipher(void *vctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in,
                               size_t inl);

// CBC with ciphertext stealing: update, final and the context parameters
// ("cts_mode": "CS1", "CS2" or "CS3").
int kvrl_cipher_cbc_cts_update(void *vctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in,
                               size_t inl);
int kvrl_cipher_cbc_cts_final(void *vctx, unsigned char *out, size_t *outl, size_t outsize);
int kvrl_cipher_cbc_cts_get_ctx_params(void *vctx, KVRL_PARAM params[]);
int kvrl_cipher_cbc_cts_set_ctx_params(void *vctx, const KVRL_PARAM params[]);
const KVRL_PARAM *kvrl_cipher_cbc_cts_gettable_ctx_params(void *vctx, void *provctx);
const KVRL_PARAM *kvrl_cipher_cbc_cts_settable_ctx_params(void *vctx, void *provctx);

// The mode routines of the cipher slot (routine tables of block ciphers).
int kvrl_cipher_hw_generic_cbc(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len);
int kvrl_cipher_hw_generic_ecb(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len);
int kvrl_cipher_hw_generic_ofb128(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len);
int kvrl_cipher_hw_generic_cfb128(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len);
int kvrl_cipher_hw_generic_cfb8(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len);
int kvrl_cipher_hw_generic_cfb1(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len);
int kvrl_cipher_hw_generic_ctr(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len);
int kvrl_cipher_hw_chunked_cbc(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len);
int kvrl_cipher_hw_chunked_ofb128(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len);
int kvrl_cipher_hw_chunked_cfb128(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len);
int kvrl_cipher_hw_chunked_cfb8(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len);

}  // extern "C"

// Block helpers shared with the other cipher modules (kvrl_cipher_fillblock
// is in internal/prov_common.h).
namespace kvrl::ciphers {

// Appends the remaining input to the buffer; false (an internal error) when
// it does not fit in the block.
[[nodiscard]] bool trailingdata(unsigned char *buf, size_t *buflen, size_t blocksize, const unsigned char **in,
                                size_t *inlen);
// PKCS#7: fills the buffer from buflen to the block size with the pad count.
void padblock(unsigned char *buf, size_t *buflen, size_t blocksize);
// Removes PKCS#7 padding from one whole decrypted block: the whole block is
// checked without branching on its bytes, and any fault is one "bad
// decrypt".  CT: only the verdict leaks (and, on success, the new count).
[[nodiscard]] bool unpadblock(unsigned char *buf, size_t *buflen, size_t blocksize);
// The TLS CBC record check after decryption: explicit IV skipped by
// version, padding and MAC removed in constant time.  On success *reclen is
// the payload length and *mac an allocation of macsize bytes (the record's
// MAC, or random bytes when the padding was bad, so that the caller's MAC
// check fails the same way).  CT: only the record length and the verdict
// "publicly malformed" leak.
[[nodiscard]] bool tlsunpadblock(KVRL_LIB_CTX *libctx, unsigned int tlsversion, unsigned char *buf, size_t *buflen,
                                 size_t blocksize, unsigned char **mac, int *alloced, size_t macsize, int aead);

// Runs f(out, in, n) over a run in pieces of at most 1 GiB, so that no
// length a primitive is given comes near the top of a 32-bit size; the
// primitives' IV and position flow from one piece to the next.  False as
// soon as a piece fails.
constexpr size_t kPieceLimit = size_t{1} << 30;
template <class F>
[[nodiscard]] bool in_pieces(unsigned char *out, const unsigned char *in, size_t len, F f) {
    while (len > kPieceLimit) {
        if (!f(out, in, kPieceLimit)) {
            return false;
        }
        in += kPieceLimit;
        out += kPieceLimit;
        len -= kPieceLimit;
    }
    return len == 0 || f(out, in, len);
}

// Random bytes for generated IVs.
[[nodiscard]] bool random_bytes(KVRL_LIB_CTX *libctx, unsigned char *buf, size_t len);

// Parameters: each entry decodes the caller's array with
// kvrl::params::decode against its table, whose rows record where each
// known key stands (params::locate; a key twice fails the call with
// "repeated parameter" before anything is applied), and then applies the
// entries in its own fixed order.  The rows carry the data type of their
// key, and the gettable and settable lists are params::describe of the
// tables.  A key that the entry leaves to the generic engine, which reads
// the same array, stands in the table as known(key, type): listed and
// counted for the repeat check, nothing recorded.
template <class T>
constexpr params::Field<T> known(const char *key, uint32_t type) noexcept {
    return {.key = key, .apply = [](const KVRL_PARAM &, T &) { return true; }, .type = type};
}

}  // namespace kvrl::ciphers
