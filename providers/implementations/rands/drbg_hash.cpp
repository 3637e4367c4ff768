// Hash_DRBG and HMAC_DRBG (SP 800-90A 10.1.1 and 10.1.2) over a digest
// of the envelope layer; the HMAC core runs on an envelope MAC context.
#include "drbg_hmac.h"
#include "drbg_local.h"
#include "rand_tables.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/err.h"
#include "internal/handout.h"
#include "internal/mem.h"

#include <cstring>

namespace {

// Two deterministic generators share a digest loader here and plug into a common DRBG frame
// through the kHash and kHmac tables. A set call picks the digest and from it fixes block length,
// strength and seed length; only then can instantiate turn entropy, nonce and personalization into
// the working state. Generate derives output from that state and then moves the state on, and
// reseed folds fresh entropy into it. The hash side keeps V and C and works with plain digests and
// big-endian additions, while the HMAC side keeps K and V and replaces both with HMAC results.
// Uninstantiate wipes the state but keeps the digest, so the same object can be instantiated
// again.
constexpr size_t kHashMaxSeed = 111;
// Stored as max_request by both hash_new and hmac_new, in bytes.
constexpr size_t kMaxRequest = 65536;

}  // namespace

// State of one hash generator, held in PROV_DRBG::data. It comes zeroed from secure memory, so ctx
// is null until the first instantiation. The arrays have room for the longest seed length, but
// just the first seedlen bytes take part in the arithmetic.
struct PROV_DRBG_HASH {
    PROV_DIGEST digest;
    EVP_MD_CTX *ctx;  // made anew at every instantiation
    // Output size of the digest in bytes (32 for SHA-256), not the size of its input block. It is
    // the step of the loops in hash_df and hash_generate.
    size_t blocklen;
    // The changing part of the state, treated as one big-endian number of seedlen bytes.
    unsigned char V[kHashMaxSeed];
    // Derived from V at instantiation and reseeding, then added to V after each generate call. A
    // reseed also builds the new V here.
    unsigned char C[kHashMaxSeed];
    // Scratch with two users: hash_df puts its cut-off last block here, and hash_generate its
    // running copy of V.
    unsigned char vtmp[kHashMaxSeed];
};

namespace {

// The decoder rows of a set call, the same for both mechanisms (and their
// settable list).
// clang-format off
#define KVRL_DRBG_DIGEST_SET_ROWS                                                 \
    KVRL_DRBG_SET_ROW(properties, "properties", KVRL_PARAM_UTF8_TEXT, 0),       \
    KVRL_DRBG_SET_ROW(digest, "digest", KVRL_PARAM_UTF8_TEXT, 0),               \
    KVRL_DRBG_SET_ROW(provider_name, "provider-name", KVRL_PARAM_UTF8_TEXT, 0), \
    KVRL_DRBG_COMMON_SET_ROWS
// clang-format on

constexpr kvrl::params::Field<DrbgSetEntries> kSet[] = {KVRL_DRBG_DIGEST_SET_ROWS};
// Built from kSet, so the list offered to callers and the rows the decoder accepts stay in step.
constexpr auto kSettable = kvrl::params::describe(kSet);

// ... and of a get call.
constexpr kvrl::params::Field<DrbgGetEntries> kGet[] = {
    KVRL_DRBG_GET_ROW(digest, "digest", KVRL_PARAM_UTF8_TEXT, 0),
    KVRL_DRBG_COMMON_GET_ROWS,
};
constexpr auto kGettable = kvrl::params::describe(kGet);

// Chooses the digest of "digest" into the holder (and, with macctx, the
// HMAC context over it): first a direct fetch with the property query
// ("properties" when it is a string with data, else the default
// provider's), whose errors go when it fails, then the generic loaders.
// Then, with a digest held, its size (0: refused).
[[nodiscard]] size_t choose_digest(PROV_DRBG *d, PROV_DIGEST *pd, EVP_MAC_CTX **macctx, const DrbgSetEntries &e) {
    KVRL_LIB_CTX *libctx = kvrl::drbg::libctx(d);
    kvrl::err::Mark mark;
    if (e.digest != nullptr) {
        // An absent, unreadable or empty "properties" leaves this query in force; a non-empty
        // string replaces it whole.
        const char *propq = "provider=default";
        const char *given = nullptr;
        if (e.properties != nullptr && KVRL_PARAM_get_utf8_string_ptr(e.properties, &given) && given != nullptr &&
            *given != '\0') {
            propq = given;
        }
        const char *name = nullptr;
        EVP_MD *md = nullptr;
        bool ok = false;
        if (KVRL_PARAM_get_utf8_string_ptr(e.digest, &name)) {
            md = EVP_MD_fetch(libctx, name, propq);
            // With macctx given, success needs both the digest and the HMAC context, so the two
            // come from the same attempt.
            ok = md != nullptr && (macctx == nullptr ||
                                   kvrl_prov_macctx_load_from_params(macctx, nullptr, nullptr, e.digest, e.properties,
                                                                     "HMAC", nullptr, nullptr, libctx) != 0);
        }
        if (ok) {
            mark.keep();
            // The holder takes over md here, which is why this branch does not free it.
            kvrl_prov_digest_set_md(pd, md);
        } else {
            // md can be non-null here: the digest was fetched but the HMAC context could not be
            // loaded. The holder has not received it, so it is released before the second attempt.
            EVP_MD_free(md);
            mark.unwind();
            if (!kvrl_prov_digest_load_from_params(pd, e.digest, e.properties, libctx)) {
                return 0;
            }
            if (macctx != nullptr &&
                !kvrl_prov_macctx_load_from_params(macctx, nullptr, nullptr, e.digest, e.properties, "HMAC", nullptr,
                                                   nullptr, libctx)) {
                return 0;
            }
        }
    } else {
        mark.keep();
    }
    // Runs even if this call named no digest. One held from an earlier call is then checked and
    // measured again, and the callers set the limits from it anew.
    const EVP_MD *md = kvrl_prov_digest_md(pd);
    if (md == nullptr) {
        // SIZE_MAX tells the callers to leave the sizes alone and still apply the other
        // parameters, whereas 0 makes them fail.
        return SIZE_MAX;  // nothing chosen, nothing held
    }
    if (!kvrl_drbg_verify_digest(d, libctx, md)) {
        return 0;  // a refused digest stays held
    }
    const int size = EVP_MD_get_size(md);
    return size > 0 ? static_cast<size_t>(size) : 0;
}

// Strength is the digest length in bits, rounded down to a multiple of 64 and capped at 256. A
// 20-byte digest has 160 bits and gives 128, so at least 16 bytes of entropy and 8 of nonce; 28
// bytes give 192, 24 and 12; 32 or 64 bytes give 256, 32 and 16.
void set_digest_limits(PROV_DRBG *d, size_t blocklen) {
    unsigned int strength = static_cast<unsigned int>(8 * blocklen) / 64 * 64;
    d->strength = strength > 256 ? 256 : strength;
    d->min_entropylen = d->strength / 8;
    d->min_noncelen = d->strength / 16;
}

// ORs every byte into one accumulator rather than stopping at the first non-zero one, so the
// loop's length does not depend on the contents. An empty range counts as zero.
bool all_zero(const unsigned char *p, size_t n) {
    unsigned char acc = 0;
    for (size_t i = 0; i < n; ++i) {
        acc |= p[i];
    }
    return acc == 0;
}

// ---- Hash_DRBG ----

PROV_DRBG_HASH *hstate(PROV_DRBG *d) { return static_cast<PROV_DRBG_HASH *>(d->data); }

// A borrowed run of input bytes. A null pointer or zero length adds nothing to a hash or HMAC, so
// optional inputs can be passed on unchecked and the default {} means "no input".
struct Piece {
    const unsigned char *p;
    size_t n;
};

// Digests the pieces as if they were one joined string. The whole digest is written, so md needs
// blocklen bytes of room even if the caller wants fewer.
[[nodiscard]] bool hash(PROV_DRBG_HASH *h, std::initializer_list<Piece> in, unsigned char *md) {
    if (!EVP_DigestInit_ex2(h->ctx, kvrl_prov_digest_md(&h->digest), nullptr)) {
        return false;
    }
    for (const Piece &pc : in) {
        if (pc.p != nullptr && pc.n > 0 && !EVP_DigestUpdate(h->ctx, pc.p, pc.n)) {
            return false;
        }
    }
    return EVP_DigestFinal_ex(h->ctx, md, nullptr) != 0;
}

// out (seedlen bytes) = Hash_df([byte] || in1 || in2 || in3); 0xff: no byte.
[[nodiscard]] int hash_df(PROV_DRBG *d, unsigned char *dst, int byte, Piece in1, Piece in2 = {}, Piece in3 = {}) {
    PROV_DRBG_HASH *h = hstate(d);
    const size_t sl = d->seedlen;
    // The prefix of each round: a counter byte starting at 1, the wanted length in bits as four
    // big-endian bytes, then the optional byte. For a seedlen of 55 the length is 440 bits, stored
    // as 00 00 01 b8.
    unsigned char head[6];
    head[0] = 1;
    const uint32_t bits = static_cast<uint32_t>(8 * sl);
    head[1] = static_cast<unsigned char>(bits >> 24);
    head[2] = static_cast<unsigned char>(bits >> 16);
    head[3] = static_cast<unsigned char>(bits >> 8);
    head[4] = static_cast<unsigned char>(bits);
    head[5] = static_cast<unsigned char>(byte);
    const size_t headlen = byte == 0xff ? 5 : 6;
    // Each round hashes the same inputs again and just the counter in head[0] differs. With
    // seedlen 55 and a 32-byte digest there are two rounds: the first fills bytes 0 to 31, the
    // second supplies the last 23. Because the inputs are read in every round, dst must not
    // overlap them.
    for (size_t off = 0; off < sl; off += h->blocklen, ++head[0]) {
        if (sl - off >= h->blocklen) {
            if (!hash(h, {{head, headlen}, in1, in2, in3}, dst + off)) {
                return 0;
            }
        } else {
            // The digest would run past the end of dst, so it goes to vtmp first and just the
            // missing bytes are copied.
            if (!hash(h, {{head, headlen}, in1, in2, in3}, h->vtmp)) {
                return 0;
            }
            std::memcpy(dst + off, h->vtmp, sl - off);
            KOVREL_mem_wipe(h->vtmp, sizeof h->vtmp);
        }
    }
    return 1;
}

// dst (seedlen bytes) += the big-endian number at src (len bytes).
void add_be(unsigned char *dst, size_t sl, const unsigned char *src, size_t len) {
    // Works from the last byte to the first. Adding 01 to 01 ff gives 100 in the low byte, which
    // stores 00 and carries 1, so the result is 02 00. The carry goes on through dst after src has
    // run out, and a carry out of the top byte is dropped, so the sum is modulo 2^(8*sl).
    unsigned int carry = 0;
    for (size_t i = 0; i < sl; ++i) {
        const size_t di = sl - 1 - i;
        unsigned int s = dst[di] + carry;
        if (i < len) {
            s += src[len - 1 - i];
        }
        dst[di] = static_cast<unsigned char>(s);
        carry = s >> 8;
    }
}

// V += the blocklen-byte digest at md, added at the low end with carry.
void add_hash_to_v(PROV_DRBG_HASH *h, size_t sl, const unsigned char *md) { add_be(h->V, sl, md, h->blocklen); }

int hash_instantiate(PROV_DRBG *d, const unsigned char *ent, size_t el, const unsigned char *nonce, size_t nl,
                     const unsigned char *pers, size_t pl) {
    PROV_DRBG_HASH *h = hstate(d);
    // Checked before the old context is freed, so a refusal here leaves the state as it was.
    if (kvrl_prov_digest_md(&h->digest) == nullptr) {
        return 0;
    }
    EVP_MD_CTX_free(h->ctx);
    if ((h->ctx = EVP_MD_CTX_new()) == nullptr) {
        return 0;
    }
    // The order matters: C is derived from the V that the first call has just filled, and && skips
    // C if V failed.
    return hash_df(d, h->V, 0xff, {ent, el}, {nonce, nl}, {pers, pl}) && hash_df(d, h->C, 0x00, {h->V, d->seedlen}) ? 1
                                                                                                                    : 0;
}

int hash_reseed(PROV_DRBG *d, const unsigned char *ent, size_t el, const unsigned char *adin, size_t al) {
    PROV_DRBG_HASH *h = hstate(d);
    // C is the scratch space of the new V.
    if (!hash_df(d, h->C, 0x01, {h->V, d->seedlen}, {ent, el}, {adin, al})) {
        return 0;
    }
    // V could not be the target of the derivation above, since each of its rounds reads the old V.
    // It has to be replaced before C is derived again, because C depends on the new V.
    std::memcpy(h->V, h->C, d->seedlen);
    return hash_df(d, h->C, 0x00, {h->V, d->seedlen}) ? 1 : 0;
}

int hash_generate(PROV_DRBG *d, unsigned char *dst, size_t out_len, const unsigned char *adin, size_t al) {
    PROV_DRBG_HASH *h = hstate(d);
    const size_t sl = d->seedlen;
    // The digest context is made by hash_instantiate, so a generator that was never instantiated
    // is refused here.
    if (h->ctx == nullptr) {
        return 0;
    }
    kvrl::Wiped<unsigned char[EVP_MAX_MD_SIZE]> w;
    static constexpr unsigned char k02 = 0x02, k03 = 0x03;
    // Additional input changes V before any output is made: V += Hash(02 || V || adin). Without it
    // V is used as it stands.
    if (adin != nullptr && al > 0) {
        if (!hash(h, {{&k02, 1}, {h->V, sl}, {adin, al}}, w.v)) {
            return false;
        }
        add_hash_to_v(h, sl, w.v);
    }
    // Output comes from hashing a copy of V that goes up by one per block. V itself must stay put,
    // as the closing step hashes it and adds to it.
    std::memcpy(h->vtmp, h->V, sl);
    static constexpr unsigned char kOne = 1;
    // For 70 bytes and a 32-byte digest, two blocks go straight to dst and the third goes to w,
    // from which 6 bytes are copied. With out_len 0 no block is made, but V still moves on below.
    for (size_t off = 0; off < out_len; off += h->blocklen) {
        if (out_len - off >= h->blocklen) {
            if (!hash(h, {{h->vtmp, sl}}, dst + off)) {
                return false;
            }
        } else {
            if (!hash(h, {{h->vtmp, sl}}, w.v)) {
                return false;
            }
            std::memcpy(dst + off, w.v, out_len - off);
        }
        add_be(h->vtmp, sl, &kOne, 1);
    }
    KOVREL_mem_wipe(h->vtmp, sizeof h->vtmp);
    // The hash must be taken while V still has the value the output came from; the three additions
    // then make V = V + Hash(03 || V) + C + counter.
    if (!hash(h, {{&k03, 1}, {h->V, sl}}, w.v)) {
        return false;
    }
    add_hash_to_v(h, sl, w.v);
    add_be(h->V, sl, h->C, sl);
    // The counter as four big-endian bytes, so that add_be lines it up with the low end of V; 1
    // becomes 00 00 00 01.
    const unsigned char counter[4] = {
        static_cast<unsigned char>(d->generate_counter >> 24), static_cast<unsigned char>(d->generate_counter >> 16),
        static_cast<unsigned char>(d->generate_counter >> 8), static_cast<unsigned char>(d->generate_counter)};
    add_be(h->V, sl, counter, 4);
    return 1;
}

// Clears the three buffers that hash_verify_zeroization examines, then lets the shared code do its
// part. The digest, its context and blocklen stay, so a new instantiation needs no new set call.
int hash_uninstantiate(PROV_DRBG *d) {
    PROV_DRBG_HASH *h = hstate(d);
    KOVREL_mem_wipe(h->V, sizeof h->V);
    KOVREL_mem_wipe(h->C, sizeof h->C);
    KOVREL_mem_wipe(h->vtmp, sizeof h->vtmp);
    return kvrl_drbg_uninstantiate(d);
}

// Looks at the full arrays, not just the first seedlen bytes, so bytes left by a longer seed
// length would show up too.
int hash_verify_zeroization(PROV_DRBG *d) {
    PROV_DRBG_HASH *h = hstate(d);
    return all_zero(h->V, sizeof h->V) && all_zero(h->C, sizeof h->C) && all_zero(h->vtmp, sizeof h->vtmp) ? 1 : 0;
}

// The zeroed memory matters: hash_instantiate and hash_free both hand ctx to EVP_MD_CTX_free,
// which needs null or a real context.
int hash_new(PROV_DRBG *d) {
    auto *h = static_cast<PROV_DRBG_HASH *>(CRYPTO_secure_mem_alloc_zero(sizeof(PROV_DRBG_HASH), __FILE__, __LINE__));
    if (h == nullptr) {
        return 0;
    }
    d->data = h;
    d->max_request = kMaxRequest;
    // The largest value until a digest is chosen; drbg_hash_set_ctx_params_locked then sets 55 or
    // 111, so seedlen stays within the state arrays.
    d->seedlen = kHashMaxSeed;
    return 1;
}

// Needs the state made by hash_new, as its fields are read without a null check. The context and
// digest go first, since the wipe destroys the pointers to them.
void hash_free(PROV_DRBG *d) {
    PROV_DRBG_HASH *h = hstate(d);
    EVP_MD_CTX_free(h->ctx);
    kvrl_prov_digest_reset(&h->digest);
    CRYPTO_secure_mem_wipe_release(h, sizeof *h, __FILE__, __LINE__);
    d->data = nullptr;
}

int drbg_hash_set_ctx_params_decoder(const KVRL_PARAM params[], DrbgSetEntries *r) {
    return kvrl::params::decode(params, kSet, *r, __func__) ? 1 : 0;
}

int drbg_hash_get_ctx_params_decoder(const KVRL_PARAM params[], DrbgGetEntries *r) {
    return kvrl::params::decode(params, kGet, *r, __func__) ? 1 : 0;
}

// The digest is settled first, since the limits follow from it, and then the parameters common to
// all mechanisms are applied.
int drbg_hash_set_ctx_params_locked(PROV_DRBG *d, const DrbgSetEntries *p) {
    PROV_DRBG_HASH *h = hstate(d);
    const size_t size = choose_digest(d, &h->digest, nullptr, *p);
    if (size == 0) {
        return 0;
    }
    if (size != SIZE_MAX) {
        h->blocklen = size;
        set_digest_limits(d, size);
        // Seed length in bytes: a 32-byte digest gets 55, a 48-byte one 111.
        d->seedlen = size <= 32 ? 55 : 111;
    }
    return kvrl_drbg_set_ctx_params(d, p);
}

// The digest's name, when one is set.
template <class State>
int digest_get_ctx_params(PROV_DRBG *d, DrbgGetEntries *p) {
    // State may be either generator's struct, as long as it has a digest member. An entry that was
    // not asked for, or no digest yet, is no failure: the call returns 1 and writes nothing.
    const EVP_MD *md = kvrl_prov_digest_md(&static_cast<State *>(d->data)->digest);
    return p->digest == nullptr || md == nullptr || KVRL_PARAM_set_utf8_string(p->digest, EVP_MD_get0_name(md)) != 0
               ? 1
               : 0;
}

// The entries are matched by position, so their order has to follow the members of DrbgMechanism.
constexpr DrbgMechanism kHash = {hash_new,
                                 hash_free,
                                 hash_instantiate,
                                 hash_uninstantiate,
                                 hash_reseed,
                                 hash_generate,
                                 hash_verify_zeroization,
                                 drbg_hash_set_ctx_params_decoder,
                                 drbg_hash_get_ctx_params_decoder,
                                 drbg_hash_set_ctx_params_locked,
                                 digest_get_ctx_params<PROV_DRBG_HASH>,
                                 kGettable.data(),
                                 kSettable.data()};

// ---- HMAC_DRBG ----

PROV_DRBG_HMAC *mstate(PROV_DRBG *d) { return static_cast<PROV_DRBG_HMAC *>(d->data); }

int hmac_instantiate(PROV_DRBG *d, const unsigned char *ent, size_t el, const unsigned char *nonce, size_t nl,
                     const unsigned char *pers, size_t pl) {
    return kvrl_drbg_hmac_init(mstate(d), ent, el, nonce, nl, pers, pl);
}

// Declared early because hmac_reseed uses it before do_hmac exists. The default arguments belong
// to this declaration, and the definition further down must not repeat them.
[[nodiscard]] bool hmac_update(PROV_DRBG_HMAC *h, Piece in1, Piece in2 = {}, Piece in3 = {});

// Reseeding is a plain state update over entropy and additional input; unlike instantiation it
// starts from the current K and V.
int hmac_reseed(PROV_DRBG *d, const unsigned char *ent, size_t el, const unsigned char *adin, size_t al) {
    return hmac_update(mstate(d), {ent, el}, {adin, al}) ? 1 : 0;
}

// The work sits in a function that takes just the PROV_DRBG_HMAC, so it can also run on such a
// state with no PROV_DRBG around it.
int hmac_generate(PROV_DRBG *d, unsigned char *dst, size_t out_len, const unsigned char *adin, size_t al) {
    return kvrl_drbg_hmac_generate(mstate(d), dst, out_len, adin, al);
}

// K and V are the whole secret state held here. The MAC context and digest are kept for the next
// instantiation.
int hmac_uninstantiate(PROV_DRBG *d) {
    PROV_DRBG_HMAC *c = mstate(d);
    KOVREL_mem_wipe(c->K, sizeof c->K);
    KOVREL_mem_wipe(c->V, sizeof c->V);
    return kvrl_drbg_uninstantiate(d);
}

int hmac_verify_zeroization(PROV_DRBG *d) {
    PROV_DRBG_HMAC *c = mstate(d);
    return all_zero(c->K, sizeof c->K) && all_zero(c->V, sizeof c->V) ? 1 : 0;
}

// Leaves seedlen to the set call that chooses the digest. Until then ctx is null, and
// kvrl_drbg_hmac_init refuses to start.
int hmac_new(PROV_DRBG *d) {
    auto *m = static_cast<PROV_DRBG_HMAC *>(CRYPTO_secure_mem_alloc_zero(sizeof(PROV_DRBG_HMAC), __FILE__, __LINE__));
    if (m == nullptr) {
        return 0;
    }
    d->data = m;
    d->max_request = kMaxRequest;
    return 1;
}

void hmac_free(PROV_DRBG *d) {
    PROV_DRBG_HMAC *m = mstate(d);
    EVP_MAC_CTX_free(m->ctx);
    kvrl_prov_digest_reset(&m->digest);
    CRYPTO_secure_mem_wipe_release(m, sizeof *m, __FILE__, __LINE__);
    d->data = nullptr;
}

int drbg_hmac_set_ctx_params_decoder(const KVRL_PARAM params[], DrbgSetEntries *r) {
    return kvrl::params::decode(params, kSet, *r, __func__) ? 1 : 0;
}

int drbg_hmac_get_ctx_params_decoder(const KVRL_PARAM params[], DrbgGetEntries *r) {
    return kvrl::params::decode(params, kGet, *r, __func__) ? 1 : 0;
}

int drbg_hmac_set_ctx_params_locked(PROV_DRBG *d, const DrbgSetEntries *p) {
    PROV_DRBG_HMAC *m = mstate(d);
    const size_t size = choose_digest(d, &m->digest, &m->ctx, *p);
    if (size == 0) {
        return 0;
    }
    // Sizes are taken over just when the HMAC context exists too. The seed length equals the
    // digest length here, as K and V are each one digest long.
    if (size != SIZE_MAX && m->ctx != nullptr) {
        m->blocklen = size;
        set_digest_limits(d, size);
        d->seedlen = size;
    }
    return kvrl_drbg_set_ctx_params(d, p);
}

constexpr DrbgMechanism kHmac = {hmac_new,
                                 hmac_free,
                                 hmac_instantiate,
                                 hmac_uninstantiate,
                                 hmac_reseed,
                                 hmac_generate,
                                 hmac_verify_zeroization,
                                 drbg_hmac_set_ctx_params_decoder,
                                 drbg_hmac_get_ctx_params_decoder,
                                 drbg_hmac_set_ctx_params_locked,
                                 digest_get_ctx_params<PROV_DRBG_HMAC>,
                                 kGettable.data(),
                                 kSettable.data()};

// One HMAC under the first blocklen bytes of K over the pieces, into out.
[[nodiscard]] bool hmac_of(PROV_DRBG_HMAC *h, std::initializer_list<Piece> in, unsigned char *out) {
    size_t len = 0;
    // Starts afresh with the current K on each call, so a K replaced by the previous call takes
    // effect at once.
    if (!EVP_MAC_init(h->ctx, h->K, h->blocklen, nullptr)) {
        return false;
    }
    for (const Piece &pc : in) {
        if (pc.p != nullptr && pc.n > 0 && !EVP_MAC_update(h->ctx, pc.p, pc.n)) {
            return false;
        }
    }
    // The size given is the general upper limit, not the room at out; the caller must provide
    // blocklen bytes.
    return EVP_MAC_final(h->ctx, out, &len, EVP_MAX_MD_SIZE) != 0;
}

// K = HMAC(K, V || byte || in1 || in2 || in3); V = HMAC(K, V).
[[nodiscard]] int do_hmac(PROV_DRBG_HMAC *h, unsigned char byte, Piece in1, Piece in2, Piece in3) {
    // K and V are each both input and destination. That works because the result is written in the
    // final step, after key and data have been taken in. The second HMAC already runs under the
    // new K.
    return hmac_of(h, {{h->V, h->blocklen}, {&byte, 1}, in1, in2, in3}, h->K) && hmac_of(h, {{h->V, h->blocklen}}, h->V)
               ? 1
               : 0;
}

bool hmac_update(PROV_DRBG_HMAC *h, Piece in1, Piece in2, Piece in3) {
    if (!do_hmac(h, 0x00, in1, in2, in3)) {
        return false;
    }
    // The second round, marked 01, runs just when there is some input. An update without input
    // therefore costs one round of two HMACs, and one with input takes two rounds.
    if ((in1.p == nullptr || in1.n == 0) && (in2.p == nullptr || in2.n == 0) && (in3.p == nullptr || in3.n == 0)) {
        return true;
    }
    return do_hmac(h, 0x01, in1, in2, in3);
}

}  // namespace

int kvrl_drbg_hmac_init(PROV_DRBG_HMAC *hmac, const unsigned char *entropy, size_t entropy_len,
                        const unsigned char *nonce, size_t nonce_len, const unsigned char *pers, size_t pers_len) {
    if (hmac->ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_MISSING_MAC);
        return 0;
    }
    // The fixed starting point, K all 00 and V all 01, over blocklen bytes. The digest must have
    // been set before, since blocklen comes from there.
    std::memset(hmac->K, 0x00, hmac->blocklen);
    std::memset(hmac->V, 0x01, hmac->blocklen);
    return hmac_update(hmac, {entropy, entropy_len}, {nonce, nonce_len}, {pers, pers_len}) ? 1 : 0;
}

int kvrl_drbg_hmac_generate(PROV_DRBG_HMAC *hmac, unsigned char *out, size_t out_len, const unsigned char *adin,
                            size_t adin_len) {
    // Additional input is mixed in before the output as well as after it; with none, this first
    // update is left out.
    if (adin != nullptr && adin_len > 0 && !hmac_update(hmac, {adin, adin_len})) {
        return 0;
    }
    // Each block is the HMAC of the one before it, starting from V; all
    // but the last go straight into the output, the last into V.
    const unsigned char *prev = hmac->V;
    // The test is > and not >=, so that the last block goes through V even when it is a full one.
    // With 32-byte blocks and 80 bytes wanted, two blocks go to out and V supplies the remaining
    // 16; for exactly 32 the loop does not run.
    while (out_len > hmac->blocklen) {
        if (!hmac_of(hmac, {{prev, hmac->blocklen}}, out)) {
            return 0;
        }
        // The chain now reads from the caller's buffer, so that block must stay unchanged until
        // the next HMAC is done.
        prev = out;
        out += hmac->blocklen;
        out_len -= hmac->blocklen;
    }
    if (!hmac_of(hmac, {{prev, hmac->blocklen}}, hmac->V)) {
        return 0;
    }
    std::memcpy(out, hmac->V, out_len);
    // Moves K and V on after the output, even when there is no additional input, so the next call
    // starts from a new state.
    return hmac_update(hmac, {adin, adin_len}) ? 1 : 0;
}

// Both tables use the same rows and differ just in the mechanism they are given.
KVRL_DISPATCH_TABLE(kvrl_drbg_hash_functions, KVRL_DRBG_ROWS(kHash));
KVRL_DISPATCH_TABLE(kvrl_drbg_hmac_functions, KVRL_DRBG_ROWS(kHmac));
