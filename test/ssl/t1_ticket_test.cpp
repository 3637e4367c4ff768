// Opening session tickets: tickets built here by hand in the layout the
// server writes (key name, IV, AES-256-CBC of the DER session, HMAC-SHA256
// over all of it) under keys the test sets, then damaged one way at a time;
// the ticket-key and decrypt-ticket callbacks; and the server's resumption
// from a ticket.
#include "ssl_test_support.h"
#include "test/support/opener.h"

#include "ssl/ssl_ciph.h"
#include "ssl/ssl_session.h"
#include "ssl/statem/statem_local.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/hmac.h>
#include <kovrel/params.h>
#include <kovrel/ssl.h>

#include "internal/err.h"

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes filled(size_t n, unsigned char v) { return Bytes(n, v); }
// The first argument is a copy that is extended and returned, so the constants passed in stay as
// they are.
Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The name, MAC key and AES key each have their own fill byte, so a mix-up between them makes
// tickets fail to open. Their sizes of 16, 32 and 32 bytes are those open() loads into the
// context.
const Bytes kName = filled(16, 0x4E);
const Bytes kMacKey = filled(32, 0x4D);
const Bytes kAesKey = filled(32, 0x41);
const Bytes kIv = filled(16, 0x1F);
const Bytes kClientId = filled(32, 0x99);

// Without padding the input has to be a multiple of 16 bytes, or the final step fails. That mode
// exists to make a ticket whose plaintext ends in bytes that are not valid padding.
Bytes aes_cbc(const Bytes &key, const Bytes &iv, const Bytes &in, bool pad) {
    EVP_CIPHER *aes = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    // Padding adds between 1 and 16 bytes, so one spare block is enough. The vector is cut to the
    // real length afterwards.
    Bytes out(in.size() + 16);
    int n1 = 0, n2 = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(c, aes, nullptr, key.data(), iv.data()), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_set_padding(c, pad ? 1 : 0), 1);
    EXPECT_EQ(EVP_EncryptUpdate(c, out.data(), &n1, in.data(), static_cast<int>(in.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(c, out.data() + n1, &n2), 1);
    out.resize(static_cast<size_t>(n1 + n2));
    EVP_CIPHER_CTX_free(c);
    EVP_CIPHER_free(aes);
    return out;
}

Bytes hmac_sha256(const Bytes &key, const Bytes &data) {
    Bytes out(32);
    unsigned int n = 0;
    EXPECT_NE(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n),
              nullptr);
    return out;
}

// name || iv || E(plain) || MAC(name || iv || E(plain)).
Bytes ticket(const Bytes &plain, const Bytes &name = kName, bool pad = true) {
    // The MAC is computed last and covers name and IV as well as the ciphertext, so a change to
    // any of them is caught. Another name changes only the label: the keys stay the same, which
    // isolates the lookup by name.
    const Bytes body = cat(cat(name, kIv), aes_cbc(kAesKey, kIv, plain, pad));
    return cat(body, hmac_sha256(kMacKey, body));
}

// The status callbacks saw, and what they answer.
struct DecryptPlan {
    // Answers as the cases below show them: 0 aborts, 1 ignores the ticket, 2 ignores and renews,
    // 3 uses it, 4 uses and renews. The other fields start at values the callback would overwrite.
    int answer = 3;
    int status_seen = -1;
    size_t name_len_seen = 0;
    bool had_session = false;
};
// Points at the plan of the running test. It must be set before decrypt_cb is installed, as the
// callback writes through it unchecked; TearDown clears it again.
thread_local DecryptPlan *g_dec = nullptr;

int decrypt_cb(SSL *, SSL_SESSION *ss, const unsigned char *, size_t name_len, int status, void *) {
    g_dec->status_seen = status;
    g_dec->name_len_seen = name_len;
    g_dec->had_session = ss != nullptr;
    return g_dec->answer;
}

thread_local int g_key_answer = 1;

// Keys the operations as the built-in path would, then answers as told.
int key_cb(SSL *, unsigned char *name, unsigned char *iv, void *cctx, void *mctx, int enc) {
    // Only opening is supported, and only for the name the tickets here carry. Anything else is
    // answered as a failure.
    if (enc != 0 || std::memcmp(name, kName.data(), 16) != 0) {
        return -1;
    }
    KVRL_PARAM params[2] = {KVRL_PARAM_make_utf8_string("digest", const_cast<char *>("SHA256"), 0),
                            KVRL_PARAM_make_end()};
    EVP_CIPHER *aes = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    // The MAC is keyed first and the cipher only if that worked. The IV is the one handed in from
    // the ticket.
    const bool ok = EVP_MAC_init(static_cast<EVP_MAC_CTX *>(mctx), kMacKey.data(), kMacKey.size(), params) == 1 &&
                    EVP_DecryptInit_ex(static_cast<EVP_CIPHER_CTX *>(cctx), aes, nullptr, kAesKey.data(), iv) == 1;
    EVP_CIPHER_free(aes);
    // The chosen answer is given only when both contexts are ready, so a case that expects success
    // can't pass with unkeyed contexts.
    return ok ? g_key_answer : -1;
}

class TicketOpen : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { open(kvrl::ssl::m_tls12_generic, TLS1_2_VERSION); }
    void TearDown() override {
        close();
        g_dec = nullptr;
    }
    // The pointers are set to null so that open() can call this again, as the tests that switch
    // version do. On the first open() both are still null.
    void close() {
        SSL_release(s_);
        SSL_CTX_release(ctx_);
        s_ = nullptr;
        ctx_ = nullptr;
    }
    void open(kvrl::ssl::Method m, int32_t version) {
        close();
        ctx_ = SSL_CTX_create(ssl_test::method(m));
        ASSERT_NE(ctx_, nullptr);
        // Key material in the order name, MAC key, AES key: 16 + 32 + 32 = 80 bytes, the length
        // passed to the control call.
        Bytes keys = cat(cat(kName, kMacKey), kAesKey);
        ASSERT_EQ(SSL_CTX_control(ctx_, 59, 80, keys.data()), 1u);
        s_ = SSL_new(ctx_);
        ASSERT_NE(s_, nullptr);
        sc_ = ssl_test::conn(s_);
        // No handshake runs in these tests, so version and role are written straight into the
        // connection. session_der() takes its default version from here, and must therefore be
        // called after open().
        sc_->version = version;
        sc_->server = 1;
        ERR_clear_all();
    }
    // The DER record of a resumable session of the connection's version.
    Bytes session_der(int32_t version = 0, KVRL_TIME_VALUE age = 0) {
        SSL_SESSION *ss = SSL_SESSION_create();
        EXPECT_NE(ss, nullptr);
        ss->ssl_version = version != 0 ? version : sc_->version;
        EXPECT_EQ(SSL_SESSION_store_cipher(ss, ssl3_cipher_by_standard_name("TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256")),
                  1);
        ss->master_key_length = 48;
        std::memset(ss->master_key, 0x6B, 48);
        ss->time -= age;
        // The expiry derives from the start time, so it is computed after the time has been moved.
        kvrl::ssl::ssl_session_compute_expiry(ss);
        // The first call, with a null output, only measures. The second writes and may advance the
        // pointer it is given, hence the separate p.
        const int n = ssl_session_encode_der(ss, nullptr);
        EXPECT_GT(n, 0);
        Bytes der(static_cast<size_t>(n));
        unsigned char *p = der.data();
        EXPECT_EQ(ssl_session_encode_der(ss, &p), n);
        SSL_SESSION_release(ss);
        return der;
    }
    SSL_TICKET_STATUS open_ticket(const Bytes &t, SSL_SESSION **out) {
        return tls_open_session_ticket(sc_, t.data(), t.size(), kClientId.data(), kClientId.size(), out);
    }

    SSL_CTX *ctx_ = nullptr;
    SSL *s_ = nullptr;
    SSL_CONNECTION *sc_ = nullptr;
};

TEST_F(TicketOpen, StatusOfGoodAndDamagedTickets) {
    const Bytes good = ticket(session_der());
    auto flip = [](Bytes t, size_t at) {
        t[at] ^= 0x01;
        return t;
    };
    // A ticket is 16 bytes of name, 16 of IV, the ciphertext and 32 of MAC. So 31 bytes do not
    // even hold name and IV, 64 bytes leave nothing between IV and MAC, byte 20 lies in the IV and
    // byte 40 in the ciphertext. The last three tickets have a correct MAC and fail later: at the
    // padding, at decoding, and because of a byte left over after the session.
    const struct {
        const char *what;
        Bytes t;
        SSL_TICKET_STATUS status;
    } cases[] = {
        {"good", good, SSL_TICKET_SUCCESS},
        {"empty", {}, SSL_TICKET_EMPTY},
        {"31 bytes", Bytes(good.begin(), good.begin() + 31), SSL_TICKET_NO_DECRYPT},
        {"no room for data", Bytes(good.begin(), good.begin() + 64), SSL_TICKET_NO_DECRYPT},
        {"unknown key name", ticket(session_der(), filled(16, 0x4F)), SSL_TICKET_NO_DECRYPT},
        {"encrypted byte flipped", flip(good, 40), SSL_TICKET_NO_DECRYPT},
        {"IV byte flipped", flip(good, 20), SSL_TICKET_NO_DECRYPT},
        {"MAC byte flipped", flip(good, good.size() - 1), SSL_TICKET_NO_DECRYPT},
        {"bad padding", ticket(filled(32, 0x00), kName, false), SSL_TICKET_NO_DECRYPT},
        {"not a session", ticket(filled(40, 0x30)), SSL_TICKET_NO_DECRYPT},
        {"bytes after the session", ticket(cat(session_der(), {0x00})), SSL_TICKET_NO_DECRYPT},
    };
    for (const auto &c : cases) {
        // The connection is shared by all the cases, so the flag is cleared or an earlier failure
        // would show through.
        sc_->extension_state.ticket_expected = 0;
        // A non-null marker that is not a real session. Finding null afterwards proves that the
        // opener wrote the output itself on failure.
        SSL_SESSION *ss = reinterpret_cast<SSL_SESSION *>(1);
        EXPECT_EQ(open_ticket(c.t, &ss), c.status) << c.what;
        EXPECT_EQ(ERR_peek_oldest_code(), 0u) << c.what << ": the decoder's errors stay inside";
        ERR_clear_all();
        // Every ticket that did not open, the empty one included, asks for a new one to be sent to
        // the client.
        EXPECT_EQ(sc_->extension_state.ticket_expected, c.status == SSL_TICKET_SUCCESS ? 0 : 1) << c.what;
        if (c.status == SSL_TICKET_SUCCESS) {
            ASSERT_NE(ss, nullptr);
            EXPECT_EQ(ss->master_key_length, 48u);
            EXPECT_EQ(ss->master_key[47], 0x6B);
            // The id is the one passed to the opener, not one from the ticket: session_der() sets
            // none.
            ASSERT_EQ(ss->session_id_length, 32u) << "the client's id comes back";
            EXPECT_EQ(std::memcmp(ss->session_id, kClientId.data(), 32), 0);
            SSL_SESSION_release(ss);
        } else {
            EXPECT_EQ(ss, nullptr) << c.what;
        }
    }
}

// A ticket whose plaintext is no session empties the error queue, not
// only of what the decoder raised: a ticket that is not ours is no error
// and leaves nothing behind for a later failure to be reported by.
TEST_F(TicketOpen, UndecodableTicketEmptiesTheErrorQueue) {
    // An unrelated error is put in the queue first. If only the decoder's own errors were removed,
    // this one would still be there at the end.
    KVRL_RAISE(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
    ASSERT_NE(ERR_peek_oldest_code(), 0u);
    SSL_SESSION *ss = nullptr;
    EXPECT_EQ(open_ticket(ticket(filled(40, 0x30)), &ss), SSL_TICKET_NO_DECRYPT);
    EXPECT_EQ(ss, nullptr);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
}

TEST_F(TicketOpen, Tls13TicketsWithBuiltInKeysAreRenewed) {
    // The fixture starts with TLS 1.2, so the connection is made again. session_der() then follows
    // the new version without being told.
    open(kvrl::ssl::m_tls13_generic, TLS1_3_VERSION);
    SSL_SESSION *ss = nullptr;
    // The same kind of ticket gives plain success under TLS 1.2. Here the session is usable too,
    // but the client is to get a fresh ticket.
    EXPECT_EQ(open_ticket(ticket(session_der()), &ss), SSL_TICKET_SUCCESS_RENEW);
    EXPECT_NE(ss, nullptr);
    EXPECT_EQ(sc_->extension_state.ticket_expected, 1);
    SSL_SESSION_release(ss);
}

TEST_F(TicketOpen, SessionSecretCallbackSetsTicketsAside) {
    // The callback does nothing and returns 0; that it is set is enough to turn away an otherwise
    // good ticket.
    ASSERT_EQ(SSL_set_session_secret_callback(
                  s_, [](SSL *, void *, int *, KOVREL_SK *, const SSL_CIPHER_SUITE **, void *) { return 0; }, nullptr),
              1);
    SSL_SESSION *ss = nullptr;
    EXPECT_EQ(open_ticket(ticket(session_der()), &ss), SSL_TICKET_NO_DECRYPT);
    EXPECT_EQ(ss, nullptr);
    EXPECT_EQ(sc_->extension_state.ticket_expected, 0) << "the callback supplies the secret, not a new ticket";
}

TEST_F(TicketOpen, TicketKeyCallbackAnswers) {
    ctx_->ticket_key_cb = key_cb;
    const Bytes t = ticket(session_der());
    // key_cb has keyed both contexts for each of these answers, so the differences come from the
    // answer alone. With 0 a ticket that could be opened counts as unknown, and a negative answer
    // is fatal.
    const struct {
        int answer;
        SSL_TICKET_STATUS status;
    } cases[] = {
        {1, SSL_TICKET_SUCCESS},
        {2, SSL_TICKET_SUCCESS_RENEW},
        {0, SSL_TICKET_NO_DECRYPT},
        {-1, SSL_TICKET_FATAL_ERR_OTHER},
    };
    for (const auto &c : cases) {
        g_key_answer = c.answer;
        SSL_SESSION *ss = nullptr;
        EXPECT_EQ(open_ticket(t, &ss), c.status) << c.answer;
        EXPECT_EQ(ss != nullptr, c.status == SSL_TICKET_SUCCESS || c.status == SSL_TICKET_SUCCESS_RENEW);
        SSL_SESSION_release(ss);
    }
}

TEST_F(TicketOpen, DecryptCallbackHasTheLastWord) {
    DecryptPlan plan;
    g_dec = &plan;
    ctx_->ticket_dec_cb = decrypt_cb;
    const Bytes good = ticket(session_der());
    // The last byte belongs to the MAC, so this ticket fails before anything is decrypted.
    Bytes bad = good;
    bad.back() ^= 1;
    const struct {
        const char *what;
        // A reference to good or bad above, both of which outlive the table.
        const Bytes &t;
        int answer;
        // The status the callback is shown, before its answer turns it into the final one in the
        // next field. Asking to use a ticket that did not open is fatal, since there is no session
        // to use.
        SSL_TICKET_STATUS seen;
        SSL_TICKET_STATUS status;
    } cases[] = {
        {"use", good, 3, SSL_TICKET_SUCCESS, SSL_TICKET_SUCCESS},
        {"use and renew", good, 4, SSL_TICKET_SUCCESS, SSL_TICKET_SUCCESS_RENEW},
        {"ignore", good, 1, SSL_TICKET_SUCCESS, SSL_TICKET_NONE},
        {"ignore and renew", good, 2, SSL_TICKET_SUCCESS, SSL_TICKET_NO_DECRYPT},
        {"abort", good, 0, SSL_TICKET_SUCCESS, SSL_TICKET_FATAL_ERR_OTHER},
        {"unknown answer", good, 9, SSL_TICKET_SUCCESS, SSL_TICKET_FATAL_ERR_OTHER},
        {"use a ticket that did not open", bad, 3, SSL_TICKET_NO_DECRYPT, SSL_TICKET_FATAL_ERR_OTHER},
        {"ignore and renew one that did not open", bad, 2, SSL_TICKET_NO_DECRYPT, SSL_TICKET_NO_DECRYPT},
    };
    for (const auto &c : cases) {
        // The plan is assigned in place, so g_dec still points at it, and the values seen in the
        // last round are wiped.
        plan = {c.answer, -1, 0, false};
        SSL_SESSION *ss = nullptr;
        EXPECT_EQ(open_ticket(c.t, &ss), c.status) << c.what;
        EXPECT_EQ(plan.status_seen, c.seen) << c.what;
        EXPECT_EQ(plan.name_len_seen, 16u) << c.what;
        EXPECT_EQ(plan.had_session, c.seen == SSL_TICKET_SUCCESS) << c.what;
        EXPECT_EQ(ss != nullptr, c.status == SSL_TICKET_SUCCESS || c.status == SSL_TICKET_SUCCESS_RENEW) << c.what;
        SSL_SESSION_release(ss);
    }
    // A short ticket shows the callback only what it has.
    plan = {1, -1, 0, false};
    SSL_SESSION *ss = nullptr;
    // Five bytes are fewer than a key name, so the callback is told a length of 5 and not 16. Its
    // answer 1 still decides: the result is SSL_TICKET_NONE, where the same failure without a
    // callback gives SSL_TICKET_NO_DECRYPT.
    EXPECT_EQ(open_ticket(Bytes(good.begin(), good.begin() + 5), &ss), SSL_TICKET_NONE);
    EXPECT_EQ(plan.name_len_seen, 5u);
}

// ---- Resumption from a ticket in the ClientHello ----

class TicketResume : public TicketOpen {
  protected:
    // Builds the smallest ClientHello the lookup needs: a 32-byte session id and, if asked for,
    // the ticket extension. An empty t with offer_ticket true means a client that supports tickets
    // but has none, which differs from not sending the extension.
    int resume(const Bytes &t, bool offer_ticket = true) {
        SSL_RAW_EXTENSION exts[EXT_IDX_COUNT]{};
        SSL_CLIENT_HELLO_RECORD ch{};
        ch.collected_extensions = exts;
        ch.legacy_session_id_len = 32;
        std::memcpy(ch.legacy_session_id, kClientId.data(), 32);
        if (offer_ticket) {
            exts[EXT_IDX_SESSION_TICKET].present = 1;
            kvrl_pkt_reader_init(&exts[EXT_IDX_SESSION_TICKET].data, t.data(), t.size());
        }
        return ssl_get_prev_session(sc_, &ch);
    }
};

TEST_F(TicketResume, ServerChoice) {
    // The age is 400 s against a lifetime of 304 s, so the session ended 96 s ago.
    const KVRL_TIME_VALUE old = 400 * kvrl::ssl::ns_per_second;  // past the 304 s lifetime
    // A result of 0 means no resumption and a full handshake, not a failure. A new ticket is
    // expected whenever the client sent the extension and its ticket was of no use, but not when
    // tickets are switched off or the extension is absent.
    const struct {
        const char *what;
        Bytes t;
        uint64_t options;
        bool offer;
        int result;
        int ticket_expected;
    } cases[] = {
        {"good ticket", ticket(session_der()), 0, true, 1, 0},
        {"expired session", ticket(session_der(0, old)), 0, true, 0, 1},
        {"other version", ticket(session_der(TLS1_1_VERSION)), 0, true, 0, 1},
        {"damaged ticket", ticket(filled(40, 0x30)), 0, true, 0, 1},
        {"empty ticket", {}, 0, true, 0, 1},
        {"tickets switched off", ticket(session_der()), SSL_OPTION_NO_TICKET, true, 0, 0},
        {"no ticket sent", {}, 0, false, 0, 0},
    };
    for (const auto &c : cases) {
        // Each case gets a new context and connection, because options, session and the ticket
        // flag would otherwise carry over.
        open(kvrl::ssl::m_tls12_generic, TLS1_2_VERSION);
        sc_->options |= c.options;
        const int32_t timeouts = ctx_->stat_timeout;
        EXPECT_EQ(resume(c.t, c.offer), c.result) << c.what;
        EXPECT_EQ(sc_->extension_state.ticket_expected, c.ticket_expected) << c.what;
        // A ticket that can't be used is ordinary input, so no case leaves an error behind.
        EXPECT_EQ(ERR_peek_oldest_code(), 0u) << c.what;
        if (c.result == 1) {
            ASSERT_NE(sc_->session, nullptr);
            EXPECT_EQ(sc_->session->session_id_length, 32u);
            EXPECT_EQ(std::memcmp(sc_->session->session_id, kClientId.data(), 32), 0);
            EXPECT_EQ(sc_->session->master_key[0], 0x6B);
        } else {
            EXPECT_EQ(sc_->session, nullptr) << c.what;
        }
        if (std::strcmp(c.what, "expired session") == 0) {
            // The timeout counter tells an expired session from the other reasons for not
            // resuming, which give the same result.
            EXPECT_EQ(ctx_->stat_timeout, timeouts + 1);
        }
    }
}

TEST_F(TicketResume, FailingKeyCallbackIsFatal) {
    ctx_->ticket_key_cb = key_cb;
    g_key_answer = -1;
    // A callback failure gives -1 and an error in the queue, unlike the damaged tickets above,
    // which give 0 and an empty queue.
    EXPECT_EQ(resume(ticket(session_der())), -1);
    EXPECT_EQ(ssl_test::take_reason(), (ssl_test::Reason{ERR_LIB_SSL, ERR_R_INTERNAL_ERROR}));
    // The answer outlives the fixture, so the default is put back for tests that run later in this
    // thread.
    g_key_answer = 1;
}

}  // namespace
