// The SSH KDF through the envelope layer: ACVP's six keys and IVs per
// case, the growth of the output over the whole output so far, and the
// parameter checks.
#include "test/providers/implementations/kdfs/kdf_support.h"

#include "test/support/opener.h"

namespace {

using kvrl_test::Bytes;
using kvrl_test::from_hex;
using kvrl_test::Json;
using kvrl_test::Kdf;
using kvrl_test::Params;
using kvrl_test::prov_reason;
using kvrl_test::to_hex;
using kvrl_test::vector_path;

class Sshkdf : public kvrl_test::KdfTest {
  protected:
    static Params inputs(const char *md, const Bytes &k, const Bytes &h, const Bytes &sid, const char *type) {
        Params p;
        p.str("digest", md).oct("key", k).oct("xcghash", h).oct("session_id", sid).str("type", type);
        return p;
    }
};

TEST_F(Sshkdf, AcvpKeysAndIvs) {
    const Json doc = Json::parse_file(vector_path("acvp/kdf_ssh.json"));
    // The types in order: IVs, encryption keys, integrity keys, each
    // client to server then server to client.
    const std::pair<const char *, const char *> kTypes[] = {
        {"A", "initialIvClient"},     {"B", "initialIvServer"},    {"C", "encryptionKeyClient"},
        {"D", "encryptionKeyServer"}, {"E", "integrityKeyClient"}, {"F", "integrityKeyServer"},
    };
    for (const Json &g : doc["testGroups"].array()) {
        const std::string md = kvrl_test::acvp_digest(g["hashAlg"].str());
        for (const Json &t : g["tests"].array()) {
            for (const auto &[type, field] : kTypes) {
                const Bytes want = t.hex(field);
                Params p = inputs(md.c_str(), t.hex("k"), t.hex("h"), t.hex("sessionId"), type);
                Kdf kdf("SSHKDF");
                EXPECT_EQ(to_hex(kdf.derive(want.size(), p)), to_hex(want))
                    << md << " tcId " << t["tcId"].integer() << " " << type;
            }
        }
    }
}

// K1 = H(K || H || type || session_id), K2 = H(K || H || K1), K3 = H(K || H
// || K1 || K2): the third block hashes the whole output so far.
TEST_F(Sshkdf, BlocksChainOverTheWholeOutput) {
    const Bytes k = from_hex("0000000101"), h = from_hex("aabbcc"), sid = from_hex("112233");
    auto sha256 = [](const Bytes &m) {
        Bytes d(32);
        unsigned int n = 0;
        EXPECT_EQ(1, EVP_Digest(m.data(), m.size(), d.data(), &n, EVP_sha256(), nullptr));
        return d;
    };
    Bytes m = k;
    m.insert(m.end(), h.begin(), h.end());
    const Bytes kh = m;
    m.push_back('C');
    m.insert(m.end(), sid.begin(), sid.end());
    Bytes want = sha256(m);
    for (int i = 0; i < 2; ++i) {
        Bytes next = kh;
        next.insert(next.end(), want.begin(), want.end());
        const Bytes kx = sha256(next);
        want.insert(want.end(), kx.begin(), kx.end());
    }
    for (size_t len : {size_t{20}, size_t{32}, size_t{40}, size_t{96}}) {
        Kdf kdf("SSHKDF");
        Params p = inputs("SHA256", k, h, sid, "C");
        EXPECT_EQ(to_hex(kdf.derive(len, p)), to_hex(Bytes(want.begin(), want.begin() + len))) << len;
    }
}

TEST_F(Sshkdf, RefusedParametersAndDerives) {
    // "type": one letter "A" to "F"; a longer text fails without an error.
    struct TypeCase {
        const char *type;
        int reason;
    };
    for (const TypeCase &t : {TypeCase{"AB", 0}, TypeCase{"G", PROV_R_VALUE_ERROR}, TypeCase{"", 0}}) {
        ERR_clear_all();
        Kdf kdf("SSHKDF");
        Params p;
        p.str("type", t.type);
        EXPECT_EQ(0, kdf.set(p)) << t.type;
        EXPECT_EQ(t.reason, prov_reason()) << t.type;
    }
    // Each missing input in the order the derive checks them.
    struct Case {
        bool digest, key, xcghash, session_id, type;
        int reason;
    };
    const Case cases[] = {
        {false, true, true, true, true, PROV_R_MISSING_MESSAGE_DIGEST},
        {true, false, true, true, true, PROV_R_MISSING_KEY},
        {true, true, false, true, true, PROV_R_MISSING_XCGHASH},
        {true, true, true, false, true, PROV_R_MISSING_SESSION_ID},
        {true, true, true, true, false, PROV_R_MISSING_TYPE},
    };
    for (const Case &c : cases) {
        ERR_clear_all();
        Params p;
        if (c.digest) {
            p.str("digest", "SHA1");
        }
        if (c.key) {
            p.hex("key", "01");
        }
        if (c.xcghash) {
            p.hex("xcghash", "02");
        }
        if (c.session_id) {
            p.hex("session_id", "03");
        }
        if (c.type) {
            p.str("type", "A");
        }
        Kdf kdf("SSHKDF");
        int ok = 1;
        EXPECT_TRUE(kdf.derive(16, p, &ok).empty());
        EXPECT_EQ(c.reason, prov_reason());
    }
    // Empty values count as set.
    Kdf kdf("SSHKDF");
    Params p = inputs("SHA1", {}, {}, {}, "A");
    EXPECT_EQ(20u, kdf.derive(20, p).size());
    EXPECT_EQ(SIZE_MAX, kdf.size());
}

}  // namespace
