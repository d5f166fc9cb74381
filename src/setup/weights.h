// Normalisation of the set-up's particle weights `sortkey`.
#pragma once

#include <string_view>

namespace nubis {

// Divides the weights of slots first .. npart by their mean over every process (`sum` is this
// process's sum of them) and prints the mean after `label`. Collective: every process calls it.
// Nothing happens when no process holds such a slot.
void normalise_weights(long first, double sum, std::string_view label = {});

}  // namespace nubis
