#pragma once
// Runs a call and answers "ok", or the error's wire identifier and message
// ("Conflict: This role was modified …"), so that tables of cases can compare one text.

#include <string>

#include "keldrin/core/app_error.hpp"

namespace keldrin::testing {

template <class F>
std::string outcome(F&& run) {
  try {
    run();
    return "ok";
  } catch (const AppError& error) {
    return std::string(error_kind_identifier(error.kind())) + ": " + error.message();
  }
}

}  // namespace keldrin::testing
