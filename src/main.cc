#include "piuparts/cli/program.h"

int main(int argc, char** argv) {
  return piuparts::runProgram(argc, argv);
}
