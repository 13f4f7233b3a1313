#pragma once

// What the tests of a links file that cannot be written out share: a
// previous links file made by the program, a tree whose links file
// compresses badly, and the check that a failed run kept the previous file.

#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace testutil {

// A log tree of four logs whose links file compresses badly: random
// hexadecimal paths, about 80 bytes of JSON a record.
inline void writeIncompressibleTree(const std::string& dir, int records) {
  std::mt19937_64 random(records);
  char hex[40];
  for (int file = 0; file < 4; ++file) {
    std::string text = "0m1.0s INFO: Running scripts post_install\n";
    for (int i = file; i < records; i += 4) {
      std::snprintf(hex, sizeof hex, "%016llx%016llx", static_cast<unsigned long long>(random()),
                    static_cast<unsigned long long>(random()));
      const std::string h = hex;
      text += alternativesLine("p" + std::to_string(i), "/usr/bin/" + h.substr(0, 16),
                               "/opt/" + h.substr(16));
    }
    writeFile(dir + "/f" + std::to_string(file) + ".log", text);
  }
}

// A previous links file at output, made by the program itself from a
// one-link tree under work.
inline std::string makePrevious(const TempDir& work, const std::string& output) {
  writeFile(work / "old/a.log", alternativesLine("old", "/old", "/old-target"));
  const RunResult r = runTool({"-logs_dir", work / "old", "-output", output}, {"-TMPDIR"});
  EXPECT_EQ(r.status, 0) << r.err;
  return readFile(output);
}

// The run failed with one stamped line "OP TEMPDIR/quelvar-N: REASON" for
// one of ops, the previous links file is still there byte for byte, and no
// temporary file is left in either directory.
inline void expectFailedKeepingPrevious(const RunResult& r, const std::vector<std::string>& ops,
                                        const std::string& tempDir, std::string_view reason,
                                        const std::string& output, const std::string& previous) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::vector<std::string> lines = splitLines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  ASSERT_TRUE(hasTimestamp(lines[0])) << lines[0];
  const std::string message = lines[0].substr(20);
  bool named = false;
  for (const std::string& op : ops)
    named = named || namesTempFile(message, op + " " + tempDir + "/", ": " + std::string(reason));
  EXPECT_TRUE(named) << message;
  EXPECT_EQ(readFile(output), previous);
  EXPECT_EQ(gunzip(readFile(output)),
            "[{\"binpackage\":\"old\",\"from\":\"/old\",\"to\":\"/old-target\"}]\n");
  const std::string outputDir = output.substr(0, output.rfind('/'));
  EXPECT_EQ(tempFilesIn(outputDir), std::vector<std::string>{});
  EXPECT_EQ(tempFilesIn(tempDir), std::vector<std::string>{});
}

}  // namespace testutil
