#include "common/run_settings.h"

namespace nubis {

Btree btree;
Ptsoft ptsoft;

}  // namespace nubis
