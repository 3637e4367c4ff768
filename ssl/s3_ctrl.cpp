// The control operations of the TLS method records: the commands a
// connection or context passes on from the common layer, and the callback
// setters.
#include "ssl_ctrl.h"

#include "ssl_cert.h"
#include "ssl_choose.h"
#include "ssl_ciph.h"
#include "ssl_groups.h"
#include "ssl_groups_ctx.h"
#include "ssl_session.h"
#include "ssl_sigalgs.h"

#include <kovrel/ocsp.h>

#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

namespace {

using kvrl::ssl::connection_of;

// Counts characters without the terminating NUL: a name of 255 is accepted and one of 256 refused.
constexpr size_t kMaxHostName = 255;
// Has to equal the size of the context's key name plus kTicketSecretsLength: 80 less 64 leaves 16
// bytes for the name. It is a long because it is compared with larg and returned as it is.
constexpr long kTicketKeysLength = 80;
constexpr size_t kTicketSecretsLength = 64;
// The list travels in a CertificateRequest behind a one-byte length, so 255 entries is the most
// that can be sent.
constexpr size_t kMaxCertTypes = 255;
constexpr int kUnknownGroupTag = 1;
// Tested with a bitwise and: a suite with either bit, 0x40 or 0x04, counts as having no
// certificate authentication.
constexpr uint32_t kAuthNoneOrSrp = 0x44;
// Negative, so that callers can tell "no responses" from a count or length of 0.
constexpr long kNoResponses = -1;

// X509_free gives up one reference for each entry, so a certificate that is also held elsewhere
// outlives the list.
void free_certs(KOVREL_SK *certs) {
    KOVREL_sk_release_all(certs, [](void *x) { X509_free(static_cast<X509 *>(x)); });
}

// Command 55: the server name a client sends.
long set_host_name(SSL_CONNECTION *sc, long type, const char *name) {
    // Checked before anything is released: a wrong type leaves the name set earlier in place.
    if (type != 0) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_TLS_EXT_INVALID_SERVERNAME_TYPE);
        return 0;
    }
    // The old name goes before the new one is checked, so an empty or overlong name also ends with
    // no name configured.
    KVRL_FREE(sc->extension_state.hostname);
    sc->extension_state.hostname = nullptr;
    // A null name is the way to clear the setting and counts as success.
    if (name == nullptr) {
        return 1;
    }
    const size_t len = std::strlen(name);
    if (len == 0 || len > kMaxHostName) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_TLS_EXT_INVALID_SERVERNAME);
        return 0;
    }
    auto *copy = static_cast<char *>(KVRL_MALLOC(len + 1));
    if (copy == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    // The extra byte carries the terminator along, so the stored copy is a C string again.
    std::memcpy(copy, name, len + 1);
    sc->extension_state.hostname = copy;
    return 1;
}

// Commands 97 and 101 (pairs) and 98 and 102 (text) on a certificate
// record; the text is read against the context's signature algorithms.
long set_sigalgs(SSL_CERT *c, SSL_CTX *ctx, int cmd, long larg, void *parg) {
    if (c == nullptr) {
        return 0;
    }
    // 101 and 102 set the client variant of the list, 97 and 98 the general one. Within each
    // couple the first takes an int array with its count in larg, the second a string, for which
    // larg is ignored.
    const int client = cmd == 101 || cmd == 102 ? 1 : 0;
    if (cmd == 97 || cmd == 101) {
        // A negative count would become a huge size_t in the cast below.
        if (larg < 0) {
            return 0;
        }
        return tls1_set_sigalgs_from_pairs(c, static_cast<const int *>(parg), static_cast<size_t>(larg), client);
    }
    return tls1_set_sigalgs_list(ctx, c, static_cast<const char *>(parg), client);
}

// Command 104: the certificate types a server asks for (none: computed).
// The old list goes first, so a refused one leaves none configured.
long set_cert_types(SSL_CERT *c, const unsigned char *types, long len) {
    if (c == nullptr) {
        return 0;
    }
    KVRL_FREE(c->client_cert_types);
    c->client_cert_types = nullptr;
    c->client_cert_types_length = 0;
    // Null or zero length only resets the list and succeeds; ssl3_write_certificate_types then
    // works the types out from the suite and the signature algorithms.
    if (types == nullptr || len == 0) {
        return 1;
    }
    // The sign is tested first, so the cast to size_t sees only values from 1 up.
    if (len < 0 || static_cast<size_t>(len) > kMaxCertTypes) {
        return 0;
    }
    auto *copy = static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(len)));
    if (copy == nullptr) {
        return 0;
    }
    std::memcpy(copy, types, static_cast<size_t>(len));
    c->client_cert_types = copy;
    c->client_cert_types_length = static_cast<size_t>(len);
    return 1;
}

// The commands contexts and connections share on the certificate record
// and the group lists; *known is cleared for any other command.
long cert_command(SSL_CONNECTION *sc, SSL_CTX *ctx, int cmd, long larg, void *parg, bool *known) {
    *known = true;
    // Reads go to the record as it is (a connection's may still be its
    // context's); a change makes it the holder's own first.
    const SSL_CERT *c = sc != nullptr ? sc->cert : ctx != nullptr ? ctx->cert : nullptr;
    // A lambda, so that the record is fetched for change only in the branches that call it.
    // Calling it up front would give a connection its own record even for a plain read such as 115
    // or 137.
    auto own = [sc, ctx] { return kvrl::ssl::cert_of(sc, ctx); };
    switch (cmd) {
    case 88: {
        auto *chain = static_cast<KOVREL_SK *>(parg);
        // larg selects the ownership form: 0 passes the caller's chain to the set0 function, any
        // other value goes to the copying one. Command 89 makes the same choice for a single
        // certificate, between add0 and taking a reference.
        return larg == 0 ? kvrl::ssl::ssl_cert_set0_chain(sc, ctx, chain)
                         : kvrl::ssl::ssl_cert_set_chain_copy(sc, ctx, chain);
    }
    case 89: {
        auto *x = static_cast<X509 *>(parg);
        return larg == 0 ? kvrl::ssl::ssl_cert_add0_chain_cert(sc, ctx, x)
                         : kvrl::ssl::ssl_cert_add_chain_cert_ref(sc, ctx, x);
    }
    case 91: {
        if (larg < 0) {
            return 0;
        }
        // The group lists are not part of the certificate record: a connection keeps them in its
        // extension state and a context in itself. That is why this branch calls neither own() nor
        // c.
        SSL_EXTENSION_STATE *e = sc != nullptr ? &sc->extension_state : nullptr;
        return e != nullptr ? tls1_set_groups(&e->supported_groups, &e->supported_groups_len, &e->key_shares,
                                              &e->key_shares_len, &e->group_tuples, &e->group_tuples_len,
                                              static_cast<const int *>(parg), static_cast<size_t>(larg))
                            : tls1_set_groups(&ctx->supported_groups, &ctx->supported_groups_len, &ctx->key_shares,
                                              &ctx->key_shares_len, &ctx->group_tuples, &ctx->group_tuples_len,
                                              static_cast<const int *>(parg), static_cast<size_t>(larg));
    }
    case 92:
        return sc != nullptr ? ssl_connection_set_groups_list(sc, static_cast<const char *>(parg))
                             : ssl_ctx_set_groups_list(ctx, static_cast<const char *>(parg));
    case 97:
    case 98:
    case 101:
    case 102:
        // The signature algorithm text needs a context to be read against, and for a connection
        // that is its current base.ctx.
        return set_sigalgs(own(), sc != nullptr ? sc->base.ctx : ctx, cmd, larg, parg);
    case 105:
        return kvrl::ssl::ssl_build_cert_chain(sc, ctx, static_cast<int>(larg));
    case 106:
    case 107:
        // 107 and 106 differ only in the flag handed on; larg is passed through for the callee to
        // interpret. If no record of the holder's own can be had, the answer is 0.
        if (SSL_CERT *w = own(); w != nullptr) {
            return kvrl::ssl::ssl_cert_store_x509_store(w, static_cast<X509_STORE *>(parg), cmd == 107,
                                                        static_cast<int>(larg));
        }
        return 0;
    case 137:
    case 138:
        // The reading partners of 106 and 107, with 138 setting the flag as 107 does. They use c,
        // so a record still shared with the context stays shared.
        return c != nullptr ? kvrl::ssl::ssl_cert_read_x509_store(c, static_cast<X509_STORE **>(parg), cmd == 138) : 0;
    // Hands out the current key's chain without a copy or a reference. It remains the record's,
    // and may be null although the command answers 1.
    case 115:
        if (c == nullptr || c->current_key == nullptr || parg == nullptr) {
            return 0;
        }
        *static_cast<KOVREL_SK **>(parg) = c->current_key->chain;
        return 1;
    case 116:
        if (SSL_CERT *w = own(); w != nullptr) {
            return kvrl::ssl::ssl_cert_choose_by_certificate(w, static_cast<const X509 *>(parg));
        }
        return 0;
    // For a connection, larg 3 does not reach this branch, because ssl3_ctrl answers that case
    // before calling here.
    case 117:
        if (SSL_CERT *w = own(); w != nullptr) {
            return kvrl::ssl::ssl_cert_move_current(w, static_cast<int>(larg));
        }
        return 0;
    case 118:
        if (SSL_CERT *w = own(); w != nullptr) {
            w->dh_params_auto = static_cast<int32_t>(larg);
            return 1;
        }
        return 0;
    // Clearing known is what separates "not a command of this function" from a handled command
    // whose result is 0; the callers go on to their own switch only in the first case.
    default:
        *known = false;
        return 0;
    }
}

// Commands 58 and 59: key name, HMAC key and cipher key, 80 bytes.
long ticket_keys(SSL_CTX *ctx, bool set, long larg, unsigned char *buf) {
    // Without a buffer both commands are a length query: they answer 80 and touch nothing,
    // whatever larg is.
    if (buf == nullptr) {
        return kTicketKeysLength;
    }
    if (larg != kTicketKeysLength) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_INVALID_TICKET_KEYS_LENGTH);
        return 0;
    }
    if (ctx->ticket_keys == nullptr) {
        return 0;
    }
    // The buffer starts with the name and the 64 secret bytes follow. With a 16-byte name, bytes 0
    // to 15 are the name and 16 to 79 the secrets, in the same order for reading and setting.
    constexpr size_t name_len = sizeof ctx->ticket_key_name;
    if (set) {
        std::memcpy(ctx->ticket_key_name, buf, name_len);
        std::memcpy(ctx->ticket_keys, buf + name_len, kTicketSecretsLength);
    } else {
        std::memcpy(buf, ctx->ticket_key_name, name_len);
        std::memcpy(buf + name_len, ctx->ticket_keys, kTicketSecretsLength);
    }
    return 1;
}

void free_responses(KOVREL_SK *responses) {
    KOVREL_sk_release_all(responses, [](void *r) { OCSP_RESPONSE_free(static_cast<OCSP_RESPONSE *>(r)); });
}

// The stapled responses of a connection: the cached encoding and the
// decoded list, one response per chain position, which is what a server
// staples from.
void drop_responses(SSL_CONNECTION *sc) {
    // Encoding, length and list are reset together, so a cached encoding does not outlive the list
    // it belongs to and a second call finds nothing left to free.
    KVRL_FREE(sc->extension_state.ocsp_resp);
    sc->extension_state.ocsp_resp = nullptr;
    sc->extension_state.ocsp_resp_len = 0;
    free_responses(sc->ocsp_responses);
    sc->ocsp_responses = nullptr;
}

// Command 70: the first response, encoded afresh; the encoding replaces the
// cached one and the caller reads it in place.
long encode_first_response(SSL_CONNECTION *sc, const unsigned char **out) {
    // With no response to encode, the cached encoding is left as it was.
    if (KOVREL_sk_count(sc->ocsp_responses) <= 0) {
        return kNoResponses;
    }
    const auto *resp = static_cast<const OCSP_RESPONSE *>(KOVREL_sk_get(sc->ocsp_responses, 0));
    unsigned char *der = nullptr;
    // A null der makes i2d_OCSP_RESPONSE allocate the output buffer, which the connection then
    // takes over.
    const int len = resp != nullptr ? i2d_OCSP_RESPONSE(resp, &der) : -1;
    if (len <= 0) {
        return kNoResponses;
    }
    // Released only now that the new encoding exists, so a failure above keeps the old one. A
    // pointer returned by an earlier command 70 is no longer valid after this.
    KVRL_FREE(sc->extension_state.ocsp_resp);
    sc->extension_state.ocsp_resp = der;
    sc->extension_state.ocsp_resp_len = static_cast<size_t>(len);
    if (out != nullptr) {
        *out = der;
    }
    return len;
}

// Command 71: the buffer becomes the cached encoding (ownership passes) and
// its response the list's only entry; bytes that do not decode leave the
// list empty, so nothing is stapled.
long set_response(SSL_CONNECTION *sc, unsigned char *der, long len) {
    // Runs first for every input, so a null buffer is the way to clear the responses.
    drop_responses(sc);
    if (der == nullptr) {
        return 1;
    }
    sc->ocsp_responses = KOVREL_sk_create_reserved(nullptr, 1);
    // The buffer has not been stored yet, so on this failure it still belongs to the caller.
    if (sc->ocsp_responses == nullptr) {
        return 0;
    }
    // d2i advances the pointer it is given; the copy keeps der at the start of the buffer, which
    // is what gets stored and later freed.
    const unsigned char *p = der;
    OCSP_RESPONSE *resp = len > 0 ? d2i_OCSP_RESPONSE(nullptr, &p, len) : nullptr;
    if (resp != nullptr && KOVREL_sk_append(sc->ocsp_responses, resp) <= 0) {
        OCSP_RESPONSE_free(resp);
    }
    // The buffer is kept and 1 returned even when decoding failed. Command 70 then answers -1 all
    // the same, because it encodes from the list and not from these bytes.
    sc->extension_state.ocsp_resp = der;
    sc->extension_state.ocsp_resp_len = len > 0 ? static_cast<size_t>(len) : 0;
    return 1;
}

// Commands 108 and 132: the digest of a signature scheme; 140 and 141 its
// name.
long scheme_digest(const TLS_SIGALG_RECORD *r, void *parg) {
    if (r == nullptr || parg == nullptr) {
        return 0;
    }
    *static_cast<int *>(parg) = r->hash_nid;
    return 1;
}

// The name is lent from the record; the caller must not free it.
long scheme_name(const TLS_SIGALG_RECORD *r, void *parg) {
    if (r == nullptr || r->scheme_name == nullptr || parg == nullptr) {
        return 0;
    }
    *static_cast<const char **>(parg) = r->scheme_name;
    return 1;
}

// Commands 109 and 133: a temporary key with a reference of the caller's.
long temporary_key(const SSL_CONNECTION *sc, EVP_PKEY *key, void *parg) {
    // The reference is taken as the last test, so a refusal for any other reason leaves the count
    // unchanged. On success the caller has to release the key with EVP_PKEY_free.
    if (sc->session == nullptr || key == nullptr || parg == nullptr || EVP_PKEY_add_ref(key) == 0) {
        return 0;
    }
    *static_cast<EVP_PKEY **>(parg) = key;
    return 1;
}

// Id 0 means no group and is answered with 0, without asking the lookup, which is told to tag
// unknown ids.
long group_nid(uint16_t id) { return id == 0 ? 0 : tls1_group_id_to_nid(id, kUnknownGroupTag); }

// Command 134: the group of this connection's key exchange.
long negotiated_group(const SSL_CONNECTION *sc) {
    // In TLS 1.3 a resumed session can still carry the group of an earlier connection, so once
    // this connection's key exchange is done its own group is used. Otherwise the session's value
    // is the answer, or 0 without a session.
    if (kvrl::ssl::is_tls13(sc) && sc->tls_state.key_exchange_done != 0) {
        return group_nid(sc->tls_state.key_exchange_group);
    }
    return sc->session != nullptr ? group_nid(static_cast<uint16_t>(sc->session->kex_group)) : 0;
}

}  // namespace

namespace kvrl::ssl {

// Dispatches in three stages: command 117 with larg 3, which needs handshake state; then
// cert_command for what is shared with contexts; then the connection's own switch. Commands nobody
// knows answer 0, which callers cannot tell from a failure.
long ssl3_ctrl(SSL *s, int cmd, long larg, void *parg) {
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr) {
        return 0;
    }
    // Has to come before cert_command, which also knows 117 and would pass the 3 to
    // ssl_cert_move_current.
    if (cmd == 117 && larg == 3) {
        // The key slot the handshake chose for the negotiated suite.  A
        // suite without certificate authentication needs none; the choice
        // itself is recorded by the server's handshake, and until it is
        // there is no slot to make current.
        const SSL_CIPHER_SUITE *suite = sc->tls_state.new_suite;
        if (sc->server == 0 || suite == nullptr) {
            return 0;
        }
        // 2 is a success distinct from 1: nothing was selected because nothing is needed. For
        // example auth_bits 0x04 and the mask 0x44 give 0x04, so the answer is 2.
        if ((suite->auth_bits & kAuthNoneOrSrp) != 0) {
            return 2;
        }
        if (sc->cert == nullptr || sc->tls_state.handshake_key_slot == nullptr) {
            return 0;
        }
        return kvrl::ssl::ssl_cert_select_current(sc, sc->tls_state.handshake_key_slot);
    }
    bool known = false;
    const long r = cert_command(sc, nullptr, cmd, larg, parg, &known);
    if (known) {
        return r;
    }
    switch (cmd) {
    case 10:
        return sc->tls_state.renegotiations_since_reset;
    // Reads and resets the counter in one step, while command 10 only reads it. The counter behind
    // command 12 is a separate one and is not reset here.
    case 11: {
        const long n = sc->tls_state.renegotiations_since_reset;
        sc->tls_state.renegotiations_since_reset = 0;
        return n;
    }
    case 12:
        return sc->tls_state.renegotiations_started;
    case 13:
        return static_cast<long>(sc->tls_state.state_flags);
    // Both lists are lent, not copied.
    case 66:
    case 68:
        if (parg == nullptr) {
            return 0;
        }
        *static_cast<KOVREL_SK **>(parg) = cmd == 66 ? sc->extension_state.ocsp_exts : sc->extension_state.ocsp_ids;
        return 1;
    // Stores the caller's list pointer itself, without a copy; 69 does the same for the ids.
    case 67:
        sc->extension_state.ocsp_exts = static_cast<KOVREL_SK *>(parg);
        return 1;
    case 69:
        sc->extension_state.ocsp_ids = static_cast<KOVREL_SK *>(parg);
        return 1;
    case 70:
        return encode_first_response(sc, static_cast<const unsigned char **>(parg));
    case 71:
        return set_response(sc, static_cast<unsigned char *>(parg), larg);
    // The list is lent and parg may be null when only the count is wanted. -1 means there is no
    // list, 0 that there is an empty one.
    case 142:
        if (parg != nullptr) {
            *static_cast<KOVREL_SK **>(parg) = sc->ocsp_responses;
        }
        return sc->ocsp_responses != nullptr ? KOVREL_sk_count(sc->ocsp_responses) : kNoResponses;
    // The connection takes the list over: a later drop_responses frees it with its responses. The
    // cached encoding goes too, since it described the old list. As the old list is released
    // first, parg must be a different one.
    case 143:
        drop_responses(sc);
        sc->ocsp_responses = static_cast<KOVREL_SK *>(parg);
        return 1;
    case 93:
        // larg -1 returns the lookup's result untranslated; from 0 up, larg is an index and the
        // group id found is turned into a NID. Other negative values, such as -2, answer 0.
        if (larg == -1) {
            return tls1_find_shared_group(sc, -1, kGroupsAll);
        }
        return larg < 0
                   ? 0
                   : group_nid(static_cast<uint16_t>(tls1_find_shared_group(sc, static_cast<int>(larg), kGroupsAll)));
    case 103:
        // Only a client receives these types. The return value is the length, and the bytes are
        // lent from the handshake state.
        if (sc->server != 0 || sc->tls_state.received_cert_types == nullptr ||
            sc->tls_state.received_cert_types_len == 0) {
            return 0;
        }
        if (parg != nullptr) {
            *static_cast<const unsigned char **>(parg) = sc->tls_state.received_cert_types;
        }
        return static_cast<long>(sc->tls_state.received_cert_types_len);
    // The two couples run in opposite order: 108 is the peer's digest and 132 our own, but 140 is
    // our own name and 141 the peer's.
    case 108:
        return scheme_digest(sc->tls_state.peer_sigalg_record, parg);
    case 132:
        return scheme_digest(sc->tls_state.own_sigalg_record, parg);
    case 140:
        return scheme_name(sc->tls_state.own_sigalg_record, parg);
    case 141:
        return scheme_name(sc->tls_state.peer_sigalg_record, parg);
    case 109:
        return temporary_key(sc, sc->tls_state.peer_ephemeral_key, parg);
    case 133:
        return temporary_key(sc, sc->tls_state.own_ephemeral_key, parg);
    case 111:
        if (sc->ext_peer_point_formats == nullptr || sc->ext_peer_point_formats_len == 0 || parg == nullptr) {
            return 0;
        }
        *static_cast<const unsigned char **>(parg) = sc->ext_peer_point_formats;
        return static_cast<long>(sc->ext_peer_point_formats_len);
    case 134:
        return negotiated_group(sc);
    // Sets only the argument; the callback itself is command 15 of ssl3_set_connection_callback.
    // Command 57 and callback command 56 are coupled in the same way.
    case 16:
        sc->msg_cb_arg = parg;
        return 1;
    case 55:
        return set_host_name(sc, larg, static_cast<const char *>(parg));
    case 57:
        sc->extension_state.debug_arg = parg;
        return 1;
    case 65:
        sc->extension_state.status_type = static_cast<int32_t>(larg);
        return 1;
    case 127:
        return sc->extension_state.status_type;
    case 90: {
        if (sc->session == nullptr) {
            return 0;
        }
        const uint16_t *ids = sc->tls_state.peer_supported_groups;
        const size_t n = sc->tls_state.peer_supported_groups_len;
        // Called with null it gives just the count, so a caller can ask first and then pass an
        // array, which must have room for that many ints.
        if (parg != nullptr) {
            int *out = static_cast<int *>(parg);
            for (size_t i = 0; i < n; ++i) {
                out[i] = tls1_group_id_to_nid(ids[i], kUnknownGroupTag);
            }
        }
        return static_cast<long>(n);
    }
    case 104:
        // Only a server asks for client certificates, so a client is refused before own_cert is
        // called for it.
        if (sc->server == 0) {
            return 0;
        }
        return set_cert_types(kvrl::ssl::own_cert(sc), static_cast<const unsigned char *>(parg), larg);
    // Lends the peer's group ids as they are, whereas command 90 writes them to the caller's array
    // as NIDs.
    case 135:
        if (parg != nullptr) {
            *static_cast<const uint16_t **>(parg) = sc->tls_state.peer_supported_groups;
        }
        return static_cast<long>(sc->tls_state.peer_supported_groups_len);
    default:
        return 0;
    }
}

// Tries the shared commands first, as ssl3_ctrl does, with the null connection telling
// cert_command to work on the context.
long ssl3_ctx_ctrl(SSL_CTX *ctx, int cmd, long larg, void *parg) {
    if (ctx == nullptr) {
        return 0;
    }
    bool known = false;
    const long r = cert_command(nullptr, ctx, cmd, larg, parg, &known);
    if (known) {
        return r;
    }
    switch (cmd) {
    case 14:
        // The list is created with the first certificate; a null list therefore means that none
        // was added since the start or the last command 83.
        if (ctx->extra_certs == nullptr && (ctx->extra_certs = KOVREL_sk_create()) == nullptr) {
            KVRL_RAISE(ERR_LIB_SSL, ERR_R_CRYPTO_LIB);
            return 0;
        }
        // The pointer goes in without a new reference, so on success the caller's reference
        // belongs to the context, and command 83 releases it. On failure the certificate stays the
        // caller's.
        if (KOVREL_sk_append(ctx->extra_certs, parg) == 0) {
            KVRL_RAISE(ERR_LIB_SSL, ERR_R_CRYPTO_LIB);
            return 0;
        }
        return 1;
    case 82:
        if (parg == nullptr) {
            return 0;
        }
        // The current key's chain stands in only when there is no extra list and larg is 0. A
        // nonzero larg asks for the extra list alone, so the result can be null with a return
        // value of 1.
        if (ctx->extra_certs == nullptr && larg == 0) {
            const SSL_CERT *c = ctx->cert;
            *static_cast<KOVREL_SK **>(parg) =
                c != nullptr && c->current_key != nullptr ? c->current_key->chain : nullptr;
        } else {
            *static_cast<KOVREL_SK **>(parg) = ctx->extra_certs;
        }
        return 1;
    case 83:
        free_certs(ctx->extra_certs);
        // Lets a later command 14 start a new list and keeps command 82 from lending the freed
        // one.
        ctx->extra_certs = nullptr;
        return 1;
    case 54:
        ctx->servername_arg = parg;
        return 1;
    case 58:
    case 59:
        return ticket_keys(ctx, cmd == 59, larg, static_cast<unsigned char *>(parg));
    case 64:
        ctx->status_arg = parg;
        return 1;
    case 65:
        ctx->status_type = static_cast<int32_t>(larg);
        return 1;
    case 127:
        return ctx->status_type;
    // parg points to a function pointer variable that receives the callback set by command 63; 129
    // does the same for the argument set by 64.
    case 128:
        if (parg == nullptr) {
            return 0;
        }
        *static_cast<int (**)(SSL *, void *)>(parg) = ctx->status_cb;
        return 1;
    case 129:
        if (parg == nullptr) {
            return 0;
        }
        *static_cast<void **>(parg) = ctx->status_arg;
        return 1;
    case 104:
        return set_cert_types(kvrl::ssl::own_cert(ctx), static_cast<const unsigned char *>(parg), larg);
    case 139:
        return tls1_list_usable_group_names(ctx->min_proto_version, ctx->max_proto_version, ctx->group_list,
                                            static_cast<int>(ctx->group_list_len), larg != 0,
                                            static_cast<KOVREL_SK *>(parg));
    default:
        return 0;
    }
}

// Callbacks have a setter of their own because a data pointer such as parg cannot portably carry a
// function pointer. The application's function must really have the type each case casts to, as a
// call through any other type is undefined.
long ssl3_set_connection_callback(SSL *s, int cmd, SSL_GENERIC_CB fp) {
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr) {
        return 0;
    }
    switch (cmd) {
    case 15:
        sc->msg_cb = reinterpret_cast<SSL_MSG_CB>(fp);
        return 1;
    case 56:
        sc->extension_state.debug_cb =
            reinterpret_cast<void (*)(SSL *, int, int, const unsigned char *, int, void *)>(fp);
        return 1;
    case 79:
        sc->not_resumable_cb = reinterpret_cast<int (*)(SSL *, int)>(fp);
        return 1;
    default:
        return 0;
    }
}

// The arguments for 53 and 63 are set separately, through commands 54 and 64 of ssl3_ctx_ctrl.
long ssl3_set_context_callback(SSL_CTX *ctx, int cmd, SSL_GENERIC_CB fp) {
    if (ctx == nullptr) {
        return 0;
    }
    switch (cmd) {
    case 53:
        ctx->servername_cb = reinterpret_cast<int (*)(SSL *, int *, void *)>(fp);
        return 1;
    case 63:
        ctx->status_cb = reinterpret_cast<int (*)(SSL *, void *)>(fp);
        return 1;
    case 79:
        ctx->not_resumable_cb = reinterpret_cast<int (*)(SSL *, int)>(fp);
        return 1;
    default:
        return 0;
    }
}

}  // namespace kvrl::ssl

extern "C" int SSL_CTX_set_ticket_key_callback(SSL_CTX *ctx, SSL_TICKET_KEY_CB cb) {
    if (ctx == nullptr) {
        return 0;
    }
    // Stored as the application gave it; ticket creation and opening call
    // it through the callback bridge.
    ctx->ticket_key_cb = reinterpret_cast<int (*)(SSL *, unsigned char *, unsigned char *, void *, void *, int)>(cb);
    return 1;
}

// Writes only the type bytes, one per type; enclosing them in a length is up to the caller. On a 0
// return some types may already be in the packet.
int ssl3_write_certificate_types(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt) {
    const SSL_CERT *c = s->cert;
    kvrl::PacketWriterRef w(pkt);
    // A configured list is sent exactly as given, without the suite or the signature algorithms
    // being consulted.
    if (c != nullptr && c->client_cert_types != nullptr && c->client_cert_types_length > 0) {
        return w.put({c->client_cert_types, c->client_cert_types_length}) ? 1 : 0;
    }
    // The kinds no signature algorithm of ours could verify are left out.
    uint32_t excluded = 0;
    // A set bit means that the kind is left out, hence the comparisons with 0 below.
    kvrl::ssl::ssl_compute_disabled_auth_mask(&excluded, s, kvrl::ssl::secop_sigalg_mask);
    const SSL_CIPHER_SUITE *suite = s->tls_state.new_suite;
    // Without a chosen suite no key exchange bit is set, so both GOST groups are skipped.
    const uint32_t kx = suite != nullptr ? suite->kx_bits : 0;
    const int v = s->version;
    auto put = [&](unsigned t) { return w.put_u8(static_cast<uint8_t>(t)); };
    // 0x0300 is SSL 3.0, so this holds from TLS 1.0 (0x0301) on. DTLS versions such as 0xFEFF are
    // numerically larger and pass as well.
    if (v > 0x0300 && (kx & kvrl::ciph::kKxGOST) != 0) {
        // GOST R 34.10-2001, GOST R 34.10-2012 (256 and 512) and the two
        // legacy codes peers still send.
        for (const unsigned t : {22u, 67u, 68u, 238u, 239u}) {
            if (!put(t)) {
                return 0;
            }
        }
    }
    // True from TLS 1.2 (0x0303) on; TLS 1.1 is 0x0302 and fails the test.
    if (v > 0x0302 && (kx & kvrl::ciph::kKxGOST18) != 0) {
        if (!put(67) || !put(68)) {
            return 0;
        }
    }
    // The write is the last operand, so it runs only for a kind that is not excluded, and the
    // branch is taken only when that write fails. The next two tests work the same way.
    if ((excluded & kvrl::ciph::kAuthRSA) == 0 && !put(1)) {  // rsa_sign
        return 0;
    }
    if ((excluded & kvrl::ciph::kAuthDSS) == 0 && !put(2)) {  // dss_sign
        return 0;
    }
    // Type 64 came in with the elliptic curve suites for TLS, so it is not offered to an SSL 3.0
    // peer.
    if (v > 0x0300 && (excluded & kvrl::ciph::kAuthECDSA) == 0 && !put(64)) {  // ecdsa_sign
        return 0;
    }
    return 1;
}
