// Error strings: the texts of codes, the one-line form, handing the queue
// out line by line or printing it to a BIO, and adding long texts and the
// contents of memory BIOs to it.
#include "test/support/bio_sink.h"
#include "test/support/opener.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>

#include "internal/threads.h"
#include "internal/err.h"
#include "internal/err_tables.h"

#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

// Fixture for the tests below, with helpers that turn a code into its line, queue a record and
// drain the queue. The tests rely on starting from fresh string tables: some of them replace rows,
// load the TLS texts or tear the tables down without putting anything back, and one expects
// library numbers to begin at 128. A state shared between tests would make their results depend on
// the order they run in.
class ErrStrings : public kvrl_test::OpenerTest {
  protected:
    // Loads the string stage but not the TLS stage, which two tests rely on when they expect no
    // reason text for an SSL code. The queue is cleared after the initialisation, so that nothing
    // queued during start-up is counted by a test. A failed ASSERT here keeps the test body from
    // running.
    void SetUp() override {
        ASSERT_EQ(1, KOVREL_init_crypto(KOVREL_INITOPT_ERROR_STRINGS, nullptr));
        ERR_clear_all();
    }
    // The buffer is large enough for the full lines expected in this file; a line that did not fit
    // would come back in the short "err:" form instead.
    static std::string text(uint32_t code) {
        char buf[256];
        ERR_code_to_text_n(code, buf, sizeof buf);
        return buf;
    }
    // Builds one record in the order the queue expects: begin a new one, then fill in its
    // location, then its code. The null format leaves the record without data, so a printed line
    // ends right after the line number, as in "f.c:7:".
    static void raise(uint32_t lib, int reason, const char *file = "f.c", int line = 7, const char *func = "fn") {
        ERR_begin_record();
        ERR_record_location(file, line, func);
        ERR_record_reason(static_cast<int>(lib), reason, nullptr);
    }
    // The calling thread's identity as printed lines begin with it: its
    // bytes in memory order as upper-case hexadecimal digits.
    static std::string thread_hex() {
        // Has to run on the thread whose lines are compared. Going through the bytes keeps this
        // independent of the identity's type and width, but makes the text depend on byte order:
        // an eight-byte little-endian identity 0x1A2B gives "2B1A000000000000".
        const CRYPTO_TASK_ID tid = kvrl_current_thread();
        unsigned char bytes[sizeof tid];
        std::memcpy(bytes, &tid, sizeof tid);
        std::string hex;
        for (unsigned char b : bytes) {
            static const char d[] = "0123456789ABCDEF";
            hex += d[b >> 4];
            hex += d[b & 15];
        }
        return hex;
    }
    // Empties the queue, oldest code first, and so also leaves it clean for the next round of a
    // loop. Code 0 means that nothing is queued, which ends the loop.
    static std::vector<uint32_t> queued_codes() {
        std::vector<uint32_t> out;
        while (uint32_t e = ERR_take_oldest_code()) {
            out.push_back(e);
        }
        return out;
    }
};

// A code holds the library number from bit 23 up and the reason below it: library 6 with reason
// 0xC0100 is 6 << 23 | 0xC0100 = 0x030C0100. The empty field between library and reason is the
// place of the function name, which a bare code does not carry. With the top bit set, the rest is
// a system error number, so 0x80000002 gets the system's text for 2, and 0x1234, which has none,
// is printed as decimal 4660.
TEST_F(ErrStrings, OneLineTexts) {
    const struct {
        uint32_t code;
        const char *text;
    } cases[] = {
        {ERR_PACK(ERR_LIB_EVP, ERR_R_MALLOC_FAILURE), "error:030C0100:digital envelope routines::malloc failure"},
        {ERR_PACK(ERR_LIB_CRYPTO, CRYPTO_R_TOO_MANY_RECORDS),
         "error:07800072:common Tarnel routines::too many records"},
        {ERR_PACK(ERR_LIB_BUF, ERR_R_PASSED_INVALID_ARGUMENT),
         "error:03880106:memory buffer routines::passed invalid argument"},
        // Library 55 has no name of its own.
        {ERR_PACK(55, ERR_R_MALLOC_FAILURE), "error:1B8C0100:lib(55)::malloc failure"},
        // Unknown reason with flags: printed without the flags.
        {ERR_PACK(ERR_LIB_BN, 0xC0999), "error:018C0999:bignum routines::reason(2457)"},
        {ERR_PACK(200, 5), "error:64000005:lib(200)::reason(5)"},
        // Reason 0 has the key of the library's name.
        {ERR_PACK(ERR_LIB_NONE, 0), "error:00800000:unknown library::unknown library"},
        {0x80000002u, "error:80000002:system library::No such file or directory"},
        {0x80001234u, "error:80001234:system library::reason(4660)"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.text, text(c.code)) << std::hex << c.code;
    }
}

// The library numbers and the common reasons are the ABI: each constant
// keeps its published value and text.
TEST_F(ErrStrings, LibraryNumbersAndCommonReasonsKeepTheirValuesAndTexts) {
    // The numbers are written out as literals next to the constants, so that a changed constant
    // fails here instead of changing both sides of the comparison. The rows must stay in the order
    // of the built-in name table, which is walked in step with them further down.
    const struct {
        int constant, number;
        const char *name;  // null: the library has none
    } libraries[] = {
        // clang-format off
        {ERR_LIB_NONE, 1, "unknown library"},
        {ERR_LIB_SYS, 2, "system library"},
        {ERR_LIB_BN, 3, "bignum routines"},
        {ERR_LIB_RSA, 4, "rsa routines"},
        {ERR_LIB_DH, 5, "Diffie-Hellman routines"},
        {ERR_LIB_EVP, 6, "digital envelope routines"},
        {ERR_LIB_BUF, 7, "memory buffer routines"},
        {ERR_LIB_OBJ, 8, "object identifier routines"},
        {ERR_LIB_PEM, 9, "PEM routines"},
        {ERR_LIB_DSA, 10, "dsa routines"},
        {ERR_LIB_X509, 11, "x509 certificate routines"},
        {ERR_LIB_ASN1, 13, "asn1 encoding routines"},
        {ERR_LIB_CONF, 14, "configuration file routines"},
        {ERR_LIB_CRYPTO, 15, "common Tarnel routines"},
        {ERR_LIB_EC, 16, "elliptic curve routines"},
        {ERR_LIB_SSL, 20, "SSL routines"},
        {ERR_LIB_BIO, 32, "BIO routines"},
        {ERR_LIB_PKCS7, 33, "PKCS7 routines"},
        {ERR_LIB_X509V3, 34, "X509 V3 routines"},
        {ERR_LIB_PKCS12, 35, "PKCS12 routines"},
        {ERR_LIB_RAND, 36, "random number generator"},
        {ERR_LIB_DSO, 37, "DSO support routines"},
        {ERR_LIB_ENGINE, 38, "engine routines"},
        {ERR_LIB_OCSP, 39, "OCSP routines"},
        {ERR_LIB_UI, 40, "UI routines"},
        {ERR_LIB_ECDSA, 42, "ECDSA routines"},
        {ERR_LIB_ECDH, 43, "ECDH routines"},
        {ERR_LIB_STORE, 44, "STORE routines"},
        {ERR_LIB_FIPS, 45, "FIPS routines"},
        {ERR_LIB_CMS, 46, "CMS routines"},
        {ERR_LIB_TS, 47, "time stamp routines"},
        {ERR_LIB_HMAC, 48, "HMAC routines"},
        {ERR_LIB_CT, 50, "CT routines"},
        {ERR_LIB_ASYNC, 51, "ASYNC routines"},
        {ERR_LIB_KDF, 52, "KDF routines"},
        {ERR_LIB_SM2, 53, "SM2 routines"},
        {ERR_LIB_ESS, 54, "ESS routines"},
        {ERR_LIB_PROP, 55, nullptr},
        {ERR_LIB_CRMF, 56, "CRMF routines"},
        {ERR_LIB_PROV, 57, "Provider routines"},
        {ERR_LIB_CMP, 58, "CMP routines"},
        {ERR_LIB_ENCODER, 59, "ENCODER routines"},
        {ERR_LIB_DECODER, 60, "DECODER routines"},
        {ERR_LIB_HTTP, 61, "HTTP routines"},
        // clang-format on
    };
    for (const auto &l : libraries) {
        SCOPED_TRACE(l.number);
        EXPECT_EQ(l.number, l.constant);
        // A library's name is stored under its number with reason 0, so packing 0 asks for the
        // name's own key.
        const char *name = ERR_library_text(ERR_PACK(l.number, 0));
        if (l.name == nullptr) {
            EXPECT_EQ(nullptr, name);
        } else {
            EXPECT_STREQ(l.name, name);
        }
    }
    // The "lib" rows are a library number with the common flag 0x80000 added: ERR_R_X509V3_LIB is
    // 34, or 0x22, giving 0x80022. Rows that start with 0xC carry the fatal flag 0x40000 as well,
    // so malloc failure is 0x100 | 0x80000 | 0x40000 = 0xC0100.
    const struct {
        uint32_t constant, code;
        const char *text;
    } reasons[] = {
        // clang-format off
        {ERR_R_SYS_LIB, 0x80002, "system lib"},
        {ERR_R_BN_LIB, 0x80003, "BN lib"},
        {ERR_R_RSA_LIB, 0x80004, "RSA lib"},
        {ERR_R_DH_LIB, 0x80005, "DH lib"},
        {ERR_R_EVP_LIB, 0x80006, "EVP lib"},
        {ERR_R_BUF_LIB, 0x80007, "BUF lib"},
        {ERR_R_OBJ_LIB, 0x80008, "OBJ lib"},
        {ERR_R_PEM_LIB, 0x80009, "PEM lib"},
        {ERR_R_DSA_LIB, 0x8000A, "DSA lib"},
        {ERR_R_X509_LIB, 0x8000B, "X509 lib"},
        {ERR_R_ASN1_LIB, 0x8000D, "ASN1 lib"},
        {ERR_R_CRYPTO_LIB, 0x8000F, "CRYPTO lib"},
        {ERR_R_EC_LIB, 0x80010, "EC lib"},
        {ERR_R_BIO_LIB, 0x80020, "BIO lib"},
        {ERR_R_PKCS7_LIB, 0x80021, "PKCS7 lib"},
        {ERR_R_X509V3_LIB, 0x80022, "X509V3 lib"},
        {ERR_R_ENGINE_LIB, 0x80026, "ENGINE lib"},
        {ERR_R_UI_LIB, 0x80028, "UI lib"},
        {ERR_R_ECDSA_LIB, 0x8002A, "ECDSA lib"},
        {ERR_R_STORE_LIB, 0x8002C, "KVRL_STORE lib"},
        {ERR_R_DECODER_LIB, 0x8003C, "KVRL_DECODER lib"},
        {ERR_R_FATAL, 0xC0000, "fatal"},
        {ERR_R_MALLOC_FAILURE, 0xC0100, "malloc failure"},
        {ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED, 0xC0101, "called a function you should not call"},
        {ERR_R_PASSED_NULL_PARAMETER, 0xC0102, "passed a null parameter"},
        {ERR_R_INTERNAL_ERROR, 0xC0103, "internal error"},
        {ERR_R_DISABLED, 0xC0104, "called a function that was disabled at compile-time"},
        {ERR_R_INIT_FAIL, 0xC0105, "init fail"},
        {ERR_R_PASSED_INVALID_ARGUMENT, 0x80106, "passed invalid argument"},
        {ERR_R_OPERATION_FAIL, 0xC0107, "operation fail"},
        {ERR_R_INVALID_PROVIDER_FUNCTIONS, 0xC0108, "invalid provider functions"},
        {ERR_R_INTERRUPTED_OR_CANCELLED, 0x80109, "interrupted or cancelled"},
        {ERR_R_NESTED_ASN1_ERROR, 0x8010A, "nested asn1 error"},
        {ERR_R_MISSING_ASN1_EOS, 0x8010B, "missing asn1 eos"},
        {ERR_R_UNSUPPORTED, 0x8010C, "unsupported"},
        {ERR_R_FETCH_FAILED, 0x8010D, "fetch failed"},
        {ERR_R_INVALID_PROPERTY_DEFINITION, 0x8010E, "invalid property definition"},
        {ERR_R_UNABLE_TO_GET_READ_LOCK, 0xC010F, "unable to get read lock"},
        {ERR_R_UNABLE_TO_GET_WRITE_LOCK, 0xC0110, "unable to get write lock"},
        // clang-format on
    };
    for (const auto &r : reasons) {
        SCOPED_TRACE(r.text);
        // X509 stands in for the other libraries: its number is packed above the common reason,
        // and the lookup must still arrive at the shared text.
        EXPECT_EQ(r.code, r.constant);
        // Every library finds the shared text.
        EXPECT_STREQ(r.text, ERR_reason_text(ERR_PACK(ERR_LIB_X509, r.code)));
    }
    // The two built-in tables hold exactly these rows, in this order: a
    // library that failed underneath without a row of its own here (CT)
    // has no common text.
    size_t n = 0;
    // An entry whose code is 0 ends a table. The ASSERT comes before reasons[n] is read, so a
    // built-in table with extra rows stops the test rather than running past the array; a table
    // with too few rows is caught by the count after the loop.
    for (const ERR_STRING_ENTRY *e = kvrl_err_common_reasons; e->error != 0; ++e, ++n) {
        ASSERT_LT(n, std::size(reasons));
        EXPECT_EQ(reasons[n].code, e->error) << n;
        EXPECT_STREQ(reasons[n].text, e->string) << n;
    }
    EXPECT_EQ(std::size(reasons), n);
    // ERR_LIB_CT | ERR_REASON_COMMON is built the same way as the "lib" reasons above, but has no
    // row, so the lookup gives null and not the library's name.
    EXPECT_EQ(nullptr, ERR_reason_text(ERR_PACK(ERR_LIB_SSL, ERR_LIB_CT | ERR_REASON_COMMON)));
    n = 0;
    for (const ERR_STRING_ENTRY *e = kvrl_err_library_names; e->error != 0; ++e, ++n) {
        // The built-in table has no row for a library without a name, so n steps over such rows
        // here while e stays where it is. The final count comes out right because the unnamed row
        // is not the last one; with an unnamed last row, n would stop one short.
        while (n < std::size(libraries) && libraries[n].name == nullptr) {
            ++n;
        }
        ASSERT_LT(n, std::size(libraries));
        EXPECT_EQ(ERR_PACK(libraries[n].number, 0), e->error) << n;
        EXPECT_STREQ(libraries[n].name, e->string) << n;
    }
    EXPECT_EQ(std::size(libraries), n);
}

// Reason texts and library names are separate rows, so either can be there without the other:
// library 55 shows a number for its name and still a proper reason.
TEST_F(ErrStrings, TablesOfTheLibrariesAndTheTlsStage) {
    // Library 55 has reasons but no name.
    EXPECT_EQ("error:1B800064:lib(55)::name too long", text(ERR_PACK(ERR_LIB_PROP, PROP_R_NAME_TOO_LONG)));
    EXPECT_EQ("error:1C800064:Provider routines::bad decrypt", text(ERR_PACK(ERR_LIB_PROV, PROV_R_BAD_DECRYPT)));
    // The TLS table comes with its own stage.
    const uint32_t tls = ERR_PACK(ERR_LIB_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED);
    // 20 << 23 is 0x0A000000 and the reason is 134, or 0x86. The same code is turned into text
    // before and after the TLS stage, which shows that the stage adds the reason while the
    // library's name was there from the start.
    EXPECT_EQ(0x0A000086u, tls);
    EXPECT_EQ("error:0A000086:SSL routines::reason(134)", text(tls));
    ASSERT_EQ(1, KOVREL_init_crypto(KOVREL_INITOPT_TLS_STRINGS, nullptr));
    EXPECT_EQ("error:0A000086:SSL routines::certificate verify failed", text(tls));
}

TEST_F(ErrStrings, EveryCryptoTableIsLoadedByTheStringStage) {
    int tables = 0;
    // Walks the list of reason tables up to the one with null entries, and each table up to its
    // code 0. Entry codes are already packed with their library, which is why they can be looked
    // up as they stand.
    for (const kvrl_reason_table *t = kvrl_err_reason_tables; t->entries != nullptr; ++t, ++tables) {
        if (t->library != ERR_LIB_PROP) {  // the one library without a name
            EXPECT_NE(nullptr, ERR_library_text(ERR_PACK(t->library, 0))) << t->library;
        }
        for (const ERR_STRING_ENTRY *e = t->entries; e->error != 0; ++e) {
            const char *r = ERR_reason_text(e->error);
            // The SSL table is in the same list, yet its texts must still be missing, because
            // SetUp did not ask for the TLS stage. Loading it there would break this branch.
            if (t->library == ERR_LIB_SSL) {
                EXPECT_EQ(nullptr, r) << std::hex << e->error;  // not before the TLS stage
            } else {
                EXPECT_STREQ(e->string, r) << std::hex << e->error;
            }
        }
    }
    // Without this, an empty list would pass, since the loops would have checked nothing.
    EXPECT_GT(tables, 0);
}

TEST_F(ErrStrings, LibraryAndReasonTexts) {
    // The top bit alone makes a code a system error; the bits where other codes keep their library
    // number are not read as one, as 0xFFFFFFFF shows.
    EXPECT_STREQ("system library", ERR_library_text(0x80000005u));
    EXPECT_STREQ("system library", ERR_library_text(0xFFFFFFFFu));
    // System errors have no row in the string tables. Their texts appear only in the composed
    // line, so a caller asking for the reason must expect null.
    EXPECT_EQ(nullptr, ERR_reason_text(0x80000005u));
    EXPECT_STREQ("malloc failure", ERR_reason_text(ERR_PACK(ERR_LIB_EVP, ERR_R_MALLOC_FAILURE)));
    EXPECT_STREQ("HTTP routines", ERR_library_text(ERR_PACK(ERR_LIB_HTTP, 123)));
    EXPECT_EQ(nullptr, ERR_library_text(ERR_PACK(55, 0)));
    EXPECT_EQ(nullptr, ERR_reason_text(ERR_PACK(ERR_LIB_CRYPTO, 0x3FFFF)));
    // A library's own text comes before a common one of the same number.
    EXPECT_STREQ("too many records", ERR_reason_text(ERR_PACK(ERR_LIB_CRYPTO, 114)));
}

// When the full line does not fit, the fallback holds the code, library, function (0 here) and
// reason, in lower-case hexadecimal without leading zeros. That form is cut in turn if it is still
// too long, and the terminator counts towards the size.
TEST_F(ErrStrings, ShortFormWhenTheLineDoesNotFit) {
    const uint32_t code = ERR_PACK(ERR_LIB_EVP, ERR_R_MALLOC_FAILURE);
    char buf[10];
    std::memset(buf, 'Z', sizeof buf);
    ERR_code_to_text_n(code, buf, sizeof buf);
    // Ten bytes leave room for nine characters and the terminator.
    EXPECT_STREQ("err:30c01", buf);  // "err:30c0100:6:0:c0100" cut to fit
    char one = 'Z';
    // With room for one byte the result is just the terminator; with size 0 the buffer is not
    // touched, so the 'Z' below survives.
    ERR_code_to_text_n(code, &one, 1);
    EXPECT_EQ('\0', one);
    char none = 'Z';
    ERR_code_to_text_n(code, &none, 0);
    EXPECT_EQ('Z', none);
    char mid[30];
    ERR_code_to_text_n(code, mid, sizeof mid);
    // The short form takes 21 characters and fits into 30 bytes whole, while the full line does
    // not.
    EXPECT_STREQ("err:30c0100:6:0:c0100", mid);
}

// Loading a row whose code is already known replaces its text. Unloading then deletes the row by
// its code and does not bring the built-in text back, so the lookup ends at null. The library's
// name has its own key and is not affected.
TEST_F(ErrStrings, LoadingReplacesAndUnloadingRemoves) {
    static const ERR_STRING_ENTRY mine[] = {{ERR_PACK(ERR_LIB_CRYPTO, CRYPTO_R_TOO_MANY_RECORDS), "my text"},
                                            {0, nullptr}};
    EXPECT_EQ(1, ERR_load_string_table(mine));
    EXPECT_STREQ("my text", ERR_reason_text(ERR_PACK(ERR_LIB_CRYPTO, CRYPTO_R_TOO_MANY_RECORDS)));
    EXPECT_EQ(1, ERR_unload_string_table(ERR_LIB_CRYPTO, mine));
    EXPECT_EQ(nullptr, ERR_reason_text(ERR_PACK(ERR_LIB_CRYPTO, CRYPTO_R_TOO_MANY_RECORDS)));
    EXPECT_STREQ("common Tarnel routines", ERR_library_text(ERR_PACK(ERR_LIB_CRYPTO, 0)));
}

// Loading strings for a library rewrites the codes in the caller's table, which is why the table
// is neither const nor static. The number 130 is not one of the two handed out above, so the load
// does not depend on an earlier allocation.
TEST_F(ErrStrings, RunTimeLibraries) {
    const int a = ERR_allocate_library_number();
    const int b = ERR_allocate_library_number();
    EXPECT_EQ(128, a);  // a fresh opener starts at 128
    EXPECT_EQ(129, b);
    ERR_STRING_ENTRY table[] = {{0, "provider library"}, {100, "first"}, {0x1F7FFFFF, "bits replaced"}, {0, nullptr}};
    // The name row needs a code other than 0 before loading, since 0 would end the table at its
    // first row. The old library bits must be replaced and not merged: 1 | 130 would give library
    // 131.
    table[0].error = 0x00800000;  // library 1, to become 130
    ERR_STRING_ENTRY *entries = table;
    EXPECT_EQ(1, ERR_load_library_strings(130, entries));
    EXPECT_EQ(ERR_PACK(130, 0), table[0].error);
    EXPECT_EQ(ERR_PACK(130, 100), table[1].error);
    // 0x1F7FFFFF is library 62 with reason 0x7FFFFF. The library becomes 130 and the reason, with
    // its 23 bits set, stays as it was.
    EXPECT_EQ(ERR_PACK(130, 0x7FFFFF), table[2].error);
    EXPECT_EQ("error:41000064:provider library::first", text(ERR_PACK(130, 100)));
    EXPECT_EQ(1, ERR_unload_string_table(130, table));
    // Unloading takes the name row along with the reasons, so both fields fall back to numbers.
    EXPECT_EQ("error:41000064:lib(130)::reason(100)", text(ERR_PACK(130, 100)));
}

// A buffer passed in is filled and returned. With null, the text goes to a buffer that belongs to
// the opener, so it holds until the next such call and has to be copied if it is needed longer.
TEST_F(ErrStrings, CodeToTextWithoutABufferUsesTheOpenersOne) {
    char own[256];
    EXPECT_EQ(own, ERR_code_to_text(ERR_PACK(ERR_LIB_EVP, ERR_R_MALLOC_FAILURE), own));
    EXPECT_STREQ("error:030C0100:digital envelope routines::malloc failure", own);
    char *mine = ERR_code_to_text(ERR_PACK(ERR_LIB_BN, ERR_R_INTERNAL_ERROR), nullptr);
    ASSERT_NE(nullptr, mine);
    EXPECT_STREQ("error:018C0103:bignum routines::internal error", mine);
    // One buffer for every task of the opener: another task's call writes
    // over the text.
    char *theirs = nullptr;
    std::thread t([&] {
        // The new thread has to work with this test's opener, or it would not be using the buffer
        // that the first call returned.
        kvrl_test::Opener::Install in(opener_);
        theirs = ERR_code_to_text(ERR_PACK(ERR_LIB_DH, ERR_R_PASSED_NULL_PARAMETER), nullptr);
    });
    // Joining before the comparison means the other thread has finished writing when mine is read
    // again.
    t.join();
    EXPECT_EQ(mine, theirs);
    EXPECT_STREQ("error:028C0102:Diffie-Hellman routines::passed a null parameter", mine);
}

// State of the collect callback. A test clears g_lines and sets g_stop_after before a report; the
// lines stay across several reports unless they are cleared.
std::vector<std::string> g_lines;
int g_stop_after;
// Returns 1 to go on and 0 to stop. The limit is compared with the total collected so far, the
// current line included: with g_stop_after at 1 the first line is stored and the report ends. The
// length check also shows that a line is terminated and has no zero byte inside.
int collect(const char *str, size_t len, void *u) {
    EXPECT_EQ(std::strlen(str), len);
    EXPECT_EQ(&g_lines, u);
    g_lines.emplace_back(str, len);
    return static_cast<int>(g_lines.size()) < g_stop_after ? 1 : 0;
}

TEST_F(ErrStrings, ReportEachHandsOutOneLinePerError) {
    raise(ERR_LIB_EVP, ERR_R_MALLOC_FAILURE, "a.c", 10, "f1");
    ERR_begin_record();
    ERR_record_location("b.c", 20, nullptr);
    ERR_record_reason(ERR_LIB_BN, ERR_R_INTERNAL_ERROR, "n=%d", 5);
    // Replaces the "n=5" set by the call before. With no text flag the new data is left off as
    // well, so the second line ends after "b.c:20:".
    ERR_attach_data(const_cast<char *>("not shown"), 0);  // no text flag: no data on the line
    g_lines.clear();
    g_stop_after = 100;
    ERR_report_each(collect, &g_lines);
    ASSERT_EQ(2u, g_lines.size());
    const std::string hex = thread_hex();
    EXPECT_EQ(hex + ":error:030C0100:digital envelope routines:f1:malloc failure:a.c:10:\n", g_lines[0]);
    EXPECT_EQ(hex + ":error:018C0103:bignum routines::internal error:b.c:20:\n", g_lines[1]);
    // Reporting takes the records off the queue as it hands them out.
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

TEST_F(ErrStrings, ReportEachStopsWhenTheCallbackSaysSo) {
    raise(ERR_LIB_EVP, ERR_R_MALLOC_FAILURE);
    ERR_begin_record();
    ERR_record_location("d.c", 3, "g");
    ERR_record_reason(ERR_LIB_RSA, ERR_R_INTERNAL_ERROR, "k=%s", "v");
    raise(ERR_LIB_DH, ERR_R_INTERNAL_ERROR);
    g_lines.clear();
    g_stop_after = 1;
    ERR_report_each(collect, &g_lines);
    EXPECT_EQ(1u, g_lines.size());
    // The record whose line made the callback stop has already been removed, so the next report
    // goes on with the RSA error and does not repeat the first line.
    EXPECT_EQ(ERR_PACK(ERR_LIB_RSA, ERR_R_INTERNAL_ERROR), ERR_peek_oldest_code());
    g_stop_after = 100;
    ERR_report_each(collect, &g_lines);
    // g_lines was not cleared, so the two remaining lines follow the first and the RSA line is at
    // index 1. Its data "k=v" comes last, just before the line feed.
    ASSERT_EQ(3u, g_lines.size());
    EXPECT_NE(std::string::npos, g_lines[1].find(":rsa routines:g:internal error:d.c:3:k=v\n"));
}

TEST_F(ErrStrings, ReportToBioWritesEveryLineToTheBio) {
    raise(ERR_LIB_EVP, ERR_R_MALLOC_FAILURE, "a.c", 10, "f1");
    ERR_begin_record();
    ERR_record_location("b.c", 20, nullptr);
    ERR_record_reason(ERR_LIB_BN, ERR_R_INTERNAL_ERROR, "n=%d", 5);
    BIO *mem = BIO_new(BIO_s_mem());
    ASSERT_NE(nullptr, mem);
    ERR_report_to_bio(mem);
    const std::string hex = thread_hex();
    EXPECT_EQ(hex + ":error:030C0100:digital envelope routines:f1:malloc failure:a.c:10:\n" + hex +
                  ":error:018C0103:bignum routines::internal error:b.c:20:n=5\n",
              kvrl_test::mem_text(mem));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    // An empty queue writes nothing; a null BIO leaves the queue alone.
    const std::string before = kvrl_test::mem_text(mem);
    // The queue was emptied by the first report, so this second call has nothing to add to the
    // text already in the BIO.
    ERR_report_to_bio(mem);
    EXPECT_EQ(before, kvrl_test::mem_text(mem));
    raise(ERR_LIB_DH, ERR_R_INTERNAL_ERROR);
    ERR_report_to_bio(nullptr);
    // queued_codes both proves that the record survived the null BIO and removes it.
    EXPECT_EQ(std::vector<uint32_t>{ERR_PACK(ERR_LIB_DH, ERR_R_INTERNAL_ERROR)}, queued_codes());
    BIO_free(mem);
}

// The line whose write fails is gone with its record; the printing stops
// there and the later records stay queued.
TEST_F(ErrStrings, ReportToBioStopsAtTheFirstFailedWrite) {
    const struct {
        int lib, reason;
        const char *line;  // after the thread's identity
    } records[] = {
        {ERR_LIB_EVP, ERR_R_MALLOC_FAILURE, ":error:030C0100:digital envelope routines:fn:malloc failure:f.c:7:\n"},
        {ERR_LIB_RSA, ERR_R_INTERNAL_ERROR, ":error:020C0103:rsa routines:fn:internal error:f.c:7:\n"},
        {ERR_LIB_DH, ERR_R_PASSED_NULL_PARAMETER,
         ":error:028C0102:Diffie-Hellman routines:fn:passed a null parameter:f.c:7:\n"},
    };
    const struct {
        int accept;  // writes the BIO takes before it refuses
        size_t printed;
        size_t left;  // the newest records still queued
    } cases[] = {{0, 0, 2}, {1, 1, 1}, {2, 2, 0}, {3, 3, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.accept);
        std::vector<uint32_t> left;
        for (size_t i = 0; i < 3; ++i) {
            raise(static_cast<uint32_t>(records[i].lib), records[i].reason);
            // Picks the newest c.left records: with left at 2 these are i = 1 and 2.
            if (i >= 3 - c.left) {
                left.push_back(ERR_PACK(records[i].lib, records[i].reason));
            }
        }
        kvrl_test::BioSink sink(c.accept);
        ERR_report_to_bio(sink.bio());
        std::string want;
        for (size_t i = 0; i < c.printed; ++i) {
            want += thread_hex() + records[i].line;
        }
        EXPECT_EQ(want, sink.text());
        // The sink counts the refused write too, so there is one write more than lines printed
        // unless all three were taken.
        EXPECT_EQ(static_cast<int>(c.printed) + (c.printed < 3 ? 1 : 0), sink.writes());
        // Draining the queue here also gives the next case an empty one to start with.
        EXPECT_EQ(left, queued_codes());
    }
}

TEST_F(ErrStrings, ReportToBioThroughTheInterface) {
    // The same report called through the opener's function table, which takes the interface itself
    // as its first argument.
    KovrelIFace *it = opener_.iface();
    raise(ERR_LIB_PEM, ERR_R_INTERNAL_ERROR, "p.c", 3, "pf");
    BIO *mem = BIO_new(BIO_s_mem());
    it->ERR_report_to_bio(it, mem);
    EXPECT_EQ(thread_hex() + ":error:048C0103:PEM routines:pf:internal error:p.c:3:\n", kvrl_test::mem_text(mem));
    BIO_free(mem);
}

// The records from the newest back: code, file, line, function and data.
struct record {
    uint32_t code;
    std::string file, func, data;
    int line;
};
// Drains the queue, oldest record first. Taking a code returns no details, so the record is peeked
// at and copied before it is removed. file and func go straight into std::string and must not be
// null. Data without the text flag is recorded as empty.
std::vector<record> take_all() {
    std::vector<record> out;
    const char *file, *func, *data;
    int line, flags;
    uint32_t code;
    while ((code = ERR_peek_oldest_full(&file, &line, &func, &data, &flags)) != 0) {
        out.push_back({code, file, func, (flags & ERR_DATA_TEXT) ? data : "", line});
        ERR_take_oldest_code();
    }
    return out;
}

TEST_F(ErrStrings, AppendTextLinesOnAnEmptyQueueRaisesFirst) {
    ERR_append_text_lines("\n", "hello\nworld");
    auto r = take_all();
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(ERR_PACK(ERR_LIB_NONE, 0), r[0].code);
    EXPECT_EQ("hello\nworld", r[0].data);
    EXPECT_EQ("", r[0].file);
    EXPECT_EQ(0, r[0].line);
}

TEST_F(ErrStrings, AppendTextLinesJoinsWithTheSeparatorAndDropsATrailingOne) {
    ERR_begin_record();
    ERR_record_location("x.c", 1, "fx");
    ERR_record_reason(ERR_LIB_PEM, 5, "start");
    ERR_append_text_lines(", ", "a, b, ");
    ERR_append_text_lines(nullptr, "c");
    auto r = take_all();
    ASSERT_EQ(1u, r.size());
    // The first call joins "start" with "a, b, " and drops the separator at the end, giving
    // "start, a, b". The null separator of the second call puts "c" directly behind it.
    EXPECT_EQ("start, a, bc", r[0].data);
}

TEST_F(ErrStrings, AppendTextLinesSplitsLongTextsAtLineEnds) {
    raise(ERR_LIB_X509, 100, "cert.c", 42, "check");
    // 300 lines of 39 characters and a line feed: 12,000 characters.
    std::string text;
    for (int i = 0; i < 300; ++i) {
        std::string l = "line " + std::to_string(i);
        l.resize(39, '.');
        text += l + "\n";
    }
    ERR_append_text_lines("\n", text.c_str());
    auto r = take_all();
    // A record holds at most 3995 characters of text, so three hold 11,985, fewer than the 11,999
    // that remain without the last line feed. At least a fourth is needed.
    ASSERT_GE(r.size(), 4u);
    std::string joined;
    for (size_t i = 0; i < r.size(); ++i) {
        // A continuation record repeats the code and location of the error it continues, so a
        // reader sees the same error several times, with successive parts of the text.
        EXPECT_EQ(ERR_PACK(ERR_LIB_X509, 100), r[i].code);
        EXPECT_EQ("cert.c", r[i].file);
        EXPECT_EQ(42, r[i].line);
        EXPECT_EQ("check", r[i].func);
        EXPECT_LT(r[i].data.size(), 3996u);
        // Every record holds whole lines, each ending with its separator
        // but the last one's.
        const bool last = i + 1 == r.size();
        // A line with its line feed has 40 characters. The last record lacks the final line feed,
        // so 1 is added before testing for a multiple of 40.
        EXPECT_EQ(0u, (r[i].data.size() + (last ? 1 : 0)) % 40) << i;
        joined += r[i].data;
    }
    // Joined in queue order, the parts give the text back with nothing lost or doubled at the
    // seams.
    EXPECT_EQ(text.substr(0, text.size() - 1), joined);
}

TEST_F(ErrStrings, AppendTextLinesCutsATextWithoutSeparatorWhereTheRecordIsFull) {
    // An empty separator offers no place to split, so the text is cut wherever a record is full:
    // 3995, 3995 and the remaining 1010 characters.
    raise(ERR_LIB_UI, 101);
    const std::string text(9000, 'q');
    ERR_append_text_lines("", text.c_str());
    auto r = take_all();
    ASSERT_EQ(3u, r.size());
    EXPECT_EQ(3995u, r[0].data.size());
    EXPECT_EQ(3995u, r[1].data.size());
    EXPECT_EQ(9000u - 2 * 3995u, r[2].data.size());
    // A piece longer than a record is cut as well, rather than never placed.
    raise(ERR_LIB_UI, 102);
    ERR_append_text_lines(";", text.c_str());
    r = take_all();
    ASSERT_EQ(3u, r.size());
    EXPECT_EQ(text, r[0].data + r[1].data + r[2].data);
}

// The contents of a memory BIO become data of the newest error; contents
// without a terminator get one written to the BIO first.
TEST_F(ErrStrings, AppendBioTextAddsTheContentsOfAMemoryBio) {
    // The strings with zero bytes are built with explicit lengths, since the constructor would
    // otherwise stop at the first zero. In the last case the final byte is 'y', so a terminator is
    // added after it, although the text taken ends at the zero before it.
    const struct {
        std::string contents;
        const char *separator;
        const char *data;   // of the newest record afterwards; null: no record at all
        std::string after;  // what the BIO holds afterwards
    } cases[] = {
        {"", "\n", nullptr, ""},                                      // empty: nothing added
        {std::string(1, '\0'), "\n", nullptr, std::string(1, '\0')},  // only a terminator
        {"line1\nline2", "\n", "line1\nline2", std::string("line1\nline2\0", 12)},
        {std::string("abc\0", 4), nullptr, "abc", std::string("abc\0", 4)},  // already terminated
        {"a;b;", ";", "a;b", std::string("a;b;\0", 5)},
        {std::string("x\0y", 3), "", "x", std::string("x\0y\0", 4)},  // text ends at the first zero byte
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.contents);
        BIO *mem = BIO_new(BIO_s_mem());
        ASSERT_NE(nullptr, mem);
        // BIO_write is skipped for empty contents, so that case sees a BIO that has not been
        // written to.
        ASSERT_EQ(static_cast<int>(c.contents.size()),
                  c.contents.empty() ? 0 : BIO_write(mem, c.contents.data(), static_cast<int>(c.contents.size())));
        ERR_append_bio_text(c.separator, mem);
        // The contents are still in the BIO after the call, with the terminator where one had to
        // be added: adding the text does not consume it.
        EXPECT_EQ(c.after, kvrl_test::mem_text(mem));
        const auto r = take_all();
        if (c.data == nullptr) {
            EXPECT_TRUE(r.empty());
        } else {
            ASSERT_EQ(1u, r.size());
            EXPECT_EQ(ERR_PACK(ERR_LIB_NONE, 0), r[0].code);  // raised for the text
            EXPECT_EQ(c.data, r[0].data);
        }
        BIO_free(mem);
    }
    // Added to an error that is already there, after its own data.
    BIO *mem = BIO_new(BIO_s_mem());
    BIO_puts(mem, "detail");
    ERR_begin_record();
    ERR_record_location("c.c", 9, "fc");
    ERR_record_reason(ERR_LIB_X509, 100, "first");
    // The separator goes between the error's own "first" and the BIO's text, and no further record
    // is raised because one is already queued.
    ERR_append_bio_text(": ", mem);
    const auto r = take_all();
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ("first: detail", r[0].data);
    BIO_free(mem);
}

TEST_F(ErrStrings, AppendBioTextWithoutMemoryContents) {
    ERR_append_bio_text("\n", nullptr);
    EXPECT_TRUE(take_all().empty());
    // A buffering filter answers the contents control with a count and no
    // contents: nothing is read through the missing pointer.
    BIO *mem = BIO_new(BIO_s_mem());
    BIO *buffered = BIO_push(BIO_new(BIO_f_buffer()), mem);
    ASSERT_NE(nullptr, buffered);
    ASSERT_EQ(3, BIO_write(buffered, "abc", 3));
    ERR_append_bio_text("\n", buffered);
    EXPECT_TRUE(take_all().empty());
    // Frees the whole chain, including the memory BIO pushed below the filter, so mem gets no call
    // of its own.
    BIO_free_all(buffered);
    // Read-only contents without a terminator cannot get one: the refused
    // write is reported and nothing is added.
    BIO *fixed = BIO_new_mem_buf("text", 4);
    ERR_append_bio_text("\n", fixed);
    const auto r = take_all();
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(ERR_LIB_BIO, ERR_CODE_LIB(r[0].code));
    // The text is not attached to the BIO library's error either, and the contents stay as they
    // were.
    EXPECT_EQ("", r[0].data);
    EXPECT_EQ("text", kvrl_test::mem_text(fixed));
    BIO_free(fixed);
}

// After the clean-up, lookups find nothing and further loading or allocating fails with 0; the
// tables are not built again on demand. Unloading still answers 1, even with a null table. Codes
// can still be printed, with numbers in place of the texts.
TEST_F(ErrStrings, StringsAreGoneAfterTheCleanUp) {
    kvrl_err_strings_cleanup();
    EXPECT_EQ(nullptr, ERR_library_text(ERR_PACK(ERR_LIB_EVP, 0)));
    EXPECT_EQ(1, ERR_unload_string_table(ERR_LIB_EVP, nullptr));
    static const ERR_STRING_ENTRY t[] = {{ERR_PACK(ERR_LIB_EVP, 7), "x"}, {0, nullptr}};
    EXPECT_EQ(0, ERR_load_string_table(t));
    EXPECT_EQ(0, ERR_allocate_library_number());
    EXPECT_EQ("error:03000007:lib(6)::reason(7)", text(ERR_PACK(ERR_LIB_EVP, 7)));
}

}  // namespace
