#include "fastpath/loader.hpp"

#include "fastpath/ranges.hpp"

// Generated in the build tree from program.bpf.c.
#include <fastpath.skel.h>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fmt/format.h>
#include <linux/pkt_cls.h>
#include <net/if.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace fastpath {

namespace {

// libbpf's last message of the calling thread, for the reason of a refusal.
thread_local std::string last_message;

int keep_message(enum libbpf_print_level level, const char *format, va_list args) {
  if (level == LIBBPF_DEBUG)
    return 0;
  char line[512];
  const int n = std::vsnprintf(line, sizeof line, format, args);
  if (n > 0) {
    last_message = line;
    while (!last_message.empty() && last_message.back() == '\n')
      last_message.pop_back();
  }
  return 0;
}

[[noreturn]] void refused(const std::string &what, int error) {
  std::string reason = std::strerror(error < 0 ? -error : error);
  if (!last_message.empty())
    reason += " (" + last_message + ")";
  throw std::runtime_error(fmt::format("{}: {}", what, reason));
}

// An array map of `elements` values of `size` bytes, made to go into a map
// of maps whose template has `flags`.
int new_array(const char *name, std::uint32_t size, std::uint32_t elements, std::uint32_t flags) {
  bpf_map_create_opts opts{};
  opts.sz = sizeof opts;
  opts.map_flags = flags;
  const int fd =
      bpf_map_create(BPF_MAP_TYPE_ARRAY, name, sizeof(std::uint32_t), size, elements, &opts);
  if (fd < 0)
    refused(fmt::format("cannot make the map {}", name), fd);
  return fd;
}

// Puts `fd` in the slot `key` of the map of maps `outer`, and closes it:
// the outer map holds it from then on.
void place(int outer, std::uint32_t key, int fd, const char *what) {
  const int result = bpf_map_update_elem(outer, &key, &fd, BPF_ANY);
  close(fd);
  if (result < 0)
    refused(fmt::format("cannot put {} in place", what), result);
}

} // namespace

// BPF_TCX_INGRESS, newer than the headers this builds with: tc's ingress
// as a link, which the kernel takes away when its last descriptor closes.
constexpr auto tcx_ingress = static_cast<bpf_attach_type>(46);
constexpr std::uint32_t tc_handle = 0xfa57;

// At an interface's ingress: a link where the kernel has them, otherwise
// a filter at the clsact hook.
struct attachment {
  int link = -1;
  bpf_tc_hook hook{};
  bpf_tc_opts opts{};
  bool made_hook = false;
};

struct program::state {
  fastpath_bpf *skeleton = nullptr;
  std::vector<attachment> attached;
  std::uint32_t counter_base = FP_MAX_COUNTERS; // the next table takes the other half
  std::size_t counters_in_use = 0;
};

program::program() : state_(std::make_unique<state>()) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { libbpf_set_print(keep_message); });
  last_message.clear();
  state_->skeleton = fastpath_bpf__open();
  if (state_->skeleton == nullptr)
    refused("cannot open the fast path's program", errno);
  const int loaded = fastpath_bpf__load(state_->skeleton);
  if (loaded != 0) {
    fastpath_bpf__destroy(state_->skeleton);
    refused("the kernel refused the fast path's program", loaded);
  }
}

program::~program() {
  for (attachment &a : state_->attached) {
    if (a.link >= 0) {
      close(a.link);
      continue;
    }
    a.opts.prog_fd = 0;
    a.opts.prog_id = 0;
    a.opts.flags = 0;
    (void)bpf_tc_detach(&a.hook, &a.opts);
    if (a.made_hook)
      (void)bpf_tc_hook_destroy(&a.hook);
  }
  fastpath_bpf__destroy(state_->skeleton);
}

void program::attach(const std::string &interface) {
  last_message.clear();
  const unsigned int index = if_nametoindex(interface.c_str());
  if (index == 0)
    refused(fmt::format("no interface {}", interface), errno);
  attachment a;
  const int program = bpf_program__fd(state_->skeleton->progs.fastpath_ingress);
  a.link = bpf_link_create(program, static_cast<int>(index), tcx_ingress, nullptr);
  if (a.link >= 0) {
    state_->attached.push_back(a);
    interfaces_.push_back(interface);
    return;
  }
  a.hook.sz = sizeof a.hook;
  a.hook.ifindex = static_cast<int>(index);
  a.hook.attach_point = BPF_TC_INGRESS;
  const int made = bpf_tc_hook_create(&a.hook);
  if (made != 0 && made != -EEXIST)
    refused(fmt::format("cannot add the ingress hook of {}", interface), made);
  a.made_hook = made == 0;
  a.opts.sz = sizeof a.opts;
  a.opts.prog_fd = program;
  // A handle and priority of its own, so that the filter a killed daemon
  // left behind is replaced and no one else's is.
  a.opts.handle = tc_handle;
  a.opts.priority = tc_handle;
  a.opts.flags = BPF_TC_F_REPLACE;
  const int attached = bpf_tc_attach(&a.hook, &a.opts);
  if (attached != 0) {
    if (a.made_hook)
      (void)bpf_tc_hook_destroy(&a.hook);
    refused(fmt::format("cannot attach at the ingress of {}", interface), attached);
  }
  state_->attached.push_back(a);
  interfaces_.push_back(interface);
}

void program::set_table(const compiled_table &table) {
  last_message.clear();
  state &s = *state_;
  try {
    put_table(table);
  } catch (const std::runtime_error &) {
    // No table at all rather than the one before: every packet goes to the
    // queue.
    const std::uint32_t key = 0;
    (void)bpf_map_delete_elem(bpf_map__fd(s.skeleton->maps.table), &key);
    s.counters_in_use = 0;
    throw;
  }
}

void program::put_table(const compiled_table &table) {
  state &s = *state_;
  const std::uint32_t base = s.counter_base == 0 ? FP_MAX_COUNTERS : 0;
  // The half the new table counts in starts at zero.
  const int counters = bpf_map__fd(s.skeleton->maps.counters);
  const auto cpus = static_cast<std::size_t>(libbpf_num_possible_cpus());
  std::vector<fp_counter> zero(cpus);
  for (std::uint32_t slot = base; slot < base + FP_MAX_COUNTERS; ++slot)
    if (bpf_map_update_elem(counters, &slot, zero.data(), BPF_ANY) < 0)
      refused("cannot clear the fast path's counters", -errno);
  fp_table t = table.table;
  t.counter_base = base;
  const int fd = new_array("fastpath_table", sizeof(fp_table), 1, 0);
  const std::uint32_t key = 0;
  if (const int r = bpf_map_update_elem(fd, &key, &t, BPF_ANY); r < 0) {
    close(fd);
    refused("cannot fill the fast path's table", r);
  }
  place(bpf_map__fd(s.skeleton->maps.table), 0, fd, "the fast path's table");
  s.counter_base = base;
  s.counters_in_use = table.counters.size();
}

void program::set_list(std::uint32_t id, const std::vector<fp_range> &merged) {
  last_message.clear();
  if (merged.size() > FP_MAX_RANGES)
    throw std::runtime_error(
        fmt::format("list {} has {} merged ranges, more than the {} the fast path searches", id,
                    merged.size(), FP_MAX_RANGES));
  std::vector<fp_range> elements = list_elements(merged);
  const auto count = static_cast<std::uint32_t>(elements.size());
  const int fd =
      new_array("fastpath_list", sizeof(fp_range), count, BPF_F_INNER_MAP | BPF_F_MMAPABLE);
  // The new map is filled through a mapping of its memory, in one copy: no
  // packet reads it before it is put in place.
  const std::size_t bytes = list_map_bytes(merged.size());
  void *memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) {
    const int error = errno;
    close(fd);
    refused(fmt::format("cannot fill the fast path's list {}", id), error);
  }
  std::memcpy(memory, elements.data(), elements.size() * sizeof(fp_range));
  munmap(memory, bytes);
  place(bpf_map__fd(state_->skeleton->maps.lists), id, fd, fmt::format("list {}", id).c_str());
}

void program::drop_list(std::uint32_t id) {
  (void)bpf_map_delete_elem(bpf_map__fd(state_->skeleton->maps.lists), &id);
}

program::trial program::run(std::span<const std::uint8_t> frame, std::uint32_t mark) const {
  last_message.clear();
  __sk_buff context{};
  context.mark = mark;
  bpf_test_run_opts opts{};
  opts.sz = sizeof opts;
  opts.data_in = frame.data();
  opts.data_size_in = static_cast<std::uint32_t>(frame.size());
  opts.ctx_in = &context;
  opts.ctx_size_in = sizeof context;
  opts.ctx_out = &context;
  opts.ctx_size_out = sizeof context;
  const int prog = bpf_program__fd(state_->skeleton->progs.fastpath_ingress);
  if (const int r = bpf_prog_test_run_opts(prog, &opts); r < 0)
    refused("the kernel refused a test run of the fast path", r);
  return {opts.retval == TC_ACT_SHOT, context.mark};
}

std::vector<kernel::counters> program::counters() const {
  const state &s = *state_;
  const int fd = bpf_map__fd(s.skeleton->maps.counters);
  const auto cpus = static_cast<std::size_t>(libbpf_num_possible_cpus());
  std::vector<fp_counter> values(cpus);
  std::vector<kernel::counters> out(s.counters_in_use);
  for (std::uint32_t slot = 0; slot < out.size(); ++slot) {
    const std::uint32_t key = s.counter_base + slot;
    if (bpf_map_lookup_elem(fd, &key, values.data()) < 0)
      continue;
    for (const fp_counter &c : values) {
      out[slot].packets += c.packets;
      out[slot].bytes += c.bytes;
    }
  }
  return out;
}

} // namespace fastpath

namespace fastpath {

namespace {

// For kernels without batches of hash maps.
std::vector<std::pair<fp_learned_key, std::uint64_t>> renewals_one_by_one(int fd) {
  std::vector<std::pair<fp_learned_key, std::uint64_t>> out;
  fp_learned_key key{}, next{};
  for (bool first = true; bpf_map_get_next_key(fd, first ? nullptr : &key, &next) == 0;
       first = false) {
    key = next;
    std::uint64_t seen = 0;
    if (bpf_map_lookup_elem(fd, &key, &seen) == 0 && seen != 0)
      out.emplace_back(key, seen);
  }
  return out;
}

} // namespace

std::size_t program::learn(std::span<const fp_learned_key> keys, std::string &refused) {
  last_message.clear();
  const int fd = bpf_map__fd(state_->skeleton->maps.learned);
  // None of the keys is in: a batch of plain updates puts them all in with
  // one call, each with no renewal seen.
  const std::vector<std::uint64_t> none(keys.size(), 0);
  auto count = static_cast<std::uint32_t>(keys.size());
  bpf_map_batch_opts opts{};
  opts.sz = sizeof opts;
  const int r = bpf_map_update_batch(fd, keys.data(), none.data(), &count, &opts);
  if (r == 0)
    return keys.size();
  // 524: the kernel's own "not supported", which the call can return.
  if (r != -EINVAL && r != -524 && r != -EOPNOTSUPP) {
    refused = fmt::format("the fast path holds no more learned addresses ({}): {}", FP_MAX_LEARNED,
                          std::strerror(-r));
    return count;
  }
  // Kernels without batches of hash maps: one by one.
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (const int one = bpf_map_update_elem(fd, &keys[i], &none[i], BPF_NOEXIST);
        one < 0 && one != -EEXIST) {
      refused = fmt::format("the fast path holds no more learned addresses ({}): {}",
                            FP_MAX_LEARNED, std::strerror(-one));
      return i;
    }
  return keys.size();
}

std::uint64_t program::forget(const fp_learned_key &key) {
  const int fd = bpf_map__fd(state_->skeleton->maps.learned);
  std::uint64_t seen = 0;
  if (bpf_map_lookup_and_delete_elem(fd, &key, &seen) == 0)
    return seen;
  // Kernels before 5.14 take a hash's element out in two steps: a renewal
  // between them is lost, and the module's entry keeps the one before.
  seen = 0;
  if (bpf_map_lookup_elem(fd, &key, &seen) < 0)
    seen = 0;
  (void)bpf_map_delete_elem(fd, &key);
  return seen;
}

std::vector<std::pair<fp_learned_key, std::uint64_t>> program::renewals() const {
  const int fd = bpf_map__fd(state_->skeleton->maps.learned);
  std::vector<std::pair<fp_learned_key, std::uint64_t>> out;
  constexpr std::uint32_t batch = 4096;
  std::vector<fp_learned_key> keys(batch);
  std::vector<std::uint64_t> values(batch);
  // A hash map's batches go bucket by bucket: the token is a bucket's number.
  std::uint32_t at = 0, next = 0;
  bool first = true;
  bpf_map_batch_opts opts{};
  opts.sz = sizeof opts;
  for (;;) {
    std::uint32_t count = batch;
    const int r = bpf_map_lookup_batch(fd, first ? nullptr : &at, &next, keys.data(), values.data(),
                                       &count, &opts);
    if (r < 0 && r != -ENOENT)
      return renewals_one_by_one(fd);
    for (std::uint32_t i = 0; i < count; ++i)
      if (values[i] != 0)
        out.emplace_back(keys[i], values[i]);
    if (r == -ENOENT)
      return out;
    at = next;
    first = false;
  }
}

} // namespace fastpath
