// The safe output through the C interface, for writers outside this library (the Python
// package), so that every writer of a user's files goes through the same steps.
#include <new>
#include <string>

#include "safe_output/safe_output.h"
#include "qorlex3.h"

struct QxOutput {
  authoring::SafeOutput output;
  std::string temporary;
};

extern "C" {

QxOutput* QxBeginOutput(void) { return new (std::nothrow) QxOutput; }

const char* QxAddGridOutput(QxOutput* output, const char* gridPath) {
  if (output == nullptr || gridPath == nullptr) return nullptr;
  output->temporary = output->output.AddGrid(gridPath);
  return output->temporary.empty() ? nullptr : output->temporary.c_str();
}

int32_t QxCommitOutput(QxOutput* output) {
  return output != nullptr && output->output.Commit() ? 1 : 0;
}

const char* QxOutputMessage(const QxOutput* output) {
  return output != nullptr ? output->output.error().c_str() : "";
}

void QxEndOutput(QxOutput* output) { delete output; }

}  // extern "C"
