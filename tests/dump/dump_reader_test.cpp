// The dump reader on hand-assembled dumps: what it tolerates (older untagged files, short
// headers, missing optional values, absent optional arrays) and what it refuses.
#include <cmath>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "common/channels.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/sph_state.h"
#include "common/storage.h"
#include "control/energies.h"
#include "control/random.h"
#include "control/units.h"
#include "dump/dump.h"
#include "dump/dump_format.h"
#include "dump_builder.h"
#include "support/resident_pages.h"
#include "support/run_program.h"

namespace nubis {

using namespace blocks;
namespace {

using test::le;
using test::RawArray;
using test::RawDump;
using test::RawGroup;

// Header reals of the file layout; the value of the k-th (1-based) is k + 0.5.
const std::vector<std::string>& real_names() {
  // Built once from header_real_tags and kept in that order, so a zero-based index here is also
  // the entry's position in the header.
  static const std::vector<std::string> names(header_real_tags().begin(), header_real_tags().end());
  return names;
}

// Makes one array record of n values by calling value with 1-based slot numbers and joining the
// results as bytes. T alone fixes the width of a value, so it has to match the value class under
// which the group counts the array.
template <class T>
RawArray arr(const std::string& tag, long n, std::function<T(long)> value) {
  RawArray a{tag, {}};
  for (long j = 1; j <= n; ++j) a.data += le(value(j));
  return a;
}

// A one-block full dump of n particles as the file layout has it: particle 2 a sink,
// particle 3 dead; x of particle j is j + 0.25, its identifier 10 j.
RawDump spec_dump(long n = 4) {
  // The order of the integers matters, since the header tests shorten the list from its end: 9
  // leading values, 32 generator values and 4 switches make 45.
  RawDump d;
  const std::vector<std::string> head = {"nparttot", "n1", "n2", "nreassigntot", "naccretetot",
                                         "nkilltot", "nblocks", "iyr", "idum"};
  // nblocks sits at index 6, where several tests change it; iyr is 11 and idum 22.
  const std::int32_t hv[] = {static_cast<std::int32_t>(n), static_cast<std::int32_t>(n), 0, 4, 5, 6, 1, 11, 22};
  for (int k = 0; k < 9; ++k) d.ints.push_back({head[k], hv[k]});
  // These are entries 10 to 41 with values 101 to 132, so a header cut to 41 integers still
  // carries the whole generator table.
  for (int k = 1; k <= 32; ++k) d.ints.push_back({"iv", 100 + k});
  d.ints.push_back({"iplanetesimals", 1});
  d.ints.push_back({"irotpot", 1});
  d.ints.push_back({"idragscheme", 2});
  d.ints.push_back({"HY09_dust_bins", 53});
  d.iuniquemax = 1000;
  // k counts from zero here, hence 1.5: the first value, gt, is 1.5, the 14th is 14.5 and the 30th
  // is 30.5. A value read back therefore tells which entry it came from.
  for (std::size_t k = 0; k < real_names().size(); ++k) d.reals.push_back({real_names()[k], k + 1.5});

  RawGroup g1;
  g1.length = n;
  // Number of arrays in each of the eight value classes: two 32-bit integers, one 8-bit, one
  // 64-bit, nine doubles and four floats. The arrays are pushed in this class order, and a test
  // that adds or removes one also has to change the count here.
  const std::int32_t nums1[] = {2, 1, 0, 0, 1, 9, 4, 0};
  std::copy(nums1, nums1 + 8, g1.nums);
  g1.arrays.push_back(arr<std::int32_t>("isteps", n, [](long j) { return 4 * j; }));
  // One dead slot (particle 3); the free entries hold position 1.
  g1.arrays.push_back(arr<std::int32_t>("listinactive", std::max(n, 1L),
                                        [](long j) { return j == 1 ? 1 : (j == 2 ? 3 : 1); }));
  // Particle 2 gets type 1, which the sink group refers to, and particle 3 gets -1, which marks it
  // dead; the others are 0.
  g1.arrays.push_back(arr<std::int8_t>("iphase", n, [](long j) { return j == 2 ? 1 : (j == 3 ? -1 : 0); }));
  g1.arrays.push_back(arr<std::int64_t>("iunique", n, [](long j) { return 10 * j; }));
  const char* reals[] = {"x", "y", "z", "m", "h", "vx", "vy", "vz", "u"};
  // The offset grows by 0.25 per array, from j + 0.25 for x to j + 2.25 for u, so swapped arrays
  // show up as wrong values.
  for (int k = 0; k < 9; ++k)
    g1.arrays.push_back(arr<double>(reals[k], n, [k](long j) { return j + 0.25 * (k + 1); }));
  const char* floats[] = {"rho", "gradh", "gradsoft", "alpha"};
  // Offsets go from 0.5 for rho to 2.0 for alpha, all exactly representable, so the tests can
  // compare floats with plain equality.
  for (int k = 0; k < 4; ++k)
    g1.arrays.push_back(arr<float>(floats[k], n, [k](long j) { return static_cast<float>(j + 0.5 * (k + 1)); }));

  RawGroup g2;
  g2.length = 1;
  const std::int32_t nums2[] = {1, 0, 0, 0, 0, 9, 0, 0};
  std::copy(nums2, nums2 + 8, g2.nums);
  // The sink's entry points at slot 2, the particle whose iphase is 1.
  g2.arrays.push_back(arr<std::int32_t>("listpm", 1, [](long) { return 2; }));
  for (const char* s : {"spinx", "spiny", "spinz", "angaddx", "angaddy", "angaddz", "spinadx",
                        "spinady", "spinadz"})
    g2.arrays.push_back(arr<double>(s, 1, [](long) { return 0.75; }));

  RawGroup g3;
  g3.length = n;
  // Seven doubles followed by nine floats, each with one value per particle, so this group has the
  // same length as the particle group.
  const std::int32_t nums3[] = {0, 0, 0, 0, 0, 7, 9, 0};
  std::copy(nums3, nums3 + 8, g3.nums);
  // The value depends on the particle alone: particle 4 has 104 in each of the seven arrays.
  for (const char* s : {"Erad", "opacity", "Cv", "lambda", "EddingtonFactor", "DustTemperature",
                        "DustOpacity"})
    g3.arrays.push_back(arr<double>(s, n, [](long j) { return 100.0 + j; }));
  for (const char* s : {"Cplus", "AtomicC", "CO", "HeatingISR", "Gphotoelectric", "Extinction",
                        "H2SelfShielding", "H2Frac", "dH2dt"})
    g3.arrays.push_back(arr<float>(s, n, [](long j) { return static_cast<float>(200 + j); }));

  // Tests reach the groups by position: blocks[0][0] holds the particles, blocks[0][1] the sinks
  // and blocks[0][2] the radiation.
  d.blocks = {{g1, g2, g3}};
  return d;
}

// Index of the array named `tag` in a group.
std::size_t find_array(const RawGroup& g, const std::string& tag) {
  // A missing tag is recorded as a test failure but does not stop the test: the caller goes on
  // with index 0, so the failure message explains whatever goes wrong afterwards.
  for (std::size_t i = 0; i < g.arrays.size(); ++i)
    if (g.arrays[i].tag == tag) return i;
  ADD_FAILURE() << "no array " << tag;
  return 0;
}

// Reads the dump through channel 11. With nalready above zero, the dump's particles are placed
// after that many slots already in use.
void read_dump_file(const std::string& path, int nalready = 0) {
  // Starts at a non-zero value, so a reader that returned without setting it would fail the check
  // below.
  int ierr = -1;
  open_records_in(11, path);
  rdump(11, ierr, nalready);
  close_channel(11);
  EXPECT_EQ(ierr, 0);
}

// Gives each test freshly allocated particle storage and reset global state. The reader works on
// globals, so anything left from an earlier read could pass for a value just read.
class DumpReader : public ::testing::Test {
 protected:
  // The table tests also call this by hand before each case, so it has to undo all that a previous
  // read can have left in the state they check.
  void SetUp() override {
    release_blocks();
    // The capacity is set between release and allocation because the new blocks take their size
    // from it; 64 slots are ample for these dumps of at most seven particles.
    set_particle_capacity(64);
    allocate_blocks();
    mpiall = Mpiall{};
    typef = Typef{};
    mpichar.mpitype = "d";
    part.npart = 0;
    ptmass.nptmass = 0;
    inactive.nlistinactive = 0;
    unique.iuniquemax = 0;
    savernd = Savernd{};
    savernd.idum = -5;  // a state that short headers must leave alone
    // One directory per test (CTest runs tests side by side), not wiped again by the children
    // of the death tests.
    dir_ = std::string(NUBIS_TEST_WORKDIR) + "/dump_reader_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // An existing directory is not an error here, which lets a death-test child or a repeated
    // SetUp pass through.
    std::filesystem::create_directories(dir_);
  }
  // Writes the dump and reads it, returning what the reader printed.
  std::string read(const RawDump& d, const std::string& name = "tst0001") {
    const std::string path = dir_ + "/" + name;
    d.write(path);
    // Capture begins only once the dump is written, so the returned text holds nothing but what
    // the read printed.
    testing::internal::CaptureStdout();
    read_dump_file(path);
    return testing::internal::GetCapturedStdout();
  }
  std::string dir_;
};

// ---------------------------------------------------------------------------------------------

TEST_F(DumpReader, ReadsTheDumpLayout) {
  const std::string out = read(spec_dump());
  EXPECT_EQ(part.npart, 4);
  EXPECT_EQ(part.xyzmh(1, 3), 3.25);
  // u is the ninth double of the group, so particle 4 has 4 + 9 * 0.25 = 6.25.
  EXPECT_EQ(part.vxyzu(4, 4), 4 + 2.25);
  EXPECT_EQ(densi.rho(2), 2.5f);
  EXPECT_EQ(numpa.alpha(1), 3.0f);
  EXPECT_EQ(timei.isteps(4), 16);
  EXPECT_EQ(unique.iunique(3), 30);
  EXPECT_EQ(phase.iphase(2), 1);
  EXPECT_EQ(ptmass.nptmass, 1);
  EXPECT_EQ(ptmass.listpm(1), 2);
  EXPECT_EQ(ptmass.spinadz(1), 0.75);
  // The record holds 1, 3, 1, 1: its first value is the number of dead slots and the list itself
  // starts at the second, so one dead slot is found and it is slot 3.
  EXPECT_EQ(inactive.nlistinactive, 1);
  EXPECT_EQ(inactive.listinactive(1), 3);
  // The radiation record is spread over two arrays: EddingtonFactor, its fifth double, becomes row
  // 5 of ekcle, while DustOpacity, the seventh, becomes row 2 of dust.
  EXPECT_EQ(radtrans.ekcle(5, 4), 104.0);
  EXPECT_EQ(raddust.dust(2, 1), 101.0);
  EXPECT_EQ(chem.dh2dt(1, 2), 202.0f);
  EXPECT_EQ(extinc.heatingISR(4, 3), 203.0f);
  EXPECT_EQ(unique.iuniquemax, 1000);
  EXPECT_EQ(gtime.gt, 1.5);
  EXPECT_EQ(dtmaxin.dtmaxin, 2.5);
  // ptmassin is entry 14 and coremass entry 30, so these two checks catch a shift in the middle of
  // the header reals.
  EXPECT_EQ(binary.ptmassin, 14.5);
  EXPECT_EQ(planet2.coremass, 30.5);
  EXPECT_EQ(unitsin.udistin, 3.086e17);
  EXPECT_EQ(unitsin.umassin, 1.991e33);
  EXPECT_EQ(savernd.iv(32), 132);
  EXPECT_EQ(radsinki.nradsink, 1);
  EXPECT_NE(out.find(" 0  FINISHED READ  4 1 1"), std::string::npos) << out;
}

// Older and shorter headers, and dumps without optional arrays, are read with their
// defaults.
TEST_F(DumpReader, ToleratesOlderDumps) {
  // change edits a fresh full dump before it is written; check then looks at the global state and
  // at the text printed by the read.
  struct Case {
    const char* name;
    std::function<void(RawDump&)> change;
    std::function<void(const std::string& out)> check;
  };
  // Keeps the first n header integers. n is captured by value because the returned function runs
  // long after this call has ended.
  auto ints_cut = [](std::size_t n) {
    return [n](RawDump& d) { d.ints.resize(n); };
  };
  const std::vector<Case> cases = {
      {"41 integers restore the generator, not the solid switches", ints_cut(41),
       [](const std::string& out) {
         // With 9 + 32 = 41 integers the generator state is complete and the switches are absent.
         // The loop below presets both switches to 7, so finding 0 proves that the reader wrote
         // the default.
         EXPECT_EQ(savernd.idum, 22);
         EXPECT_EQ(savernd.iyr, 11);
         EXPECT_EQ(savernd.iv(1), 101);
         EXPECT_EQ(typef.iplanetesimals, 0);
         EXPECT_EQ(typef.irotpot, 0);
         EXPECT_NE(out.find("USING 9+NTAB"), std::string::npos);
       }},
      {"42 integers", ints_cut(42),
       [](const std::string& out) {
         // The 42nd integer is iplanetesimals, so only that switch comes from the file and irotpot
         // still falls back to 0.
         EXPECT_EQ(typef.iplanetesimals, 1);
         EXPECT_EQ(typef.irotpot, 0);
         EXPECT_NE(out.find("USING 10+NTAB"), std::string::npos);
       }},
      {"43 integers", ints_cut(43),
       [](const std::string& out) {
         EXPECT_EQ(typef.irotpot, 1);
         EXPECT_NE(out.find("USING 11+NTAB 1 1"), std::string::npos);
       }},
      {"44 integers warn of a changed drag scheme", ints_cut(44),
       [](const std::string& out) {
         EXPECT_EQ(typef.idragscheme, 0);  // the run keeps its own
         EXPECT_NE(out.find("USING 12+NTAB 1 0"), std::string::npos);
         // The warning prints the run's own scheme first, 0 from the reset Typef, and then the 2
         // found in the header.
         EXPECT_NE(out.find("WARNING: dragscheme has changed  0 2"), std::string::npos);
       }},
      {"45 integers print no USING line", [](RawDump&) {},
       [](const std::string& out) { EXPECT_EQ(out.find("USING"), std::string::npos); }},
      {"7 integers leave the generator alone", ints_cut(7),
       [](const std::string&) {
         // idum is the ninth integer, so this header ends before it and the -5 from SetUp has to
         // survive.
         EXPECT_EQ(savernd.idum, -5);
         EXPECT_EQ(part.npart, 4);
       }},
      {"6 integers: one block", ints_cut(6),
       [](const std::string&) {
         EXPECT_EQ(savernd.idum, -5);
         EXPECT_EQ(part.npart, 4);
       }},
      {"8 integers: the seventh is not a block count",
       [](RawDump& d) {
         // The 5 is a trap: taken as a block count it would not match the single process, and the
         // read would be refused.
         d.ints.resize(8);
         d.ints[6].second = 5;
       },
       [](const std::string&) { EXPECT_EQ(part.npart, 4); }},
      {"untagged dump: the built-in tag list",
       [](RawDump& d) {
         // Tags and identifier are changed together, since the second character of the identifier
         // tells the reader whether the records carry tags.
         d.tagged = false;
         d.ident[1] = ' ';
         // The older order: no pmassinitial (entry 23 untagged), grain slope before cut-off.
         std::swap(d.reals[41], d.reals[42]);
       },
       [](const std::string& out) {
         // Entries 24 and 30 lie before the swapped pair, so reading by position has to give them
         // their usual values 24.5 and 30.5.
         EXPECT_EQ(planet2.sdprof, 24.5);
         EXPECT_EQ(planet2.coremass, 30.5);
         EXPECT_EQ(part.xyzmh(1, 2), 2.25);
         EXPECT_NE(out.find("DO NOT USE CODE WITH DUMPS MADE FROM APRIL 2011"), std::string::npos);
         EXPECT_EQ(out.find("could not find"), std::string::npos);
       }},
      {"untagged with 14 reals: the later ones take their defaults",
       [](RawDump& d) {
         d.tagged = false;
         d.ident[1] = ' ';
         // ptmassin, entry 14, is the last one kept; everything after it has to come from a
         // default.
         d.reals.resize(14);
       },
       [](const std::string& out) {
         EXPECT_EQ(binary.ptmassin, 14.5);
         EXPECT_EQ(xforce.hzero, 0.0);
         EXPECT_EQ(planet2.sdprof, -0.5);
         EXPECT_EQ(planetesimal.max_rplan, 1.0e6);
         EXPECT_EQ(planet2.coremass, 0.0);
         EXPECT_NE(out.find(" ERROR: could not find hzero in header"), std::string::npos);
         EXPECT_NE(out.find(" ERROR: could not find coremass in header"), std::string::npos);
         EXPECT_NE(out.find("Surface density pre vary (goes as r^-0.5)"), std::string::npos);
       }},
      {"tagged without sdprof and max_rplan",
       [](RawDump& d) {
         // The higher index goes first. Removing index 23 first would move max_rplan down to 25,
         // and the other erase would then hit the wrong entry.
         d.reals.erase(d.reals.begin() + 26);  // max_rplan
         d.reals.erase(d.reals.begin() + 23);  // sdprof
       },
       [](const std::string& out) {
         EXPECT_EQ(planet2.sdprof, -0.5);
         EXPECT_EQ(planetesimal.max_rplan, 1.0e6);
         // min_rplan is now the 25th value instead of the 26th. Its own 26.5 shows that the reader
         // went by tag; going by position would have given 28.5.
         EXPECT_EQ(planetesimal.min_rplan, 26.5);
         EXPECT_NE(out.find("Surface density pre vary"), std::string::npos);
         EXPECT_NE(out.find(" ERROR: could not find max_rplan in header"), std::string::npos);
       }},
      {"no 64-bit header integer: iuniquemax is the particle count",
       [](RawDump& d) { d.int8count = 0; },
       [](const std::string&) { EXPECT_EQ(unique.iuniquemax, 4); }},
      {"no identifiers: numbered in file order",
       [](RawDump& d) {
         RawGroup& g = d.blocks[0][0];
         g.arrays.erase(g.arrays.begin() + static_cast<long>(find_array(g, "iunique")));
         // Index 4 counts the 64-bit integers. Had it stayed 1, the header of the group would
         // promise a record that is no longer there.
         g.nums[4] = 0;
       },
       [](const std::string& out) {
         EXPECT_EQ(unique.iunique(1), 1);
         EXPECT_EQ(unique.iunique(4), 4);
         EXPECT_NE(out.find("Read iunique"), std::string::npos);
       }},
      {"an identifier 0 becomes its slot number",
       [](RawDump& d) {
         RawGroup& g = d.blocks[0][0];
         g.arrays[find_array(g, "iunique")] =
             arr<std::int64_t>("iunique", 4, [](long j) { return j == 2 ? 0 : 10 * j; });
       },
       [](const std::string&) {
         // Only the zero is replaced, by slot number 2; particle 3 keeps its dumped 30.
         EXPECT_EQ(unique.iunique(2), 2);
         EXPECT_EQ(unique.iunique(3), 30);
       }},
      {"three 32-bit arrays: alpha keeps its value",
       [](RawDump& d) {
         RawGroup& g = d.blocks[0][0];
         // alpha is the last array of the group, so removing it leaves rho, gradh and gradsoft.
         g.arrays.pop_back();
         g.nums[6] = 3;
       },
       [](const std::string&) {
         // gradsoft of particle 1 is 1 + 1.5 = 2.5, so the shorter group is still assigned
         // correctly; the 9 in alpha was put there by the loop before the read.
         EXPECT_EQ(gradhterms.gradhs(2, 1), 2.5f);
         EXPECT_EQ(numpa.alpha(1), 9.0f);
       }},
      {"five 32-bit arrays: the fifth is skipped",
       [](RawDump& d) {
         RawGroup& g = d.blocks[0][0];
         g.arrays.push_back(arr<float>("extra", 4, [](long) { return 7.0f; }));
         g.nums[6] = 5;
       },
       [](const std::string&) {
         EXPECT_EQ(numpa.alpha(2), 4.0f);
         // The sink group follows the extra array in the file, so a correct spin shows that the
         // reader consumed the whole extra record and is still in step.
         EXPECT_EQ(ptmass.spinx(1), 0.75);
       }},
      {"sink group with the stellar arrays",
       [](RawDump& d) {
         RawGroup& g = d.blocks[0][1];
         for (const char* s : {"ptmassform", "diskinit", "stellartime", "stellarmass",
                               "stellarradius", "stellarlum"})
           g.arrays.push_back(arr<double>(s, 1, [](long) { return 5.5; }));
         // Nine spin arrays plus these six make 15 doubles.
         g.nums[5] = 15;
       },
       [](const std::string&) {
         EXPECT_EQ(ptmass.ptmassform(1), 5.5);
         EXPECT_EQ(ptmass.stellarlum(1), 5.5);
         // lyonlum is not among the six arrays added, so it has to stay zero.
         EXPECT_EQ(ptmass.lyonlum(1), 0.0);
       }},
      {"two groups per block: no radiation group",
       [](RawDump& d) { d.blocks[0].pop_back(); },
       [](const std::string& out) {
         EXPECT_EQ(radtrans.ekcle(1, 1), 0.0);
         EXPECT_EQ(part.npart, 4);
         EXPECT_EQ(out.find("nums3"), std::string::npos);
       }},
      {"a radiation group that does not cover the particles is passed over",
       [](RawDump& d) {
         RawGroup& g = d.blocks[0][2];
         g.length = 0;
         std::fill(std::begin(g.nums), std::end(g.nums), 0);
         g.nums[6] = 2;  // two 32-bit arrays of no values
         // The two arrays left were built as doubles, but with their data cleared the width no
         // longer matters: each is just a tag and an empty record.
         g.arrays.resize(2);
         for (RawArray& a : g.arrays) a.data.clear();
       },
       [](const std::string& out) {
         EXPECT_EQ(radtrans.ekcle(1, 1), 0.0);
         EXPECT_EQ(part.npart, 4);
         EXPECT_NE(out.find("FINISHED READ"), std::string::npos);
       }},
      {"no dead-slot list (older layout)",
       [](RawDump& d) {
         RawGroup& g = d.blocks[0][0];
         g.arrays.erase(g.arrays.begin() + 1);
         // Only isteps is left among the 32-bit integers. Particle 3 still has the dead type, yet
         // without a list the count of dead slots stays 0.
         g.nums[0] = 1;
       },
       [](const std::string&) { EXPECT_EQ(inactive.nlistinactive, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // GoogleTest runs SetUp once per test, not per case, so it is repeated here. The presets below
    // have to follow it, or it would wipe them out.
    SetUp();
    typef.iplanetesimals = typef.irotpot = 7;  // set again by the header when it carries them
    numpa.alpha(1) = 9.0f;
    RawDump d = spec_dump();
    c.change(d);
    c.check(read(d));
  }
}

// A list entry is trusted only if its particle is dead by type. One bad entry is enough to discard
// the list and rebuild it from iphase.
TEST_F(DumpReader, RebuildsADeadSlotListThatPointsAtLiveParticles) {
  RawDump d = spec_dump(5);
  RawGroup& g = d.blocks[0][0];
  // Two dead particles (3 and 5), but the list names particle 1 (gas), 3 and 2 (the sink).
  g.arrays[find_array(g, "listinactive")] = arr<std::int32_t>(
      "listinactive", 5, [](long j) { return j == 1 ? 3 : (j == 2 ? 1 : (j == 3 ? 3 : 2)); });
  g.arrays[find_array(g, "iphase")] =
      arr<std::int8_t>("iphase", 5, [](long j) { return j == 3 || j == 5 ? -1 : (j == 2 ? 1 : 0); });
  const std::string out = read(d);
  // Each bad entry is reported.
  EXPECT_NE(out.find("ERROR - Read active particle as inactive  1 0 1 0 5 0"), std::string::npos) << out;
  // The first number is the position in the list, the third the slot it names and the last that
  // slot's type: entry 3 names slot 2, of type 1.
  EXPECT_NE(out.find("ERROR - Read active particle as inactive  3 0 2 0 5 1"), std::string::npos) << out;
  // Entry 2 names particle 3, which really is dead, so it must not be reported.
  EXPECT_EQ(out.find("ERROR - Read active particle as inactive  2 "), std::string::npos) << out;
  EXPECT_NE(out.find("Rebuilding inactive list"), std::string::npos);
  EXPECT_EQ(inactive.nlistinactive, 2);
  // The rebuilt list runs in slot order and includes particle 5, which the dumped list had left
  // out.
  EXPECT_EQ(inactive.listinactive(1), 3);
  EXPECT_EQ(inactive.listinactive(2), 5);
}

// A block whose every particle is dead lists one slot more than its record can hold: the list
// is rebuilt from the types, so no slot is missing from it or handed out twice.
TEST_F(DumpReader, RebuildsTheListOfAnAllDeadBlock) {
  // With three slots the record reads 3, 1, 2: the count takes the first place, leaving room for
  // only two of the three dead slots.
  RawDump d = spec_dump(3);
  // With all particles dead there can be no sink, so the sink group is emptied along with the data
  // of its arrays.
  d.blocks[0][1].length = 0;
  for (RawArray& a : d.blocks[0][1].arrays) a.data.clear();
  RawGroup& g = d.blocks[0][0];
  g.arrays[find_array(g, "listinactive")] =
      arr<std::int32_t>("listinactive", 3, [](long j) { return j == 1 ? 3 : j - 1; });
  g.arrays[find_array(g, "iphase")] = arr<std::int8_t>("iphase", 3, [](long) { return -1; });
  // Without a rebuild the list would become 1, 2, 1, with slot 1 in it twice and slot 3 missing.
  inactive.listinactive(3) = 1;  // a stale entry where the record had no room
  read(d);
  EXPECT_EQ(inactive.nlistinactive, 3);
  EXPECT_EQ(inactive.listinactive(1), 1);
  EXPECT_EQ(inactive.listinactive(2), 2);
  EXPECT_EQ(inactive.listinactive(3), 3);
}

// Runs the same dump as a start at time 0 and as a restart at time 1.5; only the restart may alter
// an alpha outside the range.
TEST_F(DumpReader, ClampsAlphaOfARestartOnly) {
  for (double gt : {0.0, 1.5}) {
    SetUp();
    typef.ivisc = 6;
    numpa.alphamin = 0.1;
    numpa.alphamax = 1.0;
    RawDump d = spec_dump();
    d.reals[0].second = gt;
    RawGroup& g = d.blocks[0][0];
    g.arrays[find_array(g, "alpha")] = arr<float>("alpha", 4, [](long j) { return j == 1 ? 2.5f : 0.5f; });
    read(d);
    // An alpha of 2.5 above alphamax falls back to alphamin, 0.1, and is not cut to the maximum of
    // 1.0. The 0.5 of the other particles lies in range and stays.
    EXPECT_EQ(numpa.alpha(1), gt == 0 ? 2.5f : 0.1f) << "gt " << gt;
    EXPECT_EQ(numpa.alpha(2), 0.5f);
  }
}

// With migration on, the reader replaces migdist in place: the distance still to go divided by the
// rate, here (2.5 - 1.5) / 0.5 = 2.0.
TEST_F(DumpReader, ConvertsTheMigrationStopRadiusIntoADuration) {
  pxpy.imigrate = 1;
  pxpy.migdist = 2.5;
  pxpy.pmrate = 0.5;
  RawDump d = spec_dump();
  d.reals[24].second = 1.5;  // rorbit_orig
  read(d);
  EXPECT_EQ(pxpy.migdist, 2.0);
}

// A second dump appended to the particles held: its slots, sinks, dead slots and identifiers
// follow those of the first, and later identifiers cannot repeat any of them.
TEST_F(DumpReader, AppendsASecondDump) {
  read(spec_dump(4), "aaa0001");
  ASSERT_EQ(part.npart, 4);
  RawDump b = spec_dump(3);
  // Smaller than the first dump's 1000, so the sum checked below cannot be mistaken for the larger
  // of the two.
  b.iuniquemax = 40;
  b.write(dir_ + "/bbb0001");
  testing::internal::CaptureStdout();
  // Slots 1 to 4 are in use, so the new particles go to 5 to 7. The fixture is not reset in
  // between, since the first dump has to stay in memory.
  read_dump_file(dir_ + "/bbb0001", 4);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(part.npart, 7);
  EXPECT_EQ(part.xyzmh(1, 4), 4.25);  // the first dump's particles stay
  EXPECT_EQ(part.xyzmh(1, 5), 1.25);
  // The shift is the first dump's iuniquemax of 1000, not its highest identifier 40, so the new
  // identifiers 10, 20 and 30 become 1010, 1020 and 1030.
  EXPECT_EQ(unique.iunique(5), 10 + 1000);
  EXPECT_EQ(unique.iuniquemax, 40 + 1000);
  EXPECT_EQ(ptmass.nptmass, 2);
  EXPECT_EQ(ptmass.listpm(1), 2);
  // Slot numbers stored inside the dump are shifted too: the second dump's sink in its slot 2 is
  // now particle 6, and its dead slot 3 is particle 7.
  EXPECT_EQ(ptmass.listpm(2), 4 + 2);
  EXPECT_EQ(inactive.nlistinactive, 2);
  EXPECT_EQ(inactive.listinactive(2), 4 + 3);
  EXPECT_EQ(phase.iphase(inactive.listinactive(2)), -1);
}

using test::resident_pages;

// Fresh blocks of room for 20000 particles and a dump of n whose radiation, chemistry and
// interstellar records hold only zeros.
RawDump dump_of_zero_records(long n) {
  // The page counts mean something only on blocks that nothing has written to yet, so the small
  // ones from SetUp are replaced.
  release_blocks();
  set_particle_capacity(20000);
  allocate_blocks();
  RawDump d = spec_dump(n);
  // The records keep their length, so the reader still accepts them; bytes that are all zero read
  // as 0.0 in both float and double.
  for (RawArray& a : d.blocks[0][2].arrays) a.data.assign(a.data.size(), '\0');
  return d;
}

// Radiation and chemistry arrays dumped as zeros read zero without taking the pages of their
// slots; a zero read over a value already held replaces it, and non-zero values are stored.
TEST_F(DumpReader, ZerosOfUnusedArraysLeaveTheirPagesUntouched) {
  const long n = 16384;
  RawDump d = dump_of_zero_records(n);
  RawGroup& g3 = d.blocks[0][2];
  // One held value, and one non-zero dumped value near the end.
  radtrans.ekcle(3, 5) = 7.0;
  std::string& dust = g3.arrays[find_array(g3, "DustTemperature")].data;
  const double t = 12.5;
  // The last particle's value is replaced in place, at byte offset (n - 1) * 8, leaving the record
  // length as it was.
  dust.replace(static_cast<std::size_t>(n - 1) * sizeof t, sizeof t, le(t));
  read(d);
  // The page that held the value, and the pages of the last run of dust values (the values are
  // looked at after the pages: reading brings a page in).
  EXPECT_LE(resident_pages(radtrans.ekcle), 1);
  // Two doubles for each of 8192 particles make 131072 bytes, or 32 pages of 4096 bytes; one more
  // is allowed because the run need not start on a page boundary.
  EXPECT_LE(resident_pages(raddust.dust), 8192 * 16 / sysconf(_SC_PAGESIZE) + 1);
  EXPECT_EQ(resident_pages(chem.chem), 0);
  EXPECT_EQ(resident_pages(extinc.heatingISR), 0);
  EXPECT_EQ(resident_pages(chem.h2frac), 0);
  EXPECT_EQ(resident_pages(chem.dh2dt), 0);
  // The 7.0 held before the read must be gone: skipping zeros is allowed only where the memory
  // already reads as zero.
  EXPECT_EQ(radtrans.ekcle(3, 5), 0.0);
  EXPECT_EQ(raddust.dust(1, n), t);
  EXPECT_EQ(raddust.dust(2, 1), 0.0);
  EXPECT_EQ(chem.h2frac(n / 2), 0.0f);
}

// The set-up of a run without radiation dumps a heat capacity of 1 for every particle and zeros
// for the rest of the radiation record: only the heat capacities take pages.
TEST_F(DumpReader, HeatCapacitiesAloneTakeTheirOwnPages) {
  const long n = 16384;
  RawDump d = dump_of_zero_records(n);
  RawGroup& g3 = d.blocks[0][2];
  std::string& cv = g3.arrays[find_array(g3, "Cv")].data;
  for (long i = 0; i < n; ++i) cv.replace(static_cast<std::size_t>(i) * 8, 8, le(1.0));
  read(d);
  const long page = sysconf(_SC_PAGESIZE);
  // 16384 values of 8 bytes fill 32 pages of 4096 bytes, plus one for alignment. The bound can
  // hold only if the heat capacities lie next to each other; with all five quantities interleaved
  // by particle, 160 pages would be touched.
  EXPECT_LE(resident_pages(radtrans.ekcle), (n * 8 + page - 1) / page + 1);
  for (long i : {1L, n / 2, n}) {
    EXPECT_EQ(radtrans.ekcle(3, i), 1.0) << i;
    for (int k : {1, 2, 4, 5}) EXPECT_EQ(radtrans.ekcle(k, i), 0.0) << k << " " << i;
  }
}

// Every dump that cannot be read as it is meant ends the run with one message and status 65.
TEST_F(DumpReader, RefusesDamagedOrUnsuitableDumps) {
  // A case can alter the dump before it is assembled, or its finished bytes for damage that the
  // builder would not produce. message is a regular expression, so brackets and question marks in
  // it are escaped.
  struct Case {
    const char* name;
    std::function<void(RawDump&)> change;   // on the assembled parts
    std::function<void(std::string&)> cut;  // on the bytes
    const char* message;
  };
  auto none = [](RawDump&) {};
  auto keep = [](std::string&) {};
  const std::vector<Case> cases = {
      {"the file ends inside a record", none, [](std::string& b) { b.resize(b.size() - 30); },
       "END OF FILE REACHED IN RDUMP: .*ends inside"},
      {"the file ends after the header",
       [](RawDump& d) { d.blocks.clear(); d.narrays = 3; }, keep,
       "END OF FILE REACHED IN RDUMP: .*end of file before record"},
      {"damaged length marker", none, [](std::string& b) { b[b.size() - 1] = 9; },
       "ERROR in rdump: damaged dump: .*damaged length markers"},
      {"a changed tag", [](RawDump& d) { d.blocks[0][0].arrays[5].tag = "vy"; }, keep,
       "read tag \"vy\" but expected \"y\""},
      {"a 64-bit density array",
       [](RawDump& d) {
         // Four doubles fill 32 bytes where four floats need 16. The class counts are left alone,
         // so only the record length gives the wrong width away.
         RawGroup& g = d.blocks[0][0];
         g.arrays[find_array(g, "rho")] = arr<double>("rho", 4, [](long) { return 1.0; });
       },
       keep, "array \"rho\" .* holds 32 bytes, not 4 values of 4 bytes"},
      {"32-bit integers in the particle group",
       [](RawDump& d) { d.blocks[0][0].nums[3] = 1; }, keep,
       "group 1 of block 1 .* does not hold the arrays of a full dump"},
      {"eleven sink reals", [](RawDump& d) { d.blocks[0][1].nums[5] = 11; }, keep,
       "group 2 of block 1 .* does not hold the arrays of a full dump"},
      {"format version 2", [](RawDump& d) { d.version = 2; }, keep,
       "ERROR 4 in rdump: format version is  2  but this version of Nubis can only read  1"},
      {"a small dump", [](RawDump& d) { d.ident[0] = 'S'; }, keep,
       "is a small dump \\(identifier \"ST\"\\)"},
      {"no blocks", [](RawDump& d) { d.ints[6].second = 0; }, keep, "nblocks = 0"},
      {"other byte order", [](RawDump& d) { d.magic1 = 0x61ed0000; }, keep,
       "ERROR 1 in rdump: ENDIANNESS wrong\\?"},
      {"no time in the header", [](RawDump& d) { d.reals[0].first = "time"; }, keep,
       " ERROR: could not find gt in header"},
      {"five default integers", [](RawDump& d) { d.ints.resize(5); }, keep,
       "ERROR 4 in rdump: not enough default ints"},
      {"two blocks for one process",
       [](RawDump& d) {
         d.ints[6].second = 2;
         // The block is really duplicated, so the file agrees with its header and the refusal
         // comes from the process count alone.
         d.blocks.push_back(d.blocks[0]);
       },
       keep, "nblocks.NE.numproc  2 3 1.*Cannot start up job with different number of MPI processes"},
      {"a header dtmax that is not a number",
       [](RawDump& d) {
         for (auto& r : d.reals)
           if (r.first == "dtmax") r.second = std::nan("");
       },
       keep, "ERROR in rdump: header value dtmax = NaN is not finite"},
      {"a distance unit that is not a number", [](RawDump& d) { d.units[0] = std::nan(""); }, keep,
       "header value udist = NaN is not finite"},
      {"an infinite mass unit", [](RawDump& d) { d.units[1] = HUGE_VAL; }, keep,
       "header value umass = Infinity is not finite"},
      {"a negative step of a live particle",
       [](RawDump& d) {
         RawGroup& g = d.blocks[0][0];
         g.arrays[find_array(g, "isteps")] =
             arr<std::int32_t>("isteps", g.length, [](long j) { return j == 1 ? -8 : 4 * static_cast<int>(j); });
       },
       keep, "particle 1 has step -8 outside the clock's range 0 .. 1073741824"},
      {"a step past the clock's range",
       [](RawDump& d) {
         RawGroup& g = d.blocks[0][0];
         g.arrays[find_array(g, "isteps")] =
             arr<std::int32_t>("isteps", g.length, [](long j) { return j == 2 ? (1 << 30) + 1 : 4 * static_cast<int>(j); });
       },
       keep, "particle 2 has step 1073741825 outside the clock's range"},
      {"more sinks than the sink arrays hold", [](RawDump& d) { d.blocks[0][1].length = iptdim + 1; },
       keep, "ERROR 8.5 in rdump: nptmass exceeds dimensions!! 201 200"},
  };
  // SetUp is not repeated here: each read happens in a child process, so nothing it changes
  // reaches the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawDump d = spec_dump();
    c.change(d);
    // The file is assembled in memory first, so that cut can shorten or overwrite the exact bytes
    // before they reach the disk.
    std::string bytes = d.file().bytes();
    c.cut(bytes);
    const std::string path = dir_ + "/bad0001";
    {
      // The enclosing braces close the stream, and so flush it, before the child process opens the
      // file.
      std::ofstream f(path, std::ios::binary);
      f << bytes;
    }
    // EXPECT_EXIT matches the message against the child's standard error, which is why standard
    // output is redirected there first. If the read returned normally, the child would not exit
    // with 65 and the case would fail.
    EXPECT_EXIT(
        {
          dup2(2, 1);  // the messages go to standard output
          read_dump_file(path);
        },
        ::testing::ExitedWithCode(65), c.message);
  }
}

}  // namespace
}  // namespace nubis
