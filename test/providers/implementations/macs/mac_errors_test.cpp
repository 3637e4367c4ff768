// The refusals of the CMAC, GMAC, KMAC, Poly1305, SipHash and BLAKE2 MAC
// providers: each raises its reason under the name of the entry (or the
// decoder) that refused, so that an error queue tells which step failed.
#include "test/providers/implementations/macs/mac_support.h"

#include "providers/implementations/include/mac_tables.h"
#include "test/support/opener.h"

#include <kovrel/err.h>

#include <functional>
#include <string>

namespace {

using kvrl_test::Bytes;
using kvrl_test::octets;
using kvrl_test::ProvMac;
using kvrl_test::utf8;

// The one test on this fixture walks a table of refusals. Each row pairs a dispatch table with a
// step that must return 0, and the loop then reads the newest error entry for its library, reason
// and function name. Rows share no MAC state, because the loop builds a new ProvMac for each.
class MacErrors : public kvrl_test::OpenerTest {};

// Sets key twice in one array.
int repeat_set(ProvMac &m, const char *key) {
    // Both entries hold the same 16 octets, so the values cannot conflict and the repeated name
    // alone has to cause the refusal. The entries point into v, which must outlive the set call.
    const Bytes v(16, 1);
    const KVRL_PARAM p[] = {octets(key, v), octets(key, v), KVRL_PARAM_make_end()};
    return m.set(p);
}
// Asks for one name twice in a single get. Each entry has its own destination, so the two writes
// could not clash, and the callers expect 0 because the name repeats.
int repeat_get(ProvMac &m, const char *key) {
    size_t a = 0, b = 0;
    KVRL_PARAM p[] = {KVRL_PARAM_make_size_t(key, &a), KVRL_PARAM_make_size_t(key, &b), KVRL_PARAM_make_end()};
    return m.get(p);
}
// Asks for "size" twice through the algorithm's own getter. That entry takes no context, so it is
// looked up in the table directly instead of going through ProvMac.
int repeat_algorithm_size(const KVRL_DISPATCH *table) {
    size_t a = 0, b = 0;
    KVRL_PARAM p[] = {KVRL_PARAM_make_size_t("size", &a), KVRL_PARAM_make_size_t("size", &b), KVRL_PARAM_make_end()};
    return kvrl_test::mac_fn<int (*)(KVRL_PARAM *)>(table, KVRL_FUNC_MAC_GET_PARAMS)(p);
}

// One row of the table: a step run on a new context of the given MAC, and the error it must leave
// behind.
struct Refusal {
    const char *what;
    const KVRL_DISPATCH *table;
    // Returns the provider's result, 0 meaning refused. It is a std::function and not a plain
    // pointer because some steps capture a key from the test body.
    std::function<int(ProvMac &)> step;
    int reason;
    // The function that raised the error, which need not be the entry that was called: setting a
    // KMAC key parameter is expected to report kmac_setkey.
    const char *func;
};

TEST_F(MacErrors, EachRefusalNamesTheEntryThatRaisedIt) {
    const Bytes key16(16, 7), key15(15, 7);
    const Refusal cases[] = {
        {"CMAC ECB cipher", kvrl_cmac_functions, [](ProvMac &m) { return m.set_text("cipher", "AES-128-ECB"); },
         PROV_R_INVALID_MODE, "cmac_set_ctx_params"},
        {"CMAC repeated key", kvrl_cmac_functions, [](ProvMac &m) { return repeat_set(m, "key"); },
         PROV_R_REPEATED_PARAMETER, "cmac_set_ctx_params_decoder"},
        {"CMAC repeated size", kvrl_cmac_functions, [](ProvMac &m) { return repeat_get(m, "size"); },
         PROV_R_REPEATED_PARAMETER, "cmac_get_ctx_params_decoder"},
        {"GMAC CBC cipher", kvrl_gmac_functions, [](ProvMac &m) { return m.set_text("cipher", "AES-128-CBC"); },
         PROV_R_INVALID_MODE, "gmac_set_ctx_params"},
        {"GMAC 15-byte key entry", kvrl_gmac_functions,
         [&](ProvMac &m) {
             // The cipher travels with the key so that there is a key length to compare with:
             // AES-128 takes 16 octets, and key15 is one short.
             const KVRL_PARAM p[] = {utf8("cipher", "AES-128-GCM"), octets("key", key15), KVRL_PARAM_make_end()};
             return m.set(p);
         },
         PROV_R_INVALID_KEY_LENGTH, "gmac_setkey"},
        {"GMAC 15-byte init key", kvrl_gmac_functions,
         [&](ProvMac &m) {
             // The same short key, now given as the key argument of init. Both routes must end in
             // the same reason and the same function name.
             const KVRL_PARAM p[] = {utf8("cipher", "AES-128-GCM"), KVRL_PARAM_make_end()};
             return m.init(&key15, p);
         },
         PROV_R_INVALID_KEY_LENGTH, "gmac_setkey"},
        {"GMAC repeated iv", kvrl_gmac_functions, [](ProvMac &m) { return repeat_set(m, "iv"); },
         PROV_R_REPEATED_PARAMETER, "gmac_set_ctx_params_decoder"},
        {"GMAC repeated size", kvrl_gmac_functions,
         [](ProvMac &) { return repeat_algorithm_size(kvrl_gmac_functions); }, PROV_R_REPEATED_PARAMETER,
         "gmac_get_params_decoder"},
        {"KMAC 3-byte key", kvrl_kmac128_functions, [](ProvMac &m) { return m.set_octets("key", Bytes(3, 1)); },
         PROV_R_INVALID_KEY_LENGTH, "kmac_setkey"},
        {"KMAC size 2^21", kvrl_kmac128_functions, [](ProvMac &m) { return m.set_size("size", 0x200000); },
         PROV_R_INVALID_OUTPUT_LENGTH, "kmac_set_ctx_params"},
        {"KMAC 513-byte custom", kvrl_kmac256_functions,
         [](ProvMac &m) { return m.set_octets("custom", Bytes(513, 1)); }, PROV_R_INVALID_CUSTOM_LENGTH,
         "kmac_set_ctx_params"},
        {"KMAC init without key", kvrl_kmac256_functions, [](ProvMac &m) { return m.init(nullptr); }, PROV_R_NO_KEY_SET,
         "kmac_init"},
        {"KMAC repeated custom", kvrl_kmac128_functions, [](ProvMac &m) { return repeat_set(m, "custom"); },
         PROV_R_REPEATED_PARAMETER, "kmac_set_ctx_params_decoder"},
        {"KMAC repeated size", kvrl_kmac128_functions, [](ProvMac &m) { return repeat_get(m, "size"); },
         PROV_R_REPEATED_PARAMETER, "kmac_get_ctx_params_decoder"},
        {"Poly1305 31-byte key", kvrl_poly1305_functions, [](ProvMac &m) { return m.set_octets("key", Bytes(31, 1)); },
         PROV_R_INVALID_KEY_LENGTH, "poly1305_setkey"},
        {"Poly1305 update before a key", kvrl_poly1305_functions, [](ProvMac &m) { return m.update(Bytes(3, 1)); },
         PROV_R_NO_KEY_SET, "poly1305_update"},
        {"Poly1305 final before a key", kvrl_poly1305_functions, [](ProvMac &m) { return m.final().empty() ? 0 : 1; },
         PROV_R_NO_KEY_SET, "poly1305_final"},
        {"Poly1305 repeated key", kvrl_poly1305_functions, [](ProvMac &m) { return repeat_set(m, "key"); },
         PROV_R_REPEATED_PARAMETER, "poly1305_set_ctx_params_decoder"},
        {"Poly1305 repeated size", kvrl_poly1305_functions,
         [](ProvMac &) { return repeat_algorithm_size(kvrl_poly1305_functions); }, PROV_R_REPEATED_PARAMETER,
         "poly1305_get_params_decoder"},
        {"SipHash repeated key", kvrl_siphash_functions, [](ProvMac &m) { return repeat_set(m, "key"); },
         PROV_R_REPEATED_PARAMETER, "siphash_set_params_decoder"},
        {"SipHash repeated size", kvrl_siphash_functions, [](ProvMac &m) { return repeat_get(m, "size"); },
         PROV_R_REPEATED_PARAMETER, "siphash_get_ctx_params_decoder"},
        {"BLAKE2BMAC 65-byte key", kvrl_blake2bmac_functions,
         [](ProvMac &m) { return m.set_octets("key", Bytes(65, 1)); }, PROV_R_INVALID_KEY_LENGTH, "blake2_setkey"},
        {"BLAKE2SMAC size 33", kvrl_blake2smac_functions, [](ProvMac &m) { return m.set_size("size", 33); },
         PROV_R_NOT_XOF_OR_INVALID_LENGTH, "blake2_mac_set_ctx_params"},
        {"BLAKE2BMAC 17-byte custom", kvrl_blake2bmac_functions,
         [](ProvMac &m) { return m.set_octets("custom", Bytes(17, 1)); }, PROV_R_INVALID_CUSTOM_LENGTH,
         "blake2_mac_set_ctx_params"},
        {"BLAKE2SMAC 9-byte salt", kvrl_blake2smac_functions,
         [](ProvMac &m) { return m.set_octets("salt", Bytes(9, 1)); }, PROV_R_INVALID_SALT_LENGTH,
         "blake2_mac_set_ctx_params"},
        {"BLAKE2BMAC init without key", kvrl_blake2bmac_functions, [](ProvMac &m) { return m.init(nullptr); },
         PROV_R_NO_KEY_SET, "blake2_mac_init"},
        {"BLAKE2SMAC repeated salt", kvrl_blake2smac_functions, [](ProvMac &m) { return repeat_set(m, "salt"); },
         PROV_R_REPEATED_PARAMETER, "blake2_mac_set_ctx_decoder"},
        {"BLAKE2BMAC repeated block-size", kvrl_blake2bmac_functions,
         [](ProvMac &m) { return repeat_get(m, "block-size"); }, PROV_R_REPEATED_PARAMETER, "blake2_get_ctx_decoder"},
    };
    for (const Refusal &c : cases) {
        // An entry left by the previous row would otherwise be read as this row's error if the
        // step raised nothing.
        ERR_clear_all();
        ProvMac m(c.table);
        // Stops here on a null context, since the step would hand it straight to the provider
        // entries.
        ASSERT_NE(m.get(), nullptr) << c.what;
        // The step for a Poly1305 final maps an empty result to 0, so that one check fits all
        // rows.
        EXPECT_EQ(c.step(m), 0) << c.what;
        const char *func = nullptr;
        // Peeking leaves the entry queued, which is why the queue is cleared at the start of each
        // pass and once more after the loop.
        const uint32_t code = ERR_peek_newest_full(nullptr, nullptr, &func, nullptr, nullptr);
        EXPECT_EQ(ERR_CODE_LIB(code), ERR_LIB_PROV) << c.what;
        // Only the low 12 bits of the reason are compared with the row's constant.
        EXPECT_EQ(ERR_CODE_REASON(code) & 0xFFF, c.reason) << c.what;
        // A std::string must not be built from a null pointer, so an error without a function name
        // is compared as "(none)" and shows up as a readable mismatch.
        EXPECT_EQ(std::string(func != nullptr ? func : "(none)"), c.func) << c.what;
    }
    ERR_clear_all();
}

}  // namespace
