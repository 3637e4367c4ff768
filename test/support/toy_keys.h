// Test support: providers of one toy key type, written as an application
// writes one, so that the key layer shows before the real key types exist.
//
// "TOY" (aliases "TOY-ALIAS" and 1.3.6.1.4.1.99999.2.1) is a discrete-log
// key over a small prime: domain parameters are a named group (a prime p
// below 2^31 and a generator g), the private key x is below p - 1 and the
// public key is y = g^x mod p.  Its key management generates (deterministic
// from the "toy-seed" setting, reporting progress twice), imports and
// exports ("group" as text, "priv" and "pub" as unsigned integers; it
// also imports them as raw keys, 4 bytes most significant first),
// matches, validates (a full check of a key pair recomputes y), says
// whether it holds each part, duplicates, and reads and writes parameters:
// "bits", "security-bits", "max-size" (kMaxSize; no "security-category"), the
// default or mandatory digest by the key's digest rule, "encoded-pub-key"
// (y as 4 bytes, big-endian), "toy-big" (a 3000-byte number), "toy-num"
// (a number that can also be set), and the settings "toy-check" (the answer every validation then gives: -1, 0 or
// 1), "toy-digest-rule" and "point-format".
//
// The export and the generation call the library's callbacks with no data
// base installed, as an application's provider does.
//
// "TOY-NOCHECK" is the same key management without validate, match and
// set-parameters functions.
//
// The same algorithms come from three providers: "toy-keys", "toy-keys-2"
// (a second provider, so that keys move between providers through the
// export cache) and "toy-keys-nostore" (tables the method store must not
// keep, so that its methods are counted).  The operations of the key type
// join as rows of the providers' offers in toy_keys.cpp, beside the key
// management.
//
// The toy signature ("TOY", in "toy-keys" and "toy-keys-2") signs a
// message m with the four bytes, most significant first, of y xor h(m) (h
// a 32-bit FNV-1a), in every form: one-shot, verify-recover (the
// recovered data is h(m)), message streaming with a "signature" parameter
// for the verify final, and digest-and-sign, whose digest name it reports
// as its "digest" and of which it refuses "toy-refused".  It reports its
// AlgorithmIdentifier ("algorithm-id": kSignatureOid with the parameters)
// and takes and reports the parameters alone ("algorithm-id-params", DER
// of up to 16 bytes; a NULL at first).  Its key types
// are "TOY".  "TOY-NOCHECK" keys sign only through one-shot
// digest-and-sign ("toy-keys").
//
// The toy key exchange ("TOY", in both) derives y'^x mod p as four bytes,
// most significant first; it refuses a peer of another group.
//
// "toy-keys" also offers a "GENERIC-SECRET" symmetric key management (keys
// of 1 to 64 bytes, imported and exported as "raw-bytes"), and its
// exchange derives straight into such a key when asked for 4 bytes
// (secret_was_derived tells such key data from imported bytes).
//
// The toy KEM ("TOY", in both) encapsulates to y with an ephemeral r: the
// wrapped key g^r and the secret y^r, four bytes each; its authenticated
// forms xor in y^s of the sender's key s.  The toy asymmetric cipher
// ("TOY", in both) encrypts up to kMaxSize - 4 bytes m to y as g^r (four
// bytes) followed by m xor a keystream seeded with y^r.  Both need the
// public key to encrypt and the private key to decrypt.
//
// The toy operation (operation number kToyOperation, algorithm "TOY") is
// the smallest operation on a key, for the key context's operation-init
// path: a context that keeps the key data it was initialised with, the
// settable and gettable "toy-label" and the gettable "toy-pub" (the key's
// y); an init with "toy-refuse" set refuses.  "toy-ops-only" offers it
// without any key management.  The "toy-keys" provider offers it a second
// time under kToyDeriveOperation, for a front end whose method record
// makes its context without the property query.
#pragma once

#include <kovrel/core.h>
#include <kovrel/pkey.h>

#include <atomic>
#include <cstdint>

namespace kvrl_test::toy {

struct Group {
    const char *name;
    uint32_t p;
    uint32_t g;
};
// The object identifiers of the key type and of its signature
// (1.3.6.1.4.1.99999.2.1 and .2.2); the signature's as DER.
inline constexpr const char *kKeyTypeOidText = "1.3.6.1.4.1.99999.2.1";
inline constexpr const char *kSignatureOidText = "1.3.6.1.4.1.99999.2.2";
inline constexpr unsigned char kSignatureOid[] = {0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04,
                                                  0x01, 0x86, 0x8D, 0x1F, 0x02, 0x02};

// The largest output of a key's operations ("max-size").
inline constexpr size_t kMaxSize = 40;

inline constexpr Group kGroups[] = {{"toy-a", 2147483647u, 7u}, {"toy-b", 1000000007u, 5u}};

// How a key answers for its digest: "default-digest" SHA2-256, a
// "mandatory-digest" SHA2-512, no answer at all, or an empty mandatory
// digest.
enum DigestRule : int { kDefaultDigest = 0, kMandatoryDigest = 1, kNoDigest = 2, kEmptyMandatory = 3 };

// The key data.
struct Key {
    const Group *group = nullptr;
    uint32_t priv = 0;
    uint32_t pub = 0;
    bool has_priv = false;
    bool has_pub = false;
    int forced_check = 2;  // 2: check for real; else the answer of every validation
    int digest_rule = kDefaultDigest;
    uint32_t num = 0;  // "toy-num", a number kept for the big-number accessors
    char point_format[16] = "uncompressed";
};

// What the implementations have seen, over all tests of the process.
struct Counters {
    std::atomic<int> keys{0};  // key data alive
    std::atomic<int> exports{0};
    std::atomic<int> imports{0};
    std::atomic<int> validations{0};
    std::atomic<int> generations{0};
    std::atomic<int> gen_contexts{0};                   // alive
    std::atomic<int> op_contexts{0};                    // alive
    std::atomic<KVRL_CALLBACK> last_callback{nullptr};  // the export's or generation's, as received
};
Counters &counters();

// Whether the key data of a toy secret key came from the exchange's own
// derivation into a key.
bool secret_was_derived(const void *keydata);

// g^x mod p.
uint32_t power(uint32_t g, uint32_t x, uint32_t p);
const Group *group_named(const char *name);

// Registers the four providers in a context (not activated).
bool add_providers(KVRL_LIB_CTX *ctx);

inline constexpr const char *kProvider = "toy-keys";
inline constexpr const char *kSecondProvider = "toy-keys-2";
inline constexpr const char *kNoStoreProvider = "toy-keys-nostore";
inline constexpr const char *kOpsOnlyProvider = "toy-ops-only";

// The toy operation and its dispatch identifiers.
inline constexpr int kToyOperation = 200;
inline constexpr int kToyDeriveOperation = 201;
enum : int {
    kOpNewCtx = 1,       // (provctx, propq) -> opctx
    kOpInit = 2,         // (opctx, keydata, params) -> int
    kOpFreeCtx = 3,      // (opctx)
    kOpDupCtx = 4,       // (opctx) -> opctx
    kOpSetParams = 5,    // (opctx, params) -> int
    kOpSettable = 6,     // (opctx, provctx) -> list
    kOpGetParams = 7,    // (opctx, params) -> int
    kOpGettable = 8,     // (opctx, provctx) -> list
    kOpNewCtxPlain = 9,  // (provctx) -> opctx
};

}  // namespace kvrl_test::toy
