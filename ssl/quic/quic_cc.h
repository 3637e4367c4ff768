// The congestion controller's operation table: the ACK manager reports
// every sent, acknowledged, lost or invalidated packet through it, the
// packetiser asks it how much may be sent.  Every operation takes the
// controller's state first.
#pragma once

#include "internal/core.h"

#include <kovrel/params.h>

#include <cstdint>

struct KVRL_CC_DATA;  // a controller's own state

struct KVRL_CC_ACK_INFO {
    KVRL_TIME_VALUE tx_time;
    uint32_t tx_size;
};

struct KVRL_CC_LOSS_INFO {
    KVRL_TIME_VALUE tx_time;
    uint32_t tx_size;
};

struct KVRL_CC_ECN_INFO {
    KVRL_TIME_VALUE largest_acked_time;
};

// Bit of on_data_lost_finished's flags.
constexpr uint32_t KVRL_CC_LOST_FLAG_PERSISTENT_CONGESTION = 1;

using KVRL_CC_NOW_FN = KVRL_TIME_VALUE (*)(void *arg);

struct KVRL_CC_METHOD {
    KVRL_CC_DATA *(*create)(KVRL_CC_NOW_FN now, void *now_arg);
    void (*destroy)(KVRL_CC_DATA *cc);
    void (*reset)(KVRL_CC_DATA *cc);
    int (*set_options)(KVRL_CC_DATA *cc, const KVRL_PARAM *params);
    int (*bind_diag)(KVRL_CC_DATA *cc, KVRL_PARAM *params);
    int (*unbind_diag)(KVRL_CC_DATA *cc, KVRL_PARAM *params);
    uint64_t (*get_send_allowance)(KVRL_CC_DATA *cc);
    KVRL_TIME_VALUE (*get_wakeup_deadline)(KVRL_CC_DATA *cc);
    int (*on_data_sent)(KVRL_CC_DATA *cc, uint64_t num_bytes);
    int (*on_data_acked)(KVRL_CC_DATA *cc, const KVRL_CC_ACK_INFO *info);
    int (*on_data_lost)(KVRL_CC_DATA *cc, const KVRL_CC_LOSS_INFO *info);
    int (*on_data_lost_finished)(KVRL_CC_DATA *cc, uint32_t flags);
    int (*on_data_invalidated)(KVRL_CC_DATA *cc, uint64_t num_bytes);
    int (*on_ecn)(KVRL_CC_DATA *cc, const KVRL_CC_ECN_INFO *info);
};
