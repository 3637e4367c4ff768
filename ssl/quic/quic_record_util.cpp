// QUIC key derivation: HKDF-Extract and the Initial secrets of RFC 9001
// section 5.2, installed through the record layers.
#include "quic_record_rx.h"
#include "quic_record_shared.h"
#include "quic_record_tx.h"

#include "tls13_enc.h"

#include <kovrel/evp.h>
#include <kovrel/params.h>

#include "internal/mem.h"

namespace {

using Md = kvrl::Owned<EVP_MD, EVP_MD_free>;

// RFC 9001 section 5.2: the initial salt of version 1.
constexpr uint8_t kInitialSalt[20] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                      0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};

// Spelled as character arrays, not string literals, so that sizeof gives the label length of 9
// without a terminating zero.
constexpr uint8_t kLabelClientIn[] = {'c', 'l', 'i', 'e', 'n', 't', ' ', 'i', 'n'};
constexpr uint8_t kLabelServerIn[] = {'s', 'e', 'r', 'v', 'e', 'r', ' ', 'i', 'n'};

}  // namespace

// Returns 1 with out_len bytes in out, or 0 on any failure. A null salt or key counts as an empty
// one, whatever length comes with it.
int kvrl_quic_hkdf_extract(KVRL_LIB_CTX *libctx, const char *propq, const EVP_MD *md, const uint8_t *salt,
                           size_t salt_len, const uint8_t *ikm, size_t ikm_len, uint8_t *out, size_t out_len) {
    // Gives the empty salt or key a valid address to go with its length of 0.
    static constexpr uint8_t kNothing[1] = {0};
    if (md == nullptr || out == nullptr) {
        return 0;
    }
    kvrl::Owned<EVP_KDF, EVP_KDF_free> kdf(EVP_KDF_fetch(libctx, "HKDF", propq));
    // A failed fetch leaves kctx null as well, so the one check below covers both steps.
    kvrl::Owned<EVP_KDF_CTX, EVP_KDF_CTX_free> kctx(kdf != nullptr ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    if (kctx == nullptr) {
        return 0;
    }
    // The input key is a connection id, public and often short: no
    // key-strength check applies to it.
    int key_check = 0;
    int mode = 1;  // extract only
    // The entries point at key_check and mode, so both variables have to stay alive until the
    // derive call returns.
    const KVRL_PARAM params[] = {
        KVRL_PARAM_make_int("key-check", &key_check),
        KVRL_PARAM_make_int("mode", &mode),
        KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(EVP_MD_get0_name(md)), 0),
        KVRL_PARAM_make_octet_string("salt", const_cast<uint8_t *>(salt != nullptr ? salt : kNothing),
                                     salt != nullptr ? salt_len : 0),
        KVRL_PARAM_make_octet_string("key", const_cast<uint8_t *>(ikm != nullptr ? ikm : kNothing),
                                     ikm != nullptr ? ikm_len : 0),
        KVRL_PARAM_make_end(),
    };
    return EVP_KDF_derive(kctx.get(), out, out_len, params) > 0 ? 1 : 0;
}

// Extracts one common secret from the connection id, expands it into a client and a server secret
// of 32 bytes each, and installs them, receive side first. Either layer may be null and is then
// skipped. If the transmit side refuses its secret, the result is 0 although the receive side
// already holds its keys.
int quic_derive_initial_secrets(KVRL_LIB_CTX *libctx, const char *propq, const QUIC_CONN_ID *dst_conn_id, int is_server,
                                KVRL_QRX *qrx, KVRL_QTX *qtx) {
    // With no layer to serve this succeeds before the connection id is looked at, so a null id is
    // accepted here.
    if (qrx == nullptr && qtx == nullptr) {
        return 1;
    }
    // An id of length 0 passes; only a null or overlong one is refused.
    if (dst_conn_id == nullptr || dst_conn_id->id_length > QUIC_MAX_CONN_ID_LEN) {
        return 0;
    }
    Md md(EVP_MD_fetch(libctx, "SHA256", propq));
    if (md == nullptr) {
        return 0;
    }
    kvrl::Wiped<uint8_t[32]> initial, client, server;
    if (!kvrl_quic_hkdf_extract(libctx, propq, md.get(), kInitialSalt, sizeof kInitialSalt, dst_conn_id->id_bytes,
                                dst_conn_id->id_length, initial.v, sizeof initial.v)) {
        return 0;
    }
    // A server receives under the client's secret and sends under its own.
    const bool need_client = is_server ? qrx != nullptr : qtx != nullptr;
    // Only the secrets in use are expanded. For a client with just a qtx, need_client is true and
    // need_server false: server.v stays unfilled, and rx_secret, which points at it, is never used
    // because qrx is null.
    const bool need_server = is_server ? qtx != nullptr : qrx != nullptr;
    if ((need_client && !tls13_hkdf_expand_label(libctx, propq, md.get(), initial.v, kLabelClientIn,
                                                 sizeof kLabelClientIn, nullptr, 0, client.v, 32, 1)) ||
        (need_server && !tls13_hkdf_expand_label(libctx, propq, md.get(), initial.v, kLabelServerIn,
                                                 sizeof kLabelServerIn, nullptr, 0, server.v, 32, 1))) {
        return 0;
    }
    const uint8_t *rx_secret = is_server ? client.v : server.v;
    const uint8_t *tx_secret = is_server ? server.v : client.v;
    // Each level owns a reference to the digest; a level that refuses its
    // secret leaves the reference here.
    Md tx_ref;
    // The fetch gave one reference, but two layers each keep one, so a second is taken. It is
    // counted before tx_ref adopts the pointer, since both owners will free on an early return.
    if (qrx != nullptr && qtx != nullptr) {
        if (!EVP_MD_up_ref(md.get())) {
            return 0;
        }
        tx_ref.reset(md.get());
    } else if (qtx != nullptr) {
        // The only reference moves over and leaves md null. That is fine because the qrx branch,
        // the one remaining user of md, does not run in this case.
        tx_ref = std::move(md);
    }
    if (qrx != nullptr) {
        // Ownership is given up only after the layer has accepted the secret. On refusal md and
        // tx_ref still own their references and drop them on return.
        if (!kvrl_qrx_provide_secret(qrx, QUIC_LEVEL_INITIAL, QUIC_SUITE_AES128GCM, md.get(), rx_secret, 32)) {
            return 0;
        }
        (void)md.release();
    }
    if (qtx != nullptr) {
        if (!kvrl_qtx_provide_secret(qtx, QUIC_LEVEL_INITIAL, QUIC_SUITE_AES128GCM, tx_ref.get(), tx_secret, 32)) {
            return 0;
        }
        (void)tx_ref.release();
    }
    return 1;
}
