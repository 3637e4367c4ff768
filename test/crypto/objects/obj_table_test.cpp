// The built-in object table: its counts, the order of its three indexes,
// and every row reachable through every lookup.
#include "test/support/opener.h"

#include <kovrel/objects.h>

#include "internal/objects.h"

#include <algorithm>
#include <iterator>
#include <cstring>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace {

using ObjTable = kvrl_test::OpenerTest;
using kvrl::obj::kNumBuiltin;
using kvrl::obj::nid_objs;

const std::set<int> kRetired = {118, 124, 350, 511, 772, 774, 775, 1054, 1055};
// Rows with names and an empty identifier, kept in the content index.
const std::set<int> kEmptyInIndex = {0, 181, 393, 404, 645, 646, 1323};

TEST_F(ObjTable, Counts) {
    EXPECT_EQ(1504, kNumBuiltin);
    int named = 0, with_content = 0, same_names = 0, longest = 0;
    std::set<int> retired;
    for (int n = 0; n < kNumBuiltin; ++n) {
        const ASN1_OBJECT &r = nid_objs[n];
        EXPECT_EQ(0, r.flags);
        if (r.sn == nullptr) {
            EXPECT_EQ(nullptr, r.ln);
            EXPECT_EQ(0, r.nid);
            EXPECT_EQ(0, r.length);
            retired.insert(n);
            continue;
        }
        EXPECT_EQ(n, r.nid);
        ++named;
        if (r.length > 0) {
            ++with_content;
            longest = std::max(longest, r.length);
        }
        same_names += std::strcmp(r.sn, r.ln) == 0;
    }
    EXPECT_EQ(kRetired, retired);
    EXPECT_EQ(1495, named);
    EXPECT_EQ(1345, with_content);
    EXPECT_EQ(13, longest);
    EXPECT_EQ(759, same_names);
    EXPECT_EQ(1352u, std::size(kvrl::obj::obj_objs));
    EXPECT_EQ(1495u, std::size(kvrl::obj::sn_objs));
    EXPECT_EQ(1495u, std::size(kvrl::obj::ln_objs));
    EXPECT_EQ(72u, kvrl::obj::sigoid_srt_num);
    EXPECT_EQ(52u, kvrl::obj::sigoid_srt_xref_num);
}

TEST_F(ObjTable, IndexesFollowTheirOrder) {
    // The content index: every row with content and the seven named empty
    // ones, shorter first, then the bytes unsigned.
    std::set<int> members;
    for (size_t i = 0; i < std::size(kvrl::obj::obj_objs); ++i) {
        const int n = kvrl::obj::obj_objs[i];
        members.insert(n);
        if (i > 0) {
            EXPECT_LE(kvrl::obj::content_order(&nid_objs[kvrl::obj::obj_objs[i - 1]], &nid_objs[n]), 0) << n;
        }
    }
    for (int n = 0; n < kNumBuiltin; ++n) {
        const bool expected = nid_objs[n].length > 0 || kEmptyInIndex.count(n) != 0;
        EXPECT_EQ(expected, members.count(n) == 1) << n;
    }
    // The name indexes: every named row, in byte order of its name.
    for (auto [index, field] : {std::pair{std::span<const int>(kvrl::obj::sn_objs), &ASN1_OBJECT::sn},
                                std::pair{std::span<const int>(kvrl::obj::ln_objs), &ASN1_OBJECT::ln}}) {
        std::set<int> rows(index.begin(), index.end());
        EXPECT_EQ(1495u, rows.size());
        for (size_t i = 1; i < index.size(); ++i) {
            EXPECT_LE(std::strcmp(nid_objs[index[i - 1]].*field, nid_objs[index[i]].*field), 0) << index[i];
        }
    }
}

TEST_F(ObjTable, EveryRowIsFoundByEachOfItsKeys) {
    for (int n = 1; n < kNumBuiltin; ++n) {
        const ASN1_OBJECT &r = nid_objs[n];
        if (r.sn == nullptr) {
            continue;
        }
        SCOPED_TRACE(r.sn);
        const bool shared_name = std::strcmp(r.sn, "NULL") == 0;  // the three "NULL" rows
        if (!shared_name) {
            EXPECT_EQ(n, OBJ_sn2nid(r.sn));
            EXPECT_EQ(n, OBJ_ln2nid(r.ln));
            EXPECT_EQ(n, OBJ_txt2nid(r.sn));
        }
        EXPECT_EQ(&r, OBJ_nid2obj(n));
        if (r.length == 0) {
            continue;
        }
        // The dotted text converts back to the same content, which the
        // decoder answers with this row.
        char text[128];
        const int len = OBJ_obj2txt(text, sizeof text, &r, 1);
        ASSERT_GT(len, 0);
        ASSERT_LT(len, static_cast<int>(sizeof text));
        ASN1_OBJECT *o = OBJ_txt2obj(text, 1);
        EXPECT_EQ(&r, o) << text;
        ASN1_OBJECT_free(o);
        // Named text prints the long name.
        char name[128];
        EXPECT_EQ(static_cast<int>(std::strlen(r.ln)), OBJ_obj2txt(name, sizeof name, &r, 0));
        EXPECT_STREQ(r.ln, name);
    }
}

// The row whose content is exactly these octets, by a scan of the whole
// table; NID_UNDEF when none.
int scan_for_content(const std::vector<unsigned char> &c) {
    for (int n = 0; n < kNumBuiltin; ++n) {
        const ASN1_OBJECT &r = nid_objs[n];
        if (r.length > 0 && static_cast<size_t>(r.length) == c.size() && std::memcmp(r.data, c.data(), c.size()) == 0) {
            return n;
        }
    }
    return NID_UNDEF;
}

TEST_F(ObjTable, ContentLookUpAgreesWithAScanForEveryRowAndItsNearMisses) {
    // Probes carry no NID and their own copy of the octets, so only the
    // content index can answer them.  Each row's content is looked up as
    // it is and changed at either end, shortened and lengthened: whatever
    // the probe, the answer is the row a scan of the table finds, or none.
    const auto nid_of = [](std::vector<unsigned char> c) {
        ASN1_OBJECT probe{};
        probe.data = c.data();
        probe.length = static_cast<int>(c.size());
        const int by_index = kvrl::obj::builtin_by_content(&probe);
        EXPECT_EQ(by_index, OBJ_obj2nid(&probe));
        return by_index;
    };
    using Change = void (*)(std::vector<unsigned char> &);
    const Change changes[] = {
        [](std::vector<unsigned char> &c) { c.back() ^= 0x01; },
        [](std::vector<unsigned char> &c) { c.back() ^= 0x40; },
        [](std::vector<unsigned char> &c) { c.front() ^= 0x01; },
        [](std::vector<unsigned char> &c) { c.pop_back(); },
        [](std::vector<unsigned char> &c) { c.push_back(0x00); },
        [](std::vector<unsigned char> &c) { c.push_back(0x01); },
        [](std::vector<unsigned char> &c) { c.insert(c.begin(), c.front()); },
    };
    int near_misses_found = 0;
    for (int n = 0; n < kNumBuiltin; ++n) {
        const ASN1_OBJECT &r = nid_objs[n];
        if (r.length == 0) {
            continue;
        }
        SCOPED_TRACE(r.sn);
        const std::vector<unsigned char> content(r.data, r.data + r.length);
        EXPECT_EQ(n, nid_of(content));
        for (size_t k = 0; k < std::size(changes); ++k) {
            std::vector<unsigned char> c = content;
            changes[k](c);
            const int expected = scan_for_content(c);
            near_misses_found += expected != NID_UNDEF;
            EXPECT_EQ(expected, nid_of(c)) << "change " << k;
        }
    }
    // Neighbouring identifiers (an arc more or less) are common, so the
    // changes reach rows as well as gaps.
    EXPECT_GT(near_misses_found, 0);
    EXPECT_EQ(NID_UNDEF, nid_of({}));
}

TEST_F(ObjTable, RowsThatNameTheSameThings) {
    // Rows the other parts of the library name, with their identifiers as
    // the standards register them.
    struct Row {
        int nid;
        const char *sn, *ln, *oid;
    } const rows[] = {
        {NID_rsadsi, "rsadsi", "RSA Data Security, Inc.", "1.2.840.113549"},
        {NID_MD5, "MD5", "md5", "1.2.840.113549.2.5"},
        {NID_CN, "CN", "commonName", "2.5.4.3"},
        {NID_C, "C", "countryName", "2.5.4.6"},
        {NID_emailAddress, "emailAddress", "emailAddress", "1.2.840.113549.1.9.1"},
        {NID_subjectAltName, "subjectAltName", "X509v3 Subject Alternative Name", "2.5.29.17"},
        {NID_basicConstraints, "basicConstraints", "X509v3 Basic Constraints", "2.5.29.19"},
        {NID_serverAuth, "serverAuth", "TLS Web Server Authentication", "1.3.6.1.5.5.7.3.1"},
        {NID_id_ecPublicKey, "id-ecPublicKey", "id-ecPublicKey", "1.2.840.10045.2.1"},
        {NID_prime256v1, "prime256v1", "prime256v1", "1.2.840.10045.3.1.7"},
        {NID_secp384r1, "secp384r1", "secp384r1", "1.3.132.0.34"},
        {NID_secp521r1, "secp521r1", "secp521r1", "1.3.132.0.35"},
        {NID_RSA_SHA256, "RSA-SHA256", "sha256WithRSAEncryption", "1.2.840.113549.1.1.11"},
        {NID_SHA256, "SHA256", "sha256", "2.16.840.1.101.3.4.2.1"},
        {NID_id_aes256_GCM, "id-aes256-GCM", "aes-256-gcm", "2.16.840.1.101.3.4.1.46"},
        {NID_ED25519, "ED25519", "ED25519", "1.3.101.112"},
        {NID_X25519, "X25519", "X25519", "1.3.101.110"},
        {NID_id_ml_dsa_65, "id-ml-dsa-65", "ML-DSA-65", "2.16.840.1.101.3.4.3.18"},
        {NID_id_alg_ml_kem_768, "id-alg-ml-kem-768", "ML-KEM-768", "2.16.840.1.101.3.4.4.2"},
        {NID_SM2, "SM2", "sm2", "1.2.156.10197.1.301"},
        {NID_uacurve9, "uacurve9", "DSTU curve 9", "1.2.804.2.1.1.1.1.3.1.1.2.9"},
        {NID_id_smime_ct_authEnvelopedData, "id-smime-ct-authEnvelopedData", "id-smime-ct-authEnvelopedData",
         "1.2.840.113549.1.9.16.1.23"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.sn);
        EXPECT_STREQ(r.sn, OBJ_nid2sn(r.nid));
        EXPECT_STREQ(r.ln, OBJ_nid2ln(r.nid));
        char text[64];
        OBJ_obj2txt(text, sizeof text, OBJ_nid2obj(r.nid), 1);
        EXPECT_STREQ(r.oid, text);
    }
    EXPECT_EQ(NID_UNDEF, 0);
    EXPECT_EQ(1504, KOVREL_NUM_BUILTIN_NIDS);
}

TEST_F(ObjTable, RowsWithoutIdentifiers) {
    EXPECT_STREQ("UNDEF", OBJ_nid2sn(0));
    EXPECT_STREQ("undefined", OBJ_nid2ln(0));
    char text[16] = "x";
    EXPECT_EQ(0, OBJ_obj2txt(text, sizeof text, OBJ_nid2obj(0), 0));
    EXPECT_STREQ("", text);
    for (int nid : {NID_HMAC, NID_ChaCha20_Poly1305, NID_DES_EDE3, NID_AES_128_CTR, NID_KxECDHE, NID_AuthRSA, NID_HKDF,
                    NID_ffdhe2048, NID_modp_8192, NID_ISO, NID_ITU_T, NID_JOINT_ISO_ITU_T}) {
        SCOPED_TRACE(nid);
        EXPECT_EQ(0, OBJ_length(OBJ_nid2obj(nid)));
        EXPECT_EQ(0, OBJ_obj2txt(text, sizeof text, OBJ_nid2obj(nid), 1));
    }
    // The three "NULL" rows share both names.
    for (int nid : {393, 404, 1323}) {
        EXPECT_STREQ("NULL", OBJ_nid2sn(nid));
        EXPECT_STREQ("NULL", OBJ_nid2ln(nid));
    }
    EXPECT_EQ(393, OBJ_sn2nid("NULL"));
}

}  // namespace
