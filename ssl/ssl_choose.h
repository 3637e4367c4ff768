// What a connection can negotiate with the material it holds: the groups it
// shares with the peer, the suites its key slots and settings can serve
// (the key-exchange and authentication masks), whether each key slot's
// certificate, key and chain suit the peer (the validity words), and the
// server's choice of a suite from the client's offer.
//
// Every decision here also asks the connection's security callback; none of
// these calls raises an error or an alert by itself.
#ifndef KOVREL_SSL_SSL_CHOOSE_H
#define KOVREL_SSL_SSL_CHOOSE_H

#include "ssl_local.h"

#include <cstddef>
#include <cstdint>

// ---- Shared groups ----

// The security callback's answer for a group of the context's table with
// the given operation (its strength, object number and the two id bytes);
// 0 for an id the table lacks.
int tls1_group_passes_security(const SSL_CONNECTION *s, uint16_t group_id, int op);

// Family filters of tls1_find_shared_group.
inline constexpr int kGroupsFiniteField = 0;  // ids 256 to 511 only
inline constexpr int kGroupsCurves = 1;       // every other id
inline constexpr int kGroupsAll = 2;

// Server side: the nmatch-th group (from 0) shared with the peer, in the
// peer's order (the own order with the server-preference option), among
// those of the family, in the context's table, accepted by the security
// callback and usable at the negotiated version; nmatch -1 gives their
// count, -2 the group to use (fixed by the suite in a Suite B mode).  0 when
// there is none, and always on a client.
int tls1_find_shared_group(SSL_CONNECTION *s, int nmatch, int family);

// Whether the group may be used with this peer: a Suite B suite's own
// curve only; with check_own in the own list in force; in the context's
// table and accepted by the security callback; on a server in the peer's
// list when it sent one.
int tls1_check_group_allowed(const SSL_CONNECTION *s, uint16_t group_id, int check_own);

// Whether a DHE suite may be chosen: a finite-field group is shared, or the
// peer named none at all.
int tls1_dhe_group_acceptable(SSL_CONNECTION *s);
// Whether an ECDHE key exchange is possible with the suite (its id,
// 0x03000000 | wire code): a curve is shared; in a Suite B mode the suite's
// own curve must be allowed.
int tls1_ecdhe_possible(SSL_CONNECTION *s, uint32_t suite_id);

// The object number of the key's group name, 0 when it has none.
int ssl_get_pkey_group_nid(const EVP_PKEY *key);

// The EC point formats this side offers: uncompressed only, or with the
// legacy option also the two compressed forms (the binary one not in a
// Suite B mode).
void tls1_point_format_list(const SSL_CONNECTION *s, const unsigned char **formats, size_t *len);

// ---- The server's suite choice ----

// The suite the server uses, from the client's offer clnt and its own
// enabled list srvr; an element of the allowed list (the server's unless it
// has the preference), or null when they share nothing usable.  Below TLS
// 1.3 it first evaluates the key slots and computes the masks.
const SSL_CIPHER_SUITE *ssl3_select_cipher(SSL_CONNECTION *s, KOVREL_SK *clnt, KOVREL_SK *srvr);

namespace kvrl::ssl {

// Bits of a key slot's validity word.
constexpr uint32_t slot_valid = 0x1;
constexpr uint32_t slot_sign = 0x2;
constexpr uint32_t slot_ee_signature = 0x10;
constexpr uint32_t slot_ca_signature = 0x20;
constexpr uint32_t slot_ee_param = 0x40;
constexpr uint32_t slot_ca_param = 0x80;
constexpr uint32_t slot_explicit_sign = 0x100;
constexpr uint32_t slot_issuer_name = 0x200;
constexpr uint32_t slot_cert_type = 0x400;
constexpr uint32_t slot_suiteb = 0x800;
constexpr uint32_t slot_rpk = 0x1000;

// Index arguments of tls1_evaluate_chain besides a slot number.
constexpr int evaluate_given = -1;    // the certificate, key and chain given
constexpr int evaluate_current = -2;  // the current key slot

// Server side: stores the key-exchange and authentication masks of the
// suites the connection's key slots and settings can serve in
// tls_state.mask_k and mask_a (nothing without a certificate record).
void ssl_set_key_masks(SSL_CONNECTION *s);

// 1 when the suite must not be used: its kinds are disabled for the client,
// no version is enabled, QUIC allows only the TLS 1.3 AEAD suites, its
// version range misses the enabled one, or the security callback refuses
// it with the operation.
int ssl_cipher_is_disabled(const SSL_CONNECTION *s, const SSL_CIPHER_SUITE *c, int op);
// Adds to *mask the authentication kinds (RSA, DSS, ECDSA) that no
// signature algorithm of the own list in force can serve.
void ssl_compute_disabled_auth_mask(uint32_t *mask, const SSL_CONNECTION *s, int op);
// Computes the client's disabled kinds and its enabled version range: 1, or
// 0 when no version is enabled.
int ssl_compute_client_disabled(SSL_CONNECTION *s);

// Whether the certificate's signature algorithm suits the peer: implied -1
// or a self-signed certificate pass; another non-zero implied number must
// match; else the peer's certificate-signature list (TLS 1.3) or the shared
// list must hold it.
int tls1_check_cert_signature_alg(const SSL_CONNECTION *s, X509 *x, int implied);
// Whether the certificate key's curve may be used (a key of another type
// passes; no key fails); in a Suite B mode an end-entity curve needs the
// matching ECDSA digest in the shared list.
int tls1_check_cert_ec_group(const SSL_CONNECTION *s, X509 *x, int is_ee);
// Whether the certificate's issuer is one of the names.
int ssl_issuer_in_ca_names(const KOVREL_SK *names, X509 *x);

// The validity bits of a key slot (idx 0 and up, or evaluate_current) or of
// the material given (evaluate_given, which needs certificate and key and
// stores nothing).
uint32_t tls1_evaluate_chain(SSL_CONNECTION *s, X509 *x, EVP_PKEY *pk, KOVREL_SK *chain, int idx);
// Evaluates the nine built-in slots in order, storing each slot's word.
void tls1_evaluate_all_chains(SSL_CONNECTION *s);

// The connection's validity words (one per key slot), made on first use;
// null when memory runs out.
uint32_t *key_slot_validity(SSL_CONNECTION *s);

}  // namespace kvrl::ssl

#endif
