/*
 * Supports BIO tests with error and buffer helpers, a socket-leak-checking fixture and an endpoint
 * driven by a Script. The endpoint's callbacks find that Script through the BIO's data pointer,
 * consume its counters and input, and record what they were asked to do. A test therefore sets the
 * Script before driving the BIO and inspects it afterwards.
 */
#include "test/crypto/bio/bio_test.h"

#include "platform/host/exec.h"
#include "platform/host/socket.h"

#include <kovrel/vossik.h>

#include "internal/bio.h"

#include <algorithm>
#include <cstring>

namespace bio_test {

std::vector<uint32_t> take_errors() {
    std::vector<uint32_t> out;
    // Code 0 means the queue is empty and ends the loop.
    while (uint32_t e = ERR_take_oldest_code()) {
        out.push_back(e);
    }
    return out;
}

std::string newest_data() {
    const char *data = nullptr;
    int flags = 0;
    ERR_peek_newest_with_data(&data, &flags);
    return data != nullptr && (flags & ERR_DATA_TEXT) ? data : "";
}

std::string contents(BIO *mem) {
    char *p = nullptr;
    long n = BIO_ctrl(mem, BIO_C_INFO, 0, &p);
    // The pointer refers to the BIO's own buffer, so the bytes are copied out.
    return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

BIO *new_mem() {
    BIO *b = BIO_new(BIO_s_mem());
    BIO_ctrl(b, BIO_C_SET_EMPTY_RESULT, 0, nullptr);
    return b;
}

void BioTest::SetUp() {
    kvrl_library *lib = hostos::open_library("bsdsocket.library", 4);
    ASSERT_NE(nullptr, lib);
    const kvrl_tag_item tags[] = {{VOSSIK_TAG_SOCKET_BASE, KVRL_TAG_DATA(lib)},
                                  {VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&errnum_)},
                                  {KVRL_TAG_END, 0}};
    ASSERT_EQ(0u, kvrl_test::set_up_task_again(opener_, tags));
    // Counted after the opener is set up, so only sockets the test itself leaves open make
    // TearDown fail.
    sockets_before_ = hostos::testing::open_socket_count();
}

void BioTest::TearDown() {
    ERR_clear_all();
    EXPECT_EQ(sockets_before_, hostos::testing::open_socket_count()) << "a socket was left open";
}

std::string Script::written() const {
    std::string all;
    for (const auto &w : writes) {
        all += w;
    }
    return all;
}

namespace {

Script *script_of(BIO *b) { return static_cast<Script *>(BIO_get_data(b)); }

int scripted_write(BIO *b, const char *data, int len) {
    Script *s = script_of(b);
    if (s == nullptr) {  // a copy made by chain duplication has no script
        return 0;
    }
    // Drops the previous call's retry state, which would otherwise make a successful write look
    // refused.
    BIO_clear_flags(b, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    // accept_writes is used up only while a refusal is pending: with accept_writes 2 and
    // refuse_writes 1, two writes pass, the third is refused and the fourth passes.
    if (s->refuse_writes > 0 && s->accept_writes > 0) {
        --s->accept_writes;
    } else if (s->refuse_writes > 0) {
        --s->refuse_writes;
        s->refused.push_back(len);
        BIO_set_flags(b, BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY);
        return s->refuse_answer;
    }
    int n = std::min(len, s->max_write);
    s->writes.emplace_back(data, static_cast<size_t>(n));
    return n;
}

int scripted_read(BIO *b, char *buf, int len) {
    Script *s = script_of(b);
    if (s == nullptr) {
        return 0;
    }
    // Counts attempts, including those that deliver nothing.
    ++s->reads;
    BIO_clear_flags(b, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    if (s->input.empty()) {
        if (s->at_eof) {
            return 0;
        }
        BIO_set_flags(b, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
        return -1;
    }
    // With 10 bytes of input, max_read 4 and len 8, successive reads return 4, 4 and 2.
    int n = std::min({len, s->max_read, static_cast<int>(s->input.size())});
    std::memcpy(buf, s->input.data(), static_cast<size_t>(n));
    s->input.erase(0, static_cast<size_t>(n));
    return n;
}

int scripted_puts(BIO *b, const char *text) { return scripted_write(b, text, static_cast<int>(std::strlen(text))); }

long scripted_ctrl(BIO *b, int cmd, long, void *) {
    Script *s = script_of(b);
    if (s == nullptr) {
        return 1;
    }
    // Recorded before the EOF case, so EOF queries appear in ctrls too, though ctrl_answer does
    // not affect them.
    s->ctrls.push_back(cmd);
    if (cmd == BIO_C_EOF) {
        return s->input.empty() && s->at_eof ? 1 : 0;
    }
    return s->ctrl_answer;
}

int scripted_sendmmsg(BIO *b, BIO_MSG *msg, size_t stride, size_t num, uint64_t, size_t *processed) {
    Script *s = script_of(b);
    BIO_clear_flags(b, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    *processed = 0;
    // One refusal covers the whole batch, whatever num is.
    if (s->refuse_writes > 0) {
        --s->refuse_writes;
        BIO_set_flags(b, BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY);
        return 0;
    }
    for (size_t i = 0; i < num; ++i) {
        // Steps by the caller's stride rather than by sizeof(BIO_MSG), as the caller's elements
        // may differ in size.
        auto *m = reinterpret_cast<BIO_MSG *>(reinterpret_cast<char *>(msg) + i * stride);
        uint16_t port = m->peer != nullptr ? kvrl::bio::from_net16(BIO_ADDR_rawport(m->peer)) : 0;
        s->datagrams.push_back({std::string(static_cast<const char *>(m->data), m->data_len), port});
    }
    *processed = num;
    return 1;
}

int scripted_create(BIO *b) {
    BIO_set_init(b, 1);
    return 1;
}

}  // namespace

BIO *new_scripted(Script *s) {
    // Built once per Script, so further BIOs over it share the method table as well as the
    // counters.
    if (s->method == nullptr) {
        s->method = BIO_meth_new(0x7F | BIO_CLASS_ENDPOINT, "scripted");
        BIO_meth_assign_write(s->method, scripted_write);
        BIO_meth_assign_read(s->method, scripted_read);
        BIO_meth_assign_puts(s->method, scripted_puts);
        BIO_meth_assign_ctrl(s->method, scripted_ctrl);
        BIO_meth_assign_create(s->method, scripted_create);
        BIO_meth_assign_sendmmsg(s->method, scripted_sendmmsg);
    }
    BIO *b = BIO_new(s->method);
    BIO_set_data(b, s);
    return b;
}

// BIOs made from this table must be gone by now, as they still refer to its callbacks.
Script::~Script() { BIO_meth_free(method); }

}  // namespace bio_test
