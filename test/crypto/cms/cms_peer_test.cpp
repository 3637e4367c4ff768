// Interoperability: SignedData made here verified by NSS's cmsutil and by
// GnuTLS's certtool (RSA-2048 and P-256 signers, attached and detached),
// certificates-only messages listed by certtool, and S/MIME written here
// converted by certtool and verified.  The other direction (their
// messages verified here) is in cms_sd_test.cpp over the fixtures they
// made.  A missing peer program fails the test.
#include "test/crypto/cms/cms_support.h"

#include <cstdio>

namespace {

using namespace cms_test;

const std::string kMsg = "Hello, CMS world!\n";

bool have_cmsutil() { return tool_present("command -v cmsutil >/dev/null 2>&1 && command -v certutil >/dev/null"); }
bool have_certtool() { return tool_present("certtool --version >/dev/null 2>&1"); }

std::string slurp(const std::string &path) {
    const Bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

// An NSS database trusting the fixtures' CA.
bool make_nss_db(const TempDir &dir) {
    const std::string db = dir.file("nss");
    const std::string cmd = "mkdir -p '" + db + "' && certutil -N -d 'sql:" + db +
                            "' --empty-password >/dev/null 2>&1 && certutil -A -d 'sql:" + db +
                            "' -n ca -t 'CT,C,C' -i '" + kvrl_test::vector_path("cms/ca.pem") + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

struct PeerCase {
    const char *name;
    const char *signer;
    unsigned flags;
};

constexpr PeerCase kPeerCases[] = {
    {"rsa_attached", "rsa", CMS_BINARY},
    {"rsa_detached", "rsa", CMS_BINARY | CMS_DETACHED},
    {"ec_attached", "ec", CMS_BINARY},
    {"ec_detached", "ec", CMS_BINARY | CMS_DETACHED},
    {"ec_keyid", "ec", CMS_BINARY | CMS_USE_KEYID},
    {"rsa_stream", "rsa", CMS_BINARY | CMS_STREAM},
};

class PeerVerifyTest : public kvrl_test::OpenerTest, public ::testing::WithParamInterface<PeerCase> {
  protected:
    // The DER of a message signed here.
    Bytes ours() {
        const PeerCase &c = GetParam();
        Cert signer = cert(c.signer);
        Key pkey = key(c.signer);
        Bio data = mem_of(kMsg);
        Cms cms(CMS_sign(signer.get(), pkey.get(), nullptr, data.get(), c.flags));
        EXPECT_NE(cms, nullptr);
        if (cms == nullptr) {
            return {};
        }
        if (c.flags & CMS_STREAM) {
            Bio out(BIO_new(BIO_s_mem()));
            EXPECT_EQ(i2d_CMS_bio_stream(out.get(), cms.get(), data.get(), static_cast<int>(c.flags)), 1);
            return bytes_of(out.get());
        }
        return der_of(cms.get());
    }
    bool detached() const { return (GetParam().flags & CMS_DETACHED) != 0; }
};

TEST_P(PeerVerifyTest, CmsutilVerifies) {
    ASSERT_TRUE(have_cmsutil()) << "NSS's cmsutil and certutil are needed";
    TempDir dir;
    ASSERT_TRUE(make_nss_db(dir));
    dir.write("msg.p7", ours());
    dir.write("msg.txt", Bytes(kMsg.begin(), kMsg.end()));
    std::string cmd =
        "cmsutil -D -d 'sql:" + dir.file("nss") + "' -i '" + dir.file("msg.p7") + "' -h 1 -o '" + dir.file("out") + "'";
    if (detached()) {
        cmd += " -c '" + dir.file("msg.txt") + "'";
    }
    ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0);
    const std::string out = slurp(dir.file("out"));
    EXPECT_NE(out.find("signer0.status=GoodSignature"), std::string::npos) << out;
    EXPECT_NE(out.find(kMsg), std::string::npos) << out;
    // Other content: no good signature.
    if (detached()) {
        dir.write("msg.txt", Bytes{'n', 'o', '\n'});
        ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0);
        EXPECT_EQ(slurp(dir.file("out")).find("signer0.status=GoodSignature"), std::string::npos);
    }
}

TEST_P(PeerVerifyTest, CerttoolVerifies) {
    ASSERT_TRUE(have_certtool()) << "GnuTLS's certtool is needed";
    TempDir dir;
    dir.write("msg.p7", ours());
    dir.write("msg.txt", Bytes(kMsg.begin(), kMsg.end()));
    std::string cmd = "certtool --p7-verify --load-ca-certificate '" + kvrl_test::vector_path("cms/ca.pem") +
                      "' --inder --infile '" + dir.file("msg.p7") + "'";
    if (detached()) {
        cmd += " --load-data '" + dir.file("msg.txt") + "'";
    }
    EXPECT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
    if (detached()) {
        dir.write("msg.txt", Bytes{'n', 'o', '\n'});
        EXPECT_NE(std::system((cmd + " >/dev/null 2>&1").c_str()), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerVerifyTest, ::testing::ValuesIn(kPeerCases),
                         [](const ::testing::TestParamInfo<PeerCase> &info) { return std::string(info.param.name); });

// A certificates-only message made here, listed by certtool.
TEST(PeerCertsOnly, CerttoolListsOurs) {
    kvrl_test::Opener opener;
    ASSERT_TRUE(have_certtool()) << "GnuTLS's certtool is needed";
    Cert rsa = cert("rsa");
    Cert ca = cert("ca");
    KOVREL_SK *certs = cert_list({rsa.get(), ca.get()});
    Cms cms(CMS_sign(nullptr, nullptr, certs, nullptr, 0));
    KOVREL_sk_release(certs);
    ASSERT_NE(cms, nullptr);
    TempDir dir;
    dir.write("certs.p7", der_of(cms.get()));
    const std::string cmd =
        "certtool --p7-info --inder --infile '" + dir.file("certs.p7") + "' >'" + dir.file("info") + "' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_NE(slurp(dir.file("info")).find("Number of certificates: 2"), std::string::npos) << slurp(dir.file("info"));
}

// S/MIME written here, turned into PKCS#7 by certtool, verifies there.
TEST(PeerSmime, CerttoolConvertsAndVerifies) {
    kvrl_test::Opener opener;
    ASSERT_TRUE(have_certtool()) << "GnuTLS's certtool is needed";
    Cert signer = cert("ec");
    Key pkey = key("ec");
    Bio data = mem_of(kMsg);
    Cms cms(CMS_sign(signer.get(), pkey.get(), nullptr, data.get(), CMS_BINARY));
    ASSERT_NE(cms, nullptr);
    Bio out(BIO_new(BIO_s_mem()));
    ASSERT_EQ(SMIME_write_CMS(out.get(), cms.get(), nullptr, CMS_BINARY), 1);
    TempDir dir;
    dir.write("msg.smime", bytes_of(out.get()));
    const std::string convert = "certtool --smime-to-p7 --infile '" + dir.file("msg.smime") + "' --outfile '" +
                                dir.file("msg.pem") + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(convert.c_str()), 0);
    const std::string verify = "certtool --p7-verify --load-ca-certificate '" + kvrl_test::vector_path("cms/ca.pem") +
                               "' --infile '" + dir.file("msg.pem") + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(verify.c_str()), 0);
}

}  // namespace
