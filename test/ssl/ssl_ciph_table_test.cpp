// The suite records: agreement with GnuTLS's suite list, the lookups by
// code, id, index and registry name, the accessors and the description
// lines.
#include "test/support/opener.h"

#include <kovrel/objects.h>
#include <kovrel/ssl_cipher.h>

#include "ssl/ssl_ciph.h"
#include "test/ssl/ssl_test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <span>
#include <string>

namespace {

using kvrl_test::OpenerTest;

// The code is split high byte first, the order in which it travels, so 0xC02F is looked up as the
// bytes C0 2F. The result is the table's own row or null, so callers can compare it by address.
const SSL_CIPHER_SUITE *by_code(uint16_t code) {
    const uint8_t b[2] = {uint8_t(code >> 8), uint8_t(code)};
    return ssl3_cipher_by_code(b);
}

// Our registry name in the spelling gnutls-cli prints: no "_WITH", "_ANON"
// in capitals, "SHA1" for a trailing "SHA", and no "_SHA256" after a
// TLS 1.2 ChaCha20-Poly1305 suite.
std::string gnutls_spelling(const SSL_CIPHER_SUITE *c) {
    // The registry name must not be null here, since a std::string cannot be built from a null
    // pointer. The GnuTLS comparison below tests for that before it calls this.
    std::string s = c->standard_name;
    // TLS 1.3 names go back untouched. Without this return the ChaCha20 rule below would turn
    // TLS_CHACHA20_POLY1305_SHA256 into TLS_CHACHA20_POLY1305, which is not how GnuTLS prints that
    // suite.
    if (c->min_tls_version == 0x0304) {
        return s;
    }
    // Replaces the first match and leaves the string alone when there is none, so each rule can be
    // applied to every name without a test first.
    const auto replace = [&s](const std::string &from, const std::string &to) {
        const size_t at = s.find(from);
        if (at != std::string::npos) {
            s.replace(at, from.size(), to);
        }
    };
    // For example, TLS_RSA_WITH_AES_128_CBC_SHA becomes TLS_RSA_AES_128_CBC_SHA here and gets its
    // final "1" at the end. Both underscores belong to the pattern, so that one is left between
    // the neighbouring words.
    replace("_WITH_", "_");
    replace("_anon_", "_ANON_");
    replace("_CHACHA20_POLY1305_SHA256", "_CHACHA20_POLY1305");
    // Only the last four characters count, so a name that ends in _SHA256 or _SHA384 stays as it
    // is. The length test keeps size() - 4 from wrapping round on a short name.
    if (s.size() > 4 && s.compare(s.size() - 4, 4, "_SHA") == 0) {
        s += "1";
    }
    return s;
}

// Suites both know whose names differ for a reason other than spelling.
struct KnownDifference {
    uint16_t code;
    const char *gnutls;
    const char *why;
};
constexpr KnownDifference kKnownDifferences[] = {
    {0xC0AA, "TLS_DHE_PSK_AES_128_CCM_8", "the IANA registry itself spells it TLS_PSK_DHE_WITH_AES_128_CCM_8"},
    {0xC0AB, "TLS_DHE_PSK_AES_256_CCM_8", "the IANA registry itself spells it TLS_PSK_DHE_WITH_AES_256_CCM_8"},
};

class SuiteTable : public OpenerTest {};

TEST_F(SuiteTable, AgreesWithGnutlsOnEverySuiteBothKnow) {
    // A non-null stream only shows that the shell was started. A missing gnutls-cli is noticed
    // further down, through the exit status that pclose returns.
    FILE *p = popen("gnutls-cli --list 2>/dev/null", "r");
    ASSERT_NE(p, nullptr) << "cannot run gnutls-cli (the GnuTLS peer is required)";
    char line[512];
    // Set by the "Cipher suites:" heading. Lines before it are skipped, because the listing may
    // hold other sections whose rows must not be read as suites.
    bool in_suites = false;
    int compared = 0;
    std::map<uint16_t, std::string> seen;
    while (std::fgets(line, sizeof line, p) != nullptr) {
        if (std::strncmp(line, "Cipher suites:", 14) == 0) {
            in_suites = true;
            continue;
        }
        if (!in_suites) {
            continue;
        }
        char name[128];
        unsigned hi = 0, lo = 0;
        // A row holds a name and two hex bytes, such as 0x13, 0x01. The width 127 leaves room in
        // the array for the terminating null, and the first line that does not give all three
        // values ends the loop.
        if (std::sscanf(line, "%127s 0x%x, 0x%x", name, &hi, &lo) != 3) {
            break;  // the end of the suite section
        }
        // The shift binds tighter than the or, so hi 0x13 and lo 0x01 give 0x1301.
        const uint16_t code = uint16_t(hi << 8 | lo);
        // Recorded before our own lookup, so that the list of required codes after the loop tests
        // the parsing of GnuTLS's output and not the contents of our tables.
        seen[code] = name;
        const SSL_CIPHER_SUITE *c = by_code(code);
        if (c == nullptr) {
            continue;  // a suite only GnuTLS knows (RC4, 3DES, Camellia-GCM, ...)
        }
        ++compared;
        EXPECT_EQ(SSL_CIPHER_SUITE_get_wire_code(c), code) << name;
        EXPECT_EQ(c->valid, 1u) << name;
        const KnownDifference *known = nullptr;
        for (const KnownDifference &k : kKnownDifferences) {
            // Keeps the pointer found so far unless this entry's code matches. It stays null when
            // no entry does, and that selects the ordinary spelling comparison.
            known = k.code == code ? &k : known;
        }
        if (known != nullptr) {
            EXPECT_STREQ(known->gnutls, name) << known->why;
        } else if (c->standard_name == nullptr) {
            // The GOST 2012 suites without a registry name: GnuTLS knows one.
            EXPECT_STREQ(c->name, "IANA-GOST2012-GOST8912-GOST8912") << name;
        } else {
            EXPECT_EQ(gnutls_spelling(c), name) << "code 0x" << std::hex << code;
        }
    }
    // Closing the stream also waits for the command. The status is tested before the counts, so
    // that a peer that cannot run is reported as that and not as missing suites.
    const int status = pclose(p);
    ASSERT_EQ(status, 0) << "gnutls-cli --list failed (the GnuTLS peer is required)";
    // Every TLS 1.3 suite GnuTLS offers and the common TLS 1.2 ones are in
    // both lists: a parse that found few rows compared nothing.
    for (uint16_t must : {0x1301, 0x1302, 0x1303, 0x1304, 0x1305, 0xC02F, 0xCCA8, 0x009C}) {
        EXPECT_TRUE(seen.count(must)) << std::hex << must;
    }
    // Suites unknown to us are skipped without a failure, so if the lookup by code broke and
    // returned null throughout, the loop would still pass. This lower bound makes that case fail.
    EXPECT_GT(compared, 100);
}

TEST_F(SuiteTable, EveryRowIsFoundByItsCodeIdAndRegistryName) {
    for (auto table : {kvrl::ciph::tls13_suites(), kvrl::ciph::main_suites(), kvrl::ciph::scsv_suites()}) {
        for (const SSL_CIPHER_SUITE &c : table) {
            SCOPED_TRACE(c.name);
            // The lookups are compared by address: each must return this very row, not a different
            // one with equal contents.
            EXPECT_EQ(ssl3_cipher_by_id(c.id), &c);
            // The cast drops the upper half of the id, so 0x0300C02F is looked up as 0xC02F. That
            // loses nothing as long as the upper half is 0x0300 in every row, which is tested two
            // lines below.
            EXPECT_EQ(by_code(uint16_t(c.id)), &c);
            EXPECT_EQ(ssl_find_cipher_by_id(&c, table.data(), table.size()), &c);
            EXPECT_EQ(c.id >> 16, 0x0300u);
            if (c.standard_name == nullptr) {
                continue;
            }
            // Searching with the name in lower case shows that both name lookups ignore letter
            // case. The conversion to the suite name further down gets the original spelling.
            std::string lower = c.standard_name;
            for (char &ch : lower) {
                ch = char(std::tolower(static_cast<unsigned char>(ch)));
            }
            // TLS 1.3 suites have a name lookup of their own, and neither function finds the
            // other's suites, so the row's minimum version decides which one to ask.
            const SSL_CIPHER_SUITE *by_name = c.min_tls_version == 0x0304
                                                  ? ssl3_tls13_cipher_by_standard_name(lower.c_str())
                                                  : ssl3_cipher_by_standard_name(lower.c_str());
            EXPECT_EQ(by_name, &c);
            EXPECT_STREQ(SSL_standard_name_to_suite_name(c.standard_name), c.name);
        }
    }
    // The search by id finds nothing between or beyond the rows, and compares
    // ids unsigned.
    const auto tls13 = kvrl::ciph::tls13_suites();
    // The search reads its key from a suite record, so an otherwise empty record with just the id
    // filled in is enough.
    SSL_CIPHER_SUITE key{};
    for (const uint32_t id : {0u, 0x03001300u, 0x03001306u, 0xFFFFFFFFu}) {
        key.id = id;
        EXPECT_EQ(ssl_find_cipher_by_id(&key, tls13.data(), tls13.size()), nullptr) << std::hex << id;
    }
    // The key still holds 0xFFFFFFFF from the last pass of the loop. Compared as a signed number
    // it would be -1 and sort below every row, and the results here and on the next line would
    // change sign.
    EXPECT_EQ(ssl_cipher_compare_id_key(&key, &tls13[0]), 1);
    EXPECT_EQ(ssl_cipher_compare_ids(&tls13[0], &key), -1);
    EXPECT_EQ(ssl_cipher_compare_id_key(&tls13[0], &tls13[0]), 0);
    // TLS 1.3 names are not found in the other tables' scan, nor theirs here.
    EXPECT_EQ(ssl3_cipher_by_standard_name("TLS_AES_128_GCM_SHA256"), nullptr);
    EXPECT_EQ(ssl3_tls13_cipher_by_standard_name("TLS_RSA_WITH_AES_128_CBC_SHA"), nullptr);
    EXPECT_STREQ(SSL_standard_name_to_suite_name("TLS_NO_SUCH_SUITE"), "(NONE)");
    EXPECT_STREQ(SSL_standard_name_to_suite_name(nullptr), "(NONE)");
}

TEST_F(SuiteTable, LookupsByCodeAndIndex) {
    struct Case {
        uint16_t code;
        const char *name;  // null: unknown
        // Expected value of the row's valid field: 0 for the two signalling values, which are no
        // real suites, and 1 for the others. It is not looked at when the name is null.
        uint32_t valid;
    };
    const Case cases[] = {
        {0x00FF, "TLS_EMPTY_RENEGOTIATION_INFO_SCSV", 0},
        {0x5600, "TLS_FALLBACK_SCSV", 0},
        {0x1301, "TLS_AES_128_GCM_SHA256", 1},
        {0x00C6, "TLS_SM4_GCM_SM3", 1},
        {0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305", 1},
        {0x0001, "NULL-MD5", 1},
        {0xFF87, "GOST2012-NULL-GOST12", 1},
        {0x0004, nullptr, 0},
        {0x0A0A, nullptr, 0},
        {0x1306, nullptr, 0},
    };
    // The lookup by a connection asks its method: a TLS one looks in the
    // tables.
    ssl_test::FakeObject tls(SSL_KIND_CONNECTION);
    for (const Case &k : cases) {
        const SSL_CIPHER_SUITE *c = by_code(k.code);
        const uint8_t b[2] = {uint8_t(k.code >> 8), uint8_t(k.code)};
        if (k.name == nullptr) {
            EXPECT_EQ(c, nullptr) << std::hex << k.code;
            continue;
        }
        ASSERT_NE(c, nullptr) << k.name;
        EXPECT_STREQ(c->name, k.name);
        EXPECT_EQ(c->valid, k.valid);
        EXPECT_EQ(ssl_lookup_cipher_by_bytes(tls.get(), b, 1), c);
        // The last argument decides whether rows that are not valid may be returned. 0x00FF is
        // found with 1 on the line above, but gives null here because its valid field is 0.
        EXPECT_EQ(ssl_lookup_cipher_by_bytes(tls.get(), b, 0), k.valid ? c : nullptr);
    }
    EXPECT_EQ(ssl3_count_ciphers(), 167);
    ASSERT_NE(ssl3_cipher_at(0), nullptr);
    EXPECT_STREQ(ssl3_cipher_at(0)->name, "GOST2012-NULL-GOST12");
    // The enumeration starts at the highest id, so index 0 is 0xFF87 and index 166, the last of
    // 167, is 0x0001.
    EXPECT_STREQ(ssl3_cipher_at(166)->name, "NULL-MD5");
    EXPECT_EQ(ssl3_cipher_at(167), nullptr);
    // The largest unsigned index must be refused like any other that is too big, and not wrap
    // round to a row.
    EXPECT_EQ(ssl3_cipher_at(unsigned(-1)), nullptr);
    for (unsigned i = 1; i < 167; ++i) {
        // The comparison is strict, so two rows with the same id would fail as well. The next line
        // shows that TLS 1.3 suites are left out of this enumeration.
        EXPECT_GT(ssl3_cipher_at(i - 1)->id, ssl3_cipher_at(i)->id) << "enumeration runs down the ids";
        EXPECT_NE(ssl3_cipher_at(i)->min_tls_version, 0x0304);
    }
    // Sorting tables that are already in order succeeds too.
    EXPECT_EQ(ssl_sort_cipher_tables(), 1);
}

// Each opener has its own copy of the tables, which the start-up sort puts
// in id order for the lookups; another opener's copy is not touched.
TEST_F(SuiteTable, TheStartUpSortOrdersAnOpenersOwnTables) {
    // The accessors hand out read-only spans, so the cast is needed to disturb the rows in place.
    // Reversing an ascending table puts every pair of rows in the wrong order.
    const auto scramble = [](std::span<const SSL_CIPHER_SUITE> t) {
        auto *rows = const_cast<SSL_CIPHER_SUITE *>(t.data());
        std::reverse(rows, rows + t.size());
    };
    scramble(kvrl::ciph::scsv_suites());
    scramble(kvrl::ciph::main_suites());
    scramble(kvrl::ciph::tls13_suites());
    // Index 0 reads the last row of the main table. After the reversal that is the row that used
    // to be first, 0x0001, which proves that the rows really moved.
    EXPECT_STREQ(ssl3_cipher_at(0)->name, "NULL-MD5") << "scrambled";
    {
        // While this second opener lives, the lookups read its tables. The enclosing block ends it
        // before the sort, so that the sort works on the scrambled copy again.
        kvrl_test::Opener other;
        EXPECT_STREQ(ssl3_cipher_at(0)->name, "GOST2012-NULL-GOST12") << "the other opener's copy";
    }
    EXPECT_EQ(ssl_sort_cipher_tables(), 1);
    for (const std::span<const SSL_CIPHER_SUITE> t :
         {kvrl::ciph::scsv_suites(), kvrl::ciph::main_suites(), kvrl::ciph::tls13_suites()}) {
        for (size_t i = 1; i < t.size(); ++i) {
            EXPECT_LT(t[i - 1].id, t[i].id);
        }
    }
    // These lookups need the order restored above. The codes include the two signalling values,
    // TLS 1.3 suites and older ones, so each of the three tables is searched again.
    for (const uint16_t code : {0x00FF, 0x5600, 0x1301, 0x00C6, 0xC0B5, 0x0001, 0xCCA8, 0xFF87}) {
        const SSL_CIPHER_SUITE *c = by_code(code);
        ASSERT_NE(c, nullptr) << std::hex << code;
        EXPECT_EQ(c->id, 0x03000000u | code);
    }
    EXPECT_STREQ(ssl3_cipher_at(0)->name, "GOST2012-NULL-GOST12");
}

TEST_F(SuiteTable, WritesTwoByteCodesOnly) {
    uint8_t out[4] = {};
    kvrl::PacketWriter w;
    ASSERT_TRUE(w.init_fixed(out));
    // Starts at a value no call should leave behind, which shows that the function sets the length
    // itself.
    size_t len = 9;
    ASSERT_EQ(ssl3_write_cipher_code(by_code(0xC02F), w.raw(), &len), 1);
    EXPECT_EQ(len, 2u);
    // A copy, because changing the id in the table row would spoil the lookups for the rest of the
    // test.
    SSL_CIPHER_SUITE odd = *by_code(0xC02F);
    odd.id = 0x02010080;  // an SSL 2.0 style id: nothing to write
    ASSERT_EQ(ssl3_write_cipher_code(&odd, w.raw(), &len), 1);
    EXPECT_EQ(len, 0u);
    ASSERT_EQ(ssl3_write_cipher_code(by_code(0x1301), w.raw(), &len), 1);
    // The buffer holds four bytes, filled by 0xC02F and 0x1301. The id that was not written took
    // no room, as the third byte, 0x13, confirms below.
    EXPECT_EQ(ssl3_write_cipher_code(by_code(0x1302), w.raw(), &len), 0) << "the buffer is full";
    EXPECT_EQ(out[0], 0xC0);
    EXPECT_EQ(out[1], 0x2F);
    EXPECT_EQ(out[2], 0x13);
    EXPECT_EQ(out[3], 0x01);
}

class SuiteAccessors : public OpenerTest {};

TEST_F(SuiteAccessors, NamesNumbersAndBits) {
    struct Case {
        uint16_t code;
        const char *version, *kx, *auth, *enc, *mac;
        // The first figure is the strength and the second the key length. They differ for 0xC0A0,
        // with its short tag, at 64 and 128, and for 0xC0B4, which does not encrypt, at 0 and 256.
        int bits, key_bits, aead;
        // A null digest name means that the accessor must return 0, while a null cipher, key
        // exchange or authentication name leaves that accessor unchecked.
        const char *cipher_sn, *digest_sn, *kx_sn, *auth_sn;  // null: 0
    };
    const Case cases[] = {
        {0xC02F, "TLSv1.2", "ECDH", "RSA", "AESGCM(128)", "AEAD", 128, 128, 1, "id-aes128-GCM", nullptr, "KxECDHE",
         "AuthRSA"},
        {0x002F, "SSLv3", "RSA", "RSA", "AES(128)", "SHA1", 128, 128, 0, "AES-128-CBC", "SHA1", "KxRSA", "AuthRSA"},
        {0xC013, "TLSv1.0", "ECDH", "RSA", "AES(128)", "SHA1", 128, 128, 0, "AES-128-CBC", "SHA1", "KxECDHE",
         "AuthRSA"},
        {0x1303, "TLSv1.3", "any", "any", "CHACHA20/POLY1305(256)", "AEAD", 256, 256, 1, "ChaCha20-Poly1305", nullptr,
         "KxANY", "AuthANY"},
        {0xC0A0, "TLSv1.2", "RSA", "RSA", "AESCCM8(128)", "AEAD", 64, 128, 1, "id-aes128-CCM", nullptr, "KxRSA",
         "AuthRSA"},
        {0x00B7, "TLSv1.0", "RSAPSK", "RSA", "AES(256)", "SHA384", 256, 256, 0, "AES-256-CBC", "SHA384", "KxRSA_PSK",
         "AuthRSA"},
        {0xC100, "TLSv1.2", "GOST18", "unknown", "KUZNYECHIK", "unknown", 256, 256, 0, nullptr, "kuznyechik-mac",
         "KxGOST18", "AuthGOST12"},
        {0xC102, "TLSv1.0", "GOST", "GOST12", "GOST89(256)", "GOST89", 256, 256, 0, nullptr, "gost-mac-12", "KxGOST",
         nullptr},
        {0x0034, "SSLv3", "DH", "None", "AES(128)", "SHA1", 128, 128, 0, "AES-128-CBC", "SHA1", "KxDHE", "AuthNULL"},
        {0xC0B4, "TLSv1.3", "any", "any", "None", "SHA256", 0, 256, 0, nullptr, "SHA256", "KxANY", "AuthANY"},
    };
    for (const Case &k : cases) {
        const SSL_CIPHER_SUITE *c = by_code(k.code);
        ASSERT_NE(c, nullptr);
        SCOPED_TRACE(c->name);
        EXPECT_STREQ(SSL_CIPHER_SUITE_get_version_name(c), k.version);
        EXPECT_STREQ(SSL_CIPHER_SUITE_get_kx_name(c), k.kx);
        EXPECT_STREQ(SSL_CIPHER_SUITE_get_auth_name(c), k.auth);
        EXPECT_STREQ(SSL_CIPHER_SUITE_get_enc_name(c), k.enc);
        EXPECT_STREQ(SSL_CIPHER_SUITE_get_mac_name(c), k.mac);
        int key_bits = -1;
        EXPECT_EQ(SSL_CIPHER_SUITE_get_bits(c, &key_bits), k.bits);
        EXPECT_EQ(key_bits, k.key_bits);
        EXPECT_EQ(SSL_CIPHER_SUITE_is_aead(c), k.aead);
        EXPECT_EQ(SSL_CIPHER_SUITE_get_id(c), 0x03000000u | k.code);
        EXPECT_EQ(SSL_CIPHER_SUITE_get_wire_code(c), k.code);
        const auto nid = [](const char *sn) { return sn != nullptr ? OBJ_sn2nid(sn) : 0; };
        if (k.cipher_sn != nullptr) {
            // OBJ_sn2nid returns 0 for a name it does not know. Without this line such a name
            // would agree with an accessor that also returns 0, and the comparison below would
            // prove nothing.
            EXPECT_NE(nid(k.cipher_sn), 0) << k.cipher_sn;
            EXPECT_EQ(SSL_CIPHER_SUITE_get_cipher_nid(c), nid(k.cipher_sn));
        }
        EXPECT_EQ(SSL_CIPHER_SUITE_get_digest_nid(c), nid(k.digest_sn));
        // A key exchange name that the object table does not have is passed over, and the same
        // goes for the authentication name below.
        if (k.kx_sn != nullptr && nid(k.kx_sn) != 0) {
            EXPECT_EQ(SSL_CIPHER_SUITE_get_kx_nid(c), nid(k.kx_sn));
        }
        if (k.auth_sn != nullptr && nid(k.auth_sn) != 0) {
            EXPECT_EQ(SSL_CIPHER_SUITE_get_auth_nid(c), nid(k.auth_sn));
        }
    }
    // EXPECT_STREQ with a null pointer passes only if the other side is null too. A suite without
    // a registry name thus gives null, whereas a null suite gives "(NONE)".
    EXPECT_STREQ(SSL_CIPHER_SUITE_get_standard_name(by_code(0xC100)), nullptr);
    EXPECT_STREQ(SSL_CIPHER_SUITE_get_name(nullptr), "(NONE)");
    EXPECT_STREQ(SSL_CIPHER_SUITE_get_standard_name(nullptr), "(NONE)");
    EXPECT_STREQ(SSL_CIPHER_SUITE_get_version_name(nullptr), "(NONE)");
    EXPECT_EQ(SSL_CIPHER_SUITE_get_bits(nullptr, nullptr), 0);
    // The handshake digest of a SHA-384 suite is SHA-384.
    const EVP_MD *md = SSL_CIPHER_SUITE_get_handshake_digest(by_code(0x1302));
    ASSERT_NE(md, nullptr);
    // A SHA-384 digest is 48 bytes long.
    EXPECT_EQ(EVP_MD_get_size(md), 48);
    EXPECT_EQ(SSL_CIPHER_SUITE_get_handshake_digest(nullptr), nullptr);
}

TEST_F(SuiteAccessors, DescriptionLines) {
    struct Case {
        uint16_t code;
        const char *line;
    };
    const Case cases[] = {
        {0xC02F, "ECDHE-RSA-AES128-GCM-SHA256    TLSv1.2 Kx=ECDH     Au=RSA   Enc=AESGCM(128)            Mac=AEAD\n"},
        {0xC013, "ECDHE-RSA-AES128-SHA           TLSv1   Kx=ECDH     Au=RSA   Enc=AES(128)               Mac=SHA1\n"},
        {0x002F, "AES128-SHA                     SSLv3   Kx=RSA      Au=RSA   Enc=AES(128)               Mac=SHA1\n"},
        {0x1302, "TLS_AES_256_GCM_SHA384         TLSv1.3 Kx=any      Au=any   Enc=AESGCM(256)            Mac=AEAD\n"},
        {0xC100,
         "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC TLSv1.2 Kx=GOST18   Au=unknown Enc=KUZNYECHIK             Mac=unknown\n"},
    };
    for (const Case &k : cases) {
        char buf[128];
        // Filled with a visible character, so that a missing terminating null would show in the
        // comparison.
        std::memset(buf, 'x', sizeof buf);
        ASSERT_EQ(SSL_CIPHER_SUITE_describe(by_code(k.code), buf, sizeof buf), buf);
        // A line longer than the buffer is cut to it.
        EXPECT_EQ(std::string(buf), std::string(k.line).substr(0, 127));
        // With a null buffer the function allocates the line itself, and the caller must release
        // it with KOVREL_free.
        char *fresh = SSL_CIPHER_SUITE_describe(by_code(k.code), nullptr, 0);
        ASSERT_NE(fresh, nullptr);
        EXPECT_STREQ(fresh, buf);
        KOVREL_free(fresh);
    }
    // One byte below the accepted 128. The line for 0xC02F would fit in 127 bytes, so it is the
    // size of the buffer that is refused and not the length of the text.
    char small[127];
    EXPECT_EQ(SSL_CIPHER_SUITE_describe(by_code(0xC02F), small, sizeof small), nullptr);
}

TEST_F(SuiteAccessors, DefaultStringsAndCompression) {
    EXPECT_STREQ(SSL_default_cipher_rules(), "ALL:!COMPLEMENTOFDEFAULT:!eNULL");
    EXPECT_STREQ(SSL_default_tls13_suites(),
                 "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256");
    EXPECT_EQ(SSL_compression_methods_get(), nullptr);
    KOVREL_SK *sk = KOVREL_sk_create();
    // The setter just hands back the stack it was given and takes no ownership, so the stack is
    // still released here.
    EXPECT_EQ(SSL_compression_methods_set0(sk), sk);
    EXPECT_EQ(SSL_compression_methods_get(), nullptr) << "nothing is stored";
    KOVREL_sk_release(sk);
    EXPECT_EQ(SSL_compression_method_add(1, nullptr), 1);
    EXPECT_EQ(SSL_compression_method_name(nullptr), nullptr);
    EXPECT_EQ(SSL_compression_entry_name(nullptr), nullptr);
    EXPECT_EQ(SSL_compression_entry_id(nullptr), -1);
}

}  // namespace
