// Program entry of the Veltrane VPN console client.
#include "SRC/program_entry.h"

int main(int argc, char** argv) { return runProgram(argc, argv); }
