/*
 * Writes through numbered channels, closes them and compares the text left on disk, so each close
 * must come before the read. The rank and working directory are process-wide, so they are put back
 * for later tests. Calls that end the process run in death-test children, judged by exit code and
 * stderr.
 */
#include "common/channels.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/exit.h"
#include "common/process.h"
#include "support/run_program.h"

namespace nubis {

using namespace blocks;
namespace {

TEST(Channels, RankChannelGoesToAFileOfItsOwn) {
  const std::string dir = test::fresh_dir("channels_rank");
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  mpiall.iproc = 3;
  // I4 right-justifies 12 in four columns, giving " value  12".
  writef(43, "(' value',I4)", 12);
  writel(43, "free", 1, 2.5);
  close_channel(43);
  mpiall.iproc = 0;
  std::filesystem::current_path(old);
  EXPECT_EQ(rank_channel_file(3), "rank003.out");
  EXPECT_EQ(test::read_file(dir + "/rank003.out"), " value  12\n free 1 2.5\n");
}

TEST(Channels, TextFilesOpenReplaceAppendAndDeleteOnClose) {
  const std::string dir = test::fresh_dir("channels_text");
  const std::string path = dir + "/notify";
  open_text_out(18, path);
  put_line(18, " stopped");
  close_channel(18);
  // New refuses an existing path, and the throw must leave channel 18 free for the Append open
  // below.
  EXPECT_THROW(open_text_out(18, path, OpenMode::New), std::runtime_error);
  open_text_out(18, path, OpenMode::Append);
  EXPECT_TRUE(channel_open(18));
  EXPECT_EQ(channel_path(18), path);
  put_line(18, " again");
  close_channel(18);
  EXPECT_FALSE(channel_open(18));
  EXPECT_EQ(test::read_file(path), " stopped\n again\n");
  open_text_out(18, path, OpenMode::Append);
  close_channel(18, /*remove_file=*/true);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ChannelsDeath, WritingToAChannelThatIsNotOpenStops) {
  EXPECT_EXIT(put_line(33, "x"), ::testing::ExitedWithCode(kAbortCode), "channel 33 is not open");
}

TEST(ExitDeath, NegativeCodeEndsNormallyOtherCodesFail) {
  EXPECT_EXIT(quit(-1), ::testing::ExitedWithCode(0), "");
  // Zero is a failure here: of the three codes tried, only -1 exits with status 0.
  EXPECT_EXIT(quit(0), ::testing::ExitedWithCode(kAbortCode), "");
  EXPECT_EXIT(quit(1), ::testing::ExitedWithCode(kAbortCode), "");
}

}  // namespace
}  // namespace nubis
