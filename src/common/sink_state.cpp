#include "common/sink_state.h"

namespace nubis {

Acclist acclist;
Accurpt accurpt;
Nextmpt nextmpt;
Accstat accstat;
Accrem accrem;

}  // namespace nubis
