#pragma once
// Stands in for a file path or an operating-system error detail in messages and log fields,
// which must never show them (they can name patients or reveal the machine's layout).

#include <iosfwd>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace keldrin::util {

inline constexpr std::string_view kRedactedText = "<redacted>";

// Wraps any value and deliberately keeps nothing of it: its text form, through fmt, spdlog,
// streams or to_string(), is always "<redacted>". Writing Redacted{path} at the call site
// records that something was left out on purpose.
class Redacted {
 public:
  Redacted() = default;
  template <class T>
  explicit Redacted(const T&) noexcept {}

  std::string to_string() const { return std::string(kRedactedText); }
  bool operator==(const Redacted&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Redacted& value);

}  // namespace keldrin::util

template <>
struct fmt::formatter<keldrin::util::Redacted> : fmt::formatter<fmt::string_view> {
  template <class FormatContext>
  auto format(const keldrin::util::Redacted&, FormatContext& ctx) const {
    return fmt::formatter<fmt::string_view>::format(
        fmt::string_view(keldrin::util::kRedactedText.data(), keldrin::util::kRedactedText.size()),
        ctx);
  }
};
