// Key shares of a peer: the first byte picks a group of the table the
// built-in providers give, the rest is the share.  A finite-field share is
// installed only when it is exactly the prime's size and an EC share only
// when it is an uncompressed point; every other share goes to the key as
// it stands, and an installed share (but an SM2 key's) is the key's public
// key afterwards.
#include "fuzz/fuzz.h"

#include "ssl/ssl_groups.h"
#include "ssl/ssl_groups_ctx.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pkey.h>
#include <kovrel/ssl.h>

#include <algorithm>

void fuzz(std::span<const uint8_t> data) {
    if (data.empty() || data.size() > 4096) {
        return;
    }
    SSL_CTX *sctx = SSL_CTX_create(TLS_generic_method());
    FUZZ_CHECK(sctx != nullptr && sctx->group_list_len > 0);
    const TLS_GROUP_RECORD &g = sctx->group_list[data[0] % sctx->group_list_len];
    const std::span<const uint8_t> share = data.subspan(1);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_for_name(nullptr, g.algorithm, nullptr);
    FUZZ_CHECK(ctx != nullptr && EVP_PKEY_init_paramgen(ctx) > 0);
    const bool named =
        KOVREL_str_compare_nocase(g.algorithm, "EC") == 0 || KOVREL_str_compare_nocase(g.algorithm, "DH") == 0;
    FUZZ_CHECK(!named || EVP_PKEY_CTX_set_group_name(ctx, g.internal_name) > 0);
    EVP_PKEY *key = nullptr;
    FUZZ_CHECK(EVP_PKEY_generate(ctx, &key) == 1);
    EVP_PKEY_CTX_release(ctx);
    ERR_clear_all();
    const int ok = ssl_decode_peer_key_share(key, share.data(), share.size());
    const size_t bytes = static_cast<size_t>(EVP_PKEY_get_bits(key)) / 8;
    if (ok) {
        if (EVP_PKEY_has_type_name(key, "DH")) {
            FUZZ_CHECK(share.size() == bytes);
        } else if (EVP_PKEY_has_type_name(key, "EC")) {
            FUZZ_CHECK(share.size() > 2 && share[0] == 0x04);
        }
        unsigned char *pub = nullptr;
        const size_t n = EVP_PKEY_get1_encoded_pubkey(key, &pub);
        // A key type other than "DH" and "EC" takes the share as it stands.
        // The SM2 group's key so takes a compressed point, which reads back
        // uncompressed, and the point at infinity (the single byte 0),
        // which does not read back at all; the derivation's peer validation
        // refuses the latter.  Every other installed share is the key's
        // public key afterwards.
        if (KOVREL_str_compare_nocase(g.algorithm, "curveSM2") != 0) {
            FUZZ_CHECK(n == share.size() && std::equal(share.begin(), share.end(), pub));
        }
        KOVREL_free(pub);
    }
    ERR_clear_all();
    EVP_PKEY_release(key);
    SSL_CTX_release(sctx);
}
