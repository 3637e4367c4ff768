// ML-KEM, ML-DSA and SLH-DSA: key generation, encapsulation and
// decapsulation, signing and verification, beside the independent C
// implementations of ../shared/peers/pq (mlkem-native, mldsa-native and the
// SPHINCS+ round-3 reference, portable C), which run as the rival `pqp`.
// The column is the parameter set (512, 768, 1024; 44, 65, 87); SLH-DSA's
// sets are in the family's name, its column 1.
//
// The library works on key objects that hold the key expanded (ML-KEM: t
// and the matrix in the NTT domain, s; ML-DSA: t1, tr, s1, s2, t0), made
// once, as a provider holds an imported key; the peers take encoded keys
// and expand them in every call.  The `_bytes` families count the reading
// of the encoded key too (ML-KEM encapsulation and decapsulation, ML-DSA
// verification), against the same peer calls.
//
//   MLKEM_keygen   a key from the seed d || z, with the public-key encoding
//   MLKEM_encaps   encapsulation with a given m
//   MLKEM_decaps   decapsulation of a valid ciphertext
//   MLDSA_keygen   a key from the seed xi
//   MLDSA_sign     deterministic signature (rnd zero) of a 32-byte message, no context
//   MLDSA_verify   its verification
//   MLDSA_sign/envelope, MLDSA_verify/envelope  the same through EVP by name
//                  (sign-message on one context, zero test entropy; the
//                  key imported into the default provider), beside the
//                  direct calls of /kovrel: what the envelope and the
//                  provider add per call
//   SLHDSA_<set>_keygen  a key from SK.seed || SK.prf || PK.seed
//   SLHDSA_<set>_sign    deterministic signature of a 32-byte message (the
//                        peer: SPHINCS+, the same work, its optrand PK.seed)
//   SLHDSA_<set>_verify  its verification (the message as given, as the
//                        peer has no context)
#include "bench/support.h"

#include <kovrel/evp.h>
#include <kovrel/params.h>
#include <kovrel/pkey.h>

#include "internal/mem.h"
#include "internal/ml_dsa.h"
#include "internal/ml_kem.h"
#include "internal/slh_dsa.h"

#if defined(KOVREL_BENCH_PQP)
#include <pqp.h>
#endif

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using KemKey = kvrl::Owned<ML_KEM_KEY, kvrl_ml_kem_key_release>;
using DsaKey = kvrl::Owned<ML_DSA_KEY, kvrl_ml_dsa_key_release>;
using SlhKey = kvrl::Owned<SLH_DSA_KEY, kvrl_slh_dsa_key_release>;
using SlhHash = kvrl::Owned<SLH_DSA_HASH_CONTEXT, kvrl_slh_dsa_hash_ctx_release>;

// The byte at i is i * 37 + seed modulo 256, so fixed(32, 2) starts 2, 39, 76 and wraps at i = 7
// (261 becomes 5). As 37 is odd, no value repeats within 256 bytes. The output depends on n and
// seed alone, so a row gets the same input on each run, and the peer can be given the same bytes
// as the library.
Bytes fixed(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(i * 37 + seed);
    }
    return b;
}

// Any value but 512 and 768 ends at the 1024 set, without an error. The values come from kem_sets,
// so a set added there needs a case here and in kem_peer.
int kem_nid(int64_t bits) {
    return bits == 512 ? KVRL_NID_ML_KEM_512 : bits == 768 ? KVRL_NID_ML_KEM_768 : KVRL_NID_ML_KEM_1024;
}
// As in kem_nid, the last set is the fallback: whatever is not 44 or 65 runs as 87. It has to stay
// in step with dsa_sets and dsa_peer.
int dsa_nid(int64_t set) {
    return set == 44 ? KVRL_NID_ML_DSA_44 : set == 65 ? KVRL_NID_ML_DSA_65 : KVRL_NID_ML_DSA_87;
}

// One ML-KEM key pair of the set, its encodings and a ciphertext.
struct KemSetup {
    KemKey key;
    // The seed is 64 bytes because it is two 32-byte halves, d and z; m is the 32-byte message
    // that encapsulation would otherwise draw at random. The encodings and the ciphertext stay
    // empty until the constructor knows their sizes.
    Bytes seed = fixed(64, 1), m = fixed(32, 2), ek, dk, c;
    explicit KemSetup(int64_t bits) : key(kvrl_ml_kem_key_new(nullptr, nullptr, kem_nid(bits))) {
        // The variant's record gives the buffer sizes before any key material exists. For
        // ML-KEM-768 they are 1184 bytes for ek, 2400 for dk and 1088 for c.
        const ML_KEM_VARIANT_INFO &v = *key->vinfo;
        ek.resize(static_cast<size_t>(v.pubkey_bytes));
        dk.resize(static_cast<size_t>(v.prvkey_bytes));
        c.resize(static_cast<size_t>(v.ctext_bytes));
        uint8_t k[32];
        // The order matters: the seed has to be in the key before generation, and both the private
        // encoding and the encapsulation need the generated pair. The chain stops at the first
        // step that fails. The shared secret k is dropped, since the rows need just the
        // ciphertext.
        if (kvrl_ml_kem_store_seed(seed.data(), seed.size(), key.get()) == nullptr ||
            kvrl_ml_kem_generate(ek.data(), ek.size(), key.get()) != 1 ||
            kvrl_ml_kem_write_private_key(dk.data(), dk.size(), key.get()) != 1 ||
            kvrl_ml_kem_encaps_seeded(c.data(), c.size(), k, sizeof k, m.data(), m.size(), key.get()) != 1) {
            key.reset();
        }
    }
};

void kem_keygen(benchmark::State &state) {
    KemSetup s(state.range(0));
    for (auto _ : state) {
        // One key object serves the whole run, so each pass first drops the previous pair and
        // stores the seed again. The row therefore counts the wipe and the seed's storing, but no
        // allocation of a key object.
        kvrl_ml_kem_key_wipe_material(s.key.get());
        kvrl_ml_kem_store_seed(s.seed.data(), s.seed.size(), s.key.get());
        if (kvrl_ml_kem_generate(s.ek.data(), s.ek.size(), s.key.get()) != 1) {
            state.SkipWithError("generation failed");
            break;
        }
        benchmark::DoNotOptimize(s.ek.data());
    }
}

void kem_encaps(benchmark::State &state, bool from_bytes) {
    KemSetup s(state.range(0));
    // A second key object is filled from the public encoding alone, so encapsulation runs with
    // what a sender would hold and not with the setup's full pair. This first read serves the row
    // without from_bytes, whose loop never reads the encoding.
    KemKey pub(kvrl_ml_kem_key_new(nullptr, nullptr, kem_nid(state.range(0))));
    kvrl_ml_kem_read_public_key(s.ek.data(), s.ek.size(), pub.get());
    uint8_t k[32];
    for (auto _ : state) {
        if (from_bytes) {
            // The object is emptied and read again inside the timed loop, which adds the decoding
            // and expansion of the public key to the row. The peer's encapsulation does that work
            // in every call.
            kvrl_ml_kem_key_wipe_material(pub.get());
            kvrl_ml_kem_read_public_key(s.ek.data(), s.ek.size(), pub.get());
        }
        // With m fixed, each pass writes the same ciphertext over the setup's c.
        if (kvrl_ml_kem_encaps_seeded(s.c.data(), s.c.size(), k, sizeof k, s.m.data(), s.m.size(), pub.get()) != 1) {
            state.SkipWithError("encapsulation failed");
            break;
        }
        benchmark::DoNotOptimize(k);
    }
}

void kem_decaps(benchmark::State &state, bool from_bytes) {
    KemSetup s(state.range(0));
    uint8_t k[32];
    for (auto _ : state) {
        // Without from_bytes the key is the pair the setup generated. With it, the same object is
        // wiped and filled from dk in each pass, so the row includes the expansion of the private
        // key.
        if (from_bytes) {
            kvrl_ml_kem_key_wipe_material(s.key.get());
            kvrl_ml_kem_read_private_key(s.dk.data(), s.dk.size(), s.key.get());
        }
        if (kvrl_ml_kem_decaps(k, sizeof k, s.c.data(), s.c.size(), s.key.get()) != 1) {
            state.SkipWithError("decapsulation failed");
            break;
        }
        benchmark::DoNotOptimize(k);
    }
}

// One ML-DSA key of the set, a message and its deterministic signature.
struct DsaSetup {
    DsaKey key;
    // The signature follows from seed, msg and rnd alone. That lets envelope_dsa_sign and peer_dsa
    // compare their own signatures with sig byte for byte.
    Bytes seed = fixed(32, 3), msg = fixed(32, 4), rnd = Bytes(32, 0), pk, sig;
    explicit DsaSetup(int64_t set) : key(kvrl_ml_dsa_key_create(nullptr, nullptr, dsa_nid(set))) {
        size_t len = 0;
        // The length depends on the parameter set and not on the key's material, so it can be
        // asked before generation: 2420 bytes for ML-DSA-44, 3309 for 65 and 4627 for 87.
        sig.resize(kvrl_ml_dsa_key_signature_length(key.get()));
        // The seed is staged first and generation then works from it. The argument 1 before the
        // signature buffer gives the signature that the peer makes with the prefix 0, 0; peer_dsa
        // relies on the two being equal.
        if (kvrl_ml_dsa_key_stage_material(key.get(), 0, 0, seed.data(), seed.size(), nullptr, 0) != 1 ||
            kvrl_ml_dsa_generate_key(key.get()) != 1 ||
            kvrl_ml_dsa_sign_message(key.get(), 0, msg.data(), msg.size(), nullptr, 0, rnd.data(), rnd.size(), 1,
                                     sig.data(), &len, sig.size()) != 1) {
            // An empty key marks the failed setup. The return that follows keeps the code below
            // from asking an empty key for its encoding, and pk stays empty.
            key.reset();
            return;
        }
        // The encoding is read through a pointer into the key, so pk takes a copy that does not
        // depend on the key object being cleared or filled again later.
        const uint8_t *p = kvrl_ml_dsa_key_public_encoding(key.get());
        pk.assign(p, p + kvrl_ml_dsa_key_public_length(key.get()));
    }
};

void dsa_keygen(benchmark::State &state) {
    DsaSetup s(state.range(0));
    for (auto _ : state) {
        // Clearing, staging the seed and generating are all timed, on one reused key object.
        // Unlike the ML-KEM row, this one does not write the public encoding to a buffer of the
        // caller.
        kvrl_ml_dsa_key_clear_material(s.key.get());
        kvrl_ml_dsa_key_stage_material(s.key.get(), 0, 0, s.seed.data(), s.seed.size(), nullptr, 0);
        if (kvrl_ml_dsa_generate_key(s.key.get()) != 1) {
            state.SkipWithError("generation failed");
            break;
        }
        benchmark::DoNotOptimize(s.key.get());
    }
}

// ML-DSA signs by rejection sampling: it repeats its main loop until a candidate passes, and the
// number of rounds depends on key, message and rnd. All three are fixed here, so each pass does
// the same number of rounds. Another seed or message in DsaSetup can shift this row noticeably,
// and the figures of two sets also reflect their own round counts.
void dsa_sign(benchmark::State &state) {
    DsaSetup s(state.range(0));
    size_t len = 0;
    for (auto _ : state) {
        if (kvrl_ml_dsa_sign_message(s.key.get(), 0, s.msg.data(), s.msg.size(), nullptr, 0, s.rnd.data(), s.rnd.size(),
                                     1, s.sig.data(), &len, s.sig.size()) != 1) {
            state.SkipWithError("signing failed");
            break;
        }
        benchmark::DoNotOptimize(s.sig.data());
    }
}

void dsa_verify(benchmark::State &state, bool from_bytes) {
    DsaSetup s(state.range(0));
    // The verifying key is built from the public encoding alone, apart from the setup's signing
    // key. It is read once here for the plain row and again in each pass for the row with
    // from_bytes.
    DsaKey pub(kvrl_ml_dsa_key_create(nullptr, nullptr, dsa_nid(state.range(0))));
    kvrl_ml_dsa_read_public_key(pub.get(), s.pk.data(), s.pk.size());
    for (auto _ : state) {
        if (from_bytes) {
            kvrl_ml_dsa_key_clear_material(pub.get());
            kvrl_ml_dsa_read_public_key(pub.get(), s.pk.data(), s.pk.size());
        }
        if (kvrl_ml_dsa_verify_message(pub.get(), 0, s.msg.data(), s.msg.size(), nullptr, 0, 1, s.sig.data(),
                                       s.sig.size()) != 1) {
            state.SkipWithError("verification failed");
            break;
        }
    }
}

// ML-DSA through the envelope: the setup's key imported from its seed into
// the default provider, and one sign-message (or verify-message) context,
// initialised once (a context signs any number of messages).
struct EnvelopeDsa {
    // The struct owns all three handles. A null ctx is the one sign of failure that the callers
    // look at, whichever step went wrong.
    EVP_PKEY *key = nullptr;
    EVP_PKEY_CTX *ctx = nullptr;
    EVP_SIGNATURE *sig = nullptr;
    EnvelopeDsa(DsaSetup &s, int64_t set, bool verify) {
        // The set's number completes the algorithm name, so 65 gives "ML-DSA-65". The same name
        // selects the key type and the signature algorithm.
        const std::string name = "ML-DSA-" + std::to_string(set);
        const KVRL_PARAM kp[] = {KVRL_PARAM_make_octet_string("seed", s.seed.data(), s.seed.size()),
                                 KVRL_PARAM_make_end()};
        EVP_PKEY_CTX *kc = EVP_PKEY_CTX_new_for_name(nullptr, name.c_str(), nullptr);
        // The flag holds only if the context, its set-up and the import all succeeded. The import
        // context is released straight after, as the key does not need it any more.
        const bool made = kc != nullptr && EVP_PKEY_init_fromdata(kc) == 1 &&
                          EVP_PKEY_fromdata(kc, &key, KVRL_KEYMGMT_SELECT_KEYPAIR, const_cast<KVRL_PARAM *>(kp)) == 1;
        EVP_PKEY_CTX_release(kc);
        // The entropy handed over is the setup's rnd, the same bytes the direct call signs with.
        // The comparison at the end of envelope_dsa_sign depends on this.
        const KVRL_PARAM sp[] = {KVRL_PARAM_make_octet_string("test-entropy", s.rnd.data(), s.rnd.size()),
                                 KVRL_PARAM_make_end()};
        sig = EVP_SIGNATURE_fetch_named(nullptr, name.c_str(), nullptr);
        ctx = made ? EVP_PKEY_CTX_new_for_key(nullptr, key, nullptr) : nullptr;
        // A context whose set-up failed is released and cleared at once, so that no caller can
        // sign or verify through a half-prepared one.
        if (ctx != nullptr &&
            (verify ? EVP_PKEY_init_verify_message(ctx, sig, sp) : EVP_PKEY_init_sign_message(ctx, sig, sp)) != 1) {
            EVP_PKEY_CTX_release(ctx);
            ctx = nullptr;
        }
    }
    ~EnvelopeDsa() {
        EVP_PKEY_CTX_release(ctx);
        EVP_SIGNATURE_release(sig);
        EVP_PKEY_release(key);
    }
    // A copy would hold the same three handles and release them a second time in its destructor.
    EnvelopeDsa(const EnvelopeDsa &) = delete;
    EnvelopeDsa &operator=(const EnvelopeDsa &) = delete;
};

void envelope_dsa_sign(benchmark::State &state) {
    DsaSetup s(state.range(0));
    EnvelopeDsa e(s, state.range(0), false);
    Bytes out(s.sig.size());
    for (auto _ : state) {
        // The length goes in as the buffer's capacity and comes back as the signature's size, so
        // it is set again before each call.
        size_t len = out.size();
        if (e.ctx == nullptr || EVP_PKEY_sign(e.ctx, out.data(), &len, s.msg.data(), s.msg.size()) != 1) {
            state.SkipWithError("signing failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // The comparison stands after the loop so that it is not timed. Equal bytes show that the
    // envelope signed with the same key, message and entropy as dsa_sign, which is what makes the
    // difference between the two rows the envelope's cost.
    if (out != s.sig) {
        state.SkipWithError("not the direct call's signature");
    }
}

void envelope_dsa_verify(benchmark::State &state) {
    DsaSetup s(state.range(0));
    EnvelopeDsa e(s, state.range(0), true);
    for (auto _ : state) {
        // The signature checked is the one from the direct call in DsaSetup, so this row also
        // shows that the imported key matches the setup's key. One context serves all passes.
        if (e.ctx == nullptr || EVP_PKEY_verify(e.ctx, s.sig.data(), s.sig.size(), s.msg.data(), s.msg.size()) != 1) {
            state.SkipWithError("verification failed");
            break;
        }
    }
}

// One SLH-DSA key of the set, a message and its deterministic signature.
struct SlhSetup {
    SlhKey key;
    Bytes seeds, msg = fixed(32, 5), sig;
    explicit SlhSetup(const char *name) : key(kvrl_slh_dsa_key_create(nullptr, nullptr, name)) {
        // Three parts of n bytes each: 48 bytes for the 128-bit sets (n = 16) and 96 for
        // SLH-DSA-SHA2-256f (n = 32). The size is read from the key, which is why seeds is filled
        // in the body and not beside msg.
        seeds = fixed(3 * kvrl_slh_dsa_key_n(key.get()), 6);
        sig.resize(kvrl_slh_dsa_key_signature_length(key.get()));
        SlhHash h(kvrl_slh_dsa_hash_ctx_create(key.get()));
        size_t len = 0;
        // The pair has to exist before the signing call, and both use the hash context h. The 0
        // before the signature buffer signs the message as given, without a context prefix; the
        // verification in slh passes 0 as well, and the two must agree.
        if (kvrl_slh_dsa_generate_key_pair(h.get(), key.get(), nullptr, seeds.data(), seeds.size()) != 1 ||
            kvrl_slh_dsa_sign_message(h.get(), msg.data(), msg.size(), nullptr, 0, nullptr, 0, sig.data(), &len,
                                      sig.size()) != 1) {
            key.reset();
        }
    }
};

// The number op picks the operation: 0 generates, 1 signs, 2 verifies, in the order of kSlhOps.
void slh(benchmark::State &state, const char *name, int op) {
    SlhSetup s(name);
    if (s.key == nullptr) {
        state.SkipWithError("set-up failed");
        return;
    }
    // Signing and verification share this context for the whole run, so its creation is not in
    // their rows.
    SlhHash h(kvrl_slh_dsa_hash_ctx_create(s.key.get()));
    size_t len = 0;
    for (auto _ : state) {
        int r;
        if (op == 0) {
            // Generation starts from a reset key and a hash context made for it, so this row
            // counts the reset and the context's creation and release along with the generation
            // itself.
            kvrl_slh_dsa_key_reset(s.key.get());
            SlhHash fresh(kvrl_slh_dsa_hash_ctx_create(s.key.get()));
            r = kvrl_slh_dsa_generate_key_pair(fresh.get(), s.key.get(), nullptr, s.seeds.data(), s.seeds.size());
        } else if (op == 1) {
            r = kvrl_slh_dsa_sign_message(h.get(), s.msg.data(), s.msg.size(), nullptr, 0, nullptr, 0, s.sig.data(),
                                          &len, s.sig.size());
        } else {
            r = kvrl_slh_dsa_verify_message(h.get(), s.msg.data(), s.msg.size(), nullptr, 0, 0, s.sig.data(),
                                            s.sig.size());
        }
        if (r != 1) {
            state.SkipWithError("operation failed");
            break;
        }
        benchmark::DoNotOptimize(s.sig.data());
    }
}

#if defined(KOVREL_BENCH_PQP)

// The peers' entry points of one set.
struct KemPeer {
    // In these three calls the outputs come first: keypair(ek, dk, seed), enc(c, k, ek, m), dec(k,
    // c, dk). The buffers share one pointer type, so the compiler does not notice two swapped
    // outputs.
    int (*keypair)(uint8_t *, uint8_t *, const uint8_t *);
    int (*enc)(uint8_t *, uint8_t *, const uint8_t *, const uint8_t *);
    int (*dec)(uint8_t *, const uint8_t *, const uint8_t *);
};
// The fallback to 1024 matches kem_nid, so both sides run the same set for any value.
KemPeer kem_peer(int64_t bits) {
    if (bits == 512) {
        return {pqp_mlkem512_keypair_derand, pqp_mlkem512_enc_derand, pqp_mlkem512_dec};
    }
    if (bits == 768) {
        return {pqp_mlkem768_keypair_derand, pqp_mlkem768_enc_derand, pqp_mlkem768_dec};
    }
    return {pqp_mlkem1024_keypair_derand, pqp_mlkem1024_enc_derand, pqp_mlkem1024_dec};
}

// The peer works on the library's own data: encapsulation takes the ek, and decapsulation the
// ciphertext and dk, that KemSetup made. Generation writes over ek and dk, which does no harm
// because op stays the same for the whole run.
void peer_kem(benchmark::State &state, int op) {
    KemSetup s(state.range(0));
    const KemPeer p = kem_peer(state.range(0));
    uint8_t k[32];
    for (auto _ : state) {
        const int r = op == 0   ? p.keypair(s.ek.data(), s.dk.data(), s.seed.data())
                      : op == 1 ? p.enc(s.c.data(), k, s.ek.data(), s.m.data())
                                : p.dec(k, s.c.data(), s.dk.data());
        // The peers report success with 0, whereas the library's calls return 1.
        if (r != 0) {
            state.SkipWithError("peer failed");
            break;
        }
        benchmark::DoNotOptimize(k);
        benchmark::DoNotOptimize(s.c.data());
    }
}

struct DsaPeer {
    // This call has no seed parameter. The peer takes its randomness from its own generator, which
    // pqp_rng_set_next loads beforehand.
    int (*keypair)(uint8_t *, uint8_t *);
    // After the output and its length come the message, the prefix, the 32 bytes of rnd and the
    // private key. The verify call below has the same order, with the public key last.
    int (*sign)(uint8_t *, size_t *, const uint8_t *, size_t, const uint8_t *, size_t, const uint8_t *,
                const uint8_t *);
    int (*verify)(const uint8_t *, size_t, const uint8_t *, size_t, const uint8_t *, size_t, const uint8_t *);
};
DsaPeer dsa_peer(int64_t set) {
    if (set == 44) {
        return {pqp_mldsa44_keypair, pqp_mldsa44_signature_internal, pqp_mldsa44_verify_internal};
    }
    if (set == 65) {
        return {pqp_mldsa65_keypair, pqp_mldsa65_signature_internal, pqp_mldsa65_verify_internal};
    }
    return {pqp_mldsa87_keypair, pqp_mldsa87_signature_internal, pqp_mldsa87_verify_internal};
}

// The pure interface's prefix for an empty context: 0, 0.
void peer_dsa(benchmark::State &state, int op) {
    DsaSetup s(state.range(0));
    const DsaPeer p = dsa_peer(state.range(0));
    Bytes pk(s.pk.size()), sk(kvrl_ml_dsa_key_private_length(s.key.get())), sig(s.sig.size());
    // The setup's seed becomes the next bytes the peer draws, so its key generation yields the
    // same key as the library's.
    pqp_rng_set_next(s.seed.data(), s.seed.size());
    p.keypair(pk.data(), sk.data());
    const uint8_t pre[2] = {0, 0};
    size_t len = 0;
    // Nothing is timed unless the peer's public key and signature equal the library's. For signing
    // this matters twice: the inputs are the same, and so is the number of rejection rounds. The
    // signature made here is also the one that the verification row checks.
    if (pk != s.pk || p.sign(sig.data(), &len, s.msg.data(), s.msg.size(), pre, 2, s.rnd.data(), sk.data()) != 0 ||
        sig != s.sig) {
        state.SkipWithError("the peer's key or signature differs");
        return;
    }
    for (auto _ : state) {
        int r;
        if (op == 0) {
            // Each generation draws the seed from the peer's generator, so it is loaded again
            // before every call; this is part of the timed row.
            pqp_rng_set_next(s.seed.data(), s.seed.size());
            r = p.keypair(pk.data(), sk.data());
        } else if (op == 1) {
            r = p.sign(sig.data(), &len, s.msg.data(), s.msg.size(), pre, 2, s.rnd.data(), sk.data());
        } else {
            r = p.verify(sig.data(), sig.size(), s.msg.data(), s.msg.size(), pre, 2, pk.data());
        }
        if (r != 0) {
            state.SkipWithError("peer failed");
            break;
        }
        benchmark::DoNotOptimize(sig.data());
    }
}

struct SpxPeer {
    // Here the seed is a parameter, but the signing call has none for its randomiser, which comes
    // from the peer's generator instead.
    int (*keypair)(unsigned char *, unsigned char *, const unsigned char *);
    int (*sign)(uint8_t *, size_t *, const uint8_t *, size_t, const uint8_t *);
    int (*verify)(const uint8_t *, size_t, const uint8_t *, size_t, const uint8_t *);
};

void peer_slh(benchmark::State &state, const char *name, SpxPeer p, int op) {
    SlhSetup s(name);
    if (s.key == nullptr) {
        state.SkipWithError("set-up failed");
        return;
    }
    const size_t n = kvrl_slh_dsa_key_n(s.key.get());
    // The public key is PK.seed and PK.root, and the private key is SK.seed, SK.prf and the public
    // key again. With n = 16 that makes 32 and 64 bytes.
    Bytes pk(2 * n), sk(4 * n), sig(s.sig.size());
    p.keypair(pk.data(), sk.data(), s.seeds.data());
    // The comparison covers the public key and not the signature, so the verification row below
    // checks a signature the peer made itself.
    if (std::memcmp(pk.data(), kvrl_slh_dsa_key_public_bytes(s.key.get()), 2 * n) != 0) {
        state.SkipWithError("the peer's key differs");
        return;
    }
    // PK.seed is the first n bytes of the public key, so the pointer into pk is enough. Generation
    // in the loop starts from the same seeds and writes the same bytes there.
    const uint8_t *optrand = pk.data();  // PK.seed, as the deterministic variant
    size_t len = 0;
    pqp_rng_set_next(optrand, n);
    // This untimed signature gives the verification row something valid to check.
    p.sign(sig.data(), &len, s.msg.data(), s.msg.size(), sk.data());
    for (auto _ : state) {
        int r;
        if (op == 0) {
            r = p.keypair(pk.data(), sk.data(), s.seeds.data());
        } else if (op == 1) {
            // The signing call draws its randomiser from the generator, so PK.seed is loaded again
            // before each one.
            pqp_rng_set_next(optrand, n);
            r = p.sign(sig.data(), &len, s.msg.data(), s.msg.size(), sk.data());
        } else {
            r = p.verify(sig.data(), sig.size(), s.msg.data(), s.msg.size(), pk.data());
        }
        if (r != 0) {
            state.SkipWithError("peer failed");
            break;
        }
        benchmark::DoNotOptimize(sig.data());
    }
}

#endif

// Each Arg makes a row of its own; the value reaches the function as state.range(0) and follows
// the family's name, as in MLKEM_keygen/kovrel/512.
void kem_sets(benchmark::internal::Benchmark *b) { b->Arg(512)->Arg(768)->Arg(1024)->Unit(benchmark::kMicrosecond); }
void dsa_sets(benchmark::internal::Benchmark *b) { b->Arg(44)->Arg(65)->Arg(87)->Unit(benchmark::kMicrosecond); }

// The extra arguments are bound to the function at registration, and sets then spreads the family
// over its parameter sets. With kem_sets and false, for example, kem_encaps gives three rows that
// all use the key read beforehand.
template <class F, class... A>
void add(const char *name, void (*sets)(benchmark::internal::Benchmark *), F fn, A... args) {
    sets(kvrl_bench::fixed_iterations(benchmark::RegisterBenchmark(name, fn, args...)));
}

// The SLH-DSA sets the peer has.
struct SlhSet {
    // The name is the algorithm name the library looks up; the label is the part that goes into
    // the row's name.
    const char *name, *label;
#if defined(KOVREL_BENCH_PQP)
    SpxPeer peer;
#endif
};
#if defined(KOVREL_BENCH_PQP)
// The comma belongs to the macro so that an entry of the table is valid either way: with the peer
// it gains a third member, without it the macro is empty and two remain. The id is pasted into the
// function names, so sha2_128f gives pqp_spx_sha2_128f_signature.
#define KVRL_SPX(id) \
    , SpxPeer { pqp_spx_##id##_seed_keypair, pqp_spx_##id##_signature, pqp_spx_##id##_verify }
#else
#define KVRL_SPX(id)
#endif
const SlhSet kSlhSets[] = {
    {"SLH-DSA-SHA2-128f", "SHA2_128f" KVRL_SPX(sha2_128f)},
    {"SLH-DSA-SHA2-128s", "SHA2_128s" KVRL_SPX(sha2_128s)},
    {"SLH-DSA-SHAKE-128f", "SHAKE_128f" KVRL_SPX(shake_128f)},
    {"SLH-DSA-SHA2-256f", "SHA2_256f" KVRL_SPX(sha2_256f)},
};
#undef KVRL_SPX
// The index is the op that slh and peer_slh take, so the order here must match their branches.
constexpr const char *kSlhOps[] = {"keygen", "sign", "verify"};

void register_all() {
    add("MLKEM_keygen/kovrel", kem_sets, kem_keygen);
    add("MLKEM_encaps/kovrel", kem_sets, kem_encaps, false);
    add("MLKEM_encaps_bytes/kovrel", kem_sets, kem_encaps, true);
    add("MLKEM_decaps/kovrel", kem_sets, kem_decaps, false);
    add("MLKEM_decaps_bytes/kovrel", kem_sets, kem_decaps, true);
    add("MLDSA_keygen/kovrel", dsa_sets, dsa_keygen);
    add("MLDSA_sign/kovrel", dsa_sets, dsa_sign);
    add("MLDSA_verify/kovrel", dsa_sets, dsa_verify, false);
    add("MLDSA_verify_bytes/kovrel", dsa_sets, dsa_verify, true);
    add("MLDSA_sign/envelope", dsa_sets, envelope_dsa_sign);
    add("MLDSA_verify/envelope", dsa_sets, envelope_dsa_verify);
    for (const SlhSet &set : kSlhSets) {
        for (int op = 0; op < 3; ++op) {
            // For the first set and op 0 the row is SLHDSA_SHA2_128f_keygen. The column is written
            // into the name as /1, since these rows have no Arg to supply it.
            const std::string row = std::string("SLHDSA_") + set.label + "_" + kSlhOps[op];
            kvrl_bench::fixed_iterations(benchmark::RegisterBenchmark((row + "/kovrel/1").c_str(), slh, set.name, op))
                ->Unit(benchmark::kMillisecond);
#if defined(KOVREL_BENCH_PQP)
            kvrl_bench::fixed_iterations(
                benchmark::RegisterBenchmark((row + "/pqp/1").c_str(), peer_slh, set.name, set.peer, op))
                ->Unit(benchmark::kMillisecond);
#endif
        }
    }
#if defined(KOVREL_BENCH_PQP)
    add("MLKEM_keygen/pqp", kem_sets, peer_kem, 0);
    add("MLKEM_encaps/pqp", kem_sets, peer_kem, 1);
    // The peer expands the encoded key in every call, so its plain and _bytes rows run the same
    // function with the same op. Both are registered so that each library family has a rival row
    // under its own name.
    add("MLKEM_encaps_bytes/pqp", kem_sets, peer_kem, 1);
    add("MLKEM_decaps/pqp", kem_sets, peer_kem, 2);
    add("MLKEM_decaps_bytes/pqp", kem_sets, peer_kem, 2);
    add("MLDSA_keygen/pqp", dsa_sets, peer_dsa, 0);
    add("MLDSA_sign/pqp", dsa_sets, peer_dsa, 1);
    add("MLDSA_verify/pqp", dsa_sets, peer_dsa, 2);
    add("MLDSA_verify_bytes/pqp", dsa_sets, peer_dsa, 2);
#endif
}

}  // namespace

KVRL_BENCH_MAIN(register_all)
