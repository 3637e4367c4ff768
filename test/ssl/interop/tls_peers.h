// Test peers for whole TLS handshakes: certificates made by GnuTLS's
// certtool at test time, gnutls-serv and gnutls-cli run on loopback with
// kernel-chosen ports, and the socket plumbing our own side needs.  Every
// wait is bounded and every process a helper starts is stopped by its
// destructor.  A missing peer program makes the calling test fail.
#pragma once

#include <gtest/gtest.h>

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ocsp.h>
#include <kovrel/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tls_peers {

// Every error on the queue, oldest first, one per line with the function
// and line that raised it; the queue is left empty.
inline std::string take_errors() {
    std::string out;
    for (;;) {
        const char *file = nullptr, *func = nullptr, *data = nullptr;
        int line = 0, flags = 0;
        const uint32_t e = ERR_take_oldest_full(&file, &line, &func, &data, &flags);
        if (e == 0) {
            return out;
        }
        char buf[256];
        out += std::string(ERR_code_to_text(e, buf)) + " at " + (func != nullptr ? func : "?") + ":" +
               std::to_string(line) + ((flags & 2) != 0 && data != nullptr ? std::string(" (") + data + ")" : "") +
               "\n";
    }
}

// A private directory under /tmp, removed with its files at the end.
class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/kovrel-tls-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) {
            path_ = tmpl;
        }
    }
    ~TempDir() {
        if (!path_.empty()) {
            const std::string cmd = "rm -rf '" + path_ + "'";
            (void)std::system(cmd.c_str());
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline bool write_text(const std::string &path, const std::string &text) {
    std::ofstream f(path);
    f << text;
    return static_cast<bool>(f);
}

// The whole content of a file (empty when it cannot be read).
inline std::string read_text(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A good OCSP response for `subject`, signed by its issuer and valid from
// ten minutes ago for a day, in DER; empty when it cannot be made.
inline std::string good_ocsp_response(X509 *subject, X509 *issuer, EVP_PKEY *issuer_key) {
    OCSP_BASICRESP *bs = OCSP_BASICRESP_new();
    OCSP_CERTID *id = OCSP_cert_id_from_cert(nullptr, subject, issuer);
    const KOVREL_TIME_T now = static_cast<KOVREL_TIME_T>(std::time(nullptr));
    ASN1_TIME *t = ASN1_GENERALIZEDTIME_adj(nullptr, now, 0, -600);
    ASN1_TIME *next = ASN1_GENERALIZEDTIME_adj(nullptr, now, 1, 0);
    std::string out;
    if (bs != nullptr && id != nullptr &&
        OCSP_basic_add1_status(bs, id, V_OCSP_CERTSTATUS_GOOD, -1, nullptr, t, next) != nullptr &&
        OCSP_basic_sign(bs, issuer, issuer_key, EVP_sha256(), nullptr, 0) == 1) {
        OCSP_RESPONSE *resp = OCSP_RESPONSE_build(OCSP_RESPONSE_STATUS_SUCCESSFUL, bs);
        unsigned char *der = nullptr;
        const int len = resp != nullptr ? i2d_OCSP_RESPONSE(resp, &der) : -1;
        if (len > 0) {
            out.assign(reinterpret_cast<const char *>(der), size_t(len));
        }
        KOVREL_free(der);
        OCSP_RESPONSE_free(resp);
    }
    ASN1_STRING_free(t);
    ASN1_STRING_free(next);
    OCSP_CERTID_free(id);
    OCSP_BASICRESP_free(bs);
    return out;
}

// Installs the responses (DER, one per chain position) on a server
// connection as a list, the way a status callback may (control 143): 1, or
// 0 when one does not decode.
inline int install_stapled_list(SSL *s, const std::vector<std::string> &ders) {
    KOVREL_SK *list = KOVREL_sk_create();
    for (const std::string &der : ders) {
        const auto *p = reinterpret_cast<const unsigned char *>(der.data());
        OCSP_RESPONSE *r = d2i_OCSP_RESPONSE(nullptr, &p, long(der.size()));
        if (r == nullptr || KOVREL_sk_append(list, r) <= 0) {
            OCSP_RESPONSE_free(r);
            KOVREL_sk_release_all(list, [](void *x) { OCSP_RESPONSE_free(static_cast<OCSP_RESPONSE *>(x)); });
            return 0;
        }
    }
    return SSL_control(s, 143, 0, list) == 1 ? 1 : 0;
}

// Key kinds of the certificates, as certtool's options for the key.
enum class KeyKind { rsa2048, ecdsa_p256, ecdsa_p384, ed25519, ed448 };

inline const char *key_options(KeyKind k) {
    switch (k) {
    case KeyKind::rsa2048:
        return "--key-type=rsa --bits=2048";
    case KeyKind::ecdsa_p256:
        return "--key-type=ecdsa --curve=secp256r1";
    case KeyKind::ecdsa_p384:
        return "--key-type=ecdsa --curve=secp384r1";
    case KeyKind::ed25519:
        return "--key-type=ed25519";
    case KeyKind::ed448:
        return "--key-type=ed448";
    default:
        return "";
    }
}

inline const char *key_name(KeyKind k) {
    switch (k) {
    case KeyKind::rsa2048:
        return "RSA-2048";
    case KeyKind::ecdsa_p256:
        return "ECDSA P-256";
    case KeyKind::ecdsa_p384:
        return "ECDSA P-384";
    case KeyKind::ed25519:
        return "Ed25519";
    case KeyKind::ed448:
        return "Ed448";
    default:
        return "?";
    }
}

// A CA and a server certificate it signed, for the host name given, both
// of one key kind; plus a second, unrelated CA (the wrong trust anchor).
struct Pki {
    std::string ca, leaf, leaf_key, other_ca;
    bool ok = false;
};

inline bool certtool(const std::string &args) {
    const std::string cmd = "certtool " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Makes the files in the directory dir.
inline Pki make_pki_in(const std::string &dir, KeyKind kind, const std::string &host) {
    Pki p;
    const auto file = [&](const char *name) { return dir + "/" + name; };
    p.ca = file("ca.pem");
    p.leaf = file("leaf.pem");
    p.leaf_key = file("leaf_key.pem");
    p.other_ca = file("other_ca.pem");
    const std::string ca_key = file("ca_key.pem"), other_key = file("other_key.pem");
    const std::string ca_t = file("ca.tmpl"), other_t = file("other.tmpl"), leaf_t = file("leaf.tmpl");
    const std::string opts = key_options(kind);
    p.ok = write_text(ca_t, "cn = \"Kovrel test CA\"\nca\ncert_signing_key\nexpiration_days = 30\n") &&
           write_text(other_t, "cn = \"Kovrel other CA\"\nca\ncert_signing_key\nexpiration_days = 30\n") &&
           write_text(leaf_t, "cn = \"" + host + "\"\ndns_name = \"" + host +
                                  "\"\ntls_www_server\nsigning_key\nencryption_key\nexpiration_days = 30\n") &&
           certtool("--generate-privkey " + opts + " --outfile " + ca_key) &&
           certtool("--generate-self-signed --load-privkey " + ca_key + " --template " + ca_t + " --outfile " + p.ca) &&
           certtool("--generate-privkey " + opts + " --outfile " + p.leaf_key) &&
           certtool("--generate-certificate --load-privkey " + p.leaf_key + " --load-ca-certificate " + p.ca +
                    " --load-ca-privkey " + ca_key + " --template " + leaf_t + " --outfile " + p.leaf) &&
           certtool("--generate-privkey " + opts + " --outfile " + other_key) &&
           certtool("--generate-self-signed --load-privkey " + other_key + " --template " + other_t + " --outfile " +
                    p.other_ca);
    return p;
}

// A listening loopback socket on a port the kernel chose.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t alen = sizeof addr;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &alen) != 0) {
            if (fd >= 0) {
                close(fd);
            }
            fd = -1;
            return;
        }
        port = ntohs(addr.sin_port);
    }
    ~Listener() {
        if (fd >= 0) {
            close(fd);
        }
    }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    // One connection within the time, or -1.
    int accept_one(int ms = 10000) const {
        pollfd p{fd, POLLIN, 0};
        if (fd < 0 || poll(&p, 1, ms) != 1) {
            return -1;
        }
        return ::accept(fd, nullptr, nullptr);
    }
};

// Reads and writes on the socket give up after the seconds given, so a
// stalled peer fails the test instead of hanging it.
inline void bound_io(int fd, int seconds) {
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A connection to the loopback port, retried for up to five seconds while
// the peer starts.
inline int connect_loopback(int port) {
    for (int tries = 0; tries < 50; ++tries) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(uint16_t(port));
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            bound_io(fd, 10);
            return fd;
        }
        if (fd >= 0) {
            close(fd);
        }
        usleep(100000);
    }
    return -1;
}

// Whether the program can be run from PATH.
inline bool have_program(const char *name) {
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// A child process running argv, its standard input a pipe we write, its
// standard output and error a file we read; killed and reaped when
// destroyed.
class Child {
  public:
    Child(std::vector<std::string> argv, const std::string &log) : log_(log) {
        int in[2];
        if (pipe(in) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            close(in[0]);
            close(in[1]);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            std::vector<char *> cargv;
            for (std::string &a : argv) {
                cargv.push_back(a.data());
            }
            cargv.push_back(nullptr);
            execvp(cargv[0], cargv.data());
            _exit(127);
        }
        close(in[0]);
        stdin_ = in[1];
        signal(SIGPIPE, SIG_IGN);
    }
    ~Child() {
        close_stdin();
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    bool started() const { return pid_ > 0; }
    bool send(const std::string &text) {
        return stdin_ >= 0 && write(stdin_, text.data(), text.size()) == ssize_t(text.size());
    }
    void close_stdin() {
        if (stdin_ >= 0) {
            close(stdin_);
            stdin_ = -1;
        }
    }
    // What the child has written so far.
    std::string output() const {
        std::ifstream f(log_);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    // Waits until the output holds the text (true) or the time is up.
    bool wait_for_output(const std::string &text, int ms = 10000) const {
        for (int t = 0; t < ms; t += 50) {
            if (output().find(text) != std::string::npos) {
                return true;
            }
            usleep(50000);
        }
        return false;
    }
    // Waits for the child's exit within the time: its status, or -1.
    int wait_exit(int ms = 10000) {
        for (int t = 0; pid_ > 0 && t < ms; t += 20) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            usleep(20000);
        }
        return -1;
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::string log_;
};

// Our side of a connection to a peer program: the connection works on one
// half of an in-memory BIO pair, and the pump moves the bytes between the
// other half and a Linux socket.  (The library's own socket calls keep a
// descriptor table of their own, which a test's Linux socket is not in.)
class SocketPump {
  public:
    SocketPump(int fd) : fd_(fd) {
        BIO *ours = nullptr;
        if (BIO_new_pair(&ours, 64 * 1024, &net_, 64 * 1024) == 1) {
            ours_ = ours;
        }
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~SocketPump() {
        if (net_ != nullptr) {
            BIO_free(net_);
        }
        if (ours_ != nullptr) {
            BIO_free(ours_);
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    SocketPump(const SocketPump &) = delete;
    SocketPump &operator=(const SocketPump &) = delete;
    bool ok() const { return ours_ != nullptr && fd_ >= 0; }
    // Gives the connection the pair's half (the connection takes it over).
    void attach(SSL *ssl) {
        BIO_up_ref(ours_);
        SSL_set_bio_pair(ssl, ours_, ours_);
    }
    // Sends what the connection wrote, then waits up to ms for the peer's
    // bytes and hands them to the connection.  False once the peer closed
    // and everything it sent was handed on.
    bool run(int ms) {
        flush();
        if (peer_closed_) {
            return BIO_pending_bytes(ours_) != 0;
        }
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) == 1) {
            const size_t room = BIO_pair_write_guarantee(net_);
            uint8_t buf[16384];
            const ssize_t n = read(fd_, buf, room < sizeof buf ? room : sizeof buf);
            if (n > 0) {
                BIO_write(net_, buf, int(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                peer_closed_ = true;
            }
        }
        return true;
    }
    // Writes everything the connection has written to the socket.
    void flush() {
        uint8_t buf[16384];
        for (int spins = 0; spins < 1000; ++spins) {
            const int n = BIO_read(net_, buf, sizeof buf);
            if (n <= 0) {
                return;
            }
            for (int off = 0; off < n;) {
                const ssize_t w = write(fd_, buf + off, size_t(n - off));
                if (w > 0) {
                    off += int(w);
                } else if (w < 0 && errno == EAGAIN) {
                    pollfd p{fd_, POLLOUT, 0};
                    poll(&p, 1, 100);
                } else {
                    return;
                }
            }
        }
    }
    bool peer_closed() const { return peer_closed_; }
    // Hands the connection bytes as if the peer had sent them (a record
    // the test took from the socket and changed).
    void deliver(const std::vector<uint8_t> &bytes) {
        EXPECT_EQ(int(bytes.size()), BIO_write(net_, bytes.data(), int(bytes.size())));
    }
    int fd() const { return fd_; }
    // Closes our end of the socket (after flushing).
    void hang_up() {
        flush();
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_;
    BIO *ours_ = nullptr;
    BIO *net_ = nullptr;
    bool peer_closed_ = false;
};

// Calls op (a handshake, read, write or shutdown step of the connection)
// until it succeeds or fails for another reason than waiting for the
// network, pumping between steps; at most about ten seconds.  Returns op's
// last result.
template <class Op>
int drive(SSL *ssl, SocketPump &pump, Op op) {
    int r = -1;
    for (int turn = 0; turn < 400; ++turn) {
        r = op();
        if (r > 0) {
            pump.flush();
            return r;
        }
        const int kind = SSL_classify_result(ssl, r);
        if (kind != 2 && kind != 3) {
            pump.flush();
            return r;
        }
        if (!pump.run(25)) {
            r = op();
            pump.flush();
            return r;
        }
    }
    return r;
}

// Reads one whole TLS record from the socket and no byte more, waiting at
// most ms in all; empty when it does not come whole in time.
inline std::vector<uint8_t> read_record(int fd, int ms) {
    std::vector<uint8_t> rec;
    size_t need = 5;
    timeval start{};
    gettimeofday(&start, nullptr);
    while (rec.size() < need) {
        timeval now{};
        gettimeofday(&now, nullptr);
        const long left = ms - ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_usec - start.tv_usec) / 1000);
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, int(left)) != 1) {
            return {};
        }
        uint8_t buf[16384 + 5];
        const ssize_t n = read(fd, buf, need - rec.size());
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            return {};
        }
        rec.insert(rec.end(), buf, buf + n);
        if (rec.size() == 5) {
            need = 5 + ((size_t{rec[3]} << 8) | rec[4]);
        }
    }
    return rec;
}

// The record with more bytes at the end of its body, its length field
// set to match.
inline std::vector<uint8_t> with_added(std::vector<uint8_t> rec, const std::vector<uint8_t> &more) {
    rec.insert(rec.end(), more.begin(), more.end());
    const size_t len = rec.size() - 5;
    rec[3] = uint8_t(len >> 8);
    rec[4] = uint8_t(len);
    return rec;
}

// The port of a free loopback address the kernel has just handed out.
inline int free_port() {
    Listener l;
    return l.port;
}

}  // namespace tls_peers
