// What the subcommands share: exit statuses, the usage error, input reading
// and opening a replay store by its name.
#pragma once

#include <memory>     // std::unique_ptr
#include <stdexcept>  // std::runtime_error
#include <string>     // std::string

#include "context_governor/replay_backend.h"

namespace Quillon::Core::Orchestration::Cli {

// Exit statuses, as grep and diff use them.
inline constexpr int kExitOk = 0;       // done; govern returned a context
inline constexpr int kExitFound = 1;    // govern returned errors, or a store check found a fault
inline constexpr int kExitTrouble = 2;  // usage, input or store-access error

// Ends the command with kExitTrouble; what() is shown after "context-governor: ".
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole of file `path`, or of standard input for "-". Throws UsageError.
[[nodiscard]] std::string read_input(const std::string& path);

// How `path` is named in messages.
[[nodiscard]] std::string source_name(const std::string& path);

// A PostgreSQL store for a "postgresql://" or "postgres://" URI, otherwise a
// SQLite store in the file `where`. Throws UsageError when it cannot be
// opened or this build has no such store; the text never repeats `where`,
// which may hold a password.
[[nodiscard]] std::unique_ptr<IReplayBackend> open_store(const std::string& where);

// `store` subcommands; each returns the exit status.
int store_list(const std::string& where);
int store_show(const std::string& operation_identity, const std::string& where);
int store_export(const std::string& where);
int store_import(const std::string& where);
int store_verify(const std::string& where);

}  // namespace Quillon::Core::Orchestration::Cli
