#pragma once

// The supervision library shared by the programs, one header per topic; this
// one brings them all in for code that uses several.

#include "internal/supervisor/command.h"
#include "internal/supervisor/config.h"
#include "internal/supervisor/launchd.h"
#include "internal/supervisor/pidfile.h"
#include "internal/supervisor/protected.h"
#include "internal/supervisor/services.h"
#include "internal/supervisor/standby.h"
