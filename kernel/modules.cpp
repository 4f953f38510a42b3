// Modules: loading runs a module's init, unloading its exit. A module stays
// loaded while anything holds a reference on it: a rule that uses one of
// its extensions, or an open user socket of a protocol whose kernel socket
// it created. References are counted atomically, as rules and sockets come
// and go on any processor.
#include "kernel/internal.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct module_state {
  std::mutex lock;
  std::vector<const module *> loaded;
};

inline module_state &modules() {
  static auto *const state = new module_state{};
  return *state;
}

std::atomic_ref<unsigned int> references(module *mod) {
  return std::atomic_ref<unsigned int>(mod->refcnt);
}

const char *name_of(const module *mod) {
  return mod->name != nullptr ? mod->name : "(unnamed)";
}

bool is_loaded(const module *mod) {
  module_state &m = modules();
  const std::lock_guard hold(m.lock);
  return std::find(m.loaded.begin(), m.loaded.end(), mod) != m.loaded.end();
}

void forget(const module *mod) {
  module_state &m = modules();
  const std::lock_guard hold(m.lock);
  m.loaded.erase(std::find(m.loaded.begin(), m.loaded.end(), mod));
}

} // namespace

namespace kernel {

// A load starts a fresh instance of the module, with no references held.
int load(module *mod) {
  if (is_loaded(mod))
    return -kernel::error::exist;
  references(mod).store(0);
  const int err = mod->init != nullptr ? mod->init() : 0;
  if (err == 0) {
    module_state &m = modules();
    const std::lock_guard hold(m.lock);
    m.loaded.push_back(mod);
  }
  return err;
}

int unload(module *mod) {
  if (!is_loaded(mod))
    return -kernel::error::noent;
  // A module with an init but no exit cannot be taken out again.
  if (references(mod).load() > 0 || (mod->init != nullptr && mod->exit == nullptr))
    return -kernel::error::busy;
  if (mod->exit != nullptr)
    mod->exit();
  forget(mod);
  return 0;
}

bool loaded(const module *mod) {
  return is_loaded(mod);
}

} // namespace kernel

namespace kernel {

void module_get(module *mod) {
  if (mod != nullptr)
    references(mod).fetch_add(1);
}

void module_put(module *mod) {
  if (mod == nullptr)
    return;
  unsigned int held = references(mod).load();
  do {
    if (held == 0)
      panic("module_put of %s, which holds no reference", name_of(mod));
  } while (!references(mod).compare_exchange_weak(held, held - 1));
}

void reset_modules() {
  module_state &m = modules();
  const std::lock_guard hold(m.lock);
  m.loaded.clear();
}

std::string module_leftovers() {
  module_state &m = modules();
  const std::lock_guard hold(m.lock);
  std::string out;
  for (const module *mod : m.loaded)
    out += std::string("module ") + name_of(mod) + " still loaded\n";
  return out;
}

} // namespace kernel
