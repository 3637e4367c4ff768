// The ML-KEM and ML-DSA key codecs: one layout engine over the format
// tables, and per family the calls that read and write its key record.
#include "ml_codecs.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>

#include "internal/endian.h"
#include "internal/err.h"
#include "internal/key_text.h"
#include "internal/mem.h"
#include "internal/ml_dsa.h"
#include "internal/ml_kem.h"
#include "internal/x509.h"
#include "pkey_common.h"

#include <array>
#include <cstring>

namespace {

// ---- The tables ---------------------------------------------------------------

constexpr uint32_t kSeqTag = 0x3082;     // SEQUENCE, two length bytes
constexpr uint32_t kOctetsTag = 0x0482;  // OCTET STRING, two length bytes
// One length byte in DER's short form reaches 127, so the seeds of 32 and 64 bytes fit here and
// under kShortOctets. Private and public keys are longer than 255 bytes, hence the two-byte forms
// above.
constexpr uint32_t kSeedOnlyTag = 0x80;  // [0] IMPLICIT OCTET STRING, one length byte
constexpr uint16_t kShortOctets = 0x04;  // OCTET STRING, one length byte

// The six formats of a set with seed, private key and public key lengths
// s, k and p, in their default order.
constexpr std::array<ML_PKCS8_FORMAT, KVRL_ML_PKCS8_FORMATS> formats_of(uint32_t s, uint32_t k, uint32_t p) {
    // The fields run: name, total bytes, p8_shift, p8_magic, then tag, offset and length of the
    // seed and of the private key, then offset and length of the public key. p8_shift is 4 minus
    // the bytes of outer header, so 0, 2 and 4 mean a header of four, two and no bytes. A length
    // of 0 marks an absent part. For ML-DSA-44 "seed-priv" is 2602 bytes: header 0-3, seed tag
    // 4-5, seed 6-37, key tag 38-41, key 42-2601.
    return {{
        {"seed-priv", s + k + 10, 0, (kSeqTag << 16) | (s + k + 6), static_cast<uint16_t>((kShortOctets << 8) | s), 6,
         s, (kOctetsTag << 16) | k, 10 + s, k, 0, 0},
        {"priv-only", 4 + k, 0, (kOctetsTag << 16) | k, 0, 0, 0, 0, 4, k, 0, 0},
        {"oqskeypair", 4 + k + p, 0, (kOctetsTag << 16) | (k + p), 0, 0, 0, 0, 4, k, 4 + k, p},
        {"seed-only", 2 + s, 2, (kSeedOnlyTag << 8) | s, 0, 2, s, 0, 0, 0, 0, 0},
        {"bare-priv", k, 4, 0, 0, 0, 0, 0, 0, k, 0, 0},
        {"bare-seed", s, 4, 0, 0, 0, s, 0, 0, 0, 0, 0},
    }};
}

// SEQUENCE { SEQUENCE { OID 2.16.840.1.101.3.4.<arc>.<last> }, BIT STRING
// of p bytes and no unused bits }: everything before the key bytes.
constexpr std::array<uint8_t, 22> spki_prefix_of(uint8_t arc, uint8_t last, uint32_t p) {
    // The outer length counts the 13 bytes of algorithm identifier, the 4 bytes of BIT STRING
    // header, the unused-bits byte and the key. For p = 1312 it is 1330 (0x0532), the BIT STRING
    // length is 1313 (0x0521), and the whole encoding takes 4 + 1330 = 1334 bytes.
    const uint32_t seq = p + 18;
    const uint32_t bits = p + 1;
    return {0x30,
            0x82,
            static_cast<uint8_t>(seq >> 8),
            static_cast<uint8_t>(seq),
            0x30,
            0x0b,
            0x06,
            0x09,
            0x60,
            0x86,
            0x48,
            0x01,
            0x65,
            0x03,
            0x04,
            arc,
            last,
            0x03,
            0x82,
            static_cast<uint8_t>(bits >> 8),
            static_cast<uint8_t>(bits),
            0x00};
}

// Builds a set's whole entry at compile time from three lengths and the last two OID arcs, so the
// prefix and the six formats cannot disagree about a length.
constexpr ML_CODEC_SET make_set(int nid, const char *name, uint8_t arc, uint8_t last, uint32_t s, uint32_t k,
                                uint32_t p) {
    ML_CODEC_SET set{nid, name, s, k, p, {}, {}};
    const auto prefix = spki_prefix_of(arc, last, p);
    for (size_t i = 0; i < prefix.size(); ++i) {
        set.spki_prefix[i] = prefix[i];
    }
    // The position in formats is the default preference, so the order of the list in formats_of
    // carries meaning.
    const auto fmts = formats_of(s, k, p);
    for (size_t i = 0; i < fmts.size(); ++i) {
        set.formats[i] = fmts[i];
    }
    return set;
}

// The arguments after the name are the OID's last two arcs, then the seed, private key and public
// key lengths. The longest content length, 4896 + 2592 = 7488 for the "oqskeypair" form of
// ML-DSA-87, fits in 16 bits, so OR-ing a length into a tag word never reaches the tag.
constexpr ML_CODEC_SET kMlDsaSets[] = {
    make_set(KVRL_NID_ML_DSA_44, "ML-DSA-44", 3, 0x11, 32, 2560, 1312),
    make_set(KVRL_NID_ML_DSA_65, "ML-DSA-65", 3, 0x12, 32, 4032, 1952),
    make_set(KVRL_NID_ML_DSA_87, "ML-DSA-87", 3, 0x13, 32, 4896, 2592),
};
// The seed here is 64 bytes, twice that of ML-DSA. The OIDs sit under arc 4 instead of 3, which is
// what keeps the two families' SPKI prefixes apart.
constexpr ML_CODEC_SET kMlKemSets[] = {
    make_set(KVRL_NID_ML_KEM_512, "ML-KEM-512", 4, 0x01, 64, 1632, 800),
    make_set(KVRL_NID_ML_KEM_768, "ML-KEM-768", 4, 0x02, 64, 2400, 1184),
    make_set(KVRL_NID_ML_KEM_1024, "ML-KEM-1024", 4, 0x03, 64, 3168, 1568),
};
// Checks two totals while compiling: 32 + 2560 + 10 = 2602 for the "seed-priv" form of ML-DSA-44,
// and 4 + 3168 + 1568 = 4740 for the "oqskeypair" form of ML-KEM-1024.
static_assert(kMlDsaSets[0].formats[0].p8_bytes == 2602 && kMlKemSets[2].formats[2].p8_bytes == 4740);

// The result points into a static table, so callers never free it and may keep it. A nid of the
// other family gives null, which is how each decoder and encoder rejects it.
template <size_t N>
const ML_CODEC_SET *find_set(const ML_CODEC_SET (&sets)[N], int nid) {
    for (const ML_CODEC_SET &s : sets) {
        if (s.nid == nid) {
            return &s;
        }
    }
    return nullptr;
}

// Writes the low bytes of v, most significant first, filling from the end. With v = 0x8020 and
// bytes = 2 it stores 80 20; with bytes = 0 it writes nothing, which the formats without a header
// rely on.
void store_be(uint8_t *p, uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

// ---- The families ----------------------------------------------------------

// What the layout engine needs of a family's key record.
struct MlDsa {
    using Key = ML_DSA_KEY;
    // The names under which the provider's settings for enabled formats are looked up;
    // format_order picks one by direction.
    static constexpr const char *kInput = "ml-dsa.input_formats";
    static constexpr const char *kOutput = "ml-dsa.output_formats";
    static constexpr int kNoFormat = PROV_R_ML_DSA_NO_FORMAT;
    static constexpr uint32_t kRetainSeed = KVRL_ML_DSA_FLAG_RETAIN_SEED;

    static const ML_CODEC_SET *set(int nid) { return find_set(kMlDsaSets, nid); }
    // Null when the key has no parameter set or one outside the table. Callers treat that as a key
    // they cannot encode.
    static const ML_CODEC_SET *set_of(const Key *key) {
        const ML_DSA_PARAM_SET *p = kvrl_ml_dsa_key_param_set(key);
        return p != nullptr ? set(p->nid) : nullptr;
    }
    static void release(Key *key) { kvrl_ml_dsa_key_release(key); }
    static bool has_public(const Key *key) { return kvrl_ml_dsa_key_public_encoding(key) != nullptr; }
    static bool has_private(const Key *key) { return kvrl_ml_dsa_key_private_encoding(key) != nullptr; }
    static bool has_seed(const Key *key) { return kvrl_ml_dsa_key_seed(key) != nullptr; }
    static uint32_t flags(const Key *key) { return kvrl_ml_dsa_key_prov_flags(key); }

    // Makes the key that read_public fills. Keys decoded from PKCS#8 go through staged instead,
    // because their material waits for the key management's load.
    static Key *new_empty(const ML_CODEC_SET &s, PROV_CTX *provctx, const char *propq) {
        return kvrl_ml_dsa_key_create(kvrl_prov_ctx_get0_libctx(provctx), propq, s.nid);
    }
    static bool read_public(Key *key, const uint8_t *in, size_t len) {
        return kvrl_ml_dsa_read_public_key(key, in, len) == 1;
    }
    // The seed and/or private key staged for the key management's load.
    static Key *staged(const ML_CODEC_SET &s, PROV_CTX *provctx, const char *propq, const uint8_t *seed,
                       const uint8_t *priv) {
        Key *key = kvrl_prov_ml_dsa_new(provctx, propq, s.nid);
        if (key == nullptr) {
            return nullptr;
        }
        // An absent part is passed as null with length 0, so the lengths always agree with the
        // pointers. If staging fails the new key is released here, and the caller sees just null.
        if (kvrl_ml_dsa_key_stage_material(key, 0, 0, seed, seed != nullptr ? s.seed_bytes : 0, priv,
                                           priv != nullptr ? s.priv_bytes : 0) == 0) {
            release(key);
            return nullptr;
        }
        return key;
    }
    // The three writers copy straight from the key's stored encodings, so the matching has_ call
    // must have returned true first; otherwise the source pointer is null. They return bool to
    // share one signature with the ML-KEM writers, which can fail.
    static bool write_public(uint8_t *out, const ML_CODEC_SET &s, const Key *key) {
        std::memcpy(out, kvrl_ml_dsa_key_public_encoding(key), s.pub_bytes);
        return true;
    }
    static bool write_private(uint8_t *out, const ML_CODEC_SET &s, const Key *key) {
        std::memcpy(out, kvrl_ml_dsa_key_private_encoding(key), s.priv_bytes);
        return true;
    }
    static bool write_seed(uint8_t *out, const ML_CODEC_SET &s, const Key *key) {
        std::memcpy(out, kvrl_ml_dsa_key_seed(key), s.seed_bytes);
        return true;
    }
};

struct MlKem {
    using Key = ML_KEM_KEY;
    static constexpr const char *kInput = "ml-kem.input_formats";
    static constexpr const char *kOutput = "ml-kem.output_formats";
    static constexpr int kNoFormat = PROV_R_ML_KEM_NO_FORMAT;
    static constexpr uint32_t kRetainSeed = KVRL_ML_KEM_FLAG_RETAIN_SEED;

    static const ML_CODEC_SET *set(int nid) { return find_set(kMlKemSets, nid); }
    // Reads through key without a null check, so callers test key first. For the text form that
    // test is in kvrl_ml_kem_key_to_text.
    static const ML_CODEC_SET *set_of(const Key *key) {
        return key->vinfo != nullptr ? set(key->vinfo->evp_type) : nullptr;
    }
    static void release(Key *key) { kvrl_ml_kem_key_release(key); }
    // These tests look at the record's own pointers, so a key fresh from staged, whose private key
    // is still in encoded_dk, is not reported as having a private key on that account.
    static bool has_public(const Key *key) { return key->t != nullptr; }
    static bool has_private(const Key *key) { return key->s != nullptr; }
    static bool has_seed(const Key *key) { return key->d != nullptr; }
    static uint32_t flags(const Key *key) { return static_cast<uint32_t>(key->prov_flags); }

    static Key *new_empty(const ML_CODEC_SET &s, PROV_CTX *provctx, const char *propq) {
        return kvrl_ml_kem_key_new(kvrl_prov_ctx_get0_libctx(provctx), propq, s.nid);
    }
    static bool read_public(Key *key, const uint8_t *in, size_t len) {
        return kvrl_ml_kem_read_public_key(in, len, key) == 1;
    }
    // The seed stored for generation and/or the private key kept as the
    // pending encoding, for the key management's load.
    static Key *staged(const ML_CODEC_SET &s, PROV_CTX *provctx, const char *propq, const uint8_t *seed,
                       const uint8_t *priv) {
        Key *key = kvrl_prov_ml_kem_new(provctx, propq, s.nid);
        if (key == nullptr) {
            return nullptr;
        }
        // The seed goes in before the private key. When both are given the key carries both, and
        // comparing or expanding them is not done here.
        if (seed != nullptr && kvrl_ml_kem_store_seed(seed, s.seed_bytes, key) == nullptr) {
            KVRL_RAISE_DATA(ERR_LIB_DECODER, ERR_R_INTERNAL_ERROR, "error storing %s private key seed", s.name);
            release(key);
            return nullptr;
        }
        if (priv != nullptr) {
            // The buffer belongs to the key as soon as it is assigned. It comes from the secure
            // heap because it holds the private key, and takes exactly priv_bytes, the length that
            // lengths_fit has already confirmed for the chosen format.
            key->encoded_dk = static_cast<uint8_t *>(CRYPTO_secure_mem_alloc(s.priv_bytes, __FILE__, __LINE__));
            if (key->encoded_dk == nullptr) {
                KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_KEY, "error parsing %s private key", s.name);
                release(key);
                return nullptr;
            }
            std::memcpy(key->encoded_dk, priv, s.priv_bytes);
        }
        return key;
    }
    static bool write_public(uint8_t *out, const ML_CODEC_SET &s, const Key *key) {
        return kvrl_ml_kem_write_public_key(out, s.pub_bytes, key) == 1;
    }
    static bool write_private(uint8_t *out, const ML_CODEC_SET &s, const Key *key) {
        return kvrl_ml_kem_write_private_key(out, s.priv_bytes, key) == 1;
    }
    static bool write_seed(uint8_t *out, const ML_CODEC_SET &s, const Key *key) {
        return kvrl_ml_kem_write_seed(out, s.seed_bytes, key) == 1;
    }
};

// ---- The layout engine --------------------------------------------------------

using FormatOrder = kvrl::OwnedBlock<ML_PKCS8_FORMAT_PREF>;

// The enabled formats of a direction: the list given, else the provider's
// setting (unset: all six).
template <class F>
FormatOrder format_order(const ML_CODEC_SET &s, PROV_CTX *provctx, bool input, const char *formats) {
    // A list from the caller overrides the provider's setting entirely; the two are not merged.
    if (formats == nullptr) {
        formats = kvrl_prov_ctx_get_param(provctx, input ? F::kInput : F::kOutput, nullptr);
    }
    // The returned array ends with an entry whose fmt is null, which is what the loops in
    // d2i_pkcs8 and i2d_prvkey stop on. FormatOrder owns it, and a null result makes both callers
    // give up.
    return FormatOrder(kvrl_ml_common_pkcs8_fmt_order(s.name, s.formats, input ? "input" : "output", formats));
}

// A format whose parts have the set's lengths (or none).
bool lengths_fit(const ML_PKCS8_FORMAT &f, const ML_CODEC_SET &s) {
    // Writers and readers use the set's lengths while positions come from the format, so a
    // mismatch between the two would overrun a part. A length of 0 passes because that part is
    // absent.
    return (f.seed_length == 0 || f.seed_length == s.seed_bytes) &&
           (f.priv_length == 0 || f.priv_length == s.priv_bytes) && (f.pub_length == 0 || f.pub_length == s.pub_bytes);
}

// Where the seed, private key and public key lie in octets of the format,
// checking the inner tags and that the parts fill the octets exactly.
struct Parts {
    // The pointers lead into the caller's octets and own nothing. One left null means that the
    // format has no such part, and staged takes it in that sense.
    const uint8_t *seed = nullptr;
    const uint8_t *priv = nullptr;
    const uint8_t *pub = nullptr;
};

// One part at the position reached: directly there, or behind its tag of
// tag_bytes bytes.  False when the octets do not have it there.
bool take_part(const uint8_t *octets, size_t len, uint32_t &pos, uint32_t offset, uint32_t length, uint32_t tag,
               uint32_t tag_bytes, const uint8_t *&part) {
    // An absent part leaves both pos and the output pointer as they were.
    if (length == 0) {
        return true;
    }
    // The gap between pos and offset tells whether a tag comes first. In "seed-priv" pos is 4 and
    // the seed's offset 6, so two tag bytes are checked; in "priv-only" pos and offset are both 4,
    // as the outer header already was the key's own tag.
    if (offset == pos + tag_bytes) {
        if (pos + tag_bytes > len) {
            return false;
        }
        uint32_t have = 0;
        for (uint32_t i = 0; i < tag_bytes; ++i) {
            have = (have << 8) | octets[pos + i];
        }
        if (have != tag) {
            return false;
        }
        pos += tag_bytes;
    } else if (offset != pos) {
        return false;
    }
    // Here pos is at most len, so the subtraction cannot wrap. Comparing this way round also
    // avoids adding a length to pos.
    if (length > len - pos) {
        return false;
    }
    part = octets + pos;
    pos += length;
    return true;
}

bool locate(const ML_PKCS8_FORMAT &f, const uint8_t *octets, size_t len, Parts &parts) {
    // Starts after the outer header: 4, 2 or 0 bytes for shifts 0, 2 and 4. The header itself was
    // compared by prefix_matches, and d2i_pkcs8 has made sure of at least 4 octets, so pos starts
    // within len.
    uint32_t pos = 4 - f.p8_shift;
    if (!take_part(octets, len, pos, f.seed_offset, f.seed_length, f.seed_magic, 2, parts.seed) ||
        !take_part(octets, len, pos, f.priv_offset, f.priv_length, f.priv_magic, 4, parts.priv)) {
        return false;
    }
    // The public key has no tag of its own: in "oqskeypair" it follows the private key directly
    // inside the same OCTET STRING.
    if (f.pub_length != 0) {
        if (f.pub_offset != pos || f.pub_length > len - pos) {
            return false;
        }
        parts.pub = octets + pos;
        pos += f.pub_length;
    }
    // Leftover octets make the input invalid, even when all parts were found.
    return pos == len;
}

// Needs four readable octets. A shift of 4 is tested first because those formats have no header,
// and shifting a 32-bit value by 32 bits is undefined. For "seed-only" the shift of 16 bits leaves
// the first two octets, such as 0x8020, to compare.
bool prefix_matches(const ML_PKCS8_FORMAT &f, const uint8_t *octets) {
    return f.p8_shift == 4 || (kvrl::load_be32(octets) >> (8 * f.p8_shift)) == f.p8_magic;
}

// Decodes a SubjectPublicKeyInfo by comparing its fixed prefix instead of parsing it. The total
// length must match exactly, so trailing bytes, another parameter set or algorithm parameters all
// fail. Such mismatches return null without raising an error; a key that read_public refuses does
// raise one.
template <class F>
typename F::Key *d2i_pubkey(const unsigned char *der, int der_len, int nid, PROV_CTX *provctx, const char *propq) {
    const ML_CODEC_SET *s = F::set(nid);
    if (s == nullptr || der == nullptr || der_len < 0 ||
        static_cast<size_t>(der_len) != sizeof s->spki_prefix + s->pub_bytes ||
        std::memcmp(der, s->spki_prefix, sizeof s->spki_prefix) != 0) {
        return nullptr;
    }
    typename F::Key *key = F::new_empty(*s, provctx, propq);
    if (key == nullptr) {
        return nullptr;
    }
    if (!F::read_public(key, der + sizeof s->spki_prefix, s->pub_bytes)) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_BAD_ENCODING, "error parsing %s public key from input SPKI", s->name);
        F::release(key);
        return nullptr;
    }
    return key;
}

// Decodes a PKCS#8 private key: parse the wrapper, check the algorithm, choose a format by length
// and header, find the parts, and hand them to F::staged. The key returned is not loaded yet; the
// caller owns it.
template <class F>
typename F::Key *d2i_pkcs8(const unsigned char *der, int der_len, int nid, PROV_CTX *provctx, const char *propq) {
    const ML_CODEC_SET *s = F::set(nid);
    if (s == nullptr || der == nullptr || der_len < 0) {
        return nullptr;
    }
    // The parser advances the pointer it is given, so it gets a copy.
    const unsigned char *p = der;
    kvrl::Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, der_len));
    if (p8 == nullptr) {
        return nullptr;
    }
    // alg and octets point into p8 and are valid while it lives, which covers the rest of this
    // function.
    const X509_ALGOR *alg = nullptr;
    const unsigned char *octets = nullptr;
    int len = 0;
    if (PKCS8_pkey_get0(nullptr, &octets, &len, &alg, p8.get()) == 0 || OBJ_obj2nid(alg->algorithm) != nid) {
        return nullptr;
    }
    FormatOrder order = format_order<F>(*s, provctx, true, nullptr);
    if (order == nullptr) {
        return nullptr;
    }
    // The algorithm identifier must leave its parameters out altogether; even an explicit NULL is
    // refused.
    int ptype = V_ASN1_UNDEF;
    X509_ALGOR_get0(nullptr, &ptype, nullptr, alg);
    if (ptype != V_ASN1_UNDEF) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_UNEXPECTED_KEY_PARAMETERS,
                        "unexpected parameters with a PKCS#8 %s private key", s->name);
        return nullptr;
    }
    // prefix_matches loads four octets at once. No format is shorter than the 32 octets of a bare
    // ML-DSA seed, so nothing valid is lost.
    if (len < 4) {
        return nullptr;
    }
    const ML_PKCS8_FORMAT *fmt = nullptr;
    // Within a set the six formats have six different lengths, so at most one can match. On input
    // the list therefore decides which formats are allowed, and its order has no effect.
    for (const ML_PKCS8_FORMAT_PREF *e = order.get(); e->fmt != nullptr; ++e) {
        if (e->fmt->p8_bytes == static_cast<uint32_t>(len) && prefix_matches(*e->fmt, octets)) {
            fmt = e->fmt;
            break;
        }
    }
    if (fmt == nullptr || !lengths_fit(*fmt, *s)) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, F::kNoFormat, "no matching enabled %s private key input formats", s->name);
        return nullptr;
    }
    Parts parts;
    if (!locate(*fmt, octets, static_cast<size_t>(len), parts)) {
        return nullptr;
    }
    // The public key of "oqskeypair" is not read: the key management
    // derives it from the private key.
    return F::staged(*s, provctx, propq, parts.seed, parts.priv);
}

// Encodes the private key in the first enabled format that the key can fill. Returns the number of
// bytes, or 0 on failure, and leaves *out untouched unless it succeeds. The buffer then belongs to
// the caller and holds secret material.
template <class F>
int i2d_prvkey(const typename F::Key *key, unsigned char **out, PROV_CTX *provctx, const char *formats) {
    const ML_CODEC_SET *s = key != nullptr ? F::set_of(key) : nullptr;
    if (s == nullptr) {
        return 0;
    }
    // Required for the seed formats too: a key that holds a seed but no private key is not
    // encoded.
    if (!F::has_private(key)) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_NOT_A_PRIVATE_KEY, "no %s private key data available", s->name);
        return 0;
    }
    // Without a list of its own the caller gets the seed only when the key
    // was made to keep it.
    const bool seed = F::has_seed(key) && (formats != nullptr || (F::flags(key) & F::kRetainSeed) != 0);
    FormatOrder order = format_order<F>(*s, provctx, false, formats);
    if (order == nullptr) {
        return 0;
    }
    const ML_PKCS8_FORMAT *fmt = nullptr;
    // Unlike on input, order matters here. With the default order a key whose seed may be written
    // gets "seed-priv"; without the seed, the first entry free of one is "priv-only".
    for (const ML_PKCS8_FORMAT_PREF *e = order.get(); e->fmt != nullptr; ++e) {
        if (seed || e->fmt->seed_length == 0) {
            fmt = e->fmt;
            break;
        }
    }
    if (fmt == nullptr || !lengths_fit(*fmt, *s)) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, F::kNoFormat, "no matching enabled %s private key output formats", s->name);
        return 0;
    }
    // A size query: the format is already chosen, so the result is the length that a real call
    // with the same key and list returns.
    if (out == nullptr) {
        return static_cast<int>(fmt->p8_bytes);
    }
    auto fail = [&] {
        KVRL_RAISE_DATA(ERR_LIB_PROV, ERR_R_INTERNAL_ERROR, "error encoding %s private key", s->name);
        return 0;
    };
    // Keeps 4 - p8_shift from wrapping and limits the header to the sizes that prefix_matches and
    // locate can read back.
    if (fmt->p8_shift != 0 && fmt->p8_shift != 2 && fmt->p8_shift != 4) {
        return fail();
    }
    // The octets hold the private key: wiped when writing fails, and by
    // the PKCS#8 record that takes them over.
    auto *buf = static_cast<uint8_t *>(KVRL_ZALLOC(fmt->p8_bytes));
    if (buf == nullptr) {
        return 0;
    }
    // The buffer may already hold a seed or part of the private key, so it is wiped over its full
    // length before it is freed.
    auto drop = [&] {
        KVRL_CLEAR_FREE(buf, fmt->p8_bytes);
        return fail();
    };
    uint32_t pos = 4 - fmt->p8_shift;
    // Writes the outer header in pos bytes: 04 82 0A 00 for the "priv-only" form of ML-DSA-44, 80
    // 20 for its "seed-only" form, and nothing for the bare forms.
    store_be(buf, fmt->p8_magic, static_cast<int>(pos));
    // Each part where the format puts it, behind its tag when it has one.
    auto place = [&](uint32_t offset, uint32_t length, uint32_t tag, uint32_t tag_bytes) -> uint8_t * {
        // The mirror of take_part. In the "seed-priv" form of ML-DSA-44 pos goes from 4 to 6 for
        // the seed's tag, to 38 after the seed, to 42 for the key's tag and to 2602 after the key.
        if (offset == pos + tag_bytes) {
            store_be(buf + pos, tag, static_cast<int>(tag_bytes));
            pos += tag_bytes;
        }
        if (offset != pos || length > fmt->p8_bytes - pos) {
            return nullptr;
        }
        pos += length;
        return buf + offset;
    };
    if (fmt->seed_length != 0) {
        uint8_t *at = place(fmt->seed_offset, fmt->seed_length, fmt->seed_magic, 2);
        if (at == nullptr || !F::write_seed(at, *s, key)) {
            return drop();
        }
    }
    if (fmt->priv_length != 0) {
        uint8_t *at = place(fmt->priv_offset, fmt->priv_length, fmt->priv_magic, 4);
        if (at == nullptr || !F::write_private(at, *s, key)) {
            return drop();
        }
    }
    if (fmt->pub_length != 0) {
        uint8_t *at = place(fmt->pub_offset, fmt->pub_length, 0, 0);
        // The format may ask for a public key that the record lacks, so its presence is tested
        // before the writer reads it.
        if (at == nullptr || !F::has_public(key) || !F::write_public(at, *s, key)) {
            return drop();
        }
    }
    // The same exact-fill rule that locate applies when reading: a format whose parts leave a gap
    // at the end is not emitted.
    if (pos != fmt->p8_bytes) {
        return drop();
    }
    *out = buf;
    return static_cast<int>(fmt->p8_bytes);
}

// ---- Text forms ------------------------------------------------------------------

// A block the printers fill; private material is wiped when it goes.
struct TextBlock {
    uint8_t *data;
    size_t len;
    bool secret;
    TextBlock(size_t n, bool s) : data(static_cast<uint8_t *>(KVRL_MALLOC(n))), len(n), secret(s) {}
    TextBlock(const TextBlock &) = delete;
    TextBlock &operator=(const TextBlock &) = delete;
    ~TextBlock() {
        // The wipe covers the full length even if the writer failed halfway. Copying is deleted
        // because two blocks would free the same data.
        if (secret) {
            KVRL_CLEAR_FREE(data, len);
        } else {
            KVRL_FREE(data);
        }
    }
};

// Write is a template argument so that one body serves both families. The full encoding is built
// in the block before anything is printed, so a failing writer leaves no partial field in the
// output.
template <class F, bool (*Write)(uint8_t *, const ML_CODEC_SET &, const typename F::Key *)>
bool print_part(BIO *out, const char *label, size_t n, bool secret, const ML_CODEC_SET &s, const typename F::Key *key) {
    TextBlock block(n, secret);
    return block.data != nullptr && Write(block.data, s, key) &&
           kvrl_bio_print_labeled_buf(out, label, block.data, n) != 0;
}

// Returns false so that callers can raise the error and fail in one expression.
bool missing_key(const ML_CODEC_SET &s) {
    KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_MISSING_KEY, "no %s key material available", s.name);
    return false;
}

// ML-DSA: the public key must be there; with the private bit the private
// key too, printed after the seed when the key kept one.
bool ml_dsa_text(BIO *out, const ML_DSA_KEY *key, int selection) {
    const ML_CODEC_SET *s = key != nullptr ? MlDsa::set_of(key) : nullptr;
    if (s == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_PASSED_INVALID_ARGUMENT);
        return false;
    }
    if (!MlDsa::has_public(key)) {
        return missing_key(*s);
    }
    if ((selection & KVRL_KEYMGMT_SELECT_PRIVATE_KEY) != 0) {
        if (!MlDsa::has_private(key)) {
            return missing_key(*s);
        }
        // The parts are printed in the order of the tests, and the first failure ends the chain.
        // Text already written to out stays there.
        if (BIO_printf(out, "%s Private-Key:\n", s->name) <= 0 ||
            (MlDsa::has_seed(key) &&
             !print_part<MlDsa, MlDsa::write_seed>(out, "seed:", s->seed_bytes, true, *s, key)) ||
            !print_part<MlDsa, MlDsa::write_private>(out, "priv:", s->priv_bytes, true, *s, key)) {
            return false;
        }
    } else if ((selection & KVRL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && BIO_printf(out, "%s Public-Key:\n", s->name) <= 0) {
        return false;
    }
    // Reached for any selection. With neither key bit set, the public key is printed without a
    // heading.
    return print_part<MlDsa, MlDsa::write_public>(out, "pub:", s->pub_bytes, false, *s, key);
}

// ML-KEM: whatever the key holds of the selection; the seed and dk under
// the private header, ek under it or under its own.
bool ml_kem_text(BIO *out, const ML_KEM_KEY *key, int selection) {
    const ML_CODEC_SET *s = MlKem::set_of(key);
    if (s == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_PASSED_INVALID_ARGUMENT);
        return false;
    }
    bool printed = false;
    // Either a private key or a seed is enough here, while the ML-DSA form insists on the private
    // key. If neither is held, the private bit is passed over and the public key may still be
    // printed.
    if ((selection & KVRL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && (MlKem::has_private(key) || MlKem::has_seed(key))) {
        if (BIO_printf(out, "%s Private-Key:\n", s->name) <= 0 ||
            (MlKem::has_seed(key) &&
             !print_part<MlKem, MlKem::write_seed>(out, "seed:", s->seed_bytes, true, *s, key)) ||
            (MlKem::has_private(key) &&
             !print_part<MlKem, MlKem::write_private>(out, "dk:", s->priv_bytes, true, *s, key))) {
            return false;
        }
        printed = true;
    }
    // The public bit is not consulted: a public key that is present is printed, and printed
    // decides whether it needs a heading of its own.
    if (MlKem::has_public(key)) {
        if ((!printed && BIO_printf(out, "%s Public-Key:\n", s->name) <= 0) ||
            !print_part<MlKem, MlKem::write_public>(out, "ek:", s->pub_bytes, false, *s, key)) {
            return false;
        }
        printed = true;
    }
    return printed || missing_key(*s);
}

}  // namespace

extern "C" {

const ML_CODEC_SET *kvrl_ml_dsa_codec(int nid) { return MlDsa::set(nid); }
const ML_CODEC_SET *kvrl_ml_kem_codec(int nid) { return MlKem::set(nid); }

// Returns the raw public key bytes, without the SPKI prefix. A null out asks for the length alone,
// and *out is set just on success, to a buffer the caller frees.
int kvrl_ml_dsa_i2d_pubkey(const ML_DSA_KEY *key, unsigned char **out) {
    const ML_CODEC_SET *s = key != nullptr ? MlDsa::set_of(key) : nullptr;
    if (s == nullptr) {
        return 0;
    }
    if (!MlDsa::has_public(key)) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_NOT_A_PUBLIC_KEY, "no %s public key data available", s->name);
        return 0;
    }
    if (out == nullptr) {
        return static_cast<int>(s->pub_bytes);
    }
    auto *buf = static_cast<unsigned char *>(KVRL_MALLOC(s->pub_bytes));
    if (buf == nullptr) {
        return 0;
    }
    std::memcpy(buf, kvrl_ml_dsa_key_public_encoding(key), s->pub_bytes);
    *out = buf;
    return static_cast<int>(s->pub_bytes);
}

// Unlike the ML-DSA call this has no size query: a null out returns 0. *out is overwritten as soon
// as the buffer is allocated and is null again after a failure, so a pointer kept there beforehand
// is lost.
int kvrl_ml_kem_i2d_pubkey(const ML_KEM_KEY *key, unsigned char **out) {
    const ML_CODEC_SET *s = key != nullptr ? MlKem::set_of(key) : nullptr;
    if (s == nullptr || out == nullptr) {
        return 0;
    }
    if (!MlKem::has_public(key)) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_NOT_A_PUBLIC_KEY, "no %s public key data available", s->name);
        return 0;
    }
    *out = static_cast<unsigned char *>(KVRL_MALLOC(s->pub_bytes));
    if (*out == nullptr) {
        return 0;
    }
    if (kvrl_ml_kem_write_public_key(*out, s->pub_bytes, key) != 1) {
        KVRL_RAISE_DATA(ERR_LIB_ENCODER, ERR_R_INTERNAL_ERROR, "error encoding %s public key", s->name);
        KVRL_FREE(*out);
        *out = nullptr;
        return 0;
    }
    return static_cast<int>(s->pub_bytes);
}

ML_DSA_KEY *kvrl_ml_dsa_d2i_PUBKEY(const unsigned char *der, int der_len, int nid, PROV_CTX *provctx,
                                   const char *propq) {
    return d2i_pubkey<MlDsa>(der, der_len, nid, provctx, propq);
}

ML_KEM_KEY *kvrl_ml_kem_d2i_PUBKEY(const unsigned char *der, int der_len, int nid, PROV_CTX *provctx,
                                   const char *propq) {
    return d2i_pubkey<MlKem>(der, der_len, nid, provctx, propq);
}

// A null result covers malformed input, a disabled format and failed allocation alike; the error
// queue tells some of these apart.
ML_DSA_KEY *kvrl_ml_dsa_d2i_PKCS8(const unsigned char *der, int der_len, int nid, PROV_CTX *provctx,
                                  const char *propq) {
    return d2i_pkcs8<MlDsa>(der, der_len, nid, provctx, propq);
}

ML_KEM_KEY *kvrl_ml_kem_d2i_PKCS8(const unsigned char *der, int der_len, int nid, PROV_CTX *provctx,
                                  const char *propq) {
    return d2i_pkcs8<MlKem>(der, der_len, nid, provctx, propq);
}

int kvrl_ml_dsa_i2d_prvkey(const ML_DSA_KEY *key, unsigned char **out, PROV_CTX *provctx, const char *formats) {
    return i2d_prvkey<MlDsa>(key, out, provctx, formats);
}

int kvrl_ml_kem_i2d_prvkey(const ML_KEM_KEY *key, unsigned char **out, PROV_CTX *provctx, const char *formats) {
    return i2d_prvkey<MlKem>(key, out, provctx, formats);
}

// The null checks come first because the text functions and the set lookup read through key.
int kvrl_ml_dsa_key_to_text(BIO *out, const ML_DSA_KEY *key, int selection) {
    if (out == nullptr || key == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    return ml_dsa_text(out, key, selection) ? 1 : 0;
}

int kvrl_ml_kem_key_to_text(BIO *out, const ML_KEM_KEY *key, int selection) {
    if (out == nullptr || key == nullptr) {
        KVRL_RAISE(ERR_LIB_ENCODER, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    return ml_kem_text(out, key, selection) ? 1 : 0;
}

}  // extern "C"
