// The group and signature-algorithm steps of contexts and connections:
// tables and default lists on a context, the copies a connection takes, the
// lists in force, and the peer's signature-algorithm vectors.
#include "ssl/ssl_ciph_impl.h"
#include "ssl/ssl_ctrl.h"
#include "ssl/ssl_groups_ctx.h"

#include <gtest/gtest.h>
#include <kovrel/err.h>

#include "test/support/opener.h"

#include <memory>
#include <vector>

namespace {

// A null list becomes an empty vector, so a list that was never set shows up as a plain mismatch
// instead of a range built from a null pointer.
std::vector<uint16_t> v16(const uint16_t *p, size_t n) {
    return p == nullptr ? std::vector<uint16_t>{} : std::vector<uint16_t>(p, p + n);
}

class GroupsOnObjects : public kvrl_test::OpenerTest {
  protected:
    // The loading steps run by hand and in order, each asserted, because the later ones read what
    // the earlier ones put on the context. The context's method has to be in place before the
    // groups are loaded.
    void SetUp() override {
        ERR_clear_all();
        // The signature algorithms are probed against the digest table; the
        // default group list goes in through the context's control command.
        ctx_method_.ctx_ctrl = kvrl::ssl::ssl3_ctx_ctrl;
        ctx_->method = &ctx_method_;
        ASSERT_EQ(1, ssl_load_cipher_implementations(ctx_.get()));
        ASSERT_EQ(1, ssl_load_groups(ctx_.get()));
        ASSERT_EQ(1, ssl_load_provider_sigalgs(ctx_.get()));
        ASSERT_EQ(1, ssl_build_sigalg_table(ctx_.get()));
        // The connection is a bare structure, so the links the tested functions follow are set
        // here: the context for the tables and fallback lists, and the method's enc_ for the
        // version flags, which start at zero.
        conn_->base.ctx = ctx_.get();
        conn_->base.method = &method_;
        method_.enc = &enc_;
    }
    // The unique_ptrs free the two structures, while the lists and tables hanging from them go
    // through these release calls first.
    void TearDown() override {
        ssl_connection_release_groups_and_sigalgs(conn_.get());
        ssl_ctx_release_groups_and_sigalgs(ctx_.get());
        ssl_ctx_release_cipher_implementations(ctx_.get());
    }
    std::unique_ptr<SSL_CTX> ctx_ = std::make_unique<SSL_CTX>();
    std::unique_ptr<SSL_CONNECTION> conn_ = std::make_unique<SSL_CONNECTION>();
    SSL_PROTOCOL_METHOD method_{}, ctx_method_{};
    SSL_ENC_METHOD enc_{};
};

TEST_F(GroupsOnObjects, ConnectionsStartWithTheContextsListsAndMayChangeTheirOwn) {
    const std::vector<uint16_t> dflt{0x11EC, 0x11EB, 0x11EE, 29, 23, 30, 24, 25, 41, 256, 257};
    EXPECT_EQ(dflt, v16(ctx_->supported_groups, ctx_->supported_groups_len));
    // The table counts names, not codes: secp256r1 and P-256 are two records with the one id 23.
    // That is why 27 records can stand beside a default list of eleven groups.
    EXPECT_EQ(27u, ctx_->group_list_len);
    EXPECT_GT(ctx_->sigalg_table_len, kBuiltinSigalgCount);
    EXPECT_EQ(0x0905, ctx_->default_sigalg_codes[0]);
    EXPECT_STREQ("x25519", tls1_group_info_by_id(ctx_.get(), 29)->name);

    const uint16_t *g = nullptr;
    size_t n = 0;
    tls1_get_configured_groups(conn_.get(), &g, &n);
    EXPECT_EQ(dflt, v16(g, n)) << "the context's list while the connection has none";

    // A star asks for a key share, a colon joins groups into one tuple and a slash starts the
    // next. This text therefore gives the groups 29, 23, 30, the tuples {2, 1} and a key share for
    // 29 alone.
    ASSERT_EQ(1, ssl_ctx_set_groups_list(ctx_.get(), "*X25519:secp256r1/x448"));
    ASSERT_EQ(1, ssl_connection_copy_group_lists(conn_.get()));
    // The pointers are compared, not the contents: sharing the context's array would let a later
    // change or release on one side reach the other.
    EXPECT_NE(ctx_->supported_groups, conn_->extension_state.supported_groups) << "a copy of its own";
    tls1_get_configured_groups(conn_.get(), &g, &n);
    EXPECT_EQ((std::vector<uint16_t>{29, 23, 30}), v16(g, n));
    tls1_key_share_group_list(conn_.get(), &g, &n);
    EXPECT_EQ(std::vector<uint16_t>{29}, v16(g, n));
    const uint32_t *t = nullptr;
    tls1_get_group_tuples(conn_.get(), &t, &n);
    EXPECT_EQ((std::vector<uint32_t>{2, 1}), std::vector<uint32_t>(t, t + n));

    // A list set on the connection replaces its own copy; the context still holds 29, 23, 30, as
    // checked below.
    ASSERT_EQ(1, ssl_connection_set_groups_list(conn_.get(), "secp384r1"));
    tls1_get_configured_groups(conn_.get(), &g, &n);
    EXPECT_EQ(std::vector<uint16_t>{24}, v16(g, n));
    EXPECT_EQ((std::vector<uint16_t>{29, 23, 30}), v16(ctx_->supported_groups, ctx_->supported_groups_len));
    // The trailing colon leaves an empty element, which refuses the whole text although secp384r1
    // before it is valid.
    EXPECT_EQ(0, ssl_connection_set_groups_list(conn_.get(), "secp384r1:"));
    tls1_get_configured_groups(conn_.get(), &g, &n);
    EXPECT_EQ(std::vector<uint16_t>{24}, v16(g, n)) << "a refused list changes nothing";
    ERR_clear_all();
}

TEST_F(GroupsOnObjects, APeersSignatureAlgorithmsKeepTheirFirst128Codes) {
    // The first two bytes are the length prefix, 0x0190 = 400. Code i is 0x0400 + i, so the
    // position of a stored code can be read from its value: entry 127 must be 0x047F.
    std::vector<uint8_t> ext = {0x01, 0x90};  // 400 bytes: 200 codes
    for (int i = 0; i < 200; ++i) {
        ext.push_back(0x04);
        ext.push_back(uint8_t(i));
    }
    // The outer reader is taken by reference because reading the prefixed vector moves it on; the
    // body is handed back as a reader of its own.
    auto vector_of = [&](kvrl::PacketReader &outer) {
        kvrl::PacketReader v;
        EXPECT_TRUE(outer.get_prefixed(2, v));
        return v;
    };
    // Before TLS 1.2 nothing is read.
    kvrl::PacketReader outer(ext);
    kvrl::PacketReader v = vector_of(outer);
    // With enc_ still zero the call succeeds without touching the reader, so all 400 bytes remain
    // and no list is stored.
    EXPECT_EQ(1, tls1_save_peer_sigalgs(conn_.get(), v, 0));
    EXPECT_EQ(400u, v.remaining());
    EXPECT_EQ(nullptr, conn_->tls_state.peer_sigalgs);

    enc_.version_flags = kvrl::ssl::enc_flag_sigalgs;
    EXPECT_EQ(0, tls1_save_peer_sigalgs(conn_.get(), v, 0)) << "no certificate record";
    // The call needs a non-null certificate pointer here, and these bytes merely provide an
    // address. The pointer is set back to null before TearDown, so that no release step meets it.
    alignas(8) static unsigned char placeholder[8];
    conn_->cert = reinterpret_cast<SSL_CERT *>(placeholder);
    // The last argument picks the destination: 0 fills peer_sigalgs and 1 fills peer_cert_sigalgs.
    // Each pass makes new readers, since the call consumes the body it is given.
    for (int cert : {0, 1}) {
        kvrl::PacketReader o(ext);
        kvrl::PacketReader body = vector_of(o);
        ASSERT_EQ(1, tls1_save_peer_sigalgs(conn_.get(), body, cert));
        EXPECT_EQ(2 * (200u - 128u), body.remaining()) << "the codes past 128 stay unread";
    }
    conn_->cert = nullptr;
    const SSL_TLS_STATE &st = conn_->tls_state;
    ASSERT_EQ(128u, st.peer_sigalgs_len);
    ASSERT_EQ(128u, st.peer_cert_sigalgs_len);
    EXPECT_EQ(0x0400, st.peer_sigalgs[0]);
    EXPECT_EQ(0x047F, st.peer_cert_sigalgs[127]);
}

// A context made through the public call builds both tables and installs
// the default lists; its connections start with copies of them.
TEST_F(GroupsOnObjects, ContextCreationBuildsTheTablesAndConnectionsCopyTheLists) {
    // The fixture's ctx_, assembled step by step, serves as the reference here: a context from the
    // public call must end up with the same lengths and default codes.
    SSL_CTX *ctx = SSL_CTX_new_ex(nullptr, nullptr, TLS_generic_method());
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ(27u, ctx->group_list_len);
    EXPECT_EQ(ctx_->supported_groups_len, ctx->supported_groups_len);
    EXPECT_EQ((std::vector<uint16_t>{0x11EC, 29}), v16(ctx->key_shares, ctx->key_shares_len));
    EXPECT_EQ(ctx_->sigalg_table_len, ctx->sigalg_table_len);
    EXPECT_EQ(16u, ctx->sigalg_list_len);
    EXPECT_EQ(v16(ctx_->default_sigalg_codes, ctx_->default_sigalg_codes_len),
              v16(ctx->default_sigalg_codes, ctx->default_sigalg_codes_len));
    // The list is changed before SSL_new, so the connection must show 30 and 257 with a key share
    // for 30, not the defaults.
    ASSERT_EQ(1, ssl_ctx_set_groups_list(ctx, "*x448:ffdhe3072"));
    SSL *s = SSL_new(ctx);
    ASSERT_NE(nullptr, s);
    SSL_CONNECTION *sc = kvrl::ssl::connection_of(s);
    ASSERT_NE(nullptr, sc);
    const uint16_t *g = nullptr;
    size_t n = 0;
    tls1_get_configured_groups(sc, &g, &n);
    EXPECT_EQ((std::vector<uint16_t>{30, 257}), v16(g, n));
    tls1_key_share_group_list(sc, &g, &n);
    EXPECT_EQ(std::vector<uint16_t>{30}, v16(g, n));
    // The connection goes before its context. Both sc and g point into the connection and are not
    // used after this.
    SSL_release(s);
    SSL_CTX_release(ctx);
}

}  // namespace
