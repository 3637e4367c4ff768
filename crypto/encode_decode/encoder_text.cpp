// The building blocks of the key text forms: labelled numbers, labelled
// byte dumps and finite-field domain parameters.  The byte rows are the
// ASN.1 printer's (ASN1_buf_print at an indent of four), so the key texts
// and the legacy printers lay out bytes the same way.
#include "internal/key_text.h"

#include <kovrel/asn1.h>

#include "internal/ffc.h"
#include "internal/mem.h"

namespace {

bool put(int written) { return written > 0; }

}  // namespace

extern "C" {

int kvrl_bio_print_labeled_bignum(BIO *out, const char *label, const BIGNUM *bn) {
    if (bn == nullptr) {
        return 0;
    }
    const char *blank = label != nullptr ? " " : "";
    if (label == nullptr) {
        label = "";
    }
    if (BN_is_zero(bn)) {
        return put(BIO_printf(out, "%s%s0\n", label, blank)) ? 1 : 0;
    }
    const char *neg = BN_is_negative(bn) ? "-" : "";
    if (BN_num_bits(bn) <= 32) {
        const auto word = static_cast<unsigned>(BN_get_word(bn));
        return put(BIO_printf(out, "%s%s%s%u (%s0x%x)\n", label, blank, neg, word, neg, word)) ? 1 : 0;
    }
    if (!put(BIO_printf(out, "%s%s\n", label, *neg != '\0' ? " (Negative)" : ""))) {
        return 0;
    }
    const int bytes = BN_num_bytes(bn);
    auto *mag = static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(bytes)));
    if (mag == nullptr) {
        return 0;
    }
    // The number may be a secret (a private exponent, a prime): the
    // magnitude's copy is wiped.
    const int n = BN_bn2bin(bn, mag);
    const int r = n == bytes && ASN1_buf_print(out, mag, static_cast<size_t>(n), 4) ? 1 : 0;
    KVRL_CLEAR_FREE(mag, static_cast<size_t>(bytes));
    return r;
}

int kvrl_bio_print_labeled_buf(BIO *out, const char *label, const unsigned char *buf, size_t n) {
    if (!put(BIO_printf(out, "%s\n", label != nullptr ? label : ""))) {
        return 0;
    }
    return ASN1_buf_print(out, buf, n, 4) != 0 ? 1 : 0;
}

int kvrl_bio_print_ffc_params(BIO *out, const FFC_PARAMS *ffc) {
    if (ffc == nullptr) {
        return 0;
    }
    if (ffc->nid != 0) {
        const char *name = kvrl_ffc_named_group_name(kvrl_ffc_named_group_by_uid(ffc->nid));
        return name != nullptr && put(BIO_printf(out, "GROUP: %s\n", name)) ? 1 : 0;
    }
    if (!kvrl_bio_print_labeled_bignum(out, "P:   ", ffc->p) ||
        (ffc->q != nullptr && !kvrl_bio_print_labeled_bignum(out, "Q:   ", ffc->q)) ||
        !kvrl_bio_print_labeled_bignum(out, "G:   ", ffc->g) ||
        (ffc->j != nullptr && !kvrl_bio_print_labeled_bignum(out, "J:   ", ffc->j)) ||
        (ffc->seed != nullptr && !kvrl_bio_print_labeled_buf(out, "SEED:", ffc->seed, ffc->seedlen))) {
        return 0;
    }
    if ((ffc->gindex != -1 && !put(BIO_printf(out, "gindex: %d\n", static_cast<int>(ffc->gindex)))) ||
        (ffc->pcounter != -1 && !put(BIO_printf(out, "pcounter: %d\n", static_cast<int>(ffc->pcounter)))) ||
        (ffc->h != 0 && !put(BIO_printf(out, "h: %d\n", static_cast<int>(ffc->h))))) {
        return 0;
    }
    return 1;
}

}  // extern "C"
