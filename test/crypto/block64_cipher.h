// Shared checks for the 64-bit block ciphers with the DES-style mode
// routines (Blowfish, CAST-128, IDEA, RC2): known answers from a vector
// file, and the mode routines against the block function.
#pragma once

#include "test/support/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kvrl_test {

using Bytes = std::vector<uint8_t>;

class Block64Cipher {
  public:
    virtual ~Block64Cipher() = default;
    // bits: the effective key bits for RC2, ignored by the others.
    virtual void set_key(const Bytes &key, int bits) = 0;
    virtual void ecb(const uint8_t *in, uint8_t *out, int enc) = 0;
    virtual int cbc(const uint8_t *in, uint8_t *out, size_t len, uint8_t iv[8], int enc) = 0;
    virtual void cfb64(const uint8_t *in, uint8_t *out, size_t len, uint8_t iv[8], int *num, int enc) = 0;
    virtual void ofb64(const uint8_t *in, uint8_t *out, size_t len, uint8_t iv[8], int *num) = 0;
    // IDEA's stream modes stop at a negative position; the others use its
    // low three bits.
    virtual bool negative_position_stops() const { return false; }
};

// The "ecb" cases of a vector file: encrypt, decrypt, in place.
inline void check_ecb_file(Block64Cipher &c, const std::string &file) {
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
inline void check_mode_file(Block64Cipher &c, const std::string &file) {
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
                ASSERT_EQ(1, c.cbc(buf.data(), buf.data(), buf.size(), iv.data(), enc));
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
inline void check_modes(Block64Cipher &c) {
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
        ASSERT_EQ(1, c.cbc(pt.data(), out.data(), 32, iv.data(), 1));
        EXPECT_EQ(want, out);
        EXPECT_EQ(Bytes(out.end() - 8, out.end()), iv);
        iv = iv0;
        ASSERT_EQ(1, c.cbc(out.data(), out.data(), 32, iv.data(), 0));
        EXPECT_EQ(Bytes(pt.begin(), pt.begin() + 32), out);
        EXPECT_EQ(Bytes(want.end() - 8, want.end()), iv);
    }
    // CBC refuses a partial last block: nothing read past the length,
    // nothing written, IV untouched.
    for (size_t len : {size_t{12}, size_t{1}, size_t{7}, size_t{31}}) {
        for (int enc : {1, 0}) {
            Bytes out(40, 0xee), iv = iv0;
            EXPECT_EQ(0, c.cbc(pt.data(), out.data(), len, iv.data(), enc)) << len;
            EXPECT_EQ(Bytes(40, 0xee), out);
            EXPECT_EQ(iv0, iv);
        }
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

}  // namespace kvrl_test
