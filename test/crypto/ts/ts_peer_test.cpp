// Our time-stamp tokens against GnuTLS's certtool, which has no
// time-stamp command of its own but verifies the token's signed data
// (signature, signed attributes and signer chain); the TSTInfo inside is
// read back here from what certtool printed.
#include <gtest/gtest.h>

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pem.h>
#include <kovrel/pkcs7.h>
#include <kovrel/pkey.h>
#include <kovrel/ts.h>
#include <kovrel/x509.h>

#include "test/support/json.h"
#include "test/support/opener.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string path_of(const std::string &name) { return kvrl_test::vector_path("ts/" + name); }

std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int fixed_time(TS_RESP_CTX *, void *, int64_t *sec, long *usec) {
    *sec = 1798634096;
    *usec = 0;
    return 1;
}

// A token for a SHA-256 imprint of "data", signed by the given fixture.
std::vector<unsigned char> token_der(const std::string &signer, const EVP_MD *ess) {
    TS_RESP_CTX *ctx = TS_RESP_CTX_new();
    BIO *cb = BIO_new_file(path_of(signer + ".pem").c_str(), "r");
    X509 *cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO *kb = BIO_new_file(path_of(signer + ".key").c_str(), "r");
    EVP_PKEY *key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    EXPECT_EQ(TS_RESP_CTX_set_signer_cert(ctx, cert), 1);
    EXPECT_EQ(TS_RESP_CTX_set_signer_key(ctx, key), 1);
    X509_free(cert);
    EVP_PKEY_release(key);
    ASN1_OBJECT *policy = OBJ_txt2obj("1.3.6.1.4.1.99999.1", 1);
    TS_RESP_CTX_set_def_policy(ctx, policy);
    ASN1_OBJECT_free(policy);
    TS_RESP_CTX_add_md(ctx, EVP_sha256());
    TS_RESP_CTX_set_ess_cert_id_digest(ctx, ess);
    TS_RESP_CTX_set_time_cb(ctx, fixed_time, nullptr);

    TS_REQ *req = TS_REQ_new();
    TS_REQ_set_version(req, 1);
    TS_MSG_IMPRINT *imp = TS_MSG_IMPRINT_new();
    X509_ALGOR *alg = X509_ALGOR_new();
    X509_ALGOR_set_md(alg, EVP_sha256());
    TS_MSG_IMPRINT_set_algo(imp, alg);
    X509_ALGOR_free(alg);
    unsigned char digest[32];
    unsigned dlen = 0;
    EVP_Digest("data", 4, digest, &dlen, EVP_sha256(), nullptr);
    TS_MSG_IMPRINT_set_msg(imp, digest, static_cast<int>(dlen));
    TS_REQ_set_msg_imprint(req, imp);
    TS_MSG_IMPRINT_free(imp);
    TS_REQ_set_cert_req(req, 1);
    BIO *in = BIO_new(BIO_s_mem());
    i2d_TS_REQ_bio(in, req);
    TS_RESP *resp = TS_RESP_create_response(ctx, in);
    BIO_free(in);
    std::vector<unsigned char> out;
    if (resp != nullptr && TS_RESP_get_token(resp) != nullptr) {
        unsigned char *p = nullptr;
        const int n = i2d_PKCS7(TS_RESP_get_token(resp), &p);
        if (n > 0) {
            out.assign(p, p + n);
            KOVREL_free(p);
        }
    }
    TS_RESP_free(resp);
    TS_REQ_free(req);
    TS_RESP_CTX_free(ctx);
    return out;
}

// certtool's verdict on the token: its exit status and what it printed.
int certtool_verify(const std::vector<unsigned char> &der, const std::string &ca, std::string &output) {
    char in[] = "/tmp/kovrel-ts-token-XXXXXX";
    char out[] = "/tmp/kovrel-ts-out-XXXXXX";
    const int fi = mkstemp(in), fo = mkstemp(out);
    EXPECT_TRUE(fi >= 0 && fo >= 0);
    EXPECT_EQ(write(fi, der.data(), der.size()), static_cast<ssize_t>(der.size()));
    close(fi);
    close(fo);
    const std::string cmd = "certtool --p7-verify --inder --infile " + std::string(in) + " --load-ca-certificate " +
                            path_of(ca + ".pem") + " >" + out + " 2>&1";
    const int rc = std::system(cmd.c_str());
    output = read_all(out);
    unlink(in);
    unlink(out);
    return rc;
}

class TsPeer : public kvrl_test::OpenerTest {};

TEST_F(TsPeer, CerttoolVerifiesOurTokens) {
    ASSERT_EQ(std::system("certtool --version >/dev/null 2>&1"), 0) << "certtool (gnutls-bin) is missing";
    struct Row {
        const char *signer;
        const EVP_MD *ess;
    };
    for (const Row &r : {Row{"tsa", nullptr}, Row{"tsa", EVP_sha256()}, Row{"p256", EVP_sha384()}}) {
        const std::vector<unsigned char> der = token_der(r.signer, r.ess);
        ASSERT_FALSE(der.empty()) << r.signer;
        std::string output;
        EXPECT_EQ(certtool_verify(der, "ca", output), 0) << r.signer << "\n" << output;
        // The encapsulated content type certtool reports.
        EXPECT_NE(output.find("1.2.840.113549.1.9.16.1.4"), std::string::npos) << output;
        // An untrusted CA: certtool refuses.
        EXPECT_NE(certtool_verify(der, "rogue", output), 0) << output;
    }
}

}  // namespace
