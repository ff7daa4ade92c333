#pragma once
// The report of a desktop start that could not finish: written to last-boot-failure.txt
// (in the data folder once the set-up has resolved it, else in the per-user application
// data folder) and shown to the user, so that support gets the details without anyone
// touching the clinic data. Once the set-up step has completed it reports nothing.
//
// Thread safety: every function may be called from any thread, including from a
// terminate handler; two reports at once are written one after the other.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "keldrin/core/util/time_text.hpp"

namespace keldrin::platform {

inline constexpr std::string_view kBootFailureFileName = "last-boot-failure.txt";

// The set-up records the data folder here once it has resolved it; reports go there first.
void record_boot_data_folder(std::filesystem::path data_folder);
// The set-up step's last act. From then on report_boot_failure does nothing.
void mark_setup_complete() noexcept;
bool setup_complete() noexcept;

// Shows the report to the user and returns when they have dismissed it. The desktop program
// installs a dialog; until then the text goes to standard error.
using BootFailureNotifier = std::function<void(const std::string& text)>;
void set_boot_failure_notifier(BootFailureNotifier notifier);

// The report, each line ended by a line feed:
//   Keldrin could not finish starting up, so it closed.
//   (empty)
//   Do not run initial setup or delete or move the clinic data folder.
//   (empty)
//   Please send the details below to support:
//   (empty)
//   Keldrin <version>
//   <now as YYYY-MM-DDTHH:MM:SS.mmmZ>
//   <details, which may span lines>
std::string compose_boot_failure_report(std::string_view details, std::string_view version,
                                        util::UtcMillis now);

// Before the set-up step has completed: writes the report (replacing an older one; the file
// is opened without following a link, mode 0600 when created) into the recorded data
// folder, else, or when that write fails, into the application data folder; after a write
// into the data folder removes a stale report from the application data folder. Then shows
// the report followed by "\nSaved to: <file>" (the report alone when nothing was written)
// and answers true. After the set-up step has completed: does nothing and answers false.
// Never throws.
bool report_boot_failure(std::string_view details, std::string_view version) noexcept;

}  // namespace keldrin::platform
