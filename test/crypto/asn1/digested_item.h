// A streamable item for the tests of the streaming BIOs and S/MIME, shaped
// like the signed messages that will use them: the SHA-256 digest of a
// content that travels inside the value (streamed in pieces) or beside it
// (detached).
//
//   Digested ::= SEQUENCE {
//       digestAlgorithm  OBJECT IDENTIFIER,
//       content          [0] EXPLICIT OCTET STRING OPTIONAL,
//       digest           OCTET STRING }
//
// Its aux callback does what a signed message's does: before streaming
// (or writing detached content) it puts a digest filter in front of the
// output and hands that out as the chain to write into; afterwards it
// stores the digest the filter saw.
//
// With it the few helpers that the tests, the peer program and the fuzz
// target share (no GoogleTest here): encodings, digests and memory BIOs
// as strings.
#pragma once

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>

#include "internal/asn1_item.h"
#include "internal/mem.h"

#include <string>

namespace digested {

struct Digested {
    ASN1_OBJECT *alg;
    ASN1_OCTET_STRING *content;
    ASN1_OCTET_STRING *digest;
};

// The stream argument's output BIO of the last completion, for the tests
// that check what the callback is handed.
inline BIO *post_out = nullptr;

inline int callback(int op, ASN1_VALUE **pval, const ASN1_ITEM *, void *exarg) {
    auto *d = reinterpret_cast<Digested *>(*pval);
    auto *sarg = static_cast<ASN1_STREAM_ARG *>(exarg);
    switch (op) {
    case ASN1_OP_STREAM_PRE:
        if (d->content == nullptr && (d->content = ASN1_OCTET_STRING_new()) == nullptr) {
            return 0;
        }
        [[fallthrough]];
    case ASN1_OP_DETACHED_PRE: {
        BIO *md = BIO_new(BIO_f_md());
        if (md == nullptr || BIO_ctrl(md, BIO_C_SET_MD, 0, const_cast<EVP_MD *>(EVP_sha256())) <= 0) {
            BIO_free(md);
            return 0;
        }
        sarg->ndef_bio = BIO_push(md, sarg->out);
        return 1;
    }
    case ASN1_OP_STREAM_CONTENT:
        *static_cast<ASN1_OCTET_STRING **>(exarg) = d->content;
        return 1;
    case ASN1_OP_STREAM_POST:
    case ASN1_OP_DETACHED_POST: {
        post_out = sarg->out;
        char md[64];
        const int n = BIO_gets(sarg->ndef_bio, md, sizeof md);
        return n > 0 && ASN1_OCTET_STRING_set(d->digest, reinterpret_cast<unsigned char *>(md), n) ? 1 : 0;
    }
    default:
        return 1;
    }
}

inline constexpr ASN1_AUX kAux = {nullptr, 0, 0, 0, callback, 0, nullptr};
inline constexpr ASN1_TEMPLATE kFields[] = {
    KVRL_ASN1_FIELD(Digested, alg, ASN1_OBJECT),
    kvrl::asn1::tpl::ndef(kvrl::asn1::tpl::optional(
        kvrl::asn1::tpl::explicit_tag(0, KVRL_ASN1_FIELD(Digested, content, ASN1_OCTET_STRING_NDEF)))),
    KVRL_ASN1_FIELD(Digested, digest, ASN1_OCTET_STRING),
};
inline constexpr ASN1_ITEM kItem =
    kvrl::asn1::tpl::sequence(kFields, sizeof(Digested), "Digested", &kAux, ASN1_ITYPE_NDEF_SEQUENCE);
inline const ASN1_ITEM *item() { return &kItem; }

// The same record without a callback: it cannot stream.
inline constexpr ASN1_ITEM kPlainItem = kvrl::asn1::tpl::sequence(kFields, sizeof(Digested), "Plain");

// A new value for SHA-256, without content or digest yet; null on failure.
inline Digested *make() {
    auto *d = reinterpret_cast<Digested *>(ASN1_item_new(item()));
    if (d != nullptr) {
        ASN1_OBJECT_free(d->alg);
        d->alg = OBJ_nid2obj(NID_SHA256);
    }
    return d;
}

inline void release(Digested *d) { ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(d), item()); }

inline ASN1_VALUE *value(Digested *d) { return reinterpret_cast<ASN1_VALUE *>(d); }

// The DER of a value ("" when it cannot be encoded).
inline std::string der_of(Digested *d) {
    unsigned char *out = nullptr;
    const int n = ASN1_item_i2d(value(d), &out, item());
    std::string s = n > 0 ? std::string(reinterpret_cast<char *>(out), static_cast<size_t>(n)) : "";
    KVRL_FREE(out);
    return s;
}

inline std::string bytes_of(const ASN1_STRING *s) {
    return s != nullptr ? std::string(reinterpret_cast<const char *>(s->data), static_cast<size_t>(s->length)) : "";
}

// The SHA-256 digest of bytes ("" on failure).
inline std::string sha256(const std::string &s) {
    unsigned char md[32];
    unsigned int n = 0;
    return EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr) == 1
               ? std::string(reinterpret_cast<char *>(md), n)
               : "";
}

// A memory BIO holding the bytes that reports its end (not a retry) once
// they are read, as the content part of a message does.
inline BIO *mem_bio(const std::string &s) {
    BIO *b = BIO_new(BIO_s_mem());
    if (b != nullptr) {
        if (!s.empty()) {
            BIO_write(b, s.data(), static_cast<int>(s.size()));
        }
        BIO_ctrl(b, BIO_C_SET_EMPTY_RESULT, 0, nullptr);
    }
    return b;
}

// What a memory BIO holds (left in it).
inline std::string contents(BIO *b) {
    char *p = nullptr;
    const long n = BIO_ctrl(b, BIO_C_INFO, 0, &p);
    return n > 0 && p != nullptr ? std::string(p, static_cast<size_t>(n)) : std::string();
}

// What SMIME_crlf_copy makes of content under flags.
inline std::string canonical(const std::string &content, int flags) {
    BIO *in = mem_bio(content);
    BIO *out = BIO_new(BIO_s_mem());
    const std::string s = SMIME_crlf_copy(in, out, flags) == 1 ? contents(out) : "";
    BIO_free(in);
    BIO_free(out);
    return s;
}

}  // namespace digested
