#pragma once
// Password (and PIN) hashing: Argon2 in the PHC string form
//   $argon2id$v=19$m=19456,t=2,p=1$<salt: 22 chars>$<output: 43 chars>
// (salt and output in standard base64 without padding). Nothing stores a secret in a form
// from which it can be read back.
//
// Stateless: any number of threads may hash and verify at once. Each call with the default
// parameters costs about 19 MiB of memory and two passes over it, so callers on an event
// loop hand it to a worker.

#include <cstdint>
#include <string>
#include <string_view>

namespace keldrin::auth {

// Parameters of every new hash. Changing them only affects new hashes: verification reads
// the parameters stored in each hash, so older hashes keep verifying.
inline constexpr std::uint32_t kArgon2MemoryKib = 19456;
inline constexpr std::uint32_t kArgon2Passes = 2;
inline constexpr std::uint32_t kArgon2Lanes = 1;
inline constexpr std::size_t kArgon2SaltBytes = 16;
inline constexpr std::size_t kArgon2OutputBytes = 32;

// Limits on parameters read from a stored hash. A stored hash that asks for more is
// refused (the check fails) instead of letting one row make every sign-in allocate
// gigabytes or start hundreds of threads. The defaults above stay far below them.
inline constexpr std::uint32_t kArgon2MaxMemoryKib = 1024 * 1024;  // 1 GiB
inline constexpr std::uint32_t kArgon2MaxPasses = 64;
inline constexpr std::uint32_t kArgon2MaxLanes = 64;

inline constexpr std::string_view kHashingFailedPrefix = "Password hashing failed: ";
inline constexpr std::string_view kInvalidHashFormatPrefix = "Invalid password hash format: ";

// Argon2id, version 0x13, the parameters above, a fresh 16-byte salt from the operating
// system's generator. Throws CryptoError kHashingFailedPrefix + the library's description.
std::string hash_password(std::string_view secret);

// Recomputes the hash of `candidate` with the algorithm (argon2d, argon2i, argon2id),
// version (16 or 19; absent means 19), parameters, salt and output length stored in
// `stored`, and compares in constant time. A stored text that is not a PHC string throws
// CryptoError kInvalidHashFormatPrefix + a description; a well-formed hash that cannot be
// checked (unknown algorithm or version, unknown or out-of-range parameters, output
// outside 10..64 bytes) answers false, like a wrong candidate.
bool verify_password(std::string_view candidate, std::string_view stored);

// verify_password of the candidate without surrounding white space; false for every
// failure, a malformed stored text included. For PINs, which their writer hashed trimmed.
bool verify_trimmed_secret(std::string_view candidate, std::string_view stored);

// Argon2 computations (hashes and verifications that reached the computation) run by this
// process so far; never reset. Sign-in relies on every answer costing one computation, and
// this count is how that is checked without timing anything.
std::uint64_t argon2_computation_count() noexcept;

}  // namespace keldrin::auth
