// The program's components as the entry points build them: every component compiled into this
// program, made in the agent's construction order.
#pragma once

#include "orrery/agent/agent.h"

namespace orrery {

ComponentMakers all_components();

}  // namespace orrery
