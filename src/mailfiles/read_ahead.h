// Message files read ahead of the caller by a thread of their own.
//
// The tools' folder reading (tarvo_tools/mail_sources.py) hands the paths it
// walks to a ReadAhead and takes the outcomes back in the same order while
// the classifier works on the messages before them. The thread needs no
// interpreter: it reads on through the caller's Python work between
// classifier calls, where a reader that has to take the interpreter lock to
// start on its next lot would sit idle.
//
// Memory: the thread stops reading once the outcomes waiting to be taken
// hold its byte bound (kReadAheadBytes), unless the caller waits for one of
// the files it would read next.
//
// fork(): the child has no reader thread, and the parent's may have held the
// lock or been changing the queues at that moment. A ReadAhead made in the
// parent must be neither used nor destroyed in the child (in_own_process).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mailfiles/message_file.h"
#include "mime/prepared_text.h"

namespace tarvo::mailfiles {

inline constexpr std::size_t kReadAheadBytes = std::size_t{64} << 20;
inline constexpr const char* kReaderThreadName = "tarvo-read";

// The text the reader makes of each message on the way: none, "mime-1", or
// "mime-2" ("mime-1" without the filter verdicts of its header block).
enum class Preparation { none, mime_1, mime_2 };

// What the reading of one file gives.
struct FileOutcome {
  FileRead read;
  bool several = false;                         // may hold several mbox members
  bool opens_as_mail = false;                   // one message that opens as mail does
  std::optional<mime::PreparedText> prepared;  // its text, when asked and taken
};

// Reads one file and, when the file is one message, makes its text as asked
// (nullopt where the native reading leaves it). Throws std::bad_alloc.
FileOutcome read_file_outcome(std::string_view path, Preparation preparation);

enum class WaitResult { ready, timed_out, out_of_memory };

class ReadAhead {
 public:
  explicit ReadAhead(Preparation preparation, std::size_t byte_bound = kReadAheadBytes);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Queues paths to be read in order; starts the thread on first use. Throws
  // std::bad_alloc, or std::system_error when no thread can be started.
  void submit(std::vector<std::string> paths);

  // Files submitted and not yet taken.
  std::size_t outstanding() const;

  // Waits until the next `count` outcomes are ready (count <= outstanding()),
  // at most `timeout`. out_of_memory: the thread could not read one of them.
  WaitResult wait(std::size_t count, std::chrono::milliseconds timeout);

  // The next `count` outcomes, which wait() has found ready.
  std::vector<FileOutcome> take(std::size_t count);

  // Stops the thread and waits for it to end; pending paths are dropped.
  void stop() noexcept;

  // Whether this object belongs to the calling process (not a fork child's copy).
  bool in_own_process() const noexcept;

 private:
  void run() noexcept;
  bool may_read_more() const;  // mutex_ held

  const Preparation preparation_;
  const std::size_t byte_bound_;
  mutable std::mutex mutex_;
  std::condition_variable work_;   // the thread: paths queued, room made, stop
  std::condition_variable ready_;  // the caller: outcomes ready
  std::deque<std::string> pending_;
  std::deque<FileOutcome> done_;
  std::size_t done_bytes_ = 0;
  std::size_t outstanding_ = 0;  // submitted and not taken: pending, being read or done
  std::size_t wanted_ = 0;  // outcomes the caller is waiting for
  bool stopping_ = false;
  bool out_of_memory_ = false;
  std::optional<std::thread> thread_;
  const std::int64_t owner_pid_;
};

}  // namespace tarvo::mailfiles
