// Password-based decryption as an encrypted key file drives it: the
// AlgorithmIdentifier (PBES1, PBES2 with PBKDF2 or scrypt, PKCS#12 PBE or
// anything else) and the ciphertext from the input, through the PBE table:
// - set-up and decryption may fail, but never read or write past their
//   buffers (every output buffer has exactly the size the envelope
//   promises);
// - what decrypts under an identifier encrypts under it back to the
//   ciphertext (every algorithm of the table is deterministic once its
//   parameters are fixed).
// Inputs that ask for more than a few thousand iterations are skipped, so
// that each stays cheap.
//
// Input: byte 0 the password length (at most 31), the password, the DER
// of the AlgorithmIdentifier; the rest is the ciphertext.
#include "fuzz/envelope.h"
#include "fuzz/fuzz.h"
#include "fuzz/pbe_iterations.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using fuzz_params::Bytes;

// Runs the whole text through a context set up from the identifier.
bool run(const X509_ALGOR *alg, const char *pass, int passlen, int enc, const Bytes &in, Bytes &out) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    FUZZ_CHECK(ctx != nullptr);
    bool ok = EVP_PBE_CipherInit_ex(alg->algorithm, pass, passlen, alg->parameter, ctx, enc, nullptr, nullptr) == 1;
    if (ok) {
        const size_t block = static_cast<size_t>(std::max(EVP_CIPHER_CTX_get_block_size(ctx), 1));
        Bytes buf(in.size() + block);
        int n = 0;
        ok = EVP_CipherUpdate(ctx, buf.data(), &n, in.data(), static_cast<int>(in.size())) == 1;
        if (ok) {
            FUZZ_CHECK(n >= 0 && static_cast<size_t>(n) <= buf.size());
            out.assign(buf.begin(), buf.begin() + n);
            Bytes fin(block);
            ok = EVP_CipherFinal_ex(ctx, fin.data(), &n) == 1;
            if (ok) {
                FUZZ_CHECK(n >= 0 && static_cast<size_t>(n) <= fin.size());
                out.insert(out.end(), fin.begin(), fin.begin() + n);
            }
        }
    }
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    const fuzz_params::BuiltinProviders providers;
    const size_t passlen = data.empty() ? 0 : data[0] & 0x1F;
    if (data.size() > 1 + passlen) {
        const std::string pass(data.begin() + 1, data.begin() + 1 + static_cast<std::ptrdiff_t>(passlen));
        const unsigned char *p = data.data() + 1 + passlen;
        const unsigned char *end = data.data() + data.size();
        X509_ALGOR *alg = d2i_X509_ALGOR(nullptr, &p, end - p);
        if (alg != nullptr && fuzz_pbe::cheap(alg)) {
            const Bytes cipher(p, end);
            Bytes plain;
            if (run(alg, pass.c_str(), static_cast<int>(passlen), 0, cipher, plain)) {
                Bytes again;
                FUZZ_CHECK(run(alg, pass.c_str(), static_cast<int>(passlen), 1, plain, again));
                FUZZ_CHECK(again == cipher);
            }
        }
        X509_ALGOR_free(alg);
    }
    ERR_clear_all();
}
