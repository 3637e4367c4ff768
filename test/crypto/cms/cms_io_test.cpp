// CMS as PEM, streamed indefinite-length DER and S/MIME, each written here
// and read back into a message that verifies.
#include "test/crypto/cms/cms_support.h"

#include <kovrel/asn1.h>
#include <kovrel/objects.h>

#include "internal/cms.h"

#include <algorithm>

namespace {

using namespace cms_test;

// Signs one short text with the rsa fixture, writes the message in one encoding, reads it back and
// verifies it against the fixture store. sign_rsa makes the signed messages and text_of turns a
// BIO's bytes into a string for the comparisons. With CMS_STREAM the signature comes into being
// only while the content passes to the output, so those cases supply the content at writing time.
// The text ends in a bare line feed, which lets the S/MIME test see the change to CR LF.
const std::string kMsg = "Hello, CMS world!\n";

std::string text_of(BIO *b) {
    const Bytes got = bytes_of(b);
    return std::string(got.begin(), got.end());
}

// The certificate and key are local and released on return, so the message relies on the
// references it took itself. A failure comes back as a null Cms, which the callers check.
Cms sign_rsa(unsigned flags, BIO *data) {
    Cert signer = cert("rsa");
    Key pkey = key("rsa");
    return Cms(CMS_sign(signer.get(), pkey.get(), nullptr, data, flags));
}

TEST(Pem, WriteReadVerify) {
    kvrl_test::Opener opener;
    Bio data = mem_of(kMsg);
    Cms cms = sign_rsa(CMS_BINARY, data.get());
    ASSERT_NE(cms, nullptr);
    Bio pem(BIO_new(BIO_s_mem()));
    ASSERT_EQ(PEM_write_bio_CMS(pem.get(), cms.get()), 1);
    const std::string text = text_of(pem.get());
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // text begins with the label.
    EXPECT_EQ(text.rfind("-----BEGIN CMS-----\n", 0), 0u);
    // A block of another label in front is skipped.
    Bytes cert_pem = fixture("ec.key");
    std::string both(cert_pem.begin(), cert_pem.end());
    both += text;
    Bio in = mem_of(both);
    Cms back(PEM_read_bio_CMS(in.get(), nullptr, nullptr, nullptr));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(der_of(back.get()), der_of(cms.get()));
    Store trust = store();
    // No certificates and no content are passed in, so both must come from the message itself.
    EXPECT_EQ(CMS_verify(back.get(), nullptr, trust.get(), nullptr, nullptr, 0), 1);
}

// Streaming: the object is returned unfinished and written with
// indefinite lengths as the content passes; the result verifies.
TEST(Stream, SignedDataAttachedAndDetached) {
    kvrl_test::Opener opener;
    for (const bool detached : {false, true}) {
        Bio data = mem_of(kMsg);
        const unsigned flags = CMS_BINARY | CMS_STREAM | (detached ? CMS_DETACHED : 0);
        Cms cms = sign_rsa(flags, data.get());
        ASSERT_NE(cms, nullptr);
        auto *si = static_cast<CMS_SignerInfo *>(KOVREL_sk_get(CMS_get0_SignerInfos(cms.get()), 0));
        // An empty signature shows that signing was put off until the content has been streamed.
        EXPECT_EQ(CMS_SignerInfo_get0_signature(si)->length, 0);
        Bio out(BIO_new(BIO_s_mem()));
        // The content is read from data here, for the first time, and the signature is completed
        // at the end of it.
        ASSERT_EQ(i2d_CMS_bio_stream(out.get(), cms.get(), data.get(), static_cast<int>(flags)), 1)
            << ERR_peek_oldest_code();
        const Bytes der = bytes_of(out.get());
        ASSERT_GT(der.size(), 4u);
        EXPECT_EQ(der[1], 0x80);  // indefinite length
        Cms back = decode(der);
        ASSERT_NE(back, nullptr);
        Store trust = store();
        // The detached message holds no content, so verification needs a second copy; the attached
        // pass leaves this BIO unused.
        Bio dcont = mem_of(kMsg);
        Bio content(BIO_new(BIO_s_mem()));
        EXPECT_EQ(
            CMS_verify(back.get(), nullptr, trust.get(), detached ? dcont.get() : nullptr, content.get(), CMS_BINARY),
            1)
            << ERR_peek_oldest_code();
        EXPECT_EQ(text_of(content.get()), kMsg);
    }
    // The same through BIO_new_CMS and a PEM stream.
    Bio data = mem_of(kMsg);
    Cms cms = sign_rsa(CMS_BINARY | CMS_STREAM, data.get());
    Bio out(BIO_new(BIO_s_mem()));
    // Returns the top of a filter chain that ends in out, so whatever is written to w reaches out
    // encoded.
    BIO *w = BIO_new_CMS(out.get(), cms.get());
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(BIO_write(w, kMsg.data(), static_cast<int>(kMsg.size())), static_cast<int>(kMsg.size()));
    // The flush ends the content and writes the signature after it; without it the output would be
    // an unfinished message.
    ASSERT_EQ(BIO_ctrl(w, BIO_C_FLUSH, 0, nullptr), 1);
    // Frees the filters one by one and stops at out, which has its own owner and would otherwise
    // be released twice. BIO_pop must come before BIO_free, as it supplies the next link.
    while (w != nullptr && w != out.get()) {
        BIO *next = BIO_pop(w);
        BIO_free(w);
        w = next;
    }
    Cms back = decode(bytes_of(out.get()));
    ASSERT_NE(back, nullptr);
    Store trust = store();
    EXPECT_EQ(CMS_verify(back.get(), nullptr, trust.get(), nullptr, nullptr, CMS_BINARY), 1);
    Bio data2 = mem_of(kMsg);
    // Needs a new message, because the flush above has already completed the first one.
    Cms cms2 = sign_rsa(CMS_BINARY | CMS_STREAM, data2.get());
    Bio pem(BIO_new(BIO_s_mem()));
    ASSERT_EQ(PEM_write_bio_CMS_stream(pem.get(), cms2.get(), data2.get(), CMS_BINARY | CMS_STREAM), 1);
    Cms back2(PEM_read_bio_CMS(pem.get(), nullptr, nullptr, nullptr));
    ASSERT_NE(back2, nullptr);
    EXPECT_EQ(CMS_verify(back2.get(), nullptr, trust.get(), nullptr, nullptr, CMS_BINARY), 1);
}

// S/MIME: multipart/signed with the content beside the signature, and the
// opaque form; the S/MIME types and micalg.
TEST(Smime, WriteReadVerify) {
    kvrl_test::Opener opener;
    struct Row {
        unsigned flags;
        const char *must_contain;
    };
    // The rows cover the multipart form, the signature type without the older x- prefix, the
    // opaque form, and a streamed message whose digest name must be in the header before the
    // signature exists.
    const Row rows[] = {
        {CMS_DETACHED, "multipart/signed"},
        {CMS_DETACHED | CMS_NOOLDMIMETYPE, "application/pkcs7-signature"},
        {0, "smime-type=signed-data"},
        {CMS_STREAM | CMS_DETACHED, "micalg=\"sha-256\""},
    };
    for (const Row &r : rows) {
        Bio data = mem_of(kMsg);
        Cms cms = sign_rsa(r.flags, data.get());
        ASSERT_NE(cms, nullptr);
        Bio out(BIO_new(BIO_s_mem()));
        // Signing without CMS_STREAM has already read data to its end, so the writer gets its own
        // copy of the content.
        Bio again = mem_of(kMsg);
        ASSERT_EQ(SMIME_write_CMS(out.get(), cms.get(), again.get(), static_cast<int>(r.flags)), 1);
        const std::string text = text_of(out.get());
        EXPECT_NE(text.find(r.must_contain), std::string::npos) << text;
        Bio in = mem_of(text);
        // Receives the content part of a multipart message, which the test must free. It stays
        // null for the opaque form, and BIO_free accepts null.
        BIO *bcont = nullptr;
        Cms back(SMIME_read_CMS(in.get(), &bcont));
        ASSERT_NE(back, nullptr) << text;
        EXPECT_EQ(bcont != nullptr, (r.flags & CMS_DETACHED) != 0);
        Store trust = store();
        Bio content(BIO_new(BIO_s_mem()));
        EXPECT_EQ(CMS_verify(back.get(), nullptr, trust.get(), bcont, content.get(), 0), 1) << ERR_peek_oldest_code();
        // S/MIME carries the canonical form: CR LF line ends.
        EXPECT_EQ(text_of(content.get()), "Hello, CMS world!\r\n");
        BIO_free(bcont);
    }
    // A certificates-only message is "certs-only".
    Cert ca = cert("ca");
    KOVREL_SK *certs = cert_list({ca.get()});
    // No signer, key or content: the message only carries the certificate list.
    Cms only(CMS_sign(nullptr, nullptr, certs, nullptr, 0));
    KOVREL_sk_release(certs);
    Bio out(BIO_new(BIO_s_mem()));
    ASSERT_EQ(SMIME_write_CMS(out.get(), only.get(), nullptr, 0), 1);
    EXPECT_NE(text_of(out.get()).find("certs-only"), std::string::npos);
}

}  // namespace
