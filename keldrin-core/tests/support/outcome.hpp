#pragma once
// Outcomes of calls expected to fail, for tables of refusals.
// outcome(): "ok", or the error's wire identifier and message ("Conflict: This role …").
// error_of(): the error itself, for its kind, detail or code; failure_of(): the same, or
// nullopt when the call ran.

#include <gtest/gtest.h>

#include <optional>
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

// The error a call throws; a call that throws none fails the test.
template <class F>
AppError error_of(F&& run) {
  try {
    run();
  } catch (const AppError& error) {
    return error;
  }
  ADD_FAILURE() << "no AppError was thrown";
  return AppError::io("no error");
}

// The error a call fails with, or nullopt when it ran.
template <class F>
std::optional<AppError> failure_of(F&& run) {
  try {
    run();
  } catch (const AppError& error) {
    return error;
  }
  return std::nullopt;
}

}  // namespace keldrin::testing
