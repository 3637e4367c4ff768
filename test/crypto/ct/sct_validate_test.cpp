// SCT validation: the independent vectors of the sct.rs project (SCTs over
// the entry "cert" from P-256, P-384 and RSA logs, and Google's SCTs over
// a real certificate), and precertificate SCTs that Botan signs as a log
// over certificates GnuTLS's certtool makes.
#include "test/crypto/ct/ct_support.h"
#include "test/support/opener.h"

#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pem.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/core.h"
#include "internal/mem.h"
#include "internal/sct.h"
#include "internal/strings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using ct_test::Bytes;
using ct_test::cat;
using ct_test::ct_reasons;

using Owned = kvrl::Owned<SCT, SCT_free>;
using List = kvrl::Owned<KOVREL_SK, SCT_LIST_free>;
using Store = kvrl::Owned<CTLOG_STORE, CTLOG_STORE_free>;
using Policy = kvrl::Owned<CT_POLICY_CTX, CT_POLICY_CTX_free>;
using Cert = kvrl::Owned<X509, X509_free>;
using Pubkey = kvrl::Owned<X509_PUBKEY, X509_PUBKEY_free>;
using SctCtx = kvrl::Owned<SCT_CTX, SCT_CTX_free>;

// DER: a tag and its length.
Bytes tlv(uint8_t tag, const Bytes &body) {
    // Uses the shortest of three length forms: 65 bytes give 0x41, 200 give 0x81 0xC8, and 300
    // give 0x82 0x01 0x2C. Two length bytes are the longest form here, so a body may have at most
    // 65535 bytes.
    Bytes out{tag};
    const size_t n = body.size();
    if (n < 128) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 256) {
        out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    return cat(out, body);
}

// What a raw key file holds: a bare curve point or a PKCS#1 RSA key. Neither names its own
// algorithm, so the caller has to pass the form along with the bytes.
enum class KeyForm { kP256Point, kP384Point, kRsaPkcs1 };

// The SubjectPublicKeyInfo of a raw key file of the vectors.
Bytes spki_of(const Bytes &raw, KeyForm form) {
    // Stays empty unless a case fills it, so a new KeyForm needs its own case here.
    Bytes alg;
    switch (form) {
    case KeyForm::kP256Point:
        // The algorithm is a SEQUENCE of two OIDs: id-ecPublicKey, then the curve prime256v1.
        // Their encodings take 9 and 10 bytes, so the SEQUENCE starts 0x30 0x13.
        alg = tlv(0x30, cat(tlv(0x06, {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01}),
                            tlv(0x06, {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07})));
        break;
    case KeyForm::kP384Point:
        // Same key type OID as for P-256, but the second OID is secp384r1.
        alg = tlv(0x30, cat(tlv(0x06, {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01}),
                            tlv(0x06, {0x2B, 0x81, 0x04, 0x00, 0x22})));
        break;
    case KeyForm::kRsaPkcs1:
        // rsaEncryption takes a NULL parameter, the bytes 0x05 0x00, where the curves have an OID.
        alg = tlv(0x30, cat(tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}), {0x05, 0x00}));
        break;
    }
    // The leading zero is the BIT STRING's count of unused bits. For an uncompressed P-256 point
    // of 65 bytes the BIT STRING has a body of 66 and starts 0x03 0x42 0x00.
    return tlv(0x30, cat(alg, tlv(0x03, cat({0x00}, raw))));
}

// Gives the undecoded-key type that SCT_CTX_set1_pubkey takes; null if the bytes do not parse. The
// caller owns the result.
X509_PUBKEY *pubkey_of(const Bytes &spki) {
    // d2i functions advance the pointer they are given, so they get a local copy.
    const unsigned char *p = spki.data();
    return d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
}

// Decodes the same bytes as pubkey_of, but to the EVP_PKEY that CTLOG_new takes. The result is a
// raw pointer, which the callers hand on to the log.
EVP_PKEY *pkey_of(const Bytes &spki) {
    const unsigned char *p = spki.data();
    return d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
}

// An empty Owned means that decoding failed, and the reasons are then in the error queue. The end
// position is not compared with the input's size, so this helper does not report bytes left
// unread.
Owned decode(const Bytes &raw) {
    const unsigned char *p = raw.data();
    return Owned(o2i_SCT(nullptr, &p, raw.size()));
}

// Adds nothing to its base; it groups the tests that run on stored vectors or on policy objects
// alone and need no outside tools.
class SctValidate : public kvrl_test::OpenerTest {};

// The generated SCTs of the vectors over the four-byte X.509 entry "cert",
// timestamp 1234: what decoding or the verification context makes of each.
TEST_F(SctValidate, SctRsVectorsThroughTheVerificationContext) {
    // One vector with the key to check it against. The time is the context's evaluation time in
    // milliseconds. The SCT's own 1234 passes at 1234 and fails at 1233, so a timestamp equal to
    // the evaluation time is not in the future.
    struct Row {
        const char *file;
        const char *key;
        KeyForm form;
        uint64_t time;
        int verified;              // -1: does not decode
        std::vector<int> reasons;  // what decoding or verifying raised
    } const rows[] = {
        {"ecdsa_p256-basic-sct.bin", "ecdsa-prime256v1-pub.raw", KeyForm::kP256Point, 1234, 1, {}},
        {"ecdsa_p256-junk-sct.bin", "ecdsa-prime256v1-pub.raw", KeyForm::kP256Point, 1234, 1, {}},
        {"ecdsa_p256-wrongtime-sct.bin",
         "ecdsa-prime256v1-pub.raw",
         KeyForm::kP256Point,
         1234,
         0,
         {CT_R_SCT_INVALID_SIGNATURE}},
        {"ecdsa_p256-wrongcert-sct.bin",
         "ecdsa-prime256v1-pub.raw",
         KeyForm::kP256Point,
         1234,
         0,
         {CT_R_SCT_INVALID_SIGNATURE}},
        {"ecdsa_p256-wrongext-sct.bin",
         "ecdsa-prime256v1-pub.raw",
         KeyForm::kP256Point,
         1234,
         0,
         {CT_R_SCT_INVALID_SIGNATURE}},
        // Two bytes of extensions, signed with the rest: a good SCT.
        {"ecdsa_p256-short-sct.bin", "ecdsa-prime256v1-pub.raw", KeyForm::kP256Point, 1234, 1, {}},
        {"ecdsa_p256-wrongid-sct.bin",
         "ecdsa-prime256v1-pub.raw",
         KeyForm::kP256Point,
         1234,
         0,
         {CT_R_SCT_LOG_ID_MISMATCH}},
        {"ecdsa_p256-future-sct.bin",
         "ecdsa-prime256v1-pub.raw",
         KeyForm::kP256Point,
         1233,
         0,
         {CT_R_SCT_FUTURE_TIMESTAMP}},
        {"ecdsa_p256-version-sct.bin",
         "ecdsa-prime256v1-pub.raw",
         KeyForm::kP256Point,
         1234,
         0,
         {CT_R_SCT_UNSUPPORTED_VERSION}},
        {"ecdsa_p256-badsigalg-sct.bin",
         "ecdsa-prime256v1-pub.raw",
         KeyForm::kP256Point,
         1234,
         -1,
         {CT_R_SCT_INVALID_SIGNATURE, CT_R_SCT_INVALID}},
        {"rsa2048-basic-sct.bin", "rsa-2048-pub.raw", KeyForm::kRsaPkcs1, 1234, 1, {}},
        {"rsa2048-wrongtime-sct.bin", "rsa-2048-pub.raw", KeyForm::kRsaPkcs1, 1234, 0, {CT_R_SCT_INVALID_SIGNATURE}},
        {"rsa2048-wrongcert-sct.bin", "rsa-2048-pub.raw", KeyForm::kRsaPkcs1, 1234, 0, {CT_R_SCT_INVALID_SIGNATURE}},
        // RFC 6962 logs sign with SHA-256 only: the SHA-384 ones do not decode.
        {"ecdsa_p384-basic-sct.bin",
         "ecdsa-secp384r1-pub.raw",
         KeyForm::kP384Point,
         1234,
         -1,
         {CT_R_SCT_INVALID_SIGNATURE, CT_R_SCT_INVALID}},
        {"ecdsa_p384-wrongcert-sct.bin",
         "ecdsa-secp384r1-pub.raw",
         KeyForm::kP384Point,
         1234,
         -1,
         {CT_R_SCT_INVALID_SIGNATURE, CT_R_SCT_INVALID}},
        {"rsa3072-basic-sct.bin",
         "rsa-3072-pub.raw",
         KeyForm::kRsaPkcs1,
         1234,
         -1,
         {CT_R_SCT_INVALID_SIGNATURE, CT_R_SCT_INVALID}},
        {"rsa4096-basic-sct.bin",
         "rsa-4096-pub.raw",
         KeyForm::kRsaPkcs1,
         1234,
         -1,
         {CT_R_SCT_INVALID_SIGNATURE, CT_R_SCT_INVALID}},
    };
    for (const Row &row : rows) {
        // Without this, reasons raised by an earlier row would be counted for this one.
        ERR_clear_all();
        Owned sct = decode(ct_test::read_vector(row.file));
        // A negative value ends the row at decoding: there must be no object, and both reasons
        // must be there in the order they were raised. There is nothing to hand to a context,
        // hence the continue.
        if (row.verified < 0) {
            EXPECT_EQ(nullptr, sct) << row.file;
            EXPECT_EQ(row.reasons, ct_reasons()) << row.file;
            continue;
        }
        ASSERT_NE(sct, nullptr) << row.file;
        // The source settles the entry type: from the TLS extension it is an X.509 entry. A
        // freshly decoded SCT has none, and the context refuses it, as the next test shows.
        ASSERT_EQ(1, SCT_set_source(sct.get(), SCT_SOURCE_TLS_EXTENSION));
        SctCtx sctx(SCT_CTX_new(nullptr, nullptr));
        Pubkey pub(pubkey_of(spki_of(ct_test::read_vector(row.key), row.form)));
        ASSERT_NE(pub, nullptr) << row.key;
        ASSERT_EQ(1, SCT_CTX_set1_pubkey(sctx.get(), pub.get()));
        // The signed entry is the four letters "cert", which is no DER certificate, so the fields
        // are filled directly instead of through SCT_CTX_set1_cert. The context gets a heap copy,
        // without a terminating zero, and nothing here frees it.
        sctx->certder = static_cast<unsigned char *>(KVRL_MEMDUP("cert", 4));
        sctx->certderlen = 4;
        SCT_CTX_set_time(sctx.get(), row.time);
        EXPECT_EQ(row.verified, SCT_CTX_verify(sctx.get(), sct.get())) << row.file;
        EXPECT_EQ(row.reasons, ct_test::ct_only()) << row.file;
    }
}

// The verification context's own refusals.
TEST_F(SctValidate, TheVerificationContextNeedsWhatTheEntryNeeds) {
    // No source is set on purpose, so the entry type is still missing.
    Owned sct = decode(ct_test::read_vector("ecdsa_p256-basic-sct.bin"));
    Pubkey pub(pubkey_of(spki_of(ct_test::read_vector("ecdsa-prime256v1-pub.raw"), KeyForm::kP256Point)));
    SctCtx sctx(SCT_CTX_new(nullptr, "provider=default"));
    // Later than the SCT's timestamp of 1234, so that the time cannot be the cause of any refusal
    // below.
    SCT_CTX_set_time(sctx.get(), 5000);
    // From here each step supplies one more item, and the refusal that follows is due to the next
    // one missing: key, entry type, issuer hash, certificate encoding. The first three must each
    // leave exactly one CT_R_SCT_NOT_SET.
    EXPECT_EQ(0, SCT_CTX_verify(sctx.get(), sct.get())) << "no key, no entry type";
    ASSERT_EQ(1, SCT_CTX_set1_pubkey(sctx.get(), pub.get()));
    EXPECT_EQ(0, SCT_CTX_verify(sctx.get(), sct.get())) << "no entry type";
    ASSERT_EQ(1, SCT_set_log_entry_type(sct.get(), CT_LOG_ENTRY_TYPE_PRECERT));
    EXPECT_EQ(0, SCT_CTX_verify(sctx.get(), sct.get())) << "precertificate without issuer hash";
    EXPECT_EQ((std::vector<int>{CT_R_SCT_NOT_SET, CT_R_SCT_NOT_SET, CT_R_SCT_NOT_SET}), ct_reasons());
    // The log's key stands in as issuer key: any key fills the hash, and the check gets only as
    // far as the absent precertificate encoding.
    ASSERT_EQ(1, SCT_CTX_set1_issuer_pubkey(sctx.get(), pub.get()));
    EXPECT_EQ(0, SCT_CTX_verify(sctx.get(), sct.get())) << "no precertificate encoding";
    // The X.509 entry type needs no issuer hash but reads the other encoding, which is not set
    // either.
    ASSERT_EQ(1, SCT_set_log_entry_type(sct.get(), CT_LOG_ENTRY_TYPE_X509));
    EXPECT_EQ(0, SCT_CTX_verify(sctx.get(), sct.get())) << "no certificate encoding";
    ERR_clear_all();
    // A second key replaces the first and its hash.
    const unsigned char *before = sctx->pkeyhash;
    // The same key is enough here, since only the buffer's address is compared, not the hash in
    // it.
    ASSERT_EQ(1, SCT_CTX_set1_pubkey(sctx.get(), pub.get()));
    EXPECT_EQ(before, sctx->pkeyhash) << "the 32-byte buffer is reused";
}

// A log's display name and its vector file, a raw P-256 point. The name comes back in the printed
// text that the Google test searches.
struct LogKey {
    const char *name;
    const char *file;
};

// A store with the Google Pilot and Symantec logs of the vectors.
Store google_logs() {
    // The function returns a value, so it can use only EXPECT checks: GoogleTest's ASSERT macros
    // need a void function. A failed step is recorded and the loop goes on.
    Store store(CTLOG_STORE_new());
    for (const LogKey &k :
         {LogKey{"Google Pilot", "google-pilot-pubkey.bin"}, LogKey{"Symantec", "symantec-log-pubkey.bin"}}) {
        // Neither the key nor the log is freed here. The key goes to the log, the log to the
        // store, and the caller's Store releases the whole chain.
        EVP_PKEY *key = pkey_of(spki_of(ct_test::read_vector(k.file), KeyForm::kP256Point));
        EXPECT_NE(key, nullptr) << k.file;
        CTLOG *log = CTLOG_new(key, k.name);
        EXPECT_NE(log, nullptr);
        EXPECT_EQ(1, CTLOG_STORE_add0_log(store.get(), log));
    }
    return store;
}

// Returns an empty Cert if the vector does not parse. The DER buffer ends with the function, after
// the parser has built its object.
Cert google_cert() {
    const Bytes der = ct_test::read_vector("google-cert.bin");
    const unsigned char *p = der.data();
    return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Google's SCTs over their certificate, as X.509 entries from the TLS
// extension, at the time the vectors check them.
TEST_F(SctValidate, GoogleSctsOverTheirCertificate) {
    Store store = google_logs();
    Cert cert = google_cert();
    ASSERT_NE(cert, nullptr);
    Policy policy(CT_POLICY_CTX_new());
    ASSERT_EQ(1, CT_POLICY_CTX_set1_cert(policy.get(), cert.get()));
    // A set0 call only lends the store to the policy, so the store must outlive it. Declaring the
    // store first ensures that, as locals are destroyed in reverse order.
    CT_POLICY_CTX_set0_log_store(policy.get(), store.get());
    // Milliseconds since 1970: 9 July 2017, 16:57:43.644 GMT, about eleven days after the first
    // SCT's timestamp.
    CT_POLICY_CTX_set_time(policy.get(), 1499619463644ULL);
    // The set1 call keeps the same object and does not duplicate it, so the pointers must be
    // equal.
    EXPECT_EQ(cert.get(), CT_POLICY_CTX_get0_cert(policy.get()));
    EXPECT_EQ(store.get(), CT_POLICY_CTX_get0_log_store(policy.get()));
    EXPECT_EQ(1499619463644ULL, CT_POLICY_CTX_get_time(policy.get()));

    List list(KOVREL_sk_create());
    for (const char *file : {"google-sct0.bin", "google-sct1.bin"}) {
        Owned sct = decode(ct_test::read_vector(file));
        ASSERT_NE(sct, nullptr) << file;
        ASSERT_EQ(1, SCT_set_source(sct.get(), SCT_SOURCE_TLS_EXTENSION));
        EXPECT_EQ(1, SCT_validate(sct.get(), policy.get())) << file;
        EXPECT_EQ(SCT_VALIDATION_STATUS_VALID, SCT_get_validation_status(sct.get())) << file;
        // The append returns the new count, so anything above zero is success. After release() the
        // list owns the SCT, and SCT_LIST_free will free it.
        ASSERT_LT(0, KOVREL_sk_append(list.get(), sct.release()));
    }
    // Both SCTs were validated one by one above; the list call checks them again and returns 1
    // only if all of them pass.
    EXPECT_EQ(1, SCT_LIST_validate(list.get(), policy.get()));
    EXPECT_TRUE(ct_reasons().empty());

    // Printed with the store, each names its log.
    const std::string text = ct_test::printed(static_cast<const SCT *>(KOVREL_sk_get(list.get(), 0)), 0, store.get());
    // The name is not part of the SCT. It is found by looking up the SCT's log ID in the store.
    EXPECT_NE(std::string::npos, text.find("    Log       : Google Pilot\n    Log ID    : A4:B9:09:90:")) << text;
    // The milliseconds are kept as a fraction: 1498648485628 prints as 11:14:45.628.
    EXPECT_NE(std::string::npos, text.find("    Timestamp : Jun 28 11:14:45.628 2017 GMT")) << text;

    // As a precertificate entry (from the certificate's extension) the same
    // SCT needs an issuer; with a wrong one it is invalid.
    auto *first = static_cast<SCT *>(KOVREL_sk_get(list.get(), 0));
    // Changing the source also changes the entry type to precertificate, which calls for an issuer
    // that this policy does not have.
    ASSERT_EQ(1, SCT_set_source(first, SCT_SOURCE_X509V3_EXTENSION));
    EXPECT_EQ(0, SCT_validate(first, policy.get()));
    // Unverified, not invalid: the signature could not be checked at all, which says nothing about
    // whether it is good.
    EXPECT_EQ(SCT_VALIDATION_STATUS_UNVERIFIED, SCT_get_validation_status(first));
    // The second SCT is still good, but one failing entry fails the list.
    EXPECT_EQ(0, SCT_LIST_validate(list.get(), policy.get()));

    // A time before the SCT: invalid.
    ASSERT_EQ(1, SCT_set_source(first, SCT_SOURCE_TLS_EXTENSION));
    // One millisecond before the SCT's timestamp of 1498648485628, the closest time that still has
    // to be refused.
    CT_POLICY_CTX_set_time(policy.get(), 1498648485627ULL);
    EXPECT_EQ(0, SCT_validate(first, policy.get()));
    EXPECT_EQ(SCT_VALIDATION_STATUS_INVALID, SCT_get_validation_status(first));
    EXPECT_EQ(std::vector<int>{CT_R_SCT_FUTURE_TIMESTAMP}, ct_test::ct_only());
}

// Statuses that need no signature check, and the lists around them.
TEST_F(SctValidate, StatusesWithoutASignatureCheck) {
    Store store = google_logs();
    Store empty(CTLOG_STORE_new());
    Cert cert = google_cert();
    Policy policy(CT_POLICY_CTX_new_ex(nullptr, "provider=default"));
    // The certificate is set but no store yet, so the first validation below fails on the log
    // lookup alone.
    ASSERT_EQ(1, CT_POLICY_CTX_set1_cert(policy.get(), cert.get()));
    Owned sct = decode(ct_test::read_vector("google-sct0.bin"));
    ASSERT_EQ(1, SCT_set_source(sct.get(), SCT_SOURCE_TLS_EXTENSION));

    // No store at all, and a store without the log: the log is unknown.
    EXPECT_EQ(0, SCT_validate(sct.get(), policy.get()));
    EXPECT_EQ(SCT_VALIDATION_STATUS_UNKNOWN_LOG, SCT_get_validation_status(sct.get()));
    CT_POLICY_CTX_set0_log_store(policy.get(), empty.get());
    EXPECT_EQ(0, SCT_validate(sct.get(), policy.get()));
    EXPECT_EQ(SCT_VALIDATION_STATUS_UNKNOWN_LOG, SCT_get_validation_status(sct.get()));

    // An unknown version.
    const Bytes raw = {7, 1, 2, 3};
    // The first byte is the version, where v1 is encoded as 0, so 7 means v8. Such an SCT still
    // decodes, although the three bytes after it have no v1 structure.
    Owned v8 = decode(raw);
    // With the full store back in place, the status below comes from the version and not from the
    // earlier empty store.
    CT_POLICY_CTX_set0_log_store(policy.get(), store.get());
    EXPECT_EQ(0, SCT_validate(v8.get(), policy.get()));
    EXPECT_EQ(SCT_VALIDATION_STATUS_UNKNOWN_VERSION, SCT_get_validation_status(v8.get()));
    EXPECT_STREQ("unknown version", SCT_get_validation_status_text(v8.get()));

    // A policy without certificate cannot check anything: unverified.
    Policy bare(CT_POLICY_CTX_new());
    CT_POLICY_CTX_set0_log_store(bare.get(), store.get());
    // The latest possible time, so no timestamp can lie in the future. The log is known too, which
    // leaves the missing certificate as the only obstacle.
    CT_POLICY_CTX_set_time(bare.get(), UINT64_MAX);
    EXPECT_EQ(0, SCT_validate(sct.get(), bare.get()));
    EXPECT_EQ(SCT_VALIDATION_STATUS_UNVERIFIED, SCT_get_validation_status(sct.get()));

    // Lists: none, empty and null entries are all valid; one bad SCT is not.
    EXPECT_EQ(1, SCT_LIST_validate(nullptr, policy.get()));
    List list(KOVREL_sk_create());
    EXPECT_EQ(1, SCT_LIST_validate(list.get(), policy.get()));
    // A null entry counts as an element, so the append returns 1, but validation passes over it.
    ASSERT_LT(0, KOVREL_sk_append(list.get(), nullptr));
    EXPECT_EQ(1, SCT_LIST_validate(list.get(), policy.get()));
    // The version 8 SCT is now the only real entry, so it alone turns the result from 1 to 0.
    ASSERT_LT(0, KOVREL_sk_append(list.get(), v8.release()));
    EXPECT_EQ(0, SCT_LIST_validate(list.get(), policy.get()));
    ERR_clear_all();
}

// The evaluation time of a new context: now plus five minutes.
TEST_F(SctValidate, NewPoliciesLookFiveMinutesAhead) {
    // Dividing the clock value by 1000000 turns nanoseconds into the milliseconds that SCT
    // timestamps use.
    const uint64_t before = kvrl_time_now() / 1000000;
    Policy policy(CT_POLICY_CTX_new());
    const uint64_t after = kvrl_time_now() / 1000000;
    // The context reads the clock somewhere between the two readings, so its time must lie between
    // before and after, each plus 300000 ms (5 * 60 * 1000). An exact comparison would depend on
    // the clock not ticking in between.
    EXPECT_GE(CT_POLICY_CTX_get_time(policy.get()), before + 300000);
    EXPECT_LE(CT_POLICY_CTX_get_time(policy.get()), after + 300000);
    EXPECT_EQ(nullptr, CT_POLICY_CTX_get0_cert(policy.get()));
    EXPECT_EQ(nullptr, CT_POLICY_CTX_get0_issuer(policy.get()));
    EXPECT_EQ(nullptr, CT_POLICY_CTX_get0_log_store(policy.get()));
    // Freeing null must be harmless.
    CT_POLICY_CTX_free(nullptr);
}

// ---- Precertificate entries signed by an independent log ----

std::string slurp(const std::string &path) {
    // A file that cannot be opened gives an empty string, not an error.
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Replaces the file's content. The stream closes on return, so a command started afterwards reads
// the complete text.
void spit(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

// Two lowercase digits for each byte, high half first: {0x04, 0x02} becomes "0402".
std::string hex(const Bytes &b) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const uint8_t c : b) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// A directory of the peers' files: the log's key (Botan), the issuer and
// the certificate (certtool).  A missing peer fails the test.
class Peers {
  public:
    // mkdtemp overwrites the six X's in place, so the template must be a writable array and the
    // name is copied only afterwards. A constructor cannot use ASSERT, hence EXPECT.
    Peers() {
        char dir[] = "/tmp/kovrel-ct-peers-XXXXXX";
        EXPECT_NE(nullptr, mkdtemp(dir));
        dir_ = dir;
    }
    // Removes all keys, templates and certificates with the directory, also when a test stopped
    // early at an ASSERT.
    ~Peers() { (void)std::system(("rm -rf " + dir_).c_str()); }
    // A copy would remove the same directory a second time, possibly while the other object still
    // uses it.
    Peers(const Peers &) = delete;
    Peers &operator=(const Peers &) = delete;

    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // Runs a shell command with both output streams in out.txt, which each call overwrites. The
    // text is shown only if the command fails.
    bool run(const std::string &cmd) const {
        const bool ok = std::system((cmd + " >" + path("out.txt") + " 2>&1").c_str()) == 0;
        EXPECT_TRUE(ok) << cmd << "\n" << slurp(path("out.txt"));
        return ok;
    }

    // The log key pair in Botan's PKCS#8 file, and its public half.
    bool make_log() const {
        // The second command reads the key file that the first one writes; && skips it if there is
        // none. The public half comes out as DER SubjectPublicKeyInfo, so SetUp can decode it
        // without spki_of.
        return run("botan keygen --algo=ECDSA --params=secp256r1 --output=" + path("log.p8")) &&
               run("botan pkcs8 --pub-out --der-out --output=" + path("log.pub") + " " + path("log.p8"));
    }

    // An issuer and a certificate with a fixed template, carrying the given
    // extension value (hex of its DER) for the SCT-list extension.
    bool make_certs(const std::string &scts_hex) const {
        // The issuer and both private keys are made once per directory and then reused. The log
        // signs over the issuer's key hash and the leaf's TBSCertificate from the first call, so
        // new keys in a later call would make those signatures fail. ca.pem is written last and
        // stands for the whole set.
        if (!exists(path("ca.pem"))) {
            spit(path("ca.tmpl"),
                 "cn = \"CT Test CA\"\nserial = 1\nca\ncert_signing_key\n"
                 "activation_date = \"2024-01-01 00:00:00\"\n"
                 "expiration_date = \"2034-01-01 00:00:00\"\n");
            if (!run("certtool --generate-privkey --key-type=ecdsa --curve=secp256r1 --outfile " + path("ca.key")) ||
                !run("certtool --generate-privkey --key-type=ecdsa --curve=secp256r1 --outfile " + path("leaf.key")) ||
                !run("certtool --generate-self-signed --load-privkey " + path("ca.key") + " --template " +
                     path("ca.tmpl") + " --outfile " + path("ca.pem"))) {
                return false;
            }
        }
        // All values except the extension are fixed, so two calls differ in the TBSCertificate
        // only by the SCT list. The serial 4660 is 0x1234, the bytes that the changed-certificate
        // test looks for.
        spit(path("leaf.tmpl"),
             "cn = \"ct.example\"\nserial = 4660\ndns_name = \"ct.example\"\n"
             "activation_date = \"2024-01-01 00:00:00\"\n"
             "expiration_date = \"2034-01-01 00:00:00\"\n"
             "add_extension = \"1.3.6.1.4.1.11129.2.4.2 0x" +
                 scts_hex + "\"\n");
        // Overwrites leaf.pem, so a caller that needs the earlier certificate must have read it
        // before.
        return run("certtool --generate-certificate --load-privkey " + path("leaf.key") + " --load-ca-certificate " +
                   path("ca.pem") + " --load-ca-privkey " + path("ca.key") + " --template " + path("leaf.tmpl") +
                   " --outfile " + path("leaf.pem"));
    }

    // Botan's ECDSA signature (DER) over data with the log's key.
    Bytes log_signs(const Bytes &data) const {
        // The command signs a file, so the bytes are written out first, unchanged; Botan does the
        // SHA-256 hashing.
        spit(path("data"), std::string(data.begin(), data.end()));
        // Does not go through run(), because the signature itself arrives on standard output. If
        // the command fails, the same file holds its error text, which the check below prints.
        const std::string cmd = "botan sign --der-format --hash=SHA-256 --emsa=EMSA1 " + path("log.p8") + " " +
                                path("data") + " >" + path("sig.b64") + " 2>&1";
        const bool ok = std::system(cmd.c_str()) == 0;
        EXPECT_TRUE(ok) << slurp(path("sig.b64"));
        unsigned char *sig = nullptr;
        // The decoder allocates the buffer. After a failed command it is not called: n is -1, sig
        // stays null, and the function returns an empty result.
        const int n = ok ? ct_base64_decode(slurp(path("sig.b64")).c_str(), &sig) : -1;
        EXPECT_GT(n, 0);
        Bytes out;
        if (n > 0) {
            out.assign(sig, sig + n);
        }
        KOVREL_free(sig);
        return out;
    }

    // Any failure of stat counts as absent, not only a missing file.
    static bool exists(const std::string &p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0;
    }

  private:
    std::string dir_;
};

// Returns an empty Cert if the file cannot be opened or parsed, and records only the first as a
// failure. Callers check the result themselves.
Cert read_pem_cert(const std::string &path) {
    BIO *b = BIO_new_file(path.c_str(), "r");
    EXPECT_NE(b, nullptr) << path;
    X509 *x = b != nullptr ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
    return Cert(x);
}

// The extension value holding a list: DER OCTET STRING of the list.
std::string list_ext_hex(const Bytes &list) { return hex(tlv(0x04, list)); }

// What a log signs for a precertificate entry (RFC 6962 section 3.2).
Bytes precert_signed_data(uint64_t timestamp, const Bytes &issuer_key_hash, const Bytes &tbs) {
    // Version v1 and signature type certificate_timestamp, both encoded as 0. The fixed fields
    // take 49 bytes in all, 2 + 8 + 2 + 32 + 3 + 2, so a TBSCertificate of 300 bytes gives 349.
    Bytes d{0, 0};
    ct_test::put_be(d, timestamp, 8);
    // Entry type 1 is precert_entry; an X.509 entry would have 0 here and no issuer key hash.
    ct_test::put_be(d, 1, 2);
    // The hash has a fixed size of 32 bytes and so goes in without a length. The TBSCertificate
    // after it has a three-byte one: 300 is 00 01 2C.
    d = cat(d, issuer_key_hash);
    ct_test::put_be(d, tbs.size(), 3);
    d = cat(d, tbs);
    // The length of the SCT's extensions, here none. It must agree with the empty extensions that
    // sct_at puts into the SCT, since they are signed too.
    ct_test::put_be(d, 0, 2);
    return d;
}

// Builds a small log and issuer for each test. The order is fixed by what a log signs: a draft
// certificate gives the TBSCertificate, SCTs are signed over it with sct_at, and final_cert then
// makes the same certificate again with those SCTs embedded.
class PrecertScts : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(peers_.make_log());
        // A first certificate, to learn the TBSCertificate the log signs
        // (the SCT-list extension left out, so its value does not matter).
        ASSERT_TRUE(peers_.make_certs(list_ext_hex({0x00, 0x00})));
        issuer_ = read_pem_cert(peers_.path("ca.pem"));
        // Must be read now, as final_cert later overwrites the same file.
        Cert draft = read_pem_cert(peers_.path("leaf.pem"));
        ASSERT_NE(issuer_, nullptr);
        ASSERT_NE(draft, nullptr);
        SctCtx sctx(SCT_CTX_new(nullptr, nullptr));
        // Setting the certificate derives the precertificate encoding, the TBSCertificate without
        // its SCT list.
        ASSERT_EQ(1, SCT_CTX_set1_cert(sctx.get(), draft.get(), nullptr));
        ASSERT_NE(nullptr, sctx->preder);
        // Both byte strings belong to the local context and go away with it, so the fixture keeps
        // copies.
        tbs_.assign(sctx->preder, sctx->preder + sctx->prederlen);
        ASSERT_EQ(1, SCT_CTX_set1_issuer(sctx.get(), issuer_.get()));
        issuer_hash_.assign(sctx->ihash, sctx->ihash + sctx->ihashlen);

        const std::string pub = slurp(peers_.path("log.pub"));
        EVP_PKEY *key = pkey_of(Bytes(pub.begin(), pub.end()));
        ASSERT_NE(key, nullptr);
        log_ = CTLOG_new(key, "Botan test log");
        ASSERT_NE(log_, nullptr);
        store_.reset(CTLOG_STORE_new());
        // The store owns the log from here on; log_ remains as a plain pointer for reading the log
        // ID.
        ASSERT_EQ(1, CTLOG_STORE_add0_log(store_.get(), log_));
    }

    // An SCT of the test log over the precertificate at the timestamp.
    Bytes sct_at(uint64_t timestamp) {
        // The ID is borrowed from the log and copied into the SCT below.
        const uint8_t *id = nullptr;
        size_t idlen = 0;
        CTLOG_get0_log_id(log_, &id, &idlen);
        const Bytes sig = peers_.log_signs(precert_signed_data(timestamp, issuer_hash_, tbs_));
        // 4 and 3 are the TLS codes for SHA-256 and ECDSA, matching how log_signs signs. The
        // timestamp must be the one in the signed data, or the signature would not verify.
        return ct_test::v1_sct(timestamp, {}, 4, 3, sig, Bytes(id, id + idlen));
    }

    // The final certificate carrying the list, read back through the
    // certificate-extension method (source 2).
    Cert final_cert(const Bytes &list) {
        EXPECT_TRUE(peers_.make_certs(list_ext_hex(list)));
        Cert cert = read_pem_cert(peers_.path("leaf.pem"));
        EXPECT_NE(cert, nullptr);
        return cert;
    }

    // Decodes a new list that the caller owns. It is empty if the extension is absent or occurs
    // more than once.
    List embedded(X509 *cert) {
        return List(static_cast<KOVREL_SK *>(X509_get_ext_d2i(cert, NID_ct_precert_scts, nullptr, nullptr)));
    }

    // Lives as long as the fixture, so later calls find the same log key and issuer in its
    // directory.
    Peers peers_;
    Cert issuer_;
    // The parts of the signed data that do not change from one SCT to the next.
    Bytes tbs_, issuer_hash_;
    // Not owned; valid as long as store_ is.
    CTLOG *log_ = nullptr;
    Store store_;
};

TEST_F(PrecertScts, EmbeddedSctsValidateOverTheIssuerAndTbs) {
    const uint64_t now = kvrl_time_now() / 1000000;
    // One second in the past, well clear of the future-timestamp check.
    const Bytes sct = sct_at(now - 1000);
    Cert cert = final_cert(ct_test::list_of({sct}));
    List list = embedded(cert.get());
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(1, KOVREL_sk_count(list.get()));
    auto *s = static_cast<SCT *>(KOVREL_sk_get(list.get(), 0));
    EXPECT_EQ(SCT_SOURCE_X509V3_EXTENSION, SCT_get_source(s));
    EXPECT_EQ(CT_LOG_ENTRY_TYPE_PRECERT, SCT_get_log_entry_type(s));
    // Decoding from the certificate and encoding again must give back the exact bytes that were
    // embedded.
    EXPECT_EQ(sct, ct_test::encoded(s));

    Policy policy(CT_POLICY_CTX_new());
    ASSERT_EQ(1, CT_POLICY_CTX_set1_cert(policy.get(), cert.get()));
    CT_POLICY_CTX_set0_log_store(policy.get(), store_.get());
    EXPECT_EQ(0, SCT_validate(s, policy.get())) << "no issuer";
    EXPECT_EQ(SCT_VALIDATION_STATUS_UNVERIFIED, SCT_get_validation_status(s));
    ASSERT_EQ(1, CT_POLICY_CTX_set1_issuer(policy.get(), issuer_.get()));
    EXPECT_EQ(issuer_.get(), CT_POLICY_CTX_get0_issuer(policy.get()));
    EXPECT_EQ(1, SCT_validate(s, policy.get()));
    EXPECT_EQ(SCT_VALIDATION_STATUS_VALID, SCT_get_validation_status(s));
    EXPECT_EQ(1, SCT_LIST_validate(list.get(), policy.get()));

    // Its issuer's hash is what makes it: the certificate as its own issuer
    // gives an invalid signature.
    ASSERT_EQ(1, CT_POLICY_CTX_set1_issuer(policy.get(), cert.get()));
    EXPECT_EQ(0, SCT_validate(s, policy.get()));
    EXPECT_EQ(SCT_VALIDATION_STATUS_INVALID, SCT_get_validation_status(s));
    ERR_clear_all();

    // The certificate's text shows the list through the extension method.
    BIO *mem = BIO_new(BIO_s_mem());
    ASSERT_EQ(1, X509_print(mem, cert.get()));
    const std::string text = kvrl_test::mem_text(mem);
    BIO_free(mem);
    EXPECT_NE(std::string::npos, text.find("CT Precertificate SCTs: \n")) << text;
    EXPECT_NE(std::string::npos, text.find("Signed Certificate Timestamp:\n")) << text;
    EXPECT_NE(std::string::npos, text.find("Signature : ecdsa-with-SHA256")) << text;
}

TEST_F(PrecertScts, ChangedCertificatesAndDuplicateExtensions) {
    const uint64_t now = kvrl_time_now() / 1000000;
    Cert cert = final_cert(ct_test::list_of({sct_at(now - 1000)}));
    Policy policy(CT_POLICY_CTX_new());
    CT_POLICY_CTX_set0_log_store(policy.get(), store_.get());
    ASSERT_EQ(1, CT_POLICY_CTX_set1_issuer(policy.get(), issuer_.get()));

    // One byte of the TBSCertificate changed: the serial 0x1234 becomes 0x1235.
    unsigned char *der = nullptr;
    // With a null output pointer the encoder allocates the buffer, which is freed once its bytes
    // are copied.
    const int n = i2d_X509(cert.get(), &der);
    ASSERT_GT(n, 0);
    Bytes changed(der, der + n);
    KOVREL_free(der);
    const Bytes serial = {0x02, 0x02, 0x12, 0x34};
    auto at = std::search(changed.begin(), changed.end(), serial.begin(), serial.end());
    ASSERT_NE(changed.end(), at);
    // The new byte replaces one of the same size, so all DER lengths still fit and the certificate
    // parses. Its issuer's signature no longer matches, but parsing does not check that.
    at[3] = 0x35;
    const unsigned char *p = changed.data();
    Cert other(d2i_X509(nullptr, &p, static_cast<long>(changed.size())));
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(1, CT_POLICY_CTX_set1_cert(policy.get(), other.get()));
    List list = embedded(other.get());
    ASSERT_NE(list, nullptr);
    // The embedded SCT is intact, yet it was signed over serial 0x1234, so the signature fails
    // against the changed TBSCertificate.
    EXPECT_EQ(0, SCT_LIST_validate(list.get(), policy.get()));
    EXPECT_EQ(SCT_VALIDATION_STATUS_INVALID,
              SCT_get_validation_status(static_cast<SCT *>(KOVREL_sk_get(list.get(), 0))));

    // Two SCT-list extensions: nothing of the certificate is checked.
    Cert twice(X509_dup(cert.get()));
    const int loc = X509_get_ext_by_NID(twice.get(), NID_ct_precert_scts, -1);
    ASSERT_GE(loc, 0);
    // Appends a copy of the extension at the end (-1), so the certificate now carries the same
    // list twice.
    ASSERT_EQ(1, X509_add_ext(twice.get(), X509_get_ext(twice.get(), loc), -1));
    ASSERT_EQ(1, CT_POLICY_CTX_set1_cert(policy.get(), twice.get()));
    // The list is read from the unchanged certificate, because looking up a repeated extension
    // gives no list.
    List again = embedded(cert.get());
    EXPECT_EQ(0, SCT_LIST_validate(again.get(), policy.get()));
    EXPECT_EQ(SCT_VALIDATION_STATUS_UNVERIFIED,
              SCT_get_validation_status(static_cast<SCT *>(KOVREL_sk_get(again.get(), 0))));
    ERR_clear_all();
}

// A new context accepts SCTs up to five minutes ahead; moving its time
// back makes a future SCT valid again, and forward makes it invalid.
TEST_F(PrecertScts, FutureTimestamps) {
    const uint64_t now = kvrl_time_now() / 1000000;
    // 240000 and 360000 ms ahead, one minute either side of the 300000 ms a new policy allows. The
    // policy reads the clock only after the signing and certificate runs, and that minute covers
    // the time they take.
    const Bytes four = sct_at(now + 4 * 60000), six = sct_at(now + 6 * 60000);
    Cert cert = final_cert(ct_test::list_of({four, six}));
    List list = embedded(cert.get());
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(2, KOVREL_sk_count(list.get()));
    auto *s4 = static_cast<SCT *>(KOVREL_sk_get(list.get(), 0));
    auto *s6 = static_cast<SCT *>(KOVREL_sk_get(list.get(), 1));
    Policy policy(CT_POLICY_CTX_new());
    ASSERT_EQ(1, CT_POLICY_CTX_set1_cert(policy.get(), cert.get()));
    ASSERT_EQ(1, CT_POLICY_CTX_set1_issuer(policy.get(), issuer_.get()));
    CT_POLICY_CTX_set0_log_store(policy.get(), store_.get());
    EXPECT_EQ(1, SCT_validate(s4, policy.get()));
    EXPECT_EQ(0, SCT_validate(s6, policy.get()));
    EXPECT_EQ(SCT_VALIDATION_STATUS_INVALID, SCT_get_validation_status(s6));
    EXPECT_EQ(std::vector<int>{CT_R_SCT_FUTURE_TIMESTAMP}, ct_test::ct_only());
    EXPECT_EQ(0, SCT_LIST_validate(list.get(), policy.get()));

    // 420000 ms ahead, later than both timestamps, so the same list now passes.
    CT_POLICY_CTX_set_time(policy.get(), now + 7 * 60000);
    EXPECT_EQ(1, SCT_LIST_validate(list.get(), policy.get()));
    // With no allowance left, even the SCT four minutes ahead is in the future. The status stored
    // by the earlier success is replaced.
    CT_POLICY_CTX_set_time(policy.get(), now);
    EXPECT_EQ(0, SCT_validate(s4, policy.get()));
    EXPECT_EQ(SCT_VALIDATION_STATUS_INVALID, SCT_get_validation_status(s4));
    ERR_clear_all();
}

}  // namespace
