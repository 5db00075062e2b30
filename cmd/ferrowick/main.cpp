#include "cmd/ferrowick/commands.h"

int main(int argc, char** argv) { return ferrowick::cmd::Main(argc, argv); }
