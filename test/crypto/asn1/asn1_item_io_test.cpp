// One element at a time read from a BIO: elements back to back, nested
// indefinite lengths, large contents, and the reasons of truncated and
// oversized headers.
#include "test/support/json.h"
#include "test/support/opener.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/buffer.h>
#include <kovrel/err.h>

#include "internal/asn1.h"

#include <string>
#include <vector>

namespace {

using ItemIo = kvrl_test::OpenerTest;
using kvrl_test::from_hex;

// Reads elements from a memory BIO over bytes until the reader fails:
// the lengths read, then the reason the last call left (0 for none).
struct Reads {
    std::vector<int> lengths;
    int reason = 0;
};

Reads read_all(const std::vector<uint8_t> &bytes) {
    Reads r;
    ERR_clear_all();
    BIO *in = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    for (;;) {
        BUF_MEM *b = nullptr;
        const int n = asn1_d2i_read_bio(in, &b);
        if (n < 0) {
            break;
        }
        r.lengths.push_back(n);
        BUF_MEM_release(b);
    }
    BIO_free(in);
    r.reason = ERR_CODE_REASON(ERR_peek_newest_code());
    return r;
}

TEST_F(ItemIo, ReadsOneElementAtATime) {
    struct Case {
        const char *name;
        const char *hex;
        std::vector<int> lengths;
        int reason;
    } const cases[] = {
        {"two elements, then a clean end",
         "020101"
         "0403414243",
         {3, 5},
         0},
        {"nested indefinite lengths, then a NULL",
         "3080"
         "3080"
         "020101"
         "0000"
         "0000"
         "0500",
         {11, 2},
         0},
        {"a high tag number",
         "1f8101"
         "0100",
         {5},
         0},
        {"ends inside the content", "040541", {}, ASN1_R_NOT_ENOUGH_DATA},
        {"ends inside an indefinite element", "3080020101", {}, ASN1_R_NOT_ENOUGH_DATA},
        {"ends after one header byte", "30", {}, ASN1_R_NOT_ENOUGH_DATA},
        {"five length bytes",
         "04850000000001"
         "00",
         {},
         ASN1_R_TOO_LONG},
        {"six tag continuation bytes",
         "1f818181818181"
         "0100",
         {},
         ASN1_R_HEADER_TOO_LONG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Reads r = read_all(from_hex(c.hex));
        EXPECT_EQ(c.lengths, r.lengths);
        EXPECT_EQ(c.reason, r.reason);
    }
}

TEST_F(ItemIo, ReadsALargeContentWhole) {
    // More than the first chunks; the next element stays in the BIO.
    std::vector<uint8_t> bytes = from_hex("04830186a0");
    bytes.resize(bytes.size() + 100000, 0x5A);
    bytes.insert(bytes.end(), {0x05, 0x00});
    const Reads r = read_all(bytes);
    EXPECT_EQ((std::vector<int>{100005, 2}), r.lengths);
    EXPECT_EQ(0, r.reason);
}

}  // namespace
