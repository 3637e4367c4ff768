// The CMP client (RFC 4210, RFC 9480, polling as in RFC 9483 section 4.4):
// one checked exchange per request, polling after "waiting" answers, the
// certificate, revocation and general-message transactions and the
// default certificate confirmation.
#include "internal/cmp.h"

#include <kovrel/asn1.h>
#include <kovrel/crmf.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>
#include <kovrel/x509v3.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/platform.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

using Msg = kvrl::Owned<KVRL_CMP_MSG, KVRL_CMP_MSG_free>;
using Text = kvrl::OwnedBlock<char>;

// Shared size for the stack buffers that hold status text, errorDetails and polling reasons. Text
// that doesn't fit is left out rather than grown into a heap buffer.
constexpr size_t kStatusBuf = 1024;

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

bool is_crep_type(int t) { return t == KVRL_CMP_PKIBODY_IP || t == KVRL_CMP_PKIBODY_CP || t == KVRL_CMP_PKIBODY_KUP; }

// The texts of a list of UTF8Strings joined by sep into buf (size bytes);
// false when they do not fit.
bool join_texts(const KOVREL_SK *texts, const char *sep, char *buf, size_t size) {
    // Appends after whatever buf already holds, so the caller must pass an initialised,
    // NUL-terminated buffer. Texts copied before an overflow stay in buf and remain terminated, so
    // a caller that ignores the false result still gets the leading texts that fit.
    size_t used = std::strlen(buf);
    for (int i = 0; i < KOVREL_sk_count(texts); i++) {
        const auto *s = static_cast<const ASN1_UTF8STRING *>(KOVREL_sk_get(texts, i));
        const size_t len = static_cast<size_t>(ASN1_STRING_length(s));
        const size_t seplen = i > 0 ? std::strlen(sep) : 0;
        // The 1 reserves room for the terminator. With the 16-character prefix " with reason = '"
        // in buf and size 1023, a first text of up to 1006 bytes fits, because 16 + 0 + 1006 + 1 =
        // 1023.
        if (used + seplen + len + 1 > size) {
            return false;
        }
        if (seplen > 0) {
            std::memcpy(buf + used, sep, seplen);
            used += seplen;
        }
        // The string's own length drives the copy, as ASN.1 string data need not end in NUL. The
        // terminator is written separately below.
        std::memcpy(buf + used, ASN1_STRING_get0_data(s), len);
        used += len;
        buf[used] = '\0';
    }
    return true;
}

// Attaches the recorded PKIStatus text to an error. Callers raise their error first, so the text
// belongs to that entry. The status, failure bits and strings must already have been stored by
// record_status_info.
void add_status_text(const KVRL_CMP_CTX *ctx) {
    char buf[kStatusBuf];
    if (KVRL_CMP_CTX_snprint_PKIStatus(ctx, buf, sizeof(buf)) != nullptr) {
        ERR_append_data(1, buf);
    }
}

// The expected type is the callback argument the exchange hands over; a
// rejecting certificate response is excused whatever was asked for, also
// as the final answer to a pollReq.
int unprotected_exception(const KVRL_CMP_CTX *ctx, const KVRL_CMP_MSG *rep, int invalid_protection, int expected_type) {
    (void)expected_type;
    // Three results leave this callback: 1 excuses the missing or invalid protection, 0 grants no
    // exception, and -1 reports that no decision is possible because an argument is null or the
    // response lacks the expected element.
    if (ctx == nullptr || rep == nullptr) {
        return -1;
    }
    // Exceptions are opt-in through the context. Without the setting, even an unprotected error
    // message gets none.
    if (ctx->accept_unprotected_errors == 0) {
        return 0;
    }
    const char *kind = nullptr;
    const int type = KVRL_CMP_MSG_get_bodytype(rep);
    switch (type) {
    case KVRL_CMP_PKIBODY_IP:
    case KVRL_CMP_PKIBODY_CP:
    case KVRL_CMP_PKIBODY_KUP: {
        // ip, cp and kup bodies share one content type, so all of them are read through the ip
        // member. The same shortcut appears in says_waiting and cert_response.
        const KOVREL_SK *resps = rep->body->value.ip->response;
        if (KOVREL_sk_count(resps) != 1) {
            return -1;
        }
        const auto *crep = static_cast<const KVRL_CMP_CERTRESPONSE *>(KOVREL_sk_get(resps, 0));
        // Only a rejection is excused. A response that grants a certificate, or says waiting,
        // still needs valid protection.
        if (kvrl_cmp_pkisi_status_of(crep->status) != KVRL_CMP_PKISTATUS_rejection) {
            return 0;
        }
        kind = "CertRepMessage with rejection status";
        break;
    }
    case KVRL_CMP_PKIBODY_RP: {
        // An empty status list yields null here and ends in -1 below, so element 0 is not read
        // from an empty list.
        const KVRL_CMP_PKISI *si =
            KOVREL_sk_count(rep->body->value.rp->status) > 0
                ? static_cast<const KVRL_CMP_PKISI *>(KOVREL_sk_get(rep->body->value.rp->status, 0))
                : nullptr;
        if (si == nullptr) {
            return -1;
        }
        if (kvrl_cmp_pkisi_status_of(si) != KVRL_CMP_PKISTATUS_rejection) {
            return 0;
        }
        kind = "revocation response message with rejection status";
        break;
    }
    case KVRL_CMP_PKIBODY_PKICONF:
        kind = "PKI Confirmation message";
        break;
    case KVRL_CMP_PKIBODY_ERROR:
        kind = "error response";
        break;
    default:
        return 0;
    }
    KVRL_CMP_LOG(WARNING, ctx, "ignoring %s protection of %s", invalid_protection != 0 ? "invalid" : "missing", kind);
    return 1;
}

// Copies a PKIStatusInfo into the context: status, failure bits and texts. The source message can
// be freed afterwards, which matters because the polling paths do just that. Returns 0 for a null
// argument, a negative status or a failed copy.
int record_status_info(KVRL_CMP_CTX *ctx, const KVRL_CMP_PKISI *si) {
    if (ctx == nullptr || si == nullptr) {
        return 0;
    }
    const int status = kvrl_cmp_pkisi_status_of(si);
    // Stored before the sign check, so a negative status also ends up in ctx->status while the
    // older failure bits and texts stay in place.
    ctx->status = status;
    if (status < 0) {
        return 0;
    }
    ctx->failInfoCode = kvrl_cmp_pkisi_failure_bits(si);
    KOVREL_SK *texts = KOVREL_sk_create();
    if (texts == nullptr) {
        return 0;
    }
    for (int i = 0; i < KOVREL_sk_count(si->statusString); i++) {
        const auto *s = static_cast<const ASN1_UTF8STRING *>(KOVREL_sk_get(si->statusString, i));
        if (kvrl_cmp_utf8_list_push_text(texts, reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)),
                                         ASN1_STRING_length(s)) == 0) {
            // The partly filled list still belongs to this function; ownership only moves to the
            // context with the set0 call at the end.
            kvrl::cmp::free_texts(texts);
            return 0;
        }
    }
    return kvrl_cmp_ctx_set0_statusString(ctx, texts);
}

// Restores message_timeout when an exchange ends.
struct TimeoutGuard {
    KVRL_CMP_CTX *ctx;
    int saved;
    // Stays false unless the timeout was actually shortened, so an untouched value isn't written
    // back.
    bool active = false;
    ~TimeoutGuard() {
        if (active) {
            ctx->message_timeout = saved;
        }
    }
};

// Performs one exchange: send, receive, check, then filter by body type. On 1 the caller owns
// *rep, which may be a "waiting" error instead of the expected type, or any non-error body when a
// pollRep was expected. On 0 *rep is null and an error message from the server has been turned
// into error-queue entries.
int send_receive_check(KVRL_CMP_CTX *ctx, const KVRL_CMP_MSG *req, KVRL_CMP_MSG **rep, int expected_type) {
    *rep = nullptr;
    const int req_type = KVRL_CMP_MSG_get_bodytype(req);
    // Requests for a pollRep or pkiConf continue a running transaction and must not restart its
    // clock. With transaction_timeout 60 and a first request at time 1000, the deadline is 1060; a
    // certConf sent at 1050 has 10 seconds left.
    const bool first = expected_type != KVRL_CMP_PKIBODY_POLLREP && expected_type != KVRL_CMP_PKIBODY_PKICONF;
    ctx->status = KVRL_CMP_STATUS_IN_TRANSFER;

    TimeoutGuard guard{ctx, ctx->message_timeout};
    if (ctx->transaction_timeout > 0) {
        const int64_t now = now_seconds();
        if (first) {
            ctx->deadline = now + ctx->transaction_timeout;
        }
        const int64_t time_left = ctx->deadline - now;
        if (time_left <= 0) {
            KVRL_RAISE(ERR_LIB_CMP, CMP_R_TOTAL_TIMEOUT);
            return 0;
        }
        // Keeps the narrowing cast to int below from overflowing.
        if (time_left > 2147483646) {
            KVRL_RAISE(ERR_LIB_CMP, CMP_R_INVALID_ARGS);
            return 0;
        }
        // A message timeout of 0 or less means no limit to the HTTP client;
        // under a transaction timeout the exchange gets at most the time left.
        if (ctx->message_timeout <= 0 || ctx->message_timeout > time_left) {
            guard.active = true;
            ctx->message_timeout = static_cast<int>(time_left);
        }
    }
    KVRL_CMP_CTX_log_errors(ctx);
    if (ctx->server != nullptr || ctx->transfer_cb != nullptr) {
        KVRL_CMP_LOG(INFO, ctx, "sending %s", kvrl_cmp_bodytype_name(req_type));
    }
    KVRL_CMP_MSG *resp =
        ctx->transfer_cb != nullptr ? kvrl::call_app(ctx->transfer_cb, ctx, req) : KVRL_CMP_MSG_http_perform(ctx, req);
    if (resp == nullptr) {
        // A transfer can fail simply because the shortened message timeout ran out. If the
        // deadline has passed by now, the failure is reported as a total timeout instead of a
        // transfer error.
        const bool timed_out = ctx->transaction_timeout > 0 && now_seconds() >= ctx->deadline;
        KVRL_RAISE_DATA(ERR_LIB_CMP, timed_out ? CMP_R_TOTAL_TIMEOUT : CMP_R_TRANSFER_ERROR,
                        "request sent: %s, expected response: %s", kvrl_cmp_bodytype_name(req_type),
                        kvrl_cmp_bodytype_name(expected_type));
        return 0;
    }
    // From here the response is freed on every return except the one that releases it to the
    // caller.
    Msg response(resp);
    ctx->status = KVRL_CMP_STATUS_CHECKING;
    const int type = KVRL_CMP_MSG_get_bodytype(resp);
    KVRL_CMP_LOG(INFO, ctx, "received %s%s", kvrl_cmp_bodytype_name(type),
                 kvrl_cmp_is_waiting_error(resp) != 0 ? " (waiting)" : "");
    // pollRep and pkiConf messages are skipped so that they don't replace the extraCerts kept from
    // an earlier response in the same transaction.
    if (type != KVRL_CMP_PKIBODY_POLLREP && type != KVRL_CMP_PKIBODY_PKICONF &&
        kvrl_cmp_ctx_set1_extraCertsIn(ctx, resp->extraCerts) == 0) {
        return 0;
    }
    if (kvrl_cmp_msg_check_update(ctx, resp, unprotected_exception, expected_type) == 0) {
        return 0;
    }
    // The response belongs to this transaction and answers this request: only
    // now may a MAC-protected certificate response's caPubs (ip, cp, kup or
    // ccp) become anchors.
    if (kvrl_cmp_trust_caPubs_of(ctx, resp) == 0) {
        return 0;
    }
    // Three kinds of answer pass: the expected type, any non-error body when polling (the final
    // response replaces the pollRep), and an error message with status waiting, which makes the
    // caller start polling. Callers therefore still have to look at the body type themselves.
    if (type == expected_type || (expected_type == KVRL_CMP_PKIBODY_POLLREP && type != KVRL_CMP_PKIBODY_ERROR) ||
        kvrl_cmp_is_waiting_error(resp) != 0) {
        *rep = response.release();
        return 1;
    }
    if (type == KVRL_CMP_PKIBODY_ERROR) {
        const KVRL_CMP_ERRORMSGCONTENT *emc = resp->body->value.error;
        (void)record_status_info(ctx, emc->pKIStatusInfo);
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_RECEIVED_ERROR);
        add_status_text(ctx);
        if (emc->errorCode != nullptr) {
            int64_t code = 0;
            if (ASN1_INTEGER_get_int64(&code, emc->errorCode) == 1) {
                char buf[40];
                // An errorCode of 10 gives "; errorCode: 0000000A". A negative code prints as 16
                // hex digits, which with the 13-character prefix and the terminator takes 30 of
                // the 40 bytes.
                std::snprintf(buf, sizeof(buf), "; errorCode: %08llX", static_cast<unsigned long long>(code));
                ERR_append_data(1, buf);
            }
        }
        if (KOVREL_sk_count(emc->errorDetails) > 0) {
            // Must start as an empty string because join_texts appends. Its result is ignored:
            // details that are too long are cut after the last text that fits.
            char buf[kStatusBuf] = "";
            (void)join_texts(emc->errorDetails, ", ", buf, sizeof(buf));
            ERR_append_data(2, "; errorDetails: ", buf);
        }
        if (ctx->status != KVRL_CMP_PKISTATUS_rejection) {
            KVRL_RAISE(ERR_LIB_CMP, CMP_R_UNEXPECTED_PKISTATUS);
            // A failed exchange must not leave the context at waiting, since KVRL_CMP_try_certreq
            // takes that status as a poll in progress and would send a pollReq instead of a new
            // request.
            if (ctx->status == KVRL_CMP_PKISTATUS_waiting) {
                ctx->status = KVRL_CMP_PKISTATUS_rejection;
            }
        }
    } else {
        KVRL_RAISE_DATA(ERR_LIB_CMP, CMP_R_UNEXPECTED_PKIBODY, "message type is '%s'", kvrl_cmp_bodytype_name(type));
    }
    return 0;
}

// Recognises both ways a server can defer: a certificate response whose entry for rid has status
// waiting, and an error message with status waiting. A missing entry counts as not waiting.
bool says_waiting(const KVRL_CMP_MSG *rep, int rid) {
    if (is_crep_type(KVRL_CMP_MSG_get_bodytype(rep))) {
        // The lookup here is only a probe, so a response without a matching entry is an ordinary
        // negative answer and not a failure of the transaction.
        kvrl::err::Mark quiet;
        const KVRL_CMP_CERTRESPONSE *crep = kvrl_cmp_certrepmessage_get0_certresponse(rep->body->value.ip, rid);
        return crep != nullptr && kvrl_cmp_pkisi_status_of(crep->status) == KVRL_CMP_PKISTATUS_waiting;
    }
    return kvrl_cmp_is_waiting_error(rep) != 0;
}

// Remembers the senderNonce of the request that was deferred. It must run before the first pollReq
// is built. poll_for_response clears the saved nonce on a final answer or a failure, but keeps it
// when it returns waiting, so a later call can continue the same transaction.
void keep_senderNonce_when_waiting(KVRL_CMP_CTX *ctx, const KVRL_CMP_MSG *rep, int rid) {
    if (says_waiting(rep, rid)) {
        (void)kvrl_cmp_ctx_set1_first_senderNonce(ctx, ctx->senderNonce);
    }
}

// Sends pollReqs until a final response arrives. With sleep non-zero it blocks for the checkAfter
// time between rounds; with sleep 0 it returns KVRL_CMP_TRY_CERTREQ_WAITING after the first
// pollRep and leaves the waiting to the caller through *checkAfter. On 1 the caller owns *rep,
// whose body type has not been matched against the original request.
int poll_for_response(KVRL_CMP_CTX *ctx, int sleep, int rid, KVRL_CMP_MSG **rep, int64_t *checkAfter) {
    *rep = nullptr;
    KVRL_CMP_LOG(INFO, ctx, "received 'waiting' PKIStatus, starting to poll for response");
    const auto fail = [ctx]() {
        (void)kvrl_cmp_ctx_set1_first_senderNonce(ctx, nullptr);
        return 0;
    };
    for (;;) {
        // The poll exchange overwrites ctx->status with its own progress values. Putting the old
        // value back after a successful exchange preserves waiting, which is what lets the next
        // KVRL_CMP_try_certreq call resume polling.
        const int saved = ctx->status;
        ctx->status = KVRL_CMP_STATUS_REQUEST;
        Msg preq(kvrl_cmp_pollReq_new(ctx, rid));
        KVRL_CMP_MSG *answer = nullptr;
        if (preq == nullptr || send_receive_check(ctx, preq.get(), &answer, KVRL_CMP_PKIBODY_POLLREP) == 0) {
            return fail();
        }
        Msg prep(answer);
        ctx->status = saved;
        if (KVRL_CMP_MSG_get_bodytype(answer) == KVRL_CMP_PKIBODY_POLLREP) {
            const KOVREL_SK *prc = answer->body->value.pollRep;
            // Only a single outstanding request is supported, so more than one pollRep entry ends
            // the transaction.
            if (KOVREL_sk_count(prc) > 1) {
                KVRL_RAISE(ERR_LIB_CMP, CMP_R_MULTIPLE_RESPONSES_NOT_SUPPORTED);
                return fail();
            }
            const KVRL_CMP_POLLREP *pollRep = kvrl_cmp_pollrepcontent_get0_pollrep(prc, rid);
            if (pollRep == nullptr) {
                return fail();
            }
            int64_t check_after = 0;
            if (pollRep->checkAfter == nullptr || ASN1_INTEGER_get_int64(&check_after, pollRep->checkAfter) != 1) {
                KVRL_RAISE(ERR_LIB_CMP, CMP_R_BAD_CHECKAFTER_IN_POLLREP);
                return fail();
            }
            // The range check comes before any arithmetic. A negative value would become huge in
            // the unsigned cast before sleeping, while 4294967 seconds is about 4.3e15 nanoseconds
            // and fits a uint64_t easily. Without sleeping the value is only handed to the caller,
            // so the wider limit applies.
            if (check_after < 0 || check_after > (sleep != 0 ? INT64_C(4294967) : INT64_C(2147483647))) {
                KVRL_RAISE_DATA(ERR_LIB_CMP, CMP_R_CHECKAFTER_OUT_OF_RANGE, "value = %lld",
                                static_cast<long long>(check_after));
                return fail();
            }
            char str[kStatusBuf] = "";
            if (pollRep->reason != nullptr) {
                std::strcpy(str, " with reason = '");
                // Passing one byte less than the buffer holds keeps room for the closing quote. If
                // the reasons don't fit, the whole text is dropped, so the log line has no
                // unbalanced quote.
                if (!join_texts(pollRep->reason, ", ", str, sizeof(str) - 1) || std::strlen(str) + 2 > sizeof(str)) {
                    str[0] = '\0';
                } else {
                    std::strcat(str, "'");
                }
            }
            KVRL_CMP_LOG(INFO, ctx, "received polling response%s; checkAfter = %lld seconds", str,
                         static_cast<long long>(check_after));
            if (ctx->transaction_timeout > 0) {
                // Two seconds are held back so that the next pollReq can still go out before the
                // deadline. With 10 seconds left and a checkAfter of 30, time_left is 8 and the
                // wait is cut to 8 seconds; with 2 or fewer left, polling stops.
                const int64_t time_left = ctx->deadline - 2 - now_seconds();
                if (time_left <= 0) {
                    // Replaces the restored waiting status, so a later KVRL_CMP_try_certreq starts
                    // a new request rather than polling a transaction that has expired.
                    ctx->status = KVRL_CMP_STATUS_IN_TRANSFER;
                    KVRL_RAISE(ERR_LIB_CMP, CMP_R_TOTAL_TIMEOUT);
                    return fail();
                }
                if (time_left < check_after) {
                    check_after = time_left;
                }
            }
            // Both messages are released before a sleep that may be long. pollRep points into
            // prep, so it must not be used after this.
            preq.reset();
            prep.reset();
            if (sleep != 0) {
                // Seconds times 1000 times 1000000 gives nanoseconds. The deadline is enforced
                // again by the next round's exchange.
                kvrl::sys::sleep_ns(static_cast<uint64_t>(check_after) * 1000 * 1000000ull);
                continue;
            }
            *checkAfter = check_after;
            return KVRL_CMP_TRY_CERTREQ_WAITING;
        }
        // Once polling has started, the server must defer with a pollRep. Another waiting status
        // is a protocol error, so the server is told and the transaction fails.
        if (says_waiting(answer, rid)) {
            (void)kvrl_cmp_report_error_to_server(ctx, KVRL_CMP_PKISTATUS_rejection,
                                                  1 << KVRL_CMP_PKIFAILUREINFO_badRequest, "polling already started", 0,
                                                  nullptr);
            KVRL_RAISE(ERR_LIB_CMP, CMP_R_UNEXPECTED_PKISTATUS);
            return fail();
        }
        KVRL_CMP_LOG(INFO, ctx, "received final response after polling");
        (void)kvrl_cmp_ctx_set1_first_senderNonce(ctx, nullptr);
        *rep = prep.release();
        return 1;
    }
}

// Wraps send_receive_check for exchanges in which the server may defer with a waiting error:
// revocation, general messages, certConf and error reports. It blocks while polling, and on 1 *rep
// has exactly expected_type. On 0 *rep is null.
int send_receive_also_delayed(KVRL_CMP_CTX *ctx, const KVRL_CMP_MSG *req, KVRL_CMP_MSG **rep, int expected_type) {
    if (send_receive_check(ctx, req, rep, expected_type) == 0) {
        return 0;
    }
    if (kvrl_cmp_is_waiting_error(*rep) != 0) {
        keep_senderNonce_when_waiting(ctx, *rep, -1);
        // While a confirmation is deferred, the failure bits and status texts recorded from the
        // certificate response are left as they are.
        if (expected_type != KVRL_CMP_PKIBODY_PKICONF) {
            (void)record_status_info(ctx, (*rep)->body->value.error->pKIStatusInfo);
        }
        KVRL_CMP_MSG_free(*rep);
        *rep = nullptr;
        int64_t check_after = 0;
        if (poll_for_response(ctx, 1, -1, rep, &check_after) <= 0) {
            KVRL_RAISE(ERR_LIB_CMP, CMP_R_POLLING_FAILED);
            return 0;
        }
    }
    // Needed after polling, because send_receive_check accepts any non-error body as an answer to
    // a pollReq.
    if (KVRL_CMP_MSG_get_bodytype(*rep) != expected_type) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_UNEXPECTED_PKIBODY);
        KVRL_CMP_MSG_free(*rep);
        *rep = nullptr;
        return 0;
    }
    return 1;
}

// The certificate-confirmation callback of the context, or the default.
int certConf_of(KVRL_CMP_CTX *ctx, X509 *cert, int fail_info, const char **text) {
    if (ctx->certConf_cb != nullptr) {
        return kvrl::call_app(ctx->certConf_cb, ctx, cert, fail_info, text);
    }
    return KVRL_CMP_certConf_cb(ctx, cert, fail_info, text);
}

// Evaluates a certificate response from start to end: records its status, polls if it is waiting,
// extracts the certificate, lets the callback judge it and sends the confirmation. Returns 1, 0 or
// KVRL_CMP_TRY_CERTREQ_WAITING. *resp may be replaced or become null along the way, so the caller
// must free the pointer it holds afterwards, not the one it passed in.
int cert_response(KVRL_CMP_CTX *ctx, int sleep, int rid, KVRL_CMP_MSG **resp, int64_t *checkAfter, int req_type,
                  int expected_type) {
    for (;;) {
        KVRL_CMP_MSG *rep = *resp;
        const int type = KVRL_CMP_MSG_get_bodytype(rep);
        const KVRL_CMP_PKISI *si = nullptr;
        const KVRL_CMP_CERTRESPONSE *crep = nullptr;
        if (is_crep_type(type)) {
            if (KOVREL_sk_count(rep->body->value.ip->response) > 1) {
                KVRL_RAISE(ERR_LIB_CMP, CMP_R_MULTIPLE_RESPONSES_NOT_SUPPORTED);
                return 0;
            }
            // crep, and si taken from it, are borrowed from rep and become invalid as soon as rep
            // is freed.
            crep = kvrl_cmp_certrepmessage_get0_certresponse(rep->body->value.ip, rid);
            if (crep == nullptr) {
                return 0;
            }
            // A PKCS#10 request is sent with rid -1, as it carries no request id of its own. The
            // id the server chose is taken over here, so polling and certConf refer to the same
            // one; -1 itself remains acceptable.
            if (rid == -1) {
                rid = kvrl_cmp_asn1_get_int(crep->certReqId);
                if (rid < -1) {
                    KVRL_RAISE(ERR_LIB_CMP, CMP_R_BAD_REQUEST_ID);
                    return 0;
                }
            }
            si = crep->status;
        } else if (type == KVRL_CMP_PKIBODY_ERROR) {
            si = rep->body->value.error->pKIStatusInfo;
        } else {
            KVRL_RAISE(ERR_LIB_CMP, CMP_R_UNEXPECTED_PKIBODY);
            return 0;
        }
        if (record_status_info(ctx, si) == 0) {
            return 0;
        }
        // Tested before the type checks, because a deferral may arrive as an error message as well
        // as a certificate response.
        if (ctx->status == KVRL_CMP_PKISTATUS_waiting) {
            KVRL_CMP_MSG_free(rep);
            *resp = nullptr;
            const int res = poll_for_response(ctx, sleep, rid, resp, checkAfter);
            if (res == KVRL_CMP_TRY_CERTREQ_WAITING) {
                return res;
            }
            if (res == 0) {
                KVRL_RAISE(ERR_LIB_CMP, CMP_R_POLLING_FAILED);
                return 0;
            }
            // The final response goes through the same checks from the top, which also derives si
            // and crep afresh from the new message.
            continue;
        }
        if (type == KVRL_CMP_PKIBODY_ERROR) {
            KVRL_RAISE(ERR_LIB_CMP, CMP_R_RECEIVED_ERROR);
            return 0;
        }
        if (type != expected_type) {
            KVRL_RAISE(ERR_LIB_CMP, CMP_R_UNEXPECTED_PKIBODY);
            return 0;
        }
        int fail_reason = 0;
        switch (ctx->status) {
        case KVRL_CMP_PKISTATUS_accepted:
            break;
        case KVRL_CMP_PKISTATUS_grantedWithMods:
            KVRL_CMP_LOG(WARNING, ctx, "received \"grantedWithMods\" for certificate");
            break;
        case KVRL_CMP_PKISTATUS_revocationWarning:
            KVRL_CMP_LOG(WARNING, ctx, "received \"revocationWarning\" - a revocation of the cert is imminent");
            break;
        case KVRL_CMP_PKISTATUS_revocationNotification:
            KVRL_CMP_LOG(WARNING, ctx, "received \"revocationNotification\" - a revocation of the cert has occurred");
            break;
        case KVRL_CMP_PKISTATUS_keyUpdateWarning:
            // For a key update request this status is acceptable, since the key is already being
            // updated. For other requests it counts as a failure.
            if (req_type != KVRL_CMP_PKIBODY_KUR) {
                fail_reason = CMP_R_ENCOUNTERED_KEYUPDATEWARNING;
            }
            break;
        case KVRL_CMP_PKISTATUS_rejection:
            KVRL_CMP_LOG(ERR, ctx, "received \"rejection\" status rather than cert");
            fail_reason = CMP_R_REQUEST_REJECTED_BY_SERVER;
            break;
        case KVRL_CMP_PKISTATUS_waiting:
            KVRL_CMP_LOG(ERR, ctx, "received \"waiting\" status for cert when actually aiming to extract cert");
            fail_reason = CMP_R_ENCOUNTERED_WAITING;
            break;
        default:
            KVRL_CMP_LOG(ERR, ctx, "received unsupported PKIStatus %d for certificate", ctx->status);
            fail_reason = CMP_R_UNKNOWN_PKISTATUS;
            break;
        }
        if (fail_reason != 0) {
            KVRL_RAISE(ERR_LIB_CMP, fail_reason);
            add_status_text(ctx);
            ERR_append_data(1, "; cannot extract certificate from response");
            return 0;
        }
        X509 *cert = kvrl_cmp_certresponse_get1_cert(ctx, crep);
        if (cert == nullptr) {
            KVRL_RAISE_DATA(ERR_LIB_CMP, CMP_R_CERTIFICATE_NOT_FOUND, "; cannot extract certificate from response");
            return 0;
        }
        // On success the context owns the certificate, and cert is used below as a borrowed
        // pointer. On failure it is still ours to free.
        if (kvrl_cmp_ctx_set0_newCert(ctx, cert) == 0) {
            X509_free(cert);
            return 0;
        }
        const KOVREL_SK *caPubs = rep->body->value.ip->caPubs;
        if (caPubs != nullptr && kvrl_cmp_ctx_set1_caPubs(ctx, caPubs) == 0) {
            return 0;
        }

        int fail_info = 0;
        const char *text = nullptr;
        // A certificate for a different public key is marked as refused before the callback runs.
        // The callback sees that mark and its return value replaces it; the default callback
        // passes a non-zero value through unchanged.
        EVP_PKEY *rkey = kvrl_cmp_ctx_get0_enroll_pubkey(ctx);
        if (rkey != nullptr && EVP_PKEY_compare_keys(rkey, X509_get0_pkey(cert)) != 1) {
            fail_info = 1 << KVRL_CMP_PKIFAILUREINFO_incorrectData;
            text = "public key in new certificate does not match our enrollment key";
        }
        fail_info = certConf_of(ctx, cert, fail_info, &text);
        Text subj(X509_NAME_oneline(X509_get0_subject(cert), nullptr, 0));
        if (fail_info != 0) {
            if (text == nullptr) {
                text = "CMP client did not accept it";
            }
            KVRL_CMP_LOG(ERR, ctx, "rejecting newly enrolled cert with subject: %s",
                         subj != nullptr ? subj.get() : "?");
        }
        // The certConf is also sent for a refused certificate, carrying fail_info and text, so
        // that the server learns of the refusal. It is left out when the context says so or when
        // the response header grants implicit confirmation.
        if (ctx->skip_cert_confirm == 0 && kvrl_cmp_hdr_grants_implicitConfirm(rep->header) == 0) {
            if (kvrl_cmp_confirm_cert(ctx, rid, fail_info, text) == 0) {
                return 0;
            }
        }
        if (fail_info != 0) {
            KVRL_RAISE_DATA(ERR_LIB_CMP, CMP_R_CERTIFICATE_NOT_ACCEPTED,
                            "rejecting newly enrolled cert with subject: %s; %s", subj != nullptr ? subj.get() : "?",
                            text);
            // Has to come after the confirmation, as kvrl_cmp_confirm_cert puts the earlier status
            // back when it succeeds.
            ctx->status = KVRL_CMP_STATUS_REJECTED_BY_CLIENT;
            return 0;
        }
        return 1;
    }
}

int expected_type_of(int req_type) {
    switch (req_type) {
    case KVRL_CMP_PKIBODY_IR:
        return KVRL_CMP_PKIBODY_IP;
    case KVRL_CMP_PKIBODY_KUR:
        return KVRL_CMP_PKIBODY_KUP;
    // Covers both cr and p10cr, which are answered with cp.
    default:
        return KVRL_CMP_PKIBODY_CP;
    }
}

// Builds and sends the certificate request; the response.
KVRL_CMP_MSG *initial_certreq(KVRL_CMP_CTX *ctx, int req_type, const KVRL_CRMF_MSG *crm, int rid) {
    // Leaves any earlier status behind, and the next step drops the previously enrolled
    // certificate, so a failed request can't be mistaken for one that delivered it.
    ctx->status = KVRL_CMP_STATUS_REQUEST;
    (void)kvrl_cmp_ctx_set0_newCert(ctx, nullptr);
    Msg req(kvrl_cmp_certreq_new(ctx, req_type, crm));
    if (req == nullptr) {
        return nullptr;
    }
    KVRL_CMP_MSG *rep = nullptr;
    if (send_receive_check(ctx, req.get(), &rep, expected_type_of(req_type)) == 0) {
        return nullptr;
    }
    keep_senderNonce_when_waiting(ctx, rep, rid);
    return rep;
}

}  // namespace

extern "C" {

// Sends an error message and waits for the pkiConf. Returns 1 only if the server acknowledged it,
// but ctx->status becomes KVRL_CMP_STATUS_REJECTED_BY_CLIENT either way.
int kvrl_cmp_report_error_to_server(KVRL_CMP_CTX *ctx, int status, int fail_info, const char *text, int64_t errorCode,
                                    const char *details) {
    ctx->status = KVRL_CMP_STATUS_REQUEST;
    kvrl::Owned<KVRL_CMP_PKISI, KVRL_CMP_PKISI_free> si(kvrl_cmp_statusinfo_new(status, fail_info, text));
    Msg error(si != nullptr ? kvrl_cmp_error_new(ctx, si.get(), errorCode, details, 0) : nullptr);
    KVRL_CMP_MSG *pkiconf = nullptr;
    const int res = error != nullptr && send_receive_also_delayed(ctx, error.get(), &pkiconf, KVRL_CMP_PKIBODY_PKICONF);
    KVRL_CMP_MSG_free(pkiconf);
    ctx->status = KVRL_CMP_STATUS_REJECTED_BY_CLIENT;
    return res ? 1 : 0;
}

int kvrl_cmp_confirm_cert(KVRL_CMP_CTX *ctx, int certReqId, int fail_info, const char *text) {
    // The exchange overwrites ctx->status. The certificate's status, such as grantedWithMods, is
    // restored only after a successful confirmation; on failure the status left by the exchange
    // shows how far it got.
    const int status = ctx->status;
    Msg certConf(kvrl_cmp_certConf_new(ctx, certReqId, fail_info, text));
    KVRL_CMP_MSG *pkiconf = nullptr;
    const int res =
        certConf != nullptr && send_receive_also_delayed(ctx, certConf.get(), &pkiconf, KVRL_CMP_PKIBODY_PKICONF);
    KVRL_CMP_MSG_free(pkiconf);
    if (res) {
        ctx->status = status;
    }
    return res ? 1 : 0;
}

// Default check of a new certificate. If certConf_cb_arg holds a trust store, the certificate must
// validate against it or it is refused with incorrectData. Without a store, chain building only
// serves to fill newChain and a failure there refuses nothing. A non-zero fail_info is returned as
// it came.
int KVRL_CMP_certConf_cb(KVRL_CMP_CTX *ctx, X509 *cert, int fail_info, const char **text) {
    (void)text;
    if (fail_info != 0 || ctx == nullptr || cert == nullptr) {
        return fail_info;
    }
    auto *out_trusted = static_cast<X509_STORE *>(ctx->certConf_cb_arg);
    KOVREL_SK *chain = nullptr;
    if (out_trusted == nullptr) {
        KVRL_CMP_LOG(DEBUG, ctx, "trying to build chain for newly enrolled cert");
        chain = X509_build_chain(cert, ctx->untrusted, nullptr, 0, ctx->libctx, ctx->propq);
    } else {
        KVRL_CMP_LOG(DEBUG, ctx, "validating newly enrolled cert");
        X509_STORE_CTX *csc = X509_STORE_CTX_new_ex(ctx->libctx, ctx->propq);
        if (csc != nullptr && X509_STORE_CTX_init(csc, out_trusted, cert, ctx->untrusted) == 1) {
            // Keep only the given check time, the skipped time checks, partial
            // chains and policy checks of the store's flags.
            (void)X509_VERIFY_PARAM_clear_flags(X509_STORE_CTX_get0_param(csc), 0xffd7ff7dUL);
            // chain stays null when the context can't be set up, verification fails, or the list
            // can't be created or filled. With a trust store each of these leads to refusal below.
            if (X509_verify_cert(csc) > 0 && (chain = KOVREL_sk_create()) != nullptr &&
                X509_add_certs(chain, X509_STORE_CTX_get0_chain(csc),
                               X509_ADD_FLAG_UP_REF | X509_ADD_FLAG_NO_DUP | X509_ADD_FLAG_NO_SS) == 0) {
                kvrl::cmp::free_certs(chain);
                chain = nullptr;
            }
        }
        X509_STORE_CTX_free(csc);
    }
    // newChain is meant to hold the issuers only, so the leaf is removed together with its
    // reference. The identity test matters because a self-signed leaf may already have been left
    // out.
    if (chain != nullptr && KOVREL_sk_count(chain) > 0 && KOVREL_sk_get(chain, 0) == cert) {
        X509_free(static_cast<X509 *>(KOVREL_sk_remove_at(chain, 0)));
    }
    if (out_trusted != nullptr) {
        if (chain == nullptr) {
            KVRL_CMP_LOG(ERR, ctx, "failed to validate newly enrolled cert");
            fail_info = 1 << KVRL_CMP_PKIFAILUREINFO_incorrectData;
        } else {
            KVRL_CMP_LOG(DEBUG, ctx, "success validating newly enrolled cert");
        }
    } else if (chain == nullptr) {
        KVRL_CMP_LOG(WARNING, ctx,
                     "could not build approximate chain for newly enrolled cert, resorting to received extraCerts");
        chain = KOVREL_sk_create();
        if (chain != nullptr && ctx->extraCertsIn != nullptr &&
            X509_add_certs(chain, ctx->extraCertsIn, X509_ADD_FLAG_UP_REF) == 0) {
            kvrl::cmp::free_certs(chain);
            chain = nullptr;
        }
    } else {
        KVRL_CMP_LOG(DEBUG, ctx, "success building approximate chain for newly enrolled cert");
    }
    (void)kvrl_cmp_ctx_set1_newChain(ctx, chain);
    // The context was given the chain through a set1 call, so this list and its references still
    // belong to this function.
    kvrl::cmp::free_certs(chain);
    return fail_info;
}

// Enrolls without sleeping, spread over several calls with the state held in ctx. If the server
// sends checkAfter 30, the call returns KVRL_CMP_TRY_CERTREQ_WAITING with *checkAfter = 30, and
// the application calls again after that time to send the next pollReq.
int KVRL_CMP_try_certreq(KVRL_CMP_CTX *ctx, int req_type, const KVRL_CRMF_MSG *crm, int64_t *checkAfter) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT);
        return KVRL_CMP_TRY_CERTREQ_FAILED;
    }
    const int rid = req_type == KVRL_CMP_PKIBODY_P10CR ? -1 : 0;
    KVRL_CMP_MSG *rep = nullptr;
    int64_t check_after = 0;
    if (ctx->status == KVRL_CMP_PKISTATUS_waiting) {
        // While polling, a negative req_type means the application gives up. The server is told,
        // and the result says whether it acknowledged the message.
        if (req_type < 0) {
            return kvrl_cmp_report_error_to_server(ctx, KVRL_CMP_PKISTATUS_rejection, 0, "polling aborted", 0,
                                                   "by application");
        }
        const int res = poll_for_response(ctx, 0, rid, &rep, &check_after);
        // Catches failure and waiting together. In either case there is no response to evaluate or
        // free.
        if (res <= 0) {
            if (res == KVRL_CMP_TRY_CERTREQ_WAITING && checkAfter != nullptr) {
                *checkAfter = check_after;
            }
            return res;
        }
    } else if ((rep = initial_certreq(ctx, req_type, crm, rid)) == nullptr) {
        return KVRL_CMP_TRY_CERTREQ_FAILED;
    }
    // cert_response frees the response it polls past and leaves the final one.
    const int res = cert_response(ctx, 0, rid, &rep, &check_after, req_type, expected_type_of(req_type));
    KVRL_CMP_MSG_free(rep);
    if (res == KVRL_CMP_TRY_CERTREQ_WAITING && checkAfter != nullptr) {
        *checkAfter = check_after;
    }
    return res;
}

// Blocking counterpart of KVRL_CMP_try_certreq: cert_response is told to sleep between polls, so
// the call returns only with a certificate or a failure.
X509 *KVRL_CMP_exec_certreq(KVRL_CMP_CTX *ctx, int req_type, const KVRL_CRMF_MSG *crm) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT);
        return nullptr;
    }
    const int rid = req_type == KVRL_CMP_PKIBODY_P10CR ? -1 : 0;
    KVRL_CMP_MSG *rep = initial_certreq(ctx, req_type, crm, rid);
    if (rep == nullptr) {
        return nullptr;
    }
    int64_t check_after = 0;
    const int res = cert_response(ctx, 1, rid, &rep, &check_after, req_type, expected_type_of(req_type));
    KVRL_CMP_MSG_free(rep);
    // The certificate is owned by ctx, so the caller must not free it. The next certificate
    // request on the same context drops it.
    return res > 0 ? ctx->newCert : nullptr;
}

int KVRL_CMP_exec_RR_ses(KVRL_CMP_CTX *ctx) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_INVALID_ARGS);
        return 0;
    }
    ctx->status = KVRL_CMP_STATUS_REQUEST;
    // The certificate to revoke can be named by the old certificate, by a PKCS#10 request, or by
    // serial number and issuer together. One of the two alone is not enough.
    if (ctx->oldCert == nullptr && ctx->p10CSR == nullptr && (ctx->serialNumber == nullptr || ctx->issuer == nullptr)) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_MISSING_REFERENCE_CERT);
        return 0;
    }
    Msg rr(kvrl_cmp_rr_new(ctx));
    KVRL_CMP_MSG *answer = nullptr;
    if (rr == nullptr || send_receive_also_delayed(ctx, rr.get(), &answer, KVRL_CMP_PKIBODY_RP) == 0) {
        return 0;
    }
    Msg rp(answer);
    const KVRL_CMP_REVREPCONTENT *rrep = answer->body->value.rp;
    // Only index 0 of the request and response is used, so the response must carry exactly one
    // status.
    if (KOVREL_sk_count(rrep->status) != 1) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_WRONG_RP_COMPONENT_COUNT);
        return 0;
    }
    const KVRL_CMP_PKISI *si = kvrl_cmp_revrepcontent_get_pkisi(rrep, 0);
    // Recorded before the switch so that the failure paths can add the server's status text to
    // their error.
    if (si == nullptr || record_status_info(ctx, si) == 0) {
        return 0;
    }
    const auto fail = [ctx](int reason) {
        KVRL_RAISE(ERR_LIB_CMP, reason);
        add_status_text(ctx);
        return 0;
    };
    switch (kvrl_cmp_pkisi_status_of(si)) {
    case KVRL_CMP_PKISTATUS_accepted:
        KVRL_CMP_LOG(INFO, ctx, "revocation accepted (PKIStatus=accepted)");
        break;
    case KVRL_CMP_PKISTATUS_grantedWithMods:
        KVRL_CMP_LOG(INFO, ctx, "revocation accepted (PKIStatus=grantedWithMods)");
        break;
    case KVRL_CMP_PKISTATUS_revocationWarning:
        KVRL_CMP_LOG(INFO, ctx, "revocation accepted (PKIStatus=revocationWarning)");
        break;
    case KVRL_CMP_PKISTATUS_revocationNotification:
        KVRL_CMP_LOG(WARNING, ctx, "revocation accepted (PKIStatus=revocationNotification)");
        break;
    case KVRL_CMP_PKISTATUS_rejection:
        return fail(CMP_R_REQUEST_REJECTED_BY_SERVER);
    case KVRL_CMP_PKISTATUS_waiting:
    case KVRL_CMP_PKISTATUS_keyUpdateWarning:
        return fail(CMP_R_UNEXPECTED_PKISTATUS);
    default:
        return fail(CMP_R_UNKNOWN_PKISTATUS);
    }
    // The list of revoked certificates is optional. If present, it must have one entry that names
    // the certificate asked for.
    if (KOVREL_sk_count(rrep->revCerts) > 0) {
        if (KOVREL_sk_count(rrep->revCerts) != 1) {
            return fail(CMP_R_WRONG_RP_COMPONENT_COUNT);
        }
        const KVRL_CRMF_CERTID *cid = kvrl_cmp_revrepcontent_get_CertId(rrep, 0);
        if (cid == nullptr) {
            return fail(CMP_R_MISSING_CERTID);
        }
        const auto *rd = static_cast<const KVRL_CMP_REVDETAILS *>(KOVREL_sk_get(rr->body->value.rr, 0));
        const KVRL_CRMF_CERTTEMPLATE *tmpl = rd->certDetails;
        const X509_NAME *issuer = KVRL_CRMF_CERTTEMPLATE_get0_issuer(tmpl);
        const ASN1_INTEGER *serial = KVRL_CRMF_CERTTEMPLATE_get0_serialNumber(tmpl);
        const X509_NAME *cid_issuer = KVRL_CRMF_CERTID_get0_issuer(cid);
        // Issuer and serial number are compared only if the request's template contained them. An
        // issuer that was requested but is missing from the response counts as a mismatch.
        if (issuer != nullptr && (cid_issuer == nullptr || X509_NAME_compare(issuer, cid_issuer) != 0)) {
            return fail(CMP_R_WRONG_CERTID_IN_RP);
        }
        if (serial != nullptr && ASN1_INTEGER_cmp(serial, KVRL_CRMF_CERTID_get0_serialNumber(cid)) != 0) {
            return fail(CMP_R_WRONG_SERIAL_IN_RP);
        }
    }
    // A missing crls field is accepted, but a present list must have exactly one entry, so an
    // empty one fails here, unlike an empty revCerts list.
    if (rrep->crls != nullptr && KOVREL_sk_count(rrep->crls) != 1) {
        return fail(CMP_R_WRONG_RP_COMPONENT_COUNT);
    }
    return 1;
}

KOVREL_SK *KVRL_CMP_exec_GENM_ses(KVRL_CMP_CTX *ctx) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_INVALID_ARGS);
        return nullptr;
    }
    ctx->status = KVRL_CMP_STATUS_REQUEST;
    Msg genm(kvrl_cmp_genm_from_ctx(ctx));
    KVRL_CMP_MSG *answer = nullptr;
    if (genm == nullptr || send_receive_also_delayed(ctx, genm.get(), &answer, KVRL_CMP_PKIBODY_GENP) == 0) {
        return nullptr;
    }
    Msg genp(answer);
    // A genp body has no PKIStatus of its own, so its arrival after the checks is recorded as
    // accepted.
    ctx->status = KVRL_CMP_PKISTATUS_accepted;
    KOVREL_SK *itavs = answer->body->value.genp;
    // The list moves to the caller. Without this reset, rp's counterpart here, genp, would free it
    // on return and the caller would hold a dangling pointer.
    answer->body->value.genp = nullptr;
    // A response without entries becomes an empty list, so that null can signal failure to the
    // caller. Null still results if this allocation fails.
    if (itavs == nullptr) {
        itavs = KOVREL_sk_create();
    }
    return itavs;
}

}  // extern "C"
