// A replay store in one SQLite file: the embedded default, durable across
// restarts and shared by every process on one host.
//
// Every write is one BEGIN IMMEDIATE transaction in WAL mode; a call's records
// are committed whole or not at all, across crashes too. The WAL is kept
// bounded: it is cut back to 16 MiB whenever it restarts, a commit that
// finds it past 4000 frames waits up to 100 ms for readers to leave it so
// that it can restart, listings read in short transactions, and a closing
// connection checkpoints and truncates it when no other connection is in it. Several processes,
// and several threads with one store object each, may share one file. One
// object is used from one thread at a time.
//
// The file is recognised by its application_id (0x43475250, "CGRP") and
// carries its schema version in user_version. Table replay_records, one row
// per record, keyed by operation_identity (WITHOUT ROWID):
//   operation_identity, parent, transform_id, model_id, prompt_id  BLOB, the
//       bytes of the text as given (so keys sort byte-wise, a prefix first);
//   content_id, policy_hash, loss  INTEGER, the unsigned 64-bit value
//       reinterpreted as signed two's complement (2^64 - 1 is stored as -1);
//   output_tokens  BLOB, encode_tokens: four little-endian bytes per token;
//   replayed  INTEGER 0 or 1.
//
// Every ReplayStoreError's text starts "sqlite replay store <path>: " and ends
// with SQLite's own account of the cause ("database is locked", "database or
// disk is full", ...). A row that does not decode (a token blob whose length
// is not a multiple of four, a wrong column type) is reported as a damaged
// record, never returned. A commit whose COMMIT fails other than on a lock
// (an I/O error while syncing the WAL) may have reached the file: its text
// starts "commit outcome unknown: " (kCommitOutcomeUnknown) before the
// store's own prefix.
#pragma once

#include <chrono>       // std::chrono::milliseconds
#include <cstdint>      // std::int64_t, std::uint32_t
#include <functional>   // std::function
#include <memory>       // std::unique_ptr
#include <optional>     // std::optional
#include <span>         // std::span
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "context_governor/replay_backend.h"

namespace Quillon::Core::Orchestration {

// The version of the schema this build writes; a file of a newer version is
// refused.
inline constexpr std::int64_t kSqliteReplaySchemaVersion = 1;

// How much a commit survives before it returns.
enum class SqliteSynchronous {
  FULL,    // power loss and operating-system crashes (the default)
  NORMAL,  // process crashes; a power loss may drop the last commits
};

struct SqliteReplayStoreOptions {
  // How long a statement waits for another connection's lock before it
  // fails with a ReplayStoreError; default 5 s.
  std::chrono::milliseconds busy_timeout{5000};
  SqliteSynchronous synchronous = SqliteSynchronous::FULL;
  // Most pages (of 4096 bytes by default) the file may grow to; 0 keeps
  // SQLite's own limit. A commit that would pass it fails like one on a full
  // disk, with nothing stored.
  std::uint32_t max_page_count = 0;
  // Opens for lookups and listing only: the file must exist and hold a
  // store; nothing is ever written to it, and commits fail with
  // ReplayStoreError. A store that cannot be written (a read-only file or
  // directory) is opened this way without asking.
  bool read_only = false;
};

class SqliteReplayStore final : public IReplayBackend {
 public:
  // Opens `path`, creating it and its schema when it does not exist or is
  // empty (":memory:" gives a private in-memory database). `path` is a file
  // name, never a URI. Throws ReplayStoreError, leaving the file untouched,
  // when it cannot be opened, is not a database, is not this store's
  // database, or carries a newer schema version. A file this process may
  // only read, or one in a directory it may not write, opens for lookups;
  // commits then fail with ReplayStoreError. In such a directory a store
  // whose WAL and shared-memory files are absent (no writer at work) is read
  // as an immutable file: a process with more rights must not write it
  // while this object is open.
  explicit SqliteReplayStore(const std::string& path, SqliteReplayStoreOptions options = {});
  ~SqliteReplayStore() override;
  // A moved-from store may only be destroyed or assigned to.
  SqliteReplayStore(SqliteReplayStore&&) noexcept;
  SqliteReplayStore& operator=(SqliteReplayStore&&) noexcept;
  SqliteReplayStore(const SqliteReplayStore&) = delete;
  SqliteReplayStore& operator=(const SqliteReplayStore&) = delete;

  std::optional<TransformProvenance> lookup(std::string_view operation_identity) override;
  void commit(std::span<const TransformProvenance* const> records) override;
  // Lists in pages of a few hundred records, each read in a transaction of
  // its own, so that a long listing never keeps the WAL from being reset.
  // Every record stored before the listing began is visited once; a record
  // committed meanwhile may be visited or not. A file whose keys are out of
  // order is reported as damaged.
  void for_each(const std::function<void(const TransformProvenance&)>& visit) override;

  // Checks the file itself, in one read transaction: SQLite's quick_check,
  // and that the keys are kept in strictly increasing order (a key out of
  // place makes lookups miss records that are present). One line per fault
  // found, none for a sound file; a key's bytes appear as they are. Throws
  // ReplayStoreError when the file cannot be read.
  [[nodiscard]] std::vector<std::string> file_faults();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Quillon::Core::Orchestration
