// Test support: BIOs that output-writing calls are tested against.
//
// BioSink is an endpoint that keeps what is written to it and refuses
// (answers -1) every write after the first `accept` ones, so that a test can
// make the n-th write of a call fail.  With `puts` it also takes BIO_puts,
// each call counted as one write.  mem_text reads what a memory BIO
// holds without consuming it.  Both need an opener for their lifetime.
#pragma once

#include <kovrel/bio.h>

#include <climits>
#include <string>

namespace kvrl_test {

class BioSink {
  public:
    explicit BioSink(int accept = INT_MAX, bool puts = false) : accept_(accept) {
        method_ = BIO_meth_new(0x70 | BIO_CLASS_ENDPOINT, "test sink");
        BIO_meth_assign_create(method_, [](BIO *b) {
            BIO_set_init(b, 1);
            return 1;
        });
        BIO_meth_assign_write(method_, write);
        if (puts) {
            BIO_meth_assign_puts(method_, [](BIO *b, const char *text) {
                return write(b, text, static_cast<int>(__builtin_strlen(text)));
            });
        }
        bio_ = BIO_new(method_);
        BIO_set_data(bio_, this);
    }
    ~BioSink() {
        BIO_free(bio_);
        BIO_meth_free(method_);
    }
    BioSink(const BioSink &) = delete;
    BioSink &operator=(const BioSink &) = delete;

    BIO *bio() const { return bio_; }
    const std::string &text() const { return out_; }
    int writes() const { return writes_; }  // refused ones included

  private:
    static int write(BIO *b, const char *data, int len) {
        auto *s = static_cast<BioSink *>(BIO_get_data(b));
        if (s->writes_++ >= s->accept_) {
            return -1;
        }
        s->out_.append(data, static_cast<size_t>(len));
        return len;
    }

    int accept_;
    int writes_ = 0;
    std::string out_;
    BIO_METHOD *method_ = nullptr;
    BIO *bio_ = nullptr;
};

inline std::string mem_text(BIO *mem) {
    char *p = nullptr;
    const long n = BIO_ctrl(mem, BIO_C_INFO, 0, &p);
    return n > 0 && p != nullptr ? std::string(p, static_cast<size_t>(n)) : std::string();
}

}  // namespace kvrl_test
