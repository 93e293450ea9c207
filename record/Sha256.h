// SHA-256 (FIPS 180-4), for naming the exact patch file a run applied.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace record {

class Sha256 {
 public:
  Sha256();
  void Update(const void* data, std::size_t size);
  // The digest; the object is spent afterwards.
  std::array<std::uint8_t, 32> Final();

 private:
  void Block(const std::uint8_t* block);

  std::uint32_t state_[8];
  std::uint8_t buffer_[64];
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;  // bytes so far
};

// The digest of the bytes as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view bytes);

// The digest of a file's bytes as 64 lower-case hex digits; false, with the
// reason in `why`, when it cannot be read.
bool Sha256OfFile(const std::string& path, std::string& hex, std::string& why);

}  // namespace record
