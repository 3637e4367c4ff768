// Base64 fields: the decoder the log store and SCT_new_from_base64 share,
// and an SCT made from its base64 log id, extensions and signature.
#include "internal/sct.h"

#include <kovrel/evp.h>

#include "internal/err.h"
#include "internal/mem.h"

#include <climits>
#include <cstring>

namespace {

// What the block decoder drops at the end of a text: blanks, line ends and
// the '-' of an armour line.
bool trailing_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '-'; }

}  // namespace

extern "C" {

int ct_base64_decode(const char *in, unsigned char **out) {
    size_t inlen = std::strlen(in);
    if (inlen == 0) {
        *out = nullptr;
        return 0;
    }
    if (inlen > INT_MAX) {
        KVRL_RAISE(ERR_LIB_CT, CT_R_BASE64_DECODE_ERROR);
        return -1;
    }
    const size_t outlen = inlen / 4 * 3;
    auto *buf = static_cast<unsigned char *>(KVRL_MALLOC(outlen == 0 ? 1 : outlen));
    if (buf == nullptr) {
        return -1;
    }
    const int n = EVP_DecodeBlock(buf, reinterpret_cast<const unsigned char *>(in), static_cast<int>(inlen));
    if (n < 0) {
        KVRL_FREE(buf);
        KVRL_RAISE(ERR_LIB_CT, CT_R_BASE64_DECODE_ERROR);
        return -1;
    }
    // The decoder gives whole groups of 3 bytes, padding included: one
    // fewer byte for each '=' that ends the text once the decoder's
    // dropped separators are gone ("AA==\n" is one byte, not three).
    while (inlen > 3 && trailing_separator(in[inlen - 1])) {
        --inlen;
    }
    int len = n;
    for (size_t i = inlen; i > 0 && in[i - 1] == '='; --i) {
        --len;
        if (n - len > 2) {
            KVRL_FREE(buf);
            return -1;
        }
    }
    *out = buf;
    return len;
}

SCT *SCT_new_from_base64(unsigned char version, const char *logid_base64, ct_log_entry_type_t entry_type,
                         uint64_t timestamp, const char *extensions_base64, const char *signature_base64) {
    kvrl::Owned<SCT, SCT_free> sct(SCT_new());
    if (sct == nullptr) {
        KVRL_RAISE(ERR_LIB_CT, ERR_LIB_CT | ERR_REASON_COMMON);
        return nullptr;
    }
    if (SCT_set_version(sct.get(), static_cast<sct_version_t>(version)) != 1) {
        KVRL_RAISE(ERR_LIB_CT, CT_R_SCT_UNSUPPORTED_VERSION);
        return nullptr;
    }
    unsigned char *dec = nullptr;
    int declen = ct_base64_decode(logid_base64, &dec);
    if (declen < 0) {
        KVRL_RAISE(ERR_LIB_CT, CT_R_BASE64_DECODE_ERROR);
        return nullptr;
    }
    if (SCT_set0_log_id(sct.get(), dec, static_cast<size_t>(declen)) != 1) {
        KVRL_FREE(dec);
        return nullptr;
    }
    declen = ct_base64_decode(extensions_base64, &dec);
    if (declen < 0) {
        KVRL_RAISE(ERR_LIB_CT, CT_R_BASE64_DECODE_ERROR);
        return nullptr;
    }
    SCT_set0_extensions(sct.get(), dec, static_cast<size_t>(declen));
    declen = ct_base64_decode(signature_base64, &dec);
    if (declen < 0) {
        KVRL_RAISE(ERR_LIB_CT, CT_R_BASE64_DECODE_ERROR);
        return nullptr;
    }
    const unsigned char *p = dec;
    const int used = o2i_SCT_signature(sct.get(), &p, static_cast<size_t>(declen));
    KVRL_FREE(dec);
    if (used <= 0) {
        return nullptr;
    }
    SCT_set_timestamp(sct.get(), timestamp);
    if (SCT_set_log_entry_type(sct.get(), entry_type) != 1) {
        return nullptr;
    }
    return sct.release();
}

}  // extern "C"
