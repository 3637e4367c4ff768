// Identifier-and-length headers and object identifiers.  The first byte
// chooses what the rest is:
//   0  a run of BER elements: every header read stays within the input and
//      reads back the same once written again;
//   1  OBJECT IDENTIFIER content octets: accepted content prints as dotted
//      text that converts back to the same octets, and survives DER;
//   2  dotted text: what converts prints as text that converts to the same
//      octets again.
#include "fuzz/fuzz.h"

#include <kovrel/asn1.h>
#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>

#include "internal/asn1.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

void headers(std::span<const uint8_t> in) {
    const unsigned char *p = in.data();
    const unsigned char *end = in.data() + in.size();
    for (int steps = 0; p < end && steps < 4096; ++steps) {
        const unsigned char *start = p;
        long len = 0;
        int tag = 0, xclass = 0;
        const int ret = ASN1_get_object(&p, &len, &tag, &xclass, end - p);
        FUZZ_CHECK(p >= start && p <= end);
        if (ret & 0x80) {
            return;  // the rest does not parse, or runs past the input
        }
        FUZZ_CHECK(len >= 0 && tag >= 0 && (xclass & ~V_ASN1_PRIVATE) == 0);
        const int constructed = (ret & 0x01) ? 2 : (ret & V_ASN1_CONSTRUCTED) ? 1 : 0;
        unsigned char again[16];
        unsigned char *q = again;
        ASN1_put_object(&q, constructed, static_cast<int>(len), tag, xclass);
        const long header = q - again;
        FUZZ_CHECK(header <= p - start);  // the written form is the shortest
        const int total = ASN1_object_size(constructed, static_cast<int>(len), tag);
        FUZZ_CHECK(total == -1 || total == header + len + (constructed == 2 ? 2 : 0));
        const unsigned char *r = again;
        long len2 = -1;
        int tag2 = -1, xclass2 = -1;
        const int ret2 = ASN1_get_object(&r, &len2, &tag2, &xclass2, header + len);
        FUZZ_CHECK(ret2 == ret && r == q && tag2 == tag && xclass2 == xclass && len2 == len);
        if (constructed == 0) {
            p += len;  // skip the content; constructed content holds the next headers
        }
    }
}

void content(std::span<const uint8_t> in) {
    const unsigned char *p = in.data();
    ASN1_OBJECT *o = kvrl::asn1::kvrl_c2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(in.size()));
    if (o == nullptr) {
        FUZZ_CHECK(p == in.data());
        return;
    }
    FUZZ_CHECK(p == in.data() + in.size());
    FUZZ_CHECK(OBJ_length(o) == static_cast<int>(in.size()));
    FUZZ_CHECK(std::memcmp(OBJ_get0_data(o), in.data(), in.size()) == 0);
    const int n = OBJ_obj2txt(nullptr, 0, o, 1);
    if (n > 0) {
        std::vector<char> text(static_cast<size_t>(n) + 1);
        FUZZ_CHECK(OBJ_obj2txt(text.data(), n + 1, o, 1) == n);
        FUZZ_CHECK(std::strlen(text.data()) == static_cast<size_t>(n));
        ASN1_OBJECT *back = OBJ_txt2obj(text.data(), 1);
        FUZZ_CHECK(back != nullptr && OBJ_cmp(o, back) == 0);
        ASN1_OBJECT_free(back);
    } else {
        FUZZ_CHECK(n == -1 && in.size() > 586);
    }
    unsigned char *der = nullptr;
    const int dlen = i2d_ASN1_OBJECT(o, &der);
    FUZZ_CHECK(dlen > static_cast<int>(in.size()) && der != nullptr);
    const unsigned char *d = der;
    ASN1_OBJECT *decoded = d2i_ASN1_OBJECT(nullptr, &d, dlen);
    FUZZ_CHECK(decoded != nullptr && d == der + dlen && OBJ_cmp(o, decoded) == 0);
    ASN1_OBJECT_free(decoded);
    KOVREL_free(der);
    ASN1_OBJECT_free(o);
}

void text(std::span<const uint8_t> in) {
    const std::string t(reinterpret_cast<const char *>(in.data()), in.size());
    const int n = a2d_ASN1_OBJECT(nullptr, 0, t.data(), static_cast<int>(t.size()));
    if (n <= 0) {
        return;
    }
    std::vector<unsigned char> c(static_cast<size_t>(n));
    FUZZ_CHECK(a2d_ASN1_OBJECT(c.data(), n, t.data(), static_cast<int>(t.size())) == n);
    ASN1_OBJECT *o = ASN1_OBJECT_create(0, c.data(), n, nullptr, nullptr);
    FUZZ_CHECK(o != nullptr);
    const int len = OBJ_obj2txt(nullptr, 0, o, 1);
    if (len > 0) {
        std::vector<char> printed(static_cast<size_t>(len) + 1);
        FUZZ_CHECK(OBJ_obj2txt(printed.data(), len + 1, o, 1) == len);
        std::vector<unsigned char> c2(static_cast<size_t>(n));
        FUZZ_CHECK(a2d_ASN1_OBJECT(c2.data(), n, printed.data(), -1) == n && c2 == c);
    } else {
        FUZZ_CHECK(len == -1 && n > 586);
    }
    ASN1_OBJECT_free(o);
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.empty()) {
        return;
    }
    const std::span<const uint8_t> rest = data.subspan(1);
    switch (data[0] % 3) {
    case 0:
        headers(rest);
        break;
    case 1:
        content(rest);
        break;
    default:
        text(rest);
        break;
    }
    ERR_clear_all();
}
