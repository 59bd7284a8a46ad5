// How fuseupdate keeps the signals of an unattended run from stopping it half way: an update that
// is stopped between the erase and the refresh leaves a device that does not boot.
//  - SIGPIPE and SIGHUP are ignored: a closed standard output or terminal only makes writes fail.
//  - SIGINT, SIGTERM and SIGQUIT are held: the update, or its clean-up, runs to its end. The
//    first of them writes one prepared diagnostic and is remembered (Received()); a wait that it
//    interrupts is resumed by the library, except where the update driver chooses to end it.
// SIGKILL still stops the program.
#ifndef FUSEUPDATE_SIGNAL_GUARD_H
#define FUSEUPDATE_SIGNAL_GUARD_H

namespace signal_guard {

// Installs the dispositions above. The diagnostic is that of `module` at `line`.
void Install(const char* module, int line);

// The held signal that arrived first, or 0.
int Received();

// While one exists, the held signals wait and are handled when it goes away. A program started
// meanwhile (the shell that writes a status file) inherits them blocked, so that a signal sent to
// the whole process group cannot stop it half way either.
class Deferred {
 public:
  Deferred();
  ~Deferred();
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
};

}  // namespace signal_guard

#endif
