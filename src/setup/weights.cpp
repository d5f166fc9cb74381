/*
 * Turns the local sums of weights into a global mean and divides the local weights by it, so their
 * mean becomes 1.
 */
#include "setup/weights.h"

#include "common/collectives.h"
#include "common/particles.h"
#include "setup/dialogue.h"

namespace nubis {

void normalise_weights(long first, double sum, std::string_view label) {
  const long count = part.npart >= first ? part.npart - first + 1 : 0;
  const double total = all_sum(sum);
  const double slots = all_sum(static_cast<double>(count));
  // Tested after both reductions, so a process without slots still joins them.
  if (slots == 0) return;
  const double mean = total / slots;
  if (label.empty()) sayl(mean);
  else sayl(label, mean);
  for (long i = first; i <= part.npart; ++i) sort.sortkey(i) /= mean;
}

}  // namespace nubis
