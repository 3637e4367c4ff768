// The TLS record read path over fixed keys: any byte stream fed to a read
// instance of TLS 1.0-1.2 (CBC with HMAC, encrypt-then-MAC, AEAD), TLS 1.3
// or the version-negotiation table ends in a record, a wait, end of file,
// or a refusal with one of the alerts a peer's bytes may cause.  With flag
// bit 0 the input's records are first protected by a write instance with
// the same keys (so the fuzzer reaches the paths after a good MAC), and
// bit 1 then changes the byte that the third input byte points at.
#include "fuzz/fuzz.h"

#include "ssl/record/methods/recmethod_local.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/params.h>

#include <vector>

namespace {

namespace rec = kvrl::record;

struct Suite {
    int version;
    const char *cipher;
    const char *digest;
    size_t key_len, iv_len, mac_key_len, tag_len;
    int etm;
};

constexpr Suite kSuites[] = {
    {0x0303, "AES-128-CBC", "SHA256", 16, 16, 32, 0, 0},      {0x0303, "AES-128-CBC", "SHA1", 16, 16, 20, 0, 1},
    {0x0301, "AES-128-CBC", "SHA1", 16, 16, 20, 0, 0},        {0x0303, "AES-128-GCM", nullptr, 16, 4, 0, 16, 0},
    {0x0303, "ChaCha20-Poly1305", nullptr, 32, 12, 0, 16, 0}, {0x0304, "AES-128-GCM", nullptr, 16, 12, 0, 16, 0},
    {0x0304, "AES-128-CCM", nullptr, 16, 12, 0, 8, 0},        {rec::kTlsAnyVersion, nullptr, nullptr, 0, 0, 0, 0, 0},
};

KVRL_RECORD_LAYER *make(const Suite &s, int direction, BIO *bio, EVP_CIPHER *c, EVP_MD *md, int *etm) {
    std::vector<uint8_t> key(s.key_len, 0x11), iv(s.iv_len, 0x22), mackey(s.mac_key_len, 0x33);
    KVRL_PARAM settings[] = {KVRL_PARAM_make_int("use_etm", etm), KVRL_PARAM_make_end()};
    KVRL_PARAM none[] = {KVRL_PARAM_make_end()};
    const int level = s.cipher == nullptr ? rec::kLevelNone : rec::kLevelApplication;
    KVRL_RECORD_LAYER *rl = nullptr;
    const int r = kvrl_tls_record_method.new_record_layer(
        nullptr, nullptr, s.version, 0, direction, level, 0, nullptr, 0, nullptr, key.data(), key.size(), iv.data(),
        iv.size(), mackey.data(), mackey.size(), nullptr, c, s.tag_len, rec::kMacTypeHmac, md, nullptr, nullptr,
        nullptr, bio, nullptr, 0, s.etm ? settings : none, none, nullptr, nullptr, nullptr, &rl);
    FUZZ_CHECK(r == rec::kSuccess);
    return rl;
}

bool allowed_alert(int alert, bool any) {
    switch (alert) {
    case 10:  // unexpected_message
    case 20:  // bad_record_mac
    case 22:  // record_overflow
    case 50:  // decode_error
    case 70:  // protocol_version
        return true;
    case -1:  // none: only for what is not TLS at all
        return any;
    default:
        return false;
    }
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.size() < 3 || data.size() > 40000) {
        return;
    }
    const Suite &s = kSuites[data[0] % (sizeof kSuites / sizeof kSuites[0])];
    const uint8_t flags = data[1];
    const size_t flip_at = data[2];
    data = data.subspan(3);
    ERR_clear_all();
    EVP_CIPHER *c = s.cipher != nullptr ? EVP_CIPHER_fetch(nullptr, s.cipher, nullptr) : nullptr;
    EVP_MD *md = s.digest != nullptr ? EVP_MD_fetch(nullptr, s.digest, nullptr) : nullptr;
    int etm = s.etm;
    BIO *in = BIO_new(BIO_s_mem());
    FUZZ_CHECK(in != nullptr && (s.cipher == nullptr || c != nullptr));
    if ((flags & 1) != 0) {
        // Records of [type][length low byte][bytes], protected by a writer.
        BIO *out = BIO_new(BIO_s_mem());
        KVRL_RECORD_LAYER *w = make(s, rec::kWrite, out, c, md, &etm);
        for (size_t i = 0; i + 2 <= data.size();) {
            TLS_WRITE_TEMPLATE t{};
            t.type = data[i];
            t.version = s.version == 0x0304 || s.version == rec::kTlsAnyVersion ? 0x0303 : s.version;
            const size_t n = std::min<size_t>(data[i + 1], data.size() - i - 2);
            t.buf = data.data() + i + 2;
            t.buffer_length = n;
            if (kvrl_tls_record_method.write_records(w, &t, 1) != rec::kSuccess) {
                break;
            }
            i += 2 + n;
        }
        kvrl_tls_record_method.free(w);
        std::vector<uint8_t> wire(BIO_pending_bytes(out));
        if (!wire.empty()) {
            FUZZ_CHECK(BIO_read(out, wire.data(), static_cast<int>(wire.size())) == static_cast<int>(wire.size()));
        }
        BIO_free(out);
        if ((flags & 2) != 0 && flip_at < wire.size()) {
            wire[flip_at] ^= 0x01;
        }
        if (!wire.empty()) {
            BIO_write(in, wire.data(), static_cast<int>(wire.size()));
        }
    } else if (!data.empty()) {
        BIO_write(in, data.data(), static_cast<int>(data.size()));
    }
    // An empty memory BIO reports end of file, not a wait.
    BIO_ctrl(in, BIO_C_SET_EMPTY_RESULT, 0, nullptr);
    ERR_clear_all();
    KVRL_RECORD_LAYER *rl = make(s, rec::kRead, in, c, md, &etm);
    if ((flags & 4) != 0) {
        kvrl_tls_record_method.set_first_handshake(rl, 1);
    }
    int result = rec::kSuccess;
    for (int n = 0; n < 4096 && result == rec::kSuccess; ++n) {
        void *h = nullptr;
        int version = 0;
        uint8_t type = 0;
        const unsigned char *p = nullptr;
        size_t len = 0;
        result = kvrl_tls_record_method.read_record(rl, &h, &version, &type, &p, &len, nullptr, nullptr);
        if (result == rec::kSuccess) {
            FUZZ_CHECK(len <= rec::kMaxPlaintext);
            FUZZ_CHECK(kvrl_tls_record_method.release_record(rl, h, len) == rec::kSuccess);
        }
    }
    if (result == rec::kFatal) {
        FUZZ_CHECK(allowed_alert(kvrl_tls_record_method.get_alert_code(rl), s.cipher == nullptr));
        // The record layer's reason is the last raised (a cipher that refused
        // the record has raised its own before it).
        FUZZ_CHECK(ERR_CODE_LIB(ERR_peek_newest_code()) == ERR_LIB_SSL);
    } else {
        FUZZ_CHECK(result == rec::kSuccess || result == rec::kEof || result == rec::kRetry);
    }
    kvrl_tls_record_method.free(rl);
    BIO_free(in);
    EVP_CIPHER_free(c);
    EVP_MD_free(md);
    ERR_clear_all();
}
