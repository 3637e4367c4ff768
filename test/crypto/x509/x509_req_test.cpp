// Certification requests: certtool's requests for six key types read back
// byte for byte with the fields, attributes, extensions and signature it
// shows, their self-signatures verified; requests built and signed here
// for the same keys accepted by certtool; the setters and the extension
// attribute's rules; the e-mail addresses; copies and conversions.
#include "test/crypto/x509/peer_support.h"
#include "test/support/opener.h"
#include "test/support/raised.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>

#include "internal/mem.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kvrl_test::Bytes;
using kvrl_test::der_of;
using kvrl_test::read_vector;
using Req = kvrl::Owned<X509_REQ, X509_REQ_free>;
using Pkey = kvrl::Owned<EVP_PKEY, EVP_PKEY_release>;

// The stack's release function calls back with void *. This wrapper has exactly that signature, so
// no function pointer has to be cast to another type.
void free_extension(void *ext) { X509_EXTENSION_free(static_cast<X509_EXTENSION *>(ext)); }
// Owns a stack together with the extensions in it, and releases both at the end of the scope even
// when an ASSERT leaves the test early. Give each stack just one Exts, since a copy would release
// the same stack again.
struct Exts {
    KOVREL_SK *sk;
    ~Exts() { KOVREL_sk_release_all(sk, free_extension); }
};

struct KeyType {
    const char *name;    // <name>_req.der, certtool_<name>_pkcs8.der
    int sig_nid;         // the signature algorithm certtool chose
    bool digest_sha256;  // we sign with SHA-256 (else the key's own scheme)
};
// For RSASSA-PSS the identifier names only the scheme, while the digest sits in the algorithm's
// parameters. The Ed25519 and Ed448 schemes fix their own hashing, so they are signed without a
// digest. P-384 also goes without one here, which leaves the choice to the key.
constexpr KeyType kTypes[] = {
    {"rsa", NID_RSA_SHA256, true},          {"rsapss", NID_RSASSA_PSS, true}, {"p256", NID_ecdsa_with_SHA256, true},
    {"p384", NID_ecdsa_with_SHA384, false}, {"ed25519", NID_ED25519, false},  {"ed448", NID_ED448, false},
};

// A successful decode must also consume the whole vector. Refused input returns null, with the
// errors left for the caller to look at.
Req decode(const Bytes &der) {
    const unsigned char *p = der.data();
    Req req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
    if (req != nullptr) {
        EXPECT_EQ(p, der.data() + der.size());
    }
    return req;
}

// Builds the file name from the type, so "p256" reads certtool_p256_pkcs8.der. The decoder works
// out the kind of key from the content. Null comes back if the file is missing or unreadable.
Pkey private_key(const char *name) {
    const Bytes der = read_vector(std::string("spki_pkcs8/certtool_") + name + "_pkcs8.der");
    const unsigned char *p = der.data();
    return Pkey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
}

// Prints into a memory BIO and copies the text out. BIO_C_INFO hands back a pointer into the BIO's
// own buffer and the length, with no terminating NUL to rely on, so the string is built from both
// before the BIO is freed. The RFC 2253 form lists the name from its last component to its first.
std::string name_text(const X509_NAME *name) {
    BIO *mem = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(mem, name, 0, XN_FLAG_RFC2253);
    char *p = nullptr;
    const long n = BIO_ctrl(mem, BIO_C_INFO, 0, &p);
    std::string s(p, static_cast<size_t>(n > 0 ? n : 0));
    BIO_free(mem);
    return s;
}

// Gives the dotted form, not a registered name, so private identifiers and well-known ones compare
// alike. Failure gives an empty string.
std::string oid_text(const ASN1_OBJECT *obj) {
    char buf[80];
    return OBJ_obj2txt(buf, sizeof buf, obj, 1) > 0 ? std::string(buf) : std::string();
}

class Requests : public kvrl_test::OpenerTest {
  protected:
    // Several tests provoke errors as their last step; clearing them here keeps the next test's
    // oldest error its own.
    void TearDown() override { ERR_clear_all(); }
};

// What certtool writes, field by field as `certtool --crq-info` shows it.
TEST_F(Requests, CerttoolRequestsReadBack) {
    for (const KeyType &t : kTypes) {
        SCOPED_TRACE(t.name);
        const Bytes der = read_vector(std::string("x509_crl_req/") + t.name + "_req.der");
        Req req = decode(der);
        ASSERT_NE(req, nullptr);
        EXPECT_EQ(der_of(req.get(), i2d_X509_REQ), der);
        // The stored number is one less than the version's name: 0 means version 1.
        EXPECT_EQ(X509_REQ_get_version(req.get()), 0);
        EXPECT_EQ(name_text(X509_REQ_get0_subject(req.get())),
                  "DC=org,DC=example,UID=kovrel,CN=Kovrel Test Request,OU=X.509,O=Kovrel,L=Vossik,ST=Berlin,C=DE");
        EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), t.sig_nid);
        // The key inside the request must encode to the same bytes as the public key file that
        // certtool wrote separately, which ties the request to its key pair.
        EXPECT_EQ(der_of(X509_REQ_get0_key(req.get()), i2d_X509_PUBKEY),
                  read_vector(std::string("spki_pkcs8/certtool_") + t.name + "_spki.der"));

        // Attributes: the challenge password, then the extension request.
        ASSERT_EQ(X509_REQ_get_attr_count(req.get()), 2);
        // A search starts after the index given, so -1 begins at the first attribute. The result
        // is an index, and a negative one means not found.
        const int pw = X509_REQ_get_attr_by_NID(req.get(), NID_challengePassword, -1);
        ASSERT_GE(pw, 0);
        const ASN1_TYPE *v = X509_ATTRIBUTE_get0_type(X509_REQ_get_attr(req.get(), pw), 0);
        ASSERT_NE(v, nullptr);
        // The text is built from pointer and length, because an ASN.1 string need not end in NUL.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(v->value.asn1_string->data),
                              static_cast<size_t>(v->value.asn1_string->length)),
                  "kovrel challenge");

        // The stack and its extensions are made for the caller, so Exts has to release them.
        Exts exts{X509_REQ_get_extensions(req.get())};
        ASSERT_NE(exts.sk, nullptr);
        // Identifier and critical flag, in the order of the file: subject alternative name, two
        // private extensions of which the second is critical, basic constraints, extended key
        // usage, key usage and TLS feature. The order is part of the check.
        const std::vector<std::pair<std::string, int>> expected = {
            {"2.5.29.17", 0}, {"1.3.6.1.4.1.99999.1", 0}, {"1.3.6.1.4.1.99999.2", 1}, {"2.5.29.19", 1},
            {"2.5.29.37", 1}, {"2.5.29.15", 1},           {"1.3.6.1.5.5.7.1.24", 0}};
        ASSERT_EQ(KOVREL_sk_count(exts.sk), static_cast<int>(expected.size()));
        for (size_t i = 0; i < expected.size(); ++i) {
            const auto *ext = static_cast<const X509_EXTENSION *>(KOVREL_sk_get(exts.sk, static_cast<int>(i)));
            EXPECT_EQ(oid_text(X509_EXTENSION_get0_object(ext)), expected[i].first);
            EXPECT_EQ(X509_EXTENSION_get_critical(ext), expected[i].second);
        }

        // "Self signature: verified", and a changed signature is not.
        EVP_PKEY *pub = X509_REQ_get0_pkey(req.get());
        // The key is borrowed from the request and goes with it, so it is not released here.
        ASSERT_NE(pub, nullptr);
        EXPECT_EQ(X509_REQ_verify(req.get(), pub), 1);
        const ASN1_BIT_STRING *sig = nullptr;
        X509_REQ_get0_signature(req.get(), &sig, nullptr);
        ASSERT_NE(sig, nullptr);
        // sig points into the request, so this changes the request's own signature. Flipping one
        // bit by XOR is undone by the same XOR below, which lets the last check compare against
        // the original bytes.
        sig->data[sig->length / 2] ^= 0x01;
        // 0 means that the signature does not match. A request that cannot be checked at all gives
        // -1 instead, as VerifyRefusesOtherVersions shows.
        EXPECT_EQ(X509_REQ_verify(req.get(), pub), 0);
        // The received body is what is verified: it still encodes as read.
        sig->data[sig->length / 2] ^= 0x01;
        EXPECT_EQ(der_of(req.get(), i2d_X509_REQ), der);
        ERR_clear_all();
    }
}

// Built and signed here; certtool verifies the self-signature and shows
// what was put in.
TEST_F(Requests, BuiltRequestsAcceptedByCerttool) {
    // A missing tool fails the test instead of skipping it, since certtool's verdict is the point
    // here.
    if (!kvrl_test::have_certtool()) {
        FAIL() << "certtool not installed";
    }
    for (const KeyType &t : kTypes) {
        SCOPED_TRACE(t.name);
        Pkey key = private_key(t.name);
        ASSERT_NE(key, nullptr);
        Req req(X509_REQ_new());
        ASSERT_EQ(X509_REQ_set_version(req.get(), 0), 1);
        kvrl::Owned<X509_NAME, X509_NAME_free> name(X509_NAME_new());
        // The lengths of -1 mean NUL-terminated text. The position -1 appends, and the final 0
        // opens a new component of the name instead of joining the previous one.
        ASSERT_EQ(X509_NAME_add_entry_by_txt(name.get(), "C", MBSTRING_ASC,
                                             reinterpret_cast<const unsigned char *>("DE"), -1, -1, 0),
                  1);
        ASSERT_EQ(X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                                             reinterpret_cast<const unsigned char *>("Built Request"), -1, -1, 0),
                  1);
        // The request keeps its own copy of the name; `name` still frees the one built here.
        ASSERT_EQ(X509_REQ_set_subject_name(req.get(), name.get()), 1);
        ASSERT_EQ(X509_REQ_set_pubkey(req.get(), key.get()), 1);
        ASSERT_EQ(X509_REQ_add1_attr_by_NID(req.get(), NID_challengePassword, MBSTRING_ASC,
                                            reinterpret_cast<const unsigned char *>("built secret"), -1),
                  1);
        // Key usage digitalSignature | keyEncipherment, critical.
        Exts exts{KOVREL_sk_create()};
        kvrl::Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> ku(ASN1_OCTET_STRING_new());
        // A BIT STRING of two content bytes. 05 says that the last five bits are unused, and 0xa0
        // = 1010 0000 sets bit 0 (digitalSignature) and bit 2 (keyEncipherment).
        const unsigned char ku_der[] = {0x03, 0x02, 0x05, 0xa0};
        ASSERT_EQ(ASN1_STRING_set1_data(ku.get(), ku_der, sizeof ku_der), 1);
        // The extension copies the value, so ku remains the owner of its string.
        X509_EXTENSION *ext = X509_EXTENSION_create_by_NID(nullptr, NID_keyUsage, 1, ku.get());
        ASSERT_NE(ext, nullptr);
        // From here the stack owns the extension, and exts releases both. Adding them to the
        // request below copies them.
        ASSERT_EQ(KOVREL_sk_append(exts.sk, ext), 1);
        ASSERT_EQ(X509_REQ_add_extensions(req.get(), exts.sk), 1);
        // Signing comes after all the setters, because the signature covers the body: a later
        // change to the subject, key or attributes would make it invalid. A null digest leaves the
        // choice to the key.
        ASSERT_GT(X509_REQ_sign(req.get(), key.get(), t.digest_sha256 ? EVP_sha256() : nullptr), 0);
        EXPECT_EQ(X509_REQ_verify(req.get(), key.get()), 1);

        const Bytes der = der_of(req.get(), i2d_X509_REQ);
        // certtool reads from a file, and `file` has to live until the command has run.
        kvrl_test::TempFile file(der);
        const kvrl_test::Ran info = kvrl_test::run("certtool --crq-info --inder --infile " + file.path());
        EXPECT_EQ(info.status, 0) << info.out;
        EXPECT_NE(info.out.find("Self signature: verified"), std::string::npos) << info.out;
        // C was added first and CN second. certtool prints the last component first, hence the
        // reversed order.
        EXPECT_NE(info.out.find("Subject: CN=Built Request,C=DE"), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("Challenge password: built secret"), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("Key Usage (critical):"), std::string::npos) << info.out;
        // And what we wrote reads back to the same bytes.
        Req back = decode(der);
        // The signed request must also pass our own decoder, not only certtool's.
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(der_of(back.get(), i2d_X509_REQ), der);
    }
}

TEST_F(Requests, VersionAndEmptyAttributes) {
    Req req(X509_REQ_new());
    Pkey key = private_key("p256");
    ASSERT_EQ(X509_REQ_set_pubkey(req.get(), key.get()), 1);
    EXPECT_EQ(X509_REQ_set_version(req.get(), 0), 1);
    // The only version accepted is 0. The refusal must name an invalid argument, and clearing the
    // queue lets the second round see its own error.
    for (const long bad : {1L, 2L}) {
        EXPECT_EQ(X509_REQ_set_version(req.get(), bad), 0);
        const kvrl_test::Raised r = kvrl_test::oldest_error();
        EXPECT_EQ(r.lib, ERR_LIB_X509);
        EXPECT_EQ(r.reason, kvrl_test::common(ERR_R_PASSED_INVALID_ARGUMENT));
        ERR_clear_all();
    }
    // A new request carries an empty attribute SET: [0] with no content.
    const Bytes body = [&] {
        // The encoder allocates the body's buffer, which is copied and freed here. The guard on
        // len turns a failure into an empty vector, and the size check below reports that.
        unsigned char *p = nullptr;
        const int len = i2d_re_X509_REQ_tbs(req.get(), &p);
        Bytes b(p, p + (len > 0 ? len : 0));
        KOVREL_free(p);
        return b;
    }();
    // Guards the two reads from the end, whose indexes would wrap around on a shorter body.
    ASSERT_GE(body.size(), 2u);
    // The attributes are the last field of the body, so an empty set shows as its final two bytes:
    // the tag a0 and the length 00.
    EXPECT_EQ(body[body.size() - 2], 0xa0);
    EXPECT_EQ(body[body.size() - 1], 0x00);
    Exts none{X509_REQ_get_extensions(req.get())};
    // A request without extensions gives an empty stack. Null is kept for errors, as when the
    // extension request has the wrong form.
    ASSERT_NE(none.sk, nullptr);
    EXPECT_EQ(KOVREL_sk_count(none.sk), 0);
}

TEST_F(Requests, VerifyRefusesOtherVersions) {
    Bytes der = read_vector("x509_crl_req/p256_req.der");
    // The body's version INTEGER: SEQUENCE, SEQUENCE, 02 01 00.
    const size_t at = 4 + 4;
    // The version is found by position: both SEQUENCE headers take 4 bytes here (30 82 and two
    // length bytes), so the INTEGER starts at 8 and its value is at 10. The two checks make sure
    // that a changed fixture does not get some other byte overwritten.
    ASSERT_EQ(der[at], 0x02);
    ASSERT_EQ(der[at + 2], 0x00);
    der[at + 2] = 0x02;
    Req req = decode(der);
    // The decoder accepts the unknown version; it is the verification that refuses it.
    ASSERT_NE(req, nullptr);
    // Changing the version also spoils the signature, which would give 0. The -1 and the reason
    // show that the version is looked at before the signature.
    EXPECT_EQ(X509_REQ_verify(req.get(), X509_REQ_get0_pkey(req.get())), -1);
    const kvrl_test::Raised r = kvrl_test::oldest_error();
    EXPECT_EQ(r.lib, ERR_LIB_X509);
    EXPECT_EQ(r.reason, X509_R_UNSUPPORTED_VERSION);
}

// The extension attribute types: extReq first, then msExtReq; a value that
// is no SEQUENCE is refused.
TEST_F(Requests, ExtensionAttributeTypes) {
    // A list with one extension: 0x0c = 12 bytes are the identifier (5), the critical flag (3) and
    // the value (4), and the list around it holds 0x0e = 14.
    const unsigned char one_ext[] = {0x30, 0x0e, 0x30, 0x0c, 0x06, 0x03, 0x55, 0x1d,
                                     0x13, 0x01, 0x01, 0xff, 0x04, 0x02, 0x30, 0x00};  // basicConstraints, critical
    const unsigned char empty[] = {0x30, 0x00};
    {
        Req req(X509_REQ_new());
        // An extension request that is present but lists nothing. It must not end the search, so
        // the one extension found below comes from the msExtReq attribute.
        ASSERT_EQ(X509_REQ_add1_attr_by_NID(req.get(), NID_extReq, V_ASN1_SEQUENCE, empty, sizeof empty), 1);
        ASSERT_EQ(X509_REQ_add1_attr_by_NID(req.get(), NID_msExtReq, V_ASN1_SEQUENCE, one_ext, sizeof one_ext), 1);
        Exts exts{X509_REQ_get_extensions(req.get())};
        ASSERT_NE(exts.sk, nullptr);
        ASSERT_EQ(KOVREL_sk_count(exts.sk), 1);
        EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get0_object(static_cast<X509_EXTENSION *>(KOVREL_sk_get(exts.sk, 0)))),
                  NID_basicConstraints);
    }
    {
        // extReq whose value is a SET holding the extension list.
        const unsigned char set_der[] = {0x30, 0x1d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01,
                                         0x09, 0x0e, 0x31, 0x10, 0x31, 0x0e, 0x30, 0x0c, 0x06, 0x03, 0x55,
                                         0x1d, 0x13, 0x01, 0x01, 0xff, 0x04, 0x02, 0x30, 0x00};
        // The bytes are a whole attribute: 11 bytes of identifier and an outer SET of 18 make 0x1d
        // = 29. Inside that SET the extension list starts with 31 0e where 30 0e belongs, so only
        // the list's tag is wrong.
        const unsigned char *p = set_der;
        kvrl::Owned<X509_ATTRIBUTE, X509_ATTRIBUTE_free> attr(d2i_X509_ATTRIBUTE(nullptr, &p, sizeof set_der));
        ASSERT_NE(attr, nullptr);
        Req req(X509_REQ_new());
        // The request takes a copy, and attr goes on owning the original.
        ASSERT_EQ(X509_REQ_add1_attr(req.get(), attr.get()), 1);
        // The attribute was added without complaint; its wrong type is noticed only when the
        // extensions are read. Null with an error tells this case from a request without
        // extensions.
        EXPECT_EQ(X509_REQ_get_extensions(req.get()), nullptr);
        const kvrl_test::Raised r = kvrl_test::oldest_error();
        EXPECT_EQ(r.lib, ERR_LIB_X509);
        EXPECT_EQ(r.reason, X509_R_WRONG_TYPE);
        ERR_clear_all();
        // Such a list holds no ignored extension: signing goes on.
        kvrl::Owned<EVP_PKEY, EVP_PKEY_release> key(
            EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", static_cast<const char *>("P-256")));
        ASSERT_NE(key, nullptr);
        ASSERT_EQ(X509_REQ_set_pubkey(req.get(), key.get()), 1);
        EXPECT_GT(X509_REQ_sign(req.get(), key.get(), EVP_sha256()), 0);
        ERR_clear_all();
    }
    EXPECT_EQ(X509_REQ_extension_nid(NID_msExtReq), 1);
    // The list ends with NID_UNDEF. It is static, so it does not vanish when the test returns.
    static const int only_ext_req[] = {NID_extReq, NID_UNDEF};
    // The setting belongs to no single request but to the whole process. It is saved here and put
    // back below, or later tests would no longer recognise msExtReq.
    const int *saved = X509_REQ_get_extension_nids();
    X509_REQ_set_extension_nids(only_ext_req);
    EXPECT_EQ(X509_REQ_extension_nid(NID_msExtReq), 0);
    EXPECT_EQ(X509_REQ_extension_nid(NID_extReq), 1);
    X509_REQ_set_extension_nids(saved);
    EXPECT_EQ(X509_REQ_extension_nid(NID_msExtReq), 1);
    // No extensions to add: nothing changes.
    Req req(X509_REQ_new());
    Exts none{KOVREL_sk_create()};
    // An empty stack counts as success and must not create an attribute with an empty list.
    EXPECT_EQ(X509_REQ_add_extensions(req.get(), none.sk), 1);
    EXPECT_EQ(X509_REQ_get_attr_count(req.get()), 0);
}

TEST_F(Requests, CopiesKeepContextAndBytes) {
    const Bytes der = read_vector("x509_crl_req/rsa_req.der");
    const unsigned char *p = der.data();
    Req in_ctx(X509_REQ_new_ex(nullptr, "provider=default"));
    ASSERT_NE(in_ctx, nullptr);
    X509_REQ *slot = in_ctx.get();
    // The decode goes into the existing record and returns it. slot is only a second name for it,
    // and in_ctx stays the owner.
    ASSERT_EQ(d2i_X509_REQ(&slot, &p, static_cast<long>(der.size())), in_ctx.get());
    Req copy(X509_REQ_dup(in_ctx.get()));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(der_of(copy.get(), i2d_X509_REQ), der);
    // The copy has a decoded key of its own, so either request can be freed without affecting the
    // other's key.
    EXPECT_NE(X509_REQ_get0_pkey(copy.get()), X509_REQ_get0_pkey(in_ctx.get()));
    EXPECT_EQ(X509_REQ_verify(copy.get(), X509_REQ_get0_pkey(copy.get())), 1);
    // The distinguishing identifier is the record's own.
    ASN1_OCTET_STRING *id = ASN1_OCTET_STRING_new();
    // The set0 call hands the identifier over to the request, which explains why id is not freed
    // here and the same pointer comes back.
    X509_REQ_set0_distinguishing_id(copy.get(), id);
    EXPECT_EQ(X509_REQ_get0_distinguishing_id(copy.get()), id);
    // A setter marks the body: the next encoding is fresh (and differs).
    ASSERT_EQ(X509_REQ_set_subject_name(copy.get(), X509_REQ_get0_subject(copy.get())), 1);
    // Setting the subject to itself forces a new encoding of the body, but the content is
    // unchanged and so are the bytes.
    EXPECT_EQ(der_of(copy.get(), i2d_X509_REQ), der);
    kvrl::Owned<X509_NAME, X509_NAME_free> other(X509_NAME_new());
    ASSERT_EQ(X509_REQ_set_subject_name(copy.get(), other.get()), 1);
    // An empty subject really changes the body, so bytes kept from the decode would show up here
    // as an unwanted match.
    EXPECT_NE(der_of(copy.get(), i2d_X509_REQ), der);
    // Every strict prefix is refused.
    for (size_t n = 0; n < der.size(); n += 7) {
        const unsigned char *q = der.data();
        ASSERT_EQ(d2i_X509_REQ(nullptr, &q, static_cast<long>(n)), nullptr) << n;
    }
}

TEST_F(Requests, StreamsAndDigests) {
    const Bytes der = read_vector("x509_crl_req/ed448_req.der");
    // The memory BIO reads straight from der without copying it, so der must outlive it.
    BIO *in = BIO_new_mem_buf(der.data(), static_cast<int>(der.size()));
    Req req(X509_REQ_new_ex(nullptr, "provider=default"));
    X509_REQ *slot = req.get();
    // As with the plain decoder, reading from the stream fills the record in slot and returns it.
    ASSERT_EQ(d2i_X509_REQ_bio(in, &slot), req.get());
    BIO_free(in);
    BIO *out = BIO_new(BIO_s_mem());
    ASSERT_EQ(i2d_X509_REQ_bio(out, req.get()), 1);
    char *p = nullptr;
    const long n = BIO_ctrl(out, BIO_C_INFO, 0, &p);
    // p points into the BIO's buffer, so the bytes are compared before the BIO is freed.
    EXPECT_EQ(Bytes(p, p + n), der);
    BIO_free(out);
    unsigned char md[64], fresh[64];
    unsigned int len = 0, flen = 0;
    // The digest of a request covers its complete DER, signature included, so it must equal a
    // plain SHA-256 over the file. 64 bytes leave ample room for the 32 that SHA-256 writes.
    ASSERT_EQ(X509_REQ_digest(req.get(), EVP_sha256(), md, &len), 1);
    ASSERT_EQ(EVP_Digest(der.data(), der.size(), fresh, &flen, EVP_sha256(), nullptr), 1);
    EXPECT_EQ(Bytes(md, md + len), Bytes(fresh, fresh + flen));
    EXPECT_EQ(X509_REQ_verify_ex(req.get(), X509_REQ_get0_pkey(req.get()), nullptr, "provider=default"), 1);
}

// A request whose key no decoder knows copies, with the key's "decode
// error" left behind; X509_time_adj_now keeps a time's own form.
TEST_F(Requests, CopyWithUndecodableKeyAndTimeForms) {
    Req req(X509_REQ_new());
    // set0 takes the buffer over, so it has to come from the library's allocator.
    auto *bits = static_cast<unsigned char *>(KOVREL_malloc(1));
    bits[0] = 0;
    // The object is made from its dotted text, as no name is registered for it, and passes to the
    // record together with the key byte. The algorithm gets no parameters.
    ASSERT_EQ(X509_PUBKEY_set0_components(X509_REQ_get0_key(req.get()), OBJ_txt2obj("1.3.6.1.4.1.99999.8", 1), -1,
                                          nullptr, bits, 1),
              1);
    kvrl::Owned<X509_ALGOR, X509_ALGOR_free> alg(X509_ALGOR_new());
    // This request is not signed, so a signature algorithm is filled in by hand before it is
    // encoded. Which one it is does not matter here.
    ASSERT_EQ(X509_ALGOR_set0(alg.get(), OBJ_nid2obj(NID_ecdsa_with_SHA256), V_ASN1_UNDEF, nullptr), 1);
    ASSERT_EQ(X509_REQ_set1_signature_algo(req.get(), alg.get()), 1);
    const Bytes der = der_of(req.get(), i2d_X509_REQ);
    Req decoded = decode(der);
    ASSERT_NE(decoded, nullptr);
    // Decoding may already have left errors about the unknown key. Clearing them makes sure that
    // the error checked below comes from the copying.
    ERR_clear_all();
    Req copy(X509_REQ_dup(decoded.get()));
    ASSERT_NE(copy, nullptr);
    // The copy succeeds and keeps the key's bytes although no usable key can be made from them;
    // only the queued error tells of it.
    EXPECT_EQ(der_of(copy.get(), i2d_X509_REQ), der);
    EXPECT_EQ(kvrl_test::oldest_error().reason, EVP_R_DECODE_ERROR);
    ERR_clear_all();

    kvrl::Owned<ASN1_TIME, ASN1_TIME_free> utc(ASN1_UTCTIME_new()), gen(ASN1_GENERALIZEDTIME_new());
    // A time that is passed in is changed in place and returned, and its type decides the form:
    // UTCTime stays UTCTime, and GeneralizedTime likewise.
    ASSERT_EQ(X509_time_adj_now(utc.get(), 60), utc.get());
    EXPECT_EQ(utc->type, V_ASN1_UTCTIME);
    ASSERT_EQ(X509_time_adj_now(gen.get(), 60), gen.get());
    EXPECT_EQ(gen->type, V_ASN1_GENERALIZEDTIME);
    // Without a time to fill, a new one is made, which the caller has to free.
    kvrl::Owned<ASN1_TIME, ASN1_TIME_free> made(X509_time_adj_now(nullptr, 0));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->type, V_ASN1_UTCTIME);  // through 2049
}

TEST_F(Requests, CheckPrivateKey) {
    const Bytes der = read_vector("x509_crl_req/p256_req.der");
    Req req = decode(der);
    ASSERT_NE(req, nullptr);
    Pkey mine = private_key("p256"), other = private_key("p384");
    EXPECT_EQ(X509_REQ_check_private_key(req.get(), mine.get()), 1);
    // The P-384 key is valid in itself but does not belong to the request's P-256 key, which gives
    // 0.
    EXPECT_EQ(X509_REQ_check_private_key(req.get(), other.get()), 0);
}

// Adding extensions merges them into the extension request: one of a type
// already there replaces it, the attribute stays one.
TEST_F(Requests, AddingExtensionsMerges) {
    // Returns an extension that the caller owns and passes on to a stack. The string with its
    // value is freed when the lambda returns, so the extension has to hold a copy.
    auto ext = [](int nid, int crit, const Bytes &value) {
        kvrl::Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> oct(ASN1_OCTET_STRING_new());
        EXPECT_EQ(ASN1_STRING_set1_data(oct.get(), value.data(), static_cast<int>(value.size())), 1);
        return X509_EXTENSION_create_by_NID(nullptr, nid, crit, oct.get());
    };
    Req req(X509_REQ_new());
    Exts first{KOVREL_sk_create()};
    // 07 marks seven unused bits and 0x80 sets bit 0, so the usage is digitalSignature alone.
    KOVREL_sk_append(first.sk, ext(NID_keyUsage, 1, {0x03, 0x02, 0x07, 0x80}));
    KOVREL_sk_append(first.sk, ext(NID_basicConstraints, 1, {0x30, 0x00}));
    ASSERT_EQ(X509_REQ_add_extensions(req.get(), first.sk), 1);
    Exts second{KOVREL_sk_create()};
    // The same type as in the first list with another value: 01 01 ff states that the subject is a
    // CA, while the earlier 30 00 left that at its default of false.
    KOVREL_sk_append(second.sk, ext(NID_basicConstraints, 1, {0x30, 0x03, 0x01, 0x01, 0xff}));
    ASSERT_EQ(X509_REQ_add_extensions(req.get(), second.sk), 1);
    EXPECT_EQ(X509_REQ_get_attr_count(req.get()), 1);
    Exts now{X509_REQ_get_extensions(req.get())};
    // Key usage keeps its place at index 0 and basic constraints is at index 1, once.
    ASSERT_EQ(KOVREL_sk_count(now.sk), 2);
    auto *ku = static_cast<X509_EXTENSION *>(KOVREL_sk_get(now.sk, 0));
    auto *bc = static_cast<X509_EXTENSION *>(KOVREL_sk_get(now.sk, 1));
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get0_object(ku)), NID_keyUsage);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get0_object(bc)), NID_basicConstraints);
    // The five bytes 30 03 01 01 ff are the new value. The old one, 30 00, would have a length of
    // 2.
    EXPECT_EQ(X509_EXTENSION_get0_value(bc)->length, 5);
    // The merged attribute replaces the old one at the end of the list.
    const unsigned char pw[] = "secret";
    Req ordered(X509_REQ_new());
    // The first stack can be used again, because adding it to a request leaves it and its
    // extensions with the caller.
    ASSERT_EQ(X509_REQ_add_extensions(ordered.get(), first.sk), 1);
    ASSERT_EQ(X509_REQ_add1_attr_by_NID(ordered.get(), NID_challengePassword, MBSTRING_ASC, pw, -1), 1);
    ASSERT_EQ(X509_REQ_add_extensions(ordered.get(), second.sk), 1);
    ASSERT_EQ(X509_REQ_get_attr_count(ordered.get()), 2);
    // The password was added second and is now at index 0: the old extension request was taken out
    // and the merged one appended behind it. Indexes found before such a call are therefore stale.
    EXPECT_EQ(X509_REQ_get_attr_by_NID(ordered.get(), NID_challengePassword, -1), 0);
    EXPECT_EQ(X509_REQ_get_attr_by_NID(ordered.get(), NID_extReq, -1), 1);
    // A malformed extension request is left as it was.
    const unsigned char bad[] = {0x30, 0x03, 0x02, 0x01, 0x00};
    Req broken(X509_REQ_new());
    // The value is a SEQUENCE, so it is accepted as an attribute. It holds an INTEGER (02 01 00)
    // where an extension belongs, which only shows when the list is parsed for merging.
    ASSERT_EQ(X509_REQ_add1_attr_by_NID(broken.get(), NID_extReq, V_ASN1_SEQUENCE, bad, sizeof bad), 1);
    EXPECT_EQ(X509_REQ_add_extensions(broken.get(), second.sk), 0);
    ERR_clear_all();
    EXPECT_EQ(X509_REQ_get_attr_count(broken.get()), 1);
    const ASN1_TYPE *v = X509_ATTRIBUTE_get0_type(X509_REQ_get_attr(broken.get(), 0), 0);
    ASSERT_NE(v, nullptr);
    // All five bytes are still there. The value is stored with its own header, so the length
    // counts 30 03 as well.
    EXPECT_EQ(v->value.sequence->length, 5);
}

// The e-mail addresses of a request: the subject's emailAddress entries,
// then the e-mail names among the subject alternative names it asks for,
// each once; only non-empty IA5 texts without NUL count.
TEST_F(Requests, EmailAddresses) {
    // Builds one GeneralName: the tag 0x81 marks an e-mail address and a single length byte
    // follows, so the text may have at most 127 characters. An empty text gives 81 00.
    auto ia5 = [](const std::string &t) {
        Bytes v = {0x81, static_cast<uint8_t>(t.size())};
        v.insert(v.end(), t.begin(), t.end());
        return v;
    };
    Req req(X509_REQ_new());
    // Having no address is reported as null, not as an empty list, and a null request is answered
    // in the same way.
    EXPECT_EQ(X509_REQ_get1_email(req.get()), nullptr);  // none at all
    EXPECT_EQ(X509_REQ_get1_email(nullptr), nullptr);
    // The subject is borrowed from the request, so the entries added below change the request
    // directly.
    X509_NAME *subject = X509_REQ_get0_subject(req.get());
    for (const char *mail : {"zed@example.com", "amy@example.com"}) {
        ASSERT_EQ(1, X509_NAME_add_entry_by_NID(subject, NID_emailAddress, MBSTRING_ASC,
                                                reinterpret_cast<const unsigned char *>(mail), -1, -1, 0));
    }
    // SAN: an address again, a new one, an empty one, one with a NUL, and
    // a DNS name.
    Bytes names;
    // The string with the NUL is built with an explicit length of 5, since a plain literal would
    // end after the "a". The tag 0x82 marks a DNS name.
    for (const Bytes &n : {ia5("amy@example.com"), ia5("bob@example.org"), ia5(""), ia5(std::string("a\0b@x", 5)),
                           Bytes{0x82, 0x03, 'x', '.', 'y'}}) {
        names.insert(names.end(), n.begin(), n.end());
    }
    // The five names take 17 + 17 + 2 + 7 + 5 = 48 bytes, which fits the single length byte.
    Bytes san = {0x30, static_cast<uint8_t>(names.size())};
    san.insert(san.end(), names.begin(), names.end());
    kvrl::Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> oct(ASN1_OCTET_STRING_new());
    ASSERT_EQ(ASN1_STRING_set1_data(oct.get(), san.data(), static_cast<int>(san.size())), 1);
    Exts exts{KOVREL_sk_create()};
    KOVREL_sk_append(exts.sk, X509_EXTENSION_create_by_NID(nullptr, NID_subjectAltName, 0, oct.get()));
    ASSERT_EQ(X509_REQ_add_extensions(req.get(), exts.sk), 1);

    KOVREL_SK *list = X509_REQ_get1_email(req.get());
    ASSERT_NE(list, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < KOVREL_sk_count(list); ++i) {
        got.emplace_back(static_cast<const char *>(KOVREL_sk_get(list, i)));
    }
    // The list and its strings belong to the caller and are released together. The texts were
    // copied into got before that.
    X509_email_free(list);
    // Sorting makes the comparison independent of the order in which the addresses are returned;
    // what counts is that each occurs once.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"amy@example.com", "bob@example.org", "zed@example.com"}));

    // The same for a request that asks for the names only.
    Req only_san(X509_REQ_new());
    ASSERT_EQ(X509_REQ_add_extensions(only_san.get(), exts.sk), 1);
    list = X509_REQ_get1_email(only_san.get());
    ASSERT_NE(list, nullptr);
    // Without subject entries the alternative names alone supply the two addresses, amy and bob.
    ASSERT_EQ(KOVREL_sk_count(list), 2);
    X509_email_free(list);
}

// A certificate from a request: SHA-256, a random positive serial of at
// most 64 bits, version 3 for a request with attributes, the validity
// asked for; certtool reads it.  And a request from a certificate.
TEST_F(Requests, ConversionsWithCertificates) {
    // Only key types that can sign with SHA-256 are used here; Ed25519 is tried at the end and
    // refused.
    for (const char *type : {"rsa", "p256"}) {
        SCOPED_TRACE(type);
        Req req = decode(read_vector(std::string("x509_crl_req/") + type + "_req.der"));
        Pkey key = private_key(type);
        ASSERT_NE(req, nullptr);
        kvrl::Owned<X509, X509_free> cert(X509_REQ_to_X509(req.get(), 30, key.get()));
        ASSERT_NE(cert, nullptr);
        // The stored number 2 means version 3, which certtool prints below as "Version: 3".
        EXPECT_EQ(X509_get_version(cert.get()), 2);
        EXPECT_EQ(X509_NAME_compare(X509_get0_subject(cert.get()), X509_REQ_get0_subject(req.get())), 0);
        // The certificate is self-issued: the request's subject serves as issuer too.
        EXPECT_EQ(X509_NAME_compare(X509_get0_issuer(cert.get()), X509_REQ_get0_subject(req.get())), 0);
        uint64_t serial = 0;
        ASSERT_EQ(ASN1_INTEGER_get_uint64(&serial, X509_get0_serialNumber(cert.get())), 1);
        EXPECT_NE(serial, 0u);
        // Below 2^63 the top bit is clear, so the serial is a positive INTEGER of at most 8
        // content bytes, without a leading zero byte.
        EXPECT_LT(serial, UINT64_C(1) << 63);
        int days = 0, secs = 0;
        // The difference between the two times must be exactly the 30 days asked for, with no
        // seconds left over from reading the clock twice.
        ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())), 1);
        EXPECT_EQ(days, 30);
        EXPECT_EQ(secs, 0);
        EXPECT_EQ(X509_get_signature_nid(cert.get()),
                  std::strcmp(type, "rsa") == 0 ? NID_RSA_SHA256 : NID_ecdsa_with_SHA256);
        EXPECT_EQ(X509_verify(cert.get(), key.get()), 1);
        // certtool is an extra here, so its absence does not fail the test, unlike in
        // BuiltRequestsAcceptedByCerttool.
        if (kvrl_test::have_certtool()) {
            kvrl_test::TempFile f(der_of(cert.get(), i2d_X509));
            const kvrl_test::Ran info = kvrl_test::run("certtool -i --inder --infile " + f.path());
            EXPECT_EQ(info.status, 0) << info.out;
            EXPECT_NE(info.out.find("Version: 3"), std::string::npos) << info.out;
        }

        // Back to a request: the certificate's subject and key, signed.
        Req again(X509_to_X509_REQ(cert.get(), key.get(), EVP_sha256()));
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(X509_REQ_get_version(again.get()), 0);
        EXPECT_EQ(X509_NAME_compare(X509_REQ_get0_subject(again.get()), X509_get0_subject(cert.get())), 0);
        EXPECT_EQ(X509_REQ_verify(again.get(), key.get()), 1);
        // Without a key the request is built but not signed. It has no attributes, so the
        // certificate's own extensions are not carried over as an extension request.
        Req unsigned_req(X509_to_X509_REQ(cert.get(), nullptr, nullptr));
        ASSERT_NE(unsigned_req, nullptr);
        EXPECT_EQ(X509_REQ_get_attr_count(unsigned_req.get()), 0);
    }
    // No attributes: version 1.
    Req bare(X509_REQ_new());
    Pkey key = private_key("p256");
    ASSERT_EQ(X509_REQ_set_pubkey(bare.get(), key.get()), 1);
    kvrl::Owned<X509, X509_free> v1(X509_REQ_to_X509(bare.get(), 1, key.get()));
    ASSERT_NE(v1, nullptr);
    // 0 means version 1: with no attributes there are no extensions that would need version 3.
    EXPECT_EQ(X509_get_version(v1.get()), 0);
    // Always signed with SHA-256: a key that takes no digest is refused.
    Req ed(X509_REQ_new());
    Pkey ed_key = private_key("ed25519");
    ASSERT_EQ(X509_REQ_set_pubkey(ed.get(), ed_key.get()), 1);
    // Ed25519 accepts no separate digest, so signing fails, and the caller gets null instead of an
    // unsigned certificate.
    EXPECT_EQ(X509_REQ_to_X509(ed.get(), 1, ed_key.get()), nullptr);
    ERR_clear_all();
}

// The containers of one PEM block and Netscape's certificate sequence.
TEST_F(Requests, CertificateContainers) {
    X509_INFO *info = X509_INFO_new();
    ASSERT_NE(info, nullptr);
    const Bytes ca = read_vector("x509_crl_req/p256_ca.der");
    const unsigned char *p = ca.data();
    // The container's fields are filled directly and own what they are given, so neither object is
    // freed on its own.
    info->certificate = d2i_X509(nullptr, &p, static_cast<long>(ca.size()));
    const Bytes crl = read_vector("x509_crl_req/p256_crl.der");
    // The decode above moved p to the end of the certificate, so it is set anew before each
    // further use.
    p = crl.data();
    info->crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(crl.size()));
    EXPECT_NE(info->crl, nullptr);
    X509_INFO_free(info);  // frees both (ASan reports a leak otherwise)
    X509_INFO_free(nullptr);

    kvrl::Owned<NETSCAPE_CERT_SEQUENCE, NETSCAPE_CERT_SEQUENCE_free> seq(NETSCAPE_CERT_SEQUENCE_new());
    ASSERT_NE(seq, nullptr);
    // The type is already there in a new sequence; the test does not set it.
    EXPECT_STREQ(OBJ_nid2sn(OBJ_obj2nid(seq->type)), "nsCertSequence");
    seq->certs = KOVREL_sk_create();
    p = ca.data();
    // The decoded certificate goes straight into the stack. The sequence then owns the stack and
    // the certificate, and releases both.
    ASSERT_EQ(KOVREL_sk_append(seq->certs, d2i_X509(nullptr, &p, static_cast<long>(ca.size()))), 1);
    const Bytes der = der_of(seq.get(), i2d_NETSCAPE_CERT_SEQUENCE);
    ASSERT_FALSE(der.empty());
    p = der.data();
    kvrl::Owned<NETSCAPE_CERT_SEQUENCE, NETSCAPE_CERT_SEQUENCE_free> back(
        d2i_NETSCAPE_CERT_SEQUENCE(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(KOVREL_sk_count(back->certs), 1);
    // The certificate inside must come back with its original bytes, or its signature would no
    // longer match.
    EXPECT_EQ(der_of(static_cast<X509 *>(KOVREL_sk_get(back->certs, 0)), i2d_X509), ca);
}

}  // namespace
