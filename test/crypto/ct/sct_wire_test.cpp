// SCTs and SCT lists in their RFC 6962 section 3.2 forms: hand-built
// encodings decoded, written back and refused, the DER OCTET STRING of the
// extensions, the base64 fields and the extension methods that read lists
// out of certificates and OCSP responses.
#include "test/crypto/ct/ct_support.h"
#include "test/support/opener.h"

#include <kovrel/asn1.h>
#include <kovrel/objects.h>
#include <kovrel/x509v3.h>

#include "internal/mem.h"
#include "internal/sct.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

using ct_test::Bytes;
using ct_test::cat;
using ct_test::ct_reasons;
using ct_test::list_of;
using ct_test::prefixed;
using ct_test::v1_sct;

// Feeds hand-built or damaged bytes to the SCT decoders and compares the results, mostly by
// encoding them again and expecting the starting bytes. Refusals are driven by tables: a row names
// its input and the reason codes the call must leave in the error queue, oldest first. That queue
// is shared state, and ct_reasons() empties it as it reads, so a test that provokes errors without
// comparing them has to drain or clear it before the next comparison. Owned and List free their
// object at scope end; SCTs and lists held in raw pointers are freed by hand, once, even where two
// pointers name the same object.
class SctWire : public kvrl_test::OpenerTest {};

using Owned = kvrl::Owned<SCT, SCT_free>;
using List = kvrl::Owned<KOVREL_SK, SCT_LIST_free>;

// Eight bytes shaped as a DER SEQUENCE of the INTEGERs 1 and 2. The tests here only carry it
// through the codecs; its length of 8 enters the size sums below.
const Bytes kSig = {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02};

// One SCT: decoded fields, the bytes it consumed, and the same bytes back.
TEST_F(SctWire, DecodesAndWritesBackOneSct) {
    // The pair 4, 3 is the hash and signature algorithm as TLS numbers them, SHA-256 and ECDSA,
    // which is why the NID checked below is ecdsa-with-SHA256.
    const Bytes raw = v1_sct(0x0102030405060708ULL, {0xE1, 0xE2}, 4, 3, kSig);
    // The fixed part is 1 version byte, 32 of log id, 8 of timestamp, 2 of extensions length, 2 of
    // algorithms and 2 of signature length, 47 in all. With 2 extension bytes and 8 of signature
    // the SCT is 57 bytes long.
    ASSERT_EQ(47u + 2 + kSig.size(), raw.size());
    const unsigned char *p = raw.data();
    // Passing a live SCT tests the replacing form of the call. Afterwards held and sct are the
    // same pointer, so the one SCT_free(sct) below is enough and a second through held would be a
    // double free.
    SCT *held = SCT_new();
    SCT *sct = o2i_SCT(&held, &p, raw.size());
    ASSERT_NE(sct, nullptr);
    EXPECT_EQ(held, sct) << "the old SCT replaced";
    EXPECT_EQ(raw.data() + raw.size(), p);
    EXPECT_EQ(SCT_VERSION_V1, SCT_get_version(sct));
    EXPECT_EQ(0x0102030405060708ULL, SCT_get_timestamp(sct));
    EXPECT_EQ(NID_ecdsa_with_SHA256, SCT_get_signature_nid(sct));
    unsigned char *q = nullptr;
    EXPECT_EQ(32u, SCT_get0_log_id(sct, &q));
    // The log id sits right after the version byte, at offsets 1 to 32.
    EXPECT_EQ(Bytes(raw.begin() + 1, raw.begin() + 33), Bytes(q, q + 32));
    EXPECT_EQ(2u, SCT_get0_extensions(sct, &q));
    EXPECT_EQ(kSig.size(), SCT_get0_signature(sct, &q));
    EXPECT_EQ(raw, ct_test::encoded(sct));

    // The three output conventions: measure, allocate, write and advance.
    EXPECT_EQ(static_cast<int>(raw.size()), i2o_SCT(sct, nullptr));
    // Three spare bytes of 0xEE follow the 57 needed, so a write past the end shows up at buf[57]
    // instead of running off the buffer.
    Bytes buf(raw.size() + 3, 0xEE);
    unsigned char *w = buf.data();
    EXPECT_EQ(static_cast<int>(raw.size()), i2o_SCT(sct, &w));
    EXPECT_EQ(buf.data() + raw.size(), w);
    EXPECT_EQ(raw, Bytes(buf.begin(), buf.begin() + static_cast<long>(raw.size())));
    EXPECT_EQ(0xEE, buf[raw.size()]);
    SCT_free(sct);

    // Bytes after the signature inside the given length are skipped.
    const Bytes padded = cat(raw, {9, 9});
    // The pointer has to end behind the two extra bytes, as the caller's length covers them, while
    // the encoding that comes back is the 57 bytes without them.
    p = padded.data();
    Owned again(o2i_SCT(nullptr, &p, padded.size()));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(padded.data() + padded.size(), p);
    EXPECT_EQ(raw, ct_test::encoded(again.get()));
}

// Malformed SCTs, each with the reasons it leaves, oldest first.
TEST_F(SctWire, RefusesMalformedScts) {
    // With no extensions this is 47 + 8 = 55 bytes. The cuts in the rows follow from the layout:
    // 43 bytes end just after the extensions length, and 47 just after the signature length, which
    // still promises 8 bytes.
    const Bytes good = v1_sct(1, {}, 4, 1, kSig);
    // The too-long row is filled with 1, so its version byte is not v1 and the v1 field checks do
    // not explain the refusal: 65,536 is one more than a two-byte length can state.
    struct Row {
        const char *name;
        Bytes raw;
        std::vector<int> reasons;
    } const rows[] = {
        {"42 bytes", Bytes(good.begin(), good.begin() + 42), {CT_R_SCT_INVALID}},
        {"extensions past the end",
         [&] {
             // Offsets 41 and 42 hold the extensions length, after 1 + 32 + 8 bytes. It now claims
             // 200 where only 12 bytes are left.
             Bytes b = good;
             b[41] = 0;
             b[42] = 200;
             return b;
         }(),
         {CT_R_SCT_INVALID}},
        {"signature length past the end",
         Bytes(good.begin(), good.end() - 1),
         {CT_R_SCT_INVALID_SIGNATURE, CT_R_SCT_INVALID}},
        {"DSA", v1_sct(1, {}, 4, 2, kSig), {CT_R_SCT_INVALID_SIGNATURE, CT_R_SCT_INVALID}},
        {"SHA-384", v1_sct(1, {}, 5, 3, kSig), {CT_R_SCT_INVALID_SIGNATURE, CT_R_SCT_INVALID}},
        {"no signature part", Bytes(good.begin(), good.begin() + 43), {CT_R_SCT_INVALID_SIGNATURE, CT_R_SCT_INVALID}},
        {"signature part of 4 bytes",
         Bytes(good.begin(), good.begin() + 47),
         {CT_R_SCT_INVALID_SIGNATURE, CT_R_SCT_INVALID}},
        {"empty", {}, {CT_R_SCT_INVALID}},
        {"too long", Bytes(65536, 1), {CT_R_SCT_INVALID}},
    };
    for (const Row &row : rows) {
        const unsigned char *p = row.raw.data();
        SCT *held = nullptr;
        EXPECT_EQ(nullptr, o2i_SCT(&held, &p, row.raw.size())) << row.name;
        EXPECT_EQ(nullptr, held) << row.name;
        // A refused input must leave the caller's pointer where it was, so that the caller can
        // still tell where the bad SCT begins.
        EXPECT_EQ(row.raw.data(), p) << row.name;
        EXPECT_EQ(row.reasons, ct_reasons()) << row.name;
    }
}

// An SCT of another version is kept as its bytes and written back unchanged.
TEST_F(SctWire, UnknownVersionsRoundTripByteForByte) {
    // Version v1 is the byte 0, so 1 and 0xFF are both unknown. The one-byte input shows that the
    // 43-byte minimum of a v1 SCT does not apply to them.
    for (const Bytes &raw : {Bytes{1}, Bytes{1, 0, 0, 0}, cat({0xFF}, Bytes(300, 0x5A))}) {
        const unsigned char *p = raw.data();
        Owned sct(o2i_SCT(nullptr, &p, raw.size()));
        ASSERT_NE(sct, nullptr);
        EXPECT_EQ(static_cast<int>(raw[0]), static_cast<int>(SCT_get_version(sct.get())));
        // The signature algorithm of an unknown version is not read from its bytes, so there is no
        // NID to give.
        EXPECT_EQ(NID_UNDEF, SCT_get_signature_nid(sct.get()));
        EXPECT_EQ(raw, ct_test::encoded(sct.get()));
    }
}

// Lists of zero, one and three SCTs go through both the plain and the DER form. The third mixes
// two logs and an unknown version, so the order and the opaque bytes have to survive as well.
TEST_F(SctWire, ListsRoundTrip) {
    const Bytes a = v1_sct(1, {}, 4, 1, kSig), b = v1_sct(2, {7}, 4, 3, kSig, ct_test::log_id_bytes(0x40));
    const Bytes unknown = {2, 0xAB};
    for (const std::vector<Bytes> &items : std::vector<std::vector<Bytes>>{{}, {a}, {a, b, unknown}}) {
        const Bytes raw = list_of(items);
        const unsigned char *p = raw.data();
        List list(o2i_SCT_LIST(nullptr, &p, raw.size()));
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(raw.data() + raw.size(), p);
        ASSERT_EQ(static_cast<int>(items.size()), KOVREL_sk_count(list.get()));
        EXPECT_EQ(raw, ct_test::encoded_list(list.get()));
        EXPECT_EQ(static_cast<int>(raw.size()), i2o_SCT_LIST(list.get(), nullptr));

        // The DER form: an OCTET STRING of exactly that list.
        unsigned char *der = nullptr;
        const int n = i2d_SCT_LIST(list.get(), &der);
        ASSERT_GT(n, 0);
        // DER writes a length below 128 in one octet and one from 128 to 255 as 0x81 and an octet.
        // The three lists are 2, 59 and 121 bytes long (2 + 57 + 58 + 4 for the last), so the last
        // begins 04 79.
        const Bytes want_der = cat(raw.size() < 128 ? Bytes{0x04, static_cast<uint8_t>(raw.size())}
                                                    : Bytes{0x04, 0x81, static_cast<uint8_t>(raw.size())},
                                   raw);
        EXPECT_EQ(want_der, Bytes(der, der + n));
        const unsigned char *d = der;
        List back(d2i_SCT_LIST(nullptr, &d, n));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(der + n, d);
        EXPECT_EQ(raw, ct_test::encoded_list(back.get()));
        // With der null on entry, i2d_SCT_LIST allocated the buffer, and it is the caller's to
        // free.
        KOVREL_free(der);
    }
}

// A caller's list is emptied and filled; on failure it keeps what was
// read, a list made by the call is gone, and *out is left alone.
TEST_F(SctWire, CallersListsAreRefilled) {
    const Bytes a = v1_sct(1, {}, 4, 1, kSig);
    KOVREL_SK *mine = KOVREL_sk_create();
    // Two blank SCTs go in first, so the count of 1 after decoding proves that they were removed
    // and not added to.
    ASSERT_LT(0, KOVREL_sk_append(mine, SCT_new()));
    ASSERT_LT(0, KOVREL_sk_append(mine, SCT_new()));
    const Bytes one = list_of({a});
    const unsigned char *p = one.data();
    EXPECT_EQ(mine, o2i_SCT_LIST(&mine, &p, one.size()));
    EXPECT_EQ(1, KOVREL_sk_count(mine));

    // The third item is ten zero bytes: version v1, but far below the 43 bytes such an SCT needs.
    // Decoding therefore stops after two good items.
    const Bytes bad = list_of({a, a, Bytes(10, 0)});
    p = bad.data();
    EXPECT_EQ(nullptr, o2i_SCT_LIST(&mine, &p, bad.size()));
    EXPECT_EQ(bad.data(), p);
    EXPECT_EQ(2, KOVREL_sk_count(mine)) << "the SCTs read before the bad one stay";
    // Called only to empty the queue of what the refused list left.
    ct_reasons();
    SCT_LIST_free(mine);

    // Now the call has to make the list itself. On failure none must stay null, or it would point
    // at a freed list; on success it names the same list as the return value, so that is freed
    // once.
    KOVREL_SK *none = nullptr;
    p = bad.data();
    EXPECT_EQ(nullptr, o2i_SCT_LIST(&none, &p, bad.size()));
    EXPECT_EQ(nullptr, none);
    p = one.data();
    KOVREL_SK *made = o2i_SCT_LIST(&none, &p, one.size());
    EXPECT_EQ(made, none);
    SCT_LIST_free(made);
    ERR_clear_all();
}

TEST_F(SctWire, RefusesMalformedLists) {
    const Bytes a = v1_sct(1, {}, 4, 1, kSig);
    // One item of 57 bytes, the two-byte length and the 55-byte SCT. The first two rows claim 56
    // and 58 for it, one off on either side.
    const Bytes body = prefixed(a);
    // A flaw in the list's own lengths gives CT_R_SCT_LIST_INVALID, while a flaw inside an item
    // gives the SCT's own reason with nothing added by the list.
    struct Row {
        const char *name;
        Bytes raw;
        std::vector<int> reasons;
    } const rows[] = {
        {"outer length too small", cat({0x00, static_cast<uint8_t>(body.size() - 1)}, body), {CT_R_SCT_LIST_INVALID}},
        {"outer length too big", cat({0x00, static_cast<uint8_t>(body.size() + 1)}, body), {CT_R_SCT_LIST_INVALID}},
        {"one byte", {0x00}, {CT_R_SCT_LIST_INVALID}},
        {"item length 0", {0x00, 0x02, 0x00, 0x00}, {CT_R_SCT_LIST_INVALID}},
        {"item length past the end", {0x00, 0x03, 0x00, 0x05, 0x01}, {CT_R_SCT_LIST_INVALID}},
        {"half an item length", prefixed(cat(body, {0x00})), {CT_R_SCT_LIST_INVALID}},
        {"a bad SCT", list_of({Bytes(a.begin(), a.begin() + 42)}), {CT_R_SCT_INVALID}},
        {"65,536 bytes", cat({0xFF, 0xFE}, Bytes(65534, 0)), {CT_R_SCT_LIST_INVALID}},
    };
    for (const Row &row : rows) {
        const unsigned char *p = row.raw.data();
        EXPECT_EQ(nullptr, o2i_SCT_LIST(nullptr, &p, row.raw.size())) << row.name;
        EXPECT_EQ(row.reasons, ct_reasons()) << row.name;
    }
    // The DER form refuses what is no OCTET STRING and what holds a bad list.
    const Bytes not_octets = {0x03, 0x02, 0x00, 0x00};
    // The OCTET STRING itself is well formed. Its contents, 00 01, are a list that claims one byte
    // and has none.
    const Bytes bad_inside = {0x04, 0x02, 0x00, 0x01};
    for (const Bytes &der : {not_octets, bad_inside}) {
        const unsigned char *p = der.data();
        EXPECT_EQ(nullptr, d2i_SCT_LIST(nullptr, &p, static_cast<long>(der.size())));
        EXPECT_EQ(der.data(), p);
    }
    ERR_clear_all();
}

// A list whose total would pass 65,535 bytes is not written.
TEST_F(SctWire, ListsPastTheLimitAreNotWritten) {
    // This SCT takes 47 + 30,000 + 8 = 30,055 bytes, or 30,057 with its item length. Two make a
    // list of 60,116 bytes, which fits; a third brings it to 90,173, past 65,535.
    const Bytes big = v1_sct(1, Bytes(30000, 1), 4, 1, kSig);
    const unsigned char *p = big.data();
    KOVREL_SK *list = KOVREL_sk_create();
    for (int i = 0; i < 2; ++i) {
        p = big.data();
        // The list owns the decoded SCTs from here on, and SCT_LIST_free releases them with it.
        ASSERT_LT(0, KOVREL_sk_append(list, o2i_SCT(nullptr, &p, big.size())));
    }
    EXPECT_GT(i2o_SCT_LIST(list, nullptr), 0) << "two fit";
    p = big.data();
    ASSERT_LT(0, KOVREL_sk_append(list, o2i_SCT(nullptr, &p, big.size())));
    unsigned char *out = nullptr;
    ERR_clear_all();
    EXPECT_EQ(-1, i2o_SCT_LIST(list, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(-1, i2o_SCT_LIST(list, nullptr));
    EXPECT_EQ(-1, i2d_SCT_LIST(list, &out));
    EXPECT_EQ((std::vector<int>{CT_R_SCT_LIST_INVALID, CT_R_SCT_LIST_INVALID, CT_R_SCT_LIST_INVALID}), ct_reasons());
    // Nor into a caller's buffer, whatever its size: not a byte is written.
    Bytes mine(4, 0xAA);
    // The call gets no buffer size, so it cannot notice that four bytes are too few. The total has
    // to be checked before the first byte is written, or this would overrun the buffer.
    unsigned char *at = mine.data();
    EXPECT_EQ(-1, i2o_SCT_LIST(list, &at));
    EXPECT_EQ(mine.data(), at);
    EXPECT_EQ(Bytes(4, 0xAA), mine);
    EXPECT_EQ(std::vector<int>{CT_R_SCT_LIST_INVALID}, ct_reasons());

    // An incomplete SCT stops the list too; a list written into a new
    // buffer says that its measuring failed.
    SCT_LIST_free(list);
    list = KOVREL_sk_create();
    ASSERT_LT(0, KOVREL_sk_append(list, SCT_new()));
    EXPECT_EQ(-1, i2o_SCT_LIST(list, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ((std::vector<int>{CT_R_SCT_NOT_SET, CT_R_SCT_LIST_INVALID}), ct_reasons());
    EXPECT_EQ(-1, i2o_SCT_LIST(list, nullptr));
    EXPECT_EQ(std::vector<int>{CT_R_SCT_NOT_SET}, ct_reasons());
    SCT_LIST_free(list);
}

TEST_F(SctWire, Base64Decoding) {
    struct Row {
        const char *text;
        int len;
        Bytes bytes;
    } const rows[] = {
        {"", 0, {}},          {"AAA=", 2, {0, 0}}, {"AA==", 1, {0}},    {"AA==\n", 1, {0}},
        {"AA==\r\n", 1, {0}}, {"AA== \t", 1, {0}}, {"/w==", 1, {0xFF}}, {"AQID", 3, {1, 2, 3}},
        {"A===", -1, {}},     {"A", -1, {}},       {"A*==", -1, {}},
    };
    for (const Row &row : rows) {
        // A marker that is neither null nor a real buffer: for empty text the null found below
        // must then have been stored by the call. After a failure the pointer is neither read nor
        // freed.
        unsigned char *out = reinterpret_cast<unsigned char *>(1);
        const int n = ct_base64_decode(row.text, &out);
        EXPECT_EQ(row.len, n) << '"' << row.text << '"';
        if (n > 0) {
            EXPECT_EQ(row.bytes, Bytes(out, out + n)) << row.text;
            KOVREL_free(out);
        } else if (n == 0) {
            EXPECT_EQ(nullptr, out);
        }
    }
    ERR_clear_all();
    unsigned char *out = nullptr;
    EXPECT_EQ(-1, ct_base64_decode("A*==", &out));
    EXPECT_EQ(std::vector<int>{CT_R_BASE64_DECODE_ERROR}, ct_reasons());
}

// A separate encoder, so the inputs of the next test do not rest on the library's own base64.
// Three bytes are packed into 24 bits and cut into four 6-bit indexes: 01 02 03 gives 0, 16, 8, 3,
// which is AQID. An absent byte counts as zero bits and its character becomes '=', so FF alone
// gives /w==. Empty input gives empty text.
std::string b64(const Bytes &b) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < b.size(); i += 3) {
        uint32_t w = static_cast<uint32_t>(b[i]) << 16;
        if (i + 1 < b.size()) {
            w |= static_cast<uint32_t>(b[i + 1]) << 8;
        }
        if (i + 2 < b.size()) {
            w |= b[i + 2];
        }
        out += kAlphabet[(w >> 18) & 63];
        out += kAlphabet[(w >> 12) & 63];
        out += i + 1 < b.size() ? kAlphabet[(w >> 6) & 63] : '=';
        out += i + 2 < b.size() ? kAlphabet[w & 63] : '=';
    }
    return out;
}

TEST_F(SctWire, SctsFromBase64) {
    const Bytes id = ct_test::log_id_bytes(9);
    // The signature part as it stands in an SCT: SHA-256, ECDSA, a two-byte length of 3, then
    // three signature bytes.
    const Bytes sigpart = {4, 3, 0, 3, 0xA, 0xB, 0xC};
    Owned sct(SCT_new_from_base64(0, b64(id).c_str(), CT_LOG_ENTRY_TYPE_PRECERT, 1234, "", b64(sigpart).c_str()));
    ASSERT_NE(sct, nullptr);
    // The entry type is not part of the encoded SCT, so it can only come from the argument.
    EXPECT_EQ(CT_LOG_ENTRY_TYPE_PRECERT, SCT_get_log_entry_type(sct.get()));
    EXPECT_EQ(v1_sct(1234, {}, 4, 3, {0xA, 0xB, 0xC}, id), ct_test::encoded(sct.get()));

    // A line end after the text changes nothing.
    Owned lined(SCT_new_from_base64(0, (b64(id) + "\n").c_str(), CT_LOG_ENTRY_TYPE_X509, 1, "AA==\n",
                                    (b64(sigpart) + "\n").c_str()));
    ASSERT_NE(lined, nullptr);
    unsigned char *ext = nullptr;
    // The text AA== stands for a single zero byte; a line end counted as data would change this
    // length.
    EXPECT_EQ(1u, SCT_get0_extensions(lined.get(), &ext));

    // The version field is the wire value, one less than the version's name, so 1 is version 2.
    // The bad signature row is valid base64 with a fitting length, and its fault is algorithm 2,
    // DSA.
    struct Row {
        const char *name;
        unsigned char version;
        std::string id, ext, sig;
        int entry;
        std::vector<int> reasons;
    } const rows[] = {
        {"version 2", 1, b64(id), "", b64(sigpart), 0, {CT_R_UNSUPPORTED_VERSION, CT_R_SCT_UNSUPPORTED_VERSION}},
        {"bad id", 0, "*", "", b64(sigpart), 0, {CT_R_BASE64_DECODE_ERROR, CT_R_BASE64_DECODE_ERROR}},
        {"short id", 0, b64(Bytes(31, 1)), "", b64(sigpart), 0, {CT_R_INVALID_LOG_ID_LENGTH}},
        {"bad extensions", 0, b64(id), "A===", b64(sigpart), 0, {CT_R_BASE64_DECODE_ERROR}},
        {"bad signature", 0, b64(id), "", b64({4, 2, 0, 1, 1}), 0, {CT_R_SCT_INVALID_SIGNATURE}},
        {"empty signature", 0, b64(id), "", "", 0, {CT_R_SCT_INVALID_SIGNATURE}},
        {"entry type", 0, b64(id), "", b64(sigpart), 2, {CT_R_UNSUPPORTED_ENTRY_TYPE}},
    };
    for (const Row &row : rows) {
        // The cast lets a row pass 2, which is neither of the two entry types.
        EXPECT_EQ(nullptr, SCT_new_from_base64(row.version, row.id.c_str(), static_cast<ct_log_entry_type_t>(row.entry),
                                               0, row.ext.c_str(), row.sig.c_str()))
            << row.name;
        EXPECT_EQ(row.reasons, ct_reasons()) << row.name;
    }
}

// The extension methods: a certificate's list stamps source 2, an OCSP
// response's source 3; both print with a line end between SCTs.
TEST_F(SctWire, ExtensionMethodsStampTheSourceAndPrint) {
    const Bytes list = list_of({v1_sct(1, {}, 4, 1, kSig), v1_sct(2, {}, 4, 3, kSig)});
    // The list is 2 + 57 + 57 = 116 bytes, below 128, so a single length octet (0x74) is right. A
    // longer list would need the 0x81 form.
    const Bytes der = cat({0x04, static_cast<uint8_t>(list.size())}, list);
    struct Row {
        int nid;
        sct_source_t source;
        ct_log_entry_type_t entry;
    } const rows[] = {
        {NID_ct_precert_scts, SCT_SOURCE_X509V3_EXTENSION, CT_LOG_ENTRY_TYPE_PRECERT},
        {NID_ct_cert_scts, SCT_SOURCE_OCSP_STAPLED_RESPONSE, CT_LOG_ENTRY_TYPE_X509},
    };
    for (const Row &row : rows) {
        const X509V3_EXT_METHOD *m = X509V3_EXT_get_nid(row.nid);
        ASSERT_NE(m, nullptr) << row.nid;
        const unsigned char *p = der.data();
        auto *got = static_cast<KOVREL_SK *>(m->d2i(nullptr, &p, static_cast<long>(der.size())));
        ASSERT_NE(got, nullptr);
        ASSERT_EQ(2, KOVREL_sk_count(got));
        for (int i = 0; i < 2; ++i) {
            const auto *sct = static_cast<const SCT *>(KOVREL_sk_get(got, i));
            // Both rows decode the same bytes, so source and entry type can only come from the
            // method chosen by NID.
            EXPECT_EQ(row.source, SCT_get_source(sct));
            EXPECT_EQ(row.entry, SCT_get_log_entry_type(sct));
        }
        unsigned char *back = nullptr;
        const int n = m->i2d(got, &back);
        // The stamps must not reach the encoding, which has to equal the input again.
        EXPECT_EQ(der, Bytes(back, back + n));
        KOVREL_free(back);
        kvrl_test::BioSink sink;
        EXPECT_EQ(1, m->i2r(m, got, sink.bio(), 4));
        const std::string text = sink.text();
        // Position 0 means that the text starts with the heading, indented by the 4 passed to i2r;
        // the fields stand 4 deeper.
        EXPECT_EQ(0u, text.find("    Signed Certificate Timestamp:\n        Version   : v1 (0x0)"));
        // The first heading has no line end before it, so this match can only be a later SCT's.
        EXPECT_NE(std::string::npos, text.find("\n    Signed Certificate Timestamp:")) << text;
        // The decoded list belongs to the caller and is released through the method that made it.
        m->ext_free(got);
    }
}

}  // namespace
