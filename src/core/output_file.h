#pragma once
// The one way this project writes an output file: nothing incomplete is left
// behind when a write fails or the run is stopped, and no earlier file is lost.

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace heightmap {

enum class WriteStatus { written, openFailed, writeFailed };

// Whether a finished file may replace what holds its name already.
enum class Replace { yes, no };

// How writing an output file ended; `error` is the errno of a failure.
struct WriteResult {
    WriteStatus status = WriteStatus::written;
    int error = 0;

    bool operator==(WriteStatus other) const { return status == other; }
    // The system's text for `error`, such as "No space left on device".
    std::string reason() const;
};

// An output file being written. open() starts a hidden temporary file next
// to the destination (beside a symbolic link's target: the link stays);
// finish() writes every byte, syncs and closes it, and only then renames it
// over the destination, so that an existing file is either untouched or
// wholly replaced, its permission bits kept. When finish() fails, or the
// object goes without finish(), the temporary file is removed and the
// destination is left as it was. Where no temporary file can be made (a
// directory closed to this process), open() fails with that errno, even
// when the destination itself is writable: there is no way to replace it
// wholly.
// A destination that is not a regular file (a FIFO, a device, /dev/stdout)
// is written in place, as by a plain open; when such a write fails, nothing
// is removed.
class OutputFile {
  public:
    // Check isOpen(); when the open failed, error() holds its errno.
    static OutputFile open(const std::string& path);
    // The file `name` (no slash) in an open folder, for folders that others
    // may write in too: the temporary file is made in that folder, and what
    // holds the name, a symbolic link included, is replaced as a name and
    // never followed. With Replace::no, finish() fails with EEXIST when the
    // name is taken, even by a file that another process made meanwhile.
    // The temporary file is locked while it lives (removeStaleTemporaries).
    static OutputFile openAt(int folder, const std::string& name, Replace replace = Replace::yes);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    bool isOpen() const { return fd_ >= 0; }
    bool failed() const { return error_ != 0; }
    int error() const { return error_; }
    // False for a FIFO, a terminal or another stream, where a writer that
    // goes back to patch earlier bytes cannot.
    bool seekable() const;

    // Appends bytes; after the first failure later writes do nothing.
    void write(std::span<const std::byte> bytes);
    void write(const void* data, std::size_t length);
    // Records a failure found by the caller (a library's error); finish() then
    // fails with it and removes the file.
    void fail(int error);
    // For libraries that write through the descriptor themselves: the
    // buffered bytes are written first, so the descriptor is at the end.
    int descriptor();
    // Starts the disk's writeback of what is written so far, without waiting
    // for it, so that finish() has less to wait for. Writes through write()
    // start it on their own every few MiB; writers through the descriptor
    // call it now and then.
    void startWriteback();

    WriteResult finish();

  private:
    OutputFile(int fd, std::string temporaryPath, std::string destinationPath, int slot,
               int error);
    void flushBuffer();

    int fd_ = -1;
    int error_ = 0;
    int folder_ = AT_FDCWD;       // or openAt's folder, which the paths are in
    bool replace_ = true;
    std::string temporaryPath_;   // empty when the destination is written in place
    std::string destinationPath_; // with every symbolic link resolved
    int slot_ = -1;               // the signal handler's slot for the temporary file, if any
    std::vector<std::byte> buffer_;
    off_t writebackFrom_ = 0; // the file's bytes before this are being written back
    off_t unwritten_ = 0;     // bytes written since the last startWriteback()
};

// openAt, write and finish.
WriteResult writeFileAt(int folder, const std::string& name, std::span<const std::byte> bytes,
                        Replace replace = Replace::yes);

// Removes from `folder` the temporary files (".NAME.PID.N.tmp") of writers
// that are gone: a process killed where no handler runs (SIGKILL, a crash).
// One is kept while its PID lives here or its lock is held, which openAt's
// writers hold on any machine. Returns the names removed.
std::vector<std::string> removeStaleTemporaries(int folder);

// For the tools' mains, before any output is opened: on SIGINT, SIGTERM and
// SIGHUP the temporary files being written are removed, and the covered
// folders below, and the process then dies of the signal as it would have
// without the handler. A signal that is ignored on entry (nohup, a shell's
// background job) stays ignored. Up to 256 temporary files at a time are
// covered, one for each thread writing; one beyond those is left behind by a
// signal.
void removeOutputOnTerminationSignals();

// The same for a library in someone else's process (the Python module),
// while it writes: only the signals whose action is the default one (to die)
// are taken, since a handler or SIG_IGN does not end the write, which then
// completes. Returns which were taken, for restoreTerminationSignals.
unsigned removeOutputOnDefaultTerminationSignals();
// The default action again for the signals taken, unless another action was
// set meanwhile: that one stays.
void restoreTerminationSignals(unsigned taken);

// A folder of this process's own temporary files, named by another library
// (GDAL's overviews): the handler above empties and removes it too, until
// removeCoveredFolder. False when eight are covered already.
bool coverTemporaryFolder(const std::string& path);
// Empties and removes the folder (its files only: no folders inside), out of
// the handler's way, and covers it no more.
void removeCoveredFolder(const std::string& path);

// True when both paths name one existing regular file (same device and inode),
// so that writing the second would destroy the first.
bool isSameRegularFile(const std::string& first, const std::string& second);

} // namespace heightmap
