// The ECH calls of contexts and connections: attaching key stores, outer
// names and ALPN lists, GREASE settings and the callback, and reading the
// outcome (status, names, retry configurations).  A connection starts with
// copies of its context's settings.
#include "ech_local.h"

#include "../ssl_local.h"
#include "../statem/statem_local.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/x509.h>

#include "internal/err.h"
#include "internal/mem.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

using kvrl::ssl::connection_of;

// Stores ECH settings on contexts and connections and reports what the handshake made of them. The
// set1 calls copy their input and the get1 calls return copies, so caller and object never share a
// buffer or store. kvrl_ech_conn_init seeds a connection from its context, later setters change
// that connection alone, and kvrl_ech_conn_clear releases what it holds. The flags ech_attempted,
// ech_grease, ech_backend and ech_success, together with ech_returned, decide the result of
// SSL_ech_get1_status. The small queries at the end derive answers about the connection's role and
// hellos from the same state.
void raise(int reason) { KVRL_RAISE(ERR_LIB_SSL, reason); }

// Runs the body of a C entry point. Being noexcept, it ends the program through std::terminate if
// the body throws, instead of unwinding into a C caller.
template <class F>
int guarded(F &&f) noexcept {
    return f();
}

// Copies n bytes and adds the terminator itself, so p need not be terminated at n. The caller
// frees the result with KVRL_FREE.
char *c_copy(const char *p, size_t n) {
    auto *out = static_cast<char *>(KVRL_MALLOC(n + 1));
    if (out != nullptr) {
        std::memcpy(out, p, n);
        out[n] = '\0';
    }
    return out;
}

// The ECH state of the object's TLS connection, or none for objects of
// other kinds.
SSL_ECH_STATE *state_of(SSL *s, SSL_CONNECTION **out = nullptr) {
    SSL_CONNECTION *sc = connection_of(s);
    if (out != nullptr) {
        *out = sc;
    }
    return sc != nullptr ? &sc->ech : nullptr;
}

// Replaces the connection's requested server name: the old one goes
// first, so a copy that fails leaves none.
bool set_hostname(SSL_CONNECTION *sc, const char *name) {
    KVRL_FREE(sc->extension_state.hostname);
    sc->extension_state.hostname = nullptr;
    if (name == nullptr) {
        return true;
    }
    sc->extension_state.hostname = c_copy(name, std::strlen(name));
    return sc->extension_state.hostname != nullptr;
}

// Stores the outer name and the no_outer choice together, and marks ECH as attempted. If the copy
// fails, the old name is already gone but ech_no_outer and ech_attempted keep their values.
bool set_outer(SSL_ECH_STATE &ech, const char *outer, int no_outer) {
    // A non-zero no_outer wins over a name given with it, and an empty name counts as none. In
    // both cases the stored name becomes null.
    const bool named = no_outer == 0 && outer != nullptr && outer[0] != '\0';
    if (!kvrl::ech::set_string(ech.ech_outer_name, named ? outer : nullptr)) {
        return false;
    }
    ech.ech_no_outer = no_outer;
    ech.ech_attempted = 1;
    return true;
}

}  // namespace

namespace kvrl::ech {

// Replaces a buffer with a copy of src. The old bytes are freed first, so src must not point into
// p, and a failure leaves the pair at null and 0 instead of the old value.
bool set_bytes(unsigned char *&p, uint32_t &len, const unsigned char *src, size_t n) {
    free_bytes(p, len);
    if (n == 0) {
        return true;
    }
    if (n > UINT32_MAX || (p = static_cast<unsigned char *>(KVRL_MALLOC(n))) == nullptr) {
        return false;
    }
    std::memcpy(p, src, n);
    len = static_cast<uint32_t>(n);
    return true;
}

// Grows the buffer by n bytes. On failure p and len are unchanged, so the bytes gathered so far
// stay valid and owned by the caller.
bool append_bytes(unsigned char *&p, uint32_t &len, const unsigned char *src, size_t n) {
    if (n == 0) {
        return true;
    }
    // Written as a subtraction so the test itself cannot wrap: with len at 4294967290 only 5 more
    // bytes fit, and n = 6 is refused.
    if (n > UINT32_MAX - len) {
        return false;
    }
    // The result goes to a separate pointer because a failed reallocation leaves the old block
    // allocated; assigning straight to p would lose it.
    auto *grown = static_cast<unsigned char *>(KVRL_REALLOC(p, len + n));
    if (grown == nullptr) {
        return false;
    }
    std::memcpy(grown + len, src, n);
    p = grown;
    len += static_cast<uint32_t>(n);
    return true;
}

void free_bytes(unsigned char *&p, uint32_t &len) {
    KVRL_FREE(p);
    p = nullptr;
    len = 0;
}

// Replaces a string, or just drops it when src is null, which counts as success. The old string is
// freed before the copy, so src must not be that same string.
bool set_string(char *&p, const char *src) {
    KVRL_FREE(p);
    p = nullptr;
    return src == nullptr || (p = c_copy(src, std::strlen(src))) != nullptr;
}

}  // namespace kvrl::ech

// Releases the buffers, store, HPKE context and saved keys of a connection. Each pointer is nulled
// and each length zeroed after release, so the state can be filled again or cleared again. The
// status flags and the callback are left as they are.
void kvrl_ech_conn_clear(SSL_ECH_STATE *ech) {
    if (ech == nullptr) {
        return;
    }
    using kvrl::ech::free_bytes;
    KVRL_ECHSTORE_destroy(ech->ech_store);
    ech->ech_store = nullptr;
    KVRL_FREE(ech->ech_outer_name);
    ech->ech_outer_name = nullptr;
    free_bytes(ech->ech_outer_alpn, ech->ech_outer_alpn_len);
    KVRL_FREE(ech->ech_former_inner_name);
    ech->ech_former_inner_name = nullptr;
    free_bytes(ech->ech_transcript, ech->ech_transcript_len);
    free_bytes(ech->ech_inner_hello, ech->ech_inner_hello_len);
    KVRL_FREE(ech->ech_grease_suite);
    ech->ech_grease_suite = nullptr;
    free_bytes(ech->ech_sent, ech->ech_sent_len);
    KVRL_FREE(ech->ech_returned);
    ech->ech_returned = nullptr;
    ech->ech_returned_len = 0;
    free_bytes(ech->ech_enc, ech->ech_enc_len);
    KVRL_HPKE_CTX_release(ech->ech_hpke_ctx);
    ech->ech_hpke_ctx = nullptr;
    // The encoded inner hello holds the inner server name in the clear.
    KVRL_CLEAR_FREE(ech->ech_encoded_inner, ech->ech_encoded_inner_len);
    ech->ech_encoded_inner = nullptr;
    ech->ech_encoded_inner_len = 0;
    SSL_ECH_KEY_SHARES &saved = ech->ech_saved_key_shares;
    // Only the first count slots hold keys, so count is reset after the loop that depends on it.
    for (size_t i = 0; i < saved.count; ++i) {
        EVP_PKEY_release(saved.keys[i]);
        saved.keys[i] = nullptr;
    }
    saved.count = 0;
}

// Starts the ECH state afresh and copies in the context's settings. The assignment below
// overwrites pointers without freeing them, so a state in use must go through kvrl_ech_conn_clear
// first. On failure the copies already made stay in the state for that function to release.
int kvrl_ech_conn_init(SSL_CONNECTION *sc, SSL_CTX *ctx) {
    SSL_ECH_STATE *ech = &sc->ech;
    *ech = SSL_ECH_STATE{};
    // Here -1 means not set; it lies outside the uint16_t range that SSL_ech_set_grease_type can
    // store, so no real type is mistaken for it.
    ech->ech_attempted_type = -1;
    ech->ech_attempted_cid = -1;
    // The GREASE choice of the context goes with each connection made
    // from it.
    sc->options |= ctx->options & SSL_OPTION_ECH_GREASE;
    const SSL_ECH_CTX *cs = &ctx->ech;
    if (cs->store != nullptr) {
        ech->ech_store = kvrl_echstore_dup(cs->store);
        if (ech->ech_store == nullptr) {
            raise(ERR_R_INTERNAL_ERROR);
            return 0;
        }
        // Inheriting a store counts as an attempt, just as SSL_set1_echstore does, while an
        // inherited ALPN list alone does not set the flag.
        ech->ech_attempted = 1;
    }
    if (cs->outer_alpn != nullptr &&
        !kvrl::ech::set_bytes(ech->ech_outer_alpn, ech->ech_outer_alpn_len, cs->outer_alpn, cs->outer_alpn_len)) {
        raise(ERR_R_INTERNAL_ERROR);
        return 0;
    }
    ech->ech_callback = cs->callback;
    return 1;
}

void ech_ctx_settings_free(SSL_CTX *ctx) {
    KVRL_ECHSTORE_destroy(ctx->ech.store);
    ctx->ech.store = nullptr;
    kvrl::ech::free_bytes(ctx->ech.outer_alpn, ctx->ech.outer_alpn_len);
}

// Writes the state as text for diagnosis. A selector of -2 prints every loaded configuration, and
// another value prints just the entry with that index: with 3 entries, selector 1 prints cfg(1)
// and selector 5 prints none. The other fields are printed whatever the selector.
void ech_status_print(BIO *out, SSL_CONNECTION *s, int selector) {
    if (out == nullptr || s == nullptr) {
        return;
    }
    const SSL_ECH_STATE &e = s->ech;
    BIO_printf(out, "ech_status_print\n");
    BIO_printf(out, "s=%p\n", static_cast<const void *>(s));
    BIO_printf(out, "ech_attempted=%d\n", e.ech_attempted);
    BIO_printf(out, "ech_attempted_type=0x%4x\n", e.ech_attempted_type);
    if (e.ech_attempted_cid == -1) {
        BIO_printf(out, "ech_atttempted_cid is unset\n");
    } else {
        BIO_printf(out, "ech_atttempted_cid=0x%02x\n", e.ech_attempted_cid);
    }
    BIO_printf(out, "ech_done=%d\n", e.ech_done);
    BIO_printf(out, "ech_grease=%d\n", e.ech_grease);
    BIO_printf(out, "HRR=%d\n", s->hrr_state != 0 ? 1 : 0);
    BIO_printf(out, "ech_backend=%d\n", e.ech_backend);
    BIO_printf(out, "ech_success=%d\n", e.ech_success);
    const int n = kvrl::ech::entry_count(e.ech_store);
    BIO_printf(out, "%d ECHConfig values loaded\n", n);
    if (n == 0) {
        BIO_printf(out, "ECH cfg=NONE\n");
    }
    // Scaled down by 1000000000 to the unit of loadtime, so that the subtraction below gives the
    // age of an entry.
    const int64_t now = static_cast<int64_t>(kvrl_time_now() / 1000000000u);
    for (int i = 0; i < n; ++i) {
        if (selector != -2 && selector != i) {
            continue;
        }
        const KVRL_ECHSTORE_ENTRY &x = *kvrl::ech::entry_at(e.ech_store, i);
        BIO_printf(out, "cfg(%d): ", i);
        BIO_printf(out, "ECH entry: %d public_name: %s age: %lld%s\n", i,
                   x.public_name != nullptr ? x.public_name : "NULL", static_cast<long long>(now - x.loadtime),
                   x.keyshare != nullptr ? " (has private key)" : "");
        BIO_printf(out, "\t%s\n", kvrl::ech::entry_text(x).c_str());
    }
    if (e.ech_returned != nullptr) {
        BIO_printf(out, "ret=");
        for (int32_t i = 0; i < e.ech_returned_len; ++i) {
            BIO_printf(out, "%02x:", e.ech_returned[i]);
            // Breaks the dump after every 16 bytes: i = 15 ends the first row and i = 31 the
            // second.
            if ((i + 1) % 16 == 0) {
                BIO_printf(out, "\n    ");
            }
        }
        BIO_printf(out, "\n");
    }
}

namespace kvrl::ech {}  // namespace kvrl::ech

extern "C" {

// Drops the old store before copying the new one, so a failed copy leaves the context with none. A
// null es just removes the store. The caller keeps ownership of es.
int SSL_CTX_set1_echstore(SSL_CTX *ctx, KVRL_ECHSTORE *es) {
    if (ctx == nullptr) {
        raise(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    SSL_ECH_CTX *cs = &ctx->ech;
    KVRL_ECHSTORE_destroy(cs->store);
    cs->store = nullptr;
    if (es == nullptr) {
        return 1;
    }
    cs->store = kvrl_echstore_dup(es);
    if (cs->store == nullptr) {
        raise(ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return 1;
}

// Null has two meanings here: without a raised error no store is set, and with one the argument
// was null or the copy failed. The caller owns a non-null result.
KVRL_ECHSTORE *SSL_CTX_get1_echstore(const SSL_CTX *ctx) {
    if (ctx == nullptr) {
        raise(ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    const SSL_ECH_CTX *cs = &ctx->ech;
    if (cs->store == nullptr) {
        return nullptr;
    }
    KVRL_ECHSTORE *copy = kvrl_echstore_dup(cs->store);
    if (copy == nullptr) {
        raise(ERR_R_INTERNAL_ERROR);
    }
    return copy;
}

int SSL_CTX_ech_set1_outer_alpn_protos(SSL_CTX *ctx, const unsigned char *protos, size_t protos_len) {
    if (ctx == nullptr) {
        raise(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    return guarded([&] {
        SSL_ECH_CTX *cs = &ctx->ech;
        // The old list goes before the arguments are checked, so a null protos serves to remove
        // it, and a call rejected for zero length has removed it as well.
        kvrl::ech::free_bytes(cs->outer_alpn, cs->outer_alpn_len);
        if (protos == nullptr) {
            return 1;
        }
        if (protos_len == 0) {
            raise(ERR_R_PASSED_INVALID_ARGUMENT);
            return 0;
        }
        if (!kvrl::ech::set_bytes(cs->outer_alpn, cs->outer_alpn_len, protos, protos_len)) {
            raise(ERR_R_INTERNAL_ERROR);
            return 0;
        }
        return 1;
    });
}

int SSL_CTX_ech_set_callback(SSL_CTX *ctx, SSL_ech_cb_func f) {
    if (ctx == nullptr) {
        raise(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    ctx->ech.callback = f;
    return 1;
}

// Replaces the store of one connection, leaving its context's store alone. Unlike the context
// call, a failed copy is reported as a fatal error of the connection's state machine.
int SSL_set1_echstore(SSL *s, KVRL_ECHSTORE *es) {
    SSL_CONNECTION *sc = nullptr;
    SSL_ECH_STATE *ech = state_of(s, &sc);
    if (ech == nullptr) {
        return 0;
    }
    KVRL_ECHSTORE_destroy(ech->ech_store);
    ech->ech_store = nullptr;
    if (es == nullptr) {
        return 1;
    }
    ech->ech_store = kvrl_echstore_dup(es);
    if (ech->ech_store == nullptr) {
        kvrl_statem_fatal_error(sc, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    // Set only once a copy is in place; removing the store with a null es returns earlier and
    // leaves the flag unchanged.
    ech->ech_attempted = 1;
    return 1;
}

KVRL_ECHSTORE *SSL_get1_echstore(const SSL *s) {
    const SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr) {
        raise(ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    if (sc->ech.ech_store == nullptr) {
        return nullptr;
    }
    KVRL_ECHSTORE *copy = kvrl_echstore_dup(sc->ech.ech_store);
    if (copy == nullptr) {
        raise(ERR_R_INTERNAL_ERROR);
    }
    return copy;
}

// Parses an encoded list into a temporary store and installs a copy of it. A null list removes the
// current store. The length limit of INT32_MAX keeps the cast to int for the memory BIO exact.
int SSL_set1_ech_config_list(SSL *s, const uint8_t *ecl, size_t ecl_len) {
    SSL_ECH_STATE *ech = state_of(s);
    if (ech == nullptr) {
        raise(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (ecl == nullptr) {
        KVRL_ECHSTORE_destroy(ech->ech_store);
        ech->ech_store = nullptr;
        return 1;
    }
    if (ecl_len < 1) {
        raise(ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    if (ecl_len > INT32_MAX) {
        raise(ERR_R_INTERNAL_ERROR);
        return 0;
    }
    KVRL_ECHSTORE *es = KVRL_ECHSTORE_create(nullptr, nullptr);
    BIO *in = BIO_new_mem_buf(ecl, static_cast<int>(ecl_len));
    // The steps stop at the first failure, so a list that does not parse never reaches
    // SSL_set1_echstore and the connection keeps its former store.
    int ok = es != nullptr && in != nullptr && KVRL_ECHSTORE_read_echconfiglist(es, in) == 1 &&
             SSL_set1_echstore(s, es) == 1;
    if (!ok) {
        raise(ERR_R_INTERNAL_ERROR);
    }
    BIO_free(in);
    KVRL_ECHSTORE_destroy(es);
    return ok ? 1 : 0;
}

// Sets the inner name, then the outer one. The two are not undone together: if the second copy
// fails, the new inner name stays in place.
int SSL_ech_set1_server_names(SSL *s, const char *inner_name, const char *outer_name, int no_outer) {
    SSL_CONNECTION *sc = nullptr;
    SSL_ECH_STATE *ech = state_of(s, &sc);
    if (ech == nullptr) {
        return 0;
    }
    return guarded([&] {
        if (!set_hostname(sc, inner_name)) {
            return 0;
        }
        return set_outer(*ech, outer_name, no_outer) ? 1 : 0;
    });
}

int SSL_ech_set1_outer_server_name(SSL *s, const char *outer_name, int no_outer) {
    SSL_ECH_STATE *ech = state_of(s);
    if (ech == nullptr) {
        return 0;
    }
    return guarded([&] { return set_outer(*ech, outer_name, no_outer) ? 1 : 0; });
}

int SSL_ech_set1_outer_alpn_protos(SSL *s, const unsigned char *protos, size_t protos_len) {
    SSL_ECH_STATE *ech = state_of(s);
    if (ech == nullptr) {
        return 0;
    }
    return guarded([&] {
        kvrl::ech::free_bytes(ech->ech_outer_alpn, ech->ech_outer_alpn_len);
        if (protos == nullptr) {
            return 1;
        }
        if (protos_len == 0) {
            raise(ERR_R_PASSED_NULL_PARAMETER);
            return 0;
        }
        if (!kvrl::ech::set_bytes(ech->ech_outer_alpn, ech->ech_outer_alpn_len, protos, protos_len)) {
            return 0;
        }
        ech->ech_attempted = 1;
        return 1;
    });
}

int SSL_ech_set1_grease_suite(SSL *s, const char *suite) {
    SSL_ECH_STATE *ech = state_of(s);
    if (ech == nullptr) {
        return 0;
    }
    return guarded([&] {
        // Passing null to set_string only frees, so its result needs no check. A suite that does
        // not parse therefore leaves no suite behind.
        kvrl::ech::set_string(ech->ech_grease_suite, nullptr);
        if (suite == nullptr) {
            return 1;
        }
        KVRL_HPKE_SUITE_IDS ids{};
        // The parsed ids are used only to validate the text; the string itself is what gets
        // stored.
        if (KVRL_HPKE_parse_suite(suite, &ids) != 1) {
            raise(ERR_R_PASSED_INVALID_ARGUMENT);
            return 0;
        }
        if (!kvrl::ech::set_string(ech->ech_grease_suite, suite)) {
            return 0;
        }
        ech->ech_grease = 1;
        return 1;
    });
}

// Shares ech_attempted_type with the status check, and setting ech_grease makes
// SSL_ech_get1_status report one of the GREASE results from then on.
int SSL_ech_set_grease_type(SSL *s, uint16_t type) {
    SSL_ECH_STATE *ech = state_of(s);
    if (ech == nullptr) {
        return 0;
    }
    ech->ech_attempted_type = type;
    ech->ech_grease = 1;
    return 1;
}

void SSL_ech_set_callback(SSL *s, SSL_ech_cb_func f) {
    SSL_ECH_STATE *ech = state_of(s);
    if (ech != nullptr) {
        ech->ech_callback = f;
    }
}

// Works out the outcome by testing the cases in a fixed order: GREASE, backend, no store, not
// tried, success, then retry configurations received. Both names start as null, and a non-null
// name on return is a copy the caller frees. For example, a client with ech_attempted 1, the
// current version, ech_success 0, ech_returned set and verify_result X509_V_OK gets
// SSL_ECH_STATUS_FAILED_ECH.
int SSL_ech_get1_status(SSL *s, char **inner_sni, char **outer_sni) {
    SSL_CONNECTION *sc = nullptr;
    SSL_ECH_STATE *ech = state_of(s, &sc);
    if (ech == nullptr) {
        raise(ERR_R_PASSED_NULL_PARAMETER);
        return SSL_ECH_STATUS_FAILED;
    }
    if (inner_sni == nullptr || outer_sni == nullptr) {
        raise(ERR_R_INTERNAL_ERROR);
        return SSL_ECH_STATUS_FAILED;
    }
    *inner_sni = nullptr;
    *outer_sni = nullptr;
    // Comes first, so a connection with explicit GREASE settings reports GREASE even when it also
    // has a store.
    if (ech->ech_grease == 1) {
        return ech->ech_returned != nullptr ? SSL_ECH_STATUS_GREASE_ECH : SSL_ECH_STATUS_GREASE;
    }
    // GREASE requested through the option counts only when nothing set ech_attempted; a store
    // copied from the context sets it, and the later cases then apply.
    if ((sc->options & SSL_OPTION_ECH_GREASE) != 0 && ech->ech_attempted != 1) {
        return SSL_ECH_STATUS_GREASE;
    }
    // A backend reports just the inner name, taken from the requested hostname. This stands before
    // the store test because that test would otherwise report a backend without a store as not
    // configured.
    if (ech->ech_backend == 1) {
        if (sc->extension_state.hostname != nullptr) {
            *inner_sni = c_copy(sc->extension_state.hostname, std::strlen(sc->extension_state.hostname));
            if (*inner_sni == nullptr) {
                raise(ERR_R_INTERNAL_ERROR);
                return SSL_ECH_STATUS_FAILED;
            }
        }
        return SSL_ECH_STATUS_BACKEND;
    }
    if (ech->ech_store == nullptr) {
        return SSL_ECH_STATUS_NOT_CONFIGURED;
    }
    const char *inner = nullptr;
    const char *outer = nullptr;
    // A server has names to report only after success. On a client, an attempt without success
    // takes the inner name from ech_former_inner_name instead of hostname, and the outer name is
    // withheld when ech_no_outer is set.
    if (sc->server != 0) {
        if (ech->ech_success == 1) {
            inner = sc->extension_state.hostname;
            outer = ech->ech_outer_name;
        }
    } else {
        inner = sc->extension_state.hostname;
        if (ech->ech_attempted == 1 && ech->ech_success != 1) {
            inner = ech->ech_former_inner_name;
        }
        outer = ech->ech_no_outer == 0 ? ech->ech_outer_name : nullptr;
    }
    // Checked before any copy is made, so this result leaves both names null with nothing to free.
    if (ech->ech_attempted != 1 || ech->ech_attempted_type != KVRL_ECH_CURRENT_VERSION) {
        return SSL_ECH_STATUS_NOT_TRIED;
    }
    if (inner != nullptr && (*inner_sni = c_copy(inner, std::strlen(inner))) == nullptr) {
        raise(ERR_R_INTERNAL_ERROR);
        return SSL_ECH_STATUS_FAILED;
    }
    if (outer != nullptr && (*outer_sni = c_copy(outer, std::strlen(outer))) == nullptr) {
        // The inner copy is already in the caller's pointer, so it is freed and nulled here to
        // keep a failed call from handing out half a result.
        KVRL_FREE(*inner_sni);
        *inner_sni = nullptr;
        raise(ERR_R_INTERNAL_ERROR);
        return SSL_ECH_STATUS_FAILED;
    }
    // A server always passes this test. On a client, every verify_result other than X509_V_OK
    // selects the bad-name variants, whatever the cause.
    const bool verified = sc->server != 0 || sc->verify_result == X509_V_OK;
    if (ech->ech_success == 1) {
        return verified ? SSL_ECH_STATUS_SUCCESS : SSL_ECH_STATUS_BAD_NAME;
    }
    if (ech->ech_returned != nullptr) {
        return verified ? SSL_ECH_STATUS_FAILED_ECH : SSL_ECH_STATUS_FAILED_ECH_BAD_NAME;
    }
    // An attempt with neither success nor returned configurations is a plain failure, so the names
    // copied above are taken back.
    KVRL_FREE(*inner_sni);
    KVRL_FREE(*outer_sni);
    *inner_sni = nullptr;
    *outer_sni = nullptr;
    raise(ERR_R_INTERNAL_ERROR);
    return SSL_ECH_STATUS_FAILED;
}

// Hands out a copy of the configurations the peer returned, which the caller frees. Success does
// not imply data: with nothing returned the result is 1, with a null pointer and a zero length.
int SSL_ech_get1_retry_config(SSL *s, unsigned char **ec, size_t *eclen) {
    SSL_CONNECTION *sc = nullptr;
    SSL_ECH_STATE *ech = state_of(s, &sc);
    if (ech == nullptr || ec == nullptr || eclen == nullptr) {
        raise(ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    *ec = nullptr;
    *eclen = 0;
    if (ech->ech_returned == nullptr || ech->ech_returned_len <= 0) {
        return 1;
    }
    // Until the handshake state is HS_OK, the data is withheld unless ech_retry_ok says it may be
    // used.
    if (kvrl_statem_get_hand_state(sc) != HS_OK && ech->ech_retry_ok != 1) {
        raise(ERR_R_STORE_LIB);
        return 0;
    }
    return guarded([&] {
        // Checked by reading them, so that only configurations this library
        // could use are handed on.
        KVRL_ECHSTORE *check = KVRL_ECHSTORE_create(ech->ech_store != nullptr ? ech->ech_store->libctx : nullptr,
                                                    ech->ech_store != nullptr ? ech->ech_store->propq : nullptr);
        BIO *in = BIO_new_mem_buf(ech->ech_returned, ech->ech_returned_len);
        const bool ok = check != nullptr && in != nullptr && KVRL_ECHSTORE_read_echconfiglist(check, in) == 1;
        BIO_free(in);
        KVRL_ECHSTORE_destroy(check);
        if (!ok) {
            raise(ERR_R_INTERNAL_ERROR);
            return 0;
        }
        // The raw bytes are copied, not the parsed store, so the caller receives the list exactly
        // as it was returned.
        auto *copy = static_cast<unsigned char *>(KVRL_MALLOC(size_t(ech->ech_returned_len)));
        if (copy == nullptr) {
            raise(ERR_R_INTERNAL_ERROR);
            return 0;
        }
        std::memcpy(copy, ech->ech_returned, size_t(ech->ech_returned_len));
        *ec = copy;
        *eclen = size_t(ech->ech_returned_len);
        return 1;
    });
}

}  // extern "C"

namespace kvrl::ech {

// True for a client with at least one loaded configuration; a store without entries does not
// count.
bool offering(const SSL_CONNECTION *s) { return s->server == 0 && kvrl::ech::entry_count(s->ech.ech_store) > 0; }

// The pointer is borrowed from the connection and dies with kvrl_ech_conn_clear. The length is
// zeroed first, so a null result always comes with 0.
const unsigned char *server_inner_hello(const SSL_CONNECTION *s, size_t *len) {
    *len = 0;
    if (s->server == 0 || s->ech.ech_success != 1 || s->ech.ech_inner_hello == nullptr) {
        return nullptr;
    }
    *len = s->ech.ech_inner_hello_len;
    return s->ech.ech_inner_hello;
}

// The flag counts only while offering holds, so on a server it has no effect.
bool building_inner(const SSL_CONNECTION *s) { return offering(s) && s->ech.ech_building_inner == 1; }

void note_inner_early_data(SSL_CONNECTION *s, bool offered) { s->ech.inner_early_data = offered ? 1 : 0; }

bool inner_early_data(const SSL_CONNECTION *s) { return s->ech.inner_early_data == 1; }

// Gives the client's inner hello only when early data was noted for it through
// note_inner_early_data and ech_done is still 0. The buffer stays owned by the connection.
const unsigned char *client_early_hello(const SSL_CONNECTION *s, size_t *len) {
    *len = 0;
    if (s->server != 0 || !inner_early_data(s) || s->ech.ech_done != 0 || s->ech.ech_inner_hello == nullptr) {
        return nullptr;
    }
    *len = s->ech.ech_inner_hello_len;
    return s->ech.ech_inner_hello;
}

// One entry with a private key is enough. A store holding only public configurations gives false,
// as does a client whatever its store holds.
bool server_keys(const SSL_CONNECTION *s) {
    if (s->server == 0 || s->ech.ech_store == nullptr) {
        return false;
    }
    for (int i = 0; i < kvrl::ech::entry_count(s->ech.ech_store); ++i) {
        if (kvrl::ech::entry_at(s->ech.ech_store, i)->keyshare != nullptr) {
            return true;
        }
    }
    return false;
}

}  // namespace kvrl::ech
