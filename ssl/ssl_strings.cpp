// The texts of handshake states and alerts, long and short.
#include "ssl_local.h"

#include <iterator>

namespace {

struct Texts {
    const char *code;
    const char *text;
};

// By handshake state number.
constexpr Texts kStates[] = {
    {"PINIT", "before SSL initialization"},                    // 0
    {"SSLOK", "SSL negotiation finished successfully"},        // 1
    {"DRCHV", "DTLS1 read hello verify request"},              // 2
    {"TRSH", "SSLv3/TLS read server hello"},                   // 3
    {"TRSC", "SSLv3/TLS read server certificate"},             // 4
    {"TRSCC", "TLSv1.3 read server compressed certificate"},   // 5
    {"TRCS", "SSLv3/TLS read certificate status"},             // 6
    {"TRSKE", "SSLv3/TLS read server key exchange"},           // 7
    {"TRCR", "SSLv3/TLS read server certificate request"},     // 8
    {"TRSD", "SSLv3/TLS read server done"},                    // 9
    {"TRST", "SSLv3/TLS read server session ticket"},          // 10
    {"TRCCS", "SSLv3/TLS read change cipher spec"},            // 11
    {"TRFIN", "SSLv3/TLS read finished"},                      // 12
    {"TWCH", "SSLv3/TLS write client hello"},                  // 13
    {"TWCC", "SSLv3/TLS write client certificate"},            // 14
    {"TWCCC", "TLSv1.3 write client compressed certificate"},  // 15
    {"TWCKE", "SSLv3/TLS write client key exchange"},          // 16
    {"TWCV", "SSLv3/TLS write certificate verify"},            // 17
    {"TWCCS", "SSLv3/TLS write change cipher spec"},           // 18
    {"TWNP", "SSLv3/TLS write next proto"},                    // 19
    {"TWFIN", "SSLv3/TLS write finished"},                     // 20
    {"TWHR", "SSLv3/TLS write hello request"},                 // 21
    {"TRCH", "SSLv3/TLS read client hello"},                   // 22
    {"DWCHV", "DTLS1 write hello verify request"},             // 23
    {"TWSH", "SSLv3/TLS write server hello"},                  // 24
    {"TWSC", "SSLv3/TLS write certificate"},                   // 25
    {"TWSCC", "TLSv1.3 write server compressed certificate"},  // 26
    {"TWSKE", "SSLv3/TLS write key exchange"},                 // 27
    {"TWCR", "SSLv3/TLS write certificate request"},           // 28
    {"TWSD", "SSLv3/TLS write server done"},                   // 29
    {"TRCC", "SSLv3/TLS read client certificate"},             // 30
    {"TRCCC", "TLSv1.3 read client compressed certificate"},   // 31
    {"TRCKE", "SSLv3/TLS read client key exchange"},           // 32
    {"TRCV", "SSLv3/TLS read certificate verify"},             // 33
    {"TRNP", "SSLv3/TLS read next proto"},                     // 34
    {"TRCCS", "SSLv3/TLS read change cipher spec"},            // 35
    {"TRFIN", "SSLv3/TLS read finished"},                      // 36
    {"TWST", "SSLv3/TLS write session ticket"},                // 37
    {"TWCS", "SSLv3/TLS write certificate status"},            // 38
    {"TWCCS", "SSLv3/TLS write change cipher spec"},           // 39
    {"TWFIN", "SSLv3/TLS write finished"},                     // 40
    {"TWEE", "TLSv1.3 write encrypted extensions"},            // 41
    {"TREE", "TLSv1.3 read encrypted extensions"},             // 42
    {"TRSCV", "TLSv1.3 read server certificate verify"},       // 43
    {"TWSCV", "TLSv1.3 write server certificate verify"},      // 44
    {"TRHR", "SSLv3/TLS read hello request"},                  // 45
    {"TWSKU", "TLSv1.3 write server key update"},              // 46
    {"TWCKU", "TLSv1.3 write client key update"},              // 47
    {"TRCKU", "TLSv1.3 read client key update"},               // 48
    {"TRSKU", "TLSv1.3 read server key update"},               // 49
    {"TED", "TLSv1.3 early data"},                             // 50
    {"TPEDE", "TLSv1.3 pending early data end"},               // 51
    {"TWEOED", "TLSv1.3 write end of early data"},             // 52
    {"TWEOED", "TLSv1.3 read end of early data"},              // 53
    {"TRCACK", "DTLSv1.3 read client ack"},                    // 54
    {"TWCACK", "DTLSv1.3 write client ack"},                   // 55
    {"TRSACK", "DTLSv1.3 read server ack"},                    // 56
    {"TWSACK", "DTLSv1.3 write server ack"},                   // 57
};
static_assert(std::size(kStates) == 58);

struct AlertTexts {
    uint8_t description;
    const char *code;
    const char *text;
};

// By alert description (RFC 8446 section 6 and the TLS alert registry).
constexpr AlertTexts kAlerts[] = {
    {0, "CN", "close notify"},
    {10, "UM", "unexpected message"},
    {20, "BM", "bad record mac"},
    {21, "DC", "decryption failed"},
    {22, "RO", "record overflow"},
    {30, "DF", "decompression failure"},
    {40, "HF", "handshake failure"},
    {41, "NC", "no certificate"},
    {42, "BC", "bad certificate"},
    {43, "UC", "unsupported certificate"},
    {44, "CR", "certificate revoked"},
    {45, "CE", "certificate expired"},
    {46, "CU", "certificate unknown"},
    {47, "IP", "illegal parameter"},
    {48, "CA", "unknown CA"},
    {49, "AD", "access denied"},
    {50, "DE", "decode error"},
    {51, "CY", "decrypt error"},
    {60, "ER", "export restriction"},
    {70, "PV", "protocol version"},
    {71, "IS", "insufficient security"},
    {80, "IE", "internal error"},
    {90, "US", "user canceled"},
    {100, "NR", "no renegotiation"},
    {110, "UE", "unsupported extension"},
    {111, "CO", "certificate unobtainable"},
    {112, "UN", "unrecognized name"},
    {113, "BR", "bad certificate status response"},
    {114, "BH", "bad certificate hash value"},
    {115, "UP", "unknown PSK identity"},
    {120, "UK", "no application protocol"},
    {121, "RR", "ECH required"},
};

constexpr Texts kErrorState = {"SSLERR", "error"};
constexpr Texts kUnknownState = {"UNKWN", "unknown state"};
constexpr Texts kUnknownAlert = {"UK", "unknown"};

Texts state_texts(const SSL *s) {
    const SSL_CONNECTION *sc = kvrl::ssl::connection_of(s);
    if (sc == nullptr || sc->handshake_machine.message_flow == 1) {
        return kErrorState;
    }
    const int32_t st = sc->handshake_machine.hand_state;
    if (st < 0 || static_cast<size_t>(st) >= std::size(kStates)) {
        return kUnknownState;
    }
    return kStates[st];
}

Texts level_texts(int value) {
    switch (value >> 8) {
    case 1:
        return {"W", "warning"};
    case 2:
        return {"F", "fatal"};
    default:
        return {"U", "unknown"};
    }
}

Texts description_texts(int value) {
    const auto d = static_cast<uint8_t>(value & 0xff);
    for (const AlertTexts &a : kAlerts) {
        if (a.description == d) {
            return {a.code, a.text};
        }
    }
    return kUnknownAlert;
}

}  // namespace

extern "C" {

const char *SSL_state_text(const SSL *s) { return state_texts(s).text; }
const char *SSL_state_code(const SSL *s) { return state_texts(s).code; }
const char *SSL_alert_type_text(int value) { return level_texts(value).text; }
const char *SSL_alert_type_code(int value) { return level_texts(value).code; }
const char *SSL_alert_desc_text(int value) { return description_texts(value).text; }
const char *SSL_alert_desc_code(int value) { return description_texts(value).code; }

}  // extern "C"
