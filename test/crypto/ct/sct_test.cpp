// The SCT record: its setters with their status rules, its getters and
// status texts, and its text form.
#include "test/crypto/ct/ct_support.h"
#include "test/support/opener.h"

#include <kovrel/objects.h>

#include "internal/mem.h"
#include "internal/sct.h"
#include "internal/strings.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using ct_test::Bytes;
using ct_test::ct_reasons;
using ct_test::printed;

// Exercises one SCT at a time: its setters and getters, its status, its printed form and the rules
// for writing it out. Most tests walk a table of rows and either build the SCT from nothing or
// take a filled one from v1(). Where a test needs a particular validation status it writes the
// structure's field directly, using the internal header. Refusals are checked by draining the
// error queue through ct_reasons(), so each check sees what was raised since the last drain.
class SctRecord : public kvrl_test::OpenerTest {};

using Owned = kvrl::Owned<SCT, SCT_free>;

// Every setter leaves the status "not set", whatever it was.
TEST_F(SctRecord, EverySetterResetsTheStatus) {
    Owned sct(SCT_new());
    ASSERT_NE(sct, nullptr);
    EXPECT_EQ(SCT_VERSION_NOT_SET, SCT_get_version(sct.get()));
    EXPECT_EQ(CT_LOG_ENTRY_TYPE_NOT_SET, SCT_get_log_entry_type(sct.get()));
    EXPECT_STREQ("not set", SCT_get_validation_status_text(sct.get()));
    // Static, so that the lambdas below can use it without a capture; a lambda with a capture
    // would not convert to the plain function pointer in Row.
    static unsigned char bytes[32] = {1};
    struct Row {
        const char *name;
        int (*set)(SCT *);
    };
    // The order matters to the checks after the loop: each set0 row follows its set1 row with the
    // same field, so the later value is the one that stays. The refused entry type returns 0, and
    // 1 - 0 turns that into the 1 expected of all rows. The set0 rows pass heap copies because the
    // SCT takes those buffers over.
    const Row rows[] = {
        {"version", [](SCT *s) { return SCT_set_version(s, SCT_VERSION_V1); }},
        {"entry type", [](SCT *s) { return SCT_set_log_entry_type(s, CT_LOG_ENTRY_TYPE_X509); }},
        {"entry type refused", [](SCT *s) { return 1 - SCT_set_log_entry_type(s, CT_LOG_ENTRY_TYPE_NOT_SET); }},
        {"set1 log id", [](SCT *s) { return SCT_set1_log_id(s, bytes, 32); }},
        {"set0 log id",
         [](SCT *s) { return SCT_set0_log_id(s, static_cast<unsigned char *>(KVRL_MEMDUP(bytes, 32)), 32); }},
        {"timestamp", [](SCT *s) { return SCT_set_timestamp(s, 7); }},
        {"signature nid", [](SCT *s) { return SCT_set_signature_nid(s, NID_RSA_SHA256); }},
        {"set1 extensions", [](SCT *s) { return SCT_set1_extensions(s, bytes, 3); }},
        {"set0 extensions",
         [](SCT *s) { return SCT_set0_extensions(s, static_cast<unsigned char *>(KVRL_MEMDUP(bytes, 2)), 2); }},
        {"set1 signature", [](SCT *s) { return SCT_set1_signature(s, bytes, 5); }},
        {"set0 signature",
         [](SCT *s) { return SCT_set0_signature(s, static_cast<unsigned char *>(KVRL_MEMDUP(bytes, 4)), 4); }},
        {"source", [](SCT *s) { return SCT_set_source(s, SCT_SOURCE_UNKNOWN); }},
    };
    for (const Row &row : rows) {
        // Put back to "valid" before each row; otherwise the reset done by the first setter would
        // hide one that does not reset.
        sct->validation_status = SCT_VALIDATION_STATUS_VALID;
        EXPECT_EQ(1, row.set(sct.get())) << row.name;
        EXPECT_EQ(SCT_VALIDATION_STATUS_NOT_SET, SCT_get_validation_status(sct.get())) << row.name;
        // The refused entry type leaves a reason on the queue, which is dropped here.
        ERR_clear_all();
    }
    // The last of each setter stands.
    unsigned char *p = nullptr;
    EXPECT_EQ(32u, SCT_get0_log_id(sct.get(), &p));
    EXPECT_EQ(0, std::memcmp(p, bytes, 32));
    // 2 is the length from the set0 row, which replaced the 3 bytes of the set1 row; likewise the
    // signature below has 4 bytes and not 5.
    EXPECT_EQ(2u, SCT_get0_extensions(sct.get(), &p));
    EXPECT_EQ(4u, SCT_get0_signature(sct.get(), &p));
    EXPECT_EQ(7u, SCT_get_timestamp(sct.get()));
    EXPECT_EQ(NID_RSA_SHA256, SCT_get_signature_nid(sct.get()));
    // Still the type set by the second row: neither the refused type nor the unknown source set
    // after it has changed it.
    EXPECT_EQ(CT_LOG_ENTRY_TYPE_X509, SCT_get_log_entry_type(sct.get()));
}

// Refusals: each with its reason, and what each does to the status.
TEST_F(SctRecord, RefusedValuesRaiseTheirReasons) {
    Owned sct(SCT_new());
    sct->validation_status = SCT_VALIDATION_STATUS_VALID;
    // The version is checked before anything is changed, so a refusal keeps both the old status
    // and the unset version.
    EXPECT_EQ(0, SCT_set_version(sct.get(), static_cast<sct_version_t>(1)));
    EXPECT_EQ(std::vector<int>{CT_R_UNSUPPORTED_VERSION}, ct_reasons());
    EXPECT_EQ(SCT_VALIDATION_STATUS_VALID, SCT_get_validation_status(sct.get())) << "reset only on success";
    EXPECT_EQ(SCT_VERSION_NOT_SET, SCT_get_version(sct.get()));

    for (const int type : {2, -1}) {
        sct->validation_status = SCT_VALIDATION_STATUS_VALID;
        // Here the order is the other way round: the status is reset before the type is checked,
        // so even a refused type loses the "valid" status.
        EXPECT_EQ(0, SCT_set_log_entry_type(sct.get(), static_cast<ct_log_entry_type_t>(type)));
        EXPECT_EQ(std::vector<int>{CT_R_UNSUPPORTED_ENTRY_TYPE}, ct_reasons());
        EXPECT_EQ(SCT_VALIDATION_STATUS_NOT_SET, SCT_get_validation_status(sct.get())) << "reset first";
    }

    unsigned char id[32] = {};
    EXPECT_EQ(1, SCT_set1_log_id(sct.get(), id, 31)) << "no version yet: any length";
    // From this call on a log id must have 32 bytes. The 31 bytes stored just before are not
    // checked again.
    ASSERT_EQ(1, SCT_set_version(sct.get(), SCT_VERSION_V1));
    EXPECT_EQ(0, SCT_set1_log_id(sct.get(), id, 31));
    auto *owned = static_cast<unsigned char *>(KOVREL_malloc(31));
    EXPECT_EQ(0, SCT_set0_log_id(sct.get(), owned, 31));
    KOVREL_free(owned);  // refused: still the caller's
    // Both refusals are drained together, one reason from the copying setter and one from the
    // setter that takes ownership.
    EXPECT_EQ((std::vector<int>{CT_R_INVALID_LOG_ID_LENGTH, CT_R_INVALID_LOG_ID_LENGTH}), ct_reasons());

    EXPECT_EQ(0, SCT_set_signature_nid(sct.get(), NID_ecdsa_with_SHA384));
    EXPECT_EQ(std::vector<int>{CT_R_UNRECOGNIZED_SIGNATURE_NID}, ct_reasons());
    EXPECT_EQ(NID_UNDEF, SCT_get_signature_nid(sct.get())) << "algorithm bytes never set";

    // Empty copies: nothing stored, and success.
    EXPECT_EQ(1, SCT_set1_extensions(sct.get(), nullptr, 5));
    EXPECT_EQ(1, SCT_set1_signature(sct.get(), id, 0));
    // Starts as a non-null pointer, so the null found after the call must have been written by the
    // getter.
    unsigned char *p = id;
    EXPECT_EQ(0u, SCT_get0_extensions(sct.get(), &p));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(0u, SCT_get0_signature(sct.get(), &p));
}

// The copying setters handed bytes the SCT already holds (all of them or a
// part) store those bytes, not what is left after the old buffer went.
TEST_F(SctRecord, CopyingSettersHandedTheStoredBytes) {
    struct Row {
        const char *name;
        int (*set)(SCT *, const unsigned char *, size_t);
        size_t (*get)(const SCT *, unsigned char **);
    };
    const Row rows[] = {
        {"log id", SCT_set1_log_id, SCT_get0_log_id},
        {"extensions", SCT_set1_extensions, SCT_get0_extensions},
        {"signature", SCT_set1_signature, SCT_get0_signature},
    };
    unsigned char bytes[32];
    for (unsigned i = 0; i < sizeof bytes; ++i) {
        // The values 1 to 32 are all different, so a copy from the wrong offset or from
        // overwritten memory is noticed.
        bytes[i] = static_cast<unsigned char>(i + 1);
    }
    for (const Row &row : rows) {
        // No version is set, so the log id setter accepts the 8 bytes used further down as readily
        // as 32.
        Owned sct(SCT_new());
        ASSERT_EQ(1, row.set(sct.get(), bytes, sizeof bytes)) << row.name;
        unsigned char *held = nullptr;
        ASSERT_EQ(sizeof bytes, row.get(sct.get(), &held)) << row.name;
        // The source is the SCT's own buffer. A setter that freed the old buffer before copying
        // would read freed memory here.
        EXPECT_EQ(1, row.set(sct.get(), held, sizeof bytes)) << row.name;
        unsigned char *p = nullptr;
        ASSERT_EQ(sizeof bytes, row.get(sct.get(), &p)) << row.name;
        EXPECT_EQ(0, std::memcmp(p, bytes, sizeof bytes)) << row.name;
        // Now only a part is stored again: 8 bytes from offset 4, the values 5 to 12, taken from
        // the middle of the buffer being replaced.
        EXPECT_EQ(1, row.set(sct.get(), p + 4, 8)) << row.name;
        ASSERT_EQ(8u, row.get(sct.get(), &p)) << row.name;
        EXPECT_EQ(0, std::memcmp(p, bytes + 4, 8)) << row.name;
    }
}

TEST_F(SctRecord, SourcesSetTheEntryType) {
    struct Row {
        sct_source_t source;
        ct_log_entry_type_t entry;
    } const rows[] = {
        {SCT_SOURCE_TLS_EXTENSION, CT_LOG_ENTRY_TYPE_X509},
        {SCT_SOURCE_X509V3_EXTENSION, CT_LOG_ENTRY_TYPE_PRECERT},
        {SCT_SOURCE_OCSP_STAPLED_RESPONSE, CT_LOG_ENTRY_TYPE_X509},
        {SCT_SOURCE_UNKNOWN, CT_LOG_ENTRY_TYPE_NOT_SET},
        {static_cast<sct_source_t>(9), CT_LOG_ENTRY_TYPE_NOT_SET},
    };
    for (const Row &row : rows) {
        // A new SCT for each row. An unknown source leaves the entry type as it was, so on a
        // reused SCT the type of the row before would show through.
        Owned sct(SCT_new());
        // Even 9, which is no named source, is accepted and read back unchanged; it just selects
        // no entry type.
        EXPECT_EQ(1, SCT_set_source(sct.get(), row.source));
        EXPECT_EQ(row.source, SCT_get_source(sct.get()));
        EXPECT_EQ(row.entry, SCT_get_log_entry_type(sct.get())) << row.source;
    }
}

// Covers the statuses 0 to 5 and one value on each side of them, 6 and -1, which share the
// fallback text.
TEST_F(SctRecord, StatusTexts) {
    Owned sct(SCT_new());
    const std::vector<std::pair<int, const char *>> rows = {
        {0, "not set"},    {1, "unknown log"},     {2, "valid"},          {3, "invalid"},
        {4, "unverified"}, {5, "unknown version"}, {6, "unknown status"}, {-1, "unknown status"},
    };
    for (const auto &[status, text] : rows) {
        sct->validation_status = status;
        EXPECT_STREQ(text, SCT_get_validation_status_text(sct.get()));
    }
}

// A version-1 SCT with a log id, the timestamp and the given signature.
Owned v1(uint64_t timestamp, int nid, const Bytes &sig, const Bytes &ext = {}) {
    Owned sct(SCT_new());
    const Bytes id = ct_test::log_id_bytes();
    // The version goes first, so the log id after it is held to the 32-byte rule. The checks are
    // EXPECT and not ASSERT because ASSERT returns without a value, which a function with a result
    // cannot do.
    EXPECT_EQ(1, SCT_set_version(sct.get(), SCT_VERSION_V1));
    EXPECT_EQ(1, SCT_set1_log_id(sct.get(), id.data(), id.size()));
    EXPECT_EQ(1, SCT_set_timestamp(sct.get(), timestamp));
    // NID_UNDEF leaves the two algorithm bytes unset; the printer then shows them as 0000.
    if (nid != NID_UNDEF) {
        EXPECT_EQ(1, SCT_set_signature_nid(sct.get(), nid));
    }
    // An empty vector may give a null pointer with length 0. The setter counts that as success and
    // stores nothing, which prints as "none".
    EXPECT_EQ(1, SCT_set1_extensions(sct.get(), ext.data(), ext.size()));
    EXPECT_EQ(1, SCT_set1_signature(sct.get(), sig.data(), sig.size()));
    return sct;
}

// The id bytes 00 to 1F as printed: a break after 16 bytes, and the second row set in by 16 spaces
// to stand under the first. These spaces are for indent 0.
constexpr char kLogIdLines[] =
    "00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:\n"
    "                10:11:12:13:14:15:16:17:18:19:1A:1B:1C:1D:1E:1F";

// The text form, as the labels, widths and hex layout make it.
TEST_F(SctRecord, PrintsEveryField) {
    // 1500000000123 ms is 1500000000 s, 14 July 2017 02:40:00 GMT, and 123 ms, printed as .123.
    // The extension byte 0x0b checks that hex is in capitals with a leading zero.
    Owned sct = v1(1500000000123ULL, NID_ecdsa_with_SHA256, {0xde, 0xad, 0xbe, 0xef}, {0xaa, 0x0b});
    const std::string want = std::string(
                                 "Signed Certificate Timestamp:\n"
                                 "    Version   : v1 (0x0)\n"
                                 "    Log ID    : ") +
                             kLogIdLines +
                             "\n"
                             "    Timestamp : Jul 14 02:40:00.123 2017 GMT\n"
                             "    Extensions: AA:0B\n"
                             "    Signature : ecdsa-with-SHA256\n"
                             "                DE:AD:BE:EF";
    // The whole text is compared, so it also fixes that the form ends without a newline.
    EXPECT_EQ(want, printed(sct.get(), 0));

    // At an indent every line moves, and continuation lines with it.
    const std::string at2 = printed(sct.get(), 2);
    // A position of 0 means that the text starts with these lines, so the indent reaches the title
    // too.
    EXPECT_EQ(0u, at2.find("  Signed Certificate Timestamp:\n      Version   : v1 (0x0)\n      Log ID    : 00:01:"));
    // The continuation row moves from 16 spaces to 18, the 2 of the indent added.
    EXPECT_NE(std::string::npos, at2.find("0F:\n                  10:11:")) << at2;
    EXPECT_NE(std::string::npos, at2.find("\n      Signature : ecdsa-with-SHA256\n                  DE:AD:BE:EF"));
}

// Signatures of more than 16 bytes break after each 16; an unknown pair of
// algorithm bytes is shown as four hex digits; no extensions is "none".
TEST_F(SctRecord, PrintsUnknownAlgorithmsAndLongSignatures) {
    // 33 bytes are two full rows and one byte over: A0 to AF, B0 to BF, then C0 alone.
    Bytes sig(33);
    for (size_t i = 0; i < sig.size(); ++i) {
        sig[i] = static_cast<uint8_t>(0xA0 + i);
    }
    Owned sct = v1(0, NID_UNDEF, sig);
    const std::string text = printed(sct.get(), 0);
    EXPECT_NE(std::string::npos, text.find("    Extensions: none\n    Signature : 0000\n                A0:A1:"));
    EXPECT_NE(std::string::npos, text.find("AF:\n                B0:B1:")) << text;
    EXPECT_NE(std::string::npos, text.find("BF:\n                C0")) << text;
    // The last character is the 0 of C0, so nothing, not even a newline, follows the signature.
    EXPECT_EQ('0', text.back());
    EXPECT_NE(std::string::npos, text.find("    Timestamp : Jan  1 00:00:00.000 1970 GMT\n")) << text;
}

// A timestamp comes from the peer unchecked: past the year 9999 nothing is
// printed for it (and nothing goes wrong), the rest of the form stands.
TEST_F(SctRecord, TimestampsPastTheLastGeneralizedTimePrintNothing) {
    // The first two rows are the last millisecond of the year 9999 and the one after it.
    // 213503982334 is the largest number of whole days whose milliseconds fit in 64 bits. In the
    // last row a day count cut to 32 bits would become 17361, which is 14 July 2017, and print as
    // a believable date.
    struct Row {
        uint64_t ms;
        const char *shown;
    } const rows[] = {
        {253402300799999ULL, "Dec 31 23:59:59.999 9999 GMT"},
        {253402300800000ULL, ""},
        {UINT64_MAX, ""},
        {213503982334ULL * 86400000ULL, ""},
        // A day count whose low 32 bits are a day of 2017.
        {(4294967296ULL + 17361) * 86400000ULL, ""},
    };
    for (const Row &row : rows) {
        Owned sct = v1(row.ms, NID_RSA_SHA256, {1});
        const std::string text = printed(sct.get(), 0);
        // The expected text runs on to the next label, so for an empty date it proves that nothing
        // stands between the timestamp label and the newline.
        EXPECT_NE(std::string::npos, text.find(std::string("    Timestamp : ") + row.shown + "\n    Extensions: none"))
            << row.ms << "\n"
            << text;
        EXPECT_NE(std::string::npos, text.find("sha256WithRSAEncryption\n                01"));
    }
}

TEST_F(SctRecord, PrintsAnUnknownVersionAsItsBytes) {
    const Bytes raw = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    // o2i_SCT() takes the address of the pointer, as it may move it, so it gets a separate
    // variable. The first byte, 1, is not the version-1 code 0, and the input is kept whole
    // instead of being refused.
    const unsigned char *p = raw.data();
    Owned sct(o2i_SCT(nullptr, &p, raw.size()));
    ASSERT_NE(sct, nullptr);
    EXPECT_EQ(
        "Signed Certificate Timestamp:\n"
        "    Version   : unknown\n"
        "                01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:\n"
        "                11",
        printed(sct.get(), 0));
}

// With a store that knows the log its name is shown; a list prints its
// separator between SCTs only.
TEST_F(SctRecord, PrintsTheLogNameAndListSeparators) {
    Owned sct = v1(0, NID_RSA_SHA256, {1});
    KOVREL_SK *list = KOVREL_sk_create();
    // release() hands the SCT to the list, and SCT_LIST_free() frees it with the others; the guard
    // no longer does.
    ASSERT_LT(0, KOVREL_sk_append(list, sct.release()));
    const std::string one = ct_test::printed_list(list, 0, "<sep>");
    EXPECT_EQ(std::string::npos, one.find("<sep>"));
    ASSERT_LT(0, KOVREL_sk_append(list, v1(0, NID_RSA_SHA256, {2}).release()));
    const std::string two = ct_test::printed_list(list, 0, "<sep>");
    // The two SCTs differ only in their one signature byte, which is printed last. Replacing the
    // final "01" of the first text by "02" therefore gives the second.
    EXPECT_EQ(one + "<sep>" + one.substr(0, one.size() - 2) + "02", two);
    SCT_LIST_free(list);

    // A store with a log whose id the SCT carries.
    CTLOG_STORE *store = CTLOG_STORE_new();
    const char *p256_spki =
        "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEfahLEimAoz2t01p3uMziiLOl/"
        "fHTDM0YDOhBRuiBARsV4UvxG2LdNgoIGLrtCzWE0J5APC2em4JlvR8"
        "EEEFMoA==";
    CTLOG *log = nullptr;
    ASSERT_EQ(1, CTLOG_new_from_base64(&log, p256_spki, "Test Pilot"));
    ASSERT_EQ(1, CTLOG_STORE_add0_log(store, log));
    // The id is borrowed from the log, which the store now owns, so the store has to live until
    // the id has been copied and the name printed.
    const uint8_t *id = nullptr;
    size_t idlen = 0;
    CTLOG_get0_log_id(log, &id, &idlen);
    Owned known = v1(0, NID_RSA_SHA256, {1});
    ASSERT_EQ(1, SCT_set1_log_id(known.get(), id, idlen));
    EXPECT_NE(
        std::string::npos,
        printed(known.get(), 0, store).find("    Version   : v1 (0x0)\n    Log       : Test Pilot\n    Log ID    : "));
    // The same SCT without a store: the log's name comes from the lookup and not from the SCT, so
    // its line is left out.
    EXPECT_EQ(std::string::npos, printed(known.get(), 0, nullptr).find("Log       :"));
    CTLOG_STORE_free(store);
}

TEST_F(SctRecord, CompletenessRules) {
    Owned sct(SCT_new());
    EXPECT_EQ(0, SCT_is_complete(sct.get())) << "no version";
    Owned full = v1(0, NID_RSA_SHA256, {1});
    EXPECT_EQ(1, SCT_is_complete(full.get()));
    // A null copy empties the signature but not its algorithm. The SCT is then incomplete, so the
    // algorithm alone is not enough.
    EXPECT_EQ(1, SCT_set1_signature(full.get(), nullptr, 0));
    EXPECT_EQ(0, SCT_signature_is_complete(full.get()));
    EXPECT_EQ(0, SCT_is_complete(full.get()));

    // An id of 31 bytes set before the version: complete (an id is there),
    // but never written as if it had 32, by any of the writers.
    Owned early(SCT_new());
    unsigned char id[31] = {};
    // Setting the id before the version is what lets 31 bytes in; after the version the same call
    // would be refused.
    ASSERT_EQ(1, SCT_set1_log_id(early.get(), id, sizeof id));
    ASSERT_EQ(1, SCT_set_version(early.get(), SCT_VERSION_V1));
    ASSERT_EQ(1, SCT_set_signature_nid(early.get(), NID_RSA_SHA256));
    ASSERT_EQ(1, SCT_set1_signature(early.get(), id, 4));
    EXPECT_EQ(1, SCT_is_complete(early.get()));
    // The comparison further down is of the whole queue, so it must hold nothing but what the two
    // encoding calls raise.
    ERR_clear_all();
    unsigned char *out = nullptr;
    EXPECT_EQ(-1, i2o_SCT(early.get(), &out));
    // Still null after the failure: no buffer was handed out, so there is nothing to free.
    EXPECT_EQ(nullptr, out);
    // A null output only asks for the length, and it is refused in the same way, so a caller gets
    // no size for an SCT that cannot be written.
    EXPECT_EQ(-1, i2o_SCT(early.get(), nullptr));
    EXPECT_EQ((std::vector<int>{CT_R_INVALID_LOG_ID_LENGTH, CT_R_INVALID_LOG_ID_LENGTH}), ct_reasons());
    KOVREL_SK *list = KOVREL_sk_create();
    ASSERT_LT(0, KOVREL_sk_append(list, early.release()));
    // The list writer fails as a whole on one bad item. The item's own reason comes first and the
    // list's reason is added after it.
    EXPECT_EQ(-1, i2o_SCT_LIST(list, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ((std::vector<int>{CT_R_INVALID_LOG_ID_LENGTH, CT_R_SCT_LIST_INVALID}), ct_reasons());
    SCT_LIST_free(list);
}

}  // namespace
