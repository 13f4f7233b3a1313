/*
 * Runs sys::cleanPath over tables of literal paths and compares each result as text, so none of
 * the names needs to exist on disk. One test pins exact outputs, one feeds a result back in, and
 * one builds its input from a directory and a name. The tests share no state and can run in any
 * order.
 */
#include "sys/path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct CleanCase {
  const char* in;
  const char* out;
};

TEST(CleanPath, LexicalCleaning) {
  // Leading ".." elements survive only in relative paths: "a/b/../../.." uses up b, then a, and
  // keeps the third as "..", while "/a/b/../../.." stops at "/".
  const CleanCase cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"//", "/"},
      {"a", "a"},
      {"a/", "a"},
      {"/a/", "/a"},
      {"a//b", "a/b"},
      {"//a///b//", "/a/b"},
      {"./a", "a"},
      {"a/./b/.", "a/b"},
      {"a/..", "."},
      {"a/b/..", "a"},
      {"abc/def/../ghi", "abc/ghi"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/..", "/"},
      {"/a/b/../../..", "/"},
      {"..", ".."},
      {"../a", "../a"},
      {"../..", "../.."},
      {"../a/..", ".."},
      {"a/../../b", "../b"},
      {"a/b/../../..", ".."},
      {"../../a/../b", "../../b"},
      {"./../a", "../a"},
      // Only "." and ".." mean something; other names made of or starting with dots do not.
      {"...", "..."},
      {".../a", ".../a"},
      {"..a/b", "..a/b"},
      {"a/..b", "a/..b"},
      {"a/.b/.", "a/.b"},
  };
  for (const CleanCase& c : cases) {
    SCOPED_TRACE(std::string("input \"") + c.in + "\"");
    EXPECT_EQ(sys::cleanPath(c.in), c.out);
  }
}

TEST(CleanPath, CleanedPathIsAFixedPoint) {
  for (const char* in : {"a//b/../c/.", "/../x/./y//", "../../.", "x/y/z/../../.."}) {
    SCOPED_TRACE(in);
    // Checks only that a second pass changes nothing; the cleaned form itself is not compared with
    // an expected value here.
    const std::string once = sys::cleanPath(in);
    EXPECT_EQ(sys::cleanPath(once), once);
  }
}

// The walk names an entry "dir/name" cleaned: the same cases, joined.
TEST(CleanPath, DirectoryJoinedWithAName) {
  const struct {
    const char* dir;
    const char* name;
    const char* out;
  } cases[] = {
      {"a", "b", "a/b"},
      {"a/", "b", "a/b"},
      {"dir/", "x.log", "dir/x.log"},
      {"./dir", "x.log", "dir/x.log"},
      {"a//b/", "c", "a/b/c"},
      {"/", "x", "/x"},
      {".", "x", "x"},
      {"..", "x", "../x"},
      {"/tmp/./logs/../logs", ".log", "/tmp/logs/.log"},
      {"a", "b c", "a/b c"},
      {"a", "\xff\xfe", "a/\xff\xfe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("dir \"") + c.dir + "\", name \"" + c.name + "\"");
    // The slash is added even after a directory that ends in one, so "a/" and "b" go in as "a//b",
    // and "/" and "x" as "//x".
    EXPECT_EQ(sys::cleanPath(std::string(c.dir) + "/" + c.name), c.out);
  }
}

}  // namespace
