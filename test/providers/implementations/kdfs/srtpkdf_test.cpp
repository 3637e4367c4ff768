// SRTPKDF: the key derivation test vectors of RFC 3711, appendix B.3, the
// exact length of every label, the rate and index rules and the refusals.
#include "test/providers/implementations/kdfs/password_kdf_support.h"

namespace {

using kvrl_pwtest::Bytes;
using kvrl_pwtest::expect_error;
using kvrl_pwtest::Kdf;
using kvrl_pwtest::Params;
using kvrl_test::from_hex;

// Derives SRTP session keys from a fixed master key and salt, compares them with known answers,
// then checks which settings and buffer lengths are refused. Tests that need a working context
// start from master() and add the label, and sometimes a rate and index, so the code shows just
// what varies. Tests of missing or refused settings mostly build a bare context instead. Settings
// persist in a context between calls, so most cases take a fresh one. An expected error is checked
// directly after the call that raises it, before another call can add to the queue.
constexpr const char *kMasterKey = "e13e0484609dadb8701888a725ca3713";
constexpr const char *kMasterSalt = "0ec675ad498afeebb6960b3aabe6";

class SrtpKdf : public kvrl_pwtest::KdfTest {
  protected:
    // A context with RFC 3711's master key and salt under AES-128-CTR.
    static Kdf master() {
        Kdf kdf("SRTPKDF");
        Params p;
        p.text("cipher", "AES-128-CTR").octets("key", from_hex(kMasterKey)).octets("salt", from_hex(kMasterSalt));
        EXPECT_EQ(kdf.set(p), 1);
        return kdf;
    }
    // The label joins the caller's extra settings, so both reach the KDF in the one derive call.
    // The extra settings must not hold a label already, because a parameter repeated in one array
    // is refused. Callers recognise a failed derive by the empty result.
    static Bytes derive(Kdf &kdf, uint32_t label, size_t len, Params extra = {}) {
        extra.u32("label", label);
        return kdf.derive(len, std::move(extra));
    }
};

TEST_F(SrtpKdf, SessionKeysMatchRfc3711AppendixB3) {
    struct Case {
        uint32_t label;
        const char *want;
    };
    // Packet index 0, key derivation rate 0.
    for (const Case c :
         {Case{0, "c61e7a93744f39ee10734afe3ff7a087"}, Case{1, "cebe321f6ff7716b6fd4ab49af256a156d38baa4"},
          Case{2, "30cbbc08863d8c85d49db34a9ae1"}}) {
        SCOPED_TRACE(c.label);
        Kdf kdf = master();
        // The answer's own size is the requested length: 16, 20 and 14 bytes for labels 0, 1 and
        // 2. This matters because a label accepts no other length.
        const Bytes want = from_hex(c.want);
        EXPECT_EQ(derive(kdf, c.label, want.size()), want);
    }
}

TEST_F(SrtpKdf, EveryLabelHasOneExactLength) {
    // Each label's length, and one byte more and less: a shorter buffer
    // fails without a reason, a longer one with "wrong output buffer size"
    // rather than being filled in part.
    struct Case {
        uint32_t label;
        size_t len;
    };
    // Labels 3 to 5 repeat the lengths 16, 20 and 14 of labels 0 to 2, while 6 and 7 take 16 and
    // 14.
    for (const Case c :
         {Case{0, 16}, Case{1, 20}, Case{2, 14}, Case{3, 16}, Case{4, 20}, Case{5, 14}, Case{6, 16}, Case{7, 14}}) {
        SCOPED_TRACE(c.label);
        Kdf kdf = master();
        EXPECT_EQ(derive(kdf, c.label, c.len).size(), c.len);
        Params p;
        p.u32("label", c.label);
        Bytes shorter(c.len - 1);
        // The direct call shows the return value and leaves the queue to be inspected. For label 1
        // this asks for 19 bytes instead of 20.
        EXPECT_EQ(EVP_KDF_derive(kdf.get(), shorter.data(), shorter.size(), p.get()), 0);
        kvrl_pwtest::expect_no_error("shorter");
        // One byte over catches an off-by-one check, and 32 is longer than the exact length of
        // every label in the table.
        for (size_t longer : {c.len + 1, size_t{32}}) {
            Bytes out(longer);
            EXPECT_EQ(EVP_KDF_derive(kdf.get(), out.data(), out.size(), p.get()), 0) << longer;
            expect_error(PROV_R_WRONG_OUTPUT_BUFFER_SIZE, "longer");
        }
    }
}

// A refused label, key or salt stays stored, and the derive then fails: a
// label above 7 without a reason, a short key or salt with its reason (the
// salt is not read past its end).
TEST_F(SrtpKdf, RefusedValuesStayStored) {
    // The two reasons are separate because the set call and the later derive can report
    // differently: label 8 has a reason at the set and none at the derive.
    struct Case {
        const char *what;
        Params params;
        int set_reason;
        int derive_reason;  // 0: none
    };
    std::vector<Case> cases;
    cases.push_back({"label 8", std::move(Params().u32("label", 8)), PROV_R_INVALID_LABEL, 0});
    cases.push_back({"short key", std::move(Params().octets("key", Bytes(15, 1))), PROV_R_INVALID_KEY_LENGTH,
                     PROV_R_INVALID_KEY_LENGTH});
    cases.push_back({"short salt", std::move(Params().octets("salt", Bytes(13, 1))), PROV_R_INVALID_SALT_LENGTH,
                     PROV_R_INVALID_SALT_LENGTH});
    for (Case &c : cases) {
        // The context starts with a valid 16-byte key and 14-byte salt, so a length error at the
        // derive shows that the refused value replaced the good one.
        Kdf kdf = master();
        EXPECT_EQ(kdf.set(c.params), 0) << c.what;
        expect_error(c.set_reason, c.what);
        Bytes out(16);
        // Null parameters add nothing here, so the derive can fail only on what the refused set
        // left behind.
        EXPECT_EQ(EVP_KDF_derive(kdf.get(), out.data(), out.size(), nullptr), 0) << c.what;
        if (c.derive_reason == 0) {
            kvrl_pwtest::expect_no_error(c.what);
        } else {
            expect_error(c.derive_reason, c.what);
        }
    }
}

TEST_F(SrtpKdf, TheRateDividesTheIndex) {
    // With rate 2^k, index i derives what rate 1 derives for i >> k; the
    // SRTCP labels read only the first 4 index bytes.
    const Bytes index = from_hex("0123456789ab");
    for (uint32_t label : {0u, 2u, 4u}) {
        SCOPED_TRACE(label);
        // The length must match the label exactly, or the derive would fail before the index rule
        // is tested.
        const size_t len = label == 0 ? 16 : label == 2 ? 14 : 20;
        Kdf a = master();
        Params pa;
        pa.u32("kdr", 1u << 8).octets("index", index);
        ASSERT_EQ(a.set(pa), 1);
        const Bytes divided = derive(a, label, len);
        Kdf b = master();
        Params pb;
        // Rate 2^8 shifts the index right by one byte. The six bytes 0123456789ab become
        // 000123456789; label 4 reads just 01234567, which becomes 00012345.
        pb.u32("kdr", 1).octets("index", from_hex(label == 4 ? "00012345" : "000123456789"));
        ASSERT_EQ(b.set(pb), 1);
        EXPECT_EQ(derive(b, label, len), divided);
        // And r enters the derivation: index 0 gives another key.
        Kdf z = master();
        EXPECT_NE(derive(z, label, len), divided);
    }
}

TEST_F(SrtpKdf, AShortIndexFailsOnlyWhenTheRateUsesIt) {
    Kdf kdf = master();
    Params p;
    p.octets("index", from_hex("01020304")).u32("kdr", 2);
    // A four-byte index is accepted at the set, since whether it is long enough depends on the
    // label, which arrives with the derive.
    ASSERT_EQ(kdf.set(p), 1);
    EXPECT_EQ(derive(kdf, 3, 16).size(), 16u);  // SRTCP: 4 bytes suffice
    EXPECT_TRUE(derive(kdf, 0, 16).empty());    // SRTP needs 6
    expect_error(PROV_R_INVALID_INDEX_LENGTH, "index");
    Params zero;
    // Only the rate changes; the four-byte index stays stored. The next derive therefore shows
    // that rate 0 skips the length check that has just failed for the same label.
    zero.u32("kdr", 0);
    ASSERT_EQ(kdf.set(zero), 1);
    Kdf plain = master();
    EXPECT_EQ(derive(kdf, 0, 16), derive(plain, 0, 16));  // rate 0: the index is ignored
}

TEST_F(SrtpKdf, RatesArePowersOfTwoUpTo2To24) {
    struct Case {
        uint32_t kdr;
        bool ok;
    };
    // Each refused value breaks one rule: 2^25 is a power of two but too large, while 3 and 6 are
    // small enough but not powers of two. Zero is accepted as well.
    for (const Case c :
         {Case{0, true}, Case{1, true}, Case{1u << 24, true}, Case{1u << 25, false}, Case{3, false}, Case{6, false}}) {
        SCOPED_TRACE(c.kdr);
        // No cipher, key or salt is set, so the rate is judged on its own.
        Kdf kdf("SRTPKDF");
        Params p;
        p.u32("kdr", c.kdr);
        EXPECT_EQ(kdf.set(p), c.ok ? 1 : 0);
        if (!c.ok) {
            expect_error(PROV_R_INVALID_KDR, "kdr");
        }
    }
}

TEST_F(SrtpKdf, SettingsAreCheckedWhenTheyArrive) {
    struct Case {
        const char *what;
        Params params;
        int reason;
    };
    std::vector<Case> cases;
    cases.push_back({"label 8", std::move(Params().u32("label", 8)), PROV_R_INVALID_LABEL});
    cases.push_back({"short salt", std::move(Params().octets("salt", Bytes(13, 1))), PROV_R_INVALID_SALT_LENGTH});
    cases.push_back({"not counter mode", std::move(Params().text("cipher", "AES-128-CBC")), PROV_R_INVALID_CIPHER});
    // The key is 16 bytes and AES-256 needs 32, so the same key that suits master() is refused
    // beside this cipher.
    cases.push_back({"key for another cipher",
                     std::move(Params().text("cipher", "AES-256-CTR").octets("key", from_hex(kMasterKey))),
                     PROV_R_INVALID_KEY_LENGTH});
    // Both labels are valid alone, which leaves the repetition as the only ground for refusal.
    cases.push_back({"repeated", std::move(Params().u32("label", 1).u32("label", 2)), PROV_R_REPEATED_PARAMETER});
    for (Case &c : cases) {
        Kdf kdf("SRTPKDF");
        EXPECT_EQ(kdf.set(c.params), 0) << c.what;
        expect_error(c.reason, c.what);
    }
}

TEST_F(SrtpKdf, DeriveNamesWhatIsMissing) {
    {
        Kdf kdf("SRTPKDF");
        // Cipher, key and salt are all missing, and the cipher is the one reported. The blocks
        // below must therefore supply it before a missing key or salt can be named.
        EXPECT_TRUE(derive(kdf, 0, 16).empty());
        expect_error(PROV_R_MISSING_CIPHER, "cipher");
    }
    {
        Kdf kdf("SRTPKDF");
        Params p;
        p.text("cipher", "AES-128-CTR").octets("salt", from_hex(kMasterSalt));
        EXPECT_TRUE(derive(kdf, 0, 16, std::move(p)).empty());
        expect_error(PROV_R_MISSING_KEY, "key");
    }
    {
        Kdf kdf("SRTPKDF");
        Params p;
        p.text("cipher", "AES-128-CTR").octets("key", from_hex(kMasterKey));
        EXPECT_TRUE(derive(kdf, 0, 16, std::move(p)).empty());
        expect_error(PROV_R_MISSING_SALT, "salt");
    }
}

// The size follows the cipher alone: it is 0 before one is set and needs no key or salt. It is not
// the length a derive accepts, which depends on the label.
TEST_F(SrtpKdf, SizeIsTheCiphersKeyLength) {
    Kdf none("SRTPKDF");
    EXPECT_EQ(none.size(), 0u);
    struct Case {
        const char *cipher;
        size_t keylen;
    };
    for (const Case c : {Case{"AES-128-CTR", 16}, Case{"AES-192-CTR", 24}, Case{"AES-256-CTR", 32}}) {
        Kdf kdf("SRTPKDF");
        Params p;
        p.text("cipher", c.cipher);
        ASSERT_EQ(kdf.set(p), 1) << c.cipher;
        EXPECT_EQ(kdf.size(), c.keylen) << c.cipher;
    }
}

TEST_F(SrtpKdf, ADuplicateAndAResetKeepTheirOwnState) {
    Kdf kdf = master();
    Kdf copy = kdf.dup();
    ASSERT_TRUE(copy.ok());
    const Bytes want = from_hex("c61e7a93744f39ee10734afe3ff7a087");
    // The reset comes before the copy is used, so a copy that merely shared the original's key or
    // cipher would fail the next derive.
    kdf.reset();
    EXPECT_EQ(derive(copy, 0, 16), want);
    EXPECT_TRUE(derive(kdf, 0, 16).empty());
    expect_error(PROV_R_MISSING_CIPHER, "after reset");
}

}  // namespace
