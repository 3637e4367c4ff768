// Both ends of a TLS connection in one thread, over an in-memory BIO pair:
// the handshake loop the pair tests share.
#pragma once

#include <kovrel/bio.h>
#include <kovrel/ssl.h>

#include <functional>
#include <utility>

namespace ssl_test {

// Joins a client and a server through a fresh BIO pair; each side owns
// its end.
inline bool join_by_bio_pair(SSL *client, SSL *server) {
    BIO *a = nullptr, *b = nullptr;
    if (BIO_new_pair(&a, 0, &b, 0) != 1) {
        return false;
    }
    SSL_set_bio_pair(client, a, a);
    SSL_set_bio_pair(server, b, b);
    return true;
}

struct HandshakeDrive {
    int turns = 100;
    // Stop at the first call that neither finished nor waits for the other
    // side (a failed side does not recover by being called again).
    bool stop_on_failure = true;
    // A classified result that also counts as the client waiting (4: a
    // certificate lookup the test answers), or 0.
    int client_also_waits = 0;
    // After each call of a side, with the side and what the call returned:
    // where a test takes the error queue or counts what a call returned for.
    std::function<void(SSL *, int)> after;
    // For sides on BIO pairs of their own whose far ends the test joins:
    // moves what each wrote to the other after every round, true when
    // anything moved.  A failure then stops the drive only once nothing is
    // left in flight (a few rounds in), so that its alert reaches the peer.
    std::function<bool()> pump;
};

// Calls each unfinished side in every one of the turns, whatever it
// returned before.
inline HandshakeDrive every_turn(int turns) {
    HandshakeDrive d;
    d.turns = turns;
    d.stop_on_failure = false;
    return d;
}

// Sides on BIO pairs of their own, joined by the test's pump.
inline HandshakeDrive pumped(int turns, std::function<bool()> pump, std::function<void(SSL *, int)> after) {
    HandshakeDrive d;
    d.turns = turns;
    d.pump = std::move(pump);
    d.after = std::move(after);
    return d;
}

struct HandshakeResult {
    int client = -1;
    int server = -1;
    bool done() const { return client == 1 && server == 1; }
};

// Calls the handshake of each unfinished side in turn, in bounded rounds,
// until both have finished or (by default) one has failed.
inline HandshakeResult drive_handshake(SSL *client, SSL *server, const HandshakeDrive &d = {}) {
    HandshakeResult r;
    const auto waits = [](SSL *s, int rc, int also) {
        if (rc == 1) {
            return true;
        }
        const int kind = SSL_classify_result(s, rc);
        return kind == 2 || kind == 3 || (also != 0 && kind == also);
    };
    for (int turn = 0; turn < d.turns && !r.done(); ++turn) {
        if (r.client != 1) {
            r.client = SSL_do_handshake(client);
            if (d.after) {
                d.after(client, r.client);
            }
        }
        if (r.server != 1) {
            r.server = SSL_do_handshake(server);
            if (d.after) {
                d.after(server, r.server);
            }
        }
        const bool moved = d.pump ? d.pump() : false;
        const bool settled = !d.pump || (!moved && turn > 2);
        if (d.stop_on_failure && settled &&
            (!waits(client, r.client, d.client_also_waits) || !waits(server, r.server, 0))) {
            break;
        }
    }
    return r;
}

}  // namespace ssl_test
