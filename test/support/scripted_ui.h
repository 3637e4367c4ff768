// Test support: a UI method that answers from a script and records what it
// was shown, and a script for the host's requesters (what the platform's
// method shows).  Both are the test's: one at a time.
#pragma once

#include <kovrel/ui.h>

#include "platform/host/intuition.h"

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace kvrl_test {

// One answer of the script: the text typed, or the reader's result -1
// (cancelled) or 0 (failed) without typing.
struct Answer {
    std::string text;
    int result = 1;
};
inline Answer cancelled() { return {"", -1}; }
inline Answer failed() { return {"", 0}; }

struct ScriptedUi {
    std::deque<Answer> answers;
    std::vector<std::string> written;  // prompts and messages the writer saw
    std::vector<int> types;            // their string types
    int reads = 0;
    int opens = 0, closes = 0, flushes = 0;
    UI_METHOD *method = nullptr;

    static ScriptedUi *&current() {
        static ScriptedUi *s = nullptr;
        return s;
    }
    static int open(UI *) { return ++current()->opens, 1; }
    static int flush(UI *) { return ++current()->flushes, 1; }
    static int close(UI *) { return ++current()->closes, 1; }
    static int write(UI *, UI_STRING *uis) {
        current()->written.emplace_back(UI_get0_output_string(uis));
        current()->types.push_back(UI_get_string_type(uis));
        return 1;
    }
    static int read(UI *ui, UI_STRING *uis) {
        ScriptedUi *s = current();
        const int type = UI_get_string_type(uis);
        if (type != UIT_PROMPT && type != UIT_VERIFY && type != UIT_BOOLEAN) {
            return 1;
        }
        ++s->reads;
        if (s->answers.empty()) {
            return 0;
        }
        const Answer a = s->answers.front();
        s->answers.pop_front();
        if (a.result != 1) {
            return a.result;
        }
        if (UI_set_result(ui, uis, a.text.c_str()) < 0) {
            return 0;
        }
        if (type == UIT_VERIFY && std::strcmp(UI_get0_result_string(uis), UI_get0_test_string(uis)) != 0) {
            return 0;
        }
        return 1;
    }

    explicit ScriptedUi(std::deque<Answer> a = {}) : answers(std::move(a)) {
        current() = this;
        method = UI_create_method("scripted");
        UI_method_set_opener(method, open);
        UI_method_set_writer(method, write);
        UI_method_set_flusher(method, flush);
        UI_method_set_reader(method, read);
        UI_method_set_closer(method, close);
    }
    ~ScriptedUi() {
        UI_destroy_method(method);
        current() = nullptr;
    }
    ScriptedUi(const ScriptedUi &) = delete;
    ScriptedUi &operator=(const ScriptedUi &) = delete;
};

// The host's requesters answered from a script: each requester takes the
// next step (the button pressed and, for a string requester, the text
// typed); what each showed is kept.  Without a step left every requester
// is cancelled (button 0).
struct RequesterScript {
    struct Step {
        int button;
        std::string typed;
    };
    struct Shown {
        int image;
        std::string title, body, buttons;
        bool string = false, hidden = false;
        unsigned max_chars = 0;
    };
    std::deque<Step> steps;
    std::vector<Shown> shown;

    static int hook(const hostos::RequesterText &t, void *user) {
        auto *s = static_cast<RequesterScript *>(user);
        s->shown.push_back({t.image, t.title ? t.title : "", t.body ? t.body : "", t.buttons ? t.buttons : "",
                            t.buffer != nullptr, t.hidden, t.max_chars});
        if (s->steps.empty()) {
            return 0;
        }
        const Step st = s->steps.front();
        s->steps.pop_front();
        if (t.buffer != nullptr) {
            const size_t n = st.typed.size() < t.max_chars ? st.typed.size() : t.max_chars;
            std::memcpy(t.buffer, st.typed.data(), n);
            t.buffer[n] = '\0';
        }
        return st.button;
    }

    explicit RequesterScript(std::deque<Step> s = {}) : steps(std::move(s)) {
        hostos::testing::set_requester_hook(hook, this);
    }
    ~RequesterScript() { hostos::testing::set_requester_hook(nullptr, nullptr); }
    RequesterScript(const RequesterScript &) = delete;
    RequesterScript &operator=(const RequesterScript &) = delete;
};

}  // namespace kvrl_test
