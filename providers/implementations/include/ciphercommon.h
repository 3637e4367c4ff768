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

#include "prov_skey.h"

#include <kovrel/core.h>
#include <kovrel/modes.h>
#include <kovrel/params.h>

#include "internal/err.h"
#include "internal/handout.h"
#include "internal/param_decode.h"
#include "internal/prov_common.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <tuple>
#include <type_traits>
#include <utility>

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

namespace kvrl::ciphers {

// A bulk ECB routine: len bytes of whole blocks in the given direction.
using ecb128_f = void (*)(const unsigned char *in, unsigned char *out, size_t len, const void *key, int enc);

// The bulk routine of an algorithm for its context's mode, one member
// for each mode that has one: CBC, CTR with a 32-bit counter, ECB.  The
// key set-up writes the member of the context's mode (or none); all
// members null: the mode runs over block_fn.
union StreamFn {
    cbc128_f cbc;
    ctr128_f ctr;
    ecb128_f ecb;
};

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
    kvrl::ciphers::StreamFn stream_fn;                      // the algorithm's bulk routine for the mode, or none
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
extern "C" {

// Appends the remaining input to the buffer; 0 (an internal error) when
// it does not fit in the block.
[[nodiscard]] int kvrl_cipher_trailingdata(unsigned char *buf, size_t *buflen, size_t blocksize,
                                           const unsigned char **in, size_t *inlen);
// PKCS#7: fills the buffer from buflen to the block size with the pad count.
void kvrl_cipher_padblock(unsigned char *buf, size_t *buflen, size_t blocksize);
// Removes PKCS#7 padding from one whole decrypted block: the whole block is
// checked without branching on its bytes, and any fault is one "bad
// decrypt".  CT: only the verdict leaks (and, on success, the new count).
[[nodiscard]] int kvrl_cipher_unpadblock(unsigned char *buf, size_t *buflen, size_t blocksize);
// The TLS CBC record check after decryption: explicit IV skipped by
// version, padding and MAC removed in constant time.  On success *buflen is
// the payload length and *mac an allocation of macsize bytes (the record's
// MAC, or random bytes when the padding was bad, so that the caller's MAC
// check fails the same way).  CT: only the record length and the verdict
// "publicly malformed" leak.
[[nodiscard]] int kvrl_cipher_tlsunpadblock(KVRL_LIB_CTX *libctx, unsigned int tlsversion, unsigned char *buf,
                                            size_t *buflen, size_t blocksize, unsigned char **mac, int *alloced,
                                            size_t macsize, int aead);

}  // extern "C"

namespace kvrl::ciphers {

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

// Hands the entries an entry point found in the caller's array (null: not
// given) to another reader, the generic engine's, as an array of their
// own: that reader then sees only the keys the entry point takes, and
// keys it does not take stay unanswered and unapplied.  What a getter
// wrote back into the entries (the sizes) is copied to the caller's.
template <class P, size_t N, class F>
int forward_found(P *const (&found)[N], F reader) {
    KVRL_PARAM own[N + 1];
    size_t n = 0;
    for (P *p : found) {
        if (p != nullptr) {
            own[n++] = *p;
        }
    }
    own[n] = {nullptr, 0, nullptr, 0, 0};
    const int r = reader(own);
    if constexpr (!std::is_const_v<P>) {
        n = 0;
        for (P *p : found) {
            if (p != nullptr) {
                p->return_size = own[n++].return_size;
            }
        }
    }
    return r;
}

}  // namespace kvrl::ciphers

// Dispatch tables.  Every cipher's table is made by one builder,
// KVRL_CIPHER_TABLE, from an Entries record: one member per entry a cipher
// table can hold, in the order of their identifiers; a null member is left
// out of the table.  The records of the families are built by constexpr
// functions (cipher_generic.h: the generic engine's standard record and its
// variants; the GCM and CCM engines' entries in their headers), so that a
// table that differs from its family in two entries says so in two lines.
namespace kvrl::ciphers {

using InitFn = int (*)(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
                       const KVRL_PARAM params[]);
using UpdateFn = int (*)(void *vctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in,
                         size_t inl);
using FinalFn = int (*)(void *vctx, unsigned char *out, size_t *outl, size_t outsize);
using CtxListFn = const KVRL_PARAM *(*)(void *vctx, void *provctx);
using SkeyInitFn = int (*)(void *vctx, void *skeydata, const unsigned char *iv, size_t ivlen,
                           const KVRL_PARAM params[]);

// One member of a record: its function, and whether the record holds it
// (kept beside the pointer, since a compiler need not fold the comparison
// of an inline function's address with null at compile time).  Made from a
// function, or from nullptr for none.
template <class F>
struct Entry {
    F fn = nullptr;
    bool held = false;
    constexpr Entry() noexcept = default;
    constexpr Entry(F f) noexcept : fn(f), held(true) {}  // implicit: a record names its functions
    constexpr Entry(std::nullptr_t) noexcept {}
};

struct Entries {
    Entry<void *(*)(void *provctx)> newctx = {};
    Entry<InitFn> einit = {};
    Entry<InitFn> dinit = {};
    Entry<UpdateFn> update = {};
    Entry<FinalFn> final = {};
    Entry<UpdateFn> cipher = {};
    Entry<void (*)(void *vctx)> freectx = {};
    Entry<void *(*)(void *vctx)> dupctx = {};
    Entry<int (*)(KVRL_PARAM params[])> get_params = {};
    Entry<int (*)(void *vctx, KVRL_PARAM params[])> get_ctx_params = {};
    Entry<int (*)(void *vctx, const KVRL_PARAM params[])> set_ctx_params = {};
    Entry<const KVRL_PARAM *(*)(void *provctx)> gettable_params = {};
    Entry<CtxListFn> gettable_ctx_params = {};
    Entry<CtxListFn> settable_ctx_params = {};
    Entry<SkeyInitFn> skey_einit = {};
    Entry<SkeyInitFn> skey_dinit = {};
};

// The entries of a module or engine whose initialisers and parameter
// functions follow one naming scheme: <prefix>_einit, _dinit,
// _get_ctx_params, _set_ctx_params, _gettable_ctx_params and
// _settable_ctx_params, with its update, final and one-shot entries.
#define KVRL_CIPHER_ENTRIES(prefix, update_fn, final_fn, cipher_fn)                                                    \
    ::kvrl::ciphers::Entries {                                                                                         \
        .einit = prefix##_einit, .dinit = prefix##_dinit, .update = update_fn, .final = final_fn, .cipher = cipher_fn, \
        .get_ctx_params = prefix##_get_ctx_params, .set_ctx_params = prefix##_set_ctx_params,                          \
        .gettable_ctx_params = prefix##_gettable_ctx_params, .settable_ctx_params = prefix##_settable_ctx_params       \
    }

namespace detail {

// The identifiers of the members of Entries, in member order.
inline constexpr int kEntryIds[] = {
    KVRL_FUNC_CIPHER_NEWCTX,
    KVRL_FUNC_CIPHER_ENCRYPT_INIT,
    KVRL_FUNC_CIPHER_DECRYPT_INIT,
    KVRL_FUNC_CIPHER_UPDATE,
    KVRL_FUNC_CIPHER_FINAL,
    KVRL_FUNC_CIPHER_CIPHER,
    KVRL_FUNC_CIPHER_FREECTX,
    KVRL_FUNC_CIPHER_DUPCTX,
    KVRL_FUNC_CIPHER_GET_PARAMS,
    KVRL_FUNC_CIPHER_GET_CTX_PARAMS,
    KVRL_FUNC_CIPHER_SET_CTX_PARAMS,
    KVRL_FUNC_CIPHER_GETTABLE_PARAMS,
    KVRL_FUNC_CIPHER_GETTABLE_CTX_PARAMS,
    KVRL_FUNC_CIPHER_SETTABLE_CTX_PARAMS,
    KVRL_FUNC_CIPHER_ENCRYPT_SKEY_INIT,
    KVRL_FUNC_CIPHER_DECRYPT_SKEY_INIT,
};
inline constexpr size_t kEntrySlots = std::size(kEntryIds);

// The members of a record, in member order.
constexpr auto members(const Entries &e) noexcept {
    return std::tuple{e.newctx,
                      e.einit,
                      e.dinit,
                      e.update,
                      e.final,
                      e.cipher,
                      e.freectx,
                      e.dupctx,
                      e.get_params,
                      e.get_ctx_params,
                      e.set_ctx_params,
                      e.gettable_params,
                      e.gettable_ctx_params,
                      e.settable_ctx_params,
                      e.skey_einit,
                      e.skey_dinit};
}
static_assert(std::tuple_size_v<decltype(members(Entries{}))> == kEntrySlots);

// Member S of E.
template <const Entries &E, size_t S>
constexpr auto member() noexcept {
    return std::get<S>(members(E));
}

// The member behind row `row` of the table of e, or kEntrySlots past its
// end.
constexpr size_t slot_of(const Entries &e, size_t row) noexcept {
    const auto held = std::apply([](const auto &...m) { return std::array<bool, kEntrySlots>{m.held...}; }, members(e));
    for (size_t s = 0; s < kEntrySlots; ++s) {
        if (held[s]) {
            if (row == 0) {
                return s;
            }
            --row;
        }
    }
    return kEntrySlots;
}
template <const Entries &E, size_t Row>
inline constexpr size_t kSlot = slot_of(E, Row);

template <const Entries &E, size_t Row>
constexpr auto row_function() noexcept {
    if constexpr (kSlot<E, Row> < kEntrySlots) {
        return member<E, kSlot<E, Row>>().fn;
    } else {
        return static_cast<void (*)(void)>(nullptr);
    }
}

// Row Row of E's table: its identifier (0 past the end) and its function,
// as constants that the table's initialiser reads.
template <const Entries &E, size_t Row>
inline constexpr int kRowId = kSlot<E, Row> < kEntrySlots ? kEntryIds[kSlot<E, Row>] : 0;
template <const Entries &E, size_t Row>
inline constexpr auto kRowFunction = row_function<E, Row>();

}  // namespace detail
}  // namespace kvrl::ciphers

// The dispatch table of E, a constexpr Entries of static storage: the
// entries E holds in identifier order, then end entries (every table has
// one row per member of Entries and one more; a reader stops at the first
// end entry).  The casts stand in the initialiser itself, so that the table
// is a constant of the read-only data, with no code that runs at start-up.
#define KVRL_CIPHER_ROW(E, r)                                                             \
    {                                                                                     \
        ::kvrl::ciphers::detail::kRowId<E, r>,                                            \
            reinterpret_cast<void (*)(void)>(::kvrl::ciphers::detail::kRowFunction<E, r>) \
    }
#define KVRL_CIPHER_TABLE(E)                                                                                  \
    {                                                                                                         \
        KVRL_CIPHER_ROW(E, 0), KVRL_CIPHER_ROW(E, 1), KVRL_CIPHER_ROW(E, 2), KVRL_CIPHER_ROW(E, 3),           \
            KVRL_CIPHER_ROW(E, 4), KVRL_CIPHER_ROW(E, 5), KVRL_CIPHER_ROW(E, 6), KVRL_CIPHER_ROW(E, 7),       \
            KVRL_CIPHER_ROW(E, 8), KVRL_CIPHER_ROW(E, 9), KVRL_CIPHER_ROW(E, 10), KVRL_CIPHER_ROW(E, 11),     \
            KVRL_CIPHER_ROW(E, 12), KVRL_CIPHER_ROW(E, 13), KVRL_CIPHER_ROW(E, 14), KVRL_CIPHER_ROW(E, 15), { \
            0, nullptr                                                                                        \
        }                                                                                                     \
    }
static_assert(kvrl::ciphers::detail::kEntrySlots == 16, "KVRL_CIPHER_TABLE writes one row per member of Entries");

namespace kvrl::ciphers::detail {

// The rows E holds.
constexpr size_t held_rows(const Entries &e) noexcept {
    size_t n = 0;
    while (slot_of(e, n) < kEntrySlots) {
        ++n;
    }
    return n;
}

// The entries of the functions of E's table, for its handed-out rows
// (internal/handout.h).
template <const Entries &E, size_t... R>
constexpr auto row_entries(std::index_sequence<R...>) noexcept {
    return std::array<handout::RowEntries, sizeof...(R)>{handout::row_entries<kRowFunction<E, R>>()...};
}
template <const Entries &E>
constexpr auto row_entries() noexcept {
    return row_entries<E>(std::make_index_sequence<held_rows(E)>{});
}

}  // namespace kvrl::ciphers::detail

// A cipher's dispatch table of E (KVRL_CIPHER_TABLE) and the record of its
// handed-out rows.
#define KVRL_CIPHER_DISPATCH_TABLE(name, ...)                    \
    const KVRL_DISPATCH name[] = KVRL_CIPHER_TABLE(__VA_ARGS__); \
    KVRL_DISPATCH_HANDOUT(name, ::kvrl::ciphers::detail::row_entries<__VA_ARGS__>())
