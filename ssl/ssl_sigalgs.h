// Signature algorithms on a connection: which rows of the context's table
// may be used at the connection's version and security level, the lists
// this side offers and shares with the peer, the algorithm and key slot of
// the own signature, and the check of the algorithm the peer signed with.
//
// The lists are those of ssl_groups.h (codes; each code stands for its
// first row in the context's table); the key slots and their validity
// words those of ssl_cert.h.  Every fatal refusal goes through the
// handshake's fatal-error path with its alert; the questions (passes,
// usable, find) answer without raising anything.
#pragma once

#include "ssl_groups.h"
#include "ssl_local.h"

#include <cstddef>
#include <cstdint>

// Bits of a key slot's validity word that the signature-algorithm choice
// sets: the slot may sign, and a shared algorithm says so explicitly.
inline constexpr uint32_t kSlotValidSign = 0x2;
inline constexpr uint32_t kSlotExplicitSign = 0x100;

// The constant row that stands for the signature of RSA keys before
// TLS 1.2 (MD5-SHA1, no code point).  It is never part of a context's table.
const TLS_SIGALG_RECORD *tls1_legacy_rsa_sigalg();

// The digest of a row from the context's digest table: 1 with *md (null
// for a row without a digest), 0 when the row is null or its digest is not
// available.  md may be null to ask only.
int tls1_lookup_sigalg_md(const SSL_CTX *ctx, const TLS_SIGALG_RECORD *row, const EVP_MD **md);

// Whether the row may be used at the connection's negotiated version (for
// the any-version methods: anywhere in the configured range).
bool tls12_sigalg_fits_version(const SSL_CONNECTION *s, const TLS_SIGALG_RECORD *row);

// Whether the row may be used at all: usable, not DSA at TLS 1.3, not a
// weak digest for a client that offers only TLS 1.3, its key kind not
// disabled, GOST only where a GOST suite may be negotiated, and accepted by
// the security callback under op (0x5000b, 0x5000c or 0x5000d) with its
// strength.  1 or 0.
int tls12_sigalg_passes_security(const SSL_CONNECTION *s, int op, const TLS_SIGALG_RECORD *row);

// The list this side uses (sent 0) or sends (sent 1): the Suite B list in a
// Suite B mode, else the client-authentication list when sent equals the
// server flag and it is set, else the configured list, else the context's
// default list.  The array is borrowed; the result is its length.
size_t tls12_sigalg_list_in_force(const SSL_CONNECTION *s, int sent, const uint16_t **list);

// Recomputes the shared list (rows in the walked list's order: the peer's
// unless the server prefers its own or Suite B is on).  1, or 0 on
// allocation failure with the list empty.
int tls1_compute_shared_sigalgs(SSL_CONNECTION *s);

// Writes each code that is usable, fits the version and passes the
// security check (0x5000b) as a 16-bit value.  1 when at least one written
// code is valid for the version (at TLS 1.3 neither PKCS#1 nor SHA-1 or
// SHA-224); else 0 with "no suitable signature algorithm" (0 at once when
// the writer refuses a value).
int tls12_copy_sigalgs(const SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, const uint16_t *codes, size_t count);

// The algorithm a key slot implies when no list was negotiated (idx -1:
// the slot this handshake uses), or null.  The row passes the security
// check (0x5000b).
const TLS_SIGALG_RECORD *tls1_default_sigalg_for_slot(const SSL_CONNECTION *s, int idx);

// Records the algorithm the peer's key implies as the peer's: 1, or 0
// (nothing raised) when none applies.
int tls1_set_peer_default_sigalg(SSL_CONNECTION *s, const EVP_PKEY *pkey);

// Whether the key can sign with the row's digest and the certificate's own
// signature is one the peer's signature_algorithms_cert list accepts (a
// raw public key of this side needs no certificate).  1 or 0.
int tls1_cert_usable_with_sigalg(const SSL_CONNECTION *s, const TLS_SIGALG_RECORD *row, X509 *x, EVP_PKEY *pkey);

// The first shared row a TLS 1.3 signature may use with the certificate
// and key given, or (both null) with some key slot of the connection; null
// when none fits.
const TLS_SIGALG_RECORD *tls13_find_sigalg_for_cert(const SSL_CONNECTION *s, X509 *x, EVP_PKEY *pkey);

// Chooses the algorithm and key slot of the own signature (the slot becomes
// the certificate record's current one).  1 on success, also when no
// signature is needed and, with fatalerrs 0, when nothing fits (nothing
// chosen then); 0 after a fatal error: handshake_failure (40) "no suitable
// signature algorithm" or "wrong signature type", internal_error (80) "no
// suitable signature algorithm" before TLS 1.2.
int tls_choose_sigalg(SSL_CONNECTION *s, int fatalerrs);

// The check of the algorithm the peer signed with (RFC 8446 section 4.2.3,
// RFC 5246 section 7.4.1.4.1): a usable row for the version and the key,
// one this side offered (SHA-1 unoffered only outside strict and Suite B
// modes), accepted by the security callback.  1 with the row recorded as
// the peer's; 0 after a fatal error: illegal_parameter (47) "wrong
// signature type" or "wrong curve" for a row that does not fit the key,
// handshake_failure (40) "wrong signature type" for one not offered or
// refused, "unknown digest" for a digest the context lacks; -1 for a
// provider key whose slot has no key type.
int tls12_check_peer_sigalg(SSL_CONNECTION *s, uint16_t sig, EVP_PKEY *pkey);

// After the peer's list arrived (the client after CertificateRequest, the
// server after ClientHello): the shared list, and 0x102 on each key slot a
// shared row serves.  1, or 0 on allocation failure.
int tls1_process_peer_sigalgs(SSL_CONNECTION *s);

// The server after ClientHello: as tls1_process_peer_sigalgs, or without
// any list from the client the slots whose implied algorithm is in the own
// list get 0x2.  1, or 0 after a fatal error: handshake_failure (40) "no
// shared signature algorithms", internal_error (80).
int tls1_set_server_sigalgs(SSL_CONNECTION *s);

// Whether the own list (the configured one, else the context's default
// list) holds a usable ECDSA row that requires the curve.  1 or 0.
int tls1_sigalg_list_has_ec_curve(const SSL_CONNECTION *s, int curve_nid);

// The object number of an EC key's curve, 0 for other keys (and none).
int ssl_key_curve_nid(const EVP_PKEY *pk);
