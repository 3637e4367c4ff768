// Groups and signature algorithms on contexts and connections (the records
// of ssl_local.h): the steps context and connection creation and release
// take, and the lists in force.
#pragma once

#include "ssl_groups.h"
#include "ssl_local.h"

// The group table of a context.  ssl_load_groups asks every active
// provider for its "TLS-GROUP" entries and installs the default group list
// through the context's control command: 1, or 0 (a provider's walk
// failed, a malformed entry, no memory).  add_provider_groups reads one
// entry: 1 when read (also when its key management cannot be fetched, and
// the entry is skipped), 0 with "passed invalid argument" on a malformed
// entry.
int ssl_load_groups(SSL_CTX *ctx);
int add_provider_groups(const KVRL_PARAM params[], SSL_CTX *ctx);
// Frees the records; the table becomes empty.
void ssl_release_groups(SSL_CTX *ctx);
// Context release: frees the tables and the context's lists.
void ssl_ctx_release_groups_and_sigalgs(SSL_CTX *ctx);

// Parses a group list (see the grammar in t1_groups_list.cpp) against the
// context's table.  When any out-parameter is missing the text is only
// checked; otherwise on success the old lists are freed and replaced.  1,
// or 0 with the lists kept.
int tls1_set_groups_list(const SSL_CTX *ctx, uint16_t **grpext, size_t *grpextlen, uint16_t **ksext, size_t *ksextlen,
                         uint32_t **tplext, size_t *tplextlen, const char *str);
// Sets the lists from object identifier numbers (curves of the fixed
// table): groups in the given order, key shares {0}, one tuple.  1, or 0
// for an empty or repeated list or a number without a usable group id.
int tls1_set_groups(uint16_t **grpext, size_t *grpextlen, uint16_t **ksext, size_t *ksextlen, uint32_t **tplext,
                    size_t *tplextlen, const int *groups, size_t ngroups);

// The group-list text setters of a context and of a connection (the
// connection's table is its context's).  1, or 0 with the lists kept.
int ssl_ctx_set_groups_list(SSL_CTX *ctx, const char *text);
int ssl_connection_set_groups_list(SSL_CONNECTION *s, const char *text);

// Connection creation: copies of the context's three lists.  1, or 0 on
// allocation failure.
int ssl_connection_copy_group_lists(SSL_CONNECTION *s);
// Connection release: its lists, the peer's lists and the shared list.
void ssl_connection_release_groups_and_sigalgs(SSL_CONNECTION *s);
// Connection reset: the peer's lists and the shared list.
void ssl_connection_clear_peer_lists(SSL_CONNECTION *s);

// The lists in force on a connection (the connection's own, else the
// context's); the arrays are borrowed.
void tls1_get_configured_groups(const SSL_CONNECTION *s, const uint16_t **groups, size_t *len);
void tls1_key_share_group_list(const SSL_CONNECTION *s, const uint16_t **ids, size_t *len);
void tls1_get_group_tuples(const SSL_CONNECTION *s, const uint32_t **tuples, size_t *len);

// The context's first record with the id, or null; that record's name.
const TLS_GROUP_RECORD *tls1_group_info_by_id(const SSL_CTX *ctx, uint16_t group_id);
const char *tls1_group_id_to_name(const SSL_CTX *ctx, uint16_t group_id);

// Whether the group may be used somewhere in [lowest, highest] on the
// connection (its DTLS limits for DTLS methods, versions compared in
// protocol order).  okfortls13 (optional) says whether it may be used with
// (D)TLS 1.3 when highest is that version; rec (optional) gets the record
// even when the answer is no.
int tls1_check_group_version_range(const SSL_CONNECTION *s, uint16_t group_id, int lowest, int highest, int *okfortls13,
                                   const TLS_GROUP_RECORD **rec);

// The signature-algorithm table of a context.  ssl_load_provider_sigalgs
// reads every active provider's "TLS-SIGALG" entries (a malformed entry
// ends only that provider's list) and makes one key kind per kept
// algorithm: 1, or 0 when the walk fails or memory runs out.
// add_provider_sigalgs reads one entry of the provider asked: 1 when read
// (also when dropped), 0 with "passed invalid argument" on a malformed
// entry.  ssl_build_sigalg_table makes the rows (the built-in ones probed
// against the context's digest table and providers, then one per provider
// algorithm) and the default list: 1, or 0 on allocation failure.
int ssl_load_provider_sigalgs(SSL_CTX *ctx);
int add_provider_sigalgs(const KVRL_PARAM params[], SSL_CTX *ctx, const KVRL_PROVIDER *provider);
int ssl_build_sigalg_table(SSL_CTX *ctx);
// Frees the provider records and key kinds, the rows and the default list.
void ssl_release_sigalgs(SSL_CTX *ctx);

// The first row with the code of the context's table (the built-in rows
// when ctx is null or has no table), or null.
const TLS_SIGALG_RECORD *tls1_lookup_sigalg(const SSL_CTX *ctx, uint16_t code);

// Parses a signature-algorithm list against the context's table (the
// built-in rows when ctx is null).  Without a certificate record the text
// is only checked; otherwise on success the codes replace the record's
// client_sigalgs (client) or configured_sigalgs.  1, or 0 with the list
// kept.
int tls1_set_sigalgs_list(SSL_CTX *ctx, SSL_CERT *cert, const char *text, int client);
// The same from (digest number, key-type number) pairs of built-in rows.
int tls1_set_sigalgs_from_pairs(SSL_CERT *cert, const int *pairs, size_t len, int client);
// Replaces the record's client_sigalgs (client) or configured_sigalgs with
// a copy of the codes.  1, or 0 on allocation failure with the list kept.
int tls1_store_sigalg_list(SSL_CERT *cert, const uint16_t *codes, size_t count, int client);

// Saves the peer's signature_algorithms (cert 0) or
// signature_algorithms_cert (cert 1) vector: its first 128 codes are read
// and kept, the rest is left unread.  1, also without reading for methods that negotiate
// no signature algorithms; 0 without a certificate record or for a vector
// of odd or zero length.
int tls1_save_peer_sigalgs(SSL_CONNECTION *s, kvrl::PacketReader &pkt, int cert);
