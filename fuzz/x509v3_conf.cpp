// Extensions built from configuration text, and values from the ASN.1
// generation language.  The input is a configuration file: every line of
// its section "e" is built as an extension (name = value) for a
// certificate that is its own issuer, in a test context or not by the
// first byte; every line of section "g" is a generation text.  Whatever is
// built is encoded, decoded again to the same DER and written as text by
// its method; whatever is refused leaves an error on the queue.
//
// A configuration could name files ("file:" policies of proxy
// certificates, includes), so inputs that could spell "file" or "include"
// are left out; and numbers of eight or more digits, which only ask for
// huge bit strings.
#include "fuzz/fuzz.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/conf.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include <cstring>
#include <string>

namespace {

bool left_out(std::span<const uint8_t> data) {
    std::string s;
    int digits = 0;
    for (const uint8_t b : data) {
        digits = b >= '0' && b <= '9' ? digits + 1 : 0;
        if (digits >= 8) {
            return true;
        }
        if (b != '\\' && b != '\r' && b != '\n') {
            s += static_cast<char>(b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
        }
    }
    return s.find("include") != std::string::npos || s.find("file") != std::string::npos;
}

void free_conf_value(void *v) { X509V3_conf_free(static_cast<CONF_VALUE *>(v)); }

// The value written back as text by whichever form its method has.
void write_text(const X509_EXTENSION *ext) {
    const X509V3_EXT_METHOD *m = X509V3_EXT_get(ext);
    void *value = m != nullptr ? X509V3_EXT_d2i(ext) : nullptr;
    if (value == nullptr) {
        ERR_clear_all();
        return;
    }
    if (m->i2s != nullptr) {
        char *s = m->i2s(m, value);
        CRYPTO_mem_release(s, __FILE__, __LINE__);
    } else if (m->i2v != nullptr) {
        KOVREL_SK *pairs = m->i2v(m, value, nullptr);
        KOVREL_sk_release_all(pairs, free_conf_value);
    }
    if (m->i2r != nullptr) {
        BIO *mem = BIO_new(BIO_s_mem());
        (void)m->i2r(m, value, mem, 4);
        BIO_free(mem);
    }
    ASN1_item_free(static_cast<ASN1_VALUE *>(value), m->it());
    ERR_clear_all();
}

void check_extension(const X509_EXTENSION *ext) {
    unsigned char *der = nullptr;
    const int n = i2d_X509_EXTENSION(ext, &der);
    FUZZ_CHECK(n > 0);
    const unsigned char *p = der;
    X509_EXTENSION *back = d2i_X509_EXTENSION(nullptr, &p, n);
    FUZZ_CHECK(back != nullptr && p == der + n);
    unsigned char *again = nullptr;
    FUZZ_CHECK(i2d_X509_EXTENSION(back, &again) == n && std::memcmp(der, again, static_cast<size_t>(n)) == 0);
    write_text(back);
    X509_EXTENSION_free(back);
    CRYPTO_mem_release(der, __FILE__, __LINE__);
    CRYPTO_mem_release(again, __FILE__, __LINE__);
}

void check_type(const ASN1_TYPE *t) {
    unsigned char *der = nullptr;
    const int n = i2d_ASN1_TYPE(t, &der);
    FUZZ_CHECK(n > 0);
    const unsigned char *p = der;
    ASN1_TYPE *back = d2i_ASN1_TYPE(nullptr, &p, n);
    FUZZ_CHECK(back != nullptr && p == der + n);
    unsigned char *again = nullptr;
    FUZZ_CHECK(i2d_ASN1_TYPE(back, &again) == n && std::memcmp(der, again, static_cast<size_t>(n)) == 0);
    ASN1_TYPE_free(back);
    CRYPTO_mem_release(der, __FILE__, __LINE__);
    CRYPTO_mem_release(again, __FILE__, __LINE__);
}

X509 *make_cert() {
    X509 *x = X509_new();
    X509_NAME *name = X509_NAME_new();
    (void)X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("fuzz"), -1, -1,
                                     0);
    (void)X509_NAME_add_entry_by_txt(name, "emailAddress", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char *>("f@fuzz.example"), -1, -1, 0);
    (void)X509_set_subject_name(x, name);
    (void)X509_set_issuer_name(x, name);
    X509_NAME_free(name);
    return x;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.empty() || data.size() > kFuzzMaxInput || left_out(data)) {
        return;
    }
    const bool test_ctx = (data[0] & 1) != 0;
    data = data.subspan(1);
    CONF *conf = NCONF_new(nullptr);
    BIO *in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    long eline = 0;
    const bool loaded = NCONF_load_bio(conf, in, &eline) > 0;
    BIO_free(in);
    ERR_clear_all();
    if (!loaded) {
        NCONF_free(conf);
        return;
    }
    X509 *x = make_cert();
    X509V3_CTX ctx;
    (void)X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, test_ctx ? X509V3_CTX_TEST : 0);
    X509V3_set_nconf(&ctx, conf);

    if (KOVREL_SK *lines = NCONF_get_section(conf, "e")) {
        for (int i = 0; i < KOVREL_sk_count(lines); ++i) {
            const auto *v = static_cast<const CONF_VALUE *>(KOVREL_sk_get(lines, i));
            ERR_clear_all();
            X509_EXTENSION *ext = X509V3_EXT_nconf(conf, &ctx, v->name, v->value);
            if (ext == nullptr) {
                FUZZ_CHECK(ERR_peek_oldest_code() != 0);
                continue;
            }
            check_extension(ext);
            // Added to the certificate, so that later lines (the authority
            // key identifier, issuer names) see it.
            (void)X509_add_ext(x, ext, -1);
            X509_EXTENSION_free(ext);
        }
        ERR_clear_all();
        KOVREL_SK *exts = nullptr;
        if (X509V3_EXT_add_nconf_sk(conf, &ctx, "e", &exts) == 0) {
            FUZZ_CHECK(ERR_peek_oldest_code() != 0);
        }
        for (int i = 0; i < KOVREL_sk_count(exts); ++i) {
            check_extension(static_cast<const X509_EXTENSION *>(KOVREL_sk_get(exts, i)));
        }
        KOVREL_sk_release_all(exts, [](void *e) { X509_EXTENSION_free(static_cast<X509_EXTENSION *>(e)); });
    }
    ERR_clear_all();
    if (KOVREL_SK *lines = NCONF_get_section(conf, "g")) {
        for (int i = 0; i < KOVREL_sk_count(lines); ++i) {
            const auto *v = static_cast<const CONF_VALUE *>(KOVREL_sk_get(lines, i));
            ERR_clear_all();
            // A failure need not leave an error: a SEQUENCE or SET naming a
            // section the configuration lacks fails without a reason of its own.
            ASN1_TYPE *t = ASN1_generate_v3(v->value, &ctx);
            if (t == nullptr) {
                continue;
            }
            check_type(t);
            ASN1_TYPE_free(t);
        }
    }
    ERR_clear_all();
    X509_free(x);
    NCONF_free(conf);
}
