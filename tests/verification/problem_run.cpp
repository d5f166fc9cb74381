/*
 * Runs a problem through the real program and turns its dumps into numbers that tests can compare.
 * run_problem makes the directory, runs the two commands in turn and lists the dump paths;
 * read_snapshot loads one such path, and differences compares two loaded states. Failures of the
 * commands and unmatched particles are recorded as test failures without stopping, so a caller has
 * to check the count of dumps before using them.
 */
#include "verification/problem_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "dump/dump_parse.h"
#include "support/run_program.h"

namespace nubis::verify {

namespace fs = std::filesystem;
using domaintest::value_as;

Snapshot read_snapshot(const std::string& path) {
  const domaintest::ParsedDump d = domaintest::parse_dump(path);
  Snapshot s;
  s.time = d.header_reals.at("gt");
  s.gamma = d.header_reals.at("gamma");
  s.tkin = d.header_reals.at("tkin");
  s.tgrav = d.header_reals.at("tgrav");
  s.tterm = d.header_reals.at("tterm");
  // Pairs each dump tag with the column it fills, so the particle loop below can append to all of
  // them alike.
  const std::pair<const char*, std::vector<double>*> doubles[] = {
      {"x", &s.x},   {"y", &s.y},   {"z", &s.z},   {"m", &s.m}, {"h", &s.h},
      {"vx", &s.vx}, {"vy", &s.vy}, {"vz", &s.vz}, {"u", &s.u}};
  for (const domaintest::ParsedBlock& b : d.blocks) {
    const auto& phase = b.particles.at("iphase");
    const auto& ids = b.particles.at("iunique");
    const auto& rho = b.particles.at("rho");
    for (std::size_t i = 0; i < phase.size(); ++i) {
      // The skip comes before any append, which keeps every column the same length and index i the
      // same particle throughout.
      if (value_as<std::int8_t>(phase[i]) != 0) continue;  // gas only
      for (const auto& [tag, v] : doubles) v->push_back(value_as<double>(b.particles.at(tag)[i]));
      s.rho.push_back(value_as<float>(rho[i]));
      s.id.push_back(value_as<std::int64_t>(ids[i]));
    }
  }
  return s;
}

// Identifiers are matched because the order of particles in a dump may differ between runs. The
// reference needs a particle off the origin and one that moves, since its largest radius and speed
// are divisors.
Differences differences(const Snapshot& ref, const Snapshot& end) {
  std::map<std::int64_t, std::size_t> at;
  double radius = 0, vmax = 0;
  for (std::size_t i = 0; i < ref.size(); ++i) {
    at[ref.id[i]] = i;
    radius = std::max(radius, std::hypot(ref.x[i], ref.y[i], ref.z[i]));
    vmax = std::max(vmax, std::hypot(ref.vx[i], ref.vy[i], ref.vz[i]));
  }
  Differences d;
  for (std::size_t i = 0; i < end.size(); ++i) {
    const auto found = at.find(end.id[i]);
    if (found == at.end()) {
      ADD_FAILURE() << "particle " << end.id[i] << " is not in the reference run";
      // An unmatched particle is left out of the maxima, and the rest are still compared.
      continue;
    }
    const std::size_t k = found->second;
    const double dr = std::hypot(end.x[i] - ref.x[k], end.y[i] - ref.y[k], end.z[i] - ref.z[k]);
    const double dv =
        std::hypot(end.vx[i] - ref.vx[k], end.vy[i] - ref.vy[k], end.vz[i] - ref.vz[k]);
    d.position = std::max(d.position, dr / radius);
    d.velocity = std::max(d.velocity, dv / vmax);
    d.energy = std::max(d.energy, std::abs(end.u[i] - ref.u[k]) / ref.u[k]);
    d.h = std::max(d.h, std::abs(end.h[i] - ref.h[k]) / ref.h[k]);
  }
  return d;
}

ProblemRun run_problem(const std::string& name, const std::string& tag, int np, int threads) {
  ProblemRun run;
  run.dir = test::fresh_dir(tag);
  const fs::path source = fs::path(NUBIS_SOURCE_DIR) / "tests" / "verification" / name;
  for (const char* f : {"setup.txt", "inspho"}) fs::copy_file(source / f, fs::path(run.dir) / f);
  // Tables (the sightline directions) from the source tree; threads through the environment,
  // which mpirun hands on to its processes.
  setenv("SPH_HOME", NUBIS_SOURCE_DIR "/", 1);
  // The set-up runs on one thread whatever the caller asked for, so that layouts under comparison
  // start alike; only the evolution gets the requested count.
  setenv("OMP_NUM_THREADS", "1", 1);
  const test::ProgramResult set_up = test::run_nubis({"initial", "params"}, run.dir);
  EXPECT_EQ(set_up.exit_code, 0) << set_up.out << set_up.err;
  setenv("OMP_NUM_THREADS", std::to_string(threads).c_str(), 1);
  const test::ProgramResult evolve = test::run_nubis({"evolution", "params"}, run.dir, np);
  // Keeps this run's thread count from reaching programs started later by the same test process.
  unsetenv("OMP_NUM_THREADS");
  EXPECT_EQ(evolve.exit_code, 0) << evolve.out << evolve.err;

  // The run name heads the answer file; the first dump's name is its third answer, and the
  // later dumps count on in its last digits.
  std::ifstream answers(source / "setup.txt");
  std::string run_name, start, first;
  std::getline(answers, run_name);
  std::getline(answers, start);
  std::getline(answers, first);
  // Strips the trailing digits: an answer of RUN0000 gives the stem RUN. A name of digits alone
  // gives an empty stem, because npos + 1 wraps to 0.
  const std::string stem = first.substr(0, first.find_last_not_of("0123456789") + 1);
  // The stem enters the pattern unescaped, so run names should hold no regex characters. The whole
  // file name must match, which leaves out names with anything after the digits.
  const std::regex dump_name(stem + "[0-9]+");
  for (const auto& e : fs::directory_iterator(run.dir))
    if (std::regex_match(e.path().filename().string(), dump_name)) run.dumps.push_back(e.path());
  // Directory iteration has no set order. Sorting as text gives the order of the numbers as long
  // as they have equally many digits: RUN0002 comes before RUN0010, but RUN10 would come before
  // RUN2.
  std::sort(run.dumps.begin(), run.dumps.end());
  run.report = test::read_file(run.dir + "/" + run_name);
  return run;
}

}  // namespace nubis::verify
