// flash-opts-check: runs the built-in cases through the flash command-line parser.
// Arguments are ignored; the exit status is 0 only when every case matched.
#include "check.h"

int main() { return run_parser_cases(parser_cases); }
