// Password-based encryption of buffers and PKCS#8 keys: Wycheproof's PBES2
// vectors both ways through the PBE table, the encrypted keys of GnuTLS's
// certtool and Botan decrypted, keys encrypted here read back by both
// tools, wrong passwords and hostile containers refused, and no plaintext
// left in a released block.
#include "test/support/builtin_providers.h"
#include "test/support/certtool.h"
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/raised.h"
#include "test/support/released_blocks.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pkcs12.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using kvrl_test::Json;
using kvrl_test::to_hex;

template <class T, void (*Free)(T *)>
struct Deleter {
    void operator()(T *p) const { Free(p); }
};
using P8 = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using Sig = std::unique_ptr<X509_SIG, Deleter<X509_SIG, X509_SIG_free>>;
using Algor = std::unique_ptr<X509_ALGOR, Deleter<X509_ALGOR, X509_ALGOR_free>>;

Bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
Bytes fixture(const std::string &name) { return read_file(kvrl_test::vector_path("pkcs8_pbe/" + name)); }

template <class T>
Bytes der_of(const T *v, int (*i2d)(const T *, unsigned char **)) {
    unsigned char *out = nullptr;
    const int n = i2d(v, &out);
    if (n <= 0) {
        return {};
    }
    Bytes b(out, out + n);
    KOVREL_clear_free(out, static_cast<size_t>(n));
    return b;
}

P8 read_p8(const Bytes &der) {
    const unsigned char *p = der.data();
    return P8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
}
Sig read_sig(const Bytes &der) {
    const unsigned char *p = der.data();
    return Sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size())));
}

// The private key bytes of a PrivateKeyInfo (for an EC key its SEC 1
// ECPrivateKey).
Bytes key_bytes(const PKCS8_PRIV_KEY_INFO *p8) {
    const unsigned char *k = nullptr;
    int len = 0;
    PKCS8_pkey_get0(nullptr, &k, &len, nullptr, p8);
    return Bytes(k, k + len);
}

constexpr const char *kPass = "kovrel";

// The newest error (the one raised last, above the cipher's own).
kvrl_test::Raised newest_error() {
    const char *data = nullptr;
    int flags = 0;
    const uint32_t code = ERR_peek_newest_full(nullptr, nullptr, nullptr, &data, &flags);
    return {ERR_CODE_LIB(code), ERR_CODE_REASON(code) & 0xFFF, data != nullptr && (flags & ERR_DATA_TEXT) ? data : ""};
}

class Pkcs8Encrypt : public kvrl_test::OpenerTest {
  protected:
    void TearDown() override { ERR_clear_all(); }
};

// The PBES2 identifier built from a vector's salt, count, IV and PRF
// encrypts the message to the ciphertext and decrypts it back.  Every file
// (each PRF with each key size) runs, with a spread of its vectors (every
// seventh; every 42nd in the sanitizer builds): the vectors differ in
// password forms and message lengths, each costs two derivations of 4096
// iterations, and the derivation itself is the PBKDF2 tests' subject.
#if defined(__SANITIZE_ADDRESS__)
constexpr long long kStride = 42;
#else
constexpr long long kStride = 7;
#endif

TEST_F(Pkcs8Encrypt, WycheproofPbes2BothWays) {
    const struct {
        const char *prf;
        int nid;
    } prfs[] = {{"sha1", NID_hmacWithSHA1},
                {"sha224", NID_hmacWithSHA224},
                {"sha256", NID_hmacWithSHA256},
                {"sha384", NID_hmacWithSHA384},
                {"sha512", NID_hmacWithSHA512}};
    const struct {
        int bits;
        const EVP_CIPHER *(*cipher)();
    } aes[] = {{128, EVP_aes_128_cbc}, {192, EVP_aes_192_cbc}, {256, EVP_aes_256_cbc}};
    for (const auto &prf : prfs) {
        for (const auto &a : aes) {
            const std::string file =
                std::string("pbes2_hmac") + prf.prf + "_aes_" + std::to_string(a.bits) + "_test.json";
            const Json doc = Json::parse_file(kvrl_test::vector_path("wycheproof/" + file));
            int checked = 0;
            for (const Json &group : doc["testGroups"].array()) {
                for (const Json &t : group["tests"].array()) {
                    if (t["tcId"].integer() % kStride != 1) {
                        continue;
                    }
                    const std::string label = file + " " + std::to_string(t["tcId"].integer());
                    const Bytes pass = t.hex("password"), salt = t.hex("salt"), iv = t.hex("iv");
                    const Bytes msg = t.hex("msg"), ct = t.hex("ct");
                    Algor alg(PKCS5_pbe2_set_iv_ex(a.cipher(), static_cast<int>(t["iterationCount"].integer()),
                                                   salt.data(), static_cast<int>(salt.size()), iv.data(), prf.nid,
                                                   nullptr));
                    ASSERT_NE(alg, nullptr) << label;
                    const auto *pw = reinterpret_cast<const char *>(pass.data());
                    const int pwlen = static_cast<int>(pass.size());
                    unsigned char *out = nullptr;
                    int outlen = 0;
                    ASSERT_NE(nullptr,
                              PKCS12_pbe_crypt_ex(alg.get(), pw, pwlen, msg.data(), static_cast<int>(msg.size()), &out,
                                                  &outlen, 1, nullptr, nullptr))
                        << label;
                    EXPECT_EQ(to_hex(ct), to_hex(out, static_cast<size_t>(outlen))) << label;
                    KOVREL_free(out);
                    ASSERT_NE(nullptr, PKCS12_pbe_crypt(alg.get(), pw, pwlen, ct.data(), static_cast<int>(ct.size()),
                                                        &out, &outlen, 0))
                        << label;
                    EXPECT_EQ(to_hex(msg), to_hex(out, static_cast<size_t>(outlen))) << label;
                    KOVREL_free(out);
                    ++checked;
                }
            }
            EXPECT_EQ((doc["numberOfTests"].integer() + kStride - 1) / kStride, checked) << file;
        }
    }
}

// The tools' encrypted keys decrypt to the PrivateKeyInfo they hold (RC2
// comes from the legacy provider); certtool's keys (600000 iterations) run
// in the builds without sanitizers.  Botan's scrypt key of N 32768, r 8
// needs more than scrypt's default memory limit of 32 MiB: refused.
TEST_F(Pkcs8Encrypt, ToolKeysDecrypt) {
    const kvrl_test::BuiltinProviders providers;
    ASSERT_TRUE(providers.ok());
    [[maybe_unused]] const Bytes certtool_plain = fixture("plain_key.der");
    const Bytes botan_plain = fixture("botan_plain_key.der");
    const struct {
        const char *file;
        const Bytes *plain;
    } cases[] = {
        {"botan_pbkdf2_sha512_aes256.der", &botan_plain},
        {"botan_scrypt_aes128.der", &botan_plain},
#if !defined(__SANITIZE_ADDRESS__)
        {"certtool_aes-128.der", &certtool_plain},
        {"certtool_aes-256.der", &certtool_plain},
        {"certtool_3des.der", &certtool_plain},
        {"certtool_3des-pkcs12.der", &certtool_plain},
        {"certtool_rc2-40.der", &certtool_plain},
#endif
    };
    for (const auto &c : cases) {
        Sig sig = read_sig(fixture(c.file));
        ASSERT_NE(sig, nullptr) << c.file;
        P8 p8(PKCS8_decrypt(sig.get(), kPass, 6));
        ASSERT_NE(p8, nullptr) << c.file;
        EXPECT_EQ(to_hex(*c.plain), to_hex(der_of(p8.get(), i2d_PKCS8_PRIV_KEY_INFO))) << c.file;
    }
    Sig big = read_sig(fixture("botan_scrypt_aes256.der"));
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(nullptr, PKCS8_decrypt(big.get(), kPass, 6));
    ERR_clear_all();
    // A wrong password does not give a key: a failed final block.
    Sig sig = read_sig(fixture("botan_pbkdf2_sha512_aes256.der"));
    EXPECT_EQ(nullptr, PKCS8_decrypt(sig.get(), "kovrem", 6));
    EXPECT_EQ("maybe wrong password", newest_error().data);
    ERR_clear_all();
    EXPECT_EQ(nullptr, PKCS8_decrypt_ex(sig.get(), "", 0, nullptr, nullptr));
    const kvrl_test::Raised r = newest_error();
    EXPECT_EQ(ERR_LIB_PKCS12, r.lib);
    EXPECT_EQ(PKCS12_R_PKCS12_CIPHERFINAL_ERROR, r.reason);
    EXPECT_EQ("empty password", r.data);
}

// What Botan writes in plain DER after reading an encrypted key with the
// password; none when botan is not installed.
std::optional<Bytes> botan_decrypts(const Bytes &der) {
    if (std::system("botan --version >/dev/null 2>&1") != 0) {
        return std::nullopt;
    }
    char in[] = "/tmp/kovrel-botan-in-XXXXXX", out[] = "/tmp/kovrel-botan-out-XXXXXX";
    const int fi = mkstemp(in), fo = mkstemp(out);
    if (fi < 0 || fo < 0) {
        return Bytes();
    }
    const bool written = write(fi, der.data(), der.size()) == static_cast<ssize_t>(der.size());
    close(fi);
    close(fo);
    const std::string cmd =
        std::string("botan pkcs8 --pass-in=") + kPass + " --der-out --output=" + out + " " + in + " >/dev/null 2>&1";
    Bytes back;
    if (written && std::system(cmd.c_str()) == 0) {
        back = read_file(out);
    }
    std::remove(in);
    std::remove(out);
    return back;
}

// Keys encrypted here under each choice of algorithm decrypt here and in
// both tools to the key encrypted.
TEST_F(Pkcs8Encrypt, EncryptedKeysReadBackHereAndInTheTools) {
    const Bytes plain = fixture("plain_key.der");
    P8 p8 = read_p8(plain);
    ASSERT_NE(p8, nullptr);
    const struct {
        const char *what;
        int nid;
        const EVP_CIPHER *(*cipher)();
        int iter;
        bool botan;  // Botan reads PBES2 only
    } cases[] = {
        {"PBES2 AES-256 default PRF", -1, EVP_aes_256_cbc, 0, true},
        {"PBES2 AES-128 hmacWithSHA512", NID_hmacWithSHA512, EVP_aes_128_cbc, 1000, true},
        {"PBES2 3DES hmacWithSHA1", NID_hmacWithSHA1, EVP_des_ede3_cbc, 1000, true},
        {"PKCS#12 3DES", NID_PBE_SHA1_3DES, nullptr, 1000, false},
    };
    for (const auto &c : cases) {
        Sig sig(PKCS8_encrypt_ex(c.nid, c.cipher != nullptr ? c.cipher() : nullptr, kPass, 6, nullptr, 0, c.iter,
                                 p8.get(), nullptr, nullptr));
        ASSERT_NE(sig, nullptr) << c.what;
        const X509_ALGOR *alg = nullptr;
        X509_SIG_get0(sig.get(), &alg, nullptr);
        EXPECT_EQ(c.nid == NID_PBE_SHA1_3DES ? c.nid : NID_PBES2, OBJ_obj2nid(alg->algorithm)) << c.what;
        P8 back(PKCS8_decrypt(sig.get(), kPass, 6));
        ASSERT_NE(back, nullptr) << c.what;
        EXPECT_EQ(to_hex(plain), to_hex(der_of(back.get(), i2d_PKCS8_PRIV_KEY_INFO))) << c.what;

        const Bytes enc = der_of(sig.get(), i2d_X509_SIG);
        const std::optional<Bytes> by_certtool = kvrl_test::certtool_rewrites(enc, "-k --password kovrel");
        if (by_certtool) {
            // certtool writes an EC key as its SEC 1 structure, the key
            // bytes of the PrivateKeyInfo.
            EXPECT_EQ(to_hex(key_bytes(p8.get())), to_hex(*by_certtool)) << c.what;
        }
        if (c.botan) {
            const std::optional<Bytes> by_botan = botan_decrypts(enc);
            if (by_botan) {
                EXPECT_EQ(to_hex(fixture("botan_plain_key.der")), to_hex(*by_botan)) << c.what;
            }
        }
    }
    // PBES2 without a cipher.
    EXPECT_EQ(nullptr, PKCS8_encrypt(-1, nullptr, kPass, 6, nullptr, 0, 0, p8.get()));
    EXPECT_EQ(kvrl_test::common(ERR_R_PASSED_NULL_PARAMETER), kvrl_test::oldest_error().reason);
    ERR_clear_all();
    EXPECT_EQ(nullptr, PKCS8_encrypt(NID_hmacWithSHA256, nullptr, kPass, 6, nullptr, 0, 0, p8.get()));
    EXPECT_EQ(kvrl_test::common(ERR_R_PASSED_NULL_PARAMETER), kvrl_test::oldest_error().reason);
    ERR_clear_all();
    // An identifier that names no password-based algorithm.
    EXPECT_EQ(nullptr, PKCS8_encrypt(NID_SHA256, nullptr, kPass, 6, nullptr, 0, 0, p8.get()));
    EXPECT_NE(0u, ERR_peek_oldest_code());
}

// Containers whose decryption or content is wrong give no key and no
// crash: a ciphertext that is no whole block, one whose plaintext is no
// PrivateKeyInfo, an unknown algorithm, a missing ciphertext.
TEST_F(Pkcs8Encrypt, HostileContainersAreRefused) {
    const Bytes plain = fixture("plain_key.der");
    P8 p8 = read_p8(plain);
    ASSERT_NE(p8, nullptr);
    Sig sig(PKCS8_encrypt(-1, EVP_aes_128_cbc(), kPass, 6, nullptr, 0, 1, p8.get()));
    ASSERT_NE(sig, nullptr);
    X509_ALGOR *alg = nullptr;
    ASN1_OCTET_STRING *oct = nullptr;
    X509_SIG_getm(sig.get(), &alg, &oct);
    const Bytes ct(oct->data, oct->data + oct->length);

    ASN1_STRING_set1_data(oct, ct.data(), static_cast<int>(ct.size()) - 1);
    EXPECT_EQ(nullptr, PKCS8_decrypt(sig.get(), kPass, 6));
    ERR_clear_all();

    // Encrypt something that is no PrivateKeyInfo under the same identifier.
    ASN1_STRING *junk = ASN1_OCTET_STRING_new();
    ASN1_STRING_set1_data(junk, "not a key", 9);
    ASN1_OCTET_STRING *enc = PKCS12_item_i2d_encrypt(alg, ASN1_OCTET_STRING_it(), kPass, 6, junk, 1);
    ASN1_STRING_free(junk);
    ASSERT_NE(enc, nullptr);
    ASN1_STRING_set1_data(oct, enc->data, enc->length);
    ASN1_STRING_free(enc);
    EXPECT_EQ(nullptr, PKCS8_decrypt(sig.get(), kPass, 6));
    EXPECT_EQ(PKCS12_R_DECODE_ERROR, newest_error().reason);
    ERR_clear_all();

    EXPECT_EQ(nullptr, PKCS12_item_decrypt_d2i(alg, PKCS8_PRIV_KEY_INFO_it(), kPass, 6, nullptr, 1));
    EXPECT_EQ(kvrl_test::common(ERR_R_PASSED_NULL_PARAMETER), kvrl_test::oldest_error().reason);
    ERR_clear_all();

    ASSERT_EQ(1, X509_ALGOR_set0(alg, OBJ_nid2obj(NID_SHA256), V_ASN1_UNDEF, nullptr));
    EXPECT_EQ(nullptr, PKCS8_decrypt(sig.get(), kPass, 6));
    EXPECT_NE(0u, ERR_peek_oldest_code());
}

// Neither encrypting nor decrypting a key leaves its bytes in a released
// block, nor does a decryption under a wrong password.
TEST(Pkcs8EncryptWipe, KeyBytesAreWiped) {
    kvrl_test::Opener o(false);
    o.run([&] {
        ASSERT_EQ(1, CRYPTO_mem_set_hooks(kvrl_test::recording_alloc, kvrl_test::recording_resize,
                                          kvrl_test::recording_release));
        const std::string marker = "PKCS8-KEY-BYTES-MARKER-0123456789abcdef";
        kvrl_test::g_released.clear();
        {
            P8 p8(PKCS8_PRIV_KEY_INFO_new());
            ASSERT_NE(p8, nullptr);
            auto *key = static_cast<unsigned char *>(CRYPTO_mem_alloc(marker.size(), __FILE__, __LINE__));
            std::memcpy(key, marker.data(), marker.size());
            ASSERT_EQ(1, PKCS8_pkey_set0(p8.get(), OBJ_nid2obj(NID_ED25519), 0, V_ASN1_UNDEF, nullptr, key,
                                         static_cast<int>(marker.size())));
            unsigned char salt[16] = {1}, iv[16] = {2};
            Algor alg(PKCS5_pbe2_set_iv_ex(EVP_aes_128_cbc(), 1, salt, 16, iv, -1, nullptr));
            ASSERT_NE(alg, nullptr);
            Sig sig(PKCS8_set0_pbe(kPass, 6, p8.get(), alg.get()));
            ASSERT_NE(sig, nullptr) << ERR_CODE_LIB(ERR_peek_oldest_code()) << "/"
                                    << ERR_CODE_REASON(ERR_peek_oldest_code());
            (void)alg.release();
            P8 back(PKCS8_decrypt(sig.get(), kPass, 6));
            ASSERT_NE(back, nullptr);
            EXPECT_EQ(nullptr, PKCS8_decrypt(sig.get(), "wrong!", 6));
            ERR_clear_all();
        }
        EXPECT_FALSE(kvrl_test::released_holds(marker.substr(0, 20)));
        EXPECT_FALSE(kvrl_test::g_released.empty());
    });
}

}  // namespace
