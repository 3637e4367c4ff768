// SCTs from base64 fields: the input is split at '|' into log id,
// extensions and signature; a leading '!' asks for version byte 1.  An SCT made is complete, writes out, and
// reads back to the same fields.
#include "fuzz/fuzz.h"

#include <kovrel/ct.h>
#include <kovrel/err.h>

#include <cstring>
#include <string>
#include <vector>

void fuzz(std::span<const uint8_t> data) {
    const bool v2 = !data.empty() && data[0] == '!';
    std::vector<std::string> fields(3);
    size_t f = 0;
    for (const uint8_t b : data.subspan(v2 ? 1 : 0)) {
        if (b == '|' && f < 2) {
            ++f;
        } else if (b != 0) {
            fields[f] += static_cast<char>(b);
        }
    }
    ERR_clear_all();
    const unsigned char version = v2 ? 1 : 0;
    SCT *sct = SCT_new_from_base64(version, fields[0].c_str(), CT_LOG_ENTRY_TYPE_X509, 1234, fields[1].c_str(),
                                   fields[2].c_str());
    if (sct == nullptr) {
        FUZZ_CHECK(ERR_peek_oldest_code() != 0);
        ERR_clear_all();
        return;
    }
    FUZZ_CHECK(SCT_get_version(sct) == SCT_VERSION_V1 && version == 0);
    unsigned char *id = nullptr;
    FUZZ_CHECK(SCT_get0_log_id(sct, &id) == CT_V1_HASHLEN);
    FUZZ_CHECK(SCT_get_signature_nid(sct) != 0);
    unsigned char *out = nullptr;
    const int n = i2o_SCT(sct, &out);
    unsigned char *sig = nullptr;
    const size_t siglen = SCT_get0_signature(sct, &sig);
    if (siglen == 0) {
        FUZZ_CHECK(n == -1);  // an empty signature is not written
    } else {
        FUZZ_CHECK(n > 0);
        const unsigned char *p = out;
        SCT *back = o2i_SCT(nullptr, &p, static_cast<size_t>(n));
        FUZZ_CHECK(back != nullptr && p == out + n);
        unsigned char *sig2 = nullptr, *ext = nullptr, *ext2 = nullptr;
        FUZZ_CHECK(SCT_get0_signature(back, &sig2) == siglen && std::memcmp(sig, sig2, siglen) == 0);
        const size_t extlen = SCT_get0_extensions(sct, &ext);
        FUZZ_CHECK(SCT_get0_extensions(back, &ext2) == extlen && (extlen == 0 || std::memcmp(ext, ext2, extlen) == 0));
        FUZZ_CHECK(SCT_get_timestamp(back) == 1234);
        SCT_free(back);
    }
    KOVREL_free(out);
    SCT_free(sct);
    ERR_clear_all();
}
