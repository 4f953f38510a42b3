#include "daemon/queue/queue_table.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

namespace veskorind {

namespace {

constexpr std::size_t columns_read = 8;

// The whitespace-separated words of `line`, as many as `words` holds;
// returns how many there were.
std::size_t split(std::string_view line, std::array<std::string_view, columns_read> &words) {
  std::size_t count = 0;
  std::size_t at = line.find_first_not_of(" \t");
  while (at != std::string_view::npos && count < words.size()) {
    const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
    words[count++] = line.substr(at, end - at);
    at = line.find_first_not_of(" \t", end);
  }
  return count;
}

// The whole word must be decimal digits that fit 32 bits: "12x" stops at the x and fails, as do
// "-1" and "4294967296".
bool number(std::string_view word, std::uint32_t &value) {
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  return error == std::errc() && end == word.data() + word.size();
}

// One line into `row`; "" or what is wrong with it.
std::string parse_row(std::string_view line, queue_table_row &row) {
  std::array<std::string_view, columns_read> words;
  const std::size_t count = split(line, words);
  if (count < columns_read)
    return std::to_string(count) + " columns, " + std::to_string(columns_read) + " expected";
  std::array<std::uint32_t, columns_read> values{};
  for (std::size_t i = 0; i < columns_read; ++i)
    if (!number(words[i], values[i]))
      return "column " + std::to_string(i + 1) + " is '" + std::string(words[i]) +
             "', not a number";
  if (values[0] > std::numeric_limits<std::uint16_t>::max())
    return "queue number " + std::to_string(values[0]) + " is above 65535";
  row = queue_table_row{.queue = static_cast<std::uint16_t>(values[0]),
                        .port = values[1],
                        .waiting = values[2],
                        .copy_mode = values[3],
                        .copy_range = values[4],
                        .queue_dropped = values[5],
                        .user_dropped = values[6],
                        .id_sequence = values[7]};
  return "";
}

std::string errno_text(const std::string &what) {
  return what + ": " + std::strerror(errno);
}

} // namespace

queue_table parse_queue_table(std::string_view text, std::string_view name) {
  queue_table table;
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    // Drops the line and its newline. A last line without a newline has `end` at the size of the
    // text, so the prefix is capped there. An empty line between others is not skipped: it fails
    // with 0 columns.
    text.remove_prefix(std::min(end + 1, text.size()));
    ++number;
    queue_table_row row;
    if (std::string problem = parse_row(line, row); !problem.empty()) {
      table.error = std::string(name) + ":" + std::to_string(number) + ": " + problem;
      break;
    }
    table.rows.push_back(row);
  }
  return table;
}

std::uint32_t ids_skipped(std::optional<std::uint32_t> last, std::uint32_t id) {
  // Unsigned arithmetic carries the count over the wrap: last 5 and id 9 skip 3 (6, 7 and 8), last
  // 4294967295 and id 0 skip none. A queue's first id, 1, skips none either.
  const std::uint32_t skipped = id - last.value_or(0) - 1;
  // An id equal to `last` or behind it comes out in the upper half of the range (equal gives
  // 4294967295), which is taken as no gap.
  return skipped < 0x80000000u ? skipped : 0;
}

queue_table read_queue_table(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return queue_table{.rows = {}, .error = errno_text("cannot open " + path)};
  queue_table table = read_queue_table(fd, path);
  ::close(fd);
  return table;
}

queue_table read_queue_table(int fd, std::string_view name) {
  std::string text;
  std::array<char, 4096> buffer;
  for (;;) {
    // The offset is the length gathered so far, so short reads join up, and the descriptor's own
    // position is neither used nor moved: a descriptor kept open starts at 0 on each call.
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(text.size()));
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return queue_table{.rows = {}, .error = errno_text("cannot read " + std::string(name))};
    }
    if (got == 0)
      break;
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return parse_queue_table(text, name);
}

} // namespace veskorind
