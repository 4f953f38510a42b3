// Rule files: any bytes are read as a rule file; a file read without a
// bad line is installed into the hosted module, which is then unloaded
// and must leave nothing behind.
#include "frontend/install.hpp"
#include "frontend/rules.hpp"
#include "frontend/session.hpp"

#include <cstdio>
#include <cstdlib>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char *>(data), size));
  diagnostics errors;
  rule_set set = parse_rules("rules", in, errors);
  if (!errors.empty())
    return 0;
  std::string left;
  {
    module_session session;
    std::vector<installed_rule> installed;
    (void)install_rules("rules", set, installed);
    left = session.shut_down();
  }
  if (!left.empty()) {
    std::fprintf(stderr, "left behind after unloading the module:\n%s", left.c_str());
    std::abort();
  }
  return 0;
}
