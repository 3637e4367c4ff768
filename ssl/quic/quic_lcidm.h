// The local connection-ID manager of a port: every connection ID this
// endpoint handed out, with the channel it belongs to and its sequence
// number, so that incoming datagrams can be routed by destination ID and
// channels can create, enrol and retire their IDs.  All local IDs of one
// manager have the same length.  IDs hash by SipHash-2-4 under a key drawn
// at creation, so a peer cannot aim IDs at one bucket.  Used under the
// engine mutex only.
#pragma once

#include "quic_types.h"
#include "quic_wire.h"

#include <kovrel/crypto.h>

struct QUIC_CHANNEL;
struct QUIC_LCIDM;

// Sequence number of the ORIG_DCID entry.
constexpr uint64_t QUIC_LCIDM_ODCID_SEQ = ~uint64_t(0);

// A manager for IDs of cid_len bytes (0 to 20); null for a longer length
// or when the key cannot be drawn.
QUIC_LCIDM *kvrl_quic_lcidm_create(KVRL_LIB_CTX *libctx, size_t cid_len);
// Frees every entry and the manager; null accepted.
void kvrl_quic_lcidm_free(QUIC_LCIDM *lcidm);
size_t kvrl_quic_lcidm_get_lcid_len(const QUIC_LCIDM *lcidm);

// Draws the channel's first ID (sequence number 0) into *cid: 1, or 0 when
// the channel already has an ID or no unused one could be drawn.
int kvrl_quic_lcidm_generate_initial(QUIC_LCIDM *lcidm, QUIC_CHANNEL *ch, QUIC_CONN_ID *cid);
// Draws a further ID for a NEW_CONNECTION_ID frame: the frame's ID and
// sequence number are set, its retire-prior-to zeroed.  1 or 0.
int kvrl_quic_lcidm_generate(QUIC_LCIDM *lcidm, QUIC_CHANNEL *ch, QUIC_FRAME_NEW_CONN_ID *ncid_frame);
// Registers cid (the ID a client chose for the server) as the channel's
// initial ID under its next sequence number.  0 when the ID is already
// known; any other failure also drops the channel's whole record.
int kvrl_quic_lcidm_bind_channel(QUIC_LCIDM *lcidm, QUIC_CHANNEL *ch, const QUIC_CONN_ID *cid);
// Enters the client's original destination ID (8 to 20 bytes, RFC 9000
// section 7.2) so its retransmitted Initials still route.  Once per
// channel, even after it was retired; 0 for a known ID.
int kvrl_quic_lcidm_enrol_odcid(QUIC_LCIDM *lcidm, QUIC_CHANNEL *ch, const QUIC_CONN_ID *orig_dcid);
// Removes the ORIG_DCID entry: 1, or 0 when there is none.
int kvrl_quic_lcidm_retire_odcid(QUIC_LCIDM *lcidm, QUIC_CHANNEL *ch);
// Retires the lowest-numbered of the channel's IDs below retire_prior_to
// (the ORIG_DCID entry aside), at most one per call.  *did_retire (which
// must be given) tells whether one went; its ID and number are reported
// through the optional outputs.  An unknown channel or nothing to retire
// gives 1 with *did_retire 0; 0 when the ID to retire is containing_pkt_dcid,
// which the peer may not retire with the packet sent to it.
int kvrl_quic_lcidm_retire(QUIC_LCIDM *lcidm, QUIC_CHANNEL *ch, uint64_t retire_prior_to,
                           const QUIC_CONN_ID *containing_pkt_dcid, QUIC_CONN_ID *retired_lcid,
                           uint64_t *retired_seq_num, int *did_retire);
// Drops the channel's record and every ID it holds.
void kvrl_quic_lcidm_cull(QUIC_LCIDM *lcidm, QUIC_CHANNEL *ch);
// The routing lookup: 1 with the ID's sequence number and channel (either
// output may be null), 0 for an unknown ID or one longer than 20 bytes.
int kvrl_quic_lcidm_lookup(QUIC_LCIDM *lcidm, const QUIC_CONN_ID *lcid, uint64_t *seq_num, QUIC_CHANNEL **ch);
// A random ID of the manager's length that no entry uses (up to 10
// draws): 1 or 0.
int kvrl_quic_lcidm_get_unused_cid(QUIC_LCIDM *lcidm, QUIC_CONN_ID *cid);
// The channel's active IDs; 0 for an unknown channel.
size_t kvrl_quic_lcidm_get_num_active_lcid(const QUIC_LCIDM *lcidm, const QUIC_CHANNEL *ch);
// Adds an ID with a given sequence number (refused when known or longer
// than 20 bytes) and removes one by ID (0 when unknown).
int kvrl_quic_lcidm_debug_add(QUIC_LCIDM *lcidm, QUIC_CHANNEL *ch, const QUIC_CONN_ID *lcid, uint64_t seq_num);
int kvrl_quic_lcidm_debug_remove(QUIC_LCIDM *lcidm, const QUIC_CONN_ID *lcid);

// A random connection ID of len bytes (at most 20): 1, or 0 with the
// length set to 0 (and an SSL error with the random generator's reason
// when the draw failed).
int kvrl_quic_gen_rand_conn_id(KVRL_LIB_CTX *libctx, size_t len, QUIC_CONN_ID *cid);
