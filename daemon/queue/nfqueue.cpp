// The kernel's packet queue over one netlink socket, with libmnl and the
// message helpers of libnetfilter_queue.
//
// Setup sends one configuration message per queue (bind, copy mode and
// range, flags) in one datagram and waits for every acknowledgement; the
// kernel applies each message whole, so a queue never runs with half its
// settings. Packets that arrive while acknowledgements are awaited are kept
// and handed out by the first receive().
//
// A batch verdict (NFQNL_MSG_VERDICT_BATCH) with id N covers every packet
// of its queue still waiting with an id up to N. Packets are read and
// answered in the order the kernel queued them, so when a run's verdict is
// sent every earlier packet of that queue has had its own. The runs and
// their messages are those of verdict_runs() and verdict_writer.
//
// Each queue numbers its packets 1, 2, 3, … in the order it hands them to
// the socket; an id skipped is a packet the socket could not take, which
// the fail-open queue let through unfiltered.
#include "daemon/queue/nfqueue.hpp"

#include "daemon/queue/queue_table.hpp"
#include "daemon/queue/verdict_messages.hpp"

// The C library's network headers before the kernel's, which then leave
// out what the C library already defines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <libmnl/libmnl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace veskorind {
namespace {

// Room for one queued packet's message: its header, the attributes the
// kernel adds (interfaces, hardware address, timestamp, …) and copy_range
// bytes of payload fit with plenty to spare.
constexpr std::size_t slot_size = 512;
// recvmmsg() slots per system call; max_batch / slots_per_call calls at most.
constexpr std::size_t slots_per_call = 256;
// The socket's receive buffer: the kernel's packets wait here while we work.
constexpr int receive_buffer_bytes = 8 << 20;
// How long the sender waits for room before it tries again.
constexpr int room_wait_milliseconds = 10;
// Configuration messages go out this many to a datagram, each in at most
// config_message_room bytes (its header, command, parameters and flags).
constexpr std::size_t queues_per_request = 256;
constexpr std::size_t config_message_room = 128;
// How long setup and teardown wait for the kernel's acknowledgements.
constexpr auto ack_timeout = std::chrono::seconds(2);

// The flags that binding sets or clears.
constexpr std::uint32_t queue_flags = NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_GSO;
constexpr std::uint16_t packet_message_type = (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET;

[[noreturn]] void throw_errno(const std::string &what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Whether some socket holds queue `number` in this network namespace, from
// the kernel's table of bound queues.
bool queue_is_bound(std::uint16_t number) {
  const queue_table table = read_queue_table();
  return std::ranges::find(table.rows, number, &queue_table_row::queue) != table.rows.end();
}

// Why binding queue `number` failed with `error`, in words.
std::string bind_failure(std::uint16_t number, int error) {
  const std::string queue = "queue " + std::to_string(number);
  if (error == EPERM && queue_is_bound(number))
    return queue + " is bound by another process";
  if (error == EPERM)
    return queue + ": binding refused: " + std::strerror(error) +
           " (binding a queue needs CAP_NET_ADMIN)";
  if (error == ETIMEDOUT)
    return queue + ": the kernel did not answer the binding";
  return queue + ": binding refused: " + std::strerror(error);
}

struct mnl_socket_closer {
  void operator()(mnl_socket *socket) const { mnl_socket_close(socket); }
};
using socket_handle = std::unique_ptr<mnl_socket, mnl_socket_closer>;

// The queue's socket as the verdict writer's port.
class socket_port final : public datagram_port {
public:
  explicit socket_port(const socket_handle &socket) : socket_(socket) {}
  int send(std::span<const std::uint8_t> datagram) override {
    return mnl_socket_sendto(socket_.get(), datagram.data(), datagram.size()) >= 0 ? 0 : errno;
  }
  void wait_for_room() override {
    pollfd room{mnl_socket_get_fd(socket_.get()), POLLOUT, 0};
    (void)poll(&room, 1, room_wait_milliseconds);
  }

private:
  const socket_handle &socket_;
};

// What the queue keeps of each queue number it serves.
struct queue_state {
  queue_counters counters;
  std::optional<std::uint32_t> last_id; // of the last packet read
};

class kernel_queue final : public packet_queue {
public:
  kernel_queue(std::span<const std::uint16_t> queues, queue_binding binding);
  ~kernel_queue() override;
  kernel_queue(const kernel_queue &) = delete;
  kernel_queue &operator=(const kernel_queue &) = delete;

  [[nodiscard]] int fd() const override { return mnl_socket_get_fd(socket_.get()); }
  [[nodiscard]] std::span<const queued_packet> receive() override;
  void send_verdicts(std::span<const verdict> verdicts) override;
  [[nodiscard]] bool ended() const override { return false; }
  [[nodiscard]] queue_counters counters(std::uint16_t queue) const override;

  [[nodiscard]] std::uint64_t enobufs() const override { return enobufs_; }

private:
  void open_socket();
  void bind_all();
  void unbind_all() noexcept;
  void accept_waiting() noexcept;
  // Sends one configuration message per queue of `numbers` and returns each
  // queue's error number (0 for success) in the same order.
  std::vector<int> configure(std::span<const std::uint16_t> numbers, std::uint8_t command);
  std::vector<int> configure_part(std::span<const std::uint16_t> numbers, std::uint8_t command);
  void await_acks(std::uint32_t first_seq, std::vector<int> &errors);
  std::size_t read_batch(std::size_t first_slot);
  void parse_datagram(std::span<std::uint8_t> bytes);
  void add_packet(const nlmsghdr *message);
  [[nodiscard]] std::string_view interface_name(const nlattr *index);
  void put_verdict(const verdict_run &run);
  void check_full();
  queue_state *state_of(std::uint16_t queue);

  socket_handle socket_;
  socket_port port_{socket_};
  verdict_writer writer_{port_};
  queue_binding binding_;
  std::vector<std::uint16_t> queues_; // sorted, each once
  std::vector<std::uint16_t> bound_;
  std::vector<queue_state> states_; // by the index of the queue in queues_
  std::uint64_t enobufs_ = 0;
  // The kernel's table of queues, kept open; -1 when it cannot be read.
  int table_fd_ = -1;
  std::chrono::steady_clock::time_point next_check_; // of the table
  std::uint32_t seq_ = static_cast<std::uint32_t>(::time(nullptr));

  std::vector<std::array<std::uint8_t, slot_size>> slots_;
  std::vector<mmsghdr> headers_;
  std::vector<iovec> vectors_;
  // Datagrams read while awaiting acknowledgements, and those handed out by
  // the last receive().
  std::vector<std::vector<std::uint8_t>> held_;
  std::vector<std::vector<std::uint8_t>> held_out_;
  std::vector<queued_packet> packets_;
  // Interface names by index, as the packets name them; forgotten when
  // there are many, between two batches.
  std::unordered_map<std::uint32_t, std::string> interface_names_;
};

kernel_queue::kernel_queue(std::span<const std::uint16_t> queues, queue_binding binding)
    : binding_(binding), queues_(queues.begin(), queues.end()), slots_(max_batch),
      headers_(max_batch), vectors_(max_batch) {
  std::ranges::sort(queues_);
  queues_.erase(std::unique(queues_.begin(), queues_.end()), queues_.end());
  states_.resize(queues_.size());
  packets_.reserve(max_batch);
  for (std::size_t i = 0; i < max_batch; ++i) {
    vectors_[i] = {slots_[i].data(), slot_size};
    headers_[i] = {};
    headers_[i].msg_hdr.msg_iov = &vectors_[i];
    headers_[i].msg_hdr.msg_iovlen = 1;
  }
  open_socket();
  table_fd_ = ::open(queue_table_path, O_RDONLY | O_CLOEXEC);
  try {
    bind_all();
  } catch (...) {
    if (table_fd_ >= 0)
      ::close(table_fd_);
    throw;
  }
}

kernel_queue::~kernel_queue() {
  accept_waiting();
  unbind_all();
  if (table_fd_ >= 0)
    ::close(table_fd_);
}

void kernel_queue::open_socket() {
  socket_.reset(mnl_socket_open(NETLINK_NETFILTER));
  if (!socket_)
    throw_errno("cannot open a netfilter netlink socket");
  if (mnl_socket_bind(socket_.get(), 0, MNL_SOCKET_AUTOPID) < 0)
    throw_errno("cannot bind the netfilter netlink socket");
  const int fd = this->fd();
  // As root the buffer may exceed the system's limit; otherwise take what is
  // allowed.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer_bytes,
                 sizeof receive_buffer_bytes) < 0)
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof receive_buffer_bytes);
  // ENOBUFS stays on: we count the packets the kernel could not queue to us.
  const int off = 0;
  (void)setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &off, sizeof off);
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) < 0)
    throw_errno("cannot make the netfilter netlink socket non-blocking");
}

void kernel_queue::bind_all() {
  const std::vector<int> errors = configure(queues_, NFQNL_CFG_CMD_BIND);
  std::optional<std::string> failure;
  for (std::size_t i = 0; i < queues_.size(); ++i) {
    if (errors[i] == 0)
      bound_.push_back(queues_[i]);
    else if (!failure)
      failure = bind_failure(queues_[i], errors[i]);
  }
  if (failure) {
    accept_waiting();
    unbind_all();
    throw std::runtime_error(*failure);
  }
}

void kernel_queue::unbind_all() noexcept {
  if (bound_.empty())
    return;
  try {
    (void)configure(bound_, NFQNL_CFG_CMD_UNBIND);
  } catch (...) {
    // Closing the socket unbinds as well.
  }
  bound_.clear();
}

// Answers with NF_ACCEPT the packets of the last receive() still without a
// verdict and those waiting on the socket, as the kernel's bypass will once
// the queue is gone. Only packets queued between the last read and the
// unbinding go with the queue (the kernel drops what a queue holds when it
// is unbound).
void kernel_queue::accept_waiting() noexcept {
  try {
    if (!packets_.empty())
      send_verdicts(std::vector<verdict>(packets_.size(), verdict::accept));
    for (int round = 0; round < 64; ++round) {
      const std::size_t count = receive().size();
      if (count == 0)
        break;
      send_verdicts(std::vector<verdict>(count, verdict::accept));
    }
  } catch (...) {
    // Whatever is left goes with the queue.
  }
}

std::vector<int> kernel_queue::configure(std::span<const std::uint16_t> numbers,
                                         std::uint8_t command) {
  std::vector<int> errors;
  for (std::size_t done = 0; done < numbers.size(); done += queues_per_request) {
    const auto part = numbers.subspan(done, std::min(queues_per_request, numbers.size() - done));
    std::vector<int> answers = configure_part(part, command);
    errors.insert(errors.end(), answers.begin(), answers.end());
  }
  return errors;
}

std::vector<int> kernel_queue::configure_part(std::span<const std::uint16_t> numbers,
                                              std::uint8_t command) {
  std::vector<std::uint8_t> request(numbers.size() * config_message_room);
  std::size_t size = 0;
  const std::uint32_t first_seq = seq_ + 1;
  seq_ += static_cast<std::uint32_t>(numbers.size());
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    nlmsghdr *message = nfq_nlmsg_put(reinterpret_cast<char *>(request.data() + size),
                                      NFQNL_MSG_CONFIG, numbers[i]);
    message->nlmsg_flags |= NLM_F_ACK;
    message->nlmsg_seq = first_seq + static_cast<std::uint32_t>(i);
    nfq_nlmsg_cfg_put_cmd(message, AF_INET, command);
    if (command == NFQNL_CFG_CMD_BIND) {
      nfq_nlmsg_cfg_put_params(message, NFQNL_COPY_PACKET, static_cast<int>(copy_range));
      const std::uint32_t flags = NFQA_CFG_F_GSO | (binding_.fail_open ? NFQA_CFG_F_FAIL_OPEN : 0u);
      nfq_nlmsg_cfg_put_qmaxlen(message, binding_.length);
      mnl_attr_put_u32(message, NFQA_CFG_FLAGS, htonl(flags));
      mnl_attr_put_u32(message, NFQA_CFG_MASK, htonl(queue_flags));
    }
    size += message->nlmsg_len;
  }
  send_with_retry(port_, {request.data(), size}, "cannot configure the packet queue");
  std::vector<int> errors(numbers.size(), -1);
  await_acks(first_seq, errors);
  return errors;
}

// Reads until every message from first_seq on has its acknowledgement or
// the time is up (those left say ETIMEDOUT). Packets read meanwhile are kept.
void kernel_queue::await_acks(std::uint32_t first_seq, std::vector<int> &errors) {
  const auto deadline = std::chrono::steady_clock::now() + ack_timeout;
  std::vector<std::uint8_t> buffer(MNL_SOCKET_BUFFER_SIZE);
  auto waiting = [&] { return std::ranges::count(errors, -1); };
  while (waiting() > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fd(), POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) == 0)
      break;
    const ssize_t length = recv(fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (length < 0) {
      if (errno == ENOBUFS)
        ++enobufs_;
      continue;
    }
    bool keep = false;
    int remaining = static_cast<int>(length);
    for (auto *message = reinterpret_cast<const nlmsghdr *>(buffer.data());
         mnl_nlmsg_ok(message, remaining); message = mnl_nlmsg_next(message, &remaining)) {
      const std::uint32_t index = message->nlmsg_seq - first_seq;
      if (message->nlmsg_type == NLMSG_ERROR && index < errors.size()) {
        const auto *error = static_cast<const nlmsgerr *>(mnl_nlmsg_get_payload(message));
        errors[index] = -error->error;
      } else if (message->nlmsg_type == packet_message_type) {
        keep = true;
      }
    }
    if (keep)
      held_.emplace_back(buffer.begin(), buffer.begin() + length);
  }
  std::ranges::replace(errors, -1, ETIMEDOUT);
}

std::span<const queued_packet> kernel_queue::receive() {
  packets_.clear();
  // A renamed interface is known by its new name once the names are read
  // again; they are, whenever many have been seen.
  constexpr std::size_t names_kept = 256;
  if (interface_names_.size() > names_kept)
    interface_names_.clear();
  held_out_ = std::move(held_);
  held_.clear();
  for (auto &datagram : held_out_)
    parse_datagram(datagram);
  for (std::size_t slot = 0; slot < max_batch && packets_.size() < max_batch;) {
    const std::size_t read = read_batch(slot);
    slot += read;
    if (read < slots_per_call)
      break;
  }
  return packets_;
}

// One recvmmsg() into the slots from first_slot on; the number of datagrams
// read, each parsed into packets_.
std::size_t kernel_queue::read_batch(std::size_t first_slot) {
  const auto count = static_cast<unsigned>(std::min(slots_per_call, max_batch - first_slot));
  int read = -1;
  while (read < 0) {
    read = recvmmsg(fd(), &headers_[first_slot], count, MSG_DONTWAIT, nullptr);
    if (read >= 0)
      break;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return 0;
    if (errno == ENOBUFS)
      ++enobufs_;
    else if (errno != EINTR)
      throw_errno("cannot read the packet queue");
  }
  for (int i = 0; i < read; ++i) {
    const mmsghdr &header = headers_[first_slot + i];
    parse_datagram(
        {slots_[first_slot + i].data(), std::min<std::size_t>(header.msg_len, slot_size)});
  }
  return static_cast<std::size_t>(read);
}

// Parses the packet messages of one datagram. A datagram cut short is read
// as far as it goes, so that a packet whose payload was cut still gets its
// verdict.
void kernel_queue::parse_datagram(std::span<std::uint8_t> bytes) {
  int remaining = static_cast<int>(bytes.size());
  auto *message = reinterpret_cast<nlmsghdr *>(bytes.data());
  if (bytes.size() >= sizeof(nlmsghdr) && message->nlmsg_len > bytes.size())
    message->nlmsg_len = static_cast<std::uint32_t>(bytes.size());
  for (const nlmsghdr *next = message; mnl_nlmsg_ok(next, remaining);
       next = mnl_nlmsg_next(next, &remaining)) {
    if (next->nlmsg_type == packet_message_type)
      add_packet(next);
  }
}

void kernel_queue::add_packet(const nlmsghdr *message) {
  std::array<nlattr *, NFQA_MAX + 1> attributes{};
  // A malformed attribute ends the parse; those before it stay usable.
  (void)nfq_nlmsg_parse(message, attributes.data());
  const nlattr *header = attributes[NFQA_PACKET_HDR];
  if (!header || mnl_attr_get_payload_len(header) < sizeof(nfqnl_msg_packet_hdr))
    return; // no id to answer
  const auto *family = static_cast<const nfgenmsg *>(mnl_nlmsg_get_payload(message));
  nfqnl_msg_packet_hdr fields;
  std::memcpy(&fields, mnl_attr_get_payload(header), sizeof fields);
  queued_packet packet{.queue = ntohs(family->res_id),
                       .id = ntohl(fields.packet_id),
                       .from = static_cast<hook>(fields.hook),
                       .protocol = ntohs(fields.hw_protocol),
                       .network = {}};
  if (const nlattr *payload = attributes[NFQA_PAYLOAD]) {
    const auto *start = static_cast<const std::uint8_t *>(mnl_attr_get_payload(payload));
    packet.network = {start, std::min<std::size_t>(mnl_attr_get_payload_len(payload), copy_range)};
  }
  packet.in_interface = interface_name(attributes[NFQA_IFINDEX_INDEV]);
  packet.out_interface = interface_name(attributes[NFQA_IFINDEX_OUTDEV]);
  if (queue_state *state = state_of(packet.queue)) {
    ++state->counters.packets;
    state->counters.unfiltered += ids_skipped(state->last_id, packet.id);
    state->last_id = packet.id;
  }
  packets_.push_back(packet);
}

// The name of the interface whose index the attribute holds; "" for none.
std::string_view kernel_queue::interface_name(const nlattr *index) {
  if (index == nullptr || mnl_attr_get_payload_len(index) < sizeof(std::uint32_t))
    return {};
  const std::uint32_t number = ntohl(mnl_attr_get_u32(index));
  auto [known, added] = interface_names_.try_emplace(number);
  if (added) {
    char name[IF_NAMESIZE] = "";
    if (if_indextoname(number, name) != nullptr)
      known->second = name;
  }
  return known->second;
}

void kernel_queue::send_verdicts(std::span<const verdict> verdicts) {
  if (verdicts.size() != packets_.size())
    throw std::invalid_argument("send_verdicts: " + std::to_string(verdicts.size()) +
                                " verdicts for " + std::to_string(packets_.size()) + " packets");
  if (!packets_.empty())
    check_full();
  for (const verdict_run &run : verdict_runs(packets_, verdicts))
    put_verdict(run);
  writer_.flush();
  packets_.clear();
}

void kernel_queue::put_verdict(const verdict_run &run) {
  writer_.put(run);
  if (queue_state *state = state_of(run.queue))
    ++state->counters.messages;
}

// Before the verdicts of a batch go out its packets still fill their
// queues, so a queue that stood full while the batch was filtered is
// still full now. The table has a line for every bound queue, so a look
// waits a thousand times as long as the last one took, if that is longer
// than full_check_interval: the looks never take more than a thousandth
// of the time.
void kernel_queue::check_full() {
  const auto now = std::chrono::steady_clock::now();
  if (table_fd_ < 0 || now < next_check_)
    return;
  const queue_table table = read_queue_table(table_fd_);
  const auto took = std::chrono::steady_clock::now() - now;
  next_check_ =
      now + std::max<std::chrono::steady_clock::duration>(full_check_interval, took * 1000);
  const std::uint32_t port = mnl_socket_get_portid(socket_.get());
  for (const queue_table_row &row : table.rows) {
    queue_state *state = row.port == port ? state_of(row.queue) : nullptr;
    if (!state)
      continue;
    ++state->counters.full_checks;
    if (row.waiting >= binding_.length)
      ++state->counters.found_full;
    state->counters.kernel_dropped = std::uint64_t{row.queue_dropped} + row.user_dropped;
  }
}

queue_state *kernel_queue::state_of(std::uint16_t queue) {
  const auto found = std::ranges::lower_bound(queues_, queue);
  if (found == queues_.end() || *found != queue)
    return nullptr;
  return &states_[static_cast<std::size_t>(found - queues_.begin())];
}

queue_counters kernel_queue::counters(std::uint16_t queue) const {
  const auto found = std::ranges::lower_bound(queues_, queue);
  if (found == queues_.end() || *found != queue)
    return {};
  return states_[static_cast<std::size_t>(found - queues_.begin())].counters;
}

} // namespace

std::unique_ptr<packet_queue> open_kernel_queue(std::span<const std::uint16_t> queues,
                                                queue_binding binding) {
  return std::make_unique<kernel_queue>(queues, binding);
}

} // namespace veskorind
