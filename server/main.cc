// kvnsrv32: the keyed-file database server. Run modes and switches are
// described in startup.h.
#include "server/startup.h"

int main(int argc, char** argv) { return kvsrv::serverMain(kvsrv::programCommandLine(argc, argv)); }
