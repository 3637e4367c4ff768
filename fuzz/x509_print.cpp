// The text printers over arbitrary bytes: the first byte picks what the
// rest is (a certificate, a request, a CRL, or an extension value of a
// registered NID picked by the second byte) and the print flags; whatever
// decodes prints without crashing under every unknown-extension mode, and
// a print that reports success wrote something.
#include "fuzz/fuzz.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include <iterator>

namespace {

constexpr int kNids[] = {89,  103, 141,  142,  143,  366,  369,  370, 430, 748, 770,
                         857, 952, 1020, 1093, 1305, 1308, 1310, 82,  87,  1};
constexpr unsigned long kNameFlags[] = {0, XN_FLAG_ONELINE, XN_FLAG_MULTILINE, XN_FLAG_RFC2253};
constexpr unsigned long kModes[] = {X509V3_EXT_DEFAULT, X509V3_EXT_ERROR_UNKNOWN, X509V3_EXT_PARSE_UNKNOWN,
                                    X509V3_EXT_DUMP_UNKNOWN};

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.size() < 2) {
        return;
    }
    const unsigned sel = data[0];
    const unsigned long nmflags = kNameFlags[(sel >> 2) % std::size(kNameFlags)];
    const unsigned long mode = kModes[(sel >> 4) % std::size(kModes)];
    BIO *out = BIO_new(BIO_s_mem());
    FUZZ_CHECK(out != nullptr);
    const unsigned char *p = data.data() + 1;
    const long len = static_cast<long>(data.size() - 1);
    switch (sel % 4) {
    case 0:
        if (X509 *x = d2i_X509(nullptr, &p, len)) {
            (void)X509_print_ex(out, x, nmflags, mode | (sel & 0x40 ? X509_FLAG_NO_PUBKEY : 0));
            (void)X509_ocspid_print(out, x);
            X509_free(x);
        }
        break;
    case 1:
        if (X509_REQ *r = d2i_X509_REQ(nullptr, &p, len)) {
            (void)X509_REQ_print_ex(out, r, nmflags, mode);
            X509_REQ_free(r);
        }
        break;
    case 2:
        if (X509_CRL *c = d2i_X509_CRL(nullptr, &p, len)) {
            FUZZ_CHECK(X509_CRL_print_ex(out, c, nmflags) == 0 || BIO_ctrl(out, BIO_C_PENDING, 0, nullptr) > 0);
            X509_CRL_free(c);
        }
        break;
    default: {
        const int nid = kNids[data[1] % std::size(kNids)];
        ASN1_OCTET_STRING *os = ASN1_OCTET_STRING_new();
        FUZZ_CHECK(os != nullptr);
        FUZZ_CHECK(ASN1_OCTET_STRING_set(os, data.data() + 2, static_cast<int>(data.size() - 2)) == 1);
        X509_EXTENSION *ex = X509_EXTENSION_create_by_NID(nullptr, nid, 0, os);
        if (ex != nullptr) {
            for (unsigned long m : kModes) {
                (void)X509V3_EXT_print(out, ex, m, sel & 0x3f);
            }
            X509_EXTENSION_free(ex);
        }
        ASN1_OCTET_STRING_free(os);
        break;
    }
    }
    BIO_free(out);
    ERR_clear_all();
}
