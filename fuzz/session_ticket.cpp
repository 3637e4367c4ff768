// Ticket opening on a server with known ticket keys.  The first input byte
// chooses what the rest is: 0, a ticket as received (key name, IV,
// ciphertext, MAC); otherwise a plaintext that is sealed under the keys
// first, so that the run reaches the session decoder behind the MAC.  An
// opening raises nothing, never fails fatally with the built-in keys, and
// hands out a session exactly when it reports success; a session that
// comes out encodes again.
#include "fuzz/fuzz.h"
#include "ssl/ssl_methods.h"
#include "ssl/ssl_session.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/hmac.h>
#include <kovrel/ssl.h>

#include "internal/mem.h"

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Name, HMAC key, AES key.
Bytes keys() {
    Bytes k(80);
    for (size_t i = 0; i < k.size(); ++i) {
        k[i] = static_cast<unsigned char>(i * 7 + 1);
    }
    return k;
}

Bytes seal(const Bytes &k, std::span<const uint8_t> plain) {
    // name (16) | IV (16) | ciphertext (at most one block longer) | MAC (32)
    Bytes t(32 + plain.size() + 16 + 32);
    std::memcpy(t.data(), k.data(), 16);
    std::memset(t.data() + 16, 0x1F, 16);
    EVP_CIPHER *aes = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    FUZZ_CHECK(aes != nullptr && c != nullptr);
    int n1 = 0, n2 = 0;
    FUZZ_CHECK(EVP_EncryptInit_ex(c, aes, nullptr, k.data() + 48, t.data() + 16) == 1);
    FUZZ_CHECK(EVP_EncryptUpdate(c, t.data() + 32, &n1, plain.data(), static_cast<int>(plain.size())) == 1);
    FUZZ_CHECK(EVP_EncryptFinal_ex(c, t.data() + 32 + n1, &n2) == 1);
    EVP_CIPHER_CTX_free(c);
    EVP_CIPHER_free(aes);
    const size_t body = 32 + static_cast<size_t>(n1 + n2);
    unsigned int mac_len = 0;
    FUZZ_CHECK(HMAC(EVP_sha256(), k.data() + 16, 32, t.data(), body, t.data() + body, &mac_len) != nullptr &&
               mac_len == 32);
    t.resize(body + 32);
    return t;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.empty()) {
        return;
    }
    SSL_CTX *ctx = SSL_CTX_create(kvrl::ssl::tls12_generic_method());
    FUZZ_CHECK(ctx != nullptr);
    Bytes k = keys();
    FUZZ_CHECK(SSL_CTX_control(ctx, 59, 80, k.data()) == 1);
    SSL *s = SSL_new(ctx);
    FUZZ_CHECK(s != nullptr);
    auto *sc = reinterpret_cast<SSL_CONNECTION *>(s);
    sc->version = TLS1_2_VERSION;
    sc->server = 1;
    const std::span<const uint8_t> rest = data.subspan(1);
    const Bytes ticket = data[0] == 0 ? Bytes(rest.begin(), rest.end()) : seal(k, rest);
    ERR_clear_all();
    const unsigned char client_id[4] = {1, 2, 3, 4};
    SSL_SESSION *ss = nullptr;
    const SSL_TICKET_STATUS st = tls_open_session_ticket(sc, ticket.data(), ticket.size(), client_id, 4, &ss);
    FUZZ_CHECK(st >= SSL_TICKET_EMPTY && st <= SSL_TICKET_SUCCESS);
    FUZZ_CHECK((ss != nullptr) == (st == SSL_TICKET_SUCCESS));
    FUZZ_CHECK(ERR_peek_oldest_code() == 0);
    if (ss != nullptr) {
        FUZZ_CHECK(ss->session_id_length == 4);
        unsigned char *der = nullptr;
        const int n = ssl_session_encode_der(ss, &der);
        FUZZ_CHECK(n > 0 && der != nullptr);
        KVRL_FREE(der);
        SSL_SESSION_release(ss);
    }
    SSL_release(s);
    SSL_CTX_release(ctx);
    ERR_clear_all();
}
