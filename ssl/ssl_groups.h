// Groups and signature algorithms of a TLS context: the tables read from
// the providers' "TLS-GROUP" and "TLS-SIGALG" capabilities, the list texts
// that configure them, the peer's lists as received and key-share decoding.
//
// The tables are built once, when a context is made, and only read after
// that; the list setters build into temporaries and install only on
// success, so a refused list leaves the lists in force untouched.
#pragma once

#include <kovrel/crypto.h>
#include <kovrel/evp.h>
#include <kovrel/stack.h>

#include "internal/packet.h"

#include <cstddef>
#include <cstdint>
#include <span>

// Protocol versions as on the wire.
inline constexpr int32_t kTlsVersion10 = 0x0301, kTlsVersion12 = 0x0303, kTlsVersion13 = 0x0304;
inline constexpr int32_t kDtlsVersion10 = 0xFEFF, kDtlsVersion12 = 0xFEFD, kDtlsVersion13 = 0xFEFC;

// ---------------------------------------------------------------------------
// Groups

// One group a provider offers.  Version limits: 0 none, -1 never usable.
struct TLS_GROUP_RECORD {
    char *name;           // "tls-group-name": the name in group lists
    char *internal_name;  // "tls-group-name-internal": also accepted in lists
    char *algorithm;      // "tls-group-alg": key management fetched for key shares
    uint32_t security_bits;
    uint16_t group_id;  // the wire code
    int32_t min_tls, max_tls, min_dtls, max_dtls;
    uint8_t is_kem;
};

// The three configured lists: groups in preference order, the groups a
// client sends key shares for, and the sizes of the tuples of equal
// preference that the group list is cut into.  A key-share list of the
// single entry 0 means no group was marked: a client then sends one share,
// for the first usable group of its list.
struct TLS_GROUP_LISTS {
    uint16_t *groups;
    size_t groups_len;
    uint16_t *keyshares;
    size_t keyshares_len;
    uint32_t *tuples;
    size_t tuples_len;
};

// At most this many key shares may be asked for.
inline constexpr size_t kMaxKeyShares = 4;

// What every new context installs as its group list.
inline constexpr const char *kDefaultGroupList =
    "?*X25519MLKEM768:?SecP256r1MLKEM768:?curveSM2MLKEM768 / ?*X25519:?secp256r1 / "
    "?X448:?secp384r1:?secp521r1 / ?curveSM2 / ?ffdhe2048:?ffdhe3072";

// Frees the three lists; they become empty.
void ssl_release_group_lists(TLS_GROUP_LISTS *lists);
// Copies src into dst (dst's own lists are freed first): 1, or 0 on
// allocation failure with dst empty.
int ssl_copy_group_lists(TLS_GROUP_LISTS *dst, const TLS_GROUP_LISTS *src);

// The object number of a group of the fixed table; 0 for id 0 and ids
// outside it, or the id or-ed with 0x1000000 for those when tag_unknown.
int tls1_group_id_to_nid(uint16_t group_id, int tag_unknown);
// The group id of an object number, 0 when the fixed table has none.
uint16_t tls1_nid_to_group_id(int nid);

// Appends to names (a stack of borrowed strings) the names of the num
// groups of the table usable between lowest and highest TLS version,
// ordered by id (ties by table position); with all_names every record's
// name, else only the first of each id.  1, or 0 for a missing table or
// stack, a negative count or no memory.
int tls1_list_usable_group_names(int lowest, int highest, const TLS_GROUP_RECORD *groups, int num, int all_names,
                                 KOVREL_SK *names);

// Installs a peer's key share into key (a key of the group, with its
// parameters): a finite-field share must be exactly the prime's size, an
// EC share an uncompressed point; every other share is handed to the key
// as it stands.  1 when the key took it, else 0.
int ssl_decode_peer_key_share(EVP_PKEY *key, const unsigned char *enc, size_t enclen);

// Refuses (0) an all-zero shared secret of an X25519 or X448 exchange
// (RFC 8446 section 7.4.2), in time that does not depend on the bytes;
// 1 for any other secret or key type.
int ssl_check_derived_secret(const EVP_PKEY *key, const unsigned char *secret, size_t len);

// ---------------------------------------------------------------------------
// Signature algorithms

// One row of a context's signature-algorithm table.  Version limits: 0
// none, -1 never.
struct TLS_SIGALG_RECORD {
    const char *scheme_name;  // "rsa_pss_rsae_sha256"; a provider row's IANA name
    const char *tls12_name;   // "RSA+SHA256", or null; a provider row's own name
    uint16_t code_point;
    int hash_nid;      // the digest, 0 for none
    int hash_index;    // index into the context's digest table, -1 for none
    int sig_nid;       // the key type
    int key_slot;      // certificate key slot: 0-8 built in, 9 and up provider kinds
    int sig_hash_nid;  // the combined signature-with-digest object, 0 for none
    int curve_nid;     // the curve an ECDSA row needs in TLS 1.3, 0 for none
    int usable;        // the context's providers can perform it
    int in_default_list;
    int32_t min_tls, max_tls, min_dtls, max_dtls;
};

// One algorithm a provider declares through "TLS-SIGALG".
struct TLS_PROVIDER_SIGALG {
    char *iana_name;
    uint16_t code_point;
    char *name;
    char *sigalg_oid, *sig_name, *sig_oid, *hash_name, *hash_oid, *key_type, *key_type_oid;  // or null
    uint32_t security_bits;
    int32_t min_tls, max_tls, min_dtls, max_dtls;
};

// The number of built-in rows.
inline constexpr size_t kBuiltinSigalgCount = 31;
// The built-in rows, in table order.
std::span<const TLS_SIGALG_RECORD> tls1_builtin_sigalgs();

// The usable built-in scheme names joined by ":", in a new block; null on
// allocation failure.
char *SSL_get1_builtin_sigalgs(KVRL_LIB_CTX *libctx);

// At most this many codes of a peer's list are kept.
inline constexpr size_t kMaxPeerSigalgs = 128;
// Reads a vector of 16-bit codes: pkt holds the vector's body (without
// its length prefix), which must be of even, non-zero length.  The first
// `limit` codes are read and replace *out (the old list freed); the rest
// of the body is left unread.  1, or 0 (odd or empty, or no memory) with
// *out kept.
int tls1_read_u16_list(kvrl::PacketReader &pkt, uint16_t **out, size_t *outlen, size_t limit);
