// The table-driven parameter decoder: known keys applied in order, unknown
// keys ignored, a repeated known key refused before anything is applied, a
// refused entry failing the call.
#include "test/support/opener.h"

#include <kovrel/err.h>
#include <kovrel/params.h>

#include "internal/param_decode.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Settings {
    size_t keylen = 0;
    int padding = -1;
    uint64_t counter = 0;
    const char *name = nullptr;
    std::string order;  // which custom fields ran, in order
};

bool set_mode(const KVRL_PARAM &p, Settings &s) {
    const char *v = nullptr;
    if (!KVRL_PARAM_get_utf8_string_ptr(&p, &v) || std::strcmp(v, "bad") == 0) {
        return false;
    }
    s.order += v;
    return true;
}

constexpr kvrl::params::Field<Settings> kFields[] = {
    kvrl::params::field<&Settings::keylen>("keylen"),
    kvrl::params::field<&Settings::padding>("padding"),
    kvrl::params::field<&Settings::counter>("counter"),
    kvrl::params::field<&Settings::name>("name"),
    {"mode", set_mode},
};

class ParamDecode : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { ERR_clear_all(); }
};

TEST_F(ParamDecode, KnownKeysAreAppliedAndUnknownOnesIgnored) {
    size_t keylen = 32;
    int padding = 0;
    uint64_t counter = 1ull << 40;
    char name[] = "AES-128-CBC";
    char mode[] = "m1";
    // Pointer-valued entries carry the address of the caller's pointer.
    char *name_ptr = name;
    const KVRL_PARAM with_ptr[] = {KVRL_PARAM_make_size_t("keylen", &keylen),
                                   KVRL_PARAM_make_utf8_string("unknown", name, 0),
                                   KVRL_PARAM_make_int("padding", &padding),
                                   KVRL_PARAM_make_uint64("counter", &counter),
                                   KVRL_PARAM_make_utf8_ptr("name", &name_ptr, 0),
                                   KVRL_PARAM_make_utf8_string("mode", mode, 0),
                                   KVRL_PARAM_make_end()};
    Settings s;
    ASSERT_TRUE(kvrl::params::decode(with_ptr, kFields, s));
    EXPECT_EQ(32u, s.keylen);
    EXPECT_EQ(0, s.padding);
    EXPECT_EQ(1ull << 40, s.counter);
    EXPECT_STREQ("AES-128-CBC", s.name);
    EXPECT_EQ("m1", s.order);
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    Settings none;
    EXPECT_TRUE(kvrl::params::decode(nullptr, kFields, none));
}

TEST_F(ParamDecode, ARepeatedKnownKeyFailsBeforeAnythingIsApplied) {
    size_t a = 16, b = 24;
    char m[] = "first";
    const KVRL_PARAM params[] = {KVRL_PARAM_make_utf8_string("mode", m, 0), KVRL_PARAM_make_size_t("keylen", &a),
                                 KVRL_PARAM_make_size_t("keylen", &b), KVRL_PARAM_make_end()};
    Settings s;
    EXPECT_FALSE(kvrl::params::decode(params, kFields, s));
    EXPECT_EQ(0u, s.keylen);
    EXPECT_EQ("", s.order);
    const char *data = nullptr;
    int flags = 0;
    const uint32_t code = ERR_peek_oldest_with_data(&data, &flags);
    EXPECT_EQ(ERR_PACK(ERR_LIB_PROV, PROV_R_REPEATED_PARAMETER), code);
    EXPECT_STREQ("param keylen is repeated", data);

    // An unknown key may stand twice: it is not the operation's.
    ERR_clear_all();
    const KVRL_PARAM unknown[] = {KVRL_PARAM_make_size_t("other", &a), KVRL_PARAM_make_size_t("other", &b),
                                  KVRL_PARAM_make_end()};
    EXPECT_TRUE(kvrl::params::decode(unknown, kFields, s));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

// A key that may stand several times, and two keys that name one setting.
struct Joined {
    std::string info;
    std::string secret;
};

bool append_info(const KVRL_PARAM &p, Joined &j) {
    j.info.append(static_cast<const char *>(p.data), p.data_size);
    return true;
}

bool take_secret(const KVRL_PARAM &p, Joined &j) {
    j.secret.assign(static_cast<const char *>(p.data), p.data_size);
    return true;
}

constexpr kvrl::params::Field<Joined> kJoinedFields[] = {
    {"info", append_info, 3},
    {"secret", take_secret, 1, "secret"},
    {"key", take_secret, 1, "secret"},
};

TEST_F(ParamDecode, CountedKeysAndAliasesShareTheirLimit) {
    char a[] = "a", b[] = "b", c[] = "c", d[] = "d";
    struct Case {
        std::vector<const char *> keys;  // each entry an octet string of one letter
        bool ok;
        int reason;
        const char *data;
        const char *info;
    };
    const Case cases[] = {
        {{"info", "secret", "info", "info"}, true, 0, nullptr, "acd"},
        {{"info", "info", "info", "info"}, false, PROV_R_TOO_MANY_RECORDS, "param info present >3 times", ""},
        {{"secret", "key"}, false, PROV_R_REPEATED_PARAMETER, "param key is repeated", ""},
        {{"key", "info", "key"}, false, PROV_R_REPEATED_PARAMETER, "param key is repeated", ""},
    };
    char *values[] = {a, b, c, d};
    for (const Case &k : cases) {
        ERR_clear_all();
        std::vector<KVRL_PARAM> params;
        for (size_t i = 0; i < k.keys.size(); ++i) {
            params.push_back(KVRL_PARAM_make_octet_string(k.keys[i], values[i], 1));
        }
        params.push_back(KVRL_PARAM_make_end());
        Joined j;
        EXPECT_EQ(k.ok, kvrl::params::decode(params.data(), kJoinedFields, j)) << k.keys.size();
        EXPECT_EQ(k.info, j.info);
        if (k.ok) {
            EXPECT_EQ(0u, ERR_peek_oldest_code());
            continue;
        }
        const char *data = nullptr;
        int flags = 0;
        EXPECT_EQ(ERR_PACK(ERR_LIB_PROV, k.reason), ERR_peek_oldest_with_data(&data, &flags));
        EXPECT_STREQ(k.data, data);
    }
}

TEST_F(ParamDecode, ARefusedEntryFailsTheCallWithoutAnErrorOfItsOwn) {
    char text[] = "not a number";
    const KVRL_PARAM wrong_type[] = {KVRL_PARAM_make_utf8_string("keylen", text, 0), KVRL_PARAM_make_end()};
    Settings s;
    EXPECT_FALSE(kvrl::params::decode(wrong_type, kFields, s));
    char bad[] = "bad";
    size_t len = 8;
    const KVRL_PARAM refused[] = {KVRL_PARAM_make_size_t("keylen", &len), KVRL_PARAM_make_utf8_string("mode", bad, 0),
                                  KVRL_PARAM_make_end()};
    EXPECT_FALSE(kvrl::params::decode(refused, kFields, s));
    EXPECT_EQ(8u, s.keylen);  // entries before the refused one were applied, in order
}

// Located entries: the table records where each known key stands and the
// caller applies them in its own order; the entries of a get call are the
// caller's own, answered through the record.
struct Located {
    const KVRL_PARAM *key = nullptr;
    KVRL_PARAM *size = nullptr;
};

constexpr kvrl::params::Field<Located> kLocatedFields[] = {
    kvrl::params::locate<&Located::key>("key"),
    kvrl::params::locate<&Located::size>("size"),
};

TEST_F(ParamDecode, LocatedEntriesAreRecordedForTheCallerToApply) {
    char key[] = "k";
    size_t size = 0;
    KVRL_PARAM params[] = {KVRL_PARAM_make_size_t("size", &size), KVRL_PARAM_make_octet_string("key", key, 1),
                           KVRL_PARAM_make_end()};
    Located l;
    ASSERT_TRUE(kvrl::params::decode(params, kLocatedFields, l));
    EXPECT_EQ(&params[1], l.key);
    ASSERT_EQ(&params[0], l.size);
    ASSERT_EQ(1, KVRL_PARAM_set_size_t(l.size, 32));
    EXPECT_EQ(32u, size);
    EXPECT_EQ(sizeof size, params[0].return_size);

    // A repeat refuses the array with nothing recorded.
    KVRL_PARAM twice[] = {KVRL_PARAM_make_size_t("size", &size), KVRL_PARAM_make_octet_string("key", key, 1),
                          KVRL_PARAM_make_size_t("size", &size), KVRL_PARAM_make_end()};
    Located none;
    EXPECT_FALSE(kvrl::params::decode(twice, kLocatedFields, none));
    EXPECT_EQ(nullptr, none.key);
    EXPECT_EQ(nullptr, none.size);
    const char *data = nullptr;
    int flags = 0;
    EXPECT_EQ(ERR_PACK(ERR_LIB_PROV, PROV_R_REPEATED_PARAMETER), ERR_peek_oldest_with_data(&data, &flags));
    EXPECT_STREQ("param size is repeated", data);
}

// The list of the keys a table takes, derived from it: the keys in table
// order with the type and size hint of each row, then the end entry; the
// list of its first rows for the operations that offer only those.
constexpr kvrl::params::Field<Settings> kDescribed[] = {
    kvrl::params::field<&Settings::keylen>("keylen", KVRL_PARAM_UNSIGNED_INTEGER, 4),
    {.key = "mode", .apply = set_mode, .type = KVRL_PARAM_UTF8_TEXT},
    kvrl::params::field<&Settings::padding>("padding", KVRL_PARAM_SIGNED_INTEGER),
};
constexpr auto kDescribedList = kvrl::params::describe(kDescribed);
constexpr auto kFirstRow = kvrl::params::describe_first<1>(kDescribed);

TEST_F(ParamDecode, ListsAreDerivedFromTheirTables) {
    struct Want {
        const char *key;
        uint32_t type, size;
    };
    const Want want[] = {{"keylen", KVRL_PARAM_UNSIGNED_INTEGER, 4},
                         {"mode", KVRL_PARAM_UTF8_TEXT, 0},
                         {"padding", KVRL_PARAM_SIGNED_INTEGER, 0}};
    ASSERT_EQ(std::size(want) + 1, kDescribedList.size());
    for (size_t i = 0; i < std::size(want); ++i) {
        EXPECT_STREQ(want[i].key, kDescribedList[i].key);
        EXPECT_EQ(want[i].type, kDescribedList[i].data_type) << want[i].key;
        EXPECT_EQ(want[i].size, kDescribedList[i].data_size) << want[i].key;
        EXPECT_EQ(nullptr, kDescribedList[i].data);
        EXPECT_EQ(KVRL_PARAM_UNSET, kDescribedList[i].return_size);
    }
    EXPECT_EQ(nullptr, kDescribedList.back().key);
    ASSERT_EQ(2u, kFirstRow.size());
    EXPECT_STREQ("keylen", kFirstRow[0].key);
    EXPECT_EQ(nullptr, kFirstRow[1].key);
    // A described table decodes as any other.
    size_t keylen = 24;
    const KVRL_PARAM params[] = {KVRL_PARAM_make_size_t("keylen", &keylen), KVRL_PARAM_make_end()};
    Settings s;
    ASSERT_TRUE(kvrl::params::decode(params, kDescribed, s));
    EXPECT_EQ(24u, s.keylen);
}

}  // namespace
