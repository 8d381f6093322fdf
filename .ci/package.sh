#!/usr/bin/env bash
# Packaging: installs the libraries into a scratch prefix and builds real
# consumers against them, the way another project would use this one:
#   1. every installed public header compiles on its own;
#   2. examples/summarise through find_package(ContextGovernor), output
#      compared with examples/summarise/expected-output.txt, and
#      examples/govern, the README's C++ example;
#   3. the adapters through find_package(... COMPONENTS sqlite postgres http
#      sentencepiece);
#   4. a one-file program through pkg-config;
#   5. a project that adds this repository with add_subdirectory() and gets
#      the libraries only, no tests, benchmarks or self-check.
# Everything is built outside the checkout, which is left as it was.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup core ci sqlite postgres http chat sentencepiece

repo=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

# The same warnings the project builds itself with: a consumer with strict
# flags must not trip over the headers.
strict=(-Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Werror)

# The prefix is given only at install time, as a packager would, so the
# installed files must not depend on the prefix chosen when configuring.
echo "-- build and install into $prefix"
cmake -S "$repo" -B "$work/build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DCONTEXT_GOVERNOR_BUILD_TESTS=OFF \
  -DCONTEXT_GOVERNOR_BUILD_BENCHMARKS=OFF \
  -DCONTEXT_GOVERNOR_BUILD_SELFCHECK=OFF \
  -DCONTEXT_GOVERNOR_BUILD_FUZZERS=OFF \
  -DCONTEXT_GOVERNOR_WERROR=ON
cmake --build "$work/build" -j2
cmake --install "$work/build" --prefix "$prefix"
(cd "$prefix" && find . -type f | sort)

# The exported targets must name nothing that is not installed: the warning
# flags are for this project's own build only.
if grep -q context_governor_warnings "$prefix"/lib*/cmake/ContextGovernor/*.cmake; then
  echo "the exported targets require context_governor_warnings" >&2
  exit 1
fi

echo "-- every public header compiles on its own, with g++ and with clang++"
mkdir -p "$work/headers"
cat > "$work/headers/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(ContextGovernorHeaderCheck LANGUAGES CXX)
find_package(ContextGovernor CONFIG REQUIRED COMPONENTS governor orchestration)
file(GLOB headers RELATIVE "${include_dir}" "${include_dir}/context_governor/*.h")
list(LENGTH headers count)
if(count EQUAL 0)
  message(FATAL_ERROR "no public headers under ${include_dir}")
endif()
set(sources "")
foreach(header IN LISTS headers)
  string(MAKE_C_IDENTIFIER "${header}" name)
  file(WRITE "${CMAKE_BINARY_DIR}/${name}.cpp" "#include <${header}>\n")
  list(APPEND sources "${CMAKE_BINARY_DIR}/${name}.cpp")
endforeach()
add_library(header_check OBJECT ${sources})
target_link_libraries(header_check PRIVATE ContextGovernor::orchestration)
# Imported include directories are searched as system ones, which hides
# warnings; search this one as a plain directory so the headers get the same
# scrutiny as the consumer's own code.
set_target_properties(header_check PROPERTIES NO_SYSTEM_FROM_IMPORTED ON)
message(STATUS "header check: ${headers}")
CMAKE
for compiler in g++ clang++; do
  cmake -S "$work/headers" -B "$work/headers/$compiler" -G Ninja \
    -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_FLAGS="${strict[*]}" -Dinclude_dir="$prefix/include"
  cmake --build "$work/headers/$compiler" -j2
done

echo "-- examples/summarise through find_package"
cmake -S "$repo/examples/summarise" -B "$work/summarise" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="${strict[*]}"
cmake --build "$work/summarise" -j2
"$work/summarise/summarise" > "$work/summarise/output.txt"
cat "$work/summarise/output.txt"
diff -u "$repo/examples/summarise/expected-output.txt" "$work/summarise/output.txt"

echo "-- examples/govern (the README's C++ example) through find_package"
cmake -S "$repo/examples/govern" -B "$work/govern" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="${strict[*]}"
cmake --build "$work/govern" -j2
"$work/govern/govern"

echo "-- the adapters as package components"
mkdir -p "$work/components"
cat > "$work/components/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(ContextGovernorComponents LANGUAGES CXX)
find_package(ContextGovernor 0.1 CONFIG REQUIRED COMPONENTS sqlite postgres http sentencepiece)
add_executable(components components.cpp)
target_link_libraries(components PRIVATE
  ContextGovernor::sqlite ContextGovernor::postgres ContextGovernor::http
  ContextGovernor::sentencepiece)
CMAKE
cat > "$work/components/components.cpp" <<'CPP'
#include <context_governor/chat_completions_summariser.h>
#include <context_governor/govern.h>
#include <context_governor/http_summariser.h>
#include <context_governor/postgres_replay_store.h>
#include <context_governor/sentencepiece_tokenizer.h>
#include <context_governor/server_tokenizer.h>
#include <context_governor/sqlite_replay_store.h>

#include <iostream>
#include <vector>

using namespace Quillon::Core::Orchestration;

namespace {
class FirstToken final : public IContextTransform {
 public:
  TransformResult apply(const TransformRequest& request) override {
    return {{request.segment.tokens.front()}, 1};
  }
};
}  // namespace

int main(int argc, char**) {
  ContextPolicy policy;
  policy.window = 12;
  policy.output_reserve = 4;
  policy.overflow_policy = OverflowPolicy::SUMMARISE;
  policy.transform_id = "first-token";
  const std::vector<ContextSegment> segments = {
      {"system", SegmentCategory::SYSTEM, RetentionClass::REQUIRED, 0, {1, 2, 3}, 100},
      {"old", SegmentCategory::HISTORY, RetentionClass::SUMMARISABLE, 1, {1, 2, 3, 4, 5, 6}, 101},
  };
  SqliteReplayStore store(":memory:");
  FirstToken engine;
  const GovernanceResult fresh = govern(policy, segments, &engine, &store, false);
  const GovernanceResult replayed = govern(policy, segments, nullptr, &store, true);
  if (!fresh.context || !replayed.context) return 1;
  // Linked, not run: they need a server.
  if (argc > 99) {
    PostgresReplayStore unused("");
    HttpSummariser summariser({});
    SentencePieceTokenizer tokenizer("unused.model");
    ServerTokenizer server("http://127.0.0.1:1");
    ChatCompletionsSummariser chat({}, tokenizer);
  }
  std::cout << "sqlite store: " << fresh.context->transforms.size()
            << " summary stored and replayed\n";
  return 0;
}
CPP
cmake -S "$work/components" -B "$work/components/build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="${strict[*]}"
cmake --build "$work/components/build" -j2
"$work/components/build/components"

echo "-- examples/chat (the chat page's example) through the chat component"
cmake -S "$repo/examples/chat" -B "$work/chat" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="${strict[*]}"
cmake --build "$work/chat" -j2
"$work/chat/chat"

echo "-- a one-file program through pkg-config"
pc_file=$(find "$prefix" -name context-governor.pc)
pc_dir=$(dirname "$pc_file")
export PKG_CONFIG_PATH=$pc_dir
pkg-config --modversion context-governor
pkg-config --cflags --libs context-governor
read -ra pc_flags <<< "$(pkg-config --cflags --libs context-governor)"
cat > "$work/pkg-config.cpp" <<'CPP'
#include <context_governor/canonical_bytes.h>
#include <context_governor/govern.h>
#include <context_governor/graph.h>

#include <iostream>
#include <vector>

using namespace Quillon::Core::Orchestration;

int main() {
  ContextPolicy policy;
  policy.window = 16;
  policy.output_reserve = 4;
  policy.overflow_policy = OverflowPolicy::TRUNCATE;
  const std::vector<ContextSegment> segments = {
      {"system", SegmentCategory::SYSTEM, RetentionClass::REQUIRED, 0, {1, 2, 3}, 100},
      {"old", SegmentCategory::HISTORY, RetentionClass::EVICTABLE, 1, {1, 2, 3, 4, 5, 6, 7, 8}, 101},
      {"input", SegmentCategory::INPUT, RetentionClass::REQUIRED, 2, {1, 2, 3, 4}, 102},
  };
  const GovernanceResult result = govern(policy, segments, nullptr, nullptr, false);
  GraphNode node;
  node.id = "language";
  append_context_policy(node, policy);
  OrchestrationGraph graph;
  graph.nodes.push_back(node);
  if (!result.context || result.context->accounting.prompt_total != 12) return 1;
  std::cout << "prompt_total=" << result.context->accounting.prompt_total
            << " graph_hash=" << graph_hash(graph) << '\n';
  return 0;
}
CPP
g++ "${strict[@]}" "$work/pkg-config.cpp" -o "$work/pkg-config-program" "${pc_flags[@]}"
"$work/pkg-config-program"

echo "-- add_subdirectory gives the libraries and nothing else"
mkdir -p "$work/subdirectory"
cat > "$work/subdirectory/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(ContextGovernorSubdirectoryConsumer LANGUAGES CXX)
add_subdirectory("$repo" context-governor)
foreach(target IN ITEMS context-governor-selfcheck context_governor_test_support)
  if(TARGET \${target})
    message(FATAL_ERROR "add_subdirectory() added the development target \${target}")
  endif()
endforeach()
foreach(option IN ITEMS TESTS SELFCHECK BENCHMARKS FUZZERS)
  if(CONTEXT_GOVERNOR_BUILD_\${option})
    message(FATAL_ERROR "CONTEXT_GOVERNOR_BUILD_\${option} is on in a subdirectory")
  endif()
endforeach()
if(CONTEXT_GOVERNOR_INSTALL)
  message(FATAL_ERROR "CONTEXT_GOVERNOR_INSTALL is on in a subdirectory")
endif()
get_directory_property(tests DIRECTORY "$repo" TESTS)
if(tests)
  message(FATAL_ERROR "add_subdirectory() added tests: \${tests}")
endif()
add_executable(consumer "$work/pkg-config.cpp")
target_link_libraries(consumer PRIVATE ContextGovernor::governor ContextGovernor::orchestration)
CMAKE
cmake -S "$work/subdirectory" -B "$work/subdirectory/build" -G Ninja \
  -DCMAKE_CXX_FLAGS="${strict[*]}"
cmake --build "$work/subdirectory/build" -j2
# Only the two libraries and the consumer itself are built.
if cmake --build "$work/subdirectory/build" --target help | grep -Eq 'selfcheck|_test|bench|fuzz'; then
  echo "add_subdirectory() built development targets" >&2
  exit 1
fi
"$work/subdirectory/build/consumer"

echo "-- packaging checks passed"
