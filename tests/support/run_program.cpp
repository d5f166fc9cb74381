/*
 * Runs external commands as child processes for the tests and prepares the directories they work
 * in. Input and output pass through temporary files in the child's working directory instead of
 * pipes, so a child with much output cannot block on a full pipe while the parent waits for it to
 * end. run_nubis only builds an argument list; run_program forks, waits, reads the files back and
 * then deletes them.
 */
#include "support/run_program.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace nubis::test {

namespace {

std::string slurp_fd_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

std::string read_file(const std::string& path) { return slurp_fd_file(path); }

std::string fresh_dir(const std::string& name) {
  // Below a folder of the running test's own, so that tests run in parallel never share one.
  std::string dir = NUBIS_TEST_WORKDIR;
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    std::string test = std::string(info->test_suite_name()) + "." + info->name();
    // Names of parameterized tests contain slashes, which would otherwise nest folders: "A/B.c/0"
    // becomes "A_B.c_0".
    for (char& c : test)
      if (c == '/') c = '_';
    dir += "/" + test;
  }
  dir += "/" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

ProgramResult run_program(const std::vector<std::string>& args, const std::string& cwd,
                          const std::string& input) {
  static int counter = 0;
  // The process id separates test programs sharing cwd, the counter successive calls within one
  // program.
  const std::string base = cwd + "/.run" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  const std::string in_path = base + ".in", out_path = base + ".out", err_path = base + ".err";
  {
    std::ofstream f(in_path, std::ios::binary);
    f << input;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    if (!freopen(in_path.c_str(), "r", stdin) || !freopen(out_path.c_str(), "w", stdout) ||
        !freopen(err_path.c_str(), "w", stderr))
      _exit(127);
    setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 1);
    setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 1);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only when execvp fails; _exit skips the exit handlers and stdio buffers inherited
    // from the test program.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ProgramResult r;
  // A child killed by signal 9 gives 137, as in a shell.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = slurp_fd_file(out_path);
  r.err = slurp_fd_file(err_path);
  std::filesystem::remove(in_path);
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return r;
}

ProgramResult run_nubis(const std::vector<std::string>& words, const std::string& cwd, int np,
                        const std::string& input) {
  std::vector<std::string> args;
  // np = 1 still goes through the launcher; only np = 0 starts the binary directly.
  if (np > 0) {
    args = {NUBIS_MPIEXEC, "--oversubscribe", "-np", std::to_string(np)};
  }
  args.push_back(NUBIS_BINARY);
  args.insert(args.end(), words.begin(), words.end());
  return run_program(args, cwd, input);
}

}  // namespace nubis::test
