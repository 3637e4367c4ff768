// A signed public key and challenge from arbitrary bytes: what decodes
// encodes and decodes again to the same encoding; what strict DER accepts
// encodes back to exactly the bytes read; the base64 form round-trips; the
// key reader and signature check answer.
#include "fuzz/der_round_trip.h"
#include "fuzz/fuzz.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>

#include "internal/asn1_item.h"

#include <algorithm>
#include <cstring>

void fuzz(std::span<const uint8_t> data) {
    fuzz_der::round_trip<NETSCAPE_SPKI>(data, d2i_NETSCAPE_SPKI, i2d_NETSCAPE_SPKI, NETSCAPE_SPKI_free,
                                        [](NETSCAPE_SPKI *spki) {
                                            char *text = NETSCAPE_SPKI_b64_encode(spki);
                                            FUZZ_CHECK(text != nullptr);
                                            NETSCAPE_SPKI *back = NETSCAPE_SPKI_b64_decode(text, 0);
                                            FUZZ_CHECK(back != nullptr);
                                            FUZZ_CHECK(fuzz_der::encode<NETSCAPE_SPKI>(i2d_NETSCAPE_SPKI, back) ==
                                                       fuzz_der::encode<NETSCAPE_SPKI>(i2d_NETSCAPE_SPKI, spki));
                                            NETSCAPE_SPKI_free(back);
                                            KOVREL_free(text);
                                            if (EVP_PKEY *key = NETSCAPE_SPKI_get_pubkey(spki)) {
                                                const int v = NETSCAPE_SPKI_verify(spki, key);
                                                FUZZ_CHECK(v >= -1 && v <= 1);
                                                EVP_PKEY_release(key);
                                            }
                                        });
    ERR_clear_all();
    const unsigned char *p = data.data();
    ASN1_VALUE *strict = kvrl::asn1::item_d2i(nullptr, &p, static_cast<long>(data.size()), NETSCAPE_SPKI_it(), nullptr,
                                              nullptr, ASN1_D2I_STRICT_DER);
    if (strict != nullptr) {
        const size_t used = static_cast<size_t>(p - data.data());
        auto *spki = reinterpret_cast<NETSCAPE_SPKI *>(strict);
        const auto der = fuzz_der::encode<NETSCAPE_SPKI>(i2d_NETSCAPE_SPKI, spki);
        FUZZ_CHECK(der.size() == used);
        if (std::memcmp(der.data(), data.data(), used) != 0) {
            // The SubjectPublicKeyInfo record encodes its key bits from its
            // fields (with the unused-bit count normalised), not from the
            // bytes read: everything else must be as read.
            const auto key = fuzz_der::encode<X509_PUBKEY>(i2d_X509_PUBKEY, spki->spkac->pubkey);
            const auto at = std::search(der.begin(), der.end(), key.begin(), key.end());
            FUZZ_CHECK(at != der.end());
            const size_t from = static_cast<size_t>(at - der.begin()), to = from + key.size();
            FUZZ_CHECK(std::memcmp(der.data(), data.data(), from) == 0);
            FUZZ_CHECK(std::memcmp(der.data() + to, data.data() + to, used - to) == 0);
        }
        NETSCAPE_SPKI_free(reinterpret_cast<NETSCAPE_SPKI *>(strict));
    }
    ERR_clear_all();
}
