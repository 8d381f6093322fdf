// What the subcommands share: exit statuses, the usage error, input reading
// and opening a replay store by its name.
#pragma once

#include <cstddef>    // std::size_t
#include <memory>     // std::unique_ptr
#include <stdexcept>  // std::runtime_error
#include <string>     // std::string

#include "context_governor/replay_backend.h"

namespace Quillon::Core::Orchestration::Cli {

// Exit statuses, as grep and diff use them.
inline constexpr int kExitOk = 0;       // done; govern returned a context
inline constexpr int kExitFound = 1;    // govern returned errors, or a store check found a fault
inline constexpr int kExitTrouble = 2;  // usage, input or store-access error
// govern committed new records to the store, but its result could not be
// written: the call is done, and the same request replays it.
inline constexpr int kExitUnwritten = 3;

// The largest document read by default, in bytes (--input-limit).
inline constexpr std::size_t kDefaultInputLimit = std::size_t{64} << 20;

// Ends the command with kExitTrouble; what() is shown after "context-governor: ".
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole of file `path`, or of standard input for "-". Throws UsageError,
// also when it holds more than `limit` bytes.
[[nodiscard]] std::string read_input(const std::string& path, std::size_t limit);

// How `path` is named in messages.
[[nodiscard]] std::string source_name(const std::string& path);

// Where a replay store is: a PostgreSQL URI or connection string names a
// PostgreSQL store (in `schema` and `table` when given), a plain path a
// SQLite file (classify_store_name in store_name.h).
struct StoreAddress {
  std::string where;
  std::string schema;  // PostgreSQL only; empty: the store's default
  std::string table;   // PostgreSQL only; empty: the store's default
};

// Opens the store. Throws UsageError when it cannot be opened, this build has
// no such store, or a schema or table is given for a SQLite file; the text
// never repeats `where`, which may hold a password.
[[nodiscard]] std::unique_ptr<IReplayBackend> open_store(const StoreAddress& address);

// `store` subcommands; each returns the exit status.
int store_list(const StoreAddress& address);
int store_show(const std::string& operation_identity, const StoreAddress& address);
int store_export(const StoreAddress& address);
int store_import(const StoreAddress& address, std::size_t input_limit);
int store_verify(const StoreAddress& address);

}  // namespace Quillon::Core::Orchestration::Cli
