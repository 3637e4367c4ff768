// The structure dump: raw DER or BER read without any item, one line per
// element with its offset, depth, header and content lengths and tag, and a
// short rendering of primitive contents; and the names of the universal
// tags.
#include "internal/asn1_text.h"
#include "internal/err.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>

#include <algorithm>
#include <cstdio>

namespace {

using kvrl::asn1::TextOut;

bool is_text_byte(unsigned char c) { return (c >= 0x20 && c <= 0x7E) || c == '\t' || c == '\n' || c == '\r'; }

// ":[" and the bytes in hexadecimal and "]": what follows a "BAD" mark.
bool hex_copy(const TextOut &out, const unsigned char *p, long n) {
    if (!out.put(":[", 2)) {
        return false;
    }
    for (long i = 0; i < n; ++i) {
        if (!out.format("%02X", p[i])) {
            return false;
        }
    }
    return out.put("]", 1);
}

bool hex_pairs(const TextOut &out, const unsigned char *p, int n) {
    for (int i = 0; i < n; ++i) {
        if (!out.format("%02X", p[i])) {
            return false;
        }
    }
    return true;
}

// A hex dump of the bytes on lines of their own, at most limit of them
// (negative: all).
// The line break ends the element's line; the dump's own lines go to the
// output BIO, not through a prefix filter pushed for that line.
bool hex_dump(const TextOut &out, BIO *rest, const unsigned char *p, long n, int limit) {
    const long shown = limit < 0 ? n : std::min<long>(n, limit);
    return out.put("\n", 1) && BIO_dump_indent(rest, p, static_cast<int>(shown), 6) > 0;
}

bool tag_text(const TextOut &out, int xclass, int tag) {
    char text[32];
    if ((xclass & V_ASN1_PRIVATE) == V_ASN1_PRIVATE) {
        std::snprintf(text, sizeof text, "priv [ %d ] ", tag);
    } else if (xclass & V_ASN1_CONTEXT_SPECIFIC) {
        std::snprintf(text, sizeof text, "cont [ %d ]", tag);
    } else if (xclass & V_ASN1_APPLICATION) {
        std::snprintf(text, sizeof text, "appl [ %d ]", tag);
    } else if (tag > 30) {
        std::snprintf(text, sizeof text, "<ASN1 %d>", tag);
    } else {
        return out.format("%-18s", ASN1_tag2str(tag));
    }
    return out.format("%-18s", text);
}

// Decodes the element at op (of total bytes) with d2i, discarding the
// errors of a failed attempt: the dump reports it in its text.
template <class T, class D2i>
T *decode_quietly(D2i d2i, const unsigned char *op, long total) {
    kvrl::err::Mark mark;
    const unsigned char *q = op;
    T *v = d2i(nullptr, &q, total);
    if (v == nullptr) {
        mark.unwind();
    } else {
        mark.keep();
    }
    return v;
}

// The text of a universal primitive's content after its tag.  Sets
// *dumped when it wrote a hex dump (which ends its own lines).
bool primitive_text(const TextOut &out, BIO *rest, int tag, const unsigned char *op, long hl, long len, int dump,
                    bool *dumped) {
    const unsigned char *p = op + hl;
    switch (tag) {
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_T61STRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_UTF8STRING:
    case V_ASN1_UTCTIME:
    case V_ASN1_GENERALIZEDTIME:
        return out.put(":", 1) && out.put(p, static_cast<size_t>(len));
    case V_ASN1_OBJECT: {
        ASN1_OBJECT *o = decode_quietly<ASN1_OBJECT>(d2i_ASN1_OBJECT, op, hl + len);
        if (o == nullptr) {
            return out.put(":BAD OBJECT") && hex_copy(out, p, len);
        }
        const bool ok = out.put(":", 1) && i2a_ASN1_OBJECT(out.bio, o) > 0;
        ASN1_OBJECT_free(o);
        return ok;
    }
    case V_ASN1_BOOLEAN:
        if (len != 1 && !(out.put(":BAD BOOLEAN") && hex_copy(out, p, len))) {
            return false;
        }
        return len == 0 || out.format(":%u", static_cast<unsigned>(p[0]));
    case V_ASN1_BMPSTRING:
        return true;
    case V_ASN1_OCTET_STRING: {
        ASN1_OCTET_STRING *os = decode_quietly<ASN1_OCTET_STRING>(d2i_ASN1_OCTET_STRING, op, hl + len);
        if (os == nullptr || os->length <= 0) {
            ASN1_OCTET_STRING_free(os);
            return true;
        }
        const auto *b = os->data;
        const long n = os->length;
        bool ok;
        if (std::all_of(b, b + n, is_text_byte)) {
            ok = out.put(":", 1) && out.put(b, static_cast<size_t>(n));
        } else if (dump == 0) {
            ok = out.put("[HEX DUMP]:") && hex_pairs(out, b, static_cast<int>(n));
        } else {
            ok = hex_dump(out, rest, b, n, dump);
            *dumped = true;
        }
        ASN1_OCTET_STRING_free(os);
        return ok;
    }
    case V_ASN1_INTEGER:
    case V_ASN1_ENUMERATED: {
        const bool enumerated = tag == V_ASN1_ENUMERATED;
        ASN1_INTEGER *v = enumerated ? decode_quietly<ASN1_ENUMERATED>(d2i_ASN1_ENUMERATED, op, hl + len)
                                     : decode_quietly<ASN1_INTEGER>(d2i_ASN1_INTEGER, op, hl + len);
        if (v == nullptr) {
            return out.put(enumerated ? ":BAD ENUMERATED" : ":BAD INTEGER") && hex_copy(out, p, len);
        }
        bool ok = out.put(":", 1) && (!(v->type & V_ASN1_NEG) || out.put("-", 1));
        ok = ok && (v->length > 0 ? hex_pairs(out, v->data, v->length) : out.put("00", 2));
        ASN1_INTEGER_free(v);
        return ok;
    }
    default:
        if (len > 0 && dump != 0) {
            *dumped = true;
            return hex_dump(out, rest, p, len, dump);
        }
        return true;
    }
}

// The BIO an element's line goes through: the output BIO with the line's
// lead as its prefix, or a prefix filter pushed in front of it for the line
// when it takes no prefix; its indent is the element's depth, or 0, and is
// given back when the line is done.
class LineBio {
  public:
    LineBio(BIO *out, const char *lead, int indent) {
        if (BIO_ctrl(out, BIO_C_SET_PREFIX, 0, const_cast<char *>(lead)) > 0) {
            to_ = out;
        } else {
            filter_ = BIO_new(BIO_f_prefix());
            if (filter_ == nullptr) {
                return;
            }
            to_ = BIO_push(filter_, out);
            if (BIO_ctrl(to_, BIO_C_SET_PREFIX, 0, const_cast<char *>(lead)) <= 0) {
                to_ = nullptr;
                return;
            }
        }
        saved_indent_ = BIO_ctrl(to_, BIO_C_GET_INDENT, 0, nullptr);
        if (saved_indent_ < 0) {
            saved_indent_ = 0;
        }
        (void)BIO_ctrl(to_, BIO_C_SET_INDENT, indent, nullptr);
    }
    ~LineBio() {
        if (to_ != nullptr) {
            (void)BIO_ctrl(to_, BIO_C_SET_INDENT, saved_indent_, nullptr);
        }
        if (filter_ != nullptr) {
            (void)BIO_pop(filter_);
            BIO_free(filter_);
        }
    }
    LineBio(const LineBio &) = delete;
    LineBio &operator=(const LineBio &) = delete;

    BIO *get() const { return to_; }

  private:
    BIO *filter_ = nullptr;
    BIO *to_ = nullptr;
    long saved_indent_ = 0;
};

// One level of the dump: the elements in the length bytes at *pp, whose
// first lies offset bytes into the top-level input.  1 when the bytes were
// consumed, 2 when an end-of-contents element ended the level, 0 on an
// error (after its message).  Each line starts with its element's header
// fields and, with indent, as many blanks as the element's depth.
int asn1_parse_level(BIO *bp, const unsigned char **pp, long length, long offset, int depth, int indent, int dump) {
    const TextOut out{bp};
    const unsigned char *const start = *pp;
    const unsigned char *p = start;
    while (length > 0) {
        if (depth > ASN1_PARSE_MAXDEPTH) {
            (void)out.put("BAD RECURSION DEPTH\n");
            return 0;
        }
        const unsigned char *const op = p;
        long len = 0;
        int tag = 0;
        int xclass = 0;
        const int j = ASN1_get_object(&p, &len, &tag, &xclass, length);
        if (j & 0x80) {
            (void)out.put("Error in encoding\n");
            return 0;
        }
        const long hl = p - op;
        length -= hl;
        const bool constructed = (j & V_ASN1_CONSTRUCTED) != 0;
        const bool indefinite = j == (V_ASN1_CONSTRUCTED | 1);
        const long at = offset + (op - start);
        char lead[128];
        const int n = indefinite
                          ? std::snprintf(lead, sizeof lead, "%5ld:d=%-2d hl=%ld l=inf  %s", at, depth, hl, "cons: ")
                          : std::snprintf(lead, sizeof lead, "%5ld:d=%-2d hl=%ld l=%4ld %s", at, depth, hl, len,
                                          constructed ? "cons: " : "prim: ");
        if (n < 1 || n > 127) {
            return 0;
        }
        if (constructed) {
            {
                const LineBio line(bp, lead, indent ? depth : 0);
                if (line.get() == nullptr) {
                    return 0;
                }
                const TextOut lout{line.get()};
                if (!tag_text(lout, xclass, tag) || !lout.put("\n", 1)) {
                    return 0;
                }
                if (len > length) {
                    (void)lout.format("length is greater than %ld\n", length);
                    return 0;
                }
            }
            const unsigned char *const content = p;
            if (indefinite && len == 0) {
                // Over the rest of the input, up to the end-of-contents
                // element that closes it.
                const unsigned char *const end = p + length;
                while (p < end) {
                    const int r = asn1_parse_level(bp, &p, end - p, offset + (p - start), depth + 1, indent, dump);
                    if (r == 0) {
                        return 0;
                    }
                    if (r == 2) {
                        break;
                    }
                }
                len = p - content;
            } else {
                const unsigned char *const end = p + len;
                while (p < end) {
                    if (asn1_parse_level(bp, &p, end - p, offset + (p - start), depth + 1, indent, dump) == 0) {
                        return 0;
                    }
                }
            }
        } else {
            const LineBio line(bp, lead, indent ? depth : 0);
            if (line.get() == nullptr) {
                return 0;
            }
            const TextOut lout{line.get()};
            bool dumped = false;
            if (!tag_text(lout, xclass, tag) ||
                (xclass == V_ASN1_UNIVERSAL && !primitive_text(lout, bp, tag, op, hl, len, dump, &dumped)) ||
                (!dumped && !lout.put("\n", 1))) {
                return 0;
            }
            p += len;
            if (tag == V_ASN1_EOC && xclass == V_ASN1_UNIVERSAL) {
                *pp = p;
                return 2;
            }
        }
        length -= len;
    }
    *pp = p;
    return 1;
}

}  // namespace

extern "C" {

const char *ASN1_tag2str(int tag) {
    // clang-format off
    static constexpr const char *kNames[31] = {
        "EOC", "BOOLEAN", "INTEGER", "BIT STRING", "OCTET STRING",
        "NULL", "OBJECT", "OBJECT DESCRIPTOR", "EXTERNAL", "REAL",
        "ENUMERATED", "<ASN1 11>", "UTF8STRING", "<ASN1 13>", "<ASN1 14>",
        "<ASN1 15>", "SEQUENCE", "SET", "NUMERICSTRING", "PRINTABLESTRING",
        "T61STRING", "VIDEOTEXSTRING", "IA5STRING", "UTCTIME", "GENERALIZEDTIME",
        "GRAPHICSTRING", "VISIBLESTRING", "GENERALSTRING", "UNIVERSALSTRING", "<ASN1 29>",
        "BMPSTRING",
    };
    // clang-format on
    if (tag == V_ASN1_NEG_INTEGER || tag == V_ASN1_NEG_ENUMERATED) {
        tag &= ~V_ASN1_NEG;
    }
    return tag < 0 || tag > 30 ? "(unknown)" : kNames[tag];
}

int ASN1_parse_dump(BIO *bp, const unsigned char *pp, long len, int indent, int dump) {
    if (bp == nullptr || len < 0 || (pp == nullptr && len > 0)) {
        return 0;
    }
    return asn1_parse_level(bp, &pp, len, 0, 0, indent, dump);
}

int ASN1_parse(BIO *bp, const unsigned char *pp, long len, int indent) {
    return ASN1_parse_dump(bp, pp, len, indent, 0);
}

}  // extern "C"
