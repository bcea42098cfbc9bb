/*
 * Reads queued paths on one background thread and hands the outcomes back in the order the paths
 * came in. A path goes from pending_ through read_file_outcome to done_, where take() picks up the
 * result. One mutex guards both queues, their counters and the flags, but is released during the
 * file read, so the caller can queue and take meanwhile. work_ wakes the thread and ready_ wakes
 * the caller. The caller submits, waits for a count, then takes that count; without a thread,
 * wait() does the reading itself.
 */
#include "mailfiles/read_ahead.h"

#include <new>
#include <pthread.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include "mime/verdict_fields.h"
#include "util/thread_setup.h"

namespace tarvo::mailfiles {

FileOutcome read_file_outcome(std::string_view path, Preparation preparation) {
  FileOutcome outcome;
  outcome.read = read_message_file(path);
  if (outcome.read.status != FileReadStatus::read) return outcome;
  outcome.several = may_hold_several_members(outcome.read.data);
  outcome.opens_as_mail = !outcome.several && opens_as_mail(outcome.read.data);
  if (preparation == Preparation::none || outcome.several) return outcome;
  outcome.prepared = mime::prepare_mime(outcome.read.data);
  if (preparation == Preparation::mime_2 && outcome.prepared) {
    mime::PreparedText& prepared = *outcome.prepared;
    // The text to filter is the file's own data when prepared is marked unchanged, else the new
    // text. A result replaces prepared as changed text; without one the mime-1 text stays.
    auto kept = mime::without_verdicts(prepared.unchanged ? std::string_view(outcome.read.data)
                                                          : std::string_view(prepared.text));
    if (kept) prepared = {false, std::move(*kept)};
  }
  return outcome;
}

namespace {

std::size_t held_bytes(const FileOutcome& outcome) {
  std::size_t bytes = outcome.read.data.size();
  if (outcome.prepared) bytes += outcome.prepared->text.size();
  return bytes;
}

// A file this thread had no memory for is left to the Python reading, which
// tries again and reports a shortage of its own as MemoryError.
FileOutcome left_to_python() {
  FileOutcome outcome;
  outcome.read.status = FileReadStatus::not_small_regular;
  return outcome;
}

}  // namespace

ReadAhead::ReadAhead(Preparation preparation, std::size_t byte_bound)
    : preparation_(preparation), byte_bound_(byte_bound), owner_pid_(::getpid()) {}

ReadAhead::~ReadAhead() { stop(); }

bool ReadAhead::in_own_process() const noexcept { return ::getpid() == owner_pid_; }

void ReadAhead::submit(std::vector<std::string> paths) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (std::string& path : paths) pending_.push_back(std::move(path));
    outstanding_ += paths.size();
    if (!thread_ && !stopping_) {
      try {
        thread_.emplace([this] { run(); });
      } catch (const std::system_error&) {
        // No thread to be had: wait() reads the files itself.
      }
    }
  }
  work_.notify_one();
}

std::size_t ReadAhead::outstanding() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return outstanding_;
}

WaitResult ReadAhead::wait(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!thread_) {
    while (done_.size() < count && !pending_.empty()) {
      std::string path = std::move(pending_.front());
      pending_.pop_front();
      lock.unlock();
      FileOutcome outcome = read_file_outcome(path, preparation_);  // a throw is the caller's
      lock.lock();
      done_bytes_ += held_bytes(outcome);
      done_.push_back(std::move(outcome));
    }
    return WaitResult::ready;
  }
  if (done_.size() >= count) return WaitResult::ready;
  // Lets the thread pass the byte bound for this call: with two outcomes filling the bound,
  // wait(3) makes may_read_more() true until a third is done.
  wanted_ = count;
  work_.notify_one();  // the thread may be holding back for memory
  const bool ready = ready_.wait_for(lock, timeout, [&] {
    return done_.size() >= count || out_of_memory_;
  });
  wanted_ = 0;
  if (done_.size() >= count) return WaitResult::ready;
  // The predicate held with too few outcomes, so it was out_of_memory_ that ended the wait.
  return ready ? WaitResult::out_of_memory : WaitResult::timed_out;
}

std::vector<FileOutcome> ReadAhead::take(std::size_t count) {
  std::vector<FileOutcome> taken;
  taken.reserve(count);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (std::size_t i = 0; i < count && !done_.empty(); ++i) {
      // Counted before the move, which may empty the strings: the amount subtracted has to equal
      // what was added when the outcome was queued.
      done_bytes_ -= held_bytes(done_.front());
      --outstanding_;
      taken.push_back(std::move(done_.front()));
      done_.pop_front();
    }
  }
  work_.notify_one();  // room for more
  return taken;
}

void ReadAhead::stop() noexcept {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
    if (!thread_) return;
  }
  // Joining has to happen without the mutex, since run() needs it to see stopping_. A read under
  // way is finished first.
  work_.notify_one();
  thread_->join();
  std::lock_guard<std::mutex> guard(mutex_);
  thread_.reset();
}

bool ReadAhead::may_read_more() const {
  return !pending_.empty() && (done_bytes_ < byte_bound_ || done_.size() < wanted_);
}

void ReadAhead::run() noexcept {
  pthread_setname_np(pthread_self(), kReaderThreadName);  // for top -H, gdb, ps -L
  const bool can_throw = prepare_thread_for_exceptions();
  std::unique_lock<std::mutex> lock(mutex_);
  if (!can_throw) {
    out_of_memory_ = true;
    ready_.notify_one();
    return;
  }
  while (true) {
    work_.wait(lock, [&] { return stopping_ || may_read_more(); });
    if (stopping_) return;
    std::string path = std::move(pending_.front());
    pending_.pop_front();
    lock.unlock();
    FileOutcome outcome;
    try {
      outcome = read_file_outcome(path, preparation_);
    } catch (const std::bad_alloc&) {
      outcome = left_to_python();
    }
    lock.lock();
    try {
      done_bytes_ += held_bytes(outcome);
      done_.push_back(std::move(outcome));
    } catch (const std::bad_alloc&) {
      // An outcome that cannot be queued would shift the later ones against their paths, so the
      // thread ends here; those already in done_ can still be taken.
      out_of_memory_ = true;
      ready_.notify_one();
      return;
    }
    if (done_.size() >= wanted_) ready_.notify_one();
  }
}

}  // namespace tarvo::mailfiles
