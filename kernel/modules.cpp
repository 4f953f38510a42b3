// Modules: loading runs a module's init, unloading its exit. A module stays
// loaded while anything holds a reference on it: a rule that uses one of
// its extensions, or an open user socket of a protocol whose kernel socket
// it created.
#include "kernel/standin.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace {

inline std::vector<const module *> &loaded_modules() {
  static auto *const state = new std::vector<const module *>{};
  return *state;
}

const char *name_of(const module *mod) {
  return mod->name != nullptr ? mod->name : "(unnamed)";
}

bool is_loaded(const module *mod) {
  const auto &mods = loaded_modules();
  return std::find(mods.begin(), mods.end(), mod) != mods.end();
}

} // namespace

namespace host {

// A load starts a fresh instance of the module, with no references held.
int load(module *mod) {
  if (is_loaded(mod))
    return -host::error::exist;
  mod->refcnt = 0;
  const int err = mod->init != nullptr ? mod->init() : 0;
  if (err == 0)
    loaded_modules().push_back(mod);
  return err;
}

int unload(module *mod) {
  if (!is_loaded(mod))
    return -host::error::noent;
  // A module with an init but no exit cannot be taken out again.
  if (mod->refcnt > 0 || (mod->init != nullptr && mod->exit == nullptr))
    return -host::error::busy;
  if (mod->exit != nullptr)
    mod->exit();
  auto &mods = loaded_modules();
  mods.erase(std::find(mods.begin(), mods.end(), mod));
  return 0;
}

bool loaded(const module *mod) {
  return is_loaded(mod);
}

} // namespace host

namespace standin {

void module_get(module *mod) {
  if (mod != nullptr)
    ++mod->refcnt;
}

void module_put(module *mod) {
  if (mod == nullptr)
    return;
  if (mod->refcnt == 0)
    panic("module_put of %s, which holds no reference", name_of(mod));
  --mod->refcnt;
}

void reset_modules() {
  loaded_modules().clear();
}

std::string module_leftovers() {
  std::string out;
  for (const module *mod : loaded_modules())
    out += std::string("module ") + name_of(mod) + " still loaded\n";
  return out;
}

} // namespace standin
