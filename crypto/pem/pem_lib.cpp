// The PEM envelope: reading one block from a BIO and writing one, the RFC
// 1421 encryption header (Proc-Type and DEK-Info, the key from
// EVP_BytesToKey with MD5), the label rule of the typed readers, and the
// read-and-decode and encode-and-write entry points.
#include "internal/owned.h"
#include "internal/pem.h"

#include <kovrel/buffer.h>
#include <kovrel/err.h>
#include <kovrel/rand.h>

#include "internal/bio.h"
#include "internal/bridge.h"
#include "internal/ctype.h"
#include "internal/err.h"
#include "internal/evp_encode.h"
#include "internal/evp_pkey_legacy.h"
#include "internal/mem.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

namespace {

constexpr char kBegin[] = "-----BEGIN ";  // 11 bytes
constexpr char kEnd[] = "-----END ";      // 9 bytes
constexpr char kTail[] = "-----\n";       // 6 bytes
constexpr size_t kBeginLen = sizeof kBegin - 1;
constexpr size_t kEndLen = sizeof kEnd - 1;
constexpr size_t kTailLen = sizeof kTail - 1;

// Lines are read in pieces of at most 254 bytes into a 256-byte buffer:
// room for the newline and the NUL that normalising adds.
constexpr int kLineBuffer = 256;
constexpr int kLineRead = 255;  // BIO_gets' size: at most 254 bytes
// A read that returns exactly this many bytes and does not end in a newline is a piece of a longer
// line.
constexpr int kLinePiece = kLineRead - 1;

// Body lines after a header: 64 characters and the newline.
constexpr int kBodyLine = 65;

// Writing: the body is encoded in pieces of at most 5,120 bytes into a
// buffer of 8 x 1,024 bytes.
constexpr int kWritePiece = 5 * PEM_BUFSIZE;
constexpr int kWriteLines = 8;

using EncodeCtx = kvrl::Owned<EVP_ENCODE_CTX, EVP_ENCODE_CTX_free>;

// strncmp stops at the NUL, so s may be shorter than n as long as it is terminated.
bool starts_with(const char *s, const char *prefix, size_t n) { return std::strncmp(s, prefix, n) == 0; }

// The secure argument must be the same here and in free_out, since the two heaps have separate
// release calls.
void *alloc_out(size_t n, bool secure) {
    return secure ? CRYPTO_secure_mem_alloc(n, __FILE__, __LINE__) : KVRL_MALLOC(n);
}

void free_out(void *p, size_t n, bool secure) {
    if (secure) {
        CRYPTO_secure_mem_wipe_release(p, n, __FILE__, __LINE__);
    } else {
        KVRL_CLEAR_FREE(p, n);
    }
}

// Normalises a line of len bytes in place (see PEM_read_bio_ex); the line
// then ends in "\n" and a NUL.  Returns the new length.
int pem_sanitize_line(char *line, int len, unsigned flags, bool first_call) {
    // The byte order mark is dropped on the first line alone. The move leaves out the old NUL;
    // that does no harm, as the code below goes by len and writes a new one.
    if (first_call && len > 3 && static_cast<unsigned char>(line[0]) == 0xEF &&
        static_cast<unsigned char>(line[1]) == 0xBB && static_cast<unsigned char>(line[2]) == 0xBF) {
        std::memmove(line, line + 3, static_cast<size_t>(len - 3));
        len -= 3;
    }
    // The lenient flag is tested first and so wins over the base64 one. Trailing bytes up to 0x20
    // go, the newline and carriage return among them; the unsigned cast keeps bytes of 0x80 and
    // above from comparing as negative and being trimmed too.
    if ((flags & PEM_FLAG_LENIENT_LINES) != 0) {
        while (len > 0 && static_cast<unsigned char>(line[len - 1]) <= 0x20) {
            --len;
        }
    } else if ((flags & PEM_FLAG_ONLY_BASE64) != 0) {
        // The line is cut at the first byte outside the base64 class, so anything behind it is
        // dropped without an error.
        int i = 0;
        while (i < len && kvrl_char_class_test(static_cast<unsigned char>(line[i]), KVRL_CHAR_BASE64)) {
            ++i;
        }
        len = i;
    } else {
        // Without either flag trailing spaces stay: the line ends at its first newline or carriage
        // return, and control characters before that become spaces.
        int i = 0;
        for (; i < len && line[i] != '\n' && line[i] != '\r'; ++i) {
            if (kvrl_char_class_test(static_cast<unsigned char>(line[i]), KVRL_CHAR_CNTRL)) {
                line[i] = ' ';
            }
        }
        len = i;
    }
    // With the longest input, 254 bytes and nothing trimmed, the newline goes to index 254 and the
    // NUL to 255, the last byte of the buffer. A larger read size would write past it. An empty
    // line comes out with length 1.
    line[len++] = '\n';
    line[len] = '\0';
    return len;
}

// A line buffer, wiped when it goes: it may hold a piece of a key.
struct LineBuffer {
    kvrl::Wiped<char[kLineBuffer]> b;
    char *p() { return b.v; }
};

// Finds the begin line; its label into a new allocation (secure under
// PEM_FLAG_SECURE).
bool get_name(BIO *in, char **name, unsigned flags) {
    LineBuffer line;
    bool first = true;
    for (;;) {
        // Text ahead of the begin line is skipped line by line, so reaching the end of the input
        // is how a search without a match finishes.
        int len = BIO_gets(in, line.p(), kLineRead);
        if (len <= 0) {
            KVRL_RAISE(ERR_LIB_PEM, PEM_R_NO_START_LINE);
            return false;
        }
        // The base64 flag is masked out because it would cut the begin line at its dashes.
        len = pem_sanitize_line(line.p(), len, flags & ~PEM_FLAG_ONLY_BASE64, first);
        first = false;
        // The shortest line accepted is 17 bytes, which gives an empty label. The length test
        // comes first, so the comparison with the tail cannot start before the buffer.
        if (len < static_cast<int>(kBeginLen + kTailLen) || !starts_with(line.p(), kBegin, kBeginLen) ||
            std::strncmp(line.p() + len - kTailLen, kTail, kTailLen) != 0) {
            continue;
        }
        // For "-----BEGIN DH PARAMETERS-----" and its newline, 30 - 11 - 6 leaves 13 label bytes;
        // one more is allocated for the NUL.
        const size_t n = static_cast<size_t>(len) - kBeginLen - kTailLen;
        *name = static_cast<char *>(alloc_out(n + 1, (flags & PEM_FLAG_SECURE) != 0));
        if (*name == nullptr) {
            return false;
        }
        std::memcpy(*name, line.p() + kBeginLen, n);
        (*name)[n] = '\0';
        return true;
    }
}

// kMaybeHeader holds until a line with a colon or an empty line turns up, kInHeader from the colon
// to the empty line, kAfterHeader from there to the end line. The move to kAfterHeader is what
// switches the output from the header BIO to the body BIO.
enum class HeaderState { kMaybeHeader, kInHeader, kAfterHeader };

// Reads the header lines into header and the body lines into data, up to
// and including the end line of name.  A failed append ends the read with
// no error of its own.
bool get_header_and_data(BIO *in, BIO **header, BIO **data, const char *name, unsigned flags) {
    LineBuffer line;
    const size_t namelen = std::strlen(name);
    HeaderState state = HeaderState::kMaybeHeader;
    BIO *dest = *header;
    bool end_seen = false;
    bool prev_partial = false;
    for (;;) {
        // The input has to end with the block's end line; running out of data earlier is an error,
        // even after a complete body.
        int len = BIO_gets(in, line.p(), kLineRead);
        if (len <= 0) {
            KVRL_RAISE(ERR_LIB_PEM, PEM_R_BAD_END_LINE);
            return false;
        }
        // This must be worked out before the line is normalised, because normalising ends every
        // piece in a newline and changes its length.
        const bool partial = len == kLinePiece && line.p()[kLinePiece - 1] != '\n';
        // The search covers the raw bytes and is made only while the state is undecided, so a
        // colon in a later line changes nothing.
        if (state == HeaderState::kMaybeHeader && std::memchr(line.p(), ':', static_cast<size_t>(len)) != nullptr) {
            state = HeaderState::kInHeader;
        }
        // (Body lines never start with '-': the end line is looked for
        // only behind one.)
        const bool end_line = line.p()[0] == '-' && starts_with(line.p(), kEnd, kEndLen);
        // Header lines and the end line hold characters that the base64 cut would remove, so the
        // flag is lifted for them and stays on for the body.
        unsigned line_flags = flags;
        if (end_line || state == HeaderState::kInHeader) {
            line_flags &= ~PEM_FLAG_ONLY_BASE64;
        }
        len = pem_sanitize_line(line.p(), len, line_flags, false);
        if (len == 1) {
            // An empty line: the rest of a line read in pieces, or the end
            // of the header.
            if (prev_partial) {
                // A line of exactly 254 characters comes as a full piece and then a lone newline.
                // Without this case that newline would pass for the empty line that closes the
                // header.
                prev_partial = false;
                continue;
            }
            // One empty line is allowed, the one that closes the header; a second one inside the
            // body is refused. A block that starts with an empty line simply has an empty header.
            if (state == HeaderState::kAfterHeader) {
                KVRL_RAISE(ERR_LIB_PEM, PEM_R_BAD_END_LINE);
                return false;
            }
            state = HeaderState::kAfterHeader;
            dest = *data;
            continue;
        }
        prev_partial = partial;
        // The prefix is tested again because normalising may have shortened the line: "-----END "
        // with nothing behind it loses its last space under the lenient flag and is then handled
        // as an ordinary line.
        if (end_line && starts_with(line.p(), kEnd, kEndLen)) {
            // The exact length is checked first, so the two comparisons that follow stay within
            // the line, and a label that merely begins with name does not pass.
            if (static_cast<size_t>(len) != kEndLen + namelen + kTailLen ||
                std::strncmp(line.p() + kEndLen, name, namelen) != 0 ||
                std::strncmp(line.p() + kEndLen + namelen, kTail, kTailLen) != 0) {
                KVRL_RAISE(ERR_LIB_PEM, PEM_R_BAD_END_LINE);
                return false;
            }
            // Neither a colon nor an empty line was seen, so everything went to the header BIO.
            // The caller's pointers are exchanged instead of copying the text, which is why both
            // BIOs are passed by address; the caller still frees both.
            if (state == HeaderState::kMaybeHeader) {
                // No header: what was collected is the body.
                std::swap(*header, *data);
            }
            return true;
        }
        // Once a short body line has been seen, the end line has to be next.
        if (end_seen) {
            KVRL_RAISE(ERR_LIB_PEM, PEM_R_BAD_END_LINE);
            return false;
        }
        if (BIO_write(dest, line.p(), len) != len) {
            return false;
        }
        // These length rules apply only to a body behind a header or an empty line. 64 characters
        // and a newline make 65, a full line; 40 characters make 41 and mark the last line;
        // anything over 65 fails without an error raised here. A body with no header in front is
        // not measured.
        if (state == HeaderState::kAfterHeader) {
            if (len > kBodyLine) {
                return false;
            }
            if (len < kBodyLine) {
                end_seen = true;
            }
        }
    }
}

// The label rule of the typed readers.
bool pem_label_acceptable(const char *nm, const char *name) {
    // nm is the label found in the block and name the one the caller wants. The rules below are
    // not symmetric, so the arguments must not be exchanged.
    if (std::strcmp(nm, name) == 0) {
        return true;
    }
    if (std::strcmp(name, "ANY PRIVATE KEY") == 0) {
        if (std::strcmp(nm, "ENCRYPTED PRIVATE KEY") == 0 || std::strcmp(nm, "PRIVATE KEY") == 0) {
            return true;
        }
        // For "RSA PRIVATE KEY" slen is 3 and the method is looked up by those first three
        // characters. A known type still fails when its method has no decoder for the traditional
        // form.
        const int slen = kvrl_pem_check_suffix(nm, "PRIVATE KEY");
        if (slen > 0) {
            const EVP_PKEY_LEGACY_ASN1_METHOD *m = kvrl_pkey_legacy_method_by_name(nm, slen);
            return m != nullptr && m->old_priv_decode != nullptr;
        }
        return false;
    }
    if (std::strcmp(name, "PARAMETERS") == 0) {
        const int slen = kvrl_pem_check_suffix(nm, "PARAMETERS");
        if (slen > 0) {
            const EVP_PKEY_LEGACY_ASN1_METHOD *m = kvrl_pkey_legacy_method_by_name(nm, slen);
            return m != nullptr && m->param_decode != nullptr;
        }
        return false;
    }
    // Each pair works in one direction: a "X9.42 DH PARAMETERS" block answers a request for "DH
    // PARAMETERS", but not the other way round. A caller that gets a block this way needs the
    // block's own label to choose its decoder.
    static constexpr struct {
        const char *block, *wanted;
    } kPairs[] = {
        {"X9.42 DH PARAMETERS", "DH PARAMETERS"},
        {"X509 CERTIFICATE", "CERTIFICATE"},
        {"NEW CERTIFICATE REQUEST", "CERTIFICATE REQUEST"},
        {"CERTIFICATE", "TRUSTED CERTIFICATE"},
        {"X509 CERTIFICATE", "TRUSTED CERTIFICATE"},
        {"CERTIFICATE", "PKCS7"},
        {"PKCS #7 SIGNED DATA", "PKCS7"},
        {"CERTIFICATE", "CMS"},
        {"PKCS7", "CMS"},
    };
    for (const auto &p : kPairs) {
        if (std::strcmp(nm, p.block) == 0 && std::strcmp(name, p.wanted) == 0) {
            return true;
        }
    }
    return false;
}

// The IV's hexadecimal digits, high nibble first.
bool load_iv(char **fromp, unsigned char *to, int num) {
    // The caller's pointer moves only after all 2 x num digits were read. After a bad digit it
    // stays where it was, while the output may already hold the digits before it.
    char *from = *fromp;
    std::memset(to, 0, static_cast<size_t>(num));
    for (int i = 0; i < num * 2; ++i) {
        const int v = KOVREL_hex_digit_value(static_cast<unsigned char>(*from));
        if (v < 0) {
            KVRL_RAISE(ERR_LIB_PEM, PEM_R_BAD_IV_CHARS);
            return false;
        }
        ++from;
        // An even index fills the high half and an odd one the low half: "4F" gives 0x40, then
        // 0x4F. The OR relies on the memset above.
        to[i / 2] = static_cast<unsigned char>(to[i / 2] | (v << ((i & 1) != 0 ? 0 : 4)));
    }
    *fromp = from;
    return true;
}

// Newlines are not skipped, so parsing cannot slip from one header line into the next.
char *skip_blanks(char *p) {
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    return p;
}

// The passphrase for a block: from the caller's callback (through the
// bridge), else PEM_def_callback.
int get_passphrase(pem_password_cb *cb, char *buf, int rwflag, void *u) {
    // buf must hold PEM_BUFSIZE bytes, as that is the size either callback is told. rwflag is 1
    // when writing and 0 when reading.
    return cb != nullptr ? kvrl::call_app(cb, buf, PEM_BUFSIZE, rwflag, u)
                         : PEM_def_callback(buf, PEM_BUFSIZE, rwflag, u);
}

// The key of the RFC 1421 encryption: MD5 over the passphrase and the
// first 8 IV bytes, one iteration.
bool derive_key(const EVP_CIPHER *cipher, const unsigned char *iv, const char *pass, int passlen, unsigned char *key) {
    // Eight salt bytes are read whatever the cipher's IV length, so iv has to be a full,
    // zero-padded IV array. Writer and reader both come through here, and the keys match only
    // while both pad the same way. The last argument is null because the IV comes from the header
    // and is not derived.
    return EVP_BytesToKey(cipher, EVP_md5(), iv, reinterpret_cast<const unsigned char *>(pass), passlen, 1, key,
                          nullptr) != 0;
}

// What PEM_ASN1_write_bio and PEM_ASN1_write_bio_ctx run: the encoding of
// x by i2d, or by i2d_ctx with vctx as its third argument, written as a
// block of label name, encrypted under enc when it is given.
int PEM_ASN1_write_bio_internal(i2d_of_void *i2d, KVRL_I2D_CTX_FN *i2d_ctx, void *vctx, const char *name, BIO *bp,
                                const void *x, const EVP_CIPHER *enc, const unsigned char *kstr, int klen,
                                pem_password_cb *callback, void *u) {
    // This runs before anything is encoded, because PEM_dek_info cuts a header that does not fit
    // and reports nothing. AES-256-CBC with its 16-byte IV counts 11 + 32 + 36 = 79 bytes against
    // PEM_BUFSIZE. A cipher without an IV is refused, since the IV also serves as the salt.
    if (enc != nullptr) {
        const char *objstr = EVP_CIPHER_get0_name(enc);
        const int ivlen = EVP_CIPHER_get_iv_length(enc);
        if (objstr == nullptr || ivlen <= 0 || ivlen > EVP_MAX_IV_LENGTH ||
            std::strlen(objstr) + 2 * static_cast<size_t>(ivlen) + 36 > PEM_BUFSIZE) {
            KVRL_RAISE(ERR_LIB_PEM, PEM_R_UNSUPPORTED_CIPHER);
            return 0;
        }
    }
    // The two callers each pass exactly one of the encoders; if both were set, i2d would be used.
    if (i2d == nullptr && i2d_ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, CRYPTO_R_INVALID_NULL_ARGUMENT);
        return 0;
    }
    // The size, then the encoding into a block with room for the cipher's
    // padding (encryption works in place).
    const int dsize = i2d != nullptr ? kvrl::call_app(i2d, x, static_cast<unsigned char **>(nullptr))
                                     : kvrl::call_app(i2d_ctx, x, static_cast<unsigned char **>(nullptr), vctx);
    if (dsize <= 0) {
        KVRL_RAISE(ERR_LIB_PEM, ERR_R_ASN1_LIB);
        return 0;
    }
    const size_t blen = static_cast<size_t>(dsize) + 32;
    auto *data = static_cast<unsigned char *>(KVRL_MALLOC(blen));
    if (data == nullptr) {
        return 0;
    }
    // The encoder moves the pointer it is given, so it gets a copy and data keeps the start of the
    // block.
    unsigned char *p = data;
    const int len = i2d != nullptr ? kvrl::call_app(i2d, x, &p) : kvrl::call_app(i2d_ctx, x, &p, vctx);
    // An encoding shorter than measured is accepted, and len, not dsize, is what gets encrypted
    // and written.
    if (len <= 0 || len > dsize) {
        // An encoder that writes more than it measured is not written out.
        KVRL_RAISE(ERR_LIB_PEM, ERR_R_ASN1_LIB);
        KVRL_CLEAR_FREE(data, blen);
        return 0;
    }
    kvrl::Wiped<unsigned char[EVP_MAX_KEY_LENGTH]> key;
    kvrl::Wiped<unsigned char[EVP_MAX_IV_LENGTH]> iv;
    kvrl::Wiped<char[PEM_BUFSIZE]> buf;  // the passphrase, then the header
    kvrl::own::CipherCtx ctx;
    buf.v[0] = '\0';  // no header without a cipher
    int outlen = len;
    int ret = 0;
    int reason = 0;  // raised here, under this function's name
    // The steps run in a lambda so that every early return still reaches the wipe of data below. A
    // return that leaves reason at 0 adds no error of its own.
    [&] {
        if (enc != nullptr) {
            const char *pass = reinterpret_cast<const char *>(kstr);
            // With kstr given, the callback is not called and klen is the caller's. Otherwise klen
            // is replaced by the callback's result, and an empty passphrase is refused here,
            // whereas PEM_do_header accepts one when reading.
            if (kstr == nullptr) {
                klen = get_passphrase(callback, buf.v, 1, u);
                if (klen <= 0 || klen > PEM_BUFSIZE) {
                    reason = PEM_R_READ_KEY;
                    return;
                }
                pass = buf.v;
            }
            const int ivlen = EVP_CIPHER_get_iv_length(enc);
            if (RAND_bytes(iv.v, ivlen) <= 0) {
                return;
            }
            // The salt is the first 8 bytes of the IV buffer (zero past the IV).
            const bool derived = derive_key(enc, iv.v, pass, klen, key.v);
            // pass may point into this buffer, so the wipe has to follow the derivation. It comes
            // before the result is tested, so the passphrase is gone on failure too, and the
            // buffer is then free to take the header.
            KOVREL_mem_wipe(buf.v, sizeof buf.v);
            if (!derived) {
                return;
            }
            // Both header calls append, so the buffer must start as an empty string, and Proc-Type
            // must come first because PEM_get_EVP_CIPHER_INFO expects that order.
            buf.v[0] = '\0';
            PEM_proc_type(buf.v, PEM_TYPE_ENCRYPTED);
            PEM_dek_info(buf.v, EVP_CIPHER_get0_name(enc), ivlen, reinterpret_cast<const char *>(iv.v));
            ctx.reset(EVP_CIPHER_CTX_new());
            int j = 0, k = 0;
            // Encryption overwrites the encoding in place. For 100 bytes and a 16-byte block
            // cipher in CBC mode, the update gives 96 and the final call a padded block of 16, so
            // outlen is 112, within the 32 spare bytes.
            if (ctx == nullptr || EVP_EncryptInit_ex(ctx.get(), enc, nullptr, key.v, iv.v) != 1 ||
                EVP_EncryptUpdate(ctx.get(), data, &j, data, len) != 1 ||
                EVP_EncryptFinal_ex(ctx.get(), data + j, &k) != 1) {
                return;
            }
            outlen = j + k;
        }
        // PEM_write_bio returns a count of characters, which becomes 1 or 0 here.
        ret = PEM_write_bio(bp, name, buf.v, data, outlen) > 0;
    }();
    if (reason != 0) {
        KVRL_RAISE(ERR_LIB_PEM, reason);
    }
    KVRL_CLEAR_FREE(data, blen);
    return ret;
}

}  // namespace

// Returns the length of the part before the suffix, or 0 when there is no match. "RSA PRIVATE KEY"
// with "PRIVATE KEY" gives 15 - 11 - 1 = 3. The first test demands at least one character ahead of
// the separating space, so a bare "PRIVATE KEY" gives 0 and p[-1] is always inside the string.
int kvrl_pem_check_suffix(const char *pem_str, const char *suffix) {
    const size_t pem_len = std::strlen(pem_str);
    const size_t suffix_len = std::strlen(suffix);
    if (suffix_len + 1 >= pem_len) {
        return 0;
    }
    const char *p = pem_str + pem_len - suffix_len;
    if (std::strcmp(p, suffix) != 0 || p[-1] != ' ') {
        return 0;
    }
    return static_cast<int>(p - 1 - pem_str);
}

// Reads blocks until one has a fitting label, then decrypts it if its header says so. On success
// the caller owns *pdata and, if pnm was given, *pnm; under PEM_FLAG_SECURE both come from the
// secure heap. On failure neither output is written.
int pem_bytes_read_bio_flags(unsigned char **pdata, long *plen, char **pnm, const char *name, BIO *bp,
                             pem_password_cb *cb, void *u, unsigned flags) {
    const bool secure = (flags & PEM_FLAG_SECURE) != 0;
    char *nm = nullptr;
    char *header = nullptr;
    unsigned char *data = nullptr;
    long len = 0;
    // Clearing the pointers lets this run any number of times: before each read, after a failure,
    // and at the end for whatever was not handed out.
    auto release = [&] {
        if (nm != nullptr) {
            free_out(nm, std::strlen(nm), secure);
        }
        if (header != nullptr) {
            free_out(header, std::strlen(header), secure);
        }
        if (data != nullptr) {
            free_out(data, static_cast<size_t>(len), secure);
        }
        nm = header = nullptr;
        data = nullptr;
        len = 0;
    };
    for (;;) {
        release();
        if (!PEM_read_bio_ex(bp, &nm, &header, &data, &len, flags)) {
            // The wanted label is added to the error when the oldest queued entry is the missing
            // begin line, which is what the read raises when the input runs out of blocks.
            const uint32_t oldest = ERR_peek_oldest_code();
            if (ERR_CODE_LIB(oldest) == ERR_LIB_PEM && ERR_CODE_REASON(oldest) == PEM_R_NO_START_LINE) {
                ERR_append_data(2, "Expecting: ", name);
            }
            return 0;
        }
        // A block with another label is dropped before its encryption header is parsed, so no
        // passphrase is asked for it.
        if (pem_label_acceptable(nm, name)) {
            break;
        }
    }
    EVP_CIPHER_INFO cipher;
    // An empty header leaves the cipher null, and PEM_do_header then returns at once with the data
    // as it is. PEM_do_header changes len only when it succeeds, so after a failure the release
    // still covers the full length.
    if (!PEM_get_EVP_CIPHER_INFO(header, &cipher) || !PEM_do_header(&cipher, data, &len, cb, u)) {
        release();
        return 0;
    }
    *pdata = data;
    *plen = len;
    // Clearing data passes ownership to the caller; otherwise the release below would free the
    // buffer just handed out. The label is treated the same way, and is freed here when pnm is
    // null.
    data = nullptr;
    if (pnm != nullptr) {
        *pnm = nm;
        nm = nullptr;
    }
    release();
    return 1;
}

extern "C" {

// Returns one block, decoded from base64 but still encrypted if it was. On success the label and
// header are NUL-terminated strings, the header being "" when the block has none. On any failure
// past the argument check the four outputs are null or 0.
int PEM_read_bio_ex(BIO *bp, char **name_out, char **header, unsigned char **data, long *len_out, unsigned int flags) {
    if (name_out == nullptr || header == nullptr || data == nullptr || len_out == nullptr) {
        KVRL_RAISE(ERR_LIB_PEM, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    *name_out = nullptr;
    *header = nullptr;
    *data = nullptr;
    *len_out = 0;
    // The two modes exclude each other: pem_sanitize_line tests the lenient flag first and would
    // silently ignore the other.
    if ((flags & PEM_FLAG_LENIENT_LINES) != 0 && (flags & PEM_FLAG_ONLY_BASE64) != 0) {
        KVRL_RAISE(ERR_LIB_PEM, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    const bool secure = (flags & PEM_FLAG_SECURE) != 0;
    // Header and body collect in memory BIOs, whose blocks are wiped when
    // they go (the body may be a private key in base64).
    const BIO_METHOD *bmeth = secure ? BIO_s_secure_mem() : BIO_s_mem();
    BIO *headerB = BIO_new(bmeth);
    BIO *dataB = BIO_new(bmeth);
    char *name = nullptr;
    char *hout = nullptr;
    unsigned char *dout = nullptr;
    size_t hlen = 0;
    int len = 0;
    EVP_ENCODE_CTX *ctx = nullptr;
    int ret = 0;
    int reason = 0;  // raised here, under this function's name
    [&] {
        if (headerB == nullptr || dataB == nullptr) {
            reason = ERR_R_BIO_LIB;
            return;
        }
        // The label has to be read first, since the end line is checked against it. After this
        // call dataB is the body even when the two BIOs were exchanged.
        if (!get_name(bp, &name, flags) || !get_header_and_data(bp, &headerB, &dataB, name, flags)) {
            return;
        }
        BUF_MEM *body = nullptr;
        BUF_MEM *head = nullptr;
        // The text stays in the BIOs' own buffers, so both BIOs must live until the results have
        // been copied out.
        if (BIO_ctrl(dataB, BIO_C_GET_BUF_MEM, 0, &body) <= 0 || BIO_ctrl(headerB, BIO_C_GET_BUF_MEM, 0, &head) <= 0 ||
            body == nullptr || head == nullptr) {
            return;
        }
        if (body->length > static_cast<size_t>(INT_MAX)) {
            reason = PEM_R_BAD_BASE64_DECODE;
            return;
        }
        // A block with nothing between its begin and end lines fails, with no error raised here.
        if (body->length == 0) {
            return;
        }
        ctx = EVP_ENCODE_CTX_new();
        if (ctx == nullptr) {
            reason = ERR_R_EVP_LIB;
            return;
        }
        auto *text = reinterpret_cast<unsigned char *>(body->data);
        int taillen = 0;
        EVP_DecodeInit(ctx);
        // Decoding in place works because base64 yields at most 3 bytes for 4 characters, so the
        // output never overtakes the input.
        if (EVP_DecodeUpdate(ctx, text, &len, text, static_cast<int>(body->length)) < 0 ||
            EVP_DecodeFinal(ctx, text + len, &taillen) < 0) {
            reason = PEM_R_BAD_BASE64_DECODE;
            return;
        }
        len += taillen;
        hlen = head->length;
        hout = static_cast<char *>(alloc_out(hlen + 1, secure));
        // At least one byte is requested, so a null result means a failed allocation and not an
        // empty body. The cleanup below repeats the same size.
        dout = static_cast<unsigned char *>(alloc_out(len > 0 ? static_cast<size_t>(len) : 1, secure));
        if (hout == nullptr || dout == nullptr) {
            return;
        }
        if (hlen > 0) {
            std::memcpy(hout, head->data, hlen);
        }
        hout[hlen] = '\0';
        if (len > 0) {
            std::memcpy(dout, text, static_cast<size_t>(len));
        }
        ret = 1;
    }();
    if (reason != 0) {
        KVRL_RAISE(ERR_LIB_PEM, reason);
    }
    EVP_ENCODE_CTX_free(ctx);
    BIO_free(headerB);
    BIO_free(dataB);
    // ret is set only as the last step, so any earlier return ends here with whatever was
    // allocated wiped and freed.
    if (ret == 0) {
        if (name != nullptr) {
            free_out(name, std::strlen(name), secure);
        }
        if (hout != nullptr) {
            free_out(hout, hlen + 1, secure);
        }
        if (dout != nullptr) {
            free_out(dout, len > 0 ? static_cast<size_t>(len) : 1, secure);
        }
        return 0;
    }
    *name_out = name;
    *header = hout;
    *data = dout;
    *len_out = len;
    return 1;
}

int PEM_read_bio(BIO *bp, char **name, char **header, unsigned char **data, long *len) {
    return PEM_read_bio_ex(bp, name, header, data, len, PEM_FLAG_LENIENT_LINES);
}

// The result counts the base64 characters and their newlines, not the begin, end and header lines:
// 100 bytes give lines of 65, 65 and 9, so 139. It is capped at INT_MAX, and 0 is returned on
// failure.
int PEM_write_bio(BIO *bp, const char *name, const char *header, const unsigned char *data, long len) {
    if (bp == nullptr || name == nullptr || (data == nullptr && len > 0) || len < 0) {
        KVRL_RAISE(ERR_LIB_PEM, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    EncodeCtx ctx(EVP_ENCODE_CTX_new());
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_PEM, ERR_R_EVP_LIB);
        return 0;
    }
    EVP_EncodeInit(ctx.get());
    auto put = [bp](const void *s, size_t n) {
        // BIO_write takes an int; a label or header beyond that goes in pieces.
        const auto *p = static_cast<const char *>(s);
        while (n > 0) {
            const int piece = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
            if (BIO_write(bp, p, piece) != piece) {
                return false;
            }
            p += piece;
            n -= static_cast<size_t>(piece);
        }
        return true;
    };
    const size_t nlen = std::strlen(name);
    const size_t hlen = header != nullptr ? std::strlen(header) : 0;
    // header brings its own final newline; the extra one makes the empty line that
    // get_header_and_data needs to find the start of the body.
    if (!put(kBegin, kBeginLen) || !put(name, nlen) || !put(kTail, kTailLen) ||
        (hlen != 0 && (!put(header, hlen) || !put("\n", 1)))) {
        KVRL_RAISE(ERR_LIB_PEM, ERR_R_BIO_LIB);
        return 0;
    }
    // The output of one piece of input: a piece of 5,120 bytes and the 47
    // the encoder may hold back give at most 108 lines of 65 characters.
    // It may hold the base64 of a private key: wiped when released.
    auto *buf = static_cast<unsigned char *>(KVRL_MALLOC_ARRAY(kWriteLines, PEM_BUFSIZE));
    if (buf == nullptr) {
        return 0;
    }
    const size_t buflen = static_cast<size_t>(kWriteLines) * PEM_BUFSIZE;
    long total = 0;
    int outl = 0;
    int ret = 0;
    int reason = 0;  // raised here, under this function's name
    [&] {
        while (len > 0) {
            // 12,000 bytes go out as pieces of 5,120, 5,120 and 1,760. The encoder carries an
            // unfinished line over to the next piece, so line breaks do not depend on where the
            // pieces end.
            const int n = len > kWritePiece ? kWritePiece : static_cast<int>(len);
            if (EVP_EncodeUpdate(ctx.get(), buf, &outl, data, n) != 1) {
                reason = ERR_R_EVP_LIB;
                return;
            }
            if (outl > 0 && !put(buf, static_cast<size_t>(outl))) {
                reason = ERR_R_BIO_LIB;
                return;
            }
            total += outl;
            data += n;
            len -= n;
        }
        // This flushes the bytes held back for a last, short line, and has to come before the end
        // line. outl is 0 when nothing was left.
        EVP_EncodeFinal(ctx.get(), buf, &outl);
        if ((outl > 0 && !put(buf, static_cast<size_t>(outl))) || !put(kEnd, kEndLen) || !put(name, nlen) ||
            !put(kTail, kTailLen)) {
            reason = ERR_R_BIO_LIB;
            return;
        }
        total += outl;
        ret = total > INT_MAX ? INT_MAX : static_cast<int>(total);
    }();
    if (reason != 0) {
        KVRL_RAISE(ERR_LIB_PEM, reason);
    }
    KVRL_CLEAR_FREE(buf, buflen);
    return ret;
}

// Accepts an empty header, meaning no encryption, or a Proc-Type line followed by a DEK-Info line.
// The header must be writable, as the cipher name is terminated in place during the lookup.
// cipher->cipher is set last, so after a failure it is still null, though the IV may be partly
// filled.
int PEM_get_EVP_CIPHER_INFO(char *header, EVP_CIPHER_INFO *cipher) {
    if (cipher == nullptr) {
        KVRL_RAISE(ERR_LIB_PEM, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    cipher->cipher = nullptr;
    std::memset(cipher->iv, 0, sizeof cipher->iv);
    if (header == nullptr || *header == '\0' || *header == '\n') {
        return 1;
    }
    static constexpr char kProcType[] = "Proc-Type:";
    if (!starts_with(header, kProcType, sizeof kProcType - 1)) {
        KVRL_RAISE(ERR_LIB_PEM, PEM_R_NOT_PROC_TYPE);
        return 0;
    }
    header = skip_blanks(header + sizeof kProcType - 1);
    // Another version number fails without raising an error.
    if (header[0] != '4' || header[1] != ',') {
        return 0;
    }
    header = skip_blanks(header + 2);
    static constexpr char kEncrypted[] = "ENCRYPTED";
    constexpr size_t kEncryptedLen = sizeof kEncrypted - 1;
    // The byte after the word is read only once the word matched: a shorter
    // header ends before it.
    if (!starts_with(header, kEncrypted, kEncryptedLen) ||
        !(header[kEncryptedLen] == ' ' || header[kEncryptedLen] == '\t' || header[kEncryptedLen] == '\r' ||
          header[kEncryptedLen] == '\n')) {
        KVRL_RAISE(ERR_LIB_PEM, PEM_R_NOT_ENCRYPTED);
        return 0;
    }
    header += kEncryptedLen;
    while (*header == ' ' || *header == '\t' || *header == '\r') {
        ++header;
    }
    // The newline is stepped over even as it is tested, so DEK-Info has to start at the very next
    // byte.
    if (*header++ != '\n') {
        KVRL_RAISE(ERR_LIB_PEM, PEM_R_SHORT_HEADER);
        return 0;
    }
    static constexpr char kDekInfo[] = "DEK-Info:";
    if (!starts_with(header, kDekInfo, sizeof kDekInfo - 1)) {
        KVRL_RAISE(ERR_LIB_PEM, PEM_R_NOT_DEK_INFO);
        return 0;
    }
    header = skip_blanks(header + sizeof kDekInfo - 1);
    char *name = header;
    while (*header != '\0' && *header != ' ' && *header != '\t' && *header != ',') {
        ++header;
    }
    // The name is looked up with the header cut after it for a moment.
    const char saved = *header;
    *header = '\0';
    const EVP_CIPHER *enc = EVP_get_cipherbyname(name);
    *header = saved;
    if (enc == nullptr) {
        KVRL_RAISE(ERR_LIB_PEM, PEM_R_UNSUPPORTED_ENCRYPTION);
        return 0;
    }
    header = skip_blanks(header);
    // The length is checked against the array before load_iv writes that many bytes into it.
    const int ivlen = EVP_CIPHER_get_iv_length(enc);
    if (ivlen < 0 || ivlen > static_cast<int>(sizeof cipher->iv)) {
        KVRL_RAISE(ERR_LIB_PEM, PEM_R_UNSUPPORTED_ENCRYPTION);
        return 0;
    }
    // A comma has to follow the name exactly when the cipher takes an IV.
    if (ivlen > 0 && *header != ',') {
        KVRL_RAISE(ERR_LIB_PEM, PEM_R_MISSING_DEK_IV);
        return 0;
    }
    if (ivlen == 0 && *header == ',') {
        KVRL_RAISE(ERR_LIB_PEM, PEM_R_UNEXPECTED_DEK_IV);
        return 0;
    }
    // A 16-byte IV takes 32 digits; whatever follows them in the header is not looked at.
    if (ivlen > 0) {
        ++header;
        if (!load_iv(&header, cipher->iv, ivlen)) {
            return 0;
        }
    }
    cipher->cipher = enc;
    return 1;
}

// Decrypts data in place and sets *plen to the plain length. Without a cipher it succeeds at once,
// leaving the data alone and asking for no passphrase. After a failed decryption *plen is
// unchanged, but the data may already be partly overwritten.
int PEM_do_header(EVP_CIPHER_INFO *cipher, unsigned char *data, long *plen, pem_password_cb *callback, void *u) {
    if (cipher == nullptr || plen == nullptr) {
        KVRL_RAISE(ERR_LIB_PEM, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (cipher->cipher == nullptr) {
        return 1;
    }
    if (*plen < 0 || *plen > INT_MAX || (data == nullptr && *plen > 0)) {
        KVRL_RAISE(ERR_LIB_PEM, PEM_R_BAD_DECRYPT);
        return 0;
    }
    kvrl::Wiped<char[PEM_BUFSIZE]> buf;
    kvrl::Wiped<unsigned char[EVP_MAX_KEY_LENGTH]> key;
    const int klen = get_passphrase(callback, buf.v, 0, u);
    if (klen < 0 || klen > PEM_BUFSIZE) {
        KVRL_RAISE(ERR_LIB_PEM, PEM_R_BAD_PASSWORD_READ);
        return 0;
    }
    if (!derive_key(cipher->cipher, cipher->iv, buf.v, klen, key.v)) {
        return 0;
    }
    kvrl::own::CipherCtx ctx(EVP_CIPHER_CTX_new());
    int i = 0, j = 0;
    // The final call checks the padding, which is where a wrong passphrase usually shows. 112
    // bytes of a 16-byte block cipher in CBC mode that held 100 give 96 from the update and 4 from
    // the final call.
    if (ctx == nullptr || EVP_DecryptInit_ex(ctx.get(), cipher->cipher, nullptr, key.v, cipher->iv) != 1 ||
        EVP_DecryptUpdate(ctx.get(), data, &i, data, static_cast<int>(*plen)) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), data + i, &j) != 1) {
        KVRL_RAISE(ERR_LIB_PEM, PEM_R_BAD_DECRYPT);
        return 0;
    }
    *plen = static_cast<long>(i) + j;
    return 1;
}

// Appends to the string already in buf, which must be terminated and have room for PEM_BUFSIZE
// bytes. An unknown type is written as "BAD-TYPE" and not reported.
void PEM_proc_type(char *buf, int type) {
    if (buf == nullptr) {
        return;
    }
    const char *str;
    switch (type) {
    case PEM_TYPE_ENCRYPTED:
        str = "ENCRYPTED";
        break;
    case PEM_TYPE_MIC_CLEAR:
        str = "MIC-CLEAR";
        break;
    case PEM_TYPE_MIC_ONLY:
        str = "MIC-ONLY";
        break;
    default:
        str = "BAD-TYPE";
        break;
    }
    KOVREL_str_append_bounded(buf, "Proc-Type: 4,", PEM_BUFSIZE);
    KOVREL_str_append_bounded(buf, str, PEM_BUFSIZE);
    KOVREL_str_append_bounded(buf, "\n", PEM_BUFSIZE);
}

void PEM_dek_info(char *buf, const char *type, long len, const char *str) {
    if (buf == nullptr || type == nullptr || (str == nullptr && len > 0)) {
        return;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    size_t i = std::strlen(buf);
    // This counts the prefix, the name and the comma, 10 + 11 + 1 = 22 for "AES-128-CBC". If they
    // do not fit, nothing is appended at all.
    const size_t need = std::strlen("DEK-Info: ") + std::strlen(type) + 1;
    if (i + need >= PEM_BUFSIZE) {
        return;
    }
    KOVREL_str_append_bounded(buf, "DEK-Info: ", PEM_BUFSIZE);
    KOVREL_str_append_bounded(buf, type, PEM_BUFSIZE);
    KOVREL_str_append_bounded(buf, ",", PEM_BUFSIZE);
    i += need;
    for (long j = 0; j < len; ++j) {
        // Two digits and the NUL must fit. The string is terminated after every pair, so stopping
        // here leaves it valid but short, without its newline.
        if (i + 2 >= PEM_BUFSIZE) {
            return;
        }
        const auto c = static_cast<unsigned char>(str[j]);
        buf[i++] = kHex[c >> 4];
        buf[i++] = kHex[c & 0x0f];
        buf[i] = '\0';
    }
    if (i + 2 <= PEM_BUFSIZE) {
        buf[i++] = '\n';
        buf[i] = '\0';
    }
}

int PEM_bytes_read_bio(unsigned char **pdata, long *plen, char **pnm, const char *name, BIO *bp, pem_password_cb *cb,
                       void *u) {
    if (pdata == nullptr || plen == nullptr || name == nullptr) {
        KVRL_RAISE(ERR_LIB_PEM, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    return pem_bytes_read_bio_flags(pdata, plen, pnm, name, bp, cb, u, PEM_FLAG_LENIENT_LINES);
}

int PEM_bytes_read_bio_secmem(unsigned char **pdata, long *plen, char **pnm, const char *name, BIO *bp,
                              pem_password_cb *cb, void *u) {
    if (pdata == nullptr || plen == nullptr || name == nullptr) {
        KVRL_RAISE(ERR_LIB_PEM, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // The buffers come from the secure heap, so the caller must free them with the secure release
    // call and not the ordinary one.
    return pem_bytes_read_bio_flags(pdata, plen, pnm, name, bp, cb, u, PEM_FLAG_SECURE | PEM_FLAG_LENIENT_LINES);
}

void *PEM_ASN1_read_bio(d2i_of_void *d2i, const char *name, BIO *bp, void **x, pem_password_cb *cb, void *u) {
    if (d2i == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, CRYPTO_R_INVALID_NULL_ARGUMENT);
        return nullptr;
    }
    unsigned char *data = nullptr;
    long len = 0;
    if (!PEM_bytes_read_bio(&data, &len, nullptr, name, bp, cb, u)) {
        return nullptr;
    }
    // The decoder moves p, while data stays at the start for the wipe and free below. These happen
    // whether or not decoding succeeded, so the decoded object must not point into the buffer.
    const unsigned char *p = data;
    void *ret = kvrl::call_app(d2i, x, &p, len);
    if (ret == nullptr) {
        KVRL_RAISE(ERR_LIB_PEM, ERR_R_ASN1_LIB);
    }
    KVRL_CLEAR_FREE(data, static_cast<size_t>(len));
    return ret;
}

int PEM_ASN1_write_bio(i2d_of_void *i2d, const char *name, BIO *bp, const void *x, const EVP_CIPHER *enc,
                       const unsigned char *kstr, int klen, pem_password_cb *callback, void *u) {
    return PEM_ASN1_write_bio_internal(i2d, nullptr, nullptr, name, bp, x, enc, kstr, klen, callback, u);
}

int PEM_ASN1_write_bio_ctx(KVRL_I2D_CTX_FN *i2d, void *vctx, const char *name, BIO *bp, const void *x,
                           const EVP_CIPHER *enc, const unsigned char *kstr, int klen, pem_password_cb *callback,
                           void *u) {
    // The same writer serves both entry points; vctx reaches the encoder in the measuring call and
    // in the writing call alike.
    return PEM_ASN1_write_bio_internal(nullptr, i2d, vctx, name, bp, x, enc, kstr, klen, callback, u);
}

int PEM_def_callback(char *buf, int num, int rwflag, void *userdata) {
    if (buf == nullptr || num < 0) {
        KVRL_RAISE(ERR_LIB_PEM, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    if (userdata != nullptr) {
        // userdata is taken as a NUL-terminated passphrase and cut at num bytes. It is copied
        // without its NUL, so callers must go by the returned length.
        const size_t l = strnlen(static_cast<const char *>(userdata), static_cast<size_t>(num));
        std::memcpy(buf, userdata, l);
        return static_cast<int>(l);
    }
    const char *prompt = EVP_get_pw_prompt();
    if (prompt == nullptr) {
        prompt = "Enter PEM pass phrase:";
    }
    // At least 4 characters are asked for when writing. Reading sets no minimum, so a block
    // protected with a shorter passphrase can still be opened.
    const int min_len = rwflag != 0 ? 4 : 0;
    // num - 1 leaves room for the NUL that the strlen below depends on; testing num first keeps
    // that limit from going negative.
    if (num < 1 || EVP_read_pw_string_min(buf, min_len, num - 1, prompt, rwflag) != 0) {
        KVRL_RAISE(ERR_LIB_PEM, PEM_R_PROBLEMS_GETTING_PASSWORD);
        KOVREL_mem_wipe(buf, static_cast<size_t>(num));
        return -1;
    }
    return static_cast<int>(std::strlen(buf));
}

}  // extern "C"
