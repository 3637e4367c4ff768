// Dispatch tables handed out as a whole: the core's table that an
// application's provider gets, and a built-in provider's own table asked
// for through the interface.  Each is a row of entries of the opener that
// gave it out: called from outside every entry, they run on that opener's
// data; a 68k provider gets a row of trap records.
#include "test/platform/handout_support.h"
#include "test/platform/main_jump_table.h"
#include "test/support/session.h"

#include "platform/frame.h"
#include "platform/handout.h"
#include "platform/host/emul68k.h"

#include <kovrel/params.h>
#include <kovrel/provider.h>

#include "internal/bio_core.h"
#include "internal/core_dispatch.h"
#include "internal/dispatch_table.h"
#include "internal/entry.h"
#include "internal/lib_ctx.h"
#include "internal/m68k.h"
#include "internal/providers.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using handout_test::AppProvider;
using handout_test::Outside;
using kvrl_test::Session;

// What the application's provider got at its start.
struct Seen {
    const KVRL_CORE_HANDLE *handle = nullptr;
    const KVRL_DISPATCH *in = nullptr;
};
Seen g_seen;

int app_init(const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *in, const KVRL_DISPATCH **out, void **provctx) {
    static const KVRL_DISPATCH none[] = {{0, nullptr}};
    g_seen = {handle, in};
    *out = none;
    *provctx = nullptr;
    return 1;
}

using CoreEntries = kvrl::handout::TableEntries<kvrl::core::CoreTable>;

TEST(HandoutTable, AnApplicationsProviderGetsTheOpenersEntries) {
    Session s(false);
    ASSERT_TRUE(s.ok());
    KVRL_LIB_CTX *ctx = nullptr;
    KVRL_PROVIDER *prov = s.run([&] {
        ctx = KVRL_LIB_CTX_new();
        EXPECT_EQ(1, KVRL_PROVIDER_add_builtin(ctx, "app", app_init));
        return KVRL_PROVIDER_activate_by_name(ctx, "app");
    });
    ASSERT_NE(nullptr, prov);
    const unsigned index = s.run([] { return kvrl::handout::calling_index(); });
    ASSERT_LT(index, kvrl::handout::kOpeners);
    ASSERT_EQ(CoreEntries::native[index], g_seen.in);
    // Every function is an entry, none the library's own.
    for (size_t k = 0; k < kvrl::core::CoreTable::size; ++k) {
        EXPECT_EQ(kvrl::core::CoreTable::own[k].function_id, g_seen.in[k].function_id);
        EXPECT_NE(kvrl::core::CoreTable::own[k].function, g_seen.in[k].function);
    }
    EXPECT_EQ(0, g_seen.in[kvrl::core::CoreTable::size].function_id);

    // Called by the application's code, outside every entry.
    {
        Outside app;
        auto get_libctx =
            kvrl::dispatch::find_as<KVRL_CORE_CTX *(*)(const KVRL_CORE_HANDLE *)>(g_seen.in, KVRL_FUNC_CORE_GET_LIBCTX);
        EXPECT_EQ(ctx, kvrl_lib_ctx_from_core(get_libctx(g_seen.handle)));
        EXPECT_EQ(nullptr, kvrl::data_base());
        auto get_params = kvrl::dispatch::find_as<int (*)(const KVRL_CORE_HANDLE *, KVRL_PARAM *)>(
            g_seen.in, KVRL_FUNC_CORE_GET_PARAMS);
        char *name = nullptr;
        KVRL_PARAM params[] = {KVRL_PARAM_make_utf8_ptr(KVRL_PROV_PARAM_CORE_PROV_NAME, &name, 0), {}};
        EXPECT_EQ(1, get_params(g_seen.handle, params));
        EXPECT_STREQ("app", name);
        auto alloc = kvrl::dispatch::find_as<void *(*)(size_t, const char *, int)>(g_seen.in, KVRL_FUNC_CRYPTO_MALLOC);
        auto release = kvrl::dispatch::find_as<void (*)(void *, const char *, int)>(g_seen.in, KVRL_FUNC_CRYPTO_FREE);
        void *block = alloc(32, __FILE__, __LINE__);
        ASSERT_NE(nullptr, block);
        release(block, __FILE__, __LINE__);
    }
    s.run([&] {
        EXPECT_EQ(1, KVRL_PROVIDER_release(prov));
        KVRL_LIB_CTX_free(ctx);
    });
}

// A built-in provider's own table reaches an application as entries (a
// 68k application: trap records), and comes back as the table itself.
TEST(HandoutTable, ABuiltinProvidersTableIsHandedOutAsEntries) {
    Session s(false);
    ASSERT_TRUE(s.ok());
    Outside app;
    KovrelIFace *i = s.iface();
    AppProvider app_provider(i);
    KVRL_PROVIDER *prov = app_provider.prov;
    ASSERT_NE(nullptr, prov);
    const KVRL_DISPATCH *table = i->KVRL_PROVIDER_get0_out_dispatch(i, prov);
    ASSERT_NE(nullptr, table);
    EXPECT_NE(kvrl::providers::DefaultTable::own, table);
    auto get_params = kvrl::dispatch::find_as<int (*)(void *, KVRL_PARAM *)>(table, KVRL_FUNC_PROVIDER_GET_PARAMS);
    ASSERT_NE(nullptr, get_params);
    char *name = nullptr;
    KVRL_PARAM params[] = {KVRL_PARAM_make_utf8_ptr(KVRL_PROV_PARAM_NAME, &name, 0), {}};
    EXPECT_EQ(1, get_params(i->KVRL_PROVIDER_get0_provider_ctx(i, prov), params));
    EXPECT_STREQ("Kovrel Default Provider", name);

    // A 68k caller gets the row of trap records of the same index.
    kvrl_m68k_reg r[16] = {};
    r[kvrl::m68k::kA6] = kvrl::m68k::to_m68k(reinterpret_cast<uintptr_t>(s.base()));
    r[kvrl::m68k::kA0] = kvrl::m68k::to_m68k(reinterpret_cast<uintptr_t>(prov));
    const kvrl_m68k_reg row = kvrl_test::jump_entry(KVRL_TEST_SLOT_OF(KVRL_PROVIDER_get0_out_dispatch))->entry(r);
    using DefaultEntries = kvrl::handout::TableEntries<kvrl::providers::DefaultTable>;
    const unsigned index = DefaultEntries::index_of_native(table);
    ASSERT_LT(index, kvrl::handout::kOpeners);
    EXPECT_EQ(DefaultEntries::m68k_table(index), reinterpret_cast<const KVRL_DISPATCH *>(kvrl::m68k::to_native(row)));

    // Given back through a slot, a row of the core's entries is the core's
    // own table again: a context made from it keeps the functions
    // themselves.
    KVRL_LIB_CTX *from_core = i->KVRL_LIB_CTX_new_from_core(i, nullptr, CoreEntries::native[index]);
    ASSERT_NE(nullptr, from_core);
    s.run([&] {
        auto *up = static_cast<BIO_CORE_UPCALLS *>(KVRL_LIB_CTX_get_data(from_core, KVRL_LIB_CTX_BIO_CORE_INDEX));
        ASSERT_NE(nullptr, up);
        EXPECT_EQ(&kvrl_core_bio_read_ex, up->read_ex);
    });
    i->KVRL_LIB_CTX_free(i, from_core);
    EXPECT_EQ(1, app_provider.release());
}

// A 68k provider's init gets the row of trap records; an upcall through one
// of them runs the core's function on the opener's data.
Seen g_seen68;
kvrl_m68k_reg g_libctx68;

uint32_t m68k_init(hostos::M68kCpu &cpu) {
    g_seen68.handle = reinterpret_cast<const KVRL_CORE_HANDLE *>(hostos::m68k_to_native(cpu.stack_arg(0)));
    g_seen68.in = reinterpret_cast<const KVRL_DISPATCH *>(hostos::m68k_to_native(cpu.stack_arg(1)));
    // The provider calls get-libctx (identifier 4) through its trap record.
    for (const KVRL_DISPATCH *d = g_seen68.in; d->function_id != 0; ++d) {
        if (d->function_id == KVRL_FUNC_CORE_GET_LIBCTX) {
            const uintptr_t args[1] = {reinterpret_cast<uintptr_t>(g_seen68.handle)};
            g_libctx68 = call_68k_function(1, reinterpret_cast<const void *>(d->function), args);
        }
    }
    return 0;  // refuses to start: nothing further to read
}

TEST(HandoutTable, A68kProvidersInitGetsTrapRecords) {
    Session s(false);
    ASSERT_TRUE(s.ok());
    s.run([] {
        KVRL_LIB_CTX *ctx = KVRL_LIB_CTX_new();
        ASSERT_EQ(1,
                  KVRL_PROVIDER_add_builtin(
                      ctx, "m68k", reinterpret_cast<KVRL_provider_init_fn>(hostos::m68k_register_routine(m68k_init))));
        g_libctx68 = 0;
        EXPECT_EQ(nullptr, KVRL_PROVIDER_activate_by_name(ctx, "m68k"));
        const unsigned index = kvrl::handout::calling_index();
        EXPECT_EQ(CoreEntries::m68k_table(index), g_seen68.in);
        EXPECT_EQ(ctx, reinterpret_cast<KVRL_LIB_CTX *>(kvrl::m68k::to_native(g_libctx68)));
        ERR_clear_all();
        KVRL_LIB_CTX_free(ctx);
    });
}

}  // namespace
