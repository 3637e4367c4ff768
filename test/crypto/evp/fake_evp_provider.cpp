// The fake provider of the envelope layer's tests.
#include "test/crypto/evp/fake_evp_provider.h"

#include <kovrel/params.h>

#include "test/support/test_provider.h"

#include <cstring>
#include <string>

namespace kvrl_fake_evp {

namespace {

// Implements small, deterministic digests, MACs, KDFs and random generators as functions of
// provider dispatch tables, so that a test can predict the bytes they give. Each kind keeps its
// instance in a plain struct, made by its newctx function, handed to the other functions as a void
// pointer and destroyed by its freectx. Algorithm tables give the dispatch tables names and
// properties, and two provider objects publish them, one for each init function at the end. All
// instances count into one shared Counters, which tests can read for live states and use to make
// duplication fail.
Counters g_counters;

using kvrl_test::fn;

// Writes a size or int entry of an array when it is there.
bool put_size(KVRL_PARAM params[], const char *key, size_t v) {
    // A key that was not asked for counts as success, so a caller may request any subset of the
    // entries.
    KVRL_PARAM *p = KVRL_PARAM_find(params, key);
    return p == nullptr || KVRL_PARAM_set_size_t(p, v);
}

// Digests: the FNV state, and the XOF's length and squeeze position.
struct DigestState {
    // Zero after digest_newctx; digest_init gives it the FNV start value, so init has to come
    // before update.
    uint64_t h;
    // Output length for xof_final, 0 until "xoflen" is set.
    size_t xoflen;
    // Bytes of the stream already given out; the next squeeze goes on from this offset.
    size_t squeezed;
};

void *digest_newctx(void *) {
    ++g_counters.digest_newctx;
    ++g_counters.digest_states;
    return new DigestState{};
}
void digest_freectx(void *s) {
    --g_counters.digest_states;
    delete static_cast<DigestState *>(s);
}
void *digest_dupctx(void *s) {
    // Counted before the failure switch is looked at, so a refused duplication shows here while
    // digest_states stays as it was.
    ++g_counters.digest_dupctx;
    if (g_counters.fail_dup) {
        return nullptr;
    }
    ++g_counters.digest_states;
    return new DigestState(*static_cast<DigestState *>(s));
}
void digest_copyctx(void *dst, void *src) { *static_cast<DigestState *>(dst) = *static_cast<DigestState *>(src); }
// Resets the whole state, not only the hash: an "xoflen" set before init is lost and has to be set
// again after it.
int digest_init(void *s, const KVRL_PARAM[]) {
    *static_cast<DigestState *>(s) = DigestState{0xcbf29ce484222325ull, 0, 0};
    return 1;
}
int digest_update(void *s, const unsigned char *in, size_t n) {
    auto *d = static_cast<DigestState *>(s);
    d->h = fnv(in, n, d->h);
    return 1;
}
// Writes nothing if there is no room for 8 bytes. The state is only read, so a second final gives
// the same bytes.
int fnv_final(void *s, unsigned char *out, size_t *outl, size_t outsz) {
    if (outsz < 8) {
        return 0;
    }
    const uint64_t h = static_cast<DigestState *>(s)->h;
    // Most significant byte first: the shift runs from 56 down to 0, so 0x0102030405060708 comes
    // out as 01, 02 and so on to 08.
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<unsigned char>(h >> (56 - 8 * i));
    }
    *outl = 8;
    return 1;
}
int fnv_get_params(KVRL_PARAM params[]) { return put_size(params, "blocksize", 16) && put_size(params, "size", 8); }

// Byte i of the XOF's output stream.
unsigned char xof_byte(uint64_t h, size_t i) {
    // Eight bytes come from one mixed word, and the number of the word enters the mix, so byte i
    // needs no earlier byte. For i = 9 the word is 9 / 8 + 1 = 2. The products wrap modulo 2^64,
    // as unsigned arithmetic does.
    uint64_t z = h + 0x9e3779b97f4a7c15ull * (i / 8 + 1);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    // Lowest byte of the word first: i = 9 leaves 9 % 8 = 1, a shift by 8.
    return static_cast<unsigned char>(z >> (8 * (i % 8)));
}
// Moves the offset on by n, so squeezes of 3 and 5 bytes join up to the same 8 bytes as one
// squeeze of 8. The xoflen plays no part here.
int xof_squeeze(void *s, unsigned char *out, size_t *outl, size_t n) {
    auto *d = static_cast<DigestState *>(s);
    for (size_t i = 0; i < n; ++i) {
        out[i] = xof_byte(d->h, d->squeezed + i);
    }
    d->squeezed += n;
    *outl = n;
    return 1;
}
// Fails unless a length was set and the buffer can hold it: with xoflen 32, an outsz of 31 is
// refused and one of 64 receives exactly 32 bytes. It squeezes from the current offset and moves
// it.
int xof_final(void *s, unsigned char *out, size_t *outl, size_t outsz) {
    auto *d = static_cast<DigestState *>(s);
    if (d->xoflen == 0 || outsz < d->xoflen) {
        return 0;
    }
    return xof_squeeze(s, out, outl, d->xoflen);
}
// The size is 0 because the method has no fixed output length; xof_get_ctx_params reports the
// length of an instance.
int xof_get_params(KVRL_PARAM params[]) {
    KVRL_PARAM *x = KVRL_PARAM_find(params, "xof");
    return put_size(params, "blocksize", 16) && put_size(params, "size", 0) &&
           (x == nullptr || KVRL_PARAM_set_int(x, 1));
}
int xof_set_ctx_params(void *s, const KVRL_PARAM params[]) {
    const KVRL_PARAM *p = KVRL_PARAM_find_const(params, "xoflen");
    return p == nullptr || KVRL_PARAM_get_size_t(p, &static_cast<DigestState *>(s)->xoflen);
}
int xof_get_ctx_params(void *s, KVRL_PARAM params[]) {
    KVRL_PARAM *micalg = KVRL_PARAM_find(params, "micalg");
    if (micalg != nullptr) {
        // Recorded before the string is written, so the buffer size is known even when the write
        // fails.
        g_counters.micalg_size = micalg->data_size;
        if (!KVRL_PARAM_set_utf8_string(micalg, "fake-xof")) {
            return 0;
        }
    }
    return put_size(params, "size", static_cast<DigestState *>(s)->xoflen);
}
// The state as 8 bytes of FNV value, big-endian.
int xof_serialize(void *s, unsigned char *out, size_t *outlen) {
    // A null out asks only for the length. Otherwise outlen comes in as the capacity and goes back
    // as the 8 bytes written.
    if (out != nullptr) {
        if (*outlen < 8) {
            return 0;
        }
        size_t n = 0;
        fnv_final(s, out, &n, 8);
    }
    *outlen = 8;
    return 1;
}
// Replaces the hash alone. The output length and squeeze offset are not in the 8 bytes, so s keeps
// its own values of those.
int xof_deserialize(void *s, const unsigned char *in, size_t inlen) {
    if (inlen != 8) {
        return 0;
    }
    uint64_t h = 0;
    for (size_t i = 0; i < 8; ++i) {
        // Undoes the big-endian order: each new byte pushes the earlier ones up by 8 bits, so the
        // first ends in the top byte.
        h = h << 8 | in[i];
    }
    static_cast<DigestState *>(s)->h = h;
    return 1;
}
constexpr KVRL_PARAM kXofSettable[] = {{"xoflen", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 4, KVRL_PARAM_UNSET},
                                       {nullptr, 0, nullptr, 0, 0}};
const KVRL_PARAM *xof_settable_ctx_params(void *, void *) { return kXofSettable; }
// The "micalg" entry is answered by xof_get_ctx_params without being listed here.
constexpr KVRL_PARAM kSizeOnly[] = {{"size", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 4, KVRL_PARAM_UNSET},
                                    {nullptr, 0, nullptr, 0, 0}};
const KVRL_PARAM *xof_gettable_ctx_params(void *, void *) { return kSizeOnly; }

const KVRL_DISPATCH kFnv[] = {
    fn(KVRL_FUNC_DIGEST_NEWCTX, digest_newctx),
    fn(KVRL_FUNC_DIGEST_INIT, digest_init),
    fn(KVRL_FUNC_DIGEST_UPDATE, digest_update),
    fn(KVRL_FUNC_DIGEST_FINAL, fnv_final),
    fn(KVRL_FUNC_DIGEST_FREECTX, digest_freectx),
    fn(KVRL_FUNC_DIGEST_DUPCTX, digest_dupctx),
    fn(KVRL_FUNC_DIGEST_COPYCTX, digest_copyctx),
    fn(KVRL_FUNC_DIGEST_GET_PARAMS, fnv_get_params),
    {0, nullptr},
};
// Shares the state functions with kFnv. It has no copyctx entry, so dupctx is the only copying
// function it offers.
const KVRL_DISPATCH kXof[] = {
    fn(KVRL_FUNC_DIGEST_NEWCTX, digest_newctx),
    fn(KVRL_FUNC_DIGEST_INIT, digest_init),
    fn(KVRL_FUNC_DIGEST_UPDATE, digest_update),
    fn(KVRL_FUNC_DIGEST_FINAL, xof_final),
    fn(KVRL_FUNC_DIGEST_SQUEEZE, xof_squeeze),
    fn(KVRL_FUNC_DIGEST_FREECTX, digest_freectx),
    fn(KVRL_FUNC_DIGEST_DUPCTX, digest_dupctx),
    fn(KVRL_FUNC_DIGEST_GET_PARAMS, xof_get_params),
    fn(KVRL_FUNC_DIGEST_SET_CTX_PARAMS, xof_set_ctx_params),
    fn(KVRL_FUNC_DIGEST_GET_CTX_PARAMS, xof_get_ctx_params),
    fn(KVRL_FUNC_DIGEST_GETTABLE_CTX_PARAMS, xof_gettable_ctx_params),
    fn(KVRL_FUNC_DIGEST_SETTABLE_CTX_PARAMS, xof_settable_ctx_params),
    fn(KVRL_FUNC_DIGEST_SERIALIZE, xof_serialize),
    fn(KVRL_FUNC_DIGEST_DESERIALIZE, xof_deserialize),
    {0, nullptr},
};

// MACs: keyed FNV.
struct MacState {
    // Running value, set back to keyed by each successful init.
    uint64_t h;
    // Hash of the last key given, kept so that an init without a key can start again under it.
    uint64_t keyed;
    bool xof;
    std::string digest;
    std::string properties;
};

void *mac_newctx(void *) {
    ++g_counters.mac_states;
    return new MacState{};
}
void mac_freectx(void *s) {
    if (s != nullptr) {
        --g_counters.mac_states;
        delete static_cast<MacState *>(s);
    }
}
void *mac_dupctx(void *s) {
    if (g_counters.fail_dup) {
        return nullptr;
    }
    ++g_counters.mac_states;
    return new MacState(*static_cast<MacState *>(s));
}
// Stops at the first entry that cannot be read, and those taken before it stay in force. An absent
// entry keeps its earlier value.
int mac_set_ctx_params(void *s, const KVRL_PARAM params[]) {
    auto *m = static_cast<MacState *>(s);
    const char *text = nullptr;
    if (const KVRL_PARAM *p = KVRL_PARAM_find_const(params, "digest")) {
        if (!KVRL_PARAM_get_utf8_string_ptr(p, &text)) {
            return 0;
        }
        m->digest = text;
    }
    if (const KVRL_PARAM *p = KVRL_PARAM_find_const(params, "properties")) {
        if (!KVRL_PARAM_get_utf8_string_ptr(p, &text)) {
            return 0;
        }
        m->properties = text;
    }
    if (const KVRL_PARAM *p = KVRL_PARAM_find_const(params, "xof")) {
        int v = 0;
        if (!KVRL_PARAM_get_int(p, &v)) {
            return 0;
        }
        m->xof = v != 0;
    }
    return 1;
}
// The parameters come first; if they fail, the key and the running value are left untouched.
int mac_init(void *s, const unsigned char *key, size_t keylen, const KVRL_PARAM params[]) {
    auto *m = static_cast<MacState *>(s);
    if (!mac_set_ctx_params(s, params)) {
        return 0;
    }
    // A null key keeps the earlier one. A non-null key of length 0 is a key: fnv of no bytes gives
    // its start value, not the 0 of a state that was never keyed.
    if (key != nullptr) {
        m->keyed = fnv(key, keylen);
    }
    m->h = m->keyed;
    return 1;
}
int mac_update(void *s, const unsigned char *in, size_t n) {
    auto *m = static_cast<MacState *>(s);
    m->h = fnv(in, n, m->h);
    return 1;
}
int mac_final(void *s, unsigned char *out, size_t *outl, size_t outsz) {
    auto *m = static_cast<MacState *>(s);
    if (outsz < 8) {
        return 0;
    }
    // The complement is taken on a copy, so the running value is not changed and an update may
    // still follow.
    const uint64_t h = m->xof ? ~m->h : m->h;
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<unsigned char>(h >> (56 - 8 * i));
    }
    *outl = 8;
    return 1;
}
int mac_get_ctx_params(void *, KVRL_PARAM params[]) {
    return put_size(params, "size", 8) && put_size(params, "block-size", 16);
}
// Names the keys that mac_set_ctx_params reads; a key added there needs an entry here.
constexpr KVRL_PARAM kMacSettable[] = {
    {"digest", KVRL_PARAM_UTF8_TEXT, nullptr, 0, KVRL_PARAM_UNSET},
    {"properties", KVRL_PARAM_UTF8_TEXT, nullptr, 0, KVRL_PARAM_UNSET},
    {"xof", KVRL_PARAM_SIGNED_INTEGER, nullptr, 4, KVRL_PARAM_UNSET},
    {nullptr, 0, nullptr, 0, 0},
};
const KVRL_PARAM *mac_settable_ctx_params(void *, void *) { return kMacSettable; }

const KVRL_DISPATCH kMac[] = {
    fn(KVRL_FUNC_MAC_NEWCTX, mac_newctx),
    fn(KVRL_FUNC_MAC_DUPCTX, mac_dupctx),
    fn(KVRL_FUNC_MAC_FREECTX, mac_freectx),
    fn(KVRL_FUNC_MAC_INIT, mac_init),
    fn(KVRL_FUNC_MAC_UPDATE, mac_update),
    fn(KVRL_FUNC_MAC_FINAL, mac_final),
    fn(KVRL_FUNC_MAC_GET_CTX_PARAMS, mac_get_ctx_params),
    fn(KVRL_FUNC_MAC_SET_CTX_PARAMS, mac_set_ctx_params),
    fn(KVRL_FUNC_MAC_SETTABLE_CTX_PARAMS, mac_settable_ctx_params),
    {0, nullptr},
};
// Leaves out dupctx and the setting of parameters. Since mac_init calls mac_set_ctx_params itself,
// parameters passed to init are still taken.
const KVRL_DISPATCH kMacPlain[] = {
    fn(KVRL_FUNC_MAC_NEWCTX, mac_newctx),
    fn(KVRL_FUNC_MAC_FREECTX, mac_freectx),
    fn(KVRL_FUNC_MAC_INIT, mac_init),
    fn(KVRL_FUNC_MAC_UPDATE, mac_update),
    fn(KVRL_FUNC_MAC_FINAL, mac_final),
    fn(KVRL_FUNC_MAC_GET_CTX_PARAMS, mac_get_ctx_params),
    {0, nullptr},
};

// KDFs.
struct KdfState {
    // Empty means that no key was given, which kdf_derive refuses.
    std::vector<uint8_t> key;
    std::vector<uint8_t> salt;
};

void *kdf_newctx(void *) {
    ++g_counters.kdf_states;
    return new KdfState{};
}
void kdf_freectx(void *s) {
    if (s != nullptr) {
        --g_counters.kdf_states;
        delete static_cast<KdfState *>(s);
    }
}
// Drops key and salt but keeps the instance, so kdf_states does not move.
void kdf_reset(void *s) { *static_cast<KdfState *>(s) = KdfState{}; }
// Copies the octet string into the vector. An absent entry is a success that leaves the earlier
// value in place.
bool take_octets(const KVRL_PARAM params[], const char *key, std::vector<uint8_t> &to) {
    const KVRL_PARAM *p = KVRL_PARAM_find_const(params, key);
    const void *v = nullptr;
    size_t n = 0;
    if (p == nullptr) {
        return true;
    }
    if (!KVRL_PARAM_get_octet_string_ptr(p, &v, &n)) {
        return false;
    }
    to.assign(static_cast<const uint8_t *>(v), static_cast<const uint8_t *>(v) + n);
    return true;
}
int kdf_set_ctx_params(void *s, const KVRL_PARAM params[]) {
    auto *k = static_cast<KdfState *>(s);
    return take_octets(params, "key", k->key) && take_octets(params, "salt", k->salt);
}
// Parameters given here are stored like those set earlier, so they also hold for the next derive.
int kdf_derive(void *s, unsigned char *out, size_t n, const KVRL_PARAM params[]) {
    auto *k = static_cast<KdfState *>(s);
    // An empty key has to stop here, because the loop takes i modulo the key length.
    if (!kdf_set_ctx_params(s, params) || k->key.empty()) {
        return 0;
    }
    for (size_t i = 0; i < n; ++i) {
        // Zero leaves the XOR unchanged, and the test avoids a modulo by an empty salt's length.
        const uint8_t salt = k->salt.empty() ? 0 : k->salt[i % k->salt.size()];
        // With key {1, 2} and salt {0x10}, byte 3 is 2 ^ 0x10 ^ 3 = 0x11. The cast keeps the low 8
        // bits, so i = 256 adds the same as i = 0.
        out[i] = static_cast<unsigned char>(k->key[i % k->key.size()] ^ salt ^ i);
    }
    return 1;
}
int kdf_get_params(KVRL_PARAM params[]) { return put_size(params, "size", 32); }

const KVRL_DISPATCH kKdf[] = {
    fn(KVRL_FUNC_KDF_NEWCTX, kdf_newctx),
    fn(KVRL_FUNC_KDF_FREECTX, kdf_freectx),
    fn(KVRL_FUNC_KDF_RESET, kdf_reset),
    fn(KVRL_FUNC_KDF_DERIVE, kdf_derive),
    fn(KVRL_FUNC_KDF_SET_CTX_PARAMS, kdf_set_ctx_params),
    fn(KVRL_FUNC_KDF_GET_PARAMS, kdf_get_params),
    {0, nullptr},
};
// With no function for setting parameters, the key has to come with the derive call.
const KVRL_DISPATCH kKdfPlain[] = {
    fn(KVRL_FUNC_KDF_NEWCTX, kdf_newctx),
    fn(KVRL_FUNC_KDF_FREECTX, kdf_freectx),
    fn(KVRL_FUNC_KDF_DERIVE, kdf_derive),
    {0, nullptr},
};

// Random generators: a counter.
void *rand_newctx(void *, void *parent, const KVRL_DISPATCH *) {
    ++g_counters.rand_states;
    // The values go by position: next 0, max_request 16, strength 128, then zeros up to fail_at. A
    // field put in the middle of RandState would shift them. The parent is only pointed to, and
    // freectx leaves it alone.
    return new RandState{static_cast<RandState *>(parent), 0, 16, 128, 0, 0, 0, 0, 0, {}, {}};
}
void rand_freectx(void *s) {
    if (s != nullptr) {
        --g_counters.rand_states;
        delete static_cast<RandState *>(s);
    }
}
int rand_instantiate(void *s, unsigned int, int, const unsigned char *, size_t, const KVRL_PARAM[]) {
    static_cast<RandState *>(s)->state = EVP_RAND_STATE_READY;
    return 1;
}
// Does not touch next, so after another instantiate the bytes go on instead of starting over.
int rand_uninstantiate(void *s) {
    static_cast<RandState *>(s)->state = EVP_RAND_STATE_UNINITIALISED;
    return 1;
}
int rand_generate(void *s, unsigned char *out, size_t n, unsigned int, int pr, const unsigned char *, size_t) {
    auto *r = static_cast<RandState *>(s);
    // Recorded before the call can fail, so failed calls are in both vectors too. A request above
    // max_request is not refused here.
    r->generate_pr.push_back(pr);
    r->generate_len.push_back(n);
    // The call number is the size of the record: with fail_at 2 the first call passes, the second
    // fails and the third passes. A failed call writes no bytes and leaves next as it was.
    if (r->fail_at != 0 && static_cast<int>(r->generate_pr.size()) == r->fail_at) {
        return 0;
    }
    for (size_t i = 0; i < n; ++i) {
        // From a fresh state, requests of 3 and 2 bytes give 0 1 2 and 3 4. The counter has 8
        // bits, so 255 is followed by 0.
        out[i] = r->next++;
    }
    return 1;
}
// Counts and blocks nobody. The depth in locked returns to 0 when calls are balanced, while
// lock_calls only grows.
int rand_lock(void *s) {
    auto *r = static_cast<RandState *>(s);
    ++r->locked;
    ++r->lock_calls;
    return 1;
}
void rand_unlock(void *s) { --static_cast<RandState *>(s)->locked; }
int rand_enable_locking(void *s) {
    static_cast<RandState *>(s)->locking_enabled = 1;
    return 1;
}
int rand_get_ctx_params(void *s, KVRL_PARAM params[]) {
    auto *r = static_cast<RandState *>(s);
    KVRL_PARAM *st = KVRL_PARAM_find(params, "state");
    KVRL_PARAM *strength = KVRL_PARAM_find(params, "strength");
    return put_size(params, "max_request", r->max_request) && (st == nullptr || KVRL_PARAM_set_int(st, r->state)) &&
           (strength == nullptr || KVRL_PARAM_set_uint(strength, r->strength));
}
int rand_set_ctx_params(void *s, const KVRL_PARAM params[]) {
    const KVRL_PARAM *p = KVRL_PARAM_find_const(params, "max_request");
    return p == nullptr || KVRL_PARAM_get_size_t(p, &static_cast<RandState *>(s)->max_request);
}

const KVRL_DISPATCH kRand[] = {
    fn(KVRL_FUNC_RAND_NEWCTX, rand_newctx),
    fn(KVRL_FUNC_RAND_FREECTX, rand_freectx),
    fn(KVRL_FUNC_RAND_INSTANTIATE, rand_instantiate),
    fn(KVRL_FUNC_RAND_UNINSTANTIATE, rand_uninstantiate),
    fn(KVRL_FUNC_RAND_GENERATE, rand_generate),
    fn(KVRL_FUNC_RAND_LOCK, rand_lock),
    fn(KVRL_FUNC_RAND_UNLOCK, rand_unlock),
    fn(KVRL_FUNC_RAND_ENABLE_LOCKING, rand_enable_locking),
    fn(KVRL_FUNC_RAND_GET_CTX_PARAMS, rand_get_ctx_params),
    fn(KVRL_FUNC_RAND_SET_CTX_PARAMS, rand_set_ctx_params),
    {0, nullptr},
};
// Has no lock, unlock or enable_locking and no way to set max_request, which therefore stays at
// 16.
const KVRL_DISPATCH kRandPlain[] = {
    fn(KVRL_FUNC_RAND_NEWCTX, rand_newctx),
    fn(KVRL_FUNC_RAND_FREECTX, rand_freectx),
    fn(KVRL_FUNC_RAND_INSTANTIATE, rand_instantiate),
    fn(KVRL_FUNC_RAND_UNINSTANTIATE, rand_uninstantiate),
    fn(KVRL_FUNC_RAND_GENERATE, rand_generate),
    fn(KVRL_FUNC_RAND_GET_CTX_PARAMS, rand_get_ctx_params),
    {0, nullptr},
};

using kvrl_test::algorithms;

// A colon separates the names under which one implementation can be found.
constexpr auto kDigests =
    algorithms(KVRL_ALGORITHM{"FAKE-FNV:FAKEFNV:1.3.6.1.4.1.99999.1.1", "provider=fake-evp", kFnv, "fake FNV-1a"},
               KVRL_ALGORITHM{"FAKE-XOF:FAKEXOF", "provider=fake-evp", kXof, nullptr});
constexpr auto kMacs = algorithms(KVRL_ALGORITHM{"FAKE-MAC", "provider=fake-evp", kMac, "fake keyed FNV"},
                                  KVRL_ALGORITHM{"FAKE-MAC-PLAIN", "provider=fake-evp", kMacPlain, nullptr});
constexpr auto kKdfs = algorithms(KVRL_ALGORITHM{"FAKE-KDF", "provider=fake-evp", kKdf, nullptr},
                                  KVRL_ALGORITHM{"FAKE-KDF-PLAIN", "provider=fake-evp", kKdfPlain, nullptr});
constexpr auto kRands = algorithms(KVRL_ALGORITHM{"FAKE-RAND", "provider=fake-evp", kRand, nullptr},
                                   KVRL_ALGORITHM{"FAKE-RAND-PLAIN", "provider=fake-evp", kRandPlain, nullptr});
// The tables for the second provider reuse the same dispatch tables; only the names and the
// property differ.
constexpr auto kNsDigests = algorithms(KVRL_ALGORITHM{"FAKE-FNV-NS", "provider=fake-evp-nostore", kFnv, nullptr});
constexpr auto kNsMacs = algorithms(KVRL_ALGORITHM{"FAKE-MAC-NS", "provider=fake-evp-nostore", kMac, nullptr});
constexpr auto kNsKdfs = algorithms(KVRL_ALGORITHM{"FAKE-KDF-NS", "provider=fake-evp-nostore", kKdf, nullptr});
constexpr auto kNsRands = algorithms(KVRL_ALGORITHM{"FAKE-RAND-NS", "provider=fake-evp-nostore", kRand, nullptr});

// The algorithm arrays are constexpr, so they are ready before this object is constructed and
// their pointers stay good for the whole process.
kvrl_test::TestProvider g_provider{"fake-evp",
                                   {{KVRL_OP_DIGEST, kDigests.data()},
                                    {KVRL_OP_MAC, kMacs.data()},
                                    {KVRL_OP_KDF, kKdfs.data()},
                                    {KVRL_OP_RAND, kRands.data()}},
                                   true,
                                   &g_counters};
// Counts into the same counters as g_provider, so a live-state count covers instances of both.
kvrl_test::TestProvider g_nostore{"fake-evp-nostore",
                                  {{KVRL_OP_DIGEST, kNsDigests.data()},
                                   {KVRL_OP_MAC, kNsMacs.data()},
                                   {KVRL_OP_KDF, kNsKdfs.data()},
                                   {KVRL_OP_RAND, kNsRands.data()}},
                                  false,
                                  &g_counters};

}  // namespace

// The reference is to the one instance in the process, so a test that sets fail_dup has to clear
// it again or later duplications fail too.
Counters &counters() { return g_counters; }

// Passing an earlier result as h continues it: hashing "ab" equals hashing "b" with h = fnv of
// "a". With n = 0 it returns h unchanged.
uint64_t fnv(const uint8_t *p, size_t n, uint64_t h) {
    for (size_t i = 0; i < n; ++i) {
        h = (h ^ p[i]) * 0x100000001b3ull;
    }
    return h;
}

// The signature has no argument that names a provider, so the object is bound as a template
// argument and each provider needs a function of its own.
int fake_evp_init(const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *in, const KVRL_DISPATCH **out, void **provctx) {
    return kvrl_test::init<g_provider>(handle, in, out, provctx);
}

int fake_evp_nostore_init(const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *in, const KVRL_DISPATCH **out,
                          void **provctx) {
    return kvrl_test::init<g_nostore>(handle, in, out, provctx);
}

}  // namespace kvrl_fake_evp
