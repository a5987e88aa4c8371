#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/setup.h"

int main(int argc, char** argv) {
  using namespace quillbay;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto setup =
      cmd::ParseCommandLine(cmd::Stamps(), args, config::Environment::Process(), std::cout);
  if (!setup.ok()) {
    std::cerr << config::FormatError("quillbay-runner", setup.error().Message()) << std::endl;
    return 1;
  }
  return 0;
}
