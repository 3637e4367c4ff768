// The seeds of the receipt-request and ESS fuzz targets, made here by the
// library's own encoders so the corpus stays true to what it writes.  The
// committed seeds must equal what is made; KOVREL_WRITE_FUZZ_SEEDS=1
// rewrites them (after a deliberate change of the encoders).
#include "test/crypto/cms/cms_support.h"

#include <kovrel/ess.h>
#include <kovrel/evp.h>
#include <kovrel/params.h>

#include "internal/ess.h"

#include <initializer_list>
#include <utility>

namespace {

using namespace cms_test;

// Makes DER inputs for three fuzz corpora and proves each one against the library before it is
// accepted. Receipt requests are put together by hand from tlv, cat, text and mailbox, while the
// signing-certificate seeds take their DER from the library's encoders. Both kinds are decoded
// again and then pass to keep_seed, which compares them with the corpus file or rewrites it. The
// KEM messages bypass keep_seed, since two encryptions of one content differ, and are judged by
// decryption instead.
std::string corpus_file(const std::string &target, const std::string &name) {
    return kvrl_test::vector_path("../../fuzz/corpus/" + target + "/" + name);
}

// Compares a seed with its committed file, or writes it.
void keep_seed(const std::string &target, const std::string &name, const Bytes &seed) {
    const std::string path = corpus_file(target, name);
    const char *write = std::getenv("KOVREL_WRITE_FUZZ_SEEDS");
    // Only the exact value 1 switches to writing; an unset variable, an empty one or "true" still
    // compares.
    if (write != nullptr && std::string(write) == "1") {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(seed.data()), static_cast<std::streamsize>(seed.size()));
        // A failed open leaves the stream in a failed state too, so this one check also covers a
        // missing directory. The fatal assertion returns from keep_seed only, and the caller's
        // loop goes on with its next seed.
        ASSERT_TRUE(out.good()) << path;
        return;
    }
    // Not fatal, so one run reports every seed that differs instead of stopping at the first.
    EXPECT_EQ(read_file(path), seed) << path << " differs from what the encoders make";
}

// One DER element.
Bytes tlv(uint8_t tag, const Bytes &body) {
    Bytes out{tag};
    // DER demands the shortest length form. The 19 characters of the receipt identifier give 04 13
    // and the text, while a body of 200 bytes would give 81 C8. The longest request below has a
    // body of 83 bytes and stays in the short form.
    if (body.size() < 0x80) {
        out.push_back(static_cast<uint8_t>(body.size()));
    } else {
        // One length byte follows, so a body must stay below 256 bytes; a longer one needs another
        // length form.
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(body.size()));
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
// Joins the parts without framing them, so the caller wraps the result in tlv where a SEQUENCE or
// tagged list is wanted.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}
Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }
// GeneralNames holding one rfc822Name.
Bytes mailbox(const std::string &addr) { return tlv(0x30, tlv(0x81, text(addr))); }

TEST(CmsFuzzSeeds, ReceiptRequests) {
    kvrl_test::Opener opener;
    // The same identifier opens all three requests, so they differ only in who is asked for
    // receipts and where the receipts go.
    const Bytes id = tlv(0x04, text("kovrel-receipt-0001"));
    // Each body is the identifier, the choice of who answers and the list of addresses. The choice
    // is tag 0x80 for a primitive integer, or 0xA1 for a constructed list of names. For
    // all_receipts that makes 21 + 3 + 24 = 48 bytes, so the seed starts with 30 30.
    const std::pair<const char *, Bytes> seeds[] = {
        // allReceipts (0), one address for the receipts.
        {"all_receipts", tlv(0x30, cat({id, tlv(0x80, {0}), tlv(0x30, mailbox("origin@example.org"))}))},
        // firstTierRecipients (1), two addresses.
        {"first_tier",
         tlv(0x30, cat({id, tlv(0x80, {1}), tlv(0x30, cat({mailbox("a@example.org"), mailbox("b@example.org")}))}))},
        // A receiptList naming two recipients.
        {"receipt_list", tlv(0x30, cat({id, tlv(0xA1, cat({mailbox("r1@example.org"), mailbox("r2@example.org")})),
                                        tlv(0x30, mailbox("origin@example.org"))}))},
    };
    for (const auto &[name, der] : seeds) {
        // The library reads each and writes it back byte for byte.
        const unsigned char *p = der.data();
        kvrl::Owned<CMS_ReceiptRequest, CMS_ReceiptRequest_free> rr(
            d2i_CMS_ReceiptRequest(nullptr, &p, static_cast<long>(der.size())));
        ASSERT_NE(rr, nullptr) << name;
        // The decoder moves p past what it consumed. Reaching the end shows that no trailing bytes
        // were ignored, which a non-null result alone does not tell.
        EXPECT_EQ(p, der.data() + der.size()) << name;
        // A null pointer makes the encoder allocate the buffer, which must then be given back with
        // KVRL_FREE.
        unsigned char *out = nullptr;
        const int n = i2d_CMS_ReceiptRequest(rr.get(), &out);
        // Fatal, because a zero or negative length must not reach the pointer range used for the
        // copy.
        ASSERT_GT(n, 0) << name;
        const Bytes again(out, out + n);
        KVRL_FREE(out);
        EXPECT_EQ(again, der) << name;
        keep_seed("cms_receipt_request", name, again);
    }
}

TEST(CmsFuzzSeeds, SigningCertificates) {
    kvrl_test::Opener opener;
    Cert signer = cert("ec");
    Cert ca = cert("ca");
    Cert other = cert("rsa");
    KOVREL_SK *with_ca = cert_list({ca.get()});
    KOVREL_SK *foreign = cert_list({other.get()});
    // The lambdas use EXPECT because a fatal assertion can only return from a function without a
    // result, and these return the seed.
    auto v1 = [&](uint8_t mode, const KOVREL_SK *certs, int issuer_serial) {
        kvrl::Owned<ESS_SIGNING_CERT, ESS_SIGNING_CERT_free> sc(
            KVRL_ESS_signing_cert_new_init(signer.get(), certs, issuer_serial));
        EXPECT_NE(sc, nullptr);
        unsigned char *out = nullptr;
        const int n = i2d_ESS_SIGNING_CERT(sc.get(), &out);
        EXPECT_GT(n, 0);
        // The mode byte goes in front of the DER, so the structure starts at index 1 of the seed.
        Bytes seed{mode};
        seed.insert(seed.end(), out, out + n);
        KVRL_FREE(out);
        return seed;
    };
    // Same as v1, with the digest of the certificate identifiers chosen by the caller.
    auto v2 = [&](uint8_t mode, const EVP_MD *md, const KOVREL_SK *certs, int issuer_serial) {
        kvrl::Owned<ESS_SIGNING_CERT_V2, ESS_SIGNING_CERT_V2_free> sc(
            KVRL_ESS_signing_cert_v2_new_init(md, signer.get(), certs, issuer_serial));
        EXPECT_NE(sc, nullptr);
        unsigned char *out = nullptr;
        const int n = i2d_ESS_SIGNING_CERT_V2(sc.get(), &out);
        EXPECT_GT(n, 0);
        Bytes seed{mode};
        seed.insert(seed.end(), out, out + n);
        KVRL_FREE(out);
        return seed;
    };
    // The first byte: bit 0 picks V2, bit 1 requires the attribute.  Each
    // seed reaches the answer given against the fuzz target's chain.
    struct Seed {
        const char *name;
        Bytes der;
        // What the chain check must answer: 1 when the identifiers are found, 0 when one is
        // missing.
        int check;
    };
    // Modes 2 and 3 require the attribute in V1 and V2 form; modes 0 and 1 are the same forms
    // without the requirement.
    const Seed seeds[] = {
        {"v1_signer", v1(2, nullptr, 0), 1},
        {"v1_signer_ca_issuer_serial", v1(2, with_ca, 1), 1},
        {"v1_not_in_chain", v1(0, foreign, 0), 0},
        {"v2_sha256_signer_ca", v2(3, EVP_sha256(), with_ca, 1), 1},
        {"v2_sha512_signer", v2(3, EVP_sha512(), nullptr, 0), 1},
        {"v2_sha384_not_in_chain", v2(1, EVP_sha384(), foreign, 1), 0},
    };
    // The rsa certificate of the foreign list is left out of this chain, which is why the two
    // seeds made with that list expect 0.
    KOVREL_SK *chain = cert_list({signer.get(), ca.get()});
    for (const Seed &seed : seeds) {
        // Skips the mode byte, and the length below is one less to match.
        const unsigned char *p = seed.der.data() + 1;
        const long len = static_cast<long>(seed.der.size() - 1);
        // Mode 2 gives (2 >> 1) & 1 = 1, mode 1 gives 0.
        const int require = (seed.der[0] >> 1) & 1;
        // Starts at a value that no seed expects.
        int got = -2;
        if (seed.der[0] & 1) {
            kvrl::Owned<ESS_SIGNING_CERT_V2, ESS_SIGNING_CERT_V2_free> sc(d2i_ESS_SIGNING_CERT_V2(nullptr, &p, len));
            ASSERT_NE(sc, nullptr) << seed.name;
            got = KVRL_ESS_check_signing_certs_ex(nullptr, sc.get(), chain, nullptr, nullptr, require);
        } else {
            kvrl::Owned<ESS_SIGNING_CERT, ESS_SIGNING_CERT_free> sc(d2i_ESS_SIGNING_CERT(nullptr, &p, len));
            ASSERT_NE(sc, nullptr) << seed.name;
            got = KVRL_ESS_check_signing_certs_ex(sc.get(), nullptr, chain, nullptr, nullptr, require);
        }
        EXPECT_EQ(got, seed.check) << seed.name;
        // A 0 could have other causes, so the reason is checked as well.
        if (seed.check == 0) {
            EXPECT_TRUE(raised(ERR_LIB_ESS, ESS_R_ESS_CERT_ID_NOT_FOUND)) << seed.name;
        }
        // The whole seed is kept, mode byte included, because the fuzz target reads that byte
        // first.
        keep_seed("ess_signing_cert", seed.name, seed.der);
    }
    KOVREL_sk_release(chain);
    KOVREL_sk_release(with_ca);
    KOVREL_sk_release(foreign);
}

// The KEM-recipient seeds of the envelope target: messages to the
// target's ML-KEM-512 key (seed 00 01 .. 3f).  Encapsulation is random, so
// a committed seed cannot equal a new message: each must open with that
// key to its content instead, and KOVREL_WRITE_FUZZ_SEEDS=1 writes new ones.
TEST(CmsFuzzSeeds, KemRecipientMessages) {
    kvrl_test::Opener opener;
    // A fixed seed yields the same key pair on every run, which is what lets a message stored
    // earlier still be opened.
    unsigned char seed[64];
    for (unsigned i = 0; i < sizeof seed; ++i) {
        seed[i] = static_cast<unsigned char>(i);
    }
    KVRL_PARAM params[] = {KVRL_PARAM_make_octet_string("seed", seed, sizeof seed), KVRL_PARAM_make_end()};
    kvrl::own::PkeyCtx ctx(EVP_PKEY_CTX_new_for_name(nullptr, "ML-KEM-512", nullptr));
    EVP_PKEY *raw = nullptr;
    ASSERT_EQ(EVP_PKEY_init_fromdata(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_fromdata(ctx.get(), &raw, KVRL_KEYMGMT_SELECT_KEYPAIR, params), 1);
    Key pk(raw);
    const std::string content = "fuzz seed content for a KEM recipient";
    const char *write = std::getenv("KOVREL_WRITE_FUZZ_SEEDS");
    for (const auto &[name, cipher] :
         {std::pair{"kem_mlkem512_aes128", "AES-128-CBC"}, std::pair{"kem_mlkem512_gcm", "AES-256-GCM"}}) {
        // Writing does not skip the check: a new message is stored first and then read back and
        // opened like a stored one.
        if (write != nullptr && std::string(write) == "1") {
            // The certificate is only a carrier for the public key and is not signed. That is
            // enough here because decryption below is given the key without a certificate.
            Cert x(X509_new());
            ASSERT_EQ(X509_set_pubkey(x.get(), pk.get()), 1);
            KOVREL_SK *certs = cert_list({x.get()});
            kvrl::own::Cipher c(EVP_CIPHER_fetch(nullptr, cipher, nullptr));
            Bio in = mem_of(content);
            Cms cms(CMS_encrypt(certs, in.get(), c.get(), CMS_BINARY));
            KOVREL_sk_release(certs);
            ASSERT_NE(cms, nullptr) << name;
            const Bytes der = der_of(cms.get());
            std::ofstream out(corpus_file("cms_envelope", name), std::ios::binary);
            out.write(reinterpret_cast<const char *>(der.data()), static_cast<std::streamsize>(der.size()));
            // The stream is closed, and so flushed, at the end of this block. It must stay in this
            // scope, or the read below could see an incomplete file.
            ASSERT_TRUE(out.good()) << name;
        }
        Cms cms = decode(read_file(corpus_file("cms_envelope", name)));
        ASSERT_NE(cms, nullptr) << name;
        Bio out(BIO_new(BIO_s_mem()));
        EXPECT_EQ(CMS_decrypt(cms.get(), pk.get(), nullptr, nullptr, out.get(), CMS_BINARY), 1) << name;
        const Bytes got = bytes_of(out.get());
        EXPECT_EQ(std::string(got.begin(), got.end()), content) << name;
    }
}

}  // namespace
