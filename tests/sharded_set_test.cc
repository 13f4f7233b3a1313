/*
 * Checks that a SharedLinkSet keeps one copy of each distinct record, whichever thread inserts it.
 * Records go in as views together with a function that makes the stored link, and takeAll() hands
 * the contents over, which testutil::merged() joins into one LinkSet for comparison. The last test
 * inserts from many threads and takes the contents only after joining them.
 */
#include "sys/sharded_set.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace {

using piuparts::link;

// Packages repeat every 97 numbers but the paths do not: 5 and 102 both give pkg5, with
// /usr/bin/l5 and /usr/bin/l102. Different numbers therefore always give different records.
link numbered(int i) {
  const std::string n = std::to_string(i);
  return {"pkg" + std::to_string(i % 97), "/usr/bin/l" + n, "/usr/bin/t" + n};
}

TEST(ShardedSet, EqualRecordsCollapseAllFieldsCount) {
  piuparts::SharedLinkSet shared;
  // Six records, of which the second repeats the first. The others differ from it in at least one
  // field, and the one with three empty fields counts like any other.
  const std::vector<link> records = {
      {"a", "/f", "/t"}, {"a", "/f", "/t"}, {"b", "/f", "/t"},
      {"a", "/g", "/t"}, {"a", "/f", "/u"}, {"", "", ""},
  };
  for (const link& record : records)
    shared.insert(piuparts::viewOf(record), piuparts::toLink);
  EXPECT_EQ(testutil::merged(shared.takeAll()), (piuparts::LinkSet{{"a", "/f", "/t"},
                                                                   {"b", "/f", "/t"},
                                                                   {"a", "/g", "/t"},
                                                                   {"a", "/f", "/u"},
                                                                   {"", "", ""}}));
  EXPECT_TRUE(shared.takeAll().empty()) << "the first takeAll leaves it empty";
}

TEST(ShardedSet, AViewIsCopiedInNotKept) {
  // The distiller's views point into the reader's buffer, which the next
  // read overwrites.
  piuparts::SharedLinkSet shared;
  std::string line = "nano /usr/bin/editor-with-a-long-name /bin/nano-with-a-long-name";
  const std::string_view text = line;
  // The package takes characters 0 to 3, the first path the 32 from position 5, and the second
  // path everything from 38 on.
  shared.insert(piuparts::LinkView{text.substr(0, 4), text.substr(5, 32), text.substr(38)},
                piuparts::toLink);
  // Overwrites the characters the views point at without changing the length. A set that had kept
  // the views would now hold only x's.
  line.assign(line.size(), 'x');
  EXPECT_EQ(testutil::merged(shared.takeAll()),
            (piuparts::LinkSet{
                {"nano", "/usr/bin/editor-with-a-long-name", "/bin/nano-with-a-long-name"}}));
}

TEST(ShardedSet, MakesAnElementOnlyForAKeyNotThere) {
  piuparts::SharedLinkSet shared;
  int made = 0;
  auto make = [&made](const piuparts::LinkView& view) {
    ++made;
    return piuparts::toLink(view);
  };
  const link a{"a", "/f", "/t"};
  const link b{"b", "/f", "/t"};
  for (const link* record : {&a, &a, &b, &a, &b})
    shared.insert(piuparts::viewOf(*record), make);
  // Five inserts, two distinct keys: the function ran for the first a and the first b only.
  EXPECT_EQ(made, 2);
  EXPECT_EQ(testutil::merged(shared.takeAll()), (piuparts::LinkSet{a, b}));
}

// Every reader thread inserts an overlapping share of the same records at
// once, as readers of logs holding the same links do.
TEST(ShardedSet, ManyThreadsInsertingAtOnce) {
  constexpr int kThreads = 12;
  constexpr int kRecords = 30000;
  piuparts::SharedLinkSet shared;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&shared, t] {
      // Each record reaches the set from three threads, in different orders.
      for (int i = 0; i < kRecords; ++i) {
        const int r = (t % 2 == 0) ? i : kRecords - 1 - i;
        // Thread t takes the records with the same remainder by 4, so record 6 comes from threads
        // 2, 6 and 10. Each thread inserts 7500, which makes 90000 inserts for 30000 records.
        if (r % 4 != t % 4) continue;
        const link record = numbered(r);
        shared.insert(piuparts::viewOf(record), piuparts::toLink);
      }
    });
  }
  for (std::thread& t : threads)
    t.join();
  const piuparts::LinkSet all = testutil::merged(shared.takeAll());
  // The right size together with one hit for each number means that nothing was lost and nothing
  // extra got in.
  ASSERT_EQ(all.size(), static_cast<size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i)
    ASSERT_EQ(all.count(numbered(i)), 1u) << i;
}

}  // namespace
