// Certificate transparency in the TLS client: the settings and their
// refusals, and whole handshakes of our client with our server over a BIO
// pair, where the server's SCTs come in the TLS extension (TLS 1.2 and 1.3)
// or inside a stapled OCSP response, signed by a log whose key Botan made,
// over certificates certtool made; the strict and permissive policies judge
// them.  The stapled CertificateStatus is also read on its own.
#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/ct.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/ocsp.h>
#include <kovrel/pem.h>
#include <kovrel/pkey.h>
#include <kovrel/ssl.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>

#include "test/ssl/interop/tls_peers.h"
#include "test/ssl/ssl_pair.h"
#include "test/support/opener.h"

#include "internal/sct.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr const char *kHost = "ct.example";
// Control command numbers passed to SSL_control, SSL_CTX_control and SSL_CTX_callback_control. The
// status callback and its argument are set on a context, the versions and the host name on a
// connection.
constexpr uint32_t kSetStatusCallback = 63, kSetStatusArg = 64, kSetStatusType = 65, kGetStatusType = 127,
                   kSetOcspResponse = 71, kGetOcspResponse = 70, kSetHostName = 55, kSetMinVersion = 123,
                   kSetMaxVersion = 124;
// Protocol versions as they stand on the wire, which is also the form the minimum and maximum
// version controls take.
constexpr int kTls12 = 0x303, kTls13 = 0x304;

// A file that cannot be opened gives an empty string, not an error, so callers that need the
// content must check it or the step that wrote it.
std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Both output streams of the command go to the log, which is read back only to explain a failure.
// The expectation is not fatal, so the function still returns and the caller can stop on false.
bool run(const std::string &cmd, const std::string &log) {
    const bool ok = std::system((cmd + " >" + log + " 2>&1").c_str()) == 0;
    EXPECT_TRUE(ok) << cmd << "\n" << slurp(log);
    return ok;
}

// Characters outside the alphabet, among them line breaks and '=', are skipped, so wrapped output
// decodes without any clean-up. "TWE=" brings in 18 bits: bytes 77 and 97 come out and the last
// two bits are dropped.
Bytes from_base64(const std::string &text) {
    Bytes out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = -1;
        if (c >= 'A' && c <= 'Z') {
            v = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            v = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            v = c - '0' + 52;
        } else if (c == '+') {
            v = 62;
        } else if (c == '/') {
            v = 63;
        }
        if (v < 0) {
            continue;
        }
        // The accumulator is never masked. At most 12 of its bits are still wanted, older ones
        // shift out of the top, and the cast to unsigned char below keeps just the eight that are
        // due.
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>(acc >> bits));
        }
    }
    return out;
}

std::string to_base64(const Bytes &in) {
    static const char *kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap round for inputs shorter than two
    // bytes.
    for (; i + 2 < in.size(); i += 3) {
        const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        for (int k = 3; k >= 0; --k) {
            out += kAlphabet[(v >> (6 * k)) & 63];
        }
    }
    // After the loop zero, one or two bytes are left, and zero adds nothing. The single byte 0x4D
    // becomes 0x4D0000, whose top two groups are 19 and 16, so the result is "TQ==".
    if (i + 1 == in.size()) {
        const uint32_t v = uint32_t(in[i]) << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Appends the low n bytes of v, most significant first, as TLS and SCT structures want their
// integers: put(b, 300, 2) adds 01 2C. Bytes of v above the nth are dropped silently, so n must be
// wide enough for the value.
void put(Bytes &b, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
    }
}

// Returns null when the file cannot be opened or holds no PEM certificate. The caller owns the
// result and releases it with X509_free.
X509 *read_cert(const std::string &path) {
    BIO *b = BIO_new_file(path.c_str(), "r");
    X509 *x = b != nullptr ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
    return x;
}

// Works like read_cert, for a private key without a passphrase callback; the caller releases the
// key with EVP_PKEY_release.
EVP_PKEY *read_key(const std::string &path) {
    BIO *b = BIO_new_file(path.c_str(), "r");
    EVP_PKEY *k = b != nullptr ? PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
    return k;
}

// A CA and a server certificate (certtool), and a log key pair (Botan),
// with the SCTs the log signs for the server certificate.
class CtWorld {
  public:
    // A constructor has no result to return, so each step's success is gathered in ok_. Tests must
    // check ok() before they use the certificates or the log.
    CtWorld() {
        pki_ = tls_peers::make_pki_in(dir_.path(), tls_peers::KeyKind::ecdsa_p256, kHost);
        // The order matters: the public key is exported from log.p8, which the first command
        // writes. The && chain stops at the first failure, and the early return then leaves both
        // certificate pointers null.
        ok_ = pki_.ok && run("botan keygen --algo=ECDSA --params=secp256r1 --output=" + file("log.p8"), file("o")) &&
              run("botan pkcs8 --pub-out --der-out --output=" + file("log.pub") + " " + file("log.p8"), file("o"));
        if (!ok_) {
            return;
        }
        const std::string spki = slurp(file("log.pub"));
        log_spki_.assign(spki.begin(), spki.end());
        // An RFC 6962 log ID is the SHA-256 of the log's DER public key, so 32 bytes are made
        // ready before the digest writes into them. The same key goes into logs.cnf, which lets
        // the client match an SCT's ID to this log.
        log_id_.resize(32);
        unsigned int n = 0;
        ok_ = EVP_Digest(log_spki_.data(), log_spki_.size(), log_id_.data(), &n, EVP_sha256(), nullptr) == 1;
        leaf_ = read_cert(pki_.leaf);
        ca_ = read_cert(pki_.ca);
        ca_key_ = nullptr;
        ok_ = ok_ && leaf_ != nullptr && ca_ != nullptr;
        // The log list file the client loads.
        ok_ = ok_ && tls_peers::write_text(
                         file("logs.cnf"),
                         "enabled_logs = test\n[test]\ndescription = Test log\nkey = " + to_base64(log_spki_) + "\n");
    }
    ~CtWorld() {
        X509_free(leaf_);
        X509_free(ca_);
    }
    // A copy would free the same two certificates a second time in its destructor.
    CtWorld(const CtWorld &) = delete;
    CtWorld &operator=(const CtWorld &) = delete;

    bool ok() const { return ok_; }
    std::string file(const std::string &name) const { return dir_.file(name); }
    const tls_peers::Pki &pki() const { return pki_; }
    X509 *leaf() const { return leaf_; }
    X509 *ca() const { return ca_; }

    // One v1 SCT over the server certificate (an X.509 entry, RFC 6962
    // section 3.2), signed by the log; with corrupt set the signature no
    // longer matches.
    Bytes sct(bool corrupt = false) const {
        unsigned char *der = nullptr;
        const int n = i2d_X509(leaf_, &der);
        EXPECT_GT(n, 0);
        // SCT timestamps count milliseconds since the epoch. One hour back places the SCT before
        // the handshake; a clock at 1700003600 seconds gives 1700000000000.
        const uint64_t ts = static_cast<uint64_t>(std::time(nullptr) - 3600) * 1000u;
        Bytes signed_data;
        put(signed_data, 0, 1);  // v1
        put(signed_data, 0, 1);  // certificate_timestamp
        // The signature covers the timestamp, so signed_sct gets this same ts to write into the
        // SCT. Reading the clock again there could give another value and spoil the signature.
        put(signed_data, ts, 8);
        put(signed_data, 0, 2);  // x509_entry
        // The certificate is preceded by a three-byte length, as RFC 6962 lays out an ASN.1
        // certificate entry.
        put(signed_data, uint64_t(n), 3);
        signed_data.insert(signed_data.end(), der, der + n);
        put(signed_data, 0, 2);  // no extensions
        KOVREL_free(der);
        return signed_sct(signed_data, ts, corrupt);
    }

    // A v1 SCT of the log at the timestamp over the data it signs.
    Bytes signed_sct(const Bytes &signed_data, uint64_t ts, bool corrupt = false) const {
        // The tool signs a file, so the data goes through one. The names are fixed within the
        // world's directory, and each call overwrites the files of the one before.
        tls_peers::write_text(file("data"), std::string(signed_data.begin(), signed_data.end()));
        // The signature is asked for in DER, the form ECDSA signatures have in TLS structures.
        // Standard error goes to its own file so that messages cannot mix with the base64 text
        // decoded below.
        const std::string sign = "botan sign --der-format --hash=SHA-256 --emsa=EMSA1 " + file("log.p8") + " " +
                                 file("data") + " >" + file("sig.b64") + " 2>" + file("o");
        EXPECT_EQ(0, std::system(sign.c_str())) << slurp(file("o"));
        Bytes sig = from_base64(slurp(file("sig.b64")));
        if (corrupt && !sig.empty()) {
            // One bit changes and the length stays the same, so the SCT still parses and only its
            // verification fails. In a 72-byte signature with a 33-byte r, index 36 is the last
            // byte of r, clear of the DER tags and lengths.
            sig[sig.size() / 2] ^= 0x01;
        }
        Bytes out;
        // Writes the SCT itself: version, log ID, timestamp, empty extensions, the two algorithm
        // bytes and the signature with its length. The fixed part takes 1 + 32 + 8 + 2 + 2 + 2 =
        // 47 bytes, so a 72-byte signature makes an SCT of 119.
        put(out, 0, 1);
        out.insert(out.end(), log_id_.begin(), log_id_.end());
        put(out, ts, 8);
        put(out, 0, 2);
        // These two bytes must agree with the hash and key type used in the signing command above,
        // since the verifier goes by them.
        put(out, 4, 1);  // sha256
        put(out, 3, 1);  // ecdsa
        put(out, sig.size(), 2);
        out.insert(out.end(), sig.begin(), sig.end());
        return out;
    }

    // The TLS form of a list of one SCT.
    Bytes sct_list(bool corrupt = false) const {
        const Bytes one = sct(corrupt);
        Bytes out;
        // The outer length counts the SCT together with its own two-byte length. For an SCT of 119
        // bytes the prefixes are 121 and 119, and the whole list takes 123 bytes.
        put(out, one.size() + 2, 2);
        put(out, one.size(), 2);
        out.insert(out.end(), one.begin(), one.end());
        return out;
    }

    // A "good" OCSP response for the server certificate signed by the CA,
    // carrying the SCT list in its single response when given.
    Bytes ocsp_response(const Bytes &scts) const {
        // The response is signed with the CA's own key, so no separate responder certificate is
        // needed for the client to accept it.
        EVP_PKEY *key = read_key(dir_.file("ca_key.pem"));
        EXPECT_NE(key, nullptr);
        OCSP_BASICRESP *bs = OCSP_BASICRESP_new();
        OCSP_CERTID *id = OCSP_cert_id_from_cert(nullptr, leaf_, ca_);
        const KOVREL_TIME_T now = static_cast<KOVREL_TIME_T>(std::time(nullptr));
        // The update times run from ten minutes ago to one day ahead, so the response is current
        // whenever the test's handshake reads it.
        ASN1_TIME *t = ASN1_GENERALIZEDTIME_adj(nullptr, now, 0, -600);
        ASN1_TIME *next = ASN1_GENERALIZEDTIME_adj(nullptr, now, 1, 0);
        // The status is good, so there is no revocation reason (-1) and no revocation time (null).
        // The returned entry belongs to bs and is not freed on its own.
        OCSP_SINGLERESP *single = OCSP_basic_add1_status(bs, id, V_OCSP_CERTSTATUS_GOOD, -1, nullptr, t, next);
        EXPECT_NE(single, nullptr);
        // An empty list means a response without the SCT extension, which the stapling test uses.
        // The extension has to be added before OCSP_basic_sign, because the signature covers the
        // single responses.
        if (single != nullptr && !scts.empty()) {
            // The parser moves the pointer it is given, so it gets a local one. The list is parsed
            // here and encoded again into the extension, after which it is no longer needed.
            const unsigned char *p = scts.data();
            KOVREL_SK *list = o2i_SCT_LIST(nullptr, &p, scts.size());
            EXPECT_NE(list, nullptr);
            EXPECT_EQ(1, OCSP_SINGLERESP_add1_ext_i2d(single, NID_ct_cert_scts, list, 0, 0));
            SCT_LIST_free(list);
        }
        EXPECT_EQ(1, OCSP_basic_sign(bs, ca_, key, EVP_sha256(), nullptr, 0));
        OCSP_RESPONSE *resp = OCSP_RESPONSE_build(OCSP_RESPONSE_STATUS_SUCCESSFUL, bs);
        unsigned char *der = nullptr;
        // A failed build counts as length -1 and leaves the result empty, which staple would take
        // for nothing to staple. The expectation below makes such a failure visible.
        const int n = resp != nullptr ? i2d_OCSP_RESPONSE(resp, &der) : -1;
        EXPECT_GT(n, 0);
        Bytes out;
        if (n > 0) {
            out.assign(der, der + n);
        }
        KOVREL_free(der);
        OCSP_RESPONSE_free(resp);
        ASN1_STRING_free(t);
        ASN1_STRING_free(next);
        OCSP_CERTID_free(id);
        OCSP_BASICRESP_free(bs);
        EVP_PKEY_release(key);
        return out;
    }

  private:
    tls_peers::TempDir dir_;
    tls_peers::Pki pki_;
    // The log's DER public key and its SHA-256. The first goes into the log list and the second
    // into each SCT, so they must come from the same key pair.
    Bytes log_spki_, log_id_;
    X509 *leaf_ = nullptr;
    X509 *ca_ = nullptr;
    EVP_PKEY *ca_key_ = nullptr;
    bool ok_ = false;
};

// A CA and a server certificate whose own SCT-list extension carries an
// SCT the log signed over the precertificate (RFC 6962 section 3.2): the
// certificate is made twice from one template (fixed serial and dates), the
// first time with an empty list, to learn the TBSCertificate the log signs.
bool make_precert_world(CtWorld &w, std::string *leaf_path, std::string *key_path, std::string *ca_path) {
    const auto f = [&](const char *n) { return w.file(n); };
    *ca_path = f("pre_ca.pem");
    *leaf_path = f("pre_leaf.pem");
    *key_path = f("pre_leaf_key.pem");
    // Writes the template and makes the leaf certificate with the given SCT list as its extension.
    // It runs twice, over the same key file, and each run overwrites the template and the
    // certificate.
    const auto leaf_template = [&](const Bytes &list) {
        std::string hex;
        char two[3];
        // The extension value is the list wrapped in a DER OCTET STRING, tag 04. Lengths below 128
        // take a single byte: the empty list 00 00 becomes 04 02 00 00, and a list of 123 bytes
        // starts with 04 7B.
        Bytes ext{0x04};
        if (list.size() < 128) {
            ext.push_back(static_cast<unsigned char>(list.size()));
        } else {
            ext.push_back(0x82);
            ext.push_back(static_cast<unsigned char>(list.size() >> 8));
            ext.push_back(static_cast<unsigned char>(list.size()));
        }
        ext.insert(ext.end(), list.begin(), list.end());
        for (unsigned char c : ext) {
            std::snprintf(two, sizeof two, "%02x", c);
            hex += two;
        }
        // Apart from the list, nothing here may change between the two runs, or the signed
        // TBSCertificate would differ from the one in the final certificate. The CA's signature
        // may differ, as it lies outside the TBSCertificate.
        return tls_peers::write_text(f("pre_leaf.tmpl"), std::string("cn = \"") + kHost +
                                                             "\"\nserial = 4660\ndns_name = \"" + kHost +
                                                             "\"\ntls_www_server\nsigning_key\n"
                                                             "activation_date = \"2024-01-01 00:00:00\"\n"
                                                             "expiration_date = \"2034-01-01 00:00:00\"\n"
                                                             "add_extension = \"1.3.6.1.4.1.11129.2.4.2 0x" +
                                                             hex + "\"\n") &&
               tls_peers::certtool("--generate-certificate --load-privkey " + *key_path + " --load-ca-certificate " +
                                   *ca_path + " --load-ca-privkey " + f("pre_ca_key.pem") + " --template " +
                                   f("pre_leaf.tmpl") + " --outfile " + *leaf_path);
    };
    // The steps depend on each other from left to right: both keys must exist before the
    // certificates that use them, and the CA certificate before the leaf. The last step makes the
    // draft, whose list holds just its zero length.
    if (!tls_peers::write_text(f("pre_ca.tmpl"),
                               "cn = \"CT precert CA\"\nserial = 1\nca\ncert_signing_key\n"
                               "activation_date = \"2024-01-01 00:00:00\"\n"
                               "expiration_date = \"2034-01-01 00:00:00\"\n") ||
        !tls_peers::certtool("--generate-privkey --key-type=ecdsa --curve=secp256r1 --outfile " +
                             f("pre_ca_key.pem")) ||
        !tls_peers::certtool("--generate-privkey --key-type=ecdsa --curve=secp256r1 --outfile " + *key_path) ||
        !tls_peers::certtool("--generate-self-signed --load-privkey " + f("pre_ca_key.pem") + " --template " +
                             f("pre_ca.tmpl") + " --outfile " + *ca_path) ||
        !leaf_template(Bytes{0x00, 0x00})) {
        return false;
    }
    X509 *draft = read_cert(*leaf_path), *ca = read_cert(*ca_path);
    SCT_CTX *sctx = SCT_CTX_new(nullptr, nullptr);
    // A precertificate entry is signed over the TBSCertificate with the SCT-list extension taken
    // out. That is why a draft with an empty list yields the same bytes as the final certificate,
    // though the signature does not exist yet.
    bool ok = draft != nullptr && ca != nullptr && sctx != nullptr && SCT_CTX_set1_cert(sctx, draft, nullptr) == 1 &&
              SCT_CTX_set1_issuer(sctx, ca) == 1;
    Bytes tbs, ihash;
    if (ok) {
        // Both buffers belong to the SCT context, so they are copied out before it is freed.
        tbs.assign(sctx->preder, sctx->preder + sctx->prederlen);
        ihash.assign(sctx->ihash, sctx->ihash + sctx->ihashlen);
    }
    SCT_CTX_free(sctx);
    X509_free(draft);
    X509_free(ca);
    if (!ok) {
        return false;
    }
    const uint64_t ts = static_cast<uint64_t>(std::time(nullptr) - 3600) * 1000u;
    // The two zeros are version v1 and the certificate_timestamp type, as in CtWorld::sct. Unlike
    // an X.509 entry, this one puts the hash of the issuer's key before the length and the
    // TBSCertificate.
    Bytes data{0, 0};
    put(data, ts, 8);
    put(data, 1, 2);  // precert_entry
    data.insert(data.end(), ihash.begin(), ihash.end());
    put(data, tbs.size(), 3);
    data.insert(data.end(), tbs.begin(), tbs.end());
    put(data, 0, 2);
    // The same log signs, so the client finds it through the same logs.cnf as the SCTs sent by the
    // other two ways.
    const Bytes one = w.signed_sct(data, ts);
    Bytes list;
    put(list, one.size() + 2, 2);
    put(list, one.size(), 2);
    list.insert(list.end(), one.begin(), one.end());
    // The second run replaces the draft at the same path, so on success leaf_path names the
    // certificate with the real SCT in it.
    return leaf_template(list);
}

// The server's stapling: the response in the argument, handed over in a
// fresh block each time.
int staple(SSL *s, void *arg) {
    // The pair's server always has this callback installed, so an empty response is how a test
    // asks for no stapling. The argument is the pointer given to make, read anew at each call.
    const auto *resp = static_cast<const Bytes *>(arg);
    if (resp == nullptr || resp->empty()) {
        return 3;  // nothing to staple
    }
    // The connection takes over the block and frees it with the library's allocator, so memory
    // owned by the test's vector cannot be handed to it.
    auto *copy = static_cast<unsigned char *>(KOVREL_mem_clone(resp->data(), resp->size(), __FILE__, __LINE__));
    SSL_control(s, kSetOcspResponse, uint32_t(resp->size()), copy);
    return 0;
}

// What the client's status callback saw: the stapled response's bytes.
struct ClientStatus {
    // What the callback returns: in the stapling test 1 accepts the response, 0 refuses it and -1
    // reports a failure of the callback itself.
    int answer = 1;
    Bytes seen;
    int calls = 0;
};

int client_status(SSL *s, void *arg) {
    auto *st = static_cast<ClientStatus *>(arg);
    const unsigned char *p = nullptr;
    // The control returns an unsigned number, so a length of -1 would come back as 4294967295. The
    // cast to int32_t below makes it negative again, and seen then stays empty.
    const uint32_t n = SSL_control(s, kGetOcspResponse, 0, &p);
    ++st->calls;
    if (static_cast<int32_t>(n) > 0 && p != nullptr) {
        // The pointer leads into the connection's memory, so the bytes are copied for the test to
        // compare after the handshake.
        st->seen.assign(p, p + n);
    }
    return st->answer;
}

// One handshake and what should come of it. The defaults describe TLS 1.3 under the strict policy
// with peer verification, no SCT sent by the server, and success expected; tests change what they
// need.
struct Case {
    const char *what;
    int version = kTls13;
    int policy = SSL_CT_VALIDATION_STRICT;
    bool sct_in_extension = false;
    bool sct_in_ocsp = false;
    // Applies to the SCT in the TLS extension only; the list put into a stapled response is made
    // without it.
    bool corrupt = false;
    bool verify_peer = true;
    bool ok = true;
    int sources = 0;  // the source of the one SCT the client collects (0: none)
};

class CtPair : public kvrl_test::OpenerTest {
  protected:
    // The library is reached only inside a test, where the opener is
    // installed; each test makes its own files.
    void TearDown() override {
        // A test that never calls make_world leaves the pointer null, and deleting null does
        // nothing. The error queue is emptied too, so that nothing left over shows up in the next
        // test.
        delete world_;
        world_ = nullptr;
        ERR_clear_all();
    }
    void make_world() { world_ = new CtWorld(); }

    // Owns both connections and contexts and releases them when it goes out of scope, also when
    // make stops half way and some pointers are still null. The connections go before the contexts
    // they were made from.
    struct Held {
        SSL_CTX *cctx = nullptr, *sctx = nullptr;
        SSL *cl = nullptr, *sv = nullptr;
        ~Held() {
            SSL_release(cl);
            SSL_release(sv);
            SSL_CTX_release(cctx);
            SSL_CTX_release(sctx);
        }
    };

    // Builds both sides: the server with the certificate and, as asked,
    // the SCT list as serverinfo and a stapled response.
    void make(Held &h, const Case &c, const Bytes &response, const std::string &leaf = {}, const std::string &key = {},
              const std::string &ca = {}) {
        // A failed ASSERT leaves only this function, so callers look at HasFatalFailure before
        // they go on. Empty leaf, key or ca paths stand for the world's own files, so make_world
        // must have run.
        h.sctx = SSL_CTX_create(TLS_server_role_method());
        ASSERT_NE(nullptr, h.sctx);
        ASSERT_EQ(1, SSL_CTX_use_certificate_file(h.sctx, (leaf.empty() ? world_->pki().leaf : leaf).c_str(),
                                                  SSL_FILETYPE_PEM));
        ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(h.sctx, (key.empty() ? world_->pki().leaf_key : key).c_str(),
                                                 SSL_FILETYPE_PEM));
        if (c.sct_in_extension) {
            const Bytes list = world_->sct_list(c.corrupt);
            Bytes info;
            // Each serverinfo entry starts with a four-byte context mask, then the extension type,
            // the length and the data. The mask covers ServerHello for TLS 1.2 and the Certificate
            // message for TLS 1.3, so one entry serves both; a 123-byte list gives 131 bytes in
            // all.
            put(info, SSL_EXT_CLIENT_HELLO | SSL_EXT_TLS1_2_SERVER_HELLO | SSL_EXT_TLS1_3_CERTIFICATE, 4);
            // 18 is the registered number of the signed_certificate_timestamp extension.
            put(info, 18, 2);
            put(info, list.size(), 2);
            info.insert(info.end(), list.begin(), list.end());
            ASSERT_EQ(1, SSL_CTX_use_serverinfo_ex(h.sctx, 2, info.data(), info.size())) << tls_peers::take_errors();
        }
        ASSERT_EQ(1, SSL_CTX_callback_control(h.sctx, kSetStatusCallback, reinterpret_cast<SSL_CALLBACK_FN>(staple)));
        // Only the address is stored, so the caller's response must stay alive until the handshake
        // is over. The const_cast is for the untyped parameter; staple reads the vector as const.
        ASSERT_EQ(1u, SSL_CTX_control(h.sctx, kSetStatusArg, 0, const_cast<Bytes *>(&response)));

        h.cctx = SSL_CTX_create(TLS_client_role_method());
        ASSERT_NE(nullptr, h.cctx);
        ASSERT_EQ(1, SSL_CTX_load_verify_file_path(h.cctx, (ca.empty() ? world_->pki().ca : ca).c_str()));
        ASSERT_EQ(1, SSL_CTX_load_ct_log_file(h.cctx, world_->file("logs.cnf").c_str())) << tls_peers::take_errors();
        SSL_CTX_set_peer_verify(h.cctx, c.verify_peer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
        // The policy has to be on the context before SSL_new below, since a connection takes its
        // validation setting from the context when it is made.
        ASSERT_EQ(1, SSL_CTX_enable_ct(h.cctx, c.policy));

        h.cl = SSL_new(h.cctx);
        h.sv = SSL_new(h.sctx);
        ASSERT_NE(nullptr, h.cl);
        ASSERT_NE(nullptr, h.sv);
        SSL_set_client_role(h.cl);
        SSL_set_server_role(h.sv);
        for (SSL *s : {h.cl, h.sv}) {
            // Equal minimum and maximum leave one version to negotiate, so a case cannot pass by
            // falling back to the other.
            ASSERT_EQ(1u, SSL_control(s, kSetMinVersion, uint32_t(c.version), nullptr));
            ASSERT_EQ(1u, SSL_control(s, kSetMaxVersion, uint32_t(c.version), nullptr));
        }
        // The first call sends the name to the server, the second makes the client check it
        // against the certificate. Both use the name the certificates were issued for.
        ASSERT_EQ(1u, SSL_control(h.cl, kSetHostName, 0, const_cast<char *>(kHost)));
        ASSERT_EQ(1, SSL_set_expected_host(h.cl, kHost));
        ASSERT_TRUE(ssl_test::join_by_bio_pair(h.cl, h.sv));
    }

    // Both sides until done or stuck; the client's result.
    static int handshake(Held &h, std::string *client_errors) {
        ssl_test::HandshakeDrive d;
        d.after = [&](SSL *s, int) {
            // The queue is emptied for either side but the text is kept only when the hook ran for
            // the client, so the server's errors neither mix into the result nor linger for the
            // next step.
            const std::string e = tls_peers::take_errors();
            if (s == h.cl) {
                *client_errors += e;
            }
        };
        return ssl_test::drive_handshake(h.cl, h.sv, d).client;
    }

    CtWorld *world_ = nullptr;
};

TEST_F(CtPair, PoliciesOverEverySource) {
    make_world();
    ASSERT_TRUE(world_->ok());
    // After the name, version and policy, the columns are: SCT in the extension, SCT in the
    // stapled response, corrupt, verify-peer, expected success, and the source expected on the
    // collected SCT.
    const Case cases[] = {
        {"TLS 1.3, SCT in the certificate entry", kTls13, SSL_CT_VALIDATION_STRICT, true, false, false, true, true,
         SCT_SOURCE_TLS_EXTENSION},
        {"TLS 1.2, SCT in ServerHello", kTls12, SSL_CT_VALIDATION_STRICT, true, false, false, true, true,
         SCT_SOURCE_TLS_EXTENSION},
        {"TLS 1.3, SCT in the stapled response", kTls13, SSL_CT_VALIDATION_STRICT, false, true, false, true, true,
         SCT_SOURCE_OCSP_STAPLED_RESPONSE},
        {"TLS 1.2, SCT in the stapled response", kTls12, SSL_CT_VALIDATION_STRICT, false, true, false, true, true,
         SCT_SOURCE_OCSP_STAPLED_RESPONSE},
        {"strict, no SCT", kTls13, SSL_CT_VALIDATION_STRICT, false, false, false, true, false, 0},
        {"strict, a bad SCT signature", kTls12, SSL_CT_VALIDATION_STRICT, true, false, true, true, false,
         SCT_SOURCE_TLS_EXTENSION},
        {"permissive, no SCT", kTls13, SSL_CT_VALIDATION_PERMISSIVE, false, false, false, true, true, 0},
        // The refusal has sent its alert: the handshake fails without
        // verify-peer too.
        {"strict without verify-peer", kTls13, SSL_CT_VALIDATION_STRICT, false, false, false, false, false, 0},
        {"strict without verify-peer, TLS 1.2", kTls12, SSL_CT_VALIDATION_STRICT, false, false, false, false, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes response = c.sct_in_ocsp ? world_->ocsp_response(world_->sct_list()) : Bytes{};
        Held h;
        make(h, c, response);
        if (HasFatalFailure()) {
            return;
        }
        std::string errors;
        const int rc = handshake(h, &errors);
        if (c.ok) {
            ASSERT_EQ(1, rc) << SSL_state_text(h.cl) << "\n" << errors;
        } else {
            // The client must fail for the right reason: both the callback's refusal and the
            // missing valid SCT have to be in its errors, not just any handshake failure.
            EXPECT_NE(1, rc);
            EXPECT_NE(std::string::npos, errors.find("callback failed")) << errors;
            EXPECT_NE(std::string::npos, errors.find("no valid scts")) << errors;
        }
        // The strict policy refuses both a missing SCT and one that does not verify, while the
        // permissive one accepts either way. The outcome is compared apart from the handshake
        // result, so it must be set without verify-peer too.
        const bool refused_by_policy = c.policy == SSL_CT_VALIDATION_STRICT && (c.sources == 0 || c.corrupt);
        EXPECT_EQ(refused_by_policy ? X509_V_ERR_NO_VALID_SCTS : X509_V_OK, SSL_get_verify_outcome(h.cl));

        const KOVREL_SK *scts = SSL_get0_peer_sct_list(h.cl);
        // With no SCT at all the list is present but empty, not null.
        ASSERT_NE(nullptr, scts);
        EXPECT_EQ(scts, SSL_get0_peer_sct_list(h.cl)) << "collected once";
        ASSERT_EQ(c.sources != 0 ? 1 : 0, KOVREL_sk_count(scts));
        if (c.sources != 0) {
            const auto *one = static_cast<const SCT *>(KOVREL_sk_get(scts, 0));
            EXPECT_EQ(c.sources, SCT_get_source(one));
            // An SCT with a bad signature is not dropped: it stays in the list, marked invalid.
            EXPECT_EQ(c.corrupt ? SCT_VALIDATION_STATUS_INVALID : SCT_VALIDATION_STATUS_VALID,
                      SCT_get_validation_status(one));
        }
    }
}

// The third source: the certificate's own SCT list (a precertificate
// entry), accepted by the strict policy in both versions.
TEST_F(CtPair, SctEmbeddedInTheCertificate) {
    make_world();
    ASSERT_TRUE(world_->ok());
    std::string leaf, key, ca;
    ASSERT_TRUE(make_precert_world(*world_, &leaf, &key, &ca));
    for (int version : {kTls12, kTls13}) {
        SCOPED_TRACE(version);
        // Everything but the version keeps its default, so the strict policy is in force and the
        // server sends no SCT of its own accord; success can come only from the one inside the
        // certificate.
        Case c;
        c.version = version;
        Held h;
        const Bytes no_response;  // the server's status callback keeps a pointer to it
        // This certificate comes from a CA of its own, so the CA path must be given along with the
        // leaf and key, or the chain would not verify.
        make(h, c, no_response, leaf, key, ca);
        if (HasFatalFailure()) {
            return;
        }
        std::string errors;
        ASSERT_EQ(1, handshake(h, &errors)) << errors;
        EXPECT_EQ(X509_V_OK, SSL_get_verify_outcome(h.cl));
        const KOVREL_SK *scts = SSL_get0_peer_sct_list(h.cl);
        ASSERT_EQ(1, KOVREL_sk_count(scts));
        const auto *one = static_cast<const SCT *>(KOVREL_sk_get(scts, 0));
        EXPECT_EQ(SCT_SOURCE_X509V3_EXTENSION, SCT_get_source(one));
        EXPECT_EQ(SCT_VALIDATION_STATUS_VALID, SCT_get_validation_status(one));
    }
}

// A self-signed server certificate, trusted as it is, makes a verified
// chain of one: there is no issuer to check SCTs against, so the strict
// policy is not asked and the handshake goes on without SCTs.
TEST_F(CtPair, SelfSignedServerIsNotChecked) {
    make_world();
    ASSERT_TRUE(world_->ok());
    const std::string key = world_->file("self_key.pem");
    const std::string cert = world_->file("self.pem");
    ASSERT_TRUE(tls_peers::write_text(world_->file("self.tmpl"), std::string("cn = \"") + kHost +
                                                                     "\"\nserial = 7\ndns_name = \"" + kHost +
                                                                     "\"\ntls_www_server\nsigning_key\n"
                                                                     "activation_date = \"2024-01-01 00:00:00\"\n"
                                                                     "expiration_date = \"2034-01-01 00:00:00\"\n"));
    ASSERT_TRUE(tls_peers::certtool("--generate-privkey --key-type=ecdsa --curve=secp256r1 --outfile " + key));
    ASSERT_TRUE(tls_peers::certtool("--generate-self-signed --load-privkey " + key + " --template " +
                                    world_->file("self.tmpl") + " --outfile " + cert));
    for (int version : {kTls12, kTls13}) {
        SCOPED_TRACE(version);
        Case c;
        c.version = version;
        Held h;
        const Bytes no_response;
        // The same file serves as the server's certificate and as the client's trusted one, which
        // makes the chain a single certificate.
        make(h, c, no_response, cert, key, cert);
        if (HasFatalFailure()) {
            return;
        }
        std::string errors;
        ASSERT_EQ(1, handshake(h, &errors)) << errors;
        EXPECT_EQ(X509_V_OK, SSL_get_verify_outcome(h.cl));
    }
}

// A server accepted through a DANE-TA or DANE-EE record is vouched for by
// the record: the strict policy is not asked, though no SCT came.
TEST_F(CtPair, DaneMatchIsNotChecked) {
    make_world();
    ASSERT_TRUE(world_->ok());
    struct Record {
        const char *what;
        uint8_t usage;
        std::string cert;
    } const records[] = {
        {"DANE-TA on the CA", 2, world_->pki().ca},
        {"DANE-EE on the server certificate", 3, world_->pki().leaf},
    };
    for (const Record &r : records) {
        SCOPED_TRACE(r.what);
        // The record holds the full certificate, so the PEM file is read and encoded to DER. The
        // copy into a vector lets the library's buffer be freed at once.
        X509 *x = read_cert(r.cert);
        ASSERT_NE(nullptr, x);
        unsigned char *der = nullptr;
        const int n = i2d_X509(x, &der);
        X509_free(x);
        ASSERT_GT(n, 0);
        const Bytes data(der, der + n);
        KOVREL_free(der);

        Case c;
        Held h;
        const Bytes no_response;
        make(h, c, no_response);
        if (HasFatalFailure()) {
            return;
        }
        // The order counts: DANE is enabled on the context, then on the connection, and only then
        // can the connection take records. All of it comes before the handshake, which does the
        // matching.
        ASSERT_EQ(1, SSL_CTX_enable_dane(h.cctx));
        ASSERT_EQ(1, SSL_dane_enable(h.cl, kHost)) << tls_peers::take_errors();
        // Selector 0 and matching type 0 mean that the data is the whole certificate, unhashed.
        ASSERT_EQ(1, SSL_add_tlsa_record(h.cl, r.usage, 0, 0, data.data(), data.size())) << tls_peers::take_errors();
        std::string errors;
        ASSERT_EQ(1, handshake(h, &errors)) << errors;
        EXPECT_EQ(X509_V_OK, SSL_get_verify_outcome(h.cl));
        // Starts at a value that neither record uses, so a call that left it untouched would fail
        // the comparison below. The call itself returns the depth of the match, negative when
        // there is none.
        uint8_t usage = 0xFF;
        EXPECT_LE(0, SSL_get0_dane_match(h.cl, &usage, nullptr, nullptr, nullptr, nullptr));
        EXPECT_EQ(r.usage, usage);
    }
}

TEST_F(CtPair, StapledStatusReachesTheClientCallback) {
    make_world();
    ASSERT_TRUE(world_->ok());
    const Bytes response = world_->ocsp_response({});
    for (int version : {kTls12, kTls13}) {
        for (int answer : {1, 0, -1}) {
            SCOPED_TRACE("version " + std::to_string(version) + ", callback answers " + std::to_string(answer));
            Case c;
            c.version = version;
            // The response carries no SCT, so the strict policy would refuse the connection and
            // hide the effect of the callback's answer.
            c.policy = SSL_CT_VALIDATION_PERMISSIVE;
            Held h;
            make(h, c, response);
            if (HasFatalFailure()) {
                return;
            }
            ClientStatus st;
            st.answer = answer;
            // The client's connection already exists here. The callback and its argument are
            // looked up on the context during the handshake, so setting them now is still in time.
            ASSERT_EQ(1, SSL_CTX_callback_control(h.cctx, kSetStatusCallback,
                                                  reinterpret_cast<SSL_CALLBACK_FN>(client_status)));
            ASSERT_EQ(1u, SSL_CTX_control(h.cctx, kSetStatusArg, 0, &st));
            std::string errors;
            const int rc = handshake(h, &errors);
            // One call per handshake is expected whatever the answer, and the refusals below must
            // each leave their own error text.
            EXPECT_EQ(1, st.calls);
            EXPECT_EQ(response, st.seen) << "the stapled bytes as the server sent them";
            if (answer == 1) {
                EXPECT_EQ(1, rc) << errors;
            } else {
                EXPECT_NE(1, rc);
                EXPECT_NE(std::string::npos,
                          errors.find(answer == 0 ? "invalid status response" : "ocsp callback failure"))
                    << errors;
            }
        }
    }
}

// The settings alone, on a context and a connection.
// The default log list, named by CTLOG_FILE, serves validation like a
// list loaded by name; without it the SCT's log is unknown.
TEST_F(CtPair, DefaultLogListServesValidation) {
    make_world();
    ASSERT_TRUE(world_->ok());
    const char *old = std::getenv("CTLOG_FILE");
    // The value is copied because setenv may invalidate the pointer from getenv. After that, old
    // only tells whether the variable was set at all.
    const std::string saved = old != nullptr ? old : "";
    const Case c{"TLS 1.3, SCT in the certificate entry",
                 kTls13,
                 SSL_CT_VALIDATION_STRICT,
                 true,
                 false,
                 false,
                 true,
                 true,
                 SCT_SOURCE_TLS_EXTENSION};
    const Bytes no_response;  // the server staples nothing, and keeps this pointer
    for (bool listed : {true, false}) {
        SCOPED_TRACE(listed ? "default list" : "no default list");
        // The second round names a path that is not there, so loading the default list fails and
        // the store stays without the log.
        setenv("CTLOG_FILE", listed ? world_->file("logs.cnf").c_str() : "/nonexistent/kovrel-ct-logs.cnf", 1);
        Held h;
        make(h, c, no_response);
        if (HasFatalFailure()) {
            // Leaves the loop rather than the test, so that the environment is put back below.
            break;
        }
        // make has already loaded the list by name, and with it the second round would succeed.
        // The new empty store passes to the context; the connection made earlier still sees it, as
        // the store is read through the context.
        SSL_CTX_replace_ct_log_store(h.cctx, CTLOG_STORE_new());  // forget the list loaded by name
        EXPECT_EQ(listed ? 1 : 0, SSL_CTX_load_default_ct_logs(h.cctx));
        ERR_clear_all();
        std::string errors;
        EXPECT_EQ(listed, handshake(h, &errors) == 1) << errors;
    }
    if (old != nullptr) {
        setenv("CTLOG_FILE", saved.c_str(), 1);
    } else {
        unsetenv("CTLOG_FILE");
    }
    EXPECT_EQ(0, SSL_CTX_load_default_ct_logs(nullptr));
}

// A stapled response without a basic response ends the look through the
// stapled responses: the SCTs of a later one are not taken.
TEST_F(CtPair, StapledResponseWithoutBasicEndsTheOcspSource) {
    make_world();
    ASSERT_TRUE(world_->ok());
    const Bytes with_scts = world_->ocsp_response(world_->sct_list());
    // An OCSP response with a status alone, so it parses but has no basic response to take SCTs
    // from.
    const Bytes try_later{0x30, 0x03, 0x0A, 0x01, 0x03};
    const struct {
        const char *what;
        std::vector<Bytes> responses;
        int expected;
    } cases[] = {
        {"basic response alone", {with_scts}, 1},
        {"no basic response first", {try_later, with_scts}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SSL_CTX *ctx = SSL_CTX_create(TLS_client_role_method());
        ASSERT_NE(nullptr, ctx);
        SSL *s = SSL_new(ctx);
        ASSERT_NE(nullptr, s);
        KOVREL_SK *list = KOVREL_sk_create();
        ASSERT_NE(nullptr, list);
        for (const Bytes &der : c.responses) {
            // Decoding moves the pointer, so it works on a local one and leaves the vector alone.
            const unsigned char *p = der.data();
            OCSP_RESPONSE *r = d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size()));
            ASSERT_NE(nullptr, r);
            ASSERT_GT(KOVREL_sk_append(list, r), 0);
        }
        // Places the responses on the connection directly, so the collecting is tested without a
        // handshake or a server.
        ASSERT_EQ(1u, SSL_control(s, 143, 0, list));
        const KOVREL_SK *scts = SSL_get0_peer_sct_list(s);
        // A null list counts as zero SCTs here, so the test does not depend on whether an empty
        // result is null or an empty list.
        EXPECT_EQ(c.expected, scts != nullptr ? KOVREL_sk_count(scts) : 0);
        SSL_release(s);
        SSL_CTX_release(ctx);
    }
}

TEST_F(CtPair, SettingsAndRefusals) {
    SSL_CTX *ctx = SSL_CTX_create(TLS_client_role_method());
    ASSERT_NE(nullptr, ctx);
    SSL *s = SSL_new(ctx);
    ASSERT_NE(nullptr, s);

    // 2 is neither the permissive nor the strict policy. The call must fail and leave validation
    // off, and the context refuses -1 in the same way.
    EXPECT_EQ(0, SSL_enable_ct(s, 2));
    EXPECT_NE(std::string::npos, tls_peers::take_errors().find("invalid ct validation type"));
    EXPECT_EQ(0, SSL_ct_validation_enabled(s));
    EXPECT_EQ(0, SSL_CTX_enable_ct(ctx, -1));
    EXPECT_EQ(0, SSL_CTX_ct_validation_enabled(ctx));
    // The control returns an unsigned number, so "none" appears as -1 cast to uint32_t.
    EXPECT_EQ(static_cast<uint32_t>(-1), SSL_control(s, kGetStatusType, 0, nullptr)) << "no stapling asked yet";

    // A policy asks for stapled responses; clearing it leaves them asked.
    EXPECT_EQ(1, SSL_enable_ct(s, SSL_CT_VALIDATION_STRICT));
    EXPECT_EQ(1, SSL_ct_validation_enabled(s));
    EXPECT_EQ(1u, SSL_control(s, kGetStatusType, 0, nullptr));
    EXPECT_EQ(1, SSL_set_ct_validation_callback(s, nullptr, nullptr));
    EXPECT_EQ(0, SSL_ct_validation_enabled(s));
    EXPECT_EQ(1u, SSL_control(s, kGetStatusType, 0, nullptr));

    // A connection made from a context with a policy gets it, and asks for
    // stapling.
    EXPECT_EQ(1, SSL_CTX_enable_ct(ctx, SSL_CT_VALIDATION_PERMISSIVE));
    EXPECT_EQ(1, SSL_CTX_ct_validation_enabled(ctx));
    SSL *s2 = SSL_new(ctx);
    ASSERT_NE(nullptr, s2);
    EXPECT_EQ(1, SSL_ct_validation_enabled(s2));
    EXPECT_EQ(1u, SSL_control(s2, kGetStatusType, 0, nullptr));
    SSL_release(s2);

    // The log store: one per context, replaced whole.
    const CTLOG_STORE *first = SSL_CTX_get0_ct_log_store(ctx);
    EXPECT_NE(nullptr, first);
    // The context takes over the new store, so the test does not free it. The pointer in first is
    // not used after this replacement.
    CTLOG_STORE *other = CTLOG_STORE_new();
    SSL_CTX_replace_ct_log_store(ctx, other);
    EXPECT_EQ(other, SSL_CTX_get0_ct_log_store(ctx));
    EXPECT_EQ(0, SSL_CTX_load_ct_log_file(ctx, "/nonexistent/kovrel-ct-logs.cnf"));
    ERR_clear_all();

    SSL_release(s);
    SSL_CTX_release(ctx);
}

// These handlers exist only to be registered: no handshake runs in the test that uses them.
// Returning 0 from the add callback means no extension is sent, and 1 from the parse callback
// accepts the data.
int custom_add(SSL *, unsigned int, unsigned int, const unsigned char **, size_t *, X509 *, size_t, int *, void *) {
    return 0;
}
int custom_parse(SSL *, unsigned int, unsigned int, const unsigned char *, size_t, X509 *, size_t, int *, void *) {
    return 1;
}

// The application's own client handler for signed_certificate_timestamp
// and the validation cannot both have the extension.
TEST_F(CtPair, CustomSctHandlerExcludesValidation) {
    SSL_CTX *ctx = SSL_CTX_create(TLS_client_role_method());
    ASSERT_NE(nullptr, ctx);
    // The handler must be in place before the policy is asked for, and before the connection is
    // made, so that both the context and the connection see it and refuse.
    ASSERT_EQ(1, SSL_CTX_register_custom_ext(ctx, 18, SSL_EXT_CLIENT_HELLO | SSL_EXT_TLS1_2_SERVER_HELLO, custom_add,
                                             nullptr, nullptr, custom_parse, nullptr))
        << tls_peers::take_errors();
    SSL *s = SSL_new(ctx);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(0, SSL_CTX_enable_ct(ctx, SSL_CT_VALIDATION_STRICT));
    EXPECT_NE(std::string::npos, tls_peers::take_errors().find("custom ext handler already installed"));
    EXPECT_EQ(0, SSL_enable_ct(s, SSL_CT_VALIDATION_STRICT));
    EXPECT_NE(std::string::npos, tls_peers::take_errors().find("custom ext handler already installed"));
    EXPECT_EQ(0, SSL_ct_validation_enabled(s));
    // Clearing is always allowed.
    EXPECT_EQ(1, SSL_CTX_set_ct_validation_callback(ctx, nullptr, nullptr));
    SSL_release(s);
    SSL_CTX_release(ctx);
}

}  // namespace
