// The legacy descriptors and the legacy name registry: the descriptors'
// constants, pointer identity, lookups by every registered name and alias
// (and through the names only a provider knows), the enumerations, and
// the "alg_section" configuration module.
#include "test/crypto/evp/cipher_support.h"

#include <kovrel/bio.h>
#include <kovrel/conf.h>
#include <kovrel/objects.h>

#include "internal/evp.h"
#include "internal/evp_fetch.h"
#include "internal/evp_legacy.h"

#include <cstring>
#include <map>
#include <string>

namespace {

using kvrl_evp_test::CipherTest;
using kvrl_evp_test::oldest_error;

using LegacyDescriptor = kvrl_test::OpenerTest;

// A few rows of the descriptor tables, checked field by field.
TEST_F(LegacyDescriptor, CipherDescriptorsCarryTheirNidSizesAndFlags) {
    // clang-format off
    const struct { const EVP_CIPHER *c; int nid, block, key, iv; unsigned long flags; } cases[] = {
        {EVP_aes_128_cbc(),        419,  16, 16, 16, 0x2},
        {EVP_aes_256_gcm(),        901,   1, 32, 12, 0x300c76},
        {EVP_aes_192_ccm(),        899,   1, 24, 12, 0x300c77},
        {EVP_aes_128_ocb(),        958,  16, 16, 12, 0x310c73},
        {EVP_aes_128_xts(),        913,   1, 32, 16, 0x10471},
        {EVP_aes_256_xts(),        914,   1, 64, 16, 0x10471},
        {EVP_aes_256_wrap_pad(),   903,   8, 32,  4, 0x110032},
        {EVP_aria_192_cfb8(),      1084,  1, 24, 16, 0x3},
        {EVP_camellia_256_ctr(),   971,   1, 32, 16, 0x5},
        {EVP_des_ede3_cbc(),       44,    8, 24,  8, 0x202},
        {EVP_des3_wrap(),          246,   8, 24,  0, 0x110012},
        {EVP_rc2_40_cbc(),         98,    8,  5,  8, 0x4a},
        {EVP_rc4_hmac_md5(),       915,   1, 16,  0, 0x200008},
        {EVP_bf_cfb(),             93,    1, 16,  8, 0xb},
        {EVP_chacha20_poly1305(),  1018,  1, 32, 12, 0x300c70},
        {EVP_enc_null(),           0,     1,  0,  0, 0x0},
    };
    // clang-format on
    for (const auto &c : cases) {
        // A null row ends the test here, because the checks below read through the pointer. The
        // later checks only record a failure, so one bad field does not hide the others, and the
        // nid in the message names the row.
        ASSERT_NE(nullptr, c.c) << c.nid;
        EXPECT_EQ(c.nid, EVP_CIPHER_get_nid(c.c));
        EXPECT_EQ(c.block, EVP_CIPHER_get_block_size(c.c)) << c.nid;
        EXPECT_EQ(c.key, EVP_CIPHER_get_key_length(c.c)) << c.nid;
        EXPECT_EQ(c.iv, EVP_CIPHER_get_iv_length(c.c)) << c.nid;
        EXPECT_EQ(c.flags, EVP_CIPHER_get_flags(c.c)) << c.nid;
        // A static descriptor belongs to no provider, and its origin field says so as well. Both
        // are checked because other cipher objects may come out of a provider fetch.
        EXPECT_EQ(nullptr, EVP_CIPHER_get0_provider(c.c));
        EXPECT_EQ(KVRL_EVP_ORIGIN_STATIC, c.c->origin);
    }
    // The name getter answers with the short object name and the description getter with the long
    // one. For this cipher they differ only in case, so an exact string comparison is needed to
    // tell them apart.
    EXPECT_STREQ("DES-EDE3-CBC", EVP_CIPHER_get0_name(EVP_des_ede3_cbc()));
    EXPECT_STREQ("des-ede3-cbc", EVP_CIPHER_get0_description(EVP_des_ede3_cbc()));
    // The plain and the ECB accessor hand out one shared object, not two equal ones. The
    // registration order test relies on this: adding the ECB accessor's descriptor there yields
    // the name DES-EDE.
    EXPECT_EQ(EVP_des_ede(), EVP_des_ede_ecb());
    EXPECT_EQ(EVP_des_ede3(), EVP_des_ede3_ecb());
    // These accessors can be called, but they answer null, so callers have to check the result
    // before using it.
    for (const EVP_CIPHER *none : {EVP_aes_128_cbc_hmac_sha1(), EVP_aes_256_cbc_hmac_sha1(),
                                   EVP_aes_128_cbc_hmac_sha256(), EVP_aes_256_cbc_hmac_sha256()}) {
        EXPECT_EQ(nullptr, none);
    }
}

// The fields are read straight from the structure, without getters. Some sizes can be worked out:
// MD5-SHA1 gives 16 + 20 = 36 bytes, the SHA3-384 block is (1600 - 2 * 384) / 8 = 104 bytes, and
// the SHAKE128 block is (1600 - 2 * 128) / 8 = 168.
TEST_F(LegacyDescriptor, DigestDescriptorsCarryTheirNidsSizesAndFlags) {
    // clang-format off
    const struct { const EVP_MD *md; int nid, sig, size, block; unsigned flags; } cases[] = {
        {EVP_md_null(),     0,    0,    0,   0,   0},
        {EVP_md5(),         4,    8,    16,  64,  0},
        {EVP_md5_sha1(),    114,  114,  36,  64,  0},
        {EVP_sha1(),        64,   65,   20,  64,  0x8},
        {EVP_sha512_256(),  1095, 1146, 32,  128, 0x8},
        {EVP_sha3_384(),    1098, 1118, 48,  104, 0x8},
        {EVP_shake128(),    1100, 0,    16,  168, 0xa},
        {EVP_blake2s256(),  1057, 0,    32,  64,  0},
        {EVP_sm3(),         1143, 1144, 32,  64,  0},
    };
    // clang-format on
    for (const auto &c : cases) {
        EXPECT_EQ(c.nid, c.md->type);
        EXPECT_EQ(c.sig, c.md->pkey_type) << c.nid;
        EXPECT_EQ(c.size, c.md->md_size) << c.nid;
        EXPECT_EQ(c.block, c.md->block_size) << c.nid;
        EXPECT_EQ(c.flags, c.md->flags) << c.nid;
        EXPECT_EQ(nullptr, c.md->prov);
    }
}

// "des3", "DES3" and the object names lead to one descriptor, through
// aliases of aliases where the registry has them.
TEST_F(LegacyDescriptor, EveryRegisteredNameAndAliasLeadsToItsDescriptor) {
    // Rows are compared by pointer, so a copy with equal fields would not pass. A bare family name
    // means the CBC mode: "aes128", "blowfish" and "SM4" all lead to CBC descriptors.
    const struct {
        const char *name;
        const EVP_CIPHER *c;
    } ciphers[] = {
        {"des3", EVP_des_ede3_cbc()},
        {"DES3", EVP_des_ede3_cbc()},
        {"DES-EDE3-CBC", EVP_des_ede3_cbc()},
        {"des-ede3-cbc", EVP_des_ede3_cbc()},
        {"DES-EDE-ECB", EVP_des_ede()},
        {"des3-wrap", EVP_des3_wrap()},
        {"aes128", EVP_aes_128_cbc()},
        {"AES256", EVP_aes_256_cbc()},
        {"aes192-wrap", EVP_aes_192_wrap()},
        {"aes256-wrap-pad", EVP_aes_256_wrap_pad()},
        {"id-aes128-wrap", EVP_aes_128_wrap()},
        {"blowfish", EVP_bf_cbc()},
        {"cast-cbc", EVP_cast5_cbc()},
        {"rc2-64", EVP_rc2_64_cbc()},
        {"rc2-128", EVP_rc2_cbc()},
        {"SM4", EVP_sm4_cbc()},
        {"aria256", EVP_aria_256_cbc()},
        {"camellia192", EVP_camellia_192_cbc()},
        {"CAMELLIA-128-CTR", EVP_camellia_128_ctr()},
        {"ChaCha20-Poly1305", EVP_chacha20_poly1305()},
        {"DESX", EVP_desx_cbc()},
    };
    for (const auto &c : ciphers) {
        EXPECT_EQ(c.c, EVP_get_cipherbyname(c.name)) << c.name;
    }
    // Signature names such as "RSA-SHA256" also find the digest they use. A null in the second
    // column means that the lookup must answer null, even though a provider may know the name.
    const struct {
        const char *name;
        const EVP_MD *md;
    } digests[] = {
        {"SHA256", EVP_sha256()},
        {"sha256WithRSAEncryption", EVP_sha256()},
        {"RSA-SHA256", EVP_sha256()},
        {"RSA-SHA1-2", EVP_sha1()},
        {"ssl3-sha1", EVP_sha1()},
        {"ssl3-md5", EVP_md5()},
        {"rmd160", EVP_ripemd160()},
        {"ripemd", EVP_ripemd160()},
        {"SHAKE256", EVP_shake256()},
        {"MD5-SHA1", EVP_md5_sha1()},
        // Known only to the default provider: a trial fetch teaches the
        // name map the algorithm's names, and its descriptor answers.
        {"SHA-256/192", nullptr},
        {"SHA-512/224", EVP_sha512_224()},
    };
    for (const auto &d : digests) {
        EXPECT_EQ(d.md, EVP_get_digestbyname(d.name)) << d.name;
    }
    // The null cipher and digest are not registered; unknown names leave
    // nothing on the queue.
    EXPECT_EQ(nullptr, EVP_get_cipherbyname("NULL"));
    EXPECT_EQ(nullptr, EVP_get_cipherbyname("no-such-cipher"));
    EXPECT_EQ(nullptr, EVP_get_digestbyname("no-such-digest"));
    // Nothing in this test clears the queue, so an empty queue here covers all the lookups above,
    // those that succeeded as well as those that failed.
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

// Every descriptor's short and long names reach the name map at start-up,
// with the dotted identifier, under one number.
TEST_F(LegacyDescriptor, TheNameMapKnowsEveryDescriptorsNames) {
    // Each row holds the short name, the long name and the dotted identifier of one algorithm.
    // Comparing the second and the third with the first is enough to show that all three share a
    // number.
    const char *groups[][3] = {
        {"AES-128-CBC", "aes-128-cbc", "2.16.840.1.101.3.4.1.2"},
        {"DES-EDE3-CBC", "des-ede3-cbc", "1.2.840.113549.3.7"},
        {"SHA256", "sha256", "2.16.840.1.101.3.4.2.1"},
    };
    for (const auto &g : groups) {
        EXPECT_EQ(1, evp_is_a(nullptr, 0, g[0], g[1])) << g[0];
        EXPECT_EQ(1, evp_is_a(nullptr, 0, g[0], g[2])) << g[0];
    }
    // Without a pair that must differ, a map that answered 1 to everything would pass the loop
    // above.
    EXPECT_EQ(0, evp_is_a(nullptr, 0, "AES-128-CBC", "AES-192-CBC"));
    // A signature's names are not names of its digest.
    EXPECT_EQ(0, evp_is_a(nullptr, 0, "SHA256", "RSA-SHA256"));
}

// Collects what an enumeration callback is given. The map finds an entry by its exact name, case
// included, and holds the descriptor and the alias target, empty when there is none. The vector
// keeps the order of the calls, which the map would lose.
struct Visit {
    std::map<std::string, std::pair<const void *, std::string>> seen;
    std::vector<std::string> order;
};

TEST_F(LegacyDescriptor, EnumerationsShowDescriptorsAndAliases) {
    Visit v;
    EVP_CIPHER_do_all_sorted(
        [](const EVP_CIPHER *c, const char *from, const char *to, void *arg) {
            // The lambda captures nothing, so that it can be passed as a plain function pointer;
            // its state has to travel through the argument. A null target is turned into an empty
            // string before it is stored, since a std::string cannot be built from null.
            auto *vv = static_cast<Visit *>(arg);
            vv->seen[from] = {c, to != nullptr ? to : ""};
            vv->order.push_back(from);
        },
        &v);
    // Registry names ignore case: "aes128", added after "AES128", stands.
    ASSERT_TRUE(v.seen.count("aes128"));
    // An alias is reported with a null descriptor and its target's name, a real entry with its
    // descriptor. The presence check above has to come first, because operator[] would create a
    // missing entry, which also has a null descriptor.
    EXPECT_EQ(nullptr, v.seen["aes128"].first);
    EXPECT_EQ("AES-128-CBC", v.seen["aes128"].second);
    EXPECT_EQ(EVP_aes_128_cbc(), v.seen["aes-128-cbc"].first);  // the long name, added last
    EXPECT_EQ(0u, v.seen.count("NULL"));
    // The strict comparison proves two things: the names come in byte order, upper case before
    // lower case, and no name is visited twice.
    for (size_t i = 1; i < v.order.size(); ++i) {
        EXPECT_LT(v.order[i - 1], v.order[i]);
    }
    Visit d;
    EVP_MD_do_all(
        [](const EVP_MD *md, const char *from, const char *to, void *arg) {
            static_cast<Visit *>(arg)->seen[from] = {md, to != nullptr ? to : ""};
        },
        &d);
    EXPECT_EQ(EVP_sha1(), d.seen["sha1"].first);
    // The enumeration shows the target just as it was registered, one step along. The lookup by
    // name goes on from there and ends at EVP_sha1().
    EXPECT_EQ("RSA-SHA1", d.seen["RSA-SHA1-2"].second);
}

// The registration order of the cipher names: each descriptor's short and
// long names, and each alias where the order puts it (an alias of a row's
// own name comes right after it; the "SM4", "RC2", "AES128", "ARIA128" and
// "CAMELLIA128" families after the last mode of their group).
TEST_F(LegacyDescriptor, CipherNamesAreRegisteredInTheirOrder) {
    // Both lists use one flat form: a descriptor gives two entries, its short and then its long
    // name, and an alias gives one, written "name>target". EVP_des_ede3_cbc() with its first alias
    // becomes "DES-EDE3-CBC", "des-ede3-cbc", "DES3>DES-EDE3-CBC".
    std::vector<std::string> expected;
    auto add = [&](const EVP_CIPHER *c) {
        expected.push_back(OBJ_nid2sn(EVP_CIPHER_get_nid(c)));
        expected.push_back(OBJ_nid2ln(EVP_CIPHER_get_nid(c)));
    };
    auto alias = [&](std::string name, std::string target) { expected.push_back(name + ">" + target); };
    for (const EVP_CIPHER *c :
         {EVP_des_cfb(), EVP_des_cfb1(), EVP_des_cfb8(), EVP_des_ede_cfb(), EVP_des_ede3_cfb(), EVP_des_ede3_cfb1(),
          EVP_des_ede3_cfb8(), EVP_des_ofb(), EVP_des_ede_ofb(), EVP_des_ede3_ofb()}) {
        add(c);
    }
    // The comma operator runs its operands from left to right, so the entries are pushed in the
    // order they are written.
    add(EVP_desx_cbc()), alias("DESX", "DESX-CBC"), alias("desx", "DESX-CBC");
    add(EVP_des_cbc()), alias("DES", "DES-CBC"), alias("des", "DES-CBC");
    add(EVP_des_ede_cbc());
    add(EVP_des_ede3_cbc()), alias("DES3", "DES-EDE3-CBC"), alias("des3", "DES-EDE3-CBC");
    add(EVP_des_ecb());
    // The descriptor's own short name is DES-EDE, so the spelling with ECB gets into the list only
    // as an alias.
    add(EVP_des_ede_ecb()), alias("DES-EDE-ECB", "DES-EDE"), alias("des-ede-ecb", "DES-EDE");
    add(EVP_des_ede3_ecb()), alias("DES-EDE3-ECB", "DES-EDE3"), alias("des-ede3-ecb", "DES-EDE3");
    add(EVP_des3_wrap()), alias("des3-wrap", "id-smime-alg-CMS3DESwrap");
    add(EVP_rc4()), add(EVP_rc4_40()), add(EVP_rc4_hmac_md5());
    add(EVP_idea_ecb()), add(EVP_idea_cfb()), add(EVP_idea_ofb()), add(EVP_idea_cbc());
    alias("IDEA", "IDEA-CBC"), alias("idea", "IDEA-CBC");
    add(EVP_seed_ecb()), add(EVP_seed_cfb()), add(EVP_seed_ofb()), add(EVP_seed_cbc());
    alias("SEED", "SEED-CBC"), alias("seed", "SEED-CBC");
    // CBC is the second mode here, yet its aliases follow CTR, the last one. An alias therefore
    // cannot be taken to refer to the descriptor added just before it.
    add(EVP_sm4_ecb()), add(EVP_sm4_cbc()), add(EVP_sm4_cfb()), add(EVP_sm4_ofb()), add(EVP_sm4_ctr());
    alias("SM4", "SM4-CBC"), alias("sm4", "SM4-CBC");
    add(EVP_rc2_ecb()), add(EVP_rc2_cfb()), add(EVP_rc2_ofb()), add(EVP_rc2_cbc()), add(EVP_rc2_40_cbc());
    add(EVP_rc2_64_cbc());
    alias("RC2", "RC2-CBC"), alias("rc2", "RC2-CBC"), alias("rc2-128", "RC2-CBC");
    alias("rc2-64", "RC2-64-CBC"), alias("rc2-40", "RC2-40-CBC");
    add(EVP_bf_ecb()), add(EVP_bf_cfb()), add(EVP_bf_ofb()), add(EVP_bf_cbc());
    alias("BF", "BF-CBC"), alias("bf", "BF-CBC"), alias("blowfish", "BF-CBC");
    add(EVP_cast5_ecb()), add(EVP_cast5_cfb()), add(EVP_cast5_ofb()), add(EVP_cast5_cbc());
    alias("CAST", "CAST5-CBC"), alias("cast", "CAST5-CBC"), alias("CAST-cbc", "CAST5-CBC");
    alias("cast-cbc", "CAST5-CBC");
    // The three sizes share one pattern but not one list of modes: 192 has no XTS, so it has ten
    // modes where the others have eleven.
    const struct {
        const char *bits;
        std::vector<const EVP_CIPHER *> modes;  // up to ccm
        const EVP_CIPHER *wrap, *wrap_pad;
    } aes[] = {
        {"128",
         {EVP_aes_128_ecb(), EVP_aes_128_cbc(), EVP_aes_128_cfb(), EVP_aes_128_cfb1(), EVP_aes_128_cfb8(),
          EVP_aes_128_ofb(), EVP_aes_128_ctr(), EVP_aes_128_gcm(), EVP_aes_128_ocb(), EVP_aes_128_xts(),
          EVP_aes_128_ccm()},
         EVP_aes_128_wrap(),
         EVP_aes_128_wrap_pad()},
        {"192",
         {EVP_aes_192_ecb(), EVP_aes_192_cbc(), EVP_aes_192_cfb(), EVP_aes_192_cfb1(), EVP_aes_192_cfb8(),
          EVP_aes_192_ofb(), EVP_aes_192_ctr(), EVP_aes_192_gcm(), EVP_aes_192_ocb(), EVP_aes_192_ccm()},
         EVP_aes_192_wrap(),
         EVP_aes_192_wrap_pad()},
        {"256",
         {EVP_aes_256_ecb(), EVP_aes_256_cbc(), EVP_aes_256_cfb(), EVP_aes_256_cfb1(), EVP_aes_256_cfb8(),
          EVP_aes_256_ofb(), EVP_aes_256_ctr(), EVP_aes_256_gcm(), EVP_aes_256_ocb(), EVP_aes_256_xts(),
          EVP_aes_256_ccm()},
         EVP_aes_256_wrap(),
         EVP_aes_256_wrap_pad()},
    };
    // For "128" this pushes 11 * 2 mode names, three entries for each of the two wraps and two
    // family aliases, 30 in all; for "192" it pushes 28.
    for (const auto &a : aes) {
        const std::string b = a.bits;
        for (const EVP_CIPHER *c : a.modes) {
            add(c);
        }
        add(a.wrap), alias("aes" + b + "-wrap", "id-aes" + b + "-wrap");
        add(a.wrap_pad), alias("aes" + b + "-wrap-pad", "id-aes" + b + "-wrap-pad");
        // The upper-case alias has to come first. Names that differ only in case replace each
        // other in the registry, so this order decides that the enumeration shows "aes128" and not
        // "AES128".
        alias("AES" + b, "AES-" + b + "-CBC"), alias("aes" + b, "AES-" + b + "-CBC");
    }
    // ARIA has CTR before OFB, the reverse of AES. The Camellia lists stop at OFB because its CTR
    // modes are registered later, after all three sizes.
    const struct {
        const char *bits;
        std::vector<const EVP_CIPHER *> aria, camellia;
    } more[] = {
        {"128",
         {EVP_aria_128_ecb(), EVP_aria_128_cbc(), EVP_aria_128_cfb(), EVP_aria_128_cfb1(), EVP_aria_128_cfb8(),
          EVP_aria_128_ctr(), EVP_aria_128_ofb(), EVP_aria_128_gcm(), EVP_aria_128_ccm()},
         {EVP_camellia_128_ecb(), EVP_camellia_128_cbc(), EVP_camellia_128_cfb(), EVP_camellia_128_cfb1(),
          EVP_camellia_128_cfb8(), EVP_camellia_128_ofb()}},
        {"192",
         {EVP_aria_192_ecb(), EVP_aria_192_cbc(), EVP_aria_192_cfb(), EVP_aria_192_cfb1(), EVP_aria_192_cfb8(),
          EVP_aria_192_ctr(), EVP_aria_192_ofb(), EVP_aria_192_gcm(), EVP_aria_192_ccm()},
         {EVP_camellia_192_ecb(), EVP_camellia_192_cbc(), EVP_camellia_192_cfb(), EVP_camellia_192_cfb1(),
          EVP_camellia_192_cfb8(), EVP_camellia_192_ofb()}},
        {"256",
         {EVP_aria_256_ecb(), EVP_aria_256_cbc(), EVP_aria_256_cfb(), EVP_aria_256_cfb1(), EVP_aria_256_cfb8(),
          EVP_aria_256_ctr(), EVP_aria_256_ofb(), EVP_aria_256_gcm(), EVP_aria_256_ccm()},
         {EVP_camellia_256_ecb(), EVP_camellia_256_cbc(), EVP_camellia_256_cfb(), EVP_camellia_256_cfb1(),
          EVP_camellia_256_cfb8(), EVP_camellia_256_ofb()}},
    };
    // ARIA and Camellia need separate passes: every ARIA size comes before the first Camellia
    // name, and a single loop would mix the two families.
    for (const auto &m : more) {
        const std::string b = m.bits;
        for (const EVP_CIPHER *c : m.aria) {
            add(c);
        }
        alias("ARIA" + b, "ARIA-" + b + "-CBC"), alias("aria" + b, "ARIA-" + b + "-CBC");
    }
    for (const auto &m : more) {
        const std::string b = m.bits;
        for (const EVP_CIPHER *c : m.camellia) {
            add(c);
        }
        alias("CAMELLIA" + b, "CAMELLIA-" + b + "-CBC"), alias("camellia" + b, "CAMELLIA-" + b + "-CBC");
    }
    add(EVP_camellia_128_ctr()), add(EVP_camellia_192_ctr()), add(EVP_camellia_256_ctr());
    add(EVP_chacha20()), add(EVP_chacha20_poly1305());

    std::vector<std::string> registered;
    // Flattens the real table into the same form. A row may have no descriptor and carry only
    // aliases. An alias with a null target refers to its own row's short name, so "DES3" with a
    // null target in the DES-EDE3-CBC row would read "DES3>DES-EDE3-CBC".
    for (const auto &row : kvrl::evp::legacy::ciphers()) {
        std::string own;
        if (row.descriptor != nullptr) {
            own = OBJ_nid2sn(row.descriptor->nid);
            registered.push_back(own);
            registered.push_back(OBJ_nid2ln(row.descriptor->nid));
        }
        for (const auto &a : row.aliases) {
            registered.push_back(std::string(a.name) + ">" + (a.target != nullptr ? a.target : own));
        }
    }
    // Comparing whole vectors catches a missing, extra, repeated or moved name alike. A new cipher
    // or alias has to be added above at the very place where the table has it.
    EXPECT_EQ(registered, expected);
}

TEST_F(LegacyDescriptor, AddingANullDescriptorFails) {
    EXPECT_EQ(0, EVP_add_cipher(nullptr));
    EXPECT_EQ(0, EVP_add_digest(nullptr));
}

// A name that only a provider gives an algorithm reaches the descriptor
// of the algorithm's registered names, and the trial fetch leaves no
// error behind.
TEST_F(CipherTest, ANameOnlyAProviderKnowsFindsTheDescriptor) {
    // The provider's extra name ends at the same static descriptor that the accessor returns, not
    // at a fetched object.
    EXPECT_EQ(EVP_aes_128_cbc(), EVP_get_cipherbyname("FAKE-AES-ALIAS"));
    EXPECT_EQ(nullptr, EVP_get_cipherbyname("FAKE-CBC"));  // known, but no descriptor
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

// The "alg_section" module sets the default property query of the
// configuration's context.
class AlgModule : public kvrl_test::OpenerTest {
  protected:
    // Loads the text as a configuration into a new context and runs its
    // modules; the module's answer.
    int load(const std::string &text) {
        // The configuration is created for this context, so its modules act on ctx_ and not on the
        // default context. The old pointer is overwritten, so a test that loads more than once
        // must free the context between calls.
        ctx_ = KVRL_LIB_CTX_new();
        CONF *conf = NCONF_new_ex(ctx_, nullptr);
        BIO *bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
        long line = 0;
        // Modules run only if the text could be parsed. The -99 marks a parse failure; the tests
        // look only at whether the answer is positive, so there it counts as a failure like any
        // other.
        int r = NCONF_load_bio(conf, bio, &line) > 0 ? CONF_modules_load(conf, nullptr, 0) : -99;
        BIO_free(bio);
        // The configuration is gone before query() is called, so the settings have to live on in
        // the context itself.
        NCONF_free(conf);
        return r;
    }
    std::string query() {
        // The getter hands over a string that the caller must free. The "<null>" text keeps a
        // missing answer apart from an empty query, which is what the first row of the table
        // expects.
        char *q = EVP_default_properties_get1(ctx_);
        std::string s = q != nullptr ? q : "<null>";
        KOVREL_free(q);
        return s;
    }
    void TearDown() override {
        // After the table test the pointer is already null here, because its loop frees each
        // context itself.
        KVRL_LIB_CTX_free(ctx_);
        ERR_clear_all();
    }
    KVRL_LIB_CTX *ctx_ = nullptr;
};

// The rows fix several rules: a repeated setting takes its last value, "fips_mode = no" becomes
// "-fips" while "fips=no" is kept as written, and option names are case-sensitive, so
// "Default_Properties" is unknown.
TEST_F(AlgModule, SettingsBecomeTheDefaultQuery) {
    const struct {
        const char *settings;
        int result;
        const char *query;  // null: not looked at
        int reason;         // of the oldest error, 0 for none
    } cases[] = {
        {"", 1, "", 0},
        {"default_properties = fips=no\n", 1, "fips=no", 0},
        {"default_properties = provider=one\n", 1, "provider=one", 0},
        {"default_properties = provider=one\ndefault_properties = provider=two\n", 1, "provider=two", 0},
        {"fips_mode = no\n", 1, "-fips", 0},
        {"fips_mode = yes\n", 1, "fips=yes", 0},
        {"fips_mode = maybe\n", 0, nullptr, X509V3_R_INVALID_BOOLEAN_STRING},
        {"Default_Properties = x=1\n", 0, nullptr, EVP_R_UNKNOWN_OPTION},
    };
    for (const auto &c : cases) {
        // The text is a chain of sections: the top line names main, main names algs for the
        // module, and the row's settings land in algs because it is the last section opened.
        const std::string text = std::string("kovrel_conf = main\n[main]\nalg_section = algs\n[algs]\n") + c.settings;
        EXPECT_EQ(c.result > 0, load(text) > 0) << c.settings;
        if (c.query != nullptr) {
            EXPECT_EQ(c.query, query()) << c.settings;
        }
        if (c.reason != 0) {
            // The oldest error is the one closest to the cause; callers further up may have added
            // their own after it.
            EXPECT_EQ(c.reason, oldest_error().reason) << c.settings;
        }
        // Each row needs a fresh context, or the query set by one would show up in the next. The
        // pointer is set to null so that TearDown does not free it again, and the queue is emptied
        // so that the next row's oldest error is its own.
        KVRL_LIB_CTX_free(ctx_);
        ctx_ = nullptr;
        ERR_clear_all();
    }
}

TEST_F(AlgModule, AMissingSectionFails) {
    // The section is named but never defined. Any answer of zero or below passes, so it is the
    // reason code that shows the failure came from the missing section.
    EXPECT_GE(0, load("kovrel_conf = main\n[main]\nalg_section = nowhere\n"));
    EXPECT_EQ(EVP_R_ERROR_LOADING_SECTION, oldest_error().reason);
}

}  // namespace
