// Attribute lists: searches by object and NID with their start positions,
// taking out and adding (the duplicate rule and the forms without it), one
// attribute built from a NID, object or name and a value of each kind, the
// typed content readers, and PKCS#8 keys' attributes through them.
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/raised.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>

#include "internal/mem.h"
#include "internal/x509.h"

#include <string>
#include <vector>

namespace {

using kvrl_test::to_hex;
using Attr = kvrl::Owned<X509_ATTRIBUTE, X509_ATTRIBUTE_free>;
using Bytes = std::vector<uint8_t>;

// The list release call hands over each element as a void pointer, so this adapter restores the
// type before freeing the attribute.
void free_attr(void *a) { X509_ATTRIBUTE_free(static_cast<X509_ATTRIBUTE *>(a)); }

// Owns a list together with the attributes in it. It starts null because the adding calls take the
// address of sk and create the list on the first addition. Don't copy a List: both destructors
// would release the same stack.
struct List {
    KOVREL_SK *sk = nullptr;
    ~List() { KOVREL_sk_release_all(sk, free_attr); }
};

// Encodes an attribute to DER and returns it as hex. With out null, the encoder allocates the
// buffer, which has to be freed here once its bytes are copied into the string. "fail" contains
// characters that are not hex digits, so it can't equal an expected encoding.
std::string der_of(const X509_ATTRIBUTE *a) {
    unsigned char *out = nullptr;
    const int n = i2d_X509_ATTRIBUTE(a, &out);
    if (n <= 0) {
        return "fail";
    }
    std::string hex = to_hex(out, static_cast<size_t>(n));
    KOVREL_free(out);
    return hex;
}

// Returns the reason and data of the oldest queued error, then empties the queue so that the next
// check sees errors raised after this point. With nothing queued the reason is 0, which
// TypedContent uses to show that a call raised no error.
std::pair<int, std::string> take_error() {
    const kvrl_test::Raised r = kvrl_test::oldest_error();
    ERR_clear_all();
    return {r.reason, r.data};
}

// The by_txt, X509at and PKCS8 calls take unsigned char data and need this cast; the
// create_by_NID, create_by_OBJ and set1_data calls accept a literal as it stands.
const unsigned char *text(const char *s) { return reinterpret_cast<const unsigned char *>(s); }

class Attributes : public kvrl_test::OpenerTest {
  protected:
    // Several tests provoke failures without reading the error, so leftovers are dropped here
    // before another test looks at the queue.
    void TearDown() override { ERR_clear_all(); }
};

// Values of each kind of X509_ATTRIBUTE_set1_data, checked in DER.
TEST_F(Attributes, ValuesOfEveryForm) {
    const ASN1_OBJECT *oid = OBJ_nid2obj(NID_friendlyName);
    ASN1_OBJECT *value_oid = OBJ_nid2obj(NID_emailAddress);
    const struct {
        const char *what;
        int type;
        const void *data;
        int len;
        // For example, 04 02 61 62 is an OCTET STRING of the two bytes "ab". In 03 02 00 f0 the 00
        // says that no bits are unused, so the low zero bits of F0 count as part of the value.
        // "kv" comes out as a BMPString (tag 1e) with two bytes per character.
        const char *der;  // of the value alone
    } cases[] = {
        {"octets", V_ASN1_OCTET_STRING, "ab", 2, "04026162"},
        {"bit string", V_ASN1_BIT_STRING, "\xF0", 1, "030200f0"},
        {"UTF-8 text through the string table", MBSTRING_UTF8, "kv", -1, "1e04006b0076"},
        {"printable text", V_ASN1_PRINTABLESTRING, "xy", 2, "13027879"},
        {"an object by value", V_ASN1_OBJECT, value_oid, -1, "06092a864886f70d010901"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        X509_ATTRIBUTE *made = nullptr;
        // With a null slot the call makes a new attribute, returns it and stores the same pointer
        // in made. Just attr owns it, so made must not be freed as well.
        Attr attr(X509_ATTRIBUTE_create_by_OBJ(&made, oid, c.type, c.data, c.len));
        ASSERT_NE(attr, nullptr);
        EXPECT_EQ(attr.get(), made);
        const std::string der = der_of(attr.get());
        // An attribute is a SEQUENCE of its type and a SET of values, so a single value is the
        // tail of the encoding. Comparing that many trailing hex digits checks the value without
        // spelling out the headers and the type.
        EXPECT_EQ(der.substr(der.size() - std::string(c.der).size()), c.der);
        EXPECT_EQ(X509_ATTRIBUTE_count(attr.get()), 1);
    }
    // Type 0 adds no value; a second call appends a second value.
    Attr attr(X509_ATTRIBUTE_create_by_NID(nullptr, NID_friendlyName, 0, nullptr, 0));
    ASSERT_NE(attr, nullptr);
    EXPECT_EQ(X509_ATTRIBUTE_count(attr.get()), 0);
    // The length 0d is 13: 11 bytes for the object identifier with its header, and 2 for the empty
    // SET, 31 00.
    EXPECT_EQ(der_of(attr.get()), "300d06092a864886f70d0109143100");
    EXPECT_EQ(X509_ATTRIBUTE_set1_data(attr.get(), V_ASN1_OCTET_STRING, "a", 1), 1);
    EXPECT_EQ(X509_ATTRIBUTE_set1_data(attr.get(), V_ASN1_OCTET_STRING, "b", 1), 1);
    EXPECT_EQ(X509_ATTRIBUTE_count(attr.get()), 2);
    // A bit string of len bytes needs the bytes.
    EXPECT_EQ(X509_ATTRIBUTE_set1_data(attr.get(), V_ASN1_BIT_STRING, nullptr, 2), 0);
    EXPECT_EQ(take_error().first, kvrl_test::common(ERR_R_PASSED_NULL_PARAMETER));
    // The refused call must not leave a half-made value behind, so the count is still that of the
    // two octet strings.
    EXPECT_EQ(X509_ATTRIBUTE_count(attr.get()), 2);
    EXPECT_EQ(X509_ATTRIBUTE_set1_data(nullptr, V_ASN1_OCTET_STRING, "a", 1), 0);
    EXPECT_EQ(take_error().first, kvrl_test::common(ERR_R_PASSED_NULL_PARAMETER));
}

TEST_F(Attributes, MadeByNidObjectOrName) {
    Attr by_txt(X509_ATTRIBUTE_create_by_txt(nullptr, "1.2.840.113549.1.9.20", V_ASN1_OCTET_STRING, text("x"), 1));
    Attr by_name(X509_ATTRIBUTE_create_by_txt(nullptr, "friendlyName", V_ASN1_OCTET_STRING, text("x"), 1));
    Attr by_nid(X509_ATTRIBUTE_create_by_NID(nullptr, NID_friendlyName, V_ASN1_OCTET_STRING, "x", 1));
    ASSERT_NE(by_txt, nullptr);
    ASSERT_NE(by_name, nullptr);
    ASSERT_NE(by_nid, nullptr);
    // The dotted form, the short name and the NID all denote friendlyName, so equal DER shows that
    // the three routes resolve to the same type and store the same value.
    EXPECT_EQ(der_of(by_txt.get()), der_of(by_nid.get()));
    EXPECT_EQ(der_of(by_name.get()), der_of(by_nid.get()));

    EXPECT_EQ(X509_ATTRIBUTE_create_by_txt(nullptr, "noSuchAttribute", V_ASN1_OCTET_STRING, text("x"), 1), nullptr);
    // The object database says why first; then the attribute's reason.
    const char *data = nullptr;
    int flags = 0;
    // The newest entry is read here, since take_error would return the object database's older
    // one. The data pointer is borrowed from the queue and has to be compared before the queue is
    // cleared.
    EXPECT_EQ(ERR_CODE_REASON(ERR_peek_newest_full(nullptr, nullptr, nullptr, &data, &flags)),
              X509_R_INVALID_FIELD_NAME);
    EXPECT_STREQ(data, "name=noSuchAttribute");
    ERR_clear_all();
    // The adding forms by name make the attribute first: an unknown name
    // is the reason, also when there is no list to add to.
    for (auto add : {X509at_add1_attr_by_txt, kvrl_x509at_add1_attr_by_txt}) {
        // Both the checking and the kvrl_ form get a null list address along with the bad name. If
        // they looked at the list first, the reason would be the null parameter instead of the
        // field name.
        EXPECT_EQ(add(nullptr, "noSuchAttribute", V_ASN1_OCTET_STRING, text("x"), 1), nullptr);
        EXPECT_EQ(ERR_CODE_REASON(ERR_peek_newest_full(nullptr, nullptr, nullptr, &data, &flags)),
                  X509_R_INVALID_FIELD_NAME);
        EXPECT_STREQ(data, "name=noSuchAttribute");
        ERR_clear_all();
    }
    EXPECT_EQ(X509_ATTRIBUTE_create_by_NID(nullptr, NID_UNDEF, V_ASN1_OCTET_STRING, "x", 1), nullptr);
    EXPECT_EQ(take_error().first, X509_R_UNKNOWN_NID);
    EXPECT_EQ(X509_ATTRIBUTE_create_by_OBJ(nullptr, nullptr, V_ASN1_OCTET_STRING, "x", 1), nullptr);
    EXPECT_EQ(take_error().first, kvrl_test::common(ERR_R_PASSED_NULL_PARAMETER));

    // An attribute in the slot is filled and kept, also when filling fails.
    X509_ATTRIBUTE *slot = by_nid.get();
    // slot is a borrowed copy of the pointer by_nid owns. The call returns that same pointer, so
    // wrapping the result in another owner would free the attribute twice.
    EXPECT_EQ(X509_ATTRIBUTE_create_by_NID(&slot, NID_localKeyID, V_ASN1_OCTET_STRING, "y", 1), by_nid.get());
    EXPECT_EQ(OBJ_obj2nid(X509_ATTRIBUTE_get0_object(by_nid.get())), NID_localKeyID);
    // Filling an existing attribute replaces its type but appends the value: "x" from its creation
    // is still there, followed by "y".
    EXPECT_EQ(X509_ATTRIBUTE_count(by_nid.get()), 2);
    EXPECT_EQ(X509_ATTRIBUTE_set1_object(by_nid.get(), nullptr), 0);
    EXPECT_EQ(take_error().first, kvrl_test::common(ERR_R_PASSED_NULL_PARAMETER));
}

// The content of a value when its type is the one asked for; BOOLEAN and
// NULL have none.
TEST_F(Attributes, TypedContent) {
    Attr attr(X509_ATTRIBUTE_create_by_NID(nullptr, NID_friendlyName, V_ASN1_OCTET_STRING, "ab", 2));
    // The attribute now holds two values, the octet string at index 0 and a NULL at index 1; the
    // reads below rely on this order.
    ASSERT_EQ(X509_ATTRIBUTE_set1_data(attr.get(), V_ASN1_NULL, nullptr, -1), 1);
    // The returned string is borrowed from the attribute, so it isn't freed here and stays valid
    // only while attr does.
    auto *s = static_cast<ASN1_STRING *>(X509_ATTRIBUTE_get0_data(attr.get(), 0, V_ASN1_OCTET_STRING, nullptr));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)), 2), "ab");
    EXPECT_EQ(X509_ATTRIBUTE_get0_data(attr.get(), 0, V_ASN1_UTF8STRING, nullptr), nullptr);
    EXPECT_EQ(take_error().first, X509_R_WRONG_TYPE);
    // The type asked for matches, yet the call fails with the wrong-type reason, because a NULL
    // has no content to return.
    EXPECT_EQ(X509_ATTRIBUTE_get0_data(attr.get(), 1, V_ASN1_NULL, nullptr), nullptr);
    EXPECT_EQ(take_error().first, X509_R_WRONG_TYPE);
    // Index 2 is past the last value. This gives null without queueing an error, so a caller can
    // tell a missing value from one of another type.
    EXPECT_EQ(X509_ATTRIBUTE_get0_data(attr.get(), 2, V_ASN1_OCTET_STRING, nullptr), nullptr);
    EXPECT_EQ(take_error().first, 0);
}

TEST_F(Attributes, ListsSearchTakeAndAdd) {
    List l;
    EXPECT_EQ(X509at_get_attr_count(nullptr), -1);
    EXPECT_EQ(X509at_get_attr_by_NID(nullptr, NID_friendlyName, -1), -1);
    EXPECT_EQ(X509at_get_attr(nullptr, 0), nullptr);
    EXPECT_EQ(take_error().first, kvrl_test::common(ERR_R_PASSED_NULL_PARAMETER));

    // The list is null at this point; this first addition creates it and stores it through the
    // address, after which l owns it.
    ASSERT_NE(X509at_add1_attr_by_NID(&l.sk, NID_friendlyName, V_ASN1_OCTET_STRING, text("a"), 1), nullptr);
    ASSERT_NE(X509at_add1_attr_by_txt(&l.sk, "localKeyID", V_ASN1_OCTET_STRING, text("b"), 1), nullptr);
    EXPECT_EQ(X509at_get_attr_count(l.sk), 2);
    // The duplicate rule, with the type's short name.
    EXPECT_EQ(X509at_add1_attr_by_NID(&l.sk, NID_friendlyName, V_ASN1_OCTET_STRING, text("c"), 1), nullptr);
    // The pair compares the data too, so the error must name the type that was already present.
    EXPECT_EQ(take_error(),
              std::make_pair(static_cast<int>(X509_R_DUPLICATE_ATTRIBUTE), std::string("name=friendlyName")));
    EXPECT_EQ(X509at_add1_attr_by_OBJ(&l.sk, OBJ_nid2obj(NID_localKeyID), V_ASN1_OCTET_STRING, text("c"), 1), nullptr);
    EXPECT_EQ(take_error().first, X509_R_DUPLICATE_ATTRIBUTE);
    Attr dup(X509_ATTRIBUTE_create_by_NID(nullptr, NID_localKeyID, V_ASN1_OCTET_STRING, "d", 1));
    // The list refuses the attribute, and dup still owns it and frees it at the end of the test.
    EXPECT_EQ(X509at_add1_attr(&l.sk, dup.get()), nullptr);
    EXPECT_EQ(take_error().first, X509_R_DUPLICATE_ATTRIBUTE);
    EXPECT_EQ(X509at_add1_attr_by_NID(&l.sk, NID_UNDEF, V_ASN1_OCTET_STRING, text("c"), 1), nullptr);
    EXPECT_EQ(take_error().first, X509_R_UNKNOWN_NID);
    EXPECT_EQ(X509at_get_attr_count(l.sk), 2) << "failed additions leave the list";
    // The kvrl_ forms append a second friendlyName.
    ASSERT_NE(kvrl_x509at_add1_attr_by_NID(&l.sk, NID_friendlyName, V_ASN1_OCTET_STRING, text("e"), 1), nullptr);
    // The order is now friendlyName, localKeyID, friendlyName at indexes 0, 1 and 2. The searches
    // below depend on these positions.
    EXPECT_EQ(X509at_get_attr_count(l.sk), 3);

    EXPECT_EQ(X509at_get_attr_by_NID(l.sk, NID_friendlyName, -1), 0);
    // A search starts just after the position given: from 0 it looks at 1 and finds 2, and from 2
    // nothing is left, giving -1. Negative positions such as -1 and -7 start at index 0.
    EXPECT_EQ(X509at_get_attr_by_NID(l.sk, NID_friendlyName, 0), 2);
    EXPECT_EQ(X509at_get_attr_by_NID(l.sk, NID_friendlyName, 2), -1);
    EXPECT_EQ(X509at_get_attr_by_NID(l.sk, NID_friendlyName, -7), 0);
    EXPECT_EQ(X509at_get_attr_by_OBJ(l.sk, OBJ_nid2obj(NID_localKeyID), -1), 1);
    EXPECT_EQ(X509at_get_attr_by_NID(l.sk, NID_challengePassword, -1), -1);
    // A NID the object database doesn't know gives -2, apart from the -1 for a known type that
    // isn't in the list.
    EXPECT_EQ(X509at_get_attr_by_NID(l.sk, 999999, -1), -2);

    // lastpos -1: the first; -2: none, the type occurs twice; localKeyID
    // once, so -2 gives it, and -3 too (it has one value).
    const ASN1_OBJECT *fn = OBJ_nid2obj(NID_friendlyName);
    auto *first = static_cast<ASN1_STRING *>(X509at_get0_data_by_OBJ(l.sk, fn, -1, V_ASN1_OCTET_STRING));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(ASN1_STRING_get0_data(first)[0], 'a');
    EXPECT_EQ(X509at_get0_data_by_OBJ(l.sk, fn, -2, V_ASN1_OCTET_STRING), nullptr);
    const ASN1_OBJECT *lk = OBJ_nid2obj(NID_localKeyID);
    EXPECT_NE(X509at_get0_data_by_OBJ(l.sk, lk, -2, V_ASN1_OCTET_STRING), nullptr);
    EXPECT_NE(X509at_get0_data_by_OBJ(l.sk, lk, -3, V_ASN1_OCTET_STRING), nullptr);
    // Gives localKeyID a second value. The type still occurs once in the list, so -2 goes on
    // finding it, while -3 also demands a single value and now returns null.
    ASSERT_EQ(X509_ATTRIBUTE_set1_data(X509at_get_attr(l.sk, 1), V_ASN1_OCTET_STRING, "z", 1), 1);
    EXPECT_EQ(X509at_get0_data_by_OBJ(l.sk, lk, -3, V_ASN1_OCTET_STRING), nullptr);
    EXPECT_NE(X509at_get0_data_by_OBJ(l.sk, lk, -2, V_ASN1_OCTET_STRING), nullptr);

    // A copy refuses the repeated type; without it the copy is whole.
    EXPECT_EQ(kvrl_x509at_dup(l.sk), nullptr);
    ERR_clear_all();
    EXPECT_EQ(kvrl_x509at_dup(nullptr), nullptr);

    // Index 3 equals the count, so it is the first position out of range.
    EXPECT_EQ(X509at_get_attr(l.sk, 3), nullptr);
    EXPECT_EQ(take_error().first, kvrl_test::common(ERR_R_PASSED_INVALID_ARGUMENT));
    EXPECT_EQ(X509at_delete_attr(l.sk, -1), nullptr);
    EXPECT_EQ(take_error().first, kvrl_test::common(ERR_R_PASSED_INVALID_ARGUMENT));
    // Deleting hands the attribute to the caller, hence the owner. Taking out index 2, the second
    // friendlyName, also leaves each type in the list once, which the duplication below needs.
    Attr taken(X509at_delete_attr(l.sk, 2));
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(X509at_get_attr_count(l.sk), 2);
    List copy;
    copy.sk = kvrl_x509at_dup(l.sk);
    ASSERT_NE(copy.sk, nullptr);
    ASSERT_EQ(X509at_get_attr_count(copy.sk), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(der_of(X509at_get_attr(copy.sk, i)), der_of(X509at_get_attr(l.sk, i)));
        // Equal DER at different addresses shows a deep copy. Both lists free their own elements,
        // so a shared attribute would be freed twice.
        EXPECT_NE(X509at_get_attr(copy.sk, i), X509at_get_attr(l.sk, i));
    }
    EXPECT_EQ(X509at_add1_attr(nullptr, taken.get()), nullptr);
    EXPECT_EQ(take_error().first, kvrl_test::common(ERR_R_PASSED_NULL_PARAMETER));
}

// A PKCS#8 key's attributes through the list calls: in DER as RFC 5958's
// [0] IMPLICIT SET OF Attribute.
TEST_F(Attributes, Pkcs8KeysCarryAttributes) {
    kvrl::Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8(PKCS8_PRIV_KEY_INFO_new());
    ASSERT_NE(p8, nullptr);
    // The buffer comes from the library's allocator because PKCS8_pkey_set0 takes it over on
    // success and p8 then frees it. The two bytes are an empty OCTET STRING, not a usable Ed25519
    // key, as the test is about the attributes.
    auto *key = static_cast<unsigned char *>(KOVREL_malloc(2));
    key[0] = 0x04;
    key[1] = 0x00;
    ASSERT_EQ(PKCS8_pkey_set0(p8.get(), OBJ_nid2obj(NID_ED25519), 0, V_ASN1_UNDEF, nullptr, key, 2), 1);
    EXPECT_EQ(PKCS8_pkey_add1_attr_by_NID(p8.get(), NID_friendlyName, MBSTRING_ASC, text("k"), 1), 1);
    EXPECT_EQ(PKCS8_pkey_add1_attr_by_OBJ(p8.get(), OBJ_nid2obj(NID_localKeyID), V_ASN1_OCTET_STRING, text("\x01"), 1),
              1);
    // The PKCS#8 calls report failure as 0 rather than null, but apply the same duplicate rule as
    // the list calls.
    EXPECT_EQ(PKCS8_pkey_add1_attr_by_NID(p8.get(), NID_friendlyName, MBSTRING_ASC, text("k"), 1), 0);
    EXPECT_EQ(take_error().first, X509_R_DUPLICATE_ATTRIBUTE);
    EXPECT_EQ(PKCS8_pkey_add1_attr_by_NID(nullptr, NID_friendlyName, MBSTRING_ASC, text("k"), 1), 0);
    EXPECT_EQ(take_error().first, kvrl_test::common(ERR_R_PASSED_NULL_PARAMETER));
    EXPECT_EQ(X509at_get_attr_count(PKCS8_pkey_get0_attrs(p8.get())), 2);
    unsigned char *der = nullptr;
    const int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
    ASSERT_GT(n, 0);
    // [0] IMPLICIT SET OF Attribute, 37 bytes.
    const std::string hex = to_hex(der, static_cast<size_t>(n));
    // a0 is the [0] tag and 25 is hex for 37: the localKeyID attribute takes 2 + 16 = 18 bytes and
    // the friendlyName one 2 + 17 = 19.
    EXPECT_NE(hex.find("a025"), std::string::npos) << hex;
    EXPECT_NE(hex.find("301006092a864886f70d0109153103040101"), std::string::npos) << hex;
    // The ASCII "k" was stored as a BMPString, 1e 02 00 6b, as the string table does for
    // friendlyName.
    EXPECT_NE(hex.find("301106092a864886f70d01091431041e02006b"), std::string::npos) << hex;
    // Decoding advances the pointer it is given, so a second one is used and der keeps the start
    // of the buffer for the release at the end.
    const unsigned char *p = der;
    kvrl::Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> back(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, n));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(X509at_get_attr_count(PKCS8_pkey_get0_attrs(back.get())), 2);
    // Just the presence is checked, not the index. DER sorts a SET OF by its encoded elements,
    // which puts localKeyID (30 10) ahead of friendlyName (30 11) although it was added second.
    EXPECT_GE(X509at_get_attr_by_NID(PKCS8_pkey_get0_attrs(back.get()), NID_friendlyName, -1), 0);
    KOVREL_free(der);
}

}  // namespace
