// The order of the post-quantum keys' PKCS#8 formats from a list text.
#include "test/support/opener.h"

#include <kovrel/err.h>

#include "internal/prov_der.h"

#include <string>
#include <vector>

namespace {

// Only the names matter to the ordering.
ML_PKCS8_FORMAT named(const char *name) {
    // The remaining fields stay zero. The name is borrowed, which is fine for the string literals
    // used here.
    ML_PKCS8_FORMAT f{};
    f.p8_name = name;
    return f;
}

// The position in this table is the default order, and it also decides which format a short token
// gets when several names begin with it.
const ML_PKCS8_FORMAT kFormats[KVRL_ML_PKCS8_FORMATS] = {
    named("seed-priv"), named("priv-only"), named("oqskeypair"),
    named("seed-only"), named("bare-priv"), named("bare-seed"),
};

// The names the order lists, up to its end; "null" when there is none.
std::string order_of(const char *list) {
    // The caller owns the returned array and frees it; an entry with a null fmt ends it.
    ML_PKCS8_FORMAT_PREF *order = kvrl_ml_common_pkcs8_fmt_order("ML-DSA-65", kFormats, "input", list);
    if (order == nullptr) {
        return "null";
    }
    std::string s;
    int prev = 0;
    for (const ML_PKCS8_FORMAT_PREF *p = order; p->fmt != nullptr; ++p) {
        s += (s.empty() ? "" : " ") + std::string(p->fmt->p8_name);
        // With a list, preferences must rise strictly from above 0, as this loop reads them;
        // without one they are not checked.
        EXPECT_TRUE(list == nullptr || p->pref > prev) << list;
        prev = p->pref;
    }
    KOVREL_free(order);
    return s;
}

class Pkcs8Order : public kvrl_test::OpenerTest {
  protected:
    void TearDown() override { ERR_clear_all(); }
};

TEST_F(Pkcs8Order, TheListChoosesAndOrdersTheFormats) {
    // In "s s s s s s p" the first s takes seed-priv and the second seed-only; the other four find
    // nothing left, and p takes priv-only. Unknown or repeated tokens are skipped, and case is
    // ignored. "seed-priv-x" fails because the token is longer than the name it resembles.
    const struct {
        const char *list;
        const char *order;
    } cases[] = {
        {nullptr, "seed-priv priv-only oqskeypair seed-only bare-priv bare-seed"},
        {"oqskeypair,seed-priv", "oqskeypair seed-priv"},
        // A token selects the first unselected format whose name it begins.
        {"seed seed", "seed-priv seed-only"},
        {"\tBARE-SEED  Priv-Only,,", "bare-seed priv-only"},
        {"seed-priv unknown seed-priv", "seed-priv"},
        {"b b b b", "bare-priv bare-seed"},
        {"s s s s s s p", "seed-priv seed-only priv-only"},
        {"bare-seed bare-priv seed-only oqskeypair priv-only seed-priv",
         "bare-seed bare-priv seed-only oqskeypair priv-only seed-priv"},
        {"seed-priv-x", "null"},
    };
    for (const auto &c : cases) {
        ERR_clear_all();
        EXPECT_EQ(c.order, order_of(c.list)) << (c.list != nullptr ? c.list : "(none)");
    }
}

TEST_F(Pkcs8Order, AListThatSelectsNothingFails) {
    for (const char *list : {"", " ,\t ", "nothing here"}) {
        ERR_clear_all();
        EXPECT_EQ("null", order_of(list)) << list;
        const char *data = nullptr;
        EXPECT_EQ(ERR_PACK(ERR_LIB_PROV, PROV_R_ML_DSA_NO_FORMAT),
                  ERR_peek_oldest_full(nullptr, nullptr, nullptr, &data, nullptr));
        // The algorithm in the message is the name order_of passes in.
        EXPECT_STREQ("no ML-DSA-65 private key input formats are enabled", data);
    }
}

}  // namespace
