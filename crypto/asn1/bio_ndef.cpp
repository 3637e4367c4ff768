// The NDEF BIO: an ASN.1 filter for one value whose content arrives while
// it is written.  The value is encoded with indefinite lengths; the encoder
// points the value's content string (flagged ASN1_STRING_FLAG_NDEF) at the
// content's place, so the encoding before that place is the prefix and the
// encoding after it, made again once the item's callback has completed the
// value (digests, MACs), is the suffix.  The content itself goes through
// the filter as the pieces of a constructed OCTET STRING.
#include "internal/asn1_stream.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>

#include "internal/asn1_item.h"
#include "internal/err.h"
#include "internal/mem.h"

namespace {

struct NDEF_SUPPORT {
    ASN1_VALUE *val;
    const ASN1_ITEM *it;
    BIO *ndef_bio;               // the top of the chain handed to the caller
    BIO *out;                    // the output BIO behind the filter
    ASN1_OCTET_STRING *content;  // the value's content string, or null
    unsigned char *derbuf;       // the current encoding
};

NDEF_SUPPORT *state_of(void *parg) { return parg != nullptr ? *static_cast<NDEF_SUPPORT **>(parg) : nullptr; }

// Encodes the value into a new derbuf (the old one is freed): true with
// its length and the offset of the content's place inside it, at which the
// encoder has pointed the content string's data.
bool encode(NDEF_SUPPORT *ndef, int *derlen, int *offset) {
    KVRL_FREE(ndef->derbuf);
    ndef->derbuf = nullptr;
    const int n = ASN1_item_ndef_i2d(ndef->val, nullptr, ndef->it);
    if (n < 0) {
        return false;
    }
    ndef->derbuf = static_cast<unsigned char *>(KVRL_MALLOC(n > 0 ? static_cast<size_t>(n) : 1));
    if (ndef->derbuf == nullptr) {
        return false;
    }
    unsigned char *p = ndef->derbuf;
    if (ASN1_item_ndef_i2d(ndef->val, &p, ndef->it) != n || p != ndef->derbuf + n || ndef->content == nullptr) {
        return false;
    }
    const unsigned char *d = ndef->content->data;
    if (d == nullptr || d < ndef->derbuf || d > ndef->derbuf + n) {
        return false;
    }
    *derlen = n;
    *offset = static_cast<int>(d - ndef->derbuf);
    return true;
}

// Frees the encoding and forgets the extra bytes, which lay inside it.
void drop_encoding(NDEF_SUPPORT *ndef, unsigned char **pbuf, int *plen) {
    KVRL_FREE(ndef->derbuf);
    ndef->derbuf = nullptr;
    *pbuf = nullptr;
    *plen = 0;
}

}  // namespace

namespace kvrl::asn1 {

int ndef_prefix(BIO *, unsigned char **pbuf, int *plen, void *parg) {
    NDEF_SUPPORT *ndef = state_of(parg);
    if (ndef == nullptr) {
        return 0;
    }
    int derlen = 0, offset = 0;
    if (!encode(ndef, &derlen, &offset)) {
        return 0;
    }
    *pbuf = ndef->derbuf;
    *plen = offset;
    return 1;
}

int ndef_prefix_free(BIO *, unsigned char **pbuf, int *plen, void *parg) {
    NDEF_SUPPORT *ndef = state_of(parg);
    if (ndef == nullptr) {
        return 0;
    }
    drop_encoding(ndef, pbuf, plen);
    return 1;
}

int ndef_suffix(BIO *, unsigned char **pbuf, int *plen, void *parg) {
    NDEF_SUPPORT *ndef = state_of(parg);
    if (ndef == nullptr) {
        return 0;
    }
    ASN1_STREAM_ARG sarg = {ndef->out, ndef->ndef_bio, nullptr};
    if (call_aux_cb(ndef->it, ASN1_OP_STREAM_POST, &ndef->val, &sarg) <= 0) {
        return 0;
    }
    int derlen = 0, offset = 0;
    if (!encode(ndef, &derlen, &offset)) {
        return 0;
    }
    *pbuf = ndef->derbuf + offset;
    *plen = derlen - offset;
    return 1;
}

int ndef_suffix_free(BIO *b, unsigned char **pbuf, int *plen, void *parg) {
    if (!ndef_prefix_free(b, pbuf, plen, parg)) {
        return 0;
    }
    KVRL_FREE(state_of(parg));
    *static_cast<NDEF_SUPPORT **>(parg) = nullptr;
    return 1;
}

}  // namespace kvrl::asn1

extern "C" BIO *BIO_new_NDEF(BIO *out, ASN1_VALUE *val, const ASN1_ITEM *it) {
    if (out == nullptr || val == nullptr || it == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    if (!kvrl::asn1::has_aux_callback(it)) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_STREAMING_NOT_SUPPORTED);
        return nullptr;
    }
    auto *ndef = static_cast<NDEF_SUPPORT *>(KVRL_ZALLOC(sizeof(NDEF_SUPPORT)));
    BIO *asn_bio = ndef != nullptr ? BIO_new(BIO_f_asn1()) : nullptr;
    if (asn_bio == nullptr) {
        KVRL_FREE(ndef);
        return nullptr;
    }
    // From here the filter owns the state: its destroy frees it through
    // the suffix's free callback.
    if (BIO_asn1_set_suffix(asn_bio, kvrl::asn1::ndef_suffix, kvrl::asn1::ndef_suffix_free) <= 0) {
        BIO_free(asn_bio);
        KVRL_FREE(ndef);
        return nullptr;
    }
    BIO_ctrl(asn_bio, BIO_C_ASN1_SET_EX_ARG, 0, ndef);
    BIO_asn1_set_prefix(asn_bio, kvrl::asn1::ndef_prefix, kvrl::asn1::ndef_prefix_free);
    BIO *head = BIO_push(asn_bio, out);
    auto fail = [&]() -> BIO * {
        BIO_pop(asn_bio);
        BIO_free(asn_bio);
        return nullptr;
    };
    ASN1_STREAM_ARG sarg = {head, nullptr, nullptr};
    // A callback that names no chain leaves nothing to hand out: the filter
    // is taken off again rather than left in front of out with no owner.
    if (kvrl::asn1::call_aux_cb(it, ASN1_OP_STREAM_PRE, &val, &sarg) <= 0 || sarg.ndef_bio == nullptr) {
        return fail();
    }
    ASN1_OCTET_STRING *content = nullptr;
    if (kvrl::asn1::call_aux_cb(it, ASN1_OP_STREAM_CONTENT, &val, &content) > 0 && content != nullptr) {
        if (!(content->flags & ASN1_STRING_FLAG_NDEF)) {
            ASN1_STRING_set0(content, nullptr, 0);  // bytes it held would be lost behind the flag
            content->flags |= ASN1_STRING_FLAG_NDEF;
        }
    } else {
        content = nullptr;  // the prefix will fail: nothing marks the content's place
    }
    *ndef = NDEF_SUPPORT{val, it, sarg.ndef_bio, out, content, nullptr};
    return sarg.ndef_bio;
}
