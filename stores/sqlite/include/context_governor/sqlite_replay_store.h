// A replay store in one SQLite file: the embedded default, durable across
// restarts and shared by every process on one host.
//
// Every write is one BEGIN IMMEDIATE transaction in WAL mode; a call's records
// are committed whole or not at all, across crashes too. Several processes,
// and several threads with one store object each, may share one file. One
// object is used from one thread at a time.
#pragma once

#include <chrono>       // std::chrono::milliseconds
#include <cstdint>      // std::int64_t
#include <functional>   // std::function
#include <memory>       // std::unique_ptr
#include <optional>     // std::optional
#include <span>         // std::span
#include <string>       // std::string
#include <string_view>  // std::string_view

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
};

class SqliteReplayStore final : public IReplayBackend {
 public:
  // Opens `path`, creating it and its schema when it does not exist (":memory:"
  // gives a private in-memory database). Throws ReplayStoreError, leaving the
  // file untouched, when it cannot be opened, is not a database, is not this
  // store's database, or carries a newer schema version.
  explicit SqliteReplayStore(const std::string& path, SqliteReplayStoreOptions options = {});
  ~SqliteReplayStore() override;
  SqliteReplayStore(SqliteReplayStore&&) noexcept;
  SqliteReplayStore& operator=(SqliteReplayStore&&) noexcept;
  SqliteReplayStore(const SqliteReplayStore&) = delete;
  SqliteReplayStore& operator=(const SqliteReplayStore&) = delete;

  std::optional<TransformProvenance> lookup(std::string_view operation_identity) override;
  void commit(std::span<const TransformProvenance* const> records) override;
  void for_each(const std::function<void(const TransformProvenance&)>& visit) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Quillon::Core::Orchestration
