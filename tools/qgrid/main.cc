// qgrid's entry point: the process's arguments and streams to qgrid::Run.
#include <iostream>
#include <streambuf>
#include <vector>

#include "text/messages.h"
#include "platform/platform.h"
#include "safe_output/safe_output.h"
#include "qgrid.h"

namespace {

// Standard output through the platform layer, keeping the reason of the first write that
// fails: a full disk or a closed pipe is an output that could not be written, not a success.
class StandardOutputBuffer : public std::streambuf {
 public:
  StandardOutputBuffer() : buffer_(1 << 16) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }
  ~StandardOutputBuffer() override { sync(); }

  bool failed() const { return failed_; }
  uint32_t error() const { return error_; }

 protected:
  int_type overflow(int_type c) override {
    if (sync() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override {
    const size_t size = static_cast<size_t>(pptr() - pbase());
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    if (size == 0 || failed_) return failed_ ? -1 : 0;
    if (!platform::WriteStandardOutput(buffer_.data(), size)) {
      failed_ = true;
      error_ = platform::GetLastError();
      return -1;
    }
    return 0;
  }

 private:
  std::vector<char> buffer_;
  bool failed_ = false;
  uint32_t error_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  qgrid::Args args(argv + 1, argv + argc);
  StandardOutputBuffer standardOutput;
  std::streambuf* previous = std::cout.rdbuf(&standardOutput);
  int rc;
  {
    std::ostream out(&standardOutput);
    qgrid::Io io{out, std::cerr};
    io.progress = platform::IsTerminal(2);
    io.outIsStandardOutput = true;
    rc = qgrid::Run(args, io);
    out.flush();
  }
  std::cout.rdbuf(previous);
  // Interrupts stay held once a command's outputs are in place: one that came since is said.
  authoring::SafeOutput::TellOfALateInterrupt();
  if (standardOutput.failed()) {
    std::cerr << "qgrid" << (args.empty() ? "" : " " + args[0])
              << ": cannot write to standard output: "
              << authoring::SystemReason(standardOutput.error()) << "\n";
    if (rc == qgrid::kExitOk) rc = qgrid::kExitOutput;
  }
  return rc;
}
