// Every KDF of the default and legacy providers through the envelope layer,
// with settings built from the input over the keys the KDF says it takes:
// - a set call and a derive may fail, but never write past the output
//   buffer, which has exactly the asked length;
// - a duplicate of the context derives what the context derives;
// - a failed derive leaves nothing of a key in the output.
//
// Input: byte 0 picks the KDF (every name the two providers offer, in
// sorted order), bytes 1-2 the output length (at most 2,047); then entries,
// each a byte that picks one of the KDF's settable keys and the bytes of
// its value (fuzz/envelope.h).
#include "fuzz/envelope.h"
#include "fuzz/fuzz.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/params.h>
#include <kovrel/provider.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

using fuzz_params::Bytes;
using fuzz_params::Reader;
using fuzz_params::Values;

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    const fuzz_params::BuiltinProviders providers;
    const std::vector<std::string> &names = fuzz_params::names_of(EVP_KDF_do_all_provided, EVP_KDF_get0_name);
    if (data.size() >= 3 && !names.empty()) {
        EVP_KDF *kdf = EVP_KDF_fetch(nullptr, names[data[0] % names.size()].c_str(), nullptr);
        FUZZ_CHECK(kdf != nullptr);
        EVP_KDF_CTX *ctx = EVP_KDF_CTX_new(kdf);
        FUZZ_CHECK(ctx != nullptr);
        const size_t outlen = ((static_cast<size_t>(data[1]) << 8) | data[2]) & 0x7FF;
        Reader in{data.subspan(3)};
        const KVRL_PARAM *settable = EVP_KDF_CTX_settable_params(ctx);
        Values cheap;
        fuzz_params::make_cheap(settable, cheap);
        (void)EVP_KDF_CTX_set_params(ctx, cheap.entries.data());  // a KDF may refuse one of them
        Values v;
        fuzz_params::build(settable, in, v);
        if (EVP_KDF_CTX_set_params(ctx, v.entries.data()) == 1) {
            EVP_KDF_CTX *copy = EVP_KDF_CTX_dup(ctx);
            Bytes a(outlen), b(outlen);
            const int ra = EVP_KDF_derive(ctx, a.empty() ? nullptr : a.data(), outlen, nullptr);
            if (ra != 1) {
                FUZZ_CHECK(std::all_of(a.begin(), a.end(), [](uint8_t x) { return x == 0; }));
            }
            if (copy != nullptr) {
                const int rb = EVP_KDF_derive(copy, b.empty() ? nullptr : b.data(), outlen, nullptr);
                FUZZ_CHECK(ra == rb);
                if (ra == 1) {
                    FUZZ_CHECK(a == b);
                }
            }
            EVP_KDF_CTX_free(copy);
        }
        EVP_KDF_CTX_free(ctx);
        EVP_KDF_free(kdf);
    }
    ERR_clear_all();
}
