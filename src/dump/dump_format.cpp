/*
 * Supplies the fixed-width tag text and the tag tables that define the order of the header values
 * in a dump. Each table is built on the first call of its function and then shared by reference,
 * its entries viewing string literals. The untagged table is derived from the tagged one, so a
 * change of order there carries over to older dumps.
 */
#include "dump/dump_format.h"

#include <algorithm>

namespace nubis {

std::string tag(std::string_view name) {
  // An all-blank name becomes an empty view, since substr at npos would throw; the tag is then 16
  // blanks.
  const std::size_t first = name.find_first_not_of(' ');
  name = first == std::string_view::npos ? std::string_view() : name.substr(first);
  std::string t(kTagLength, ' ');
  name.copy(t.data(), std::min(name.size(), kTagLength));
  return t;
}

const std::array<std::string_view, kHeaderInts>& header_int_tags() {
  static const std::array<std::string_view, kHeaderInts> tags = [] {
    std::array<std::string_view, kHeaderInts> t{};
    const std::string_view head[] = {"nparttot", "n1",      "n2",  "nreassigntot", "naccretetot",
                                     "nkilltot", "nblocks", "iyr", "idum"};
    int k = 0;
    for (std::string_view h : head) t[k++] = h;
    // These fill entries 10 to 41 under one repeated tag, so the reader takes the integers by
    // position: 9 + 32 + 4 = 45.
    for (int i = 0; i < 32; ++i) t[k++] = "iv";
    t[k++] = "iplanetesimals";
    t[k++] = "irotpot";
    t[k++] = "idragscheme";
    t[k++] = "HY09_dust_bins";
    return t;
  }();
  return tags;
}

const std::array<std::string_view, kHeaderReals>& header_real_tags() {
  // Too few entries would still compile and leave empty tags at the end.
  static const std::array<std::string_view, kHeaderReals> tags = {
      "gt",           "dtmax",          "gamma",           "rhozero",          "RK2",
      "escap",        "tkin",           "tgrav",           "tterm",            "anglostx",
      "anglosty",     "anglostz",       "specang",         "ptmassin",         "tmag",
      "Bextx",        "Bexty",          "Bextz",           "hzero",            "uzero_n2",
      "hmass",        "gapfac",         "pmassinitial",    "sdprof",           "rorbit_orig",
      "min_rplan",    "max_rplan",      "planetesimalmass", "coremass_orig",   "coremass",
      "hfact",        "xmin",           "xmax",            "ymin",             "ymax",
      "zmin",         "zmax",           "rmax",            "rcyl",             "HY09_size_min",
      "HY09_size_max", "HY09_cutoff",   "HY09_slope",      "HY09_dustdensity", "HY09dustgasratio",
      "HY09_vcoag_coeff"};
  return tags;
}

const std::array<std::string_view, kHeaderReal8s>& header_real8_tags() {
  static const std::array<std::string_view, kHeaderReal8s> tags = {"udist", "umass", "utime",
                                                                   "umagfd"};
  return tags;
}

const std::array<std::string_view, kHeaderReals>& untagged_real_tags() {
  // The older layout: no "pmassinitial" (its entry is blank), and the grain model's slope before
  // its cut-off.
  static const std::array<std::string_view, kHeaderReals> tags = [] {
    std::array<std::string_view, kHeaderReals> t = header_real_tags();
    // The else-if chain makes the swap work: entry 42, just renamed to HY09_slope, must not be
    // tested again and turned back. Blanking entry 23 instead of removing it keeps sdprof at 24.
    for (std::string_view& tag : t) {
      if (tag == "pmassinitial")
        tag = "";
      else if (tag == "HY09_cutoff")
        tag = "HY09_slope";
      else if (tag == "HY09_slope")
        tag = "HY09_cutoff";
    }
    return t;
  }();
  return tags;
}

}  // namespace nubis
