// Time stamping: the records against DER written by hand from the ASN.1
// of RFC 3161 and by a plain-Python DER writer, response creation with
// every rejection, genTime and the ESS attributes, verification with each
// check refused for its own reason, the printers against golden texts, and
// a responder configured from a "tsa" section.  The fixtures are
// certtool's (test/vectors/ts).
#include <gtest/gtest.h>

#include <kovrel/asn1.h>
#include <kovrel/bn.h>
#include <kovrel/bio.h>
#include <kovrel/conf.h>
#include <kovrel/err.h>
#include <kovrel/ess.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pem.h>
#include <kovrel/pkcs7.h>
#include <kovrel/pkey.h>
#include <kovrel/stack.h>
#include <kovrel/ts.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>
#include <kovrel/x509v3.h>

#include "platform/host/emul68k.h"
#include "internal/pkcs7.h"
#include "internal/ts.h"

#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/raised.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A stateless deleter whose release function is a template argument, so each smart pointer below
// names its own free function in its type and stores no function pointer. unique_ptr does not call
// its deleter on null, so the result of a constructor or decoder that failed can be wrapped first
// and tested afterwards.
template <class T, void (*F)(T *)>
struct Free {
    void operator()(T *p) const { F(p); }
};
// Free needs a function of exactly this shape, taking one BIO and returning nothing. Releasing the
// whole chain means a Bio may own more than a single BIO.
void bio_free(BIO *b) { BIO_free_all(b); }
using Bio = std::unique_ptr<BIO, Free<BIO, bio_free>>;
using Req = std::unique_ptr<TS_REQ, Free<TS_REQ, TS_REQ_free>>;
using Resp = std::unique_ptr<TS_RESP, Free<TS_RESP, TS_RESP_free>>;
using Tst = std::unique_ptr<TS_TST_INFO, Free<TS_TST_INFO, TS_TST_INFO_free>>;
using RespCtx = std::unique_ptr<TS_RESP_CTX, Free<TS_RESP_CTX, TS_RESP_CTX_free>>;
using VerifyCtx = std::unique_ptr<TS_VERIFY_CTX, Free<TS_VERIFY_CTX, TS_VERIFY_CTX_free>>;
using Cert = std::unique_ptr<X509, Free<X509, X509_free>>;
using Key = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_release>>;
using Obj = std::unique_ptr<ASN1_OBJECT, Free<ASN1_OBJECT, ASN1_OBJECT_free>>;
using Integer = std::unique_ptr<ASN1_INTEGER, Free<ASN1_INTEGER, ASN1_INTEGER_free>>;
using P7 = std::unique_ptr<PKCS7, Free<PKCS7, PKCS7_free>>;

std::string path_of(const std::string &name) { return kvrl_test::vector_path("ts/" + name); }

// A file that cannot be opened is not reported here: the stream yields nothing and the text is
// empty. cert and key then hand an empty buffer to the PEM reader, so a missing fixture shows up
// as a null certificate or key in the test that uses it.
std::string file_text(const std::string &name) {
    std::ifstream in(path_of(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Keep the vector alive for as long as the Bio is read, as respond does by declaring its bytes
// before the Bio made from them.
Bio mem_of(const Bytes &b) { return Bio(BIO_new_mem_buf(b.data(), static_cast<int>(b.size()))); }

// Looks at the memory BIO's buffer through its control call instead of reading it, so the content
// is not consumed by the look. The bytes are copied into the string, which therefore stays valid
// after the BIO is freed. No content gives an empty string.
std::string mem_text(BIO *b) {
    char *p = nullptr;
    const long n = BIO_ctrl(b, BIO_C_INFO, 0, &p);
    return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

// Returns null when the file is missing or holds no certificate. The caller owns the result;
// functions that keep the certificate are handed the raw pointer while this wrapper still frees
// its own reference at the end of the scope.
Cert cert(const std::string &name) {
    const std::string pem = file_text(name + ".pem");
    Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return Cert(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
}

Key key(const std::string &name) {
    const std::string pem = file_text(name + ".key");
    Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return Key(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
}

// Returns a plain pointer because ownership differs by caller: TS_VERIFY_CTX_set0_store takes the
// store over, while tests that hand it to TS_RESP_verify_signature free it themselves. The
// certificate read here is released on return, and the store goes on with its own reference.
X509_STORE *store_of(const std::string &ca) {
    X509_STORE *s = X509_STORE_new();
    Cert c = cert(ca);
    EXPECT_TRUE(s != nullptr && c != nullptr && X509_STORE_add_cert(s, c.get()));
    return s;
}

// Encodes any record whose encoder has the usual i2d shape. A null output pointer makes the
// encoder allocate the buffer, which is copied and freed here. An encoder that fails gives empty
// bytes, so a test that needs the encoding to exist has to compare it with known bytes or check
// its size.
template <class T>
Bytes der(const T *v, int (*i2d)(const T *, unsigned char **)) {
    unsigned char *out = nullptr;
    const int n = i2d(v, &out);
    Bytes b;
    if (n > 0) {
        b.assign(out, out + n);
        KOVREL_free(out);
    }
    return b;
}

// Takes two digits at a time, so "3048" gives the bytes 0x30 and 0x48. The loop looks at both
// characters of a pair before using them, hence a single digit left at the end is dropped and
// never read past the terminator. Characters that are not hex digits are not reported: strtoul
// turns them into 0.
Bytes hex(const char *h) {
    Bytes b;
    for (size_t i = 0; h[i] != '\0' && h[i + 1] != '\0'; i += 2) {
        b.push_back(static_cast<uint8_t>(std::strtoul(std::string(h + i, 2).c_str(), nullptr, 16)));
    }
    return b;
}

// The oldest error's library and reason, and the queue cleared.
kvrl_test::Raised take_oldest() {
    // The error is copied out before the clear. Errors raised after the oldest one are lost by
    // this call, so a test that expects a later error uses queue_has instead.
    kvrl_test::Raised r = kvrl_test::oldest_error();
    ERR_clear_all();
    return r;
}

// Whether the queue holds the reason of the time-stamp library; cleared.
bool queue_has(int lib, int reason) {
    // The loop goes on after a match so that the queue is empty on return and the next check
    // starts clean. The mask keeps the low twelve bits of the reason, the part compared with the
    // reason constants. The library is the caller's choice: SignatureChecks also asks for an ESS
    // error this way.
    bool found = false;
    for (uint32_t e; (e = ERR_take_oldest_code()) != 0;) {
        found = found || (ERR_CODE_LIB(e) == lib && (ERR_CODE_REASON(e) & 0xFFF) == reason);
    }
    return found;
}

// What a test request should hold. The defaults describe one that responder() grants: version 1,
// the SHA-256 imprint of "data", certificates wanted, no policy, no nonce and no extension. Tests
// change one or two fields, so that a refusal can be put down to the field they changed.
struct RequestSpec {
    const EVP_MD *md = EVP_sha256();
    int imprint_len = -1;  // -1: the digest's size
    long version = 1;
    const char *policy = nullptr;
    // Zero is taken to mean that the field is absent, so a request with a nonce of value zero
    // cannot be described here.
    long nonce = 0;  // 0: none
    bool cert_req = true;
    // False leaves the algorithm's parameters out of the encoding altogether, while true writes an
    // explicit NULL (05 00). The byte-exact comparisons with hand-written requests rely on the
    // explicit form.
    bool null_param = true;
    bool extension = false;
};

// Builds the request through the public setters. The imprint, algorithm, policy, nonce and
// extension made along the way are all freed before the request is returned, so the request must
// hold its own copies of them. The imprint is a digest of the four bytes "data" whatever the
// digest chosen, which lets any test recompute it.
Req make_request(const RequestSpec &s) {
    Req req(TS_REQ_new());
    EXPECT_TRUE(TS_REQ_set_version(req.get(), s.version));
    std::unique_ptr<TS_MSG_IMPRINT, Free<TS_MSG_IMPRINT, TS_MSG_IMPRINT_free>> imp(TS_MSG_IMPRINT_new());
    X509_ALGOR *alg = X509_ALGOR_new();
    // With V_ASN1_UNDEF as the type, X509_ALGOR_set0 leaves the parameters absent; with
    // V_ASN1_NULL it stores a NULL. The object comes from the built-in table through OBJ_nid2obj,
    // so nothing has to be freed for it.
    EXPECT_TRUE(
        X509_ALGOR_set0(alg, OBJ_nid2obj(EVP_MD_get_type(s.md)), s.null_param ? V_ASN1_NULL : V_ASN1_UNDEF, nullptr));
    EXPECT_TRUE(TS_MSG_IMPRINT_set_algo(imp.get(), alg));
    X509_ALGOR_free(alg);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned dlen = 0;
    EXPECT_TRUE(EVP_Digest("data", 4, digest, &dlen, s.md, nullptr));
    // A length given in the spec cuts the digest short without changing the algorithm named beside
    // it. With 31 a SHA-256 imprint becomes one byte too short for the responder, and with 0 it is
    // empty. The length must not exceed the digest buffer.
    EXPECT_TRUE(TS_MSG_IMPRINT_set_msg(imp.get(), digest, s.imprint_len < 0 ? static_cast<int>(dlen) : s.imprint_len));
    EXPECT_TRUE(TS_REQ_set_msg_imprint(req.get(), imp.get()));
    if (s.policy != nullptr) {
        Obj p(OBJ_txt2obj(s.policy, 1));
        EXPECT_TRUE(TS_REQ_set_policy_id(req.get(), p.get()));
    }
    if (s.nonce != 0) {
        Integer n(ASN1_INTEGER_new());
        ASN1_INTEGER_set(n.get(), s.nonce);
        EXPECT_TRUE(TS_REQ_set_nonce(req.get(), n.get()));
    }
    EXPECT_TRUE(TS_REQ_set_cert_req(req.get(), s.cert_req ? 1 : 0));
    if (s.extension) {
        ASN1_OCTET_STRING *v = ASN1_OCTET_STRING_new();
        // The value is the DER NULL, 05 00. Its second byte is a zero, so the length is given as 2
        // and not left to a string length, which would stop after one byte.
        ASN1_OCTET_STRING_set(v, reinterpret_cast<const unsigned char *>("\x05\x00"), 2);
        Obj oid(OBJ_txt2obj("1.2.3.4.5", 1));
        X509_EXTENSION *ex = X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 0, v);
        EXPECT_TRUE(TS_REQ_add_ext(req.get(), ex, -1));
        X509_EXTENSION_free(ex);
        ASN1_OCTET_STRING_free(v);
    }
    return req;
}

// The policy a responder made here puts into a token when the request names none. A request may
// also name kOtherPolicy, and any other policy is refused as unsupported.
constexpr const char *kPolicy = "1.3.6.1.4.1.99999.1";
constexpr const char *kOtherPolicy = "1.3.6.1.4.1.99999.2";

// A fixed clock: 2026-12-30 12:34:56 UTC and the microseconds set.
struct Clock {
    int64_t sec = 1798634096;
    // Half a second. It reaches genTime only when a test sets clock precision digits; without them
    // the token shows whole seconds, as the golden print of "12:34:56" does.
    long usec = 500000;
};
// The data pointer is the Clock given together with the callback. The responder context keeps that
// pointer, so the Clock has to live until the last response is made with it. Returning 1 says that
// a time was delivered; no_time below shows the refusal.
int fixed_time(TS_RESP_CTX *, void *data, int64_t *sec, long *usec) {
    const auto *c = static_cast<const Clock *>(data);
    *sec = c->sec;
    *usec = c->usec;
    return 1;
}

// A responder signing with the RSA (or another) fixture, SHA-256 and
// SHA-1 imprints accepted, under kPolicy with kOtherPolicy accepted too.
RespCtx responder(Clock *clock, const std::string &signer = "tsa") {
    RespCtx ctx(TS_RESP_CTX_new());
    // The certificate, the key and the two policy objects are freed when this function returns,
    // while the context goes on being used by the caller. This works because the context takes its
    // own references or copies in the setters.
    Cert c = cert(signer);
    Key k = key(signer);
    EXPECT_EQ(TS_RESP_CTX_set_signer_cert(ctx.get(), c.get()), 1);
    EXPECT_EQ(TS_RESP_CTX_set_signer_key(ctx.get(), k.get()), 1);
    Obj p(OBJ_txt2obj(kPolicy, 1)), q(OBJ_txt2obj(kOtherPolicy, 1));
    EXPECT_EQ(TS_RESP_CTX_set_def_policy(ctx.get(), p.get()), 1);
    EXPECT_EQ(TS_RESP_CTX_add_policy(ctx.get(), q.get()), 1);
    // These two digests are the complete list of accepted imprint algorithms. A SHA-384 imprint is
    // therefore rejected, which the rejection table relies on; adding SHA-384 here would turn that
    // row into a granted response.
    EXPECT_EQ(TS_RESP_CTX_add_md(ctx.get(), EVP_sha256()), 1);
    EXPECT_EQ(TS_RESP_CTX_add_md(ctx.get(), EVP_sha1()), 1);
    // A null clock leaves the library's own time callback in place, so genTime is then the current
    // time and cannot be compared with a fixed text.
    if (clock != nullptr) {
        TS_RESP_CTX_set_time_cb(ctx.get(), fixed_time, clock);
    }
    return ctx;
}

// Sends the request through its DER form, as a real client would, so the responder works on what
// its own decoder read and not on the object built by the test. A refusal is also a response: a
// result that is not null says nothing about success, which status_of tells.
Resp respond(TS_RESP_CTX *ctx, const TS_REQ *req) {
    Bytes d = der(req, i2d_TS_REQ);
    Bio in = mem_of(d);
    return Resp(TS_RESP_create_response(ctx, in.get()));
}

long status_of(TS_RESP *r) { return ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(r))); }

// Reads the first entry of the status text. The count test covers a missing list as well as an
// empty one, and both give an empty string. The length is taken from the ASN.1 string itself and
// not from a terminator.
std::string first_text(TS_RESP *r) {
    const KOVREL_SK *t = TS_STATUS_INFO_get0_text(TS_RESP_get_status_info(r));
    if (KOVREL_sk_count(t) < 1) {
        return "";
    }
    const auto *s = static_cast<const ASN1_STRING *>(KOVREL_sk_get(t, 0));
    return std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
}

// The failure bits that are set, as a set of bit numbers.
std::set<int> failure_bits(TS_RESP *r) {
    // Returning the whole set lets a test compare for equality, which also proves that no
    // additional bit was set. An absent bit string gives an empty set. The highest failure bit in
    // RFC 3161 is systemFailure at 25, so looking at bits 0 to 31 covers them all.
    std::set<int> bits;
    const ASN1_BIT_STRING *fi = TS_STATUS_INFO_get0_failure_info(TS_RESP_get_status_info(r));
    for (int i = 0; fi != nullptr && i < 32; ++i) {
        if (ASN1_BIT_STRING_get_bit(fi, i)) {
            bits.insert(i);
        }
    }
    return bits;
}

// A verification context from the request, checking the signature too
// against the fixtures' CA.
VerifyCtx verifier(const TS_REQ *req, const std::string &ca = "ca") {
    // The context takes its expected imprint, policy and nonce from the request, so verifying a
    // response against a different request is how the tests provoke mismatches. The store passes
    // into the context's ownership and is freed with it. Naming "rogue" as the CA would give a
    // context that distrusts the ordinary fixtures.
    VerifyCtx v(TS_REQ_to_TS_VERIFY_CTX(req, nullptr));
    EXPECT_NE(v, nullptr);
    TS_VERIFY_CTX_add_flags(v.get(), TS_VFY_SIGNATURE);
    TS_VERIFY_CTX_set0_store(v.get(), store_of(ca));
    return v;
}

// --- records ---------------------------------------------------------

// TimeStampReq of RFC 3161 section 2.4.1 for a SHA-256 imprint of "data",
// written out by hand: version 1, the imprint, policy 1.3.6.1.4.1.99999.1,
// nonce 0x0102, certReq TRUE.
constexpr const char *kRequestDer =
    "3048"
    "020101"
    "3031300d060960864801650304020105000420"
    "3a6eb0790f39ac87c94f3856b2dd2c5d110e6811602261a9a923d3bb23adc8b7"
    "06092b06010401868d1f01"
    "02020102"
    "0101ff";

// The groups share one fixture base and add nothing to it. They exist so that records, creation,
// verification, printing and configuration can be selected separately with a test filter.
class TsRecords : public kvrl_test::OpenerTest {};
class TsCreate : public kvrl_test::OpenerTest {};
class TsVerify : public kvrl_test::OpenerTest {};
class TsPrint : public kvrl_test::OpenerTest {};
class TsConf : public kvrl_test::OpenerTest {};

// Compares one full request with bytes worked out by hand, in both directions, then checks
// truncated input, the BIO forms and the copy against those same bytes.
TEST_F(TsRecords, RequestEncodesAsWrittenFromTheAsn1AndBack) {
    RequestSpec s;
    s.policy = kPolicy;
    s.nonce = 0x0102;
    Req req = make_request(s);
    // The lengths can be checked by hand: version 3 bytes, imprint 51 (0x31 plus its two-byte
    // header), policy 11, nonce 4 and certReq 3 make 72, the 0x48 in the outer header. In the
    // policy the arc 99999 takes three base-128 bytes, 86 8d 1f. A change to the spec above needs
    // all of these brought into line.
    EXPECT_EQ(der(req.get(), i2d_TS_REQ), hex(kRequestDer));
    const Bytes want = hex(kRequestDer);
    // The decoder moves this pointer past what it read, so it is a separate variable and the
    // vector's own start stays available.
    const unsigned char *p = want.data();
    Req back(d2i_TS_REQ(nullptr, &p, static_cast<long>(want.size())));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(TS_REQ_get_version(back.get()), 1);
    EXPECT_EQ(TS_REQ_get_cert_req(back.get()), 1);
    EXPECT_EQ(ASN1_INTEGER_get(TS_REQ_get_nonce(back.get())), 0x0102);
    EXPECT_EQ(der(back.get(), i2d_TS_REQ), want);
    // Every strict prefix is refused.
    for (size_t n = 0; n < want.size(); ++n) {
        // Starts again from the first byte on every round, since a decoder may move the pointer.
        // The lengths tried run from 0 to 73 of the 74 bytes; the outer header promises 72 bytes
        // of content, so each of them ends too early.
        const unsigned char *q = want.data();
        EXPECT_EQ(d2i_TS_REQ(nullptr, &q, static_cast<long>(n)), nullptr) << n;
    }
    // The refused prefixes leave errors behind, which would otherwise still be on the queue for
    // the checks that follow.
    ERR_clear_all();
    // BIO forms and dup.
    Bio mem(BIO_new(BIO_s_mem()));
    // The request is written into a memory BIO and read back from the same one, and the copy is
    // made from the object that came back. Its final encoding thus passes through writer, reader
    // and duplicate before it is compared.
    EXPECT_EQ(i2d_TS_REQ_bio(mem.get(), req.get()), 1);
    Req viabio(d2i_TS_REQ_bio(mem.get(), nullptr));
    ASSERT_NE(viabio, nullptr);
    Req copy(TS_REQ_dup(viabio.get()));
    EXPECT_EQ(der(copy.get(), i2d_TS_REQ), want);
}

// The records against an independent encoder: test/vectors/ts/der_writer.py
// writes a request with a critical extension, a TSTInfo with every optional
// field (fractional genTime, accuracy with millis and micros, ordering, nonce,
// a directory-name TSA, an extension) and two rejections with failure bits,
// straight from RFC 3161's ASN.1 in plain Python.  Ours, built through the
// setters, encode to the same bytes, and ours decode Python's and encode them
// back unchanged.
std::map<std::string, Bytes> python_records() {
    // Runs the script and collects lines of the form "label hexdigits" into a map. If the
    // interpreter cannot be started the map comes back empty or short, and the caller's check for
    // exactly four records stops the test with a hint.
    std::map<std::string, Bytes> out;
    const std::string cmd = "python3 " + path_of("der_writer.py");
    FILE *f = popen(cmd.c_str(), "r");
    if (f == nullptr) {
        return out;
    }
    // One record has to fit on one line of this buffer. A longer line would arrive in pieces, and
    // a piece without a space is skipped by the test below.
    char line[4096];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        std::string l(line);
        const size_t sp = l.find(' ');
        if (sp == std::string::npos) {
            continue;
        }
        // The line ending must go before the digits are converted: a carriage return and newline
        // left in place would form a pair that hex turns into one more byte of value 0. Trimming
        // takes characters from the end, so the position of the space stays valid.
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) {
            l.pop_back();
        }
        out[l.substr(0, sp)] = hex(l.c_str() + sp + 1);
    }
    // pclose also reports the script's exit status, so a script that printed something and then
    // failed is noticed here.
    EXPECT_EQ(0, pclose(f));
    return out;
}

// The value is the raw content of the extension's OCTET STRING, given as bytes so that it can hold
// anything. The string and the object identifier are released here once the extension has been
// made, and the caller frees the returned extension.
X509_EXTENSION *extension(const char *oid_text, const Bytes &value, int critical) {
    ASN1_OCTET_STRING *v = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(v, value.data(), static_cast<int>(value.size()));
    Obj oid(OBJ_txt2obj(oid_text, 1));
    X509_EXTENSION *ex = X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), critical, v);
    ASN1_OCTET_STRING_free(v);
    return ex;
}

// Fills the text list and the failure bits through the record's fields directly, which the
// internal header makes visible. An empty list leaves the field null, so that it is absent from
// the encoding and not present with no content; the "waiting" record depends on this for its
// missing text. The caller frees the result.
TS_STATUS_INFO *status_info(long status, std::initializer_list<const char *> texts, std::initializer_list<int> bits) {
    TS_STATUS_INFO *si = TS_STATUS_INFO_new();
    EXPECT_EQ(1, TS_STATUS_INFO_set_status(si, status));
    if (texts.size() > 0) {
        si->text = KOVREL_sk_create();
        for (const char *t : texts) {
            ASN1_UTF8STRING *u = ASN1_UTF8STRING_new();
            ASN1_STRING_set1_data(u, t, static_cast<int>(std::strlen(t)));
            // The list holds the string from here on, so it is not freed in this function.
            KOVREL_sk_append(si->text, u);
        }
    }
    if (bits.size() > 0) {
        si->failure_info = ASN1_BIT_STRING_new();
        for (int b : bits) {
            ASN1_BIT_STRING_set_bit(si->failure_info, b, 1);
        }
    }
    return si;
}

// Builds four records with the setters and compares them with the script's output, then decodes
// the script's bytes and encodes them again. The first half would miss a decoder that drops a
// field; the second half would miss an encoder and decoder that share a mistake. The values set
// here must stay the same as those in the script.
TEST_F(TsRecords, RecordsMatchAnIndependentDerWriter) {
    const std::map<std::string, Bytes> py = python_records();
    ASSERT_EQ(4u, py.size()) << "python3 and test/vectors/ts/der_writer.py are needed";

    RequestSpec s;
    s.policy = kPolicy;
    s.nonce = 0x0102;
    Req req = make_request(s);
    X509_EXTENSION *ex = extension("1.3.6.1.4.1.99999.7", {0x05, 0x00}, 1);
    ASSERT_EQ(1, TS_REQ_add_ext(req.get(), ex, -1));
    X509_EXTENSION_free(ex);

    Tst tst(TS_TST_INFO_new());
    ASSERT_EQ(1, TS_TST_INFO_set_version(tst.get(), 1));
    Obj policy(OBJ_txt2obj(kPolicy, 1));
    ASSERT_EQ(1, TS_TST_INFO_set_policy_id(tst.get(), policy.get()));
    // The TSTInfo takes the imprint straight from the request built above, so both records carry
    // the same SHA-256 digest of "data".
    ASSERT_EQ(1, TS_TST_INFO_set_msg_imprint(tst.get(), TS_REQ_get_msg_imprint(req.get())));
    BIGNUM *bn = nullptr;
    // Eighteen hex digits are nine bytes, more than a 64-bit integer can hold, so the serial goes
    // through a BIGNUM and not through ASN1_INTEGER_set.
    ASSERT_NE(0, BN_hex2bn(&bn, "0123456789ABCDEF01"));
    Integer serial(BN_to_ASN1_INTEGER(bn, nullptr));
    BN_free(bn);
    ASSERT_EQ(1, TS_TST_INFO_set_serial(tst.get(), serial.get()));
    ASN1_GENERALIZEDTIME *t = ASN1_GENERALIZEDTIME_new();
    ASSERT_EQ(1, ASN1_GENERALIZEDTIME_set_string(t, "20261231120000.25Z"));
    ASSERT_EQ(1, TS_TST_INFO_set_time(tst.get(), t));
    ASN1_GENERALIZEDTIME_free(t);
    std::unique_ptr<TS_ACCURACY, Free<TS_ACCURACY, TS_ACCURACY_free>> acc(TS_ACCURACY_new());
    Integer one(ASN1_INTEGER_new()), two(ASN1_INTEGER_new()), three(ASN1_INTEGER_new()), nonce(ASN1_INTEGER_new());
    ASN1_INTEGER_set(one.get(), 1);
    ASN1_INTEGER_set(two.get(), 2);
    ASN1_INTEGER_set(three.get(), 3);
    ASN1_INTEGER_set(nonce.get(), 0x0102);
    ASSERT_EQ(1, TS_ACCURACY_set_seconds(acc.get(), one.get()));
    ASSERT_EQ(1, TS_ACCURACY_set_millis(acc.get(), two.get()));
    ASSERT_EQ(1, TS_ACCURACY_set_micros(acc.get(), three.get()));
    ASSERT_EQ(1, TS_TST_INFO_set_accuracy(tst.get(), acc.get()));
    ASSERT_EQ(1, TS_TST_INFO_set_ordering(tst.get(), 1));
    ASSERT_EQ(1, TS_TST_INFO_set_nonce(tst.get(), nonce.get()));
    X509_NAME *n = X509_NAME_new();
    ASSERT_EQ(1, X509_NAME_add_entry_by_txt(n, "CN", V_ASN1_UTF8STRING,
                                            reinterpret_cast<const unsigned char *>("Kovrel TSA"), -1, -1, 0));
    GENERAL_NAME *gn = GENERAL_NAME_new();
    // The general name takes the directory name over, which is why only the general name is freed
    // below. The TSTInfo keeps its own copy of it.
    GENERAL_NAME_set0_value(gn, GEN_DIRNAME, n);
    ASSERT_EQ(1, TS_TST_INFO_set_tsa(tst.get(), gn));
    GENERAL_NAME_free(gn);
    ex = extension("1.3.6.1.4.1.99999.8", {0x04, 0x01, 0x2a}, 0);
    ASSERT_EQ(1, TS_TST_INFO_add_ext(tst.get(), ex, -1));
    X509_EXTENSION_free(ex);

    // Neither response has a token. The first carries two texts and two failure bits, the second a
    // bit and no text, so that the optional parts of the status are encoded both present and
    // absent.
    Resp rejection(TS_RESP_new());
    TS_STATUS_INFO *si = status_info(TS_STATUS_REJECTION, {"unsupported algorithm", "second line"},
                                     {TS_INFO_BAD_ALG, TS_INFO_BAD_DATA_FORMAT});
    ASSERT_EQ(1, TS_RESP_set_status_info(rejection.get(), si));
    TS_STATUS_INFO_free(si);
    Resp waiting(TS_RESP_new());
    si = status_info(TS_STATUS_WAITING, {}, {TS_INFO_SYSTEM_FAILURE});
    ASSERT_EQ(1, TS_RESP_set_status_info(waiting.get(), si));
    TS_STATUS_INFO_free(si);

    EXPECT_EQ(py.at("request"), der(req.get(), i2d_TS_REQ));
    EXPECT_EQ(py.at("tst_info"), der(tst.get(), i2d_TS_TST_INFO));
    EXPECT_EQ(py.at("rejection"), der(rejection.get(), i2d_TS_RESP));
    EXPECT_EQ(py.at("waiting"), der(waiting.get(), i2d_TS_RESP));

    // Python's bytes decode here and come back unchanged.
    const Bytes &rq = py.at("request");
    const unsigned char *p = rq.data();
    Req rback(d2i_TS_REQ(nullptr, &p, static_cast<long>(rq.size())));
    ASSERT_NE(rback, nullptr);
    EXPECT_EQ(1, TS_REQ_get_ext_count(rback.get()));
    EXPECT_EQ(rq, der(rback.get(), i2d_TS_REQ));
    const Bytes &ti = py.at("tst_info");
    p = ti.data();
    // The pointer was set to the start of this record just before; it is shared by all the decodes
    // here and has to be set anew for each one.
    Tst tback(d2i_TS_TST_INFO(nullptr, &p, static_cast<long>(ti.size())));
    ASSERT_NE(tback, nullptr);
    EXPECT_EQ(1, TS_TST_INFO_get_ordering(tback.get()));
    EXPECT_EQ(3, ASN1_INTEGER_get(TS_ACCURACY_get_micros(TS_TST_INFO_get_accuracy(tback.get()))));
    EXPECT_EQ(GEN_DIRNAME, TS_TST_INFO_get_tsa(tback.get())->type);
    EXPECT_EQ(ti, der(tback.get(), i2d_TS_TST_INFO));
    for (const char *label : {"rejection", "waiting"}) {
        SCOPED_TRACE(label);
        const Bytes &r = py.at(label);
        p = r.data();
        Resp back(d2i_TS_RESP(nullptr, &p, static_cast<long>(r.size())));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(nullptr, TS_RESP_get_token(back.get()));
        EXPECT_EQ(r, der(back.get(), i2d_TS_RESP));
    }
}

TEST_F(TsRecords, DefaultFalseBooleansAreLeftOutAndTrueIsFF) {
    RequestSpec s;
    s.cert_req = false;
    Req req = make_request(s);
    const Bytes d = der(req.get(), i2d_TS_REQ);
    // version, imprint and nothing else: no BOOLEAN.
    ASSERT_EQ(d.size(), 2u + 3u + 0x33u);
    EXPECT_EQ(d[0], 0x30);
    Tst tst(TS_TST_INFO_new());
    TS_TST_INFO_set_version(tst.get(), 1);
    Obj p(OBJ_txt2obj(kPolicy, 1));
    TS_TST_INFO_set_policy_id(tst.get(), p.get());
    TS_TST_INFO_set_msg_imprint(tst.get(), TS_REQ_get_msg_imprint(req.get()));
    Integer serial(ASN1_INTEGER_new());
    ASN1_INTEGER_set(serial.get(), 7);
    TS_TST_INFO_set_serial(tst.get(), serial.get());
    ASN1_GENERALIZEDTIME *t = ASN1_GENERALIZEDTIME_new();
    ASN1_GENERALIZEDTIME_set_string(t, "20261230123456Z");
    TS_TST_INFO_set_time(tst.get(), t);
    ASN1_GENERALIZEDTIME_free(t);
    const Bytes plain = der(tst.get(), i2d_TS_TST_INFO);
    TS_TST_INFO_set_ordering(tst.get(), 1);
    const Bytes ordered = der(tst.get(), i2d_TS_TST_INFO);
    // Ordering adds 01 01 ff and nothing else. With no nonce, TSA or extension after it, it is the
    // last field, so the last three bytes can be compared directly. The content grows from 85 to
    // 88 bytes and stays below 128, so the outer length remains a single byte and does not add to
    // the difference.
    ASSERT_EQ(ordered.size(), plain.size() + 3);
    const Bytes tail(ordered.end() - 3, ordered.end());
    EXPECT_EQ(tail, hex("0101ff"));
    const unsigned char *q = ordered.data();
    Tst back(d2i_TS_TST_INFO(nullptr, &q, static_cast<long>(ordered.size())));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(TS_TST_INFO_get_ordering(back.get()), 1);
    EXPECT_EQ(der(back.get(), i2d_TS_TST_INFO), ordered);
}

// A response: the status info as DER, then a token.
Bytes response_der(const char *status_info, const Bytes &token) {
    // Wraps the two parts in a SEQUENCE without using the library's encoder, so that combinations
    // the library would not produce can be decoded. A rejection without token has a body of five
    // bytes and becomes 30 05 30 03 02 01 02. From 128 bytes on, the length is written as 82 and
    // two bytes, high byte first, which limits the body to 65535.
    Bytes body = hex(status_info);
    body.insert(body.end(), token.begin(), token.end());
    Bytes out = {0x30, static_cast<uint8_t>(body.size() < 128 ? body.size() : 0x82)};
    if (body.size() >= 128) {
        out.push_back(static_cast<uint8_t>(body.size() >> 8));
        out.push_back(static_cast<uint8_t>(body.size()));
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The status decides whether a token has to be there: 0 and 1 (granted, granted with
// modifications) need one, 2 and 3 (rejection, waiting) must do without. The decoder enforces this
// itself, before any verification is asked for.
TEST_F(TsRecords, DecodedResponseTokenMustFitItsStatus) {
    Clock clock;
    RespCtx ctx = responder(&clock);
    Req req = make_request({});
    Resp granted = respond(ctx.get(), req.get());
    ASSERT_NE(granted, nullptr);
    ASSERT_EQ(status_of(granted.get()), 0);
    const Bytes token = der(TS_RESP_get_token(granted.get()), i2d_PKCS7);
    // Another signed message (data, not a TSTInfo) from PKCS#7 itself.
    Cert c = cert("tsa");
    Key k = key("tsa");
    Bio data(BIO_new_mem_buf("data", 4));
    // A correctly formed signed message whose content is plain data. It shows that being signed is
    // not enough: a granted response is decoded only when the content type is that of a TSTInfo.
    P7 other(PKCS7_sign(c.get(), k.get(), nullptr, data.get(), PKCS7_BINARY));
    const Bytes other_token = der(other.get(), i2d_PKCS7);

    struct Row {
        const char *name;
        const char *status;
        const Bytes *token;
        int reason;  // 0: decodes
    };
    const Bytes none;
    const Row rows[] = {
        {"rejection without token", "3003020102", &none, 0},
        {"waiting without token", "3003020103", &none, 0},
        {"rejection with token", "3003020102", &token, TS_R_TOKEN_PRESENT},
        {"granted without token", "3003020100", &none, TS_R_TOKEN_NOT_PRESENT},
        {"granted with a data token", "3003020100", &other_token, TS_R_BAD_PKCS7_TYPE},
        {"grantedWithMods with token", "3003020101", &token, 0},
    };
    for (const Row &r : rows) {
        ERR_clear_all();
        const Bytes d = response_der(r.status, *r.token);
        const unsigned char *p = d.data();
        Resp resp(d2i_TS_RESP(nullptr, &p, static_cast<long>(d.size())));
        if (r.reason == 0) {
            ASSERT_NE(resp, nullptr) << r.name;
            // The response's TSTInfo is decoded together with its token, so one must be there
            // exactly when the other is.
            EXPECT_EQ(TS_RESP_get_tst_info(resp.get()) != nullptr, !r.token->empty()) << r.name;
            EXPECT_EQ(der(resp.get(), i2d_TS_RESP), d) << r.name;
        } else {
            EXPECT_EQ(resp, nullptr) << r.name;
            const kvrl_test::Raised e = take_oldest();
            EXPECT_EQ(e.lib, ERR_LIB_TS) << r.name;
            EXPECT_EQ(e.reason, r.reason) << r.name;
        }
    }
    // The data token: "bad pkcs7 type" first, then the response's reason.
    const Bytes d = response_der("3003020100", other_token);
    const unsigned char *p = d.data();
    // Decoded once more because take_oldest in the loop removed the whole queue along with the
    // first error. Here the second, more general error is looked for.
    EXPECT_EQ(d2i_TS_RESP(nullptr, &p, static_cast<long>(d.size())), nullptr);
    EXPECT_TRUE(queue_has(ERR_LIB_TS, TS_R_PKCS7_TO_TS_TST_INFO_FAILED));
    // A copy decodes its TSTInfo afresh.
    Resp copy(TS_RESP_dup(granted.get()));
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(TS_RESP_get_tst_info(copy.get()), nullptr);
    // The pointers must differ because each response frees its own TSTInfo, while the encodings
    // compared next show that the content is the same.
    EXPECT_NE(TS_RESP_get_tst_info(copy.get()), TS_RESP_get_tst_info(granted.get()));
    EXPECT_EQ(der(TS_RESP_get_tst_info(copy.get()), i2d_TS_TST_INFO),
              der(TS_RESP_get_tst_info(granted.get()), i2d_TS_TST_INFO));
}

// Hands the setters pointers to what the object already holds. A setter that freed the old value
// before looking at the new one would then read freed memory, so these cases guard the order of
// steps inside it.
TEST_F(TsRecords, SettersKeepTheValueAlreadyStored) {
    RequestSpec s;
    s.nonce = 9;
    Req req = make_request(s);
    const ASN1_INTEGER *held = TS_REQ_get_nonce(req.get());
    EXPECT_EQ(TS_REQ_set_nonce(req.get(), held), 1);
    // The same pointer as before: the value was neither freed nor replaced by a copy, and pointers
    // obtained earlier stay valid.
    EXPECT_EQ(TS_REQ_get_nonce(req.get()), held);
    std::unique_ptr<TS_ACCURACY, Free<TS_ACCURACY, TS_ACCURACY_free>> acc(TS_ACCURACY_new());
    Integer one(ASN1_INTEGER_new());
    ASN1_INTEGER_set(one.get(), 1);
    EXPECT_EQ(TS_ACCURACY_set_millis(acc.get(), one.get()), 1);
    // Null removes an optional part such as millis. Seconds do not accept null in this library:
    // the last call of this group returns 0 for it.
    EXPECT_EQ(TS_ACCURACY_set_millis(acc.get(), nullptr), 1);
    EXPECT_EQ(TS_ACCURACY_get_millis(acc.get()), nullptr);
    EXPECT_EQ(TS_ACCURACY_set_seconds(acc.get(), one.get()), 1);
    EXPECT_EQ(TS_ACCURACY_set_seconds(acc.get(), nullptr), 0);
    ERR_clear_all();

    // The imprint's own bytes, whole and in part.
    TS_MSG_IMPRINT *imprint = TS_REQ_get_msg_imprint(req.get());
    ASN1_OCTET_STRING *msg = TS_MSG_IMPRINT_get_msg(imprint);
    const std::vector<unsigned char> bytes(ASN1_STRING_get0_data(msg),
                                           ASN1_STRING_get0_data(msg) + ASN1_STRING_length(msg));
    ASSERT_GT(bytes.size(), 4u);
    EXPECT_EQ(TS_MSG_IMPRINT_set_msg(imprint, ASN1_STRING_get0_data(msg), ASN1_STRING_length(msg)), 1);
    EXPECT_EQ(
        std::vector<unsigned char>(ASN1_STRING_get0_data(msg), ASN1_STRING_get0_data(msg) + ASN1_STRING_length(msg)),
        bytes);
    // The new content lies inside the buffer that is being replaced. Bytes 1, 2 and 3 of the
    // digest have to end up at the front with a length of 3, which fails if the old buffer is
    // freed or overwritten too early.
    EXPECT_EQ(TS_MSG_IMPRINT_set_msg(imprint, ASN1_STRING_get0_data(msg) + 1, 3), 1);
    EXPECT_EQ(
        std::vector<unsigned char>(ASN1_STRING_get0_data(msg), ASN1_STRING_get0_data(msg) + ASN1_STRING_length(msg)),
        std::vector<unsigned char>(bytes.begin() + 1, bytes.begin() + 4));

    // The responder's certificate list handed back to it stays as it is.
    Clock clock;
    RespCtx ctx = responder(&clock);
    // The local list can be released after the first call, since the context keeps a list of its
    // own. The certificate in it is the same object and not a copy, as the last comparison of this
    // test shows.
    KOVREL_SK *extra = KOVREL_sk_create();
    Cert ca = cert("ca");
    KOVREL_sk_append(extra, ca.get());
    ASSERT_EQ(TS_RESP_CTX_set_certs(ctx.get(), extra), 1);
    KOVREL_sk_release(extra);
    KOVREL_SK *stored = ctx->certs;
    // Giving the context its own list must neither free it nor add its entries a second time, so
    // the list pointer and the count of 1 are both checked.
    ASSERT_EQ(TS_RESP_CTX_set_certs(ctx.get(), stored), 1);
    ASSERT_EQ(ctx->certs, stored);
    ASSERT_EQ(KOVREL_sk_count(ctx->certs), 1);
    EXPECT_EQ(KOVREL_sk_get(ctx->certs, 0), ca.get());
}

// Walks through the extension functions on one request. Searches return an index, start after the
// position given (so -1 means from the beginning) and answer -1 when nothing matches.
TEST_F(TsRecords, ExtensionListsOfRequests) {
    RequestSpec s;
    s.extension = true;
    Req req = make_request(s);
    EXPECT_EQ(TS_REQ_get_ext_count(req.get()), 1);
    Obj o(OBJ_txt2obj("1.2.3.4.5", 1));
    EXPECT_EQ(TS_REQ_get_ext_by_OBJ(req.get(), o.get(), -1), 0);
    EXPECT_EQ(TS_REQ_get_ext_by_critical(req.get(), 0, -1), 0);
    EXPECT_EQ(TS_REQ_get_ext_by_NID(req.get(), NID_basicConstraints, -1), -1);
    ASSERT_NE(TS_REQ_get_ext(req.get(), 0), nullptr);
    // Deleting takes the extension out of the list and hands it to the caller. It is then added
    // again and freed here, which is possible because the list stores a copy.
    X509_EXTENSION *ex = TS_REQ_delete_ext(req.get(), 0);
    ASSERT_NE(ex, nullptr);
    EXPECT_EQ(TS_REQ_get_ext_count(req.get()), 0);
    EXPECT_EQ(TS_REQ_add_ext(req.get(), ex, -1), 1);
    X509_EXTENSION_free(ex);
    TS_REQ_ext_free(req.get());
    // Freeing the extensions leaves no list at all, which is a different state from a list with no
    // entries: the field is then absent from the encoding.
    EXPECT_EQ(TS_REQ_get_exts(req.get()), nullptr);
    // A known extension decodes to its value record, with its criticality.
    BASIC_CONSTRAINTS *bc = BASIC_CONSTRAINTS_new();
    bc->ca = 1;
    X509_EXTENSION *bce = X509V3_EXT_i2d(NID_basicConstraints, 1, bc);
    BASIC_CONSTRAINTS_free(bc);
    ASSERT_NE(bce, nullptr);
    EXPECT_EQ(TS_REQ_add_ext(req.get(), bce, -1), 1);
    X509_EXTENSION_free(bce);
    // Starts from a value that is neither of the expected answers. The call writes 1 for a
    // critical extension that was found and -1 for one that is absent, so a call that left the
    // variable alone would be noticed.
    int crit = -2;
    auto *got = static_cast<BASIC_CONSTRAINTS *>(TS_REQ_get_ext_d2i(req.get(), NID_basicConstraints, &crit, nullptr));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(crit, 1);
    EXPECT_NE(got->ca, 0);
    // A path length that was not given stays null and is not turned into zero, which would mean
    // that no further CA may follow.
    EXPECT_EQ(got->pathlen, nullptr);
    BASIC_CONSTRAINTS_free(got);
    EXPECT_EQ(TS_REQ_get_ext_d2i(req.get(), NID_keyUsage, &crit, nullptr), nullptr);
    EXPECT_EQ(crit, -1);
}

// --- response creation -------------------------------------------------

// A request extension accepted, with the calls and the third argument of
// the last call recorded.
struct ExtCalls {
    int calls = 0;
    // Starts as a pointer that is not null, so that a null stored by the callback can be told
    // apart from a callback that was never run.
    void *data = reinterpret_cast<void *>(1);
};
// Global because the callback is handed no pointer through which it could reach a test's own
// variable. A test using it has to reset it first.
ExtCalls ext_calls;
int accept_ext(TS_RESP_CTX *, X509_EXTENSION *, void *data) {
    ++ext_calls.calls;
    ext_calls.data = data;
    return 1;
}

// A callback that refuses writes the reason into the response itself and then returns 0. The
// responder keeps this text and bit and does not put a general message in their place, as the "no
// time" row of the next test checks.
int no_time(TS_RESP_CTX *ctx, void *, int64_t *, long *) {
    TS_RESP_CTX_set_status_info(ctx, TS_STATUS_REJECTION, "Time is not available.");
    TS_RESP_CTX_add_failure_info(ctx, TS_INFO_TIME_NOT_AVAILABLE);
    return 0;
}

// Each row breaks one thing in an otherwise acceptable exchange and expects a complete rejection:
// status, text, exactly one failure bit, no token, and an error on the queue for the caller's own
// use.
TEST_F(TsCreate, EveryRejectionHasItsTextAndFailureBit) {
    struct Row {
        const char *name;
        RequestSpec spec;
        bool garbage;
        bool no_clock;
        const char *text;
        int bit;
    };
    RequestSpec bad_version;
    bad_version.version = 2;
    RequestSpec sha384;
    sha384.md = EVP_sha384();
    RequestSpec params;
    params.null_param = false;  // absent parameters are fine ...
    RequestSpec short_imprint;
    short_imprint.imprint_len = 31;
    RequestSpec policy;
    policy.policy = "1.3.6.1.4.1.99999.9";
    RequestSpec ext;
    ext.extension = true;
    const Row rows[] = {
        {"garbage", {}, true, false, "Bad request format or system error.", TS_INFO_BAD_DATA_FORMAT},
        {"version 2", bad_version, false, false, "Bad request version.", TS_INFO_BAD_REQUEST},
        {"SHA-384 not accepted", sha384, false, false, "Message digest algorithm is not supported.", TS_INFO_BAD_ALG},
        {"31-byte SHA-256", short_imprint, false, false, "Bad message digest.", TS_INFO_BAD_DATA_FORMAT},
        {"unknown policy", policy, false, false, "Requested policy is not supported.", TS_INFO_UNACCEPTED_POLICY},
        {"extension", ext, false, false, "Unsupported extension.", TS_INFO_UNACCEPTED_EXTENSION},
        {"no time", {}, false, true, "Time is not available.", TS_INFO_TIME_NOT_AVAILABLE},
    };
    for (const Row &r : rows) {
        ERR_clear_all();
        Clock clock;
        // A new responder for each row, so that the time callback replaced for one row has no
        // effect on the others.
        RespCtx ctx = responder(&clock);
        if (r.no_clock) {
            TS_RESP_CTX_set_time_cb(ctx.get(), no_time, nullptr);
        }
        Resp resp;
        if (r.garbage) {
            // A SEQUENCE that announces three bytes of content while two follow. The decoder fails
            // before there is a request to look at, and the answer still has to be a rejection
            // response and not a null pointer.
            Bio in(BIO_new_mem_buf("\x30\x03\x02\x01", 4));
            resp.reset(TS_RESP_create_response(ctx.get(), in.get()));
        } else {
            Req req = make_request(r.spec);
            resp = respond(ctx.get(), req.get());
        }
        ASSERT_NE(resp, nullptr) << r.name;
        EXPECT_EQ(status_of(resp.get()), TS_STATUS_REJECTION) << r.name;
        EXPECT_EQ(first_text(resp.get()), r.text) << r.name;
        EXPECT_EQ(failure_bits(resp.get()), std::set<int>{r.bit}) << r.name;
        EXPECT_EQ(TS_RESP_get_token(resp.get()), nullptr) << r.name;
        EXPECT_TRUE(queue_has(ERR_LIB_TS, TS_R_RESPONSE_SETUP_ERROR)) << r.name;
    }
    // A parameter that is not NULL is superfluous.
    Clock clock;
    RespCtx ctx = responder(&clock);
    Req req = make_request({});
    // This is the request's own algorithm record, so changing it in place changes what is sent.
    X509_ALGOR *alg = TS_MSG_IMPRINT_get_algo(TS_REQ_get_msg_imprint(req.get()));
    ASN1_INTEGER *seven = ASN1_INTEGER_new();
    ASN1_INTEGER_set(seven, 7);
    // The algorithm takes the integer over, so it is not freed in this test. The identifier is
    // still SHA-256, an accepted digest; the parameter alone causes the refusal.
    X509_ALGOR_set0(alg, OBJ_nid2obj(NID_SHA256), V_ASN1_INTEGER, seven);
    Resp resp = respond(ctx.get(), req.get());
    EXPECT_EQ(first_text(resp.get()), "Superfluous message digest parameter.");
    EXPECT_EQ(failure_bits(resp.get()), std::set<int>{TS_INFO_BAD_ALG});
    // Without a default policy nothing fits: the generic rejection.
    RespCtx bare(TS_RESP_CTX_new());
    TS_RESP_CTX_add_md(bare.get(), EVP_sha256());
    Req plain = make_request({});
    Resp r2 = respond(bare.get(), plain.get());
    EXPECT_EQ(first_text(r2.get()), "Error during response generation.");
    EXPECT_TRUE(queue_has(ERR_LIB_TS, TS_R_INVALID_NULL_POINTER));
    ERR_clear_all();
}

// The extension callback is called once per extension with a null third
// argument: the data set with it stays in the context.
TEST_F(TsCreate, ExtensionCallbackIsHandedNoData) {
    Clock clock;
    RespCtx ctx = responder(&clock);
    int mine = 0;
    // Clears what an earlier test may have counted.
    ext_calls = {};
    // The address of a local variable is registered with the callback, and the last check of this
    // test shows that it does not arrive as the callback's argument.
    TS_RESP_CTX_set_extension_cb(ctx.get(), accept_ext, &mine);
    RequestSpec s;
    s.extension = true;
    Req req = make_request(s);
    Resp resp = respond(ctx.get(), req.get());
    EXPECT_EQ(status_of(resp.get()), TS_STATUS_GRANTED);
    EXPECT_EQ(ext_calls.calls, 1);
    EXPECT_EQ(ext_calls.data, nullptr);
}

// The default serial callback gives serial 1 to every response (an
// application keeping serials unique installs its own).
TEST_F(TsCreate, DefaultSerialIsOneEveryTime) {
    RespCtx ctx = responder(nullptr);  // the default clock as well
    Req req = make_request({});
    for (int i = 0; i < 3; ++i) {
        Resp resp = respond(ctx.get(), req.get());
        ASSERT_EQ(status_of(resp.get()), TS_STATUS_GRANTED);
        const ASN1_INTEGER *serial = TS_TST_INFO_get_serial(TS_RESP_get_tst_info(resp.get()));
        ASSERT_NE(serial, nullptr);
        // A negative INTEGER has a separate type value in this API, so this also checks the sign.
        EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER);
        EXPECT_EQ(ASN1_INTEGER_get(serial), 1);
    }
}

// An application's callbacks may hand over to the defaults: serial 1, the
// current time, and the rejection of any extension.
struct Delegated {
    // Counts the calls made through the application's callbacks, which shows that the defaults
    // were reached by delegation and not because the setters had no effect.
    int serials = 0;
    int times = 0;
};
// The integer made by the default callback is passed on unchanged, and with it the ownership: the
// responder frees it. The application's data pointer goes no further than this function, and the
// default gets null.
ASN1_INTEGER *delegate_serial(TS_RESP_CTX *ctx, void *data) {
    ++static_cast<Delegated *>(data)->serials;
    return def_serial_cb(ctx, nullptr);
}
int delegate_time(TS_RESP_CTX *ctx, void *data, int64_t *sec, long *usec) {
    ++static_cast<Delegated *>(data)->times;
    return def_time_cb(ctx, nullptr, sec, usec);
}
int delegate_extension(TS_RESP_CTX *ctx, X509_EXTENSION *ext, void *) { return def_extension_cb(ctx, ext, nullptr); }

TEST_F(TsCreate, DefaultCallbacksServeTheApplicationsOwn) {
    RespCtx ctx = responder(nullptr);
    Delegated d;
    TS_RESP_CTX_set_serial_cb(ctx.get(), delegate_serial, &d);
    TS_RESP_CTX_set_time_cb(ctx.get(), delegate_time, &d);
    TS_RESP_CTX_set_extension_cb(ctx.get(), delegate_extension, nullptr);
    Req req = make_request({});
    // The clock is read before and after the response, which brackets the moment at which it was
    // made. The default time callback is called again later and compared with the same limits; one
    // second is added at the top because that call comes after the second reading.
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    Resp resp = respond(ctx.get(), req.get());
    const int64_t after = static_cast<int64_t>(std::time(nullptr));
    ASSERT_EQ(status_of(resp.get()), TS_STATUS_GRANTED);
    EXPECT_EQ(d.serials, 1);
    EXPECT_EQ(d.times, 1);
    EXPECT_EQ(ASN1_INTEGER_get(TS_TST_INFO_get_serial(TS_RESP_get_tst_info(resp.get()))), 1);
    int64_t sec = 0;
    // Starts outside the valid range of 0 to 999999, so a callback that did not write the
    // microseconds would fail the check below.
    long usec = -1;
    ASSERT_EQ(def_time_cb(ctx.get(), nullptr, &sec, &usec), 1);
    EXPECT_GE(sec, before);
    EXPECT_LE(sec, after + 1);
    EXPECT_GE(usec, 0);
    EXPECT_LT(usec, 1000000);
    RequestSpec s;
    s.extension = true;
    Req with_ext = make_request(s);
    Resp refused = respond(ctx.get(), with_ext.get());
    EXPECT_EQ(status_of(refused.get()), TS_STATUS_REJECTION);
    EXPECT_EQ(first_text(refused.get()), "Unsupported extension.");
    EXPECT_EQ(failure_bits(refused.get()), std::set<int>{TS_INFO_UNACCEPTED_EXTENSION});
    ERR_clear_all();
}

// The fraction is cut to the digits allowed and not rounded, then its trailing zeros are dropped,
// and the point too if nothing is left, as DER requires. For example 123456 microseconds at four
// digits give ".1234", 120000 at six give ".12", and 9000 at two digits give "00" and so no
// fraction at all.
TEST_F(TsCreate, GenTimeHasTheClockPrecision) {
    struct Row {
        unsigned precision;
        long usec;
        const char *want;
    };
    const Row rows[] = {
        {0, 500000, "20261230123456Z"},      {1, 500000, "20261230123456.5Z"},      {3, 500000, "20261230123456.5Z"},
        {6, 120000, "20261230123456.12Z"},   {6, 123456, "20261230123456.123456Z"}, {2, 9000, "20261230123456Z"},
        {4, 123456, "20261230123456.1234Z"}, {5, 100, "20261230123456.0001Z"},      {6, 0, "20261230123456Z"},
    };
    for (const Row &r : rows) {
        Clock clock;
        clock.usec = r.usec;
        RespCtx ctx = responder(&clock);
        ASSERT_EQ(TS_RESP_CTX_set_clock_precision_digits(ctx.get(), r.precision), 1);
        Req req = make_request({});
        Resp resp = respond(ctx.get(), req.get());
        ASSERT_EQ(status_of(resp.get()), TS_STATUS_GRANTED) << r.precision;
        const ASN1_GENERALIZEDTIME *t = TS_TST_INFO_get_time(TS_RESP_get_tst_info(resp.get()));
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(t)), ASN1_STRING_length(t)), r.want)
            << r.precision << " " << r.usec;
    }
    // Seven digits are refused and the precision stays.
    RespCtx ctx = responder(nullptr);
    EXPECT_EQ(TS_RESP_CTX_set_clock_precision_digits(ctx.get(), 7), 0);
    // The refusal is told by the return value alone; no error is put on the queue.
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    // A time past 2038 works on every target.
    Clock late;
    // This count of seconds does not fit a signed 32-bit integer, whose largest value is
    // 2147483647. The callback passes seconds as a 64-bit integer, so the result must not depend
    // on the platform's own time type.
    late.sec = 4102444800;  // 2100-01-01
    late.usec = 0;
    RespCtx c2 = responder(&late);
    Req req = make_request({});
    Resp resp = respond(c2.get(), req.get());
    const ASN1_GENERALIZEDTIME *t = TS_TST_INFO_get_time(TS_RESP_get_tst_info(resp.get()));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(t)), ASN1_STRING_length(t)),
              "21000101000000Z");
}

// One responder with every optional field switched on answers two requests that differ in certReq,
// and the test follows the request's policy and nonce and the responder's settings into the token.
TEST_F(TsCreate, GrantedTokensCarryWhatWasAsked) {
    Clock clock;
    RespCtx ctx = responder(&clock);
    TS_RESP_CTX_add_flags(ctx.get(), TS_TSA_NAME | TS_ORDERING);
    // A part of the accuracy given as 0 is left out, so the micros are expected to be null below
    // and not an integer of value zero.
    ASSERT_EQ(TS_RESP_CTX_set_accuracy(ctx.get(), 1, 500, 0), 1);
    KOVREL_SK *extra = KOVREL_sk_create();
    Cert ca = cert("ca");
    KOVREL_sk_append(extra, ca.get());
    ASSERT_EQ(TS_RESP_CTX_set_certs(ctx.get(), extra), 1);
    KOVREL_sk_release(extra);
    for (const bool cert_req : {false, true}) {
        RequestSpec s;
        s.cert_req = cert_req;
        s.nonce = 0x1234;
        s.policy = kOtherPolicy;
        Req req = make_request(s);
        Resp resp = respond(ctx.get(), req.get());
        ASSERT_EQ(status_of(resp.get()), TS_STATUS_GRANTED);
        TS_TST_INFO *tst = TS_RESP_get_tst_info(resp.get());
        EXPECT_EQ(TS_TST_INFO_get_version(tst), 1);
        Obj want(OBJ_txt2obj(kOtherPolicy, 1));
        EXPECT_EQ(OBJ_cmp(TS_TST_INFO_get_policy_id(tst), want.get()), 0);
        EXPECT_EQ(ASN1_INTEGER_get(TS_TST_INFO_get_nonce(tst)), 0x1234);
        EXPECT_EQ(TS_TST_INFO_get_ordering(tst), 1);
        const TS_ACCURACY *acc = TS_TST_INFO_get_accuracy(tst);
        ASSERT_NE(acc, nullptr);
        EXPECT_EQ(ASN1_INTEGER_get(TS_ACCURACY_get_seconds(acc)), 1);
        EXPECT_EQ(ASN1_INTEGER_get(TS_ACCURACY_get_millis(acc)), 500);
        EXPECT_EQ(TS_ACCURACY_get_micros(acc), nullptr);
        const GENERAL_NAME *tsa = TS_TST_INFO_get_tsa(tst);
        ASSERT_NE(tsa, nullptr);
        Cert signer = cert("tsa");
        // The TSA name comes from the subject of the signing certificate, as a directory name.
        // That certificate is read again from the fixture so the comparison does not depend on the
        // responder's own object.
        EXPECT_EQ(tsa->type, GEN_DIRNAME);
        EXPECT_EQ(X509_NAME_compare(tsa->d.directoryName, X509_get0_subject(signer.get())), 0);
        PKCS7 *token = TS_RESP_get_token(resp.get());
        KOVREL_SK *certs = pkcs7_get0_certificates(token);
        if (cert_req) {
            // The signer's certificate comes first and the additional one set on the responder
            // follows. With certReq false neither is embedded.
            ASSERT_EQ(KOVREL_sk_count(certs), 2);
            EXPECT_EQ(X509_compare(static_cast<X509 *>(KOVREL_sk_get(certs, 0)), signer.get()), 0);
        } else {
            // Covers a missing list and an empty one alike; a count on a missing list may be
            // negative.
            EXPECT_LE(KOVREL_sk_count(certs), 0);
        }
        VerifyCtx v = verifier(req.get());
        if (!cert_req) {
            // A token without certificates can be verified only if the verifier is given the
            // signer's certificate by other means. The context takes over the list and the
            // certificate in it, so the wrapper lets go of its pointer with release and must not
            // be used afterwards.
            KOVREL_SK *given = KOVREL_sk_create();
            KOVREL_sk_append(given, signer.release());
            TS_VERIFY_CTX_set0_certs(v.get(), given);
        }
        EXPECT_EQ(TS_RESP_verify_response(v.get(), resp.get()), 1) << ERR_peek_oldest_code();
        ERR_clear_all();
    }
}

// The signed attribute's value, or null.
const ASN1_TYPE *signed_attr(TS_RESP *resp, int nid) {
    // Looks at the first signer info, which is enough because a time-stamp token has exactly one
    // signer. The value belongs to the response: it must not be freed, and it is valid only while
    // the response is.
    PKCS7 *token = TS_RESP_get_token(resp);
    auto *si = static_cast<PKCS7_SIGNER_INFO *>(KOVREL_sk_get(PKCS7_get_signer_info(token), 0));
    return PKCS7_get_signed_attribute(si, nid);
}

// The digest chosen for the certificate id selects the attribute. None or SHA-1 gives the first
// SigningCertificate form, and any other digest here gives the second form, which can name its
// algorithm. Either one must be present without the other, and both must pass verification with an
// RSA and with a P-256 signer.
TEST_F(TsCreate, EssAttributeFollowsItsDigest) {
    struct Row {
        const EVP_MD *md;
        bool v2;
        bool hash_alg;
    };
    const Row rows[] = {
        {nullptr, false, false}, {EVP_sha1(), false, false}, {EVP_sha256(), true, false}, {EVP_sha384(), true, true}};
    for (const std::string signer : {"tsa", "p256"}) {
        for (const Row &r : rows) {
            Clock clock;
            RespCtx ctx = responder(&clock, signer);
            TS_RESP_CTX_set_ess_cert_id_digest(ctx.get(), r.md);
            Req req = make_request({});
            Resp resp = respond(ctx.get(), req.get());
            ASSERT_EQ(status_of(resp.get()), TS_STATUS_GRANTED) << signer;
            const ASN1_TYPE *v1 = signed_attr(resp.get(), NID_id_smime_aa_signingCertificate);
            const ASN1_TYPE *v2 = signed_attr(resp.get(), NID_id_smime_aa_signingCertificateV2);
            EXPECT_EQ(v1 != nullptr, !r.v2);
            // An assertion and not an expectation, since the block below reads through this
            // pointer.
            ASSERT_EQ(v2 != nullptr, r.v2);
            if (r.v2) {
                const unsigned char *p = v2->value.sequence->data;
                ESS_SIGNING_CERT_V2 *sc = d2i_ESS_SIGNING_CERT_V2(nullptr, &p, v2->value.sequence->length);
                ASSERT_NE(sc, nullptr);
                ESS_SIGNING_CERT_V2_free(sc);
                // SHA-256 is the default and left out (RFC 5035).
                const Bytes seq(v2->value.sequence->data, v2->value.sequence->data + v2->value.sequence->length);
                // The encoded object identifier of SHA-384. Searching the raw attribute for it
                // shows whether the algorithm was written out, which a decoded record with the
                // default filled in might not reveal.
                const Bytes sha384_oid = hex("0609608648016503040202");
                EXPECT_EQ(std::search(seq.begin(), seq.end(), sha384_oid.begin(), sha384_oid.end()) != seq.end(),
                          r.hash_alg);
            }
            VerifyCtx v = verifier(req.get());
            EXPECT_EQ(TS_RESP_verify_response(v.get(), resp.get()), 1) << signer;
            ERR_clear_all();
        }
    }
}

// The two mistakes are found at different moments. A certificate without the time-stamping purpose
// is refused when it is set; a key that does not belong to the certificate is noticed when a
// response is signed, and then gives a rejection response.
TEST_F(TsCreate, SignerMustBeATimeStampingCertificateWithItsKey) {
    RespCtx ctx(TS_RESP_CTX_new());
    Cert plain = cert("plain");
    EXPECT_EQ(TS_RESP_CTX_set_signer_cert(ctx.get(), plain.get()), 0);
    EXPECT_EQ(take_oldest().reason, TS_R_INVALID_SIGNER_CERTIFICATE_PURPOSE);
    Clock clock;
    RespCtx mixed = responder(&clock);
    Key other = key("p256");
    // Replaces the RSA key set by responder() with an elliptic curve key, while the RSA
    // certificate stays.
    TS_RESP_CTX_set_signer_key(mixed.get(), other.get());
    Req req = make_request({});
    Resp resp = respond(mixed.get(), req.get());
    EXPECT_EQ(first_text(resp.get()), "Error during signature generation.");
    EXPECT_TRUE(queue_has(ERR_LIB_TS, TS_R_PRIVATE_KEY_DOES_NOT_MATCH_CERTIFICATE));
}

// --- verification -------------------------------------------------------

// An extension callback that alters the TSTInfo before it is signed, to
// make tokens a TSA would not.
struct Tamper {
    // With the defaults the callback leaves the token as it would have been, so a test states just
    // the one change it needs.
    long version = 1;
    bool other_tsa = false;
};
// Must point to a live object for as long as a responder using the callback is at work, which
// tampered ensures by setting it just before the response is made.
const Tamper *tamper_with = nullptr;  // the extension callback is handed no data
int tamper(TS_RESP_CTX *ctx, X509_EXTENSION *, void *) {
    const Tamper *t = tamper_with;
    // The extension callback runs after the TSTInfo was filled in and before it is signed. What is
    // changed here is therefore covered by a correct signature, and the verifier has to refuse the
    // token for its content and not for a broken signature.
    TS_TST_INFO *tst = TS_RESP_CTX_get_tst_info(ctx);
    TS_TST_INFO_set_version(tst, t->version);
    if (t->other_tsa) {
        GENERAL_NAME *gn = GENERAL_NAME_new();
        ASN1_IA5STRING *dns = ASN1_IA5STRING_new();
        ASN1_STRING_set1_data(dns, "other.kovrel.test", 17);
        // The name takes over the string, so just the name is freed below, after the TSTInfo has
        // copied it.
        GENERAL_NAME_set0_value(gn, GEN_DNS, dns);
        TS_TST_INFO_set_tsa(tst, gn);
        GENERAL_NAME_free(gn);
    }
    return 1;
}

Resp tampered(const Tamper &t, RequestSpec s = {}) {
    Clock clock;
    RespCtx ctx = responder(&clock);
    tamper_with = &t;
    TS_RESP_CTX_set_extension_cb(ctx.get(), tamper, nullptr);
    // Without an extension in the request the callback would not be called and the token would
    // come out unchanged, so the field is set whatever the caller passed.
    s.extension = true;
    Req req = make_request(s);
    Resp r = respond(ctx.get(), req.get());
    EXPECT_EQ(status_of(r.get()), TS_STATUS_GRANTED);
    return r;
}

// One good response is checked against contexts made from differing requests. The response does
// not change: each row alters what the verifier expects or which checks are switched on.
TEST_F(TsVerify, EachCheckRefusesWithItsReason) {
    Clock clock;
    RespCtx ctx = responder(&clock);
    RequestSpec with_nonce;
    with_nonce.nonce = 5;
    with_nonce.policy = kPolicy;
    Req req = make_request(with_nonce);
    Resp good = respond(ctx.get(), req.get());
    ASSERT_EQ(status_of(good.get()), TS_STATUS_GRANTED);

    struct Row {
        const char *name;
        unsigned flags;
        RequestSpec expect;  // the request the context is made from
        int reason;
    };
    RequestSpec other_policy = with_nonce;
    other_policy.policy = kOtherPolicy;
    RequestSpec other_nonce = with_nonce;
    other_nonce.nonce = 6;
    RequestSpec other_imprint = with_nonce;
    // The same four bytes under SHA-1: the imprint differs in algorithm and in length although the
    // data is the same.
    other_imprint.md = EVP_sha1();
    RequestSpec no_nonce = with_nonce;
    no_nonce.nonce = 0;
    RequestSpec no_policy = with_nonce;
    no_policy.policy = nullptr;
    const Row rows[] = {
        {"request-made set", 0x6F, with_nonce, 0},
        {"policy", TS_VFY_POLICY, other_policy, TS_R_POLICY_MISMATCH},
        {"imprint", TS_VFY_IMPRINT, other_imprint, TS_R_MESSAGE_IMPRINT_MISMATCH},
        {"nonce", TS_VFY_NONCE, other_nonce, TS_R_NONCE_MISMATCH},
        {"nonce skipped without one", 0x6F, no_nonce, 0},
        {"policy skipped without one", 0x6F, no_policy, 0},
        // A check asked for by hand with nothing to compare fails.
        {"policy flag, no policy", TS_VFY_POLICY, no_policy, TS_R_POLICY_MISMATCH},
        {"nonce flag, no nonce", TS_VFY_NONCE, no_nonce, TS_R_NONCE_MISMATCH},
        {"tsa name flag, no name", TS_VFY_TSA_NAME, with_nonce, TS_R_TSA_UNTRUSTED},
        {"each flag alone: version", TS_VFY_VERSION, other_policy, 0},
        {"each flag alone: signature", TS_VFY_SIGNATURE, other_policy, 0},
        {"each flag alone: signer", TS_VFY_SIGNER, other_policy, 0},
    };
    for (const Row &r : rows) {
        ERR_clear_all();
        Req expect = make_request(r.expect);
        VerifyCtx v = verifier(expect.get());
        // 0x6F is the flag set that a context made from a request with policy and nonce has, as
        // ContextFromRequest checks. For such rows the flags are left as the request made them, so
        // that a request without nonce or policy skips that check. Other rows replace the flags
        // entirely, which switches a check on even with nothing to compare.
        if (r.flags != 0x6F) {
            TS_VERIFY_CTX_set_flags(v.get(), r.flags);
        }
        const int ok = TS_RESP_verify_response(v.get(), good.get());
        if (r.reason == 0) {
            EXPECT_EQ(ok, 1) << r.name << " " << take_oldest().reason;
        } else {
            EXPECT_EQ(ok, 0) << r.name;
            const kvrl_test::Raised e = take_oldest();
            EXPECT_EQ(e.lib, ERR_LIB_TS) << r.name;
            EXPECT_EQ(e.reason, r.reason) << r.name;
        }
    }
    // The token of a request without nonce: "nonce not returned".
    Req plain = make_request({});
    Resp no_nonce_resp = respond(ctx.get(), plain.get());
    // The context comes from the request with nonce 5 while the response answers one without a
    // nonce. A nonce that is absent has its own reason, apart from a nonce with the wrong value.
    VerifyCtx v = verifier(req.get());
    TS_VERIFY_CTX_set_flags(v.get(), TS_VFY_NONCE);
    EXPECT_EQ(TS_RESP_verify_response(v.get(), no_nonce_resp.get()), 0);
    EXPECT_EQ(take_oldest().reason, TS_R_NONCE_NOT_RETURNED);
    // Data: the digest of the data BIO.
    for (const char *data : {"data", "other"}) {
        VerifyCtx dv = verifier(plain.get());
        TS_VERIFY_CTX_set_flags(dv.get(), TS_VFY_DATA | TS_VFY_SIGNATURE);
        // The context owns the BIO from here on. It is read to its end while the digest is
        // computed, so each round needs a new context and a new BIO.
        TS_VERIFY_CTX_set0_data(dv.get(), BIO_new_mem_buf(data, static_cast<int>(std::strlen(data))));
        const int ok = TS_RESP_verify_response(dv.get(), no_nonce_resp.get());
        EXPECT_EQ(ok, std::strcmp(data, "data") == 0 ? 1 : 0) << data;
        if (!ok) {
            EXPECT_EQ(take_oldest().reason, TS_R_MESSAGE_IMPRINT_MISMATCH);
        }
    }
}

// The tokens here are correctly signed over altered content, so the flags decide which check gets
// to refuse them.
TEST_F(TsVerify, TamperedTokensAreRefused) {
    Tamper v2;
    v2.version = 2;
    Resp r = tampered(v2);
    Req req = make_request({});
    VerifyCtx v = verifier(req.get());
    EXPECT_EQ(TS_RESP_verify_response(v.get(), r.get()), 0);
    EXPECT_EQ(take_oldest().reason, TS_R_UNSUPPORTED_VERSION);

    Tamper other;
    other.other_tsa = true;
    Resp r2 = tampered(other);
    // The signer check alone: a TSA name makes the signature checked too.
    VerifyCtx v2ctx(TS_REQ_to_TS_VERIFY_CTX(req.get(), nullptr));
    TS_VERIFY_CTX_set_flags(v2ctx.get(), TS_VFY_SIGNER);
    TS_VERIFY_CTX_set0_store(v2ctx.get(), store_of("ca"));
    EXPECT_EQ(TS_RESP_verify_response(v2ctx.get(), r2.get()), 0);
    EXPECT_EQ(take_oldest().reason, TS_R_TSA_NAME_MISMATCH);
    // Without a store, that signature check is what fails.
    VerifyCtx nostore(TS_REQ_to_TS_VERIFY_CTX(req.get(), nullptr));
    TS_VERIFY_CTX_set_flags(nostore.get(), TS_VFY_SIGNER);
    EXPECT_EQ(TS_RESP_verify_response(nostore.get(), r2.get()), 0);
    EXPECT_EQ(take_oldest().reason, TS_R_CERTIFICATE_VERIFY_ERROR);
}

TEST_F(TsVerify, SignatureChecks) {
    Clock clock;
    RespCtx ctx = responder(&clock);
    Req req = make_request({});
    Resp good = respond(ctx.get(), req.get());
    // Borrowed from the response, which keeps ownership. Cases that alter the token therefore work
    // on a copy, and the final case can still use this one.
    PKCS7 *token = TS_RESP_get_token(good.get());
    // Untrusted chain.
    {
        X509_STORE *rogue = store_of("rogue");
        // The store stays with the caller in this function, in contrast to a store given to a
        // verification context, so each block frees its own.
        EXPECT_EQ(TS_RESP_verify_signature(token, nullptr, rogue, nullptr), 0);
        const kvrl_test::Raised e = take_oldest();
        EXPECT_EQ(e.reason, TS_R_CERTIFICATE_VERIFY_ERROR);
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix. The rest of the text is the reason given by the certificate check and is not
        // fixed here.
        EXPECT_EQ(e.data.rfind("Verify error:", 0), 0u) << e.data;
        X509_STORE_free(rogue);
    }
    // A signer from the rogue CA is refused by the real store.
    {
        Clock c2;
        RespCtx rctx = responder(&c2, "rogue_tsa");
        Resp rr = respond(rctx.get(), req.get());
        X509_STORE *s = store_of("ca");
        EXPECT_EQ(TS_RESP_verify_signature(TS_RESP_get_token(rr.get()), nullptr, s, nullptr), 0);
        EXPECT_EQ(take_oldest().reason, TS_R_CERTIFICATE_VERIFY_ERROR);
        X509_STORE_free(s);
    }
    // The signer is handed back.
    {
        X509_STORE *s = store_of("ca");
        X509 *signer = nullptr;
        EXPECT_EQ(TS_RESP_verify_signature(token, nullptr, s, &signer), 1);
        Cert want = cert("tsa");
        ASSERT_NE(signer, nullptr);
        EXPECT_EQ(X509_compare(signer, want.get()), 0);
        // The signer handed back carries a reference of its own, which the caller has to release.
        X509_free(signer);
        X509_STORE_free(s);
    }
    // Null and non-signed tokens.
    EXPECT_EQ(TS_RESP_verify_signature(nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(take_oldest().reason, TS_R_INVALID_NULL_POINTER);
    P7 data(PKCS7_new());
    PKCS7_set_type(data.get(), NID_pkcs7_data);
    EXPECT_EQ(TS_RESP_verify_signature(data.get(), nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(take_oldest().reason, TS_R_WRONG_CONTENT_TYPE);
    // Two signers.
    {
        P7 two(PKCS7_dup(token));
        Cert c = cert("tsa");
        Key k = key("tsa");
        ASSERT_NE(PKCS7_add_signature(two.get(), c.get(), k.get(), EVP_sha256()), nullptr);
        // No store is given: the number of signers is checked before any trust is needed, so the
        // call fails with this reason and not with a certificate error.
        EXPECT_EQ(TS_RESP_verify_signature(two.get(), nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(take_oldest().reason, TS_R_THERE_MUST_BE_ONE_SIGNER);
    }
    // A wrong ESS hash: the certificate id names another certificate.
    {
        P7 bad(PKCS7_dup(token));
        auto *si = static_cast<PKCS7_SIGNER_INFO *>(KOVREL_sk_get(PKCS7_get_signer_info(bad.get()), 0));
        const ASN1_TYPE *attr = PKCS7_get_signed_attribute(si, NID_id_smime_aa_signingCertificate);
        ASSERT_NE(attr, nullptr);
        // The last byte of the SHA-1 hash (the id ends with it: no issuer and serial).
        ASN1_STRING *seq = attr->value.sequence;
        // Flips one bit of the stored attribute in place, through a cast because the accessor
        // returns read-only bytes. The length stays the same, so the attribute still decodes and
        // simply names a certificate that is not the signer.
        const_cast<unsigned char *>(ASN1_STRING_get0_data(seq))[ASN1_STRING_length(seq) - 1] ^= 1;
        X509_STORE *s = store_of("ca");
        EXPECT_EQ(TS_RESP_verify_signature(bad.get(), nullptr, s, nullptr), 0);
        EXPECT_TRUE(queue_has(ERR_LIB_ESS, ESS_R_ESS_CERT_ID_NOT_FOUND));
        X509_STORE_free(s);
    }
    // A changed TSTInfo breaks the signature.
    {
        Bytes d = der(token, i2d_PKCS7);
        const Bytes tst = der(TS_RESP_get_tst_info(good.get()), i2d_TS_TST_INFO);
        // The TSTInfo lies in the token as plain DER, so its encoding can be found by a byte
        // search. The check that follows matters, as writing through the end position would be out
        // of bounds.
        auto at = std::search(d.begin(), d.end(), tst.begin(), tst.end());
        ASSERT_NE(at, d.end());
        // Only the last byte of the TSTInfo changes and no length does, so the token decodes as
        // before and the failure comes from comparing the digest of the content.
        at[tst.size() - 1] ^= 1;  // inside genTime's last digit
        const unsigned char *p = d.data();
        P7 changed(d2i_PKCS7(nullptr, &p, static_cast<long>(d.size())));
        ASSERT_NE(changed, nullptr);
        X509_STORE *s = store_of("ca");
        EXPECT_EQ(TS_RESP_verify_signature(changed.get(), nullptr, s, nullptr), 0);
        EXPECT_TRUE(queue_has(ERR_LIB_TS, TS_R_SIGNATURE_FAILURE));
        X509_STORE_free(s);
    }
    // A bare token through TS_RESP_verify_token.
    VerifyCtx v = verifier(req.get());
    EXPECT_EQ(TS_RESP_verify_token(v.get(), token), 1);
}

// Verifying a response that carries no token must explain why there is none. The message is put
// together from the status, the texts joined with a slash and the names of the failure bits, and
// parts that are missing appear as "unspecified".
TEST_F(TsVerify, RefusedResponsesReportTheirStatus) {
    struct Row {
        // Bits are counted from the top bit of the first byte after the count of unused bits. In
        // 03 02 07 80 the single bit is 0, badAlg. In 03 03 00 24 03 the byte 24 gives bits 2 and
        // 5 and the byte 03 gives bits 14 and 15, the four names expected in the last row.
        const char *status_info;
        const char *data;
    };
    // PKIStatusInfo as DER: status, texts, failure bits.
    const Row rows[] = {
        {"301e02010230150c13426164206d657373616765206469676573742e03020204",
         "status code: rejection, status text: Bad message digest., failure codes: badDataFormat"},
        {"3003020109", "status code: unknown code, status text: unspecified, failure codes: unspecified"},
        {"3003020103", "status code: waiting, status text: unspecified, failure codes: unspecified"},
        {"301202010230090c01610c01620c016303020780",
         "status code: rejection, status text: a/b/c, failure codes: badAlg"},
        {"30080201050303002403",
         "status code: revocationNotification, status text: unspecified, failure codes: "
         "badRequest,badDataFormat,timeNotAvailable,unacceptedPolicy"},
    };
    Req req = make_request({});
    for (const Row &r : rows) {
        const Bytes d = response_der(r.status_info, {});
        const unsigned char *p = d.data();
        Resp resp(d2i_TS_RESP(nullptr, &p, static_cast<long>(d.size())));
        ASSERT_NE(resp, nullptr) << r.status_info;
        VerifyCtx v = verifier(req.get());
        EXPECT_EQ(TS_RESP_verify_response(v.get(), resp.get()), 0);
        const kvrl_test::Raised e = take_oldest();
        EXPECT_EQ(e.reason, TS_R_NO_TIME_STAMP_TOKEN);
        EXPECT_EQ(e.data, r.data);
    }
}

TEST_F(TsVerify, ContextFromRequest) {
    RequestSpec s;
    Req req = make_request(s);
    VerifyCtx v(TS_REQ_to_TS_VERIFY_CTX(req.get(), nullptr));
    ASSERT_NE(v, nullptr);
    // Adding no flags returns the current set, which makes the call usable for reading it. The
    // flags for policy and nonce are missing because the request has neither.
    EXPECT_EQ(TS_VERIFY_CTX_add_flags(v.get(), 0), 0x6Fu & ~(TS_VFY_POLICY | TS_VFY_NONCE));
    s.nonce = 3;
    s.policy = kPolicy;
    Req full = make_request(s);
    // Passing an existing context refills it from the new request and returns the same pointer, so
    // its ownership does not change and the wrapper still frees it once.
    EXPECT_EQ(TS_REQ_to_TS_VERIFY_CTX(full.get(), v.get()), v.get());
    EXPECT_EQ(TS_VERIFY_CTX_add_flags(v.get(), 0), 0x6Fu);
    // Setting replaces the flags where adding keeps the old ones: the result is 1 and not the
    // union with the earlier set.
    EXPECT_EQ(TS_VERIFY_CTX_set_flags(v.get(), 1), 1u);
    TS_VERIFY_CTX_cleanup(v.get());
    EXPECT_EQ(TS_VERIFY_CTX_add_flags(v.get(), 0), 0u);
    TS_VERIFY_CTX_init(v.get());
    // Allocated with the library's allocator because the context takes the buffer over and frees
    // it. Its bytes are never read here.
    unsigned char *imprint = static_cast<unsigned char *>(KOVREL_malloc(4));
    EXPECT_EQ(TS_VERIFY_CTX_set0_imprint(v.get(), imprint, 4), 1);
    // An empty imprint cannot make a context.
    RequestSpec empty;
    empty.imprint_len = 0;
    Req e = make_request(empty);
    EXPECT_EQ(TS_REQ_to_TS_VERIFY_CTX(e.get(), nullptr), nullptr);
}

// A context made from a request checks the token's signature and chain
// whether or not the TSTInfo names a TSA: without the trust a response is
// refused, and a changed byte of the signature is refused even with it.
TEST_F(TsVerify, ContextFromRequestChecksTheSignature) {
    Clock clock;
    RespCtx rctx = responder(&clock);
    RequestSpec spec;
    spec.nonce = 9;
    spec.policy = kPolicy;
    Req req = make_request(spec);
    Resp good = respond(rctx.get(), req.get());
    ASSERT_EQ(status_of(good.get()), TS_STATUS_GRANTED);
    // States the precondition of the test: the token names no TSA, so the signature is not checked
    // merely because of such a name.
    ASSERT_EQ(TS_TST_INFO_get_tsa(TS_RESP_get_tst_info(good.get())), nullptr);
    // The same response with one byte of the token's signature flipped.
    const Bytes d = der(good.get(), i2d_TS_RESP);
    auto *si = static_cast<PKCS7_SIGNER_INFO *>(KOVREL_sk_get(PKCS7_get_signer_info(TS_RESP_get_token(good.get())), 0));
    const ASN1_OCTET_STRING *sig = si->enc_digest;
    Bytes flipped_der = d;
    // Looks for the signature's bytes in the encoded response. The byte in the middle is changed,
    // which alters the value and leaves every DER length as it was, so the response still decodes.
    const auto at = std::search(flipped_der.begin(), flipped_der.end(), sig->data, sig->data + sig->length);
    ASSERT_NE(at, flipped_der.end());
    at[sig->length / 2] ^= 0x01;
    const unsigned char *p = flipped_der.data();
    Resp flipped(d2i_TS_RESP(nullptr, &p, static_cast<long>(flipped_der.size())));
    ASSERT_NE(flipped, nullptr);

    struct Row {
        const char *name;
        TS_RESP *resp;
        bool trusted;  // the fixtures' CA in the store, else an empty store
        int ok;
        int reason;
    };
    const Row rows[] = {
        {"good, trusted", good.get(), true, 1, 0},
        {"good, empty store", good.get(), false, 0, TS_R_CERTIFICATE_VERIFY_ERROR},
        {"flipped signature, trusted", flipped.get(), true, 0, TS_R_SIGNATURE_FAILURE},
        {"flipped signature, empty store", flipped.get(), false, 0, TS_R_CERTIFICATE_VERIFY_ERROR},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ERR_clear_all();
        VerifyCtx v(TS_REQ_to_TS_VERIFY_CTX(req.get(), nullptr));
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(TS_VERIFY_CTX_add_flags(v.get(), 0), 0x6Fu);
        // An empty store trusts nothing. Both rows using it expect the certificate error, whether
        // or not the signature is intact, while the signature error is expected once the chain can
        // be built. The context takes over either store.
        TS_VERIFY_CTX_set0_store(v.get(), r.trusted ? store_of("ca") : X509_STORE_new());
        EXPECT_EQ(TS_RESP_verify_response(v.get(), r.resp), r.ok);
        if (r.reason != 0) {
            EXPECT_TRUE(queue_has(ERR_LIB_TS, r.reason));
        }
    }
}

// A context made empty checks only the flags it is given, against the
// values it is given.
TEST_F(TsVerify, EmptyContextChecksWhatItIsGiven) {
    Clock clock;
    RespCtx rctx = responder(&clock);
    Req req = make_request({});
    Resp resp = respond(rctx.get(), req.get());
    ASSERT_EQ(status_of(resp.get()), TS_STATUS_GRANTED);
    VerifyCtx v(TS_VERIFY_CTX_new());
    ASSERT_NE(v, nullptr);
    // A context made without a request starts with no checks, so a response passed to it as it
    // stands would not be checked for anything.
    EXPECT_EQ(TS_VERIFY_CTX_add_flags(v.get(), 0), 0u);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned dlen = 0;
    ASSERT_TRUE(EVP_Digest("data", 4, digest, &dlen, EVP_sha256(), nullptr));
    struct Row {
        const char *name;
        uint8_t first;  // the expected imprint's first byte
        int ok;
        int reason;
    } rows[] = {
        {"same imprint", digest[0], 1, 0},
        {"other imprint", static_cast<uint8_t>(digest[0] ^ 1), 0, TS_R_MESSAGE_IMPRINT_MISMATCH},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // A new buffer for each round, because the context takes over the one it is given. The
        // second round hands the same context another buffer in place of the first.
        auto *imprint = static_cast<unsigned char *>(KOVREL_malloc(dlen));
        std::memcpy(imprint, digest, dlen);
        imprint[0] = r.first;
        // The signature flag is left out on purpose of isolation: no store is set, and the two
        // rows then differ in the imprint's first byte alone. No algorithm was given either, so
        // the comparison rests on the bytes and their length.
        TS_VERIFY_CTX_set_flags(v.get(), TS_VFY_VERSION | TS_VFY_IMPRINT);
        ASSERT_EQ(TS_VERIFY_CTX_set0_imprint(v.get(), imprint, dlen), 1);
        ERR_clear_all();
        EXPECT_EQ(TS_RESP_verify_token(v.get(), TS_RESP_get_token(resp.get())), r.ok);
        EXPECT_EQ(take_oldest().reason, r.reason);
    }
}

// The TSTInfo's imprint algorithm decides the data check: one that cannot
// be fetched fails with only the fetch's own errors (no time-stamp error of
// its own), and a parameter other than NULL never matches, by data or by an
// expected imprint.
TEST_F(TsVerify, ImprintAlgorithmOfTheTstInfo) {
    Clock clock;
    RespCtx rctx = responder(&clock);
    Req req = make_request({});
    Resp good = respond(rctx.get(), req.get());
    ASSERT_EQ(status_of(good.get()), TS_STATUS_GRANTED);
    // The response with its TSTInfo's algorithm changed by `change`.
    auto with_algorithm = [&](void (*change)(X509_ALGOR *)) {
        Resp r(TS_RESP_new());
        Tst tst(TS_TST_INFO_dup(TS_RESP_get_tst_info(good.get())));
        EXPECT_NE(r, nullptr);
        EXPECT_NE(tst, nullptr);
        change(TS_MSG_IMPRINT_get_algo(TS_TST_INFO_get_msg_imprint(tst.get())));
        EXPECT_EQ(TS_RESP_set_status_info(r.get(), TS_RESP_get_status_info(good.get())), 1);
        TS_RESP_set_tst_info(r.get(), PKCS7_dup(TS_RESP_get_token(good.get())), tst.release());
        return r;
    };
    Resp unknown =
        with_algorithm([](X509_ALGOR *a) { X509_ALGOR_set0(a, OBJ_txt2obj("1.2.3.4.5", 1), V_ASN1_NULL, nullptr); });
    Resp with_param = with_algorithm([](X509_ALGOR *a) {
        ASN1_INTEGER *i = ASN1_INTEGER_new();
        // Even a parameter of value zero differs from NULL and from an absent one.
        ASN1_INTEGER_set(i, 0);
        X509_ALGOR_set0(a, OBJ_nid2obj(NID_SHA256), V_ASN1_INTEGER, i);
    });
    struct Row {
        const char *name;
        TS_RESP *resp;
        unsigned flags;
        int ts_reason;  // the time-stamp error on the queue, or 0 for none
    };
    const Row rows[] = {
        {"unknown algorithm, data", unknown.get(), TS_VFY_DATA, 0},
        {"parameter, data", with_param.get(), TS_VFY_DATA, TS_R_MESSAGE_IMPRINT_MISMATCH},
        {"parameter, imprint", with_param.get(), TS_VFY_IMPRINT, TS_R_MESSAGE_IMPRINT_MISMATCH},
        {"unchanged, data", good.get(), TS_VFY_DATA, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ERR_clear_all();
        VerifyCtx v(TS_REQ_to_TS_VERIFY_CTX(req.get(), nullptr));
        ASSERT_NE(v, nullptr);
        TS_VERIFY_CTX_set_flags(v.get(), r.flags);
        TS_VERIFY_CTX_set0_data(v.get(), BIO_new_mem_buf("data", 4));
        // The expected result cannot be read from ts_reason, since the unknown algorithm fails
        // without a time-stamp error. The unchanged response is the one row that has to succeed.
        const bool unchanged = r.resp == good.get();
        EXPECT_EQ(TS_RESP_verify_response(v.get(), r.resp), unchanged ? 1 : 0);
        // Kept apart from the reason, so that a time-stamp error with reason 0 would still be
        // seen. Errors of other libraries are taken off the queue and passed over.
        bool ts_error = false;
        int reason = 0;
        for (uint32_t e; (e = ERR_take_oldest_code()) != 0;) {
            if (ERR_CODE_LIB(e) == ERR_LIB_TS) {
                ts_error = true;
                reason = ERR_CODE_REASON(e) & 0xFFF;
            }
        }
        EXPECT_EQ(ts_error, r.ts_reason != 0);
        EXPECT_EQ(reason, r.ts_reason);
    }
}

// --- printing ---------------------------------------------------------

TEST_F(TsPrint, GoldenTexts) {
    // Sets values whose printed form is special: a negative serial, an accuracy with nothing but
    // micros, and a nonce. The clock still holds half a second, which the text does not show
    // because no precision digits are set.
    Clock clock;
    RespCtx ctx = responder(&clock);
    TS_RESP_CTX_add_flags(ctx.get(), TS_ORDERING);
    TS_RESP_CTX_set_accuracy(ctx.get(), 0, 0, 7);
    Integer serial(ASN1_INTEGER_new());
    ASN1_INTEGER_set(serial.get(), -0x1F);
    // The lambda captures nothing, so it converts to a plain function pointer, and the serial
    // reaches it through the data argument. It returns a duplicate because the responder frees
    // what the callback returns while the wrapper here still owns the original.
    TS_RESP_CTX_set_serial_cb(
        ctx.get(), [](TS_RESP_CTX *, void *d) { return ASN1_INTEGER_dup(static_cast<ASN1_INTEGER *>(d)); },
        serial.get());
    RequestSpec s;
    s.nonce = 0x1234;
    s.md = EVP_sha1();
    Req req = make_request(s);
    Resp resp = respond(ctx.get(), req.get());
    Bio out(BIO_new(BIO_s_mem()));
    // The expected dump shows 20 bytes of SHA-1, sixteen on the first line and four on the second.
    // The token names the default policy although the request, printed below, leaves it
    // unspecified.
    ASSERT_EQ(TS_RESP_print_bio(out.get(), resp.get()), 1);
    EXPECT_EQ(mem_text(out.get()),
              "Status info:\n"
              "Status: Granted.\n"
              "Status description: unspecified\n"
              "Failure info: unspecified\n"
              "\nTST info:\n"
              "Version: 1\n"
              "Policy OID: 1.3.6.1.4.1.99999.1\n"
              "Hash Algorithm: sha1\n"
              "Message data:\n"
              "    0000 - a1 7c 9a aa 61 e8 0a 1b-f7 1d 0d 85 0a f4 e5 ba   .|..a...........\n"
              "    0010 - a9 80 0b bd                                       ....\n"
              "Serial number: 0x-1F\n"
              "Time stamp: Dec 30 12:34:56 2026 GMT\n"
              "Accuracy: unspecified seconds, unspecified millis, 0x07 micros\n"
              "Ordering: yes\n"
              "Nonce: 0x1234\n"
              "TSA: unspecified\n"
              "Extensions:\n");
    Bio rout(BIO_new(BIO_s_mem()));
    ASSERT_EQ(TS_REQ_print_bio(rout.get(), req.get()), 1);
    EXPECT_EQ(mem_text(rout.get()),
              "Version: 1\n"
              "Hash Algorithm: sha1\n"
              "Message data:\n"
              "    0000 - a1 7c 9a aa 61 e8 0a 1b-f7 1d 0d 85 0a f4 e5 ba   .|..a...........\n"
              "    0010 - a9 80 0b bd                                       ....\n"
              "Policy OID: unspecified\n"
              "Nonce: 0x1234\n"
              "Certificate required: yes\n"
              "Extensions:\n");
    // A null record is refused with 0 by these printers, and so differs from a record with absent
    // fields, which prints as "unspecified".
    EXPECT_EQ(TS_REQ_print_bio(rout.get(), nullptr), 0);
    EXPECT_EQ(TS_TST_INFO_print_bio(rout.get(), nullptr), 0);
}

TEST_F(TsPrint, StatusInfoTable) {
    struct Row {
        // In 03 02 02 84 two bits are unused and the byte 84 sets bits 0 and 5, which gives the
        // two failure texts of the third row. In 03 02 06 40 the byte sets bit 1, which has no
        // text, so the line reads as if no bit were set.
        const char *der;
        const char *text;
    };
    const Row rows[] = {
        {"3003020106", "Status: out of bounds\nStatus description: unspecified\nFailure info: unspecified\n"},
        {"301202010230090c01610c01620c016303020780",
         "Status: Rejected.\nStatus description: a\n\tb\n\tc\n"
         "Failure info: unrecognized or unsupported algorithm identifier\n"},
        {"300702010203020284",
         "Status: Rejected.\nStatus description: unspecified\nFailure info: unrecognized or unsupported algorithm "
         "identifier, the data submitted has the wrong format\n"},
        // Bit 1 has no text.
        {"300702010203020640", "Status: Rejected.\nStatus description: unspecified\nFailure info: unspecified\n"},
    };
    for (const Row &r : rows) {
        const Bytes d = hex(r.der);
        const unsigned char *p = d.data();
        std::unique_ptr<TS_STATUS_INFO, Free<TS_STATUS_INFO, TS_STATUS_INFO_free>> si(
            d2i_TS_STATUS_INFO(nullptr, &p, static_cast<long>(d.size())));
        ASSERT_NE(si, nullptr) << r.der;
        Bio out(BIO_new(BIO_s_mem()));
        ASSERT_EQ(TS_STATUS_INFO_print_bio(out.get(), si.get()), 1);
        EXPECT_EQ(mem_text(out.get()), r.text) << r.der;
    }
    std::unique_ptr<TS_STATUS_INFO, Free<TS_STATUS_INFO, TS_STATUS_INFO_free>> si(TS_STATUS_INFO_new());
    TS_STATUS_INFO_set_status(si.get(), 2);
    Bio out(BIO_new(BIO_s_mem()));
    Integer zero(ASN1_INTEGER_new());
    EXPECT_EQ(TS_ASN1_INTEGER_print_bio(out.get(), zero.get()), 1);
    // A new integer that was never set prints as "0x0" and not as a bare prefix.
    EXPECT_EQ(mem_text(out.get()), "0x0");
    Bio rout(BIO_new(BIO_s_mem()));
    Resp rejected(TS_RESP_new());
    TS_RESP_set_status_info(rejected.get(), si.get());
    ASSERT_EQ(TS_RESP_print_bio(rout.get(), rejected.get()), 1);
    // For a response without token the printer writes this note in place of the TSTInfo and still
    // succeeds.
    EXPECT_NE(mem_text(rout.get()).find("\nTST info:\nNot included.\n"), std::string::npos);
}

// --- configuration ----------------------------------------------------

struct Conf {
    // Owns one configuration for the length of a test. It has a destructor and no copy handling,
    // so it must not be copied, or the configuration would be freed twice.
    CONF *conf = NCONF_new(nullptr);
    explicit Conf(const std::string &text) {
        Bio b(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
        long line = 0;
        // On a parse error the number of the offending line is shown in the failure message.
        EXPECT_EQ(NCONF_load_bio(conf, b.get(), &line), 1) << line;
    }
    ~Conf() { NCONF_free(conf); }
};

// A complete section with paths pointing to the fixtures. One of the other policies is written as
// name and value, "p:1.3.6.1.4.1.99999.3"; the value is what counts, as the test requests exactly
// that policy. The key for the certificate id's digest is left out, so that its default is
// exercised.
std::string tsa_section() {
    return "[ tsa ]\ndefault_tsa = tsa_config1\n[ tsa_config1 ]\n"
           "serial = " +
           path_of("serial") +
           "\n"
           "signer_cert = " +
           path_of("tsa.pem") +
           "\n"
           "certs = " +
           path_of("ca.pem") +
           "\n"
           "signer_key = " +
           path_of("tsa.key") +
           "\n"
           "signer_digest = sha256\n"
           "default_policy = 1.3.6.1.4.1.99999.1\n"
           "other_policies = 1.3.6.1.4.1.99999.2, p:1.3.6.1.4.1.99999.3\n"
           "digests = sha1, sha256, sha512\n"
           "accuracy = secs:1, millisecs:500\n"
           "clock_precision_digits = 3\n"
           "ordering = yes\n"
           "tsa_name = yes\n"
           "ess_cert_id_chain = no\n";
}

// Returns the length of the string it is handed as the serial number. The test can thus tell from
// the token that the value of the "serial" key reached the callback as its data, without any file
// being read.
ASN1_INTEGER *counter_serial(TS_RESP_CTX *, void *data) {
    ASN1_INTEGER *i = ASN1_INTEGER_new();
    ASN1_INTEGER_set(i, static_cast<long>(std::strlen(static_cast<const char *>(data))));
    return i;
}

TEST_F(TsConf, ResponderFromATsaSection) {
    Conf c(tsa_section());
    const char *section = TS_CONF_get_tsa_section(c.conf, nullptr);
    ASSERT_STREQ(section, "tsa_config1");
    // A section name given by the caller is used as it is and does not have to exist in the
    // configuration.
    EXPECT_STREQ(TS_CONF_get_tsa_section(c.conf, "given"), "given");
    RespCtx ctx(TS_RESP_CTX_new());
    EXPECT_EQ(TS_CONF_set_serial(c.conf, section, counter_serial, ctx.get()), 1);
    // A null value argument, here and in the calls below, means that the value is taken from the
    // section. A value that is given is used instead, as the next test does with a configuration
    // lacking the key.
    EXPECT_EQ(TS_CONF_set_signer_cert(c.conf, section, nullptr, ctx.get()), 1);
    EXPECT_EQ(TS_CONF_set_certs(c.conf, section, nullptr, ctx.get()), 1);
    EXPECT_EQ(TS_CONF_set_signer_key(c.conf, section, nullptr, nullptr, ctx.get()), 1);
    EXPECT_EQ(TS_CONF_set_signer_digest(c.conf, section, nullptr, ctx.get()), 1);
    EXPECT_EQ(TS_CONF_set_def_policy(c.conf, section, nullptr, ctx.get()), 1);
    EXPECT_EQ(TS_CONF_set_other_policies(c.conf, section, ctx.get()), 1);
    EXPECT_EQ(TS_CONF_set_digests(c.conf, section, ctx.get()), 1);
    EXPECT_EQ(TS_CONF_set_accuracy(c.conf, section, ctx.get()), 1);
    EXPECT_EQ(TS_CONF_set_clock_precision_digits(c.conf, section, ctx.get()), 1);
    EXPECT_EQ(TS_CONF_set_ordering(c.conf, section, ctx.get()), 1);
    EXPECT_EQ(TS_CONF_set_tsa_name(c.conf, section, ctx.get()), 1);
    EXPECT_EQ(TS_CONF_set_ess_cert_id_chain(c.conf, section, ctx.get()), 1);
    EXPECT_EQ(TS_CONF_set_ess_cert_id_alg(c.conf, section, ctx.get()), 1);
    // Nothing may be left on the queue, not even by looking up the key that is absent from the
    // section.
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    Clock clock;
    // With three precision digits this becomes ".123" in genTime, which proves that the configured
    // precision is in effect and that the rest is cut off.
    clock.usec = 123456;
    TS_RESP_CTX_set_time_cb(ctx.get(), fixed_time, &clock);
    RequestSpec s;
    s.policy = "1.3.6.1.4.1.99999.3";
    Req req = make_request(s);
    Resp resp = respond(ctx.get(), req.get());
    ASSERT_EQ(status_of(resp.get()), TS_STATUS_GRANTED) << first_text(resp.get());
    TS_TST_INFO *tst = TS_RESP_get_tst_info(resp.get());
    EXPECT_EQ(ASN1_INTEGER_get(TS_TST_INFO_get_serial(tst)), static_cast<long>(path_of("serial").size()));
    EXPECT_EQ(TS_TST_INFO_get_ordering(tst), 1);
    EXPECT_NE(TS_TST_INFO_get_tsa(tst), nullptr);
    const TS_ACCURACY *acc = TS_TST_INFO_get_accuracy(tst);
    ASSERT_NE(acc, nullptr);
    EXPECT_EQ(ASN1_INTEGER_get(TS_ACCURACY_get_seconds(acc)), 1);
    EXPECT_EQ(ASN1_INTEGER_get(TS_ACCURACY_get_millis(acc)), 500);
    EXPECT_EQ(TS_ACCURACY_get_micros(acc), nullptr);
    const ASN1_GENERALIZEDTIME *t = TS_TST_INFO_get_time(tst);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(t)), ASN1_STRING_length(t)),
              "20261230123456.123Z");
    // Without ess_cert_id_alg: SHA-256 ids (SigningCertificateV2).
    EXPECT_NE(signed_attr(resp.get(), NID_id_smime_aa_signingCertificateV2), nullptr);
    EXPECT_EQ(signed_attr(resp.get(), NID_id_smime_aa_signingCertificate), nullptr);
    VerifyCtx v = verifier(req.get());
    EXPECT_EQ(TS_RESP_verify_response(v.get(), resp.get()), 1);
}

// Shows which keys are optional and which are not, and that an error names its place as
// "section::key". Words such as "Yes" and "1" are refused for switches that know "yes" and "no".
TEST_F(TsConf, BadAndMissingValuesNameSectionAndKey) {
    using Setter = int (*)(CONF *, const char *, TS_RESP_CTX *);
    struct Row {
        const char *line;  // the section's only line
        Setter set;
        // The value 1 marks rows that have to succeed and leave the queue empty; anything else is
        // the reason of the expected failure.
        int want;          // 1, or the reason
        const char *data;  // the error data
    };
    const Row rows[] = {
        {"accuracy = secs:-1", TS_CONF_set_accuracy, TS_R_VAR_BAD_VALUE, "s::accuracy"},
        {"accuracy = minutes:1", TS_CONF_set_accuracy, TS_R_VAR_BAD_VALUE, "s::accuracy"},
        {"accuracy = secs:1x", TS_CONF_set_accuracy, TS_R_VAR_BAD_VALUE, "s::accuracy"},
        {"accuracy = secs:2, secs:3, microsecs", TS_CONF_set_accuracy, 1, ""},
        {"x = 1", TS_CONF_set_accuracy, 1, ""},
        {"x = 1", TS_CONF_set_digests, TS_R_VAR_LOOKUP_FAILURE, "s::digests"},
        {"digests =", TS_CONF_set_digests, TS_R_VAR_BAD_VALUE, "s::digests"},
        {"digests = sha256, nosuch", TS_CONF_set_digests, TS_R_VAR_BAD_VALUE, "s::digests"},
        {"ordering = Yes", TS_CONF_set_ordering, TS_R_VAR_BAD_VALUE, "s::ordering"},
        {"x = 1", TS_CONF_set_ordering, 1, ""},
        {"tsa_name = maybe", TS_CONF_set_tsa_name, TS_R_VAR_BAD_VALUE, "s::tsa_name"},
        {"ess_cert_id_chain = 1", TS_CONF_set_ess_cert_id_chain, TS_R_VAR_BAD_VALUE, "s::ess_cert_id_chain"},
        {"ess_cert_id_alg = nosuch", TS_CONF_set_ess_cert_id_alg, TS_R_VAR_BAD_VALUE, "s::ess_cert_id_alg"},
        {"other_policies = 1.2.3, not an oid", TS_CONF_set_other_policies, TS_R_VAR_BAD_VALUE, "s::other_policies"},
        {"x = 1", TS_CONF_set_other_policies, 1, ""},
    };
    for (const Row &r : rows) {
        ERR_clear_all();
        Conf c(std::string("[ s ]\n") + r.line + "\n");
        // A new context for each row, so no value set by an earlier row can hide a failure.
        RespCtx ctx(TS_RESP_CTX_new());
        const int ok = r.set(c.conf, "s", ctx.get());
        if (r.want == 1) {
            EXPECT_EQ(ok, 1) << r.line;
            EXPECT_EQ(ERR_peek_oldest_code(), 0u) << r.line;
        } else {
            EXPECT_EQ(ok, 0) << r.line;
            const kvrl_test::Raised e = take_oldest();
            EXPECT_EQ(e.lib, ERR_LIB_TS) << r.line;
            EXPECT_EQ(e.reason, r.want) << r.line;
            EXPECT_EQ(e.data, r.data) << r.line;
        }
    }
    // A value above six digits is refused, while text that is not a number is treated like a
    // missing key and accepted without an error.
    struct PrecisionRow {
        const char *line;
        int ok;
    };
    for (const PrecisionRow &r :
         {PrecisionRow{"clock_precision_digits = 7", 0}, PrecisionRow{"clock_precision_digits = 6", 1},
          PrecisionRow{"x = 1", 1}, PrecisionRow{"clock_precision_digits = abc", 1}}) {
        ERR_clear_all();
        Conf c(std::string("[ s ]\n") + r.line + "\n");
        RespCtx ctx(TS_RESP_CTX_new());
        EXPECT_EQ(TS_CONF_set_clock_precision_digits(c.conf, "s", ctx.get()), r.ok) << r.line;
        if (!r.ok) {
            const kvrl_test::Raised e = take_oldest();
            EXPECT_EQ(e.reason, TS_R_VAR_BAD_VALUE);
            EXPECT_EQ(e.data, "s::clock_precision_digits");
        } else {
            EXPECT_EQ(ERR_peek_oldest_code(), 0u) << r.line;
        }
    }
    // Required keys missing, and the default section without a "tsa" one.
    Conf empty("[ s ]\nx = 1\n");
    RespCtx ctx(TS_RESP_CTX_new());
    EXPECT_EQ(TS_CONF_get_tsa_section(empty.conf, nullptr), nullptr);
    // Each take_oldest in this sequence also empties the queue, so the next check sees the error
    // of its own call. When calls are added, this pairing has to be kept.
    EXPECT_EQ(take_oldest().data, "tsa::default_tsa");
    EXPECT_EQ(TS_CONF_set_serial(empty.conf, "s", counter_serial, ctx.get()), 0);
    EXPECT_EQ(take_oldest().data, "s::serial");
    EXPECT_EQ(TS_CONF_set_signer_cert(empty.conf, "s", nullptr, ctx.get()), 0);
    EXPECT_EQ(take_oldest().data, "s::signer_cert");
    EXPECT_EQ(TS_CONF_set_signer_key(empty.conf, "s", nullptr, nullptr, ctx.get()), 0);
    EXPECT_EQ(take_oldest().data, "s::signer_key");
    EXPECT_EQ(TS_CONF_set_signer_digest(empty.conf, "s", nullptr, ctx.get()), 0);
    EXPECT_EQ(take_oldest().data, "s::signer_digest");
    EXPECT_EQ(TS_CONF_set_def_policy(empty.conf, "s", nullptr, ctx.get()), 0);
    EXPECT_EQ(take_oldest().data, "s::default_policy");
    // The value comes from the argument and not from the section, yet the error still names the
    // section and the key it stands for.
    EXPECT_EQ(TS_CONF_set_def_policy(empty.conf, "s", "not an oid", ctx.get()), 0);
    EXPECT_EQ(take_oldest().data, "s::default_policy");
    EXPECT_EQ(TS_CONF_set_signer_digest(empty.conf, "s", "nosuch", ctx.get()), 0);
    EXPECT_EQ(take_oldest().reason, TS_R_VAR_BAD_VALUE);
    // Additional certificates are optional: a missing key is a success that changes nothing.
    EXPECT_EQ(TS_CONF_set_certs(empty.conf, "s", nullptr, ctx.get()), 1);
    // Loading.
    EXPECT_EQ(TS_CONF_load_cert(path_of("nosuch.pem").c_str()), nullptr);
    EXPECT_TRUE(queue_has(ERR_LIB_TS, TS_R_CANNOT_LOAD_CERTIFICATE));
    EXPECT_EQ(TS_CONF_load_certs(path_of("nosuch.pem").c_str()), nullptr);
    EXPECT_TRUE(queue_has(ERR_LIB_TS, TS_R_CANNOT_LOAD_CERTIFICATE));
    // The file exists and is valid PEM, but holds a certificate and no private key.
    EXPECT_EQ(TS_CONF_load_key(path_of("tsa.pem").c_str(), nullptr), nullptr);
    EXPECT_TRUE(queue_has(ERR_LIB_TS, TS_R_CANNOT_LOAD_PRIVATE_KEY));
    // A readable file without certificates gives an empty list, whereas a missing file above gives
    // null. Callers have to tell the two apart.
    KOVREL_SK *none = TS_CONF_load_certs(path_of("tsa.key").c_str());
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(KOVREL_sk_count(none), 0);
    KOVREL_sk_release(none);
    ERR_clear_all();
    // The plain leaf fails the purpose check through the configuration.
    EXPECT_EQ(TS_CONF_set_signer_cert(empty.conf, "s", path_of("plain.pem").c_str(), ctx.get()), 0);
    EXPECT_EQ(take_oldest().reason, TS_R_INVALID_SIGNER_CERTIFICATE_PURPOSE);
}

}  // namespace

namespace {

class TsFamilies : public kvrl_test::OpenerTest {};

// Every record family's DER, BIO and copy forms over one value each.
TEST_F(TsFamilies, SmallRecordsRoundTrip) {
    // Takes one value of each record through its BIO and copy functions. Comparing encodings, and
    // not fields, covers every part of a record at once.
    Req req = make_request({});
    TS_MSG_IMPRINT *imp = TS_REQ_get_msg_imprint(req.get());
    Bio mem(BIO_new(BIO_s_mem()));
    ASSERT_EQ(i2d_TS_MSG_IMPRINT_bio(mem.get(), imp), 1);
    TS_MSG_IMPRINT *back = d2i_TS_MSG_IMPRINT_bio(mem.get(), nullptr);
    ASSERT_NE(back, nullptr);
    TS_MSG_IMPRINT *copy = TS_MSG_IMPRINT_dup(back);
    EXPECT_EQ(der(copy, i2d_TS_MSG_IMPRINT), der(imp, i2d_TS_MSG_IMPRINT));
    EXPECT_EQ(ASN1_STRING_length(TS_MSG_IMPRINT_get_msg(copy)), 32);
    TS_MSG_IMPRINT_free(copy);
    TS_MSG_IMPRINT_free(back);

    // Accuracy ::= SEQUENCE { seconds 1, millis [0] 500, micros [1] 7 }
    const Bytes acc_der = hex("300a020101800201f4810107");
    const unsigned char *p = acc_der.data();
    TS_ACCURACY *acc = d2i_TS_ACCURACY(nullptr, &p, static_cast<long>(acc_der.size()));
    ASSERT_NE(acc, nullptr);
    EXPECT_EQ(ASN1_INTEGER_get(TS_ACCURACY_get_millis(acc)), 500);
    EXPECT_EQ(ASN1_INTEGER_get(TS_ACCURACY_get_micros(acc)), 7);
    TS_ACCURACY *acopy = TS_ACCURACY_dup(acc);
    EXPECT_EQ(der(acopy, i2d_TS_ACCURACY), acc_der);
    TS_ACCURACY_free(acopy);
    TS_ACCURACY_free(acc);

    // The content adds up to 0x12, or 18 bytes: 3 for the status, 11 for the list of the texts
    // "a", "b" and "c", and 4 for the failure bits.
    const Bytes si_der = hex("301202010230090c01610c01620c016303020780");
    p = si_der.data();
    TS_STATUS_INFO *si = d2i_TS_STATUS_INFO(nullptr, &p, static_cast<long>(si_der.size()));
    ASSERT_NE(si, nullptr);
    TS_STATUS_INFO *scopy = TS_STATUS_INFO_dup(si);
    EXPECT_EQ(der(scopy, i2d_TS_STATUS_INFO), si_der);
    EXPECT_EQ(KOVREL_sk_count(TS_STATUS_INFO_get0_text(scopy)), 3);
    TS_STATUS_INFO_free(scopy);
    TS_STATUS_INFO_free(si);

    // Responses and TSTInfos through BIOs.
    Clock clock;
    RespCtx ctx = responder(&clock);
    Resp resp = respond(ctx.get(), req.get());
    Bio rb(BIO_new(BIO_s_mem()));
    ASSERT_EQ(i2d_TS_RESP_bio(rb.get(), resp.get()), 1);
    Resp rback(d2i_TS_RESP_bio(rb.get(), nullptr));
    ASSERT_NE(rback, nullptr);
    ASSERT_NE(TS_RESP_get_tst_info(rback.get()), nullptr);
    Bio tb(BIO_new(BIO_s_mem()));
    ASSERT_EQ(i2d_TS_TST_INFO_bio(tb.get(), TS_RESP_get_tst_info(rback.get())), 1);
    Tst tback(d2i_TS_TST_INFO_bio(tb.get(), nullptr));
    ASSERT_NE(tback, nullptr);
    Tst tcopy(TS_TST_INFO_dup(tback.get()));
    EXPECT_EQ(der(tcopy.get(), i2d_TS_TST_INFO), der(TS_RESP_get_tst_info(resp.get()), i2d_TS_TST_INFO));
    // Decodes the content of the token into a new TSTInfo that the caller owns, independent of the
    // one held by the response.
    Tst fromtoken(PKCS7_to_TS_TST_INFO(TS_RESP_get_token(resp.get())));
    EXPECT_EQ(der(fromtoken.get(), i2d_TS_TST_INFO), der(tcopy.get(), i2d_TS_TST_INFO));
}

TEST_F(TsFamilies, TstInfoExtensionsAndTheirPrint) {
    Tst tst(TS_TST_INFO_new());
    Obj oid(OBJ_txt2obj("1.2.3.4.5", 1));
    ASN1_OCTET_STRING *v = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(v, reinterpret_cast<const unsigned char *>("ab"), 2);
    X509_EXTENSION *ex = X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, v);
    ASN1_OCTET_STRING_free(v);
    EXPECT_EQ(TS_TST_INFO_add_ext(tst.get(), ex, -1), 1);
    X509_EXTENSION_free(ex);
    EXPECT_EQ(TS_TST_INFO_get_ext_count(tst.get()), 1);
    EXPECT_EQ(TS_TST_INFO_get_ext_by_OBJ(tst.get(), oid.get(), -1), 0);
    EXPECT_EQ(TS_TST_INFO_get_ext_by_critical(tst.get(), 1, -1), 0);
    EXPECT_EQ(TS_TST_INFO_get_ext_by_NID(tst.get(), NID_basicConstraints, -1), -1);
    EXPECT_EQ(TS_TST_INFO_get_ext_d2i(tst.get(), NID_basicConstraints, nullptr, nullptr), nullptr);
    Bio out(BIO_new(BIO_s_mem()));
    ASSERT_EQ(TS_ext_print_bio(out.get(), TS_TST_INFO_get_exts(tst.get())), 1);
    // The identifier has no name in the table, so it is printed as numbers and the value as raw
    // text. The following check shows that such an unknown extension leaves no error behind.
    EXPECT_EQ(mem_text(out.get()), "Extensions:\n1.2.3.4.5: critical\n    ab\n");
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    X509_EXTENSION *gone = TS_TST_INFO_delete_ext(tst.get(), 0);
    ASSERT_NE(gone, nullptr);
    X509_EXTENSION_free(gone);
    EXPECT_EQ(TS_TST_INFO_get_ext(tst.get(), 0), nullptr);
    // Called when the last extension is already gone, which has to be harmless.
    TS_TST_INFO_ext_free(tst.get());
    Bio o2(BIO_new(BIO_s_mem()));
    EXPECT_EQ(TS_OBJ_print_bio(o2.get(), oid.get()), 1);
    X509_ALGOR *alg = X509_ALGOR_new();
    X509_ALGOR_set_md(alg, EVP_sha256());
    EXPECT_EQ(TS_X509_ALGOR_print_bio(o2.get(), alg), 1);
    X509_ALGOR_free(alg);
    EXPECT_EQ(mem_text(o2.get()), "1.2.3.4.5\nHash Algorithm: sha256\n");
}

// A TSTInfo put together with the setters, and a response put together
// from a made one's parts, which encodes as the made one did.
TEST_F(TsFamilies, TstInfoAndResponseFromTheirParts) {
    // MessageImprint ::= SEQUENCE { sha256 with NULL parameters, SHA-256("data") }
    const Bytes imp_der =
        hex("3031300d060960864801650304020105000420"
            "3a6eb0790f39ac87c94f3856b2dd2c5d110e6811602261a9a923d3bb23adc8b7");
    const unsigned char *p = imp_der.data();
    TS_MSG_IMPRINT *imp = d2i_TS_MSG_IMPRINT(nullptr, &p, static_cast<long>(imp_der.size()));
    ASSERT_NE(imp, nullptr);
    // The decoder has moved the pointer exactly to the end, so nothing of the input was left
    // unread.
    EXPECT_EQ(p, imp_der.data() + imp_der.size());
    Bio out(BIO_new(BIO_s_mem()));
    ASSERT_EQ(TS_MSG_IMPRINT_print_bio(out.get(), imp), 1);
    EXPECT_EQ(mem_text(out.get()),
              "Hash Algorithm: sha256\n"
              "Message data:\n"
              "    0000 - 3a 6e b0 79 0f 39 ac 87-c9 4f 38 56 b2 dd 2c 5d   :n.y.9...O8V..,]\n"
              "    0010 - 11 0e 68 11 60 22 61 a9-a9 23 d3 bb 23 ad c8 b7   ..h.`\"a..#..#...\n");

    Tst tst(TS_TST_INFO_new());
    ASSERT_EQ(TS_TST_INFO_set_msg_imprint(tst.get(), imp), 1);
    TS_MSG_IMPRINT_free(imp);
    EXPECT_EQ(der(TS_TST_INFO_get_msg_imprint(tst.get()), i2d_TS_MSG_IMPRINT), imp_der);
    std::unique_ptr<TS_ACCURACY, Free<TS_ACCURACY, TS_ACCURACY_free>> acc(TS_ACCURACY_new());
    Integer one(ASN1_INTEGER_new()), seven(ASN1_INTEGER_new()), nonce(ASN1_INTEGER_new());
    ASN1_INTEGER_set(one.get(), 1);
    ASN1_INTEGER_set(seven.get(), 7);
    ASN1_INTEGER_set(nonce.get(), 0x0102);
    ASSERT_EQ(TS_ACCURACY_set_seconds(acc.get(), one.get()), 1);
    ASSERT_EQ(TS_ACCURACY_set_micros(acc.get(), seven.get()), 1);
    // Accuracy ::= SEQUENCE { seconds 1, micros [1] 7 }
    EXPECT_EQ(der(acc.get(), i2d_TS_ACCURACY), hex("3006020101810107"));
    ASSERT_EQ(TS_TST_INFO_set_accuracy(tst.get(), acc.get()), 1);
    // Changes the accuracy after it was handed over. The value 7 read back from the TSTInfo below
    // shows that the setter made a copy; the nonce is tested in the same way.
    ASSERT_EQ(TS_ACCURACY_set_micros(acc.get(), nullptr), 1);
    EXPECT_EQ(TS_ACCURACY_get_micros(acc.get()), nullptr);
    // The TSTInfo holds its own copy.
    EXPECT_EQ(ASN1_INTEGER_get(TS_ACCURACY_get_micros(TS_TST_INFO_get_accuracy(tst.get()))), 7);
    ASSERT_EQ(TS_TST_INFO_set_nonce(tst.get(), nonce.get()), 1);
    ASN1_INTEGER_set(nonce.get(), 5);
    EXPECT_EQ(ASN1_INTEGER_get(TS_TST_INFO_get_nonce(tst.get())), 0x0102);

    RequestSpec s;
    s.policy = kOtherPolicy;
    Req req = make_request(s);
    char text[64];
    ASSERT_NE(TS_REQ_get_policy_id(req.get()), nullptr);
    // The last argument asks for the numeric form, so the text can be compared with the constant
    // whether or not the policy has a name.
    OBJ_obj2txt(text, sizeof(text), TS_REQ_get_policy_id(req.get()), 1);
    EXPECT_STREQ(text, kOtherPolicy);
    EXPECT_EQ(TS_REQ_get_policy_id(make_request({}).get()), nullptr);

    Clock clock;
    RespCtx ctx = responder(&clock);
    Resp made = respond(ctx.get(), req.get());
    ASSERT_EQ(status_of(made.get()), TS_STATUS_GRANTED);
    Resp built(TS_RESP_new());
    ASSERT_EQ(TS_RESP_set_status_info(built.get(), TS_RESP_get_status_info(made.get())), 1);
    // Setting the parts again frees what was held.
    TS_RESP_set_tst_info(built.get(), PKCS7_dup(TS_RESP_get_token(made.get())), TS_TST_INFO_new());
    // Held as plain pointers because the response takes them over below. They are kept to check
    // that the getters return these very objects, and must not be freed here.
    PKCS7 *token = PKCS7_dup(TS_RESP_get_token(made.get()));
    TS_TST_INFO *info = PKCS7_to_TS_TST_INFO(token);
    ASSERT_NE(info, nullptr);
    TS_RESP_set_tst_info(built.get(), token, info);
    EXPECT_EQ(TS_RESP_get_token(built.get()), token);
    EXPECT_EQ(TS_RESP_get_tst_info(built.get()), info);
    // Handed back what it holds, it keeps it (it freed both before).
    TS_RESP_set_tst_info(built.get(), token, info);
    EXPECT_EQ(TS_RESP_get_token(built.get()), token);
    EXPECT_EQ(TS_RESP_get_tst_info(built.get()), info);
    EXPECT_EQ(der(built.get(), i2d_TS_RESP), der(made.get(), i2d_TS_RESP));
    VerifyCtx v = verifier(req.get());
    EXPECT_EQ(TS_RESP_verify_response(v.get(), built.get()), 1);
}

// An extension callback of its own: it looks at the request and rejects
// with its own text, which the responder keeps.
int own_rejection(TS_RESP_CTX *ctx, X509_EXTENSION *, void *) {
    // The request being answered can be read from within a callback. In the conditional call the
    // status is still "granted", so the rejection is stored.
    EXPECT_NE(TS_RESP_CTX_get_request(ctx), nullptr);
    EXPECT_EQ(TS_RESP_CTX_set_status_info_cond(ctx, TS_STATUS_REJECTION, "Not today."), 1);
    EXPECT_EQ(TS_RESP_CTX_add_failure_info(ctx, TS_INFO_ADD_INFO_NOT_AVAILABLE), 1);
    // No longer granted: the conditional form leaves it be.
    EXPECT_EQ(TS_RESP_CTX_set_status_info_cond(ctx, TS_STATUS_WAITING, "Later."), 1);
    return 0;
}

TEST_F(TsFamilies, CallbacksAndSettings) {
    Clock clock;
    RespCtx ctx = responder(&clock);
    TS_RESP_CTX_set_extension_cb(ctx.get(), own_rejection, nullptr);
    RequestSpec s;
    s.extension = true;
    Req req = make_request(s);
    Resp resp = respond(ctx.get(), req.get());
    EXPECT_EQ(status_of(resp.get()), TS_STATUS_REJECTION);
    EXPECT_EQ(first_text(resp.get()), "Not today.");
    EXPECT_EQ(failure_bits(resp.get()), std::set<int>{TS_INFO_ADD_INFO_NOT_AVAILABLE});
    // Outside a response nothing is signed.
    ERR_clear_all();
    // Signing works on the response under construction, and the context has none once a response
    // has been handed out.
    EXPECT_EQ(ts_RESP_sign(ctx.get()), 0);
    EXPECT_EQ(take_oldest().reason, TS_R_INVALID_NULL_POINTER);
    // A context with a property query, signing with SHA-384.
    RespCtx ex(TS_RESP_CTX_new_ex(nullptr, "provider=default"));
    ASSERT_NE(ex, nullptr);
    Cert c = cert("tsa");
    Key k = key("tsa");
    TS_RESP_CTX_set_signer_cert(ex.get(), c.get());
    TS_RESP_CTX_set_signer_key(ex.get(), k.get());
    Obj p(OBJ_txt2obj(kPolicy, 1));
    TS_RESP_CTX_set_def_policy(ex.get(), p.get());
    TS_RESP_CTX_add_md(ex.get(), EVP_sha256());
    // The digest of the signature is independent of the imprint's digest, which stays SHA-256 in
    // this request. The signer info's digest algorithm is read below to see that SHA-384 was used.
    EXPECT_EQ(TS_RESP_CTX_set_signer_digest(ex.get(), EVP_sha384()), 1);
    TS_RESP_CTX_set_time_cb(ex.get(), fixed_time, &clock);
    Req plain = make_request({});
    Resp signed384 = respond(ex.get(), plain.get());
    ASSERT_EQ(status_of(signed384.get()), TS_STATUS_GRANTED);
    auto *si =
        static_cast<PKCS7_SIGNER_INFO *>(KOVREL_sk_get(PKCS7_get_signer_info(TS_RESP_get_token(signed384.get())), 0));
    X509_ALGOR *dig = nullptr;
    PKCS7_SIGNER_INFO_get0_algs(si, nullptr, &dig, nullptr);
    EXPECT_EQ(OBJ_obj2nid(dig->algorithm), NID_SHA384);
    VerifyCtx v = verifier(plain.get());
    EXPECT_EQ(TS_RESP_verify_response(v.get(), signed384.get()), 1);
}

}  // namespace

namespace {

class TsBridge : public kvrl_test::OpenerTest {};

// The responder's callbacks as 68k code: arguments arrive on the 68k
// stack as 68k addresses, results come back in D0.
uint32_t m68k_serial(hostos::M68kCpu &) {
    ASN1_INTEGER *serial = ASN1_INTEGER_new();
    ASN1_INTEGER_set(serial, 0x6868);
    return hostos::native_to_m68k(reinterpret_cast<uintptr_t>(serial));
}
// The arguments are numbered from 0 in the order of the C prototype: context, data, seconds,
// microseconds. The last two are addresses of native variables and have to be translated back
// before they can be written through.
uint32_t m68k_time(hostos::M68kCpu &cpu) {
    auto *sec = reinterpret_cast<int64_t *>(hostos::m68k_to_native(cpu.stack_arg(2)));
    auto *usec = reinterpret_cast<long *>(hostos::m68k_to_native(cpu.stack_arg(3)));
    *sec = 1798634096;
    *usec = 250000;
    return 1;
}
// Counted globally, because the routine gets no data pointer; the test sets it to 0 before use.
int m68k_extension_calls = 0;
uint32_t m68k_extension(hostos::M68kCpu &cpu) {
    // The third argument is null: nothing set with the callback reaches it.
    EXPECT_EQ(cpu.stack_arg(2), 0u);
    ++m68k_extension_calls;
    return 1;
}

// Registers routines that the responder has to reach through the bridge, though it holds them as
// ordinary function pointers. The values they return are picked up from the finished token, which
// shows that arguments and results crossed in both directions.
TEST_F(TsBridge, CallbacksMayBe68kCode) {
    RespCtx ctx = responder(nullptr);
    TS_RESP_CTX_set_serial_cb(ctx.get(), reinterpret_cast<TS_serial_cb>(hostos::m68k_register_routine(m68k_serial)),
                              nullptr);
    TS_RESP_CTX_set_time_cb(ctx.get(), reinterpret_cast<TS_time_cb>(hostos::m68k_register_routine(m68k_time)), nullptr);
    m68k_extension_calls = 0;
    TS_RESP_CTX_set_extension_cb(
        ctx.get(), reinterpret_cast<TS_extension_cb>(hostos::m68k_register_routine(m68k_extension)), nullptr);
    // Two digits are enough to show the 250000 microseconds from the 68k routine as ".25".
    ASSERT_EQ(TS_RESP_CTX_set_clock_precision_digits(ctx.get(), 2), 1);
    RequestSpec s;
    s.extension = true;
    Req req = make_request(s);
    const uint64_t before = hostos::m68k_calls();
    Resp resp = respond(ctx.get(), req.get());
    ASSERT_EQ(status_of(resp.get()), TS_STATUS_GRANTED) << first_text(resp.get());
    // At least one call each for the serial, the time and the extension. Comparing with the count
    // taken beforehand keeps calls made by other tests out of the result.
    EXPECT_GE(hostos::m68k_calls() - before, 3u);
    EXPECT_EQ(m68k_extension_calls, 1);
    TS_TST_INFO *tst = TS_RESP_get_tst_info(resp.get());
    EXPECT_EQ(ASN1_INTEGER_get(TS_TST_INFO_get_serial(tst)), 0x6868);
    const ASN1_GENERALIZEDTIME *t = TS_TST_INFO_get_time(tst);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(t)), ASN1_STRING_length(t)),
              "20261230123456.25Z");
}

}  // namespace
