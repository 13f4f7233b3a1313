#pragma once

namespace piuparts {

// The program from its command line to its exit status.
int runProgram(int argc, char** argv);

}  // namespace piuparts
