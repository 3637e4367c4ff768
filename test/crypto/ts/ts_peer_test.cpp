// Our time-stamp tokens against GnuTLS's certtool, which has no
// time-stamp command of its own but verifies the token's signed data
// (signature, signed attributes and signer chain); the TSTInfo inside is
// read back here from what certtool printed.  Bouncy Castle's Ed25519
// time-stamp response (test/vectors/ts/TsPeer.java), which certtool
// verifies, is refused here as a signer PKCS#7 does not support.  A missing
// peer program fails the test.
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
#include <kovrel/x509_vfy.h>

#include "test/support/json.h"
#include "test/support/opener.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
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

std::vector<unsigned char> bytes_of_file(const std::string &path) {
    const std::string s = read_all(path);
    return std::vector<unsigned char>(s.begin(), s.end());
}

// Every error on the queue as (library, reason), oldest first; the queue is
// cleared.
std::vector<std::pair<int, int>> take_errors() {
    std::vector<std::pair<int, int>> out;
    for (uint32_t code; (code = ERR_take_oldest_code()) != 0;) {
        out.emplace_back(ERR_CODE_LIB(code), ERR_CODE_REASON(code) & 0xFFF);
    }
    return out;
}

// Bouncy Castle's Ed25519 time-stamp response to its own request for the
// imprint of "data", which certtool verifies against the CA.  PKCS#7 here
// takes no EdDSA signer (its signature check digests the signed attributes
// and verifies that digest, which EdDSA cannot do), so the signer info is
// refused before any digest or key is used, with "signing not supported
// for this key type", and the time-stamp check reports "signature
// failure"; the provider is never reached.
TEST_F(TsPeer, BouncyCastlesEd25519TokenIsRefusedAsUnsupported) {
    ASSERT_EQ(std::system("certtool --version >/dev/null 2>&1"), 0) << "certtool (gnutls-bin) is missing";
    const std::string jars = "/usr/share/java/bcprov.jar:/usr/share/java/bcpkix.jar:/usr/share/java/bcutil.jar";
    ASSERT_EQ(std::system(("java -version >/dev/null 2>&1 && test -r /usr/share/java/bcprov.jar && "
                           "test -r /usr/share/java/bcpkix.jar && test -r /usr/share/java/bcutil.jar")),
              0)
        << "java and Bouncy Castle (bcprov, bcpkix, bcutil) are needed";
    char dir[] = "/tmp/kovrel-ts-bc-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    std::ofstream(d + "/data", std::ios::binary) << "data";
    const std::string cmd = "timeout 120 java -cp " + jars + " '" + path_of("TsPeer.java") + "' stamp '" +
                            path_of("ed25519_tsa.key") + "' '" + path_of("ed25519_tsa.pem") + "' '" + d + "/data' '" +
                            d + "/req' '" + d + "/resp' '" + d + "/token' >'" + d + "/said' 2>&1";
    const int rc = std::system(cmd.c_str());
    const std::string said = read_all(d + "/said");
    const std::vector<unsigned char> req_der = bytes_of_file(d + "/req");
    const std::vector<unsigned char> resp_der = bytes_of_file(d + "/resp");
    const std::vector<unsigned char> token_der = bytes_of_file(d + "/token");
    EXPECT_EQ(std::system(("rm -rf '" + d + "'").c_str()), 0);
    ASSERT_EQ(rc, 0) << said;

    std::string output;
    EXPECT_EQ(certtool_verify(token_der, "ca", output), 0) << output;
    EXPECT_NE(output.find("EdDSA-Ed25519"), std::string::npos) << output;

    const unsigned char *p = req_der.data();
    TS_REQ *req = d2i_TS_REQ(nullptr, &p, static_cast<long>(req_der.size()));
    ASSERT_NE(req, nullptr);
    p = resp_der.data();
    TS_RESP *resp = d2i_TS_RESP(nullptr, &p, static_cast<long>(resp_der.size()));
    ASSERT_NE(resp, nullptr);
    BIO *cb = BIO_new_file(path_of("ca.pem").c_str(), "r");
    X509 *ca = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    ASSERT_NE(ca, nullptr);

    TS_VERIFY_CTX *vctx = TS_REQ_to_TS_VERIFY_CTX(req, nullptr);
    ASSERT_NE(vctx, nullptr);
    X509_STORE *store = X509_STORE_new();
    ASSERT_EQ(X509_STORE_add_cert(store, ca), 1);
    TS_VERIFY_CTX_set0_store(vctx, store);
    BIO *data = BIO_new(BIO_s_mem());
    BIO_write(data, "data", 4);
    TS_VERIFY_CTX_set0_data(vctx, data);
    TS_VERIFY_CTX_add_flags(vctx, TS_VFY_DATA);
    ERR_clear_all();
    EXPECT_EQ(TS_RESP_verify_response(vctx, resp), 0);
    const std::vector<std::pair<int, int>> errors = take_errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front(), std::make_pair(ERR_LIB_PKCS7, PKCS7_R_SIGNING_NOT_SUPPORTED_FOR_THIS_KEY_TYPE));
    EXPECT_EQ(errors.back(), std::make_pair(ERR_LIB_TS, TS_R_SIGNATURE_FAILURE));
    for (const auto &e : errors) {
        EXPECT_NE(e.first, ERR_LIB_PROV) << e.second;
    }

    // The token's own signature check gives the same refusal.
    PKCS7 *token = TS_RESP_get_token(resp);
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(PKCS7_verify(token, nullptr, store, nullptr, nullptr, PKCS7_NOVERIFY), 0);
    const std::vector<std::pair<int, int>> p7errors = take_errors();
    ASSERT_FALSE(p7errors.empty());
    EXPECT_EQ(p7errors.front(), std::make_pair(ERR_LIB_PKCS7, PKCS7_R_SIGNING_NOT_SUPPORTED_FOR_THIS_KEY_TYPE));

    TS_VERIFY_CTX_free(vctx);
    TS_RESP_free(resp);
    TS_REQ_free(req);
    X509_free(ca);
}

}  // namespace
