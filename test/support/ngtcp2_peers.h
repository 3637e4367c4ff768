// Test support: ngtcp2's example programs as QUIC peers on loopback.
// gtlsserver runs on a port the kernel chose (bind port 0, close, start
// the server on it; when the server cannot bind because something took
// the port meanwhile, another port is tried), and counts as ready once the
// port is bound and the process still runs.  Every wait is bounded, and
// each process is killed and reaped by the object that started it (by its
// own PID, never by name).  The certificates come from certtool: a CA and
// a leaf for localhost, 127.0.0.1 and ::1.  A missing program is reported
// by the calls below so that the test fails; it never skips.
//
// Both programs are host programs: the big-endian build's tests run under
// qemu-user, whose processes start host programs as the host does and
// share the host's loopback, so the same calls serve both builds.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test/support/udp_relay.h"

namespace kvrl_test {

// The program's path: PATH first, then the system directories (the
// server's package puts it in sbin, which a user's PATH may lack); empty
// when it is nowhere.
inline std::string find_program(const std::string &name) {
    std::vector<std::string> dirs;
    if (const char *path = std::getenv("PATH")) {
        std::stringstream ss(path);
        for (std::string d; std::getline(ss, d, ':');) {
            dirs.push_back(d);
        }
    }
    for (const char *d : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        dirs.push_back(d);
    }
    for (const std::string &d : dirs) {
        const std::string p = d + "/" + name;
        if (!d.empty() && access(p.c_str(), X_OK) == 0) {
            return p;
        }
    }
    return std::string();
}

// A private directory under /tmp, removed with its files at the end.
class ScratchDir {
  public:
    ScratchDir() {
        char tmpl[] = "/tmp/kovrel-quic-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) {
            path_ = tmpl;
        }
    }
    ~ScratchDir() {
        if (!path_.empty()) {
            const std::string cmd = "rm -rf '" + path_ + "'";
            (void)std::system(cmd.c_str());
        }
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    std::string subdir(const std::string &name) const {
        const std::string p = file(name);
        mkdir(p.c_str(), 0700);
        return p;
    }

  private:
    std::string path_;
};

inline bool write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    return static_cast<bool>(f);
}

// The file's bytes; none when it cannot be read.
inline std::optional<std::vector<uint8_t>> read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        return std::nullopt;
    }
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
    std::mt19937_64 g(seed);
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = uint8_t(g() >> 56);
    }
    return v;
}

// A CA and a leaf it signed for localhost, 127.0.0.1 and ::1 (ECDSA P-256),
// made by certtool in the directory.
struct QuicPki {
    std::string ca, cert, key;
    bool ok = false;
};

inline QuicPki make_quic_pki(const std::string &dir) {
    QuicPki p;
    p.ca = dir + "/ca.pem";
    p.cert = dir + "/cert.pem";
    p.key = dir + "/key.pem";
    const std::string ca_key = dir + "/ca_key.pem", ca_t = dir + "/ca.tmpl", leaf_t = dir + "/leaf.tmpl";
    {
        std::ofstream(ca_t) << "cn = \"Kovrel QUIC test CA\"\nca\ncert_signing_key\nexpiration_days = 30\n";
        std::ofstream(leaf_t) << "cn = \"localhost\"\ndns_name = \"localhost\"\nip_address = \"127.0.0.1\"\n"
                                 "ip_address = \"::1\"\ntls_www_server\nsigning_key\nencryption_key\n"
                                 "expiration_days = 30\n";
    }
    const std::string certtool = find_program("certtool");
    if (certtool.empty()) {
        return p;
    }
    const auto run = [&](const std::string &args) {
        const std::string cmd = certtool + " " + args + " >/dev/null 2>&1";
        return std::system(cmd.c_str()) == 0;
    };
    const std::string kt = "--key-type=ecdsa --curve=secp256r1";
    p.ok = run("--generate-privkey " + kt + " --outfile " + ca_key) &&
           run("--generate-self-signed --load-privkey " + ca_key + " --template " + ca_t + " --outfile " + p.ca) &&
           run("--generate-privkey " + kt + " --outfile " + p.key) &&
           run("--generate-certificate --load-privkey " + p.key + " --load-ca-certificate " + p.ca +
               " --load-ca-privkey " + ca_key + " --template " + leaf_t + " --outfile " + p.cert);
    return p;
}

// A UDP port on the family's loopback that was free a moment ago.
inline int free_udp_port(int family) {
    const int fd = socket(family, SOCK_DGRAM, 0);
    if (fd < 0) {
        return 0;
    }
    socklen_t len = 0;
    sockaddr_storage a = loopback_address(family, 0, &len);
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), len) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
        port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 &>(a).sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in &>(a).sin_port);
    }
    close(fd);
    return port;
}

// Whether some socket is bound to the UDP port (the kernel's table).
inline bool udp_port_bound(int family, int port) {
    std::ifstream f(family == AF_INET6 ? "/proc/net/udp6" : "/proc/net/udp");
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", unsigned(port));
    std::string line;
    std::getline(f, line);  // the heading
    while (std::getline(f, line)) {
        std::istringstream ss(line);
        std::string slot, local;
        ss >> slot >> local;
        if (local.size() >= 5 && local.compare(local.size() - 5, 5, want) == 0) {
            return true;
        }
    }
    return false;
}

// A child process running argv with standard input from /dev/null and its
// output and errors in a log file; killed and reaped when destroyed.
class PeerProcess {
  public:
    PeerProcess() = default;
    PeerProcess(const std::vector<std::string> &argv, const std::string &log) { start(argv, log); }
    ~PeerProcess() { kill_now(); }
    PeerProcess(const PeerProcess &) = delete;
    PeerProcess &operator=(const PeerProcess &) = delete;

    bool start(std::vector<std::string> argv, const std::string &log) {
        kill_now();
        log_ = log;
        status_ = -1;
        pid_ = fork();
        if (pid_ == 0) {
            const int in = ::open("/dev/null", O_RDONLY);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            std::vector<char *> cargv;
            for (std::string &a : argv) {
                cargv.push_back(a.data());
            }
            cargv.push_back(nullptr);
            execv(cargv[0], cargv.data());
            _exit(127);
        }
        return pid_ > 0;
    }
    bool running() {
        poll_exit();
        return pid_ > 0;
    }
    // Waits up to ms for the exit: its status (128 + signal when killed by
    // one), or -1 when it still runs.
    int wait_exit(int ms) {
        for (int t = 0; t <= ms; t += 10) {
            if (!running()) {
                return status_;
            }
            usleep(10000);
        }
        return -1;
    }
    void kill_now() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int st = 0;
            waitpid(pid_, &st, 0);
            pid_ = -1;
        }
    }
    // Interrupts the program (SIGINT: ngtcp2's programs then close their
    // connection, so that the peer forgets it), waits up to ms for it to
    // end, and kills it past that.
    void interrupt(int ms) {
        if (pid_ > 0) {
            kill(pid_, SIGINT);
            if (wait_exit(ms) < 0) {
                kill_now();
            }
        }
    }
    // Asks the program to stop (SIGTERM), then waits up to ms before
    // killing it.
    void stop(int ms = 2000) {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            if (wait_exit(ms) < 0) {
                kill_now();
            }
        }
    }
    std::string output() const {
        std::ifstream f(log_);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    const std::string &log() const { return log_; }

  private:
    void poll_exit() {
        int st = 0;
        if (pid_ > 0 && waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
    }
    pid_t pid_ = -1;
    int status_ = -1;
    std::string log_;
};

inline const char *loopback_text(int family) { return family == AF_INET6 ? "::1" : "127.0.0.1"; }

// gtlsserver serving a document root on loopback.
class Ngtcp2Server {
  public:
    struct Options {
        int family = AF_INET;
        std::string docroot, key, cert, log;
        bool quiet = true;
        std::vector<std::string> extra;  // e.g. "-V" for Retry
    };
    // Starts the server; false (with a message in why()) when the program
    // is missing or never came up within the bounded tries.
    bool start(const Options &o) {
        const std::string prog = find_program("gtlsserver");
        if (prog.empty()) {
            why_ = "gtlsserver is not installed (package ngtcp2-server)";
            return false;
        }
        family_ = o.family;
        for (int attempt = 0; attempt < 5; ++attempt) {
            const int port = free_udp_port(o.family);
            std::vector<std::string> argv{prog};
            if (o.quiet) {
                argv.push_back("-q");
            }
            argv.insert(argv.end(), o.extra.begin(), o.extra.end());
            argv.insert(argv.end(), {"-d", o.docroot, loopback_text(o.family), std::to_string(port), o.key, o.cert});
            if (port == 0 || !proc_.start(argv, o.log)) {
                continue;
            }
            // Up within five seconds: the port bound while the process runs
            // (a server that lost the port to another program exits).
            for (int t = 0; t < 500 && proc_.running(); ++t) {
                if (udp_port_bound(o.family, port)) {
                    usleep(20000);
                    if (proc_.running()) {
                        port_ = port;
                        return true;
                    }
                    break;
                }
                usleep(10000);
            }
            proc_.kill_now();
        }
        why_ = "gtlsserver did not come up: " + proc_.output();
        return false;
    }
    int port() const { return port_; }
    int family() const { return family_; }
    sockaddr_storage address() const { return loopback_address(family_, port_); }
    PeerProcess &process() { return proc_; }
    std::string output() const { return proc_.output(); }
    const std::string &why() const { return why_; }

  private:
    PeerProcess proc_;
    int port_ = 0;
    int family_ = AF_INET;
    std::string why_;
};

// One run of gtlsclient to host:port (the address is that of the family's
// loopback) with the URIs given; waits up to ms for it to end (killed
// past that).  The result holds its log; its exit status says nothing (it
// exits 0 even when no handshake happened), so tests read the log and
// compare bytes.
struct ClientRun {
    bool started = false;
    bool finished = false;  // ended by itself within the time
    std::string log;
    std::string why;
};

inline ClientRun run_ngtcp2_client(int family, int port, const std::vector<std::string> &options,
                                   const std::vector<std::string> &uris, const std::string &log_path, int ms = 30000) {
    ClientRun r;
    const std::string prog = find_program("gtlsclient");
    if (prog.empty()) {
        r.why = "gtlsclient is not installed (package ngtcp2-client)";
        return r;
    }
    std::vector<std::string> argv{prog};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(loopback_text(family));
    argv.push_back(std::to_string(port));
    argv.insert(argv.end(), uris.begin(), uris.end());
    PeerProcess p;
    r.started = p.start(argv, log_path);
    if (r.started) {
        r.finished = p.wait_exit(ms) >= 0;
        p.kill_now();
    }
    r.log = p.output();
    return r;
}

// The URI of a file on a server at the port (the authority is localhost,
// the name the certificate carries).
inline std::string local_uri(int port, const std::string &path) {
    return "https://localhost:" + std::to_string(port) + path;
}

}  // namespace kvrl_test
