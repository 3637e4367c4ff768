// Printing a parameter array: keys and, when asked, their values.
#include "internal/params.h"

#include <kovrel/bio.h>
#include <kovrel/bn.h>

#include "internal/bn.h"
#include "internal/err.h"

#include <cinttypes>
#include <climits>
#include <cstdio>

namespace {

// Collects the characters of a big number's text and passes them on in
// chunks.
struct HexSink {
    explicit HexSink(const kvrl_param_printer *o) : out(o) {}
    const kvrl_param_printer *out;
    char buf[64] = {};
    size_t n = 0;

    static int put(void *ctx, char c) {
        auto *s = static_cast<HexSink *>(ctx);
        s->buf[s->n++] = c;
        return s->n < sizeof s->buf - 1 || s->flush() ? 1 : 0;
    }
    bool flush() {
        buf[n] = '\0';
        n = 0;
        return out->text(out->ctx, buf) >= 0;
    }
};

// One entry's value, as text or a hex dump.
int print_value(const KVRL_PARAM *p, const kvrl_param_printer *out) {
    char buf[64];
    switch (p->data_type) {
    case KVRL_PARAM_SIGNED_INTEGER: {
        int64_t v = 0;
        if (p->data_size <= 8 && KVRL_PARAM_get_int64(p, &v)) {
            std::snprintf(buf, sizeof buf, "%" PRId64 "\n", v);
            return out->text(out->ctx, buf);
        }
        break;
    }
    case KVRL_PARAM_UNSIGNED_INTEGER: {
        uint64_t v = 0;
        if (p->data_size <= 8 && KVRL_PARAM_get_uint64(p, &v)) {
            std::snprintf(buf, sizeof buf, "%" PRIu64 "\n", v);
            return out->text(out->ctx, buf);
        }
        break;
    }
    case KVRL_PARAM_DOUBLE: {
        double d = 0;
        if (KVRL_PARAM_get_double(p, &d)) {
            std::snprintf(buf, sizeof buf, "%f\n", d);
            return out->text(out->ctx, buf);
        }
        break;
    }
    case KVRL_PARAM_UTF8_TEXT:
    case KVRL_PARAM_OCTETS:
        if (p->data != nullptr) {
            return out->dump(out->ctx, p->data, p->data_size);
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
            return out->dump(out->ctx, t != nullptr ? static_cast<const void *>(t) : v, p->data_size);
        }
        break;
    }
    default:
        std::snprintf(buf, sizeof buf, "unknown type (%u) of %zu bytes\n", static_cast<unsigned>(p->data_type),
                      static_cast<size_t>(p->data_size));
        return out->text(out->ctx, buf);
    }
    // Integers wider than 64 bits print as big numbers: upper-case
    // hexadecimal without leading zeros and without a line end.  A value
    // that cannot be read is printed as such, not reported.
    if ((p->data_type == KVRL_PARAM_SIGNED_INTEGER || p->data_type == KVRL_PARAM_UNSIGNED_INTEGER) &&
        p->data_size > 8) {
        BIGNUM *bn = nullptr;
        if (KVRL_PARAM_get_BN(p, &bn)) {
            HexSink sink(out);
            const int ok = kvrl_bn_print_hex(bn, HexSink::put, &sink) && sink.flush();
            BN_free(bn);
            return ok ? 1 : -1;
        }
    }
    return out->text(out->ctx, "error getting value\n");
}

// The printer over a BIO: texts through BIO_printf, values as hex dumps.
int bio_text(void *bio, const char *s) { return BIO_printf(static_cast<BIO *>(bio), "%s", s); }
int bio_dump(void *bio, const void *data, size_t len) {
    return len > INT_MAX ? -1 : BIO_dump(static_cast<BIO *>(bio), data, static_cast<int>(len));
}

}  // namespace

extern "C" {

int kvrl_param_print_to(const KVRL_PARAM *p, const kvrl_param_printer *out, int print_values) {
    if (p == nullptr || out == nullptr) {
        return 0;
    }
    for (; p->key != nullptr; ++p) {
        if (out->text(out->ctx, p->key) < 0 || out->text(out->ctx, ": ") < 0) {
            return 0;
        }
        if ((print_values ? print_value(p, out) : out->text(out->ctx, "\n")) < 0) {
            return 0;
        }
    }
    // Nothing failed: an empty array has been printed completely too.
    return 1;
}

int KVRL_PARAM_print(const KVRL_PARAM *p, BIO *bio, int print_values) {
    if (p == nullptr || bio == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const kvrl_param_printer out = {bio_text, bio_dump, bio};
    return kvrl_param_print_to(p, &out, print_values);
}

}  // extern "C"
