// Shared helpers of the BIO tests: a task with the host's socket library,
// error checks, memory BIO contents, and a scripted endpoint whose writes,
// reads and refusals a test controls.
#pragma once

#include "test/support/opener.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bio_test {

// The packed code of a BIO reason (common reasons included).
inline uint32_t bio_error(int reason) { return ERR_PACK(ERR_LIB_BIO, reason); }
inline uint32_t system_error(int errnum) { return ERR_SYSTEM_FLAG | static_cast<uint32_t>(errnum); }

// Every code on the calling thread's queue, oldest first; the queue is emptied.
std::vector<uint32_t> take_errors();
// The newest data text on the queue, or "".
std::string newest_data();

// What a memory BIO holds (not consumed).
std::string contents(BIO *mem);
// A memory BIO that answers 0 (end of input) when empty.
BIO *new_mem();

// An opener whose task handed over the host's socket library, with the
// library's error number at errnum().
class BioTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    int32_t errnum() const { return errnum_; }
    void set_errnum(int32_t v) { errnum_ = v; }

    kvrl_test::Opener opener_;

  private:
    int32_t errnum_ = 0;
    size_t sockets_before_ = 0;
};

// An endpoint whose behaviour a test scripts.  Writes are recorded one by
// one; a write takes at most max_write bytes; refuse_writes makes the
// writes after the next accept_writes ones answer -1 with retry-write (a
// datagram send answers 0 with nothing processed); reads serve input in pieces of at most
// max_read bytes and answer -1 with retry-read when input is empty unless
// at_eof is set.
struct Script {
    Script() = default;
    Script(const Script &) = delete;
    Script &operator=(const Script &) = delete;
    ~Script();
    BIO_METHOD *method = nullptr;  // made by new_scripted
    std::vector<std::string> writes;
    int max_write = 1 << 30;
    int refuse_writes = 0;
    int accept_writes = 0;
    int refuse_answer = -1;
    std::vector<int> refused;  // the lengths of the refused writes
    std::string input;
    int max_read = 1 << 30;
    bool at_eof = false;
    int reads = 0;
    std::vector<int> ctrls;
    long ctrl_answer = 1;
    struct Datagram {
        std::string data;
        uint16_t port;  // of the peer
    };
    std::vector<Datagram> datagrams;
    std::string written() const;
};

// A BIO over a script; the script must outlive it (and the test's opener
// must outlive the script).
BIO *new_scripted(Script *s);

}  // namespace bio_test
