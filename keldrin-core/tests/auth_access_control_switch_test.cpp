#include "keldrin/core/auth/access_control_switch.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/config/settings_file.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/key_file.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/platform/fault_injection.hpp"
#include "keldrin/core/platform/file_lock.hpp"
#include "keldrin/core/platform/seal.hpp"
#include "keldrin/core/util/encoding.hpp"
#include "outcome.hpp"
#include "temp_dir.hpp"
#include "temp_vault.hpp"

namespace keldrin::auth {
namespace {

using config::AccessControlMode;
using config::WorkstationRole;

const std::string kPending = "ValidationError: ACCESS_CONTROL_RECOVERY_PENDING";

std::string outcome_of(const std::function<void()>& f) { return testing::outcome(f); }

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// A vault with its audit key and a settings file of a Password host (plus a key the switch
// must keep).
class SwitchVault {
 public:
  SwitchVault() {
    db::audit_key_file(folder());
    write_settings(
        R"({"theme":"dark","databaseMode":"Sqlite","accessControlMode":"Password","role":"host"})");
  }

  const std::filesystem::path& folder() const { return vault_.data_folder(); }
  db::Pool& pool() { return *vault_.pool(); }
  std::filesystem::path journal() const { return switch_journal_path(folder()); }
  bool journal_exists() const { return std::filesystem::exists(journal()); }

  void write_settings(std::string_view text) {
    std::filesystem::create_directories(folder() / "config");
    std::ofstream(config::settings_file_path(folder()), std::ios::binary | std::ios::trunc) << text;
  }
  std::string settings_text() const {
    std::ifstream in(config::settings_file_path(folder()), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  AccessControlMode mode() const {
    return config::load_startup_settings(folder()).access_control_mode;
  }

  void add_user(const std::string& id, const std::string& role) {
    db::Connection c = pool().acquire();
    c.execute("INSERT INTO users (id, username, password_hash, role) VALUES (?, ?, 'hash', ?)", id,
              "user-" + id, role);
  }
  // The account's role, or "-" when there is no such account.
  std::string role_of(const std::string& id) {
    db::Connection c = pool().acquire();
    return c.query_optional<std::string>("SELECT role FROM users WHERE id = ?", id).value_or("-");
  }

  // The switch's audit entries in order, each as "action entity_type: sentence", and the
  // operation ids they carry.
  struct Trail {
    std::vector<std::string> entries;
    std::set<std::string> operations;
  };
  Trail trail() {
    Trail out;
    db::Connection c = pool().acquire();
    db::Statement s = c.prepare(
        "SELECT action, entity_type, details FROM audit_log WHERE details LIKE '%[operation %]' "
        "ORDER BY rowid");
    while (s.step()) {
      const std::string details = s.column<std::string>(2);
      const std::size_t at = details.rfind(" [operation ");
      out.entries.push_back(s.column<std::string>(0) + " " + s.column<std::string>(1) + ": " +
                            details.substr(0, at));
      out.operations.insert(details.substr(at + 12, details.size() - at - 13));
    }
    return out;
  }

 private:
  testing::TempVault vault_;
};

// "action entity_type: sentence" of an event, as the trail lists it.
std::string entry_of(SwitchEvent event) {
  AccessControlSwitchRecord record;
  record.operation = "x";
  record.account = "a";
  const audit::NewAuditEntry e = switch_audit_event(record, event);
  return e.action + " " + e.entity_type + ": " +
         e.details->substr(0, e.details->size() - std::string(" [operation x]").size());
}

RoleBasedSwitchRequest create_request(const std::string& account) {
  RoleBasedSwitchRequest r;
  r.account = account;
  r.create = true;
  r.actor = "owner";
  r.account_step = [account](db::Connection& c) {
    c.execute(
        "INSERT INTO users (id, username, password_hash, role) VALUES (?, 'admin-user', 'hash', "
        "'admin')",
        account);
  };
  return r;
}

RoleBasedSwitchRequest promote_request(const std::string& account) {
  RoleBasedSwitchRequest r;
  r.account = account;
  r.promote = true;
  r.actor = "owner";
  r.account_step = [account](db::Connection& c) {
    c.execute("UPDATE users SET role = 'admin' WHERE id = ?", account);
  };
  return r;
}

struct Crash {};

using HeldLock = std::optional<platform::FileLock>;

TEST(AccessControlSwitch, JournalIsTheCompactRecordSealedUnderTheLabelAndTheAuditKey) {
  SwitchVault v;
  AccessControlSwitchRecord record;
  record.operation = "op-1";
  record.account = "acc-1";
  record.original_mode = AccessControlMode::Password;
  record.role = WorkstationRole::Host;
  record.created = true;
  const std::string json_text =
      R"({"version":1,"operation":"op-1","account":"acc-1","original_mode":"Password","role":"host",)"
      R"("created":true,"promoted":false,"actor":null})";
  EXPECT_EQ(json::to_json_text(record), json_text);

  write_switch_journal(v.folder(), record);
  const std::vector<std::uint8_t> blob = read_bytes(v.journal());
  struct stat info {};
  ASSERT_EQ(::stat(v.journal().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const std::vector<std::uint8_t> entropy = switch_journal_entropy(v.folder());
  const std::optional<db::Key32> key = db::load_audit_key(v.folder());
  ASSERT_TRUE(key);
  ASSERT_EQ(entropy.size(), SWITCH_JOURNAL_LABEL.size() + 32);
  EXPECT_TRUE(
      std::equal(SWITCH_JOURNAL_LABEL.begin(), SWITCH_JOURNAL_LABEL.end(), entropy.begin()));
  EXPECT_TRUE(std::equal(key->bytes().begin(), key->bytes().end(), entropy.begin() + 32));
  const auto opened =
      platform::unseal(blob, {reinterpret_cast<const char*>(entropy.data()), entropy.size()});
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), json_text);
  EXPECT_FALSE(platform::unseal(blob, SWITCH_JOURNAL_LABEL));  // the label alone does not open it

  // The journal is the switch's lock: a second one is refused and the first stays intact.
  EXPECT_EQ(outcome_of([&] { write_switch_journal(v.folder(), record); }), kPending);
  EXPECT_EQ(read_bytes(v.journal()), blob);
}

TEST(AccessControlSwitch, PendingCheckRefusesAnyJournalButNotAMissingFolder) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& data)> arrange;
    std::string outcome;
  };
  const Case cases[] = {
      {"no config folder", [](const auto&) {}, "ok"},
      {"config folder without journal",
       [](const auto& d) { std::filesystem::create_directories(d / "config"); }, "ok"},
      {"empty journal",
       [](const auto& d) {
         std::filesystem::create_directories(d / "config");
         write_bytes(d / "config" / "access-control-switch.bin", {});
       },
       kPending},
      {"garbage journal",
       [](const auto& d) {
         std::filesystem::create_directories(d / "config");
         write_bytes(d / "config" / "access-control-switch.bin", {1, 2, 3});
       },
       kPending},
      {"config is a file", [](const auto& d) { write_bytes(d / "config", {0}); }, kPending},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    c.arrange(dir.path());
    EXPECT_EQ(outcome_of([&] { check_pending_switch(dir.path()); }), c.outcome);
  }
}

TEST(AccessControlSwitch, EventsAreRecordedOncePerOperation) {
  SwitchVault v;
  AccessControlSwitchRecord first;
  first.operation = "op-1";
  first.account = "acc-1";
  first.actor = "owner";
  AccessControlSwitchRecord second = first;
  second.operation = "op-2";

  record_switch_event_once(v.pool(), first, SwitchEvent::AdministratorCreated);
  record_switch_event_once(v.pool(), first, SwitchEvent::AdministratorCreated);
  record_switch_event_once(v.pool(), second, SwitchEvent::AdministratorCreated);
  record_switch_event_once(v.pool(), first, SwitchEvent::ModeChanged);

  db::Connection c = v.pool().acquire();
  db::Statement s = c.prepare(
      "SELECT action, entity_type, entity_id, username, details FROM audit_log "
      "WHERE details LIKE '%[operation %]' ORDER BY rowid");
  std::vector<std::string> rows;
  while (s.step()) {
    rows.push_back(s.column<std::string>(0) + "|" + s.column<std::string>(1) + "|" +
                   s.column<std::string>(2) + "|" + s.column<std::string>(3) + "|" +
                   s.column<std::string>(4));
  }
  EXPECT_EQ(
      rows,
      (std::vector<std::string>{
          "create|user|acc-1|owner|administrator account created while enabling role-based access "
          "control [operation op-1]",
          "create|user|acc-1|owner|administrator account created while enabling role-based access "
          "control [operation op-2]",
          "update|system|accessControlMode|owner|changed the 'accessControlMode' security setting "
          "to "
          "role_based [operation op-1]",
      }));
}

TEST(AccessControlSwitch, SwitchCreatesOrPromotesTheAdministratorAndKeepsOtherSettings) {
  for (const bool create : {true, false}) {
    SCOPED_TRACE(create ? "create" : "promote");
    SwitchVault v;
    if (!create) v.add_user("acc-1", "dentist");
    const AccessControlSwitchRecord record = switch_to_role_based(
        v.pool(), v.folder(), create ? create_request("acc-1") : promote_request("acc-1"));

    EXPECT_EQ(record.original_mode, AccessControlMode::Password);
    EXPECT_EQ(record.role, WorkstationRole::Host);
    EXPECT_EQ(v.role_of("acc-1"), "admin");
    EXPECT_EQ(v.mode(), AccessControlMode::RoleBased);
    EXPECT_NE(v.settings_text().find("\"theme\": \"dark\""), std::string::npos)
        << v.settings_text();
    EXPECT_FALSE(v.journal_exists());
    const SwitchVault::Trail trail = v.trail();
    EXPECT_EQ(trail.entries,
              (std::vector<std::string>{entry_of(create ? SwitchEvent::AdministratorCreated
                                                        : SwitchEvent::AccountPromoted),
                                        entry_of(SwitchEvent::ModeChanged)}));
    EXPECT_EQ(trail.operations, std::set<std::string>{record.operation});
    EXPECT_NO_THROW(check_pending_switch(v.folder()));
  }
}

TEST(AccessControlSwitch, RefusalsAndAMissingAuditKeyTouchNothing) {
  struct Case {
    const char* what;
    const char* settings;
    bool audit_key;
    std::string outcome;
  };
  const Case cases[] = {
      {"already role-based", R"({"databaseMode":"Sqlite","accessControlMode":"RoleBased"})", true,
       "ValidationError: Role-based access control is already enabled."},
      {"networked client",
       R"({"databaseMode":"Sqlite","accessControlMode":"Password","role":"client"})", true,
       "ValidationError: Role-based access control is set on the clinic's own machine. This is a "
       "networked "
       "client workstation, so ask an administrator to enable it there."},
      {"no audit key", R"({"databaseMode":"Sqlite","accessControlMode":"Password","role":"host"})",
       false, kPending},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SwitchVault v;
    v.write_settings(c.settings);
    if (!c.audit_key) std::filesystem::remove(db::audit_key_path(v.folder()));
    EXPECT_EQ(
        outcome_of([&] { switch_to_role_based(v.pool(), v.folder(), create_request("acc-1")); }),
        c.outcome);
    EXPECT_EQ(v.settings_text(), c.settings);
    EXPECT_EQ(v.role_of("acc-1"), "-");
    EXPECT_FALSE(v.journal_exists());
    EXPECT_TRUE(v.trail().entries.empty());
  }
}

TEST(AccessControlSwitch, ACrashAfterAnyStepIsResolvedByTheNextStart) {
  using E = SwitchEvent;
  struct Case {
    bool create;
    SwitchStep crash_after;
    AccessControlMode mode;
    std::string role;  // of the administrator account afterwards, "-" for none
    std::vector<SwitchEvent> events;
  };
  const Case cases[] = {
      {true, SwitchStep::JournalWritten, AccessControlMode::Password, "-", {}},
      {true,
       SwitchStep::AccountChanged,
       AccessControlMode::Password,
       "-",
       {E::AdministratorDiscarded}},
      {true,
       SwitchStep::AccountEventRecorded,
       AccessControlMode::Password,
       "-",
       {E::AdministratorCreated, E::AdministratorDiscarded}},
      {true,
       SwitchStep::ModeWritten,
       AccessControlMode::RoleBased,
       "admin",
       {E::AdministratorCreated, E::ModeChanged}},
      {true,
       SwitchStep::ModeEventRecorded,
       AccessControlMode::RoleBased,
       "admin",
       {E::AdministratorCreated, E::ModeChanged}},
      {false, SwitchStep::JournalWritten, AccessControlMode::Password, "dentist", {}},
      {false, SwitchStep::AccountChanged, AccessControlMode::Password, "admin", {E::PromotionKept}},
      {false,
       SwitchStep::AccountEventRecorded,
       AccessControlMode::Password,
       "admin",
       {E::AccountPromoted, E::PromotionKept}},
      {false,
       SwitchStep::ModeWritten,
       AccessControlMode::RoleBased,
       "admin",
       {E::AccountPromoted, E::ModeChanged}},
      {false,
       SwitchStep::ModeEventRecorded,
       AccessControlMode::RoleBased,
       "admin",
       {E::AccountPromoted, E::ModeChanged}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.create ? "create" : "promote") + " crash after step " +
                 std::to_string(static_cast<int>(c.crash_after)));
    SwitchVault v;
    if (!c.create) v.add_user("acc-1", "dentist");
    const auto request = c.create ? create_request("acc-1") : promote_request("acc-1");
    EXPECT_THROW(switch_to_role_based(v.pool(), v.folder(), request,
                                      [&](SwitchStep step) {
                                        if (step == c.crash_after) throw Crash{};
                                      }),
                 Crash);
    ASSERT_TRUE(v.journal_exists());
    EXPECT_EQ(outcome_of([&] { check_pending_switch(v.folder()); }), kPending);
    EXPECT_EQ(testing::error_of([&] { check_pending_switch(v.folder()); }).detail(),
              ErrorDetail::RecoveryPending);
    const std::vector<std::uint8_t> journal = read_bytes(v.journal());

    std::vector<std::string> expected;
    for (E e : c.events) expected.push_back(entry_of(e));
    const auto check_resolved = [&] {
      EXPECT_FALSE(v.journal_exists());
      EXPECT_EQ(v.mode(), c.mode);
      EXPECT_EQ(v.role_of("acc-1"), c.role);
      EXPECT_EQ(v.trail().entries, expected);
      EXPECT_LE(v.trail().operations.size(), 1u);
      EXPECT_NE(v.settings_text().find("\"theme\""), std::string::npos);
    };
    EXPECT_EQ(outcome_of([&] { recover_pending_switch(v.pool(), v.folder()); }), "ok");
    check_resolved();

    // A crash of the recovery itself, just before it removed the journal: the next start
    // repeats it without a second entry of anything.
    write_bytes(v.journal(), journal);
    EXPECT_EQ(outcome_of([&] { recover_pending_switch(v.pool(), v.folder()); }), "ok");
    check_resolved();

    // A rolled-back clinic can switch again, as a new attempt.
    if (c.mode != AccessControlMode::RoleBased) {
      EXPECT_EQ(outcome_of([&] { switch_to_role_based(v.pool(), v.folder(), request); }), "ok");
      EXPECT_EQ(v.mode(), AccessControlMode::RoleBased);
      EXPECT_EQ(v.trail().operations.size(), c.events.empty() ? 1u : 2u);
    }
  }
}

TEST(AccessControlSwitch, ARecoveryStoppedRightAfterRemovingTheAccountStillRecordsTheDiscard) {
  SwitchVault v;
  EXPECT_THROW(switch_to_role_based(v.pool(), v.folder(), create_request("acc-1"),
                                    [](SwitchStep step) {
                                      if (step == SwitchStep::AccountEventRecorded) throw Crash{};
                                    }),
               Crash);
  {
    // What the stopped recovery had done: the account is gone, nothing else.
    db::Connection c = v.pool().acquire();
    c.execute("DELETE FROM users WHERE id = 'acc-1'");
  }
  EXPECT_EQ(outcome_of([&] { recover_pending_switch(v.pool(), v.folder()); }), "ok");
  EXPECT_EQ(v.trail().entries,
            (std::vector<std::string>{entry_of(SwitchEvent::AdministratorCreated),
                                      entry_of(SwitchEvent::AdministratorDiscarded)}));
  EXPECT_FALSE(v.journal_exists());
}

TEST(AccessControlSwitch, JournalsItCannotTrustOrStatesItCannotResolveStopTheStart) {
  struct Case {
    const char* what;
    // Runs after a switch that crashed right after its account step (the account exists).
    std::function<void(SwitchVault&, HeldLock& held)> arrange;
  };
  const Case cases[] = {
      {"sealed with another audit key",
       [](SwitchVault& v, HeldLock&) {
         std::filesystem::remove(db::audit_key_path(v.folder()));
         db::audit_key_file(v.folder());
       }},
      {"no audit key any more",
       [](SwitchVault& v, HeldLock&) { std::filesystem::remove(db::audit_key_path(v.folder())); }},
      {"sealed for another user",
       [](SwitchVault& v, HeldLock&) {
         const std::vector<std::uint8_t> entropy = switch_journal_entropy(v.folder());
         testing::TempDir other;
         testing::ScopedEnv as_other("KELDRIN_SEAL_DIR", other.path().string());
         const std::string text =
             R"({"version":1,"operation":"op-x","account":"acc-1","original_mode":"Password",)"
             R"("role":"host","created":true,"promoted":false,"actor":null})";
         write_bytes(v.journal(), platform::seal(util::as_bytes(text),
                                                 {reinterpret_cast<const char*>(entropy.data()),
                                                  entropy.size()}));
       }},
      {"garbage",
       [](SwitchVault& v, HeldLock&) {
         write_bytes(v.journal(), {1, 7, 7});
       }},
      {"unknown record version",
       [](SwitchVault& v, HeldLock&) {
         const std::vector<std::uint8_t> entropy = switch_journal_entropy(v.folder());
         const std::string text =
             R"({"version":2,"operation":"op-x","account":"acc-1","original_mode":"Password",)"
             R"("role":"host","created":true,"promoted":false,"actor":null})";
         write_bytes(v.journal(), platform::seal(util::as_bytes(text),
                                                 {reinterpret_cast<const char*>(entropy.data()),
                                                  entropy.size()}));
       }},
      {"damaged settings",
       [](SwitchVault& v, HeldLock&) { v.write_settings("{\"accessControlMode\":"); }},
      {"settings moved to a third mode",
       [](SwitchVault& v, HeldLock&) {
         v.write_settings(R"({"databaseMode":"Sqlite","accessControlMode":"None"})");
       }},
      {"role-based without the administrator",
       [](SwitchVault& v, HeldLock&) {
         v.write_settings(R"({"databaseMode":"Sqlite","accessControlMode":"RoleBased"})");
         db::Connection c = v.pool().acquire();
         c.execute("DELETE FROM users WHERE id = 'acc-1'");
       }},
      {"a switch in progress holds the lock",
       [](SwitchVault& v, HeldLock& held) {
         held = platform::FileLock::try_lock(v.folder() / "config" / "access-control-switch.lock");
         ASSERT_TRUE(held);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SwitchVault v;
    EXPECT_THROW(switch_to_role_based(v.pool(), v.folder(), create_request("acc-1"),
                                      [](SwitchStep step) {
                                        if (step == SwitchStep::AccountChanged) throw Crash{};
                                      }),
                 Crash);
    HeldLock held;
    c.arrange(v, held);
    const std::vector<std::uint8_t> journal = read_bytes(v.journal());
    const std::string settings = v.settings_text();
    const std::string role = v.role_of("acc-1");

    EXPECT_EQ(outcome_of([&] { recover_pending_switch(v.pool(), v.folder()); }), kPending);
    EXPECT_EQ(outcome_of([&] { recover_pending_switch(v.pool(), v.folder()); }), kPending);
    EXPECT_EQ(read_bytes(v.journal()), journal);
    EXPECT_EQ(v.settings_text(), settings);
    EXPECT_EQ(v.role_of("acc-1"), role);
    EXPECT_TRUE(v.trail().entries.empty());
    // No new switch can begin either.
    v.write_settings(R"({"databaseMode":"Sqlite","accessControlMode":"Password","role":"host"})");
    EXPECT_EQ(
        outcome_of([&] { switch_to_role_based(v.pool(), v.folder(), create_request("acc-2")); }),
        kPending);
    EXPECT_EQ(v.role_of("acc-2"), "-");
  }
}

TEST(AccessControlSwitch, AFailedStepIsResolvedInPlace) {
  // The account step fails (the user name is taken): rolled back, the step's own error.
  {
    SwitchVault v;
    v.add_user("other", "dentist");
    RoleBasedSwitchRequest request = create_request("acc-1");
    request.account_step = [](db::Connection& c) {
      c.execute(
          "INSERT INTO users (id, username, password_hash, role) VALUES ('acc-1', 'user-other', "
          "'h', 'admin')");
    };
    const std::string outcome =
        outcome_of([&] { switch_to_role_based(v.pool(), v.folder(), request); });
    EXPECT_NE(outcome.find("DatabaseError: "), std::string::npos) << outcome;
    EXPECT_NE(outcome.find("UNIQUE"), std::string::npos) << outcome;
    EXPECT_FALSE(v.journal_exists());
    EXPECT_EQ(v.mode(), AccessControlMode::Password);
    EXPECT_EQ(v.role_of("acc-1"), "-");
    EXPECT_TRUE(v.trail().entries.empty());
  }
  // The settings change under the switch: the journal stays for a person to look at.
  {
    SwitchVault v;
    RoleBasedSwitchRequest request = create_request("acc-1");
    const auto insert = request.account_step;
    request.account_step = [&](db::Connection& c) {
      insert(c);
      v.write_settings(R"({"databaseMode":"Sqlite","accessControlMode":"None"})");
    };
    EXPECT_EQ(outcome_of([&] { switch_to_role_based(v.pool(), v.folder(), request); }), kPending);
    EXPECT_TRUE(v.journal_exists());
    EXPECT_EQ(v.role_of("acc-1"), "admin");
  }
  // Removing the journal fails once: the in-place resolution removes it and the switch has
  // succeeded; failing every time leaves it for the next start.
  for (const int faults : {1, 2}) {
    SCOPED_TRACE(faults);
    SwitchVault v;
    std::string outcome;
    {
      platform::ScopedFsFaults fail(platform::FsOp::Remove, faults);
      outcome =
          outcome_of([&] { switch_to_role_based(v.pool(), v.folder(), create_request("acc-1")); });
    }
    EXPECT_EQ(v.mode(), AccessControlMode::RoleBased);
    EXPECT_EQ(v.trail().entries,
              (std::vector<std::string>{entry_of(SwitchEvent::AdministratorCreated),
                                        entry_of(SwitchEvent::ModeChanged)}));
    if (faults == 1) {
      EXPECT_EQ(outcome, "ok");
      EXPECT_FALSE(v.journal_exists());
    } else {
      EXPECT_EQ(outcome, kPending);
      EXPECT_TRUE(v.journal_exists());
      EXPECT_EQ(outcome_of([&] { recover_pending_switch(v.pool(), v.folder()); }), "ok");
      EXPECT_FALSE(v.journal_exists());
      EXPECT_EQ(v.trail().entries.size(), 2u);
    }
  }
}

// An account that already holds the id a creating switch uses is never the switch's to
// delete, whether the switch fails in place or stops and is resolved at the next start.
TEST(AccessControlSwitch, ARolledBackCreateNeverDeletesAnEarlierAccountWithTheSameId) {
  struct Case {
    const char* what;
    std::optional<SwitchStep> crash_after;
  };
  const Case cases[] = {
      {"the account step fails and is resolved in place", std::nullopt},
      {"stopped after the journal, resolved at the next start", SwitchStep::JournalWritten},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SwitchVault v;
    v.add_user("acc-1", "dentist");
    const SwitchObserver crash = [&](SwitchStep step) {
      if (c.crash_after && step == *c.crash_after) throw Crash{};
    };
    if (c.crash_after) {
      EXPECT_THROW(switch_to_role_based(v.pool(), v.folder(), create_request("acc-1"), crash),
                   Crash);
      EXPECT_EQ(outcome_of([&] { recover_pending_switch(v.pool(), v.folder()); }), "ok");
    } else {
      const std::string outcome =
          outcome_of([&] { switch_to_role_based(v.pool(), v.folder(), create_request("acc-1")); });
      EXPECT_EQ(outcome.rfind("DatabaseError: ", 0), 0u) << outcome;
    }
    EXPECT_EQ(v.role_of("acc-1"), "dentist");
    EXPECT_FALSE(v.journal_exists());
    EXPECT_EQ(v.mode(), AccessControlMode::Password);
    EXPECT_TRUE(v.trail().entries.empty());
  }
}

TEST(AccessControlSwitch, AJournalOfAnOlderBuildKeepsTheAccountItCannotIdentify) {
  SwitchVault v;
  v.add_user("acc-1", "admin");
  AccessControlSwitchRecord record;
  record.operation = "op-old";
  record.account = "acc-1";
  record.original_mode = AccessControlMode::Password;
  record.role = WorkstationRole::Host;
  record.created = true;
  write_switch_journal(v.folder(), record);
  EXPECT_EQ(outcome_of([&] { recover_pending_switch(v.pool(), v.folder()); }), "ok");
  EXPECT_EQ(v.role_of("acc-1"), "admin");
  EXPECT_FALSE(v.journal_exists());
  EXPECT_EQ(v.mode(), AccessControlMode::Password);
}

TEST(AccessControlSwitch, JournalIsPublishedWholeOrNotAtAll) {
  AccessControlSwitchRecord record;
  record.operation = "op-1";
  record.account = "acc-1";
  record.created = true;
  record.created_after_rowid = 7;
  struct Case {
    const char* what;
    std::optional<platform::FsOp> fault;
    int count;
    std::string outcome;
  };
  const Case cases[] = {
      {"written", std::nullopt, 0, "ok"},
      {"file flush fails", platform::FsOp::FlushFile, 1, kPending},
      {"move fails", platform::FsOp::Rename, 1, kPending},
      // The first folder flush belongs to the move and is only logged; the second is the
      // journal's own.
      {"folder flush fails", platform::FsOp::FlushFolder, 2, kPending},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SwitchVault v;
    std::vector<platform::FsOp> seen;
    std::string outcome;
    {
      std::optional<platform::ScopedFsFaults> faults;
      if (c.fault) faults.emplace(*c.fault, c.count);
      platform::ScopedFsObserver observer([&](platform::FsOp op) { seen.push_back(op); });
      outcome = outcome_of([&] { write_switch_journal(v.folder(), record); });
    }
    EXPECT_EQ(outcome, c.outcome);
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(v.folder() / "config")) {
      names.insert(entry.path().filename().string());
    }
    if (c.outcome == "ok") {
      EXPECT_EQ(names, (std::set<std::string>{"access-control-switch.bin", "settings.json"}));
      EXPECT_EQ(seen.front(), platform::FsOp::FlushFile);
      EXPECT_EQ(seen.at(1), platform::FsOp::Rename);
      EXPECT_EQ(seen.back(), platform::FsOp::FlushFolder);
      const std::vector<std::uint8_t> entropy = switch_journal_entropy(v.folder());
      const auto opened = platform::unseal(
          read_bytes(v.journal()), {reinterpret_cast<const char*>(entropy.data()), entropy.size()});
      ASSERT_TRUE(opened);
      EXPECT_EQ(json::from_json_text<AccessControlSwitchRecord>(
                    std::string(opened->begin(), opened->end())),
                record);
    } else {
      EXPECT_EQ(names, std::set<std::string>{"settings.json"});
    }
  }
}

TEST(AccessControlSwitch, AnUnusableConfigFolderIsAnIoErrorNotASwitchInProgress) {
  struct Case {
    const char* what;
    bool journal;  // a journal is left behind, for the recovery to resolve
    std::function<void(SwitchVault&)> call;
  };
  const Case cases[] = {
      {"switch", false,
       [](SwitchVault& v) { switch_to_role_based(v.pool(), v.folder(), create_request("acc-1")); }},
      {"recovery of a journal", true,
       [](SwitchVault& v) { recover_pending_switch(v.pool(), v.folder()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SwitchVault v;
    if (c.journal) {
      AccessControlSwitchRecord record;
      record.operation = "op-1";
      record.account = "acc-1";
      write_switch_journal(v.folder(), record);
    }
    // The lock file's name is taken by a folder: no lock can ever be taken there.
    std::filesystem::create_directory(v.folder() / "config" / "access-control-switch.lock");
    const std::string settings = v.settings_text();
    EXPECT_EQ(outcome_of([&] { c.call(v); }),
              "IoError: the config folder cannot be used: Is a directory (os error 21)");
    EXPECT_EQ(v.settings_text(), settings);
    EXPECT_EQ(v.role_of("acc-1"), "-");
    EXPECT_TRUE(v.trail().entries.empty());
    EXPECT_EQ(v.journal_exists(), c.journal);
  }
}

}  // namespace
}  // namespace keldrin::auth
