// The TLS wire forms of SCTs and SCT lists (RFC 6962 section 3.2), and the
// DER OCTET STRING that carries a list in certificate and OCSP extensions.
// Every length field is checked against what is left before bytes move.
#include "internal/sct.h"

#include <kovrel/asn1.h>
#include <kovrel/objects.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/strings.h"

#include <cstring>

namespace {

constexpr size_t kMaxList = 0xffff;
// version, log id, timestamp, extensions length
constexpr size_t kV1Head = 1 + CT_V1_HASHLEN + 8 + 2;
// hash, signature, signature length
constexpr size_t kSigHead = 4;

uint64_t load_be(const unsigned char *p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

void store_be(unsigned char *p, uint64_t v, size_t n) {
    for (size_t i = n; i > 0; --i) {
        p[i - 1] = static_cast<unsigned char>(v & 0xff);
        v >>= 8;
    }
}

void free_sct(void *p) { SCT_free(static_cast<SCT *>(p)); }

// Frees the SCTs of a caller's list, leaving the list.
void empty_list(KOVREL_SK *list) {
    while (KOVREL_sk_count(list) > 0) {
        SCT_free(static_cast<SCT *>(KOVREL_sk_take_last(list)));
    }
}

// The length of one SCT written, or -1 when it cannot be written.
long sct_length(const SCT *sct) {
    if (SCT_is_complete(sct) == 0) {
        KVRL_RAISE(ERR_LIB_CT, CT_R_SCT_NOT_SET);
        return -1;
    }
    if (sct->version == SCT_VERSION_V1) {
        // A v1 SCT carries exactly 32 log-id bytes; an id of another length
        // (stored before the version was set) is refused rather than read
        // past its end or cut short.
        if (sct->log_id_len != CT_V1_HASHLEN) {
            KVRL_RAISE(ERR_LIB_CT, CT_R_INVALID_LOG_ID_LENGTH);
            return -1;
        }
        return static_cast<long>(kV1Head + sct->ext_len + kSigHead + sct->sig_len);
    }
    return static_cast<long>(sct->sct_len);
}

// The length of a list written, its 2-byte length included, or -1 when an
// SCT cannot be written or the total passes 65,535 bytes (raised as "sct
// list invalid" when asked to).
long list_length(const KOVREL_SK *list, bool raise_too_long) {
    size_t total = 2;
    for (int i = 0; i < KOVREL_sk_count(list); ++i) {
        const long n = sct_length(static_cast<const SCT *>(KOVREL_sk_get(list, i)));
        if (n < 0) {
            return -1;
        }
        total += 2 + static_cast<size_t>(n);
        if (total > kMaxList) {
            if (raise_too_long) {
                KVRL_RAISE(ERR_LIB_CT, CT_R_SCT_LIST_INVALID);
            }
            return -1;
        }
    }
    return static_cast<long>(total);
}

}  // namespace

extern "C" {

int o2i_SCT_signature(SCT *sct, const unsigned char **in, size_t len) {
    if (sct->version != SCT_VERSION_V1) {
        KVRL_RAISE(ERR_LIB_CT, CT_R_UNSUPPORTED_VERSION);
        return -1;
    }
    // At least one signature byte: an empty signature is no signature.
    if (len <= kSigHead) {
        KVRL_RAISE(ERR_LIB_CT, CT_R_SCT_INVALID_SIGNATURE);
        return -1;
    }
    const unsigned char *p = *in;
    sct->hash_alg = p[0];
    sct->sig_alg = p[1];
    if (SCT_get_signature_nid(sct) == NID_UNDEF) {
        KVRL_RAISE(ERR_LIB_CT, CT_R_SCT_INVALID_SIGNATURE);
        return -1;
    }
    const size_t siglen = static_cast<size_t>(load_be(p + 2, 2));
    if (siglen > len - kSigHead) {
        KVRL_RAISE(ERR_LIB_CT, CT_R_SCT_INVALID_SIGNATURE);
        return -1;
    }
    if (SCT_set1_signature(sct, p + kSigHead, siglen) != 1) {
        return -1;
    }
    *in = p + kSigHead + siglen;
    return static_cast<int>(kSigHead + siglen);
}

SCT *o2i_SCT(SCT **psct, const unsigned char **in, size_t len) {
    if (len == 0 || len > kMaxList) {
        KVRL_RAISE(ERR_LIB_CT, CT_R_SCT_INVALID);
        return nullptr;
    }
    kvrl::Owned<SCT, SCT_free> sct(SCT_new());
    if (sct == nullptr) {
        return nullptr;
    }
    const unsigned char *p = *in;
    sct->version = p[0];
    if (sct->version == SCT_VERSION_V1) {
        if (len < kV1Head) {
            KVRL_RAISE(ERR_LIB_CT, CT_R_SCT_INVALID);
            return nullptr;
        }
        sct->log_id = static_cast<unsigned char *>(KVRL_MEMDUP(p + 1, CT_V1_HASHLEN));
        if (sct->log_id == nullptr) {
            return nullptr;
        }
        sct->log_id_len = CT_V1_HASHLEN;
        sct->timestamp = load_be(p + 1 + CT_V1_HASHLEN, 8);
        const size_t extlen = static_cast<size_t>(load_be(p + 1 + CT_V1_HASHLEN + 8, 2));
        size_t left = len - kV1Head;
        if (extlen > left) {
            KVRL_RAISE(ERR_LIB_CT, CT_R_SCT_INVALID);
            return nullptr;
        }
        if (extlen > 0) {
            sct->ext = static_cast<unsigned char *>(KVRL_MEMDUP(p + kV1Head, extlen));
            if (sct->ext == nullptr) {
                return nullptr;
            }
            sct->ext_len = extlen;
        }
        left -= extlen;
        const unsigned char *sigp = p + kV1Head + extlen;
        if (o2i_SCT_signature(sct.get(), &sigp, left) <= 0) {
            KVRL_RAISE(ERR_LIB_CT, CT_R_SCT_INVALID);
            return nullptr;
        }
    } else {
        // Unknown version: the bytes are kept to be written back as they came.
        sct->sct = static_cast<unsigned char *>(KVRL_MEMDUP(p, len));
        if (sct->sct == nullptr) {
            return nullptr;
        }
        sct->sct_len = len;
    }
    *in = p + len;
    if (psct != nullptr) {
        SCT_free(*psct);
        *psct = sct.get();
    }
    return sct.release();
}

int i2o_SCT_signature(const SCT *sct, unsigned char **out) {
    if (SCT_signature_is_complete(sct) == 0) {
        KVRL_RAISE(ERR_LIB_CT, CT_R_SCT_INVALID_SIGNATURE);
        return -1;
    }
    if (sct->version != SCT_VERSION_V1) {
        KVRL_RAISE(ERR_LIB_CT, CT_R_UNSUPPORTED_VERSION);
        return -1;
    }
    const size_t len = kSigHead + sct->sig_len;
    // The length fields hold 16 bits: a longer signature would be written
    // with a cut length and corrupt what follows.
    if (len > kMaxList) {
        KVRL_RAISE(ERR_LIB_CT, CT_R_SCT_INVALID_SIGNATURE);
        return -1;
    }
    if (out == nullptr) {
        return static_cast<int>(len);
    }
    unsigned char *p = *out;
    unsigned char *made = nullptr;
    if (p == nullptr) {
        p = made = static_cast<unsigned char *>(KVRL_MALLOC(len));
        if (p == nullptr) {
            return -1;
        }
    }
    p[0] = sct->hash_alg;
    p[1] = sct->sig_alg;
    store_be(p + 2, sct->sig_len, 2);
    std::memcpy(p + kSigHead, sct->sig, sct->sig_len);
    if (made != nullptr) {
        *out = made;
    } else {
        *out += len;
    }
    return static_cast<int>(len);
}

int i2o_SCT(const SCT *sct, unsigned char **out) {
    const long len = sct_length(sct);
    if (len < 0) {
        return -1;
    }
    // No SCT is longer than its 16-bit list item length can say; larger
    // extensions or signatures would be written with cut lengths.
    if (static_cast<size_t>(len) > kMaxList) {
        KVRL_RAISE(ERR_LIB_CT, CT_R_SCT_INVALID);
        return -1;
    }
    if (out == nullptr) {
        return static_cast<int>(len);
    }
    unsigned char *made = nullptr;
    unsigned char *p = *out;
    if (p == nullptr) {
        p = made = static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(len)));
        if (p == nullptr) {
            return -1;
        }
    }
    if (sct->version == SCT_VERSION_V1) {
        p[0] = static_cast<unsigned char>(sct->version);
        std::memcpy(p + 1, sct->log_id, CT_V1_HASHLEN);
        store_be(p + 1 + CT_V1_HASHLEN, sct->timestamp, 8);
        store_be(p + 1 + CT_V1_HASHLEN + 8, sct->ext_len, 2);
        if (sct->ext_len > 0) {
            std::memcpy(p + kV1Head, sct->ext, sct->ext_len);
        }
        unsigned char *sigp = p + kV1Head + sct->ext_len;
        if (i2o_SCT_signature(sct, &sigp) < 0) {
            KVRL_FREE(made);
            return -1;
        }
    } else {
        std::memcpy(p, sct->sct, sct->sct_len);
    }
    if (made != nullptr) {
        *out = made;
    } else {
        *out += len;
    }
    return static_cast<int>(len);
}

KOVREL_SK *o2i_SCT_LIST(KOVREL_SK **a, const unsigned char **pp, size_t len) {
    if (len < 2 || len > kMaxList || load_be(*pp, 2) != len - 2) {
        KVRL_RAISE(ERR_LIB_CT, CT_R_SCT_LIST_INVALID);
        return nullptr;
    }
    KOVREL_SK *list = a != nullptr ? *a : nullptr;
    const bool made = list == nullptr;
    if (made) {
        list = KOVREL_sk_create();
        if (list == nullptr) {
            return nullptr;
        }
    } else {
        empty_list(list);
    }
    const unsigned char *p = *pp + 2;
    size_t left = len - 2;
    bool ok = true;
    while (left > 0) {
        if (left < 2) {
            KVRL_RAISE(ERR_LIB_CT, CT_R_SCT_LIST_INVALID);
            ok = false;
            break;
        }
        const size_t n = static_cast<size_t>(load_be(p, 2));
        p += 2;
        left -= 2;
        if (n == 0 || n > left) {
            KVRL_RAISE(ERR_LIB_CT, CT_R_SCT_LIST_INVALID);
            ok = false;
            break;
        }
        const unsigned char *item = p;
        SCT *sct = o2i_SCT(nullptr, &item, n);
        if (sct == nullptr) {
            ok = false;
            break;
        }
        if (KOVREL_sk_append(list, sct) <= 0) {
            SCT_free(sct);
            ok = false;
            break;
        }
        p += n;
        left -= n;
    }
    if (!ok) {
        if (made) {
            KOVREL_sk_release_all(list, free_sct);
        }
        return nullptr;
    }
    *pp += len;
    if (a != nullptr && *a == nullptr) {
        *a = list;
    }
    return list;
}

int i2o_SCT_LIST(const KOVREL_SK *list, unsigned char **pp) {
    unsigned char *made = nullptr;
    long total = 0;
    if (pp != nullptr && *pp == nullptr) {
        total = list_length(list, false);
        if (total < 0) {
            KVRL_RAISE(ERR_LIB_CT, CT_R_SCT_LIST_INVALID);
            return -1;
        }
        made = static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(total)));
        if (made == nullptr) {
            return -1;
        }
    } else {
        // Measured before a byte is written: a caller's buffer cannot have
        // been sized for a list that does not fit 16 bits, so such a list
        // is refused before it runs past that buffer.
        total = list_length(list, true);
        if (total < 0) {
            return -1;
        }
        if (pp == nullptr) {
            return static_cast<int>(total);
        }
    }
    unsigned char *p = made != nullptr ? made : *pp;
    unsigned char *w = p + 2;
    for (int i = 0; i < KOVREL_sk_count(list); ++i) {
        unsigned char *len_at = w;
        w += 2;
        const int n = i2o_SCT(static_cast<const SCT *>(KOVREL_sk_get(list, i)), &w);
        if (n < 0) {
            KVRL_FREE(made);
            return -1;
        }
        store_be(len_at, static_cast<uint64_t>(n), 2);
    }
    store_be(p, static_cast<uint64_t>(total - 2), 2);
    if (made != nullptr) {
        *pp = made;
    } else {
        *pp += total;
    }
    return static_cast<int>(total);
}

KOVREL_SK *d2i_SCT_LIST(KOVREL_SK **a, const unsigned char **pp, long len) {
    const unsigned char *p = *pp;
    kvrl::own::Asn1String oct(d2i_ASN1_OCTET_STRING(nullptr, &p, len));
    if (oct == nullptr) {
        return nullptr;
    }
    const unsigned char *q = ASN1_STRING_get0_data(oct.get());
    KOVREL_SK *list = o2i_SCT_LIST(a, &q, static_cast<size_t>(ASN1_STRING_length(oct.get())));
    if (list != nullptr) {
        *pp += len;
    }
    return list;
}

int i2d_SCT_LIST(const KOVREL_SK *list, unsigned char **out) {
    unsigned char *enc = nullptr;
    const int len = i2o_SCT_LIST(list, &enc);
    if (len < 0) {
        return -1;
    }
    kvrl::own::Asn1String oct(ASN1_OCTET_STRING_new());
    if (oct == nullptr) {
        KVRL_FREE(enc);
        return -1;
    }
    ASN1_STRING_set0(oct.get(), enc, len);
    return i2d_ASN1_OCTET_STRING(oct.get(), out);
}

}  // extern "C"
