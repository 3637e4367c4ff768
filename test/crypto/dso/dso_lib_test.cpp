// The shared-object layer over the method that loads nothing: handles are
// made, named, referenced, controlled and freed; loads, symbol lookups and
// path queries fail with "functionality not supported".
#include "test/support/opener.h"

#include <kovrel/err.h>

#include "internal/dso.h"

#include <string>

namespace {

// Packs the library number in with the reason, so the comparisons below also fail if the right
// reason was raised under another library.
uint32_t dso_error(int reason) { return ERR_PACK(ERR_LIB_DSO, reason); }

// The error queue outlives a single test, so it is cleared on both sides; errors() then reports
// only what the test's own calls queued.
class Dso : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { ERR_clear_all(); }
    void TearDown() override { ERR_clear_all(); }
    // The reasons on the queue, oldest first; the queue is emptied.
    static std::vector<uint32_t> errors() {
        std::vector<uint32_t> out;
        // A code of zero means the queue is empty and ends the loop.
        while (uint32_t e = ERR_take_oldest_code()) {
            out.push_back(e);
        }
        return out;
    }
};

TEST_F(Dso, TheOnlyMethodHasNoOperations) {
    const DSO_METHOD_TABLE *m = DSO_default_method();
    EXPECT_STREQ("NULL shared library method", m->name);
    // Null entries mark the operations as absent; the later tests see this as "functionality not
    // supported".
    EXPECT_EQ(nullptr, m->load);
    EXPECT_EQ(nullptr, m->bind);
    EXPECT_EQ(nullptr, m->path_by_address);
    DSO *dso = DSO_create();
    ASSERT_NE(nullptr, dso);
    EXPECT_EQ(m, dso->method);
    EXPECT_EQ(nullptr, DSO_get_filename(dso));
    EXPECT_EQ(1, DSO_free(dso));
}

TEST_F(Dso, ALoadFailsAndFreesTheHandleItMade) {
    // With no handle passed in, the load makes its own. Null comes back, so the caller has nothing
    // to free.
    EXPECT_EQ(nullptr, DSO_load(nullptr, "legacy", nullptr, 0));
    EXPECT_EQ((std::vector<uint32_t>{dso_error(DSO_R_FUNCTIONALITY_NOT_SUPPORTED)}), errors());
    // A missing name is reported on its own, without the unsupported error: the name is checked
    // before the method's load is tried.
    EXPECT_EQ(nullptr, DSO_load(nullptr, nullptr, nullptr, 0));
    EXPECT_EQ((std::vector<uint32_t>{dso_error(DSO_R_NO_FILENAME)}), errors());
}

// A caller's handle keeps the name the failed load gave it, so it cannot
// be loaded again.
TEST_F(Dso, ACallersHandleKeepsItsName) {
    DSO *dso = DSO_create();
    ASSERT_NE(nullptr, dso);
    EXPECT_EQ(nullptr, DSO_load(dso, "legacy", nullptr, 0));
    EXPECT_EQ((std::vector<uint32_t>{dso_error(DSO_R_FUNCTIONALITY_NOT_SUPPORTED)}), errors());
    EXPECT_STREQ("legacy", DSO_get_filename(dso));
    // The stored name alone causes this refusal, although the first load failed too.
    EXPECT_EQ(nullptr, DSO_load(dso, "other", nullptr, 0));
    EXPECT_EQ((std::vector<uint32_t>{dso_error(DSO_R_DSO_ALREADY_LOADED)}), errors());
    // Nothing was loaded, so the name may still change.
    EXPECT_EQ(1, DSO_set_filename(dso, "renamed"));
    EXPECT_STREQ("renamed", DSO_get_filename(dso));
    EXPECT_EQ(0, DSO_set_filename(dso, nullptr));
    EXPECT_EQ((std::vector<uint32_t>{dso_error(ERR_R_PASSED_NULL_PARAMETER)}), errors());
    // Failed loads leave a caller's handle alive, so the caller still has to free it.
    EXPECT_EQ(1, DSO_free(dso));
}

TEST_F(Dso, NamesAreCopiedNotConvertedAndNotMerged) {
    DSO *dso = DSO_create();
    ASSERT_NE(nullptr, dso);
    char *name = DSO_convert_filename(dso, "legacy");
    ASSERT_NE(nullptr, name);
    EXPECT_STREQ("legacy", name);
    KOVREL_free(name);
    // A null name falls back on the handle's own. None is set yet, so this fails; after the set
    // below, the same call yields "default".
    EXPECT_EQ(nullptr, DSO_convert_filename(dso, nullptr));
    EXPECT_EQ((std::vector<uint32_t>{dso_error(DSO_R_NO_FILENAME)}), errors());
    ASSERT_EQ(1, DSO_set_filename(dso, "default"));
    name = DSO_convert_filename(dso, nullptr);
    EXPECT_STREQ("default", name);
    KOVREL_free(name);
    // Three calls fail but only two errors follow: merging two real names returns null without
    // queuing anything, while the two calls given a null argument queue one each.
    EXPECT_EQ(nullptr, DSO_merge(dso, "a", "b"));
    EXPECT_EQ(nullptr, DSO_merge(dso, nullptr, "b"));
    EXPECT_EQ(nullptr, DSO_convert_filename(nullptr, "x"));
    EXPECT_EQ((std::vector<uint32_t>{dso_error(ERR_R_PASSED_NULL_PARAMETER), dso_error(ERR_R_PASSED_NULL_PARAMETER)}),
              errors());
    DSO_free(dso);
}

TEST_F(Dso, ControlsChangeTheFlagsAndNothingElse) {
    DSO *dso = DSO_create();
    ASSERT_NE(nullptr, dso);
    // Zero is success here; failure is -1.
    EXPECT_EQ(0, DSO_ctrl(dso, DSO_CMD_SET_FLAGS, DSO_FLAG_EXTENSION_ONLY, nullptr));
    EXPECT_EQ(DSO_FLAG_EXTENSION_ONLY, DSO_ctrl(dso, DSO_CMD_GET_FLAGS, 0, nullptr));
    EXPECT_EQ(0, DSO_ctrl(dso, DSO_CMD_OR_FLAGS, DSO_FLAG_KEEP_NAMES, nullptr));
    EXPECT_EQ(DSO_FLAG_EXTENSION_ONLY | DSO_FLAG_KEEP_NAMES, DSO_read_flags(dso));
    // Peeking leaves the queue as it is and shows that the three valid controls queued nothing,
    // before the failing ones run.
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    EXPECT_EQ(-1, DSO_ctrl(dso, 5, 0, nullptr));
    EXPECT_EQ(-1, DSO_ctrl(nullptr, DSO_CMD_GET_FLAGS, 0, nullptr));
    EXPECT_EQ(
        (std::vector<uint32_t>{dso_error(DSO_R_FUNCTIONALITY_NOT_SUPPORTED), dso_error(ERR_R_PASSED_NULL_PARAMETER)}),
        errors());
    // Null reads as 0, the same as a handle with no flags set.
    EXPECT_EQ(0, DSO_read_flags(nullptr));
    // Names are kept as given: no conversion is asked for, no merge made.
    char *name = DSO_convert_filename(dso, "kept");
    EXPECT_STREQ("kept", name);
    KOVREL_free(name);
    EXPECT_EQ(nullptr, DSO_merge(dso, "a", "b"));
    DSO_free(dso);
}

TEST_F(Dso, TheLastReferenceFreesTheHandle) {
    DSO *dso = DSO_create();
    ASSERT_NE(nullptr, dso);
    EXPECT_EQ(1, DSO_up_ref(dso));
    EXPECT_EQ(2, dso->references);
    EXPECT_EQ(1, DSO_free(dso));
    // Reading the count is valid only because one reference remains: 1 at creation, 2 after the
    // up-ref, 1 after the first free. After the next free the pointer must not be used.
    EXPECT_EQ(1, dso->references);  // still there
    EXPECT_EQ(1, DSO_free(dso));    // gone
    EXPECT_EQ(0, DSO_up_ref(nullptr));
    // Freeing null succeeds silently, so the one error expected below comes from the up-ref.
    EXPECT_EQ(1, DSO_free(nullptr));
    EXPECT_EQ((std::vector<uint32_t>{dso_error(ERR_R_PASSED_NULL_PARAMETER)}), errors());
}

TEST_F(Dso, SymbolsAndPathsAreNeverFound) {
    DSO *dso = DSO_create();
    ASSERT_NE(nullptr, dso);
    EXPECT_EQ(nullptr, DSO_bind_func(dso, nullptr));
    EXPECT_EQ(nullptr, DSO_bind_func(dso, "KVRL_provider_init"));
    char path[64];
    EXPECT_EQ(-1, DSO_pathbyaddr(reinterpret_cast<void *>(&DSO_create), path, sizeof path));
    EXPECT_EQ(nullptr, DSO_global_lookup("KOVREL_init"));
    EXPECT_EQ(nullptr, DSO_load_by_address(reinterpret_cast<void *>(&DSO_create), 0));
    const uint32_t unsupported = dso_error(DSO_R_FUNCTIONALITY_NOT_SUPPORTED);
    // One error per failed call, in call order: the null symbol name first, then the named symbol,
    // the path query, the global lookup and the load by address.
    EXPECT_EQ((std::vector<uint32_t>{dso_error(ERR_R_PASSED_NULL_PARAMETER), unsupported, unsupported, unsupported,
                                     unsupported}),
              errors());
    DSO_free(dso);
}

}  // namespace
