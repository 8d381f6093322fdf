/*
 * Runs the store subcommands over a replay store. open_store turns a command-line address into a
 * SQLite or PostgreSQL backend, and list, show, export, import and verify each open it and run
 * their work inside guarded, which turns a store fault into a message and an exit status. import
 * reads and checks all of standard input before opening the store and commits the records as one
 * batch. verify and import share record_faults as their test of a record.
 */
#include <algorithm>    // std::max
#include <cstdio>       // std::snprintf
#include <iostream>     // std::cin, std::cout, std::cerr
#include <memory>       // std::unique_ptr
#include <stdexcept>    // std::invalid_argument
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <utility>      // std::pair
#include <vector>       // std::vector

#include "commands.h"
#include "context_governor/identity.h"
#include "json_codec.h"
#include "store_name.h"

#ifdef CONTEXT_GOVERNOR_CLI_HAS_SQLITE
#include "context_governor/sqlite_replay_store.h"
#endif
#ifdef CONTEXT_GOVERNOR_CLI_HAS_POSTGRES
#include "context_governor/postgres_replay_store.h"
#endif

namespace Quillon::Core::Orchestration::Cli {
namespace {

constexpr std::string_view kStoreFailed = "context replay store failed: ";

// The faults `store verify` and `store import` refuse, as (field, fault):
// what a store written by govern never holds.
std::vector<std::pair<std::string, std::string>> record_faults(const TransformProvenance& record) {
  // Every fault is collected in field order; import reports only the first, while verify prints
  // them all.
  std::vector<std::pair<std::string, std::string>> faults;
  if (!is_decimal_u64(record.operation_identity)) {
    faults.emplace_back("operation_identity",
                        "not an unsigned 64-bit integer in decimal without leading zeros");
  }
  if (record.parent.empty()) faults.emplace_back("parent", "empty");
  if (record.transform_id.empty()) faults.emplace_back("transform_id", "empty");
  if (record.replayed) faults.emplace_back("replayed", "true; a stored record is a fresh one");
  return faults;
}

// A text as one table cell: control bytes and backslashes escaped, "-" for
// an empty text.
std::string cell(std::string_view text) {
  if (text.empty()) return "-";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // A backslash is escaped too, so an escape in the output cannot be confused with the same
    // characters in the text: a tab becomes \x09 and a backslash becomes \x5c.
    if (byte < 0x20 || byte == 0x7f || c == '\\') {
      // Four characters and the terminating zero.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

// Runs `body`; a store fault becomes its message on standard error and
// `status`.
template <typename Body>
int guarded(int status, Body body) {
  // Only ReplayStoreError is caught; a UsageError or any other exception from `body` passes on to
  // the caller.
  try {
    return body();
  } catch (const ReplayStoreError& e) {
    std::cerr << "context-governor: " << kStoreFailed << e.what() << '\n';
    return status;
  }
}

}  // namespace

std::unique_ptr<IReplayBackend> open_store(const StoreAddress& address) {
  const StoreName name = classify_store_name(address.where);
  const std::string& where = name.where;
  const bool postgres = name.postgres;
  // Schema and table are refused for SQLite before anything is opened.
  if (!postgres && !(address.schema.empty() && address.table.empty())) {
    throw UsageError("--schema and --table apply to PostgreSQL stores only");
  }
  try {
    if (postgres) {
#ifdef CONTEXT_GOVERNOR_CLI_HAS_POSTGRES
      PostgresReplayStoreOptions options;
      // An empty option keeps the PostgreSQL options' default.
      if (!address.schema.empty()) options.schema = address.schema;
      if (!address.table.empty()) options.table = address.table;
      return std::make_unique<PostgresReplayStore>(where, std::move(options));
#else
      throw UsageError("this build has no PostgreSQL store (it needs libpq-dev)");
#endif
    }
#ifdef CONTEXT_GOVERNOR_CLI_HAS_SQLITE
    return std::make_unique<SqliteReplayStore>(where);
#else
    throw UsageError("this build has no SQLite store (it needs libsqlite3-dev)");
#endif
  } catch (const ReplayStoreError& e) {
    throw UsageError(std::string("cannot open the store: ") + e.what());
  }
}

int store_list(const StoreAddress& address) {
  const auto store = open_store(address);
  return guarded(kExitTrouble, [&] {
    // The header row goes into the width pass, so each column is at least as wide as its heading.
    std::vector<std::vector<std::string>> rows = {
        {"operation_identity", "parent", "engine", "model", "prompt", "loss", "output_tokens"}};
    store->for_each([&](const TransformProvenance& record) {
      rows.push_back({cell(record.operation_identity), cell(record.parent),
                      cell(record.transform_id), cell(record.model_id), cell(record.prompt_id),
                      decimal_text(record.loss), std::to_string(record.output_tokens.size())});
    });
    std::vector<std::size_t> widths(rows.front().size(), 0);
    for (const auto& row : rows) {
      for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    for (const auto& row : rows) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i) {
        line += row[i];
        // Every column but the last is padded to its width plus two spaces: under
        // "operation_identity" (18 wide) a cell "7" gets 19 spaces.
        if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
      }
      std::cout << line << '\n';
    }
    return kExitOk;
  });
}

int store_show(const std::string& operation_identity, const StoreAddress& address) {
  const auto store = open_store(address);
  return guarded(kExitTrouble, [&] {
    const auto record = store->lookup(operation_identity);
    if (!record) {
      std::cerr << "context-governor: no record under operation identity " << operation_identity
                << '\n';
      // A missing record has its own exit status, distinct from a store fault.
      return kExitFound;
    }
    std::cout << pretty(write_record(*record));
    return kExitOk;
  });
}

int store_export(const StoreAddress& address) {
  const auto store = open_store(address);
  return guarded(kExitTrouble, [&] {
    store->for_each(
        [](const TransformProvenance& record) { std::cout << compact(write_record(record)); });
    return kExitOk;
  });
}

int store_import(const StoreAddress& address, std::size_t input_limit) {
  // Every line is read and checked before the store is opened, so that a bad
  // line leaves the store as it was.
  const std::string text = read_input("-", input_limit);
  std::vector<TransformProvenance> records;
  std::size_t number = 0;
  for (std::size_t start = 0; start < text.size();) {
    // A last line without a line feed ends at the text's end. With "a\nb\n" the lines are "a" and
    // "b", and the loop stops at start 4, so a trailing line feed makes no empty line.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // Lines are numbered from 1 for the messages.
    const std::string at = "line " + std::to_string(++number) + ": ";
    try {
      records.push_back(read_record(parse_document(line)));
    } catch (const InputError& e) {
      throw UsageError(at + e.what());
    }
    const auto faults = record_faults(records.back());
    if (!faults.empty()) throw UsageError(at + faults[0].first + ": " + faults[0].second);
  }
  std::vector<const TransformProvenance*> batch;
  // The pointers stay valid because `records` is not changed after this loop.
  for (const TransformProvenance& record : records) batch.push_back(&record);

  const auto store = open_store(address);
  return guarded(kExitTrouble, [&] {
    try {
      // The whole batch goes in one commit; an std::invalid_argument from it is reported with
      // kExitFound rather than the store-fault status.
      store->commit(batch);
    } catch (const std::invalid_argument& e) {
      std::cerr << "context-governor: " << e.what() << '\n';
      return kExitFound;
    }
    return kExitOk;
  });
}

int store_verify(const StoreAddress& address) {
  const auto store = open_store(address);
  // Here a store fault and a faulty record give the same exit status.
  return guarded(kExitFound, [&] {
    std::size_t count = 0;
    std::size_t faulty = 0;
    store->for_each([&](const TransformProvenance& record) {
      ++count;
      const auto faults = record_faults(record);
      if (!faults.empty()) ++faulty;
      for (const auto& [field, fault] : faults) {
        // Each fault is printed on its own line, keyed by the escaped operation identity.
        std::cout << cell(record.operation_identity) << ": " << field << ": " << fault << '\n';
      }
    });
    std::cout << count << " records, " << faulty << " with faults\n";
    return faulty == 0 ? kExitOk : kExitFound;
  });
}

}  // namespace Quillon::Core::Orchestration::Cli
