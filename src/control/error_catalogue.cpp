/*
 * Turns a routine tag and an error number into a printed message and a decision: return to the
 * caller, abort, or end the run in order. One ordered table is searched for the first entry
 * matching tag and number, and the position found there selects both the text and the action. The
 * two public reporters print first and act afterwards; one honours entries that allow the caller
 * to continue, the other never returns. The only mutable state is a callback that supplies the
 * live gas count for one message, and it must be set before that message can show a real count.
 */
#include "control/error_catalogue.h"

#include <string>
#include <vector>

#include "common/channels.h"
#include "common/exit.h"
#include "common/ftext.h"
#include "common/process.h"
#include "common/report.h"
#include "control/run_end.h"

namespace nubis {

using namespace blocks;

namespace {

// Null until set_live_gas_counter is called; entry 25 then reports 0 instead of calling through
// it.
LiveGasCounter live_gas_counter = nullptr;

// Decides how an entry's number is compared with the caller's ierr: ignored, required to be equal,
// or required to differ.
enum class NumberRule { Any, Equal, NotEqual };

struct Entry {
  // Being a prefix test, a short key also accepts longer tags: "ghos" matches "ghost" as well as
  // "ghos".
  const char* key;  // compared over its own length with the blank-padded tag
  NumberRule rule;
  // Not consulted under NumberRule::Any, where the table simply holds 0.
  int number;
  CatalogueAction action;
};

// The catalogue in the order it is searched; the first entry that matches decides. The texts of
// each entry are produced by `entry_lines` below, by position in this table.
const Entry kEntries[] = {
    {"place", NumberRule::Any, 0, CatalogueAction::Abort},         // 0
    {"wdump", NumberRule::Any, 0, CatalogueAction::Abort},         // 1
    {"integ", NumberRule::Equal, 1, CatalogueAction::Abort},       // 2
    {"integ", NumberRule::Equal, 2, CatalogueAction::Abort},       // 3
    {"integ", NumberRule::Equal, 3, CatalogueAction::Abort},       // 4
    {"integ", NumberRule::Equal, 4, CatalogueAction::Return},      // 5
    {"integ", NumberRule::Equal, 5, CatalogueAction::Return},      // 6
    {"trans", NumberRule::Any, 0, CatalogueAction::Abort},         // 7
    {"addump", NumberRule::Equal, 1, CatalogueAction::Abort},      // 8
    {"addump", NumberRule::Equal, 2, CatalogueAction::Abort},      // 9
    {"mtree", NumberRule::Any, 0, CatalogueAction::Abort},         // 10
    {"naybor", NumberRule::Any, 0, CatalogueAction::Abort},        // 11
    {"indexx", NumberRule::Any, 0, CatalogueAction::Abort},        // 12
    {"prout", NumberRule::Any, 0, CatalogueAction::EndRun},        // 13
    {"chekopt", NumberRule::Any, 0, CatalogueAction::Abort},       // 14
    {"density", NumberRule::Any, 0, CatalogueAction::EndRun},      // 15
    {"ghos", NumberRule::Any, 0, CatalogueAction::EndRun},         // 16
    {"rdump", NumberRule::Equal, 3, CatalogueAction::EndRun},      // 17 (same text as 16)
    {"treef", NumberRule::Equal, 1, CatalogueAction::EndRun},      // 18
    {"treef", NumberRule::Equal, 2, CatalogueAction::EndRun},      // 19
    {"treef", NumberRule::Any, 0, CatalogueAction::EndRun},        // 20
    {"insul", NumberRule::Equal, 1, CatalogueAction::EndRun},      // 21 (same text as 20)
    {"accrete", NumberRule::Equal, 2, CatalogueAction::EndRun},    // 22
    {"gforspt", NumberRule::Any, 0, CatalogueAction::EndRun},      // 23 (same text as 22)
    {"rdump", NumberRule::NotEqual, 3, CatalogueAction::Abort},    // 24
    {"step", NumberRule::Equal, 1, CatalogueAction::EndRun},       // 25
    {"accrete", NumberRule::Equal, 1, CatalogueAction::EndRun},    // 26
    {"eospg", NumberRule::Any, 0, CatalogueAction::EndRun},        // 27
    {"header", NumberRule::Equal, 1, CatalogueAction::EndRun},     // 28
    {"header", NumberRule::NotEqual, 1, CatalogueAction::EndRun},  // 29
    {"preset", NumberRule::Equal, 2, CatalogueAction::EndRun},     // 30
    {"step", NumberRule::Equal, 2, CatalogueAction::EndRun},       // 31
    {"step", NumberRule::Equal, 3, CatalogueAction::EndRun},       // 32
    {"mesop", NumberRule::Any, 0, CatalogueAction::EndRun},        // 33 (returns below 2)
    {"derivi", NumberRule::Equal, 1, CatalogueAction::Abort},      // 34
    {"insul", NumberRule::Equal, 2, CatalogueAction::Abort},       // 35
    {"insul", NumberRule::Equal, 3, CatalogueAction::Abort},       // 36
    {"accrete", NumberRule::Equal, 3, CatalogueAction::EndRun},    // 37
};

// The tag is tested before the number, so an entry applies only when both agree. With tag "rdump",
// ierr 3 satisfies entry 17 (Equal 3) and ierr 1 satisfies entry 24 (NotEqual 3); the two rules
// are complementary, so exactly one of them fits.
bool matches(const Entry& e, const FText<7>& tag, int ierr) {
  if (!tag.starts_with(e.key)) return false;
  switch (e.rule) {
    case NumberRule::Any: return true;
    case NumberRule::Equal: return ierr == e.number;
    case NumberRule::NotEqual: return ierr != e.number;
  }
  return false;
}

// Returns the table position, not the entry, because entry_lines and catalogue_action are keyed on
// it. Order matters where a general rule follows specific ones: "treef" with 1 or 2 stops at 18 or
// 19, and other numbers fall through to the Any rule at 20. Placing 20 first would hide both.
int find_entry(const FText<7>& tag, int ierr) {
  for (int k = 0; k < static_cast<int>(std::size(kEntries)); ++k)
    if (matches(kEntries[k], tag, ierr)) return k;
  // Reached for an unknown tag, but also for a known tag with an unlisted number: "integ" with 6
  // fails all five of its Equal rules.
  return -1;
}

// Case labels are positions in kEntries, so inserting, removing or moving an entry means
// renumbering the cases here and the 33 tested in catalogue_action. New entries are least
// disruptive at the end. A position without a case yields no text, leaving just the heading in the
// output.
std::vector<std::string> entry_lines(int k, int ierr) {
  switch (k) {
    case 0: return {" EOF on disk, check record number !"};
    case 1: return {fmt("(' error number : ',I4)", ierr)};
    case 2: return {" time step is smaller than 1e-10, check data!"};
    case 3: return {" number of rejections greater than 10, check data"};
    case 4: return {" integration is not converging, nothing can help!"};
    case 5: return {" tolerance was increased temporarily, too many rejections were counted"};
    case 6: return {" tolerance was increased temporarily, integration was no longer converging"};
    case 7: return {" not so many dumps on input file !"};
    case 8: return {" EOF on disk, check record number !"};
    case 9: return {" smoothing length of both object not equal !"};
    case 10: return {fmt("(' maximum number of nodes overflow !',I2)", ierr)};
    // A number other than 1 or 2 still matches the table entry but adds no text below the heading.
    case 11:
      if (ierr == 1) return {" hash table too short !"};
      if (ierr == 2) return {" map tables too short !"};
      return {};
    case 12: return {" nstack must be made larger !"};
    case 13: return {" error in writing dump on output file !"};
    // The general line is always given; ierr 2 to 7 add the detail, and other values leave it
    // standing alone.
    case 14: {
      std::vector<std::string> l = {" incompatible options defined in input !"};
      switch (ierr) {
        case 2: l.push_back(" general damping incompatible with total energy conservation"); break;
        case 3: l.push_back(" isothermal eos cannot have shock or work contributions"); break;
        case 4: l.push_back(" adiabatic eos must have shock and work contributions"); break;
        case 5: l.push_back(" polytropic eos cannot have shock or work contributions"); break;
        case 6: l.push_back(" iptintree = 2 cannot be used with point masses without self-gravity"); break;
        case 7:
          l.push_back(" using real resistivity from function (iresist=2)");
          l.push_back(" but multiplying factor etamhd is <= 0, usually should be 1.0");
          l.push_back(" (to use etamhd = 0.0, select iresist=1) ");
          break;
        default: break;
      }
      return l;
    }
    case 15: return {fmt("(' dimension for neighbor list too short, iover=',I8)", ierr)};
    case 16:
    case 17:
      return {" number of particles+ghosts exceeds dimensions!",
              fmt("(' dimensions needed at least :',I8)", ierr)};
    case 18: return {" Called treef non-existant particle!!"};
    case 19: return {" Called treef for point mass!!"};
    case 20:
    case 21: return {" number of neighbours exceeds dimensions"};
    case 22:
    case 23: return {" number of point mass neighbours exceeds dimensions"};
    // The number 3 cannot arrive here, since entry 24 excludes it and entry 17 takes it. Numbers
    // other than 1, 2 and 4 print the general line without naming a unit.
    case 24: {
      std::vector<std::string> l = {" incompatible units between code and binary file"};
      if (ierr == 1) l.push_back(free_line("   Units: udist"));
      if (ierr == 2) l.push_back(free_line("   Units: umass"));
      if (ierr == 4) l.push_back(free_line("   Units: umagfd"));
      return l;
    }
    // The printed number comes from the registered counter, not from ierr, which is 1 whenever
    // this entry matches.
    case 25: {
      const int live = live_gas_counter ? live_gas_counter() : 0;
      return {fmt("(' insufficient gas particles remaining ',I4)", live)};
    }
    case 26: return {" accretion error"};
    case 27: return {" equation of state not defined"};
    case 28: return {"Outer Accretion radius not defined"};
    case 29: return {"Inner Accretion radius not defined"};
    case 30: return {" Point Masses without initialptm set"};
    case 31: return {" Infinite loop to set h for reassigned particle"};
    case 32: return {" Total number of particles > idim"};
    case 33: return {fmt("(' Attempt to increase synchron time beyond range ',I2)", ierr)};
    case 34: return {" GRAPE flag igrape not defined"};
    case 35: return {" Code compiled with insulate_TREE rather than insulate_GRAPE"};
    case 36: return {" Code compiled with insulate_GRAPE rather than insulate_TREE"};
    case 37: return {" Number of point masses exceeds dimensions"};
    default: return {};
  }
}

}  // namespace

// Replaces the previous callback; passing null goes back to reporting 0.
void set_live_gas_counter(LiveGasCounter f) { live_gas_counter = f; }

// Looks up the decision without printing or ending anything, so it can be asked separately from
// reporting.
CatalogueAction catalogue_action(std::string_view where, int ierr) {
  const FText<7> tag(where);
  const int k = find_entry(tag, ierr);
  // An unlisted error counts as the harshest case. The reporters below do not get this far with
  // one, because print_entry has already ended the run.
  if (k < 0) return CatalogueAction::Abort;
  // Overrides the table's EndRun for entry 33: "mesop" with ierr 1 returns to the caller, while
  // ierr 2 takes the tabulated action.
  if (k == 33 && ierr < 2) return CatalogueAction::Return;  // synchronisation step warning
  return kEntries[k].action;
}

namespace {

// Prints the heading and the entry's text; an unknown entry ends the run here.
void print_entry(const FText<7>& tag, int ierr) {
  const int out = logun.iprint;
  // The heading goes out before the lookup, so the tag is on record even when no entry matches.
  put_line(out, std::string(" ERROR DETECTED IN ROUTINE : ") + tag.str());
  const int k = find_entry(tag, ierr);
  if (k < 0) fatal(" ERROR: Unknown error.");
  for (const std::string& line : entry_lines(k, ierr)) put_line(out, line);
}

// Only EndRun goes through endrun with a failure status. Abort goes straight to quit(1), and so
// does Return when it arrives through fatal_error, since this function has no way back.
[[noreturn]] void end_as_catalogued(std::string_view where, int ierr) {
  if (catalogue_action(where, ierr) == CatalogueAction::EndRun) endrun(EndStatus::Failure);
  quit(1);
}

}  // namespace

// May return, so callers must be ready to carry on: "integ" with 4 prints the tolerance warning
// and comes back, whereas "integ" with 1 prints its text and quits.
void error(std::string_view where, int ierr) {
  print_entry(FText<7>(where), ierr);
  if (catalogue_action(where, ierr) == CatalogueAction::Return) return;
  end_as_catalogued(where, ierr);
}

// For callers that cannot continue: the catalogue's Return is not honoured here, so "integ" with 4
// prints the same warning as through error but then ends in quit(1).
void fatal_error(std::string_view where, int ierr) {
  print_entry(FText<7>(where), ierr);
  end_as_catalogued(where, ierr);
}

}  // namespace nubis
