// The routines that the command words of the command line start.
#pragma once

namespace nubis {

void newrun();     // "initial": a new run from the answer file "setup.txt"
void evol();       // "evolution": restart from a dump and integrate in time
void reduce();     // "reduce": thin a legacy image series
void extract();    // "extract": edit a dump
void newplanet();  // "planet": set up a planet run
void makedust();   // "makedust": add dust particles to a dump
void makeplot();   // "makeplot": prepare dumps for plotting

// Stops with one clear line when a command's routine is not part of this build yet.
[[noreturn]] void command_not_built(const char* command);

}  // namespace nubis
