// ChangeCipherSpec: the read direction switches to the keys of the pending
// key block, which is derived on first use from the session's master
// secret; before a master secret exists there is nothing to switch to.
#include "kex_support.h"

#include "ssl/statem/statem_local.h"

#include <cstring>

namespace {

using kex_test::Bytes;
using kex_test::hex;

class ChangeCipherSpec : public kex_test::KexTest {
  protected:
    void SetUp() override { start(); }
    void start() {
        open(kvrl::ssl::m_tls12_generic);
        installed_.clear();
        sc_->version = TLS1_2_VERSION;
        sc_->tls_state.new_suite = ssl3_cipher_by_standard_name("TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256");
        ASSERT_NE(sc_->tls_state.new_suite, nullptr);
        std::memset(sc_->tls_state.client_random, 0xC1, 32);
        std::memset(sc_->tls_state.server_random, 0x5E, 32);
    }
    void master_secret() {
        std::memset(sc_->session->master_key, 0x4D, 48);
        sc_->session->master_key_length = 48;
    }
};

TEST_F(ChangeCipherSpec, BeforeTheMasterSecretFails) {
    EXPECT_EQ(ssl3_do_change_cipher_spec(sc_), 0);
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, SSL_R_CCS_RECEIVED_EARLY}), ssl_test::take_reason());
    EXPECT_TRUE(installed_.empty());
    SSL_SESSION_release(sc_->session);
    sc_->session = nullptr;
    EXPECT_EQ(ssl3_do_change_cipher_spec(sc_), 0);
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, SSL_R_CCS_RECEIVED_EARLY}), ssl_test::take_reason());
}

// Each role reads what the other writes: the server the client's half of
// the key block, the client the server's.
TEST_F(ChangeCipherSpec, SwitchesTheReadSideOfEachRole) {
    for (int server = 0; server <= 1; ++server) {
        if (server == 1) {
            TearDown();
            start();
        }
        master_secret();
        sc_->server = server;
        ASSERT_EQ(ssl3_do_change_cipher_spec(sc_), 1) << server;
        EXPECT_EQ(sc_->session->cipher, sc_->tls_state.new_suite) << "the session records the suite";
        ASSERT_EQ(sc_->tls_state.pending_key_block_len, 2u * (16 + 4));
        const Bytes block(sc_->tls_state.pending_key_block,
                          sc_->tls_state.pending_key_block + sc_->tls_state.pending_key_block_len);
        ASSERT_EQ(installed_.size(), 1u);
        const kex_test::Installed in = installed_[0];
        EXPECT_EQ(in.direction, 0) << "read";
        const size_t key_at = server != 0 ? 0 : 16;
        EXPECT_EQ(hex(in.key), hex(block.data() + key_at, 16)) << server;
        // A second ChangeCipherSpec reuses the block instead of deriving anew.
        sc_->tls_state.pending_key_block[key_at] ^= 1;
        ASSERT_EQ(ssl3_do_change_cipher_spec(sc_), 1);
        ASSERT_EQ(installed_.size(), 2u);
        EXPECT_NE(hex(installed_[1].key), hex(in.key));
    }
}

}  // namespace
