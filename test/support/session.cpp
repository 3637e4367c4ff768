/*
 * Opens the library in steps (base, interface, data base, task) and takes them back in reverse
 * order. A step that fails leaves the later members at their null or false defaults, so the
 * destructor undoes just what was reached. The nested scope swaps the same data base in and out
 * around a piece of work.
 */
#include "test/support/session.h"

#include <hostos/system.h>

#include <kovrel/vossik.h>

#include "internal/opener_data.h"

namespace kvrl_test {

Session::Session(bool setup_task) noexcept : setup_task_(setup_task) {
    base_ = kvrl_host_open_library(VOSSIK_LIBRARY_NAME, VOSSIK_LIBRARY_VERSION);
    if (base_ == nullptr) {
        return;
    }
    iface_ = static_cast<KovrelIFace *>(kvrl_host_get_interface(base_, "main", 1));
    if (iface_ == nullptr) {
        return;
    }
    saved_ = kvrl::data_base();
    kvrl::set_data_base(static_cast<char *>(iface_->Data.environment));
    if (setup_task) {
        const kvrl_tag_item tags[] = {{VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&errnum)}, {KVRL_TAG_END, 0}};
        task_ = iface_->vossik_init_task(iface_, tags) == 0;
    }
}

Session::~Session() {
    if (iface_ != nullptr) {
        if (task_) {
            iface_->vossik_cleanup_task(iface_, nullptr);
        }
        // The previous base goes back before the interface, whose environment the installed one
        // points to, is dropped.
        kvrl::set_data_base(saved_);
        kvrl_host_drop_interface(iface_);
    }
    if (base_ != nullptr) {
        kvrl_host_close_library(base_);
    }
}

uint32_t set_up_task_again(const Session &s, const kvrl_tag_item *tags) noexcept {
    s.iface()->vossik_cleanup_task(s.iface(), nullptr);
    return s.iface()->vossik_init_task(s.iface(), tags);
}

Session::Install::Install(const Session &s) noexcept : saved_(kvrl::data_base()) {
    kvrl::set_data_base(static_cast<char *>(s.iface()->Data.environment));
}

Session::Install::~Install() { kvrl::set_data_base(saved_); }

}  // namespace kvrl_test
