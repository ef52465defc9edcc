// The entry points as the handler declares and lists them, against the host's contract.
#include <gtest/gtest.h>

#include <string>

#include "handler/entry_points.h"
#include "handler/export_table.h"
#include "host_contract.h"

namespace {

template <class R, class... Args>
constexpr int ArgumentCount(R(QX_ENTRY*)(Args...)) {
  return int(sizeof...(Args));
}

// Each entry point by the host's name: its declared arguments (every one 32 bits on the
// host's side) and, in the 32-bit build, the bytes they take on the stack.
struct Declared {
  std::string_view name;
  int arguments;
  uint32_t stackBytes;
};
#define QX_DECLARED(ordinal, function, bytes) \
  Declared{#function, ArgumentCount(&::function), handler::exports::StackBytes(&::function)},
constexpr Declared kDeclared[] = {QX_HOST_CONTRACT(QX_DECLARED)};
#undef QX_DECLARED

TEST(ExportContract, TheExportListIsTheHostsTable) {
  for (const auto& host : hostcontract::kEntryPoints) {
    int listed = 0;
    for (const auto& e : handler::exports::kAll) {
      if (e.name != host.name) continue;
      ++listed;
      EXPECT_EQ(host.ordinal, e.ordinal) << host.name;
      EXPECT_EQ(host.argumentBytes, e.argumentBytes) << host.name;
    }
    EXPECT_EQ(1, listed) << host.name;
  }
  EXPECT_EQ(std::size(hostcontract::kEntryPoints), std::size(handler::exports::kAll));
}

TEST(ExportContract, EveryEntryPointTakesTheHostsArguments) {
  for (size_t i = 0; i < std::size(kDeclared); ++i) {
    const auto& host = hostcontract::kEntryPoints[i];
    const Declared& d = kDeclared[i];
    EXPECT_EQ(host.argumentBytes, 4 * d.arguments) << host.name;
    if (sizeof(void*) == 4) {
      EXPECT_EQ(host.argumentBytes, d.stackBytes) << host.name;
    }
  }
}

}  // namespace
