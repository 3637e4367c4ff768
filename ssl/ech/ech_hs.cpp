// The ECH steps of the handshake that stand apart from the extension
// handlers: the GREASE extension of a client, the outer ClientHello's ECH
// extension as a server that cannot open it sees it, the retry
// configurations and the acceptance signal.
#include "ech_local.h"

#include "../ssl_local.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/rand.h>

#include "internal/err.h"
#include "internal/packet.h"

#include <cstring>

namespace kvrl::ech {

namespace {

void put16(std::vector<uint8_t> &out, unsigned v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

bool grease_wanted(const SSL_CONNECTION *s) {
    const SSL_ECH_STATE *e = s->ech;
    return e != nullptr && e->attempted != 1 && (e->grease == 1 || (s->options & SSL_OPTION_ECH_GREASE) != 0);
}

bool grease_extension(SSL_CONNECTION *s, std::vector<uint8_t> &out) {
    SSL_ECH_STATE &e = *s->ech;
    if (s->hrr_state != 0 && !e.sent.empty()) {
        // The second ClientHello repeats the first one's extension exactly.
        out = e.sent;
        return true;
    }
    if (e.attempted_type == -1 || e.attempted_type == 0xffff) {
        e.attempted_type = KVRL_ECH_CURRENT_VERSION;
    }
    KVRL_LIB_CTX *libctx = s->base.ctx->libctx;
    const char *propq = s->base.ctx->propq;
    unsigned char r[2] = {};
    if (RAND_bytes_ex(libctx, r, sizeof(r), 0) != 1) {
        return false;
    }
    e.attempted_cid = r[1];
    KVRL_HPKE_SUITE_IDS wanted{KVRL_HPKE_KEM_ID_X25519, KVRL_HPKE_KDF_ID_HKDF_SHA256, KVRL_HPKE_AEAD_ID_AES_GCM_128};
    if (e.has_grease_suite && KVRL_HPKE_parse_suite(e.grease_suite.c_str(), &wanted) != 1) {
        return false;
    }
    // Payloads of 144 to 240 bytes in steps of 32, as real ones padded to
    // hide the inner name length would be.
    const size_t payload_len = 144 + 32 * (r[0] % 4);
    KVRL_HPKE_SUITE_IDS suite{};
    unsigned char enc[256];
    size_t enc_len = sizeof(enc);
    std::vector<uint8_t> payload(payload_len);
    if (KVRL_HPKE_get_grease_value(&wanted, &suite, enc, &enc_len, payload.data(), payload.size(), libctx, propq) !=
        1) {
        return false;
    }
    std::vector<uint8_t> body;
    body.push_back(0);  // outer
    put16(body, suite.kdf_id);
    put16(body, suite.aead_id);
    body.push_back(r[1]);
    put16(body, static_cast<unsigned>(enc_len));
    body.insert(body.end(), enc, enc + enc_len);
    put16(body, static_cast<unsigned>(payload.size()));
    body.insert(body.end(), payload.begin(), payload.end());
    out.clear();
    put16(out, static_cast<unsigned>(e.attempted_type));
    put16(out, static_cast<unsigned>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    e.sent = out;
    e.grease = 1;
    return true;
}

void server_cannot_open(SSL_CONNECTION *s) {
    // No configuration of ours opens this offer: the outer ClientHello is
    // answered as it stands and the client gets our retry configurations.
    SSL_ECH_STATE &e = *s->ech;
    e.attempted = 1;
    e.attempted_type = KVRL_ECH_CURRENT_VERSION;
    e.done = 1;
    e.success = 0;
    e.grease = 1;
}

bool store_retry_configs(SSL_CONNECTION *s, std::span<const uint8_t> list) {
    SSL_ECH_STATE &e = *s->ech;
    e.returned.assign(list.begin(), list.end());
    e.has_returned = true;
    return true;
}

}  // namespace kvrl::ech
