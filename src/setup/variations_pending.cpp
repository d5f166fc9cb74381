// Variations of the set-up dialogue that are not part of this build yet. An answer that selects
// one of them stops the set-up with one clear line on every process; each routine's own file
// replaces its entry here.
#include <string>

#include "common/channels.h"
#include "common/exit.h"
#include "setup/variations.h"

namespace nubis {

namespace {

[[noreturn]] void variation_not_built(const char* routine, const char* what) {
  put_line(kScreen, std::string(" ERROR - the set-up option \"") + what + "\" (" + routine +
                        ") is not built yet in this version.");
  quit(0);
}

}  // namespace

void cartdis(int, int, int, double) { variation_not_built("cartdis", "Cartesian non-uniform distribution"); }
void cartmas() { variation_not_built("cartmas", "Cartesian non-uniform masses"); }
void cyldis(int, int) { variation_not_built("cyldis", "disc placement"); }
void cylmas() { variation_not_built("cylmas", "cylindrical non-uniform masses"); }
void sphdis(int, int, int, double, double, double, double, double, double, int, int, int&) {
  variation_not_built("sphdis", "spherical non-uniform distribution");
}
void sphmas() { variation_not_built("sphmas", "spherical non-uniform masses"); }
void condense() { variation_not_built("condense", "central condensation"); }
void cartpres() { variation_not_built("cartpres", "pressure variations"); }
void cartvel() { variation_not_built("cartvel", "velocity distribution"); }

}  // namespace nubis
