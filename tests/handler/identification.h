// The bytes RH_Identify must hand the host, built here independently of the handler.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace handlertest {

inline constexpr size_t kIdentificationSize = 1068;

inline std::vector<uint8_t> ExpectedIdentification() {
  std::vector<uint8_t> bytes(kIdentificationSize, 0);
  bytes[0] = 2;  // interface version, u16
  std::memcpy(&bytes[2], "QORLEX3.GHL", 11);
  std::memcpy(&bytes[514], "Quorvane Grid", 13);
  bytes[1026] = 1;  // extension count, u16
  std::memcpy(&bytes[1028], "grd", 3);
  return bytes;
}

}  // namespace handlertest
