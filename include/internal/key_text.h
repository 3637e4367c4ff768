// The building blocks of the key text forms that the providers' text
// encoders (and the post-quantum key printers) write: labelled numbers,
// labelled byte dumps and finite-field domain parameters.  Every line goes
// through BIO_printf; a write that fails or writes nothing ends the call
// with 0 and leaves what was written in the BIO.  None of them raises.
#pragma once

#include <kovrel/bio.h>
#include <kovrel/bn.h>

#include <cstddef>

struct FFC_PARAMS;

extern "C" {

// A number under a label: "L 0\n" for zero; "L [-]v (-0xh)\n" for at most
// 32 significant bits (decimal, then lower-case hexadecimal); otherwise
// "L[ (Negative)]\n" and the magnitude's bytes (no leading zero byte) as
// "xx:" pairs, 16 a line, each line indented by four blanks.  A null label
// prints as empty and drops the blank after it.  A null number gives 0.
int kvrl_bio_print_labeled_bignum(BIO *out, const char *label, const BIGNUM *bn);

// "L\n", then the bytes as "%02x" joined by ":", 16 a line, each line
// indented by four blanks, and a final newline (n = 0: "L\n\n").  1 or 0.
int kvrl_bio_print_labeled_buf(BIO *out, const char *label, const unsigned char *buf, size_t n);

// "GROUP: name\n" for parameters known to be a built-in named group (0
// when the group has no name); otherwise P, Q (when present), G, J (when
// present) as labelled numbers, the validation seed (when present) as
// labelled bytes, "gindex: %d\n" (unless -1), "pcounter: %d\n" (unless -1)
// and "h: %d\n" (unless 0).  A missing P or G gives 0.  1 or 0.
int kvrl_bio_print_ffc_params(BIO *out, const FFC_PARAMS *ffc);

}  // extern "C"
