// The "initial" command.
#include "control/newrun.h"

#include <exception>
#include <string>

#include "common/channels.h"
#include "common/options.h"
#include "common/process.h"
#include "common/report.h"
#include "common/storage.h"
#include "control/commands.h"
#include "control/reports.h"
#include "control/run_end.h"
#include "dump/dump.h"
#include "dump/merge.h"
#include "setup/setup.h"

namespace nubis {

inline namespace blocks {
Task task;
}  // namespace blocks

namespace {

// The constant exists so that the registration runs during static initialisation.
const bool blocks_registered = register_blocks(blocks::task);

constexpr const char* kAnswerFile = "setup.txt";
constexpr int kDumpChannel = 11;
// Only printed as information; no record is measured against it here.
constexpr long kMaxRecordLength = 100025000;

void screen(const std::string& line) { put_line(kScreen, line); }

// The next line of the head of the answer file.
std::string head_line(const char* what) {
  // Each call consumes one line, so the order of the calls in newrun is the layout of the answer
  // file. The argument only names the item in the message if the file ends early.
  std::string line;
  if (!text_in(logun.iread).read_line(line))
    fatal_on(kScreen, std::string(" ERROR - ") + kAnswerFile + " ends before the " + what);
  return line;
}

// Matches the full word or its single letter; a partial word such as "scr" matches neither.
bool is_word(const FText<7>& t, const char* word, const char* letter) {
  return t == word || t == letter;
}

}  // namespace

void newrun() {
  try {
    // A failure to open arrives as an exception and is turned into a fatal message on the screen.
    open_text_in(logun.iread, kAnswerFile);
  } catch (const std::exception& e) {
    fatal_on(kScreen, std::string(" ERROR - ") + e.what());
  }
  screen("");
  screen(" GENERAL SET UP");
  screen("");
  screen(" give name of the run (20 char.)");
  actio.namerun = head_line("run name");
  actio.namenext = actio.namerun;
  screen("");

  labrun();

  screen("");
  screen(" type of initialization?");
  screen(" start from scratch         : scratch (s)");
  screen(" using existing files       : exist (e)");
  task.inittype = head_line("kind of initialisation");

  if (is_word(task.inittype, "scratch", "s")) {
    screen(" name of binary file (7 char. max)");
    files.dumpfiles(1) = FText<7>(head_line("dump file name")).view();
    writel(kScreen, "MAXIMUM RECORD LENGTH = ", kMaxRecordLength, " ", files.dumpfiles(1));
    if (mpiall.iproc == 0) file();
    // The set-up reads on from the same channel, so the run name, kind and dump name must already
    // have been consumed, and the channel stays open until the reports are done.
    setpart();
    inform("newrun");
    // Set after the set-up and before the dump is written, so it replaces whatever value was
    // there.
    tming.nfullevery = 1;
    wdump_wrapper(kDumpChannel);
  } else if (task.inittype.starts_with("exist") || task.inittype == "e") {
    screen(" name of the first binary file?");
    files.dumpfiles(1) = FText<7>(head_line("first dump file name")).view();
    screen(" name of the second binary file?");
    files.dumpfiles(2) = FText<7>(head_line("second dump file name")).view();
    screen(" name of the resulting binary file?");
    files.dumpfiles(3) = FText<7>(head_line("resulting dump file name")).view();
    writel(kScreen, "MAXIMUM RECORD LENGTH = ", kMaxRecordLength);
    // The first two names are the inputs and the third is the result, in the order they were read.
    merge_existing_dumps(files.dumpfiles(1).view(), files.dumpfiles(2).view(),
                         files.dumpfiles(3).view());
  }

  header("newrun");
  prout("newrun");
  close_channel(logun.iread);
  endrun();
}

}  // namespace nubis
