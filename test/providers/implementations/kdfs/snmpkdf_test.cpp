// SNMPKDF: the localised keys of RFC 3414, appendix A.3, the password
// bounds, the exact output length and the parameter handling.
#include "test/providers/implementations/kdfs/password_kdf_support.h"

namespace {

using kvrl_pwtest::Bytes;
using kvrl_pwtest::expect_error;
using kvrl_pwtest::Kdf;
using kvrl_pwtest::Params;
using kvrl_test::from_hex;

// Checks SNMPKDF, which turns a password and an engine id into a key of exactly one digest. Known
// answers come first, then the limits on the password, the output length and incomplete or
// repeated parameters. Password length is judged by set, while missing inputs and a wrong output
// length are judged by derive. The size query doubles as a probe for whether a digest was stored:
// it gives the digest's length, or 0 with an error on the queue.
class SnmpKdf : public kvrl_pwtest::KdfTest {};

// The password is plain text, while the engine id and the key are hex. The key's length also
// serves as the digest's length.
struct Case {
    const char *digest;
    const char *pass;
    const char *eid;
    const char *key;
};

// clang-format off
constexpr Case kCases[] = {
    // RFC 3414, A.3.1 and A.3.2: "maplesyrup", engine 00...02.
    {"MD5",    "maplesyrup", "000000000000000000000002", "526f5eed9fcce26f8964c2930787d82b"},
    {"SHA1",   "maplesyrup", "000000000000000000000002", "6695febc9288e36282235fc7151f128497b38f3f"},
    // A 10-byte password ends in the first 6 bytes of a copy; the answer
    // comes from GNU coreutils' sha256sum over the stretched password.
    {"SHA256", "0123456789", "8000000001020304",
     "fbb0a0e9d3cc034035b8cffe7bab0b8c8ca5807f9a9479e3beec1b828ad6b058"},
};
// clang-format on

TEST_F(SnmpKdf, LocalisedKeysMatchTheirKnownAnswers) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.digest);
        Kdf kdf("SNMPKDF");
        ASSERT_TRUE(kdf.ok());
        const Bytes want = from_hex(c.key);
        Params p;
        p.text("digest", c.digest).octets("pass", std::string(c.pass)).octets("eid", from_hex(c.eid));
        // A digest that no loaded provider offers skips its row instead of failing it.
        if (!kvrl_pwtest::have_digest(c.digest)) {
            continue;
        }
        EXPECT_EQ(kdf.derive(want.size(), std::move(p)), want);
        // The size is known because parameters passed to derive stay in the context: 16 for the
        // MD5 row, 20 for SHA1, 32 for SHA256.
        EXPECT_EQ(kdf.size(), want.size());
        // A duplicate derives the same.
        Kdf copy = kdf.dup();
        ASSERT_TRUE(copy.ok());
        // The copy gets no parameters of its own, so digest, password and engine id must all have
        // come with the duplicate.
        EXPECT_EQ(copy.derive(want.size()), want);
    }
}

TEST_F(SnmpKdf, PasswordsOfEightBytesToOneMegabyteAreAccepted) {
    struct Len {
        size_t n;
        bool ok;
    };
    // The upper bound, 1048576, is the length to which a password is stretched by repetition, so a
    // password of that size is used exactly once. Both bounds are tested from either side.
    for (const Len l : {Len{7, false}, Len{8, true}, Len{1048576, true}, Len{1048577, false}}) {
        SCOPED_TRACE(l.n);
        Kdf kdf("SNMPKDF");
        Params p;
        p.text("digest", "SHA1").octets("pass", Bytes(l.n, 'p'));
        EXPECT_EQ(kdf.set(p), l.ok ? 1 : 0);
        if (!l.ok) {
            expect_error(PROV_R_INVALID_INPUT_LENGTH, "length");
        }
    }
}

TEST_F(SnmpKdf, ARefusedPasswordAppliesNothingElse) {
    Kdf kdf("SNMPKDF");
    Params p;
    // The bad password comes last on purpose: if entries were stored as they were met, the digest
    // before it would already be in the context.
    p.text("digest", "SHA1").octets("eid", from_hex("01")).octets("pass", std::string("short"));
    EXPECT_EQ(kdf.set(p), 0);
    expect_error(PROV_R_INVALID_INPUT_LENGTH, "short");
    // The digest of that array was not applied.
    EXPECT_EQ(kdf.size(), 0u);
    // The failed size query left an error of its own, which shows why it answered 0.
    expect_error(PROV_R_MISSING_MESSAGE_DIGEST, "size");
}

TEST_F(SnmpKdf, TheOutputIsExactlyOneDigest) {
    Kdf kdf("SNMPKDF");
    Params p;
    p.text("digest", "SHA1").octets("pass", std::string("maplesyrup")).octets("eid", from_hex("02"));
    ASSERT_EQ(kdf.set(p), 1);
    // The 19 matters as much as the longer lengths: a shorter request is refused and not answered
    // with a truncated key. The refusals leave the settings alone, so the same context still
    // derives 20 bytes afterwards.
    for (size_t len : {19, 21, 32}) {
        int r = -1;
        EXPECT_TRUE(kdf.derive(len, nullptr, &r).empty()) << len;
        EXPECT_EQ(r, 0);
        expect_error(PROV_R_WRONG_OUTPUT_BUFFER_SIZE, "length");
    }
    EXPECT_EQ(kdf.derive(20).size(), 20u);
}

TEST_F(SnmpKdf, MissingInputsAreNamed) {
    struct Missing {
        bool digest, eid, pass;
        int reason;
    };
    // Each row withholds one input and supplies the other two, and 20 bytes is the right length
    // for SHA-1, so the error can only name the missing one.
    for (const Missing m :
         {Missing{false, true, true, PROV_R_MISSING_MESSAGE_DIGEST}, Missing{true, false, true, PROV_R_MISSING_EID},
          Missing{true, true, false, PROV_R_MISSING_PASS}}) {
        Kdf kdf("SNMPKDF");
        Params p;
        if (m.digest) {
            p.text("digest", "SHA1");
        }
        if (m.eid) {
            p.octets("eid", from_hex("00"));
        }
        if (m.pass) {
            p.octets("pass", std::string("maplesyrup"));
        }
        EXPECT_TRUE(kdf.derive(20, std::move(p)).empty());
        expect_error(m.reason, "missing");
    }
}

TEST_F(SnmpKdf, ARepeatedKeyFailsTheArray) {
    Kdf kdf("SNMPKDF");
    Params p;
    p.text("digest", "SHA1").text("digest", "SHA256");
    EXPECT_EQ(kdf.set(p), 0);
    expect_error(PROV_R_REPEATED_PARAMETER, "repeat");
    // Neither of the two digests was kept, not even the first. The query's own error is then
    // cleared.
    EXPECT_EQ(kdf.size(), 0u);
    ERR_clear_all();
}

}  // namespace
