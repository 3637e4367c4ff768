// The Kerberos 5 key derivation: the n-fold examples of RFC 3961 A.1, its
// triple-DES derivations of A.3 (with the raw 168 bits of the 21-byte
// form), the AES keys of RFC 3962 appendix B made from their PBKDF2
// outputs, and the length and constant checks.
#include "test/providers/implementations/kdfs/kdf_support.h"

#include "providers/implementations/include/krb5kdf.h"
#include "test/support/opener.h"

#include <cstring>

namespace {

using kvrl_test::Bytes;
using kvrl_test::from_hex;
using kvrl_test::Kdf;
using kvrl_test::Params;
using kvrl_test::prov_reason;
using kvrl_test::to_hex;

// Serves the tests that go through a fetched KDF; the n-fold test calls krb5_nfold directly and
// needs no fixture.
class Krb5kdf : public kvrl_test::KdfTest {
  protected:
    // The parameters point into the builder's own deques. Returning the local by name elides or
    // moves it, which leaves those elements in place; a copy would still point into the source.
    static Params inputs(const char *cipher, const std::string &key, const Bytes &constant) {
        Params p;
        p.str("cipher", cipher).hex("key", key).oct("constant", constant);
        return p;
    }
};

// Leaves out the terminating NUL, which would change the folded result.
Bytes text(const char *s) { return Bytes(s, s + std::strlen(s)); }

// N-fold lays copies of the input end to end, each rotated 13 bits further right, and adds them in
// output-sized pieces. "kerberos" to 64 bits is one copy, so it comes back unchanged; to 128 bits
// it is followed by the rotated copy, 7b9b5b2b93132b93, with nothing to add.
TEST(Krb5Nfold, Rfc3961Examples) {
    struct Case {
        size_t bits;
        const char *in;
        const char *out;
    };
    // clang-format off
    const Case cases[] = {
        {64, "012345", "be072631276b1955"},
        {56, "password", "78a07b6caf85fa"},
        {64, "Rough Consensus, and Running Code", "bb6ed30870b7f0e0"},
        {168, "password", "59429585e66c284b061919421d2cd1ba90a53a4477"},
        {192, "MASSACHVSETTS INSTITVTE OF TECHNOLOGY", "db3b0d8f0b061e603282b308a50841229ad798fab9540c1b"},
        {168, "Q", "518a54a215a8452a518a54a215a8452a518a54a215"},
        {168, "ba", "fb25d531ae8974499f52fd92ea9857c4ba24cf297e"},
        {64, "kerberos", "6b65726265726f73"},
        {128, "kerberos", "6b65726265726f737b9b5b2b93132b93"},
        {168, "kerberos", "8372c236344e5f1550cd0747e15d62ca7a5a3bcea4"},
        {256, "kerberos", "6b65726265726f737b9b5b2b93132b935c9bdcdad95c9899c4cae4dee6d6cae4"},
    };
    // clang-format on
    for (const Case &k : cases) {
        const Bytes in = text(k.in);
        Bytes out(k.bits / 8);
        kvrl::kdf::krb5_nfold(in.data(), in.size(), out.data(), out.size());
        EXPECT_EQ(to_hex(out), k.out) << k.bits << "-fold " << k.in;
    }
}

TEST_F(Krb5kdf, Rfc3961TripleDesDerivations) {
    // dr is the raw 21 bytes and dk the 24-byte key made from them. Each 7 bytes become 8: the low
    // bits of the seven go into an eighth byte, and every low bit then sets odd parity. In the
    // first case 93 becomes 92, 50 becomes 51, and the low bits collected from 935079d14490a7 give
    // the eighth byte, 9b.
    struct Case {
        const char *key, *constant, *dr, *dk;
    };
    // clang-format off
    const Case cases[] = {
        {"dce06b1f64c857a11c3db57c51899b2cc1791008ce973b92", "0000000155",
         "935079d14490a75c3093c4a6e8c3b049c71e6ee705", "925179d04591a79b5d3192c4a7e9c289b049c71f6ee604cd"},
        {"5e13d31c70ef765746578531cb51c15bf11ca82c97cee9f2", "00000001aa",
         "9f58e5a047d894101c469845d67ae3c5249ed812f2", "9e58e5a146d9942a101c469845d67a20e3c4259ed913f207"},
        {"98e6fd8a04a4b6859b75a176540b9752bad3ecd610a252bc", "0000000155",
         "12fff90c773f956d13fc2ca0d0840349dbd39908eb", "13fef80d763e94ec6d13fd2ca1d085070249dad39808eabf"},
        {"622aec25a2fe2cad7094680b7c64940280084c1a7cec92b5", "00000001aa",
         "f8debf05b097e7dc0603686aca35d91fd9a5516a70", "f8dfbf04b097e6d9dc0702686bcb3489d91fd9a4516b703e"},
        {"d3f8298ccb166438dcb9b93ee5a7629286a491f838f802fb", "6b65726265726f73",
         "2270db565d2a3d64cfbfdc5305d4f778a6de42d9da", "2370da575d2a3da864cebfdc5204d56df779a7df43d9da43"},
    };
    // clang-format on
    for (const Case &k : cases) {
        // The length asked for picks the form, 24 bytes for the key with parity and 21 for the raw
        // bits, so the same inputs are derived once on each context.
        Kdf dk("KRB5KDF"), dr("KRB5KDF");
        Params p = inputs("DES-EDE3-CBC", k.key, from_hex(k.constant));
        Params q = inputs("DES-EDE3-CBC", k.key, from_hex(k.constant));
        EXPECT_EQ(to_hex(dk.derive(24, p)), k.dk) << k.key;
        EXPECT_EQ(to_hex(dr.derive(21, q)), k.dr) << k.key;
        EXPECT_EQ(24u, dk.size());
    }
}

// RFC 3962 appendix B, iteration count 1: DK(PBKDF2 output, "kerberos").
TEST_F(Krb5kdf, Rfc3962AesKeys) {
    struct Case {
        const char *cipher, *tkey, *key;
    };
    const Case cases[] = {
        {"AES-128-CBC", "cdedb5281bb2f801565a1122b2563515", "42263c6e89f4fc28b8df68ee09799f15"},
        {"AES-256-CBC", "cdedb5281bb2f801565a1122b25635150ad1f7a04bb9f3a333ecc0e2e1f70837",
         "fe697b52bc0d3ce14432ba036a92e65bbb52280990a2fa27883998d72af30161"},
    };
    for (const Case &k : cases) {
        Kdf kdf("KRB5KDF");
        // The constant is folded to AES's 16-byte block, giving the 128-bit "kerberos" value of
        // the n-fold test. One encryption of it fills an AES-128 key; AES-256 needs 32 bytes, so
        // the first output block is encrypted again for the second half.
        Params p = inputs(k.cipher, k.tkey, text("kerberos"));
        EXPECT_EQ(to_hex(kdf.derive(std::strlen(k.key) / 2, p)), k.key) << k.cipher;
    }
}

TEST_F(Krb5kdf, RefusedInputs) {
    struct Case {
        const char *what;
        const char *cipher;  // nullptr: none
        const char *key;     // nullptr: none
        size_t constant;     // bytes of constant; 99: none
        size_t len;
        int reason;
    };
    const Case cases[] = {
        {"no cipher", nullptr, "000102030405060708090a0b0c0d0e0f", 5, 16, PROV_R_MISSING_CIPHER},
        {"no key", "AES-128-CBC", nullptr, 5, 16, PROV_R_MISSING_KEY},
        {"no constant", "AES-128-CBC", "000102030405060708090a0b0c0d0e0f", 99, 16, PROV_R_MISSING_CONSTANT},
        {"output not the key length", "AES-128-CBC", "000102030405060708090a0b0c0d0e0f", 5, 32,
         PROV_R_WRONG_OUTPUT_BUFFER_SIZE},
        {"constant over the block", "AES-128-CBC", "000102030405060708090a0b0c0d0e0f", 17, 16,
         PROV_R_INVALID_CONSTANT_LENGTH},
        {"empty constant", "AES-128-CBC", "000102030405060708090a0b0c0d0e0f", 0, 16, PROV_R_INVALID_CONSTANT_LENGTH},
    };
    for (const Case &k : cases) {
        // prov_reason reads the oldest error, so one left from the previous case would hide this
        // one's.
        ERR_clear_all();
        Params p;
        if (k.cipher != nullptr) {
            p.str("cipher", k.cipher);
        }
        if (k.key != nullptr) {
            p.hex("key", k.key);
        }
        // A count of 0 still sends the parameter, with no bytes in it, and is refused for its
        // length; 99 sends none and is refused as missing.
        if (k.constant != 99) {
            p.oct("constant", Bytes(k.constant, 0x55));
        }
        // A new context for each case, so that an input left out here cannot be supplied by an
        // earlier one.
        Kdf kdf("KRB5KDF");
        int ok = 1;
        const Bytes out = kdf.derive_raw(k.len, &p, &ok);
        EXPECT_EQ(0, ok) << k.what;
        EXPECT_EQ(k.reason, prov_reason()) << k.what;
    }
    // A constant as long as the block is used unfolded: the key is the
    // encryption of the constant itself.
    Kdf kdf("KRB5KDF");
    const std::string key = "000102030405060708090a0b0c0d0e0f";
    const Bytes constant = from_hex("00112233445566778899aabbccddeeff");
    // ECB has no IV or chaining, so the one-block result can be checked against the published
    // AES-128 example.
    Params p = inputs("AES-128-ECB", key, constant);
    EXPECT_EQ(to_hex(kdf.derive(16, p)), "69c4e0d86a7b0430d8cdb78070b4c55a");  // FIPS 197 C.1
    // With no cipher set the size query answers 64, where the triple-DES context above answered
    // its key length, 24.
    Kdf fresh("KRB5KDF");
    EXPECT_EQ(64u, fresh.size());
}

}  // namespace
