// QUIC side by side with ngtcp2's example programs on loopback, in one run:
// a 64 MiB download (HTTP/3 GET of one file) for every pairing, and whole
// handshakes.  Each download row also reports its ratio to the first row,
// gtlsclient from gtlsserver (vs_ngtcp2, above 1 is faster than ngtcp2
// with itself), so run the rows together.  gtlsserver finds the path's
// MTU and sends 1,444-byte datagrams on loopback, where our sides keep to
// 1,200 bytes; the row gtlsclient_from_gtlsserver_no_pmtud holds it to
// 1,200 as well, and every row after it reports its ratio to that one too
// (vs_ngtcp2_1200): the same datagrams, so the same work per datagram for
// the client.  Our client and server are the
// tests' helpers on the public calls (test/support/quic_api_*.h); the
// peers get kernel-chosen ports, and every wait is bounded.
//
//   QuicDownload64M/<client>_from_<server>
//   QuicHandshakes/<client>_to_<server>   (a process per connection; the
//                                          _in_process rows: our client in
//                                          this program)
#include "bench/support.h"

#include "platform/host/exec.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ssl.h>
#include <kovrel/vossik.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "test/support/ngtcp2_peers.h"
#include "test/support/quic_api_client.h"
#include "test/support/quic_api_server.h"

namespace {

using namespace kvrl_test;

constexpr size_t kDownload = size_t(64) << 20;

// What gtlsclient offers, in its order (less AES-128-CCM, which we do not
// offer in TLS 1.3): our client offers the same, so that every download
// row runs the suite of the baseline (with our default list, AES-256-GCM
// first, both servers would take AES-256-GCM from our client and
// AES-128-GCM from gtlsclient, since both follow the client's order).
constexpr const char kNgtcp2ClientSuites[] =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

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

// The two reference rows' seconds per download: [0] gtlsserver as it
// runs, [1] without path MTU discovery.
double (&baseline_seconds())[2] {
    static double s[2] = {0, 0};
    return s;
}

void report(benchmark::State &state, double seconds, uint64_t runs, int baseline) {
    state.SetBytesProcessed(int64_t(kDownload * runs));
    const double per = seconds / double(runs);
    if (baseline >= 0) {
        baseline_seconds()[baseline] = per;
    }
    if (baseline_seconds()[0] > 0) {
        state.counters["vs_ngtcp2"] = baseline_seconds()[0] / per;
    }
    if (baseline != 0 && baseline_seconds()[1] > 0) {
        state.counters["vs_ngtcp2_1200"] = baseline_seconds()[1] / per;
    }
}

// ngtcp2_1200: gtlsserver with --no-pmtud, its datagrams 1,200 bytes.
enum class Side { ngtcp2, ngtcp2_1200, ours };

bool start_theirs(Ngtcp2Server &theirs, Fixture &f, Side side) {
    std::vector<std::string> extra;
    if (side == Side::ngtcp2_1200) {
        extra.push_back("--no-pmtud");
    }
    return theirs.start({AF_INET, f.docroot, f.pki.key, f.pki.cert, f.dir.file("server.log"), true, extra});
}

void download(benchmark::State &state, Side client_side, Side server_side) {
    Fixture &f = fixture();
    if (!kvrl_bench::sockets_ready() || !f.ok) {
        state.SkipWithError("no sockets or no certificates");
        return;
    }
    Ngtcp2Server theirs;
    QuicApiServer ours;
    int port = 0;
    if (server_side != Side::ours) {
        if (!start_theirs(theirs, f, server_side)) {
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
    // Our two sides run in two processes, as ngtcp2's do: the server's
    // loop in a child of this one (killed at the end of the row), so each
    // side has a processor of its own.
    pid_t server_child = -1;
    if (client_side == Side::ours && server_side == Side::ours) {
        std::fflush(nullptr);
        server_child = fork();
        if (server_child == 0) {
            (void)ours.run_until([] { return false; }, 600000);
            _exit(0);
        }
        if (server_child < 0) {
            state.SkipWithError("no server process");
            return;
        }
    }
    struct Reap {
        pid_t pid;
        ~Reap() {
            if (pid > 0) {
                kill(pid, SIGKILL);
                int st = 0;
                waitpid(pid, &st, 0);
            }
        }
    } reap{server_child};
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
                // Its exit is seen within half a millisecond.
                for (int t = 0; t < 240000 && c.running(); ++t) {
                    usleep(500);
                }
            }
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            const auto got = read_file(out + "/64m.bin");
            ok = got.has_value() && got->size() == kDownload;
        } else {
            // The body is counted as it arrives, not kept; the row ends
            // with its last byte, and the close comes after the clock.
            QuicApiClient c;
            QuicApiClient::Options o;
            o.port = port;
            o.ca = f.pki.ca;
            o.tls13_suites = kNgtcp2ClientSuites;
            const auto m = c.connect(o) && c.open_control()
                               ? c.get_counted("localhost:" + std::to_string(port), "/64m.bin", 120000)
                               : std::nullopt;
            ok = m.has_value() && m->status == "200" && m->body == kDownload;
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            (void)c.close(2000);
        }
        ++runs;
        if (!ok) {
            state.SkipWithError("the download did not complete");
            return;
        }
    }
    const bool reference = client_side == Side::ngtcp2 && server_side != Side::ours;
    report(state, seconds, runs, !reference ? -1 : server_side == Side::ngtcp2 ? 0 : 1);
}

// Our client program (bench/quic_handshake_client.cpp), built beside this
// one; KOVREL_BENCH_RUNNER, when set, is the command that runs it (words
// split at spaces: "qemu-ppc -L /usr/powerpc-linux-gnu -cpu 7450" for the
// big-endian build, whose programs the host cannot start by themselves).
std::vector<std::string> our_client_command() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return {};
    }
    self[n] = 0;
    std::string dir(self);
    dir.erase(dir.find_last_of('/') + 1);
    std::vector<std::string> argv;
    if (const char *runner = std::getenv("KOVREL_BENCH_RUNNER")) {
        std::stringstream ss(runner);
        for (std::string w; ss >> w;) {
            argv.push_back(w);
        }
    }
    if (!argv.empty()) {
        argv[0] = find_program(argv[0]);
        if (argv[0].empty()) {
            return {};
        }
    }
    argv.push_back(dir + "quic_handshake_client");
    return access(argv.back().c_str(), R_OK) == 0 ? argv : std::vector<std::string>{};
}

enum class Client { ngtcp2, ours_process, ours_in_process };

void handshakes(benchmark::State &state, Client client, Side server_side) {
    Fixture &f = fixture();
    if (!kvrl_bench::sockets_ready() || !f.ok) {
        state.SkipWithError("no sockets or no certificates");
        return;
    }
    Ngtcp2Server theirs;
    QuicApiServer ours;
    int port = 0;
    if (server_side != Side::ours) {
        if (!start_theirs(theirs, f, server_side)) {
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
    std::vector<std::string> argv;
    std::string done_text;
    if (client == Client::ngtcp2) {
        // It asks for nothing (no URI) and is ended once its handshake is
        // done.
        argv = {find_program("gtlsclient"), "--no-quic-dump", "--no-http-dump", "127.0.0.1", std::to_string(port)};
        done_text = "QUIC handshake has completed";
    } else if (client == Client::ours_process) {
        argv = our_client_command();
        if (argv.empty()) {
            state.SkipWithError("quic_handshake_client is not built beside this program (or the runner is missing)");
            return;
        }
        argv.insert(argv.end(), {std::to_string(port), f.pki.ca});
    }
    // A handshake that has not completed within two seconds (on loopback
    // they take milliseconds) counts as failed; the rate is that of the
    // completed ones over their own time.
    constexpr int kAttemptMs = 2000;
    int failures = 0;
    uint64_t completed = 0;
    double completed_seconds = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        bool ok = false;
        if (client == Client::ngtcp2) {
            PeerProcess c(argv, f.dir.file("hs.log"));
            const auto done = [&] { return c.output().find(done_text) != std::string::npos; };
            ok = server_side == Side::ours ? ours.run_until(done, kAttemptMs) : [&] {
                for (int t = 0; t < kAttemptMs * 2 && !done(); ++t) {
                    usleep(500);
                }
                return done();
            }();
            // Closed, not killed: a killed client's connection stays on
            // gtlsserver until its idle timeout, and a later client given
            // the same ephemeral port then found no answer.
            const auto t1 = std::chrono::steady_clock::now();
            c.interrupt(1000);
            t0 += std::chrono::steady_clock::now() - t1;  // the close is not timed
        } else if (client == Client::ours_process) {
            PeerProcess c(argv, f.dir.file("hs.log"));
            int status = -1;
            if (server_side == Side::ours) {
                (void)ours.run_until([&] { return !c.running(); }, kAttemptMs * 5);
            } else {
                for (int t = 0; t < kAttemptMs * 10 && c.running(); ++t) {
                    usleep(500);
                }
            }
            status = c.wait_exit(0);
            ok = status == 0;
        } else {
            QuicApiClient c;
            if (server_side == Side::ours) {
                c.set_peer_step([&] { return ours.step(); });
                c.set_peer_wait(ours.socket(), [&](int64_t cap) { return ours.wait_us(cap); });
            }
            QuicApiClient::Options o;
            o.port = port;
            o.ca = f.pki.ca;
            o.handshake_ms = kAttemptMs;
            ok = c.connect(o);
        }
        if (ok) {
            ++completed;
            completed_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
        if (server_side == Side::ours) {
            ours.forget_connections();
        }
        // A rare failed handshake is counted (gtlsserver leaves about one
        // in a hundred unanswered); more than one in twenty (and more than
        // three) fails the row.
        if (!ok && ++failures > 3 && uint64_t(failures) * 20 > completed) {
            state.SkipWithError("handshakes did not complete");
            return;
        }
    }
    state.counters["handshakes_per_s"] = completed_seconds > 0 ? double(completed) / completed_seconds : 0;
    state.counters["failed"] = failures;
}

void register_all() {
    // ngtcp2's programs run over GnuTLS, which picks AES-NI and PCLMUL when
    // it is loaded; like every rival of these benchmarks (bench/support.h,
    // bench/gnutls_pipe.h) they run on the extensions our own host forms
    // use and no others (SSSE3 and PCLMUL, not AES-NI) unless the variable
    // is already set (GNUTLS_CPUID_OVERRIDE=0 lets GnuTLS detect every
    // extension again, 0x1 leaves it on its portable code).
    setenv("GNUTLS_CPUID_OVERRIDE", kvrl_bench::kGnutlsMatched, 0);
    const struct {
        const char *name;
        Side client, server;
    } rows[] = {
        {"gtlsclient_from_gtlsserver", Side::ngtcp2, Side::ngtcp2},
        {"gtlsclient_from_gtlsserver_no_pmtud", Side::ngtcp2, Side::ngtcp2_1200},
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
        Client client;
        Side server;
    } hs[] = {
        {"gtlsclient_to_gtlsserver", Client::ngtcp2, Side::ngtcp2},
        {"gtlsclient_to_ours", Client::ngtcp2, Side::ours},
        {"ours_to_gtlsserver", Client::ours_process, Side::ngtcp2},
        {"ours_to_ours", Client::ours_process, Side::ours},
        {"ours_to_gtlsserver_in_process", Client::ours_in_process, Side::ngtcp2},
        {"ours_to_ours_in_process", Client::ours_in_process, Side::ours},
    };
    for (const auto &r : hs) {
        const Client c = r.client;
        const Side s = r.server;
        benchmark::RegisterBenchmark((std::string("QuicHandshakes/") + r.name).c_str(),
                                     [c, s](benchmark::State &st) { handshakes(st, c, s); })
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2.0)
            ->UseRealTime();
    }
}

}  // namespace

KVRL_BENCH_MAIN(register_all)
