#include "cmd/norvale-repair/repair.h"

int main() { return norvale::repair::runDaemon(); }
