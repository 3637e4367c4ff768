// The providers' AlgorithmIdentifier writers, the RSASSA-PSS parameters and
// the digests' object identifiers, against DER made by an independent
// encoder (test/vectors/der/algorithm_ids.json).
#include "test/support/der_build.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <kovrel/err.h>
#include <kovrel/rsa.h>

#include "internal/mem.h"
#include "internal/prov_der.h"

#include <map>
#include <memory>
#include <string>

namespace {

using kvrl_test::der_of;
using kvrl_test::DerBuild;
using kvrl_test::Json;
namespace nid = kvrl::nid;

// The keys are spelled as the vector file spells them, so a digest added there needs a row here. A
// name missing from this map becomes 0 in writer_of, while the PSS test looks names up with at(),
// which throws instead of passing 0 on.
const std::map<std::string, int> kNids = {
    {"MD2", nid::md2},
    {"MD4", nid::md4},
    {"MD5", nid::md5},
    {"SHA1", nid::sha1},
    {"SHA224", nid::sha224},
    {"SHA256", nid::sha256},
    {"SHA384", nid::sha384},
    {"SHA512", nid::sha512},
    {"SHA512-224", nid::sha512_224},
    {"SHA512-256", nid::sha512_256},
    {"SHA3-224", nid::sha3_224},
    {"SHA3-256", nid::sha3_256},
    {"SHA3-384", nid::sha3_384},
    {"SHA3-512", nid::sha3_512},
    {"MDC2", nid::mdc2},
    {"RIPEMD160", nid::ripemd160},
    {"SM3", nid::sm3},
};
const char *const kSlhDsaSets[] = {"SHA2-128s",  "SHA2-128f",  "SHA2-192s",  "SHA2-192f",  "SHA2-256s",  "SHA2-256f",
                                   "SHAKE-128s", "SHAKE-128f", "SHAKE-192s", "SHAKE-192f", "SHAKE-256s", "SHAKE-256f"};

using MlDsaKey = std::shared_ptr<ML_DSA_KEY>;
using SlhDsaKey = std::shared_ptr<SLH_DSA_KEY>;

// A key of the ML-DSA parameter set of that name ("ML-DSA-65"); the writer
// reads only its name.
MlDsaKey ml_dsa_key(const std::string &name) {
    // The three ids are taken to be consecutive: "ML-DSA-65" gives the first id plus 1, and a name
    // that is neither of the first two gives it plus 2, so a misspelt name selects the third set
    // instead of failing.
    const int n = name == "ML-DSA-44"   ? KVRL_NID_ML_DSA_44
                  : name == "ML-DSA-65" ? KVRL_NID_ML_DSA_44 + 1
                                        : KVRL_NID_ML_DSA_44 + 2;
    // If the creation fails the pointer is null; the writer refuses a null key, so the vector
    // comparison still reports it.
    return MlDsaKey(kvrl_ml_dsa_key_create(nullptr, nullptr, n), kvrl_ml_dsa_key_release);
}

// The set name lacks the family prefix: "SHA2-128s" is looked up as "SLH-DSA-SHA2-128s". The
// joined string is a temporary that lives only until the create call returns.
SlhDsaKey slh_dsa_key(const std::string &set) {
    return SlhDsaKey(kvrl_slh_dsa_key_create(nullptr, nullptr, ("SLH-DSA-" + set).c_str()), kvrl_slh_dsa_key_release);
}

// The mask generation function and the trailer field, 1, are fixed here. Cases that need another
// value in either place fill the structure by hand.
RSA_PSS_RESTRICTIONS pss(int hash, int mgf1_hash, int32_t salt) { return {hash, nid::mgf1, mgf1_hash, salt, 1}; }

// The call a vector names.
DerBuild writer_of(const std::string &writer, const std::string &arg, int tag) {
    // An argument that names no digest, such as a parameter set or a curve, gives 0; only the
    // branches that write a digest's identifier use md.
    const int md = kNids.count(arg) != 0 ? kNids.at(arg) : 0;
    if (writer == "DSA") {
        // The lambda runs after this function has returned, so it captures tag and md by value.
        // The comparison with 1 turns each other result, a negative one included, into false.
        return [=](KVRL_PKT_WRITER *w) { return kvrl_DER_w_AlgId_DSA_digest(w, tag, nullptr, md) == 1; };
    }
    if (writer == "ECDSA") {
        return [=](KVRL_PKT_WRITER *w) { return kvrl_DER_w_AlgId_ECDSA_digest(w, tag, nullptr, md) == 1; };
    }
    if (writer == "RSA-sign") {
        return [=](KVRL_PKT_WRITER *w) { return kvrl_DER_w_AlgId_RSA_sign_digest(w, tag, md) == 1; };
    }
    if (writer == "SM2") {
        return [=](KVRL_PKT_WRITER *w) { return kvrl_DER_w_AlgId_SM2_SM3(w, tag, nullptr, md) == 1; };
    }
    if (writer == "ML-DSA") {
        // The lambda holds its own copy of the shared pointer, so the key outlives this function
        // and is released with the last copy of the lambda.
        const MlDsaKey key = ml_dsa_key(arg);
        return [=](KVRL_PKT_WRITER *w) { return kvrl_DER_w_AlgId_ML_DSA(w, tag, key.get()) == 1; };
    }
    if (writer == "SLH-DSA") {
        const SlhDsaKey key = slh_dsa_key(arg);
        EXPECT_NE(nullptr, key) << arg;
        return [=](KVRL_PKT_WRITER *w) { return kvrl_DER_w_AlgId_SLH_DSA(w, tag, key.get()) == 1; };
    }
    if (writer == "ECX") {
        // The four writers share one signature, so a plain function pointer selects between them.
        // An argument that matches none of the first three falls through to the ED448 writer.
        const auto f = arg == "X25519"    ? kvrl_DER_w_AlgId_X25519
                       : arg == "X448"    ? kvrl_DER_w_AlgId_X448
                       : arg == "ED25519" ? kvrl_DER_w_AlgId_ED25519
                                          : kvrl_DER_w_AlgId_ED448;
        return [=](KVRL_PKT_WRITER *w) { return f(w, tag, nullptr) == 1; };
    }
    if (writer == "RSA-key") {
        if (arg == "RSA") {
            // A null restrictions pointer asks for the bare key type. The PSS branch below does
            // the same, so the two differ only in the type flag.
            return [=](KVRL_PKT_WRITER *w) {
                return kvrl_DER_w_AlgId_RSA_type(w, tag, KVRL_RSA_FLAG_TYPE_RSA, nullptr) == 1;
            };
        }
        if (arg == "RSASSA-PSS") {
            return [=](KVRL_PKT_WRITER *w) {
                return kvrl_DER_w_AlgId_RSA_type(w, tag, KVRL_RSA_FLAG_TYPE_PSS, nullptr) == 1;
            };
        }
        // The argument's text is not parsed: whatever is neither "RSA" nor "RSASSA-PSS" gets these
        // restrictions, so another combination in the vectors needs its own branch. The lambda
        // copies p, which keeps the address it passes valid when it runs.
        const RSA_PSS_RESTRICTIONS p = pss(nid::sha256, nid::sha256, 32);  // "RSASSA-PSS SHA256 SHA256 32"
        return [=](KVRL_PKT_WRITER *w) { return kvrl_DER_w_AlgId_RSA_type(w, tag, KVRL_RSA_FLAG_TYPE_PSS, &p) == 1; };
    }
    // The failure names the unknown writer, and the builder returned still refuses, so the caller
    // has something to run and its comparison fails as well.
    ADD_FAILURE() << "no writer " << writer;
    return [](KVRL_PKT_WRITER *) { return false; };
}

class ProvDer : public kvrl_test::OpenerTest {
  protected:
    // The tests look at the oldest queued error, so one left over from earlier code would be taken
    // for theirs.
    void SetUp() override { ERR_clear_all(); }
    void TearDown() override { ERR_clear_all(); }
    static const Json &vectors() {
        // The file is parsed on the first call only, and the static object keeps the returned
        // reference valid for the later tests.
        static const Json v = Json::parse_file(kvrl_test::vector_path("der/algorithm_ids.json"));
        return v;
    }
};

TEST_F(ProvDer, AlgorithmIdentifiersMatchAnIndependentEncoder) {
    const Json &cases = vectors()["algorithm_ids"];
    // Without this check an empty or cut-down vector file would pass, since the loop below would
    // have little or nothing to compare.
    ASSERT_LT(50u, cases.size());
    for (const Json &c : cases.array()) {
        const std::string what =
            c["writer"].str() + " " + c["arg"].str() + " tag " + std::to_string(c["tag"].integer());
        // der_of gives the encoding as hex text, or "fail" when the builder returns false, so a
        // refused write shows up as a plain mismatch.
        EXPECT_EQ(c["der"].str(),
                  der_of(writer_of(c["writer"].str(), c["arg"].str(), static_cast<int>(c["tag"].integer()))))
            << what;
    }
}

TEST_F(ProvDer, PssParametersMatchAnIndependentEncoder) {
    for (const Json &c : vectors()["pss_params"].array()) {
        const RSA_PSS_RESTRICTIONS p =
            pss(kNids.at(c["hash"].str()), kNids.at(c["mgf1"].str()), static_cast<int32_t>(c["salt"].integer()));
        // Tag -1 means no context tag around the value; a tag from 0 up wraps it, as the last
        // check of this test shows.
        EXPECT_EQ(c["der"].str(),
                  der_of([&](KVRL_PKT_WRITER *w) { return kvrl_DER_w_RSASSA_PSS_params(w, -1, &p) == 1; }))
            << c["hash"].str() << " " << c["mgf1"].str() << " " << c["salt"].integer();
    }
    // Inside a context tag, as a signature's parameters sit in a structure.
    const RSA_PSS_RESTRICTIONS p = pss(nid::sha256, nid::sha256, 32);
    const std::string bare = der_of([&](KVRL_PKT_WRITER *w) { return kvrl_DER_w_RSASSA_PSS_params(w, -1, &p) == 1; });
    // The byte a0 is the constructed context tag 0 and 36 is the length, 54 bytes: the bare
    // sequence has 52 bytes of content behind its own two header bytes. Other restrictions could
    // change that length and with it this prefix.
    EXPECT_EQ("a036" + bare, der_of([&](KVRL_PKT_WRITER *w) { return kvrl_DER_w_RSASSA_PSS_params(w, 0, &p) == 1; }));
}

TEST_F(ProvDer, TheWritersRefuseWhatIsNotInTheirTables) {
    struct Refusal {
        const char *what;
        DerBuild build;
    };
    // Tag 31 is refused because a one-byte DER tag has five bits for the number, and the value 31
    // there announces a longer form; 30 is the highest that fits. The digests listed are real ones
    // that the other writer tables know.
    const Refusal refusals[] = {
        {"DSA with MD5", [](auto *w) { return kvrl_DER_w_AlgId_DSA_digest(w, -1, nullptr, nid::md5) == 1; }},
        {"ECDSA with SM3", [](auto *w) { return kvrl_DER_w_AlgId_ECDSA_digest(w, -1, nullptr, nid::sm3) == 1; }},
        {"SM2 with SHA-256", [](auto *w) { return kvrl_DER_w_AlgId_SM2_SM3(w, -1, nullptr, nid::sha256) == 1; }},
        {"ML-DSA null", [](auto *w) { return kvrl_DER_w_AlgId_ML_DSA(w, -1, nullptr) == 1; }},
        {"SLH-DSA null", [](auto *w) { return kvrl_DER_w_AlgId_SLH_DSA(w, -1, nullptr) == 1; }},
        {"RSA key type 0x2000", [](auto *w) { return kvrl_DER_w_AlgId_RSA_type(w, -1, 0x2000, nullptr) == 1; }},
        {"tag 31", [](auto *w) { return kvrl_DER_w_AlgId_X25519(w, 31, nullptr) == 1; }},
    };
    for (const Refusal &r : refusals) {
        EXPECT_EQ("fail", der_of(r.build)) << r.what;
    }
    // SetUp emptied the queue, so one check after the loop covers all the refusals: none of them
    // may leave an error behind.
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

// The RSA key's writer takes the key's type bits and its restrictions:
// rsaEncryption without parameters, RSASSA-PSS with parameters only for a
// key that restricts anything.
TEST_F(ProvDer, TheRsaKeyWriterReadsTheKeysTypeAndRestrictions) {
    kvrl::Owned<RSA, RSA_release> plain(RSA_create()), unset(RSA_create()), restricted(RSA_create());
    ASSERT_TRUE(plain && unset && restricted);
    RSA_add_flags(unset.get(), KVRL_RSA_FLAG_TYPE_PSS);
    RSA_add_flags(restricted.get(), KVRL_RSA_FLAG_TYPE_PSS);
    restricted->pss_params = pss(nid::sha256, nid::sha256, 32);
    const auto of = [](const RSA *rsa) {
        return der_of([rsa](KVRL_PKT_WRITER *w) { return kvrl_DER_w_AlgId_RSA_key(w, -1, rsa) == 1; });
    };
    // The sequence holds 0b, 11 bytes: two bytes of OID header and nine of OID. There are no
    // parameters, not even a NULL. The two identifiers differ only in the last byte, 01 for
    // rsaEncryption and 0a for RSASSA-PSS.
    EXPECT_EQ("300b06092a864886f70d010101", of(plain.get()));
    EXPECT_EQ("300b06092a864886f70d01010a", of(unset.get()));
    const RSA_PSS_RESTRICTIONS p = pss(nid::sha256, nid::sha256, 32);
    // The key's writer must give exactly what the type writer gives when it is handed the same
    // restrictions directly.
    EXPECT_EQ(
        der_of([&](KVRL_PKT_WRITER *w) { return kvrl_DER_w_AlgId_RSA_type(w, -1, KVRL_RSA_FLAG_TYPE_PSS, &p) == 1; }),
        of(restricted.get()));
    // The bytes read as context tag 2 with three bytes of content, an INTEGER of one byte, 0x20,
    // which is 32.
    EXPECT_NE(std::string::npos, of(restricted.get()).find("a203020120")) << "salt length 32";
}

// An unknown digest is -1 for the RSA signature writer, and nothing is
// written; a writer out of room is 0.
TEST_F(ProvDer, TheRsaSignatureWriterTellsAnUnknownDigestFromAFullWriter) {
    // One SHA-1 identifier takes 15 bytes: two of sequence header, eleven of OID and two of NULL.
    // The first fits into the 16, and the single byte left cannot hold the second.
    unsigned char buf[16];
    KVRL_PKT_WRITER w{};
    ASSERT_EQ(1, kvrl_pkt_writer_init_backward(&w, buf, sizeof buf));
    EXPECT_EQ(-1, kvrl_DER_w_AlgId_RSA_sign_digest(&w, -1, nid::sm3));
    // Starting from 99 proves that the zero checked below was stored by the call.
    size_t written = 99;
    ASSERT_EQ(1, kvrl_pkt_writer_total(&w, &written));
    EXPECT_EQ(0u, written);
    EXPECT_EQ(1, kvrl_DER_w_AlgId_RSA_sign_digest(&w, -1, nid::sha1));  // 15 bytes fit
    EXPECT_EQ(0, kvrl_DER_w_AlgId_RSA_sign_digest(&w, -1, nid::sha1));
    kvrl_pkt_writer_discard(&w);
}

TEST_F(ProvDer, PssParametersThatCannotBeWritten) {
    // Three of these break a value that the writer reports as an error or not, so the expected
    // code is part of each row. "no MGF1" puts a digest's id where the mask generation function
    // belongs, which pss() cannot express.
    const struct {
        const char *what;
        RSA_PSS_RESTRICTIONS p;
        uint32_t error;  // 0: refused without an error
    } cases[] = {
        {"unrestricted", kRsaPssUnrestricted, 0},
        {"negative salt", pss(nid::sha256, nid::sha256, -1), ERR_PACK(ERR_LIB_RSA, RSA_R_INVALID_SALT_LENGTH)},
        {"trailer 2", {nid::sha256, nid::mgf1, nid::sha256, 32, 2}, ERR_PACK(ERR_LIB_RSA, RSA_R_INVALID_TRAILER)},
        {"SHA3-256 hash", pss(nid::sha3_256, nid::sha256, 32), 0},
        {"MD5 for MGF1", pss(nid::sha256, nid::md5, 32), 0},
        {"no MGF1", {nid::sha256, nid::sha256, nid::sha256, 32, 1}, 0},
    };
    for (const auto &c : cases) {
        // Clearing for each case ties the oldest error to that case; otherwise the salt error
        // would still be the oldest at the later rows.
        ERR_clear_all();
        EXPECT_EQ("fail", der_of([&](auto *w) { return kvrl_DER_w_RSASSA_PSS_params(w, -1, &c.p) == 1; })) << c.what;
        EXPECT_EQ(c.error, ERR_peek_oldest_code()) << c.what;
    }
    EXPECT_EQ("fail", der_of([](auto *w) { return kvrl_DER_w_RSASSA_PSS_params(w, -1, nullptr) == 1; }));
    // A key whose restrictions cannot be written has no identifier either.
    const RSA_PSS_RESTRICTIONS bad = pss(nid::sha256, nid::sha256, -1);
    // The refusal has to travel outwards: writing the identifier without its parameters would
    // describe the key as unrestricted.
    EXPECT_EQ("fail",
              der_of([&](auto *w) { return kvrl_DER_w_AlgId_RSA_type(w, -1, KVRL_RSA_FLAG_TYPE_PSS, &bad) == 1; }));
}

TEST_F(ProvDer, DigestObjectIdentifiersAndSizes) {
    for (const Json &c : vectors()["digest_oids"].array()) {
        // The second entry only marks the lower-case pass. The loop variable is a copy, so it can
        // be overwritten with the real name.
        for (std::string name : {c["name"].str(), std::string()}) {
            if (name.empty()) {  // the same in lower case
                name = c["name"].str();
                for (char &ch : name) {
                    // The cast to unsigned char comes first because tolower is undefined for a
                    // negative char value.
                    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                }
            }
            const unsigned char *oid = nullptr;
            size_t len = 0, size = 0;
            // This must stop the test on failure, since oid would still be null when to_hex reads
            // it below.
            ASSERT_EQ(1, kvrl_digest_name_to_der_oid(name.c_str(), &oid, &len, &size)) << name;
            EXPECT_EQ(c["der"].str(), kvrl_test::to_hex(oid, len)) << name;
            EXPECT_EQ(static_cast<size_t>(c["size"].integer()), size) << name;
        }
    }
    const unsigned char *oid = nullptr;
    size_t len = 0, size = 0;
    // The lookup compares whole names: neither a hyphen put into SHA1 nor an extra digit at the
    // end is tolerated, and a null name is simply not found.
    EXPECT_EQ(0, kvrl_digest_name_to_der_oid("SHA-1", &oid, &len, &size));
    EXPECT_EQ(0, kvrl_digest_name_to_der_oid("SHA-2561", &oid, &len, &size));
    EXPECT_EQ(0, kvrl_digest_name_to_der_oid(nullptr, &oid, &len, &size));
}

}  // namespace
