// Every digest of the default and legacy providers through the envelope
// layer, with the settings and the message from the input:
// - the message in one update and in two pieces gives the same digest, and a
//   duplicate of the context taken after the first piece finishes the same;
// - the final never writes past a buffer of exactly the digest's size, and
//   an extendable-output digest gives exactly the length asked for, its
//   shorter outputs being prefixes of its longer ones.
//
// Input: byte 0 picks the digest (every name the two providers offer, in
// sorted order), byte 1 the split point, byte 2 an output length for an
// extendable-output digest; then entries over the digest's settable keys
// (fuzz/envelope.h, ended by a byte 0xFF); the rest is the message.
#include "fuzz/envelope.h"
#include "fuzz/fuzz.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/params.h>
#include <kovrel/provider.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using fuzz_params::Bytes;
using fuzz_params::Reader;
using fuzz_params::Values;

// Finishes a context: an extendable-output digest into exactly xoflen
// bytes, another into a buffer of exactly its size.  Nothing on failure
// (a final may be what starts a computation that fetches: cSHAKE's inner
// digest under the given query).
std::optional<Bytes> finish(EVP_MD_CTX *ctx, bool xof, size_t xoflen) {
    if (xof) {
        Bytes out(xoflen);
        if (EVP_DigestFinalXOF(ctx, out.empty() ? nullptr : out.data(), out.size()) != 1) {
            return std::nullopt;
        }
        return out;
    }
    const int size = EVP_MD_CTX_get_size_ex(ctx);
    if (size <= 0) {
        return std::nullopt;
    }
    Bytes out(static_cast<size_t>(size));
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx, out.data(), &n) != 1) {
        return std::nullopt;
    }
    FUZZ_CHECK(n == out.size());
    return out;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    const fuzz_params::BuiltinProviders providers;
    const std::vector<std::string> &names = fuzz_params::names_of(EVP_MD_do_all_provided, EVP_MD_get0_name);
    if (data.size() >= 3 && !names.empty()) {
        EVP_MD *md = EVP_MD_fetch(nullptr, names[data[0] % names.size()].c_str(), nullptr);
        FUZZ_CHECK(md != nullptr);
        const bool xof = EVP_MD_xof(md) != 0;
        const size_t xoflen = data[2];
        std::span<const uint8_t> rest = data.subspan(3);
        const auto end = std::find(rest.begin(), rest.end(), uint8_t{0xFF});
        const size_t nset = static_cast<size_t>(end - rest.begin());
        Reader in{rest.first(nset)};
        const std::span<const uint8_t> msg = end == rest.end() ? std::span<const uint8_t>{} : rest.subspan(nset + 1);
        EVP_MD_CTX *one = EVP_MD_CTX_new();
        EVP_MD_CTX *two = EVP_MD_CTX_new();
        FUZZ_CHECK(one != nullptr && two != nullptr);
        Values v;
        fuzz_params::build(EVP_MD_settable_ctx_params(md), in, v);
        if (EVP_DigestInit_ex2(one, md, v.entries.data()) == 1) {
            FUZZ_CHECK(EVP_DigestInit_ex2(two, md, v.entries.data()) == 1);
            const size_t split = msg.empty() ? 0 : data[1] % (msg.size() + 1);
            // An update may fail where the first one starts a computation
            // that fetches (cSHAKE's inner digest under the given query).
            const bool ok1 = EVP_DigestUpdate(one, msg.data(), msg.size()) == 1;
            bool ok2 = EVP_DigestUpdate(two, msg.data(), split) == 1;
            EVP_MD_CTX *copy = ok2 ? EVP_MD_CTX_dup(two) : nullptr;
            ok2 = ok2 && EVP_DigestUpdate(two, msg.data() + split, msg.size() - split) == 1;
            FUZZ_CHECK(ok1 == ok2);
            if (ok1 && copy != nullptr) {
                FUZZ_CHECK(EVP_DigestUpdate(copy, msg.data() + split, msg.size() - split) == 1);
                const std::optional<Bytes> a = finish(one, xof, xoflen);
                // A shorter output, but not none for a non-empty one (an empty
                // squeeze has nothing to fail on).
                const size_t half = xoflen > 1 ? xoflen / 2 : xoflen;
                const std::optional<Bytes> b = finish(two, xof, half);
                const std::optional<Bytes> c = finish(copy, xof, xoflen);
                FUZZ_CHECK(a.has_value() == b.has_value() && a.has_value() == c.has_value());
                if (a) {
                    FUZZ_CHECK(*a == *c);
                    if (xof) {
                        FUZZ_CHECK(a->size() == xoflen && b->size() == half);
                        FUZZ_CHECK(std::equal(b->begin(), b->end(), a->begin()));
                    } else {
                        FUZZ_CHECK(*a == *b);
                    }
                }
            }
            EVP_MD_CTX_free(copy);
        }
        EVP_MD_CTX_free(two);
        EVP_MD_CTX_free(one);
        EVP_MD_free(md);
    }
    ERR_clear_all();
}
