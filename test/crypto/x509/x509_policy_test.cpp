// Certificate policy processing (RFC 5280 section 6.1): a table of
// hand-built chains with their policies, mappings and constraints, the tree
// and its accessors, the node limit, certtool's chain whose intermediate
// carries certificatePolicies (with anyPolicy) and inhibitAnyPolicy, and
// the printed form of the tree's nodes.
#include "test/crypto/x509/chain_build.h"
#include "test/support/opener.h"
#include "test/support/task.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/mem.h"

#include "test/support/bio_sink.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using x509_test::Cert;
using x509_test::Chain;
using x509_test::Ext;
using x509_test::make_ext;
using x509_test::tlv;

// Test policy k is 2.16.840.1.101.3.2.1.48.k; "any" is anyPolicy.
std::string policy_oid_hex(const std::string &name) {
    if (name == "any") {
        return "551d2000";
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02x", std::atoi(name.c_str()));
    return std::string("60864801650302013") + "0" + buf;
}

std::string policy_name(const ASN1_OBJECT *obj) {
    if (OBJ_obj2nid(obj) == 746) {
        return "any";
    }
    char txt[64];
    OBJ_obj2txt(txt, sizeof txt, obj, 1);
    const std::string s(txt);
    return s.substr(s.rfind('.') + 1);
}

std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string item; std::getline(in, item, sep);) {
        if (!item.empty()) {
            out.push_back(item);
        }
    }
    return out;
}

std::string obj_tlv(const std::string &name) { return tlv("06", policy_oid_hex(name)); }

// One certificate of a chain: policies "1,2,any" (null: no extension),
// mappings "1>2,3>4", the three skip values (-1: absent), and whether it
// is self-issued.
struct PcyCert {
    const char *policies;
    const char *maps = nullptr;
    int require_explicit = -1;
    int inhibit_map = -1;
    int inhibit_any = -1;
    bool self_issued = false;
};

std::vector<Ext> policy_exts(const PcyCert &c) {
    std::vector<Ext> exts;
    exts.push_back(x509_test::ca_ext());
    if (c.policies != nullptr) {
        std::string infos;
        for (const std::string &p : split(c.policies, ',')) {
            infos += tlv("30", obj_tlv(p));
        }
        exts.push_back(make_ext("551d20", false, tlv("30", infos)));
    }
    if (c.maps != nullptr) {
        std::string maps;
        for (const std::string &m : split(c.maps, ',')) {
            const size_t gt = m.find('>');
            maps += tlv("30", obj_tlv(m.substr(0, gt)) + obj_tlv(m.substr(gt + 1)));
        }
        exts.push_back(make_ext("551d21", false, tlv("30", maps)));
    }
    if (c.require_explicit >= 0 || c.inhibit_map >= 0) {
        char buf[32] = "";
        std::string v;
        if (c.require_explicit >= 0) {
            std::snprintf(buf, sizeof buf, "8001%02x", c.require_explicit);
            v += buf;
        }
        if (c.inhibit_map >= 0) {
            std::snprintf(buf, sizeof buf, "8101%02x", c.inhibit_map);
            v += buf;
        }
        exts.push_back(make_ext("551d24", true, tlv("30", v)));
    }
    if (c.inhibit_any >= 0) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0201%02x", c.inhibit_any);
        exts.push_back(make_ext("551d36", true, buf));
    }
    return exts;
}

// The chain, leaf first; certificate i is "C<i>" issued by "C<i+1>", the
// last one self-issued.
std::vector<Cert> build_chain(const std::vector<PcyCert> &spec) {
    std::vector<Cert> certs;
    for (size_t i = 0; i < spec.size(); ++i) {
        const std::string subject = "C" + std::to_string(i);
        const bool last = i + 1 == spec.size();
        const std::string issuer = last || spec[i].self_issued ? subject : "C" + std::to_string(i + 1);
        certs.push_back(x509_test::build_cert(subject.c_str(), issuer.c_str(), policy_exts(spec[i])));
    }
    return certs;
}

std::string node_names(const KOVREL_SK *nodes) {
    if (nodes == nullptr) {
        return "";
    }
    std::vector<std::string> names;
    for (int i = 0; i < KOVREL_sk_count(nodes); ++i) {
        names.push_back(
            policy_name(X509_policy_node_get0_policy(static_cast<const X509_POLICY_NODE *>(KOVREL_sk_get(nodes, i)))));
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string &n : names) {
        out += (out.empty() ? "" : ",") + n;
    }
    return out;
}

using Objects = kvrl::Owned<KOVREL_SK, KOVREL_sk_release>;

struct Oids {
    std::vector<kvrl::Owned<ASN1_OBJECT, ASN1_OBJECT_free>> objs;
    Objects sk{nullptr};
    explicit Oids(const char *list) {
        if (list == nullptr) {
            return;
        }
        sk.reset(KOVREL_sk_create());
        for (const std::string &p : split(list, ',')) {
            std::string dotted = p == "any" ? "2.5.29.32.0" : "2.16.840.1.101.3.2.1.48." + p;
            objs.emplace_back(OBJ_txt2obj(dotted.c_str(), 1));
            KOVREL_sk_append(sk.get(), objs.back().get());
        }
    }
};

struct PolicyRow {
    const char *name;
    std::vector<PcyCert> chain;  // leaf first, trust anchor last
    unsigned int flags;
    const char *initial;  // null: none given
    int result;
    int explicit_policy;
    const char *auth;  // null: no tree
    const char *user;
};

class X509Policy : public kvrl_test::OpenerTest {
  protected:
    void TearDown() override { ERR_clear_all(); }
};

constexpr unsigned kExplicit = X509_V_FLAG_EXPLICIT_POLICY, kInhibitMap = X509_V_FLAG_INHIBIT_MAP,
                   kInhibitAny = X509_V_FLAG_INHIBIT_ANY;

// Chains are leaf first; the last certificate is the trust anchor, whose
// extensions play no part.
const std::vector<PolicyRow> &policy_rows() {
    static const std::vector<PolicyRow> rows = {
        {"OneCertificate", {{"1"}}, 0, nullptr, 1, 0, nullptr, nullptr},
        {"NoPoliciesNotRequired", {{nullptr}, {nullptr}, {nullptr}}, 0, nullptr, 1, 0, nullptr, nullptr},
        {"NoPoliciesRequired", {{nullptr}, {nullptr}, {nullptr}}, kExplicit, nullptr, -2, 1, nullptr, nullptr},
        {"LeafWithoutPolicies", {{nullptr}, {"1"}, {nullptr}}, 0, nullptr, 1, 0, nullptr, nullptr},
        {"OnePolicyThroughout", {{"1"}, {"1"}, {nullptr}}, 0, nullptr, 1, 0, "1", "1"},
        {"DisjointPoliciesEmptyTree", {{"2"}, {"1"}, {nullptr}}, 0, nullptr, 1, 0, nullptr, nullptr},
        {"DisjointPoliciesRequired", {{"2"}, {"1"}, {nullptr}}, kExplicit, nullptr, -2, 1, nullptr, nullptr},
        {"DuplicatePolicyInvalid", {{"1,1"}, {"1"}, {nullptr}}, 0, nullptr, -1, 0, nullptr, nullptr},
        {"DuplicateAnyPolicyInvalid", {{"any,any"}, {"1"}, {nullptr}}, 0, nullptr, -1, 0, nullptr, nullptr},
        {"MappingFromAnyInvalid", {{"1"}, {"1", "any>1"}, {nullptr}}, 0, nullptr, -1, 0, nullptr, nullptr},
        {"MappingToAnyInvalid", {{"1"}, {"1", "1>any"}, {nullptr}}, 0, nullptr, -1, 0, nullptr, nullptr},
        // requireExplicitPolicy 0 in the intermediate: required from there.
        {"RequireExplicitInIntermediate", {{"1"}, {"1", nullptr, 0}, {nullptr}}, 0, nullptr, 1, 1, "1", "1"},
        {"RequireExplicitUnmet", {{"2"}, {"1", nullptr, 0}, {nullptr}}, 0, nullptr, -2, 1, nullptr, nullptr},
        // requireExplicitPolicy 2 skips the CA below and the leaf; 3 never
        // comes due within this chain.
        {"RequireExplicitSkipTwo", {{"2"}, {"1"}, {"1", nullptr, 2}, {nullptr}}, 0, nullptr, -2, 1, nullptr, nullptr},
        {"RequireExplicitNotYet", {{"2"}, {"1"}, {"1", nullptr, 3}, {nullptr}}, 0, nullptr, 1, 0, nullptr, nullptr},
        // anyPolicy in a CA stands for the leaf's policy.
        {"AnyPolicyInIntermediate", {{"2"}, {"any"}, {nullptr}}, 0, nullptr, 1, 0, "2", "2"},
        // inhibitAnyPolicy 0 in the root's child: the anyPolicy below no
        // longer matches, the tree empties.
        {"InhibitAnyInRootChild",
         {{"1"}, {"any"}, {"any", nullptr, -1, -1, 0}, {nullptr}},
         0,
         nullptr,
         1,
         0,
         nullptr,
         nullptr},
        {"WithoutInhibitAny", {{"1"}, {"any"}, {"any"}, {nullptr}}, 0, nullptr, 1, 0, "1", "1"},
        {"InhibitAnyFlag", {{"1"}, {"any"}, {"any"}, {nullptr}}, kInhibitAny, nullptr, 1, 0, nullptr, nullptr},
        // A self-issued CA does not count down the inhibitAnyPolicy skip.
        {"InhibitAnySkipsSelfIssued",
         {{"1"}, {"any"}, {"any", nullptr, -1, -1, -1, true}, {"any", nullptr, -1, -1, 1}, {nullptr}},
         0,
         nullptr,
         1,
         0,
         "1",
         "1"},
        // A mapping 1 -> 2 in the intermediate: the leaf's 2 is accepted; the
        // authority set names the issuer's domain policy.
        {"PolicyMapping", {{"2"}, {"1", "1>2"}, {nullptr}}, 0, nullptr, 1, 0, "1", "1"},
        {"PolicyMappingInhibited", {{"2"}, {"1", "1>2"}, {nullptr}}, kInhibitMap, nullptr, 1, 0, nullptr, nullptr},
        {"PolicyMappingInhibitedByConstraint",
         {{"2"}, {"1", "1>2"}, {"1", nullptr, -1, 0}, {nullptr}},
         0,
         nullptr,
         1,
         0,
         nullptr,
         nullptr},
        {"InitialPolicySelects", {{"1,2"}, {"1,2"}, {nullptr}}, 0, "2", 1, 0, "1,2", "2"},
        {"InitialPolicyNotAccepted", {{"1,2"}, {"1,2"}, {nullptr}}, 0, "3", 1, 0, "1,2", ""},
        {"InitialPolicyNotAcceptedRequired", {{"1,2"}, {"1,2"}, {nullptr}}, kExplicit, "3", -2, 1, nullptr, nullptr},
        {"InitialAnyPolicyIsAuthoritySet", {{"1,2"}, {"1,2"}, {nullptr}}, kExplicit, "3,any", 1, 1, "1,2", "1,2"},
        // No initial policies stand for anyPolicy (RFC 5280 6.1.1 (c)).
        {"NoInitialPoliciesRequired", {{"1"}, {"1"}, {nullptr}}, kExplicit, nullptr, 1, 1, "1", "1"},
        // An initial policy matched only through anyPolicy gets an extra node.
        {"InitialThroughAnyPolicy", {{"any"}, {"any"}, {nullptr}}, 0, "5", 1, 0, "any", "5"},
    };
    return rows;
}

TEST_F(X509Policy, ChainTable) {
    for (const PolicyRow &row : policy_rows()) {
        SCOPED_TRACE(row.name);
        const std::vector<Cert> certs = build_chain(row.chain);
        const Chain chain(certs);
        const Oids initial(row.initial);
        X509_POLICY_TREE *tree = nullptr;
        int explicit_policy = -1;
        EXPECT_EQ(row.result,
                  X509_policy_tree_build(&tree, &explicit_policy, chain.sk.get(), initial.sk.get(), row.flags));
        EXPECT_EQ(row.explicit_policy, explicit_policy);
        if (row.auth == nullptr) {
            EXPECT_EQ(nullptr, tree);
        } else {
            ASSERT_NE(nullptr, tree);
            EXPECT_EQ(static_cast<int>(row.chain.size()), X509_policy_tree_level_count(tree));
            EXPECT_EQ(row.auth, node_names(X509_policy_tree_get0_policies(tree)));
            EXPECT_EQ(row.user, node_names(X509_policy_tree_get0_user_policies(tree)));
        }
        X509_policy_tree_free(tree);
    }
}

// The invalid-policy flag is the policy cache's verdict: no certificate
// carries it before tree building has built its cache; afterwards it marks
// exactly the certificates whose policy extensions are bad or invalid, and
// tree building answers -1 for them.  The trust anchor's cache is never
// built, so its own duplicate policies leave it unmarked.
TEST_F(X509Policy, InvalidPolicyFlag) {
    const struct {
        const char *name;
        std::vector<std::pair<const char *, std::string>> exts;
        bool invalid;
    } cases[] = {
        {"Good", {{"551d20", tlv("30", tlv("30", obj_tlv("1")))}}, false},
        {"PolicyConstraintsEmpty", {{"551d20", tlv("30", tlv("30", obj_tlv("1")))}, {"551d24", "3000"}}, true},
        {"InhibitAnyNegative", {{"551d20", tlv("30", tlv("30", obj_tlv("1")))}, {"551d36", "0201ff"}}, true},
        {"RequireExplicitNegative", {{"551d24", "30038001ff"}}, true},
        {"PoliciesUndecodable", {{"551d20", "3003020101"}}, true},
        {"EmptyPolicyList", {{"551d20", "3000"}}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Ext> exts;
        for (const auto &[oid, value] : c.exts) {
            exts.push_back(make_ext(oid, false, value));
        }
        Cert leaf = x509_test::build_cert("C0", "C1", exts);
        Cert root = x509_test::build_cert("C1", "C1", policy_exts({"1,1"}));
        EXPECT_EQ(0u, X509_get_extension_flags(leaf.get()) & EXFLAG_INVALID_POLICY);
        const Chain chain({});
        KOVREL_sk_append(chain.sk.get(), leaf.get());
        KOVREL_sk_append(chain.sk.get(), root.get());
        X509_POLICY_TREE *tree = nullptr;
        int explicit_policy = 0;
        EXPECT_EQ(c.invalid ? -1 : 1, X509_policy_tree_build(&tree, &explicit_policy, chain.sk.get(), nullptr, 0));
        X509_policy_tree_free(tree);
        EXPECT_EQ(c.invalid, (X509_get_extension_flags(leaf.get()) & EXFLAG_INVALID_POLICY) != 0);
        EXPECT_EQ(0u, X509_get_extension_flags(root.get()) & EXFLAG_INVALID_POLICY);
    }
}

// Levels and nodes: level 0 is the trust anchor's with the anyPolicy node
// first; parents lead back up; an extra node of the user set is freed with
// the tree (the sanitizers watch).
TEST_F(X509Policy, TreeAccessors) {
    const std::vector<Cert> certs = build_chain({{"2,any"}, {"1,any", "1>2"}, {nullptr}});
    const Chain chain(certs);
    const Oids initial("2,7");
    X509_POLICY_TREE *tree = nullptr;
    int explicit_policy = 0;
    ASSERT_EQ(1, X509_policy_tree_build(&tree, &explicit_policy, chain.sk.get(), initial.sk.get(), 0));
    ASSERT_NE(nullptr, tree);
    EXPECT_EQ(nullptr, X509_policy_tree_get0_level(tree, 3));
    EXPECT_EQ(nullptr, X509_policy_tree_get0_level(tree, -1));
    X509_POLICY_LEVEL *root = X509_policy_tree_get0_level(tree, 0);
    ASSERT_NE(nullptr, root);
    EXPECT_EQ(1, X509_policy_level_node_count(root));
    const X509_POLICY_NODE *root_any = X509_policy_level_get0_node(root, 0);
    EXPECT_EQ("any", policy_name(X509_policy_node_get0_policy(root_any)));
    EXPECT_EQ(nullptr, X509_policy_node_get0_parent(root_any));
    X509_POLICY_LEVEL *inter = X509_policy_tree_get0_level(tree, 1);
    // anyPolicy and policy 1.
    EXPECT_EQ(2, X509_policy_level_node_count(inter));
    EXPECT_EQ("any", policy_name(X509_policy_node_get0_policy(X509_policy_level_get0_node(inter, 0))));
    EXPECT_EQ("1", policy_name(X509_policy_node_get0_policy(X509_policy_level_get0_node(inter, 1))));
    EXPECT_EQ(nullptr, X509_policy_level_get0_node(inter, 2));
    X509_POLICY_LEVEL *leaf = X509_policy_tree_get0_level(tree, 2);
    bool found_two = false;
    for (int i = 0; i < X509_policy_level_node_count(leaf); ++i) {
        const X509_POLICY_NODE *n = X509_policy_level_get0_node(leaf, i);
        if (policy_name(X509_policy_node_get0_policy(n)) == "2") {
            found_two = true;
            EXPECT_EQ("1", policy_name(X509_policy_node_get0_policy(X509_policy_node_get0_parent(n))));
        }
    }
    EXPECT_TRUE(found_two);
    // 7 is accepted only through the leaf's anyPolicy: an extra node.
    EXPECT_EQ("2,7", node_names(X509_policy_tree_get0_user_policies(tree)));
    X509_policy_tree_free(tree);
    EXPECT_EQ(0, X509_policy_tree_level_count(nullptr));
    EXPECT_EQ(nullptr, X509_policy_tree_get0_policies(nullptr));
    EXPECT_EQ(nullptr, X509_policy_tree_get0_user_policies(nullptr));
    EXPECT_EQ(0, X509_policy_level_node_count(nullptr));
    EXPECT_EQ(nullptr, X509_policy_level_get0_node(nullptr, 0));
    EXPECT_EQ(nullptr, X509_policy_node_get0_policy(nullptr));
    EXPECT_EQ(nullptr, X509_policy_node_get0_qualifiers(nullptr));
    X509_policy_tree_free(nullptr);
}

// Data the intermediate's anyPolicy makes for a mapped policy (1 -> 2) is
// appended to its cache after the policies it lists, and the level's nodes
// are linked in that order: policy 3's node, then policy 1's.
TEST_F(X509Policy, DataMappedThroughAnyPolicyComesLast) {
    const std::vector<Cert> certs = build_chain({{"2,3"}, {"3,any", "1>2"}, {nullptr}});
    const Chain chain(certs);
    X509_POLICY_TREE *tree = nullptr;
    int explicit_policy = 0;
    ASSERT_EQ(1, X509_policy_tree_build(&tree, &explicit_policy, chain.sk.get(), nullptr, 0));
    ASSERT_NE(nullptr, tree);
    X509_POLICY_LEVEL *inter = X509_policy_tree_get0_level(tree, 1);
    // The intermediate's anyPolicy node, left without children, is pruned.
    ASSERT_EQ(2, X509_policy_level_node_count(inter));
    EXPECT_EQ("3", policy_name(X509_policy_node_get0_policy(X509_policy_level_get0_node(inter, 0))));
    EXPECT_EQ("1", policy_name(X509_policy_node_get0_policy(X509_policy_level_get0_node(inter, 1))));
    X509_policy_tree_free(tree);
}

// A tree that would need more than 1000 nodes fails as an internal error.
TEST_F(X509Policy, NodeLimit) {
    std::string many;
    for (int i = 0; i < 1001; ++i) {
        char dotted[64];
        std::snprintf(dotted, sizeof dotted, "2a0304%02x%02x", 0x81 + i / 128, i % 128);
        many += tlv("30", tlv("06", dotted));
    }
    std::vector<Ext> inter_exts;
    inter_exts.push_back(x509_test::ca_ext());
    inter_exts.push_back(make_ext("551d20", false, tlv("30", many)));
    std::vector<Cert> certs;
    certs.push_back(x509_test::build_cert("C0", "C1", policy_exts({"any"})));
    certs.push_back(x509_test::build_cert("C1", "C2", inter_exts));
    certs.push_back(x509_test::build_cert("C2", "C2", {}));
    const Chain chain(certs);
    X509_POLICY_TREE *tree = nullptr;
    int explicit_policy = 0;
    EXPECT_EQ(0, X509_policy_tree_build(&tree, &explicit_policy, chain.sk.get(), nullptr, 0));
    EXPECT_EQ(nullptr, tree);
}

// certtool's chain: the intermediate lists test-policy-1 (with a CPS
// qualifier) and anyPolicy and inhibits anyPolicy below it.
TEST_F(X509Policy, CerttoolChain) {
    Cert root = x509_test::load_check_fixture("root");
    Cert inter = x509_test::load_check_fixture("inter");
    ASSERT_NE(root, nullptr);
    ASSERT_NE(inter, nullptr);
    EXPECT_EQ(0u, X509_get_extension_flags(inter.get()) & EXFLAG_INVALID_POLICY);
    for (const char *leaf_name : {"leaf_policy1", "leaf_policy2"}) {
        SCOPED_TRACE(leaf_name);
        Cert leaf = x509_test::load_check_fixture(leaf_name);
        ASSERT_NE(leaf, nullptr);
        std::vector<Cert> certs;
        certs.push_back(std::move(leaf));
        const Chain chain({});
        KOVREL_sk_append(chain.sk.get(), certs[0].get());
        KOVREL_sk_append(chain.sk.get(), inter.get());
        KOVREL_sk_append(chain.sk.get(), root.get());
        X509_POLICY_TREE *tree = nullptr;
        int explicit_policy = 0;
        ASSERT_EQ(1, X509_policy_tree_build(&tree, &explicit_policy, chain.sk.get(), nullptr, kExplicit));
        ASSERT_NE(nullptr, tree);
        X509_POLICY_LEVEL *lvl = X509_policy_tree_get0_level(tree, 1);
        if (std::string(leaf_name) == "leaf_policy1") {
            EXPECT_EQ("1", node_names(X509_policy_tree_get0_user_policies(tree)));
            // The intermediate's anyPolicy, left without children, is pruned.
            ASSERT_EQ(1, X509_policy_level_node_count(lvl));
            const X509_POLICY_NODE *p1 = X509_policy_level_get0_node(lvl, 0);
            EXPECT_EQ("1", policy_name(X509_policy_node_get0_policy(p1)));
            EXPECT_EQ(1, KOVREL_sk_count(X509_policy_node_get0_qualifiers(p1)));
        } else {
            // Policy 2 is accepted through the intermediate's own anyPolicy;
            // its policy 1, left without children, is pruned.
            EXPECT_EQ("2", node_names(X509_policy_tree_get0_user_policies(tree)));
            EXPECT_EQ(1, X509_policy_level_node_count(lvl));
        }
        X509_policy_tree_free(tree);
    }
    // Below the intermediate's inhibitAnyPolicy 0, a CA's anyPolicy no
    // longer stands for the leaf's policy.
    Cert ca2 = x509_test::build_cert("CA2", "Kovrel Checks Intermediate", policy_exts({"any"}));
    Cert leaf = x509_test::build_cert("L", "CA2", policy_exts({"1"}));
    const Chain chain({});
    for (X509 *x : {leaf.get(), ca2.get(), inter.get(), root.get()}) {
        KOVREL_sk_append(chain.sk.get(), x);
    }
    X509_POLICY_TREE *tree = nullptr;
    int explicit_policy = 0;
    EXPECT_EQ(-2, X509_policy_tree_build(&tree, &explicit_policy, chain.sk.get(), nullptr, kExplicit));
    EXPECT_EQ(nullptr, tree);
}

std::string ascii_hex(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

// A tree over a chain whose intermediate lists policy 1 in a critical
// extension with a CPS pointer, a user notice and an unknown qualifier, and
// whose leaf lists policy 1 alone: each node prints its policy, whether
// its extension was critical, and its qualifiers.
TEST_F(X509Policy, NodePrint) {
    const std::string cps = tlv("30", "06082b06010505070201" + tlv("16", ascii_hex("http://cps.example/one")));
    const std::string notice_ref = tlv("30", tlv("0c", ascii_hex("Kovrel")) + tlv("30", "020101020102"));
    const std::string notice =
        tlv("30", "06082b06010505070202" + tlv("30", notice_ref + tlv("0c", ascii_hex("Read me"))));
    const std::string unknown = tlv("30", "06022a040500");
    const std::string policies = tlv("30", tlv("30", obj_tlv("1") + tlv("30", cps + notice + unknown)));
    std::vector<Ext> inter_exts;
    inter_exts.push_back(x509_test::ca_ext());
    inter_exts.push_back(make_ext("551d20", true, policies));
    std::vector<Cert> certs;
    certs.push_back(x509_test::build_cert("C0", "C1", policy_exts({"1"})));
    certs.push_back(x509_test::build_cert("C1", "C2", inter_exts));
    certs.push_back(x509_test::build_cert("C2", "C2", {}));
    const Chain chain(certs);
    X509_POLICY_TREE *tree = nullptr;
    int explicit_policy = 0;
    ASSERT_EQ(1, X509_policy_tree_build(&tree, &explicit_policy, chain.sk.get(), nullptr, kExplicit));
    ASSERT_NE(nullptr, tree);
    const struct {
        int level;
        int indent;
        const char *text;
    } cases[] = {
        {0, 0, "Policy: X509v3 Any Policy\n  Non Critical\n  No Qualifiers\n"},
        {1, 2,
         "  Policy: 2.16.840.1.101.3.2.1.48.1\n"
         "    Critical\n"
         "    CPS: http://cps.example/one\n"
         "    User Notice:\n"
         "      Organization: Kovrel\n"
         "      Numbers: 1, 2\n"
         "      Explicit Text: Read me\n"
         "      Unknown Qualifier: 1.2.4\n"},
        {2, 0, "Policy: 2.16.840.1.101.3.2.1.48.1\n  Non Critical\n  No Qualifiers\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        X509_POLICY_LEVEL *level = X509_policy_tree_get0_level(tree, c.level);
        ASSERT_EQ(1, X509_policy_level_node_count(level));
        kvrl::Owned<BIO, BIO_free> out(BIO_new(BIO_s_mem()));
        X509_POLICY_NODE_print(out.get(), X509_policy_level_get0_node(level, 0), c.indent);
        EXPECT_EQ(c.text, kvrl_test::mem_text(out.get()));
    }
    X509_policy_tree_free(tree);

    // An initial policy accepted only through the leaf's anyPolicy, listed
    // in a critical extension: its extra node keeps that criticality.
    std::vector<Ext> leaf_exts;
    leaf_exts.push_back(x509_test::ca_ext());
    leaf_exts.push_back(make_ext("551d20", true, tlv("30", tlv("30", obj_tlv("any")))));
    std::vector<Cert> any_certs;
    any_certs.push_back(x509_test::build_cert("C0", "C1", leaf_exts));
    any_certs.push_back(x509_test::build_cert("C1", "C2", policy_exts({"any"})));
    any_certs.push_back(x509_test::build_cert("C2", "C2", {}));
    const Chain any_chain(any_certs);
    const Oids initial("5");
    tree = nullptr;
    ASSERT_EQ(1, X509_policy_tree_build(&tree, &explicit_policy, any_chain.sk.get(), initial.sk.get(), 0));
    ASSERT_NE(nullptr, tree);
    KOVREL_SK *user = X509_policy_tree_get0_user_policies(tree);
    ASSERT_EQ(1, KOVREL_sk_count(user));
    kvrl::Owned<BIO, BIO_free> user_out(BIO_new(BIO_s_mem()));
    X509_POLICY_NODE_print(user_out.get(), static_cast<X509_POLICY_NODE *>(KOVREL_sk_get(user, 0)), 0);
    EXPECT_EQ("Policy: 2.16.840.1.101.3.2.1.48.5\n  Critical\n  No Qualifiers\n", kvrl_test::mem_text(user_out.get()));
    kvrl::Owned<BIO, BIO_free> out(BIO_new(BIO_s_mem()));
    X509_POLICY_NODE_print(out.get(), nullptr, 4);
    EXPECT_EQ("", kvrl_test::mem_text(out.get()));
    X509_policy_tree_free(tree);
}

// Several tasks build trees over one chain at once, the first of them
// filling the certificates' caches, and over a chain whose leaf lists a
// policy twice: while one task adds that leaf's invalid-policy verdict to
// its published flag word, the others read the word (the ThreadSanitizer
// build runs this suite).
TEST(X509PolicyConcurrency, TasksBuildTreesOverSharedChain) {
    kvrl_test::Opener o(false);
    constexpr int kTasks = 6, kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<Cert> certs, bad;
        o.run([&] {
            certs = build_chain({{"2,any"}, {"1,any", "1>2"}, {"any", nullptr, -1, -1, 2}, {nullptr}});
            bad = build_chain({{"1,1"}, {"1"}, {nullptr}});
            return 0;
        });
        std::atomic<int> wrong{0};
        kvrl_test::at_once(kTasks, [&](int) {
            kvrl_test::Task task(o);
            ASSERT_TRUE(task.ok());
            const Chain chain(certs);
            const Chain bad_chain(bad);
            const Oids initial("2,7");
            for (int k = 0; k < 5; ++k) {
                X509_POLICY_TREE *tree = nullptr;
                int explicit_policy = 0;
                if (X509_policy_tree_build(&tree, &explicit_policy, chain.sk.get(), initial.sk.get(), kExplicit) != 1 ||
                    node_names(X509_policy_tree_get0_user_policies(tree)) != "2,7") {
                    ++wrong;
                }
                X509_policy_tree_free(tree);
                if (X509_check_ca(bad[0].get()) != 1 ||
                    X509_policy_tree_build(&tree, &explicit_policy, bad_chain.sk.get(), nullptr, 0) != -1 ||
                    (X509_get_extension_flags(bad[0].get()) & EXFLAG_INVALID_POLICY) == 0) {
                    ++wrong;
                }
                X509_policy_tree_free(tree);
            }
        });
        EXPECT_EQ(0, wrong.load());
        o.run([&] {
            certs.clear();
            bad.clear();
            return 0;
        });
    }
}

}  // namespace
