// The curve-name tables of the EC code (generated from
// crypto/ec/ec_curves.txt) and the uncompressed point form of bare affine
// coordinates.
#include "internal/ec.h"

#include "internal/err.h"
#include "internal/mem.h"

#include <kovrel/crypto.h>

#include <cstring>

namespace {

// One row of a name table; kCurveNames and kNistNames are both walked as rows of this type.
struct CurveName {
    const char *name;
    int nid;
};

#include "ec_names.inc"

}  // namespace

extern "C" {

const char *kvrl_ec_curve_nid_to_name(int nid) {
    if (nid <= 0) {
        return nullptr;
    }
    // The first row with this nid wins, so row order decides which name is reported if a nid has
    // several.
    for (const CurveName &c : kCurveNames) {
        if (c.nid == nid) {
            return c.name;
        }
    }
    return nullptr;
}

int kvrl_ec_curve_name_to_nid(const char *name) {
    if (name == nullptr) {
        return 0;
    }
    // NIST names are tried first and need exact case; a name that misses there can still match the
    // curve table below, where case is ignored.
    const int nid = kvrl_ec_nist_name_to_nid(name);
    if (nid != 0) {
        return nid;
    }
    for (const CurveName &c : kCurveNames) {
        if (KOVREL_str_compare_nocase(c.name, name) == 0) {
            return c.nid;
        }
    }
    return 0;
}

const char *kvrl_ec_nist_name_lookup(int nid) {
    for (const CurveName &c : kNistNames) {
        if (c.nid == nid) {
            return c.name;
        }
    }
    return nullptr;
}

int kvrl_ec_nist_name_to_nid(const char *name) {
    if (name == nullptr) {
        return 0;
    }
    for (const CurveName &c : kNistNames) {
        // Case matters here, unlike in the curve table search.
        if (std::strcmp(c.name, name) == 0) {
            return c.nid;
        }
    }
    return 0;
}

const char *EC_curve_nid_to_nist_name(int nid) { return kvrl_ec_nist_name_lookup(nid); }
int EC_curve_nist_name_to_nid(const char *name) { return kvrl_ec_nist_name_to_nid(name); }

int EVP_EC_affine2oct(const BIGNUM *x, const BIGNUM *y, size_t field_len, unsigned char **out, size_t *out_len) {
    if (x == nullptr || y == nullptr || out == nullptr || out_len == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // The bound keeps len at 4097 or less and lets field_len fit the int that BN_bn2binpad takes.
    if (field_len > 2048) {
        KVRL_RAISE_DATA(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT, "The value of field_len is unreasonably large");
        return 0;
    }
    // BN_num_bytes leaves out leading zeros, so a 31-byte x passes with a field_len of 32 and is
    // padded later.
    if (static_cast<size_t>(BN_num_bytes(x)) > field_len || static_cast<size_t>(BN_num_bytes(y)) > field_len) {
        KVRL_RAISE_DATA(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT, "EC affine coordinate exceeds field length");
        return 0;
    }
    // For a field_len of 32 this is 65 bytes: the marker at 0, x at 1 to 32, y at 33 to 64.
    const size_t len = 2 * field_len + 1;
    auto *buf = static_cast<unsigned char *>(KVRL_MALLOC(len));
    if (buf == nullptr) {
        return 0;
    }
    // 0x04 marks an uncompressed point, both coordinates in full.
    buf[0] = 0x04;
    const int n = static_cast<int>(field_len);
    // Writes x big-endian, padded with leading zeros to exactly n bytes, so y starts at a fixed
    // offset. A failure frees buf and leaves *out and *out_len unwritten; on success the caller
    // owns the buffer.
    if (BN_bn2binpad(x, buf + 1, n) != n) {
        KVRL_RAISE_DATA(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT, "failed to encode X coordinate");
        KVRL_FREE(buf);
        return 0;
    }
    if (BN_bn2binpad(y, buf + 1 + field_len, n) != n) {
        KVRL_RAISE_DATA(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT, "failed to encode Y coordinate");
        KVRL_FREE(buf);
        return 0;
    }
    *out = buf;
    *out_len = len;
    return 1;
}

}  // extern "C"
