// The signature-algorithm table built from the built-in providers, the
// list grammar, the pair setter and the reader of a peer's list.
#include "ssl/ssl_cert.h"
#include "ssl/ssl_groups.h"
#include "ssl/ssl_groups_ctx.h"

#include <gtest/gtest.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/params.h>
#include <kovrel/ssl.h>

#include "test/support/opener.h"
#include "test/support/raised.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using kvrl_test::oldest_error;

// Deleter for the smart pointer below. A unique_ptr calls it only for a non-null pointer, so a
// failed SSL_CTX_create leaves nothing to release.
struct CtxFree {
    void operator()(SSL_CTX *c) const { SSL_CTX_release(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// A context builds its table when it is made; the lists are set on its
// certificate record.
class Sigalgs : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        // The queue is emptied before the context is made, so errors left by an earlier test can't
        // be mistaken for this one's.
        ERR_clear_all();
        ctx_.reset(SSL_CTX_create(TLS_generic_method()));
        ASSERT_NE(nullptr, ctx_);
    }

    // Parses text as the server-side list (client flag 0) and returns the codes stored, or an
    // empty vector when the text is refused. With with_table false the parser gets a null context
    // and knows the built-in rows only: "mldsa65" is then unknown, while "gost2012_256" is
    // accepted although no provider performs it.
    std::vector<uint16_t> codes(const char *text, bool with_table = true) {
        SSL_CERT *c = kvrl::ssl::own_cert(ctx_.get());
        // The stored list goes first. A refused text keeps the old list, so without this reset a
        // refusal could show the codes of the previous call.
        KOVREL_free(c->configured_sigalgs);
        c->configured_sigalgs = nullptr;
        c->configured_sigalgs_count = 0;
        std::vector<uint16_t> v;
        if (tls1_set_sigalgs_list(with_table ? ctx_.get() : nullptr, c, text, 0)) {
            v.assign(c->configured_sigalgs, c->configured_sigalgs + c->configured_sigalgs_count);
            if (v.empty()) {
                v.push_back(0xFFFF);  // success without a code would be a fault
            }
        }
        return v;
    }
    CtxPtr ctx_;
};

// The rows the providers can perform, with their codes of the IANA "TLS
// SignatureScheme" registry; the GOST rows have no provider here.
TEST_F(Sigalgs, EveryOfferedSchemeHasItsIanaCode) {
    // The order of the rows matters as much as their content, because the loop below compares them
    // with the context's table by index. A new built-in scheme has to be inserted here at the same
    // position.
    const struct {
        const char *scheme;
        uint16_t iana;
        bool usable;
    } builtin[] = {
        {"ecdsa_secp256r1_sha256", 0x0403, true},
        {"ecdsa_secp384r1_sha384", 0x0503, true},
        {"ecdsa_secp521r1_sha512", 0x0603, true},
        {"ed25519", 0x0807, true},
        {"ed448", 0x0808, true},
        {"ecdsa_sha224", 0x0303, true},
        {"ecdsa_sha1", 0x0203, true},
        {"ecdsa_brainpoolP256r1tls13_sha256", 0x081a, true},
        {"ecdsa_brainpoolP384r1tls13_sha384", 0x081b, true},
        {"ecdsa_brainpoolP512r1tls13_sha512", 0x081c, true},
        {"rsa_pss_rsae_sha256", 0x0804, true},
        {"rsa_pss_rsae_sha384", 0x0805, true},
        {"rsa_pss_rsae_sha512", 0x0806, true},
        {"rsa_pss_pss_sha256", 0x0809, true},
        {"rsa_pss_pss_sha384", 0x080a, true},
        {"rsa_pss_pss_sha512", 0x080b, true},
        {"rsa_pkcs1_sha256", 0x0401, true},
        {"rsa_pkcs1_sha384", 0x0501, true},
        {"rsa_pkcs1_sha512", 0x0601, true},
        {"rsa_pkcs1_sha224", 0x0301, true},
        {"rsa_pkcs1_sha1", 0x0201, true},
        {"dsa_sha256", 0x0402, true},
        {"dsa_sha384", 0x0502, true},
        {"dsa_sha512", 0x0602, true},
        {"dsa_sha224", 0x0302, true},
        {"dsa_sha1", 0x0202, true},
        {"gostr34102012_256", 0x0840, false},
        {"gostr34102012_512", 0x0841, false},
        {"gost2012_256", 0xeeee, false},
        {"gost2012_512", 0xefef, false},
        {"gost2001_gost94", 0xeded, false},
    };
    // Both lengths are asserted, not merely expected, since the loop indexes both arrays up to
    // kBuiltinSigalgCount.
    ASSERT_EQ(kBuiltinSigalgCount, std::size(builtin));
    ASSERT_GE(ctx_->sigalg_table_len, kBuiltinSigalgCount);
    for (size_t i = 0; i < kBuiltinSigalgCount; ++i) {
        SCOPED_TRACE(builtin[i].scheme);
        EXPECT_STREQ(builtin[i].scheme, ctx_->sigalg_table[i].scheme_name);
        EXPECT_EQ(builtin[i].iana, ctx_->sigalg_table[i].code_point);
        EXPECT_EQ(builtin[i].usable, ctx_->sigalg_table[i].usable != 0);
    }
    // The provider's algorithms: ML-DSA (0x0904-0x0906) and SM2 with SM3
    // (RFC 8998) as registered, SLH-DSA at the code points it declares.
    const struct {
        // iana_name is the name a list uses for the scheme and is compared with scheme_name; name
        // is compared with tls12_name.
        const char *iana_name, *name;
        uint16_t code;
    } provider[] = {
        {"mldsa44", "ML-DSA-44", 0x0904},
        {"mldsa65", "ML-DSA-65", 0x0905},
        {"mldsa87", "ML-DSA-87", 0x0906},
        {"slhdsa_sha2_128s", "SLH-DSA-SHA2-128s", 0x0911},
        {"slhdsa_sha2_128f", "SLH-DSA-SHA2-128f", 0x0912},
        {"slhdsa_sha2_192s", "SLH-DSA-SHA2-192s", 0x0913},
        {"slhdsa_sha2_192f", "SLH-DSA-SHA2-192f", 0x0914},
        {"slhdsa_sha2_256s", "SLH-DSA-SHA2-256s", 0x0915},
        {"slhdsa_sha2_256f", "SLH-DSA-SHA2-256f", 0x0916},
        {"slhdsa_shake_128s", "SLH-DSA-SHAKE-128s", 0x0917},
        {"slhdsa_shake_128f", "SLH-DSA-SHAKE-128f", 0x0918},
        {"slhdsa_shake_192s", "SLH-DSA-SHAKE-192s", 0x0919},
        {"slhdsa_shake_192f", "SLH-DSA-SHAKE-192f", 0x091A},
        {"slhdsa_shake_256s", "SLH-DSA-SHAKE-256s", 0x091B},
        {"slhdsa_shake_256f", "SLH-DSA-SHAKE-256f", 0x091C},
        {"sm2sig_sm3", "SM2", 0x0708},
    };
    // Provider rows follow the built-in ones with nothing in between: 31 built-in and 16 provider
    // rows make a table of 47.
    ASSERT_EQ(kBuiltinSigalgCount + std::size(provider), ctx_->sigalg_table_len);
    for (size_t i = 0; i < std::size(provider); ++i) {
        const TLS_SIGALG_RECORD &r = ctx_->sigalg_table[kBuiltinSigalgCount + i];
        SCOPED_TRACE(provider[i].iana_name);
        EXPECT_STREQ(provider[i].iana_name, r.scheme_name);
        EXPECT_STREQ(provider[i].name, r.tls12_name);
        EXPECT_EQ(provider[i].code, r.code_point);
        EXPECT_EQ(1, r.usable);
        // Lower and upper limit are both TLS 1.3, so these rows apply to that version alone.
        EXPECT_EQ(kTlsVersion13, r.min_tls);
        EXPECT_EQ(kTlsVersion13, r.max_tls);
        // Key slots go on from the nine built-in ones in the order of the rows: ML-DSA-44 at i = 0
        // has slot 9, SM2 at i = 15 has slot 24.
        EXPECT_EQ(int(9 + i), r.key_slot);
        EXPECT_NE(NID_UNDEF, r.sig_nid);
        // The same name must also work in a list, so the parser is shown to search the provider
        // rows and not just the built-in ones.
        EXPECT_EQ(std::vector<uint16_t>{provider[i].code}, codes(provider[i].iana_name));
    }
    // Row 15 is the last provider row, SM2. The loop only asks that the signature NID is defined;
    // here the exact one is checked.
    EXPECT_EQ(NID_SM2, ctx_->sigalg_table[kBuiltinSigalgCount + 15].sig_nid);
}

// Each provider algorithm gives a key kind after the nine built-in key
// slots, so that a key of it finds its slot.
TEST_F(Sigalgs, ProviderAlgorithmsGiveKeyKindsAfterTheBuiltInSlots) {
    // The two arrays run in parallel, one key kind for each provider algorithm, which is why the
    // loop may use the same index for both.
    ASSERT_EQ(ctx_->sigalg_list_len, ctx_->provider_key_kinds_len);
    for (size_t i = 0; i < ctx_->provider_key_kinds_len; ++i) {
        // Provider kinds carry no authentication mask, as their rows are for TLS 1.3 only, where
        // the cipher suite does not choose the kind of certificate.
        EXPECT_EQ(0u, ctx_->provider_key_kinds[i].auth_mask);
        EXPECT_NE(NID_UNDEF, ctx_->provider_key_kinds[i].nid) << ctx_->sigalg_list[i].name;
    }
    // A real key is generated because the slot lookup works from a key, not from a name. ML-DSA-65
    // is the second provider algorithm, so an off-by-one in the slot offset would show.
    EVP_PKEY_CTX *kc = EVP_PKEY_CTX_new_for_name(nullptr, "ML-DSA-65", nullptr);
    ASSERT_NE(nullptr, kc);
    EVP_PKEY *key = nullptr;
    ASSERT_EQ(1, EVP_PKEY_init_keygen(kc));
    ASSERT_EQ(1, EVP_PKEY_generate(kc, &key));
    EVP_PKEY_CTX_release(kc);
    size_t slot = 0;
    EXPECT_NE(nullptr, kvrl::ssl::ssl_cert_find_slot_for_key(key, &slot, ctx_.get()));
    // Index 1 among the provider algorithms after nine built-in slots gives slot 10, the same
    // value the table stores as key_slot for this row.
    EXPECT_EQ(kvrl::ssl::builtin_key_slots + 1, slot) << "the second provider algorithm, ML-DSA-65";
    EXPECT_EQ(1, SSL_CTX_use_PrivateKey(ctx_.get(), key));
    // The test still holds its own reference after the context has taken the key, and gives it up
    // here.
    EVP_PKEY_release(key);
}

TEST_F(Sigalgs, TheDefaultListFollowsTheBuiltInOrderThenTheProviders) {
    std::vector<uint16_t> got;
    for (size_t i = 0; i < ctx_->default_sigalg_codes_len; ++i) {
        got.push_back(ctx_->default_sigalg_codes[i]);
    }
    // The expected order is not simply that of the table. Three ML-DSA codes lead (65, 87, 44),
    // the rsa_pss_pss codes come before the rsa_pss_rsae ones, and the SHA-224 and SHA-1 rows of
    // ECDSA and RSA follow the stronger RSA ones. SLH-DSA and SM2 close the list. The five GOST
    // rows are left out as unusable, so 47 table rows give 42 codes.
    const std::vector<uint16_t> want = {
        0x0905, 0x0906, 0x0904, 0x0403, 0x0503, 0x0603, 0x0807, 0x0808, 0x081a, 0x081b, 0x081c, 0x0809, 0x080a, 0x080b,
        0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0303, 0x0203, 0x0301, 0x0201, 0x0302, 0x0202, 0x0402, 0x0502,
        0x0602, 0x0911, 0x0912, 0x0913, 0x0914, 0x0915, 0x0916, 0x0917, 0x0918, 0x0919, 0x091A, 0x091B, 0x091C, 0x0708,
    };
    EXPECT_EQ(want, got);
}

TEST_F(Sigalgs, ListsGiveCodesInTheirOrder) {
    std::string many, too_many;
    // These two lists sit on either side of the limit on names: 62 are accepted and 63 refused.
    // All the names are the same, so the limit counts names as written, before repeats are
    // dropped.
    for (int i = 0; i < 62; ++i) {
        many += i == 0 ? "ed25519" : ":ed25519";
    }
    too_many = many + ":ed25519";
    // The rows cover the grammar. Digest and key type may come in either order and in any case,
    // spaces around a name are ignored, and a repeat keeps its first place only. A leading "?"
    // lets an unknown name be passed over; without it the whole list is refused. An empty element,
    // a missing half or two halves of one kind also refuse the whole list, even next to a good
    // name.
    const struct {
        std::string text;
        std::vector<uint16_t> codes;  // empty: refused
        bool with_table = true;
    } cases[] = {
        {"RSA+SHA256:ed25519", {0x0401, 0x0807}},
        {"SHA256+RSA", {0x0401}},
        {"rsa+sha256", {0x0401}},
        {"sha384+ECDSA", {0x0503}},
        {"RSA-PSS+SHA384:PSS+SHA512", {0x0805, 0x0806}},
        {"DSA+SHA1", {0x0202}},
        {"?nosuchalg:ECDSA+SHA256", {0x0403}},
        {"nosuchalg:ECDSA+SHA256", {}},
        {" RSA+SHA256 : ecdsa_secp384r1_sha384 ", {0x0401, 0x0503}},
        {"ed25519:ED25519:rsa_pss_rsae_sha256", {0x0807, 0x0804}},
        {"ecdsa_brainpoolP256r1_sha256:ecdsa_brainpoolP384r1tls13_sha384", {0x081a, 0x081b}},
        {"rsa_pkcs1_sha256:gost2012_256", {0x0401}},  // a row no provider performs is skipped
        {"rsa_pkcs1_sha256:gost2012_256", {0x0401, 0xeeee}, false},
        {"mldsa65:ed448", {0x0905, 0x0808}},
        {"mldsa65:ed448", {}, false},  // the built-in rows only
        {"RSA+", {}},
        {"+SHA256", {}},
        {"RSA+ECDSA", {}},
        {"SHA256+SHA384", {}},
        {"RSA+SHA256+", {}},
        {"RSA+SHA256::ed25519", {}},
        {"", {}},
        {"gost2012_256", {}},
        {many, {0x0807}},
        {too_many, {}},
        {"?" + std::string(40, 'x') + ":ed448", {0x0808}},
        {std::string(40, 'x') + ":ed448", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60) + (c.with_table ? "" : " (built-in rows)"));
        EXPECT_EQ(c.codes, codes(c.text.c_str(), c.with_table));
        // A null certificate record means that the text is parsed and judged but stored nowhere.
        // The answer has to agree with the storing call above for each text.
        EXPECT_EQ(c.codes.empty() ? 0 : 1,
                  tls1_set_sigalgs_list(c.with_table ? ctx_.get() : nullptr, nullptr, c.text.c_str(), 0))
            << "checked only";
    }
}

TEST_F(Sigalgs, RefusedListsKeepTheOldOne) {
    SSL_CERT *c = kvrl::ssl::own_cert(ctx_.get());
    // The flag picks the list that is written: 0 is configured_sigalgs and 1 is client_sigalgs.
    // They get different contents so that a write to the wrong one is noticed at the end.
    for (int client : {0, 1}) {
        SCOPED_TRACE(client);
        ASSERT_EQ(1, tls1_set_sigalgs_list(ctx_.get(), c, client ? "ed448" : "ed25519:ed448", client));
        ERR_clear_all();
        // Both names may be skipped, one as unknown and one as a row without a provider. Nothing
        // is left, and a list that ends up empty is an error even though no single element was
        // one.
        EXPECT_EQ(0, tls1_set_sigalgs_list(ctx_.get(), c, "?nosuch:?gost2012_256", client));
        const kvrl_test::Raised e = oldest_error();
        EXPECT_EQ(ERR_LIB_SSL, e.lib);
        EXPECT_EQ(kvrl_test::common(ERR_R_PASSED_INVALID_ARGUMENT), e.reason);
        // The error data quotes the list as it was given, so a user can find the faulty setting.
        EXPECT_EQ("No valid signature algorithms in '?nosuch:?gost2012_256'", e.data);
        ERR_clear_all();
    }
    // Checked after both rounds, so this also shows that the round for the client list left the
    // other one alone.
    EXPECT_EQ((std::vector<uint16_t>{0x0807, 0x0808}),
              std::vector<uint16_t>(c->configured_sigalgs, c->configured_sigalgs + c->configured_sigalgs_count));
    EXPECT_EQ(std::vector<uint16_t>{0x0808},
              std::vector<uint16_t>(c->client_sigalgs, c->client_sigalgs + c->client_sigalgs_count));
}

TEST_F(Sigalgs, PairsOfDigestAndKeyTypeNameBuiltInRows) {
    const struct {
        // A flat run of digest NID, key type NID, digest NID and so on. An odd length is refused,
        // as the lone NID_SHA256 shows. Ed25519 has no separate digest, so its pair starts with 0.
        // One pair without a row refuses the whole call: the good RSA and SHA-256 pair does not
        // survive the MD5 pair after it.
        std::vector<int> pairs;
        std::vector<uint16_t> codes;  // empty: refused
    } cases[] = {
        {{NID_SHA256, NID_rsaEncryption, NID_SHA384, NID_id_ecPublicKey}, {0x0401, 0x0503}},
        {{NID_SHA512, NID_RSASSA_PSS}, {0x0806}},
        {{0, NID_ED25519}, {0x0807}},
        {{NID_SHA256}, {}},
        {{NID_SHA256, NID_X25519}, {}},
        {{NID_SHA256, NID_rsaEncryption, NID_MD5, NID_rsaEncryption}, {}},
    };
    SSL_CERT *cert = kvrl::ssl::own_cert(ctx_.get());
    for (const auto &c : cases) {
        for (int client : {0, 1}) {
            // References to the record's own fields, so that what the setter stores is seen
            // through list and n without reading the record again.
            uint16_t *&list = client ? cert->client_sigalgs : cert->configured_sigalgs;
            size_t &n = client ? cert->client_sigalgs_count : cert->configured_sigalgs_count;
            // Starting from a null list makes a refusal visible as "still null". The pointer and
            // the count are reset together with the free, or the record would keep a dangling
            // list.
            KOVREL_free(list);
            list = nullptr;
            n = 0;
            EXPECT_EQ(c.codes.empty() ? 0 : 1,
                      tls1_set_sigalgs_from_pairs(cert, c.pairs.data(), c.pairs.size(), client));
            EXPECT_EQ(c.codes, list == nullptr ? std::vector<uint16_t>{} : std::vector<uint16_t>(list, list + n));
        }
    }
}

// Of a peer's list the first 128 codes are read and kept; the rest of the
// vector is left unread.
TEST_F(Sigalgs, APeersListKeepsItsFirst128Codes) {
    // 200 codes, 0x0800 to 0x08C7, make 400 bytes. The low byte equals the index, so the place of
    // a code in the result can be read off its value. The length prefix becomes 0x01 0x90.
    std::vector<uint8_t> body;
    for (int i = 0; i < 200; ++i) {
        body.push_back(uint8_t(0x08));
        body.push_back(uint8_t(i));
    }
    // The vector inside an extension body, with a field after it.
    std::vector<uint8_t> ext = {uint8_t(body.size() >> 8), uint8_t(body.size())};
    ext.insert(ext.end(), body.begin(), body.end());
    // This byte stands for the next field of the extension. It is read at the end to show that a
    // vector left partly unread does not move what follows it.
    ext.push_back(0xAB);
    kvrl::PacketReader outer(ext), vec;
    ASSERT_TRUE(outer.get_prefixed(2, vec));
    uint16_t *list = nullptr;
    size_t n = 0;
    ASSERT_EQ(1, tls1_read_u16_list(vec, &list, &n, kMaxPeerSigalgs));
    // 72 codes of two bytes each remain, 144 bytes. Reaching the cap is a success that stops
    // reading, not an error.
    EXPECT_EQ(2 * (200u - 128u), vec.remaining());
    ASSERT_EQ(128u, n);
    EXPECT_EQ(0x0800, list[0]);
    // 0x7F is 127, so the last code kept is the 128th sent: the front of the list survives, which
    // holds the peer's most preferred codes.
    EXPECT_EQ(0x087F, list[127]);
    uint8_t after = 0;
    // The outer reader moved past the whole vector when it took the prefixed field, so its
    // position does not depend on how much of vec was read.
    EXPECT_TRUE(outer.get_u8(after));
    EXPECT_EQ(0xAB, after);

    // Refused: odd and empty vectors; the old list stays.
    for (std::vector<uint8_t> bad : {std::vector<uint8_t>{}, std::vector<uint8_t>{0x04, 0x03, 0x05}}) {
        kvrl::PacketReader r(bad);
        // A refusal must leave three things alone: the old list, its count and the reader's
        // position. List and count are passed in from the successful read above, so any
        // overwriting would show.
        EXPECT_EQ(0, tls1_read_u16_list(r, &list, &n, kMaxPeerSigalgs));
        EXPECT_EQ(128u, n);
        EXPECT_EQ(bad.size(), r.remaining());
    }
    const uint8_t two[] = {0x04, 0x03, 0x08, 0x07};
    kvrl::PacketReader r(two, sizeof two);
    // A later success replaces the list instead of adding to it: the count drops from 128 to 2.
    // The array belongs to the caller, who frees it once at the end.
    ASSERT_EQ(1, tls1_read_u16_list(r, &list, &n, kMaxPeerSigalgs));
    EXPECT_EQ((std::vector<uint16_t>{0x0403, 0x0807}), std::vector<uint16_t>(list, list + n));
    KOVREL_free(list);
}

TEST_F(Sigalgs, TheBuiltInNamesListTheUsableRows) {
    char *names = SSL_get1_builtin_sigalgs(nullptr);
    ASSERT_NE(nullptr, names);
    std::string want;
    // The expected text is built from the built-in rows, but whether a row is usable is asked of
    // the context's table, because that depends on the providers loaded.
    for (const TLS_SIGALG_RECORD &r : tls1_builtin_sigalgs()) {
        if (tls1_lookup_sigalg(ctx_.get(), r.code_point)->usable) {
            want += (want.empty() ? "" : ":") + std::string(r.scheme_name);
        }
    }
    EXPECT_EQ(want, names);
    // These two checks don't rely on the loop above. If the usable flags were wrong, the loop and
    // the function could agree on the same wrong text.
    EXPECT_EQ(0u, std::string(names).find("ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:"));
    EXPECT_EQ(std::string::npos, std::string(names).find("gost"));
    // The string is the caller's to free.
    KOVREL_free(names);
}

// Provider entries as add_provider_sigalgs reads them.
TEST_F(Sigalgs, ProviderEntriesAreCheckedAsTheyAreRead) {
    // The defaults describe a complete entry that is accepted, so each case names only what it
    // changes. A maximum of 0 passes with a minimum of TLS 1.3, so it is not taken as a version
    // below the minimum. Designated initialisers must follow the order of these fields.
    struct Entry {
        const char *name = "ML-DSA-44", *iana = "mldsa44";
        uint32_t code = 0x0904, bits = 128;
        int32_t min_tls = kTlsVersion13, max_tls = 0, min_dtls = kDtlsVersion13, max_dtls = 0;
        // Key of the one parameter to leave out, or null to send them all.
        const char *omit = nullptr;
        bool hash_as_number = false;
        const char *hash = nullptr;
    };
    // Turns an Entry into a parameter array and hands it to add_provider_sigalgs. The entry is
    // taken by value because the parameters point into its fields, which therefore live until the
    // call returns.
    auto add = [&](SSL_CTX *ctx, Entry e, const KVRL_PROVIDER *prov) {
        std::vector<KVRL_PARAM> p;
        int32_t bad = 1;
        auto push = [&](KVRL_PARAM x) {
            if (e.omit == nullptr || std::string(e.omit) != x.key) {
                p.push_back(x);
            }
        };
        push(KVRL_PARAM_make_utf8_string("tls-sigalg-name", const_cast<char *>(e.name), 0));
        push(KVRL_PARAM_make_utf8_string("tls-sigalg-iana-name", const_cast<char *>(e.iana), 0));
        push(KVRL_PARAM_make_uint32("tls-sigalg-code-point", &e.code));
        push(KVRL_PARAM_make_uint32("tls-sigalg-sec-bits", &e.bits));
        push(KVRL_PARAM_make_int32("tls-min-tls", &e.min_tls));
        push(KVRL_PARAM_make_int32("tls-max-tls", &e.max_tls));
        push(KVRL_PARAM_make_int32("tls-min-dtls", &e.min_dtls));
        push(KVRL_PARAM_make_int32("tls-max-dtls", &e.max_dtls));
        // An integer under the key of the hash name tests the type check. A plain missing hash
        // name is no error, as the complete entry shows.
        if (e.hash_as_number) {
            push(KVRL_PARAM_make_int32("tls-sigalg-hash-name", &bad));
        } else if (e.hash != nullptr) {
            push(KVRL_PARAM_make_utf8_string("tls-sigalg-hash-name", const_cast<char *>(e.hash), 0));
        }
        // The end marker does not go through push, so the omit filter can't drop it and does not
        // compare its key.
        p.push_back(KVRL_PARAM_make_end());
        return add_provider_sigalgs(p.data(), ctx, prov);
    };
    // Fetched to get hold of the provider that really implements ML-DSA-44. The provider pointer
    // is borrowed, so km is released only after the last use of prov.
    EVP_KEYMGMT *km = EVP_KEYMGMT_fetch_named(nullptr, "ML-DSA-44", nullptr);
    ASSERT_NE(nullptr, km);
    const KVRL_PROVIDER *prov = EVP_KEYMGMT_get0_prov(km);
    // There are three outcomes. An entry is kept (1, 1), passed over without complaint (1, 0), or
    // refused (0, 0). The wrongly typed hash name is refused like the others but raises no error
    // of its own.
    const struct {
        const char *what;
        Entry e;
        int result;
        size_t kept;
        bool raised;
    } cases[] = {
        {"complete", {}, 1, 1, false},
        {"no name", {.omit = "tls-sigalg-name"}, 0, 0, true},
        {"no code", {.omit = "tls-sigalg-code-point"}, 0, 0, true},
        {"code 65536", {.code = 65536}, 0, 0, true},
        {"no bits", {.omit = "tls-sigalg-sec-bits"}, 0, 0, true},
        {"no max tls", {.omit = "tls-max-tls"}, 0, 0, true},
        {"DTLS without limits", {.omit = "tls-min-dtls"}, 1, 1, false},
        {"max tls below min", {.min_tls = kTlsVersion13, .max_tls = kTlsVersion12}, 0, 0, true},
        {"DTLS max below min", {.min_dtls = kDtlsVersion13, .max_dtls = kDtlsVersion12}, 0, 0, true},
        {"only up to TLS 1.2", {.min_tls = kTlsVersion12, .max_tls = kTlsVersion12, .min_dtls = -1}, 1, 0, false},
        {"a hash name of another type", {.hash_as_number = true}, 0, 0, false},
        {"a key type of no provider", {.name = "NO-SUCH-SIG"}, 1, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new context for each case keeps entries from adding up. It already holds the entries
        // of the loaded providers, so the test compares the growth of the list and not its length.
        CtxPtr ctx(SSL_CTX_create(TLS_generic_method()));
        ASSERT_NE(nullptr, ctx);
        const size_t before = ctx->sigalg_list_len;
        ERR_clear_all();
        EXPECT_EQ(c.result, add(ctx.get(), c.e, prov));
        EXPECT_EQ(c.kept, ctx->sigalg_list_len - before);
        EXPECT_EQ(c.raised ? ERR_LIB_SSL : 0, oldest_error().lib);
    }
    CtxPtr ctx(SSL_CTX_create(TLS_generic_method()));
    ASSERT_NE(nullptr, ctx);
    const size_t before = ctx->sigalg_list_len;
    // The entry itself is complete, but its key type is implemented by a provider other than the
    // one passed in (here none). It is passed over with success.
    EXPECT_EQ(1, add(ctx.get(), Entry{}, nullptr));
    EXPECT_EQ(before, ctx->sigalg_list_len) << "another provider's key management";

    // Rows built from added entries: a provider row carries the digest
    // index of its hash, and a usable provider row goes into the default
    // list even when an earlier row has its code.
    ASSERT_EQ(1, add(ctx.get(), Entry{.iana = "mldsa44_sha256", .code = 0x0a0a, .hash = "SHA256"}, prov));
    // 0x0807 is already the code of the built-in ed25519 row, so this entry makes a duplicate on
    // purpose.
    ASSERT_EQ(1, add(ctx.get(), Entry{.iana = "mldsa44_again", .code = 0x0807}, prov));
    // The context built its table when it was made, before these two entries were added. They
    // become rows only through another build.
    ASSERT_EQ(1, ssl_build_sigalg_table(ctx.get()));
    // The two entries were added last and so are the last two rows; the one with the hash is the
    // first of them.
    const TLS_SIGALG_RECORD &hashed = ctx->sigalg_table[ctx->sigalg_table_len - 2];
    EXPECT_EQ(NID_SHA256, hashed.hash_nid);
    EXPECT_EQ(4, hashed.hash_index);
    const std::vector<uint16_t> defaults(ctx->default_sigalg_codes,
                                         ctx->default_sigalg_codes + ctx->default_sigalg_codes_len);
    // One 0x0807 comes from ed25519 and one from the added row. The default list is not cleared of
    // repeats, unlike a list parsed from text.
    EXPECT_EQ(2, std::count(defaults.begin(), defaults.end(), 0x0807));
    EXPECT_EQ(0x0807, defaults.back());
    EXPECT_EQ(0x0a0a, defaults[defaults.size() - 2]);
    EVP_KEYMGMT_release(km);
    ERR_clear_all();
}

}  // namespace
