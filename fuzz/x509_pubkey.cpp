// The SubjectPublicKeyInfo record from arbitrary bytes: the record and its
// plain form read the same fields, whatever decodes survives the round
// trip, and the components stay inside the record.  The key side: a key
// object read from the bytes writes a SubjectPublicKeyInfo that reads back
// to an equal key and the same bytes; copies of the record encode as it
// does and compare equal to it (or undecided, without a key object); the
// legacy reader agrees with the decoders on what is a key.
#include "fuzz/der_round_trip.h"
#include "fuzz/fuzz.h"

#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>

#include "internal/x509.h"

#include <cstring>

namespace {

void check_key(std::span<const uint8_t> data) {
    const unsigned char *p = data.data();
    EVP_PKEY *key = d2i_PUBKEY(nullptr, &p, static_cast<long>(data.size()));
    if (key == nullptr) {
        FUZZ_CHECK(p == data.data());
        return;
    }
    FUZZ_CHECK(p > data.data() && p <= data.data() + data.size());
    unsigned char *der = nullptr;
    const int len = i2d_PUBKEY(key, &der);
    if (len > 0) {
        FUZZ_CHECK(i2d_PUBKEY(key, nullptr) == len);
        const unsigned char *q = der;
        EVP_PKEY *again = d2i_PUBKEY(nullptr, &q, len);
        FUZZ_CHECK(again != nullptr && q == der + len);
        FUZZ_CHECK(EVP_PKEY_compare_keys(key, again) == 1);
        unsigned char *der2 = nullptr;
        FUZZ_CHECK(i2d_PUBKEY(again, &der2) == len && std::memcmp(der, der2, static_cast<size_t>(len)) == 0);
        KOVREL_free(der2);
        EVP_PKEY_release(again);
        KOVREL_free(der);
    }
    X509_PUBKEY *set = nullptr;
    if (X509_PUBKEY_set(&set, key) == 1) {
        FUZZ_CHECK(X509_PUBKEY_get0(set) == key);
        X509_PUBKEY_free(set);
    }
    EVP_PKEY_release(key);
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    fuzz_der::round_trip<X509_PUBKEY>(data, d2i_X509_PUBKEY, i2d_X509_PUBKEY, X509_PUBKEY_free, [&](X509_PUBKEY *pub) {
        ASN1_OBJECT *obj = nullptr;
        const unsigned char *bits = nullptr;
        int len = -1;
        X509_ALGOR *alg = nullptr;
        FUZZ_CHECK(X509_PUBKEY_get0_components(&obj, &bits, &len, &alg, pub) == 1);
        FUZZ_CHECK(alg != nullptr && obj == alg->algorithm && len >= 0);
        const unsigned char *p = data.data();
        X509_PUBKEY *plain = kvrl_d2i_x509_pubkey_plain(&p, static_cast<long>(data.size()), nullptr, nullptr);
        FUZZ_CHECK(plain != nullptr);
        const unsigned char *pbits = nullptr;
        int plen = -1;
        X509_PUBKEY_get0_components(nullptr, &pbits, &plen, nullptr, plain);
        FUZZ_CHECK(plen == len && (len == 0 || std::memcmp(bits, pbits, static_cast<size_t>(len)) == 0));
        kvrl_x509_pubkey_internal_free(plain);

        X509_PUBKEY *dup = X509_PUBKEY_dup(pub);
        if (dup != nullptr) {
            const std::vector<unsigned char> a =
                fuzz_der::encode(i2d_X509_PUBKEY, static_cast<const X509_PUBKEY *>(pub));
            const std::vector<unsigned char> b =
                fuzz_der::encode(i2d_X509_PUBKEY, static_cast<const X509_PUBKEY *>(dup));
            // The copy carries the key bytes with no unused bits, so it
            // encodes as its source only when the source had none.
            const ASN1_BIT_STRING *src_bits = pub->public_key;
            const bool unused = src_bits != nullptr && (src_bits->flags & ASN1_STRING_FLAG_BITS_LEFT) != 0 &&
                                (src_bits->flags & 0x07) != 0;
            FUZZ_CHECK(unused || a == b);
            const unsigned char *dbits = nullptr;
            int dlen = -1;
            X509_PUBKEY_get0_components(nullptr, &dbits, &dlen, nullptr, dup);
            FUZZ_CHECK(dlen == len && (len == 0 || std::memcmp(bits, dbits, static_cast<size_t>(len)) == 0));
            const int eq = X509_PUBKEY_equal(pub, dup);
            FUZZ_CHECK(pub->pkey != nullptr ? eq == 1 : eq == -2);
            X509_PUBKEY_free(dup);
        }
        // Where the decoders made a key, the legacy reader either makes an
        // equal one or knows no method for the type.
        if (pub->pkey != nullptr) {
            p = data.data();
            EVP_PKEY *legacy = kvrl_d2i_PUBKEY_legacy(nullptr, &p, static_cast<long>(data.size()));
            if (legacy != nullptr) {
                FUZZ_CHECK(EVP_PKEY_compare_keys(legacy, pub->pkey) == 1);
                EVP_PKEY_release(legacy);
            }
        }
    });
    ERR_clear_all();
    check_key(data);
    ERR_clear_all();
}
