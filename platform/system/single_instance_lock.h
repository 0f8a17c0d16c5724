#pragma once

// One running copy of the program per folder: an exclusive lock on a lock file that the system
// itself lets go of when the holding process ends, however it ends (killed, crashed, its machine
// off). A lock file left behind by such a process therefore never blocks a later start: there is
// no stale lock to detect. The file holds the holder's process id, for the message of a start
// that is refused.
//
// A lock file this process may read but not write (a folder in its place, a file another user
// left, as a copy once started with sudo does) is locked all the same, on a descriptor opened for
// reading: the lock belongs to the open file, not to its mode. Such a file keeps what it holds and
// names no holder.
//
//   const SingleInstanceLock::Attempt attempt = SingleInstanceLock::acquire(folder + "/instance.lock");
//   if (attempt.outcome == SingleInstanceLock::Outcome::heldByAnother) { ... say so and end ... }

#include <QString>

#include <memory>
#include <optional>

namespace platform {

class SingleInstanceLock {
 public:
  enum class Outcome {
    acquired,       // this process holds the lock until the object is destroyed
    heldByAnother,  // another running process holds it (it may be this one, through another object)
    unavailable,    // the lock file can be neither made nor opened, or the system refuses to lock it
  };
  struct Attempt {
    Outcome outcome = Outcome::unavailable;
    std::unique_ptr<SingleInstanceLock> lock;  // set when acquired
    std::optional<qint64> holderPid;           // heldByAnother: the process id the file names, when it names one
    bool readOnly = false;                     // acquired or heldByAnother through a descriptor opened for reading
    QString error;                             // unavailable: the system's words
    int errorNumber = 0;                       // unavailable: the errno of the failure
  };

  // Tries once, without waiting. Makes the lock file when it is missing (its folder must exist),
  // but changes nothing of a file another process holds: a refused start touches nothing. A file
  // that cannot be opened for writing is opened for reading and locked so; unavailable only when
  // neither open works (the reason is the read-write open's) or the lock itself fails.
  static Attempt acquire(const QString& path);

  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  const QString& path() const { return path_; }

 private:
  SingleInstanceLock(QString path, int fd) : path_(std::move(path)), fd_(fd) {}
  QString path_;
  int fd_ = -1;
};

}  // namespace platform
