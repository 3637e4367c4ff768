// The client's extension handlers: what a ClientHello offers and how the
// server's answers in ServerHello, HelloRetryRequest, EncryptedExtensions,
// the Certificate entries and NewSessionTicket are checked.  Under ECH
// the inner and the outer ClientHello are both written through these
// constructors; the ECH code folds what the outer one repeats afterwards.
// The source name the errors raised here carry (one name for all the
// files of a part of the handshake).
#define KVRL_SOURCE_FILE "ssl/statem/extensions_clnt"

#include "../ssl_cert.h"
#include "../ssl_ciph.h"
#include "../ssl_choose.h"
#include "../ssl_groups_ctx.h"
#include "../record/recordmethod.h"
#include "../ssl_groups.h"
#include "../ssl_ext_types.h"
#include "../ssl_kex.h"
#include "../ssl_session.h"
#include "../ssl_sigalgs.h"
#include "../ech/ech_local.h"
#include "extensions_local.h"
#include "statem_dtls.h"
#include "internal/bridge.h"
#include "internal/mem.h"
#include "internal/strings.h"

#include <kovrel/crypto.h>
#include <kovrel/ocsp.h>
#include <kovrel/x509.h>
#include <kovrel/rand.h>
#include <kovrel/stack.h>

#include <cstring>
#include <span>
#include <vector>

using namespace kvrl::ssl::ext;
using kvrl::PacketReader;
using kvrl::PacketWriterRef;

namespace {

// Raises a fatal internal_error and yields the constructors' failure value, so that a constructor
// can leave in one statement. The parsers return an int, with 0 for failure, and use fail below
// for the same purpose.
EXT_RETURN internal_error(SSL_CONNECTION *s) {
    kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    return EXT_RETURN_FAIL;
}

// The writer remembers a failed write, so it is asked once at the end instead of after each put.
// Callers reach this after the block holding their prefixed scopes has ended, when the length
// fields in front of the data have been completed.
EXT_RETURN sent_or_fail(SSL_CONNECTION *s, const PacketWriterRef &w) {
    return w.ok() ? EXT_RETURN_SENT : internal_error(s);
}

// The parsers' way out: the alert goes to the peer, the reason to the error queue, and the 0
// returned is what a parser gives for a refused extension.
int fail(SSL_CONNECTION *s, int alert, int reason) {
    kvrl_statem_fatal_error(s, alert, reason);
    return 0;
}

// An empty extension of the type.
EXT_RETURN put_empty(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, uint16_t type) {
    PacketWriterRef w(pkt);
    w.put_u16(type);
    w.put_u16(0);
    return sent_or_fail(s, w);
}

// May be null. The two callers, the point format and encrypt_then_mac parsers, take null to mean
// that there is no suite to judge by.
const SSL_CIPHER_SUITE *suite_of(const SSL_CONNECTION *s) { return s->tls_state.new_suite; }

}  // namespace

// ---- Helpers both roles use ----

namespace kvrl::ssl::ext {

// Passing one version as both lo and hi asks whether the group works at exactly that version,
// which is how the key_share code asks about TLS 1.3. When tls13 is given it reports whether the
// group is usable in TLS 1.3, which the supported_groups constructor counts.
bool group_in_range(const SSL_CONNECTION *s, uint16_t group, int lo, int hi, int *tls13) {
    return tls1_check_group_version_range(s, group, lo, hi, tls13, nullptr) != 0;
}

bool group_passes_security(const SSL_CONNECTION *s, uint16_t group, int op) {
    return tls1_group_passes_security(s, group, op) != 0;
}

bool grease_on(const SSL_CONNECTION *s) { return (s->options & kOptGrease) != 0; }

}  // namespace kvrl::ssl::ext

// ---- TLS 1.3 key exchange ----

// The ECH step of the constructors whose values the outer ClientHello of
// an offer repeats from the inner one: 2 when the constructor builds the
// value itself, 1 when the inner hello's value was copied, 0 on failure.
namespace {

// Called before a constructor writes its first byte, because on 1 the complete extension is
// already in pkt and the caller must add nothing. A server, a message other than the ClientHello,
// a connection without an ECH offer and a GREASE offer all get 2. The constructors for
// server_name, ALPN, the certificate types and the GREASE extensions do not call this and write
// their value for each hello.
int ech_step(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int context) {
    if (s->server != 0 || context != EXT_CTX_CLIENT_HELLO || !kvrl::ech::offering(s) || s->ech.ech_grease == 1) {
        return 2;
    }
    return ech_reuse_inner_extension(s, pkt);
}

}  // namespace

// Offers the enabled versions from newest to oldest. enabled_range gives a reason code instead of
// raising the error itself, so a nonzero result is raised here; lo and hi are used only when it is
// 0.
EXT_RETURN tls_construct_ctos_supported_versions(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int context, X509 *,
                                                 size_t) {
    int lo = 0, hi = 0;
    const int reason = enabled_range(s, &lo, &hi);
    if (reason != 0) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, reason);
        return EXT_RETURN_FAIL;
    }
    // With nothing newer than TLS 1.2 enabled, the version field of the ClientHello says enough
    // and the extension is left out.
    if (version_below(s, hi, tls13_version(s))) {
        return EXT_RETURN_NOT_SENT;
    }
    if (const int r = ech_step(s, pkt, context); r != 2) {
        return r == 1 ? EXT_RETURN_SENT : EXT_RETURN_FAIL;
    }
    PacketWriterRef w(pkt);
    w.put_u16(TLSEXT_TYPE_supported_versions);
    {
        auto body = w.prefixed(2);
        auto list = w.prefixed(1);
        // A reserved GREASE version (RFC 8701) that a server has to skip. It goes first in the
        // list, so a peer that fails on unknown values shows it at once.
        if (grease_on(s)) {
            w.put_u16(ssl_get_grease_value(s, 4));
        }
        // DTLS version numbers fall as the protocol gets newer, so moving to an older version
        // means adding there and subtracting for TLS. With hi 0x0304 and lo 0x0302 the TLS loop
        // writes 0x0304, 0x0303 and 0x0302, then stops at 0x0301, which is below lo.
        const int step = kvrl::ssl::is_dtls(s) ? 1 : -1;
        for (int v = hi; !version_below(s, v, lo); v += step) {
            w.put_u16(static_cast<uint16_t>(v));
        }
    }
    return sent_or_fail(s, w);
}

// The server's choice is one bare version without a list around it, and only TLS 1.3 is accepted:
// an older version is negotiated through the ServerHello's own version field, never through this
// extension (RFC 8446 section 4.2.1).
int tls_parse_stoc_supported_versions(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int context, X509 *, size_t) {
    PacketReader r(*pkt);
    uint16_t v = 0;
    if (!r.get_u16(v) || !r.empty()) {
        return fail(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
    }
    if (v != tls13_version(s)) {
        return fail(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_PROTOCOL_VERSION_NUMBER);
    }
    // A HelloRetryRequest has its version checked but not stored. The ServerHello that follows
    // carries the extension again, and that one sets the version.
    if ((context & EXT_CTX_HELLO_RETRY_REQUEST) != 0) {
        return 1;
    }
    s->version = v;
    // The record layer keeps its own idea of the version and has to change together with
    // s->version.
    if (ssl_rlayer_set_protocol_version(s, v) == 0) {
        return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    return 1;
}

// Tells whether groups of one kind are worth offering: -1 without any cipher suite, 0 for no, 1
// for yes. Kind 0 asks about finite field groups, kind 1 about elliptic curves, and kind 2 about
// curves for the sake of the older suites alone. Two things must hold for 1: some suite needs the
// kind, and some configured group of that kind fits the version range and the security level.
int tls_groups_needed(SSL_CONNECTION *s, int kind, int min_version, int max_version) {
    // The connection's own suite list takes precedence over the one of its context.
    const KOVREL_SK *suites = s->cipher_list != nullptr ? s->cipher_list : s->base.ctx->cipher_list;
    const int n = suites != nullptr ? KOVREL_sk_count(suites) : 0;
    if (n <= 0) {
        return -1;
    }
    namespace c = kvrl::ciph;
    bool needed = false;
    for (int i = 0; i < n && !needed; ++i) {
        const auto *cs = static_cast<const SSL_CIPHER_SUITE *>(KOVREL_sk_get(suites, i));
        // For DTLS a newer version is a smaller number, so reaching 1.3 is a "<=" test. The values
        // 0 and 0x0100 would pass that test as well although they do not stand for a newer
        // version, which is why they are excluded first.
        const bool reaches13 = kvrl::ssl::is_dtls(s) ? (cs->max_dtls_version != 0x0100 && cs->max_dtls_version != 0 &&
                                                        cs->max_dtls_version <= kDtlsVersion13)
                                                     : cs->max_tls_version > kTlsVersion12;
        const bool ec = (cs->kx_bits & (c::kKxECDHE | c::kKxECDHEPSK)) != 0 || (cs->auth_bits & c::kAuthECDSA) != 0;
        const bool ff = (cs->kx_bits & (c::kKxDHE | c::kKxDHEPSK)) != 0;
        // TLS 1.3 suites do not name a key exchange, so a suite that reaches 1.3 counts as needing
        // both curves and finite field groups. Kind 2 ignores such suites, because point formats
        // have no use in TLS 1.3.
        needed = kind == 2 ? ec : kind == 1 ? (ec || reaches13) : (ff || reaches13);
    }
    if (!needed) {
        return 0;
    }
    const uint16_t *groups = nullptr;
    size_t count = 0;
    tls1_get_configured_groups(s, &groups, &count);
    for (size_t i = 0; i < count; ++i) {
        const uint16_t g = groups[i];
        // The kinds are told apart by code range: 0x001d (x25519) is a curve, 0x0100 (ffdhe2048)
        // is a finite field group. A code above 0x01ff, such as a hybrid group's, is of neither
        // kind and cannot make the answer 1.
        const bool of_kind = kind == 0 ? (g >= 0x0100 && g <= 0x01ff) : g <= 0x00ff;
        if (of_kind && group_in_range(s, g, min_version, max_version) &&
            group_passes_security(s, g, kSecopCurveSupported)) {
            return 1;
        }
    }
    return 0;
}

// Lists the configured groups in their configured order, leaving out those that the version range,
// the suites or the security level rule out. The extension is sent when older suites need groups,
// or whenever TLS 1.3 is enabled, since its key exchange depends on it.
EXT_RETURN tls_construct_ctos_supported_groups(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int context, X509 *,
                                               size_t) {
    int lo = 0, hi = 0;
    const int reason = enabled_range(s, &lo, &hi);
    if (reason != 0) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, reason);
        return EXT_RETURN_FAIL;
    }
    const int ec = tls_groups_needed(s, 1, lo, hi), ff = tls_groups_needed(s, 0, lo, hi);
    // A negative answer means that there is no cipher suite at all, and no useful ClientHello can
    // be built from that.
    if (ec < 0 || ff < 0) {
        return internal_error(s);
    }
    const bool reaches13 = !version_below(s, hi, tls13_version(s));
    if (ec == 0 && ff == 0 && !reaches13) {
        return EXT_RETURN_NOT_SENT;
    }
    if (const int r = ech_step(s, pkt, context); r != 2) {
        return r == 1 ? EXT_RETURN_SENT : EXT_RETURN_FAIL;
    }
    const uint16_t *groups = nullptr;
    size_t count = 0;
    tls1_get_configured_groups(s, &groups, &count);
    size_t written = 0, usable13 = 0;
    PacketWriterRef w(pkt);
    w.put_u16(TLSEXT_TYPE_supported_groups);
    {
        auto body = w.prefixed(2);
        auto list = w.prefixed(2);
        // The key_share constructor asks for its GREASE group with the same index, 1, so both
        // extensions carry the same value. A share has to belong to a group listed here (RFC 8446
        // section 4.2.8).
        if (grease_on(s)) {
            w.put_u16(ssl_get_grease_value(s, 1));
        }
        for (size_t i = 0; i < count; ++i) {
            const uint16_t g = groups[i];
            int t13 = 0;
            // Curves are dropped when ec is 0 and finite field groups when ff is 0. Codes above
            // 0x01ff skip both of these tests and depend on the version range and the security
            // level alone.
            if (!group_in_range(s, g, lo, hi, &t13) || (g <= 0x00ff && ec == 0) ||
                (g >= 0x0100 && g <= 0x01ff && ff == 0) || !group_passes_security(s, g, kSecopCurveSupported)) {
                continue;
            }
            w.put_u16(g);
            ++written;
            if (t13 != 0 && reaches13) {
                ++usable13;
            }
        }
        // Two cases end the handshake here: no group was written, or TLS 1.3 is enabled and none
        // of the written groups works with it. In the second case a 1.3 server would have nothing
        // to answer with, even if the list holds groups for older versions. The GREASE value is
        // not counted in written.
        if (written == 0 || (reaches13 && usable13 == 0)) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, SSL_R_NO_SUITABLE_GROUPS,
                                    "No groups enabled for max supported SSL/TLS version");
            return EXT_RETURN_FAIL;
        }
    }
    return sent_or_fail(s, w);
}

// Writes one share, the group and the length-prefixed public key, and records its private key in
// slot loop_num. A slot that is already filled has its key sent again instead of a new one made.
// Slots must be filled in order from 0, because key_share_count is both the number of keys held
// and the next free slot. Returns 0 with the error raised.
int add_key_share(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int group_id, size_t loop_num) {
    if (loop_num >= kMaxKeyShares) {
        return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    EVP_PKEY *key = nullptr;
    // A slot below the count has a key from an earlier ClientHello. That key belongs to the
    // connection, so the error paths below release the key only when it was generated in this
    // call.
    const bool held = loop_num < s->tls_state.key_share_count;
    if (held) {
        key = s->tls_state.key_share_keys[loop_num];
        // The outer ClientHello of an ECH offer sends the inner one's shares,
        // and the ClientHello answering a HelloVerifyRequest repeats the
        // first one's (RFC 6347 section 4.2.1).
        const bool ech_outer = kvrl::ech::offering(s) && s->ech.ech_building_inner == 0;
        const DTLS_CONN_STATE *d = kvrl::ssl::is_dtls(s) ? kvrl::dtls::state_of(s) : nullptr;
        const bool after_hello_verify = d != nullptr && d->hello_verify_state == 1;
        // Sending a key again is right in just three situations: after a HelloRetryRequest that
        // kept the group, in the outer hello of an ECH offer, and after a HelloVerifyRequest. In
        // any other, a filled slot means that the state was not reset, and the handshake fails
        // instead of reusing a key.
        if ((s->hrr_state != HRR_RECEIVED && !ech_outer && !after_hello_verify) || key == nullptr) {
            return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
    } else {
        key = ssl_generate_pkey_group(s, static_cast<uint16_t>(group_id));
        // No error is raised at this point; ssl_generate_pkey_group is relied on to have done
        // that.
        if (key == nullptr) {
            return 0;
        }
    }
    unsigned char *enc = nullptr;
    const size_t enc_len = EVP_PKEY_get1_encoded_pubkey(key, &enc);
    if (enc_len == 0) {
        if (!held) {
            EVP_PKEY_release(key);
        }
        return fail(s, AD_INTERNAL_ERROR, ERR_R_EC_LIB);
    }
    PacketWriterRef w(pkt);
    w.put_u16(static_cast<uint16_t>(group_id));
    {
        auto k = w.prefixed(2);
        w.put({enc, enc_len});
    }
    // enc is a copy made by the encoder and owned here. It is freed before the writer is checked,
    // so that the success and the failure path both release it.
    KVRL_FREE(enc);
    if (!w.ok()) {
        if (!held) {
            EVP_PKEY_release(key);
        }
        return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    // The first share is the provisional choice. own_ephemeral_key shares its pointer with slot 0
    // and is not a second reference, so releasing the slots means clearing this pointer too. The
    // parser changes both fields if the server picks another share.
    if (loop_num == 0) {
        s->tls_state.own_ephemeral_key = key;
        s->tls_state.key_exchange_group = static_cast<uint16_t>(group_id);
    }
    s->tls_state.key_share_keys[loop_num] = key;
    s->ks_group_id[loop_num] = static_cast<uint16_t>(group_id);
    // The count goes up only for a new key and only after everything has succeeded, so a failed
    // call leaves no half-filled slot behind.
    if (!held) {
        ++s->tls_state.key_share_count;
    }
    return 1;
}

// Sends the shares for the first flight or for the hello after a HelloRetryRequest. In the first
// case they come from the key share list; in the second there is either one share for the group
// the server asked for or, if it asked for none, the same shares again.
EXT_RETURN tls_construct_ctos_key_share(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int context, X509 *, size_t) {
    if (const int r = ech_step(s, pkt, context); r != 2) {
        return r == 1 ? EXT_RETURN_SENT : EXT_RETURN_FAIL;
    }
    // (The outer hello of an ECH offer copied the inner one's shares above.)
    const bool hrr_new_group = s->tls_state.key_exchange_group != 0 && s->tls_state.own_ephemeral_key == nullptr;
    const uint16_t *cands = nullptr;
    size_t ncands = 0;
    tls1_key_share_group_list(s, &cands, &ncands);
    bool one_share = false;
    // A list holding only group 0 stands for no explicit choice. The configured groups then take
    // its place, and one_share limits the result to the first of them that is usable.
    if (ncands == 1 && cands[0] == 0) {
        tls1_get_configured_groups(s, &cands, &ncands);
        one_share = true;
    }
    if (ncands == 0) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, SSL_R_NO_SUITABLE_KEY_SHARE);
        return EXT_RETURN_FAIL;
    }
    PacketWriterRef w(pkt);
    w.put_u16(TLSEXT_TYPE_key_share);
    // Both prefixed scopes live until the end of the function, not in a block of their own, so
    // they have to be closed by hand further down before the writer's state means anything.
    auto body = w.prefixed(2);
    auto list = w.prefixed(2);
    // The GREASE share is a reserved group with a single zero byte as its key. It is left out when
    // the server asked for another group, as that hello must carry exactly one share, for the
    // requested group.
    if (grease_on(s) && !(s->hrr_state == HRR_RECEIVED && hrr_new_group)) {
        w.put_u16(ssl_get_grease_value(s, 1));
        w.put_u16(1);
        w.put_u8(0);
    }
    if (!w.ok()) {
        return internal_error(s);
    }
    const int v13 = tls13_version(s);
    if (hrr_new_group) {
        // The group asked for replaces all earlier shares. Releasing and zeroing the slots first
        // makes add_key_share see slot 0 as free and generate a key there; otherwise it would send
        // the old key under the new group.
        for (size_t i = 0; i < s->tls_state.key_share_count; ++i) {
            EVP_PKEY_release(s->tls_state.key_share_keys[i]);
            s->tls_state.key_share_keys[i] = nullptr;
        }
        s->tls_state.key_share_count = 0;
        if (add_key_share(s, w.raw(), s->tls_state.key_exchange_group, 0) == 0) {
            return EXT_RETURN_FAIL;
        }
    } else {
        const bool own_list = s->extension_state.key_shares != nullptr;
        size_t added = 0;
        for (size_t i = 0; i < ncands; ++i) {
            const uint16_t g = cands[i];
            // A share serves TLS 1.3 only, so the group must work at that very version and not
            // merely somewhere in the enabled range.
            if (!group_passes_security(s, g, kSecopCurveSupported) || !group_in_range(s, g, v13, v13)) {
                continue;
            }
            if (g == 0) {
                kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, SSL_R_NO_SUITABLE_KEY_SHARE);
                return EXT_RETURN_FAIL;
            }
            // added, not i, is the slot: skipped candidates leave no gap. If the first of three
            // candidates is refused, the second one goes to slot 0 and becomes the provisional
            // key.
            if (add_key_share(s, w.raw(), g, added) == 0) {
                return EXT_RETURN_FAIL;
            }
            ++added;
            // More than one share goes out only if the key share list was set for this connection,
            // and then at most kMaxKeyShares. Otherwise the first usable group ends the loop,
            // which keeps the hello small at the risk of a HelloRetryRequest.
            if (one_share || !own_list || added == kMaxKeyShares) {
                break;
            }
        }
        // A TLS 1.3 hello without any usable share is refused here instead of being sent with an
        // empty or GREASE-only list.
        if (added == 0) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, SSL_R_NO_SUITABLE_KEY_SHARE);
            return EXT_RETURN_FAIL;
        }
    }
    if (!list.close() || !body.close()) {
        return internal_error(s);
    }
    // The inner hello's shares are the ones an accepted offer goes on with.
    if (kvrl::ech::offering(s) && s->ech.ech_building_inner == 1 && ech_save_inner_key_shares(s) != 1) {
        return internal_error(s);
    }
    return sent_or_fail(s, w);
}

// Handles two forms. In a HelloRetryRequest the server names just a group, and the state is set up
// so that the next hello makes a key for it. In a ServerHello it sends its own share, which is
// matched to one of ours and turned into the handshake secret right away.
int tls_parse_stoc_key_share(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int context, X509 *, size_t) {
    // One of our keys must be waiting and no peer key may be set yet, so a share that arrives
    // unasked or a second time does not get as far as the derivation.
    if (s->tls_state.own_ephemeral_key == nullptr || s->tls_state.peer_ephemeral_key != nullptr) {
        return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    PacketReader r(*pkt);
    uint16_t group = 0;
    if (!r.get_u16(group)) {
        return fail(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
    }
    // GREASE groups are sent to be ignored. A server that selects one has not understood the list.
    if (is_grease(group)) {
        return fail(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_KEY_SHARE);
    }
    if ((context & EXT_CTX_HELLO_RETRY_REQUEST) != 0) {
        if (!r.empty()) {
            return fail(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
        }
        // Asking for a group whose share was already sent would gain nothing and cost a round
        // trip, and RFC 8446 section 4.2.8 makes it an illegal_parameter.
        for (size_t i = 0; i < s->tls_state.key_share_count; ++i) {
            if (s->ks_group_id[i] == group) {
                return fail(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_KEY_SHARE);
            }
        }
        const uint16_t *groups = nullptr;
        size_t count = 0;
        tls1_get_configured_groups(s, &groups, &count);
        bool configured = false;
        for (size_t i = 0; i < count; ++i) {
            configured = configured || groups[i] == group;
        }
        const int v13 = tls13_version(s);
        // The requested group must be one that the supported_groups list could have carried:
        // configured, allowed by the security level and usable at TLS 1.3.
        if (!configured || !group_passes_security(s, group, kSecopCurveSupported) ||
            !group_in_range(s, group, v13, v13)) {
            return fail(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_KEY_SHARE);
        }
        // Setting the group while clearing the key is the signal that the key_share constructor
        // reads as hrr_new_group. All slots are released as well, since none of the old keys can
        // be used any more.
        s->tls_state.key_exchange_group = group;
        for (size_t i = 0; i < s->tls_state.key_share_count; ++i) {
            EVP_PKEY_release(s->tls_state.key_share_keys[i]);
            s->tls_state.key_share_keys[i] = nullptr;
        }
        s->tls_state.own_ephemeral_key = nullptr;
        s->tls_state.key_share_count = 0;
        return 1;
    }
    // Finds the private key of the group the server chose. It need not be slot 0: with shares for
    // groups A and B and an answer for B, slot 1 takes over as own_ephemeral_key. A group for
    // which no share was sent has no match and is refused.
    EVP_PKEY *ours = nullptr;
    for (size_t i = 0; i < s->tls_state.key_share_count; ++i) {
        if (s->ks_group_id[i] == group) {
            ours = s->tls_state.key_share_keys[i];
        }
    }
    if (ours == nullptr) {
        return fail(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_KEY_SHARE);
    }
    s->tls_state.key_exchange_group = group;
    s->tls_state.own_ephemeral_key = ours;
    if (s->session != nullptr && s->session->kex_group != group) {
        // A resumption may use another group: recorded in the connection's
        // own session, never in one it shares.
        SSL_SESSION *ss = kvrl::ssl::session_to_write(s);
        if (ss == nullptr) {
            return fail(s, AD_INTERNAL_ERROR, kvrl::ssl::kErrSslLib);
        }
        ss->kex_group = group;
    }
    const TLS_GROUP_RECORD *info = tls1_group_info_by_id(s->base.ctx, group);
    if (info == nullptr) {
        return fail(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_KEY_SHARE);
    }
    // The share has to fill the rest of the extension exactly and must not be empty, which rules
    // out trailing bytes.
    PacketReader kex;
    if (!r.whole_prefixed(2, kex) || kex.empty()) {
        return fail(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
    }
    // For a Diffie-Hellman style group the server's value is a public key and needs our key's
    // parameters before it can be decoded. For a KEM group it is a ciphertext for our key, so
    // there is no peer key object and peer_ephemeral_key stays null.
    if (info->is_kem == 0) {
        EVP_PKEY *peer = EVP_PKEY_new();
        if (peer == nullptr || EVP_PKEY_copy_parameters(peer, ours) <= 0) {
            EVP_PKEY_release(peer);
            return fail(s, AD_INTERNAL_ERROR, SSL_R_COPY_PARAMETERS_FAILED);
        }
        if (ssl_decode_peer_key_share(peer, kex.data(), kex.remaining()) == 0) {
            EVP_PKEY_release(peer);
            return fail(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_KEY_SHARE);
        }
        if (ssl_derive(s, ours, peer, 1) == 0) {
            EVP_PKEY_release(peer);
            return 0;
        }
        // Ownership of peer passes to the connection only after the derivation has worked; each
        // failure before this point releases it.
        s->tls_state.peer_ephemeral_key = peer;
    } else if (ssl_decapsulate(s, ours, kex.data(), kex.remaining(), 1) == 0) {
        return 0;
    }
    s->tls_state.key_exchange_done = 1;
    return 1;
}

// Returns the cookie of a HelloRetryRequest to the server unchanged. Without a stored cookie, as
// in a first ClientHello, nothing is sent.
EXT_RETURN tls_construct_ctos_cookie(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int context, X509 *, size_t) {
    if (s->ext_cookie_len == 0) {
        return EXT_RETURN_NOT_SENT;
    }
    // Clearing the length with the pointer matters, because the length is what the test at the top
    // looks at.
    auto forget = [&] {
        // A cookie answers one HelloRetryRequest only.
        KVRL_FREE(s->ext_cookie);
        s->ext_cookie = nullptr;
        s->ext_cookie_len = 0;
    };
    if (const int r = ech_step(s, pkt, context); r != 2) {
        // The outer hello's copy of the inner one's cookie: the inner hello
        // left it stored so that the outer one could repeat it.
        forget();
        return r == 1 ? EXT_RETURN_SENT : EXT_RETURN_FAIL;
    }
    PacketWriterRef w(pkt);
    w.put_u16(TLSEXT_TYPE_cookie);
    {
        auto body = w.prefixed(2);
        auto cookie = w.prefixed(2);
        w.put({s->ext_cookie, s->ext_cookie_len});
    }
    const EXT_RETURN r = sent_or_fail(s, w);
    // The outer hello of an ECH offer repeats the inner one's cookie (the
    // inner hello names it among its outer extensions), so the inner hello
    // leaves it for the outer one to send and forget.
    if (r == EXT_RETURN_SENT && kvrl::ech::building_inner(s)) {
        return r;
    }
    forget();
    return r;
}

// Stores a copy of the cookie for the constructor above. The copy is made before the old cookie is
// freed, so a failed allocation leaves the stored one intact. An empty cookie is a decoding error,
// as RFC 8446 requires at least one byte.
int tls_parse_stoc_cookie(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int, X509 *, size_t) {
    PacketReader r(*pkt), cookie;
    if (!r.whole_prefixed(2, cookie) || cookie.empty()) {
        return fail(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
    }
    auto *copy = static_cast<unsigned char *>(KVRL_MEMDUP(cookie.data(), cookie.remaining()));
    if (copy == nullptr) {
        return fail(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
    }
    KVRL_FREE(s->ext_cookie);
    s->ext_cookie = copy;
    s->ext_cookie_len = cookie.remaining();
    return 1;
}

// Says how a pre-shared key may be used. The mode with a fresh key exchange is always offered; the
// one without, which gives up forward secrecy, is added only under kOptAllowNoDheKex.
EXT_RETURN tls_construct_ctos_psk_kex_modes(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int context, X509 *,
                                            size_t) {
    if (const int r = ech_step(s, pkt, context); r != 2) {
        return r == 1 ? EXT_RETURN_SENT : EXT_RETURN_FAIL;
    }
    const bool psk_only = (s->options & kOptAllowNoDheKex) != 0;
    PacketWriterRef w(pkt);
    w.put_u16(TLSEXT_TYPE_psk_kex_modes);
    {
        auto body = w.prefixed(2);
        auto modes = w.prefixed(1);
        w.put_u8(1);  // psk_dhe_ke
        if (psk_only) {
            w.put_u8(0);  // psk_ke
        }
    }
    // The offer is remembered as bits numbered by the mode codes: psk_dhe_ke is code 1 and gives
    // 0x2, psk_ke is code 0 and gives 0x1, so both together are 0x3.
    s->psk_kex_mode = psk_only ? 0x3 : 0x2;
    return sent_or_fail(s, w);
}

// Decides whether the session's ticket is still fresh enough to offer, and stores its age in
// tick_age_ms. The answer is worked out once for the connection and then repeated, so that later
// callers cannot get another answer or another age because the clock has moved on.
int tls_check_ticket_age(SSL_CONNECTION *s) {
    if (s->ticket_age_checked != 0) {
        return s->ticket_age_ok;
    }
    const SSL_SESSION *ss = s->session;
    const KVRL_TIME_VALUE now = kvrl_time_now();
    // A session time in the future, as after the clock was set back, counts as age 0. Without this
    // the unsigned subtraction would wrap to a huge age.
    const KVRL_TIME_VALUE age = (ss == nullptr || ss->time > now) ? 0 : now - ss->time;
    const uint64_t secs = age / kvrl::ssl::ns_per_second;
    // One second is taken off after rounding down to whole seconds, so the age reported does not
    // exceed the one the server measures. An age of 5.4 seconds gives secs 5 and ms 4000; anything
    // below two seconds gives 0.
    const uint64_t ms = secs > 0 ? (secs - 1) * 1000 : 0;
    s->tick_age_ms = ms;
    uint64_t hint = ss != nullptr ? ss->tlsext_tick_lifetime_hint : 0;
    // 604800 seconds are seven days, the longest lifetime TLS 1.3 allows a ticket, whatever the
    // server's hint says.
    hint = hint > 604800 ? 604800 : hint;
    // A hint of 0, which a missing session also yields, makes the ticket unusable. The limit is
    // compared with the unrounded age, so a ticket expires at the exact hint and not up to two
    // seconds later. ms has to fit the 32-bit age field of the pre_shared_key extension.
    const bool ok = hint != 0 && age <= hint * kvrl::ssl::ns_per_second && ms <= 0xffffffffu;
    s->ticket_age_checked = 1;
    s->ticket_age_ok = ok ? 1 : 0;
    return s->ticket_age_ok;
}

// pre_shared_key and the early_data offer: extensions_psk.cpp.

int tls_parse_stoc_early_data(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int context, X509 *, size_t) {
    PacketReader r(*pkt);
    if ((context & EXT_CTX_NEW_SESSION_TICKET) != 0) {
        uint32_t max = 0;
        if (!r.get_u32(max) || !r.empty()) {
            return fail(s, AD_DECODE_ERROR, SSL_R_INVALID_MAX_EARLY_DATA);
        }
        if (s->session == nullptr) {
            return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        s->session->max_early_data = max;
        // QUIC carries early data without this limit (RFC 9001 section 4.6.1).
        if ((s->tls_state.state_flags & S3FLAG_QUIC) != 0 && max != 0xffffffffu) {
            s->session->max_early_data = 1;
            return fail(s, AD_ILLEGAL_PARAMETER, SSL_R_INVALID_MAX_EARLY_DATA);
        }
        return 1;
    }
    if (!r.empty()) {
        return fail(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
    }
    // Acceptance is believed only if early data was still permitted and the session was resumed.
    // The ALPN parser clears early_data_ok when the protocol differs from the session's, so a
    // server that changes the protocol and yet accepts early data is refused here if ALPN was read
    // before.
    if (s->extension_state.early_data_ok == 0 || s->session_reused == 0) {
        return fail(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION);
    }
    s->early_data_outcome = EARLY_OUTCOME_ACCEPTED;
    s->extension_state.early_data = EARLY_OUTCOME_ACCEPTED;
    return 1;
}

// Tells a TLS 1.3 server that it may ask for a client certificate after the handshake. The state
// moves to PHA_OFFERED only when the extension was really written.
EXT_RETURN tls_construct_ctos_post_handshake_auth(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int context, X509 *,
                                                  size_t) {
    if (s->post_handshake_auth_enabled == 0) {
        return EXT_RETURN_NOT_SENT;
    }
    if (const int r = ech_step(s, pkt, context); r != 2) {
        return r == 1 ? EXT_RETURN_SENT : EXT_RETURN_FAIL;
    }
    const EXT_RETURN r = put_empty(s, pkt, TLSEXT_TYPE_post_handshake_auth);
    // The path through ech_step above does not come here: the inner hello, built first, has
    // already set the state.
    if (r == EXT_RETURN_SENT) {
        s->pha_state = PHA_OFFERED;
    }
    return r;
}

// ---- The others ----

EXT_RETURN tls_construct_ctos_renegotiate(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int context, X509 *,
                                          size_t) {
    if (s->renegotiate == 0) {
        // If the lowest enabled version is TLS 1.3, renegotiation does not exist and the extension
        // has no purpose. A minimum of 0 means that none is set, so it must not be compared as a
        // version.
        if (s->min_proto_version != 0 && !version_below(s, s->min_proto_version, tls13_version(s))) {
            return EXT_RETURN_NOT_SENT;
        }
        // When TLS 1.0 is still enabled and the security level lets it through, the extension is
        // left out of a first hello. RFC 5746 defines a signalling cipher suite value as the other
        // way to show support, meant for old servers that fail on extensions.
        if (!kvrl::ssl::is_dtls(s) && s->min_proto_version <= kTlsVersion10 &&
            kvrl::ssl::ssl_run_security_callback(s, kvrl::ssl::secop_version, 0, kTlsVersion10, nullptr) != 0) {
            return EXT_RETURN_NOT_SENT;
        }
    }
    if (const int r = ech_step(s, pkt, context); r != 2) {
        return r == 1 ? EXT_RETURN_SENT : EXT_RETURN_FAIL;
    }
    PacketWriterRef w(pkt);
    w.put_u16(TLSEXT_TYPE_renegotiate);
    {
        auto body = w.prefixed(2);
        auto fin = w.prefixed(1);
        // Outside a renegotiation the inner vector stays empty, and the body is then the single
        // length byte 0.
        if (s->renegotiate != 0) {
            w.put({s->previous_client_finished, s->previous_client_finished_len});
        }
    }
    return sent_or_fail(s, w);
}

// The server has to return both Finished values of the previous handshake, client's first, or an
// empty value on a first handshake. Together with the constructor this prevents a new handshake
// from being spliced onto another connection.
int tls_parse_stoc_renegotiate(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int, X509 *, size_t) {
    const size_t cl = s->previous_client_finished_len, sl = s->previous_server_finished_len;
    // The two values are saved as a pair, so having just one of them is a fault on our side and
    // not the peer's.
    if ((cl == 0) != (sl == 0)) {
        return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    PacketReader r(*pkt), data;
    if (!r.whole_prefixed(1, data)) {
        return fail(s, AD_DECODE_ERROR, SSL_R_RENEGOTIATION_ENCODING_ERR);
    }
    // The length is checked first, so the comparisons stay within data. With two 12-byte values
    // data must be 24 bytes long and the server's part starts at offset 12. With both empty data
    // must be empty and nothing is compared.
    if (data.remaining() != cl + sl ||
        (cl != 0 && (CRYPTO_mem_differ(data.data(), s->previous_client_finished, cl) != 0 ||
                     CRYPTO_mem_differ(data.data() + cl, s->previous_server_finished, sl) != 0))) {
        return fail(s, AD_ILLEGAL_PARAMETER, SSL_R_RENEGOTIATION_MISMATCH);
    }
    s->send_connection_binding = 1;
    return 1;
}

// Both hellos of an ECH offer are written in full here, because the names differ on purpose: the
// inner one carries the real host name, and the outer one must not reveal it.
EXT_RETURN tls_construct_ctos_server_name(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int, X509 *, size_t) {
    const char *name = s->extension_state.hostname;
    if (kvrl::ech::offering(s) && s->ech.ech_building_inner == 0) {
        // The outer ClientHello names the public name (or the outer name
        // asked for), or none.
        const SSL_ECH_STATE &e = s->ech;
        KVRL_ECHSTORE_ENTRY *picked = nullptr;
        KVRL_HPKE_SUITE_IDS suite{};
        if (ech_pick_config(s, &picked, &suite) != 1) {
            return internal_error(s);
        }
        // An explicit wish for no outer name wins, then an outer name set by the application, then
        // the public name of the chosen ECH configuration.
        name = e.ech_no_outer == 1 ? nullptr : e.ech_outer_name != nullptr ? e.ech_outer_name : picked->public_name;
    }
    if (name == nullptr) {
        return EXT_RETURN_NOT_SENT;
    }
    PacketWriterRef w(pkt);
    w.put_u16(TLSEXT_TYPE_server_name);
    {
        auto body = w.prefixed(2);
        auto list = w.prefixed(2);
        w.put_u8(0);  // host_name
        auto host = w.prefixed(2);
        w.put({reinterpret_cast<const uint8_t *>(name), std::strlen(name)});
    }
    return sent_or_fail(s, w);
}

// An empty answer means that the server used the name. For a new session the name is then kept
// with the session, so that a later resumption can be tied to it.
int tls_parse_stoc_server_name(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int, X509 *, size_t) {
    const char *expected = s->extension_state.hostname;
    // No name was set on this connection, so there is nothing that the server could be confirming.
    if (expected == nullptr) {
        return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    if (!PacketReader(*pkt).empty()) {
        return fail(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
    }
    // A resumed session already has its name and may be shared with other connections, so it is
    // not written to.
    if (s->session_reused != 0) {
        return 1;
    }
    // A new session must not have a name yet. Finding one would mean that the field is being
    // overwritten and its string lost.
    if (s->session == nullptr || s->session->tlsext_hostname != nullptr) {
        return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    s->session->tlsext_hostname = KVRL_STRDUP(expected);
    if (s->session->tlsext_hostname == nullptr) {
        return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    return 1;
}

// Asks for smaller records from the server. The codes 1 to 4 stand for 512, 1024, 2048 and 4096
// bytes (RFC 6066 section 4); any other value of the field means that no limit is requested.
EXT_RETURN tls_construct_ctos_maxfragmentlen(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int context, X509 *,
                                             size_t) {
    const uint8_t code = s->extension_state.max_fragment_len_mode;
    if (code < 1 || code > 4) {
        return EXT_RETURN_NOT_SENT;
    }
    if (const int r = ech_step(s, pkt, context); r != 2) {
        return r == 1 ? EXT_RETURN_SENT : EXT_RETURN_FAIL;
    }
    PacketWriterRef w(pkt);
    w.put_u16(TLSEXT_TYPE_max_fragment_length);
    w.put_u16(1);
    w.put_u8(code);
    return sent_or_fail(s, w);
}

int tls_parse_stoc_maxfragmentlen(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int, X509 *, size_t) {
    PacketReader r(*pkt);
    uint8_t code = 0;
    if (!r.get_u8(code) || !r.empty()) {
        return fail(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
    }
    // The server may only echo the requested code and cannot bargain for another size, so 2 in
    // reply to 3 is refused.
    if (code < 1 || code > 4 || code != s->extension_state.max_fragment_len_mode) {
        return fail(s, AD_ILLEGAL_PARAMETER, SSL_R_TLS_EXT_INVALID_MAX_FRAGMENT_LENGTH);
    }
    // The session is touched only if its value differs. session_to_write supplies one that this
    // connection may change, since a resumed session can be in use elsewhere.
    if (s->session != nullptr && s->session->tlsext_max_fragment_len_mode != code) {
        SSL_SESSION *ss = kvrl::ssl::session_to_write(s);
        if (ss == nullptr) {
            return fail(s, AD_INTERNAL_ERROR, kvrl::ssl::kErrSslLib);
        }
        ss->tlsext_max_fragment_len_mode = code;
    }
    return 1;
}

// Sent only if an older suite uses elliptic curves, hence kind 2: with nothing but TLS 1.3 suites,
// or no usable curve, the extension is left out.
EXT_RETURN tls_construct_ctos_ec_pt_formats(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int context, X509 *,
                                            size_t) {
    int lo = 0, hi = 0;
    const int reason = enabled_range(s, &lo, &hi);
    if (reason != 0) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, reason);
        return EXT_RETURN_FAIL;
    }
    const int needed = tls_groups_needed(s, 2, lo, hi);
    if (needed < 0) {
        return internal_error(s);
    }
    if (needed == 0) {
        return EXT_RETURN_NOT_SENT;
    }
    if (const int r = ech_step(s, pkt, context); r != 2) {
        return r == 1 ? EXT_RETURN_SENT : EXT_RETURN_FAIL;
    }
    const unsigned char *formats = nullptr;
    size_t nformats = 0;
    tls1_point_format_list(s, &formats, &nformats);
    if (nformats == 0) {
        return EXT_RETURN_NOT_SENT;
    }
    PacketWriterRef w(pkt);
    w.put_u16(TLSEXT_TYPE_ec_point_formats);
    {
        auto body = w.prefixed(2);
        auto list = w.prefixed(1);
        w.put({formats, nformats});
    }
    return sent_or_fail(s, w);
}

// Reads the peer's list and serves both roles; the part after the server test applies to a client
// only. The formats are replaced only for a new session.
int tls_parse_ec_pt_formats(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int, X509 *, size_t) {
    PacketReader r(*pkt), list;
    if (!r.whole_prefixed(1, list) || list.empty()) {
        return fail(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
    }
    if (s->session_reused == 0) {
        auto *copy = static_cast<unsigned char *>(KVRL_MEMDUP(list.data(), list.remaining()));
        if (copy == nullptr) {
            return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        KVRL_FREE(s->ext_peer_point_formats);
        s->ext_peer_point_formats = copy;
        s->ext_peer_point_formats_len = list.remaining();
    }
    if (s->server != 0) {
        return 1;
    }
    const SSL_CIPHER_SUITE *cs = suite_of(s);
    // Format 0 is the uncompressed form, which every peer using curves must support (RFC 8422
    // section 5.1.2). If the chosen suite relies on curves, a list without it is refused; with
    // other suites the list has no effect and is let through.
    if (cs != nullptr && ((cs->kx_bits & kvrl::ciph::kKxECDHE) != 0 || (cs->auth_bits & kvrl::ciph::kAuthECDSA) != 0) &&
        std::memchr(list.data(), 0, list.remaining()) == nullptr) {
        return fail(s, AD_ILLEGAL_PARAMETER, SSL_R_TLS_INVALID_ECPOINTFORMAT_LIST);
    }
    return 1;
}

// Offers a ticket for TLS 1.2 and below, or an empty extension that asks the server for a new one.
// TLS 1.3 tickets travel in pre_shared_key, which is why a session of that version is passed over.
EXT_RETURN tls_construct_ctos_session_ticket(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int context, X509 *,
                                             size_t) {
    if ((s->options & kOptNoTicket) != 0 ||
        kvrl::ssl::ssl_run_security_callback(s, kvrl::ssl::secop_ticket, 0, 0, nullptr) == 0) {
        return EXT_RETURN_NOT_SENT;
    }
    if (const int r = ech_step(s, pkt, context); r != 2) {
        return r == 1 ? EXT_RETURN_SENT : EXT_RETURN_FAIL;
    }
    const unsigned char *ticket = nullptr;
    size_t len = 0;
    SSL_SESSION *ss = s->session;
    // The ticket data the application set (SSL_set_ticket_ext_data): its
    // bytes are offered as the session's ticket, and a record without
    // bytes asks for no session_ticket extension at all.
    const SSL_TICKET_EXT_DATA *app = s->ticket_ext_data;
    // The session's own ticket has priority over data set by the application, provided that no new
    // session was demanded.
    if (s->new_session == 0 && ss != nullptr && ss->tlsext_tick != nullptr && ss->ssl_version != tls13_version(s)) {
        ticket = ss->tlsext_tick;
        len = ss->tlsext_tick_length;
    } else if (app != nullptr && app->data != nullptr && ss != nullptr) {
        len = app->length;
        // Length 0 still allocates one byte, so that a null result can only mean a failed
        // allocation.
        auto *copy = static_cast<unsigned char *>(KVRL_MALLOC(len == 0 ? 1 : len));
        if (copy == nullptr) {
            return internal_error(s);
        }
        std::memcpy(copy, app->data, len);
        // The old ticket is freed only after the copy exists. The session owns the copy from here
        // on, and ticket merely points to it while the extension is written.
        KVRL_FREE(ss->tlsext_tick);
        ss->tlsext_tick = copy;
        ss->tlsext_tick_length = static_cast<uint32_t>(len);
        ticket = copy;
    } else if (app != nullptr) {
        return EXT_RETURN_NOT_SENT;
    }
    // If neither branch supplied a ticket, len is 0 and the body is empty: the request for a new
    // ticket.
    PacketWriterRef w(pkt);
    w.put_u16(TLSEXT_TYPE_session_ticket);
    {
        auto body = w.prefixed(2);
        w.put({ticket, len});
    }
    return sent_or_fail(s, w);
}

// An empty answer announces that the server will send a NewSessionTicket message later, and
// ticket_expected records that.
int tls_parse_stoc_session_ticket(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int, X509 *, size_t) {
    const PacketReader body(*pkt);
    // The application's callback sees the raw body before any check, and can end the handshake by
    // returning 0.
    if (s->ext_session_ticket_cb != nullptr &&
        kvrl::call_app(s->ext_session_ticket_cb, s->user_object, body.data(), static_cast<int>(body.remaining()),
                       s->ext_session_ticket_cb_arg) == 0) {
        return fail(s, AD_HANDSHAKE_FAILURE, SSL_R_BAD_EXTENSION);
    }
    // These are the conditions under which the constructor sends nothing, so an answer here was
    // not asked for.
    if ((s->options & kOptNoTicket) != 0 ||
        kvrl::ssl::ssl_run_security_callback(s, kvrl::ssl::secop_ticket, 0, 0, nullptr) == 0) {
        return fail(s, AD_UNSUPPORTED_EXTENSION, SSL_R_BAD_EXTENSION);
    }
    if (!body.empty()) {
        return fail(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
    }
    s->extension_state.ticket_expected = 1;
    return 1;
}

// Asks the server for a stapled OCSP response. A certificate passed as x means that a Certificate
// entry is being written and not a hello, and then nothing is sent.
EXT_RETURN tls_construct_ctos_status_request(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int context, X509 *x,
                                             size_t) {
    if (x != nullptr || s->extension_state.status_type != 1) {
        return EXT_RETURN_NOT_SENT;
    }
    if (const int r = ech_step(s, pkt, context); r != 2) {
        return r == 1 ? EXT_RETURN_SENT : EXT_RETURN_FAIL;
    }
    PacketWriterRef w(pkt);
    w.put_u16(TLSEXT_TYPE_status_request);
    {
        auto body = w.prefixed(2);
        w.put_u8(1);  // ocsp
        {
            auto ids = w.prefixed(2);
            const int n = KOVREL_sk_count(s->extension_state.ocsp_ids);
            for (int i = 0; i < n; ++i) {
                const auto *id = static_cast<const OCSP_RESPID *>(KOVREL_sk_get(s->extension_state.ocsp_ids, i));
                unsigned char *der = nullptr;
                // With der null on entry the encoder allocates the buffer itself, and it has to be
                // freed here on both paths. A null entry in the stack becomes length -1 and fails
                // like an encoding error.
                const int len = id != nullptr ? i2d_OCSP_RESPID(id, &der) : -1;
                if (len <= 0 || len > 0xffff) {
                    KVRL_FREE(der);
                    return internal_error(s);
                }
                // The responder id's length is written by hand before the bytes, so the test above
                // keeps it within the 16-bit field.
                w.put_u16(static_cast<uint16_t>(len));
                w.put(std::span<const uint8_t>(der, static_cast<size_t>(len)));
                KVRL_FREE(der);
            }
        }
        {
            // The length field of the request extensions is written even if there are none, since
            // the format has no way to leave it out.
            auto exts = w.prefixed(2);
            if (KOVREL_sk_count(s->extension_state.ocsp_exts) > 0) {
                unsigned char *der = nullptr;
                const int len = i2d_X509_EXTENSIONS(s->extension_state.ocsp_exts, &der);
                if (len <= 0) {
                    KVRL_FREE(der);
                    return internal_error(s);
                }
                w.put(std::span<const uint8_t>(der, static_cast<size_t>(len)));
                KVRL_FREE(der);
            }
        }
    }
    return sent_or_fail(s, w);
}

int tls_parse_stoc_status_request(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int context, X509 *,
                                  size_t chainidx) {
    // In a CertificateRequest the server is asking for our status. That is tolerated and not acted
    // on.
    if ((context & EXT_CTX_CERTIFICATE_REQUEST) != 0) {
        return 1;
    }
    if (s->extension_state.status_type != 1) {
        return fail(s, AD_UNSUPPORTED_EXTENSION, SSL_R_BAD_EXTENSION);
    }
    // Before TLS 1.3 the extension is only an empty promise, and the response comes in a
    // CertificateStatus message that status_expected prepares for. In TLS 1.3 the response itself
    // is in the certificate entry and is processed directly.
    if (!tls13_in_use(s, context)) {
        if (!PacketReader(*pkt).empty()) {
            return fail(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
        }
        s->extension_state.status_expected = 1;
        return 1;
    }
    return tls_process_cert_status_body(s, chainidx, pkt);
}

// Next protocol negotiation is offered on the first handshake only, and only if the context has a
// callback to make the choice.
EXT_RETURN tls_construct_ctos_npn(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int context, X509 *, size_t) {
    if (s->base.ctx->npn_select_cb == nullptr || !first_handshake(s)) {
        return EXT_RETURN_NOT_SENT;
    }
    if (const int r = ech_step(s, pkt, context); r != 2) {
        return r == 1 ? EXT_RETURN_SENT : EXT_RETURN_FAIL;
    }
    return put_empty(s, pkt, TLSEXT_TYPE_next_proto_neg);
}

// The server sends its protocols and the client chooses. The list is validated completely before
// the application's callback sees it, so the callback may walk it without checks of its own. On a
// renegotiation the extension is ignored.
int tls_parse_stoc_npn(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int, X509 *, size_t) {
    if (!first_handshake(s)) {
        return 1;
    }
    SSL_CTX *ctx = s->base.ctx;
    if (ctx->npn_select_cb == nullptr) {
        return fail(s, AD_UNSUPPORTED_EXTENSION, SSL_R_BAD_EXTENSION);
    }
    PacketReader r(*pkt);
    // r is used up by the walk below; all keeps the whole list for the callback.
    const PacketReader all = r;
    while (!r.empty()) {
        PacketReader proto;
        if (!r.get_prefixed(1, proto) || proto.empty()) {
            return fail(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
        }
    }
    unsigned char *sel = nullptr;
    unsigned char sel_len = 0;
    // The callback returns 0 for success, and an empty selection counts as a refusal. What sel
    // points to is not ours to keep, and may lie within the server's message, so it is copied
    // below.
    if (kvrl::call_app(ctx->npn_select_cb, s->user_object, &sel, &sel_len, all.data(),
                       static_cast<unsigned int>(all.remaining()), ctx->npn_select_cb_arg) != 0 ||
        sel_len == 0) {
        return fail(s, AD_HANDSHAKE_FAILURE, SSL_R_BAD_EXTENSION);
    }
    auto *copy = static_cast<unsigned char *>(KVRL_MEMDUP(sel, sel_len));
    KVRL_FREE(s->next_proto);
    s->next_proto = copy;
    // The length is set together with the pointer even if the copy failed, so the two never
    // disagree.
    s->next_proto_len = copy != nullptr ? sel_len : 0;
    if (copy == nullptr) {
        return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    s->next_proto_seen = 1;
    return 1;
}

// alpn_sent is cleared before any early return. It therefore tells about the latest hello, and the
// parser uses it to refuse an answer to a list that was not sent.
EXT_RETURN tls_construct_ctos_alpn(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int, X509 *, size_t) {
    s->alpn_sent = 0;
    if (!first_handshake(s)) {
        return EXT_RETURN_NOT_SENT;
    }
    const unsigned char *list = s->extension_state.alpn;
    size_t len = s->extension_state.alpn_len;
    // The outer hello carries a list of its own if one is set. Otherwise it repeats the inner
    // list, which is then visible on the wire.
    if (kvrl::ech::offering(s) && s->ech.ech_building_inner == 0 && s->ech.ech_outer_alpn != nullptr) {
        list = s->ech.ech_outer_alpn;
        len = s->ech.ech_outer_alpn_len;
    }
    if (list == nullptr || len == 0) {
        return EXT_RETURN_NOT_SENT;
    }
    PacketWriterRef w(pkt);
    w.put_u16(TLSEXT_TYPE_application_layer_protocol_negotiation);
    {
        auto body = w.prefixed(2);
        auto protos = w.prefixed(2);
        w.put({list, len});
    }
    if (!w.ok()) {
        return internal_error(s);
    }
    s->alpn_sent = 1;
    return EXT_RETURN_SENT;
}

// The server must answer with exactly one protocol out of the list it was offered. The choice is
// stored for the connection and, for a new session, with the session too, where a later resumption
// compares against it.
int tls_parse_stoc_alpn(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int, X509 *, size_t) {
    if (s->alpn_sent == 0) {
        return fail(s, AD_UNSUPPORTED_EXTENSION, SSL_R_BAD_EXTENSION);
    }
    PacketReader r(*pkt), list, proto;
    // Two nested vectors have to fit exactly: the outer list must end with the extension and hold
    // one name that ends with the list. The bytes 00 03 02 68 32 are a list of length 3 holding
    // the two-byte name "h2".
    if (!r.whole_prefixed(2, list) || !list.whole_prefixed(1, proto) || proto.empty()) {
        return fail(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
    }
    // A server that refused our ECH offer answered the outer hello, and so
    // chose from the outer list when one was set.
    const bool outer =
        kvrl::ech::offering(s) && s->ech.ech_done == 1 && s->ech.ech_success != 1 && s->ech.ech_outer_alpn != nullptr;
    PacketReader offered = outer ? PacketReader(s->ech.ech_outer_alpn, s->ech.ech_outer_alpn_len)
                                 : PacketReader(s->extension_state.alpn, s->extension_state.alpn_len);
    bool found = false;
    // Names are compared whole, length first, so "h2" does not match an offered "h2c". An offered
    // list that cannot be read ends the search and counts as no match.
    while (!offered.empty() && !found) {
        PacketReader one;
        if (!offered.get_prefixed(1, one)) {
            break;
        }
        found = one.remaining() == proto.remaining() && std::memcmp(one.data(), proto.data(), one.remaining()) == 0;
    }
    if (!found) {
        return fail(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
    }
    auto *copy = static_cast<unsigned char *>(KVRL_MEMDUP(proto.data(), proto.remaining()));
    if (copy == nullptr) {
        return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    KVRL_FREE(s->tls_state.alpn_chosen);
    s->tls_state.alpn_chosen = copy;
    s->tls_state.alpn_chosen_len = proto.remaining();
    SSL_SESSION *ss = s->session;
    // Early data was sent under the session's protocol. If the server now chooses another one, or
    // the session has none, that data would be misread, so early data is no longer permitted.
    if (ss == nullptr || ss->alpn_selected == nullptr || ss->alpn_selected_length != proto.remaining() ||
        std::memcmp(ss->alpn_selected, copy, proto.remaining()) != 0) {
        s->extension_state.early_data_ok = 0;
    }
    if (s->session_reused != 0) {
        return 1;
    }
    // A new session has no protocol recorded yet; finding one shows that the state is
    // inconsistent. It gets a copy of its own, because session and connection are freed
    // independently.
    if (ss == nullptr || ss->alpn_selected != nullptr) {
        return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    ss->alpn_selected = static_cast<unsigned char *>(KVRL_MEMDUP(copy, proto.remaining()));
    if (ss->alpn_selected == nullptr) {
        return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    ss->alpn_selected_length = static_cast<uint32_t>(proto.remaining());
    return 1;
}

// Offers the SRTP protection profiles configured for this connection (RFC 5764), in list order.
// Without a list nothing is sent.
EXT_RETURN tls_construct_ctos_use_srtp(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int context, X509 *, size_t) {
    KOVREL_SK *profiles = SSL_get_srtp_profile_list(&s->base);
    if (profiles == nullptr) {
        return EXT_RETURN_NOT_SENT;
    }
    if (const int r = ech_step(s, pkt, context); r != 2) {
        return r == 1 ? EXT_RETURN_SENT : EXT_RETURN_FAIL;
    }
    PacketWriterRef w(pkt);
    w.put_u16(TLSEXT_TYPE_use_srtp);
    {
        auto body = w.prefixed(2);
        {
            auto list = w.prefixed(2);
            for (int i = 0; i < KOVREL_sk_count(profiles); ++i) {
                const auto *p = static_cast<const SRTP_PROFILE_ENTRY *>(KOVREL_sk_get(profiles, i));
                w.put_u16(static_cast<uint16_t>(p->id));
            }
        }
        w.put_u8(0);  // no MKI (RFC 5764 section 4.1.1)
    }
    return sent_or_fail(s, w);
}

int tls_parse_stoc_use_srtp(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int, X509 *, size_t) {
    // The server answers with exactly one profile of ours and no MKI.
    PacketReader r(*pkt);
    uint16_t list_len = 0, id = 0;
    uint8_t mki_len = 0;
    // The complete answer is five bytes: list length 2, one profile, and the MKI length 0. For
    // profile 0x0001 that is 00 02 00 01 00. A nonzero MKI length with no bytes after it gets past
    // this test and is refused just below with its own reason.
    if (!r.get_u16(list_len) || list_len != 2 || !r.get_u16(id) || !r.get_u8(mki_len) || !r.empty()) {
        return fail(s, AD_DECODE_ERROR, SSL_R_BAD_SRTP_PROTECTION_PROFILE_LIST);
    }
    if (mki_len != 0) {
        return fail(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_SRTP_MKI_VALUE);
    }
    KOVREL_SK *profiles = SSL_get_srtp_profile_list(&s->base);
    if (profiles == nullptr) {
        return fail(s, AD_ILLEGAL_PARAMETER, SSL_R_NO_SRTP_PROFILES);
    }
    for (int i = 0; i < KOVREL_sk_count(profiles); ++i) {
        const auto *p = static_cast<const SRTP_PROFILE_ENTRY *>(KOVREL_sk_get(profiles, i));
        if (p->id == id) {
            // The stored pointer refers to the entry in our list, not to a copy, so it is valid
            // only as long as that list.
            s->srtp_profile = p;
            return 1;
        }
    }
    return fail(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_SRTP_PROTECTION_PROFILE_LIST);
}

// Offered whatever the suites are, because the server's choice is not known yet. Whether the
// answer has any effect is decided in tls_parse_stoc_etm.
EXT_RETURN tls_construct_ctos_etm(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int context, X509 *, size_t) {
    if ((s->options & kOptNoEtm) != 0) {
        return EXT_RETURN_NOT_SENT;
    }
    if (const int r = ech_step(s, pkt, context); r != 2) {
        return r == 1 ? EXT_RETURN_SENT : EXT_RETURN_FAIL;
    }
    return put_empty(s, pkt, TLSEXT_TYPE_encrypt_then_mac);
}

namespace kvrl::ssl::ext {
// Encrypt-then-MAC concerns suites with a separate MAC over a block cipher in CBC mode. AEAD
// suites have no such MAC, and the stream cipher and GOST suites listed here are left out as well.
bool etm_applies(const SSL_CIPHER_SUITE *cs) {
    namespace c = kvrl::ciph;
    return cs != nullptr && cs->mac_bits != c::kMacAEAD &&
           (cs->enc_bits & (c::kEncRC4 | c::kEncGOST89 | c::kEncGOST8912 | c::kEncMagma | c::kEncKuznyechik)) == 0;
}
}  // namespace kvrl::ssl::ext

// An answer for a suite it cannot apply to is ignored and not refused. use_etm is then left as it
// was.
int tls_parse_stoc_etm(SSL_CONNECTION *s, KVRL_PKT_READER *, unsigned int, X509 *, size_t) {
    if ((s->options & kOptNoEtm) == 0 && etm_applies(suite_of(s))) {
        s->kex.use_etm = 1;
    }
    return 1;
}

// Asks for signed certificate timestamps only if a policy callback is there to judge them. As with
// status_request, nothing is written for a certificate entry.
EXT_RETURN tls_construct_ctos_sct(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int context, X509 *x, size_t) {
    if (s->ct_policy_cb == nullptr || x != nullptr) {
        return EXT_RETURN_NOT_SENT;
    }
    if (const int r = ech_step(s, pkt, context); r != 2) {
        return r == 1 ? EXT_RETURN_SENT : EXT_RETURN_FAIL;
    }
    return put_empty(s, pkt, TLSEXT_TYPE_signed_certificate_timestamp);
}

int tls_parse_stoc_sct(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int context, X509 *x, size_t chainidx) {
    if ((context & EXT_CTX_CERTIFICATE_REQUEST) != 0) {
        return 1;
    }
    if (s->ct_policy_cb == nullptr) {
        // Without validation the application may read it as its own.
        const int role = (context & EXT_CTX_TLS1_2_SERVER_HELLO) != 0 ? ENDPOINT_CLIENT : ENDPOINT_BOTH;
        if (custom_ext_lookup(kvrl::ssl::custom_exts(s), role, TLSEXT_TYPE_signed_certificate_timestamp, nullptr) !=
            nullptr) {
            const PacketReader body(*pkt);
            return custom_ext_parse(s, context, TLSEXT_TYPE_signed_certificate_timestamp, body.data(), body.remaining(),
                                    x, chainidx);
        }
        return fail(s, AD_UNSUPPORTED_EXTENSION, SSL_R_BAD_EXTENSION);
    }
    const PacketReader body(*pkt);
    const size_t n = body.remaining();
    // The timestamps of an earlier message are dropped before the new ones are looked at, so an
    // empty extension leaves none instead of stale ones.
    KVRL_FREE(s->extension_state.scts);
    s->extension_state.scts = nullptr;
    s->extension_state.scts_len = 0;
    if (n == 0) {
        return 1;
    }
    auto *copy = static_cast<unsigned char *>(KVRL_MEMDUP(body.data(), n));
    if (copy == nullptr) {
        return fail(s, AD_INTERNAL_ERROR, ERR_R_CRYPTO_LIB);
    }
    s->extension_state.scts = copy;
    // The body of an extension is at most 65535 bytes long, so the length fits in 16 bits.
    s->extension_state.scts_len = static_cast<uint16_t>(n);
    return 1;
}

// Offers to bind the master secret to the whole handshake transcript (RFC 7627), unless the option
// turns it off.
EXT_RETURN tls_construct_ctos_ems(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int context, X509 *, size_t) {
    if ((s->options & kOptNoExtms) != 0) {
        return EXT_RETURN_NOT_SENT;
    }
    if (const int r = ech_step(s, pkt, context); r != 2) {
        return r == 1 ? EXT_RETURN_SENT : EXT_RETURN_FAIL;
    }
    return put_empty(s, pkt, TLSEXT_TYPE_extended_master_secret);
}

int tls_parse_stoc_ems(SSL_CONNECTION *s, KVRL_PKT_READER *, unsigned int, X509 *, size_t) {
    if ((s->options & kOptNoExtms) != 0) {
        return 1;
    }
    // The flag on the connection governs this handshake's key derivation. The one on the session
    // is set for a new session only, so that a resumption can tell how its master secret was made;
    // a resumed session keeps what it has.
    s->tls_state.state_flags |= S3FLAG_EMS_USED;
    if (s->session_reused == 0 && s->session != nullptr) {
        s->session->flags |= kvrl::ssl::session_flag_extms;
    }
    return 1;
}

// Lists the signature algorithms this side accepts. The extension exists from TLS 1.2 on, so the
// version tests come first and leave it out for anything older.
EXT_RETURN tls_construct_ctos_sig_algs(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int context, X509 *, size_t) {
    const int method_version = s->base.method->version;
    if (kvrl::ssl::is_dtls(s)) {
        // DTLS numbers run backwards: 0xfefd is DTLS 1.2, and a larger number such as 0xfeff is an
        // older version. The value 0x0100 is numerically small but not newer, so it has to be
        // tested separately. The connection's own version counts only if the method is fixed to
        // one version.
        if (s->client_version == 0x0100 || (s->client_version != 0 && s->client_version > 0xfefd) ||
            (method_version != 0x1ffff && (s->version == 0x0100 || s->version > 0xfefd))) {
            return EXT_RETURN_NOT_SENT;
        }
    } else if ((s->client_version != 0 && s->client_version <= 0x0302) ||
               (method_version != 0x10000 && s->version <= 0x0302)) {
        return EXT_RETURN_NOT_SENT;
    }
    if (const int r = ech_step(s, pkt, context); r != 2) {
        return r == 1 ? EXT_RETURN_SENT : EXT_RETURN_FAIL;
    }
    // The list in force for sending, each code written when this side may
    // use it at the connection's versions and security level.
    const uint16_t *codes = nullptr;
    const size_t n = tls12_sigalg_list_in_force(s, 1, &codes);
    PacketWriterRef w(pkt);
    w.put_u16(TLSEXT_TYPE_signature_algorithms);
    {
        auto body = w.prefixed(2);
        // The flag makes closing the list fail if it is empty, so a configuration that leaves no
        // usable algorithm shows up as a failed write.
        auto list = w.prefixed(2, KVRL_PKT_FLAG_NON_EMPTY);
        if (tls12_copy_sigalgs(s, w.raw(), codes, n) == 0) {
            return internal_error(s);
        }
        // The GREASE value goes last, after the real algorithms, and is written by a client only.
        if (s->server == 0 && grease_on(s)) {
            w.put_u16(ssl_get_grease_value(s, 5));
        }
    }
    return sent_or_fail(s, w);
}

namespace {

// Common body of the two certificate type constructors. state starts at 0 and becomes 1 only after
// the list has been written, so that the parser can tell an answer to our offer from an unasked
// one.
EXT_RETURN construct_cert_type(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, uint16_t type, const unsigned char *list,
                               size_t len, uint8_t &state) {
    state = 0;
    if (list == nullptr || len == 0) {
        return EXT_RETURN_NOT_SENT;
    }
    PacketWriterRef w(pkt);
    w.put_u16(type);
    {
        auto body = w.prefixed(2);
        auto types = w.prefixed(1);
        w.put({list, len});
    }
    if (!w.ok()) {
        return internal_error(s);
    }
    state = 1;  // offered
    return EXT_RETURN_SENT;
}

// Common body of the two parsers: one byte, which must be a type from the list we offered. out is
// set only on success.
int parse_cert_type(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, const unsigned char *list, size_t len, uint8_t offered,
                    uint8_t &out) {
    PacketReader r(*pkt);
    uint8_t t = 0;
    // An answer without an offer, or without a list to check it against, is refused together with
    // malformed ones. This also keeps a null list away from memchr below.
    if (!r.get_u8(t) || !r.empty() || offered == 0 || list == nullptr) {
        return fail(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
    }
    if (std::memchr(list, t, len) == nullptr) {
        return fail(s, AD_DECODE_ERROR, SSL_R_BAD_VALUE);
    }
    out = t;
    return 1;
}

}  // namespace

EXT_RETURN tls_construct_ctos_client_cert_type(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int, X509 *, size_t) {
    return construct_cert_type(s, pkt, 19, s->client_cert_type, s->client_cert_type_len,
                               s->extension_state.client_cert_type_state);
}

EXT_RETURN tls_construct_ctos_server_cert_type(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int, X509 *, size_t) {
    return construct_cert_type(s, pkt, 20, s->server_cert_type, s->server_cert_type_len,
                               s->extension_state.server_cert_type_state);
}

int tls_parse_stoc_client_cert_type(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int, X509 *, size_t) {
    return parse_cert_type(s, pkt, s->client_cert_type, s->client_cert_type_len,
                           s->extension_state.client_cert_type_state, s->extension_state.client_cert_type);
}

int tls_parse_stoc_server_cert_type(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int, X509 *, size_t) {
    return parse_cert_type(s, pkt, s->server_cert_type, s->server_cert_type_len,
                           s->extension_state.server_cert_type_state, s->extension_state.server_cert_type);
}

// Writes one of four things: the one-byte marker in the inner hello, the real offer in the outer
// hello, a repeated GREASE extension after a HelloRetryRequest, or a fresh GREASE one. The outer
// offer needs the inner hello to be finished, and leaves its payload as zeros, because sealing
// covers the whole outer hello and can happen only after the remaining extensions are written.
EXT_RETURN tls_construct_ctos_ech(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int, X509 *, size_t) {
    if (kvrl::ech::offering(s)) {
        SSL_ECH_STATE &e = s->ech;
        PacketWriterRef w(pkt);
        if (e.ech_building_inner == 1) {
            w.put_u16(TLSEXT_TYPE_encrypted_client_hello);  // the inner marker
            w.put_u16(1);
            w.put_u8(1);
            return sent_or_fail(s, w);
        }
        // The outer hello's offer.  First the EncodedClientHelloInner of
        // the inner hello written and read back before this one.
        unsigned char *encoded = nullptr;
        size_t encoded_len = 0;
        if (kvrl_ech_encode_inner(s, &encoded, &encoded_len) != 1) {
            // The encoder may have raised an error of its own, so a second one is added only if it
            // has not.
            return kvrl_statem_has_failed(s) ? EXT_RETURN_FAIL : internal_error(s);
        }
        // The encoding (the inner server name in the clear) is the state's
        // until the sealing wipes it.
        KVRL_CLEAR_FREE(e.ech_encoded_inner, e.ech_encoded_inner_len);
        e.ech_encoded_inner = encoded;
        e.ech_encoded_inner_len = static_cast<uint32_t>(encoded_len);

        // The configuration and suite to encrypt to, and the config id
        // sent.
        KVRL_ECHSTORE_ENTRY *ee = nullptr;
        KVRL_HPKE_SUITE_IDS suite{};
        if (ech_pick_config(s, &ee, &suite) != 1) {
            return internal_error(s);
        }
        e.ech_attempted_type = ee->version;
        // The second ClientHello keeps the first one's config id: the
        // server refuses another (RFC 9849, section 6.1.5), so a random id
        // is drawn only once.
        if (s->hrr_state == HRR_NOT_SEEN) {
            int cid = ee->config_id;
            if ((s->options & SSL_OPTION_ECH_IGNORE_CID) != 0) {
                // A random id other than the real one: the server must
                // then try its keys in turn.
                unsigned char r = 0;
                int draws = 0;
                do {
                    // A draw hits the real id with a chance of 1 in 256, so one or two draws
                    // normally suffice. The limit of 1000 keeps a generator that returns the same
                    // byte forever from hanging the handshake.
                    if (++draws > 1000 || RAND_bytes_ex(s->base.ctx->libctx, &r, 1, 0) != 1) {
                        return internal_error(s);
                    }
                } while (r == ee->config_id);
                cid = r;
            }
            e.ech_attempted_cid = cid;
        }

        // The clear length: the encoding padded to hide the inner name's
        // length.
        e.ech_padded_len = static_cast<uint32_t>(ech_padded_inner_length(s, ee, e.ech_encoded_inner_len));
        if (e.ech_padded_len == 0) {
            return internal_error(s);
        }

        // The encapsulated key: made for the first ClientHello, kept with
        // the sender context for the second.
        if (e.ech_hpke_ctx != nullptr) {
            if (e.ech_enc == nullptr) {
                return internal_error(s);
            }
        } else {
            unsigned char info[kvrl::ech::kHpkeInfoCapacity];
            size_t info_len = sizeof(info);
            // The info string binds the key derivation to the exact encoded configuration, so both
            // sides arrive at the same keys only if they use the same one.
            if (ech_make_hpke_info(ee->encoded, ee->encoded_len, info, &info_len) != 1) {
                return internal_error(s);
            }
            e.ech_hpke_ctx = KVRL_HPKE_CTX_new(KVRL_HPKE_MODE_BASE, suite, KVRL_HPKE_ROLE_SENDER, s->base.ctx->libctx,
                                               s->base.ctx->propq);
            if (e.ech_hpke_ctx == nullptr) {
                return internal_error(s);
            }
            kvrl::ech::free_bytes(e.ech_enc, e.ech_enc_len);
            size_t enc_len = KVRL_HPKE_get_encap_size(suite);
            if (enc_len == 0 || (e.ech_enc = static_cast<unsigned char *>(KVRL_ZALLOC(enc_len))) == nullptr ||
                KVRL_HPKE_encap(e.ech_hpke_ctx, e.ech_enc, &enc_len, ee->pub, ee->pub_len, info, info_len) != 1) {
                return internal_error(s);
            }
            e.ech_enc_len = static_cast<uint32_t>(enc_len);
        }

        // The payload: the sealed clear text, at most 1500 bytes.
        e.ech_payload_len = static_cast<uint32_t>(KVRL_HPKE_get_sealed_size(suite, e.ech_padded_len));
        // Sealing adds an authentication tag, so the result must be longer than the clear text:
        // 128 bytes with a 16-byte tag give 144. A length that is not greater, such as 0 from a
        // failed size query, is caught here along with one that is too large.
        if (e.ech_payload_len <= e.ech_padded_len || e.ech_payload_len > 1500) {
            kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
            return EXT_RETURN_FAIL;
        }

        // The extension, its payload zeros until kvrl_ech_aad_and_encrypt
        // seals it over the whole outer hello.
        w.put_u16(TLSEXT_TYPE_encrypted_client_hello);
        {
            auto body = w.prefixed(2);
            w.put_u8(0);  // outer
            w.put_u16(suite.kdf_id);
            w.put_u16(suite.aead_id);
            w.put_u8(static_cast<uint8_t>(e.ech_attempted_cid));
            {
                // The second ClientHello leaves the key out: the server
                // keeps the first one's (RFC 9849, section 6.1.5).
                auto enc = w.prefixed(2);
                if (s->hrr_state == HRR_NOT_SEEN) {
                    w.put({e.ech_enc, e.ech_enc_len});
                }
            }
            w.put_u16(static_cast<uint16_t>(e.ech_payload_len));
            const size_t before = w.total();
            if (!w.ok() || before < 4) {
                return internal_error(s);
            }
            // w.total() includes the 4-byte handshake header, which the offset must not count.
            // With 300 bytes written before the payload the offset is 296. The check above keeps
            // the subtraction from wrapping.
            e.ech_payload_offset = before - 4;  // within the ClientHello body
            w.fill(0, e.ech_payload_len);
        }
        return sent_or_fail(s, w);
    }
    if (!kvrl::ech::grease_wanted(s)) {
        return EXT_RETURN_NOT_SENT;
    }
    SSL_ECH_STATE &e = s->ech;
    if (s->hrr_state != HRR_NOT_SEEN && e.ech_sent != nullptr) {
        // The second ClientHello repeats the first one's extension exactly.
        PacketWriterRef w(pkt);
        w.put({e.ech_sent, e.ech_sent_len});
        return sent_or_fail(s, w);
    }
    // No version was chosen for the GREASE extension, so it takes the current one.
    if (e.ech_attempted_type == -1 || e.ech_attempted_type == 0xffff) {
        e.ech_attempted_type = KVRL_ECH_CURRENT_VERSION;
    }
    return kvrl_ech_send_grease(s, pkt) == 1 ? EXT_RETURN_SENT : EXT_RETURN_FAIL;
}

// Takes what a server can say about ECH: an 8-byte confirmation in a HelloRetryRequest, or
// otherwise a list of configurations to retry with.
int tls_parse_stoc_ech(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int context, X509 *, size_t) {
    PacketReader r(*pkt);
    if ((context & EXT_CTX_HELLO_RETRY_REQUEST) != 0) {
        // The server's acceptance signal (or random bytes standing in for it).
        if (r.remaining() != 8) {
            return fail(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
        }
        // The signal is only kept at this point. Nothing here decides whether it is genuine, and
        // valid just means that the eight bytes are present.
        std::memcpy(s->ech.ech_hrr_signal.signal, r.data(), 8);
        s->ech.ech_hrr_signal.valid = 1;
        return 1;
    }
    const PacketReader all = r;
    uint16_t len = 0;
    if (!r.get_u16(len) || len > r.remaining()) {
        return fail(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
    }
    // The retry configurations: an ECHConfigList, read by the application
    // only once the handshake tells it may trust them.
    if (!kvrl::ech::store_retry_configs(s, {all.data(), size_t(len) + 2})) {
        return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    return 1;
}

// The first of two extensions with reserved types that a server has to ignore (RFC 8701). This one
// is empty; the next has a one-byte body, so both forms are exercised.
EXT_RETURN tls_construct_ctos_grease1(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int, X509 *, size_t) {
    if (s->server != 0 || !grease_on(s)) {
        return EXT_RETURN_NOT_SENT;
    }
    return put_empty(s, pkt, ssl_get_grease_value(s, 2));
}

EXT_RETURN tls_construct_ctos_grease2(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int, X509 *, size_t) {
    if (s->server != 0 || !grease_on(s)) {
        return EXT_RETURN_NOT_SENT;
    }
    PacketWriterRef w(pkt);
    // Index 3 is used here against 2 above, so that the two extensions ask for separate values; a
    // ClientHello must not contain the same extension type twice.
    w.put_u16(ssl_get_grease_value(s, 3));
    w.put_u16(1);
    w.put_u8(0);
    return sent_or_fail(s, w);
}
