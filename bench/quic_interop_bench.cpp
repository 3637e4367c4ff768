// QUIC side by side with ngtcp2's example programs on loopback, in one run:
// a 64 MiB download (HTTP/3 GET of one file) for every pairing, and whole
// handshakes.  Each download row also reports its ratio to the first row,
// gtlsclient from gtlsserver (vs_ngtcp2, above 1 is faster than ngtcp2
// with itself), so run the rows together.  Our client and server are the
// tests' helpers on the public calls (test/support/quic_api_*.h); the
// peers get kernel-chosen ports, and every wait is bounded.
//
//   QuicDownload64M/<client>_from_<server>
//   QuicHandshakes/<client>_to_<server>   (gtlsclient: one process each)
#include "bench/support.h"

#include "platform/host/exec.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ssl.h>
#include <kovrel/vossik.h>

#include <chrono>
#include <string>
#include <vector>

#include "test/support/ngtcp2_peers.h"
#include "test/support/quic_api_client.h"
#include "test/support/quic_api_server.h"

namespace {

using namespace kvrl_test;

constexpr size_t kDownload = size_t(64) << 20;

// The files every row serves: certificates and the 64 MiB document.
struct Fixture {
    ScratchDir dir;
    QuicPki pki;
    std::string docroot;
    std::vector<uint8_t> file;
    bool ok = false;
    Fixture() {
        pki = make_quic_pki(dir.path());
        docroot = dir.subdir("doc");
        file = random_bytes(kDownload, 64);
        ok = pki.ok && write_file(docroot + "/64m.bin", file);
    }
};
Fixture &fixture() {
    static Fixture f;
    return f;
}

double &baseline_seconds() {
    static double s = 0;
    return s;
}

void report(benchmark::State &state, double seconds, uint64_t runs, bool baseline) {
    state.SetBytesProcessed(int64_t(kDownload * runs));
    const double per = seconds / double(runs);
    if (baseline) {
        baseline_seconds() = per;
    }
    if (baseline_seconds() > 0) {
        state.counters["vs_ngtcp2"] = baseline_seconds() / per;
    }
}

enum class Side { ngtcp2, ours };

void download(benchmark::State &state, Side client_side, Side server_side) {
    Fixture &f = fixture();
    if (!kvrl_bench::sockets_ready() || !f.ok) {
        state.SkipWithError("no sockets or no certificates");
        return;
    }
    Ngtcp2Server theirs;
    QuicApiServer ours;
    int port = 0;
    if (server_side == Side::ngtcp2) {
        if (!theirs.start({AF_INET, f.docroot, f.pki.key, f.pki.cert, f.dir.file("server.log"), true, {}})) {
            state.SkipWithError(theirs.why().c_str());
            return;
        }
        port = theirs.port();
    } else {
        if (!ours.start({f.pki.cert, f.pki.key, false, {{"/64m.bin", f.file}}})) {
            state.SkipWithError(ours.why().c_str());
            return;
        }
        port = ours.port();
    }
    double seconds = 0;
    uint64_t runs = 0;
    const std::string prog = find_program("gtlsclient");
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        bool ok = false;
        if (client_side == Side::ngtcp2) {
            const std::string out = f.dir.subdir("out");
            std::remove((out + "/64m.bin").c_str());
            PeerProcess c({prog, "-q", "--exit-on-all-streams-close", "--download=" + out, "127.0.0.1",
                           std::to_string(port), local_uri(port, "/64m.bin")},
                          f.dir.file("client.log"));
            if (server_side == Side::ours) {
                ours.run_until([&] { return !c.running(); }, 120000);
            } else {
                c.wait_exit(120000);
            }
            const auto got = read_file(out + "/64m.bin");
            ok = got.has_value() && got->size() == kDownload;
        } else {
            QuicApiClient c;
            if (server_side == Side::ours) {
                c.set_peer_step([&] { return ours.step(); });
            }
            QuicApiClient::Options o;
            o.port = port;
            o.ca = f.pki.ca;
            const auto m = c.connect(o) && c.open_control()
                               ? c.request("GET", "localhost:" + std::to_string(port), "/64m.bin", {}, 120000)
                               : std::nullopt;
            ok = m.has_value() && m->body.size() == kDownload;
            (void)c.close(2000);
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++runs;
        if (!ok) {
            state.SkipWithError("the download did not complete");
            return;
        }
    }
    report(state, seconds, runs, client_side == Side::ngtcp2 && server_side == Side::ngtcp2);
}

void handshakes(benchmark::State &state, Side client_side, Side server_side) {
    Fixture &f = fixture();
    if (!kvrl_bench::sockets_ready() || !f.ok) {
        state.SkipWithError("no sockets or no certificates");
        return;
    }
    Ngtcp2Server theirs;
    QuicApiServer ours;
    int port = 0;
    if (server_side == Side::ngtcp2) {
        if (!theirs.start({AF_INET, f.docroot, f.pki.key, f.pki.cert, f.dir.file("server.log"), true, {}})) {
            state.SkipWithError(theirs.why().c_str());
            return;
        }
        port = theirs.port();
    } else {
        if (!ours.start({f.pki.cert, f.pki.key, false, {}})) {
            state.SkipWithError(ours.why().c_str());
            return;
        }
        port = ours.port();
    }
    const std::string prog = find_program("gtlsclient");
    for (auto _ : state) {
        bool ok = false;
        if (client_side == Side::ngtcp2) {
            // One process per connection, ended once its handshake is done
            // (it asks for nothing: no URI).
            PeerProcess c({prog, "--no-quic-dump", "--no-http-dump", "127.0.0.1", std::to_string(port)},
                          f.dir.file("hs.log"));
            const auto done = [&] { return c.output().find("QUIC handshake has completed") != std::string::npos; };
            ok = server_side == Side::ours ? ours.run_until(done, 10000) : [&] {
                for (int t = 0; t < 10000 && !done(); ++t) {
                    KVRL_pause_ms(1);
                }
                return done();
            }();
            c.kill_now();
        } else {
            QuicApiClient c;
            if (server_side == Side::ours) {
                c.set_peer_step([&] { return ours.step(); });
            }
            QuicApiClient::Options o;
            o.port = port;
            o.ca = f.pki.ca;
            ok = c.connect(o);
        }
        if (server_side == Side::ours) {
            ours.forget_connections();
        }
        if (!ok) {
            state.SkipWithError("a handshake did not complete");
            return;
        }
    }
    state.counters["handshakes_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void register_all() {
    const struct {
        const char *name;
        Side client, server;
    } rows[] = {
        {"gtlsclient_from_gtlsserver", Side::ngtcp2, Side::ngtcp2},
        {"ours_from_gtlsserver", Side::ours, Side::ngtcp2},
        {"gtlsclient_from_ours", Side::ngtcp2, Side::ours},
        {"ours_from_ours", Side::ours, Side::ours},
    };
    for (const auto &r : rows) {
        const Side c = r.client, s = r.server;
        benchmark::RegisterBenchmark((std::string("QuicDownload64M/") + r.name).c_str(),
                                     [c, s](benchmark::State &st) { download(st, c, s); })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(2)
            ->UseRealTime();
    }
    const struct {
        const char *name;
        Side client, server;
    } hs[] = {
        {"gtlsclient_to_gtlsserver", Side::ngtcp2, Side::ngtcp2},
        {"gtlsclient_to_ours", Side::ngtcp2, Side::ours},
        {"ours_to_gtlsserver", Side::ours, Side::ngtcp2},
        {"ours_to_ours_in_process", Side::ours, Side::ours},
    };
    for (const auto &r : hs) {
        const Side c = r.client, s = r.server;
        benchmark::RegisterBenchmark((std::string("QuicHandshakes/") + r.name).c_str(),
                                     [c, s](benchmark::State &st) { handshakes(st, c, s); })
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2.0)
            ->UseRealTime();
    }
}

}  // namespace

KVRL_BENCH_MAIN(register_all)
