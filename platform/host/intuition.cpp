/*
 * Shows messages and asks for typed text, passing each request to an installed hook or else to the
 * host's terminal. A message without a hook goes to standard error and is answered with 0. A text
 * request without one opens the terminal itself, so redirected standard streams do not matter. The
 * hook and its user pointer are the only shared state.
 */
#include "platform/host/intuition.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace hostos {
namespace {
std::atomic<RequesterHook> g_hook{nullptr};  // the system's: one screen for all
std::atomic<void *> g_hook_user{nullptr};
}  // namespace

int show_requester(const RequesterText &text) {
    if (RequesterHook h = g_hook.load()) {
        return h(text, g_hook_user.load());
    }
    std::fprintf(stderr, "[%s] %s [%s]\n", text.title ? text.title : "", text.body ? text.body : "",
                 text.buttons ? text.buttons : "");
    std::fflush(stderr);
    return 0;
}

int show_string_requester(const RequesterText &text) {
    if (text.buffer == nullptr) {
        return 0;
    }
    text.buffer[0] = '\0';
    if (RequesterHook h = g_hook.load()) {
        return h(text, g_hook_user.load());
    }
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    const std::string shown = std::string(text.title ? text.title : "") + "\n" + (text.body ? text.body : "") + " ";
    bool ok = ::write(fd, shown.data(), shown.size()) == static_cast<ssize_t>(shown.size());
    termios saved{};
    // Echo is changed only if the old settings could be read, so they can be restored.
    const bool echo_off = text.hidden && ::tcgetattr(fd, &saved) == 0;
    if (echo_off) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ok = ok && ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
    }
    // Byte by byte up to the line end: what is typed past the limit is read
    // and dropped, so that it does not become the next answer.
    unsigned n = 0;
    bool line_end = false;
    char c;
    while (ok && ::read(fd, &c, 1) == 1) {
        if (c == '\n' || c == '\r') {
            line_end = true;
            break;
        }
        // With max_chars 8 the terminator can land in buffer[8], so the buffer needs nine bytes.
        if (n < text.max_chars) {
            text.buffer[n++] = c;
        }
    }
    text.buffer[n] = '\0';
    c = 0;
    if (echo_off) {
        ::tcsetattr(fd, TCSAFLUSH, &saved);
        ok = ::write(fd, "\n", 1) == 1 && ok;
    }
    ::close(fd);
    if (!ok || !line_end) {
        // Volatile keeps the compiler from dropping the erasure of a partial answer.
        volatile char *b = text.buffer;
        for (unsigned i = 0; i < n; ++i) {
            b[i] = 0;
        }
        return 0;
    }
    return 1;
}

namespace testing {
void set_requester_hook(RequesterHook hook, void *user) {
    // Stored before the hook, so whoever loads the new hook also finds its user pointer.
    g_hook_user = user;
    g_hook = hook;
}
}  // namespace testing

}  // namespace hostos
