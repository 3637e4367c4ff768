// Configuration commands: one table of commands, each reached by its file
// name (letter case ignored) or its command-line name (exact), applied to
// the state's target context or connection through the same calls an
// application would make.
#include "ssl_conf.h"

#include "ssl_cert.h"
#include "ssl_ctrl.h"
#include "statem/statem_local.h"

#include <kovrel/bio.h>
#include <kovrel/conf.h>
#include <kovrel/decoder.h>
#include <kovrel/err.h>
#include <kovrel/ssl_cipher.h>
#include <kovrel/x509_vfy.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/strings.h"

#include <climits>
#include <cstring>

namespace kvrl::ssl {
// Turns pairs of text (a command name and its value) into settings on one target, chosen by
// SSL_CONF_STATE_set_ssl or SSL_CONF_STATE_set_ssl_ctx through aim. A caller sets mode and role
// flags first, since find_command finds nothing without a mode. SSL_CONF_cmd then looks up the row
// and either flips a switch's bit or runs the row's handler. Most handlers act at once, but CA
// names and certificate file names wait in the state until SSL_CONF_STATE_finish hands them over
// or looks for missing keys. SSL_CONF_cmd_consume_args drives the same path from an argument
// vector.
struct ConfName;
}  // namespace kvrl::ssl

// The state owns prefix, the cert_filenames array with its strings, and ca_names. The target and
// the pointers to its words are borrowed, so the target must stay alive while commands are
// applied, or another target must be set first.
struct SSL_CONF_STATE {
    uint32_t flags;
    char *prefix;
    size_t prefix_len;
    SSL_CTX *target_context;
    SSL *target_connection;
    // Points into the target's own object, as the version and mode pointers below do. It is null
    // without a target, in which case apply_entry changes nothing.
    uint64_t *options;
    // One slot per key slot of the target's record, at the same index. A slot stays null until
    // cmd_certificate records a file for it.
    char **cert_filenames;
    // Zero when there is no target or the array could not be allocated, so loops and index checks
    // against it also cover a null array.
    uint32_t cert_filename_count;
    // No pointer to the certificate record's flags: the record of a target
    // is replaced by a copy of its own when it is shared (and freed when a
    // connection moves to another context), so a pointer taken when the
    // target is set could reach another object's record or freed memory.
    // The flags are found through the target each time (target_cert).
    int32_t *verify_mode;
    int32_t *min_version;
    int32_t *max_version;
    // Set only while apply_list runs, to tell the element callback which names to search.
    const kvrl::ssl::ConfName *name_table;
    size_t name_table_size;
    // Null until a CA name command runs. SSL_CONF_STATE_finish reads null as "leave the target's
    // names alone".
    KOVREL_SK *ca_names;
};

namespace kvrl::ssl {

// One name of a list value ("Options", "Protocol", "VerifyMode") or one
// switch: the role it is for, whether the name turns the bit off, and
// which word the bit lives in.
struct ConfName {
    // value
    const char *name;
    uint32_t flags;
    // The mask to set or clear, which may hold several bits, or 0 for a name that is accepted and
    // changes nothing.
    uint64_t value;
};

}  // namespace kvrl::ssl

namespace {

using kvrl::ssl::connection_of;
using NameEntry = kvrl::ssl::ConfName;

constexpr uint32_t kCmdline = SSL_CONF_FLAG_CMDLINE;
constexpr uint32_t kFile = SSL_CONF_FLAG_FILE;
constexpr uint32_t kClient = SSL_CONF_FLAG_CLIENT;
constexpr uint32_t kServer = SSL_CONF_FLAG_SERVER;
constexpr uint32_t kShowErrors = SSL_CONF_FLAG_SHOW_ERRORS;
constexpr uint32_t kCertificate = SSL_CONF_FLAG_CERTIFICATE;
constexpr uint32_t kRequirePrivate = SSL_CONF_FLAG_REQUIRE_PRIVATE;

// Name-entry flags.
constexpr uint32_t kInverted = 0x1;
constexpr uint32_t kEither = kClient | kServer;
// Routes the entry to the certificate record's flags instead of the options word.
constexpr uint32_t kCertFlag = 0x100;
// Routes the entry to the verify mode instead of the options word. An entry with neither routing
// bit goes to the options.
constexpr uint32_t kVerifyBit = 0x200;

// ---- Letter case ----

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares at most n characters. A string that ends early differs from the other at that position,
// so neither is read past its terminator.
bool equal_nocase_n(const char *a, const char *b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
        // Both strings end here, since the characters were just found equal, and reading further
        // would leave them.
        if (a[i] == '\0') {
            return true;
        }
    }
    return true;
}

bool equal_nocase(const char *a, const char *b) {
    // Lengths are compared first, so "Group" does not match "Groups".
    const size_t n = std::strlen(a);
    return std::strlen(b) == n && equal_nocase_n(a, b, n);
}

// ---- Targets ----

SSL_CONNECTION *target_conn(const SSL_CONF_STATE *c) {
    return c->target_connection != nullptr ? connection_of(c->target_connection) : nullptr;
}

// The record a command changes, made the target's own (a connection's may
// still be its context's).
SSL_CERT *target_cert(const SSL_CONF_STATE *c) {
    // The context is looked at first. Callers fetch the record anew for each command, because
    // own_cert may put a different record in the target.
    if (c->target_context != nullptr) {
        return kvrl::ssl::own_cert(c->target_context);
    }
    SSL_CONNECTION *sc = target_conn(c);
    return sc != nullptr ? kvrl::ssl::own_cert(sc) : nullptr;
}

// The context whose library context and property query are used for loading: the target itself, or
// the one its connection belongs to. Null without a target.
SSL_CTX *target_lib_owner(const SSL_CONF_STATE *c) {
    if (c->target_context != nullptr) {
        return c->target_context;
    }
    return c->target_connection != nullptr ? c->target_connection->ctx : nullptr;
}

void free_names(KOVREL_SK *names) {
    KOVREL_sk_release_all(names, [](void *n) { X509_NAME_free(static_cast<X509_NAME *>(n)); });
}

void drop_filenames(SSL_CONF_STATE *c) {
    // Runs before the count is reset, since the old count is what bounds the old array.
    for (uint32_t i = 0; c->cert_filenames != nullptr && i < c->cert_filename_count; ++i) {
        KVRL_FREE(c->cert_filenames[i]);
    }
    KVRL_FREE(c->cert_filenames);
    c->cert_filenames = nullptr;
    c->cert_filename_count = 0;
}

// Points the state at the target's words and makes a file-name slot per
// key slot of its certificate record.
void aim(SSL_CONF_STATE *c, SSL_CTX *ctx, SSL *s) {
    // Names recorded for the previous target are dropped, because their indexes refer to that
    // target's key slots. Flags, prefix and collected CA names carry over to the new target.
    drop_filenames(c);
    SSL_CONNECTION *sc = s != nullptr ? connection_of(s) : nullptr;
    c->target_context = ctx;
    // An SSL object that yields no connection counts as no target, so the pointers below stay null
    // with it.
    c->target_connection = sc != nullptr ? s : nullptr;
    c->options = nullptr;
    c->min_version = nullptr;
    c->max_version = nullptr;
    c->verify_mode = nullptr;
    const SSL_CERT *cert = nullptr;
    if (ctx != nullptr) {
        c->options = &ctx->options;
        c->min_version = &ctx->min_proto_version;
        c->max_version = &ctx->max_proto_version;
        c->verify_mode = &ctx->verify_mode;
        // Read without own_cert, since only the slot count is needed: aiming at a target does not
        // make it copy a shared record.
        cert = ctx->cert;
    } else if (sc != nullptr) {
        c->options = &sc->options;
        c->min_version = &sc->min_proto_version;
        c->max_version = &sc->max_proto_version;
        c->verify_mode = &sc->verify_mode;
        cert = sc->cert;
    }
    if (cert == nullptr) {
        return;
    }
    // Zero-filled, so that cmd_certificate can free the old entry of a slot and
    // SSL_CONF_STATE_finish can tell slots with no file.
    c->cert_filenames = static_cast<char **>(KVRL_ZALLOC_ARRAY(cert->key_slot_count, sizeof(char *)));
    if (c->cert_filenames != nullptr) {
        // Set only once the array exists. After a failed allocation the count stays 0, and
        // cmd_certificate then refuses when it has to record a file name.
        c->cert_filename_count = cert->key_slot_count;
    }
}

// ---- Switches and list names ----

// Sets or clears the entry's bit in the word it names.
void apply_entry(SSL_CONF_STATE *c, const NameEntry &e, bool on) {
    // The routing bits pick one of three words. With no target nothing is changed, and the caller
    // still reports success.
    if ((e.flags & kCertFlag) != 0) {
        // Fetching the target's own record first keeps the change from reaching others that share
        // it.
        if (SSL_CERT *cert = target_cert(c); cert != nullptr) {
            const auto bit = static_cast<uint32_t>(e.value);
            // Every bit of the mask is set or cleared together, so turning a name off also clears
            // bits that another name shares with it.
            cert->cert_flags = on ? (cert->cert_flags | bit) : (cert->cert_flags & ~bit);
        }
    } else if ((e.flags & kVerifyBit) != 0) {
        if (c->verify_mode != nullptr) {
            const auto bit = static_cast<int32_t>(e.value);
            *c->verify_mode = on ? (*c->verify_mode | bit) : (*c->verify_mode & ~bit);
        }
    } else if (c->options != nullptr) {
        *c->options = on ? (*c->options | e.value) : (*c->options & ~e.value);
    }
}

// Flags 0xD include kInverted (0x1), so enabling a protocol clears its bit. With "-ALL,TLSv1.2"
// the first element sets 0x3E000000 and the second clears 0x8000000, leaving 0x36000000. A TLS
// name and a DTLS name with the same value act on the same bit, and "SSLv2" matches without
// changing any.
constexpr NameEntry kProtocolNames[] = {
    {"ALL", 0xD, 0x3E000000},     {"SSLv2", 0xD, 0},
    {"SSLv3", 0xD, 0x2000000},    {"TLSv1", 0xD, 0x4000000},
    {"TLSv1.1", 0xD, 0x10000000}, {"TLSv1.2", 0xD, 0x8000000},
    {"TLSv1.3", 0xD, 0x20000000}, {"DTLSv1", 0xD, 0x4000000},
    {"DTLSv1.2", 0xD, 0x8000000}, {"DTLSv1.3", 0xD, 0x20000000},
};

// The low bit of the flags is kInverted: "-SessionTicket" sets 0x4000 and "SessionTicket" clears
// it, while "Bugs" (0xC) sets its bits directly. Masks can overlap, so order counts: "Bugs" sets
// 0x800 as part of 0x80000840, and a later "EmptyFragments" clears that bit again.
// "StrictCertCheck" carries kCertFlag (0x100) and so changes the certificate record.
constexpr NameEntry kOptionNames[] = {
    {"SessionTicket", 0xD, 0x4000},
    {"EmptyFragments", 0xD, 0x800},
    {"Bugs", 0xC, 0x80000840},
    {"Compression", 0xD, 0x20000},
    {"ServerPreference", 0x8, 0x400000},
    {"NoResumptionOnRenegotiation", 0x8, 0x10000},
    {"DHSingle", 0x8, 0},
    {"ECDHSingle", 0x8, 0},
    {"UnsafeLegacyRenegotiation", 0xC, 0x40000},
    {"UnsafeLegacyServerConnect", 0xC, 0x4},
    {"ClientRenegotiation", 0xC, 0x100},
    {"EncryptThenMac", 0xD, 0x80000},
    {"NoRenegotiation", 0xC, 0x40000000},
    {"AllowNoDHEKEX", 0xC, 0x400},
    {"PreferNoDHEKEX", 0xC, 0x800000000},
    {"PrioritizeChaCha", 0xC, 0x200000},
    {"MiddleboxCompat", 0xC, 0x100000},
    {"AntiReplay", 0xD, 0x1000000},
    {"ExtendedMasterSecret", 0xD, 0x1},
    {"CANames", 0xD, 0x200},
    {"KTLS", 0xC, 0x8},
    {"StrictCertCheck", 0x10C, 0x1},
    {"TxCertificateCompression", 0xD, 0x100000000},
    {"RxCertificateCompression", 0xD, 0x200000000},
    {"KTLSTxZerocopySendfile", 0xC, 0x400000000},
    {"IgnoreUnexpectedEOF", 0xC, 0x80},
    {"LegacyECPointFormats", 0xC, 0x1000000000},
};

// Each entry carries kVerifyBit (0x200). The masks overlap: "Require" sets 0x3, and "-Require"
// clears both bits, including the 0x1 that "Request" sets.
constexpr NameEntry kVerifyModeNames[] = {
    {"Peer", 0x204, 0x1},
    {"Request", 0x208, 0x1},
    {"Require", 0x208, 0x3},
    {"Once", 0x208, 0x5},
    {"RequestPostHandshake", 0x208, 0x9},
    {"RequirePostHandshake", 0x208, 0xB},
};

// One element of a list value: "+name" or "name" turns the entry on,
// "-name" off (for an inverted entry the other way round).
int ssl_conf_apply_option_name(const char *elem, int len, void *arg) {
    auto *c = static_cast<SSL_CONF_STATE *>(arg);
    // An empty element is refused, which makes the list fail.
    if (elem == nullptr || len <= 0) {
        return 0;
    }
    bool on = true;
    // The sign is taken off before the lookup. A lone "+" leaves length 0, which equals no entry's
    // length, so it is refused below.
    if (*elem == '+' || *elem == '-') {
        on = *elem == '+';
        ++elem;
        --len;
    }
    const auto n = static_cast<size_t>(len);
    for (size_t i = 0; i < c->name_table_size; ++i) {
        const NameEntry &e = c->name_table[i];
        // The element is a piece of a longer text, so its length is compared before its
        // characters. Masking with kEither keeps kInverted and the routing bits from being matched
        // against the state's mode flags; only a shared role bit lets an entry through.
        if ((e.flags & c->flags & kEither) == 0 || std::strlen(e.name) != n || !equal_nocase_n(e.name, elem, n)) {
            continue;
        }
        // An inverted entry swaps the direction: "-Compression" gives on = false, which becomes
        // true and sets 0x20000.
        apply_entry(c, e, (e.flags & kInverted) != 0 ? !on : on);
        return 1;
    }
    // A name that is unknown, or known only for another role, is refused in the same way.
    return 0;
}

// Passes the table through the state, because the callback receives a single argument. Elements
// take effect as they are parsed, so those ahead of a refused one stay applied.
template <size_t N>
int apply_list(SSL_CONF_STATE *c, const char *value, const NameEntry (&table)[N]) {
    c->name_table = table;
    c->name_table_size = N;
    const int r = CONF_parse_list(value, ',', 1, ssl_conf_apply_option_name, c);
    // Cleared so that the table is visible to the callback only during the parse.
    c->name_table = nullptr;
    c->name_table_size = 0;
    return r;
}

// ---- Value handlers: above 0 success, -2 not applicable, else failure ----

using Handler = int (*)(SSL_CONF_STATE *c, const char *value);

// Sends a text value through the control call of the target, trying the connection first. The
// handlers treat any result above 0 as success.
long control(SSL_CONF_STATE *c, uint32_t cmd, const char *value) {
    const void *p = value;
    uint32_t r = 0;
    if (c->target_connection != nullptr) {
        r = SSL_control(c->target_connection, cmd, 0, const_cast<void *>(p));
    } else {
        r = SSL_CTX_control(c->target_context, cmd, 0, const_cast<void *>(p));
    }
    // Going through a signed 32-bit value keeps failures negative: 0xFFFFFFFF becomes -1, whereas
    // widening it directly to a 64-bit long would give a large positive number that the handlers
    // take for success.
    return static_cast<int32_t>(r);
}

int cmd_sigalgs(SSL_CONF_STATE *c, const char *v) { return control(c, 98, v) > 0 ? 1 : 0; }
int cmd_client_sigalgs(SSL_CONF_STATE *c, const char *v) { return control(c, 102, v) > 0 ? 1 : 0; }
// Serves both the "Curves" and the "Groups" rows.
int cmd_groups(SSL_CONF_STATE *c, const char *v) { return control(c, 92, v) > 0 ? 1 : 0; }

int cmd_ecdh_parameters(SSL_CONF_STATE *c, const char *v) {
    if ((c->flags & kFile) != 0) {
        // The automatic setting is accepted without touching the target. File mode takes it in any
        // letter case and with an optional "+", command-line mode only as the exact word "auto".
        if (equal_nocase(v, "+automatic") || equal_nocase(v, "automatic")) {
            return 1;
        }
    } else if ((c->flags & kCmdline) != 0 && std::strcmp(v, "auto") == 0) {
        return 1;
    }
    // A single group: a list is refused.
    if (std::strchr(v, ':') != nullptr) {
        return 0;
    }
    // Comes after the list test, so a value such as "P-256:P-384" is refused even when no target
    // is set.
    if (c->target_context == nullptr && c->target_connection == nullptr) {
        return 1;
    }
    return control(c, 92, v) > 0 ? 1 : 0;
}

int cmd_cipher_string(SSL_CONF_STATE *c, const char *v) {
    if (c->target_context != nullptr) {
        return SSL_CTX_set_cipher_list(c->target_context, v) > 0 ? 1 : 0;
    }
    if (c->target_connection != nullptr) {
        return SSL_set_cipher_list(c->target_connection, v) > 0 ? 1 : 0;
    }
    // With no target the text is accepted without being parsed, so success here does not show that
    // the cipher string is valid.
    return 1;
}

int cmd_ciphersuites(SSL_CONF_STATE *c, const char *v) {
    if (c->target_context != nullptr) {
        return SSL_CTX_set_tls13_suite_list(c->target_context, v) > 0 ? 1 : 0;
    }
    if (c->target_connection != nullptr) {
        return SSL_set_tls13_suite_list(c->target_connection, v) > 0 ? 1 : 0;
    }
    return 1;
}

int cmd_protocol(SSL_CONF_STATE *c, const char *v) { return apply_list(c, v, kProtocolNames); }
int cmd_options(SSL_CONF_STATE *c, const char *v) { return apply_list(c, v, kOptionNames); }
int cmd_verify_mode(SSL_CONF_STATE *c, const char *v) { return apply_list(c, v, kVerifyModeNames); }

struct VersionName {
    const char *name;
    int32_t version;
};
// Names are compared exactly by set_bound, unlike command names in file mode: "tlsv1.2" is
// refused.
constexpr VersionName kVersionNames[] = {
    {"None", 0},
    {"SSLv3", 0x0300},
    {"TLSv1", TLS1_VERSION},
    {"TLSv1.1", TLS1_1_VERSION},
    {"TLSv1.2", TLS1_2_VERSION},
    {"TLSv1.3", TLS1_3_VERSION},
    {"DTLSv1", DTLS1_VERSION},
    {"DTLSv1.2", DTLS1_2_VERSION},
    {"DTLSv1.3", DTLS1_3_VERSION},
};

// Shared by the minimum and maximum commands, which differ only in the word they pass. It needs a
// target for its method, so without one it fails, where the cipher commands succeed.
int set_bound(SSL_CONF_STATE *c, const char *v, int32_t *bound) {
    const SSL_PROTOCOL_METHOD *m = nullptr;
    if (c->target_context != nullptr) {
        m = c->target_context->method;
    } else if (c->target_connection != nullptr) {
        m = c->target_connection->default_method;
    }
    if (m == nullptr || bound == nullptr) {
        return 0;
    }
    for (const VersionName &n : kVersionNames) {
        if (std::strcmp(n.name, v) == 0) {
            // The bound is passed on by pointer and not written here; the result of the check
            // against the method's version is the command's result.
            return ::ssl_version_is_valid_for_method(m->version, n.version, bound);
        }
    }
    return 0;
}

int cmd_min_protocol(SSL_CONF_STATE *c, const char *v) { return set_bound(c, v, c->min_version); }
int cmd_max_protocol(SSL_CONF_STATE *c, const char *v) { return set_bound(c, v, c->max_version); }

int cmd_certificate(SSL_CONF_STATE *c, const char *v) {
    // Stays 1 without a target, and the command then succeeds without opening the file.
    int ok = 1;
    if (c->target_context != nullptr) {
        ok = SSL_CTX_use_chain_file(c->target_context, v);
    } else if (c->target_connection != nullptr) {
        ok = target_conn(c) != nullptr ? SSL_use_chain_file(c->target_connection, v) : 0;
    }
    if (ok <= 0) {
        return 0;
    }
    // Fetched after the load, so that current_key and the slots come from the record the target
    // holds now.
    SSL_CERT *cert = target_cert(c);
    if ((c->flags & kRequirePrivate) != 0 && cert != nullptr && cert->current_key != nullptr) {
        // The distance from the start of the slot array is the slot's index: a current_key of
        // key_slots + 2 gives 2, and the name goes to cert_filenames[2]. SSL_CONF_STATE_finish
        // uses the same index to look for the missing key in this file.
        const auto idx = static_cast<size_t>(cert->current_key - cert->key_slots);
        // Also catches a state whose name array could not be allocated, where the count is 0. The
        // certificate has been loaded by then and stays loaded.
        if (idx >= c->cert_filename_count) {
            return 0;
        }
        // Copied before the old name is freed, so a failed copy leaves the earlier name in place.
        char *copy = KVRL_STRDUP(v);
        if (copy == nullptr) {
            return 0;
        }
        KVRL_FREE(c->cert_filenames[idx]);
        c->cert_filenames[idx] = copy;
    }
    return 1;
}

int cmd_private_key(SSL_CONF_STATE *c, const char *v) {
    // Returns -2, which SSL_CONF_cmd passes on unchanged instead of turning it into a refused
    // value.
    if ((c->flags & kCertificate) == 0) {
        return -2;
    }
    if (c->target_context != nullptr) {
        return SSL_CTX_use_PrivateKey_file(c->target_context, v, SSL_FILETYPE_PEM) > 0 ? 1 : 0;
    }
    if (c->target_connection != nullptr) {
        return SSL_use_PrivateKey_file(c->target_connection, v, SSL_FILETYPE_PEM) > 0 ? 1 : 0;
    }
    return 1;
}

int cmd_server_info_file(SSL_CONF_STATE *c, const char *v) {
    // Applies to contexts only. For a connection target the command succeeds without reading the
    // file.
    if (c->target_context == nullptr) {
        return 1;
    }
    return SSL_CTX_use_serverinfo_file(c->target_context, v) > 0 ? 1 : 0;
}

enum class StoreKind { file, dir, uri };

// Loads into the certificate record's chain or verification store, made
// on first use (until then the context's trust store serves).
int ssl_conf_load_ca_store(SSL_CONF_STATE *c, const char *v, bool verify, StoreKind kind) {
    // Without a target the value is accepted and nothing is loaded.
    if (c->target_context == nullptr && c->target_connection == nullptr) {
        return 1;
    }
    SSL_CERT *cert = target_cert(c);
    if (cert == nullptr) {
        return 0;
    }
    X509_STORE **st = verify ? &cert->verify_store : &cert->chain_store;
    // Later commands for the same store add to the one made here, so a file and a directory can
    // both be given. A store made here stays in the record even when the load below fails.
    if (*st == nullptr && (*st = X509_STORE_new()) == nullptr) {
        return 0;
    }
    // Loads use the library context and property query of the owning context, or null for both
    // when there is none.
    const SSL_CTX *owner = target_lib_owner(c);
    KVRL_LIB_CTX *libctx = owner != nullptr ? owner->libctx : nullptr;
    const char *propq = owner != nullptr ? owner->propq : nullptr;
    switch (kind) {
    case StoreKind::file:
        return X509_STORE_load_file_ex(*st, v, libctx, propq) > 0 ? 1 : 0;
    case StoreKind::dir:
        return X509_STORE_load_path(*st, v) > 0 ? 1 : 0;
    case StoreKind::uri:
        return X509_STORE_load_store_ex(*st, v, libctx, propq) > 0 ? 1 : 0;
    default:
        return 0;
    }
}

int cmd_chain_ca_path(SSL_CONF_STATE *c, const char *v) { return ssl_conf_load_ca_store(c, v, false, StoreKind::dir); }
int cmd_chain_ca_file(SSL_CONF_STATE *c, const char *v) { return ssl_conf_load_ca_store(c, v, false, StoreKind::file); }
int cmd_chain_ca_store(SSL_CONF_STATE *c, const char *v) { return ssl_conf_load_ca_store(c, v, false, StoreKind::uri); }
int cmd_verify_ca_path(SSL_CONF_STATE *c, const char *v) { return ssl_conf_load_ca_store(c, v, true, StoreKind::dir); }
int cmd_verify_ca_file(SSL_CONF_STATE *c, const char *v) { return ssl_conf_load_ca_store(c, v, true, StoreKind::file); }
int cmd_verify_ca_store(SSL_CONF_STATE *c, const char *v) { return ssl_conf_load_ca_store(c, v, true, StoreKind::uri); }

// Makes the list on first need and reports whether there is one.
bool have_ca_names(SSL_CONF_STATE *c) {
    if (c->ca_names == nullptr) {
        c->ca_names = KOVREL_sk_create();
    }
    return c->ca_names != nullptr;
}

// Collects names in the state, not in the target, so several CA commands build one list. The check
// for the list runs first and stops the load when it could not be made. The "Request" and "Client"
// rows share these handlers and differ only in the role they need.
int cmd_ca_file(SSL_CONF_STATE *c, const char *v) {
    return have_ca_names(c) && SSL_add_file_cert_subjects_to_stack(c->ca_names, v) > 0 ? 1 : 0;
}
int cmd_ca_path(SSL_CONF_STATE *c, const char *v) {
    return have_ca_names(c) && SSL_add_dir_cert_subjects_to_stack(c->ca_names, v) > 0 ? 1 : 0;
}
int cmd_ca_store(SSL_CONF_STATE *c, const char *v) {
    return have_ca_names(c) && SSL_add_store_subjects_to_names(c->ca_names, v) > 0 ? 1 : 0;
}

int cmd_dh_parameters(SSL_CONF_STATE *c, const char *v) {
    // Returns before the file is opened, so the code below can rely on one of the two targets
    // being set.
    if (c->target_context == nullptr && c->target_connection == nullptr) {
        return 1;
    }
    const SSL_CTX *owner = target_lib_owner(c);
    kvrl::Owned<BIO, BIO_free> in(BIO_new_file(v, "r"));
    if (in == nullptr) {
        return 0;
    }
    // Filled in by the decoder. A non-null value, not the decoder's return code, is what ends the
    // search successfully.
    EVP_PKEY *dh = nullptr;
    kvrl::Owned<KVRL_DECODER_CTX, KVRL_DECODER_CTX_free> dec(
        KVRL_DECODER_CTX_new_for_pkey(&dh, "PEM", nullptr, "DH", 4, owner != nullptr ? owner->libctx : nullptr,
                                      owner != nullptr ? owner->propq : nullptr));
    if (dec == nullptr) {
        return 0;
    }
    // Attempts on unrelated blocks may raise errors. Success drops them with unwind, and failure
    // keeps them for the caller.
    kvrl::err::Mark mark;
    // Blocks before the parameters (a certificate, say) are stepped over;
    // an attempt that reads nothing ends the search.
    while (dh == nullptr && BIO_eof(in.get()) == 0) {
        // The position shows whether an attempt moved on. With a certificate ahead of the
        // parameters, the first attempt passes it without a key and the loop tries again; an
        // attempt that fails without moving would repeat forever, so it breaks off.
        const long before = BIO_ctrl(in.get(), BIO_C_TELL, 0, nullptr);
        if (KVRL_DECODER_from_bio(dec.get(), in.get()) == 0 && dh == nullptr &&
            BIO_ctrl(in.get(), BIO_C_TELL, 0, nullptr) <= before) {
            break;
        }
    }
    if (dh == nullptr) {
        mark.keep();
        return 0;
    }
    int ok = 0;
    if (c->target_context != nullptr) {
        ok = SSL_CTX_set0_tmp_dh_pkey(c->target_context, dh);
    } else {
        ok = SSL_set0_tmp_dh_pkey(c->target_connection, dh);
    }
    // The setter takes over the key only when it succeeds, so on failure it is released here.
    if (ok <= 0) {
        EVP_PKEY_release(dh);
        mark.keep();
        return 0;
    }
    mark.unwind();
    return 1;
}

// A whole decimal, octal ("0...") or hexadecimal ("0x...") number: without
// an end pointer the conversion must use the whole text.
bool whole_number(const char *text, unsigned long *out) { return KOVREL_str_to_ulong(text, nullptr, 0, out) != 0; }

int cmd_record_padding(SSL_CONF_STATE *c, const char *v) {
    // The value is const, and splitting it at the comma needs a text that can be written to.
    kvrl::OwnedBlock<char> copy(KVRL_STRDUP(v));
    if (copy == nullptr) {
        return 0;
    }
    char *second = std::strchr(copy.get(), ',');
    // "512,64" gives 512 and 64, and "512" gives 512 for both. "512," is refused for its empty
    // second part, and "1,2,3" because the second part "2,3" is not a whole number.
    if (second != nullptr) {
        *second++ = '\0';
        if (*second == '\0') {
            return 0;
        }
    }
    unsigned long block = 0;
    unsigned long hs_block = 0;
    if (!whole_number(copy.get(), &block)) {
        return 0;
    }
    if (second == nullptr) {
        hs_block = block;
    } else if (!whole_number(second, &hs_block)) {
        return 0;
    }
    if (c->target_context != nullptr) {
        // For QUIC the numbers are checked but not applied: a malformed value has failed already,
        // and a well-formed one succeeds with no effect.
        if (kvrl::ssl::is_quic_method(c->target_context->method)) {
            return 1;
        }
        return SSL_CTX_set_padding_blocks(c->target_context, block, hs_block);
    }
    if (c->target_connection != nullptr) {
        if ((c->target_connection->type & kvrl::ssl::kind_quic_bit) != 0) {
            return 1;
        }
        return SSL_set_padding_blocks(c->target_connection, block, hs_block);
    }
    // Without a target this command fails, even for a well-formed value.
    return 0;
}

int cmd_num_tickets(SSL_CONF_STATE *c, const char *v) {
    unsigned long n = 0;
    char *end = nullptr;
    // Testing the first character refuses an empty text, a sign and leading spaces before
    // conversion. The base is fixed at 10, so "010" means ten here, while the padding command
    // reads it as octal. The end pointer must reach the terminator, which refuses "10x".
    if (*v < '0' || *v > '9' || KOVREL_str_to_ulong(v, &end, 10, &n) == 0 || end == nullptr || *end != '\0' ||
        n > static_cast<unsigned long>(INT32_MAX)) {
        return 0;
    }
    if (c->target_context != nullptr) {
        return SSL_CTX_set_ticket_count(c->target_context, n);
    }
    if (c->target_connection != nullptr) {
        return SSL_set_ticket_count(c->target_connection, n);
    }
    return 0;
}

// ---- The command table ----

constexpr uint8_t kString = SSL_CONF_TYPE_STRING;
constexpr uint8_t kFileType = SSL_CONF_TYPE_FILE;
constexpr uint8_t kDir = SSL_CONF_TYPE_DIR;
constexpr uint8_t kNone = SSL_CONF_TYPE_NONE;
constexpr uint8_t kStore = SSL_CONF_TYPE_STORE;

// One row of the table. A null name makes the command unreachable in that mode, and each role or
// certificate bit in flags must also be set in the state for the row to be found.
struct Command {
    const char *file_name;
    const char *cmdline_name;
    uint32_t flags;
    uint8_t type;
    // Null for the switch rows, whose type is kNone. SSL_CONF_cmd tests the type before it would
    // call this.
    Handler handler;
};

// The switches: command-line names only, each with its bit (same order as
// the first rows of the command table).
constexpr NameEntry kSwitches[] = {
    {"no_ssl3", kEither, 0x2000000},
    {"no_tls1", kEither, 0x4000000},
    {"no_tls1_1", kEither, 0x10000000},
    {"no_tls1_2", kEither, 0x8000000},
    {"no_tls1_3", kEither, 0x20000000},
    {"bugs", kEither, 0x80000840},
    {"no_comp", kEither, 0x20000},
    {"comp", kEither | kInverted, 0x20000},
    {"no_tx_cert_comp", kEither, 0x100000000},
    {"tx_cert_comp", kEither | kInverted, 0x100000000},
    {"no_rx_cert_comp", kEither, 0x200000000},
    {"rx_cert_comp", kEither | kInverted, 0x200000000},
    {"ecdh_single", kServer, 0},
    {"no_ticket", kEither, 0x4000},
    {"serverpref", kServer, 0x400000},
    {"legacy_renegotiation", kEither, 0x40000},
    {"client_renegotiation", kServer, 0x100},
    {"legacy_server_connect", kClient, 0x4},
    {"no_renegotiation", kEither, 0x40000000},
    {"no_resumption_on_reneg", kServer, 0x10000},
    {"no_legacy_server_connect", kClient | kInverted, 0x4},
    {"allow_no_dhe_kex", kEither, 0x400},
    {"prefer_no_dhe_kex", kEither, 0x800000000},
    {"prioritize_chacha", kServer, 0x200000},
    {"strict", kEither | kCertFlag, 0x1},
    {"no_middlebox", kEither | kInverted, 0x100000},
    {"anti_replay", kServer | kInverted, 0x1000000},
    {"no_anti_replay", kServer, 0x1000000},
    {"no_etm", kEither, 0x80000},
    {"no_ems", kEither, 0x1},
    {"legacy_ec_point_formats", kEither, 0x1000000000},
};
// The first kSwitchCount rows of the command table are the switches.
constexpr size_t kSwitchCount = sizeof kSwitches / sizeof kSwitches[0];

// A switch row's command flags: the role it is limited to, if any.
constexpr uint32_t switch_role(uint32_t f) { return (f & kEither) == kEither ? 0 : (f & kEither); }

constexpr uint32_t kCert = kCertificate;
// Takes the name from kSwitches, so the two tables cannot disagree on it. The row must stand at
// position i, because SSL_CONF_cmd uses the row number as the index into kSwitches. A switch for
// either role gets flags 0, since find_command demands every role bit that a row lists.
#define KVRL_SWITCH(i) \
    { nullptr, kSwitches[i].name, switch_role(kSwitches[i].flags), kNone, nullptr }

// Row numbers matter only for the switches, so other commands go after them. A new switch needs an
// entry at the end of kSwitches, a matching row right after the last switch row, and both counts
// below raised.
constexpr Command kCommands[] = {
    KVRL_SWITCH(0),
    KVRL_SWITCH(1),
    KVRL_SWITCH(2),
    KVRL_SWITCH(3),
    KVRL_SWITCH(4),
    KVRL_SWITCH(5),
    KVRL_SWITCH(6),
    KVRL_SWITCH(7),
    KVRL_SWITCH(8),
    KVRL_SWITCH(9),
    KVRL_SWITCH(10),
    KVRL_SWITCH(11),
    KVRL_SWITCH(12),
    KVRL_SWITCH(13),
    KVRL_SWITCH(14),
    KVRL_SWITCH(15),
    KVRL_SWITCH(16),
    KVRL_SWITCH(17),
    KVRL_SWITCH(18),
    KVRL_SWITCH(19),
    KVRL_SWITCH(20),
    KVRL_SWITCH(21),
    KVRL_SWITCH(22),
    KVRL_SWITCH(23),
    KVRL_SWITCH(24),
    KVRL_SWITCH(25),
    KVRL_SWITCH(26),
    KVRL_SWITCH(27),
    KVRL_SWITCH(28),
    KVRL_SWITCH(29),
    KVRL_SWITCH(30),
    {"SignatureAlgorithms", "sigalgs", 0, kString, cmd_sigalgs},
    {"ClientSignatureAlgorithms", "client_sigalgs", 0, kString, cmd_client_sigalgs},
    {"Curves", "curves", 0, kString, cmd_groups},
    {"Groups", "groups", 0, kString, cmd_groups},
    {"ECDHParameters", "named_curve", kServer, kString, cmd_ecdh_parameters},
    {"CipherString", "cipher", 0, kString, cmd_cipher_string},
    {"Ciphersuites", "ciphersuites", 0, kString, cmd_ciphersuites},
    {"Protocol", nullptr, 0, kString, cmd_protocol},
    {"MinProtocol", "min_protocol", 0, kString, cmd_min_protocol},
    {"MaxProtocol", "max_protocol", 0, kString, cmd_max_protocol},
    {"Options", nullptr, 0, kString, cmd_options},
    {"VerifyMode", nullptr, 0, kString, cmd_verify_mode},
    {"Certificate", "cert", kCert, kFileType, cmd_certificate},
    {"PrivateKey", "key", kCert, kFileType, cmd_private_key},
    {"ServerInfoFile", nullptr, kCert | kServer, kFileType, cmd_server_info_file},
    {"ChainCAPath", "chainCApath", kCert, kDir, cmd_chain_ca_path},
    {"ChainCAFile", "chainCAfile", kCert, kFileType, cmd_chain_ca_file},
    {"ChainCAStore", "chainCAstore", kCert, kStore, cmd_chain_ca_store},
    {"VerifyCAPath", "verifyCApath", kCert, kDir, cmd_verify_ca_path},
    {"VerifyCAFile", "verifyCAfile", kCert, kFileType, cmd_verify_ca_file},
    {"VerifyCAStore", "verifyCAstore", kCert, kStore, cmd_verify_ca_store},
    {"RequestCAFile", "requestCAFile", kCert, kFileType, cmd_ca_file},
    {"ClientCAFile", nullptr, kCert | kServer, kFileType, cmd_ca_file},
    {"RequestCAPath", nullptr, kCert, kDir, cmd_ca_path},
    {"ClientCAPath", nullptr, kCert | kServer, kDir, cmd_ca_path},
    {"RequestCAStore", "requestCAStore", kCert, kStore, cmd_ca_store},
    {"ClientCAStore", nullptr, kCert | kServer, kStore, cmd_ca_store},
    {"DHParameters", "dhparam", kCert | kServer, kFileType, cmd_dh_parameters},
    {"RecordPadding", "record_padding", 0, kString, cmd_record_padding},
    {"NumTickets", "num_tickets", kServer, kString, cmd_num_tickets},
};
#undef KVRL_SWITCH
constexpr size_t kCommandCount = sizeof kCommands / sizeof kCommands[0];
// 31 switches and 30 commands with values. The two checks catch a missing or extra row, not rows
// in the wrong order.
static_assert(kCommandCount == 61, "every command has its row");
static_assert(kSwitchCount == 31, "every switch has its row");

// The name without its prefix (or, in command-line mode without a prefix,
// its '-'); null when the name does not carry it.
const char *strip_prefix(const SSL_CONF_STATE *c, const char *name) {
    if (c->prefix != nullptr) {
        // A name no longer than the prefix is refused, so what remains after stripping is not
        // empty.
        if (std::strlen(name) <= c->prefix_len) {
            return nullptr;
        }
        // With the prefix "SSL_", file mode turns "ssl_Options" into "Options", while command-line
        // mode wants the prefix letter for letter. No '-' is stripped separately when a prefix is
        // set, so a command-line prefix has to contain it.
        const bool match = (c->flags & kCmdline) != 0 ? std::strncmp(name, c->prefix, c->prefix_len) == 0
                                                      : equal_nocase_n(name, c->prefix, c->prefix_len);
        return match ? name + c->prefix_len : nullptr;
    }
    if ((c->flags & kCmdline) != 0) {
        // A lone "-" is not a command.
        return name[0] == '-' && name[1] != '\0' ? name + 1 : nullptr;
    }
    return name;
}

// The row of a name under the state's mode and role, or -1.
long find_command(const SSL_CONF_STATE *c, const char *name) {
    const char *bare = strip_prefix(c, name);
    if (bare == nullptr) {
        return -1;
    }
    for (size_t i = 0; i < kCommandCount; ++i) {
        const Command &t = kCommands[i];
        // Rows the state may not use are skipped before names are compared, so "NumTickets"
        // without the server flag looks the same to the caller as an unknown name.
        if (((t.flags & kServer) != 0 && (c->flags & kServer) == 0) ||
            ((t.flags & kClient) != 0 && (c->flags & kClient) == 0) ||
            ((t.flags & kCertificate) != 0 && (c->flags & kCertificate) == 0)) {
            continue;
        }
        // Command-line mode is tested first and wins if both mode bits are set. With neither set
        // no row matches.
        if ((c->flags & kCmdline) != 0) {
            if (t.cmdline_name != nullptr && std::strcmp(t.cmdline_name, bare) == 0) {
                return static_cast<long>(i);
            }
        } else if ((c->flags & kFile) != 0) {
            if (t.file_name != nullptr && equal_nocase(t.file_name, bare)) {
                return static_cast<long>(i);
            }
        }
    }
    return -1;
}

}  // namespace

extern "C" {

// Starts zero-filled: no mode, role, prefix or target. A mode flag has to be set before any
// command is found.
SSL_CONF_STATE *SSL_CONF_STATE_new(void) { return static_cast<SSL_CONF_STATE *>(KVRL_ZALLOC(sizeof(SSL_CONF_STATE))); }

// CA names that were not handed over by SSL_CONF_STATE_finish are freed here with the state. The
// target is left alone.
void SSL_CONF_STATE_free(SSL_CONF_STATE *cctx) {
    if (cctx == nullptr) {
        return;
    }
    drop_filenames(cctx);
    KVRL_FREE(cctx->prefix);
    free_names(cctx->ca_names);
    KVRL_FREE(cctx);
}

uint32_t SSL_CONF_STATE_set_flags(SSL_CONF_STATE *cctx, uint32_t flags) {
    if (cctx == nullptr) {
        return 0;
    }
    // One mode at a time: the one the state is in wins.
    if ((cctx->flags & kCmdline) != 0) {
        flags &= ~kFile;
    } else if ((cctx->flags & kFile) != 0) {
        flags &= ~kCmdline;
    }
    // Flags are added, not replaced. A state in file mode that is given command-line and client
    // flags gains only the client one; to change mode, the old bit must be cleared first.
    cctx->flags |= flags;
    return cctx->flags;
}

uint32_t SSL_CONF_STATE_clear_flags(SSL_CONF_STATE *cctx, uint32_t flags) {
    if (cctx == nullptr) {
        return 0;
    }
    cctx->flags &= ~flags;
    return cctx->flags;
}

int SSL_CONF_STATE_set1_prefix(SSL_CONF_STATE *cctx, const char *prefix) {
    if (cctx == nullptr) {
        return 0;
    }
    char *copy = nullptr;
    // The copy is made before the old prefix is freed, so a failure leaves the old one in use. A
    // null prefix removes it.
    if (prefix != nullptr && (copy = KVRL_STRDUP(prefix)) == nullptr) {
        return 0;
    }
    KVRL_FREE(cctx->prefix);
    cctx->prefix = copy;
    cctx->prefix_len = copy != nullptr ? std::strlen(copy) : 0;
    return 1;
}

void SSL_CONF_STATE_set_ssl(SSL_CONF_STATE *cctx, SSL *ssl) {
    if (cctx != nullptr) {
        // Either setter replaces whatever target was set before, so at most one is set at a time.
        // Passing null leaves the state without a target.
        aim(cctx, nullptr, ssl);
    }
}

void SSL_CONF_STATE_set_ssl_ctx(SSL_CONF_STATE *cctx, SSL_CTX *ctx) {
    if (cctx != nullptr) {
        aim(cctx, ctx, nullptr);
    }
}

// Returns 2 when the value was used, 1 for a switch, 0 for a refused value, -2 for an unknown name
// and -3 for a missing value. The positive results equal the number of arguments used, which
// SSL_CONF_cmd_consume_args relies on.
int SSL_CONF_cmd(SSL_CONF_STATE *cctx, const char *cmd, const char *value) {
    if (cmd == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_INVALID_NULL_CMD_NAME);
        return 0;
    }
    if (cctx == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const long row = find_command(cctx, cmd);
    if (row < 0) {
        if ((cctx->flags & kShowErrors) != 0) {
            KVRL_RAISE_DATA(ERR_LIB_SSL, SSL_R_UNKNOWN_CMD_NAME, "cmd=%s", cmd);
        }
        return -2;
    }
    const Command &t = kCommands[row];
    // Switches ignore any value passed with them.
    if (t.type == kNone) {
        const NameEntry &e = kSwitches[row];
        // Naming a switch turns it on, and an inverted one clears its bit: "no_comp" sets 0x20000
        // and "comp" clears it.
        apply_entry(cctx, e, (e.flags & kInverted) == 0);
        return 1;
    }
    // A missing value is reported like a refused one, with an empty value
    // text.
    const int r = value != nullptr ? t.handler(cctx, value) : -3;
    // Handlers report success as any positive number; it becomes 2 here, for the name and its
    // value.
    const int result = value == nullptr ? -3 : r > 0 ? 2 : r == -2 ? -2 : 0;
    if (result != 2 && (cctx->flags & kShowErrors) != 0) {
        KVRL_RAISE_DATA(ERR_LIB_SSL, SSL_R_BAD_VALUE, "cmd=%s, value=%s", cmd, value != nullptr ? value : "");
    }
    return result;
}

int SSL_CONF_cmd_consume_args(SSL_CONF_STATE *cctx, int *pargc, char ***pargv) {
    // A null pargc means the caller gives no count, and the vector must then end with a null
    // pointer.
    if (cctx == nullptr || pargv == nullptr || *pargv == nullptr || (pargc != nullptr && *pargc <= 0)) {
        return 0;
    }
    const char *name = (*pargv)[0];
    if (name == nullptr) {
        return 0;
    }
    // With a count of 1 the next element is not read, and a command that needs a value fails with
    // -3.
    const char *value = pargc == nullptr || *pargc >= 2 ? (*pargv)[1] : nullptr;
    // The switch to command-line mode is lasting: file names are no longer found afterwards unless
    // the caller changes the flags.
    cctx->flags = (cctx->flags & ~kFile) | kCmdline;
    const int r = SSL_CONF_cmd(cctx, name, value);
    if (r > 0) {
        *pargv += r;
        if (pargc != nullptr) {
            *pargc -= r;
        }
        return r;
    }
    // 0 tells the caller that the argument was not recognised and nothing was consumed, so it can
    // handle the argument itself.
    if (r == -2) {
        return 0;
    }
    // A refused value becomes -1, because 0 already means "not recognised". The -3 for a missing
    // value passes through.
    return r == 0 ? -1 : r;
}

int SSL_CONF_cmd_value_kind(SSL_CONF_STATE *cctx, const char *cmd) {
    if (cctx == nullptr || cmd == nullptr) {
        return SSL_CONF_TYPE_UNKNOWN;
    }
    // Uses the same lookup as SSL_CONF_cmd, so the answer depends on the state's mode, role and
    // prefix.
    const long row = find_command(cctx, cmd);
    return row < 0 ? SSL_CONF_TYPE_UNKNOWN : kCommands[row].type;
}

int SSL_CONF_STATE_finish(SSL_CONF_STATE *cctx) {
    if (cctx == nullptr) {
        return 0;
    }
    // Null without a target, which skips the key search but not the handling of CA names.
    SSL_CERT *cert = target_cert(cctx);
    if (cert != nullptr && (cctx->flags & kRequirePrivate) != 0 && (cctx->flags & kCertificate) != 0) {
        // Bounded by both counts, since the name array was sized when the target was set and the
        // record may be another one by now.
        for (uint32_t i = 0; i < cctx->cert_filename_count && i < cert->key_slot_count; ++i) {
            const char *file = cctx->cert_filenames[i];
            // Skips slots for which no file was recorded and slots that already have a key, such
            // as one loaded by the private key command.
            if (file == nullptr || cert->key_slots[i].private_key != nullptr) {
                continue;
            }
            // Tries the certificate's own file, since a PEM file can hold the key as well. A
            // record exists only with a target, so when there is no context the connection is set.
            const int ok = cctx->target_context != nullptr
                               ? SSL_CTX_use_PrivateKey_file(cctx->target_context, file, SSL_FILETYPE_PEM)
                               : SSL_use_PrivateKey_file(cctx->target_connection, file, SSL_FILETYPE_PEM);
            if (ok <= 0) {
                // Leaves before the CA names are handed over; they stay in the state.
                return 0;
            }
        }
    }
    // Only names collected here replace the target's: a run without CA
    // commands keeps the names the application set.
    if (cctx->ca_names != nullptr) {
        KOVREL_SK *names = cctx->ca_names;
        // Detached before the hand-over, so that freeing the state later does not free the same
        // list again.
        cctx->ca_names = nullptr;
        if (cctx->target_connection != nullptr) {
            SSL_replace_CA_names(cctx->target_connection, names);
        } else if (cctx->target_context != nullptr) {
            SSL_CTX_replace_CA_names(cctx->target_context, names);
        } else {
            // No target can take the list, so it is freed here.
            free_names(names);
        }
    }
    return 1;
}

}  // extern "C"
