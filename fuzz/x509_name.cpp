// A distinguished name from arbitrary bytes: whatever decodes encodes to
// exactly the bytes it was read from, copies compare equal and hash alike,
// survives an entry taken out and put back, and prints in every layout.
#include "fuzz/fuzz.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/x509.h>

#include "internal/mem.h"

#include <vector>

namespace {

std::vector<unsigned char> der_of(const X509_NAME *n) {
    unsigned char *out = nullptr;
    const int len = i2d_X509_NAME(n, &out);
    FUZZ_CHECK(len > 0 && out != nullptr);
    std::vector<unsigned char> e(out, out + len);
    KVRL_FREE(out);
    return e;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    const unsigned char *p = data.data();
    X509_NAME *name = d2i_X509_NAME(nullptr, &p, static_cast<long>(data.size()));
    if (name == nullptr) {
        ERR_clear_all();
        return;
    }
    FUZZ_CHECK(p > data.data() && p <= data.data() + data.size());
    const std::vector<unsigned char> read(data.data(), p);
    FUZZ_CHECK(der_of(name) == read);

    X509_NAME *copy = X509_NAME_dup(name);
    FUZZ_CHECK(copy != nullptr);
    FUZZ_CHECK(X509_NAME_compare(name, copy) == 0);
    int ok1 = 0, ok2 = 0;
    FUZZ_CHECK(X509_NAME_hash_ex(name, nullptr, nullptr, &ok1) == X509_NAME_hash_ex(copy, nullptr, nullptr, &ok2));
    FUZZ_CHECK(ok1 == 1 && ok2 == 1);
    (void)X509_NAME_hash_old(name);

    // An entry out and back in at its place: the same name, re-sorted DER
    // that decodes again.
    const int count = X509_NAME_entry_count(copy);
    if (count > 0) {
        // Alone in its RDN: put back as a new RDN, else into the RDN of
        // the entry now first.
        const bool alone = count == 1 || X509_NAME_ENTRY_get_set_number(X509_NAME_get_entry(copy, 1)) !=
                                             X509_NAME_ENTRY_get_set_number(X509_NAME_get_entry(copy, 0));
        X509_NAME_ENTRY *first = X509_NAME_delete_entry(copy, 0);
        FUZZ_CHECK(first != nullptr);
        FUZZ_CHECK(X509_NAME_add_entry(copy, first, 0, alone ? 0 : 1) == 1);
        X509_NAME_ENTRY_free(first);
        FUZZ_CHECK(X509_NAME_entry_count(copy) == count);
        FUZZ_CHECK(X509_NAME_compare(name, copy) == 0);
        const std::vector<unsigned char> again = der_of(copy);
        const unsigned char *q = again.data();
        X509_NAME *back = d2i_X509_NAME(nullptr, &q, static_cast<long>(again.size()));
        FUZZ_CHECK(back != nullptr && q == again.data() + again.size());
        FUZZ_CHECK(X509_NAME_compare(back, copy) == 0);
        X509_NAME_free(back);
    }

    char *line = X509_NAME_oneline(name, nullptr, 0);
    KVRL_FREE(line);
    char small[24];
    (void)X509_NAME_oneline(name, small, sizeof small);
    BIO *mem = BIO_new(BIO_s_mem());
    FUZZ_CHECK(mem != nullptr);
    for (unsigned long flags :
         {0UL, static_cast<unsigned long>(XN_FLAG_RFC2253), static_cast<unsigned long>(XN_FLAG_ONELINE),
          static_cast<unsigned long>(XN_FLAG_MULTILINE),
          static_cast<unsigned long>(XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_DN_REV | XN_FLAG_FN_OID)}) {
        (void)X509_NAME_print_ex(mem, name, 2, flags);
    }
    BIO_free(mem);
    X509_NAME_free(copy);
    X509_NAME_free(name);
    ERR_clear_all();
}
