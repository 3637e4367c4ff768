// OCSP under refused allocations: a request for a leaf with a nonce, the
// responder's signed answer to it, and the answer's verification (the
// signature, the responder's chain to the trusted root, the nonce and the
// status found), with every allocation of each step refused in turn.  Each
// run either gives what the run without refusal gives or fails with an
// error on the queue, and leaves nothing allocated.
#include "test/crypto/ocsp/ocsp_support.h"
#include "test/support/failing_alloc.h"

#include <ctime>

namespace {

using namespace ocsp_test;
using kvrl_test::sweep_refusals;
using kvrl_test::without_refusal;

template <class T>
Bytes encoded(const T *v, int (*i2d)(const T *, unsigned char **)) {
    unsigned char *out = nullptr;
    const int n = i2d(v, &out);
    if (n <= 0) {
        return {};
    }
    Bytes b(out, out + n);
    KVRL_FREE(out);
    return b;
}

struct Parties {
    Cert root = load_cert("root");
    Key root_key = load_key("root");
    Cert leaf = load_cert("leaf");
    Store store{X509_STORE_new()};
};

// The request's DER, empty when a step fails.
Bytes request(Parties &p) {
    Request req(OCSP_REQUEST_new());
    OCSP_CERTID *id = OCSP_cert_id_from_cert(nullptr, p.leaf.get(), p.root.get());
    if (req == nullptr || id == nullptr) {
        OCSP_CERTID_free(id);
        return {};
    }
    if (OCSP_request_add0_certid(req.get(), id) == nullptr) {
        OCSP_CERTID_free(id);
        return {};
    }
    if (OCSP_request_add1_nonce(req.get(), nullptr, -1) != 1) {
        return {};
    }
    return encoded(req.get(), i2d_OCSP_REQUEST);
}

// The responder's answer: good for every certificate asked about, the
// nonce copied, signed by the root; empty when a step fails.
Bytes respond(Parties &p, const Bytes &req_der) {
    Request req = decode_request(req_der);
    Basic bs(OCSP_BASICRESP_new());
    const auto now = static_cast<KOVREL_TIME_T>(std::time(nullptr));
    Time next(ASN1_GENERALIZEDTIME_adj(nullptr, now, 0, 86400));
    if (req == nullptr || bs == nullptr || next == nullptr) {
        return {};
    }
    for (int i = 0; i < OCSP_request_onereq_count(req.get()); ++i) {
        OCSP_CERTID *id = OCSP_onereq_get0_certid(OCSP_request_onereq_get0(req.get(), i));
        if (OCSP_basic_add1_status(bs.get(), id, V_OCSP_CERTSTATUS_GOOD, -1, nullptr, nullptr, next.get()) == nullptr) {
            return {};
        }
    }
    if (OCSP_copy_nonce(bs.get(), req.get()) != 1 ||
        OCSP_basic_sign(bs.get(), p.root.get(), p.root_key.get(), EVP_sha256(), nullptr, 0) != 1) {
        return {};
    }
    Response r(OCSP_RESPONSE_build(OCSP_RESPONSE_STATUS_SUCCESSFUL, bs.get()));
    return r != nullptr ? encoded(r.get(), i2d_OCSP_RESPONSE) : Bytes{};
}

// The client's check of the answer to its request: true when the answer
// verifies and says good for the leaf.
bool verified(Parties &p, const Bytes &req_der, const Bytes &resp_der) {
    Request req = decode_request(req_der);
    Response resp = decode_response(resp_der);
    if (req == nullptr || resp == nullptr) {
        return false;
    }
    if (OCSP_RESPONSE_get_status(resp.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
        ADD_FAILURE() << "response status";
        return false;
    }
    Basic bs(OCSP_response_get1_basic(resp.get()));
    if (bs == nullptr || OCSP_check_nonce(req.get(), bs.get()) != 1 ||
        OCSP_basic_verify(bs.get(), nullptr, p.store.get(), 0) != 1) {
        return false;
    }
    CertId id(OCSP_cert_id_from_cert(nullptr, p.leaf.get(), p.root.get()));
    int status = -1, reason = 0;
    ASN1_GENERALIZEDTIME *rev = nullptr, *thisupd = nullptr, *nextupd = nullptr;
    if (id == nullptr ||
        OCSP_BASICRESP_find_status(bs.get(), id.get(), &status, &reason, &rev, &thisupd, &nextupd) != 1 ||
        OCSP_check_validity(thisupd, nextupd, 300, -1) != 1) {
        return false;
    }
    EXPECT_EQ(status, V_OCSP_CERTSTATUS_GOOD);
    return true;
}

TEST(OcspAllocations, RequestResponseAndVerification) {
    ASSERT_TRUE(fixtures().ready) << "certtool not installed or the fixtures could not be made";
    kvrl_test::Opener o(false);
    kvrl_test::run_with_failing_hooks(o, [&] {
        Parties p;
        ASSERT_TRUE(p.root && p.root_key && p.leaf && p.store);
        ASSERT_EQ(1, X509_STORE_add_cert(p.store.get(), p.root.get()));
        const Bytes req = request(p);
        ASSERT_FALSE(req.empty());
        const Bytes resp = respond(p, req);
        ASSERT_FALSE(resp.empty());
        ASSERT_TRUE(verified(p, req, resp));
        ERR_clear_all();

        const long requests = sweep_refusals("OCSP request", [&] {
            const Bytes r = request(p);
            if (r.empty()) {
                return false;
            }
            EXPECT_TRUE(without_refusal([&] { return verified(p, r, respond(p, r)); }));
            return true;
        });
        EXPECT_GT(requests, 10);
        const long responses = sweep_refusals("OCSP response", [&] {
            const Bytes r = respond(p, req);
            if (r.empty()) {
                return false;
            }
            EXPECT_TRUE(without_refusal([&] { return verified(p, req, r); }));
            return true;
        });
        EXPECT_GT(responses, 10);
        const long verifications = sweep_refusals("OCSP verification", [&] { return verified(p, req, resp); });
        EXPECT_GT(verifications, 10);
    });
}

// A signed request signed again: a refused allocation leaves it with no
// signature at all, never with the one it had.
TEST(OcspAllocations, FailedSigningLeavesNoSignature) {
    ASSERT_TRUE(fixtures().ready) << "certtool not installed or the fixtures could not be made";
    kvrl_test::Opener o(false);
    kvrl_test::run_with_failing_hooks(o, [&] {
        Parties p;
        ASSERT_TRUE(p.root && p.root_key && p.leaf);
        const auto signed_request = [&p] {
            Request req(OCSP_REQUEST_new());
            EXPECT_NE(nullptr,
                      OCSP_request_add0_certid(req.get(), OCSP_cert_id_from_cert(nullptr, p.leaf.get(), p.root.get())));
            EXPECT_EQ(1, OCSP_request_sign(req.get(), p.root.get(), p.root_key.get(), EVP_sha256(), nullptr, 0));
            return req;
        };
        ASSERT_TRUE(OCSP_request_is_signed(signed_request().get()));
        ERR_clear_all();
        const long runs = sweep_refusals("OCSP request signed again", [&] {
            Request req = without_refusal(signed_request);
            if (OCSP_request_sign(req.get(), p.root.get(), p.root_key.get(), EVP_sha256(), nullptr, 0) == 1) {
                return true;
            }
            EXPECT_FALSE(OCSP_request_is_signed(req.get()));
            return false;
        });
        EXPECT_GT(runs, 3);
    });
}

}  // namespace
