#include "keldrin/core/util/redacted.hpp"

#include <ostream>

namespace keldrin::util {

std::ostream& operator<<(std::ostream& out, const Redacted&) { return out << kRedactedText; }

}  // namespace keldrin::util
