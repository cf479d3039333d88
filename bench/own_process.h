#pragma once

// Runs one case of this benchmark executable again in a process of its own, so that what the
// allocator keeps (and the peak resident size) after one case cannot count for the next. The
// child sees `resultVariable` set to a fresh file and writes its figures there.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace valtren {
namespace bench {

struct OwnProcessRun {
  bool ok = false;
  std::string error;    // why it did not run, when not ok
  std::string figures;  // what the child wrote
};

// `filter` is a --benchmark_filter pattern; `environment` is prepended to the command as it
// stands (assignments quoted by the caller).
inline OwnProcessRun runInOwnProcess(const std::string& resultVariable,
                                     const std::string& filter,
                                     const std::string& environment = "") {
  OwnProcessRun run;
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  char resultPath[] = "/tmp/bench_own_process_XXXXXX";
  const int fd = mkstemp(resultPath);
  if(length <= 0 || fd < 0) {
    if(fd >= 0) {
      close(fd);
      std::remove(resultPath);
    }
    run.error = "cannot start the child process";
    return run;
  }
  close(fd);
  self[length] = 0;
  const std::string command = environment + " " + resultVariable + "='" + resultPath + "' '" + self
                              + "' --benchmark_filter='" + filter + "' > /dev/null 2>&1";
  const int status = std::system(command.c_str());
  {
    std::ifstream in(resultPath);
    run.figures.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::remove(resultPath);
  run.ok = status == 0 && !run.figures.empty();
  if(!run.ok)
    run.error = "the child process failed";
  return run;
}

}  // namespace bench
}  // namespace valtren
