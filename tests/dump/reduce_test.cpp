// The "reduce" command on legacy image series, run as the program with its answers on standard
// input.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "common/options.h"
#include "common/particles.h"
#include "common/process.h"
#include "common/records.h"
#include "common/sph_state.h"
#include "common/storage.h"
#include "control/energies.h"
#include "control/units.h"
#include "dump/legacy_images.h"
#include "support/run_program.h"

namespace nubis {
namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Image number k of a series: 3 particles and 2 sinks whose every value carries k.
void fill_image(int k) {
  const int n = 3, p = 2;
  units.udist = 3.086e17;
  units.umass = 1.991e33;
  units.utime = 1.0e12 + k;
  part.npart = n;
  bodys.n1 = n;
  bodys.n2 = k;
  gtime.gt = k;
  cgas.gamma = 5.0 / 3.0;
  fracg.escap = 0.5 * k;
  ener2.tkin = k + 0.1;
  ener2.tgrav = -k - 0.2;
  ener2.tterm = k + 0.3;
  stepopt.dtmax = 0.01 * k;
  for (int i = 1; i <= n; ++i) {
    for (int c = 1; c <= 5; ++c) part.xyzmh(c, i) = 100.0 * k + 10.0 * i + c;
    for (int c = 1; c <= 4; ++c) part.vxyzu(c, i) = -100.0 * k - 10.0 * i - c;
    densi.rho(i) = static_cast<float>(k + 0.5 * i);
    ener3.potextra(i) = static_cast<float>(-k - 0.25 * i);
    timei.isteps(i) = 1 << (10 + i);
    phase.iphase(i) = static_cast<std::int8_t>(i == 3 ? 1 : 0);
  }
  ptmass.nptmass = p;
  for (int s = 1; s <= p; ++s) {
    ptmass.listpm(s) = 3;
    ptmass.spinx(s) = k + s;
    ptmass.angaddz(s) = -k - s;
    ptmass.spinady(s) = 2.0 * k + s;
  }
  binary.anglostx = k;
  binary.nkill = k;
  binary.specang = 0.125 * k;
}

// A legacy file of the images first .. last (numbered across the series).
void write_series(const std::string& path, int first, int last) {
  RecordWriter out(path);
  for (int k = first; k <= last; ++k) {
    fill_image(k);
    const LegacyImageExtra extra{{k + 0.25, k + 0.75}};
    write_legacy_image(out, extra);
  }
  out.close();
}

// Every record of a record file, as raw bytes.
std::vector<std::string> records_of(const std::string& path) {
  std::vector<std::string> out;
  RecordReader in(path);
  for (;;) {
    try {
      in.next();
    } catch (const RecordError&) {
      break;
    }
    std::string bytes(in.length(), '\0');
    in.get_array(bytes.data(), bytes.size());
    out.push_back(bytes);
  }
  return out;
}

// A file name typed so that it ends in column 20.
std::string name_answer(const std::string& name) { return std::string(20 - name.size(), ' ') + name + "\n"; }

class Reduce : public ::testing::Test {
 protected:
  void SetUp() override {
    release_blocks();
    set_particle_capacity(64);
    allocate_blocks();
    dir = test::fresh_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    write_series(dir + "/legacy1", 1, 5);
    write_series(dir + "/legacy2", 11, 13);
    write_series(dir + "/legacy3", 21, 23);
  }
  test::ProgramResult reduce(const std::string& answers) {
    return test::run_nubis({"reduce"}, dir, 0, answers);
  }
  std::string dir;
};

TEST_F(Reduce, KeepsTheFirstTheMultiplesOfTheFactorAndTheLast) {
  const std::vector<std::string> one = records_of(dir + "/legacy1");
  const std::vector<std::string> two = records_of(dir + "/legacy2");
  const std::vector<std::string> three = records_of(dir + "/legacy3");
  ASSERT_EQ(one.size(), 5u);
  struct Case {
    std::vector<std::string> files;
    int factor;
    std::vector<std::string> expected;  // the output's images, byte for byte
    const char* closing;
  };
  const Case cases[] = {
      // Images 2 and 4, the first, and the last again at the end.
      {{"legacy1"}, 2, {one[0], one[1], one[3], one[4]}, "contains   4 images"},
      // Every image once, the last once more.
      {{"legacy2"}, 1, {two[0], two[1], two[2], two[2]}, "contains   4 images"},
      // Running numbers 1-3 and the end 4, then 5-7 and the end 8: the multiples of 4 fall on
      // the ends, so only the first image and the last one are written.
      {{"legacy2", "legacy3"}, 4, {two[0], three[2]}, "contains   2 images"},
      // Numbers 1-5 and end 6, 7-9 and end 10, 11-13: multiples of 3 are 3 and 9 and 12.
      {{"legacy1", "legacy2", "legacy3"}, 3, {one[0], one[2], two[2], three[1], three[2]},
       "contains   5 images"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.factor);
    std::string answers = std::to_string(c.files.size()) + "\n";
    for (const std::string& f : c.files) answers += name_answer(f);
    answers += name_answer("thinned") + std::to_string(c.factor) + "\n";
    const test::ProgramResult r = reduce(answers);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "file     thinnehas been created and contains")) << r.out;
    EXPECT_TRUE(contains(r.out, c.closing)) << r.out;
    EXPECT_EQ(records_of(dir + "/thinned"), c.expected);
  }
}

TEST_F(Reduce, ReadsBackWhatItWrites) {
  // The image held in the state after a read is the image written.
  RecordReader in(dir + "/legacy1");
  LegacyImageExtra extra;
  fill_image(99);
  for (int k = 1; k <= 2; ++k) ASSERT_TRUE(read_legacy_image(in, extra));
  EXPECT_EQ(gtime.gt, 2.0);
  EXPECT_EQ(part.xyzmh(4, 3), 234.0);
  EXPECT_EQ(part.vxyzu(2, 1), -212.0);
  EXPECT_EQ(densi.rho(2), 3.0f);
  EXPECT_EQ(timei.isteps(3), 1 << 13);
  EXPECT_EQ(phase.iphase(3), 1);
  EXPECT_EQ(ptmass.nptmass, 2);
  EXPECT_EQ(ptmass.spinady(2), 6.0);
  EXPECT_EQ(binary.nkill, 2);
  EXPECT_EQ(extra.values[1], 2.75);
  for (int k = 3; k <= 5; ++k) ASSERT_TRUE(read_legacy_image(in, extra));
  EXPECT_FALSE(read_legacy_image(in, extra));  // the end of the file
}

TEST_F(Reduce, RefusesWhatItCannotDoAndSaysWhy) {
  // An image claiming more particles than this build holds (and too short for them), and a
  // series cut off inside its second image.
  {
    RecordWriter out(dir + "/toolarge");
    out.record(1.0, 2.0, 3.0, std::int32_t{4001001}, std::int32_t{0}, std::int32_t{0});
    out.close();
    const std::string whole = test::read_file(dir + "/legacy1");
    const std::size_t first = records_of(dir + "/legacy1")[0].size() + 8;
    std::ofstream(dir + "/cut", std::ios::binary) << whole.substr(0, first + 100);
  }
  struct Case {
    const char* what;
    std::string answers;
    const char* message;
  };
  const std::string in1 = name_answer("legacy1"), out = name_answer("thinned");
  std::string eleven = "11\n";
  for (int k = 0; k < 11; ++k) eleven += in1;
  const Case cases[] = {
      {"more than ten files", eleven + out + "2\n", "the number of files must be 1 to 10"},
      {"no file", "0\n" + out + "2\n", "the number of files must be 1 to 10"},
      {"factor 0", "1\n" + in1 + out + "0\n", "the compression factor must be 1 or more"},
      {"output over input", "1\n" + in1 + name_answer("legacy1") + "2\n", "is also an input"},
      {"name in column 1", "1\nlegacy1\n" + out + "2\n", "no file name in columns 10 to 20"},
      {"missing file", "1\n" + name_answer("nosuch") + out + "2\n", "cannot open"},
      {"end of input", "1\n" + in1 + out, "standard input ended (answer to \"compression factor\")"},
      {"damaged image", "1\n" + name_answer("cut") + out + "1\n", "damaged image"},
      {"image above idim", "1\n" + name_answer("toolarge") + out + "1\n", "holds 4001001 particles"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::ProgramResult r = reduce(c.answers);
    EXPECT_NE(r.exit_code, 0) << r.out;
    EXPECT_TRUE(contains(r.out, c.message)) << r.out;
    EXPECT_FALSE(contains(r.out, "has been created")) << r.out;
  }
}

}  // namespace
}  // namespace nubis
