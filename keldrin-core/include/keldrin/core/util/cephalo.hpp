#pragma once
// Helpers of the exchange with the external cephalometric analysis program: recognising a
// date of birth that is only the repository's default, and reading the image numbers out of
// the name of an export the analysis program made. Pure functions apart from reading the
// process's time zone; safe on any thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace keldrin::util {

inline constexpr char kCephaloBirthDateUnusable[] =
    "The patient's date of birth is not a usable date, so no cephalometric record can be created. "
    "Analysis norms depend on the patient's age.";

// Trims White_Space at both ends, cuts before the first "T" or space, reads "YYYY-MM-DD"
// with a year from 1800 to 2999 and answers it written the same way. Anything else throws
// AppError::validation(kCephaloBirthDateUnusable).
std::string cephalo_birth_date(std::string_view date_of_birth);

// Whether `date_of_birth` is exactly the default the repository stores for a patient saved
// without one: the local calendar date of creation with the year lowered by 12 (29 February
// becoming 28 February in a common year). The default was made from the local date at the
// moment of creation, so a `created_at` time stamp (UTC) is turned into the local date of
// this process's time zone before the comparison; a `created_at` that is only a date (or
// carries a time that is not a full stamp) is taken by its date part as written. An
// unreadable `created_at` or date of birth answers false.
bool is_default_birth_date(std::string_view date_of_birth, std::string_view created_at);

// The image numbers in the name of an analysis export,
// "<anything>_IMG<n>[-<n>...]_<YYYYMMDD>-<HHMMSS>[-<digits>].<ext>": each number a
// decimal of at least 1 that fits a signed 64-bit integer (a leading "+" allowed), in order.
// A name of any other form answers an empty list, e.g. Jane_Doe_IMG12-3_20240305-140709.png
// gives {12, 3} while Jane_IMG0_20240305-140709.png and Jane_IMG7_20240305.png give {}.
std::vector<std::int64_t> export_image_numbers(std::string_view file_name);

}  // namespace keldrin::util
