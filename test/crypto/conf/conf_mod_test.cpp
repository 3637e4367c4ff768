// Configuration modules: the registry, running the modules a configuration
// names, the module-run flags, loading files into a context, the start-up
// load, and the list and yes/no helpers.
#include "test/crypto/conf/conf_test.h"

#include "platform/host/emul68k.h"

#include "internal/conf.h"
#include "internal/init.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using kvrl_test::drain_errors;
using kvrl_test::has_error;
using kvrl_test::load_text;
using kvrl_test::newest_error;

// Registers small modules whose init and finish functions write to this log, runs configurations
// that name them, and compares the log with the expected calls. Modules::run parses text and hands
// it to CONF_modules_load, while the LoadPath tests mostly go through files and the start-up load.
// The log is global because the callbacks are plain functions; SetUp empties it, and a test that
// looks at a later phase clears it again. An instance whose init succeeded outlives its run and is
// finished by CONF_modules_end_all or CONF_modules_drop.
std::vector<std::string> g_events;

// Leaves marks on the instance for record_finish to check: its own address as user data and 7 as
// flags. The logged name is the key as written in the file, such as "kvtest.1", not the name the
// module was registered under.
int record_init(CONF_IMODULE *md, const CONF *) {
    g_events.push_back(std::string("init ") + CONF_imodule_name(md) + "=" + CONF_imodule_get_value(md));
    CONF_imodule_set_user_data(md, md);
    CONF_imodule_set_flags(md, 7);
    return 1;
}
void record_finish(CONF_IMODULE *md) {
    EXPECT_EQ(md, CONF_imodule_user_data(md));
    EXPECT_EQ(7u, CONF_imodule_flags(md));
    g_events.push_back(std::string("finish ") + CONF_imodule_name(md));
}
// Makes no checks on user data or flags, because failing_init, with which it is paired, sets
// neither.
void plain_finish(CONF_IMODULE *md) { g_events.push_back(std::string("finish ") + CONF_imodule_name(md)); }
// Returning 0 counts as failure. The value is left out of the log, so its entries differ from
// those of record_init.
int failing_init(CONF_IMODULE *md, const CONF *) {
    g_events.push_back(std::string("init ") + CONF_imodule_name(md));
    return 0;
}

class Modules : public kvrl_test::ConfFiles {
  protected:
    void SetUp() override {
        ConfFiles::SetUp();
        g_events.clear();
        ASSERT_EQ(1, CONF_module_add("kvtest", record_init, record_finish));
        ASSERT_EQ(1, CONF_module_add("kvfail", failing_init, plain_finish));
    }
    void TearDown() override {
        NCONF_free(conf_);
        ConfFiles::TearDown();
    }
    // Answers what CONF_modules_load answers: 1 for success, 0 when the section listing the
    // modules is missing, -1 when a module fails or is unknown. The errors are cleared between
    // parsing and loading, so what a test finds in the queue comes from the module run. The
    // configuration is kept until the next run or TearDown.
    int run(const std::string &text, const char *app = nullptr, uint32_t flags = 0) {
        NCONF_free(conf_);
        conf_ = load_text(text).conf;
        ERR_clear_all();
        return CONF_modules_load(conf_, app, flags);
    }
    CONF *conf_ = nullptr;
};

TEST_F(Modules, NothingNamedIsNothingToDo) {
    EXPECT_EQ(1, run("a=b\n"));
    EXPECT_EQ(0u, ERR_peek_newest_code());
    // No configuration at all counts as one that names no modules.
    EXPECT_EQ(1, CONF_modules_load(nullptr, nullptr, 0));
}

TEST_F(Modules, AMissingModuleSection) {
    EXPECT_EQ(0, run("kovrel_conf=mods\n"));
    const kvrl_test::Raised e = newest_error();
    EXPECT_EQ(ERR_PACK(ERR_LIB_CONF, CONF_R_KOVREL_CONF_REFERENCES_MISSING_SECTION), e.code);
    EXPECT_EQ("kovrel_conf=mods", e.data);
    // The silent flag drops the error but does not change the answer.
    EXPECT_EQ(0, run("kovrel_conf=mods\n", nullptr, CONF_MFLAGS_SILENT));
    EXPECT_EQ(0u, ERR_peek_newest_code());
}

TEST_F(Modules, TheApplicationNamesItsSection) {
    const std::string text = "app=mods\nkovrel_conf=other\n[mods]\nkvtest=a\n[other]\nkvtest=b\n";
    EXPECT_EQ(1, run(text, "app"));
    // The name "unknown" is not in the configuration, so this run succeeds without starting a
    // module. Only with CONF_MFLAGS_DEFAULT_SECTION, in the next call, does it fall back to
    // kovrel_conf. That is why four runs leave three events.
    EXPECT_EQ(1, run(text, "unknown"));
    EXPECT_EQ(1, run(text, "unknown", CONF_MFLAGS_DEFAULT_SECTION));
    EXPECT_EQ(1, run(text));
    EXPECT_EQ((std::vector<std::string>{"init kvtest=a", "init kvtest=b", "init kvtest=b"}), g_events);
}

// A key names its module up to its last ".", so one module can have
// several lines.
TEST_F(Modules, TheKeyUpToItsLastDotNamesTheModule) {
    // kvtest.1 is cut to kvtest and found, but kvtest.x.2 is cut only to kvtest.x, which is not
    // registered. Ignoring errors lets the run go on to kvtest=c, and the other flag keeps the
    // unknown name away from the shared-object loader.
    EXPECT_EQ(1, run("kovrel_conf=mods\n[mods]\nkvtest.1=a\nkvtest.x.2=b\nkvtest=c\n", nullptr,
                     CONF_MFLAGS_NO_DSO | CONF_MFLAGS_IGNORE_ERRORS))
        << ERR_reason_text(ERR_peek_newest_code());
    EXPECT_EQ((std::vector<std::string>{"init kvtest.1=a", "init kvtest=c"}), g_events) << "kvtest.x is no module";
}

// A key that is only the beginning of a module's name finds that module;
// the first registered module of that beginning wins.
TEST_F(Modules, AKeyFindsTheFirstModuleItBegins) {
    // Registration order matters here: kvtestm begins both names, and the module added first must
    // win. Had kvtestmore been chosen, failing_init would have logged the key without a value and
    // the run would have failed.
    ASSERT_EQ(1, CONF_module_add("kvtestmodule", record_init, nullptr));
    ASSERT_EQ(1, CONF_module_add("kvtestmore", failing_init, nullptr));
    EXPECT_EQ(1, run("kovrel_conf=mods\n[mods]\nkvtestm=x\nkvtestmodule.1=y\n", nullptr, CONF_MFLAGS_NO_DSO));
    EXPECT_EQ((std::vector<std::string>{"init kvtestm=x", "init kvtestmodule.1=y"}), g_events);
    // The match works in one direction only: a key longer than the module's name, here by one "s",
    // does not find it.
    EXPECT_EQ(-1, run("kovrel_conf=mods\n[mods]\nkvtestmodules=z\n", nullptr, CONF_MFLAGS_NO_DSO));
    const kvrl_test::Raised e = newest_error();
    EXPECT_EQ(ERR_PACK(ERR_LIB_CONF, CONF_R_UNKNOWN_MODULE_NAME), e.code);
    EXPECT_EQ("module=kvtestmodules", e.data);
}

// No module code is ever loaded: naming an unknown module fails, first
// in the shared-object loader, then for the shared object it would have
// come from.
TEST_F(Modules, UnknownModules) {
    EXPECT_EQ(-1, run("kovrel_conf=mods\n[mods]\nkvnone=sect\n[sect]\npath=Vossik:libs/x.so\n"));
    const char *data = nullptr;
    int flags = 0;
    // One unknown module queues three errors, read here from the oldest on. Each text is compared
    // before its entry is taken off the queue.
    EXPECT_EQ(ERR_PACK(ERR_LIB_DSO, DSO_R_FUNCTIONALITY_NOT_SUPPORTED), ERR_take_oldest_code());
    EXPECT_EQ(ERR_PACK(ERR_LIB_CONF, CONF_R_ERROR_LOADING_DSO), ERR_peek_oldest_with_data(&data, &flags));
    EXPECT_STREQ("module=kvnone, path=Vossik:libs/x.so", data);
    (void)ERR_take_oldest_code();
    EXPECT_EQ(ERR_PACK(ERR_LIB_CONF, CONF_R_UNKNOWN_MODULE_NAME), ERR_peek_oldest_with_data(&data, &flags));
    EXPECT_STREQ("module=kvnone", data);
    EXPECT_EQ(-1, run("kovrel_conf=mods\n[mods]\nkvnone=sect\n"));
    EXPECT_EQ(ERR_PACK(ERR_LIB_DSO, DSO_R_FUNCTIONALITY_NOT_SUPPORTED), ERR_take_oldest_code());
    EXPECT_EQ(ERR_PACK(ERR_LIB_CONF, CONF_R_ERROR_LOADING_DSO), ERR_peek_oldest_with_data(&data, &flags));
    // This time [sect] does not exist, so there is no path to read and the module's name is used
    // as the path.
    EXPECT_STREQ("module=kvnone, path=kvnone", data);
    // Both flags together leave no trace in the queue, but the answer is still -1.
    EXPECT_EQ(-1, run("kovrel_conf=mods\n[mods]\nkvnone=sect\n", nullptr, CONF_MFLAGS_NO_DSO | CONF_MFLAGS_SILENT));
    EXPECT_EQ(0u, ERR_peek_newest_code());
}

TEST_F(Modules, AFailingModuleStopsTheRunUnlessErrorsAreIgnored) {
    const std::string text = "kovrel_conf=mods\n[mods]\nkvfail=x\nkvtest=y\n";
    EXPECT_EQ(-1, run(text));
    // The finish function runs for an instance whose init failed, so it has to cope with one that
    // was only partly set up. kvtest, the next line of the section, is never reached.
    EXPECT_EQ((std::vector<std::string>{"init kvfail", "finish kvfail"}), g_events);
    const kvrl_test::Raised e = newest_error();
    EXPECT_EQ(ERR_PACK(ERR_LIB_CONF, CONF_R_MODULE_INITIALIZATION_ERROR), e.code);
    // The init function returned 0, yet the report shows -1, padded with blanks to eight
    // characters.
    EXPECT_EQ("module=kvfail, value=x retcode=-1      ", e.data);
    g_events.clear();
    EXPECT_EQ(1, run(text, nullptr, CONF_MFLAGS_IGNORE_ERRORS));
    EXPECT_EQ((std::vector<std::string>{"init kvfail", "finish kvfail", "init kvtest=y"}), g_events);
    EXPECT_EQ(0u, ERR_peek_newest_code()) << "the errors of an ignored failure are dropped";
    // With diagnostics on, the flag loses its effect.
    g_events.clear();
    // The setting in the file wins over the flag of the call: same modules and same flag as
    // before, but the run stops at kvfail.
    EXPECT_EQ(-1, run("config_diagnostics=1\n" + text, nullptr, CONF_MFLAGS_IGNORE_ERRORS));
    EXPECT_EQ((std::vector<std::string>{"init kvfail", "finish kvfail"}), g_events);
    // A failed module leaves no instance: ending them all finishes nothing.
    g_events.clear();
    CONF_modules_end_all();
    // The single finish belongs to the kvtest instance started by the run that ignored errors; it
    // outlived the later failing run. The kvfail instances were finished as they failed and do not
    // appear again.
    EXPECT_EQ((std::vector<std::string>{"finish kvtest"}), g_events);
}

TEST_F(Modules, InstancesFinishNewestFirst) {
    EXPECT_EQ(1, run("kovrel_conf=mods\n[mods]\nkvtest.a=1\nkvtest.b=2\n"));
    g_events.clear();
    CONF_modules_end_all();
    EXPECT_EQ((std::vector<std::string>{"finish kvtest.b", "finish kvtest.a"}), g_events);
    g_events.clear();
    // Finished instances are forgotten, so a second call has nothing to finish.
    CONF_modules_end_all();
    EXPECT_TRUE(g_events.empty());
}

// Dropping only the modules from shared objects keeps those registered by
// code; dropping all finishes the instances first.
TEST_F(Modules, Drop) {
    EXPECT_EQ(1, run("kovrel_conf=mods\n[mods]\nkvtest=1\n"));
    // With 0 the running instance is finished too, but kvtest stays registered, as the next run
    // shows without adding it again.
    CONF_modules_drop(0);
    EXPECT_EQ((std::vector<std::string>{"init kvtest=1", "finish kvtest"}), g_events);
    EXPECT_EQ(1, run("kovrel_conf=mods\n[mods]\nkvtest=2\n"));
    CONF_modules_drop(1);
    // After dropping all, the name is unknown. CONF_MFLAGS_NO_DSO makes the registry alone decide
    // the answer.
    EXPECT_EQ(-1, run("kovrel_conf=mods\n[mods]\nkvtest=3\n", nullptr, CONF_MFLAGS_NO_DSO));
    EXPECT_EQ((std::vector<std::string>{"init kvtest=1", "finish kvtest", "init kvtest=2", "finish kvtest"}), g_events);
}

// A copy of the count for the test to read. The count itself is kept in the module's user data, as
// an integer stored in the pointer, hence the type. It has to be global because a lambda that
// captures nothing is needed to pass as a function pointer.
uintptr_t g_count;

// A module's user data is the module's, shared by all its instances.
TEST_F(Modules, ModuleUserData) {
    g_count = 0;
    ASSERT_EQ(1, CONF_module_add(
                     "kvdata",
                     [](CONF_IMODULE *md, const CONF *) {
                         CONF_MODULE *m = CONF_imodule_module(md);
                         // A new module's user data is null and counts as 0, so the three
                         // instances store 1, 2 and 3. Data kept per instance would give 1 each
                         // time.
                         g_count = reinterpret_cast<uintptr_t>(CONF_module_user_data(m)) + 1;
                         CONF_module_set_user_data(m, reinterpret_cast<void *>(g_count));
                         return 1;
                     },
                     nullptr));
    EXPECT_EQ(1, run("kovrel_conf=mods\n[mods]\nkvdata.1=a\nkvdata.2=b\n"));
    // A second run carries on from the stored 2, so the user data belongs to the registered module
    // and not to one run.
    EXPECT_EQ(1, run("kovrel_conf=mods\n[mods]\nkvdata=c\n"));
    EXPECT_EQ(3u, g_count);
}

// Init and finish functions may be 68k code.
uint32_t m68k_init(hostos::M68kCpu &cpu) {
    // The argument arrives on the emulated stack as a 68k address and must be translated before
    // native code can use it.
    auto *md = reinterpret_cast<CONF_IMODULE *>(hostos::m68k_to_native(cpu.stack_arg(0)));
    g_events.push_back(std::string("68k init ") + CONF_imodule_get_value(md));
    return 1;
}
uint32_t m68k_finish(hostos::M68kCpu &cpu) {
    auto *md = reinterpret_cast<CONF_IMODULE *>(hostos::m68k_to_native(cpu.stack_arg(0)));
    g_events.push_back(std::string("68k finish ") + CONF_imodule_name(md));
    // A finish function has no result, so this value means nothing to the module code.
    return 0;
}

TEST_F(Modules, EmulatedInitAndFinish) {
    // The casts only fit the parameter types of CONF_module_add. The registered routines are to be
    // reached as 68k code, not called directly through these pointers.
    auto init = reinterpret_cast<CONF_init_fn>(hostos::m68k_register_routine(m68k_init));
    auto finish = reinterpret_cast<CONF_finish_fn>(hostos::m68k_register_routine(m68k_finish));
    ASSERT_EQ(1, CONF_module_add("kv68k", init, finish));
    EXPECT_EQ(1, run("kovrel_conf=mods\n[mods]\nkv68k=value\n"));
    CONF_modules_end_all();
    EXPECT_EQ((std::vector<std::string>{"68k init value", "68k finish kv68k"}), g_events);
}

std::vector<std::string> g_elements;
// Records one list element and asks for more, by returning 1, while fewer than *arg have been
// collected. An empty element arrives as null. The length must be used, because the element need
// not end with a zero byte: in "a:b:c" the first one is followed by ":".
int collect(const char *elem, int len, void *arg) {
    g_elements.push_back(elem != nullptr ? std::string(elem, static_cast<size_t>(len)) : "<null>");
    return g_elements.size() < static_cast<size_t>(*static_cast<int *>(arg)) ? 1 : 0;
}

TEST_F(Modules, ParseList) {
    struct Case {
        const char *list;
        int sep, nospc;
        std::vector<std::string> elements;
    };
    // With nospc set, blanks around an element are dropped, so one made up of blanks alone, as in
    // "a, ,b", becomes null. Without it they stay part of the element. An empty list still yields
    // one null element, and a separator at either end adds one there.
    const Case cases[] = {
        {" alpha , beta ", ',', 1, {"alpha", "beta"}},
        {" alpha , beta ", ',', 0, {" alpha ", " beta "}},
        {"", ',', 1, {"<null>"}},
        {"a,", ',', 1, {"a", "<null>"}},
        {",a", ',', 1, {"<null>", "a"}},
        {"a, ,b", ',', 1, {"a", "<null>", "b"}},
        {"a:b:c", ':', 0, {"a", "b", "c"}},
    };
    // Larger than the number of elements in any case, so collect never ends these lists early.
    int many = 100;
    for (const Case &c : cases) {
        g_elements.clear();
        EXPECT_EQ(1, CONF_parse_list(c.list, c.sep, c.nospc, collect, &many)) << c.list;
        EXPECT_EQ(c.elements, g_elements) << c.list;
    }
    // The first result of 0 or below is the answer.
    int two = 2;
    g_elements.clear();
    // After "a" one element is below the limit of two and the walk goes on. After "b" it is not,
    // so collect returns 0, which becomes the answer, and "c" is never passed on.
    EXPECT_EQ(0, CONF_parse_list("a,b,c", ',', 0, collect, &two));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), g_elements);
    ERR_clear_all();
    EXPECT_EQ(0, CONF_parse_list(nullptr, ',', 0, collect, &many));
    EXPECT_EQ(ERR_PACK(ERR_LIB_CONF, CONF_R_LIST_CANNOT_BE_NULL), ERR_peek_newest_code());
    // A separator of 0 is refused, as it would be the same as the end of the string.
    EXPECT_EQ(0, CONF_parse_list("a", 0, 0, collect, &many));
    EXPECT_EQ(ERR_PACK(ERR_LIB_CONF, ERR_R_PASSED_INVALID_ARGUMENT), ERR_peek_newest_code());
}

TEST_F(Modules, YesAndNoWords) {
    struct Case {
        const char *text;
        int value;  // -1: refused
    };
    // Words are accepted in all lower or all upper case only. Mixed case, a trailing blank and
    // numbers other than 0 and 1 are refused.
    const Case cases[] = {{"1", 1},   {"yes", 1},   {"YES", 1},   {"true", 1}, {"TRUE", 1},  {"on", 1},
                          {"ON", 1},  {"0", 0},     {"no", 0},    {"NO", 0},   {"false", 0}, {"FALSE", 0},
                          {"off", 0}, {"OFF", 0},   {"On", -1},   {"Yes", -1}, {"True", -1}, {"2", -1},
                          {"", -1},   {"yes ", -1}, {nullptr, -1}};
    for (const Case &c : cases) {
        // 5 is neither yes nor no, so a refusal that wrote to the variable would show.
        int v = 5;
        EXPECT_EQ(c.value >= 0 ? 1 : 0, kvrl::conf::kvrl_conf_parse_bool(c.text, &v)) << (c.text ? c.text : "null");
        EXPECT_EQ(c.value >= 0 ? c.value : 5, v) << (c.text ? c.text : "null");
    }
}

TEST_F(Modules, TheDefaultFile) {
    set_env("KOVREL_CONF", nullptr);
    char *name = CONF_get1_default_file_name();
    EXPECT_STREQ("Vossik:kovrel.cnf", name);
    // The caller owns the name in both cases, whether it is the default or comes from the
    // environment, and frees it with KOVREL_free.
    KOVREL_free(name);
    set_env("KOVREL_CONF", "Vossik:other.cnf");
    name = CONF_get1_default_file_name();
    EXPECT_STREQ("Vossik:other.cnf", name);
    KOVREL_free(name);
}

// Inherits the kvtest and kvfail registrations and the event log, and groups the tests that load
// from files under a name of their own.
class LoadPath : public Modules {};

TEST_F(LoadPath, AMissingFile) {
    ERR_clear_all();
    EXPECT_EQ(1, CONF_modules_load_path("Vossik:none.cnf", nullptr, CONF_MFLAGS_IGNORE_MISSING_FILE));
    EXPECT_EQ(0u, ERR_peek_newest_code());
    EXPECT_EQ(0, CONF_modules_load_path("Vossik:none.cnf", nullptr, 0));
    // The whole queue is searched, so the check does not depend on this error being the newest.
    EXPECT_TRUE(has_error(drain_errors(), ERR_LIB_CONF, CONF_R_NO_SUCH_FILE));
}

TEST_F(LoadPath, SuccessLeavesNoErrors) {
    put("k.cnf", "kovrel_conf=mods\n[mods]\nkvtest=a\n");
    ERR_clear_all();
    EXPECT_EQ(1, CONF_modules_load_path("Vossik:k.cnf", nullptr, 0));
    EXPECT_EQ(0u, ERR_peek_newest_code());
    EXPECT_EQ((std::vector<std::string>{"init kvtest=a"}), g_events);
}

// Ignoring return codes makes the answer 1 and takes back the errors of
// what failed; without it the errors stay.
TEST_F(LoadPath, IgnoredReturnCodesTakeTheErrorsBack) {
    put("bad.cnf", "a=1\n[broken\n");
    put("fail.cnf", "kovrel_conf=mods\n[mods]\nkvfail=x\n");
    ERR_clear_all();
    EXPECT_EQ(1, CONF_modules_load_path("Vossik:bad.cnf", nullptr, CONF_MFLAGS_IGNORE_RETURN_CODES));
    EXPECT_EQ(0u, ERR_peek_newest_code());
    EXPECT_EQ(0, CONF_modules_load_path("Vossik:bad.cnf", nullptr, 0));
    const kvrl_test::Raised e = newest_error();
    EXPECT_EQ(ERR_PACK(ERR_LIB_CONF, CONF_R_MISSING_CLOSE_SQUARE_BRACKET), e.code);
    EXPECT_EQ("line 2", e.data);
    ERR_clear_all();
    // CONF_MFLAGS_DEFAULT hides a failing module just as the ignore flag hid the bad file above.
    EXPECT_EQ(1, CONF_modules_load_path("Vossik:fail.cnf", nullptr, CONF_MFLAGS_DEFAULT));
    EXPECT_EQ(0u, ERR_peek_newest_code());
    EXPECT_EQ(-1, CONF_modules_load_path("Vossik:fail.cnf", nullptr, 0));
    EXPECT_TRUE(has_error(drain_errors(), ERR_LIB_CONF, CONF_R_MODULE_INITIALIZATION_ERROR));
}

// A file that turns diagnostics on makes the loaders tell the truth.
TEST_F(LoadPath, DiagnosticsSetByTheFile) {
    put("diag.cnf", "config_diagnostics=1\nkovrel_conf=mods\n[mods]\nkvfail=x\n");
    // The same flags gave 1 for the same failing module in the test above. Only the
    // config_diagnostics line in the file makes the difference.
    EXPECT_EQ(-1, CONF_modules_load_path("Vossik:diag.cnf", nullptr, CONF_MFLAGS_DEFAULT));
    EXPECT_TRUE(has_error(drain_errors(), ERR_LIB_CONF, CONF_R_MODULE_INITIALIZATION_ERROR));
}

// The start-up load runs once per opener, through KOVREL_init_crypto with
// or without settings and through direct calls alike.
TEST_F(LoadPath, TheStartUpLoadRunsOnce) {
    put("k.cnf", "kovrel_conf=mods\n[mods]\nkvtest=startup\n");
    KOVREL_INIT_CONFIG *settings = KOVREL_INIT_CONFIG_new();
    ASSERT_NE(nullptr, settings);
    ASSERT_EQ(1, KOVREL_INIT_CONFIG_set_filename(settings, "Vossik:k.cnf"));
    ASSERT_EQ(1, KOVREL_INIT_CONFIG_set_appname(settings, nullptr));
    KOVREL_INIT_CONFIG_set_flags(settings, CONF_MFLAGS_DEFAULT);
    // Of the four calls that follow, this one loads the file and the others answer 1 without
    // loading. A second load would add another event to the log.
    EXPECT_EQ(1, KOVREL_init_crypto(KOVREL_INITOPT_CONFIG, settings));
    EXPECT_EQ(1, KOVREL_init_crypto(KOVREL_INITOPT_CONFIG, settings));
    EXPECT_EQ(1, kvrl_config_int(settings));
    EXPECT_EQ(1, kvrl_config_int(nullptr));
    // The settings stay with the caller and are freed after the last call that is given them.
    KOVREL_INIT_CONFIG_free(settings);
    KOVREL_INIT_CONFIG_free(nullptr);
    EXPECT_EQ((std::vector<std::string>{"init kvtest=startup"}), g_events);
}

TEST_F(LoadPath, TheStartUpLoadReadsKovrelConf) {
    put("k.cnf", "kovrel_conf=mods\n[mods]\nkvtest=from the environment\n");
    set_env("KOVREL_CONF", "Vossik:k.cnf");
    // Without settings, the file is the one named by KOVREL_CONF.
    EXPECT_EQ(1, KOVREL_init_crypto(KOVREL_INITOPT_CONFIG, nullptr));
    EXPECT_EQ((std::vector<std::string>{"init kvtest=from the environment"}), g_events);
}

TEST_F(LoadPath, WithoutAFileTheStartUpSucceeds) {
    set_env("KOVREL_CONF", nullptr);
    ERR_clear_all();
    // No file is put in place under the default name, and at start-up that is neither a failure
    // nor worth an error.
    EXPECT_EQ(1, KOVREL_init_crypto(KOVREL_INITOPT_CONFIG, nullptr));
    EXPECT_EQ(0u, ERR_peek_newest_code());
}

TEST_F(LoadPath, SkippingTheConfigurationMarksItLoaded) {
    put("k.cnf", "kovrel_conf=mods\n[mods]\nkvtest=a\n");
    set_env("KOVREL_CONF", "Vossik:k.cnf");
    // The file exists and would log an event if it were read. Skipping counts as the one load, so
    // the two later requests answer 1 and leave it alone.
    EXPECT_EQ(1, KOVREL_init_crypto(KOVREL_INITOPT_SKIP_CONFIG, nullptr));
    EXPECT_EQ(1, kvrl_config_int(nullptr));
    EXPECT_EQ(1, KOVREL_init_crypto(KOVREL_INITOPT_CONFIG, nullptr));
    EXPECT_TRUE(g_events.empty());
}

// A module that asks for the configuration while it is being loaded (as
// the object identifier module does through its lookups) gets an answer at
// once, without a second load.
int reentering_init(CONF_IMODULE *, const CONF *) {
    g_events.push_back("reentering");
    // The inner call's answer becomes the module's own result, so a refusal there would count as a
    // failed init.
    return KOVREL_init_crypto(KOVREL_INITOPT_CONFIG, nullptr);
}

TEST_F(LoadPath, AModuleAskingForTheConfigurationDoesNotLoadItAgain) {
    ASSERT_EQ(1, CONF_module_add("kvreenter", reentering_init, nullptr));
    put("k.cnf", "kovrel_conf=mods\n[mods]\nkvreenter=a\nkvtest=b\n");
    set_env("KOVREL_CONF", "Vossik:k.cnf");
    EXPECT_EQ(1, KOVREL_init_crypto(KOVREL_INITOPT_CONFIG, nullptr));
    // One "reentering" entry shows that the inner request did not start another load, and the
    // kvtest entry that the outer load went on afterwards.
    EXPECT_EQ((std::vector<std::string>{"reentering", "init kvtest=b"}), g_events);
}

int g_alloc_countdown = -1;  // the allocation that fails, counted from 0; -1: none
void *counting_alloc(size_t n, const char *, int) {
    // The counter is lowered after the comparison, so reaching 0 fails a single allocation and
    // leaves -1, which switches the failure off again. Starting from 2, two allocations would
    // succeed and the third would fail.
    if (g_alloc_countdown >= 0 && g_alloc_countdown-- == 0) {
        return nullptr;
    }
    return std::malloc(n);
}
// Resizing and releasing must use the same C allocator as counting_alloc, since they are handed
// its blocks.
void *plain_resize(void *p, size_t n, const char *, int) { return std::realloc(p, n); }
void plain_release(void *p, const char *, int) { std::free(p); }

// The built-in registration answers what the last registration answered.
TEST(ConfModulesFailure, TheBuiltinRegistrationAnswersTheLastOne) {
    kvrl_test::Opener opener(false);
    opener.run([] {
        // The hooks go in before the first library call of this opener, so that blocks released
        // later were also allocated through them.
        ASSERT_TRUE(CRYPTO_mem_set_hooks(counting_alloc, plain_resize, plain_release));
        ASSERT_EQ(1, CONF_module_add("kvfirst", nullptr, nullptr));  // the registry is set up
        g_alloc_countdown = 0;                                       // the first module's name cannot be copied
        // Still 1, although the first built-in module could not be registered: a later
        // registration succeeded, and its answer is the one returned. Callers cannot take 1 to
        // mean that all modules were added.
        EXPECT_EQ(1, KOVREL_add_builtin_conf_modules());
        g_alloc_countdown = -1;
    });
}

}  // namespace
