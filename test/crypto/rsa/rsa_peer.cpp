// The library's side of the RSA interoperability check (rsa_peer_check.py):
// RSAPrivateKey DER files and SHA-256 signatures, PKCS #1 v1.5 and PSS
// (MGF1-SHA-256, 32 bytes of salt), in and out of plain files.
//
//     rsa_peer genkey <bits> <key.der>               a new two-prime key
//     rsa_peer modulus <key.der>                     check the key, print n in hex
//     rsa_peer sign pkcs1|pss <key.der> <msg> <sig>
//     rsa_peer verify pkcs1|pss <key.der> <msg> <sig>   exit 0 valid, 1 invalid
//
// Exit 2 for a failure of another kind, with the reason on stderr.
#include "test/support/session.h"

#include <kovrel/bn.h>
#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>

#include "internal/mem.h"
#include "internal/rsa.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using Key = kvrl::Owned<RSA, RSA_release>;

// Returns 2 so that a command can end with "return fail(...)". The error is only peeked at, and a
// failure outside the library, such as a file that will not open, may leave no code to print.
int fail(const char *why) {
    std::fprintf(stderr, "rsa_peer: %s\n", why);
    std::fprintf(stderr, "rsa_peer: oldest error %lx\n", static_cast<unsigned long>(ERR_peek_oldest_code()));
    return 2;
}

bool read_file(const char *path, Bytes &out) {
    std::ifstream f(path, std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    // The iterators read the stream buffer directly and leave the stream's state alone, so the
    // open decides the result: a missing file gives false, an empty one gives true with out empty.
    return static_cast<bool>(f) || f.eof();
}

bool write_file(const char *path, const unsigned char *p, size_t n) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(p), static_cast<std::streamsize>(n));
    return static_cast<bool>(f);
}

// With out null the encoder supplies the buffer, which is copied and then freed here. An empty
// result stands for a failed encoding.
Bytes der_of(const RSA *rsa) {
    unsigned char *out = nullptr;
    const int len = i2d_RSA_private_key(rsa, &out);
    Bytes der;
    if (len > 0) {
        der.assign(out, out + len);
        KOVREL_free(out);
    }
    return der;
}

// An empty Key covers both an unreadable file and bad DER. The bytes are handed back through der
// only when the whole file was one key.
Key read_key(const char *path, Bytes *der = nullptr) {
    Bytes in;
    if (!read_file(path, in)) {
        return Key();
    }
    const unsigned char *p = in.data();
    Key rsa(d2i_RSA_private_key(nullptr, &p, static_cast<long>(in.size())));
    // The decoder moves p past what it consumed, so a 1191-byte file holding a 1190-byte structure
    // leaves p one short of the end and is refused.
    if (rsa && p != in.data() + in.size()) {
        return Key();  // trailing bytes
    }
    if (der != nullptr) {
        *der = in;
    }
    return rsa;
}

bool sha256_of(const char *path, unsigned char out[32]) {
    Bytes msg;
    kvrl::Owned<EVP_MD, EVP_MD_free> md{EVP_MD_fetch(nullptr, "SHA256", nullptr)};
    unsigned int len = 0;
    return read_file(path, msg) && md && EVP_Digest(msg.data(), msg.size(), out, &len, md.get(), nullptr) == 1;
}

int genkey(int bits, const char *out) {
    Key rsa(RSA_create());
    kvrl::Owned<BIGNUM, BN_free> e{BN_new()};
    // The order matters: both objects are tested before either is used.
    if (!rsa || !e || BN_set_word(e.get(), 65537) != 1 ||
        RSA_make_two_prime_key(rsa.get(), bits, e.get(), nullptr) != 1) {
        return fail("key generation failed");
    }
    const Bytes der = der_of(rsa.get());
    return !der.empty() && write_file(out, der.data(), der.size()) ? 0 : fail("cannot write the key");
}

// The key must pass the full check and encode back to exactly the bytes read.
int modulus(const char *path) {
    Bytes in;
    Key rsa = read_key(path, &in);
    if (!rsa) {
        return fail("cannot read the key");
    }
    if (RSA_check_key_plain(rsa.get()) != 1) {
        return fail("the key check failed");
    }
    // Compares encodings, not numbers: a key that passes the check still fails here if its DER was
    // written differently from the library's own.
    if (der_of(rsa.get()) != in) {
        return fail("the key does not encode back to the bytes read");
    }
    char *h = BN_bn2hex(RSA_get0_modulus(rsa.get()));
    if (h == nullptr) {
        return fail("no memory");
    }
    std::printf("%s\n", h);
    KOVREL_free(h);
    return 0;
}

int sign(bool pss, const char *key, const char *msg, const char *sig) {
    Key rsa = read_key(key);
    unsigned char h[32];
    if (!rsa || !sha256_of(msg, h)) {
        return fail("cannot read the key or the message");
    }
    const int num = RSA_get_modulus_bytes(rsa.get());
    // A signature is as long as the modulus, 256 bytes for 2048 bits, and so is the PSS block
    // below.
    Bytes s(static_cast<size_t>(num));
    if (pss) {
        kvrl::Owned<EVP_MD, EVP_MD_free> md{EVP_MD_fetch(nullptr, "SHA256", nullptr)};
        Bytes em(static_cast<size_t>(num));
        // PSS takes two steps: the encoding already fills the whole block, so the private
        // operation must add no padding.
        if (!md || RSA_pss_encode_with_mgf1(rsa.get(), em.data(), h, md.get(), md.get(), 32) != 1 ||
            RSA_encrypt_with_private(num, em.data(), s.data(), rsa.get(), KVRL_RSA_PAD_NONE) != num) {
            return fail("PSS signing failed");
        }
    } else {
        unsigned int len = 0;
        if (RSA_sign(NID_SHA256, h, 32, s.data(), &len, rsa.get()) != 1 || len != s.size()) {
            return fail("PKCS #1 v1.5 signing failed");
        }
    }
    return write_file(sig, s.data(), s.size()) ? 0 : fail("cannot write the signature");
}

int verify(bool pss, const char *key, const char *msg, const char *sig) {
    Key rsa = read_key(key);
    unsigned char h[32];
    Bytes s;
    if (!rsa || !sha256_of(msg, h) || !read_file(sig, s)) {
        return fail("cannot read the key, the message or the signature");
    }
    int ok = 0;
    if (pss) {
        kvrl::Owned<EVP_MD, EVP_MD_free> md{EVP_MD_fetch(nullptr, "SHA256", nullptr)};
        const int num = RSA_get_modulus_bytes(rsa.get());
        Bytes em(static_cast<size_t>(num));
        // The size test must come first, because num bytes are read from s whatever it holds. A
        // 255-byte signature under a 2048-bit key stops here and counts as invalid.
        ok = md && s.size() == em.size() &&
             RSA_recover_with_public(num, s.data(), em.data(), rsa.get(), KVRL_RSA_PAD_NONE) == num &&
             RSA_pss_verify_with_mgf1(rsa.get(), h, md.get(), md.get(), em.data(), 32) == 1;
    } else {
        // Here the real size is passed on, and the library judges the length itself.
        ok = RSA_verify_digest(NID_SHA256, h, 32, s.data(), static_cast<unsigned>(s.size()), rsa.get());
    }
    // A rejected signature leaves errors queued, but it is an ordinary answer here (exit 1), so
    // they are dropped.
    ERR_clear_all();
    return ok == 1 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    // Declared first so that it outlives the keys and digests, which are all released inside the
    // commands.
    kvrl_test::Session session;
    if (!session.ok()) {
        return fail("cannot open the library");
    }
    // Without arguments cmd is empty, matches no command and falls through to the usage text. The
    // argc values below include the program name.
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "genkey" && argc == 4) {
        return genkey(std::atoi(argv[2]), argv[3]);
    }
    if (cmd == "modulus" && argc == 3) {
        return modulus(argv[2]);
    }
    if ((cmd == "sign" || cmd == "verify") && argc == 6) {
        const std::string scheme = argv[2];
        if (scheme != "pkcs1" && scheme != "pss") {
            return fail("the scheme is pkcs1 or pss");
        }
        return cmd == "sign" ? sign(scheme == "pss", argv[3], argv[4], argv[5])
                             : verify(scheme == "pss", argv[3], argv[4], argv[5]);
    }
    std::fprintf(stderr, "usage: rsa_peer genkey|modulus|sign|verify ...\n");
    return 2;
}
