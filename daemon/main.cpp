// Process entry: hands the command line to the main routine, which never returns.
#include "core/corvane.h"

int main(int argc, char** argv) { return kelmar::process_entry(argc, argv); }
