// Interoperability: SignedData made here verified by NSS's cmsutil and by
// GnuTLS's certtool (RSA-2048 and P-256 signers, attached and detached),
// certificates-only messages listed by certtool, and S/MIME written here
// converted by certtool and verified.  The other direction (their
// messages verified here) is in cms_sd_test.cpp over the fixtures they
// made.  Ed25519 with the content inside and without signed attributes
// goes both ways with Bouncy Castle (test/vectors/cms/CmsSignedPeer.java)
// and is verified by certtool.  A missing peer program fails the test.
#include "test/crypto/cms/cms_support.h"

#include <algorithm>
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

// Bouncy Castle's peer, run from its source by Java's launcher.
const std::string kBcJars = "/usr/share/java/bcprov.jar:/usr/share/java/bcpkix.jar:/usr/share/java/bcutil.jar";

bool have_bc() {
    return tool_present(
        "java -version >/dev/null 2>&1 && test -r /usr/share/java/bcprov.jar && "
        "test -r /usr/share/java/bcpkix.jar && test -r /usr/share/java/bcutil.jar");
}

// Runs the peer with `args`; its exit status, and what it printed in *said.
int bc_peer(const TempDir &dir, const std::string &args, std::string *said) {
    const std::string cmd = "timeout 120 java -cp " + kBcJars + " '" +
                            kvrl_test::vector_path("cms/CmsSignedPeer.java") + "' " + args + " >'" + dir.file("said") +
                            "' 2>&1";
    const int rc = std::system(cmd.c_str());
    *said = slurp(dir.file("said"));
    return rc;
}

// The message's DER with one byte of its embedded content changed.
Bytes with_changed_content(const Bytes &der) {
    Bytes bad = der;
    const auto at = std::search(bad.begin(), bad.end(), kMsg.begin(), kMsg.end());
    EXPECT_NE(at, bad.end());
    if (at != bad.end()) {
        at[7] ^= 0x01;
    }
    return bad;
}

// Ed25519 signed here with the content inside and no signed attributes,
// so that the signature is over the content itself (RFC 8419 section 3):
// certtool and Bouncy Castle verify it, and refuse it once a byte of the
// content has changed.
TEST(PeerEd25519Direct, CerttoolAndBouncyCastleVerifyOurs) {
    kvrl_test::Opener opener;
    ASSERT_TRUE(have_certtool()) << "GnuTLS's certtool is needed";
    ASSERT_TRUE(have_bc()) << "java and Bouncy Castle (bcprov, bcpkix, bcutil) are needed";
    Cert signer = cert("ed25519");
    Key pkey = key("ed25519");
    Bio data = mem_of(kMsg);
    Cms cms(CMS_sign(signer.get(), pkey.get(), nullptr, data.get(), CMS_BINARY | CMS_NOATTR));
    ASSERT_NE(cms, nullptr);
    ASSERT_EQ(CMS_is_detached(cms.get()), 0);
    auto *si = static_cast<CMS_SignerInfo *>(KOVREL_sk_get(CMS_get0_SignerInfos(cms.get()), 0));
    ASSERT_EQ(CMS_signed_get_attr_count(si), -1);
    const Bytes der = der_of(cms.get());
    TempDir dir;
    const std::string ca = kvrl_test::vector_path("cms/ca.pem");
    struct Row {
        const char *name;
        Bytes message;
        bool good;
    };
    const Row rows[] = {{"as signed", der, true}, {"content changed", with_changed_content(der), false}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        dir.write("msg.p7", r.message);
        const std::string certtool = "certtool --p7-verify --load-ca-certificate '" + ca + "' --inder --infile '" +
                                     dir.file("msg.p7") + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(certtool.c_str()) == 0, r.good);
        std::string said;
        const int rc =
            bc_peer(dir, "verify '" + ca + "' '" + dir.file("msg.p7") + "' '" + dir.file("out") + "'", &said);
        EXPECT_EQ(rc == 0, r.good) << said;
        if (r.good) {
            EXPECT_NE(said.find("ed25519 signer ok, signed attributes: no"), std::string::npos) << said;
            EXPECT_EQ(slurp(dir.file("out")), kMsg);
        }
    }
}

// Bouncy Castle's Ed25519 message with the content inside and no signed
// attributes verifies here from the embedded content, and with the same
// signature detached and the content passed separately; a changed byte
// of the embedded content fails the content check.
TEST(PeerEd25519Direct, BouncyCastlesMessageVerifiesHere) {
    kvrl_test::Opener opener;
    ASSERT_TRUE(have_bc()) << "java and Bouncy Castle (bcprov, bcpkix, bcutil) are needed";
    TempDir dir;
    dir.write("msg.txt", Bytes(kMsg.begin(), kMsg.end()));
    std::string said;
    ASSERT_EQ(bc_peer(dir,
                      "sign '" + kvrl_test::vector_path("cms/ed25519.key") + "' '" +
                          kvrl_test::vector_path("cms/ed25519.pem") + "' '" + dir.file("msg.txt") + "' '" +
                          dir.file("bc.p7") + "'",
                      &said),
              0)
        << said;
    const Bytes der = read_file(dir.file("bc.p7"));
    Store trust = store();

    Cms cms = decode(der);
    ASSERT_NE(cms, nullptr);
    ASSERT_EQ(CMS_is_detached(cms.get()), 0);
    auto *si = static_cast<CMS_SignerInfo *>(KOVREL_sk_get(CMS_get0_SignerInfos(cms.get()), 0));
    ASSERT_NE(si, nullptr);
    EXPECT_EQ(CMS_signed_get_attr_count(si), -1);
    Bio out(BIO_new(BIO_s_mem()));
    ASSERT_EQ(CMS_verify(cms.get(), nullptr, trust.get(), nullptr, out.get(), CMS_BINARY), 1) << ERR_peek_oldest_code();
    const Bytes content = bytes_of(out.get());
    EXPECT_EQ(std::string(content.begin(), content.end()), kMsg);
    for (int which = CMS_SIGNERINFO_VALID; which <= CMS_SIGNERINFO_CONTENT_VERIFIED; ++which) {
        EXPECT_EQ(CMS_SignerInfo_get_verification_result(si, which), 1) << which;
    }

    Cms detached = decode(der);
    ASSERT_EQ(CMS_set_detached(detached.get(), 1), 1);
    Bio dcont = mem_of(kMsg);
    EXPECT_EQ(CMS_verify(detached.get(), nullptr, trust.get(), dcont.get(), nullptr, CMS_BINARY), 1)
        << ERR_peek_oldest_code();

    Cms changed = decode(with_changed_content(der));
    ASSERT_NE(changed, nullptr);
    ERR_clear_all();
    EXPECT_EQ(CMS_verify(changed.get(), nullptr, trust.get(), nullptr, nullptr, CMS_BINARY), 0);
    EXPECT_TRUE(raised(ERR_LIB_CMS, CMS_R_CONTENT_VERIFY_ERROR));
}

}  // namespace
