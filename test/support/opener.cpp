/*
 * Opens the library, takes its "main" interface and makes that interface's data the current data
 * base until destruction, which undoes these steps in reverse; Install switches to an opener's
 * data for one scope.
 */
#include "test/support/opener.h"

#include <hostos/system.h>

#include <kovrel/vossik.h>

#include "internal/opener_data.h"

namespace kvrl_test {

Opener::Opener(bool setup_task) {
    base_ = kvrl_host_open_library(VOSSIK_LIBRARY_NAME, VOSSIK_LIBRARY_VERSION);
    if (base_ == nullptr) {
        ADD_FAILURE() << "cannot open the library";
        return;
    }
    iface_ = static_cast<KovrelIFace *>(kvrl_host_get_interface(base_, "main", 1));
    saved_ = kvrl::data_base();
    kvrl::set_data_base(static_cast<char *>(iface_->Data.environment));
    if (setup_task) {
        const kvrl_tag_item tags[] = {{VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&errnum)}, {KVRL_TAG_END, 0}};
        task_ = iface_->vossik_init_task(iface_, tags) == 0;
        EXPECT_TRUE(task_);
    }
}

Opener::~Opener() {
    if (iface_ != nullptr) {
        // task_ is true only if vossik_init_task returned 0, so a failed or skipped set-up gets no
        // cleanup call.
        if (task_) {
            iface_->vossik_cleanup_task(iface_, nullptr);
        }
        kvrl::set_data_base(saved_);
        kvrl_host_drop_interface(iface_);
    }
    if (base_ != nullptr) {
        kvrl_host_close_library(base_);
    }
}

// Saves whichever base is current, so nested Installs must end in reverse order to restore it.
Opener::Install::Install(const Opener &o) : saved_(kvrl::data_base()) {
    kvrl::set_data_base(static_cast<char *>(o.iface()->Data.environment));
}

Opener::Install::~Install() { kvrl::set_data_base(saved_); }

}  // namespace kvrl_test
