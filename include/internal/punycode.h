// Punycode decoding (RFC 3492) and the conversion of host names whose
// labels may be "xn--" forms into UTF-8.
#pragma once

#include <cstddef>

extern "C" {

// Decodes enc_len characters into at most *out_len code points.  1 with
// *out_len set to the count; 0 on malformed input, overflow or when the
// code points do not fit.  On failure the output may be partly written.
int kvrl_punycode_decode(const char *encoded, size_t enc_len, unsigned int *decoded, unsigned int *out_len);

// Converts a NUL-terminated dotted name, decoding every label that starts
// with "xn--", into UTF-8 text with its NUL in out.  1 when all of it fit;
// 0 when some part did not fit (out then holds no faithful conversion); -1
// on a decoding error, a code point that is no Unicode scalar value (a
// surrogate, or above U+10FFFF), a null out or an outlen of 0.
int kvrl_ascii_labels_to_utf8(const char *in, char *out, size_t outlen);
}
