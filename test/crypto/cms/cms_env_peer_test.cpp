// Interoperability of EnvelopedData with NSS's cmsutil, both ways: RSA key
// transport made by `cmsutil -E -r` opens with CMS_decrypt, and ours
// (AES-128-CBC, AES-256-CBC, issuer-and-serial and key-identifier
// recipients, several recipients) opens with `cmsutil -D`.  The recipient's
// key goes into the NSS database as PKCS#12 made by GnuTLS's certtool.  A
// missing peer program fails the test.
#include "test/crypto/cms/cms_support.h"

#include <kovrel/evp.h>

namespace {

using namespace cms_test;

const std::string kMsg = "Hello from the other side of the envelope.\n";

bool run(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// An NSS database trusting the fixtures' CA and holding the RSA
// recipient's certificate and key.
bool make_nss_db(const TempDir &dir) {
    const std::string db = dir.file("nss");
    const std::string p12 = dir.file("rsa.p12");
    return run("mkdir -p '" + db + "'") && run("certutil -N -d 'sql:" + db + "' --empty-password") &&
           run("certutil -A -d 'sql:" + db + "' -n ca -t 'CT,C,C' -i '" + kvrl_test::vector_path("cms/ca.pem") + "'") &&
           run("certtool --to-p12 --load-privkey '" + kvrl_test::vector_path("cms/rsa.key") + "' --load-certificate '" +
               kvrl_test::vector_path("cms/rsa.pem") + "' --p12-name rsa --password pw --outder --outfile '" + p12 +
               "'") &&
           run("pk12util -i '" + p12 + "' -d 'sql:" + db + "' -W pw");
}

bool have_peers() {
    return tool_present(
        "command -v cmsutil >/dev/null 2>&1 && command -v certutil >/dev/null 2>&1 && "
        "command -v pk12util >/dev/null 2>&1 && certtool --version >/dev/null 2>&1");
}

class EnvelopePeer : public kvrl_test::OpenerTest {};

TEST_F(EnvelopePeer, CmsutilMessageDecryptsHere) {
    ASSERT_TRUE(have_peers()) << "NSS's cmsutil, certutil, pk12util and GnuTLS's certtool are needed";
    TempDir dir;
    ASSERT_TRUE(make_nss_db(dir));
    dir.write("msg.txt", Bytes(kMsg.begin(), kMsg.end()));
    ASSERT_TRUE(run("cmsutil -E -r rsa@example.org -d 'sql:" + dir.file("nss") + "' -i '" + dir.file("msg.txt") +
                    "' -o '" + dir.file("msg.p7") + "'"));
    const Bytes der = read_file(dir.file("msg.p7"));
    Cert rc = cert("rsa");
    Key rk = key("rsa");
    for (X509 *with : {rc.get(), static_cast<X509 *>(nullptr)}) {
        Cms cms = decode(der);
        ASSERT_NE(cms, nullptr);
        Bio out(BIO_new(BIO_s_mem()));
        ASSERT_EQ(CMS_decrypt(cms.get(), rk.get(), with, nullptr, out.get(), CMS_BINARY), 1);
        const Bytes got = bytes_of(out.get());
        EXPECT_EQ(std::string(got.begin(), got.end()), kMsg);
    }
}

struct OursCase {
    const char *name;
    const char *cipher;
    std::vector<unsigned> recipients;  // the flags of each recipient (all the RSA certificate)
};

class OursToCmsutil : public kvrl_test::OpenerTest, public ::testing::WithParamInterface<OursCase> {};

TEST_P(OursToCmsutil, CmsutilDecrypts) {
    ASSERT_TRUE(have_peers()) << "NSS's cmsutil, certutil, pk12util and GnuTLS's certtool are needed";
    const OursCase &c = GetParam();
    TempDir dir;
    ASSERT_TRUE(make_nss_db(dir));
    Cert rc = cert("rsa");
    kvrl::own::Cipher cipher(EVP_CIPHER_fetch(nullptr, c.cipher, nullptr));
    Cms cms(CMS_EnvelopedData_create(cipher.get()));
    ASSERT_NE(cms, nullptr);
    for (unsigned f : c.recipients) {
        ASSERT_NE(CMS_add1_recipient_cert(cms.get(), rc.get(), f), nullptr);
    }
    ASSERT_EQ(CMS_set_detached(cms.get(), 0), 1);
    Bio in = mem_of(kMsg);
    ASSERT_EQ(CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY), 1);
    dir.write("msg.p7", der_of(cms.get()));
    ASSERT_TRUE(run("cmsutil -D -d 'sql:" + dir.file("nss") + "' -p '' -i '" + dir.file("msg.p7") + "' -o '" +
                    dir.file("out") + "'"));
    const Bytes got = read_file(dir.file("out"));
    EXPECT_EQ(std::string(got.begin(), got.end()), kMsg);
}

const OursCase kOurs[] = {
    {"aes128cbc", "AES-128-CBC", {0}},
    {"aes256cbc", "AES-256-CBC", {0}},
    {"aes256cbc_keyid", "AES-256-CBC", {CMS_USE_KEYID}},
    {"several", "AES-128-CBC", {0, CMS_USE_KEYID}},
};

INSTANTIATE_TEST_SUITE_P(Messages, OursToCmsutil, ::testing::ValuesIn(kOurs),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
