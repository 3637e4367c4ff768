#include "platform/host/intuition.h"

#include <atomic>
#include <cstdio>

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

namespace testing {
void set_requester_hook(RequesterHook hook, void *user) {
    g_hook_user = user;
    g_hook = hook;
}
}  // namespace testing

}  // namespace hostos
