// The server's extension handlers: what a ClientHello asks for, and the
// answers in ServerHello, HelloRetryRequest, EncryptedExtensions, the
// Certificate entries and NewSessionTicket.
// The source name the errors raised here carry (one name for all the
// files of a part of the handshake).
#define KVRL_SOURCE_FILE "ssl/statem/extensions_srvr"

#include "../ssl_cert.h"
#include "../ssl_choose.h"
#include "../ssl_ciph.h"
#include "../ssl_groups_ctx.h"
#include "../record/recordmethod.h"
#include "../ssl_groups.h"
#include "../ssl_ext_types.h"
#include "../ssl_kex.h"
#include "../ssl_session.h"
#include "../ech/ech_local.h"
#include "extensions_local.h"
#include "internal/bridge.h"
#include "internal/mem.h"
#include "internal/strings.h"

#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/ocsp.h>
#include <kovrel/rand.h>
#include <kovrel/x509.h>

#include <cstring>
#include <optional>

using namespace kvrl::ssl::ext;
using kvrl::PacketReader;
using kvrl::PacketWriterRef;

namespace {

// The failure helpers take the line and the name of the handler that calls
// them (through the macros below), so that an error is recorded under the
// handler that found it.
int fail_at(SSL_CONNECTION *s, int alert, int reason, int line, const char *func) {
    // Records the fatal alert and yields 0, the failure value of the parse handlers, so a parser
    // can end with "return fail(...)" in one statement.
    kvrl_statem_fatal_error_at(s, alert, reason, KVRL_SOURCE_FILE, line, func);
    return 0;
}

// The constructors' counterpart of fail_at: it yields EXT_RETURN_FAIL and its alert and reason are
// fixed. A constructor that needs another alert or reason raises the error itself and returns
// EXT_RETURN_FAIL.
EXT_RETURN internal_error_at(SSL_CONNECTION *s, int line, const char *func) {
    kvrl_statem_fatal_error_at(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR, KVRL_SOURCE_FILE, line, func);
    return EXT_RETURN_FAIL;
}

// Last step of most constructors. They ignore the results of the single put calls and ask the
// writer once, here, whether the whole sequence went in. Length-prefixed parts must have ended by
// then, which is why their sub-writers live in inner braces.
EXT_RETURN sent_or_fail_at(SSL_CONNECTION *s, const PacketWriterRef &w, int line, const char *func) {
    return w.ok() ? EXT_RETURN_SENT : internal_error_at(s, line, func);
}

// For extensions whose presence is the whole message: two bytes of type and a zero length, four
// bytes in all.
EXT_RETURN put_empty_at(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, uint16_t type, int line, const char *func) {
    PacketWriterRef w(pkt);
    w.put_u16(type);
    w.put_u16(0);
    return sent_or_fail_at(s, w, line, func);
}

// These must stay macros: __LINE__ and __func__ expand where the macro is used, so the error names
// the handler. Inside a shared helper such as parse_sigalgs they name that helper, not its caller.
#define fail(s, alert, reason) fail_at((s), (alert), (reason), __LINE__, __func__)
#define internal_error(s) internal_error_at((s), __LINE__, __func__)
#define sent_or_fail(s, w) sent_or_fail_at((s), (w), __LINE__, __func__)
#define put_empty(s, pkt, type) put_empty_at((s), (pkt), (type), __LINE__, __func__)

// Whether `decode` accepts the reader's bytes as one DER value that uses
// every byte. The decoder's own errors are dropped: the refusal is the
// extension's.
template <typename Decode>
bool der_fills(const PacketReader &r, Decode decode) {
    // The decoder moves p past what it consumed, so comparing p with end finds trailing bytes. In
    // a 10-byte field holding an 8-byte DER value, decoding succeeds but p stops two bytes short
    // and the result is false.
    const auto *p = static_cast<const unsigned char *>(r.data());
    const unsigned char *const end = p + r.remaining();
    // The mark separates errors that were queued before from those the decoder adds. On failure
    // only the newer ones are unwound, and the caller then raises its own reason.
    ERR_place_mark();
    // The size test comes first because the decoder takes a long, which has 32 bits on some
    // platforms. A larger length could turn negative in the cast.
    const bool ok = r.remaining() <= 0x7fffffff && decode(&p, static_cast<long>(r.remaining())) && p == end;
    if (ok) {
        ERR_drop_last_mark();
    } else {
        ERR_unwind_to_mark();
    }
    return ok;
}

// The suite may be null; tls_construct_stoc_ec_pt_formats and tls_construct_stoc_cryptopro_bug
// test for that before they read its fields.
const SSL_CIPHER_SUITE *suite_of(const SSL_CONNECTION *s) { return s->tls_state.new_suite; }

// With n of 0 the list is never read, so a null pointer is fine for an absent list.
bool in_list(const uint16_t *list, size_t n, uint16_t g) {
    for (size_t i = 0; i < n; ++i) {
        if (list[i] == g) {
            return true;
        }
    }
    return false;
}

// A usable key-share group of the server: configured, allowed by the
// security policy and valid for TLS 1.3.
bool server_group_ok(const SSL_CONNECTION *s, const uint16_t *groups, size_t n, uint16_t g) {
    // The same version is passed as both ends of the range, so a group must be usable in TLS 1.3
    // itself, whatever older versions the connection would also allow.
    const int v13 = tls13_version(s);
    return in_list(groups, n, g) && group_passes_security(s, g, kvrl::ssl::secop_curve_check) &&
           group_passes_security(s, g, kSecopCurveSupported) && group_in_range(s, g, v13, v13);
}

}  // namespace

// ---- TLS 1.3 key exchange ----

int tls_parse_ctos_supported_groups(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int context, X509 *, size_t) {
    // The list is a 2-byte length followed by 2-byte group ids, and must fill the extension. An
    // empty list or an odd number of bytes is a decode error.
    PacketReader r(*pkt), list;
    if (!r.whole_prefixed(2, list) || list.empty() || list.remaining() % 2 != 0) {
        return fail(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
    }
    // When a session is resumed below TLS 1.3 no new key exchange takes place, so the list is
    // checked for form but not stored.
    if (s->session_reused != 0 && !tls13_in_use(s, context)) {
        return 1;
    }
    // Bounds the memory a client can make us hold. A list of 200 groups is cut to its first 128,
    // without an error. The groups cut off count as not offered: a key share for one of them is
    // later refused by extract_keyshares.
    const size_t n = list.remaining() / 2 > 128 ? 128 : list.remaining() / 2;
    auto *groups = static_cast<uint16_t *>(KVRL_MALLOC_ARRAY(n, sizeof(uint16_t)));
    if (groups == nullptr) {
        return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    for (size_t i = 0; i < n; ++i) {
        (void)list.get_u16(groups[i]);
    }
    // The old array is released only after the new one is filled, so a failed allocation leaves
    // the stored pointer and length matching. An earlier ClientHello on this connection may have
    // left a list here.
    KVRL_FREE(s->tls_state.peer_supported_groups);
    s->tls_state.peer_supported_groups = groups;
    s->tls_state.peer_supported_groups_len = n;
    return 1;
}

// Commits the connection to one group and loads the client's public key for it. Both ways of
// accepting a share end here: the single share after a HelloRetryRequest, and the choice made in
// tls_parse_ctos_key_share. The key is later used by tls_construct_stoc_key_share, which takes a
// null peer_ephemeral_key to mean that no share was accepted.
int tls_accept_ksgroup(SSL_CONNECTION *s, uint16_t ksgroup, KVRL_PKT_READER *encoded_pubkey) {
    s->tls_state.key_exchange_group = ksgroup;
    s->hrr_group_candidate = ksgroup;
    if (s->session != nullptr) {
        s->session->kex_group = ksgroup;
    }
    // An empty key object with the group's parameters must exist first; the client's bytes are
    // then decoded into it. Failure to create it is our internal error, while bytes that do not
    // decode are the client's illegal parameter.
    s->tls_state.peer_ephemeral_key = ssl_generate_param_group(s, ksgroup);
    if (s->tls_state.peer_ephemeral_key == nullptr) {
        return fail(s, AD_INTERNAL_ERROR, SSL_R_UNABLE_TO_FIND_ECDH_PARAMETERS);
    }
    const PacketReader key(*encoded_pubkey);
    if (ssl_decode_peer_key_share(s->tls_state.peer_ephemeral_key, key.data(), key.remaining()) == 0) {
        return fail(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_KEY_SHARE);
    }
    return 1;
}

namespace {

// The limit counts the shares walked, not those kept. If the first sixteen are for groups this
// server cannot use, a usable seventeenth is not reached.
constexpr size_t kMaxShares = 16;

// The client's key shares as (group, key) pairs, at most 16, each checked
// against the rules of its position, in two arrays of 16 made here and
// owned by the caller afterwards.  0 after a fatal error.
int extract_keyshares(SSL_CONNECTION *s, PacketReader list, kvrl::OwnedBlock<uint16_t> &ids_out,
                      kvrl::OwnedBlock<KVRL_PKT_READER> &keys_out, size_t *count, int *accepted) {
    const uint16_t *peer = s->tls_state.peer_supported_groups;
    const size_t npeer = s->tls_state.peer_supported_groups_len;
    const uint16_t *own = nullptr;
    size_t nown = 0;
    tls1_get_configured_groups(s, &own, &nown);
    *count = 0;
    *accepted = 0;
    // Both blocks are allocated at full size up front, so the loop can store a pair without
    // checking for room: count cannot pass the number of shares walked.
    ids_out.reset(static_cast<uint16_t *>(KVRL_MALLOC_ARRAY(kMaxShares, sizeof(uint16_t))));
    keys_out.reset(static_cast<KVRL_PKT_READER *>(KVRL_MALLOC_ARRAY(kMaxShares, sizeof(KVRL_PKT_READER))));
    if (ids_out == nullptr || keys_out == nullptr) {
        return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    uint16_t *const ids = ids_out.get();
    KVRL_PKT_READER *const keys = keys_out.get();
    // At most 16 entries are read, whatever follows them.
    for (size_t walked = 0; !list.empty() && walked < kMaxShares; ++walked) {
        uint16_t g = 0;
        PacketReader key;
        // A share is a 2-byte group id and a key with a 2-byte length. An empty key is malformed,
        // whatever the group.
        if (!list.get_u16(g) || !list.get_prefixed(2, key) || key.empty()) {
            return fail(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
        }
        // A group that is already fixed means we asked for it in a HelloRetryRequest, so the
        // client must send exactly one share, for that group. The entry has been taken from the
        // list by now, so a list that is not empty means a second share follows.
        if (s->tls_state.key_exchange_group != 0 && (g != s->tls_state.key_exchange_group || !list.empty())) {
            return fail(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_KEY_SHARE);
        }
        // A share for a group missing from the client's own supported_groups is an error, even if
        // this server could use it. A group that the client lists but we cannot use is no error;
        // it is just not kept further down.
        if (!in_list(peer, npeer, g)) {
            return fail(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_KEY_SHARE);
        }
        // Here the one share asked for has passed its checks. It is accepted at once, and accepted
        // tells the caller to skip the selection among several shares.
        if (s->tls_state.key_exchange_group != 0) {
            *accepted = 1;
            return tls_accept_ksgroup(s, g, key.raw());
        }
        // Only usable shares are stored, in the client's order. The index in ids therefore still
        // reflects the client's preference, which the selection relies on.
        if (server_group_ok(s, own, nown, g)) {
            ids[*count] = g;
            keys[*count] = key.c();
            ++*count;
        }
    }
    return 1;
}

}  // namespace

// Chooses the key-exchange group. It ends in one of three ways: a share is accepted through
// tls_accept_ksgroup, hrr_group_candidate names a group worth asking for, or neither, with 1
// returned and the candidate left at 0. It reads psk_kex_mode and the peer's group list, so the
// handlers for those two extensions have to run before it.
int tls_parse_ctos_key_share(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int, X509 *, size_t) {
    // Cleared before any early return, so that a candidate from an earlier ClientHello cannot
    // survive into this one.
    s->hrr_group_candidate = 0;
    // A resumed session whose mode lacks bit 0x2 uses the PSK without a Diffie-Hellman exchange,
    // so the shares are not even parsed.
    if (s->session_reused != 0 && (s->psk_kex_mode & 0x2) == 0) {
        return 1;
    }
    // A share accepted from an earlier ClientHello is dropped together with its group. If only the
    // key were dropped, the non-zero group would make extract_keyshares apply the one-share rule
    // of a retry. After a real request for another share the key is null, so this step is skipped
    // and the group stays in force.
    if (s->tls_state.peer_ephemeral_key != nullptr) {
        EVP_PKEY_release(s->tls_state.peer_ephemeral_key);
        s->tls_state.peer_ephemeral_key = nullptr;
        s->tls_state.key_exchange_group = 0;
    }
    PacketReader r(*pkt), list;
    if (!r.whole_prefixed(2, list)) {
        return fail(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
    }
    // Each share is checked against the client's group list, so a key_share without
    // supported_groups cannot be judged and is refused as a missing extension.
    if (s->tls_state.peer_supported_groups_len == 0) {
        return fail(s, AD_MISSING_EXTENSION, SSL_R_MISSING_SUPPORTED_GROUPS_EXTENSION);
    }
    // An empty list is allowed in a first hello, where it leads to a retry request, but not once
    // we have asked for a particular group.
    if (s->tls_state.key_exchange_group != 0 && list.empty()) {
        return fail(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_KEY_SHARE);
    }
    kvrl::OwnedBlock<uint16_t> ids_block;
    kvrl::OwnedBlock<KVRL_PKT_READER> keys_block;
    size_t count = 0;
    int done = 0;
    if (extract_keyshares(s, list, ids_block, keys_block, &count, &done) == 0) {
        return 0;
    }
    const uint16_t *const ids = ids_block.get();
    KVRL_PKT_READER *const keys = keys_block.get();
    if (done != 0) {
        return 1;
    }
    const uint16_t *own = nullptr;
    size_t nown = 0;
    tls1_get_configured_groups(s, &own, &nown);
    // Each entry of tuples is a length that cuts the next slice from our configured groups. With
    // groups A, B, C and lengths 2, 1 the slices are {A, B} and {C}. An earlier slice is settled
    // before a later one is looked at.
    const uint32_t *tuples = nullptr;
    size_t ntuples = 0;
    tls1_get_group_tuples(s, &tuples, &ntuples);
    const uint16_t *peer = s->tls_state.peer_supported_groups;
    const size_t npeer = s->tls_state.peer_supported_groups_len;
    const bool server_pref = (s->options & kOptServerPreference) != 0;
    size_t start = 0;
    for (size_t t = 0; t < ntuples; ++t) {
        const size_t len = tuples[t];
        // Keeps start at or below nown, so the subtraction cannot wrap and a slice cannot run past
        // the configured list.
        if (len > nown - start) {
            return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        const uint16_t *tuple = own + start;
        start += len;
        // The share to accept in this tuple.
        long best = -1;
        if (server_pref) {
            // best_pos is the position in the tuple of the best match so far. The inner loop stops
            // before it, so a later share replaces the choice only if its group stands earlier in
            // our order. With tuple {A, B} and shares B, A, first B is taken at position 1, then A
            // at position 0, and A wins.
            size_t best_pos = len;
            for (size_t k = 0; k < count; ++k) {
                for (size_t p = 0; p < len && p < best_pos; ++p) {
                    if (tuple[p] == ids[k] && server_group_ok(s, own, nown, ids[k])) {
                        best_pos = p;
                        best = static_cast<long>(k);
                    }
                }
            }
        } else {
            // Without server preference the lowest share index wins, since shares are kept in the
            // client's order. With tuple {A, B} and shares B, A, position 0 finds A at index 1,
            // position 1 finds B at index 0, and B wins.
            for (size_t p = 0; p < len; ++p) {
                for (size_t k = 0; k < count; ++k) {
                    if (tuple[p] == ids[k] && server_group_ok(s, own, nown, ids[k]) &&
                        (best < 0 || k < static_cast<size_t>(best))) {
                        best = static_cast<long>(k);
                    }
                }
            }
        }
        // A usable share in this tuple settles the matter, even if a later tuple holds one too.
        if (best >= 0) {
            return tls_accept_ksgroup(s, ids[best], &keys[best]);
        }
        // No share here: the group a HelloRetryRequest would ask for.
        if (server_pref) {
            // This search comes before the next tuple is tried, so a shared group in an earlier
            // tuple outranks a ready share in a later one. With slices {A, B} and {C}, a client
            // that supports A and C but sends a share only for C gets A as the candidate, at the
            // cost of another round trip.
            for (size_t p = 0; p < len; ++p) {
                if (in_list(peer, npeer, tuple[p]) && server_group_ok(s, own, nown, tuple[p])) {
                    s->hrr_group_candidate = tuple[p];
                    return 1;
                }
            }
        } else {
            // The same search in the client's order: the first group of its list that lies in this
            // tuple and that we can use.
            for (size_t q = 0; q < npeer; ++q) {
                if (in_list(tuple, len, peer[q]) && server_group_ok(s, own, nown, peer[q])) {
                    s->hrr_group_candidate = peer[q];
                    return 1;
                }
            }
        }
    }
    return 1;
}

// Turns the client's list of modes into bits: mode 1, PSK with (EC)DHE, sets 0x2 and mode 0, PSK
// alone, sets 0x1. Unknown modes are skipped without error. The key-share handlers in both
// directions read the result.
int tls_parse_ctos_psk_kex_modes(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int, X509 *, size_t) {
    PacketReader r(*pkt), modes;
    if (!r.whole_prefixed(1, modes) || modes.empty()) {
        return fail(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
    }
    uint8_t m = 0;
    while (modes.get_u8(m)) {
        if (m == 1) {
            s->psk_kex_mode |= 0x2;
        } else if (m == 0 && (s->options & kOptAllowNoDheKex) != 0) {
            s->psk_kex_mode |= 0x1;
        }
    }
    // Preferring PSK alone removes the other bit: a client that offers both gives 0x3, which
    // becomes 0x1, and a resumed session then passes over the key shares.
    if ((s->psk_kex_mode & 0x1) != 0 && (s->options & kOptPreferNoDheKex) != 0) {
        s->psk_kex_mode = 0x1;
    }
    return 1;
}

// pre_shared_key: extensions_psk.cpp.

int tls_parse_ctos_early_data(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int, X509 *, size_t) {
    if (!PacketReader(*pkt).empty()) {
        return fail(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
    }
    // TLS 1.3 forbids early data in the second ClientHello, so the extension is refused once a
    // HelloRetryRequest has come into play.
    if (s->hrr_state != HRR_NOT_SEEN) {
        return fail(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION);
    }
    return 1;
}

int tls_parse_ctos_post_handshake_auth(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int, X509 *, size_t) {
    if (!PacketReader(*pkt).empty()) {
        return fail(s, AD_DECODE_ERROR, SSL_R_POST_HANDSHAKE_AUTH_ENCODING_ERR);
    }
    // Only the offer is noted here. asks_client_cert later takes this state as a reason to answer
    // the client's certificate types, even if no certificate is requested in the handshake itself.
    s->pha_state = PHA_OFFER_RECEIVED;
    return 1;
}

EXT_RETURN tls_construct_stoc_supported_versions(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int context, X509 *,
                                                 size_t) {
    // The extension states a TLS 1.3 choice, so being called for another version is an internal
    // fault, not a reason to leave it out.
    if (!tls13_in_use(s, context)) {
        return internal_error(s);
    }
    PacketWriterRef w(pkt);
    w.put_u16(TLSEXT_TYPE_supported_versions);
    w.put_u16(2);
    w.put_u16(static_cast<uint16_t>(s->version));
    return sent_or_fail(s, w);
}

// Handles three cases: a HelloRetryRequest that names only a group, a PSK handshake without a
// share, and a full answer with our key or KEM ciphertext. In the last two the secret enters the
// key schedule while the message is being built, so this function does more than write bytes.
EXT_RETURN tls_construct_stoc_key_share(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int, X509 *, size_t) {
    if (s->hrr_state == HRR_RECEIVED) {
        // With a peer key in hand there is nothing to ask for, and with no group chosen there is
        // nothing to name. Otherwise the extension holds just the 2-byte group, without a key.
        if (s->tls_state.peer_ephemeral_key != nullptr || s->tls_state.key_exchange_group == 0) {
            return EXT_RETURN_NOT_SENT;
        }
        PacketWriterRef w(pkt);
        w.put_u16(TLSEXT_TYPE_key_share);
        w.put_u16(2);
        w.put_u16(s->tls_state.key_exchange_group);
        return sent_or_fail(s, w);
    }
    // No accepted share is valid only when resuming with a PSK. The handshake secret is then
    // derived with no key-exchange input; without a resumed session there would be no secret at
    // all, so that is an error.
    if (s->tls_state.peer_ephemeral_key == nullptr) {
        if (s->session_reused == 0 || tls13_derive_handshake_secret(s, nullptr, 0) == 0) {
            return internal_error(s);
        }
        return EXT_RETURN_NOT_SENT;
    }
    // A share may have been accepted although the handshake goes on with PSK alone; the client
    // must then not be sent a key share.
    if (s->session_reused != 0 && (s->psk_kex_mode & 0x2) == 0) {
        return EXT_RETURN_NOT_SENT;
    }
    const TLS_GROUP_RECORD *info = tls1_group_info_by_id(s->base.ctx, s->tls_state.key_exchange_group);
    if (info == nullptr) {
        return internal_error(s);
    }
    PacketWriterRef w(pkt);
    w.put_u16(TLSEXT_TYPE_key_share);
    // The outer length stays open while the key is made, as a public key and a KEM ciphertext
    // differ in size. It is closed explicitly in both branches because its scope reaches to the
    // end of the function, after the writer has to be checked.
    auto body = w.prefixed(2);
    w.put_u16(s->tls_state.key_exchange_group);
    // For a classic group we make a key pair of our own, send the public half and derive from both
    // keys. For a KEM there is no key of ours: the secret is encapsulated to the client's key and
    // the ciphertext is sent in its place.
    if (info->is_kem == 0) {
        EVP_PKEY *key = ssl_generate_key_from_params(s, s->tls_state.peer_ephemeral_key);
        if (key == nullptr) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, kvrl::ssl::kErrSslLib);
            return EXT_RETURN_FAIL;
        }
        unsigned char *enc = nullptr;
        const size_t enc_len = EVP_PKEY_get1_encoded_pubkey(key, &enc);
        if (enc_len == 0) {
            EVP_PKEY_release(key);
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_EC_LIB);
            return EXT_RETURN_FAIL;
        }
        {
            auto k = w.prefixed(2);
            w.put({enc, enc_len});
        }
        KVRL_FREE(enc);
        // Until the key is stored in the connection it belongs to this function, so each failure
        // path from here on releases it.
        if (!body.close() || !w.ok()) {
            EVP_PKEY_release(key);
            return internal_error(s);
        }
        // The last argument asks for the secret to go straight into the key schedule, as in the
        // KEM branch. On failure no further error is raised here.
        if (ssl_derive(s, key, s->tls_state.peer_ephemeral_key, 1) == 0) {
            EVP_PKEY_release(key);
            return EXT_RETURN_FAIL;
        }
        // Ownership of the new key passes to the connection; one left from before is released
        // first.
        EVP_PKEY_release(s->tls_state.own_ephemeral_key);
        s->tls_state.own_ephemeral_key = key;
    } else {
        unsigned char *ct = nullptr;
        size_t ct_len = 0;
        // The KEM secret goes to the key schedule as the ciphertext is made.
        if (ssl_encapsulate(s, s->tls_state.peer_ephemeral_key, &ct, &ct_len, 1) == 0) {
            return EXT_RETURN_FAIL;
        }
        if (ct_len == 0) {
            KVRL_FREE(ct);
            return internal_error(s);
        }
        {
            auto k = w.prefixed(2);
            w.put({ct, ct_len});
        }
        KVRL_FREE(ct);
        if (!body.close() || !w.ok()) {
            return internal_error(s);
        }
    }
    s->tls_state.key_exchange_done = 1;
    return EXT_RETURN_SENT;
}

// Tells the client which of its offered PSKs was taken, as the index in tick_identity. If it
// offered two and the second was chosen, the value is 1.
EXT_RETURN tls_construct_stoc_psk(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int, X509 *, size_t) {
    if (s->session_reused == 0) {
        return EXT_RETURN_NOT_SENT;
    }
    PacketWriterRef w(pkt);
    w.put_u16(TLSEXT_TYPE_pre_shared_key);
    w.put_u16(2);
    w.put_u16(static_cast<uint16_t>(s->tick_identity));
    return sent_or_fail(s, w);
}

EXT_RETURN tls_construct_stoc_early_data(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int context, X509 *,
                                         size_t) {
    // The extension has two forms. In a NewSessionTicket it carries the 4-byte limit on early data
    // for a later resumption, and a limit of 0 means leaving it out. In the handshake it is empty
    // and just confirms that this connection's early data was accepted.
    if ((context & EXT_CTX_NEW_SESSION_TICKET) != 0) {
        if (s->max_early_data == 0) {
            return EXT_RETURN_NOT_SENT;
        }
        PacketWriterRef w(pkt);
        w.put_u16(TLSEXT_TYPE_early_data);
        w.put_u16(4);
        w.put_u32(s->max_early_data);
        return sent_or_fail(s, w);
    }
    if (s->early_data_outcome != EARLY_OUTCOME_ACCEPTED) {
        return EXT_RETURN_NOT_SENT;
    }
    return put_empty(s, pkt, TLSEXT_TYPE_early_data);
}

// Tells the client that we would have liked another group better, for use in later connections.
// With usable groups A, B, C and B chosen, the list A, B, C is sent; with A chosen nothing is
// sent.
EXT_RETURN tls_construct_stoc_supported_groups(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int, X509 *, size_t) {
    if (s->tls_state.key_exchange_group == 0) {
        return EXT_RETURN_NOT_SENT;
    }
    const uint16_t *own = nullptr;
    size_t nown = 0;
    tls1_get_configured_groups(s, &own, &nown);
    if (nown == 0) {
        return internal_error(s);
    }
    // Opened at the first usable group, which must not be the one chosen.
    PacketWriterRef w(pkt);
    // Held as optionals because opening a prefix writes to the packet. Nothing may be written
    // until a usable group is found and it is known not to be the chosen one, since both of those
    // cases end in NOT_SENT.
    std::optional<PacketWriterRef::Sub> body, list;
    for (size_t i = 0; i < nown; ++i) {
        const uint16_t g = own[i];
        if (!group_in_range(s, g, s->version, s->version) || !group_passes_security(s, g, kSecopCurveSupported)) {
            continue;
        }
        if (!body) {
            if (g == s->tls_state.key_exchange_group) {
                return EXT_RETURN_NOT_SENT;  // the client's share matched our favourite
            }
            w.put_u16(TLSEXT_TYPE_supported_groups);
            body.emplace(w.prefixed(2));
            list.emplace(w.prefixed(2));
            if (!w.ok()) {
                return internal_error(s);
            }
        }
        if (!w.put_u16(g)) {
            return internal_error(s);
        }
    }
    if (!body) {
        return EXT_RETURN_NOT_SENT;
    }
    // The inner list has to be closed before the body that encloses it. Doing it by hand lets a
    // failure be reported before SENT is returned.
    if (!list->close() || !body->close()) {
        return internal_error(s);
    }
    return EXT_RETURN_SENT;
}

// ---- The others ----

int tls_parse_ctos_renegotiate(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int, X509 *, size_t) {
    PacketReader r(*pkt), data;
    if (!r.get_prefixed(1, data)) {
        return fail(s, AD_DECODE_ERROR, SSL_R_RENEGOTIATION_ENCODING_ERR);
    }
    const size_t n = s->previous_client_finished_len;
    // The client must repeat the verify data of its previous Finished. On a first handshake that
    // length is 0, so only an empty field matches, and the comparison is skipped. Lengths are
    // compared first, so the byte comparison stays inside both buffers.
    if (data.remaining() != n || (n != 0 && CRYPTO_mem_differ(data.data(), s->previous_client_finished, n) != 0)) {
        return fail(s, AD_HANDSHAKE_FAILURE, SSL_R_RENEGOTIATION_MISMATCH);
    }
    // The extension says the client renegotiates securely (RFC 5746
    // section 3.6), as the signalling suite would.
    s->tls_state.secure_renegotiation = 1;
    // Makes tls_construct_stoc_renegotiate send the answering extension.
    s->send_connection_binding = 1;
    return 1;
}

int tls_parse_ctos_server_name(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int context, X509 *, size_t) {
    PacketReader r(*pkt), list, name;
    uint8_t type = 0;
    // Exactly one entry is accepted, of type 0 (host name), and the name must fill the rest of the
    // list. A second entry would leave bytes over and is a decode error.
    if (!r.whole_prefixed(2, list) || list.empty() || !list.get_u8(type) || type != 0 ||
        !list.whole_prefixed(2, name)) {
        return fail(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
    }
    // Below TLS 1.3 a resumed session keeps the name it was made with. The new name is only
    // compared, and a difference is not fatal: servername_done becomes 0 and the name is not
    // acknowledged.
    if (s->session_reused != 0 && !tls13_in_use(s, context)) {
        const char *had = s->session != nullptr ? s->session->tlsext_hostname : nullptr;
        // strlen is compared with the received length before the bytes are, so neither buffer is
        // read past its end. A session without a name never matches.
        s->servername_done = had != nullptr && std::strlen(had) == name.remaining() &&
                                     CRYPTO_mem_differ(had, name.data(), name.remaining()) == 0
                                 ? 1
                                 : 0;
        return 1;
    }
    // Names go up to 255 bytes. An embedded zero byte is refused because the name is kept as a C
    // string, and code that reads it would see only the part before the zero.
    if (name.remaining() >= 256 || std::memchr(name.data(), 0, name.remaining()) != nullptr) {
        return fail(s, AD_UNRECOGNIZED_NAME, SSL_R_BAD_EXTENSION);
    }
    char *copy = KVRL_STRNDUP(reinterpret_cast<const char *>(name.data()), name.remaining());
    if (copy == nullptr) {
        return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    // The old name is released only once the copy exists, so a failed allocation leaves the
    // previous pointer valid.
    KVRL_FREE(s->extension_state.hostname);
    s->extension_state.hostname = copy;
    s->servername_done = 1;
    return 1;
}

int tls_parse_ctos_maxfragmentlen(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int, X509 *, size_t) {
    PacketReader r(*pkt);
    uint8_t code = 0;
    if (!r.get_u8(code) || !r.empty()) {
        return fail(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
    }
    // The code is not a length but a power of two: 1 to 4 stand for 512, 1024, 2048 and 4096 bytes
    // (RFC 6066).
    if (code < 1 || code > 4) {
        return fail(s, AD_ILLEGAL_PARAMETER, SSL_R_TLS_EXT_INVALID_MAX_FRAGMENT_LENGTH);
    }
    // Only a session still at 0xff takes the client's code. One that already has another value, as
    // a resumed session may, keeps it, and tls_construct_stoc_maxfragmentlen answers from the
    // session rather than from the request.
    if (s->session != nullptr && s->session->tlsext_max_fragment_len_mode == 0xff) {
        s->session->tlsext_max_fragment_len_mode = code;
    }
    return 1;
}

int tls_parse_ctos_session_ticket(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int, X509 *, size_t) {
    // The ticket itself is read while the ClientHello chooses a session;
    // here only the application's hook sees the extension's bytes.
    if (s->ext_session_ticket_cb == nullptr) {
        return 1;
    }
    PacketReader r(*pkt);
    // A hook that returns 0 ends the handshake with an internal error.
    if (kvrl::call_app(s->ext_session_ticket_cb, s->user_object, r.data(), static_cast<int>(r.remaining()),
                       s->ext_session_ticket_cb_arg) == 0) {
        return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    return 1;
}

int tls_parse_ctos_status_request(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int, X509 *x, size_t) {
    // The request is ignored when a session is resumed, when it arrives with a certificate, or
    // when the application has no status callback. Its bytes are not checked in these cases.
    if (s->session_reused != 0 || x != nullptr || s->base.ctx->status_cb == nullptr) {
        return 1;
    }
    PacketReader r(*pkt);
    uint8_t type = 0;
    if (!r.get_u8(type)) {
        return fail(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
    }
    // Type 1 is OCSP. Another type is not an error: -1 records that no usable request was made,
    // and the rest of the extension is left unread.
    if (type != 1) {
        s->extension_state.status_type = -1;
        return 1;
    }
    s->extension_state.status_type = 1;
    PacketReader ids, exts;
    if (!r.get_prefixed(2, ids)) {
        return fail(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
    }
    // Each responder id must be an OCSP responder id in DER filling its
    // length exactly, and a non-empty extensions field a DER list of
    // extensions filling the field: a malformed request is refused rather
    // than answered as though it were understood.
    while (!ids.empty()) {
        PacketReader id;
        if (!ids.get_prefixed(2, id) || id.empty() || !der_fills(id, [](const unsigned char **p, long n) {
                OCSP_RESPID *v = d2i_OCSP_RESPID(nullptr, p, n);
                OCSP_RESPID_free(v);
                return v != nullptr;
            })) {
            return fail(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
        }
    }
    if (!r.whole_prefixed(2, exts)) {
        return fail(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
    }
    if (!exts.empty() && !der_fills(exts, [](const unsigned char **p, long n) {
            KOVREL_SK *v = d2i_X509_EXTENSIONS(nullptr, p, n);
            KOVREL_sk_release_all(v, [](void *e) { X509_EXTENSION_free(static_cast<X509_EXTENSION *>(e)); });
            return v != nullptr;
        })) {
        return fail(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
    }
    return 1;
}

int tls_parse_ctos_alpn(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int, X509 *, size_t) {
    // The protocol is settled in the first handshake; an offer made in a renegotiation is ignored.
    if (!first_handshake(s)) {
        return 1;
    }
    PacketReader r(*pkt), list;
    // Two bytes are the smallest possible list: a length byte and a one-byte name.
    if (!r.whole_prefixed(2, list) || list.remaining() < 2) {
        return fail(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
    }
    // The walk below consumes list, so a second reader keeps the whole of it for the copy.
    const PacketReader all = list;
    while (!list.empty()) {
        PacketReader proto;
        if (!list.get_prefixed(1, proto) || proto.empty()) {
            return fail(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
        }
    }
    // The stored copy keeps the wire form with its length bytes. An offer of just "h2" is kept as
    // three bytes: 2, 'h', '2'.
    auto *copy = static_cast<unsigned char *>(KVRL_MEMDUP(all.data(), all.remaining()));
    if (copy == nullptr) {
        return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    KVRL_FREE(s->tls_state.alpn_offered);
    s->tls_state.alpn_offered = copy;
    s->tls_state.alpn_offered_len = all.remaining();
    return 1;
}

int tls_parse_ctos_use_srtp(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int, X509 *, size_t) {
    KOVREL_SK *ours = SSL_get_srtp_profile_list(&s->base);
    if (ours == nullptr) {
        return 1;  // no SRTP configured: the offer is ignored
    }
    PacketReader r(*pkt);
    uint16_t list_len = 0;
    // An odd length is refused here because the loop below counts down by two in an unsigned type;
    // it would step past zero and wrap.
    if (!r.get_u16(list_len) || (list_len & 1) != 0 || list_len > r.remaining()) {
        return fail(s, AD_DECODE_ERROR, SSL_R_BAD_SRTP_PROTECTION_PROFILE_LIST);
    }
    // The server's most preferred profile among those the client offers:
    // each offered id is searched only among our entries before the best
    // match so far.
    s->srtp_profile = nullptr;
    int bound = KOVREL_sk_count(ours);
    for (size_t left = list_len; left > 0; left -= 2) {
        uint16_t id = 0;
        if (!r.get_u16(id)) {
            return fail(s, AD_DECODE_ERROR, SSL_R_BAD_SRTP_PROTECTION_PROFILE_LIST);
        }
        // With our profiles A, B, C and an offer of C, A, B: C is found at 2 and bound becomes 2,
        // A is found at 0 and bound becomes 0, and B is then not searched for at all. The result
        // is A.
        for (int i = 0; i < bound; ++i) {
            const auto *p = static_cast<const SRTP_PROFILE_ENTRY *>(KOVREL_sk_get(ours, i));
            if (p->id == id) {
                s->srtp_profile = p;
                bound = i;
                break;
            }
        }
    }
    uint8_t mki_len = 0;
    if (!r.get_u8(mki_len)) {
        return fail(s, AD_DECODE_ERROR, SSL_R_BAD_SRTP_PROTECTION_PROFILE_LIST);
    }
    // The MKI is not used, but it must end the extension exactly.
    if (mki_len != r.remaining() || !r.skip(mki_len)) {
        return fail(s, AD_DECODE_ERROR, SSL_R_BAD_SRTP_MKI_VALUE);
    }
    return 1;
}

int tls_parse_ctos_ems(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int, X509 *, size_t) {
    if (!PacketReader(*pkt).empty()) {
        return fail(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
    }
    // The flag is the agreement itself: tls_construct_stoc_ems answers whenever it is set. With
    // the option on, the client's offer passes without error and without an answer.
    if ((s->options & kOptNoExtms) == 0) {
        s->tls_state.state_flags |= S3FLAG_EMS_USED;
    }
    return 1;
}

namespace {

// Shared by the two signature-algorithm extensions; cert selects which of the two lists is saved.
// A resumed session has its form checked but saves nothing, as no certificate is signed for.
int parse_sigalgs(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, int cert) {
    PacketReader r(*pkt), list;
    if (!r.whole_prefixed(2, list) || list.empty()) {
        return fail(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
    }
    if (s->session_reused != 0) {
        return 1;
    }
    if (tls1_save_peer_sigalgs(s, list, cert) == 0) {
        return fail(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
    }
    return 1;
}

}  // namespace

int tls_parse_ctos_sig_algs(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int, X509 *, size_t) {
    return parse_sigalgs(s, pkt, 0);
}

int tls_parse_ctos_sig_algs_cert(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int, X509 *, size_t) {
    return parse_sigalgs(s, pkt, 1);
}

namespace {

// The client's list of certificate types (1-byte length, non-empty).
int read_type_list(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, PacketReader &list, uint8_t &state) {
    PacketReader r(*pkt);
    if (!r.whole_prefixed(1, list) || list.empty()) {
        // The state is a reference to the field of the extension being read: 0 is not negotiated,
        // 1 is agreed and 2 is no agreement or a malformed list.
        state = 2;
        return fail(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
    }
    return 1;
}

}  // namespace

int tls_parse_ctos_client_cert_type(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int, X509 *, size_t) {
    // Without configured types the extension counts as absent, and the type goes back to 0, X.509.
    if (s->client_cert_type == nullptr) {
        s->extension_state.client_cert_type = 0;
        s->extension_state.client_cert_type_state = 0;
        return 1;
    }
    PacketReader list;
    if (read_type_list(s, pkt, list, s->extension_state.client_cert_type_state) == 0) {
        return 0;
    }
    uint8_t t = 0;
    // The first type in the client's order that we also have is taken;
    // tls_parse_ctos_server_cert_type instead follows our own order.
    while (list.get_u8(t)) {
        if (std::memchr(s->client_cert_type, t, s->client_cert_type_len) != nullptr) {
            s->extension_state.client_cert_type = t;
            s->extension_state.client_cert_type_state = 1;
            return 1;
        }
    }
    // A mismatch is not fatal yet, because it matters only if a client certificate is requested.
    // tls_construct_stoc_client_cert_type decides that once it is known.
    s->extension_state.client_cert_type_state = 2;
    return 1;
}

int tls_parse_ctos_server_cert_type(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int, X509 *, size_t) {
    if (s->server_cert_type == nullptr) {
        s->extension_state.server_cert_type = 0;
        s->extension_state.server_cert_type_state = 0;
        return 1;
    }
    PacketReader list;
    if (read_type_list(s, pkt, list, s->extension_state.server_cert_type_state) == 0) {
        return 0;
    }
    // Our order decides here: with ours {2, 0} and the client's {0, 2} the result is 2. The
    // client's list is known not to be empty, as read_type_list refuses that.
    for (size_t i = 0; i < s->server_cert_type_len; ++i) {
        if (std::memchr(list.data(), s->server_cert_type[i], list.remaining()) != nullptr) {
            s->extension_state.server_cert_type = s->server_cert_type[i];
            s->extension_state.server_cert_type_state = 1;
            return 1;
        }
    }
    s->extension_state.server_cert_type_state = 2;
    // Unlike the client's type, this mismatch ends the handshake at once: the server would have no
    // certificate in a form that the client accepts.
    return fail(s, AD_UNSUPPORTED_CERTIFICATE, SSL_R_BAD_EXTENSION);
}

int tls_parse_ctos_ech(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int, X509 *, size_t) {
    if (!kvrl::ech::server_keys(s) || s->ech.ech_grease == 1) {
        return 1;  // no ECH keys, or an offer we could not open: GREASE to us
    }
    // The outer offer was read before the ClientHello was parsed; what can
    // stand here is only the inner marker of a hello we decrypted (or one
    // relayed to us by a front end).
    if (s->ech.ech_attempted_type != KVRL_ECH_CURRENT_VERSION) {
        return fail(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION);
    }
    PacketReader r(*pkt);
    uint8_t type = 0;
    // The inner form is a single byte of value 1. More or fewer bytes are a decode error, while
    // another value is well formed but illegal here.
    if (r.remaining() != 1 || !r.get_u8(type)) {
        return fail(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
    }
    if (type != 1) {
        return fail(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION);
    }
    s->ech.ech_inner_ext_seen = 1;
    // The marker is legitimate only if we decrypted the hello ourselves or act as the back end of
    // a front end that did.
    if (s->ech.ech_success != 1 && s->ech.ech_backend != 1) {
        return fail(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION);
    }
    return 1;
}

EXT_RETURN tls_construct_stoc_renegotiate(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int, X509 *, size_t) {
    if (s->send_connection_binding == 0) {
        return EXT_RETURN_NOT_SENT;
    }
    PacketWriterRef w(pkt);
    w.put_u16(TLSEXT_TYPE_renegotiate);
    {
        // The inner braces end data and then body, in reverse order of declaration, so both
        // lengths are final before the writer is checked. With both Finished values empty the body
        // is a single zero byte; with 12 bytes each, data is 24 bytes and the body 25.
        auto body = w.prefixed(2);
        auto data = w.prefixed(1);
        w.put({s->previous_client_finished, s->previous_client_finished_len});
        w.put({s->previous_server_finished, s->previous_server_finished_len});
    }
    return sent_or_fail(s, w);
}

EXT_RETURN tls_construct_stoc_server_name(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int context, X509 *,
                                          size_t) {
    // The empty answer means that the name was used. It is left out for a session resumed below
    // TLS 1.3, even if the name matched.
    if (s->servername_done != 1 || (s->session_reused != 0 && !tls13_in_use(s, context))) {
        return EXT_RETURN_NOT_SENT;
    }
    return put_empty(s, pkt, TLSEXT_TYPE_server_name);
}

EXT_RETURN tls_construct_stoc_maxfragmentlen(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int, X509 *, size_t) {
    const uint8_t code = s->session != nullptr ? s->session->tlsext_max_fragment_len_mode : 0;
    // Catches a missing session, which gives 0, as well as the value 0xff of a session for which
    // no code was agreed.
    if (code < 1 || code > 4) {
        return EXT_RETURN_NOT_SENT;
    }
    PacketWriterRef w(pkt);
    w.put_u16(TLSEXT_TYPE_max_fragment_length);
    w.put_u16(1);
    w.put_u8(code);
    return sent_or_fail(s, w);
}

EXT_RETURN tls_construct_stoc_ec_pt_formats(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int, X509 *, size_t) {
    const SSL_CIPHER_SUITE *cs = suite_of(s);
    const bool ec =
        cs != nullptr && ((cs->kx_bits & kvrl::ciph::kKxECDHE) != 0 || (cs->auth_bits & kvrl::ciph::kAuthECDSA) != 0);
    if (!ec || s->ext_peer_point_formats == nullptr) {
        return EXT_RETURN_NOT_SENT;
    }
    // A client that sends a list of formats must include 0, the uncompressed format, which each
    // side has to support. This is checked here rather than on parsing because it matters only
    // once an elliptic-curve suite has been chosen.
    if (std::memchr(s->ext_peer_point_formats, 0, s->ext_peer_point_formats_len) == nullptr) {
        kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_TLS_INVALID_ECPOINTFORMAT_LIST);
        return EXT_RETURN_FAIL;
    }
    const unsigned char *formats = nullptr;
    size_t nformats = 0;
    tls1_point_format_list(s, &formats, &nformats);
    PacketWriterRef w(pkt);
    w.put_u16(TLSEXT_TYPE_ec_point_formats);
    {
        auto body = w.prefixed(2);
        auto list = w.prefixed(1);
        w.put({formats, nformats});
    }
    return sent_or_fail(s, w);
}

EXT_RETURN tls_construct_stoc_session_ticket(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int, X509 *, size_t) {
    // A server that verifies clients but has no session id context gets no ticket, as the resumed
    // session could not be tied to the context in which the client was verified. Clearing
    // ticket_expected keeps the connection from counting on a ticket that the client was not told
    // about.
    if (s->extension_state.ticket_expected == 0 || kvrl::ssl::tls_ticket_use_allowed(s) == 0 ||
        ((s->verify_mode & SSL_VERIFY_PEER) != 0 && s->session_id_context_length == 0)) {
        s->extension_state.ticket_expected = 0;
        return EXT_RETURN_NOT_SENT;
    }
    return put_empty(s, pkt, TLSEXT_TYPE_session_ticket);
}

EXT_RETURN tls_construct_stoc_status_request(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int context, X509 *,
                                             size_t chainidx) {
    if ((context & EXT_CTX_CERTIFICATE_REQUEST) != 0 || s->extension_state.status_expected == 0) {
        return EXT_RETURN_NOT_SENT;
    }
    const OCSP_RESPONSE *resp = get_ocsp_response_for_cert(s, chainidx);
    if (resp == nullptr) {
        return EXT_RETURN_NOT_SENT;
    }
    PacketWriterRef w(pkt);
    w.put_u16(TLSEXT_TYPE_status_request);
    {
        auto body = w.prefixed(2);
        // In TLS 1.3 the response travels inside this extension, per certificate. In older
        // versions the body stays empty and only announces a separate CertificateStatus message.
        // The writer is checked first because the response is written through the raw packet.
        if (tls13_in_use(s, context) && (!w.ok() || tls_construct_cert_status_body(s, resp, w.raw()) == 0)) {
            return internal_error(s);
        }
    }
    return sent_or_fail(s, w);
}

EXT_RETURN tls_construct_stoc_next_proto_neg(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int, X509 *, size_t) {
    const bool seen = s->next_proto_seen != 0;
    // The flag changes meaning here: on entry it says that the client asked, on return that we
    // advertised. It is cleared first and set again only after the list is written, so no early
    // return leaves it on.
    s->next_proto_seen = 0;
    SSL_CTX *ctx = s->base.ctx;
    if (!seen || ctx->npn_advertised_cb == nullptr) {
        return EXT_RETURN_NOT_SENT;
    }
    const unsigned char *data = nullptr;
    unsigned int len = 0;
    // A non-zero result from the callback means that there is nothing to advertise, and is not an
    // error.
    if (kvrl::call_app(ctx->npn_advertised_cb, s->user_object, &data, &len, ctx->npn_advertised_cb_arg) != 0) {
        return EXT_RETURN_NOT_SENT;
    }
    PacketWriterRef w(pkt);
    w.put_u16(TLSEXT_TYPE_next_proto_neg);
    {
        auto body = w.prefixed(2);
        w.put({data, len});
    }
    if (!w.ok()) {
        return internal_error(s);
    }
    s->next_proto_seen = 1;
    return EXT_RETURN_SENT;
}

EXT_RETURN tls_construct_stoc_alpn(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int, X509 *, size_t) {
    if (s->tls_state.alpn_chosen == nullptr) {
        return EXT_RETURN_NOT_SENT;
    }
    PacketWriterRef w(pkt);
    w.put_u16(TLSEXT_TYPE_application_layer_protocol_negotiation);
    {
        // The answer uses the client's list format but holds just one name. For "h2" the name with
        // its length byte takes 3 bytes, the list length is 3 and the extension length is 5.
        auto body = w.prefixed(2);
        auto list = w.prefixed(2);
        auto proto = w.prefixed(1);
        w.put({s->tls_state.alpn_chosen, s->tls_state.alpn_chosen_len});
    }
    return sent_or_fail(s, w);
}

EXT_RETURN tls_construct_stoc_use_srtp(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int, X509 *, size_t) {
    const auto *p = static_cast<const SRTP_PROFILE_ENTRY *>(s->srtp_profile);
    if (p == nullptr) {
        return EXT_RETURN_NOT_SENT;
    }
    PacketWriterRef w(pkt);
    w.put_u16(TLSEXT_TYPE_use_srtp);
    {
        auto body = w.prefixed(2);
        // The profile list always holds one entry, so its length is 2, and the body comes to 5
        // bytes with the empty MKI.
        w.put_u16(2);
        w.put_u16(static_cast<uint16_t>(p->id));
        w.put_u8(0);  // no MKI
    }
    return sent_or_fail(s, w);
}

EXT_RETURN tls_construct_stoc_etm(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int, X509 *, size_t) {
    if (s->kex.use_etm == 0) {
        return EXT_RETURN_NOT_SENT;
    }
    // The client's offer was noted before the suite was known. For a suite to which
    // encrypt-then-MAC does not apply, the flag must be cleared as well as the answer left out, or
    // we would act on something the client was never told.
    if (!etm_applies(suite_of(s))) {
        s->kex.use_etm = 0;
        return EXT_RETURN_NOT_SENT;
    }
    return put_empty(s, pkt, TLSEXT_TYPE_encrypt_then_mac);
}

EXT_RETURN tls_construct_stoc_ems(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int, X509 *, size_t) {
    if ((s->tls_state.state_flags & S3FLAG_EMS_USED) == 0) {
        return EXT_RETURN_NOT_SENT;
    }
    return put_empty(s, pkt, TLSEXT_TYPE_extended_master_secret);
}

namespace {

// True if a client certificate may be wanted during the handshake or after it.
bool asks_client_cert(SSL_CONNECTION *s) {
    return s->pha_state == PHA_OFFER_RECEIVED || server_wants_cert_request(s) != 0;
}

EXT_RETURN put_type(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, uint16_t ext, uint8_t type) {
    PacketWriterRef w(pkt);
    w.put_u16(ext);
    w.put_u16(1);
    w.put_u8(type);
    return sent_or_fail(s, w);
}

}  // namespace

EXT_RETURN tls_construct_stoc_client_cert_type(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int, X509 *, size_t) {
    // The mismatch that the parser let pass becomes fatal here, because a certificate will be or
    // may be requested and there is no common type for it.
    if (s->extension_state.client_cert_type_state == 2 && asks_client_cert(s)) {
        kvrl_statem_fatal_error(s, AD_UNSUPPORTED_CERTIFICATE, SSL_R_BAD_EXTENSION);
        return EXT_RETURN_FAIL;
    }
    // The agreed type is answered whatever it is: X.509 (0) as well.
    if (s->extension_state.client_cert_type_state == 1 && s->client_cert_type != nullptr && asks_client_cert(s)) {
        return put_type(s, pkt, TLSEXT_TYPE_client_certificate_type, s->extension_state.client_cert_type);
    }
    // Reached when no type was agreed or no certificate is wanted. Both fields are reset so that
    // later code falls back to X.509, the type that holds when the extension is not answered.
    s->extension_state.client_cert_type = 0;
    s->extension_state.client_cert_type_state = 0;
    return EXT_RETURN_NOT_SENT;
}

EXT_RETURN tls_construct_stoc_server_cert_type(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int, X509 *, size_t) {
    if (s->extension_state.server_cert_type_state == 1 && s->server_cert_type != nullptr) {
        return put_type(s, pkt, TLSEXT_TYPE_server_certificate_type, s->extension_state.server_cert_type);
    }
    // Without an answer the client expects X.509, so the stored type is put back to 0 to match.
    s->extension_state.server_cert_type = 0;
    s->extension_state.server_cert_type_state = 0;
    return EXT_RETURN_NOT_SENT;
}

EXT_RETURN tls_construct_stoc_ech(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int context, X509 *, size_t) {
    // A back end answers a relayed inner hello without ECH keys of its
    // own: the HelloRetryRequest's signal goes here all the same.
    if (s->ech.ech_attempted_type != KVRL_ECH_CURRENT_VERSION) {
        // Covers a client that made no ECH offer of the current version; an answer would be
        // unsolicited.
        return EXT_RETURN_NOT_SENT;
    }
    SSL_ECH_STATE &e = s->ech;
    PacketWriterRef w(pkt);
    if ((context & EXT_CTX_HELLO_RETRY_REQUEST) != 0) {
        if (e.ech_attempted != 1) {
            return EXT_RETURN_NOT_SENT;
        }
        // An accepting server's signal is written over these zeros once
        // the message is whole; otherwise random bytes stand there, so that
        // a HelloRetryRequest looks the same either way.
        unsigned char signal[8] = {};
        // Random bytes are drawn only when we neither decrypted the offer nor act as a back end.
        // In the accepting cases the zeros must stay until the real signal replaces them.
        if (e.ech_success != 1 && e.ech_backend != 1 &&
            RAND_bytes_ex(s->base.ctx->libctx, signal, sizeof(signal), 256) != 1) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            return EXT_RETURN_FAIL;
        }
        w.put_u16(TLSEXT_TYPE_encrypted_client_hello);
        w.put_u16(8);
        w.put(signal);
        return sent_or_fail(s, w);
    }
    // Outside a HelloRetryRequest only a client whose offer we could not open gets an answer: our
    // current configurations, so that it can try again with the right key. A server without keys
    // has nothing to offer.
    if (e.ech_grease != 1 || !kvrl::ech::server_keys(s)) {
        return EXT_RETURN_NOT_SENT;
    }
    unsigned char *retry = nullptr;
    size_t retry_len = 0;
    if (ech_collect_retry_configs(s, &retry, &retry_len) != 1) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return EXT_RETURN_FAIL;
    }
    if (retry_len == 0) {
        return EXT_RETURN_NOT_SENT;
    }
    w.put_u16(TLSEXT_TYPE_encrypted_client_hello);
    {
        // The configurations go out as a list with its own 2-byte length inside the extension's.
        // For 70 bytes of configurations the list length is 70 and the extension length 72.
        auto body = w.prefixed(2);
        auto list = w.prefixed(2);
        w.put({retry, retry_len});
    }
    // Released once written and before the writer is checked, so the failure path does not leak
    // it.
    KVRL_FREE(retry);
    return sent_or_fail(s, w);
}

EXT_RETURN tls_construct_stoc_cryptopro_bug(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int, X509 *, size_t) {
    // The fixed answer of old GOST clients: three object identifiers
    // (1.2.643.2.2.9, 1.2.643.2.2.22, 1.2.643.2.2.23) in a DER sequence.
    static constexpr uint8_t kBody[36] = {0xfd, 0xe8, 0x00, 0x20, 0x30, 0x1e, 0x30, 0x08, 0x06, 0x06, 0x2a, 0x85,
                                          0x03, 0x02, 0x02, 0x09, 0x30, 0x08, 0x06, 0x06, 0x2a, 0x85, 0x03, 0x02,
                                          0x02, 0x16, 0x30, 0x08, 0x06, 0x06, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x17};
    const SSL_CIPHER_SUITE *cs = suite_of(s);
    // Only the low 16 bits of the suite's id are compared, as the two-byte number used on the
    // wire. Both conditions are needed: one of these two suites and the application's option.
    if (cs == nullptr || ((cs->id & 0xffff) != 0x0080 && (cs->id & 0xffff) != 0x0081) ||
        (s->options & kOptCryptoproTlsextBug) == 0) {
        return EXT_RETURN_NOT_SENT;
    }
    PacketWriterRef w(pkt);
    // Unlike in the other constructors no type or length is written first; the table goes out as
    // it stands.
    w.put(kBody);
    return sent_or_fail(s, w);
}
