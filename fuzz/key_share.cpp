// Key shares of a peer: the first byte picks a group of the table the
// built-in providers give, the rest is the share.  A share is installed
// only when it has the group's form (the prime's size, an uncompressed
// point of the curve's size, or the group's fixed size); every refusal
// comes with the alert illegal_parameter and "bad key share" as the newest
// error.
#include "fuzz/fuzz.h"

#include "ssl/ssl_groups.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pkey.h>

void fuzz(std::span<const uint8_t> data) {
    if (data.empty() || data.size() > 4096) {
        return;
    }
    TLS_GROUP_TABLE table{};
    TLS_GROUP_LISTS lists{};
    FUZZ_CHECK(ssl_load_groups(nullptr, nullptr, &table, &lists) == 1);
    ssl_release_group_lists(&lists);
    const TLS_GROUP_RECORD &g = table.groups[data[0] % table.count];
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
    int alert = 0;
    const int ok = ssl_decode_peer_key_share(key, share.data(), share.size(), &alert);
    const size_t fixed = ssl_fixed_key_share_size(key);
    const size_t bytes = (static_cast<size_t>(EVP_PKEY_get_bits(key)) + 7) / 8;
    if (ok) {
        if (EVP_PKEY_has_type_name(key, "DH")) {
            FUZZ_CHECK(share.size() == bytes);
        } else if (EVP_PKEY_has_type_name(key, "EC")) {
            FUZZ_CHECK(share.size() == 1 + 2 * bytes && share[0] == 0x04);
        } else {
            FUZZ_CHECK(fixed != 0 && share.size() == fixed);
        }
    } else {
        FUZZ_CHECK(alert == 47);
        FUZZ_CHECK(ERR_peek_newest_code() == ERR_PACK(ERR_LIB_SSL, SSL_R_BAD_KEY_SHARE));
    }
    ERR_clear_all();
    EVP_PKEY_release(key);
    ssl_release_groups(&table);
}
