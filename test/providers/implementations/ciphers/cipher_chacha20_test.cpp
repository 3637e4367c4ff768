// ChaCha20 and ChaCha20-Poly1305 through the providers' dispatch tables:
// RFC 8439 and Wycheproof, the counter carry, splits, the TLS record use and
// the refusal to run a closed nonce again.
#include "test/providers/implementations/ciphers/cipher_support.h"
#include "test/providers/implementations/ciphers/cipher_vectors.h"

#include <kovrel/err.h>

#include "internal/endian.h"
#include "providers/implementations/include/cipher_tables.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <cstring>
#include <string>

namespace {

using kvrl_test::Bytes;
using kvrl_test::Check;
using kvrl_test::CipherCtx;
using kvrl_test::CipherVector;
using kvrl_test::expect_reason;
using kvrl_test::to_hex;

class ChaCha : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { ERR_clear_all(); }
    // Builds the 16-byte IV of the plain stream cipher: the block counter as 4 little-endian
    // bytes, then the nonce, which must be 12 bytes long. A counter of 5 gives 05 00 00 00 in
    // front of the nonce.
    static Bytes iv16(uint32_t counter, const Bytes &nonce) {
        Bytes iv(4);
        kvrl::store_le32(iv.data(), counter);
        iv.insert(iv.end(), nonce.begin(), nonce.end());
        return iv;
    }
};

// RFC 8439 2.4.2 and A.2, one shot and in every split of 10 + the rest, 1
// byte at a time and 64 + the rest.
TEST_F(ChaCha, Rfc8439StreamInPieces) {
    const std::vector<CipherVector> cases = kvrl_test::load_cipher_vectors("kat/rfc8439.json");
    ASSERT_FALSE(cases.empty());
    for (const CipherVector &v : cases) {
        ASSERT_EQ(kvrl_test::table_named(v.name), kvrl_chacha20_functions);
        // A ChaCha20 block has 64 bytes. A cut at 64 falls on its edge and one at 70 lies 6 bytes
        // into the next block, while 1 and 10 leave keystream that the following call has to go on
        // with.
        for (size_t cut : {size_t{0}, size_t{1}, size_t{10}, size_t{64}, size_t{70}}) {
            for (bool enc : {true, false}) {
                CipherCtx c(kvrl_chacha20_functions);
                ASSERT_EQ(c.init(enc, v.key, v.iv), 1) << v.what;
                bool ok = false;
                EXPECT_EQ(to_hex(c.run(enc ? v.plain : v.cipher, cut, &ok)), to_hex(enc ? v.cipher : v.plain))
                    << v.what << " cut " << cut;
                EXPECT_TRUE(ok);
            }
        }
    }
}

// The 32-bit block counter carries into the first nonce word, for whole
// blocks and for a tail.
TEST_F(ChaCha, CounterCarriesIntoTheNonce) {
    // The first nonce word is 0, so a carry turns it into exactly 1.
    const Bytes key(32, 7), nonce = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    // Enciphering zeros gives the keystream itself, which makes the outputs below directly
    // comparable.
    const Bytes zeros(128, 0);
    // 128 bytes are two whole blocks; 70 are one block and a tail of 6 bytes, so the carry is met
    // once by each kind.
    for (size_t len : {size_t{128}, size_t{70}}) {
        CipherCtx c(kvrl_chacha20_functions);
        ASSERT_EQ(c.init(true, key, iv16(0xFFFFFFFF, nonce)), 1);
        Bytes out(len);
        size_t outl = 0;
        ASSERT_EQ(c.cipher(out.data(), &outl, out.size(), zeros.data(), len), 1);
        // Block 0xFFFFFFFF under the nonce, then block 0 with nonce word 1 + 1.
        Bytes nonce2 = nonce;
        kvrl::store_le32(nonce2.data(), 1);
        CipherCtx a(kvrl_chacha20_functions), b(kvrl_chacha20_functions);
        ASSERT_EQ(a.init(true, key, iv16(0xFFFFFFFF, nonce)), 1);
        ASSERT_EQ(b.init(true, key, iv16(0, nonce2)), 1);
        Bytes want(128);
        // Each reference context makes a single block, so neither of them depends on the carry
        // that is being tested.
        ASSERT_EQ(a.cipher(want.data(), &outl, 64, zeros.data(), 64), 1);
        ASSERT_EQ(b.cipher(want.data() + 64, &outl, 64, zeros.data(), 64), 1);
        want.resize(len);
        EXPECT_EQ(to_hex(out), to_hex(want)) << len;
        // The counter goes from 0xFFFFFFFF to 0 with the carry, then to 1. With 70 bytes the
        // second block is used only in part but counts as used, so both lengths report the same
        // IV.
        EXPECT_EQ(to_hex(c.get_octets("updated-iv", 16)), to_hex(iv16(1, nonce2))) << len;
    }
    // A key-only re-initialisation keeps the position.
    CipherCtx c(kvrl_chacha20_functions);
    ASSERT_EQ(c.init(true, key, iv16(5, nonce)), 1);
    ASSERT_EQ(c.init(true, &key, nullptr), 1);
    EXPECT_EQ(to_hex(c.get_octets("updated-iv", 16)), to_hex(iv16(5, nonce)));
    // Lengths other than 32 and 16 in an initialisation's parameters fail it.
    size_t twelve = 12;
    const KVRL_PARAM p[] = {KVRL_PARAM_make_size_t("ivlen", &twelve), KVRL_PARAM_make_end()};
    // The key and the 16-byte IV are valid, so the parameter alone makes the call fail.
    EXPECT_EQ(c.init(true, key, iv16(0, nonce), p), 0);
    expect_reason(PROV_R_INVALID_IV_LENGTH, "ivlen 12");
}

// Seal (in pieces) and open every Wycheproof case; nonces other than 12
// bytes are refused at initialisation.
TEST_F(ChaCha, Poly1305Wycheproof) {
    const std::vector<CipherVector> cases = kvrl_test::load_cipher_vectors("wycheproof/chacha20_poly1305_test.json");
    ASSERT_FALSE(cases.empty());
    for (const CipherVector &v : cases) {
        ASSERT_EQ(kvrl_test::table_named(v.name), kvrl_chacha20_poly1305_functions);
        const std::string &what = v.what;
        const Bytes aad = v.aad.empty() ? Bytes() : v.aad[0];
        if (v.iv.size() != 12) {
            CipherCtx c(kvrl_chacha20_poly1305_functions);
            const unsigned char none = 0;
            // Fetches the table's own entry so that an empty nonce can be given as a real pointer
            // with length 0. The data pointer of an empty vector may be null, and a null IV
            // elsewhere in these tests means that none is supplied.
            const auto einit = kvrl_test::dispatch_fn<kvrl_test::Init>(kvrl_chacha20_poly1305_functions,
                                                                       KVRL_FUNC_CIPHER_ENCRYPT_INIT);
            EXPECT_EQ(
                einit(c.get(), v.key.data(), v.key.size(), v.iv.empty() ? &none : v.iv.data(), v.iv.size(), nullptr), 0)
                << what;
            ERR_clear_all();
            continue;
        }
        size_t outl = 0;
        // A case with a spoiled tag cannot be produced by sealing, so it goes straight to the
        // opening half.
        if (v.seal == Check::works) {
            CipherCtx e(kvrl_chacha20_poly1305_functions);
            ASSERT_EQ(e.init(true, v.key, v.iv), 1) << what;
            // A null output marks the input as AAD, which has to come before the text. Pieces of 5
            // leave a shorter last one: 12 bytes go in as 5, 5 and 2.
            for (size_t off = 0; off < aad.size(); off += 5) {
                ASSERT_EQ(e.update(nullptr, &outl, 5, aad.data() + off, std::min<size_t>(5, aad.size() - off)), 1);
            }
            bool ok = false;
            EXPECT_EQ(to_hex(e.run(v.plain, 17, &ok)), to_hex(v.cipher)) << what;
            ASSERT_TRUE(ok) << what;
            // The tag covers the whole message, so it is read after run has closed it.
            EXPECT_EQ(to_hex(e.get_octets("tag", 16)), to_hex(v.tag)) << what;
        }
        CipherCtx d(kvrl_chacha20_poly1305_functions);
        ASSERT_EQ(d.init(false, v.key, v.iv), 1) << what;
        // The expected tag goes in before the data, as the verdict of run depends on it.
        ASSERT_EQ(d.set_octets("tag", v.tag.data(), v.tag.size()), 1) << what;
        if (!aad.empty()) {
            ASSERT_EQ(d.update(nullptr, &outl, aad.size(), aad.data(), aad.size()), 1) << what;
        }
        bool ok = false;
        const Bytes pt = d.run(v.cipher, 64, &ok);
        EXPECT_EQ(ok, v.open == Check::works) << what;
        if (ok) {
            EXPECT_EQ(to_hex(pt), to_hex(v.plain)) << what;
        } else {
            // The reason is checked too, so that a refusal from some other cause, such as a call
            // out of order, does not pass for a failed tag.
            expect_reason(PROV_R_BAD_DECRYPT, what);
        }
    }
}

// RFC 8439 2.8.2, for the AEAD rules below.
const Bytes kKey = kvrl_test::from_hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
const Bytes kNonce = kvrl_test::from_hex("070000004041424344454647");
const Bytes kAad = kvrl_test::from_hex("50515253c0c1c2c3c4c5c6c7");
const std::string kText =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
    "future, sunscreen would be it.";
// Kept as lower-case hex: it is compared as text with what to_hex gives, and turned back into
// bytes where a tag has to be set.
const char *kTag = "1ae10b594f09e26a7e902ecbd0600691";

TEST_F(ChaCha, Poly1305TagIsSixteenBytes) {
    CipherCtx e(kvrl_chacha20_poly1305_functions);
    ASSERT_EQ(e.init(true, kKey, kNonce), 1);
    size_t outl = 0;
    ASSERT_EQ(e.update(nullptr, &outl, kAad.size(), kAad.data(), kAad.size()), 1);
    const Bytes msg(kText.begin(), kText.end());
    bool ok = false;
    const Bytes ct = e.run(msg, 0, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(to_hex(e.get_octets("tag", 16)), kTag);
    for (size_t len : {size_t{1}, size_t{8}, size_t{15}}) {
        // get_octets gives back an empty result when the read is refused. The full tag was read
        // just before, so the length is what is at fault.
        EXPECT_EQ(e.get_octets("tag", len).size(), 0u) << len;
        expect_reason(PROV_R_INVALID_TAG_LENGTH, "read " + std::to_string(len));
        CipherCtx d(kvrl_chacha20_poly1305_functions);
        // A fresh context for each length, set up for opening, so that nothing left by an earlier
        // refusal plays a part.
        ASSERT_EQ(d.init(false, kKey, kNonce), 1);
        const Bytes tag = kvrl_test::from_hex(kTag);
        EXPECT_EQ(d.set_octets("tag", tag.data(), len), 0) << len;
        expect_reason(PROV_R_INVALID_TAG_LENGTH, "set " + std::to_string(len));
    }
}

// Once a message is closed its nonce is spent: neither update nor the
// one-shot entry runs again (a second message would re-key Poly1305 from
// the same keystream), and "ivlen" does not revive it; a new nonce does.
TEST_F(ChaCha, Poly1305ClosedNonceIsNotRunAgain) {
    const Bytes msg(40, 0x61);
    CipherCtx e(kvrl_chacha20_poly1305_functions);
    ASSERT_EQ(e.init(true, kKey, kNonce), 1);
    bool ok = false;
    // run closes the message, and from here on the nonce is spent.
    e.run(msg, 0, &ok);
    ASSERT_TRUE(ok);
    Bytes out(64);
    size_t outl = 0;
    EXPECT_EQ(e.update(out.data(), &outl, out.size(), msg.data(), msg.size()), 0);
    EXPECT_EQ(e.cipher(out.data(), &outl, out.size(), msg.data(), msg.size()), 0);
    // An empty call without buffers, which could otherwise close the message a second time, is
    // refused as well.
    EXPECT_EQ(e.cipher(nullptr, &outl, 0, nullptr, 0), 0);
    // Succeeds because 12 is the length the cipher has; the update after it shows that this did
    // not reopen the context.
    EXPECT_EQ(e.set_size("ivlen", 12), 1);
    EXPECT_EQ(e.update(out.data(), &outl, out.size(), msg.data(), msg.size()), 0);
    // A null key keeps the one already set. The nonce has the same value as before, so what
    // reopens the context is that one is supplied, not that it differs.
    ASSERT_EQ(e.init(true, nullptr, &kNonce), 1);
    EXPECT_EQ(e.update(out.data(), &outl, out.size(), msg.data(), msg.size()), 1);
    // AAD after text is refused.
    EXPECT_EQ(e.update(nullptr, &outl, kAad.size(), kAad.data(), kAad.size()), 0);
    expect_reason(PROV_R_UPDATE_CALL_OUT_OF_ORDER, "aad after text");
}

// Makes the 13 bytes that TLS 1.2 authenticates with a record: the sequence number in 8 big-endian
// bytes, the type, two version bytes and the length. For seq 1 and len 64 that is seven zero
// bytes, then 01 17 03 03 00 40.
Bytes header(uint64_t seq, uint16_t len) {
    Bytes h(13);
    kvrl::store_be64(h.data(), seq);
    h[8] = 0x17;
    h[9] = 3;
    h[10] = 3;
    kvrl::store_be16(h.data() + 11, len);
    return h;
}

// TLS records of 64 and 65 payload bytes equal the general path under the
// record's nonce (the sequence number XORed into the fixed IV) and its
// header as AAD; the receiver opens them and refuses a changed one (its
// plaintext zeroed, the output count left as it was).
TEST_F(ChaCha, Poly1305TlsRecords) {
    const Bytes fixed = kvrl_test::from_hex("a0a1a2a3a4a5a6a7a8a9aaab");
    // 0 makes a record that is nothing but its tag, 64 fills one ChaCha20 block exactly and 65
    // spills one byte into a second.
    for (size_t plen : {size_t{0}, size_t{64}, size_t{65}}) {
        // 1 changes just the last nonce byte; the other value has eight different bytes, so a
        // wrong byte order in the XOR would show.
        for (uint64_t seq : {uint64_t{1}, uint64_t{0x0102030405060708}}) {
            const std::string what = std::to_string(plen) + " bytes, seq " + std::to_string(seq);
            CipherCtx e(kvrl_chacha20_poly1305_functions);
            ASSERT_EQ(e.init(true, &kKey, nullptr), 1);
            ASSERT_EQ(e.set_octets("tlsivfixed", fixed.data(), fixed.size()), 1);
            const Bytes h = header(seq, static_cast<uint16_t>(plen));
            ASSERT_EQ(e.set_octets("tlsaad", h.data(), h.size()), 1);
            // The 16 bytes by which sealing makes the record longer, for the caller to allow for.
            EXPECT_EQ(e.get_size("tlsaadpad"), 16u);
            // The payload is followed by room for the tag, and the length passed in covers both.
            // The same buffer is input and output, so the record is sealed in place.
            Bytes rec(plen + 16, 0x42);
            size_t outl = 0;
            ASSERT_EQ(e.cipher(rec.data(), &outl, rec.size(), rec.data(), rec.size()), 1) << what;
            EXPECT_EQ(outl, plen + 16);

            Bytes nonce = fixed;
            // h starts with the big-endian sequence number, which lands on the last 8 of the 12
            // nonce bytes. For seq 1 the final byte ab becomes aa and the rest stay.
            for (int i = 0; i < 8; ++i) nonce[4 + i] ^= h[i];
            CipherCtx g(kvrl_chacha20_poly1305_functions);
            ASSERT_EQ(g.init(true, kKey, nonce), 1);
            ASSERT_EQ(g.update(nullptr, &outl, h.size(), h.data(), h.size()), 1);
            bool ok = false;
            const Bytes ct = g.run(Bytes(plen, 0x42), 0, &ok);
            ASSERT_TRUE(ok);
            EXPECT_EQ(to_hex(Bytes(rec.begin(), rec.begin() + static_cast<long>(plen))), to_hex(ct)) << what;
            EXPECT_EQ(to_hex(Bytes(rec.end() - 16, rec.end())), to_hex(g.get_octets("tag", 16))) << what;

            for (bool tamper : {false, true}) {
                CipherCtx d(kvrl_chacha20_poly1305_functions);
                ASSERT_EQ(d.init(false, &kKey, nullptr), 1);
                ASSERT_EQ(d.set_octets("tlsivfixed", fixed.data(), fixed.size()), 1);
                // On the receiving side the header gives the length with the tag, 80 for 64 bytes
                // of payload. The context must take off 16 before authenticating it, as the sender
                // authenticated 64.
                const Bytes hd = header(seq, static_cast<uint16_t>(plen + 16));
                ASSERT_EQ(d.set_octets("tlsaad", hd.data(), hd.size()), 1);
                Bytes r = rec;
                // Flips one bit in the tag's last byte and leaves the ciphertext whole, so the
                // refusal comes from comparing the tag.
                if (tamper) r[r.size() - 1] ^= 1;
                // 777 is no length that occurs here, so a count written by mistake on the refused
                // path would be seen.
                outl = 777;
                const int res = d.cipher(r.data(), &outl, r.size(), r.data(), r.size());
                EXPECT_EQ(res, tamper ? 0 : 1) << what;
                if (tamper) {
                    EXPECT_EQ(outl, 777u) << what << ": a refused record leaves the count as it was";
                    // The record is opened in place, so without the clearing the buffer would
                    // still hold bytes that were never authenticated. For an empty payload both
                    // sides are empty.
                    EXPECT_EQ(to_hex(Bytes(r.begin(), r.begin() + static_cast<long>(plen))), to_hex(Bytes(plen, 0)));
                } else {
                    EXPECT_EQ(outl, plen) << what;
                    EXPECT_EQ(to_hex(Bytes(r.begin(), r.begin() + static_cast<long>(plen))), to_hex(Bytes(plen, 0x42)));
                }
            }
        }
    }
    CipherCtx d(kvrl_chacha20_poly1305_functions);
    ASSERT_EQ(d.init(false, &kKey, nullptr), 1);
    // A received record has at least the 16 bytes of its tag. At 15 the header itself is refused,
    // before any data is passed.
    const Bytes h = header(1, 15);
    EXPECT_EQ(d.set_octets("tlsaad", h.data(), h.size()), 0);
    expect_reason(PROV_R_INVALID_DATA, "record of 15 bytes");
}

}  // namespace
