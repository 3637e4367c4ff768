// The object database: lookups between NIDs, names and text, objects
// created at run time (from several threads too), copies and comparison,
// and the configuration that a lookup miss asks for.
#include "test/support/json.h"
#include "test/support/opener.h"

#include <kovrel/bio.h>
#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/interface.h>
#include <kovrel/objects.h>

#include "internal/init.h"
#include "internal/objects.h"

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using ObjectTable = kvrl_test::OpenerTest;
using kvrl_test::from_hex;

std::string dotted(const ASN1_OBJECT *o, int no_name = 1) {
    char buf[256];
    const int n = OBJ_obj2txt(buf, sizeof buf, o, no_name);
    return n < 0 ? "<" + std::to_string(n) + ">" : std::string(buf);
}

TEST_F(ObjectTable, NidLookups) {
    EXPECT_EQ(OBJ_nid2obj(0), OBJ_nid2obj(NID_UNDEF));
    EXPECT_STREQ("UNDEF", OBJ_nid2sn(0));
    for (int nid : {118, 1504, -1, 100000}) {
        SCOPED_TRACE(nid);
        ERR_clear_all();
        EXPECT_EQ(nullptr, OBJ_nid2obj(nid));
        EXPECT_EQ(ERR_PACK(ERR_LIB_OBJ, OBJ_R_UNKNOWN_NID), ERR_peek_newest_code());
        EXPECT_EQ(nullptr, OBJ_nid2sn(nid));
        EXPECT_EQ(nullptr, OBJ_nid2ln(nid));
    }
    EXPECT_EQ(NID_MD5, OBJ_sn2nid("MD5"));
    EXPECT_EQ(NID_MD5, OBJ_ln2nid("md5"));
    EXPECT_EQ(NID_UNDEF, OBJ_sn2nid("md5"));  // names are case-sensitive
    EXPECT_EQ(NID_UNDEF, OBJ_ln2nid("MD5"));
    EXPECT_EQ(NID_UNDEF, OBJ_sn2nid(nullptr));
    EXPECT_EQ(NID_MD5, OBJ_txt2nid("md5"));
    EXPECT_EQ(NID_MD5, OBJ_txt2nid("1.2.840.113549.2.5"));
    EXPECT_EQ(NID_UNDEF, OBJ_txt2nid("1.2.840.113549.2.99"));
}

TEST_F(ObjectTable, TextToObject) {
    const ASN1_OBJECT *md5 = OBJ_nid2obj(NID_MD5);
    EXPECT_EQ(md5, OBJ_txt2obj("1.2.840.113549.2.5", 1));
    EXPECT_EQ(md5, OBJ_txt2obj("MD5", 0));
    EXPECT_EQ(md5, OBJ_txt2obj("md5", 0));
    ERR_clear_all();
    EXPECT_EQ(nullptr, OBJ_txt2obj("xyz", 0));
    EXPECT_EQ(ERR_PACK(ERR_LIB_OBJ, OBJ_R_UNKNOWN_OBJECT_NAME), ERR_peek_newest_code());
    ERR_clear_all();
    EXPECT_EQ(nullptr, OBJ_txt2obj("rsadsi", 1));  // names are not looked at
    EXPECT_EQ(ERR_PACK(ERR_LIB_ASN1, ASN1_R_FIRST_NUM_TOO_LARGE), ERR_peek_newest_code());
    ERR_clear_all();
    // A separator at the very end closes the text.
    EXPECT_EQ(OBJ_nid2obj(NID_ISO_US), OBJ_txt2obj("1.2.840.", 0));
    EXPECT_EQ(0u, ERR_peek_newest_code());
    // An unknown identifier is a record of the caller's own.
    ASN1_OBJECT *o = OBJ_txt2obj("1.3.6.1.4.1.99999.7", 0);
    ASSERT_NE(nullptr, o);
    EXPECT_EQ(NID_UNDEF, OBJ_obj2nid(o));
    EXPECT_EQ("1.3.6.1.4.1.99999.7", dotted(o, 0));
    ASN1_OBJECT *copy = OBJ_dup(o);
    ASSERT_NE(o, copy);
    EXPECT_EQ(0, OBJ_cmp(o, copy));
    ASN1_OBJECT_free(copy);
    ASN1_OBJECT_free(o);
}

TEST_F(ObjectTable, ObjectToText) {
    const ASN1_OBJECT *md5 = OBJ_nid2obj(NID_MD5);
    char buf[32];
    EXPECT_EQ(3, OBJ_obj2txt(buf, sizeof buf, md5, 0));
    EXPECT_STREQ("md5", buf);
    EXPECT_EQ(18, OBJ_obj2txt(buf, sizeof buf, md5, 1));
    EXPECT_STREQ("1.2.840.113549.2.5", buf);
    EXPECT_EQ(18, OBJ_obj2txt(buf, 5, md5, 1));
    EXPECT_STREQ("1.2.", buf);
    EXPECT_EQ(18, OBJ_obj2txt(nullptr, 0, md5, 1));
    EXPECT_EQ(3, OBJ_obj2txt(buf, 2, md5, 0));
    EXPECT_STREQ("m", buf);
    EXPECT_EQ(0, OBJ_obj2txt(buf, sizeof buf, nullptr, 0));
    EXPECT_STREQ("", buf);

    // Content as it arrives: subidentifiers past 32 bits print exactly;
    // malformed or oversized content gives -1.
    struct Case {
        const char *content;
        int ret;
        const char *text;
    } const cases[] = {
        {"8837", 5, "2.999"},
        {"2a9080808000", 14, "1.2.4294967296"},
        {"2a82808080808080808000", 24, "1.2.18446744073709551616"},
        {"82808080808080808000", 22, "2.18446744073709551536"},
        {"9080808000", 12, "2.4294967216"},
        {"2a86", -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content);
        std::vector<uint8_t> bytes = from_hex(c.content);
        ASN1_OBJECT *o = ASN1_OBJECT_create(0, bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr);
        char text[64];
        EXPECT_EQ(c.ret, OBJ_obj2txt(text, sizeof text, o, 0));
        EXPECT_STREQ(c.text, text);
        ASN1_OBJECT_free(o);
    }
    std::vector<uint8_t> big(587, 0x01);
    ASN1_OBJECT *o = ASN1_OBJECT_create(0, big.data(), 587, nullptr, nullptr);
    EXPECT_EQ(-1, OBJ_obj2txt(buf, sizeof buf, o, 1));
    ASN1_OBJECT_free(o);
    big.resize(586);
    o = ASN1_OBJECT_create(0, big.data(), 586, nullptr, nullptr);
    EXPECT_EQ(2 * 587 - 1, OBJ_obj2txt(nullptr, 0, o, 1));  // "0.1" and 585 times ".1"
    ASN1_OBJECT_free(o);
}

TEST_F(ObjectTable, CreateAndFind) {
    ERR_clear_all();
    EXPECT_EQ(0, OBJ_create(nullptr, nullptr, nullptr));
    EXPECT_EQ(ERR_PACK(ERR_LIB_OBJ, ERR_R_PASSED_INVALID_ARGUMENT), ERR_peek_newest_code());

    const int nid = OBJ_create("1.3.6.1.4.1.99999.1", "kvTest", "kovrel test object");
    EXPECT_EQ(1504, nid);  // the first NID after the built-in ones
    EXPECT_EQ(1505, OBJ_create("1.3.6.1.4.1.99999.2", "kvTest2", nullptr));
    EXPECT_EQ(nid, OBJ_sn2nid("kvTest"));
    EXPECT_EQ(nid, OBJ_ln2nid("kovrel test object"));
    EXPECT_EQ(nid, OBJ_txt2nid("1.3.6.1.4.1.99999.1"));
    EXPECT_EQ(nid, OBJ_txt2nid("kvTest"));
    const ASN1_OBJECT *o = OBJ_nid2obj(nid);
    ASSERT_NE(nullptr, o);
    EXPECT_STREQ("kvTest", OBJ_nid2sn(nid));
    EXPECT_EQ("kovrel test object", dotted(o, 0));
    EXPECT_EQ(o, OBJ_dup(o));  // added records are shared
    EXPECT_EQ(o, OBJ_txt2obj("1.3.6.1.4.1.99999.1", 1));
    ASN1_OBJECT_free(const_cast<ASN1_OBJECT *>(o));  // changes nothing
    EXPECT_STREQ("kvTest", OBJ_nid2sn(nid));

    // Taken names and identifiers are refused.
    struct Taken {
        const char *oid, *sn, *ln;
    } const taken[] = {
        {"1.3.6.1.4.1.99999.3", "kvTest", nullptr},
        {"1.3.6.1.4.1.99999.3", nullptr, "kovrel test object"},
        {"1.3.6.1.4.1.99999.1", "fresh", "fresh name"},
        {"2.5.4.3", "fresh", "fresh name"},
        {"1.2.3", "MD5", nullptr},
    };
    for (const Taken &t : taken) {
        ERR_clear_all();
        EXPECT_EQ(0, OBJ_create(t.oid, t.sn, t.ln)) << t.oid;
        EXPECT_EQ(ERR_PACK(ERR_LIB_OBJ, OBJ_R_OID_EXISTS), ERR_peek_newest_code());
    }
    EXPECT_EQ(0, OBJ_create("1.2.", "badText", nullptr));
    // A name without an identifier.
    const int named = OBJ_create(nullptr, "kvNameOnly", nullptr);
    EXPECT_EQ(1506, named);  // the refused attempts took no NID
    EXPECT_EQ(named, OBJ_sn2nid("kvNameOnly"));
    EXPECT_EQ(0, OBJ_length(OBJ_nid2obj(named)));
}

TEST_F(ObjectTable, AddObjectNeedsAFreshNid) {
    std::vector<uint8_t> content = from_hex("2b0601040186ad1f09");
    ASN1_OBJECT *builtin_nid = ASN1_OBJECT_create(100, content.data(), 9, "kvAdd", "kv add");
    EXPECT_EQ(0, OBJ_add_object(builtin_nid));
    ASN1_OBJECT_free(builtin_nid);
    std::vector<uint8_t> md5 = from_hex("2a864886f70d0205");
    const int fresh = OBJ_new_nid(1);
    ASN1_OBJECT *builtin_content = ASN1_OBJECT_create(fresh, md5.data(), 8, "kvAdd", "kv add");
    EXPECT_EQ(0, OBJ_add_object(builtin_content));
    ASN1_OBJECT_free(builtin_content);

    ASN1_OBJECT *ok = ASN1_OBJECT_create(fresh, content.data(), 9, "kvAdd", "kv add");
    EXPECT_EQ(fresh, OBJ_add_object(ok));
    EXPECT_EQ(fresh, OBJ_add_object(ok));  // the same object again answers for itself
    ASN1_OBJECT_free(ok);
    EXPECT_EQ(fresh, OBJ_sn2nid("kvAdd"));
    ASN1_OBJECT *other = ASN1_OBJECT_create(fresh + 1, content.data(), 9, "kvOther", "kv other");
    EXPECT_EQ(0, OBJ_add_object(other));  // its identifier is taken
    ASN1_OBJECT_free(other);
    EXPECT_EQ(0, OBJ_add_object(nullptr));
    // OBJ_new_nid only moves the counter.
    const int first = OBJ_new_nid(5);
    EXPECT_EQ(first + 5, OBJ_new_nid(0));
}

TEST_F(ObjectTable, CreateObjectsFromLines) {
    const char text[] =
        "1.3.6.1.4.1.99999.10 kvA kv b c \n"
        "1.3.6.1.4.1.99999.11\n"
        "1.3.6.1.4.1.99999.12 kvShortOnly\n"
        "kvLetter 1.2.3 ignored\n"
        "1.3.6.1.4.1.99999.13 kvAfter after\n";
    BIO *in = BIO_new_mem_buf(text, -1);
    ASSERT_NE(nullptr, in);
    EXPECT_EQ(3, OBJ_create_objects(in));
    BIO_free(in);
    const int a = OBJ_sn2nid("kvA");
    ASSERT_NE(0, a);
    EXPECT_STREQ("kv b c ", OBJ_nid2ln(a));  // the rest of the line, spaces and all
    const int bare = OBJ_txt2nid("1.3.6.1.4.1.99999.11");
    ASSERT_NE(0, bare);
    EXPECT_EQ(nullptr, OBJ_nid2sn(bare));
    EXPECT_EQ(nullptr, OBJ_nid2ln(bare));
    const int s = OBJ_sn2nid("kvShortOnly");
    ASSERT_NE(0, s);
    EXPECT_EQ(nullptr, OBJ_nid2ln(s));
    EXPECT_EQ(0, OBJ_sn2nid("kvAfter"));  // the line starting with a letter ended the reading
}

TEST_F(ObjectTable, Comparison) {
    ASN1_OBJECT *none1 = ASN1_OBJECT_create(0, nullptr, 0, "a", nullptr);
    ASN1_OBJECT *none2 = ASN1_OBJECT_create(0, nullptr, 0, "b", nullptr);
    EXPECT_EQ(0, OBJ_cmp(none1, none2));
    ASN1_OBJECT_free(none1);
    ASN1_OBJECT_free(none2);
    // A shorter content always sorts first, whatever its bytes.
    EXPECT_LT(OBJ_cmp(OBJ_nid2obj(NID_CN), OBJ_nid2obj(NID_rsadsi)), 0);
    EXPECT_GT(OBJ_cmp(OBJ_nid2obj(NID_MD5), OBJ_nid2obj(NID_CN)), 0);
    EXPECT_LT(OBJ_cmp(OBJ_nid2obj(NID_MD2), OBJ_nid2obj(NID_MD5)), 0);
    EXPECT_EQ(0, OBJ_cmp(OBJ_nid2obj(NID_MD5), OBJ_nid2obj(NID_MD5)));
    EXPECT_EQ(nullptr, OBJ_get0_data(nullptr));
    EXPECT_EQ(0, OBJ_length(nullptr));
    EXPECT_EQ(nullptr, OBJ_dup(nullptr));
}

int int_cmp(const void *key, const void *element) {
    return *static_cast<const int *>(key) - *static_cast<const int *>(element);
}

TEST_F(ObjectTable, BinarySearch) {
    const int v[] = {1, 3, 3, 3, 7, 9};
    const int three = 3, four = 4, nine = 9;
    EXPECT_EQ(&v[5], OBJ_bsearch(&nine, v, 6, sizeof(int), int_cmp));
    EXPECT_EQ(nullptr, OBJ_bsearch(&four, v, 6, sizeof(int), int_cmp));
    EXPECT_EQ(&v[1], OBJ_bsearch_ex(&three, v, 6, sizeof(int), int_cmp, OBJ_BSEARCH_FIRST_VALUE_ON_MATCH));
    EXPECT_NE(nullptr, OBJ_bsearch_ex(&four, v, 6, sizeof(int), int_cmp, OBJ_BSEARCH_VALUE_ON_NOMATCH));
    EXPECT_EQ(nullptr, OBJ_bsearch(&three, v, 0, sizeof(int), int_cmp));
}

TEST_F(ObjectTable, CreateFromSeveralThreads) {
    constexpr int kThreads = 8;
    constexpr int kEach = 40;
    std::vector<std::vector<int>> nids(kThreads);
    std::atomic<int> same_wins{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([this, t, &nids, &same_wins] {
            kvrl_test::Opener::Install in(opener_);
            for (int i = 0; i < kEach; ++i) {
                const std::string oid = "1.3.6.1.4.1.99999.100." + std::to_string(t) + "." + std::to_string(i);
                const std::string sn = "kvT" + std::to_string(t) + "x" + std::to_string(i);
                nids[t].push_back(OBJ_create(oid.c_str(), sn.c_str(), nullptr));
            }
            // Every thread tries one object that all of them want: it is
            // added once.
            if (OBJ_create("1.3.6.1.4.1.99999.200", "kvShared", nullptr) != 0) {
                ++same_wins;
            }
        });
    }
    for (auto &t : ts) {
        t.join();
    }
    EXPECT_EQ(1, same_wins.load());
    std::set<int> seen;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) {
            const int nid = nids[t][i];
            ASSERT_GE(nid, 1504);
            EXPECT_TRUE(seen.insert(nid).second) << nid;
            const std::string sn = "kvT" + std::to_string(t) + "x" + std::to_string(i);
            EXPECT_EQ(nid, OBJ_sn2nid(sn.c_str()));
            const std::string oid = "1.3.6.1.4.1.99999.100." + std::to_string(t) + "." + std::to_string(i);
            EXPECT_EQ(nid, OBJ_txt2nid(oid.c_str()));
        }
    }
    EXPECT_NE(0, OBJ_sn2nid("kvShared"));
}

// The slots reach the same database, the callbacks of a walk included.
void count_entry(const OBJ_NAME *, void *arg) { ++*static_cast<int *>(arg); }

TEST_F(ObjectTable, ThroughTheInterface) {
    KovrelIFace *i = opener_.iface();
    ASN1_OBJECT *o = i->OBJ_txt2obj(i, "2.5.4.3", 1);
    EXPECT_EQ(OBJ_nid2obj(NID_CN), o);
    char text[16];
    EXPECT_EQ(10, i->OBJ_obj2txt(i, text, sizeof text, o, 0));
    EXPECT_STREQ("commonName", text);
    const int nid = i->OBJ_create(i, "1.3.6.1.4.1.99999.400", "kvIface", nullptr);
    EXPECT_EQ(nid, OBJ_sn2nid("kvIface"));
    unsigned char der[8];
    unsigned char *p = der;
    EXPECT_EQ(5, i->i2d_ASN1_OBJECT(i, o, &p));
    const unsigned char *q = der;
    long len = 0;
    int tag = 0, xclass = 0;
    EXPECT_EQ(0, i->ASN1_get_object(i, &q, &len, &tag, &xclass, 5));
    EXPECT_EQ(V_ASN1_OBJECT, tag);
    EXPECT_EQ(1, i->OBJ_NAME_add(i, "kvName", OBJ_NAME_TYPE_MD_METH, "x"));
    int count = 0;
    i->OBJ_NAME_do_all(i, OBJ_NAME_TYPE_MD_METH, count_entry, &count);
    EXPECT_EQ(1, count);
    OBJ_NAME_cleanup(OBJ_NAME_TYPE_MD_METH);
}

// What the configuration's modules would do: create objects, whose
// lookups miss and ask for the configuration once more.
std::atomic<int> g_loads;
int loader_creating_objects(const KOVREL_INIT_CONFIG *) {
    ++g_loads;
    if (OBJ_create("1.3.6.1.4.1.99999.300", "kvFromConfig", "object from the configuration") == 0) {
        return 0;
    }
    return OBJ_txt2nid("kvFromConfig") != 0 ? 1 : 0;
}

TEST(ObjectNamesFromSettings, AnUnknownNameReadsTheSettingsOnce) {
    kvrl_test::Opener o;
    kvrl_test::Opener::Install in(o);
    g_loads = 0;
    kvrl_config_set_loader(loader_creating_objects);
    // The first miss runs the load, whose own lookups do not start it again;
    // the object it creates answers the very lookup that started it.
    const int nid = OBJ_sn2nid("kvFromConfig");
    EXPECT_NE(0, nid);
    EXPECT_EQ(1, g_loads.load());
    EXPECT_EQ(nid, OBJ_ln2nid("object from the configuration"));
    EXPECT_EQ(0, OBJ_sn2nid("kvNotThere"));
    EXPECT_EQ(1, KOVREL_init_crypto(KOVREL_INITOPT_CONFIG, nullptr));
    EXPECT_EQ(1, g_loads.load());
    kvrl_config_set_loader(nullptr);
}

int failing_loader(const KOVREL_INIT_CONFIG *) { return 0; }

// A load that fails fails every request made from the same task: a failed
// stage is not reported as done.
TEST(ObjectNamesFromSettings, AFailedReadStaysFailed) {
    kvrl_test::Opener o;
    kvrl_test::Opener::Install in(o);
    kvrl_config_set_loader(failing_loader);
    EXPECT_EQ(0, OBJ_sn2nid("kvNotThere"));  // a miss that asked for it
    EXPECT_EQ(0, KOVREL_init_crypto(KOVREL_INITOPT_CONFIG, nullptr));
    EXPECT_EQ(0, KOVREL_init_crypto(KOVREL_INITOPT_CONFIG, nullptr));
    kvrl_config_set_loader(nullptr);
}

}  // namespace
