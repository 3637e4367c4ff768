// The result classification of a TLS or DTLS connection from its wait
// reason and BIOs.
#include "ssl/d1_lib.h"
#include "test/ssl/ssl_test_support.h"
#include "test/support/opener.h"

namespace {

using ssl_test::conn;

using Classification = kvrl_test::OpenerTest;

// A connection its DTLS listener serves has no BIOs of its own: waiting to
// read it waits for its peer's next datagram (2), waiting to write for room
// on the listener's socket (3).  Any other connection without the BIO it
// waits on has failed at the system level (5), and so has one whose
// listener let it go.
TEST_F(Classification, ListenerServedConnectionsWithoutBios) {
    SSL_CTX *ctx = SSL_CTX_create(DTLS_generic_method());
    ASSERT_NE(ctx, nullptr);
    SSL *s = SSL_new(ctx);
    ASSERT_NE(s, nullptr);
    SSL_CONNECTION *sc = conn(s);
    ASSERT_EQ(sc->rbio, nullptr);
    ASSERT_EQ(sc->wbio, nullptr);
    ssl_test::FakeObject listener(SSL_KIND_DTLS_LISTENER);
    ASSERT_NE(sc->dtls_state, nullptr);
    struct Case {
        const char *what;
        int32_t wait;
        bool linked;
        bool listener_kept;
        int want;
    };
    const Case cases[] = {
        {"reading, served by its listener", SSL_READING, true, true, 2},
        {"writing, served by its listener", SSL_WRITING, true, true, 3},
        {"reading, its listener let it go", SSL_READING, true, false, 5},
        {"writing, its listener let it go", SSL_WRITING, true, false, 5},
        {"reading, no listener", SSL_READING, false, false, 5},
        {"writing, no listener", SSL_WRITING, false, false, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sc->dtls_state->listener =
            c.linked && c.listener_kept ? reinterpret_cast<DTLS_LISTENER *>(listener.get()) : nullptr;
        sc->io_wait_reason = c.wait;
        ERR_clear_all();
        EXPECT_EQ(c.want, SSL_classify_result(s, -1));
    }
    sc->dtls_state->listener = nullptr;  // the fake holds no reference to give back
    SSL_release(s);
    SSL_CTX_release(ctx);
}

}  // namespace
