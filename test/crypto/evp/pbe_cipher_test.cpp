// Password-based encryption through the PBE table: PKCS#8 keys encrypted by
// GnuTLS's certtool, Botan and Nettle (test/vectors/pbe/) decrypt to the
// plain key; keys we encrypt decrypt in certtool; and the rules of PBES1,
// PBES2, PBKDF2 and the PKCS#12 generator for the parameters they read.
#include "test/crypto/evp/pbe_support.h"
#include "test/support/released_blocks.h"

#include <kovrel/crypto.h>
#include <kovrel/pkcs12.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

using namespace kvrl_pbetest;

// Adds nothing to PbeTest; it gives the tests here a suite name of their own.
class PbeCipher : public PbeTest {};

struct Fixture {
    const char *file;
    bool stream;  // RC4: no padding to fail on
    // Picks which of the two decryption tests runs the row, and spares the slow rows a second
    // derivation with a wrong password.
    bool long_run;
};

// clang-format off
constexpr Fixture kFixtures[] = {
    {"pbes2-sha1-aes128.der",       false, false},
    {"pbes2-sha256-aes256.der",     false, false},
    {"pbes2-sha512-aes256.der",     false, false},
    {"pbes2-sha1-3des.der",         false, false},
    {"pbes2-scrypt-aes128.der",     false, false},
    {"pbes1-md5-des.der",           false, false},
    {"pbes1-sha1-des.der",          false, false},
    {"pbes1-sha1-rc2-64.der",       false, false},
    {"pkcs12-sha1-3des.der",        false, false},
    {"pkcs12-sha1-2des.der",        false, false},
    {"pkcs12-sha1-rc2-40.der",      false, false},
    {"pkcs12-sha1-rc2-128.der",     false, false},
    {"pkcs12-sha1-rc4-128.der",     true,  false},
    {"pkcs12-sha1-rc4-40.der",      true,  false},
    {"certtool-pbes2-aes256.der",   false, true},
    {"certtool-pbes2-3des.der",     false, true},
    {"certtool-pkcs12-3des.der",    false, true},
    {"certtool-pkcs12-rc2-40.der",  false, true},
    {"certtool-pkcs12-rc4-128.der", true,  true},
};
// clang-format on

void decrypt_fixtures(bool long_runs) {
    // All the fixtures hold the same key under different schemes, so one plain file serves every
    // row. An empty one would make the comparisons below meaningless, so the run stops here.
    const Bytes plain = read_fixture("plain.der");
    ASSERT_FALSE(plain.empty());
    for (const Fixture &f : kFixtures) {
        // Each row runs in exactly one of the two tests, the one whose flag equals its own.
        if (f.long_run != long_runs) {
            continue;
        }
        SCOPED_TRACE(f.file);
        const Encrypted e = split(read_fixture(f.file));
        const PbeRun r = run_pbe(e.algorithm, "pw", 2, e.data, 0);
        // The streamed part is evaluated only when the check fails, so a passing row does not take
        // the errors from the queue.
        EXPECT_EQ(r.init, 1) << take_errors().size();
        EXPECT_TRUE(r.done);
        EXPECT_EQ(r.out, plain);
        // The long rows stop after the right password, because the wrong one would cost the whole
        // iteration count again.
        if (long_runs) {
            continue;
        }
        // A wrong password: the padding fails at the final, or the stream
        // ciphers give other bytes.
        const PbeRun wrong = run_pbe(e.algorithm, "pW", -1, e.data, 0);
        // Set-up succeeds with the wrong password too: any password gives some key, and nothing in
        // the parameters tells whether it is the right one. Only the decrypted bytes can show it.
        EXPECT_EQ(wrong.init, 1);
        if (f.stream) {
            EXPECT_NE(wrong.out, plain);
        } else {
            // A wrong key can end in valid padding by chance, about once in 256. Password and file
            // are fixed, so a row gives the same answer on every run, but a new fixture may hit
            // such a case and need another wrong password.
            EXPECT_FALSE(wrong.done);
        }
        // The failed finals leave errors behind, which must not be counted against the next row.
        ERR_clear_all();
    }
}

TEST_F(PbeCipher, EncryptedKeysOfOtherToolsDecrypt) { decrypt_fixtures(false); }

TEST_F(PbeCipher, CerttoolKeysWithItsLongIterationCountsDecrypt) {
#if defined(__SANITIZE_ADDRESS__)
    // The skip returns from the test, so the call below is not reached in a build with the address
    // sanitizer.
    GTEST_SKIP() << "certtool's 600000 iterations run in the optimised builds";
#endif
    decrypt_fixtures(true);
}

// certtool decrypts what we encrypt: the DER of an EncryptedPrivateKeyInfo
// written by hand around our ciphertext.
bool certtool_reads(const Bytes &der) {
    // mkstemp writes the chosen name over the X characters, so this has to be a writable array,
    // and the command and the removal below read the real name from it.
    char path[] = "/tmp/kovrel-pbe-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        return false;
    }
    // A short write or a result of -1 both count as failure. The size is cast to the signed type
    // so that -1 compares as a negative number.
    const bool written = write(fd, der.data(), der.size()) == static_cast<ssize_t>(der.size());
    close(fd);
    // The password is the one the test encrypts with, and --inder tells certtool that the input is
    // DER and not PEM.
    const std::string cmd =
        std::string("certtool --key-info --inder --password pw --infile ") + path + " >/dev/null 2>&1";
    // certtool is not started on a file that was not fully written. An exit status of 0 is the
    // only answer taken as success.
    const bool ok = written && std::system(cmd.c_str()) == 0;
    // Reached whether or not certtool could read the file, so no run leaves its file behind.
    std::remove(path);
    return ok;
}

// The DER of an AlgorithmIdentifier that a builder made.
Bytes der_of(X509_ALGOR *alg) {
    // Takes ownership of alg and frees it. A null from a failed builder is reported and gives
    // empty DER; the early return is written out because an ASSERT can't be used in a function
    // that returns a value.
    EXPECT_NE(alg, nullptr);
    if (alg == nullptr) {
        return {};
    }
    // The first call has no output and only measures; the second fills a buffer of exactly that
    // size.
    Bytes der(static_cast<size_t>(i2d_X509_ALGOR(alg, nullptr)));
    // i2d moves the pointer it is given past what it wrote, so it gets a copy and der keeps its
    // start.
    unsigned char *p = der.data();
    EXPECT_EQ(i2d_X509_ALGOR(alg, &p), static_cast<int>(der.size()));
    X509_ALGOR_free(alg);
    return der;
}

TEST_F(PbeCipher, CerttoolDecryptsWhatWeEncrypt) {
    // A missing certtool fails the test instead of skipping it, so the check can't drop out
    // unnoticed.
    if (std::system("certtool --version >/dev/null 2>&1") != 0) {
        FAIL() << "certtool (gnutls-bin) is not installed";
    }
    const Bytes plain = read_fixture("plain.der");
    const Bytes salt = from_hex("0011223344556677");
    EVP_CIPHER *aes = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    EVP_CIPHER *tdes = EVP_CIPHER_fetch(nullptr, "DES-EDE3-CBC", nullptr);
    ASSERT_NE(aes, nullptr);
    ASSERT_NE(tdes, nullptr);
    struct Case {
        const char *what;
        Bytes algorithm;
    };
    // Each AlgorithmIdentifier is built once and kept as DER. Some rows pass a null salt, and
    // whatever salt the builder put in travels in those bytes, so encryption, our decryption and
    // certtool all read the same one.
    const Case kCases[] = {
        {"PBES2 AES-256-CBC, the builder's defaults", der_of(PKCS5_pbe2_set(aes, 1000, nullptr, 0))},
        {"PBES2 DES-EDE3-CBC HMAC-SHA1",
         der_of(PKCS5_pbe2_set_iv(tdes, 1000, salt.data(), 8, nullptr, NID_hmacWithSHA1))},
        {"PBES1 MD5 DES-CBC", der_of(PKCS5_pbe_set(NID_PBE_MD5_DES, 1000, salt.data(), 8))},
        {"PKCS#12 3DES", der_of(PKCS5_pbe_set(NID_PBE_SHA1_3DES, 1000, nullptr, 0))},
        {"PKCS#12 RC2-40", der_of(PKCS5_pbe_set(NID_PBE_SHA1_RC2_40, 1000, nullptr, 0))},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        const PbeRun enc = run_pbe(c.algorithm, "pw", 2, plain, 1);
        ASSERT_EQ(enc.init, 1);
        ASSERT_TRUE(enc.done);
        // Our own decryption comes first: if it passes and certtool fails, the fault lies in what
        // the two sides disagree on and not in a broken round trip.
        EXPECT_EQ(run_pbe(c.algorithm, "pw", 2, enc.out, 0).out, plain);
        // An EncryptedPrivateKeyInfo is a SEQUENCE of the AlgorithmIdentifier and an OCTET STRING
        // with the ciphertext. The algorithm is complete DER already and goes in unchanged.
        EXPECT_TRUE(certtool_reads(seq({c.algorithm, octets(enc.out)})));
    }
    EVP_CIPHER_free(tdes);
    EVP_CIPHER_free(aes);
}

// PBES2 with PBKDF2 over a given PRF sets the key PBKDF2 gives: RFC 7914's
// PBKDF2-HMAC-SHA256("passwd", "salt", 1) starts 55ac046e...; AES-128-CBC
// under that key encrypts as the cipher does directly.
TEST_F(PbeCipher, Pbes2DerivesTheKeyOfItsPrf) {
    // The first 16 bytes of the published output, as many as AES-128 takes for its key.
    const Bytes key = from_hex("55ac046e56e3089fec1691c22544b605");
    const Bytes iv(16, 0x24), block(16, 0x5a);
    const Bytes prf = seq({oid(NID_hmacWithSHA256), tlv(0x05, {})});
    // The optional fields follow the salt and the count in the order the DER needs: first the key
    // length, 16 to match AES-128, then the PRF.
    const Bytes alg = algorithm(
        NID_PBES2, pbes2_param(pbkdf2_param({'s', 'a', 'l', 't'}, 1, cat({integer(16), prf})), NID_AES_128_CBC, iv));
    const PbeRun r = run_pbe(alg, "passwd", -1, block, 1);
    ASSERT_EQ(r.init, 1);
    ASSERT_TRUE(r.done);

    kvrl::Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
    EVP_CIPHER *aes = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    ASSERT_EQ(EVP_CipherInit_ex(ctx.get(), aes, nullptr, key.data(), iv.data(), 1), 1);
    // The input fills one block exactly, so padding adds a whole second block: 16 bytes in, 32
    // out.
    Bytes want(32);
    int n = 0, m = 0;
    ASSERT_EQ(EVP_CipherUpdate(ctx.get(), want.data(), &n, block.data(), 16), 1);
    // The final writes behind the n bytes of the update, and the sum of the two counts is the
    // length of the result.
    ASSERT_EQ(EVP_CipherFinal_ex(ctx.get(), want.data() + n, &m), 1);
    want.resize(static_cast<size_t>(n + m));
    EXPECT_EQ(r.out, want);
    EVP_CIPHER_free(aes);
}

// Each row departs from usable parameters in one respect and names the reason expected as the
// newest error. For example, a keyLength of 24 is refused because AES-128 takes 16, and an IV of 8
// bytes because CBC with AES takes 16.
TEST_F(PbeCipher, Pbes2RefusesWhatItCannotUse) {
    const Bytes salt(8, 7), iv(16, 1);
    const Bytes null_param = tlv(0x05, {});
    struct Case {
        const char *what;
        Bytes algorithm;
        int reason;
    };
    // clang-format off
    const Case kCases[] = {
        {"keyLength other than the cipher's",
         algorithm(NID_PBES2, pbes2_param(pbkdf2_param(salt, 2, integer(24)), NID_AES_128_CBC, iv)),
         EVP_R_UNSUPPORTED_KEYLENGTH},
        {"a GOST PRF no provider offers",
         algorithm(NID_PBES2, pbes2_param(pbkdf2_param(salt, 2, seq({oid(NID_id_HMACGostR3411_94), null_param})),
                                          NID_AES_128_CBC, iv)),
         EVP_R_UNSUPPORTED_PRF},
        {"a PRF the table does not know",
         algorithm(NID_PBES2, pbes2_param(pbkdf2_param(salt, 2, seq({oid(NID_SHA256), null_param})),
                                          NID_AES_128_CBC, iv)),
         EVP_R_UNSUPPORTED_PRF},
        {"a salt that is no OCTET STRING",
         algorithm(NID_PBES2, pbes2_param(seq({seq({oid(NID_SHA1), null_param}), integer(2)}), NID_AES_128_CBC, iv)),
         EVP_R_UNSUPPORTED_SALT_TYPE},
        {"a key derivation that is no KDF",
         algorithm(NID_PBES2, seq({algorithm(NID_SHA256, null_param), algorithm(NID_AES_128_CBC, octets(iv))})),
         EVP_R_UNSUPPORTED_KEY_DERIVATION_FUNCTION},
        {"an IV of the wrong length",
         algorithm(NID_PBES2, pbes2_param(pbkdf2_param(salt, 2), NID_AES_128_CBC, Bytes(8, 1))),
         EVP_R_CIPHER_PARAMETER_ERROR},
        {"PBES2 parameters that are not a SEQUENCE", algorithm(NID_PBES2, octets(salt)), EVP_R_DECODE_ERROR},
        {"PBKDF2 parameters that are not a SEQUENCE",
         algorithm(NID_PBES2, seq({algorithm(NID_PBKDF2, octets(salt)), algorithm(NID_AES_128_CBC, octets(iv))})),
         EVP_R_DECODE_ERROR},
        {"PBES1 parameters that are not a SEQUENCE", algorithm(NID_PBE_MD5_DES, octets(salt)), EVP_R_DECODE_ERROR},
        {"PBES1 without parameters", algorithm(NID_PBE_SHA1_DES, null_param), EVP_R_DECODE_ERROR},
    };
    // clang-format on
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        // The salt stands in for the ciphertext. Its content does not matter, since set-up has to
        // fail before any data is read.
        EXPECT_EQ(run_pbe(c.algorithm, "pw", 2, salt, 0).init, 0);
        EXPECT_EQ(newest_error(), std::make_pair(ERR_LIB_EVP, c.reason));
    }
}

// PBES1 takes key and IV from one digest: an added row whose cipher needs
// more than MD5's 16 bytes of key is refused rather than left underived.
TEST_F(PbeCipher, Pbes1RefusesAKeyItsDigestCannotCover) {
    const int nid = OBJ_create("1.3.6.1.4.1.55555.3", "test-pbes1-aes256", "PBES1 with MD5 and AES-256");
    ASSERT_NE(nid, NID_UNDEF);
    // The row fixes both cipher and digest, so the parameters carry only salt and count. AES-256
    // needs 32 bytes of key and MD5 yields 16 in all, with nothing left for an IV.
    ASSERT_EQ(EVP_PBE_alg_add_type(EVP_PBE_TYPE_OUTER, nid, NID_AES_256_CBC, NID_MD5, PKCS5_PBE_keyivgen), 1);
    EXPECT_EQ(run_pbe(algorithm(nid, pbe_param(Bytes(8, 1), 1)), "pw", 2, Bytes(16, 0), 1).init, 0);
    EXPECT_EQ(newest_error(), std::make_pair(ERR_LIB_EVP, EVP_R_INVALID_KEY_LENGTH));
}

TEST_F(PbeCipher, AnUnknownCipherLeavesTheFetchErrorsBeneath) {
    const Bytes salt(8, 7), iv(16, 1);
    // The identifier is registered, so it can be encoded and looked up; what fails is the fetch of
    // a cipher under it.
    const int nid = OBJ_create("1.3.6.1.4.1.55555.2", "test-cipher", "a cipher no provider offers");
    ASSERT_NE(nid, NID_UNDEF);
    const Bytes alg = algorithm(NID_PBES2, pbes2_param(pbkdf2_param(salt, 2), nid, iv));
    EXPECT_EQ(run_pbe(alg, "pw", 2, salt, 0).init, 0);
    const std::vector<Err> errors = take_errors();
    // At least one error of the fetch and the generator's own, which has to be the newest.
    ASSERT_GE(errors.size(), 2u);
    EXPECT_EQ(errors.back(), (Err{ERR_LIB_EVP, EVP_R_UNSUPPORTED_CIPHER, ""}));  // the fetch's errors name it

    // A successful set-up leaves the errors raised before it as they were.
    const Bytes good = algorithm(NID_PBES2, pbes2_param(pbkdf2_param(salt, 2), NID_AES_128_CBC, iv));
    // A null algorithm raises one known error on purpose. It serves as a marker that the
    // successful set-up after it must neither remove nor bury.
    EXPECT_EQ(EVP_PBE_CipherInit(nullptr, "pw", 2, nullptr, nullptr, 0), 0);
    EXPECT_EQ(run_pbe(good, "pw", 2, Bytes(16, 0), 1).init, 1);
    const std::vector<Err> left = take_errors();
    // Exactly one error: the marker has survived and the set-up has added nothing to it.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0], (Err{ERR_LIB_EVP, EVP_R_UNKNOWN_PBE_ALGORITHM, "TYPE=NULL"}));
}

TEST_F(PbeCipher, Pbkdf2NeedsACipherWithAKeyItCanDerive) {
    Type param = type_of(pbkdf2_param(Bytes(8, 3), 2));
    kvrl::Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
    // The length of the key to derive comes from the cipher in the context, and this context has
    // none yet. Cipher and digest are passed as null because this generator works with what the
    // context and the parameters give.
    EXPECT_EQ(PKCS5_v2_PBKDF2_keyivgen(ctx.get(), "pw", 2, param.get(), nullptr, nullptr, 1), 0);
    EXPECT_EQ(newest_error(), std::make_pair(ERR_LIB_EVP, EVP_R_NO_CIPHER_SET));
    // RC4 takes keys of any length: one of 80 bytes is more than a key
    // buffer holds.
    EVP_CIPHER *rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
    ASSERT_NE(rc4, nullptr);
    // Key and IV are null, so only the cipher is chosen; the key length can then be changed before
    // a key is set.
    ASSERT_EQ(EVP_CipherInit_ex(ctx.get(), rc4, nullptr, nullptr, nullptr, 1), 1);
    // The context itself accepts 80, so the refusal below comes from the generator.
    ASSERT_EQ(EVP_CIPHER_CTX_set_key_length(ctx.get(), 80), 1);
    EXPECT_EQ(PKCS5_v2_PBKDF2_keyivgen(ctx.get(), "pw", 2, param.get(), nullptr, nullptr, 1), 0);
    EXPECT_EQ(newest_error(), std::make_pair(ERR_LIB_EVP, EVP_R_INVALID_KEY_LENGTH));
    // The same call passes with 64, which shows that the length alone was the obstacle and that a
    // key of 64 bytes still fits.
    ASSERT_EQ(EVP_CIPHER_CTX_set_key_length(ctx.get(), 64), 1);
    EXPECT_EQ(PKCS5_v2_PBKDF2_keyivgen(ctx.get(), "pw", 2, param.get(), nullptr, nullptr, 1), 1);
    EVP_CIPHER_free(rc4);
}

// The generators hand the parameters' iteration count to their KDF as it
// reads (ASN1_INTEGER_get: -1 beyond 32 bits) with no bound of their own:
// PBKDF1 and the PKCS#12 KDF take 0 as one round, PBKDF2 refuses it, and
// none of them reads a negative count.
TEST_F(PbeCipher, IterationCountsGoToTheKdfAsTheyRead) {
    const Bytes salt = from_hex("0102030405060708"), iv(16, 9);
    using Make = Bytes (*)(const Bytes &salt, const Bytes &iv, const Bytes &iter);
    // The three makers share one signature so that the table can hold them as plain function
    // pointers, which works because they capture nothing. PBES1 and PKCS#12 ignore the IV they are
    // given, since theirs is derived from the password.
    const Make pbes1 = [](const Bytes &s, const Bytes &, const Bytes &n) {
        return algorithm(NID_PBE_SHA1_DES, seq({octets(s), n}));
    };
    const Make pkcs12 = [](const Bytes &s, const Bytes &, const Bytes &n) {
        return algorithm(NID_PBE_SHA1_3DES, seq({octets(s), n}));
    };
    // The count comes in as finished DER and not as a number, so that a negative one can be passed
    // too.
    const Make pbkdf2 = [](const Bytes &s, const Bytes &v, const Bytes &n) {
        return algorithm(NID_PBES2, pbes2_param(seq({octets(s), n}), NID_AES_128_CBC, v));
    };
    // The bytes 02 01 ff are an INTEGER of one byte whose value in two's complement is -1. The
    // shift for 2^40 is done in 64 bits because it would overflow an int.
    const Bytes one = integer(1), zero = integer(0), minus_one = from_hex("0201ff"), huge = integer(uint64_t{1} << 40);
    struct Case {
        const char *what;
        Make make;
        // A reference to one of the locals above, which outlive the table.
        const Bytes &iter;
        std::pair<int, int> error;  // {0, 0}: set up as with a count of 1
    };
    // The -1 and 2^40 rows of a scheme share one error, because both counts read as -1. The
    // PKCS#12 generator puts its own error on top of whatever its KDF raised.
    const std::pair<int, int> kOne{0, 0}, kZero{ERR_LIB_PROV, PROV_R_INVALID_ITERATION_COUNT},
        kNegative{ERR_LIB_CRYPTO, CRYPTO_R_PARAM_UNSIGNED_INTEGER_NEGATIVE_VALUE_UNSUPPORTED},
        kKeyGen{ERR_LIB_PKCS12, PKCS12_R_KEY_GEN_ERROR};
    const Case kCases[] = {
        {"PBES1 0", pbes1, zero, kOne},
        {"PBES1 -1", pbes1, minus_one, kNegative},
        {"PBES1 2^40", pbes1, huge, kNegative},
        {"PKCS#12 0", pkcs12, zero, kOne},
        {"PKCS#12 -1", pkcs12, minus_one, kKeyGen},
        {"PKCS#12 2^40", pkcs12, huge, kKeyGen},
        {"PBKDF2 0", pbkdf2, zero, kZero},
        {"PBKDF2 -1", pbkdf2, minus_one, kNegative},
        {"PBKDF2 2^40", pbkdf2, huge, kNegative},
    };
    const Bytes block(16, 0x33);
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        // The same scheme with a count of 1, salt and IV unchanged. Equal ciphertext then means
        // that the count under test led to the same key and IV.
        const PbeRun base = run_pbe(c.make(salt, iv, one), "pw", 2, block, 1);
        ASSERT_EQ(base.init, 1);
        const PbeRun r = run_pbe(c.make(salt, iv, c.iter), "pw", 2, block, 1);
        if (c.error == kOne) {
            EXPECT_EQ(r.init, 1);
            EXPECT_EQ(r.out, base.out);
        } else {
            EXPECT_EQ(r.init, 0);
        }
        // Checked for the successful rows too, where {0, 0} means an empty queue. Such a row can
        // follow a refused one, so no error may carry over between rows.
        EXPECT_EQ(newest_error(), c.error);
    }
}

TEST_F(PbeCipher, Pkcs12GeneratorReportsInItsOwnLibrary) {
    // An OCTET STRING where the generator expects a SEQUENCE of salt and count.
    Type bad = type_of(octets(Bytes(8, 1)));
    kvrl::Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
    EVP_CIPHER *tdes = EVP_CIPHER_fetch(nullptr, "DES-EDE3-CBC", nullptr);
    EVP_MD *sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    ASSERT_NE(tdes, nullptr);
    ASSERT_NE(sha1, nullptr);
    // The other PBE generators report a decode error under the EVP library; this one uses its own
    // library's number and reason, so a caller has to compare both.
    EXPECT_EQ(PKCS12_PBE_keyivgen(ctx.get(), "pw", 2, bad.get(), tdes, sha1, 0), 0);
    EXPECT_EQ(newest_error(), std::make_pair(ERR_LIB_PKCS12, PKCS12_R_DECODE_ERROR));
    // No cipher: nothing to set up.
    Type good = type_of(pbe_param(Bytes(8, 1), 1));
    EXPECT_EQ(PKCS12_PBE_keyivgen(ctx.get(), "pw", 2, good.get(), nullptr, sha1, 0), 0);
    // A digest the KDF cannot use: the key derivation fails.
    EVP_MD *shake = EVP_MD_fetch(nullptr, "SHAKE128", nullptr);
    // The fetch itself succeeds, so the failure below comes from the derivation. SHAKE128 is an
    // extendable-output function and has no fixed digest size of the usual kind.
    ASSERT_NE(shake, nullptr);
    EXPECT_EQ(PKCS12_PBE_keyivgen(ctx.get(), "pw", 2, good.get(), tdes, shake, 0), 0);
    EXPECT_EQ(newest_error(), std::make_pair(ERR_LIB_PKCS12, PKCS12_R_KEY_GEN_ERROR));
    EVP_MD_free(shake);
    EVP_MD_free(sha1);
    EVP_CIPHER_free(tdes);
}

// The key material the generators derive never reaches a released block
// unwiped: an opener of its own whose allocator records what each release
// finds in its block.
using kvrl_test::g_released;
// The string is built from a range and not from a C string, so zero bytes count as data. That
// matters for the PKCS#12 password below, whose first byte is zero.
bool released_holds(const Bytes &secret) {
    return kvrl_test::released_holds(std::string(secret.begin(), secret.end()));
}

TEST(PbeWipe, GeneratorsWipeTheKeysTheyDerive) {
    kvrl_test::Opener o(false);
    o.run([] {
        // The hooks go in before the first library call made here, so the blocks the later calls
        // allocate and release pass through the recorder.
        ASSERT_EQ(1, CRYPTO_mem_set_hooks(kvrl_test::recording_alloc, kvrl_test::recording_resize,
                                          kvrl_test::recording_release));
        KVRL_PROVIDER *def = KVRL_PROVIDER_activate_by_name(nullptr, "default");
        KVRL_PROVIDER *legacy = KVRL_PROVIDER_activate_by_name(nullptr, "legacy");
        ASSERT_NE(def, nullptr);
        ASSERT_NE(legacy, nullptr);
        const Bytes salt = from_hex("0011223344556677"), iv(16, 2);
        EVP_MD *sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
        EVP_MD *sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        EVP_KDF *pbkdf1 = EVP_KDF_fetch(nullptr, "PBKDF1", nullptr);
        ASSERT_NE(pbkdf1, nullptr);

        // What each generator derives, found with the derivations themselves.
        Bytes v1(20), p12key(24), p12iv(8), v2(32);
        {
            EVP_KDF_CTX *k = EVP_KDF_CTX_new(pbkdf1);
            // Salt, password and this count of 5 must match the parameters in the table below. If
            // they differed, the secrets searched for would not be those the generators derive,
            // and the test would pass without checking anything.
            uint64_t iter = 5;
            const KVRL_PARAM params[] = {
                KVRL_PARAM_make_octet_string("pass", const_cast<char *>("pw"), 2),
                KVRL_PARAM_make_octet_string("salt", const_cast<uint8_t *>(salt.data()), salt.size()),
                KVRL_PARAM_make_uint64("iter", &iter),
                KVRL_PARAM_make_utf8_string("digest", const_cast<char *>("SHA1"), 0),
                KVRL_PARAM_make_end(),
            };
            // All 20 bytes of the SHA-1 output are taken. PBES1 uses the first 8 as the DES key
            // and the next 8 as the IV, and the last 4 go unused.
            ASSERT_EQ(EVP_KDF_derive(k, v1.data(), 20, params), 1);
            EVP_KDF_CTX_free(k);
        }
        // PKCS12_key_gen_asc takes its salt through a pointer to non-const, so it gets a copy.
        Bytes s = salt;
        // Key and IV come from two separate derivations that differ in the ID and the length: 24
        // bytes for the 3DES key, then 8 for its IV.
        ASSERT_EQ(PKCS12_key_gen_asc("pw", 2, s.data(), 8, PKCS12_KEY_ID, 5, 24, p12key.data(), sha1), 1);
        ASSERT_EQ(PKCS12_key_gen_asc("pw", 2, s.data(), 8, PKCS12_IV_ID, 5, 8, p12iv.data(), sha1), 1);
        ASSERT_EQ(PKCS5_PBKDF2_HMAC("pw", 2, salt.data(), 8, 5, sha256, 32, v2.data()), 1);

        const Bytes prf = seq({oid(NID_hmacWithSHA256), tlv(0x05, {})});
        struct Case {
            const char *what;
            Bytes algorithm;
            // The byte strings that must not turn up in a released block. For PKCS#12 this
            // includes the password in the form its KDF reads, two bytes a character with a
            // two-byte zero at the end: "pw" becomes 00 70 00 77 00 00. PBES2 lists only its key,
            // because its IV stands openly in the parameters.
            std::vector<Bytes> secrets;
        };
        const Case kCases[] = {
            {"PBES1",
             algorithm(NID_PBE_SHA1_DES, pbe_param(salt, 5)),
             {Bytes(v1.begin(), v1.begin() + 8), Bytes(v1.begin() + 8, v1.begin() + 16)}},
            {"PKCS#12", algorithm(NID_PBE_SHA1_3DES, pbe_param(salt, 5)), {p12key, p12iv, from_hex("007000770000")}},
            {"PBES2", algorithm(NID_PBES2, pbes2_param(pbkdf2_param(salt, 5, prf), NID_AES_256_CBC, iv)), {v2}},
        };
        for (const Case &c : kCases) {
            SCOPED_TRACE(c.what);
            // Blocks released by the derivations above and by earlier rows are dropped, so that
            // what is found belongs to this row's set-up.
            g_released.clear();
            // d2i moves the pointer it is given, so it works on a copy of the start.
            const unsigned char *p = c.algorithm.data();
            X509_ALGOR *alg = d2i_X509_ALGOR(nullptr, &p, static_cast<long>(c.algorithm.size()));
            ASSERT_NE(alg, nullptr);
            EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
            ASSERT_EQ(EVP_PBE_CipherInit(alg->algorithm, "pw", 2, alg->parameter, ctx, 1), 1);
            // An empty record would let the search below pass for want of anything to search, so
            // at least one release must have been seen.
            EXPECT_FALSE(g_released.empty());
            for (const Bytes &secret : c.secrets) {
                EXPECT_FALSE(released_holds(secret)) << kvrl_test::to_hex(secret);
            }
            // The context is freed only after the search, so the record covers what the set-up
            // released and not the context's own clean-up.
            EVP_CIPHER_CTX_free(ctx);
            X509_ALGOR_free(alg);
        }
        EVP_KDF_free(pbkdf1);
        EVP_MD_free(sha256);
        EVP_MD_free(sha1);
        KVRL_PROVIDER_release(legacy);
        KVRL_PROVIDER_release(def);
    });
}

}  // namespace
