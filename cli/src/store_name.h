// What a store name on the command line names, decided before anything is
// opened, so that a connection string is never taken for a file name and a
// name that may hold a password is never shown.
#pragma once

#include <string>       // std::string
#include <string_view>  // std::string_view

namespace Quillon::Core::Orchestration::Cli {

struct StoreName {
  bool postgres = false;
  // For PostgreSQL, the connection string as libpq takes it (a URI's scheme
  // in lower case); otherwise the SQLite file's path, unchanged.
  std::string where;
};

// A name starting with postgresql:// or postgres:// (in any case) is a
// PostgreSQL URI; a name starting with `keyword=` (libpq's key=value form,
// `host=db dbname=replay`) is a PostgreSQL connection string; a name starting
// with any other `scheme://` is refused; anything else is a SQLite file
// (write a file whose name looks like either as ./name). A URI may hold one
// "@", the one that ends its user name and password: with more, or with one
// past its host, libpq would read part of the password as the host or the
// database and show it in a message, so such a URI is refused. Throws
// UsageError; the message never repeats the name.
[[nodiscard]] StoreName classify_store_name(const std::string& name);

// Whether a command-line word may hold a password: a URI with a user part
// or a word naming a password. Such words are blanked out of the messages of
// the command-line parser, which quote the words they did not expect.
[[nodiscard]] bool may_hold_secret(std::string_view word);

}  // namespace Quillon::Core::Orchestration::Cli
