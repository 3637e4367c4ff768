// Alert levels and descriptions, shared by the record layer and the
// handshake (RFC 8446 section 6, RFC 5246 section 7.2).
#ifndef KOVREL_SSL_ALERTS_H
#define KOVREL_SSL_ALERTS_H

// These are the numeric codes callers pass to ssl3_emit_alert, which queues a level and a mapped
// description as one byte each, so every code that is sent must fit in 0 to 255.
constexpr int ALERT_LEVEL_WARNING = 1;
constexpr int ALERT_LEVEL_FATAL = 2;
// Zero is a real description, so it cannot stand for "no alert". It is also the one description
// ssl3_emit_alert still accepts once the sent-shutdown flag is set.
constexpr int AD_CLOSE_NOTIFY = 0;
constexpr int AD_UNEXPECTED_MESSAGE = 10;
constexpr int AD_BAD_RECORD_MAC = 20;
constexpr int AD_RECORD_OVERFLOW = 22;
constexpr int AD_HANDSHAKE_FAILURE = 40;
constexpr int AD_BAD_CERTIFICATE = 42;
constexpr int AD_UNSUPPORTED_CERTIFICATE = 43;
constexpr int AD_CERTIFICATE_REVOKED = 44;
constexpr int AD_CERTIFICATE_EXPIRED = 45;
constexpr int AD_CERTIFICATE_UNKNOWN = 46;
constexpr int AD_ILLEGAL_PARAMETER = 47;
constexpr int AD_UNKNOWN_CA = 48;
constexpr int AD_ACCESS_DENIED = 49;
constexpr int AD_DECODE_ERROR = 50;
constexpr int AD_DECRYPT_ERROR = 51;
constexpr int AD_PROTOCOL_VERSION = 70;
constexpr int AD_INSUFFICIENT_SECURITY = 71;
constexpr int AD_INTERNAL_ERROR = 80;
constexpr int AD_INAPPROPRIATE_FALLBACK = 86;
constexpr int AD_USER_CANCELLED = 90;
constexpr int AD_NO_RENEGOTIATION = 100;
constexpr int AD_MISSING_EXTENSION = 109;
constexpr int AD_UNSUPPORTED_EXTENSION = 110;
constexpr int AD_UNRECOGNIZED_NAME = 112;
constexpr int AD_BAD_CERTIFICATE_STATUS_RESPONSE = 113;
constexpr int AD_UNKNOWN_PSK_IDENTITY = 115;
constexpr int AD_CERTIFICATE_REQUIRED = 116;
constexpr int AD_NO_APPLICATION_PROTOCOL = 120;
constexpr int AD_ECH_REQUIRED = 121;
// A negative value lies outside the byte range, so it cannot clash with a description on the wire.
constexpr int AD_NONE = -1;  // fail without sending an alert

#endif  // KOVREL_SSL_ALERTS_H
