// Logs and log stores: log ids, lookups, and the log-list file with its
// bad entries, read from a path or from the default place.
#include "test/crypto/ct/ct_support.h"
#include "test/support/opener.h"
#include "test/support/raised.h"

#include <kovrel/evp.h>
#include <kovrel/x509.h>

#include "internal/mem.h"
#include "internal/sct.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using ct_test::Bytes;
using ct_test::ct_reasons;

// The Google Pilot log's key (a P-256 point), as a DER SubjectPublicKeyInfo
// in base64; its log id starts A4:B9:09:90.
constexpr char kPilotKey[] =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEfahLEimAoz2t01p3uMziiLOl/"
    "fHTDM0YDOhBRuiBARsV4UvxG2LdNgoIGLrtCzWE0J5APC2em4JlvR8"
    "EEEFMoA==";
// The raw point of the same key in base64: no SubjectPublicKeyInfo.
constexpr char kRawPoint[] = "BH2oSxIpgKM9rdNad7jM4oizpf3x0wzNGAzoQUbogQEbFeFL8Rti3TYKCBi67Qs1hNCeQDwtnpuCZb0fBBBBTKA=";

// Drives logs and log stores from base64 keys and from configuration files written on the spot.
// The tests share this fixture: file_with() writes a list to a temporary path, the store loads it,
// and TearDown() deletes the file. Two things are checked after a call: its result, and the
// reasons that ct_reasons() takes off the error queue, which also empties it for the next case. A
// log belongs to the test until CTLOG_STORE_add0_log() succeeds; from then on freeing the store
// frees it.
class CtLog : public kvrl_test::OpenerTest {
  protected:
    // GoogleTest runs this even when an ASSERT ended the test early, so the files go in that case
    // too.
    void TearDown() override {
        for (const std::string &f : files_) {
            std::remove(f.c_str());
        }
    }
    // Creates a new file holding the text and returns its path. The file is left in place until
    // TearDown(), so a test can load it more than once or after making others.
    std::string file_with(const std::string &text) {
        // mkstemp() overwrites the six X characters in place, so this has to be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/kovrel-ctlog-XXXXXX";
        const int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
        close(fd);
        files_.push_back(name);
        return name;
    }
    // Paths made by file_with(). GoogleTest builds a new fixture object for each test, so the list
    // starts empty.
    std::vector<std::string> files_;
};

TEST_F(CtLog, LogIdsAreTheKeyHash) {
    CTLOG *log = nullptr;
    ASSERT_EQ(1, CTLOG_new_from_base64(&log, kPilotKey, "pilot"));
    EXPECT_STREQ("pilot", CTLOG_get0_name(log));
    const uint8_t *id = nullptr;
    size_t len = 0;
    // The id is borrowed from the log. Both it and the key fetched below are used up to the last
    // comparisons, which is why the log is freed near the end.
    CTLOG_get0_log_id(log, &id, &len);
    ASSERT_EQ(32u, len);
    const Bytes sct = ct_test::read_vector("google-sct0.bin");
    // Byte 0 of an encoded SCT is the version and bytes 1 to 32 are the log id, so the range from
    // 1 up to, but not including, 33 is the id.
    EXPECT_EQ(Bytes(sct.begin() + 1, sct.begin() + 33), Bytes(id, id + 32)) << "the id the log's own SCT carries";
    EXPECT_EQ(0xA4, id[0]);
    EXPECT_EQ(0xB9, id[1]);

    // The same key made into a log directly gives the same id.
    EVP_PKEY *key = CTLOG_get0_public_key(log);
    ASSERT_NE(key, nullptr);
    // A successful CTLOG_new_ex() takes over one reference to the key. The key here is borrowed
    // from the first log, so an extra reference is taken for the second log to drop when it is
    // freed.
    ASSERT_EQ(1, EVP_PKEY_add_ref(key));
    CTLOG *again = CTLOG_new_ex(key, "again", nullptr, "provider=default");
    ASSERT_NE(again, nullptr);
    const uint8_t *id2 = nullptr;
    CTLOG_get0_log_id(again, &id2, &len);
    EXPECT_EQ(Bytes(id, id + 32), Bytes(id2, id2 + 32));
    CTLOG_free(again);

    // No name: no log, and the key stays the caller's.
    ASSERT_EQ(1, EVP_PKEY_add_ref(key));
    EXPECT_EQ(nullptr, CTLOG_new(key, nullptr));
    // The refused call took nothing over, so the reference added for it is given back by hand;
    // otherwise the key would leak.
    EVP_PKEY_release(key);
    // No key: nothing to encode, so an invalid log key.
    ERR_clear_all();
    EXPECT_EQ(nullptr, CTLOG_new(nullptr, "no key"));
    EXPECT_EQ(std::vector<int>{CT_R_LOG_KEY_INVALID}, ct_reasons());
    CTLOG_free(log);
    CTLOG_free(nullptr);
    ERR_clear_all();
}

// Text that fails at different depths (the base64, the key inside it, or nothing at all) ends in
// the same outer reason.
TEST_F(CtLog, BadKeysAreRefused) {
    struct Row {
        const char *name;
        const char *text;
    } const rows[] = {
        {"not base64", "MFkw*EwYH"},
        {"a raw point", kRawPoint},
        {"empty", ""},
    };
    for (const Row &row : rows) {
        // A bogus non-null start value: a call that freed or followed what it found in the output
        // pointer would most likely crash here.
        CTLOG *log = reinterpret_cast<CTLOG *>(1);
        EXPECT_EQ(0, CTLOG_new_from_base64(&log, row.text, "x")) << row.name;
        const std::vector<int> reasons = ct_reasons();
        ASSERT_FALSE(reasons.empty()) << row.name;
        // ct_reasons() lists the oldest first, so back() is the reason added last, by the
        // outermost step. What lower layers put before it is left open.
        EXPECT_EQ(CT_R_LOG_CONF_INVALID_KEY, reasons.back()) << row.name;
    }
    EXPECT_EQ(0, CTLOG_new_from_base64(nullptr, kPilotKey, "x"));
    // The lambda runs at once and passes each reason through the same mapping as the expected
    // value, so that both sides are compared in one form.
    EXPECT_EQ(std::vector<int>{kvrl_test::common(ERR_R_PASSED_INVALID_ARGUMENT)}, [] {
        std::vector<int> r;
        for (const int x : ct_reasons()) {
            r.push_back(kvrl_test::common(x));
        }
        return r;
    }());
}

// A log made from base64 in a library context and with a property query
// carries both, has the id the plain call gives and is found by it in a
// store; a query no provider answers, and bad input, make no log.
TEST_F(CtLog, LogsFromBase64InAContextWithAQuery) {
    CTLOG *plain = nullptr;
    ASSERT_EQ(1, CTLOG_new_from_base64(&plain, kPilotKey, "plain"));
    const uint8_t *want = nullptr;
    size_t want_len = 0;
    CTLOG_get0_log_id(plain, &want, &want_len);
    // A copy, not a pointer: the plain log is freed after the loop, while its id is still needed
    // for the last comparison of this test.
    const Bytes want_id(want, want + want_len);
    struct Row {
        const char *name;
        KVRL_LIB_CTX *libctx;
        const char *propq;
    } const rows[] = {
        {"no context, no query", nullptr, nullptr},
        {"the default context", KVRL_LIB_CTX_get0_global_default(), nullptr},
        {"a query for the default provider", nullptr, "provider=default"},
        {"both", KVRL_LIB_CTX_get0_global_default(), "provider=default"},
    };
    // The row's name doubles as the log's name, so the name check has a different text on each
    // pass.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        CTLOG *log = nullptr;
        ASSERT_EQ(1, CTLOG_new_from_base64_ex(&log, kPilotKey, r.name, r.libctx, r.propq));
        ASSERT_NE(log, nullptr);
        EXPECT_STREQ(r.name, CTLOG_get0_name(log));
        const uint8_t *id = nullptr;
        size_t len = 0;
        CTLOG_get0_log_id(log, &id, &len);
        ASSERT_EQ(32u, len);
        EXPECT_EQ(Bytes(want, want + want_len), Bytes(id, id + len));
        ASSERT_NE(CTLOG_get0_public_key(log), nullptr);

        CTLOG_STORE *store = CTLOG_STORE_new_ex(r.libctx, r.propq);
        ASSERT_NE(store, nullptr);
        // From here the store owns the log. Freeing the store releases both, and a CTLOG_free() as
        // well would be a double free.
        ASSERT_EQ(1, CTLOG_STORE_add0_log(store, log));
        EXPECT_EQ(log, CTLOG_STORE_find_log(store, want, want_len));
        CTLOG_STORE_free(store);
        // A success must leave no reason behind; a leftover from a lookup or a fallback would show
        // up here.
        EXPECT_TRUE(ct_reasons().empty());
    }
    CTLOG_free(plain);

    // The key is the SubjectPublicKeyInfo at the start of the bytes: a byte
    // after its DER leaves the key, and so the log id, as they are.
    const Bytes der = [] {
        // Ample room: the key's 124 base64 characters decode in 31 groups of three, 93 bytes.
        Bytes out(128);
        const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(kPilotKey),
                                      static_cast<int>(std::strlen(kPilotKey)));
        // EVP_DecodeBlock() counts the padding as zero bytes, so 93 less 2 gives the real 91. A
        // failure returns -1 and leaves an empty vector, which the length check below catches.
        out.resize(n > 2 ? static_cast<size_t>(n) - 2 : 0);  // the two padding bytes
        return out;
    }();
    ASSERT_EQ(91u, der.size());
    Bytes longer = der;
    longer.push_back(0);
    // Room for the text and the NUL that EVP_EncodeBlock() adds. For 92 bytes that is 4 * 31 + 1 =
    // 125; the resize to the returned 124 then drops the NUL.
    std::string text(4 * ((longer.size() + 2) / 3) + 1, '\0');
    text.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()), longer.data(),
                                                    static_cast<int>(longer.size()))));

    struct Bad {
        const char *name;
        std::string text;
        const char *propq;
        int reason;
    } const bad[] = {
        {"a query no provider answers", kPilotKey, "provider=nonesuch", CT_R_LOG_CONF_INVALID_KEY},
        {"not base64", "MFkw*EwYH", "provider=default", CT_R_LOG_CONF_INVALID_KEY},
    };
    // The first row has a good key, so its failure comes from the query alone; the second has a
    // good query and fails on its text.
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.name);
        CTLOG *log = nullptr;
        EXPECT_EQ(0, CTLOG_new_from_base64_ex(&log, b.text.c_str(), "x", nullptr, b.propq));
        // A failed call leaves no half-made log in the output pointer.
        EXPECT_EQ(nullptr, log);
        const std::vector<int> reasons = ct_reasons();
        ASSERT_FALSE(reasons.empty());
        EXPECT_EQ(b.reason, reasons.back());
    }
    CTLOG *after = nullptr;
    ASSERT_EQ(1, CTLOG_new_from_base64_ex(&after, text.c_str(), "a byte after the key", nullptr, nullptr));
    const uint8_t *after_id = nullptr;
    size_t after_len = 0;
    CTLOG_get0_log_id(after, &after_id, &after_len);
    EXPECT_EQ(want_id, Bytes(after_id, after_id + after_len));
    CTLOG_free(after);

    // One pointer serves both refusals, a null text and then a null name, and must still be null
    // after them.
    CTLOG *log = nullptr;
    EXPECT_EQ(0, CTLOG_new_from_base64_ex(&log, nullptr, "x", nullptr, nullptr));
    EXPECT_EQ(0, CTLOG_new_from_base64_ex(&log, kPilotKey, nullptr, nullptr, nullptr));
    EXPECT_EQ(nullptr, log);
    ERR_clear_all();
}

// Lookups take the first log whose id starts with the bytes given, compared
// over their length; a length past the 32-byte id finds nothing.
TEST_F(CtLog, StoresFindTheFirstLogOfAnId) {
    CTLOG_STORE *store = CTLOG_STORE_new_ex(nullptr, "provider=default");
    ASSERT_NE(store, nullptr);
    CTLOG *first = nullptr, *second = nullptr;
    // Both logs come from one key and so have equal ids. Only the order in which they were added
    // can decide which one a lookup returns.
    ASSERT_EQ(1, CTLOG_new_from_base64(&first, kPilotKey, "first"));
    ASSERT_EQ(1, CTLOG_new_from_base64(&second, kPilotKey, "second"));
    ASSERT_EQ(1, CTLOG_STORE_add0_log(store, first));
    ASSERT_EQ(1, CTLOG_STORE_add0_log(store, second));
    const uint8_t *id = nullptr;
    size_t len = 0;
    // The id is taken from the second log, so finding the first shows that the bytes are compared
    // and not the address they came from.
    CTLOG_get0_log_id(second, &id, &len);
    EXPECT_EQ(first, CTLOG_STORE_find_log(store, id, 32));
    EXPECT_EQ(first, CTLOG_STORE_find_log(store, id, 31));
    EXPECT_EQ(first, CTLOG_STORE_find_log(store, id, 4));
    // With a length of 0 there is nothing to differ, so the first log of the store matches.
    EXPECT_EQ(first, CTLOG_STORE_find_log(store, id, 0));
    Bytes longer(id, id + 32);
    // The first 32 bytes still match; the lookup has to fail on the length of 33 alone.
    longer.push_back(0);
    EXPECT_EQ(nullptr, CTLOG_STORE_find_log(store, longer.data(), longer.size()));
    Bytes other(id, id + 32);
    // Flips one bit of the last byte. Over 32 bytes the id no longer matches, but over 31 the
    // changed byte is not looked at.
    other[31] ^= 1;
    EXPECT_EQ(nullptr, CTLOG_STORE_find_log(store, other.data(), 32));
    EXPECT_EQ(first, CTLOG_STORE_find_log(store, other.data(), 31)) << "the differing byte lies past the length";
    EXPECT_EQ(nullptr, CTLOG_STORE_find_log(nullptr, id, 32));

    EXPECT_EQ(0, CTLOG_STORE_add0_log(store, nullptr));
    // The log is already in the store, and the refused call does not change that, so it is freed
    // once, with the store.
    EXPECT_EQ(0, CTLOG_STORE_add0_log(nullptr, first));
    ERR_clear_all();
    CTLOG_STORE_free(store);
    CTLOG_STORE_free(nullptr);
}

// Builds one log's section of a list file. A null argument leaves its line out: section("b", "Log
// B", nullptr) gives "[b]" and "description = Log B", the entry without a key.
std::string section(const char *name, const char *description, const char *key) {
    std::string s = std::string("[") + name + "]\n";
    if (description != nullptr) {
        s += std::string("description = ") + description + "\n";
    }
    if (key != nullptr) {
        s += std::string("key = ") + key + "\n";
    }
    return s;
}

// A bad entry makes the load return 0 but does not undo or stop the others: with "enabled_logs =
// b,a" and a bad b, Log A is still loaded.
TEST_F(CtLog, LogListFiles) {
    struct Row {
        const char *name;
        std::string text;
        int result;
        std::vector<std::string> loaded;
        // The exact queue expected, oldest first. Left empty on a failing row, it means that the
        // reasons of lower layers are not pinned down and the checks look at the newest ones.
        std::vector<int> reasons;
    } const rows[] = {
        {"two good logs",
         "enabled_logs = a, b\n" + section("a", "Log A", kPilotKey) + section("b", "Log B", kPilotKey),
         1,
         {"Log A", "Log B"},
         {}},
        {"one without key",
         "enabled_logs = a,b\n" + section("a", "Log A", kPilotKey) + section("b", "Log B", nullptr),
         0,
         {"Log A"},
         {CT_R_LOG_CONF_MISSING_KEY, CT_R_LOG_CONF_INVALID}},
        {"one without description",
         "enabled_logs = b,a\n" + section("a", "Log A", kPilotKey) + section("b", nullptr, kPilotKey),
         0,
         {"Log A"},
         {CT_R_LOG_CONF_MISSING_DESCRIPTION, CT_R_LOG_CONF_INVALID}},
        {"empty elements", "enabled_logs = ,a,, ,\n" + section("a", "Log A", kPilotKey), 1, {"Log A"}, {}},
        {"bad base64",
         "enabled_logs = a\n" + section("a", "Log A", "MFkw*EwYH"),
         0,
         {},
         {CT_R_BASE64_DECODE_ERROR, CT_R_LOG_CONF_INVALID_KEY, CT_R_LOG_CONF_INVALID}},
        {"no SubjectPublicKeyInfo", "enabled_logs = a\n" + section("a", "Log A", kRawPoint), 0, {}, {}},
        {"a section that is not there",
         "enabled_logs = z\n",
         0,
         {},
         {CT_R_LOG_CONF_MISSING_DESCRIPTION, CT_R_LOG_CONF_INVALID}},
        {"no enabled_logs", section("a", "Log A", kPilotKey), 0, {}, {CT_R_LOG_CONF_INVALID}},
        {"not a configuration file", "[unclosed\n", 0, {}, {}},
    };
    for (const Row &row : rows) {
        CTLOG_STORE *store = CTLOG_STORE_new();
        // The temporary path string lives until the end of the full expression, so c_str() stays
        // valid during the load.
        EXPECT_EQ(row.result, CTLOG_STORE_load_file(store, file_with(row.text).c_str())) << row.name;
        std::vector<std::string> loaded;
        // Walks the store's own stack, whose field comes from the internal header, so the order of
        // loading is checked along with the names.
        for (int i = 0; i < KOVREL_sk_count(store->logs); ++i) {
            loaded.push_back(CTLOG_get0_name(static_cast<const CTLOG *>(KOVREL_sk_get(store->logs, i))));
        }
        EXPECT_EQ(row.loaded, loaded) << row.name;
        // Taking the reasons also empties the queue, so one row's failures do not show up in the
        // next.
        const std::vector<int> reasons = ct_reasons();
        if (!row.reasons.empty()) {
            EXPECT_EQ(row.reasons, reasons) << row.name;
        } else if (row.result == 0) {
            ASSERT_FALSE(reasons.empty()) << row.name;
            EXPECT_EQ(CT_R_LOG_CONF_INVALID, reasons.back()) << row.name;
            if (std::string(row.name) == "no SubjectPublicKeyInfo") {
                EXPECT_EQ(CT_R_LOG_CONF_INVALID_KEY, reasons[reasons.size() - 2]);
            }
        }
        CTLOG_STORE_free(store);
    }
    CTLOG_STORE *store = CTLOG_STORE_new();
    EXPECT_EQ(0, CTLOG_STORE_load_file(store, "/nonexistent/ct_log_list.cnf"));
    EXPECT_EQ(CT_R_LOG_CONF_INVALID, ct_reasons().back());
    CTLOG_STORE_free(store);
}

// Restores an environment variable when the scope ends.
class EnvGuard {
  public:
    // Copies the value, because the pointer getenv() returns may not survive a later setenv(). The
    // name is kept as a pointer and must outlive the guard; the literals used here do.
    explicit EnvGuard(const char *name) : name_(name) {
        const char *v = std::getenv(name);
        had_ = v != nullptr;
        if (had_) {
            old_ = v;
        }
    }
    ~EnvGuard() {
        if (had_) {
            setenv(name_, old_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

  private:
    const char *name_;
    // Tells a variable that was not set from one set to an empty string. The first is removed
    // again at the end, the second is put back.
    bool had_;
    std::string old_;
};

// CTLOG_FILE names the file; without it the default lies in "Vossik:",
// which the host build maps to $KOVREL_HOST_ROOT.
TEST_F(CtLog, TheDefaultFile) {
    // Both guards stand before the first setenv(), so they hold the outer values and restore them
    // even when an ASSERT leaves the test early.
    EnvGuard file_var("CTLOG_FILE"), root_var("KOVREL_HOST_ROOT");
    const std::string one = file_with("enabled_logs = a\n" + section("a", "From CTLOG_FILE", kPilotKey));
    setenv("CTLOG_FILE", one.c_str(), 1);
    CTLOG_STORE *store = CTLOG_STORE_new();
    EXPECT_EQ(1, CTLOG_STORE_load_default(store));
    ASSERT_EQ(1, KOVREL_sk_count(store->logs));
    EXPECT_STREQ("From CTLOG_FILE", CTLOG_get0_name(static_cast<const CTLOG *>(KOVREL_sk_get(store->logs, 0))));
    CTLOG_STORE_free(store);

    char dir[] = "/tmp/kovrel-ctroot-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string path = std::string(dir) + "/ct_log_list.cnf";
    {
        // The inner scope closes the stream, which flushes the text to disk before the store reads
        // it.
        std::ofstream f(path);
        f << "enabled_logs = a\n" << section("a", "From the root", kPilotKey);
    }
    // The file that CTLOG_FILE names still exists at this point, so the variable has to go for the
    // default place to be used.
    unsetenv("CTLOG_FILE");
    setenv("KOVREL_HOST_ROOT", dir, 1);
    store = CTLOG_STORE_new();
    EXPECT_EQ(1, CTLOG_STORE_load_default(store));
    ASSERT_EQ(1, KOVREL_sk_count(store->logs));
    EXPECT_STREQ("From the root", CTLOG_get0_name(static_cast<const CTLOG *>(KOVREL_sk_get(store->logs, 0))));
    CTLOG_STORE_free(store);
    // Removed while KOVREL_HOST_ROOT still points at the directory, so the next load looks in the
    // same place and finds no file. It also leaves the directory empty, as rmdir() requires.
    std::remove(path.c_str());

    store = CTLOG_STORE_new();
    EXPECT_EQ(0, CTLOG_STORE_load_default(store)) << "no file there now";
    EXPECT_EQ(CT_R_LOG_CONF_INVALID, ct_reasons().back());
    CTLOG_STORE_free(store);
    rmdir(dir);
}

}  // namespace
