// SEED: RFC 4269 known answers through the block functions and ECB, and
// the CBC, CFB-128 and OFB routines over the generic modes (known answers
// of an independent implementation, pieces, in place, refusals).
#include "test/crypto/block128_kat.h"
#include "test/support/opener.h"

#include "internal/seed.h"

#include <string>

namespace {

using kvrl_test::Json;
using kvrl_test::to_hex;
using kvrl_test::vector_path;
using Bytes = std::vector<uint8_t>;

TEST(Seed, KnownAnswers) {
    SEED_KEY k;
    kvrl_test::Cipher128 c{[&](const std::vector<uint8_t> &key) { kvrl_seed_set_key(key.data(), &k); },
                           [&](const uint8_t *in, uint8_t *out) { kvrl_seed_encrypt(in, out, &k); },
                           [&](const uint8_t *in, uint8_t *out) { kvrl_seed_decrypt(in, out, &k); }};
    kvrl_test::check_ecb128_file(c, "kat/seed.json");
    kvrl_test::Cipher128 ecb{[&](const std::vector<uint8_t> &key) { kvrl_seed_set_key(key.data(), &k); },
                             [&](const uint8_t *in, uint8_t *out) { kvrl_seed_ecb_encrypt(in, out, &k, 1); },
                             [&](const uint8_t *in, uint8_t *out) { kvrl_seed_ecb_encrypt(in, out, &k, 0); }};
    kvrl_test::check_ecb128_file(ecb, "kat/seed.json");
}

enum class Mode { CBC, CFB128, OFB };

Mode mode_of(const std::string &name) {
    if (name == "CBC") {
        return Mode::CBC;
    }
    if (name == "CFB128") {
        return Mode::CFB128;
    }
    EXPECT_EQ(name, "OFB");
    return Mode::OFB;
}

// One stream through a mode routine, in calls of at most `piece` bytes
// (0: one call; CBC pieces must be whole blocks), with the IV buffer and
// the position carried from call to call.  The IV buffer's final state is
// left in iv.
Bytes run(Mode m, const SEED_KEY &k, Bytes &iv, const Bytes &in, bool enc, size_t piece, bool in_place) {
    Bytes out = in_place ? in : Bytes(in.size(), 0xEE);
    const uint8_t *src = in_place ? out.data() : in.data();
    int num = 0;
    const size_t step = piece == 0 ? in.size() : piece;
    for (size_t off = 0; off < in.size(); off += step) {
        const size_t len = std::min(step, in.size() - off);
        switch (m) {
        case Mode::CBC:
            kvrl_seed_cbc_encrypt(src + off, out.data() + off, len, &k, iv.data(), enc ? 1 : 0);
            break;
        case Mode::CFB128:
            kvrl_seed_cfb128_encrypt(src + off, out.data() + off, len, &k, iv.data(), &num, enc ? 1 : 0);
            break;
        case Mode::OFB:
            kvrl_seed_ofb128_encrypt(src + off, out.data() + off, len, &k, iv.data(), &num);
            break;
        }
    }
    EXPECT_EQ(num, m == Mode::CBC ? 0 : static_cast<int>(in.size() % 16));
    return out;
}

class SeedModes : public kvrl_test::OpenerTest {};

TEST_F(SeedModes, KnownAnswersInPiecesAndInPlace) {
    const Json doc = Json::parse_file(vector_path("kat/seed.json"));
    size_t cases = 0;
    for (const Json &t : doc["modes"].array()) {
        const Mode m = mode_of(t["mode"].str());
        SEED_KEY k;
        kvrl_seed_set_key(t.hex("key").data(), &k);
        const Bytes iv0 = t.hex("iv"), pt = t.hex("plaintext"), ct = t.hex("ciphertext");
        // CBC splits only at block boundaries; the stream modes anywhere.
        const std::vector<size_t> pieces =
            m == Mode::CBC ? std::vector<size_t>{0, 16, 32} : std::vector<size_t>{0, 1, 7, 15, 16, 17};
        for (size_t piece : pieces) {
            for (bool in_place : {false, true}) {
                const std::string what = t["mode"].str() + " " + t["key"].str() + " piece " + std::to_string(piece) +
                                         (in_place ? " in place" : "");
                Bytes iv = iv0;
                EXPECT_EQ(to_hex(run(m, k, iv, pt, true, piece, in_place)), to_hex(ct)) << what;
                Bytes end_iv = iv;
                iv = iv0;
                EXPECT_EQ(to_hex(run(m, k, iv, ct, false, piece, in_place)), to_hex(pt)) << what;
                // Both directions leave the same chaining state.
                EXPECT_EQ(to_hex(iv), to_hex(end_iv)) << what;
                if (m == Mode::CBC) {
                    EXPECT_EQ(to_hex(iv), to_hex(Bytes(ct.end() - 16, ct.end()))) << what;
                }
            }
        }
        ++cases;
    }
    EXPECT_GT(cases, 0u);
}

TEST_F(SeedModes, Refusals) {
    SEED_KEY k;
    const Bytes key(16, 0x42);
    kvrl_seed_set_key(key.data(), &k);
    const Bytes in(48, 0x11), iv0(16, 0x22);

    // CBC with length 0 touches nothing; a final partial block is padded
    // with zeros and written whole, and decrypts back to its bytes alone.
    for (int enc : {1, 0}) {
        Bytes out(48, 0xEE), iv = iv0;
        kvrl_seed_cbc_encrypt(in.data(), out.data(), 0, &k, iv.data(), enc);
        EXPECT_EQ(out, Bytes(48, 0xEE)) << " enc " << enc;
        EXPECT_EQ(iv, iv0) << " enc " << enc;
    }
    {
        Bytes out(48, 0xEE), iv = iv0;
        kvrl_seed_cbc_encrypt(in.data(), out.data(), 17, &k, iv.data(), 1);
        unsigned char x[16], first[16], last[16];
        for (int i = 0; i < 16; ++i) x[i] = static_cast<unsigned char>(in[i] ^ iv0[i]);
        kvrl_seed_encrypt(x, first, &k);
        for (int i = 0; i < 16; ++i) x[i] = static_cast<unsigned char>((i == 0 ? in[16] : 0) ^ first[i]);
        kvrl_seed_encrypt(x, last, &k);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), Bytes(first, first + 16));
        EXPECT_EQ(Bytes(out.begin() + 16, out.begin() + 32), Bytes(last, last + 16));
        EXPECT_EQ(Bytes(out.begin() + 32, out.end()), Bytes(16, 0xEE));
        EXPECT_EQ(iv, Bytes(last, last + 16));
        Bytes back(48, 0xEE);
        iv = iv0;
        kvrl_seed_cbc_encrypt(out.data(), back.data(), 17, &k, iv.data(), 0);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + 17), Bytes(in.begin(), in.begin() + 17));
        EXPECT_EQ(Bytes(back.begin() + 17, back.end()), Bytes(31, 0xEE));
        EXPECT_EQ(iv, Bytes(last, last + 16));
    }

    // A negative position: set to -1, output and IV buffer untouched.
    for (int start : {-1, -5}) {
        for (Mode m : {Mode::CFB128, Mode::OFB}) {
            Bytes out(48, 0xEE), iv = iv0;
            int num = start;
            if (m == Mode::CFB128) {
                kvrl_seed_cfb128_encrypt(in.data(), out.data(), in.size(), &k, iv.data(), &num, 1);
            } else {
                kvrl_seed_ofb128_encrypt(in.data(), out.data(), in.size(), &k, iv.data(), &num);
            }
            EXPECT_EQ(num, -1) << start;
            EXPECT_EQ(out, Bytes(48, 0xEE)) << start;
            EXPECT_EQ(iv, iv0) << start;
        }
    }
}

// Any non-zero direction flag encrypts, as the block-mode convention has it.
TEST_F(SeedModes, NonZeroDirectionEncrypts) {
    SEED_KEY k;
    const Bytes key(16, 0x07), in(32, 0x5A), iv0(16, 0x01);
    kvrl_seed_set_key(key.data(), &k);
    Bytes a(32), b(32), iva = iv0, ivb = iv0;
    kvrl_seed_cbc_encrypt(in.data(), a.data(), in.size(), &k, iva.data(), 1);
    kvrl_seed_cbc_encrypt(in.data(), b.data(), in.size(), &k, ivb.data(), -3);
    EXPECT_EQ(a, b);
    int na = 0, nb = 0;
    iva = ivb = iv0;
    kvrl_seed_cfb128_encrypt(in.data(), a.data(), in.size(), &k, iva.data(), &na, 1);
    kvrl_seed_cfb128_encrypt(in.data(), b.data(), in.size(), &k, ivb.data(), &nb, 2);
    EXPECT_EQ(a, b);
}

}  // namespace
