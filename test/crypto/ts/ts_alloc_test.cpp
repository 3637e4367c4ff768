// Time stamping under refused allocations: a request with a nonce, the
// responder's answer (a granted token signed by the P-256 TSA of
// test/vectors/ts) and its verification against the request and the
// fixtures' CA, with every allocation of each step refused in turn.  Each
// run either gives what the run without refusal gives or fails with an
// error on the queue (a rejection is a failure too), and leaves nothing
// allocated.
#include "test/support/failing_alloc.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pem.h>
#include <kovrel/pkey.h>
#include <kovrel/ts.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>

#include "internal/mem.h"
#include "internal/owned.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using kvrl_test::sweep_refusals;
using kvrl_test::without_refusal;
using Bytes = std::vector<uint8_t>;
using Bio = kvrl::Owned<BIO, BIO_free_all>;
using Req = kvrl::Owned<TS_REQ, TS_REQ_free>;
using Resp = kvrl::Owned<TS_RESP, TS_RESP_free>;
using RespCtx = kvrl::Owned<TS_RESP_CTX, TS_RESP_CTX_free>;
using VerifyCtx = kvrl::Owned<TS_VERIFY_CTX, TS_VERIFY_CTX_free>;
using Imprint = kvrl::Owned<TS_MSG_IMPRINT, TS_MSG_IMPRINT_free>;
using Algor = kvrl::Owned<X509_ALGOR, X509_ALGOR_free>;
using Integer = kvrl::Owned<ASN1_INTEGER, ASN1_INTEGER_free>;
using Obj = kvrl::Owned<ASN1_OBJECT, ASN1_OBJECT_free>;
using Cert = kvrl::Owned<X509, X509_free>;
using Key = kvrl::Owned<EVP_PKEY, EVP_PKEY_release>;
using Store = kvrl::Owned<X509_STORE, X509_STORE_free>;

// Runs a time-stamp exchange in three steps, request, response and verification, that pass only
// DER bytes to one another. Each step reports failure as an empty vector or false, which is what
// the allocation sweeps need to tell a failed run from a good one. The test first completes the
// exchange with no refusals, then sweeps each step separately, using the good bytes of the earlier
// steps as input. Objects are held in owning wrappers, so a step abandoned halfway still releases
// what it had built.
constexpr const char *kPolicy = "1.3.6.1.4.1.99999.1";

// A file that cannot be opened yields an empty string. The PEM readers then return null, which the
// test's first assertion on Parties catches.
std::string file_text(const std::string &name) {
    std::ifstream in(kvrl_test::vector_path("ts/" + name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Cert cert(const std::string &name) {
    const std::string pem = file_text(name + ".pem");
    // The BIO reads straight from pem's memory without copying it, so pem must outlive b. Being
    // declared first, it is destroyed last.
    Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return Cert(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
}

Key key(const std::string &name) {
    const std::string pem = file_text(name + ".key");
    Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return Key(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
}

template <class T>
Bytes encoded(const T *v, int (*i2d)(const T *, unsigned char **)) {
    // Starting from null makes the encoder allocate the buffer itself, so it has to be released
    // with KVRL_FREE once the bytes are copied. On a result of 0 or less there is nothing to copy.
    unsigned char *out = nullptr;
    const int n = i2d(v, &out);
    if (n <= 0) {
        return {};
    }
    Bytes b(out, out + n);
    KVRL_FREE(out);
    return b;
}

// Holds the fixtures and objects that stay the same across the runs. They are loaded before the
// sweeps start, so refusals hit the time-stamp steps and not the loading. The store starts empty;
// the test adds the CA to it.
struct Parties {
    Cert tsa = cert("p256");
    Key tsa_key = key("p256");
    Cert ca = cert("ca");
    Obj policy{OBJ_txt2obj(kPolicy, 1)};
    Store store{X509_STORE_new()};
};

// A request for a SHA-256 imprint of "data" with a nonce and the signer's
// certificate asked for; empty when a step fails.
Bytes request() {
    unsigned char digest[32];
    unsigned dlen = 0;
    if (EVP_Digest("data", 4, digest, &dlen, EVP_sha256(), nullptr) != 1) {
        return {};
    }
    Req req(TS_REQ_new());
    Imprint imp(TS_MSG_IMPRINT_new());
    Algor alg(X509_ALGOR_new());
    Integer nonce(ASN1_INTEGER_new());
    // The chain stops at the first call that fails, so a single refused allocation ends the
    // request here. The null checks come first because the calls after them use these objects. The
    // algorithm, imprint and nonce remain owned by this function and are freed on return, so the
    // setters must not be relied on to take them over.
    if (req == nullptr || imp == nullptr || alg == nullptr || nonce == nullptr ||
        TS_REQ_set_version(req.get(), 1) != 1 ||
        X509_ALGOR_set0(alg.get(), OBJ_nid2obj(NID_SHA256), V_ASN1_NULL, nullptr) != 1 ||
        TS_MSG_IMPRINT_set_algo(imp.get(), alg.get()) != 1 ||
        TS_MSG_IMPRINT_set_msg(imp.get(), digest, static_cast<int>(dlen)) != 1 ||
        TS_REQ_set_msg_imprint(req.get(), imp.get()) != 1 || ASN1_INTEGER_set(nonce.get(), 0x1234) != 1 ||
        TS_REQ_set_nonce(req.get(), nonce.get()) != 1 || TS_REQ_set_cert_req(req.get(), 1) != 1) {
        return {};
    }
    return encoded(req.get(), i2d_TS_REQ);
}

// The responder's answer to the request; empty when it is not granted.
Bytes respond(Parties &p, const Bytes &req_der) {
    RespCtx ctx(TS_RESP_CTX_new());
    if (ctx == nullptr || TS_RESP_CTX_set_signer_cert(ctx.get(), p.tsa.get()) != 1 ||
        TS_RESP_CTX_set_signer_key(ctx.get(), p.tsa_key.get()) != 1 ||
        TS_RESP_CTX_set_def_policy(ctx.get(), p.policy.get()) != 1 ||
        TS_RESP_CTX_add_md(ctx.get(), EVP_sha256()) != 1) {
        return {};
    }
    Bio in(BIO_new_mem_buf(req_der.data(), static_cast<int>(req_der.size())));
    // If the input BIO could not be created, the responder is not called, and the null result
    // leads to the empty return below.
    Resp resp(in != nullptr ? TS_RESP_create_response(ctx.get(), in.get()) : nullptr);
    // A response object alone does not mean success: the responder can answer with a rejection.
    // The status is read as well, so that such an answer counts as a failed run.
    if (resp == nullptr ||
        ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(resp.get()))) != TS_STATUS_GRANTED) {
        return {};
    }
    return encoded(resp.get(), i2d_TS_RESP);
}

// The requester's check of the answer: the imprint, the nonce, the
// signature and the signer's chain to the CA.
bool verified(Parties &p, const Bytes &req_der, const Bytes &resp_der) {
    // The decoder moves the pointer it is given past the bytes it has read, so it gets a local
    // copy.
    const unsigned char *q = req_der.data();
    Req req(d2i_TS_REQ(nullptr, &q, static_cast<long>(req_der.size())));
    const unsigned char *r = resp_der.data();
    Resp resp(d2i_TS_RESP(nullptr, &r, static_cast<long>(resp_der.size())));
    if (req == nullptr || resp == nullptr) {
        return false;
    }
    // The context is derived from the request, which is where the expected imprint and nonce come
    // from.
    VerifyCtx v(TS_REQ_to_TS_VERIFY_CTX(req.get(), nullptr));
    // The context will own one reference to the store and drop it when it is freed, so an extra
    // one is taken first. Without it, the first verification would release the reference held by
    // Parties and leave later runs with a freed store. A failed attempt returns before the store
    // is handed over.
    if (v == nullptr || X509_STORE_up_ref(p.store.get()) != 1) {
        return false;
    }
    TS_VERIFY_CTX_add_flags(v.get(), TS_VFY_SIGNATURE);
    TS_VERIFY_CTX_set0_store(v.get(), p.store.get());
    return TS_RESP_verify_response(v.get(), resp.get()) == 1;
}

TEST(TsAllocations, RequestResponseAndVerification) {
    kvrl_test::Opener o(false);
    kvrl_test::run_with_failing_hooks(o, [&] {
        Parties p;
        ASSERT_TRUE(p.tsa && p.tsa_key && p.ca && p.policy && p.store);
        ASSERT_EQ(1, X509_STORE_add_cert(p.store.get(), p.ca.get()));
        const Bytes req = request();
        ASSERT_FALSE(req.empty());
        const Bytes resp = respond(p, req);
        ASSERT_FALSE(resp.empty()) << ERR_peek_oldest_code();
        ASSERT_TRUE(verified(p, req, resp)) << ERR_peek_oldest_code();
        // Starts the sweeps with an empty queue, so that an error found there comes from a refused
        // run and not from the setup.
        ERR_clear_all();

        const long requests = sweep_refusals("TS request", [&] {
            const Bytes r = request();
            if (r.empty()) {
                return false;
            }
            // A run that claims success must also have produced a usable request, so it is
            // answered and verified. Refusals are suspended meanwhile, or the check itself could
            // fail for lack of memory.
            EXPECT_TRUE(without_refusal([&] { return verified(p, r, respond(p, r)); }));
            return true;
        });
        // The lower bound guards against a sweep that ends almost at once and so proves nothing.
        EXPECT_GT(requests, 5);
        const long responses = sweep_refusals("TS response", [&] {
            // Answers the request made before the sweeps, so only the responder's own allocations
            // are refused.
            const Bytes r = respond(p, req);
            if (r.empty()) {
                return false;
            }
            EXPECT_TRUE(without_refusal([&] { return verified(p, req, r); }));
            return true;
        });
        EXPECT_GT(responses, 10);
        // The outcome of the verification is itself the result of the run, so no second check
        // follows a success.
        const long verifications = sweep_refusals("TS verification", [&] { return verified(p, req, resp); });
        EXPECT_GT(verifications, 10);
    });
}

}  // namespace
