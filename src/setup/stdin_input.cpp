/*
 * Rank 0 alone parses the line; a success flag and the value then go to all processes, so that
 * they stop or continue together.
 */
#include "setup/stdin_input.h"

#include <iostream>
#include <sstream>
#include <string>

#include "common/collectives.h"
#include "common/process.h"
#include "setup/dialogue.h"

namespace nubis {

double stdin_real() {
  double v = 0;
  int ok = 0;
  if (mpiall.iproc == 0) {
    std::string line;
    if (std::getline(std::cin, line)) {
      // A leading comma would otherwise make the parse fail.
      for (char& c : line)
        if (c == ',') c = ' ';
      std::istringstream in(line);
      ok = (in >> v) ? 1 : 0;
    }
  }
  broadcast(ok, 0);
  broadcast(v, 0);
  if (!ok) setup_stop(" ERROR - standard input holds no number for this answer");
  return v;
}

}  // namespace nubis
