#include "piuparts/program.h"

int main(int argc, char** argv) {
  return piuparts::runProgram(argc, argv);
}
