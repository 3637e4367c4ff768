// The PEM envelope: blocks written and read back, the line rules of the
// reader, hostile input (bad base64, missing end lines, huge lines, bad
// encryption headers), the encryption header both ways, the label rule,
// the default passphrase callback, and that passphrases and keys are wiped.
#include "test/support/opener.h"
#include "test/support/raised.h"
#include "test/support/released_blocks.h"

#include <kovrel/bio.h>
#include <kovrel/buffer.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pem.h>

#include "internal/pem.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

using PemEnvelope = kvrl_test::OpenerTest;

std::string mem_text(BIO *b) {
    BUF_MEM *bm = nullptr;
    BIO_ctrl(b, BIO_C_GET_BUF_MEM, 0, &bm);
    return bm != nullptr && bm->data != nullptr ? std::string(bm->data, bm->length) : std::string();
}

struct Block {
    int ok = 0;
    std::string name, header;
    Bytes data;
};

Block read_block(const std::string &text, unsigned flags = PEM_FLAG_LENIENT_LINES) {
    BIO *b = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    char *name = nullptr, *header = nullptr;
    unsigned char *data = nullptr;
    long len = 0;
    Block r;
    r.ok = PEM_read_bio_ex(b, &name, &header, &data, &len, flags);
    if (r.ok == 1) {
        r.name = name;
        r.header = header;
        r.data.assign(data, data + len);
    } else {
        EXPECT_EQ(name, nullptr);
        EXPECT_EQ(data, nullptr);
    }
    KOVREL_free(name);
    KOVREL_free(header);
    KOVREL_free(data);
    BIO_free(b);
    return r;
}

std::string write_block(const char *name, const char *header, const Bytes &data, int *result = nullptr) {
    BIO *b = BIO_new(BIO_s_mem());
    const int r = PEM_write_bio(b, name, header, data.data(), static_cast<long>(data.size()));
    if (result != nullptr) {
        *result = r;
    }
    std::string s = mem_text(b);
    BIO_free(b);
    return s;
}

Bytes bytes(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<unsigned char>(i * 7 + 1);
    }
    return b;
}

int oldest_reason() {
    const int r = kvrl_test::oldest_error().reason;
    ERR_clear_all();
    return r;
}

TEST_F(PemEnvelope, WrittenBlocksHave64CharacterLines) {
    int r = 0;
    std::string s = write_block("TEST", nullptr, bytes(48), &r);
    EXPECT_EQ(r, 65);
    EXPECT_EQ(s.substr(0, 21), "-----BEGIN TEST-----\n");
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 3);
    s = write_block("TEST", nullptr, bytes(49), &r);
    EXPECT_EQ(r, 65 + 5);
    EXPECT_NE(s.find("\nUQ==\n"), std::string::npos) << s;  // 4 characters, two of them padding
    s = write_block("TEST", "Comment: x\n", {}, &r);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(s, "-----BEGIN TEST-----\nComment: x\n\n-----END TEST-----\n");
    // A large block reads back whole.
    const Bytes big = bytes(20000);
    const Block b = read_block(write_block("BIG", nullptr, big));
    ASSERT_EQ(b.ok, 1);
    EXPECT_EQ(b.name, "BIG");
    EXPECT_EQ(b.header, "");
    EXPECT_EQ(b.data, big);
}

// A block as a plain writer puts it together: begin line, header and its
// empty line, the base64 in lines of 64 characters (a character at a time
// from the alphabet), end line.
std::string plain_block(const std::string &name, const std::string &header, const Bytes &data) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s = "-----BEGIN " + name + "-----\n";
    if (!header.empty()) {
        s += header + "\n";
    }
    for (size_t i = 0; i < data.size(); i += 3) {
        const size_t n = std::min<size_t>(3, data.size() - i);
        const uint32_t w =
            static_cast<uint32_t>(data[i]) << 16 | (n > 1 ? data[i + 1] << 8 : 0) | (n > 2 ? data[i + 2] : 0);
        for (size_t j = 0; j < 4; ++j) {
            s += j <= n ? kAlphabet[(w >> (18 - 6 * j)) & 63] : '=';
        }
        if ((i + 3) % 48 == 0 || i + 3 >= data.size()) {
            s += '\n';
        }
    }
    return s + "-----END " + name + "-----\n";
}

// The writer encodes the body in pieces of 5,120 bytes into a buffer of
// 8 KB: blocks of every length around the line ends, around the piece and
// buffer sizes and far beyond them, with labels and headers short and
// longer than the buffer, come out as the plain writer puts them, and the
// result counts the body's characters.
TEST_F(PemEnvelope, WrittenBlocksAreThoseOfAPlainWriter) {
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 150; ++n) {
        lengths.push_back(n);
    }
    for (size_t n = 5900; n <= 6100; n += 7) {
        lengths.push_back(n);
    }
    for (size_t n : {8191u, 8192u, 8193u, 20000u, 100001u}) {
        lengths.push_back(n);
    }
    const std::string long_label(9000, 'L');
    const std::string long_header = "Comment: " + std::string(8500, 'h') + "\n";
    struct Frame {
        const char *name;
        const char *header;
    };
    const Frame frames[] = {{"TEST", nullptr},
                            {"RSA PRIVATE KEY", "Proc-Type: 4,ENCRYPTED\nDEK-Info: X,00\n"},
                            {long_label.c_str(), nullptr},
                            {"T", long_header.c_str()}};
    for (const Frame &f : frames) {
        for (const size_t n : lengths) {
            SCOPED_TRACE(std::to_string(std::strlen(f.name)) + "-byte label, " + std::to_string(n) + " bytes");
            const Bytes data = bytes(n);
            int r = -1;
            const std::string got = write_block(f.name, f.header, data, &r);
            const std::string want = plain_block(f.name, f.header != nullptr ? f.header : "", data);
            ASSERT_EQ(want, got);
            const size_t head =
                std::strlen(f.name) * 2 + 11 + 9 + 12 + (f.header != nullptr ? std::strlen(f.header) + 1 : 0);
            EXPECT_EQ(static_cast<size_t>(r), want.size() - head);
        }
    }
    // A BIO that takes nothing (it raises its own error first): no block,
    // and "BIO lib" from the writer.
    BIO *ro = BIO_new_mem_buf("x", 1);
    const Bytes data = bytes(100);
    EXPECT_EQ(PEM_write_bio(ro, "TEST", nullptr, data.data(), static_cast<long>(data.size())), 0);
    EXPECT_EQ(ERR_CODE_LIB(ERR_peek_newest_code()), ERR_LIB_PEM);
    EXPECT_EQ(ERR_CODE_REASON(ERR_peek_newest_code()), ERR_CODE_REASON(ERR_R_BIO_LIB));
    ERR_clear_all();
    BIO_free(ro);
}

TEST_F(PemEnvelope, Rfc7468Example) {
    // RFC 7468 section 5.1's certificate, first lines: text before the
    // block is skipped, and the begin line is found after it.
    const std::string text =
        "Subject: CN=Atlantis\nIssuer: CN=Atlantis\n"
        "-----BEGIN CERTIFICATE-----\n"
        "MIIBmTCCAUegAwIBAgIBKjAJBgUrDgMCHQUAMBMxETAPBgNVBAMTCEF0bGFudGlz\n"
        "-----END CERTIFICATE-----\n";
    const Block b = read_block(text);
    ASSERT_EQ(b.ok, 1);
    EXPECT_EQ(b.name, "CERTIFICATE");
    ASSERT_EQ(b.data.size(), 48u);
    EXPECT_EQ(b.data[0], 0x30);
    EXPECT_EQ(b.data[1], 0x82);
}

TEST_F(PemEnvelope, LineRules) {
    const std::string body = "AQIDBA==\n";
    const std::string bom = "\xEF\xBB\xBF";
    const struct {
        std::string text;
        unsigned flags;
        int ok;
        int reason;  // 0: no error expected
    } cases[] = {
        // A byte-order mark on the first line read is dropped.
        {bom + "-----BEGIN X-----\n" + body + "-----END X-----\n", PEM_FLAG_LENIENT_LINES, 1, 0},
        // ... but not on a later one.
        {"\n" + bom + "-----BEGIN X-----\n" + body + "-----END X-----\n", PEM_FLAG_LENIENT_LINES, 0,
         PEM_R_NO_START_LINE},
        // Text before the block: lines of any kind, dashes that open no
        // begin line, a control byte in front of one, are passed over.
        {"Public Key Info:\n\tModulus:\n---- x ----\n-----BEGIN\n\x01-----BEGIN Y-----\n-----BEGIN X-----\n" + body +
             "-----END X-----\n",
         PEM_FLAG_LENIENT_LINES, 1, 0},
        {"text\r\n \x7f\n-----BEGIN X-----\n" + body + "-----END X-----\n", 0, 1, 0},
        {"text\n-----END X-----\n", PEM_FLAG_LENIENT_LINES, 0, PEM_R_NO_START_LINE},
        // Lenient lines take trailing blanks and carriage returns.
        {"-----BEGIN X----- \t\r\n" + body + "-----END X-----\r\n", PEM_FLAG_LENIENT_LINES, 1, 0},
        {"-----BEGIN X----- \n" + body + "-----END X-----\n", 0, 0, PEM_R_NO_START_LINE},
        // Nothing at all.
        {"", PEM_FLAG_LENIENT_LINES, 0, PEM_R_NO_START_LINE},
        // Missing end line.
        {"-----BEGIN X-----\n" + body, PEM_FLAG_LENIENT_LINES, 0, PEM_R_BAD_END_LINE},
        // An end line of another label.
        {"-----BEGIN X509 CRL-----\n" + body + "-----END CERTIFICATE-----\n", PEM_FLAG_LENIENT_LINES, 0,
         PEM_R_BAD_END_LINE},
        // Bad base64.
        {"-----BEGIN X-----\nAQ*DBA==\n-----END X-----\n", PEM_FLAG_LENIENT_LINES, 0, PEM_R_BAD_BASE64_DECODE},
        {"-----BEGIN X-----\nAQ==AQ==\n-----END X-----\n", PEM_FLAG_LENIENT_LINES, 0, PEM_R_BAD_BASE64_DECODE},
        // The same under labels whose bodies are public (decoded by a table).
        {"-----BEGIN PUBLIC KEY-----\n" + body + "-----END PUBLIC KEY-----\n", PEM_FLAG_LENIENT_LINES, 1, 0},
        {"-----BEGIN CERTIFICATE-----\nAQ*DBA==\n-----END CERTIFICATE-----\n", PEM_FLAG_LENIENT_LINES, 0,
         PEM_R_BAD_BASE64_DECODE},
        {"-----BEGIN X509 CRL-----\nAQ==AQ==\n-----END X509 CRL-----\n", PEM_FLAG_LENIENT_LINES | PEM_FLAG_SECURE, 0,
         PEM_R_BAD_BASE64_DECODE},
        // After a header: a short body line must be the last.
        {"-----BEGIN X-----\nA: b\n\nAQID\nBA==\n-----END X-----\n", PEM_FLAG_LENIENT_LINES, 0, PEM_R_BAD_END_LINE},
        // A second empty line after the header.
        {"-----BEGIN X-----\nA: b\n\n\nAQID\n-----END X-----\n", PEM_FLAG_LENIENT_LINES, 0, PEM_R_BAD_END_LINE},
        // A header without empty line: no body, no error.
        {"-----BEGIN X-----\nA: b\n-----END X-----\n", PEM_FLAG_LENIENT_LINES, 0, 0},
        // Lenient and only-base64 together are refused.
        {"-----BEGIN X-----\n" + body + "-----END X-----\n", PEM_FLAG_LENIENT_LINES | PEM_FLAG_ONLY_BASE64, 0,
         kvrl_test::common(ERR_R_PASSED_INVALID_ARGUMENT)},
        // Only base64: the rest of a body line is cut.
        {"-----BEGIN X-----\nAQIDBA==junk!\n-----END X-----\n", PEM_FLAG_ONLY_BASE64, 0, PEM_R_BAD_BASE64_DECODE},
        {"-----BEGIN X-----\nAQIDBA== #\n-----END X-----\n", PEM_FLAG_ONLY_BASE64, 1, 0},
    };
    for (const auto &c : cases) {
        const Block b = read_block(c.text, c.flags);
        EXPECT_EQ(b.ok, c.ok) << c.text;
        if (b.ok == 1) {
            EXPECT_EQ(b.data, (Bytes{1, 2, 3, 4})) << c.text;
        }
        EXPECT_EQ(oldest_reason(), c.reason) << c.text;
    }
}

TEST_F(PemEnvelope, HugeLines) {
    // Without header, body lines of any length (read in pieces) are taken.
    const Bytes data = bytes(1500);
    char *b64 = static_cast<char *>(KOVREL_malloc(2100));
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(b64), data.data(), 1500);
    ASSERT_EQ(n, 2000);
    const std::string line(b64, 2000);
    KOVREL_free(b64);
    Block b = read_block("-----BEGIN X-----\n" + line + "\n-----END X-----\n");
    ASSERT_EQ(b.ok, 1);
    EXPECT_EQ(b.data, data);
    // After a header a body line longer than 64 characters ends the read.
    b = read_block("-----BEGIN X-----\nA: b\n\n" + line.substr(0, 68) + "\n-----END X-----\n");
    EXPECT_EQ(b.ok, 0);
    ERR_clear_all();
    // A begin line that does not fit one read, and a label of 237 characters that does.
    const std::string label(237, 'L');
    b = read_block("-----BEGIN " + label + "-----\nAQIDBA==\n-----END " + label + "-----\n");
    EXPECT_EQ(b.ok, 1);
    const std::string too_long(300, 'L');
    b = read_block("-----BEGIN " + too_long + "-----\nAQIDBA==\n-----END " + too_long + "-----\n");
    EXPECT_EQ(b.ok, 0);
    EXPECT_EQ(oldest_reason(), PEM_R_NO_START_LINE);
    // A huge header line, in pieces.
    b = read_block("-----BEGIN X-----\nA: " + std::string(5000, 'h') + "\n\nAQIDBA==\n-----END X-----\n");
    EXPECT_EQ(b.ok, 1);
    ERR_clear_all();
}

// The reader takes a memory BIO's bytes in place and any other BIO a line
// at a time; both must give the same blocks, the same errors and leave the
// BIO at the same place.  Each kind of BIO below is read block after block
// until a read fails: read-only and growable memory, secure memory, and a
// memory BIO with a callback (which the reader must read line by line).
struct Step {
    int ok = 0;
    std::string name, header;
    Bytes data;
    int reason = 0;
    std::string left;  // what the BIO still holds after the read
    bool operator==(const Step &) const = default;
};

long pass_through(BIO *, int, const char *, size_t, int, long, int ret, size_t *) { return ret; }

enum class Kind { read_only, growable, secure, with_callback };

BIO *bio_of(Kind k, const std::string &text) {
    BIO *b = nullptr;
    switch (k) {
    case Kind::read_only:
    case Kind::with_callback:
        b = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
        break;
    case Kind::growable:
    case Kind::secure:
        b = BIO_new(k == Kind::secure ? BIO_s_secure_mem() : BIO_s_mem());
        if (!text.empty()) {
            EXPECT_EQ(BIO_write(b, text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
        }
        break;
    default:
        break;
    }
    if (k == Kind::with_callback) {
        BIO_set_op_callback(b, pass_through);
    }
    return b;
}

using BlockReader = int (*)(BIO *, char **, char **, unsigned char **, long *, unsigned);

std::vector<Step> read_all(Kind k, const std::string &text, unsigned flags, BlockReader reader = PEM_read_bio_ex) {
    BIO *b = bio_of(k, text);
    std::vector<Step> steps;
    for (;;) {
        char *name = nullptr, *header = nullptr;
        unsigned char *data = nullptr;
        long len = 0;
        Step s;
        s.ok = reader(b, &name, &header, &data, &len, flags);
        if (s.ok == 1) {
            s.name = name;
            s.header = header;
            s.data.assign(data, data + len);
        }
        KOVREL_free(name);
        KOVREL_free(header);
        KOVREL_free(data);
        s.reason = kvrl_test::oldest_error().reason;
        ERR_clear_all();
        char *rest = nullptr;
        const long n = BIO_ctrl(b, BIO_C_INFO, 0, &rest);
        s.left = n > 0 && rest != nullptr ? std::string(rest, static_cast<size_t>(n)) : std::string();
        steps.push_back(s);
        if (s.ok != 1 || steps.size() > 8) {
            break;
        }
    }
    BIO_free(b);
    return steps;
}

TEST_F(PemEnvelope, MemoryAndLineByLineReadingAgree) {
    const std::string cert = write_block("CERTIFICATE", nullptr, bytes(300));
    const std::string key = write_block("RSA PRIVATE KEY", "Proc-Type: 4,ENCRYPTED\nDEK-Info: X,00\n", bytes(100));
    const std::string dump = "Public Key Info:\n\tModulus (bits 2048):\n\t\t00:ed:9b\n\n";
    std::vector<std::string> texts = {
        cert + key,
        dump + cert + "trailer\n" + dump + key + "\n",
        "\xEF\xBB\xBF" + cert + cert,
        "-----BEGIN X-----\r\nAQIDBA==\r\n-----END X-----\r\n-----BEGIN Y-----\nAQ*D\n-----END Y-----\n",
        "-----BEGIN X-----\nA: b\n\n\nAQID\n-----END X-----\n" + cert,
        "-----BEGIN X-----\nA: b\n-----END X-----\n" + cert,
        "-----BEGIN X-----\n" + std::string(2000, 'Q') + "\n-----END X-----\n" + cert,
        "-----BEGIN " + std::string(300, 'L') + "-----\nAQIDBA==\n-----END X-----\n",
        "no block at all\n",
        "",
        "-----BEGIN X-----\nAQIDBA==",  // no newline at the end
    };
    // Every cut of two blocks, and bytes of every value.
    const std::string two = dump + key + cert;
    for (size_t n = 0; n < two.size(); n += 7) {
        texts.push_back(two.substr(0, n));
    }
    std::string noise;
    uint32_t x = 0x2545F491;
    for (int i = 0; i < 3000; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        noise += static_cast<char>(i % 97 == 0 ? '\n' : x & 0xFF);
    }
    texts.push_back(noise);
    texts.push_back(cert.substr(0, 40) + noise.substr(0, 500) + cert);
    for (const unsigned flags : {unsigned{PEM_FLAG_LENIENT_LINES}, 0u, unsigned{PEM_FLAG_ONLY_BASE64},
                                 unsigned{PEM_FLAG_LENIENT_LINES | PEM_FLAG_SECURE}}) {
        for (const std::string &text : texts) {
            SCOPED_TRACE("flags " + std::to_string(flags) + ", " + std::to_string(text.size()) +
                         " bytes: " + text.substr(0, 60));
            const std::vector<Step> by_line = read_all(Kind::with_callback, text, flags);
            ASSERT_FALSE(by_line.empty());
            for (const Kind k : {Kind::read_only, Kind::growable, Kind::secure}) {
                EXPECT_EQ(read_all(k, text, flags), by_line) << "kind " << static_cast<int>(k);
            }
        }
    }
    // The line-by-line reading itself: the first block of two, and the
    // rest where it was.
    const std::vector<Step> s = read_all(Kind::with_callback, dump + cert + key, PEM_FLAG_LENIENT_LINES);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].name, "CERTIFICATE");
    EXPECT_EQ(s[0].data, bytes(300));
    EXPECT_EQ(s[0].left, key);
    EXPECT_EQ(s[1].name, "RSA PRIVATE KEY");
    EXPECT_EQ(s[1].header, "Proc-Type: 4,ENCRYPTED\nDEK-Info: X,00\n");
    EXPECT_EQ(s[1].left, "");
    EXPECT_EQ(s[2].reason, PEM_R_NO_START_LINE);
}

TEST_F(PemEnvelope, EncryptionHeaderParsing) {
    const struct {
        const char *header;
        int ok;
        int reason;
    } cases[] = {
        {"", 1, 0},
        {"Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,000102030405060708090a0B0C0D0E0F\n", 1, 0},
        {"Comment: x\n", 0, PEM_R_NOT_PROC_TYPE},
        {"Proc-Type: 3,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n", 0, 0},
        {"Proc-Type: 4,MIC-ONLY\n", 0, PEM_R_NOT_ENCRYPTED},
        {"Proc-Type: 4,ENCRYPTED junk\nDEK-Info: AES-128-CBC,00\n", 0, PEM_R_SHORT_HEADER},
        {"Proc-Type: 4,ENCRYPTED\nComment: x\n", 0, PEM_R_NOT_DEK_INFO},
        {"Proc-Type: 4,ENCRYPTED\nDEK-Info: NO-SUCH-CIPHER,00\n", 0, PEM_R_UNSUPPORTED_ENCRYPTION},
        {"Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC \n", 0, PEM_R_MISSING_DEK_IV},
        // The name runs to a blank, a tab or a comma: a line end is part of it.
        {"Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC\n", 0, PEM_R_UNSUPPORTED_ENCRYPTION},
        {"Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,0001\n", 0, PEM_R_BAD_IV_CHARS},
        {"Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,0g0102030405060708090a0b0c0d0e0f\n", 0, PEM_R_BAD_IV_CHARS},
        {"Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-ECB,00\n", 0, PEM_R_UNEXPECTED_DEK_IV},
    };
    for (const auto &c : cases) {
        std::string h = c.header;
        EVP_CIPHER_INFO info;
        EXPECT_EQ(PEM_get_EVP_CIPHER_INFO(h.data(), &info), c.ok) << c.header;
        EXPECT_EQ(oldest_reason(), c.reason) << c.header;
        EXPECT_EQ(h, c.header);  // the header is given back as it was
        if (c.ok == 1 && h.empty()) {
            EXPECT_EQ(info.cipher, nullptr);
        }
    }
    std::string h = cases[1].header;
    EVP_CIPHER_INFO info;
    ASSERT_EQ(PEM_get_EVP_CIPHER_INFO(h.data(), &info), 1);
    ASSERT_NE(info.cipher, nullptr);
    EXPECT_EQ(Bytes(info.iv, info.iv + 16), (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
}

TEST_F(PemEnvelope, HeaderLinesAreBounded) {
    char buf[PEM_BUFSIZE] = {};
    PEM_proc_type(buf, PEM_TYPE_ENCRYPTED);
    PEM_dek_info(buf, "AES-128-CBC", 3, "\x01\xab\xff");
    EXPECT_STREQ(buf, "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,01ABFF\n");
    buf[0] = '\0';
    PEM_proc_type(buf, 99);
    EXPECT_STREQ(buf, "Proc-Type: 4,BAD-TYPE\n");
    // Filling the buffer stops without overflowing it.
    std::string lots(2000, 'x');
    std::memset(buf, 0, sizeof buf);
    std::memset(buf, 'a', PEM_BUFSIZE - 40);
    PEM_dek_info(buf, "AES-128-CBC", static_cast<long>(lots.size()), lots.data());
    EXPECT_LT(std::strlen(buf), static_cast<size_t>(PEM_BUFSIZE));
}

int fixed_i2d(const void *x, unsigned char **out) {
    const auto *v = static_cast<const Bytes *>(x);
    if (out != nullptr) {
        std::memcpy(*out, v->data(), v->size());
        *out += v->size();
    }
    return static_cast<int>(v->size());
}

void *fixed_d2i(void **x, const unsigned char **in, long len) {
    auto *v = new Bytes(*in, *in + len);
    *in += len;
    if (x != nullptr) {
        *x = v;
    }
    return v;
}

std::string write_asn1(const Bytes &der, const EVP_CIPHER *enc, const char *pass, pem_password_cb *cb = nullptr) {
    BIO *b = BIO_new(BIO_s_mem());
    const int ok = PEM_ASN1_write_bio(
        fixed_i2d, "RSA PRIVATE KEY", b, &der, enc, reinterpret_cast<const unsigned char *>(pass),
        pass != nullptr ? static_cast<int>(std::strlen(pass)) : 0, cb, const_cast<char *>("from callback"));
    std::string s = ok == 1 ? mem_text(b) : "";
    BIO_free(b);
    return s;
}

std::unique_ptr<Bytes> read_asn1(const std::string &text, const char *pass, const char *name = "RSA PRIVATE KEY") {
    BIO *b = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    void *v = PEM_ASN1_read_bio(fixed_d2i, name, b, nullptr, nullptr, const_cast<char *>(pass));
    BIO_free(b);
    return std::unique_ptr<Bytes>(static_cast<Bytes *>(v));
}

TEST_F(PemEnvelope, EncryptedBlocksReadBackWithTheirPassphrase) {
    const Bytes der = bytes(300);
    for (const char *cipher : {"AES-128-CBC", "AES-256-CBC", "DES-EDE3-CBC"}) {
        const EVP_CIPHER *enc = EVP_get_cipherbyname(cipher);
        ASSERT_NE(enc, nullptr) << cipher;
        const std::string text = write_asn1(der, enc, "a passphrase");
        ASSERT_FALSE(text.empty()) << cipher;
        EXPECT_NE(text.find("Proc-Type: 4,ENCRYPTED\nDEK-Info: " + std::string(EVP_CIPHER_get0_name(enc)) + ","),
                  std::string::npos)
            << text;
        auto back = read_asn1(text, "a passphrase");
        ASSERT_NE(back, nullptr) << cipher;
        EXPECT_EQ(*back, der);
        EXPECT_EQ(ERR_peek_oldest_code(), 0u) << cipher;
        // A wrong passphrase fails where the padding does not check out.
        back = read_asn1(text, "another one");
        if (back == nullptr) {
            // The cipher's own error first, then the envelope's.
            const uint32_t newest = ERR_peek_newest_code();
            EXPECT_EQ(ERR_CODE_LIB(newest), ERR_LIB_PEM);
            EXPECT_EQ(ERR_CODE_REASON(newest), PEM_R_BAD_DECRYPT);
        } else {
            EXPECT_NE(*back, der);
        }
        ERR_clear_all();
    }
    // The passphrase from the callback (rwflag 1) when none is given.
    const std::string text = write_asn1(der, EVP_get_cipherbyname("AES-128-CBC"), nullptr, PEM_def_callback);
    auto back = read_asn1(text, "from callback");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(*back, der);
}

TEST_F(PemEnvelope, WritingRefusesStreamCiphersAndEmptyEncodings) {
    EXPECT_EQ(write_asn1(bytes(10), EVP_get_cipherbyname("AES-128-ECB"), "pw"), "");
    EXPECT_EQ(oldest_reason(), PEM_R_UNSUPPORTED_CIPHER);
    EXPECT_EQ(write_asn1({}, nullptr, nullptr), "");
    EXPECT_EQ(oldest_reason(), kvrl_test::common(ERR_R_ASN1_LIB));
    BIO *b = BIO_new(BIO_s_mem());
    EXPECT_EQ(PEM_ASN1_write_bio(nullptr, "X", b, nullptr, nullptr, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(kvrl_test::oldest_error().lib, ERR_LIB_CRYPTO);
    ERR_clear_all();
    BIO_free(b);
}

// Each failure is recorded under the function that the reason table names:
// the writer's short write, the base64 error of a read, the refused
// passphrase of an encrypting writer, a missing end line.
TEST_F(PemEnvelope, FailuresNameTheirFunction) {
    const std::string bad_body = "-----BEGIN T-----\nA*==\n-----END T-----\n";
    const std::string no_end = "-----BEGIN T-----\nAQID\n";
    const Bytes data = bytes(100);
    const struct {
        const char *what;
        std::function<int()> run;
        int reason;
        const char *func;
    } cases[] = {
        {"short write",
         [&] {
             BIO *ro = BIO_new_mem_buf("x", 1);
             const int r = PEM_write_bio(ro, "T", nullptr, data.data(), static_cast<long>(data.size()));
             BIO_free(ro);
             return r;
         },
         ERR_R_BIO_LIB, "PEM_write_bio"},
        {"bad base64", [&] { return read_block(bad_body).ok; }, PEM_R_BAD_BASE64_DECODE, "PEM_read_bio_ex"},
        {"no end line", [&] { return read_block(no_end).ok; }, PEM_R_BAD_END_LINE, "get_header_and_data"},
        {"no passphrase",
         [&] {
             pem_password_cb *none = [](char *, int, int, void *) { return 0; };
             return write_asn1(data, EVP_get_cipherbyname("AES-128-CBC"), nullptr, none).empty() ? 0 : 1;
         },
         PEM_R_READ_KEY, "PEM_ASN1_write_bio_internal"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ERR_clear_all();
        EXPECT_EQ(c.run(), 0);
        const char *func = nullptr;
        const uint32_t code = ERR_peek_newest_full(nullptr, nullptr, &func, nullptr, nullptr);
        EXPECT_EQ(ERR_CODE_LIB(code), ERR_LIB_PEM);
        EXPECT_EQ(ERR_CODE_REASON(code), ERR_CODE_REASON(c.reason));
        EXPECT_STREQ(func, c.func);
        ERR_clear_all();
    }
}

TEST_F(PemEnvelope, LabelRule) {
    const std::string cert = write_block("CERTIFICATE", nullptr, bytes(5));
    // EC keys join the legacy key methods with their own issue; RSA has a traditional decoder now.
    const std::string ec = write_block("RSA PRIVATE KEY", nullptr, bytes(6));
    const std::string x25519 = write_block("X25519 PRIVATE KEY", nullptr, bytes(7));
    const struct {
        std::string text;
        const char *wanted;
        size_t size;  // 0: refused
    } cases[] = {
        {cert + ec, "ANY PRIVATE KEY", 6},
        {x25519, "ANY PRIVATE KEY", 0},
        {cert, "PKCS7", 5},
        {cert, "CMS", 5},
        {write_block("TRUSTED CERTIFICATE", nullptr, bytes(5)), "CERTIFICATE", 0},
        {write_block("X509 CERTIFICATE", nullptr, bytes(5)), "CERTIFICATE", 5},
        {write_block("DSA PARAMETERS", nullptr, bytes(3)), "PARAMETERS", 3},
        {write_block("RSA PARAMETERS", nullptr, bytes(3)), "PARAMETERS", 0},
        {write_block("ENCRYPTED PRIVATE KEY", nullptr, bytes(4)), "ANY PRIVATE KEY", 4},
    };
    for (const auto &c : cases) {
        BIO *b = BIO_new_mem_buf(c.text.data(), static_cast<int>(c.text.size()));
        unsigned char *data = nullptr;
        long len = 0;
        char *nm = nullptr;
        const int ok = PEM_bytes_read_bio(&data, &len, &nm, c.wanted, b, nullptr, nullptr);
        EXPECT_EQ(ok, c.size != 0 ? 1 : 0) << c.wanted << " " << c.text;
        if (ok == 1) {
            EXPECT_EQ(static_cast<size_t>(len), c.size);
        } else {
            const kvrl_test::Raised e = kvrl_test::oldest_error();
            EXPECT_EQ(e.reason, PEM_R_NO_START_LINE);
            EXPECT_EQ(e.data, std::string("Expecting: ") + c.wanted);
        }
        ERR_clear_all();
        KOVREL_free(data);
        KOVREL_free(nm);
        BIO_free(b);
    }
}

TEST_F(PemEnvelope, DefaultCallbackCopiesItsArgument) {
    char buf[PEM_BUFSIZE];
    const std::string long_pass(2000, 'p');
    EXPECT_EQ(PEM_def_callback(buf, PEM_BUFSIZE, 0, const_cast<char *>(long_pass.c_str())), PEM_BUFSIZE);
    EXPECT_EQ(std::string(buf, PEM_BUFSIZE), long_pass.substr(0, PEM_BUFSIZE));
    EXPECT_EQ(PEM_def_callback(buf, PEM_BUFSIZE, 1, const_cast<char *>("short")), 5);
}

// Passphrases, derived keys and decrypted bytes are wiped before their
// blocks go back: writing and reading an encrypted block, and a failed
// read of one.
TEST(PemWipe, NoReleasedBlockHoldsAPassphraseOrPlaintext) {
    kvrl_test::Opener o;
    ASSERT_EQ(
        CRYPTO_mem_set_hooks(kvrl_test::recording_alloc, kvrl_test::recording_resize, kvrl_test::recording_release), 1);
    kvrl_test::g_released.clear();
    const std::string marker = "PlaintextKeyMarker-PlaintextKeyMarker";
    const Bytes der(marker.begin(), marker.end());
    const EVP_CIPHER *enc = EVP_get_cipherbyname("AES-128-CBC");
    const std::string text = write_asn1(der, enc, nullptr, PEM_def_callback);
    ASSERT_FALSE(text.empty());
    auto back = read_asn1(text, "from callback");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(*back, der);
    // A wrong passphrase is a failed read only where the padding does not
    // check out (about 255 times in 256, the IV being random): wipe on
    // both outcomes is what is looked at.
    auto wrong = read_asn1(text, "wrong passphrase");
    if (wrong != nullptr) {
        EXPECT_NE(*wrong, der);
    }
    wrong.reset();
    ERR_clear_all();
    // A plain block's bytes too.
    const std::string plain = write_block("RSA PRIVATE KEY", nullptr, der);
    back = read_asn1(plain, nullptr);
    ASSERT_NE(back, nullptr);
    // A read under PEM_FLAG_SECURE keeps a private key's body in secure
    // memory: wiped when freed.
    const std::string pkcs8 = write_block("PRIVATE KEY", nullptr, der);
    BIO *in = BIO_new_mem_buf(pkcs8.data(), static_cast<int>(pkcs8.size()));
    char *name = nullptr, *header = nullptr;
    unsigned char *data = nullptr;
    long len = 0;
    ASSERT_EQ(PEM_read_bio_ex(in, &name, &header, &data, &len, PEM_FLAG_LENIENT_LINES | PEM_FLAG_SECURE), 1);
    EXPECT_EQ(Bytes(data, data + len), der);
    KOVREL_free(name);
    KOVREL_free(header);
    KOVREL_free(data);
    BIO_free(in);
    EXPECT_FALSE(kvrl_test::released_holds("from callback"));
    EXPECT_FALSE(kvrl_test::released_holds("wrong passphrase"));
    EXPECT_FALSE(kvrl_test::released_holds("PlaintextKeyMarker"));
    EXPECT_FALSE(kvrl_test::g_released.empty());
}

}  // namespace
