// What the three extension sources share beyond statem_local.h: the
// option bits the handlers consult, the TLS 1.3 test of a message context,
// and small helpers over versions and groups.
#pragma once

#include "statem_local.h"

#include <cstdint>

namespace kvrl::ssl::ext {

// Option bits (the connection's 64-bit option word).
constexpr uint64_t kOptNoExtms = 0x1;
constexpr uint64_t kOptLegacyServerConnect = 0x4;
constexpr uint64_t kOptAllowNoDheKex = 0x400;
constexpr uint64_t kOptCookieExchange = 0x2000;
constexpr uint64_t kOptNoTicket = 0x4000;
constexpr uint64_t kOptAllowUnsafeLegacyRenegotiation = 0x40000;
constexpr uint64_t kOptNoEtm = 0x80000;
constexpr uint64_t kOptServerPreference = 0x400000;
constexpr uint64_t kOptCryptoproTlsextBug = 0x80000000;
constexpr uint64_t kOptPreferNoDheKex = uint64_t(1) << 35;
constexpr uint64_t kOptGrease = uint64_t(1) << 41;

// s3_flags: an extended master secret was used by the handshake before
// this one on the connection.
constexpr uint32_t kFlagEmsUsedBefore = 0x1000;

// Security operation asked about a supported group.
constexpr int kSecopCurveSupported = 0x20004;

// Whether TLS 1.3 rules hold for this message (always for a
// HelloRetryRequest).
bool tls13_in_use(const SSL_CONNECTION *s, unsigned int context);
// The enabled version range; 0, or the reason of the failure.
int enabled_range(SSL_CONNECTION *s, int *min_version, int *max_version);
// a < b in protocol order for the connection's family.
bool version_below(const SSL_CONNECTION *s, int a, int b);
// 0x0304, or 0xfefc over DTLS.
int tls13_version(const SSL_CONNECTION *s);
// No Finished of an earlier handshake recorded: not a renegotiation.
bool first_handshake(const SSL_CONNECTION *s);

// The group list helpers of both roles (extensions_clnt.cpp).
// Whether the group may be used in [lo, hi]; *tls13 tells whether it may
// be used with (D)TLS 1.3 when hi is that version.
bool group_in_range(const SSL_CONNECTION *s, uint16_t group, int lo, int hi, int *tls13 = nullptr);
// The security callback's answer for the group under the operation.
bool group_passes_security(const SSL_CONNECTION *s, uint16_t group, int op);
// GREASE-shaped (RFC 8701): both bytes equal with low nibble 0xA.
constexpr bool is_grease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }
// Whether the connection sprinkles GREASE values into its ClientHello.
bool grease_on(const SSL_CONNECTION *s);
// Whether encrypt-then-MAC means anything for the suite: not for AEAD
// suites, RC4 and the GOST counter-mode ciphers.
bool etm_applies(const SSL_CIPHER_SUITE *cs);

}  // namespace kvrl::ssl::ext
