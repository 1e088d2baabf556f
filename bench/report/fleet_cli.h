#pragma once

// The generator's fleet command: argv as main() got it, "fleet" first.

namespace norvale::reportload {

int FleetMain(int argc, char** argv);

}  // namespace norvale::reportload
