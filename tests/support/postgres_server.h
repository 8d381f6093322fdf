// The PostgreSQL server the tests run against: the one the connection string
// in CONTEXT_GOVERNOR_TEST_POSTGRES names, else the throwaway server ctest
// starts, whose connection string is in the file
// CONTEXT_GOVERNOR_TEST_POSTGRES_FILE names (cmake/postgres_tests.cmake).
#pragma once

#include <cstdlib>   // std::getenv
#include <fstream>   // std::ifstream
#include <iterator>  // std::istreambuf_iterator
#include <string>    // std::string

namespace Quillon::Core::Orchestration::Testing {

struct PostgresServer {
  std::string conninfo;  // empty when there is no server
  std::string failure;   // why the test must fail, when it must
  std::string skip;      // else why it is skipped
};

inline PostgresServer postgres_server() {
  PostgresServer out;
  const char* given = std::getenv("CONTEXT_GOVERNOR_TEST_POSTGRES");
  if (given != nullptr && *given != '\0') {
    out.conninfo = given;
    return out;
  }
  const char* file = std::getenv("CONTEXT_GOVERNOR_TEST_POSTGRES_FILE");
  if (file != nullptr && *file != '\0') {
    std::ifstream in(file);
    out.conninfo.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    while (!out.conninfo.empty() &&
           (out.conninfo.back() == '\n' || out.conninfo.back() == '\r')) {
      out.conninfo.pop_back();
    }
    if (out.conninfo.empty()) {
      out.failure = std::string("the PostgreSQL server ctest starts has written no ") + file +
                    " (see the output of the test postgres_server_start)";
    }
    return out;
  }
  const char* ci = std::getenv("CI");
  const std::string why =
      "no PostgreSQL server: CONTEXT_GOVERNOR_TEST_POSTGRES is not set, and ctest starts one "
      "only when the build finds the server's programs (Debian: postgresql)";
  if (ci != nullptr && std::string(ci) == "true") {
    out.failure = why + "; CI must provide a server";
  } else {
    out.skip = why;
  }
  return out;
}

}  // namespace Quillon::Core::Orchestration::Testing
