// The dump identifier: the kind of dump and the build's fixed feature set.
#pragma once

#include "common/ftext.h"

namespace nubis {

// The 100-character identifier of a dump: the two-character prefix ("FT" full dump, "ST" small
// dump), then "Nubis:", "gradh=on, ", "MHD=none," and "RT=on " run together, blank-padded.
void fileident(const FText<2>& prefix, FText<100>& ident);

}  // namespace nubis
