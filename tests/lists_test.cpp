// Lists and entries: the registry and its reference counts, finding and
// inserting ranges, removing and freeing, and running out of memory at each
// allocation. The functions are called directly, with veskorin_lock held as
// every caller in the module holds it.
#include "tests/fixture.hpp"
#include "tests/interval_check.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace testbed;

// Tests the module's lists from the inside, through small helpers that take veskorin_lock around
// one call each. A list starts with one reference from get, and each entry that put_in_list
// creates adds another, so the tests follow refcnt, the live object count and the queue of dynamic
// entries side by side. After changes to a tree, interval_check looks for broken structure. The
// last tests make one kmalloc fail and demand that the state is exactly as before. The helpers
// must not be called while a held object is alive, because each takes the lock itself.
constexpr u32 ALL = 0xffffffff; // 255.255.255.255
const std::string no_mem_line = "veskorin: no mem for new entry\n";

// Holds veskorin_lock as process context takes it.
class held {
public:
  held() { spin_lock_bh(&veskorin_lock); }
  ~held() { spin_unlock_bh(&veskorin_lock); }
  // A copy would unlock a second time when it is destroyed.
  held(const held &) = delete;
  held &operator=(const held &) = delete;
};

veskorin *get(u32 id) {
  held lock;
  return veskorin_get(id);
}

// The list is freed when its last reference goes, so the pointer must not be used after the final
// put.
void put(veskorin *list) {
  held lock;
  veskorin_put(list);
}

veskorin_entry *insert(veskorin *list, u32 low, u32 high) {
  held lock;
  return put_in_list(list, low, high);
}

// Frees the entry and drops the reference it held on its list, but never frees the list.
void remove(veskorin_entry *entry) {
  held lock;
  veskorin_remove(entry);
}

// Gives the entry an expiry time and queues it, as the target does.
void queue_dynamic(veskorin_entry *entry, u32 expires) {
  held lock;
  // The flag and the place in the queue belong together: put_in_list hands out new entries with
  // dynamic 0 and an unlinked used field. Queue an entry only once, as linking it a second time
  // would corrupt the queue.
  entry->dynamic = 1;
  entry->expires = expires;
  list_add_tail(&entry->used, &usedentries);
}

// The count of list `id`, none while no list has that id.
std::optional<u32> count(u32 id) {
  const veskorin *list = find_list(id);
  // Keeps a list whose count is 0 apart from no list at all; the first case does occur, after the
  // removal of a last entry.
  return list ? std::optional<u32>(list->refcnt) : std::nullopt;
}

std::size_t live() {
  return kernel::memory().live_objects;
}

using lists_test = module_test;

// --------------------------------------------------------------- the registry

TEST_F(lists_test, counts_rise_and_fall_with_get_and_put_for_every_id) {
  // Takes both ends of the id range, so that neither 0 nor the largest value is treated as
  // special.
  for (const u32 id : {0u, 7u, ALL}) {
    SCOPED_TRACE(id);
    const std::size_t before = live();

    veskorin *list = get(id);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->id, id);
    EXPECT_EQ(list->refcnt, 1u);
    EXPECT_EQ(list->root, nullptr);
    EXPECT_EQ(list_ids(), std::vector<u32>{id});

    EXPECT_EQ(get(id), list) << "a second get returns the same record";
    EXPECT_EQ(list->refcnt, 2u);
    EXPECT_EQ(live(), before + 1) << "a second get allocates nothing";

    put(list);
    EXPECT_EQ(count(id), 1u);
    put(list);
    // From here on the check goes through the registry, as list now points to freed memory.
    EXPECT_EQ(list_ids(), std::vector<u32>{}) << "put to zero frees the list";
    EXPECT_EQ(live(), before);

    list = get(id);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list_ids(), std::vector<u32>{id}) << "get after the free creates anew";
    EXPECT_EQ(count(id), 1u);
    EXPECT_EQ(list->root, nullptr);
    put(list);
  }
}

TEST_F(lists_test, new_lists_go_first_and_finding_one_moves_nothing) {
  veskorin *one = get(1);
  veskorin *two = get(2);
  veskorin *zero = get(0);
  EXPECT_EQ(list_ids(), (std::vector<u32>{0, 2, 1}));

  EXPECT_EQ(get(1), one);
  // The order stays the same although list 1 was looked up at the far end.
  EXPECT_EQ(list_ids(), (std::vector<u32>{0, 2, 1}));

  put(two);
  EXPECT_EQ(list_ids(), (std::vector<u32>{0, 1}));
  two = get(2);
  // List 2 was freed and created anew, so it returns at the front and not to its old place.
  EXPECT_EQ(list_ids(), (std::vector<u32>{2, 0, 1}));

  // List 1 was taken twice, so it needs two puts.
  put(one);
  put(one);
  put(two);
  put(zero);
  EXPECT_EQ(list_ids(), std::vector<u32>{});
}

// When an entry's removal brings the count to zero (as an expiry does while
// no rule holds the list), the list stays registered, empty, until a get
// finds that same record again.
TEST_F(lists_test, removing_the_last_reference_keeps_the_list_registered) {
  veskorin *list = get(3);
  veskorin_entry *entry = insert(list, ten(1), ten(1));
  ASSERT_NE(entry, nullptr);
  // One reference from get and one from the entry.
  EXPECT_EQ(list->refcnt, 2u);
  // Drops the reference from get, which leaves the entry as the only holder.
  put(list);
  EXPECT_EQ(list->refcnt, 1u);

  remove(entry);
  // The count is 0 and not absent, which is the difference from put: a put that reaches zero also
  // frees the list.
  EXPECT_EQ(count(3), 0u);
  EXPECT_EQ(list->root, nullptr);

  EXPECT_EQ(get(3), list);
  // The get raised the count from 0 to 1 on the old record, so the put below reaches zero and
  // frees it.
  EXPECT_EQ(list->refcnt, 1u);
  put(list);
  EXPECT_EQ(list_ids(), std::vector<u32>{});
}

// ------------------------------------------------------------- put_in_list

// Axis 10.0.0.0 … 10.0.0.15:
//   (4,7)  ....####........
//   (4,9)  ....######......
//   (2,12) ..###########...
//   (5,6)  .....##.........
//   (9,4)  stored as given; holds nothing
TEST_F(lists_test, put_in_list_finds_exact_ranges_and_adds_every_other_one) {
  struct step {
    u32 low, high;
    // Whether this step must create an entry; otherwise it must find one stored by an earlier
    // step.
    bool is_new;
  };
  // Several ranges share one end with another, such as (4,7) and (4,9), so an entry is matched
  // only when both ends are equal. Repeats come later in the table, when the tree has grown around
  // the first copy.
  const step steps[] = {
      {ten(4), ten(7), true},
      {ten(4), ten(7), false},
      {ten(4), ten(9), true},
      {ten(2), ten(12), true},
      {ten(5), ten(6), true},
      {ten(9), ten(4), true},
      {ten(9), ten(4), false},
      {ten(2), ten(12), false},
      {0, ALL, true},
      {ALL, ALL, true},
      {0, 0, true},
      {ALL, ALL, false},
  };

  veskorin *list = get(5);
  std::vector<veskorin_entry *> stored;
  for (const step &s : steps) {
    SCOPED_TRACE(testing::Message() << std::hex << s.low << "-" << s.high);
    const u32 count_before = list->refcnt;
    const std::size_t live_before = live();

    veskorin_entry *entry = insert(list, s.low, s.high);
    ASSERT_NE(entry, nullptr);
    // An empty string means that the check found nothing wrong.
    EXPECT_EQ(interval_check(&list->root), "");
    EXPECT_EQ(entry->node.low, s.low);
    EXPECT_EQ(entry->node.high, s.high);
    EXPECT_EQ(entry->list, list);
    if (s.is_new) {
      EXPECT_EQ(list->refcnt, count_before + 1);
      EXPECT_EQ(live(), live_before + 1);
      EXPECT_EQ(entry->dynamic, 0u);
      EXPECT_EQ(entry->expires, 0u);
      EXPECT_TRUE(list_empty(&entry->used));
      stored.push_back(entry);
    } else {
      EXPECT_EQ(list->refcnt, count_before) << "an existing range takes no reference";
      EXPECT_EQ(live(), live_before);
      EXPECT_NE(std::find(stored.begin(), stored.end(), entry), stored.end());
    }
  }
  // Eight of the twelve steps create an entry, so the count ends at 9.
  EXPECT_EQ(list->refcnt, 1 + stored.size());
  // Looks for each entry again after all insertions, as later ones may have moved its node within
  // the tree.
  for (veskorin_entry *entry : stored)
    EXPECT_EQ(veskorin_lookup_exact(list, entry->node.low, entry->node.high), &entry->node);
  // Gives back only the reference from get. The eight entries keep theirs, so the list is not
  // freed here.
  put(list);
}

// An existing entry is handed back as it is: put_in_list leaves its dynamic
// state to the caller.
TEST_F(lists_test, put_in_list_leaves_an_existing_entry_alone) {
  veskorin *list = get(5);
  veskorin_entry *entry = insert(list, ten(3), ten(3));
  queue_dynamic(entry, 1234);

  EXPECT_EQ(insert(list, ten(3), ten(3)), entry);
  // The flag, the expiry time and the place in the queue are as queue_dynamic left them.
  EXPECT_EQ(entries(5), (std::vector<entry_view>{{ten(3), ten(3), 1, 1234, true}}));
  EXPECT_EQ(queue(), (std::vector<std::pair<u32, u32>>{{5, ten(3)}}));
  put(list);
}

TEST_F(lists_test, range_with_low_above_high_is_stored_but_holds_no_address) {
  veskorin *list = get(5);
  veskorin_entry *entry = insert(list, ten(9), ten(4));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(veskorin_lookup_exact(list, ten(9), ten(4)), &entry->node);
  // Tries both stored ends, the addresses between and beside them, and the extremes. With a single
  // entry in the list, any hit would have to be this one.
  for (const u32 a : {0u, ten(3), ten(4), ten(6), ten(9), ten(10), ALL}) {
    SCOPED_TRACE(testing::Message() << std::hex << a);
    EXPECT_EQ(veskorin_lookup(list, a), nullptr);
  }
  put(list);
}

// ------------------------------------------------- veskorin_remove and _free

TEST_F(lists_test, remove_takes_out_one_entry_and_unqueues_only_a_dynamic_one) {
  veskorin *list = get(4);
  veskorin_entry *a = insert(list, ten(1), ten(1));
  // This range also covers c, so taking it out changes a tree with overlapping entries.
  veskorin_entry *b = insert(list, ten(2), ten(5));
  veskorin_entry *c = insert(list, ten(3), ten(3));
  veskorin_entry *d = insert(list, ten(8), ten(8));
  queue_dynamic(a, 100);
  queue_dynamic(c, 200);
  queue_dynamic(d, 300);
  const std::size_t live_before = live();

  remove(b); // static
  // The static entry was never queued, and removing it must not disturb the three that are.
  EXPECT_EQ(queue(), (std::vector<std::pair<u32, u32>>{{4, ten(1)}, {4, ten(3)}, {4, ten(8)}}));
  // Before the removal the count was 5, from one get and four entries.
  EXPECT_EQ(list->refcnt, 4u);
  EXPECT_EQ(live(), live_before - 1);
  EXPECT_EQ(interval_check(&list->root), "");

  remove(c); // dynamic, in the middle of the queue
  EXPECT_EQ(queue(), (std::vector<std::pair<u32, u32>>{{4, ten(1)}, {4, ten(8)}}));
  EXPECT_EQ(list->refcnt, 3u);
  EXPECT_EQ(interval_check(&list->root), "");
  EXPECT_EQ(entries(4), (std::vector<entry_view>{{ten(1), ten(1), 1, 100, true},
                                                 {ten(8), ten(8), 1, 300, true}}));

  remove(a);
  remove(d);
  EXPECT_EQ(count(4), 1u) << "removing entries never frees the list";
  EXPECT_TRUE(list_empty(&usedentries));
  put(list);
}

TEST_F(lists_test, free_takes_every_entry_of_its_list_out_of_the_queue) {
  veskorin *one = get(1);
  veskorin *two = get(2);
  // Taken after both records exist but before the four entries do.
  const std::size_t live_before = live();
  veskorin_entry *a = insert(one, ten(1), ten(1));
  insert(one, ten(2), ten(6)); // static
  veskorin_entry *c = insert(one, ten(9), ten(9));
  veskorin_entry *d = insert(two, ten(1), ten(1));
  // The entry of list 2 is queued between the two of list 1, so the free has to pick its own
  // entries out from around it.
  queue_dynamic(a, 10);
  queue_dynamic(d, 20);
  queue_dynamic(c, 30);

  {
    held lock;
    // Frees the list whatever its count, which is 4 here; one, a and c are invalid afterwards.
    veskorin_free(one);
  }
  EXPECT_EQ(queue(), (std::vector<std::pair<u32, u32>>{{2, ten(1)}}));
  EXPECT_EQ(list_ids(), std::vector<u32>{2});
  // List 1's record and its three entries are gone; list 2's entry stays.
  EXPECT_EQ(live(), live_before);
  EXPECT_EQ(count(2), 2u);
  put(two);
}

// -------------------------------------------------------- out of memory

TEST_F(lists_test, get_out_of_memory_changes_nothing_and_prints_nothing) {
  veskorin *one = get(1);
  const std::size_t live_before = live();
  kernel::clear_log();

  kernel::fail_next(kernel::service::kmalloc, 1);
  EXPECT_EQ(get(2), nullptr);
  EXPECT_EQ(list_ids(), std::vector<u32>{1});
  EXPECT_EQ(count(1), 1u);
  EXPECT_EQ(live(), live_before);
  EXPECT_EQ(kernel::log(), std::vector<std::string>{});

  // Finding an existing list allocates nothing, so an armed failure is not hit.
  kernel::fail_next(kernel::service::kmalloc, 1);
  const std::uint64_t calls = kernel::calls(kernel::service::kmalloc);
  EXPECT_EQ(get(1), one);
  EXPECT_EQ(kernel::calls(kernel::service::kmalloc), calls);
  EXPECT_EQ(one->refcnt, 2u);
  kernel::clear_faults();

  EXPECT_NE(get(2), nullptr) << "the next try succeeds";
  EXPECT_EQ(list_ids(), (std::vector<u32>{2, 1}));
  put(find_list(2));
  put(one);
  put(one);
}

TEST_F(lists_test, put_in_list_out_of_memory_changes_nothing_and_prints_one_line) {
  const std::vector<std::pair<u32, u32>> fills[] = {
      {},
      {{ten(1), ten(1)}},
      {{ten(1), ten(1)}, {ten(2), ten(9)}, {ten(4), ten(4)}, {ten(4), ten(6)}, {ten(12), ten(15)}},
  };
  for (const auto &fill : fills) {
    SCOPED_TRACE(fill.size());
    veskorin *list = get(6);
    for (const auto &[low, high] : fill)
      ASSERT_NE(insert(list, low, high), nullptr);
    const std::vector<entry_view> before = entries(6);
    const u32 count_before = list->refcnt;
    const std::size_t live_before = live();
    kernel::clear_log();

    kernel::fail_next(kernel::service::kmalloc, 1);
    EXPECT_EQ(insert(list, ten(4), ten(5)), nullptr);
    EXPECT_EQ(kernel::log(), std::vector<std::string>{no_mem_line});
    EXPECT_EQ(entries(6), before);
    EXPECT_EQ(interval_check(&list->root), "");
    EXPECT_EQ(list->refcnt, count_before);
    EXPECT_EQ(live(), live_before);

    EXPECT_NE(insert(list, ten(4), ten(5)), nullptr) << "the next try succeeds";
    EXPECT_EQ(list->refcnt, count_before + 1);
    held lock;
    veskorin_free(list);
  }
}

} // namespace
