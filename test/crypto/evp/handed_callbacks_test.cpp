// The callbacks the key layer hands to an application's provider (the
// export into another key management, the generation progress bridge, the
// raw-key reader, the parameter copier): the provider calls them with no
// data base installed, so it must get entries of the opener that called
// it, native or 68k as its own code is, and never the functions
// themselves.  The toy providers are application providers and call every
// callback with no data base installed.
#include "test/crypto/evp/pkey_support.h"

#include "platform/host/emul68k.h"

#include "internal/entry.h"
#include "internal/handout.h"
#include "internal/platform.h"

#include <atomic>

namespace kvrl_pkey_test {
namespace {

namespace handout = kvrl::handout;

template <auto Fn>
KVRL_CALLBACK entry_of(unsigned index) {
    return handout::entry_for<Fn>(index);
}

// The calling opener's index.
unsigned own_index() { return handout::calling_index(); }

class HandedCallbacks : public PkeyTest {
  protected:
    void SetUp() override {
        PkeyTest::SetUp();
        ASSERT_LT(own_index(), handout::kOpeners);
    }
};

std::atomic<int> g_progress{0};
int count_progress(EVP_PKEY_CTX *) {
    ++g_progress;
    return 1;
}

TEST_F(HandedCallbacks, TheProvidersGetTheCallingOpenersEntries) {
    const unsigned i = own_index();
    // Generation: the progress bridge, which reaches the context's callback.
    Ctx c(EVP_PKEY_CTX_new_for_name(ctx(), "TOY", kToyQuery));
    ASSERT_EQ(1, EVP_PKEY_init_keygen(c.get()));
    EVP_PKEY_CTX_set_progress_callback(c.get(), count_progress);
    g_progress = 0;
    EVP_PKEY *raw = nullptr;
    ASSERT_EQ(1, EVP_PKEY_generate(c.get(), &raw));
    Key pk(raw);
    EXPECT_EQ(2, g_progress.load());
    EXPECT_EQ(entry_of<&evp_pkey_gen_progress_bridge>(i), toy::counters().last_callback.load());

    // A move to the other provider: the export into its key management.
    EVP_KEYMGMT *there = evp_keymgmt_fetch_held(ctx(), "TOY", kSecondQuery);
    ASSERT_NE(nullptr, there);
    EXPECT_NE(nullptr, evp_pkey_export_to_keymgmt(pk.get(), ctx(), &there, kSecondQuery));
    evp_keymgmt_drop(there);
    EXPECT_EQ(entry_of<&evp_keymgmt_util_try_import>(i), toy::counters().last_callback.load());

    // A raw public key and an export into a parameter array.
    size_t len = 0;
    EXPECT_EQ(1, EVP_PKEY_get_raw_public_key(pk.get(), nullptr, &len));
    EXPECT_EQ(entry_of<&evp_pkey_raw_key_reader>(i), toy::counters().last_callback.load());
    KVRL_PARAM *params = nullptr;
    ASSERT_EQ(1, EVP_PKEY_export_to_params(pk.get(), KVRL_KEYMGMT_SELECT_PUBLIC_KEY, &params));
    EXPECT_NE(nullptr, KVRL_PARAM_find_const(params, "pub"));
    KVRL_PARAM_release(params);
    EXPECT_EQ(entry_of<&evp_pkey_params_copier>(i), toy::counters().last_callback.load());

    // An application's own callback passes as it is.
    auto mine = [](const KVRL_PARAM[], void *) { return 1; };
    EXPECT_EQ(1, EVP_PKEY_export(pk.get(), KVRL_KEYMGMT_SELECT_PUBLIC_KEY, mine, nullptr));
    EXPECT_EQ(static_cast<KVRL_CALLBACK>(mine), toy::counters().last_callback.load());
}

// A 68k routine, standing in for a 68k provider function: never called.
uint32_t m68k_nothing(hostos::M68kCpu &) { return 0; }

TEST_F(HandedCallbacks, A68kProviderGets68kEntries) {
    Key pk = generate();
    ASSERT_NE(nullptr, pk);
    const void *m68k_fn = hostos::m68k_register_routine(m68k_nothing);
    ASSERT_EQ(0, is_native_code(m68k_fn));
    const unsigned i = own_index();
    using Bridge = handout::Entries<&evp_pkey_gen_progress_bridge>;
    EXPECT_EQ(Bridge::m68k_as(i), evp_keymgmt_handed_callback(pk->keymgmt, m68k_fn, evp_pkey_gen_progress_bridge));
    EXPECT_EQ(Bridge::native[i],
              evp_keymgmt_handed_callback(pk->keymgmt, reinterpret_cast<const void *>(&count_progress),
                                          evp_pkey_gen_progress_bridge));
    auto mine = [](const KVRL_PARAM[], void *) { return 1; };
    EXPECT_EQ(static_cast<KVRL_CALLBACK>(mine), evp_keymgmt_handed_callback(pk->keymgmt, m68k_fn, mine));
}

// The entries of every opener index, called from outside the library: the
// calling opener's run on its data; an index no opener holds calls nothing.
TEST_F(HandedCallbacks, EveryIndexsEntriesRunOnlyForTheirOpener) {
    Ctx c(EVP_PKEY_CTX_new_for_name(ctx(), "TOY", kToyQuery));
    ASSERT_NE(nullptr, c);
    EVP_PKEY_CTX_set_progress_callback(c.get(), count_progress);
    int potential = 1, iteration = 2;
    KVRL_PARAM params[] = {KVRL_PARAM_make_int(KVRL_GEN_PARAM_POTENTIAL, &potential),
                           KVRL_PARAM_make_int(KVRL_GEN_PARAM_ITERATION, &iteration), KVRL_PARAM_make_end()};
    using Bridge = handout::Entries<&evp_pkey_gen_progress_bridge>;
    const uintptr_t args[2] = {reinterpret_cast<uintptr_t>(params), reinterpret_cast<uintptr_t>(c.get())};
    for (unsigned i = 0; i < handout::kOpeners; ++i) {
        const bool live = handout::opener_base(i) != nullptr;
        const bool own = i == own_index();
        g_progress = 0;
        int native = 0, m68k = 0;
        {
            kvrl::DataBaseScope outside(nullptr);
            native = Bridge::native[i](params, c.get());
            m68k = static_cast<int>(call_68k_function(2, reinterpret_cast<const void *>(Bridge::m68k_as(i)), args));
        }
        if (own) {
            EXPECT_EQ(1, native);
            EXPECT_EQ(1, m68k);
            EXPECT_EQ(2, g_progress.load());
        } else if (!live) {
            EXPECT_EQ(0, native) << i;
            EXPECT_EQ(0, m68k) << i;
            EXPECT_EQ(0, g_progress.load()) << i;
        }
    }
}

}  // namespace
}  // namespace kvrl_pkey_test
