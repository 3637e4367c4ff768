// A signed public key and challenge from arbitrary bytes: what decodes
// encodes and decodes again to the same encoding; the base64 form
// round-trips; the key reader and signature check answer.
#include "fuzz/der_round_trip.h"
#include "fuzz/fuzz.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>

// Passes the input to the shared round-trip helper with this type's decode, encode and free
// functions, while the lambda holds the checks peculiar to it. The lambda releases the text,
// second structure and key it obtains, but not spki, which it only borrows.
void fuzz(std::span<const uint8_t> data) {
    fuzz_der::round_trip<NETSCAPE_SPKI>(data, d2i_NETSCAPE_SPKI, i2d_NETSCAPE_SPKI, NETSCAPE_SPKI_free,
                                        [](NETSCAPE_SPKI *spki) {
                                            char *text = NETSCAPE_SPKI_b64_encode(spki);
                                            FUZZ_CHECK(text != nullptr);
                                            NETSCAPE_SPKI *back = NETSCAPE_SPKI_b64_decode(text, 0);
                                            FUZZ_CHECK(back != nullptr);
                                            // The two structures are separate objects, so their
                                            // DER encodings are compared instead.
                                            FUZZ_CHECK(fuzz_der::encode<NETSCAPE_SPKI>(i2d_NETSCAPE_SPKI, back) ==
                                                       fuzz_der::encode<NETSCAPE_SPKI>(i2d_NETSCAPE_SPKI, spki));
                                            NETSCAPE_SPKI_free(back);
                                            KOVREL_free(text);
                                            // A null key is no failure: arbitrary bytes may hold
                                            // an unreadable one, and the signature check is
                                            // skipped.
                                            if (EVP_PKEY *key = NETSCAPE_SPKI_get_pubkey(spki)) {
                                                const int v = NETSCAPE_SPKI_verify(spki, key);
                                                // A bad signature is acceptable here; -1, 0 and 1
                                                // pass, while 2 would stop the run.
                                                FUZZ_CHECK(v >= -1 && v <= 1);
                                                EVP_PKEY_release(key);
                                            }
                                        });
    ERR_clear_all();
}
