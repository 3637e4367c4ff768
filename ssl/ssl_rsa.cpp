// Loading certificates, private keys, chains and serverinfo into the key
// slots of a context's or a connection's certificate record, from objects,
// DER bytes in memory and PEM or DER files.
#include "ssl_cert.h"
#include "statem/statem_local.h"

#include <kovrel/pem.h>

#include "internal/endian.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

namespace {

using kvrl::ssl::connection_of;

// The context whose library context and property query a connection's
// objects are made in.
SSL_CTX *ctx_of(SSL_CONNECTION *sc, SSL_CTX *ctx) { return sc != nullptr ? sc->base.ctx : ctx; }

// A file BIO for reading, with the reasons the loading calls give.
BIO *open_for_reading(const char *file) {
    // On success the caller owns the BIO and must free it, which also closes the file because of
    // the close flag below. A null result means the reason has already been raised, so callers
    // just return 0.
    if (file == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    BIO *in = BIO_new(BIO_s_file());
    if (in == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_BUF_LIB);
        return nullptr;
    }
    if (BIO_ctrl(in, BIO_C_OPEN_FILE, BIO_CLOSE_ON_FREE | BIO_FILE_READ, const_cast<char *>(file)) <= 0) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_SYS_LIB);
        BIO_free(in);
        return nullptr;
    }
    return in;
}

// The helpers from here on take a connection and a context and use the connection's settings when
// sc is not null. The caller keeps its own reference to x: the loaders below free theirs whether
// or not the slot accepted the certificate.
int use_certificate(SSL_CONNECTION *sc, SSL_CTX *ctx, X509 *x) {
    if (x == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // The check answers 1 for acceptance and otherwise the reason code itself, so the result must
    // be compared with 1; a test for non-zero would take a refusal for success.
    const int r = kvrl::ssl::ssl_cert_security_check(sc, ctx, x, 1);
    if (r != 1) {
        KVRL_RAISE(ERR_LIB_SSL, r);
        return 0;
    }
    return kvrl::ssl::ssl_set_cert(kvrl::ssl::cert_of(sc, ctx), x, ctx_of(sc, ctx));
}

int use_private_key(SSL_CONNECTION *sc, SSL_CTX *ctx, EVP_PKEY *pk) {
    if (pk == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    return kvrl::ssl::ssl_set_pkey(kvrl::ssl::cert_of(sc, ctx), pk, ctx_of(sc, ctx));
}

int use_certificate_der(SSL_CONNECTION *sc, SSL_CTX *ctx, const unsigned char *der, long len) {
    SSL_CTX *owner = ctx_of(sc, ctx);
    // The object is created first so that it carries the library context and property query of the
    // owner; d2i_X509 then fills this object instead of making one with the defaults.
    X509 *x = X509_new_ex(owner->libctx, owner->propq);
    if (x == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_ASN1_LIB);
        return 0;
    }
    // The decoder advances the pointer it is given, so it works on a copy and der keeps pointing
    // at the start of the input.
    const unsigned char *p = der;
    if (der == nullptr || d2i_X509(&x, &p, len) == nullptr) {
        X509_free(x);
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_ASN1_LIB);
        return 0;
    }
    const int ok = use_certificate(sc, ctx, x);
    X509_free(x);
    return ok;
}

int use_private_key_der(int type, SSL_CONNECTION *sc, SSL_CTX *ctx, const unsigned char *der, long len) {
    SSL_CTX *owner = ctx_of(sc, ctx);
    const unsigned char *p = der;
    // Null input skips the decoder and leaves pk null, so it ends in the same error as undecodable
    // bytes.
    EVP_PKEY *pk = der != nullptr ? d2i_PrivateKey_ex(type, nullptr, &p, len, owner->libctx, owner->propq) : nullptr;
    if (pk == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_ASN1_LIB);
        return 0;
    }
    const int ok = kvrl::ssl::ssl_set_pkey(kvrl::ssl::cert_of(sc, ctx), pk, owner);
    // This drops the reference the decoder returned; a key that was accepted lives on through the
    // slot's own reference.
    EVP_PKEY_release(pk);
    return ok;
}

// The pass-phrase callback of the connection, else of the context.
pem_password_cb *passwd_cb_of(SSL_CONNECTION *sc, SSL_CTX *ctx, void **arg) {
    // Callback and argument come from the same object. Mixing a connection's callback with the
    // context's argument would hand the callback data it was not registered with.
    if (sc != nullptr) {
        *arg = sc->passwd_cb_arg;
        return sc->passwd_cb;
    }
    *arg = ctx->passwd_cb_arg;
    return ctx->passwd_cb;
}

int use_certificate_file(SSL_CONNECTION *sc, SSL_CTX *ctx, const char *file, int type) {
    BIO *in = open_for_reading(file);
    if (in == nullptr) {
        return 0;
    }
    SSL_CTX *owner = ctx_of(sc, ctx);
    // The result stays 0 unless use_certificate runs, so each failing branch just raises its
    // reason and falls through to the shared cleanup, where freeing a null certificate does
    // nothing.
    int ok = 0;
    X509 *x = X509_new_ex(owner->libctx, owner->propq);
    if (x == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_ASN1_LIB);
    } else if (type == SSL_FILETYPE_ASN1) {
        if (d2i_X509_bio(in, &x) == nullptr) {
            KVRL_RAISE(ERR_LIB_SSL, ERR_R_ASN1_LIB);
        } else {
            ok = use_certificate(sc, ctx, x);
        }
    } else if (type == SSL_FILETYPE_PEM) {
        void *arg;
        pem_password_cb *cb = passwd_cb_of(sc, ctx, &arg);
        if (PEM_read_bio_X509(in, &x, cb, arg) == nullptr) {
            KVRL_RAISE(ERR_LIB_SSL, ERR_R_PEM_LIB);
        } else {
            ok = use_certificate(sc, ctx, x);
        }
    } else {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_BAD_SSL_FILETYPE);
    }
    X509_free(x);
    BIO_free(in);
    return ok;
}

int use_private_key_file(SSL_CONNECTION *sc, SSL_CTX *ctx, const char *file, int type) {
    BIO *in = open_for_reading(file);
    if (in == nullptr) {
        return 0;
    }
    SSL_CTX *owner = ctx_of(sc, ctx);
    // The key stays null for a failed read and for an unknown file type alike. Each branch raises
    // its own reason, so the test after the BIO is freed only has to return.
    EVP_PKEY *pk = nullptr;
    if (type == SSL_FILETYPE_PEM) {
        void *arg;
        pem_password_cb *cb = passwd_cb_of(sc, ctx, &arg);
        pk = PEM_read_bio_PrivateKey_ex(in, nullptr, cb, arg, owner->libctx, owner->propq);
        if (pk == nullptr) {
            KVRL_RAISE(ERR_LIB_SSL, ERR_R_PEM_LIB);
        }
    } else if (type == SSL_FILETYPE_ASN1) {
        pk = d2i_PrivateKey_ex_bio(in, nullptr, owner->libctx, owner->propq);
        if (pk == nullptr) {
            KVRL_RAISE(ERR_LIB_SSL, ERR_R_ASN1_LIB);
        }
    } else {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_BAD_SSL_FILETYPE);
    }
    // The decoded key does not depend on the BIO, so the file can be closed before the key is
    // installed and both outcomes share this one release.
    BIO_free(in);
    if (pk == nullptr) {
        return 0;
    }
    const int ok = kvrl::ssl::ssl_set_pkey(kvrl::ssl::cert_of(sc, ctx), pk, owner);
    EVP_PKEY_release(pk);
    return ok;
}

// Loads the first certificate of a PEM file as the leaf and the following ones as its chain. The
// context comes before the connection here, the reverse of the other helpers, and the public
// wrappers pass null for one of the two.
int use_certificate_chain_file(SSL_CTX *ctx, SSL_CONNECTION *sc, const char *file) {
    if (ctx == nullptr && sc == nullptr) {
        return 0;
    }
    // The error queue must start empty because it is used as a result below: a stale entry from an
    // earlier call would make a good leaf certificate count as refused.
    ERR_clear_all();
    pem_password_cb *cb;
    void *arg;
    if (ctx != nullptr) {
        cb = ctx->passwd_cb;
        arg = ctx->passwd_cb_arg;
    } else {
        cb = sc->passwd_cb;
        arg = sc->passwd_cb_arg;
    }
    BIO *in = open_for_reading(file);
    if (in == nullptr) {
        return 0;
    }
    SSL_CTX *owner = ctx_of(sc, ctx);
    int ok = 0;
    X509 *x = X509_new_ex(owner->libctx, owner->propq);
    if (x == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_ASN1_LIB);
        BIO_free(in);
        return 0;
    }
    // The AUX reader also accepts the trusted-certificate PEM form for the leaf; the chain
    // certificates below are read with the plain reader.
    if (PEM_read_bio_X509_AUX(in, &x, cb, arg) == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_PEM_LIB);
        goto out;
    }
    ok = use_certificate(sc, ctx, x);
    // A key that the new certificate dropped, or a refusal, leaves its
    // error behind; either way the chain is not loaded.
    if (ERR_peek_oldest_code() != 0) {
        ok = 0;
    }
    if (ok == 0) {
        goto out;
    }
    // Setting a null chain drops the previous one, so that the file's certificates replace it
    // instead of being appended. From here on a failure does not bring the old chain back, and the
    // leaf stays installed.
    if (kvrl::ssl::ssl_cert_set0_chain(sc, ctx, nullptr) == 0) {
        ok = 0;
        goto out;
    }
    // Reads until the PEM reader fails. For a file with a leaf and two intermediates, two passes
    // add certificates and the third ends the loop; a file with just a leaf ends it on the first
    // pass and still succeeds.
    for (;;) {
        X509 *ca = X509_new_ex(owner->libctx, owner->propq);
        if (ca == nullptr) {
            KVRL_RAISE(ERR_LIB_SSL, ERR_R_ASN1_LIB);
            ok = 0;
            goto out;
        }
        if (PEM_read_bio_X509(in, &ca, cb, arg) == nullptr) {
            X509_free(ca);
            break;
        }
        // An add0 call takes over the caller's reference on success, so ca is freed here only when
        // the call fails. Freeing it after success would leave the chain with a dangling pointer.
        if (kvrl::ssl::ssl_cert_add0_chain_cert(sc, ctx, ca) == 0) {
            X509_free(ca);
            ok = 0;
            goto out;
        }
    }
    {
        // The end of the file shows as the PEM reader's "no start line".
        const uint32_t e = ERR_peek_newest_code();
        // Any other newest error, such as damaged data inside a block, turns the result into a
        // failure. The braces around this step keep the initialization of e out of the scope that
        // goto out jumps into, which C++ would otherwise reject.
        if (ERR_CODE_LIB(e) == ERR_LIB_PEM && ERR_CODE_REASON(e) == PEM_R_NO_START_LINE) {
            ERR_clear_all();
        } else {
            ok = 0;
        }
    }
out:
    X509_free(x);
    BIO_free(in);
    return ok;
}

// ---- Serverinfo ----

// Writes the context word of the older server-extension form, 0x000001D0
// (ClientHello, TLS 1.2 ServerHello, TLS 1.2 and below only, and 0x40).
void put_v1_context(unsigned char *p) {
    // The bytes are written most significant first, because ssl_serverinfo_process reads the word
    // back with load_be32 and compares it with kV1Context.
    p[0] = 0x00;
    p[1] = 0x00;
    p[2] = 0x01;
    p[3] = 0xD0;
}

// This must stay equal to the four bytes put_v1_context writes. If they differed, converted
// records would no longer be recognised in register_serverinfo and would take the registration
// path of the newer form.
constexpr unsigned int kV1Context = 0x1d0;

}  // namespace

namespace kvrl::ssl {

// Looks in the key slot chosen for this handshake, not in the record's current key, since the data
// belongs to the certificate actually being sent. The result points into the slot and must not be
// freed. When there is none, the length becomes 0 and the data pointer is left untouched.
int ssl_get_server_cert_serverinfo(const SSL_CONNECTION *sc, const unsigned char **data, size_t *len) {
    const SSL_CERT_KEY_SLOT *slot = sc->tls_state.handshake_key_slot;
    if (slot == nullptr || slot->serverinfo == nullptr || slot->serverinfo_length == 0) {
        *len = 0;
        return 0;
    }
    *data = slot->serverinfo;
    *len = slot->serverinfo_length;
    return 1;
}

}  // namespace kvrl::ssl

namespace {

// The body of a serverinfo extension for the server's hello messages: 1
// with the record's data, 0 for none, -1 with an alert.
int serverinfo_body(const SSL_CONNECTION *sc, unsigned int ext_type, const unsigned char **out, size_t *outlen,
                    int *al) {
    const unsigned char *data = nullptr;
    size_t len = 0;
    if (kvrl::ssl::ssl_get_server_cert_serverinfo(sc, &data, &len) == 0) {
        return 0;
    }
    // The search gives 1 for a match, 0 for no such type and a negative value for malformed data.
    // Only the last becomes an alert; 0 simply leaves the extension out.
    const int r = kvrl::ssl::ssl_serverinfo_find(data, len, ext_type, out, outlen);
    if (r < 0) {
        *al = AD_INTERNAL_ERROR;
        return -1;
    }
    return r;
}

int ssl_serverinfo_add_cb(SSL *s, unsigned int ext_type, unsigned int context, const unsigned char **out,
                          size_t *outlen, X509 * /*x*/, size_t chainidx, int *al, void * /*arg*/) {
    const SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr) {
        *al = AD_INTERNAL_ERROR;
        return -1;
    }
    // Only the end-entity certificate of a TLS 1.3 Certificate message
    // carries the data.
    if ((context & EXT_CTX_TLS1_3_CERTIFICATE) != 0 && chainidx > 0) {
        return 0;
    }
    return serverinfo_body(sc, ext_type, out, outlen, al);
}

// The older callback signature has no message context and no chain index, so there is no position
// in a chain to test; such records are registered with kV1Context alone.
int ssl_serverinfo_add_cb_v1(SSL *s, unsigned int ext_type, const unsigned char **out, size_t *outlen, int *al,
                             void * /*arg*/) {
    const SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr) {
        *al = AD_INTERNAL_ERROR;
        return -1;
    }
    return serverinfo_body(sc, ext_type, out, outlen, al);
}

// A client may only send such an extension empty.
int ssl_serverinfo_parse_cb(SSL * /*s*/, unsigned int /*ext_type*/, unsigned int /*context*/,
                            const unsigned char * /*in*/, size_t inlen, X509 * /*x*/, size_t /*chainidx*/, int *al,
                            void * /*arg*/) {
    // The parse callbacks report refusal as 0 with an alert, unlike the add callbacks above, where
    // 0 means nothing to send and -1 is the error.
    if (inlen != 0) {
        *al = AD_DECODE_ERROR;
        return 0;
    }
    return 1;
}

int ssl_serverinfo_parse_cb_v1(SSL * /*s*/, unsigned int /*ext_type*/, const unsigned char * /*in*/, size_t inlen,
                               int *al, void * /*arg*/) {
    if (inlen != 0) {
        *al = AD_DECODE_ERROR;
        return 0;
    }
    return 1;
}

// Registers the extension of one serverinfo record on the context.  Data
// loaded again (a second certificate's, or a replacement) finds its types
// registered by the same routines already, which stands: the framework
// refuses a second registration of a type, and refusing here would let only
// one key slot ever carry serverinfo for a given extension.
bool register_serverinfo(SSL_CTX *ctx, unsigned int version, unsigned int context, unsigned int type) {
    SSL_CERT *c = kvrl::ssl::own_cert(ctx);
    SSL_CUSTOM_EXT_LIST *list = c != nullptr ? &c->custom_exts : nullptr;
    if (list == nullptr) {
        return false;
    }
    // The context word decides as well as the version: a version 2 record carrying 0x1d0 is
    // registered through the older interface for the server role, just as a converted version 1
    // record is.
    if (version == 1 || context == kV1Context) {
        const SSL_CUSTOM_EXT *e = custom_ext_lookup(list, ENDPOINT_SERVER, type, nullptr);
        // An extension registered the older way has the shared thunk as its callback, and the real
        // routine sits in the wrapper behind add_arg. The thunk has to be compared first, because
        // only then is add_arg known to point to that wrapper type and the cast valid.
        if (e != nullptr && e->add_cb == legacy_add_thunk && e->context == kV1Context && e->role == ENDPOINT_SERVER &&
            e->add_arg != nullptr &&
            static_cast<const SSL_CUSTOM_EXT_ADD_WRAP *>(e->add_arg)->add_cb == ssl_serverinfo_add_cb_v1) {
            return true;
        }
        return custom_ext_register_legacy(ctx, ENDPOINT_SERVER, type, kV1Context, ssl_serverinfo_add_cb_v1, nullptr,
                                          nullptr, ssl_serverinfo_parse_cb_v1, nullptr) != 0;
    }
    const SSL_CUSTOM_EXT *e = custom_ext_lookup(list, ENDPOINT_BOTH, type, nullptr);
    // The context must match too. A type already registered with another context is not accepted
    // as a repeat and goes on to the registration call, which refuses it.
    if (e != nullptr && e->add_cb == ssl_serverinfo_add_cb && e->context == context && e->role == ENDPOINT_BOTH) {
        return true;
    }
    return custom_ext_register(ctx, nullptr, ENDPOINT_BOTH, type, context, ssl_serverinfo_add_cb, nullptr, nullptr,
                               ssl_serverinfo_parse_cb, nullptr) != 0;
}

}  // namespace

namespace kvrl::ssl {

// Validates serverinfo data of the version; with a context, registers the
// extension of every record on it.
int ssl_serverinfo_process(unsigned int version, const unsigned char *data, size_t len, SSL_CTX *ctx) {
    if (data == nullptr || len == 0 || (version != 1 && version != 2)) {
        return 0;
    }
    // The offset never exceeds len, so the subtractions below cannot wrap. As an example, the
    // version 2 bytes 00 00 01 D0 00 12 00 02 AA BB give context 0x1d0, type 18 and length 2; the
    // offset moves from 0 to 4, 8 and then 10, which ends the loop.
    size_t off = 0;
    while (off < len) {
        unsigned int context = kV1Context;
        if (version == 2) {
            if (len - off < 4) {
                return 0;
            }
            context = kvrl::load_be32(data + off);
            off += 4;
        }
        if (len - off < 4) {
            return 0;
        }
        const unsigned int type = kvrl::load_be16(data + off);
        const size_t ext_len = kvrl::load_be16(data + off + 2);
        off += 4;
        // The length is compared with what remains instead of being added to the offset first,
        // which keeps the test free of overflow. A length of 0 is valid and gives an extension
        // with an empty body.
        if (ext_len > len - off) {
            return 0;
        }
        // Records are registered in order, and those already registered stay so if a later one
        // fails. Callers therefore validate the whole data with a null context before passing a
        // real one.
        if (ctx != nullptr && !register_serverinfo(ctx, version, context, type)) {
            return 0;
        }
        off += ext_len;
    }
    return 1;
}

// Searches data in the version 2 layout only, where a header takes 8 bytes: context, type and
// length. The context is skipped, so the first record of the type wins whatever its context. The
// output points into data and lives as long as it does.
int ssl_serverinfo_find(const unsigned char *data, size_t len, unsigned int type, const unsigned char **out,
                        size_t *out_len) {
    if (data == nullptr || len == 0) {
        return -1;
    }
    size_t off = 0;
    while (len - off >= 8) {
        const unsigned int t = kvrl::load_be16(data + off + 4);
        const size_t ext_len = kvrl::load_be16(data + off + 6);
        off += 8;
        if (ext_len > len - off) {
            return -1;
        }
        if (t == type) {
            *out = data + off;
            *out_len = ext_len;
            return 1;
        }
        off += ext_len;
        // Ending exactly on the last byte means well-formed data without the type. Leftover bytes
        // too few for a header end the loop instead and give -1.
        if (off == len) {
            return 0;
        }
    }
    return off == len ? 0 : -1;
}

}  // namespace kvrl::ssl

namespace {

// Installs serverinfo in the current key slot, which is the one that should carry it at the time
// of the call. Version 1 data is first rewritten as version 2, because ssl_serverinfo_find reads
// just that layout; the function then calls itself once with the result.
int use_serverinfo_ex(SSL_CTX *ctx, unsigned int version, const unsigned char *data, size_t len) {
    if (ctx == nullptr || data == nullptr || len == 0) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (version == 1) {
        // Each record gets the context word of the older form in front.
        size_t records = 0;
        for (size_t off = 0; off < len;) {
            // The first test guards both the read of the length field and the subtraction of 4 in
            // the second, so their order matters.
            if (len - off < 4 || kvrl::load_be16(data + off + 2) > len - off - 4) {
                KVRL_RAISE(ERR_LIB_SSL, SSL_R_INVALID_SERVERINFO_DATA);
                return 0;
            }
            off += 4 + kvrl::load_be16(data + off + 2);
            ++records;
        }
        // Each record grows by exactly 4 bytes. The single record 00 12 00 02 AA BB has 6 bytes,
        // so 10 are allocated and w ends at 10.
        auto *v2 = static_cast<unsigned char *>(KVRL_MALLOC(len + 4 * records));
        if (v2 == nullptr) {
            return 0;
        }
        size_t w = 0;
        // The lengths were checked in the counting pass, so this pass over the same bytes can copy
        // without testing them again.
        for (size_t off = 0; off < len;) {
            const size_t rec = 4 + kvrl::load_be16(data + off + 2);
            put_v1_context(v2 + w);
            std::memcpy(v2 + w + 4, data + off, rec);
            w += 4 + rec;
            off += rec;
        }
        const int ok = use_serverinfo_ex(ctx, 2, v2, w);
        // The inner call keeps a copy of its own, so the converted buffer is released whether or
        // not it succeeded.
        KVRL_FREE(v2);
        return ok;
    }
    // This pass has no context and changes nothing. It rejects malformed data, and versions other
    // than 1 and 2, before any extension type is registered.
    if (kvrl::ssl::ssl_serverinfo_process(version, data, len, nullptr) == 0) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_INVALID_SERVERINFO_DATA);
        return 0;
    }
    SSL_CERT *own = kvrl::ssl::own_cert(ctx);
    SSL_CERT_KEY_SLOT *k = own != nullptr ? own->current_key : nullptr;
    if (k == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    // The slot takes the new data only once its extensions are registered,
    // so that a refused registration leaves the slot as it was.
    auto *copy = static_cast<unsigned char *>(KVRL_MALLOC(len));
    if (copy == nullptr) {
        return 0;
    }
    std::memcpy(copy, data, len);
    if (kvrl::ssl::ssl_serverinfo_process(version, data, len, ctx) == 0) {
        KVRL_FREE(copy);
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_INVALID_SERVERINFO_DATA);
        return 0;
    }
    // The slot owns its buffer, so the old one is freed here. Pointer and length must change
    // together, since ssl_get_server_cert_serverinfo hands them out as a pair.
    KVRL_FREE(k->serverinfo);
    k->serverinfo = copy;
    k->serverinfo_length = len;
    return 1;
}

// Gathers the PEM blocks of a file into one version 2 buffer and installs it in a single call at
// the end. A bad block therefore leaves the key slot as it was, even when the blocks before it
// were good.
int use_serverinfo_file(SSL_CTX *ctx, const char *file) {
    if (ctx == nullptr || file == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    BIO *in = open_for_reading(file);
    if (in == nullptr) {
        return 0;
    }
    static constexpr char kV1[] = "SERVERINFO FOR ";
    static constexpr char kV2[] = "SERVERINFOV2 FOR ";
    unsigned char *all = nullptr;
    size_t all_len = 0;
    int ok = 0;
    int blocks = 0;
    for (;;) {
        char *name = nullptr, *header = nullptr;
        unsigned char *body = nullptr;
        long body_len = 0;
        if (PEM_read_bio(in, &name, &header, &body, &body_len) == 0) {
            // A file that yields no block at all is an error. After at least one block, the failed
            // read ends the gathering and the collected data is installed.
            if (blocks == 0) {
                KVRL_RAISE(ERR_LIB_SSL, SSL_R_NO_PEM_EXTENSIONS);
                break;
            }
            // The end of the file shows as the PEM reader's error.
            ERR_clear_all();
            ok = use_serverinfo_ex(ctx, 2, all, all_len);
            break;
        }
        ++blocks;
        const size_t nlen = std::strlen(name);
        bool v1 = false;
        int reason = 0;
        // The array size counts the terminator, so with the 15 characters of the first prefix
        // names of up to 14 are too short. With the second, of 17 characters, a name of 15 or 16
        // that missed the first prefix is too short as well. From 17 on, a mismatch is a bad
        // prefix: "CERTIFICATE" gives the first error, "ENCRYPTED PRIVATE KEY" the second.
        if (nlen <= sizeof kV1 - 2) {
            reason = SSL_R_PEM_NAME_TOO_SHORT;
        } else if (std::strncmp(name, kV1, sizeof kV1 - 1) == 0) {
            v1 = true;
        } else if (nlen <= sizeof kV2 - 2) {
            reason = SSL_R_PEM_NAME_TOO_SHORT;
        } else if (std::strncmp(name, kV2, sizeof kV2 - 1) != 0) {
            reason = SSL_R_PEM_NAME_BAD_PREFIX;
        }
        const size_t blen = body_len > 0 ? static_cast<size_t>(body_len) : 0;
        if (reason == 0) {
            // The header is type and length, preceded in the newer form by the context, and its
            // last two bytes are the length in both. A block must hold exactly one record: for 00
            // 12 00 02 AA BB the header is 4, the length read at offset 2 is 2, and 2 + 4 matches
            // the 6 bytes.
            const size_t head = v1 ? 4 : 8;
            if (blen < head || static_cast<size_t>(kvrl::load_be16(body + head - 2)) + head != blen) {
                reason = SSL_R_BAD_DATA;
            }
        }
        unsigned char *grown = nullptr;
        if (reason == 0) {
            const size_t add = blen + (v1 ? 4 : 0);
            // The result goes into a separate variable because a failed reallocation leaves the
            // old buffer allocated; all must keep pointing at it so that the cleanup can free it.
            grown = static_cast<unsigned char *>(KVRL_REALLOC(all, all_len + add));
            if (grown != nullptr) {
                all = grown;
                // Older blocks get the context word in front, so a file may mix both kinds and the
                // buffer is still uniformly version 2. A 6-byte block of the older form adds 10
                // bytes.
                if (v1) {
                    put_v1_context(all + all_len);
                    all_len += 4;
                }
                std::memcpy(all + all_len, body, blen);
                all_len += blen;
            }
        } else {
            KVRL_RAISE(ERR_LIB_SSL, reason);
        }
        KVRL_FREE(name);
        KVRL_FREE(header);
        KVRL_FREE(body);
        // A null grown with no reason means the allocation failed. Both cases leave with ok still
        // 0, after the strings and body of this block have been freed.
        if (reason != 0 || grown == nullptr) {
            break;
        }
    }
    KVRL_FREE(all);
    BIO_free(in);
    return ok;
}

}  // namespace

extern "C" {

int SSL_use_certificate(SSL *s, X509 *x) {
    SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr ? use_certificate(sc, nullptr, x) : 0;
}

int SSL_CTX_use_certificate(SSL_CTX *ctx, X509 *x) { return use_certificate(nullptr, ctx, x); }

int SSL_use_PrivateKey(SSL *s, EVP_PKEY *pk) {
    SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr ? use_private_key(sc, nullptr, pk) : 0;
}

int SSL_CTX_use_PrivateKey(SSL_CTX *ctx, EVP_PKEY *pk) { return use_private_key(nullptr, ctx, pk); }

int SSL_install_cert_and_key(SSL *s, X509 *x, EVP_PKEY *pk, KOVREL_SK *chain, int replace) {
    SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr ? kvrl::ssl::ssl_set_cert_and_key(sc, nullptr, x, pk, chain, replace) : 0;
}

int SSL_CTX_install_cert_and_key(SSL_CTX *ctx, X509 *x, EVP_PKEY *pk, KOVREL_SK *chain, int replace) {
    return kvrl::ssl::ssl_set_cert_and_key(nullptr, ctx, x, pk, chain, replace);
}

int SSL_use_certificate_ASN1(SSL *s, const unsigned char *der, int len) {
    SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr ? use_certificate_der(sc, nullptr, der, len) : 0;
}

// The length comes before the data here, the other way round from the connection variant above;
// the call puts them back into the helper's order.
int SSL_CTX_use_certificate_ASN1(SSL_CTX *ctx, int len, const unsigned char *der) {
    return use_certificate_der(nullptr, ctx, der, len);
}

int SSL_use_PrivateKey_ASN1(int type, SSL *s, const unsigned char *der, long len) {
    SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr ? use_private_key_der(type, sc, nullptr, der, len) : 0;
}

int SSL_CTX_use_PrivateKey_ASN1(int type, SSL_CTX *ctx, const unsigned char *der, long len) {
    return use_private_key_der(type, nullptr, ctx, der, len);
}

int SSL_use_certificate_file(SSL *s, const char *file, int type) {
    SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr ? use_certificate_file(sc, nullptr, file, type) : 0;
}

int SSL_CTX_use_certificate_file(SSL_CTX *ctx, const char *file, int type) {
    return use_certificate_file(nullptr, ctx, file, type);
}

int SSL_use_PrivateKey_file(SSL *s, const char *file, int type) {
    SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr ? use_private_key_file(sc, nullptr, file, type) : 0;
}

int SSL_CTX_use_PrivateKey_file(SSL_CTX *ctx, const char *file, int type) {
    return use_private_key_file(nullptr, ctx, file, type);
}

int SSL_use_chain_file(SSL *s, const char *file) {
    SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr ? use_certificate_chain_file(nullptr, sc, file) : 0;
}

int SSL_CTX_use_chain_file(SSL_CTX *ctx, const char *file) { return use_certificate_chain_file(ctx, nullptr, file); }

int SSL_CTX_use_serverinfo_ex(SSL_CTX *ctx, unsigned int version, const unsigned char *data, size_t len) {
    return use_serverinfo_ex(ctx, version, data, len);
}

// Takes records without a context word, which use_serverinfo_ex treats as version 1 and converts
// before storing.
int SSL_CTX_use_serverinfo_plain(SSL_CTX *ctx, const unsigned char *data, size_t len) {
    return use_serverinfo_ex(ctx, 1, data, len);
}

int SSL_CTX_use_serverinfo_file(SSL_CTX *ctx, const char *file) { return use_serverinfo_file(ctx, file); }

}  // extern "C"
