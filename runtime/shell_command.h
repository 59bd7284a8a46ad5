// Runs the shell commands that write the status file.
#ifndef FUSEUPDATE_SHELL_COMMAND_H
#define FUSEUPDATE_SHELL_COMMAND_H

namespace shell_command {

// Runs `command` with /bin/sh -c and waits for it; returns its wait status, or -1 when it could
// not be started. Unlike system(), it leaves the program's signal dispositions alone, so that a
// held signal that is pending meanwhile is handled afterwards rather than discarded. The shell
// inherits the signal mask of the caller.
int Run(const char* command);

}  // namespace shell_command

#endif
