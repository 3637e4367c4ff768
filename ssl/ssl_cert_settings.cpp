// How contexts and connections check their peer: verify mode and callbacks,
// verify parameters and expected names, the security level with its
// callback, the trust store, the own certificate and key, the temporary DH
// key.
#include "ssl_cert.h"

#include "ssl_ciph.h"

#include <kovrel/x509v3.h>

#include "internal/err.h"

namespace {

using kvrl::ssl::connection_of;

// The verify parameters of a context or connection (null when none).
X509_VERIFY_PARAM *param_of(SSL *s) {
    SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr ? sc->param : nullptr;
}

// Checks the key slot current_key points at, so with several slots filled the others go
// unexamined. A non-null c must have a non-null current_key. The certificate is tested before the
// key, so an empty slot reports SSL_R_NO_CERTIFICATE_ASSIGNED. With both present, the result is
// that of comparing the certificate's public key with the private key.
int check_private_key(const SSL_CERT *c) {
    if (c == nullptr || c->current_key->certificate == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_NO_CERTIFICATE_ASSIGNED);
        return 0;
    }
    if (c->current_key->private_key == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_NO_PRIVATE_KEY_ASSIGNED);
        return 0;
    }
    return X509_check_private_key(c->current_key->certificate, c->current_key->private_key);
}

// Adds a lookup of the method to the context's store and asks it to load
// its default location; what the loading reports is dropped (a default
// that does not exist is no error), only a lookup that cannot be added
// fails.
int use_default_location(SSL_CTX *ctx, X509_LOOKUP_METHOD *method, int cmd, long type) {
    X509_LOOKUP *lookup = X509_STORE_add_lookup(ctx->cert_store, method);
    if (lookup == nullptr) {
        return 0;
    }
    // The mark is set after the lookup was added, so an error from adding it stays in the queue
    // for the caller, while the unwind removes just what the load raised. Moving the mark above
    // the add would not suit the failing return, which leaves without unwinding.
    ERR_place_mark();
    X509_LOOKUP_ctrl_ex(lookup, cmd, nullptr, type, nullptr, ctx->libctx, ctx->propq);
    ERR_unwind_to_mark();
    return 1;
}

// Takes over the caller's reference to pk and gives up the one held before. Callers must finish
// every check that can fail before this point, since the old key cannot be restored afterwards.
void set_tmp_dh(SSL_CERT *c, EVP_PKEY *pk) {
    EVP_PKEY_release(c->dh_params);
    c->dh_params = pk;
}

}  // namespace

extern "C" {

// ---- Verify mode, depth and callbacks ----

void SSL_CTX_set_peer_verify(SSL_CTX *ctx, int mode, SSL_PEER_VERIFY_CB cb) {
    ctx->verify_mode = mode;
    ctx->verify_cb = cb;
}

// Unlike the context setter, which overwrites both fields, a null cb here keeps the callback
// already installed. For example, a call with a new mode and null changes the mode alone, so a
// connection's callback cannot be removed this way.
void SSL_set_peer_verify(SSL *s, int mode, SSL_PEER_VERIFY_CB cb) {
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr) {
        return;
    }
    sc->verify_mode = mode;
    if (cb != nullptr) {
        sc->verify_cb = cb;
    }
}

int SSL_CTX_get_peer_verify_mode(const SSL_CTX *ctx) { return ctx->verify_mode; }

// Zero is also a mode a connection can hold, so the result does not tell "no connection" from
// "mode 0".
int SSL_get_peer_verify_mode(const SSL *s) {
    const SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr ? sc->verify_mode : 0;
}

// The depth lives in the verify parameters, not beside verify_mode, so copying other parameters in
// with SSL_CTX_copy_verify_param can change it too.
void SSL_CTX_set_peer_verify_depth(SSL_CTX *ctx, int depth) { X509_VERIFY_PARAM_set_depth(ctx->param, depth); }

void SSL_set_peer_verify_depth(SSL *s, int depth) {
    if (X509_VERIFY_PARAM *p = param_of(s); p != nullptr) {
        X509_VERIFY_PARAM_set_depth(p, depth);
    }
}

int SSL_CTX_get_peer_verify_depth(const SSL_CTX *ctx) { return X509_VERIFY_PARAM_get_depth(ctx->param); }

int SSL_get_peer_verify_depth(const SSL *s) {
    X509_VERIFY_PARAM *p = param_of(const_cast<SSL *>(s));
    return p != nullptr ? X509_VERIFY_PARAM_get_depth(p) : 0;
}

// Callback and argument are replaced together, so a new callback never sees the argument of the
// previous one. The argument is stored as a bare pointer and is not freed here.
void SSL_CTX_set_chain_verify_callback(SSL_CTX *ctx, SSL_CHAIN_VERIFY_CB cb, void *arg) {
    ctx->chain_verify_cb = cb;
    ctx->chain_verify_arg = arg;
}

void SSL_CTX_set_certificate_callback(SSL_CTX *ctx, SSL_CERT_CB cb, void *arg) {
    kvrl::ssl::ssl_cert_store_cert_cb(kvrl::ssl::own_cert(ctx), cb, arg);
}

void SSL_set_certificate_callback(SSL *s, SSL_CERT_CB cb, void *arg) {
    if (SSL_CONNECTION *sc = connection_of(s); sc != nullptr) {
        kvrl::ssl::ssl_cert_store_cert_cb(kvrl::ssl::own_cert(sc), cb, arg);
    }
}

void SSL_set_verify_outcome(SSL *s, long result) {
    if (SSL_CONNECTION *sc = connection_of(s); sc != nullptr) {
        // The field is 32 bits wide while the interface uses long; X509_V_ codes fit, but a wider
        // value would not survive the round trip.
        sc->verify_result = static_cast<int32_t>(result);
    }
}

// Zero equals X509_V_OK, so the result says something about the peer only when s yields a
// connection. It also says nothing about whether a certificate was presented.
long SSL_get_verify_outcome(const SSL *s) {
    const SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr ? sc->verify_result : 0;
}

// ---- Verify parameters and expected peer names ----

int SSL_CTX_set_verify_purpose(SSL_CTX *ctx, int purpose) { return X509_VERIFY_PARAM_set_purpose(ctx->param, purpose); }

int SSL_set_verify_purpose(SSL *s, int purpose) {
    X509_VERIFY_PARAM *p = param_of(s);
    return p != nullptr ? X509_VERIFY_PARAM_set_purpose(p, purpose) : 0;
}

int SSL_CTX_set_verify_trust(SSL_CTX *ctx, int trust) { return X509_VERIFY_PARAM_set_trust(ctx->param, trust); }

int SSL_set_verify_trust(SSL *s, int trust) {
    X509_VERIFY_PARAM *p = param_of(s);
    return p != nullptr ? X509_VERIFY_PARAM_set_trust(p, trust) : 0;
}

int SSL_CTX_copy_verify_param(SSL_CTX *ctx, const X509_VERIFY_PARAM *vpm) {
    return X509_VERIFY_PARAM_set1(ctx->param, vpm);
}

// Writes into the parameter object already in place instead of swapping the pointer, so a pointer
// obtained earlier from SSL_get0_verify_param stays valid.
int SSL_copy_verify_param(SSL *s, const X509_VERIFY_PARAM *vpm) {
    X509_VERIFY_PARAM *p = param_of(s);
    return p != nullptr ? X509_VERIFY_PARAM_set1(p, vpm) : 0;
}

X509_VERIFY_PARAM *SSL_CTX_get0_verify_param(SSL_CTX *ctx) { return ctx->param; }

// The caller gets a borrowed pointer: it must not be freed, and changes made through it act
// directly on this connection's parameters.
X509_VERIFY_PARAM *SSL_get0_verify_param(SSL *s) { return param_of(s); }

// Replaces the whole list of expected names, where SSL_add_expected_host extends it. Setting
// "a.example" and then adding "b.example" accepts a peer matching either one; setting twice leaves
// the second alone. The length 0 makes the library measure the string itself.
int SSL_set_expected_host(SSL *s, const char *host) {
    X509_VERIFY_PARAM *p = param_of(s);
    return p != nullptr ? X509_VERIFY_PARAM_set1_host(p, host, 0) : 0;
}

int SSL_add_expected_host(SSL *s, const char *host) {
    X509_VERIFY_PARAM *p = param_of(s);
    return p != nullptr ? X509_VERIFY_PARAM_add1_host(p, host, 0) : 0;
}

// The address is given as text and parsed by the library, so a string that is no valid IP address
// yields 0, the same result as a missing connection.
int SSL_set_expected_ip(SSL *s, const char *ip) {
    X509_VERIFY_PARAM *p = param_of(s);
    return p != nullptr ? X509_VERIFY_PARAM_set1_ip_asc(p, ip) : 0;
}

int SSL_add_expected_ip(SSL *s, const char *ip) {
    X509_VERIFY_PARAM *p = param_of(s);
    return p != nullptr ? X509_VERIFY_PARAM_add1_ip_asc(p, ip) : 0;
}

// The flags replace the earlier set and are not merged with it, so pass the full combination in
// one call.
void SSL_set_host_match_flags(SSL *s, unsigned int flags) {
    if (X509_VERIFY_PARAM *p = param_of(s); p != nullptr) {
        X509_VERIFY_PARAM_set_hostflags(p, flags);
    }
}

// The string belongs to the verify parameters and must not be freed. It is null until a
// verification has matched one of the expected names.
const char *SSL_get_matched_peer_name(SSL *s) {
    X509_VERIFY_PARAM *p = param_of(s);
    return p != nullptr ? X509_VERIFY_PARAM_get0_peername(p) : nullptr;
}

// ---- Security level and callback ----

void SSL_CTX_set_security_strength_level(SSL_CTX *ctx, int level) {
    // Writers in this section reach the certificate state through own_cert, which can yield null;
    // the level is then left as it was and the caller is not told. Keep new setters on this path
    // instead of writing through ctx->cert.
    if (SSL_CERT *c = kvrl::ssl::own_cert(ctx); c != nullptr) {
        c->security_level = level;
    }
}

void SSL_set_security_strength_level(SSL *s, int level) {
    if (SSL_CERT *c = kvrl::ssl::own_cert(connection_of(s)); c != nullptr) {
        c->security_level = level;
    }
}

int SSL_CTX_get_security_strength_level(const SSL_CTX *ctx) { return ctx->cert->security_level; }

int SSL_get_security_strength_level(const SSL *s) {
    const SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr ? sc->cert->security_level : 0;
}

void SSL_CTX_set_security_check_callback(SSL_CTX *ctx, SSL_SECURITY_CB cb) {
    if (SSL_CERT *c = kvrl::ssl::own_cert(ctx); c != nullptr) {
        c->security_cb = cb;
    }
}

void SSL_set_security_check_callback(SSL *s, SSL_SECURITY_CB cb) {
    if (SSL_CERT *c = kvrl::ssl::own_cert(connection_of(s)); c != nullptr) {
        c->security_cb = cb;
    }
}

// Just the pointer is stored and nothing here frees it, so the object must stay alive as long as
// the security callback may use it.
void SSL_CTX_set_security_check_data(SSL_CTX *ctx, void *data) {
    if (SSL_CERT *c = kvrl::ssl::own_cert(ctx); c != nullptr) {
        c->security_ex = data;
    }
}

void SSL_set_security_check_data(SSL *s, void *data) {
    if (SSL_CERT *c = kvrl::ssl::own_cert(connection_of(s)); c != nullptr) {
        c->security_ex = data;
    }
}

void *SSL_CTX_get_security_check_data(const SSL_CTX *ctx) { return ctx->cert->security_ex; }

void *SSL_get_security_check_data(const SSL *s) {
    const SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr ? sc->cert->security_ex : nullptr;
}

// ---- Own certificate and key ----

X509 *SSL_get_own_certificate(const SSL *s) {
    const SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr && sc->cert != nullptr ? sc->cert->current_key->certificate : nullptr;
}

EVP_PKEY *SSL_get_own_private_key(const SSL *s) {
    const SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr && sc->cert != nullptr ? sc->cert->current_key->private_key : nullptr;
}

X509 *SSL_CTX_get_own_certificate(const SSL_CTX *ctx) {
    return ctx->cert != nullptr ? ctx->cert->current_key->certificate : nullptr;
}

EVP_PKEY *SSL_CTX_get_own_private_key(const SSL_CTX *ctx) {
    return ctx->cert != nullptr ? ctx->cert->current_key->private_key : nullptr;
}

// A null context is turned into a null certificate state, so it reports
// SSL_R_NO_CERTIFICATE_ASSIGNED, whereas SSL_check_private_key reports a null parameter when there
// is no connection.
int SSL_CTX_check_private_key(const SSL_CTX *ctx) { return check_private_key(ctx != nullptr ? ctx->cert : nullptr); }

int SSL_check_private_key(const SSL *s) {
    const SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    return check_private_key(sc->cert);
}

void SSL_clear_own_certificates(SSL *s) {
    if (SSL_CONNECTION *sc = connection_of(s); sc != nullptr) {
        kvrl::ssl::ssl_cert_clear_key_slots(kvrl::ssl::own_cert(sc));
    }
}

// ---- Temporary DH keys ----

int SSL_set0_tmp_dh_pkey(SSL *s, EVP_PKEY *pk) {
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr) {
        return 0;
    }
    // The strength passed is in security bits, not key length: a 2048-bit DH key counts as about
    // 112. Checking before set_tmp_dh means a refused key leaves the earlier one in place.
    if (kvrl::ssl::ssl_run_security_callback(sc, kvrl::ssl::secop_tmp_dh, EVP_PKEY_get_security_bits(pk), 0, pk) == 0) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_DH_KEY_TOO_SMALL);
        return 0;
    }
    SSL_CERT *c = kvrl::ssl::own_cert(sc);
    if (c == nullptr) {
        return 0;
    }
    set_tmp_dh(c, pk);
    return 1;
}

// Follows the same ownership rule as the connection variant, but asks the context's security
// callback, so the context's settings decide.
int SSL_CTX_set0_tmp_dh_pkey(SSL_CTX *ctx, EVP_PKEY *pk) {
    if (kvrl::ssl::ssl_ctx_run_security_callback(ctx, kvrl::ssl::secop_tmp_dh, EVP_PKEY_get_security_bits(pk), 0, pk) ==
        0) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_DH_KEY_TOO_SMALL);
        return 0;
    }
    SSL_CERT *c = kvrl::ssl::own_cert(ctx);
    if (c == nullptr) {
        return 0;
    }
    set_tmp_dh(c, pk);
    return 1;
}

// ---- Trust store ----

X509_STORE *SSL_CTX_get_trust_store(const SSL_CTX *ctx) { return ctx->cert_store; }

// Consumes the caller's reference to store. Passing the store already installed therefore needs an
// extra reference, or the free would destroy what is then stored; SSL_CTX_set1_trust_store takes
// care of that.
void SSL_CTX_set_trust_store(SSL_CTX *ctx, X509_STORE *store) {
    X509_STORE_free(ctx->cert_store);
    ctx->cert_store = store;
}

void SSL_CTX_set1_trust_store(SSL_CTX *ctx, X509_STORE *store) {
    // The reference is taken before the old store is freed. Reinstalling the current store with a
    // count of 1 goes to 2 and back to 1, so it survives. A null store skips the count and clears
    // the field; a failed up-ref keeps the old store.
    if (store != nullptr && X509_STORE_up_ref(store) == 0) {
        return;
    }
    SSL_CTX_set_trust_store(ctx, store);
}

int SSL_CTX_use_default_verify_locations(SSL_CTX *ctx) {
    return X509_STORE_set_default_paths_ex(ctx->cert_store, ctx->libctx, ctx->propq);
}

// A return of 1 means that the lookup was added, not that any certificate was found, as
// use_default_location ignores the load result.
int SSL_CTX_use_default_verify_dir(SSL_CTX *ctx) {
    return use_default_location(ctx, X509_LOOKUP_method_dir(), X509_L_ADD_DIR, X509_FILETYPE_DEFAULT);
}

int SSL_CTX_use_default_verify_file(SSL_CTX *ctx) {
    return use_default_location(ctx, X509_LOOKUP_method_file(), X509_L_FILE_LOAD, X509_FILETYPE_DEFAULT);
}

int SSL_CTX_use_default_verify_store(SSL_CTX *ctx) {
    return use_default_location(ctx, X509_LOOKUP_method_store(), X509_L_ADD_STORE, 0);
}

int SSL_CTX_load_verify_file_path(SSL_CTX *ctx, const char *file) {
    return X509_STORE_load_file_ex(ctx->cert_store, file, ctx->libctx, ctx->propq);
}

// Registers the directory for lookups by subject hash; certificates are read when a verification
// needs them, so success does not show that the directory holds usable ones.
int SSL_CTX_load_verify_dir_path(SSL_CTX *ctx, const char *dir) { return X509_STORE_load_path(ctx->cert_store, dir); }

int SSL_CTX_load_verify_store_uri(SSL_CTX *ctx, const char *uri) {
    return X509_STORE_load_store_ex(ctx->cert_store, uri, ctx->libctx, ctx->propq);
}

// At least one of the two paths is required. The file is loaded first and its failure skips the
// directory. There is no rollback: if the file loads and the directory then fails, the result is 0
// but the file's certificates remain in the store.
int SSL_CTX_load_verify_file_and_dir(SSL_CTX *ctx, const char *file, const char *dir) {
    if (file == nullptr && dir == nullptr) {
        return 0;
    }
    if (file != nullptr && SSL_CTX_load_verify_file_path(ctx, file) == 0) {
        return 0;
    }
    return dir != nullptr ? SSL_CTX_load_verify_dir_path(ctx, dir) : 1;
}

int SSL_verify_ctx_ex_index(void) { return kvrl::ssl::verify_ctx_ex_index(); }

}  // extern "C"

namespace kvrl::ssl {

int ssl_check_srvr_ecc_cert_and_alg(X509 *x, const SSL_CONNECTION *s) {
    // An ECDSA suite needs a key allowed to sign (RFC 8422 section 5.3);
    // a certificate without key usage allows everything.
    const SSL_CIPHER_SUITE *c = s->tls_state.new_suite;
    // With no suite chosen yet, or one whose auth_bits lack 0x8, the certificate is not examined.
    // Without a key usage extension X509_get_key_usage returns all bits set, so the 0x80 test
    // passes without a special case.
    if (c != nullptr && (c->auth_bits & 0x8) != 0 && (X509_get_key_usage(x) & 0x80) == 0) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_ECC_CERT_NOT_FOR_SIGNING);
        return 0;
    }
    return 1;
}

}  // namespace kvrl::ssl
