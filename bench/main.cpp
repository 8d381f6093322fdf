// The benchmark program's entry: Google Benchmark's own flags, plus the heap
// mode the cases run under.
//
//   --heap=default  glibc's own settings: freed memory above the trim and
//                   mmap thresholds goes back to the system, so a call after
//                   one that freed a large result faults its pages in again
//   --heap=steady   the heap keeps what it freed, as a long-running process
//                   that serves call after call ends up doing
//
// The mode is set here, before any case runs, rather than through the
// environment, so that a run's figures say which heap they were taken with.
#include <benchmark/benchmark.h>

#include <cstdio>   // std::fprintf
#include <cstring>  // std::strcmp, std::strncmp
#include <string>   // std::string
#include <vector>   // std::vector

#if defined(__GLIBC__)
#include <malloc.h>  // mallopt
#endif

namespace {

bool make_heap_steady() {
#if defined(__GLIBC__)
  // Never trim the top of the heap and serve every size from it, so freed
  // pages stay mapped and are reused by the next call.
  return mallopt(M_TRIM_THRESHOLD, 1 << 30) == 1 && mallopt(M_MMAP_THRESHOLD, 1 << 30) == 1 &&
         mallopt(M_TOP_PAD, 64 << 20) == 1;
#else
  return false;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  std::string heap = "default";
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--heap=", 7) == 0) {
      heap = argv[i] + 7;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (heap == "steady") {
    if (!make_heap_steady()) {
      std::fprintf(stderr, "--heap=steady needs glibc's mallopt\n");
      return 2;
    }
  } else if (heap != "default") {
    std::fprintf(stderr, "--heap takes default or steady, not %s\n", heap.c_str());
    return 2;
  }
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data())) return 2;
  benchmark::AddCustomContext("heap", heap);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
