#pragma once
// The patient name key: the folded last name, one space, the folded first name (case,
// the accents of U+0300-U+036F and whitespace differences removed, ς read as σ and U+2019
// as "'": util::fold_name_text, the fold the name matcher uses too). It orders the
// last-name lists through idx_patients_name_key and narrows name searches before the
// accent-aware matching runs. A NULL key means "not computed yet" (a writer that does not
// know the key, or the reset trigger after a name change); it is never trusted, only
// refilled by the backfill below.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "keldrin/core/db/open_database.hpp"

namespace keldrin::db {

class Pool;

// fold_name_text(last) + " " + fold_name_text(first); the space is always there, so two
// empty names give " ". Never fails.
std::string patient_name_key(std::string_view last_name, std::string_view first_name);

namespace patient_repository {

// Rows per backfill batch. Each batch is its own transaction, so a large backlog never
// holds the write lock for long; raising it lengthens every batch's lock hold.
inline constexpr std::size_t kNameKeyBackfillBatch = 500;

// The `app_config` row that records the fold rule (util::kNameFoldVersion) under which the
// stored name keys were computed.
inline constexpr char kNameFoldVersionKey[] = "name_key_fold_version";

// First, when the vault records no fold rule or another one than util::kNameFoldVersion,
// clears every stored key and records the current rule (one BEGIN IMMEDIATE transaction);
// this happens once per rule change, and the fill below recomputes the keys. Then fills
// NULL name keys in batches (a plain deferred BEGIN each), and answers how many rows it
// filled. A row whose key was filled meanwhile, or whose names changed after the batch
// read them, is left alone and counts nothing; the loop ends at the first batch that
// changes nothing, so rows that keep changing cannot hold it. Throws DatabaseError; the
// batches committed before a failure stay. Safe to run concurrently with itself and with
// patient updates.
std::uint64_t backfill_name_keys(const std::shared_ptr<Pool>& pool);

// Whether any patient row still lacks its name key. Throws DatabaseError.
bool has_missing_name_keys(const std::shared_ptr<Pool>& pool);

// Fills missing name keys and answers how many rows it filled; throws AppError.
using NameKeyBackfill = std::function<std::uint64_t(const std::shared_ptr<Pool>& pool)>;

// The vault opener's name-key step: runs `backfill` and logs how many keys it filled. A
// failure is logged and never stops the open: the order falls back until the keys are
// filled on demand.
OpenStep name_key_open_step(NameKeyBackfill backfill = backfill_name_keys);

}  // namespace patient_repository

// The last-name order's first column: "p.name_key" once no key is missing (filling the
// missing ones first), else "COALESCE(p.name_key, '')", which orders the same but cannot
// walk the index. Never fails: errors of the check or the backfill only select the
// fallback.
std::string name_key_order_expression(const std::shared_ptr<Pool>& pool);

inline constexpr char kNameKeyExpression[] = "p.name_key";
inline constexpr char kNameKeyFallbackExpression[] = "COALESCE(p.name_key, '')";

}  // namespace keldrin::db
