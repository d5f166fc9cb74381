// The "reduce" command: thins a time series of snapshots in the legacy image format. Up to 10
// input files are read in turn; every image whose running number is a multiple of the compression
// factor is copied to one output file, together with the very first image and, at the end, the
// last one read.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "common/channels.h"
#include "common/ftext.h"
#include "common/records.h"
#include "control/commands.h"
#include "dump/legacy_images.h"
#include "dump/tool_dialogue.h"

namespace nubis {

namespace {

constexpr int kInChannel = 5;
constexpr int kOutChannel = 7;
constexpr int kMaxFiles = 10;
constexpr int kMaxImagesPerFile = 9999;

void say(const std::string& line) { put_line(kScreen, line); }

// A file name typed as a 20-character field, of which the last 11 characters are the name.
FText<11> name_in_columns_10_to_20(ToolDialogue& d) {
  const FText<20> field = d.field<20>();
  FText<11> name;
  name = field.view().substr(9, 11);
  if (name.blank())
    d.stop("ERROR - reduce: no file name in columns 10 to 20 (a name ends in column 20)");
  return name;
}

}  // namespace

void reduce() {
  refuse_several_processes("reduce");
  ToolDialogue d(std::cin, "reduce");

  d.ask(free_line("number of files to be reduced (max. of 10) ?"));
  int nf = 0;
  d.values(nf);
  if (nf < 1 || nf > kMaxFiles)
    d.stop(free_line("ERROR - reduce: the number of files must be 1 to", kMaxFiles, "; it is", nf));

  d.ask(free_line("name of files to be reduced ?"));
  std::vector<FText<11>> inputs;
  for (int k = 0; k < nf; ++k) inputs.push_back(name_in_columns_10_to_20(d));

  d.ask(free_line("name of reduced file ?"));
  const FText<11> outname = name_in_columns_10_to_20(d);
  for (const FText<11>& in : inputs) refuse_output_over_input("reduce", outname.view(), {in.view()});

  d.ask(free_line("compression factor"));
  int factor = 0;
  d.values(factor);
  if (factor < 1) d.stop(free_line("ERROR - reduce: the compression factor must be 1 or more; it is", factor));

  try {
    open_records_out(kOutChannel, file_name(outname.view()));
  } catch (const std::exception& e) {
    d.stop(free_line("ERROR - reduce: cannot open", file_name(outname.view()), "for writing:", e.what()));
  }
  RecordWriter& out = records_out(kOutChannel);

  LegacyImageExtra extra;
  long running = 0;
  int written = 0;
  bool held = false;
  for (int f = 0; f < nf; ++f) {
    const FText<11>& name = inputs[static_cast<std::size_t>(f)];
    try {
      open_records_in(kInChannel, file_name(name.view()));
    } catch (const std::exception& e) {
      d.stop(free_line("ERROR - reduce: cannot open", file_name(name.view()), ":", e.what()));
    }
    say(free_line("reading file ", name));
    RecordReader& in = records_in(kInChannel);
    try {
      for (int j = 1; j <= kMaxImagesPerFile; ++j) {
        ++running;
        say(free_line("reading image number ", running));
        if (!read_legacy_image(in, extra)) break;
        held = true;
        if (running % factor == 0 || (j == 1 && f == 0)) {
          say(free_line("writing image just read on output file"));
          ++written;
          write_legacy_image(out, extra);
        }
      }
    } catch (const RecordError& e) {
      d.stop(free_line("ERROR - reduce: damaged image:", e.what()));
    }
    close_channel(kInChannel);
  }
  if (!held) {
    close_channel(kOutChannel, true);
    d.stop(free_line("ERROR - reduce: no image was read; nothing is written"));
  }

  say(free_line("writing last image on output file"));
  write_legacy_image(out, extra);
  try {
    close_channel(kOutChannel);
  } catch (const RecordError& e) {
    d.stop(free_line("ERROR - reduce:", e.what()));
  }
  char count[16];
  std::snprintf(count, sizeof count, "%3d", written + 1);
  say("file " + std::string(outname.view().substr(0, 10)) + "has been created and contains " + count +
      " images");
}

}  // namespace nubis
