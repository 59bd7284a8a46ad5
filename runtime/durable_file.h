// Puts a file that the update program has just written on storage, with the folder entry that
// names it: a power cut right after the program reported its outcome must not leave an empty or
// an old status or result file behind.
#ifndef FUSEUPDATE_DURABLE_FILE_H
#define FUSEUPDATE_DURABLE_FILE_H

namespace durable_file {

// Flushes the regular file at `path` (its data and size) and then the folder that holds it to
// storage. Anything else at the path (a FIFO, a device) is left alone, and a missing file only
// has its folder flushed. Returns 0, or the errno value of the first step that failed; never
// blocks on what is at the path.
int Sync(const char* path);

// The same for a file already open for writing: its descriptor is flushed, then the folder of
// `path`.
int SyncOpen(int fd, const char* path);

}  // namespace durable_file

#endif
