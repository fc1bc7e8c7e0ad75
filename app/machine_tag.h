// app/machine_tag.h: the name under which the interactive updater of one machine answers later
// starts (its single-instance signal).
#pragma once

#include <string>

namespace app {

// 16 characters of "0123456789ABCDEF" made from the processor identification; the same for
// every process on one machine, whichever core it runs on.
std::string GetMachineTag();

}  // namespace app
