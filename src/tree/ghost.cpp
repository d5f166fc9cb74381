#include "tree/ghost.h"

namespace nubis {

Ghost ghost;

}  // namespace nubis
