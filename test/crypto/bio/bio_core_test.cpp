// The BIO object: read, write, line and control paths, the callback before
// and after, reference counts, chains, retry state, method records built
// by applications and the old-style adapters, and connecting with retries.
#include "test/crypto/bio/bio_test.h"

#include "platform/host/emul68k.h"

#include <kovrel/ex_data.h>

#include "internal/bio.h"

#include <cstring>
#include <string>
#include <chrono>
#include <vector>

namespace {

using bio_test::bio_error;
using bio_test::take_errors;

class BioCore : public kvrl_test::OpenerTest {
  protected:
    void TearDown() override { ERR_clear_all(); }
};

TEST_F(BioCore, LengthsAndNullArguments) {
    BIO *m = BIO_new(BIO_s_mem());
    char buf[8];
    size_t n = 99;
    const struct {
        const char *what;
        int got, want;
        uint32_t error;  // 0: none raised
    } cases[] = {
        {"read 0", BIO_read(m, buf, 0), 0, 0},
        {"write 0", BIO_write(m, "x", 0), 0, 0},
        {"write -1", BIO_write(m, "x", -1), 0, 0},
        {"write_ex 0", BIO_write_ex(m, "x", 0, &n), 1, 0},
        {"read -1", BIO_read(m, buf, -1), -1, bio_error(ERR_R_PASSED_INVALID_ARGUMENT)},
        {"gets -1", BIO_gets(m, buf, -1), -1, bio_error(BIO_R_INVALID_ARGUMENT)},
        {"get_line 0", BIO_get_line(m, buf, 0), -1, bio_error(BIO_R_INVALID_ARGUMENT)},
        {"get_line null buffer", BIO_get_line(m, nullptr, 4), -1, bio_error(ERR_R_PASSED_NULL_PARAMETER)},
        {"read null", BIO_read(nullptr, buf, 1), -1, bio_error(ERR_R_PASSED_NULL_PARAMETER)},
        {"write null", BIO_write(nullptr, "x", 1), 0, 0},
        {"puts null", BIO_puts(nullptr, "x"), -1, bio_error(ERR_R_PASSED_NULL_PARAMETER)},
        {"gets null", BIO_gets(nullptr, buf, 4), -1, bio_error(ERR_R_PASSED_NULL_PARAMETER)},
        {"ctrl null", static_cast<int>(BIO_ctrl(nullptr, BIO_C_EOF, 0, nullptr)), -1, 0},
        {"callback_ctrl null", static_cast<int>(BIO_callback_ctrl(nullptr, 14, nullptr)), -2, 0},
        {"free null", BIO_free(nullptr), 0, 0},
    };
    // The calls above ran in order; their errors are on the queue in order.
    std::vector<uint32_t> errors = take_errors();
    size_t k = 0;
    for (const auto &c : cases) {
        EXPECT_EQ(c.want, c.got) << c.what;
        if (c.error != 0) {
            ASSERT_LT(k, errors.size()) << c.what;
            EXPECT_EQ(c.error, errors[k++]) << c.what;
        }
    }
    EXPECT_EQ(k, errors.size());
    EXPECT_EQ(0u, n);
    BIO_free(m);
}

// A method with nothing in it.
TEST_F(BioCore, MissingOperationsAreUnsupported) {
    BIO_METHOD *empty = BIO_meth_new(BIO_TYPE_NONE, "empty");
    BIO *b = BIO_new(empty);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(1, BIO_get_init(b));  // no create operation: ready at once
    char buf[4];
    size_t n = 7;
    const int unsupported = -2;
    EXPECT_EQ(unsupported, BIO_read(b, buf, 4));
    EXPECT_EQ(unsupported, BIO_write(b, "ab", 2));
    EXPECT_EQ(unsupported, BIO_puts(b, "ab"));
    EXPECT_EQ(unsupported, BIO_gets(b, buf, 4));
    EXPECT_EQ(unsupported, BIO_ctrl(b, BIO_C_FLUSH, 0, nullptr));
    EXPECT_EQ(unsupported, BIO_callback_ctrl(b, BIO_C_SET_INFO_CALLBACK, nullptr));
    EXPECT_EQ(0, BIO_sendmmsg(b, nullptr, sizeof(BIO_MSG), 1, 0, &n));
    EXPECT_EQ(0u, n);
    for (uint32_t e : take_errors()) {
        EXPECT_EQ(bio_error(BIO_R_UNSUPPORTED_METHOD), e);
    }
    EXPECT_EQ(1, BIO_free(b));
    BIO_meth_free(empty);
}

int refuse_create(BIO *) { return 0; }
int plain_create(BIO *) { return 1; }  // leaves init at 0
int count_ctrl_calls;
long counting_ctrl(BIO *, int, long, void *) {
    ++count_ctrl_calls;
    return 5;
}
int never_called(BIO *, const char *, int) {
    ADD_FAILURE() << "the method ran on a BIO that is not initialised";
    return -1;
}

TEST_F(BioCore, CreationAndInitialisation) {
    BIO_METHOD *failing = BIO_meth_new(BIO_TYPE_NONE, "failing");
    BIO_meth_assign_create(failing, refuse_create);
    EXPECT_EQ(nullptr, BIO_new(failing));
    EXPECT_EQ(bio_error(ERR_R_INIT_FAIL), ERR_peek_newest_code());
    ERR_clear_all();

    BIO_METHOD *lazy = BIO_meth_new(BIO_TYPE_NONE, "lazy");
    BIO_meth_assign_create(lazy, plain_create);
    BIO_meth_assign_write(lazy, never_called);
    BIO_meth_assign_puts(lazy, [](BIO *, const char *) { return 1; });
    BIO_meth_assign_ctrl(lazy, counting_ctrl);
    BIO *b = BIO_new(lazy);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(0, BIO_get_init(b));
    EXPECT_EQ(1, BIO_get_shutdown(b));
    EXPECT_EQ(-1, BIO_write(b, "x", 1));
    EXPECT_EQ(bio_error(BIO_R_UNINITIALIZED), ERR_peek_newest_code());
    EXPECT_EQ(-1, BIO_puts(b, "x"));
    count_ctrl_calls = 0;
    EXPECT_EQ(5, BIO_ctrl(b, 1234, 0, nullptr));  // controls do not look at init
    EXPECT_EQ(1, count_ctrl_calls);
    BIO_free(b);
    BIO_meth_free(lazy);
    BIO_meth_free(failing);
}

// The callback sees every operation before and after, with the arguments
// and results the object layer defines.
struct Call {
    int oper;
    size_t len;
    int argi;
    long argl;
    int ret;
    long processed;  // -1: no pointer
};
std::vector<Call> g_calls;
long g_veto_oper = -1;

long recording_callback(BIO *, int oper, const char *, size_t len, int argi, long argl, int ret, size_t *processed) {
    g_calls.push_back({oper, len, argi, argl, ret, processed != nullptr ? static_cast<long>(*processed) : -1});
    if (oper == g_veto_oper) {
        return 0;
    }
    return (oper & BIO_OP_AFTER) ? ret : 1;
}

TEST_F(BioCore, CallbackBeforeAndAfterEveryOperation) {
    BIO *m = bio_test::new_mem();
    g_calls.clear();
    g_veto_oper = -1;
    BIO_set_op_callback(m, recording_callback);
    EXPECT_EQ(recording_callback, BIO_get_op_callback(m));
    char buf[16];
    EXPECT_EQ(5, BIO_write(m, "hello", 5));
    EXPECT_EQ(3, BIO_puts(m, "ab\n"));
    EXPECT_EQ(3, BIO_read(m, buf, 3));
    EXPECT_EQ(5, BIO_gets(m, buf, sizeof buf));
    EXPECT_EQ(0, BIO_ctrl(m, BIO_C_PENDING, 0, nullptr));
    const std::vector<Call> want = {
        {BIO_OP_WRITE, 5, 0, 0, 1, -1},
        {BIO_OP_WRITE | BIO_OP_AFTER, 5, 0, 0, 1, 5},
        {BIO_OP_PUTS, 0, 0, 0, 1, -1},
        {BIO_OP_PUTS | BIO_OP_AFTER, 0, 0, 0, 1, 3},
        {BIO_OP_READ, 3, 0, 0, 1, -1},
        {BIO_OP_READ | BIO_OP_AFTER, 3, 0, 0, 1, 3},
        {BIO_OP_GETS, 16, 0, 0, 1, -1},
        {BIO_OP_GETS | BIO_OP_AFTER, 16, 0, 0, 1, 5},
        {BIO_OP_CTRL, 0, BIO_C_PENDING, 0, 1, -1},
        {BIO_OP_CTRL | BIO_OP_AFTER, 0, BIO_C_PENDING, 0, 0, -1},
    };
    ASSERT_EQ(want.size(), g_calls.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(want[i].oper, g_calls[i].oper) << i;
        EXPECT_EQ(want[i].len, g_calls[i].len) << i;
        EXPECT_EQ(want[i].argi, g_calls[i].argi) << i;
        EXPECT_EQ(want[i].ret, g_calls[i].ret) << i;
        EXPECT_EQ(want[i].processed, g_calls[i].processed) << i;
    }
    EXPECT_EQ(8u, BIO_bytes_written(m));
    EXPECT_EQ(3u, BIO_bytes_read(m));  // gets does not count

    // A before-call that answers 0 stops the operation: the method never runs.
    BIO_write(m, "more", 4);
    for (int op : {BIO_OP_READ, BIO_OP_WRITE, BIO_OP_PUTS, BIO_OP_GETS, BIO_OP_CTRL}) {
        g_veto_oper = op;
        g_calls.clear();
        int r;
        switch (op) {
        case BIO_OP_READ:
            r = BIO_read(m, buf, 2);
            break;
        case BIO_OP_WRITE:
            r = BIO_write(m, "zz", 2);
            break;
        case BIO_OP_PUTS:
            r = BIO_puts(m, "zz");
            break;
        case BIO_OP_GETS:
            r = BIO_gets(m, buf, 4);
            break;
        default:
            r = static_cast<int>(BIO_ctrl(m, BIO_C_RESET, 0, nullptr));
            break;
        }
        EXPECT_EQ(0, r) << op;
        EXPECT_EQ(1u, g_calls.size()) << op;
    }
    g_veto_oper = -1;
    BIO_set_op_callback(m, nullptr);
    EXPECT_EQ("more", bio_test::contents(m));

    // The free callback can veto the destruction.
    BIO_set_op_callback(m, recording_callback);
    g_veto_oper = BIO_OP_FREE;
    EXPECT_EQ(0, BIO_free(m));
    EXPECT_EQ("more", bio_test::contents(m));  // still alive
    g_veto_oper = -1;
    BIO_set_op_callback(m, nullptr);
    BIO_up_ref(m);  // its count went to 0 with the vetoed free
    EXPECT_EQ(1, BIO_free(m));
}

TEST_F(BioCore, ReferenceCountsAndChainRelease) {
    BIO *m = BIO_new(BIO_s_mem());
    EXPECT_EQ(1, BIO_up_ref(m));
    EXPECT_EQ(1, BIO_free(m));  // one reference dropped
    EXPECT_EQ(1, BIO_write(m, "x", 1));
    EXPECT_EQ(1, BIO_free(m));

    // A chain whose second member has another reference: only the first goes.
    BIO *f = BIO_new(BIO_f_buffer());
    BIO *g = BIO_new(BIO_f_buffer());
    BIO *sink = BIO_new(BIO_s_mem());
    BIO_push(f, g);
    BIO_push(g, sink);
    BIO_up_ref(g);
    BIO_free_all(f);
    EXPECT_EQ(sink, BIO_next(g));
    EXPECT_EQ(1, BIO_write(g, "y", 1));
    BIO_free_all(g);
}

TEST_F(BioCore, ChainsPushPopAndFind) {
    BIO *a = BIO_new(BIO_f_prefix());
    BIO *b = BIO_new(BIO_f_buffer());
    BIO *c = BIO_new(BIO_s_mem());
    EXPECT_EQ(c, BIO_push(nullptr, c));
    EXPECT_EQ(a, BIO_push(a, b));
    EXPECT_EQ(a, BIO_push(a, c));  // appended at the end of the chain
    EXPECT_EQ(b, BIO_next(a));
    EXPECT_EQ(c, BIO_next(b));
    EXPECT_EQ(nullptr, BIO_next(nullptr));

    // By class: the first filter; by exact code: the first of that code.
    EXPECT_EQ(a, BIO_find_type(a, BIO_CLASS_FILTER));
    EXPECT_EQ(c, BIO_find_type(a, BIO_CLASS_ENDPOINT));
    EXPECT_EQ(a, BIO_find_type(a, BIO_TYPE_BUFFER));  // the prefix filter shares 0x0209
    EXPECT_EQ(c, BIO_find_type(a, BIO_TYPE_MEM));
    EXPECT_EQ(nullptr, BIO_find_type(a, BIO_TYPE_SOCKET));
    EXPECT_EQ(nullptr, BIO_find_type(nullptr, BIO_TYPE_MEM));
    EXPECT_EQ(bio_error(ERR_R_PASSED_NULL_PARAMETER), ERR_peek_newest_code());

    // Popping the middle member joins its neighbours.
    EXPECT_EQ(c, BIO_pop(b));
    EXPECT_EQ(c, BIO_next(a));
    EXPECT_EQ(nullptr, BIO_next(b));
    EXPECT_EQ(nullptr, BIO_pop(nullptr));
    BIO_free(b);

    // Retry state travels along the chain.
    BIO_set_flags(a, BIO_FLAGS_SHOULD_RETRY | BIO_FLAGS_READ);
    BIO_set_flags(c, BIO_FLAGS_SHOULD_RETRY | BIO_FLAGS_WRITE);
    BIO_set_retry_reason(c, BIO_RETRY_REASON_CONNECT);
    int reason = -1;
    EXPECT_EQ(c, BIO_find_retry_member(a, &reason));
    EXPECT_EQ(BIO_RETRY_REASON_CONNECT, reason);
    BIO_clear_flags(a, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    EXPECT_EQ(a, BIO_find_retry_member(a, nullptr));
    BIO_copy_next_retry(a);
    EXPECT_EQ(BIO_FLAGS_SHOULD_RETRY | BIO_FLAGS_WRITE, BIO_test_flags(a, 0x0F));
    EXPECT_EQ(BIO_RETRY_REASON_CONNECT, BIO_get_retry_reason(a));
    BIO_free_all(a);
}

TEST_F(BioCore, DuplicateChain) {
    BIO *buf = BIO_new(BIO_f_buffer());
    ASSERT_EQ(1, BIO_int_ctrl(buf, BIO_C_SET_BUFFER_SIZE, 8192, 1));
    BIO *pre = BIO_new(BIO_f_prefix());
    BIO_ctrl(pre, BIO_C_SET_INDENT, 2, nullptr);
    BIO *mem = BIO_new(BIO_s_mem());
    BIO_write(mem, "held", 4);
    BIO_push(buf, mem);
    BIO_set_op_callback_arg(buf, mem);
    BIO *copy = BIO_duplicate_chain(buf);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(BIO_TYPE_BUFFER, BIO_method_type(copy));
    EXPECT_STREQ("buffer", BIO_method_name(copy));
    EXPECT_EQ(mem, BIO_get_op_callback_arg(copy));
    BIO *copy_mem = BIO_next(copy);
    ASSERT_NE(nullptr, copy_mem);
    EXPECT_EQ(BIO_TYPE_MEM, BIO_method_type(copy_mem));
    EXPECT_EQ("", bio_test::contents(copy_mem));  // state, not data
    // The buffer sizes came along: 8,000 bytes stay held in the copy.
    std::string big(8000, 'x');
    EXPECT_EQ(8000, BIO_write(copy, big.data(), 8000));
    EXPECT_EQ(8000, BIO_ctrl(copy, BIO_C_WPENDING, 0, nullptr));
    BIO_free_all(copy);

    // A pass-through filter refuses duplication, and the whole copy fails.
    BIO *pass = BIO_new(BIO_f_pass_through());
    BIO_push(pass, buf);
    EXPECT_EQ(nullptr, BIO_duplicate_chain(pass));
    EXPECT_EQ(nullptr, BIO_duplicate_chain(nullptr));
    BIO_free_all(pass);
    BIO_free(pre);
}

// The extra data of class CRYPTO_EX_INDEX_BIO: made with the BIO, copied
// with a chain, released after the method's destroy operation, also when
// the create operation refused.
std::vector<std::string> g_life;
void life_new(void *parent, void *, CRYPTO_EXTRA_DATA *, int idx, long, void *argp) {
    BIO_set_ex_data(static_cast<BIO *>(parent), idx, argp);
    g_life.push_back("new");
}
void life_free(void *, void *ptr, CRYPTO_EXTRA_DATA *, int, long, void *) {
    g_life.push_back(std::string("free ") + static_cast<const char *>(ptr));
}
int life_dup(CRYPTO_EXTRA_DATA *, const CRYPTO_EXTRA_DATA *, void **from_d, int, long, void *) {
    *from_d = const_cast<char *>("copied");
    g_life.push_back("dup");
    return 1;
}
int life_destroy(BIO *) {
    g_life.push_back("destroy");
    return 1;
}

TEST_F(BioCore, ExtraDataLivesWithTheBio) {
    g_life.clear();
    char original[] = "original";
    const int idx = CRYPTO_ex_data_new_index(CRYPTO_EX_INDEX_BIO, 0, original, life_new, life_dup, life_free);
    ASSERT_EQ(1, idx);
    BIO_METHOD *meth = BIO_meth_new(BIO_TYPE_NONE, "with data");
    BIO_meth_assign_destroy(meth, life_destroy);
    BIO_meth_assign_ctrl(meth, [](BIO *, int cmd, long, void *) -> long { return cmd == BIO_C_DUP_STATE ? 1 : 0; });
    BIO *b = BIO_new(meth);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(original, BIO_fetch_ex_data(b, idx));
    EXPECT_EQ(original, BIO_get_ex_data(b, idx));
    char mine[] = "mine";
    ASSERT_EQ(1, BIO_set_ex_data(b, 3, mine));
    EXPECT_EQ(mine, BIO_get_ex_data(b, 3));
    EXPECT_EQ(nullptr, BIO_fetch_ex_data(b, 4));
    EXPECT_EQ(nullptr, BIO_fetch_ex_data(nullptr, 1));
    EXPECT_EQ(0, BIO_set_ex_data(nullptr, 1, mine));
    ERR_clear_all();

    BIO *copy = BIO_duplicate_chain(b);
    ASSERT_NE(nullptr, copy);
    EXPECT_STREQ("copied", static_cast<const char *>(BIO_fetch_ex_data(copy, idx)));
    BIO_free(copy);
    BIO_free(b);
    EXPECT_EQ((std::vector<std::string>{"new", "new", "dup", "destroy", "free copied", "destroy", "free original"}),
              g_life);

    g_life.clear();
    BIO_meth_assign_create(meth, refuse_create);
    EXPECT_EQ(nullptr, BIO_new(meth));
    EXPECT_EQ((std::vector<std::string>{"new", "free original"}), g_life);
    ERR_clear_all();
    BIO_meth_free(meth);
}

// Old-style records behind the adapters, and new-style ones.
struct OldStyle {
    int reads = 0;
    int answer = 0;
    long eof = 0;
};
OldStyle g_old;
int old_read(BIO *, char *, int) {
    ++g_old.reads;
    return g_old.answer;
}
int new_read(BIO *, char *, size_t, size_t *n) {
    ++g_old.reads;
    *n = 0;
    return g_old.answer;
}
long eof_ctrl(BIO *, int cmd, long, void *) { return cmd == BIO_C_EOF ? g_old.eof : 0; }
int old_write(BIO *, const char *, int len) { return len; }
int new_write(BIO *, const char *, size_t len, size_t *n) {
    *n = len / 2;
    return 1;
}

TEST_F(BioCore, OldStyleAdaptersAndNewStyleMethods) {
    g_old = {};
    BIO_METHOD *old = BIO_meth_new(0x7E | BIO_CLASS_ENDPOINT, "old");
    BIO_meth_assign_read(old, old_read);
    BIO_meth_assign_ctrl(old, [](BIO *, int, long, void *) -> long { return 0; });  // knows no control
    BIO *b = BIO_new(old);
    char buf[8];
    // A zero-length read never reaches an old-style read.
    EXPECT_EQ(0, BIO_read(b, buf, 0));
    EXPECT_EQ(0, g_old.reads);
    // An old read of 0 on a kind without an end-of-input control ends the input.
    EXPECT_EQ(0, BIO_read(b, buf, 4));
    EXPECT_EQ(1, g_old.reads);
    EXPECT_EQ(1, BIO_eof(b));
    EXPECT_TRUE(BIO_test_flags(b, BIO_FLAG_ZERO_READ_EOF));
    g_old.answer = 3;
    EXPECT_EQ(3, BIO_read(b, buf, 4));
    EXPECT_FALSE(BIO_test_flags(b, BIO_FLAG_ZERO_READ_EOF));
    BIO_free(b);

    // A new-style read of 0 that is not the end of the input is a failure.
    g_old = {};
    BIO_METHOD *fresh = BIO_meth_new(0x7D | BIO_CLASS_ENDPOINT, "new");
    BIO_meth_assign_read_ex(fresh, new_read);
    BIO_meth_assign_ctrl(fresh, eof_ctrl);
    b = BIO_new(fresh);
    EXPECT_EQ(-1, BIO_read(b, buf, 4));
    g_old.eof = 1;
    EXPECT_EQ(0, BIO_read(b, buf, 4));
    size_t n = 9;
    EXPECT_EQ(0, BIO_read_ex(b, buf, 4, &n));
    EXPECT_EQ(0u, n);
    BIO_free(b);

    // Assigning write_ex after write leaves only the new operation.
    BIO_METHOD *w = BIO_meth_new(0x7C | BIO_CLASS_ENDPOINT, "w");
    BIO_meth_assign_write(w, old_write);
    BIO_meth_assign_write_ex(w, new_write);
    b = BIO_new(w);
    EXPECT_EQ(5, BIO_write(b, "0123456789", 10));  // new_write's half
    EXPECT_EQ(1, BIO_write_ex(b, "0123", 4, &n));
    EXPECT_EQ(2u, n);
    BIO_free(b);
    BIO_meth_free(w);
    BIO_meth_free(fresh);
    BIO_meth_free(old);
}

TEST_F(BioCore, NewTypeIndexesRunFrom129To255) {
    EXPECT_EQ(129, BIO_get_new_index());
    int last = 0;
    for (int i = 2; i <= 127; ++i) {
        last = BIO_get_new_index();
    }
    EXPECT_EQ(255, last);
    EXPECT_EQ(-1, BIO_get_new_index());
    EXPECT_EQ(-1, BIO_get_new_index());
    EXPECT_EQ(0u, ERR_peek_newest_code());  // used up, not failed
}

TEST_F(BioCore, LineReadingStopsAtTheNewline) {
    BIO *m = BIO_new_mem_buf("one\ntwo\nthree", -1);
    char buf[16];
    EXPECT_EQ(4, BIO_get_line(m, buf, sizeof buf));
    EXPECT_STREQ("one\n", buf);
    EXPECT_EQ(9u, BIO_pending_bytes(m));    // nothing past the line was taken
    EXPECT_EQ(3, BIO_get_line(m, buf, 4));  // size - 1 bytes
    EXPECT_STREQ("two", buf);
    EXPECT_EQ(1, BIO_get_line(m, buf, sizeof buf));
    EXPECT_STREQ("\n", buf);
    EXPECT_EQ(0, BIO_get_line(m, buf, 1));
    EXPECT_STREQ("", buf);
    EXPECT_EQ(5, BIO_get_line(m, buf, sizeof buf));  // the end of input ends the line
    EXPECT_STREQ("three", buf);
    EXPECT_EQ(0, BIO_get_line(m, buf, sizeof buf));
    BIO_free(m);

    // An empty writable memory BIO asks for a retry, and also counts as at
    // its end: the line is empty.
    BIO *empty = BIO_new(BIO_s_mem());
    EXPECT_EQ(0, BIO_get_line(empty, buf, sizeof buf));
    EXPECT_TRUE(BIO_test_flags(empty, BIO_FLAGS_SHOULD_RETRY));
    BIO_free(empty);

    // Bytes taken before a retry cannot be read again: they are handed on,
    // with the retry state for the rest of the line.
    bio_test::Script s;
    s.input = "ab";
    BIO *partial = bio_test::new_scripted(&s);
    EXPECT_EQ(2, BIO_get_line(partial, buf, sizeof buf));
    EXPECT_STREQ("ab", buf);
    EXPECT_EQ(BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY, BIO_test_flags(partial, 0x0F));
    s.input = "c\n";
    EXPECT_EQ(2, BIO_get_line(partial, buf, sizeof buf));
    EXPECT_STREQ("c\n", buf);
    BIO_free(partial);

    // A read that succeeds with no byte ends the line instead of being
    // repeated without end.
    BIO_METHOD *none = BIO_meth_new(0x7C | BIO_CLASS_ENDPOINT, "nothing");
    BIO_meth_assign_read_ex(none, [](BIO *, char *, size_t, size_t *n) -> int {
        *n = 0;
        return 1;
    });
    BIO *nothing = BIO_new(none);
    EXPECT_EQ(0, BIO_get_line(nothing, buf, sizeof buf));
    EXPECT_STREQ("", buf);
    BIO_free(nothing);
    BIO_meth_free(none);
}

TEST_F(BioCore, NonFatalErrorCodes) {
    const struct {
        uint32_t code;
        int want;
    } cases[] = {
        {bio_test::system_error(4), 1},
        {bio_test::system_error(35), 1},
        {bio_test::system_error(36), 1},
        {bio_test::system_error(37), 1},
        {bio_test::system_error(57), 1},
        {bio_test::system_error(61), 0},
        {bio_error(BIO_R_NON_FATAL), 1},
        {bio_error(BIO_R_CONNECT_ERROR), 0},
        {ERR_PACK(ERR_LIB_SSL, BIO_R_NON_FATAL), 0},
        {0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.want, BIO_err_is_non_fatal(c.code)) << std::hex << c.code;
    }
}

TEST_F(BioCore, MultiMessageCallsAndTheirCallback) {
    size_t n = 5;
    EXPECT_EQ(0, BIO_recvmmsg(nullptr, nullptr, sizeof(BIO_MSG), 1, 0, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(bio_error(ERR_R_PASSED_NULL_PARAMETER), ERR_peek_newest_code());

    BIO *p1, *p2;
    ASSERT_EQ(1, BIO_new_datagram_pair(&p1, 0, &p2, 0));
    char data[] = "dgram";
    BIO_MSG msg{data, 5, nullptr, nullptr, 7};
    g_calls.clear();
    g_veto_oper = -1;
    BIO_set_op_callback(p1, recording_callback);
    ASSERT_EQ(1, BIO_sendmmsg(p1, &msg, sizeof msg, 1, 0, &n));
    EXPECT_EQ(1u, n);
    EXPECT_EQ(0u, msg.flags);
    ASSERT_EQ(2u, g_calls.size());
    EXPECT_EQ(BIO_OP_SENDMMSG, g_calls[0].oper);
    EXPECT_EQ(BIO_OP_SENDMMSG | BIO_OP_AFTER, g_calls[1].oper);
    EXPECT_EQ(1u, g_calls[1].len);  // the method's result as len
    // Only an answer of exactly 0 stops the call.
    g_veto_oper = BIO_OP_SENDMMSG;
    EXPECT_EQ(0, BIO_sendmmsg(p1, &msg, sizeof msg, 1, 0, &n));
    g_veto_oper = -1;
    BIO_set_op_callback(p1, nullptr);
    EXPECT_EQ(5u, BIO_pending_bytes(p2));
    BIO_free(p1);
    BIO_free(p2);
}

// A BIO whose state machine fails as a refusing peer does.
int g_attempts;
int g_resets;
long refusing_ctrl(BIO *, int cmd, long, void *) {
    if (cmd == BIO_C_RUN_STATE_MACHINE) {
        ++g_attempts;
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_CONNECT_ERROR);
        return 0;
    }
    if (cmd == BIO_C_RESET) {
        ++g_resets;
    }
    return 1;
}
long permanent_ctrl(BIO *, int cmd, long, void *) {
    if (cmd == BIO_C_RUN_STATE_MACHINE) {
        ++g_attempts;
        KVRL_RAISE(ERR_LIB_BIO, BIO_R_NO_HOSTNAME_OR_SERVICE_SPECIFIED);
        return 0;
    }
    return 1;
}
long succeeding_ctrl(BIO *, int cmd, long, void *) {
    if (cmd == BIO_C_RUN_STATE_MACHINE) {
        return ++g_attempts < 3 ? (KVRL_RAISE(ERR_LIB_BIO, BIO_R_NBIO_CONNECT_ERROR), 0) : 1;
    }
    return 1;
}

int g_refusals;
long refusing_then_connecting_ctrl(BIO *b, int cmd, long larg, void *parg) {
    if (cmd == BIO_C_RUN_STATE_MACHINE && g_attempts >= g_refusals) {
        ++g_attempts;
        return 1;
    }
    return refusing_ctrl(b, cmd, larg, parg);
}

TEST_F(BioCore, ConnectRetryWithoutADeadlineRetriesAtOnce) {
    BIO_METHOD *m = BIO_meth_new(0x7B | BIO_CLASS_ENDPOINT, "refusing");
    BIO_meth_assign_ctrl(m, refusing_then_connecting_ctrl);
    BIO *b = BIO_new(m);
    // No timeout: every retryable failure is reset and tried again at
    // once, without a nap and without a bound on the attempts.
    g_attempts = g_resets = 0;
    g_refusals = 20;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(1, BIO_do_connect_retry(b, 0, 1000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(21, g_attempts);
    EXPECT_EQ(20, g_resets);
    EXPECT_EQ(0u, ERR_peek_newest_code());  // the failed attempts left nothing
    BIO_meth_assign_ctrl(m, refusing_ctrl);
    // A negative timeout never retries.
    g_attempts = 0;
    EXPECT_EQ(-1, BIO_do_connect_retry(b, -1, 1));
    EXPECT_EQ(1, g_attempts);
    ERR_clear_all();
    // A failure that is not retryable ends at once.
    BIO_meth_assign_ctrl(m, permanent_ctrl);
    g_attempts = 0;
    EXPECT_EQ(-1, BIO_do_connect_retry(b, 0, 1));
    EXPECT_EQ(1, g_attempts);
    EXPECT_EQ(bio_error(BIO_R_NO_HOSTNAME_OR_SERVICE_SPECIFIED), ERR_peek_newest_code());
    ERR_clear_all();
    // Retryable failures followed by success leave no errors behind.
    BIO_meth_assign_ctrl(m, succeeding_ctrl);
    g_attempts = 0;
    EXPECT_EQ(1, BIO_do_connect_retry(b, 0, 1));
    EXPECT_EQ(3, g_attempts);
    EXPECT_EQ(0u, ERR_peek_newest_code());
    EXPECT_EQ(-1, BIO_do_connect_retry(nullptr, 0, 1));
    BIO_free(b);
    BIO_meth_free(m);
}

TEST_F(BioCore, WaitingWithADeadline) {
    BIO *m = BIO_new(BIO_s_mem());
    EXPECT_EQ(1, bio_wait_until(m, 0, 10));  // no deadline
    EXPECT_EQ(0, BIO_wait(m, kvrl::bio::now_seconds() - 10, 10));
    EXPECT_EQ(bio_error(BIO_R_TRANSFER_TIMEOUT), ERR_peek_newest_code());
    EXPECT_EQ(1, BIO_wait(m, kvrl::bio::now_seconds() + 100, 1));  // a nap of 1 ms
    BIO_free(m);
}

// Callbacks and method operations of 68k programs run under the emulator,
// with every argument on the 68k stack.
std::vector<std::vector<uint32_t>> g_m68k_calls;
uint32_t m68k_callback(hostos::M68kCpu &cpu) {
    std::vector<uint32_t> args;
    for (unsigned i = 0; i < 8; ++i) {
        args.push_back(cpu.stack_arg(i));
    }
    g_m68k_calls.push_back(args);
    return (args[1] & BIO_OP_AFTER) ? args[6] : 1;
}
uint32_t m68k_write(hostos::M68kCpu &cpu) { return cpu.stack_arg(2) / 2; }  // (bio, data, length)

TEST_F(BioCore, ApplicationCodeOf68kProgramsRunsUnderTheEmulator) {
    BIO *m = bio_test::new_mem();
    g_m68k_calls.clear();
    BIO_set_op_callback(m, reinterpret_cast<BIO_op_callback>(hostos::m68k_register_routine(m68k_callback)));
    EXPECT_EQ(3, BIO_write(m, "abc", 3));
    ASSERT_EQ(2u, g_m68k_calls.size());
    EXPECT_EQ(hostos::native_to_m68k(reinterpret_cast<uintptr_t>(m)), g_m68k_calls[0][0]);
    EXPECT_EQ(static_cast<uint32_t>(BIO_OP_WRITE), g_m68k_calls[0][1]);
    EXPECT_EQ(3u, g_m68k_calls[0][3]);  // len
    EXPECT_EQ(1u, g_m68k_calls[0][6]);  // ret before the operation
    EXPECT_EQ(static_cast<uint32_t>(BIO_OP_WRITE | BIO_OP_AFTER), g_m68k_calls[1][1]);
    EXPECT_EQ(1u, g_m68k_calls[1][6]);
    BIO_set_op_callback(m, nullptr);
    BIO_free(m);

    BIO_METHOD *meth = BIO_meth_new(0x7A | BIO_CLASS_ENDPOINT, "68k");
    BIO_meth_assign_write(meth, reinterpret_cast<BIO_write_fn>(hostos::m68k_register_routine(m68k_write)));
    BIO *b = BIO_new(meth);
    const uint64_t before = hostos::m68k_calls();
    EXPECT_EQ(5, BIO_write(b, "0123456789", 10));
    EXPECT_EQ(before + 1, hostos::m68k_calls());
    BIO_free(b);
    BIO_meth_free(meth);
}

}  // namespace
