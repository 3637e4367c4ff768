// What the password-based encryption parameter tests share: the fixtures
// of test/vectors/pkcs8_pbe/, object identifiers as dotted text and the
// bytes of strings and encodings in hexadecimal.
#pragma once

#include "test/support/json.h"
#include "test/crypto/asn1/asn1_test_util.h"

#include <kovrel/asn1.h>
#include <kovrel/crypto.h>
#include <kovrel/objects.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace p5_test {

inline std::vector<unsigned char> read_vector(const std::string &name) {
    std::ifstream in(kvrl_test::vector_path("pkcs8_pbe/" + name), std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string oid_text(const ASN1_OBJECT *obj) {
    char buf[80];
    const int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
    return n > 0 ? std::string(buf) : std::string();
}

inline std::string str_hex(const ASN1_STRING *s) {
    return asn1_test::hex(ASN1_STRING_get0_data(s), static_cast<size_t>(ASN1_STRING_length(s)));
}

// The DER of a value of the item, or "" when encoding fails.
inline std::string encode_hex(const void *v, const ASN1_ITEM *it) {
    unsigned char *out = nullptr;
    const int n = ASN1_item_i2d(static_cast<const ASN1_VALUE *>(v), &out, it);
    if (n <= 0) {
        return "";
    }
    std::string s = asn1_test::hex(out, static_cast<size_t>(n));
    CRYPTO_mem_release(out, __FILE__, __LINE__);
    return s;
}

// An encrypted PKCS #8 key of the fixtures, decoded; null when it is not.
inline X509_SIG *read_encrypted_key(const std::string &name) {
    const std::vector<unsigned char> der = read_vector(name);
    const unsigned char *p = der.data();
    return d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size()));
}

}  // namespace p5_test
