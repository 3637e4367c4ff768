// What the key derivations share: the state's release, the fatal-error
// and key-installation seams, the transcript, and the suite's digests and
// record algorithms.
#include "ssl_kex.h"

#include "ssl_ciph.h"
#include "ssl_ciph_impl.h"
#include "ssl_session.h"
#include "statem/statem_local.h"

#include <kovrel/buffer.h>
#include <kovrel/err.h>

#include "internal/err.h"
#include "internal/mem.h"

#include <bit>
#include <cstring>

namespace kvrl::ssl {

namespace {

void wipe_free(unsigned char *&p, size_t &len) {
    if (p != nullptr) {
        KVRL_CLEAR_FREE(p, len);
    }
    p = nullptr;
    len = 0;
}

}  // namespace

void kex_state_release(SSL_TLS_STATE *ts) {
    wipe_free(ts->premaster_secret, ts->premaster_secret_len);
    wipe_free(ts->psk_secret, ts->psk_secret_len);
    wipe_free(ts->pending_key_block, ts->pending_key_block_len);
    release_record_algorithms(ts->new_cipher_impl, ts->new_digest_impl);
    ts->new_cipher_impl = nullptr;
    ts->new_digest_impl = nullptr;
}

int kex_fatal_at(SSL_CONNECTION *sc, int alert, int reason, const char *file, int line, const char *func) {
    kvrl_statem_fatal_error_at(sc, alert, reason, file, line, func);
    return 0;
}

int kex_enter_error(SSL_CONNECTION *sc, int alert) {
    kvrl_statem_enter_error(sc, alert);
    return 0;
}

// The key derivations' view of the handshake transcript.
int transcript_reset(SSL_CONNECTION *sc) { return ssl3_init_finished_mac(sc); }

int transcript_add(SSL_CONNECTION *sc, const unsigned char *data, size_t len) { return ssl3_finish_mac(sc, data, len); }

int transcript_start(SSL_CONNECTION *sc, bool keep) { return ssl3_digest_cached_records(sc, keep ? 1 : 0); }

int transcript_hash(SSL_CONNECTION *sc, unsigned char *out, size_t outsize, size_t *outlen) {
    return ssl_handshake_hash(sc, out, outsize, outlen);
}

const SSL_CIPHER_SUITE *negotiated_suite(const SSL_CONNECTION *sc) {
    if (sc->tls_state.new_suite != nullptr) {
        return sc->tls_state.new_suite;
    }
    return sc->session != nullptr ? sc->session->cipher : nullptr;
}

// The suite's digest word: byte 0 the handshake digest, byte 1 the PRF's,
// as indexes of the context's digest table; -1 without a suite.
long ssl_get_suite_algorithm_word(const SSL_CONNECTION *sc) {
    const SSL_CIPHER_SUITE *c = negotiated_suite(sc);
    if (c == nullptr) {
        return -1;
    }
    uint32_t word = c->digest_and_flags & 0xFFFF;
    if ((sc->base.method->enc->version_flags & enc_flag_sha256_prf) != 0) {
        if (word == 0x909) {
            word = 0x404;
        }
    } else if ((c->kx_bits & kvrl::ciph::kKxPSKFamily) != 0 && word == 0x505) {
        word = 0x909;
    }
    return long(word);
}

namespace {

const EVP_MD *md_at(const SSL_CONNECTION *sc, long index) {
    return ssl_md_by_index(sc->base.ctx, int(index));  // the index is one byte
}

}  // namespace

const EVP_MD *ssl_get_handshake_digest(const SSL_CONNECTION *sc) {
    const long w = ssl_get_suite_algorithm_word(sc);
    return w < 0 ? nullptr : md_at(sc, w & 0xFF);
}

const EVP_MD *ssl_get_prf_digest(const SSL_CONNECTION *sc) {
    const long w = ssl_get_suite_algorithm_word(sc);
    return w < 0 ? nullptr : md_at(sc, (w >> 8) & 0xFF);
}

void release_record_algorithms(const EVP_CIPHER *cipher, const EVP_MD *md) {
    ssl_release_fetched_cipher(cipher);
    ssl_release_fetched_md(md);
}

}  // namespace kvrl::ssl
