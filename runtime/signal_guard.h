// How fuseupdate keeps the signals of an unattended run from stopping it half way: an update that
// is stopped between the erase and the refresh leaves a device that does not boot. Every signal
// that would end or stop the process and can be caught is ignored or held, except those that
// report a fault of the program itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP,
// SIGSYS):
//  - SIGPIPE, SIGHUP and SIGXFSZ are ignored: a closed standard output or terminal, or a file
//    over its size limit, only makes writes fail. SIGTSTP, SIGTTIN and SIGTTOU are ignored: the
//    program is never stopped half way (Ctrl-Z, or a background job that writes).
//  - The others (SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
//    SIGXCPU, SIGIO, SIGPWR, SIGSTKFLT and the real-time signals) are held: the update, or its
//    clean-up, runs to its end. The first of them writes one prepared diagnostic and is
//    remembered (Received()); a wait that it interrupts is resumed by the library, except where
//    the update driver chooses to end it.
// A signal that the program was started with ignored stays ignored. SIGKILL and SIGSTOP still
// act.
#ifndef FUSEUPDATE_SIGNAL_GUARD_H
#define FUSEUPDATE_SIGNAL_GUARD_H

namespace signal_guard {

// Installs the dispositions above. The diagnostic is that of `module` at `line`.
void Install(const char* module, int line);

// The held signal that arrived first, or 0.
int Received();

// Waits up to `seconds`, or less when a held signal arrives meanwhile; returns at once when one
// has arrived before. No signal can slip between the check and the wait.
void HoldUnlessReceived(unsigned seconds);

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
