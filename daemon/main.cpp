// Process entry: hands the command line to the main routine, which never returns.
#include "daemon/corvane.h"

int main(int argc, char** argv) { return kelmar::process_entry(argc, argv); }
