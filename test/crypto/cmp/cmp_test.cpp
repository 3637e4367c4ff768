// CMP: every PKIBody 0 to 26 in a PKIMessage built, encoded, decoded and
// re-encoded byte for byte and read by Botan's asn1print; Bouncy Castle
// reading our MAC-protected messages and signature proofs, and ours reading
// its; the message's
// library context through copies; the INTEGER reader at the int limits;
// general-info values and CRL status records; the context with its
// defaults and options; status texts; logging.
#include "test/crypto/cmp/cmp_support.h"
#include "test/support/bio_sink.h"

#include <kovrel/x509v3.h>

#include "internal/init.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace cmp_test;
using kvrl_test::Raised;

// Base of the tests below: each test gets its own fixture object, so the certificates and the key
// are loaded anew for each and a test may not rely on what another did to them.
class Cmp : public kvrl_test::OpenerTest {
  protected:
    // GoogleTest runs this before the test body and skips the body after a fatal failure here, so
    // the tests can use root_, leaf_ and key_ without checking them again.
    void SetUp() override {
        if (!fixtures().ready) {
            // A missing tool is a failure and not a skip, so a run without fixtures cannot pass
            // for a good one. FAIL() also returns at once, before the loaders look for files that
            // were not made.
            FAIL() << "certtool not installed or the fixtures could not be made";
        }
        root_ = load_cert("root");
        leaf_ = load_cert("leaf");
        key_ = load_key("p256");
        ASSERT_TRUE(root_ && leaf_ && key_);
        // Anything that loading left in the error queue has to go, or a test that looks for the
        // first error of a library could find that one in place of its own.
        ERR_clear_all();
    }
    // These own their objects. Tests lend them out with get(), and make a copy or take a reference
    // first where the callee takes ownership.
    Cert root_, leaf_;
    Key key_;
};

// Compares the oldest error of one library with the expected reason. The extra text is compared
// only when the caller passes it, so a call with two arguments says nothing about that text. The
// checks do not stop the test, so a wrong lib, reason and text are reported together. Later checks
// for an empty queue depend on the errors met here having been taken out of it.
void expect_error(int lib, int reason, const char *data = nullptr) {
    const Raised got = first_error_of(lib);
    EXPECT_EQ(got.lib, lib);
    EXPECT_EQ(got.reason, reason);
    if (data != nullptr) {
        EXPECT_EQ(got.data, data);
    }
}

// The CMP library's own reason for a null argument. Some functions raise the common
// ERR_R_PASSED_NULL_PARAMETER instead, and the tests tell the two apart, so they must not be
// swapped.
constexpr int kNull = CMP_R_NULL_ARGUMENT;

// Makes an OCTET STRING from a C string without its closing NUL: "skid" gives 4 bytes. The caller
// owns the result and mostly stores it in a structure that frees it.
ASN1_OCTET_STRING *octets(const char *s) {
    ASN1_OCTET_STRING *o = ASN1_OCTET_STRING_new();
    ASN1_STRING_set1_data(o, s, static_cast<int>(std::strlen(s)));
    return o;
}

// Builds a list with one UTF-8 text for each argument, so {"free", "text"} gives two elements. The
// caller owns the list, and the tests hand it on to a structure field or to a function that takes
// it over.
KOVREL_SK *texts(std::initializer_list<const char *> list) {
    KOVREL_SK *sk = KOVREL_sk_create();
    for (const char *t : list) {
        kvrl_cmp_utf8_list_push_text(sk, t, static_cast<int>(std::strlen(t)));
    }
    return sk;
}

// T comes from the argument alone and the result is cast from an untyped pointer, so the compiler
// cannot notice an item that describes another type. The caller must pass the item that belongs to
// T, and owns the copy.
template <class T>
T *dup(const ASN1_ITEM *it, const T *v) {
    return static_cast<T *>(ASN1_item_dup(it, v));
}

// ---- Messages ----------------------------------------------------------------

class CmpBodies : public Cmp {
  protected:
    // A header with every component.
    KVRL_CMP_PKIHEADER *header() {
        // PKIHEADER_new already supplies pvno, sender and recipient, which are filled in place.
        // The optional parts start out absent, so each is allocated here and belongs to the header
        // from then on.
        KVRL_CMP_PKIHEADER *h = KVRL_CMP_PKIHEADER_new();
        ASN1_INTEGER_set(h->pvno, 2);
        // The header frees its names, hence the copies: the certificate keeps the name that get0
        // lends.
        GENERAL_NAME_set0_value(h->sender, GEN_DIRNAME, X509_NAME_dup(X509_get0_subject(leaf_.get())));
        GENERAL_NAME_set0_value(h->recipient, GEN_DIRNAME, X509_NAME_dup(X509_get0_subject(root_.get())));
        // A null first argument asks for a new time object. The value is fixed, so the encoding
        // does not depend on when the test runs.
        h->messageTime = ASN1_GENERALIZEDTIME_set(nullptr, 1767225600);
        h->protectionAlg = X509_ALGOR_new();
        // V_ASN1_UNDEF with a null value leaves the algorithm's parameters out altogether, which
        // is not the same encoding as an explicit NULL.
        X509_ALGOR_set0(h->protectionAlg, OBJ_nid2obj(NID_ecdsa_with_SHA256), V_ASN1_UNDEF, nullptr);
        h->senderKID = octets("skid");
        h->recipKID = octets("rkid");
        // The transaction ID and both nonces are 16 characters long, and all three differ, so two
        // fields swapped on the way through a codec would show in the bytes.
        h->transactionID = octets("transaction-0001");
        h->senderNonce = octets("sender-nonce-001");
        h->recipNonce = octets("recip-nonce-0001");
        h->freeText = texts({"free", "text"});
        h->generalInfo = KOVREL_sk_create();
        KOVREL_sk_append(h->generalInfo, KVRL_CMP_ITAV_create(OBJ_nid2obj(NID_id_it_implicitConfirm), nullptr));
        return h;
    }
    // Makes a list of one certificate request that is proven by its own key: the template carries
    // the public half of key_ and the proof is signed with the private half. The Bouncy Castle
    // test relies on that match when it expects the proof to verify.
    KVRL_CRMF_MSGS *requests() {
        KVRL_CRMF_MSGS *reqs = KVRL_CRMF_MSGS_new();
        KVRL_CRMF_MSG *m = KVRL_CRMF_MSG_new();
        Name n = name_of("subject");
        // The template has to be complete before the proof is made, because the signature covers
        // the request with its subject and key. A change after create_popo would make the proof
        // fail.
        KVRL_CRMF_CERTTEMPLATE_fill(KVRL_CRMF_MSG_get0_tmpl(m), key_.get(), n.get(), nullptr, nullptr);
        KVRL_CRMF_MSG_create_popo(KVRL_CRMF_POPO_SIGNATURE, m, key_.get(), EVP_sha256(), nullptr, nullptr);
        KOVREL_sk_append(reqs, m);
        return reqs;
    }
    // Status 2 is a rejection. The mask 0x204 is 0x200 + 0x004, so failure bits 9 and 2 are set,
    // which the status texts further down print as badPOP and badRequest.
    KVRL_CMP_PKISI *status() { return kvrl_cmp_statusinfo_new(2, 0x204, "no"); }
    // A certificate response with its optional parts present: CA certificates, a key pair with
    // publication info, and response info. That takes the codecs through fields that a minimal
    // response would leave out.
    KVRL_CMP_CERTREPMESSAGE *rep() {
        KVRL_CMP_CERTREPMESSAGE *r = KVRL_CMP_CERTREPMESSAGE_new();
        // caPubs is optional and has to be created first, while the response list appended to at
        // the end already exists in a new message.
        r->caPubs = KOVREL_sk_create();
        KOVREL_sk_append(r->caPubs, X509_dup(root_.get()));
        KVRL_CMP_CERTRESPONSE *cr = KVRL_CMP_CERTRESPONSE_new();
        ASN1_INTEGER_set(cr->certReqId, 0);
        // A new response comes with an empty status of its own. It is freed before the pointer is
        // replaced, or it would leak.
        KVRL_CMP_PKISI_free(cr->status);
        cr->status = status();
        cr->certifiedKeyPair = KVRL_CMP_CERTIFIEDKEYPAIR_new();
        // The type selects the member of the union and must agree with the one assigned: 0 goes
        // with certificate, 1 with encryptedCert.
        cr->certifiedKeyPair->certOrEncCert->type = 0;
        cr->certifiedKeyPair->certOrEncCert->value.certificate = X509_dup(leaf_.get());
        cr->certifiedKeyPair->publicationInfo = KVRL_CRMF_PKIPUBLICATIONINFO_new();
        cr->rspInfo = octets("info");
        KOVREL_sk_append(r->response, cr);
        return r;
    }
    // Builds the content for one body type. The number is both the index of the choice and its tag
    // in the encoding. Types with the same content share a union member: the five request types
    // are stored through ir and the four response types through ip. The caller owns the result and
    // everything hung below it.
    KVRL_CMP_PKIBODY *body(int type) {
        KVRL_CMP_PKIBODY *b = KVRL_CMP_PKIBODY_new();
        b->type = type;
        switch (type) {
        case 0:
        case 2:
        case 7:
        case 9:
        case 13:
            b->value.ir = requests();
            break;
        case 1:
        case 3:
        case 8:
        case 14:
            b->value.ip = rep();
            break;
        case 4: {
            X509_REQ *req = X509_REQ_new();
            X509_REQ_set_subject_name(req, X509_get0_subject(leaf_.get()));
            X509_REQ_set_pubkey(req, key_.get());
            // Signing comes last, since the signature covers the subject and the public key set
            // above.
            X509_REQ_sign(req, key_.get(), EVP_sha256());
            b->value.p10cr = req;
            break;
        }
        case 5: {
            KVRL_CMP_CHALLENGE *c = KVRL_CMP_CHALLENGE_new();
            // The hash algorithm is optional and is allocated here. The witness and the challenge
            // exist in a new structure and are only filled.
            c->owf = X509_ALGOR_new();
            X509_ALGOR_set0(c->owf, OBJ_nid2obj(NID_SHA256), V_ASN1_UNDEF, nullptr);
            ASN1_STRING_set1_data(c->witness, "w", 1);
            ASN1_STRING_set1_data(c->challenge, "c", 1);
            b->value.popdecc = KOVREL_sk_create();
            KOVREL_sk_append(b->value.popdecc, c);
            break;
        }
        case 6: {
            // The proof-of-possession response is a plain list of INTEGERs, so the element goes in
            // without a structure around it.
            b->value.popdecr = KOVREL_sk_create();
            ASN1_INTEGER *i = ASN1_INTEGER_new();
            ASN1_INTEGER_set(i, 42);
            KOVREL_sk_append(b->value.popdecr, i);
            break;
        }
        case 10: {
            KVRL_CMP_KEYRECREPCONTENT *k = KVRL_CMP_KEYRECREPCONTENT_new();
            // The status is mandatory and present from the start, so it is exchanged. The
            // certificate and the two lists below are optional and start as null.
            KVRL_CMP_PKISI_free(k->status);
            k->status = status();
            k->newSigCert = X509_dup(leaf_.get());
            k->caCerts = KOVREL_sk_create();
            KOVREL_sk_append(k->caCerts, X509_dup(root_.get()));
            k->keyPairHist = KOVREL_sk_create();
            KVRL_CMP_CERTIFIEDKEYPAIR *kp = KVRL_CMP_CERTIFIEDKEYPAIR_new();
            kp->certOrEncCert->type = 0;
            kp->certOrEncCert->value.certificate = X509_dup(leaf_.get());
            KOVREL_sk_append(k->keyPairHist, kp);
            b->value.krp = k;
            break;
        }
        case 11: {
            KVRL_CMP_REVDETAILS *d = KVRL_CMP_REVDETAILS_new();
            // A revocation names its certificate by issuer and serial number; the key and the
            // subject stay null and are left out of the encoding.
            KVRL_CRMF_CERTTEMPLATE_fill(d->certDetails, nullptr, nullptr, X509_get0_issuer(leaf_.get()),
                                        X509_get0_serialNumber(leaf_.get()));
            b->value.rr = KOVREL_sk_create();
            KOVREL_sk_append(b->value.rr, d);
            break;
        }
        case 12: {
            KVRL_CMP_REVREPCONTENT *r = KVRL_CMP_REVREPCONTENT_new();
            // The list of statuses exists in a new structure because it is mandatory. The list of
            // revoked certificate IDs is optional and must be created before anything is appended.
            KOVREL_sk_append(r->status, status());
            r->revCerts = KOVREL_sk_create();
            KOVREL_sk_append(r->revCerts,
                             KVRL_CRMF_CERTID_gen(X509_get0_issuer(leaf_.get()), X509_get0_serialNumber(leaf_.get())));
            b->value.rp = r;
            break;
        }
        case 15: {
            KVRL_CMP_CAKEYUPDANNCONTENT *c = KVRL_CMP_CAKEYUPDANNCONTENT_new();
            // The new structure holds three empty certificates, which are released before the real
            // ones take their places. All three slots get copies of the same root: the test is
            // about encoding, so they need not form a real key update.
            X509_free(c->oldWithNew);
            X509_free(c->newWithOld);
            X509_free(c->newWithNew);
            c->oldWithNew = X509_dup(root_.get());
            c->newWithOld = X509_dup(root_.get());
            c->newWithNew = X509_dup(root_.get());
            b->value.ckuann = c;
            break;
        }
        case 16:
            b->value.cann = X509_dup(leaf_.get());
            break;
        case 17: {
            KVRL_CMP_REVANNCONTENT *r = KVRL_CMP_REVANNCONTENT_new();
            ASN1_INTEGER_set(r->status, 4);
            // The certificate ID is replaced as a whole, so the empty one from the constructor is
            // freed first. The two times below are mandatory too, but they are set in place.
            KVRL_CRMF_CERTID_free(r->certId);
            r->certId = KVRL_CRMF_CERTID_gen(X509_get0_issuer(leaf_.get()), X509_get0_serialNumber(leaf_.get()));
            ASN1_GENERALIZEDTIME_set(r->willBeRevokedAt, 1767225600);
            ASN1_GENERALIZEDTIME_set(r->badSinceDate, 1767225600);
            b->value.rann = r;
            break;
        }
        case 18:
            // An empty list of CRLs is a valid body: the list must exist, but it needs no element.
            b->value.crlann = KOVREL_sk_create();
            break;
        case 19: {
            // The confirmation has no content but a NULL, held as an ASN1_TYPE so that decoding
            // and re-encoding keep it.
            ASN1_TYPE *t = ASN1_TYPE_new();
            ASN1_TYPE_set(t, V_ASN1_NULL, nullptr);
            b->value.pkiconf = t;
            break;
        }
        case 20: {
            // A nested body is a list of whole messages. The inner one has a header and a
            // confirmation body but no protection and no extra certificates, so those optional
            // parts are also met in their absent form.
            b->value.nested = KOVREL_sk_create();
            auto *inner = reinterpret_cast<KVRL_CMP_MSG *>(ASN1_item_new(KVRL_CMP_MSG_it()));
            KVRL_CMP_PKIHEADER_free(inner->header);
            inner->header = header();
            KVRL_CMP_PKIBODY_free(inner->body);
            // The recursion ends one level down, as type 19 builds no further body. Passing 20
            // here would never return.
            inner->body = body(19);
            KOVREL_sk_append(b->value.nested, inner);
            break;
        }
        case 21:
        case 22:
            // The general message and the general response have the same content: a list of info
            // values, here a single caCerts type without a value.
            b->value.genm = KOVREL_sk_create();
            KOVREL_sk_append(b->value.genm, KVRL_CMP_ITAV_new_caCerts(nullptr));
            break;
        case 23: {
            KVRL_CMP_ERRORMSGCONTENT *e = KVRL_CMP_ERRORMSGCONTENT_new();
            KVRL_CMP_PKISI_free(e->pKIStatusInfo);
            e->pKIStatusInfo = status();
            // The error code and the details are optional and are created here, whereas the status
            // info above replaces the one the constructor made.
            e->errorCode = ASN1_INTEGER_new();
            ASN1_INTEGER_set(e->errorCode, 7);
            e->errorDetails = texts({"detail"});
            b->value.error = e;
            break;
        }
        case 24: {
            KVRL_CMP_CERTSTATUS *s = KVRL_CMP_CERTSTATUS_new();
            ASN1_STRING_set1_data(s->certHash, "hash", 4);
            ASN1_INTEGER_set(s->certReqId, 0);
            // Status 0 with no failure bits and no text gives a status info that holds the status
            // alone, so this body covers the short form that status() does not.
            s->statusInfo = kvrl_cmp_statusinfo_new(0, 0, nullptr);
            s->hashAlg = X509_ALGOR_new();
            X509_ALGOR_set0(s->hashAlg, OBJ_nid2obj(NID_SHA256), V_ASN1_UNDEF, nullptr);
            b->value.certConf = KOVREL_sk_create();
            KOVREL_sk_append(b->value.certConf, s);
            break;
        }
        case 25: {
            KVRL_CMP_POLLREQ *p = KVRL_CMP_POLLREQ_new();
            ASN1_INTEGER_set(p->certReqId, 0);
            b->value.pollReq = KOVREL_sk_create();
            KOVREL_sk_append(b->value.pollReq, p);
            break;
        }
        case 26: {
            KVRL_CMP_POLLREP *p = KVRL_CMP_POLLREP_new();
            ASN1_INTEGER_set(p->certReqId, 0);
            ASN1_INTEGER_set(p->checkAfter, 60);
            // The reason is optional free text; the two integers above are mandatory and already
            // allocated.
            p->reason = texts({"later"});
            b->value.pollRep = KOVREL_sk_create();
            KOVREL_sk_append(b->value.pollRep, p);
            break;
        }
        // A number beyond the known types keeps its type but gets no value.
        default:
            break;
        }
        return b;
    }
};

TEST_F(CmpBodies, EveryBodyRoundTripsInAMessageAndBotanReadsIt) {
    // POLLREP is the last of the 27 types, so the loop runs from 0 to 26. The trace adds the type
    // to a failure message, which would otherwise not tell the rounds apart.
    for (int type = 0; type <= KVRL_CMP_PKIBODY_POLLREP; ++type) {
        SCOPED_TRACE(type);
        auto *msg = reinterpret_cast<KVRL_CMP_MSG *>(ASN1_item_new(KVRL_CMP_MSG_it()));
        // The constructor fills in an empty header and an empty body. Both are freed before the
        // built ones are put in, so each has a single owner when the message is freed.
        KVRL_CMP_PKIHEADER_free(msg->header);
        msg->header = header();
        KVRL_CMP_PKIBODY_free(msg->body);
        msg->body = body(type);
        msg->protection = ASN1_BIT_STRING_new();
        // Any bits will do as protection, because nothing here verifies it. What counts is that
        // the optional field is present.
        set_bits(msg->protection, "sig", 3);
        msg->extraCerts = KOVREL_sk_create();
        KOVREL_sk_append(msg->extraCerts, X509_dup(root_.get()));
        const Bytes der = der_item(msg, KVRL_CMP_MSG_it());
        // The test must stop on an empty encoding, as the decoder has nothing to read from it.
        ASSERT_FALSE(der.empty());
        // The decoder moves the pointer it is given, so it gets a copy and der stays whole for the
        // comparison.
        const unsigned char *p = der.data();
        auto *back = reinterpret_cast<KVRL_CMP_MSG *>(
            ASN1_item_d2i(nullptr, &p, static_cast<long>(der.size()), KVRL_CMP_MSG_it()));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(type, back->body->type);
        // Comparing bytes catches a field that is dropped, reordered or changed in its tagging
        // without a check for each member.
        EXPECT_EQ(der, der_item(back, KVRL_CMP_MSG_it()));
        // The body alone and the protected part, too.
        const Bytes body_der = der_item(msg->body, KVRL_CMP_PKIBODY_it());
        EXPECT_EQ(body_der, reencode(body_der, KVRL_CMP_PKIBODY_it()));
        // A body is a constructed, context-specific element, so its first byte is 0xA0 plus the
        // type: 0xA6 for type 6, 0xBA for type 26. The numbers stay below 31 and so fit in this
        // one byte.
        EXPECT_EQ(0xA0 + type, body_der[0]);
        std::string text;
        EXPECT_TRUE(botan_reads(der, &text)) << text;
        ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(back), KVRL_CMP_MSG_it());
        ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(msg), KVRL_CMP_MSG_it());
    }
    // An unknown body tag ([27]) does not decode; pkiconf keeps its NULL.
    EXPECT_TRUE(reencode(Bytes{0xBB, 0x02, 0x05, 0x00}, KVRL_CMP_PKIBODY_it()).empty());
    // 0xB3 is 0xA0 + 19, the confirmation, and 0xBB above is 0xA0 + 27, one past the last type.
    // The content is 05 00 in both, so it is the tag alone that decides whether the bytes decode.
    EXPECT_EQ((Bytes{0xB3, 0x02, 0x05, 0x00}), reencode(Bytes{0xB3, 0x02, 0x05, 0x00}, KVRL_CMP_PKIBODY_it()));
    ERR_clear_all();
}

TEST_F(CmpBodies, OtherTypesRoundTrip) {
    kvrl::Owned<KVRL_CMP_PKIHEADER, KVRL_CMP_PKIHEADER_free> h(header());
    kvrl::Owned<KVRL_CMP_PROTECTEDPART, KVRL_CMP_PROTECTEDPART_free> pp(KVRL_CMP_PROTECTEDPART_new());
    KVRL_CMP_PKIHEADER_free(pp->header);
    // The header is copied because h and pp both free what they hold; sharing the pointer would
    // free it twice.
    pp->header = dup(KVRL_CMP_PKIHEADER_it(), h.get());
    KVRL_CMP_PKIBODY_free(pp->body);
    pp->body = body(24);
    kvrl::Owned<KVRL_CMP_CERTORENCCERT, KVRL_CMP_CERTORENCCERT_free> enc(KVRL_CMP_CERTORENCCERT_new());
    // The encrypted alternative, type 1, which no message body above uses. Its encrypted key is a
    // choice as well, and 0 there selects the encryptedValue member.
    enc->type = 1;
    enc->value.encryptedCert = KVRL_CRMF_ENCRYPTEDKEY_new();
    enc->value.encryptedCert->type = 0;
    enc->value.encryptedCert->value.encryptedValue = KVRL_CRMF_ENCRYPTEDVALUE_new();
    set_bits(enc->value.encryptedCert->value.encryptedValue->encValue, "v", 1);
    kvrl::Owned<KVRL_CMP_PKISI, KVRL_CMP_PKISI_free> si(status());
    // A row borrows its value from one of the owners above, which must outlive the loop. The
    // pointer is untyped, so value, item and codec of a row have to name the same type.
    struct Row {
        const char *name;
        const void *v;
        const ASN1_ITEM *it;
        // Stays null for the types without such a codec, and the loop then checks them through
        // their item alone.
        Bytes (*typed)(const void *) = nullptr;  // the type's own codec, where exported
    };
    const Row rows[] = {
        {"PKIHEADER", h.get(), KVRL_CMP_PKIHEADER_it(),
         typed_codec<KVRL_CMP_PKIHEADER, i2d_KVRL_CMP_PKIHEADER, d2i_KVRL_CMP_PKIHEADER, KVRL_CMP_PKIHEADER_free>},
        {"PKISI", si.get(), KVRL_CMP_PKISI_it(),
         typed_codec<KVRL_CMP_PKISI, i2d_KVRL_CMP_PKISI, d2i_KVRL_CMP_PKISI, KVRL_CMP_PKISI_free>},
        {"PROTECTEDPART", pp.get(), KVRL_CMP_PROTECTEDPART_it()},
        {"CERTORENCCERT encryptedCert", enc.get(), KVRL_CMP_CERTORENCCERT_it()},
        {"CERTCONFIRMCONTENT", pp->body->value.certConf, KVRL_CMP_CERTCONFIRMCONTENT_it()},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const Bytes der = der_item(r.v, r.it);
        ASSERT_FALSE(der.empty());
        EXPECT_EQ(der, reencode(der, r.it));
        if (r.typed != nullptr) {
            // The type's own functions must give the same bytes as the generic item; otherwise
            // callers of the two interfaces would disagree about the encoding.
            EXPECT_EQ(der, r.typed(r.v));
        }
        EXPECT_TRUE(botan_reads(der));
    }
}

// PKIStatusInfo: a fresh one is status 0 alone; a copy is deep; the status
// item is a bare INTEGER.
TEST_F(CmpBodies, StatusInfoRecords) {
    kvrl::Owned<KVRL_CMP_PKISI, KVRL_CMP_PKISI_free> fresh(KVRL_CMP_PKISI_new());
    ASSERT_TRUE(fresh);
    ASSERT_EQ(1, ASN1_INTEGER_set(fresh->status, 0));
    // 30 03 is a SEQUENCE of three bytes and 02 01 00 is the INTEGER 0. The failure info and the
    // texts are absent and leave no trace, not even an empty list.
    EXPECT_EQ((Bytes{0x30, 0x03, 0x02, 0x01, 0x00}), der_item(fresh.get(), KVRL_CMP_PKISI_it()));
    kvrl::Owned<KVRL_CMP_PKISI, KVRL_CMP_PKISI_free> si(status());
    kvrl::Owned<KVRL_CMP_PKISI, KVRL_CMP_PKISI_free> copy(KVRL_CMP_PKISI_dup(si.get()));
    ASSERT_TRUE(copy);
    EXPECT_NE(si->status, copy->status);
    EXPECT_EQ(der_item(si.get(), KVRL_CMP_PKISI_it()), der_item(copy.get(), KVRL_CMP_PKISI_it()));
    // If the copy shared its status with the original, this change would show there too; the
    // original must still read 2.
    ASN1_INTEGER_set(copy->status, 5);
    EXPECT_EQ(2, ASN1_INTEGER_get(si->status));
    EXPECT_EQ(nullptr, KVRL_CMP_PKISI_dup(nullptr));
    kvrl::Owned<ASN1_INTEGER, ASN1_INTEGER_free> waiting(ASN1_INTEGER_new());
    ASN1_INTEGER_set(waiting.get(), KVRL_CMP_PKISTATUS_waiting);
    EXPECT_EQ((Bytes{0x02, 0x01, 0x03}), der_item(waiting.get(), KVRL_CMP_PKISTATUS_it()));
}

// Bouncy Castle (test/vectors/cmp/CmpMsgPeer.java) as the independent
// reader: a message of every body type, protected by our password-based
// MAC, decodes and re-encodes byte for byte there and its MAC verifies (and
// fails under another secret); the signature proofs of our requests (RSA-2048,
// P-256, Ed25519, in a request list and in the ir, cr and kur bodies) verify.
TEST_F(CmpBodies, BouncyCastleReadsEveryBodyItsMacAndProofs) {
    std::string why;
    // Gives the class path of the compiled peer, or an empty string with the reason in why, so the
    // assertion can report what went wrong.
    const std::string cp = bc_classes("CmpMsgPeer", fixtures().path("java"), &why);
    ASSERT_FALSE(cp.empty()) << why;
    const std::string secret = "bc peer secret";
    kvrl::Owned<KVRL_CMP_CTX, KVRL_CMP_CTX_free> ctx(KVRL_CMP_CTX_new(nullptr, nullptr));
    ASSERT_EQ(1, KVRL_CMP_CTX_set1_secretValue(ctx.get(), reinterpret_cast<const unsigned char *>(secret.data()),
                                               static_cast<int>(secret.size())));
    std::vector<std::string> files;
    // Writes one protected message for each body type. The files are pushed in the order of the
    // types, so that files[i] holds body type i for 0 to 26; the check of the peer's output counts
    // on that.
    for (int type = 0; type <= KVRL_CMP_PKIBODY_POLLREP; ++type) {
        auto *msg = reinterpret_cast<KVRL_CMP_MSG *>(ASN1_item_new(KVRL_CMP_MSG_it()));
        KVRL_CMP_PKIHEADER_free(msg->header);
        msg->header = header();
        KVRL_CMP_PKIBODY_free(msg->body);
        msg->body = body(type);
        msg->extraCerts = KOVREL_sk_create();
        KOVREL_sk_append(msg->extraCerts, X509_dup(root_.get()));
        // Protection is added after the header, body and extra certificates are in place. The MAC
        // covers the header and the body, so a later change to either would break it. header()
        // names a signature algorithm, and the peer can confirm the MAC only if this call puts the
        // MAC's algorithm there.
        ASSERT_EQ(1, kvrl_cmp_msg_protect(ctx.get(), msg)) << type;
        char name[32];
        // Two digits with a leading zero: type 7 becomes ours-body-07.der.
        std::snprintf(name, sizeof name, "ours-body-%02d.der", type);
        files.push_back(fixtures().path(name));
        ASSERT_EQ(1, KVRL_CMP_MSG_write(files.back().c_str(), msg));
        KVRL_CMP_MSG_free(msg);
    }
    KVRL_CRMF_MSGS *reqs = KVRL_CRMF_MSGS_new();
    int id = 0;
    // One request for each kind of key, in one list. The ids 0, 1 and 2 line up with the pop=
    // entries expected from the peer at the end.
    for (const char *k : {"rsa", "p256", "ed25519"}) {
        Key key = load_key(k);
        ASSERT_TRUE(key) << k;
        KVRL_CRMF_MSG *m = KVRL_CRMF_MSG_new();
        Name n = name_of(k);
        ASSERT_EQ(1, KVRL_CRMF_MSG_set_certReqId(m, id++));
        ASSERT_EQ(1, KVRL_CRMF_CERTTEMPLATE_fill(KVRL_CRMF_MSG_get0_tmpl(m), key.get(), n.get(), nullptr, nullptr));
        // Made after the id and the template are set, because the signed part includes both.
        ASSERT_EQ(1, KVRL_CRMF_MSG_create_popo(KVRL_CRMF_POPO_SIGNATURE, m, key.get(), EVP_sha256(), nullptr, nullptr));
        KOVREL_sk_append(reqs, m);
    }
    const Bytes reqs_der = der_item(reqs, KVRL_CRMF_MSGS_it());
    KVRL_CRMF_MSGS_free(reqs);
    files.push_back(fixtures().path("ours-crmsgs.der"));
    {
        std::FILE *f = std::fopen(files.back().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(reqs_der.size(), std::fwrite(reqs_der.data(), 1, reqs_der.size(), f));
        // The file has to be closed before the peer starts, or the last bytes could still sit in
        // the stream's buffer. An error in writing shows in the size check just before.
        std::fclose(f);
    }
    // The time limit keeps a Java process that hangs from holding up the whole run. The secret
    // contains spaces, so it is quoted to reach the peer as one argument.
    std::string cmd = "timeout 120 java -cp " + cp + " CmpMsgPeer read '" + secret + "'";
    for (const std::string &f : files) {
        cmd += " " + f;
    }
    const kvrl_test::Ran ran = kvrl_test::run(cmd);
    // A check that does not stop the test: after a bad exit status the loop still shows which file
    // was refused.
    EXPECT_EQ(0, ran.status) << ran.out;
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        const size_t at = ran.out.find(files[i] + " ok");
        ASSERT_NE(std::string::npos, at) << ran.out;
        // Cuts out the one line about this file, so that a result printed for another file cannot
        // satisfy the checks. If no newline follows, find gives npos and substr takes the rest of
        // the output.
        const std::string line = ran.out.substr(at, ran.out.find('\n', at) - at);
        // The entry after the 27 messages is the request list, which has no body type and no MAC.
        if (i <= KVRL_CMP_PKIBODY_POLLREP) {
            EXPECT_NE(std::string::npos, line.find("body=" + std::to_string(i) + " mac=ok")) << line;
        }
        // ir, cr and kur are the bodies whose proofs are looked for here. Types 9 and 13 are built
        // from the same requests, but nothing is asked of their proofs.
        if (i == 0 || i == 2 || i == 7) {
            EXPECT_NE(std::string::npos, line.find("pop=0")) << line;
        }
    }
    EXPECT_NE(std::string::npos, ran.out.find("requests=3 pop=0 pop=1 pop=2")) << ran.out;
}

// And the other way: Bouncy Castle's request list and its MAC-protected ir
// decode here and re-encode byte for byte; the proof verifies (and fails
// with one bit of it changed); the MAC recomputed with the secret is the
// one carried, and another secret gives another.
TEST_F(CmpBodies, BouncyCastleRequestsAndMacVerifyHere) {
    std::string why;
    const std::string cp = bc_classes("CmpMsgPeer", fixtures().path("java"), &why);
    ASSERT_FALSE(cp.empty()) << why;
    const std::string secret = "bc peer secret";
    const std::string dir = fixtures().path("bc-out");
    // Creates missing parents as well and does not mind a directory that exists already.
    std::filesystem::create_directories(dir);
    const kvrl_test::Ran ran =
        kvrl_test::run("timeout 120 java -cp " + cp + " CmpMsgPeer write '" + secret + "' " + dir);
    ASSERT_EQ(0, ran.status) << ran.out;
    // Reads a whole file. One that cannot be opened gives an empty result, which the callers
    // assert against. The character is held as an int so that EOF stays distinct from the byte
    // 0xFF.
    auto file_bytes = [](const std::string &path) {
        std::FILE *f = std::fopen(path.c_str(), "rb");
        Bytes b;
        if (f != nullptr) {
            for (int c; (c = std::fgetc(f)) != EOF;) {
                b.push_back(static_cast<uint8_t>(c));
            }
            std::fclose(f);
        }
        return b;
    };

    Bytes der = file_bytes(dir + "/bc-crmsgs.der");
    ASSERT_FALSE(der.empty());
    EXPECT_EQ(der, reencode(der, KVRL_CRMF_MSGS_it()));
    const unsigned char *p = der.data();
    KVRL_CRMF_MSGS *reqs = d2i_KVRL_CRMF_MSGS(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(reqs, nullptr);
    ASSERT_EQ(1, KOVREL_sk_count(reqs));
    const auto *m = static_cast<const KVRL_CRMF_MSG *>(KOVREL_sk_get(reqs, 0));
    EXPECT_EQ(5, KVRL_CRMF_MSG_get_certReqId(m));
    EXPECT_EQ(0, X509_NAME_compare(name_of("bc request").get(),
                                   KVRL_CRMF_CERTTEMPLATE_get0_subject(KVRL_CRMF_MSG_get0_tmpl(m))));
    // The first 0 picks the request by its place in the list and not by its id, which is 5 here.
    EXPECT_EQ(1, KVRL_CRMF_MSGS_verify_popo(reqs, 0, 0, nullptr, nullptr));
    KVRL_CRMF_MSGS_free(reqs);
    // The signature is the encoding's last field: flip a bit of its end.
    der.back() ^= 0x01;
    // The earlier decoding moved p to the end, so it is set back. The changed bit lies inside the
    // signature's value and touches no tag or length, so the list still decodes and it is the
    // verification that has to fail.
    p = der.data();
    reqs = d2i_KVRL_CRMF_MSGS(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(reqs, nullptr);
    EXPECT_EQ(0, KVRL_CRMF_MSGS_verify_popo(reqs, 0, 0, nullptr, nullptr));
    ERR_clear_all();
    KVRL_CRMF_MSGS_free(reqs);

    const Bytes ir_der = file_bytes(dir + "/bc-ir.der");
    ASSERT_FALSE(ir_der.empty());
    EXPECT_EQ(ir_der, reencode(ir_der, KVRL_CMP_MSG_it()));
    // Reads the same file through the library's own reader, after the bytes have been checked with
    // the generic codec.
    KVRL_CMP_MSG *ir = KVRL_CMP_MSG_read((dir + "/bc-ir.der").c_str(), nullptr, nullptr);
    ASSERT_NE(ir, nullptr);
    EXPECT_EQ(KVRL_CMP_PKIBODY_IR, KVRL_CMP_MSG_get_bodytype(ir));
    EXPECT_EQ(NID_id_PasswordBasedMAC, kvrl_cmp_hdr_protection_nid(ir->header));
    // The body is an ir, so its union member is the request list and can go straight to the check
    // used above.
    EXPECT_EQ(1, KVRL_CRMF_MSGS_verify_popo(ir->body->value.ir, 0, 0, nullptr, nullptr));
    kvrl::Owned<KVRL_CMP_CTX, KVRL_CMP_CTX_free> ctx(KVRL_CMP_CTX_new(nullptr, nullptr));
    ASSERT_EQ(1, KVRL_CMP_CTX_set1_secretValue(ctx.get(), reinterpret_cast<const unsigned char *>(secret.data()),
                                               static_cast<int>(secret.size())));
    // Computes the MAC anew from the header and body of the received message, with the parameters
    // its header carries. It does not touch the protection in the message, so the two can be
    // compared.
    ASN1_BIT_STRING *mac = kvrl_cmp_calc_protection(ctx.get(), ir);
    ASSERT_NE(mac, nullptr);
    EXPECT_EQ(0, ASN1_STRING_cmp(mac, ir->protection));
    ASN1_BIT_STRING_free(mac);
    // The other secret has the same 14 characters except for a capital at the end, so a difference
    // in the MAC comes from the content and not from the length. Setting it replaces the secret
    // stored before.
    ASSERT_EQ(1,
              KVRL_CMP_CTX_set1_secretValue(ctx.get(), reinterpret_cast<const unsigned char *>("bc peer secreT"), 14));
    mac = kvrl_cmp_calc_protection(ctx.get(), ir);
    ASSERT_NE(mac, nullptr);
    EXPECT_NE(0, ASN1_STRING_cmp(mac, ir->protection));
    ASN1_BIT_STRING_free(mac);
    KVRL_CMP_MSG_free(ir);
}

// A message refers to its library context without owning it, but has its own copy of the property
// query. The copy must therefore have the same context pointer and a different query pointer with
// equal text.
TEST_F(CmpBodies, MessageCopyCarriesContextAndItsOwnQuery) {
    KVRL_LIB_CTX *lc = KVRL_LIB_CTX_new();
    auto *msg = reinterpret_cast<KVRL_CMP_MSG *>(ASN1_item_new(KVRL_CMP_MSG_it()));
    KVRL_CMP_PKIHEADER_free(msg->header);
    msg->header = header();
    KVRL_CMP_PKIBODY_free(msg->body);
    msg->body = body(KVRL_CMP_PKIBODY_PKICONF);
    ASSERT_EQ(1, kvrl_cmp_msg_bind_libctx(msg, lc, "provider=default"));
    KVRL_CMP_MSG *copy = KVRL_CMP_MSG_dup(msg);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(lc, copy->libctx);
    ASSERT_NE(copy->propq, nullptr);
    EXPECT_NE(copy->propq, msg->propq);
    EXPECT_STREQ("provider=default", copy->propq);
    // The original goes first on purpose: the query of the copy is read again afterwards and must
    // not depend on the memory just freed.
    ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(msg), KVRL_CMP_MSG_it());
    EXPECT_STREQ("provider=default", copy->propq);
    ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(copy), KVRL_CMP_MSG_it());
    // Freeing the messages leaves the context alone, so the test frees it, last of all because
    // both messages pointed to it.
    KVRL_LIB_CTX_free(lc);
}

TEST_F(Cmp, IntegerReaderAtTheIntLimits) {
    // A reason of 0 marks a row that raises no error. The value is wider than an int so that it
    // can hold numbers just outside the range.
    struct Row {
        int64_t value;
        int want;
        int reason;
    };
    // The two limits are accepted as they are, and one step beyond either gives -2. The sums are
    // done in 64 bits, because INT_MAX + 1 would overflow as an int.
    const Row rows[] = {
        {INT_MAX, INT_MAX, 0},
        {INT_MIN, INT_MIN, 0},
        {int64_t{INT_MAX} + 1, -2, ASN1_R_TOO_LARGE},
        {int64_t{INT_MIN} - 1, -2, ASN1_R_TOO_SMALL},
    };
    for (const Row &r : rows) {
        kvrl::Owned<ASN1_INTEGER, ASN1_INTEGER_free> i(ASN1_INTEGER_new());
        ASN1_INTEGER_set_int64(i.get(), r.value);
        EXPECT_EQ(r.want, kvrl_cmp_asn1_get_int(i.get()));
        if (r.reason != 0) {
            // An error is looked for only in the failing rows, and the reason tells which end of
            // the range was passed.
            expect_error(ERR_LIB_ASN1, r.reason);
        }
    }
    // A null pointer gives the same -2 as a value out of range; the reason in the queue is what
    // separates the two.
    EXPECT_EQ(-2, kvrl_cmp_asn1_get_int(nullptr));
    expect_error(ERR_LIB_ASN1, ASN1_R_INVALID_NUMBER);
}

// ---- General-info values -----------------------------------------------------

TEST_F(Cmp, ItavValuesAreChosenByTheirType) {
    // An unknown type keeps its value; a known type with the wrong value fails.
    const Bytes unknown = {0x30, 0x08, 0x06, 0x03, 0x2A, 0x03, 0x04, 0x02, 0x01, 0x05};
    EXPECT_EQ(unknown, reencode(unknown, KVRL_CMP_ITAV_it()));
    // id-it-implicitConfirm (1.3.6.1.5.5.7.4.13) holds a NULL.
    const Bytes implicit = {0x30, 0x0C, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x04, 0x0D, 0x05, 0x00};
    EXPECT_EQ(implicit, reencode(implicit, KVRL_CMP_ITAV_it()));
    Bytes wrong = implicit;
    // The outer tag and length take 2 bytes and the OID with its own header 10, so offset 12 is
    // the tag of the value. Turning 05 into 04 makes it an empty OCTET STRING: still well formed,
    // but not what this OID calls for.
    wrong[12] = 0x04;
    EXPECT_TRUE(reencode(wrong, KVRL_CMP_ITAV_it()).empty());
    ERR_clear_all();
}

// Attribute and info values set by hand: an unknown OID keeps any value as
// it came (ANY), through the list, its own codec and a decoder.
TEST_F(Cmp, GenericValuesUnderUnknownTypesRoundTrip) {
    // Wraps a number as an ANY value. The ASN1_TYPE takes over the INTEGER, so freeing the
    // returned value frees both.
    auto int_value = [](long v) {
        ASN1_TYPE *t = ASN1_TYPE_new();
        ASN1_INTEGER *i = ASN1_INTEGER_new();
        ASN1_INTEGER_set(i, v);
        ASN1_TYPE_set(t, V_ASN1_INTEGER, i);
        return t;
    };
    KVRL_CMP_ATAVS *list = KVRL_CMP_ATAVS_new();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ((Bytes{0x30, 0x00}), der_item(list, KVRL_CMP_ATAVS_it()));

    // KVRL_CMP_ATAV is another name for the CRMF attribute type, which is why the CRMF constructor
    // and destructor serve here.
    kvrl::Owned<KVRL_CMP_ATAV, KVRL_CRMF_ATTRIBUTETYPEANDVALUE_free> atav(KVRL_CRMF_ATTRIBUTETYPEANDVALUE_new());
    ASN1_TYPE *v5 = int_value(5);
    ASN1_OBJECT *oid = OBJ_txt2obj("1.2.3.4", 1);
    // Hands over both the OID and the value, so neither is freed here. The getters must then give
    // back the very same pointers, not equal copies.
    KVRL_CMP_ATAV_set0(atav.get(), oid, v5);
    EXPECT_EQ(oid, KVRL_CMP_ATAV_get0_type(atav.get()));
    EXPECT_EQ(v5, KVRL_CMP_ATAV_get0_value(atav.get()));
    EXPECT_EQ(nullptr, KVRL_CMP_ATAV_get0_value(nullptr));
    KVRL_CMP_ATAV_set0(nullptr, nullptr, nullptr);  // nothing to set
    // Appends a copy: atav keeps its own value and is freed by its owner, apart from the list.
    ASSERT_EQ(1, KVRL_CMP_ATAV_push1(&list, atav.get()));
    const Bytes want = {0x30, 0x0A, 0x30, 0x08, 0x06, 0x03, 0x2A, 0x03, 0x04, 0x02, 0x01, 0x05};
    const Bytes got = typed_codec<KVRL_CMP_ATAVS, i2d_KVRL_CMP_ATAVS, d2i_KVRL_CMP_ATAVS, KVRL_CMP_ATAVS_free>(list);
    EXPECT_EQ(want, got);
    const unsigned char *p = want.data();
    // Decodes the expected bytes, not those just produced, so the value read back does not depend
    // on the encoder being right.
    KVRL_CMP_ATAVS *back = d2i_KVRL_CMP_ATAVS(nullptr, &p, static_cast<long>(want.size()));
    ASSERT_NE(back, nullptr);
    const ASN1_TYPE *bv = KVRL_CMP_ATAV_get0_value(static_cast<KVRL_CMP_ATAV *>(KOVREL_sk_get(back, 0)));
    ASSERT_NE(bv, nullptr);
    EXPECT_EQ(V_ASN1_INTEGER, bv->type);
    EXPECT_EQ(5, ASN1_INTEGER_get(bv->value.integer));
    KVRL_CMP_ATAVS_free(back);
    KVRL_CMP_ATAVS_free(list);

    Itav itav(KVRL_CMP_ITAV_new());
    ASSERT_TRUE(itav);
    ASN1_TYPE *v7 = int_value(7);
    // The OID made here goes to the info value together with v7. The last arc is 5, so the
    // expected bytes end in 2A 03 05 and the INTEGER 7.
    KVRL_CMP_ITAV_set0(itav.get(), OBJ_txt2obj("1.2.3.5", 1), v7);
    EXPECT_EQ(v7, KVRL_CMP_ITAV_get0_value(itav.get()));
    const Bytes itav_der = {0x30, 0x08, 0x06, 0x03, 0x2A, 0x03, 0x05, 0x02, 0x01, 0x07};
    EXPECT_EQ(itav_der, der_item(itav.get(), KVRL_CMP_ITAV_it()));
    EXPECT_EQ(itav_der, reencode(itav_der, KVRL_CMP_ITAV_it()));
    KVRL_CMP_ITAV_set0(nullptr, nullptr, nullptr);
}

TEST_F(Cmp, TypedItavConstructorsAndGetters) {
    // This list only borrows root_. It is therefore let go with KOVREL_sk_release, which frees the
    // list but not its elements; freeing the certificate too would take it from the fixture.
    KOVREL_SK *certs = KOVREL_sk_create();
    KOVREL_sk_append(certs, root_.get());
    Itav ca(KVRL_CMP_ITAV_new_caCerts(certs));
    KOVREL_SK *out = nullptr;
    ASSERT_EQ(1, KVRL_CMP_ITAV_get0_caCerts(ca.get(), &out));
    ASSERT_EQ(1, KOVREL_sk_count(out));
    EXPECT_NE(root_.get(), KOVREL_sk_get(out, 0));  // a deep copy
    KOVREL_sk_release(certs);
    // An empty list: the value is absent and the getter gives null.
    KOVREL_SK *none = KOVREL_sk_create();
    Itav empty(KVRL_CMP_ITAV_new_caCerts(none));
    KOVREL_sk_release(none);
    // Only the SEQUENCE and the OID remain: 30 0A holds the ten bytes 06 08 and the eight OID
    // bytes, with no empty list after them.
    EXPECT_EQ((Bytes{0x30, 0x0A, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x04, 0x11}),
              der_item(empty.get(), KVRL_CMP_ITAV_it()));
    // out still points to the list of the previous value, so the null below proves that the getter
    // wrote to it.
    ASSERT_EQ(1, KVRL_CMP_ITAV_get0_caCerts(empty.get(), &out));
    EXPECT_EQ(nullptr, out);
    // Another type: refused.
    Itav rootca(KVRL_CMP_ITAV_new_rootCaCert(root_.get()));
    EXPECT_EQ(0, KVRL_CMP_ITAV_get0_caCerts(rootca.get(), &out));
    expect_error(ERR_LIB_CMP, kvrl_test::common(ERR_R_PASSED_INVALID_ARGUMENT));
    // Both the type and the output pointer are wrong here. The reason shows that the missing
    // output is reported in preference to the type.
    EXPECT_EQ(0, KVRL_CMP_ITAV_get0_caCerts(rootca.get(), nullptr));
    expect_error(ERR_LIB_CMP, kvrl_test::common(ERR_R_PASSED_NULL_PARAMETER));
    X509 *x = nullptr;
    // A get0 result belongs to the info value, so x is not freed.
    ASSERT_EQ(1, KVRL_CMP_ITAV_get0_rootCaCert(rootca.get(), &x));
    EXPECT_EQ(0, X509_compare(x, root_.get()));
    // rootCaKeyUpdate with the optional two skipped.
    Itav upd(KVRL_CMP_ITAV_new_rootCaKeyUpdate(root_.get(), nullptr, leaf_.get()));
    X509 *nwn = nullptr, *nwo = nullptr, *own = nullptr;
    // The middle certificate was not given, so its output must come back as null while the call as
    // a whole succeeds.
    ASSERT_EQ(1, KVRL_CMP_ITAV_get0_rootCaKeyUpdate(upd.get(), &nwn, &nwo, &own));
    EXPECT_EQ(0, X509_compare(nwn, root_.get()));
    EXPECT_EQ(nullptr, nwo);
    EXPECT_EQ(0, X509_compare(own, leaf_.get()));
    Itav noupd(KVRL_CMP_ITAV_new_rootCaKeyUpdate(nullptr, nullptr, nullptr));
    // With no certificate at all the getter still succeeds and gives null. nwn held the root from
    // the call before, so the null is a fresh result. The other two outputs may be left out.
    ASSERT_EQ(1, KVRL_CMP_ITAV_get0_rootCaKeyUpdate(noupd.get(), &nwn, nullptr, nullptr));
    EXPECT_EQ(nullptr, nwn);
    // certProfile, crls, crlStatusList.
    Itav prof(KVRL_CMP_ITAV_new0_certProfile(texts({"profile1"})));
    // The constructor took over the list of texts, and out is lent from it, so the test frees
    // neither.
    ASSERT_EQ(1, KVRL_CMP_ITAV_get0_certProfile(prof.get(), &out));
    EXPECT_EQ(1, KOVREL_sk_count(out));
    Itav crls(KVRL_CMP_ITAV_new_crls(nullptr));
    ASSERT_EQ(1, KVRL_CMP_ITAV_get0_crls(crls.get(), &out));
    EXPECT_EQ(nullptr, out);
    KOVREL_SK *statuses = KOVREL_sk_create();
    Itav csl(KVRL_CMP_ITAV_new0_crlStatusList(statuses));
    ASSERT_EQ(1, KVRL_CMP_ITAV_get0_crlStatusList(csl.get(), &out));
    // The same pointer comes back, because a new0 constructor keeps the list it is given and makes
    // no copy. After this the list is freed along with its info value.
    EXPECT_EQ(statuses, out);
    for (const KVRL_CMP_ITAV *i : {ca.get(), empty.get(), rootca.get(), upd.get(), prof.get(), crls.get()}) {
        const Bytes der = der_item(i, KVRL_CMP_ITAV_it());
        EXPECT_EQ(der, reencode(der, KVRL_CMP_ITAV_it()));
        EXPECT_TRUE(botan_reads(der));
    }
    // Generic access and the list push.
    EXPECT_EQ(nullptr, KVRL_CMP_ITAV_create(nullptr, nullptr));
    EXPECT_EQ(NID_id_it_caCerts, OBJ_obj2nid(KVRL_CMP_ITAV_get0_type(ca.get())));
    EXPECT_EQ(nullptr, KVRL_CMP_ITAV_get0_value(nullptr));
    KOVREL_SK *list = nullptr;
    EXPECT_EQ(0, KVRL_CMP_ITAV_push0_stack_item(&list, nullptr));
    expect_error(ERR_LIB_CMP, kNull);
    // The list starts as null and is created by the first successful push. The push takes the item
    // over, hence the duplicate: ca keeps its own value, and free_itavs frees the duplicate with
    // the list.
    ASSERT_EQ(1, KVRL_CMP_ITAV_push0_stack_item(&list, KVRL_CMP_ITAV_dup(ca.get())));
    EXPECT_EQ(1, KOVREL_sk_count(list));
    kvrl::cmp::free_itavs(list);
}

TEST_F(Cmp, CertReqTemplateAndKeySpecs) {
    kvrl::Owned<X509_ALGOR, X509_ALGOR_free> alg(X509_ALGOR_new());
    // An EC key type has its curve as the parameter, so a parameter lost on the way through would
    // show in the comparison below.
    X509_ALGOR_set0(alg.get(), OBJ_nid2obj(NID_id_ecPublicKey), V_ASN1_OBJECT, OBJ_nid2obj(NID_prime256v1));
    kvrl::Owned<KVRL_CMP_ATAV, KVRL_CRMF_ATTRIBUTETYPEANDVALUE_free> algid(KVRL_CMP_ATAV_new_algId(alg.get()));
    kvrl::Owned<KVRL_CMP_ATAV, KVRL_CRMF_ATTRIBUTETYPEANDVALUE_free> rsa(KVRL_CMP_ATAV_new_rsaKeyLen(2048));
    ASSERT_TRUE(algid && rsa);
    EXPECT_EQ(2048, KVRL_CMP_ATAV_get_rsaKeyLen(rsa.get()));
    // -1 means that the attribute is of another kind, and -2, below, that it is an RSA key length
    // with an unusable value.
    EXPECT_EQ(-1, KVRL_CMP_ATAV_get_rsaKeyLen(algid.get()));
    EXPECT_EQ(0, X509_ALGOR_cmp(alg.get(), KVRL_CMP_ATAV_get0_algId(algid.get())));
    EXPECT_EQ(nullptr, KVRL_CMP_ATAV_get0_algId(rsa.get()));
    // Zero and the first number above an int are written straight into the structure, because the
    // constructor refuses a length of 0 and could not be used to make this case.
    for (const int64_t v : {int64_t{0}, int64_t{INT_MAX} + 1}) {
        ASN1_INTEGER_set_int64(rsa->value.rsaKeyLen, v);
        EXPECT_EQ(-2, KVRL_CMP_ATAV_get_rsaKeyLen(rsa.get()));
    }
    // Back to a usable length. The copy pushed below carries 3072, the number looked for once the
    // template has been read back.
    ASN1_INTEGER_set_int64(rsa->value.rsaKeyLen, 3072);
    EXPECT_EQ(nullptr, KVRL_CMP_ATAV_new_rsaKeyLen(0));
    expect_error(ERR_LIB_CMP, kvrl_test::common(ERR_R_PASSED_INVALID_ARGUMENT));
    EXPECT_EQ(nullptr, KVRL_CMP_ATAV_new_algId(nullptr));
    expect_error(ERR_LIB_CMP, kNull);

    KVRL_CMP_ATAVS *spec = nullptr;
    // Each push adds a copy, so algid and rsa stay with their owners. The first one also creates
    // the list, which starts as null.
    ASSERT_EQ(1, KVRL_CMP_ATAV_push1(&spec, algid.get()));
    ASSERT_EQ(1, KVRL_CMP_ATAV_push1(&spec, rsa.get()));
    const Bytes spec_der = der_item(spec, KVRL_CMP_ATAVS_it());
    EXPECT_EQ(spec_der, reencode(spec_der, KVRL_CMP_ATAVS_it()));
    EXPECT_TRUE(botan_reads(spec_der));
    // Key descriptions make no sense without a template. The refusal leaves spec with the caller,
    // and the test goes on to use it.
    EXPECT_EQ(nullptr, KVRL_CMP_ITAV_new0_certReqTemplate(nullptr, spec));
    expect_error(ERR_LIB_CMP, kvrl_test::common(ERR_R_PASSED_INVALID_ARGUMENT));
    KVRL_CRMF_CERTTEMPLATE *t = KVRL_CRMF_CERTTEMPLATE_new();
    Name n = name_of("templ");
    KVRL_CRMF_CERTTEMPLATE_fill(t, nullptr, n.get(), nullptr, nullptr);
    // Now both the template and the list belong to the info value. spec is kept as a way into that
    // list, so the test can spoil it in place below.
    Itav itav(KVRL_CMP_ITAV_new0_certReqTemplate(t, spec));
    ASSERT_TRUE(itav);
    KVRL_CRMF_CERTTEMPLATE *got = nullptr;
    KVRL_CMP_ATAVS *keyspec = nullptr;
    // get1 makes copies, which the test frees; this does not disturb the info value.
    ASSERT_EQ(1, KVRL_CMP_ITAV_get1_certReqTemplate(itav.get(), &got, &keyspec));
    EXPECT_EQ(0, X509_NAME_compare(KVRL_CRMF_CERTTEMPLATE_get0_subject(got), n.get()));
    ASSERT_EQ(2, KOVREL_sk_count(keyspec));
    EXPECT_EQ(3072, KVRL_CMP_ATAV_get_rsaKeyLen(static_cast<KVRL_CMP_ATAV *>(KOVREL_sk_get(keyspec, 1))));
    KVRL_CRMF_CERTTEMPLATE_free(got);
    KVRL_CMP_ATAVS_free(keyspec);
    // A key description of another type is refused with its name.
    KVRL_CMP_ATAV *odd = KVRL_CMP_ATAV_create(OBJ_nid2obj(NID_id_regCtrl_regToken), nullptr);
    // The third element gets index 2, the number expected in the error text. The list is the one
    // inside itav, so the getter sees the change at once.
    KOVREL_sk_append(spec, odd);
    EXPECT_EQ(0, KVRL_CMP_ITAV_get1_certReqTemplate(itav.get(), &got, &keyspec));
    expect_error(ERR_LIB_CMP, CMP_R_INVALID_KEYSPEC,
                 "keySpec with index 2 in certReqTemplate has invalid type id-regCtrl-regToken");
    // Both outputs still held pointers to freed copies. The getter has to reset them when it
    // fails, or a caller that cleans up after an error would free them a second time.
    EXPECT_EQ(nullptr, got);
    EXPECT_EQ(nullptr, keyspec);
    // ... and one of a type no table names, as "<undef>".
    KVRL_CMP_ATAV *unnamed = KVRL_CMP_ATAV_create(OBJ_txt2obj("1.2.3.4.5", 1), nullptr);
    ASSERT_NE(unnamed, nullptr);
    // Replacing an element does not free the one that was there, so odd remains with the test and
    // is released further down.
    KOVREL_sk_set(spec, 2, unnamed);
    EXPECT_EQ(0, KVRL_CMP_ITAV_get1_certReqTemplate(itav.get(), &got, &keyspec));
    expect_error(ERR_LIB_CMP, CMP_R_INVALID_KEYSPEC,
                 "keySpec with index 2 in certReqTemplate has invalid type <undef>");
    KVRL_CRMF_ATTRIBUTETYPEANDVALUE_free(unnamed);
    // A null element is the third kind of bad entry, reported as missing. It also takes the place
    // of the pointer just freed, so nothing may read the list between the two lines.
    KOVREL_sk_set(spec, 2, nullptr);
    KVRL_CRMF_ATTRIBUTETYPEANDVALUE_free(odd);
    EXPECT_EQ(0, KVRL_CMP_ITAV_get1_certReqTemplate(itav.get(), &got, &keyspec));
    expect_error(ERR_LIB_CMP, CMP_R_INVALID_KEYSPEC, "keySpec with index 2 in certReqTemplate does not exist");
    // Takes the null element out, which leaves the two good key descriptions and an info value
    // that can be read and freed as usual.
    KOVREL_sk_remove_at(spec, 2);
    // Without the keySpec output only the template.
    ASSERT_EQ(1, KVRL_CMP_ITAV_get1_certReqTemplate(itav.get(), &got, nullptr));
    KVRL_CRMF_CERTTEMPLATE_free(got);
    Itav ca(KVRL_CMP_ITAV_new_caCerts(nullptr));
    EXPECT_EQ(0, KVRL_CMP_ITAV_get1_certReqTemplate(ca.get(), &got, &keyspec));
    expect_error(ERR_LIB_CMP, kvrl_test::common(ERR_R_PASSED_INVALID_ARGUMENT));
}

TEST_F(Cmp, CrlStatusRecords) {
    kvrl::Owned<GENERAL_NAMES, GENERAL_NAMES_free> issuer(GENERAL_NAMES_new());
    GENERAL_NAME *gn = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(gn, GEN_DIRNAME, X509_NAME_dup(X509_get0_subject(root_.get())));
    KOVREL_sk_append(issuer.get(), gn);
    kvrl::Owned<DIST_POINT_NAME, DIST_POINT_NAME_free> dpn(DIST_POINT_NAME_new());
    dpn->type = 0;
    // A deep copy, because dpn and issuer are separate owners and each frees its own list of
    // names.
    dpn->name.fullname = static_cast<GENERAL_NAMES *>(ASN1_item_dup(GENERAL_NAMES_it(), issuer.get()));
    // An entry names either a distribution point or an issuer. Giving both is an invalid argument
    // and giving neither a missing one, so the two mistakes have different reasons.
    EXPECT_EQ(nullptr, KVRL_CMP_CRLSTATUS_new1(dpn.get(), issuer.get(), nullptr));
    expect_error(ERR_LIB_CMP, kvrl_test::common(ERR_R_PASSED_INVALID_ARGUMENT));
    EXPECT_EQ(nullptr, KVRL_CMP_CRLSTATUS_new1(nullptr, nullptr, nullptr));
    expect_error(ERR_LIB_CMP, kvrl_test::common(ERR_R_PASSED_NULL_PARAMETER));
    kvrl::Owned<KVRL_CMP_CRLSTATUS, KVRL_CMP_CRLSTATUS_free> st(
        KVRL_CMP_CRLSTATUS_new1(nullptr, issuer.get(), X509_get0_notBefore(root_.get())));
    ASSERT_TRUE(st);
    // Starts out pointing to something, so that a null afterwards shows the getter cleared it and
    // did not just leave it alone.
    DIST_POINT_NAME *got_dpn = dpn.get();
    GENERAL_NAMES *got_issuer = nullptr;
    ASN1_TIME *when = nullptr;
    ASSERT_EQ(1, KVRL_CMP_CRLSTATUS_get0(st.get(), &got_dpn, &got_issuer, &when));
    EXPECT_EQ(nullptr, got_dpn);
    EXPECT_EQ(1, KOVREL_sk_count(got_issuer));
    EXPECT_EQ(0, ASN1_TIME_compare(when, X509_get0_notBefore(root_.get())));
    // The output for the distribution point is required even when the entry has none. The one for
    // the time may be null, as the calls below show.
    EXPECT_EQ(0, KVRL_CMP_CRLSTATUS_get0(st.get(), nullptr, &got_issuer, nullptr));
    expect_error(ERR_LIB_CMP, kNull);
    const Bytes der = der_item(st.get(), KVRL_CMP_CRLSTATUS_it());
    EXPECT_EQ(der, reencode(der, KVRL_CMP_CRLSTATUS_it()));
    EXPECT_TRUE(botan_reads(der));

    // From a certificate with a distribution point: its name.
    kvrl::Owned<KVRL_CMP_CRLSTATUS, KVRL_CMP_CRLSTATUS_free> fromdp(KVRL_CMP_CRLSTATUS_create(nullptr, leaf_.get(), 1));
    ASSERT_TRUE(fromdp);
    // The leaf has a distribution point, so the entry carries that name and no issuer; an entry
    // does not fill both.
    ASSERT_EQ(1, KVRL_CMP_CRLSTATUS_get0(fromdp.get(), &got_dpn, &got_issuer, nullptr));
    ASSERT_NE(nullptr, got_dpn);
    EXPECT_EQ(nullptr, got_issuer);
    // Without one: the issuer name.
    kvrl::Owned<KVRL_CMP_CRLSTATUS, KVRL_CMP_CRLSTATUS_free> fromname(
        KVRL_CMP_CRLSTATUS_create(nullptr, root_.get(), 1));
    ASSERT_TRUE(fromname);
    ASSERT_EQ(1, KVRL_CMP_CRLSTATUS_get0(fromname.get(), &got_dpn, &got_issuer, nullptr));
    EXPECT_EQ(nullptr, got_dpn);
    // The root has no distribution point, so the entry falls back to the issuer name, given as a
    // list with a single directory name.
    ASSERT_EQ(1, KOVREL_sk_count(got_issuer));
    const auto *name = static_cast<const GENERAL_NAME *>(KOVREL_sk_get(got_issuer, 0));
    EXPECT_EQ(0, X509_NAME_compare(name->d.directoryName, X509_get0_issuer(root_.get())));
    // An entry needs a CRL or a certificate to be made from; with neither there is no source for
    // it.
    EXPECT_EQ(nullptr, KVRL_CMP_CRLSTATUS_create(nullptr, nullptr, 0));
    expect_error(ERR_LIB_CMP, kNull);
}

// The name or issuer a CRL status entry is made from: the certificate's
// distribution points (the first one with a name wins over any cRLIssuer
// met before it), then its authority key identifier or issuer name, and
// for a CRL alone its issuing distribution point or issuer name.
TEST_F(Cmp, CrlStatusFromDistributionPointsAndIssuerNames) {
    Name a = name_of("issuer A"), b = name_of("issuer B");
    // Builds a list of directory names from copies, so the caller's names can be used for many
    // certificates.
    auto dirs = [](std::initializer_list<const X509_NAME *> names) {
        GENERAL_NAMES *gns = GENERAL_NAMES_new();
        for (const X509_NAME *n : names) {
            GENERAL_NAME *gn = GENERAL_NAME_new();
            GENERAL_NAME_set0_value(gn, GEN_DIRNAME, X509_NAME_dup(n));
            KOVREL_sk_append(gns, gn);
        }
        return gns;
    };
    // Makes a distribution point name of the full-name kind, type 0, holding one URI. It is new on
    // each call because the structure it is put in takes it over.
    auto uri_name = [] {
        DIST_POINT_NAME *dpn = DIST_POINT_NAME_new();
        dpn->type = 0;
        dpn->name.fullname = GENERAL_NAMES_new();
        GENERAL_NAME *gn = GENERAL_NAME_new();
        ASN1_IA5STRING *uri = ASN1_IA5STRING_new();
        // 25 is the number of characters in the text without the NUL.
        ASN1_STRING_set1_data(uri, "http://crl.example/ca.crl", 25);
        GENERAL_NAME_set0_value(gn, GEN_URI, uri);
        KOVREL_sk_append(dpn->name.fullname, gn);
        return dpn;
    };
    // Describes one distribution point: named gives it a name, and crl_issuer lists its cRLIssuer
    // names. The names are borrowed from a and b.
    struct Point {
        bool named;
        std::vector<const X509_NAME *> crl_issuer;
    };
    // A copy of the root with the given distribution points and authority
    // key identifier issuers (none: no extension).
    auto cert_with = [&](const std::vector<Point> &points, std::initializer_list<const X509_NAME *> akid_issuers) {
        Cert c(X509_dup(root_.get()));
        // Removes any extension that the copied root brings along, so that the row alone decides
        // what the certificate has. The silent flag keeps an absent extension from being an error.
        // The copy is not signed again, which does not matter for code that only reads names and
        // extensions.
        X509_add1_ext_i2d(c.get(), NID_crlDistributionPoints, nullptr, 0, X509V3_ADD_DELETE | X509V3_ADD_SILENT);
        X509_add1_ext_i2d(c.get(), NID_authorityKeyIdentifier, nullptr, 0, X509V3_ADD_DELETE | X509V3_ADD_SILENT);
        if (!points.empty()) {
            CRL_DIST_POINTS *dps = CRL_DIST_POINTS_new();
            for (const Point &pt : points) {
                DIST_POINT *dp = DIST_POINT_new();
                if (pt.named) {
                    dp->distpoint = uri_name();
                }
                // CRLissuer stays null when the row names none; an empty list would be a different
                // encoding.
                if (!pt.crl_issuer.empty()) {
                    dp->CRLissuer = GENERAL_NAMES_new();
                    for (const X509_NAME *n : pt.crl_issuer) {
                        GENERAL_NAME *gn = GENERAL_NAME_new();
                        GENERAL_NAME_set0_value(gn, GEN_DIRNAME, X509_NAME_dup(n));
                        KOVREL_sk_append(dp->CRLissuer, gn);
                    }
                }
                KOVREL_sk_append(dps, dp);
            }
            EXPECT_EQ(1, X509_add1_ext_i2d(c.get(), NID_crlDistributionPoints, dps, 0, X509V3_ADD_REPLACE));
            // The extension holds an encoding of the list, so the list itself is released here.
            CRL_DIST_POINTS_free(dps);
        }
        if (akid_issuers.size() > 0) {
            AUTHORITY_KEYID *akid = AUTHORITY_KEYID_new();
            akid->issuer = dirs(akid_issuers);
            EXPECT_EQ(1, X509_add1_ext_i2d(c.get(), NID_authorityKeyIdentifier, akid, 0, X509V3_ADD_REPLACE));
            AUTHORITY_KEYID_free(akid);
        }
        return c;
    };
    // The source of an entry: "dpn", or the directory names of the issuer.
    auto source = [](const KVRL_CMP_CRLSTATUS *st) {
        std::vector<std::string> out;
        DIST_POINT_NAME *dpn = nullptr;
        GENERAL_NAMES *issuer = nullptr;
        if (st == nullptr || KVRL_CMP_CRLSTATUS_get0(st, &dpn, &issuer, nullptr) != 1) {
            return out;
        }
        if (dpn != nullptr) {
            out.push_back("dpn");
        }
        for (int i = 0; i < KOVREL_sk_count(issuer); ++i) {
            const auto *gn = static_cast<const GENERAL_NAME *>(KOVREL_sk_get(issuer, i));
            char buf[128] = "";
            X509_NAME_oneline(gn->d.directoryName, buf, sizeof buf);
            out.emplace_back(buf);
        }
        return out;
    };
    char root_issuer[128] = "";
    // The root's issuer is whatever the fixtures gave it, so the expected text is taken from the
    // certificate and not written out.
    X509_NAME_oneline(X509_get0_issuer(root_.get()), root_issuer, sizeof root_issuer);
    const std::string A = "/CN=issuer A", B = "/CN=issuer B";

    // With only_dn set, a source counts only if it is a single directory name. Two cRLIssuers A
    // and B are then passed over and the certificate's issuer is used; without the flag both are
    // taken. In the fifth row the point with A and B is passed over and the next one, with B
    // alone, supplies the name.
    struct Row {
        const char *name;
        std::vector<Point> points;
        std::vector<const X509_NAME *> akid;
        int only_dn;
        std::vector<std::string> want;
    } const rows[] = {
        {"a cRLIssuer, then a named point", {{false, {a.get()}}, {true, {}}}, {}, 1, {"dpn"}},
        {"only a cRLIssuer", {{false, {a.get()}}}, {}, 1, {A}},
        {"two cRLIssuers, one directory name asked for", {{false, {a.get(), b.get()}}}, {}, 1, {root_issuer}},
        {"two cRLIssuers, any names", {{false, {a.get(), b.get()}}}, {}, 0, {A, B}},
        {"the first allowed cRLIssuer", {{false, {a.get(), b.get()}}, {false, {b.get()}}}, {}, 1, {B}},
        {"no points, a key identifier issuer", {}, {a.get()}, 1, {A}},
        {"no points, two key identifier issuers", {}, {a.get(), b.get()}, 1, {root_issuer}},
        {"no points, two key identifier issuers, any names", {}, {a.get(), b.get()}, 0, {A, B}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Cert c = [&] {
            // cert_with takes an initializer list, which cannot be made from a vector at run time,
            // so the possible sizes are written out. The rows have at most two key identifier
            // issuers; a third would be ignored here.
            switch (r.akid.size()) {
            case 0:
                return cert_with(r.points, {});
            case 1:
                return cert_with(r.points, {r.akid[0]});
            default:
                return cert_with(r.points, {r.akid[0], r.akid[1]});
            }
        }();
        kvrl::Owned<KVRL_CMP_CRLSTATUS, KVRL_CMP_CRLSTATUS_free> st(
            KVRL_CMP_CRLSTATUS_create(nullptr, c.get(), r.only_dn));
        ASSERT_TRUE(st);
        EXPECT_EQ(r.want, source(st.get()));
    }

    // A CRL alone: its issuing distribution point, else its issuer name; the
    // entry's thisUpdate is the CRL's lastUpdate either way.
    kvrl::Owned<X509_CRL, X509_CRL_free> crl(X509_CRL_new());
    // The CRL is never signed or encoded. It needs just the issuer and the update time that the
    // entry is built from.
    ASSERT_EQ(1, X509_CRL_set_issuer_name(crl.get(), a.get()));
    ASSERT_EQ(1, X509_CRL_set1_lastUpdate(crl.get(), X509_get0_notBefore(root_.get())));
    // The order matters: both rounds use the same CRL, and the extension added in the second
    // stays. The first round has to see it without one.
    for (const bool idp : {false, true}) {
        SCOPED_TRACE(idp ? "with an issuing distribution point" : "without");
        if (idp) {
            ISSUING_DIST_POINT *p = ISSUING_DIST_POINT_new();
            p->distpoint = uri_name();
            ASSERT_EQ(1, X509_CRL_add1_ext_i2d(crl.get(), NID_issuingDistributionPoint, p, 1, X509V3_ADD_REPLACE));
            ISSUING_DIST_POINT_free(p);
        }
        kvrl::Owned<KVRL_CMP_CRLSTATUS, KVRL_CMP_CRLSTATUS_free> st(KVRL_CMP_CRLSTATUS_create(crl.get(), nullptr, 1));
        ASSERT_TRUE(st);
        EXPECT_EQ(idp ? std::vector<std::string>{"dpn"} : std::vector<std::string>{A}, source(st.get()));
        DIST_POINT_NAME *dpn = nullptr;
        GENERAL_NAMES *issuer = nullptr;
        ASN1_TIME *when = nullptr;
        ASSERT_EQ(1, KVRL_CMP_CRLSTATUS_get0(st.get(), &dpn, &issuer, &when));
        EXPECT_EQ(0, ASN1_TIME_compare(when, X509_get0_notBefore(root_.get())));
    }
    ERR_clear_all();
}

// ---- Context and options -----------------------------------------------------

TEST_F(Cmp, ContextDefaultsAndOptionTable) {
    Ctx ctx(KVRL_CMP_CTX_new(nullptr, "provider=default"));
    ASSERT_TRUE(ctx);
    EXPECT_STREQ("provider=default", KVRL_CMP_CTX_get0_propq(ctx.get()));
    EXPECT_EQ(-1, KVRL_CMP_CTX_get_status(ctx.get()));
    EXPECT_EQ(-1, KVRL_CMP_CTX_get_failInfoCode(ctx.get()));
    EXPECT_EQ(0, KOVREL_sk_count(KVRL_CMP_CTX_get0_untrusted(ctx.get())));
    // The list is there from the start but empty, so callers can go through it without asking for
    // null first.
    EXPECT_NE(nullptr, KVRL_CMP_CTX_get0_untrusted(ctx.get()));
    // One line for each option: its number, the value in a new context and the smallest and
    // largest value that can be set.
    struct Row {
        int opt;
        int def;
        int min;
        int max;  // INT_MAX: no upper bound
    };
    // A default may lie outside the range that can be set. Options 11 and 13 start at -1 but
    // accept nothing below 0, so the starting value cannot be set again by hand.
    const Row rows[] = {
        {0, 6, 0, 8},
        {10, 1, 0, INT_MAX},
        {11, -1, 0, INT_MAX},
        {12, 0, 0, INT_MAX},
        {13, -1, 0, INT_MAX},
        {20, 0, 0, INT_MAX},
        {21, 0, 0, INT_MAX},
        {22, 0, 0, INT_MAX},
        {23, 0, 0, INT_MAX},
        {24, 1, -1, 3},
        {25, 0, 0, INT_MAX},
        {26, 0, 0, INT_MAX},
        {27, -1, -1, 10},
        {30, 0, 0, INT_MAX},
        {31, 0, 0, INT_MAX},
        {32, NID_SHA256, 0, INT_MAX},
        {33, NID_HMAC_SHA1, 0, INT_MAX},
        {34, NID_SHA256, 0, INT_MAX},
        {35, 0, 0, INT_MAX},
        {36, 0, 0, INT_MAX},
        {37, 0, 0, INT_MAX},
        {38, 0, 0, INT_MAX},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.opt);
        // One context serves all the rows and is changed on the way, so a default is read before
        // its option is set and no option may appear twice.
        EXPECT_EQ(r.def, KVRL_CMP_CTX_get_option(ctx.get(), r.opt));
        // One below the minimum must be refused: -1 for most rows, but -2 for options 24 and 27,
        // which take -1 as a value.
        EXPECT_EQ(0, KVRL_CMP_CTX_set_option(ctx.get(), r.opt, r.min - 1));
        expect_error(ERR_LIB_CMP, CMP_R_VALUE_TOO_SMALL);
        // Without an upper bound there is nothing to test, and INT_MAX + 1 would overflow.
        if (r.max != INT_MAX) {
            EXPECT_EQ(0, KVRL_CMP_CTX_set_option(ctx.get(), r.opt, r.max + 1));
            expect_error(ERR_LIB_CMP, CMP_R_VALUE_TOO_LARGE);
            EXPECT_EQ(1, KVRL_CMP_CTX_set_option(ctx.get(), r.opt, r.max));
            EXPECT_EQ(r.max, KVRL_CMP_CTX_get_option(ctx.get(), r.opt));
        }
        // These two hold a digest by its NID, and setting one looks the digest up. 0 is within the
        // range but names no digest, so the minimum cannot be stored.
        if (r.opt != 32 && r.opt != 34) {
            EXPECT_EQ(1, KVRL_CMP_CTX_set_option(ctx.get(), r.opt, r.min));
            EXPECT_EQ(r.min, KVRL_CMP_CTX_get_option(ctx.get(), r.opt));
        }
    }
    // Unknown numbers: a negative value is "value too small" first.
    EXPECT_EQ(0, KVRL_CMP_CTX_set_option(ctx.get(), 5, 1));
    expect_error(ERR_LIB_CMP, CMP_R_INVALID_OPTION, "5");
    // The same unknown number as before, but now with a negative value: the lower bound is checked
    // before the option is looked up.
    EXPECT_EQ(0, KVRL_CMP_CTX_set_option(ctx.get(), 5, -1));
    expect_error(ERR_LIB_CMP, CMP_R_VALUE_TOO_SMALL);
    EXPECT_EQ(-1, KVRL_CMP_CTX_get_option(ctx.get(), 99));
    expect_error(ERR_LIB_CMP, CMP_R_INVALID_OPTION, "99");
    // The digests are set and read as NIDs; a failed fetch keeps the old one.
    ASSERT_EQ(1, KVRL_CMP_CTX_set_option(ctx.get(), KVRL_CMP_OPT_DIGEST_NID, NID_SHA384));
    EXPECT_EQ(NID_SHA384, KVRL_CMP_CTX_get_option(ctx.get(), KVRL_CMP_OPT_DIGEST_NID));
    // This NID is known but is no digest, so the fetch fails and the text gives its name and
    // number. 99999 below is no known NID at all, which has a reason of its own. After the failed
    // fetch the SHA-384 set before must still be in place.
    EXPECT_EQ(0, KVRL_CMP_CTX_set_option(ctx.get(), KVRL_CMP_OPT_DIGEST_NID, NID_rsaEncryption));
    expect_error(ERR_LIB_CMP, CMP_R_UNSUPPORTED_ALGORITHM, "name=rsaEncryption,nid=6");
    EXPECT_EQ(NID_SHA384, KVRL_CMP_CTX_get_option(ctx.get(), KVRL_CMP_OPT_DIGEST_NID));
    EXPECT_EQ(0, KVRL_CMP_CTX_set_option(ctx.get(), KVRL_CMP_OPT_MAC_OWF_NID, 99999));
    expect_error(ERR_LIB_CMP, CMP_R_UNKNOWN_ALGORITHM_ID, "nid=99999");
    // Null contexts.
    EXPECT_EQ(-1, KVRL_CMP_CTX_get_status(nullptr));
    expect_error(ERR_LIB_CMP, kNull);
    EXPECT_EQ(0, KVRL_CMP_CTX_set_option(nullptr, 0, 1));
    expect_error(ERR_LIB_CMP, kNull);
    EXPECT_EQ(-1, KVRL_CMP_CTX_get_option(nullptr, 0));
    expect_error(ERR_LIB_CMP, kNull);
    EXPECT_EQ(-1, KVRL_CMP_CTX_reqExtensions_have_SAN(nullptr));
    expect_error(ERR_LIB_CMP, kNull);
    EXPECT_EQ(nullptr, kvrl_cmp_ctx_get0_enroll_pubkey(nullptr));
    // Unlike the calls above, this getter answers a null context with a null key and raises
    // nothing.
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

TEST_F(Cmp, SubjectAltNamesComeFromOneSource) {
    GENERAL_NAME *dns = GENERAL_NAME_new();
    ASN1_IA5STRING *s = ASN1_IA5STRING_new();
    ASN1_STRING_set1_data(s, "a.example", 9);
    GENERAL_NAME_set0_value(dns, GEN_DNS, s);
    kvrl::Owned<GENERAL_NAME, GENERAL_NAME_free> name(dns);
    // Gives a new list with one subjectAltName extension on each call. The list goes to a context
    // when the setter succeeds and must be freed by the caller when it does not.
    auto san_exts = [] {
        KOVREL_SK *exts = KOVREL_sk_create();
        KOVREL_sk_append(exts, X509V3_EXT_conf_nid(nullptr, nullptr, NID_subjectAltName, "DNS:b.example"));
        return exts;
    };
    Ctx a(KVRL_CMP_CTX_new(nullptr, nullptr));
    // Adds a copy, so the same name can be offered to the second context as well.
    ASSERT_EQ(1, KVRL_CMP_CTX_push1_subjectAltName(a.get(), name.get()));
    KOVREL_SK *exts = san_exts();
    EXPECT_EQ(0, KVRL_CMP_CTX_set0_reqExtensions(a.get(), exts));
    expect_error(ERR_LIB_CMP, CMP_R_MULTIPLE_SAN_SOURCES);
    // The refused setter did not take the list, so the test still owns it and frees the list and
    // its extension.
    KOVREL_sk_release_all(exts, [](void *p) { X509_EXTENSION_free(static_cast<X509_EXTENSION *>(p)); });
    Ctx b(KVRL_CMP_CTX_new(nullptr, nullptr));
    // This time the setter succeeds and the list belongs to the context. The conflict is then
    // tried from the other side: extensions first, a single name afterwards.
    ASSERT_EQ(1, KVRL_CMP_CTX_set0_reqExtensions(b.get(), san_exts()));
    EXPECT_EQ(1, KVRL_CMP_CTX_reqExtensions_have_SAN(b.get()));
    EXPECT_EQ(0, KVRL_CMP_CTX_push1_subjectAltName(b.get(), name.get()));
    expect_error(ERR_LIB_CMP, CMP_R_MULTIPLE_SAN_SOURCES);
    EXPECT_EQ(0, KVRL_CMP_CTX_push1_subjectAltName(b.get(), nullptr));
    expect_error(ERR_LIB_CMP, kNull);
}

// Sets the possible sources one after another from the weakest to the strongest, so each step has
// to override the one before. The order is newPkey, then the CSR, the old certificate, the own
// certificate and last the client's own key.
TEST_F(Cmp, KeysToCertifyAndEnrolmentKeyOrder) {
    Ctx ctx(KVRL_CMP_CTX_new(nullptr, nullptr));
    Key rsa = load_key("rsa");
    EXPECT_EQ(nullptr, kvrl_cmp_ctx_get0_enroll_pubkey(ctx.get()));
    ASSERT_EQ(1, KVRL_CMP_CTX_set1_pkey(ctx.get(), key_.get()));
    EXPECT_EQ(key_.get(), kvrl_cmp_ctx_get0_enroll_pubkey(ctx.get()));
    // Without a new key the getter falls back to the client's own key, which can be used here
    // because it has its private half.
    EXPECT_EQ(key_.get(), KVRL_CMP_CTX_get0_newPkey(ctx.get(), 1));
    ASSERT_EQ(1, KVRL_CMP_CTX_set1_cert(ctx.get(), root_.get()));
    EXPECT_EQ(X509_get0_pkey(root_.get()), kvrl_cmp_ctx_get0_enroll_pubkey(ctx.get()));
    ASSERT_EQ(1, KVRL_CMP_CTX_set1_oldCert(ctx.get(), leaf_.get()));
    EXPECT_EQ(X509_get0_pkey(leaf_.get()), kvrl_cmp_ctx_get0_enroll_pubkey(ctx.get()));
    kvrl::Owned<X509_REQ, X509_REQ_free> csr(X509_REQ_new());
    X509_REQ_set_pubkey(csr.get(), rsa.get());
    ASSERT_GT(X509_REQ_sign(csr.get(), rsa.get(), EVP_sha256()), 0);
    ASSERT_EQ(1, KVRL_CMP_CTX_set1_p10CSR(ctx.get(), csr.get()));
    // The keys are compared by value because this one is taken from the context's own copy of the
    // request, so it need not be the same object as rsa.
    EXPECT_EQ(1, EVP_PKEY_compare_keys(rsa.get(), kvrl_cmp_ctx_get0_enroll_pubkey(ctx.get())));
    EXPECT_EQ(1, EVP_PKEY_compare_keys(rsa.get(), KVRL_CMP_CTX_get0_newPkey(ctx.get(), 0)));
    // A CSR carries just a public key, so there is no private key to give. The getter does not
    // fall back to pkey, since that key does not belong to the request.
    EXPECT_EQ(nullptr, KVRL_CMP_CTX_get0_newPkey(ctx.get(), 1));
    // A public newPkey serves only priv 0.
    EVP_PKEY_add_ref(key_.get());
    // set0 takes over one reference. The one added just before is for the context, and the fixture
    // keeps its own. The 0 marks the key as public, whatever it really contains.
    ASSERT_EQ(1, KVRL_CMP_CTX_set0_newPkey(ctx.get(), 0, key_.get()));
    EXPECT_EQ(key_.get(), KVRL_CMP_CTX_get0_newPkey(ctx.get(), 0));
    EXPECT_EQ(nullptr, KVRL_CMP_CTX_get0_newPkey(ctx.get(), 1));
    EXPECT_EQ(key_.get(), kvrl_cmp_ctx_get0_enroll_pubkey(ctx.get()));
}

// Fills the context with settings and with the traces of a transaction, then reinitialises it. The
// server, the own key, the option and the secret must survive; the status, the IDs and nonces, the
// new certificate, the received CA certificates and the queued info values must go.
TEST_F(Cmp, ReinitKeepsConfigurationAndForgetsTheTransaction) {
    Ctx ctx(KVRL_CMP_CTX_new(nullptr, nullptr));
    ASSERT_EQ(1, KVRL_CMP_CTX_set1_server(ctx.get(), "ca.example"));
    ASSERT_EQ(1, KVRL_CMP_CTX_set1_pkey(ctx.get(), key_.get()));
    ASSERT_EQ(1, KVRL_CMP_CTX_set_option(ctx.get(), KVRL_CMP_OPT_POPO_KIND, 0));
    const unsigned char secret[] = "s3cret";
    ASSERT_EQ(1, KVRL_CMP_CTX_set1_secretValue(ctx.get(), secret, 6));
    // A second secret replaces the first. Five bytes in place of six let the length at the end
    // show which one is stored.
    ASSERT_EQ(1, KVRL_CMP_CTX_set1_secretValue(ctx.get(), secret, 5));
    kvrl::Owned<ASN1_OCTET_STRING, ASN1_STRING_free> id(octets("tid"));
    // The same string serves for the ID and both nonces: each setter stores a copy, and id is
    // still freed here.
    ASSERT_EQ(1, KVRL_CMP_CTX_set1_transactionID(ctx.get(), id.get()));
    ASSERT_EQ(1, KVRL_CMP_CTX_set1_senderNonce(ctx.get(), id.get()));
    ASSERT_EQ(1, kvrl_cmp_ctx_set1_recipNonce(ctx.get(), id.get()));
    ASSERT_EQ(1, kvrl_cmp_ctx_set_status(ctx.get(), 2));
    ASSERT_EQ(1, kvrl_cmp_ctx_set_failInfoCode(ctx.get(), 4));
    ASSERT_EQ(1, kvrl_cmp_ctx_set0_statusString(ctx.get(), texts({"x"})));
    ASSERT_EQ(1, kvrl_cmp_ctx_set0_newCert(ctx.get(), X509_dup(leaf_.get())));
    ASSERT_EQ(1, KVRL_CMP_CTX_push0_genm_ITAV(ctx.get(), KVRL_CMP_ITAV_new_caCerts(nullptr)));
    KOVREL_SK *certs = KOVREL_sk_create();
    KOVREL_sk_append(certs, root_.get());
    ASSERT_EQ(1, kvrl_cmp_ctx_set1_caPubs(ctx.get(), certs));
    // A get1 list is the caller's and is freed with its certificates, while the list made above
    // only borrows the root and is just released.
    KOVREL_SK *got = KVRL_CMP_CTX_get1_caPubs(ctx.get());
    EXPECT_EQ(1, KOVREL_sk_count(got));
    kvrl::cmp::free_certs(got);
    KOVREL_sk_release(certs);
    ASSERT_EQ(1, KVRL_CMP_CTX_reinit(ctx.get()));
    EXPECT_EQ(-1, KVRL_CMP_CTX_get_status(ctx.get()));
    EXPECT_EQ(-1, KVRL_CMP_CTX_get_failInfoCode(ctx.get()));
    // The fields are read directly because a getter could hide a value that is left over.
    EXPECT_EQ(nullptr, ctx->transactionID);
    EXPECT_EQ(nullptr, ctx->senderNonce);
    EXPECT_EQ(nullptr, ctx->recipNonce);
    EXPECT_EQ(nullptr, KVRL_CMP_CTX_get0_newCert(ctx.get()));
    EXPECT_EQ(nullptr, KVRL_CMP_CTX_get1_caPubs(ctx.get()));
    EXPECT_EQ(nullptr, ctx->genm_ITAVs);
    EXPECT_STREQ("ca.example", ctx->server);
    EXPECT_EQ(key_.get(), ctx->pkey);
    EXPECT_EQ(0, KVRL_CMP_CTX_get_option(ctx.get(), KVRL_CMP_OPT_POPO_KIND));
    EXPECT_EQ(5, ctx->secretValue->length);
}

TEST_F(Cmp, OwnChainIsBuiltFromTheCandidates) {
    Ctx ctx(KVRL_CMP_CTX_new(nullptr, nullptr));
    ASSERT_EQ(1, KVRL_CMP_CTX_set1_cert(ctx.get(), leaf_.get()));
    KOVREL_SK *cands = KOVREL_sk_create();
    KOVREL_sk_append(cands, root_.get());
    // The null store means that no trust anchor is given, so the chain is put together from the
    // candidates without being checked against one.
    ASSERT_EQ(1, KVRL_CMP_CTX_build_cert_chain(ctx.get(), nullptr, cands));
    EXPECT_GE(KOVREL_sk_count(ctx->chain), 1);
    EXPECT_EQ(1, KOVREL_sk_count(KVRL_CMP_CTX_get0_untrusted(ctx.get())));
    // The candidates are not added twice.
    ASSERT_EQ(1, KVRL_CMP_CTX_build_cert_chain(ctx.get(), nullptr, cands));
    EXPECT_EQ(1, KOVREL_sk_count(KVRL_CMP_CTX_get0_untrusted(ctx.get())));
    // Without an own certificate there is no chain to build; the candidates
    // are kept all the same.
    Ctx bare(KVRL_CMP_CTX_new(nullptr, nullptr));
    // The call fails, yet the candidates are stored: they are added to the untrusted certificates
    // before the missing certificate is noticed.
    EXPECT_EQ(0, KVRL_CMP_CTX_build_cert_chain(bare.get(), nullptr, cands));
    EXPECT_EQ(CMP_R_FAILED_BUILDING_OWN_CHAIN, first_error_of(ERR_LIB_CMP).reason);
    EXPECT_EQ(1, KOVREL_sk_count(KVRL_CMP_CTX_get0_untrusted(bare.get())));
    KOVREL_sk_release(cands);
}

// The plain setters and getters: each stores what it is given (a copy or a
// reference) and null clears.
TEST_F(Cmp, AccessorsStoreAndReturnTheirFields) {
    Ctx ctx(KVRL_CMP_CTX_new(nullptr, nullptr));
    ASSERT_TRUE(ctx);
    EXPECT_EQ(nullptr, KVRL_CMP_CTX_get0_libctx(ctx.get()));
    EXPECT_EQ(nullptr, KVRL_CMP_CTX_get0_propq(ctx.get()));
    X509_STORE *store = X509_STORE_new();
    // The context takes the store over, so the test does not free it.
    ASSERT_EQ(1, KVRL_CMP_CTX_set0_trustedStore(ctx.get(), store));
    EXPECT_EQ(store, KVRL_CMP_CTX_get0_trustedStore(ctx.get()));
    KOVREL_SK *certs = KOVREL_sk_create();
    KOVREL_sk_append(certs, root_.get());
    // The root is in the list twice on purpose. The untrusted list drops the repeat and ends with
    // one element, while the extra certificates keep both.
    KOVREL_sk_append(certs, root_.get());
    ASSERT_EQ(1, KVRL_CMP_CTX_set1_untrusted(ctx.get(), certs));
    EXPECT_EQ(1, KOVREL_sk_count(KVRL_CMP_CTX_get0_untrusted(ctx.get())));  // no duplicates
    ASSERT_EQ(1, KVRL_CMP_CTX_set1_extraCertsOut(ctx.get(), certs));
    EXPECT_EQ(2, KOVREL_sk_count(ctx->extraCertsOut));
    ASSERT_EQ(1, KVRL_CMP_CTX_set1_extraCertsOut(ctx.get(), nullptr));
    EXPECT_EQ(nullptr, ctx->extraCertsOut);
    ASSERT_EQ(1, kvrl_cmp_ctx_set1_newChain(ctx.get(), certs));
    ASSERT_EQ(1, kvrl_cmp_ctx_set1_extraCertsIn(ctx.get(), certs));
    // The getters with get1 return lists that the caller frees, certificates included. The context
    // keeps its own and is not affected.
    KOVREL_SK *chain = KVRL_CMP_CTX_get1_newChain(ctx.get());
    KOVREL_SK *in = KVRL_CMP_CTX_get1_extraCertsIn(ctx.get());
    EXPECT_EQ(2, KOVREL_sk_count(chain));
    EXPECT_EQ(2, KOVREL_sk_count(in));
    kvrl::cmp::free_certs(chain);
    kvrl::cmp::free_certs(in);
    KOVREL_sk_release(certs);
    ASSERT_EQ(1, KVRL_CMP_CTX_set1_srvCert(ctx.get(), root_.get()));
    // A certificate is stored by reference, so the pointer itself must come back. The names below
    // are compared by content instead.
    EXPECT_EQ(root_.get(), ctx->srvCert);
    ASSERT_EQ(1, KVRL_CMP_CTX_set1_srvCert(ctx.get(), nullptr));
    EXPECT_EQ(nullptr, ctx->srvCert);
    ASSERT_EQ(1, kvrl_cmp_ctx_set1_validatedSrvCert(ctx.get(), leaf_.get()));
    EXPECT_EQ(leaf_.get(), KVRL_CMP_CTX_get0_validatedSrvCert(ctx.get()));
    Name n = name_of("someone");
    // The four setters have the same signature and can be run in one loop. The fields are then
    // checked one by one, so a setter that writes to the wrong field leaves its own unset.
    for (auto set : {KVRL_CMP_CTX_set1_recipient, KVRL_CMP_CTX_set1_expected_sender, KVRL_CMP_CTX_set1_issuer,
                     KVRL_CMP_CTX_set1_subjectName}) {
        EXPECT_EQ(1, set(ctx.get(), n.get()));
    }
    EXPECT_EQ(0, X509_NAME_compare(ctx->recipient, n.get()));
    EXPECT_EQ(0, X509_NAME_compare(ctx->expected_sender, n.get()));
    EXPECT_EQ(0, X509_NAME_compare(ctx->issuer, n.get()));
    EXPECT_EQ(0, X509_NAME_compare(ctx->subjectName, n.get()));
    EXPECT_EQ(1, KVRL_CMP_CTX_set1_issuer(ctx.get(), nullptr));
    EXPECT_EQ(nullptr, ctx->issuer);
    EXPECT_EQ(1, KVRL_CMP_CTX_set1_serialNumber(ctx.get(), X509_get0_serialNumber(leaf_.get())));
    EXPECT_EQ(0, ASN1_INTEGER_cmp(ctx->serialNumber, X509_get0_serialNumber(leaf_.get())));
    const unsigned char ref[] = "ref";
    ASSERT_EQ(1, KVRL_CMP_CTX_set1_referenceValue(ctx.get(), ref, 3));
    EXPECT_EQ(3, ctx->referenceValue->length);
    for (auto set : {KVRL_CMP_CTX_set1_server, KVRL_CMP_CTX_set1_serverPath, KVRL_CMP_CTX_set1_proxy,
                     KVRL_CMP_CTX_set1_no_proxy}) {
        EXPECT_EQ(1, set(ctx.get(), "text"));
    }
    EXPECT_STREQ("text", ctx->serverPath);
    EXPECT_STREQ("text", ctx->no_proxy);
    // Null clears a text that was set, and does not store an empty one.
    EXPECT_EQ(1, KVRL_CMP_CTX_set1_proxy(ctx.get(), nullptr));
    EXPECT_EQ(nullptr, ctx->proxy);
    EXPECT_EQ(1, KVRL_CMP_CTX_set_serverPort(ctx.get(), 8080));
    EXPECT_EQ(8080, ctx->serverPort);
    int arg = 0;
    EXPECT_EQ(1, KVRL_CMP_CTX_set_transfer_cb(ctx.get(), nullptr));
    // The argument is passed through untouched. Nothing calls back in this test, so the address of
    // a local variable will do.
    EXPECT_EQ(1, KVRL_CMP_CTX_set_transfer_cb_arg(ctx.get(), &arg));
    EXPECT_EQ(&arg, KVRL_CMP_CTX_get_transfer_cb_arg(ctx.get()));
    EXPECT_EQ(1, KVRL_CMP_CTX_set_http_cb(ctx.get(), nullptr));
    EXPECT_EQ(1, KVRL_CMP_CTX_set_http_cb_arg(ctx.get(), &arg));
    EXPECT_EQ(&arg, KVRL_CMP_CTX_get_http_cb_arg(ctx.get()));
    EXPECT_EQ(1, KVRL_CMP_CTX_set_certConf_cb(ctx.get(), nullptr));
    EXPECT_EQ(1, KVRL_CMP_CTX_set_certConf_cb_arg(ctx.get(), &arg));
    EXPECT_EQ(&arg, KVRL_CMP_CTX_get_certConf_cb_arg(ctx.get()));
    ASSERT_EQ(1, KVRL_CMP_CTX_push0_geninfo_ITAV(ctx.get(), KVRL_CMP_ITAV_new_caCerts(nullptr)));
    EXPECT_EQ(1, KOVREL_sk_count(KVRL_CMP_CTX_get0_geninfo_ITAVs(ctx.get())));
    ASSERT_EQ(1, KVRL_CMP_CTX_reset_geninfo_ITAVs(ctx.get()));
    EXPECT_EQ(nullptr, KVRL_CMP_CTX_get0_geninfo_ITAVs(ctx.get()));
    POLICYINFO *pi = POLICYINFO_new();
    ASN1_OBJECT_free(pi->policyid);
    // The new structure comes with a policy ID of its own, which was freed before being replaced.
    pi->policyid = OBJ_nid2obj(NID_anyPolicy);
    // The context owns the policy after a successful push, so pi must not be freed here.
    ASSERT_EQ(1, KVRL_CMP_CTX_push0_policy(ctx.get(), pi));
    EXPECT_EQ(1, KOVREL_sk_count(ctx->policies));
    EXPECT_EQ(0, KVRL_CMP_CTX_push0_policy(ctx.get(), nullptr));
    expect_error(ERR_LIB_CMP, kNull);
    EXPECT_EQ(nullptr, KVRL_CMP_CTX_get0_statusString(ctx.get()));
    EXPECT_EQ(nullptr, KVRL_CMP_CTX_get1_extraCertsIn(nullptr));
    expect_error(ERR_LIB_CMP, kNull);
}

// A certificate-list setter handed the list it already holds keeps it.
TEST_F(Cmp, CertificateListSettersHandedTheirOwnList) {
    Ctx ctx(KVRL_CMP_CTX_new(nullptr, nullptr));
    ASSERT_TRUE(ctx);
    KOVREL_SK *certs = KOVREL_sk_create();
    KOVREL_sk_append(certs, root_.get());
    KOVREL_sk_append(certs, leaf_.get());
    // slot points to the member that the setter fills, which lets one loop check five setters
    // through the same steps.
    struct Row {
        const char *name;
        int (*set)(KVRL_CMP_CTX *, const KOVREL_SK *);
        KOVREL_SK *KVRL_CMP_CTX::*slot;
    };
    const Row rows[] = {
        {"extraCertsOut", KVRL_CMP_CTX_set1_extraCertsOut, &KVRL_CMP_CTX::extraCertsOut},
        {"caPubs", kvrl_cmp_ctx_set1_caPubs, &KVRL_CMP_CTX::caPubs},
        {"extraCertsIn", kvrl_cmp_ctx_set1_extraCertsIn, &KVRL_CMP_CTX::extraCertsIn},
        {"newChain", kvrl_cmp_ctx_set1_newChain, &KVRL_CMP_CTX::newChain},
        {"untrusted", KVRL_CMP_CTX_set1_untrusted, &KVRL_CMP_CTX::untrusted},
    };
    for (const Row &row : rows) {
        ASSERT_EQ(1, row.set(ctx.get(), certs)) << row.name;
        // Fetches the list held in the context itself and passes it back in. A setter that freed
        // the old list before copying the new one would then read freed memory.
        const KOVREL_SK *held = (*ctx).*row.slot;
        ASSERT_EQ(1, row.set(ctx.get(), held)) << row.name;
        // The setter may have replaced the list, so it is read from the context again; held must
        // not be used after the second call.
        const KOVREL_SK *now = (*ctx).*row.slot;
        // The root and the leaf differ, so both remain even in the untrusted list, which drops
        // duplicates.
        ASSERT_EQ(2, KOVREL_sk_count(now)) << row.name;
        EXPECT_EQ(root_.get(), KOVREL_sk_get(now, 0)) << row.name;
        EXPECT_EQ(leaf_.get(), KOVREL_sk_get(now, 1)) << row.name;
    }
    KOVREL_sk_release(certs);
}

// ---- Status texts ------------------------------------------------------------

TEST_F(Cmp, StatusLines) {
    // One case: what goes into the context, how large the buffer is, and the line expected from
    // it.
    struct Row {
        int status;
        int mask;
        std::vector<const char *> texts;
        size_t size;
        const char *want;  // null: no line
    };
    // A mask of -1 and one with only bit 27 set both end in "no failure info", but the second is
    // not negative and so gets the heading first. With a buffer of 10 there is no room for the 19
    // characters of "PKIStatus: accepted", and the result is null, not a shortened line. Status 7
    // is one past the last known, so it has no text.
    const Row rows[] = {
        {2,
         0x204,
         {"x", "y"},
         256,
         "PKIStatus: rejection; PKIFailureInfo: badRequest, badPOP; StatusStrings: \"x\", \"y\""},
        {0, 0, {}, 256, "PKIStatus: accepted"},
        {3, -1, {}, 256, "PKIStatus: waiting; <no failure info>"},
        {2, 0x8000000, {}, 256, "PKIStatus: rejection; PKIFailureInfo: ; <no failure info>"},
        {1, 0, {"only"}, 256, "PKIStatus: granted with modifications; StatusString: \"only\""},
        {6,
         1 << 26,
         {},
         256,
         "PKIStatus: key update warning - update already done for the cert; PKIFailureInfo: duplicateCertReq"},
        {0, 0, {}, 10, nullptr},
        {7, 0, {}, 256, nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.status);
        Ctx ctx(KVRL_CMP_CTX_new(nullptr, nullptr));
        KOVREL_SK *sk = KOVREL_sk_create();
        for (const char *t : r.texts) {
            kvrl_cmp_utf8_list_push_text(sk, t, static_cast<int>(std::strlen(t)));
        }
        kvrl_cmp_ctx_set_status(ctx.get(), r.status);
        kvrl_cmp_ctx_set_failInfoCode(ctx.get(), r.mask);
        // The context takes over the list, even an empty one. An empty list adds no text part to
        // the line, and a single text is headed StatusString, without the plural s.
        kvrl_cmp_ctx_set0_statusString(ctx.get(), sk);
        // The buffer is exactly as large as the row says, so a memory checker would notice a write
        // past its end.
        std::vector<char> buf(r.size);
        const char *line = KVRL_CMP_CTX_snprint_PKIStatus(ctx.get(), buf.data(), buf.size());
        if (r.want == nullptr) {
            EXPECT_EQ(nullptr, line);
        } else {
            ASSERT_NE(nullptr, line);
            EXPECT_STREQ(r.want, line);
        }
        // The rows without a line leave errors behind, which must not reach the next row or the
        // checks below.
        ERR_clear_all();
    }
    // Through a record: its failure bits 0 to 26 only.
    Pkisi si(kvrl_cmp_statusinfo_new(2, 0x204 | 0x8000000, "text"));
    ASSERT_TRUE(si);
    EXPECT_EQ(2, kvrl_cmp_pkisi_status_of(si.get()));
    // The record was made with bit 27 as well. It lies above the last valid bit, 26, and is
    // dropped, which leaves 0x204.
    EXPECT_EQ(0x204, kvrl_cmp_pkisi_failure_bits(si.get()));
    // Bit 9 is 0x200 and is set; bit 3 is 0x008 and is not. 27 is no valid bit number, so the
    // answer is -1 and an error rather than 0.
    EXPECT_EQ(1, kvrl_cmp_pkisi_check_pkifailureinfo(si.get(), 9));
    EXPECT_EQ(0, kvrl_cmp_pkisi_check_pkifailureinfo(si.get(), 3));
    EXPECT_EQ(-1, kvrl_cmp_pkisi_check_pkifailureinfo(si.get(), 27));
    expect_error(ERR_LIB_CMP, CMP_R_INVALID_ARGS);
    EXPECT_EQ(1, KOVREL_sk_count(kvrl_cmp_pkisi_texts_of(si.get())));
    char buf[200];
    EXPECT_STREQ("PKIStatus: rejection; PKIFailureInfo: badRequest, badPOP; StatusString: \"text\"",
                 KVRL_CMP_snprint_PKIStatusInfo(si.get(), buf, sizeof buf));
    Pkisi none(kvrl_cmp_statusinfo_new(0, 0x8000000, nullptr));
    // Bit 27 was the only one asked for, and once it is dropped nothing is left. The field is then
    // absent altogether, not an empty bit string.
    EXPECT_EQ(nullptr, none->failInfo);
    EXPECT_EQ(nullptr, none->statusString);
    // A record without failure info also answers -1, so a caller cannot take 0 and -1 as the same
    // thing.
    EXPECT_EQ(-1, kvrl_cmp_pkisi_check_pkifailureinfo(none.get(), 1));
    EXPECT_EQ(nullptr, kvrl_cmp_PKIStatus_to_string(9));
    expect_error(ERR_LIB_CMP, CMP_R_ERROR_PARSING_PKISTATUS, "PKIStatus: invalid=9");
    EXPECT_EQ(nullptr, KVRL_CMP_snprint_PKIStatusInfo(nullptr, buf, sizeof buf));
    expect_error(ERR_LIB_CMP, kNull);
}

// ---- Logging and utilities ---------------------------------------------------

void raise(int lib, int reason, const char *data = nullptr) {
    ERR_begin_record();
    ERR_record_location("x.c", 1, "raiser");
    if (data != nullptr) {
        // The text goes through "%s", so a percent sign in it is not read as a format.
        ERR_record_reason(lib, reason, "%s", data);
    } else {
        ERR_record_reason(lib, reason, nullptr);
    }
}

// One call of the log callback, kept as strings of its own because the pointers it was given need
// not last beyond the call.
struct Logged {
    int level;
    std::string func, msg;
};
// The callback has no argument for user data, so it records here. Tests share this list and the
// limit below, and must reset both before they rely on them.
std::vector<Logged> g_logged;
// -1 accepts every line. A number n of 0 or more accepts lines until the list holds n and refuses
// the later ones.
int g_refuse_after = -1;

// The line is recorded first and judged afterwards, so a refused line is in the list too. With a
// limit of 1 the first call gives size 1 and answers 1; the second gives size 2 and answers 0.
// func and msg become strings and must not be null.
int record(const char *func, const char *, int, int level, const char *msg) {
    g_logged.push_back({level, func, msg});
    return g_refuse_after < 0 || static_cast<int>(g_logged.size()) <= g_refuse_after ? 1 : 0;
}

TEST_F(Cmp, LogLinesAreFilteredByVerbosity) {
    g_logged.clear();
    g_refuse_after = -1;
    Ctx ctx(KVRL_CMP_CTX_new(nullptr, nullptr));
    ASSERT_EQ(1, KVRL_CMP_CTX_set_log_cb(ctx.get(), record));
    // DEBUG is level 7 and above the verbosity of a new context, so the callback is not reached. A
    // line that is filtered out still counts as success.
    EXPECT_EQ(1, kvrl_cmp_log_print(KVRL_CMP_LOG_DEBUG, ctx.get(), "f", "x.c", 1, "dropped"));
    KVRL_CMP_LOG(INFO, ctx.get(), "n=%d", 5);
    ASSERT_EQ(1u, g_logged.size());
    EXPECT_EQ(6, g_logged[0].level);
    EXPECT_EQ("n=5", g_logged[0].msg);
    // The log call answers what the callback answers; an empty line or a
    // missing format is a failure of its own.
    g_refuse_after = 1;
    // The list already holds one line, so this one is the second and the callback refuses it. It
    // is recorded all the same, which shows the text that stands in for a missing function name.
    EXPECT_EQ(0, kvrl_cmp_log_print(KVRL_CMP_LOG_INFO, ctx.get(), nullptr, nullptr, 2, "refused"));
    EXPECT_EQ("(unset function name)", g_logged.back().func);
    EXPECT_EQ(0, kvrl_cmp_log_print(KVRL_CMP_LOG_INFO, ctx.get(), "f", "x.c", 3, "%s", ""));
    // volatile keeps the compiler from seeing that the format is null and from drawing conclusions
    // from it; the check has to happen at run time.
    const char *volatile no_format = nullptr;
    EXPECT_EQ(0, kvrl_cmp_log_print(KVRL_CMP_LOG_INFO, ctx.get(), "f", "x.c", 4, no_format));
    // Still two: the empty line and the missing format failed before they reached the callback.
    EXPECT_EQ(2u, g_logged.size());
    g_refuse_after = -1;
    // Queued errors reach the callback only from verbosity 3.
    ASSERT_EQ(1, KVRL_CMP_CTX_set_option(ctx.get(), KVRL_CMP_OPT_VERBOSITY, 2));
    raise(ERR_LIB_CMP, CMP_R_INVALID_ARGS);
    KVRL_CMP_CTX_log_errors(ctx.get());
    // At verbosity 2 the error is neither reported nor lost. It stays in the queue and becomes the
    // first of the three that are logged next.
    EXPECT_NE(0u, ERR_peek_oldest_code());
    ASSERT_EQ(1, KVRL_CMP_CTX_set_option(ctx.get(), KVRL_CMP_OPT_VERBOSITY, 3));
    raise(ERR_LIB_CRMF, CRMF_R_MALFORMED_IV, "len=15");
    raise(ERR_LIB_CMP, CMP_R_INVALID_OPTION);
    // Starts the count again. Otherwise the lines from before would count towards the limit, and
    // the first error would already be refused.
    g_logged.clear();
    g_refuse_after = 1;  // the second call refuses
    KVRL_CMP_CTX_log_errors(ctx.get());
    // The first call is accepted and the second refused, and then no more are made. The refused
    // error has left the queue all the same, so the third one is now the oldest.
    ASSERT_EQ(2u, g_logged.size());
    EXPECT_EQ(3, g_logged[0].level);
    EXPECT_EQ("invalid args", g_logged[0].msg);
    // Extra text follows the reason after a colon; an error without any gives the reason alone, as
    // in the first line.
    EXPECT_EQ("malformed iv:len=15", g_logged[1].msg);
    // The refusal leaves the rest queued.
    EXPECT_EQ(static_cast<uint32_t>(ERR_PACK(ERR_LIB_CMP, CMP_R_INVALID_OPTION)), ERR_peek_oldest_code());
    // With no context there is no callback to refuse anything, and the error that was left is
    // taken out of the queue.
    KVRL_CMP_log_errors(nullptr);
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

TEST_F(Cmp, LogLineSplitting) {
    int level = 0, line = 0;
    char *func = nullptr, *file = nullptr;
    // The parts are function, file, line number and level, each ended by a colon. The returned
    // message points past them and the space, and INFO comes back as 6.
    const char *msg = kvrl_cmp_log_split_line("f:x.c:12:INFO: hello", &level, &func, &file, &line);
    EXPECT_EQ(6, level);
    EXPECT_STREQ("f", func);
    EXPECT_STREQ("x.c", file);
    EXPECT_EQ(12, line);
    EXPECT_STREQ("hello", msg);
    // The two names are allocated for the caller, unlike the message, which is a place inside the
    // line.
    KOVREL_free(func);
    KOVREL_free(file);
    // A line that starts with its level gives that level and no location.
    const char *whole = "CMP WARN: something";
    // This compares pointers: a line without a location is returned from its very start. The
    // outputs must be cleared as well, since func and file still held pointers to freed memory.
    EXPECT_EQ(whole, kvrl_cmp_log_split_line(whole, &level, &func, &file, &line));
    EXPECT_EQ(4, level);
    EXPECT_EQ(nullptr, func);
    EXPECT_EQ(nullptr, file);
    EXPECT_EQ(0, line);
    // Each line breaks one rule: no separators at all, a line number with a letter in it, an
    // unknown level word, and too few parts. In each case the whole line comes back as the message
    // and the level is -1.
    for (const char *text : {"no colon", "f:x.c:12x:INFO: m", "f:x.c:12:LOUD: m", "f:x.c"}) {
        EXPECT_EQ(text, kvrl_cmp_log_split_line(text, &level, &func, &file, &line));
        EXPECT_EQ(-1, level);
    }
    // A level word ends at a colon.
    const char *bare = "f:x.c:1:DEBUG";
    // DEBUG is a known level, but no colon follows it, so the line is treated as plain text.
    EXPECT_EQ(bare, kvrl_cmp_log_split_line(bare, &level, &func, &file, &line));
    EXPECT_EQ(-1, level);
}

TEST_F(Cmp, LogToBio) {
    // Pairs a level with the word the line must show, in exactly this mix of capitals and small
    // letters. 9 is outside the known levels and still gets a line.
    for (const auto &[level, name] : std::vector<std::pair<int, std::string>>{
             {0, "EMERG"}, {3, "error"}, {4, "warning"}, {6, "info"}, {7, "DEBUG"}, {9, "(unknown level)"}}) {
        BIO *b = BIO_new(BIO_s_mem());
        EXPECT_EQ(1, KVRL_CMP_log_to_bio(b, "comp", "f.c", 1, level, "msg"));
        char data[64] = {};
        const int n = BIO_read(b, data, sizeof data);
        // A read that fails gives zero or less. As a size, -1 would be huge, so such a result is
        // turned into an empty string, and the comparison then fails in the ordinary way.
        EXPECT_EQ("CMP " + name + ": msg\n", std::string(data, n > 0 ? static_cast<size_t>(n) : 0));
        BIO_free(b);
    }
    // Nothing written is no success.
    EXPECT_EQ(0, KVRL_CMP_log_to_bio(nullptr, "comp", "f.c", 1, 3, "msg"));
    EXPECT_EQ(1, KVRL_CMP_log_open());
}

TEST_F(Cmp, LogEndIsAStepOfTheLibraryCleanUp) {
    const auto steps = kvrl_cleanup_steps_after_registry();
    // The clean-up steps are compared by address, so the test finds this very function in the list
    // and needs no clean-up to run.
    EXPECT_NE(steps.end(), std::find(steps.begin(), steps.end(), &KVRL_CMP_log_end));
    KVRL_CMP_log_end();
}

TEST_F(Cmp, OctetStringsTextListsAndStores) {
    ASN1_OCTET_STRING *slot = nullptr;
    EXPECT_EQ(0, kvrl_cmp_asn1_octet_string_set1(nullptr, nullptr));
    expect_error(ERR_LIB_CMP, kNull);
    kvrl::Owned<ASN1_OCTET_STRING, ASN1_STRING_free> v(octets("abc"));
    // The slot is null before this call, so the setter has to allocate the string.
    ASSERT_EQ(1, kvrl_cmp_asn1_octet_string_set1(&slot, v.get()));
    EXPECT_EQ(0, ASN1_STRING_cmp(slot, v.get()));
    // Source and target are the same object. A setter that freed the old value first would copy
    // from freed memory.
    EXPECT_EQ(1, kvrl_cmp_asn1_octet_string_set1(&slot, slot));
    ASSERT_EQ(1, kvrl_cmp_asn1_octet_string_set1_bytes(&slot, reinterpret_cast<const unsigned char *>("xy"), 2));
    EXPECT_EQ(2, slot->length);
    // Null bytes with length 0 empty the slot itself and do not store an empty string, so there is
    // nothing left to free at the end.
    ASSERT_EQ(1, kvrl_cmp_asn1_octet_string_set1_bytes(&slot, nullptr, 0));
    EXPECT_EQ(nullptr, slot);
    EXPECT_EQ(0, kvrl_cmp_asn1_octet_string_set1_bytes(nullptr, nullptr, 0));
    expect_error(ERR_LIB_CMP, kNull);
    KOVREL_SK *list = KOVREL_sk_create();
    // A null text is accepted if its length is 0, and refused with any other length because there
    // is nothing to read. The count of 1 below shows that the accepted one was really appended.
    EXPECT_EQ(1, kvrl_cmp_utf8_list_push_text(list, nullptr, 0));
    EXPECT_EQ(0, kvrl_cmp_utf8_list_push_text(list, nullptr, 3));
    EXPECT_EQ(0, kvrl_cmp_utf8_list_push_text(nullptr, "a", 1));
    EXPECT_EQ(1, KOVREL_sk_count(list));
    kvrl::cmp::free_texts(list);
    kvrl::Owned<X509_STORE, X509_STORE_free> store(X509_STORE_new());
    KOVREL_SK *certs = KOVREL_sk_create();
    KOVREL_sk_append(certs, root_.get());
    KOVREL_sk_append(certs, leaf_.get());
    // Counts what is in the store. The list from get1 belongs to the caller, so it is released
    // together with its objects on each call.
    auto count = [&] {
        KOVREL_SK *objs = X509_STORE_get1_objects(store.get());
        const int n = KOVREL_sk_count(objs);
        KOVREL_sk_release_all(objs, [](void *o) { X509_OBJECT_free(static_cast<X509_OBJECT *>(o)); });
        return n;
    };
    // With the flag at 1 only self-signed certificates are added, which lets in the root and
    // leaves out the leaf.
    ASSERT_EQ(1, kvrl_cmp_X509_STORE_add1_certs(store.get(), certs, 1));
    EXPECT_EQ(1, count());
    // With the flag at 0 both are offered again. The root is already there and is not stored a
    // second time, so the count is 2 and not 3.
    ASSERT_EQ(1, kvrl_cmp_X509_STORE_add1_certs(store.get(), certs, 0));
    EXPECT_EQ(2, count());
    EXPECT_EQ(0, kvrl_cmp_X509_STORE_add1_certs(nullptr, certs, 0));
    expect_error(ERR_LIB_CMP, kNull);
    KOVREL_sk_release(certs);
}

}  // namespace
