// The program's first step: descriptors 0, 1 and 2 open. A program started with one of them
// closed would otherwise get its next file there: the lock file would become standard output, and
// a diagnostic could be written into whatever descriptor 2 then is, the bus device included.
#ifndef FUSEUPDATE_STANDARD_DESCRIPTORS_H
#define FUSEUPDATE_STANDARD_DESCRIPTORS_H

namespace standard_descriptors {

// Opens /dev/null on each of descriptors 0 to 2 that is closed. Returns false when one stays
// closed.
bool OpenMissing();

}  // namespace standard_descriptors

#endif
