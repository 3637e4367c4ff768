// The CMP protocol end to end: our client against our generic server with a
// mock CA written here (certtool keys and certificates made at run time by
// test/vectors/cmp/proto.sh), in process through KVRL_CMP_CTX_server_perform
// and over HTTP on loopback; the refusals of received messages by table; and
// the faults the protocol code guards against (trust anchors planted by
// caPubs, state carried from one server transaction to the next, a server
// that never answers).
#include "test/crypto/cmp/cmp_support.h"
#include "platform/host/exec.h"
#include "test/support/http_post_server.h"
#include "test/support/released_blocks.h"
#include "test/support/task.h"

#include <kovrel/cms.h>
#include <kovrel/vossik.h>
#include <kovrel/x509_vfy.h>

#include "internal/cmp.h"
#include "internal/x509.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace cmp_test;
using CmpMsg = kvrl::Owned<KVRL_CMP_MSG, KVRL_CMP_MSG_free>;
using SrvCtx = kvrl::Owned<KVRL_CMP_SRV_CTX, KVRL_CMP_SRV_CTX_free>;
using Crl = kvrl::Owned<X509_CRL, X509_CRL_free>;
using Store = kvrl::Owned<X509_STORE, X509_STORE_free>;

// ---- Fixtures ----------------------------------------------------------------

ProtoFixtures &fx() { return proto_fixtures(); }

// Reads a private key from the fixtures' directory; the name comes without its extension. A file
// that cannot be opened or parsed gives an empty Key and no test failure here, so a mistyped name
// shows up later, in the call that uses the key.
Key key_of(const std::string &name) {
    BIO *b = BIO_new_file(fx().path(name + ".key").c_str(), "r");
    EVP_PKEY *k = b == nullptr ? nullptr : PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free_all(b);
    return Key(k);
}

Cert cert_of(const std::string &name) {
    BIO *b = BIO_new_file(fx().path(name + ".pem").c_str(), "r");
    X509 *x = b == nullptr ? nullptr : PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free_all(b);
    return Cert(x);
}

// CRL fixtures share the .pem extension with the certificates, so both kinds draw on one set of
// names and cert_of cannot read what this reads.
Crl crl_of(const std::string &name) {
    BIO *b = BIO_new_file(fx().path(name + ".pem").c_str(), "r");
    X509_CRL *x = b == nullptr ? nullptr : PEM_read_bio_X509_CRL(b, nullptr, nullptr, nullptr);
    BIO_free_all(b);
    return Crl(x);
}

// Unlike the readers above, this takes the whole file name and returns a plain pointer that the
// caller must free.
X509_REQ *csr_of(const std::string &file) {
    BIO *b = BIO_new_file(fx().path(file).c_str(), "r");
    X509_REQ *x = b == nullptr ? nullptr : PEM_read_bio_X509_REQ(b, nullptr, nullptr, nullptr);
    BIO_free_all(b);
    return x;
}

// Returns a plain pointer because most callers hand the store straight to a set0 function, which
// takes it over; others wrap it in Store. The store holds its own reference to each certificate,
// so c may go at the end of each pass.
X509_STORE *store_with(std::initializer_list<const char *> names) {
    X509_STORE *s = X509_STORE_new();
    for (const char *n : names) {
        Cert c = cert_of(n);
        EXPECT_EQ(1, X509_STORE_add_cert(s, c.get())) << n;
    }
    return s;
}

// Counts the certificates in a store, which is how the caPubs test sees whether a message planted
// an anchor. The get1 call returns a list with references of its own, so the list and its
// references are given back here.
int store_count(X509_STORE *s) {
    KOVREL_SK *all = X509_STORE_get1_all_certs(s);
    const int n = KOVREL_sk_count(all);
    kvrl::cmp::free_certs(all);
    return n;
}

// ---- Log lines -----------------------------------------------------------------

std::vector<std::string> &log_lines() {
    // One list for the whole process: client and server contexts both log into it, so a match does
    // not tell which side wrote the line. SetUp empties it between tests, and a loop that needs a
    // fresh list must clear it itself.
    static std::vector<std::string> lines;
    return lines;
}

int capture_log(const char *, const char *, int, int level, const char *msg) {
    // The level goes in front of the text, so a test can pin it as well: a message logged at level
    // 6 is found as "6 matches msg sender    = ".
    log_lines().push_back(std::to_string(level) + " " + msg);
    return 1;
}

std::string logs() {
    std::string out;
    for (const std::string &l : log_lines()) {
        out += l + "\n";
    }
    return out;
}

// Matches a part of one line, not of the joined text, so a pattern cannot span two log calls.
bool logged(const std::string &part) {
    for (const std::string &l : log_lines()) {
        if (l.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// ---- The mock CA ---------------------------------------------------------------

struct MockCA {
    // Certificate, key and digest belong together: a test that swaps in another CA replaces ca and
    // ca_key, and md too when the new key signs without a digest.
    Cert ca = cert_of("ca");
    Key ca_key = key_of("ca");
    const EVP_MD *md = EVP_sha256();  // none for a key that signs without one
    // The number of the next certificate. issue() counts it up, so an unchanged value after a
    // refused request shows that nothing was issued.
    long serial = 1000;
    // Worked example with 2: the ir is put aside and polls_left becomes 2, the first two pollReqs
    // each get a pollRep (2 to 1, 1 to 0), and the third gets the stored request back for
    // processing.
    int polls_before_delivery = 0;  // > 0: the certificate request is delayed
    int polls_left = 0;
    int64_t check_after = 1;                          // of every pollRep
    bool answer_waiting = false;                      // the certificate request is answered with "waiting"
    int issued_status = KVRL_CMP_PKISTATUS_accepted;  // of a response that carries a certificate
    // The request put aside by on_delayed_delivery, owned here until on_pollReq hands it to the
    // server. The destructor frees it when a test ends before delivery.
    KVRL_CMP_MSG *delayed = nullptr;
    KOVREL_SK *caPubs = nullptr;  // sent with ip when set
    bool reject = false;
    int certconfs = 0;
    int errors = 0;
    // Starts at -1, which on_rr also stores for a request without a serial number.
    long revoked_serial = -1;
    // The start value differs from the -1 that a p10cr brings, so the p10cr test cannot pass
    // without the callback having run.
    int last_certReqId = -9;
    KOVREL_SK *genp_itavs = nullptr;  // the answer to a genm (copied per answer)
    ~MockCA() {
        KVRL_CMP_MSG_free(delayed);
        kvrl::cmp::free_certs(caPubs);
        kvrl::cmp::free_itavs(genp_itavs);
    }
    // Builds and signs a certificate that the caller owns. It takes a public key, an optional
    // subject and an optional extension list; with exts null the loop adds nothing. Results are
    // not checked, because here, unlike in the allocation tests, a failure shows in the exchange
    // that uses the certificate.
    X509 *issue(EVP_PKEY *pub, const X509_NAME *subject, const KOVREL_SK *exts) {
        X509 *x = X509_new();
        ASN1_INTEGER *sn = ASN1_INTEGER_new();
        ASN1_INTEGER_set(sn, serial++);
        X509_set_version(x, 2);
        X509_set_serialNumber(x, sn);
        ASN1_INTEGER_free(sn);
        X509_set_issuer_name(x, X509_get0_subject(ca.get()));
        // A template may come without a subject; the certificate then carries a fixed placeholder
        // name instead of a null one.
        Name unnamed = name_of("unnamed");
        X509_set_subject_name(x, subject != nullptr ? subject : unnamed.get());
        X509_time_adj_ex(X509_getm_notBefore(x), 0, -3600, nullptr);
        X509_time_adj_ex(X509_getm_notAfter(x), 365, 0, nullptr);
        X509_set_pubkey(x, pub);
        for (int i = 0; i < KOVREL_sk_count(exts); i++) {
            // X509_add_ext stores a copy, so the extensions remain the template's. Position -1
            // appends, which keeps the order of the request.
            X509_add_ext(x, static_cast<X509_EXTENSION *>(KOVREL_sk_get(exts, i)), -1);
        }
        // Signing is last because the signature covers the fields set above. md is null for
        // Ed25519, which takes no separate digest.
        X509_sign(x, ca_key.get(), md);
        return x;
    }
};

// The server hands its callbacks only the server context; the CA behind it is the pointer that
// Server's constructor registered.
MockCA *ca_of(KVRL_CMP_SRV_CTX *srv) { return static_cast<MockCA *>(KVRL_CMP_SRV_CTX_get0_custom_ctx(srv)); }

// Answers a certificate request according to the switches in MockCA. Rejection is tested first,
// then "waiting", and only then is a key looked for and a certificate issued. The request id is
// recorded before that, so it is known for refused requests too.
KVRL_CMP_PKISI *on_cert_request(KVRL_CMP_SRV_CTX *srv, const KVRL_CMP_MSG *, int certReqId, const KVRL_CRMF_MSG *crm,
                                const X509_REQ *p10cr, X509 **certOut, KOVREL_SK **chainOut, KOVREL_SK **caPubs) {
    MockCA *ca = ca_of(srv);
    ca->last_certReqId = certReqId;
    if (ca->reject) {
        // The failure info is a bit mask, so the named bit number has to be shifted into place.
        return kvrl_cmp_statusinfo_new(KVRL_CMP_PKISTATUS_rejection, 1 << KVRL_CMP_PKIFAILUREINFO_badCertTemplate,
                                       "not from us");
    }
    if (ca->answer_waiting) {
        return kvrl_cmp_statusinfo_new(KVRL_CMP_PKISTATUS_waiting, 0, nullptr);
    }
    // pub, subject and exts are borrowed from the request. Only central owns something, and it has
    // to live until the certificate is issued, because pub may point into it.
    EVP_PKEY *pub = nullptr;
    const X509_NAME *subject = nullptr;
    const KOVREL_SK *exts = nullptr;
    Key central;
    // A PKCS#10 request brings its own key and subject. Its extensions are not copied, so exts
    // stays null on this path.
    if (p10cr != nullptr) {
        pub = X509_REQ_get0_pkey(p10cr);
        subject = X509_REQ_get0_subject(p10cr);
    } else {
        const KVRL_CRMF_CERTTEMPLATE *tmpl = KVRL_CRMF_MSG_get0_tmpl(crm);
        subject = KVRL_CRMF_CERTTEMPLATE_get0_subject(tmpl);
        exts = KVRL_CRMF_CERTTEMPLATE_get0_extensions(tmpl);
        // With central key generation the template's key serves only to name an algorithm. The
        // mock CA makes an Ed25519 key whatever was named, so the client ends up with a key of
        // another type than the one it put in its request.
        if (KVRL_CRMF_MSG_centralkeygen_requested(crm, nullptr) == 1) {
            central = generate("ED25519");
            pub = central.get();
        } else {
            pub = X509_PUBKEY_get0(KVRL_CRMF_CERTTEMPLATE_get0_publicKey(tmpl));
        }
    }
    if (pub == nullptr) {
        return nullptr;
    }
    *certOut = ca->issue(pub, subject, exts);
    *chainOut = nullptr;
    // The answer gets a list of its own with additional references, so the CA's list can serve
    // several answers and is freed once, by the destructor.
    if (ca->caPubs != nullptr) {
        *caPubs = KOVREL_sk_create();
        X509_add_certs(*caPubs, ca->caPubs, X509_ADD_FLAG_UP_REF);
    }
    if (central != nullptr) {
        // The callback has no parameter for a private key, so the key travels through the server
        // context's newPkey. The release passes ownership on; the flag 1 marks it as a private
        // key.
        KVRL_CMP_CTX_set0_newPkey(KVRL_CMP_SRV_CTX_get0_cmp_ctx(srv), 1, central.release());
    }
    return kvrl_cmp_statusinfo_new(ca->issued_status, 0, nullptr);
}

// Accepts a revocation whatever serial number it names; the tests compare the recorded number with
// the certificate they meant.
KVRL_CMP_PKISI *on_rr(KVRL_CMP_SRV_CTX *srv, const KVRL_CMP_MSG *, const X509_NAME *, const ASN1_INTEGER *serial) {
    ca_of(srv)->revoked_serial = serial != nullptr ? ASN1_INTEGER_get(serial) : -1;
    return kvrl_cmp_statusinfo_new(KVRL_CMP_PKISTATUS_accepted, 0, nullptr);
}

// Ignores what was asked and answers with the list a test prepared, or with an empty list when
// there is none. The ITAVs are duplicated because the answer's list is given away while the CA
// keeps its own for the next genm.
int on_genm(KVRL_CMP_SRV_CTX *srv, const KVRL_CMP_MSG *, const KOVREL_SK *, KOVREL_SK **out) {
    MockCA *ca = ca_of(srv);
    *out = KOVREL_sk_create();
    for (int i = 0; i < KOVREL_sk_count(ca->genp_itavs); i++) {
        KOVREL_sk_append(*out, KVRL_CMP_ITAV_dup(static_cast<KVRL_CMP_ITAV *>(KOVREL_sk_get(ca->genp_itavs, i))));
    }
    return 1;
}

void on_error(KVRL_CMP_SRV_CTX *srv, const KVRL_CMP_MSG *, const KVRL_CMP_PKISI *, const ASN1_INTEGER *,
              const KOVREL_SK *) {
    ca_of(srv)->errors++;
}

// Accepts a certConf even when the client rejects the certificate in it, so a test about such a
// rejection must look at the recorded message and not at the server's reaction.
int on_certConf(KVRL_CMP_SRV_CTX *srv, const KVRL_CMP_MSG *, int, const ASN1_OCTET_STRING *, const KVRL_CMP_PKISI *) {
    ca_of(srv)->certconfs++;
    return 1;
}

// Has two outcomes. While polls are left it gives the waiting time and no request, which becomes a
// pollRep; afterwards it hands over the stored request, which the server then answers as the
// polled one.
int on_pollReq(KVRL_CMP_SRV_CTX *srv, const KVRL_CMP_MSG *, int, KVRL_CMP_MSG **certReq, int64_t *check_after) {
    MockCA *ca = ca_of(srv);
    if (ca->polls_left > 0) {
        ca->polls_left--;
        *check_after = ca->check_after;
        *certReq = nullptr;
        return 1;
    }
    *certReq = ca->delayed;
    // The request now belongs to the server. Without this line the destructor would free it a
    // second time.
    ca->delayed = nullptr;
    return 1;
}

// Decides whether a request is put aside: 1 means the client has to poll, 0 means it is answered
// at once.
int on_delayed_delivery(KVRL_CMP_SRV_CTX *srv, const KVRL_CMP_MSG *req) {
    MockCA *ca = ca_of(srv);
    const int t = KVRL_CMP_MSG_get_bodytype(req);
    // Only one request is held at a time. While one is waiting, another client's ir passes
    // straight through to on_cert_request, which the test of transactions during polling relies
    // on. Messages that do not ask for a certificate are not delayed.
    if (ca->polls_before_delivery == 0 || ca->delayed != nullptr ||
        (t != KVRL_CMP_PKIBODY_IR && t != KVRL_CMP_PKIBODY_CR && t != KVRL_CMP_PKIBODY_KUR &&
         t != KVRL_CMP_PKIBODY_P10CR)) {
        return 0;
    }
    // A copy is kept because the server's request is const here and goes away with the transfer
    // call.
    ca->delayed = KVRL_CMP_MSG_dup(req);
    ca->polls_left = ca->polls_before_delivery;
    return 1;
}

const unsigned char kSecret[] = "shared secret of the test";
const unsigned char kRef[] = "client-1";

// The server: MAC with the shared secret for MAC-protected requests, the srv
// signer for signed ones, the mock CA's certificate as trust anchor.
struct Server {
    // Declared before srv and so destroyed after it, since the server context keeps a plain
    // pointer to this member. For the same reason a Server must stay where it was built: a copied
    // or moved one would leave that pointer behind.
    MockCA ca;
    SrvCtx srv{KVRL_CMP_SRV_CTX_new(nullptr, nullptr)};
    KVRL_CMP_CTX *ctx() const { return KVRL_CMP_SRV_CTX_get0_cmp_ctx(srv.get()); }
    Server() {
        // Registers a full set of callbacks. Tests that want a server without certificate issuing
        // call the same init again with null in the first callback's place.
        KVRL_CMP_SRV_CTX_init(srv.get(), &ca, on_cert_request, on_rr, on_genm, on_error, on_certConf, on_pollReq);
        KVRL_CMP_SRV_CTX_init_trans(srv.get(), on_delayed_delivery, nullptr);
        Cert c = cert_of("srv");
        Key k = key_of("srv");
        // The set1 calls keep references of their own, so c and k may go at the end of the
        // constructor. The trust store goes in through set0, which takes it over.
        KVRL_CMP_CTX_set1_cert(ctx(), c.get());
        KVRL_CMP_CTX_set1_pkey(ctx(), k.get());
        KVRL_CMP_CTX_set1_secretValue(ctx(), kSecret, sizeof(kSecret) - 1);
        KVRL_CMP_CTX_set0_trustedStore(ctx(), store_with({"ca"}));
        KVRL_CMP_CTX_set_log_cb(ctx(), capture_log);
        KVRL_CMP_CTX_set_option(ctx(), KVRL_CMP_OPT_VERBOSITY, KVRL_CMP_LOG_DEBUG);
    }
};

// A client of the server in process.
Ctx mac_client(Server &s, const char *cn = "mac client") {
    // Makes a client that knows the shared secret and enrols the p256 key. It has no trust store,
    // so it cannot accept a signed answer unless a test adds one. It keeps a plain pointer to the
    // server, which therefore has to outlive it.
    Ctx c(KVRL_CMP_CTX_new(nullptr, nullptr));
    KVRL_CMP_CTX_set1_secretValue(c.get(), kSecret, sizeof(kSecret) - 1);
    KVRL_CMP_CTX_set1_referenceValue(c.get(), kRef, sizeof(kRef) - 1);
    Name n = name_of(cn);
    KVRL_CMP_CTX_set1_subjectName(c.get(), n.get());
    Key k = key_of("p256");
    // The flag 1 says that the key includes its private part, which the proof of possession by
    // signature needs. The release hands the reference over to the context.
    KVRL_CMP_CTX_set0_newPkey(c.get(), 1, k.release());
    KVRL_CMP_CTX_set_transfer_cb(c.get(), KVRL_CMP_CTX_server_perform);
    KVRL_CMP_CTX_set_transfer_cb_arg(c.get(), s.srv.get());
    KVRL_CMP_CTX_set_log_cb(c.get(), capture_log);
    KVRL_CMP_CTX_set_option(c.get(), KVRL_CMP_OPT_VERBOSITY, KVRL_CMP_LOG_DEBUG);
    return c;
}

// A client whose own certificate and key are the named fixture; what it enrols is the separate
// p256 key. It gets the CA as its anchor because the server's answers to it are signed, and it
// holds no shared secret, so a MAC-protected message cannot be checked with it.
Ctx signed_client(Server &s, const char *signer) {
    Ctx c(KVRL_CMP_CTX_new(nullptr, nullptr));
    Cert cert = cert_of(signer);
    Key key = key_of(signer);
    KVRL_CMP_CTX_set1_cert(c.get(), cert.get());
    KVRL_CMP_CTX_set1_pkey(c.get(), key.get());
    KVRL_CMP_CTX_set0_trustedStore(c.get(), store_with({"ca"}));
    Key k = key_of("p256");
    KVRL_CMP_CTX_set0_newPkey(c.get(), 1, k.release());
    KVRL_CMP_CTX_set_transfer_cb(c.get(), KVRL_CMP_CTX_server_perform);
    KVRL_CMP_CTX_set_transfer_cb_arg(c.get(), s.srv.get());
    KVRL_CMP_CTX_set_log_cb(c.get(), capture_log);
    KVRL_CMP_CTX_set_option(c.get(), KVRL_CMP_OPT_VERBOSITY, KVRL_CMP_LOG_DEBUG);
    return c;
}

// Every message of an exchange, as DER, recorded by a transfer callback that
// sits in front of the in-process server.
struct Recorder {
    KVRL_CMP_SRV_CTX *srv = nullptr;
    // Requests and responses with the same index belong together. When the server gives no answer,
    // the request is recorded and the response is not, so the lists may differ in length after a
    // failed exchange.
    std::vector<Bytes> requests;
    std::vector<Bytes> responses;
    // Changes a response before the client sees it (may re-protect it).
    void (*mutate)(Recorder *, KVRL_CMP_MSG *) = nullptr;
    int mutate_index = -1;           // which response (0-based) to change; -1 every one
    // The message stays with the test and is copied for each answer, so it must live as long as
    // the recorder is in use.
    KVRL_CMP_MSG *replay = nullptr;  // when set, answered instead of the server
};

Bytes der_msg(const KVRL_CMP_MSG *m) {
    unsigned char *out = nullptr;
    // With out null the encoder allocates the buffer, which has to be freed after copying. A
    // message that cannot be encoded gives empty bytes instead of a test failure.
    const int n = i2d_KVRL_CMP_MSG(m, &out);
    Bytes b;
    if (n > 0) {
        b.assign(out, out + n);
    }
    KOVREL_free(out);
    return b;
}

KVRL_CMP_MSG *msg_of(const Bytes &der) {
    // The decoder moves the pointer it is given, so it gets a copy and not the vector's own. Bytes
    // that are no CMP message give null; otherwise the caller owns the result.
    const unsigned char *p = der.data();
    return d2i_KVRL_CMP_MSG(nullptr, &p, static_cast<long>(der.size()));
}

// Protects a changed response again the way the server protected it.
void reprotect(Recorder *r, KVRL_CMP_MSG *m) {
    KVRL_CMP_CTX *c = KVRL_CMP_SRV_CTX_get0_cmp_ctx(r->srv);
    // The builder prefers the MAC whenever a secret is set, so for a signed response the secret
    // has to be out of the context while the signature is made.
    ASN1_OCTET_STRING *secret = c->secretValue;
    if (kvrl_cmp_hdr_protection_nid(m->header) != NID_id_PasswordBasedMAC) {
        c->secretValue = nullptr;
    }
    EXPECT_EQ(1, kvrl_cmp_msg_protect(c, m));
    // The secret was only set aside, not freed. It must go back, or the server context would lose
    // it and could no longer check or make MACs in later messages.
    c->secretValue = secret;
}

KVRL_CMP_MSG *recording_transfer(KVRL_CMP_CTX *ctx, const KVRL_CMP_MSG *req) {
    // Stands in for the network. The request is encoded, recorded and decoded again, the server or
    // the replayed message supplies the answer, the mutation is applied, and the client receives a
    // decoded copy of the recorded bytes. The two sides thus share no message object.
    auto *rec = static_cast<Recorder *>(ctx->transfer_cb_arg);
    rec->requests.push_back(der_msg(req));
    // The request travels as DER, as over a network.
    CmpMsg wire(msg_of(rec->requests.back()));
    KVRL_CMP_MSG *rsp =
        rec->replay != nullptr ? KVRL_CMP_MSG_dup(rec->replay) : KVRL_CMP_SRV_process_request(rec->srv, wire.get());
    // A server without an answer counts as a failed transfer. The request has been recorded by
    // then, so a test can still look at it.
    if (rsp == nullptr) {
        return nullptr;
    }
    // Taken before the response is stored, so it is the 0-based number of the one in hand: with
    // mutate_index 0 the ip is changed and the pkiconf after it is left alone.
    const int index = static_cast<int>(rec->responses.size());
    if (rec->mutate != nullptr && (rec->mutate_index < 0 || rec->mutate_index == index)) {
        // Mutation comes before recording, so responses holds what the client saw and not what the
        // server built. A mutation that does not call reprotect leaves the old protection over
        // changed content.
        rec->mutate(rec, rsp);
    }
    rec->responses.push_back(der_msg(rsp));
    KVRL_CMP_MSG_free(rsp);
    return msg_of(rec->responses.back());
}

// Call it after mac_client or signed_client, since it replaces the transfer callback they set. The
// context keeps the address of rec, so the recorder must not go away or move while the client
// still sends.
void record(KVRL_CMP_CTX *c, Recorder &rec, Server &s) {
    rec.srv = s.srv.get();
    KVRL_CMP_CTX_set_transfer_cb(c, recording_transfer);
    KVRL_CMP_CTX_set_transfer_cb_arg(c, &rec);
}

int body_of(const Bytes &der) {
    // Bytes that do not decode give a null message, for which the body type is
    // KVRL_CMP_BODYTYPE_NONE, so a comparison with a real type fails cleanly.
    CmpMsg m(msg_of(der));
    return KVRL_CMP_MSG_get_bodytype(m.get());
}

// The reason of the oldest CMP error on the queue; the queue is cleared.
int first_cmp_reason(std::string *data = nullptr) {
    // Errors of other libraries are passed over. The data text is copied out before the queue is
    // cleared, and later errors of the same failure are lost with it, so call this once per
    // failure.
    kvrl_test::Raised r = first_error_of(ERR_LIB_CMP);
    if (data != nullptr) {
        *data = r.data;
    }
    ERR_clear_all();
    return r.reason;
}

// The queued errors as text (for failure messages); the queue is cleared.
std::string errors() {
    std::string out;
    const char *func = nullptr;
    const char *data = nullptr;
    int flags = 0;
    while (const uint32_t code = ERR_take_oldest_full(nullptr, nullptr, &func, &data, &flags)) {
        // One line per error as function:library/reason:data. Tests search this text for pieces
        // such as ":58/113:expected certReqId = 0", so the format must stay as it is. Data is
        // printed only when it is flagged as text, since otherwise it need not be a string.
        out += std::string(func != nullptr ? func : "?") + ":" + std::to_string(ERR_CODE_LIB(code)) + "/" +
               std::to_string(ERR_CODE_REASON(code) & 0xFFF) + ":" +
               (data != nullptr && (flags & ERR_DATA_TEXT) ? data : "") + "\n";
    }
    return out;
}

// Whether any CMP error with the reason is queued; the queue is cleared.
::testing::AssertionResult queued_cmp_reason(int reason) {
    // The loop goes on after a match so that a failure can print the whole queue and no error is
    // left for the next check. Two reasons of one failure therefore cannot be tested by two calls
    // in a row: the second would find an empty queue.
    bool found = false;
    std::string seen;
    const char *func = nullptr;
    const char *data = nullptr;
    int flags = 0;
    while (const uint32_t code = ERR_take_oldest_full(nullptr, nullptr, &func, &data, &flags)) {
        seen += std::string(func != nullptr ? func : "?") + ":" + std::to_string(ERR_CODE_LIB(code)) + "/" +
                std::to_string(ERR_CODE_REASON(code) & 0xFFF) + ":" +
                (data != nullptr && (flags & ERR_DATA_TEXT) ? data : "") + "\n";
        // Library and reason are compared together, since reason numbers are assigned per library
        // and may coincide.
        if (ERR_CODE_LIB(code) == ERR_LIB_CMP && (ERR_CODE_REASON(code) & 0xFFF) == reason) {
            found = true;
        }
    }
    if (found) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "CMP reason " << reason << " not queued; queued:\n" << seen << logs();
}

// The fixture of the protocol tests. The base class supplies opener_, which the HTTP tests pass on
// when they set up sockets and servers.
class CmpProto : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        // Log lines and error queue are shared by the tests of a process. Clearing them keeps a
        // line or error left by one test from satisfying a check in the next.
        ASSERT_TRUE(fx().ready) << "certtool fixtures";
        log_lines().clear();
        ERR_clear_all();
    }
};

// ---- The loop in process ----------------------------------------------------------

TEST_F(CmpProto, MacProtectedIrCertConfPkiconf) {
    // Two MAC algorithms are tried, each against a fresh server, so the second round cannot profit
    // from state left by the first.
    for (const int mac_nid : {NID_HMAC_SHA1, NID_hmacWithSHA256}) {
        Server s;
        Ctx c = mac_client(s);
        ASSERT_EQ(1, KVRL_CMP_CTX_set_option(c.get(), KVRL_CMP_OPT_MAC_ALG_NID, mac_nid));
        Recorder rec;
        record(c.get(), rec, s);
        // The returned certificate belongs to the client context here and in the tests below, so
        // it is not freed and is valid as long as c is.
        X509 *cert = KVRL_CMP_exec_certreq(c.get(), KVRL_CMP_PKIBODY_IR, nullptr);
        ASSERT_NE(nullptr, cert) << first_cmp_reason();
        EXPECT_EQ(KVRL_CMP_PKISTATUS_accepted, KVRL_CMP_CTX_get_status(c.get()));
        Name want = name_of("mac client");
        EXPECT_EQ(0, X509_NAME_compare(want.get(), X509_get0_subject(cert)));
        // Without implicit confirmation an enrolment takes two round trips: ir answered by ip,
        // then certConf answered by pkiconf.
        ASSERT_EQ(2u, rec.requests.size());
        EXPECT_EQ(KVRL_CMP_PKIBODY_IR, body_of(rec.requests[0]));
        EXPECT_EQ(KVRL_CMP_PKIBODY_CERTCONF, body_of(rec.requests[1]));
        EXPECT_EQ(KVRL_CMP_PKIBODY_IP, body_of(rec.responses[0]));
        EXPECT_EQ(KVRL_CMP_PKIBODY_PKICONF, body_of(rec.responses[1]));
        EXPECT_EQ(1, s.ca.certconfs);
        // The responses are MAC-protected with the algorithm the client chose.
        CmpMsg ip(msg_of(rec.responses[0]));
        EXPECT_EQ(NID_id_PasswordBasedMAC, kvrl_cmp_hdr_protection_nid(ip->header));
    }
}

TEST_F(CmpProto, SignedRequestsGetSignedResponses) {
    // One signer per key type: the protection algorithm follows from the client's key, so each
    // type takes its own path through signing and verifying.
    for (const char *signer : {"rsa", "p256", "ed25519"}) {
        SCOPED_TRACE(signer);
        Server s;
        Ctx c = signed_client(s, signer);
        Recorder rec;
        record(c.get(), rec, s);
        X509 *cert = KVRL_CMP_exec_certreq(c.get(), KVRL_CMP_PKIBODY_CR, nullptr);
        ASSERT_NE(nullptr, cert) << first_cmp_reason();
        ASSERT_EQ(2u, rec.responses.size());
        CmpMsg cp(msg_of(rec.responses[0]));
        EXPECT_EQ(KVRL_CMP_PKIBODY_CP, KVRL_CMP_MSG_get_bodytype(cp.get()));
        // The server holds the shared secret as well, so this shows that it chose the signature
        // because of the request and not because it had nothing else.
        EXPECT_NE(NID_id_PasswordBasedMAC, kvrl_cmp_hdr_protection_nid(cp->header));
        // The signer is first in the request's extraCerts (RFC 9483 section 3.3).
        CmpMsg cr(msg_of(rec.requests[0]));
        ASSERT_GE(KOVREL_sk_count(cr->extraCerts), 1);
        Cert own = cert_of(signer);
        EXPECT_EQ(0, X509_compare(own.get(), static_cast<X509 *>(KOVREL_sk_get(cr->extraCerts, 0))));
        // The issued certificate is signed with ECDSA-SHA256 by the mock CA:
        // certConf stays at pvno 2 without hashAlg.
        CmpMsg conf(msg_of(rec.requests[1]));
        EXPECT_EQ(2, kvrl_cmp_hdr_read_pvno(conf->header));
        const auto *cs = static_cast<KVRL_CMP_CERTSTATUS *>(KOVREL_sk_get(conf->body->value.certConf, 0));
        EXPECT_EQ(nullptr, cs->hashAlg);
    }
}

TEST_F(CmpProto, CertConfOfAnEd25519SignedCertificateNamesSha512AtPvno3) {
    Server s;
    Ctx c = mac_client(s);
    // The new certificate in the context is one signed with Ed25519.
    Cert ed = cert_of("ed25519");
    Key edkey = key_of("ed25519");
    // The fixture is copied and signed again with its own key, so that the signature algorithm,
    // which decides the confirmation's hash, is Ed25519. The copy is needed because set0_newCert
    // takes over what it gets.
    X509 *x = X509_dup(ed.get());
    ASSERT_GT(X509_sign(x, edkey.get(), nullptr), 0);
    ASSERT_EQ(1, kvrl_cmp_ctx_set0_newCert(c.get(), x));
    // The message is built directly, with no server taking part: certReqId 0, no failure bits and
    // no text.
    CmpMsg conf(kvrl_cmp_certConf_new(c.get(), 0, 0, nullptr));
    ASSERT_NE(nullptr, conf);
    EXPECT_EQ(3, kvrl_cmp_hdr_read_pvno(conf->header));
    const auto *cs = static_cast<KVRL_CMP_CERTSTATUS *>(KOVREL_sk_get(conf->body->value.certConf, 0));
    ASSERT_NE(nullptr, cs->hashAlg);
    const ASN1_OBJECT *obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, cs->hashAlg);
    EXPECT_EQ(NID_SHA512, OBJ_obj2nid(obj));
    // 64 bytes is the length of a SHA-512 digest, so the hash was made with the algorithm that
    // hashAlg names.
    EXPECT_EQ(64, ASN1_STRING_length(cs->certHash));
}

// In the loop: a certificate the CA signs with Ed25519 is confirmed at pvno
// 3 with hashAlg SHA512 (RFC 9480 section 2.10), the signer also Ed25519.
TEST_F(CmpProto, Ed25519IssuedCertificateConfirmedWithHashAlg) {
    Server s;
    // Only the issuing side changes here. The server's trust store was filled with the CA in the
    // constructor, so the client's own certificate still validates against it.
    s.ca.ca = cert_of("ed25519");
    s.ca.ca_key = key_of("ed25519");
    // Ed25519 takes no separate digest; signing with the default SHA-256 left in place would fail.
    s.ca.md = nullptr;
    Ctx c = signed_client(s, "ed25519");
    Recorder rec;
    record(c.get(), rec, s);
    ASSERT_NE(nullptr, KVRL_CMP_exec_certreq(c.get(), KVRL_CMP_PKIBODY_IR, nullptr)) << errors() << logs();
    ASSERT_EQ(2u, rec.requests.size());
    CmpMsg conf(msg_of(rec.requests[1]));
    EXPECT_EQ(3, kvrl_cmp_hdr_read_pvno(conf->header));
    const auto *cs = static_cast<KVRL_CMP_CERTSTATUS *>(KOVREL_sk_get(conf->body->value.certConf, 0));
    ASSERT_NE(nullptr, cs->hashAlg);
    const ASN1_OBJECT *obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, cs->hashAlg);
    EXPECT_EQ(NID_SHA512, OBJ_obj2nid(obj));
    EXPECT_TRUE(botan_reads(rec.requests[1]));
    EXPECT_EQ(1, s.ca.certconfs);
}

// Implicit confirmation needs both sides: the client asks in both rounds, and the server's setting
// decides whether the ip grants it and the certConf falls away.
TEST_F(CmpProto, ImplicitConfirmGrantedAndNot) {
    for (const bool grant : {true, false}) {
        Server s;
        KVRL_CMP_SRV_CTX_set_grant_implicit_confirm(s.srv.get(), grant ? 1 : 0);
        Ctx c = mac_client(s);
        KVRL_CMP_CTX_set_option(c.get(), KVRL_CMP_OPT_ASK_IMPLICIT_CONFIRM, 1);
        Recorder rec;
        record(c.get(), rec, s);
        ASSERT_NE(nullptr, KVRL_CMP_exec_certreq(c.get(), KVRL_CMP_PKIBODY_IR, nullptr)) << first_cmp_reason();
        EXPECT_EQ(grant ? 1u : 2u, rec.requests.size());
        CmpMsg ip(msg_of(rec.responses[0]));
        EXPECT_EQ(grant ? 1 : 0, kvrl_cmp_hdr_grants_implicitConfirm(ip->header));
        if (grant) {
            // The transaction ended with the ip: a late certConf is refused.
            CmpMsg late(kvrl_cmp_certConf_new(c.get(), 0, 0, nullptr));
            ASSERT_NE(nullptr, late);
            // The late message goes to the server directly, past the recorder, so rec still holds
            // only the exchange itself.
            CmpMsg rsp(KVRL_CMP_SRV_process_request(s.srv.get(), late.get()));
            ASSERT_NE(nullptr, rsp) << errors() << logs();
            EXPECT_EQ(KVRL_CMP_PKIBODY_ERROR, KVRL_CMP_MSG_get_bodytype(rsp.get()));
        }
    }
}

TEST_F(CmpProto, KeyUpdateCarriesOldCertIdAndSubjectAltName) {
    Server s;
    Ctx c = signed_client(s, "rsa");
    // The old certificate gets a subjectAltName the kur must repeat.
    Cert old = cert_of("rsa");
    // The extension goes into a copy with the same serial number, so the oldCertID in the kur can
    // be compared with the untouched original further down.
    X509 *with_san = X509_dup(old.get());
    GENERAL_NAMES *gens = GENERAL_NAMES_new();
    GENERAL_NAME *gn = GENERAL_NAME_new();
    ASN1_IA5STRING *dns = ASN1_IA5STRING_new();
    // The length is given without the terminating zero: "old.example" has 11 characters.
    ASN1_STRING_set1_data(dns, reinterpret_cast<const unsigned char *>("old.example"), 11);
    // Ownership passes upwards step by step: dns to gn, then gn to gens. One GENERAL_NAMES_free
    // releases the three of them, after add1_ext_i2d has put an encoded form into the certificate.
    GENERAL_NAME_set0_value(gn, GEN_DNS, dns);
    KOVREL_sk_append(gens, gn);
    X509_add1_ext_i2d(with_san, NID_subjectAltName, gens, 0, 0);
    GENERAL_NAMES_free(gens);
    KVRL_CMP_CTX_set1_oldCert(c.get(), with_san);
    X509_free(with_san);
    Recorder rec;
    record(c.get(), rec, s);
    X509 *cert = KVRL_CMP_exec_certreq(c.get(), KVRL_CMP_PKIBODY_KUR, nullptr);
    ASSERT_NE(nullptr, cert) << first_cmp_reason();
    CmpMsg kur(msg_of(rec.requests[0]));
    const auto *crm = static_cast<KVRL_CRMF_MSG *>(KOVREL_sk_get(kur->body->value.kur, 0));
    const KVRL_CRMF_CERTID *cid = KVRL_CRMF_MSG_get0_regCtrl_oldCertID(crm);
    ASSERT_NE(nullptr, cid);
    // The kur names the old certificate through the oldCertID control; comparing the serial number
    // shows that it came from the certificate set in the context.
    EXPECT_EQ(0, ASN1_INTEGER_cmp(X509_get0_serialNumber(old.get()), KVRL_CRMF_CERTID_get0_serialNumber(cid)));
    // The mock CA copies the template's extensions, so a name in the new certificate proves that
    // the kur carried it. The decoded list is ours to free.
    auto *san = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subjectAltName, nullptr, nullptr));
    ASSERT_NE(nullptr, san);
    GENERAL_NAMES_free(san);
    CmpMsg kup(msg_of(rec.responses[0]));
    EXPECT_EQ(KVRL_CMP_PKIBODY_KUP, KVRL_CMP_MSG_get_bodytype(kup.get()));
}

TEST_F(CmpProto, P10crWithACerttoolRequest) {
    Server s;
    Ctx c = mac_client(s);
    X509_REQ *csr = csr_of("p10.csr");
    ASSERT_NE(nullptr, csr);
    // The context keeps its own copy or reference, so the request read from the file can be freed
    // right away.
    KVRL_CMP_CTX_set1_p10CSR(c.get(), csr);
    X509_REQ_free(csr);
    KVRL_CMP_CTX_set0_newPkey(c.get(), 0, nullptr);  // the request's own key is enrolled
    X509 *cert = KVRL_CMP_exec_certreq(c.get(), KVRL_CMP_PKIBODY_P10CR, nullptr);
    ASSERT_NE(nullptr, cert) << first_cmp_reason();
    // A p10cr has no numbered request entries, so its certReqId is -1 where a CRMF request uses 0.
    EXPECT_EQ(-1, s.ca.last_certReqId);
    Name want = name_of("p10.example");
    // The subject is the one in the PKCS#10 request and not the "mac client" that the context was
    // given.
    EXPECT_EQ(0, X509_NAME_compare(want.get(), X509_get0_subject(cert)));
}

TEST_F(CmpProto, DelayedDeliveryPolledBlockingStepByStepAndAborted) {
    {
        Server s;
        // Two pollReps of one second each come before the certificate, so the blocking call has to
        // take about two seconds. The bound of 1.8 leaves room for coarse timers.
        s.ca.polls_before_delivery = 2;
        Ctx c = mac_client(s);
        const auto t0 = std::chrono::steady_clock::now();
        X509 *cert = KVRL_CMP_exec_certreq(c.get(), KVRL_CMP_PKIBODY_IR, nullptr);
        const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ASSERT_NE(nullptr, cert) << first_cmp_reason();
        EXPECT_GE(secs, 1.8);
        EXPECT_EQ(1, s.ca.certconfs);
    }
    {
        Server s;
        s.ca.polls_before_delivery = 2;
        Ctx c = mac_client(s);
        int64_t after = -1;
        // The first call sends the ir, is told to wait and polls once straight away. With two
        // polls to wait out, the second call uses up the last pollRep and the third obtains the
        // certificate.
        EXPECT_EQ(KVRL_CMP_TRY_CERTREQ_WAITING, KVRL_CMP_try_certreq(c.get(), KVRL_CMP_PKIBODY_IR, nullptr, &after));
        EXPECT_EQ(KVRL_CMP_PKISTATUS_waiting, KVRL_CMP_CTX_get_status(c.get()));
        EXPECT_EQ(KVRL_CMP_TRY_CERTREQ_WAITING, KVRL_CMP_try_certreq(c.get(), KVRL_CMP_PKIBODY_IR, nullptr, &after));
        // The waiting time comes from the pollRep, in seconds, and replaces the -1 set above. It
        // is the caller's job to wait that long.
        EXPECT_EQ(1, after);
        EXPECT_EQ(KVRL_CMP_TRY_CERTREQ_OBTAINED, KVRL_CMP_try_certreq(c.get(), KVRL_CMP_PKIBODY_IR, nullptr, &after))
            << first_cmp_reason();
        EXPECT_NE(nullptr, KVRL_CMP_CTX_get0_newCert(c.get()));
    }
    {
        Server s;
        s.ca.polls_before_delivery = 3;
        Ctx c = mac_client(s);
        int64_t after = -1;
        EXPECT_EQ(KVRL_CMP_TRY_CERTREQ_WAITING, KVRL_CMP_try_certreq(c.get(), KVRL_CMP_PKIBODY_IR, nullptr, &after));
        // Body type -1 asks for the running transaction to be given up. The client tells the
        // server with an error message, which the mock counts, and the call returns 1 because this
        // was done successfully.
        EXPECT_EQ(1, KVRL_CMP_try_certreq(c.get(), -1, nullptr, &after)) << first_cmp_reason();
        EXPECT_EQ(1, s.ca.errors);
        EXPECT_EQ(KVRL_CMP_STATUS_REJECTED_BY_CLIENT, KVRL_CMP_CTX_get_status(c.get()));
    }
}

TEST_F(CmpProto, PollingLimitsAndAnswers) {
    {
        // checkAfter beyond what can be slept is refused when sleeping and
        // handed back when not.
        Server s;
        s.ca.polls_before_delivery = 1;
        // Far above what the blocking call agrees to sleep, so the test ends at once with an error
        // instead of waiting.
        s.ca.check_after = 5000000;
        Ctx c = mac_client(s);
        EXPECT_EQ(nullptr, KVRL_CMP_exec_certreq(c.get(), KVRL_CMP_PKIBODY_IR, nullptr));
        std::string data;
        EXPECT_EQ(CMP_R_CHECKAFTER_OUT_OF_RANGE, first_cmp_reason(&data));
        EXPECT_EQ("value = 5000000", data);
    }
    {
        Server s;
        s.ca.polls_before_delivery = 1;
        s.ca.check_after = 5000000;
        Ctx c = mac_client(s);
        int64_t after = -1;
        EXPECT_EQ(KVRL_CMP_TRY_CERTREQ_WAITING, KVRL_CMP_try_certreq(c.get(), KVRL_CMP_PKIBODY_IR, nullptr, &after))
            << first_cmp_reason();
        // The non-blocking call does not sleep itself, so it has no reason to refuse the large
        // value and leaves the decision to its caller.
        EXPECT_EQ(5000000, after);
    }
    {
        // A second "waiting" for the polled request: the client tells the
        // server and gives up.
        Server s;
        s.ca.polls_before_delivery = 1;
        // Takes effect only after the polling: the ir is put aside first, and when the second
        // pollReq hands it back, on_cert_request answers "waiting" once more.
        s.ca.answer_waiting = true;
        Ctx c = mac_client(s);
        int64_t after = -1;
        EXPECT_EQ(KVRL_CMP_TRY_CERTREQ_WAITING, KVRL_CMP_try_certreq(c.get(), KVRL_CMP_PKIBODY_IR, nullptr, &after));
        EXPECT_EQ(KVRL_CMP_TRY_CERTREQ_FAILED, KVRL_CMP_try_certreq(c.get(), KVRL_CMP_PKIBODY_IR, nullptr, &after));
        EXPECT_TRUE(queued_cmp_reason(CMP_R_UNEXPECTED_PKISTATUS));
        EXPECT_EQ(1, s.ca.errors);
        EXPECT_EQ(KVRL_CMP_STATUS_REJECTED_BY_CLIENT, KVRL_CMP_CTX_get_status(c.get()));
    }
    {
        // A server that sends its rejections unprotected: the rejecting ip
        // that finally answers a pollReq is excused by option 31 like any
        // other rejecting ip.
        Server s;
        s.ca.polls_before_delivery = 1;
        s.ca.reject = true;
        KVRL_CMP_SRV_CTX_set_send_unprotected_errors(s.srv.get(), 1);
        Ctx c = mac_client(s);
        KVRL_CMP_CTX_set_option(c.get(), KVRL_CMP_OPT_ACCEPT_UNPROTECTED_ERRORS, 1);
        Recorder rec;
        record(c.get(), rec, s);
        int64_t after = -1;
        EXPECT_EQ(KVRL_CMP_TRY_CERTREQ_WAITING, KVRL_CMP_try_certreq(c.get(), KVRL_CMP_PKIBODY_IR, nullptr, &after))
            << first_cmp_reason();
        EXPECT_EQ(KVRL_CMP_TRY_CERTREQ_FAILED, KVRL_CMP_try_certreq(c.get(), KVRL_CMP_PKIBODY_IR, nullptr, &after));
        // Three answers: the one that tells the client to wait, the pollRep to the poll in the
        // same call, and the rejecting ip to the poll of the second call.
        ASSERT_EQ(3u, rec.responses.size());
        CmpMsg last(msg_of(rec.responses[2]));
        ASSERT_EQ(KVRL_CMP_PKIBODY_IP, KVRL_CMP_MSG_get_bodytype(last.get()));
        // Shows that the server really sent the ip without protection; otherwise the option would
        // not have been put to the test.
        EXPECT_EQ(nullptr, last->header->protectionAlg);
        EXPECT_TRUE(queued_cmp_reason(CMP_R_REQUEST_REJECTED_BY_SERVER));
        EXPECT_TRUE(logged("ignoring missing protection of CertRepMessage with rejection status"));
        EXPECT_EQ(KVRL_CMP_PKISTATUS_rejection, KVRL_CMP_CTX_get_status(c.get()));
    }
}

TEST_F(CmpProto, AStatusThatCannotBeReadIsRecordedAsNone) {
    Server s;
    Ctx c = mac_client(s);
    Recorder rec;
    record(c.get(), rec, s);
    rec.mutate = [](Recorder *r, KVRL_CMP_MSG *m) {
        auto *crep = static_cast<KVRL_CMP_CERTRESPONSE *>(KOVREL_sk_get(m->body->value.ip->response, 0));
        // Two to the power of 40 does not fit a 32-bit status. The response is protected again
        // afterwards, so the client gets past the MAC check and has to deal with the number
        // itself.
        ASN1_INTEGER_set_int64(crep->status->status, INT64_C(1) << 40);
        reprotect(r, m);
    };
    rec.mutate_index = 0;
    EXPECT_EQ(nullptr, KVRL_CMP_exec_certreq(c.get(), KVRL_CMP_PKIBODY_IR, nullptr));
    // -1 stands for no status; a truncated value would show here as some other number.
    EXPECT_EQ(-1, KVRL_CMP_CTX_get_status(c.get()));
    ERR_clear_all();
}

TEST_F(CmpProto, ReceivedMessageChecks) {
    {
        // Option 37: the response's extraCerts do not stay in untrusted.
        for (const bool skip : {false, true}) {
            Server s;
            Ctx c = signed_client(s, "p256");
            KVRL_CMP_CTX_set_option(c.get(), KVRL_CMP_OPT_SKIP_EXTRACERTS_CACHE, skip ? 1 : 0);
            const int before = KOVREL_sk_count(c->untrusted);
            ASSERT_NE(nullptr, KVRL_CMP_exec_certreq(c.get(), KVRL_CMP_PKIBODY_IR, nullptr)) << first_cmp_reason();
            if (skip) {
                EXPECT_EQ(before, KOVREL_sk_count(c->untrusted));
            } else {
                EXPECT_LT(before, KOVREL_sk_count(c->untrusted));
            }
        }
    }
    {
        // pvno 3 is accepted; more than ten extraCerts are accepted with a
        // warning.
        Server s;
        Ctx c = mac_client(s);
        Recorder rec;
        record(c.get(), rec, s);
        rec.mutate = [](Recorder *r, KVRL_CMP_MSG *m) {
            // The version lies in the header, which the protection covers, so reprotect at the end
            // of the change is required. It has to run last, after the other changes to the
            // message.
            kvrl_cmp_hdr_put_pvno(m->header, 3);
            // A MAC-protected response need not carry extraCerts, so the list may have to be made
            // first.
            if (m->extraCerts == nullptr) {
                m->extraCerts = KOVREL_sk_create();
            }
            for (int i = 0; i < 11; i++) {
                // Each certificate is read from the file again and released into the list, because
                // the message frees its certificates one by one and cannot hold one reference
                // eleven times.
                KOVREL_sk_append(m->extraCerts, cert_of("evil").release());
            }
            reprotect(r, m);
        };
        rec.mutate_index = 0;
        EXPECT_NE(nullptr, KVRL_CMP_exec_certreq(c.get(), KVRL_CMP_PKIBODY_IR, nullptr)) << first_cmp_reason();
        EXPECT_TRUE(logged("received CMP message contains 11 extraCerts"));
    }
    {
        // A wrong transactionID names both ids in hex.
        Server s;
        Ctx c = mac_client(s);
        Recorder rec;
        record(c.get(), rec, s);
        rec.mutate = [](Recorder *r, KVRL_CMP_MSG *m) {
            // The new id is the two bytes 0A and BC, which the error data shows as "0A:BC".
            // Protecting the message again makes the id the one thing wrong with it.
            ASN1_OCTET_STRING_set(m->header->transactionID, reinterpret_cast<const unsigned char *>("\x0a\xbc"), 2);
            reprotect(r, m);
        };
        rec.mutate_index = 0;
        EXPECT_EQ(nullptr, KVRL_CMP_exec_certreq(c.get(), KVRL_CMP_PKIBODY_IR, nullptr));
        std::string data;
        EXPECT_EQ(CMP_R_TRANSACTIONID_UNMATCHED, first_cmp_reason(&data));
        CmpMsg ir(msg_of(rec.requests[0]));
        // The hex text is a block that the caller owns, hence the OwnedBlock around it.
        kvrl::OwnedBlock<char> sent(kvrl_cmp_hex_of(ir->header->transactionID));
        EXPECT_EQ("expected = " + std::string(sent.get()) + ", actual = 0A:BC", data);
    }
}

TEST_F(CmpProto, ServerTransactionsWhilePolling) {
    for (const bool other_client : {false, true}) {
        SCOPED_TRACE(other_client ? "another client's ir" : "a pkiconf");
        Server s;
        // One poll is enough to leave the transaction open: after the first call the server holds
        // the request and waits for pollReq.
        s.ca.polls_before_delivery = 1;
        Ctx c = mac_client(s);
        int64_t after = -1;
        ASSERT_EQ(KVRL_CMP_TRY_CERTREQ_WAITING, KVRL_CMP_try_certreq(c.get(), KVRL_CMP_PKIBODY_IR, nullptr, &after))
            << first_cmp_reason();
        if (other_client) {
            // A request with another transactionID starts a new transaction
            // and says so.
            Ctx other = mac_client(s, "other client");
            // This client gets its certificate without polling, because the mock CA already holds
            // the first client's request and puts aside no second one.
            EXPECT_NE(nullptr, KVRL_CMP_exec_certreq(other.get(), KVRL_CMP_PKIBODY_IR, nullptr)) << first_cmp_reason();
            EXPECT_TRUE(logged("Assuming that last transaction with ID="));
            continue;
        }
        // While the request is polled only pollReq and error are taken.
        CmpMsg conf(kvrl_cmp_pkiconf_new(c.get()));
        ASSERT_NE(nullptr, conf);
        CmpMsg rsp(KVRL_CMP_SRV_process_request(s.srv.get(), conf.get()));
        ASSERT_NE(nullptr, rsp);
        ASSERT_EQ(KVRL_CMP_PKIBODY_ERROR, KVRL_CMP_MSG_get_bodytype(rsp.get()));
        const KVRL_CMP_PKISI *si = rsp->body->value.error->pKIStatusInfo;
        EXPECT_EQ(1, kvrl_cmp_pkisi_check_pkifailureinfo(si, KVRL_CMP_PKIFAILUREINFO_badRequest));
        const auto *text = static_cast<const ASN1_STRING *>(KOVREL_sk_get(kvrl_cmp_pkisi_texts_of(si), 0));
        ASSERT_NE(nullptr, text);
        // An ASN.1 string carries its length and need not end in a zero byte, so both pointer and
        // length go into the comparison.
        EXPECT_EQ("expected pollreq", std::string(reinterpret_cast<const char *>(text->data), text->length));
        ERR_clear_all();
    }
}

TEST_F(CmpProto, StatusOfACertificateResponse) {
    // Each row is one enrolment: the kind of request, the status the mock CA puts beside the
    // issued certificate, and what the client has to make of it.
    struct Row {
        int request;
        int status;
        int reason;       // 0: the certificate is obtained
        const char *log;  // a line the client logs, or null
    };
    // keyUpdateWarning appears twice on purpose: it is a normal answer to a kur, and the
    // certificate is taken, but for an ir it is an error. Status 7 lies one above the highest
    // known value, 6.
    const Row rows[] = {
        {KVRL_CMP_PKIBODY_IR, KVRL_CMP_PKISTATUS_grantedWithMods, 0, "received \"grantedWithMods\" for certificate"},
        {KVRL_CMP_PKIBODY_IR, KVRL_CMP_PKISTATUS_revocationWarning, 0,
         "received \"revocationWarning\" - a revocation of the cert is imminent"},
        {KVRL_CMP_PKIBODY_IR, KVRL_CMP_PKISTATUS_revocationNotification, 0,
         "received \"revocationNotification\" - a revocation of the cert has occurred"},
        {KVRL_CMP_PKIBODY_KUR, KVRL_CMP_PKISTATUS_keyUpdateWarning, 0, nullptr},
        {KVRL_CMP_PKIBODY_IR, KVRL_CMP_PKISTATUS_keyUpdateWarning, CMP_R_ENCOUNTERED_KEYUPDATEWARNING, nullptr},
        {KVRL_CMP_PKIBODY_IR, 7, CMP_R_UNKNOWN_PKISTATUS, "received unsupported PKIStatus 7 for certificate"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.status);
        // The rows share one log, so it is emptied here; a line from an earlier row could
        // otherwise satisfy this one.
        log_lines().clear();
        Server s;
        s.ca.issued_status = row.status;
        Ctx c = signed_client(s, "rsa");
        Cert old = cert_of("rsa");
        // The kur row needs a certificate to update. It is set for the ir rows as well, which
        // keeps the set-up the same for each row.
        KVRL_CMP_CTX_set1_oldCert(c.get(), old.get());
        X509 *cert = KVRL_CMP_exec_certreq(c.get(), row.request, nullptr);
        if (row.reason == 0) {
            EXPECT_NE(nullptr, cert) << first_cmp_reason();
        } else {
            EXPECT_EQ(nullptr, cert);
            std::string data;
            EXPECT_EQ(row.reason, first_cmp_reason(&data));
            // A status with a text names it (an unknown one has none to give).
            if (row.status <= KVRL_CMP_PKISTATUS_keyUpdateWarning) {
                // The text can be fixed because just one failing row has a known status. A new
                // failing row with another status up to keyUpdateWarning would need its own text.
                EXPECT_EQ(
                    "PKIStatus: key update warning - update already done for the cert; <no failure info>; "
                    "cannot extract certificate from response",
                    data);
            }
        }
        if (row.log != nullptr) {
            EXPECT_TRUE(logged(row.log)) << logs();
        }
        ERR_clear_all();
    }
}

TEST_F(CmpProto, CentralKeyGenerationEnvelopedToTheRequester) {
    Server s;
    // The client has to be a signed one: the new private key is enveloped to the certificate that
    // the request was signed with, and a MAC-protected client has none.
    Ctx c = signed_client(s, "rsa");
    // A client without the private key cannot prove possession, so asking for central generation
    // means sending no proof.
    KVRL_CMP_CTX_set_option(c.get(), KVRL_CMP_OPT_POPO_KIND, KVRL_CRMF_POPO_NONE);
    Key pub_only = key_of("p256");  // names the algorithm only
    KVRL_CMP_CTX_set0_newPkey(c.get(), 0, pub_only.release());
    X509 *cert = KVRL_CMP_exec_certreq(c.get(), KVRL_CMP_PKIBODY_IR, nullptr);
    ASSERT_NE(nullptr, cert) << first_cmp_reason();
    // Before the exchange the context held a public-only key. The private key found here is
    // therefore the one that came in the response, and it has to fit the certificate.
    EVP_PKEY *got = KVRL_CMP_CTX_get0_newPkey(c.get(), 1);
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(1, X509_check_private_key(cert, got));
}

TEST_F(CmpProto, RevocationWithReasonAndCertIdChecks) {
    Server s;
    Ctx c = signed_client(s, "rsa");
    Cert old = cert_of("p256");
    KVRL_CMP_CTX_set1_oldCert(c.get(), old.get());
    // Setting a reason makes the rr carry a CRL entry extension; the count of 1 in crlEntryDetails
    // below is that extension.
    KVRL_CMP_CTX_set_option(c.get(), KVRL_CMP_OPT_REVOKE_REASON, 1);
    Recorder rec;
    record(c.get(), rec, s);
    ASSERT_EQ(1, KVRL_CMP_exec_RR_ses(c.get())) << first_cmp_reason();
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(old.get())), s.ca.revoked_serial);
    CmpMsg rr(msg_of(rec.requests[0]));
    const auto *rd = static_cast<KVRL_CMP_REVDETAILS *>(KOVREL_sk_get(rr->body->value.rr, 0));
    EXPECT_EQ(1, KOVREL_sk_count(rd->crlEntryDetails));

    // An rp whose CertId names another serial number is refused.
    Ctx c2 = signed_client(s, "rsa");
    KVRL_CMP_CTX_set1_oldCert(c2.get(), old.get());
    Recorder rec2;
    record(c2.get(), rec2, s);
    // mutate_index stays at -1, so each response would be changed. The revocation has a single
    // one, the rp.
    rec2.mutate = [](Recorder *r, KVRL_CMP_MSG *rsp) {
        auto *cid = static_cast<KVRL_CRMF_CERTID *>(KOVREL_sk_get(rsp->body->value.rp->revCerts, 0));
        // The certificate named in the rp no longer is the one the client asked to revoke. The
        // message is protected again so that the comparison of serial numbers is what refuses it.
        ASN1_INTEGER_set(cid->serialNumber, 4242);
        reprotect(r, rsp);
    };
    EXPECT_EQ(0, KVRL_CMP_exec_RR_ses(c2.get()));
    EXPECT_TRUE(queued_cmp_reason(CMP_R_WRONG_SERIAL_IN_RP));
}

TEST_F(CmpProto, GeneralMessages) {
    // caCerts: CA certificates pass; an end-entity certificate is refused.
    {
        Server s;
        KOVREL_SK *cas = KOVREL_sk_create();
        KOVREL_sk_append(cas, cert_of("ca").release());
        s.ca.genp_itavs = KOVREL_sk_create();
        KOVREL_sk_append(s.ca.genp_itavs, KVRL_CMP_ITAV_new_caCerts(cas));
        // The ITAV has taken copies of its own, so the list and its certificate are freed here.
        // The ITAV belongs to s.ca.genp_itavs and goes with the mock CA.
        kvrl::cmp::free_certs(cas);
        Ctx c = mac_client(s);
        KOVREL_SK *out = nullptr;
        ASSERT_EQ(1, KVRL_CMP_get1_caCerts(c.get(), &out)) << first_cmp_reason();
        EXPECT_EQ(1, KOVREL_sk_count(out));
        kvrl::cmp::free_certs(out);
    }
    {
        // The answer is the first ITAV of the type asked for; one of another
        // type before it is named and dropped.
        Server s;
        KOVREL_SK *cas = KOVREL_sk_create();
        KOVREL_sk_append(cas, cert_of("ca").release());
        s.ca.genp_itavs = KOVREL_sk_create();
        // An empty template is enough here: only its infoType matters, since the client has to
        // pass over it on the way to the caCerts.
        KOVREL_sk_append(s.ca.genp_itavs, KVRL_CMP_ITAV_new0_certReqTemplate(nullptr, nullptr));
        KOVREL_sk_append(s.ca.genp_itavs, KVRL_CMP_ITAV_new_caCerts(cas));
        kvrl::cmp::free_certs(cas);
        Ctx c = mac_client(s);
        KOVREL_SK *out = nullptr;
        ASSERT_EQ(1, KVRL_CMP_get1_caCerts(c.get(), &out)) << first_cmp_reason();
        EXPECT_EQ(1, KOVREL_sk_count(out));
        kvrl::cmp::free_certs(out);
        EXPECT_TRUE(logged("response on genm contains 2 ITAVs; will use the first ITAV with infoType id-it-caCerts"));
        EXPECT_TRUE(logged("genp contains InfoType 'id-it-certReqTemplate' while expecting 'id-it-caCerts'"));
    }
    {
        Server s;
        KOVREL_SK *cas = KOVREL_sk_create();
        // An end-entity certificate among the caCerts makes the client refuse the whole answer, so
        // the output stays null.
        KOVREL_sk_append(cas, cert_of("rsa").release());
        s.ca.genp_itavs = KOVREL_sk_create();
        KOVREL_sk_append(s.ca.genp_itavs, KVRL_CMP_ITAV_new_caCerts(cas));
        kvrl::cmp::free_certs(cas);
        Ctx c = mac_client(s);
        KOVREL_SK *out = nullptr;
        EXPECT_EQ(0, KVRL_CMP_get1_caCerts(c.get(), &out));
        EXPECT_EQ(nullptr, out);
        EXPECT_TRUE(logged("is not a CA cert"));
        // The context has run a transaction: another request needs a reinit.
        EXPECT_EQ(0, KVRL_CMP_get1_caCerts(c.get(), &out));
        EXPECT_TRUE(queued_cmp_reason(CMP_R_UNCLEAN_CTX));
    }
    // rootCaKeyUpdate with the certtool-made link certificates; a newWithOld
    // that the old key did not sign, or a newWithNew the new key did not sign,
    // is refused although the chain builds by names.
    for (const int variant : {0, 1, 2}) {
        // Variant 0 is the proper set. Variant 1 puts the new root itself where newWithOld
        // belongs, so the old key did not sign it. Variant 2 uses a newWithNew whose signature the
        // new key did not make.
        const bool good = variant == 0;
        Server s;
        Cert nwn = cert_of(variant == 2 ? "badnew" : "new");
        Cert nwo = cert_of(variant == 1 ? "new" : "nwo");
        Cert own = cert_of("own");
        s.ca.genp_itavs = KOVREL_sk_create();
        // The ITAV does not take over the three certificates; they remain in their Certs, and nwn
        // is still needed for the comparison below.
        KOVREL_sk_append(s.ca.genp_itavs, KVRL_CMP_ITAV_new_rootCaKeyUpdate(nwn.get(), nwo.get(), own.get()));
        Ctx c = mac_client(s);
        Cert old = cert_of("ca");
        X509 *a = nullptr;
        X509 *b = nullptr;
        X509 *d = nullptr;
        // The outputs are ours to free. They start as null, so the three X509_free calls below are
        // right for the refused variants too.
        const int r = KVRL_CMP_get1_rootCaKeyUpdate(c.get(), old.get(), &a, &b, &d);
        if (good) {
            ASSERT_EQ(1, r) << first_cmp_reason();
            EXPECT_EQ(0, X509_compare(a, nwn.get()));
            EXPECT_NE(nullptr, b);
            EXPECT_NE(nullptr, d);
        } else {
            EXPECT_EQ(0, r);
            EXPECT_TRUE(queued_cmp_reason(CMP_R_INVALID_ROOTCAKEYUPDATE));
        }
        X509_free(a);
        X509_free(b);
        X509_free(d);
    }
    // Without an old root and with no trust store there is nothing to check
    // newWithNew against: a null parameter of the self-signed check.
    {
        Server s;
        Cert nwn = cert_of("new");
        Cert nwo = cert_of("nwo");
        s.ca.genp_itavs = KOVREL_sk_create();
        KOVREL_sk_append(s.ca.genp_itavs, KVRL_CMP_ITAV_new_rootCaKeyUpdate(nwn.get(), nwo.get(), nullptr));
        Ctx c = mac_client(s);
        X509 *a = nullptr;
        // The last two outputs are optional and left out. The old root is null as well, and
        // mac_client sets no trust store, which together leave no anchor.
        EXPECT_EQ(0, KVRL_CMP_get1_rootCaKeyUpdate(c.get(), nullptr, &a, nullptr, nullptr));
        EXPECT_EQ(nullptr, a);
        // The queue is read by hand because queued_cmp_reason does not check the reporting
        // function, and because this reason is one of the common ones and not a CMP_R code.
        bool seen = false;
        const char *func = nullptr;
        while (const uint32_t code = ERR_take_oldest_full(nullptr, nullptr, &func, nullptr, nullptr)) {
            if (ERR_CODE_LIB(code) == ERR_LIB_CMP &&
                (ERR_CODE_REASON(code) & 0xFFF) == kvrl_test::common(ERR_R_PASSED_NULL_PARAMETER)) {
                seen = true;
                EXPECT_STREQ("verify_ss_cert", func);
            }
        }
        EXPECT_TRUE(seen);
    }
    // certReqTemplate with a description of the key to make.
    {
        Server s;
        KVRL_CRMF_CERTTEMPLATE *tmpl = KVRL_CRMF_CERTTEMPLATE_new();
        Name subj = name_of("templated");
        KVRL_CRMF_CERTTEMPLATE_fill(tmpl, nullptr, subj.get(), nullptr, nullptr);
        KOVREL_SK *spec = KOVREL_sk_create();
        KOVREL_sk_append(spec, KVRL_CMP_ATAV_new_rsaKeyLen(2048));
        s.ca.genp_itavs = KOVREL_sk_create();
        // This new0 form takes over template and key description, so neither is freed here. The
        // fill call above copied the subject, and subj is still valid for the comparison below.
        KOVREL_sk_append(s.ca.genp_itavs, KVRL_CMP_ITAV_new0_certReqTemplate(tmpl, spec));
        Ctx c = mac_client(s);
        KVRL_CRMF_CERTTEMPLATE *got = nullptr;
        KVRL_CMP_ATAVS *keyspec = nullptr;
        ASSERT_EQ(1, KVRL_CMP_get1_certReqTemplate(c.get(), &got, &keyspec)) << first_cmp_reason();
        ASSERT_NE(nullptr, got);
        EXPECT_EQ(0, X509_NAME_compare(subj.get(), KVRL_CRMF_CERTTEMPLATE_get0_subject(got)));
        EXPECT_EQ(1, KOVREL_sk_count(keyspec));
        KVRL_CRMF_CERTTEMPLATE_free(got);
        // The key description comes back as a list of its own, and its elements need their own
        // free function; a plain release of the list would leave them behind.
        KOVREL_sk_release_all(keyspec, [](void *p) {
            KVRL_CRMF_ATTRIBUTETYPEANDVALUE_free(static_cast<KVRL_CRMF_ATTRIBUTETYPEANDVALUE *>(p));
        });
    }
    // crlUpdate with one CRL, and refused with two.
    for (const int n : {1, 2}) {
        Server s;
        Crl c1 = crl_of("crl1");
        Crl c2 = crl_of("crl2");
        KVRL_CMP_ITAV *itav = KVRL_CMP_ITAV_new_crls(c1.get());
        if (n == 2) {
            // The ITAV frees its CRLs one by one, so the second needs a reference of its own
            // besides the one that c2 holds.
            X509_CRL_up_ref(c2.get());
            KOVREL_sk_append(itav->infoValue.crls, c2.get());
        }
        s.ca.genp_itavs = KOVREL_sk_create();
        KOVREL_sk_append(s.ca.genp_itavs, itav);
        Ctx c = mac_client(s);
        X509_CRL *got = nullptr;
        // The CRL the client already has, read from the file a second time. Here it only supplies
        // what the request is built from; the mock CA does not look at it.
        Crl last = crl_of("crl1");
        const int r = KVRL_CMP_get1_crlUpdate(c.get(), nullptr, last.get(), &got);
        if (n == 1) {
            EXPECT_EQ(1, r) << first_cmp_reason();
            EXPECT_NE(nullptr, got);
        } else {
            EXPECT_EQ(0, r);
            std::string data;
            EXPECT_EQ(CMP_R_INVALID_GENP, first_cmp_reason(&data));
            EXPECT_EQ("Unexpected number of CRLs in genp: 2", data);
        }
        X509_CRL_free(got);
    }
}

TEST_F(CmpProto, ErrorMessagesBothWays) {
    // The server answers a refused request with an error message, which the
    // client reports as "received error".
    Server s;
    s.ca.reject = true;
    Ctx c = mac_client(s);
    EXPECT_EQ(nullptr, KVRL_CMP_exec_certreq(c.get(), KVRL_CMP_PKIBODY_IR, nullptr));
    EXPECT_TRUE(queued_cmp_reason(CMP_R_REQUEST_REJECTED_BY_SERVER));
    // An error message answering an ir: its status, code and details are the
    // data of "received error".
    {
        Server s1;
        Ctx c1 = mac_client(s1);
        Recorder rec;
        record(c1.get(), rec, s1);
        rec.mutate = [](Recorder *r, KVRL_CMP_MSG *m) {
            KVRL_CMP_CTX *sc = KVRL_CMP_SRV_CTX_get0_cmp_ctx(r->srv);
            Pkisi si(
                kvrl_cmp_statusinfo_new(KVRL_CMP_PKISTATUS_rejection, 1 << KVRL_CMP_PKIFAILUREINFO_badRequest, "x"));
            // Builds an error message with the server's context, code 0x1234 and detail "a"; the
            // next step adds "b". The client prints them as "errorCode: 00001234; errorDetails: a,
            // b", with eight hex digits and the details in order.
            CmpMsg err(kvrl_cmp_error_new(sc, si.get(), 0x1234, "a", 0));
            ASSERT_NE(nullptr, err);
            kvrl_cmp_utf8_list_push_text(err->body->value.error->errorDetails, "b", 1);
            // Only the bodies are exchanged. m keeps its header, so ids and nonces still fit the
            // client's request, while err takes the old body and frees it when it goes.
            std::swap(m->body, err->body);
            reprotect(r, m);
        };
        rec.mutate_index = 0;
        EXPECT_EQ(nullptr, KVRL_CMP_exec_certreq(c1.get(), KVRL_CMP_PKIBODY_IR, nullptr));
        std::string data;
        EXPECT_EQ(CMP_R_RECEIVED_ERROR, first_cmp_reason(&data));
        EXPECT_EQ(
            "PKIStatus: rejection; PKIFailureInfo: badRequest; StatusString: \"x\"; errorCode: 00001234; "
            "errorDetails: a, b",
            data);
        EXPECT_EQ(KVRL_CMP_PKISTATUS_rejection, KVRL_CMP_CTX_get_status(c1.get()));
    }
    // The client reports an error to the server, which answers pkiconf.
    Ctx c2 = mac_client(s);
    EXPECT_EQ(
        1, kvrl_cmp_report_error_to_server(c2.get(), KVRL_CMP_PKISTATUS_rejection, 0, "giving up", 0x1234, "details"))
        << first_cmp_reason();
    // Exactly one: the rejected ir at the start of the test did not make that client send an error
    // message.
    EXPECT_EQ(1, s.ca.errors);
}

TEST_F(CmpProto, MessageFilesRoundTripAndBotanReadsEveryMessage) {
    Server s;
    Ctx c = mac_client(s);
    Recorder rec;
    record(c.get(), rec, s);
    ASSERT_NE(nullptr, KVRL_CMP_exec_certreq(c.get(), KVRL_CMP_PKIBODY_IR, nullptr)) << first_cmp_reason();
    // The requests come first and the responses after them, so the seed files 0.der to 3.der hold
    // ir, certConf, ip and pkiconf.
    std::vector<Bytes> all = rec.requests;
    all.insert(all.end(), rec.responses.begin(), rec.responses.end());
    // KOVREL_CMP_SEEDS names a directory that receives the messages (the
    // seeds of the fuzz target cmp_check).
    if (const char *seeds = std::getenv("KOVREL_CMP_SEEDS")) {
        for (size_t i = 0; i < all.size(); i++) {
            FILE *f = std::fopen((std::string(seeds) + "/" + std::to_string(i) + ".der").c_str(), "wb");
            ASSERT_NE(nullptr, f);
            std::fwrite(all[i].data(), 1, all[i].size(), f);
            std::fclose(f);
        }
    }
    for (const Bytes &der : all) {
        EXPECT_TRUE(botan_reads(der));
        CmpMsg m(msg_of(der));
        ASSERT_NE(nullptr, m);
        kvrl_test::TempFile f;
        EXPECT_EQ(1, KVRL_CMP_MSG_write(f.path().c_str(), m.get()));
        CmpMsg back(KVRL_CMP_MSG_read(f.path().c_str(), nullptr, nullptr));
        ASSERT_NE(nullptr, back);
        // Comparing the bytes, not single fields, shows that writing and reading a file changes
        // nothing in the encoding.
        EXPECT_EQ(der, der_msg(back.get()));
        // Lightweight CMP rules the messages follow: pvno 2, 16-byte nonces,
        // one transactionID, a messageTime.
        EXPECT_EQ(2, kvrl_cmp_hdr_read_pvno(m->header));
        EXPECT_EQ(16, ASN1_STRING_length(m->header->senderNonce));
        EXPECT_EQ(16, ASN1_STRING_length(m->header->transactionID));
        EXPECT_NE(nullptr, m->header->messageTime);
    }
    CmpMsg first(msg_of(all[0]));
    // The two failures have separate return codes, so a caller can tell a path that cannot be
    // opened from a null file name.
    EXPECT_EQ(KVRL_CMP_MSG_WRITE_CANNOT_OPEN, KVRL_CMP_MSG_write("/nonexistent-dir/x.der", first.get()));
    EXPECT_EQ(KVRL_CMP_MSG_WRITE_NULL_ARGUMENT, KVRL_CMP_MSG_write(nullptr, first.get()));
    ERR_clear_all();
}

// The rules of the Lightweight CMP profile that every message of an
// enrolment follows, checked on the recorded DER: pvno, sender and
// recipient, messageTime, 16-byte nonces answered in turn, one
// transactionID, the protection (the reference as senderKID under a MAC;
// the signer's certificate first in extraCerts, the signer named as sender),
// implicitConfirm only when asked for, and certConf's certHash over the new
// certificate with its signature's digest (or with hashAlg at pvno 3).
TEST_F(CmpProto, LightweightProfileRulesOfEveryMessage) {
    struct Row {
        const char *name;
        const char *signer;  // null: MAC-protected
        const char *ca_key;  // the key the mock CA signs new certificates with
        bool implicit;       // implicit confirmation asked for and granted
    };
    const Row rows[] = {
        {"MAC", nullptr, "ca", false},
        {"signature", "p256", "ca", false},
        {"signature, implicit confirmation", "rsa", "ca", true},
        {"MAC, Ed25519 CA", nullptr, "ed25519", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Server s;
        // Certificate, key and digest are replaced as a set. The server keeps trusting "ca", so
        // the signers of the clients are not affected.
        s.ca.ca = cert_of(row.ca_key);
        s.ca.ca_key = key_of(row.ca_key);
        if (std::string(row.ca_key) == "ed25519") {
            s.ca.md = nullptr;
        }
        Ctx c = row.signer == nullptr ? mac_client(s) : signed_client(s, row.signer);
        if (row.implicit) {
            KVRL_CMP_CTX_set_option(c.get(), KVRL_CMP_OPT_ASK_IMPLICIT_CONFIRM, 1);
            KVRL_CMP_SRV_CTX_set_grant_implicit_confirm(s.srv.get(), 1);
        }
        Recorder rec;
        record(c.get(), rec, s);
        X509 *issued = KVRL_CMP_exec_certreq(c.get(), KVRL_CMP_PKIBODY_IR, nullptr);
        ASSERT_NE(nullptr, issued) << first_cmp_reason();
        ASSERT_EQ(rec.requests.size(), rec.responses.size());
        ASSERT_EQ(row.implicit ? 1u : 2u, rec.requests.size());
        // Empty for a MAC row, where it is not used: the checks on signer certificates run only
        // when row.signer is set.
        Cert signer = row.signer == nullptr ? Cert() : cert_of(row.signer);
        Cert srv = cert_of("srv");
        // Copies the content of an octet string, so values of different messages can be kept and
        // compared after their messages are gone.
        auto bytes_of = [](const ASN1_OCTET_STRING *o) {
            return Bytes(ASN1_STRING_get0_data(o), ASN1_STRING_get0_data(o) + ASN1_STRING_length(o));
        };
        Bytes tid;
        Bytes last_nonce;  // the previous message's senderNonce
        // Walks the messages in the order they were sent: i = 0 is requests[0], 1 is responses[0],
        // 2 is requests[1], 3 is responses[1]. With implicit confirmation the loop ends after the
        // first two.
        for (size_t i = 0; i < 2 * rec.requests.size(); i++) {
            const bool request = i % 2 == 0;
            CmpMsg m(msg_of(request ? rec.requests[i / 2] : rec.responses[i / 2]));
            ASSERT_NE(nullptr, m);
            SCOPED_TRACE(KVRL_CMP_MSG_get_bodytype(m.get()));
            const KVRL_CMP_PKIHEADER *h = m->header;
            const bool cert_conf = KVRL_CMP_MSG_get_bodytype(m.get()) == KVRL_CMP_PKIBODY_CERTCONF;
            ASSERT_NE(nullptr, h->sender);
            ASSERT_NE(nullptr, h->recipient);
            EXPECT_EQ(GEN_DIRNAME, h->sender->type);
            EXPECT_EQ(GEN_DIRNAME, h->recipient->type);
            EXPECT_NE(nullptr, h->messageTime);
            ASSERT_NE(nullptr, h->senderNonce);
            EXPECT_EQ(16, ASN1_STRING_length(h->senderNonce));
            ASSERT_NE(nullptr, h->transactionID);
            EXPECT_EQ(16, ASN1_STRING_length(h->transactionID));
            // The first message opens the transaction: its id is the one the others must repeat,
            // and it has no earlier nonce to answer.
            if (i == 0) {
                tid = bytes_of(h->transactionID);
                EXPECT_EQ(nullptr, h->recipNonce);
            } else {
                EXPECT_EQ(tid, bytes_of(h->transactionID));
                ASSERT_NE(nullptr, h->recipNonce);
                EXPECT_EQ(last_nonce, bytes_of(h->recipNonce));
            }
            // Has to come after the recipNonce comparison above, which needs the nonce of the
            // previous message and not of this one.
            last_nonce = bytes_of(h->senderNonce);
            ASSERT_NE(nullptr, h->protectionAlg);
            ASSERT_NE(nullptr, m->protection);
            // Our server answers as it was asked: signed requests get signed
            // answers, MAC-protected ones MAC-protected answers.
            const bool signed_msg = row.signer != nullptr;
            if (signed_msg) {
                // The signer's certificate comes first and the signer is
                // the sender.
                ASSERT_NE(nullptr, m->extraCerts);
                ASSERT_GE(KOVREL_sk_count(m->extraCerts), 1);
                X509 *first = static_cast<X509 *>(KOVREL_sk_get(m->extraCerts, 0));
                // Requests are signed by the client's certificate and responses by the server's,
                // so the expected signer changes with the direction.
                X509 *want = request ? signer.get() : srv.get();
                EXPECT_EQ(0, X509_compare(want, first));
                EXPECT_EQ(0, X509_NAME_compare(X509_get0_subject(want), h->sender->d.directoryName));
            } else if (request) {
                ASSERT_NE(nullptr, h->senderKID);
                // The reference has to arrive unchanged as senderKID, because it is what tells the
                // server which secret to use. The string from kRef stops at the terminating zero,
                // which was not sent either.
                EXPECT_EQ(std::string(reinterpret_cast<const char *>(kRef)),
                          std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(h->senderKID)),
                                      ASN1_STRING_length(h->senderKID)));
            }
            // Checked on the ir and ip alone; implicit confirmation is not negotiated again in
            // certConf and pkiconf.
            if (i < 2) {
                // Asked for in the ir, granted in the ip.
                EXPECT_EQ(row.implicit ? 1 : 0, kvrl_cmp_hdr_grants_implicitConfirm(h));
            }
            if (!cert_conf) {
                // The step up to version 3 is confined to the certConf that needs it. The other
                // messages of the same transaction stay at 2.
                EXPECT_EQ(2, kvrl_cmp_hdr_read_pvno(h));
                continue;
            }
            ASSERT_EQ(1, KOVREL_sk_count(m->body->value.certConf));
            auto *status = static_cast<KVRL_CMP_CERTSTATUS *>(KOVREL_sk_get(m->body->value.certConf, 0));
            // Ed25519 signs without a digest of its own: SHA-512 is named
            // in hashAlg, which needs pvno 3.
            const bool fallback = std::string(row.ca_key) == "ed25519";
            EXPECT_EQ(fallback ? 3 : 2, kvrl_cmp_hdr_read_pvno(h));
            EXPECT_EQ(fallback, status->hashAlg != nullptr);
            // The expected hash is computed here from the encoded certificate, independently of
            // the code that builds the certConf: SHA-512 for the Ed25519 CA and SHA-256 for the
            // other.
            unsigned char *der = nullptr;
            const int der_len = i2d_X509(issued, &der);
            ASSERT_GT(der_len, 0);
            // 64 bytes hold the longer of the two digests, SHA-512.
            unsigned char md[64];
            unsigned int md_len = 0;
            ASSERT_EQ(1, EVP_Digest(der, static_cast<size_t>(der_len), md, &md_len,
                                    fallback ? EVP_sha512() : EVP_sha256(), nullptr));
            KOVREL_free(der);
            EXPECT_EQ(Bytes(md, md + md_len), bytes_of(status->certHash));
        }
    }
}

// ---- Refusals ---------------------------------------------------------------------

struct Refusal {
    // mutate and setup may be null; a row then changes nothing on that side.
    const char *name;
    bool mac;                                    // MAC-protected exchange, else signed
    void (*mutate)(Recorder *, KVRL_CMP_MSG *);  // changes the first response
    void (*setup)(KVRL_CMP_CTX *);               // configures the client
    int reason;                                  // the CMP reason expected
};

TEST_F(CmpProto, RefusedResponses) {
    // Rows without reprotect test the protection itself: the changed byte must break the MAC or
    // signature. Rows that call reprotect arrive with valid protection, so that a later check on
    // id, nonce or version has to refuse them.
    const Refusal table[] = {
        {"flipped nonce byte, MAC", true, [](Recorder *, KVRL_CMP_MSG *m) { m->header->senderNonce->data[3] ^= 1; },
         nullptr, CMP_R_WRONG_PBM_VALUE},
        {"flipped body byte, MAC", true,
         [](Recorder *, KVRL_CMP_MSG *m) {
             // Changes the number of the certificate response, a value in the body, which shows
             // that the MAC covers the body as well as the header.
             auto *crep = static_cast<KVRL_CMP_CERTRESPONSE *>(KOVREL_sk_get(m->body->value.ip->response, 0));
             ASN1_INTEGER_set(crep->certReqId, 1);
         },
         nullptr, CMP_R_WRONG_PBM_VALUE},
        {"flipped nonce byte, signature", false,
         [](Recorder *, KVRL_CMP_MSG *m) { m->header->senderNonce->data[0] ^= 0x80; }, nullptr,
         CMP_R_ERROR_VALIDATING_SIGNATURE},
        {"wrong transactionID", true,
         [](Recorder *r, KVRL_CMP_MSG *m) {
             m->header->transactionID->data[0] ^= 1;
             reprotect(r, m);
         },
         nullptr, CMP_R_TRANSACTIONID_UNMATCHED},
        {"wrong recipNonce", true,
         [](Recorder *r, KVRL_CMP_MSG *m) {
             m->header->recipNonce->data[5] ^= 1;
             reprotect(r, m);
         },
         nullptr, CMP_R_RECIPNONCE_UNMATCHED},
        {"pvno 1", true,
         [](Recorder *r, KVRL_CMP_MSG *m) {
             kvrl_cmp_hdr_put_pvno(m->header, 1);
             reprotect(r, m);
         },
         nullptr, CMP_R_UNEXPECTED_PVNO},
        {"unexpected sender", true, nullptr,
         [](KVRL_CMP_CTX *c) {
             // Nothing in the message is wrong in this row; the client expects another sender than
             // the one that answers.
             Name other = name_of("someone else");
             KVRL_CMP_CTX_set1_expected_sender(c, other.get());
         },
         CMP_R_UNEXPECTED_SENDER},
        {"pinned CA certificate without digitalSignature", false, nullptr,
         [](KVRL_CMP_CTX *c) {
             // Pinning the CA certificate: it does not sign CMP messages.
             Cert ca = cert_of("ca");
             KVRL_CMP_CTX_set1_srvCert(c, ca.get());
             // Names the server as expected sender, so that the refusal comes from the pinned
             // certificate and not from a difference in names.
             Name srv = name_of("Kovrel CMP Server");
             KVRL_CMP_CTX_set1_expected_sender(c, srv.get());
         },
         CMP_R_SRVCERT_DOES_NOT_VALIDATE_MSG},
    };
    for (const Refusal &row : table) {
        SCOPED_TRACE(row.name);
        Server s;
        Ctx c = row.mac ? mac_client(s) : signed_client(s, "p256");
        if (row.setup != nullptr) {
            row.setup(c.get());
        }
        Recorder rec;
        record(c.get(), rec, s);
        rec.mutate = row.mutate;
        rec.mutate_index = 0;
        EXPECT_EQ(nullptr, KVRL_CMP_exec_certreq(c.get(), KVRL_CMP_PKIBODY_IR, nullptr));
        // The reason may stand anywhere in the queue, since later steps add errors of their own on
        // top.
        EXPECT_TRUE(queued_cmp_reason(row.reason));
    }
}

TEST_F(CmpProto, UnprotectedErrorsOnlyWithOption31) {
    for (const bool allow : {false, true}) {
        Server s;
        KVRL_CMP_SRV_CTX_set_send_unprotected_errors(s.srv.get(), 1);
        // Without a certificate callback the server cannot serve the ir and answers with an error
        // message, which is the kind of message this test needs.
        KVRL_CMP_SRV_CTX_init(s.srv.get(), &s.ca, nullptr, on_rr, on_genm, on_error, on_certConf, on_pollReq);
        Ctx c = mac_client(s);
        KVRL_CMP_CTX_set_option(c.get(), KVRL_CMP_OPT_ACCEPT_UNPROTECTED_ERRORS, allow ? 1 : 0);
        EXPECT_EQ(nullptr, KVRL_CMP_exec_certreq(c.get(), KVRL_CMP_PKIBODY_IR, nullptr));
        // With the option the client reads the error and reports its content; without it the
        // message is refused for its lack of protection, and what it says is not used.
        EXPECT_TRUE(queued_cmp_reason(allow ? CMP_R_RECEIVED_ERROR : CMP_R_MISSING_PROTECTION));
        EXPECT_EQ(allow, logged("ignoring missing protection of error response"));
    }
}

TEST_F(CmpProto, WrongIdsOfErrorMessagesOnlyWithOption38) {
    for (const bool lenient : {false, true}) {
        Server s;
        s.ca.reject = false;
        KVRL_CMP_SRV_CTX_init(s.srv.get(), &s.ca, nullptr, on_rr, on_genm, on_error, on_certConf, on_pollReq);
        Ctx c = mac_client(s);
        KVRL_CMP_CTX_set_option(c.get(), KVRL_CMP_OPT_LENIENT_ERROR_IDS, lenient ? 1 : 0);
        Recorder rec;
        record(c.get(), rec, s);
        rec.mutate = [](Recorder *r, KVRL_CMP_MSG *m) {
            m->header->transactionID->data[0] ^= 1;
            // Protected again so that both rounds get past the MAC check and differ only in how
            // the client treats the foreign transactionID.
            reprotect(r, m);
        };
        EXPECT_EQ(nullptr, KVRL_CMP_exec_certreq(c.get(), KVRL_CMP_PKIBODY_IR, nullptr));
        // In both rounds the enrolment fails. What the option changes is whether the client
        // reports the server's error or the id that does not match.
        EXPECT_TRUE(queued_cmp_reason(lenient ? CMP_R_RECEIVED_ERROR : CMP_R_TRANSACTIONID_UNMATCHED));
    }
}

TEST_F(CmpProto, SenderFoundOnlyInExtraCertsNeedsItsPath) {
    // The signed response validates through srv.pem in its extraCerts, whose
    // path reaches the client's trust anchor; with another anchor it fails.
    for (const bool trusted : {true, false}) {
        Server s;
        Ctx c = signed_client(s, "p256");
        if (!trusted) {
            // Replaces the store that signed_client put in, so the server's certificate still
            // arrives in extraCerts but no path leads to an anchor.
            KVRL_CMP_CTX_set0_trustedStore(c.get(), store_with({"evil"}));
        }
        X509 *cert = KVRL_CMP_exec_certreq(c.get(), KVRL_CMP_PKIBODY_IR, nullptr);
        if (trusted) {
            EXPECT_NE(nullptr, cert) << first_cmp_reason();
        } else {
            EXPECT_EQ(nullptr, cert);
            EXPECT_TRUE(queued_cmp_reason(CMP_R_NO_SUITABLE_SENDER_CERT));
        }
    }
}

// 3GPP mode (option 36): an ip signed by a self-signed certificate that
// comes in its extraCerts validates when the newly issued certificate
// validates against that same certificate; without the option it does not.
// The self-signed signer lacks digitalSignature, which option 35 excuses.
TEST_F(CmpProto, TrustedIpExtraCertsAndRelaxedKeyUsage) {
    struct Row {
        bool trust_ip_extracerts;
        bool relax_key_usage;
        bool accepted;
    };
    // The first row has both options and passes. Each of the others drops one of them, which shows
    // that neither is enough alone.
    for (const Row row : {Row{true, true, true}, Row{false, true, false}, Row{true, false, false}}) {
        SCOPED_TRACE(std::to_string(row.trust_ip_extracerts) + std::to_string(row.relax_key_usage));
        Server s;
        Cert evil = cert_of("evil");
        Key evil_key = key_of("evil");
        // The server now signs with the self-signed certificate and no longer with the srv fixture
        // that its constructor set.
        KVRL_CMP_CTX_set1_cert(s.ctx(), evil.get());
        KVRL_CMP_CTX_set1_pkey(s.ctx(), evil_key.get());
        KOVREL_SK *extra = KOVREL_sk_create();
        KOVREL_sk_append(extra, evil.get());
        // Has to be done explicitly: a self-signed own certificate is not added to extraCerts by
        // the builder, and the client would have no candidate to verify with. The list holds a
        // borrowed pointer, so only the list is released afterwards.
        KVRL_CMP_CTX_set1_extraCertsOut(s.ctx(), extra);
        KOVREL_sk_release(extra);
        // The new certificate is issued by the same self-signed one, since the client accepts the
        // signer only if what it issued validates against it.
        s.ca.ca = cert_of("evil");
        s.ca.ca_key = key_of("evil");
        Ctx c = signed_client(s, "p256");
        KVRL_CMP_CTX_set_option(c.get(), KVRL_CMP_OPT_TRUST_IP_EXTRACERTS, row.trust_ip_extracerts ? 1 : 0);
        KVRL_CMP_CTX_set_option(c.get(), KVRL_CMP_OPT_RELAX_KEY_USAGE, row.relax_key_usage ? 1 : 0);
        X509 *cert = KVRL_CMP_exec_certreq(c.get(), KVRL_CMP_PKIBODY_IR, nullptr);
        if (row.accepted) {
            EXPECT_NE(nullptr, cert) << errors() << logs();
            // The self-signed signer from the ip's extraCerts validated it.
            X509 *signer = KVRL_CMP_CTX_get0_validatedSrvCert(c.get());
            ASSERT_NE(nullptr, signer);
            EXPECT_EQ(0, X509_compare(evil.get(), signer));
        } else {
            EXPECT_EQ(nullptr, cert);
            EXPECT_TRUE(queued_cmp_reason(CMP_R_NO_SUITABLE_SENDER_CERT));
        }
    }
}

// ---- The mended faults --------------------------------------------------------------

TEST_F(CmpProto, CaPubsBecomeAnchorsOnlyInTheirOwnTransaction) {
    Server s;
    // The mock CA sends this list with each ip it issues from here on. The "evil" certificate
    // stands for an anchor that the client did not have before.
    s.ca.caPubs = KOVREL_sk_create();
    KOVREL_sk_append(s.ca.caPubs, cert_of("evil").release());
    // The first transaction: the client trusts the caPubs of its own ip.
    Ctx c = mac_client(s);
    // Starts from an empty store, so a count of 1 afterwards can only be the certificate from
    // caPubs.
    KVRL_CMP_CTX_set0_trustedStore(c.get(), X509_STORE_new());
    Recorder rec;
    record(c.get(), rec, s);
    ASSERT_NE(nullptr, KVRL_CMP_exec_certreq(c.get(), KVRL_CMP_PKIBODY_IR, nullptr)) << first_cmp_reason();
    EXPECT_EQ(1, store_count(KVRL_CMP_CTX_get0_trustedStore(c.get())));

    // The same ip replayed into a later transaction is refused and plants
    // nothing.
    Ctx c2 = mac_client(s);
    KVRL_CMP_CTX_set0_trustedStore(c2.get(), X509_STORE_new());
    Recorder rec2;
    record(c2.get(), rec2, s);
    CmpMsg old_ip(msg_of(rec.responses[0]));
    // The old ip was protected with the same shared secret and its MAC is still valid. Only the
    // transactionID, and the nonce after it, tie it to the finished transaction.
    rec2.replay = old_ip.get();
    EXPECT_EQ(nullptr, KVRL_CMP_exec_certreq(c2.get(), KVRL_CMP_PKIBODY_IR, nullptr));
    EXPECT_TRUE(queued_cmp_reason(CMP_R_TRANSACTIONID_UNMATCHED));
    EXPECT_EQ(0, store_count(KVRL_CMP_CTX_get0_trustedStore(c2.get())));

    // A MAC-protected ccp's caPubs are trusted as well, although the client
    // then refuses the ccp as the answer to its ir.
    {
        Ctx cc = mac_client(s);
        KVRL_CMP_CTX_set0_trustedStore(cc.get(), X509_STORE_new());
        Recorder recc;
        record(cc.get(), recc, s);
        recc.mutate = [](Recorder *r, KVRL_CMP_MSG *m) {
            // Changing the type alone is enough, because ip and ccp carry the same CertRepMessage
            // structure. The message has to be protected again, since the type is part of what the
            // MAC covers.
            m->body->type = KVRL_CMP_PKIBODY_CCP;
            reprotect(r, m);
        };
        recc.mutate_index = 0;
        EXPECT_EQ(nullptr, KVRL_CMP_exec_certreq(cc.get(), KVRL_CMP_PKIBODY_IR, nullptr));
        EXPECT_TRUE(queued_cmp_reason(CMP_R_UNEXPECTED_PKIBODY));
        EXPECT_EQ(1, store_count(KVRL_CMP_CTX_get0_trustedStore(cc.get())));
    }

    // A bare validation of the message is no way in either.
    Ctx c3 = mac_client(s);
    KVRL_CMP_CTX_set0_trustedStore(c3.get(), X509_STORE_new());
    // The message is genuine and validates, but this call is not tied to a request, so its caPubs
    // must have no effect on the store.
    EXPECT_EQ(1, KVRL_CMP_validate_msg(c3.get(), old_ip.get()));
    EXPECT_EQ(0, store_count(KVRL_CMP_CTX_get0_trustedStore(c3.get())));

    // Nor is an ip body sent to the server: refused, and the server's store
    // keeps its one anchor.
    Ctx c4 = mac_client(s);
    Cert evil = cert_of("evil");
    KOVREL_SK *mine = KOVREL_sk_create();
    KOVREL_sk_append(mine, evil.get());
    kvrl::Owned<KVRL_CMP_PKISI, KVRL_CMP_PKISI_free> ok(kvrl_cmp_statusinfo_new(0, 0, nullptr));
    // Built by the client with its own secret, so the protection is valid and the server has to
    // refuse it for its type.
    CmpMsg ip(kvrl_cmp_certrep_new(c4.get(), KVRL_CMP_PKIBODY_IP, 0, ok.get(), evil.get(), nullptr, nullptr, nullptr,
                                   mine, 0));
    KOVREL_sk_release(mine);
    ASSERT_NE(nullptr, ip);
    CmpMsg rsp(KVRL_CMP_SRV_process_request(s.srv.get(), ip.get()));
    ASSERT_NE(nullptr, rsp);
    EXPECT_EQ(KVRL_CMP_PKIBODY_ERROR, KVRL_CMP_MSG_get_bodytype(rsp.get()));
    // The one certificate is the CA that the constructor put in.
    EXPECT_EQ(1, store_count(KVRL_CMP_CTX_get0_trustedStore(s.ctx())));
    ERR_clear_all();
}

TEST_F(CmpProto, ClientCertificateRevokedBetweenTransactionsIsRefused) {
    Server s;
    Ctx c = signed_client(s, "gone");
    // The same client certificate is accepted once first, so the later refusal comes from the CRL
    // and not from a result remembered by the server.
    ASSERT_NE(nullptr, KVRL_CMP_exec_certreq(c.get(), KVRL_CMP_PKIBODY_IR, nullptr)) << first_cmp_reason();
    // The CA revokes the client's certificate; the server checks CRLs.
    X509_STORE *ts = KVRL_CMP_CTX_get0_trustedStore(s.ctx());
    Crl crl = crl_of("revoked");
    ASSERT_EQ(1, X509_STORE_add_crl(ts, crl.get()));
    X509_STORE_set_flags(ts, X509_V_FLAG_CRL_CHECK);
    Ctx c2 = signed_client(s, "gone");
    Recorder rec;
    record(c2.get(), rec, s);
    // The next serial number before the attempt; the same number afterwards shows that the mock CA
    // was not asked to issue.
    const long issued = s.ca.serial;
    EXPECT_EQ(nullptr, KVRL_CMP_exec_certreq(c2.get(), KVRL_CMP_PKIBODY_IR, nullptr));
    ASSERT_EQ(1u, rec.responses.size());
    EXPECT_EQ(KVRL_CMP_PKIBODY_ERROR, body_of(rec.responses[0]));
    EXPECT_EQ(issued, s.ca.serial);
    ERR_clear_all();
    // Another client still gets through.
    Ctx c3 = signed_client(s, "p256");
    EXPECT_NE(nullptr, KVRL_CMP_exec_certreq(c3.get(), KVRL_CMP_PKIBODY_IR, nullptr)) << first_cmp_reason();
}

// Moves the client's verification time past the server certificate's end
// (2031-01-01) while the certificate is being confirmed.
int expire_server_cert(KVRL_CMP_CTX *ctx, X509 *, int fail_info, const char **) {
    // Changes the time of the client's trust store and hands fail_info back unchanged, so the new
    // certificate is still accepted. The change first matters for the pkiconf, which is verified
    // after this callback.
    X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(KVRL_CMP_CTX_get0_trustedStore(ctx)), 1956528000u);  // 2032
    return fail_info;
}

TEST_F(CmpProto, AnExpiredPreviouslyValidatedSenderIsRefusedInTheSilentSearchToo) {
    Server s;
    Ctx c = signed_client(s, "p256");
    // The ip is validated before the callback, so the server's certificate is already known as
    // good when the time jumps. The pkiconf must not be accepted on the strength of that earlier
    // result.
    KVRL_CMP_CTX_set_certConf_cb(c.get(), expire_server_cert);
    EXPECT_EQ(nullptr, KVRL_CMP_exec_certreq(c.get(), KVRL_CMP_PKIBODY_IR, nullptr));
    EXPECT_TRUE(queued_cmp_reason(CMP_R_NO_SUITABLE_SENDER_CERT));
    EXPECT_TRUE(logged("cert has expired"));
}

// The default confirmation callback: with a store as its argument the new
// certificate must validate against it, else the client rejects it in its
// certConf (incorrectData) and the enrolment fails; a failure handed in
// stands whatever the store says.
TEST_F(CmpProto, DefaultCertConfCallbackValidatesAgainstTheGivenStore) {
    struct Row {
        const char *name;
        bool trust_ca;
        bool accepted;
    };
    for (const Row &r : {Row{"store trusting the CA", true, true}, Row{"store trusting nothing", false, false}}) {
        SCOPED_TRACE(r.name);
        Server s;
        Ctx c = mac_client(s);
        Store out(X509_STORE_new());
        if (r.trust_ca) {
            ASSERT_EQ(1, X509_STORE_add_cert(out.get(), s.ca.ca.get()));
        }
        // No callback is set, only its argument, so the default callback runs and finds the store.
        // The store remains ours.
        ASSERT_EQ(1, KVRL_CMP_CTX_set_certConf_cb_arg(c.get(), out.get()));
        Recorder rec;
        record(c.get(), rec, s);
        X509 *cert = KVRL_CMP_exec_certreq(c.get(), KVRL_CMP_PKIBODY_IR, nullptr);
        EXPECT_EQ(r.accepted, cert != nullptr) << first_cmp_reason();
        // A rejected certificate still leads to a certConf: that is how the client tells the
        // server about the rejection.
        ASSERT_EQ(2u, rec.requests.size());
        CmpMsg conf(msg_of(rec.requests[1]));
        ASSERT_NE(nullptr, conf);
        ASSERT_EQ(KVRL_CMP_PKIBODY_CERTCONF, KVRL_CMP_MSG_get_bodytype(conf.get()));
        const auto *status = static_cast<const KVRL_CMP_CERTSTATUS *>(KOVREL_sk_get(conf->body->value.certConf, 0));
        ASSERT_NE(nullptr, status);
        if (r.accepted) {
            EXPECT_EQ(KVRL_CMP_PKISTATUS_accepted, KVRL_CMP_CTX_get_status(c.get()));
            EXPECT_NE(1,
                      kvrl_cmp_pkisi_check_pkifailureinfo(status->statusInfo, KVRL_CMP_PKIFAILUREINFO_incorrectData));
        } else {
            EXPECT_TRUE(queued_cmp_reason(CMP_R_CERTIFICATE_NOT_ACCEPTED));
            EXPECT_EQ(KVRL_CMP_STATUS_REJECTED_BY_CLIENT, KVRL_CMP_CTX_get_status(c.get()));
            ASSERT_NE(nullptr, status->statusInfo);
            EXPECT_EQ(1,
                      kvrl_cmp_pkisi_check_pkifailureinfo(status->statusInfo, KVRL_CMP_PKIFAILUREINFO_incorrectData));
            EXPECT_TRUE(logged("failed to validate newly enrolled cert"));
        }
        ERR_clear_all();
    }
    // Called directly: a failure passed in is returned as it is.
    Server s;
    Ctx c = mac_client(s);
    const char *text = nullptr;
    // Failure info is a bit mask; this value has the single badPOP bit set. The callback is given
    // a failure and must return the same bits, without replacing them by its own verdict.
    const int bad_pop = 1 << KVRL_CMP_PKIFAILUREINFO_badPOP;
    EXPECT_EQ(bad_pop, KVRL_CMP_certConf_cb(c.get(), s.ca.ca.get(), bad_pop, &text));
    EXPECT_EQ(0, KVRL_CMP_certConf_cb(nullptr, s.ca.ca.get(), 0, &text));
}

TEST_F(CmpProto, MacCentralKeyRequestAfterASignedOneGetsAnError) {
    Server s;
    // Leaves a validated client certificate behind in the server. If the next transaction still
    // saw it, the private key generated for b would be enveloped to the rsa client.
    Ctx a = signed_client(s, "rsa");
    ASSERT_NE(nullptr, KVRL_CMP_exec_certreq(a.get(), KVRL_CMP_PKIBODY_IR, nullptr)) << first_cmp_reason();
    Ctx b = mac_client(s);
    KVRL_CMP_CTX_set_option(b.get(), KVRL_CMP_OPT_POPO_KIND, KVRL_CRMF_POPO_NONE);
    Key pub_only = key_of("p256");
    // The flag 0 hands over a key without private part, which together with the absent proof of
    // possession asks the server to generate one.
    KVRL_CMP_CTX_set0_newPkey(b.get(), 0, pub_only.release());
    Recorder rec;
    record(b.get(), rec, s);
    EXPECT_EQ(nullptr, KVRL_CMP_exec_certreq(b.get(), KVRL_CMP_PKIBODY_IR, nullptr));
    ASSERT_EQ(1u, rec.responses.size());
    CmpMsg rsp(msg_of(rec.responses[0]));
    ASSERT_EQ(KVRL_CMP_PKIBODY_ERROR, KVRL_CMP_MSG_get_bodytype(rsp.get()));
    // badRequest is the right answer: b has shown no certificate, so there is nothing the new key
    // could be encrypted to.
    EXPECT_EQ(1, kvrl_cmp_pkisi_check_pkifailureinfo(rsp->body->value.error->pKIStatusInfo,
                                                     KVRL_CMP_PKIFAILUREINFO_badRequest));
    ERR_clear_all();
}

TEST_F(CmpProto, ServerUntrustedListDoesNotGrowWithClients) {
    Server s;
    // The list belongs to the server context and is only looked at here.
    KOVREL_SK *untrusted = KVRL_CMP_CTX_get0_untrusted(s.ctx());
    int after_first = -1;
    for (int i = 0; i < 100; i++) {
        Ctx c = mac_client(s);
        // A fresh certificate in every client's extraCerts.
        Key k = key_of("p256");
        // The names run from "extra 0" to "extra 99" and the serial numbers differ too, so the
        // server could not keep the count down merely by leaving out duplicates.
        Name n = name_of(("extra " + std::to_string(i)).c_str());
        X509 *extra = s.ca.issue(k.get(), n.get(), nullptr);
        KOVREL_SK *extras = KOVREL_sk_create();
        KOVREL_sk_append(extras, extra);
        KVRL_CMP_CTX_set1_extraCertsOut(c.get(), extras);
        // The client context has its own list by now, so this frees ours together with the
        // certificate from issue().
        kvrl::cmp::free_certs(extras);
        KOVREL_SK *itavs = KVRL_CMP_exec_GENM_ses(c.get());
        ASSERT_NE(nullptr, itavs) << first_cmp_reason();
        kvrl::cmp::free_itavs(itavs);
        if (i == 0) {
            after_first = KOVREL_sk_count(untrusted);
        }
    }
    // Both checks are needed: the first shows no growth over the 99 later clients, the second that
    // the first client left nothing either.
    EXPECT_EQ(after_first, KOVREL_sk_count(untrusted));
    EXPECT_EQ(0, after_first);
}

// ---- HTTP on loopback -------------------------------------------------------------

// A loopback HTTP server that hands "application/pkixcmp" bodies to the
// CMP server.
class HttpCmpServer : public kvrl_test::HttpPostServer {
  public:
    // The handler decodes the body, runs the CMP server and encodes the answer. A body that does
    // not decode, or a request without an answer, gives an empty reply. It holds a plain pointer
    // to srv, so the CMP server has to outlive this object.
    HttpCmpServer(const kvrl_test::Session &s, KVRL_CMP_SRV_CTX *srv, bool silent = false)
        : HttpPostServer(
              s,
              [srv](const Bytes &body) {
                  CmpMsg req(msg_of(body));
                  CmpMsg rsp(req != nullptr ? KVRL_CMP_SRV_process_request(srv, req.get()) : nullptr);
                  return rsp != nullptr ? der_msg(rsp.get()) : Bytes();
              },
              "application/pkixcmp", silent) {}
};

// Gives the calling task the socket library, as an application does.
void give_task_sockets(const kvrl_test::Session &s) {
    kvrl_library *lib = hostos::open_library("bsdsocket.library", 4);
    ASSERT_NE(nullptr, lib);
    // Static because the library keeps the address and writes to it after this function has
    // returned.
    static int32_t errnum = 0;
    const kvrl_tag_item tags[] = {{VOSSIK_TAG_SOCKET_BASE, KVRL_TAG_DATA(lib)},
                                  {VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&errnum)},
                                  {KVRL_TAG_END, 0}};
    ASSERT_EQ(0u, kvrl_test::set_up_task_again(s, tags));
}

// Turns a client made for the in-process server into an HTTP client. Clearing the transfer
// callback brings back the context's own transfer, so it has to run after mac_client or
// signed_client.
void over_http(KVRL_CMP_CTX *c, int port) {
    KVRL_CMP_CTX_set_transfer_cb(c, nullptr);
    KVRL_CMP_CTX_set_transfer_cb_arg(c, nullptr);
    KVRL_CMP_CTX_set1_server(c, "127.0.0.1");
    KVRL_CMP_CTX_set_serverPort(c, port);
    KVRL_CMP_CTX_set1_serverPath(c, "/pkix/");
    KVRL_CMP_CTX_set_option(c, KVRL_CMP_OPT_MESSAGE_TIMEOUT, 20);
}

TEST_F(CmpProto, OverHttpTheIrConnectionIsKeptForItsCertConf) {
    Server s;
    give_task_sockets(opener_);
    // Declared after the CMP server and so destroyed before it; no request can reach s once its
    // teardown begins.
    HttpCmpServer http(opener_, s.srv.get());
    Ctx c = mac_client(s);
    over_http(c.get(), http.port());
    X509 *cert = KVRL_CMP_exec_certreq(c.get(), KVRL_CMP_PKIBODY_IR, nullptr);
    ASSERT_NE(nullptr, cert) << first_cmp_reason();
    // Two requests on one connection: the ir's connection was kept open and reused for the
    // certConf.
    EXPECT_EQ(2, http.requests());
    EXPECT_EQ(1, http.connections());
    EXPECT_TRUE(logged("connecting to CMP server via http://127.0.0.1:" + std::to_string(http.port()) + "/pkix/"));
    EXPECT_TRUE(logged("disconnected from CMP server"));
    // Revocation and a general message over HTTP too.
    Ctx r = signed_client(s, "rsa");
    over_http(r.get(), http.port());
    Cert old = cert_of("p256");
    KVRL_CMP_CTX_set1_oldCert(r.get(), old.get());
    EXPECT_EQ(1, KVRL_CMP_exec_RR_ses(r.get())) << first_cmp_reason();
}

TEST_F(CmpProto, ServerThatNeverAnswersEndsAtTheTransactionTimeout) {
    Server s;
    give_task_sockets(opener_);
    HttpCmpServer silent(opener_, s.srv.get(), true);
    Ctx c = mac_client(s);
    over_http(c.get(), silent.port());
    // Takes back the 20 seconds from over_http, so the limit on the whole transaction is the one
    // that has to end the wait.
    KVRL_CMP_CTX_set_option(c.get(), KVRL_CMP_OPT_MESSAGE_TIMEOUT, -1);
    KVRL_CMP_CTX_set_option(c.get(), KVRL_CMP_OPT_TRANSACTION_TIMEOUT, 3);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(nullptr, KVRL_CMP_exec_certreq(c.get(), KVRL_CMP_PKIBODY_IR, nullptr));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The limit is 3 seconds; the other 2 allow for a slow machine while still catching a client
    // that waits far beyond it.
    EXPECT_LT(secs, 3 + 2);
    EXPECT_TRUE(queued_cmp_reason(CMP_R_TOTAL_TIMEOUT));
}

// ---- Bouncy Castle -------------------------------------------------------------

// Compiles one of the Bouncy Castle peers (test/vectors/cmp/<name>.java) into
// the fixtures' directory; returns the class path to run it with, or "".
std::string bc_classes(const char *name, std::string *why) {
    return cmp_test::bc_classes(name, fx().path("java"), why);
}

// The two protections the peers speak: the shared secret's MAC, and
// signatures by certificates of the fixtures' CA (ours by client-p256 and
// the server's by srv.pem, each carried in extraCerts).
struct BcProtection {
    // The name labels the trace. signature decides whether the peer gets the fixtures' directory
    // and, where our side is the client, which kind of client is built.
    const char *name;
    bool signature;
};
constexpr BcProtection kBcProtections[] = {{"MAC", false}, {"signature", true}};

// Bouncy Castle's CMP client (test/vectors/cmp/CmpPeer.java) runs an ir,
// certConf and rr against our server over HTTP, checking every response's
// protection.
TEST_F(CmpProto, BouncyCastleClientAgainstOurServerOverHttp) {
    std::string why;
    // Without a class path the test fails and prints the reason, so a peer that could not be
    // compiled is not passed over in silence.
    const std::string cp = bc_classes("CmpPeer", &why);
    ASSERT_FALSE(cp.empty()) << why;
    for (const BcProtection &p : kBcProtections) {
        SCOPED_TRACE(p.name);
        Server s;
        give_task_sockets(opener_);
        HttpCmpServer http(opener_, s.srv.get());
        // The secret contains spaces, hence the single quotes for the shell. The timeout ends a
        // peer that hangs, which would otherwise block the test run.
        std::string cmd = "timeout 120 java -cp " + cp + " CmpPeer " + std::to_string(http.port()) + " '" +
                          std::string(reinterpret_cast<const char *>(kSecret)) + "'";
        if (p.signature) {
            // The directory as an extra argument makes the peer sign with the fixtures'
            // certificates instead of using the MAC.
            cmd += " " + fx().dir;
        }
        const kvrl_test::Ran ran = kvrl_test::run(cmd);
        EXPECT_EQ(0, ran.status) << ran.out << logs();
        EXPECT_NE(std::string::npos, ran.out.find("ip CN=bc client")) << ran.out;
        EXPECT_NE(std::string::npos, ran.out.find("pkiconf")) << ran.out;
        EXPECT_NE(std::string::npos, ran.out.find("rp ")) << ran.out;
        if (p.signature) {
            EXPECT_NE(std::string::npos, ran.out.find("signing as CN=client-p256")) << ran.out;
        }
        EXPECT_EQ(1, s.ca.certconfs);
        // The mock CA numbers from 1000, so such a serial number shows that the peer revoked the
        // certificate it had just been given.
        EXPECT_GE(s.ca.revoked_serial, 1000);
    }
}

// Our client against Bouncy Castle's CMP server
// (test/vectors/cmp/CmpPeerServer.java): an ir with certConf, then rr of the
// new certificate, over HTTP on loopback.
TEST_F(CmpProto, OurClientAgainstBouncyCastleServerOverHttp) {
    std::string why;
    const std::string cp = bc_classes("CmpPeerServer", &why);
    ASSERT_FALSE(cp.empty()) << why;
    for (const BcProtection &p : kBcProtections) {
        SCOPED_TRACE(p.name);
        std::string cmd = "timeout 90 java -cp " + cp + " CmpPeerServer '" +
                          std::string(reinterpret_cast<const char *>(kSecret)) + "' 3";
        if (p.signature) {
            cmd += " " + fx().dir;
        }
        // Puts the peer's error output into the same pipe, so exceptions it prints end up in the
        // text that is searched below.
        cmd += " 2>&1";
        FILE *peer = popen(cmd.c_str(), "r");
        ASSERT_NE(nullptr, peer);
        char line[256] = "";
        int port = 0;
        // The peer chooses its port and prints it. Other lines before it leave port at 0 and are
        // skipped; if the peer ends without naming one, fgets returns null and the assertion shows
        // the last line.
        while (port == 0 && std::fgets(line, sizeof line, peer) != nullptr) {
            std::sscanf(line, "port %d", &port);
        }
        ASSERT_NE(0, port) << line;
        give_task_sockets(opener_);
        // The client helpers want a server to point to. Its transfer callback is replaced by
        // over_http before anything is sent, so this one handles no request.
        Server unused;
        // Builds a new client for each of the two transactions, because a context that has run one
        // cannot start another without being initialised again.
        auto client = [&] {
            if (!p.signature) {
                return mac_client(unused, "client of bc");
            }
            Ctx c = signed_client(unused, "p256");
            Name n = name_of("client of bc");
            KVRL_CMP_CTX_set1_subjectName(c.get(), n.get());
            return c;
        };
        Ctx c = client();
        over_http(c.get(), port);
        X509 *cert = KVRL_CMP_exec_certreq(c.get(), KVRL_CMP_PKIBODY_IR, nullptr);
        EXPECT_NE(nullptr, cert) << errors() << logs();
        if (cert != nullptr) {
            Name bc = name_of("bc server");
            EXPECT_EQ(0, X509_NAME_compare(bc.get(), X509_get0_issuer(cert)));
            Ctx r = client();
            over_http(r.get(), port);
            // cert belongs to c, which is still alive here; r takes its own hold on it.
            KVRL_CMP_CTX_set1_oldCert(r.get(), cert);
            EXPECT_EQ(1, KVRL_CMP_exec_RR_ses(r.get())) << errors() << logs();
        }
        std::string rest;
        // Reads until the peer closes its output, so pclose does not wait for a process that is
        // blocked on a full pipe, and the complete log is there for the checks.
        while (std::fgets(line, sizeof line, peer) != nullptr) {
            rest += line;
        }
        pclose(peer);
        EXPECT_EQ(std::string::npos, rest.find("error")) << rest;
        EXPECT_NE(std::string::npos, rest.find("request 24")) << rest;  // certConf
        EXPECT_NE(std::string::npos, rest.find("request 11")) << rest;  // rr
        if (p.signature) {
            EXPECT_NE(std::string::npos, rest.find("signed by CN=client-p256")) << rest;
        }
    }
}

// ---- Headers, construction and access -------------------------------------------

TEST_F(CmpProto, HeadersOfOneTransaction) {
    Server s;
    Ctx c = mac_client(s);
    // Both messages come from one context, which keeps the transactionID from the first on. The
    // ids must therefore agree, while each message draws a fresh senderNonce.
    CmpMsg a(kvrl_cmp_genm_from_ctx(c.get()));
    CmpMsg b(kvrl_cmp_genm_from_ctx(c.get()));
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(0, ASN1_OCTET_STRING_cmp(KVRL_CMP_HDR_get0_transactionID(a->header),
                                       KVRL_CMP_HDR_get0_transactionID(b->header)));
    EXPECT_NE(0, ASN1_OCTET_STRING_cmp(a->header->senderNonce, b->header->senderNonce));
    EXPECT_EQ(nullptr, KVRL_CMP_HDR_get0_recipNonce(a->header));
    // The line about a new transaction may appear once only, although two messages were built; the
    // second one continues the first.
    int starts = 0;
    for (const std::string &l : log_lines()) {
        starts += l.find("Starting new transaction with ID=") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(1, starts);
    // The id as upper-case hex byte pairs separated by colons.
    EXPECT_TRUE(std::any_of(log_lines().begin(), log_lines().end(), [](const std::string &l) {
        // Fifteen pairs followed by a colon and one without make sixteen bytes, the length of a
        // transactionID.
        return std::regex_search(l, std::regex("Starting new transaction with ID=([0-9A-F]{2}:){15}[0-9A-F]{2}$"));
    })) << logs();
    EXPECT_EQ(nullptr, KVRL_CMP_HDR_get0_geninfo_ITAVs(a->header));
    EXPECT_EQ(nullptr, KVRL_CMP_HDR_get0_transactionID(nullptr));
    EXPECT_TRUE(queued_cmp_reason(CMP_R_NULL_ARGUMENT));
    // Body types run from 0 to 26, so 27 and -1 are the nearest values outside on either side.
    EXPECT_STREQ("illegal body type", kvrl_cmp_bodytype_name(27));
    EXPECT_STREQ("illegal body type", kvrl_cmp_bodytype_name(-1));
    EXPECT_STREQ("POLLREP", kvrl_cmp_bodytype_name(26));
    EXPECT_EQ(KVRL_CMP_BODYTYPE_NONE, KVRL_CMP_MSG_get_bodytype(nullptr));
}

TEST_F(CmpProto, UpdatingABuiltMessage) {
    Server s;
    Ctx c = mac_client(s);
    CmpMsg m(kvrl_cmp_genm_from_ctx(c.get()));
    ASSERT_NE(nullptr, m);
    // Clearing the id in the context makes the update draw a new one, which has to end up in both
    // the context and the message.
    KVRL_CMP_CTX_set1_transactionID(c.get(), nullptr);
    ASSERT_EQ(1, KVRL_CMP_MSG_update_transactionID(c.get(), m.get()));
    EXPECT_EQ(0, ASN1_OCTET_STRING_cmp(c->transactionID, m->header->transactionID));
    // The header is covered by the MAC, so this passes only if the update also renewed the
    // protection.
    EXPECT_EQ(1, KVRL_CMP_validate_msg(s.ctx(), m.get())) << first_cmp_reason();
    ASN1_OCTET_STRING *nonce = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(nonce, reinterpret_cast<const unsigned char *>("0123456789abcdef"), 16);
    kvrl_cmp_ctx_set1_recipNonce(c.get(), nonce);
    ASN1_OCTET_STRING_free(nonce);
    ASSERT_EQ(1, KVRL_CMP_MSG_update_recipNonce(c.get(), m.get()));
    EXPECT_EQ(0, ASN1_OCTET_STRING_cmp(c->recipNonce, KVRL_CMP_HDR_get0_recipNonce(KVRL_CMP_MSG_get0_header(m.get()))));
    EXPECT_EQ(1, KVRL_CMP_validate_msg(s.ctx(), m.get())) << first_cmp_reason();
    // The certificate request's public key.
    CmpMsg ir(kvrl_cmp_certreq_new(c.get(), KVRL_CMP_PKIBODY_IR, nullptr));
    ASSERT_NE(nullptr, ir);
    X509_PUBKEY *pk = KVRL_CMP_MSG_get0_certreq_publickey(ir.get());
    ASSERT_NE(nullptr, pk);
    EXPECT_EQ(1, EVP_PKEY_compare_keys(X509_PUBKEY_get0(pk), KVRL_CMP_CTX_get0_newPkey(c.get(), 0)));
    // A genm holds no certificate request, so asking for its key is an error and not merely an
    // empty result.
    EXPECT_EQ(nullptr, KVRL_CMP_MSG_get0_certreq_publickey(m.get()));
    EXPECT_TRUE(queued_cmp_reason(CMP_R_UNEXPECTED_PKIBODY));
    // A CRMF message built by the context for a key update needs a reference
    // certificate.
    EXPECT_EQ(nullptr, KVRL_CMP_CTX_setup_CRM(c.get(), 1, 0));
    EXPECT_TRUE(queued_cmp_reason(CMP_R_MISSING_REFERENCE_CERT));
    // The BIO forms.
    BIO *mem = BIO_new(BIO_s_mem());
    EXPECT_EQ(1, i2d_KVRL_CMP_MSG_bio(mem, m.get()));
    CmpMsg back(d2i_KVRL_CMP_MSG_bio(mem, nullptr));
    BIO_free(mem);
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(der_msg(m.get()), der_msg(back.get()));
}

// The builders' and the protection's edge cases, on messages built here.
TEST_F(CmpProto, BuiltMessagesAndTheirProtection) {
    Server s;
    // A context with neither certificates nor names: empty directory names
    // in sender and recipient, and no recipNonce in the first message.
    Ctx bare(KVRL_CMP_CTX_new(nullptr, nullptr));
    CmpMsg m0(kvrl_cmp_msg_create(bare.get(), KVRL_CMP_PKIBODY_GENM));
    ASSERT_NE(nullptr, m0);
    EXPECT_EQ(GEN_DIRNAME, m0->header->sender->type);
    EXPECT_EQ(GEN_DIRNAME, m0->header->recipient->type);
    EXPECT_EQ(1, kvrl_cmp_name_is_empty_dn(m0->header->sender));
    EXPECT_EQ(1, kvrl_cmp_name_is_empty_dn(m0->header->recipient));
    EXPECT_EQ(nullptr, m0->header->recipNonce);
    CmpMsg pk(kvrl_cmp_msg_create(bare.get(), KVRL_CMP_PKIBODY_PKICONF));
    ASSERT_NE(nullptr, pk);
    // ITAVs belong in general messages; a pkiconf has no place for one, so the push is refused
    // although the ITAV is null anyway.
    EXPECT_EQ(0, kvrl_cmp_msg_gen_push0_ITAV(pk.get(), nullptr));
    EXPECT_TRUE(queued_cmp_reason(CMP_R_INVALID_ARGS));
    // Sending unprotected with nothing that names the sender.
    KVRL_CMP_CTX_set_option(bare.get(), KVRL_CMP_OPT_SEND_UNPROTECTED, 1);
    // Neither a name nor a reference identifies the sender, and an unprotected message offers the
    // receiver no other hint about who sent it.
    EXPECT_EQ(0, kvrl_cmp_msg_protect(bare.get(), m0.get()));
    EXPECT_EQ(CMP_R_MISSING_SENDER_IDENTIFICATION, first_cmp_reason());
    // The same with a MAC already computed: the refused message keeps
    // neither the MAC nor its algorithm.
    Ctx secret_only(KVRL_CMP_CTX_new(nullptr, nullptr));
    KVRL_CMP_CTX_set1_secretValue(secret_only.get(), kSecret, sizeof(kSecret) - 1);
    CmpMsg m1(kvrl_cmp_msg_create(secret_only.get(), KVRL_CMP_PKIBODY_GENM));
    ASSERT_NE(nullptr, m1);
    EXPECT_EQ(0, kvrl_cmp_msg_protect(secret_only.get(), m1.get()));
    EXPECT_EQ(CMP_R_MISSING_SENDER_IDENTIFICATION, first_cmp_reason());
    // A caller that ignores the failure must not be left with a message that looks protected, so
    // both fields have to be empty again.
    EXPECT_EQ(nullptr, m1->protection);
    EXPECT_EQ(nullptr, m1->header->protectionAlg);
    // A revocation request needs something to name the certificate.
    EXPECT_EQ(nullptr, kvrl_cmp_rr_new(bare.get()));
    // This refusal queues no error; callers can rely on nothing but the null result.
    EXPECT_EQ(0u, ERR_peek_oldest_code());

    // A secret and a signing key: the MAC wins, and only extraCertsOut goes.
    Ctx both = mac_client(s);
    Cert rsa = cert_of("rsa");
    Key rsa_key = key_of("rsa");
    Cert ca = cert_of("ca");
    KVRL_CMP_CTX_set1_cert(both.get(), rsa.get());
    KVRL_CMP_CTX_set1_pkey(both.get(), rsa_key.get());
    KOVREL_SK *out = KOVREL_sk_create();
    // The list borrows the certificate, and the context takes its own copy of the list, so only
    // the list itself is released.
    KOVREL_sk_append(out, ca.get());
    KVRL_CMP_CTX_set1_extraCertsOut(both.get(), out);
    KOVREL_sk_release(out);
    CmpMsg mac(kvrl_cmp_genm_from_ctx(both.get()));
    ASSERT_NE(nullptr, mac) << errors();
    EXPECT_EQ(NID_id_PasswordBasedMAC, kvrl_cmp_hdr_protection_nid(mac->header));
    // One entry, although the context also has the rsa certificate: with a MAC the client's own
    // certificate does not help the receiver and is left out.
    ASSERT_EQ(1, KOVREL_sk_count(mac->extraCerts));
    EXPECT_EQ(0, X509_compare(ca.get(), static_cast<X509 *>(KOVREL_sk_get(mac->extraCerts, 0))));
    // Protecting twice replaces the protection; extraCerts stay as they were.
    ASSERT_EQ(1, kvrl_cmp_msg_protect(both.get(), mac.get()));
    EXPECT_EQ(1, KOVREL_sk_count(mac->extraCerts));
    EXPECT_EQ(1, KVRL_CMP_validate_msg(s.ctx(), mac.get())) << errors();

    // A self-signed own certificate is not put into extraCerts.
    Ctx evil = signed_client(s, "evil");
    CmpMsg ss(kvrl_cmp_genm_from_ctx(evil.get()));
    ASSERT_NE(nullptr, ss) << errors();
    EXPECT_EQ(nullptr, ss->extraCerts);
    ERR_clear_all();

    // Ed25519 signs without a digest although signing_digest is SHA256.
    Ctx ed = signed_client(s, "ed25519");
    CmpMsg eds(kvrl_cmp_genm_from_ctx(ed.get()));
    ASSERT_NE(nullptr, eds) << errors();
    EXPECT_EQ(NID_ED25519, kvrl_cmp_hdr_protection_nid(eds->header));
    EXPECT_EQ(1, KVRL_CMP_validate_msg(s.ctx(), eds.get())) << errors();

    // A senderKID that matches no candidate: the data names sender and kid.
    Ctx p256 = signed_client(s, "p256");
    CmpMsg kid(kvrl_cmp_genm_from_ctx(p256.get()));
    ASSERT_NE(nullptr, kid);
    // The bytes "ab" are 61 and 62 in hex, which is how the id shows up in the error data and the
    // log.
    ASSERT_EQ(1, ASN1_OCTET_STRING_set(kid->header->senderKID, reinterpret_cast<const unsigned char *>("ab"), 2));
    X509_ALGOR_free(kid->header->protectionAlg);
    kid->header->protectionAlg = X509_ALGOR_new();
    ASN1_BIT_STRING_free(kid->protection);
    // The changed header made the old signature invalid, so algorithm and protection are dropped
    // and made again with the client's key. The signature is then good, and the lookup by
    // senderKID is what fails.
    kid->protection = kvrl_cmp_calc_protection(p256.get(), kid.get());
    ASSERT_NE(nullptr, kid->protection);
    EXPECT_EQ(0, KVRL_CMP_validate_msg(s.ctx(), kid.get()));
    std::string data;
    EXPECT_EQ(CMP_R_NO_SUITABLE_SENDER_CERT, first_cmp_reason(&data));
    EXPECT_NE(std::string::npos, data.find("for msg sender name = ")) << data;
    EXPECT_NE(std::string::npos, data.find(" and for msg senderKID = 61:62")) << data;
    // The logged second search explains the refusal.
    for (const char *line : {"6 trying to verify msg signature with a valid cert that..", "6 matches msg sender    = ",
                             "6 matches msg senderKID = 61:62", "6  considering cert from extraCerts with..",
                             "6  cert Subject Key Identifier = ", "6  does not match senderKID    = 61:62"}) {
        EXPECT_TRUE(logged(line)) << line << "\n" << logs();
    }

    // Files that hold no message, or do not exist, give no message.
    kvrl_test::TempFile junk(Bytes{0x30, 0x03, 0x02, 0x01, 0x02});
    EXPECT_EQ(nullptr, KVRL_CMP_MSG_read(junk.path().c_str(), nullptr, nullptr));
    EXPECT_EQ(nullptr, KVRL_CMP_MSG_read("/nonexistent-dir/x.der", nullptr, nullptr));
    EXPECT_EQ(nullptr, KVRL_CMP_MSG_read(nullptr, nullptr, nullptr));
    EXPECT_TRUE(queued_cmp_reason(CMP_R_NULL_ARGUMENT));

    // Validation refusals before any certificate is looked at.
    Ctx plain = mac_client(s);
    KVRL_CMP_CTX_set_option(plain.get(), KVRL_CMP_OPT_SEND_UNPROTECTED, 1);
    CmpMsg unp(kvrl_cmp_genm_from_ctx(plain.get()));
    ASSERT_NE(nullptr, unp);
    EXPECT_EQ(0, KVRL_CMP_validate_msg(s.ctx(), unp.get()));
    EXPECT_EQ(CMP_R_MISSING_PROTECTION, first_cmp_reason());
    // The p256 client was never given a shared secret, so it cannot check the MAC-protected
    // message at all.
    EXPECT_EQ(0, KVRL_CMP_validate_msg(p256.get(), mac.get()));
    EXPECT_EQ(CMP_R_MISSING_SECRET, first_cmp_reason());
    // Works on a copy, so the MAC-protected original is left as it was.
    CmpMsg dh(KVRL_CMP_MSG_dup(mac.get()));
    ASSERT_NE(nullptr, dh);
    X509_ALGOR_set0(dh->header->protectionAlg, OBJ_nid2obj(NID_id_DHBasedMac), V_ASN1_UNDEF, nullptr);
    EXPECT_EQ(0, KVRL_CMP_validate_msg(s.ctx(), dh.get()));
    EXPECT_EQ(CMP_R_UNSUPPORTED_PROTECTION_ALG_DHBASEDMAC, first_cmp_reason());
    Ctx pinned = signed_client(s, "p256");
    // The message was signed with the ed25519 fixture's key, while the client pins the rsa
    // certificate, so the pinned key cannot verify it.
    KVRL_CMP_CTX_set1_srvCert(pinned.get(), rsa.get());
    EXPECT_EQ(0, KVRL_CMP_validate_msg(pinned.get(), eds.get()));
    EXPECT_TRUE(queued_cmp_reason(CMP_R_SRVCERT_DOES_NOT_VALIDATE_MSG));
    // A MAC client gets no trust store from its helper, so a signed message leaves it without
    // anything to validate the signer against.
    Ctx no_store = mac_client(s);
    EXPECT_EQ(0, KVRL_CMP_validate_msg(no_store.get(), eds.get()));
    EXPECT_EQ(CMP_R_MISSING_TRUST_ANCHOR, first_cmp_reason());

    // Unprotected-update of an unprotected message changes only the id.
    KVRL_CMP_CTX_set1_transactionID(plain.get(), nullptr);
    ASSERT_EQ(1, KVRL_CMP_MSG_update_transactionID(plain.get(), unp.get()));
    EXPECT_EQ(0, ASN1_OCTET_STRING_cmp(plain->transactionID, unp->header->transactionID));
    EXPECT_EQ(nullptr, unp->header->protectionAlg);
    EXPECT_EQ(nullptr, unp->protection);

    // Error messages: code 0 without details has no errorDetails; a code
    // packing a known library and reason lists their texts first.
    Pkisi rej(kvrl_cmp_statusinfo_new(KVRL_CMP_PKISTATUS_rejection, 0, nullptr));
    CmpMsg e0(kvrl_cmp_error_new(both.get(), rej.get(), 0, nullptr, 0));
    ASSERT_NE(nullptr, e0);
    EXPECT_EQ(nullptr, e0->body->value.error->errorDetails);
    // The code packs a library and a reason that have texts, so those two come first in the
    // details and the given text third. The final 1 asks for an unprotected message.
    CmpMsg e1(kvrl_cmp_error_new(both.get(), rej.get(), ERR_PACK(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT), "details", 1));
    ASSERT_NE(nullptr, e1);
    EXPECT_EQ(nullptr, e1->protection);
    const KOVREL_SK *det = e1->body->value.error->errorDetails;
    ASSERT_EQ(3, KOVREL_sk_count(det));
    const char *want[] = {"CMP routines", "null argument", "details"};
    for (int i = 0; i < 3; i++) {
        const auto *u = static_cast<const ASN1_UTF8STRING *>(KOVREL_sk_get(det, i));
        EXPECT_EQ(want[i],
                  std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(u)), ASN1_STRING_length(u)));
    }

    // Certificate responses: a rejection built with the unprotected-errors
    // flag goes unprotected; a certificate with a central key and no
    // validated requester fails in the enveloping step.
    CmpMsg rip(kvrl_cmp_certrep_new(both.get(), KVRL_CMP_PKIBODY_IP, 0, rej.get(), nullptr, nullptr, nullptr, nullptr,
                                    nullptr, 1));
    ASSERT_NE(nullptr, rip);
    EXPECT_EQ(nullptr, rip->protection);
    EXPECT_EQ(nullptr, rip->header->protectionAlg);
    Pkisi acc(kvrl_cmp_statusinfo_new(KVRL_CMP_PKISTATUS_accepted, 0, nullptr));
    Key central = key_of("p256");
    // A signing server context that has validated no request, so no certificate of a requester is
    // there to encrypt the central key to.
    Ctx signer = signed_client(s, "rsa");
    EXPECT_EQ(nullptr, kvrl_cmp_certrep_new(signer.get(), KVRL_CMP_PKIBODY_IP, 0, acc.get(), rsa.get(), central.get(),
                                            nullptr, nullptr, nullptr, 0));
    std::string seen = errors();
    EXPECT_NE(std::string::npos, seen.find(":58/117:")) << seen;
    EXPECT_EQ(std::string::npos, seen.find(":58/206:")) << seen;

    // Lookups by request id: an id below -1 is skipped with its reason.
    CmpMsg ip(kvrl_cmp_certrep_new(both.get(), KVRL_CMP_PKIBODY_IP, 0, acc.get(), rsa.get(), nullptr, nullptr, nullptr,
                                   nullptr, 0));
    ASSERT_NE(nullptr, ip);
    auto *crep = static_cast<KVRL_CMP_CERTRESPONSE *>(KOVREL_sk_get(ip->body->value.ip->response, 0));
    ASN1_INTEGER_set(crep->certReqId, -5);
    EXPECT_EQ(nullptr, kvrl_cmp_certrepmessage_get0_certresponse(ip->body->value.ip, 0));
    seen = errors();
    // The order of two errors is compared by their positions in the text. An absent first one
    // gives npos and fails the comparison, but an absent second one would pass it, which is why
    // the next check looks for that one.
    EXPECT_LT(seen.find(":58/108:"), seen.find(":58/113:expected certReqId = 0\n")) << seen;
    EXPECT_NE(std::string::npos, seen.find(":58/113:expected certReqId = 0\n")) << seen;
    // Puts the id back to 0, because the same response is used for the certificate checks that
    // follow.
    ASN1_INTEGER_set(crep->certReqId, 0);
    // A plain certificate where a central key was asked for.
    KVRL_CMP_CTX_set_option(both.get(), KVRL_CMP_OPT_POPO_KIND, KVRL_CRMF_POPO_NONE);
    // The client wants a key made for it, so a response that brings a certificate without one is
    // refused, although the certificate itself is readable.
    EXPECT_EQ(nullptr, kvrl_cmp_certresponse_get1_cert(both.get(), crep));
    EXPECT_EQ(CMP_R_MISSING_CENTRAL_GEN_KEY, first_cmp_reason());
    KVRL_CMP_CTX_set_option(both.get(), KVRL_CMP_OPT_POPO_KIND, KVRL_CRMF_POPO_SIGNATURE);
    // A get1 function: the certificate is ours, and Cert frees it.
    Cert got(kvrl_cmp_certresponse_get1_cert(both.get(), crep));
    EXPECT_EQ(0, X509_compare(rsa.get(), got.get()));

    // Certificate requests: a p10cr takes no CRMF message and needs p10CSR.
    Msg crm(KVRL_CMP_CTX_setup_CRM(both.get(), 0, 0));
    ASSERT_NE(nullptr, crm);
    // The CRMF message describes a request in another format, so giving it together with a p10cr
    // is a contradiction. The call after it passes none, but then the context has no PKCS#10
    // request either.
    EXPECT_EQ(nullptr, kvrl_cmp_certreq_new(both.get(), KVRL_CMP_PKIBODY_P10CR, crm.get()));
    EXPECT_EQ(CMP_R_INVALID_ARGS, first_cmp_reason());
    EXPECT_EQ(nullptr, kvrl_cmp_certreq_new(both.get(), KVRL_CMP_PKIBODY_P10CR, nullptr));
    seen = errors();
    // As above, the order check passes when the second error is absent, so its presence is checked
    // separately.
    EXPECT_LT(seen.find(":58/121:"), seen.find(":58/163:")) << seen;
    EXPECT_NE(std::string::npos, seen.find(":58/163:")) << seen;
    // Templates: pushed subjectAltNames and no subject make the extension
    // critical; a validity of that many days; central key generation keeps
    // the key's algorithm and drops its bits, and needs no private key.
    Ctx tpl(KVRL_CMP_CTX_new(nullptr, nullptr));
    GENERAL_NAME *dns = GENERAL_NAME_new();
    ASN1_IA5STRING *host = ASN1_IA5STRING_new();
    ASN1_STRING_set1_data(host, "a.example", 9);
    GENERAL_NAME_set0_value(dns, GEN_DNS, host);
    ASSERT_EQ(1, KVRL_CMP_CTX_push1_subjectAltName(tpl.get(), dns));
    GENERAL_NAME_free(dns);
    // This context has no newPkey; the key set here as the client's own is the one the template
    // falls back on.
    ASSERT_EQ(1, KVRL_CMP_CTX_set1_pkey(tpl.get(), central.get()));
    KVRL_CMP_CTX_set_option(tpl.get(), KVRL_CMP_OPT_VALIDITY_DAYS, 30);
    // The arguments say no key update and request id 7; the id is found again in the message
    // below.
    Msg san(KVRL_CMP_CTX_setup_CRM(tpl.get(), 0, 7));
    ASSERT_NE(nullptr, san) << errors();
    const KVRL_CRMF_CERTTEMPLATE *t = KVRL_CRMF_MSG_get0_tmpl(san.get());
    EXPECT_EQ(7, KVRL_CRMF_MSG_get_certReqId(san.get()));
    EXPECT_EQ(nullptr, KVRL_CRMF_CERTTEMPLATE_get0_subject(t));
    EXPECT_EQ(nullptr, t->serialNumber);
    ASSERT_EQ(1, KOVREL_sk_count(t->extensions));
    const auto *ext = static_cast<const X509_EXTENSION *>(KOVREL_sk_get(t->extensions, 0));
    EXPECT_EQ(NID_subjectAltName, OBJ_obj2nid(X509_EXTENSION_get0_object(ext)));
    EXPECT_EQ(1, X509_EXTENSION_get_critical(ext));
    ASSERT_NE(nullptr, t->validity);
    int days = 0;
    int secs = 0;
    // The difference comes out as whole days and remaining seconds, so 30 and 0 mean that both
    // ends were computed from the same moment.
    ASSERT_EQ(1, ASN1_TIME_diff(&days, &secs, t->validity->notBefore, t->validity->notAfter));
    EXPECT_EQ(30, days);
    EXPECT_EQ(0, secs);
    Ctx cen(KVRL_CMP_CTX_new(nullptr, nullptr));
    Name cn = name_of("central");
    KVRL_CMP_CTX_set1_subjectName(cen.get(), cn.get());
    KVRL_CMP_CTX_set1_secretValue(cen.get(), kSecret, sizeof(kSecret) - 1);
    Key pub = key_of("p256");
    KVRL_CMP_CTX_set0_newPkey(cen.get(), 0, pub.release());
    KVRL_CMP_CTX_set_option(cen.get(), KVRL_CMP_OPT_POPO_KIND, KVRL_CRMF_POPO_NONE);
    CmpMsg cir(kvrl_cmp_certreq_new(cen.get(), KVRL_CMP_PKIBODY_IR, nullptr));
    ASSERT_NE(nullptr, cir) << errors();
    const X509_PUBKEY *bare_key = KVRL_CMP_MSG_get0_certreq_publickey(cir.get());
    ASSERT_NE(nullptr, bare_key);
    EXPECT_EQ(NID_id_ecPublicKey, OBJ_obj2nid(bare_key->algor->algorithm));
    // The algorithm is named but the key bits are empty, which is how the request says that the
    // server should make the key.
    EXPECT_EQ(0, ASN1_STRING_length(bare_key->public_key));

    // certConf of a certificate signed with ECDSA and SHA256 keeps pvno 2
    // and names no hashAlg; failure bits beyond bit 26 are refused.
    Cert ecdsa = cert_of("p256");
    // The set0 call takes over the certificate, so it gets a copy and ecdsa keeps its own.
    ASSERT_EQ(1, kvrl_cmp_ctx_set0_newCert(cen.get(), X509_dup(ecdsa.get())));
    CmpMsg conf(kvrl_cmp_certConf_new(cen.get(), -1, 0, "fine"));
    ASSERT_NE(nullptr, conf) << errors();
    EXPECT_EQ(2, kvrl_cmp_hdr_read_pvno(conf->header));
    const auto *cst = static_cast<const KVRL_CMP_CERTSTATUS *>(KOVREL_sk_get(conf->body->value.certConf, 0));
    ASSERT_NE(nullptr, cst);
    EXPECT_EQ(nullptr, cst->hashAlg);
    // 32 bytes is the length of a SHA-256 digest, the one used in the certificate's signature.
    EXPECT_EQ(32, ASN1_STRING_length(cst->certHash));
    EXPECT_EQ(-1, ASN1_INTEGER_get(cst->certReqId));
    EXPECT_EQ(KVRL_CMP_PKISTATUS_accepted, kvrl_cmp_pkisi_status_of(cst->statusInfo));
    // The highest defined failure bit is 26, so 1 << 27 is the first value out of range.
    EXPECT_EQ(nullptr, kvrl_cmp_certConf_new(cen.get(), 0, 1 << 27, nullptr));
    EXPECT_EQ(CMP_R_FAIL_INFO_OUT_OF_RANGE, first_cmp_reason());
    // Request ids other than -1 and 0 are not confirmed; here too the null result comes without a
    // queued error.
    EXPECT_EQ(nullptr, kvrl_cmp_certConf_new(cen.get(), 1, 0, nullptr));
    EXPECT_EQ(0u, ERR_peek_oldest_code());

    // A PKCS#10 request whose extensions cannot be read is not enrolled
    // without them.
    X509_REQ *bad = X509_REQ_new();
    ASSERT_NE(nullptr, bad);
    const unsigned char not_extensions[] = {0x02, 0x01, 0x01};
    EXPECT_EQ(1, X509_REQ_set_pubkey(bad, central.get()));
    EXPECT_EQ(1, X509_REQ_add1_attr_by_NID(bad, NID_extReq, V_ASN1_SEQUENCE, not_extensions, 3)) << errors();
    EXPECT_EQ(nullptr, X509_REQ_get_extensions(bad));
    ERR_clear_all();
    // Written straight into the field, past the setter. The context owns the request from here on
    // and frees it, so there is no X509_REQ_free in this test.
    both->p10CSR = bad;  // unsigned: the context takes it as it is
    Msg none(KVRL_CMP_CTX_setup_CRM(both.get(), 0, 0));
    EXPECT_EQ(nullptr, none);
    ERR_clear_all();
}

TEST_F(CmpProto, ServerFlagsForUnprotectedRequestsAndRaVerified) {
    // An unprotected request passes only when the server accepts them; the
    // answer is then signed (the request was not MAC-protected).
    for (const bool accept : {false, true}) {
        Server s;
        KVRL_CMP_SRV_CTX_set_accept_unprotected(s.srv.get(), accept ? 1 : 0);
        Ctx c = mac_client(s);
        KVRL_CMP_CTX_set_option(c.get(), KVRL_CMP_OPT_SEND_UNPROTECTED, 1);
        // A MAC client has no trust store, but the answer to an unprotected request is signed, so
        // it needs the CA to check it.
        KVRL_CMP_CTX_set0_trustedStore(c.get(), store_with({"ca"}));
        Recorder rec;
        record(c.get(), rec, s);
        X509 *cert = KVRL_CMP_exec_certreq(c.get(), KVRL_CMP_PKIBODY_IR, nullptr);
        EXPECT_EQ(accept, cert != nullptr) << errors() << logs();
        EXPECT_EQ(accept, logged("ignoring missing protection of request message"));
        CmpMsg first(msg_of(rec.responses.at(0)));
        // With acceptance off the server refuses the message as a whole and answers with an error,
        // so the mock CA is not consulted.
        EXPECT_EQ(accept ? KVRL_CMP_PKIBODY_IP : KVRL_CMP_PKIBODY_ERROR, KVRL_CMP_MSG_get_bodytype(first.get()));
        ERR_clear_all();
    }
    // The raVerified proof of possession passes only when the server accepts
    // it; otherwise the answer is a rejection with badPOP.
    for (const bool accept : {false, true}) {
        Server s;
        KVRL_CMP_SRV_CTX_set_accept_raverified(s.srv.get(), accept ? 1 : 0);
        Ctx c = mac_client(s);
        // The client merely claims that a registration authority has checked the key; it sends no
        // proof of its own.
        KVRL_CMP_CTX_set_option(c.get(), KVRL_CMP_OPT_POPO_KIND, KVRL_CRMF_POPO_RAVERIFIED);
        Recorder rec;
        record(c.get(), rec, s);
        X509 *cert = KVRL_CMP_exec_certreq(c.get(), KVRL_CMP_PKIBODY_IR, nullptr);
        EXPECT_EQ(accept, cert != nullptr) << errors();
        if (!accept) {
            CmpMsg ip(msg_of(rec.responses.at(0)));
            // The refusal comes inside an ip, as the status of the certificate response, and not
            // as an error message: the message was in order, only the proof was not.
            const auto *crep = static_cast<KVRL_CMP_CERTRESPONSE *>(KOVREL_sk_get(ip->body->value.ip->response, 0));
            EXPECT_EQ(1, kvrl_cmp_pkisi_check_pkifailureinfo(crep->status, KVRL_CMP_PKIFAILUREINFO_badPOP));
        }
        ERR_clear_all();
    }
}

TEST_F(CmpProto, CertificatePathValidation) {
    Ctx c(KVRL_CMP_CTX_new(nullptr, nullptr));
    Cert leaf = cert_of("p256");
    Store good(store_with({"ca"}));
    Store other(store_with({"evil"}));
    // The store is passed in, so the context needs none of its own; the outcome depends on the
    // anchor in that store alone.
    EXPECT_EQ(1, KVRL_CMP_validate_cert_path(c.get(), good.get(), leaf.get()));
    EXPECT_EQ(0, KVRL_CMP_validate_cert_path(c.get(), other.get(), leaf.get()));
    EXPECT_EQ(0, KVRL_CMP_validate_cert_path(c.get(), nullptr, leaf.get()));
    EXPECT_TRUE(queued_cmp_reason(CMP_R_MISSING_TRUST_STORE));
}

TEST_F(CmpProto, ServerContextAccessors) {
    EXPECT_EQ(nullptr, KVRL_CMP_SRV_CTX_get0_cmp_ctx(nullptr));
    EXPECT_EQ(0, KVRL_CMP_SRV_CTX_set_accept_raverified(nullptr, 1));
    EXPECT_EQ(0, KVRL_CMP_SRV_CTX_set_accept_unprotected(nullptr, 1));
    EXPECT_TRUE(queued_cmp_reason(CMP_R_NULL_ARGUMENT));
    SrvCtx srv(KVRL_CMP_SRV_CTX_new(nullptr, nullptr));
    // The custom pointer is handed back as it was given, so the address of a plain int will do.
    int custom = 0;
    EXPECT_EQ(1, KVRL_CMP_SRV_CTX_init(srv.get(), &custom, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(&custom, KVRL_CMP_SRV_CTX_get0_custom_ctx(srv.get()));
    // The value before a request has come in. It differs from both -1 and 0, the ids that requests
    // in these tests carry.
    EXPECT_EQ(-2, srv->certReqId);
    EXPECT_EQ(1, KVRL_CMP_SRV_CTX_set_accept_raverified(srv.get(), 5));
    // Flags are stored as 0 or 1, so the 5 given above reads back as 1.
    EXPECT_EQ(1, srv->accept_raverified);
    EXPECT_EQ(nullptr, KVRL_CMP_CTX_server_perform(nullptr, nullptr));
    Ctx c(KVRL_CMP_CTX_new(nullptr, nullptr));
    EXPECT_EQ(nullptr, KVRL_CMP_MSG_http_perform(c.get(), nullptr));
    EXPECT_TRUE(queued_cmp_reason(CMP_R_NULL_ARGUMENT));
}

// A centrally generated key is secret until its owner decrypts it: no
// block the building of its response releases still holds its encoding.
// An opener of its own whose allocator records every released block.
TEST(CmpCentralKey, NoPlaintextCopyOfTheKeyIsReleasedUnwiped) {
    ASSERT_TRUE(fx().ready) << "certtool fixtures";
    kvrl_test::Opener o;
    o.run([&] {
        // Installed before a context or key is made, so that the blocks of this test come from the
        // recording allocator and are examined when they are released.
        ASSERT_EQ(1, CRYPTO_mem_set_hooks(kvrl_test::recording_alloc, kvrl_test::recording_resize,
                                          kvrl_test::recording_release));
        Ctx c(KVRL_CMP_CTX_new(nullptr, nullptr));
        Cert srv = cert_of("srv");
        Key srv_key = key_of("srv");
        Cert requester = cert_of("rsa");
        ASSERT_EQ(1, KVRL_CMP_CTX_set1_cert(c.get(), srv.get()));
        ASSERT_EQ(1, KVRL_CMP_CTX_set1_pkey(c.get(), srv_key.get()));
        // Stands in for a signed request: the certificate set here is the one whose key the new
        // private key is enveloped to.
        ASSERT_EQ(1, kvrl_cmp_ctx_set1_validatedSrvCert(c.get(), requester.get()));
        Key central = key_of("p256");
        unsigned char *der = nullptr;
        const int n = i2d_PrivateKey(central.get(), &der);
        ASSERT_GT(n, 0);
        // The encoding to search for is kept in a std::string, whose memory does not come from the
        // library's allocator and so cannot show up among the recorded blocks.
        const std::string encoding(reinterpret_cast<char *>(der), static_cast<size_t>(n));
        // Wiped before release because this buffer holds the very bytes that are searched for. The
        // record is cleared further down as well, so what counts is what building the response
        // releases.
        KOVREL_clear_free(der, static_cast<size_t>(n));
        Pkisi accepted(kvrl_cmp_statusinfo_new(KVRL_CMP_PKISTATUS_accepted, 0, nullptr));
        kvrl_test::g_released.clear();
        CmpMsg ip(kvrl_cmp_certrep_new(c.get(), KVRL_CMP_PKIBODY_IP, 0, accepted.get(), requester.get(), central.get(),
                                       nullptr, nullptr, nullptr, 0));
        ASSERT_NE(nullptr, ip) << errors();
        ASSERT_NE(nullptr, ip->body->value.ip);
        const auto *rsp = static_cast<const KVRL_CMP_CERTRESPONSE *>(KOVREL_sk_get(ip->body->value.ip->response, 0));
        ASSERT_NE(nullptr, rsp);
        EXPECT_NE(nullptr, rsp->certifiedKeyPair->privateKey);
        // Message and context are destroyed before the check, so that the blocks they still held
        // are released and examined too. central stays alive, since its own release is not what is
        // tested.
        ip.reset();
        c.reset();
        EXPECT_FALSE(kvrl_test::released_holds(encoding));
    });
}

}  // namespace
