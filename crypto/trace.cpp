// Trace: the category table and its conversions, and the printing of data
// in trace form.  Trace output itself is not part of the library, so the
// calls that would set it up or produce it are inert.
#include <kovrel/crypto.h>
#include <kovrel/trace.h>

#include <kovrel/bio.h>

#include "internal/ctype.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/trace.h"

#include <climits>
#include <cstring>

namespace {

// Data printed without the full flag is cut to this many bytes.
constexpr size_t kPrintLimit = 80;
// The scratch buffer of the shown form holds this many bytes.
constexpr size_t kScratchSize = 96;

struct category {
    const char *name;
    int number;
};

constexpr category kCategories[] = {
    {"ALL", KVRL_TRACE_CATEGORY_ALL},
    {"TRACE", KVRL_TRACE_CATEGORY_TRACE},
    {"INIT", KVRL_TRACE_CATEGORY_INIT},
    {"TLS", KVRL_TRACE_CATEGORY_TLS},
    {"TLS_CIPHER", KVRL_TRACE_CATEGORY_TLS_CIPHER},
    {"CONF", KVRL_TRACE_CATEGORY_CONF},
    {"PKCS5V2", KVRL_TRACE_CATEGORY_PKCS5V2},
    {"PKCS12_KEYGEN", KVRL_TRACE_CATEGORY_PKCS12_KEYGEN},
    {"PKCS12_DECRYPT", KVRL_TRACE_CATEGORY_PKCS12_DECRYPT},
    {"X509V3_POLICY", KVRL_TRACE_CATEGORY_X509V3_POLICY},
    {"BN_CTX", KVRL_TRACE_CATEGORY_BN_CTX},
    {"CMP", KVRL_TRACE_CATEGORY_CMP},
    {"STORE", KVRL_TRACE_CATEGORY_STORE},
    {"DECODER", KVRL_TRACE_CATEGORY_DECODER},
    {"ENCODER", KVRL_TRACE_CATEGORY_ENCODER},
    {"REF_COUNT", KVRL_TRACE_CATEGORY_REF_COUNT},
    {"HTTP", KVRL_TRACE_CATEGORY_HTTP},
    {"PROVIDER", KVRL_TRACE_CATEGORY_PROVIDER},
    {"QUERY", KVRL_TRACE_CATEGORY_QUERY},
};
static_assert(sizeof kCategories / sizeof kCategories[0] == KVRL_TRACE_CATEGORY_NUM);

}  // namespace

extern "C" {

int KVRL_trace_category_number(const char *name) {
    if (name == nullptr) {
        return -1;
    }
    for (const category &c : kCategories) {
        if (KOVREL_str_compare_nocase(name, c.name) == 0) {
            return c.number;
        }
    }
    return -1;
}

const char *KVRL_trace_category_name(int num) {
    if (num < 0 || num >= KVRL_TRACE_CATEGORY_NUM) {
        return nullptr;
    }
    const category &c = kCategories[num];
    return c.number == num ? c.name : nullptr;
}

int KVRL_trace_set_output(int, BIO *) { return 0; }

int KVRL_trace_disabled_1(int, void *) { return 0; }
int KVRL_trace_disabled_2(int, void *) { return 0; }
int KVRL_trace_disabled_3(int, void *, void *) { return 0; }
int KVRL_trace_disabled_4(int) { return 0; }
int KVRL_trace_disabled_5(int) { return 0; }
void KVRL_trace_disabled_6(int, void *) {}

int KVRL_trace_print_string(BIO *bio, int text, int full, const unsigned char *data, size_t len) {
    if (data == nullptr && len != 0) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    if (!full && len > kPrintLimit) {
        BIO_printf(bio, "[len %zu limited to %d]: ", len, static_cast<int>(kPrintLimit));
        len = kPrintLimit;
    }
    if (len > INT_MAX) {
        return -1;
    }
    if (text) {
        return BIO_printf(bio, "%.*s", static_cast<int>(len), reinterpret_cast<const char *>(data));
    }
    // Data that is not text is shown with every control character other
    // than line feed as a space, ended by a line feed.  Full output longer
    // than the scratch buffer gets a block of its own.
    char scratch[kScratchSize];
    char *shown = scratch;
    if (len + 1 > sizeof scratch) {
        shown = static_cast<char *>(KVRL_MALLOC(len + 1));
        if (shown == nullptr) {
            return -1;
        }
    }
    for (size_t i = 0; i < len; ++i) {
        const int c = data[i];
        shown[i] = (c != '\n' && kvrl_char_class_test(c, KVRL_CHAR_CNTRL)) ? ' ' : static_cast<char>(c);
    }
    size_t n = len;
    if (len == 0 || data[len - 1] != '\n') {
        shown[n++] = '\n';
    }
    const int r = n > INT_MAX ? -1 : BIO_printf(bio, "%.*s", static_cast<int>(n), shown);
    if (shown != scratch) {
        KVRL_FREE(shown);
    }
    return r;
}

void kvrl_trace_cleanup(void) {}

}  // extern "C"
