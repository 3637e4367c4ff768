// Streaming ASN.1 output and S/MIME: the extra-bytes callbacks of the
// NDEF BIO (handed out through BIO_asn1_get_prefix and _suffix, so they
// have entries of their own), and the base64 helpers the S/MIME reader and
// writer share.
#pragma once

#include <kovrel/asn1.h>
#include <kovrel/bio.h>

namespace kvrl::asn1 {

// The NDEF BIO's callbacks.  The prefix is the value's encoding up to its
// content, the suffix the rest once the item's callback has completed the
// value; the free callbacks release the encoding, the suffix's also the
// NDEF state (parg points at the filter's argument, cleared then).  1, or
// 0 when the value cannot be encoded or has no content string.
int ndef_prefix(BIO *b, unsigned char **pbuf, int *plen, void *parg);
int ndef_prefix_free(BIO *b, unsigned char **pbuf, int *plen, void *parg);
int ndef_suffix(BIO *b, unsigned char **pbuf, int *plen, void *parg);
int ndef_suffix_free(BIO *b, unsigned char **pbuf, int *plen, void *parg);

// BIO_ctrl as a caller outside the library makes it (its slot, the core's
// BIO control offered to providers): the prefix and suffix controls of the
// ASN.1 filter pass a record of two callbacks, which may be the NDEF BIO's.
// call takes any opener's entries of them back as the functions and gives
// the calling opener's entries out (null when it has none); for_m68k, after
// call, makes those the 68k caller's.  Other controls pass as they are.
struct HandedCtrl {
    static long call(BIO *b, int cmd, long larg, void *parg) noexcept;
    static void for_m68k(long r, BIO *b, int cmd, long larg, void *parg) noexcept;
};

// i2d_ASN1_bio_stream through a base64 filter in front of out: 1, or 0
// ("BIO lib" when the filter cannot be made).
int B64_write_ASN1(BIO *out, ASN1_VALUE *val, BIO *in, int flags, const ASN1_ITEM *it) noexcept;

// One value decoded from base64 text read from in (into *x when given):
// the value, or null with "decode error" ("BIO lib" when the filter cannot
// be made).
ASN1_VALUE *b64_read_asn1(BIO *in, const ASN1_ITEM *it, ASN1_VALUE **x, KVRL_LIB_CTX *libctx,
                          const char *propq) noexcept;

}  // namespace kvrl::asn1
