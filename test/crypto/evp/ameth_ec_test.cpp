// The legacy key method of EC keys: SubjectPublicKeyInfo (RFC 5480) and
// PKCS#8 (RFC 5915 inside RFC 5958) through the records, against the files
// certtool and Botan write and both ways with the tools themselves; named
// and explicit parameters; the traditional ECPrivateKey; printers, sizes,
// comparisons, checks, controls, copies and the move to and from a key
// management's parameter arrays; SM2 keys through the alias.
#include "test/crypto/evp/ameth_support.h"

#include <kovrel/bio.h>
#include <kovrel/bn.h>
#include <kovrel/ec.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/params.h>

#include "test/support/bio_sink.h"
#include "test/support/opener.h"
#include "test/support/raised.h"

#include "internal/ec_key.h"

#include <algorithm>
#include <cstring>
#include <climits>
#include <string>

namespace kvrl_ameth_test {
namespace {

using kvrl_test::to_hex;

class AmethEc : public kvrl_test::OpenerTest {
  protected:
    void TearDown() override { ERR_clear_all(); }
};

constexpr int kEc = 408;
constexpr int kSm2 = 1172;

const EC_KEY *ec_of(const EVP_PKEY *pk) { return static_cast<const EC_KEY *>(pk->legacy_key); }

Bytes fixture(const std::string &name) { return read_file(kvrl_test::vector_path("spki_pkcs8/" + name)); }

// A key object holding a new key pair on the curve.
Key generated(int nid) {
    EC_KEY *key = EC_KEY_for_curve_nid(nid);
    EXPECT_NE(key, nullptr) << nid;
    EXPECT_EQ(1, EC_KEY_generate_key(key));
    Key pk(EVP_PKEY_new());
    EXPECT_EQ(1, EVP_PKEY_attach_legacy_key(pk.get(), kEc, key));
    return pk;
}

// An ECPrivateKey in the form RFC 5915 section 3 gives: the private key
// exactly the order's length (certtool writes the scalar as a minimal
// number with a sign byte instead, Botan as a minimal number), and the
// parameters ([0]) kept or left out.  Empty when the input is no such structure.
Bytes canonical_ec_private_key(const uint8_t *p, const uint8_t *end, size_t order_len, bool keep_params) {
    uint8_t tag = 0;
    const uint8_t *c = nullptr;
    size_t n = 0;
    if (!read_tlv(p, end, tag, c, n) || tag != 0x30) {
        return {};
    }
    const uint8_t *r = c;
    const uint8_t *rend = c + n;
    Bytes inner;
    while (r < rend) {
        const uint8_t *at = r;
        if (!read_tlv(r, rend, tag, c, n)) {
            return {};
        }
        if (tag == 0x04) {
            Bytes scalar(c, c + n);
            while (scalar.size() > order_len && scalar.front() == 0) {
                scalar.erase(scalar.begin());
            }
            scalar.insert(scalar.begin(), order_len - std::min(order_len, scalar.size()), 0);
            const Bytes e = tlv(0x04, scalar);
            inner.insert(inner.end(), e.begin(), e.end());
        } else if (tag != 0xa0 || keep_params) {
            inner.insert(inner.end(), at, r);
        }
    }
    return tlv(0x30, inner);
}

// A PrivateKeyInfo whose ECPrivateKey is made canonical and has no
// parameters: the one form this method writes.
Bytes canonical_pkcs8(const Bytes &p8, size_t order_len) {
    const uint8_t *p = p8.data();
    const uint8_t *end = p + p8.size();
    uint8_t tag = 0;
    const uint8_t *c = nullptr;
    size_t n = 0;
    if (!read_tlv(p, end, tag, c, n) || tag != 0x30) {
        return {};
    }
    const uint8_t *q = c;
    const uint8_t *qend = c + n;
    const uint8_t *head = q;
    if (!read_tlv(q, qend, tag, c, n) || !read_tlv(q, qend, tag, c, n)) {
        return {};
    }
    const Bytes version_and_alg(head, q);
    if (!read_tlv(q, qend, tag, c, n) || tag != 0x04) {
        return {};
    }
    return tlv(0x30, cat({version_and_alg, tlv(0x04, canonical_ec_private_key(c, c + n, order_len, false))}));
}

// Whether the queue holds the error; the queue is emptied.
bool queue_has(int lib, int reason) {
    bool found = false;
    for (uint32_t code; (code = ERR_take_oldest_code()) != 0;) {
        found = found || (ERR_CODE_LIB(code) == lib && (ERR_CODE_REASON(code) & 0xFFF) == reason);
    }
    return found;
}

size_t order_len(const EVP_PKEY *pk) {
    return static_cast<size_t>(EC_GROUP_get_order_bit_count(EC_KEY_get0_curve_group(ec_of(pk))) + 7) / 8;
}

// The key files of the tools decode through the records; the public key
// and the PKCS#8 form without inner parameters encode back byte for byte,
// and the private key gives the tool's public key.
TEST_F(AmethEc, ToolFilesThroughTheRecords) {
    for (const char *name : {"certtool_p256", "certtool_p384", "certtool_p521", "botan_p256", "botan_p384",
                             "botan_p521", "botan_secp256k1", "botan_brainpool256r1", "botan_brainpool384r1"}) {
        SCOPED_TRACE(name);
        const Bytes spki = fixture(std::string(name) + "_spki.der");
        const Bytes p8 = fixture(std::string(name) + "_pkcs8.der");
        Key pub = decode_spki(spki);
        ASSERT_NE(pub, nullptr);
        EXPECT_EQ(kEc, EVP_PKEY_get_type_id(pub.get()));
        EXPECT_EQ(to_hex(spki), to_hex(encode_spki(pub.get())));
        Key priv = decode_pkcs8(p8);
        ASSERT_NE(priv, nullptr);
        EXPECT_EQ(1, priv->legacy_meth->pkey_check(priv.get()));
        EXPECT_EQ(to_hex(canonical_pkcs8(p8, order_len(priv.get()))), to_hex(encode_pkcs8(priv.get())));
        EXPECT_EQ(to_hex(spki), to_hex(encode_spki(priv.get())));
        EXPECT_EQ(1, priv->legacy_meth->pub_cmp(priv.get(), pub.get()));
        // Writing PKCS#8 leaves the key's own encoding flags as they were.
        EXPECT_EQ(0u, EC_KEY_get_encoding_flags(ec_of(priv.get())) & EC_KEY_ENC_NO_PARAMETERS);
    }
}

struct EcPeer {
    const char *name;
    const char *version;
    std::string generate;  // the generation command, the curve appended
    std::string reread;    // a PKCS#8 key (IN) read and written back as PKCS#8
    std::string pubkey;    // the public key of a PKCS#8 key (IN)
};

const EcPeer kCerttool{"certtool", "certtool --version",
                       "certtool --outder --outfile OUT --pkcs8 --password= --generate-privkey --key-type ecdsa "
                       "--curve ",
                       "certtool --outder --outfile OUT --to-p8 --inder --load-privkey IN --password ''",
                       "certtool --outder --outfile OUT --pubkey-info --inder --load-privkey IN"};
const EcPeer kBotan{"botan", "botan --version",
                    "botan keygen --der-out --algo=ECDSA --params=", "botan pkcs8 --der-out IN",
                    "botan pkcs8 --pub-out --der-out IN"};

// Keys the tools generate decode here; what we write from them the tools
// read back to the same bytes, and their public keys of our PKCS#8 are
// ours.  certtool's ECPrivateKey keeps the parameters that ours leaves
// out and writes the scalar as a signed minimal number, Botan's as a
// minimal one (a scalar with a leading zero byte is shorter): compared in
// the canonical form (RFC 5915 section 3), what they write is ours.
TEST_F(AmethEc, PeersBothWays) {
    const struct {
        const EcPeer *peer;
        const char *curve;
    } cases[] = {
        {&kCerttool, "secp256r1"}, {&kCerttool, "secp384r1"},   {&kCerttool, "secp521r1"},
        {&kBotan, "secp256r1"},    {&kBotan, "secp384r1"},      {&kBotan, "secp521r1"},
        {&kBotan, "secp256k1"},    {&kBotan, "brainpool256r1"}, {&kBotan, "brainpool512r1"},
    };
    for (const auto &c : cases) {
        const std::string label = std::string(c.peer->name) + " " + c.curve;
        SCOPED_TRACE(label);
        if (std::system((std::string(c.peer->version) + " >/dev/null 2>&1").c_str()) != 0) {
            std::printf("%s is not installed\n", c.peer->name);
            continue;
        }
        const Bytes p8 = run_peer(c.peer->generate + c.curve);
        ASSERT_FALSE(p8.empty());
        Key priv = decode_pkcs8(p8);
        ASSERT_NE(priv, nullptr);
        const Bytes ours = encode_pkcs8(priv.get());
        EXPECT_EQ(to_hex(canonical_pkcs8(p8, order_len(priv.get()))), to_hex(ours));
        EXPECT_EQ(to_hex(ours), to_hex(canonical_pkcs8(run_peer(c.peer->reread, &ours), order_len(priv.get()))));
        const Bytes spki = run_peer(c.peer->pubkey, &ours);
        EXPECT_EQ(to_hex(spki), to_hex(encode_spki(priv.get())));
        Key pub = decode_spki(spki);
        ASSERT_NE(pub, nullptr);
        EXPECT_EQ(1, priv->legacy_meth->pub_cmp(priv.get(), pub.get()));
        if (c.peer == &kCerttool) {
            unsigned char *der = nullptr;
            const int n = priv->legacy_meth->old_priv_encode(priv.get(), &der);
            ASSERT_GT(n, 0);
            const Bytes traditional(der, der + n);
            KOVREL_clear_free(der, static_cast<size_t>(n));
            const Bytes theirs = run_peer("certtool --outder --outfile OUT -k --inder --infile IN", &p8);
            EXPECT_EQ(to_hex(traditional), to_hex(canonical_ec_private_key(theirs.data(), theirs.data() + theirs.size(),
                                                                           order_len(priv.get()), true)));
        }
    }
}

// RFC 5480 section 2.1.1: a group marked named is its OBJECT, otherwise
// the ECParameters SEQUENCE; both read back to the same curve.  A group
// marked named whose identifier has no object cannot be written.
TEST_F(AmethEc, NamedAndExplicitParameters) {
    Key pk = generated(715);
    // The algorithm parameter's type of a SubjectPublicKeyInfo.
    auto param_type = [](const Bytes &spki) {
        const auto parsed = parse_spki(spki);
        int ptype = -2;
        if (parsed) {
            X509_ALGOR_get0(nullptr, &ptype, nullptr, parsed->alg.get());
        }
        return ptype;
    };
    const Bytes named = encode_spki(pk.get());
    EXPECT_EQ(V_ASN1_OBJECT, param_type(named));

    EC_GROUP_set_encoding_flag(const_cast<EC_GROUP *>(EC_KEY_get0_curve_group(ec_of(pk.get()))), EC_ENCODING_EXPLICIT);
    const Bytes explicit_spki = encode_spki(pk.get());
    EXPECT_EQ(V_ASN1_SEQUENCE, param_type(explicit_spki));
    EXPECT_GT(explicit_spki.size(), named.size() + 100);
    Key back = decode_spki(explicit_spki);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(1, back->legacy_meth->param_cmp(back.get(), pk.get()));
    EXPECT_EQ(1, back->legacy_meth->pub_cmp(back.get(), pk.get()));
    EXPECT_EQ(1, EC_KEY_group_came_from_explicit(ec_of(back.get())));
    EXPECT_EQ(to_hex(explicit_spki), to_hex(encode_spki(back.get())));
    const Bytes explicit_p8 = encode_pkcs8(pk.get());
    Key priv_back = decode_pkcs8(explicit_p8);
    ASSERT_NE(priv_back, nullptr);
    EXPECT_EQ(to_hex(explicit_p8), to_hex(encode_pkcs8(priv_back.get())));

    // A named mark on a curve identifier that is no object.
    EC_GROUP *group = const_cast<EC_GROUP *>(EC_KEY_get0_curve_group(ec_of(pk.get())));
    EC_GROUP_set_encoding_flag(group, EC_ENCODING_NAMED_CURVE);
    EC_GROUP_assign_curve_nid(group, 99999);
    EXPECT_TRUE(encode_spki(pk.get()).empty());
    EXPECT_TRUE(queue_has(ERR_LIB_EC, EC_R_MISSING_OID));
    EXPECT_TRUE(encode_pkcs8(pk.get()).empty());
    EXPECT_TRUE(queue_has(ERR_LIB_EC, EC_R_MISSING_OID));
}

// What the algorithm identifier may carry: an unknown curve's OBJECT, a
// NULL or no parameter are refused; explicit parameters of a curve that
// is not built in fail with "decode error" after "unknown group".
TEST_F(AmethEc, UnusableAlgorithmParameters) {
    const Bytes good = fixture("botan_p256_spki.der");
    Key pk = decode_spki(good);
    ASSERT_NE(pk, nullptr);
    for (int ptype : {V_ASN1_NULL, V_ASN1_UNDEF}) {
        Algor alg(X509_ALGOR_new());
        ASSERT_EQ(1, X509_ALGOR_set0(alg.get(), OBJ_nid2obj(kEc), ptype, nullptr));
        EXPECT_EQ(nullptr, kvrl_ec_key_param_from_x509_algor(alg.get(), nullptr, nullptr));
        EXPECT_EQ(EC_R_DECODE_ERROR, kvrl_test::oldest_error().reason);
        ERR_clear_all();
    }
    Algor unknown(X509_ALGOR_new());
    ASSERT_EQ(1, X509_ALGOR_set0(unknown.get(), OBJ_nid2obj(kEc), V_ASN1_OBJECT, OBJ_nid2obj(6)));
    EXPECT_EQ(nullptr, kvrl_ec_key_param_from_x509_algor(unknown.get(), nullptr, nullptr));
    ERR_clear_all();

    // P-256's explicit parameters with 2G as the generator: a sound
    // curve, but no built-in one.
    Key p256 = generated(415);
    EC_GROUP *group = const_cast<EC_GROUP *>(EC_KEY_get0_curve_group(ec_of(p256.get())));
    EC_GROUP_set_encoding_flag(group, EC_ENCODING_EXPLICIT);
    Bytes p8 = encode_pkcs8(p256.get());
    const EC_POINT *g = EC_GROUP_get0_generator_point(group);
    EC_POINT *g2 = EC_POINT_new(group);
    ASSERT_EQ(1, EC_POINT_dbl(group, g2, g, nullptr));
    Bytes gbytes(65), g2bytes(65);
    ASSERT_EQ(65u, EC_POINT_point2oct(group, g, EC_POINT_FORM_UNCOMPRESSED, gbytes.data(), 65, nullptr));
    ASSERT_EQ(65u, EC_POINT_point2oct(group, g2, EC_POINT_FORM_UNCOMPRESSED, g2bytes.data(), 65, nullptr));
    EC_POINT_release(g2);
    const auto at = std::search(p8.begin(), p8.end(), gbytes.begin(), gbytes.end());
    ASSERT_NE(at, p8.end());
    std::copy(g2bytes.begin(), g2bytes.end(), at);
    EXPECT_EQ(nullptr, decode_pkcs8(p8));
    EXPECT_EQ(EC_R_UNKNOWN_GROUP, kvrl_test::oldest_error().reason);
    EXPECT_EQ(EC_R_DECODE_ERROR, ERR_CODE_REASON(ERR_peek_newest_code()));
}

// The traditional ECPrivateKey of certtool reads, and writes back with its
// parameters and public key, byte for byte where certtool's scalar has the
// order's length (RFC 5915 section 3).
TEST_F(AmethEc, TraditionalPrivateKey) {
    for (const char *curve : {"secp192r1", "secp256r1", "secp521r1"}) {
        SCOPED_TRACE(curve);
        const Bytes der = read_file(kvrl_test::vector_path(std::string("ec/certtool_") + curve + ".der"));
        Key pk(EVP_PKEY_new());
        ASSERT_EQ(1, EVP_PKEY_set_type_id(pk.get(), kEc));
        const unsigned char *p = der.data();
        ASSERT_EQ(1, pk->legacy_meth->old_priv_decode(pk.get(), &p, static_cast<int>(der.size())));
        unsigned char *out = nullptr;
        const int n = pk->legacy_meth->old_priv_encode(pk.get(), &out);
        ASSERT_GT(n, 0);
        EXPECT_EQ(to_hex(canonical_ec_private_key(der.data(), der.data() + der.size(), order_len(pk.get()), true)),
                  to_hex(out, static_cast<size_t>(n)));
        KOVREL_clear_free(out, static_cast<size_t>(n));
        // Its parameters alone, through the parameter members.
        unsigned char *params = nullptr;
        const int plen = pk->legacy_meth->param_encode(pk.get(), &params);
        ASSERT_GT(plen, 0);
        Key only(EVP_PKEY_new());
        ASSERT_EQ(1, EVP_PKEY_set_type_id(only.get(), kEc));
        const unsigned char *q = params;
        ASSERT_EQ(1, only->legacy_meth->param_decode(only.get(), &q, plen));
        KOVREL_free(params);
        EXPECT_EQ(1, only->legacy_meth->param_cmp(only.get(), pk.get()));
        EXPECT_EQ(0, only->legacy_meth->param_missing(only.get()));
        EXPECT_EQ(-2, only->legacy_meth->pub_cmp(only.get(), pk.get()));
    }
}

// Sizes: the longest DER signature, the order's bits, the strength.
TEST_F(AmethEc, SizesAndBits) {
    const struct {
        int nid, size, bits, security;
    } cases[] = {{415, 72, 256, 128}, {715, 104, 384, 192}, {716, 139, 521, 256}, {721, 48, 163, 80}};
    for (const auto &c : cases) {
        Key pk = generated(c.nid);
        const EVP_PKEY_LEGACY_ASN1_METHOD *m = pk->legacy_meth;
        EXPECT_EQ(c.size, m->pkey_size(pk.get())) << c.nid;
        EXPECT_EQ(c.bits, m->pkey_bits(pk.get())) << c.nid;
        EXPECT_EQ(c.security, m->pkey_security_bits(pk.get())) << c.nid;
    }
}

// Comparisons: points and groups; a key without a point cannot compare.
TEST_F(AmethEc, Comparisons) {
    Key a = generated(415);
    Key b = generated(415);
    Key c = generated(714);
    const EVP_PKEY_LEGACY_ASN1_METHOD *m = a->legacy_meth;
    EXPECT_EQ(0, m->pub_cmp(a.get(), b.get()));
    EXPECT_EQ(1, m->pub_cmp(a.get(), a.get()));
    EXPECT_EQ(1, m->param_cmp(a.get(), b.get()));
    EXPECT_EQ(0, m->param_cmp(a.get(), c.get()));
    Key params(EVP_PKEY_new());
    ASSERT_EQ(1, EVP_PKEY_set_type_id(params.get(), kEc));
    EXPECT_EQ(1, m->param_missing(params.get()));
    EXPECT_EQ(-2, m->param_cmp(params.get(), a.get()));
    ASSERT_EQ(1, m->param_copy(params.get(), a.get()));
    EXPECT_EQ(0, m->param_missing(params.get()));
    EXPECT_EQ(1, m->param_cmp(params.get(), a.get()));
    EXPECT_EQ(-2, m->pub_cmp(params.get(), a.get()));
    EXPECT_EQ(-2, m->pub_cmp(a.get(), params.get()));
    // Copying parameters over a key's own replaces its group.
    ASSERT_EQ(1, m->param_copy(params.get(), c.get()));
    EXPECT_EQ(1, m->param_cmp(params.get(), c.get()));
    // Through the envelope's own calls.
    EXPECT_EQ(1, EVP_PKEY_compare_keys(a.get(), a.get()));
    EXPECT_EQ(0, EVP_PKEY_compare_keys(a.get(), b.get()));
}

std::string printed(int (*print)(BIO *, const EVP_PKEY *, int, ASN1_PCTX *), const EVP_PKEY *pk, int indent) {
    kvrl_test::BioSink sink(INT_MAX, true);
    EXPECT_EQ(1, print(sink.bio(), pk, indent, nullptr));
    return sink.text();
}

// The hex lines of bytes as the key printers write them: 16 a line at the
// indent, colon-joined, a colon at each line's end but the last.
std::string hex_lines(const Bytes &b, int indent) {
    std::string s;
    char pair[4];
    for (size_t i = 0; i < b.size(); ++i) {
        if (i % 16 == 0) {
            s += (i > 0 ? "\n" : "") + std::string(static_cast<size_t>(indent), ' ');
        }
        std::snprintf(pair, sizeof pair, i + 1 == b.size() ? "%02x" : "%02x:", b[i]);
        s += pair;
    }
    return s + "\n";
}

// The three printers: a header with the order's bits, the private and
// public bytes where the kind has them, then the parameters.
TEST_F(AmethEc, Printers) {
    Key pk = decode_pkcs8(fixture("botan_p256_pkcs8.der"));
    ASSERT_NE(pk, nullptr);
    const EVP_PKEY_LEGACY_ASN1_METHOD *m = pk->legacy_meth;
    const EC_KEY *key = ec_of(pk.get());
    Bytes priv(32);
    ASSERT_EQ(32u, EC_KEY_priv2oct(key, priv.data(), priv.size()));
    unsigned char *pub_raw = nullptr;
    const size_t pub_len = EC_KEY_public_to_buffer(key, EC_POINT_FORM_UNCOMPRESSED, &pub_raw, nullptr);
    ASSERT_EQ(65u, pub_len);
    const Bytes pub(pub_raw, pub_raw + pub_len);
    KOVREL_free(pub_raw);

    const std::string params2 = "  ASN1 OID: prime256v1\n  NIST CURVE: P-256\n";
    EXPECT_EQ("  Private-Key: (256 bit)\n  priv:\n" + hex_lines(priv, 6) + "  pub:\n" + hex_lines(pub, 6) + params2,
              printed(m->priv_print, pk.get(), 2));
    EXPECT_EQ("Public-Key: (256 bit)\npub:\n" + hex_lines(pub, 4) + "ASN1 OID: prime256v1\nNIST CURVE: P-256\n",
              printed(m->pub_print, pk.get(), 0));
    EXPECT_EQ("  ECDSA-Parameters: (256 bit)\n" + params2, printed(m->param_print, pk.get(), 2));
    // A printer that fails along the way says "EC lib".
    for (int accept : {0, 3, 8}) {
        kvrl_test::BioSink sink(accept, true);
        EXPECT_EQ(0, m->priv_print(sink.bio(), pk.get(), 0, nullptr));
        EXPECT_EQ(kvrl_test::common(ERR_R_EC_LIB), ERR_CODE_REASON(ERR_peek_newest_code()) & 0xFFF);
        ERR_clear_all();
    }
    // Through the envelope.
    BIO *mem = BIO_new(BIO_s_mem());
    EXPECT_EQ(1, EVP_PKEY_print_domain_params(mem, pk.get(), 0, nullptr));
    EXPECT_EQ("ECDSA-Parameters: (256 bit)\nASN1 OID: prime256v1\nNIST CURVE: P-256\n", kvrl_test::mem_text(mem));
    BIO_free(mem);
}

// Controls: the default digest (SM3 and mandatory for SM2 keys), the TLS
// key share as uncompressed octets, set on a legacy key only.
TEST_F(AmethEc, Controls) {
    Key ec = generated(415);
    Key sm2 = generated(kSm2);
    EXPECT_EQ(kSm2, EVP_PKEY_get_type_id(sm2.get()));
    EXPECT_EQ(kEc, sm2->legacy_meth->pkey_id);
    int nid = 0;
    EXPECT_EQ(1, ec->legacy_meth->pkey_ctrl(ec.get(), EVP_PKEY_CTRL_DEFAULT_MD_NID, 0, &nid));
    EXPECT_EQ(NID_SHA256, nid);
    EXPECT_EQ(2, sm2->legacy_meth->pkey_ctrl(sm2.get(), EVP_PKEY_CTRL_DEFAULT_MD_NID, 0, &nid));
    EXPECT_EQ(NID_SM3, nid);
    EXPECT_EQ(-2, ec->legacy_meth->pkey_ctrl(ec.get(), 4711, 0, nullptr));

    // The share leaves uncompressed whatever the key's own form.
    EC_KEY_set_point_form(const_cast<EC_KEY *>(ec_of(ec.get())), EC_POINT_FORM_COMPRESSED);
    unsigned char *share = nullptr;
    const size_t len = EVP_PKEY_get1_encoded_pubkey(ec.get(), &share);
    ASSERT_EQ(65u, len);
    EXPECT_EQ(4, share[0]);
    Key peer(EVP_PKEY_new());
    ASSERT_EQ(1, ec->legacy_meth->param_copy(peer.get(), ec.get()));
    EXPECT_EQ(1, EVP_PKEY_set1_encoded_pubkey(peer.get(), share, len));
    EXPECT_EQ(1, ec->legacy_meth->pub_cmp(peer.get(), ec.get()));
    EXPECT_EQ(0, ec->legacy_meth->pkey_ctrl(peer.get(), EVP_PKEY_CTRL_SET1_TLS_ENCPT, 3, share));
    KOVREL_free(share);
    ERR_clear_all();
}

// The envelope's EC queries answer from a legacy key's EC key.
TEST_F(AmethEc, EnvelopeQueriesOfALegacyKey) {
    Key prime = generated(415);
    Key binary = generated(721);
    EXPECT_EQ(EC_POINT_FORM_UNCOMPRESSED, EVP_PKEY_get_ec_point_form(prime.get()));
    EC_KEY_set_point_form(const_cast<EC_KEY *>(ec_of(prime.get())), EC_POINT_FORM_COMPRESSED);
    EXPECT_EQ(EC_POINT_FORM_COMPRESSED, EVP_PKEY_get_ec_point_form(prime.get()));
    EXPECT_EQ(EC_FIELD_PRIME, EVP_PKEY_get_ec_field_kind(prime.get()));
    EXPECT_EQ(EC_FIELD_CHARACTERISTIC_TWO, EVP_PKEY_get_ec_field_kind(binary.get()));
    EXPECT_EQ(ec_of(prime.get()), evp_pkey_get0_EC_KEY_int(prime.get()));
    Key sm2 = generated(kSm2);
    EXPECT_EQ(ec_of(sm2.get()), evp_pkey_get0_EC_KEY_int(sm2.get()));
    Key dsa(EVP_PKEY_new());
    ASSERT_EQ(1, EVP_PKEY_set_type_id(dsa.get(), 116));
    EXPECT_EQ(0, EVP_PKEY_get_ec_point_form(dsa.get()));
    EXPECT_EQ(EVP_R_EXPECTING_AN_EC_KEY, kvrl_test::oldest_error().reason);
}

// Checks: a key check wants the private scalar, a parameter check a group.
TEST_F(AmethEc, Checks) {
    Key pk = generated(415);
    const EVP_PKEY_LEGACY_ASN1_METHOD *m = pk->legacy_meth;
    EXPECT_EQ(1, m->pkey_check(pk.get()));
    EXPECT_EQ(1, m->pkey_public_check(pk.get()));
    EXPECT_EQ(1, m->pkey_param_check(pk.get()));
    Key pub = decode_spki(encode_spki(pk.get()));
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(0, m->pkey_check(pub.get()));
    EXPECT_EQ(EC_R_MISSING_PRIVATE_KEY, kvrl_test::oldest_error().reason);
    ERR_clear_all();
    EXPECT_EQ(1, m->pkey_public_check(pub.get()));
    Key empty(EVP_PKEY_new());
    ASSERT_EQ(1, EVP_PKEY_set_type_id(empty.get(), kEc));
    EXPECT_EQ(0, m->pkey_param_check(empty.get()));
    EXPECT_EQ(EC_R_MISSING_PARAMETERS, kvrl_test::oldest_error().reason);
}

// An importer that keeps what it is given.
struct Captured {
    int selection = -1;
    size_t priv_len = 0;
    std::string group;
    int cofactor_flag = -1;
    bool has_pub = false;
};

int capture(void *arg, int selection, const KVRL_PARAM params[]) {
    auto *c = static_cast<Captured *>(arg);
    c->selection = selection;
    if (const KVRL_PARAM *p = KVRL_PARAM_find_const(params, "priv"); p != nullptr) {
        c->priv_len = p->data_size;
    }
    if (const KVRL_PARAM *p = KVRL_PARAM_find_const(params, "group"); p != nullptr) {
        c->group = static_cast<const char *>(p->data);
    }
    if (const KVRL_PARAM *p = KVRL_PARAM_find_const(params, "use-cofactor-flag"); p != nullptr) {
        EXPECT_EQ(1, KVRL_PARAM_get_int(p, &c->cofactor_flag));
    }
    c->has_pub = KVRL_PARAM_find_const(params, "pub") != nullptr;
    return 1;
}

struct Importing {
    EVP_PKEY_CTX ctx{};
};

int import_into(void *arg, int, const KVRL_PARAM params[]) {
    auto *in = static_cast<Importing *>(arg);
    return kvrl_pkey_legacy_method_by_type(kEc)->import_from(params, &in->ctx);
}

// The export: domain parameters, public point, and the private scalar at
// the order's whole length with the cofactor flag; imported back by the
// method it is the same key.
TEST_F(AmethEc, ExportAndImport) {
    const struct {
        int nid;
        size_t priv_len;
        const char *group;
    } cases[] = {{716, 66, "secp521r1"}, {415, 32, "prime256v1"}, {kSm2, 32, "SM2"}, {721, 21, "sect163k1"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.group);
        Key pk = generated(c.nid);
        Captured got;
        ASSERT_EQ(1, pk->legacy_meth->export_to(pk.get(), &got, capture, nullptr, nullptr));
        EXPECT_EQ(0x87, got.selection);
        EXPECT_EQ(c.priv_len, got.priv_len);
        EXPECT_EQ(c.group, got.group);
        EXPECT_EQ(0, got.cofactor_flag);
        EXPECT_TRUE(got.has_pub);

        Key target(EVP_PKEY_new());
        Importing in;
        in.ctx.pkey = target.get();
        ASSERT_EQ(1, pk->legacy_meth->export_to(pk.get(), &in, import_into, nullptr, nullptr));
        EXPECT_EQ(EVP_PKEY_get_type_id(pk.get()), EVP_PKEY_get_type_id(target.get()));
        EXPECT_EQ(to_hex(encode_pkcs8(pk.get())), to_hex(encode_pkcs8(target.get())));

        // A public key exports no scalar.
        Key pub = decode_spki(encode_spki(pk.get()));
        ASSERT_NE(pub, nullptr);
        Captured pub_got;
        ASSERT_EQ(1, pub->legacy_meth->export_to(pub.get(), &pub_got, capture, nullptr, nullptr));
        EXPECT_EQ(0x6, pub_got.selection);
        EXPECT_EQ(0u, pub_got.priv_len);
        EXPECT_EQ(-1, pub_got.cofactor_flag);
    }
}

// An import array with "pub" twice fails naming it; "point-format" twice
// takes the first.
TEST_F(AmethEc, ImportRepeats) {
    Key pk = generated(415);
    unsigned char *pub = nullptr;
    const size_t len = EC_KEY_public_to_buffer(ec_of(pk.get()), EC_POINT_FORM_UNCOMPRESSED, &pub, nullptr);
    ASSERT_EQ(65u, len);
    char group[] = "prime256v1";
    char compressed[] = "compressed";
    char uncompressed[] = "uncompressed";
    const KVRL_PARAM twice_pub[] = {KVRL_PARAM_make_utf8_string("group", group, 0),
                                    KVRL_PARAM_make_octet_string("pub", pub, len),
                                    KVRL_PARAM_make_octet_string("pub", pub, len), KVRL_PARAM_make_end()};
    Key target(EVP_PKEY_new());
    Importing in;
    in.ctx.pkey = target.get();
    const EVP_PKEY_LEGACY_ASN1_METHOD *m = pk->legacy_meth;
    EXPECT_EQ(0, m->import_from(twice_pub, &in.ctx));
    const kvrl_test::Raised e = kvrl_test::oldest_error();
    EXPECT_EQ(ERR_LIB_PROV, e.lib);
    EXPECT_EQ(PROV_R_REPEATED_PARAMETER, e.reason);
    EXPECT_NE(std::string::npos, e.data.find("pub"));
    // The refusal comes from the EC parameter tables' decoder.
    const char *file = nullptr;
    ERR_peek_oldest_full(&file, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, file);
    EXPECT_TRUE(std::string(file).ends_with("internal/ec_params.h")) << file;
    EXPECT_EQ(nullptr, target->legacy_key);
    ERR_clear_all();

    const KVRL_PARAM twice_form[] = {
        KVRL_PARAM_make_utf8_string("group", group, 0), KVRL_PARAM_make_octet_string("pub", pub, len),
        KVRL_PARAM_make_utf8_string("point-format", compressed, 0),
        KVRL_PARAM_make_utf8_string("point-format", uncompressed, 0), KVRL_PARAM_make_end()};
    ASSERT_EQ(1, m->import_from(twice_form, &in.ctx));
    EXPECT_EQ(EC_POINT_FORM_COMPRESSED, EC_KEY_get_point_form(ec_of(target.get())));
    EXPECT_EQ(1, m->pub_cmp(target.get(), pk.get()));
    KOVREL_free(pub);
}

// A copy holds every part in a key of its own; an empty SM2 key object
// stays SM2.
TEST_F(AmethEc, Copies) {
    Key pk = generated(415);
    Key dup(EVP_PKEY_dup(pk.get()));
    ASSERT_NE(dup, nullptr);
    EXPECT_NE(dup->legacy_key, pk->legacy_key);
    EXPECT_EQ(to_hex(encode_pkcs8(pk.get())), to_hex(encode_pkcs8(dup.get())));
    Key empty_sm2(EVP_PKEY_new());
    ASSERT_EQ(1, EVP_PKEY_set_type_id(empty_sm2.get(), kSm2));
    Key to(EVP_PKEY_new());
    ASSERT_EQ(1, empty_sm2->legacy_meth->copy(to.get(), empty_sm2.get()));
    EXPECT_EQ(kSm2, EVP_PKEY_get_type_id(to.get()));
    EXPECT_EQ(nullptr, to->legacy_key);
}

// An attached EC key is typed by its curve, whichever of EC and SM2 the
// caller asked for.
TEST_F(AmethEc, TheCurveDecidesTheAttachedType) {
    struct Case {
        int curve;
        int asked;
        int typed;
    };
    constexpr Case kCases[] = {
        {kSm2, kEc, kSm2}, {kSm2, kSm2, kSm2}, {415, kSm2, kEc}, {415, kEc, kEc}, {716, kSm2, kEc},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(std::to_string(c.curve) + " asked as " + std::to_string(c.asked));
        EC_KEY *key = EC_KEY_for_curve_nid(c.curve);
        ASSERT_NE(key, nullptr);
        ASSERT_EQ(1, EC_KEY_generate_key(key));
        Key pk(EVP_PKEY_new());
        ASSERT_EQ(1, EVP_PKEY_attach_legacy_key(pk.get(), c.asked, key));
        EXPECT_EQ(c.typed, EVP_PKEY_get_type_id(pk.get()));
    }
}

// The registry finds the method by its id, the SM2 alias and its name.
TEST_F(AmethEc, Registry) {
    const EVP_PKEY_LEGACY_ASN1_METHOD *m = kvrl_pkey_legacy_method_by_type(kEc);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m, kvrl_pkey_legacy_method_by_type(kSm2));
    EXPECT_EQ(m, kvrl_pkey_legacy_method_by_name("ec", -1));
    EXPECT_STREQ("Kovrel EC algorithm", m->info);
    EXPECT_EQ(nullptr, m->priv_decode);
    EXPECT_NE(nullptr, m->priv_decode_ex);
}

// A legacy EC key signs and derives through the providers, which adopt it.
TEST_F(AmethEc, UsedByTheProviders) {
    Key a = generated(415);
    Key b = generated(415);
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_for_key(nullptr, a.get(), nullptr);
    ASSERT_NE(c, nullptr);
    size_t len = 0;
    ASSERT_EQ(1, EVP_PKEY_derive_init_ex(c, nullptr));
    ASSERT_EQ(1, EVP_PKEY_derive_set_peer_ex(c, b.get(), 1));
    ASSERT_EQ(1, EVP_PKEY_derive(c, nullptr, &len));
    Bytes ab(len);
    ASSERT_EQ(1, EVP_PKEY_derive(c, ab.data(), &len));
    EVP_PKEY_CTX_release(c);
    c = EVP_PKEY_CTX_new_for_key(nullptr, b.get(), nullptr);
    ASSERT_EQ(1, EVP_PKEY_derive_init_ex(c, nullptr));
    ASSERT_EQ(1, EVP_PKEY_derive_set_peer_ex(c, a.get(), 1));
    Bytes ba(32);
    len = ba.size();
    ASSERT_EQ(1, EVP_PKEY_derive(c, ba.data(), &len));
    EVP_PKEY_CTX_release(c);
    EXPECT_EQ(to_hex(ab), to_hex(ba));
}

}  // namespace
}  // namespace kvrl_ameth_test
