// S/MIME (RFC 8551) around any item: writing a value as one base64 entity
// or, with detached content, as a multipart/signed message (RFC 1847) whose
// first part is the content and whose second the signature; reading both
// back; and the pieces they share: the canonical copy of content with CR LF
// line ends (RFC 5751 section 3.1.1), base64 and streamed encodings.
//
// The header reader follows RFC 2045's shape (name, ':', value, ';' and
// name=value parameters, quoted strings, comments, continuation lines) as
// far as S/MIME needs it; header names, values and parameter names are
// kept in lower case, parameter values as written (a boundary is compared
// exactly).
#include "internal/asn1_stream.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/rand.h>
#include <kovrel/stack.h>

#include "internal/asn1_item.h"
#include "internal/bio.h"
#include "internal/ctype.h"
#include "internal/err.h"
#include "internal/growable.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/strings.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// Every line-based read: lines of up to 1023 characters; a longer one is
// read in pieces that count as lines of their own.
constexpr int kLineSize = 1024;

const char *eol_of(int flags) { return (flags & KVRL_SMIME_CRLF_EOL) ? "\r\n" : "\n"; }
const char *mime_prefix_of(int flags) {
    return (flags & KVRL_SMIME_OLD_MIME) ? "application/x-pkcs7-" : "application/pkcs7-";
}

long flush(BIO *b) { return BIO_ctrl(b, BIO_C_FLUSH, 0, nullptr); }

// One write that must take everything.
bool put(BIO *out, const void *data, int len) { return len == 0 || BIO_write(out, data, len) == len; }
bool put(BIO *out, const char *text) { return put(out, text, static_cast<int>(std::strlen(text))); }

// Strips the line end of a line of *len bytes; true when it had one.
// Binary: only a final LF (with KVRL_SMIME_CRLF_EOL only a final CR LF).
// Otherwise every trailing CR and LF, and with KVRL_SMIME_ASCII_CRLF the
// spaces before the line end too.
bool strip_eol(const char *line, int *len, int flags) {
    int n = *len;
    if (flags & KVRL_SMIME_BINARY) {
        if (n <= 0 || line[n - 1] != '\n') {
            return false;
        }
        if (flags & KVRL_SMIME_CRLF_EOL) {
            if (n <= 1 || line[n - 2] != '\r') {
                return false;
            }
            --n;
        }
        *len = n - 1;
        return true;
    }
    bool eol = false;
    for (; n > 0; --n) {
        const char c = line[n - 1];
        if (c == '\n') {
            eol = true;
        } else if (eol && (flags & KVRL_SMIME_ASCII_CRLF) && c == ' ') {
            continue;
        } else if (c != '\r') {
            break;
        }
    }
    *len = n;
    return eol;
}

// ---------------------------------------------------------------------------
// Writing

// The "micalg" name of a digest (RFC 8551 section 3.5.3.2; RFC 5652 for
// the SHAKEs, RFC 4490 and RFC 9337 for the GOST digests).
const char *micalg_name(const X509_ALGOR *alg) {
    switch (OBJ_obj2nid(alg->algorithm)) {
    case NID_MD5:
        return "md5";
    case NID_SHA1:
        return "sha1";
    case NID_SHA256:
        return "sha-256";
    case NID_SHA384:
        return "sha-384";
    case NID_SHA512:
        return "sha-512";
    case NID_md_gost94:
        return "gostr3411-94";
    case NID_md_gost12_256:
        return "gostr3411-2012-256";
    case NID_md_gost12_512:
        return "gostr3411-2012-512";
    case NID_SHAKE128:
        return "shake-128";
    case NID_SHAKE256:
        return "shake-256";
    default:
        return nullptr;
    }
}

// The micalg list: the names in order, joined by commas; an unknown digest
// is named "unknown" once, at its first place.
bool write_micalg(BIO *out, const X509_ALGORS *mdalgs) {
    bool any = false, unknown = false;
    const int n = mdalgs != nullptr ? KOVREL_sk_count(mdalgs) : 0;
    for (int i = 0; i < n; ++i) {
        const char *name = micalg_name(static_cast<const X509_ALGOR *>(KOVREL_sk_get(mdalgs, i)));
        if (name == nullptr) {
            if (unknown) {
                continue;
            }
            unknown = true;
            name = "unknown";
        }
        if ((any && !put(out, ",")) || !put(out, name)) {
            return false;
        }
        any = true;
    }
    return true;
}

// The smime-type of an opaque entity (RFC 8551 section 3.2.2) and its file
// name.
struct EntityKind {
    const char *smime_type;  // or null: none written
    const char *file_name;
};

EntityKind entity_kind(int ctype_nid, int econt_nid, const X509_ALGORS *mdalgs) {
    switch (ctype_nid) {
    case NID_pkcs7_envelopedData:
        return {"enveloped-data", "smime.p7m"};
    case NID_id_smime_ct_authEnvelopedData:
        return {"authEnveloped-data", "smime.p7m"};
    case NID_pkcs7_signedData:
        if (econt_nid == NID_id_smime_ct_receipt) {
            return {"signed-receipt", "smime.p7m"};
        }
        return {mdalgs != nullptr && KOVREL_sk_count(mdalgs) > 0 ? "signed-data" : "certs-only", "smime.p7m"};
    case NID_id_smime_ct_compressedData:
        return {"compressed-data", "smime.p7z"};
    default:
        return {nullptr, "smime.p7m"};
    }
}

// The detached content through the item's callbacks, which put digest
// filters in front of out and complete the value after the copy.
bool write_detached_content(BIO *out, ASN1_VALUE *val, BIO *data, int flags, const ASN1_ITEM *it) {
    if (!kvrl::asn1::has_aux_callback(it)) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_STREAMING_NOT_SUPPORTED);
        return false;
    }
    ASN1_STREAM_ARG sarg = {out, nullptr, nullptr};
    if (kvrl::asn1::call_aux_cb(it, ASN1_OP_DETACHED_PRE, &val, &sarg) <= 0) {
        return false;
    }
    const bool copied = sarg.ndef_bio != nullptr && SMIME_crlf_copy(data, sarg.ndef_bio, flags) > 0;
    const bool completed = kvrl::asn1::call_aux_cb(it, ASN1_OP_DETACHED_POST, &val, &sarg) > 0;
    for (BIO *b = sarg.ndef_bio; b != nullptr && b != out;) {
        BIO *next = BIO_pop(b);
        BIO_free(b);
        b = next;
    }
    return copied && completed;
}

bool write_multipart_signed(BIO *bio, ASN1_VALUE *val, BIO *data, int flags, const X509_ALGORS *mdalgs,
                            const ASN1_ITEM *it, KVRL_LIB_CTX *libctx) {
    const char *eol = eol_of(flags);
    const char *prefix = mime_prefix_of(flags);
    unsigned char rnd[32];
    if (RAND_bytes_ex(libctx, rnd, sizeof rnd, 0) <= 0) {
        return false;
    }
    char bound[sizeof rnd + 1];
    for (size_t i = 0; i < sizeof rnd; ++i) {
        bound[i] = "0123456789ABCDEF"[rnd[i] & 0xF];
    }
    bound[sizeof rnd] = '\0';
    return BIO_printf(bio, "MIME-Version: 1.0%sContent-Type: multipart/signed; protocol=\"%ssignature\"; micalg=\"",
                      eol, prefix) > 0 &&
           write_micalg(bio, mdalgs) &&
           BIO_printf(bio, "\"; boundary=\"----%s\"%s%sThis is an S/MIME signed message%s%s------%s%s", bound, eol, eol,
                      eol, eol, bound, eol) > 0 &&
           ((flags & KVRL_SMIME_REUSE_DIGEST) ? SMIME_crlf_copy(data, bio, flags) > 0
                                              : write_detached_content(bio, val, data, flags, it)) &&
           BIO_printf(bio, "%s------%s%s", eol, bound, eol) > 0 &&
           BIO_printf(bio,
                      "Content-Type: %ssignature; name=\"smime.p7s\"%sContent-Transfer-Encoding: base64%s"
                      "Content-Disposition: attachment; filename=\"smime.p7s\"%s%s",
                      prefix, eol, eol, eol, eol) > 0 &&
           kvrl::asn1::B64_write_ASN1(bio, val, nullptr, 0, it) > 0 &&
           BIO_printf(bio, "%s------%s--%s%s", eol, bound, eol, eol) > 0;
}

bool write_opaque(BIO *bio, ASN1_VALUE *val, BIO *data, int flags, int ctype_nid, int econt_nid,
                  const X509_ALGORS *mdalgs, const ASN1_ITEM *it) {
    const char *eol = eol_of(flags);
    const EntityKind kind = entity_kind(ctype_nid, econt_nid, mdalgs);
    return BIO_printf(bio, "MIME-Version: 1.0%sContent-Disposition: attachment; filename=\"%s\"%s", eol, kind.file_name,
                      eol) > 0 &&
           BIO_printf(bio, "Content-Type: %smime;", mime_prefix_of(flags)) > 0 &&
           (kind.smime_type == nullptr || BIO_printf(bio, " smime-type=%s;", kind.smime_type) > 0) &&
           BIO_printf(bio, " name=\"%s\"%sContent-Transfer-Encoding: base64%s%s", kind.file_name, eol, eol, eol) > 0 &&
           kvrl::asn1::B64_write_ASN1(bio, val, data, flags, it) > 0 && put(bio, eol);
}

// ---------------------------------------------------------------------------
// Reading the headers

struct MimeParam {
    char *name;   // lower case, or null
    char *value;  // as written, or null
};

struct MimeHeader {
    char *name;   // lower case, or null
    char *value;  // lower case, or null
    size_t first_param;
    size_t params;
};

// Header and parameter order: by name with strcmp, a null name before any
// other and equal to another null.
int compare_names(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) {
        return (a != nullptr) - (b != nullptr);
    }
    return std::strcmp(a, b);
}
int mime_hdr_cmp(const MimeHeader *a, const MimeHeader *b) { return compare_names(a->name, b->name); }
int mime_param_cmp(const MimeParam *a, const MimeParam *b) { return compare_names(a->name, b->name); }

// The headers of one entity.  A header's parameters follow one another in
// the parameter list, since only the newest header takes parameters.
class MimeHeaders {
  public:
    MimeHeaders() = default;
    ~MimeHeaders() {
        for (const MimeHeader &h : headers_) {
            KVRL_FREE(h.name);
            KVRL_FREE(h.value);
        }
        for (const MimeParam &p : params_) {
            KVRL_FREE(p.name);
            KVRL_FREE(p.value);
        }
    }
    MimeHeaders(const MimeHeaders &) = delete;
    MimeHeaders &operator=(const MimeHeaders &) = delete;

    bool empty() const { return headers_.empty(); }

    [[nodiscard]] bool add_header(const char *name, const char *value) {
        MimeHeader h = {nullptr, nullptr, params_.size(), 0};
        if (!copy(&h.name, name, true) || !copy(&h.value, value, true) || !headers_.push(h)) {
            KVRL_FREE(h.name);
            KVRL_FREE(h.value);
            return false;
        }
        return true;
    }

    // A parameter of the newest header.
    [[nodiscard]] bool add_param(const char *name, const char *value) {
        MimeParam p = {nullptr, nullptr};
        if (headers_.empty() || !copy(&p.name, name, true) || !copy(&p.value, value, false) || !params_.push(p)) {
            KVRL_FREE(p.name);
            KVRL_FREE(p.value);
            return false;
        }
        ++headers_[headers_.size() - 1].params;
        return true;
    }

    // Puts the headers, and each header's parameters, in their order (of
    // names that compare equal, the first written stays first).
    void sort() {
        for (const MimeHeader &h : headers_) {
            std::stable_sort(params_.begin() + h.first_param, params_.begin() + h.first_param + h.params,
                             [](const MimeParam &a, const MimeParam &b) { return mime_param_cmp(&a, &b) < 0; });
        }
        std::stable_sort(headers_.begin(), headers_.end(),
                         [](const MimeHeader &a, const MimeHeader &b) { return mime_hdr_cmp(&a, &b) < 0; });
    }

    // The header of that name, by a search of the sorted list.
    const MimeHeader *find(const char *name) const {
        const MimeHeader key = {const_cast<char *>(name), nullptr, 0, 0};
        const MimeHeader *h =
            std::lower_bound(headers_.begin(), headers_.end(), key,
                             [](const MimeHeader &a, const MimeHeader &b) { return mime_hdr_cmp(&a, &b) < 0; });
        return h != headers_.end() && mime_hdr_cmp(h, &key) == 0 ? h : nullptr;
    }

    // The value of the header's parameter of that name, by a search of its
    // sorted parameters.
    const char *param(const MimeHeader *h, const char *name) const {
        const MimeParam key = {const_cast<char *>(name), nullptr};
        const MimeParam *first = params_.begin() + h->first_param;
        const MimeParam *last = first + h->params;
        const MimeParam *p = std::lower_bound(
            first, last, key, [](const MimeParam &a, const MimeParam &b) { return mime_param_cmp(&a, &b) < 0; });
        return p != last && mime_param_cmp(p, &key) == 0 ? p->value : nullptr;
    }

  private:
    static bool copy(char **to, const char *from, bool lower) {
        if (from == nullptr) {
            return true;
        }
        *to = KVRL_STRDUP(from);
        if (*to == nullptr) {
            return false;
        }
        if (lower) {
            for (char *p = *to; *p != '\0'; ++p) {
                *p = static_cast<char>(kvrl_char_to_lower(static_cast<unsigned char>(*p)));
            }
        }
        return true;
    }

    kvrl::Growable<MimeHeader> headers_;
    kvrl::Growable<MimeParam> params_;
};

bool is_space(char c) { return kvrl_char_class_test(static_cast<unsigned char>(c), KVRL_CHAR_SPACE) != 0; }

// A token without its surrounding white space and quotes (written in
// place); null when nothing is left.  A quoted value of one character
// (boundary="x") keeps that character: taking the closing quote right
// after it for an empty token would lose a valid parameter.
char *strip_ends(char *token) {
    char *p = token;
    while (*p != '\0' && is_space(*p)) {
        ++p;
    }
    if (*p == '"') {
        ++p;  // an opening quote; the closing one goes below
    }
    size_t n = std::strlen(p);
    while (n > 0 && is_space(p[n - 1])) {
        --n;
    }
    if (n > 0 && p[n - 1] == '"') {
        --n;
    }
    p[n] = '\0';
    return n > 0 ? p : nullptr;
}

enum class Hdr { kStart, kType, kName, kValue, kQuote, kComment };

// Reads header lines up to an empty line or the end of input.  False only
// when memory runs out.
bool read_headers(BIO *bio, MimeHeaders *headers) {
    char line[kLineSize];
    int len;
    while ((len = BIO_gets(bio, line, kLineSize)) > 0) {
        Hdr state = !headers->empty() && is_space(line[0]) ? Hdr::kName : Hdr::kStart;
        Hdr saved = state;
        char *name = nullptr;
        char *q = line;
        char *p = line;
        // The token from q up to p, trimmed; the next one starts after p.
        auto token = [&] {
            *p = '\0';
            char *t = strip_ends(q);
            q = p + 1;
            return t;
        };
        for (; *p != '\0' && *p != '\r' && *p != '\n'; ++p) {
            const char c = *p;
            switch (state) {
            case Hdr::kStart:
                if (c == ':') {
                    name = token();
                    state = Hdr::kType;
                }
                break;
            case Hdr::kType:
                if (c == ';') {
                    if (!headers->add_header(name, token())) {
                        return false;
                    }
                    state = Hdr::kName;
                } else if (c == '(') {
                    saved = state;
                    state = Hdr::kComment;
                }
                break;
            case Hdr::kName:
                if (c == '=') {
                    name = token();
                    state = Hdr::kValue;
                }
                break;
            case Hdr::kValue:
                if (c == ';') {
                    if (!headers->add_param(name, token())) {
                        return false;
                    }
                    state = Hdr::kName;
                } else if (c == '"') {
                    state = Hdr::kQuote;
                } else if (c == '(') {
                    saved = state;
                    state = Hdr::kComment;
                }
                break;
            case Hdr::kQuote:
                if (c == '"') {
                    state = Hdr::kValue;
                }
                break;
            case Hdr::kComment:
            default:
                if (c == ')') {
                    state = saved;
                }
                break;
            }
        }
        const bool blank = p == line;
        if (state == Hdr::kType && !headers->add_header(name, token())) {
            return false;
        }
        if (state == Hdr::kValue && !headers->add_param(name, token())) {
            return false;
        }
        if (blank) {
            break;  // the empty line that ends the headers
        }
    }
    return true;
}

struct HeadersFree {
    void operator()(MimeHeaders *h) const { kvrl::destroy(h); }
};
using Headers = std::unique_ptr<MimeHeaders, HeadersFree>;

// The headers of the entity at the BIO, or null when memory runs out.
Headers mime_parse_hdr(BIO *bio) {
    Headers headers(kvrl::create<MimeHeaders>());
    if (headers == nullptr || !read_headers(bio, headers.get())) {
        return nullptr;
    }
    headers->sort();
    return headers;
}

// The lower-case value of the entity's Content-Type, or null.
const char *content_type(const MimeHeaders &headers, const MimeHeader **h) {
    *h = headers.find("content-type");
    return *h != nullptr ? (*h)->value : nullptr;
}

// ---------------------------------------------------------------------------
// Splitting a multipart body

// The parts made so far; they are freed unless taken.
class Parts {
  public:
    Parts() = default;
    ~Parts() {
        for (BIO *b : parts_) {
            BIO_free(b);
        }
    }
    Parts(const Parts &) = delete;
    Parts &operator=(const Parts &) = delete;

    [[nodiscard]] bool add(BIO *b) {
        if (!parts_.push(b)) {
            BIO_free(b);
            return false;
        }
        return true;
    }
    size_t size() const { return parts_.size(); }
    BIO *take(size_t i) {
        BIO *b = parts_[i];
        parts_[i] = nullptr;
        return b;
    }

  private:
    kvrl::Growable<BIO *> parts_;
};

// 1 for a delimiter line of the boundary, 2 for the closing one
// (RFC 2046 section 5.1.1), 0 for any other line.
int delimiter(const char *line, int len, const char *bound, int blen) {
    if (len < blen + 2 || line[0] != '-' || line[1] != '-' || std::strncmp(line + 2, bound, blen) != 0) {
        return 0;
    }
    return len >= blen + 4 && line[blen + 2] == '-' && line[blen + 3] == '-' ? 2 : 1;
}

// A memory BIO for one part: empty, it reports the end of its data.
BIO *new_part() {
    BIO *b = BIO_new(BIO_s_mem());
    if (b != nullptr) {
        BIO_ctrl(b, BIO_C_SET_EMPTY_RESULT, 0, nullptr);
    }
    return b;
}

// Splits the body into its parts, each without the line end that belongs
// to the next delimiter.  False when the closing delimiter is missing.
bool multi_split(BIO *bio, int flags, const char *bound, Parts *parts) {
    const size_t blen = std::strlen(bound);
    if (blen > static_cast<size_t>(kLineSize)) {
        return false;
    }
    const char *sep = (flags & KVRL_SMIME_BINARY) && !(flags & KVRL_SMIME_CRLF_EOL) ? "\n" : "\r\n";
    char line[kLineSize];
    kvrl::own::Bio part;
    bool in_part = false;  // past the first delimiter
    bool first = false;    // the next line opens a part
    bool eol = false;      // the previous line had a line end
    int len;
    while ((len = BIO_get_line(bio, line, kLineSize)) > 0) {
        const int d = delimiter(line, len, bound, static_cast<int>(blen));
        if (d == 1) {
            first = true;
            in_part = true;
        } else if (d == 2) {
            BIO *last = part != nullptr ? part.release() : new_part();
            return last != nullptr && parts->add(last);
        } else if (in_part) {
            const bool next_eol = strip_eol(line, &len, flags);
            if (first) {
                first = false;
                if (part != nullptr && !parts->add(part.release())) {
                    return false;
                }
                part.reset(new_part());
                if (part == nullptr) {
                    return false;
                }
            } else if (eol && !put(part.get(), sep)) {
                return false;
            }
            eol = next_eol;
            if (!put(part.get(), line, len)) {
                return false;
            }
        }
    }
    return false;
}

}  // namespace

namespace kvrl::asn1 {

int B64_write_ASN1(BIO *out, ASN1_VALUE *val, BIO *in, int flags, const ASN1_ITEM *it) noexcept {
    BIO *b64 = BIO_new(BIO_f_base64());
    if (b64 == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_BIO_LIB);
        return 0;
    }
    BIO *chain = BIO_push(b64, out);
    const int r = i2d_ASN1_bio_stream(chain, val, in, flags, it);
    const bool flushed = flush(chain) > 0;
    BIO_pop(chain);
    BIO_free(b64);
    return r > 0 && flushed ? 1 : 0;
}

ASN1_VALUE *b64_read_asn1(BIO *in, const ASN1_ITEM *it, ASN1_VALUE **x, KVRL_LIB_CTX *libctx,
                          const char *propq) noexcept {
    BIO *b64 = BIO_new(BIO_f_base64());
    if (b64 == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_BIO_LIB);
        return nullptr;
    }
    BIO *chain = BIO_push(b64, in);
    auto *val = static_cast<ASN1_VALUE *>(ASN1_item_d2i_bio_ex(it, chain, x, libctx, propq));
    if (val == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_DECODE_ERROR);
    }
    (void)flush(chain);
    BIO_pop(chain);
    BIO_free(b64);
    return val;
}

}  // namespace kvrl::asn1

extern "C" {

int SMIME_crlf_copy(BIO *in, BIO *out, int flags) {
    if (in == nullptr || out == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // Buffered, so that a streamed encoding does not get one element per
    // line.
    BIO *bf = BIO_new(BIO_f_buffer());
    if (bf == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_BIO_LIB);
        return 0;
    }
    BIO *chain = BIO_push(bf, out);
    char line[kLineSize];
    bool ok = true;
    int len;
    if (flags & KVRL_SMIME_BINARY) {
        while (ok && (len = BIO_read(in, line, kLineSize)) > 0) {
            ok = put(chain, line, len);
        }
    } else {
        int pending = 0;  // empty lines held back (ASCII CRLF)
        if (flags & KVRL_SMIME_TEXT) {
            ok = put(chain, "Content-Type: text/plain\r\n\r\n");
        }
        while (ok && (len = BIO_gets(in, line, kLineSize)) > 0) {
            const bool eol = strip_eol(line, &len, flags);
            if (len > 0) {
                for (; ok && pending > 0; --pending) {
                    ok = put(chain, "\r\n");
                }
                ok = ok && put(chain, line, len) && (!eol || put(chain, "\r\n"));
            } else if (flags & KVRL_SMIME_ASCII_CRLF) {
                ++pending;
            } else if (eol) {
                ok = put(chain, "\r\n");
            }
        }
    }
    const bool flushed = flush(chain) > 0;
    BIO_pop(chain);
    BIO_free(bf);
    return ok && flushed ? 1 : 0;
}

int i2d_ASN1_bio_stream(BIO *out, ASN1_VALUE *val, BIO *in, int flags, const ASN1_ITEM *it) {
    if (!(flags & KVRL_SMIME_STREAM)) {
        return ASN1_item_i2d_bio(it, out, val);
    }
    BIO *bio = BIO_new_NDEF(out, val, it);
    if (bio == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_BUF_LIB);
        return 0;
    }
    const bool copied = SMIME_crlf_copy(in, bio, flags) > 0;
    const bool flushed = copied && flush(bio) > 0;
    while (bio != nullptr && bio != out) {
        BIO *next = BIO_pop(bio);
        BIO_free(bio);
        bio = next;
    }
    return flushed ? 1 : 0;
}

int PEM_write_bio_ASN1_stream(BIO *out, ASN1_VALUE *val, BIO *in, int flags, const char *hdr, const ASN1_ITEM *it) {
    return BIO_printf(out, "-----BEGIN %s-----\n", hdr) > 0 &&
                   kvrl::asn1::B64_write_ASN1(out, val, in, flags, it) > 0 &&
                   BIO_printf(out, "-----END %s-----\n", hdr) > 0
               ? 1
               : 0;
}

int SMIME_write_ASN1_ex(BIO *bio, ASN1_VALUE *val, BIO *data, int flags, int ctype_nid, int econt_nid,
                        X509_ALGORS *mdalgs, const ASN1_ITEM *it, KVRL_LIB_CTX *libctx, const char *propq) {
    (void)propq;
    if (bio == nullptr || it == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const bool ok = (flags & KVRL_SMIME_DETACHED) && data != nullptr
                        ? write_multipart_signed(bio, val, data, flags, mdalgs, it, libctx)
                        : write_opaque(bio, val, data, flags, ctype_nid, econt_nid, mdalgs, it);
    return ok ? 1 : 0;
}

int SMIME_write_ASN1(BIO *bio, ASN1_VALUE *val, BIO *data, int flags, int ctype_nid, int econt_nid, X509_ALGORS *mdalgs,
                     const ASN1_ITEM *it) {
    return SMIME_write_ASN1_ex(bio, val, data, flags, ctype_nid, econt_nid, mdalgs, it, nullptr, nullptr);
}

ASN1_VALUE *SMIME_read_ASN1_ex(BIO *bio, int flags, BIO **bcont, const ASN1_ITEM *it, ASN1_VALUE **x,
                               KVRL_LIB_CTX *libctx, const char *propq) {
    if (bcont != nullptr) {
        *bcont = nullptr;
    }
    if (bio == nullptr || it == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    const Headers headers = mime_parse_hdr(bio);
    if (headers == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_MIME_PARSE_ERROR);
        return nullptr;
    }
    const MimeHeader *hdr;
    const char *type = content_type(*headers, &hdr);
    if (type == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_NO_CONTENT_TYPE);
        return nullptr;
    }
    if (std::strcmp(type, "multipart/signed") != 0) {
        if (std::strcmp(type, "application/x-pkcs7-mime") != 0 && std::strcmp(type, "application/pkcs7-mime") != 0) {
            KVRL_RAISE_DATA(ERR_LIB_ASN1, ASN1_R_INVALID_MIME_TYPE, "type: %s", type);
            return nullptr;
        }
        ASN1_VALUE *val = kvrl::asn1::b64_read_asn1(bio, it, x, libctx, propq);
        if (val == nullptr) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_ASN1_PARSE_ERROR);
        }
        return val;
    }
    const char *bound = headers->param(hdr, "boundary");
    if (bound == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_NO_MULTIPART_BOUNDARY);
        return nullptr;
    }
    Parts parts;
    if (!multi_split(bio, flags, bound, &parts) || parts.size() != 2) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_NO_MULTIPART_BODY_FAILURE);
        return nullptr;
    }
    kvrl::own::Bio sig(parts.take(1));
    const Headers sig_headers = mime_parse_hdr(sig.get());
    if (sig_headers == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_MIME_SIG_PARSE_ERROR);
        return nullptr;
    }
    const MimeHeader *sig_hdr;
    const char *sig_type = content_type(*sig_headers, &sig_hdr);
    if (sig_type == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_NO_SIG_CONTENT_TYPE);
        return nullptr;
    }
    if (std::strcmp(sig_type, "application/x-pkcs7-signature") != 0 &&
        std::strcmp(sig_type, "application/pkcs7-signature") != 0) {
        KVRL_RAISE_DATA(ERR_LIB_ASN1, ASN1_R_SIG_INVALID_MIME_TYPE, "type: %s", sig_type);
        return nullptr;
    }
    ASN1_VALUE *val = kvrl::asn1::b64_read_asn1(sig.get(), it, x, libctx, propq);
    if (val == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_ASN1_SIG_PARSE_ERROR);
        return nullptr;
    }
    if (bcont != nullptr) {
        *bcont = parts.take(0);
    }
    return val;
}

ASN1_VALUE *SMIME_read_ASN1(BIO *bio, BIO **bcont, const ASN1_ITEM *it) {
    return SMIME_read_ASN1_ex(bio, 0, bcont, it, nullptr, nullptr, nullptr);
}

int SMIME_text(BIO *in, BIO *out) {
    if (in == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const Headers headers = mime_parse_hdr(in);
    if (headers == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_MIME_PARSE_ERROR);
        return 0;
    }
    const MimeHeader *hdr;
    const char *type = content_type(*headers, &hdr);
    if (type == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_MIME_NO_CONTENT_TYPE);
        return 0;
    }
    if (std::strcmp(type, "text/plain") != 0) {
        KVRL_RAISE_DATA(ERR_LIB_ASN1, ASN1_R_INVALID_MIME_TYPE, "type: %s", type);
        return 0;
    }
    char buf[4096];
    int len;
    while ((len = BIO_read(in, buf, sizeof buf)) > 0) {
        if (out != nullptr && !put(out, buf, len)) {
            return 0;
        }
    }
    return len == 0 ? 1 : 0;
}

}  // extern "C"
