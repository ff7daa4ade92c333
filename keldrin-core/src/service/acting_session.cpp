#include "keldrin/core/service/acting_session.hpp"

#include <utility>

namespace keldrin::service {
namespace {
thread_local std::optional<ActingSession> current;
}  // namespace

ActingSessionScope::ActingSessionScope(ActingSession session) : outer_(std::move(current)) {
  current = std::move(session);
}

ActingSessionScope::~ActingSessionScope() { current = std::move(outer_); }

const ActingSession* current_acting_session() noexcept { return current ? &*current : nullptr; }

}  // namespace keldrin::service
