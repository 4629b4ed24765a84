/*
 * Runs the plugin host against two fake plugins whose entry points are plain functions registered
 * as symbols in a fake system, so no real library is needed. The host looks up those symbols,
 * opens each plugin at its chosen point and passes calls on by type. The fakes note what they
 * receive in g_rec and answer with g_v1_result or g_v3_result, which a test sets before the call.
 * The longest test follows one set through loading, opening, calls, an inherited per-client group
 * and closing, in that order; the others cover combined results, names, load failures and logging.
 */
#include "core/plugin.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/env_set.h"
#include "core/misc.h"
#include "host/fake/fake_system.h"
#include "tests/unit/support.h"

namespace kelmar {
namespace {

using kelmar::testing::fatal_exit;
// Fatal messages throw fatal_exit in these tests.
struct log_capture : kelmar::testing::log_capture {
  log_capture() : kelmar::testing::log_capture(0, true) {}
};


// What the fake plugins saw.
struct record {
  std::vector<std::string> calls;     // "<plugin> <type> <argv...>"
  std::vector<std::string> envs;      // environment of the last call
  // The first two count per-client contexts, which only the v3 plugin has; closed counts the close
  // calls of both plugins together.
  int constructed = 0, destroyed = 0, closed = 0;
};
// Global because the plugin entry points are plain C callbacks. The fixture resets it, and the two
// results below, before each test.
record g_rec;
int g_v1_result = CORVANE_PLUGIN_FUNC_SUCCESS;
int g_v3_result = CORVANE_PLUGIN_FUNC_SUCCESS;

// Stops at the null entry, as argv does, and gives an empty string for a null array.
std::string join(const char* const* v) {
  std::string s;
  for (int i = 0; v && v[i]; ++i) s += (i ? " " : "") + std::string(v[i]);
  return s;
}

// A plugin with only the first interface version, for the up hook and learn-address.
corvane_plugin_handle_t v1_open(unsigned* mask, const char* argv[], const char*[]) {
  g_rec.calls.push_back("v1 open " + join(argv));
  *mask = CORVANE_PLUGIN_MASK(CORVANE_PLUGIN_UP) | CORVANE_PLUGIN_MASK(CORVANE_PLUGIN_LEARN_ADDRESS);
  return &g_rec;
}
int v1_func(corvane_plugin_handle_t, const int type, const char* argv[], const char* envp[]) {
  g_rec.calls.push_back("v1 " + std::to_string(type) + " " + join(argv));
  // Cleared first, so the list shows just the latest call to the v1 plugin; the v3 function does
  // not touch it.
  g_rec.envs.clear();
  for (int i = 0; envp[i]; ++i) g_rec.envs.emplace_back(envp[i]);
  return g_v1_result;
}
void v1_close(corvane_plugin_handle_t) { ++g_rec.closed; }

// A v3 plugin with per-client contexts and a return list.
int v3_open(const int, corvane_plugin_args_open_in const* in, corvane_plugin_args_open_return* out) {
  g_rec.calls.push_back("v3 open " + join(in->argv));
  out->type_mask = CORVANE_PLUGIN_MASK(CORVANE_PLUGIN_LEARN_ADDRESS) |
                   CORVANE_PLUGIN_MASK(CORVANE_PLUGIN_CLIENT_CONNECT_V2) | CORVANE_PLUGIN_MASK(CORVANE_PLUGIN_ENABLE_PF);
  out->handle = &g_rec;
  return CORVANE_PLUGIN_FUNC_SUCCESS;
}
int v3_func(const int, corvane_plugin_args_func_in const* in, corvane_plugin_args_func_return* out) {
  // The mark shows that the host passed a per-client context along with the call.
  g_rec.calls.push_back("v3 " + std::to_string(in->type) + " " + join(in->argv) +
                        (in->per_client_context ? " [client]" : ""));
  if (in->type == CORVANE_PLUGIN_CLIENT_CONNECT_V2) {
    // The entry and its strings come from the C allocator and are handed over through return_list;
    // the plugin does not keep or free them. calloc zeroes whatever is not set here, so the list
    // has a single entry.
    auto* l = static_cast<corvane_plugin_string_list*>(std::calloc(1, sizeof(corvane_plugin_string_list)));
    l->name = strdup("config");
    l->value = strdup("push \"route 10.9.0.0 255.255.255.0\"");
    *out->return_list = l;
  }
  return g_v3_result;
}
void v3_close(corvane_plugin_handle_t) { ++g_rec.closed; }
void* v3_ctor(corvane_plugin_handle_t) {
  ++g_rec.constructed;
  // Any non-null pointer will do as a context, since v3_func only checks that there is one. It
  // points into g_rec, so the destructor has nothing to free and just counts.
  return &g_rec.constructed;
}
void v3_dtor(corvane_plugin_handle_t, void*) { ++g_rec.destroyed; }
// Asks to be opened at the later point. The v1 plugin has no such function and is opened at
// PRE_DAEMON in the test below.
int v3_point() { return CORVANE_PLUGIN_INIT_POST_UID_CHANGE; }

struct Plugins : ::testing::Test {
  host::FakeSystem sys;
  // Declared after sys because it holds a pointer to it: members are destroyed in reverse order,
  // so the fake system outlives its use as host.
  host::ScopedHost scoped{&sys};
  plugin_option_list list;
  // The plugin's own path comes first and a null ends the array. "one word" is a single argument
  // and must not be split at its space.
  const char* v1_argv[3] = {"/p/v1.so", "one word", nullptr};
  const char* v3_argv[2] = {"/p/v3.so", nullptr};

  void SetUp() override {
    g_rec = record{};
    g_v1_result = g_v3_result = CORVANE_PLUGIN_FUNC_SUCCESS;
    auto& v1 = sys.libs["/p/v1.so"].syms;
    v1["corvane_plugin_open_v1"] = reinterpret_cast<void*>(v1_open);
    v1["corvane_plugin_func_v1"] = reinterpret_cast<void*>(v1_func);
    v1["corvane_plugin_close_v1"] = reinterpret_cast<void*>(v1_close);
    auto& v3 = sys.libs["/p/v3.so"].syms;
    v3["corvane_plugin_open_v3"] = reinterpret_cast<void*>(v3_open);
    v3["corvane_plugin_func_v3"] = reinterpret_cast<void*>(v3_func);
    // A v3 plugin still exports its close function under the v1 name, and so too the per-client
    // and initialization point functions.
    v3["corvane_plugin_close_v1"] = reinterpret_cast<void*>(v3_close);
    v3["corvane_plugin_client_constructor_v1"] = reinterpret_cast<void*>(v3_ctor);
    v3["corvane_plugin_client_destructor_v1"] = reinterpret_cast<void*>(v3_dtor);
    v3["corvane_plugin_select_initialization_point_v1"] = reinterpret_cast<void*>(v3_point);
    list.n = 2;
    list.plugins[0] = plugin_option{"/p/v1.so", v1_argv};
    list.plugins[1] = plugin_option{"/p/v3.so", v3_argv};
  }
};

TEST(PluginCombine, results_of_several_plugins) {
  struct {
    int type;
    std::vector<int> results;
    int want;
  } cases[] = {
      {CORVANE_PLUGIN_UP, {}, CORVANE_PLUGIN_FUNC_SUCCESS},
      {CORVANE_PLUGIN_UP, {0, 0}, CORVANE_PLUGIN_FUNC_SUCCESS},
      {CORVANE_PLUGIN_AUTH_USER_PASS_VERIFY, {2, 0}, CORVANE_PLUGIN_FUNC_DEFERRED},
      {CORVANE_PLUGIN_AUTH_USER_PASS_VERIFY, {1, 2}, CORVANE_PLUGIN_FUNC_ERROR},
      {CORVANE_PLUGIN_AUTH_USER_PASS_VERIFY, {0, 7}, CORVANE_PLUGIN_FUNC_ERROR},   // unknown counts as error
      {CORVANE_PLUGIN_ENABLE_PF, {1, 0, 1}, CORVANE_PLUGIN_FUNC_SUCCESS},         // any success enables
      {CORVANE_PLUGIN_ENABLE_PF, {1, 2}, CORVANE_PLUGIN_FUNC_ERROR},
  };
  // Normally an error (1) beats deferred (2), which beats success (0), so {2, 0} is deferred and
  // {1, 2} an error. ENABLE_PF is the exception: one success is enough, and {1, 2} fails for lack
  // of one.
  for (const auto& c : cases)
    EXPECT_EQ(plugin_combine(c.type, c.results.data(), static_cast<int>(c.results.size())), c.want)
        << c.type << " with " << c.results.size() << " results";
}

TEST(PluginNames, types_and_masks) {
  EXPECT_STREQ(plugin_type_name(CORVANE_PLUGIN_CLIENT_CONNECT_V2), "PLUGIN_CLIENT_CONNECT");
  // Numbers without a name, 13 and -1 here, get a placeholder, so the result can be printed
  // without a check.
  EXPECT_STREQ(plugin_type_name(13), "PLUGIN_???");
  EXPECT_STREQ(plugin_type_name(-1), "PLUGIN_???");
  // Bits 0, 8 and 12 are set; the names follow in rising bit order. An empty mask gives an empty
  // string.
  EXPECT_EQ(plugin_mask_string(0x1 | 0x100 | 0x1000), "PLUGIN_UP|PLUGIN_LEARN_ADDRESS|PLUGIN_ROUTE_PREDOWN");
  EXPECT_EQ(plugin_mask_string(0), "");
}

TEST_F(Plugins, opened_at_their_point_called_by_version_and_closed) {
  log_capture log;
  // The verbosity is global, so it is saved here and put back at the end for the tests that
  // follow.
  const int verb = get_debug_level();
  set_debug_level(3, false);
  plugin_group* pl = plugin_list_new(&list);
  env_set* es = env_set_new();
  env_set_set(es, "password", "s3cret");
  env_set_set(es, "script_type", "up");

  // Goes through the whole list but opens just the plugins that chose this point, so the v3 plugin
  // needs the second call below.
  plugin_list_open(pl, &list, nullptr, es, CORVANE_PLUGIN_INIT_PRE_DAEMON);
  ASSERT_EQ(g_rec.calls, (std::vector<std::string>{"v1 open /p/v1.so one word"}));
  EXPECT_FALSE(plugin_defined(pl, CORVANE_PLUGIN_ENABLE_PF));   // v3 not open yet
  plugin_list_open(pl, &list, nullptr, es, CORVANE_PLUGIN_INIT_POST_UID_CHANGE);
  EXPECT_EQ(g_rec.calls.back(), "v3 open /p/v3.so");
  EXPECT_EQ(g_rec.constructed, 1);   // the top's own per-client context
  EXPECT_TRUE(log.has("PLUGIN_INIT: POST /p/v1.so '[one word]' intercepted=PLUGIN_UP|PLUGIN_LEARN_ADDRESS"));

  // The path goes first; the plugin gets the password but no script_type.
  arg_vector a;
  argv_printf(&a, "%s %d", "tun0", 1500);
  EXPECT_EQ(plugin_call(pl, CORVANE_PLUGIN_UP, &a, nullptr, es), CORVANE_PLUGIN_FUNC_SUCCESS);
  EXPECT_EQ(g_rec.calls.back(), "v1 0 /p/v1.so tun0 1500");
  EXPECT_NE(std::find(g_rec.envs.begin(), g_rec.envs.end(), "password=s3cret"), g_rec.envs.end());
  // The call removes script_type from es itself, so a caller that needs it afterwards has to set
  // it again.
  EXPECT_EQ(env_set_get(es, "script_type"), nullptr);

  // Both want learn-address: each is called, the results combine.
  g_v1_result = CORVANE_PLUGIN_FUNC_DEFERRED;
  const std::size_t before = g_rec.calls.size();
  EXPECT_EQ(plugin_call(pl, CORVANE_PLUGIN_LEARN_ADDRESS, nullptr, nullptr, es), CORVANE_PLUGIN_FUNC_DEFERRED);
  // Two more calls, one for each plugin: a deferred answer from the first does not keep the second
  // from being asked.
  EXPECT_EQ(g_rec.calls.size(), before + 2);
  g_v3_result = CORVANE_PLUGIN_FUNC_ERROR;
  EXPECT_EQ(plugin_call(pl, CORVANE_PLUGIN_LEARN_ADDRESS, nullptr, nullptr, es), CORVANE_PLUGIN_FUNC_ERROR);
  EXPECT_TRUE(log.has("PLUGIN_CALL: plugin function PLUGIN_LEARN_ADDRESS failed with status 1: /p/v3.so"));
  // A type no plugin wants is a success without a call.
  EXPECT_EQ(plugin_call(pl, CORVANE_PLUGIN_TLS_FINAL, nullptr, nullptr, es), CORVANE_PLUGIN_FUNC_SUCCESS);
  // ENABLE_PF goes to the v3 plugin alone, so its error leaves no success that could enable the
  // filter.
  EXPECT_FALSE(plugin_enable_pf(pl, es));   // the v3 plugin still answers error

  // A server client: its own per-client contexts over the shared set.
  plugin_group* child = plugin_list_inherit(pl);
  // The child adds one context, again from the v3 plugin only. Neither plugin is opened a second
  // time.
  EXPECT_EQ(g_rec.constructed, 2);
  g_v3_result = CORVANE_PLUGIN_FUNC_SUCCESS;
  plugin_return_set pr;
  EXPECT_EQ(plugin_call(child, CORVANE_PLUGIN_CLIENT_CONNECT_V2, nullptr, &pr, es), CORVANE_PLUGIN_FUNC_SUCCESS);
  EXPECT_EQ(g_rec.calls.back(), "v3 9 /p/v3.so [client]");
  EXPECT_EQ(plugin_return_values(pr, "config"),
            (std::vector<std::string>{"push \"route 10.9.0.0 255.255.255.0\""}));
  EXPECT_TRUE(plugin_return_values(pr, "other").empty());
  // The values were compared as copies in std::string, so the list that the plugin allocated can
  // now be released.
  plugin_return_free(&pr);
  // The child goes before its parent, since it works on the parent's set. Closing it destroys its
  // own context and leaves both plugins open.
  plugin_list_close(child);
  EXPECT_EQ(g_rec.destroyed, 1);
  EXPECT_EQ(g_rec.closed, 0);   // the set belongs to the top

  plugin_list_close(pl);
  EXPECT_EQ(g_rec.destroyed, 2);
  // Closing the top calls each plugin's close function once, and below each library is unloaded
  // once as well.
  EXPECT_EQ(g_rec.closed, 2);
  EXPECT_EQ(sys.libs["/p/v1.so"].closed, 1);
  EXPECT_EQ(sys.libs["/p/v3.so"].closed, 1);
  EXPECT_TRUE(log.has("PLUGIN_CLOSE: /p/v3.so"));
  env_set_free(es);
  set_debug_level(verb, false);
}

TEST_F(Plugins, load_failures_are_fatal_with_their_lines) {
  // Naming the key is enough to create the entry, so this library can be loaded but has no
  // symbols. "/p/missing.so" gets no entry and cannot be loaded at all.
  sys.libs["/p/bare.so"];   // a library without any entry point
  auto& noclose = sys.libs["/p/noclose.so"].syms;
  noclose["corvane_plugin_open_v1"] = reinterpret_cast<void*>(v1_open);
  noclose["corvane_plugin_func_v1"] = reinterpret_cast<void*>(v1_func);
  struct {
    const char* path;
    const char* line;
  } cases[] = {
      {"/p/missing.so", "PLUGIN_INIT: could not load plugin DLL: /p/missing.so"},
      {"/p/bare.so", "PLUGIN: symbol corvane_plugin_open_vX is undefined in plugin: /p/bare.so"},
      {"/p/noclose.so", "PLUGIN: could not find required symbol 'corvane_plugin_close_v1' in plugin DLL /p/noclose.so"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so a line from an earlier failure cannot satisfy this one.
    log_capture log;
    plugin_option_list one;
    one.n = 1;
    one.plugins[0] = plugin_option{c.path, nullptr};
    // The failure comes while the list is built, before any plugin is opened, so there is no group
    // to close afterwards.
    EXPECT_THROW(plugin_list_new(&one), fatal_exit) << c.path;
    EXPECT_TRUE(log.has(c.line)) << c.path;
  }
}

TEST_F(Plugins, relative_path_is_loaded_with_a_warning) {
  log_capture log;
  // Has the same symbols as the v1 plugin, so loading succeeds and the path is the one thing to
  // warn about.
  sys.libs["rel.so"] = sys.libs["/p/v1.so"];
  plugin_option_list one;
  one.n = 1;
  one.plugins[0] = plugin_option{"rel.so", nullptr};
  plugin_group* pl = plugin_list_new(&one);
  EXPECT_TRUE(log.has("WARNING: plugin 'rel.so' specified by a relative pathname"));
  // The group was loaded but never opened; closing must cope with that too.
  plugin_list_close(pl);
}

TEST(PluginLog, the_plugin_name_never_acts_as_a_format) {
  log_capture log;
  // If the name became part of the format, its %s would take 7 for a string pointer and its %n
  // would try to write through an argument.
  plugin_log(PLOG_NOTE, "odd%s%n%x", "value %d", 7);
  ASSERT_FALSE(log.lines.empty());
  EXPECT_NE(log.lines.back().find("PLUGIN odd%s%n%x: value 7"), std::string::npos);
  // The count is taken before the nameless message and must not change, as that message is dropped
  // at this verbosity.
  const std::size_t n = log.lines.size();
  plugin_log(PLOG_NOTE, nullptr, "nameless");   // shown only at verbosity 7
  EXPECT_EQ(log.lines.size(), n);
}

}  // namespace
}  // namespace kelmar
