// The legacy key methods' readers of SubjectPublicKeyInfo and PrivateKeyInfo
// records, for every key type: the first byte's lowest bit picks the form,
// the next two the length of the DER AlgorithmIdentifier that follows, and
// the rest are the key bytes.  The record is put together around them and
// handed to the method of the type its algorithm names, as the library's
// readers do.  Whatever decodes re-encodes, and that encoding decodes again
// to the same encoding.
#include "fuzz/fuzz.h"

#include <kovrel/asn1.h>
#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>

#include "internal/evp_pkey.h"
#include "internal/evp_pkey_legacy.h"
#include "internal/x509.h"

#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// One DER element of the tag around the content.
Bytes tlv(unsigned char tag, const Bytes &content) {
    Bytes out{tag};
    const size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<unsigned char>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// The record's DER around the algorithm and the key bytes.
Bytes structure(bool priv, const Bytes &algor, const Bytes &key) {
    Bytes body;
    if (priv) {
        body = {0x02, 0x01, 0x00};
        body.insert(body.end(), algor.begin(), algor.end());
        const Bytes octets = tlv(0x04, key);
        body.insert(body.end(), octets.begin(), octets.end());
    } else {
        body = algor;
        Bytes bits{0};
        bits.insert(bits.end(), key.begin(), key.end());
        const Bytes bitstring = tlv(0x03, bits);
        body.insert(body.end(), bitstring.begin(), bitstring.end());
    }
    return tlv(0x30, body);
}

// A key object of the record's algorithm, decoded by its method; null when
// anything refuses.
EVP_PKEY *decode(bool priv, const Bytes &der) {
    const unsigned char *p = der.data();
    EVP_PKEY *pk = EVP_PKEY_new();
    FUZZ_CHECK(pk != nullptr);
    bool ok = false;
    if (priv) {
        PKCS8_PRIV_KEY_INFO *p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
        const ASN1_OBJECT *obj = nullptr;
        if (p8 != nullptr && PKCS8_pkey_get0(&obj, nullptr, nullptr, nullptr, p8) &&
            EVP_PKEY_set_type_id(pk, OBJ_obj2nid(obj)) && pk->legacy_meth != nullptr) {
            const auto *m = pk->legacy_meth;
            ok = m->priv_decode_ex != nullptr ? m->priv_decode_ex(pk, p8, nullptr, nullptr) != 0
                 : m->priv_decode != nullptr  ? m->priv_decode(pk, p8) != 0
                                              : false;
        }
        PKCS8_PRIV_KEY_INFO_free(p8);
    } else {
        X509_PUBKEY *pub = d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
        ASN1_OBJECT *obj = nullptr;
        if (pub != nullptr && X509_PUBKEY_get0_components(&obj, nullptr, nullptr, nullptr, pub) &&
            EVP_PKEY_set_type_id(pk, OBJ_obj2nid(obj)) && pk->legacy_meth != nullptr &&
            pk->legacy_meth->pub_decode != nullptr) {
            ok = pk->legacy_meth->pub_decode(pk, pub) != 0;
        }
        X509_PUBKEY_free(pub);
    }
    if (!ok) {
        EVP_PKEY_release(pk);
        return nullptr;
    }
    return pk;
}

// The record a key's method writes, as DER; empty when it refuses.
Bytes encode(const EVP_PKEY *pk, bool priv) {
    const auto *m = pk->legacy_meth;
    unsigned char *der = nullptr;
    int n = 0;
    if (priv) {
        PKCS8_PRIV_KEY_INFO *p8 = PKCS8_PRIV_KEY_INFO_new();
        FUZZ_CHECK(p8 != nullptr);
        if (m->priv_encode != nullptr && m->priv_encode(p8, pk)) {
            n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
            FUZZ_CHECK(n > 0);
        }
        PKCS8_PRIV_KEY_INFO_free(p8);
    } else {
        X509_PUBKEY *pub = X509_PUBKEY_new();
        FUZZ_CHECK(pub != nullptr);
        if (m->pub_encode != nullptr && m->pub_encode(pub, pk)) {
            n = i2d_X509_PUBKEY(pub, &der);
            FUZZ_CHECK(n > 0);
        }
        X509_PUBKEY_free(pub);
    }
    Bytes out;
    if (n > 0) {
        out.assign(der, der + n);
        KOVREL_clear_free(der, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.size() < 3) {
        return;
    }
    const bool priv = (data[0] & 1) != 0;
    const size_t algor_len = std::min<size_t>(static_cast<size_t>(data[1]) << 8 | data[2], data.size() - 3);
    const Bytes algor(data.begin() + 3, data.begin() + 3 + static_cast<long>(algor_len));
    const Bytes key(data.begin() + 3 + static_cast<long>(algor_len), data.end());
    if (key.size() > 0xFFF0) {
        return;
    }
    EVP_PKEY *pk = decode(priv, structure(priv, algor, key));
    if (pk != nullptr) {
        const Bytes once = encode(pk, priv);
        EVP_PKEY_release(pk);
        if (!once.empty()) {
            EVP_PKEY *again = decode(priv, once);
            FUZZ_CHECK(again != nullptr);
            FUZZ_CHECK(encode(again, priv) == once);
            EVP_PKEY_release(again);
        }
    }
    ERR_clear_all();
}
