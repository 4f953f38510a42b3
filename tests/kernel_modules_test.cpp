// Modules: load, unload, references, and the leftovers of each kind.
#include "tests/kernel_bed.hpp"

#include <string>
#include <vector>

namespace {

// Drives one fake module, and then a module together with a match, a rule and sockets, through the
// host's load, unload and leftovers calls. The module's init and exit add notes to the events
// list, and init returns whatever the test last stored in init_result, which is how a test chooses
// between a successful and a failed load.
int init_result;
int fake_init() {
  note("init");
  return init_result;
}
void fake_exit() {
  note("exit");
}
module fake{.name = "fake", .init = fake_init, .exit = fake_exit, .refcnt = 0};

using kernel_modules = kernel_test;

TEST_F(kernel_modules, load_runs_init_and_unload_runs_exit) {
  init_result = 0;
  ASSERT_EQ(kernel::load(&fake), 0);
  EXPECT_TRUE(kernel::loaded(&fake));
  EXPECT_EQ(kernel::load(&fake), -kernel::error::exist);
  EXPECT_EQ(kernel::leftovers(), "module fake still loaded\n");
  EXPECT_EQ(kernel::unload(&fake), 0);
  EXPECT_FALSE(kernel::loaded(&fake));
  EXPECT_EQ(kernel::unload(&fake), -kernel::error::noent);
  EXPECT_EQ(events, (std::vector<std::string>{"init", "exit"}));
}

TEST_F(kernel_modules, failed_init_leaves_the_module_unloaded) {
  init_result = -kernel::error::inval;
  EXPECT_EQ(kernel::load(&fake), -kernel::error::inval);
  EXPECT_FALSE(kernel::loaded(&fake));
  EXPECT_EQ(kernel::unload(&fake), -kernel::error::noent);
  EXPECT_EQ(events, std::vector<std::string>{"init"});
}

TEST_F(kernel_modules, leftovers_name_each_kind_of_object_left_behind) {
  init_result = 0;
  ASSERT_EQ(kernel::load(&fake), 0);
  sock *k = netlink_kernel_create(&init_net, protocol, 0, nullptr, nullptr, nullptr);
  ASSERT_EQ(xt_register_match(&probe_reg), 0);
  kernel::rule_spec r;
  r.matches = {probe(1)};
  ASSERT_EQ(kernel::append_rule(kernel::filter_table, kernel::input_chain, r), 0);
  {
    kernel::user_socket user(protocol, 0);
    EXPECT_EQ(kernel::leftovers(), "1 registered matches\n1 rules installed\n1 kernel sockets\n"
                                   "1 user sockets open\nmodule fake still loaded\n");
  }
  ASSERT_EQ(kernel::flush(kernel::filter_table), 0);
  xt_unregister_match(&probe_reg);
  sock_release(k->sk_socket);
  ASSERT_EQ(kernel::unload(&fake), 0);
}

} // namespace
