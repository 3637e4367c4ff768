// The text form of EC domain parameters against expected texts written
// from the format (test/vectors/ec/print, README there): named curves with
// and without a NIST name, explicit prime curves in the three point forms
// (with and without a seed), an explicit binary curve with its basis, the
// indent and its cap, the hex dump's line breaks, and refusals.
#include "test/crypto/ec/ec_helpers.h"
#include "test/support/bio_sink.h"
#include "test/support/json.h"

#include <kovrel/bio.h>

#include "internal/ec_key.h"

#include <fstream>
#include <iterator>
#include <climits>
#include <string>

namespace ec_test {
namespace {

class EcPrint : public EcTest {};

std::string golden(const std::string &name) {
    std::ifstream in(kvrl_test::vector_path("ec/print/" + name), std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string printed(const EC_GROUP *group, int indent) {
    kvrl_test::BioSink sink(INT_MAX, true);
    EXPECT_EQ(ECPKParameters_print(sink.bio(), group, indent), 1);
    return sink.text();
}

// A built-in group in the given encoding and point form.
Group shaped(int nid, int encoding, int form) {
    Group g = named(nid);
    EC_GROUP_set_encoding_flag(g.get(), encoding);
    EC_GROUP_set_point_form(g.get(), form);
    return g;
}

TEST_F(EcPrint, MatchesTheExpectedTexts) {
    const struct {
        int nid;
        int encoding;
        int form;
        int indent;
        const char *file;
    } cases[] = {
        {kP256, EC_ENCODING_NAMED_CURVE, EC_POINT_FORM_UNCOMPRESSED, 0, "named_prime256v1.txt"},
        {kSecp256k1, EC_ENCODING_NAMED_CURVE, EC_POINT_FORM_UNCOMPRESSED, 2, "named_secp256k1_indent2.txt"},
        {kP256, EC_ENCODING_EXPLICIT, EC_POINT_FORM_UNCOMPRESSED, 4, "explicit_prime256v1_indent4.txt"},
        {kBrainpoolP256r1, EC_ENCODING_EXPLICIT, EC_POINT_FORM_COMPRESSED, 0,
         "explicit_brainpoolP256r1_compressed.txt"},
        {kSecp256k1, EC_ENCODING_EXPLICIT, EC_POINT_FORM_HYBRID, 1, "explicit_secp256k1_hybrid_indent1.txt"},
        {kSect163k1, EC_ENCODING_EXPLICIT, EC_POINT_FORM_UNCOMPRESSED, 0, "explicit_sect163k1.txt"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        Group g = shaped(c.nid, c.encoding, c.form);
        EXPECT_EQ(printed(g.get(), c.indent), golden(c.file));
    }
}

// The indent is cut to 128 columns, everywhere: the named lines, the
// numbers' lines and the hex dumps' continuation lines.
TEST_F(EcPrint, IndentIsCappedAt128) {
    Group named_group = shaped(kP256, EC_ENCODING_NAMED_CURVE, EC_POINT_FORM_UNCOMPRESSED);
    EXPECT_EQ(printed(named_group.get(), 200),
              std::string(128, ' ') + "ASN1 OID: prime256v1\n" + std::string(128, ' ') + "NIST CURVE: P-256\n");

    Group g = shaped(kP256, EC_ENCODING_EXPLICIT, EC_POINT_FORM_UNCOMPRESSED);
    const std::string at_cap = printed(g.get(), 128);
    EXPECT_EQ(printed(g.get(), 200), at_cap);
    EXPECT_EQ(at_cap.find(std::string(128, ' ') + "Field Type: prime-field\n"), 0u);
    EXPECT_NE(at_cap.find("Generator (uncompressed):\n" + std::string(132, ' ') + "04:6b:"), std::string::npos);

    // A negative indent is none.
    EXPECT_EQ(printed(named_group.get(), -3), "ASN1 OID: prime256v1\nNIST CURVE: P-256\n");
}

// The group has no seed and no cofactor: neither line is printed.
TEST_F(EcPrint, AbsentSeedAndCofactorAreLeftOut) {
    Group g = shaped(kP256, EC_ENCODING_EXPLICIT, EC_POINT_FORM_UNCOMPRESSED);
    EXPECT_NE(printed(g.get(), 0).find("Seed:"), std::string::npos);
    EC_GROUP_store_seed(g.get(), nullptr, 0);
    // An order too short for the Hasse bound to fix the cofactor leaves
    // the group without one (the printer checks nothing of the kind).
    Bn order = hex("F0000000000000000000000001");
    Point gen(EC_POINT_duplicate(EC_GROUP_get0_generator_point(g.get()), g.get()));
    ASSERT_EQ(EC_GROUP_set_generator(g.get(), gen.get(), order.get(), nullptr), 1);
    ASSERT_TRUE(BN_is_zero(EC_GROUP_get0_cofactor_bn(g.get())));
    const std::string text = printed(g.get(), 0);
    EXPECT_EQ(text.find("Seed:"), std::string::npos);
    EXPECT_EQ(text.find("Cofactor"), std::string::npos);
    EXPECT_NE(text.find("Order: \n"), std::string::npos);
}

TEST_F(EcPrint, OctetDump) {
    kvrl_test::BioSink sink(INT_MAX, true);
    const unsigned char bytes[17] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0xff};
    ASSERT_EQ(ecpk_print_octets(sink.bio(), "L:", bytes, sizeof bytes, 2), 1);
    EXPECT_EQ(sink.text(), "  L:\n      00:01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:\n      ff\n");
    kvrl_test::BioSink none(INT_MAX, true);
    EXPECT_EQ(ecpk_print_octets(none.bio(), "L:", nullptr, 4, 2), 1);
    EXPECT_EQ(none.writes(), 0);
}

// A refused write fails the call with "BIO lib" at every line; a null
// group with "passed a null parameter".
TEST_F(EcPrint, Refusals) {
    EXPECT_EQ(ECPKParameters_print(nullptr, nullptr, 0), 0);
    expect_error(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);

    Group g = shaped(kSect163k1, EC_ENCODING_EXPLICIT, EC_POINT_FORM_UNCOMPRESSED);
    kvrl_test::BioSink all(INT_MAX, true);
    ASSERT_EQ(ECPKParameters_print(all.bio(), g.get(), 3), 1);
    for (int accept = 0; accept < all.writes(); ++accept) {
        SCOPED_TRACE(accept);
        kvrl_test::BioSink sink(accept, true);
        EXPECT_EQ(ECPKParameters_print(sink.bio(), g.get(), 3), 0);
        expect_error(ERR_LIB_EC, ERR_R_BIO_LIB);
    }
    Group n = shaped(kP256, EC_ENCODING_NAMED_CURVE, EC_POINT_FORM_UNCOMPRESSED);
    for (int accept = 0; accept < 4; ++accept) {
        kvrl_test::BioSink sink(accept, true);
        EXPECT_EQ(ECPKParameters_print(sink.bio(), n.get(), 1), 0);
        expect_error(ERR_LIB_EC, ERR_R_BIO_LIB);
    }
    // Marked named but without a curve NID: the indent is out, then the
    // call fails.
    Group unnamed = shaped(kP256, EC_ENCODING_NAMED_CURVE, EC_POINT_FORM_UNCOMPRESSED);
    EC_GROUP_assign_curve_nid(unnamed.get(), 0);
    EC_GROUP_set_encoding_flag(unnamed.get(), EC_ENCODING_NAMED_CURVE);
    kvrl_test::BioSink sink(INT_MAX, true);
    EXPECT_EQ(ECPKParameters_print(sink.bio(), unnamed.get(), 2), 0);
    expect_error(ERR_LIB_EC, ERR_R_BIO_LIB);
    EXPECT_EQ(sink.text(), "  ");
}

}  // namespace
}  // namespace ec_test
