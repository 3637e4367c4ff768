// Test support for the legacy key methods: SubjectPublicKeyInfo (RFC 5280
// section 4.1) and PrivateKeyInfo (RFC 5958) records decoded by the codec
// and handed to the methods, or filled by them, so that whole DER files
// (vectors, certtool's output) go through the methods.
#pragma once

#include <gtest/gtest.h>

#include <kovrel/asn1.h>
#include <kovrel/crypto.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>

#include "test/support/json.h"

#include "internal/evp_pkey.h"
#include "internal/evp_pkey_legacy.h"
#include "internal/x509.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kvrl_ameth_test {

using Bytes = std::vector<uint8_t>;

struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_release(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
struct AlgorFree {
    void operator()(X509_ALGOR *a) const { X509_ALGOR_free(a); }
};
using Algor = std::unique_ptr<X509_ALGOR, AlgorFree>;

// One DER element: its tag and content, advancing p; false when malformed.
inline bool read_tlv(const uint8_t *&p, const uint8_t *end, uint8_t &tag, const uint8_t *&content, size_t &len) {
    if (end - p < 2) {
        return false;
    }
    tag = *p++;
    size_t n = *p++;
    if (n & 0x80) {
        const size_t count = n & 0x7f;
        if (count == 0 || count > 3 || static_cast<size_t>(end - p) < count) {
            return false;
        }
        n = 0;
        for (size_t i = 0; i < count; ++i) {
            n = (n << 8) | *p++;
        }
    }
    if (static_cast<size_t>(end - p) < n) {
        return false;
    }
    content = p;
    len = n;
    p += n;
    return true;
}

inline Bytes tlv(uint8_t tag, const Bytes &content) {
    Bytes out{tag};
    const size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    } else if (n < 0x10000) {
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    } else {
        out.insert(out.end(),
                   {0x83, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &b : parts) {
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// A decoded structure: its algorithm and key bytes.
struct Decoded {
    Algor alg;
    Bytes key;
    int nid = 0;
};

inline std::optional<Decoded> read_algor(const uint8_t *&p, const uint8_t *end) {
    const uint8_t *start = p;
    uint8_t tag = 0;
    const uint8_t *c = nullptr;
    size_t n = 0;
    if (!read_tlv(p, end, tag, c, n) || tag != 0x30) {
        return std::nullopt;
    }
    const unsigned char *q = start;
    Decoded d;
    d.alg.reset(d2i_X509_ALGOR(nullptr, &q, static_cast<long>(p - start)));
    if (d.alg == nullptr) {
        return std::nullopt;
    }
    const ASN1_OBJECT *obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, d.alg.get());
    d.nid = OBJ_obj2nid(obj);
    return d;
}

inline std::optional<Decoded> parse_spki(const Bytes &der) {
    const uint8_t *p = der.data();
    const uint8_t *end = p + der.size();
    uint8_t tag = 0;
    const uint8_t *c = nullptr;
    size_t n = 0;
    if (!read_tlv(p, end, tag, c, n) || tag != 0x30 || p != end) {
        return std::nullopt;
    }
    const uint8_t *q = c;
    const uint8_t *qend = c + n;
    auto d = read_algor(q, qend);
    if (!d || !read_tlv(q, qend, tag, c, n) || tag != 0x03 || n < 1 || c[0] != 0 || q != qend) {
        return std::nullopt;
    }
    d->key.assign(c + 1, c + n);
    return d;
}

// PrivateKeyInfo or OneAsymmetricKey: the attributes and the public key
// that may follow are skipped.
inline std::optional<Decoded> parse_pkcs8(const Bytes &der) {
    const uint8_t *p = der.data();
    const uint8_t *end = p + der.size();
    uint8_t tag = 0;
    const uint8_t *c = nullptr;
    size_t n = 0;
    if (!read_tlv(p, end, tag, c, n) || tag != 0x30 || p != end) {
        return std::nullopt;
    }
    const uint8_t *q = c;
    const uint8_t *qend = c + n;
    if (!read_tlv(q, qend, tag, c, n) || tag != 0x02 || n != 1 || c[0] > 1) {
        return std::nullopt;
    }
    auto d = read_algor(q, qend);
    if (!d || !read_tlv(q, qend, tag, c, n) || tag != 0x04) {
        return std::nullopt;
    }
    d->key.assign(c, c + n);
    return d;
}

// ---- SubjectPublicKeyInfo and PrivateKeyInfo records decoded by the
// codec and handed to a method, or filled by it.

// A key object of the record's algorithm; null when it has no method.
inline Key typed_for(const ASN1_OBJECT *obj) {
    Key pk(EVP_PKEY_new());
    if (!EVP_PKEY_set_type_id(pk.get(), OBJ_obj2nid(obj)) || pk->legacy_meth == nullptr) {
        return nullptr;
    }
    return pk;
}

// A key object of the structure's algorithm, decoded by its method; null
// when anything refuses.
inline Key decode_spki(const Bytes &der) {
    const unsigned char *p = der.data();
    X509_PUBKEY *pub = d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    if (pub == nullptr) {
        return nullptr;
    }
    ASN1_OBJECT *obj = nullptr;
    X509_PUBKEY_get0_components(&obj, nullptr, nullptr, nullptr, pub);
    Key pk = typed_for(obj);
    const bool ok =
        pk != nullptr && pk->legacy_meth->pub_decode != nullptr && pk->legacy_meth->pub_decode(pk.get(), pub);
    X509_PUBKEY_free(pub);
    return ok ? std::move(pk) : nullptr;
}

// The private decode in a library context where the method has it, else
// the plain one.
inline Key decode_pkcs8(const Bytes &der) {
    const unsigned char *p = der.data();
    PKCS8_PRIV_KEY_INFO *p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    if (p8 == nullptr) {
        return nullptr;
    }
    const ASN1_OBJECT *obj = nullptr;
    PKCS8_pkey_get0(&obj, nullptr, nullptr, nullptr, p8);
    Key pk = typed_for(obj);
    bool ok = false;
    if (pk != nullptr && pk->legacy_meth->priv_decode_ex != nullptr) {
        ok = pk->legacy_meth->priv_decode_ex(pk.get(), p8, nullptr, nullptr) != 0;
    } else if (pk != nullptr && pk->legacy_meth->priv_decode != nullptr) {
        ok = pk->legacy_meth->priv_decode(pk.get(), p8) != 0;
    }
    PKCS8_PRIV_KEY_INFO_free(p8);
    return ok ? std::move(pk) : nullptr;
}

// A copy of an algorithm identifier's object and parameter, as the
// records' setters take them.
inline void algor_copy(const X509_ALGOR *alg, ASN1_OBJECT **obj, int *ptype, void **pval) {
    const ASN1_OBJECT *o = nullptr;
    const void *v = nullptr;
    X509_ALGOR_get0(&o, ptype, &v, alg);
    *obj = OBJ_dup(o);
    *pval = nullptr;
    if (*ptype == V_ASN1_SEQUENCE) {
        *pval = ASN1_STRING_dup(static_cast<const ASN1_STRING *>(v));
    } else if (*ptype == V_ASN1_OBJECT) {
        *pval = OBJ_dup(static_cast<const ASN1_OBJECT *>(v));
    }
}

inline unsigned char *bytes_copy(const unsigned char *key, int keylen) {
    auto *copy = static_cast<unsigned char *>(KOVREL_malloc(static_cast<size_t>(keylen > 0 ? keylen : 1)));
    if (keylen > 0) {
        std::memcpy(copy, key, static_cast<size_t>(keylen));
    }
    return copy;
}

// A SubjectPublicKeyInfo record of the algorithm and key bytes, handed to
// the key object's public decode; its result.
inline int pub_decode_of(EVP_PKEY *pk, const X509_ALGOR *alg, const unsigned char *key, int keylen) {
    X509_PUBKEY *pub = X509_PUBKEY_new();
    ASN1_OBJECT *obj = nullptr;
    int ptype = V_ASN1_UNDEF;
    void *pval = nullptr;
    algor_copy(alg, &obj, &ptype, &pval);
    EXPECT_EQ(1, X509_PUBKEY_set0_components(pub, obj, ptype, pval, bytes_copy(key, keylen), keylen));
    const int r = pk->legacy_meth->pub_decode(pk, pub);
    X509_PUBKEY_free(pub);
    return r;
}

// A PrivateKeyInfo record of the algorithm and key bytes, handed to the
// key object's private decode (in a library context where the method has
// that form); its result.
inline int priv_decode_of(EVP_PKEY *pk, const X509_ALGOR *alg, const unsigned char *key, int keylen) {
    PKCS8_PRIV_KEY_INFO *p8 = PKCS8_PRIV_KEY_INFO_new();
    ASN1_OBJECT *obj = nullptr;
    int ptype = V_ASN1_UNDEF;
    void *pval = nullptr;
    algor_copy(alg, &obj, &ptype, &pval);
    EXPECT_EQ(1, PKCS8_pkey_set0(p8, obj, 0, ptype, pval, bytes_copy(key, keylen), keylen));
    const auto *m = pk->legacy_meth;
    const int r = m->priv_decode_ex != nullptr ? m->priv_decode_ex(pk, p8, nullptr, nullptr) : m->priv_decode(pk, p8);
    PKCS8_PRIV_KEY_INFO_free(p8);
    return r;
}

// The SubjectPublicKeyInfo or PrivateKeyInfo a key's method writes;
// empty when it refuses.
inline Bytes encode_spki(const EVP_PKEY *pk) {
    X509_PUBKEY *pub = X509_PUBKEY_new();
    Bytes out;
    if (pk->legacy_meth->pub_encode != nullptr && pk->legacy_meth->pub_encode(pub, pk)) {
        unsigned char *der = nullptr;
        const int n = i2d_X509_PUBKEY(pub, &der);
        if (n > 0) {
            out.assign(der, der + n);
            CRYPTO_mem_release(der, __FILE__, __LINE__);
        }
    }
    X509_PUBKEY_free(pub);
    return out;
}

inline Bytes encode_pkcs8(const EVP_PKEY *pk) {
    PKCS8_PRIV_KEY_INFO *p8 = PKCS8_PRIV_KEY_INFO_new();
    Bytes out;
    if (pk->legacy_meth->priv_encode != nullptr && pk->legacy_meth->priv_encode(p8, pk)) {
        unsigned char *der = nullptr;
        const int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
        if (n > 0) {
            out.assign(der, der + n);
            KOVREL_clear_free(der, static_cast<size_t>(n));
        }
    }
    PKCS8_PRIV_KEY_INFO_free(p8);
    return out;
}

// ---- The peers' command lines: GnuTLS certtool and Botan's.

inline std::string temp_path(const char *tag) {
    char name[64];
    std::snprintf(name, sizeof name, "/tmp/kovrel-ameth-%s-XXXXXX", tag);
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    close(fd);
    return name;
}

inline Bytes read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string &path, const Bytes &b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A peer's command line run with "IN" standing for a file holding the
// input and "OUT" for the file it writes (without "OUT": its standard
// output); what it wrote, empty on failure.
inline Bytes run_peer(std::string cmd, const Bytes *input = nullptr) {
    const std::string in = temp_path("in");
    const std::string out = temp_path("out");
    if (input != nullptr) {
        write_file(in, *input);
    }
    for (const auto &[mark, path] : {std::pair<std::string, std::string>{"IN", in}, {"OUT", out}}) {
        if (const size_t at = cmd.find(mark); at != std::string::npos) {
            cmd.replace(at, mark.size(), path);
        } else if (mark == "OUT") {
            cmd += " >" + out;
        }
    }
    Bytes result;
    if (std::system((cmd + " </dev/null 2>/dev/null").c_str()) == 0) {
        result = read_file(out);
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
    return result;
}

}  // namespace kvrl_ameth_test
