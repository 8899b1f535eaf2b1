// The other subsystems' entry points as this build has them.
#pragma once

#include "app/program.hpp"

namespace zovazizor::app {

// Fills every slot whose subsystem exists; the rest stay empty until their
// subsystem is built.
Subsystems built_subsystems(platform::SecretStorePtr secrets);

}  // namespace zovazizor::app
