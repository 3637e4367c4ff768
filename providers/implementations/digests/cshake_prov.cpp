// cSHAKE (NIST SP 800-185): SHAKE with a function name N and a
// customization string S.  The context computes nothing itself: on the first
// use after an init it binds an inner envelope context to SHAKE (N and S
// both empty, as SP 800-185 section 3.3 requires) or to the KECCAK-KMAC
// sponge, which it primes with bytepad(encode_string(N) || encode_string(S)).
#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/err.h"
#include "internal/handout.h"
#include "internal/mem.h"
#include "internal/param_decode.h"
#include "internal/prov_common.h"
#include "internal/prov_digests.h"
#include "internal/providers.h"
#include "internal/sha3.h"

#include "digestcommon.h"

#include <cstring>

namespace {

// Implements cSHAKE by driving an inner envelope digest that is chosen late. Init only resets the
// settings and applies the parameters; the first update, final or squeeze calls start, which picks
// the algorithm, passes it the output length and absorbs the encoded name and customization ahead
// of the message. The started flag marks that step as done, so the name and customization must be
// set between init and the first data. A length can still change afterwards, because it is
// forwarded to the inner context.
constexpr size_t kMaxCustomization = 512;
// left_encode of the bit length (at most 1 + 2 bytes here) and the string.
constexpr size_t kEncodedCustomization = kMaxCustomization + 4;

// The SP 800-185 functions a name may select, with their encode_string form.
struct FunctionName {
    const char *name;
    // The second byte is the name's length in bits: "KMAC" has 4 letters, 32 bits, 0x20. The array
    // fits the longest entry, 2 + 12 bytes for "ParallelHash"; a longer name needs a larger array.
    uint8_t encoded[14];
    size_t len;
};

// clang-format off
constexpr FunctionName kFunctionNames[] = {
    {"KMAC", {0x01, 0x20, 'K', 'M', 'A', 'C'}, 6},
    {"TupleHash", {0x01, 0x48, 'T', 'u', 'p', 'l', 'e', 'H', 'a', 's', 'h'}, 11},
    {"ParallelHash", {0x01, 0x60, 'P', 'a', 'r', 'a', 'l', 'l', 'e', 'l', 'H', 'a', 's', 'h'}, 14},
};
// clang-format on

// encode_string of the empty string.
constexpr uint8_t kEmpty[2] = {0x01, 0x00};

// Allocated zeroed, which stands for no algorithm, no name, no customization and not started. Init
// leaves the inner digest and its property query in place for reuse.
struct CshakeCtx {
    KVRL_LIB_CTX *libctx;
    kvrl::digests::Inner in;  // its context made with the record
    // Points into kFunctionNames or is null. The table has static storage, so the context does not
    // own it and a duplicate may share the pointer.
    const uint8_t *fname;
    // Holds the encode_string form, length prefix included, ready to be absorbed; custom_len
    // counts those encoded bytes and not the caller's characters.
    uint8_t custom[kEncodedCustomization];
    size_t fname_len;
    size_t custom_len;
    size_t strength;
    // The length the next start will pass on, in bytes; init puts it back to the default.
    size_t out_len;
    bool started;
};

// Twice the strength in bits: 32 bytes for 128 and 64 bytes for 256, the same figures
// Row::get_params reports as Strength / 4.
size_t default_length(const CshakeCtx &c) { return c.strength == 128 ? 32 : 64; }
// The sponge's rate in bytes: (1600 - 256) / 8 = 168 for strength 128 and (1600 - 512) / 8 = 136
// for 256.
size_t rate_of(const CshakeCtx &c) { return (KVRL_KECCAK1600_WIDTH - 2 * c.strength) / 8; }

void clear_customization(CshakeCtx &c) {
    if (c.custom_len != 0) {
        KOVREL_mem_wipe(c.custom, sizeof c.custom);
        c.custom_len = 0;
    }
}

// Binds the inner context for the settings in force and primes it.
[[nodiscard]] bool start(CshakeCtx &c) {
    // Either string alone is enough to leave plain SHAKE; the one that is empty is then absorbed
    // as kEmpty.
    const bool named = c.fname_len != 0 || c.custom_len != 0;
    const char *name = named ? (c.strength == 128 ? "CSHAKE-KECCAK-128" : "CSHAKE-KECCAK-256")
                             : (c.strength == 128 ? "SHAKE128" : "SHAKE256");
    // A digest kept from an earlier computation is reused if it is still the right algorithm.
    // Otherwise it is released and fetched again; a failed fetch leaves md null, so the next
    // attempt fetches anew.
    if (c.in.md == nullptr || EVP_MD_is_a(c.in.md, name) == 0) {
        EVP_MD_free(c.in.md);
        c.in.md = EVP_MD_fetch(c.libctx, name, c.in.propq);
        if (c.in.md == nullptr) {
            return false;
        }
    }
    size_t len = c.out_len;
    const KVRL_PARAM params[] = {KVRL_PARAM_make_size_t("xoflen", &len), KVRL_PARAM_make_end()};
    // The length goes in with each init, so the inner context cannot keep the one from an earlier
    // computation.
    if (EVP_DigestInit_ex2(c.in.ctx, c.in.md, params) != 1) {
        return false;
    }
    if (named) {
        const size_t w = rate_of(c);
        // This is left_encode(w), the start of bytepad. One value byte is enough because both
        // rates, 168 and 136, are below 256.
        const uint8_t head[2] = {0x01, static_cast<uint8_t>(w)};
        const uint8_t *n = c.fname_len != 0 ? c.fname : kEmpty;
        const size_t nn = c.fname_len != 0 ? c.fname_len : sizeof kEmpty;
        const uint8_t *s = c.custom_len != 0 ? c.custom : kEmpty;
        const size_t ns = c.custom_len != 0 ? c.custom_len : sizeof kEmpty;
        const uint8_t zeros[KVRL_KECCAK_MAX_RATE] = {};
        // Fills the prefix up to a whole number of blocks. For "KMAC" without customization at
        // strength 128 the prefix is 2 + 6 + 2 = 10 bytes, so z = 158. The outer % w turns a full
        // block of padding into 0 when the prefix already ends on a boundary.
        const size_t z = (w - (sizeof head + nn + ns) % w) % w;
        if (EVP_DigestUpdate(c.in.ctx, head, sizeof head) != 1 || EVP_DigestUpdate(c.in.ctx, n, nn) != 1 ||
            EVP_DigestUpdate(c.in.ctx, s, ns) != 1 || (z != 0 && EVP_DigestUpdate(c.in.ctx, zeros, z) != 1)) {
            return false;
        }
    }
    // Set only after the whole prefix is absorbed. If a step above fails, the next use runs start
    // again from the inner init and never continues from half a prefix.
    c.started = true;
    return true;
}

bool is_utf8(const KVRL_PARAM &p) { return p.data_type == KVRL_PARAM_UTF8_TEXT; }

// The settings' refusals are the set-parameters call's own.
void raise_set(int reason) {
    kvrl_err_raise(ERR_LIB_PROV, reason, __FILE__, __LINE__, "cshake_set_ctx_params", nullptr);
}

[[nodiscard]] bool set_length(CshakeCtx &c, const KVRL_PARAM &p) {
    size_t v = 0;
    if (KVRL_PARAM_get_size_t(&p, &v) == 0) {
        raise_set(PROV_R_FAILED_TO_GET_PARAMETER);
        return false;
    }
    c.out_len = v;
    // Once an inner digest is bound, the length is passed on at once so that it also applies to a
    // running computation. Before that, keeping it in out_len is enough, since start reads it
    // there.
    if (c.in.md != nullptr) {
        const KVRL_PARAM params[] = {KVRL_PARAM_make_size_t("xoflen", &v), KVRL_PARAM_make_end()};
        if (EVP_MD_CTX_set_params(c.in.ctx, params) != 1) {
            raise_set(PROV_R_FAILED_TO_GET_PARAMETER);
            return false;
        }
    }
    return true;
}

[[nodiscard]] bool set_function_name(CshakeCtx &c, const KVRL_PARAM &p) {
    const char *s = nullptr;
    if (!is_utf8(p) || KVRL_PARAM_get_utf8_string_ptr(&p, &s) == 0) {
        return false;
    }
    // The old name is dropped before the lookup, so a refused name leaves the context with none.
    // An empty string is a valid way to clear it.
    c.fname = nullptr;
    c.fname_len = 0;
    if (s == nullptr || *s == '\0') {
        return true;
    }
    for (const FunctionName &f : kFunctionNames) {
        if (f.name[0] != s[0]) {
            continue;
        }
        // The table's names all begin with different letters, so once the first letter matches no
        // other entry can fit and the search ends. Adding a name that shares an initial would need
        // a continue here.
        if (KOVREL_str_compare_nocase(f.name, s) != 0) {
            break;
        }
        c.fname = f.encoded;
        c.fname_len = f.len;
        return true;
    }
    raise_set(PROV_R_INVALID_FUNCTION_NAME);
    return false;
}

[[nodiscard]] bool set_customization(CshakeCtx &c, const KVRL_PARAM &p) {
    const char *s = nullptr;
    if (!is_utf8(p) || KVRL_PARAM_get_utf8_string_ptr(&p, &s) == 0) {
        return false;
    }
    // Clearing comes first, so a string that is too long or fails to encode leaves an empty
    // customization and not the previous one.
    clear_customization(c);
    if (s == nullptr || *s == '\0') {
        return true;
    }
    const size_t n = std::strlen(s);
    if (n > kMaxCustomization) {
        return false;
    }
    size_t written = 0;
    if (kvrl_sp800_185_encode_string(c.custom, sizeof c.custom, &written, reinterpret_cast<const uint8_t *>(s), n) !=
        1) {
        return false;
    }
    c.custom_len = written;
    return true;
}

// The entries found under each key; applied in a fixed order after the
// whole array has been checked for repeats.
struct Found {
    const KVRL_PARAM *length = nullptr;
    const KVRL_PARAM *fname = nullptr;
    const KVRL_PARAM *custom = nullptr;
    const KVRL_PARAM *props = nullptr;
};

// "xoflen" and "size" are two keys for one setting and fill the same slot, so at most one length
// is applied.
constexpr kvrl::params::Field<Found> kSetFields[] = {
    kvrl::digests::located<&Found::length>("xoflen", KVRL_PARAM_UNSIGNED_INTEGER, 4, "length"),
    kvrl::digests::located<&Found::length>("size", KVRL_PARAM_UNSIGNED_INTEGER, 4, "length"),
    kvrl::params::locate<&Found::fname>("function-name", KVRL_PARAM_UTF8_TEXT),
    kvrl::params::locate<&Found::custom>("customization", KVRL_PARAM_UTF8_TEXT),
    kvrl::params::locate<&Found::props>("properties", KVRL_PARAM_UTF8_TEXT),
};

int cshake_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    if (vctx == nullptr) {
        return 0;
    }
    CshakeCtx &c = *static_cast<CshakeCtx *>(vctx);
    Found f;
    if (!kvrl::params::decode(params, kSetFields, f, "cshake_set_ctx_params_decoder")) {
        return 0;
    }
    // Stops at the first setting that fails; those applied before it stay applied.
    const bool ok = (f.length == nullptr || set_length(c, *f.length)) &&
                    (f.fname == nullptr || set_function_name(c, *f.fname)) &&
                    (f.custom == nullptr || set_customization(c, *f.custom)) &&
                    (f.props == nullptr || kvrl::digests::set_propq(c.in, *f.props));
    return ok ? 1 : 0;
}

// The length in force: the inner context's once it runs, else the one the
// next start will use (an inner context still held from an earlier
// computation carries that computation's length, which no longer applies).
size_t length_in_force(CshakeCtx &c) {
    if (c.started) {
        const int n = EVP_MD_CTX_get_size_ex(c.in.ctx);
        if (n >= 0) {
            return static_cast<size_t>(n);
        }
    }
    return c.out_len;
}

// Both keys answer the length in force, "size" first.
int cshake_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    if (vctx == nullptr) {
        return 0;
    }
    kvrl::digests::LengthAnswers w;
    if (!kvrl::params::decode(params, kvrl::digests::kLengthAnswers, w, "cshake_get_ctx_params_decoder")) {
        return 0;
    }
    const size_t len = length_in_force(*static_cast<CshakeCtx *>(vctx));
    if (!kvrl::digests::answer_length(w.size, w.xoflen, len)) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_FAILED_TO_GET_PARAMETER);
        return 0;
    }
    return 1;
}

constexpr auto kSettable = kvrl::params::describe(kSetFields);
constexpr auto kGettable = kvrl::params::describe(kvrl::digests::kLengthAnswers);

const KVRL_PARAM *settable(void *, void *) { return kSettable.data(); }
const KVRL_PARAM *gettable(void *, void *) { return kGettable.data(); }

using Lifetime = kvrl::digests::WithInner<CshakeCtx>;

int init(void *vctx, const KVRL_PARAM params[]) {
    if (!kvrl_prov_is_running()) {
        return 0;
    }
    CshakeCtx &c = *static_cast<CshakeCtx *>(vctx);
    // Everything that shapes the output returns to its default before the parameters are applied,
    // so a name, customization or length from the previous computation does not carry over.
    // Clearing started makes the next use prime the sponge again.
    c.fname = nullptr;
    c.fname_len = 0;
    c.started = false;
    c.out_len = default_length(c);
    clear_customization(c);
    return cshake_set_ctx_params(vctx, params);
}

int update(void *vctx, const unsigned char *in, size_t inl) {
    CshakeCtx &c = *static_cast<CshakeCtx *>(vctx);
    // An empty update also triggers start, which fixes the name and customization for this
    // computation.
    if (!c.started && !start(c)) {
        return 0;
    }
    return EVP_DigestUpdate(c.in.ctx, in, inl);
}

// A capacity of 0 finishes nothing.  Otherwise the length in force once
// started must fit the capacity: a length set after the caller sized its
// buffer would otherwise be written past its end.
int final(void *vctx, unsigned char *out, size_t *outl, size_t outsz) {
    if (!kvrl_prov_is_running()) {
        return 0;
    }
    CshakeCtx &c = *static_cast<CshakeCtx *>(vctx);
    if (outsz == 0) {
        return 1;
    }
    // Starting here lets a message with no update calls still get its prefix, and makes the length
    // check below ask the inner context.
    if (!c.started && !start(c)) {
        return 0;
    }
    if (outsz < length_in_force(c)) {
        return 0;
    }
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(c.in.ctx, out, &len) != 1) {
        return 0;
    }
    *outl = len;
    return 1;
}

// Takes its length from the caller and does not consult out_len. The inner context stays started,
// so a later call goes on with the same computation instead of priming it again.
int squeeze(void *vctx, unsigned char *out, size_t *outl, size_t outlen) {
    if (!kvrl_prov_is_running()) {
        return 0;
    }
    if (outlen == 0) {
        return 1;
    }
    CshakeCtx &c = *static_cast<CshakeCtx *>(vctx);
    if ((!c.started && !start(c)) || EVP_DigestSqueeze(c.in.ctx, out, outlen) != 1) {
        return 0;
    }
    if (outl != nullptr) {
        *outl = outlen;
    }
    return 1;
}

template <size_t Strength>
struct Row {
    static void *newctx(void *provctx) {
        if (!kvrl_prov_is_running()) {
            return nullptr;
        }
        auto *c = static_cast<CshakeCtx *>(KVRL_ZALLOC(sizeof(CshakeCtx)));
        if (c == nullptr) {
            return nullptr;
        }
        // The inner context is made once here and lives as long as the record, so start needs only
        // to re-initialise it.
        c->in.ctx = EVP_MD_CTX_new();
        if (c->in.ctx == nullptr) {
            KVRL_FREE(c);
            return nullptr;
        }
        c->strength = Strength;
        c->out_len = default_length(*c);
        c->libctx = kvrl_prov_ctx_get0_libctx(static_cast<const PROV_CTX *>(provctx));
        return c;
    }
    static int get_params(KVRL_PARAM params[]) {
        return kvrl_digest_default_get_params(params, (KVRL_KECCAK1600_WIDTH - 2 * Strength) / 8, Strength / 4,
                                              KVRL_PROV_DIGEST_FLAG_XOF | KVRL_PROV_DIGEST_FLAG_ALGID_ABSENT);
    }
};

}  // namespace

// R supplies only newctx and get_params; the other entries are shared by both strengths and read
// the strength from the context.
#define KVRL_CSHAKE_TABLE(name, R)                                                                                    \
    KVRL_DISPATCH_TABLE(name, (KVRL_FUNC_DIGEST_NEWCTX, &R::newctx), (KVRL_FUNC_DIGEST_INIT, &init),                  \
                        (KVRL_FUNC_DIGEST_UPDATE, &update), (KVRL_FUNC_DIGEST_FINAL, &final),                         \
                        (KVRL_FUNC_DIGEST_FREECTX, &Lifetime::freectx), (KVRL_FUNC_DIGEST_DUPCTX, &Lifetime::dupctx), \
                        (KVRL_FUNC_DIGEST_GET_PARAMS, &R::get_params),                                                \
                        (KVRL_FUNC_DIGEST_SET_CTX_PARAMS, &cshake_set_ctx_params),                                    \
                        (KVRL_FUNC_DIGEST_GET_CTX_PARAMS, &cshake_get_ctx_params),                                    \
                        (KVRL_FUNC_DIGEST_GETTABLE_PARAMS, &kvrl_digest_default_gettable_params),                     \
                        (KVRL_FUNC_DIGEST_SETTABLE_CTX_PARAMS, &settable),                                            \
                        (KVRL_FUNC_DIGEST_GETTABLE_CTX_PARAMS, &gettable), (KVRL_FUNC_DIGEST_SQUEEZE, &squeeze))

KVRL_CSHAKE_TABLE(kvrl_cshake_128_functions, Row<128>);
KVRL_CSHAKE_TABLE(kvrl_cshake_256_functions, Row<256>);
