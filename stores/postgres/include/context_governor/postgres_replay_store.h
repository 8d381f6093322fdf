// A replay store in a PostgreSQL database, shared by a fleet of workers on
// many hosts.
//
// A call's records are committed in one transaction; a record that another
// worker stored first is compared with ours, and only a different one is a
// collision. No server-side state outlives a transaction, so a connection
// pooler in transaction mode may stand in front of the server. One object is
// used from one thread at a time.
//
// A store is a trust domain: whoever can write to its table decides what
// later calls replay. Keep tenants apart with separate schemas or tables and
// the database's own permissions.
#pragma once

#include <functional>   // std::function
#include <memory>       // std::unique_ptr
#include <optional>     // std::optional
#include <span>         // std::span
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "context_governor/replay_backend.h"

namespace Quillon::Core::Orchestration {

struct PostgresReplayStoreOptions {
  std::string schema = "public";  // schema that holds the tables; created if missing
  // Records table. Its version table is named "<table>_schema" followed by
  // underscores up to 63 bytes, a length no records table has (at most 56),
  // so that no table's name can be another's version table. A store made by
  // an earlier release, whose version table is exactly "<table>_schema",
  // keeps it and is read as it is.
  std::string table = "context_replay";
};

class PostgresReplayStore final : public IReplayBackend {
 public:
  // Connects with a libpq connection string or URI; credentials come from it,
  // from the environment or from the password file, and never appear in a
  // message. Creates the tables when missing, safely when many workers start
  // at once. Throws ReplayStoreError when the server cannot be reached, the
  // login fails, or the tables carry a newer schema version. Throws
  // std::invalid_argument when a name is empty, holds a NUL byte or is longer
  // than PostgreSQL keeps without cutting it (63 bytes for the schema, 56 for
  // the table, whose version table's name is 63 bytes). Throws
  // ReplayStoreError when a table of the records table's name exists without
  // the records' columns. Stores of different tables may open in a new schema
  // at once.
  explicit PostgresReplayStore(const std::string& conninfo,
                               PostgresReplayStoreOptions options = {});
  ~PostgresReplayStore() override;
  PostgresReplayStore(PostgresReplayStore&&) noexcept;
  PostgresReplayStore& operator=(PostgresReplayStore&&) noexcept;
  PostgresReplayStore(const PostgresReplayStore&) = delete;
  PostgresReplayStore& operator=(const PostgresReplayStore&) = delete;

  // After a dropped connection each operation reconnects once before it
  // reports a ReplayStoreError. A commit whose COMMIT was cut off, and that
  // the attempt after reconnecting does not settle, reports one whose text
  // starts kCommitOutcomeUnknown: the server may have committed it.
  std::optional<TransformProvenance> lookup(std::string_view operation_identity) override;
  void commit(std::span<const TransformProvenance* const> records) override;
  void for_each(const std::function<void(const TransformProvenance&)>& visit) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Quillon::Core::Orchestration
