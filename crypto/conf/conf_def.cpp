// The configuration file parser: the load operations of the built-in
// method "Kovrel default", driven by the object's table of character
// classes.
//
// A load reads physical lines with BIO_gets into one growing buffer, joins
// continued lines, removes comments and handles each logical line: a
// section header, a pragma, an include or an entry.  Includes suspend the
// current input on a stack; the files of an included directory are read
// one after the other, in the order the directory scan lists them.
#include "internal/conf.h"

#include "internal/opener_data.h"

#include <kovrel/bio.h>
#include <kovrel/buffer.h>
#include <kovrel/err.h>

#include "internal/core.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/platform.h"
#include "internal/strings.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace kvrl::conf {
namespace {

constexpr std::array<uint16_t, 128> make_classes() {
    std::array<uint16_t, 128> t{};
    for (int c = '0'; c <= '9'; ++c) {
        t[c] = kDigit;
    }
    for (int c = 'A'; c <= 'Z'; ++c) {
        t[c] = kUpper;
    }
    for (int c = 'a'; c <= 'z'; ++c) {
        t[c] = kLower;
    }
    t[0] = kEnd;
    t['\t'] = t['\n'] = t['\r'] = t[' '] = kBlank;
    t['\\'] = kEscape;
    t['"'] = t['\''] = t['`'] = kQuote;
    t['#'] = kComment;
    t['_'] = kUnderscore;
    for (const char c : std::string_view("!%&*+,-./;?@^|~")) {
        t[static_cast<unsigned char>(c)] = kPunct;
    }
    t['$'] = kDollar;
    return t;
}
constexpr std::array<uint16_t, 128> kClasses = make_classes();

constexpr size_t kReadChunk = 512;   // the buffer grows by this much per read
constexpr size_t kMaxValue = 65536;  // an expanded value's buffer, its end byte included
constexpr const char kDefaultSection[] = "default";

// The class tests of one object.  The end of a text is its NUL byte
// whatever the table says, so no scan can run past it.
class Syntax {
  public:
    explicit Syntax(const CONF *conf) : t_(conf->classes), dollarid_(conf->dollarid != 0) {}
    bool is(char c, uint16_t mask) const {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x80 && (t_[u] & mask) != 0;
    }
    bool end(char c) const { return c == '\0' || is(c, kEnd); }
    bool blank(char c) const { return is(c, kBlank); }
    bool escape(char c) const { return is(c, kEscape); }
    bool key_char(char c) const { return is(c, kKeyChar) || (dollarid_ && c == '$'); }
    bool name_char(char c) const { return is(c, kNameChar) || (dollarid_ && c == '$'); }
    bool dollarid() const { return dollarid_; }

    char *skip_blanks(char *p) const {
        while (blank(*p)) {
            ++p;
        }
        return p;
    }
    // Cuts the blanks off the end of the text.
    void trim(char *p) const {
        char *e = p + std::strlen(p);
        while (e > p && blank(e[-1])) {
            --e;
        }
        *e = '\0';
    }
    // A run of key characters; an escape character takes the next byte into
    // the run unless the text ends there.
    char *eat_key(char *p) const {
        for (;;) {
            if (escape(*p) && !end(p[1])) {
                p += 2;
            } else if (key_char(*p)) {
                ++p;
            } else {
                return p;
            }
        }
    }
    char *eat_name(char *p) const {
        while (name_char(*p)) {
            ++p;
        }
        return p;
    }

    // Past a quoted run that starts at p (an unclosed one ends with the
    // text); inside, an escape character passes over the next byte.
    char *past_quote(char *p) const {
        const char q = *p++;
        while (!end(*p) && *p != q) {
            if (escape(*p)) {
                ++p;
                if (end(*p)) {
                    return p;
                }
            }
            ++p;
        }
        return *p == q ? p + 1 : p;
    }
    // Past a double-quote run: the quote character doubled stands for itself.
    char *past_double_quote(char *p) const {
        const char q = *p++;
        while (!end(*p)) {
            if (*p == q) {
                if (p[1] != q) {
                    break;
                }
                ++p;
            }
            ++p;
        }
        return *p == q ? p + 1 : p;
    }

    // Cuts the line at its comment: a comment character outside quotes and
    // not after an escape character.
    void strip_comment(char *p) const {
        p = skip_blanks(p);
        if (is(*p, kFirstComment)) {
            *p = '\0';
            return;
        }
        while (!end(*p)) {
            if (is(*p, kComment)) {
                *p = '\0';
                return;
            }
            if (is(*p, kQuote)) {
                p = past_quote(p);
            } else if (is(*p, kDoubleQuote)) {
                p = past_double_quote(p);
            } else if (escape(*p)) {
                p += end(p[1]) ? 1 : 2;
            } else {
                ++p;
            }
        }
    }

  private:
    const uint16_t *t_;
    bool dollarid_;
};

char escaped(char c) {
    switch (c) {
    case 'r':
        return '\r';
    case 'n':
        return '\n';
    case 'b':
        return '\b';
    case 't':
        return '\t';
    default:
        return c;
    }
}

// Sets a character of a text to NUL for a scope and puts it back.
class CutAt {
  public:
    explicit CutAt(char *p) : p_(p), saved_(p != nullptr ? *p : '\0') {
        if (p_ != nullptr) {
            *p_ = '\0';
        }
    }
    ~CutAt() {
        if (p_ != nullptr) {
            *p_ = saved_;
        }
    }
    CutAt(const CutAt &) = delete;
    CutAt &operator=(const CutAt &) = delete;

  private:
    char *p_;
    char saved_;
};

using OwnedText = OwnedBlock<char>;

// Turns the raw text of a value, a section name or an include path into
// its final text: quotes, escapes and references to other values.  On
// success the text behind *out is freed and replaced.  The text is cut and
// restored around each reference, so it must be writable.
[[nodiscard]] bool str_copy(const CONF *conf, const char *section, char **out, char *from) {
    const Syntax sx(conf);
    size_t size = std::strlen(from) + 1;
    kvrl::own::BufMem buf(BUF_MEM_create());
    if (buf == nullptr || BUF_MEM_grow(buf.get(), size) == 0) {
        KVRL_RAISE(ERR_LIB_CONF, ERR_R_BUF_LIB);
        return false;
    }
    size_t to = 0;
    for (;;) {
        const char c = *from;
        if (sx.is(c, kQuote)) {
            ++from;
            while (!sx.end(*from) && *from != c) {
                if (sx.escape(*from)) {
                    ++from;
                    if (sx.end(*from)) {
                        break;
                    }
                }
                buf->data[to++] = *from++;
            }
            if (*from == c) {
                ++from;
            }
        } else if (sx.is(c, kDoubleQuote)) {
            ++from;
            while (!sx.end(*from)) {
                if (*from == c) {
                    if (from[1] != c) {
                        break;
                    }
                    ++from;
                }
                buf->data[to++] = *from++;
            }
            if (*from == c) {
                ++from;
            }
        } else if (sx.escape(c)) {
            ++from;
            if (sx.end(*from)) {
                break;
            }
            buf->data[to++] = escaped(*from++);
        } else if (sx.end(c)) {
            break;
        } else if (c == '$' && (!sx.dollarid() || from[1] == '{' || from[1] == '(')) {
            // A reference: $name, ${name}, $(name), with "section::" before
            // the name where another section is meant.
            char *s = from + 1;
            const char close = *s == '{' ? '}' : *s == '(' ? ')' : '\0';
            if (close != '\0') {
                ++s;
            }
            char *e = sx.eat_name(s);
            char *sec = nullptr, *sec_end = nullptr, *name = s;
            if (e[0] == ':' && e[1] == ':') {
                sec = s;
                sec_end = e;
                name = e + 2;
                e = sx.eat_name(name);
            }
            char *after = e;
            if (close != '\0') {
                if (*e != close) {
                    KVRL_RAISE(ERR_LIB_CONF, CONF_R_NO_CLOSE_BRACE);
                    return false;
                }
                ++after;
            }
            const char *value;
            {
                const CutAt cut_section(sec_end);
                const CutAt cut_name(e);
                value = kvrl_conf_lookup(conf, sec != nullptr ? sec : section, name);
            }
            if (value == nullptr) {
                KVRL_RAISE(ERR_LIB_CONF, CONF_R_VARIABLE_HAS_NO_VALUE);
                return false;
            }
            // The buffer always has room for the rest of the text: it grows
            // by what the reference adds.
            const size_t vlen = std::strlen(value);
            const size_t grown = size - static_cast<size_t>(after - from) + vlen;
            if (grown > kMaxValue) {
                KVRL_RAISE(ERR_LIB_CONF, CONF_R_VARIABLE_EXPANSION_TOO_LONG);
                return false;
            }
            if (BUF_MEM_grow_clean(buf.get(), grown) == 0) {
                KVRL_RAISE(ERR_LIB_CONF, ERR_R_BUF_LIB);
                return false;
            }
            size = grown;
            // The value goes in as it is: it is not scanned again.
            std::memcpy(buf->data + to, value, vlen);
            to += vlen;
            from = after;
        } else {
            buf->data[to++] = *from++;
        }
    }
    buf->data[to] = '\0';
    KVRL_FREE(*out);
    *out = buf->data;
    buf->data = nullptr;
    return true;
}

// "on"/"true" and "off"/"false", in any letter case; 1, or 0 with the
// flag unchanged.
[[nodiscard]] int parsebool(const char *text, int32_t *flag) {
    if (KOVREL_str_compare_nocase(text, "on") == 0 || KOVREL_str_compare_nocase(text, "true") == 0) {
        *flag = 1;
        return 1;
    }
    if (KOVREL_str_compare_nocase(text, "off") == 0 || KOVREL_str_compare_nocase(text, "false") == 0) {
        *flag = 0;
        return 1;
    }
    KVRL_RAISE(ERR_LIB_CONF, CONF_R_INVALID_PRAGMA);
    return 0;
}

// Only a path that starts with "/" is absolute: anything else is put
// after the include directory.
bool is_absolute(const char *path) { return path[0] == '/'; }

// dir, "/" unless dir already ends in one, and name; null when memory runs
// out.
char *join_path(const char *dir, const char *name) {
    const size_t dlen = std::strlen(dir);
    const size_t size = dlen + std::strlen(name) + 2;
    auto *p = static_cast<char *>(KVRL_MALLOC(size));
    if (p == nullptr) {
        return nullptr;
    }
    KOVREL_str_copy_bounded(p, dir, size);
    if (dlen == 0 || dir[dlen - 1] != '/') {
        KOVREL_str_append_bounded(p, "/", size);
    }
    KOVREL_str_append_bounded(p, name, size);
    return p;
}

// A configuration file of a directory: a name with at least one byte
// before ".cnf" or ".conf", in any letter case.
bool is_conf_name(const char *name) {
    const size_t n = std::strlen(name);
    return (n > 4 && KOVREL_str_compare_nocase(name + n - 4, ".cnf") == 0) ||
           (n > 5 && KOVREL_str_compare_nocase(name + n - 5, ".conf") == 0);
}

// The next configuration file of a directory that opens, in the order the
// scan lists them; null at the end of the directory, where the scan is
// closed and its state cleared.
BIO *next_dir_conf_file(const char *path, KOVREL_DIR_CTX **dirctx) {
    for (const char *name; (name = KOVREL_dir_next(dirctx, path)) != nullptr;) {
        if (!is_conf_name(name)) {
            continue;
        }
        const size_t size = std::strlen(path) + std::strlen(name) + 2;
        auto *file = static_cast<char *>(KVRL_ZALLOC(size));
        if (file == nullptr) {
            continue;
        }
        KOVREL_str_copy_bounded(file, path, size);
        KOVREL_str_append_bounded(file, "/", size);
        KOVREL_str_append_bounded(file, name, size);
        BIO *b = BIO_new_file(file, "r");
        KVRL_FREE(file);
        if (b != nullptr) {
            return b;
        }
    }
    (void)KOVREL_dir_close(dirctx);
    *dirctx = nullptr;
    return nullptr;
}

// The directory being read: its path and its scan.
class DirectoryReader {
  public:
    DirectoryReader() = default;
    ~DirectoryReader() { reset(); }
    DirectoryReader(const DirectoryReader &) = delete;
    DirectoryReader &operator=(const DirectoryReader &) = delete;

    bool active() const { return path_ != nullptr; }

    // Keeps the path for the reading; false when memory runs out.
    [[nodiscard]] bool start(const char *path) {
        reset();
        path_ = KVRL_STRDUP(path);
        return path_ != nullptr;
    }

    // The next file that opens, or null at the end of the directory (which
    // also ends the reading).
    BIO *next() {
        BIO *b = active() ? next_dir_conf_file(path_, &scan_) : nullptr;
        if (b == nullptr) {
            reset();
        }
        return b;
    }

    void reset() {
        if (scan_ != nullptr) {
            (void)KOVREL_dir_close(&scan_);
            scan_ = nullptr;
        }
        KVRL_FREE(path_);
        path_ = nullptr;
    }

  private:
    char *path_ = nullptr;
    KOVREL_DIR_CTX *scan_ = nullptr;
};

// One load of def_load_bio.
class Loader {
  public:
    Loader(CONF *conf, BIO *in) : conf_(conf), caller_(in), in_(in), had_table_(conf->data != nullptr) {}
    ~Loader() {
        // Every input this load opened is closed; the caller's stays open.
        while (KOVREL_sk_count(stack_) > 0) {
            close(static_cast<BIO *>(KOVREL_sk_take_last(stack_)));
        }
        KOVREL_sk_release(stack_);
        close(in_);
    }
    Loader(const Loader &) = delete;
    Loader &operator=(const Loader &) = delete;

    [[nodiscard]] bool run();
    long lines() const { return lines_; }
    bool had_table() const { return had_table_; }

  private:
    void close(BIO *b) const {
        if (b != caller_) {
            BIO_free(b);
        }
    }
    [[nodiscard]] bool resume();
    [[nodiscard]] bool line(char *text);
    [[nodiscard]] bool section_header(char *p);
    [[nodiscard]] bool pragma(char *p);
    [[nodiscard]] bool include(const char *section, char *p);
    [[nodiscard]] bool entry(const char *section, char *key, char *value);
    [[nodiscard]] CONF_VALUE *find_or_create(const char *section);

    CONF *conf_;
    BIO *caller_;
    BIO *in_;
    bool had_table_;
    kvrl::own::BufMem buf_;
    OwnedText section_;  // the current section's name
    CONF_VALUE *current_ = nullptr;
    KOVREL_SK *stack_ = nullptr;  // the suspended inputs, the caller's first
    DirectoryReader dir_;
    long lines_ = 0;
};

bool Loader::run() {
    buf_.reset(BUF_MEM_create());
    section_.reset(KVRL_STRDUP(kDefaultSection));
    if (buf_ == nullptr || section_ == nullptr) {
        KVRL_RAISE(ERR_LIB_CONF, ERR_R_BUF_LIB);
        return false;
    }
    if (!kvrl_conf_table_create(conf_)) {
        KVRL_RAISE(ERR_LIB_CONF, ERR_LIB_CONF | ERR_REASON_COMMON);
        return false;
    }
    if ((current_ = find_or_create(kDefaultSection)) == nullptr) {
        return false;
    }
    const Syntax sx(conf_);
    size_t pending = 0;  // bytes of the logical line assembled so far
    bool first = true;
    for (;;) {
        if (BUF_MEM_grow(buf_.get(), pending + kReadChunk) == 0) {
            KVRL_RAISE(ERR_LIB_CONF, ERR_R_BUF_LIB);
            return false;
        }
        char *p = buf_->data + pending;
        *p = '\0';
        if (BIO_gets(in_, p, static_cast<int>(kReadChunk - 1)) < 0) {
            return false;  // the note of the line goes to the newest error, if any
        }
        p[kReadChunk - 1] = '\0';
        size_t n = std::strlen(p);
        if (first) {
            // A byte-order mark at the very start of the load is dropped.
            first = false;
            if (n > 2 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) {
                std::memmove(p, p + 3, n - 2);
                n -= 3;
            }
        }
        if (n == 0 && pending == 0) {
            if (!resume()) {
                return true;
            }
            continue;
        }
        size_t kept = n;
        while (kept > 0 && (p[kept - 1] == '\r' || p[kept - 1] == '\n')) {
            --kept;
        }
        if (n > 0 && kept == n) {
            // No line end yet: the rest of the physical line follows.
            pending += n;
            continue;
        }
        p[kept] = '\0';
        ++lines_;
        pending += kept;
        char *text = buf_->data;
        // One escape character at the end joins the next line; two do not.
        if (pending > 0 && sx.escape(text[pending - 1]) && (pending == 1 || !sx.escape(text[pending - 2]))) {
            --pending;
            continue;
        }
        pending = 0;
        if (!line(text)) {
            return false;
        }
    }
}

// Ends the current input: the next file of the directory being read, else
// the input the current one suspended.  False when no input is left.
bool Loader::resume() {
    if (dir_.active()) {
        if (BIO *next = dir_.next(); next != nullptr) {
            close(in_);
            in_ = next;
            return true;
        }
    }
    if (KOVREL_sk_count(stack_) <= 0) {
        return false;
    }
    close(in_);
    in_ = static_cast<BIO *>(KOVREL_sk_take_last(stack_));
    return true;
}

CONF_VALUE *Loader::find_or_create(const char *section) {
    CONF_VALUE *v = kvrl_conf_section_find(conf_, section);
    if (v == nullptr && (v = kvrl_conf_section_create(conf_, section)) == nullptr) {
        KVRL_RAISE(ERR_LIB_CONF, CONF_R_UNABLE_TO_CREATE_NEW_SECTION);
    }
    return v;
}

bool Loader::line(char *text) {
    const Syntax sx(conf_);
    sx.strip_comment(text);
    char *v = sx.skip_blanks(text);
    if (sx.end(*v)) {
        return true;
    }
    if (*v == '[') {
        return section_header(v + 1);
    }
    const char *section = section_.get();
    char *key = v;
    char *key_end = sx.eat_key(key);
    if (key_end[0] == ':' && key_end[1] == ':') {
        *key_end = '\0';
        section = key;
        key = key_end + 2;
        key_end = sx.eat_key(key);
    }
    char *p = sx.skip_blanks(key_end);
    const auto klen = static_cast<size_t>(key_end - key);
    const bool spaced = p != key_end;
    if (std::strncmp(key, ".pragma", 7) == 0 && (*p == '=' || klen > 7 || spaced)) {
        return pragma(p);
    }
    if (std::strncmp(key, ".include", 8) == 0 && (*p == '=' || klen > 8 || spaced)) {
        return include(section, p);
    }
    if (*p != '=') {
        KVRL_RAISE_DATA(ERR_LIB_CONF, CONF_R_MISSING_EQUAL_SIGN, "HERE-->%s", p);
        return false;
    }
    char *value = sx.skip_blanks(p + 1);
    sx.trim(value);
    *key_end = '\0';
    return entry(section, key, value);
}

bool Loader::section_header(char *p) {
    const Syntax sx(conf_);
    char *start = sx.skip_blanks(p);
    char *s = start;
    char *name_end;
    // Words of key characters; blanks between them stay in the name.
    for (;;) {
        char *e = sx.eat_key(s);
        char *q = sx.skip_blanks(e);
        if (*q == ']') {
            name_end = e;
            break;
        }
        if (sx.end(*q) || q == s) {
            KVRL_RAISE(ERR_LIB_CONF, CONF_R_MISSING_CLOSE_SQUARE_BRACKET);
            return false;
        }
        s = q;
    }
    *name_end = '\0';
    char *name = section_.release();
    const bool copied = str_copy(conf_, nullptr, &name, start);
    section_.reset(name);
    return copied && (current_ = find_or_create(section_.get())) != nullptr;
}

bool Loader::pragma(char *p) {
    const Syntax sx(conf_);
    if (*p == '=') {
        p = sx.skip_blanks(p + 1);
    }
    sx.trim(p);
    char *colon = std::strchr(p, ':');
    if (colon == nullptr || colon == p || colon[1] == '\0') {
        KVRL_RAISE(ERR_LIB_CONF, CONF_R_INVALID_PRAGMA);
        return false;
    }
    *colon = '\0';
    sx.trim(p);
    const char *value = sx.skip_blanks(colon + 1);
    if (std::strcmp(p, "dollarid") == 0) {
        return parsebool(value, &conf_->dollarid) != 0;
    }
    if (std::strcmp(p, "abspath") == 0) {
        return parsebool(value, &conf_->abspath) != 0;
    }
    if (std::strcmp(p, "includedir") == 0) {
        char *dir = KVRL_STRDUP(value);
        if (dir == nullptr) {
            return false;
        }
        KVRL_FREE(conf_->includedir);
        conf_->includedir = dir;
    }
    // Other keywords are left for later versions of the syntax.
    return true;
}

bool Loader::include(const char *section, char *p) {
    const Syntax sx(conf_);
    if (*p == '=') {
        p = sx.skip_blanks(p + 1);
    }
    sx.trim(p);
    char *raw = nullptr;
    if (!str_copy(conf_, section, &raw, p)) {
        return false;
    }
    OwnedText path(raw);
    // Read after the expansion: its lookups of the environment reuse the
    // buffer the variable's value is in.
    const char *dir = kvrl_getenv_checked("KOVREL_CONF_INCLUDE");
    if (dir == nullptr) {
        dir = conf_->includedir;
    }
    if (dir != nullptr && !is_absolute(path.get())) {
        path.reset(join_path(dir, path.get()));
        if (path == nullptr) {
            return false;
        }
    }
    if (conf_->abspath && !is_absolute(path.get())) {
        KVRL_RAISE(ERR_LIB_CONF, CONF_R_RELATIVE_PATH);
        return false;
    }
    bool is_dir = false;
    if (sys::file_status(path.get(), &is_dir) != 0) {
        // A missing include is passed over; the error tells of it.
        KVRL_RAISE_DATA(ERR_LIB_SYS, get_task_errno(), "calling stat(%s)", path.get());
        return true;
    }
    BIO *next = nullptr;
    if (is_dir) {
        if (dir_.active()) {
            KVRL_RAISE_DATA(ERR_LIB_CONF, CONF_R_RECURSIVE_DIRECTORY_INCLUDE, "%s", path.get());
            return true;
        }
        if (!dir_.start(path.get())) {
            return false;
        }
        if ((next = dir_.next()) == nullptr) {
            return true;  // nothing there to read
        }
    } else if ((next = BIO_new_file(path.get(), "r")) == nullptr) {
        return true;  // whatever the open raised stays queued
    }
    if (KOVREL_sk_count(stack_) >= kMaxIncludeDepth) {
        BIO_free(next);
        // The load's failure adds "line N" to this.
        KVRL_RAISE_DATA(ERR_LIB_CONF, CONF_R_INCLUDE_NESTING_TOO_DEEP, "%s, ", path.get());
        return false;
    }
    if ((stack_ == nullptr && (stack_ = KOVREL_sk_create()) == nullptr) || KOVREL_sk_append(stack_, in_) == 0) {
        BIO_free(next);
        KVRL_RAISE(ERR_LIB_CONF, ERR_R_CRYPTO_LIB);
        return false;
    }
    in_ = next;
    return true;
}

bool Loader::entry(const char *section, char *key, char *value) {
    Owned<CONF_VALUE, entry_free> e(static_cast<CONF_VALUE *>(KVRL_ZALLOC(sizeof(CONF_VALUE))));
    if (e == nullptr || (e->name = KVRL_STRDUP(key)) == nullptr || !str_copy(conf_, section, &e->value, value)) {
        return false;
    }
    CONF_VALUE *target = current_;
    if (std::strcmp(section, section_.get()) != 0 && (target = find_or_create(section)) == nullptr) {
        return false;
    }
    if (!kvrl_conf_entry_add(conf_, target, e.get())) {
        KVRL_RAISE(ERR_LIB_CONF, ERR_LIB_CONF | ERR_REASON_COMMON);
        return false;
    }
    (void)e.release();
    return true;
}

// The method's operations.

int def_init(CONF *conf) {
    if (conf == nullptr) {
        return 0;
    }
    *conf = CONF{};
    conf->meth = default_method();
    conf->classes = kClasses.data();
    return 1;
}

CONF *def_create(const CONF_METHOD *meth) {
    auto *conf = static_cast<CONF *>(KVRL_ZALLOC(sizeof(CONF)));
    if (conf != nullptr && meth->init(conf) == 0) {
        KVRL_FREE(conf);
        return nullptr;
    }
    return conf;
}

int def_destroy_data(CONF *conf) {
    if (conf == nullptr) {
        return 0;
    }
    kvrl_conf_table_free(conf);
    return 1;
}

int def_destroy(CONF *conf) {
    if (def_destroy_data(conf) == 0) {
        return 0;
    }
    KVRL_FREE(conf);
    return 1;
}

int def_load_bio(CONF *conf, BIO *in, long *eline) {
    long line;
    bool had_table;
    {
        Loader load(conf, in);
        if (load.run()) {
            return 1;
        }
        line = load.lines();
        had_table = load.had_table();
    }
    if (eline != nullptr) {
        *eline = line;
    }
    char note[32];
    std::snprintf(note, sizeof note, "line %ld", line);
    ERR_append_data(1, note);
    if (!had_table) {
        // What this load made goes with it; an earlier table keeps what
        // was added before the failure.
        kvrl_conf_table_free(conf);
    }
    return 0;
}

int def_load(CONF *conf, const char *name, long *eline) {
    BIO *in = BIO_new_file(name, "rb");
    if (in == nullptr) {
        const uint32_t e = ERR_peek_newest_code();
        const bool missing = ERR_CODE_LIB(e) == ERR_LIB_BIO && ERR_CODE_REASON(e) == BIO_R_NO_SUCH_FILE;
        KVRL_RAISE(ERR_LIB_CONF, missing ? CONF_R_NO_SUCH_FILE : ERR_R_SYS_LIB);
        return 0;
    }
    const int r = def_load_bio(conf, in, eline);
    BIO_free(in);
    return r;
}

void dump_value(void *item, void *out) {
    const auto *v = static_cast<const CONF_VALUE *>(item);
    if (v->name != nullptr) {
        BIO_printf(static_cast<BIO *>(out), "[%s] %s=%s\n", v->section, v->name, v->value);
    } else {
        BIO_printf(static_cast<BIO *>(out), "[[%s]]\n", v->section);
    }
}

int def_dump(const CONF *conf, BIO *out) {
    KOVREL_lhash_for_each_arg(conf->data, dump_value, out);
    return 1;
}

int def_is_number(const CONF *conf, char c) { return Syntax(conf).is(c, kDigit) ? 1 : 0; }
int def_to_int(const CONF *, char c) { return c - '0'; }

// The built-in method record is the opener's own, as every record the
// library hands out for applications to pass back.
KVRL_OPENER_DATA kvrl::OpenerVar<CONF_METHOD> g_default_method{CONF_METHOD{
    .name = "Kovrel default",
    .create = def_create,
    .init = def_init,
    .destroy = def_destroy,
    .destroy_data = def_destroy_data,
    .load_bio = def_load_bio,
    .dump = def_dump,
    .is_number = def_is_number,
    .to_int = def_to_int,
    .load = def_load,
}};

}  // namespace

const CONF_METHOD *default_method() { return &*g_default_method; }
const uint16_t *default_classes() { return kClasses.data(); }

}  // namespace kvrl::conf
