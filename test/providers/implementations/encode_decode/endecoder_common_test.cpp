// The helpers the key encoders and decoders share: functions found in a
// key-management table, key import and free through it, and one DER
// object read from the core's input.
#include "test/support/json.h"
#include "test/support/opener.h"

#include <kovrel/bio.h>
#include <kovrel/crypto.h>
#include <kovrel/pkey.h>
#include <kovrel/provider.h>

#include "internal/bio_core.h"
#include "internal/core_dispatch.h"
#include "providers/implementations/include/endecoder_common.h"

#include <string>
#include <vector>

namespace {

using kvrl_test::from_hex;
using kvrl_test::to_hex;

// A toy key management that records what it was asked.
struct Calls {
    int made = 0;
    int freed = 0;
    void *freed_key = nullptr;
    int imported_selection = 0;
    bool new_fails = false;
    bool import_fails = false;
};
// The toy functions are plain function pointers with no object of their own, so they share this
// one. A test that checks several cases assigns a fresh Calls{} between them to count from zero.
Calls g_calls;
// Its value is not used: its address serves as the key, so tests can tell by pointer what was
// handed out or freed.
int g_key;

void *toy_new(void *) {
    ++g_calls.made;
    return g_calls.new_fails ? nullptr : &g_key;
}
void toy_free(void *key) {
    ++g_calls.freed;
    g_calls.freed_key = key;
}
int toy_import(void *, int selection, const KVRL_PARAM *) {
    g_calls.imported_selection = selection;
    return g_calls.import_fails ? 0 : 1;
}
// The two exports answer differently, which keeps them distinct functions: a linker that folds
// identical bodies could give both one address, and the pointer comparison would then prove
// nothing.
int toy_export(void *, int, KVRL_CALLBACK, void *) { return 1; }
int other_export(void *, int, KVRL_CALLBACK, void *) { return 2; }

template <class F>
KVRL_DISPATCH entry(int id, F *fn) {
    // A table holds its functions as void (*)(void); they must be cast back to their real type
    // before a call.
    return {id, reinterpret_cast<void (*)(void)>(fn)};
}

class EndecoderCommon : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { g_calls = Calls{}; }
};

TEST_F(EndecoderCommon, LookupsTakeTheFirstEntryUpToTheEnd) {
    // Export stands twice, so a lookup that took the last match would return other_export. Free
    // stands behind the {0, nullptr} entry, so a lookup that ran on would find it.
    const KVRL_DISPATCH table[] = {
        entry(KVRL_FUNC_KEYMGMT_NEW, toy_new),         entry(KVRL_FUNC_KEYMGMT_EXPORT, toy_export),
        entry(KVRL_FUNC_KEYMGMT_EXPORT, other_export), {0, nullptr},
        entry(KVRL_FUNC_KEYMGMT_FREE, toy_free),
    };
    EXPECT_EQ(kvrl_prov_get_keymgmt_new(table), &toy_new);
    EXPECT_EQ(kvrl_prov_get_keymgmt_export(table), &toy_export);
    EXPECT_EQ(kvrl_prov_get_keymgmt_free(table), nullptr) << "behind the end entry";
    EXPECT_EQ(kvrl_prov_get_keymgmt_import(table), nullptr);
    EXPECT_EQ(kvrl_prov_get_keymgmt_new(nullptr), nullptr);
}

TEST_F(EndecoderCommon, ImportMakesAKeyOrFreesTheHalfMadeOne) {
    const KVRL_DISPATCH whole[] = {
        entry(KVRL_FUNC_KEYMGMT_NEW, toy_new),
        entry(KVRL_FUNC_KEYMGMT_IMPORT, toy_import),
        entry(KVRL_FUNC_KEYMGMT_FREE, toy_free),
        {0, nullptr},
    };
    KVRL_PARAM none[] = {KVRL_PARAM_make_end()};
    EXPECT_EQ(kvrl_prov_import_key(whole, nullptr, 3, none), &g_key);
    EXPECT_EQ(g_calls.imported_selection, 3);
    EXPECT_EQ(g_calls.freed, 0);

    g_calls = Calls{};
    g_calls.import_fails = true;
    EXPECT_EQ(kvrl_prov_import_key(whole, nullptr, 1, none), nullptr);
    // The key that new made must go back through free exactly once, or a failed import would leak
    // it.
    EXPECT_EQ(g_calls.freed, 1);
    EXPECT_EQ(g_calls.freed_key, &g_key);

    // A failed new is handed to free too (free must accept null).
    g_calls = Calls{};
    g_calls.new_fails = true;
    EXPECT_EQ(kvrl_prov_import_key(whole, nullptr, 1, none), nullptr);
    EXPECT_EQ(g_calls.freed, 1);
    EXPECT_EQ(g_calls.freed_key, nullptr);

    // Without free nothing is called at all.
    g_calls = Calls{};
    const KVRL_DISPATCH no_free[] = {
        entry(KVRL_FUNC_KEYMGMT_NEW, toy_new),
        entry(KVRL_FUNC_KEYMGMT_IMPORT, toy_import),
        {0, nullptr},
    };
    EXPECT_EQ(kvrl_prov_import_key(no_free, nullptr, 1, none), nullptr);
    // A null result alone would not show this: made staying 0 means the functions are checked
    // before new runs, so no key arises that could not be freed.
    EXPECT_EQ(g_calls.made, 0);

    // Freeing through a table without a free entry does nothing and does not crash.
    kvrl_prov_free_key(no_free, &g_key);
    EXPECT_EQ(g_calls.freed, 0);
    kvrl_prov_free_key(whole, &g_key);
    EXPECT_EQ(g_calls.freed, 1);
}

// kvrl_read_der over a memory BIO behind a core handle, through a provider
// context whose upcalls are in place.
class ReadDer : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        ctx_ = KVRL_LIB_CTX_new();
        prov_ = KVRL_PROVIDER_activate_by_name(ctx_, "base");
        ASSERT_NE(prov_, nullptr);
        pctx_ = static_cast<PROV_CTX *>(KVRL_PROVIDER_get0_provider_ctx(prov_));
    }
    void TearDown() override {
        KVRL_PROVIDER_release(prov_);
        KVRL_LIB_CTX_free(ctx_);
    }
    // What each read in turn hands out ("none" when it answers 0).
    std::vector<std::string> reads(const std::string &hex, int count) {
        const std::vector<uint8_t> in = from_hex(hex);
        // data() of an empty vector may be null, so empty input gets a plain memory BIO with
        // nothing written to it.
        BIO *mem = in.empty() ? BIO_new(BIO_s_mem()) : BIO_new_mem_buf(in.data(), static_cast<int>(in.size()));
        KVRL_CORE_BIO *handle = kvrl_core_bio_new_from_bio(mem);
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i) {
            unsigned char *data = nullptr;
            long len = -1;
            if (kvrl_read_der(pctx_, handle, &data, &len) == 1) {
                out.push_back(to_hex(data, static_cast<size_t>(len)));
                // A successful read hands its buffer to the caller.
                KOVREL_free(data);
            } else {
                out.push_back("none");
            }
        }
        kvrl_core_bio_free(handle);
        BIO_free(mem);
        return out;
    }
    KVRL_LIB_CTX *ctx_ = nullptr;
    KVRL_PROVIDER *prov_ = nullptr;
    PROV_CTX *pctx_ = nullptr;
};

// In the nested case the first 0000 closes the inner 24 80, not the outer 30 80, so the object
// runs on through 020101 to the second 0000. The 0500 behind it must be left for the next read.
TEST_F(ReadDer, OneWholeObjectAtATime) {
    using V = std::vector<std::string>;
    EXPECT_EQ(reads("300302010104020102", 3), (V{"3003020101", "04020102", "none"}));
    EXPECT_EQ(reads("", 1), (V{"none"}));
    // Indefinite length, nested.
    EXPECT_EQ(reads("308024800402AABB000002010100000500", 3), (V{"308024800402aabb00000201010000", "0500", "none"}));
    // The header 30 05 announces five content bytes, but two follow.
    EXPECT_EQ(reads("30050201", 1), (V{"none"})) << "truncated";
    EXPECT_EQ(kvrl_read_der(pctx_, nullptr, nullptr, nullptr), 0);
}

}  // namespace
