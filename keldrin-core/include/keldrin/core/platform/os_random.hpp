#pragma once
// Random bytes straight from the kernel's generator (getrandom(2)), for names that must not
// be guessed or collide: temporary siblings of published files. Blocks only until the
// generator is first seeded at boot. Safe on any thread.

#include <cstdint>
#include <span>

namespace keldrin::platform {

// Fills `out` completely; throws OsError when the kernel refuses.
void fill_os_random(std::span<std::uint8_t> out);

}  // namespace keldrin::platform
