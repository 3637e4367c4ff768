// The text database: loading, saving, indexes, lookups and inserts.
#include "test/support/bio_sink.h"
#include "test/support/opener.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/lhash.h>
#include <kovrel/txt_db.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A read-only memory BIO over a text.
BIO *text_bio(const std::string &text) { return BIO_new_mem_buf(text.data(), static_cast<int>(text.size())); }

uint32_t field0_hash(const void *row) { return KOVREL_lhash_str_hash(static_cast<char *const *>(row)[0]); }
int field0_cmp(const void *a, const void *b) {
    return std::strcmp(static_cast<char *const *>(a)[0], static_cast<char *const *>(b)[0]);
}
uint32_t field1_hash(const void *row) { return KOVREL_lhash_str_hash(static_cast<char *const *>(row)[1]); }
int field1_cmp(const void *a, const void *b) {
    return std::strcmp(static_cast<char *const *>(a)[1], static_cast<char *const *>(b)[1]);
}
int not_revoked(KOVREL_STRING *row) { return std::strcmp(row[1], "R") != 0; }

class TextDb : public kvrl_test::OpenerTest {
  protected:
    void TearDown() override { TEXT_DB_release(db_); }
    TEXT_DB *load(const std::string &text, int fields) {
        BIO *in = text_bio(text);
        TEXT_DB *db = TEXT_DB_load(in, fields);
        BIO_free(in);
        return db;
    }
    std::vector<std::vector<std::string>> rows() const {
        std::vector<std::vector<std::string>> out;
        for (int i = 0; i < KOVREL_sk_count(db_->data); ++i) {
            auto *row = static_cast<KOVREL_STRING *>(KOVREL_sk_get(db_->data, i));
            std::vector<std::string> r;
            for (int f = 0; f < db_->num_fields; ++f) {
                r.emplace_back(row[f] != nullptr ? row[f] : "(null)");
            }
            out.push_back(r);
        }
        return out;
    }
    std::string save() {
        BIO *mem = BIO_new(BIO_s_mem());
        const long n = TEXT_DB_save(mem, db_);
        const std::string out = kvrl_test::mem_text(mem);
        BIO_free(mem);
        EXPECT_EQ(static_cast<long>(out.size()), n);
        return out;
    }
    TEXT_DB *db_ = nullptr;
};

using Rows = std::vector<std::vector<std::string>>;

TEST_F(TextDb, Loading) {
    const std::string long_field(1500, 'L');
    const struct {
        std::string text;
        int fields;
        Rows rows;
    } cases[] = {
        {"a\tb\n# comment\n", 2, {{"a", "b"}}},
        {"a\tb\nc\td", 2, {{"a", "b"}, {"c", "d"}}},  // the last line needs no line feed
        {"x\\\ty\tz\n", 2, {{"x\ty", "z"}}},          // backslash-tab is a tab in the field
        {"a\\b\tc\n", 2, {{"a\\b", "c"}}},            // other backslashes stay
        {"a\tb\t\n", 2, {{"a", "b"}}},                // one tab before the line end
        {"\t\n", 2, {{"", ""}}},
        {"", 3, {}},
        {"#only a comment", 1, {}},
        {long_field + "\tv\n", 2, {{long_field, "v"}}},    // longer than the line buffer
        {"#" + long_field + "\nk\tv\n", 2, {{"k", "v"}}},  // a long comment is skipped whole
    };
    for (const auto &c : cases) {
        db_ = load(c.text, c.fields);
        ASSERT_NE(nullptr, db_) << c.text.substr(0, 40);
        EXPECT_EQ(c.rows, rows()) << c.text.substr(0, 40);
        TEXT_DB_release(db_);
        db_ = nullptr;
    }
}

TEST_F(TextDb, WrongNumberOfFields) {
    for (const char *text : {"a\tb\tc\n", "a\n", "a\tb\n\n", "a\tb\t\t\n"}) {
        EXPECT_EQ(nullptr, load(text, 2)) << text;
    }
}

TEST_F(TextDb, SavingWritesWhatLoads) {
    db_ = load("", 2);
    ASSERT_NE(nullptr, db_);
    EXPECT_EQ("", save());  // an empty database writes nothing
    TEXT_DB_release(db_);
    const std::string text = "x\\\ty\tz\nplain\t\n\tlast\n";
    db_ = load(text, 2);
    ASSERT_NE(nullptr, db_);
    const std::string out = save();
    EXPECT_EQ("x\\\ty\tz\nplain\t\n\tlast\n", out);
    TEXT_DB *again = load(out, 2);
    ASSERT_NE(nullptr, again);
    std::swap(again, db_);
    const Rows want = {{"x\ty", "z"}, {"plain", ""}, {"", "last"}};
    EXPECT_EQ(want, rows());
    TEXT_DB_release(again);
    kvrl_test::BioSink refusing(1);
    EXPECT_EQ(-1, TEXT_DB_save(refusing.bio(), db_));  // a failed write fails the save
}

TEST_F(TextDb, IndexesLookupsAndClashes) {
    db_ = load("01\tV\n02\tR\n03\tV\n", 2);
    ASSERT_NE(nullptr, db_);
    EXPECT_EQ(0, TEXT_DB_build_index(db_, 2, nullptr, field0_hash, field0_cmp));
    EXPECT_EQ(DB_ERROR_INDEX_OUT_OF_RANGE, db_->error);
    ASSERT_EQ(1, TEXT_DB_build_index(db_, 0, nullptr, field0_hash, field0_cmp));

    char k02[] = "02", empty[] = "";
    KOVREL_STRING key[3] = {k02, empty, nullptr};
    KOVREL_STRING *found = TEXT_DB_lookup(db_, 0, key);
    ASSERT_NE(nullptr, found);
    EXPECT_STREQ("R", found[1]);
    EXPECT_EQ(DB_ERROR_OK, db_->error);
    EXPECT_EQ(nullptr, TEXT_DB_lookup(db_, 1, key));
    EXPECT_EQ(DB_ERROR_NO_INDEX, db_->error);
    EXPECT_EQ(nullptr, TEXT_DB_lookup(db_, 5, key));
    EXPECT_EQ(DB_ERROR_INDEX_OUT_OF_RANGE, db_->error);

    // Rows 0 and 2 share field 1 "V": a unique index over it clashes, unless
    // the qualifier leaves one of them out... both are V, so it clashes anyway.
    EXPECT_EQ(0, TEXT_DB_build_index(db_, 1, nullptr, field1_hash, field1_cmp));
    EXPECT_EQ(DB_ERROR_INDEX_CLASH, db_->error);
    EXPECT_EQ(0, db_->arg1);
    EXPECT_EQ(2, db_->arg2);
    EXPECT_EQ(nullptr, db_->index[1]);

    // Adding a clashing row changes nothing and names the stored row.
    char k03[] = "03", v[] = "V";
    auto *clash = static_cast<KOVREL_STRING *>(KOVREL_malloc(3 * sizeof(KOVREL_STRING)));
    clash[0] = KOVREL_str_clone(k03, __FILE__, __LINE__);
    clash[1] = KOVREL_str_clone(v, __FILE__, __LINE__);
    clash[2] = nullptr;
    EXPECT_EQ(0, TEXT_DB_add_row(db_, clash));
    EXPECT_EQ(DB_ERROR_INDEX_CLASH, db_->error);
    EXPECT_EQ(0, db_->arg1);
    ASSERT_NE(nullptr, db_->arg_row);
    EXPECT_STREQ("03", db_->arg_row[0]);
    EXPECT_EQ(3, KOVREL_sk_count(db_->data));

    // A new key goes in and is found; the database owns the row from then on.
    KOVREL_free(clash[0]);
    clash[0] = KOVREL_str_clone("04", __FILE__, __LINE__);
    ASSERT_EQ(1, TEXT_DB_add_row(db_, clash));
    EXPECT_EQ(4, KOVREL_sk_count(db_->data));
    char k04[] = "04";
    key[0] = k04;
    EXPECT_EQ(clash, TEXT_DB_lookup(db_, 0, key));
}

TEST_F(TextDb, QualifiersChooseTheIndexedRows) {
    db_ = load("01\tV\tA\n02\tR\tA\n03\tV\tB\n", 3);
    ASSERT_NE(nullptr, db_);
    // Field 2 repeats "A", but row 1 is revoked and stays out of the index.
    auto f2_hash = [](const void *row) { return KOVREL_lhash_str_hash(static_cast<char *const *>(row)[2]); };
    auto f2_cmp = [](const void *a, const void *b) {
        return std::strcmp(static_cast<char *const *>(a)[2], static_cast<char *const *>(b)[2]);
    };
    ASSERT_EQ(1, TEXT_DB_build_index(db_, 2, not_revoked, f2_hash, f2_cmp));
    char any[] = "", a[] = "A";
    KOVREL_STRING key[4] = {any, any, a, nullptr};
    KOVREL_STRING *found = TEXT_DB_lookup(db_, 2, key);
    ASSERT_NE(nullptr, found);
    EXPECT_STREQ("01", found[0]);
    EXPECT_EQ(0, TEXT_DB_build_index(db_, 2, nullptr, f2_hash, f2_cmp));  // without the qualifier: a clash
    EXPECT_EQ(0, db_->arg1);
    EXPECT_EQ(1, db_->arg2);
    EXPECT_NE(nullptr, TEXT_DB_lookup(db_, 2, key));  // the old index stays
}

TEST_F(TextDb, ReleaseFreesReplacedFieldsOnly) {
    db_ = load("a\tb\n", 2);
    ASSERT_NE(nullptr, db_);
    auto *row = static_cast<KOVREL_STRING *>(KOVREL_sk_get(db_->data, 0));
    row[1] = KOVREL_str_clone("replaced", __FILE__, __LINE__);
    // The sanitizer build reports a leak of the replaced field, or a bad
    // free of a field inside the row block, if release gets this wrong.
    TEXT_DB_release(db_);
    db_ = nullptr;
    TEXT_DB_release(nullptr);
}

// Loading from and saving to BIOs: what a memory BIO holds loads, and the
// saved text is what the rows were read from.
TEST_F(TextDb, LoadAndSaveThroughBios) {
    const std::string long_field(1500, 'L');  // longer than a line read at once
    const struct {
        std::string text;
        int fields;
        Rows rows;
        std::string saved;
    } cases[] = {
        {"a\tb\n# comment\n", 2, {{"a", "b"}}, "a\tb\n"},
        {"x\\\ty\tz\nplain\t\n", 2, {{"x\ty", "z"}, {"plain", ""}}, "x\\\ty\tz\nplain\t\n"},
        {"01\tV\tcn=a\n02\tR\tcn=b", 3, {{"01", "V", "cn=a"}, {"02", "R", "cn=b"}}, "01\tV\tcn=a\n02\tR\tcn=b\n"},
        {long_field + "\tv\n", 2, {{long_field, "v"}}, long_field + "\tv\n"},
        {"", 2, {}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        // Both a read-only buffer and a writable memory BIO, which answers
        // -1 at its end.
        BIO *fixed = BIO_new_mem_buf(c.text.data(), static_cast<int>(c.text.size()));
        BIO *mem = BIO_new(BIO_s_mem());
        ASSERT_EQ(static_cast<int>(c.text.size()), BIO_write(mem, c.text.data(), static_cast<int>(c.text.size())));
        for (BIO *in : {fixed, mem}) {
            db_ = TEXT_DB_load(in, c.fields);
            ASSERT_NE(nullptr, db_);
            EXPECT_EQ(c.rows, rows());
            BIO *out = BIO_new(BIO_s_mem());
            EXPECT_EQ(static_cast<long>(c.saved.size()), TEXT_DB_save(out, db_));
            EXPECT_EQ(c.saved, kvrl_test::mem_text(out));
            BIO_free(out);
            TEXT_DB_release(db_);
            db_ = nullptr;
        }
        BIO_free(fixed);
        BIO_free(mem);
    }
}

TEST_F(TextDb, LoadFailuresThroughBios) {
    BIO *three = BIO_new_mem_buf("a\tb\tc\n", -1);
    EXPECT_EQ(nullptr, TEXT_DB_load(three, 2));
    BIO_free(three);
    ERR_clear_all();
    EXPECT_EQ(nullptr, TEXT_DB_load(nullptr, 2));  // not an empty database
    EXPECT_EQ(ERR_PACK(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER), ERR_peek_newest_code());
}

TEST_F(TextDb, SaveFailuresThroughBios) {
    db_ = load("r1\tx\nr2\ty\n", 2);
    ASSERT_NE(nullptr, db_);
    // The first line goes out, the second write fails: the save fails.
    kvrl_test::BioSink once(1);
    EXPECT_EQ(-1, TEXT_DB_save(once.bio(), db_));
    EXPECT_EQ("r1\tx\n", once.text());
    BIO *fixed = BIO_new_mem_buf("", 0);
    EXPECT_EQ(-1, TEXT_DB_save(fixed, db_));  // read-only
    BIO_free(fixed);
    ERR_clear_all();
    EXPECT_EQ(-1, TEXT_DB_save(nullptr, db_));
    EXPECT_EQ(ERR_PACK(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER), ERR_peek_newest_code());
    ERR_clear_all();
    BIO *mem = BIO_new(BIO_s_mem());
    EXPECT_EQ(-1, TEXT_DB_save(mem, nullptr));
    EXPECT_EQ(ERR_PACK(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER), ERR_peek_newest_code());
    EXPECT_EQ("", kvrl_test::mem_text(mem));
    BIO_free(mem);
    ERR_clear_all();
}

}  // namespace
