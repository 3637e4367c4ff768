// PKCS#7 records through the codec: every content type in DER and with
// indefinite lengths, the library context handed down by decoding, the
// attribute families and the detached state, and the DER, PEM and digest
// calls of the I/O and X.509 layers.
#include "test/crypto/pkcs7/pk7_fixtures.h"

#include <kovrel/asn1.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>

#include "internal/pkcs7.h"
#include "internal/x509_cert.h"

#include <algorithm>
#include <cstring>

namespace {

using namespace kvrl_test::pk7;

// Adds nothing to OpenerTest; it only groups the tests below under one suite name and gives each
// of them that class's set-up.
class Pkcs7Codec : public kvrl_test::OpenerTest {};

// One message of every content type, each made the way a caller would.
struct Made {
    // Goes into the trace of the round-trip loop, so a failure there says which content type it
    // came from.
    const char *name;
    P7 p7;
};

// The makers use EXPECT and not ASSERT because a fatal gtest assertion returns without a value and
// so cannot stand in a function that returns one. A failed step is recorded and the maker runs on;
// the caller checks the result.
P7 make_data(const std::string &text) {
    P7 p(PKCS7_new());
    EXPECT_TRUE(PKCS7_set_type(p.get(), NID_pkcs7_data));
    EXPECT_TRUE(ASN1_STRING_set1_data(p->d.data, text.data(), static_cast<int>(text.size())));
    return p;
}

// Digested data through the output chain.
P7 make_digested(const std::string &text) {
    // The digest and the inner content are set before PKCS7_dataInit, which builds the output
    // chain from what the object holds at that point.
    P7 p(PKCS7_new());
    EXPECT_TRUE(PKCS7_set_type(p.get(), NID_pkcs7_digestData));
    EXPECT_TRUE(PKCS7_set_digest(p.get(), EVP_get_digestbyname("SHA256")));
    EXPECT_TRUE(PKCS7_content_new(p.get(), NID_pkcs7_data));
    BIO *chain = PKCS7_dataInit(p.get(), nullptr);
    EXPECT_NE(chain, nullptr);
    EXPECT_EQ(BIO_write(chain, text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
    // The chain must still be alive here: PKCS7_dataFinal takes it as an argument to finish the
    // record, so it is freed only afterwards.
    EXPECT_EQ(PKCS7_dataFinal(p.get(), chain), 1);
    BIO_free_all(chain);
    return p;
}

// Signed-and-enveloped data: signed by rsa, for recipient p256's peer rsa.
P7 make_signed_enveloped(const Signer &s, X509 *recipient, const std::string &text) {
    // The signer, its certificate, the recipient and the cipher are all in place before
    // PKCS7_dataInit, which needs them to set up digesting and encryption in a single chain.
    P7 p(PKCS7_new());
    EXPECT_TRUE(PKCS7_set_type(p.get(), NID_pkcs7_signedAndEnvelopedData));
    EXPECT_NE(PKCS7_add_signature(p.get(), s.x.get(), s.k.get(), EVP_get_digestbyname("SHA256")), nullptr);
    EXPECT_TRUE(PKCS7_add_certificate(p.get(), s.x.get()));
    EXPECT_NE(PKCS7_add_recipient(p.get(), recipient), nullptr);
    EXPECT_TRUE(PKCS7_set_cipher(p.get(), EVP_get_cipherbyname("AES-128-CBC")));
    BIO *chain = PKCS7_dataInit(p.get(), nullptr);
    EXPECT_NE(chain, nullptr);
    EXPECT_EQ(BIO_write(chain, text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
    // A block cipher holds back the last partial block until it is flushed. The 22 bytes of
    // "content of every type\n" fill one 16-byte AES block and leave 6 bytes, which come out,
    // padded to a second block, only on the flush. Without it PKCS7_dataFinal would store a
    // truncated ciphertext. The digest-only chain of make_digested has no cipher and needs no
    // flush.
    EXPECT_EQ(BIO_ctrl(chain, BIO_C_FLUSH, 0, nullptr), 1);
    EXPECT_EQ(PKCS7_dataFinal(p.get(), chain), 1);
    BIO_free_all(chain);
    return p;
}

// Fills the record by hand instead of running a cipher: the 16 bytes are stored as they are, under
// an algorithm without parameters and hence without an IV. That is enough for encoding and
// decoding, which is all the tests do with it; the result cannot be decrypted to anything
// meaningful.
P7 make_encrypted() {
    P7 p(PKCS7_new());
    EXPECT_TRUE(PKCS7_set_type(p.get(), NID_pkcs7_encryptedData));
    X509_ALGOR *alg = p->d.encrypted->enc_data->algorithm;
    // V_ASN1_UNDEF leaves the parameters field out of the AlgorithmIdentifier, instead of writing
    // a NULL there.
    EXPECT_TRUE(X509_ALGOR_set0(alg, OBJ_nid2obj(NID_AES_128_CBC), V_ASN1_UNDEF, nullptr));
    p->d.encrypted->enc_data->enc_data = ASN1_OCTET_STRING_new();
    EXPECT_TRUE(ASN1_STRING_set1_data(p->d.encrypted->enc_data->enc_data, "0123456789abcdef", 16));
    return p;
}

// Every content type encodes, decodes to the same DER, decodes the same
// from its indefinite-length form, and refuses every strict prefix.
TEST_F(Pkcs7Codec, EveryContentTypeRoundTripsInDerAndIndefiniteLength) {
    const std::string text = "content of every type\n";
    Signer rsa = signer("rsa");
    Cert other = cert("other");
    Bio in = mem_of(text);
    // The list only borrows the certificate. KOVREL_sk_release frees the list and not its
    // elements, so the Cert handle stays the owner.
    KOVREL_SK *recipients = KOVREL_sk_create();
    KOVREL_sk_append(recipients, other.get());
    std::vector<Made> made;
    made.push_back({"data", make_data(text)});
    made.push_back({"signed", sign(rsa, text, 0)});
    made.push_back(
        {"enveloped", P7(PKCS7_encrypt(recipients, in.get(), EVP_get_cipherbyname("AES-256-CBC"), PKCS7_BINARY))});
    made.push_back({"signed and enveloped", make_signed_enveloped(rsa, other.get(), text)});
    made.push_back({"digested", make_digested(text)});
    made.push_back({"encrypted", make_encrypted()});
    KOVREL_sk_release(recipients);
    for (const Made &m : made) {
        SCOPED_TRACE(m.name);
        ASSERT_NE(m.p7, nullptr);
        const Bytes der = der_of(m.p7.get());
        ASSERT_FALSE(der.empty());
        P7 back = from_der(der);
        ASSERT_NE(back, nullptr);
        // Comparing the bytes of a second encoding shows that nothing was lost or reordered on the
        // way through the decoder, with no need to compare field by field.
        EXPECT_EQ(der_of(back.get()), der);
        EXPECT_EQ(OBJ_cmp(back->type, m.p7->type), 0);
        // Starting from a null pointer makes the encoder allocate the buffer; it is copied into a
        // Bytes below and then freed with KOVREL_free.
        unsigned char *ndef = nullptr;
        const int n = i2d_PKCS7_NDEF(m.p7.get(), &ndef);
        ASSERT_GT(n, 0);
        EXPECT_EQ(ndef[1], 0x80) << "the outer SEQUENCE has an indefinite length";
        P7 again = from_der(Bytes(ndef, ndef + n));
        KOVREL_free(ndef);
        ASSERT_NE(again, nullptr);
        // The ordinary encoder writes definite lengths whatever form was read, so the object
        // decoded from the indefinite form must give the very bytes of the first DER.
        EXPECT_EQ(der_of(again.get()), der);
        // Samples the prefixes instead of trying each one: the step is a little over a seventh of
        // the size, so there are at most seven cuts. For 700 bytes the step is 101 and the cuts
        // are 1, 102, 203 and so on up to 607. The full length is never reached, since that would
        // decode.
        for (size_t cut = 1; cut < der.size(); cut += der.size() / 7 + 1) {
            EXPECT_EQ(from_der(Bytes(der.begin(), der.begin() + static_cast<long>(cut))), nullptr) << cut;
        }
        // Refused prefixes leave errors in the queue; they are dropped so that they are not
        // mistaken for errors of the next message.
        ERR_clear_all();
    }
}

// One inner record: its encoding (from the real message that holds it)
// must be the bytes the message carries, its decoder must take them back
// to the same bytes, refuse every strict prefix and leave *in past them,
// its item must encode the same, and its new and free must pair.
template <class T>
struct RecordCalls {
    // Called with a pointer to null, so it allocates the output, which check_record frees with
    // KOVREL_free. A result of zero or less means failure.
    int (*i2d)(const T *, unsigned char **);
    // Gets null as its first argument, so a success hands back a new object that has to go to
    // release.
    T *(*d2i)(T **, const unsigned char **, long);
    T *(*make)();
    // Must accept null as well as a real record; check_record ends by calling it both ways.
    void (*release)(T *);
    // The template behind the typed calls, used to encode the same value through the generic
    // ASN1_item_i2d.
    const ASN1_ITEM *(*it)();
};

// Borrows the value and never frees it. A failed ASSERT in here leaves only this function, so the
// calling test still goes on to its next record.
template <class T>
void check_record(const char *name, const T *value, const RecordCalls<T> &f, const Bytes &outer) {
    SCOPED_TRACE(name);
    ASSERT_NE(value, nullptr);
    unsigned char *der = nullptr;
    const int n = f.i2d(value, &der);
    ASSERT_GT(n, 0);
    const Bytes bytes(der, der + n);
    KOVREL_free(der);
    // A plain byte search is enough because these records keep their own SEQUENCE tag inside the
    // message: an explicit wrapper puts bytes around them but changes none of them. An implicitly
    // tagged record would differ in its first byte and not be found. For the whole message the
    // match is simply at offset 0.
    EXPECT_NE(std::search(outer.begin(), outer.end(), bytes.begin(), bytes.end()), outer.end())
        << "the record's bytes are the ones its message holds";
    unsigned char *by_item = nullptr;
    const int m = ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(value), &by_item, f.it());
    // A failed encoding gives a negative length; treating it as 0 yields an empty Bytes and a
    // plain mismatch instead of an invalid range.
    EXPECT_EQ(Bytes(by_item, by_item + (m > 0 ? m : 0)), bytes);
    KOVREL_free(by_item);
    // Trailing bytes stay unread: the decoder stops at the record's end.
    Bytes padded = bytes;
    // The two added bytes form a complete DER NULL, so what follows the record is well formed and
    // only the record's own length tells the decoder where to stop. With a 30-byte record the
    // buffer has 32 bytes and p must end at offset 30.
    padded.push_back(0x05);
    padded.push_back(0x00);
    const unsigned char *p = padded.data();
    T *back = f.d2i(nullptr, &p, static_cast<long>(padded.size()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(p, padded.data() + bytes.size());
    unsigned char *again = nullptr;
    const int k = f.i2d(back, &again);
    EXPECT_EQ(Bytes(again, again + (k > 0 ? k : 0)), bytes);
    KOVREL_free(again);
    f.release(back);
    // At most eleven cuts, as the step is just over an eleventh of the size: a 30-byte record
    // gives a step of 3 and the cuts 1, 4, 7 and so on up to 28.
    for (size_t cut = 1; cut < bytes.size(); cut += bytes.size() / 11 + 1) {
        const unsigned char *q = bytes.data();
        // Only the length passed in is shortened, the buffer stays whole, so the refusal has to
        // come from the decoder respecting that length.
        T *part = f.d2i(nullptr, &q, static_cast<long>(cut));
        EXPECT_EQ(part, nullptr) << cut;
        // Reached only when the expectation above has failed; releasing the object keeps a leak
        // report from being added to that failure.
        if (part != nullptr) {
            f.release(part);
        }
    }
    ERR_clear_all();
    // An empty record straight from its constructor must be releasable with none of its fields
    // filled in.
    T *fresh = f.make();
    EXPECT_NE(fresh, nullptr);
    f.release(fresh);
    f.release(nullptr);
}

// The records inside each content type, by their own calls.
TEST_F(Pkcs7Codec, InnerRecordsEncodeDecodeAndFree) {
    const std::string text = "inner records\n";
    Signer rsa = signer("rsa");
    Cert other = cert("other");
    KOVREL_SK *recipients = KOVREL_sk_create();
    KOVREL_sk_append(recipients, other.get());
    Bio in = mem_of(text);
    // Each message is encoded and decoded again before it is taken apart, so the records checked
    // below are ones the decoder built. The temporaries they came from are gone by the end of each
    // statement.
    P7 sd = from_der(der_of(sign(rsa, text, 0).get()));
    P7 env = from_der(der_of(P7(PKCS7_encrypt(recipients, in.get(), EVP_get_cipherbyname("AES-256-CBC"), 0)).get()));
    // Frees the list alone; the certificate in it is used again on the next line.
    KOVREL_sk_release(recipients);
    P7 se = from_der(der_of(make_signed_enveloped(rsa, other.get(), text).get()));
    P7 dg = from_der(der_of(make_digested(text).get()));
    P7 enc = from_der(der_of(make_encrypted().get()));
    ASSERT_TRUE(sd && env && se && dg && enc);

    // The haystacks for check_record: each record is searched for in the encoding of the message
    // it was taken from.
    const Bytes sd_der = der_of(sd.get()), env_der = der_of(env.get()), se_der = der_of(se.get()),
                dg_der = der_of(dg.get()), enc_der = der_of(enc.get());
    // The tables are filled by position in the order of the RecordCalls fields: encode, decode,
    // new, free, item. Each typed signature names its record, so a call belonging to another
    // record does not compile.
    const RecordCalls<PKCS7_SIGNED> signed_calls{i2d_PKCS7_SIGNED, d2i_PKCS7_SIGNED, PKCS7_SIGNED_new,
                                                 PKCS7_SIGNED_free, PKCS7_SIGNED_it};
    const RecordCalls<PKCS7_SIGNER_INFO> signer_calls{i2d_PKCS7_SIGNER_INFO, d2i_PKCS7_SIGNER_INFO,
                                                      PKCS7_SIGNER_INFO_new, PKCS7_SIGNER_INFO_free,
                                                      PKCS7_SIGNER_INFO_it};
    const RecordCalls<PKCS7_ISSUER_AND_SERIAL> ias_calls{i2d_PKCS7_ISSUER_AND_SERIAL, d2i_PKCS7_ISSUER_AND_SERIAL,
                                                         PKCS7_ISSUER_AND_SERIAL_new, PKCS7_ISSUER_AND_SERIAL_free,
                                                         PKCS7_ISSUER_AND_SERIAL_it};
    const RecordCalls<PKCS7_ENVELOPE> env_calls{i2d_PKCS7_ENVELOPE, d2i_PKCS7_ENVELOPE, PKCS7_ENVELOPE_new,
                                                PKCS7_ENVELOPE_free, PKCS7_ENVELOPE_it};
    const RecordCalls<PKCS7_RECIP_INFO> recip_calls{i2d_PKCS7_RECIP_INFO, d2i_PKCS7_RECIP_INFO, PKCS7_RECIP_INFO_new,
                                                    PKCS7_RECIP_INFO_free, PKCS7_RECIP_INFO_it};
    const RecordCalls<PKCS7_ENC_CONTENT> content_calls{i2d_PKCS7_ENC_CONTENT, d2i_PKCS7_ENC_CONTENT,
                                                       PKCS7_ENC_CONTENT_new, PKCS7_ENC_CONTENT_free,
                                                       PKCS7_ENC_CONTENT_it};
    const RecordCalls<PKCS7_SIGN_ENVELOPE> se_calls{i2d_PKCS7_SIGN_ENVELOPE, d2i_PKCS7_SIGN_ENVELOPE,
                                                    PKCS7_SIGN_ENVELOPE_new, PKCS7_SIGN_ENVELOPE_free,
                                                    PKCS7_SIGN_ENVELOPE_it};
    const RecordCalls<PKCS7_DIGEST> digest_calls{i2d_PKCS7_DIGEST, d2i_PKCS7_DIGEST, PKCS7_DIGEST_new,
                                                 PKCS7_DIGEST_free, PKCS7_DIGEST_it};
    const RecordCalls<PKCS7_ENCRYPT> encrypt_calls{i2d_PKCS7_ENCRYPT, d2i_PKCS7_ENCRYPT, PKCS7_ENCRYPT_new,
                                                   PKCS7_ENCRYPT_free, PKCS7_ENCRYPT_it};
    const RecordCalls<PKCS7> whole_calls{i2d_PKCS7, d2i_PKCS7, PKCS7_new, PKCS7_free, PKCS7_it};

    // These pointers are borrowed from the decoded messages and stay valid only while the P7
    // handles above live; none of them is freed here.
    auto *si = static_cast<PKCS7_SIGNER_INFO *>(KOVREL_sk_get(sd->d.sign->signer_info, 0));
    auto *ri = static_cast<PKCS7_RECIP_INFO *>(KOVREL_sk_get(env->d.enveloped->recipientinfo, 0));
    auto *se_si = static_cast<PKCS7_SIGNER_INFO *>(KOVREL_sk_get(se->d.signed_and_enveloped->signer_info, 0));
    auto *se_ri = static_cast<PKCS7_RECIP_INFO *>(KOVREL_sk_get(se->d.signed_and_enveloped->recipientinfo, 0));
    ASSERT_TRUE(si && ri && se_si && se_ri);

    check_record("whole signed", sd.get(), whole_calls, sd_der);
    check_record("signed", sd->d.sign, signed_calls, sd_der);
    check_record("signer info", static_cast<const PKCS7_SIGNER_INFO *>(si), signer_calls, sd_der);
    check_record("signer's issuer and serial", static_cast<const PKCS7_ISSUER_AND_SERIAL *>(si->issuer_and_serial),
                 ias_calls, sd_der);
    check_record("enveloped", env->d.enveloped, env_calls, env_der);
    check_record("recipient info", static_cast<const PKCS7_RECIP_INFO *>(ri), recip_calls, env_der);
    check_record("recipient's issuer and serial", static_cast<const PKCS7_ISSUER_AND_SERIAL *>(ri->issuer_and_serial),
                 ias_calls, env_der);
    check_record("enveloped content", static_cast<const PKCS7_ENC_CONTENT *>(env->d.enveloped->enc_data), content_calls,
                 env_der);
    check_record("signed and enveloped", se->d.signed_and_enveloped, se_calls, se_der);
    check_record("its signer info", static_cast<const PKCS7_SIGNER_INFO *>(se_si), signer_calls, se_der);
    check_record("its recipient info", static_cast<const PKCS7_RECIP_INFO *>(se_ri), recip_calls, se_der);
    check_record("its content", static_cast<const PKCS7_ENC_CONTENT *>(se->d.signed_and_enveloped->enc_data),
                 content_calls, se_der);
    check_record("digested", dg->d.digest, digest_calls, dg_der);
    check_record("encrypted", enc->d.encrypted, encrypt_calls, enc_der);
    check_record("encrypted content", static_cast<const PKCS7_ENC_CONTENT *>(enc->d.encrypted->enc_data), content_calls,
                 enc_der);

    // The recipient's key-encryption algorithm, as the record holds it.
    X509_ALGOR *alg = nullptr;
    // Stores the record's own pointer in alg and not a copy, which the next check confirms, so alg
    // must not be freed.
    PKCS7_RECIP_INFO_get0_alg(ri, &alg);
    EXPECT_EQ(alg, ri->key_enc_algor);
    EXPECT_EQ(OBJ_obj2nid(alg->algorithm), NID_rsaEncryption);
}

// Signed-and-enveloped data decrypts with the recipient's key, and every
// signer verifies over the decrypted content.
TEST_F(Pkcs7Codec, SignedAndEnvelopedDataDecryptsAndVerifies) {
    const std::string text = "signed and enveloped\n";
    Signer rsa = signer("rsa");
    Signer other = signer("other");
    P7 p = from_der(der_of(make_signed_enveloped(rsa, other.x.get(), text).get()));
    ASSERT_NE(p, nullptr);
    // The input BIO is null because the ciphertext is inside the message. The private key and
    // certificate are those of the recipient, not of the signer.
    BIO *chain = PKCS7_dataDecode(p.get(), other.k.get(), nullptr, other.x.get());
    ASSERT_NE(chain, nullptr);
    char buf[256];
    std::string got;
    // The chain must be read to its end before the signature is checked: the digest is built up as
    // the bytes pass through, so an early stop would leave it covering only part of the content.
    for (int n; (n = BIO_read(chain, buf, sizeof buf)) > 0;) {
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, text);
    KOVREL_SK *sinfos = PKCS7_get_signer_info(p.get());
    ASSERT_EQ(KOVREL_sk_count(sinfos), 1);
    auto *si = static_cast<PKCS7_SIGNER_INFO *>(KOVREL_sk_get(sinfos, 0));
    // Takes the finished digest from the chain, which is why the chain is freed only after this
    // call. The signer's certificate is passed in directly.
    EXPECT_EQ(PKCS7_signatureVerify(chain, p.get(), si, rsa.x.get()), 1);
    BIO_free_all(chain);
    // The message has one signer and one recipient, so index 0 gives an entry and index 1 lies
    // past the end and gives null.
    EXPECT_NE(PKCS7_get_issuer_and_serial(p.get(), 0), nullptr);
    EXPECT_EQ(PKCS7_get_issuer_and_serial(p.get(), 1), nullptr);
}

// Decoding into an object bound to a library context binds what is inside
// to it; a signed object's certificates keep the order they were added in.
// A copy is not bound.
TEST_F(Pkcs7Codec, DecodingHandsTheLibraryContextDown) {
    Signer rsa = signer("rsa");
    Cert ca = cert("ca"), other = cert("other");
    KOVREL_SK *extra = KOVREL_sk_create();
    // Added as "other" and then "ca", so that the order check further down has a definite sequence
    // to find.
    KOVREL_sk_append(extra, other.get());
    KOVREL_sk_append(extra, ca.get());
    Bio in = mem_of("x");
    P7 made(PKCS7_sign(rsa.x.get(), rsa.k.get(), extra, in.get(), 0));
    KOVREL_sk_release(extra);
    ASSERT_NE(made, nullptr);
    const Bytes der = der_of(made.get());

    KVRL_LIB_CTX *libctx = KVRL_LIB_CTX_new();
    ASSERT_NE(libctx, nullptr);
    PKCS7 *bound = PKCS7_new_ex(libctx, "provider=default");
    ASSERT_NE(bound, nullptr);
    const unsigned char *p = der.data();
    // Decodes into the existing object instead of a new one, which is what lets its context reach
    // the contents. The same pointer must come back, so bound remains the one handle to free.
    ASSERT_EQ(d2i_PKCS7(&bound, &p, static_cast<long>(der.size())), bound);
    EXPECT_EQ(kvrl_pkcs7_ctx_get0_libctx(kvrl_pkcs7_get0_ctx(bound)), libctx);
    EXPECT_STREQ(kvrl_pkcs7_ctx_get0_propq(kvrl_pkcs7_get0_ctx(bound)), "provider=default");
    KOVREL_SK *certs = pkcs7_get0_certificates(bound);
    ASSERT_EQ(KOVREL_sk_count(certs), 3);
    // The signer's certificate comes first, put there by PKCS7_sign, and the extra ones follow in
    // the order they were appended, which makes three in all.
    const char *const order[] = {"rsa", "other", "ca"};
    for (int i = 0; i < 3; ++i) {
        auto *x = static_cast<X509 *>(KOVREL_sk_get(certs, i));
        EXPECT_EQ(x->libctx, libctx);
        EXPECT_STREQ(x->propq, "provider=default");
        Cert want = cert(order[i]);
        EXPECT_EQ(X509_compare(x, want.get()), 0) << i;
    }
    auto *si = static_cast<PKCS7_SIGNER_INFO *>(KOVREL_sk_get(PKCS7_get_signer_info(bound), 0));
    // The signer info holds the address of the message's own context, not a copy of it, so it must
    // not be used for context lookups once the message is freed.
    EXPECT_EQ(si->ctx, kvrl_pkcs7_get0_ctx(bound));
    // A copy is made through the codec alone: the same encoding, but neither
    // the library context nor the query of the source.
    P7 copy(PKCS7_dup(bound));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(der_of(copy.get()), der);
    EXPECT_EQ(kvrl_pkcs7_ctx_get0_libctx(kvrl_pkcs7_get0_ctx(copy.get())), nullptr);
    EXPECT_EQ(kvrl_pkcs7_ctx_get0_propq(kvrl_pkcs7_get0_ctx(copy.get())), nullptr);
    auto *copy_cert = static_cast<X509 *>(KOVREL_sk_get(pkcs7_get0_certificates(copy.get()), 0));
    ASSERT_NE(copy_cert, nullptr);
    EXPECT_EQ(copy_cert->libctx, nullptr);
    EXPECT_EQ(copy_cert->propq, nullptr);
    // The bound object goes before the library context that it and its certificates point to. The
    // copy is released later, at the end of the scope, which works because it holds no pointer to
    // that context.
    PKCS7_free(bound);
    KVRL_LIB_CTX_free(libctx);
}

// An object held inside another is released by the codec, not by
// PKCS7_free: its own property query goes with it (the leak checker of the
// sanitizer build fails the program otherwise).
TEST_F(Pkcs7Codec, AnInnerObjectReleasesItsPropertyQuery) {
    PKCS7 *outer = PKCS7_new();
    ASSERT_NE(outer, nullptr);
    ASSERT_EQ(PKCS7_set_type(outer, NID_pkcs7_signedData), 1);
    PKCS7 *inner = PKCS7_new_ex(nullptr, "provider=default");
    ASSERT_NE(inner, nullptr);
    ASSERT_EQ(PKCS7_set_type(inner, NID_pkcs7_data), 1);
    // The outer object takes ownership of the inner one here, so the test never frees inner
    // itself.
    ASSERT_EQ(PKCS7_set_content(outer, inner), 1);
    EXPECT_STREQ(kvrl_pkcs7_ctx_get0_propq(kvrl_pkcs7_get0_ctx(inner)), "provider=default");
    // The inner object handed in again stays (it was freed before).
    ASSERT_EQ(PKCS7_set_content(outer, inner), 1);
    EXPECT_EQ(outer->d.sign->contents, inner);
    EXPECT_STREQ(kvrl_pkcs7_ctx_get0_propq(kvrl_pkcs7_get0_ctx(inner)), "provider=default");
    // Releases the inner object too, and with it the query string that PKCS7_new_ex gave it.
    PKCS7_free(outer);
    PKCS7_free(nullptr);
}

// The attribute family: add-or-replace in place, the content type that is
// never replaced, and the signing time under its own type (a
// GeneralizedTime keeps its tag).
TEST_F(Pkcs7Codec, AttributesAreAddedOrReplacedInPlace) {
    PKCS7_SIGNER_INFO *si = PKCS7_SIGNER_INFO_new();
    ASSERT_NE(si, nullptr);
    ASSERT_EQ(PKCS7_add_attrib_content_type(si, nullptr), 1);
    EXPECT_EQ(PKCS7_add_attrib_content_type(si, nullptr), 0) << "a second content type is refused";
    ASSERT_EQ(PKCS7_add1_attrib_digest(si, reinterpret_cast<const unsigned char *>("aaaa"), 4), 1);
    ASN1_TIME *utc = ASN1_TIME_new();
    ASSERT_TRUE(ASN1_TIME_set_string(utc, "260101000000Z"));
    // An add0 call takes over the time object, so utc is not freed in this test; the same goes for
    // gen further down.
    ASSERT_EQ(PKCS7_add0_attrib_signing_time(si, utc), 1);
    // Replaces the 4-byte "aaaa" with 6 bytes. The list was content type, digest, signing time; it
    // must still have three entries, with the digest at index 1 and not moved to the end.
    ASSERT_EQ(PKCS7_add1_attrib_digest(si, reinterpret_cast<const unsigned char *>("bbbbbb"), 6), 1);
    ASSERT_EQ(KOVREL_sk_count(si->auth_attr), 3);
    const ASN1_OCTET_STRING *md = PKCS7_digest_from_attributes(si->auth_attr);
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(md->data), static_cast<size_t>(md->length)), "bbbbbb");
    EXPECT_EQ(OBJ_obj2nid(X509_ATTRIBUTE_get0_object(static_cast<X509_ATTRIBUTE *>(KOVREL_sk_get(si->auth_attr, 1)))),
              NID_messageDigest)
        << "replaced where it was";

    ASN1_TIME *gen = ASN1_TIME_new();
    // The four-digit year makes this a GeneralizedTime. A UTCTime has two year digits and covers
    // only 1950 to 2049, so 2051 does not fit in one.
    ASSERT_TRUE(ASN1_TIME_set_string(gen, "20510101000000Z"));
    ASSERT_EQ(gen->type, V_ASN1_GENERALIZEDTIME);
    ASSERT_EQ(PKCS7_add0_attrib_signing_time(si, gen), 1);
    const ASN1_TYPE *t = PKCS7_get_signed_attribute(si, NID_signingTime);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->type, V_ASN1_GENERALIZEDTIME);
    unsigned char *der = nullptr;
    const int n = ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(si->auth_attr), &der, PKCS7_ATTR_VERIFY_it());
    ASSERT_GT(n, 0);
    const std::string enc(reinterpret_cast<char *>(der), static_cast<size_t>(n));
    KOVREL_free(der);
    // The expected bytes are tag 0x18, length 0x0f for the 15 characters of the time, and the
    // characters themselves, 17 bytes in all. The literal is split after \x0f because the digits
    // that follow would otherwise be read as part of the hex escape.
    EXPECT_NE(enc.find(std::string("\x18\x0f"
                                   "20510101000000Z",
                                   17)),
              std::string::npos)
        << "written under the GeneralizedTime tag";

    // Goes into the unsigned attributes: the two lookups below must find it there and not among
    // the signed ones. The string made by the lambda passes to the signer info.
    ASSERT_EQ(PKCS7_add_attribute(si, NID_emailAddress, V_ASN1_IA5STRING,
                                  [] {
                                      ASN1_STRING *s = ASN1_STRING_type_new(V_ASN1_IA5STRING);
                                      ASN1_STRING_set1_data(s, "a@b", 3);
                                      return s;
                                  }()),
              1);
    EXPECT_NE(PKCS7_get_attribute(si, NID_emailAddress), nullptr);
    EXPECT_EQ(PKCS7_get_signed_attribute(si, NID_emailAddress), nullptr);
    PKCS7_SIGNER_INFO_free(si);
}

// The signed attributes of a received signer are checked in the order
// they came in, however unsorted; fresh ones are sorted when signed.
TEST_F(Pkcs7Codec, SignedAttributesKeepTheirReceivedOrder) {
    PKCS7_SIGNER_INFO *si = PKCS7_SIGNER_INFO_new();
    ASSERT_NE(si, nullptr);
    const std::string digest(32, 'z');
    // The encoding of this attribute is a SEQUENCE of 47 content bytes: 11 for the object
    // identifier and 36 for the SET around the 32-byte digest. DER sorts the members of a SET OF
    // by their bytes, so the shorter contentType, with its smaller length byte, belongs in front.
    ASSERT_EQ(PKCS7_add1_attrib_digest(si, reinterpret_cast<const unsigned char *>(digest.data()), 32), 1);
    ASSERT_EQ(PKCS7_add_attrib_content_type(si, nullptr), 1);
    // messageDigest (the longer encoding) before contentType: not DER order.
    unsigned char *as_verified = nullptr, *as_signed = nullptr;
    // This encoding has to be made first. The one for signing reorders si->auth_attr itself, and
    // after it the received order could no longer be seen.
    const int nv =
        ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(si->auth_attr), &as_verified, PKCS7_ATTR_VERIFY_it());
    ASSERT_GT(nv, 0);
    // 0x31 is the SET tag.
    EXPECT_EQ(as_verified[0], 0x31);
    EXPECT_EQ(OBJ_obj2nid(X509_ATTRIBUTE_get0_object(static_cast<X509_ATTRIBUTE *>(KOVREL_sk_get(si->auth_attr, 0)))),
              NID_messageDigest);
    const int ns = ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(si->auth_attr), &as_signed, PKCS7_ATTR_SIGN_it());
    // Sorting moves whole attributes and changes none, so the two lengths must agree while the
    // bytes differ.
    ASSERT_EQ(ns, nv);
    EXPECT_NE(std::memcmp(as_signed, as_verified, static_cast<size_t>(nv)), 0);
    EXPECT_EQ(OBJ_obj2nid(X509_ATTRIBUTE_get0_object(static_cast<X509_ATTRIBUTE *>(KOVREL_sk_get(si->auth_attr, 0)))),
              NID_contentType)
        << "signing sorts the list itself";
    KOVREL_free(as_verified);
    KOVREL_free(as_signed);
    PKCS7_SIGNER_INFO_free(si);
}

// The detached state: asking sets the flag from the content; setting it
// drops the inner data; neither works on another type.
TEST_F(Pkcs7Codec, DetachedStateFollowsTheInnerContent) {
    P7 p(PKCS7_new());
    ASSERT_TRUE(PKCS7_set_type(p.get(), NID_pkcs7_signedData));
    ASSERT_TRUE(PKCS7_content_new(p.get(), NID_pkcs7_data));
    // Creating the inner data object leaves an octet string in place, even if an empty one, so the
    // signature does not count as detached.
    EXPECT_EQ(PKCS7_ctrl(p.get(), PKCS7_OP_GET_DETACHED_SIGNATURE, 0, nullptr), 0);
    EXPECT_EQ(PKCS7_ctrl(p.get(), PKCS7_OP_SET_DETACHED_SIGNATURE, 1, nullptr), 1);
    EXPECT_EQ(p->d.sign->contents->d.data, nullptr);
    // Clears the flag by hand while the content is still missing. The query must then answer 1 and
    // set the flag again, which shows that it looks at the content and does not just return the
    // stored value.
    p->detached = 0;
    EXPECT_EQ(PKCS7_ctrl(p.get(), PKCS7_OP_GET_DETACHED_SIGNATURE, 0, nullptr), 1);
    EXPECT_EQ(p->detached, 1);
    EXPECT_EQ(PKCS7_get_octet_string(p->d.sign->contents), nullptr);
    // A return of 0 is also the normal answer for "not detached", so the refusals from here on are
    // told apart by their error reason.
    EXPECT_EQ(PKCS7_ctrl(p.get(), 99, 0, nullptr), 0);
    EXPECT_EQ(first_reason(), PKCS7_R_UNKNOWN_OPERATION);
    P7 data = make_data("d");
    EXPECT_EQ(PKCS7_ctrl(data.get(), PKCS7_OP_GET_DETACHED_SIGNATURE, 0, nullptr), 0);
    EXPECT_EQ(first_reason(), PKCS7_R_OPERATION_NOT_SUPPORTED_ON_THIS_TYPE);
    EXPECT_EQ(PKCS7_set_type(data.get(), 9999), 0);
    EXPECT_EQ(first_reason(), PKCS7_R_UNSUPPORTED_CONTENT_TYPE);
}

// DER through I/O streams keeps the context of the object decoded into;
// PEM reads "PKCS7" and, as the label rule allows, "CERTIFICATE" blocks;
// the issuer-and-serial digest is the digest of its DER.
TEST_F(Pkcs7Codec, StreamsPemAndTheIssuerAndSerialDigest) {
    Signer rsa = signer("rsa");
    P7 p = sign(rsa, "stream me", 0);
    ASSERT_NE(p, nullptr);
    Bio mem = new_mem();
    ASSERT_EQ(i2d_PKCS7_bio(mem.get(), p.get()), 1);
    KVRL_LIB_CTX *libctx = KVRL_LIB_CTX_new();
    PKCS7 *into = PKCS7_new_ex(libctx, nullptr);
    // Reads back what was just written to the same memory BIO. As with d2i_PKCS7, the object
    // passed in is filled and returned, and its certificates take on its library context.
    ASSERT_EQ(d2i_PKCS7_bio(mem.get(), &into), into);
    EXPECT_EQ(der_of(into), der_of(p.get()));
    auto *x = static_cast<X509 *>(KOVREL_sk_get(pkcs7_get0_certificates(into), 0));
    EXPECT_EQ(x->libctx, libctx);
    PKCS7_free(into);
    KVRL_LIB_CTX_free(libctx);

    Bio pem = new_mem();
    ASSERT_EQ(PEM_write_bio_PKCS7(pem.get(), p.get()), 1);
    const std::string text = mem_text(pem.get());
    // Calling rfind with position 0 can only match at the start, so this is a test for a prefix.
    EXPECT_EQ(text.rfind("-----BEGIN PKCS7-----\n", 0), 0u);
    for (const std::string label : {"PKCS7", "CERTIFICATE"}) {
        std::string relabelled = text;
        // The pattern with its dashes occurs in the BEGIN and END lines but not in the base64
        // body, which has no dashes. Only the 5 letters of "PKCS7" are replaced. Moving on by the
        // label's length steps past the new text, so the loop also ends when the label is "PKCS7"
        // again and the text does not change.
        for (size_t at = 0; (at = relabelled.find("PKCS7-----", at)) != std::string::npos; at += label.size()) {
            relabelled.replace(at, 5, label);
        }
        Bio rb = mem_of(relabelled);
        P7 back(PEM_read_bio_PKCS7(rb.get(), nullptr, nullptr, nullptr));
        ASSERT_NE(back, nullptr) << label;
        EXPECT_EQ(der_of(back.get()), der_of(p.get()));
    }

    auto *si = static_cast<PKCS7_SIGNER_INFO *>(KOVREL_sk_get(PKCS7_get_signer_info(p.get()), 0));
    unsigned char *ias = nullptr;
    // Works out the expected value by hand: encode the record, then hash those bytes in one call,
    // to be compared with what the library's own digest call returns.
    const int n = i2d_PKCS7_ISSUER_AND_SERIAL(si->issuer_and_serial, &ias);
    ASSERT_GT(n, 0);
    unsigned char want[32], got[32];
    unsigned int wlen = 0, glen = 0;
    ASSERT_EQ(EVP_Digest(ias, static_cast<size_t>(n), want, &wlen, EVP_get_digestbyname("SHA256"), nullptr), 1);
    KOVREL_free(ias);
    ASSERT_EQ(PKCS7_ISSUER_AND_SERIAL_digest(si->issuer_and_serial, EVP_get_digestbyname("SHA256"), got, &glen), 1);
    // Fatal, so that the comparison of 32 bytes below runs only when the call reported that it
    // filled all of them.
    ASSERT_EQ(glen, 32u);
    EXPECT_EQ(std::memcmp(want, got, 32), 0);
}

}  // namespace
