// CMP under refused allocations: one MAC-protected exchange (ir, ip,
// certConf, pkiconf) between our client and our generic server in
// process, with every allocation refused in turn, on either side.  Each
// run either ends with the certificate issued as without refusal or fails
// with an error on the client's queue, and leaves nothing allocated.
#include "test/crypto/cmp/cmp_support.h"
#include "test/support/failing_alloc.h"

#include <kovrel/x509_vfy.h>

namespace {

using namespace cmp_test;
using kvrl_test::sweep_refusals;
using kvrl_test::without_refusal;
using SrvCtx = kvrl::Owned<KVRL_CMP_SRV_CTX, KVRL_CMP_SRV_CTX_free>;

ProtoFixtures &fx() { return proto_fixtures(); }

// Taking the PEM reader as a template argument lets one body serve certificates and private keys.
// A file that cannot be opened gives null without calling the reader, and the BIO is freed on both
// paths. The caller owns the result.
template <class T, T *(*Read)(BIO *, T **, pem_password_cb *, void *)>
T *read_pem(const std::string &file) {
    BIO *b = BIO_new_file(fx().path(file).c_str(), "r");
    T *v = b == nullptr ? nullptr : Read(b, nullptr, nullptr, nullptr);
    BIO_free_all(b);
    return v;
}

// The mock CA: issues a certificate of the template's key and subject.
struct MockCA {
    Cert ca;
    Key ca_key;
    Cert srv;  // the server's own certificate and key: its name is the sender's
    Key srv_key;
};

// Runs inside the sweep, so each call's result is checked: a refused allocation must come back as
// null and not as a half-filled certificate. The Owned wrappers free x and sn on the early return.
// The serial number is fixed at 1000, which is enough because one exchange issues one certificate.
X509 *issue(const MockCA &ca, EVP_PKEY *pub, const X509_NAME *subject) {
    Cert x(X509_new());
    kvrl::Owned<ASN1_INTEGER, ASN1_INTEGER_free> sn(ASN1_INTEGER_new());
    // The order matters at the end: X509_sign covers the fields set before it, so it stays last in
    // the chain. Version 2 is the encoding of X.509 v3. The validity runs from one hour ago to 365
    // days ahead, so a small clock difference does no harm.
    if (x == nullptr || sn == nullptr || ASN1_INTEGER_set(sn.get(), 1000) != 1 || X509_set_version(x.get(), 2) != 1 ||
        X509_set_serialNumber(x.get(), sn.get()) != 1 ||
        X509_set_issuer_name(x.get(), X509_get0_subject(ca.ca.get())) != 1 ||
        X509_set_subject_name(x.get(), subject) != 1 ||
        X509_time_adj_ex(X509_getm_notBefore(x.get()), 0, -3600, nullptr) == nullptr ||
        X509_time_adj_ex(X509_getm_notAfter(x.get()), 365, 0, nullptr) == nullptr ||
        X509_set_pubkey(x.get(), pub) != 1 || X509_sign(x.get(), ca.ca_key.get(), EVP_sha256()) <= 0) {
        return nullptr;
    }
    return x.release();
}

KVRL_CMP_PKISI *on_cert_request(KVRL_CMP_SRV_CTX *srv, const KVRL_CMP_MSG *, int, const KVRL_CRMF_MSG *crm,
                                const X509_REQ *, X509 **certOut, KOVREL_SK **chainOut, KOVREL_SK **) {
    // The context pointer is the MockCA that exchange() registered. It is read back as const,
    // which is what makes the const_cast there harmless. The key and subject below are borrowed
    // from the request's template and are not freed here.
    const auto *ca = static_cast<const MockCA *>(KVRL_CMP_SRV_CTX_get0_custom_ctx(srv));
    const KVRL_CRMF_CERTTEMPLATE *tmpl = KVRL_CRMF_MSG_get0_tmpl(crm);
    EVP_PKEY *pub = X509_PUBKEY_get0(KVRL_CRMF_CERTTEMPLATE_get0_publicKey(tmpl));
    const X509_NAME *subject = KVRL_CRMF_CERTTEMPLATE_get0_subject(tmpl);
    if (pub == nullptr || subject == nullptr) {
        return nullptr;
    }
    // The status is made before the certificate, and the certificate only if the status exists.
    // Whichever allocation is refused, at most the status is left over, and the check below frees
    // it.
    KVRL_CMP_PKISI *si = kvrl_cmp_statusinfo_new(KVRL_CMP_PKISTATUS_accepted, 0, nullptr);
    *certOut = si != nullptr ? issue(*ca, pub, subject) : nullptr;
    *chainOut = nullptr;
    if (*certOut == nullptr) {
        KVRL_CMP_PKISI_free(si);
        return nullptr;
    }
    return si;
}

int on_certConf(KVRL_CMP_SRV_CTX *, const KVRL_CMP_MSG *, int, const ASN1_OCTET_STRING *, const KVRL_CMP_PKISI *) {
    return 1;
}

// An array, so that sizeof gives the length; the callers subtract one to leave the terminating
// zero out of the MAC secret.
const unsigned char kSecret[] = "shared secret of the test";
const unsigned char kRef[] = "client-1";

// One exchange: a server and a client made, the client's ir answered in
// process, everything freed.  True when the certificate was issued.
bool exchange(const MockCA &ca, EVP_PKEY *new_key, const X509_NAME *subject) {
    // Declared before the client c below and so destroyed after it: c holds a plain pointer to
    // this server as its transfer argument.
    SrvCtx srv(KVRL_CMP_SRV_CTX_new(nullptr, nullptr));
    if (srv == nullptr) {
        return false;
    }
    KVRL_CMP_CTX *sctx = KVRL_CMP_SRV_CTX_get0_cmp_ctx(srv.get());
    if (KVRL_CMP_SRV_CTX_init(srv.get(), const_cast<MockCA *>(&ca), on_cert_request, nullptr, nullptr, nullptr,
                              on_certConf, nullptr) != 1 ||
        KVRL_CMP_CTX_set1_cert(sctx, ca.srv.get()) != 1 || KVRL_CMP_CTX_set1_pkey(sctx, ca.srv_key.get()) != 1 ||
        KVRL_CMP_CTX_set1_secretValue(sctx, kSecret, sizeof(kSecret) - 1) != 1) {
        return false;
    }
    Ctx c(KVRL_CMP_CTX_new(nullptr, nullptr));
    // EVP_PKEY_add_ref comes last in the chain, so a failure of an earlier step returns with no
    // extra reference to give back. The reference is for set0_newPkey, while the caller keeps its
    // own for the next run.
    if (c == nullptr || KVRL_CMP_CTX_set1_secretValue(c.get(), kSecret, sizeof(kSecret) - 1) != 1 ||
        KVRL_CMP_CTX_set1_referenceValue(c.get(), kRef, sizeof(kRef) - 1) != 1 ||
        KVRL_CMP_CTX_set1_subjectName(c.get(), subject) != 1 || EVP_PKEY_add_ref(new_key) <= 0) {
        return false;
    }
    // The context takes over the reference only on success. After a failure it is still ours, and
    // without the release each refused run would leave the key one reference too many.
    if (KVRL_CMP_CTX_set0_newPkey(c.get(), 1, new_key) != 1) {
        EVP_PKEY_release(new_key);
        return false;
    }
    if (KVRL_CMP_CTX_set_transfer_cb(c.get(), KVRL_CMP_CTX_server_perform) != 1 ||
        KVRL_CMP_CTX_set_transfer_cb_arg(c.get(), srv.get()) != 1) {
        return false;
    }
    // The certificate stays with c, so nothing here frees it and it must not be used after c is
    // gone.
    X509 *cert = KVRL_CMP_exec_certreq(c.get(), KVRL_CMP_PKIBODY_IR, nullptr);
    if (cert == nullptr) {
        return false;
    }
    // The checks go through without_refusal because a refusal inside a comparison would look like
    // a wrong certificate instead of a failed exchange.
    without_refusal([&] {
        EXPECT_EQ(KVRL_CMP_PKISTATUS_accepted, KVRL_CMP_CTX_get_status(c.get()));
        EXPECT_EQ(0, X509_NAME_compare(subject, X509_get0_subject(cert)));
        EXPECT_EQ(1, X509_check_private_key(cert, new_key));
    });
    return true;
}

TEST(CmpAllocations, MacProtectedIrExchange) {
    ASSERT_TRUE(fx().ready) << "certtool fixtures";
    kvrl_test::Opener o(false);
    kvrl_test::run_with_failing_hooks(o, [&] {
        // The fixtures are read once, before the sweep, and shared by its runs. File reading is
        // therefore not among the swept allocations, and a run must leave the keys and
        // certificates as it found them.
        MockCA ca{Cert(read_pem<X509, PEM_read_bio_X509>("ca.pem")),
                  Key(read_pem<EVP_PKEY, PEM_read_bio_PrivateKey>("ca.key")),
                  Cert(read_pem<X509, PEM_read_bio_X509>("srv.pem")),
                  Key(read_pem<EVP_PKEY, PEM_read_bio_PrivateKey>("srv.key"))};
        Key new_key(read_pem<EVP_PKEY, PEM_read_bio_PrivateKey>("p256.key"));
        ASSERT_NE(ca.ca, nullptr);
        ASSERT_NE(ca.ca_key, nullptr);
        ASSERT_NE(ca.srv, nullptr);
        ASSERT_NE(ca.srv_key, nullptr);
        ASSERT_NE(new_key, nullptr);
        Name subject = name_of("mac client");
        // One exchange with nothing refused comes first. Without a working baseline the sweep
        // could pass on runs that fail for another reason. The queued errors go to stderr before
        // the test gives up.
        if (!exchange(ca, new_key.get(), subject.get())) {
            const char *func = nullptr;
            for (uint32_t code; (code = ERR_take_oldest_full(nullptr, nullptr, &func, nullptr, nullptr)) != 0;) {
                std::fprintf(stderr, "%s %d/%d\n", func, ERR_CODE_LIB(code), ERR_CODE_REASON(code) & 0xFFF);
            }
            FAIL();
        }
        ERR_clear_all();
        const long runs = sweep_refusals("CMP ir exchange", [&] { return exchange(ca, new_key.get(), subject.get()); });
        // Guards against a sweep that stops early, for instance because the hooks did not take
        // effect: an exchange allocates far more than a hundred times.
        EXPECT_GT(runs, 100);
    });
}

// The certificate-list setters make their copy before the old list goes: a
// refused copy leaves the old list in place, and a list handed back to its
// own setter is copied before it is freed.
TEST(CmpAllocations, CertificateListSettersKeepTheOldListWhenTheCopyFails) {
    ASSERT_TRUE(fx().ready) << "certtool fixtures";
    kvrl_test::Opener o(false);
    kvrl_test::run_with_failing_hooks(o, [&] {
        Cert ca(read_pem<X509, PEM_read_bio_X509>("ca.pem"));
        Cert srv(read_pem<X509, PEM_read_bio_X509>("srv.pem"));
        ASSERT_NE(ca, nullptr);
        ASSERT_NE(srv, nullptr);
        Ctx ctx(KVRL_CMP_CTX_new(nullptr, nullptr));
        ASSERT_NE(ctx, nullptr);
        // The lists differ in length so that a count tells which one is in place: 1 for the old
        // list, 2 for the new. They hold borrowed certificates, hence the plain KOVREL_sk_release
        // at the end.
        KOVREL_SK *one = KOVREL_sk_create();
        KOVREL_SK *two = KOVREL_sk_create();
        ASSERT_GT(KOVREL_sk_append(one, ca.get()), 0);
        ASSERT_GT(KOVREL_sk_append(two, ca.get()), 0);
        ASSERT_GT(KOVREL_sk_append(two, srv.get()), 0);
        // Pairs a setter with the context field it fills, so the field can be read directly after
        // the refused call.
        struct Setter {
            const char *name;
            int (*set)(KVRL_CMP_CTX *, const KOVREL_SK *);
            KOVREL_SK *KVRL_CMP_CTX::*field;
        };
        const Setter setters[] = {
            {"extraCertsOut", KVRL_CMP_CTX_set1_extraCertsOut, &KVRL_CMP_CTX::extraCertsOut},
            {"caPubs", kvrl_cmp_ctx_set1_caPubs, &KVRL_CMP_CTX::caPubs},
            {"extraCertsIn", kvrl_cmp_ctx_set1_extraCertsIn, &KVRL_CMP_CTX::extraCertsIn},
            {"newChain", kvrl_cmp_ctx_set1_newChain, &KVRL_CMP_CTX::newChain},
        };
        for (const Setter &s : setters) {
            SCOPED_TRACE(s.name);
            ASSERT_EQ(1, s.set(ctx.get(), one));
            // Refusals are on for the one call between the two arm calls. They go off again before
            // the checks, which may allocate themselves.
            kvrl_test::g_failing.arm(0);
            EXPECT_EQ(0, s.set(ctx.get(), two));
            kvrl_test::g_failing.arm(-1);
            ERR_clear_all();
            ASSERT_NE(nullptr, ctx.get()->*s.field);
            EXPECT_EQ(1, KOVREL_sk_count(ctx.get()->*s.field));
            EXPECT_EQ(ca.get(), KOVREL_sk_get(ctx.get()->*s.field, 0));
            ASSERT_EQ(1, s.set(ctx.get(), ctx.get()->*s.field));
            EXPECT_EQ(1, KOVREL_sk_count(ctx.get()->*s.field));
        }
        KOVREL_sk_release(one);
        KOVREL_sk_release(two);
    });
}

}  // namespace
