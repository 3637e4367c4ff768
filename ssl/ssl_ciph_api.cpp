// What an application may ask of a suite: names, numbers, bits and the
// one-line description; the name tables of the suites' bits.
#include "ssl_ciph.h"

#include <kovrel/crypto.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>

#include "internal/mem.h"

#include <cstdio>

namespace kvrl::ciph {

// Cipher bit -> implementation short name; position i holds bit 1 << i.
const CipherRow kCipherTable[kCipherTableSize] = {
    {kEncDES, "DES-CBC"},
    {kEnc3DES, "DES-EDE3-CBC"},
    {kEncRC4, "RC4"},
    {kEncRC2, "RC2-CBC"},
    {kEncIDEA, "IDEA-CBC"},
    {kEncNULL, nullptr},
    {kEncAES128, "AES-128-CBC"},
    {kEncAES256, "AES-256-CBC"},
    {kEncCamellia128, "CAMELLIA-128-CBC"},
    {kEncCamellia256, "CAMELLIA-256-CBC"},
    {kEncGOST89, "gost89-cnt"},
    {kEncSEED, "SEED-CBC"},
    {kEncAES128GCM, "id-aes128-GCM"},
    {kEncAES256GCM, "id-aes256-GCM"},
    {kEncAES128CCM, "id-aes128-CCM"},
    {kEncAES256CCM, "id-aes256-CCM"},
    {kEncAES128CCM8, "id-aes128-CCM"},
    {kEncAES256CCM8, "id-aes256-CCM"},
    {kEncGOST8912, "gost89-cnt-12"},
    {kEncChaCha20Poly1305, "ChaCha20-Poly1305"},
    {kEncARIA128GCM, "ARIA-128-GCM"},
    {kEncARIA256GCM, "ARIA-256-GCM"},
    {kEncMagma, "magma-ctr-acpkm"},
    {kEncKuznyechik, "kuznyechik-ctr-acpkm"},
    {kEncSM4GCM, "SM4-GCM"},
    {kEncSM4CCM, "SM4-CCM"},
};

// Digest index -> MAC bit, short name, HMAC key type.
const DigestRow kDigestTable[kDigestTableSize] = {
    {kMacMD5, "MD5", true},
    {kMacSHA1, "SHA1", true},
    {kMacGOST94, "md_gost94", true},
    {kMacGOST89MAC, "gost-mac", false},
    {kMacSHA256, "SHA256", true},
    {kMacSHA384, "SHA384", true},
    {kMacGOST12_256, "md_gost12_256", true},
    {kMacGOST89MAC12, "gost-mac-12", false},
    {kMacGOST12_512, "md_gost12_512", true},
    {0, "MD5-SHA1", false},
    {0, "SHA224", false},
    {0, "SHA512", false},
    {kMacMagmaOMAC, "magma-mac", false},
    {kMacKuznyechikOMAC, "kuznyechik-mac", false},
    {0, "SM3", false},
};

// The match is on the whole word, not on a shared bit, so a combined mask such as kEncAESGCM
// (0x3000) finds no row, and neither does 0. The result points into the static table and must not
// be freed.
const CipherRow *cipher_row(uint32_t enc_bits) noexcept {
    for (const CipherRow &r : kCipherTable) {
        if (r.bit == enc_bits) {
            return &r;
        }
    }
    return nullptr;
}

int digest_index_of_mac(uint32_t mac_bits) noexcept {
    for (size_t i = 0; i < kDigestTableSize; ++i) {
        // Several digests (MD5-SHA1, SHA224, SHA512, SM3) carry mac_bit 0. Without the first test
        // a mac_bits of 0 would match the earliest of them, index 9, instead of giving -1.
        // kMacSHA256 (0x10) gives index 4; kMacAEAD has no row and gives -1.
        if (kDigestTable[i].mac_bit != 0 && kDigestTable[i].mac_bit == mac_bits) {
            return int(i);
        }
    }
    return -1;
}

}  // namespace kvrl::ciph

namespace {

using namespace kvrl::ciph;

// A row of the tables below. bits is compared as a whole word, so a row may stand for 0 ("any") or
// for two bits together.
struct BitName {
    uint32_t bits;
    const char *name;
};

// Linear search by equality. A word without a row gives "unknown" rather than null, so the result
// can go straight into a %s.
const char *name_of(std::span<const BitName> t, uint32_t bits) {
    for (const BitName &b : t) {
        if (b.bits == bits) {
            return b.name;
        }
    }
    return "unknown";
}

constexpr BitName kKxNames[] = {
    {kKxAny, "any"},           {kKxRSA, "RSA"},       {kKxDHE, "DH"},        {kKxECDHE, "ECDH"},
    {kKxPSK, "PSK"},           {kKxGOST, "GOST"},     {kKxSRP, "SRP"},       {kKxRSAPSK, "RSAPSK"},
    {kKxECDHEPSK, "ECDHEPSK"}, {kKxDHEPSK, "DHEPSK"}, {kKxGOST18, "GOST18"},
};
// The GOST12 row matches when both GOST bits are set, 0x20 | 0x80 = 0xA0; kAuthGOST01 alone has
// its own row.
constexpr BitName kAuthNames[] = {
    {kAuthAny, "any"},       {kAuthRSA, "RSA"},     {kAuthDSS, "DSS"},
    {kAuthNULL, "None"},     {kAuthECDSA, "ECDSA"}, {kAuthPSK, "PSK"},
    {kAuthGOST01, "GOST01"}, {kAuthSRP, "SRP"},     {kAuthGOST01 | kAuthGOST12, "GOST12"},
};
// Display text, separate from the implementation names of kCipherTable: the CCM8 suites get their
// own text here though they share the CCM implementation there. The longest entry,
// "CHACHA20/POLY1305(256)", has 22 characters, exactly the Enc column of the description line; a
// longer one would push the Mac column to the right.
constexpr BitName kEncNames[] = {
    {kEncDES, "DES(56)"},
    {kEnc3DES, "3DES(168)"},
    {kEncRC4, "RC4(128)"},
    {kEncRC2, "RC2(128)"},
    {kEncIDEA, "IDEA(128)"},
    {kEncNULL, "None"},
    {kEncAES128, "AES(128)"},
    {kEncAES256, "AES(256)"},
    {kEncCamellia128, "Camellia(128)"},
    {kEncCamellia256, "Camellia(256)"},
    {kEncGOST89, "GOST89(256)"},
    {kEncGOST8912, "GOST89(256)"},
    {kEncSEED, "SEED(128)"},
    {kEncAES128GCM, "AESGCM(128)"},
    {kEncAES256GCM, "AESGCM(256)"},
    {kEncAES128CCM, "AESCCM(128)"},
    {kEncAES256CCM, "AESCCM(256)"},
    {kEncAES128CCM8, "AESCCM8(128)"},
    {kEncAES256CCM8, "AESCCM8(256)"},
    {kEncChaCha20Poly1305, "CHACHA20/POLY1305(256)"},
    {kEncARIA128GCM, "ARIAGCM(128)"},
    {kEncARIA256GCM, "ARIAGCM(256)"},
    {kEncMagma, "MAGMA"},
    {kEncKuznyechik, "KUZNYECHIK"},
    {kEncSM4GCM, "SM4GCM"},
    {kEncSM4CCM, "SM4CCM"},
};
// Different bits may share a text (both GOST89 MACs, both GOST 2012 digests), so a name can't be
// mapped back to its bit. The Magma and Kuznyechik OMAC bits have no row and read as "unknown".
constexpr BitName kMacNames[] = {
    {kMacMD5, "MD5"},
    {kMacSHA1, "SHA1"},
    {kMacGOST94, "GOST94"},
    {kMacGOST89MAC, "GOST89"},
    {kMacGOST89MAC12, "GOST89"},
    {kMacSHA256, "SHA256"},
    {kMacSHA384, "SHA384"},
    {kMacAEAD, "AEAD"},
    {kMacGOST12_256, "GOST2012"},
    {kMacGOST12_512, "GOST2012"},
};
// These strings are keys for OBJ_sn2nid, not display text, so their spelling must follow the
// object table exactly, including the underscore in KxRSA_PSK beside the hyphens of its
// neighbours.
constexpr BitName kKxObjects[] = {
    {kKxRSA, "KxRSA"},        {kKxECDHE, "KxECDHE"},    {kKxDHE, "KxDHE"}, {kKxECDHEPSK, "KxECDHE-PSK"},
    {kKxDHEPSK, "KxDHE-PSK"}, {kKxRSAPSK, "KxRSA_PSK"}, {kKxPSK, "KxPSK"}, {kKxSRP, "KxSRP"},
    {kKxGOST, "KxGOST"},      {kKxGOST18, "KxGOST18"},  {kKxAny, "KxANY"},
};
constexpr BitName kAuthObjects[] = {
    {kAuthRSA, "AuthRSA"}, {kAuthECDSA, "AuthECDSA"},   {kAuthPSK, "AuthPSK"},
    {kAuthDSS, "AuthDSS"}, {kAuthGOST01, "AuthGOST01"}, {kAuthGOST12, "AuthGOST12"},
    {kAuthSRP, "AuthSRP"}, {kAuthNULL, "AuthNULL"},     {kAuthAny, "AuthANY"},
};

// Same whole-word search as name_of, but the matched name is resolved to an object number at each
// call. The "any" rows mean that a word of 0 is looked up too, and 0 is returned directly just for
// words without a row.
int object_of(std::span<const BitName> t, uint32_t bits) {
    for (const BitName &b : t) {
        if (b.bits == bits) {
            return OBJ_sn2nid(b.name);
        }
    }
    return 0;
}

constexpr const char kNone[] = "(NONE)";
// The columns of the description line at their minimum widths take 96 characters, newline
// included, plus the terminator. 128 therefore leaves 31 bytes for names that overrun their
// column.
constexpr size_t kDescribeSize = 128;

}  // namespace

// DTLS numbers count down as the version rises (0xFEFF is 1.0, 0xFEFD is 1.2), so the cases can't
// be turned into a range test. 0xFEFE falls to "unknown".
const char *ssl_protocol_version_name(int version) noexcept {
    switch (version) {
    case 0x0100:
        return "DTLSv0.9";
    case 0x0300:
        return "SSLv3";
    case 0x0301:
        return "TLSv1";
    case 0x0302:
        return "TLSv1.1";
    case 0x0303:
        return "TLSv1.2";
    case 0x0304:
        return "TLSv1.3";
    case 0xFEFC:
        return "DTLSv1.3";
    case 0xFEFD:
        return "DTLSv1.2";
    case 0xFEFF:
        return "DTLSv1";
    default:
        return "unknown";
    }
}

extern "C" {

const char *SSL_CIPHER_SUITE_get_name(const SSL_CIPHER_SUITE *c) { return c != nullptr ? c->name : kNone; }

// Null has a meaning of its own here: a suite without a registry name returns null, while a null
// suite returns "(NONE)". Callers must check before printing.
const char *SSL_CIPHER_SUITE_get_standard_name(const SSL_CIPHER_SUITE *c) {
    return c != nullptr ? c->standard_name : kNone;
}

const char *SSL_CIPHER_SUITE_get_version_name(const SSL_CIPHER_SUITE *c) {
    if (c == nullptr) {
        return kNone;
    }
    // TLS 1.0 is spelled "TLSv1.0" here, but the shared name function, and so the description
    // line, says "TLSv1". The DTLS range of the suite plays no part.
    return c->min_tls_version == 0x0301 ? "TLSv1.0" : ssl_protocol_version_name(c->min_tls_version);
}

int SSL_CIPHER_SUITE_get_bits(const SSL_CIPHER_SUITE *c, int *alg_bits) {
    if (c == nullptr) {
        // *alg_bits is left unwritten on this path, so a caller that reads it must have set it
        // first.
        return 0;
    }
    if (alg_bits != nullptr) {
        *alg_bits = c->key_bits;
    }
    return c->strength_bits;
}

uint32_t SSL_CIPHER_SUITE_get_id(const SSL_CIPHER_SUITE *c) { return c != nullptr ? c->id : 0; }

uint16_t SSL_CIPHER_SUITE_get_wire_code(const SSL_CIPHER_SUITE *c) {
    // Drops the 0x03 prefix of the id: 0x03005600 becomes 0x5600.
    return c != nullptr ? uint16_t(c->id & 0xFFFF) : 0;
}

int SSL_CIPHER_SUITE_is_aead(const SSL_CIPHER_SUITE *c) {
    // An AEAD suite has no separate MAC, which its record marks with the kMacAEAD bit; the cipher
    // bits need not be examined.
    return c != nullptr && (c->mac_bits & kMacAEAD) != 0 ? 1 : 0;
}

const char *SSL_CIPHER_SUITE_get_kx_name(const SSL_CIPHER_SUITE *c) {
    // A null suite gives "unknown" here and in the three getters below, not the "(NONE)" of the
    // name getters.
    return c != nullptr ? name_of(kKxNames, c->kx_bits) : "unknown";
}
const char *SSL_CIPHER_SUITE_get_auth_name(const SSL_CIPHER_SUITE *c) {
    return c != nullptr ? name_of(kAuthNames, c->auth_bits) : "unknown";
}
const char *SSL_CIPHER_SUITE_get_enc_name(const SSL_CIPHER_SUITE *c) {
    return c != nullptr ? name_of(kEncNames, c->enc_bits) : "unknown";
}
const char *SSL_CIPHER_SUITE_get_mac_name(const SSL_CIPHER_SUITE *c) {
    return c != nullptr ? name_of(kMacNames, c->mac_bits) : "unknown";
}

int SSL_CIPHER_SUITE_get_cipher_nid(const SSL_CIPHER_SUITE *c) {
    if (c == nullptr) {
        return 0;
    }
    const CipherRow *r = cipher_row(c->enc_bits);
    if (r == nullptr) {
        return 0;
    }
    // The null cipher has a row but no name, so it must be caught before the lookup by name. CCM
    // and CCM8 suites of one key size give the same number, as their rows name the same
    // implementation.
    return r->name != nullptr ? OBJ_sn2nid(r->name) : NID_UNDEF;
}

int SSL_CIPHER_SUITE_get_digest_nid(const SSL_CIPHER_SUITE *c) {
    if (c == nullptr) {
        return 0;
    }
    const int i = digest_index_of_mac(c->mac_bits);
    // The index has to be tested before it is used on the table: AEAD suites give -1 and so end
    // with 0.
    return i < 0 ? 0 : OBJ_sn2nid(kDigestTable[i].name);
}

int SSL_CIPHER_SUITE_get_kx_nid(const SSL_CIPHER_SUITE *c) {
    return c != nullptr ? object_of(kKxObjects, c->kx_bits) : 0;
}
int SSL_CIPHER_SUITE_get_auth_nid(const SSL_CIPHER_SUITE *c) {
    return c != nullptr ? object_of(kAuthObjects, c->auth_bits) : 0;
}

const EVP_MD *SSL_CIPHER_SUITE_get_handshake_digest(const SSL_CIPHER_SUITE *c) {
    if (c == nullptr) {
        return nullptr;
    }
    // Masks off the PRF digest and the flags: 0x40505 (kSuiteQuic with SHA384 in both bytes) gives
    // 5, the SHA384 row. The byte can hold up to 255 but the table has 15 rows, hence the bound
    // below. Index 0 is MD5, not "no digest".
    const size_t i = c->digest_and_flags & 0xFF;
    return i < kDigestTableSize ? EVP_get_digestbyname(kDigestTable[i].name) : nullptr;
}

// With a null buf the line goes into a new 128-byte block that the caller must free, and len is
// ignored. A buffer passed in must hold at least 128 bytes; a smaller one is refused with null and
// left untouched.
char *SSL_CIPHER_SUITE_describe(const SSL_CIPHER_SUITE *c, char *buf, int len) {
    if (c == nullptr) {
        return nullptr;
    }
    if (buf == nullptr) {
        buf = static_cast<char *>(KVRL_MALLOC(kDescribeSize));
        if (buf == nullptr) {
            return nullptr;
        }
        len = int(kDescribeSize);
    } else if (len < int(kDescribeSize)) {
        return nullptr;
    }
    (void)std::snprintf(buf, size_t(len), "%-30s %-7s Kx=%-8s Au=%-5s Enc=%-22s Mac=%-4s\n", c->name,
                        ssl_protocol_version_name(c->min_tls_version), SSL_CIPHER_SUITE_get_kx_name(c),
                        SSL_CIPHER_SUITE_get_auth_name(c), SSL_CIPHER_SUITE_get_enc_name(c),
                        SSL_CIPHER_SUITE_get_mac_name(c));
    // snprintf cuts a line that is too long and still terminates it, so the text is a valid string
    // even though its result is dropped.
    return buf;
}

const char *SSL_standard_name_to_suite_name(const char *standard_name) {
    if (standard_name == nullptr) {
        return kNone;
    }
    // TLS 1.3 suites have a lookup of their own, tried first; the general lookup runs just when
    // that finds nothing. A name unknown to both ends as "(NONE)", like a null argument.
    const SSL_CIPHER_SUITE *c = ssl3_tls13_cipher_by_standard_name(standard_name);
    if (c == nullptr) {
        c = ssl3_cipher_by_standard_name(standard_name);
    }
    return c != nullptr ? c->name : kNone;
}

KOVREL_SK *SSL_compression_methods_get(void) { return nullptr; }
// Nothing is stored: the caller gets its own stack back and remains responsible for it, and the
// getter above keeps returning null.
KOVREL_SK *SSL_compression_methods_set0(KOVREL_SK *methods) { return methods; }
// Registers nothing; the result is 1 whatever the arguments are.
int SSL_compression_method_add(int id, COMP_METHOD *method) {
    (void)id;
    (void)method;
    return 1;
}
const char *SSL_compression_method_name(const COMP_METHOD *method) {
    (void)method;
    return nullptr;
}
const char *SSL_compression_entry_name(const SSL_COMP *entry) {
    (void)entry;
    return nullptr;
}
// The entry is not read, so the result is -1 for null as well.
int SSL_compression_entry_id(const SSL_COMP *entry) {
    (void)entry;
    return -1;
}

}  // extern "C"
