// Microsoft key blobs and PVK files: blobs and files built here byte by
// byte from the format description (little-endian fields, fixed widths),
// read into keys and written back identically; the PVK encryption levels
// (plain, 40-bit and 128-bit RC4 keys) and the passphrase adapter; every
// refusal with its reason; no passphrase or key byte left in a released
// block.
#include "test/crypto/rsa/rsa_test_util.h"
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/raised.h"
#include "test/support/released_blocks.h"

#include <kovrel/bio.h>
#include <kovrel/bn.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pem.h>
#include <kovrel/pkey.h>
#include <kovrel/provider.h>

#include "internal/dsa.h"
#include "internal/passphrase.h"
#include "internal/pem.h"
#include "internal/rsa.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using kvrl_test::from_hex;
using kvrl_test::to_hex;
using Pkey = kvrl::Owned<EVP_PKEY, EVP_PKEY_release>;
using Bio = kvrl::Owned<BIO, BIO_free>;

// ---- The format, written out by hand -------------------------------------------

void le32(Bytes &b, uint32_t v) {
    // The shift takes the lowest byte first whatever the host's own byte order, so 0xA400 is
    // appended as 00 A4 00 00.
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// A number little endian in exactly width bytes.
void le_number(Bytes &b, const BIGNUM *bn, size_t width) {
    // BN_bn2bin gives the shortest big-endian form, without leading zeros; the number zero has no
    // bytes at all and comes out below as width zero bytes.
    Bytes be(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, be.data());
    // A failed ASSERT returns from this helper alone: the caller goes on with a blob that lacks
    // the field, so a size or content check fails there as well.
    ASSERT_LE(be.size(), width);
    for (size_t i = 0; i < width; ++i) {
        // Reads the big-endian bytes from the back and pads at the high end. The number 0x0102 in
        // a width of 4 becomes 02 01 00 00.
        b.push_back(i < be.size() ? be[be.size() - 1 - i] : 0);
    }
}

// Appends the 16 bytes both key types share: blob type at offset 0, version 2 at 1, two zero
// bytes, then the algorithm at 4, the magic at 8 and the bit length at 12. The tests of malformed
// blobs patch bytes at these offsets, so a change of layout must be followed there.
void blob_header(Bytes &b, uint8_t type, uint32_t alg, uint32_t magic, uint32_t bits) {
    b.insert(b.end(), {type, 2, 0, 0});
    le32(b, alg);
    le32(b, magic);
    le32(b, bits);
}

Bytes rsa_blob(const RSA *rsa, bool pub) {
    const BIGNUM *n, *e, *d, *p, *q, *dp, *dq, *qinv;
    RSA_get0_key_parts(rsa, &n, &e, &d);
    RSA_get0_prime_factors(rsa, &p, &q);
    RSA_get0_crt_values(rsa, &dp, &dq, &qinv);
    const unsigned bits = static_cast<unsigned>(BN_num_bits(n));
    // Full-width fields take the modulus length in bytes, the CRT fields half of it, both rounded
    // up: 2048 bits give nb 256 and hb 128.
    const size_t nb = (bits + 7) / 8, hb = (bits + 15) / 16;
    Bytes b;
    blob_header(b, pub ? 6 : 7, 0xA400, pub ? 0x31415352 : 0x32415352, bits);
    // The exponent has a fixed 4-byte field, so this helper fits keys whose e is below 2^32; the
    // cast would cut a larger one.
    le32(b, static_cast<uint32_t>(BN_get_word(e)));
    le_number(b, n, nb);
    if (!pub) {
        // The order is part of the format: the five half-width numbers come first and the private
        // exponent last at full width. The wipe test relies on d being the final nb bytes of the
        // blob.
        for (const BIGNUM *x : {p, q, dp, dq, qinv}) {
            le_number(b, x, hb);
        }
        le_number(b, d, nb);
    }
    return b;
}

Bytes dsa_blob(const DSA *dsa, bool pub) {
    const BIGNUM *p, *q, *g, *y, *x;
    DSA_get0_domain_params(dsa, &p, &q, &g);
    DSA_get0_key_pair(dsa, &y, &x);
    const unsigned bits = static_cast<unsigned>(BN_num_bits(p));
    const size_t nb = (bits + 7) / 8;
    Bytes b;
    // The bit length in the header is that of p; q has no length field of its own, which is why
    // its slot below has a fixed width.
    blob_header(b, pub ? 6 : 7, 0x2200, pub ? 0x31535344 : 0x32535344, bits);
    le_number(b, p, nb);
    // 20 bytes hold a q of at most 160 bits, and the same bound applies to x below.
    le_number(b, q, 20);
    le_number(b, g, nb);
    if (pub) {
        le_number(b, y, nb);
    } else {
        // A private blob carries x in place of y, so a reader has to compute the public value
        // itself.
        le_number(b, x, 20);
    }
    // The 24 closing bytes hold no part of the key, yet they count in the blob's length and are
    // compared like the rest.
    b.insert(b.end(), 24, 0xFF);
    return b;
}

// The RC4 key stream of a 16-byte key over data (the legacy provider's
// RC4, whose own vectors are tested with it), and SHA-1.
Bytes rc4(const Bytes &key, const Bytes &data) {
    // Fetched from the default library context, so the legacy provider must be active there before
    // an encrypted file is built.
    kvrl::Owned<EVP_CIPHER, EVP_CIPHER_free> c(EVP_CIPHER_fetch(nullptr, "RC4", nullptr));
    kvrl::Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
    Bytes out(data.size());
    int outl = 0;
    EXPECT_EQ(EVP_EncryptInit_ex2(ctx.get(), c.get(), key.data(), nullptr, nullptr), 1);
    // RC4 is a stream cipher: the output is as long as the input and no final call is needed.
    // Applying it twice with one key gives the data back, so this encryption also matches what a
    // reader does to decrypt.
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &outl, data.data(), static_cast<int>(data.size())), 1);
    return out;
}
Bytes sha1(const Bytes &data) {
    Bytes out(20);
    size_t len = 0;
    EXPECT_EQ(EVP_Q_digest(nullptr, "SHA1", nullptr, data.data(), data.size(), out.data(), &len), 1);
    return out;
}

// A PVK file: header, salt, the private blob with everything after its
// first 8 bytes RC4-encrypted under SHA-1(salt || passphrase), 16 bytes of
// it, or 5 at level 1.
Bytes pvk_file(const Bytes &blob, uint32_t keytype, int level, const Bytes &salt, const std::string &pass) {
    // The header is six 4-byte fields, 24 bytes in all: magic at 0, a zero at 4, key type at 8,
    // encryption flag at 12, salt length at 16 and blob length at 20. The tests of malformed files
    // patch these offsets.
    Bytes f;
    le32(f, 0xB0B5F11E);
    le32(f, 0);
    le32(f, keytype);
    le32(f, level != 0 ? 1 : 0);
    le32(f, level != 0 ? static_cast<uint32_t>(salt.size()) : 0);
    le32(f, static_cast<uint32_t>(blob.size()));
    // A plain file ignores both the salt and the passphrase passed in; its header says salt length
    // 0 and the blob follows at offset 24.
    if (level == 0) {
        f.insert(f.end(), blob.begin(), blob.end());
        return f;
    }
    f.insert(f.end(), salt.begin(), salt.end());
    // The salt is hashed before the passphrase; the other order would give a different key.
    Bytes in = salt;
    in.insert(in.end(), pass.begin(), pass.end());
    Bytes key = sha1(in);
    // SHA-1 yields 20 bytes, of which the first 16 are the key.
    key.resize(16);
    if (level == 1) {
        // At level 1 the key keeps its length of 16 with bytes 5 to 15 zero, leaving 40 bits that
        // depend on the passphrase. A real 5-byte RC4 key would give another key stream.
        std::fill(key.begin() + 5, key.end(), 0);
    }
    // The first 8 bytes, which are type, version, the zeros and the algorithm, stay readable.
    // Encryption begins at the blob's magic, so decrypting with a wrong key spoils the magic as
    // well as the numbers.
    f.insert(f.end(), blob.begin(), blob.begin() + 8);
    const Bytes body = rc4(key, Bytes(blob.begin() + 8, blob.end()));
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// ---- Keys -----------------------------------------------------------------------------

Pkey rsa_pkey() {
    rsa_test::Key rsa = rsa_test::wycheproof_key("rsa_pkcs1_2048_test.json");
    Pkey pk(EVP_PKEY_new());
    // The returned key outlives the local RSA object, which is released at the end of this
    // function.
    EXPECT_EQ(EVP_PKEY_set1_RSA_inner(pk.get(), rsa.get()), 1);
    return pk;
}

// RFC 6979 appendix A.2.1: 1024-bit p, 160-bit q.
Pkey dsa_pkey() {
    const kvrl_test::Json doc = kvrl_test::Json::parse_file(kvrl_test::vector_path("dsa/rfc6979_dsa.json"));
    const kvrl_test::Json &k = doc["keys"]["A.2.1"];
    // Gives out a raw number that nothing here frees: it goes straight into one of the set0 calls
    // below, which take ownership.
    auto bn = [&](const char *name) {
        BIGNUM *b = nullptr;
        EXPECT_GT(BN_hex2bn(&b, k[name].str().c_str()), 0);
        return b;
    };
    DSA *dsa = DSA_create();
    EXPECT_EQ(DSA_set0_domain_params(dsa, bn("p"), bn("q"), bn("g")), 1);
    EXPECT_EQ(DSA_set0_key_pair(dsa, bn("y"), bn("x")), 1);
    Pkey pk(EVP_PKEY_new());
    EXPECT_EQ(EVP_PKEY_set1_DSA_inner(pk.get(), dsa), 1);
    // Gives up this function's own hold on the DSA object; the returned key goes on using it.
    DSA_release(dsa);
    return pk;
}

// What a memory BIO holds (read out).
Bytes bio_bytes(BIO *b) {
    Bytes out(BIO_pending_bytes(b));
    // A writer that failed before any output leaves the BIO empty, and the result is then an empty
    // vector without a read of length 0.
    if (!out.empty()) {
        EXPECT_EQ(BIO_read(b, out.data(), static_cast<int>(out.size())), static_cast<int>(out.size()));
    }
    return out;
}

// Each caller passes a named vector that lives longer than the BIO, so no test depends on whether
// the BIO copies the bytes. Keep that when adding calls; a temporary vector would be gone before
// the read.
Bio mem_of(const Bytes &b) { return Bio(BIO_new_mem_buf(b.data(), static_cast<int>(b.size()))); }

// Returns the writer's own result, the blob's length or -1 on refusal, and replaces out with
// whatever reached the BIO. Callers compare the two, so a wrong length shows even when the bytes
// are right.
int write_blob(const EVP_PKEY *pk, bool pub, Bytes &out) {
    Bio b(BIO_new(BIO_s_mem()));
    const int n = pub ? i2b_PublicKey_bio(b.get(), pk) : i2b_PrivateKey_bio(b.get(), pk);
    out = bio_bytes(b.get());
    return n;
}

// The passphrase of a test: the user data's text.
int pass_cb(char *buf, int size, int, void *u) {
    // The user data must be a terminated string, not null. The copy leaves the terminator out, and
    // an empty string returns 0, which the writer test uses as a refused passphrase.
    const char *pass = static_cast<const char *>(u);
    const int n = static_cast<int>(std::strlen(pass));
    // A passphrase that does not fit is a failure rather than being cut, as a shortened one would
    // derive a different key.
    if (n > size) {
        return -1;
    }
    std::memcpy(buf, pass, static_cast<size_t>(n));
    return n;
}
int failing_cb(char *, int, int, void *) { return -1; }

// Runs each test with the default and legacy providers active in the default library context:
// SHA-1 and the key types need the first, RC4 the second. The error queue is emptied before and
// after, because the tests judge a refusal by its oldest entry.
class Pvk : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        dflt_ = KVRL_PROVIDER_activate_by_name(nullptr, "default");
        legacy_ = KVRL_PROVIDER_activate_by_name(nullptr, "legacy");
        ASSERT_NE(dflt_, nullptr);
        ASSERT_NE(legacy_, nullptr);
        ERR_clear_all();
    }
    void TearDown() override {
        KVRL_PROVIDER_release(legacy_);
        KVRL_PROVIDER_release(dflt_);
        ERR_clear_all();
    }
    KVRL_PROVIDER *dflt_ = nullptr;
    KVRL_PROVIDER *legacy_ = nullptr;
};

// Gives library and reason of the first error raised and then empties the queue, dropping later
// entries added by outer calls. A check with oldest_func has to come before it, since afterwards
// no function name is left.
std::pair<int, int> take_error() {
    const kvrl_test::Raised r = kvrl_test::oldest_error();
    ERR_clear_all();
    return {r.lib, r.reason};
}
// Builds the expected pair for a refusal by the PEM library, in the form take_error returns.
constexpr std::pair<int, int> pem(int reason) { return {ERR_LIB_PEM, reason}; }
// The routine that raised the oldest error ("" when none); the queue stays.
std::string oldest_func() {
    const char *func = nullptr;
    return ERR_peek_oldest_func(&func) != 0 && func != nullptr ? func : "";
}
// What take_error gives on an empty queue: the call failed, or refused, without raising an error.
constexpr std::pair<int, int> kNone{0, 0};

// ---- Blobs ------------------------------------------------------------------------------

TEST_F(Pvk, RsaBlobsAreTheFormatByteForByte) {
    Pkey pk = rsa_pkey();
    const RSA *rsa = EVP_PKEY_get0_RSA_inner(pk.get());
    for (const bool pub : {false, true}) {
        SCOPED_TRACE(pub ? "public" : "private");
        const Bytes want = rsa_blob(rsa, pub);
        // Public: 16 header + 4 exponent + 256 modulus = 276. Private: those 276 + 5 * 128 for the
        // CRT numbers + 256 for d = 1172.
        EXPECT_EQ(want.size(), pub ? 276u : 1172u);
        Bytes got;
        EXPECT_EQ(write_blob(pk.get(), pub, got), static_cast<int>(want.size()));
        // Compared as hex so that a mismatch prints readable bytes.
        EXPECT_EQ(to_hex(got), to_hex(want));
        // Read from memory and from a BIO: the same key, written alike.
        const unsigned char *p = want.data();
        Pkey back(pub ? b2i_PublicKey(&p, static_cast<long>(want.size()))
                      : b2i_PrivateKey(&p, static_cast<long>(want.size())));
        ASSERT_NE(back, nullptr);
        // Success moves the cursor just past the blob, so a caller can go on with whatever follows
        // it.
        EXPECT_EQ(p, want.data() + want.size());
        EXPECT_EQ(EVP_PKEY_get_type_id(back.get()), EVP_PKEY_RSA);
        Bytes again;
        write_blob(back.get(), pub, again);
        EXPECT_EQ(again, want);
        Bio in = mem_of(want);
        Pkey from_bio(pub ? b2i_PublicKey_bio(in.get()) : b2i_PrivateKey_bio(in.get()));
        ASSERT_NE(from_bio, nullptr);
        EXPECT_EQ(EVP_PKEY_compare_keys(from_bio.get(), pk.get()), 1);
    }
}

TEST_F(Pvk, DsaBlobsAreTheFormatByteForByte) {
    Pkey pk = dsa_pkey();
    const DSA *dsa = EVP_PKEY_get0_DSA_inner(pk.get());
    for (const bool pub : {false, true}) {
        SCOPED_TRACE(pub ? "public" : "private");
        const Bytes want = dsa_blob(dsa, pub);
        // Public: 16 header + 128 p + 20 q + 128 g + 128 y + 24 closing bytes = 444. Private has a
        // 20-byte x instead of y: 336.
        EXPECT_EQ(want.size(), pub ? 444u : 336u);
        Bytes got;
        EXPECT_EQ(write_blob(pk.get(), pub, got), static_cast<int>(want.size()));
        EXPECT_EQ(to_hex(got), to_hex(want));
        EXPECT_EQ(to_hex(Bytes(got.end() - 24, got.end())), std::string(48, 'f'));
        Bio in = mem_of(want);
        Pkey back(pub ? b2i_PublicKey_bio(in.get()) : b2i_PrivateKey_bio(in.get()));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(EVP_PKEY_get_type_id(back.get()), EVP_PKEY_DSA);
        // A private blob has no public value: it is g^x mod p again.
        const BIGNUM *y = nullptr, *want_y = nullptr;
        // Both y pointers are borrowed from their keys, which must stay alive through the
        // comparison.
        DSA_get0_key_pair(EVP_PKEY_get0_DSA_inner(back.get()), &y, nullptr);
        DSA_get0_key_pair(dsa, &want_y, nullptr);
        EXPECT_EQ(BN_cmp(y, want_y), 0);
        Bytes again;
        write_blob(back.get(), pub, again);
        EXPECT_EQ(again, want);
    }
}

// A key of the provider (as the decoders make them) writes the same blobs
// as the legacy key of the same numbers.
Pkey provider_key(const char *type, const std::vector<std::pair<const char *, const BIGNUM *>> &numbers) {
    // Collects the named numbers into a parameter list and has the named key type import them all
    // at once. On failure k stays null and the result is an empty key, so callers assert on it
    // before use.
    kvrl::Owned<KVRL_PARAM_BLD, KVRL_PARAM_BLD_release> bld(KVRL_PARAM_BLD_create());
    for (const auto &[name, bn] : numbers) {
        EXPECT_EQ(KVRL_PARAM_BLD_push_BN(bld.get(), name, bn), 1) << name;
    }
    kvrl::Owned<KVRL_PARAM, KVRL_PARAM_release> params(KVRL_PARAM_BLD_to_param(bld.get()));
    kvrl::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_release> ctx(EVP_PKEY_CTX_new_for_name(nullptr, type, nullptr));
    EVP_PKEY *k = nullptr;
    EXPECT_EQ(EVP_PKEY_init_fromdata(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &k, KVRL_KEYMGMT_SELECT_ALL, params.get()), 1);
    return Pkey(k);
}

TEST_F(Pvk, ProviderKeysWriteTheSameBlobs) {
    Pkey rsa = rsa_pkey();
    const RSA *r = EVP_PKEY_get0_RSA_inner(rsa.get());
    // The eight numbers are borrowed from the legacy key and given under the provider's parameter
    // names. All CRT values are passed, since the private blob has a field for each.
    Pkey prov_rsa = provider_key("RSA", {{"n", RSA_get0_modulus(r)},
                                         {"e", RSA_get0_public_exponent(r)},
                                         {"d", RSA_get0_private_exponent(r)},
                                         {"rsa-factor1", RSA_get0_prime_p(r)},
                                         {"rsa-factor2", RSA_get0_prime_q(r)},
                                         {"rsa-exponent1", RSA_get0_exponent_dp(r)},
                                         {"rsa-exponent2", RSA_get0_exponent_dq(r)},
                                         {"rsa-coefficient1", RSA_get0_coefficient_qinv(r)}});
    Pkey dsa = dsa_pkey();
    const DSA *d = EVP_PKEY_get0_DSA_inner(dsa.get());
    Pkey prov_dsa = provider_key("DSA", {{"p", DSA_get0_prime(d)},
                                         {"q", DSA_get0_subgroup_order(d)},
                                         {"g", DSA_get0_generator(d)},
                                         {"pub", DSA_get0_public_bn(d)},
                                         {"priv", DSA_get0_private_bn(d)}});
    ASSERT_NE(prov_rsa, nullptr);
    ASSERT_NE(prov_dsa, nullptr);
    for (const bool pub : {false, true}) {
        Bytes a, b;
        EXPECT_GT(write_blob(prov_rsa.get(), pub, a), 0);
        // The expected bytes come from the legacy key's numbers, so equality shows that the writer
        // obtains the same values from a key that holds no legacy object of its own.
        EXPECT_EQ(a, rsa_blob(r, pub));
        EXPECT_GT(write_blob(prov_dsa.get(), pub, b), 0);
        EXPECT_EQ(b, dsa_blob(d, pub));
    }
    Bio out(BIO_new(BIO_s_mem()));
    char pass[] = "provider";
    ASSERT_GT(i2b_PVK_bio(out.get(), prov_rsa.get(), 2, pass_cb, pass), 0);
    // Reads from the very BIO that was just written: a memory BIO hands back its contents from the
    // start.
    Pkey back(b2i_PVK_bio(out.get(), pass_cb, pass));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(EVP_PKEY_compare_keys(back.get(), rsa.get()), 1);
}

TEST_F(Pvk, MalformedBlobsAreRefused) {
    Pkey pk = rsa_pkey();
    const RSA *rsa = EVP_PKEY_get0_RSA_inner(pk.get());
    const Bytes priv = rsa_blob(rsa, false);
    const Bytes pub = rsa_blob(rsa, true);
    // Takes the blob by value, so each row changes one byte of its own copy and the shared
    // originals stay intact.
    auto with = [](Bytes b, size_t at, uint8_t v) {
        b[at] = v;
        return b;
    };
    Bytes huge;
    // A header with no body behind it. 900,000 bits would mean a body of 4 + 112,500 bytes; the
    // expected reason is the excessive length and not a missing body, so the limit has to be
    // applied before the body is read.
    blob_header(huge, 6, 0xA400, 0x31415352, 900000);
    // The temporary key lives until the end of this full expression, long enough for the borrowed
    // DSA pointer to be read.
    const Bytes dsa_pub = dsa_blob(EVP_PKEY_get0_DSA_inner(dsa_pkey().get()), true);
    // Each row names the first error and the routine that raises it. Offset 0 is the blob type, 1
    // the version and 8 to 11 the magic with its lowest byte first, so setting byte 11 to 0x32
    // turns the public magic 0x31415352 into the private 0x32415352. The row with kNone is refused
    // by the null result alone.
    const struct {
        const char *what;
        Bytes blob;
        bool want_pub;
        std::pair<int, int> error;
        const char *func;
    } cases[] = {
        {"private blob read as public", priv, true, pem(PEM_R_EXPECTING_PUBLIC_KEY_BLOB), "kvrl_do_blob_header"},
        {"public blob read as private", pub, false, pem(PEM_R_EXPECTING_PRIVATE_KEY_BLOB), "kvrl_do_blob_header"},
        {"version 3", with(pub, 1, 3), true, pem(PEM_R_BAD_VERSION_NUMBER), "kvrl_do_blob_header"},
        {"unknown magic", with(pub, 8, 0x51), true, pem(PEM_R_BAD_MAGIC_NUMBER), "kvrl_do_blob_header"},
        {"private magic in a public blob", with(pub, 11, 0x32), true, pem(PEM_R_EXPECTING_PUBLIC_KEY_BLOB),
         "kvrl_do_blob_header"},
        {"body one byte short", Bytes(pub.begin(), pub.end() - 1), true, pem(PEM_R_KEYBLOB_TOO_SHORT), "kvrl_b2i_bio"},
        {"header only", Bytes(pub.begin(), pub.begin() + 16), true, pem(PEM_R_KEYBLOB_TOO_SHORT), "kvrl_b2i_bio"},
        {"short header", Bytes(pub.begin(), pub.begin() + 15), true, pem(PEM_R_KEYBLOB_TOO_SHORT), "kvrl_b2i_bio"},
        {"900,000-bit header", huge, true, pem(PEM_R_HEADER_TOO_LONG), "kvrl_b2i_bio"},
        {"blob type 8", with(pub, 0, 8), true, kNone, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Bio in = mem_of(c.blob);
        Pkey k(c.want_pub ? b2i_PublicKey_bio(in.get()) : b2i_PrivateKey_bio(in.get()));
        EXPECT_EQ(k, nullptr);
        EXPECT_EQ(oldest_func(), c.func);
        EXPECT_EQ(take_error(), c.error);
    }
    // From memory a failed header says so first-hand, then "keyblob header
    // parse error".
    const unsigned char *p = priv.data();
    EXPECT_EQ(b2i_PublicKey(&p, static_cast<long>(priv.size())), nullptr);
    // A refusal leaves the caller's cursor where it was.
    EXPECT_EQ(p, priv.data());
    EXPECT_EQ(take_error(), pem(PEM_R_EXPECTING_PUBLIC_KEY_BLOB));
    p = pub.data();
    // The bytes are all there; just the stated length is one short. The reader must go by that
    // length, and from memory a different routine reports it than from a BIO.
    EXPECT_EQ(b2i_PublicKey(&p, static_cast<long>(pub.size()) - 1), nullptr);
    EXPECT_EQ(oldest_func(), "do_b2i_key");
    EXPECT_EQ(take_error(), pem(PEM_R_KEYBLOB_TOO_SHORT));
    // The internal readers of the typed paths.
    int isdss = 0, ispub = 1;
    unsigned magic = 0, bits = 0;
    p = dsa_pub.data();
    // The reason names the type the blob turned out to be, not the one asked for: an RSA reader
    // given a DSA blob reports the DSS reason, and the reverse holds below.
    EXPECT_EQ(kvrl_do_blob_header(&p, 16, &magic, &bits, &isdss, &ispub), 0);
    EXPECT_EQ(take_error(), pem(PEM_R_EXPECTING_DSS_KEY_BLOB));
    isdss = 1;
    p = pub.data();
    EXPECT_EQ(kvrl_do_blob_header(&p, 16, &magic, &bits, &isdss, &ispub), 0);
    EXPECT_EQ(take_error(), pem(PEM_R_EXPECTING_RSA_KEY_BLOB));
    isdss = -1;
    // p is not set again after the refusal above, so this call succeeds only if a refused header
    // leaves the cursor at its start.
    EXPECT_EQ(kvrl_do_blob_header(&p, 16, &magic, &bits, &isdss, &ispub), 1);
    EXPECT_EQ(magic, 0x31415352u);
    EXPECT_EQ(bits, 2048u);
    EXPECT_EQ(isdss, 0);
}

TEST_F(Pvk, KeysTheLayoutCannotHoldAreNotWritten) {
    // An RSA exponent of 2^32 + 1.
    BIGNUM *n = nullptr, *e = nullptr;
    // 256 hex digits with the top bit set make a 1024-bit modulus. It is no working key; the
    // writer just needs numbers of the right size.
    ASSERT_GT(BN_hex2bn(&n, ("C" + std::string(255, '1')).c_str()), 0);
    ASSERT_GT(BN_hex2bn(&e, "100000001"), 0);
    RSA *rsa = RSA_create();
    // Without d the key is public, which the later attempt at a private blob uses.
    ASSERT_EQ(RSA_set0_key_parts(rsa, n, e, nullptr), 1);
    Pkey big_e(EVP_PKEY_new());
    EVP_PKEY_set1_RSA_inner(big_e.get(), rsa);
    RSA_release(rsa);
    // A DSA key with a 256-bit q.
    BIGNUM *p = nullptr, *q = nullptr, *g = nullptr, *y = nullptr;
    ASSERT_GT(BN_hex2bn(&p, ("F" + std::string(255, '3')).c_str()), 0);
    // 64 hex digits make 32 bytes, while the blob has 20 for q. The writer has to refuse, as the
    // layout cannot tell a reader of a longer q.
    ASSERT_GT(BN_hex2bn(&q, ("8" + std::string(63, '5')).c_str()), 0);
    ASSERT_GT(BN_hex2bn(&g, "2"), 0);
    ASSERT_GT(BN_hex2bn(&y, "5"), 0);
    DSA *dsa = DSA_create();
    ASSERT_EQ(DSA_set0_domain_params(dsa, p, q, g), 1);
    ASSERT_EQ(DSA_set0_key_pair(dsa, y, nullptr), 1);
    Pkey q256(EVP_PKEY_new());
    EVP_PKEY_set1_DSA_inner(q256.get(), dsa);
    DSA_release(dsa);
    Bytes out;
    EXPECT_EQ(write_blob(big_e.get(), true, out), -1);
    EXPECT_EQ(take_error(), pem(PEM_R_UNSUPPORTED_KEY_COMPONENTS));
    EXPECT_EQ(write_blob(q256.get(), true, out), -1);
    EXPECT_EQ(take_error(), pem(PEM_R_UNSUPPORTED_KEY_COMPONENTS));
    // A public RSA key has no private blob.
    EXPECT_EQ(write_blob(big_e.get(), false, out), -1);
    EXPECT_EQ(take_error(), pem(PEM_R_UNSUPPORTED_KEY_COMPONENTS));
    // Another key type: -1 without an error.
    Pkey ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    ASSERT_NE(ed, nullptr);
    EXPECT_EQ(write_blob(ed.get(), true, out), -1);
    EXPECT_EQ(take_error(), kNone);
    // The three cursor forms.
    Pkey rsa_key = rsa_pkey();
    // With no output pointer the call just reports the length needed.
    EXPECT_EQ(do_i2b_key(nullptr, rsa_key.get(), 1), 276);
    unsigned char *made = nullptr;
    // A pointer to null makes the call allocate the buffer. It is left pointing at the start, and
    // the caller frees it.
    ASSERT_EQ(do_i2b_key(&made, rsa_key.get(), 1), 276);
    Bytes buf(276);
    unsigned char *cur = buf.data();
    // A pointer to an existing buffer is written through and moved past the end; the buffer must
    // already have the 276 bytes.
    ASSERT_EQ(do_i2b_key(&cur, rsa_key.get(), 1), 276);
    EXPECT_EQ(cur, buf.data() + 276);
    EXPECT_EQ(Bytes(made, made + 276), buf);
    KOVREL_free(made);
}

// ---- PVK files ---------------------------------------------------------------------

const Bytes kSalt = from_hex("00112233445566778899AABBCCDDEEFF");

// A hand-built file at each level reads back as the key; a file written
// at each level is the one built here over the salt it chose.
TEST_F(Pvk, FilesAtEveryLevelAreTheFormat) {
    struct Kind {
        const char *name;
        Pkey key;
        uint32_t keytype;
    };
    // The last value is the key type field of the file header: 1 for RSA, 2 for DSA.
    Kind kinds[] = {{"RSA", rsa_pkey(), 1}, {"DSA", dsa_pkey(), 2}};
    char pass[] = "correct horse";
    for (Kind &k : kinds) {
        // The blob does not depend on the level, so one copy serves as the input for all three
        // files and as the value they must read back to.
        Bytes blob;
        ASSERT_GT(write_blob(k.key.get(), false, blob), 0);
        for (int level : {0, 1, 2}) {
            SCOPED_TRACE(std::string(k.name) + " level " + std::to_string(level));
            const Bytes file = pvk_file(blob, k.keytype, level, kSalt, pass);
            Bio in = mem_of(file);
            Pkey back(b2i_PVK_bio(in.get(), pass_cb, pass));
            ASSERT_NE(back, nullptr);
            EXPECT_EQ(EVP_PKEY_compare_keys(back.get(), k.key.get()), 1);
            Bytes again;
            write_blob(back.get(), false, again);
            EXPECT_EQ(again, blob);

            Bio out(BIO_new(BIO_s_mem()));
            const int n = i2b_PVK_bio(out.get(), k.key.get(), level, pass_cb, pass);
            const Bytes written = bio_bytes(out.get());
            EXPECT_EQ(n, static_cast<int>(written.size()));
            // The writer picks a fresh salt, so its output cannot be known beforehand. The 16
            // bytes after the 24-byte header are taken from the file and the expected file is
            // built over them; at level 0 the blob itself starts there.
            const Bytes salt = level == 0 ? Bytes() : Bytes(written.begin() + 24, written.begin() + 40);
            EXPECT_EQ(to_hex(written), to_hex(pvk_file(blob, k.keytype, level, salt, pass)));
            Bio reread = mem_of(written);
            Pkey again_key(b2i_PVK_bio_ex(reread.get(), pass_cb, pass));
            ASSERT_NE(again_key, nullptr);
            EXPECT_EQ(EVP_PKEY_compare_keys(again_key.get(), k.key.get()), 1);
        }
    }
}

// The decoders read through the passphrase adapter's PVK callback and a
// library context of their own.
TEST_F(Pvk, TypedReadersThroughThePassphraseAdapter) {
    // The keys and files are still made in the default context; this separate one serves the typed
    // readers, and needs providers of its own to find SHA-1 and RC4.
    KVRL_LIB_CTX *ctx = KVRL_LIB_CTX_new();
    KVRL_PROVIDER *d = KVRL_PROVIDER_activate_by_name(ctx, "default");
    KVRL_PROVIDER *l = KVRL_PROVIDER_activate_by_name(ctx, "legacy");
    ASSERT_NE(l, nullptr);
    Pkey rsa = rsa_pkey();
    Pkey dsa = dsa_pkey();
    Bytes rsa_blob_bytes, dsa_blob_bytes;
    write_blob(rsa.get(), false, rsa_blob_bytes);
    write_blob(dsa.get(), false, dsa_blob_bytes);
    // One file at level 2 and one at level 1, so the adapter's passphrase is used with both key
    // strengths.
    const Bytes rsa_file = pvk_file(rsa_blob_bytes, 1, 2, kSalt, "adapter pass");
    const Bytes dsa_file = pvk_file(dsa_blob_bytes, 2, 1, kSalt, "adapter pass");
    kvrl_passphrase_data pw{};
    const std::string text = "adapter pass";
    ASSERT_EQ(kvrl_pw_set_passphrase(&pw, reinterpret_cast<const unsigned char *>(text.data()), text.size()), 1);

    Bio in = mem_of(rsa_file);
    RSA *r = b2i_RSA_PVK_bio_ex(in.get(), kvrl_pw_pvk_passphrase_cb, &pw, ctx, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(BN_cmp(RSA_get0_private_exponent(r), RSA_get0_private_exponent(EVP_PKEY_get0_RSA_inner(rsa.get()))), 0);
    RSA_release(r);
    in = mem_of(dsa_file);
    DSA *ds = b2i_DSA_PVK_bio_ex(in.get(), kvrl_pw_pvk_passphrase_cb, &pw, ctx, nullptr);
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(BN_cmp(DSA_get0_private_bn(ds), DSA_get0_private_bn(EVP_PKEY_get0_DSA_inner(dsa.get()))), 0);
    DSA_release(ds);
    // Each typed reader refuses the other type.
    in = mem_of(dsa_file);
    EXPECT_EQ(b2i_RSA_PVK_bio_ex(in.get(), kvrl_pw_pvk_passphrase_cb, &pw, ctx, nullptr), nullptr);
    // As with plain blobs, the reason names the type found in the file and not the one this reader
    // wants.
    EXPECT_EQ(take_error(), pem(PEM_R_EXPECTING_DSS_KEY_BLOB));
    in = mem_of(rsa_file);
    EXPECT_EQ(b2i_DSA_PVK_bio_ex(in.get(), kvrl_pw_pvk_passphrase_cb, &pw, ctx, nullptr), nullptr);
    EXPECT_EQ(take_error(), pem(PEM_R_EXPECTING_RSA_KEY_BLOB));
    // Without a legacy provider there is no RC4: the fetch's error.
    KVRL_LIB_CTX *bare = KVRL_LIB_CTX_new();
    KVRL_PROVIDER *bd = KVRL_PROVIDER_activate_by_name(bare, "default");
    in = mem_of(rsa_file);
    EXPECT_EQ(b2i_RSA_PVK_bio_ex(in.get(), kvrl_pw_pvk_passphrase_cb, &pw, bare, nullptr), nullptr);
    // Just some error is required here, since it comes from the cipher fetch and not from the PVK
    // reader.
    EXPECT_NE(ERR_peek_oldest_code(), 0u);
    ERR_clear_all();
    kvrl_pw_clear_passphrase_data(&pw);
    // Providers are released before the contexts they were activated in.
    KVRL_PROVIDER_release(bd);
    KVRL_LIB_CTX_free(bare);
    KVRL_PROVIDER_release(l);
    KVRL_PROVIDER_release(d);
    KVRL_LIB_CTX_free(ctx);
}

TEST_F(Pvk, MalformedFilesAreRefused) {
    Pkey rsa = rsa_pkey();
    Bytes blob;
    write_blob(rsa.get(), false, blob);
    const Bytes plain = pvk_file(blob, 1, 0, kSalt, "");
    const Bytes enc = pvk_file(blob, 1, 2, kSalt, "secret");
    // Overwrites one little-endian header field in a copy of the file; at must be a field offset
    // from the 24-byte header.
    auto with32 = [](Bytes b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            b[at + i] = static_cast<uint8_t>(v >> (8 * i));
        }
        return b;
    };
    char secret[] = "secret";
    char wrong[] = "wrong";
    // The first row has 23 of 24 header bytes. The flag patched to 1 at offset 12 contradicts the
    // salt length 0 at 16. The file cut to 44 bytes is header, 16-byte salt and 4 bytes of key,
    // matching its patched key length, so it is refused for having fewer than the 8 clear bytes
    // and not for being cut. Rows with kNone exceed a size limit and fail without an error entry.
    const struct {
        const char *what;
        Bytes file;
        pem_password_cb *cb;
        void *u;
        std::pair<int, int> error;
        const char *func;
    } cases[] = {
        {"short header", Bytes(plain.begin(), plain.begin() + 23), pass_cb, secret, pem(PEM_R_PVK_DATA_TOO_SHORT),
         "do_PVK_key_bio"},
        {"short body", Bytes(plain.begin(), plain.end() - 1), pass_cb, secret, pem(PEM_R_PVK_DATA_TOO_SHORT),
         "do_PVK_key_bio"},
        {"bad magic", with32(plain, 0, 0xB0B5F11F), pass_cb, secret, pem(PEM_R_BAD_MAGIC_NUMBER), "kvrl_do_PVK_header"},
        {"key type 3", with32(plain, 8, 3), pass_cb, secret, pem(PEM_R_UNSUPPORTED_PVK_KEY_TYPE), "kvrl_do_PVK_header"},
        {"encrypted without salt", with32(plain, 12, 1), pass_cb, secret, pem(PEM_R_INCONSISTENT_HEADER),
         "kvrl_do_PVK_header"},
        {"salt of 20,000 bytes", with32(enc, 16, 20000), pass_cb, secret, kNone, ""},
        {"key of 102,401 bytes", with32(plain, 20, 102401), pass_cb, secret, kNone, ""},
        {"wrong passphrase", enc, pass_cb, wrong, pem(PEM_R_BAD_DECRYPT), "do_PVK_key_bio"},
        {"failing callback", enc, failing_cb, nullptr, pem(PEM_R_BAD_PASSWORD_READ), "do_PVK_key_bio"},
        {"encrypted key below 8 bytes", with32(Bytes(enc.begin(), enc.begin() + 44), 20, 4), pass_cb, secret,
         pem(PEM_R_PVK_TOO_SHORT), "do_PVK_key_bio"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Bio in = mem_of(c.file);
        EXPECT_EQ(Pkey(b2i_PVK_bio(in.get(), c.cb, c.u)), nullptr);
        // Read before take_error empties the queue.
        EXPECT_EQ(oldest_func(), c.func);
        EXPECT_EQ(take_error(), c.error);
    }
    // Writing: a passphrase of 0 bytes (or a failing callback) is refused.
    char empty[] = "";
    Bio out(BIO_new(BIO_s_mem()));
    EXPECT_EQ(i2b_PVK_bio(out.get(), rsa.get(), 2, pass_cb, empty), -1);
    EXPECT_EQ(oldest_func(), "i2b_PVK");
    EXPECT_EQ(take_error(), pem(PEM_R_BAD_PASSWORD_READ));
    EXPECT_EQ(i2b_PVK_bio(out.get(), rsa.get(), 1, failing_cb, nullptr), -1);
    EXPECT_EQ(take_error(), pem(PEM_R_BAD_PASSWORD_READ));
    // A short write is the writer's own refusal (after the BIO's).
    static const char kFixed[] = "read only";
    Bio ro(BIO_new_mem_buf(kFixed, sizeof kFixed));
    // Level 0 asks for no passphrase, so the read-only BIO is what makes the call fail.
    EXPECT_EQ(i2b_PVK_bio(ro.get(), rsa.get(), 0, pass_cb, secret), -1);
    const char *func = nullptr;
    // The BIO raises its own error first; the writer's is therefore looked for at the newest end
    // of the queue, unlike in the other checks.
    const uint32_t newest = ERR_peek_newest_func(&func);
    EXPECT_EQ(ERR_CODE_LIB(newest), ERR_LIB_PEM);
    EXPECT_EQ(ERR_CODE_REASON(newest), PEM_R_BIO_WRITE_FAILURE);
    EXPECT_STREQ(func, "i2b_PVK_bio_ex");
    ERR_clear_all();
    // The PVK header parser alone: with the magic skipped 20 bytes do.
    int isdss = -1;
    unsigned saltlen = 0, keylen = 0;
    // Stands just past the 4-byte magic, as for a caller that has already read it. The remaining
    // five fields need 24 - 4 = 20 bytes, so 19 are refused below.
    const unsigned char *p = plain.data() + 4;
    EXPECT_EQ(kvrl_do_PVK_header(&p, 20, 1, &isdss, &saltlen, &keylen), 1);
    EXPECT_EQ(keylen, blob.size());
    EXPECT_EQ(isdss, 0);
    p = plain.data() + 4;
    EXPECT_EQ(kvrl_do_PVK_header(&p, 19, 1, &isdss, &saltlen, &keylen), 0);
    EXPECT_EQ(oldest_func(), "kvrl_do_PVK_header");
    EXPECT_EQ(take_error(), pem(PEM_R_PVK_TOO_SHORT));
}

// No passphrase, derived key or private blob is left in a released block
// by the writer or the readers.  (The memory BIO the files are written to
// is the caller's: its growth is not watched for key bytes.)
TEST(PvkWipe, NoReleasedBlockHoldsAPassphraseOrKey) {
    // Does without the fixture because the recording hooks must be in place before the providers
    // are activated; SetUp would run first.
    kvrl_test::Opener o;
    ASSERT_EQ(
        CRYPTO_mem_set_hooks(kvrl_test::recording_alloc, kvrl_test::recording_resize, kvrl_test::recording_release), 1);
    KVRL_PROVIDER *d = KVRL_PROVIDER_activate_by_name(nullptr, "default");
    KVRL_PROVIDER *l = KVRL_PROVIDER_activate_by_name(nullptr, "legacy");
    ASSERT_NE(l, nullptr);
    Pkey rsa = rsa_pkey();
    Bytes blob;
    write_blob(rsa.get(), false, blob);
    // The private exponent's low bytes mark the key; the passphrases mark
    // themselves.
    const std::string d_marker(blob.end() - 256, blob.end() - 240);
    char pass[] = "PassphraseMarker-written";
    char wrong[] = "PassphraseMarker-wrong";
    // Drops what was recorded while the key and the blob were set up, so the check covers the
    // writer's own releases.
    kvrl_test::g_released.clear();
    std::vector<Bytes> files;
    for (int level : {0, 1, 2}) {
        Bio out(BIO_new(BIO_s_mem()));
        ASSERT_GT(i2b_PVK_bio(out.get(), rsa.get(), level, pass_cb, pass), 0);
        files.push_back(bio_bytes(out.get()));
    }
    EXPECT_FALSE(kvrl_test::released_holds("PassphraseMarker"));
    kvrl_test::g_released.clear();
    for (size_t level = 0; level < files.size(); ++level) {
        Bio in = mem_of(files[level]);
        Pkey back(b2i_PVK_bio(in.get(), pass_cb, pass));
        ASSERT_NE(back, nullptr);
        // A plain file has no passphrase to get wrong. For the others the failing path is run too,
        // since it has to wipe its derived key and decrypted data just as a success does.
        if (level != 0) {
            in = mem_of(files[level]);
            EXPECT_EQ(Pkey(b2i_PVK_bio(in.get(), pass_cb, wrong)), nullptr);
            ERR_clear_all();
        }
    }
    Bio blob_in = mem_of(blob);
    Pkey from_blob(b2i_PrivateKey_bio(blob_in.get()));
    ASSERT_NE(from_blob, nullptr);
    // Frees the key before the check, so that its blocks are among those examined.
    from_blob.reset();
    EXPECT_FALSE(kvrl_test::released_holds("PassphraseMarker"));
    EXPECT_FALSE(kvrl_test::released_holds(d_marker));
    // Guards the checks above: with nothing recorded they would pass without having looked at a
    // single block.
    EXPECT_FALSE(kvrl_test::g_released.empty());
    KVRL_PROVIDER_release(l);
    KVRL_PROVIDER_release(d);
}

}  // namespace
