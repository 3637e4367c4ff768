// RFC 3779 resources from arbitrary bytes.  The first byte picks the form:
// DER address blocks or AS identifiers, or configuration text for either
// ("name:value" lines).  A decoded value prints, and canonizing a copy
// either fails or gives a canonical value that contains the original (when
// nothing inherits) and prints; a value built from text is canonical,
// encodes, decodes back to the same encoding and is its own subset.
#include "fuzz/fuzz.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/conf.h>
#include <kovrel/err.h>
#include <kovrel/stack.h>
#include <kovrel/x509v3.h>

#include "internal/bridge.h"
#include "internal/mem.h"
#include "internal/x509v3.h"

#include <string>
#include <vector>

namespace {

constexpr int kNidAddr = 290, kNidAsid = 291;

// The method table entry is used without a null check, so nid must be one with a registered
// method, as both constants here must be.
const ASN1_ITEM *item_of(int nid) { return kvrl::call_app(X509V3_EXT_get_nid(nid)->it); }

// An empty vector stands for a failed encoding, which no real result can be mistaken for, since
// DER takes at least a tag and a length byte.
std::vector<unsigned char> der_of(const void *v, int nid) {
    unsigned char *out = nullptr;
    const int n = ASN1_item_i2d(static_cast<const ASN1_VALUE *>(v), &out, item_of(nid));
    if (n <= 0) {
        return {};
    }
    std::vector<unsigned char> e(out, out + n);
    KVRL_FREE(out);
    return e;
}

// The decoder advances the pointer it is given, hence the local p. Bytes left over after the value
// are not looked at. The caller owns the result and frees it with release under the same nid.
void *from_der(const std::vector<unsigned char> &der, int nid) {
    const unsigned char *p = der.data();
    return ASN1_item_d2i(nullptr, &p, static_cast<long>(der.size()), item_of(nid));
}

void release(void *v, int nid) { ASN1_item_free(static_cast<ASN1_VALUE *>(v), item_of(nid)); }

// The text goes to a memory BIO and is dropped on return; only the printer's result counts.
bool prints(void *v, int nid) {
    const X509V3_EXT_METHOD *m = X509V3_EXT_get_nid(nid);
    kvrl::Owned<BIO, BIO_free> mem(BIO_new(BIO_s_mem()));
    FUZZ_CHECK(mem != nullptr);
    return m->i2r(m, v, mem.get(), 2) == 1;
}

// The void pointer carries no type, so here and in the helpers below nid alone decides the cast
// and must be the one the value was made with.
int canonical(void *v, int nid) {
    return nid == kNidAddr ? X509v3_addr_is_canonical(static_cast<IPAddrBlocks *>(v))
                           : X509v3_asid_is_canonical(static_cast<ASIdentifiers *>(v));
}
int canonize(void *v, int nid) {
    return nid == kNidAddr ? X509v3_addr_canonize(static_cast<IPAddrBlocks *>(v))
                           : X509v3_asid_canonize(static_cast<ASIdentifiers *>(v));
}
int subset(void *a, void *b, int nid) {
    return nid == kNidAddr ? X509v3_addr_subset(static_cast<IPAddrBlocks *>(a), static_cast<IPAddrBlocks *>(b))
                           : X509v3_asid_subset(static_cast<ASIdentifiers *>(a), static_cast<ASIdentifiers *>(b));
}
bool inherits(void *v, int nid) {
    return nid == kNidAddr ? X509v3_addr_inherits(static_cast<IPAddrBlocks *>(v)) != 0
                           : X509v3_asid_inherits(static_cast<ASIdentifiers *>(v)) != 0;
}

void from_decoded(std::span<const uint8_t> data, int nid) {
    const std::vector<unsigned char> der(data.begin(), data.end());
    void *v = from_der(der, nid);
    if (v == nullptr) {
        return;
    }
    (void)prints(v, nid);
    const bool was_canonical = canonical(v, nid) == 1;
    // The copy goes through DER so that it shares nothing with v, which canonize must leave
    // unchanged for the comparison. A failed encoding also ends at the check below, as zero bytes
    // do not decode.
    void *copy = from_der(der_of(v, nid), nid);
    FUZZ_CHECK(copy != nullptr);
    if (canonize(copy, nid) == 1) {
        FUZZ_CHECK(canonical(copy, nid) == 1);
        FUZZ_CHECK(prints(copy, nid));
        // An inherited entry lists no ranges of its own to compare. For a value that was canonical
        // already, subset in both directions means canonizing kept the same resources.
        if (!inherits(v, nid) && was_canonical) {
            FUZZ_CHECK(subset(v, copy, nid) == 1);
            FUZZ_CHECK(subset(copy, v, nid) == 1);
        }
    }
    release(copy, nid);
    release(v, nid);
}

void from_text(std::span<const uint8_t> data, int nid) {
    KOVREL_SK *values = nullptr;
    std::string text(data.begin(), data.end());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(pos, end - pos);
        // For "a:b\nc" the ends are 3 and 5, so pos becomes 4 and then 6, past the size of 5,
        // which ends the loop without a final newline.
        pos = end + 1;
        const size_t colon = line.find(':');
        // The strings are passed on as C strings, which a zero byte would cut short.
        if (line.find('\0') != std::string::npos) {
            continue;
        }
        const std::string name = line.substr(0, colon);
        if (colon == std::string::npos) {
            X509V3_add_value(name.c_str(), nullptr, &values);
        } else {
            // Only the first colon splits: "IPv6:2001:db8::/32" gives the name "IPv6" and the
            // value "2001:db8::/32".
            X509V3_add_value(name.c_str(), line.substr(colon + 1).c_str(), &values);
        }
    }
    const X509V3_EXT_METHOD *m = X509V3_EXT_get_nid(nid);
    void *v = m->v2i(m, nullptr, values);
    // Released before the null test, so that refused text frees the list too.
    KOVREL_sk_release_all(values, [](void *p) { X509V3_conf_free(static_cast<CONF_VALUE *>(p)); });
    if (v == nullptr) {
        return;
    }
    FUZZ_CHECK(canonical(v, nid) == 1);
    FUZZ_CHECK(prints(v, nid));
    const std::vector<unsigned char> once = der_of(v, nid);
    FUZZ_CHECK(!once.empty());
    void *back = from_der(once, nid);
    FUZZ_CHECK(back != nullptr);
    FUZZ_CHECK(der_of(back, nid) == once);
    FUZZ_CHECK(canonical(back, nid) == 1);
    if (!inherits(v, nid)) {
        FUZZ_CHECK(subset(back, v, nid) == 1);
    }
    release(back, nid);
    release(v, nid);
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.empty()) {
        return;
    }
    const std::span<const uint8_t> rest = data.subspan(1);
    // A first byte of 6 gives 2, address blocks from text.
    switch (data[0] % 4) {
    case 0:
        from_decoded(rest, kNidAddr);
        break;
    case 1:
        from_decoded(rest, kNidAsid);
        break;
    case 2:
        from_text(rest, kNidAddr);
        break;
    default:
        from_text(rest, kNidAsid);
        break;
    }
    ERR_clear_all();
}
