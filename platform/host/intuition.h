// Host stand-in for intuition.library's requesters (requester.class and the
// simple requester): the text goes to standard error, and tests can install
// a hook that sees it and chooses the button.
#pragma once

namespace hostos {

struct RequesterText {
    int image;  // requester.class image kind
    const char *title;
    const char *body;
    const char *buttons;  // "A|B|C"
    bool simple;          // shown by the simple requester
};

using RequesterHook = int (*)(const RequesterText &text, void *user);

// Shows a requester; returns the button pressed (the hook's answer, else
// 0: the last button, as the system numbers them).
int show_requester(const RequesterText &text);

namespace testing {
void set_requester_hook(RequesterHook hook, void *user);
}  // namespace testing

}  // namespace hostos
