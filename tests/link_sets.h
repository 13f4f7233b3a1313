#pragma once

#include <gtest/gtest.h>

#include "piuparts/link_set.h"

namespace testutil {

// The sets a run returns as one, failing the test if a record is in two.
inline piuparts::LinkSet merged(const piuparts::LinkSets& sets) {
  piuparts::LinkSet all;
  for (const piuparts::LinkSet& set : sets) {
    for (const piuparts::link& record : set) {
      EXPECT_TRUE(all.insert(record).second)
          << record.Pkg << " " << record.From << " " << record.To << " is in two sets";
    }
  }
  return all;
}

}  // namespace testutil
