// Line reading over arbitrary bytes.  The first byte picks the chain (a
// memory BIO alone, or behind the buffering or the read-buffer filter), the
// second the line buffer's size; the rest is the text.  Every way of
// reading lines must give back exactly the text, line by line, with no
// line longer than the buffer allows and every short line ending in a
// newline unless the text ended.
#include "fuzz/fuzz.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

enum class Reader { kGets, kGetLine };

BIO *make_chain(int kind, const std::string &text) {
    BIO *mem = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    FUZZ_CHECK(mem != nullptr);
    switch (kind) {
    case 1:
        return BIO_push(BIO_new(BIO_f_buffer()), mem);
    case 2:
        return BIO_push(BIO_new(BIO_f_readbuffer()), mem);
    default:
        return mem;
    }
}

std::vector<std::string> read_lines(BIO *b, int size, const std::string &text, Reader how) {
    std::vector<std::string> lines;
    std::vector<char> buf(static_cast<size_t>(size) + 1, '\x55');
    size_t taken = 0;
    for (size_t round = 0; round <= text.size() + 1; ++round) {
        int r = how == Reader::kGets ? BIO_gets(b, buf.data(), size) : BIO_get_line(b, buf.data(), size);
        if (r <= 0) {
            break;
        }
        FUZZ_CHECK(r <= size - 1);
        FUZZ_CHECK(buf[static_cast<size_t>(r)] == '\0');
        std::string line(buf.data(), static_cast<size_t>(r));
        const size_t nl = line.find('\n');
        FUZZ_CHECK(nl == std::string::npos || nl == line.size() - 1);  // nothing past a newline
        taken += line.size();
        if (line.back() != '\n' && r < size - 1) {
            FUZZ_CHECK(taken == text.size());  // a short line without newline ends the text
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.size() < 2) {
        return;
    }
    const int kind = data[0] % 3;
    const int size = data[1] + 1;  // 1 to 256
    const std::string text(reinterpret_cast<const char *>(data.data() + 2), data.size() - 2);

    BIO *b = make_chain(kind, text);
    std::vector<std::string> lines = read_lines(b, size, text, Reader::kGets);
    std::string joined;
    for (const auto &l : lines) {
        joined += l;
    }
    if (size == 1) {
        FUZZ_CHECK(lines.empty());  // room for the terminator only
    } else {
        FUZZ_CHECK(joined == text);
    }
    BIO_free_all(b);

    // Reading one byte at a time gives the same lines as the memory BIO's
    // own line read.
    if (kind == 0 && size > 1) {
        BIO *m = make_chain(0, text);
        FUZZ_CHECK(read_lines(m, size, text, Reader::kGetLine) == lines);
        BIO_free_all(m);
    }
    ERR_clear_all();
}
