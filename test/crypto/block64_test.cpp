// The 64-bit block ciphers with the shared mode routines (Blowfish,
// CAST-128, DES, IDEA, RC2), as one table: known answers from each
// cipher's vector file, and every mode routine against the block function.
// The cipher-specific rules (key lengths and the like) are in each
// cipher's own test.
#include "test/support/json.h"

#include "internal/blowfish.h"
#include "internal/cast.h"
#include "internal/des.h"
#include "internal/idea.h"
#include "internal/rc2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using kvrl_test::Json;
using kvrl_test::vector_path;
using Bytes = std::vector<uint8_t>;

struct IdeaKeys {
    IDEA_KEY enc, dec;  // IDEA's direction is in the schedule
};

// The key schedule of whichever cipher a row stands for.
union Schedule {
    BF_KEY bf;
    CAST_KEY cast;
    DES_KEY des;
    IdeaKeys idea;
    RC2_KEY rc2;
};

struct Block64Impl {
    const char *name;
    const char *kat_file;      // its "ecb" cases (and "modes" cases, if any); null: known answers elsewhere
    const char *mode_keys[2];  // hex keys for the mode check (null: unused)
    int mode_bits;             // effective key bits (RC2), 0 for the others
    // IDEA's stream modes stop at a negative position; the others use its
    // low three bits.
    bool negative_position_stops;
    // False when the cipher refuses the key.  bits: RC2's effective bits,
    // ignored by the others.
    bool (*set_key)(Schedule &k, const Bytes &key, int bits);
    void (*ecb)(const uint8_t *in, uint8_t *out, const Schedule &k, int enc);
    void (*cbc)(const uint8_t *in, uint8_t *out, size_t len, const Schedule &k, uint8_t iv[8], int enc);
    void (*cfb64)(const uint8_t *in, uint8_t *out, size_t len, const Schedule &k, uint8_t iv[8], int *num, int enc);
    void (*ofb64)(const uint8_t *in, uint8_t *out, size_t len, const Schedule &k, uint8_t iv[8], int *num);
};

void PrintTo(const Block64Impl &impl, std::ostream *os) { *os << impl.name; }

// clang-format off
const Block64Impl kBlock64[] = {
    {"Blowfish", "kat/blowfish.json", {"0123456789abcdeff0e1", nullptr}, 0, false,
     [](Schedule &k, const Bytes &key, int) {
         kvrl_bf_set_key(&k.bf, int(key.size()), key.data());
         return true;
     },
     [](const uint8_t *in, uint8_t *out, const Schedule &k, int enc) { kvrl_bf_ecb_encrypt(in, out, &k.bf, enc); },
     [](const uint8_t *in, uint8_t *out, size_t len, const Schedule &k, uint8_t iv[8], int enc) {
         kvrl_bf_cbc_encrypt(in, out, len, &k.bf, iv, enc);
     },
     [](const uint8_t *in, uint8_t *out, size_t len, const Schedule &k, uint8_t iv[8], int *num, int enc) {
         kvrl_bf_cfb64_encrypt(in, out, len, &k.bf, iv, num, enc);
     },
     [](const uint8_t *in, uint8_t *out, size_t len, const Schedule &k, uint8_t iv[8], int *num) {
         kvrl_bf_ofb64_encrypt(in, out, len, &k.bf, iv, num);
     }},
    // Both round counts: 12 rounds up to 80 key bits, 16 above.
    {"CAST128", "kat/cast128.json", {"0738699acb", "0738699acbfc2d5e8fc0f1225384b5e6"}, 0, false,
     [](Schedule &k, const Bytes &key, int) {
         kvrl_cast_set_key(&k.cast, int(key.size()), key.data());
         return true;
     },
     [](const uint8_t *in, uint8_t *out, const Schedule &k, int enc) { kvrl_cast_ecb_encrypt(in, out, &k.cast, enc); },
     [](const uint8_t *in, uint8_t *out, size_t len, const Schedule &k, uint8_t iv[8], int enc) {
         kvrl_cast_cbc_encrypt(in, out, len, &k.cast, iv, enc);
     },
     [](const uint8_t *in, uint8_t *out, size_t len, const Schedule &k, uint8_t iv[8], int *num, int enc) {
         kvrl_cast_cfb64_encrypt(in, out, len, &k.cast, iv, num, enc);
     },
     [](const uint8_t *in, uint8_t *out, size_t len, const Schedule &k, uint8_t iv[8], int *num) {
         kvrl_cast_ofb64_encrypt(in, out, len, &k.cast, iv, num);
     }},
    // DES's known answers (FIPS 81, ACVP) are in des_test.
    {"DES", nullptr, {"0123456789abcdef", nullptr}, 0, false,
     [](Schedule &k, const Bytes &key, int) {
         if (key.size() != 8) {
             return false;
         }
         kvrl_des_set_key_unchecked(key.data(), &k.des);
         return true;
     },
     [](const uint8_t *in, uint8_t *out, const Schedule &k, int enc) { kvrl_des_ecb_encrypt(in, out, &k.des, enc); },
     [](const uint8_t *in, uint8_t *out, size_t len, const Schedule &k, uint8_t iv[8], int enc) {
         return kvrl_des_ncbc_encrypt(in, out, len, &k.des, iv, enc);
     },
     [](const uint8_t *in, uint8_t *out, size_t len, const Schedule &k, uint8_t iv[8], int *num, int enc) {
         kvrl_des_cfb64_encrypt(in, out, len, &k.des, iv, num, enc);
     },
     [](const uint8_t *in, uint8_t *out, size_t len, const Schedule &k, uint8_t iv[8], int *num) {
         kvrl_des_ofb64_encrypt(in, out, len, &k.des, iv, num);
     }},
    {"IDEA", "kat/idea.json", {"2bd6459f82c5b300952c49104881ff48", nullptr}, 0, true,
     [](Schedule &k, const Bytes &key, int) {
         if (key.size() != 16) {
             return false;
         }
         kvrl_idea_set_encrypt_key(key.data(), &k.idea.enc);
         kvrl_idea_set_decrypt_key(&k.idea.enc, &k.idea.dec);
         return true;
     },
     [](const uint8_t *in, uint8_t *out, const Schedule &k, int enc) {
         kvrl_idea_ecb_encrypt(in, out, enc ? &k.idea.enc : &k.idea.dec);
     },
     [](const uint8_t *in, uint8_t *out, size_t len, const Schedule &k, uint8_t iv[8], int enc) {
         kvrl_idea_cbc_encrypt(in, out, len, enc ? &k.idea.enc : &k.idea.dec, iv, enc);
     },
     [](const uint8_t *in, uint8_t *out, size_t len, const Schedule &k, uint8_t iv[8], int *num, int enc) {
         kvrl_idea_cfb64_encrypt(in, out, len, &k.idea.enc, iv, num, enc);
     },
     [](const uint8_t *in, uint8_t *out, size_t len, const Schedule &k, uint8_t iv[8], int *num) {
         kvrl_idea_ofb64_encrypt(in, out, len, &k.idea.enc, iv, num);
     }},
    {"RC2", "kat/rc2.json", {"88bca90e90875a7f", nullptr}, 64, false,
     [](Schedule &k, const Bytes &key, int bits) {
         kvrl_rc2_set_key(&k.rc2, int(key.size()), key.data(), bits);
         return true;
     },
     [](const uint8_t *in, uint8_t *out, const Schedule &k, int enc) { kvrl_rc2_ecb_encrypt(in, out, &k.rc2, enc); },
     [](const uint8_t *in, uint8_t *out, size_t len, const Schedule &k, uint8_t iv[8], int enc) {
         kvrl_rc2_cbc_encrypt(in, out, len, &k.rc2, iv, enc);
     },
     [](const uint8_t *in, uint8_t *out, size_t len, const Schedule &k, uint8_t iv[8], int *num, int enc) {
         kvrl_rc2_cfb64_encrypt(in, out, len, &k.rc2, iv, num, enc);
     },
     [](const uint8_t *in, uint8_t *out, size_t len, const Schedule &k, uint8_t iv[8], int *num) {
         kvrl_rc2_ofb64_encrypt(in, out, len, &k.rc2, iv, num);
     }},
};
// clang-format on

// A row with its schedule: the cipher as the checks drive it.
class Keyed {
  public:
    explicit Keyed(const Block64Impl &impl) : impl_(impl) {}
    void set_key(const Bytes &key, int bits) { ASSERT_TRUE(impl_.set_key(k_, key, bits)) << impl_.name; }
    void ecb(const uint8_t *in, uint8_t *out, int enc) { impl_.ecb(in, out, k_, enc); }
    void cbc(const uint8_t *in, uint8_t *out, size_t len, uint8_t iv[8], int enc) {
        impl_.cbc(in, out, len, k_, iv, enc);
    }
    void cfb64(const uint8_t *in, uint8_t *out, size_t len, uint8_t iv[8], int *num, int enc) {
        impl_.cfb64(in, out, len, k_, iv, num, enc);
    }
    void ofb64(const uint8_t *in, uint8_t *out, size_t len, uint8_t iv[8], int *num) {
        impl_.ofb64(in, out, len, k_, iv, num);
    }
    bool negative_position_stops() const { return impl_.negative_position_stops; }

  private:
    const Block64Impl &impl_;
    Schedule k_{};
};

// The "ecb" cases of a vector file: encrypt, decrypt, in place.
void check_ecb_file(Keyed &c, const std::string &file) {
    auto doc = Json::parse_file(vector_path(file));
    for (const auto &t : doc["ecb"].array()) {
        SCOPED_TRACE(t["key"].str() + " " + t["plaintext"].str());
        c.set_key(t.hex("key"), t.has("bits") ? static_cast<int>(t["bits"].integer()) : 0);
        Bytes pt = t.hex("plaintext"), ct = t.hex("ciphertext"), out(8);
        c.ecb(pt.data(), out.data(), 1);
        EXPECT_EQ(ct, out);
        c.ecb(out.data(), out.data(), 0);
        EXPECT_EQ(pt, out);
    }
}

// The "modes" cases of a vector file (cbc, cfb64, ofb64), both directions.
void check_mode_file(Keyed &c, const std::string &file) {
    auto doc = Json::parse_file(vector_path(file));
    for (const auto &t : doc["modes"].array()) {
        const std::string mode = t["mode"].str();
        SCOPED_TRACE(mode);
        c.set_key(t.hex("key"), 0);
        Bytes pt = t.hex("plaintext"), ct = t.hex("ciphertext");
        for (int enc : {1, 0}) {
            Bytes buf = enc ? pt : ct, iv = t.hex("iv");
            int num = 0;
            if (mode == "cbc") {
                c.cbc(buf.data(), buf.data(), buf.size(), iv.data(), enc);
            } else if (mode == "cfb64") {
                c.cfb64(buf.data(), buf.data(), buf.size(), iv.data(), &num, enc);
            } else {
                c.ofb64(buf.data(), buf.data(), buf.size(), iv.data(), &num);
            }
            EXPECT_EQ(enc ? ct : pt, buf) << "enc " << enc;
        }
    }
}

// The mode routines against the block function, on a key already set.
void check_modes(Keyed &c) {
    const Bytes iv0 = {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
    Bytes pt(37);
    for (size_t i = 0; i < pt.size(); ++i) {
        pt[i] = static_cast<uint8_t>(11 * i + 5);
    }
    auto xor8 = [](uint8_t *d, const uint8_t *s, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            d[i] ^= s[i];
        }
    };

    // CBC: chaining as the definition says, the IV left as the last
    // ciphertext block, in-place decryption.
    {
        Bytes want(32), chain = iv0;
        for (size_t i = 0; i < 32; i += 8) {
            uint8_t b[8];
            std::memcpy(b, &pt[i], 8);
            xor8(b, chain.data(), 8);
            c.ecb(b, &want[i], 1);
            std::memcpy(chain.data(), &want[i], 8);
        }
        Bytes out(32), iv = iv0;
        c.cbc(pt.data(), out.data(), 32, iv.data(), 1);
        EXPECT_EQ(want, out);
        EXPECT_EQ(Bytes(out.end() - 8, out.end()), iv);
        iv = iv0;
        c.cbc(out.data(), out.data(), 32, iv.data(), 0);
        EXPECT_EQ(Bytes(pt.begin(), pt.begin() + 32), out);
        EXPECT_EQ(Bytes(want.end() - 8, want.end()), iv);
    }
    // CBC encryption takes a partial last block with zero bytes appended
    // and writes it whole (12 bytes write 16), the IV ending as that last
    // ciphertext block; no input byte past the length is read (the input
    // here ends at the length).
    for (size_t len : {size_t{12}, size_t{1}, size_t{7}, size_t{31}}) {
        SCOPED_TRACE(len);
        const size_t whole = (len + 7) / 8 * 8;
        const Bytes in(pt.begin(), pt.begin() + static_cast<std::ptrdiff_t>(len));
        Bytes padded(whole, 0);
        std::copy(in.begin(), in.end(), padded.begin());
        Bytes want(40, 0xee), chain = iv0;
        for (size_t i = 0; i < whole; i += 8) {
            uint8_t b[8];
            std::memcpy(b, &padded[i], 8);
            xor8(b, chain.data(), 8);
            c.ecb(b, &want[i], 1);
            std::memcpy(chain.data(), &want[i], 8);
        }
        Bytes out(40, 0xee), iv = iv0;
        c.cbc(in.data(), out.data(), len, iv.data(), 1);
        EXPECT_EQ(want, out);
        EXPECT_EQ(chain, iv);
        // Decryption of the padded blocks gives the plaintext and the zeros.
        Bytes back(whole), iv2 = iv0;
        c.cbc(out.data(), back.data(), whole, iv2.data(), 0);
        EXPECT_EQ(padded, back);
        EXPECT_EQ(chain, iv2);
    }
    // CFB-64 and OFB against the definition, in one call and in pieces.
    Bytes cfb(pt.size()), ofb(pt.size());
    {
        Bytes reg = iv0, ks = iv0;
        for (size_t i = 0; i < pt.size(); i += 8) {
            const size_t n = std::min<size_t>(8, pt.size() - i);
            uint8_t e[8];
            c.ecb(reg.data(), e, 1);
            for (size_t j = 0; j < n; ++j) {
                cfb[i + j] = static_cast<uint8_t>(pt[i + j] ^ e[j]);
            }
            std::memcpy(reg.data(), &cfb[i], n);
            c.ecb(ks.data(), ks.data(), 1);
            for (size_t j = 0; j < n; ++j) {
                ofb[i + j] = static_cast<uint8_t>(pt[i + j] ^ ks[j]);
            }
        }
    }
    for (size_t piece : {size_t{1}, size_t{3}, size_t{8}, size_t{9}, pt.size()}) {
        SCOPED_TRACE("piece " + std::to_string(piece));
        Bytes a(pt.size()), b(pt.size()), d(pt.size()), iva = iv0, ivb = iv0, ivd = iv0;
        int na = 0, nb = 0, nd = 0;
        for (size_t off = 0; off < pt.size(); off += piece) {
            const size_t n = std::min(piece, pt.size() - off);
            c.cfb64(pt.data() + off, a.data() + off, n, iva.data(), &na, 1);
            c.ofb64(pt.data() + off, b.data() + off, n, ivb.data(), &nb);
        }
        EXPECT_EQ(cfb, a);
        EXPECT_EQ(ofb, b);
        EXPECT_EQ(static_cast<int>(pt.size() % 8), na);
        EXPECT_EQ(static_cast<int>(pt.size() % 8), nb);
        for (size_t off = 0; off < pt.size(); off += piece) {
            c.cfb64(a.data() + off, d.data() + off, std::min(piece, pt.size() - off), ivd.data(), &nd, 0);
        }
        EXPECT_EQ(pt, d);
    }
    // Position counters: length 0 keeps the IV and stores the low three
    // bits back; OFB from position 3 over 4 bytes makes no new block.
    for (int start : {0, 5, 9}) {
        Bytes iv = iv0;
        int n1 = start, n2 = start;
        c.cfb64(pt.data(), nullptr, 0, iv.data(), &n1, 1);
        c.ofb64(pt.data(), nullptr, 0, iv.data(), &n2);
        EXPECT_EQ(start & 7, n1);
        EXPECT_EQ(start & 7, n2);
        EXPECT_EQ(iv0, iv);
    }
    {
        Bytes iv = iv0, out(4);
        int num = 3;
        c.ofb64(pt.data(), out.data(), 4, iv.data(), &num);
        EXPECT_EQ(7, num);
        EXPECT_EQ(iv0, iv);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(pt[i] ^ iv0[3 + i], out[i]);
        }
    }
    // A negative position: IDEA stops and sets -1; the others continue at
    // the low three bits (-1 is position 7).
    for (int start : {-1, -3}) {
        Bytes iv = iv0, out(3, 0xee);
        int num = start;
        c.cfb64(pt.data(), out.data(), 3, iv.data(), &num, 1);
        if (c.negative_position_stops()) {
            EXPECT_EQ(-1, num);
            EXPECT_EQ(Bytes(3, 0xee), out);
            EXPECT_EQ(iv0, iv);
        } else {
            const int p = start & 7;
            EXPECT_EQ((p + 3) % 8, num);
            EXPECT_EQ(pt[0] ^ iv0[static_cast<size_t>(p)], out[0]);
        }
    }
}

class Block64 : public ::testing::TestWithParam<Block64Impl> {};

TEST_P(Block64, KnownAnswers) {
    const Block64Impl &impl = GetParam();
    if (impl.kat_file == nullptr) {
        GTEST_SKIP() << impl.name << " has its known answers in its own test";
    }
    Keyed c(impl);
    check_ecb_file(c, impl.kat_file);
    if (Json::parse_file(vector_path(impl.kat_file)).has("modes")) {
        check_mode_file(c, impl.kat_file);
    }
}

TEST_P(Block64, ModeRoutines) {
    const Block64Impl &impl = GetParam();
    for (const char *hex : impl.mode_keys) {
        if (hex == nullptr) {
            continue;
        }
        SCOPED_TRACE(hex);
        Keyed c(impl);
        c.set_key(kvrl_test::from_hex(hex), impl.mode_bits);
        check_modes(c);
    }
}

INSTANTIATE_TEST_SUITE_P(Ciphers, Block64, ::testing::ValuesIn(kBlock64),
                         [](const ::testing::TestParamInfo<Block64Impl> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
