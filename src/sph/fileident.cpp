#include "sph/fileident.h"

#include <string>

namespace nubis {

void fileident(const FText<2>& prefix, FText<100>& ident) {
  // Each feature word goes at a fixed column: program word at 3, grad-h at 9, magnetic fields at
  // 19, radiative transfer at 28.
  std::string s = prefix.str() + "Nubis:";
  s = s.substr(0, 8) + "gradh=on, ";
  s = s.substr(0, 18) + "MHD=none,";
  s = s.substr(0, 27) + "RT=on ";
  ident = s;
}

}  // namespace nubis
