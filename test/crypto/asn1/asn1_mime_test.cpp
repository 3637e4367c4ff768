// S/MIME over an item: the opaque entity and multipart/signed writers with
// their exact headers, the reader with every failure it names, the content
// copy with line-ending canonicalisation, the text/plain reader, and the
// base64 and PEM-style streamed writers.
#include "test/support/opener.h"
#include "test/crypto/asn1/asn1_test_util.h"
#include "test/crypto/asn1/digested_item.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>

#include <regex>
#include <string>
#include <vector>

namespace {

using asn1_test::Bio;
using asn1_test::drain;
using asn1_test::hex;
using Smime = kvrl_test::OpenerTest;
using digested::bytes_of;
using digested::der_of;
using digested::Digested;
using digested::sha256;

// Wraps a copy of s in a growable memory BIO. Once such a BIO is empty it asks for a retry instead
// of reporting an end, unless BIO_C_SET_EMPTY_RESULT is set to 0. That difference decides the
// result of SMIME_text further down.
Bio text_bio(const std::string &s) {
    Bio b(BIO_new(BIO_s_mem()));
    BIO_write(b.get(), s.data(), static_cast<int>(s.size()));
    return b;
}

// The base64 the library's filter writes for bytes (lines of 64).
std::string base64_lines(const std::string &bytes) {
    Bio mem(BIO_new(BIO_s_mem()));
    // BIO_push puts the filter in front of mem and returns the filter, so bytes written to b64
    // arrive in mem as text.
    BIO *b64 = BIO_push(BIO_new(BIO_f_base64()), mem.get());
    BIO_write(b64, bytes.data(), static_cast<int>(bytes.size()));
    // The filter holds back an incomplete group or line until it is flushed. Without this step the
    // tail of the encoding and its closing line end would be missing from the expected text.
    BIO_ctrl(b64, BIO_C_FLUSH, 0, nullptr);
    // Unlinking comes before freeing so that only the filter goes away here. mem stays owned by
    // its wrapper and is still read by drain.
    BIO_pop(b64);
    BIO_free(b64);
    return drain(mem.get());
}

// A value with content and a digest of it, ready to be written as it is.
struct Value {
    // Owned by this struct and released in its destructor, so a Value must not be copied. Tests
    // borrow d or v() only while the Value is alive.
    Digested *d = digested::make();
    explicit Value(const std::string &content = "abc") {
        // A fresh item has no content but does have a digest string. The content is therefore
        // allocated here, while the digest is only filled in below.
        d->content = ASN1_OCTET_STRING_new();
        const std::string md = sha256(content);
        ASN1_OCTET_STRING_set(d->content, reinterpret_cast<const unsigned char *>(content.data()),
                              static_cast<int>(content.size()));
        // The digest is computed here by the test and not by the item's callbacks, so the writers
        // can encode the value as it stands. 32 is the length of a SHA-256 result.
        ASN1_OCTET_STRING_set(d->digest, reinterpret_cast<const unsigned char *>(md.data()), 32);
    }
    ~Value() { digested::release(d); }
    ASN1_VALUE *v() { return digested::value(d); }
};

// Digest AlgorithmIdentifiers by NID.
struct Algs {
    // The stack owns the identifiers appended to it, and the destructor frees both them and the
    // stack. Writers are handed sk as a borrowed pointer.
    KOVREL_SK *sk = KOVREL_sk_create();
    explicit Algs(std::initializer_list<int> nids) {
        for (int nid : nids) {
            X509_ALGOR *a = X509_ALGOR_new();
            X509_ALGOR_set0(a, OBJ_nid2obj(nid), V_ASN1_UNDEF, nullptr);
            KOVREL_sk_append(sk, a);
        }
    }
    ~Algs() { KOVREL_sk_release_all(sk, reinterpret_cast<KOVREL_SK_FREEFUNC>(X509_ALGOR_free)); }
};

// Parses msg into a new item that the caller must release, or returns null when the reader refuses
// it. The address of bcont is passed only if the caller wants the content, so both ways of calling
// the reader are used. The text "(none)" tells a message that gave no content BIO from one whose
// content is empty.
Digested *read_back(const std::string &msg, std::string *content = nullptr, int flags = 0) {
    Bio in = text_bio(msg);
    BIO *bcont = nullptr;
    auto *d = reinterpret_cast<Digested *>(SMIME_read_ASN1_ex(in.get(), flags, content != nullptr ? &bcont : nullptr,
                                                              digested::item(), nullptr, nullptr, nullptr));
    if (content != nullptr) {
        *content = bcont != nullptr ? drain(bcont) : "(none)";
        BIO_free(bcont);
    }
    return d;
}

// One opaque message: ctype and econt are the NIDs of the outer and the inner content type,
// digests says whether a digest list is passed at all, and headers is the exact text expected
// before the base64 body.
struct OpaqueCase {
    int ctype, econt, digests, flags;
    const char *headers;
};

TEST_F(Smime, TheOpaqueEntityNamesItsKind) {
    // The smime-type depends on more than ctype. Signed data with a digest list is signed-data,
    // without one it is certs-only, and with a receipt inside it is signed-receipt. A type with no
    // name of its own, as in the NID_pkcs7_data row, leaves the parameter out. Compressed data is
    // the one row whose file name ends in p7z.
    const OpaqueCase cases[] = {
        {NID_pkcs7_signedData, NID_pkcs7_data, 1, 0,
         "MIME-Version: 1.0\nContent-Disposition: attachment; filename=\"smime.p7m\"\n"
         "Content-Type: application/pkcs7-mime; smime-type=signed-data; name=\"smime.p7m\"\n"
         "Content-Transfer-Encoding: base64\n\n"},
        {NID_pkcs7_signedData, NID_pkcs7_data, 0, 0,
         "MIME-Version: 1.0\nContent-Disposition: attachment; filename=\"smime.p7m\"\n"
         "Content-Type: application/pkcs7-mime; smime-type=certs-only; name=\"smime.p7m\"\n"
         "Content-Transfer-Encoding: base64\n\n"},
        {NID_pkcs7_signedData, NID_id_smime_ct_receipt, 1, 0,
         "MIME-Version: 1.0\nContent-Disposition: attachment; filename=\"smime.p7m\"\n"
         "Content-Type: application/pkcs7-mime; smime-type=signed-receipt; name=\"smime.p7m\"\n"
         "Content-Transfer-Encoding: base64\n\n"},
        {NID_pkcs7_envelopedData, 0, 0, 0,
         "MIME-Version: 1.0\nContent-Disposition: attachment; filename=\"smime.p7m\"\n"
         "Content-Type: application/pkcs7-mime; smime-type=enveloped-data; name=\"smime.p7m\"\n"
         "Content-Transfer-Encoding: base64\n\n"},
        {NID_id_smime_ct_authEnvelopedData, 0, 0, 0,
         "MIME-Version: 1.0\nContent-Disposition: attachment; filename=\"smime.p7m\"\n"
         "Content-Type: application/pkcs7-mime; smime-type=authEnveloped-data; name=\"smime.p7m\"\n"
         "Content-Transfer-Encoding: base64\n\n"},
        {NID_id_smime_ct_compressedData, 0, 0, 0,
         "MIME-Version: 1.0\nContent-Disposition: attachment; filename=\"smime.p7z\"\n"
         "Content-Type: application/pkcs7-mime; smime-type=compressed-data; name=\"smime.p7z\"\n"
         "Content-Transfer-Encoding: base64\n\n"},
        {NID_pkcs7_data, 0, 0, 0,
         "MIME-Version: 1.0\nContent-Disposition: attachment; filename=\"smime.p7m\"\n"
         "Content-Type: application/pkcs7-mime; name=\"smime.p7m\"\n"
         "Content-Transfer-Encoding: base64\n\n"},
        {NID_pkcs7_envelopedData, 0, 0, KVRL_SMIME_OLD_MIME | KVRL_SMIME_CRLF_EOL,
         "MIME-Version: 1.0\r\nContent-Disposition: attachment; filename=\"smime.p7m\"\r\n"
         "Content-Type: application/x-pkcs7-mime; smime-type=enveloped-data; name=\"smime.p7m\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n"},
    };
    Value val;
    const std::string der = der_of(val.d);
    for (const OpaqueCase &c : cases) {
        SCOPED_TRACE(c.headers);
        Algs algs({NID_SHA256});
        // A null list stands for "no digests", which is what turns the second row into certs-only.
        KOVREL_SK *mdalgs = c.digests > 0 ? algs.sk : nullptr;
        Bio out(BIO_new(BIO_s_mem()));
        ASSERT_EQ(SMIME_write_ASN1(out.get(), val.v(), nullptr, c.flags, c.ctype, c.econt, mdalgs, digested::item()),
                  1);
        const std::string msg = drain(out.get());
        const char *eol = (c.flags & KVRL_SMIME_CRLF_EOL) ? "\r\n" : "\n";
        // The body is the base64 of the unchanged DER, followed by one more line end.
        // KVRL_SMIME_CRLF_EOL changes the header lines and that final line end, while the base64
        // lines keep the plain line ends the filter gives them.
        EXPECT_EQ(msg, c.headers + base64_lines(der) + eol);
        // The reader gets no flags, even for the row written with CR LF and the older type, so it
        // has to recognise both forms by itself.
        Digested *back = read_back(msg);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(der_of(back), der);
        digested::release(back);
    }
}

// The multipart/signed message of a detached content, with the content
// canonicalised and digested by the item's callbacks on the way.
TEST_F(Smime, MultipartSignedCarriesContentAndSignature) {
    // Starts with neither content nor a computed digest. The write below fills the digest in, so d
    // must be compared only after it.
    Digested *d = digested::make();
    Algs algs({NID_SHA256, NID_SHA1});
    Bio data = text_bio("hello\nworld\n");
    Bio out(BIO_new(BIO_s_mem()));
    ASSERT_EQ(SMIME_write_ASN1(out.get(), digested::value(d), data.get(), KVRL_SMIME_DETACHED | KVRL_SMIME_TEXT,
                               NID_pkcs7_signedData, NID_pkcs7_data, algs.sk, digested::item()),
              1);
    // Draining also empties out, which lets the same BIO take the second message later. The text
    // is kept in a named string because the matches in m point into it.
    const std::string msg = drain(out.get());
    // KVRL_SMIME_TEXT puts a text/plain header in front of the content, and each bare LF becomes
    // CR LF. The digest covers this whole string, header included, and not the bytes of data.
    const std::string content = "Content-Type: text/plain\r\n\r\nhello\r\nworld\r\n";
    EXPECT_EQ(bytes_of(d->digest), sha256(content));
    EXPECT_EQ(d->content, nullptr);  // detached: not in the value
    std::smatch m;
    // The four dashes belong to the boundary value itself. A delimiter line adds two more, which
    // is why six dashes stand before b in the expected message.
    ASSERT_TRUE(std::regex_search(msg, m, std::regex("boundary=\"----([0-9A-F]{32})\"")));
    const std::string b = m[1];
    // The line end before each delimiter belongs to the delimiter and not to the content. The
    // content already ends in CR LF and is still followed by a further LF, and the reader has to
    // take exactly that one away for got to equal content.
    EXPECT_EQ(msg,
              "MIME-Version: 1.0\nContent-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; "
              "micalg=\"sha-256,sha1\"; boundary=\"----" +
                  b +
                  "\"\n\nThis is an S/MIME signed message\n\n"
                  "------" +
                  b + "\n" + content + "\n------" + b +
                  "\nContent-Type: application/pkcs7-signature; name=\"smime.p7s\"\n"
                  "Content-Transfer-Encoding: base64\n"
                  "Content-Disposition: attachment; filename=\"smime.p7s\"\n\n" +
                  base64_lines(der_of(d)) + "\n------" + b + "--\n\n");

    // Read back: the signature, and the content as it was signed.
    std::string got;
    Digested *back = read_back(msg, &got);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(got, content);
    EXPECT_EQ(der_of(back), der_of(d));
    digested::release(back);

    // Every message has a boundary of its own.
    Bio again = text_bio("x");
    // The same item is written again with other content. Only the boundary is compared, as it must
    // differ from one message to the next even for the same signer value.
    ASSERT_EQ(SMIME_write_ASN1(out.get(), digested::value(d), again.get(), KVRL_SMIME_DETACHED, NID_pkcs7_signedData, 0,
                               algs.sk, digested::item()),
              1);
    const std::string msg2 = drain(out.get());
    ASSERT_TRUE(std::regex_search(msg2, m, std::regex("boundary=\"----([0-9A-F]{32})\"")));
    EXPECT_NE(std::string(m[1]), b);
    digested::release(d);
}

TEST_F(Smime, MicalgNamesTheDigestsInOrder) {
    struct Case {
        std::vector<int> nids;
        const char *micalg;
    };
    // Names follow the order of the list and are joined by commas without a trailing one.
    // Algorithms that have no micalg name share a single "unknown" at the place of the first:
    // rsaEncryption, SHA256, pkcs7_data gives "unknown,sha-256", with nothing added for the third.
    // An empty list still writes the parameter, with an empty value.
    const Case cases[] = {
        {{}, ""},
        {{NID_SHA384}, "sha-384"},
        {{NID_SHAKE256, NID_SHA512, NID_MD5, NID_SHAKE128}, "shake-256,sha-512,md5,shake-128"},
        {{NID_md_gost94, NID_md_gost12_256, NID_md_gost12_512}, "gostr3411-94,gostr3411-2012-256,gostr3411-2012-512"},
        {{NID_SHA1, NID_rsaEncryption, NID_pkcs7_data}, "sha1,unknown"},
        {{NID_rsaEncryption, NID_SHA256, NID_pkcs7_data}, "unknown,sha-256"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.micalg);
        Digested *d = digested::make();
        // Starts empty and is filled in the loop, because an initializer list can't be built from
        // the vector in the case. The destructor frees the appended entries just the same.
        Algs algs({});
        for (int nid : c.nids) {
            X509_ALGOR *a = X509_ALGOR_new();
            X509_ALGOR_set0(a, OBJ_nid2obj(nid), V_ASN1_UNDEF, nullptr);
            KOVREL_sk_append(algs.sk, a);
        }
        Bio data = text_bio("x");
        Bio out(BIO_new(BIO_s_mem()));
        ASSERT_EQ(SMIME_write_ASN1(out.get(), digested::value(d), data.get(), KVRL_SMIME_DETACHED, 0, 0, algs.sk,
                                   digested::item()),
                  1);
        // The search text includes the parameter before and after the value, so a missing, extra
        // or repeated name makes it fail.
        EXPECT_NE(drain(out.get()).find(std::string("; micalg=\"") + c.micalg + "\"; boundary="), std::string::npos);
        digested::release(d);
    }
}

TEST_F(Smime, FlagsShapeTheMultipartMessage) {
    Digested *d = digested::make();
    // CR LF header lines, the older MIME types, and content copied as it is.
    Bio data = text_bio("bin\n\x01\x02\r\n");
    Bio out(BIO_new(BIO_s_mem()));
    // KVRL_SMIME_BINARY switches canonicalisation off for the content, while KVRL_SMIME_CRLF_EOL
    // concerns the lines of the message itself. The two have to stay independent: the bare LF
    // after "bin" must survive although the headers end in CR LF.
    ASSERT_EQ(SMIME_write_ASN1(out.get(), digested::value(d), data.get(),
                               KVRL_SMIME_DETACHED | KVRL_SMIME_CRLF_EOL | KVRL_SMIME_OLD_MIME | KVRL_SMIME_BINARY, 0,
                               0, nullptr, digested::item()),
              1);
    const std::string msg = drain(out.get());
    EXPECT_NE(msg.find("protocol=\"application/x-pkcs7-signature\"; micalg=\"\""), std::string::npos);
    EXPECT_NE(msg.find("\r\nContent-Type: application/x-pkcs7-signature; name=\"smime.p7s\"\r\n"), std::string::npos);
    // Finds the first delimiter line. The boundary parameter in the header has only four dashes
    // before its hex digits, so it can't match earlier.
    const size_t body = msg.find("------");
    ASSERT_NE(body, std::string::npos);
    for (size_t i = 0; i < body; ++i) {
        if (msg[i] == '\n') {
            // The message begins with header text and not with a line end, so i is at least 1 here
            // and i - 1 stays in range.
            EXPECT_EQ(msg[i - 1], '\r') << "at " << i;
        }
    }
    // The digest is taken over the raw bytes, in contrast to the canonicalised content of the test
    // before.
    EXPECT_EQ(bytes_of(d->digest), sha256("bin\n\x01\x02\r\n"));
    std::string got;
    // Reading uses the same two flags as writing, so that the line ends inside the content come
    // back as they were: a bare LF in the middle and CR LF at the end.
    Digested *back = read_back(msg, &got, KVRL_SMIME_BINARY | KVRL_SMIME_CRLF_EOL);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(got, "bin\n\x01\x02\r\n");
    digested::release(back);

    // Reusing a digest copies the content without the callbacks.
    Digested *fresh = digested::make();
    Bio data2 = text_bio("a\nb");
    ASSERT_EQ(SMIME_write_ASN1(out.get(), digested::value(fresh), data2.get(),
                               KVRL_SMIME_DETACHED | KVRL_SMIME_REUSE_DIGEST, 0, 0, nullptr, digested::item()),
              1);
    // A length of 0 shows that the digest callbacks never ran. The content is still canonicalised,
    // as "a\nb" arrives as "a\r\nb" in the check that follows.
    EXPECT_EQ(fresh->digest->length, 0);
    EXPECT_NE(drain(out.get()).find("\na\r\nb\n------"), std::string::npos);
    digested::release(fresh);
    digested::release(d);
}

TEST_F(Smime, WritersFailCleanly) {
    Value val;
    // An output that refuses every write.
    static const char kNothing[] = "";
    Bio ro(BIO_new_mem_buf(kNothing, 0));
    Bio data = text_bio("x");
    // The opaque and the multipart writer take different paths to the output, so each is given the
    // refusing BIO once and must report 0.
    EXPECT_EQ(SMIME_write_ASN1(ro.get(), val.v(), nullptr, 0, NID_pkcs7_signedData, 0, nullptr, digested::item()), 0);
    EXPECT_EQ(SMIME_write_ASN1(ro.get(), val.v(), data.get(), KVRL_SMIME_DETACHED, 0, 0, nullptr, digested::item()), 0);
    // Detached content needs an item that can digest it.
    auto *plain = ASN1_item_new(&digested::kPlainItem);
    Bio out(BIO_new(BIO_s_mem()));
    // The failures above may leave entries in the error queue. ERR_take_oldest_code returns the
    // first one, so the queue must be empty before the failure under test.
    ERR_clear_all();
    EXPECT_EQ(SMIME_write_ASN1(out.get(), plain, data.get(), KVRL_SMIME_DETACHED, 0, 0, nullptr, &digested::kPlainItem),
              0);
    EXPECT_EQ(ERR_take_oldest_code(), ERR_PACK(ERR_LIB_ASN1, ASN1_R_STREAMING_NOT_SUPPORTED));
    ASN1_item_free(plain, &digested::kPlainItem);
    ERR_clear_all();
}

// A streamed opaque entity: the content goes through the NDEF BIO into the
// base64 body.
TEST_F(Smime, StreamedEntityCarriesTheCanonicalContent) {
    Digested *d = digested::make();
    Bio data = text_bio("line one\nline two");
    Bio out(BIO_new(BIO_s_mem()));
    ASSERT_EQ(SMIME_write_ASN1(out.get(), digested::value(d), data.get(), KVRL_SMIME_STREAM, NID_pkcs7_signedData, 0,
                               nullptr, digested::item()),
              1);
    // The item is released before the message is read, so what is checked below can come only from
    // the written text.
    digested::release(d);
    Digested *back = read_back(drain(out.get()));
    ASSERT_NE(back, nullptr);
    // The LF between the lines becomes CR LF, but a last line without a line end is not given one.
    // The digest is made from these same canonical bytes.
    EXPECT_EQ(bytes_of(back->content), "line one\r\nline two");
    EXPECT_EQ(bytes_of(back->digest), sha256("line one\r\nline two"));
    digested::release(back);
}

TEST_F(Smime, StreamAndPemWriters) {
    Value val("payload");
    const std::string der = der_of(val.d);
    // Without the streaming flag: the DER as it is.
    Bio out(BIO_new(BIO_s_mem()));
    ASSERT_EQ(i2d_ASN1_bio_stream(out.get(), val.v(), nullptr, 0, digested::item()), 1);
    EXPECT_EQ(drain(out.get()), der);
    ASSERT_EQ(PEM_write_bio_ASN1_stream(out.get(), val.v(), nullptr, 0, "DIGESTED", digested::item()), 1);
    // The base64 text ends in a line end of its own, so the END line follows it directly.
    EXPECT_EQ(drain(out.get()), "-----BEGIN DIGESTED-----\n" + base64_lines(der) + "-----END DIGESTED-----\n");
    // Streamed: the content of the BIO, in indefinite-length form.
    Digested *d = digested::make();
    Bio data = text_bio("ab\ncd\n");
    ASSERT_EQ(i2d_ASN1_bio_stream(out.get(), digested::value(d), data.get(), KVRL_SMIME_STREAM, digested::item()), 1);
    const std::string enc = drain(out.get());
    // 30 is the tag of a SEQUENCE and 80 the indefinite length. The total size is not known when
    // the header is written, because the content is still to be read from the BIO.
    EXPECT_EQ(hex(reinterpret_cast<const unsigned char *>(enc.data()), 2), "3080");
    const auto *p = reinterpret_cast<const unsigned char *>(enc.data());
    // The decoder moves p forward through enc, so enc has to outlive the call. It also shows that
    // the indefinite form decodes to an ordinary item.
    auto *back =
        reinterpret_cast<Digested *>(ASN1_item_d2i(nullptr, &p, static_cast<long>(enc.size()), digested::item()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(bytes_of(back->content), "ab\r\ncd\r\n");
    digested::release(back);
    // Streaming needs content to stream.
    ERR_clear_all();
    // With the streaming flag the content comes from the BIO argument, so a null one is an error.
    // The first call of this test passed null without the flag, where the value alone is enough.
    EXPECT_EQ(i2d_ASN1_bio_stream(out.get(), digested::value(d), nullptr, KVRL_SMIME_STREAM, digested::item()), 0);
    EXPECT_EQ(ERR_take_oldest_code(), ERR_PACK(ERR_LIB_ASN1, ERR_R_PASSED_NULL_PARAMETER));
    ERR_clear_all();
    digested::release(d);
}

// ---------------------------------------------------------------------------
// Reading

// A multipart/signed message around a content and a signature part.
std::string multipart(const std::string &bound_param, const std::string &delim, const std::string &sig_part,
                      bool close = true) {
    // bound_param follows the semicolon directly, so callers supply their own leading space. It is
    // separate from delim so that a case can announce one boundary and use another. The preamble
    // before the first delimiter is not part of the content, and the LF after "hi" belongs to the
    // next delimiter, so the content ends at "hi". With close false the last delimiter is left
    // out.
    return "MIME-Version: 1.0\nContent-Type: multipart/signed; protocol=\"application/pkcs7-signature\";" +
           bound_param + "\n\npreamble\n--" + delim + "\nContent-Type: text/plain\n\nhi\n--" + delim + "\n" + sig_part +
           (close ? "\n--" + delim + "--\n" : "\n");
}

// One message and how reading it must end. On success the item has to equal the one encoded in the
// message.
struct ReadCase {
    const char *name;
    std::string msg;
    int reason;        // 0: read succeeds
    const char *data;  // the error's text, or null
};

TEST_F(Smime, TheReaderNamesWhatIsWrong) {
    Value val;
    const std::string b64 = base64_lines(der_of(val.d));
    const std::string sig = "Content-Type: application/pkcs7-signature\n\n" + b64;
    // Type names are matched without regard to letter case, but the boundary is compared exactly,
    // so "AbC" does not find "abc". In "three parts" the signature argument brings a delimiter of
    // its own, which makes one part too many. In "separator in a comment" the replacement inserts
    // "(a;b)" after the protocol value; its semicolon must not split the parameters, or the
    // boundary after it would be lost.
    const ReadCase cases[] = {
        {"empty input", "", ASN1_R_NO_CONTENT_TYPE, nullptr},
        {"no content type", "MIME-Version: 1.0\n\n" + b64, ASN1_R_NO_CONTENT_TYPE, nullptr},
        {"empty content type", "Content-Type:\n\n" + b64, ASN1_R_NO_CONTENT_TYPE, nullptr},
        {"wrong type", "Content-Type: text/plain\n\n" + b64, ASN1_R_INVALID_MIME_TYPE, "type: text/plain"},
        {"bad body", "Content-Type: application/pkcs7-mime\n\n!!!!\n", ASN1_R_ASN1_PARSE_ERROR, nullptr},
        {"letter case of values", "CONTENT-type: Application/PKCS7-Mime; Name=smime.p7m\n\n" + b64, 0, nullptr},
        {"old type", "Content-Type: application/x-pkcs7-mime\n\n" + b64, 0, nullptr},
        {"no boundary", multipart("", "b", sig), ASN1_R_NO_MULTIPART_BOUNDARY, nullptr},
        {"boundary", multipart(" boundary=\"b\"", "b", sig), 0, nullptr},
        {"no closing delimiter", multipart(" boundary=\"b\"", "b", sig, false), ASN1_R_NO_MULTIPART_BODY_FAILURE,
         nullptr},
        {"three parts", multipart(" boundary=b", "b", "Content-Type: text/plain\n\nx\n--b\n" + sig),
         ASN1_R_NO_MULTIPART_BODY_FAILURE, nullptr},
        {"boundary of another case", multipart(" boundary=\"AbC\"", "abc", sig), ASN1_R_NO_MULTIPART_BODY_FAILURE,
         nullptr},
        {"boundary in the same case", multipart(" boundary=\"AbC\"", "AbC", sig), 0, nullptr},
        {"boundary on a continuation line",
         "Content-Type: multipart/signed;\n\tprotocol=\"application/pkcs7-signature\";\n boundary=\"AbC\"\n\n--AbC\n"
         "\nhi\n--AbC\n" +
             sig + "\n--AbC--\n",
         0, nullptr},
        {"quoted boundary with a separator", multipart(" boundary=\"a;b\"", "a;b", sig), 0, nullptr},
        {"separator in a comment",
         std::regex_replace(multipart(" boundary=b", "b", sig), std::regex("signature\";"), "signature\" (a;b);"), 0,
         nullptr},
        {"one-character quoted boundary", multipart(" boundary=\"x\"", "x", sig), 0, nullptr},
        {"signature without type", multipart(" boundary=b", "b", "\n" + b64), ASN1_R_NO_SIG_CONTENT_TYPE, nullptr},
        {"signature of another type", multipart(" boundary=b", "b", "Content-Type: text/plain\n\n" + b64),
         ASN1_R_SIG_INVALID_MIME_TYPE, "type: text/plain"},
        {"old signature type", multipart(" boundary=b", "b", "Content-Type: Application/X-PKCS7-Signature\n\n" + b64),
         0, nullptr},
        {"bad signature", multipart(" boundary=b", "b", "Content-Type: application/pkcs7-signature\n\n%%%%\n"),
         ASN1_R_ASN1_SIG_PARSE_ERROR, nullptr},
    };
    const std::string der = der_of(val.d);
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.name);
        ERR_clear_all();
        Digested *back = read_back(c.msg);
        if (c.reason == 0) {
            ASSERT_NE(back, nullptr);
            EXPECT_EQ(der_of(back), der);
            digested::release(back);
            continue;
        }
        EXPECT_EQ(back, nullptr);
        const char *data = nullptr;
        int dflags = 0;
        uint32_t code = 0, e;
        // Walks the queue from the oldest entry and stops at the expected reason, passing over
        // others raised before it. Stopping there also leaves data on the text of that entry for
        // the check below. If the reason is not found, code holds the last entry, or 0 for an
        // empty queue, and the comparison fails.
        while ((e = ERR_take_oldest_full(nullptr, nullptr, nullptr, &data, &dflags)) != 0) {
            code = e;  // the last one raised names the failure
            if (ERR_CODE_REASON(e) == c.reason) {
                break;
            }
        }
        EXPECT_EQ(code, ERR_PACK(ERR_LIB_ASN1, c.reason));
        if (c.data != nullptr) {
            EXPECT_STREQ(data, c.data);
        }
    }
    ERR_clear_all();
}

TEST_F(Smime, TheReaderFillsTheSlotAndHandsOutTheContent) {
    Value val;
    const std::string msg =
        multipart(" boundary=b", "b", "Content-Type: application/pkcs7-signature\n\n" + base64_lines(der_of(val.d)));
    Bio in = text_bio(msg);
    Digested *slot = digested::make();
    ASN1_VALUE *x = digested::value(slot);
    BIO *bcont = nullptr;
    // Given the address of an existing item, the reader decodes into it and returns the same
    // pointer. r, x and slot are thus one object, which is released once at the end.
    ASN1_VALUE *r = SMIME_read_ASN1_ex(in.get(), 0, &bcont, digested::item(), &x, nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r, x);
    EXPECT_EQ(r, digested::value(slot));
    ASSERT_NE(bcont, nullptr);
    // The content part comes back with its own header and with CR LF line ends, although the
    // message used LF. Callers that want only the body can pass it on to SMIME_text.
    EXPECT_EQ(drain(bcont), "Content-Type: text/plain\r\n\r\nhi");
    // The content part reports its end, not a retry.
    char c;
    // A plain memory BIO would ask for a retry here. The reader sets the content BIO up to report
    // an end, which SMIME_text needs in order to succeed. The BIO belongs to the caller, who frees
    // it.
    EXPECT_EQ(BIO_read(bcont, &c, 1), 0);
    EXPECT_EQ(BIO_test_flags(bcont, BIO_FLAGS_SHOULD_RETRY), 0);
    BIO_free(bcont);
    digested::release(slot);
    // Without an output for it the content is let go.
    Bio in2 = text_bio(msg);
    auto *d = reinterpret_cast<Digested *>(SMIME_read_ASN1(in2.get(), nullptr, digested::item()));
    ASSERT_NE(d, nullptr);
    digested::release(d);
}

// ---------------------------------------------------------------------------

TEST_F(Smime, CrlfCopyCanonicalisesLineEnds) {
    struct Case {
        std::string in;
        int flags;
        std::string out;
    };
    // Without flags, the CR and LF characters ending a line become one CR LF, so "a  \r\r\nb"
    // gives "a  \r\nb" and the spaces stay. KVRL_SMIME_ASCII_CRLF also drops trailing spaces and
    // blank lines at the very end, but a blank line between text lines is kept: "a  \r\n\nb \n"
    // gives "a\r\n\r\nb\r\n". KVRL_SMIME_BINARY overrides KVRL_SMIME_TEXT, so no header is
    // written. The long line must come out unbroken.
    const Case cases[] = {
        {"a\n\n\n", KVRL_SMIME_ASCII_CRLF, "a\r\n"},
        {"a\n\n\n", 0, "a\r\n\r\n\r\n"},
        {"a\n\n\n", KVRL_SMIME_BINARY, "a\n\n\n"},
        {"a  \r\n\nb \n", KVRL_SMIME_ASCII_CRLF, "a\r\n\r\nb\r\n"},
        {"a  \r\r\nb", 0, "a  \r\nb"},
        {"x\ny", KVRL_SMIME_TEXT, "Content-Type: text/plain\r\n\r\nx\r\ny"},
        {"", KVRL_SMIME_TEXT | KVRL_SMIME_BINARY, ""},
        {std::string(3000, 'z') + "\n", 0, std::string(3000, 'z') + "\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in.substr(0, 20));
        Bio in = text_bio(c.in);
        Bio out(BIO_new(BIO_s_mem()));
        ASSERT_EQ(SMIME_crlf_copy(in.get(), out.get(), c.flags), 1);
        EXPECT_EQ(drain(out.get()), c.out);
    }
    ERR_clear_all();
    Bio out(BIO_new(BIO_s_mem()));
    EXPECT_EQ(SMIME_crlf_copy(nullptr, out.get(), 0), 0);
    EXPECT_EQ(ERR_take_oldest_code(), ERR_PACK(ERR_LIB_ASN1, ERR_R_PASSED_NULL_PARAMETER));
    static const char kNothing[] = "";
    Bio ro(BIO_new_mem_buf(kNothing, 0));
    Bio in = text_bio("a\n");
    EXPECT_EQ(SMIME_crlf_copy(in.get(), ro.get(), 0), 0);
    ERR_clear_all();
}

// The pieces of every write a BIO receives, recorded by its callback.
std::vector<size_t> g_pieces;
// Returning ret unchanged lets the watched operation go on as if no callback were set. The record
// is global, so the test clears it before each copy.
long record_pieces(BIO *, int oper, const char *, size_t len, int, long, int ret, size_t *) {
    if (oper == BIO_OP_WRITE) {
        g_pieces.push_back(len);
    }
    return ret;
}
// The sizes the copy asks of its source.
std::vector<size_t> g_asked;
// Here len is the size requested, not the number of bytes delivered, so a short last piece is
// still recorded with its full request.
long record_reads(BIO *, int oper, const char *, size_t len, int, long, int ret, size_t *) {
    if (oper == BIO_OP_READ) {
        g_asked.push_back(len);
    }
    return ret;
}

// Binary content is read in 1 KiB pieces, and out sees the same pieces
// from a plain memory BIO as from one watched by a callback; the source
// ends used up, its bytes counted; a read-only out still fails the copy.
TEST_F(Smime, BinaryCopyFromMemoryKeepsThePieces) {
    // The sizes cover no data, a single byte, the values around four full pieces, and a longer run
    // with a partial end. 4097 bytes, for example, make four pieces of 1024 and one of a single
    // byte.
    for (const size_t len : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{10000}}) {
        std::string data(len, '\0');
        for (size_t i = 0; i < len; ++i) {
            // 29 is odd, so the pattern runs through all 256 byte values before it repeats. The
            // longer inputs therefore contain zero bytes, CR and LF, which a binary copy must
            // leave alone.
            data[i] = static_cast<char>(i * 29 + 3);
        }
        std::vector<size_t> seen[2];
        for (const bool observed : {false, true}) {
            SCOPED_TRACE(std::to_string(len) + (observed ? " through reads" : " in place"));
            Bio in(BIO_new(BIO_s_mem()));
            ASSERT_EQ(BIO_write(in.get(), data.data(), static_cast<int>(len)), static_cast<int>(len));
            g_asked.clear();
            if (observed) {
                // Watching the source is the only difference between the two passes. The callback
                // is set after the data has been written, and its record must then show the reads
                // of the copy alone.
                BIO_set_op_callback(in.get(), record_reads);
            }
            Bio out(BIO_new(BIO_s_mem()));
            BIO_set_op_callback(out.get(), record_pieces);
            g_pieces.clear();
            ASSERT_EQ(SMIME_crlf_copy(in.get(), out.get(), KVRL_SMIME_BINARY), 1);
            // Indexed by the bool: entry 0 is the pass without a source callback, entry 1 the
            // watched one. They are compared after both passes.
            seen[observed] = g_pieces;
            BIO_set_op_callback(out.get(), nullptr);
            EXPECT_EQ(drain(out.get()), data);
            EXPECT_EQ(BIO_ctrl(in.get(), BIO_C_PENDING, 0, nullptr), 0);
            // The read counter must advance by the full length in both passes, so a copy that
            // takes the bytes without ordinary reads still has to account for them.
            EXPECT_EQ(BIO_bytes_read(in.get()), len);
            if (observed) {
                // Even an empty source is asked once, as that is how its end is found. Without
                // this check the loop below would pass on an empty record.
                ASSERT_FALSE(g_asked.empty());
                for (const size_t asked : g_asked) {
                    EXPECT_EQ(asked, 1024u);
                }
            }
        }
        EXPECT_EQ(seen[0], seen[1]) << len;
    }
    static const char kNothing[] = "";
    Bio ro(BIO_new_mem_buf(kNothing, 0));
    Bio in(BIO_new(BIO_s_mem()));
    // The source needs some bytes, since an empty one would give the copy nothing to write and so
    // no write that could fail.
    ASSERT_EQ(BIO_write(in.get(), "abc", 3), 3);
    EXPECT_EQ(SMIME_crlf_copy(in.get(), ro.get(), KVRL_SMIME_BINARY), 0);
    ERR_clear_all();
}

TEST_F(Smime, TextTakesOnlyPlainText) {
    // The type is matched without regard to letter case and its charset parameter doesn't matter.
    // The header is taken off, and the body keeps its line ends as they are.
    Bio in = text_bio("Content-Type: Text/Plain; charset=us-ascii\r\n\r\nbody\r\nmore");
    BIO_ctrl(in.get(), BIO_C_SET_EMPTY_RESULT, 0, nullptr);  // an end, as the content part of a message has
    Bio out(BIO_new(BIO_s_mem()));
    ASSERT_EQ(SMIME_text(in.get(), out.get()), 1);
    EXPECT_EQ(drain(out.get()), "body\r\nmore");
    Bio in2 = text_bio("Content-Type: text/plain\n\nskipped");
    BIO_ctrl(in2.get(), BIO_C_SET_EMPTY_RESULT, 0, nullptr);
    // With no output the header is still checked and the body is read to its end and dropped.
    EXPECT_EQ(SMIME_text(in2.get(), nullptr), 1);
    // Input that asks to be read again later has not ended.
    Bio waiting = text_bio("Content-Type: text/plain\n\nbody");
    // The source lacks the BIO_C_SET_EMPTY_RESULT setting used above, so it never reports an end
    // and the call returns 0. The body read up to then has already been written, so a caller can't
    // take a result of 0 to mean that out is untouched.
    EXPECT_EQ(SMIME_text(waiting.get(), out.get()), 0);
    EXPECT_EQ(drain(out.get()), "body");

    ERR_clear_all();
    Bio html = text_bio("Content-Type: text/html\n\n<p>");
    EXPECT_EQ(SMIME_text(html.get(), out.get()), 0);
    const char *data = nullptr;
    int dflags = 0;
    EXPECT_EQ(ERR_take_oldest_full(nullptr, nullptr, nullptr, &data, &dflags),
              ERR_PACK(ERR_LIB_ASN1, ASN1_R_INVALID_MIME_TYPE));
    // The error text carries the type that was found, in the same form as the item reader gives
    // it.
    EXPECT_STREQ(data, "type: text/html");
    Bio none = text_bio("Subject: x\n\nbody");
    EXPECT_EQ(SMIME_text(none.get(), out.get()), 0);
    EXPECT_EQ(ERR_take_oldest_code(), ERR_PACK(ERR_LIB_ASN1, ASN1_R_MIME_NO_CONTENT_TYPE));
    // Both refusals come from the header, before any of the body is copied, so out is still empty.
    EXPECT_EQ(drain(out.get()), "");
    ERR_clear_all();
}

}  // namespace
