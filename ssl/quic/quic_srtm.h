// The stateless-reset token manager of a port: the tokens (RFC 9000
// section 10.3) that peers announced for their connection IDs, per channel
// and sequence number, and which channel a received token belongs to.
// Tokens are looked up by their AES-128-ECB encryption under a key drawn
// at creation, so the table's layout tells nothing about the tokens and a
// peer cannot aim tokens at one bucket.  After a failed table insertion
// the manager refuses everything but freeing.  Used under the engine mutex
// only; never raises errors.
#pragma once

#include "quic_wire.h"

#include <kovrel/crypto.h>

struct QUIC_CHANNEL;
struct QUIC_SRTM;

// Null when the key, the cipher or a table cannot be had.
QUIC_SRTM *kvrl_quic_srtm_create(KVRL_LIB_CTX *libctx, const char *propq);
// Null accepted.
void kvrl_quic_srtm_free(QUIC_SRTM *srtm);
// Records the token of (opaque, seq_num): 1, or 0 when the pair is already
// present or the manager has failed.  One token may belong to several
// channels.
int kvrl_quic_srtm_add(QUIC_SRTM *srtm, void *opaque, uint64_t seq_num, const QUIC_STATELESS_RESET_TOKEN *token);
// Forgets (opaque, seq_num); *did_remove (optional) tells whether it was
// there.  0 only when the manager has failed.
int kvrl_quic_srtm_remove(QUIC_SRTM *srtm, void *opaque, uint64_t seq_num, int *did_remove);
// Forgets every token of opaque.  0 only when the manager has failed.
int kvrl_quic_srtm_cull(QUIC_SRTM *srtm, void *opaque);
// The idx-th owner of token, by descending owner pointer: 1 with the owner
// and sequence number (either output may be null), 0 for an unknown token,
// an index past the last owner or a failed manager.
int kvrl_quic_srtm_lookup(QUIC_SRTM *srtm, const QUIC_STATELESS_RESET_TOKEN *token, size_t idx, void **opaque,
                          uint64_t *seq_num);
// A consistency check; it checks nothing.
void kvrl_quic_srtm_check(const QUIC_SRTM *srtm);
