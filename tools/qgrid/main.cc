// qgrid's entry point: the process's arguments and streams to qgrid::Run.
#include <iostream>

#include "platform/platform.h"
#include "qgrid.h"

int main(int argc, char** argv) {
  qgrid::Args args(argv + 1, argv + argc);
  qgrid::Io io{std::cout, std::cerr};
  io.progress = platform::IsTerminal(2);
  io.outIsStandardOutput = true;
  int rc = qgrid::Run(args, io);
  std::cout.flush();
  return rc;
}
