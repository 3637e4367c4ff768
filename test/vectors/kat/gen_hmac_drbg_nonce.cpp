// Known answers for the HMAC-DRBG KDF and the deterministic nonce, from
// Botan 2 (an independent implementation): HMAC_DRBG instantiated with
// entropy || nonce and no personalisation, two generate calls; RFC 6979
// nonces for chosen orders, keys and digests.
#include <botan/bigint.h>
#include <botan/hex.h>
#include <botan/hash.h>
#include <botan/hmac_drbg.h>
#include <botan/mac.h>
#include <botan/rfc6979.h>
#include <iostream>

// Prints one JSON object to standard output, with a "drbg" array and then a "nonces" array. The
// inputs are printed beside the answers, so a reader of the vectors needs nothing from this
// source.
int main() {
    struct D {
        const char *hash, *entropy, *nonce;
    };
    const D ds[] = {
        {"SHA-256", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "2021222324252627"},
        {"SHA-1", "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3", "c0c1c2c3c4c5c6c7c8c9"},
        {"SHA-512", "5a5b5c5d5e5f606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f8081828384858687",
         "0102030405060708090a0b0c0d0e0f10"},
    };
    std::cout << "{\n \"drbg\": [\n";
    // The bound 3, here and in the comma test below, is the number of rows in ds and must follow
    // it.
    for (size_t i = 0; i < 3; ++i) {
        const D &d = ds[i];
        // A new generator for each row, so no state passes from one vector to the next.
        Botan::HMAC_DRBG drbg(Botan::MessageAuthenticationCode::create_or_throw(std::string("HMAC(") + d.hash + ")"));
        // Joining the hex strings before decoding gives entropy || nonce: 32 + 8 = 40 seed bytes
        // in the first row.
        auto seed = Botan::hex_decode(std::string(d.entropy) + d.nonce);
        drbg.initialize_with(seed.data(), seed.size());
        // 40 bytes exercise different block counts: SHA-256 needs two blocks with the second cut
        // to 8 bytes, SHA-1 exactly two, SHA-512 part of one.
        std::vector<uint8_t> a(40), b(40);
        drbg.randomize(a.data(), a.size());
        // HMAC-DRBG updates its key and value after a generate call, so this answer also checks
        // that update; one call for 80 bytes would give a different second half.
        drbg.randomize(b.data(), b.size());
        std::cout << "  {\"digest\": \"" << d.hash << "\", \"entropy\": \"" << d.entropy << "\", \"nonce\": \""
                  << d.nonce << "\", \"first\": \"" << Botan::hex_encode(a, false) << "\", \"second\": \""
                  << Botan::hex_encode(b, false) << "\"}" << (i + 1 < 3 ? "," : "") << "\n";
    }
    std::cout << " ],\n \"nonces\": [\n";
    struct N {
        const char *q, *x, *hash, *msg;
    };
    const N ns[] = {
        // P-256's order with a chosen key.
        {"FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551",
         "C9AFA9D845BA75166B5C215767B1D6934E50A3DB736E4E2F3A7C1B6E77D3FB43", "SHA-256", "sample"},
        {"FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551",
         "C9AFA9D845BA75166B5C215767B1D6934E50A3DB736E4E2F3A7C1B6E77D3FB43", "SHA-1", "sample"},
        {"FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551",
         "C9AFA9D845BA75166B5C215767B1D6934E50A3DB736E4E2F3A7C1B6E77D3FB43", "SHA-512", "test"},
        // A 160-bit order with a 256-bit digest (its leftmost 160 bits).
        {"996F967F6C8E388D9E28D01E205FBA957A5698B1", "411602CB19A6CCC34494D79D98EF1E7ED5AF25F7", "SHA-256", "sample"},
        {"996F967F6C8E388D9E28D01E205FBA957A5698B1", "411602CB19A6CCC34494D79D98EF1E7ED5AF25F7", "SHA-1", "test"},
    };
    for (size_t i = 0; i < sizeof ns / sizeof ns[0]; ++i) {
        const N &n = ns[i];
        // The 0x prefix makes BigInt read the digits as hexadecimal.
        Botan::BigInt q(std::string("0x") + n.q), x(std::string("0x") + n.x);
        auto hash = Botan::HashFunction::create_or_throw(n.hash);
        hash->update(n.msg);
        auto digest = hash->final();
        // The nonce generator takes bits2int(digest) reduced below q, as
        // bits2octets has it.
        Botan::BigInt h(digest.data(), digest.size());
        const size_t qbits = q.bits();
        // Keeps the leftmost qbits bits: a SHA-256 digest with the 160-bit order is shifted right
        // by 256 - 160 = 96. A digest no longer than q, such as SHA-1 with P-256, is used whole;
        // the test also keeps the unsigned subtraction from wrapping.
        if (digest.size() * 8 > qbits) {
            h >>= (digest.size() * 8 - qbits);
        }
        // One subtraction is a full reduction: h is below 2^qbits and q is at least 2^(qbits - 1),
        // so h is below 2q.
        if (h >= q) {
            h -= q;
        }
        // The hash named here drives the HMAC inside the nonce generator, and is the same one that
        // made the digest.
        Botan::BigInt k = Botan::generate_rfc6979_nonce(x, q, h, n.hash);
        std::cout << "  {\"q\": \"" << n.q << "\", \"x\": \"" << n.x << "\", \"digest\": \"" << n.hash
                  << "\", \"message\": \"" << n.msg << "\", \"k\": \"" << k.to_hex_string() << "\"}"
                  << (i + 1 < sizeof ns / sizeof ns[0] ? "," : "") << "\n";
    }
    std::cout << " ]\n}\n";
}
