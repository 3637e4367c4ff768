/*
 * Turns keys and digests, as the vector files write them, into library objects and walks those
 * files for the tests. Hex fields pass through bn() and take() into key_of(), which hands the
 * numbers to an RSA object, while DER keys go straight to the library's decoders. PKCS #8 and
 * SubjectPublicKeyInfo wrappers are opened and built with two local ASN.1 templates, and Decoded
 * frees the structure on each way out. The error helpers drain or clear the library's error queue,
 * so their answer depends on what was left in it before the tested call.
 */
#include "test/crypto/rsa/rsa_test_util.h"

#include <kovrel/asn1.h>
#include <kovrel/objects.h>

#include "internal/asn1_item.h"

#include <cstddef>

namespace rsa_test {
namespace {

namespace tpl = kvrl::asn1::tpl;

// PrivateKeyInfo (RFC 5208) and SubjectPublicKeyInfo (RFC 5280), as far as
// the tests read them.
struct PrivateKeyInfo {
    ASN1_INTEGER *version;
    X509_ALGOR *algorithm;
    ASN1_OCTET_STRING *key;
    KOVREL_SK *attributes;
};
// Listed in encoding order. The last field is [0] IMPLICIT, so its tag replaces that of the SET;
// being optional, it stays null when absent and is left out of the encoding when null.
constexpr ASN1_TEMPLATE kPkiFields[] = {
    KVRL_ASN1_FIELD(PrivateKeyInfo, version, ASN1_INTEGER),
    KVRL_ASN1_FIELD(PrivateKeyInfo, algorithm, X509_ALGOR),
    KVRL_ASN1_FIELD(PrivateKeyInfo, key, ASN1_OCTET_STRING),
    tpl::optional(tpl::implicit_tag(0, tpl::set_of(KVRL_ASN1_FIELD(PrivateKeyInfo, attributes, ASN1_ANY)))),
};
constexpr ASN1_ITEM kPki = tpl::sequence(kPkiFields, sizeof(PrivateKeyInfo), "PrivateKeyInfo");

struct Spki {
    X509_ALGOR *algorithm;
    ASN1_BIT_STRING *key;
};
constexpr ASN1_TEMPLATE kSpkiFields[] = {
    KVRL_ASN1_FIELD(Spki, algorithm, X509_ALGOR),
    KVRL_ASN1_FIELD(Spki, key, ASN1_BIT_STRING),
};
constexpr ASN1_ITEM kSpki = tpl::sequence(kSpkiFields, sizeof(Spki), "SubjectPublicKeyInfo");

// Owns one structure, decoded or newly made, and frees it with the item it was made from. T must
// be the struct that item describes, since the casts check nothing. It must not be copied: both
// copies would free the same value.
template <class T>
struct Decoded {
    const ASN1_ITEM *it;
    T *v = nullptr;
    Decoded(const ASN1_ITEM *item, const Bytes &der) : it(item) {
        // The decoder moves the pointer it is given, so it gets a local one. When decoding fails v
        // is null, which callers test before they read a field.
        const unsigned char *p = der.data();
        v = reinterpret_cast<T *>(ASN1_item_d2i(nullptr, &p, static_cast<long>(der.size()), it));
    }
    Decoded(const ASN1_ITEM *item, T *value) : it(item), v(value) {}
    ~Decoded() { ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(v), it); }
    Bytes encode() const {
        // A null out asks the encoder to allocate the buffer, hence the KOVREL_free below. A
        // failed encoding has no positive length and comes back as an empty vector.
        unsigned char *out = nullptr;
        const int len = ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(v), &out, it);
        Bytes b;
        if (len > 0) {
            b.assign(out, out + len);
        }
        KOVREL_free(out);
        return b;
    }
};

Bytes string_bytes(const ASN1_STRING *s) { return s == nullptr ? Bytes() : Bytes(s->data, s->data + s->length); }

// Encodes the parameters again, tag and length included: an ASN.1 NULL gives the two bytes 05 00,
// absent parameters give nothing, so a caller can tell the two apart.
Bytes algorithm_params(const X509_ALGOR *a) {
    if (a->parameter == nullptr) {
        return {};
    }
    unsigned char *out = nullptr;
    const int len = ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(a->parameter), &out, ASN1_ANY_it());
    Bytes b;
    if (len > 0) {
        b.assign(out, out + len);
    }
    KOVREL_free(out);
    return b;
}

// An rsaEncryption AlgorithmIdentifier (NULL parameters).
X509_ALGOR *rsa_encryption() {
    auto *a = reinterpret_cast<X509_ALGOR *>(ASN1_item_new(X509_ALGOR_it()));
    // The new structure already holds an algorithm object, which is released before the field is
    // overwritten.
    ASN1_OBJECT_free(a->algorithm);
    a->algorithm = OBJ_nid2obj(NID_rsaEncryption);
    a->parameter = reinterpret_cast<ASN1_TYPE *>(ASN1_item_new(ASN1_ANY_it()));
    ASN1_TYPE_set(a->parameter, V_ASN1_NULL, nullptr);
    return a;
}

// The caller becomes the owner. An empty field turns into null and not into a number, so an absent
// part of a key stays absent.
BIGNUM *take(const std::string &h) { return h.empty() ? nullptr : bn(h).release(); }

}  // namespace

Bytes hex(const std::string &h) { return kvrl_test::from_hex(h); }

std::string hex_of(const Bytes &b) { return kvrl_test::to_hex(b); }

Bn bn(const std::string &hex_text) {
    const Bytes b = hex(hex_text);
    return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}

// Big-endian without leading zero bytes: 65537 gives 01 00 01 and zero gives an empty vector, so a
// result can be shorter than the modulus.
Bytes bytes_of(const BIGNUM *b) {
    Bytes out(static_cast<size_t>(BN_num_bytes(b)));
    BN_bn2bin(b, out.data());
    return out;
}

// Fills the key in up to three steps. Only p and dp are tested, so p must come with q, and dp with
// dq and qinv. An empty d is passed as null, which leaves a public key. The numbers from take() go
// over to the key; nothing here frees them.
Key key_of(const Parts &k) {
    Key rsa(RSA_create());
    EXPECT_NE(rsa, nullptr);
    EXPECT_EQ(1, RSA_set0_key_parts(rsa.get(), take(k.n), take(k.e), take(k.d)));
    if (!k.p.empty()) {
        EXPECT_EQ(1, RSA_set0_prime_factors(rsa.get(), take(k.p), take(k.q)));
    }
    if (!k.dp.empty()) {
        EXPECT_EQ(1, RSA_set0_crt_values(rsa.get(), take(k.dp), take(k.dq), take(k.qinv)));
    }
    return rsa;
}

Key key_of(const Json &o) {
    // A missing member reads as an empty string, which is how Parts marks an absent number, so
    // public and private key objects can share this path.
    auto field = [&](const char *name) { return o.has(name) ? o[name].str() : std::string(); };
    Key rsa = key_of(Parts{field("modulus"), field("publicExponent"), field("privateExponent"), field("prime1"),
                           field("prime2"), field("exponent1"), field("exponent2"), field("coefficient")});
    if (o.has("otherPrimeInfos")) {
        std::vector<BIGNUM *> r, d, t;
        for (const Json &info : o["otherPrimeInfos"].array()) {
            // Each entry is a triple in the order of RFC 8017's OtherPrimeInfo: prime, exponent,
            // coefficient. The three vectors only carry the pointers across; the numbers
            // themselves go to the key.
            r.push_back(take(info[0].str()));
            d.push_back(take(info[1].str()));
            t.push_back(take(info[2].str()));
        }
        EXPECT_EQ(1, RSA_set0_extra_primes(rsa.get(), r.data(), d.data(), t.data(), static_cast<int>(r.size())));
    }
    return rsa;
}

Key private_key_der(const Bytes &der) {
    const unsigned char *p = der.data();
    return Key(d2i_RSA_private_key(nullptr, &p, static_cast<long>(der.size())));
}

Key public_key_der(const Bytes &der) {
    const unsigned char *p = der.data();
    return Key(d2i_RSA_public_key(nullptr, &p, static_cast<long>(der.size())));
}

Bytes rsa_private_key_of_pkcs8(const Bytes &pkcs8, int *algorithm_nid) {
    Decoded<PrivateKeyInfo> pki(&kPki, pkcs8);
    // On this path *algorithm_nid keeps the value the caller gave it.
    if (pki.v == nullptr) {
        return {};
    }
    if (algorithm_nid != nullptr) {
        *algorithm_nid = OBJ_obj2nid(pki.v->algorithm->algorithm);
    }
    return string_bytes(pki.v->key);
}

Bytes pkcs8_of(const Bytes &rsa_private_key) {
    auto *pki = reinterpret_cast<PrivateKeyInfo *>(ASN1_item_new(&kPki));
    // Takes over pki at once, so it is freed after encode() has made its bytes. The attributes are
    // never set and so are not encoded.
    Decoded<PrivateKeyInfo> owner(&kPki, pki);
    ASN1_INTEGER_set(pki->version, 0);
    X509_ALGOR_free(pki->algorithm);
    pki->algorithm = rsa_encryption();
    ASN1_OCTET_STRING_set(pki->key, rsa_private_key.data(), static_cast<int>(rsa_private_key.size()));
    return owner.encode();
}

Bytes rsa_public_key_of_spki(const Bytes &spki, Bytes *params, int *algorithm_nid) {
    Decoded<Spki> s(&kSpki, spki);
    if (s.v == nullptr) {
        return {};
    }
    if (params != nullptr) {
        *params = algorithm_params(s.v->algorithm);
    }
    if (algorithm_nid != nullptr) {
        *algorithm_nid = OBJ_obj2nid(s.v->algorithm->algorithm);
    }
    return string_bytes(s.v->key);
}

Bytes spki_of(const Bytes &rsa_public_key) {
    auto *s = reinterpret_cast<Spki *>(ASN1_item_new(&kSpki));
    Decoded<Spki> owner(&kSpki, s);
    X509_ALGOR_free(s->algorithm);
    s->algorithm = rsa_encryption();
    ASN1_BIT_STRING_set1(s->key, rsa_public_key.data(), rsa_public_key.size(), 0);
    return owner.encode();
}

Md digest(const std::string &name) {
    static const std::map<std::string, const char *> kNames = {
        {"SHA-1", "SHA1"},
        {"SHA-224", "SHA2-224"},
        {"SHA-256", "SHA2-256"},
        {"SHA-384", "SHA2-384"},
        {"SHA-512", "SHA2-512"},
        {"SHA-512/224", "SHA2-512/224"},
        {"SHA-512/256", "SHA2-512/256"},
        {"SHA3-224", "SHA3-224"},
        {"SHA3-256", "SHA3-256"},
        {"SHA3-384", "SHA3-384"},
        {"SHA3-512", "SHA3-512"},
        {"SHAKE128", "SHAKE128"},
        {"SHAKE256", "SHAKE256"},
        {"SHA2-224", "SHA2-224"},
        {"SHA2-256", "SHA2-256"},
        {"SHA2-384", "SHA2-384"},
        {"SHA2-512", "SHA2-512"},
        {"SHA2-512/224", "SHA2-512/224"},
        {"SHA2-512/256", "SHA2-512/256"},
        {"SHA-1", "SHA1"},
        {"MD5", "MD5"},
    };
    const auto it = kNames.find(name);
    // A name outside the table goes to the fetch unchanged; "SHA-512/224", for one, is looked up
    // as "SHA2-512/224".
    return Md(EVP_MD_fetch(nullptr, it != kNames.end() ? it->second : name.c_str(), nullptr));
}

Bytes digest_of(const EVP_MD *md, const Bytes &msg) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EXPECT_EQ(1, EVP_Digest(msg.data(), msg.size(), out.data(), &len, md, nullptr));
    out.resize(len);
    return out;
}

void wycheproof(const std::string &file, const std::function<void(const Json &group, const Json &test)> &f) {
    // The document lives until the last callback has returned. Callbacks must not keep references
    // to a group or case beyond that.
    const Json doc = Json::parse_file(kvrl_test::vector_path("wycheproof/" + file));
    for (const Json &group : doc["testGroups"].array()) {
        for (const Json &test : group["tests"].array()) {
            f(group, test);
        }
    }
}

Key wycheproof_key(const std::string &file) {
    const Json doc = Json::parse_file(kvrl_test::vector_path("wycheproof/" + file));
    return key_of(doc["testGroups"][0]["privateKey"]);
}

std::string label(const std::string &file, const Json &t) {
    return file + " #" + std::to_string(t["tcId"].integer()) + " " + t["comment"].str();
}

std::vector<std::pair<int, int>> errors() {
    std::vector<std::pair<int, int>> out;
    // Code 0 means the queue is empty. Only the low 12 bits of a reason are kept: 0x106A would be
    // reported as 0x06A, that is 106.
    for (uint32_t code; (code = ERR_take_oldest_code()) != 0;) {
        out.emplace_back(ERR_CODE_LIB(code), ERR_CODE_REASON(code) & 0xFFF);
    }
    return out;
}

std::vector<std::string> errors_in_functions() {
    std::vector<std::string> out;
    const char *file = nullptr, *func = nullptr, *data = nullptr;
    int line = 0, flags = 0;
    // The text is built before the next entry is taken, so no pointer from the queue is kept. With
    // a null func it ends after the space.
    while (const uint32_t code = ERR_take_oldest_full(&file, &line, &func, &data, &flags)) {
        out.push_back(std::to_string(ERR_CODE_LIB(code)) + "/" + std::to_string(ERR_CODE_REASON(code) & 0xFFF) + " " +
                      (func != nullptr ? func : ""));
    }
    return out;
}

void RsaTest::expect_error(int lib, int reason) {
    const kvrl_test::Raised e = kvrl_test::oldest_error();
    EXPECT_EQ(e.lib, lib);
    // The expected reason is cut to 12 bits just as errors() cuts the ones it returns.
    EXPECT_EQ(e.reason, reason & 0xFFF);
    ERR_clear_all();
}

void RsaTest::expect_no_error() {
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    ERR_clear_all();
}

}  // namespace rsa_test
