/*
 * Decides, by its shape alone, whether a command-line store name addresses PostgreSQL or a SQLite
 * file, and judges whether a word may hold a password. The URI and key=value tests are small
 * scanners over the name. classify_store_name tries the URI form first, then key=value, and leaves
 * anything else as a file path.
 */
#include "store_name.h"

#include <cctype>  // std::isalnum, std::isalpha, std::isspace, std::tolower

#include "commands.h"

namespace Quillon::Core::Orchestration::Cli {
namespace {

// The cast to unsigned char keeps bytes above 0x7f from reaching the <cctype> functions as
// negative values.
bool is_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The length of `name`'s URI scheme (RFC 3986: a letter, then letters,
// digits, "+", "-" or "."), when "://" follows it; otherwise 0.
std::size_t scheme_length(std::string_view name) {
  if (name.empty() || !is_alpha(name[0])) return 0;
  std::size_t i = 1;
  while (i < name.size() &&
         (is_alnum(name[i]) || name[i] == '+' || name[i] == '-' || name[i] == '.')) {
    ++i;
  }
  return name.substr(i).starts_with("://") ? i : 0;
}

// Whether `name` starts as libpq's key=value form does: blanks, a keyword,
// blanks, "=".
bool is_keyword_value(std::string_view name) {
  std::size_t i = 0;
  while (i < name.size() && is_space(name[i])) ++i;
  // A keyword starts with a letter or underscore, then takes letters, digits and underscores:
  // "host = db" passes, but "1x=2" does not.
  if (i == name.size() || !(is_alpha(name[i]) || name[i] == '_')) return false;
  while (i < name.size() && (is_alnum(name[i]) || name[i] == '_')) ++i;
  while (i < name.size() && is_space(name[i])) ++i;
  return i < name.size() && name[i] == '=';
}

}  // namespace

StoreName classify_store_name(const std::string& name) {
  if (const std::size_t scheme = scheme_length(name); scheme != 0) {
    const std::string lowered = lower(std::string_view(name).substr(0, scheme));
    if (lowered != "postgresql" && lowered != "postgres") {
      // The scheme is letters, digits and "+-." only, so it holds no secret.
      throw UsageError("unsupported store scheme " + name.substr(0, scheme) +
                       "://; a store is a SQLite file, or a PostgreSQL database named by a "
                       "postgresql:// or postgres:// URI or a key=value connection string");
    }
    const std::string_view rest = std::string_view(name).substr(scheme + 3);
    const std::size_t at = rest.find('@');
    if (at != rest.npos &&
        (rest.find('@', at + 1) != rest.npos || rest.find_first_of("/?#") < at)) {
      throw UsageError(
          "the store's PostgreSQL URI may hold only the \"@\" that ends its user name and "
          "password; write \"@\", \"/\", \"?\" and \"#\" in them as %40, %2F, %3F and %23");
    }
    // Only the scheme is lowered; the rest is kept byte for byte.
    return {true, lowered + "://" + std::string(rest)};
  }
  if (is_keyword_value(name)) return {true, name};
  return {false, name};
}

bool may_hold_secret(std::string_view word) {
  const std::size_t scheme = word.find("://");
  // A "@" anywhere after "://" counts, and "password" is matched in any case, so "PASSWORD=x" is
  // flagged.
  if (scheme != word.npos && word.find('@', scheme) != word.npos) return true;
  return lower(word).find("password") != std::string::npos;
}

}  // namespace Quillon::Core::Orchestration::Cli
