// The stored form of a session: the DER record SSL_SESSION_ASN1 (version
// 1) through the template codec, its PEM form, the text print and the
// key-log line.
#include "ssl_session.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/pem.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>

#include "internal/asn1_item.h"
#include "internal/core.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/strings.h"

#include <cstddef>
#include <cstring>

namespace {

namespace tpl = kvrl::asn1::tpl;
using kvrl::ssl::ns_per_second;

// Shared by the PEM reader and writer, which must agree on the label for a written session to be
// found again.
constexpr char kPemLabel[] = "SSL SESSION PARAMETERS";
// Written by ssl_session_encode_der and required by fill_session; a record with another number is
// refused.
constexpr uint32_t kRecordVersion = 1;
// Lifetime given to a decoded session whose record has no timeout element. A timeout of 0 is
// written as an absent element, so it comes back as 3 seconds.
constexpr KVRL_TIME_VALUE kTimeoutWhenAbsent = 3 * ns_per_second;

// The template record: one field per element, in encoding order.
struct SessionAsn1 {
    // Numbers sit in the struct itself, while strings and the certificate are pointers that are
    // null when their element is absent. A decoded record owns what it points to and goes through
    // free_record. The one ssl_session_encode_der builds on its stack borrows from the session and
    // must not.
    uint32_t version;
    int32_t ssl_version;
    ASN1_OCTET_STRING *cipher;
    ASN1_OCTET_STRING *session_id;
    ASN1_OCTET_STRING *master_key;
    ASN1_OCTET_STRING *key_arg;
    // Time and timeout are whole seconds here, while the session counts in units of ns_per_second,
    // so both directions convert. A 0 stands for an absent element.
    int64_t time;
    int64_t timeout;
    X509 *peer;
    ASN1_OCTET_STRING *session_id_context;
    int32_t verify_result;
    ASN1_OCTET_STRING *tlsext_hostname;
    ASN1_OCTET_STRING *psk_identity_hint;
    ASN1_OCTET_STRING *psk_identity;
    uint64_t tlsext_tick_lifetime_hint;
    ASN1_OCTET_STRING *tlsext_tick;
    ASN1_OCTET_STRING *comp_id;
    uint64_t flags;
    uint32_t tlsext_tick_age_add;
    uint32_t max_early_data;
    ASN1_OCTET_STRING *alpn_selected;
    uint32_t tlsext_max_fragment_len_mode;
    ASN1_OCTET_STRING *ticket_appdata;
    uint32_t kex_group;
    ASN1_OCTET_STRING *peer_rpk;
};

// Describes a member that is a pointer, such as a string or the certificate.
#define SESS_FIELD(member, Item) KVRL_ASN1_FIELD(SessionAsn1, member, Item)
// Marks a number as stored inside the struct, so the codec does not treat the member as a pointer.
#define SESS_NUMBER(member, Item) tpl::embed(SESS_FIELD(member, Item))
// The explicit tag lets the decoder tell which of the optional elements are present.
#define SESS_EXPLICIT(tag, field) tpl::optional(tpl::explicit_tag(tag, field))

// The order and the tag numbers are the stored format: changing either makes existing records
// unreadable, so a new element needs a tag of its own. The first five elements are untagged and
// required, key_arg has the one implicit tag, and number 12 is not used. Items whose names start
// with Z are left out when the value is zero, so a reader sees 0 for them.
constexpr ASN1_TEMPLATE kSessionFields[] = {
    SESS_NUMBER(version, UINT32),
    SESS_NUMBER(ssl_version, INT32),
    SESS_FIELD(cipher, ASN1_OCTET_STRING),
    SESS_FIELD(session_id, ASN1_OCTET_STRING),
    SESS_FIELD(master_key, ASN1_OCTET_STRING),
    tpl::optional(tpl::implicit_tag(0, SESS_FIELD(key_arg, ASN1_OCTET_STRING))),
    SESS_EXPLICIT(1, SESS_NUMBER(time, ZINT64)),
    SESS_EXPLICIT(2, SESS_NUMBER(timeout, ZINT64)),
    SESS_EXPLICIT(3, SESS_FIELD(peer, X509)),
    SESS_EXPLICIT(4, SESS_FIELD(session_id_context, ASN1_OCTET_STRING)),
    SESS_EXPLICIT(5, SESS_NUMBER(verify_result, ZINT32)),
    SESS_EXPLICIT(6, SESS_FIELD(tlsext_hostname, ASN1_OCTET_STRING)),
    SESS_EXPLICIT(7, SESS_FIELD(psk_identity_hint, ASN1_OCTET_STRING)),
    SESS_EXPLICIT(8, SESS_FIELD(psk_identity, ASN1_OCTET_STRING)),
    SESS_EXPLICIT(9, SESS_NUMBER(tlsext_tick_lifetime_hint, ZUINT64)),
    SESS_EXPLICIT(10, SESS_FIELD(tlsext_tick, ASN1_OCTET_STRING)),
    SESS_EXPLICIT(11, SESS_FIELD(comp_id, ASN1_OCTET_STRING)),
    SESS_EXPLICIT(13, SESS_NUMBER(flags, ZUINT64)),
    SESS_EXPLICIT(14, SESS_NUMBER(tlsext_tick_age_add, ZUINT32)),
    SESS_EXPLICIT(15, SESS_NUMBER(max_early_data, ZUINT32)),
    SESS_EXPLICIT(16, SESS_FIELD(alpn_selected, ASN1_OCTET_STRING)),
    SESS_EXPLICIT(17, SESS_NUMBER(tlsext_max_fragment_len_mode, ZUINT32)),
    SESS_EXPLICIT(18, SESS_FIELD(ticket_appdata, ASN1_OCTET_STRING)),
    SESS_EXPLICIT(19, SESS_NUMBER(kex_group, UINT32)),
    SESS_EXPLICIT(20, SESS_FIELD(peer_rpk, ASN1_OCTET_STRING)),
};

#undef SESS_EXPLICIT
#undef SESS_NUMBER
#undef SESS_FIELD

// The struct size tells the codec how much to allocate for a decoded record.
constexpr ASN1_ITEM kSessionAsn1 = tpl::sequence(kSessionFields, sizeof(SessionAsn1), "SSL_SESSION_ASN1");

// An octet string over bytes the session owns, for writing only.
struct View {
    // The string header lives inside the View, so the View must outlive the encoding call that
    // uses the returned pointer. Another set on the same View overwrites it.
    ASN1_OCTET_STRING str{};
    ASN1_OCTET_STRING *set(const void *data, size_t len) {
        str.length = static_cast<int>(len);
        str.type = V_ASN1_OCTET_STRING;
        // The constness is cast away because the string type has a mutable data pointer; encoding
        // just reads the bytes.
        str.data = static_cast<unsigned char *>(const_cast<void *>(data));
        return &str;
    }
    // Null gives a null element, which the template then leaves out. An empty text is still
    // written, with length 0.
    ASN1_OCTET_STRING *set_text(const char *text) { return text != nullptr ? set(text, std::strlen(text)) : nullptr; }
    // Tests the pointer and not the length, so an empty but non-null field is written too.
    ASN1_OCTET_STRING *set_opt(const void *data, size_t len) { return data != nullptr ? set(data, len) : nullptr; }
};

// Wipes the master key before the codec frees its buffer. Parts that fill_session has moved into
// the session are already null in the record, so they are not freed a second time.
void free_record(SessionAsn1 *as) {
    if (as == nullptr) {
        return;
    }
    if (as->master_key != nullptr && as->master_key->data != nullptr) {
        KOVREL_mem_wipe(as->master_key->data, static_cast<size_t>(as->master_key->length));
    }
    ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(as), &kSessionAsn1);
}

// Copies an octet string of at most max bytes into a fixed buffer; an
// absent or empty one gives length 0.
bool take_fixed(const ASN1_OCTET_STRING *src, unsigned char *dst, size_t max, uint32_t *len) {
    if (src == nullptr || src->length <= 0) {
        *len = 0;
        return true;
    }
    // Checked before the copy, so a refusal leaves dst and the length alone. With a max of 32, a
    // string of 33 bytes is refused, not cut short.
    if (static_cast<size_t>(src->length) > max) {
        return false;
    }
    std::memcpy(dst, src->data, static_cast<size_t>(src->length));
    *len = static_cast<uint32_t>(src->length);
    return true;
}

// Replaces a text field with the string's bytes up to the first zero.
bool take_text(const ASN1_OCTET_STRING *src, char **dst) {
    // Dropped even when the element is absent, so a session that is filled again does not keep a
    // text the new record lacks.
    KVRL_FREE(*dst);
    *dst = nullptr;
    if (src == nullptr) {
        return true;
    }
    *dst = KOVREL_str_clone_n(reinterpret_cast<const char *>(src->data), static_cast<size_t>(src->length), __FILE__,
                              __LINE__);
    // Null here means that the copy failed, since an absent string has already returned true.
    return *dst != nullptr;
}

// Takes the bytes of an octet string over into a field, leaving the
// string empty.
void take_bytes(ASN1_OCTET_STRING *src, unsigned char **dst, uint32_t *len) {
    // An earlier value goes first, and an absent string then leaves the field null with length 0.
    KVRL_FREE(*dst);
    *dst = nullptr;
    *len = 0;
    if (src != nullptr) {
        *dst = src->data;
        *len = static_cast<uint32_t>(src->length);
        // The buffer now belongs to the session. Without this reset, free_record would free it
        // while the session still points to it.
        src->data = nullptr;
        src->length = 0;
    }
}

// Accepts whole families by their major byte: 0x0304 (TLS 1.3) and 0xFEFD (DTLS 1.2) pass, and
// 0x0200 does not. DTLS1_BAD_VER lies outside both ranges and has a test of its own.
bool version_supported(int32_t v) {
    return v == DTLS1_BAD_VER || (v >= 0x0300 && v <= 0x03FF) || (v >= 0xFE00 && v <= 0xFEFF);
}

// Seconds from the record to a time value, saturated where the product
// would not fit: a stored lifetime beyond the clock's range never expires.
KVRL_TIME_VALUE seconds_to_time(uint64_t seconds) {
    constexpr KVRL_TIME_VALUE kMax = ~KVRL_TIME_VALUE{0};
    // Comparing against a quotient keeps the test itself from overflowing. kMax / ns_per_second is
    // the largest count of whole seconds that fits, and one more gives kMax.
    // ssl_session_compute_expiry saturates in turn, so the expiry is kMax as well.
    return seconds > kMax / ns_per_second ? kMax : seconds * ns_per_second;
}

// Fills the session from a decoded record; false on a refusal (the
// session may then be partly changed).
bool fill_session(SSL_SESSION *ss, SessionAsn1 *as, KVRL_LIB_CTX *libctx, const char *propq) {
    // The checks run as the fields are filled in, and the record stays the caller's to free on
    // success and on refusal.
    if (as->version != kRecordVersion) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_UNKNOWN_SSL_VERSION);
        return false;
    }
    if (!version_supported(as->ssl_version)) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_UNSUPPORTED_SSL_VERSION);
        return false;
    }
    ss->ssl_version = as->ssl_version;
    ss->kex_group = as->kex_group;
    // Tested before the two bytes are read below, because the template accepts a string of another
    // length.
    if (as->cipher->length != 2) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_CIPHER_CODE_WRONG_LENGTH);
        return false;
    }
    // Rebuilds the full suite id from the two stored bytes: 0x13 and 0x01 give 0x03001301.
    // ssl_session_encode_der writes just the low two bytes, so the prefix is put back here.
    const uint32_t id = 0x03000000u | uint32_t{as->cipher->data[0]} << 8 | as->cipher->data[1];
    ss->cipher_code = id;
    ss->cipher = kvrl::ssl::suite_by_id(id);
    // A code that matches no known suite refuses the record, without an error entry from this
    // function.
    if (ss->cipher == nullptr) {
        return false;
    }
    if (!take_fixed(as->session_id, ss->session_id, sizeof ss->session_id, &ss->session_id_length) ||
        !take_fixed(as->master_key, ss->master_key, sizeof ss->master_key, &ss->master_key_length)) {
        return false;
    }
    // No writer gives a negative lifetime, and none can be stored that
    // would read back the same (a lifetime of 0 is written as none at all):
    // such a record is refused.
    if (as->timeout < 0) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_BAD_VALUE);
        return false;
    }
    // A record without a time counts from the moment it is decoded, since 0 stands for absent.
    ss->time = as->time != 0 ? seconds_to_time(static_cast<uint32_t>(as->time)) : kvrl_time_now();
    ss->timeout = as->timeout == 0 ? kTimeoutWhenAbsent : seconds_to_time(static_cast<uint64_t>(as->timeout));
    // Runs once both values are in place, because the expiry is their sum and is not stored in the
    // record.
    kvrl::ssl::ssl_session_compute_expiry(ss);

    X509_free(ss->peer);
    // Moves the certificate with its reference instead of adding one; the null below keeps
    // free_record from dropping it. A record without a certificate leaves the session with none.
    ss->peer = as->peer;
    as->peer = nullptr;
    EVP_PKEY_release(ss->peer_rpk);
    ss->peer_rpk = nullptr;
    if (as->peer_rpk != nullptr) {
        // The decoder advances the pointer it is given, so it works on a local copy and the
        // record's string keeps the start of its buffer.
        const unsigned char *p = as->peer_rpk->data;
        ss->peer_rpk = d2i_PUBKEY_ex(nullptr, &p, as->peer_rpk->length, libctx, propq);
        // A key that is present but can't be decoded refuses the whole record, while an absent key
        // is accepted and leaves the field null.
        if (ss->peer_rpk == nullptr) {
            return false;
        }
    }
    if (!take_fixed(as->session_id_context, ss->session_id_context, sizeof ss->session_id_context,
                    &ss->session_id_context_length)) {
        return false;
    }
    ss->verify_result = as->verify_result;
    if (!take_text(as->tlsext_hostname, &ss->tlsext_hostname) ||
        !take_text(as->psk_identity_hint, &ss->psk_identity_hint) || !take_text(as->psk_identity, &ss->psk_identity)) {
        return false;
    }
    ss->tlsext_tick_lifetime_hint = static_cast<uint32_t>(as->tlsext_tick_lifetime_hint);
    ss->tlsext_tick_age_add = as->tlsext_tick_age_add;
    // These three buffers are moved, not copied, so this step allocates nothing and can't fail.
    take_bytes(as->tlsext_tick, &ss->tlsext_tick, &ss->tlsext_tick_length);
    take_bytes(as->alpn_selected, &ss->alpn_selected, &ss->alpn_selected_length);
    take_bytes(as->ticket_appdata, &ss->ticket_appdata, &ss->ticket_appdata_length);
    ss->flags = static_cast<uint32_t>(as->flags);
    ss->max_early_data = as->max_early_data;
    ss->tlsext_max_fragment_len_mode = static_cast<uint8_t>(as->tlsext_max_fragment_len_mode);
    return true;
}

// Writes two upper-case digits per byte with no separator, so the bytes 0A and FF give 0AFF.
// Length 0 writes nothing and succeeds.
int write_hex(BIO *bp, const unsigned char *data, size_t len) {
    for (size_t i = 0; i < len; i++) {
        if (BIO_printf(bp, "%02X", data[i]) <= 0) {
            return 0;
        }
    }
    return 1;
}

}  // namespace

extern "C" {

// Fills a record with borrowed views of the session and passes it to the template codec, so the
// session is neither changed nor copied. out goes straight to ASN1_item_i2d and follows the usual
// i2d convention, in which a null out asks for the length. Returns 0 when there is no session or
// no suite to write.
int ssl_session_encode_der(const SSL_SESSION *ss, unsigned char **out) {
    // The code alone is enough: SSL_SESSION_store_cipher keeps it when the suite is cleared, and
    // such a session can still be written.
    if (ss == nullptr || (ss->cipher == nullptr && ss->cipher_code == 0)) {
        return 0;
    }
    SessionAsn1 as{};
    // Each string needs its own View, because set returns the address of the header inside it.
    // They all live until the encoding below is done.
    View cipher, id, key, id_ctx, host, hint, ident, tick, alpn, appdata, rpk;
    as.version = kRecordVersion;
    as.ssl_version = ss->ssl_version;
    const uint32_t code = ss->cipher != nullptr ? kvrl::ssl::suite_id(ss->cipher) : ss->cipher_code;
    // Keeps the low 16 bits, high byte first: 0x03001301 becomes 0x13, 0x01.
    const unsigned char code_bytes[2] = {static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code)};
    as.cipher = cipher.set(code_bytes, 2);
    as.session_id = id.set(ss->session_id, ss->session_id_length);
    as.master_key = key.set(ss->master_key, ss->master_key_length);
    as.time = static_cast<int64_t>(static_cast<uint32_t>(ss->time / ns_per_second));
    // Stored in whole seconds, so a fraction of a second is lost in a round trip.
    as.timeout = static_cast<int64_t>(ss->timeout / ns_per_second);
    // Borrowed without a reference, which works because this record is not passed to free_record.
    as.peer = ss->peer;
    as.session_id_context = id_ctx.set(ss->session_id_context, ss->session_id_context_length);
    as.verify_result = ss->verify_result;
    as.tlsext_hostname = host.set_text(ss->tlsext_hostname);
    as.psk_identity_hint = hint.set_text(ss->psk_identity_hint);
    as.psk_identity = ident.set_text(ss->psk_identity);
    as.tlsext_tick_lifetime_hint = ss->tlsext_tick_lifetime_hint;
    as.tlsext_tick = tick.set_opt(ss->tlsext_tick, ss->tlsext_tick_length);
    as.flags = ss->flags;
    as.tlsext_tick_age_add = ss->tlsext_tick_age_add;
    as.max_early_data = ss->max_early_data;
    as.alpn_selected = alpn.set_opt(ss->alpn_selected, ss->alpn_selected_length);
    as.tlsext_max_fragment_len_mode = ss->tlsext_max_fragment_len_mode;
    as.ticket_appdata = appdata.set_opt(ss->ticket_appdata, ss->ticket_appdata_length);
    as.kex_group = ss->kex_group;
    // i2d_PUBKEY allocates the buffer because the pointer starts as null. The view points into it,
    // so it is freed after the encoding and not before.
    unsigned char *spki = nullptr;
    if (ss->peer_rpk != nullptr) {
        const int n = i2d_PUBKEY(ss->peer_rpk, &spki);
        if (n > 0) {
            as.peer_rpk = rpk.set(spki, static_cast<size_t>(n));
        } else {
            // A key that can't be encoded is left out of the record, and the errors this raised
            // are cleared because the encoding goes on.
            ERR_clear_all();
        }
    }
    const int len = ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(&as), out, &kSessionAsn1);
    KVRL_FREE(spki);
    return len;
}

// Decodes in two steps, first into a SessionAsn1 and then into a session. If slot holds a session,
// that one is filled and returned without an added reference. Otherwise a new session is returned,
// and also put in slot when slot is given.
SSL_SESSION *d2i_SSL_SESSION_ex(SSL_SESSION **slot, const unsigned char **in, long len, KVRL_LIB_CTX *libctx,
                                const char *propq) {
    // The decoder moves this copy. The caller's pointer advances at the very end, so after a
    // failure it still marks the start of the record.
    const unsigned char *p = *in;
    auto *as = reinterpret_cast<SessionAsn1 *>(ASN1_item_d2i_ex(nullptr, &p, len, &kSessionAsn1, libctx, propq));
    if (as == nullptr) {
        return nullptr;
    }
    // Remembers who owns the session. On a refusal a session created here is released, while the
    // caller's stays theirs, possibly with some fields already changed.
    const bool given = slot != nullptr && *slot != nullptr;
    SSL_SESSION *ss = given ? *slot : SSL_SESSION_create();
    if (ss == nullptr) {
        free_record(as);
        return nullptr;
    }
    if (!fill_session(ss, as, libctx, propq)) {
        free_record(as);
        if (!given) {
            SSL_SESSION_release(ss);
        }
        return nullptr;
    }
    free_record(as);
    if (slot != nullptr && *slot == nullptr) {
        *slot = ss;
    }
    *in = p;
    return ss;
}

// Has the plain d2i signature that PEM_ASN1_read_bio expects for its decoder, and passes null for
// the library context and the property query.
SSL_SESSION *d2i_SSL_SESSION_basic(SSL_SESSION **slot, const unsigned char **in, long len) {
    return d2i_SSL_SESSION_ex(slot, in, len, nullptr, nullptr);
}

// slot has the same meaning as in d2i_SSL_SESSION_ex. cb and u supply a passphrase and matter when
// the PEM block is encrypted.
SSL_SESSION *PEM_read_bio_SSL_SESSION(BIO *bp, SSL_SESSION **slot, pem_password_cb *cb, void *u) {
    return static_cast<SSL_SESSION *>(PEM_ASN1_read_bio(reinterpret_cast<d2i_of_void *>(d2i_SSL_SESSION_basic),
                                                        kPemLabel, bp, reinterpret_cast<void **>(slot), cb, u));
}

// Passes ssl_session_encode_der as the encoder, so a session which that function refuses can't be
// written here either.
int PEM_emit_bio_SSL_SESSION(BIO *bp, const SSL_SESSION *ss) {
    return PEM_ASN1_write_bio(reinterpret_cast<i2d_of_void *>(ssl_session_encode_der), kPemLabel, bp, ss, nullptr,
                              nullptr, 0, nullptr, nullptr);
}

// Writes the fields one after another and returns 0 at the first write that fails, so bp may then
// hold part of the text. Null also gives 0.
int SSL_SESSION_write_text(BIO *bp, const SSL_SESSION *ss) {
    if (ss == nullptr) {
        return 0;
    }
    // Decides the label of the key line, since for TLS 1.3 the field holds a resumption PSK and
    // not a master secret, and whether the early data line appears.
    const bool tls13 = ss->ssl_version == TLS1_3_VERSION || ss->ssl_version == DTLS1_3_VERSION;
    if (BIO_puts(bp, "SSL-Session:\n") <= 0 ||
        BIO_printf(bp, "    Protocol  : %s\n", ssl_protocol_version_name(ss->ssl_version)) <= 0) {
        return 0;
    }
    if (ss->cipher != nullptr) {
        const char *name = kvrl::ssl::suite_name(ss->cipher);
        if (BIO_printf(bp, "    Cipher    : %s\n", name != nullptr ? name : "unknown") <= 0) {
            return 0;
        }
    } else if ((ss->cipher_code & 0xFF000000u) == 0x02000000u) {
        // Used when the suite pointer is null. A code with 0x02 in its top byte is shown with its
        // low three bytes, so 0x02010080 prints as 010080. Other codes show the low two:
        // 0x03001301 prints as 1301.
        if (BIO_printf(bp, "    Cipher    : %06lX\n", static_cast<unsigned long>(ss->cipher_code & 0xFFFFFFu)) <= 0) {
            return 0;
        }
    } else if (BIO_printf(bp, "    Cipher    : %04lX\n", static_cast<unsigned long>(ss->cipher_code & 0xFFFFu)) <= 0) {
        return 0;
    }
    // The chain stops at the first write that fails. An empty id, context or key still gets its
    // label, with nothing after it.
    if (BIO_puts(bp, "    Session-ID: ") <= 0 || write_hex(bp, ss->session_id, ss->session_id_length) == 0 ||
        BIO_puts(bp, "\n    Session-ID-ctx: ") <= 0 ||
        write_hex(bp, ss->session_id_context, ss->session_id_context_length) == 0 ||
        BIO_puts(bp, tls13 ? "\n    Resumption PSK: " : "\n    Master-Key: ") <= 0 ||
        write_hex(bp, ss->master_key, ss->master_key_length) == 0) {
        return 0;
    }
    if (BIO_printf(bp, "\n    PSK identity: %s", ss->psk_identity != nullptr ? ss->psk_identity : "None") <= 0 ||
        BIO_printf(bp, "\n    PSK identity hint: %s",
                   ss->psk_identity_hint != nullptr ? ss->psk_identity_hint : "None") <= 0) {
        return 0;
    }
    // A hint of 0 skips the line without counting as a failure, because the write is not
    // attempted. The time and timeout tests below work the same way.
    if (ss->tlsext_tick_lifetime_hint != 0 &&
        BIO_printf(bp, "\n    TLS session ticket lifetime hint: %lu (seconds)",
                   static_cast<unsigned long>(ss->tlsext_tick_lifetime_hint)) <= 0) {
        return 0;
    }
    if (ss->tlsext_tick != nullptr) {
        if (BIO_puts(bp, "\n    TLS session ticket:\n") <= 0 ||
            BIO_dump_indent(bp, ss->tlsext_tick, static_cast<int>(ss->tlsext_tick_length), 4) <= 0) {
            return 0;
        }
    }
    if (ss->time != 0 && BIO_printf(bp, "\n    Start Time: %lld",
                                    static_cast<long long>(static_cast<uint32_t>(ss->time / ns_per_second))) <= 0) {
        return 0;
    }
    if (ss->timeout != 0 &&
        BIO_printf(bp, "\n    Timeout   : %lld (sec)", static_cast<long long>(ss->timeout / ns_per_second)) <= 0) {
        return 0;
    }
    // Ends the line that is still open. The items from the PSK identity on start with a newline
    // instead of ending with one, so the optional ones can be skipped without leaving a gap.
    if (BIO_puts(bp, "\n") <= 0 || BIO_puts(bp, "    Verify return code: ") <= 0 ||
        BIO_printf(bp, "%ld (%s)\n", static_cast<long>(ss->verify_result),
                   X509_verify_cert_error_text(ss->verify_result)) <= 0) {
        return 0;
    }
    if (BIO_printf(bp, "    Extended master secret: %s\n",
                   (ss->flags & kvrl::ssl::session_flag_extms) != 0 ? "yes" : "no") <= 0) {
        return 0;
    }
    if (tls13 && BIO_printf(bp, "    Max Early Data: %u\n", static_cast<unsigned>(ss->max_early_data)) <= 0) {
        return 0;
    }
    return 1;
}

// Writes one line that ties a key to its session id: an id of 01 AB and a key of 0C give RSA
// Session-ID:01AB Master-Key:0C. Both must be non-empty, because the id is what a reader of the
// log uses to find the key.
int SSL_SESSION_write_keylog_line(BIO *bp, const SSL_SESSION *ss) {
    if (ss == nullptr || ss->session_id_length == 0 || ss->master_key_length == 0) {
        return 0;
    }
    if (BIO_puts(bp, "RSA ") <= 0 || BIO_puts(bp, "Session-ID:") <= 0 ||
        write_hex(bp, ss->session_id, ss->session_id_length) == 0 || BIO_puts(bp, " Master-Key:") <= 0 ||
        write_hex(bp, ss->master_key, ss->master_key_length) == 0 || BIO_puts(bp, "\n") <= 0) {
        return 0;
    }
    return 1;
}

}  // extern "C"
