// Text over a BIO: formatted output, hex and text dumps, colon-separated
// hex pairs, indentation and the callback that logs every operation.
#include "internal/bio.h"

#include <kovrel/bio.h>

#include "internal/bridge.h"
#include "internal/mem.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Room for one row with its terminator. The dump checks what is left before it appends, so a row
// that is too long is cut short instead of running over.
constexpr int kDumpRowSize = 289;

int bio_dump_write(const char *row, size_t len, void *u) {
    if (len > INT_MAX) {
        return -1;
    }
    return BIO_write(static_cast<BIO *>(u), row, static_cast<int>(len));
}

}  // namespace

extern "C" {

int BIO_printf_va(BIO *bio, const char *format, va_list args) {
    // Short texts are formatted on the stack; longer ones need one block
    // and a second pass.
    char stack[512];
    va_list ap;
    // vsnprintf uses up the list it is given, so both passes work on copies and args stays
    // untouched.
    va_copy(ap, args);
    int n = std::vsnprintf(stack, sizeof stack, format, ap);
    va_end(ap);
    if (n < 0) {
        return -1;
    }
    // n leaves out the terminator: 511 characters still fit the stack array, while 512 need a heap
    // block of 513.
    if (n < static_cast<int>(sizeof stack)) {
        return BIO_write(bio, stack, n);
    }
    auto *big = static_cast<char *>(KVRL_MALLOC(static_cast<size_t>(n) + 1));
    if (big == nullptr) {
        return -1;
    }
    va_copy(ap, args);
    int m = std::vsnprintf(big, static_cast<size_t>(n) + 1, format, ap);
    va_end(ap);
    // The second pass must give the length the block was sized for; otherwise nothing is written.
    int r = m == n ? BIO_write(bio, big, n) : -1;
    KVRL_FREE(big);
    return r;
}

int BIO_printf(BIO *bio, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int r = BIO_printf_va(bio, format, ap);
    va_end(ap);
    return r;
}

// Hands the rows to cb one at a time and adds up its results. A negative result stops the dump and
// is returned, though earlier rows have already gone out; an empty input gives 0 without a call.
int BIO_dump_indent_with_writer(BIO_dump_writer cb, void *u, const void *data, int len, int indent) {
    const auto *s = static_cast<const unsigned char *>(data);
    indent = indent < 0 ? 0 : (indent > 64 ? 64 : indent);
    // The first 6 columns of indent are free; beyond them, every 4 columns or part of 4 cost one
    // byte per row. Indent 6 gives 16 bytes, 7 gives 15, and the limit of 64 gives 16 - 61 / 4 =
    // 1, so width stays above 0 for the division below.
    const int width = 16 - (indent - (indent < 6 ? indent : 6) + 3) / 4;
    if (len <= 0) {
        return 0;
    }
    const int rows = len / width + (len % width != 0 ? 1 : 0);
    int total = 0;
    for (int i = 0; i < rows; ++i) {
        char buf[kDumpRowSize];
        int n = std::snprintf(buf, sizeof buf, "%*s%04x - ", indent, "", static_cast<unsigned>(i * width));
        if (n < 0 || n > kDumpRowSize - 1) {
            return -1;
        }
        size_t k = static_cast<size_t>(n);
        for (int j = 0; j < width; ++j) {
            if (sizeof buf - k < 4) {
                break;
            }
            const int at = i * width + j;
            if (at < len) {
                std::snprintf(buf + k, sizeof buf - k, "%02x%c", s[at], j == 7 ? '-' : ' ');
            } else {
                // Blank cells keep the text column of a short last row aligned. The fourth byte
                // copied is the terminator, which the next append overwrites because k moves by 3.
                std::memcpy(buf + k, "   ", 4);
            }
            k += 3;
        }
        if (sizeof buf - k >= 3) {
            buf[k++] = ' ';
            buf[k++] = ' ';
        }
        for (int j = 0; j < width && i * width + j < len; ++j) {
            if (sizeof buf - k < 2) {
                break;
            }
            const unsigned char c = s[i * width + j];
            buf[k++] = (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '.';
        }
        // The newline goes in if the terminator still fits behind it.
        if (sizeof buf - k >= 2) {
            buf[k++] = '\n';
        }
        buf[k] = '\0';
        int r = kvrl::call_app(cb, static_cast<const char *>(buf), k, u);
        if (r < 0) {
            return r;
        }
        total += r;
    }
    return total;
}

int BIO_dump_with_writer(BIO_dump_writer cb, void *u, const void *data, int len) {
    return BIO_dump_indent_with_writer(cb, u, data, len, 0);
}

int BIO_dump(BIO *bio, const void *data, int len) {
    return BIO_dump_indent_with_writer(bio_dump_write, bio, data, len, 0);
}

int BIO_dump_indent(BIO *bio, const void *data, int len, int indent) {
    return BIO_dump_indent_with_writer(bio_dump_write, bio, data, len, indent);
}

// Writes width bytes to a line, with no newline at the end and no indent before the first line.
// The bytes 1 to 5 at width 2 give "01:02:", then "03:04:", then "05", the last two lines
// indented.
int BIO_hex_pairs(BIO *bio, int indent, int width, const unsigned char *data, int datalen) {
    if (datalen < 1) {
        return 1;
    }
    int column = 0;
    for (int i = 0; i < datalen - 1; ++i) {
        if (i > 0 && column == 0) {
            BIO_printf(bio, "%*s", indent, "");
        }
        BIO_printf(bio, "%02X:", data[i]);
        // column never equals a width of 0 or less, so the bytes then stay on one line.
        if (++column == width) {
            BIO_printf(bio, "\n");
            column = 0;
        }
    }
    // The last byte is written outside the loop because no colon follows it, so it needs its own
    // indent when it opens a line. A single byte belongs to the first line and gets none.
    if (datalen > 1 && column == 0) {
        BIO_printf(bio, "%*s", indent, "");
    }
    BIO_printf(bio, "%02X", data[datalen - 1]);
    return 1;
}

int BIO_indent(BIO *bio, int indent, int max) {
    if (indent < 0) {
        indent = 0;
    }
    if (max < 0) {
        max = 0;
    }
    // The smaller value applies: indent 12 with max 8 writes 8 spaces. A space that fails ends the
    // loop with 0, and the earlier ones stay written.
    for (int n = indent < max ? indent : max; n > 0; --n) {
        if (BIO_puts(bio, " ") != 1) {
            return 0;
        }
    }
    return 1;
}

// Formats one line per event and writes it to the BIO in callback_arg; without one the line is
// dropped, but the return value is the same. BIO_OP_AFTER in oper marks the report made once the
// operation has run.
long BIO_trace_callback(BIO *bio, int oper, const char *argp, size_t len, int argi, long argl, int ret,
                        size_t *processed) {
    (void)argl;
    const size_t count = processed != nullptr ? *processed : 0;
    char buf[256];
    int p = std::snprintf(buf, sizeof buf, "BIO[%p]: ", static_cast<void *>(bio));
    // A prefix that failed or did not fit is given up, and the text starts at the front of buf.
    if (p < 0 || p > static_cast<int>(sizeof buf) - 1) {
        p = 0;
    }
    char *out = buf + p;
    const size_t room = sizeof buf - static_cast<size_t>(p);
    const char *name = bio->method->name;
    const bool fd = (bio->method->type & BIO_CLASS_DESCRIPTOR) != 0;
    long answer = ret;
    switch (oper) {
    case BIO_OP_FREE:
        std::snprintf(out, room, "Free - %s\n", name);
        break;
    case BIO_OP_READ:
        if (fd) {
            std::snprintf(out, room, "read(%d,%zu) - %s fd=%d\n", bio->num, len, name, bio->num);
        } else {
            std::snprintf(out, room, "read(%d,%zu) - %s\n", bio->num, len, name);
        }
        break;
    case BIO_OP_WRITE:
        if (fd) {
            std::snprintf(out, room, "write(%d,%zu) - %s fd=%d\n", bio->num, len, name, bio->num);
        } else {
            std::snprintf(out, room, "write(%d,%zu) - %s\n", bio->num, len, name);
        }
        break;
    case BIO_OP_PUTS:
        std::snprintf(out, room, "puts() - %s\n", name);
        break;
    case BIO_OP_GETS:
        std::snprintf(out, room, "gets(%zu) - %s\n", len, name);
        break;
    case BIO_OP_CTRL:
        std::snprintf(out, room, "ctrl(%d) - %s\n", argi, name);
        break;
    case BIO_OP_RECVMMSG:
    case BIO_OP_SENDMMSG: {
        // For the two mmsg operations argp carries an argument record and not text; without it the
        // count shows as 0.
        const auto *args = reinterpret_cast<const BIO_MMSG_CALLBACK_ARGS *>(argp);
        std::snprintf(out, room, oper == BIO_OP_RECVMMSG ? "recvmmsg(%zu) - %s" : "sendmmsg(%zu) - %s",
                      args != nullptr ? args->num_msg : 0, name);
        break;
    }
    case BIO_OP_READ | BIO_OP_AFTER:
        std::snprintf(out, room, "read return %d processed: %zu\n", ret, count);
        break;
    case BIO_OP_WRITE | BIO_OP_AFTER:
        std::snprintf(out, room, "write return %d processed: %zu\n", ret, count);
        break;
    case BIO_OP_PUTS | BIO_OP_AFTER:
        std::snprintf(out, room, "puts return %d processed: %zu\n", ret, count);
        break;
    case BIO_OP_GETS | BIO_OP_AFTER:
        std::snprintf(out, room, "gets return %d processed: %zu\n", ret, count);
        break;
    case BIO_OP_CTRL | BIO_OP_AFTER:
        std::snprintf(out, room, "ctrl return %d\n", ret);
        break;
    case BIO_OP_RECVMMSG | BIO_OP_AFTER:
        std::snprintf(out, room, "recvmmsg processed: %zu\n", len);
        // The batch result comes in len, so it replaces ret as the answer.
        answer = static_cast<long>(len);
        break;
    case BIO_OP_SENDMMSG | BIO_OP_AFTER:
        std::snprintf(out, room, "sendmmsg processed: %zu\n", len);
        answer = static_cast<long>(len);
        break;
    default:
        std::snprintf(out, room, "bio callback - unknown type (%d)\n", oper);
        break;
    }
    if (auto *target = static_cast<BIO *>(bio->callback_arg)) {
        // snprintf terminates what it cuts, so the length stays below the size of buf and fits an
        // int.
        BIO_write(target, buf, static_cast<int>(std::strlen(buf)));
    }
    return answer;
}

}  // extern "C"
