// The command interpreter for command scripts (".cmd" and ".bat"), with the
// commands that deferred file replacements write:
//   :label                    a jump target (a line beginning with ':')
//   GOTO label                go on after the label (":label" also accepted)
//   IF [NOT] EXIST "path" command
//                             run the command when the file or folder exists
//                             (with NOT: when it does not)
//   ATTRIB [+|-R] [+|-S] [+|-H] [+|-A] "path"
//                             set or clear the read-only, system, hidden and
//                             archive attributes
//   DEL "path" / ERASE        delete a file
//   RENAME "path" "name" / REN
//                             give the file another name in its own folder
// Any other line runs a program through CreateProcessW (its first item names
// it) and waits for it to end. A leading '@' is ignored. Names compare
// without case.
//
// Paths are Windows paths, mapped through the drive map; the file calls
// honour share modes, so a file that another program holds open refuses
// DEL and RENAME until it is free, and a script's "IF EXIST ... GOTO" loop
// retries. Names are taken literally: '*' and '?' are no wildcards.
//
// Before a line is read, "%%" becomes '%', %0 to %9 the script's path and
// arguments, %NAME% the value of the environment variable NAME (empty when
// it is not set), and a '%' with no closing one is dropped.
//
// The script is read whole when it starts, in the OEM code page (the code
// page of the command interpreter), so that it may delete itself. A command
// that fails prints why on standard error and the script goes on, as the
// Windows command interpreter does; a GOTO to a missing label ends it.
#pragma once

#include <string>
#include <vector>

#include "platform/wintypes.h"

// Runs the script at `scriptPath` (a Windows path) with the arguments %1 to
// %9. Returns 0 when it ran to its end, 1 when it could not be read or ended
// at a missing label. Messages go to `messages` when given, else to
// standard error in UTF-8.
int RunCommandScript(LPCWSTR scriptPath, const std::vector<std::u16string>& arguments,
                     std::u16string* messages = nullptr);
