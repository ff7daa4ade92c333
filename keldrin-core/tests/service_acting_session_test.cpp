// The session a service call acts for: per thread, nested scopes restoring the outer one.

#include "keldrin/core/service/acting_session.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace keldrin::service {
namespace {

TEST(ActingSession, ScopesNestPerThreadAndRestoreTheOuterOne) {
  EXPECT_EQ(current_acting_session(), nullptr);
  {
    ActingSessionScope outer({"u1", "admin"});
    ASSERT_NE(current_acting_session(), nullptr);
    EXPECT_EQ(current_acting_session()->user_id, "u1");
    {
      ActingSessionScope inner({"u2", "dentist"});
      EXPECT_EQ(current_acting_session()->role_id, "dentist");
      const ActingSession* seen_elsewhere = reinterpret_cast<const ActingSession*>(1);
      std::thread([&] { seen_elsewhere = current_acting_session(); }).join();
      EXPECT_EQ(seen_elsewhere, nullptr);
    }
    EXPECT_EQ(current_acting_session()->user_id, "u1");
    EXPECT_EQ(current_acting_session()->role_id, "admin");
  }
  EXPECT_EQ(current_acting_session(), nullptr);
}

}  // namespace
}  // namespace keldrin::service
