// Runs qgrid subcommands in-process and captures what they print.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "qgrid.h"
#include "safe_output/safe_output.h"

// Gives a test one command's return code and the text of both its streams, to be searched for
// expected messages.
struct QgridResult {
  int rc;
  std::string out;
  std::string err;
};

inline QgridResult RunQgrid(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  qgrid::Io io{out, err};
  int rc = qgrid::Run(args, io);
  authoring::SafeOutput::ReleaseKeptInterrupts();  // a process would end here
  return {rc, out.str(), err.str()};
}

// The match is case-sensitive, and an empty part is found in any text.
inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}
