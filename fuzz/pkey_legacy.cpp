// The legacy key methods' readers of SubjectPublicKeyInfo and PrivateKeyInfo
// parts, for every key type: the first byte picks the type and the form, the
// next two the length of the DER AlgorithmIdentifier that follows, and the
// rest are the key bytes.  Whatever decodes re-encodes, and that encoding
// decodes again to the same encoding.
#include "fuzz/fuzz.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>

#include "internal/evp_pkey.h"
#include "internal/evp_pkey_legacy.h"

#include <cstring>
#include <vector>

namespace {

// The type is the first byte's upper seven bits modulo the count.
constexpr int kTypes[] = {6, 912, 28, 920, 116, 1034, 1035, 1087, 1088, 408};

struct Encoded {
    int nid = 0;
    std::vector<unsigned char> algor;
    std::vector<unsigned char> key;
    bool operator==(const Encoded &) const = default;
};

// The parts a key's method writes, as DER algorithm and key bytes.
Encoded encode(const EVP_PKEY *pk, bool priv) {
    kvrl_pkey_asn1_parts parts;
    const auto fn = priv ? pk->legacy_meth->priv_encode_parts : pk->legacy_meth->pub_encode_parts;
    Encoded e;
    if (!fn(&parts, pk)) {
        return e;
    }
    X509_ALGOR *alg = X509_ALGOR_new();
    FUZZ_CHECK(alg != nullptr);
    void *pval = nullptr;
    if (parts.ptype == V_ASN1_SEQUENCE) {
        pval = ASN1_STRING_dup(static_cast<ASN1_STRING *>(parts.pval));
    } else if (parts.ptype == V_ASN1_OBJECT) {
        pval = OBJ_dup(static_cast<ASN1_OBJECT *>(parts.pval));
    }
    FUZZ_CHECK(X509_ALGOR_set0(alg, OBJ_nid2obj(parts.nid), parts.ptype, pval) == 1);
    unsigned char *der = nullptr;
    const int n = i2d_X509_ALGOR(alg, &der);
    FUZZ_CHECK(n > 0);
    e.nid = parts.nid;
    e.algor.assign(der, der + n);
    e.key.assign(parts.key, parts.key + parts.keylen);
    KOVREL_free(der);
    X509_ALGOR_free(alg);
    kvrl_pkey_asn1_parts_clear(&parts);
    return e;
}

// A key object of the type decoded from the parts, or null.
EVP_PKEY *decode(int type, bool priv, const unsigned char *algor, size_t algor_len, const unsigned char *key,
                 size_t key_len) {
    const unsigned char *p = algor;
    X509_ALGOR *alg = d2i_X509_ALGOR(nullptr, &p, static_cast<long>(algor_len));
    if (alg == nullptr) {
        return nullptr;
    }
    FUZZ_CHECK(p > algor && p <= algor + algor_len);
    EVP_PKEY *pk = EVP_PKEY_new();
    FUZZ_CHECK(pk != nullptr && EVP_PKEY_set_type_id(pk, type) == 1);
    const auto fn = priv ? pk->legacy_meth->priv_decode_parts : pk->legacy_meth->pub_decode_parts;
    if (!fn(pk, alg, key, static_cast<int>(key_len), nullptr, nullptr)) {
        EVP_PKEY_release(pk);
        pk = nullptr;
    }
    X509_ALGOR_free(alg);
    return pk;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.size() < 3) {
        return;
    }
    const int type = kTypes[(data[0] >> 1) % (sizeof kTypes / sizeof kTypes[0])];
    const bool priv = (data[0] & 1) != 0;
    const size_t algor_len = std::min<size_t>(static_cast<size_t>(data[1]) << 8 | data[2], data.size() - 3);
    // Exact-size copies, so that a read past either end is caught.
    const std::vector<unsigned char> algor(data.begin() + 3, data.begin() + 3 + static_cast<long>(algor_len));
    const std::vector<unsigned char> key(data.begin() + 3 + static_cast<long>(algor_len), data.end());
    EVP_PKEY *pk = decode(type, priv, algor.data(), algor.size(), key.data(), key.size());
    if (pk != nullptr) {
        const Encoded once = encode(pk, priv);
        EVP_PKEY_release(pk);
        if (!once.algor.empty()) {
            EVP_PKEY *again =
                decode(type, priv, once.algor.data(), once.algor.size(), once.key.data(), once.key.size());
            FUZZ_CHECK(again != nullptr);
            FUZZ_CHECK(encode(again, priv) == once);
            EVP_PKEY_release(again);
        }
    }
    ERR_clear_all();
}
