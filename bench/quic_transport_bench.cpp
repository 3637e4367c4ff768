// Bulk transfer through the QUIC transport alone: 16 MiB on one
// unidirectional stream from client to server over the transport-only
// loopback (test/support/quic_loopback.h: packetiser, transmit record
// layer, an in-memory relay, receive record layer, depacketiser, stream
// buffers, flow control, acknowledgements and NewReno on both sides, 1-RTT
// keys installed directly, no TLS, no network, a clock moved by the
// driver), at 0 % and 2 % loss (drops, duplicates, reordering), for
// AES-128-GCM and ChaCha20-Poly1305 (`QuicTransport/<suite>/loss<percent>/
// transfer`).  Beside each, the raw envelope AEAD seal and open of the same
// packets (`.../aead`): every datagram of one such transfer, both ways,
// recorded once, its payload sealed and opened with a header's worth of
// additional data.  Both rows count the 16 MiB of stream data, so the ratio
// of their times is the share of packet protection (the AEAD; the header
// protection mask is the transport's).  No rival.
#include "test/support/quic_loopback.h"

#include "bench/support.h"

#include <kovrel/evp.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr uint64_t kTransfer = uint64_t(16) << 20;
constexpr int kMaxRounds = 2000000;
// A 1-RTT short header: the first byte, our 8-byte connection IDs and
// at most four bytes of packet number; then the 16-byte tag.
constexpr size_t kHeader = 1 + 8 + 4;
constexpr size_t kTag = 16;

struct Run {
    int rounds = 0;
    std::vector<uint16_t> trace;  // datagram lengths, both ways
};

// One whole transfer; false with the reason in why.
bool transfer_once(uint32_t suite, double loss, Run &run, std::string &why, bool keep_trace) {
    quic_test::loopback_clock = 1000 * KVRL_TIME_MS;
    quic_test::LoopbackLimits lim;
    lim.suite = suite;
    lim.check = false;
    quic_test::LoopbackSide client, server;
    if (!client.setup(false, lim) || !server.setup(true, lim)) {
        why = "set-up: " + client.error + server.error;
        return false;
    }
    client.out.push_back({kTransfer});
    quic_test::LoopbackRelay to_server{std::mt19937_64(0x5EED0001), loss, {}};
    quic_test::LoopbackRelay to_client{std::mt19937_64(0x5EED0002), loss, {}};
    if (keep_trace) {
        to_server.trace = &run.trace;
        to_client.trace = &run.trace;
    }
    int rounds = 0;
    for (; rounds < kMaxRounds && !quic_test::loopback_settled(client, server); ++rounds) {
        if (!quic_test::loopback_round(client, server, to_server, to_client, rounds)) {
            why = "client: " + client.error + "; server: " + server.error;
            return false;
        }
    }
    run.rounds = rounds;
    if (rounds == kMaxRounds || server.bytes_read != kTransfer || client.ch.raised() || server.ch.raised()) {
        why = "transfer did not finish: " + std::to_string(server.bytes_read) + " bytes read, " + client.ch.reason() +
              server.ch.reason();
        return false;
    }
    return true;
}

void transfer(benchmark::State &state, uint32_t suite, double loss) {
    (void)kvrl_bench::opened();
    Run run;
    std::string why;
    for (auto _ : state) {
        if (!transfer_once(suite, loss, run, why, false)) {
            state.SkipWithError(why.c_str());
            return;
        }
    }
    state.counters["rounds"] = run.rounds;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTransfer));
}

// The datagram lengths of one transfer of the suite at the loss, made
// once per program.
const std::vector<uint16_t> *trace_of(uint32_t suite, double loss, std::string &why) {
    static std::map<std::pair<uint32_t, double>, Run> runs;
    const auto key = std::make_pair(suite, loss);
    auto it = runs.find(key);
    if (it == runs.end()) {
        Run run;
        if (!transfer_once(suite, loss, run, why, true)) {
            return nullptr;
        }
        it = runs.emplace(key, std::move(run)).first;
    }
    return &it->second.trace;
}

void raw_aead(benchmark::State &state, uint32_t suite, double loss) {
    (void)kvrl_bench::opened();
    std::string why;
    const std::vector<uint16_t> *trace = trace_of(suite, loss, why);
    if (trace == nullptr) {
        state.SkipWithError(why.c_str());
        return;
    }
    EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, kvrl_qrl_get_suite_cipher_name(suite), nullptr);
    EVP_CIPHER_CTX *enc = EVP_CIPHER_CTX_new(), *dec = EVP_CIPHER_CTX_new();
    const std::vector<uint8_t> key(kvrl_qrl_get_suite_cipher_key_len(suite), 0x3c);
    uint8_t iv[12] = {};
    if (c == nullptr || enc == nullptr || dec == nullptr || !EVP_CipherInit_ex2(enc, c, key.data(), iv, 1, nullptr) ||
        !EVP_CipherInit_ex2(dec, c, key.data(), iv, 0, nullptr)) {
        state.SkipWithError("set-up failed");
    } else {
        std::vector<uint8_t> pt(1500, 0x5a), ct(1500), back(1500);
        const std::vector<uint8_t> aad(kHeader, 0x40);
        uint8_t tag[kTag];
        uint64_t pn = 0;
        bool ok = true;
        for (auto _ : state) {
            for (const uint16_t len : *trace) {
                const int n = len > kHeader + kTag ? int(len - kHeader - kTag) : 0;
                ++pn;
                iv[10] = uint8_t(pn >> 8);
                iv[11] = uint8_t(pn);
                int l = 0;
                if (!EVP_CipherInit_ex2(enc, nullptr, nullptr, iv, 1, nullptr) ||
                    !EVP_CipherUpdate(enc, nullptr, &l, aad.data(), int(aad.size())) ||
                    !EVP_CipherUpdate(enc, ct.data(), &l, pt.data(), n) ||
                    !EVP_CipherFinal_ex(enc, ct.data() + l, &l) ||
                    !EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, int(kTag), tag) ||
                    !EVP_CipherInit_ex2(dec, nullptr, nullptr, iv, 0, nullptr) ||
                    !EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, int(kTag), tag) ||
                    !EVP_CipherUpdate(dec, nullptr, &l, aad.data(), int(aad.size())) ||
                    !EVP_CipherUpdate(dec, back.data(), &l, ct.data(), n) ||
                    !EVP_CipherFinal_ex(dec, back.data() + l, &l)) {
                    ok = false;
                    break;
                }
            }
            if (!ok) {
                state.SkipWithError("AEAD failed");
                break;
            }
            benchmark::DoNotOptimize(back[0]);
        }
        state.counters["packets"] = double(trace->size());
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTransfer));
    }
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    EVP_CIPHER_free(c);
}

void register_all() {
    const struct {
        uint32_t id;
        const char *name;
    } suites[] = {{QUIC_SUITE_AES128GCM, "AES-128-GCM"}, {QUIC_SUITE_CHACHA20POLY1305, "ChaCha20-Poly1305"}};
    const struct {
        double loss;
        const char *name;
    } losses[] = {{0.0, "loss0"}, {0.02, "loss2"}};
    for (const auto &s : suites) {
        for (const auto &l : losses) {
            const std::string base = std::string("QuicTransport/") + s.name + "/" + l.name;
            kvrl_bench::fixed_iterations(
                benchmark::RegisterBenchmark((base + "/transfer").c_str(), transfer, s.id, l.loss))
                ->Unit(benchmark::kMillisecond);
            kvrl_bench::fixed_iterations(benchmark::RegisterBenchmark((base + "/aead").c_str(), raw_aead, s.id, l.loss))
                ->Unit(benchmark::kMillisecond);
        }
    }
}

}  // namespace

KVRL_BENCH_MAIN(register_all)
