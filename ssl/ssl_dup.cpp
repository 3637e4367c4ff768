// Duplicating a connection: a connection that has not started its
// handshake is copied with its settings, callbacks, lists and DANE records
// (none of its handshake or record state); any other connection is shared,
// with one more reference.
#include "ssl_cert.h"
#include "ssl_methods.h"

#include <kovrel/ex_data.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>

#include "internal/dane.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/strings.h"

#include <cstring>

// Declared ahead of its definition because copy_lists, in the unnamed namespace below, already
// calls it.
int ssl_copy_name_stack(KOVREL_SK **dst, const KOVREL_SK *src);

namespace {

using kvrl::ssl::connection_of;

// The control commands that read and set the longest certificate list a
// connection accepts.
constexpr uint32_t kGetMaxCertList = 50;
constexpr uint32_t kSetMaxCertList = 51;

// Adapts X509_NAME_free to the void * callback that KOVREL_sk_release_all takes.
void free_name(void *p) { X509_NAME_free(static_cast<X509_NAME *>(p)); }

// Replaces n's list with a copy of s's when s has one; without one n keeps
// what it has.
bool copy_bytes(unsigned char *&to, uint32_t &to_len, const unsigned char *from, uint32_t from_len) {
    if (from == nullptr) {
        return true;
    }
    // The copy is made before the old list is freed, so a failed allocation leaves the old pointer
    // and length intact.
    auto *copy = static_cast<unsigned char *>(KVRL_MEMDUP(from, from_len));
    if (copy == nullptr) {
        return false;
    }
    KVRL_FREE(to);
    to = copy;
    to_len = from_len;
    return true;
}

// The DANE state of n made afresh from s's records, in s's order.
bool copy_dane(SSL_CONNECTION *n, const SSL_CONNECTION *s) {
    const int count = KOVREL_sk_count(s->dane.tlsa_records);
    // Without records in s the copy stays as SSL_new made it; s's DANE flags are not carried over
    // either.
    if (count <= 0) {
        return true;
    }
    kvrl::ssl::dane_state_release(n->dane);
    // dane_state_release leaves the mask alone, and dane_tlsa_add only sets bits in it, so it has
    // to start from 0.
    n->dane.usage_mask = 0;
    n->dane.flags = s->dane.flags;
    n->dane.digest_table = n->base.ctx->dane_digests;
    // The list must exist before the first dane_tlsa_add, which takes a null one to mean that DANE
    // is not enabled.
    n->dane.tlsa_records = KOVREL_sk_create_reserved(nullptr, count);
    if (n->dane.tlsa_records == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_CRYPTO_LIB);
        return false;
    }
    // A record goes in before the records it ranks equal with, so adding
    // from the last keeps s's order among equals too.
    for (int i = count - 1; i >= 0; --i) {
        const auto *t = static_cast<const kvrl::dane::tlsa_record *>(KOVREL_sk_get(s->dane.tlsa_records, i));
        // Each record passes through the full checks and decoding again, which also rebuilds n's
        // extra certificates and keys. With equal-ranking records A, B in s, B is added first and
        // A then takes index 0, giving A, B.
        if (kvrl::ssl::dane_tlsa_add(n, t->usage, t->selector, t->matching_type, t->data, t->data_length) != 1) {
            return false;
        }
    }
    return true;
}

// Cipher lists and certificate types replace n's own just where s has them, but the name lists
// replace n's even when s has none. On failure, lists already moved into n stay there and are
// released with it.
bool copy_lists(SSL_CONNECTION *n, const SSL_CONNECTION *s) {
    if (s->cipher_list != nullptr) {
        KOVREL_SK *l = KOVREL_sk_copy(s->cipher_list);
        if (l == nullptr) {
            return false;
        }
        // Releases the list without its entries, unlike the name lists, whose names are freed one
        // by one.
        KOVREL_sk_release(n->cipher_list);
        n->cipher_list = l;
    }
    if (s->cipher_list_sorted != nullptr) {
        KOVREL_SK *l = KOVREL_sk_copy(s->cipher_list_sorted);
        if (l == nullptr) {
            return false;
        }
        KOVREL_sk_release(n->cipher_list_sorted);
        n->cipher_list_sorted = l;
    }
    KOVREL_SK *names = nullptr;
    if (ssl_copy_name_stack(&names, s->ca_names) == 0) {
        return false;
    }
    KOVREL_sk_release_all(n->ca_names, free_name);
    n->ca_names = names;
    // Reusing names does not endanger the list just given to n: ssl_copy_name_stack sets it to
    // null before anything else.
    if (ssl_copy_name_stack(&names, s->client_ca_names) == 0) {
        return false;
    }
    KOVREL_sk_release_all(n->client_ca_names, free_name);
    n->client_ca_names = names;
    return copy_bytes(n->server_cert_type, n->server_cert_type_len, s->server_cert_type, s->server_cert_type_len) &&
           copy_bytes(n->client_cert_type, n->client_cert_type_len, s->client_cert_type, s->client_cert_type_len);
}

// Releasing n also frees whatever has been attached to it so far, so each failing step can return
// through here.
SSL *fail(SSL *n) {
    SSL_release(n);
    return nullptr;
}

}  // namespace

// Makes a deep copy, with each name duplicated. A null source gives a null list and success, while
// an empty source gives an empty list. The output is set only once the copy is complete, so after
// a failure it is null.
int ssl_copy_name_stack(KOVREL_SK **dst, const KOVREL_SK *src) {
    *dst = nullptr;
    if (src == nullptr) {
        return 1;
    }
    KOVREL_SK *out = KOVREL_sk_create();
    if (out == nullptr) {
        return 0;
    }
    const int n = KOVREL_sk_count(src);
    for (int i = 0; i < n; ++i) {
        X509_NAME *name = X509_NAME_dup(static_cast<const X509_NAME *>(KOVREL_sk_get(src, i)));
        if (name == nullptr || KOVREL_sk_append(out, name) <= 0) {
            // Reached with name null or not yet in the list, so it has to be freed apart from the
            // list.
            X509_NAME_free(name);
            KOVREL_sk_release_all(out, free_name);
            return 0;
        }
    }
    *dst = out;
    return 1;
}

// Returns a new connection, s itself, or null on failure. The caller owes one release for a
// non-null result in either case.
extern "C" SSL *ssl_dane_dup(SSL *s) {
    if (s == nullptr || s->type != kvrl::ssl::kind_connection) {
        return nullptr;
    }
    SSL_CONNECTION *sc = connection_of(s);
    // Both tests must hold for a real copy: s is in its initial state and has not begun to
    // handshake.
    if (SSL_is_handshaking(s) == 0 || SSL_is_before_handshake(s) == 0) {
        SSL_add_ref(s);
        return s;
    }
    SSL *n = SSL_new(s->ctx);
    if (n == nullptr) {
        return nullptr;
    }
    // SSL_new creates whatever kind the context's method calls for, so the kind is checked before
    // the result is used as a plain connection.
    if (n->type != kvrl::ssl::kind_connection) {
        return fail(n);
    }
    SSL_CONNECTION *nc = connection_of(n);
    // With a session, SSL_copy_session_id does the copying; without one, the method, certificate
    // record, custom extensions and session id context are carried over one by one.
    if (sc->session != nullptr) {
        if (SSL_copy_session_id(n, s) == 0) {
            return fail(n);
        }
    } else {
        if (SSL_switch_protocol_method(n, s->method) == 0) {
            return fail(n);
        }
        if (sc->cert != nullptr) {
            // The copy gets a certificate record of its own.
            SSL_CERT *copy = kvrl::ssl::ssl_cert_dup(sc->cert);
            // The duplicate is checked before the old record is released, so on failure n still
            // holds a valid record to free.
            if (copy == nullptr) {
                return fail(n);
            }
            kvrl::ssl::ssl_cert_release(nc->cert);
            nc->cert = copy;
            nc->tls_state.handshake_key_slot = nullptr;
            if (kvrl::ssl::copy_custom_exts(nc, sc) == 0) {
                return fail(n);
            }
        }
        if (SSL_set_session_id_context(n, sc->session_id_context,
                                       static_cast<unsigned int>(sc->session_id_context_length)) == 0) {
            return fail(n);
        }
    }
    if (!copy_dane(nc, sc)) {
        return fail(n);
    }
    nc->version = sc->version;
    nc->options = sc->options;
    nc->min_proto_version = sc->min_proto_version;
    nc->max_proto_version = sc->max_proto_version;
    nc->mode = sc->mode;
    SSL_control(n, kSetMaxCertList, SSL_control(s, kGetMaxCertList, 0, nullptr), nullptr);
    SSL_set_read_ahead_flag(n, SSL_get_read_ahead_flag(s));
    nc->msg_cb = sc->msg_cb;
    nc->msg_cb_arg = sc->msg_cb_arg;
    nc->verify_mode = sc->verify_mode;
    // A null callback in s leaves the one n received from SSL_new.
    if (sc->verify_cb != nullptr) {
        nc->verify_cb = sc->verify_cb;
    }
    X509_VERIFY_PARAM_set_depth(nc->param, X509_VERIFY_PARAM_get_depth(sc->param));
    nc->generate_session_id_cb = sc->generate_session_id_cb;
    nc->info_cb = sc->info_cb;
    if (CRYPTO_ex_data_copy(CRYPTO_EX_INDEX_SSL, &n->ex_data, &s->ex_data) == 0) {
        return fail(n);
    }
    nc->server = sc->server;
    // A role call is made just when s already has a handshake entry; otherwise the application can
    // still choose the role on the copy.
    if (sc->handshake_entry != nullptr) {
        if (sc->server != 0) {
            SSL_set_server_role(n);
        } else {
            SSL_set_client_role(n);
        }
    }
    // Copied after the role calls, so the values from s are the ones that stand.
    nc->shutdown = sc->shutdown;
    nc->session_reused = sc->session_reused;
    nc->passwd_cb = sc->passwd_cb;
    nc->passwd_cb_arg = sc->passwd_cb_arg;
    // Inheriting fills in parameters the copy has not set, so the depth set explicitly above is
    // kept.
    X509_VERIFY_PARAM_inherit(nc->param, sc->param);
    if (!copy_lists(nc, sc)) {
        return fail(n);
    }
    nc->ct_policy_cb = sc->ct_policy_cb;
    nc->ct_policy_arg = sc->ct_policy_arg;
    nc->extension_state.status_type = sc->extension_state.status_type;
    return n;
}
