// Every MAC of the default and legacy providers through the envelope layer,
// with the key, the settings and the message from the input:
// - an init, update or final may fail, but the final never writes past an
//   output buffer of exactly the MAC's size;
// - the message in one update and in two pieces gives the same MAC, and a
//   duplicate of the context taken after the first piece finishes the same
//   (but in HMAC's TLS record mode, whose updates are a header and a record).
//
// Input: byte 0 picks the MAC (every name the two providers offer, in
// sorted order), byte 1 the key length (at most 63), byte 2 the split
// point; then the key, then entries over the MAC's settable keys
// (fuzz/envelope.h, ended by a byte 0xFF); the rest is the message.
#include "fuzz/envelope.h"
#include "fuzz/fuzz.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/params.h>
#include <kovrel/provider.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using fuzz_params::Bytes;
using fuzz_params::Reader;
using fuzz_params::Values;

// Finishes a context into a buffer of exactly its MAC size; empty on
// failure.
Bytes finish(EVP_MAC_CTX *ctx) {
    Bytes out(EVP_MAC_CTX_get_mac_size(ctx));
    size_t n = 0;
    if (out.size() > 4096 || EVP_MAC_final(ctx, out.empty() ? nullptr : out.data(), &n, out.size()) != 1) {
        return {};
    }
    FUZZ_CHECK(n <= out.size());
    out.resize(n);
    return out;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    const fuzz_params::BuiltinProviders providers;
    const std::vector<std::string> &names = fuzz_params::names_of(EVP_MAC_do_all_provided, EVP_MAC_get0_name);
    const size_t keylen = data.size() >= 2 ? data[1] & 0x3F : 0;
    if (data.size() >= 3 + keylen && !names.empty()) {
        EVP_MAC *mac = EVP_MAC_fetch(nullptr, names[data[0] % names.size()].c_str(), nullptr);
        FUZZ_CHECK(mac != nullptr);
        EVP_MAC_CTX *one = EVP_MAC_CTX_new(mac);
        EVP_MAC_CTX *two = EVP_MAC_CTX_new(mac);
        FUZZ_CHECK(one != nullptr && two != nullptr);
        const Bytes key(data.begin() + 3, data.begin() + 3 + static_cast<std::ptrdiff_t>(keylen));
        // The settings run up to a byte 0xFF; the message is what follows.
        std::span<const uint8_t> rest = data.subspan(3 + keylen);
        const auto end = std::find(rest.begin(), rest.end(), uint8_t{0xFF});
        const size_t nset = static_cast<size_t>(end - rest.begin());
        Reader in{rest.first(nset)};
        const std::span<const uint8_t> tail = end == rest.end() ? std::span<const uint8_t>{} : rest.subspan(nset + 1);
        // HMAC's TLS record mode reads the whole record ("tls-data-size"
        // bytes, at most 15 here) behind the data it is given, as the
        // record layer's buffer holds it: the message has that room.
        Bytes room(tail.begin(), tail.end());
        room.resize(tail.size() + 16);
        const std::span<const uint8_t> msg(room.data(), tail.size());
        Values v;
        fuzz_params::build(EVP_MAC_CTX_settable_params(one), in, v);
        const uint8_t *k = key.empty() ? nullptr : key.data();
        if (EVP_MAC_init(one, k, key.size(), v.entries.data()) == 1) {
            FUZZ_CHECK(EVP_MAC_init(two, k, key.size(), v.entries.data()) == 1);
            const size_t split = msg.empty() ? 0 : data[2] % (msg.size() + 1);
            const bool ok1 = EVP_MAC_update(one, msg.data(), msg.size()) == 1;
            bool ok2 = EVP_MAC_update(two, msg.data(), split) == 1;
            EVP_MAC_CTX *copy = ok2 ? EVP_MAC_CTX_dup(two) : nullptr;
            ok2 = ok2 && EVP_MAC_update(two, msg.data() + split, msg.size() - split) == 1;
            // HMAC's TLS record mode takes a header and then a record, not
            // a stream: its pieces are not the message's.
            const bool record = std::any_of(v.entries.begin(), v.entries.end(), [](const KVRL_PARAM &e) {
                return e.key != nullptr && std::strcmp(e.key, "tls-data-size") == 0;
            });
            if (ok1 && ok2 && !record) {
                const Bytes a = finish(one);
                const Bytes b = finish(two);
                FUZZ_CHECK(a == b);
                if (copy != nullptr && EVP_MAC_update(copy, msg.data() + split, msg.size() - split) == 1) {
                    FUZZ_CHECK(finish(copy) == a);
                }
            }
            EVP_MAC_CTX_free(copy);
        }
        EVP_MAC_CTX_free(two);
        EVP_MAC_CTX_free(one);
        EVP_MAC_free(mac);
    }
    ERR_clear_all();
}
