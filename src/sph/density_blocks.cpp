#include "sph/density.h"

namespace nubis {

Outneigh outneigh;

}  // namespace nubis
