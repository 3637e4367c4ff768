// OCSP: the fixed encodings of the types and their round trips, certificate
// ids against GnuTLS's ocsptool, requests and responses made here read and
// verified by ocsptool, the verification table with its exact reasons, the
// freshness and nonce tables, the responder side, printing, and a full
// exchange over loopback with our HTTP client, ocsptool and Botan.
#include "test/crypto/ocsp/ocsp_support.h"
#include "platform/host/exec.h"
#include "test/support/bio_sink.h"
#include "test/support/typed_codec.h"

#include <kovrel/vossik.h>

#include <kovrel/x509v3.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <vector>

namespace {

using namespace ocsp_test;
using kvrl_test::oldest_error;
using kvrl_test::Ran;
using kvrl_test::run;
using kvrl_test::TempFile;

std::string hex(const Bytes &b) {
    static const char *d = "0123456789abcdef";
    std::string s;
    for (const uint8_t c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

Time time_from_now(long seconds) {
    return Time(ASN1_GENERALIZEDTIME_adj(nullptr, static_cast<KOVREL_TIME_T>(std::time(nullptr)), 0, seconds));
}

class Ocsp : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        if (!fixtures().ready) {
            FAIL() << "certtool not installed or the fixtures could not be made";
        }
        root_ = load_cert("root");
        root_key_ = load_key("root");
        other_ = load_cert("other");
        other_key_ = load_key("other");
        leaf_ = load_cert("leaf");
        revoked_ = load_cert("revoked");
        stranger_ = load_cert("stranger");
        responder_ = load_cert("responder");
        responder_key_ = load_key("responder");
        plain_ = load_cert("plain");
        plain_key_ = load_key("plain");
        ASSERT_TRUE(root_ && root_key_ && leaf_ && revoked_ && responder_ && responder_key_ && plain_ && plain_key_ &&
                    other_ && other_key_ && stranger_);
        store_.reset(X509_STORE_new());
        ASSERT_EQ(1, X509_STORE_add_cert(store_.get(), root_.get()));
        ERR_clear_all();
    }

    CertId id_of(X509 *subject, X509 *issuer = nullptr) {
        return CertId(OCSP_cert_id_from_cert(nullptr, subject, issuer != nullptr ? issuer : root_.get()));
    }

    // One status per certificate of the list, signed by signer.
    struct Status {
        X509 *cert;
        X509 *issuer;
        int status;
        int reason;
    };
    Basic basic(const std::vector<Status> &statuses, X509 *signer, EVP_PKEY *key, unsigned long flags = 0,
                const OCSP_REQUEST *nonce_from = nullptr) {
        Basic bs(OCSP_BASICRESP_new());
        Time rev = time_from_now(-86400);
        Time next = time_from_now(86400);
        for (const Status &s : statuses) {
            CertId id = id_of(s.cert, s.issuer);
            if (OCSP_basic_add1_status(bs.get(), id.get(), s.status, s.reason, rev.get(), nullptr, next.get()) ==
                nullptr) {
                ADD_FAILURE() << "add1_status";
            }
        }
        if (nonce_from != nullptr) {
            EXPECT_EQ(1, OCSP_copy_nonce(bs.get(), const_cast<OCSP_REQUEST *>(nonce_from)));
        }
        EXPECT_EQ(1, OCSP_basic_sign(bs.get(), signer, key, EVP_sha256(), nullptr, flags));
        return bs;
    }

    Bytes response_der(const OCSP_BASICRESP *bs) {
        Response r(OCSP_RESPONSE_build(OCSP_RESPONSE_STATUS_SUCCESSFUL, bs));
        return der(r.get(), i2d_OCSP_RESPONSE);
    }

    // The responder of the loopback tests: the issuer answers for leaf
    // (good) and revoked (revoked, keyCompromise); anything else is unknown.
    Bytes answer(const Bytes &req_der) {
        Request req = decode_request(req_der);
        if (req == nullptr) {
            Response r(OCSP_RESPONSE_build(OCSP_RESPONSE_STATUS_MALFORMEDREQUEST, nullptr));
            return der(r.get(), i2d_OCSP_RESPONSE);
        }
        Basic bs(OCSP_BASICRESP_new());
        CertId good = id_of(leaf_.get()), bad = id_of(revoked_.get());
        Time rev = time_from_now(-86400);
        Time next = time_from_now(86400);
        for (int i = 0; i < OCSP_request_onereq_count(req.get()); ++i) {
            OCSP_CERTID *id = OCSP_onereq_get0_certid(OCSP_request_onereq_get0(req.get(), i));
            const int status = OCSP_cert_id_cmp(id, good.get()) == 0  ? V_OCSP_CERTSTATUS_GOOD
                               : OCSP_cert_id_cmp(id, bad.get()) == 0 ? V_OCSP_CERTSTATUS_REVOKED
                                                                      : V_OCSP_CERTSTATUS_UNKNOWN;
            if (OCSP_basic_add1_status(bs.get(), id, status, 1, rev.get(), nullptr, next.get()) == nullptr) {
                return {};
            }
        }
        if (OCSP_copy_nonce(bs.get(), req.get()) == 0 ||
            OCSP_basic_sign(bs.get(), root_.get(), root_key_.get(), EVP_sha256(), nullptr, 0) != 1) {
            return {};
        }
        return response_der(bs.get());
    }

    std::string fx(const std::string &name) { return fixtures().path(name); }

    Cert root_, other_, leaf_, revoked_, stranger_, responder_, plain_;
    Key root_key_, other_key_, responder_key_, plain_key_;
    Store store_;
};

// The encodings RFC 6960 fixes for the smallest values.
TEST_F(Ocsp, FixedEncodings) {
    Response trylater(OCSP_RESPONSE_build(OCSP_RESPONSE_STATUS_TRYLATER, nullptr));
    EXPECT_EQ(hex(der(trylater.get(), i2d_OCSP_RESPONSE)), "30030a0103");

    kvrl::Owned<OCSP_CERTSTATUS, OCSP_CERTSTATUS_free> good(OCSP_CERTSTATUS_new());
    good->type = V_OCSP_CERTSTATUS_GOOD;
    good->value.good = ASN1_NULL_new();
    EXPECT_EQ(hex(der(good.get(), i2d_OCSP_CERTSTATUS)), "8000");

    // Without requestor name and extensions, tbsRequest holds only the list.
    Request req(OCSP_REQUEST_new());
    ASSERT_NE(OCSP_request_add0_certid(req.get(), id_of(leaf_.get()).release()), nullptr);
    EXPECT_EQ(hex(der(req.get(), i2d_OCSP_REQUEST)).substr(0, 20), "30423040303e303c303a");

    kvrl::Owned<OCSP_RESPID, OCSP_RESPID_free> rid(OCSP_RESPID_new());
    ASSERT_EQ(1, OCSP_RESPID_set_by_key(rid.get(), root_.get()));
    const Bytes rid_der = der(rid.get(), i2d_OCSP_RESPID);
    ASSERT_EQ(rid_der.size(), 24u);
    EXPECT_EQ(hex(rid_der).substr(0, 8), "a2160414");
    EXPECT_EQ(1, OCSP_RESPID_match(rid.get(), root_.get()));
    EXPECT_EQ(0, OCSP_RESPID_match(rid.get(), responder_.get()));
}

// Values of every type decode and encode back byte for byte, and every
// strict prefix is refused.
TEST_F(Ocsp, TypesRoundTrip) {
    Request req(OCSP_REQUEST_new());
    ASSERT_NE(OCSP_request_add0_certid(req.get(), id_of(leaf_.get()).release()), nullptr);
    ASSERT_EQ(1, OCSP_request_add1_nonce(req.get(), nullptr, 0));
    ASSERT_EQ(1, OCSP_request_sign(req.get(), plain_.get(), plain_key_.get(), EVP_sha256(), nullptr, 0));
    Basic bs = basic({{leaf_.get(), nullptr, 0, -1}, {revoked_.get(), nullptr, 1, 4}}, root_.get(), root_key_.get(),
                     OCSP_RESPID_KEY, req.get());
    Response resp(OCSP_RESPONSE_build(0, bs.get()));
    long num = 7;
    kvrl::Owned<X509_EXTENSION, X509_EXTENSION_free> crlid(
        OCSP_crlid_extension_new("http://crl.example/", &num, "20261201000000Z"));
    const char *urls[] = {"http://ocsp.example/", nullptr};
    kvrl::Owned<X509_EXTENSION, X509_EXTENSION_free> sloc(
        OCSP_service_locator_extension_new(X509_get0_subject(root_.get()), urls));
    ASSERT_TRUE(crlid && sloc);

    const OCSP_SINGLERESP *single = OCSP_BASICRESP_get0_response(bs.get(), 1);
    const ASN1_OCTET_STRING *crlid_v = X509_EXTENSION_get0_value(crlid.get());
    const ASN1_OCTET_STRING *sloc_v = X509_EXTENSION_get0_value(sloc.get());
    struct Row {
        const char *name;
        const ASN1_ITEM *it;
        Bytes der;
    };
    auto enc = [](const void *v, const ASN1_ITEM *it) {
        unsigned char *out = nullptr;
        const int n = ASN1_item_i2d(static_cast<const ASN1_VALUE *>(v), &out, it);
        Bytes b(out, out + (n > 0 ? n : 0));
        KOVREL_free(out);
        return b;
    };
    const OCSP_ONEREQ *one = OCSP_request_onereq_get0(req.get(), 0);
    const std::vector<Row> rows = {
        {"request", OCSP_REQUEST_it(), enc(req.get(), OCSP_REQUEST_it())},
        {"reqinfo", OCSP_REQINFO_it(), enc(&req->tbsRequest, OCSP_REQINFO_it())},
        {"signature", OCSP_SIGNATURE_it(), enc(req->optionalSignature, OCSP_SIGNATURE_it())},
        {"onereq", OCSP_ONEREQ_it(), enc(one, OCSP_ONEREQ_it())},
        {"certid", OCSP_CERTID_it(), enc(one->reqCert, OCSP_CERTID_it())},
        {"response", OCSP_RESPONSE_it(), enc(resp.get(), OCSP_RESPONSE_it())},
        {"respbytes", OCSP_RESPBYTES_it(), enc(resp->responseBytes, OCSP_RESPBYTES_it())},
        {"basic", OCSP_BASICRESP_it(), enc(bs.get(), OCSP_BASICRESP_it())},
        {"respdata", OCSP_RESPDATA_it(), enc(&bs->tbsResponseData, OCSP_RESPDATA_it())},
        {"respid", OCSP_RESPID_it(), enc(&bs->tbsResponseData.responderId, OCSP_RESPID_it())},
        {"single", OCSP_SINGLERESP_it(), enc(single, OCSP_SINGLERESP_it())},
        {"certstatus", OCSP_CERTSTATUS_it(), enc(single->certStatus, OCSP_CERTSTATUS_it())},
        {"revokedinfo", OCSP_REVOKEDINFO_it(), enc(single->certStatus->value.revoked, OCSP_REVOKEDINFO_it())},
        {"crlid", OCSP_CRLID_it(), Bytes(crlid_v->data, crlid_v->data + crlid_v->length)},
        {"serviceloc", OCSP_SERVICELOC_it(), Bytes(sloc_v->data, sloc_v->data + sloc_v->length)},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_FALSE(r.der.empty());
        const unsigned char *p = r.der.data();
        ASN1_VALUE *v = ASN1_item_d2i(nullptr, &p, static_cast<long>(r.der.size()), r.it);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(p, r.der.data() + r.der.size());
        EXPECT_EQ(hex(enc(v, r.it)), hex(r.der));
        ASN1_item_free(v, r.it);
        for (size_t n = 0; n < r.der.size(); n += 1 + r.der.size() / 16) {
            p = r.der.data();
            ASN1_VALUE *cut = ASN1_item_d2i(nullptr, &p, static_cast<long>(n), r.it);
            EXPECT_EQ(cut, nullptr) << "prefix of " << n;
            ASN1_item_free(cut, r.it);
        }
    }
    ERR_clear_all();
}

// ocsptool's request decodes, encodes back unchanged and carries the id
// OCSP_cert_id_from_cert makes.
TEST_F(Ocsp, CertIdMatchesOcsptool) {
    TempFile out;
    const Ran r = run("ocsptool --generate-request --load-issuer " + fx("root.pem") + " --load-cert " + fx("leaf.pem") +
                      " --outfile " + out.path());
    ASSERT_EQ(r.status, 0) << r.out;
    const Bytes in = out.bytes();
    Request req = decode_request(in);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(hex(der(req.get(), i2d_OCSP_REQUEST)), hex(in));
    ASSERT_EQ(OCSP_request_onereq_count(req.get()), 1);
    EXPECT_FALSE(OCSP_request_is_signed(req.get()));
    OCSP_CERTID *theirs = OCSP_onereq_get0_certid(OCSP_request_onereq_get0(req.get(), 0));
    CertId ours = id_of(leaf_.get());
    EXPECT_EQ(0, OCSP_cert_id_cmp(theirs, ours.get()));

    ASN1_OCTET_STRING *name_hash = nullptr, *key_hash = nullptr;
    ASN1_OBJECT *alg = nullptr;
    ASN1_INTEGER *serial = nullptr;
    ASSERT_EQ(1, OCSP_cert_id_get0_info(&name_hash, &alg, &key_hash, &serial, ours.get()));
    EXPECT_EQ(OBJ_obj2nid(alg), NID_SHA1);
    EXPECT_EQ(name_hash->length, 20);
    EXPECT_EQ(key_hash->length, 20);
    EXPECT_EQ(ASN1_INTEGER_get(serial), 0x10);
    EXPECT_EQ(0, OCSP_cert_id_get0_info(nullptr, nullptr, nullptr, nullptr, nullptr));

    // An id naming the issuer only shares the issuer part.
    CertId issuer_only(OCSP_cert_id_from_cert(nullptr, nullptr, root_.get()));
    EXPECT_EQ(0, OCSP_cert_id_issuer_cmp(issuer_only.get(), ours.get()));
    EXPECT_NE(0, OCSP_cert_id_cmp(issuer_only.get(), ours.get()));
    // The algorithm's parameters do not take part.
    CertId bare(OCSP_CERTID_dup(ours.get()));
    X509_ALGOR_set0(&bare->hashAlgorithm, OBJ_nid2obj(NID_SHA1), V_ASN1_UNDEF, nullptr);
    EXPECT_EQ(0, OCSP_cert_id_cmp(bare.get(), ours.get()));
    // Another issuer, another digest.
    CertId other = id_of(stranger_.get(), other_.get());
    EXPECT_NE(0, OCSP_cert_id_issuer_cmp(other.get(), ours.get()));
    CertId sha256(OCSP_cert_id_from_cert(EVP_sha256(), leaf_.get(), root_.get()));
    EXPECT_EQ(sha256->issuerNameHash.length, 32);
    EXPECT_NE(0, OCSP_cert_id_issuer_cmp(sha256.get(), ours.get()));
}

// Requests made here, with and without a nonce, signed and unsigned, are
// read by ocsptool; the signed ones verify here and the unsigned are refused.
TEST_F(Ocsp, OcsptoolReadsOurRequests) {
    struct Row {
        bool nonce;
        bool sign;
    };
    for (const Row r : {Row{false, false}, Row{true, false}, Row{false, true}, Row{true, true}}) {
        SCOPED_TRACE(std::string(r.nonce ? "nonce" : "no nonce") + (r.sign ? ", signed" : ", unsigned"));
        Request req(OCSP_REQUEST_new());
        ASSERT_NE(OCSP_request_add0_certid(req.get(), id_of(leaf_.get()).release()), nullptr);
        if (r.nonce) {
            ASSERT_EQ(1, OCSP_request_add1_nonce(req.get(), nullptr, 0));
        }
        if (r.sign) {
            ASSERT_EQ(1, OCSP_request_sign(req.get(), plain_.get(), plain_key_.get(), EVP_sha256(), nullptr, 0));
            EXPECT_TRUE(OCSP_request_is_signed(req.get()));
        }
        TempFile f(der(req.get(), i2d_OCSP_REQUEST));
        const Ran info = run("ocsptool --request-info --load-request " + f.path());
        EXPECT_EQ(info.status, 0) << info.out;
        EXPECT_NE(info.out.find("Serial Number: 10"), std::string::npos) << info.out;
        EXPECT_EQ(info.out.find("Nonce") != std::string::npos, r.nonce) << info.out;

        Request back = decode_request(f.bytes());
        ASSERT_NE(back, nullptr);
        ERR_clear_all();
        EXPECT_EQ(r.sign ? 1 : 0, OCSP_request_verify(back.get(), nullptr, store_.get(), 0));
        if (!r.sign) {
            EXPECT_EQ(first_ocsp_error().reason, OCSP_R_REQUEST_NOT_SIGNED);
        }
    }
    // A signed request whose signer is nowhere to be found, and one signed
    // with a key that is not the signer's.
    Request req(OCSP_REQUEST_new());
    ASSERT_NE(OCSP_request_add0_certid(req.get(), id_of(leaf_.get()).release()), nullptr);
    ASSERT_EQ(1, OCSP_request_sign(req.get(), plain_.get(), plain_key_.get(), EVP_sha256(), nullptr, OCSP_NOCERTS));
    ERR_clear_all();
    EXPECT_EQ(0, OCSP_request_verify(req.get(), nullptr, store_.get(), 0));
    EXPECT_EQ(first_ocsp_error().reason, OCSP_R_SIGNER_CERTIFICATE_NOT_FOUND);
    Certs mine(KOVREL_sk_create());
    ASSERT_EQ(1, X509_add_cert(mine.get(), plain_.get(), X509_ADD_FLAG_UP_REF));
    EXPECT_EQ(1, OCSP_request_verify(req.get(), mine.get(), store_.get(), 0));
    ERR_clear_all();
    EXPECT_EQ(0, OCSP_request_sign(req.get(), plain_.get(), root_key_.get(), EVP_sha256(), nullptr, 0));
    EXPECT_EQ(first_ocsp_error().reason, OCSP_R_PRIVATE_KEY_DOES_NOT_MATCH_CERTIFICATE);
    EXPECT_FALSE(OCSP_request_is_signed(req.get()));
}

// Responses made here pass ocsptool's reading and verification: issuer and
// delegated responder, responder id by key and by name, every status.
TEST_F(Ocsp, OcsptoolVerifiesOurResponses) {
    struct Row {
        const char *name;
        bool delegated;
        unsigned long flags;
        int status;
        int reason;
        bool nonce;
        const char *expect;
    };
    const Row rows[] = {
        {"issuer, by name, good", false, 0, 0, -1, false, "Certificate Status: good"},
        {"issuer, by key, good, nonce", false, OCSP_RESPID_KEY, 0, -1, true, "Certificate Status: good"},
        {"issuer, revoked with reason", false, 0, 1, 1, false, "Certificate Status: revoked"},
        {"issuer, revoked without reason", false, 0, 1, -1, false, "Certificate Status: revoked"},
        {"issuer, unknown", false, 0, 2, -1, false, "Certificate Status: unknown"},
        {"delegated, by name", true, 0, 0, -1, true, "Certificate Status: good"},
        {"delegated, by key, revoked", true, OCSP_RESPID_KEY, 1, 5, false, "Certificate Status: revoked"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Request req(OCSP_REQUEST_new());
        ASSERT_NE(OCSP_request_add0_certid(req.get(), id_of(leaf_.get()).release()), nullptr);
        ASSERT_EQ(1, OCSP_request_add1_nonce(req.get(), nullptr, 0));
        X509 *signer = r.delegated ? responder_.get() : root_.get();
        EVP_PKEY *key = r.delegated ? responder_key_.get() : root_key_.get();
        Basic bs =
            basic({{leaf_.get(), nullptr, r.status, r.reason}}, signer, key, r.flags, r.nonce ? req.get() : nullptr);
        EXPECT_EQ(OCSP_check_nonce(req.get(), bs.get()), r.nonce ? OCSP_NONCE_EQUAL : OCSP_NONCE_MISSING_IN_RESPONSE);
        EXPECT_EQ(OCSP_VERIFY_VALID, OCSP_basic_verify(bs.get(), nullptr, store_.get(), 0));
        TempFile f(response_der(bs.get()));
        const Ran info = run("ocsptool --response-info --load-response " + f.path());
        EXPECT_EQ(info.status, 0) << info.out;
        EXPECT_NE(info.out.find(r.expect), std::string::npos) << info.out;
        const std::string anchor = r.delegated ? " --load-trust " : " --load-signer ";
        const Ran v = run("ocsptool --verify-response" + anchor + fx("root.pem") + " --load-response " + f.path());
        EXPECT_EQ(v.status, 0) << v.out;
        EXPECT_NE(v.out.find("Verifying OCSP Response: Success."), std::string::npos) << v.out;
    }
}

// What ocsptool refuses, we refuse too, with our reasons.
TEST_F(Ocsp, OcsptoolRefusals) {
    Basic flipped = basic({{leaf_.get(), nullptr, 0, -1}}, root_.get(), root_key_.get());
    flipped->signature->data[flipped->signature->length / 2] ^= 0x10;
    TempFile f1(response_der(flipped.get()));
    const Ran v1 = run("ocsptool --verify-response --load-signer " + fx("root.pem") + " --load-response " + f1.path());
    EXPECT_NE(v1.status, 0);
    EXPECT_NE(v1.out.find("Signature failure"), std::string::npos) << v1.out;
    EXPECT_EQ(OCSP_VERIFY_INVALID, OCSP_basic_verify(flipped.get(), nullptr, store_.get(), 0));
    EXPECT_EQ(first_ocsp_error().reason, OCSP_R_SIGNATURE_FAILURE);
    ERR_clear_all();

    Basic plain = basic({{leaf_.get(), nullptr, 0, -1}}, plain_.get(), plain_key_.get());
    TempFile f2(response_der(plain.get()));
    const Ran v2 = run("ocsptool --verify-response --load-trust " + fx("other.pem") + " --load-response " + f2.path());
    EXPECT_NE(v2.status, 0);
    EXPECT_NE(v2.out.find("Signer cert is not trusted"), std::string::npos) << v2.out;
    const Ran v3 = run("ocsptool --verify-response --load-trust " + fx("root.pem") + " --load-response " + f2.path());
    EXPECT_NE(v3.status, 0);
    EXPECT_NE(v3.out.find("Signer cert keyusage error"), std::string::npos) << v3.out;
    EXPECT_EQ(OCSP_VERIFY_INVALID, OCSP_basic_verify(plain.get(), nullptr, store_.get(), 0));
    EXPECT_EQ(first_ocsp_error().reason, OCSP_R_MISSING_OCSPSIGNING_USAGE);
}

// Signed requests: where the signer is looked for, what each flag changes,
// and the requestor names that cannot name a signer.
TEST_F(Ocsp, RequestVerifyTable) {
    Store empty(X509_STORE_new());
    enum Tweak { none, flip_signature, dns_requestor };
    struct Row {
        const char *name;
        bool signer_in_request;
        bool signer_from_caller;
        X509_STORE *store;
        unsigned long flags;
        Tweak tweak;
        int expect;
        int reason;  // the oldest error's OCSP reason, 0 for none
    };
    const Row rows[] = {
        {"signer in the request", true, false, store_.get(), 0, none, 1, 0},
        {"no-intern, signer only in the request", true, false, store_.get(), OCSP_NOINTERN, none, 0,
         OCSP_R_SIGNER_CERTIFICATE_NOT_FOUND},
        {"no-intern, signer from the caller", true, true, store_.get(), OCSP_NOINTERN, none, 1, 0},
        {"signer from the caller, chain checked", false, true, empty.get(), 0, none, 0,
         OCSP_R_CERTIFICATE_VERIFY_ERROR},
        {"trust-other, signer from the caller", false, true, empty.get(), OCSP_TRUSTOTHER, none, 1, 0},
        {"trust-other, signer in the request", true, true, empty.get(), OCSP_TRUSTOTHER, none, 0,
         OCSP_R_CERTIFICATE_VERIFY_ERROR},
        {"no-verify", true, false, empty.get(), OCSP_NOVERIFY, none, 1, 0},
        {"no-chain, issuer in the store", true, false, store_.get(), OCSP_NOCHAIN, none, 1, 0},
        {"a flipped signature bit", true, false, store_.get(), 0, flip_signature, 0, OCSP_R_SIGNATURE_FAILURE},
        {"flipped, no-verify", true, false, store_.get(), OCSP_NOVERIFY, flip_signature, 0, OCSP_R_SIGNATURE_FAILURE},
        {"flipped, no-signatures", true, false, store_.get(), OCSP_NOSIGS, flip_signature, 1, 0},
        {"a DNS requestor name", true, true, store_.get(), 0, dns_requestor, 0, OCSP_R_UNSUPPORTED_REQUESTORNAME_TYPE},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Request req(OCSP_REQUEST_new());
        ASSERT_NE(OCSP_request_add0_certid(req.get(), id_of(leaf_.get()).release()), nullptr);
        ASSERT_EQ(1, OCSP_request_sign(req.get(), plain_.get(), plain_key_.get(), EVP_sha256(), nullptr,
                                       r.signer_in_request ? 0 : OCSP_NOCERTS));
        if (r.tweak == flip_signature) {
            ASN1_BIT_STRING *sig = req->optionalSignature->signature;
            sig->data[sig->length / 2] ^= 0x10;
        }
        if (r.tweak == dns_requestor) {
            GENERAL_NAME *dns = GENERAL_NAME_new();
            ASN1_STRING *text = ASN1_IA5STRING_new();
            ASSERT_TRUE(dns != nullptr && text != nullptr && ASN1_STRING_set1_text(text, "plain.example") == 1);
            GENERAL_NAME_set0_value(dns, GEN_DNS, text);
            GENERAL_NAME_free(req->tbsRequest.requestorName);
            req->tbsRequest.requestorName = dns;
        }
        Certs caller(KOVREL_sk_create());
        if (r.signer_from_caller) {
            ASSERT_EQ(1, X509_add_cert(caller.get(), plain_.get(), X509_ADD_FLAG_UP_REF));
        }
        ERR_clear_all();
        EXPECT_EQ(r.expect, OCSP_request_verify(req.get(), caller.get(), r.store, r.flags));
        EXPECT_EQ(first_ocsp_error().reason, r.reason);
    }
}

// Under CRL checking a responder marked id-pkix-ocsp-nocheck is not itself
// checked for revocation when it signs a response; as a request's signer
// it still is.
TEST_F(Ocsp, NoCheckResponderSkipsItsOwnRevocationCheck) {
    Cert nocheck(X509_dup(responder_.get()));
    ASSERT_NE(nocheck, nullptr);
    kvrl::Owned<ASN1_STRING, ASN1_STRING_free> null_der(ASN1_OCTET_STRING_new());
    const unsigned char der_null[] = {0x05, 0x00};
    ASSERT_EQ(1, ASN1_STRING_set1_data(null_der.get(), der_null, sizeof der_null));
    kvrl::Owned<X509_EXTENSION, X509_EXTENSION_free> ext(
        X509_EXTENSION_create_by_NID(nullptr, NID_noCheck, 0, null_der.get()));
    ASSERT_NE(ext, nullptr);
    ASSERT_EQ(1, X509_add_ext(nocheck.get(), ext.get(), -1));
    ASSERT_GT(X509_sign(nocheck.get(), root_key_.get(), EVP_sha256()), 0);
    ASSERT_GE(X509_get_ext_by_NID(nocheck.get(), NID_noCheck, -1), 0);

    Store crl_checking(X509_STORE_new());
    ASSERT_EQ(1, X509_STORE_add_cert(crl_checking.get(), root_.get()));
    ASSERT_EQ(1, X509_STORE_set_flags(crl_checking.get(), X509_V_FLAG_CRL_CHECK));
    struct Row {
        const char *name;
        X509 *signer;
        int expect;
        int reason;
    };
    const Row rows[] = {
        {"responder without nocheck", responder_.get(), 0, OCSP_R_CERTIFICATE_VERIFY_ERROR},
        {"responder with nocheck", nocheck.get(), 1, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Basic bs = basic({{leaf_.get(), nullptr, 0, -1}}, r.signer, responder_key_.get());
        ERR_clear_all();
        EXPECT_EQ(r.expect, OCSP_basic_verify(bs.get(), nullptr, crl_checking.get(), 0));
        EXPECT_EQ(first_ocsp_error().reason, r.reason);
    }
    Request req(OCSP_REQUEST_new());
    ASSERT_NE(OCSP_request_add0_certid(req.get(), id_of(leaf_.get()).release()), nullptr);
    ASSERT_EQ(1, OCSP_request_sign(req.get(), nocheck.get(), responder_key_.get(), EVP_sha256(), nullptr, 0));
    ERR_clear_all();
    EXPECT_EQ(0, OCSP_request_verify(req.get(), nullptr, crl_checking.get(), 0));
    EXPECT_EQ(first_ocsp_error().reason, OCSP_R_CERTIFICATE_VERIFY_ERROR);
    ERR_clear_all();
    EXPECT_EQ(1, OCSP_request_verify(req.get(), nullptr, store_.get(), 0));
}

// Ids hashed with different algorithms are each matched on their own:
// one issuer behind both answers, a second issuer does not.
TEST_F(Ocsp, IssuerCheckOfIdsWithTwoHashes) {
    struct Row {
        const char *name;
        X509 *second, *second_issuer;
        X509 *signer;
        EVP_PKEY *key;
        int expect;
        int reason;
    };
    const Row rows[] = {
        {"one issuer, delegated responder", revoked_.get(), root_.get(), responder_.get(), responder_key_.get(), 1, 0},
        {"one issuer, the issuer signs", revoked_.get(), root_.get(), root_.get(), root_key_.get(), 1, 0},
        {"two issuers, delegated responder", stranger_.get(), other_.get(), responder_.get(), responder_key_.get(), 0,
         OCSP_R_ROOT_CA_NOT_TRUSTED},
        {"two issuers, the issuer signs", stranger_.get(), other_.get(), root_.get(), root_key_.get(), 0,
         OCSP_R_ROOT_CA_NOT_TRUSTED},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Basic bs(OCSP_BASICRESP_new());
        Time next = time_from_now(86400);
        CertId sha1 = id_of(leaf_.get());
        CertId sha256(OCSP_cert_id_from_cert(EVP_sha256(), r.second, r.second_issuer));
        ASSERT_NE(sha256, nullptr);
        for (OCSP_CERTID *id : {sha1.get(), sha256.get()}) {
            ASSERT_NE(nullptr,
                      OCSP_basic_add1_status(bs.get(), id, V_OCSP_CERTSTATUS_GOOD, 0, nullptr, nullptr, next.get()));
        }
        ASSERT_EQ(1, OCSP_basic_sign(bs.get(), r.signer, r.key, EVP_sha256(), nullptr, 0));
        ERR_clear_all();
        EXPECT_EQ(r.expect, OCSP_basic_verify(bs.get(), nullptr, store_.get(), 0));
        EXPECT_EQ(first_ocsp_error().reason, r.reason);
    }
}

// The verification rules: who may sign, where the signer is looked for,
// and what each flag changes.
TEST_F(Ocsp, BasicVerifyTable) {
    Cert explicit_root(X509_dup(root_.get()));
    ASSERT_EQ(1, X509_add1_trust_object(explicit_root.get(), OBJ_nid2obj(NID_OCSPSigning)));
    Store explicit_store(X509_STORE_new());
    ASSERT_EQ(1, X509_STORE_add_cert(explicit_store.get(), explicit_root.get()));
    Store empty(X509_STORE_new());

    enum Tweak { none, flip_signature, long_key_hash };
    struct Row {
        const char *name;
        X509 *signer;
        EVP_PKEY *key;
        unsigned long sign_flags;
        std::vector<Status> statuses;
        X509 *caller_cert;
        X509_STORE *store;
        unsigned long flags;
        Tweak tweak;
        int expect;
        int reason;  // the oldest error's OCSP reason, 0 for none
    };
    const Status good_leaf{leaf_.get(), nullptr, 0, -1};
    const Status stranger{stranger_.get(), other_.get(), 0, -1};
    const Row rows[] = {
        {"issuer-signed", root_.get(), root_key_.get(), 0, {good_leaf}, nullptr, store_.get(), 0, none, 1, 0},
        {"issuer-signed, by key",
         root_.get(),
         root_key_.get(),
         OCSP_RESPID_KEY,
         {good_leaf},
         nullptr,
         store_.get(),
         0,
         none,
         1,
         0},
        {"delegated with OCSP signing",
         responder_.get(),
         responder_key_.get(),
         0,
         {good_leaf},
         nullptr,
         store_.get(),
         0,
         none,
         1,
         0},
        {"delegated without OCSP signing",
         plain_.get(),
         plain_key_.get(),
         0,
         {good_leaf},
         nullptr,
         store_.get(),
         0,
         none,
         0,
         OCSP_R_MISSING_OCSPSIGNING_USAGE},
        {"without OCSP signing, root trusted for it",
         plain_.get(),
         plain_key_.get(),
         0,
         {good_leaf},
         nullptr,
         explicit_store.get(),
         0,
         none,
         1,
         OCSP_R_MISSING_OCSPSIGNING_USAGE},
        {"without OCSP signing, no-explicit",
         plain_.get(),
         plain_key_.get(),
         0,
         {good_leaf},
         nullptr,
         explicit_store.get(),
         OCSP_NOEXPLICIT,
         none,
         0,
         OCSP_R_MISSING_OCSPSIGNING_USAGE},
        {"without OCSP signing, no-checks",
         plain_.get(),
         plain_key_.get(),
         0,
         {good_leaf},
         nullptr,
         store_.get(),
         OCSP_NOCHECKS,
         none,
         1,
         0},
        {"trust-other, signer given by the caller",
         plain_.get(),
         plain_key_.get(),
         OCSP_NOCERTS,
         {good_leaf},
         plain_.get(),
         empty.get(),
         OCSP_TRUSTOTHER,
         none,
         1,
         0},
        {"signer given by the caller, chain still checked",
         plain_.get(),
         plain_key_.get(),
         OCSP_NOCERTS,
         {good_leaf},
         plain_.get(),
         empty.get(),
         0,
         none,
         0,
         OCSP_R_CERTIFICATE_VERIFY_ERROR},
        {"no-intern",
         responder_.get(),
         responder_key_.get(),
         0,
         {good_leaf},
         nullptr,
         store_.get(),
         OCSP_NOINTERN,
         none,
         0,
         OCSP_R_SIGNER_CERTIFICATE_NOT_FOUND},
        {"no certificates in the response",
         responder_.get(),
         responder_key_.get(),
         OCSP_NOCERTS,
         {good_leaf},
         nullptr,
         store_.get(),
         0,
         none,
         0,
         OCSP_R_SIGNER_CERTIFICATE_NOT_FOUND},
        {"a 32-byte key hash",
         root_.get(),
         root_key_.get(),
         OCSP_RESPID_KEY,
         {good_leaf},
         nullptr,
         store_.get(),
         0,
         long_key_hash,
         0,
         OCSP_R_SIGNER_CERTIFICATE_NOT_FOUND},
        {"two issuers hashed alike",
         root_.get(),
         root_key_.get(),
         0,
         {good_leaf, stranger},
         nullptr,
         store_.get(),
         0,
         none,
         0,
         OCSP_R_ROOT_CA_NOT_TRUSTED},
        {"two issuers, root trusted for OCSP signing",
         root_.get(),
         root_key_.get(),
         0,
         {good_leaf, stranger},
         nullptr,
         explicit_store.get(),
         0,
         none,
         1,
         0},
        {"a foreign issuer's signer",
         other_.get(),
         other_key_.get(),
         0,
         {good_leaf},
         nullptr,
         store_.get(),
         0,
         none,
         0,
         OCSP_R_CERTIFICATE_VERIFY_ERROR},
        {"a flipped signature bit",
         root_.get(),
         root_key_.get(),
         0,
         {good_leaf},
         nullptr,
         store_.get(),
         0,
         flip_signature,
         0,
         OCSP_R_SIGNATURE_FAILURE},
        {"flipped, no-signatures",
         root_.get(),
         root_key_.get(),
         0,
         {good_leaf},
         nullptr,
         store_.get(),
         OCSP_NOSIGS,
         flip_signature,
         1,
         0},
        {"flipped, no-verify still checks the signature",
         root_.get(),
         root_key_.get(),
         0,
         {good_leaf},
         nullptr,
         store_.get(),
         OCSP_NOVERIFY,
         flip_signature,
         0,
         OCSP_R_SIGNATURE_FAILURE},
        {"flipped, foreign signer, no-signatures and no-verify",
         other_.get(),
         other_key_.get(),
         0,
         {good_leaf},
         nullptr,
         empty.get(),
         OCSP_NOSIGS | OCSP_NOVERIFY,
         flip_signature,
         1,
         0},
        {"no-chain without the signer's issuer in the store",
         responder_.get(),
         responder_key_.get(),
         0,
         {good_leaf},
         nullptr,
         empty.get(),
         OCSP_NOCHAIN,
         none,
         0,
         OCSP_R_CERTIFICATE_VERIFY_ERROR},
        {"partial chain ending at the trusted responder",
         responder_.get(),
         responder_key_.get(),
         0,
         {good_leaf},
         nullptr,
         nullptr,
         OCSP_PARTIAL_CHAIN,
         none,
         0,
         OCSP_R_ROOT_CA_NOT_TRUSTED},
        {"partial chain, no-checks",
         responder_.get(),
         responder_key_.get(),
         0,
         {good_leaf},
         nullptr,
         nullptr,
         OCSP_PARTIAL_CHAIN | OCSP_NOCHECKS,
         none,
         1,
         0},
        {"trusted responder without partial chain",
         responder_.get(),
         responder_key_.get(),
         0,
         {good_leaf},
         nullptr,
         nullptr,
         OCSP_NOCHECKS,
         none,
         0,
         OCSP_R_CERTIFICATE_VERIFY_ERROR},
    };
    Store responder_store(X509_STORE_new());
    ASSERT_EQ(1, X509_STORE_add_cert(responder_store.get(), responder_.get()));
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Basic bs = basic(r.statuses, r.signer, r.key, r.sign_flags);
        if (r.tweak == flip_signature) {
            bs->signature->data[bs->signature->length / 2] ^= 0x01;
        } else if (r.tweak == long_key_hash) {
            unsigned char h[32] = {};
            ASSERT_EQ(1, ASN1_OCTET_STRING_set(bs->tbsResponseData.responderId.value.byKey, h, sizeof h));
        }
        // The table's verdicts hold for the bytes as sent.
        Bytes wire = response_der(bs.get());
        Response resp = decode_response(wire);
        ASSERT_NE(resp, nullptr);
        Basic got(OCSP_response_get1_basic(resp.get()));
        ASSERT_NE(got, nullptr);
        Certs caller(KOVREL_sk_create());
        if (r.caller_cert != nullptr) {
            ASSERT_EQ(1, X509_add_cert(caller.get(), r.caller_cert, X509_ADD_FLAG_UP_REF));
        }
        ERR_clear_all();
        X509_STORE *st = r.store != nullptr ? r.store : responder_store.get();
        EXPECT_EQ(r.expect, OCSP_basic_verify(got.get(), caller.get(), st, r.flags));
        const kvrl_test::Raised any = oldest_error();
        const kvrl_test::Raised e = first_ocsp_error();
        if (r.reason == 0) {
            EXPECT_EQ(any.lib, 0) << any.reason;
        } else {
            EXPECT_EQ(e.lib, ERR_LIB_OCSP);
            EXPECT_EQ(e.reason, r.reason);
        }
        if (r.reason == OCSP_R_CERTIFICATE_VERIFY_ERROR) {
            EXPECT_EQ(e.data.rfind("Verify error: ", 0), 0u) << e.data;
        }
    }
}

// DER written here byte by byte, not by our encoder: a tag, its length and
// the content.
Bytes tlv(uint8_t tag, const Bytes &content) {
    Bytes out{tag};
    const size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}
Bytes gtime(long from_now) {
    const std::time_t t = std::time(nullptr) + from_now;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm);
    return tlv(0x18, Bytes(buf, buf + 15));
}

// Responses assembled outside our encoder (the certificate id taken from
// ocsptool's request, the signature made by Botan's CLI over the
// hand-written tbsResponseData) get the verification's verdicts.
TEST_F(Ocsp, ResponsesAssembledByHand) {
    TempFile reqf;
    ASSERT_EQ(0, run("ocsptool --generate-request --load-issuer " + fx("root.pem") + " --load-cert " + fx("leaf.pem") +
                     " --outfile " + reqf.path())
                     .status);
    const Bytes req = reqf.bytes();
    ASSERT_GT(req.size(), 10u);
    ASSERT_EQ(hex(Bytes(req.begin(), req.begin() + 8)).substr(0, 2), "30");
    const Bytes certid(req.begin() + 8, req.begin() + 10 + req[9]);  // OCSPRequest/tbs/list/Request/CertID
    const Bytes single = tlv(0x30, cat({certid, {0x80, 0x00}, gtime(-3600), tlv(0xa0, gtime(86400))}));
    auto name_of = [](X509 *x) { return der(X509_get0_subject(x), i2d_X509_NAME); };
    auto cert_der = [](X509 *x) { return der(x, i2d_X509); };

    struct Row {
        const char *name;
        const char *signer;  // the fixture whose key signs
        X509 *signer_cert;
        bool by_key_32;   // a responder id by a 32-byte key hash instead of the name
        bool embed_cert;  // the signer's certificate in the response
        bool caller_has_signer;
        bool explicit_root;
        bool alter_after_signing;
        unsigned long flags;
        int expect;
        int reason;
        const char *ocsptool = nullptr;  // what ocsptool says of the same bytes, where it can judge them
    };
    const Row rows[] = {
        {"delegated, signed by Botan", "responder", responder_.get(), false, true, false, false, false, 0, 1, 0,
         "Verifying OCSP Response: Success."},
        {"delegated, trust-other with the caller's copy", "responder", responder_.get(), false, false, true, false,
         false, OCSP_TRUSTOTHER, 1, 0},
        {"delegated, no-intern", "responder", responder_.get(), false, true, false, false, false, OCSP_NOINTERN, 0,
         OCSP_R_SIGNER_CERTIFICATE_NOT_FOUND},
        {"a 32-byte key hash", "responder", responder_.get(), true, true, false, false, false, 0, 0,
         OCSP_R_SIGNER_CERTIFICATE_NOT_FOUND},
        {"altered after signing", "responder", responder_.get(), false, true, false, false, true, 0, 0,
         OCSP_R_SIGNATURE_FAILURE, "Signature failure"},
        {"issuer-signed", "root", root_.get(), false, true, false, false, false, 0, 1, 0,
         "Verifying OCSP Response: Success."},
        {"delegated without OCSP signing", "plain", plain_.get(), false, true, false, false, false, 0, 0,
         OCSP_R_MISSING_OCSPSIGNING_USAGE, "Signer cert keyusage error"},
        {"without OCSP signing, root trusted for it", "plain", plain_.get(), false, true, false, true, false, 0, 1,
         OCSP_R_MISSING_OCSPSIGNING_USAGE},
    };
    Cert explicit_root(X509_dup(root_.get()));
    ASSERT_EQ(1, X509_add1_trust_object(explicit_root.get(), OBJ_nid2obj(NID_OCSPSigning)));
    Store explicit_store(X509_STORE_new());
    ASSERT_EQ(1, X509_STORE_add_cert(explicit_store.get(), explicit_root.get()));
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const bool rsa = std::string(r.signer) == "responder";
        const Bytes rid = r.by_key_32 ? tlv(0xa2, tlv(0x04, Bytes(32, 0x5a))) : tlv(0xa1, name_of(r.signer_cert));
        Bytes tbs = tlv(0x30, cat({rid, gtime(0), tlv(0x30, single)}));
        TempFile tbsf(tbs);
        const std::string emsa = rsa ? " --emsa=EMSA3 " : " --der-format --emsa=EMSA1 ";
        const Ran sig = run("botan sign --hash=SHA-256" + emsa + fx(std::string(r.signer) + ".p8") + " " + tbsf.path());
        ASSERT_EQ(sig.status, 0) << sig.out;
        Bytes sigbytes = kvrl_test::from_base64(sig.out);
        ASSERT_FALSE(sigbytes.empty());
        if (r.alter_after_signing) {
            tbs = tlv(0x30, cat({rid, gtime(-60), tlv(0x30, single)}));
        }
        const Bytes alg =
            rsa ? tlv(0x30, cat({tlv(0x06, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b}), {0x05, 0x00}}))
                : tlv(0x30, tlv(0x06, {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02}));
        Bytes bitstring(sigbytes.size() + 1, 0);  // no unused bits
        std::copy(sigbytes.begin(), sigbytes.end(), bitstring.begin() + 1);
        const Bytes certs = r.embed_cert ? tlv(0xa0, tlv(0x30, cert_der(r.signer_cert))) : Bytes{};
        const Bytes basic_der = tlv(0x30, cat({tbs, alg, tlv(0x03, bitstring), certs}));
        const Bytes resp_der =
            tlv(0x30, cat({{0x0a, 0x01, 0x00},
                           tlv(0xa0, tlv(0x30, cat({tlv(0x06, {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x01}),
                                                    tlv(0x04, basic_der)})))}));
        if (r.ocsptool != nullptr) {
            // GnuTLS's verdict on the same bytes.
            TempFile f(resp_der);
            const std::string anchor = r.signer_cert == root_.get() ? " --load-signer " : " --load-trust ";
            const Ran v = run("ocsptool --verify-response" + anchor + fx("root.pem") + " --load-response " + f.path());
            EXPECT_EQ(r.expect == 1, v.status == 0) << v.out;
            EXPECT_NE(v.out.find(r.ocsptool), std::string::npos) << v.out;
        }
        Response resp = decode_response(resp_der);
        ASSERT_NE(resp, nullptr);
        EXPECT_EQ(hex(der(resp.get(), i2d_OCSP_RESPONSE)), hex(resp_der));
        Basic bs(OCSP_response_get1_basic(resp.get()));
        ASSERT_NE(bs, nullptr);
        Certs caller(KOVREL_sk_create());
        if (r.caller_has_signer) {
            ASSERT_EQ(1, X509_add_cert(caller.get(), r.signer_cert, X509_ADD_FLAG_UP_REF));
        }
        ERR_clear_all();
        EXPECT_EQ(r.expect, OCSP_basic_verify(bs.get(), caller.get(),
                                              r.explicit_root ? explicit_store.get() : store_.get(), r.flags));
        EXPECT_EQ(first_ocsp_error().reason, r.reason);
        CertId id = id_of(leaf_.get());
        int status = -1;
        ASN1_GENERALIZEDTIME *thisupd = nullptr, *nextupd = nullptr;
        ASSERT_EQ(1, OCSP_BASICRESP_find_status(bs.get(), id.get(), &status, nullptr, nullptr, &thisupd, &nextupd));
        EXPECT_EQ(status, V_OCSP_CERTSTATUS_GOOD);
        EXPECT_EQ(1, OCSP_check_validity(thisupd, nextupd, 300, -1));
    }
}

// A response is verified over the bytes its responder signed, which need
// not be DER as we would write it: here a response extension carries its
// critical flag FALSE explicitly (DER leaves a default out).  Those bytes
// are also what the response writes out again, until a change to the
// response data, its own or a single response's, makes them stale.
TEST_F(Ocsp, ReceivedResponseDataIsVerifiedAndKeptUntilChanged) {
    TempFile reqf;
    ASSERT_EQ(0, run("ocsptool --generate-request --load-issuer " + fx("root.pem") + " --load-cert " + fx("leaf.pem") +
                     " --outfile " + reqf.path())
                     .status);
    const Bytes req = reqf.bytes();
    ASSERT_GT(req.size(), 10u);
    const Bytes certid(req.begin() + 8, req.begin() + 10 + req[9]);
    const Bytes single = tlv(0x30, cat({certid, {0x80, 0x00}, gtime(-3600), tlv(0xa0, gtime(86400))}));
    const Bytes nonce_oid = tlv(0x06, {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x02});
    const Bytes ext = tlv(0x30, cat({nonce_oid, {0x01, 0x01, 0x00}, tlv(0x04, tlv(0x04, Bytes(16, 0x6b)))}));
    const Bytes rid = tlv(0xa1, der(X509_get0_subject(root_.get()), i2d_X509_NAME));
    const Bytes tbs = tlv(0x30, cat({rid, gtime(0), tlv(0x30, single), tlv(0xa1, tlv(0x30, ext))}));
    TempFile tbsf(tbs);
    const Ran sig = run("botan sign --hash=SHA-256 --der-format --emsa=EMSA1 " + fx("root.p8") + " " + tbsf.path());
    ASSERT_EQ(sig.status, 0) << sig.out;
    const Bytes sigbytes = kvrl_test::from_base64(sig.out);
    ASSERT_FALSE(sigbytes.empty());
    Bytes bitstring(sigbytes.size() + 1, 0);
    std::copy(sigbytes.begin(), sigbytes.end(), bitstring.begin() + 1);
    const Bytes alg = tlv(0x30, tlv(0x06, {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02}));
    const Bytes certs = tlv(0xa0, tlv(0x30, der(root_.get(), i2d_X509)));
    const Bytes basic_der = tlv(0x30, cat({tbs, alg, tlv(0x03, bitstring), certs}));
    auto decode = [&] {
        const unsigned char *p = basic_der.data();
        return Basic(d2i_OCSP_BASICRESP(nullptr, &p, static_cast<long>(basic_der.size())));
    };

    Basic received = decode();
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(hex(der(received.get(), i2d_OCSP_BASICRESP)), hex(basic_der));
    EXPECT_EQ(OCSP_VERIFY_VALID, OCSP_basic_verify(received.get(), nullptr, store_.get(), 0))
        << first_ocsp_error().reason;
    EXPECT_EQ(1, OCSP_BASICRESP_get_ext_count(received.get()));

    struct Change {
        const char *name;
        std::function<bool(OCSP_BASICRESP *)> apply;
        int singles, response_exts, single_exts;  // what the written response then holds
    };
    const Change changes[] = {
        {"an extension of a single response",
         [](OCSP_BASICRESP *bs) {
             X509_EXTENSION *e = OCSP_crlid_extension_new("http://crl.test/", nullptr, nullptr);
             const bool ok = e != nullptr && OCSP_SINGLERESP_add_ext(OCSP_BASICRESP_get0_response(bs, 0), e, -1) == 1;
             X509_EXTENSION_free(e);
             return ok;
         },
         1, 1, 1},
        {"a single response's extension taken away",
         [](OCSP_BASICRESP *bs) {
             X509_EXTENSION *e = OCSP_crlid_extension_new("http://crl.test/", nullptr, nullptr);
             OCSP_SINGLERESP *one = OCSP_BASICRESP_get0_response(bs, 0);
             const bool ok = e != nullptr && OCSP_SINGLERESP_add_ext(one, e, -1) == 1;
             X509_EXTENSION_free(e);
             X509_EXTENSION *gone =
                 ok && i2d_OCSP_BASICRESP(bs, nullptr) > 0 ? OCSP_SINGLERESP_delete_ext(one, 0) : nullptr;
             X509_EXTENSION_free(gone);
             return gone != nullptr;
         },
         1, 1, 0},
        {"the response's nonce replaced",
         [](OCSP_BASICRESP *bs) { return OCSP_basic_add1_nonce(bs, nullptr, 16) == 1; }, 1, 1, 0},
        {"a response extension taken away",
         [](OCSP_BASICRESP *bs) {
             X509_EXTENSION *e = OCSP_BASICRESP_delete_ext(bs, 0);
             X509_EXTENSION_free(e);
             return e != nullptr;
         },
         1, 0, 0},
        {"another single response",
         [this](OCSP_BASICRESP *bs) {
             CertId id = id_of(revoked_.get());
             Time now = time_from_now(0);
             return OCSP_basic_add1_status(bs, id.get(), V_OCSP_CERTSTATUS_GOOD, 0, nullptr, now.get(), nullptr) !=
                    nullptr;
         },
         2, 1, 0},
    };
    for (const Change &c : changes) {
        SCOPED_TRACE(c.name);
        Basic bs = decode();
        ASSERT_NE(bs, nullptr);
        ASSERT_TRUE(c.apply(bs.get()));
        const Bytes written = der(bs.get(), i2d_OCSP_BASICRESP);
        EXPECT_NE(hex(written), hex(basic_der));
        const unsigned char *p = written.data();
        Basic again(d2i_OCSP_BASICRESP(nullptr, &p, static_cast<long>(written.size())));
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(c.singles, OCSP_BASICRESP_count(again.get()));
        EXPECT_EQ(c.response_exts, OCSP_BASICRESP_get_ext_count(again.get()));
        EXPECT_EQ(c.single_exts, OCSP_SINGLERESP_get_ext_count(OCSP_BASICRESP_get0_response(again.get(), 0)));
        // What is verified is what would be written: the signature no
        // longer covers it.
        ERR_clear_all();
        EXPECT_EQ(OCSP_VERIFY_INVALID, OCSP_basic_verify(bs.get(), nullptr, store_.get(), 0));
    }
}

// OCSP_check_validity's checks in order, in 64-bit seconds.
TEST_F(Ocsp, CheckValidity) {
    constexpr long kNone = 0x7fffffffL;
    struct Row {
        long this_update;
        long next_update;  // kNone: absent
        long skew;
        long max_age;
        int reason;  // 0: valid
    };
    const Row rows[] = {
        {100, kNone, 300, -1, 0},
        {100, kNone, 0, -1, OCSP_R_STATUS_NOT_YET_VALID},
        {-3600, -10, 300, -1, 0},
        {-3600, -10, 5, -1, OCSP_R_STATUS_EXPIRED},
        {-3600, 3600, -5, -1, 0},
        {-86400 * 400, 3600, 0, -1, 0},
        {-100, 3600, 0, 0, OCSP_R_STATUS_TOO_OLD},
        {-100, 3600, 0, 200, 0},
        {-100, 3600, 0, 50, OCSP_R_STATUS_TOO_OLD},
        {0, -600, 300, -1, OCSP_R_STATUS_EXPIRED},
        {100, 50, 300, -1, OCSP_R_NEXTUPDATE_BEFORE_THISUPDATE},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(::testing::Message()
                     << r.this_update << " " << r.next_update << " " << r.skew << " " << r.max_age);
        Time t = time_from_now(r.this_update);
        Time n = r.next_update == kNone ? Time(nullptr) : time_from_now(r.next_update);
        ERR_clear_all();
        EXPECT_EQ(r.reason == 0 ? 1 : 0, OCSP_check_validity(t.get(), n.get(), r.skew, r.max_age));
        EXPECT_EQ(first_ocsp_error().reason, r.reason);
    }
    Time utc(ASN1_TIME_set(nullptr, static_cast<KOVREL_TIME_T>(std::time(nullptr))));
    ASSERT_EQ(utc->type, V_ASN1_UTCTIME);
    Time good = time_from_now(0);
    ERR_clear_all();
    EXPECT_EQ(0, OCSP_check_validity(utc.get(), nullptr, 300, -1));
    EXPECT_EQ(first_ocsp_error().reason, OCSP_R_ERROR_IN_THISUPDATE_FIELD);
    ERR_clear_all();
    EXPECT_EQ(0, OCSP_check_validity(good.get(), utc.get(), 300, -1));
    EXPECT_EQ(first_ocsp_error().reason, OCSP_R_ERROR_IN_NEXTUPDATE_FIELD);
}

// The nonce: its encoding, replacement, copying and the five results of
// the check.
TEST_F(Ocsp, Nonces) {
    Request req(OCSP_REQUEST_new());
    ASSERT_EQ(1, OCSP_request_add1_nonce(req.get(), nullptr, 0));
    ASSERT_EQ(OCSP_REQUEST_get_ext_count(req.get()), 1);
    const ASN1_OCTET_STRING *v = X509_EXTENSION_get0_value(OCSP_REQUEST_get_ext(req.get(), 0));
    ASSERT_EQ(v->length, 18);
    EXPECT_EQ(v->data[0], 0x04);
    EXPECT_EQ(v->data[1], 0x10);
    EXPECT_EQ(0, X509_EXTENSION_get_critical(OCSP_REQUEST_get_ext(req.get(), 0)));
    unsigned char fixed[4] = {1, 2, 3, 4};
    ASSERT_EQ(1, OCSP_request_add1_nonce(req.get(), fixed, sizeof fixed));
    ASSERT_EQ(OCSP_REQUEST_get_ext_count(req.get()), 1);
    v = X509_EXTENSION_get0_value(OCSP_REQUEST_get_ext(req.get(), 0));
    EXPECT_EQ(hex(Bytes(v->data, v->data + v->length)), "040401020304");

    unsigned char other[4] = {1, 2, 3, 5};
    Request bare(OCSP_REQUEST_new());
    struct Row {
        OCSP_REQUEST *req;
        const unsigned char *resp_nonce;
        int expect;
    };
    const Row rows[] = {
        {bare.get(), nullptr, OCSP_NONCE_ABSENT},
        {bare.get(), fixed, OCSP_NONCE_ONLY_IN_RESPONSE},
        {req.get(), nullptr, OCSP_NONCE_MISSING_IN_RESPONSE},
        {req.get(), fixed, OCSP_NONCE_EQUAL},
        {req.get(), other, OCSP_NONCE_DIFFERENT},
    };
    EXPECT_EQ(std::vector<int>({2, 3, -1, 1, 0}),
              std::vector<int>({OCSP_NONCE_ABSENT, OCSP_NONCE_ONLY_IN_RESPONSE, OCSP_NONCE_MISSING_IN_RESPONSE,
                                OCSP_NONCE_EQUAL, OCSP_NONCE_DIFFERENT}));
    for (const Row &r : rows) {
        SCOPED_TRACE(r.expect);
        Basic bs(OCSP_BASICRESP_new());
        if (r.resp_nonce != nullptr) {
            ASSERT_EQ(1, OCSP_basic_add1_nonce(bs.get(), const_cast<unsigned char *>(r.resp_nonce), 4));
        }
        EXPECT_EQ(r.expect, OCSP_check_nonce(r.req, bs.get()));
    }
    Basic copied(OCSP_BASICRESP_new());
    EXPECT_EQ(2, OCSP_copy_nonce(copied.get(), bare.get()));
    EXPECT_EQ(0, OCSP_BASICRESP_get_ext_count(copied.get()));
    EXPECT_EQ(1, OCSP_copy_nonce(copied.get(), req.get()));
    EXPECT_EQ(OCSP_NONCE_EQUAL, OCSP_check_nonce(req.get(), copied.get()));
}

// The four records' extension lists and the builders of the OCSP
// extensions.
TEST_F(Ocsp, Extensions) {
    Request req(OCSP_REQUEST_new());
    OCSP_ONEREQ *one = OCSP_request_add0_certid(req.get(), id_of(leaf_.get()).release());
    ASSERT_NE(one, nullptr);
    Basic bs = basic({{leaf_.get(), nullptr, 0, -1}}, root_.get(), root_key_.get());
    OCSP_SINGLERESP *single = OCSP_BASICRESP_get0_response(bs.get(), 0);
    kvrl::Owned<X509_EXTENSION, X509_EXTENSION_free> cutoff(OCSP_archive_cutoff_extension_new("20260101000000Z"));
    ASSERT_NE(cutoff, nullptr);
    ASN1_OBJECT *cutoff_obj = OBJ_nid2obj(NID_archiveCutoff);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        auto count = [&] {
            return i == 0   ? OCSP_REQUEST_get_ext_count(req.get())
                   : i == 1 ? OCSP_ONEREQ_get_ext_count(one)
                   : i == 2 ? OCSP_BASICRESP_get_ext_count(bs.get())
                            : OCSP_SINGLERESP_get_ext_count(single);
        };
        EXPECT_EQ(count(), 0);
        const int added = i == 0   ? OCSP_REQUEST_add_ext(req.get(), cutoff.get(), -1)
                          : i == 1 ? OCSP_ONEREQ_add_ext(one, cutoff.get(), -1)
                          : i == 2 ? OCSP_BASICRESP_add_ext(bs.get(), cutoff.get(), -1)
                                   : OCSP_SINGLERESP_add_ext(single, cutoff.get(), -1);
        EXPECT_EQ(added, 1);
        ASN1_INTEGER *n = ASN1_INTEGER_new();
        ASN1_INTEGER_set(n, 42);
        const int i2d_added = i == 0   ? OCSP_REQUEST_add1_ext_i2d(req.get(), NID_crlNumber, n, 1, 0)
                              : i == 1 ? OCSP_ONEREQ_add1_ext_i2d(one, NID_crlNumber, n, 1, 0)
                              : i == 2 ? OCSP_BASICRESP_add1_ext_i2d(bs.get(), NID_crlNumber, n, 1, 0)
                                       : OCSP_SINGLERESP_add1_ext_i2d(single, NID_crlNumber, n, 1, 0);
        ASN1_INTEGER_free(n);
        EXPECT_EQ(i2d_added, 1);
        EXPECT_EQ(count(), 2);
        const int by_nid = i == 0   ? OCSP_REQUEST_get_ext_by_NID(req.get(), NID_crlNumber, -1)
                           : i == 1 ? OCSP_ONEREQ_get_ext_by_NID(one, NID_crlNumber, -1)
                           : i == 2 ? OCSP_BASICRESP_get_ext_by_NID(bs.get(), NID_crlNumber, -1)
                                    : OCSP_SINGLERESP_get_ext_by_NID(single, NID_crlNumber, -1);
        EXPECT_EQ(by_nid, 1);
        const int by_obj = i == 0   ? OCSP_REQUEST_get_ext_by_OBJ(req.get(), cutoff_obj, -1)
                           : i == 1 ? OCSP_ONEREQ_get_ext_by_OBJ(one, cutoff_obj, -1)
                           : i == 2 ? OCSP_BASICRESP_get_ext_by_OBJ(bs.get(), cutoff_obj, -1)
                                    : OCSP_SINGLERESP_get_ext_by_OBJ(single, cutoff_obj, -1);
        EXPECT_EQ(by_obj, 0);
        const int by_crit = i == 0   ? OCSP_REQUEST_get_ext_by_critical(req.get(), 1, -1)
                            : i == 1 ? OCSP_ONEREQ_get_ext_by_critical(one, 1, -1)
                            : i == 2 ? OCSP_BASICRESP_get_ext_by_critical(bs.get(), 1, -1)
                                     : OCSP_SINGLERESP_get_ext_by_critical(single, 1, -1);
        EXPECT_EQ(by_crit, 1);
        int crit = -1;
        auto *num =
            static_cast<ASN1_INTEGER *>(i == 0   ? OCSP_REQUEST_get_ext_d2i(req.get(), NID_crlNumber, &crit, nullptr)
                                        : i == 1 ? OCSP_ONEREQ_get_ext_d2i(one, NID_crlNumber, &crit, nullptr)
                                        : i == 2 ? OCSP_BASICRESP_get_ext_d2i(bs.get(), NID_crlNumber, &crit, nullptr)
                                                 : OCSP_SINGLERESP_get_ext_d2i(single, NID_crlNumber, &crit, nullptr));
        ASSERT_NE(num, nullptr);
        EXPECT_EQ(ASN1_INTEGER_get(num), 42);
        EXPECT_EQ(crit, 1);
        ASN1_INTEGER_free(num);
        X509_EXTENSION *got = i == 0   ? OCSP_REQUEST_get_ext(req.get(), 0)
                              : i == 1 ? OCSP_ONEREQ_get_ext(one, 0)
                              : i == 2 ? OCSP_BASICRESP_get_ext(bs.get(), 0)
                                       : OCSP_SINGLERESP_get_ext(single, 0);
        EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get0_object(got)), NID_archiveCutoff);
        X509_EXTENSION *removed = i == 0   ? OCSP_REQUEST_delete_ext(req.get(), 0)
                                  : i == 1 ? OCSP_ONEREQ_delete_ext(one, 0)
                                  : i == 2 ? OCSP_BASICRESP_delete_ext(bs.get(), 0)
                                           : OCSP_SINGLERESP_delete_ext(single, 0);
        ASSERT_NE(removed, nullptr);
        EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get0_object(removed)), NID_archiveCutoff);
        X509_EXTENSION_free(removed);
        EXPECT_EQ(count(), 1);
    }

    // A missing record has an empty list and takes no extension.
    EXPECT_EQ(0, OCSP_SINGLERESP_get_ext_count(nullptr));
    EXPECT_EQ(-1, OCSP_REQUEST_get_ext_by_NID(nullptr, NID_Nonce, -1));
    EXPECT_EQ(0, OCSP_BASICRESP_add_ext(nullptr, cutoff.get(), -1));
    EXPECT_EQ(nullptr, OCSP_ONEREQ_delete_ext(nullptr, 0));
    ERR_clear_all();

    long num = 3;
    kvrl::Owned<X509_EXTENSION, X509_EXTENSION_free> crlid(
        OCSP_crlid_extension_new("http://crl.example/a.crl", &num, "20261201000000Z"));
    ASSERT_NE(crlid, nullptr);
    const ASN1_OCTET_STRING *cv = X509_EXTENSION_get0_value(crlid.get());
    const unsigned char *p = cv->data;
    kvrl::Owned<OCSP_CRLID, OCSP_CRLID_free> cid(d2i_OCSP_CRLID(nullptr, &p, cv->length));
    ASSERT_NE(cid, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(cid->crlUrl->data), cid->crlUrl->length),
              "http://crl.example/a.crl");
    EXPECT_EQ(ASN1_INTEGER_get(cid->crlNum), 3);
    ASSERT_NE(cid->crlTime, nullptr);
    EXPECT_EQ(nullptr, OCSP_crlid_extension_new(nullptr, nullptr, "not a time"));
    kvrl::Owned<X509_EXTENSION, X509_EXTENSION_free> empty_crlid(OCSP_crlid_extension_new(nullptr, nullptr, nullptr));
    ASSERT_NE(empty_crlid, nullptr);
    EXPECT_EQ(hex(Bytes(X509_EXTENSION_get0_value(empty_crlid.get())->data,
                        X509_EXTENSION_get0_value(empty_crlid.get())->data + 2)),
              "3000");

    const char *urls[] = {"http://a.example/", "http://b.example/", nullptr};
    kvrl::Owned<X509_EXTENSION, X509_EXTENSION_free> sloc(
        OCSP_service_locator_extension_new(X509_get0_subject(root_.get()), urls));
    ASSERT_NE(sloc, nullptr);
    const ASN1_OCTET_STRING *sv = X509_EXTENSION_get0_value(sloc.get());
    p = sv->data;
    kvrl::Owned<OCSP_SERVICELOC, OCSP_SERVICELOC_free> sl(d2i_OCSP_SERVICELOC(nullptr, &p, sv->length));
    ASSERT_NE(sl, nullptr);
    EXPECT_EQ(0, X509_NAME_compare(sl->issuer, X509_get0_subject(root_.get())));
    ASSERT_EQ(KOVREL_sk_count(sl->locator), 2);
    const auto *ad = static_cast<const ACCESS_DESCRIPTION *>(KOVREL_sk_get(sl->locator, 1));
    EXPECT_EQ(OBJ_obj2nid(ad->method), NID_OCSP);
    ASSERT_EQ(ad->location->type, GEN_URI);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(ad->location->d.uniformResourceIdentifier->data)),
              "http://b.example/");
    kvrl::Owned<X509_EXTENSION, X509_EXTENSION_free> sloc_bare(
        OCSP_service_locator_extension_new(X509_get0_subject(root_.get()), nullptr));
    ASSERT_NE(sloc_bare, nullptr);

    // Their text forms through the extension methods.
    auto printed = [](X509_EXTENSION *ext, int indent) {
        BIO *b = BIO_new(BIO_s_mem());
        EXPECT_EQ(1, X509V3_EXT_print(b, ext, 0, indent));
        std::string t = kvrl_test::mem_text(b);
        BIO_free_all(b);
        return t;
    };
    EXPECT_EQ(printed(crlid.get(), 4),
              "    crlUrl: http://crl.example/a.crl\n    crlNum: 03\n    crlTime: Dec  1 00:00:00 2026 GMT\n");
    EXPECT_EQ(printed(sloc.get(), 4),
              "    Issuer: O = Kovrel, CN = Kovrel OCSP Root\n        OCSP - URI:http://a.example/"
              "\n        OCSP - URI:http://b.example/");
    EXPECT_EQ(printed(cutoff.get(), 2), "  Jan  1 00:00:00 2026 GMT");

    const char *names[] = {"basicOCSPResponse", "no such object name", nullptr};
    kvrl::Owned<X509_EXTENSION, X509_EXTENSION_free> acc(OCSP_acceptable_responses_extension_new(names));
    ASSERT_NE(acc, nullptr);
    const ASN1_OCTET_STRING *av = X509_EXTENSION_get0_value(acc.get());
    EXPECT_EQ(hex(Bytes(av->data, av->data + av->length)), "300b06092b0601050507300101");
    ERR_clear_all();
}

// The responder side's own rules.
TEST_F(Ocsp, ResponderSide) {
    Basic bs(OCSP_BASICRESP_new());
    CertId id = id_of(leaf_.get());
    ERR_clear_all();
    EXPECT_EQ(nullptr,
              OCSP_basic_add1_status(bs.get(), id.get(), V_OCSP_CERTSTATUS_REVOKED, 1, nullptr, nullptr, nullptr));
    EXPECT_EQ(first_ocsp_error().reason, OCSP_R_NO_REVOKED_TIME);
    EXPECT_EQ(nullptr, OCSP_basic_add1_status(bs.get(), id.get(), 3, -1, nullptr, nullptr, nullptr));
    EXPECT_EQ(OCSP_BASICRESP_count(bs.get()), 0);
    Time rev = time_from_now(-60);
    OCSP_SINGLERESP *single =
        OCSP_basic_add1_status(bs.get(), id.get(), V_OCSP_CERTSTATUS_REVOKED, -1, rev.get(), nullptr, nullptr);
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(single->certStatus->value.revoked->revocationReason, nullptr);
    EXPECT_EQ(single->nextUpdate, nullptr);
    EXPECT_EQ(single->thisUpdate->type, V_ASN1_GENERALIZEDTIME);
    int reason = 0, status = -9;
    ASN1_GENERALIZEDTIME *revtime = nullptr, *thisupd = nullptr, *nextupd = rev.get();
    ASSERT_EQ(1, OCSP_BASICRESP_find_status(bs.get(), id.get(), &status, &reason, &revtime, &thisupd, &nextupd));
    EXPECT_EQ(status, V_OCSP_CERTSTATUS_REVOKED);
    EXPECT_EQ(reason, -1);
    EXPECT_NE(revtime, nullptr);
    EXPECT_EQ(nextupd, nullptr);
    EXPECT_EQ(OCSP_SINGLERESP_get0_certid(single), single->certId);
    CertId other = id_of(revoked_.get());
    EXPECT_EQ(0, OCSP_BASICRESP_find_status(bs.get(), other.get(), &status, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, OCSP_BASICRESP_find(bs.get(), id.get(), 0));
    EXPECT_EQ(0, OCSP_BASICRESP_find(bs.get(), id.get(), -1));
    EXPECT_EQ(-1, OCSP_BASICRESP_count(nullptr));
    EXPECT_EQ(-1, OCSP_SINGLERESP_get0_status(nullptr, nullptr, nullptr, nullptr, nullptr));

    ERR_clear_all();
    EXPECT_EQ(0, OCSP_basic_sign(bs.get(), root_.get(), plain_key_.get(), EVP_sha256(), nullptr, 0));
    EXPECT_EQ(first_ocsp_error().reason, OCSP_R_PRIVATE_KEY_DOES_NOT_MATCH_CERTIFICATE);
    ERR_clear_all();
    EXPECT_EQ(0, OCSP_basic_sign_ctx(bs.get(), root_.get(), nullptr, nullptr, 0));
    EXPECT_EQ(first_ocsp_error().reason, OCSP_R_NO_SIGNER_KEY);
    // Without a key the digest-and-sign set-up fails first: its own error
    // is all there is, and the signing step is never reached.
    ERR_clear_all();
    EXPECT_EQ(0, OCSP_basic_sign(bs.get(), root_.get(), nullptr, EVP_sha256(), nullptr, 0));
    EXPECT_EQ(ERR_LIB_EVP, kvrl_test::oldest_error().lib);
    EXPECT_EQ(first_ocsp_error().reason, 0);

    // No certificates with OCSP_NOCERTS; a key-hash responder id matches the
    // signer alone; OCSP_NOTIME keeps producedAt.
    Basic nocerts(OCSP_BASICRESP_new());
    ASSERT_NE(OCSP_basic_add1_status(nocerts.get(), id.get(), 0, -1, nullptr, nullptr, nullptr), nullptr);
    Certs extra(KOVREL_sk_create());
    ASSERT_EQ(1, X509_add_cert(extra.get(), leaf_.get(), X509_ADD_FLAG_UP_REF));
    ASSERT_EQ(1, OCSP_basic_sign(nocerts.get(), responder_.get(), responder_key_.get(), EVP_sha256(), extra.get(),
                                 OCSP_NOCERTS | OCSP_RESPID_KEY));
    EXPECT_EQ(OCSP_BASICRESP_get0_certs(nocerts.get()), nullptr);
    const ASN1_OCTET_STRING *key_hash = nullptr;
    const X509_NAME *name = nullptr;
    ASSERT_EQ(1, OCSP_BASICRESP_get0_responder_id(nocerts.get(), &key_hash, &name));
    ASSERT_NE(key_hash, nullptr);
    EXPECT_EQ(key_hash->length, 20);
    EXPECT_EQ(name, nullptr);
    ASN1_OCTET_STRING *key_copy = nullptr;
    X509_NAME *name_copy = nullptr;
    ASSERT_EQ(1, OCSP_BASICRESP_get1_responder_id(nocerts.get(), &key_copy, &name_copy));
    EXPECT_EQ(0, ASN1_OCTET_STRING_cmp(key_copy, key_hash));
    ASN1_OCTET_STRING_free(key_copy);
    EXPECT_EQ(1, OCSP_RESPID_match(&nocerts->tbsResponseData.responderId, responder_.get()));
    EXPECT_EQ(0, OCSP_RESPID_match(&nocerts->tbsResponseData.responderId, root_.get()));
    EXPECT_EQ(0, OCSP_RESPID_match_ex(&nocerts->tbsResponseData.responderId, root_.get(), nullptr, nullptr));
    // producedAt is a GeneralizedTime of 15 characters even before 2050,
    // where a certificate's time would be a UTCTime.
    const ASN1_GENERALIZEDTIME *at = OCSP_BASICRESP_get0_produced_at(nocerts.get());
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(at->type, V_ASN1_GENERALIZEDTIME);
    EXPECT_EQ(at->length, 15);
    const Bytes produced = der(at, i2d_ASN1_GENERALIZEDTIME);
    ASN1_GENERALIZEDTIME_set_string(nocerts->tbsResponseData.producedAt, "20260601000000Z");
    ASSERT_EQ(1, OCSP_basic_sign(nocerts.get(), responder_.get(), responder_key_.get(), EVP_sha256(), extra.get(),
                                 OCSP_NOTIME));
    const std::string kept = "180f32303236303630313030303030305a";
    EXPECT_EQ(hex(der(OCSP_BASICRESP_get0_produced_at(nocerts.get()), i2d_ASN1_GENERALIZEDTIME)), kept);
    EXPECT_NE(hex(produced), kept);
    // With certificates: the signer, then the extra ones; by name.
    EXPECT_EQ(KOVREL_sk_count(OCSP_BASICRESP_get0_certs(nocerts.get())), 2);
    ASSERT_EQ(1, OCSP_BASICRESP_get0_responder_id(nocerts.get(), &key_hash, &name));
    EXPECT_EQ(key_hash, nullptr);
    EXPECT_EQ(0, X509_NAME_compare(name, X509_get0_subject(responder_.get())));
    EXPECT_NE(OCSP_BASICRESP_get0_signature_value(nocerts.get()), nullptr);
    EXPECT_NE(OCSP_BASICRESP_get0_signature_algorithm(nocerts.get()), nullptr);
    EXPECT_EQ(OCSP_BASICRESP_get0_response_data(nocerts.get()), &nocerts->tbsResponseData);

    // A response without a body has no basic response.
    Response trylater(OCSP_RESPONSE_build(OCSP_RESPONSE_STATUS_TRYLATER, nullptr));
    EXPECT_EQ(OCSP_RESPONSE_get_status(trylater.get()), 3);
    ERR_clear_all();
    EXPECT_EQ(nullptr, OCSP_response_get1_basic(trylater.get()));
    EXPECT_EQ(first_ocsp_error().reason, OCSP_R_NO_RESPONSE_DATA);
    Response wrong(OCSP_RESPONSE_build(0, nocerts.get()));
    wrong->responseBytes->responseType = OBJ_nid2obj(NID_Nonce);
    ERR_clear_all();
    EXPECT_EQ(nullptr, OCSP_response_get1_basic(wrong.get()));
    EXPECT_EQ(first_ocsp_error().reason, OCSP_R_NOT_BASIC_RESPONSE);
    ERR_clear_all();
}

using kvrl_test::Codec;
using kvrl_test::codec_row;
using kvrl_test::CodecRow;

Bytes from_hex(const std::string &h) { return kvrl_test::codec_bytes(h); }

// Each record's typed codec on encodings of objects built here and on
// encodings written by hand from the ASN.1 module.
TEST_F(Ocsp, TypedCodecs) {
    Request req(OCSP_REQUEST_new());
    ASSERT_NE(OCSP_request_add0_certid(req.get(), id_of(leaf_.get()).release()), nullptr);
    ASSERT_EQ(1, OCSP_request_add1_nonce(req.get(), nullptr, 0));
    ASSERT_EQ(1, OCSP_request_sign(req.get(), plain_.get(), plain_key_.get(), EVP_sha256(), nullptr, 0));
    Basic bs = basic({{leaf_.get(), nullptr, 0, -1}, {revoked_.get(), nullptr, 1, 4}}, root_.get(), root_key_.get(), 0,
                     req.get());
    Response resp(OCSP_RESPONSE_build(0, bs.get()));
    long num = 7;
    kvrl::Owned<X509_EXTENSION, X509_EXTENSION_free> crlid(
        OCSP_crlid_extension_new("http://crl.example/", &num, "20261201000000Z"));
    const char *urls[] = {"http://ocsp.example/", nullptr};
    kvrl::Owned<X509_EXTENSION, X509_EXTENSION_free> sloc(
        OCSP_service_locator_extension_new(X509_get0_subject(root_.get()), urls));
    ASSERT_TRUE(resp && crlid && sloc);
    const ASN1_OCTET_STRING *crlid_v = X509_EXTENSION_get0_value(crlid.get());
    const ASN1_OCTET_STRING *sloc_v = X509_EXTENSION_get0_value(sloc.get());
    const OCSP_ONEREQ *one = OCSP_request_onereq_get0(req.get(), 0);
    const OCSP_SINGLERESP *revoked = OCSP_BASICRESP_get0_response(bs.get(), 1);

    const Codec<OCSP_CERTID> certid{d2i_OCSP_CERTID, i2d_OCSP_CERTID, OCSP_CERTID_new, OCSP_CERTID_free};
    const Codec<OCSP_CERTSTATUS> status{d2i_OCSP_CERTSTATUS, i2d_OCSP_CERTSTATUS, OCSP_CERTSTATUS_new,
                                        OCSP_CERTSTATUS_free};
    const Codec<OCSP_ONEREQ> onereq{d2i_OCSP_ONEREQ, i2d_OCSP_ONEREQ, OCSP_ONEREQ_new, OCSP_ONEREQ_free};
    const Codec<OCSP_REQINFO> reqinfo{d2i_OCSP_REQINFO, i2d_OCSP_REQINFO, OCSP_REQINFO_new, OCSP_REQINFO_free};
    const Codec<OCSP_SIGNATURE> signature{d2i_OCSP_SIGNATURE, i2d_OCSP_SIGNATURE, OCSP_SIGNATURE_new,
                                          OCSP_SIGNATURE_free};
    const Codec<OCSP_RESPONSE> response{d2i_OCSP_RESPONSE, i2d_OCSP_RESPONSE, OCSP_RESPONSE_new, OCSP_RESPONSE_free};
    const Codec<OCSP_RESPBYTES> respbytes{d2i_OCSP_RESPBYTES, i2d_OCSP_RESPBYTES, OCSP_RESPBYTES_new,
                                          OCSP_RESPBYTES_free};
    const Codec<OCSP_RESPDATA> respdata{d2i_OCSP_RESPDATA, i2d_OCSP_RESPDATA, OCSP_RESPDATA_new, OCSP_RESPDATA_free};
    const Codec<OCSP_RESPID> respid{d2i_OCSP_RESPID, i2d_OCSP_RESPID, OCSP_RESPID_new, OCSP_RESPID_free};
    const Codec<OCSP_SINGLERESP> single{d2i_OCSP_SINGLERESP, i2d_OCSP_SINGLERESP, OCSP_SINGLERESP_new,
                                        OCSP_SINGLERESP_free};
    const Codec<OCSP_REVOKEDINFO> revinfo{d2i_OCSP_REVOKEDINFO, i2d_OCSP_REVOKEDINFO, OCSP_REVOKEDINFO_new,
                                          OCSP_REVOKEDINFO_free};
    const Codec<OCSP_CRLID> crl{d2i_OCSP_CRLID, i2d_OCSP_CRLID, OCSP_CRLID_new, OCSP_CRLID_free};
    const Codec<OCSP_SERVICELOC> locator{d2i_OCSP_SERVICELOC, i2d_OCSP_SERVICELOC, OCSP_SERVICELOC_new,
                                         OCSP_SERVICELOC_free};

    const std::vector<CodecRow> rows = {
        // Taken from the objects built above.
        codec_row("certid", der(one->reqCert, i2d_OCSP_CERTID), certid),
        codec_row("onereq", der(one, i2d_OCSP_ONEREQ), onereq),
        codec_row("reqinfo", der(&req->tbsRequest, i2d_OCSP_REQINFO), reqinfo),
        codec_row("signature", der(req->optionalSignature, i2d_OCSP_SIGNATURE), signature),
        codec_row("response", der(resp.get(), i2d_OCSP_RESPONSE), response),
        codec_row("respbytes", der(resp->responseBytes, i2d_OCSP_RESPBYTES), respbytes),
        codec_row("respdata", der(&bs->tbsResponseData, i2d_OCSP_RESPDATA), respdata),
        codec_row("respid by name", der(&bs->tbsResponseData.responderId, i2d_OCSP_RESPID), respid),
        codec_row("single", der(revoked, i2d_OCSP_SINGLERESP), single),
        codec_row("status revoked", der(revoked->certStatus, i2d_OCSP_CERTSTATUS), status),
        codec_row("revokedinfo", der(revoked->certStatus->value.revoked, i2d_OCSP_REVOKEDINFO), revinfo),
        codec_row("crlid", Bytes(crlid_v->data, crlid_v->data + crlid_v->length), crl),
        codec_row("serviceloc", Bytes(sloc_v->data, sloc_v->data + sloc_v->length), locator),
        // Written by hand from the ASN.1 module.
        codec_row("status good", from_hex("8000"), status),
        codec_row("status unknown", from_hex("8200"), status),
        codec_row("respid by key", from_hex("a2160414" + std::string(40, '5')), respid),
        codec_row("revokedinfo with reason",
                  from_hex("3016180f" +
                           hex(Bytes{'2', '0', '2', '6', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'}) +
                           "a0030a0101"),
                  revinfo),
        codec_row("crlid url and number", from_hex("300aa003160178a103020107"), crl),
        codec_row("crlid empty", from_hex("3000"), crl),
        codec_row("respbytes basic", from_hex("300f06092b0601050507300101040200ff"), respbytes),
        codec_row("response unauthorized", from_hex("30030a0106"), response),
    };
    for (const CodecRow &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_FALSE(r.der.empty());
        r.check(r.der);
    }
    // A new CrlID holds none of its optional parts: an empty SEQUENCE.
    kvrl::Owned<OCSP_CRLID, OCSP_CRLID_free> empty_crlid(OCSP_CRLID_new());
    EXPECT_EQ(hex(der(empty_crlid.get(), i2d_OCSP_CRLID)), "3000");
    ERR_clear_all();
}

// OCSP_cert_id_new given the issuer's name and key bits and the subject's
// serial makes the id OCSP_cert_id_from_cert makes, for each digest.
TEST_F(Ocsp, CertIdFromParts) {
    const unsigned char *bits = nullptr;
    int len = 0;
    ASSERT_EQ(1, X509_PUBKEY_get0_components(nullptr, &bits, &len, nullptr, X509_get0_key(root_.get())));
    ASN1_BIT_STRING key{};
    key.type = V_ASN1_BIT_STRING;
    key.length = len;
    key.data = const_cast<unsigned char *>(bits);
    for (const EVP_MD *md : {EVP_sha1(), EVP_sha256(), EVP_sha512()}) {
        SCOPED_TRACE(EVP_MD_get0_name(md));
        CertId made(OCSP_cert_id_new(md, X509_get0_issuer(leaf_.get()), &key, X509_get0_serialNumber(leaf_.get())));
        CertId from(OCSP_cert_id_from_cert(md, leaf_.get(), root_.get()));
        ASSERT_TRUE(made && from);
        EXPECT_EQ(0, OCSP_cert_id_cmp(made.get(), from.get()));
        EXPECT_EQ(hex(der(made.get(), i2d_OCSP_CERTID)), hex(der(from.get(), i2d_OCSP_CERTID)));
        // Without a serial, the issuer part still matches.
        CertId issuer_only(OCSP_cert_id_new(md, X509_get0_subject(root_.get()), &key, nullptr));
        ASSERT_NE(issuer_only, nullptr);
        EXPECT_EQ(0, OCSP_cert_id_issuer_cmp(issuer_only.get(), from.get()));
    }
    // Another serial is another id.
    CertId other(
        OCSP_cert_id_new(EVP_sha1(), X509_get0_issuer(leaf_.get()), &key, X509_get0_serialNumber(revoked_.get())));
    CertId leaf = id_of(leaf_.get());
    ASSERT_NE(other, nullptr);
    EXPECT_NE(0, OCSP_cert_id_cmp(other.get(), leaf.get()));
    EXPECT_EQ(0, OCSP_cert_id_cmp(other.get(), id_of(revoked_.get()).get()));
    ERR_clear_all();
    EXPECT_EQ(OCSP_cert_id_new(EVP_sha1(), nullptr, &key, nullptr), nullptr);
    EXPECT_EQ(first_ocsp_error().reason, ERR_R_PASSED_NULL_PARAMETER & 0xFFF);
    EXPECT_EQ(OCSP_cert_id_new(EVP_sha1(), X509_get0_subject(root_.get()), nullptr, nullptr), nullptr);
    EXPECT_EQ(first_ocsp_error().reason, ERR_R_PASSED_NULL_PARAMETER & 0xFFF);
    // A digest without an object identifier cannot name its hash algorithm:
    // KECCAK-256 has no NID, MD5-SHA1 a NID but no identifier.
    for (const char *name : {"KECCAK-256", "MD5-SHA1"}) {
        SCOPED_TRACE(name);
        kvrl::Owned<EVP_MD, EVP_MD_free> md(EVP_MD_fetch(nullptr, name, nullptr));
        ASSERT_NE(md, nullptr);
        ERR_clear_all();
        EXPECT_EQ(OCSP_cert_id_new(md.get(), X509_get0_issuer(leaf_.get()), &key, nullptr), nullptr);
        EXPECT_EQ(first_ocsp_error().reason, OCSP_R_UNKNOWN_NID);
    }
}

// A requestor name set by hand is carried (and replaced by the signer's on
// signing), and a certificate added to a signed request travels with it:
// ocsptool reads the request, and verification finds the signer among the
// request's certificates.
TEST_F(Ocsp, RequestorNameAndSignatureCerts) {
    Request req(OCSP_REQUEST_new());
    ASSERT_NE(OCSP_request_add0_certid(req.get(), id_of(leaf_.get()).release()), nullptr);
    ASSERT_EQ(1, OCSP_request_set1_requestor_name(req.get(), X509_get0_subject(root_.get())));
    ASSERT_NE(req->tbsRequest.requestorName, nullptr);
    EXPECT_EQ(req->tbsRequest.requestorName->type, GEN_DIRNAME);
    EXPECT_EQ(0, X509_NAME_compare(req->tbsRequest.requestorName->d.directoryName, X509_get0_subject(root_.get())));
    // The name is tbsRequest's [1] and survives a round trip.
    Request unsigned_back = decode_request(der(req.get(), i2d_OCSP_REQUEST));
    ASSERT_NE(unsigned_back, nullptr);
    ASSERT_NE(unsigned_back->tbsRequest.requestorName, nullptr);
    EXPECT_EQ(
        0, X509_NAME_compare(unsigned_back->tbsRequest.requestorName->d.directoryName, X509_get0_subject(root_.get())));
    EXPECT_FALSE(OCSP_request_is_signed(unsigned_back.get()));

    // Signed without certificates, the signer's one added afterwards, and
    // an extra one beside it.
    ASSERT_EQ(1, OCSP_request_sign(req.get(), plain_.get(), plain_key_.get(), EVP_sha256(), nullptr, OCSP_NOCERTS));
    EXPECT_EQ(0, X509_NAME_compare(req->tbsRequest.requestorName->d.directoryName, X509_get0_subject(plain_.get())));
    ERR_clear_all();
    EXPECT_EQ(0, OCSP_request_verify(req.get(), nullptr, store_.get(), 0));
    EXPECT_EQ(first_ocsp_error().reason, OCSP_R_SIGNER_CERTIFICATE_NOT_FOUND);
    ASSERT_EQ(1, OCSP_request_add1_signature_cert(req.get(), plain_.get()));
    ASSERT_EQ(1, OCSP_request_add1_signature_cert(req.get(), other_.get()));
    EXPECT_EQ(1, OCSP_request_add1_signature_cert(req.get(), nullptr));

    TempFile f(der(req.get(), i2d_OCSP_REQUEST));
    const Ran info = run("ocsptool --request-info --load-request " + f.path());
    EXPECT_EQ(info.status, 0) << info.out;
    EXPECT_NE(info.out.find("Serial Number: 10"), std::string::npos) << info.out;
    Request back = decode_request(f.bytes());
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(OCSP_request_is_signed(back.get()));
    ASSERT_NE(back->optionalSignature->certs, nullptr);
    EXPECT_EQ(KOVREL_sk_count(back->optionalSignature->certs), 2);
    EXPECT_EQ(1, OCSP_request_verify(back.get(), nullptr, store_.get(), 0));
    // The added certificates are outside what is signed; the name is not.
    ASSERT_EQ(1, OCSP_request_set1_requestor_name(back.get(), X509_get0_subject(root_.get())));
    ERR_clear_all();
    EXPECT_NE(1, OCSP_request_verify(back.get(), nullptr, store_.get(), 0));
    ERR_clear_all();

    EXPECT_EQ(0, OCSP_request_set1_requestor_name(req.get(), nullptr));
    EXPECT_EQ(0, OCSP_request_add1_signature_cert(nullptr, plain_.get()));
    ERR_clear_all();
}

// A responder id set by name and by key (with and without a library
// context) matches its certificate and no other, and a response signed
// by the delegated responder verifies once its certificate is added.
TEST_F(Ocsp, ResponderIdsAndResponseCerts) {
    using RespId = kvrl::Owned<OCSP_RESPID, OCSP_RESPID_free>;
    struct Row {
        const char *name;
        std::function<int(OCSP_RESPID *, X509 *)> set;
        int type;
        const char *tag;
    };
    const std::vector<Row> rows = {
        {"name", OCSP_RESPID_set_by_name, V_OCSP_RESPID_NAME, "a1"},
        {"key", [](OCSP_RESPID *r, X509 *x) { return OCSP_RESPID_set_by_key_ex(r, x, nullptr, nullptr); },
         V_OCSP_RESPID_KEY, "a2"},
        {"key in this opener's context",
         [](OCSP_RESPID *r, X509 *x) {
             return OCSP_RESPID_set_by_key_ex(r, x, KVRL_LIB_CTX_get0_global_default(), nullptr);
         },
         V_OCSP_RESPID_KEY, "a2"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        RespId rid(OCSP_RESPID_new());
        ASSERT_EQ(1, r.set(rid.get(), responder_.get()));
        EXPECT_EQ(rid->type, r.type);
        EXPECT_EQ(1, OCSP_RESPID_match(rid.get(), responder_.get()));
        EXPECT_EQ(1, OCSP_RESPID_match_ex(rid.get(), responder_.get(), nullptr, nullptr));
        EXPECT_EQ(0, OCSP_RESPID_match(rid.get(), root_.get()));
        EXPECT_EQ(0, OCSP_RESPID_match(rid.get(), plain_.get()));
        const Bytes d = der(rid.get(), i2d_OCSP_RESPID);
        EXPECT_EQ(hex(d).substr(0, 2), r.tag);
        // Set again on another certificate: the old value goes.
        ASSERT_EQ(1, r.set(rid.get(), root_.get()));
        EXPECT_EQ(1, OCSP_RESPID_match(rid.get(), root_.get()));
        EXPECT_EQ(0, OCSP_RESPID_match(rid.get(), responder_.get()));
        ERR_clear_all();
        EXPECT_EQ(0, r.set(rid.get(), nullptr));
        EXPECT_EQ(0, r.set(nullptr, root_.get()));
        ERR_clear_all();
    }
    // The key id is the SHA-1 of the key bits, as the signing call makes it.
    RespId by_key(OCSP_RESPID_new()), plain_key(OCSP_RESPID_new());
    ASSERT_EQ(1, OCSP_RESPID_set_by_key_ex(by_key.get(), responder_.get(), nullptr, nullptr));
    ASSERT_EQ(1, OCSP_RESPID_set_by_key(plain_key.get(), responder_.get()));
    EXPECT_EQ(hex(der(by_key.get(), i2d_OCSP_RESPID)), hex(der(plain_key.get(), i2d_OCSP_RESPID)));

    // A delegated responder's response, signed without certificates.
    Basic bs = basic({{leaf_.get(), nullptr, 0, -1}}, responder_.get(), responder_key_.get(), OCSP_NOCERTS);
    ERR_clear_all();
    EXPECT_NE(OCSP_VERIFY_VALID, OCSP_basic_verify(bs.get(), nullptr, store_.get(), 0));
    ERR_clear_all();
    ASSERT_EQ(1, OCSP_basic_add1_cert(bs.get(), responder_.get()));
    ASSERT_NE(OCSP_BASICRESP_get0_certs(bs.get()), nullptr);
    EXPECT_EQ(KOVREL_sk_count(OCSP_BASICRESP_get0_certs(bs.get())), 1);
    Response resp = decode_response(response_der(bs.get()));
    ASSERT_NE(resp, nullptr);
    Basic back(OCSP_response_get1_basic(resp.get()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(KOVREL_sk_count(OCSP_BASICRESP_get0_certs(back.get())), 1);
    EXPECT_EQ(OCSP_VERIFY_VALID, OCSP_basic_verify(back.get(), nullptr, store_.get(), 0));
    EXPECT_EQ(0, OCSP_basic_add1_cert(bs.get(), nullptr));
    EXPECT_EQ(0, OCSP_basic_add1_cert(nullptr, responder_.get()));
    ERR_clear_all();
}

// The text forms, exactly.
TEST_F(Ocsp, Printing) {
    EXPECT_STREQ(OCSP_response_status_text(0), "successful");
    EXPECT_STREQ(OCSP_response_status_text(6), "unauthorized");
    EXPECT_STREQ(OCSP_response_status_text(4), "(UNKNOWN)");
    EXPECT_STREQ(OCSP_cert_status_text(2), "unknown");
    EXPECT_STREQ(OCSP_cert_status_text(3), "(UNKNOWN)");
    EXPECT_STREQ(OCSP_crl_reason_text(10), "aACompromise");
    EXPECT_STREQ(OCSP_crl_reason_text(7), "(UNKNOWN)");

    auto text = [](const std::function<int(BIO *)> &print) {
        BIO *b = BIO_new(BIO_s_mem());
        EXPECT_EQ(1, print(b));
        std::string s = kvrl_test::mem_text(b);
        BIO_free_all(b);
        return s;
    };
    Response unauthorized(OCSP_RESPONSE_build(OCSP_RESPONSE_STATUS_UNAUTHORIZED, nullptr));
    EXPECT_EQ(text([&](BIO *b) { return OCSP_RESPONSE_print(b, unauthorized.get(), 0); }),
              "OCSP Response Data:\n    OCSP Response Status: unauthorized (0x6)\n");

    Request req(OCSP_REQUEST_new());
    ASSERT_NE(OCSP_request_add0_certid(req.get(), id_of(leaf_.get()).release()), nullptr);
    const std::string rt = text([&](BIO *b) { return OCSP_REQUEST_print(b, req.get(), 0); });
    EXPECT_EQ(rt.rfind("OCSP Request Data:\n    Version: 1 (0x0)\n    Requestor List:\n"
                       "        Certificate ID:\n          Hash Algorithm: sha1\n          Issuer Name Hash: ",
                       0),
              0u)
        << rt;
    EXPECT_NE(rt.find("\n          Serial Number: 10\n"), std::string::npos) << rt;

    Basic revoked_no_reason = basic({{revoked_.get(), nullptr, 1, -1}}, root_.get(), root_key_.get());
    Response r1(OCSP_RESPONSE_build(0, revoked_no_reason.get()));
    const std::string t1 = text([&](BIO *b) { return OCSP_RESPONSE_print(b, r1.get(), 0); });
    EXPECT_EQ(t1.rfind("OCSP Response Data:\n    OCSP Response Status: successful (0x0)\n"
                       "    Response Type: Basic OCSP Response\n    Version: 1 (0x0)\n"
                       "    Responder Id: O = Kovrel, CN = Kovrel OCSP Root\n    Produced At: ",
                       0),
              0u)
        << t1;
    EXPECT_NE(t1.find("    Cert Status: revoked\n    Revocation Time: "), std::string::npos) << t1;
    EXPECT_EQ(t1.find("Revocation Reason"), std::string::npos) << t1;
    EXPECT_NE(t1.find("-----BEGIN CERTIFICATE-----"), std::string::npos);

    Basic with_reason = basic({{revoked_.get(), nullptr, 1, 1}}, root_.get(), root_key_.get(), OCSP_RESPID_KEY);
    Response r2(OCSP_RESPONSE_build(0, with_reason.get()));
    const std::string t2 = text([&](BIO *b) { return OCSP_RESPONSE_print(b, r2.get(), 0); });
    EXPECT_NE(t2.find("\n    Revocation Reason: keyCompromise (0x1)\n    This Update: "), std::string::npos) << t2;
    EXPECT_NE(t2.find("\n    Next Update: "), std::string::npos) << t2;
}

// A full exchange over loopback: our HTTP client, ocsptool and Botan ask
// the responder made of this library's calls.
TEST_F(Ocsp, LoopbackExchange) {
    // The task's socket library, as an application gives it.
    kvrl_library *lib = hostos::open_library("bsdsocket.library", 4);
    ASSERT_NE(nullptr, lib);
    int32_t errnum = 0;
    const kvrl_tag_item tags[] = {{VOSSIK_TAG_SOCKET_BASE, KVRL_TAG_DATA(lib)},
                                  {VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&errnum)},
                                  {KVRL_TAG_END, 0}};
    ASSERT_EQ(0u, kvrl_test::set_up_task_again(opener_, tags));
    const std::string port = std::to_string(fixtures().listener.port());
    BIO *conn = BIO_new_connector(("127.0.0.1:" + port).c_str());
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(1, BIO_do_connect_retry(conn, 5, -1));
    Server server(opener_, fixtures().listener.fd(), [this](const Bytes &req) { return answer(req); });

    Request req(OCSP_REQUEST_new());
    ASSERT_NE(OCSP_request_add0_certid(req.get(), id_of(leaf_.get()).release()), nullptr);
    ASSERT_NE(OCSP_request_add0_certid(req.get(), id_of(revoked_.get()).release()), nullptr);
    ASSERT_EQ(1, OCSP_request_add1_nonce(req.get(), nullptr, 0));
    Response resp(OCSP_http_send_request(conn, "/", req.get()));
    BIO_free_all(conn);
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(OCSP_RESPONSE_get_status(resp.get()), OCSP_RESPONSE_STATUS_SUCCESSFUL);
    Basic bs(OCSP_response_get1_basic(resp.get()));
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(OCSP_VERIFY_VALID, OCSP_basic_verify(bs.get(), nullptr, store_.get(), 0));
    EXPECT_EQ(OCSP_NONCE_EQUAL, OCSP_check_nonce(req.get(), bs.get()));
    int status = -1, reason = -2;
    ASN1_GENERALIZEDTIME *thisupd = nullptr, *nextupd = nullptr;
    CertId good = id_of(leaf_.get()), bad = id_of(revoked_.get());
    ASSERT_EQ(1, OCSP_BASICRESP_find_status(bs.get(), good.get(), &status, nullptr, nullptr, &thisupd, &nextupd));
    EXPECT_EQ(status, V_OCSP_CERTSTATUS_GOOD);
    EXPECT_EQ(1, OCSP_check_validity(thisupd, nextupd, 300, -1));
    ASSERT_EQ(1, OCSP_BASICRESP_find_status(bs.get(), bad.get(), &status, &reason, nullptr, nullptr, nullptr));
    EXPECT_EQ(status, V_OCSP_CERTSTATUS_REVOKED);
    EXPECT_EQ(reason, 1);

    // The request context alone, with no request attached yet.
    BIO *mem = BIO_new(BIO_s_mem());
    KVRL_HTTP_REQ_CTX *rctx = OCSP_http_request_new(mem, "/ocsp", nullptr, 0);
    ASSERT_NE(rctx, nullptr);
    KVRL_HTTP_REQ_CTX_free(rctx);
    BIO_free_all(mem);

    TempFile out;
    const Ran asked = run("ocsptool --ask=http://127.0.0.1:" + port + "/ --load-issuer " + fx("root.pem") +
                          " --load-cert " + fx("leaf.pem") + " --nonce --outfile " + out.path());
    EXPECT_EQ(asked.status, 0) << asked.out;
    EXPECT_NE(asked.out.find("Certificate Status: good"), std::string::npos) << asked.out;
    EXPECT_NE(asked.out.find("Verifying OCSP Response: Success."), std::string::npos) << asked.out;
    Response theirs = decode_response(out.bytes());
    ASSERT_NE(theirs, nullptr);

    for (const char *cert : {"leaf", "revoked"}) {
        const Ran b = run("botan ocsp_check --timeout=3000 " + fx(std::string(cert) + ".pem") + " " + fx("root.pem"));
        const char *expect = cert == std::string("leaf") ? "OCSP check OK" : "OCSP check failed Certificate is revoked";
        EXPECT_NE(b.out.find(expect), std::string::npos) << cert << ": " << b.out;
    }
    EXPECT_GE(server.served(), 4);
}

}  // namespace
