// The 28 protocol method records and their encryption method tables.
#include "test/ssl/ssl_test_support.h"
#include "test/support/opener.h"

#include "ssl/ssl_methods.h"

#include <kovrel/bio.h>
#include <kovrel/x509.h>

#include "internal/mem.h"

#include <cstring>

namespace {

using kvrl::ssl::Method;
using ssl_test::method;

// The handshake sides a record can play. The tests check this through the missing side: a server
// record has no connect, a client record no accept, and an "either" record has both.
enum class Role { either, server, client };

// One record's expected contents, written as literal numbers so that a changed library constant
// shows up as a mismatch.
struct MethodRow {
    Method k;
    int32_t version;
    uint32_t flags;
    // The option bit that switches this version off; 0 for the any-version records, which have no
    // single version to disable.
    uint64_t disable;
    // Bit 0x8 marks DTLS: is_dtls is expected to agree with it, so a record with 0x1e is DTLS and
    // one with 0x16 is not.
    uint32_t enc_flags;
    Role role;
    // True for the fixed 1.3 records of both families, 0xFEFC as well as 0x0304. The any-version
    // records are false, although a new connection of theirs starts at 1.3.
    bool tls13;
};

// The families share these bits: DTLS 1.3 uses kNo13, DTLS 1.2 kNo12, and DTLS 1.0 and the
// pre-standard version kNo10. kNo11 serves TLS 1.1 alone.
constexpr uint64_t kNo13 = 0x20000000, kNo12 = 0x08000000, kNo11 = 0x10000000, kNo10 = 0x04000000;

// The records in table order, with the flags of the encryption table each
// uses (TLS 1.3 0x06, TLS 1.2 0x16, TLS 1.0/1.1 0, DTLS 1.3 0x0e, DTLS 1.2
// 0x1e, DTLS 1.0 0x08).
constexpr MethodRow kRows[] = {
    {kvrl::ssl::m_tls_generic, 0x10000, 0, 0, 0x16, Role::either, false},
    {kvrl::ssl::m_tls13_generic, 0x0304, 0, kNo13, 0x06, Role::either, true},
    {kvrl::ssl::m_tls12_generic, 0x0303, 0, kNo12, 0x16, Role::either, false},
    {kvrl::ssl::m_tls11_generic, 0x0302, 2, kNo11, 0x00, Role::either, false},
    {kvrl::ssl::m_tls10_generic, 0x0301, 2, kNo10, 0x00, Role::either, false},
    {kvrl::ssl::m_tls_server, 0x10000, 0, 0, 0x16, Role::server, false},
    {kvrl::ssl::m_tls13_server, 0x0304, 0, kNo13, 0x06, Role::server, true},
    {kvrl::ssl::m_tls12_server, 0x0303, 0, kNo12, 0x16, Role::server, false},
    {kvrl::ssl::m_tls11_server, 0x0302, 2, kNo11, 0x00, Role::server, false},
    {kvrl::ssl::m_tls10_server, 0x0301, 2, kNo10, 0x00, Role::server, false},
    {kvrl::ssl::m_tls_client, 0x10000, 0, 0, 0x16, Role::client, false},
    {kvrl::ssl::m_tls13_client, 0x0304, 0, kNo13, 0x06, Role::client, true},
    {kvrl::ssl::m_tls12_client, 0x0303, 0, kNo12, 0x16, Role::client, false},
    {kvrl::ssl::m_tls11_client, 0x0302, 2, kNo11, 0x00, Role::client, false},
    {kvrl::ssl::m_tls10_client, 0x0301, 2, kNo10, 0x00, Role::client, false},
    {kvrl::ssl::m_dtls10_generic, 0xFEFF, 2, kNo10, 0x08, Role::either, false},
    {kvrl::ssl::m_dtls12_generic, 0xFEFD, 0, kNo12, 0x1e, Role::either, false},
    {kvrl::ssl::m_dtls13_generic, 0xFEFC, 0, kNo13, 0x0e, Role::either, true},
    {kvrl::ssl::m_dtls_generic, 0x1FFFF, 0, 0, 0x1e, Role::either, false},
    {kvrl::ssl::m_dtls10_server, 0xFEFF, 2, kNo10, 0x08, Role::server, false},
    {kvrl::ssl::m_dtls12_server, 0xFEFD, 0, kNo12, 0x1e, Role::server, false},
    {kvrl::ssl::m_dtls13_server, 0xFEFC, 0, kNo13, 0x0e, Role::server, true},
    {kvrl::ssl::m_dtls_server, 0x1FFFF, 0, 0, 0x1e, Role::server, false},
    {kvrl::ssl::m_dtls10_client, 0xFEFF, 2, kNo10, 0x08, Role::client, false},
    {kvrl::ssl::m_dtls_prestandard_client, 0x0100, 2, kNo10, 0x08, Role::client, false},
    {kvrl::ssl::m_dtls12_client, 0xFEFD, 0, kNo12, 0x1e, Role::client, false},
    {kvrl::ssl::m_dtls13_client, 0xFEFC, 0, kNo13, 0x0e, Role::client, true},
    {kvrl::ssl::m_dtls_client, 0x1FFFF, 0, 0, 0x1e, Role::client, false},
};
// Compares the counts, so a record added without a row here stops the build. Rows find their
// record by k, not by position.
static_assert(std::size(kRows) == kvrl::ssl::method_count);

using Methods = kvrl_test::OpenerTest;

// Looks up each row's record and compares it field by field. The checks are non-fatal, so one run
// reports the mismatches of the whole table, each traced to its record number.
TEST_F(Methods, EveryRecordCarriesItsVersionFlagsTableAndRole) {
    for (const MethodRow &r : kRows) {
        SCOPED_TRACE(testing::Message() << "record " << r.k);
        const SSL_PROTOCOL_METHOD *m = method(r.k);
        EXPECT_EQ(m->version, r.version);
        EXPECT_EQ(m->flags, r.flags);
        EXPECT_EQ(m->disable_option, r.disable);
        EXPECT_EQ(m->enc->version_flags, r.enc_flags);
        // Compares two booleans, so it works both ways: a client record must have the undefined
        // function here, and the other records must not. The connect check mirrors this for
        // servers.
        EXPECT_EQ(m->accept == ssl_undefined_function, r.role == Role::client);
        EXPECT_EQ(m->connect == ssl_undefined_function, r.role == Role::server);
        EXPECT_EQ(kvrl::ssl::is_tls13(m), r.tls13);
        EXPECT_EQ(kvrl::ssl::is_dtls(m), (r.enc_flags & 0x8) != 0);
        // Two hours in nanoseconds: 7200 times 1000000000 is 7200000000000, beyond 32 bits, hence
        // the ULL factors.
        EXPECT_EQ(m->default_timeout(), 7200ULL * 1000000000ULL);
        EXPECT_EQ(m->version_query, ssl_undefined_void_function);
        EXPECT_EQ(m->new_connection, kvrl_ssl_connection_new);
        EXPECT_EQ(m->reset_connection, kvrl_ssl_connection_reset);
        // The Finished labels: 15 bytes, no terminator counted.
        EXPECT_EQ(std::string(m->enc->client_label, m->enc->client_label_length), "client finished");
        EXPECT_EQ(std::string(m->enc->server_label, m->enc->server_label_length), "server finished");
    }
}

// Getters and table rows must yield the very records the lookup by index gives, so the comparisons
// are of addresses, not of contents.
TEST_F(Methods, ExportedGettersAndVersionTablesNameTheRecords) {
    EXPECT_EQ(TLS_generic_method(), method(kvrl::ssl::m_tls_generic));
    EXPECT_EQ(TLS_server_role_method(), method(kvrl::ssl::m_tls_server));
    EXPECT_EQ(TLS_client_role_method(), method(kvrl::ssl::m_tls_client));
    EXPECT_EQ(DTLS_generic_method(), method(kvrl::ssl::m_dtls_generic));
    EXPECT_EQ(DTLS_server_role_method(), method(kvrl::ssl::m_dtls_server));
    EXPECT_EQ(DTLS_client_role_method(), method(kvrl::ssl::m_dtls_client));

    struct Row {
        const kvrl::ssl::VersionRow &row;
        int32_t version;
        Method client, server;
    };
    // Positions matter as well as contents: both tables run from the newest version to the oldest.
    // TLS numbers fall from 0x0304 to 0x0301, while DTLS numbers rise from 0xFEFC to 0xFEFF as
    // versions get older, with 0x0100 last.
    const Row rows[] = {
        {kvrl::ssl::kTlsVersionTable[0], 0x0304, kvrl::ssl::m_tls13_client, kvrl::ssl::m_tls13_server},
        {kvrl::ssl::kTlsVersionTable[1], 0x0303, kvrl::ssl::m_tls12_client, kvrl::ssl::m_tls12_server},
        {kvrl::ssl::kTlsVersionTable[2], 0x0302, kvrl::ssl::m_tls11_client, kvrl::ssl::m_tls11_server},
        {kvrl::ssl::kTlsVersionTable[3], 0x0301, kvrl::ssl::m_tls10_client, kvrl::ssl::m_tls10_server},
        {kvrl::ssl::kDtlsVersionTable[0], 0xFEFC, kvrl::ssl::m_dtls13_client, kvrl::ssl::m_dtls13_server},
        {kvrl::ssl::kDtlsVersionTable[1], 0xFEFD, kvrl::ssl::m_dtls12_client, kvrl::ssl::m_dtls12_server},
        {kvrl::ssl::kDtlsVersionTable[2], 0xFEFF, kvrl::ssl::m_dtls10_client, kvrl::ssl::m_dtls10_server},
        // The pre-standard client negotiates with the DTLS 1.0 server.
        {kvrl::ssl::kDtlsVersionTable[3], 0x0100, kvrl::ssl::m_dtls_prestandard_client, kvrl::ssl::m_dtls10_server},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.version);
        EXPECT_EQ(r.row.version, r.version);
        // The row holds functions, not records; calling one gives the record to compare.
        EXPECT_EQ(r.row.client(), method(r.client));
        EXPECT_EQ(r.row.server(), method(r.server));
    }
    // Entry 4 follows the four versions of each table and ends it: version 0 in the one, no server
    // function in the other.
    EXPECT_EQ(kvrl::ssl::kTlsVersionTable[4].version, 0);
    EXPECT_EQ(kvrl::ssl::kDtlsVersionTable[4].server, nullptr);
}

// A connection of a one-role record started in the other role fails as a
// library error with "called a function you should not call".
TEST_F(Methods, TheMissingRoleFailsAsALibraryError) {
    struct Case {
        const SSL_PROTOCOL_METHOD *m;
        // True picks connect, the side a server record lacks; false picks accept, the side a
        // client record lacks.
        bool start_as_client;
    };
    const Case cases[] = {{TLS_server_role_method(), true},
                          {TLS_client_role_method(), false},
                          {DTLS_server_role_method(), true},
                          {DTLS_client_role_method(), false}};
    for (const Case &c : cases) {
        SSL_CTX *ctx = SSL_CTX_create(c.m);
        ASSERT_NE(ctx, nullptr);
        SSL *s = SSL_new(ctx);
        ASSERT_NE(s, nullptr);
        ERR_clear_all();
        // Goes straight through the record's slot, so the result is that of the slot's own
        // function, with no outer handshake call in between.
        const int r = c.start_as_client ? s->method->connect(s) : s->method->accept(s);
        EXPECT_EQ(r, 0);
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ(ssl_test::take_reason(), (ssl_test::Reason{ERR_LIB_SSL, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED}));
        // The failure is noted on the connection as well as in the error queue.
        EXPECT_EQ(ssl_test::conn(s)->error_kind, 1);
        SSL_release(s);
        SSL_CTX_release(ctx);
    }
    // This variant takes no connection, so the return value and the queued reason are the whole
    // result.
    EXPECT_EQ(ssl_undefined_void_function(), 0);
    EXPECT_EQ(ssl_test::take_reason(), (ssl_test::Reason{ERR_LIB_SSL, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED}));
}

// Clearing the TLS state before a handshake: everything the last one left
// goes (the per-slot validity flags and the peer's CA names with the rest)
// but the QUIC flag bits; the handshake buffering BIO leaves the write
// side and the version is TLS 1.0 until the method's clear operation sets
// its own (TLS 1.3 for the any-version method).
TEST_F(Methods, ClearingTheTlsStateKeepsOnlyTheQuicFlags) {
    SSL_CTX *ctx = SSL_CTX_create(method(kvrl::ssl::m_tls_generic));
    ASSERT_NE(ctx, nullptr);
    SSL *s = SSL_new(ctx);
    ASSERT_NE(s, nullptr);
    SSL_CONNECTION *sc = ssl_test::conn(s);
    EXPECT_EQ(sc->version, 0x0304) << "a new any-version connection";
    BIO *mem = BIO_new(BIO_s_mem());
    ASSERT_NE(mem, nullptr);
    // The connection takes mem as its write side. The test keeps the bare pointer for the
    // comparison below and leaves freeing it to SSL_release.
    ASSERT_EQ(SSL_set_bio_pair(s, nullptr, mem), 1);
    // Puts the buffering BIO in front of mem on the write side; the clear has to undo this,
    // leaving wbio equal to mem again.
    ASSERT_EQ(ssl_init_wbio_buffer(sc), 1);
    ASSERT_NE(sc->buffering_bio, nullptr);
    // Differs from both the 0x0301 the clear sets and the 0x0304 the method's operation sets, so
    // each later check sees a real change.
    sc->version = 0x0303;
    // Together 0x6500. The clear keeps 0x2000 and 0x4000 and drops 0x100 and 0x400, which leaves
    // 0x6000.
    sc->tls_state.state_flags = 0x2000 | 0x4000 | 0x100 | 0x400;
    sc->tls_state.alert_queue_state = 1;
    sc->tls_state.queued_alert[0] = 2;
    sc->tls_state.renegotiation_requested = 1;
    // This array and the name list below come from the library's own allocation functions, as the
    // clear is what disposes of them; the test then expects null pointers and frees neither
    // itself.
    sc->tls_state.key_slot_validity = static_cast<uint32_t *>(KVRL_ZALLOC_ARRAY(sc->key_slot_count, sizeof(uint32_t)));
    ASSERT_NE(sc->tls_state.key_slot_validity, nullptr);
    sc->tls_state.received_ca_names = KOVREL_sk_create();
    ASSERT_NE(sc->tls_state.received_ca_names, nullptr);
    // With a name in it, the list has contents to dispose of too.
    ASSERT_GT(KOVREL_sk_append(sc->tls_state.received_ca_names, X509_NAME_new()), 0);

    // Called by itself because the method's clear operation goes on to set the version, which
    // would hide the 0x0301 expected next.
    ASSERT_EQ(kvrl::ssl::ssl3_connection_state_clear(s), 1);
    EXPECT_EQ(sc->version, 0x0301);
    EXPECT_EQ(sc->tls_state.state_flags, 0x6000u) << "the QUIC flags stay";
    EXPECT_EQ(sc->tls_state.alert_queue_state, 0);
    EXPECT_EQ(sc->tls_state.queued_alert[0], 0);
    EXPECT_EQ(sc->tls_state.renegotiation_requested, 0);
    EXPECT_EQ(sc->tls_state.key_slot_validity, nullptr);
    EXPECT_EQ(sc->tls_state.received_ca_names, nullptr);
    EXPECT_EQ(sc->buffering_bio, nullptr) << "the buffering BIO is gone";
    EXPECT_EQ(sc->wbio, mem);

    // The method's full operation, run on the already cleared connection, takes the version from
    // 0x0301 to 0x0304.
    ASSERT_EQ(s->method->clear_connection(s), 1);
    EXPECT_EQ(sc->version, 0x0304);
    SSL_release(s);
    SSL_CTX_release(ctx);
}

}  // namespace
