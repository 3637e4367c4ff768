// Cipher suites: the constant suite records and their lookups, the
// cipher-list rule language, the TLS 1.3 suite lists, the parser of a
// received cipher-suite vector and the writer of a ClientHello's, and the
// GREASE values (RFC 8701).
//
// The suite records are each opener's own copy of three tables, sorted by
// id at the opener's TLS initialisation, which the lookups binary-search.
// Suite lists are stacks of `const SSL_CIPHER_SUITE *` (the elements are
// never freed: suite pointers live as long as the opener).
#ifndef KOVREL_SSL_CIPH_H
#define KOVREL_SSL_CIPH_H

#include <kovrel/ssl_cipher.h>
#include <kovrel/stack.h>

#include "internal/packet.h"

#include <cstddef>
#include <cstdint>
#include <span>

struct SSL_CERT;

struct ssl_cipher_suite_st {
    uint32_t valid;             // 1 usable suite; 0 signalling suite or alias
    const char *name;           // library name ("AES128-SHA")
    const char *standard_name;  // registry name; null for five GOST 2012 suites
    uint32_t id;                // 0x03000000 | two-byte wire code
    uint32_t kx_bits;           // one key-exchange bit (0: any, TLS 1.3)
    uint32_t auth_bits;         // one authentication bit (0: any)
    uint32_t enc_bits;          // one bulk-cipher bit
    uint32_t mac_bits;          // one MAC bit
    int32_t min_tls_version;
    int32_t max_tls_version;
    int32_t min_dtls_version;  // 0: not for DTLS
    int32_t max_dtls_version;
    uint32_t strength_class;    // kClass* bits
    uint32_t digest_and_flags;  // byte 0 handshake digest, byte 1 PRF digest, kSuite* flags
    int32_t strength_bits;
    int32_t key_bits;
};

namespace kvrl::ciph {

// Key exchange bits.
inline constexpr uint32_t kKxRSA = 0x1, kKxDHE = 0x2, kKxECDHE = 0x4, kKxPSK = 0x8, kKxGOST = 0x10, kKxSRP = 0x20,
                          kKxRSAPSK = 0x40, kKxECDHEPSK = 0x80, kKxDHEPSK = 0x100, kKxGOST18 = 0x200, kKxAny = 0;
inline constexpr uint32_t kKxPSKFamily = 0x1C8, kKxDHEFamily = 0x102, kKxECDHEFamily = 0x84;
// Authentication bits.
inline constexpr uint32_t kAuthRSA = 0x1, kAuthDSS = 0x2, kAuthNULL = 0x4, kAuthECDSA = 0x8, kAuthPSK = 0x10,
                          kAuthGOST01 = 0x20, kAuthSRP = 0x40, kAuthGOST12 = 0x80, kAuthAny = 0;
// Bulk cipher bits.
inline constexpr uint32_t kEncDES = 0x1, kEnc3DES = 0x2, kEncRC4 = 0x4, kEncRC2 = 0x8, kEncIDEA = 0x10, kEncNULL = 0x20,
                          kEncAES128 = 0x40, kEncAES256 = 0x80, kEncCamellia128 = 0x100, kEncCamellia256 = 0x200,
                          kEncGOST89 = 0x400, kEncSEED = 0x800, kEncAES128GCM = 0x1000, kEncAES256GCM = 0x2000,
                          kEncAES128CCM = 0x4000, kEncAES256CCM = 0x8000, kEncAES128CCM8 = 0x10000,
                          kEncAES256CCM8 = 0x20000, kEncGOST8912 = 0x40000, kEncChaCha20Poly1305 = 0x80000,
                          kEncARIA128GCM = 0x100000, kEncARIA256GCM = 0x200000, kEncMagma = 0x400000,
                          kEncKuznyechik = 0x800000, kEncSM4GCM = 0x1000000, kEncSM4CCM = 0x2000000;
inline constexpr uint32_t kEncAESGCM = 0x3000, kEncAESCBC = 0xC0, kEncAESCCMAll = 0x3C000;
// MAC bits.
inline constexpr uint32_t kMacMD5 = 0x1, kMacSHA1 = 0x2, kMacGOST94 = 0x4, kMacGOST89MAC = 0x8, kMacSHA256 = 0x10,
                          kMacSHA384 = 0x20, kMacAEAD = 0x40, kMacGOST12_256 = 0x80, kMacGOST89MAC12 = 0x100,
                          kMacGOST12_512 = 0x200, kMacMagmaOMAC = 0x400, kMacKuznyechikOMAC = 0x800;
// Strength classes.
inline constexpr uint32_t kClassNone = 0x01, kClassLow = 0x02, kClassMedium = 0x04, kClassHigh = 0x08,
                          kClassFIPS = 0x10, kClassNotDefault = 0x20;
// Digest indexes of digest_and_flags's two low bytes: rows of kDigestTable.
inline constexpr uint32_t kMdMD5 = 0, kMdSHA1 = 1, kMdGOST94 = 2, kMdGOST89MAC = 3, kMdSHA256 = 4, kMdSHA384 = 5,
                          kMdGOST12_256 = 6, kMdGOST89MAC12 = 7, kMdGOST12_512 = 8, kMdMD5SHA1 = 9, kMdSHA224 = 10,
                          kMdSHA512 = 11, kMdMagmaMAC = 12, kMdKuznyechikMAC = 13, kMdSM3 = 14;
// Flags of digest_and_flags above its two digest bytes.
inline constexpr uint32_t kSuiteStreamMac = 0x10000, kSuiteTlsTree = 0x20000, kSuiteQuic = 0x40000;

inline constexpr int32_t kTLS1_2 = 0x0303, kTLS1_3 = 0x0304, kDTLS1_3 = 0xFEFC, kDTLSBad = 0x0100;

inline constexpr size_t kTls13Count = 9, kMainCount = 167, kScsvCount = 2;
inline constexpr uint32_t kIdRenegotiationScsv = 0x030000FF, kIdFallbackScsv = 0x03005600;

// The three tables, each in id order.
std::span<const SSL_CIPHER_SUITE> tls13_suites() noexcept;
std::span<const SSL_CIPHER_SUITE> main_suites() noexcept;
std::span<const SSL_CIPHER_SUITE> scsv_suites() noexcept;

// Cipher and digest tables of the suites' bits: the object short names of
// the implementations, indexed by bit position and by digest index.
inline constexpr size_t kCipherTableSize = 26, kDigestTableSize = 15;
struct CipherRow {
    uint32_t bit;
    const char *name;  // null: the null cipher
};
struct DigestRow {
    uint32_t mac_bit;  // 0: no MAC bit
    const char *name;
    bool hmac;  // MAC key type HMAC
};
extern const CipherRow kCipherTable[kCipherTableSize];
extern const DigestRow kDigestTable[kDigestTableSize];
// The row of a cipher bit, or null.
const CipherRow *cipher_row(uint32_t enc_bits) noexcept;
// The digest index of a MAC bit, or -1.
int digest_index_of_mac(uint32_t mac_bits) noexcept;

// The bits a context cannot use (its providers lack the implementation).
struct DisabledMasks {
    uint32_t enc = 0;
    uint32_t mac = 0;
    uint32_t kx = 0;
    uint32_t auth = 0;
};

// The Suite B modes of a certificate record's flags.
inline constexpr uint32_t kCertSuiteB128Los = 0x10000, kCertSuiteB192Los = 0x20000,
                          kCertSuiteB128 = 0x30000;  // both bits

}  // namespace kvrl::ciph

// Lookups over the tables.
// Sorts the opener's three tables by id (once, at TLS initialisation); 1.
int ssl_sort_cipher_tables();
const SSL_CIPHER_SUITE *ssl3_cipher_by_code(const uint8_t code[2]) noexcept;
const SSL_CIPHER_SUITE *ssl3_cipher_by_id(uint32_t id) noexcept;
const SSL_CIPHER_SUITE *ssl3_tls13_cipher_by_standard_name(const char *name) noexcept;
const SSL_CIPHER_SUITE *ssl3_cipher_by_standard_name(const char *name) noexcept;
// Writes the two-byte code; a suite without the 0x03 prefix writes nothing
// (length 0).  0 only when the writer refuses the bytes.
int ssl3_write_cipher_code(const SSL_CIPHER_SUITE *c, KVRL_PKT_WRITER *pkt, size_t *len);
int ssl3_count_ciphers();
// Index 0 is the highest id of the 167-row table; null past its end.
const SSL_CIPHER_SUITE *ssl3_cipher_at(unsigned index) noexcept;
// The lookup of a two-byte code by the connection's current method, with
// the validity filter: an invalid (signalling) suite only when
// accept_invalid is non-zero.
const SSL_CIPHER_SUITE *ssl_lookup_cipher_by_bytes(const SSL *s, const uint8_t code[2], int accept_invalid);

// Suite comparisons by unsigned id: 1, -1 or 0.
int ssl_cipher_compare_ids(const SSL_CIPHER_SUITE *a, const SSL_CIPHER_SUITE *b) noexcept;
int ssl_cipher_ref_compare_ids(const SSL_CIPHER_SUITE *const *a, const SSL_CIPHER_SUITE *const *b) noexcept;
// The comparison of a searched-for suite (the key) with a table entry.
int ssl_cipher_compare_id_key(const SSL_CIPHER_SUITE *key, const SSL_CIPHER_SUITE *entry) noexcept;
// Binary search of a table of records sorted by id.
const SSL_CIPHER_SUITE *ssl_find_cipher_by_id(const SSL_CIPHER_SUITE *key, const SSL_CIPHER_SUITE *table,
                                              size_t count) noexcept;

// Suite-list stacks.
inline const SSL_CIPHER_SUITE *ssl_suite_at(const KOVREL_SK *sk, int i) {
    return static_cast<const SSL_CIPHER_SUITE *>(KOVREL_sk_get(sk, i));
}
// A new empty list ordered by id when by_id is set; null on failure.
KOVREL_SK *ssl_suite_list_create(bool by_id);

// The rule language.  ssl_compile_cipher_list: on success replaces both
// lists (freeing the old ones) and returns the new preference list; null
// (lists unchanged) on failure.  The context gives the method's suites and
// the bits its providers cannot serve; the certificate record (may be null)
// takes the Suite B mode and "@SECLEVEL=".  The TLS 1.3 list loses the
// suites whose cipher or handshake digest the context lacks.
KOVREL_SK *ssl_compile_cipher_list(const SSL_CTX *ctx, KOVREL_SK *tls13, KOVREL_SK **cipher_list, KOVREL_SK **by_id,
                                   const char *rules, SSL_CERT *cert);
// Replaces *by_id with a copy of list sorted by id; 1 or 0 (unchanged).
int ssl_rebuild_sorted_suite_list(KOVREL_SK **by_id, const KOVREL_SK *list);
// Parses a TLS 1.3 suite list text into *tls13 (replaced only on success).
int set_ciphersuites(KOVREL_SK **tls13, const char *text);
// Puts the TLS 1.3 list in front of the list's other suites; 1 or 0.
int ssl_merge_tls13_suites(const SSL_CTX *ctx, KOVREL_SK **cipher_list, KOVREL_SK **by_id, const KOVREL_SK *tls13);
// The suites of a list usable below (D)TLS 1.3; 0 for null.
int ssl_count_pre_tls13_ciphers(const KOVREL_SK *list, int dtls);

// Compiles the rule string into the lists (installed by the compiler); 0
// with "no cipher match" when the context's method has suites and the new
// list has none usable below TLS 1.3 (counted for DTLS when dtls is set),
// the new lists staying installed.  1 or 0.
int ssl_set_cipher_list_checked(const SSL_CTX *ctx, int dtls, KOVREL_SK *tls13, KOVREL_SK **cipher_list,
                                KOVREL_SK **by_id, const char *rules, SSL_CERT *cert);

// Received cipher-suite vectors.
namespace kvrl::ciph {
// Alerts reported with a refusal (RFC 8446 section 6).
inline constexpr int kAlertIllegalParameter = 47, kAlertDecodeError = 50, kAlertInternalError = 80;
}  // namespace kvrl::ciph

// Parses received suite bytes into known suites and signalling suites
// (both in byte order; unknown codes are dropped), each code looked up by
// the connection's method.  On failure the reason goes through the
// handshake's fatal error with its alert when fatal is set, else it is only
// raised; no out list is written.  Out lists absent are freed.
int kvrl_bytes_to_cipher_list(struct ssl_connection_st *s, KVRL_PKT_READER *cipher_suites, KOVREL_SK **sk,
                              KOVREL_SK **scsvs, int fatal);
// Keeps a raw copy of the received suite bytes in the connection (replacing
// the previous one) without advancing the reader; refusals are fatal.
int ssl_cache_cipherlist(struct ssl_connection_st *s, KVRL_PKT_READER *cipher_suites);

// The ClientHello cipher-suite vector's content: the suites of the list the
// client could use (its disabled kinds and version range are computed
// here), led by its GREASE value when that option is set and followed by
// the signalling suites.  On failure the handshake has failed with alert
// 80 and the reason.
struct ssl_connection_st;
int ssl_cipher_list_to_bytes(struct ssl_connection_st *s, const KOVREL_SK *list, KVRL_PKT_WRITER *pkt);

// Protocol version order: a < b in protocol order (DTLS counts down, 0x0100 lowest).
bool ssl_version_older(int a, int b, bool dtls) noexcept;

// GREASE values (RFC 8701): the seed of a connection.
struct SSL_GREASE_SEED {
    uint8_t seed[6];
    uint8_t set;
};
// The connection's GREASE value of index i (0x0a0a above 5); draws the seed
// from the context's library-context generator on first use (0x42 bytes
// when that fails).
struct ssl_connection_st;
uint16_t ssl_get_grease_value(struct ssl_connection_st *s, int index);

// The shared-suite text of a server: the client's suites in its order that
// are in own, names joined by ':', cut before the first name that does not
// fit.  Null for size <= 1, no buffer, or a client.
char *ssl_shared_cipher_text(bool server, const KOVREL_SK *client, const KOVREL_SK *own, char *buf, int size);

// The lists of contexts and connections (their records are ssl_local.h's).
struct ssl_connection_st;
// Context creation: the suites' implementations and the default list
// (0 when it holds no suite); release gives the fetched objects back.
void ssl_ctx_release_cipher_implementations(SSL_CTX *ctx);
int ssl_ctx_compile_default_cipher_list(SSL_CTX *ctx);
// The connection's preference list, else its context's; null when the
// object has no TLS connection.
KOVREL_SK *ssl_get_cipher_list_stack(const SSL *s);
// The connection's list by id, else its context's.
KOVREL_SK *ssl_get_cipher_list_by_id(struct ssl_connection_st *s);

// The display name of a protocol version ("TLSv1", "DTLSv1.2"), "unknown"
// for others: for connections, the session printer and suite descriptions.
const char *ssl_protocol_version_name(int version) noexcept;

#endif
