// The platform UI method's reader and writer as application code calls
// them: from outside every entry, with no data base of the library (or
// another one) installed.  The entries find the calling task's record,
// whose opener's library base leads back onto that opener's data.  Also
// the 68k entries of UI_get_default_method and UI_get_builtin_method,
// which answer the method's 68k record.
#include "platform/frame.h"

#include "internal/entry.h"
#include "internal/platform.h"
#include "internal/ui.h"

namespace {

using kvrl::m68k::from_reg;

template <int (*Fn)(UI *, UI_STRING *)>
int reenter(library_base *base, UI *ui, UI_STRING *uis) {
    char *saved = kvrl::data_base();
    set_environment_base(base->lib.main_interface);
    const int r = Fn(ui, uis);
    kvrl::set_data_base(saved);
    return r;
}

template <int (*Reenter)(library_base *, UI *, UI_STRING *), int (*Fn)(UI *, UI_STRING *)>
int enter(UI *ui, UI_STRING *uis) {
    if (task_record *rec = current_task_record()) {
        return Reenter(rec->opener_base, ui, uis);
    }
    // A task that made no set-up call has no record to lead anywhere: it
    // runs on the data installed, and without any the call fails.
    return kvrl::data_base() != nullptr ? Fn(ui, uis) : 0;
}

}  // namespace

namespace kvrl::ui {

extern "C" int vossik_ui_reenter_read(library_base *base, UI *ui, UI_STRING *uis) {
    return reenter<vossik_ui_read_string>(base, ui, uis);
}

extern "C" int vossik_ui_reenter_write(library_base *base, UI *ui, UI_STRING *uis) {
    return reenter<vossik_ui_write_string>(base, ui, uis);
}

extern "C" int vossik_ui_read_entry(UI *ui, UI_STRING *uis) {
    return enter<vossik_ui_reenter_read, vossik_ui_read_string>(ui, uis);
}

extern "C" int vossik_ui_write_entry(UI *ui, UI_STRING *uis) {
    return enter<vossik_ui_reenter_write, vossik_ui_write_string>(ui, uis);
}

extern "C" kvrl_m68k_reg vossik_ui_read_entry_68k(kvrl_m68k_reg *r) {
    return static_cast<kvrl_m68k_reg>(
        vossik_ui_read_entry(from_reg<UI *>(r[kvrl::m68k::kA0]), from_reg<UI_STRING *>(r[kvrl::m68k::kA0 + 1])));
}

extern "C" kvrl_m68k_reg vossik_ui_write_entry_68k(kvrl_m68k_reg *r) {
    return static_cast<kvrl_m68k_reg>(
        vossik_ui_write_entry(from_reg<UI *>(r[kvrl::m68k::kA0]), from_reg<UI_STRING *>(r[kvrl::m68k::kA0 + 1])));
}

}  // namespace kvrl::ui

extern "C" {

kvrl_m68k_reg kvrl_m68k_UI_get_default_method(kvrl_m68k_reg *r) {
    kvrl::EntryGuard guard(kvrl::m68k::main_interface(r));
    return kvrl::m68k::to_reg(r, kvrl::ui::UI_get_default_method_68k());
}

kvrl_m68k_reg kvrl_m68k_UI_get_builtin_method(kvrl_m68k_reg *r) {
    kvrl::EntryGuard guard(kvrl::m68k::main_interface(r));
    return kvrl::m68k::to_reg(r, kvrl::ui::UI_get_builtin_method_68k());
}

}  // extern "C"
