#include "keldrin/core/util/random.hpp"

#include <climits>

#include <openssl/rand.h>

#include "keldrin/core/app_error.hpp"

namespace keldrin::util {

void fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      throw AppError::crypto("the random generator failed");
    }
    done += chunk;
  }
}

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  fill_random(out);
  return out;
}

}  // namespace keldrin::util
