// The cipher-list rule language ("ALL:!COMPLEMENTOFDEFAULT:!eNULL"), the
// TLS 1.3 suite lists and the lists built from both.
#include "ssl_ciph.h"

#include <kovrel/crypto.h>
#include <kovrel/err.h>

#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

namespace {

using namespace kvrl::ciph;

// The candidate list: one node per usable TLS 1.0-1.2 suite.
struct Node {
    const SSL_CIPHER_SUITE *suite;
    bool active;
    Node *next;
    Node *prev;
};
struct List {
    Node *head = nullptr;
    Node *tail = nullptr;
};

void unlink(List &l, Node *n) {
    (n->prev != nullptr ? n->prev->next : l.head) = n->next;
    (n->next != nullptr ? n->next->prev : l.tail) = n->prev;
    n->next = n->prev = nullptr;
}
void to_tail(List &l, Node *n) {
    if (l.tail == n) {
        return;
    }
    unlink(l, n);
    n->prev = l.tail;
    (l.tail != nullptr ? l.tail->next : l.head) = n;
    l.tail = n;
}
void to_head(List &l, Node *n) {
    if (l.head == n) {
        return;
    }
    unlink(l, n);
    n->next = l.head;
    (l.head != nullptr ? l.head->prev : l.tail) = n;
    l.head = n;
}

enum class Action { add, kill, del, to_end, bump, special };

// The selection of one rule: every non-zero part must hold.
struct Rule {
    uint32_t id = 0;
    uint32_t kx = 0;
    uint32_t auth = 0;
    uint32_t enc = 0;
    uint32_t mac = 0;
    int32_t version = 0;
    uint32_t cls = 0;
};

constexpr uint32_t kClassLowBits = 0x1F;

bool matches(const Rule &r, const SSL_CIPHER_SUITE *c, int strength_bits) {
    if (strength_bits >= 0) {
        return c->strength_bits == strength_bits;
    }
    if ((r.id != 0 && c->id != r.id) || (r.kx != 0 && (c->kx_bits & r.kx) == 0) ||
        (r.auth != 0 && (c->auth_bits & r.auth) == 0) || (r.enc != 0 && (c->enc_bits & r.enc) == 0) ||
        (r.mac != 0 && (c->mac_bits & r.mac) == 0) || (r.version != 0 && c->min_tls_version != r.version)) {
        return false;
    }
    if ((r.cls & kClassLowBits) != 0 && (c->strength_class & r.cls & kClassLowBits) == 0) {
        return false;
    }
    return (r.cls & kClassNotDefault) == 0 || (c->strength_class & kClassNotDefault) != 0;
}

// One action over the entries present when it starts: add, kill and
// move-to-end walk forwards (moving to the tail), delete and bump walk
// backwards (moving to the head), so each keeps the relative order of the
// entries it moves and visits none twice.
void ssl_cipher_rule_apply(const Rule &r, Action a, int strength_bits, List &l) {
    const bool backwards = a == Action::del || a == Action::bump;
    Node *last = backwards ? l.head : l.tail;
    Node *next = backwards ? l.tail : l.head;
    if (next == nullptr) {
        return;
    }
    Node *curr;
    do {
        curr = next;
        next = backwards ? curr->prev : curr->next;
        if (!matches(r, curr->suite, strength_bits)) {
            continue;
        }
        switch (a) {
        case Action::add:
            if (!curr->active) {
                to_tail(l, curr);
                curr->active = true;
            }
            break;
        case Action::to_end:
            if (curr->active) {
                to_tail(l, curr);
            }
            break;
        case Action::del:
            if (curr->active) {
                to_head(l, curr);
                curr->active = false;
            }
            break;
        case Action::kill:
            unlink(l, curr);
            break;
        case Action::bump:
            if (curr->active) {
                to_head(l, curr);
            }
            break;
        default:
            break;
        }
    } while (curr != last);
}

// Orders the active entries by strength, highest first, keeping the order
// among equal strengths.  false when the counts cannot be allocated.
bool strength_sort(List &l) {
    int max_bits = 0;
    for (Node *n = l.head; n != nullptr; n = n->next) {
        if (n->active && n->suite->strength_bits > max_bits) {
            max_bits = n->suite->strength_bits;
        }
    }
    auto *counts = static_cast<int *>(KVRL_ZALLOC(sizeof(int) * (size_t(max_bits) + 1)));
    if (counts == nullptr) {
        return false;
    }
    for (Node *n = l.head; n != nullptr; n = n->next) {
        if (n->active && n->suite->strength_bits >= 0) {
            ++counts[n->suite->strength_bits];
        }
    }
    for (int i = max_bits; i >= 0; --i) {
        if (counts[i] > 0) {
            ssl_cipher_rule_apply(Rule{}, Action::to_end, i, l);
        }
    }
    KVRL_FREE(counts);
    return true;
}

constexpr SSL_CIPHER_SUITE alias(const char *name, uint32_t kx, uint32_t auth, uint32_t enc, uint32_t mac,
                                 int32_t version, uint32_t cls) {
    return SSL_CIPHER_SUITE{0, name, nullptr, 0, kx, auth, enc, mac, version, 0, 0, 0, cls, 0, 0, 0};
}

// The rule keywords, in search order.
constexpr SSL_CIPHER_SUITE kAliases[] = {
    alias("ALL", 0, 0, 0xFFFFFFDF, 0, 0, 0),
    alias("COMPLEMENTOFALL", 0, 0, 0x20, 0, 0, 0),
    alias("COMPLEMENTOFDEFAULT", 0, 0, 0, 0, 0, 0x20),
    alias("kRSA", 0x1, 0, 0, 0, 0, 0),
    alias("kEDH", 0x2, 0, 0, 0, 0, 0),
    alias("kDHE", 0x2, 0, 0, 0, 0, 0),
    alias("DH", 0x2, 0, 0, 0, 0, 0),
    alias("kEECDH", 0x4, 0, 0, 0, 0, 0),
    alias("kECDHE", 0x4, 0, 0, 0, 0, 0),
    alias("ECDH", 0x4, 0, 0, 0, 0, 0),
    alias("kPSK", 0x8, 0, 0, 0, 0, 0),
    alias("kRSAPSK", 0x40, 0, 0, 0, 0, 0),
    alias("kECDHEPSK", 0x80, 0, 0, 0, 0, 0),
    alias("kDHEPSK", 0x100, 0, 0, 0, 0, 0),
    alias("kSRP", 0x20, 0, 0, 0, 0, 0),
    alias("kGOST", 0x10, 0, 0, 0, 0, 0),
    alias("kGOST18", 0x200, 0, 0, 0, 0, 0),
    alias("aRSA", 0, 0x1, 0, 0, 0, 0),
    alias("aDSS", 0, 0x2, 0, 0, 0, 0),
    alias("DSS", 0, 0x2, 0, 0, 0, 0),
    alias("aNULL", 0, 0x4, 0, 0, 0, 0),
    alias("aECDSA", 0, 0x8, 0, 0, 0, 0),
    alias("ECDSA", 0, 0x8, 0, 0, 0, 0),
    alias("aPSK", 0, 0x10, 0, 0, 0, 0),
    alias("aGOST01", 0, 0x20, 0, 0, 0, 0),
    alias("aGOST12", 0, 0x80, 0, 0, 0, 0),
    alias("aGOST", 0, 0xA0, 0, 0, 0, 0),
    alias("aSRP", 0, 0x40, 0, 0, 0, 0),
    alias("EDH", 0x2, 0xFFFFFFFB, 0, 0, 0, 0),
    alias("DHE", 0x2, 0xFFFFFFFB, 0, 0, 0, 0),
    alias("EECDH", 0x4, 0xFFFFFFFB, 0, 0, 0, 0),
    alias("ECDHE", 0x4, 0xFFFFFFFB, 0, 0, 0, 0),
    alias("NULL", 0, 0, 0x20, 0, 0, 0),
    alias("RSA", 0x1, 0x1, 0, 0, 0, 0),
    alias("ADH", 0x2, 0x4, 0, 0, 0, 0),
    alias("AECDH", 0x4, 0x4, 0, 0, 0, 0),
    alias("PSK", 0x1C8, 0, 0, 0, 0, 0),
    alias("SRP", 0x20, 0, 0, 0, 0, 0),
    alias("3DES", 0, 0, 0x2, 0, 0, 0),
    alias("RC4", 0, 0, 0x4, 0, 0, 0),
    alias("RC2", 0, 0, 0x8, 0, 0, 0),
    alias("IDEA", 0, 0, 0x10, 0, 0, 0),
    alias("SEED", 0, 0, 0x800, 0, 0, 0),
    alias("eNULL", 0, 0, 0x20, 0, 0, 0),
    alias("GOST89", 0, 0, 0xC40400, 0, 0, 0),
    alias("AES128", 0, 0, 0x15040, 0, 0, 0),
    alias("AES256", 0, 0, 0x2A080, 0, 0, 0),
    alias("AES", 0, 0, 0x3F0C0, 0, 0, 0),
    alias("AESGCM", 0, 0, 0x3000, 0, 0, 0),
    alias("AESCCM", 0, 0, 0x3C000, 0, 0, 0),
    alias("AESCCM8", 0, 0, 0x30000, 0, 0, 0),
    alias("CAMELLIA128", 0, 0, 0x100, 0, 0, 0),
    alias("CAMELLIA256", 0, 0, 0x200, 0, 0, 0),
    alias("CAMELLIA", 0, 0, 0x300, 0, 0, 0),
    alias("CHACHA20", 0, 0, 0x80000, 0, 0, 0),
    alias("GOST2012-GOST8912-GOST8912", 0, 0, 0x40000, 0, 0, 0),
    alias("ARIA", 0, 0, 0x300000, 0, 0, 0),
    alias("ARIAGCM", 0, 0, 0x300000, 0, 0, 0),
    alias("ARIA128", 0, 0, 0x100000, 0, 0, 0),
    alias("ARIA256", 0, 0, 0x200000, 0, 0, 0),
    alias("CBC", 0, 0, 0xBDB, 0, 0, 0),
    alias("MD5", 0, 0, 0, 0x1, 0, 0),
    alias("SHA1", 0, 0, 0, 0x2, 0, 0),
    alias("SHA", 0, 0, 0, 0x2, 0, 0),
    alias("GOST94", 0, 0, 0, 0x4, 0, 0),
    alias("GOST89MAC", 0, 0, 0, 0x108, 0, 0),
    alias("SHA256", 0, 0, 0, 0x10, 0, 0),
    alias("SHA384", 0, 0, 0, 0x20, 0, 0),
    alias("GOST12", 0, 0, 0, 0x80, 0, 0),
    alias("TLSv1", 0, 0, 0, 0, 0x301, 0),
    alias("TLSv1.0", 0, 0, 0, 0, 0x301, 0),
    alias("TLSv1.2", 0, 0, 0, 0, 0x303, 0),
    alias("LOW", 0, 0, 0, 0, 0, 0x2),
    alias("MEDIUM", 0, 0, 0, 0, 0, 0x4),
    alias("HIGH", 0, 0, 0, 0, 0, 0x8),
    alias("EDH-DSS-DES-CBC3-SHA", 0x2, 0x2, 0x2, 0x2, 0, 0x8),
    alias("EDH-RSA-DES-CBC3-SHA", 0x2, 0x1, 0x2, 0x2, 0, 0x8),
};
constexpr size_t kAliasCount = sizeof kAliases / sizeof kAliases[0];
static_assert(kAliasCount == 77);

constexpr const char kDefaultRules[] = "ALL:!COMPLEMENTOFDEFAULT:!eNULL";
constexpr const char kDefaultTls13[] = "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";

bool word_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '=' || c == '_';
}
bool separator(char c) { return c == ':' || c == ' ' || c == ';' || c == ','; }

bool equal_nocase(const char *word, size_t len, const char *name) {
    return name != nullptr && std::strlen(name) == len && KOVREL_str_compare_nocase_n(word, name, len) == 0;
}

const SSL_CIPHER_SUITE *find_word(const SSL_CIPHER_SUITE *const *match, const char *word, size_t len) {
    for (; *match != nullptr; ++match) {
        if (equal_nocase(word, len, (*match)->name) || equal_nocase(word, len, (*match)->standard_name)) {
            return *match;
        }
    }
    return nullptr;
}

// Narrows the rule by one joined word's record; false discards the rule.
bool narrow(Rule &r, const SSL_CIPHER_SUITE *rec) {
    const auto mask = [](uint32_t &rule, uint32_t m) {
        if (m == 0) {
            return true;
        }
        rule = rule == 0 ? m : rule & m;
        return rule != 0;
    };
    if (!mask(r.kx, rec->kx_bits) || !mask(r.auth, rec->auth_bits) || !mask(r.enc, rec->enc_bits) ||
        !mask(r.mac, rec->mac_bits)) {
        return false;
    }
    if ((rec->strength_class & kClassLowBits) != 0) {
        if ((r.cls & kClassLowBits) != 0) {
            const uint32_t low = r.cls & rec->strength_class & kClassLowBits;
            if (low == 0) {
                return false;
            }
            r.cls = low | (r.cls & kClassNotDefault);
        } else {
            r.cls = rec->strength_class & kClassLowBits;
        }
    }
    r.cls |= rec->strength_class & kClassNotDefault;
    if (rec->valid != 0) {
        r.id = rec->id;
    } else if (rec->min_tls_version != 0) {
        if (r.version != 0 && r.version != rec->min_tls_version) {
            return false;
        }
        r.version = rec->min_tls_version;
    }
    return true;
}

// Applies the rules of a string; 0 after an error (a malformed word stops
// at once; an unknown special command fails the result after the rest).
int ssl_cipher_process_rulestr(const char *p, List &l, const SSL_CIPHER_SUITE *const *match, const CertView &cert) {
    int ok = 1;
    while (*p != '\0') {
        Action a = Action::add;
        switch (*p) {
        case '-':
            a = Action::del;
            ++p;
            break;
        case '+':
            a = Action::to_end;
            ++p;
            break;
        case '!':
            a = Action::kill;
            ++p;
            break;
        case '@':
            a = Action::special;
            ++p;
            break;
        default:
            if (separator(*p)) {
                ++p;
                continue;
            }
            break;
        }
        Rule r;
        bool keep = true;
        const char *word = p;
        size_t len = 0;
        for (;;) {
            word = p;
            while (word_char(*p)) {
                ++p;
            }
            len = size_t(p - word);
            if (len == 0) {
                KVRL_RAISE(ERR_LIB_SSL, SSL_R_INVALID_COMMAND);
                return 0;
            }
            if (a == Action::special) {
                break;
            }
            const bool joined = *p == '+';
            if (joined) {
                ++p;
            }
            const SSL_CIPHER_SUITE *rec = find_word(match, word, len);
            if (rec == nullptr || !narrow(r, rec)) {
                keep = false;
                break;
            }
            if (!joined) {
                break;
            }
        }
        if (a == Action::special) {
            if (len == 8 && KOVREL_str_compare_nocase_n(word, "STRENGTH", 8) == 0) {
                if (!strength_sort(l)) {
                    return 0;
                }
            } else if (len == 10 && std::strncmp(word, "SECLEVEL=", 9) == 0 && word[9] >= '0' && word[9] <= '5') {
                if (cert.security_level != nullptr) {
                    *cert.security_level = word[9] - '0';
                }
            } else {
                KVRL_RAISE(ERR_LIB_SSL, SSL_R_INVALID_COMMAND);
                ok = 0;
            }
            keep = false;  // the rest up to the separator is ignored
        } else if (keep) {
            ssl_cipher_rule_apply(r, a, -1, l);
            continue;
        }
        while (*p != '\0' && !separator(*p)) {
            ++p;
        }
    }
    return ok;
}

// The handshake digest's MAC bit of a TLS 1.3 suite is disabled, or its cipher.
bool tls13_unusable(const SSL_CIPHER_SUITE *c, const DisabledMasks &d) {
    if ((c->enc_bits & d.enc) != 0) {
        return true;
    }
    const size_t idx = c->digest_and_flags & 0xFF;
    return idx < kDigestTableSize && (kDigestTable[idx].mac_bit & d.mac) != 0;
}

int suite_id_order(const void *a, const void *b) {
    return ssl_cipher_ref_compare_ids(static_cast<const SSL_CIPHER_SUITE *const *>(a),
                                      static_cast<const SSL_CIPHER_SUITE *const *>(b));
}

bool append(KOVREL_SK *sk, const SSL_CIPHER_SUITE *c) { return KOVREL_sk_append(sk, c) > 0; }

using OwnedList = kvrl::Owned<KOVREL_SK, KOVREL_sk_release>;

bool is_tls13_suite(const SSL_CIPHER_SUITE *c, bool dtls) {
    return dtls ? c->min_dtls_version == kDTLS1_3 : c->min_tls_version == kTLS1_3;
}

}  // namespace

KOVREL_SK *ssl_suite_list_create(bool by_id) {
    return by_id ? KOVREL_sk_create_with_cmp(suite_id_order) : KOVREL_sk_create();
}

int ssl_rebuild_sorted_suite_list(KOVREL_SK **by_id, const KOVREL_SK *list) {
    OwnedList copy(KOVREL_sk_copy(list));
    if (copy == nullptr) {
        return 0;
    }
    (void)KOVREL_sk_set_comparator(copy.get(), suite_id_order);
    KOVREL_sk_order(copy.get());
    KOVREL_sk_release(*by_id);
    *by_id = copy.release();
    return 1;
}

KOVREL_SK *ssl_compile_cipher_list(const CipherEnv &env, KOVREL_SK *tls13, KOVREL_SK **cipher_list, KOVREL_SK **by_id,
                                   const char *rules, const CertView &cert) {
    if (rules == nullptr || cipher_list == nullptr || by_id == nullptr) {
        return nullptr;
    }
    // Suite B (RFC 6460): a leading keyword fixes the whole list.
    uint32_t flags = cert.flags != nullptr ? *cert.flags : 0;
    bool second_combination = false;
    struct SuiteB {
        const char *word;
        size_t len;
        uint32_t clear, set;
        bool c2;
    };
    static constexpr SuiteB kSuiteB[] = {
        {"SUITEB128ONLY", 13, kCertSuiteB128, kCertSuiteB128Los, false},
        {"SUITEB128C2", 11, 0, kCertSuiteB128, true},
        {"SUITEB128", 9, 0, kCertSuiteB128, false},
        {"SUITEB192", 9, kCertSuiteB128Los, kCertSuiteB192Los, false},
    };
    for (const SuiteB &b : kSuiteB) {
        if (KOVREL_str_compare_nocase_n(rules, b.word, b.len) == 0) {
            flags = (flags & ~b.clear) | b.set;
            second_combination = b.c2;
            if (cert.flags != nullptr) {
                *cert.flags = flags;
            }
            break;
        }
    }
    const uint32_t suiteb = flags & kCertSuiteB128;
    if (suiteb != 0) {
        if (!env.tls12_suites) {
            KVRL_RAISE(ERR_LIB_SSL, SSL_R_AT_LEAST_TLS_1_2_NEEDED_IN_SUITEB_MODE);
            return nullptr;
        }
        if (suiteb == kCertSuiteB192Los || second_combination) {
            rules = "ECDHE-ECDSA-AES256-GCM-SHA384";
        } else if (suiteb == kCertSuiteB128) {
            rules = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384";
        } else {
            rules = "ECDHE-ECDSA-AES128-GCM-SHA256";
        }
    }

    // The candidates, highest id first, all inactive.
    const int count = (env.cipher_count != nullptr ? env.cipher_count : ssl3_count_ciphers)();
    const auto at = env.cipher_at != nullptr ? env.cipher_at : ssl3_cipher_at;
    kvrl::OwnedBlock<Node> nodes(static_cast<Node *>(KVRL_ZALLOC(sizeof(Node) * (size_t(count) + 1))));
    if (nodes == nullptr) {
        return nullptr;
    }
    List l;
    size_t kept = 0;
    const DisabledMasks &d = env.disabled;
    for (int i = 0; i < count; ++i) {
        const SSL_CIPHER_SUITE *c = at(unsigned(i));
        if (c == nullptr || c->valid == 0 || (c->kx_bits & d.kx) != 0 || (c->auth_bits & d.auth) != 0 ||
            (c->enc_bits & d.enc) != 0 || (c->mac_bits & d.mac) != 0 ||
            (env.dtls ? c->min_dtls_version : c->min_tls_version) == 0) {
            continue;
        }
        Node *n = &nodes.get()[kept++];
        n->suite = c;
        n->prev = l.tail;
        (l.tail != nullptr ? l.tail->next : l.head) = n;
        l.tail = n;
    }

    // The default order: forward secrecy and AEAD first, then by strength.
    struct Step {
        Action a;
        Rule r;
    };
    const Step kDefaultOrder[] = {
        {Action::add, {.kx = kKxECDHE, .auth = kAuthECDSA}},
        {Action::add, {.kx = kKxECDHE}},
        {Action::del, {.kx = kKxECDHE}},
        {Action::add, {.enc = kEncAESGCM}},
        {Action::add, {.enc = kEncChaCha20Poly1305}},
        {Action::add, {.enc = kEncAESCCMAll | kEncAESCBC}},
        {Action::add, {}},
        {Action::to_end, {.mac = kMacMD5}},
        {Action::to_end, {.auth = kAuthNULL}},
        {Action::to_end, {.kx = kKxRSA}},
        {Action::to_end, {.kx = kKxPSK}},
        {Action::to_end, {.enc = kEncRC4}},
        {Action::special, {}},
        {Action::bump, {.version = kTLS1_2}},
        {Action::bump, {.mac = kMacAEAD}},
        {Action::bump, {.kx = kKxDHE | kKxECDHE}},
        {Action::bump, {.kx = kKxDHE | kKxECDHE, .mac = kMacAEAD}},
        {Action::del, {}},
    };
    for (const Step &s : kDefaultOrder) {
        if (s.a == Action::special) {
            if (!strength_sort(l)) {
                return nullptr;
            }
        } else {
            ssl_cipher_rule_apply(s.r, s.a, -1, l);
        }
    }

    // The match list: the candidates, then the aliases the context can serve.
    kvrl::OwnedBlock<const SSL_CIPHER_SUITE *> match(static_cast<const SSL_CIPHER_SUITE **>(
        KVRL_ZALLOC(sizeof(const SSL_CIPHER_SUITE *) * (size_t(count) + kAliasCount + 1))));
    if (match == nullptr) {
        return nullptr;
    }
    size_t m = 0;
    for (Node *n = l.head; n != nullptr; n = n->next) {
        match.get()[m++] = n->suite;
    }
    const auto usable = [](uint32_t mask, uint32_t disabled) { return mask == 0 || (mask & ~disabled) != 0; };
    for (const SSL_CIPHER_SUITE &a : kAliases) {
        if (usable(a.kx_bits, d.kx) && usable(a.auth_bits, d.auth) && usable(a.enc_bits, d.enc) &&
            usable(a.mac_bits, d.mac)) {
            match.get()[m++] = &a;
        }
    }

    int ok;
    if (KOVREL_str_compare_nocase_n(rules, "DEFAULT", 7) == 0) {
        ok = ssl_cipher_process_rulestr(kDefaultRules, l, match.get(), cert);
        rules += 7;
        if (*rules == ':') {
            ++rules;
        }
        if (ok && *rules != '\0') {
            ok = ssl_cipher_process_rulestr(rules, l, match.get(), cert);
        }
    } else {
        ok = ssl_cipher_process_rulestr(rules, l, match.get(), cert);
    }
    if (!ok) {
        return nullptr;
    }

    // The TLS 1.3 suites first, then the active candidates.
    OwnedList result(ssl_suite_list_create(false));
    if (result == nullptr) {
        return nullptr;
    }
    if (tls13 != nullptr) {
        for (int i = 0; i < KOVREL_sk_count(tls13);) {
            const SSL_CIPHER_SUITE *c = ssl_suite_at(tls13, i);
            if (tls13_unusable(c, d)) {
                (void)KOVREL_sk_remove_at(tls13, i);
                continue;
            }
            if (!append(result.get(), c)) {
                return nullptr;
            }
            ++i;
        }
    }
    for (Node *n = l.head; n != nullptr; n = n->next) {
        if (n->active && !append(result.get(), n->suite)) {
            return nullptr;
        }
    }
    if (!ssl_rebuild_sorted_suite_list(by_id, result.get())) {
        return nullptr;
    }
    KOVREL_sk_release(*cipher_list);
    *cipher_list = result.release();
    return *cipher_list;
}

int ssl_count_pre_tls13_ciphers(const KOVREL_SK *list, int dtls) {
    int n = 0;
    for (int i = 0; i < KOVREL_sk_count(list); ++i) {
        const SSL_CIPHER_SUITE *c = ssl_suite_at(list, i);
        if (dtls == 0) {
            n += c->min_tls_version > 0 && c->min_tls_version < kTLS1_3;
            continue;
        }
        int v = c->min_dtls_version;
        if (v <= 0 || v == kDTLS1_3) {
            continue;
        }
        if (v == kDTLSBad) {
            v = 0xFF00;
        }
        n += v > kDTLS1_3;
    }
    return n;
}

int ssl_set_cipher_list_checked(const CipherEnv &env, KOVREL_SK *tls13, KOVREL_SK **cipher_list, KOVREL_SK **by_id,
                                const char *rules, const CertView &cert) {
    if (cipher_list == nullptr || by_id == nullptr) {
        return 0;
    }
    // The compiled lists are installed as they are; a list without a suite
    // below TLS 1.3 is still reported, since a peer that cannot speak 1.3
    // finds nothing in it.
    if (ssl_compile_cipher_list(env, tls13, cipher_list, by_id, rules, cert) == nullptr) {
        return 0;
    }
    const int count = (env.cipher_count != nullptr ? env.cipher_count : ssl3_count_ciphers)();
    if (count > 0 && ssl_count_pre_tls13_ciphers(*cipher_list, env.dtls ? 1 : 0) == 0) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_NO_CIPHER_MATCH);
        return 0;
    }
    return 1;
}

int set_ciphersuites(KOVREL_SK **tls13, const char *text) {
    if (tls13 == nullptr || text == nullptr) {
        return 0;
    }
    OwnedList list(ssl_suite_list_create(false));
    if (list == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_CRYPTO_LIB);
        return 0;
    }
    if (*text != '\0') {
        const char *p = text;
        for (;;) {
            const char *end = std::strchr(p, ':');
            const char *stop = end != nullptr ? end : p + std::strlen(p);
            const char *b = p;
            const char *e = stop;
            while (b < e && (*b == ' ' || *b == '\t' || *b == '\n' || *b == '\r' || *b == '\f' || *b == '\v')) {
                ++b;
            }
            while (e > b && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\n' || e[-1] == '\r' || e[-1] == '\f' ||
                             e[-1] == '\v')) {
                --e;
            }
            const size_t len = size_t(e - b);
            if (len > 0 && len < 80) {
                char name[80];
                std::memcpy(name, b, len);
                name[len] = '\0';
                const SSL_CIPHER_SUITE *c = ssl3_tls13_cipher_by_standard_name(name);
                bool dup = false;
                for (int i = 0; c != nullptr && i < KOVREL_sk_count(list.get()); ++i) {
                    dup = dup || ssl_suite_at(list.get(), i)->id == c->id;
                }
                if (c != nullptr && !dup && !append(list.get(), c)) {
                    KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
                    return 0;
                }
            }
            if (end == nullptr) {
                break;
            }
            p = end + 1;
        }
        if (KOVREL_sk_count(list.get()) == 0) {
            KVRL_RAISE(ERR_LIB_SSL, SSL_R_NO_CIPHER_MATCH);
            return 0;
        }
    }
    KOVREL_sk_release(*tls13);
    *tls13 = list.release();
    return 1;
}

int ssl_merge_tls13_suites(const CipherEnv &env, KOVREL_SK **cipher_list, KOVREL_SK **by_id, const KOVREL_SK *tls13) {
    OwnedList copy(KOVREL_sk_copy(*cipher_list));
    if (copy == nullptr) {
        return 0;
    }
    while (KOVREL_sk_count(copy.get()) > 0 && is_tls13_suite(ssl_suite_at(copy.get(), 0), env.dtls)) {
        (void)KOVREL_sk_take_first(copy.get());
    }
    for (int i = KOVREL_sk_count(tls13) - 1; i >= 0; --i) {
        const SSL_CIPHER_SUITE *c = ssl_suite_at(tls13, i);
        if (tls13_unusable(c, env.disabled)) {
            continue;
        }
        if (KOVREL_sk_prepend(copy.get(), c) <= 0) {
            return 0;
        }
    }
    if (!ssl_rebuild_sorted_suite_list(by_id, copy.get())) {
        return 0;
    }
    KOVREL_sk_release(*cipher_list);
    *cipher_list = copy.release();
    return 1;
}

extern "C" {

const char *SSL_default_cipher_rules(void) { return kDefaultRules; }
const char *SSL_default_tls13_suites(void) { return kDefaultTls13; }

}  // extern "C"
