// Host stand-in for intuition.library's requesters (requester.class and the
// simple requester): a message goes to standard error, a string requester
// asks at the terminal (typing hidden when asked), and tests can install a
// hook that sees either and chooses the button (and types the string).
#pragma once

namespace hostos {

struct RequesterText {
    int image;  // requester.class image kind
    const char *title;
    const char *body;
    const char *buttons;  // "A|B|C"
    bool simple;          // shown by the simple requester
    // String requesters only: the buffer the answer goes to (terminated),
    // the most characters it takes, and whether typing is hidden.
    char *buffer = nullptr;
    unsigned max_chars = 0;
    bool hidden = false;
};

using RequesterHook = int (*)(const RequesterText &text, void *user);

// Shows a requester; returns the button pressed (the hook's answer, else
// 0: the last button, as the system numbers them).
int show_requester(const RequesterText &text);

// Shows a string requester (text.buffer set); returns the button pressed
// (1 for OK, 0 for Cancel).  Without a hook it asks on the controlling
// terminal, with echo off for hidden input; no terminal, or the end of its
// input, is Cancel.
int show_string_requester(const RequesterText &text);

namespace testing {
void set_requester_hook(RequesterHook hook, void *user);
}  // namespace testing

}  // namespace hostos
