// The QUIC record layers' cost: a packet written by the transmit layer and
// read back by the receive layer (header encoding, header protection both
// ways, packet-number expansion, the datagram walk and the buffers), beside
// the raw envelope AEAD seal and open of the same bytes in the same run.
// The ratio of the two rows of a suite and size is the layers' overhead
// share.  1200-byte Initial and 1400-byte 1-RTT packets for the three
// suites; throughput counts the packet's bytes.
#include "ssl/quic/quic_record_rx.h"
#include "ssl/quic/quic_record_tx.h"

#include "bench/support.h"

#include <kovrel/evp.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Shape {
    const char *name;
    uint32_t level;
    size_t datagram;
};
constexpr Shape kShapes[] = {{"Initial1200", QUIC_LEVEL_HANDSHAKE, 1200}, {"1RTT1400", QUIC_LEVEL_1RTT, 1400}};
// The Initial row runs at the Handshake level (the same long-header path
// and the suite under test; Initial keys are always AES-128-GCM).

constexpr size_t kDcidLen = 8;

size_t payload_len(const Shape &s) {
    const size_t hdr = s.level == QUIC_LEVEL_1RTT ? 1 + kDcidLen + 4 : 1 + 4 + 1 + kDcidLen + 1 + 2 + 4;
    return s.datagram - hdr - 16;
}

void layers(benchmark::State &state, uint32_t suite, Shape shape) {
    (void)kvrl_bench::opened();
    QUIC_DEMUX *demux = kvrl_quic_demux_new();
    KVRL_QTX_ARGS targs{nullptr, nullptr, nullptr, shape.datagram, nullptr, nullptr};
    KVRL_QTX *qtx = kvrl_qtx_create(&targs);
    KVRL_QRX_ARGS rargs{nullptr, nullptr, demux, kDcidLen, 32, {0, 0, 0}, 0};
    KVRL_QRX *qrx = kvrl_qrx_create(&rargs);
    const std::vector<uint8_t> secret(kvrl_qrl_get_suite_secret_len(suite), 0x3c);
    if (qtx == nullptr || qrx == nullptr ||
        !kvrl_qtx_provide_secret(qtx, shape.level, suite, nullptr, secret.data(), secret.size()) ||
        !kvrl_qrx_provide_secret(qrx, shape.level, suite, nullptr, secret.data(), secret.size())) {
        state.SkipWithError("set-up failed");
        return;
    }
    kvrl_qrx_allow_1rtt_processing(qrx);
    std::vector<uint8_t> payload(payload_len(shape), 0x5a);
    KVRL_QTX_IOVEC iov{payload.data(), payload.size()};
    uint64_t pn = 0;
    for (auto _ : state) {
        QUIC_PACKET_HEADER h{};
        h.packet_type = shape.level == QUIC_LEVEL_1RTT ? QUIC_PACKET_TYPE_1RTT : QUIC_PACKET_TYPE_HANDSHAKE;
        h.version = shape.level == QUIC_LEVEL_1RTT ? 0 : 1;
        h.dcid.id_length = kDcidLen;
        h.pn_length = 4;
        KVRL_QTX_PACKET p{&h, &iov, 1, nullptr, nullptr, pn++, 0};
        BIO_MSG m{};
        QUIC_RX_PACKET *rx = nullptr;
        QUIC_URXE *e = nullptr;
        if (!kvrl_qtx_write_packet(qtx, &p) || !kvrl_qtx_take_datagram(qtx, &m) ||
            (e = kvrl_quic_demux_get_urxe(demux, m.data_len)) == nullptr) {
            state.SkipWithError("write failed");
            break;
        }
        std::memcpy(e->data(), m.data, m.data_len);
        kvrl_qrx_inject_datagram(qrx, e);
        if (!kvrl_qrx_next_packet(qrx, &rx)) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(rx->hdr->payload[0]);
        kvrl_qrx_packet_release(rx);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(shape.datagram));
    kvrl_qrx_destroy(qrx);
    kvrl_qtx_destroy(qtx);
    kvrl_quic_demux_free(demux);
}

// The same payload sealed and opened through the envelope AEAD, with a
// header's worth of additional data.
void raw_aead(benchmark::State &state, uint32_t suite, Shape shape) {
    (void)kvrl_bench::opened();
    EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, kvrl_qrl_get_suite_cipher_name(suite), nullptr);
    EVP_CIPHER_CTX *enc = EVP_CIPHER_CTX_new(), *dec = EVP_CIPHER_CTX_new();
    const std::vector<uint8_t> key(kvrl_qrl_get_suite_cipher_key_len(suite), 0x3c);
    uint8_t iv[12] = {};
    if (c == nullptr || enc == nullptr || dec == nullptr || !EVP_CipherInit_ex2(enc, c, key.data(), iv, 1, nullptr) ||
        !EVP_CipherInit_ex2(dec, c, key.data(), iv, 0, nullptr)) {
        state.SkipWithError("set-up failed");
        return;
    }
    const size_t n = payload_len(shape);
    std::vector<uint8_t> pt(n, 0x5a), ct(n), back(n);
    const size_t aad_len = shape.datagram - n - 16;
    std::vector<uint8_t> aad(aad_len, 0x40);
    uint8_t tag[16];
    uint64_t pn = 0;
    for (auto _ : state) {
        iv[11] = static_cast<uint8_t>(++pn);
        int l = 0;
        if (!EVP_CipherInit_ex2(enc, nullptr, nullptr, iv, 1, nullptr) ||
            !EVP_CipherUpdate(enc, nullptr, &l, aad.data(), static_cast<int>(aad_len)) ||
            !EVP_CipherUpdate(enc, ct.data(), &l, pt.data(), static_cast<int>(n)) ||
            !EVP_CipherFinal_ex(enc, ct.data() + l, &l) || !EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, tag) ||
            !EVP_CipherInit_ex2(dec, nullptr, nullptr, iv, 0, nullptr) ||
            !EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, tag) ||
            !EVP_CipherUpdate(dec, nullptr, &l, aad.data(), static_cast<int>(aad_len)) ||
            !EVP_CipherUpdate(dec, back.data(), &l, ct.data(), static_cast<int>(n)) ||
            !EVP_CipherFinal_ex(dec, back.data() + l, &l)) {
            state.SkipWithError("AEAD failed");
            break;
        }
        benchmark::DoNotOptimize(back[0]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(shape.datagram));
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    EVP_CIPHER_free(c);
}

void register_all() {
    const struct {
        uint32_t id;
        const char *name;
    } suites[] = {{QUIC_SUITE_AES128GCM, "AES-128-GCM"},
                  {QUIC_SUITE_AES256GCM, "AES-256-GCM"},
                  {QUIC_SUITE_CHACHA20POLY1305, "ChaCha20-Poly1305"}};
    for (const auto &s : suites) {
        for (const Shape &shape : kShapes) {
            const std::string base = std::string("QUIC/") + s.name + "/" + shape.name;
            kvrl_bench::fixed_iterations(benchmark::RegisterBenchmark((base + "/layers").c_str(), layers, s.id, shape));
            kvrl_bench::fixed_iterations(benchmark::RegisterBenchmark((base + "/aead").c_str(), raw_aead, s.id, shape));
        }
    }
}

}  // namespace

KVRL_BENCH_MAIN(register_all)
