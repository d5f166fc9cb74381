// Moving a particle to another slot of its process, with everything the run keeps about it.
#pragma once

namespace nubis {

// Copies every carried array of slot ifrom into slot ito (common/particle_arrays.h), keeps the
// identifier with the particle (iunique(iorder(ito)) takes iunique(iorder(ifrom)), which becomes
// 0; iorder stays with the slots), repoints the sink lists when the particle is a sink and marks
// slot ifrom removed. A sink whose sink number is not one of this process's stops the run with
// "ERROR - ipt.LE.0 .OR. ipt.GT.nptmass". The slots must differ.
void move_particle(int ifrom, int ito);

}  // namespace nubis
