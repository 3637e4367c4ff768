// The texts of handshake states and alerts, long and short.
#include "ssl_local.h"
#include "statem/statem_local.h"

#include <iterator>

namespace {

// Gives the handshake state and alert numbers as fixed texts, each as a short code and a longer
// phrase. An exported call runs one of three lookups, which yields both texts as a pair, and hands
// out one half, so the long and the short form of a value come from the same choice. An alert
// value carries its level above the low byte and its description in the low byte, and the two
// parts are looked up independently.
struct Texts {
    const char *code;
    const char *text;
};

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
constexpr Texts kUnknownAlert = {"UK", "unknown"};

Texts state_texts(const SSL *s) {
    const SSL_CONNECTION *sc = kvrl::ssl::connection_of(s);
    // An object with no connection behind it and a handshake that has failed both read as the
    // error state, so hand_state is consulted only while the handshake is still good.
    if (sc == nullptr || kvrl_statem_has_failed(sc) != 0) {
        return kErrorState;
    }
    const int32_t st = sc->handshake_machine.hand_state;
    return {kvrl_statem_state_code(st), kvrl_statem_state_text(st)};
}

Texts level_texts(int value) {
    // The whole value above the low byte is compared: 0x0228 gives 2, fatal, while a bare
    // description such as 40 gives 0 and reads as unknown.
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
    // Cutting to the low byte drops the level, so 0x0128 and 0x0228 both leave 40, handshake
    // failure.
    const auto d = static_cast<uint8_t>(value & 0xff);
    for (const AlertTexts &a : kAlerts) {
        if (a.description == d) {
            return {a.code, a.text};
        }
    }
    // A description with no row, such as 1, ends here, so the alert calls never return null.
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
