// Answers that the set-up reads from standard input instead of the answer file.
#pragma once

namespace nubis {

// One real number from the next line of standard input: rank 0 reads it (blanks or commas
// separate values) and every process receives it. No number stops the set-up.
double stdin_real();

}  // namespace nubis
