// Printing a parameter array: keys and, when asked, their values.
#include "internal/params.h"

#include <kovrel/bio.h>
#include <kovrel/bn.h>

#include "internal/err.h"

#include <cinttypes>
#include <climits>

namespace {

// A hex dump of len bytes; -1 when the length does not fit the dump.
int dump(BIO *bio, const void *data, size_t len) {
    return len > INT_MAX ? -1 : BIO_dump(bio, data, static_cast<int>(len));
}

// One entry's value; the result of the last write.
int print_value(const KVRL_PARAM *p, BIO *bio) {
    switch (p->data_type) {
    case KVRL_PARAM_SIGNED_INTEGER:
    case KVRL_PARAM_UNSIGNED_INTEGER: {
        const bool is_signed = p->data_type == KVRL_PARAM_SIGNED_INTEGER;
        if (p->data_size <= 8) {
            int64_t s = 0;
            uint64_t u = 0;
            if (is_signed ? KVRL_PARAM_get_int64(p, &s) : KVRL_PARAM_get_uint64(p, &u)) {
                return is_signed ? BIO_printf(bio, "%" PRId64 "\n", s) : BIO_printf(bio, "%" PRIu64 "\n", u);
            }
            break;
        }
        // Wider integers print as big numbers: upper-case hexadecimal
        // without a line end.
        BIGNUM *bn = nullptr;
        if (KVRL_PARAM_get_BN(p, &bn)) {
            const int r = BN_print(bio, bn);
            BN_free(bn);
            return r;
        }
        break;
    }
    case KVRL_PARAM_DOUBLE: {
        double d = 0;
        if (KVRL_PARAM_get_double(p, &d)) {
            return BIO_printf(bio, "%f\n", d);
        }
        break;
    }
    case KVRL_PARAM_UTF8_TEXT:
    case KVRL_PARAM_OCTETS:
        // An entry without storage has nothing to dump.
        if (p->data != nullptr) {
            return dump(bio, p->data, p->data_size);
        }
        break;
    case KVRL_PARAM_UTF8_TEXT_PTR:
    case KVRL_PARAM_OCTETS_PTR: {
        const void *v = nullptr;
        const char *t = nullptr;
        size_t len = 0;
        const int ok = p->data_type == KVRL_PARAM_OCTETS_PTR ? KVRL_PARAM_get_octet_ptr(p, &v, &len)
                                                             : KVRL_PARAM_get_utf8_ptr(p, &t);
        if (ok) {
            return dump(bio, t != nullptr ? static_cast<const void *>(t) : v, p->data_size);
        }
        break;
    }
    default:
        return BIO_printf(bio, "unknown type (%u) of %zu bytes\n", static_cast<unsigned>(p->data_type),
                          static_cast<size_t>(p->data_size));
    }
    // A value that cannot be read is printed as such, not reported.
    return BIO_printf(bio, "error getting value\n");
}

}  // namespace

extern "C" {

int KVRL_PARAM_print(const KVRL_PARAM *p, BIO *bio, int print_values) {
    if (p == nullptr || bio == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // The status is that of the last write; nothing written (an empty
    // array) leaves it at -1.
    int status = -1;
    for (; p->key != nullptr; ++p) {
        status = BIO_printf(bio, "%s: ", p->key);
        if (status == -1) {
            break;
        }
        status = print_values ? print_value(p, bio) : BIO_printf(bio, "\n");
        if (status == -1) {
            break;
        }
    }
    return status != -1 ? 1 : 0;
}

}  // extern "C"
