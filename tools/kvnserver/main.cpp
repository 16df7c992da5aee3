// kvnserver: the stand-in backup server and host listener (see README.md).
#include "tools/kvnserver/commands.h"

int main(int argc, char** argv) { return kvn::KvnMain(argc, argv); }
