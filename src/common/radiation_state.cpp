#include "common/radiation_state.h"

namespace nubis {

Rtstat rtstat;

}  // namespace nubis
