// Host stand-in for timer.device, locale.library and timezone.library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hostos {

struct MsgPort;
MsgPort *port_create(int signal);  // -1: any free signal
void port_delete(MsgPort *port);

struct TimeRequest;
// Opens timer.device unit 0 (time of day, waits) or 5 (entropy) with a
// request of the given size replying to the port.  Null on failure.
TimeRequest *timer_open(MsgPort *port, unsigned unit, size_t request_size);
void timer_close(TimeRequest *req);
// The system time: seconds since 1 January 1978, local time, and micros.
void timer_system_time(TimeRequest *req, uint64_t *seconds, uint32_t *micros);
// Waits (command 9) for the given time.
void timer_wait(TimeRequest *req, uint64_t seconds, uint32_t micros);
// Unit 5: entropy from the system.
size_t timer_entropy(TimeRequest *req, void *buf, size_t len);
// Unit 5's read-entropy command (12) as the device answers it: false for a
// device error, else true with the length the device reports transferred.
bool timer_read_entropy(TimeRequest *req, void *buf, size_t len, size_t *actual);

// The host process's fork generation: 0 in the process that loaded the
// library, raised in each child that a fork makes.
unsigned fork_generation();

// Offset of local time from UTC in minutes (UTC = local + offset * 60 s).
// timezone.library answers when present; else the default locale.
bool timezone_offset(int32_t *minutes);
bool locale_gmt_offset(int32_t *minutes);

namespace testing {
// Fixes the system time that timer.device reports (seconds since 1978).
void set_system_time(uint64_t seconds, uint32_t micros);
void clear_system_time();
// Fixes the offsets that timezone.library and the locale report.
void set_timezone_offset(int32_t minutes);
void set_locale_offset(int32_t minutes);
void clear_offsets();
// Makes timer.device fail to open.
void set_timer_available(bool available);
// Replaces unit 5's source: fn answers a read-entropy request as the
// device would (see timer_read_entropy); null restores the system's.
using entropy_fn = bool (*)(void *buf, size_t len, size_t *actual);
void set_entropy_source(entropy_fn fn);
}  // namespace testing

}  // namespace hostos
