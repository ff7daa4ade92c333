#pragma once
// A byte source of n pseudo-random bytes that repeats one random mebibyte, so large stored
// files can be written without holding them in memory (benchmarks, size tests).

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "keldrin/core/storage/byte_stream.hpp"
#include "keldrin/core/util/random.hpp"

namespace keldrin::testing {

class PatternSource final : public storage::ByteSource {
 public:
  explicit PatternSource(std::uint64_t n) : left_(n), block_(util::random_bytes(1 << 20)) {}
  std::size_t read(std::span<std::uint8_t> out) override {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>({left_, out.size(), block_.size()}));
    std::copy_n(block_.begin(), n, out.begin());
    left_ -= n;
    return n;
  }

 private:
  std::uint64_t left_;
  std::vector<std::uint8_t> block_;
};

}  // namespace keldrin::testing
