// The TLS 1.3 key schedule on a connection: the example traces' secrets,
// traffic keys and IVs, Finished values and key-log lines, replayed from
// their shared secrets and handshake messages; NIST ACVP's TLS 1.3 KDF
// vectors; key updates, exporters and the key lengths of unusual suites.
#include "kex_support.h"

#include "ssl/tls13_enc.h"

#include <kovrel/evp.h>

#include <cstring>

namespace {

using kex_test::Bytes;
using kex_test::hex;
using kex_test::Installed;
using kex_test::TraceStep;
using namespace kvrl::ssl;

// Both labels are 15 characters long, the length handed to tls13_final_finish_mac throughout; a
// changed label needs that number changed too.
constexpr char kServerFinished[] = "server finished";
constexpr char kClientFinished[] = "client finished";

const SSL_CIPHER_SUITE *tls13_suite(const char *name) { return ssl3_tls13_cipher_by_standard_name(name); }

// Holds a server connection with a SHA-256 suite ready for key derivation, and records the keys it
// installs in installed_. The helpers are public because replay, a free function, calls them on
// the fixture.
class Tls13Schedule : public kex_test::KexTest {
  public:
    void SetUp() override {
        open(m_tls13_server);
        sc_->server = 1;
        use_suite(tls13_suite("TLS_AES_128_GCM_SHA256"));
    }
    // Follows the suite in use, so it gives 32 or 48 and changes after use_suite. Read secrets
    // after the suite is set, or too few or too many bytes are taken.
    size_t hash_len() { return size_t(EVP_MD_get_size(ssl_get_handshake_digest(sc_))); }
    // Returns a copy, so a value taken before a key update keeps the old secret for comparison.
    Bytes secret(Tls13Secret which) { return Bytes(tls13_secret(sc_, which), tls13_secret(sc_, which) + hash_len()); }
    // A failed ASSERT in this helper leaves the helper and not the calling test, which goes on
    // with an incomplete transcript and a recorded failure.
    void add(const Bytes &msg) { ASSERT_EQ(1, transcript_add(sc_, msg.data(), msg.size())); }
    // Direction is 1 for writing and 0 for reading; level is 1 for early data, 2 for handshake and
    // 3 for application keys. The first match wins, so after a key update this finds the older
    // keys. The pointer goes into installed_ and must not be kept across a further installation or
    // a clear.
    const Installed *find(int direction, int level) {
        for (const Installed &i : installed_) {
            if (i.direction == direction && i.level == level) {
                return &i;
            }
        }
        return nullptr;
    }
};

void t_add(SSL_CONNECTION *sc, const Bytes &b) { ASSERT_EQ(1, transcript_add(sc, b.data(), b.size())); }

// The handshake messages of a trace example, in transcript order.
struct Message {
    // The type is the name cut out of the step's title, such as "ClientHello". The bytes start
    // with the 4-byte handshake header of type and 3-byte length, which the offsets in replay
    // count on.
    std::string side, type;
    Bytes bytes;
};
// Picks steps by their title and keeps their order. From "construct a ClientHello handshake
// message", 41 characters, it drops the 12 in front and the 18 behind and keeps the 11 of
// "ClientHello".
std::vector<Message> messages_of(const std::vector<TraceStep> &steps) {
    std::vector<Message> out;
    const std::string pre = "construct a ", post = " handshake message";
    for (const TraceStep &s : steps) {
        // rfind from position 0 is a plain prefix test. The strict length comparison comes before
        // the suffix test because it keeps the unsigned subtraction from wrapping and leaves at
        // least one character for the type.
        if (s.title.rfind(pre, 0) == 0 && s.title.size() > pre.size() + post.size() &&
            s.title.compare(s.title.size() - post.size(), post.size(), post) == 0) {
            const std::string type = s.title.substr(pre.size(), s.title.size() - pre.size() - post.size());
            // The message bytes are stored in a field named after the type; a matching title
            // without such a field adds no message.
            if (s.has(type)) {
                out.push_back({s.side, type, s.fields.at(type)});
            }
        }
    }
    return out;
}

// Plays the server through one example: the early secret from the trace's
// PSK (or none), the shared secret from its handshake Extract, and every
// message in order; checks every secret, key, IV, Finished value and
// key-log line the trace gives.
void replay(Tls13Schedule &t, SSL_CONNECTION *sc, int section, bool psk, bool hrr) {
    // Control runs in two parts. The loop feeds messages into the transcript and calls each
    // schedule step at the point where the transcript has the right length; the tables after it
    // then compare the collected secrets, installed keys and log lines with the trace.
    const kex_test::Trace trace = kex_test::Trace::load();
    const std::vector<TraceStep> &steps = trace.section(section);
    const std::vector<Message> msgs = messages_of(steps);
    // A lower bound that stops the run when the titles no longer parse; with too few messages the
    // loop would skip derivations.
    ASSERT_GE(msgs.size(), 6u);
    // A missing field records a failure and yields empty bytes, so the run continues and reports
    // further mismatches instead of dereferencing null.
    auto value = [&](const std::string &side, const std::string &title, const std::string &field) {
        const TraceStep *s = kex_test::find_step(steps, side, title, field);
        EXPECT_NE(s, nullptr) << title << " / " << field;
        return s != nullptr ? s->fields.at(field) : Bytes();
    };
    const Bytes shared = value("server", "extract secret \"handshake\"", "IKM");
    // The suite from SetUp makes this SHA-256, which is why 32 stands for the hash length
    // throughout this function.
    const EVP_MD *md = ssl_get_handshake_digest(sc);
    ASSERT_NE(md, nullptr);
    // Set before the first derivation, because lines are delivered while secrets are derived;
    // setting it later would lose the early traffic secret's line that the final checks look for.
    SSL_CTX_set_key_log_callback(sc->base.ctx, kex_test::capture_line);
    if (psk) {
        const Bytes key = value("", "extract secret \"early\"", "IKM");
        // The early secret has to be in place before the ClientHello is handled, since the early
        // traffic keys are expanded from it at that point.
        ASSERT_EQ(1, tls13_generate_secret(sc, md, nullptr, key.data(), key.size(), tls13_secret(sc, ts_early)));
        sc->session_reused = 1;
        // The binder key from the trace checks the Finished-key call the
        // binder code uses.
        const Bytes binder_key = value("", "calculate PSK binder", "PRK");
        Bytes fk(32);
        ASSERT_EQ(1, tls13_derive_finished_key(sc, md, binder_key.data(), fk.data(), fk.size()));
        EXPECT_EQ(hex(value("", "calculate PSK binder", "expanded")), hex(fk));
    }
    // Under a retry two messages share the type ClientHello and two the type ServerHello; these
    // flags tell the first from the second.
    bool client_hello_seen = false, retry_seen = false;
    for (size_t i = 0; i < msgs.size(); ++i) {
        const Message &m = msgs[i];
        if (m.type == "ClientHello" && hrr && !client_hello_seen) {
            // RFC 8446 section 4.4.1: the first ClientHello enters the
            // transcript as a message_hash.
            Bytes mh = {0xFE, 0, 0, 32};
            // The synthetic message is 36 bytes: type 0xFE, the length 00 00 20, then the 32-byte
            // hash of the whole first ClientHello, header included.
            Bytes h(32);
            unsigned int n = 0;
            ASSERT_EQ(1, EVP_Digest(m.bytes.data(), m.bytes.size(), h.data(), &n, md, nullptr));
            mh.insert(mh.end(), h.begin(), h.end());
            t_add(sc, mh);
            client_hello_seen = true;
            // Skips the rest of the loop body, so the full first ClientHello never reaches the
            // transcript and client_random is taken from the second one.
            continue;
        }
        // Tickets follow the handshake and are no part of the transcript that its secrets hash.
        if (m.type == "NewSessionTicket") {
            continue;
        }
        if (m.type == "Finished") {
            unsigned char out[128];
            const bool server = m.side == "server";
            // Computed before the message is appended further down, because a Finished MAC covers
            // the messages before it and not itself.
            const size_t n = tls13_final_finish_mac(sc, server ? kServerFinished : kClientFinished, 15, out);
            ASSERT_EQ(32u, n);
            EXPECT_EQ(hex(value(m.side, "calculate finished", "finished")), hex(out, n)) << m.side;
            // Skips the 4-byte handshake header; the rest of the message is the 32-byte MAC, so
            // the trace confirms the value a second time.
            EXPECT_EQ(hex(Bytes(m.bytes.begin() + 4, m.bytes.end())), hex(out, n));
            // A nonzero length records that this side's Finished has passed, seen from the server.
            // The peer's length is still 0 when the client's MAC is computed above, so that MAC
            // uses the key of the first handshake.
            if (server) {
                sc->tls_state.own_finished_value_len = n;
            } else {
                sc->tls_state.peer_finished_value_len = n;
            }
        }
        if (m.type == "ClientHello" && psk) {
            // The trace constructs the ClientHello up to its binders; the
            // transcript has the whole message, binder list included.
            Bytes whole = m.bytes;
            const Bytes binder = value("", "calculate PSK binder", "finished");
            // Rebuilds the binder list: a 2-byte list length, a 1-byte binder length, then the
            // binder. For a 32-byte binder the three length bytes are 00 21 20, as the list counts
            // the inner length byte too.
            whole.push_back(0);
            whole.push_back(uint8_t(binder.size() + 1));
            whole.push_back(uint8_t(binder.size()));
            whole.insert(whole.end(), binder.begin(), binder.end());
            // The record the trace's client really sent proves the rebuilt message before it goes
            // into the transcript, where a wrong byte would spoil every later secret.
            const Bytes sent = value("client", "send handshake record", "payload");
            EXPECT_EQ(hex(sent), hex(whole));
            t_add(sc, whole);
        } else {
            t_add(sc, m.bytes);
        }
        if (m.type == "ClientHello") {
            // The random sits behind the 4-byte header and the 2-byte version, at offset 6. It
            // must be copied before any keys are derived, because key-log lines carry it.
            std::memcpy(sc->tls_state.client_random, m.bytes.data() + 6, 32);
            client_hello_seen = true;
            // Runs after the ClientHello was added, since the early secrets hash exactly that
            // message. The same call derives the early exporter secret checked next.
            if (psk && kex_test::find_step(steps, "", "derive secret \"tls13 c e traffic\"", "expanded") != nullptr) {
                ASSERT_EQ(1, tls13_change_cipher_state(sc, cs_early | cs_server | cs_read));
                EXPECT_EQ(hex(value("", "derive secret \"tls13 e exp master\"", "expanded")),
                          hex(t.secret(ts_early_exporter_master)));
            }
        } else if (m.type == "ServerHello" && hrr && !retry_seen) {
            retry_seen = true;  // the HelloRetryRequest only enters the transcript
        } else if (m.type == "ServerHello") {
            // The record algorithms come first because the installations below need their key and
            // IV lengths. The transcript is saved at this point, as the handshake traffic secrets
            // cover ClientHello through ServerHello and nothing later.
            ASSERT_EQ(1, tls13_select_record_algorithms(sc));
            ASSERT_EQ(1, tls13_save_handshake_traffic_transcript(sc));
            if (psk) {
                ASSERT_EQ(1, tls13_derive_handshake_secret(sc, shared.data(), shared.size()));
            } else {
                // The call gets its own copy, so shared stays intact whatever happens to the
                // buffer. Without a PSK nothing above has filled ts_early, so the check after this
                // branch also shows that this call derives the early secret.
                Bytes copy = shared;
                ASSERT_EQ(1, ssl_install_shared_secret(sc, copy.data(), copy.size()));
            }
            EXPECT_EQ(hex(value("", "extract secret \"early\"", "secret")), hex(t.secret(ts_early)));
            EXPECT_EQ(hex(value("server", "extract secret \"handshake\"", "secret")), hex(t.secret(ts_handshake)));
            ASSERT_EQ(1, tls13_change_cipher_state(sc, cs_handshake | cs_server | cs_write));
            ASSERT_EQ(1, tls13_change_cipher_state(sc, cs_handshake | cs_server | cs_read));
        } else if (m.type == "Finished" && m.side == "server") {
            size_t len = 0;
            // Extracts the master secret from the handshake secret; the application keys installed
            // below depend on it.
            ASSERT_EQ(1, tls13_generate_master_secret(sc, tls13_secret(sc, ts_master), tls13_secret(sc, ts_handshake),
                                                      0, &len));
            ASSERT_EQ(32u, len);
            EXPECT_EQ(hex(value("server", "extract secret \"master\"", "secret")), hex(t.secret(ts_master)));
            // Application traffic and exporter secrets cover the transcript up to the server
            // Finished. It is saved here because the client's messages are appended before the
            // client's application keys are installed.
            ASSERT_EQ(1, tls13_save_server_finished_transcript(sc));
            ASSERT_EQ(1, tls13_change_cipher_state(sc, cs_application | cs_server | cs_write));
        } else if (m.type == "Finished") {
            // By now the client Finished is in the transcript, which the resumption master secret
            // needs: it covers the handshake through that message.
            ASSERT_EQ(1, tls13_change_cipher_state(sc, cs_application | cs_server | cs_read));
        }
    }
    // Secrets.
    const struct {
        const char *label;
        Bytes got;
    } secrets[] = {
        {"tls13 s ap traffic", t.secret(ts_server_app_traffic)},
        {"tls13 c ap traffic", t.secret(ts_client_app_traffic)},
        {"tls13 exp master", t.secret(ts_exporter_master)},
        {"tls13 res master", t.secret(ts_resumption_master)},
    };
    for (const auto &s : secrets) {
        EXPECT_EQ(hex(value("", std::string("derive secret \"") + s.label + "\"", "expanded")), hex(s.got)) << s.label;
    }
    // The ticket's PSK from the resumption master secret and the ticket
    // nonce (RFC 8446 section 4.6.1), where the example issues a ticket.
    if (const TraceStep *r = kex_test::find_step(steps, "server", "generate resumption secret", "expanded")) {
        EXPECT_EQ(hex(r->fields.at("PRK")), hex(t.secret(ts_resumption_master)));
        // The ticket nonce takes the place that a transcript hash has in the other expansions,
        // which is why the trace lists it as "hash". The label length 10 is that of "resumption".
        const Bytes &nonce = r->fields.at("hash");
        Bytes psk_out(32);
        const char label[] = "resumption";
        ASSERT_EQ(1, tls13_hkdf_expand(sc, md, tls13_secret(sc, ts_resumption_master),
                                       reinterpret_cast<const unsigned char *>(label), 10, nonce.data(), nonce.size(),
                                       psk_out.data(), psk_out.size(), 1));
        EXPECT_EQ(hex(r->fields.at("expanded")), hex(psk_out));
    }
    // Keys and IVs: the server writes its keys and reads the client's.
    const struct {
        // Direction and level have the meaning they have in find. The sender is the side whose
        // traffic the key protects, so a key the server reads with is listed under "client".
        int direction, level;
        const char *sender, *what, *secret_label;
    } keys[] = {
        {1, 2, "server", "handshake data", "tls13 s hs traffic"},
        {0, 2, "client", "handshake data", "tls13 c hs traffic"},
        {1, 3, "server", "application data", "tls13 s ap traffic"},
        {0, 3, "client", "application data", "tls13 c ap traffic"},
        {0, 1, "client", "early application data", "tls13 c e traffic"},
    };
    for (const auto &k : keys) {
        const Installed *got = t.find(k.direction, k.level);
        const std::string other = std::string(k.sender) == "server" ? "client" : "server";
        const TraceStep *want = kex_test::find_step(
            steps, k.sender, std::string("derive write traffic keys for ") + k.what, "key expanded");
        // A traffic key is the same for its writer and its reader, so when the trace has no write
        // step for the sender, the other side's read step serves.
        if (want == nullptr) {
            want = kex_test::find_step(steps, other, std::string("derive read traffic keys for ") + k.what,
                                       "key expanded");
        }
        // Without a PSK there are no early keys, and none may have been installed. This has to
        // come before the assertions below, which would fail on the null pointers.
        if (k.level == 1 && !psk) {
            EXPECT_EQ(got, nullptr);
            continue;
        }
        ASSERT_NE(got, nullptr) << k.what;
        ASSERT_NE(want, nullptr) << k.what;
        EXPECT_EQ(hex(want->fields.at("key expanded")), hex(got->key)) << k.sender << " " << k.what;
        EXPECT_EQ(hex(want->fields.at("iv expanded")), hex(got->iv)) << k.sender << " " << k.what;
        EXPECT_EQ(16u, got->tag_len);
        EXPECT_EQ(hex(value("", std::string("derive secret \"") + k.secret_label + "\"", "expanded")),
                  hex(got->secret));
        // Key-log lines: "LABEL <client random> <secret>".
        static const std::map<std::string, std::string> kLabel = {
            {"tls13 s hs traffic", "SERVER_HANDSHAKE_TRAFFIC_SECRET"},
            {"tls13 c hs traffic", "CLIENT_HANDSHAKE_TRAFFIC_SECRET"},
            {"tls13 s ap traffic", "SERVER_TRAFFIC_SECRET_0"},
            {"tls13 c ap traffic", "CLIENT_TRAFFIC_SECRET_0"},
            {"tls13 c e traffic", "CLIENT_EARLY_TRAFFIC_SECRET"},
        };
        // The expected line is searched for by its whole content, so the order of delivery is not
        // checked. The map's labels end in _0 for the first application secrets; an update logs
        // under _N instead.
        const std::string line =
            kLabel.at(k.secret_label) + " " + hex(sc->tls_state.client_random, 32) + " " + hex(got->secret);
        EXPECT_NE(std::find(kex_test::log_lines().begin(), kex_test::log_lines().end(), line),
                  kex_test::log_lines().end())
            << line;
    }
    // Checked apart from the table because the exporter secret has no installed keys to go with
    // it.
    const std::string exporter_line =
        "EXPORTER_SECRET " + hex(sc->tls_state.client_random, 32) + " " + hex(t.secret(ts_exporter_master));
    EXPECT_NE(std::find(kex_test::log_lines().begin(), kex_test::log_lines().end(), exporter_line),
              kex_test::log_lines().end());
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

// The number picks the trace's section; the two flags say whether it resumes with a PSK and
// whether it contains a retry.
TEST_F(Tls13Schedule, SimpleOneRtt) { replay(*this, sc_, 3, false, false); }
TEST_F(Tls13Schedule, ResumedZeroRtt) { replay(*this, sc_, 4, true, false); }
TEST_F(Tls13Schedule, HelloRetryRequest) { replay(*this, sc_, 5, false, true); }
TEST_F(Tls13Schedule, ClientAuthentication) { replay(*this, sc_, 6, false, false); }

// NIST ACVP TLS 1.3 KDF: every running mode and both hashes, the
// transcript made of the vector's randoms as ACVP defines it
// (ClientHello, ServerHello, server Finished, client Finished).
TEST_F(Tls13Schedule, AcvpKdf) {
    const kvrl_test::Json v = kvrl_test::Json::parse_file(kvrl_test::vector_path("acvp/TLS-v1.3-KDF-RFC8446.json"));
    size_t cases = 0;
    for (const kvrl_test::Json &g : v["testGroups"].array()) {
        const std::string alg = g["hmacAlg"].str(), mode = g["runningMode"].str();
        for (const kvrl_test::Json &tc : g["tests"].array()) {
            // Every case starts on a new connection, so no secret or transcript from the case
            // before can carry over. The capture belongs to a connection and has to be attached
            // again.
            SSL_release(s_);
            s_ = SSL_new(ctx_);
            ASSERT_NE(s_, nullptr);
            sc_ = ssl_test::conn(s_);
            sc_->server = 1;
            // Early keys need a session with a cipher set; without the cipher they fail with "bad
            // psk", as FailuresAreFatal shows.
            sc_->session = SSL_SESSION_create();
            ASSERT_EQ(1, transcript_reset(sc_));
            installed_.clear();
            capture_.attach(sc_);
            use_suite(tls13_suite(alg == "SHA2-256" ? "TLS_AES_128_GCM_SHA256" : "TLS_AES_256_GCM_SHA384"));
            const EVP_MD *md = ssl_get_handshake_digest(sc_);
            // The pure PSK mode has no key exchange. Its empty dhe is passed on below as a null
            // pointer with length 0.
            const Bytes psk = tc.hex("psk"), dhe = mode == "PSK" ? Bytes() : tc.hex("dhe");
            const std::string id = alg + " " + mode + " " + std::to_string(tc["tcId"].integer());
            ASSERT_EQ(1, tls13_generate_secret(sc_, md, nullptr, psk.data(), psk.size(), tls13_secret(sc_, ts_early)));
            add(tc.hex("helloClientRandom"));
            // Placed between the two additions on purpose: the early secrets must hash the
            // client's random alone.
            ASSERT_EQ(1, tls13_change_cipher_state(sc_, cs_early | cs_server | cs_read)) << id;
            add(tc.hex("helloServerRandom"));
            ASSERT_EQ(1, tls13_select_record_algorithms(sc_));
            ASSERT_EQ(1, tls13_save_handshake_traffic_transcript(sc_));
            ASSERT_EQ(1, tls13_derive_handshake_secret(sc_, dhe.empty() ? nullptr : dhe.data(), dhe.size()));
            ASSERT_EQ(1, tls13_change_cipher_state(sc_, cs_handshake | cs_server | cs_write));
            ASSERT_EQ(1, tls13_change_cipher_state(sc_, cs_handshake | cs_server | cs_read));
            add(tc.hex("finishedServerRandom"));
            size_t len = 0;
            ASSERT_EQ(1, tls13_generate_master_secret(sc_, tls13_secret(sc_, ts_master),
                                                      tls13_secret(sc_, ts_handshake), 0, &len));
            ASSERT_EQ(1, tls13_save_server_finished_transcript(sc_));
            ASSERT_EQ(1, tls13_change_cipher_state(sc_, cs_application | cs_server | cs_write));
            add(tc.hex("finishedClientRandom"));
            ASSERT_EQ(1, tls13_change_cipher_state(sc_, cs_application | cs_server | cs_read));
            // The indexes below rely on the order of the calls above: 0 early read, 1 server
            // handshake write, 2 client handshake read, then the two application installations, 3
            // for write and 4 for read.
            ASSERT_EQ(5u, installed_.size());
            EXPECT_EQ(hex(tc.hex("clientEarlyTrafficSecret")), hex(installed_[0].secret)) << id;
            EXPECT_EQ(hex(tc.hex("earlyExporterMasterSecret")), hex(secret(ts_early_exporter_master))) << id;
            EXPECT_EQ(hex(tc.hex("serverHandshakeTrafficSecret")), hex(installed_[1].secret)) << id;
            EXPECT_EQ(hex(tc.hex("clientHandshakeTrafficSecret")), hex(installed_[2].secret)) << id;
            EXPECT_EQ(hex(tc.hex("serverApplicationTrafficSecret")), hex(secret(ts_server_app_traffic))) << id;
            EXPECT_EQ(hex(tc.hex("exporterMasterSecret")), hex(secret(ts_exporter_master))) << id;
            EXPECT_EQ(hex(tc.hex("clientApplicationTrafficSecret")), hex(secret(ts_client_app_traffic))) << id;
            EXPECT_EQ(hex(tc.hex("resumptionMasterSecret")), hex(secret(ts_resumption_master))) << id;
            ++cases;
        }
    }
    // Keeps the test from passing on a file that yields no cases.
    EXPECT_GT(cases, 0u);
}

// A key update replaces one direction's secret with its "traffic upd"
// expansion, installs keys from it and logs it; the other direction
// stays.
TEST_F(Tls13Schedule, KeyUpdate) {
    SSL_CTX_set_key_log_callback(ctx_, kex_test::capture_line);
    const EVP_MD *md = ssl_get_handshake_digest(sc_);
    ASSERT_EQ(1, tls13_select_record_algorithms(sc_));
    // Different filler bytes for the two directions make it visible which secret moved. They are
    // written directly because an update needs just the current secret, not a full schedule.
    std::memset(tls13_secret(sc_, ts_server_app_traffic), 0x11, 32);
    std::memset(tls13_secret(sc_, ts_client_app_traffic), 0x22, 32);
    const Bytes old_server = secret(ts_server_app_traffic), old_client = secret(ts_client_app_traffic);
    Bytes want(32);
    const uint8_t label[] = {'t', 'r', 'a', 'f', 'f', 'i', 'c', ' ', 'u', 'p', 'd'};
    // The expected secret is computed without the connection, from the copy of the old one, with
    // an empty context. The label array has no terminator, so its sizeof is the 11 characters.
    ASSERT_EQ(1, tls13_hkdf_expand_label(nullptr, nullptr, md, old_server.data(), label, sizeof label, nullptr, 0,
                                         want.data(), want.size(), 1));
    ASSERT_EQ(1, tls13_update_key(sc_, 1));  // the server sends: its own secret moves on
    EXPECT_EQ(hex(want), hex(secret(ts_server_app_traffic)));
    EXPECT_EQ(hex(old_client), hex(secret(ts_client_app_traffic)));
    ASSERT_EQ(1u, installed_.size());
    EXPECT_EQ(1, installed_[0].direction);
    EXPECT_EQ(3, installed_[0].level);
    EXPECT_EQ(hex(want), hex(installed_[0].secret));
    // One update must log one line; the receiving update follows after this check so that it
    // cannot add to the count.
    ASSERT_EQ(1u, kex_test::log_lines().size());
    EXPECT_EQ("SERVER_TRAFFIC_SECRET_N " + hex(sc_->tls_state.client_random, 32) + " " + hex(want),
              kex_test::log_lines()[0]);
    ASSERT_EQ(1, tls13_update_key(sc_, 0));  // receiving on a server: the client's
    EXPECT_NE(hex(old_client), hex(secret(ts_client_app_traffic)));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

// DTLS 1.3 derives under the "dtls13" label prefix and adds a
// record-number key of the cipher's key length with the record-number
// cipher that goes with the suite; TLS 1.3 has neither.
TEST_F(Tls13Schedule, DtlsPrefixAndRecordNumberKey) {
    Bytes tls_secret, dtls_secret;
    // Each pass replaces the fixture's connection and context and clears the recorded keys, so
    // index 0 below belongs to the current pass.
    for (const bool dtls : {false, true}) {
        SSL_release(s_);
        SSL_CTX_release(ctx_);
        installed_.clear();
        open(dtls ? m_dtls13_generic : m_tls13_server);
        use_suite(tls13_suite("TLS_AES_256_GCM_SHA384"));
        ASSERT_EQ(1, tls13_select_record_algorithms(sc_));
        // 48 bytes, the SHA-384 hash length of this suite, not the 32 used with the SHA-256
        // suites.
        std::memset(tls13_secret(sc_, ts_client_app_traffic), 0x3C, 48);
        ASSERT_EQ(1, tls13_update_key(sc_, 1));
        ASSERT_EQ(1u, installed_.size());
        (dtls ? dtls_secret : tls_secret) = installed_[0].secret;
        EXPECT_EQ(dtls ? 32u : 0u, installed_[0].sn_key.size());
        EXPECT_EQ(dtls ? "AES-256-ECB" : "", installed_[0].sn_cipher);
    }
    EXPECT_EQ(48u, tls_secret.size());
    // Both passes use the same suite and the same filler secret, so the difference comes from the
    // label prefix.
    EXPECT_NE(hex(tls_secret), hex(dtls_secret));
}

// DTLS 1.3 early keys hash the buffered ClientHello as the transcript
// takes it: type and length, then the body, without the message sequence
// and fragment fields of its 12-byte header (RFC 9147 section 5.2).
TEST_F(Tls13Schedule, DtlsEarlyKeysHashTheHelloWithoutItsDtlsFields) {
    SSL_release(s_);
    SSL_CTX_release(ctx_);
    installed_.clear();
    open(m_dtls13_generic);
    sc_->server = 1;
    use_suite(tls13_suite("TLS_AES_128_GCM_SHA256"));
    const EVP_MD *md = ssl_get_handshake_digest(sc_);
    // Fills in the early secret directly, as no PSK extraction runs in this test; the expected
    // value below starts from the same bytes.
    std::memset(tls13_secret(sc_, ts_early), 0x5A, 32);
    const Bytes body = {0xFE, 0xFC, 1, 2, 3, 4, 5};
    // The header reads type 1, length 00 00 07, sequence 00 00, fragment offset 00 00 00 and
    // fragment length 00 00 07. Dropping the last 8 of its 12 bytes turns this 19-byte message
    // into the 11-byte form hashed below.
    const Bytes dtls_hello = {1, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 7, 0xFE, 0xFC, 1, 2, 3, 4, 5};
    add(dtls_hello);
    ASSERT_EQ(1, tls13_change_cipher_state(sc_, cs_early | cs_server | cs_read));
    ASSERT_EQ(1u, installed_.size());
    Bytes tls_form = {1, 0, 0, 7};
    tls_form.insert(tls_form.end(), body.begin(), body.end());
    unsigned char hash[32];
    unsigned int n = 0;
    ASSERT_EQ(1, EVP_Digest(tls_form.data(), tls_form.size(), hash, &n, md, nullptr));
    Bytes want(32);
    const char label[] = "c e traffic";
    // Goes through the connection so that the DTLS label prefix applies; tls13_hkdf_expand_label
    // is given no connection and could not know it. The length 11 is that of "c e traffic".
    ASSERT_EQ(1, tls13_hkdf_expand(sc_, md, tls13_secret(sc_, ts_early), reinterpret_cast<const unsigned char *>(label),
                                   11, hash, n, want.data(), want.size(), 1));
    EXPECT_EQ(hex(want), hex(installed_[0].secret));
}

// The client Finished MAC takes the client Finished key during the first
// handshake and, for post-handshake authentication (RFC 8446 section
// 4.6.2), a key made then from the current client application secret.
TEST_F(Tls13Schedule, ClientFinishedKeys) {
    const EVP_MD *md = ssl_get_handshake_digest(sc_);
    // A complete message with a 1-byte body. It is all the transcript holds, so its digest is the
    // transcript hash that both MACs cover.
    const Bytes msg = {13, 0, 0, 1, 0};
    add(msg);
    Bytes hash(32);
    unsigned int n = 0;
    ASSERT_EQ(1, EVP_Digest(msg.data(), msg.size(), hash.data(), &n, md, nullptr));
    // A reference HMAC from the library's one-shot call, independent of the Finished code. The
    // buffer is cut to the length written, 32 bytes for SHA-256.
    auto hmac = [&](const Bytes &key) {
        Bytes out(64);
        size_t len = 0;
        EXPECT_NE(nullptr, EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), hash.data(),
                                     hash.size(), out.data(), out.size(), &len));
        out.resize(len);
        return out;
    };
    unsigned char got[128];
    std::memset(tls13_secret(sc_, ts_client_finished_key), 0x55, 32);
    ASSERT_EQ(32u, tls13_final_finish_mac(sc_, kClientFinished, 15, got));
    EXPECT_EQ(hex(hmac(Bytes(32, 0x55))), hex(got, 32));
    // With both Finished lengths nonzero the first handshake counts as done, which moves the
    // client's MAC from the stored key to one derived on the spot. The stored 0x55 key stays in
    // place, so using it by mistake would show.
    sc_->tls_state.own_finished_value_len = sc_->tls_state.peer_finished_value_len = 32;
    std::memset(tls13_secret(sc_, ts_client_app_traffic), 0x44, 32);
    Bytes key(32);
    const uint8_t label[] = {'f', 'i', 'n', 'i', 's', 'h', 'e', 'd'};
    // Repeats that derivation by hand: "finished" expanded from the 0x44 application secret, with
    // no context.
    ASSERT_EQ(1, tls13_hkdf_expand_label(nullptr, nullptr, md, tls13_secret(sc_, ts_client_app_traffic), label,
                                         sizeof label, nullptr, 0, key.data(), key.size(), 1));
    ASSERT_EQ(32u, tls13_final_finish_mac(sc_, kClientFinished, 15, got));
    EXPECT_EQ(hex(hmac(key)), hex(got, 32));
}

// Without a key-log callback nothing is formatted or delivered.
TEST_F(Tls13Schedule, NoCallbackNoLines) {
    ASSERT_EQ(1, tls13_select_record_algorithms(sc_));
    // The marker makes the list's expected size 1, so both an added line and a cleared list would
    // fail the check.
    kex_test::log_lines().push_back("sentinel");
    ASSERT_EQ(1, tls13_update_key(sc_, 1));
    EXPECT_EQ(1u, kex_test::log_lines().size());
}

// Key, IV and tag lengths of the less common suites, initial and after a
// key update.
TEST_F(Tls13Schedule, SuiteKeyLengths) {
    // Key and IV are as long as the hash in the two suites named after a hash alone, and the tag
    // is too. CCM_8 differs from CCM just in its 8-byte tag.
    const struct {
        const char *suite;
        size_t key, iv, tag;
    } cases[] = {
        {"TLS_AES_128_GCM_SHA256", 16, 12, 16},
        {"TLS_AES_256_GCM_SHA384", 32, 12, 16},
        {"TLS_CHACHA20_POLY1305_SHA256", 32, 12, 16},
        {"TLS_AES_128_CCM_SHA256", 16, 12, 16},
        {"TLS_AES_128_CCM_8_SHA256", 16, 12, 8},
        {"TLS_SHA384_SHA384", 48, 48, 48},
        {"TLS_SHA256_SHA256", 32, 32, 32},
    };
    for (const auto &c : cases) {
        const SSL_CIPHER_SUITE *suite = tls13_suite(c.suite);
        ASSERT_NE(suite, nullptr) << c.suite;
        // The suite must be set before the record algorithms are selected, since the selection
        // follows it. The secrets are left over from the previous row, which does no harm because
        // lengths alone are compared.
        use_suite(suite);
        installed_.clear();
        ASSERT_EQ(1, tls13_select_record_algorithms(sc_)) << c.suite;
        ASSERT_EQ(1, tls13_update_key(sc_, 1)) << c.suite;
        // The second update starts from the secret the first one stored, so the lengths are
        // checked over a chain of updates and two installations are expected.
        ASSERT_EQ(1, tls13_update_key(sc_, 1)) << c.suite;
        ASSERT_EQ(2u, installed_.size());
        for (const Installed &i : installed_) {
            EXPECT_EQ(c.key, i.key.size()) << c.suite;
            EXPECT_EQ(c.iv, i.iv.size()) << c.suite;
            EXPECT_EQ(c.tag, i.tag_len) << c.suite;
        }
    }
}

// Exporters: only after the server Finished; use-context 0 equals an
// empty context; labels of 249 bytes work and of 250 are refused.
TEST_F(Tls13Schedule, Exporter) {
    unsigned char a[32], b[32];
    // Refused because own_finished_value_len is still 0; setting it below is what opens the
    // exporter. The length 10 is that of "EXPORTER-x".
    EXPECT_EQ(0, tls13_keying_material_export(sc_, a, sizeof a, "EXPORTER-x", 10, nullptr, 0, 0));
    ERR_clear_all();
    sc_->tls_state.own_finished_value_len = 32;
    std::memset(tls13_secret(sc_, ts_exporter_master), 0x5A, 32);
    ASSERT_EQ(1, tls13_keying_material_export(sc_, a, sizeof a, "EXPORTER-x", 10, nullptr, 0, 0));
    // C++ has no zero-length arrays, so one byte gives a valid pointer to pass with length 0 and
    // the use-context flag set. The call above passes null with the flag clear, and both must give
    // the same output.
    const unsigned char empty[1] = {0};
    ASSERT_EQ(1, tls13_keying_material_export(sc_, b, sizeof b, "EXPORTER-x", 10, empty, 0, 1));
    EXPECT_EQ(hex(a, 32), hex(b, 32));
    const unsigned char ctx[3] = {1, 2, 3};
    ASSERT_EQ(1, tls13_keying_material_export(sc_, b, sizeof b, "EXPORTER-x", 10, ctx, 3, 1));
    EXPECT_NE(hex(a, 32), hex(b, 32));
    const std::string long_label(249, 'L');
    EXPECT_EQ(1, tls13_keying_material_export(sc_, a, sizeof a, long_label.c_str(), 249, nullptr, 0, 0));
    const std::string too_long(250, 'L');
    EXPECT_EQ(0, tls13_keying_material_export(sc_, a, sizeof a, too_long.c_str(), 250, nullptr, 0, 0));
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, SSL_R_TLS_ILLEGAL_EXPORTER_LABEL}), ssl_test::take_reason());
    // No alert: the handshake is untouched.
    EXPECT_EQ(MSG_FLOW_UNSET, sc_->handshake_machine.flow);
}

// A failure inside the handshake becomes the handshake's, with the alert
// to send: early keys without a suite are "bad psk"; early keys with no
// buffered ClientHello "bad handshake length".
TEST_F(Tls13Schedule, FailuresAreFatal) {
    // Early keys take their suite from the session, so clearing its cipher is enough to make the
    // first call fail before the transcript matters.
    sc_->session->cipher = nullptr;
    EXPECT_EQ(0, tls13_change_cipher_state(sc_, cs_early | cs_server | cs_read));
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, SSL_R_BAD_PSK}), ssl_test::take_reason());
    EXPECT_EQ(MSG_FLOW_FAILED, sc_->handshake_machine.flow);
    // Alert 80 is internal_error in RFC 8446.
    EXPECT_EQ(80, sc_->kex.fatal_alert);
    // Takes the failed state back, so the second call starts as it would in a running handshake.
    sc_->handshake_machine.flow = MSG_FLOW_UNSET;
    // With a cipher present the call gets past the first check and reaches the transcript, to
    // which this test has added nothing.
    use_suite(tls13_suite("TLS_AES_128_GCM_SHA256"));
    EXPECT_EQ(0, tls13_change_cipher_state(sc_, cs_early | cs_server | cs_read));
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, SSL_R_BAD_HANDSHAKE_LENGTH}), ssl_test::take_reason());
    EXPECT_EQ(80, sc_->kex.fatal_alert);
}

// RFC 8446 alerts: 109 and 116 stay on TLS 1.3; the rest as TLS 1.2.
TEST_F(Tls13Schedule, AlertMapping) {
    const struct {
        // The columns are the alert asked for, then what TLS 1.2 and TLS 1.3 send; -1 means there
        // is no alert to send. For example 109 becomes the general 40 in TLS 1.2 but stays 109 in
        // TLS 1.3, while 41 and 255 map to -1 in both.
        int in, tls12, tls13;
    } cases[] = {{0, 0, 0}, {20, 20, 20}, {109, 40, 109}, {116, 40, 116}, {41, -1, -1}, {80, 80, 80}, {255, -1, -1}};
    for (const auto &c : cases) {
        EXPECT_EQ(c.tls12, tls1_map_alert_code(c.in)) << c.in;
        EXPECT_EQ(c.tls13, tls13_map_alert_code(c.in)) << c.in;
    }
    // Compares function pointers, which ties the mappings tested above to the method tables of the
    // two versions.
    EXPECT_EQ(tls13_map_alert_code, ssl_test::method(m_tls13_server)->enc->map_alert);
    EXPECT_EQ(tls1_map_alert_code, ssl_test::method(m_tls12_server)->enc->map_alert);
}

}  // namespace
