// Hand-built DER for the X.509 tests: tag-length-value in hex and single
// extensions made from an object, a criticality and a value.
#pragma once

#include "test/support/json.h"

#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/mem.h"

#include <cstdio>
#include <string>
#include <vector>

namespace x509_test {

// DER of a length below 65536, in hex.
inline std::string der_len(size_t n) {
    char buf[24];
    if (n < 0x80) {
        std::snprintf(buf, sizeof buf, "%02zx", n);
    } else if (n < 0x100) {
        std::snprintf(buf, sizeof buf, "81%02zx", n);
    } else {
        std::snprintf(buf, sizeof buf, "82%04zx", n);
    }
    return buf;
}

inline std::string tlv(const char *tag, const std::string &content_hex) {
    return tag + der_len(content_hex.size() / 2) + content_hex;
}

using Ext = kvrl::Owned<X509_EXTENSION, X509_EXTENSION_free>;

// An Extension of the object (content hex), criticality and value (hex).
inline Ext make_ext(const std::string &oid, bool critical, const std::string &value) {
    const std::vector<uint8_t> b =
        kvrl_test::from_hex(tlv("30", tlv("06", oid) + (critical ? "0101ff" : "") + tlv("04", value)));
    const unsigned char *p = b.data();
    return Ext(d2i_X509_EXTENSION(nullptr, &p, static_cast<long>(b.size())));
}

}  // namespace x509_test
