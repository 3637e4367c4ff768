// The work whose instructions bench/insn_count.sh counts under qemu-user's
// instruction-counting plugin: one primitive in one form, run reps times
// over a message of the given length.
//
//     insn_count <primitive>/<form> <bytes> <reps>
//
// primitive/form: poly1305/<form>, chacha20/<form> (rows of their kForms
// tables), sha1, md5, sha256, sha512, sha3_256, and with Nettle in the
// build the same digests of Nettle as nettle_sha1 and so on; AES-128 as
// aes_ctr/<form> and aes_gcm/<form> (rows of kvrl::aes::kForms, CTR and GCM
// sealing through the form's CTR routine, CBC decryption through its CBC
// routine as aes_cbc_decrypt/<form>), GHASH alone as ghash/<form> (the
// message as GCM's additional data), and Nettle's as nettle_aes_ctr,
// nettle_aes_gcm and nettle_aes_cbc_decrypt; AES-256 CTR as
// aes256_ctr/<form>; RAND_bytes of the message's length as rand_bytes;
// HMAC through the envelope, keyed for every message, as hmac/SHA256 and
// hmac/SHA384, in one call (HMAC()) as hmac_oneshot/SHA256, and Nettle's
// as nettle_hmac/sha256 and nettle_hmac/sha384; HKDF-SHA256 deriving
// <bytes> on a prepared context as hkdf, Nettle's as nettle_hkdf;
// TLS13-KDF's HKDF-Expand-Label with its inputs given to each derive as
// tls13_expand, Nettle's as nettle_hkdf/tls13_expand.
// The script runs each twice, with reps and with none, so the difference
// is the work alone.
#include "internal/aes.h"
#include "internal/chacha.h"
#include "internal/md5.h"
#include "internal/modes.h"
#include "internal/poly1305.h"
#include "internal/sha.h"
#include "internal/sha3.h"

#include <kovrel/crypto.h>
#include <kovrel/evp.h>
#include <kovrel/hmac.h>
#include <kovrel/params.h>
#include <kovrel/rand.h>

#include "test/support/session.h"

#include "internal/cpu.h"

#if defined(KOVREL_BENCH_NETTLE)
#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <nettle/ctr.h>
#include <nettle/gcm.h>
#include <nettle/hkdf.h>
#include <nettle/hmac.h>
#include <nettle/md5.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>
#include <nettle/sha3.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Looks a form up by its exact name. The result is null both for an unknown name and for a form
// this CPU cannot run, and callers exit with 3 in either case.
template <class Form, size_t N>
const Form *find(const Form (&forms)[N], const std::string &name) {
    for (const Form &f : forms) {
        if (name == f.name) {
            return runs(f, kvrl_cpu_caps()) ? &f : nullptr;
        }
    }
    return nullptr;
}

// One whole digest with a fresh context. The functions are template arguments, so the calls are
// direct and every instance has the one signature that main's function pointer needs.
template <class Ctx, auto Init, auto Update, auto Final>
void digest(const std::vector<uint8_t> &msg, uint8_t *out) {
    Ctx c;
    Init(&c);
    Update(&c, msg.data(), msg.size());
    Final(out, &c);
}

#if defined(KOVREL_BENCH_NETTLE)
// The counterpart for Nettle, whose update takes the length before the data and whose digest call
// is told how many bytes to write.
template <class Ctx, auto Init, auto Update, auto Digest, size_t Size>
void nettle(const std::vector<uint8_t> &msg, uint8_t *out) {
    Ctx c;
    Init(&c);
    Update(&c, msg.size(), msg.data());
    Digest(&c, Size, out);
}
#endif

void sha3_256(const std::vector<uint8_t> &msg, uint8_t *out) {
    KECCAK1600_CTX c;
    // 0x06 is the domain and padding byte that FIPS 202 gives the SHA-3 hashes, and 256 the digest
    // length in bits, which final then writes as 32 bytes.
    kvrl_sha3_init(&c, 0x06, 256);
    // The Keccak routines are named here by hand, after init and before the first update, so they
    // are in place when message bytes arrive.
    c.meth = KECCAK1600_METHOD{keccak_method_absorb, keccak_method_final, nullptr};
    kvrl_sha3_update(&c, msg.data(), msg.size());
    kvrl_sha3_final(&c, out, 32);
}

}  // namespace

// Set-up for the chosen primitive is done outside its loop, so a run with zero reps executes it
// too and it cancels in the script's subtraction. The exit status is 2 for bad usage or an unknown
// primitive, 3 for a form that is not available or a failed library call, and 0 otherwise.
int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <primitive>[/<form>] <bytes> <reps>\n", argv[0]);
        return 2;
    }
    const kvrl_test::Session opener;
    KOVREL_init_crypto(KOVREL_INITOPT_BASE_ONLY, nullptr);
    const std::string what = argv[1];
    const std::string prim = what.substr(0, what.find('/'));
    // Only the first slash splits: "hmac/SHA256" gives prim "hmac" and form "SHA256", while "sha1"
    // leaves the form empty.
    const std::string form = what.find('/') == std::string::npos ? "" : what.substr(what.find('/') + 1);
    // strtoul yields 0 for text that is not a number, which gives an empty message.
    std::vector<uint8_t> msg(std::strtoul(argv[2], nullptr, 10), 0x5a);
    const long reps = std::strtol(argv[3], nullptr, 10);
    // Zeroed because several primitives write to msg and leave out alone, yet the last line prints
    // from it. 64 bytes hold the longest digest used, SHA-512's.
    uint8_t out[64] = {};
    // The bytes after the seventeenth are zero. AES-128 reads the first 16, while AES-256,
    // Poly1305 and the HMAC rows read all 32.
    static const uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    static const uint32_t key_words[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // ChaCha20's last four state words: the block counter first, then the 96-bit nonce.
    static const uint32_t counter[4] = {1, 2, 3, 4};

    // Set only for primitives that need no form or lasting set-up. Null sends control on to the
    // chain after the Nettle section.
    void (*fixed)(const std::vector<uint8_t> &, uint8_t *) = nullptr;
    if (prim == "sha1") {
        fixed = digest<SHA_CTX, kvrl_sha1_init, kvrl_sha1_update, kvrl_sha1_final>;
    } else if (prim == "md5") {
        fixed = digest<MD5_CTX, kvrl_md5_init, kvrl_md5_update, kvrl_md5_final>;
    } else if (prim == "sha256") {
        fixed = digest<SHA256_CTX, kvrl_sha256_init, kvrl_sha256_update, kvrl_sha256_final>;
    } else if (prim == "sha512") {
        fixed = digest<SHA512_CTX, kvrl_sha512_init, kvrl_sha512_update, kvrl_sha512_final>;
    } else if (prim == "sha3_256") {
        fixed = sha3_256;
    }
#if defined(KOVREL_BENCH_NETTLE)
    // A chain of its own, so a digest already chosen above is left as it is when none of these
    // names matches.
    if (prim == "nettle_sha1") {
        fixed = nettle<sha1_ctx, sha1_init, sha1_update, sha1_digest, SHA1_DIGEST_SIZE>;
    } else if (prim == "nettle_md5") {
        fixed = nettle<md5_ctx, md5_init, md5_update, md5_digest, MD5_DIGEST_SIZE>;
    } else if (prim == "nettle_sha256") {
        fixed = nettle<sha256_ctx, sha256_init, sha256_update, sha256_digest, SHA256_DIGEST_SIZE>;
    } else if (prim == "nettle_sha512") {
        fixed = nettle<sha512_ctx, sha512_init, sha512_update, sha512_digest, SHA512_DIGEST_SIZE>;
    } else if (prim == "nettle_sha3_256") {
        fixed = nettle<sha3_256_ctx, sha3_256_init, sha3_256_update, sha3_256_digest, SHA3_256_DIGEST_SIZE>;
    } else if (prim == "nettle_hmac" || prim == "nettle_hkdf") {
        hmac_sha256_ctx h256;
        // SHA-384 runs on SHA-512's state with other starting values, which is why its HMAC uses
        // the SHA-512 context type.
        hmac_sha512_ctx h384;
        // Nettle's HKDF functions take generic callbacks over an untyped context, so the typed
        // HMAC functions have to be cast.
        auto *update = reinterpret_cast<nettle_hash_update_func *>(hmac_sha256_update);
        auto *digest = reinterpret_cast<nettle_hash_digest_func *>(hmac_sha256_digest);
        // The choice made once, so that the loop costs each primitive alike.
        const int op = prim == "nettle_hkdf" ? (form == "tls13_expand" ? 0 : 1) : form == "sha384" ? 2 : 3;
        for (long i = 0; i < reps; ++i) {
            if (op == 0) {
                // HKDF-Expand-Label: the HkdfLabel built, then HKDF-Expand.
                uint8_t info[2 + 1 + 18 + 1 + 32];
                info[0] = 0;
                info[1] = static_cast<uint8_t>(msg.size());
                // The label is "tls13 " and "c hs traffic", 6 + 12 = 18 bytes. It fills offsets 3
                // to 20, the context length sits at 21 and the context runs from 22 to 53, which
                // ends the 54-byte array exactly.
                info[2] = 18;
                std::memcpy(info + 3, "tls13 c hs traffic", 18);
                info[21] = 32;
                std::memcpy(info + 22, key, 32);
                // Keyed inside the loop, so hashing the HMAC pads counts towards each derivation.
                hmac_sha256_set_key(&h256, sizeof key, key);
                // The output lands in msg, so <bytes> is the length derived, not the length of an
                // input.
                hkdf_expand(&h256, update, digest, SHA256_DIGEST_SIZE, sizeof info, info, msg.size(), msg.data());
            } else if (op == 1) {
                uint8_t prk[SHA256_DIGEST_SIZE];
                // In HKDF-Extract the salt is the HMAC key and the secret is the message; the same
                // 32 bytes serve as both here.
                hmac_sha256_set_key(&h256, sizeof key, key);
                hkdf_extract(&h256, update, digest, SHA256_DIGEST_SIZE, sizeof key, key, prk);
                // Expand is keyed with the extracted key, so the context must be keyed again
                // before it is used for the second step.
                hmac_sha256_set_key(&h256, sizeof prk, prk);
                hkdf_expand(&h256, update, digest, SHA256_DIGEST_SIZE, 16, key, msg.size(), msg.data());
            } else if (op == 2) {
                // Keyed for every message, to match EVP_MAC_init being given the key on each pass
                // of the envelope's row.
                hmac_sha384_set_key(&h384, sizeof key, key);
                hmac_sha384_update(&h384, msg.size(), msg.data());
                hmac_sha384_digest(&h384, SHA384_DIGEST_SIZE, out);
            } else {
                hmac_sha256_set_key(&h256, sizeof key, key);
                hmac_sha256_update(&h256, msg.size(), msg.data());
                hmac_sha256_digest(&h256, SHA256_DIGEST_SIZE, out);
            }
        }
        // Printing a byte that depends on the results keeps the work from being dropped as unused.
        // The test for an empty message avoids reading msg[0] when there is none.
        std::printf("%02x\n", out[0] ^ (msg.empty() ? 0 : msg[0]));
        return 0;
    } else if (prim == "nettle_aes_ctr" || prim == "nettle_aes_gcm" || prim == "nettle_aes_cbc_decrypt") {
        aes128_ctx aes;
        gcm_aes128_ctx gcm;
        // CBC decryption runs the inverse cipher and needs its key schedule; CTR uses the forward
        // cipher in both directions.
        if (prim == "nettle_aes_cbc_decrypt") {
            aes128_set_decrypt_key(&aes, key);
        } else {
            aes128_set_encrypt_key(&aes, key);
        }
        // Keyed for all three primitives, though only GCM uses it; being outside the loop, it does
        // not show in the difference.
        gcm_aes128_set_key(&gcm, key);
        // CBC and CTR update the IV in place, so each repetition carries on from the one before.
        // GCM reads the first 12 bytes.
        uint8_t iv[16] = {9, 8, 7};
        const int op = prim == "nettle_aes_cbc_decrypt" ? 0 : prim == "nettle_aes_ctr" ? 1 : 2;
        for (long i = 0; i < reps; ++i) {
            if (op == 0) {
                // Decrypts msg onto itself, so later repetitions work on earlier output. CBC
                // handles whole blocks, so <bytes> has to be a multiple of 16.
                cbc_decrypt(&aes, reinterpret_cast<nettle_cipher_func *>(aes128_decrypt), 16, iv, msg.size(),
                            msg.data(), msg.data());
            } else if (op == 1) {
                ctr_crypt(&aes, reinterpret_cast<nettle_cipher_func *>(aes128_encrypt), 16, iv, msg.size(), msg.data(),
                          msg.data());
            } else {
                // Setting the IV begins a new message, so each repetition covers a complete seal:
                // IV, encryption and tag.
                gcm_aes128_set_iv(&gcm, 12, iv);
                gcm_aes128_encrypt(&gcm, msg.size(), msg.data(), msg.data());
                gcm_aes128_digest(&gcm, 16, out);
            }
        }
        std::printf("%02x\n", out[0] ^ (msg.empty() ? 0 : msg[0]));
        return 0;
    }
#endif
    if (fixed != nullptr) {
        for (long i = 0; i < reps; ++i) {
            fixed(msg, out);
        }
    } else if (prim == "poly1305") {
        const kvrl::poly1305::Form *f = find(kvrl::poly1305::kForms, form);
        if (f == nullptr) {
            return 3;
        }
        for (long i = 0; i < reps; ++i) {
            // Poly1305 is a one-time authenticator, so each message gets a newly keyed context.
            // init_form is handed the row found above, which ties the count to the form that was
            // asked for.
            POLY1305_CTX ctx;
            kvrl::poly1305::init_form(&ctx, key, *f);
            kvrl_poly1305_update(&ctx, msg.data(), msg.size());
            kvrl_poly1305_final(&ctx, out);
        }
    } else if (prim == "chacha20") {
        const kvrl::chacha::Form *f = find(kvrl::chacha::kForms, form);
        if (f == nullptr) {
            return 3;
        }
        for (long i = 0; i < reps; ++i) {
            // Encrypts in place from the same key and counter each time, so a second repetition
            // undoes the first; the work is the same.
            f->ctr32(msg.data(), msg.data(), msg.size(), key_words, counter);
        }
    } else if (prim == "rand_bytes") {
        // A first call outside the loop takes any first-use set-up of the generator. It happens
        // with zero reps as well, so it drops out of the difference.
        if (RAND_bytes(msg.data(), static_cast<int>(msg.size())) != 1) {
            return 3;
        }
        for (long i = 0; i < reps; ++i) {
            RAND_bytes(msg.data(), static_cast<int>(msg.size()));
        }
    } else if (prim == "aes_ctr" || prim == "aes256_ctr" || prim == "aes_gcm" || prim == "ghash" ||
               prim == "aes_cbc_decrypt") {
        const kvrl::aes::Form *f = find(kvrl::aes::kForms, form);
        if (f == nullptr) {
            return 3;
        }
        // Only CBC decryption takes the decryption schedule. GHASH needs the encryption one too,
        // since GCM's hash key is the encryption of a zero block.
        AES_KEY aes;
        (prim == "aes_cbc_decrypt" ? f->set_decrypt_key : f->set_encrypt_key)(key, prim == "aes256_ctr" ? 256 : 128,
                                                                              &aes);
        GCM128_CONTEXT gcm;
        // The AES schedule must be complete by now, because the hash key is derived through it.
        CRYPTO_gcm128_init(&gcm, &aes, f->encrypt);
        unsigned char iv[16] = {9, 8, 7}, ecount[16];
        // Zero means that no keystream is left over from an earlier call, so ecount is filled
        // before it is read.
        unsigned num = 0;
        // The choice made once, so that the loop costs each primitive alike.
        const int op = prim == "aes_cbc_decrypt"                   ? 0
                       : prim == "aes_ctr" || prim == "aes256_ctr" ? 1
                       : prim == "ghash"                           ? 2
                                                                   : 3;
        for (long i = 0; i < reps; ++i) {
            if (op == 0) {
                // The closing 0 selects decryption, to go with the decryption schedule set above.
                f->cbc(msg.data(), msg.data(), msg.size(), &aes, iv, 0);
            } else if (op == 1) {
                if (f->ctr != nullptr) {  // only the bitsliced form has one
                    CRYPTO_ctr128_encrypt_ctr32(msg.data(), msg.data(), msg.size(), &aes, iv, ecount, &num, f->ctr);
                } else {
                    // Without a CTR routine of its own, a form makes its keystream through its
                    // single-block function.
                    CRYPTO_ctr128_encrypt(msg.data(), msg.data(), msg.size(), &aes, iv, ecount, &num, f->encrypt);
                }
            } else if (op == 2) {
                CRYPTO_gcm128_setiv(&gcm, iv, 12);
                // Additional data is hashed but not encrypted, so giving the message as such
                // leaves GHASH, plus the little that starts and finishes a tag.
                CRYPTO_gcm128_aad(&gcm, msg.data(), msg.size());
                CRYPTO_gcm128_tag(&gcm, out, 16);
            } else {
                CRYPTO_gcm128_setiv(&gcm, iv, 12);
                CRYPTO_gcm128_encrypt_ctr32(&gcm, msg.data(), msg.data(), msg.size(), f->ctr);
                CRYPTO_gcm128_tag(&gcm, out, 16);
            }
        }
    } else if (prim == "hmac" || prim == "hmac_oneshot") {
        EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        // A failed fetch leaves ctx null, so one test further down covers the fetch, the context
        // and the settings.
        EVP_MAC_CTX *ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
        EVP_MD *md = EVP_MD_fetch(nullptr, form.c_str(), nullptr);
        // The form is the digest's name here, as in hmac/SHA384. A length of 0 has the string
        // measured up to its terminator.
        const KVRL_PARAM params[] = {KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(form.c_str()), 0),
                                     KVRL_PARAM_make_end()};
        if (ctx == nullptr || md == nullptr || EVP_MAC_CTX_set_params(ctx, params) != 1) {
            return 3;
        }
        // Both variants have gone through the same fetches and context set-up by now, so only the
        // loop differs between them.
        const bool oneshot = prim == "hmac_oneshot";
        for (long i = 0; i < reps; ++i) {
            size_t len = 0;
            if (oneshot) {
                (void)HMAC(md, key, sizeof key, msg.data(), msg.size(), out, nullptr);
            } else if (EVP_MAC_init(ctx, key, sizeof key, nullptr) != 1 ||
                       EVP_MAC_update(ctx, msg.data(), msg.size()) != 1 ||
                       EVP_MAC_final(ctx, out, &len, sizeof out) != 1) {
                return 3;
            }
        }
        EVP_MD_free(md);
        EVP_MAC_CTX_free(ctx);
        EVP_MAC_free(mac);
    } else if (prim == "tls13_expand") {
        EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "TLS13-KDF", nullptr);
        EVP_KDF_CTX *ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
        // These stay the same from one derive to the next, so they are set once, before the loop.
        const KVRL_PARAM setup[] = {
            KVRL_PARAM_make_utf8_string("digest", const_cast<char *>("SHA256"), 0),
            KVRL_PARAM_make_utf8_string("mode", const_cast<char *>("EXPAND_ONLY"), 0),
            KVRL_PARAM_make_octet_string("prefix", const_cast<char *>("tls13 "), 6),
            KVRL_PARAM_make_end(),
        };
        // Key, label and data go in with each derive, so the cost of reading them is part of what
        // is counted. The label comes without "tls13 ", which the prefix setting supplies.
        const KVRL_PARAM each[] = {
            KVRL_PARAM_make_octet_string("key", const_cast<uint8_t *>(key), sizeof key),
            KVRL_PARAM_make_octet_string("label", const_cast<char *>("c hs traffic"), 12),
            KVRL_PARAM_make_octet_string("data", const_cast<uint8_t *>(key), sizeof key),
            KVRL_PARAM_make_end(),
        };
        if (ctx == nullptr || EVP_KDF_CTX_set_params(ctx, setup) != 1) {
            return 3;
        }
        for (long i = 0; i < reps; ++i) {
            // Writes over msg, whose size sets the output length.
            if (EVP_KDF_derive(ctx, msg.data(), msg.size(), each) != 1) {
                return 3;
            }
        }
        EVP_KDF_CTX_free(ctx);
        EVP_KDF_free(kdf);
    } else if (prim == "hkdf") {
        EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
        EVP_KDF_CTX *ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
        // Everything is settled in advance, so the derives below pass no parameters. The values
        // match the nettle_hkdf row: the key again as salt, and its first 16 bytes as info.
        const KVRL_PARAM params[] = {
            KVRL_PARAM_make_utf8_string("digest", const_cast<char *>("SHA256"), 0),
            KVRL_PARAM_make_octet_string("key", const_cast<uint8_t *>(key), sizeof key),
            KVRL_PARAM_make_octet_string("salt", const_cast<uint8_t *>(key), sizeof key),
            KVRL_PARAM_make_octet_string("info", const_cast<uint8_t *>(key), 16),
            KVRL_PARAM_make_end(),
        };
        if (ctx == nullptr || EVP_KDF_CTX_set_params(ctx, params) != 1) {
            return 3;
        }
        for (long i = 0; i < reps; ++i) {
            if (EVP_KDF_derive(ctx, msg.data(), msg.size(), nullptr) != 1) {
                return 3;
            }
        }
        EVP_KDF_CTX_free(ctx);
        EVP_KDF_free(kdf);
    } else {
        std::fprintf(stderr, "unknown primitive %s\n", what.c_str());
        return 2;
    }
    // For primitives that write only to msg, out[0] is still zero and this prints msg[0];
    // otherwise it mixes the two.
    std::printf("%02x\n", out[0] ^ (msg.empty() ? 0 : msg[0]));
    return 0;
}
