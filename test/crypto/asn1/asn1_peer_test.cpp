// DER against an independent implementation, GnuTLS's libtasn1: what we
// encode, the peer reads in its strict DER mode with the values we wrote,
// and encodes itself to the same bytes; what the peer writes, we read in
// with the peer's values and write back unchanged.  Without
// libtasn1 (Debian: libtasn1-6-dev) the cases fail, saying so.
#include "test/support/opener.h"
#include "test/crypto/asn1/asn1_test_util.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>

#include "internal/asn1_item.h"

#include <cstddef>
#include <string>
#include <vector>

#ifdef KOVREL_HAVE_LIBTASN1
#define ASN1_DISABLE_DEPRECATED  // its old ASN1_TYPE name is ours
#include <libtasn1.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#endif

namespace {

#ifdef KOVREL_HAVE_LIBTASN1

namespace tpl = kvrl::asn1::tpl;

using Bytes = std::vector<unsigned char>;

using asn1_test::unhex;

// A null string gives an empty vector, so a missing field shows up as a mismatch with the expected
// bytes instead of a crash.
Bytes bytes_of(const ASN1_STRING *s) { return s == nullptr ? Bytes() : Bytes(s->data, s->data + s->length); }

// The same structures on both sides.
constexpr const char *kModule = R"(KovrelPeer DEFINITIONS IMPLICIT TAGS ::=
BEGIN
AlgorithmIdentifier ::= SEQUENCE {
    algorithm OBJECT IDENTIFIER,
    parameters ANY DEFINED BY algorithm OPTIONAL }
Record ::= SEQUENCE {
    serial INTEGER,
    notBefore UTCTime,
    notAfter GeneralizedTime,
    name UTF8String,
    country PrintableString,
    mail IA5String,
    bmp BMPString,
    univ UniversalString,
    teletex TeletexString,
    numeric NumericString,
    visible VisibleString,
    flag BOOLEAN,
    data OCTET STRING,
    bits BIT STRING,
    kind ENUMERATED { a(0), b(7) },
    tagged [0] EXPLICIT INTEGER OPTIONAL,
    hidden [1] OCTET STRING OPTIONAL,
    numbers SET OF INTEGER,
    alg AlgorithmIdentifier }
Mixed ::= SET OF ANY
END
)";

// Kept in step by hand in five places: a member here needs its line in kModule and kRecordFields
// and its value in make_record and peer_fill, or the two encodings stop matching.
struct Record {
    ASN1_INTEGER *serial;
    ASN1_UTCTIME *notBefore;
    ASN1_GENERALIZEDTIME *notAfter;
    ASN1_UTF8STRING *name;
    ASN1_PRINTABLESTRING *country;
    ASN1_IA5STRING *mail;
    ASN1_BMPSTRING *bmp;
    ASN1_UNIVERSALSTRING *univ;
    ASN1_T61STRING *teletex;
    ASN1_STRING *numeric;
    ASN1_VISIBLESTRING *visible;
    // A BOOLEAN lives in the struct itself rather than behind a pointer, so there is nothing to
    // allocate or free for it.
    int flag;
    ASN1_OCTET_STRING *data;
    ASN1_BIT_STRING *bits;
    ASN1_ENUMERATED *kind;
    // Null means absent, for this field and for hidden. A new record starts with both absent,
    // which is why make_record allocates this one itself.
    ASN1_INTEGER *tagged;
    ASN1_OCTET_STRING *hidden;
    KOVREL_SK *numbers;
    X509_ALGOR *alg;
};

// The mask names a single type, so this item takes a plain ASN1_STRING and holds it to
// NumericString.
constexpr ASN1_ITEM kNumeric = tpl::mstring(B_ASN1_NUMERICSTRING, "NumericString");
const ASN1_ITEM *Numeric_it() { return &kNumeric; }

// The order here is the order on the wire and must follow kModule. The module's default is
// IMPLICIT, so hidden's [1] replaces the OCTET STRING tag, while tagged's EXPLICIT [0] wraps the
// whole INTEGER: -129 is 02 02 FF 7F inside A0 04.
constexpr ASN1_TEMPLATE kRecordFields[] = {
    KVRL_ASN1_FIELD(Record, serial, ASN1_INTEGER),
    KVRL_ASN1_FIELD(Record, notBefore, ASN1_UTCTIME),
    KVRL_ASN1_FIELD(Record, notAfter, ASN1_GENERALIZEDTIME),
    KVRL_ASN1_FIELD(Record, name, ASN1_UTF8STRING),
    KVRL_ASN1_FIELD(Record, country, ASN1_PRINTABLESTRING),
    KVRL_ASN1_FIELD(Record, mail, ASN1_IA5STRING),
    KVRL_ASN1_FIELD(Record, bmp, ASN1_BMPSTRING),
    KVRL_ASN1_FIELD(Record, univ, ASN1_UNIVERSALSTRING),
    KVRL_ASN1_FIELD(Record, teletex, ASN1_T61STRING),
    KVRL_ASN1_FIELD(Record, numeric, Numeric),
    KVRL_ASN1_FIELD(Record, visible, ASN1_VISIBLESTRING),
    KVRL_ASN1_FIELD(Record, flag, ASN1_BOOLEAN),
    KVRL_ASN1_FIELD(Record, data, ASN1_OCTET_STRING),
    KVRL_ASN1_FIELD(Record, bits, ASN1_BIT_STRING),
    KVRL_ASN1_FIELD(Record, kind, ASN1_ENUMERATED),
    tpl::optional(tpl::explicit_tag(0, KVRL_ASN1_FIELD(Record, tagged, ASN1_INTEGER))),
    tpl::optional(tpl::implicit_tag(1, KVRL_ASN1_FIELD(Record, hidden, ASN1_OCTET_STRING))),
    tpl::set_of(KVRL_ASN1_FIELD(Record, numbers, ASN1_INTEGER)),
    KVRL_ASN1_FIELD(Record, alg, X509_ALGOR),
};
constexpr ASN1_ITEM kRecord = tpl::sequence(kRecordFields, sizeof(Record), "Record");

// The values, as the peer reads and writes them: text for numbers, times,
// truth values and identifiers, content octets for strings.
constexpr const char *kGrusse =
    "Gr\xC3\xBC\xC3\x9F"
    "e, Zo\xC3\xAB";                                 // UTF-8
constexpr const char *kEuro = "\xE2\x82\xAC 10";     // BMPString 20AC 0020 0031 0030
// The first character lies beyond FFFF, so it would not fit the two octets a BMPString gives each
// character; here each takes four.
constexpr const char *kSmile = "\xF0\x9F\x98\x80x";  // UniversalString 0001F600 00000078
constexpr const char *kCafe = "caf\xC3\xA9";         // T61String 63 61 66 E9

const unsigned char *u(const char *s) { return reinterpret_cast<const unsigned char *>(s); }

// Our value of the record, its strings made from UTF-8 text.
Record *make_record() {
    // ASN1_item_new also creates the mandatory members, so most setters below fill objects that
    // already exist. The caller releases the result with free_record.
    auto *r = reinterpret_cast<Record *>(ASN1_item_new(&kRecord));
    EXPECT_NE(nullptr, r);
    EXPECT_EQ(1, ASN1_INTEGER_set(r->serial, 4660));
    EXPECT_EQ(1, ASN1_UTCTIME_set_string(r->notBefore, "240101120000Z"));
    EXPECT_EQ(1, ASN1_GENERALIZEDTIME_set_string(r->notAfter, "20500101000000Z"));
    EXPECT_EQ(V_ASN1_UTF8STRING, ASN1_mbstring_copy(&r->name, u(kGrusse), -1, MBSTRING_UTF8, B_ASN1_UTF8STRING));
    // DIRSTRING_TYPE leaves the choice of type to the library, and plain letters get
    // PrintableString. The same mask gives T61String for teletex below, as its accented letter is
    // outside the PrintableString set.
    EXPECT_EQ(V_ASN1_PRINTABLESTRING, ASN1_mbstring_copy(&r->country, u("DE"), -1, MBSTRING_ASC, DIRSTRING_TYPE));
    EXPECT_EQ(V_ASN1_IA5STRING, ASN1_mbstring_copy(&r->mail, u("a@example.org"), -1, MBSTRING_UTF8, B_ASN1_IA5STRING));
    EXPECT_EQ(V_ASN1_BMPSTRING, ASN1_mbstring_copy(&r->bmp, u(kEuro), -1, MBSTRING_UTF8, B_ASN1_BMPSTRING));
    EXPECT_EQ(V_ASN1_UNIVERSALSTRING,
              ASN1_mbstring_copy(&r->univ, u(kSmile), -1, MBSTRING_UTF8, B_ASN1_UNIVERSALSTRING));
    EXPECT_EQ(V_ASN1_T61STRING, ASN1_mbstring_copy(&r->teletex, u(kCafe), -1, MBSTRING_UTF8, DIRSTRING_TYPE));
    // NumericString admits digits and the space, so the text uses both.
    EXPECT_EQ(V_ASN1_NUMERICSTRING, ASN1_mbstring_copy(&r->numeric, u("0 42"), -1, MBSTRING_ASC, B_ASN1_NUMERICSTRING));
    EXPECT_EQ(1, ASN1_STRING_set1_text(r->visible, "visible"));
    // DER has one encoding of TRUE, the content octet FF.
    r->flag = 0xFF;
    EXPECT_EQ(1, ASN1_OCTET_STRING_set(r->data, unhex("00FF7F").data(), 3));
    // Two octets with 6 unused bits leave 10 bits, 1010010111. The unused low bits of C0 are zero,
    // as DER requires.
    EXPECT_EQ(1, ASN1_BIT_STRING_set1(r->bits, unhex("A5C0").data(), 2, 6));
    EXPECT_EQ(1, ASN1_ENUMERATED_set(r->kind, 7));
    r->tagged = ASN1_INTEGER_new();
    // -129 is the first value below the one-octet range, whose end is -128 (80), so it needs the
    // two octets FF 7F.
    EXPECT_EQ(1, ASN1_INTEGER_set(r->tagged, -129));
    // Appended out of DER order on purpose: the encoder has to sort them to 2, -1, 300 before the
    // bytes can equal the peer's.
    for (long v : {300L, 2L, -1L}) {
        ASN1_INTEGER *i = ASN1_INTEGER_new();
        EXPECT_EQ(1, ASN1_INTEGER_set(i, v));
        EXPECT_GT(KOVREL_sk_append(r->numbers, i), 0);
    }
    // V_ASN1_NULL with no value writes an explicit NULL parameter, 05 00, which is not the same as
    // leaving the parameter out.
    EXPECT_EQ(1, X509_ALGOR_set0(r->alg, OBJ_nid2obj(NID_RSA_SHA256), V_ASN1_NULL, nullptr));
    return r;
}

void free_record(Record *r) { ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(r), &kRecord); }

// With out null, ASN1_item_i2d allocates the buffer, which is copied and then freed here. A failed
// encoding counts as length 0 and returns an empty vector, besides failing the expectation.
Bytes encode(const void *v, const ASN1_ITEM *it) {
    unsigned char *out = nullptr;
    const int n = ASN1_item_i2d(static_cast<const ASN1_VALUE *>(v), &out, it);
    EXPECT_GT(n, 0);
    Bytes b(out, out + (n > 0 ? n : 0));
    KOVREL_free(out);
    return b;
}

// The decoder moves p past what it has read, so p must end at the end of der; octets left over
// fail the test. The caller owns the result and has to check it for null.
void *decode_all(const Bytes &der, const ASN1_ITEM *it) {
    const unsigned char *p = der.data();
    ASN1_VALUE *v = ASN1_item_d2i(nullptr, &p, static_cast<long>(der.size()), it);
    EXPECT_EQ(der.data() + der.size(), p);
    return v;
}

// The content bytes each string field holds.
struct StringField {
    // The name serves twice, as the label in failures and as the path in the peer's tree, so it
    // must be spelled as in kModule. The member pointer reaches the same field in our record.
    const char *name;
    ASN1_STRING *Record::*field;
    const char *hex;
};
// Content octets alone, without tag and length: the BMPString is 20AC 0020 0031 0030, two octets
// for each of its four characters. BIT STRING stays out of the table because the peer counts its
// length in bits.
const StringField kStrings[] = {
    {"name", &Record::name, "4772C3BCC39F652C205A6FC3AB"},
    {"country", &Record::country, "4445"},
    {"mail", &Record::mail, "61406578616D706C652E6F7267"},
    {"bmp", &Record::bmp, "20AC002000310030"},
    {"univ", &Record::univ, "0001F60000000078"},
    {"teletex", &Record::teletex, "636166E9"},
    {"numeric", &Record::numeric, "30203432"},
    {"visible", &Record::visible, "76697369626C65"},
    {"data", &Record::data, "00FF7F"},
};

// The peer's definitions, parsed once per test from a file of the module.
class Peer {
  public:
    // asn1_parser2tree reads its definitions from a file, so the module text takes a detour
    // through a temporary one. mkstemp writes the final name into path, which therefore has to be
    // a writable array.
    Peer() {
        char path[] = "/tmp/kovrel_peer_XXXXXX";
        const int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        FILE *f = fdopen(fd, "w");
        std::fputs(kModule, f);
        // Closing comes before parsing: it flushes the buffered text to the file, and it also
        // closes fd, which the stream took over.
        std::fclose(f);
        char err[ASN1_MAX_ERROR_DESCRIPTION_SIZE] = {};
        EXPECT_EQ(ASN1_SUCCESS, asn1_parser2tree(path, &defs_, err)) << err;
        unlink(path);
    }
    ~Peer() { asn1_delete_structure(&defs_); }

    // The type is written with its module, as in "KovrelPeer.Record". The new element has no
    // values yet and belongs to the caller, who keeps it in a Node.
    asn1_node element(const char *type) const {
        asn1_node e = nullptr;
        EXPECT_EQ(ASN1_SUCCESS, asn1_create_element(defs_, type, &e)) << type;
        return e;
    }

  private:
    asn1_node defs_ = nullptr;
};

// Owns one element tree and deletes it on every way out of a test, including the early return of a
// failed ASSERT.
struct Node {
    asn1_node n = nullptr;
    ~Node() { asn1_delete_structure(&n); }
};

// Encodes in two passes. The first has no buffer and must end in ASN1_MEM_ERROR, leaving the
// needed length in len; the second writes the octets and sets len to what it really used, hence
// the resize. The empty name stands for the whole element.
Bytes peer_der(asn1_node e) {
    int len = 0;
    char err[ASN1_MAX_ERROR_DESCRIPTION_SIZE] = {};
    EXPECT_EQ(ASN1_MEM_ERROR, asn1_der_coding(e, "", nullptr, &len, err)) << err;
    Bytes out(static_cast<size_t>(len));
    EXPECT_EQ(ASN1_SUCCESS, asn1_der_coding(e, "", out.data(), &len, err)) << err;
    out.resize(static_cast<size_t>(len));
    return out;
}

// The peer reads DER in its strict mode (and deletes the element when it fails).
bool peer_decode(asn1_node &e, const Bytes &der) {
    // The element comes by reference because a failed decode deletes it and clears the pointer.
    // The caller's Node then sees null and does not delete the tree a second time.
    char err[ASN1_MAX_ERROR_DESCRIPTION_SIZE] = {};
    int len = static_cast<int>(der.size());
    // len goes in as the octets available and is compared afterwards with the full size, so that
    // an encoding read in part does not pass.
    const int r = asn1_der_decoding2(&e, der.data(), &len, ASN1_DECODE_FLAG_STRICT_DER, err);
    EXPECT_EQ(ASN1_SUCCESS, r) << err;
    EXPECT_EQ(static_cast<int>(der.size()), len);
    return r == ASN1_SUCCESS;
}

Bytes peer_read(asn1_node e, const char *name) {
    int len = 0;
    // A first call without a buffer asks for the length. ASN1_MEM_ERROR is the usual answer,
    // ASN1_SUCCESS fits an empty value, and anything else, such as an absent field, is a failure.
    const int r = asn1_read_value(e, name, nullptr, &len);
    if (r != ASN1_MEM_ERROR && r != ASN1_SUCCESS) {
        ADD_FAILURE() << name << ": " << r;
        return {};
    }
    // The spare octet gives the second call a real buffer even for an empty value. len still holds
    // the length from the first call and does not count it.
    Bytes out(static_cast<size_t>(len) + 1);
    EXPECT_EQ(ASN1_SUCCESS, asn1_read_value(e, name, out.data(), &len)) << name;
    out.resize(static_cast<size_t>(len));
    return out;
}

// For times, truth values and identifiers the peer counts a closing zero octet in the length; the
// text is cut there. Without a zero the whole value is returned.
std::string peer_text(asn1_node e, const char *name) {
    const Bytes b = peer_read(e, name);
    std::string s(b.begin(), b.end());
    return s.substr(0, s.find('\0'));
}

// What len means depends on the field: octets for strings, bits for a BIT STRING, 0 for an INTEGER
// given as decimal text, and a mere placeholder 1 for words such as "TRUE" and "NEW" and for
// identifiers.
void peer_write(asn1_node e, const char *name, const void *value, int len) {
    EXPECT_EQ(ASN1_SUCCESS, asn1_write_value(e, name, value, len)) << name;
}
void peer_write_text(asn1_node e, const char *name, const char *text) { peer_write(e, name, text, 0); }

// The peer's record with the same values.
void peer_fill(asn1_node e) {
    peer_write_text(e, "serial", "4660");
    // The lengths leave out the literal's closing zero: 13 characters for a UTCTime, 15 for a
    // GeneralizedTime with its four-digit year.
    peer_write(e, "notBefore", "240101120000Z", 13);
    peer_write(e, "notAfter", "20500101000000Z", 15);
    for (const StringField &f : kStrings) {
        const Bytes b = unhex(f.hex);
        peer_write(e, f.name, b.data(), static_cast<int>(b.size()));
    }
    peer_write(e, "flag", "TRUE", 1);
    // The 10 counts bits, not octets. It matches the 2 octets with 6 unused bits in make_record,
    // since 16 - 6 is 10.
    peer_write(e, "bits", unhex("A5C0").data(), 10);
    peer_write_text(e, "kind", "7");
    peer_write_text(e, "tagged", "-129");
    peer_write(e, "hidden", nullptr, 0);  // absent
    for (const char *v : {"300", "2", "-1"}) {
        // "NEW" adds an empty element to the SET OF, and "?LAST" then names it, so the two calls
        // belong together in this order.
        peer_write(e, "numbers", "NEW", 1);
        peer_write_text(e, "numbers.?LAST", v);
    }
    peer_write(e, "alg.algorithm", "1.2.840.113549.1.1.11", 1);
    // An ANY takes a complete encoding, tag and length included, so the NULL is written as 05 00.
    peer_write(e, "alg.parameters", unhex("0500").data(), 2);
}

class Asn1Peer : public kvrl_test::OpenerTest {
  protected:
    Peer peer_;
};

#define PEER_OR_FAIL()

#else

class Asn1Peer : public kvrl_test::OpenerTest {};

// FAIL returns from the function it stands in, so the macro belongs directly in the test body,
// ahead of everything else.
#define PEER_OR_FAIL() \
    FAIL() << "libtasn1 is not in this build (the host build links it when installed; Debian: libtasn1-6-dev)"

#endif

// A SEQUENCE with times, every string type, tags and a SET OF, both ways.
TEST_F(Asn1Peer, RecordBothWays) {
    PEER_OR_FAIL();
#ifdef KOVREL_HAVE_LIBTASN1
    Record *ours = make_record();
    const Bytes der = encode(ours, &kRecord);
    free_record(ours);

    // The peer reads what we wrote.
    Node read;
    read.n = peer_.element("KovrelPeer.Record");
    ASSERT_TRUE(peer_decode(read.n, der));
    // The peer takes INTEGERs as text but hands them back as octets. 4660 arrives as 12 34, and
    // the loop makes 18 * 256 + 52 of it. It adds no sign, so it suits non-negative values.
    EXPECT_EQ("4660", [&] {
        const Bytes b = peer_read(read.n, "serial");  // two's complement
        long v = 0;
        for (unsigned char c : b) {
            v = v * 256 + c;
        }
        return std::to_string(v);
    }());
    EXPECT_EQ("240101120000Z", peer_text(read.n, "notBefore"));
    EXPECT_EQ("20500101000000Z", peer_text(read.n, "notAfter"));
    for (const StringField &f : kStrings) {
        EXPECT_EQ(unhex(f.hex), peer_read(read.n, f.name)) << f.name;
    }
    EXPECT_EQ("TRUE", peer_text(read.n, "flag"));
    {
        unsigned char buf[4] = {};
        int bits = sizeof buf;  // in: the buffer's bytes; out: the bits read
        EXPECT_EQ(ASN1_SUCCESS, asn1_read_value(read.n, "bits", buf, &bits));
        EXPECT_EQ(10, bits);
        EXPECT_EQ(0xA5, buf[0]);
        EXPECT_EQ(0xC0, buf[1]);
    }
    EXPECT_EQ(unhex("07"), peer_read(read.n, "kind"));
    EXPECT_EQ(unhex("FF7F"), peer_read(read.n, "tagged"));  // -129
    EXPECT_EQ(ASN1_ELEMENT_NOT_FOUND, [&] {
        int len = 0;
        return asn1_read_value(read.n, "hidden", nullptr, &len);
    }());
    // DER sorts a SET OF by the encoded octets, not by value: 02 01 02, then 02 01 FF, then 02 02
    // 01 2C. So -1 follows 2, and the length octet puts 300 last. The peer numbers elements from
    // 1.
    EXPECT_EQ(unhex("02"), peer_read(read.n, "numbers.?1"));  // DER order: 02, FF, 012C
    EXPECT_EQ(unhex("FF"), peer_read(read.n, "numbers.?2"));
    EXPECT_EQ(unhex("012C"), peer_read(read.n, "numbers.?3"));
    EXPECT_EQ("1.2.840.113549.1.1.11", peer_text(read.n, "alg.algorithm"));
    EXPECT_EQ(unhex("0500"), peer_read(read.n, "alg.parameters"));

    // The peer writes the same values to the same bytes.
    Node written;
    written.n = peer_.element("KovrelPeer.Record");
    peer_fill(written.n);
    const Bytes theirs = peer_der(written.n);
    EXPECT_EQ(der, theirs);

    // We read what the peer wrote and write it back unchanged.
    auto *r = static_cast<Record *>(decode_all(theirs, &kRecord));
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(4660, ASN1_INTEGER_get(r->serial));
    EXPECT_EQ(-129, ASN1_INTEGER_get(r->tagged));
    EXPECT_EQ(7, ASN1_ENUMERATED_get(r->kind));
    EXPECT_EQ(nullptr, r->hidden);
    EXPECT_NE(0, r->flag);
    EXPECT_EQ(1, ASN1_TIME_check(r->notBefore));
    EXPECT_EQ(V_ASN1_GENERALIZEDTIME, r->notAfter->type);
    for (const StringField &f : kStrings) {
        EXPECT_EQ(unhex(f.hex), bytes_of(r->*f.field)) << f.name;
    }
    EXPECT_EQ(V_ASN1_NUMERICSTRING, r->numeric->type);
    size_t blen = 0;
    int unused = -1;
    ASSERT_EQ(1, ASN1_BIT_STRING_get_length(r->bits, &blen, &unused));
    EXPECT_EQ(2u, blen);
    EXPECT_EQ(6, unused);
    // The peer's strings convert to the UTF-8 we started from.
    for (auto [s, text] : {std::pair{r->bmp, kEuro}, std::pair{r->univ, kSmile}, std::pair{r->teletex, kCafe},
                           std::pair{r->name, kGrusse}}) {
        // The converted text is allocated for the caller and is not taken to end in a zero, so n
        // decides its length. For teletex the four octets 63 61 66 E9 become five, 63 61 66 C3 A9.
        unsigned char *utf8 = nullptr;
        const int n = ASN1_STRING_to_UTF8(&utf8, s);
        ASSERT_GE(n, 0);
        EXPECT_EQ(std::string(text), std::string(reinterpret_cast<char *>(utf8), static_cast<size_t>(n)));
        KOVREL_free(utf8);
    }
    EXPECT_EQ(NID_RSA_SHA256, OBJ_obj2nid(r->alg->algorithm));
    EXPECT_EQ(theirs, encode(r, &kRecord));
    free_record(r);
#endif
}

// AlgorithmIdentifiers with a NULL, an OID and no parameter, both ways.
TEST_F(Asn1Peer, AlgorithmIdentifiers) {
    PEER_OR_FAIL();
#ifdef KOVREL_HAVE_LIBTASN1
    struct Case {
        const char *oid;
        const char *param;  // DER, "" for none
    };
    const Case kCases[] = {
        {"1.2.840.113549.1.1.11", "0500"},
        {"1.2.840.10045.2.1", "06082A8648CE3D030107"},  // ecPublicKey, prime256v1
        {"2.16.840.1.101.3.4.2.1", ""},                 // sha256, no parameter
        {"1.3.6.1.4.1.11129.2.4.2", "3003020105"},      // an identifier we do not know
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.oid);
        X509_ALGOR *a = X509_ALGOR_new();
        ASSERT_NE(nullptr, a);
        ASN1_OBJECT *o = OBJ_txt2obj(c.oid, 1);
        ASSERT_NE(nullptr, o);
        const Bytes param = unhex(c.param);
        // Stays null when the case has no parameter; the type passed to X509_ALGOR_set0 is then
        // -1, which leaves the field out altogether.
        ASN1_TYPE *t = nullptr;
        if (!param.empty()) {
            const unsigned char *p = param.data();
            t = d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(param.size()));
            ASSERT_NE(nullptr, t);
        }
        ASSERT_EQ(1, X509_ALGOR_set0(a, o, t != nullptr ? t->type : -1, t != nullptr ? t->value.ptr : nullptr));
        if (t != nullptr) {
            // Without this, ASN1_TYPE_free would release the value that the algorithm identifier
            // still needs for encoding and frees itself later.
            t->value.ptr = nullptr;  // taken over by the algorithm identifier
            t->type = V_ASN1_NULL;
            ASN1_TYPE_free(t);
        }
        const Bytes der = encode(a, X509_ALGOR_it());
        X509_ALGOR_free(a);

        Node read;
        read.n = peer_.element("KovrelPeer.AlgorithmIdentifier");
        ASSERT_TRUE(peer_decode(read.n, der));
        EXPECT_EQ(c.oid, peer_text(read.n, "algorithm"));
        if (param.empty()) {
            int len = 0;
            EXPECT_EQ(ASN1_ELEMENT_NOT_FOUND, asn1_read_value(read.n, "parameters", nullptr, &len));
        } else {
            EXPECT_EQ(param, peer_read(read.n, "parameters"));
        }

        Node written;
        written.n = peer_.element("KovrelPeer.AlgorithmIdentifier");
        peer_write(written.n, "algorithm", c.oid, 1);
        // A null value of length 0 removes the optional field, so the case without a parameter
        // ends after the identifier on both sides.
        peer_write(written.n, "parameters", param.empty() ? nullptr : param.data(), static_cast<int>(param.size()));
        const Bytes theirs = peer_der(written.n);
        EXPECT_EQ(der, theirs);
        auto *back = static_cast<X509_ALGOR *>(decode_all(theirs, X509_ALGOR_it()));
        ASSERT_NE(nullptr, back);
        char text[64];
        // The last argument asks for dotted numbers even where the identifier has a name, so the
        // text can be compared with c.oid.
        OBJ_obj2txt(text, sizeof text, back->algorithm, 1);
        EXPECT_STREQ(c.oid, text);
        EXPECT_EQ(param.empty(), back->parameter == nullptr);
        EXPECT_EQ(theirs, encode(back, X509_ALGOR_it()));
        X509_ALGOR_free(back);
    }
#endif
}

// A SET OF ANY of several types: both sides sort it the same way.
TEST_F(Asn1Peer, SetOfAnyOrder) {
    PEER_OR_FAIL();
#ifdef KOVREL_HAVE_LIBTASN1
    // Deliberately unsorted. By encoded octets the order is 0101FF, 020180, 02020080, 0500,
    // 0C03C3A961, 1E0220AC, 3003020105; the two INTEGERs share a tag, and their length octets
    // decide between them.
    const char *kElements[] = {"0C03C3A961", "0500", "020180", "3003020105", "1E0220AC", "0101FF", "02020080"};
    KOVREL_SK *set = KOVREL_sk_create();
    Node written;
    written.n = peer_.element("KovrelPeer.Mixed");
    for (const char *e : kElements) {
        const Bytes b = unhex(e);
        const unsigned char *p = b.data();
        ASN1_TYPE *t = d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(b.size()));
        ASSERT_NE(nullptr, t) << e;
        ASSERT_GT(KOVREL_sk_append(set, t), 0);
        peer_write(written.n, "", "NEW", 1);
        peer_write(written.n, "?LAST", b.data(), static_cast<int>(b.size()));
    }
    const Bytes ours = encode(set, ASN1_SET_ANY_it());
    const Bytes theirs = peer_der(written.n);
    EXPECT_EQ(theirs, ours);
    Node read;
    read.n = peer_.element("KovrelPeer.Mixed");
    ASSERT_TRUE(peer_decode(read.n, ours));
    int count = 0;
    ASSERT_EQ(ASN1_SUCCESS, asn1_number_of_elements(read.n, "", &count));
    EXPECT_EQ(7, count);
    auto *back = static_cast<KOVREL_SK *>(decode_all(theirs, ASN1_SET_ANY_it()));
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(7, KOVREL_sk_count(back));
    EXPECT_EQ(theirs, encode(back, ASN1_SET_ANY_it()));
    ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(back), ASN1_SET_ANY_it());
    // Freeing through the item releases the elements together with the stack.
    ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(set), ASN1_SET_ANY_it());
#endif
}

}  // namespace
