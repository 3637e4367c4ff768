// The "file" store loader: files, directories and "file:" URIs (RFC 8089).
//
// A file yields, one object per load, every object it holds in any form
// the decoders know: the loader runs a decoder chain ending in its own
// any-to-object decoders and hands what they read to the store's object
// callback, which makes the object.  A directory yields the names of its
// entries as further URIs, optionally only those of a hashed certificate
// directory that match a subject.
//
// After an object that cannot be read, the next load goes on at the next
// PEM block, so every good object of a damaged bundle is still found.
#include "store_tables.h"

#include <kovrel/bio.h>
#include <kovrel/crypto.h>
#include <kovrel/decoder.h>
#include <kovrel/err.h>
#include <kovrel/store.h>
#include <kovrel/x509.h>

#include "internal/bridge.h"
#include "internal/decoder.h"
#include "internal/err.h"
#include "internal/growable.h"
#include "internal/handout.h"
#include "internal/lib_ctx.h"
#include "internal/mem.h"
#include "internal/strings.h"
#include "internal/param_decode.h"
#include "internal/platform.h"
#include "internal/prov_common.h"
#include "internal/store.h"
#include "internal/threads.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

using kvrl::call_app;

constexpr size_t kSearchNameSize = 9;  // eight hexadecimal digits and the terminator
constexpr char kBeginLine[] = "-----BEGIN";

enum Kind : int { kFile = 0, kDirectory = 1 };

struct FileCtx {
    PROV_CTX *provctx;
    char *uri;
    Kind kind;
    // a file
    BIO *file;
    KVRL_DECODER_CTX *decoderctx;
    char *input_type;
    char *propq;
    // a directory
    char *path;  // the scanned path
    KOVREL_DIR_CTX *scan;
    int end_reached;
    char search_name[kSearchNameSize];
    char *last_entry;  // read ahead
    int last_errno;
    int expected_type;
    int load_failed;
};

bool eq_nocase(const char *a, const char *b) { return KOVREL_str_compare_nocase(a, b) == 0; }
bool starts_nocase(const char *s, const char *prefix) {
    return KOVREL_str_compare_nocase_n(s, prefix, std::strlen(prefix)) == 0;
}

void free_ctx(FileCtx *ctx) {
    if (ctx == nullptr) {
        return;
    }
    if (ctx->kind == kFile) {
        BIO_free_all(ctx->file);
        KVRL_FREE(ctx->uri);
        KVRL_DECODER_CTX_free(ctx->decoderctx);
        KVRL_FREE(ctx->propq);
        KVRL_FREE(ctx->input_type);
    } else {
        if (ctx->scan != nullptr) {
            (void)KOVREL_dir_close(&ctx->scan);
        }
        KVRL_FREE(ctx->uri);
        KVRL_FREE(ctx->last_entry);
        KVRL_FREE(ctx->path);
    }
    KVRL_FREE(ctx);
}

// The provider library's common reason (it has no text of its own).
constexpr int kProvLib = ERR_LIB_PROV | ERR_REASON_COMMON;

FileCtx *new_ctx(PROV_CTX *provctx, const char *uri) {
    auto *ctx = static_cast<FileCtx *>(KVRL_ZALLOC(sizeof(FileCtx)));
    if (ctx == nullptr || (uri != nullptr && (ctx->uri = KVRL_STRDUP(uri)) == nullptr)) {
        KVRL_FREE(ctx);
        return nullptr;
    }
    ctx->provctx = provctx;
    return ctx;
}

// A file context over the BIO (which it then owns), or null.
FileCtx *file_open_stream(PROV_CTX *provctx, BIO *in, const char *uri) {
    FileCtx *ctx = new_ctx(provctx, uri);
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, kProvLib);
        return nullptr;
    }
    ctx->kind = kFile;
    ctx->file = in;
    return ctx;
}

// Reads the next entry ahead; at the end (no error number) sets the end flag.
void read_ahead(FileCtx *ctx) {
    KVRL_FREE(ctx->last_entry);
    ctx->last_entry = nullptr;
    const char *entry = KOVREL_dir_next(&ctx->scan, ctx->path);
    ctx->last_errno = entry == nullptr ? get_task_errno() : 0;
    if (entry != nullptr) {
        ctx->last_entry = KVRL_STRDUP(entry);
        if (ctx->last_entry == nullptr) {
            ctx->last_errno = 12;  // out of memory, as the scan would say
        }
    } else if (ctx->last_errno == 0) {
        ctx->end_reached = 1;
    }
}

FileCtx *file_open_dir(PROV_CTX *provctx, const char *path, const char *uri) {
    FileCtx *ctx = new_ctx(provctx, uri);
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, kProvLib);
        return nullptr;
    }
    ctx->kind = kDirectory;
    if ((ctx->path = KVRL_STRDUP(path)) == nullptr) {
        free_ctx(ctx);
        return nullptr;
    }
    read_ahead(ctx);
    if (ctx->last_entry == nullptr && !ctx->end_reached) {
        KVRL_RAISE_DATA(ERR_LIB_SYS, ctx->last_errno, "Calling KOVREL_DIR_read(\"%s\")", path);
        free_ctx(ctx);
        return nullptr;
    }
    return ctx;
}

// The path a URI names: the URI itself when it is a path that exists,
// else what follows "file:" (RFC 8089: "file:/p", "file:///p",
// "file://localhost/p"; a relative "file:p" too).  Null, with the reason
// queued, when there is none; *is_dir tells a directory.
const char *uri_file_stat(const char *uri, bool *is_dir) {
    if (!starts_nocase(uri, "file://")) {
        if (kvrl::sys::file_status(uri, is_dir) == 0) {
            return uri;
        }
        KVRL_RAISE_DATA(ERR_LIB_SYS, get_task_errno(), "calling stat(%s)", uri);
    }
    if (!starts_nocase(uri, "file:")) {
        return nullptr;
    }
    const char *path = uri + 5;
    if (path[0] == '/' && path[1] == '/') {
        const char *authority = path + 2;
        if (starts_nocase(authority, "localhost/")) {
            path = authority + 9;
        } else if (authority[0] == '/') {
            path = authority;
        } else {
            const char *end = std::strchr(authority, '/');
            const int n = end != nullptr ? static_cast<int>(end - authority) : static_cast<int>(std::strlen(authority));
            KVRL_RAISE_DATA(ERR_LIB_STORE, STORE_R_URI_AUTHORITY_UNSUPPORTED, "%.*s", n, authority);
            return nullptr;
        }
    }
    if (kvrl::sys::file_status(path, is_dir) != 0) {
        KVRL_RAISE_DATA(ERR_LIB_SYS, get_task_errno(), "calling stat(%s)", path);
        return nullptr;
    }
    return path;
}

void *file_open(void *provctx, const char *uri) {
    if (uri == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    kvrl::err::Mark mark;
    bool is_dir = false;
    const char *path = uri_file_stat(uri, &is_dir);
    if (path == nullptr) {
        mark.keep();
        return nullptr;
    }
    mark.unwind();
    auto *pctx = static_cast<PROV_CTX *>(provctx);
    if (is_dir) {
        return file_open_dir(pctx, path, uri);
    }
    BIO *in = BIO_new_file(path, "rb");
    if (in == nullptr) {
        return nullptr;
    }
    FileCtx *ctx = file_open_stream(pctx, in, uri);
    if (ctx == nullptr) {
        BIO_free_all(in);
    }
    return ctx;
}

void *file_attach(void *provctx, KVRL_CORE_BIO *cin) {
    auto *pctx = static_cast<PROV_CTX *>(provctx);
    BIO *in = kvrl_bio_new_from_core_bio(pctx, cin);
    if (in == nullptr) {
        return nullptr;
    }
    FileCtx *ctx = file_open_stream(pctx, in, nullptr);
    if (ctx == nullptr) {
        BIO_free_all(in);
    }
    return ctx;
}

// ---- Parameters --------------------------------------------------------------

struct Located {
    const KVRL_PARAM *properties;
    const KVRL_PARAM *expect;
    const KVRL_PARAM *subject;
    const KVRL_PARAM *input_type;
};

constexpr kvrl::params::Field<Located> kSettable[] = {
    kvrl::params::locate<&Located::properties>(KVRL_STORE_PARAM_PROPERTIES, KVRL_PARAM_UTF8_TEXT),
    kvrl::params::locate<&Located::expect>(KVRL_STORE_PARAM_EXPECT, KVRL_PARAM_SIGNED_INTEGER),
    kvrl::params::locate<&Located::subject>(KVRL_STORE_PARAM_SUBJECT, KVRL_PARAM_OCTETS),
    kvrl::params::locate<&Located::input_type>(KVRL_STORE_PARAM_INPUT_TYPE, KVRL_PARAM_UTF8_TEXT),
};
constexpr auto kSettableList = kvrl::params::describe(kSettable);

const KVRL_PARAM *file_settable_ctx_params(void *) { return kSettableList.data(); }

bool replace_text(const KVRL_PARAM *p, char **field) {
    char *text = nullptr;
    if (!KVRL_PARAM_get_utf8_string(p, &text, 0)) {
        return false;
    }
    KVRL_FREE(*field);
    *field = text;
    return true;
}

// A subject selects the entries of a hashed directory ("<hash>.<n>"), so
// only a directory takes one: its name hash becomes the search name.
int set_subject(FileCtx *ctx, const unsigned char *der, size_t len) {
    if (len > static_cast<size_t>(LONG_MAX)) {
        return 0;
    }
    const unsigned char *p = der;
    kvrl::Owned<X509_NAME, X509_NAME_free> name(d2i_X509_NAME(nullptr, &p, static_cast<long>(len)));
    if (name == nullptr) {
        return 0;
    }
    if (ctx->kind == kFile) {
        char *text = X509_NAME_oneline(name.get(), nullptr, 0);
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_SEARCH_ONLY_SUPPORTED_FOR_DIRECTORIES, "uri=%s:subject=%s",
                        ctx->uri != nullptr ? ctx->uri : "", text != nullptr ? text : "");
        KVRL_FREE(text);
        return 0;
    }
    int ok = 0;
    const unsigned long hash = X509_NAME_hash_ex(name.get(), kvrl_prov_ctx_get0_libctx(ctx->provctx), nullptr, &ok);
    if (!ok) {
        return 0;
    }
    std::snprintf(ctx->search_name, sizeof ctx->search_name, "%08lx", hash & 0xFFFFFFFFUL);
    return 1;
}

int file_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    auto *ctx = static_cast<FileCtx *>(vctx);
    if (ctx == nullptr) {
        return 0;
    }
    Located found{};
    if (!kvrl::params::decode(params, kSettable, found, "file_set_ctx_params_decoder")) {
        return 0;
    }
    if (ctx->kind == kFile) {
        if (found.properties != nullptr && !replace_text(found.properties, &ctx->propq)) {
            return 0;
        }
        if (found.input_type != nullptr && !replace_text(found.input_type, &ctx->input_type)) {
            return 0;
        }
    }
    if (found.expect != nullptr && !KVRL_PARAM_get_int(found.expect, &ctx->expected_type)) {
        return 0;
    }
    if (found.subject != nullptr) {
        const void *der = nullptr;
        size_t len = 0;
        if (!KVRL_PARAM_get_octet_string_ptr(found.subject, &der, &len)) {
            return 0;
        }
        return set_subject(ctx, static_cast<const unsigned char *>(der), len);
    }
    return 1;
}

// ---- Loading from a file ---------------------------------------------------------

struct ConstructData {
    KVRL_CALLBACK object_cb;
    void *object_cbarg;
};

int file_construct(KVRL_DECODER_INSTANCE *, const KVRL_PARAM *params, void *construct_data) {
    auto *data = static_cast<ConstructData *>(construct_data);
    return call_app(data->object_cb, params, data->object_cbarg);
}

void file_cleanup(void *) {}

const char *structure_for(int expected) {
    switch (expected) {
    case KVRL_STORE_INFO_PUBKEY:
        return "SubjectPublicKeyInfo";
    case KVRL_STORE_INFO_PKEY:
        return "EncryptedPrivateKeyInfo";
    case KVRL_STORE_INFO_CERT:
        return "Certificate";
    case KVRL_STORE_INFO_CRL:
        return "CertificateList";
    default:
        return nullptr;
    }
}

bool keep_instance(const FileCtx *ctx, const char *inst_type) {
    const bool type_ok = ctx->input_type == nullptr || eq_nocase(inst_type, ctx->input_type) ||
                         (eq_nocase(ctx->input_type, "PEM") && eq_nocase(inst_type, "der"));
    return type_ok && (ctx->expected_type == KVRL_STORE_INFO_SKEY || !eq_nocase(inst_type, "raw"));
}

// The chain of a file context: the loader's own any-to-object decoders
// that fit the input type and the expected object, then whatever the
// providers' decoders add in front of them.  Null, with the reason queued,
// when it cannot be made.
KVRL_DECODER_CTX *build_chain(const FileCtx *ctx) {
    kvrl::Owned<KVRL_DECODER_CTX, KVRL_DECODER_CTX_free> chain(KVRL_DECODER_CTX_new());
    if (chain == nullptr || !KVRL_DECODER_CTX_set_input_type(chain.get(), ctx->input_type)) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_DECODER_LIB);
        return nullptr;
    }
    const char *structure = structure_for(ctx->expected_type);
    if (structure != nullptr && !KVRL_DECODER_CTX_set_input_structure(chain.get(), structure)) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_DECODER_LIB);
        return nullptr;
    }
    for (const KVRL_ALGORITHM *algo = kvrl_file_store_any2obj_algorithms; algo->algorithm_names != nullptr; ++algo) {
        auto *decoder = static_cast<KVRL_DECODER *>(kvrl_decoder_from_algorithm(0, algo, nullptr, 0));
        KVRL_DECODER_INSTANCE *inst =
            decoder != nullptr ? kvrl_decoder_instance_new_forprov(decoder, ctx->provctx, structure) : nullptr;
        KVRL_DECODER_free(decoder);
        if (inst == nullptr) {
            return nullptr;
        }
        if (!keep_instance(ctx, KVRL_DECODER_INSTANCE_get_input_type(inst))) {
            kvrl_decoder_instance_free(inst);
            continue;
        }
        if (!kvrl_decoder_ctx_add_decoder_inst(chain.get(), inst)) {
            kvrl_decoder_instance_free(inst);
            KVRL_RAISE(ERR_LIB_PROV, ERR_R_DECODER_LIB);
            return nullptr;
        }
    }
    if (!KVRL_DECODER_CTX_add_extra(chain.get(), kvrl_prov_ctx_get0_libctx(ctx->provctx), ctx->propq) ||
        !KVRL_DECODER_CTX_set_construct(chain.get(), &file_construct) ||
        !KVRL_DECODER_CTX_set_cleanup(chain.get(), &file_cleanup)) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_DECODER_LIB);
        return nullptr;
    }
    return chain.release();
}

int file_setup_decoders(FileCtx *ctx) {
    KVRL_DECODER_CTX *built = build_chain(ctx);
    if (built == nullptr) {
        ctx->load_failed = 1;
        return 0;
    }
    ctx->decoderctx = built;
    return 1;
}

int file_eof(void *vctx);

// The passphrase callback the decoders get: the framework's, except while
// parameters or public keys are expected, which need no passphrase: then
// an encrypted key is not decrypted (no prompt) and counts as an object of
// another kind.
struct PassGate {
    KVRL_PASSPHRASE_CALLBACK cb;
    void *cbarg;
    bool closed;
    bool refused;
};

int gated_passphrase(char *pass, size_t pass_size, size_t *pass_len, const KVRL_PARAM params[], void *arg) {
    auto *gate = static_cast<PassGate *>(arg);
    if (gate->closed) {
        gate->refused = true;
        return 0;
    }
    return call_app(gate->cb, pass, pass_size, pass_len, params, gate->cbarg);
}

long tell(BIO *b) { return BIO_ctrl(b, BIO_C_TELL, 0, nullptr); }

// Reads one line (however long, whatever bytes it holds: a line of a
// damaged file may hold NUL bytes, which a text reader would take for its
// end); false when nothing was left to read.  *begin tells whether it
// opens a PEM block.  Byte by byte: only damaged input comes here.
bool skip_line(BIO *in, bool *begin) {
    char head[sizeof kBeginLine - 1];
    size_t n = 0;
    bool any = false;
    unsigned char c = 0;
    while (BIO_read(in, &c, 1) == 1) {
        any = true;
        if (n < sizeof head) {
            head[n++] = static_cast<char>(c);
        }
        if (c == '\n') {
            break;
        }
    }
    *begin = n == sizeof head && std::memcmp(head, kBeginLine, sizeof head) == 0;
    return any;
}

// After an object that could not be read: from where it started, past its
// first line to the next line that opens a PEM block (or the end).  True
// when what was skipped began a PEM block, that is, a damaged object.
bool skip_damaged(BIO *in, long start) {
    if (start >= 0) {
        (void)BIO_ctrl(in, BIO_C_SEEK, start, nullptr);
    }
    bool damaged = false;
    if (!skip_line(in, &damaged)) {
        return damaged;
    }
    for (;;) {
        const long at = tell(in);
        bool begin = false;
        if (!skip_line(in, &begin)) {
            return damaged;
        }
        if (begin) {
            if (at >= 0) {
                (void)BIO_ctrl(in, BIO_C_SEEK, at, nullptr);
            }
            return damaged;
        }
    }
}

int load_from_file(FileCtx *ctx, KVRL_CALLBACK object_cb, void *object_cbarg, KVRL_PASSPHRASE_CALLBACK pw_cb,
                   void *pw_cbarg) {
    if (ctx->decoderctx == nullptr && !file_setup_decoders(ctx)) {
        return 0;
    }
    ConstructData data{object_cb, object_cbarg};
    PassGate gate{pw_cb, pw_cbarg,
                  ctx->expected_type == KVRL_STORE_INFO_PARAMS || ctx->expected_type == KVRL_STORE_INFO_PUBKEY, false};
    if (!KVRL_DECODER_CTX_set_construct_data(ctx->decoderctx, &data) ||
        !KVRL_DECODER_CTX_set_passphrase_cb(ctx->decoderctx, &gated_passphrase, &gate)) {
        return 0;
    }
    for (;;) {
        const long start = tell(ctx->file);
        kvrl::err::Mark mark;
        const int ok = KVRL_DECODER_from_bio(ctx->decoderctx, ctx->file);
        if (ok) {
            mark.keep();
            break;
        }
        const bool damaged = skip_damaged(ctx->file, start);
        // Nothing the chain could read, and no reason of its own.
        const bool nothing = ERR_peek_newest_code() == ERR_PACK(ERR_LIB_DECODER, ERR_R_UNSUPPORTED) || gate.refused;
        gate.refused = false;
        if (nothing && ctx->expected_type != 0 && !file_eof(ctx)) {
            // An object of another kind than the one expected: skipped.
            mark.unwind();
            continue;
        }
        // Running out of data (nothing but text without a block, up to the
        // end) is no error either.
        if (nothing && (ctx->expected_type != 0 || !damaged) && file_eof(ctx)) {
            mark.unwind();
        } else {
            mark.keep();
        }
        (void)KVRL_DECODER_CTX_set_construct_data(ctx->decoderctx, nullptr);
        (void)KVRL_DECODER_CTX_set_passphrase_cb(ctx->decoderctx, pw_cb, pw_cbarg);
        return 0;
    }
    (void)KVRL_DECODER_CTX_set_construct_data(ctx->decoderctx, nullptr);
    (void)KVRL_DECODER_CTX_set_passphrase_cb(ctx->decoderctx, pw_cb, pw_cbarg);
    return 1;
}

// ---- Loading from a directory -------------------------------------------------------

int file_load_dir_entry(FileCtx *ctx, KVRL_CALLBACK object_cb, void *object_cbarg) {
    char *name = nullptr;
    while (name == nullptr) {
        if (ctx->last_entry == nullptr) {
            if (!ctx->end_reached) {
                KVRL_RAISE(ERR_LIB_SYS, ctx->last_errno);
            }
            return 0;
        }
        if (ctx->last_entry[0] != '.' &&
            kvrl_file_store_entry_matches(ctx->search_name, ctx->expected_type, ctx->last_entry)) {
            if ((name = kvrl_file_store_entry_uri(ctx->uri, ctx->last_entry)) == nullptr) {
                return 0;
            }
        }
        read_ahead(ctx);
    }
    int objtype = KVRL_OBJECT_NAME;
    KVRL_PARAM params[3] = {KVRL_PARAM_make_int(KVRL_OBJECT_PARAM_TYPE, &objtype),
                            KVRL_PARAM_make_utf8_string(KVRL_OBJECT_PARAM_DATA, name, 0), KVRL_PARAM_make_end()};
    const int ok = call_app(object_cb, static_cast<const KVRL_PARAM *>(params), object_cbarg);
    KVRL_FREE(name);
    return ok;
}

int file_load(void *vctx, KVRL_CALLBACK object_cb, void *object_cbarg, KVRL_PASSPHRASE_CALLBACK pw_cb, void *pw_cbarg) {
    auto *ctx = static_cast<FileCtx *>(vctx);
    if (ctx == nullptr) {
        return 0;
    }
    return ctx->kind == kFile ? load_from_file(ctx, object_cb, object_cbarg, pw_cb, pw_cbarg)
                              : file_load_dir_entry(ctx, object_cb, object_cbarg);
}

int file_eof(void *vctx) {
    auto *ctx = static_cast<FileCtx *>(vctx);
    if (ctx == nullptr || ctx->load_failed) {
        return 1;
    }
    if (ctx->kind == kDirectory) {
        return ctx->end_reached;
    }
    if (BIO_ctrl(ctx->file, BIO_C_PENDING, 0, nullptr) > 0) {
        return 0;
    }
    return BIO_eof(ctx->file) ? 1 : 0;
}

int file_close(void *vctx) {
    free_ctx(static_cast<FileCtx *>(vctx));
    return 1;
}

}  // namespace

bool kvrl_file_store_entry_matches(const char *search_name, int expected, const char *entry) {
    const size_t n = std::strlen(search_name);
    if (n == 0) {
        return true;
    }
    if (expected != 0 && expected != KVRL_STORE_INFO_CERT && expected != KVRL_STORE_INFO_CRL) {
        return false;
    }
    if (KOVREL_str_compare_nocase_n(entry, search_name, n) != 0 || std::strlen(entry) <= n || entry[n] != '.') {
        return false;
    }
    const char *p = entry + n + 1;
    if (*p == 'r') {
        if (expected != 0 && expected != KVRL_STORE_INFO_CRL) {
            return false;
        }
        ++p;
    } else if (expected == KVRL_STORE_INFO_CRL) {
        return false;
    }
    if (*p == '\0') {
        return false;
    }
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
    }
    return true;
}

char *kvrl_file_store_entry_uri(const char *dir_uri, const char *entry) {
    const size_t size = std::strlen(dir_uri) + std::strlen(entry) + 2;
    auto *buf = static_cast<char *>(KVRL_MALLOC(size));
    if (buf == nullptr) {
        return nullptr;
    }
    std::memcpy(buf, dir_uri, std::strlen(dir_uri) + 1);
    // The system's join: no "/" after a device's ":" ("Vossik:" + "x" is
    // "Vossik:x", a "Vossik:/x" would be the parent's entry).  An entry
    // that looks like a device name (a ':' in it, possible on a host file
    // system) must not replace the directory, so it is appended.
    if (std::strchr(entry, ':') == nullptr) {
        if (!kvrl::sys::path_join(buf, entry, size)) {
            KVRL_FREE(buf);
            return nullptr;
        }
        return buf;
    }
    const size_t len = std::strlen(buf);
    if (len > 0 && buf[len - 1] != ':' && buf[len - 1] != '/') {
        buf[len] = '/';
        buf[len + 1] = '\0';
    }
    KOVREL_str_append_bounded(buf, entry, size);
    return buf;
}

KVRL_DISPATCH_TABLE(kvrl_file_store_functions, (KVRL_FUNC_STORE_OPEN, &file_open),
                    (KVRL_FUNC_STORE_ATTACH, &file_attach),
                    (KVRL_FUNC_STORE_SETTABLE_CTX_PARAMS, &file_settable_ctx_params),
                    (KVRL_FUNC_STORE_SET_CTX_PARAMS, &file_set_ctx_params), (KVRL_FUNC_STORE_LOAD, &file_load),
                    (KVRL_FUNC_STORE_EOF, &file_eof), (KVRL_FUNC_STORE_CLOSE, &file_close));
