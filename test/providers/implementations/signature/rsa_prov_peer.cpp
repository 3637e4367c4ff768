// The provider side of the RSA interoperability check (the RSA peer
// script of test/crypto/rsa, run with this program): the same commands as
// the crypto layer's peer, but keys are made and signatures made and
// checked through EVP by name with the default provider.  Keys read from
// RSAPrivateKey DER become legacy key objects, which the envelope hands to
// the provider's key management; generated keys are written through the
// legacy view of the provider's key.
//
//     rsa_prov_peer genkey <bits> <key.der>
//     rsa_prov_peer modulus <key.der>
//     rsa_prov_peer sign pkcs1|pss <key.der> <msg> <sig>
//     rsa_prov_peer verify pkcs1|pss <key.der> <msg> <sig>   exit 0 valid, 1 invalid
//
// PSS is MGF1 with SHA-256 and 32 bytes of salt.  Exit 2 for a failure of
// another kind, with the reason on stderr.
#include "test/support/session.h"

#include <kovrel/bn.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pkey.h>

#include "internal/mem.h"
#include "internal/rsa.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using Pkey = kvrl::Owned<EVP_PKEY, EVP_PKEY_release>;

int fail(const char *why) {
    std::fprintf(stderr, "rsa_prov_peer: %s\n", why);
    std::fprintf(stderr, "rsa_prov_peer: oldest error %lx\n", static_cast<unsigned long>(ERR_peek_oldest_code()));
    return 2;
}

bool read_file(const char *path, Bytes &out) {
    std::ifstream f(path, std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return static_cast<bool>(f) || f.eof();
}

bool write_file(const char *path, const Bytes &b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
    return static_cast<bool>(f);
}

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

// The key of an RSAPrivateKey file as a legacy key object.
Pkey read_key(const char *path, Bytes *der = nullptr) {
    Bytes in;
    if (!read_file(path, in)) {
        return Pkey();
    }
    const unsigned char *p = in.data();
    RSA *rsa = d2i_RSA_private_key(nullptr, &p, static_cast<long>(in.size()));
    if (rsa == nullptr || p != in.data() + in.size()) {
        RSA_release(rsa);
        return Pkey();
    }
    Pkey key(EVP_PKEY_new());
    if (key == nullptr || EVP_PKEY_attach_legacy_key(key.get(), EVP_PKEY_RSA, rsa) != 1) {
        RSA_release(rsa);
        return Pkey();
    }
    if (der != nullptr) {
        *der = in;
    }
    return key;
}

int genkey(unsigned int bits, const char *out) {
    kvrl::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_release> c(EVP_PKEY_CTX_new_for_name(nullptr, "RSA", nullptr));
    KVRL_PARAM p[] = {KVRL_PARAM_make_uint("bits", &bits), KVRL_PARAM_make_end()};
    EVP_PKEY *k = nullptr;
    if (c == nullptr || EVP_PKEY_init_keygen(c.get()) != 1 || EVP_PKEY_CTX_apply_params(c.get(), p) != 1 ||
        EVP_PKEY_generate(c.get(), &k) != 1) {
        return fail("key generation failed");
    }
    Pkey key(k);
    kvrl::Owned<RSA, RSA_release> rsa(EVP_PKEY_get1_RSA_inner(key.get()));
    const Bytes der = rsa != nullptr ? der_of(rsa.get()) : Bytes();
    return !der.empty() && write_file(out, der) ? 0 : fail("cannot write the key");
}

// The provider's checks pass, and its copy of the key encodes back to the
// bytes read; n as the provider reports it.
int modulus(const char *path) {
    Bytes in;
    Pkey key = read_key(path, &in);
    if (key == nullptr) {
        return fail("cannot read the key");
    }
    kvrl::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_release> c(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    if (c == nullptr || EVP_PKEY_pairwise_check(c.get()) != 1) {
        return fail("the key check failed");
    }
    BIGNUM *n = nullptr;
    if (EVP_PKEY_get_bignum_param(key.get(), "n", &n) != 1) {
        return fail("the provider has no modulus");
    }
    kvrl::Owned<BIGNUM, BN_free> owned(n);
    const RSA *rsa = EVP_PKEY_get0_RSA_inner(key.get());
    if (rsa == nullptr || der_of(rsa) != in) {
        return fail("the key does not encode back to the bytes read");
    }
    char *h = BN_bn2hex(n);
    if (h == nullptr) {
        return fail("no memory");
    }
    std::printf("%s\n", h);
    KOVREL_free(h);
    return 0;
}

// The settings of the scheme: PSS with MGF1-SHA-256 and 32 bytes of salt,
// or PKCS#1 v1.5 (the default).
struct Scheme {
    char pss[4] = "pss", sha256[9] = "SHA2-256", salt[3] = "32";
    KVRL_PARAM p[4];
    const KVRL_PARAM *params(bool use_pss) {
        if (!use_pss) {
            return nullptr;
        }
        p[0] = KVRL_PARAM_make_utf8_string("pad-mode", pss, 0);
        p[1] = KVRL_PARAM_make_utf8_string("mgf1-digest", sha256, 0);
        p[2] = KVRL_PARAM_make_utf8_string("saltlen", salt, 0);
        p[3] = KVRL_PARAM_make_end();
        return p;
    }
};

int sign(bool pss, const char *keyfile, const char *msgfile, const char *sigfile) {
    Pkey key = read_key(keyfile);
    Bytes msg;
    if (key == nullptr || !read_file(msgfile, msg)) {
        return fail("cannot read the key or the message");
    }
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> md(EVP_MD_CTX_new());
    Scheme s;
    size_t len = 0;
    if (md == nullptr ||
        EVP_DigestSignInit_by_name(md.get(), nullptr, "SHA2-256", nullptr, nullptr, key.get(), s.params(pss)) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &len, msg.data(), msg.size()) != 1) {
        return fail("cannot start signing");
    }
    Bytes sig(len);
    if (EVP_DigestSign(md.get(), sig.data(), &len, msg.data(), msg.size()) != 1) {
        return fail("signing failed");
    }
    sig.resize(len);
    return write_file(sigfile, sig) ? 0 : fail("cannot write the signature");
}

// Verified with the public half alone, moved into the provider by export
// and import.
int verify(bool pss, const char *keyfile, const char *msgfile, const char *sigfile) {
    Pkey key = read_key(keyfile);
    Bytes msg, sig;
    if (key == nullptr || !read_file(msgfile, msg) || !read_file(sigfile, sig)) {
        return fail("cannot read the key, the message or the signature");
    }
    KVRL_PARAM *pub = nullptr;
    if (EVP_PKEY_export_to_params(key.get(), KVRL_KEYMGMT_SELECT_PUBLIC_KEY, &pub) != 1) {
        return fail("cannot export the public key");
    }
    kvrl::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_release> c(EVP_PKEY_CTX_new_for_name(nullptr, "RSA", nullptr));
    EVP_PKEY *k = nullptr;
    const bool made = c != nullptr && EVP_PKEY_init_fromdata(c.get()) == 1 &&
                      EVP_PKEY_fromdata(c.get(), &k, KVRL_KEYMGMT_SELECT_PUBLIC_KEY, pub) == 1;
    KVRL_PARAM_release(pub);
    if (!made) {
        return fail("cannot import the public key");
    }
    Pkey pubkey(k);
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> md(EVP_MD_CTX_new());
    Scheme s;
    if (md == nullptr || EVP_DigestVerifyInit_by_name(md.get(), nullptr, "SHA2-256", nullptr, nullptr, pubkey.get(),
                                                      s.params(pss)) != 1) {
        return fail("cannot start verifying");
    }
    const int ok = EVP_DigestVerify(md.get(), sig.data(), sig.size(), msg.data(), msg.size());
    ERR_clear_all();
    return ok == 1 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    kvrl_test::Session session;
    if (!session.ok()) {
        return fail("cannot open the library");
    }
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "genkey" && argc == 4) {
        return genkey(static_cast<unsigned int>(std::atoi(argv[2])), argv[3]);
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
    std::fprintf(stderr, "usage: rsa_prov_peer genkey|modulus|sign|verify ...\n");
    return 2;
}
