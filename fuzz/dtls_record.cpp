// The DTLS record read path over fixed keys: datagrams fed to a read
// instance of DTLS 1.0/1.2 (CBC with HMAC, encrypt-then-MAC, AEAD), DTLS
// 1.3 (the unified header in all its forms) or the version-negotiation
// table end in records or a wait; a peer's bytes never make more than a
// bad inner record fatal.  The input after three control bytes is a list
// of datagrams, each [length high][length low][bytes].  With flag bit 0
// each datagram's bytes are instead [type][length][data] records that a
// write instance with the same keys protects (bit 3 puts them all in one
// datagram, bit 4 writes them one epoch ahead, for the buffering path),
// and bit 1 then changes the byte that the third control byte points at.
// Bit 2 ends the reader's handshake (next-epoch records are dropped).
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
    uint64_t epoch;
};

constexpr Suite kSuites[] = {
    {0xFEFD, "AES-128-CBC", "SHA256", 16, 16, 32, 0, 0, 1},
    {0xFEFD, "AES-128-CBC", "SHA1", 16, 16, 20, 0, 1, 1},
    {0xFEFD, "AES-128-GCM", nullptr, 16, 4, 0, 16, 0, 1},
    {0xFEFD, "ChaCha20-Poly1305", nullptr, 32, 12, 0, 16, 0, 1},
    {0xFEFC, "AES-128-GCM", nullptr, 16, 12, 0, 16, 0, 3},
    {0xFEFC, "AES-128-CCM", nullptr, 16, 12, 0, 8, 0, 2},
    {0xFEFC, "ChaCha20-Poly1305", nullptr, 32, 12, 0, 16, 0, 3},
    {rec::kDtlsAnyVersion, nullptr, nullptr, 0, 0, 0, 0, 0, 0},
};

KVRL_RECORD_LAYER *make(const Suite &s, int direction, uint64_t epoch, BIO *bio, BIO *next, EVP_CIPHER *c, EVP_MD *md,
                        int *etm) {
    std::vector<uint8_t> key(s.key_len, 0x11), iv(s.iv_len, 0x22), mackey(s.mac_key_len, 0x33), sn(s.key_len, 0x44);
    KVRL_PARAM settings[] = {KVRL_PARAM_make_int("use_etm", etm), KVRL_PARAM_make_end()};
    KVRL_PARAM none[] = {KVRL_PARAM_make_end()};
    const int level = s.cipher == nullptr ? rec::kLevelNone : rec::kLevelApplication;
    KVRL_RECORD_LAYER *rl = nullptr;
    const int r = kvrl_dtls_record_method.new_record_layer(
        nullptr, nullptr, s.version, direction == rec::kRead ? 1 : 0, direction, level, epoch, nullptr, 0,
        s.version == 0xFEFC ? sn.data() : nullptr, key.data(), key.size(), iv.data(), iv.size(), mackey.data(),
        mackey.size(), nullptr, c, s.tag_len, rec::kMacTypeHmac, md, nullptr, nullptr, nullptr, bio, next, 0,
        s.etm ? settings : none, none, nullptr, nullptr, nullptr, &rl);
    FUZZ_CHECK(r == rec::kSuccess);
    return rl;
}

std::vector<std::vector<uint8_t>> datagrams(std::span<const uint8_t> data) {
    std::vector<std::vector<uint8_t>> out;
    for (size_t i = 0; i + 2 <= data.size();) {
        const size_t n = std::min<size_t>((size_t{data[i]} << 8) | data[i + 1], data.size() - i - 2);
        out.emplace_back(data.begin() + i + 2, data.begin() + i + 2 + n);
        i += 2 + n;
    }
    return out;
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
    BIO *in = BIO_new(BIO_s_datagram_mem());
    BIO *next = BIO_new(BIO_s_datagram_mem());
    FUZZ_CHECK(in != nullptr && next != nullptr && (s.cipher == nullptr || c != nullptr));
    std::vector<std::vector<uint8_t>> grams = datagrams(data);
    if ((flags & 1) != 0) {
        BIO *out = BIO_new(BIO_s_datagram_mem());
        const uint64_t epoch = s.epoch + ((flags & 0x10) != 0 ? 1 : 0);
        KVRL_RECORD_LAYER *w = make(s, rec::kWrite, epoch, out, nullptr, c, md, &etm);
        std::vector<std::vector<uint8_t>> protected_grams;
        for (const auto &g : grams) {
            for (size_t i = 0; i + 2 <= g.size();) {
                TLS_WRITE_TEMPLATE t{};
                t.type = g[i];
                t.version = s.version == 0xFEFC || s.version == rec::kDtlsAnyVersion ? 0xFEFD : s.version;
                const size_t n = std::min<size_t>(g[i + 1], g.size() - i - 2);
                t.buf = g.data() + i + 2;
                t.buffer_length = n;
                if (kvrl_dtls_record_method.write_records(w, &t, 1) != rec::kSuccess) {
                    break;
                }
                i += 2 + n;
                std::vector<uint8_t> d(20000);
                const int got = BIO_read(out, d.data(), static_cast<int>(d.size()));
                FUZZ_CHECK(got > 0);
                d.resize(static_cast<size_t>(got));
                if ((flags & 8) != 0 && !protected_grams.empty()) {
                    protected_grams.back().insert(protected_grams.back().end(), d.begin(), d.end());
                } else {
                    protected_grams.push_back(std::move(d));
                }
            }
        }
        kvrl_dtls_record_method.free(w);
        BIO_free(out);
        if ((flags & 2) != 0 && !protected_grams.empty() && flip_at < protected_grams[0].size()) {
            protected_grams[0][flip_at] ^= 0x01;
        }
        grams = std::move(protected_grams);
    }
    for (const auto &g : grams) {
        BIO_write(in, g.data(), static_cast<int>(g.size()));
    }
    ERR_clear_all();
    KVRL_RECORD_LAYER *rl = make(s, rec::kRead, s.epoch, in, next, c, md, &etm);
    if ((flags & 4) != 0) {
        kvrl_dtls_record_method.set_in_handshake(rl, 0);
    }
    int result = rec::kSuccess;
    for (int n = 0; n < 4096 && result == rec::kSuccess; ++n) {
        void *h = nullptr;
        int version = 0;
        uint8_t type = 0;
        const unsigned char *p = nullptr;
        size_t len = 0;
        uint64_t epoch = 0;
        unsigned char seq[8];
        result = kvrl_dtls_record_method.read_record(rl, &h, &version, &type, &p, &len, &epoch, seq);
        if (result == rec::kSuccess) {
            FUZZ_CHECK(len <= rec::kMaxPlaintext);
            FUZZ_CHECK(epoch == s.epoch);
            FUZZ_CHECK(kvrl_dtls_record_method.release_record(rl, h, len) == rec::kSuccess);
        }
    }
    if (result == rec::kFatal) {
        // Only a record that passed its MAC can be refused outright.
        const int alert = kvrl_dtls_record_method.get_alert_code(rl);
        FUZZ_CHECK(s.cipher != nullptr && (alert == 10 || alert == 22));
    } else {
        FUZZ_CHECK(result == rec::kSuccess || result == rec::kRetry);
    }
    FUZZ_CHECK(kvrl_dtls_record_method.buffered_record_count(rl) <= 16);
    kvrl_dtls_record_method.free(rl);
    BIO_free(in);
    BIO_free(next);
    EVP_CIPHER_free(c);
    EVP_MD_free(md);
    ERR_clear_all();
}
